/* ClientHello processing of the server: the checks and choices that turn a
 * ClientHello into a HelloRetryRequest, the TLS 1.3 flight or the TLS 1.2
 * flight, in a fixed order where the first failure fails the session. The
 * selector and ticket lookup run here, synchronously; the flights
 * themselves are built in tls_server_flight.cpp and the TLS 1.2 files. */
#include <tuz/memory.h>
#include <tuz/tls.h>

#include <cstring>

#include "core/bytes.h"
#include "core/error_internal.h"
#include "tls/error_internal.h"
#include "tls/hello_internal.h"
#include "tls/server_internal.h"
#include "tls/session_internal.h"

namespace tuz::tls {

namespace {

// Negotiates a connection from a received ClientHello. serverFlight parses the message and
// processHello takes the result through numbered steps that feed one another: version and identity
// narrow the cipher, cipher and protocol decide whether a ticket fits, and an accepted ticket
// removes the need for a signature. ServerState carries what outlives one call: after a retry it
// holds the first ClientHello, RetryGroup and RetryCipher, and the second ClientHello runs through
// the same steps and must agree with them. The helpers leave an error current and return false,
// and their caller then fails the session.
constexpr cstr kSelectOp = "select-server-flight";
constexpr uint16_t kFallbackScsv = 0x5600;

// The result is raise's false, so a check can report and fail in one expression, as in the "equal
// || selectError" chains; runSelector negates it to set its failed flag.
bool selectError(xerrkind kind, int32_t code, cstr message)
{
    return raise(kind, code, kSelectOp, message);
}

bool viewsEqual(xbytesview a, xbytesview b)
{
    // Two empty views are equal whatever their Data, and the size test keeps memcmp from being
    // handed a null pointer, which is undefined even for zero bytes.
    return a.Size == b.Size && (!a.Size || std::memcmp(a.Data, b.Data, a.Size) == 0);
}

/* Identities, ages and binder lengths of two pre_shared_key offers. */
bool sameOffers(xbytesview first, xbytesview second)
{
    xtlspskcursor a, b;
    if (!tuzTlsClientPsks(first, &a) || !tuzTlsClientPsks(second, &b))
        return false;
    // Both lists are read in lockstep, so the comparison depends on order as well as content.
    for (;;) {
        xtlspsk x, y;
        xtlsitemresult ra = tuzTlsPsksRead(&a, &x), rb = tuzTlsPsksRead(&b, &y);
        if (ra == XTLS_ITEM_ERROR || rb == XTLS_ITEM_ERROR)
            return false;
        // Differing results without an error mean that one list ended first: with two identities
        // against one, the second round reads a value on one side and the end on the other.
        if (ra != rb)
            return selectError(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, "TLS second ClientHello changed its PSK identities");
        if (ra == XTLS_ITEM_DONE)
            return true;
        // Binder bytes are left out because they authenticate the transcript, which now includes
        // the HelloRetryRequest. Their length follows from the PSK's hash, so it has to stay the
        // same.
        if (!viewsEqual(x.Identity, y.Identity) || x.ObfuscatedAge != y.ObfuscatedAge ||
            x.Binder.Size != y.Binder.Size)
            return selectError(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, "TLS second ClientHello changed its PSK identities");
    }
}

/* Where each extension type of the first ClientHello sits (1 + its offset,
 * 0 for none): one slot per 16-bit type, written only for the types the
 * comparison reads. */
class TypeOffsets {
public:
    // The 65536 two-byte slots take 131072 bytes from the heap and start out uninitialised. A slot
    // means something only once retryCompare has written it, and the object must be tested with
    // operator bool before it is indexed.
    TypeOffsets() : slots_(static_cast<uint16_t *>(tuzMalloc(65536 * sizeof(uint16_t)))) {}
    ~TypeOffsets() { tuzFree(slots_); }
    TypeOffsets(const TypeOffsets &) = delete;
    TypeOffsets &operator=(const TypeOffsets &) = delete;
    explicit operator bool() const { return slots_ != nullptr; }
    uint16_t &operator[](uint16_t type) { return slots_[type]; }

private:
    uint16_t *slots_;
};

/* Walks an already validated extension vector; `visit` gets each item and
 * its offset. */
template <typename Visit>
bool eachExtension(xbytesview vector, Visit visit)
{
    xtlsextensioncursor cursor;
    if (!tuzTlsExtensionsInit(&cursor, vector))
        return false;
    xtlsextension e;
    xtlsitemresult r;
    // After a read the cursor's Offset is the start of the next item, so at trails by one read and
    // names the item being visited. An item with 6 data bytes takes 10 with its header, giving
    // offsets 0 and then 10. A visitor that returns false ends the walk, and so does a decoding
    // error; both make the result false.
    for (size_t at = 0; (r = tuzTlsExtensionsRead(&cursor, &e)) == XTLS_ITEM_VALUE; at = cursor.Offset)
        if (!visit(e, at))
            return false;
    return r == XTLS_ITEM_DONE;
}

/* Whether the second ClientHello may drop or replace the extension. */
bool retryMayChange(uint16_t type)
{
    // These types stay out of the stable count, so their absence from the second ClientHello does
    // not count as a removal. What they may contain when present is decided separately in
    // retryCompare.
    return type == XTLS_EXTENSION_PADDING || type == XTLS_EXTENSION_EARLY_DATA || type == XTLS_EXTENSION_KEY_SHARE;
}

/* The second ClientHello after a HelloRetryRequest against the kept first
 * one: only padding, key_share (now one share, for the retry group) and
 * the PSK binders may change. Linear in both: the first's offsets by type,
 * then one pass over the second. */
bool retryCompare(const ServerState *state, const xtlsclienthello &second)
{
    xtlshandshake kept;
    ClientHelloView firstView;
    // The first ClientHello is parsed again from its kept bytes, and the views in firstView borrow
    // from them, so FirstHello must stay allocated throughout the comparison.
    if (!state->FirstHello ||
        tuzTlsHandshakeParse({state->FirstHello, state->FirstHelloSize}, &kept, nullptr) != XTLS_OK ||
        kept.Type != XTLS_HANDSHAKE_CLIENT_HELLO || !clientHelloRead(kept.Body, &firstView)) {
        // The parser's error is dropped because the fault lies in the server's kept state and not
        // in the peer's new message, hence XERR_STATE in place of a protocol error.
        tuzClearError();
        return selectError(XERR_STATE, XTLS_ERROR_HANDSHAKE, "TLS server retry ClientHello state is unavailable");
    }
    const xtlsclienthello &first = firstView.Hello;
    if (first.LegacyVersion != second.LegacyVersion || !viewsEqual(first.Random, second.Random) ||
        !viewsEqual(first.SessionId, second.SessionId) ||
        !viewsEqual(first.CipherSuites.Data, second.CipherSuites.Data) ||
        !viewsEqual(first.CompressionMethods, second.CompressionMethods))
        return selectError(XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, "TLS second ClientHello changed a fixed field");
    // A cookie echoes one from a HelloRetryRequest, so a client has none to send before it has
    // received that message.
    if (firstView.Index.find(XTLS_EXTENSION_COOKIE))
        return selectError(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, "TLS first ClientHello unexpectedly contains a cookie");

    TypeOffsets where;
    if (!where)
        return false;
    // stable counts the first ClientHello's extensions that must come back, matched those found
    // again. With supported_versions, supported_groups, key_share and padding in the first, stable
    // is 2; if the second drops supported_groups, matched ends at 1 and the removal is reported.
    size_t stable = 0, matched = 0;
    // The order of the two walks matters. The first zeroes the slot of each type in the second
    // ClientHello, which makes the later lookups defined; the next records the first ClientHello's
    // offsets. Swapped, the zeroing would erase the offsets of the types both messages share.
    if (!eachExtension(second.Extensions, [&](const xtlsextension &e, size_t) {
            where[(uint16_t)e.Type] = 0;
            return true;
        }) ||
        !eachExtension(first.Extensions, [&](const xtlsextension &e, size_t at) {
            where[(uint16_t)e.Type] = (uint16_t)(at + 1);
            stable += !retryMayChange((uint16_t)e.Type);
            return true;
        }))
        return false;
    return eachExtension(second.Extensions, [&](const xtlsextension &e, size_t) {
        // Padding is passed over before the table lookup, so it may also be new in the second
        // ClientHello.
        if (e.Type == XTLS_EXTENSION_PADDING)
            return true;
        if (e.Type == XTLS_EXTENSION_EARLY_DATA || e.Type == XTLS_EXTENSION_COOKIE)
            return selectError(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, "TLS second ClientHello added a forbidden extension");
        uint16_t at = where[(uint16_t)e.Type];
        if (!at)
            return selectError(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, "TLS second ClientHello added an extension");
        if (e.Type == XTLS_EXTENSION_KEY_SHARE) {
            xtlskeysharecursor shares;
            xtlskeyshare share, extra;
            // One share must be read and the next read must report the end, so an empty list and a
            // list of two are both refused, as is a share for a group other than the one the retry
            // asked for.
            if (!tuzTlsClientKeyShares(e.Data, &shares) || tuzTlsKeySharesRead(&shares, &share) != XTLS_ITEM_VALUE ||
                tuzTlsKeySharesRead(&shares, &extra) != XTLS_ITEM_DONE || share.Group != state->RetryGroup) {
                tuzClearError();
                return selectError(XERR_PROTOCOL, XTLS_ERROR_KEY_EXCHANGE,
                                   "TLS second ClientHello has an invalid retry key share");
            }
            return true;
        }
        // Undoes the added one. A slot of 10 means the item starts at offset 9: type in bytes 9
        // and 10, length in 11 and 12, data from 13. No bounds check is needed, since the walk
        // that stored the offset has already decoded this item.
        const uint8_t *item = first.Extensions.Data + at - 1;
        xbytesview before{item + 4, core::loadBe16(item + 2)};
        matched++;
        if (e.Type == XTLS_EXTENSION_PRE_SHARED_KEY)
            return sameOffers(before, e.Data);
        return viewsEqual(before, e.Data) ||
               selectError(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, "TLS second ClientHello changed a stable extension value");
    }) && (matched == stable ||
           selectError(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, "TLS second ClientHello removed a stable extension"));
}

bool offersVersion13(const ExtensionIndex &index)
{
    xbytesview versions;
    xtlsids ids;
    // A missing or undecodable supported_versions counts as no offer of TLS 1.3. An error left by
    // the decoding is cleared by processHello on both paths after the call.
    return index.find(XTLS_EXTENSION_SUPPORTED_VERSIONS, &versions) && tuzTlsClientVersions(versions, &ids) &&
           tuzTlsIdsContain(&ids, XTLS_VERSION_1_3);
}

/* What the selector and the defaults chose. */
struct Selection {
    // runSelector takes this reference and it is held until processHello returns, so the identity
    // stays alive while the flight is built with it.
    xtlsidentity *Identity = nullptr; /* retained */
    size_t Protocol = XTLS_SERVER_PROTOCOL_NONE;
    uint64_t Cookie = 0;

