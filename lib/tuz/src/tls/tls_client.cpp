/* TLS client sessions: the configuration, creation with its checks in a
 * fixed order and the one allocation it sizes, the role state's destroy
 * hook, and the queries over a client session. The ClientHello lives in
 * tls_client_hello.cpp, the drive and handshake steps in tls_client_drive.cpp
 * and its neighbours, tickets in tls_client_ticket.cpp. */
#include <tuz/memory.h>
#include <tuz/net.h>
#include <tuz/time.h>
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

// Creates client sessions from a configuration and releases what their role state holds. Creation
// edits a private copy of the configuration, merges in what a ticket supplies, reduces the policy
// to what can be offered, sizes the first ClientHello and only then allocates. The arrays, key
// buffers, hello and names sit directly behind the role state, so its pointers into that tail live
// as long as the state itself. Queries reach the state through clientState, which first confirms
// that the session belongs to this role.
constexpr cstr kCreateOp = "create-tls-client";
// Used only as a set; the order of the offered versions comes from the policy.
constexpr xtlsversion kBuiltVersions[] = {XTLS_VERSION_1_3, XTLS_VERSION_1_2};

bool createError(xerrkind kind, int32_t code, cstr message)
{
    return raise(kind, code, kCreateOp, message);
}

bool sameBytes(const void *a, size_t aSize, const void *b, size_t bSize)
{
    // Equal empty ranges match without calling memcmp, whose pointers may not be null even for
    // size zero.
    return aSize == bSize && (aSize == 0 || std::memcmp(a, b, aSize) == 0);
}

bool viewsConsistent(const xtlsclientconfig &config)
{
    // Refuses a null protocol array with a nonzero count before the loop below reads it.
    bool ok = tuzStrViewValid(config.ServerName) && tuzStrViewValid(config.VerifyName) &&
              (config.Protocols || !config.ProtocolCount);
    for (size_t i = 0; ok && i < config.ProtocolCount; ++i)
        ok = tuzStrViewValid(config.Protocols[i]);
    return ok || createError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "TLS client name or ALPN array is invalid");
}

/* A numeric IPv4 or IPv6 address (bracketed or not): such a name is
 * verified but never sent as SNI. */
bool ipLiteral(xstrview name)
{
    // Strips the brackets, so "[::1]" is tried as "::1".
    if (name.Size >= 2 && name.Data[0] == '[' && name.Data[name.Size - 1] == ']')
        name = xstrview{name.Data + 1, name.Size - 2};
    char text[64];
    if (!name.Size || name.Size >= sizeof text || std::memchr(name.Data, 0, name.Size))
        return false;
    std::memcpy(text, name.Data, name.Size);
    text[name.Size] = 0;
    xnetaddr address;
    bool ip = tuzNetAddrParse(&address, text, 0);
    // Failing to parse is the normal result for a host name, so it must not leave an error behind.
    if (!ip)
        tuzClearError();
    return ip;
}

/* What creation settles before the session exists: the effective config
 * (names and ALPN may come from the ticket) and the ticket still offered. */
struct Plan {
    // Its protocol list may point at TicketProtocol in this same object, so a Plan must stay in
    // place until the session has copied the list.
    xtlsclientconfig Config;
    xstrview TicketProtocol; /* the single ALPN offer a ticket brings */
    // Becomes null when creation falls back to a full handshake. Ticket keeps its old contents
    // then, so test this pointer before using it.
    const xtlsresume *Resume;
    xtlsresumeinfo Ticket;
    uint32_t Age;
};

