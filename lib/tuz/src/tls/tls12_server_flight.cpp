/* The TLS 1.2 server's first flight: ServerHello, Certificate, the signed
 * ServerKeyExchange and ServerHelloDone written back to back into one
 * handshake stream in the scratch arena, then cut into plaintext handshake
 * records in one heap block that the send queue takes without a copy. */
#include <tuz/error.h>
#include <tuz/memory.h>

#include <cstring>

#include "tls/certificate_internal.h"
#include "tls/error_internal.h"
#include "tls/tls12_server_internal.h"

namespace tuz::tls {

namespace {

// The builder makes a fresh random and key pair, works out the size of each message body, and only
// then allocates a stream of exactly the total and encodes into it. Results gather in a local
// flight that is discarded on failure and handed over whole on success. The caller then owns the
// heap block in Records and releases it with tls12FlightDiscard, while Stream points into the
// arena and lasts only as long as that memory.
constexpr cstr kFlightOp = "build-tls12-server-flight";

bool selectionInvalid()
{
    return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kFlightOp, "TLS 1.2 server selection state is invalid");
}

/* Writes one message's header once its body is in place. */
bool placeMessage(uint32_t type, uint8_t *stream, size_t *offset, size_t bodySize)
{
    // The body must already lie 4 bytes past the offset. The offset moves only on success: a
    // 70-byte body at offset 0 moves it to 74, an empty one to 4.
    if (!tls12ServerHandshakeHeader(type, stream + *offset, 4 + bodySize))
        return false;
    *offset += 4 + bodySize;
    return true;
}

}  // namespace

void tls12FlightDiscard(Tls12Flight *flight)
{
    if (!flight)
        return;
    // The block is erased before it is freed, over RecordsSize bytes, so that field must be set
    // whenever Records is.
    if (flight->Records) {
        tuzSecureZeroRaw(flight->Records, flight->RecordsSize);
        tuzFree(flight->Records);
    }
    // Clears the private key along with the pointer, so a second discard finds no block and frees
    // nothing.
    tuzSecureZeroRaw(flight, sizeof *flight);
}

