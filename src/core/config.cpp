/* nuvo.json: validation into the server and host records of the contract,
 * with every key the host reads removed so the custom values keep only the
 * application's own keys; path resolution against the file's directory; the
 * reference-counted owner of a revision and the comparisons reload uses. */
#include "core/host_internal.h"

#include <tuz/error.h>
#include <tuz/json.h>
#include <tuz/memory.h>
#include <tuz/path.h>
#include <tuz/string.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The view borrows the text and measures it with strlen, so a null pointer is not allowed here and
// the text must outlive the view.
xstrview view(const char *text) { return xstrview{text, strlen(text)}; }

// One parse: the record being filled and the first message.
struct Parse {
    // Borrowed. A failed parse leaves this record partly filled for nuvoConfigFree to release.
    nuvoconfig *Config;

    // Returns false so that callers can report and leave in one statement. Each call overwrites
    // Error, so the first message survives only because callers return at once; a longer message
    // is cut to the buffer. The format attribute counts the implicit this as argument 1, hence 2
    // and 3.
    bool failf(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        vsnprintf(Config->Error, sizeof Config->Error, format, args);
        va_end(args);
        return false;
    }
    bool oom() { return failf("out of memory"); }

    // Takes over the caller's reference whether it succeeds or not: a stored value is released by
    // nuvoConfigFree, and one that finds no room is released here. Callers must therefore not
    // release it after a failure. The array grows 8, 16, 32 and so on.
    bool own(xvalue *value)
    {
        nuvoconfig &c = *Config;
        if (c.OwnedCount == c.OwnedCapacity) {
            uint32_t grown = c.OwnedCapacity ? c.OwnedCapacity * 2 : 8;
            auto *items = static_cast<xvalue **>(tuzRealloc(c.Owned, grown * sizeof(xvalue *)));
            if (!items) {
                tuzValueRelease(value);
                return oom();
            }
            // Stored only after the null check, so a failed growth leaves the old array and its
            // values intact for nuvoConfigFree.
            c.Owned = items;
            c.OwnedCapacity = grown;
        }
        c.Owned[c.OwnedCount++] = value;
        return true;
    }

    // Key readers: absent leaves the field, wrong type fails, a read key is removed.
    bool readBool(xvalue *object, const char *key, bool *field)
    {
        xvalue *v = tuzValueObjectGet(object, view(key));
        if (!v)
            return true;
        if (!tuzValueGetBool(v, field))
            return failf("field '%s' expect bool", key);
        tuzValueObjectRemove(object, view(key));
        return true;
    }
    // Accepts both integer types. An unsigned value above INT64_MAX is clamped to it instead of
    // wrapping negative, so the caller's range check sees a huge number: 18446744073709551615 as a
    // port becomes INT64_MAX and fails the 65535 limit.
    bool readInt(xvalue *object, const char *key, int64_t *field, bool *present = nullptr)
    {
        xvalue *v = tuzValueObjectGet(object, view(key));
        // Set before the early return, so the caller can tell an absent key from one that repeats
        // the default.
        if (present)
            *present = v != nullptr;
        if (!v)
            return true;
        xvaluetype type = tuzValueType(v);
        uint64_t u = 0;
        if (type == XVALUE_INT)
            tuzValueGetInt(v, field);
        else if (type == XVALUE_UINT && tuzValueGetUInt(v, &u))
            *field = u > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(u);
        else
            return failf("field '%s' expect int", key);
        tuzValueObjectRemove(object, view(key));
        return true;
    }
    bool readString(xvalue *object, const char *key, char **field)
    {
        xvalue *v = tuzValueObjectGet(object, view(key));
        if (!v)
            return true;
        xstrview text;
        if (!tuzValueGetString(v, &text))
            return failf("field '%s' expect string", key);
        // The view points into the value, so the text is copied before the key is removed from the
        // object.
        char *copy = tuzStrDupView(text);
        if (!copy)
            return failf("out of memory reading field '%s'", key);
        // The old text goes only once the copy exists. This replacement is what lets a later
        // source override an earlier one, as host_default does over the service's own keys.
        tuzFree(*field);
        *field = copy;
        tuzValueObjectRemove(object, view(key));
        return true;
    }

