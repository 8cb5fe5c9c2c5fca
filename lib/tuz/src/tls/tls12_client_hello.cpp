/* The client's TLS 1.2 ServerHello and ServerKeyExchange. The hello is
 * checked in a fixed order (fixed fields, the downgrade marker, the suite,
 * then extended_master_secret and renegotiation_info both required) before
 * any key exists; the ServerKeyExchange must name an offered group and
 * scheme that suit the suite, carry a good signature over both randoms and
 * its parameters, and is answered with a fresh key pair of that group. */
#include <tuz/hash.h>
#include <tuz/memory.h>
#include <tuz/tls.h>

#include <cstring>

#include "crypto/crypto_internal.h"
#include "tls/certificate_internal.h"
#include "tls/client_auth_internal.h"
#include "tls/error_internal.h"
#include "tls/resume_internal.h"
#include "tls/tls12_client_internal.h"
#include "tls/tls12_internal.h"

namespace tuz::tls {

namespace {

using tuz::crypto::Wipe;

// Two handlers move the shared ClientState forward. The first turns a parsed ServerHello into a
// chosen suite, a stored server random and a running transcript. The second relies on all three to
// verify the signed key exchange and derive the shared secret, and also needs state->Peer to be
// set in between. Both gather results in wiped locals and copy them into the state after their
// checks. Fresh refusals go through clientFail, while sessionFail follows a call that has already
// reported its error.
constexpr cstr kHelloOp = "process-tls12-server-hello";
constexpr cstr kKeyExchangeOp = "process-tls12-server-key-exchange";
constexpr cstr kUnoffered = "TLS 1.2 ServerHello contains an unoffered extension";

/* A TLS 1.2 suite whose hash the secret slots hold and whose record
 * protection this build has. */
const xtlscipherinfo *usableSuite(const ClientState *state, uint16_t cipher)
{
    const xtlscipherinfo *info = tuzTlsCipherInfo(cipher);
    // Drops any error the lookup may have left, so that a null result carries no stale report and
    // the caller raises its own.
    tuzClearError();
    // The hash must fit both the fixed maximum and the slots this state was given: a suite with a
    // 48-byte hash is refused when SecretSize is 32.
    if (!info || info->Version != XTLS_VERSION_1_2 || !scheduleHash(info->Hash) || info->HashSize > kMaxHashSize ||
        info->HashSize > state->SecretSize || !recordCipherUsable(XTLS_VERSION_1_2, info->Cipher))
        return nullptr;
    return info;
}

/* The extension vector: what may be answered, and both required answers.
 * `protocol` is the state's copy of the chosen ALPN name. */
xtlsresult helloExtensions(xtlssession *session, ClientState *state, const xtlsserverhello &hello,
                           xbytesview *protocol)
{
    // Both flags are judged after the loop, so the server may send its extensions in any order.
    bool extendedMasterSecret = false, renegotiation = false;
    xtlsextensioncursor cursor;
    xtlsextension e;
    if (!tuzTlsExtensionsInit(&cursor, hello.Extensions))
        return sessionFail(session);
    for (xtlsitemresult r; (r = tuzTlsExtensionsRead(&cursor, &e)) != XTLS_ITEM_DONE;) {
        if (r == XTLS_ITEM_ERROR)
            return sessionFail(session);
        switch (e.Type) {
        case XTLS_EXTENSION_EXTENDED_MASTER_SECRET:
            if (e.Data.Size)
                return clientFail(session, XTLS_ERROR_EXTENSION, kHelloOp,
                                  "TLS extended_master_secret acknowledgement is not empty");
            extendedMasterSecret = true;
            break;
        case XTLS_EXTENSION_RENEGOTIATION_INFO:
            // The body is a single length byte of zero, because a first handshake has no earlier
            // Finished data to repeat. A body of 00 passes and 01 AA fails on its size. The size
            // test comes first, so an empty body is never read.
            if (e.Data.Size != 1 || e.Data.Data[0] != 0)
                return clientFail(session, XTLS_ERROR_EXTENSION, kHelloOp,
                                  "TLS initial renegotiation_info is not empty");
            renegotiation = true;
            break;
        case XTLS_EXTENSION_SERVER_NAME:
            // The answer must be empty, and it is valid only if this client has a server name to
            // send.
            if (e.Data.Size || !state->ServerName.Size)
                return clientFail(session, XTLS_ERROR_EXTENSION, kHelloOp,
                                  "TLS server_name acknowledgement is invalid");
            break;
        case XTLS_EXTENSION_ALPN: {
            if (!state->ProtocolCount)
                return clientFail(session, XTLS_ERROR_EXTENSION, kHelloOp, kUnoffered);
            xstrview selected;
            // The name is only handed back through protocol here; the session learns it later,
            // once the transcript has been built. Both calls share sessionFail because they are
            // expected to have reported the reason.
            if (!tuzTlsProtocolSelected(e.Data, &selected) ||
                !clientProtocolCheck(state, selected, protocol, kHelloOp))
                return sessionFail(session);
            break;
        }
        default:
            return clientFail(session, XTLS_ERROR_EXTENSION, kHelloOp, kUnoffered);
        }
    }
    // There is no fallback to the older master secret: tls12RecordKeys takes a session hash, so a
    // server without this extension cannot be served.
    if (!extendedMasterSecret)
        return clientFail(session, XTLS_ERROR_EXTENSION, kHelloOp,
                          "TLS 1.2 server did not negotiate extended master secret");
    if (!renegotiation)
        return clientFail(session, XTLS_ERROR_EXTENSION, kHelloOp,
                          "TLS 1.2 server did not acknowledge secure renegotiation");
    return XTLS_OK;
}

/* The wiped key buffers of the ServerKeyExchange answer. */
struct KeyPair {
    // The sizes are the upper bounds that tls12ClientServerKeyExchange tests the group against
    // before it fills these buffers.
    uint8_t Private[kTls12PrivateKeyMax];
    uint8_t Public[kTls12PublicKeyMax];
    uint8_t Shared[kClientSharedSecretMax];
};

}  // namespace

xtlsresult tls12ClientServerHello(xtlssession *session, ClientState *state, const xtlsserverhello &hello,
                                  xbytesview encoded)
{
    // A retry belongs to TLS 1.3 and has no meaning here. The exact random size matters below: the
    // marker comparison reads the last 8 bytes, from offset 32 - 8 = 24, and the later copy takes
    // all 32.
    if (hello.Retry || hello.LegacyVersion != XTLS_VERSION_1_2 || hello.CompressionMethod != 0 ||
        hello.SessionId.Size > kClientSessionIdSize || hello.Random.Size != kTls12RandomSize)
        return clientFail(session, XTLS_ERROR_HANDSHAKE, kHelloOp, "TLS 1.2 ServerHello fixed fields are invalid");
    // A server that speaks TLS 1.3 marks a TLS 1.2 answer to a client that
    // offered it: someone in between removed the offer.
    if (state->Tls13Offered &&
        tuzConstTimeEqual(hello.Random.Data + kTls12RandomSize - sizeof kTls12DowngradeValue, kTls12DowngradeValue,
                          sizeof kTls12DowngradeValue))
        return clientFail(session, XTLS_ERROR_VERSION, kHelloOp,
                          "TLS 1.2 ServerHello contains a TLS 1.3 downgrade marker");
    // Being offered and being usable are separate tests: this one holds the server to the client's
    // list, the next one finds a suite this state can carry.
    if (!clientListed(state->Ciphers, state->CipherCount, hello.CipherSuite))
        return clientFail(session, XTLS_ERROR_CIPHER, kHelloOp,
                          "TLS 1.2 server selected a cipher that was not offered");
    const xtlscipherinfo *info = usableSuite(state, hello.CipherSuite);
    if (!info)
        return clientFail(session, XTLS_ERROR_CIPHER, kHelloOp, "TLS server selected an unusable TLS 1.2 cipher");
    // Stays empty when the server sends no ALPN answer, and the session's protocol is then left
    // alone.
    xbytesview protocol{nullptr, 0};
    if (helloExtensions(session, state, hello, &protocol) != XTLS_OK)
        return XTLS_ERROR;

    Transcript transcript{};
    Wipe wipeTranscript(transcript);
    // The transcript hash depends on the suite, so hashing can start only now. The stored
    // ClientHello goes in first and the ServerHello second; any other order would give a digest
    // the server does not share.
    if (!transcriptInit(&transcript, scheduleHash(info->Hash)) ||
        !transcriptUpdate(&transcript, {state->Hello, state->HelloSize}) || !transcriptUpdate(&transcript, encoded) ||
        (protocol.Size && !sessionSetProtocol(session, protocol)) ||
        !sessionSetNegotiated(session, XTLS_VERSION_1_2, info->Cipher))
        return sessionFail(session);
    // The old transcript is wiped before the new one replaces it; the local copy is wiped by its
    // guard on return.
    transcriptWipe(&state->Transcript);
    state->Transcript = transcript;
    // Kept because the ServerKeyExchange signature covers this random together with the client's.
    std::memcpy(state->ServerRandom, hello.Random.Data, kTls12RandomSize);
    state->HashSize = info->HashSize;
    state->Tls12Chosen = true;
    state->Cipher = info->Cipher;
    state->Version = XTLS_VERSION_1_2;
    state->Step = kClientExpectCertificate;
    // A client identity signs the TLS 1.2 handshake from here on.
    if (!clientAuthTranscriptStart(*state, encoded))
        return clientAuthFail(session);
    return clientUpdateWait(session, true) ? XTLS_OK : sessionFail(session);
}

xtlsresult tls12ClientServerKeyExchange(xtlssession *session, ClientState *state, const xtlshandshake *message,
                                        xbytesview encoded)
{
    if (message->Type != XTLS_HANDSHAKE_SERVER_KEY_EXCHANGE)
        return clientFail(session, XTLS_ERROR_HANDSHAKE, "drive-tls12-client",
                          "TLS 1.2 client expected ServerKeyExchange");
    xtls12serverkeyexchange exchange;
    if (!tls12ServerKeyExchangeParse(message->Body, &exchange))
        return sessionFail(session);
    const xtlsgroupinfo *group = tuzTlsGroupInfo(exchange.Group);
    const xtlssignatureinfo *scheme = tuzTlsSignatureInfo((xtlssignature)exchange.Verify.Scheme);
    // The lookups return null for unknown numbers. That is tested below, so whatever error they
    // left is dropped first.
    tuzClearError();
    // The scheme must match the kind of certificate key the suite calls for, not merely be
    // offered. Sizes are held against both the state's buffers and the local arrays: a group with
    // a 97-byte public key fits kTls12PublicKeyMax but is refused when PublicCapacity is 65.
    if (!clientListed(state->Groups, state->GroupCount, exchange.Group) ||
        !clientListed(state->Signatures, state->SignatureCount, exchange.Verify.Scheme) || !group || !scheme ||
        !tuzTlsCipherCompatible(XTLS_VERSION_1_2, state->Cipher, scheme->Identity) ||
        group->PrivateSize > state->PrivateCapacity || group->PublicSize > state->PublicCapacity ||
        group->PrivateSize > kTls12PrivateKeyMax || group->PublicSize > kTls12PublicKeyMax ||
        group->SharedSize > kClientSharedSecretMax) {
        tuzClearError();
        return clientFail(session, XTLS_ERROR_KEY_EXCHANGE, kKeyExchangeOp,
                          "TLS 1.2 server selected an unoffered or oversized key exchange");
    }
    // The signature is checked with the leaf key of the server's certificate, so that certificate
    // must have been taken in before this message.
    if (!state->Peer) {
        raise(XERR_STATE, XTLS_ERROR_VERIFY, kKeyExchangeOp, "TLS 1.2 server certificate is unavailable");
        return sessionFail(session);
    }
    // Signing both randoms ties the parameters to this one handshake. The check comes before the
    // derivation, so the server's public key is not used until its signature has held.
    if (!tuzTls12ServerKeyExchangeVerify((xtlssignature)exchange.Verify.Scheme,
                                         {state->ClientRandom, kClientRandomSize},
                                         {state->ServerRandom, kTls12RandomSize}, exchange.Parameters,
                                         exchange.Verify.Signature, &state->Peer->LeafKey))
        return sessionFail(session);

    // The ClientHello's share served its purpose: a fresh pair for the
    // server's group.
    KeyPair keys{};
    // Covers every return below, including a derivation that fails halfway.
    Wipe wipeKeys(keys);
    if (!tuzTlsKeyShareGenerate(exchange.Group, keys.Private, group->PrivateSize, keys.Public, group->PublicSize) ||
        !tuzTlsKeyShareDerive(exchange.Group, {keys.Private, group->PrivateSize}, exchange.PublicKey, keys.Shared,
                              group->SharedSize))
        return sessionFail(session);
    // The message is hashed into a copy, so a failed update leaves the state's transcript as it
    // was.
    Transcript transcript = state->Transcript;
    Wipe wipeTranscript(transcript);
    if (!transcriptUpdate(&transcript, encoded))
        return sessionFail(session);
    if (!clientAuthTranscriptAppend(*state, encoded))
        return clientAuthFail(session);
    state->Transcript = transcript;
    // Clears the whole capacity and not just the new size: a 32-byte key written over a 48-byte
    // one would otherwise leave 16 old bytes behind.
    tuzSecureZero(state->PrivateKey, state->PrivateCapacity);
    tuzSecureZero(state->SharedSecret, sizeof state->SharedSecret);
    std::memcpy(state->PrivateKey, keys.Private, group->PrivateSize);
    std::memcpy(state->PublicKey, keys.Public, group->PublicSize);
    std::memcpy(state->SharedSecret, keys.Shared, group->SharedSize);
    // The group and the sizes change together with the buffers, since the buffers may be larger
    // than the key they now hold.
    state->Group = exchange.Group;
    state->PrivateKeySize = group->PrivateSize;
    state->PublicKeySize = group->PublicSize;
    state->SharedSecretSize = group->SharedSize;
    state->Step = kClientExpectServerHelloDone;
    return clientUpdateWait(session, true) ? XTLS_OK : sessionFail(session);
}

}  // namespace tuz::tls
