/* Client certificates in TLS 1.2: the copy of the handshake that the
 * client's CertificateVerify signs (bounded by MaxTranscriptBytes, grown by
 * doubling and wiped whenever it is dropped), and the Certificate and
 * CertificateVerify around the ClientKeyExchange of the client flight,
 * which the TLS 1.2 client builds and queues. */
#include <tuz/memory.h>
#include <tuz/tls.h>

#include <cstring>

#include "tls/client_auth_internal.h"
#include "tls/error_internal.h"
#include "tls/session_internal.h"
#include "tls/tls12_client_internal.h"

namespace tuz::tls {

namespace {

constexpr cstr kAuthOp = "tls-client-auth";
constexpr cstr kFlightOp = "build-tls12-client-auth";
constexpr size_t kTranscriptStart = 1024;

bool signing(const ClientState &state)
{
    return state.Auth && state.Tls12Chosen;
}

/* The CertificateVerify of the flight: the signing transcript takes the
 * ServerHelloDone and `flight` (Certificate and ClientKeyExchange) and is
 * signed. It is wiped once signed: nothing else reads it. */
bool signFlight(ClientState *state, xbytesview helloDone, xbytesview flight, uint8_t *output, size_t capacity,
                size_t *size)
{
    ClientAuthState &auth = *state->Auth;
    size_t room = auth.MaxTranscriptBytes - auth.TranscriptSize;
    bool ok = (helloDone.Size <= room && flight.Size <= room - helloDone.Size) ||
              raise(XERR_RANGE, XTLS_ERROR_LIMIT, kFlightOp, "TLS 1.2 signing transcript exceeds its limit");
    ok = ok && clientAuthTranscriptAppend(*state, helloDone) && clientAuthTranscriptAppend(*state, flight) &&
         clientAuthSign(*state, {auth.Transcript, auth.TranscriptSize}, output, capacity, size);
    clientAuthTranscriptFree(auth);
    return ok;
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
    while (capacity < need)
        capacity = capacity > auth.MaxTranscriptBytes / 2 ? auth.MaxTranscriptBytes : capacity * 2;
    if (capacity > auth.MaxTranscriptBytes)
        capacity = auth.MaxTranscriptBytes;
    // A fresh block rather than a reallocation, so the old one is wiped.
    auto *grown = static_cast<uint8_t *>(tuzMalloc(capacity));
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

size_t clientAuthTls12Size(const ClientState &state)
{
    return clientAuthCertificateSize(state) + clientAuthVerifyCapacity(state);
}

bool clientAuthTls12Prepare(const ClientState &state, ClientAuthBlock *block, Tls12ClientAuthFlight *flight)
{
    *flight = Tls12ClientAuthFlight{};
    if (!clientAuthRequired(state))
        return false;
    size_t size = clientAuthCertificateSize(state);
    if (!size)
        return true;
    if (!block->allocate(size, kFlightOp) || !clientAuthCertificateWrite(state, block->Data, size))
        return false;
    flight->Certificate = {block->Data, size};
    flight->VerifyCapacity = clientAuthVerifyCapacity(state);
    flight->Verify = flight->VerifyCapacity ? signFlight : nullptr;
    return true;
}

void clientAuthTls12Queued(ClientState &state)
{
    if (!state.Auth)
        return;
    state.Auth->Queued = state.Auth->Selected;
    clientAuthTranscriptFree(*state.Auth);
}

}  // namespace tuz::tls
