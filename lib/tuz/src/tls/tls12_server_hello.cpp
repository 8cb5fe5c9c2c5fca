/* The TLS 1.2 server's answer to a ClientHello, piece by piece: the
 * renegotiation indication, the server random with the downgrade value, the ServerHello
 * extensions and the ServerKeyExchange signed over both randoms. The flight
 * that strings them together lives with the session steps. */
#include <tuz/error.h>
#include <tuz/memory.h>

#include <cstring>

#include "core/bytes.h"
#include "hash/random_internal.h"
#include "tls/error_internal.h"
#include "tls/tls12_server_internal.h"

namespace tuz::tls {

namespace {

// Here are the building blocks of the server's first flight, written into storage the caller owns,
// with failures raised under this operation name and answered with false. No state survives a
// call, so the pieces are tied together by data alone: the random from tls12ServerRandom and the
// bytes from tls12EcdheParameters are what tls12ServerKeyExchangeSign has to be given, exactly as
// they go on the wire. The remaining helpers frame a message and keep sizes within the wire
// format, the context's limit and size_t.
constexpr cstr kFlightOp = "build-tls12-server-flight";
constexpr uint8_t kNamedCurve = 3;

}  // namespace

bool tls12RenegotiationAnswer(const ClientHelloView *hello, bool *answer)
{
    // A present extension decides alone and the suite list is then not searched; a failed call
    // leaves *answer untouched.
    if (!hello || !answer)
        return argumentError(kFlightOp, "TLS 1.2 renegotiation check arguments are invalid");
    xbytesview info;
    // The one permitted byte is the length prefix of renegotiated_connection. The size is compared
    // first, so an extension with no body is refused without reading Data[0].
    if (hello->Index.find(XTLS_EXTENSION_RENEGOTIATION_INFO, &info)) {
        // An initial handshake carries an empty renegotiated_connection.
        if (info.Size != 1 || info.Data[0] != 0)
            return raise(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, kFlightOp, "TLS initial renegotiation_info is not empty");
        *answer = true;
        return true;
    }
    // A false result means either absent or failed, and the pending error tells the two apart.
    bool scsv = tuzTlsIdsContain(&hello->Hello.CipherSuites, kRenegotiationScsv);
    if (!scsv && tuzGetError())
        return false;
    *answer = scsv;
    return true;
}

bool tls12ServerRandom(uint8_t *random, bool downgrade)
{
    // Only null is caught here; the caller must provide kTls12RandomSize writable bytes.
    if (!random)
        return argumentError(kFlightOp, "TLS 1.2 server random output is null");
    if (!tuzSecureRandomFill(random, kTls12RandomSize))
        return handshakeError(kFlightOp, "TLS 1.2 server random generation failed");
    // This has to follow the fill, which would otherwise overwrite the marker. With 32 and 8 bytes
    // the copy starts at offset 24. A client that also speaks TLS 1.3 recognises the tail and can
    // refuse the lower version.
    if (downgrade)
        std::memcpy(random + kTls12RandomSize - sizeof kTls12DowngradeValue, kTls12DowngradeValue,
                    sizeof kTls12DowngradeValue);
    return true;
}

bool tls12ServerHelloExtensions(const Tls12HelloAnswer &answer, uint8_t *output, size_t capacity, size_t *size)
{
    static const uint8_t kEmptyRenegotiation[1] = {0};
    if (!size)
        return argumentError(kFlightOp, "TLS 1.2 ServerHello extension output is invalid");
    xtlswriter writer;
    // The operands run left to right, so their order is the wire order and a clear flag skips its
    // extension. extended_master_secret is written unconditionally, which is only right for a
    // ClientHello that offered it. On failure the output may be partly filled, but *size is not
    // set.
    if (!tuzTlsWriterInit(&writer, output, capacity) ||
        !tuzTlsWriterExtension(&writer, XTLS_EXTENSION_EXTENDED_MASTER_SECRET, xbytesview{nullptr, 0}) ||
        (answer.Renegotiation &&
         !tuzTlsWriterExtension(&writer, XTLS_EXTENSION_RENEGOTIATION_INFO, xbytesview{kEmptyRenegotiation, 1})) ||
        (answer.ServerName && !tuzTlsWriterExtension(&writer, XTLS_EXTENSION_SERVER_NAME, xbytesview{nullptr, 0})) ||
        (answer.Protocol.Size && !tuzTlsWriterProtocols(&writer, &answer.Protocol, 1)))
        return handshakeError(kFlightOp, "TLS ServerHello extension allocation failed");
    *size = writer.Size;
    return true;
}

bool tls12EcdheParameters(uint16_t group, xbytesview publicKey, uint8_t *output, size_t capacity, size_t *size)
{
    // The key length travels in one byte, hence 255. For group 23 and a 65-byte key the output is
    // 03 00 17 41 followed by the key, and *size is 69.
    if (!output || !size || !tuzBytesViewValid(publicKey) || !publicKey.Size || publicKey.Size > 255 ||
        capacity < 4 + publicKey.Size)
        return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kFlightOp, "TLS 1.2 server selection state is invalid");
    output[0] = kNamedCurve;
    core::storeBe16(output + 1, group);
    output[3] = (uint8_t)publicKey.Size;
    std::memcpy(output + 4, publicKey.Data, publicKey.Size);
    *size = 4 + publicKey.Size;
    return true;
}

