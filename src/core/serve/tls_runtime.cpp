/* The host's TLS runtime, SNI selection and handshake-failure log. */
#include "core/serve/tls_runtime.h"

#include "core/serve/protocol_server.h"
#include "core/serve/topology.h"
#include "core/serve/transport.h"

#include <tuz/http.h>
#include <tuz/sync.h>
#include <tuz/time.h>
#include <tuz/value.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kKiB = 1024;
constexpr int64_t kHandshakeLimitMax = 65536;
// A day: anything longer is a mistake in the unit, not a wish.
constexpr int64_t kHelloTimeoutMax = 86400000;
// The kernel caps it at net.core.somaxconn.
constexpr int kTlsBacklog = 4096;

// A checked key's value, or the default when the server does not set it.
int64_t keyValue(const NUVO_ServerInfo *server, const char *key, int64_t fallback)
{
    int64_t value = 0;
    char message[NUVO_MESSAGE_SIZE];
    bool present = server->Custom && tuzValueObjectGet(server->Custom, xstrview{key, strlen(key)});
    return present && nuvoConfigCustomInt(server->Custom, key, &value, message) ? value : fallback;
}

// A window of lines of one kind: at most Lines per WindowMs, the rest
// counted and told with the next line after the window.
struct LogWindow {
    xtime WindowMs;
    uint32_t Limit;
    const char *Suppressed; /* printf pattern of the count */
    bool Open = false;
    xtime Start = 0;
    uint32_t Lines = 0;
    uint32_t Left = 0;
};

// Failures the peer caused by a fault of its own (a bad hello, a plain HTTP
// request on the TLS port), and handshakes a client gave up (closed, reset
// or went silent): a client can do the latter at connection rate, so it is
// told once a minute.
struct FailureLog {
    xmutex Mutex;
    bool MutexReady;
    LogWindow Faults;
    LogWindow Abandoned;
};

constexpr LogWindow kFaults = {
    .WindowMs = 10000,
    .Limit = 8,
    .Suppressed = "[nuvo] tls handshake failures suppressed: %u in previous window\n",
};
constexpr LogWindow kAbandoned = {
    .WindowMs = 60000,
    .Limit = 1,
    .Suppressed = "[nuvo] tls handshakes abandoned by their clients: %u more in the previous minute\n",
};

std::atomic<xtlscontext *> g_context{nullptr};
FailureLog g_log = {.Mutex = {}, .MutexReady = false, .Faults = kFaults, .Abandoned = kAbandoned};

// Whether a client ended its own handshake: the transport closed or reset
// under it, or it sent nothing in time.
bool abandoned(const xerror *error)
{
    constexpr int32_t kAborted = 10053, kReset = 10054;
    constexpr int32_t kTruncated = 22;  // the tls domain's: transport ended without close_notify
    for (const xerror *e = error; e; e = tuzErrorCause(e)) {
        xerrkind kind = tuzErrorKind(e);
        int32_t system = tuzErrorSystemCode(e);
        if (kind == XERR_CLOSED || kind == XERR_TIMEOUT || system == kAborted || system == kReset ||
            (tuzErrorCode(e) == kTruncated && strcmp(tuzErrorDomain(e), "tuz.tls") == 0))
            return true;
    }
    return false;
}

// Under the log's mutex: whether a line may be printed now, and the count
// left out of the previous window to tell first (0: none).
bool admit(LogWindow &w, xtime now, uint32_t *left)
{
    *left = 0;
    if (!w.Open || now < w.Start || now - w.Start >= w.WindowMs) {
        *left = w.Open ? w.Left : 0;
        w.Open = true;
        w.Start = now;
        w.Lines = 0;
        w.Left = 0;
    }
    if (w.Lines < w.Limit) {
        w.Lines++;
        return true;
    }
    w.Left++;
    return false;
}