    // Returns a zeroed host with its defaults and an initialized lock, or null with nothing left
    // allocated. The caller must link it into the server at once so that nuvoConfigHostFree
    // reaches it if a later step fails.
    NUVO_HostInfo *newHost(NUVO_ServerInfo *server)
    {
        auto *host = static_cast<NUVO_HostInfo *>(tuzCalloc(1, sizeof(NUVO_HostInfo)));
        auto *lock = static_cast<xmutex *>(tuzCalloc(1, sizeof(xmutex)));
        // Initializing the mutex comes last in the condition, so on every failing path it was not
        // initialized and both blocks can be freed without tuzMutexUnit.
        if (!host || !lock || !tuzMutexInit(lock)) {
            tuzFree(lock);
            tuzFree(host);
            return nullptr;
        }
        // The zeroed record would mean disabled; a host without an "enabled" key is on.
        host->Enabled = true;
        host->State = NUVO_RUN_STARTING;
        host->Server = server;
        host->RuntimeLock = lock;
        return host;
    }

    // Stops at the first key that fails, leaving the texts read so far in the host.
    bool hostKeys(NUVO_HostInfo *host, xvalue *object)
    {
        // Borrowed from a value the configuration owns. The readers below remove their keys from
        // this same object, so what is left in it afterwards is the application's own part.
        host->Custom = object;
        return readBool(object, "enabled", &host->Enabled) && readString(object, "name", &host->Name) &&
               readString(object, "host", &host->Host) && readString(object, "path", &host->Path) &&
               readString(object, "devlang", &host->DevLang) && readString(object, "devfile", &host->DevFile) &&
               readString(object, "tls_ca", &host->TlsCA) && readString(object, "tls_cert", &host->TlsCert) &&
               readString(object, "tls_key", &host->TlsKey) && readString(object, "dev_inc", &host->DevInc) &&
               readString(object, "dev_lib", &host->DevLib);
    }

    bool server(uint32_t index, xvalue *service);
    bool resolvePaths(const char *source);
};

// The match is case-sensitive, and null is no class, so a service without the key gets the same
// message as one with an unknown class.
bool isClass(const char *c)
{
    static const char *const classes[] = {"http", "app", "ws", "tcp", "udp", "custom"};
    for (const char *k : classes)
        if (c && strcmp(c, k) == 0)
            return true;
    return false;
}

bool isEmpty(const char *text) { return !text || !*text; }