/* Step 2: the ticket against the request. */
bool resumeChecks(Plan &plan)
{
    xtlsclientconfig &config = plan.Config;
    // Must come first, because the names and protocols are compared byte by byte below.
    if (!viewsConsistent(config))
        return false;
    if (!tuzTlsResumeInfo(plan.Resume, &plan.Ticket))
        return handshakeError(kCreateOp, "TLS client resume object is invalid");
    // The hook, when set, supplies the time instead of the system clock.
    xtime now = resumeClockHook ? resumeClockHook() : tuzNow();
    if (!tuzTlsResumeTicketAge(plan.Resume, now, &plan.Age))
        return createError(XERR_VALUE, XTLS_ERROR_RESUME, "TLS client resume object is expired or not valid yet");
    const xtlsresumeinfo &ticket = plan.Ticket;
    if (ticket.Version != XTLS_VERSION_1_3)
        return createError(XERR_UNSUPPORTED, XTLS_ERROR_VERSION, "TLS client resume object is not a TLS 1.3 ticket");

    // VerifyName wins when both names are given: with ServerName "a.test" and VerifyName "b.test"
    // the ticket must be for "b.test". The comparison is bytewise, so a difference in letter case
    // is a mismatch.
    xstrview name = config.VerifyName.Size ? config.VerifyName : config.ServerName;
    if (name.Size && !sameBytes(name.Data, name.Size, ticket.ServerName.Data, ticket.ServerName.Size))
        return createError(XERR_VALUE, XTLS_ERROR_NEGOTIATION, "TLS client resume server name does not match the request");
    // A request without a name takes both of its names from the ticket.
    if (!name.Size) {
        config.VerifyName = ticket.ServerName;
        config.ServerName = ticket.ServerName;
    }

    // A request without ALPN adopts the protocol of the ticket, if it has one. A request with ALPN
    // needs a ticket that has a protocol, and that protocol must be in the requested list.
    if (!config.ProtocolCount) {
        if (ticket.Protocol.Size) {
            plan.TicketProtocol = xstrview{reinterpret_cast<const char *>(ticket.Protocol.Data), ticket.Protocol.Size};
            config.Protocols = &plan.TicketProtocol;
            config.ProtocolCount = 1;
        }
    } else {
        if (!ticket.Protocol.Size)
            return createError(XERR_VALUE, XTLS_ERROR_NEGOTIATION,
                               "TLS client resume without ALPN cannot be used with an ALPN request");
        // The loop does not stop at a match, so an empty protocol later in the list is still
        // refused.
        bool bound = false;
        for (size_t i = 0; i < config.ProtocolCount; ++i) {
            const xstrview &p = config.Protocols[i];
            if (!p.Size)
                return createError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "TLS client ALPN protocol list is invalid");
            bound = bound || sameBytes(p.Data, p.Size, ticket.Protocol.Data, ticket.Protocol.Size);
        }
        if (!bound)
            return createError(XERR_VALUE, XTLS_ERROR_NEGOTIATION, "TLS client resume ALPN is not present in the request");
    }

    // A verifier may demand the peer's certificate chain on resumption too. A ticket without that
    // chain is then an error in resume-only mode and is otherwise dropped.
    uint32_t flags = config.Verifier ? tuzTlsVerifierFlagsV1(config.Verifier) : 0;
    if ((flags & XTLS_VERIFY_RESUME_PEER_V1) && !resumePeer(plan.Resume)) {
        if (config.ResumeOnly)
            return createError(XERR_STATE, XTLS_ERROR_RESUME, "Required TLS resume has no peer certificate chain");
        // Only the ticket is dropped: names and ALPN already taken from it stay in the
        // configuration.
        plan.Resume = nullptr; // a full handshake instead
    }
    return true;
}