// ASCII letters compared without case; names and aliases are host names.
bool sameName(xstrview a, xstrview b)
{
    if (a.Size != b.Size)
        return false;
    for (size_t i = 0; i < a.Size; ++i) {
        char x = a.Data[i], y = b.Data[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Whether one of the host's ";"-separated aliases, parsed as an authority
// without a port, is the name.
bool hostNamed(const NUVO_HostInfo *host, xstrview name)
{
    const char *at = host->Host;
    while (at && *at) {
        const char *end = at;
        while (*end && *end != ';')
            ++end;
        const char *a = at, *b = end;
        while (a < b && blank(*a))
            ++a;
        while (b > a && blank(b[-1]))
            --b;
        rimoauthority authority;
        if (b > a && tuzHttpHostParse(xstrview{a, size_t(b - a)}, &authority) &&
            !(authority.Flags & RIMO_AUTHORITY_HAS_PORT) && sameName(authority.Host, name))
            return true;
        tuzClearError();
        at = *end ? end + 1 : end;
    }
    return false;
}

xtlsidentity *chooseFrom(nuvotlsidentityset *set, xstrview name)
{
    if (set->Count == 0)
        return nullptr;
    if (name.Size)
        for (uint32_t i = 0; i < set->Count; ++i)
            if (hostNamed(set->Entries[i].Host, name))
                return set->Entries[i].Identity;
    return set->Entries[0].Identity;
}

void say(char *message, size_t size, const char *pattern, ...) __attribute__((format(printf, 3, 4)));
void say(char *message, size_t size, const char *pattern, ...)
{
    if (!message || !size)
        return;
    va_list args;
    va_start(args, pattern);
    vsnprintf(message, size, pattern, args);
    va_end(args);
}

// Installs a loaded set as the context of the owner's slot, newest first,
// and frees the sets it replaces once no selection can reach them. A slot
// handed to another owner meanwhile takes nothing from this one.
bool install(nuvolistenerslot *slot, const void *owner, nuvotlsidentityset *set)
{
    nuvotlsidentityset *stale = nullptr;
    tuzMutexLock(&slot->Mutex);
    bool accepting = !slot->Closing && slot->Accepting && slot->Owner == owner;
    if (accepting) {
        set->Next = static_cast<nuvotlsidentityset *>(slot->Refreshed);
        slot->Refreshed = set;
        slot->Context = set;
        stale = set->Next;
        set->Next = nullptr;
    }
    tuzMutexUnlock(&slot->Mutex);
    nuvoTlsIdentitySetListFree(stale);
    return accepting;
}

nuvolistenerslot *slotOf(ptr data) { return static_cast<nuvolistenerslot *>(data); }

void listenerError(xtlslistener *, const xerror *error, ptr data) { nuvoListenerSlotAcceptFailed(slotOf(data), error); }

void listenerClose(xtlslistener *listener, ptr data)
{
    nuvoListenerSlotEndpointClosed(slotOf(data), NUVO_ENDPOINT_TLS);
    tuzTlsListenerDestroy(listener);
}

}  // namespace

extern "C" {

bool nuvoTlsRuntimeInit(void)
{
    xtlscontextconfig config;
    if (!tuzTlsContextConfigInit(&config))
        return false;
    config.Limits.FeedLimit = 256 * kKiB;
    config.Limits.SendLimit = 256 * kKiB;
    config.Limits.PlainLimit = 256 * kKiB;
    config.Limits.HandshakeLimit = 1024 * kKiB;
    config.Limits.RecordBudget = 64;
    config.Limits.HandshakeBudget = 64;
    xtlscontext *context = tuzTlsContextCreate(&config);
    if (!context)
        return false;
    if (!g_log.MutexReady)
        g_log.MutexReady = tuzMutexInit(&g_log.Mutex);
    xtlscontext *none = nullptr;
    if (!g_context.compare_exchange_strong(none, context))
        tuzTlsContextRelease(context);
    return true;
}

void nuvoTlsRuntimeShutdown(void)
{
    tuzTlsContextRelease(g_context.exchange(nullptr));
    if (g_log.MutexReady)
        tuzMutexUnit(&g_log.Mutex);
    g_log.MutexReady = false;
    g_log.Faults = kFaults;
    g_log.Abandoned = kAbandoned;
}

xtlscontext *nuvoTlsRuntimeContext(void) { return g_context.load(); }

bool nuvoTlsHandshakeKeysCheck(const NUVO_ServerInfo *server, const char *scheme, char *error)
{
    struct Key {
        const char *Name;
        int64_t Least, Most;
        const char *Unit;
    } const keys[] = {{"tls_handshake_limit", 1, kHandshakeLimitMax, "handshakes"},
                      {"tls_hello_timeout", 0, kHelloTimeoutMax, "milliseconds"}};
    for (const Key &k : keys) {
        int64_t value = 0;
        char message[NUVO_MESSAGE_SIZE];
        if (!nuvoConfigCustomInt(server->Custom, k.Name, &value, message)) {
            nuvoFormatMessage(error, "%s server '%s' %s", scheme, server->Name, message);
            return false;
        }
        bool present = server->Custom && tuzValueObjectGet(server->Custom, xstrview{k.Name, strlen(k.Name)});
        if (present && (value < k.Least || value > k.Most)) {
            nuvoFormatMessage(error, "%s server '%s' custom field '%s' expect %lld to %lld %s", scheme, server->Name,
                              k.Name, static_cast<long long>(k.Least), static_cast<long long>(k.Most), k.Unit);
            return false;
        }
    }
    return true;
}

void nuvoTlsHandshakeKeysApply(const NUVO_ServerInfo *server, xtlslistenerconfig *config)
{
    config->HandshakeLimit =
        uint32_t(keyValue(server, "tls_handshake_limit", int64_t(XTLS_LISTENER_HANDSHAKE_DEFAULT)));
    config->HelloTimeout = keyValue(server, "tls_hello_timeout", XTLS_LISTENER_HELLO_TIMEOUT_DEFAULT);
    if (server->Backlog == 0)
        config->Listen.Backlog = kTlsBacklog;
}

xtlslistener *nuvoTlsListenerStart(xnetengine *engine, const xnetlistenconfig *listen, const xtlscontext *context,
                                   const nuvotlsidentityset *set, nuvolistenerslot *slot,
                                   bool (*accept)(xtlslistener *listener, xtlsstream *stream, ptr slot))
{
    xtlslistenerconfig config;
    if (!set || set->Count == 0 || !tuzTlsListenerConfigInit(&config))
        return nullptr;
    config.Listen = *listen;
    // Every slot belongs to a protocol server, whose keys were checked.
    nuvoTlsHandshakeKeysApply(static_cast<const nuvoprotocolserver *>(slot->Owner)->Server, &config);
    config.Tls.Context = context;
    config.Tls.Identity = set->Entries[0].Identity;
    config.Tls.Select = nuvoTlsSelectIdentity;
    config.Tls.SelectContext = slot;
    // The host's closes (an answer with Connection: close, a deadline, a
    // stop) end once close_notify has left: a client that keeps its socket
    // open and reads nothing holds no connection.
    config.Stream.CloseUnanswered = true;
    const xtlslistenerevents events = {
        .Accept = accept,
        .HandshakeError = nuvoTlsHandshakeFailed,
        .Error = listenerError,
        .Close = listenerClose,
    };
    return nuvoTransportTlsListen(engine, &config, &events, slot);
}

bool nuvoTlsSelectIdentity(const xtlsserverrequest *request, xtlsserverchoice *choice, void *context)
{
    auto *slot = static_cast<nuvolistenerslot *>(context);
    if (!request || !choice || !slot || !nuvoTopologyReadLock())
        return false;
    bool chosen = false;
    tuzMutexLock(&slot->Mutex);
    auto *set = static_cast<nuvotlsidentityset *>(slot->Context);
    if (!slot->Closing && slot->Accepting && set && set->MutexReady) {
        tuzMutexLock(&set->Mutex);
        xtlsidentity *identity = chooseFrom(set, request->ServerName);
        chosen = identity && tuzTlsServerChoiceSetIdentityV1(choice, identity);
        tuzMutexUnlock(&set->Mutex);
        if (chosen)
            choice->Cookie = slot->Generation ? slot->Generation->Number : 0;
    }
    tuzMutexUnlock(&slot->Mutex);
    nuvoTopologyReadUnlock();
    return chosen;
}

bool nuvoTlsAcceptCheck(nuvolistenerslot *slot, xtlsstream *stream, void **owner, nuvogeneration **generation)
{
    xtlssession *session = stream ? tuzTlsStreamSession(stream) : nullptr;
    uint64_t cookie = 0;
    if (!stream)
        printf("[nuvo] tls accept rejected: null stream\n");
    else if (!session)
        printf("[nuvo] tls accept rejected: session unavailable\n");
    else if (!tuzTlsServerCookie(session, &cookie))
        printf("[nuvo] tls accept rejected: cookie unavailable\n");
    else if (cookie == 0)
        printf("[nuvo] tls accept rejected: empty generation cookie\n");
    // A handshake a reload overtook (its identity chosen under a generation
    // that has retired since) goes to the generation accepting now, as a
    // plain accept at this moment would.
    else if (!nuvoListenerSlotAcceptLease(slot, 0, owner, generation))
        printf("[nuvo] tls accept rejected: server not accepting\n");
    else
        return true;
    tuzClearError();
    return false;
}

bool nuvoTlsRefresh(const char *name, char *message, size_t size)
{
    if (message && size)
        message[0] = '\0';
    if (!name || !*name) {
        say(message, size, "tls refresh: server name required");
        return false;
    }
    NUVO_ServerInfo *server = nuvoServerFind(name);
    if (!server) {
        say(message, size, "tls refresh: server '%s' not found", name);
        return false;
    }
    // A custom server's Runtime is its application's, never a protocol object.
    nuvoserverkind kind = nuvoServerKind(server);
    auto *protocol = kind == NUVO_KIND_CUSTOM || kind == NUVO_KIND_UNKNOWN
                         ? nullptr
                         : static_cast<nuvoprotocolserver *>(server->Runtime);
    // The slot is held from here to the install: a stop may detach it and
    // close its endpoints meanwhile, and the last of them would free it.
    // The server's lease keeps the object, and the object its slot, until
    // the hold is taken. A reload moves the slot under the write lock.
    nuvolistenerslot *slot = nullptr;
    if (protocol && nuvoTopologyReadLock()) {
        slot = std::atomic_ref<nuvolistenerslot *>(protocol->Slot).load();
        nuvoListenerSlotRetain(slot);
        nuvoTopologyReadUnlock();
    }
    bool slotted = slot != nullptr;
    auto *set = slotted && server->TLS ? static_cast<nuvotlsidentityset *>(tuzCalloc(1, sizeof(nuvotlsidentityset)))
                                       : nullptr;
    char loaded[NUVO_MESSAGE_SIZE] = "";
    bool ok = false;
    if (!slotted)
        say(message, size, "tls refresh: no listener slot for '%s'", name);
    else if (!server->TLS)
        say(message, size, "tls refresh: server '%s' has no TLS endpoint", name);
    else if (!set)
        say(message, size, "tls refresh: out of memory");
    else if (!nuvoTlsIdentitySetLoad(server, set, loaded))
        say(message, size, "%s", loaded);
    else if (set->Count == 0)
        say(message, size, "tls refresh: no usable identity for server '%s'", name);
    else if (!(ok = install(slot, protocol, set)))
        say(message, size, "tls refresh: slot not accepting");
    if (!ok && set) {
        nuvoTlsIdentitySetFree(set);
        tuzFree(set);
    }
    nuvoListenerSlotRelease(slot);
    nuvoServerRelease(server);
    return ok;
}

void nuvoTlsHandshakeFailed(xtlslistener *, const xerror *error, ptr) { nuvoTlsHandshakeFailedAt(error, tuzNow()); }

void nuvoTlsHandshakeFailedAt(const xerror *error, xtime now)
{
    const char *text = error ? tuzErrorMessage(error) : nullptr;
    if (!text || !*text)
        text = "unknown error";
    if (!g_log.MutexReady) {
        printf("[nuvo] tls handshake failed: %s\n", text);
        return;
    }
    LogWindow &window = abandoned(error) ? g_log.Abandoned : g_log.Faults;
    uint32_t left = 0;
    tuzMutexLock(&g_log.Mutex);
    bool print = admit(window, now, &left);
    tuzMutexUnlock(&g_log.Mutex);
    if (left)
        printf(window.Suppressed, left);
    if (print)
        printf("[nuvo] tls handshake failed: %s\n", text);
}

}  // extern "C"
