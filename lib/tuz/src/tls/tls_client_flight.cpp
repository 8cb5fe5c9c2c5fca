/* The client's steps after the ServerHello: EncryptedExtensions with its
 * allow-list, a CertificateRequest (run through the client-certificate
 * selection), the server's Certificate run through the verifier, its
 * CertificateVerify, and the server Finished with the client's final flight
 * and the application keys. Each step works on a copy of the transcript and
 * commits only when it has fully worked. */
#include <tuz/crypto.h>
#include <tuz/hash.h>
#include <tuz/memory.h>
#include <tuz/tls.h>

#include <cstring>

#include "tls/client_auth_internal.h"
#include "tls/client_internal.h"
#include "tls/error_internal.h"
#include "tls/record_internal.h"
#include "tls/resume_internal.h"
#include "tls/session_internal.h"

namespace tuz::tls {

namespace {

// Operation names for the error calls, one per handled message, so that a failure names the step
// it came from.
constexpr cstr kExtensionsOp = "process-encrypted-extensions";
constexpr cstr kRequestOp = "process-certificate-request";
constexpr cstr kCertificateOp = "process-server-certificate";
constexpr cstr kVerifyOp = "process-server-certificate-verify";
constexpr cstr kFinishedOp = "process-server-finished";
/* An empty TLS 1.3 Certificate: type 11, length 4, empty context and list. */
constexpr size_t kEmptyCertificateSize = 8;

// Zero means that the cipher is unknown or that its hash size differs from the one in the state;
// clientServerFinished refuses to go on with zero. The error slot is cleared on the way out, so a
// failed lookup leaves no stale error behind and the caller raises its own.
uint32_t selectorOf(const ClientState *state)
{
    const xtlscipherinfo *info = tuzTlsCipherInfo(state->Cipher);
    uint32_t selector = info && info->HashSize == state->HashSize ? scheduleHash(info->Hash) : 0;
    tuzClearError();
    return selector;
}

/* The step's transcript, committed by moving it into the state. */
struct TranscriptCopy {
    // Private working copy: a step hashes its message into this one, and an early return merely
    // wipes it, leaving the state's transcript as it was before the message.
    Transcript Value;
    explicit TranscriptCopy(const Transcript &from) : Value(from) {}
    ~TranscriptCopy() { transcriptWipe(&Value); }
    TranscriptCopy(const TranscriptCopy &) = delete;
    TranscriptCopy &operator=(const TranscriptCopy &) = delete;
    // The target's old content is wiped before it is overwritten. Call it last in a step, once
    // nothing else can fail, because the previous transcript cannot be brought back.
    void commit(Transcript *to)
    {
        transcriptWipe(to);
        *to = Value;
        // The state now holds this content. Zeroing the source means the destructor later wipes an
        // all-zero object instead of touching what was handed over.
        tuzSecureZero(&Value, sizeof Value);
    }
};

/* ---- CertificateRequest ---- */

/* Extensions a TLS 1.3 CertificateRequest must not carry. */
bool forbiddenInRequest(uint16_t type)
{
    // A deny-list, unlike the allow-list used for EncryptedExtensions: a type that is not named
    // here passes, so the request is not refused for carrying it.
    static constexpr uint16_t kForbidden[] = {
        XTLS_EXTENSION_SERVER_NAME, XTLS_EXTENSION_MAX_FRAGMENT_LENGTH, XTLS_EXTENSION_SUPPORTED_GROUPS,
        XTLS_EXTENSION_EC_POINT_FORMATS, XTLS_EXTENSION_USE_SRTP, XTLS_EXTENSION_HEARTBEAT, XTLS_EXTENSION_ALPN,
        XTLS_EXTENSION_CLIENT_CERTIFICATE_TYPE, XTLS_EXTENSION_SERVER_CERTIFICATE_TYPE, XTLS_EXTENSION_PADDING,
        XTLS_EXTENSION_ENCRYPT_THEN_MAC, XTLS_EXTENSION_EXTENDED_MASTER_SECRET, XTLS_EXTENSION_RECORD_SIZE_LIMIT,
        XTLS_EXTENSION_SESSION_TICKET, XTLS_EXTENSION_PRE_SHARED_KEY, XTLS_EXTENSION_EARLY_DATA,
        XTLS_EXTENSION_SUPPORTED_VERSIONS, XTLS_EXTENSION_COOKIE, XTLS_EXTENSION_PSK_KEY_EXCHANGE_MODES,
        XTLS_EXTENSION_POST_HANDSHAKE_AUTH, XTLS_EXTENSION_KEY_SHARE, XTLS_EXTENSION_RENEGOTIATION_INFO};
    for (uint16_t t : kForbidden)
        if (t == type)
            return true;
    return false;
}

/* A request whose framing is sound but which lacks signature_algorithms. */
bool lacksSignatureAlgorithms(xbytesview body)
{
    // Layout: one byte of context length, the context, two bytes of extensions length, then the
    // extensions. For the body 00 00 00, n is 3, at is 1 and length is 0, which equals 3 - 1 - 2,
    // so the framing is sound and the extension list is empty.
    const uint8_t *p = body.Data;
    size_t n = body.Size;
    // The n < 1 test must come first because the second one reads p[0]. Together they guarantee
    // that both length bytes at p[at] and p[at + 1] lie inside the body.
    if (n < 1 || n < 1 + (size_t)p[0] + 2)
        return false;
    size_t at = 1 + p[0];
    size_t length = (size_t)p[at] << 8 | p[at + 1];
    // The extensions must fill the rest of the body exactly. Truncated or trailing bytes are a
    // framing error, so the answer is false and the caller sends decode_error instead of
    // missing_extension.
    if (length != n - at - 2)
        return false;
    xbytesview vector{p + at + 2, length};
    xtlsextension e;
    // XTLS_ITEM_DONE means the search ran to the end without a match. Validation comes first so
    // that a malformed list is not reported as a merely missing extension.
    bool lacking = tuzTlsExtensionsValidate(vector) &&
                   tuzTlsExtensionsFind(vector, XTLS_EXTENSION_SIGNATURE_ALGORITHMS, &e) == XTLS_ITEM_DONE;
    return lacking;
}

/* ---- Certificate ---- */

/* The DER views of a Certificate message after the first pass. */
struct ChainViews {
    // The array belongs to this struct, the bytes behind the views do not: the destructor frees
    // the array alone, so the message body must outlive the views.
    xbytesview *Views = nullptr;
    size_t Count = 0;
    ~ChainViews() { tuzFree(Views); }
};

// Works in two passes: the first checks and counts the entries, the second fills an array of
// exactly that size. On failure the session has already been failed here, so the caller just
// returns XTLS_ERROR and must not fail it again.
xtlsresult chainViews(xtlssession *session, const xtlscertificatemessage &certificate, ChainViews *chain)
{
    xtlscertificatecursor cursor;
    xtlscertificateentry entry;
    size_t count = 0, bytes = 0;
    if (!tuzTlsCertificateEntries(&certificate, &cursor))
        return sessionFail(session);
    for (xtlsitemresult r; (r = tuzTlsCertificatesRead(&cursor, &entry)) != XTLS_ITEM_DONE;) {
        if (r == XTLS_ITEM_ERROR)
            return sessionFail(session);
        if (entry.Extensions.Size)
            return clientFail(session, XTLS_ERROR_EXTENSION, kCertificateOp,
                              "TLS server sent an unrequested Certificate extension");
        // Comparing against SIZE_MAX - bytes tests for overflow before the addition; testing the
        // sum afterwards would look at a value that had already wrapped.
        if (entry.Data.Size > SIZE_MAX - bytes) {
            raise(XERR_RANGE, XTLS_ERROR_LIMIT, kCertificateOp, "TLS server certificate chain size overflows");
            return sessionFail(session);
        }
        bytes += entry.Data.Size;
        ++count;
    }
    if (!count)
        return clientFail(session, XTLS_ERROR_CERTIFICATE, kCertificateOp, "TLS server certificate chain is empty");
    // Guards the multiplication in the allocation below; a wrapped product would give an array
    // smaller than count entries.
    if (count > SIZE_MAX / sizeof(xbytesview)) {
        raise(XERR_RANGE, XTLS_ERROR_LIMIT, kCertificateOp, "TLS server certificate view array overflows");
        return sessionFail(session);
    }
    chain->Views = (xbytesview *)tuzMalloc(count * sizeof(xbytesview));
    if (!chain->Views) {
        verifyError(kCertificateOp, "TLS server certificate snapshot allocation failed");
        return sessionFail(session);
    }
    // The first pass used the cursor up, so it is set back to the first entry before the views are
    // collected.
    if (!tuzTlsCertificateEntries(&certificate, &cursor))
        return sessionFail(session);
    // The bound on Count keeps writes inside the array even if this pass yields more entries than
    // the first. Fewer entries, or a read error, end the loop early and are caught by the
    // comparison that follows.
    while (chain->Count < count && tuzTlsCertificatesRead(&cursor, &entry) == XTLS_ITEM_VALUE)
        chain->Views[chain->Count++] = entry.Data;
    if (chain->Count != count)
        return clientFail(session, XTLS_ERROR_CERTIFICATE, kCertificateOp,
                          "TLS server certificate chain changed during parsing");
    return XTLS_OK;
}

/* ---- Finished ---- */

/* Temporaries of the Finished step, wiped however it ends. */
struct FinishedSecrets {
    uint8_t FinishedKey[kMaxHashSize];
    uint8_t Expected[kMaxHashSize];
    uint8_t Hash[kMaxHashSize];
    uint8_t Master[kMaxHashSize];
    uint8_t ClientTraffic[kMaxHashSize];
    uint8_t ServerTraffic[kMaxHashSize];
    uint8_t Resumption[kMaxHashSize];
    // Room for the largest flight without a signature: the empty Certificate, a handshake header
    // and the longest hash. With a 4-byte header and a 32-byte hash, 8 + 4 + 32 = 44 bytes are
    // used.
    uint8_t Flight[kEmptyCertificateSize + kHandshakeHeaderSize + kMaxHashSize];
    RecordKey ReadKey;
    RecordKey WriteKey;