/* Step 5. */
bool boundsChecks(const xtlsclientconfig &config)
{
    if (config.ResumeLimit > XTLS_CLIENT_RESUME_LIMIT_MAX)
        return createError(XERR_RANGE, XTLS_ERROR_LIMIT, "TLS client resume queue limit is too large");
    // A list entry takes at least two bytes, a length and one character, so 32766 entries already
    // fill the 65532 bytes allowed below.
    if (config.ProtocolCount > 32766)
        return createError(XERR_RANGE, XTLS_ERROR_EXTENSION, "TLS client ALPN protocol count is too large");
    // The server name extension puts five bytes before the name: list length, name type and name
    // length. That leaves 65535 - 5 = 65530.
    if (config.ServerName.Size > 65530)
        return createError(XERR_RANGE, XTLS_ERROR_EXTENSION, "TLS client server name is too long");
    if (config.VerifyName.Size > 65530)
        return createError(XERR_RANGE, XTLS_ERROR_EXTENSION, "TLS client verification name is too long");
    if (config.ServerName.Size && std::memchr(config.ServerName.Data, 0, config.ServerName.Size))
        return createError(XERR_VALUE, XTLS_ERROR_EXTENSION, "TLS client server name contains a null byte");
    if (config.VerifyName.Size && std::memchr(config.VerifyName.Data, 0, config.VerifyName.Size))
        return createError(XERR_VALUE, XTLS_ERROR_EXTENSION, "TLS client verification name contains a null byte");
    size_t list = 0;
    for (size_t i = 0; i < config.ProtocolCount; ++i) {
        size_t n = config.Protocols[i].Size;
        // Each protocol costs one length byte more than its text: "h2" and "http/1.1" give 3 + 9 =
        // 12.
        list += 1 + n;
        if (!n || n > 255 || list > 65532)
            return createError(XERR_RANGE, XTLS_ERROR_EXTENSION, "TLS client ALPN protocol list is invalid");
    }
    return true;
}

bool offered(const xtlsversion *versions, size_t count, xtlsversion version)
{
    for (size_t i = 0; i < count; ++i)
        if (versions[i] == version)
            return true;
    return false;
}

/* Steps 7 to 10: what the policy and this build let the client offer. */
bool offerChecks(const xtlspolicy &policy, bool resumeOnly, ClientState &offer, size_t *privateMax,
                 size_t *publicMax)
{
    // Keeps the order of the policy and leaves out versions this build lacks. A version beyond the
    // array's capacity is left out silently, whereas too many ciphers, groups or signatures raise
    // an error.
    for (size_t i = 0; i < policy.VersionCount; ++i)
        if (offered(kBuiltVersions, sizeof kBuiltVersions / sizeof *kBuiltVersions, policy.Versions[i]) &&
            offer.VersionCount < kClientMaxVersions)
            offer.Versions[offer.VersionCount++] = policy.Versions[i];
    if (!offer.VersionCount)
        return createError(XERR_UNSUPPORTED, XTLS_ERROR_VERSION,
                           "TLS client policy has no role version enabled by this build");
    // These two flags must be set before the signature loop, which reads them.
    offer.Tls13Offered = offered(offer.Versions, offer.VersionCount, XTLS_VERSION_1_3);
    offer.Tls12Offered = offered(offer.Versions, offer.VersionCount, XTLS_VERSION_1_2);

    for (size_t i = 0; i < policy.CipherCount; ++i) {
        const xtlscipherinfo *row = tuzTlsCipherInfo(policy.Ciphers[i]);
        // A cipher counts only if its version is offered and both the record cipher and the
        // schedule hash are usable. Others are skipped, and it is an error only if none remains.
        if (!row || !offered(offer.Versions, offer.VersionCount, row->Version) ||
            !recordCipherUsable(row->Version, row->Cipher) || !scheduleHash(row->Hash))
            continue;
        if (offer.CipherCount == kClientMaxCiphers)
            return createError(XERR_RANGE, XTLS_ERROR_LIMIT, "TLS client cipher offer exceeds internal capacity");
        offer.Ciphers[offer.CipherCount++] = row->Cipher;
        // Ends up as the largest hash size among the offered ciphers: a SHA-256 and a SHA-384
        // suite together give 48.
        if (row->HashSize > offer.SecretSize)
            offer.SecretSize = row->HashSize;
    }
    if (!offer.CipherCount || offer.SecretSize > kMaxHashSize)
        return createError(XERR_UNSUPPORTED, XTLS_ERROR_CIPHER,
                           "TLS client has no enabled role record and schedule backend");

    for (size_t i = 0; i < policy.GroupCount; ++i) {
        const xtlsgroupinfo *row = tuzTlsGroupInfo(policy.Groups[i]);
        if (!row || !tuzTlsGroupAvailable(row->Group))
            continue;
        if (offer.GroupCount == kClientMaxGroups)
            return createError(XERR_RANGE, XTLS_ERROR_LIMIT, "TLS client group offer exceeds internal capacity");
        // The two maxima below follow the offered groups only, so the key buffers carved later fit
        // whichever of them is used.
        offer.Groups[offer.GroupCount++] = row->Group;
        *privateMax = row->PrivateSize > *privateMax ? row->PrivateSize : *privateMax;
        *publicMax = row->PublicSize > *publicMax ? row->PublicSize : *publicMax;
    }
    if (!offer.GroupCount)
        return createError(XERR_UNSUPPORTED, XTLS_ERROR_KEY_EXCHANGE, "TLS client has no enabled key exchange backend");
    // The first usable group in policy order is the one whose public key size goes into the first
    // ClientHello.
    offer.Group = offer.Groups[0];

    for (size_t i = 0; i < policy.SignatureCount; ++i) {
        xtlssignature scheme = policy.Signatures[i];
        const xtlssignatureinfo *row = tuzTlsSignatureInfo(scheme);
        bool pkcs1 = scheme == XTLS_SIGNATURE_RSA_PKCS1_SHA256 || scheme == XTLS_SIGNATURE_RSA_PKCS1_SHA384 ||
                     scheme == XTLS_SIGNATURE_RSA_PKCS1_SHA512;
        // TLS 1.3 does not allow PKCS #1 v1.5 in CertificateVerify, so those schemes need TLS 1.2
        // in the offer. The secp521r1 scheme is offered only by a client limited to TLS 1.2, and
        // Ed448 is left out in every case.
        bool usable = row && scheme != XTLS_SIGNATURE_ED448 && (!pkcs1 || offer.Tls12Offered) &&
                      (scheme != XTLS_SIGNATURE_ECDSA_SECP521R1_SHA512 || (offer.Tls12Offered && !offer.Tls13Offered));
        bool inRange = false;
        // The version range of a scheme must contain at least one offered version. The condition
        // on usable also keeps a null row from being read.
        for (size_t v = 0; usable && v < offer.VersionCount; ++v)
            inRange = inRange || (row->Minimum <= offer.Versions[v] && offer.Versions[v] <= row->Maximum);
        if (!usable || !inRange)
            continue;
        if (offer.SignatureCount == kClientMaxSignatures)
            return createError(XERR_RANGE, XTLS_ERROR_LIMIT, "TLS client signature offer exceeds internal capacity");
        offer.Signatures[offer.SignatureCount++] = (uint16_t)scheme;
    }
    // Skipped rows are normal, so an error that a lookup may have left is dropped before the final
    // verdict.
    tuzClearError();
    // Resume-only mode can do without signature schemes, since a resumed handshake carries no
    // certificate signature.
    if (!offer.SignatureCount && !resumeOnly)
        return createError(XERR_UNSUPPORTED, XTLS_ERROR_NEGOTIATION,
                           "TLS client policy has no signature scheme for an enabled version");
    return true;
}

