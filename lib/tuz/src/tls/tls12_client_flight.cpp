/* The client's TLS 1.2 steps after the ServerKeyExchange: a
 * CertificateRequest, the ServerHelloDone answered by the client flight
 * (Certificate when asked, ClientKeyExchange, ChangeCipherSpec, Finished)
 * sized before the ServerHelloDone is read, the server's ChangeCipherSpec
 * and its Finished checked in constant time. The flight is built on a
 * transcript copy and committed only once the send queue took it. */
#include <tuz/memory.h>
#include <tuz/tls.h>

#include <cstring>

#include "core/bytes.h"
#include "crypto/crypto_internal.h"
#include "tls/client_auth_internal.h"
#include "tls/error_internal.h"
#include "tls/record_internal.h"
#include "tls/tls12_client_internal.h"
#include "tls/tls12_internal.h"

namespace tuz::tls {

namespace {

using tuz::crypto::Wipe;

constexpr cstr kDriveOp = "drive-tls12-client";
constexpr cstr kHelloDoneOp = "process-tls12-server-hello-done";
constexpr cstr kChangeOp = "process-tls12-change-cipher-spec";
constexpr cstr kQueueOp = "queue-tls12-client-flight";
constexpr cstr kFlightTooLarge = "TLS send limit cannot hold the mandatory TLS 1.2 client flight";
constexpr size_t kFragment = 16384;
/* ChangeCipherSpec record, Finished record header, Finished message. */
constexpr size_t kFinishedOverhead = kTls12ChangeCipherSpecRecordSize + kRecordHeaderSize + kTls12FinishedMessageSize;
/* The empty Certificate and the largest ClientKeyExchange. */
constexpr size_t kFlightArea = 7 + kHandshakeHeaderSize + 1 + kTls12PublicKeyMax;

// Rounds up, so 16384 bytes make one record, 16385 make two and 0 make none.
size_t recordCount(size_t plaintext) { return (plaintext + kFragment - 1) / kFragment; }

/* The keys and messages of the flight, wiped however it ends. */
struct FlightSecrets {
    uint8_t Hash[kMaxHashSize];
    uint8_t Master[kTls12MasterSecretSize];
    uint8_t Finished[kTls12FinishedMessageSize];
    uint8_t Area[kFlightArea];
    RecordKey ReadKey;
    RecordKey WriteKey;
    // Starts as a copy of the session's transcript and replaces it only after the send queue has
    // taken the flight, so a failure before that leaves the session's own transcript as it was.
    Transcript Next;

    // The zero fill lets the destructor run recordKeyClear on keys that an early return never
    // filled in.
    FlightSecrets() { std::memset(this, 0, sizeof *this); }
    ~FlightSecrets()
    {
        // Both keys are cleared while their fields are still intact; the wipe of the whole object
        // has to come last.
        recordKeyClear(&ReadKey);
        recordKeyClear(&WriteKey);
        tuzSecureZero(this, sizeof *this);
    }
    FlightSecrets(const FlightSecrets &) = delete;
    FlightSecrets &operator=(const FlightSecrets &) = delete;
};

/* A tuzMalloc block wiped and freed unless handed on. */
struct Block {
    // Setting this to null hands the block on and turns the destructor into a no-op. Size must be
    // set together with it, since it bounds the wipe.
    uint8_t *Data = nullptr;
    size_t Size = 0;
    ~Block()
    {
        if (Data) {
            tuzSecureZero(Data, Size);
            tuzFree(Data);
        }
    }
};

}  // namespace

// Adds the wire overhead to the plaintext handshake bytes: a header per record, then the
// ChangeCipherSpec and the Finished with its nonce and tag. 20000 bytes, for example, count two
// record headers. Returns 0 for an unknown cipher, one that is not TLS 1.2, an empty plaintext or
// one above half of SIZE_MAX, which keeps the sum from wrapping.
size_t tls12ClientFlightNeeded(const ClientState *state, size_t plaintext)
{
    const xtlscipherinfo *info = tuzTlsCipherInfo(state->Cipher);
    // Runs on both outcomes of the lookup, so a 0 comes back with no error current and the caller
    // raises its own.
    tuzClearError();
    if (!info || info->Version != XTLS_VERSION_1_2 || !plaintext || plaintext > SIZE_MAX / 2)
        return 0;
    return plaintext + kRecordHeaderSize * recordCount(plaintext) + info->ExplicitNonceSize + info->TagSize +
           kFinishedOverhead;
}

// Tells a flight that can never fit from one that does not fit yet. With a limit of 10000, a
// flight of 12000 fails the session, because draining the queue would not help, while one of 6000
// gives AGAIN until the queue has room.
xtlsresult tls12ClientFlightRoom(xtlssession *session, size_t needed, cstr operation, cstr tooLarge)
{
    if (needed > session->Limits->SendLimit) {
        raise(XERR_RANGE, XTLS_ERROR_LIMIT, operation, tooLarge);
        return sessionFail(session);
    }
    return sessionQueueFits(&session->Send, needed, session->Limits->SendLimit) ? XTLS_OK : XTLS_AGAIN;
}

xtlsresult tls12ClientFlightFits(xtlssession *session, ClientState *state)
{
    // A client identity may add its chain and a CertificateVerify.
    ClientAuthTls12Sizes auth = clientAuthTls12Sizes(*state);
    // The same three parts that tls12ClientFlightQueue adds up for its capacity: Certificate,
    // ClientKeyExchange and CertificateVerify. The two sums must change together, or the room
    // checked here no longer matches the flight built there.
    size_t plaintext = auth.Certificate + kHandshakeHeaderSize + 1 + state->PublicKeySize + auth.Verify;
    size_t needed = tls12ClientFlightNeeded(state, plaintext);
    if (!needed || !state->PublicKeySize || state->PublicKeySize > kTls12PublicKeyMax) {
        raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, "size-tls12-client-flight", "TLS 1.2 client flight state is invalid");
        return sessionFail(session);
    }
    if (state->Auth)
        return tls12ClientFlightRoom(session, needed, "queue-tls12-client-auth",
                                     "TLS send limit cannot hold the bounded client authentication flight");
    return tls12ClientFlightRoom(session, needed, kQueueOp, kFlightTooLarge);
}