    // Zeroing the record keys too lets the destructor clear them even when the step returns before
    // they are derived.
    FinishedSecrets() { std::memset(this, 0, sizeof *this); }
    // The keys are cleared before the struct is zeroed, since zeroing first would erase whatever
    // recordKeyClear needs to read from them.
    ~FinishedSecrets()
    {
        recordKeyClear(&ReadKey);
        recordKeyClear(&WriteKey);
        tuzSecureZero(this, sizeof *this);
    }
    FinishedSecrets(const FinishedSecrets &) = delete;
    FinishedSecrets &operator=(const FinishedSecrets &) = delete;
};

/* The heap flight of a signing client, wiped and freed however the step
 * ends. */
struct FlightBuffer {
    uint8_t *Data = nullptr;
    size_t Size = 0;
    FlightBuffer() = default;
    FlightBuffer(const FlightBuffer &) = delete;
    FlightBuffer &operator=(const FlightBuffer &) = delete;
    ~FlightBuffer()
    {
        if (Data) {
            // Size is the allocated capacity, not the length of the messages written, so the
            // unused tail is wiped as well.
            tuzSecureZero(Data, Size);
            tuzFree(Data);
        }
    }
    // Call it at most once per object: a second call would overwrite Data and lose the first block
    // unwiped. On failure Data stays null and the destructor has nothing to do.
    bool allocate(size_t size)
    {
        Data = static_cast<uint8_t *>(tuzMalloc(size));
        if (!Data)
            return handshakeError("build-tls13-client-auth", "TLS client authentication plaintext allocation failed");
        Size = size;
        return true;
    }
};

// Derives the finished key from the traffic secret, hashes the transcript as it stands and
// computes the MAC over that hash. The transcript must not yet contain the Finished being computed
// or checked. s.FinishedKey and s.Hash are scratch space here, so a digest the caller kept in
// s.Hash is lost.
bool finishedMac(uint32_t selector, const uint8_t *trafficSecret, size_t hashSize, const Transcript &transcript,
                 FinishedSecrets &s, uint8_t *output)
{
    return tls13ExpandLabel(selector, {trafficSecret, hashSize}, labelView("finished"), {nullptr, 0}, s.FinishedKey,
                            hashSize) &&
           transcriptDigest(&transcript, s.Hash, hashSize) &&
           tls13FinishedMac(selector, {s.FinishedKey, hashSize}, {s.Hash, hashSize}, output, hashSize);
}

}  // namespace

/* ---- EncryptedExtensions ---- */

xtlsresult clientEncryptedExtensions(xtlssession *session, ClientState *state, const xtlshandshake *message,
                                     xbytesview encoded)
{
    if (message->Type != XTLS_HANDSHAKE_ENCRYPTED_EXTENSIONS)
        return clientFail(session, XTLS_ERROR_HANDSHAKE, kExtensionsOp,
                          "TLS client expected EncryptedExtensions after ServerHello");
    xbytesview extensions;
    if (!tuzTlsEncryptedExtensionsParse(message->Body, &extensions))
        return sessionFail(session);
    // Stays empty unless an ALPN answer is accepted, and an empty value is what the checks after
    // the loop treat as no protocol.
    xbytesview protocol{nullptr, 0};
    xtlsextensioncursor cursor;
    xtlsextension e;
    if (!tuzTlsExtensionsInit(&cursor, extensions))
        return sessionFail(session);
    for (xtlsitemresult r; (r = tuzTlsExtensionsRead(&cursor, &e)) != XTLS_ITEM_DONE;) {
        if (r == XTLS_ITEM_ERROR)
            return sessionFail(session);
        switch (e.Type) {
        case XTLS_EXTENSION_SERVER_NAME:
            if (!state->ServerName.Size)
                return clientFail(session, XTLS_ERROR_EXTENSION, kExtensionsOp,
                                  "TLS server acknowledged a server name that was not offered");
            break;
        // Permitted in TLS 1.3 as a hint from the server; it is accepted and its content has no
        // effect on this step.
        case XTLS_EXTENSION_SUPPORTED_GROUPS:
            break;
        case XTLS_EXTENSION_ALPN: {
            if (!state->ProtocolCount) {
                // No root error of its own: internal_error, as for a peer
                // that answers what was never asked.
                tuzClearError();
                return sessionFail(session);
            }
            xstrview selected;
            if (!tuzTlsProtocolSelected(e.Data, &selected) ||
                !clientProtocolCheck(state, selected, &protocol, kExtensionsOp))
                return sessionFail(session);
            break;
        }
        default:
            return clientFail(session, XTLS_ERROR_EXTENSION, kExtensionsOp,
                              "TLS EncryptedExtensions contains an extension not allowed here");
        }
    }
    if (state->Resumed) {
        xtlsresumeinfo ticket;
        if (!tuzTlsResumeInfo(state->Resume, &ticket))
            return sessionFail(session);
        // Both sides must agree, including on having no protocol: a ticket bound to "h2" (size 2)
        // fails against a missing ALPN answer (size 0). Sizes are compared first so that memcmp
        // stays within both buffers, and it is skipped when both are empty.
        if (ticket.Protocol.Size != protocol.Size ||
            (protocol.Size && std::memcmp(ticket.Protocol.Data, protocol.Data, protocol.Size) != 0))
            return clientFail(session, XTLS_ERROR_NEGOTIATION, kExtensionsOp,
                              "TLS resumed connection changed its bound ALPN protocol");
    }
    TranscriptCopy t(state->Transcript);
    // The session's protocol is set only after the copy has taken the message, so a failed hash
    // leaves the session's protocol alone.
    if (!transcriptUpdate(&t.Value, encoded) || (protocol.Size && !sessionSetProtocol(session, protocol)))
        return sessionFail(session);
    t.commit(&state->Transcript);
    // A resumed handshake is authenticated by its pre-shared key, so the server sends no
    // Certificate or CertificateVerify and its Finished comes next.
    state->Step = state->Resumed ? kClientExpectFinished : kClientExpectCertificate;
    return XTLS_OK;
}

/* ---- CertificateRequest ---- */

xtlsresult clientCertificateRequest(xtlssession *session, ClientState *state, const xtlshandshake *message,
                                    xbytesview encoded)
{
    if (state->CertificateRequested)
        return clientFail(session, XTLS_ERROR_HANDSHAKE, kRequestOp, "TLS server sent a duplicate CertificateRequest");
    xtls13certificaterequest request;
    // The parser gives one kind of failure, so the body is looked at again to choose the alert:
    // missing_extension when only signature_algorithms is absent, decode_error otherwise.
    if (!tuzTls13CertificateRequestParse(message->Body, &request))
        return sessionFailAlert(session, lacksSignatureAlgorithms(message->Body) ? XTLS_ALERT_MISSING_EXTENSION
                                                                                 : XTLS_ALERT_DECODE_ERROR);
    xtlsextensioncursor cursor;
    xtlsextension e;
    if (!tuzTlsExtensionsInit(&cursor, request.Extensions))
        return sessionFailAlert(session, XTLS_ALERT_DECODE_ERROR);
    for (xtlsitemresult r; (r = tuzTlsExtensionsRead(&cursor, &e)) != XTLS_ITEM_DONE;) {
        if (r == XTLS_ITEM_ERROR)
            return sessionFailAlert(session, XTLS_ALERT_DECODE_ERROR);
        if (forbiddenInRequest(e.Type)) {
            raise(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, kRequestOp,
                  "TLS CertificateRequest contains an extension not allowed here");
            return sessionFailAlert(session, XTLS_ALERT_ILLEGAL_PARAMETER);
        }
    }
    // TLS 1.3 reserves a non-empty context for requests made after the handshake.
    if (request.RequestContext.Size) {
        raise(XERR_PROTOCOL, XTLS_ERROR_CERTIFICATE, kRequestOp, "TLS initial CertificateRequest context must be empty");
        return sessionFailAlert(session, XTLS_ALERT_ILLEGAL_PARAMETER);
    }
    if (!clientAuthRequest13(*state, request))
        return clientAuthFail(session);
    TranscriptCopy t(state->Transcript);
    if (!transcriptUpdate(&t.Value, encoded))
        return sessionFail(session);
    t.commit(&state->Transcript);
    // Set only after the commit, and it is what makes a second request fail. Step is left alone,
    // because the server's Certificate is still the next message due.
    state->CertificateRequested = true;
    return XTLS_OK;
}

/* ---- Certificate ---- */

xtlsresult clientServerCertificate(xtlssession *session, ClientState *state, const xtlshandshake *message,
                                   xbytesview encoded)
{
    if (!state->Verifier) {
        raise(XERR_STATE, XTLS_ERROR_VERIFY, kCertificateOp, "TLS client has no certificate verifier");
        return sessionFail(session);
    }
    xtlscertificatemessage certificate;
    // The version is passed because this step serves both TLS 1.2 and TLS 1.3, whose Certificate
    // messages are framed differently.
    if (!tuzTlsCertificateParse(state->Version, message->Body, &certificate))
        return sessionFail(session);
    if (certificate.RequestContext.Size)
        return clientFail(session, XTLS_ERROR_CERTIFICATE, kCertificateOp,
                          "TLS server Certificate request context is not empty");
    ChainViews chain;
    if (chainViews(session, certificate, &chain) != XTLS_OK)
        return XTLS_ERROR;
    // Owned by this function until it is stored in state->Peer; each error return in between has
    // to release it.
    ClientPeer *peer = clientPeerNew(chain.Views, chain.Count, kCertificateOp);
    if (!peer) {
        // A chain we cannot even parse is a bad certificate, whatever
        // the parser's own error kind.
        bool memory = tuzGetError() && tuzErrorKind(tuzGetError()) == XERR_MEMORY;
        verifyError(kCertificateOp, "TLS server certificate DER parsing failed");
        // Running out of memory is a local failure and says nothing about the peer's chain, so it
        // does not send bad_certificate. The flag was taken before verifyError recorded an error
        // of its own.
        return memory ? sessionFail(session) : sessionFailAlert(session, XTLS_ALERT_BAD_CERTIFICATE);
    }
    TranscriptCopy t(state->Transcript);
    uint8_t leafHash[kClientLeafHashSize];
    // Verification runs first, so a rejected chain is neither hashed into the transcript nor
    // fingerprinted. Der[0] is the leaf, and it exists because chainViews refuses an empty chain.
    if (!tuzTlsVerifierVerify(state->Verifier, XTLS_SERVER, state->VerifyName, peer->Certificates, peer->Count) ||
        !transcriptUpdate(&t.Value, encoded) ||
        !tuzSha256(peer->Der[0].Data, peer->Der[0].Size, leafHash)) {
        clientPeerRelease(peer);
        return sessionFail(session);
    }
    // TLS 1.2 only: the handshake a client identity will sign.
    if (!clientAuthTranscriptAppend(*state, encoded)) {
        clientPeerRelease(peer);
        return clientAuthFail(session);
    }
    t.commit(&state->Transcript);
    // Nothing below can fail. The previous peer is released before its pointer is overwritten, or
    // it would leak.
    clientPeerRelease(state->Peer);
    state->Peer = peer;
    std::memcpy(state->LeafHash, leafHash, sizeof leafHash);
    state->LeafHashSet = true;
    state->Step = state->Tls12Chosen ? kClientExpectServerKeyExchange : kClientExpectCertificateVerify;
    return XTLS_OK;
}

/* ---- CertificateVerify ---- */

xtlsresult clientCertificateVerify(xtlssession *session, ClientState *state, const xtlshandshake *message,
                                   xbytesview encoded)
{
    if (message->Type != XTLS_HANDSHAKE_CERTIFICATE_VERIFY)
        return clientFail(session, XTLS_ERROR_HANDSHAKE, kVerifyOp,
                          "TLS client expected CertificateVerify after Certificate");
    xtlscertificateverify verify;
    if (!tuzTlsCertificateVerifyParse(message->Body, &verify))
        return sessionFail(session);
    // A valid signature is not enough: the scheme must be one the client listed, or the server
    // could pick an algorithm the client chose not to accept.
    bool offered = false;
    for (size_t i = 0; i < state->SignatureCount && !offered; ++i)
        offered = state->Signatures[i] == verify.Scheme;
    if (!offered)
        return clientFail(session, XTLS_ERROR_VERIFY, kVerifyOp,
                          "TLS server used a signature scheme that was not offered");
    uint8_t hash[kMaxHashSize];
    // The signature covers the transcript up to and including Certificate, so the digest comes
    // from the state's transcript before this message is added. The size check protects the local
    // hash array, and the key is the leaf key stored by the Certificate step.
    if (!state->Peer || state->HashSize > kMaxHashSize ||
        !transcriptDigest(&state->Transcript, hash, state->HashSize) ||
        !tuzTls13CertificateVerifySignature(XTLS_SERVER, verify.Scheme, {hash, state->HashSize}, verify.Signature,
                                            &state->Peer->LeafKey))
        return sessionFail(session);
    TranscriptCopy t(state->Transcript);
    if (!transcriptUpdate(&t.Value, encoded))
        return sessionFail(session);
    t.commit(&state->Transcript);
    state->Step = kClientExpectFinished;
    return XTLS_OK;
}

/* ---- Finished and the final flight ---- */

size_t clientFinalFlightSize(const ClientState *state)
{
    // Zero signals that no usable hash has been negotiated, so callers must not take it for a real
    // size.
    if (!state->HashSize || state->HashSize > kMaxHashSize)
        return 0;
    // An upper bound, not the exact length: the CertificateVerify part is a capacity, and
    // clientAuthFlight13 reports what was really written. Without client authentication parts, a
    // 48-byte hash and a 4-byte header give 52.
    return kHandshakeHeaderSize + state->HashSize + clientAuthCertificateSize(*state) + clientAuthVerifyCapacity(*state);
}

xtlsresult clientServerFinished(xtlssession *session, ClientState *state, const xtlshandshake *message,
                                xbytesview encoded)
{
    if (message->Type != XTLS_HANDSHAKE_FINISHED)
        return clientFail(session, XTLS_ERROR_HANDSHAKE, kFinishedOp,
                          "TLS client expected Finished after server authentication");
    const xtlscipherinfo *info = tuzTlsCipherInfo(state->Cipher);
    size_t hashSize = state->HashSize;
    uint32_t selector = selectorOf(state);
    if (!info || !selector || info->KeySize > 32 || info->IvSize > 12) {
        raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kFinishedOp, "TLS client negotiated key schedule is inconsistent");
        return sessionFail(session);
    }
    xbytesview verifyData;
    if (!tuzTlsFinishedParse(message->Body, hashSize, &verifyData))
        return sessionFail(session);
    FinishedSecrets s;
    // Uses the transcript before this Finished is added, which is what the server's MAC covers.
    if (!finishedMac(selector, state->ServerHandshakeSecret, hashSize, state->Transcript, s, s.Expected))
        return sessionFail(session);
    // Constant-time comparison, so that timing does not reveal how many leading bytes of a forged
    // value were right.
    if (!tuzConstTimeEqual(s.Expected, verifyData.Data, hashSize))
        return clientFail(session, XTLS_ERROR_VERIFY, kFinishedOp, "TLS server Finished verification failed");
    if (!clientAuthRequired(*state))
        return clientAuthFail(session);

