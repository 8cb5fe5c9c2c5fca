/* TLS server sessions: the configuration, creation with its checks in a
 * fixed order, the role state's destroy hook, the selector's identity slot
 * and the queries over a server session. The handshake itself lives in
 * tls_server_hello.cpp (ClientHello selection), tls_server_flight.cpp (the
 * flights, the client Finished, KeyUpdate) and tls_server_drive.cpp (the
 * record loop and the wait rule). */
#include <tuz/memory.h>
#include <tuz/tls.h>

#include <cstring>

#include "core/bytes.h"
#include "core/error_internal.h"
#include "tls/error_internal.h"
#include "tls/identity_internal.h"
#include "tls/record_internal.h"
#include "tls/server_internal.h"
#include "tls/session_internal.h"

namespace tuz::tls {

namespace {

constexpr cstr kCreateOp = "create-tls-server";

bool createError(xerrkind kind, int32_t code, cstr message)
{
    return raise(kind, code, kCreateOp, message);
}

/* Names 1 to 255 bytes, no repeat, and the ALPN list they make (2 bytes
 * plus each name with its length byte) within 65535 bytes. */
bool protocolsValid(const xstrview *names, size_t count, size_t *bytes)
{
    // A null array is fine when the count is zero: the server then has no ALPN protocols.
    if (count && !names)
        return createError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "TLS server ALPN protocol array is null");
    // list measures the encoded form and total just the characters. For "h2" and "http/1.1", list
    // is 2 + 3 + 9 = 14 and total is 2 + 8 = 10.
    size_t list = 2, total = 0;
    for (size_t i = 0; i < count; ++i) {
        const xstrview &n = names[i];
        // The size test comes before the addition, so each name adds at most 256 and list is
        // caught on first passing 65535, long before it could wrap.
        if (!n.Data || !n.Size || n.Size > 255 || !tuzStrViewValid(n) || (list += 1 + n.Size) > 65535)
            return createError(XERR_VALUE, XTLS_ERROR_EXTENSION, "TLS server ALPN protocol list is invalid");
        total += n.Size;
    }
    // Runs after the loop above has checked every name, so memcmp gets non-null data of known
    // length. The comparison is by exact bytes.
    for (size_t i = 0; i < count; ++i)
        for (size_t j = i + 1; j < count; ++j)
            if (names[i].Size == names[j].Size && std::memcmp(names[i].Data, names[j].Data, names[i].Size) == 0)
                return createError(XERR_EXISTS, XTLS_ERROR_EXTENSION, "TLS server ALPN protocol list contains a duplicate");
    *bytes = total;
    return true;
}

/* What a server needs of its policy before any ClientHello arrives; the
 * largest hash size sizes the secret slots. */
bool policyUsable(const xtlspolicy &policy, size_t *secretSize)
{
    bool v12 = policyHasVersion(policy, XTLS_VERSION_1_2), v13 = policyHasVersion(policy, XTLS_VERSION_1_3);
    if (!v12 && !v13)
        return createError(XERR_UNSUPPORTED, XTLS_ERROR_VERSION, "TLS server policy does not enable TLS 1.2 or TLS 1.3");
    size_t largest = 0;
    // Counts a cipher only if its version is enabled and its record protection is usable; others
    // are passed over. Usable hashes of 32 and 48 bytes give 48.
    for (size_t i = 0; i < policy.CipherCount; ++i) {
        const xtlscipherinfo *info = tuzTlsCipherInfo(policy.Ciphers[i]);
        if (info && policyHasVersion(policy, info->Version) && recordCipherUsable(info->Version, info->Cipher) &&
            info->HashSize > largest)
            largest = info->HashSize;
    }
    // Drops any error the probes above left for a skipped cipher, so it is not mistaken for a
    // failure of creation.
    tuzClearError();
    // Zero means that no cipher passed the filter. A hash above kMaxHashSize is refused under the
    // same message.
    if (!largest || largest > kMaxHashSize)
        return createError(XERR_UNSUPPORTED, XTLS_ERROR_CIPHER, "TLS server has no enabled record and schedule backend");
    bool group = false;
    // One available group is enough, so the loop stops at the first.
    for (size_t i = 0; i < policy.GroupCount && !group; ++i)
        group = tuzTlsGroupAvailable(policy.Groups[i]);
    if (!group)
        return createError(XERR_UNSUPPORTED, XTLS_ERROR_KEY_EXCHANGE, "TLS server has no enabled key exchange backend");
    if (!policy.SignatureCount)
        return createError(XERR_UNSUPPORTED, XTLS_ERROR_NEGOTIATION, "TLS server policy has no signature scheme");
    *secretSize = largest;
    return true;
}

bool stateSizeAdd(size_t *total, size_t size)
{
    // The builtin stores the wrapped sum even when it reports overflow, so *total must not be used
    // after a false return.
    if (__builtin_add_overflow(*total, size, total))
        return createError(XERR_RANGE, XTLS_ERROR_LIMIT, "TLS server state size overflows");
    return true;
}

// Visits nothing itself; it only answers whether the role state may be traced.
bool traceRole(const xtlssession *session, tuzownershipvisitor, ptr) { return serverTraceable(session); }

/* A server query's common checks. */
const ServerState *queried(const xtlssession *session, bool outputPresent, cstr operation, cstr nullMessage)
{
    // The output is passed as a bool because each query has a different output type, or none at
    // all.
    if (!session || !outputPresent) {
        raise(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, operation, nullMessage);
        return nullptr;
    }
    if (session->Role != XTLS_SERVER) {
        raise(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, operation, "TLS session is not a server");
        return nullptr;
    }
    const ServerState *state = serverState(session);
    if (!state)
        raise(XERR_STATE, XTLS_ERROR_STATE, operation, "TLS session does not contain a server role state");
    return state;
}

}  // namespace