// The flight passed in is overwritten without being released, so it must not still own a block.
bool tls12FlightBuild(const Tls12FlightInput &input, xtemparena *arena, Tls12Flight *flight)
{
    const xtlscipherinfo *suite = tuzTlsCipherInfo(input.Cipher);
    const xtlsgroupinfo *group = tuzTlsGroupInfo(input.Group);
    // The group's sizes are checked here because the private key goes into a fixed field of the
    // flight and the public key into a stack array. The client random must be complete since the
    // signature covers it.
    if (!flight || !arena || !input.Hello || !input.Identity || !suite || suite->Version != XTLS_VERSION_1_2 ||
        !group || group->PrivateSize > kTls12PrivateKeyMax || group->PublicSize > kTls12PublicKeyMax ||
        input.Hello->Hello.Random.Size != kTls12RandomSize)
        return selectionInvalid();
    Tls12Flight built = {};
    // Takes the result of the raise that explains the failure, if any.
    auto fail = [&built](bool = false) {
        // Before the record block exists this only wipes the flight; afterwards it frees the block
        // too.
        tls12FlightDiscard(&built);
        return false;
    };

    uint8_t publicKey[kTls12PublicKeyMax];
    // The buffers are passed at full capacity, so the used lengths must come from the group
    // afterwards.
    if (!tls12ServerRandom(built.ServerRandom, input.Downgrade) ||
        !tuzTlsKeyShareGenerate(input.Group, built.PrivateKey, sizeof built.PrivateKey, publicKey, sizeof publicKey))
        return fail();
    built.PrivateKeySize = group->PrivateSize;

    // ServerHello with an empty session ID: there is no TLS 1.2 resumption.
    Tls12HelloAnswer answer{false, input.ServerName, input.Protocol};
    // An ALPN name has a one-byte length and so takes at most 255 bytes; the other 64 are for
    // everything around it.
    uint8_t extensions[64 + 255];
    size_t extensionsSize = 0;
    if (!tls12RenegotiationAnswer(input.Hello, &answer.Renegotiation) ||
        !tls12ServerHelloExtensions(answer, extensions, sizeof extensions, &extensionsSize))
        return fail();
    xtlsserverhello hello{XTLS_VERSION_1_2,
                          {built.ServerRandom, kTls12RandomSize},
                          {nullptr, 0},
                          (uint16_t)input.Cipher,
                          0,
                          {extensions, extensionsSize},
                          false};
    // Counts the body alone; the 4-byte handshake headers are added to the total further down.
    size_t helloSize = tuzTlsServerHelloSize(&hello);
    if (!helloSize)
        return fail();

    // Certificate: the identity's chain, leaf first.
    size_t count = tuzTlsIdentityCertificateCount(input.Identity);
    if (!count)
        return fail(selectionInvalid());
    auto *entries = (xtlscertificateentry *)tuzTempAlloc(arena, count * sizeof(xtlscertificateentry));
    if (!entries)
        return fail(handshakeError(kFlightOp, "TLS 1.2 Certificate entry allocation failed"));
    // TLS 1.2 has no extensions on single certificates, nor a request context, so both are passed
    // as empty.
    for (size_t i = 0; i < count; ++i) {
        entries[i].Extensions = {nullptr, 0};
        if (!tuzTlsIdentityCertificate(input.Identity, i, &entries[i].Data))
            return fail();
    }
    size_t certificateSize = tuzTlsCertificateSize(XTLS_VERSION_1_2, {nullptr, 0}, entries, count);
    if (!certificateSize)
        return fail();

    // ServerKeyExchange over both randoms and the ECDHE parameters.
    uint8_t parameters[kTls12ParametersMax];
    size_t parametersSize = 0;
    xtlscertificateverify verify{};
    // Only the first PublicSize bytes were generated: a 32-byte key leaves 65 of the 97 bytes
    // unset, and those must not reach the message.
    xbytesview key{publicKey, group->PublicSize};
    // The signature covers these encoded parameters, while the message is later encoded from the
    // group and key again. Both must come from the same values, or the client's check would fail.
    if (!tls12EcdheParameters(input.Group, key, parameters, sizeof parameters, &parametersSize) ||
        !tls12ServerKeyExchangeSign(input.Identity, input.Signature, input.Hello->Hello.Random,
                                    {built.ServerRandom, kTls12RandomSize}, {parameters, parametersSize}, arena,
                                    &verify))
        return fail();
    size_t exchangeSize = tls12ServerKeyExchangeSize(input.Group, key, &verify);
    if (!exchangeSize)
        return fail();

    // Each body is held to the limit before any memory is taken for the stream.
    if (!tls12ServerMessageFits(input.Context, helloSize, "TLS 1.2 ServerHello exceeds the handshake limit") ||
        !tls12ServerMessageFits(input.Context, certificateSize, "TLS 1.2 Certificate exceeds the handshake limit") ||
        !tls12ServerMessageFits(input.Context, exchangeSize, "TLS 1.2 ServerKeyExchange exceeds the handshake limit"))
        return fail();
    // Four messages with a 4-byte header each; ServerHelloDone has no body and adds nothing more.
    // Bodies of 80, 3000 and 200 bytes give 16 + 3280 = 3296.
    size_t total = 4 * 4;
    if (!tls12ServerSizeAdd(total, helloSize, &total) || !tls12ServerSizeAdd(total, certificateSize, &total) ||
        !tls12ServerSizeAdd(total, exchangeSize, &total))
        return fail();
    auto *stream = (uint8_t *)tuzTempAlloc(arena, total);
    if (!stream)
        return fail(handshakeError(kFlightOp, "TLS 1.2 server handshake stream allocation failed"));
    size_t offset = 0;
    // Each body is encoded before its header is placed, and placing it moves the offset that the
    // next body is written from. The order of this chain is therefore the order on the wire.
    if (!tuzTlsServerHelloEncode(&hello, stream + 4, total - 4) ||
        !placeMessage(XTLS_HANDSHAKE_SERVER_HELLO, stream, &offset, helloSize) ||
        !tuzTlsCertificateEncode(XTLS_VERSION_1_2, {nullptr, 0}, entries, count, stream + offset + 4,
                                 total - offset - 4) ||
        !placeMessage(XTLS_HANDSHAKE_CERTIFICATE, stream, &offset, certificateSize) ||
        !tls12ServerKeyExchangeEncode(input.Group, key, &verify, stream + offset + 4, total - offset - 4) ||
        !placeMessage(XTLS_HANDSHAKE_SERVER_KEY_EXCHANGE, stream, &offset, exchangeSize) ||
        !placeMessage(XTLS_HANDSHAKE_SERVER_HELLO_DONE, stream, &offset, 0))
        return fail();
    // The stream was sized from the same figures, so a gap or surplus means the sizes and the
    // messages disagree.
    if (offset != total)
        return fail(raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kFlightOp,
                          "TLS server handshake output layout is invalid"));
    built.Stream = {stream, total};

    // Plaintext records of at most 16384 bytes each, in one block.
    size_t records = (total + kRecordPlaintextLimit - 1) / kRecordPlaintextLimit;
    size_t blockSize = 0;
    if (!tls12ServerSizeAdd(total, records * kRecordHeaderSize, &blockSize))
        return fail();
    built.Records = (uint8_t *)tuzMalloc(blockSize);
    if (!built.Records)
        return fail(handshakeError(kFlightOp, "TLS 1.2 server record allocation failed"));
    // Set right after the allocation, so that a failure in the loop below erases the whole block
    // before freeing it.
    built.RecordsSize = blockSize;
    uint8_t *out = built.Records;
    for (size_t at = 0; at < total; at += kRecordPlaintextLimit) {
        // The last record takes the remainder: 20000 bytes are cut into 16384 and 3616. A message
        // may run across the cut, as handshake data is a continuous stream.
        size_t chunk = total - at < kRecordPlaintextLimit ? total - at : kRecordPlaintextLimit;
        if (!tuzTlsRecordEncode(XTLS_RECORD_HANDSHAKE, XTLS_VERSION_1_2, {stream + at, chunk}, out,
                                kRecordHeaderSize + chunk))
            return fail();
        out += kRecordHeaderSize + chunk;
    }
    *flight = built;
    // Zeroed and not discarded: the record block now belongs to the caller's flight, and a discard
    // would free it.
    tuzSecureZeroRaw(&built, sizeof built);
    return true;
}

}  // namespace tuz::tls