/* Step 11. */
bool ticketSuiteCheck(const xtlsresumeinfo &ticket, const ClientState &offer)
{
    // The ticket's secret must be as long as the hash of its cipher, for example 32 bytes with
    // SHA-256. The offer already holds only usable ciphers, so finding this one in it settles the
    // rest.
    const xtlscipherinfo *row = tuzTlsCipherInfo(ticket.Cipher);
    if (!row || row->Version != XTLS_VERSION_1_3 || row->HashSize != ticket.Secret.Size)
        return createError(XERR_VALUE, XTLS_ERROR_CIPHER, "TLS client resume cipher or secret is invalid");
    for (size_t i = 0; i < offer.CipherCount; ++i)
        if (offer.Ciphers[i] == ticket.Cipher)
            return true;
    return createError(XERR_UNSUPPORTED, XTLS_ERROR_CIPHER, "TLS client resume cipher is disabled by the current policy");
}

// Adds count * each to the total and detects overflow in both the product and the sum. After a
// failure the total may hold a wrapped value, so the caller has to stop.
bool stateSizeAdd(size_t *total, size_t count, size_t each)
{
    size_t size;
    if (__builtin_mul_overflow(count, each, &size) || __builtin_add_overflow(*total, size, total))
        return createError(XERR_RANGE, XTLS_ERROR_LIMIT, "TLS client state size overflows");
    return true;
}