// Fills one server in layers: the service's own keys first, then host_default over the default
// host, then the virtual hosts, and last the checks that need all names. It frees nothing on
// failure, since each record is linked into the configuration before its keys are read.
bool Parse::server(uint32_t index, xvalue *service)
{
    nuvoconfig &c = *Config;
    if (!tuzValueIs(service, XVALUE_OBJECT))
        return failf("field 'services[%u]' expect object", index);
    auto *s = static_cast<NUVO_ServerInfo *>(tuzCalloc(1, sizeof(NUVO_ServerInfo)));
    if (!s)
        return oom();
    // Linked before anything can fail, so nuvoConfigFree finds the half-filled server.
    // nuvoConfigParse sized the array for one slot per service.
    c.Servers[c.ServerCount++] = s;
    s->Enabled = true;
    s->State = NUVO_RUN_STARTING;
    // Borrowed from the services array, which the configuration holds in its owned values.
    s->Custom = service;
    s->PortTLS = 443;
    NUVO_HostInfo *d = newHost(s);
    if (!d)
        return oom();
    s->DefaultHost = d;
    // These service-level script and path keys describe the default host. A service with path
    // "www" and a host_default with path "site" ends up with "site", because host_default is read
    // later.
    if (!readString(service, "devlang", &d->DevLang) || !readString(service, "devfile", &d->DevFile) ||
        !readString(service, "path", &d->Path) || !readString(service, "dev_inc", &d->DevInc) ||
        !readString(service, "dev_lib", &d->DevLib) || !readBool(service, "enabled", &s->Enabled) ||
        !readString(service, "class", &s->Class))
        return false;
    // Must precede the strcmp calls below, which need a class that is not null.
    if (!isClass(s->Class))
        return failf("field 'class' must be http/app/ws/tcp/udp/custom");
    if (!readString(service, "name", &s->Name))
        return false;
    if (isEmpty(s->Name))
        return failf("field 'name' required");
    bool app = strcmp(s->Class, "app") == 0, udp = strcmp(s->Class, "udp") == 0;
    if (!readString(service, "ip", &s->IP))
        return false;
    if (!s->IP && app && !(s->IP = tuzStrDup("127.0.0.1")))
        return oom();
    int64_t backlog = 0, recvLimit = 0;
    if (!readBool(service, "tls", &s->TLS) || !readInt(service, "backlog", &backlog))
        return false;
    if (backlog < 0 || backlog > INT32_MAX)
        return failf("field 'backlog' out of range");
    if (!readInt(service, "recv_limit", &recvLimit))
        return false;
    if (recvLimit < 0)
        return failf("field 'recv_limit' out of range");
    // Only UDP has an upper limit here, since its length field is 16 bits wide.
    if (udp && recvLimit > 65535)
        return failf("field 'recv_limit' exceeds UDP datagram limit 65535");
    s->Backlog = uint32_t(backlog);
    s->RecvLimit = size_t(recvLimit);
    // A custom service may have no port at all. Its "port", "port_tls" and "ip_tls" keys are not
    // read and so stay among its custom values.
    if (strcmp(s->Class, "custom") != 0) {
        int64_t port = 0;
        if (!readInt(service, "port", &port))
            return false;
        // A missing port is still 0 here, so this one test covers both absence and range: 0 fails
        // for http or tcp but passes for app, where it means an automatic port.
        if (port < (app ? 0 : 1) || port > 65535)
            return failf("field 'port' required (1-65535%s) for class '%s'", app ? " or 0 (auto)" : "", s->Class);
        s->Port = uint16_t(port);
        if (s->TLS) {
            if (udp)
                return failf("field 'tls' not supported on udp");
            int64_t portTls = 443;
            bool present = false;
            if (!readInt(service, "port_tls", &portTls, &present))
                return false;
            if (present && (portTls < 1 || portTls > 65535))
                return failf("field 'port_tls' out of range (1-65535)");
            s->PortTLS = uint16_t(portTls);
            // Read only with TLS on; otherwise the key stays among the service's custom values.
            if (!readString(service, "ip_tls", &s->IPTLS))
                return false;
            const char *plain = isEmpty(s->IP) ? "0.0.0.0" : s->IP;
            const char *tls = isEmpty(s->IPTLS) ? plain : s->IPTLS;
            if (s->PortTLS == s->Port && strcmp(plain, tls) == 0)
                return failf("plain and tls listeners for server '%s' must use different endpoints", s->Name);
        }
    }
    // Taking the value detaches it from the service, so it does not show among the server's custom
    // values; the configuration must then keep it alive because the default host borrows it.
    if (xvalue *hd = tuzValueObjectTake(service, view("host_default"))) {
        // Owned before its type is checked, so a value of the wrong type is released with the
        // configuration too.
        if (!own(hd))
            return false;
        if (!tuzValueIs(hd, XVALUE_OBJECT))
            return failf("field 'host_default' expect object");
        if (!hostKeys(d, hd))
            return false;
    } else {
        // Without host_default the default host still gets an object, so after a successful parse
        // its custom values are not null.
        xvalue *empty = tuzValueObject();
        if (!empty || !own(empty))
            return oom();
        d->Custom = empty;
    }
    // Only a missing name becomes "default"; an explicit empty one fails the next check. The
    // duplicate test below relies on this name being set.
    if (!d->Name && !(d->Name = tuzStrDup("default")))
        return oom();
    if (!*d->Name)
        return failf("host_default field 'name' must not be empty");
    if (xvalue *hosts = tuzValueObjectTake(service, view("hosts"))) {
        if (!own(hosts))
            return false;
        if (!tuzValueIs(hosts, XVALUE_ARRAY))
            return failf("field 'hosts' expect array");
        size_t n = tuzValueCount(hosts);
        // Keeps the count within the 32-bit index and HostCount, so the loop below cannot wrap
        // around.
        if (n > 4294967294u)
            return failf("field 'hosts' has too many entries");
        if (n) {
            s->Hosts = static_cast<NUVO_HostInfo **>(tuzCalloc(n, sizeof(NUVO_HostInfo *)));
            if (!s->Hosts)
                return oom();
        }
        for (uint32_t i = 0; i < n; ++i) {
            xvalue *object = tuzValueArrayGet(hosts, i);
            if (!tuzValueIs(object, XVALUE_OBJECT))
                return failf("field 'hosts[%u]' expect object", i);
            NUVO_HostInfo *h = newHost(s);
            if (!h)
                return oom();
            // Linked before its keys are read, so a failing key leaves the host where
            // nuvoConfigServerFree finds it.
            s->Hosts[s->HostCount++] = h;
            if (!hostKeys(h, object))
                return false;
        }
    }
    // Classes that choose a host by name need the "host" key; the others can leave it out.
    bool routed = NUVO_ClassIsHttp(s->Class) || strcmp(s->Class, "ws") == 0;
    for (uint32_t i = 0; i < s->HostCount; ++i) {
        NUVO_HostInfo *h = s->Hosts[i];
        if (isEmpty(h->Name))
            return failf("field 'hosts[%u].name' required", i);
        // Names must differ from the default host's and from those of earlier entries, which this
        // loop has already found non-empty. Disabled hosts count as well; they are excused only
        // from the "host" key.
        bool duplicate = strcmp(h->Name, d->Name) == 0;
        for (uint32_t j = 0; j < i && !duplicate; ++j)
            duplicate = strcmp(h->Name, s->Hosts[j]->Name) == 0;
        if (duplicate)
            return failf("duplicate host name '%s'", h->Name);
        if (h->Enabled && routed && isEmpty(h->Host))
            return failf("virtual host '%s' requires non-empty field 'host'", h->Name);
    }
    return true;
}