// Only raises the error and returns false; failing the session is left to the caller.
bool tls12ClientHelloDoneCheck(const xtlshandshake *message)
{
    if (message->Type != XTLS_HANDSHAKE_SERVER_HELLO_DONE || message->Body.Size)
        return raise(XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, kHelloDoneOp,
                     "TLS 1.2 client expected an empty ServerHelloDone");
    return true;
}

// Builds and queues the whole flight or fails the session; it does not return AGAIN. The shared
// secret and the client's public key must already be in the state. Secrets and buffers sit in
// FlightSecrets and Block, so each early return wipes them.
xtlsresult tls12ClientFlightQueue(xtlssession *session, ClientState *state, xbytesview helloDone)
{
    const xtlscipherinfo *info = tuzTlsCipherInfo(state->Cipher);
    uint32_t selector = info ? scheduleHash(info->Hash) : 0;
    ClientAuthTls12Sizes auth = clientAuthTls12Sizes(*state);
    size_t keyExchange = kHandshakeHeaderSize + 1 + state->PublicKeySize;
    size_t capacity = auth.Certificate + keyExchange + auth.Verify;
    // A selector of 0 covers both an unknown cipher and a hash the schedule does not offer. The
    // last comparison catches a capacity sum that wrapped round.
    if (!selector || !state->SharedSecretSize || !state->PublicKeySize || state->PublicKeySize > kTls12PublicKeyMax ||
        capacity < keyExchange) {
        tuzClearError();
        raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kHelloDoneOp, "TLS 1.2 client flight state is invalid");
        return sessionFail(session);
    }
    FlightSecrets s;
    Block area;
    uint8_t *plain = s.Area;
    // The fixed area is enough for an empty Certificate and the largest ClientKeyExchange; a
    // larger flight, such as one with a certificate chain, goes to the heap.
    if (capacity > sizeof s.Area) {
        area.Data = static_cast<uint8_t *>(tuzMalloc(capacity));
        area.Size = capacity;
        if (!area.Data) {
            handshakeError(kHelloDoneOp, "TLS 1.2 client flight allocation failed");
            return sessionFail(session);
        }
        plain = area.Data;
    }
    // Leaves the first auth.Certificate bytes free for the Certificate. A 65-byte public key gives
    // a body length of 66, a length byte of 65 and 70 bytes in all.
    uint8_t *cke = plain + auth.Certificate;
    cke[0] = XTLS_HANDSHAKE_CLIENT_KEY_EXCHANGE;
    core::storeBe24(cke + 1, (uint32_t)(1 + state->PublicKeySize));
    cke[4] = (uint8_t)state->PublicKeySize;
    std::memcpy(cke + 5, state->PublicKey, state->PublicKeySize);
    // The Certificate goes in front; with a chain the CertificateVerify
    // follows, signed over the handshake so far.
    size_t size = 0;
    if (!clientAuthTls12Flight(*state, helloDone, plain, capacity, keyExchange, &size))
        return clientAuthFail(session);
    size_t hashed = auth.Certificate + keyExchange;

    // The session hash ends with the ClientKeyExchange; only the Finished
    // covers the CertificateVerify.
    s.Next = state->Transcript;
    // The order is fixed: the digest is taken before the CertificateVerify is added, and the keys
    // and master secret come from that digest. The client's Finished is added last because the
    // server's Finished covers it too. If size equals hashed, the CertificateVerify update adds
    // nothing.
    if (!transcriptUpdate(&s.Next, helloDone) || !transcriptUpdate(&s.Next, {plain, hashed}) ||
        !transcriptDigest(&s.Next, s.Hash, info->HashSize) ||
        !tls12RecordKeys(info->Cipher, {state->SharedSecret, state->SharedSecretSize}, {s.Hash, info->HashSize},
                         {state->ClientRandom, kClientRandomSize}, {state->ServerRandom, kTls12RandomSize},
                         XTLS_CLIENT, &s.ReadKey, &s.WriteKey, s.Master) ||
        !transcriptUpdate(&s.Next, {plain + hashed, size - hashed}) ||
        !tls12FinishedMessage(&s.Next, {s.Master, sizeof s.Master}, XTLS_CLIENT, s.Finished) ||
        !transcriptUpdate(&s.Next, {s.Finished, sizeof s.Finished}))
        return sessionFail(session);

    size_t records = recordCount(size), finished = tls12FinishedBlockSize(&s.WriteKey);
    Block wire;
    wire.Size = size + kRecordHeaderSize * records + finished;
    wire.Data = static_cast<uint8_t *>(tuzMalloc(wire.Size));
    if (!wire.Data) {
        handshakeError(kHelloDoneOp, "TLS 1.2 client flight allocation failed");
        return sessionFail(session);
    }
    uint8_t *at = wire.Data;
    // Messages are cut by size alone and may straddle records: 20000 bytes become records of 16384
    // and 3616. The limit also keeps each part within the 16-bit length field.
    for (size_t done = 0; done < size;) {
        size_t part = size - done < kFragment ? size - done : kFragment;
        at[0] = XTLS_RECORD_HANDSHAKE;
        core::storeBe16(at + 1, XTLS_VERSION_1_2);
        core::storeBe16(at + 3, (uint16_t)part);
        std::memcpy(at + kRecordHeaderSize, plain + done, part);
        at += kRecordHeaderSize + part;
        done += part;
    }
    size_t written = 0;
    // The block must end exactly at the end of the buffer; otherwise uninitialised bytes would be
    // queued along with it.
    if (!tls12FinishedBlock(&s.WriteKey, s.Finished, at, wire.Size - (size_t)(at - wire.Data), &written) ||
        at + written != wire.Data + wire.Size)
        return sessionFail(session);
    xtlsresult taken = sessionTakeSend(session, wire.Data, wire.Size);
    if (taken != XTLS_OK) {
        // AGAIN becomes a failure here: the flight is wiped on return, so nothing would be left to
        // retry with.
        if (taken == XTLS_AGAIN)
            raise(XERR_STATE, XTLS_ERROR_STATE, state->Auth ? "queue-tls12-client-auth" : kQueueOp,
                  "TLS client output capacity changed during signing");
        return sessionFail(session);
    }
    wire.Data = nullptr;  // the send queue owns it now
    clientAuthTls12Queued(*state);
    // Installed after the Finished was built with this same key object, so later records carry on
    // from the state it was left in.
    if (!sessionInstallWriteKey(session, &s.WriteKey))
        return sessionFail(session);
    recordKeyClear(&state->PendingReadKey);
    state->PendingReadKey = s.ReadKey;
    // Zeroed, not cleared: the state now holds the copied key, and the destructor must find only
    // an empty one here.
    tuzSecureZero(&s.ReadKey, sizeof s.ReadKey);
    state->Transcript = s.Next;
    std::memcpy(state->Tls12MasterSecret, s.Master, sizeof s.Master);
    // Wipes the full capacity, not just the size in use. The master secret stays, as the server's
    // Finished is still to be checked with it.
    tuzSecureZero(state->PrivateKey, state->PrivateCapacity);
    state->PrivateKeySize = 0;
    tuzSecureZero(state->SharedSecret, sizeof state->SharedSecret);
    state->SharedSecretSize = 0;
    state->Step = kClientExpectChangeCipherSpec;
    return sessionSetWait(session, XTLS_WAIT_INPUT | XTLS_WAIT_OUTPUT) ? XTLS_OK : sessionFail(session);
}

