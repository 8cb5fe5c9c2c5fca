/* The client's first step: a HelloRetryRequest answered with the second
 * ClientHello, or the TLS 1.3 ServerHello checked against the offer and
 * turned into the handshake keys. Nothing reaches the role state or the
 * session until the whole step worked; the ephemeral key and every
 * intermediate secret are wiped on every path. */
#include <tuz/memory.h>
#include <tuz/tls.h>

#include <cstring>

#include "tls/client_internal.h"
#include "tls/error_internal.h"
#include "tls/hello_internal.h"
#include "tls/resume_internal.h"
#include "tls/session_internal.h"
#include "tls/tls12_client_internal.h"

namespace tuz::tls {

namespace {

// Takes the server's first reply to the ClientHello and carries the client to the point where
// handshake records are encrypted. clientServerHello parses the message and sends it down one of
// three paths: helloRetry, serverHello13 or the TLS 1.2 step. serverHello13 checks the reply, lets
// clientResumeAccept rule on the PSK and ends in handshakeKeys, which installs the record keys and
// moves state->Step on. The paths meet in ClientState: helloRetry leaves Transcript, Group,
// RetryCipher and a new Hello behind, and the ServerHello that follows is checked and hashed
// against them.
constexpr cstr kRetryOp = "process-hello-retry-request";
constexpr cstr kHelloOp = "process-server-hello";
constexpr cstr kKeysOp = "derive-server-hello-keys";
// With the IV limit below, the largest sizes handshakeKeys takes from the suite table. AES-256-GCM
// and ChaCha20-Poly1305, with 32-byte keys and 12-byte nonces, just fit.
constexpr size_t kRecordKeyMax = 32;
constexpr size_t kRecordIvMax = 12;

// The size is compared first, so memcmp cannot read past a shorter echo. An empty session id fails
// too, since the hello carries one of fixed length.
bool echoesSessionId(const ClientState *state, xbytesview id)
{
    return id.Size == kClientSessionIdSize && std::memcmp(id.Data, state->SessionId, id.Size) == 0;
}

/* A TLS 1.3 suite whose hash the schedule takes and the secret slots hold. */
const xtlscipherinfo *usableSuite(const ClientState *state, uint16_t cipher)
{
    // The lookup's error is dropped because a null result already tells the caller, which raises
    // an error naming the message it was handling.
    const xtlscipherinfo *info = tuzTlsCipherInfo(cipher);
    tuzClearError();
    // SecretSize is the room in the state's secret slots, and zero skips that test. With slots of
    // 32 bytes a SHA-384 suite, whose hash has 48, is refused here; handshakeKeys relies on this
    // when it copies secrets without a further check.
    if (!info || info->Version != XTLS_VERSION_1_3 || !scheduleHash(info->Hash) || info->HashSize > kMaxHashSize ||
        (state->SecretSize && info->HashSize > state->SecretSize))
        return nullptr;
    return info;
}

// The extension goes first because a TLS 1.3 server puts TLS 1.2 in the legacy field and names the
// real version in supported_versions. If the extension is absent or unreadable the legacy field
// decides, so a plain TLS 1.2 ServerHello comes out as TLS 1.2.
xtlsversion selectedVersion(const xtlsserverhello &hello)
{
    xtlsextension e;
    xtlsversion version = 0;
    if (tuzTlsExtensionsFind(hello.Extensions, XTLS_EXTENSION_SUPPORTED_VERSIONS, &e) == XTLS_ITEM_VALUE &&
        tuzTlsServerVersion(e.Data, &version))
        return version;
    tuzClearError();
    return hello.LegacyVersion;
}

/* supported_versions data naming TLS 1.3. */
bool selects13(xbytesview data)
{
    // Unreadable data counts as not selecting TLS 1.3. Its error is cleared so that the caller's
    // version error stands alone.
    xtlsversion selected = 0;
    bool tls13 = tuzTlsServerVersion(data, &selected) && selected == XTLS_VERSION_1_3;
    tuzClearError();
    return tls13;
}

/* ---- HelloRetryRequest ---- */

xtlsresult helloRetry(xtlssession *session, ClientState *state, const xtlsserverhello &hello, xbytesview encoded)
{
    if (selectedVersion(hello) != XTLS_VERSION_1_3 || !state->Tls13Offered)
        return clientFail(session, XTLS_ERROR_VERSION, kRetryOp,
                          "TLS HelloRetryRequest did not select an offered TLS version");
    // RFC 8446 allows one retry per connection. Retried is set at the end of this function, so a
    // second request stops here before it can replace the transcript or the key share.
    if (state->Retried)
        return clientFail(session, XTLS_ERROR_HANDSHAKE, kRetryOp,
                          "TLS peer sent an invalid or repeated HelloRetryRequest");
    if (!echoesSessionId(state, hello.SessionId))
        return clientFail(session, XTLS_ERROR_HANDSHAKE, kRetryOp,
                          "TLS HelloRetryRequest did not echo the session identifier");
    if (!clientListed(state->Ciphers, state->CipherCount, hello.CipherSuite))
        return clientFail(session, XTLS_ERROR_CIPHER, kRetryOp, "TLS HelloRetryRequest selected an unoffered cipher");
    // Being offered is not enough: the suite's hash now fixes the transcript's hash for the rest
    // of the handshake, so it must be one the schedule and the secret slots can take.
    const xtlscipherinfo *info = usableSuite(state, hello.CipherSuite);
    if (!info)
        return clientFail(session, XTLS_ERROR_CIPHER, kRetryOp, "TLS HelloRetryRequest selected an unusable cipher");

    bool version = false, share = false;
    uint16_t group = 0;
    // Stays empty when the server sends no cookie, and clientHelloBuild then leaves the cookie
    // extension out of the second hello.
    xbytesview cookie{nullptr, 0};
    xtlsextensioncursor cursor;
    xtlsextension e;
    if (!tuzTlsExtensionsInit(&cursor, hello.Extensions))
        return sessionFail(session);
    for (xtlsitemresult r; (r = tuzTlsExtensionsRead(&cursor, &e)) != XTLS_ITEM_DONE;) {
        if (r == XTLS_ITEM_ERROR)
            return sessionFail(session);
        switch (e.Type) {
        case XTLS_EXTENSION_SUPPORTED_VERSIONS:
            if (!selects13(e.Data))
                return clientFail(session, XTLS_ERROR_VERSION, kRetryOp, "TLS HelloRetryRequest did not select TLS 1.3");
            version = true;
            break;
        case XTLS_EXTENSION_KEY_SHARE: {
            // Stays null both when the data does not parse and when the group is unknown, so one
            // test below covers the two cases.
            const xtlsgroupinfo *row = nullptr;
            if (tuzTlsRetryGroup(e.Data, &group))
                row = tuzTlsGroupInfo(group);
            tuzClearError();
            // The group must come from the client's own list and differ from the one whose share
            // was already sent, as a retry for the same group would change nothing. The size tests
            // matter because the new key pair is generated into the buffers that held the first
            // one.
            if (!row || !clientListed(state->Groups, state->GroupCount, group) || group == state->Group ||
                !tuzTlsGroupAvailable(group) || row->PrivateSize > state->PrivateCapacity ||
                row->PublicSize > state->PublicCapacity) {
                tuzClearError();
                return clientFail(session, XTLS_ERROR_KEY_EXCHANGE, kRetryOp,
                                  "TLS HelloRetryRequest selected an invalid retry group");
            }
            share = true;
            break;
        }
        case XTLS_EXTENSION_COOKIE:
            if (!tuzTlsRetryCookie(e.Data, &cookie))
                return sessionFail(session);
            break;
        default:
            return clientFail(session, XTLS_ERROR_EXTENSION, kRetryOp,
                              "TLS HelloRetryRequest contains a forbidden extension");
        }
    }
    // Without a key_share there is no new group to answer with, so a request that carries just a
    // cookie is refused as well.
    if (!version || !share)
        return clientFail(session, XTLS_ERROR_EXTENSION, kRetryOp,
                          "TLS HelloRetryRequest is missing a required extension");

    // message_hash of the first hello, then the request itself.
    Transcript transcript{};
    // Built in a local, so a failure leaves the state's transcript as it was. RFC 8446 replaces
    // the first hello by a message holding its hash; the order is therefore first hello,
    // transcriptRetry, then the request. The second hello is not added here but in handshakeKeys.
    if (!transcriptInit(&transcript, scheduleHash(info->Hash)) ||
        !transcriptUpdate(&transcript, {state->Hello, state->HelloSize}) || !transcriptRetry(&transcript) ||
        !transcriptUpdate(&transcript, encoded)) {
        transcriptWipe(&transcript);
        return sessionFail(session);
    }
    // clientHelloBuild reads the group and the running transcript from the state, for the key
    // share, the ticket's hash test and the binder. Both must be in place before the call, and the
    // old values are kept to be put back if it fails.
    Transcript previous = state->Transcript;
    uint16_t previousGroup = state->Group;
    state->Transcript = transcript;
    state->Group = group;
    // serverHello13 holds the final ServerHello to this suite.
    state->RetryCipher = hello.CipherSuite;
    if (!clientHelloBuild(session, state, cookie, true)) {
        transcriptWipe(&state->Transcript);
        state->Transcript = previous;
        state->Group = previousGroup;
        state->RetryCipher = 0;
        return sessionFail(session);
    }
    // The state now carries the new transcript, so the replaced one and the local copy are
    // cleared.
    transcriptWipe(&previous);
    tuzSecureZero(&transcript, sizeof transcript);
    state->Retried = true;
    return XTLS_OK;
}

/* ---- ServerHello ---- */

/* What the ServerHello answered, once every extension passed. */
struct HelloAnswer {
    // helloExtensions has matched its group against state->Group before handshakeKeys uses the
    // key.
    xtlskeyshare Share;
    bool Psk;
    // Means something only when Psk is true. The client offers a single ticket, so
    // clientResumeAccept takes no value but 0.
    uint16_t Identity;
};

// Collects the answer without changing the state. Failures here have already failed the session,
// so the caller just passes the error on.
xtlsresult helloExtensions(xtlssession *session, ClientState *state, const xtlsserverhello &hello,
                           HelloAnswer *answer)
{
    bool version = false, share = false;
    xtlsextensioncursor cursor;
    xtlsextension e;
    if (!tuzTlsExtensionsInit(&cursor, hello.Extensions))
        return sessionFail(session);
    for (xtlsitemresult r; (r = tuzTlsExtensionsRead(&cursor, &e)) != XTLS_ITEM_DONE;) {
        if (r == XTLS_ITEM_ERROR)
            return sessionFail(session);
        switch (e.Type) {
        case XTLS_EXTENSION_SUPPORTED_VERSIONS:
            if (!selects13(e.Data))
                return clientFail(session, XTLS_ERROR_VERSION, kHelloOp,
                                  "TLS server selected a version that the client did not offer");
            version = true;
            break;
        case XTLS_EXTENSION_KEY_SHARE:
            if (!tuzTlsServerKeyShare(e.Data, &answer->Share))
                return sessionFail(session);
            // The hello carries one share, for state->Group, which after a retry is the group the
            // server asked for. A share for another group could not be combined with the private
            // key held.
            if (answer->Share.Group != state->Group)
                return clientFail(session, XTLS_ERROR_KEY_EXCHANGE, kHelloOp,
                                  "TLS server selected a key share that the client did not send");
            share = true;
            break;
        case XTLS_EXTENSION_PRE_SHARED_KEY:
            // This asks whether a ticket is held, not whether the last hello carried it. A retry
            // hello may have dropped the ticket because its hash differs from the retry suite's;
            // clientResumeAccept then refuses the selection on that same difference.
            if (!state->Resume)
                return clientFail(session, XTLS_ERROR_EXTENSION, kHelloOp,
                                  "TLS server selected a PSK that the client did not offer");
            if (!tuzTlsServerPsk(e.Data, &answer->Identity))
                return sessionFail(session);
            answer->Psk = true;
            break;
        default:
            return clientFail(session, XTLS_ERROR_EXTENSION, kHelloOp,
                              "TLS ServerHello contains an extension not offered for this message");
        }
    }
    // key_share is required even with a PSK, since the client offers resumption only together with
    // a fresh key exchange.
    if (!version || !share)
        return clientFail(session, XTLS_ERROR_EXTENSION, kHelloOp,
                          "TLS ServerHello is missing supported_versions or key_share");
    return XTLS_OK;
}

/* Secrets of the key derivation, wiped however it ends. */
struct HelloSecrets {
    uint8_t Shared[kClientSharedSecretMax];
    uint8_t Hash[kMaxHashSize];
    uint8_t Handshake[kMaxHashSize];
    uint8_t ClientHandshake[kMaxHashSize];
    uint8_t ServerHandshake[kMaxHashSize];
    RecordKey ReadKey;
    RecordKey WriteKey;
    Transcript Next;