    TranscriptCopy t(state->Transcript);
    // Application traffic secrets are bound to the transcript through the server Finished, so this
    // digest must be taken before any client message is added. s.Master is kept for the resumption
    // secret further down.
    if (!transcriptUpdate(&t.Value, encoded) || !transcriptDigest(&t.Value, s.Hash, hashSize) ||
        !tls13ApplicationSchedule(selector, {state->HandshakeSecret, hashSize}, {s.Hash, hashSize}, s.Master,
                                  s.ClientTraffic, s.ServerTraffic, hashSize))
        return sessionFail(session);
    // A chain and its signature need a buffer of their own; an empty
    // Certificate and the Finished fit the one on the stack.
    FlightBuffer heap;
    uint8_t *flight = s.Flight;
    size_t capacity = sizeof s.Flight;
    bool signs = clientAuthVerifyCapacity(*state) != 0;
    if (signs) {
        capacity = clientFinalFlightSize(state);
        if (!heap.allocate(capacity))
            return sessionFail(session);
        flight = heap.Data;
    }
    size_t size = 0;
    // The client's authentication messages go to the start of the buffer and into the copied
    // transcript; size then tells where the Finished begins.
    if (!clientAuthFlight13(*state, &t.Value, flight, capacity, &size))
        return clientAuthFail(session);
    // With an empty Certificate, size is 8, so the header takes bytes 8 to 11, a 32-byte MAC
    // starts at 12 and the flight ends at 44.
    uint8_t *finished = flight + size;
    finished[0] = XTLS_HANDSHAKE_FINISHED;
    finished[1] = 0;
    // The header carries a 24-bit big-endian length; a 48-byte hash is written as 00 00 30.
    finished[2] = (uint8_t)(hashSize >> 8);
    finished[3] = (uint8_t)hashSize;
    // This MAC covers the server Finished and the client's authentication messages, but not
    // itself, so it must be computed before the update below.
    if (!finishedMac(selector, state->ClientHandshakeSecret, hashSize, t.Value, s, finished + kHandshakeHeaderSize))
        return sessionFail(session);
    size += kHandshakeHeaderSize + hashSize;
    // Unlike the traffic secrets, the resumption secret also covers the client Finished, hence the
    // update and fresh digest first. The client reads with the server's traffic secret and writes
    // with its own.
    if (!transcriptUpdate(&t.Value, {finished, kHandshakeHeaderSize + hashSize}) ||
        !transcriptDigest(&t.Value, s.Hash, hashSize) ||
        !tls13DeriveSecret(selector, {s.Master, hashSize}, labelView("res master"), {s.Hash, hashSize}, s.Resumption,
                           hashSize) ||
        !tls13RecordKeyDerive(state->Cipher, {s.ServerTraffic, hashSize}, &s.ReadKey) ||
        !tls13RecordKeyDerive(state->Cipher, {s.ClientTraffic, hashSize}, &s.WriteKey))
        return sessionFail(session);
    // Queued before the application write key is installed, because the client's final flight
    // still belongs under the handshake key.
    xtlsresult queued = clientAuthQueue13(session, {flight, size});
    if (queued == XTLS_AGAIN && signs) {
        // The drive checked the room before the signature was made.
        raise(XERR_STATE, XTLS_ERROR_STATE, "queue-tls13-client-auth", "TLS client output capacity changed during signing");
        return sessionFail(session);
    }
    // No room yet. The transcript, secrets and Step in the state have not been changed by this
    // function, so the same Finished can be processed again later.
    if (queued == XTLS_AGAIN)
        return XTLS_AGAIN;
    if (queued != XTLS_OK || !sessionInstallReadKey(session, &s.ReadKey) ||
        !sessionInstallWriteKey(session, &s.WriteKey) || !sessionSetState(session, XTLS_STATE_READY))
        return sessionFail(session);
    t.commit(&state->Transcript);
    // Auth may be null, so it is tested first; Queued records whether the flight carried a
    // signature.
    if (state->Auth)
        state->Auth->Queued = signs;
    // Stored only now that the flight is queued and both keys are installed. The state keeps these
    // after the temporaries in s are wiped.
    std::memcpy(state->ClientTrafficSecret, s.ClientTraffic, hashSize);
    std::memcpy(state->ServerTrafficSecret, s.ServerTraffic, hashSize);
    std::memcpy(state->ResumptionSecret, s.Resumption, hashSize);
    state->ResumptionReady = true;
    // The handshake secrets have had their last use: both MACs and the application schedule are
    // done. They are erased here and not earlier, since a retry after XTLS_AGAIN needs them again.
    tuzSecureZero(state->HandshakeSecret, sizeof state->HandshakeSecret);
    tuzSecureZero(state->ClientHandshakeSecret, sizeof state->ClientHandshakeSecret);
    tuzSecureZero(state->ServerHandshakeSecret, sizeof state->ServerHandshakeSecret);
    state->Step = kClientConnected;
    return clientUpdateWait(session, true) ? XTLS_OK : sessionFail(session);
}

}  // namespace tuz::tls