xtlsresult tls12ClientServerHelloDone(xtlssession *session, ClientState *state, const xtlshandshake *message,
                                      xbytesview encoded)
{
    if (!tls12ClientHelloDoneCheck(message))
        return sessionFail(session);
    // The drive waited for room before it read this message.
    xtlsresult fits = tls12ClientFlightFits(session, state);
    // The session has already been failed by the size check, so the error is passed on as it is.
    if (fits == XTLS_ERROR)
        return XTLS_ERROR;
    if (fits == XTLS_AGAIN) {
        raise(XERR_STATE, XTLS_ERROR_STATE, kQueueOp, "TLS client output capacity changed before the flight");
        return sessionFail(session);
    }
    return tls12ClientFlightQueue(session, state, encoded);
}

xtlsresult tls12ClientChangeCipherSpec(xtlssession *session, ClientState *state, const SessionRecord &record)
{
    if (record.Protected || record.Payload.Size != 1 || record.Payload.Data[0] != 1 ||
        state->Step != kClientExpectChangeCipherSpec || !state->PendingReadKey.Ready)
        return clientFail(session, XTLS_ERROR_HANDSHAKE, kChangeOp,
                          "TLS 1.2 ChangeCipherSpec is malformed or out of order");
    // The record is finished under the old read state before the new key goes in, so the key
    // applies from the next record on.
    if (sessionFinishRecord(session, false) != XTLS_OK || !sessionInstallReadKey(session, &state->PendingReadKey))
        return sessionFail(session);
    recordKeyClear(&state->PendingReadKey);
    // Moving the step on also makes a second ChangeCipherSpec fail the check above.
    state->Step = kClientExpectFinished;
    return clientUpdateWait(session, true) ? XTLS_OK : sessionFail(session);
}