ServerState *serverState(xtlssession *session)
{
    // The destroy hook doubles as a type tag: tuzTlsServerCreate installs serverDestroyRole
    // together with a ServerState, so a match is what justifies the cast below.
    if (!session || session->Role != XTLS_SERVER || session->DestroyRole != serverDestroyRole)
        return nullptr;
    return static_cast<ServerState *>(sessionRoleState(session));
}

const ServerState *serverState(const xtlssession *session)
{
    // The cast picks the non-const overload, which only reads the session; without it this
    // function would call itself forever.
    return serverState(const_cast<xtlssession *>(session));
}

// Also has to cope with a session whose creation stopped halfway, hence the null tests before
// buffers are wiped.
void serverDestroyRole(xtlssession *, void *roleState)
{
    auto *state = static_cast<ServerState *>(roleState);
    if (!state)
        return;
    // Wipes the full capacity, since a longer earlier message can leave bytes beyond the current
    // one. It must precede the Unit call, after which the buffer is no longer the reader's.
    if (state->Reader.Data)
        tuzSecureZero(state->Reader.Data, state->Reader.Capacity);
    tuzTlsHandshakeReaderUnit(&state->Reader);
    tuzTempSecureUnit(&state->Scratch);
    transcriptWipe(&state->Transcript);
    recordKeyClear(&state->PendingReadKey);
    recordKeyClear(&state->PendingWriteKey);
    tuzSecureZero(state->EphemeralKey, sizeof state->EphemeralKey);
    tuzSecureZero(state->Tls12MasterSecret, sizeof state->Tls12MasterSecret);
    // The wipe covers ServerNameSize + 1 bytes, so whatever allocates ServerName must provide that
    // extra byte.
    if (state->ServerName) {
        tuzSecureZero(state->ServerName, state->ServerNameSize + 1);
        tuzFree(state->ServerName);
        state->ServerName = nullptr;
    }
    if (state->FirstHello) {
        tuzSecureZero(state->FirstHello, state->FirstHelloSize);
        tuzFree(state->FirstHello);
        state->FirstHello = nullptr;
    }
    // Gives back the state's own reference, such as the one tuzTlsServerCreate retained. Clearing
    // the pointer prevents a second release.
    tuzTlsIdentityRelease(state->Identity);
    state->Identity = nullptr;
}

bool serverHelloTaken(const xtlssession *session)
{
    const ServerState *state = serverState(session);
    // Step alone is not enough: while a retry is pending the server expects a ClientHello again,
    // though it has already taken one. A session that has left the handshake state counts as well.
    return state && (state->Step != kServerExpectClientHello || state->RetryPending ||
                     session->State != XTLS_STATE_HANDSHAKE);
}

bool serverTraceable(const xtlssession *session)
{
    const ServerState *state = serverState(session);
    // A server with no identity yet is traceable; once it has one, the answer depends on whether
    // that identity is built in.
    return state && (!state->Identity || identityBuiltIn(state->Identity));
}

bool serverRequireExtension(const ExtensionIndex &index, uint16_t type, xbytesview *data)
{
    if (!index.find(type, data))
        return raise(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, "select-server-flight",
                     "TLS ClientHello is missing a required extension");
    return true;
}

bool serverMessageFits(const xtlscontext *context, size_t encodedSize, cstr operation, cstr message)
{
    const xtlslimits *limits = tuzTlsContextLimits(context);
    // A message exactly at the limit fits. Missing limits are reported as the same range error.
    if (!limits || encodedSize > limits->HandshakeLimit)
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, operation, message);
    return true;
}

