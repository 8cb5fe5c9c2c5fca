/* What the TLS 1.3 server sends and verifies: the HelloRetryRequest, the
 * first flight (ServerHello in plaintext, then EncryptedExtensions,
 * Certificate, CertificateVerify and Finished sealed under the server
 * handshake key) built in the scratch arena and handed to the send queue as
 * one block, and the client Finished with the resumption master secret.
 * Nothing is committed to the role state or the session until the whole step
 * has worked; every intermediate secret is wiped on every path. */
#include <tuz/hash.h>
#include <tuz/memory.h>
#include <tuz/tls.h>

#include <cstring>

#include "core/bytes.h"
#include "hash/random_internal.h"
#include "tls/error_internal.h"
#include "tls/hello_internal.h"
#include "tls/server_internal.h"
#include "tls/session_internal.h"

namespace tuz::tls {

namespace {

// Three steps run in sequence and share ServerState. serverHelloRetry, when the first ClientHello
// needs a retry, leaves a transcript there. serverTls13Flight has buildFlight continue that
// transcript or start a new one, then stores the resulting secrets and hash state.
// serverClientFinished reads those back, so it must follow a completed flight. The transcript ties
// the steps together: a signature, MAC or secret depends on exactly which messages were hashed
// before it, so messages must be hashed in the order they are sent. Failures in the three entry
// points end in sessionFail, while the helpers only report them.
constexpr cstr kFlightOp = "build-server-flight";
constexpr cstr kRetryOp = "build-hello-retry-request";
constexpr cstr kFinishedOp = "process-client-finished";
// Sized for a 48-byte hash such as SHA-384: 64 spaces, the 33-character server context string, one
// zero byte and the hash make 64 + 33 + 1 + 48 = 146.
constexpr size_t kCertificateVerifyContentMax = 146;

/* Secrets of one flight, wiped however the flight ends. */
struct FlightSecrets {
    uint8_t Handshake[kMaxHashSize];
    uint8_t ClientHandshake[kMaxHashSize];
    uint8_t ServerHandshake[kMaxHashSize];
    uint8_t Master[kMaxHashSize];
    uint8_t ClientTraffic[kMaxHashSize];
    uint8_t ServerTraffic[kMaxHashSize];
    uint8_t FinishedKey[kMaxHashSize];
    RecordKey ClientHandshakeKey;
    RecordKey ServerHandshakeKey;
    RecordKey ServerTrafficKey;
    Transcript Hash;

    // The destructor runs even when the flight fails before any key is derived, so the keys and
    // the transcript need a defined zero state from the start.
    FlightSecrets() { std::memset(this, 0, sizeof *this); }
    ~FlightSecrets()
    {
        // The clear helpers run while the fields still hold their values; the final zeroing then
        // covers the raw secret arrays and whatever else is in the struct.
        recordKeyClear(&ClientHandshakeKey);
        recordKeyClear(&ServerHandshakeKey);
        recordKeyClear(&ServerTrafficKey);
        transcriptWipe(&Hash);
        tuzSecureZero(this, sizeof *this);
    }
    FlightSecrets(const FlightSecrets &) = delete;
    FlightSecrets &operator=(const FlightSecrets &) = delete;
};

/* A heap block that is wiped and freed unless it was handed on. */
struct HeapBlock {
    uint8_t *Data = nullptr;
    // Must be set once Data is allocated, because the destructor wipes exactly this many bytes
    // before freeing.
    size_t Size = 0;

    ~HeapBlock()
    {
        if (Data) {
            tuzSecureZero(Data, Size);
            tuzFree(Data);
        }
    }
    // Hands ownership to the caller and disarms the destructor. Size is reset too, so a caller
    // that needs the length has to read it before calling this.
    uint8_t *release()
    {
        uint8_t *data = Data;
        Data = nullptr;
        Size = 0;
        return data;
    }
};

// Takes a const transcript, so a digest is a snapshot: buildFlight reads one at several points and
// goes on adding messages to the same transcript.
bool digest(const Transcript *transcript, uint8_t *hash, size_t size)
{
    return transcriptDigest(transcript, hash, size);
}

/* Where the previous failure left no error of its own. */
bool wrap(cstr operation, cstr message)
{
    return handshakeError(operation, message);
}

void *arenaTake(ServerState *state, size_t size, cstr message)
{
    // A zero size still asks for one byte, so a null result means only that the arena had no room.
    // The block belongs to the scratch arena, and callers do not free it.
    void *p = tuzTempAlloc(&state->Scratch, size ? size : 1);
    if (!p)
        wrap(kFlightOp, message);
    return p;
}

/* One handshake message appended to a stream of known capacity. */
struct Stream {
    uint8_t *Data;
    size_t Capacity;
    size_t Size;