/* Carves `size` bytes from the tail cursor. */
template <typename T>
T *carve(uint8_t *&cursor, size_t count)
{
    // Adds no padding, so callers must carve types with stricter alignment before plain bytes. A
    // count of zero gives null and leaves the cursor where it was.
    T *at = reinterpret_cast<T *>(cursor);
    cursor += count * sizeof(T);
    return count ? at : nullptr;
}

// Copies exactly the name's bytes, without a terminator, so readers must go by the size. An empty
// name becomes a null view.
xstrview copyName(uint8_t *&cursor, xstrview name)
{
    char *at = carve<char>(cursor, name.Size);
    if (name.Size)
        std::memcpy(at, name.Data, name.Size);
    return xstrview{at, name.Size};
}

/* Step 13: the session, the copied offers and names, the retained objects,
 * the reader and the first ClientHello. */
xtlssession *createSession(const Plan &plan, const xtlscontext *context, xnetbufpool *pool, ClientState &offer,
                           size_t privateMax, size_t publicMax, size_t helloSize)
{
    const xtlsclientconfig &config = plan.Config;
    // These plain sums cannot overflow, because boundsChecks has limited both names and the
    // protocol list. The server name counts in full even when an IP literal leaves the offered one
    // empty, so a few bytes of the tail may stay unused.
    size_t size = sizeof(ClientState), names = config.ServerName.Size + config.VerifyName.Size;
    for (size_t i = 0; i < config.ProtocolCount; ++i)
        names += config.Protocols[i].Size;
    // The tail must have room for everything carved below. A new buffer has to be added both here
    // and there, or the carving runs past the allocation.
    if (!stateSizeAdd(&size, config.ProtocolCount, sizeof(xstrview)) ||
        !stateSizeAdd(&size, config.ResumeLimit, sizeof(xtlsresume *)) || !stateSizeAdd(&size, privateMax, 1) ||
        !stateSizeAdd(&size, publicMax, 1) || !stateSizeAdd(&size, helloSize, 1) || !stateSizeAdd(&size, names, 1))
        return nullptr;
    // The destroy hook doubles as a mark: clientState recognises a client session by it.
    xtlssession *session = sessionCreateBase(context, pool, XTLS_CLIENT, size, clientDestroyRole);
    if (!session)
        return nullptr;
    auto *state = static_cast<ClientState *>(sessionRoleState(session));
    uint8_t *cursor = reinterpret_cast<uint8_t *>(state + 1);
    // The two arrays that hold pointers come first. Behind a byte buffer of odd length they could
    // be misaligned.
    auto *protocols = carve<xstrview>(cursor, config.ProtocolCount);
    state->Tickets = carve<xtlsresume *>(cursor, config.ResumeLimit);
    state->TicketCapacity = config.ResumeLimit;
    state->PrivateKey = carve<uint8_t>(cursor, privateMax);
    state->PrivateCapacity = privateMax;
    state->PublicKey = carve<uint8_t>(cursor, publicMax);
    state->PublicCapacity = publicMax;
    state->FirstHello = carve<uint8_t>(cursor, helloSize);
    state->FirstHelloSize = helloSize;
    // The names are copied, so the caller's configuration and the ticket's views are not needed
    // for them after creation.
    state->ServerName = copyName(cursor, offer.ServerName);
    state->VerifyName = copyName(cursor, offer.VerifyName);
    for (size_t i = 0; i < config.ProtocolCount; ++i)
        protocols[i] = copyName(cursor, config.Protocols[i]);
    state->Protocols = protocols;
    state->ProtocolCount = config.ProtocolCount;

    std::memcpy(state->Versions, offer.Versions, sizeof offer.Versions);
    state->VersionCount = offer.VersionCount;
    std::memcpy(state->Ciphers, offer.Ciphers, sizeof offer.Ciphers);
    state->CipherCount = offer.CipherCount;
    std::memcpy(state->Groups, offer.Groups, sizeof offer.Groups);
    state->GroupCount = offer.GroupCount;
    std::memcpy(state->Signatures, offer.Signatures, sizeof offer.Signatures);
    state->SignatureCount = offer.SignatureCount;
    state->Tls13Offered = offer.Tls13Offered;
    state->Tls12Offered = offer.Tls12Offered;
    state->ResumeOnly = config.ResumeOnly;
    state->Group = offer.Group;
    state->SecretSize = offer.SecretSize;
    state->ObfuscatedAge = plan.Age;

    const xtlslimits *limits = tuzTlsContextLimits(context);
    // Takes the smaller value, so a context with a low handshake limit does not retain more than
    // that limit.
    size_t retain = limits->HandshakeLimit < kHandshakeReaderRetain ? limits->HandshakeLimit : kHandshakeReaderRetain;
    xtlshandshakereaderconfig reader{limits->HandshakeLimit, retain};
    bool ok = tuzTlsHandshakeReaderInit(&state->Reader, &reader) ||
              handshakeError(kCreateOp, "TLS client state setup failed");
    // From here on each step runs only if the earlier ones succeeded. A reference is stored in the
    // state as soon as it is taken, which lets the destroy hook find it after a later failure.
    if (ok && config.Verifier)
        ok = (state->Verifier = tuzTlsVerifierRetain(config.Verifier)) != nullptr;
    if (ok && plan.Resume)
        ok = (state->Resume = tuzTlsResumeRetain(plan.Resume)) != nullptr;
    session->KeyUpdateRole = clientKeyUpdateRole();
    session->TraceRole = clientOwnershipTrace;
    // Comes last because the hello is built from the session and the state filled in above.
    ok = ok && clientHelloBuild(session, state, {}, false);
    // Destroying the half-built session also gives back the references taken so far.
    if (!ok) {
        tuzTlsSessionDestroy(session);
        return nullptr;
    }
    return session;
}

}  // namespace

