/* Client certificates in TLS 1.2: the copy of the handshake that the
 * client's CertificateVerify signs (bounded by MaxTranscriptBytes, grown by
 * doubling and wiped whenever it is dropped), the CertificateRequest step,
 * and the Certificate and CertificateVerify around the ClientKeyExchange of
 * the client flight, which the TLS 1.2 client builds and queues. */
#include <tuz/memory.h>
#include <tuz/tls.h>

#include <cstring>

#include "tls/certificate_internal.h"
#include "tls/client_auth_internal.h"
#include "tls/error_internal.h"
#include "tls/session_internal.h"

namespace tuz::tls {

namespace {

// Keeps the raw handshake bytes, since a TLS 1.2 CertificateVerify signs the messages themselves
// and not the running transcript hash. clientAuthTranscriptStart begins the copy with both hellos,
// clientAuthTranscriptAppend extends it, and clientAuthTls12Request adds the server's request
// after selecting an identity. clientAuthTls12Flight then appends ServerHelloDone and the client's
// own messages, signs the whole and drops the copy. Messages must be appended in handshake order,
// or the signature will not verify.
constexpr cstr kAuthOp = "tls-client-auth";
constexpr cstr kFlightOp = "build-tls12-client-auth";
constexpr cstr kRequestOp = "process-certificate-request";
constexpr size_t kTranscriptStart = 1024;

bool signing(const ClientState &state)
{
    return state.Auth && state.Tls12Chosen;
}

}  // namespace

bool clientAuthTranscriptReserve(ClientAuthState &auth, size_t size)
{
    size_t need = 0;
    if (__builtin_add_overflow(auth.TranscriptSize, size, &need))
        return clientAuthLimitError("TLS 1.2 client signing transcript size overflow");
    if (need > auth.MaxTranscriptBytes)
        return clientAuthLimitError("TLS 1.2 client signing transcript exceeds its limit");
    if (need <= auth.TranscriptCapacity)
        return true;
    size_t capacity = auth.TranscriptCapacity ? auth.TranscriptCapacity : kTranscriptStart;
    // Testing against half the limit keeps the doubling from overflowing. With a limit of 5000 and
    // a need of 4500, capacity goes 1024, 2048, 4096, 5000; the loop ends because need was already
    // held to the limit.
    while (capacity < need)
        capacity = capacity > auth.MaxTranscriptBytes / 2 ? auth.MaxTranscriptBytes : capacity * 2;
    // Matters when the limit is below the starting size: a limit of 600 cuts the first block from
    // 1024 to 600.
    if (capacity > auth.MaxTranscriptBytes)
        capacity = auth.MaxTranscriptBytes;
    // A fresh block rather than a reallocation, so the old one is wiped.
    auto *grown = static_cast<uint8_t *>(tuzMalloc(capacity));
    // The old block is still in place here, so a failed allocation loses no transcript bytes.
    if (!grown)
        return handshakeError(kAuthOp, "TLS client signing transcript allocation failed");
    if (auth.TranscriptSize)
        std::memcpy(grown, auth.Transcript, auth.TranscriptSize);
    size_t kept = auth.TranscriptSize;
    clientAuthTranscriptFree(auth);
    auth.Transcript = grown;
    auth.TranscriptSize = kept;
    auth.TranscriptCapacity = capacity;
    return true;
}

bool clientAuthTranscriptAppend(ClientState &state, xbytesview message)
{
    // Does nothing unless TLS 1.2 was chosen and authentication is configured, so callers need not
    // test for that.
    if (!signing(state) || !message.Size)
        return true;
    ClientAuthState &auth = *state.Auth;
    if (!clientAuthTranscriptReserve(auth, message.Size))
        return false;
    std::memcpy(auth.Transcript + auth.TranscriptSize, message.Data, message.Size);
    auth.TranscriptSize += message.Size;
    return true;
}

bool clientAuthTranscriptStart(ClientState &state, xbytesview serverHello)
{
    if (!signing(state))
        return true;
    clientAuthTranscriptFree(*state.Auth);
    return clientAuthTranscriptAppend(state, {state.Hello, state.HelloSize}) &&
           clientAuthTranscriptAppend(state, serverHello);
}

xtlsresult clientAuthTls12Request(xtlssession *session, ClientState &state, const xtlshandshake &message,
                                  xbytesview encoded)
{
    if (state.CertificateRequested)
        return clientFail(session, XTLS_ERROR_HANDSHAKE, kRequestOp, "TLS server sent a duplicate CertificateRequest");
    xtls12certificaterequest request;
    if (!tls12CertificateRequestParse(message.Body, &request))
        return sessionFailAlert(session, XTLS_ALERT_DECODE_ERROR);
    if (!clientAuthRequest12(state, request) || !clientAuthTranscriptAppend(state, encoded))
        return clientAuthFail(session);
    // The hash is advanced on a copy and swapped in only on success, so a failed update leaves the
    // session's transcript as it was.
    Transcript copy = state.Transcript;
    bool updated = transcriptUpdate(&copy, encoded);
    if (updated) {
        transcriptWipe(&state.Transcript);
        state.Transcript = copy;
    }
    tuzSecureZero(&copy, sizeof copy);
    if (!updated)
        return sessionFail(session);
    // Set last, so that clientAuthRequired counts a request only once it is parsed, judged and in
    // both transcripts.
    state.CertificateRequested = true;
    return XTLS_OK;
}

ClientAuthTls12Sizes clientAuthTls12Sizes(const ClientState &state)
{
    return {clientAuthCertificateSize(state), clientAuthVerifyCapacity(state)};
}

// The caller must already have placed the ClientKeyExchange, keyExchange bytes long, directly
// behind the space for Certificate. Only the Certificate and CertificateVerify are written here,
// and the signature covers the key exchange as it lies in the buffer.
bool clientAuthTls12Flight(ClientState &state, xbytesview serverHelloDone, uint8_t *flight, size_t capacity,
                           size_t keyExchange, size_t *size)
{
    // Signed or not, nothing reads the signing transcript after this step.
    struct Drop {
        ClientAuthState *Auth;
        ~Drop()
        {
            if (Auth)
                clientAuthTranscriptFree(*Auth);
        }
    } drop{state.Auth};
    if (!clientAuthRequired(state))
        return false;
    ClientAuthTls12Sizes sizes = clientAuthTls12Sizes(state);
    size_t signedSize = sizes.Certificate + keyExchange;
    // The first test catches a wrapped sum; the second keeps the subtraction in the third from
    // wrapping.
    if (signedSize < keyExchange || capacity < signedSize || capacity - signedSize < sizes.Verify)
        return raise(XERR_RANGE, XTLS_ERROR_IDENTITY, kFlightOp, "TLS 1.2 client flight buffer is too small");
    if (!clientAuthCertificateWrite(state, flight, sizes.Certificate))
        return false;
    *size = signedSize;
    if (!sizes.Verify)
        return true;
    ClientAuthState &auth = *state.Auth;
    // Both additions are checked before either is made. With room for 100 bytes and a
    // ServerHelloDone of 4, a signed part of 97 is refused because only 96 remain.
    size_t room = auth.MaxTranscriptBytes - auth.TranscriptSize;
    if (serverHelloDone.Size > room || signedSize > room - serverHelloDone.Size)
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, kFlightOp, "TLS 1.2 signing transcript exceeds its limit");
    size_t verify = 0;
    if (!clientAuthTranscriptAppend(state, serverHelloDone) || !clientAuthTranscriptAppend(state, {flight, signedSize}) ||
        !clientAuthSign(state, {auth.Transcript, auth.TranscriptSize}, flight + signedSize, capacity - signedSize,
                        &verify))
        return false;
    *size = signedSize + verify;
    return true;
}

// Copies Selected, so a flight that went out without a chosen identity leaves Queued false.
void clientAuthTls12Queued(ClientState &state)
{
    if (state.Auth)
        state.Auth->Queued = state.Auth->Selected;
}

}  // namespace tuz::tls