    // Next free byte. There is no bounds check here: callers compute Capacity from the exact
    // message sizes before they encode anything at this position.
    uint8_t *at() { return Data + Size; }
};

// Borrows the bytes. The length passed is the hash size of the cipher in use, which may be less
// than the kMaxHashSize arrays hold.
xbytesview secretView(const uint8_t *secret, size_t size) { return xbytesview{secret, size}; }

/* The flight's records: the ServerHello in plaintext, then the rest cut into
 * sealed records of at most 16384 bytes. */
bool flightSize(const RecordKey *key, size_t helloSize, size_t streamSize, size_t *total)
{
    // The ServerHello gets a single plaintext record and is not split, so it has to fit one
    // record.
    if (helloSize > kRecordPlaintextLimit)
        return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kFlightOp, "TLS server record layout is invalid");
    size_t size = kRecordHeaderSize;
    if (!serverSizeAdd(&size, helloSize, kFlightOp))
        return false;
    // Each chunk is measured separately because sealing adds overhead per record. A stream of
    // 20000 bytes becomes chunks of 16384 and 3616, so that overhead counts twice. An empty stream
    // adds nothing and leaves only the ServerHello record.
    for (size_t at = 0; at < streamSize; at += kRecordPlaintextLimit) {
        size_t chunk = streamSize - at < kRecordPlaintextLimit ? streamSize - at : kRecordPlaintextLimit;
        size_t sealed = recordProtectedSize(key, chunk, 0);
        if (!sealed)
            return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kFlightOp, "TLS server record layout is invalid");
        if (!serverSizeAdd(&size, sealed, kFlightOp))
            return false;
    }
    *total = size;
    return true;
}

bool flightWrite(RecordKey *key, xbytesview hello, xbytesview stream, uint8_t *out, size_t total)
{
    // Sealed records start right behind the plaintext one, whose size is its header plus the
    // ServerHello.
    size_t used = kRecordHeaderSize + hello.Size;
    if (!tuzTlsRecordEncode(XTLS_RECORD_HANDSHAKE, XTLS_VERSION_1_2, hello, out, total))
        return false;
    // Has to cut the stream exactly as flightSize did, with the same limit and the same zero
    // argument to the record call, or the bytes written will not match the total that was
    // allocated.
    for (size_t at = 0; at < stream.Size; at += kRecordPlaintextLimit) {
        size_t chunk = stream.Size - at < kRecordPlaintextLimit ? stream.Size - at : kRecordPlaintextLimit;
        size_t written = 0;
        if (!recordSeal(key, XTLS_RECORD_HANDSHAKE, {stream.Data + at, chunk}, 0, out + used, total - used, &written))
            return false;
        used += written;
    }
    // The whole block goes to the send queue with its allocated size, so a shortfall would send
    // bytes that were never written.
    if (used != total)
        return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kFlightOp,
                     "TLS server record encoder returned an inconsistent size");
    return true;
}

/* EncryptedExtensions: the SNI acknowledgement and the chosen protocol. */
bool writeEncryptedExtensions(const ServerState *state, const ServerFlightInput *input, uint8_t *ext, size_t capacity,
                              xbytesview *out)
{
    xtlswriter writer;
    if (!tuzTlsWriterInit(&writer, ext, capacity))
        return false;
    // The acknowledgement is an extension with an empty body: it tells the client the name was
    // used without repeating it.
    if (input->ServerNameReceived && !tuzTlsWriterExtension(&writer, XTLS_EXTENSION_SERVER_NAME, {nullptr, 0}))
        return wrap(kFlightOp, "TLS EncryptedExtensions allocation failed");
    // Protocol is an index into state->Protocols, so the "none" value has to be excluded before
    // the lookup. Exactly one name is written, as the server may select only one.
    if (input->Protocol != XTLS_SERVER_PROTOCOL_NONE &&
        !tuzTlsWriterProtocols(&writer, &state->Protocols[input->Protocol], 1))
        return wrap(kFlightOp, "TLS EncryptedExtensions allocation failed");
    *out = tuzTlsWriterData(&writer);
    return true;
}

}  // namespace

/* ---- HelloRetryRequest ---- */