    // Zeroed at once because the destructor clears the keys and the transcript even when the
    // derivation stopped before filling them.
    HelloSecrets() { std::memset(this, 0, sizeof *this); }
    ~HelloSecrets()
    {
        recordKeyClear(&ReadKey);
        recordKeyClear(&WriteKey);
        transcriptWipe(&Next);
        tuzSecureZero(this, sizeof *this);
    }
    // A copy would be a second set of secrets on the stack, so copying is ruled out.
    HelloSecrets(const HelloSecrets &) = delete;
    HelloSecrets &operator=(const HelloSecrets &) = delete;
};

// Clears the whole capacity rather than the current key size, so bytes of a longer earlier key go
// too. The buffer itself stays with the state.
void wipeEphemeral(ClientState *state)
{
    if (state->PrivateKey)
        tuzSecureZero(state->PrivateKey, state->PrivateCapacity);
    state->PrivateKeySize = 0;
}

/* The handshake keys of RFC 8446 from the ServerHello ("derive-server-hello-keys"). */
xtlsresult handshakeKeys(xtlssession *session, ClientState *state, const xtlscipherinfo *info,
                         const HelloAnswer &answer, xbytesview encoded)
{
    uint32_t selector = scheduleHash(info->Hash);
    size_t hashSize = info->HashSize;
    const xtlsgroupinfo *group = tuzTlsGroupInfo(state->Group);
    // These limits guard the fixed arrays in HelloSecrets and the record keys, so they are tested
    // before a secret is computed.
    if (!group || group->SharedSize > kClientSharedSecretMax || hashSize > kMaxHashSize ||
        info->KeySize > kRecordKeyMax || info->IvSize > kRecordIvMax) {
        tuzClearError();
        raise(XERR_UNSUPPORTED, XTLS_ERROR_KEY_DERIVATION, kKeysOp,
              "TLS client key material exceeds the current role capacity");
        return sessionFail(session);
    }
    xbytesview psk{nullptr, 0};
    // Resumed was set by clientResumeAccept just before. The ticket's secret must have the hash's
    // exact length; in a full handshake psk stays an empty view.
    if (state->Resumed) {
        xtlsresumeinfo ticket;
        if (!state->Resume || !tuzTlsResumeInfo(state->Resume, &ticket) || ticket.Secret.Size != hashSize) {
            tuzClearError();
            raise(XERR_STATE, XTLS_ERROR_KEY_DERIVATION, kKeysOp, "TLS client resume secret is unavailable");
            return sessionFail(session);
        }
        psk = ticket.Secret;
    }
    HelloSecrets s;
    // After a retry the transcript already holds the hashed first hello and the request, and must
    // go on with the same hash. Otherwise it starts empty, as the suite that decides the hash is
    // known only now.
    if (state->Retried) {
        if (!state->Transcript.Initialized || state->Transcript.Hash != selector) {
            raise(XERR_STATE, XTLS_ERROR_TRANSCRIPT, kKeysOp, "TLS retry transcript is unavailable");
            return sessionFail(session);
        }
        s.Next = state->Transcript;
    } else if (!transcriptInit(&s.Next, selector)) {
        return sessionFail(session);
    }
    // state->Hello is the last hello sent. The hash thus covers hello, ServerHello normally, and
    // hashed first hello, request, second hello, ServerHello after a retry.
    if (!transcriptUpdate(&s.Next, {state->Hello, state->HelloSize}) || !transcriptUpdate(&s.Next, encoded) ||
        !transcriptDigest(&s.Next, s.Hash, hashSize))
        return sessionFail(session);
    if (!tuzTlsKeyShareDerive(state->Group, {state->PrivateKey, state->PrivateKeySize}, answer.Share.Key, s.Shared,
                              group->SharedSize)) {
        wipeEphemeral(state);
        return sessionFail(session);
    }
    // The client reads with the server's secret and writes with its own. The chain stops at the
    // first failure, so no key is installed before both are derived and the version and suite are
    // recorded.
    if (!tls13HandshakeSchedule(selector, psk, {s.Shared, group->SharedSize}, {s.Hash, hashSize}, s.Handshake,
                                s.ClientHandshake, s.ServerHandshake, hashSize) ||
        !tls13RecordKeyDerive(info->Cipher, {s.ServerHandshake, hashSize}, &s.ReadKey) ||
        !tls13RecordKeyDerive(info->Cipher, {s.ClientHandshake, hashSize}, &s.WriteKey) ||
        !sessionSetNegotiated(session, XTLS_VERSION_1_3, info->Cipher) ||
        !sessionInstallReadKey(session, &s.ReadKey) || !sessionInstallWriteKey(session, &s.WriteKey)) {
        wipeEphemeral(state);
        return sessionFail(session);
    }
    // From here on nothing can fail, so the results move into the state together. The private key
    // has done its work once the shared secret exists.
    wipeEphemeral(state);
    transcriptWipe(&state->Transcript);
    state->Transcript = s.Next;
    std::memcpy(state->HandshakeSecret, s.Handshake, hashSize);
    std::memcpy(state->ClientHandshakeSecret, s.ClientHandshake, hashSize);
    std::memcpy(state->ServerHandshakeSecret, s.ServerHandshake, hashSize);
    state->HashSize = hashSize;
    state->Version = XTLS_VERSION_1_3;
    state->Cipher = info->Cipher;
    // The next message expected is EncryptedExtensions, which arrives under the read key just
    // installed.
    state->Step = kClientExpectEncryptedExtensions;
    return XTLS_OK;
}

xtlsresult serverHello13(xtlssession *session, ClientState *state, const xtlsserverhello &hello, xbytesview encoded)
{
    if (!echoesSessionId(state, hello.SessionId))
        return clientFail(session, XTLS_ERROR_HANDSHAKE, kHelloOp,
                          "TLS ServerHello did not echo the client session identifier");
    // After a retry, being on the offered list no longer suffices: the second transcript was
    // started with the retry suite's hash, so the ServerHello must repeat that suite.
    if (!clientListed(state->Ciphers, state->CipherCount, hello.CipherSuite) ||
        (state->Retried && hello.CipherSuite != state->RetryCipher))
        return clientFail(session, XTLS_ERROR_CIPHER, kHelloOp,
                          "TLS server selected a cipher that the client did not offer");
    const xtlscipherinfo *info = usableSuite(state, hello.CipherSuite);
    if (!info)
        return clientFail(session, XTLS_ERROR_CIPHER, kHelloOp, "TLS server selected an unusable TLS 1.3 cipher");
    HelloAnswer answer{};
    if (helloExtensions(session, state, hello, &answer) != XTLS_OK)
        return XTLS_ERROR;
    // The PSK rules need the suite: the state holds it from here on. Without
    // a ticket on offer or required there is nothing for them to decide.
    state->Cipher = info->Cipher;
    // ResumeOnly has to be asked even when no PSK was selected, because that is the case in which
    // clientResumeAccept turns down a full handshake.
    if ((state->Resume || state->ResumeOnly) && !clientResumeAccept(session, state, answer.Psk, answer.Identity)) {
        // clientResumeAccept raises an error but does not touch the session, so it is failed here
        // unless it already is.
        if (session->State != XTLS_STATE_FAILED)
            sessionFail(session);
        wipeEphemeral(state);
        return XTLS_ERROR;
    }
    return handshakeKeys(session, state, info, answer, encoded);
}

}  // namespace

// The parsed body serves the checks, while the encoded message goes into the transcript, which
// must hash the bytes as they were received.
xtlsresult clientServerHello(xtlssession *session, ClientState *state, const xtlshandshake *message,
                             xbytesview encoded)
{
    if (message->Type != XTLS_HANDSHAKE_SERVER_HELLO)
        return clientFail(session, XTLS_ERROR_HANDSHAKE, kHelloOp, "TLS client expected ServerHello");
    xtlsserverhello hello;
    if (!tuzTlsServerHelloParse(message->Body, &hello))
        return sessionFail(session);
    // Tested before the version is chosen, since a retry request is a ServerHello in form and
    // would otherwise go on to the key derivation.
    if (hello.Retry)
        return helloRetry(session, state, hello, encoded);
    xtlsversion version = selectedVersion(hello);
    if (version == XTLS_VERSION_1_3 && state->Tls13Offered)
        return serverHello13(session, state, hello, encoded);
    // ResumeOnly demands that a TLS 1.3 ticket be accepted, which a TLS 1.2 handshake cannot
    // fulfil, so it bars this path even if TLS 1.2 was offered.
    if (version == XTLS_VERSION_1_2 && state->Tls12Offered && !state->ResumeOnly)
        return tls12ClientServerHello(session, state, hello, encoded);
    return clientFail(session, XTLS_ERROR_VERSION, kHelloOp,
                      "TLS server selected a version that the client did not offer");
}

}  // namespace tuz::tls