bool serverHandshakeHeader(uint8_t type, uint8_t *buffer, size_t size)
{
    // The size is compared with the header first, because the subtraction after it would wrap for
    // a shorter buffer.
    if (!buffer || size < kHandshakeHeaderSize || size - kHandshakeHeaderSize > kHandshakeBodyLimit)
        return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, "build-server-flight",
                     "TLS server handshake output layout is invalid");
    buffer[0] = type;
    // The length field leaves out the header itself. With a 4-byte header, a 36-byte message
    // stores 32 as 00 00 20.
    core::storeBe24(buffer + 1, (uint32_t)(size - kHandshakeHeaderSize));
    return true;
}

bool serverSizeAdd(size_t *total, size_t size, cstr operation)
{
    // As in stateSizeAdd, *total holds a wrapped value after a failure, so the caller must abandon
    // the sum.
    if (__builtin_add_overflow(*total, size, total))
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, operation, "TLS server flight size overflows");
    return true;
}

}  // namespace tuz::tls

using namespace tuz::tls;

extern "C" {

bool tuzTlsServerConfigInit(xtlsserverconfig *config)
{
    if (!config)
        return raise(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "init-tls-server-config", "TLS server config is null");
    // Zeroing leaves every pointer null, which tuzTlsServerCreate refuses until Identity or Select
    // is set. The resume age tolerance is the one field given a default, so a config zeroed by
    // hand gets a tolerance of 0 instead.
    std::memset(config, 0, sizeof *config);
    config->ResumeAgeTolerance = XTLS_SERVER_RESUME_AGE_TOLERANCE_DEFAULT;
    return true;
}

// Checks that need no session come first and simply return null. Once the session exists, each
// failure goes through tuzTlsSessionDestroy, so the role hook cleans up whatever was set up by
// then.
xtlssession *tuzTlsServerCreate(const xtlsserverconfig *config, xnetbufpool *pool)
{
    if (!config) {
        createError(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "TLS server config is null");
        return nullptr;
    }
    if (config->Resume && config->ResumeOwnedV1) {
        createError(XERR_ARGUMENT, XTLS_ERROR_RESUME,
                    "TLS server borrowed and owned resume lookups are mutually exclusive");
        return nullptr;
    }
    // Either one is enough, and having both is accepted too.
    if (!config->Identity && !config->Select) {
        createError(XERR_ARGUMENT, XTLS_ERROR_IDENTITY, "TLS server requires a static identity or selector");
        return nullptr;
    }
    size_t nameBytes = 0;
    if (!protocolsValid(config->Protocols, config->ProtocolCount, &nameBytes))
        return nullptr;

    // A default context belongs to this session alone: the session keeps
    // the only reference once it has taken its own.
    xtlscontext *own = nullptr;
    const xtlscontext *context = config->Context;
    if (!context) {
        own = tuzTlsContextCreate(nullptr);
        if (!own)
            return nullptr;
        context = own;
    }
    // Runs on every return below, success included, and drops the creation reference of a default
    // context. For a context supplied by the caller own is null, so the caller's reference is left
    // alone.
    struct ContextDrop {
        xtlscontext *c;
        ~ContextDrop() { tuzTlsContextRelease(c); }
    } drop{own};

    size_t secretSize = 0;
    if (!policyUsable(*tuzTlsContextPolicy(context), &secretSize))
        return nullptr;
    // The role state is one block: the ServerState, then the array of name views, then the
    // characters. For "h2" and "http/1.1" that is sizeof(ServerState) + 2 * sizeof(xstrview) + 10
    // bytes.
    size_t size = sizeof(ServerState), views = 0;
    if (__builtin_mul_overflow(config->ProtocolCount, sizeof(xstrview), &views)) {
        createError(XERR_RANGE, XTLS_ERROR_LIMIT, "TLS server state size overflows");
        return nullptr;
    }
    if (!stateSizeAdd(&size, views) || !stateSizeAdd(&size, nameBytes))
        return nullptr;

    xtlssession *session = sessionCreateBase(context, pool, XTLS_SERVER, size, serverDestroyRole);
    if (!session)
        return nullptr;
    auto *state = static_cast<ServerState *>(sessionRoleState(session));
    // The views come directly after the state and the characters last, since char data can start
    // at any address. This layout must match the size computed above.
    auto *names = reinterpret_cast<xstrview *>(state + 1);
    auto *bytes = reinterpret_cast<char *>(names + config->ProtocolCount);
    // Copies the characters and points each view at the copy, so the caller may free its protocol
    // array after creation. The copies have no terminating zero.
    for (size_t i = 0; i < config->ProtocolCount; ++i) {
        std::memcpy(bytes, config->Protocols[i].Data, config->Protocols[i].Size);
        names[i] = xstrview{bytes, config->Protocols[i].Size};
        bytes += config->Protocols[i].Size;
    }
    state->Protocols = config->ProtocolCount ? names : nullptr;
    state->ProtocolCount = config->ProtocolCount;
    state->Protocol = XTLS_SERVER_PROTOCOL_NONE;
    state->SecretSize = secretSize;

    const xtlslimits *limits = tuzTlsContextLimits(context);
    xtempconfig scratch{kServerScratchBlock, kServerScratchLimit, 0};
    // Takes the smaller of the two, so the reader is never asked to retain more than the largest
    // message it may hold.
    size_t retain = limits->HandshakeLimit < kHandshakeReaderRetain ? limits->HandshakeLimit : kHandshakeReaderRetain;
    xtlshandshakereaderconfig reader{limits->HandshakeLimit, retain};
    // If the scratch setup fails, the reader is never initialised, and the destroy hook runs with
    // the reader in that state.
    if (!tuzTempInit(&state->Scratch, &scratch) || !tuzTlsHandshakeReaderInit(&state->Reader, &reader)) {
        handshakeError(kCreateOp, "TLS server state setup failed");
        tuzTlsSessionDestroy(session);
        return nullptr;
    }
    // With only a selector configured, Identity is not set at this point.
    if (config->Identity) {
        state->Identity = tuzTlsIdentityRetain(config->Identity);
        if (!state->Identity) {
            tuzTlsSessionDestroy(session);
            return nullptr;
        }
    }
    // The callbacks and their context pointers are copied as they are, with no reference taken, so
    // keeping the contexts alive is up to the caller.
    state->Select = config->Select;
    state->SelectContext = config->SelectContext;
    state->RequireProtocol = config->RequireProtocol;
    state->Resume = config->Resume;
    state->ResumeOwned = config->ResumeOwnedV1;
    state->ResumeContext = config->ResumeContext;
    state->ResumeAgeTolerance = config->ResumeAgeTolerance;
    state->Step = kServerExpectClientHello;
    session->KeyUpdateRole = serverKeyUpdateRole();
    session->TraceRole = traceRole;
    // Done last, so the session enters the handshake only with its role state and hooks complete.
    // It waits for input because the client speaks first.
    if (!sessionSetState(session, XTLS_STATE_HANDSHAKE) || !sessionSetWait(session, XTLS_WAIT_INPUT)) {
        tuzTlsSessionDestroy(session);
        return nullptr;
    }
    return session;
}

bool tuzTlsServerChoiceSetIdentityV1(xtlsserverchoice *choice, xtlsidentity *identity)
{
    constexpr cstr op = "set-server-choice-identity";
    // Refuses to start with an error already pending, so an error seen at the end must come from
    // this call.
    if (tuzGetError())
        return false;
    if (!choice || !identity)
        return raise(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, op, "TLS server choice or identity is null");
    // Retaining before the old reference is released keeps the identity alive when the same one is
    // set twice.
    xtlsidentity *retained = tuzTlsIdentityRetain(identity);
    if (!retained)
        return false;
    // The reference to drop is tracked in IdentityOwnerV1, not in Identity, so a pointer placed in
    // Identity by other means is not released here.
    xtlsidentity *previous = choice->IdentityOwnerV1;
    choice->Identity = retained;
    choice->IdentityOwnerV1 = retained;
    tuzTlsIdentityRelease(previous);
    // Releasing the previous identity may raise an error. False can therefore be returned with the
    // new identity already in place.
    return !tuzGetError();
}

bool tuzTlsServerName(const xtlssession *session, xstrview *name)
{
    const ServerState *state = queried(session, name != nullptr, "get-tls-server-name",
                                       "TLS server session or name output is null");
    if (!state)
        return false;
    // No name received gives false without raising an error, unlike misuse. On success the view
    // points into memory the session owns, so it is invalid once the session is destroyed.
    if (!state->ServerNameReceived)
        return false;
    *name = xstrview{state->ServerName, state->ServerNameSize};
    return true;
}

bool tuzTlsServerCookie(const xtlssession *session, uint64_t *cookie)
{
    const ServerState *state = queried(session, cookie != nullptr, "get-tls-server-cookie",
                                       "TLS server session or cookie output is null");
    if (!state)
        return false;
    *cookie = state->Cookie;
    return true;
}

bool tuzTlsServerResumed(const xtlssession *session)
{
    const ServerState *state = queried(session, true, "get-tls-server-resumed", "TLS server session is null");
    // False means either a full handshake or a failed check; only the latter raises an error.
    return state && state->Resumed;
}

}  // extern "C"