xtlsresult serverHelloRetry(xtlssession *session, ServerState *state, xbytesview encoded,
                            const xtlsclienthello &hello, xtlscipher cipher, uint16_t group)
{
    // A cipher is usable only if it is a TLS 1.3 suite and its hash maps to a nonzero schedule
    // selector. RetryPending in the check below limits a connection to one HelloRetryRequest.
    const xtlscipherinfo *info = tuzTlsCipherInfo(cipher);
    uint32_t selector = info ? scheduleHash(info->Hash) : 0;
    if (!info || info->Version != XTLS_VERSION_1_3 || !selector || state->RetryPending ||
        !tuzTlsGroupAvailable(group)) {
        // Drops any error the lookups may have left, so that the one reported is the invalid retry
        // selection.
        tuzClearError();
        raise(XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, kRetryOp, "TLS server retry selection is invalid");
        return sessionFail(session);
    }
    // Holds exactly two extensions of 6 bytes, each a 4-byte header and a 2-byte value: the
    // selected version and the requested group.
    uint8_t ext[12];
    xtlswriter writer;
    if (!tuzTlsWriterInit(&writer, ext, sizeof ext) || !tuzTlsWriterServerVersion(&writer, XTLS_VERSION_1_3) ||
        !tuzTlsWriterRetryGroup(&writer, (uint16_t)group)) {
        wrap(kRetryOp, "TLS HelloRetryRequest extension allocation failed");
        return sessionFail(session);
    }
    // A HelloRetryRequest is encoded as a ServerHello whose random is a fixed value known to the
    // client. The session id is echoed from the ClientHello.
    xtlsserverhello retry{XTLS_VERSION_1_2, retryRandom(), hello.SessionId, (uint16_t)cipher, 0,
                          tuzTlsWriterData(&writer), true};
    // Worst case after the handshake header: 38 bytes of fixed fields (version 2, random 32, id
    // length 1, cipher 2, compression 1), a 32-byte session id, the 2-byte extensions length and
    // the extensions. That is 38 + 32 + 2 + 12 = 84.
    uint8_t message[kHandshakeHeaderSize + 38 + 32 + 2 + sizeof ext];
    size_t body = tuzTlsServerHelloSize(&retry);
    if (!body || body + kHandshakeHeaderSize > sizeof message ||
        !tuzTlsServerHelloEncode(&retry, message + kHandshakeHeaderSize, sizeof message - kHandshakeHeaderSize)) {
        wrap(kRetryOp, "TLS HelloRetryRequest allocation failed");
        return sessionFail(session);
    }
    size_t size = body + kHandshakeHeaderSize;
    if (!serverHandshakeHeader(XTLS_HANDSHAKE_SERVER_HELLO, message, size) ||
        !serverMessageFits(session->Context, size, kRetryOp, "TLS HelloRetryRequest exceeds the configured handshake limit"))
        return sessionFail(session);

    // Keeps a copy of the first ClientHello in memory that outlives this call. Until release()
    // below, each failing return wipes and frees it.
    HeapBlock first;
    first.Data = (uint8_t *)tuzMalloc(encoded.Size);
    if (!first.Data) {
        wrap(kRetryOp, "TLS first ClientHello retention failed");
        return sessionFail(session);
    }
    first.Size = encoded.Size;
    std::memcpy(first.Data, encoded.Data, encoded.Size);

    Transcript transcript{};
    // The order is fixed by TLS 1.3: the first ClientHello is hashed, transcriptRetry replaces it
    // with its hash message, and only then is the HelloRetryRequest added. Any other order gives
    // secrets that the client cannot match.
    if (!transcriptInit(&transcript, selector) || !transcriptUpdate(&transcript, encoded) ||
        !transcriptRetry(&transcript) || !transcriptUpdate(&transcript, {message, size})) {
        transcriptWipe(&transcript);
        return sessionFail(session);
    }
    xtlsresult queued = sessionQueuePlainRecord(session, XTLS_RECORD_HANDSHAKE, XTLS_VERSION_1_2, {message, size});
    if (queued != XTLS_OK) {
        transcriptWipe(&transcript);
        // XTLS_AGAIN would read as "try later", but nothing has been stored for a second attempt,
        // so a full queue becomes a limit error and fails the session.
        if (queued == XTLS_AGAIN)
            raise(XERR_RANGE, XTLS_ERROR_LIMIT, kRetryOp, "TLS send queue cannot take the HelloRetryRequest");
        return sessionFail(session);
    }
    transcriptWipe(&state->Transcript);
    state->Transcript = transcript;
    tuzSecureZero(&transcript, sizeof transcript);
    // Read before release(), which resets the size to zero.
    state->FirstHelloSize = first.Size;
    state->FirstHello = first.release();
    state->RetryCipher = cipher;
    state->RetryGroup = group;
    // Blocks a second retry and tells buildFlight to continue from the transcript stored above
    // instead of starting a fresh one.
    state->RetryPending = true;
    sessionSetWait(session, XTLS_WAIT_INPUT | XTLS_WAIT_OUTPUT);
    return XTLS_OK;
}

/* ---- The TLS 1.3 flight ---- */