// Returns null without raising an error when the session is null, has another role or carries
// another destroy hook. Use clientRoleState where a failure has to be reported.
ClientState *clientState(xtlssession *session)
{
    if (!session || session->Role != XTLS_CLIENT || session->DestroyRole != clientDestroyRole)
        return nullptr;
    return static_cast<ClientState *>(sessionRoleState(session));
}

const ClientState *clientState(const xtlssession *session)
{
    // The cast only lets both overloads share one check; the return type makes the state const
    // again.
    return clientState(const_cast<xtlssession *>(session));
}

// Tells a null session, an argument error, from a session without a client state, a state error.
// The public queries go through it so that both cases are reported under their own operation name.
const ClientState *clientRoleState(const xtlssession *session, cstr operation)
{
    if (!session) {
        argumentError(operation, "TLS client session is null");
        return nullptr;
    }
    const ClientState *state = clientState(session);
    if (!state)
        raise(XERR_STATE, XTLS_ERROR_STATE, operation, "TLS session does not contain a client role state");
    return state;
}

// Zeroes the key material but frees neither the state nor the private key buffer, which is part of
// its tail. The destroy hook calls this as one of its steps.
void clientWipeSecrets(ClientState *state)
{
    // Clears the whole capacity rather than the current key size, so remains of a longer earlier
    // key go as well.
    if (state->PrivateKey)
        tuzSecureZero(state->PrivateKey, state->PrivateCapacity);
    state->PrivateKeySize = 0;
    tuzSecureZero(state->SharedSecret, sizeof state->SharedSecret);
    tuzSecureZero(state->HandshakeSecret, sizeof state->HandshakeSecret);
    tuzSecureZero(state->ClientHandshakeSecret, sizeof state->ClientHandshakeSecret);
    tuzSecureZero(state->ServerHandshakeSecret, sizeof state->ServerHandshakeSecret);
    tuzSecureZero(state->ClientTrafficSecret, sizeof state->ClientTrafficSecret);
    tuzSecureZero(state->ServerTrafficSecret, sizeof state->ServerTrafficSecret);
    tuzSecureZero(state->ResumptionSecret, sizeof state->ResumptionSecret);
    tuzSecureZero(state->Tls12MasterSecret, sizeof state->Tls12MasterSecret);
    recordKeyClear(&state->PendingReadKey);
    // Reset together with the resumption secret, so the flag does not announce a secret that has
    // been zeroed.
    state->ResumptionReady = false;
    transcriptWipe(&state->Transcript);
    if (state->Auth)
        clientAuthTranscriptFree(*state->Auth);
}