// Leaves unset, empty and absolute paths as they are. The only failure is a join without a result,
// and the field then keeps its old text.
bool resolveField(char **field, const char *base)
{
    if (isEmpty(*field) || tuzPathIsAbs(*field))
        return true;
    char *joined = tuzPathJoin(base, *field);
    if (!joined)
        return false;
    tuzFree(*field);
    *field = joined;
    return true;
}

bool resolveHost(NUVO_HostInfo *h, const char *base)
{
    return resolveField(&h->Path, base) && resolveField(&h->DevFile, base) && resolveField(&h->DevInc, base) &&
           resolveField(&h->DevLib, base) && resolveField(&h->TlsCA, base) && resolveField(&h->TlsCert, base) &&
           resolveField(&h->TlsKey, base);
}

// Relative paths start at the directory of the configuration, not the working directory. For
// "conf/nuvo.json" the parent "conf" is itself relative, so the base is "conf" under the
// application directory and "www" becomes "conf/www" there. Without a source or a parent the base
// is the application directory.
bool Parse::resolvePaths(const char *source)
{
    char *parent = source ? tuzPathParent(source) : nullptr;
    char *base = nullptr;
    if (isEmpty(parent))
        base = tuzStrDup(nuvoAppDir());
    else if (tuzPathIsAbs(parent))
        base = tuzStrDup(parent);
    else
        base = tuzPathJoin(nuvoAppDir(), parent);
    tuzFree(parent);
    bool ok = base != nullptr;
    nuvoconfig &c = *Config;
    for (uint32_t i = 0; ok && i < c.ServerCount; ++i) {
        NUVO_ServerInfo *s = c.Servers[i];
        ok = resolveHost(s->DefaultHost, base);
        for (uint32_t j = 0; ok && j < s->HostCount; ++j)
            ok = resolveHost(s->Hosts[j], base);
    }
    tuzFree(base);
    // The failures that reach this point are a missing base or a failed join, and both are
    // reported as memory running out.
    return ok || oom();
}