namespace {

/* Everything the flight builds before it touches the session. */
xtlsresult buildFlight(xtlssession *session, ServerState *state, const ServerFlightInput *input, FlightSecrets &s,
                       HeapBlock &block, HeapBlock &name, size_t *hashSizeOut)
{
    // Results leave through s, block, name and hashSizeOut, all owned by serverTls13Flight, whose
    // destructors clean up after any early return. Errors come back as XTLS_ERROR without failing
    // the session; the caller does that.
    const xtlscontext *context = session->Context;
    const xtlscipherinfo *info = tuzTlsCipherInfo(input->Cipher);
    const xtlsgroupinfo *group = tuzTlsGroupInfo(input->ClientShare.Group);
    if (!info || !group || info->Version != XTLS_VERSION_1_3) {
        raise(XERR_INTERNAL, XTLS_ERROR_CIPHER, kFlightOp, "TLS server selected cipher metadata is unavailable");
        return XTLS_ERROR;
    }
    uint32_t selector = scheduleHash(info->Hash);
    size_t hashSize = info->HashSize;
    // The cipher table and the key schedule must agree on the hash length, because hashSize is
    // used from here on as the length of every secret written into the kMaxHashSize arrays.
    if (!selector || hashSize > kMaxHashSize || hashSize != scheduleHashSize(selector)) {
        raise(XERR_INTERNAL, XTLS_ERROR_CIPHER, kFlightOp, "TLS server selected cipher metadata is unavailable");
        return XTLS_ERROR;
    }
    *hashSizeOut = hashSize;

    // 1. The server name outlives the flight; the key-share workspace not.
    if (input->ServerNameReceived) {
        name.Data = (uint8_t *)tuzMalloc(input->ServerName.Size + 1);
        if (!name.Data) {
            wrap(kFlightOp, "TLS server name allocation failed");
            return XTLS_ERROR;
        }
        // Counts the terminating zero. For "example.com" the block is 12 bytes, and the commit
        // stores a ServerNameSize of 11.
        name.Size = input->ServerName.Size + 1;
        std::memcpy(name.Data, input->ServerName.Data, input->ServerName.Size);
        name.Data[input->ServerName.Size] = 0;
    }
    // One block holds private key, public key and shared secret in that order. With X25519, where
    // each is 32 bytes, the workspace is 96 bytes, the public key starts at 32 and the shared
    // secret at 64.
    size_t workspace = (size_t)group->PrivateSize + group->PublicSize + group->SharedSize;
    auto *privateKey = (uint8_t *)arenaTake(state, workspace, "TLS server key-share workspace allocation failed");
    if (!privateKey)
        return XTLS_ERROR;
    uint8_t *publicKey = privateKey + group->PrivateSize;
    uint8_t *shared = publicKey + group->PublicSize;

    // 2.
    uint8_t random[kServerRandomSize];
    if (!tuzSecureRandomFill(random, sizeof random) ||
        !tuzTlsKeyShareGenerate(group->Group, privateKey, group->PrivateSize, publicKey, group->PublicSize) ||
        !tuzTlsKeyShareDerive(group->Group, {privateKey, group->PrivateSize}, input->ClientShare.Key, shared,
                              group->SharedSize)) {
        tuzSecureZero(privateKey, workspace);
        wrap(kFlightOp, "TLS server random or key-share operation failed");
        return XTLS_ERROR;
    }
    // Only the private part is wiped now. The public key still goes into the ServerHello and the
    // shared secret into the key schedule.
    tuzSecureZero(privateKey, group->PrivateSize);

    // 3. ServerHello.
    const ResumeSelection *resume = input->Resume;
    // An offered session counts only when it was accepted. This flag adds the pre-shared key index
    // to the ServerHello and drops Certificate and CertificateVerify; the key exchange takes place
    // either way.
    bool resumed = resume && resume->Accepted;
    // Version extension 6 bytes, key share 4 for the extension header plus 4 for group and length,
    // up to 133 for the key (an uncompressed P-521 point, 1 + 2 * 66), and the pre-shared key
    // index 6: 153 bytes in all.
    uint8_t ext[6 + 4 + 4 + 133 + 6];
    xtlswriter writer;
    xtlskeyshare ours{group->Group, {publicKey, group->PublicSize}};
    if (!tuzTlsWriterInit(&writer, ext, sizeof ext) || !tuzTlsWriterServerVersion(&writer, XTLS_VERSION_1_3) ||
        !tuzTlsWriterServerKeyShare(&writer, &ours) ||
        (resumed && !tuzTlsWriterServerPsk(&writer, resume->Index))) {
        wrap(kFlightOp, "TLS ServerHello extension allocation failed");
        return XTLS_ERROR;
    }
    xtlsserverhello hello{XTLS_VERSION_1_2, {random, sizeof random}, input->Hello->SessionId,
                          (uint16_t)input->Cipher, 0, tuzTlsWriterData(&writer), false};
    size_t helloBody = tuzTlsServerHelloSize(&hello);
    size_t helloSize = helloBody + kHandshakeHeaderSize;
    auto *helloMessage = helloBody ? (uint8_t *)arenaTake(state, helloSize, "TLS ServerHello allocation failed") : nullptr;
    if (!helloMessage || !tuzTlsServerHelloEncode(&hello, helloMessage + kHandshakeHeaderSize, helloBody) ||
        !serverHandshakeHeader(XTLS_HANDSHAKE_SERVER_HELLO, helloMessage, helloSize) ||
        !serverMessageFits(context, helloSize, kFlightOp, "TLS ServerHello exceeds the configured handshake limit"))
        return XTLS_ERROR;

    // 4. Transcript and handshake secrets.
    if (state->RetryPending) {
        // The stored transcript was begun with the hash of the cipher chosen for the retry. A
        // final cipher with a different hash could not continue it.
        if (!state->Transcript.Initialized || state->Transcript.Hash != selector) {
            raise(XERR_STATE, XTLS_ERROR_TRANSCRIPT, kFlightOp, "TLS server retry transcript is unavailable");
            return XTLS_ERROR;
        }
        // Works on a copy, so state->Transcript stays as it was until the commit.
        s.Hash = state->Transcript;
    } else if (!transcriptInit(&s.Hash, selector)) {
        return XTLS_ERROR;
    }
    uint8_t hash[kMaxHashSize];
    xbytesview psk = resumed ? secretView(resume->Secret, resume->SecretSize) : xbytesview{nullptr, 0};
    // The handshake secrets depend on the hash through ServerHello, so the digest is taken after
    // both hellos and before any encrypted message is added.
    if (!transcriptUpdate(&s.Hash, input->Encoded) || !transcriptUpdate(&s.Hash, {helloMessage, helloSize}) ||
        !digest(&s.Hash, hash, hashSize) ||
        !tls13HandshakeSchedule(selector, psk, {shared, group->SharedSize}, {hash, hashSize}, s.Handshake,
                                s.ClientHandshake, s.ServerHandshake, hashSize)) {
        tuzSecureZero(shared, group->SharedSize);
        return XTLS_ERROR;
    }
    tuzSecureZero(shared, group->SharedSize);
    // Both directions are needed: the server key seals the rest of this flight, and the client key
    // will open the client's Finished.
    if (!tls13RecordKeyDerive(input->Cipher, secretView(s.ClientHandshake, hashSize), &s.ClientHandshakeKey) ||
        !tls13RecordKeyDerive(input->Cipher, secretView(s.ServerHandshake, hashSize), &s.ServerHandshakeKey))
        return XTLS_ERROR;

    // 5-7. The encrypted messages, one stream.
    uint8_t eeData[4 + 4 + 2 + 1 + 255];
    xbytesview ee;
    if (!writeEncryptedExtensions(state, input, eeData, sizeof eeData, &ee))
        return XTLS_ERROR;
    size_t eeBody = tuzTlsEncryptedExtensionsSize(ee);
    // Zero can only mean failure, since even an empty extension list is encoded with its 2-byte
    // length.
    if (!eeBody)
        return XTLS_ERROR;

    size_t certificateCount = resumed ? 0 : tuzTlsIdentityCertificateCount(input->Identity);
    xtlscertificateentry *entries = nullptr;
    size_t certificateBody = 0;
    if (!resumed) {
        entries = (xtlscertificateentry *)arenaTake(state, certificateCount * sizeof *entries,
                                                    "TLS Certificate entry allocation failed");
        if (!entries)
            return XTLS_ERROR;
        for (size_t i = 0; i < certificateCount; ++i) {
            entries[i].Extensions = {nullptr, 0};
            if (!tuzTlsIdentityCertificate(input->Identity, i, &entries[i].Data))
                return XTLS_ERROR;
        }
        // The empty view is the certificate request context, which is empty for a server
        // authenticating during the handshake.
        certificateBody = tuzTlsCertificateSize(XTLS_VERSION_1_3, {nullptr, 0}, entries, certificateCount);
        if (!certificateBody)
            return XTLS_ERROR;
    }
    // EncryptedExtensions and Certificate first: the signature covers them
    // and its size is known only once the content is.
    size_t head = kHandshakeHeaderSize + eeBody;
    if (!resumed && !serverSizeAdd(&head, kHandshakeHeaderSize + certificateBody, kFlightOp))
        return XTLS_ERROR;
    Stream first{(uint8_t *)arenaTake(state, head, "TLS authentication prefix allocation failed"), head, 0};
    if (!first.Data)
        return XTLS_ERROR;
    // Finishes a message whose body the caller has already encoded just past the header gap at
    // out.at(). It writes the header, checks the limit, hashes the message, and only then advances
    // Size. A digest taken after append therefore covers that message, and one taken before does
    // not.
    auto append = [&](Stream &out, uint8_t type, size_t body, cstr limitMessage) {
        size_t size = body + kHandshakeHeaderSize;
        if (!serverHandshakeHeader(type, out.at(), size) ||
            !serverMessageFits(context, size, kFlightOp, limitMessage) ||
            !transcriptUpdate(&s.Hash, {out.at(), size}))
            return false;
        out.Size += size;
        return true;
    };
    if (!tuzTlsEncryptedExtensionsEncode(ee, first.at() + kHandshakeHeaderSize, eeBody) ||
        !append(first, XTLS_HANDSHAKE_ENCRYPTED_EXTENSIONS, eeBody,
                "TLS EncryptedExtensions exceeds the configured handshake limit"))
        return XTLS_ERROR;
    uint8_t *signature = nullptr;
    size_t signatureSize = 0;
    if (!resumed) {
        if (!tuzTlsCertificateEncode(XTLS_VERSION_1_3, {nullptr, 0}, entries, certificateCount,
                                     first.at() + kHandshakeHeaderSize, certificateBody) ||
            !append(first, XTLS_HANDSHAKE_CERTIFICATE, certificateBody,
                    "TLS Certificate exceeds the configured handshake limit"))
            return XTLS_ERROR;
        // The content to be signed is built from the transcript hash up to and including
        // Certificate, so this has to come after that append and before CertificateVerify is
        // added.
        uint8_t content[kCertificateVerifyContentMax];
        size_t contentSize = tuzTls13CertificateVerifyContentSize(XTLS_SERVER, hashSize);
        size_t signatureMax = 0;
        if (!contentSize || !digest(&s.Hash, hash, hashSize) ||
            !tuzTls13CertificateVerifyContentEncode(XTLS_SERVER, {hash, hashSize}, content, sizeof content) ||
            !tuzTlsIdentitySign(input->Identity, XTLS_VERSION_1_3, input->Signature, {content, contentSize}, nullptr,
                                0, &signatureMax))
            return XTLS_ERROR;
        signature = (uint8_t *)arenaTake(state, signatureMax, "TLS CertificateVerify signature allocation failed");
        if (!signature || !tuzTlsIdentitySign(input->Identity, XTLS_VERSION_1_3, input->Signature,
                                              {content, contentSize}, signature, signatureMax, &signatureSize))
            return XTLS_ERROR;
    }
    // Built from the actual signatureSize, which may be below signatureMax. That is why the
    // message size and the final stream can be worked out only now.
    xtlscertificateverify verify{(uint16_t)input->Signature, {signature, signatureSize}};
    size_t verifyBody = resumed ? 0 : tuzTlsCertificateVerifySize(&verify);
    if (!resumed && !verifyBody)
        return XTLS_ERROR;
    // Room for the prefix, the optional CertificateVerify and Finished. A resumed flight without
    // extensions and with a 32-byte hash has a 6-byte prefix (4 header, 2 list length), and
    // Finished takes 4 + 32, so the capacity is 42.
    size_t capacity = first.Size;
    if ((!resumed && !serverSizeAdd(&capacity, kHandshakeHeaderSize + verifyBody, kFlightOp)) ||
        !serverSizeAdd(&capacity, kHandshakeHeaderSize + hashSize, kFlightOp))
        return XTLS_ERROR;
    Stream out{(uint8_t *)arenaTake(state, capacity, "TLS authentication stream allocation failed"), capacity, 0};
    if (!out.Data)
        return XTLS_ERROR;
    // Copied as plain bytes and not through append: these messages are already in the transcript,
    // and hashing them again would break the Finished MAC.
    std::memcpy(out.Data, first.Data, first.Size);
    out.Size = first.Size;
    if (!resumed && (!tuzTlsCertificateVerifyEncode(&verify, out.at() + kHandshakeHeaderSize, verifyBody) ||
                     !append(out, XTLS_HANDSHAKE_CERTIFICATE_VERIFY, verifyBody,
                             "TLS CertificateVerify exceeds the configured handshake limit")))
        return XTLS_ERROR;
    // The MAC key comes from the server handshake secret, and the digest covers everything before
    // Finished itself. The MAC is written straight into the message body, and append then adds the
    // finished message to the transcript.
    if (!tls13ExpandLabel(selector, secretView(s.ServerHandshake, hashSize), labelView("finished"), {nullptr, 0},
                          s.FinishedKey, hashSize) ||
        !digest(&s.Hash, hash, hashSize) ||
        !tls13FinishedMac(selector, secretView(s.FinishedKey, hashSize), {hash, hashSize},
                          out.at() + kHandshakeHeaderSize, hashSize) ||
        !append(out, XTLS_HANDSHAKE_FINISHED, hashSize, "TLS Finished exceeds the configured handshake limit"))
        return XTLS_ERROR;
    // A new digest is needed because the application secrets cover the server Finished, which was
    // appended just above. They do not cover the client Finished, so the server can derive them
    // without waiting for it.
    if (!digest(&s.Hash, hash, hashSize) ||
        !tls13ApplicationSchedule(selector, secretView(s.Handshake, hashSize), {hash, hashSize}, s.Master,
                                  s.ClientTraffic, s.ServerTraffic, hashSize) ||
        !tls13RecordKeyDerive(input->Cipher, secretView(s.ServerTraffic, hashSize), &s.ServerTrafficKey))
        return XTLS_ERROR;

    // 8-9. One block for the whole flight, into an empty send queue.
    size_t total = 0;
    if (!flightSize(&s.ServerHandshakeKey, helloSize, out.Size, &total))
        return XTLS_ERROR;
    // The flight must go in as a whole, so it needs an empty queue and a total within the send
    // limit. Checking here avoids allocating and sealing a block that cannot be queued.
    if (tuzNetBufSize(&session->Send) || total > session->Limits->SendLimit) {
        raise(XERR_RANGE, XTLS_ERROR_LIMIT, kFlightOp, "TLS send limit cannot hold the mandatory server flight");
        return XTLS_ERROR;
    }
    block.Data = (uint8_t *)tuzMalloc(total);
    if (!block.Data) {
        wrap(kFlightOp, "TLS server ciphertext flight allocation failed");
        return XTLS_ERROR;
    }
    block.Size = total;
    if (!flightWrite(&s.ServerHandshakeKey, {helloMessage, helloSize}, {out.Data, out.Size}, block.Data, total))
        return XTLS_ERROR;
    return XTLS_OK;
}

}  // namespace