// Wipes first and then releases what the state refers to, setting the pointers to null as it goes.
// The memory of the state itself is not freed here.
void clientDestroyRole(xtlssession *, void *roleState)
{
    auto *state = static_cast<ClientState *>(roleState);
    if (!state)
        return;
    // Has to precede the reader's teardown, while its buffer can still be reached. The full
    // capacity is cleared, not just the part in use.
    if (state->Reader.Data)
        tuzSecureZero(state->Reader.Data, state->Reader.Capacity);
    tuzTlsHandshakeReaderUnit(&state->Reader);
    clientWipeSecrets(state);
    // Unlike the first hello, which lies in the tail, the retry hello has its own allocation and
    // must be freed.
    if (state->RetryHello) {
        tuzSecureZero(state->RetryHello, state->RetryHelloSize);
        tuzFree(state->RetryHello);
        state->RetryHello = nullptr;
    }
    clientPeerRelease(state->Peer);
    state->Peer = nullptr;
    tuzTlsVerifierRelease(state->Verifier);
    state->Verifier = nullptr;
    clientTicketsDrain(state);
    tuzTlsResumeRelease(state->Resume);
    state->Resume = nullptr;
    clientAuthDestroy(state->Auth);
    state->Auth = nullptr;
}

// Reports the verifier, if there is one, to the visitor. The result is false for a session that is
// not a client, for an invalid client identity or when the visitor returns false.
bool clientOwnershipTrace(const xtlssession *session, tuzownershipvisitor visitor, ptr context)
{
    const ClientState *state = clientState(session);
    if (!state)
        return false;
    return clientAuthIdentityValid(state->Auth) &&
           (!state->Verifier || visitor(tuzTlsVerifierOwnership(state->Verifier), context));
}

// Looks for the server's choice among the offered protocols. The output is a view of the session's
// own copy, not of the server's message, so it stays valid after that message is gone. A null
// state skips the loop and ends in the same error as an unknown protocol.
bool clientProtocolCheck(const ClientState *state, xstrview selected, xbytesview *out, cstr operation)
{
    for (size_t i = 0; state && i < state->ProtocolCount; ++i) {
        const xstrview &name = state->Protocols[i];
        if (name.Size == selected.Size && std::memcmp(name.Data, selected.Data, name.Size) == 0) {
            *out = xbytesview{reinterpret_cast<const uint8_t *>(name.Data), name.Size};
            return true;
        }
    }
    return raise(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, operation,
                 "TLS server selected an ALPN protocol that the client did not offer");
}