// Only the first text may be null, and then the result is false.
bool textEqual(const char *a, const char *b) { return a && strcmp(a, b) == 0; }

}  // namespace

extern "C" {

// Reading and parsing failures share one path: either leaves the root null, and nuvoConfigParse
// turns the current error into the message.
bool nuvoConfigLoad(const char *path, nuvoconfig *config)
{
    size_t size = 0;
    // The message of a failed read or parse must be that failure's own.
    tuzClearError();
    uint8_t *text = nuvoAppReadAll(path, &size);
    xvalue *root = text ? tuzJsonParse(xstrview{reinterpret_cast<const char *>(text), size}) : nullptr;
    // Freed before the tree is used, so the tree must not point into this buffer.
    tuzFree(text);
    return nuvoConfigParse(path, root, config);
}

// Takes over the root in every case, even when there is no record to fill. On failure the record
// keeps its message and whatever was built; the caller reads Error first and then calls
// nuvoConfigFree, which wipes both.
bool nuvoConfigParse(const char *source, xvalue *root, nuvoconfig *config)
{
    if (!config) {
        tuzValueRelease(root);
        return false;
    }
    // Whatever the record held is overwritten, not released, so it must be new or already freed.
    memset(config, 0, sizeof *config);
    config->Root = root;
    Parse p{config};
    if (!tuzValueIs(root, XVALUE_OBJECT)) {
        // The current error explains only a missing root. With a root of the wrong type it could
        // belong to something else, so a fixed text is used.
        const xerror *e = root ? nullptr : tuzGetError();
        return p.failf("parse '%.200s' failed: %.240s", source ? source : "<memory>",
                       e ? tuzErrorMessage(e) : "root expect object");
    }
    // Read in place rather than taken, so an "engine" object stays in the root with the keys not
    // read here.
    if (xvalue *engine = tuzValueObjectGet(root, view("engine"))) {
        if (!tuzValueIs(engine, XVALUE_OBJECT))
            return p.failf("field 'engine' expect object");
        int64_t workers = 0;
        xvalue *w = tuzValueObjectGet(engine, view("workers"));
        if (w && !p.readInt(engine, "workers", &workers))
            return false;
        if (workers < 0 || workers > 1024)
            return p.failf("field 'engine.workers' expect integer in range 0..1024");
        config->EngineWorkers = uint32_t(workers);
    }
    int64_t shutdownTimeout = NUVO_SHUTDOWN_TIMEOUT_DEFAULT;
    if (!p.readInt(root, "shutdown_timeout", &shutdownTimeout))
        return false;
    if (shutdownTimeout < 0 || shutdownTimeout > NUVO_SHUTDOWN_TIMEOUT_MAX)
        return p.failf("field 'shutdown_timeout' expect integer in range 0..%d (milliseconds)",
                       NUVO_SHUTDOWN_TIMEOUT_MAX);
    config->ShutdownTimeout = uint32_t(shutdownTimeout);
    // Detached from the root and owned separately, because every server's custom values point into
    // this array. A missing key gives null and fails the array check below.
    xvalue *services = tuzValueObjectTake(root, view("services"));
    if (services && !p.own(services))
        return false;
    if (!tuzValueIs(services, XVALUE_ARRAY))
        return p.failf("field 'services' expect array");
    size_t count = tuzValueCount(services);
    if (count > 4294967294u)
        return p.failf("field 'services' has too many entries");
    // An empty array is valid and gives a configuration with no servers and a null list.
    if (count) {
        config->Servers = static_cast<NUVO_ServerInfo **>(tuzCalloc(count, sizeof(NUVO_ServerInfo *)));
        if (!config->Servers)
            return p.oom();
    }
    for (uint32_t i = 0; i < count; ++i)
        if (!p.server(i, tuzValueArrayGet(services, i)))
            return false;
    // Every name is non-empty by now, as Parse::server requires it, so strcmp needs no null
    // checks. Disabled servers take part as well.
    for (uint32_t i = 0; i < config->ServerCount; ++i)
        for (uint32_t j = i + 1; j < config->ServerCount; ++j)
            if (strcmp(config->Servers[i]->Name, config->Servers[j]->Name) == 0)
                return p.failf("duplicate server name '%s'", config->Servers[i]->Name);
    return p.resolvePaths(source);
}

// Custom and Server are borrowed and left alone. A new text field must be added to this list, and
// to both lists in nuvoHostConfigEqual.
void nuvoConfigHostFree(NUVO_HostInfo *host)
{
    if (!host)
        return;
    char *texts[] = {host->Name,    host->Host,   host->Path,   host->DevLang, host->DevFile,
                     host->TlsCA,   host->TlsCert, host->TlsKey, host->DevInc, host->DevLib};
    for (char *t : texts)
        tuzFree(t);
    // The lock must be idle by now, as it is torn down and freed here.
    if (auto *lock = static_cast<xmutex *>(host->RuntimeLock)) {
        tuzMutexUnit(lock);
        tuzFree(lock);
    }
    tuzFree(host);
}

// Also handles a server whose parse stopped halfway: HostCount covers just the hosts already
// linked, and the default host may be null. The custom values belong to the configuration.
void nuvoConfigServerFree(NUVO_ServerInfo *server)
{
    if (!server)
        return;
    tuzFree(server->Class);
    tuzFree(server->Name);
    tuzFree(server->IP);
    tuzFree(server->IPTLS);
    nuvoConfigHostFree(server->DefaultHost);
    for (uint32_t i = 0; i < server->HostCount; ++i)
        nuvoConfigHostFree(server->Hosts[i]);
    tuzFree(server->Hosts);
    tuzFree(server);
}

void nuvoConfigFree(nuvoconfig *config)
{
    if (!config)
        return;
    for (uint32_t i = 0; i < config->ServerCount; ++i) {
        NUVO_ServerInfo *s = config->Servers[i];
        // A server is freed here if it has no owner or this configuration is its owner. One that
        // names a different owner is skipped, and only the list that pointed to it goes.
        if (!s->ConfigOwner || s->ConfigOwner == config)
            nuvoConfigServerFree(s);
    }
    tuzFree(config->Servers);
    for (uint32_t i = 0; i < config->OwnedCount; ++i)
        tuzValueRelease(config->Owned[i]);
    tuzFree(config->Owned);
    tuzValueRelease(config->Root);
    // Zero counts and null pointers keep a later call from releasing the same things again. The
    // error message is cleared as well.
    memset(config, 0, sizeof *config);
}

// Adds a reference only while one still exists. A count below 1 means the release has begun and
// cannot be undone; at INT32_MAX another step would overflow. On false the caller holds no
// reference.
bool nuvoConfigOwnerRetain(nuvoconfigowner *owner)
{
    if (!owner)
        return false;
    std::atomic_ref<int32_t> count(owner->Count);
    int32_t n = count.load(std::memory_order_relaxed);
    do {
        if (n < 1 || n > INT32_MAX - 1)
            return false;
    } while (!count.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
}

// The holder that takes the count from 1 to 0 frees the revision; going from 2 to 1 just returns.
// A count already at zero is left untouched.
void nuvoConfigOwnerRelease(nuvoconfigowner *owner)
{
    if (!owner)
        return;
    std::atomic_ref<int32_t> count(owner->Count);
    int32_t n = count.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads n, so this test runs again on the fresh count. The
        // acquire-release order on success makes the other holders' earlier writes visible before
        // the memory is freed.
        if (n <= 0)
            return;
    } while (!count.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel));
    if (n != 1)
        return;
    nuvoconfig *config = &owner->Config;
    // Servers refer to the owner, while nuvoConfigFree compares with the configuration's address.
    // Without this change it would skip them and they would leak. Servers that name another owner
    // keep it.
    for (uint32_t i = 0; i < config->ServerCount; ++i)
        if (config->Servers[i]->ConfigOwner == owner)
            config->Servers[i]->ConfigOwner = config;
    nuvoConfigFree(config);
    // The configuration is embedded in the owner, so this block must go last.
    tuzFree(owner);
}