xtlsresult tls12ClientServerFinished(xtlssession *session, ClientState *state, const xtlshandshake *message,
                                     xbytesview encoded)
{
    // Checked before this message joins the transcript, since a Finished does not cover itself.
    if (!tls12FinishedCheck(&state->Transcript, {state->Tls12MasterSecret, sizeof state->Tls12MasterSecret},
                            XTLS_SERVER, message))
        return sessionFail(session);
    // Works on a copy, so a failed update or state change leaves the stored transcript untouched.
    Transcript transcript = state->Transcript;
    Wipe wipeTranscript(transcript);
    if (!transcriptUpdate(&transcript, encoded) || !sessionSetState(session, XTLS_STATE_READY))
        return sessionFail(session);
    state->Transcript = transcript;
    // A TLS 1.2 session is never resumed: nothing needs the master secret.
    tuzSecureZero(state->Tls12MasterSecret, sizeof state->Tls12MasterSecret);
    state->Step = kClientConnected;
    return clientUpdateWait(session, true) ? XTLS_OK : sessionFail(session);
}

xtlsresult tls12ClientStep(xtlssession *session, ClientState *state, const xtlshandshake *message, xbytesview encoded)
{
    switch (state->Step) {
    case kClientExpectServerKeyExchange:
        return tls12ClientServerKeyExchange(session, state, message, encoded);
    case kClientExpectServerHelloDone:
        // The CertificateRequest is optional, so this step accepts two message types; anything
        // else is rejected by the ServerHelloDone check.
        if (message->Type == XTLS_HANDSHAKE_CERTIFICATE_REQUEST)
            return clientAuthTls12Request(session, *state, *message, encoded);
        return tls12ClientServerHelloDone(session, state, message, encoded);
    case kClientExpectFinished:
        return tls12ClientServerFinished(session, state, message, encoded);
    // ChangeCipherSpec is a record of its own and has no case here, so a handshake message passed
    // in while it is awaited fails the session.
    default:
        raise(XERR_PROTOCOL, XTLS_ERROR_INTERNAL, kDriveOp, "TLS 1.2 client handshake step is invalid");
        return sessionFail(session);
    }
}

}  // namespace tuz::tls