xtlsresult clientFail(xtlssession *session, int32_t code, cstr operation, cstr message)
{
    // Raises the protocol error before the session is put into its failed state, whose result is
    // returned to the caller.
    raise(XERR_PROTOCOL, code, operation, message);
    return sessionFail(session);
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

bool tuzTlsClientConfigInit(xtlsclientconfig *config)
{
    if (!config)
        return argumentError("init-tls-client-config", "TLS client config is null");
    std::memset(config, 0, sizeof *config);
    // The one field whose default is not zero. A configuration that is merely zeroed has no room
    // for received tickets.
    config->ResumeLimit = XTLS_CLIENT_RESUME_LIMIT_DEFAULT;
    return true;
}

xtlssession *tuzTlsClientCreate(const xtlsclientconfig *config, xnetbufpool *pool)
{
    // 1.
    Plan plan{};
    if (config)
        plan.Config = *config;
    else
        tuzTlsClientConfigInit(&plan.Config);
    // Refers to the private copy, so the changes made below do not reach the caller's
    // configuration.
    xtlsclientconfig &c = plan.Config;
    // 2.
    plan.Resume = c.Resume;
    // Runs before the general checks because it may fill in names and ALPN, which those checks
    // then cover as well.
    if (plan.Resume && !resumeChecks(plan))
        return nullptr;
    // 3.
    if (!viewsConsistent(c))
        return nullptr;
    // Must follow the ticket step, which treats an empty VerifyName as not given.
    if (!c.VerifyName.Size)
        c.VerifyName = c.ServerName;
    // 4.
    if (!c.ResumeOnly && !c.Verifier) {
        createError(XERR_ARGUMENT, XTLS_ERROR_VERIFY, "TLS client requires a verifier outside resume-only mode");
        return nullptr;
    }
    // A ticket dropped for lacking a peer chain cannot lead here, since resumeChecks fails
    // outright in resume-only mode. A null pointer therefore means that none was supplied.
    if (c.ResumeOnly && !plan.Resume) {
        createError(XERR_ARGUMENT, XTLS_ERROR_RESUME, "TLS resume-only mode requires a resume object");
        return nullptr;
    }
    // 5.
    if (!boundsChecks(c))
        return nullptr;
    // 6. A default context belongs to this session alone.
    xtlscontext *own = nullptr;
    const xtlscontext *context = c.Context;
    if (!context) {
        own = tuzTlsContextCreate(nullptr);
        if (!own)
            return nullptr;
        context = own;
    }
    // Drops the reference taken here on every way out, success included. When the caller supplied
    // the context, own is null and the caller's reference is left alone.
    struct ContextDrop {
        xtlscontext *c;
        ~ContextDrop() { tuzTlsContextRelease(c); }
    } drop{own};
    // 7 to 10.
    ClientState offer{};
    size_t privateMax = 0, publicMax = 0;
    if (!offerChecks(*tuzTlsContextPolicy(context), c.ResumeOnly, offer, &privateMax, &publicMax))
        return nullptr;
    // 11.
    if (plan.Resume && !ticketSuiteCheck(plan.Ticket, offer))
        return nullptr;
    // 12. An IP literal is verified but never sent as SNI.
    offer.ServerName = ipLiteral(c.ServerName) ? xstrview{} : c.ServerName;
    // The offer only borrows these views; createSession makes the copies that last.
    offer.VerifyName = c.VerifyName;
    offer.Protocols = c.Protocols;
    offer.ProtocolCount = c.ProtocolCount;
    // The group came from a successful lookup in offerChecks, so the result is not tested again.
    const xtlsgroupinfo *first = tuzTlsGroupInfo(offer.Group);
    size_t extensions = 0, helloSize = 0;
    // The hello is measured before the session exists, because its bytes are part of the size to
    // allocate.
    if (!clientHelloSize(offer, first->PublicSize, 0, plan.Resume ? &plan.Ticket : nullptr,
                         tuzTlsContextLimits(context)->HandshakeLimit, &extensions, &helloSize, kCreateOp))
        return nullptr;
    // 13.
    return createSession(plan, context, pool, offer, privateMax, publicMax, helloSize);
}

// Returns 0 both for a client without a peer chain and for an unusable session; only the second
// case raises an error.
size_t tuzTlsClientCertificateCount(const xtlssession *session)
{
    const ClientState *state = clientRoleState(session, "count-tls-client-certificates");
    return state && state->Peer ? state->Peer->Count : 0;
}

// The certificate belongs to the session's peer record, so the pointer must not be used after that
// is released. A missing chain is a state error, a bad index a range error.
const xx509cert *tuzTlsClientCertificate(const xtlssession *session, size_t index)
{
    constexpr cstr op = "get-tls-client-certificate";
    const ClientState *state = clientRoleState(session, op);
    if (!state)
        return nullptr;
    if (!state->Peer) {
        raise(XERR_STATE, XTLS_ERROR_STATE, op, "TLS client has no certificate from a full verified handshake");
        return nullptr;
    }
    if (index >= state->Peer->Count) {
        raise(XERR_RANGE, XTLS_ERROR_ARGUMENT, op, "TLS client certificate index is out of range");
        return nullptr;
    }
    return &state->Peer->Certificates[index];
}

// False also covers a null or non-client session, in which case an error has been raised.
bool tuzTlsClientResumed(const xtlssession *session)
{
    const ClientState *state = clientRoleState(session, "get-tls-client-resumed");
    return state && state->Resumed;
}

}  // extern "C"