// Unlike the parse readers it leaves the key in place, so it can be asked again. An absent key or
// null object gives 0 and true; a wrong type or negative number gives false with *out at 0. The
// message buffer must hold NUVO_MESSAGE_SIZE bytes.
bool nuvoConfigCustomInt(const xvalue *custom, const char *key, int64_t *out, char *message)
{
    *out = 0;
    xvalue *v = custom ? tuzValueObjectGet(custom, view(key)) : nullptr;
    if (!v)
        return true;
    int64_t n = 0;
    uint64_t u = 0;
    if (tuzValueType(v) == XVALUE_INT)
        tuzValueGetInt(v, &n);
    else if (tuzValueType(v) == XVALUE_UINT && tuzValueGetUInt(v, &u))
        n = u > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(u);
    else {
        snprintf(message, NUVO_MESSAGE_SIZE, "custom field '%s' expect int", key);
        return false;
    }
    if (n < 0) {
        snprintf(message, NUVO_MESSAGE_SIZE, "custom field '%s' expect non-negative int", key);
        return false;
    }
    *out = n;
    return true;
}

// Two nulls are equal, but null and an empty string are not: an unset field differs from one set
// to "".
bool nuvoStrEqualOrNull(const char *a, const char *b) { return a && b ? strcmp(a, b) == 0 : a == b; }