bool tls12ServerKeyExchangeSign(const xtlsidentity *identity, xtlssignature scheme, xbytesview clientRandom,
                                xbytesview serverRandom, xbytesview parameters, xtemparena *arena,
                                xtlscertificateverify *verify)
{
    // The upper bound on parameters.Size is what keeps the copy below inside the fixed stack
    // buffer.
    if (!identity || !arena || !verify || clientRandom.Size != kTls12RandomSize ||
        serverRandom.Size != kTls12RandomSize || !parameters.Size || parameters.Size > kTls12ParametersMax)
        return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kFlightOp, "TLS 1.2 server selection state is invalid");
    // TLS 1.2 fixes this order, and signing both randoms ties the parameters to this one
    // handshake. With 32-byte randoms the parameters start at offset 64.
    uint8_t content[2 * kTls12RandomSize + kTls12ParametersMax];
    std::memcpy(content, clientRandom.Data, kTls12RandomSize);
    std::memcpy(content + kTls12RandomSize, serverRandom.Data, kTls12RandomSize);
    std::memcpy(content + 2 * kTls12RandomSize, parameters.Data, parameters.Size);
    xbytesview signed_{content, 2 * kTls12RandomSize + parameters.Size};
    size_t size = 0;
    // A null output only asks for the size needed.
    if (!tuzTlsIdentitySign(identity, XTLS_VERSION_1_2, scheme, signed_, nullptr, 0, &size))
        return false;
    uint8_t *signature = size ? (uint8_t *)tuzTempAlloc(arena, size) : nullptr;
    if (!signature)
        return handshakeError(kFlightOp, "TLS 1.2 ServerKeyExchange signature allocation failed");
    size_t written = 0;
    // The second pass may write fewer bytes than announced, since DER-encoded ECDSA signatures
    // vary in length, so the published view uses `written`.
    if (!tuzTlsIdentitySign(identity, XTLS_VERSION_1_2, scheme, signed_, signature, size, &written))
        return false;
    verify->Scheme = (uint16_t)scheme;
    verify->Signature = xbytesview{signature, written};
    return true;
}

bool tls12ServerHandshakeHeader(uint32_t type, uint8_t *buffer, size_t size)
{
    // size < 4 is tested first so that size - 4 cannot wrap. A message of 104 bytes gets the
    // length field 00 00 64, that is 100.
    if (!buffer || size < 4 || size - 4 >= ((size_t)1 << 24) || type > 255)
        return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kFlightOp, "TLS server handshake output layout is invalid");
    buffer[0] = (uint8_t)type;
    core::storeBe24(buffer + 1, (uint32_t)(size - 4));
    return true;
}

bool tls12ServerMessageFits(const xtlscontext *context, size_t bodySize, cstr message)
{
    const xtlslimits *limits = context ? tuzTlsContextLimits(context) : nullptr;
    if (!limits)
        return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kFlightOp, "TLS server limits are unavailable");
    // A body exactly at the limit passes.
    if (bodySize > limits->HandshakeLimit)
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, kFlightOp, message);
    return true;
}

bool tls12ServerSizeAdd(size_t a, size_t b, size_t *sum)
{
    // The comparison avoids forming a + b, which could already have wrapped; *sum is left alone on
    // failure.
    if (a > SIZE_MAX - b)
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, kFlightOp, "TLS 1.2 server flight size overflows");
    *sum = a + b;
    return true;
}

}  // namespace tuz::tls