xtlsresult serverTls13Flight(xtlssession *session, ServerState *state, const ServerFlightInput *input)
{
    // These locals own the secrets and both heap blocks, so each return below wipes or frees
    // whatever has not been handed on.
    FlightSecrets s;
    HeapBlock block, name;
    size_t hashSize = 0;
    if (buildFlight(session, state, input, s, block, name, &hashSize) != XTLS_OK)
        return sessionFail(session);
    xtlsresult taken = sessionTakeSend(session, block.Data, block.Size);
    if (taken != XTLS_OK) {
        if (taken == XTLS_AGAIN)
            raise(XERR_RANGE, XTLS_ERROR_LIMIT, kFlightOp, "TLS send limit cannot hold the mandatory server flight");
        return sessionFail(session);
    }
    // The session owns the bytes from here on. The release comes before the next step that can
    // fail, since the destructor would otherwise free the queued block.
    block.release();
    // Takes a reference for the state before the old one is dropped in the commit, so the object
    // survives even if both are the same identity.
    xtlsidentity *identity = tuzTlsIdentityRetain(input->Identity);
    if (!identity || !sessionSetNegotiated(session, XTLS_VERSION_1_3, input->Cipher) ||
        (input->Protocol != XTLS_SERVER_PROTOCOL_NONE &&
         !sessionSetProtocol(session, {(const uint8_t *)state->Protocols[input->Protocol].Data,
                                       state->Protocols[input->Protocol].Size})) ||
        !sessionInstallReadKey(session, &s.ClientHandshakeKey) ||
        !sessionInstallWriteKey(session, &s.ServerTrafficKey)) {
        tuzTlsIdentityRelease(identity);
        return sessionFail(session);
    }
    // 10. Commit.
    transcriptWipe(&state->Transcript);
    state->Transcript = s.Hash;
    // serverClientFinished needs three of these: the client handshake secret to check the MAC, the
    // client traffic secret for the next read key, and the master secret for resumption.
    std::memcpy(state->ClientHandshakeSecret, s.ClientHandshake, hashSize);
    std::memcpy(state->ClientTrafficSecret, s.ClientTraffic, hashSize);
    std::memcpy(state->ServerTrafficSecret, s.ServerTraffic, hashSize);
    std::memcpy(state->MasterSecret, s.Master, hashSize);
    state->HashSize = hashSize;
    state->Version = XTLS_VERSION_1_3;
    state->Cipher = input->Cipher;
    state->Signature = input->Signature;
    state->Group = input->ClientShare.Group;
    state->Cookie = input->Cookie;
    state->Protocol = input->Protocol;
    state->Resumed = input->Resume && input->Resume->Accepted;
    // Set only if a HelloRetryRequest was sent; the retained ClientHello is not needed once the
    // flight is out.
    if (state->FirstHello) {
        tuzSecureZero(state->FirstHello, state->FirstHelloSize);
        tuzFree(state->FirstHello);
        state->FirstHello = nullptr;
        state->FirstHelloSize = 0;
    }
    state->RetryPending = false;
    tuzTlsIdentityRelease(state->Identity);
    state->Identity = identity;
    if (name.Data) {
        // Leaves out the terminating zero, and has to be read before release() clears the size.
        state->ServerNameSize = name.Size - 1;
        state->ServerName = (char *)name.release();
        state->ServerNameReceived = true;
    }
    state->Step = kServerExpectFinished;
    sessionSetWait(session, XTLS_WAIT_INPUT | XTLS_WAIT_OUTPUT);
    return XTLS_OK;
}