// Compares only what the configuration sets; the run state, the lock and the server pointer are
// left out. Two null hosts count as different.
bool nuvoHostConfigEqual(const NUVO_HostInfo *a, const NUVO_HostInfo *b)
{
    if (!a || !b || a->Enabled != b->Enabled)
        return false;
    // Compared by position, so both lists must keep the same order.
    const char *const left[] = {a->Name, a->Host, a->Path, a->DevLang, a->DevFile,
                                a->DevInc, a->DevLib, a->TlsCA, a->TlsCert, a->TlsKey};
    const char *const right[] = {b->Name, b->Host, b->Path, b->DevLang, b->DevFile,
                                 b->DevInc, b->DevLib, b->TlsCA, b->TlsCert, b->TlsKey};
    for (size_t i = 0; i < sizeof left / sizeof *left; ++i)
        if (!nuvoStrEqualOrNull(left[i], right[i]))
            return false;
    if (!a->Custom || !b->Custom)
        return !a->Custom && !b->Custom;
    return tuzValueEqual(a->Custom, b->Custom);
}

bool nuvoIpEqual(const char *a, const char *b)
{
    return strcmp(isEmpty(a) ? "0.0.0.0" : a, isEmpty(b) ? "0.0.0.0" : b) == 0;
}


bool nuvoClassIsApp(const NUVO_ServerInfo *server) { return server && textEqual(server->Class, "app"); }

// A missing devlang means C, but an empty one does not: "" differs from "c", so such a host has no
// script.
bool nuvoHostHasScript(const NUVO_HostInfo *host)
{
    return host && !isEmpty(host->DevFile) && (!host->DevLang || strcmp(host->DevLang, "c") == 0);
}

// Prints nothing for a null value, a failed conversion or an object with no keys left, so a host
// without custom values adds no line.
void nuvoConfigPrintCustom(const char *label, const xvalue *value)
{
    size_t size = 0;
    char *text = value ? tuzJsonStringify(value, false, &size) : nullptr;
    if (text && strcmp(text, "{}") != 0)
        printf("[nuvo] %s%s\n", label, text);
    tuzFree(text);
}

}  // extern "C"