    ~Selection() { tuzTlsIdentityRelease(Identity); }
};

bool protocolOffered(xbytesview offered, xstrview name)
{
    // A list that cannot be searched gives the same answer as a name that is absent; callers clear
    // the error that may remain.
    return offered.Size && tuzTlsProtocolFind(offered, name) == XTLS_ITEM_VALUE;
}

/* Step 7: the default choice, the selector, and the checks on its answer. */
bool runSelector(ServerState *state, xstrview serverName, xbytesview offered, Selection *out)
{
    // The selector starts from these defaults and may overwrite them; without a selector they are
    // the answer, and they go through the same checks below.
    xtlsserverchoice choice{state->Identity, XTLS_SERVER_PROTOCOL_NONE, 0, nullptr};
    // The server's order wins. With Protocols h2, http/1.1 and a client listing http/1.1 first and
    // h2 second, the choice is index 0, h2. The index refers to the server's list, not to the
    // client's.
    for (size_t i = 0; i < state->ProtocolCount && offered.Size; ++i)
        if (protocolOffered(offered, state->Protocols[i])) {
            choice.Protocol = i;
            break;
        }
    tuzClearError(); // the offer walk reports nothing the handshake needs

    TuzErrorAside aside;
    bool failed = false;
    if (state->Select) {
        xtlsserverrequest request{serverName, offered};
        bool accepted = state->Select(&request, &choice, state->SelectContext);
        if (!accepted && !tuzGetError())
            raise(XERR_PROTOCOL, XTLS_ERROR_IDENTITY, kSelectOp, "TLS server identity selector rejected the ClientHello");
        // An error left current by the callback rejects the ClientHello even if it returned true.
        failed = !accepted || tuzGetError();
    }
    if (!failed) {
        if (!choice.Identity) {
            failed = !selectError(XERR_PROTOCOL, XTLS_ERROR_IDENTITY, "TLS server did not select an identity");
        } else if (choice.Protocol == XTLS_SERVER_PROTOCOL_NONE) {
            // No common protocol is acceptable unless the configuration demands one; the handshake
            // then goes on without ALPN.
            if (state->RequireProtocol)
                failed = !selectError(XERR_PROTOCOL, XTLS_ERROR_NEGOTIATION, "TLS server requires an ALPN protocol");
        } else if (choice.Protocol >= state->ProtocolCount ||
                   !protocolOffered(offered, state->Protocols[choice.Protocol])) {
            tuzClearError();
            failed = !selectError(XERR_PROTOCOL, XTLS_ERROR_NEGOTIATION,
                                  "TLS server selected an ALPN protocol that was not offered");
        }
    }
    if (!failed) {
        // Our own reference is taken before the owner reference is released below. Both may refer
        // to the same identity, and the other order could free it before it is retained.
        out->Identity = tuzTlsIdentityRetain(choice.Identity);
        if (!out->Identity) {
            handshakeError(kSelectOp, "TLS server could not retain the selected identity");
            failed = true;
        }
        out->Protocol = choice.Protocol;
        out->Cookie = choice.Cookie;
    }
    // The owner reference goes whatever the outcome; its release must not
    // mask the handshake's own error.
    {
        TuzErrorAside releasing;
        tuzTlsIdentityRelease(choice.IdentityOwnerV1);
    }
    return aside.settle(!failed);
}

/* Step 10: the first policy scheme the client lists that the identity can
 * sign with. */
bool selectSignature(const xtlscontext *context, const ExtensionIndex &index, xtlsversion version,
                     const xtlsidentity *identity, xtlssignature *out)
{
    xbytesview data;
    xtlsids offered;
    if (!serverRequireExtension(index, XTLS_EXTENSION_SIGNATURE_ALGORITHMS, &data) ||
        !tuzTlsSignatures(data, &offered))
        return false;
    const xtlspolicy *policy = tuzTlsContextPolicy(context);
    // Policy order decides, not the client's. The version is part of the test because a key's
    // permitted schemes differ between TLS 1.2 and 1.3.
    for (size_t i = 0; i < policy->SignatureCount; ++i) {
        xtlssignature scheme = policy->Signatures[i];
        if (tuzTlsIdsContain(&offered, scheme) && tuzTlsIdentityCanSign(identity, version, scheme)) {
            *out = scheme;
            return true;
        }
    }
    tuzClearError();
    return selectError(XERR_PROTOCOL, XTLS_ERROR_NEGOTIATION, "TLS client and server have no usable signature scheme");
}

/* The policy's groups this build can run, in policy order. */
size_t availableGroups(const xtlspolicy &policy, uint16_t *out, size_t capacity)
{
    size_t n = 0;
    for (size_t i = 0; i < policy.GroupCount && n < capacity; ++i)
        if (tuzTlsGroupAvailable(policy.Groups[i]))
            out[n++] = policy.Groups[i];
    return n;
}

// Bounds the stack array that processHello fills. Available groups past the 64th are ignored for
// TLS 1.3; the TLS 1.2 path walks the policy directly and has no such limit.
constexpr size_t kGroupsMax = 64;

xtlsresult tls12Selection(xtlssession *session, ServerState *state, xbytesview encoded,
                          const ExtensionIndex &index, const xtlsids &groups, Tls12Selection *selection)
{
    // Without the extended master secret a TLS 1.2 session's keys can be
    // forced equal on two connections (RFC 7627): the offer is refused as
    // a negotiation failure, a malformed one as a decoding fault.
    xbytesview ems;
    if (!index.find(XTLS_EXTENSION_EXTENDED_MASTER_SECRET, &ems)) {
        selectError(XERR_PROTOCOL, XTLS_ERROR_NEGOTIATION, "TLS 1.2 requires the extended_master_secret extension");
        return sessionFail(session);
    }
    if (ems.Size) {
        selectError(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, "TLS 1.2 requires an empty extended_master_secret extension");
        return sessionFail(session);
    }
    const xtlspolicy &policy = *tuzTlsContextPolicy(session->Context);
    // Group doubles as the loop's stop flag, zero meaning nothing found yet, so the first policy
    // group that is available and offered is kept.
    for (size_t i = 0; i < policy.GroupCount && !selection->Group; ++i)
        if (tuzTlsGroupAvailable(policy.Groups[i]) && tuzTlsIdsContain(&groups, policy.Groups[i]))
            selection->Group = policy.Groups[i];
    if (!selection->Group) {
        tuzClearError();
        selectError(XERR_PROTOCOL, XTLS_ERROR_KEY_EXCHANGE,
                    "TLS client and server have no common TLS 1.2 key exchange group");
        return sessionFail(session);
    }
    xtlsresult r = tls12ServerFlight(session, state, encoded, selection);
    // The flight can fail with or without having failed the session itself; the state test keeps
    // the session from being failed a second time.
    if (r == XTLS_ERROR && session->State != XTLS_STATE_FAILED)
        sessionFail(session);
    return r;
}

/* Everything after the version, with the callbacks still known. */
xtlsresult processHello(xtlssession *session, ServerState *state, xbytesview encoded, const ClientHelloView &view,
                        bool *retried)
{
    const xtlspolicy &policy = *tuzTlsContextPolicy(session->Context);
    const xtlsclienthello &hello = view.Hello;
    const ExtensionIndex &index = view.Index;

    // 2. A downgrade signal while both could have spoken TLS 1.3.
    if (tuzTlsIdsContain(&hello.CipherSuites, kFallbackScsv) && policyHasVersion(policy, XTLS_VERSION_1_3) &&
        !offersVersion13(index)) {
        tuzClearError();
        selectError(XERR_PROTOCOL, XTLS_ERROR_VERSION, "TLS client sent an inappropriate fallback signal");
        return sessionFailAlert(session, XTLS_ALERT_INAPPROPRIATE_FALLBACK);
    }
    tuzClearError();
    // 3. Early data needs a PSK to be sealed with; without one the offer is
    // malformed (RFC 8446, 4.2.10). With one it is declined as not enabled.
    if (index.find(XTLS_EXTENSION_EARLY_DATA)) {
        if (!index.find(XTLS_EXTENSION_PRE_SHARED_KEY)) {
            selectError(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, "TLS early_data was offered without a pre_shared_key");
            return sessionFailAlert(session, XTLS_ALERT_ILLEGAL_PARAMETER);
        }
        selectError(XERR_UNSUPPORTED, XTLS_ERROR_EXTENSION, "TLS early data is not enabled without an anti-replay policy");
        return sessionFail(session);
    }
    // 4.
    if (state->RetryPending && !retryCompare(state, hello))
        return sessionFail(session);
    // 5.
    xtlsversion version = 0;
    xtlsitemresult found = serverVersionSelect(view, &policy, &version);
    if (found != XTLS_ITEM_VALUE || (version != XTLS_VERSION_1_2 && version != XTLS_VERSION_1_3)) {
        // Covers both an undecodable offer and one without a common version. The selection's own
        // error, if there is one, becomes the cause, and the reference taken here still has to be
        // freed after raiseCause.
        xerror *cause = tuzTakeError();
        raiseCause(XERR_PROTOCOL, XTLS_ERROR_VERSION, kSelectOp, "TLS client and server have no supported protocol version",
                   kNoOffset, cause);
        tuzErrorFree(cause);
        return sessionFail(session);
    }
    // 6.
    xstrview serverName{"", 0};
    bool serverNameReceived = false;
    xbytesview sni, alpn;
    if (index.find(XTLS_EXTENSION_SERVER_NAME, &sni)) {
        xtlsitemresult host = tuzTlsHostName(sni, &serverName);
        if (host == XTLS_ITEM_ERROR)
            return sessionFail(session);
        // Kept apart from the name itself because the flights and later tickets need to know
        // whether the client sent one, which an empty string alone would not say.
        serverNameReceived = host == XTLS_ITEM_VALUE;
        if (!serverNameReceived)
            serverName = xstrview{"", 0};
    }
    xbytesview offered{nullptr, 0};
    if (index.find(XTLS_EXTENSION_ALPN, &alpn)) {
        // The cursor is discarded; building it checks the list, and the raw vector goes on to the
        // selector and the resume lookup.
        xtlsprotocolcursor protocols;
        if (!tuzTlsProtocols(alpn, &protocols))
            return sessionFail(session);
        offered = alpn;
    }
    tuzClearError();
    // 7.
    Selection chosen;
    if (!runSelector(state, serverName, offered, &chosen))
        return sessionFail(session);
    // 8.
    xtlscipher cipher = 0;
    // Needs the results of steps 5 and 7: a TLS 1.2 suite also fixes the authentication type, so
    // the identity's key type can rule suites out.
    xtlsitemresult picked = tuzTlsCipherSelect(version, &hello.CipherSuites, tuzTlsIdentityType(chosen.Identity),
                                               policy.Ciphers, policy.CipherCount, &cipher);
    if (picked == XTLS_ITEM_ERROR)
        return sessionFail(session);
    if (picked == XTLS_ITEM_DONE) {
        selectError(XERR_PROTOCOL, XTLS_ERROR_CIPHER, "TLS client and server have no usable cipher for the selected version");
        return sessionFail(session);
    }
    // The HelloRetryRequest has already announced TLS 1.3 and a cipher, and the running transcript
    // depends on that cipher's hash, so neither may move now. This also keeps a retried session
    // off the TLS 1.2 path.
    if (state->RetryPending && (version != XTLS_VERSION_1_3 || cipher != state->RetryCipher)) {
        selectError(XERR_PROTOCOL, XTLS_ERROR_NEGOTIATION, "TLS second ClientHello changed the retry negotiation");
        return sessionFail(session);
    }
    // 9.
    ResumeSelection resume{};
    // Comes after the cipher and protocol choices because a credential is accepted only if its
    // hash, server name and protocol match them. A miss returns true with Accepted false and leads
    // to a full handshake.
    if (version == XTLS_VERSION_1_3 &&
        !serverSelectResume(encoded, view, state, serverName, offered, cipher, chosen.Protocol, &resume)) {
        tuzSecureZero(&resume, sizeof resume);
        return sessionFail(session);
    }
    // resume may hold the PSK. The guard wipes it on the returns that follow, after the flight has
    // used it through the pointer; the failure above precedes the guard and so wipes by hand.
    struct ResumeWipe {
        ResumeSelection *r;
        ~ResumeWipe() { tuzSecureZero(r, sizeof *r); }
    } resumeWipe{&resume};
    // 10.
    xtlssignature signature = 0;
    // An accepted PSK authenticates the server in place of a certificate, so signature stays 0 and
    // the client's signature_algorithms extension is not required here.
    if (!resume.Accepted && !selectSignature(session->Context, index, version, chosen.Identity, &signature))
        return sessionFail(session);
    // 11.
    xbytesview groupData;
    xtlsids groups;
    if (!serverRequireExtension(index, XTLS_EXTENSION_SUPPORTED_GROUPS, &groupData) ||
        !tuzTlsGroups(groupData, &groups))
        return sessionFail(session);
    // 12.
    if (version == XTLS_VERSION_1_2) {
        // The closing zero is the key exchange group, which tls12Selection fills in.
        Tls12Selection selection{&view,         serverName, serverNameReceived, chosen.Protocol, chosen.Identity,
                                 chosen.Cookie, cipher,     signature,          0};
        return tls12Selection(session, state, encoded, index, groups, &selection);
    }
    // 13.
    xbytesview shareData;
    // Required for a resumed session too, because tickets are accepted only with psk_dhe_ke, which
    // still runs a fresh key exchange.
    if (!serverRequireExtension(index, XTLS_EXTENSION_KEY_SHARE, &shareData))
        return sessionFail(session);
    uint16_t preferred[kGroupsMax];
    size_t count = availableGroups(policy, preferred, kGroupsMax);
    xtlskeyshareselection share{};
    xtlsitemresult common =
        tuzTlsKeyShareSelect(&groups, shareData, preferred, count, policy.KeySharePolicy, &share);
    if (common == XTLS_ITEM_ERROR)
        return sessionFail(session);
    if (common == XTLS_ITEM_DONE) {
        selectError(XERR_PROTOCOL, XTLS_ERROR_KEY_EXCHANGE, "TLS client and server have no common key share");
        return sessionFail(session);
    }
    // Permits one retry per handshake; otherwise a client could keep the server answering with
    // HelloRetryRequests.
    if (state->RetryPending && share.Retry) {
        selectError(XERR_PROTOCOL, XTLS_ERROR_KEY_EXCHANGE, "TLS second ClientHello requested another retry");
        return sessionFail(session);
    }
    if (state->RetryPending && share.Share.Group != state->RetryGroup) {
        selectError(XERR_PROTOCOL, XTLS_ERROR_KEY_EXCHANGE, "TLS second ClientHello used the wrong retry group");
        return sessionFail(session);
    }
    // Here Share.Group names the group to ask for, not a usable share.
    if (share.Retry) {
        xtlsresult r = serverHelloRetry(session, state, encoded, hello, cipher, share.Share.Group);
        *retried = r == XTLS_OK;
        return r;
    }
    // Holds views and pointers into locals of this call, among them resume and the chosen
    // identity, so the flight must finish with them before it returns.
    ServerFlightInput input{encoded,         &hello,      cipher,          signature,
                            share.Share,     chosen.Identity, chosen.Protocol, chosen.Cookie,
                            serverName,      serverNameReceived, &resume};
    return serverTls13Flight(session, state, &input);
}

}  // namespace

xtlsresult serverFlight(xtlssession *session, ServerState *state, const xtlshandshake *message, xbytesview encoded)
{
    xtlsresult result;
    bool retried = false;
    ClientHelloView view;
    if (message->Type != XTLS_HANDSHAKE_CLIENT_HELLO) {
        selectError(XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, "TLS server expected ClientHello as the first message");
        result = sessionFail(session);
    } else if (!clientHelloRead(message->Body, &view)) {
        result = sessionFail(session);
    } else {
        result = processHello(session, state, encoded, view, &retried);
    }
    // 14. The arena never keeps a flight's secrets; the callbacks are only
    // needed again for the second ClientHello.
    tuzTempSecureReset(&state->Scratch);
    // After a sent HelloRetryRequest the selector and the ticket lookup have to run again. In the
    // other cases, failures included, the pointers are dropped so that application contexts are
    // not referenced beyond this step.
    if (!retried) {
        state->Select = nullptr;
        state->SelectContext = nullptr;
        state->Resume = nullptr;
        state->ResumeOwned = nullptr;
        state->ResumeContext = nullptr;
    }
    return result;
}

}  // namespace tuz::tls