/* ---- Client Finished ---- */

xtlsresult serverClientFinished(xtlssession *session, ServerState *state, const xtlshandshake *message,
                                xbytesview encoded)
{
    const xtlscipherinfo *info = tuzTlsCipherInfo(state->Cipher);
    size_t hashSize = state->HashSize;
    uint32_t selector = info ? scheduleHash(info->Hash) : 0;
    if (message->Type != XTLS_HANDSHAKE_FINISHED || !info || info->HashSize != hashSize || !selector) {
        raise(XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, kFinishedOp, "TLS server expected a valid client Finished");
        return sessionFail(session);
    }
    // The comparison below reads hashSize bytes from this view, so parsing against that length has
    // to succeed first.
    xbytesview verifyData;
    if (!tuzTlsFinishedParse(message->Body, hashSize, &verifyData))
        return sessionFail(session);

    // Starts zeroed through t{}, so the destructor also works on defined values when a step fails
    // before the transcript or the key is filled.
    struct Temporaries {
        uint8_t FinishedKey[kMaxHashSize], Expected[kMaxHashSize], Hash[kMaxHashSize], Resumption[kMaxHashSize];
        Transcript Next;
        RecordKey ReadKey;
        ~Temporaries()
        {
            recordKeyClear(&ReadKey);
            transcriptWipe(&Next);
            tuzSecureZero(this, sizeof *this);
        }
    } t{};
    // Recomputes the MAC the client should have sent, over the transcript up to the server
    // Finished. The received message must not be hashed yet, because its own MAC cannot cover it.
    if (!tls13ExpandLabel(selector, secretView(state->ClientHandshakeSecret, hashSize), labelView("finished"),
                          {nullptr, 0}, t.FinishedKey, hashSize) ||
        !digest(&state->Transcript, t.Hash, hashSize) ||
        !tls13FinishedMac(selector, secretView(t.FinishedKey, hashSize), {t.Hash, hashSize}, t.Expected, hashSize))
        return sessionFail(session);
    // Runs in constant time, so the duration does not reveal how many leading bytes matched.
    if (!tuzConstTimeEqual(t.Expected, verifyData.Data, hashSize)) {
        raise(XERR_PROTOCOL, XTLS_ERROR_VERIFY, kFinishedOp, "TLS client Finished verification failed");
        return sessionFail(session);
    }
    // The resumption secret, unlike the MAC, covers the client Finished, so the message is added
    // now, on a copy. The chain below derives everything before it installs the read key, and
    // marks the session ready last.
    t.Next = state->Transcript;
    if (!transcriptUpdate(&t.Next, encoded) || !digest(&t.Next, t.Hash, hashSize) ||
        !tls13DeriveSecret(selector, secretView(state->MasterSecret, hashSize), labelView("res master"),
                           {t.Hash, hashSize}, t.Resumption, hashSize) ||
        !tls13RecordKeyDerive(state->Cipher, secretView(state->ClientTrafficSecret, hashSize), &t.ReadKey) ||
        !sessionInstallReadKey(session, &t.ReadKey) || !sessionSetState(session, XTLS_STATE_READY))
        return sessionFail(session);
    // The handshake transcript has no use after this point.
    transcriptWipe(&state->Transcript);
    // Both have served their purpose: the MAC is checked and the resumption secret derived. The
    // two traffic secrets stay in the state.
    tuzSecureZero(state->ClientHandshakeSecret, sizeof state->ClientHandshakeSecret);
    tuzSecureZero(state->MasterSecret, sizeof state->MasterSecret);
    std::memcpy(state->ResumptionSecret, t.Resumption, hashSize);
    // Set after the copy above, so the flag does not announce a resumption secret that is not yet
    // in place.
    state->TicketReady = true;
    state->Step = kServerConnected;
    // Part of the server flight may still be queued, so output is waited for only while the send
    // buffer holds bytes.
    sessionSetWait(session, XTLS_WAIT_INPUT | (tuzNetBufSize(&session->Send) ? XTLS_WAIT_OUTPUT : 0));
    return XTLS_OK;
}

}  // namespace tuz::tls
