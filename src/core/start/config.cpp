/* nuvo.json: validation into the server and host records of the contract,
 * with every key the host reads removed so the custom values keep only the
 * application's own keys; path resolution against the file's directory; the
 * reference-counted owner of a revision and the comparisons reload uses. */
#include "core/host_internal.h"

#include <tuz/error.h>
#include <tuz/file.h>
#include <tuz/json.h>
#include <tuz/memory.h>
#include <tuz/path.h>
#include <tuz/string.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Turns JSON into server and host records that a nuvoconfig holds together with the trees they
// point into. nuvoConfigLoad reads and parses the file, then nuvoConfigParse fills the records
// through Parse, whose readers copy a value out and remove its key. The Custom pointers therefore
// refer to what is left in trees kept by Root and Owned, and must not outlive them. A failed parse
// leaves its message in Error and a partly filled configuration for nuvoConfigFree.
// nuvoConfigCheckKeys later walks the remaining keys and looks up their positions in the file's
// text.
xstrview view(const char *text) { return xstrview{text, strlen(text)}; }

// One parse: the record being filled and the first message.
struct Parse {
    // Filled in place, so after a failure it holds all that was built up to that point.
    nuvoconfig *Config;

    // Returns false so that a check can fail and report in one statement. Each call overwrites
    // Error, so callers must return at once to keep the message; a longer text is cut to the
    // buffer. The format attribute counts the hidden this as argument 1.
    bool failf(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        vsnprintf(Config->Error, sizeof Config->Error, format, args);
        va_end(args);
        return false;
    }
    bool oom() { return failf("out of memory"); }

    // Takes the value over whatever the outcome: when the list cannot grow the value is released
    // here, and the caller must not release it again. Values taken out of their parent need this
    // list to stay alive until nuvoConfigFree.
    bool own(xvalue *value)
    {
        nuvoconfig &c = *Config;
        if (c.OwnedCount == c.OwnedCapacity) {
            uint32_t grown = c.OwnedCapacity ? c.OwnedCapacity * 2 : 8;
            // The result goes to a local first, so after a failure Owned still names the old array
            // and nuvoConfigFree can release its entries.
            auto *items = static_cast<xvalue **>(tuzRealloc(c.Owned, grown * sizeof(xvalue *)));
            if (!items) {
                tuzValueRelease(value);
                return oom();
            }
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
    // An unsigned value above INT64_MAX is clamped to it, so 18446744073709551615 reaches the
    // caller's range check as a huge positive number and not as -1. Callers use present to tell an
    // absent key from one that holds the default.
    bool readInt(xvalue *object, const char *key, int64_t *field, bool *present = nullptr)
    {
        xvalue *v = tuzValueObjectGet(object, view(key));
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
        // The field may already be set: devlang of a service goes into the default host, and the
        // same key in host_default replaces it. The old text goes only once the copy exists.
        tuzFree(*field);
        *field = copy;
        tuzValueObjectRemove(object, view(key));
        return true;
    }

    // Returns a host that is not linked to anything but its server pointer; the caller must store
    // it in the record at once so that nuvoConfigFree finds it. nuvoConfigHostFree undoes both
    // allocations and the mutex.
    NUVO_HostInfo *newHost(NUVO_ServerInfo *server)
    {
        auto *host = static_cast<NUVO_HostInfo *>(tuzCalloc(1, sizeof(NUVO_HostInfo)));
        auto *lock = static_cast<xmutex *>(tuzCalloc(1, sizeof(xmutex)));
        if (!host || !lock || !tuzMutexInit(lock)) {
            tuzFree(lock);
            tuzFree(host);
            return nullptr;
        }
        host->Enabled = true;
        host->State = NUVO_RUN_STARTING;
        host->Server = server;
        host->RuntimeLock = lock;
        return host;
    }

    // Custom borrows the object, whose tree must already be in Owned. Absent keys leave their
    // fields alone, which lets the default host keep the values read from the service. The chain
    // stops at the first bad key, so its message is the one that stays.
    bool hostKeys(NUVO_HostInfo *host, xvalue *object)
    {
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

// Compares with case, so "HTTP" is refused; a null class is refused as well, which makes the key
// required.
bool isClass(const char *c)
{
    static const char *const classes[] = {"http", "app", "ws", "tcp", "udp", "custom"};
    for (const char *k : classes)
        if (c && strcmp(c, k) == 0)
            return true;
    return false;
}

bool isEmpty(const char *text) { return !text || !*text; }

// Reads the service's own keys first, then host_default, then hosts, and checks host names last,
// when all of them are known. Later steps rely on this order: Class must be valid before it is
// compared, and host_default must be able to override the service.
bool Parse::server(uint32_t index, xvalue *service)
{
    nuvoconfig &c = *Config;
    if (!tuzValueIs(service, XVALUE_OBJECT))
        return failf("field 'services[%u]' expect object", index);
    auto *s = static_cast<NUVO_ServerInfo *>(tuzCalloc(1, sizeof(NUVO_ServerInfo)));
    if (!s)
        return oom();
    // Linked before anything else can fail, so a half-read server is freed with the configuration.
    // The caller allocated one slot per service and each call fills at most one.
    c.Servers[c.ServerCount++] = s;
    s->Enabled = true;
    s->State = NUVO_RUN_STARTING;
    s->Custom = service;
    s->PortTLS = 443;
    NUVO_HostInfo *d = newHost(s);
    if (!d)
        return oom();
    s->DefaultHost = d;
    // These host settings at service level act as the default host's starting values. They are not
    // passed on to the entries of hosts.
    if (!readString(service, "devlang", &d->DevLang) || !readString(service, "devfile", &d->DevFile) ||
        !readString(service, "path", &d->Path) || !readString(service, "dev_inc", &d->DevInc) ||
        !readString(service, "dev_lib", &d->DevLib) || !readBool(service, "enabled", &s->Enabled) ||
        !readString(service, "class", &s->Class))
        return false;
    if (!isClass(s->Class))
        return failf("field 'class' must be http/app/ws/tcp/udp/custom");
    if (!readString(service, "name", &s->Name))
        return false;
    if (isEmpty(s->Name))
        return failf("field 'name' required");
    bool app = strcmp(s->Class, "app") == 0, udp = strcmp(s->Class, "udp") == 0;
    if (!readString(service, "ip", &s->IP))
        return false;
    // Only an absent ip gets the loopback address; one written in the file stands as it is.
    if (!s->IP && app && !(s->IP = tuzStrDup("127.0.0.1")))
        return oom();
    int64_t backlog = 0, recvLimit = 0;
    if (!readBool(service, "tls", &s->TLS) || !readInt(service, "backlog", &backlog))
        return false;
    // Checked while still 64 bits wide, since the cast to uint32_t below would wrap an excessive
    // or negative number into a plausible one.
    if (backlog < 0 || backlog > INT32_MAX)
        return failf("field 'backlog' out of range");
    if (!readInt(service, "recv_limit", &recvLimit))
        return false;
    if (recvLimit < 0)
        return failf("field 'recv_limit' out of range");
    if (udp && recvLimit > 65535)
        return failf("field 'recv_limit' exceeds UDP datagram limit 65535");
    s->Backlog = uint32_t(backlog);
    s->RecvLimit = size_t(recvLimit);
    // For a custom server the port and TLS address keys are not read, so they stay in Custom for
    // the application.
    if (strcmp(s->Class, "custom") != 0) {
        int64_t port = 0;
        if (!readInt(service, "port", &port))
            return false;
        // An absent port leaves 0, which passes for an app server and fails for the others, where
        // the lower bound is 1.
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
            if (!readString(service, "ip_tls", &s->IPTLS))
                return false;
            const char *plain = isEmpty(s->IP) ? "0.0.0.0" : s->IP;
            const char *tls = isEmpty(s->IPTLS) ? plain : s->IPTLS;
            if (s->PortTLS == s->Port && strcmp(plain, tls) == 0)
                return failf("plain and tls listeners for server '%s' must use different endpoints", s->Name);
        }
    }
    // Take detaches the object from the service, so it must go to Owned before any check can
    // return. It also keeps the host's leftover keys out of the service's Custom.
    if (xvalue *hd = tuzValueObjectTake(service, view("host_default"))) {
        if (!own(hd))
            return false;
        if (!tuzValueIs(hd, XVALUE_OBJECT))
            return failf("field 'host_default' expect object");
        if (!hostKeys(d, hd))
            return false;
    } else {
        // Gives the default host an empty object in place of a missing one, so its Custom is never
        // null after a successful parse.
        xvalue *empty = tuzValueObject();
        if (!empty || !own(empty))
            return oom();
        d->Custom = empty;
    }
    if (!d->Name && !(d->Name = tuzStrDup("default")))
        return oom();
    // Reached with an empty text only when the file gave one; an absent name has become "default"
    // just above.
    if (!*d->Name)
        return failf("host_default field 'name' must not be empty");
    if (xvalue *hosts = tuzValueObjectTake(service, view("hosts"))) {
        if (!own(hosts))
            return false;
        if (!tuzValueIs(hosts, XVALUE_ARRAY))
            return failf("field 'hosts' expect array");
        size_t n = tuzValueCount(hosts);
        // Keeps the count within the 32-bit counter and HostCount, so the loop below can reach its
        // end.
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
            // Stored and counted before its keys are read, so a failure in hostKeys leaves the
            // host reachable for nuvoConfigFree.
            s->Hosts[s->HostCount++] = h;
            if (!hostKeys(h, object))
                return false;
        }
    }
    // Classes in which an enabled virtual host must say which host it answers for. A disabled one
    // may leave the field out.
    bool routed = NUVO_ClassIsHttp(s->Class) || strcmp(s->Class, "ws") == 0;
    for (uint32_t i = 0; i < s->HostCount; ++i) {
        NUVO_HostInfo *h = s->Hosts[i];
        if (isEmpty(h->Name))
            return failf("field 'hosts[%u].name' required", i);
        // Each name is compared with the default host and the entries before it, which have passed
        // the test for an empty name, so strcmp gets no null. An entry called "default" clashes
        // when host_default has no name of its own.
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

// An unset or empty field stays as it is, so "not configured" does not turn into the base
// directory. The old text is freed only after the join succeeded, which leaves the field valid on
// failure.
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

// Makes relative paths independent of the working directory. With a source of "conf/nuvo.json"
// they are taken from conf below the application directory, with an absolute source from its own
// parent, and with no source or no parent from the application directory itself.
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
    return ok || oom();
}

// A null first argument is unequal to everything; the second must not be null.
bool textEqual(const char *a, const char *b) { return a && strcmp(a, b) == 0; }

// ---- keys the host does not read ----
//
// The application may keep its own keys in nuvo.json, so an unknown key is
// reported, never refused: a warning when it is one or two edits from a key
// the host reads at that place (a typo the host would otherwise ignore), a
// warning when the host reads it in another object, else a note.

enum KeyLevel { LEVEL_ROOT, LEVEL_ENGINE, LEVEL_SERVICE, LEVEL_WINDOW, LEVEL_HOST, LEVEL_STATIC, LEVEL_COUNT };

// These tables name the keys known at each level, including those that parsing has already
// removed, because they also supply the typo suggestions and the "read only" hints. A key newly
// read by the host has to be added here, or its users get a message about it.
const char *const kRootKeys[] = {"engine", "services", "shutdown_timeout"};
const char *const kEngineKeys[] = {"workers"};
// Some of these can still be present after parsing, such as port on a custom server; being listed
// keeps them from being reported.
const char *const kServiceKeys[] = {
    "enabled", "class", "name", "ip", "tls", "backlog", "recv_limit", "port", "port_tls", "ip_tls",
    "host_default", "hosts", "path", "devlang", "devfile", "dev_inc", "dev_lib",
    // Read by the protocol servers.
    "header_limit", "path_limit", "body_limit", "idle_timeout", "head_timeout", "keepalive_timeout",
    "send_timeout", "body_timeout", "body_min_rate", "ws_message_limit", "ws_protocol", "ws_idle_timeout",
    "loopback_host_check", "window", "tls_handshake_limit", "tls_hello_timeout"};
const char *const kWindowKeys[] = {"url"};
const char *const kHostKeys[] = {"enabled", "name",     "host",    "path",    "devlang", "devfile",
                                 "tls_ca",  "tls_cert", "tls_key", "dev_inc", "dev_lib", "static"};
const char *const kStaticKeys[] = {"deny_dotfiles", "index", "error_pages", "headers"};

struct KeySet {
    const char *const *Keys;
    size_t Count;
    const char *Place;  // where the host reads these keys
};

// Taking the array by reference keeps its full type. Passed by value it would decay to a pointer
// and the division would give a wrong count.
constexpr size_t count(const auto &array) { return sizeof array / sizeof *array; }

// Indexed by KeyLevel, so the rows must stay in the order of that enum.
const KeySet kKeySets[LEVEL_COUNT] = {
    {kRootKeys, count(kRootKeys), "at the top level"},
    {kEngineKeys, count(kEngineKeys), "in \"engine\""},
    {kServiceKeys, count(kServiceKeys), "in a service"},
    {kWindowKeys, count(kWindowKeys), "in a service's \"window\""},
    {kHostKeys, count(kHostKeys), "in a host (\"host_default\" or \"hosts\")"},
    {kStaticKeys, count(kStaticKeys), "in a host's \"static\""},
};

// The key carries a length and need not end in a zero byte, hence the size test before memcmp.
// Case counts here: "Port" is unknown, and nearestKey then finds "port" at distance 0.
bool keyIn(const KeySet &set, xstrview key)
{
    for (size_t i = 0; i < set.Count; ++i)
        if (key.Size == strlen(set.Keys[i]) && memcmp(key.Data, set.Keys[i], key.Size) == 0)
            return true;
    return false;
}

// Handles ASCII letters only and does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Edits (insert, delete, replace, swap of neighbours; case ignored) from key
// to known, or 3 once it is certainly more than 2.
size_t keyDistance(xstrview key, const char *known)
{
    constexpr size_t kMax = 32;
    size_t n = key.Size, m = strlen(known);
    // An insert or delete changes the length by one, so a difference above 2 cannot be made up in
    // two edits. The limit of 32 keeps j inside the fixed rows.
    if (n > kMax || m > kMax || (n > m ? n - m : m - n) > 2)
        return 3;
    // Only three rows of the distance table are kept: the swap of neighbours looks two rows back,
    // the other edits one.
    size_t rows[3][kMax + 1];
    size_t *before = rows[0], *previous = rows[1], *current = rows[2];
    // Row zero: reaching the first j letters from an empty key takes j inserts.
    for (size_t j = 0; j <= m; ++j)
        previous[j] = j;
    for (size_t i = 1; i <= n; ++i) {
        current[0] = i;
        for (size_t j = 1; j <= m; ++j) {
            char a = lower(key.Data[i - 1]), b = lower(known[j - 1]);
            size_t best = previous[j - 1] + (a == b ? 0 : 1);
            if (previous[j] + 1 < best)
                best = previous[j] + 1;
            if (current[j - 1] + 1 < best)
                best = current[j - 1] + 1;
            // Swapped neighbours cost one edit where two replacements would cost two. For "prot"
            // against "port", at i = 3 and j = 3 the letters cross, before[1] is 0 and best
            // becomes 1; the equal last letter keeps it at 1. The i > 1 test also keeps the
            // unfilled before row of the first round from being read.
            if (i > 1 && j > 1 && a == lower(known[j - 2]) && lower(key.Data[i - 2]) == b && before[j - 2] + 1 < best)
                best = before[j - 2] + 1;
            current[j] = best;
        }
        // The rows rotate, and the oldest one is overwritten in the next round.
        size_t *spare = before;
        before = previous;
        previous = current;
        current = spare;
    }
    // After the last rotation the finished row is previous. For an empty key it is still row zero,
    // which gives m.
    return previous[m] > 3 ? 3 : previous[m];
}

// The known key of the set nearest to key when it is close enough to be a
// typo of it: another case, one edit, or two in a key of five bytes or more.
const char *nearestKey(const KeySet &set, xstrview key)
{
    // The distance starts at 3, so only keys within two edits can win, and on a tie the earlier
    // one in the table stays.
    const char *best = nullptr;
    size_t bestDistance = 3;
    for (size_t i = 0; i < set.Count; ++i) {
        size_t d = keyDistance(key, set.Keys[i]);
        if (d < bestDistance) {
            best = set.Keys[i];
            bestDistance = d;
        }
    }
    // Short keys are too easily two edits from something: "pool" is two from "port" but has four
    // bytes, so nothing is suggested. "bcklgo" has six and is two from "backlog", so it gets the
    // hint.
    bool close = bestDistance <= 1 || (bestDistance == 2 && key.Size >= 5);
    return close ? best : nullptr;
}

// One step of a key's path from the root: a member name or an array index.
struct PathStep {
    const char *Name;  // null for an index
    uint32_t Index;
};

// The deepest object checked is services, index, hosts, index, static: five steps. The key itself
// makes the sixth and is not stored in a Path.
constexpr size_t kPathSteps = 6;

struct KeyFind {
    const PathStep *Path;
    size_t Length;
    xstrview Key;  // the last step
    // Entry d tells whether the latest element seen at depth d and all its ancestors lie on the
    // path.
    bool Matched[kPathSteps + 2];
    // Points into the scanned text at the key's opening quote; null until the key is found.
    const char *At;
};

// The scanner's name still has its quotes, hence two bytes more than the step and a comparison
// from the second byte: "hosts" arrives as seven bytes.
bool stepMatches(const xjsonscanevent *e, const PathStep &step)
{
    if (!step.Name)
        return !e->HasName && e->Index == step.Index;
    size_t n = strlen(step.Name);
    return e->HasName && e->Name.Size == n + 2 && memcmp(e->Name.Data + 1, step.Name, n) == 0;
}

xjsonvisitaction findKey(const xjsonscanevent *e, ptr user)
{
    auto *f = static_cast<KeyFind *>(user);
    // End events must not touch Matched, and elements deeper than the key cannot be it.
    if (e->Type == XJSON_SCAN_ARRAY_END || e->Type == XJSON_SCAN_OBJECT_END || e->Depth > f->Length)
        return XJSON_VISIT_NEXT;
    size_t d = e->Depth;
    if (d == 0) {
        f->Matched[0] = true;
        return XJSON_VISIT_NEXT;
    }
    bool same = false;
    // The root is depth 0, so the element at depth d answers to Path[d - 1]. Path holds one step
    // less than Length, the last being Key.
    if (d < f->Length)
        same = stepMatches(e, f->Path[d - 1]);
    else  // the key itself, as written: only names without escapes are found
        same = e->HasName && e->Name.Size == f->Key.Size + 2 && memcmp(e->Name.Data + 1, f->Key.Data, f->Key.Size) == 0;
    // Elements arrive in document order, so the entry above belongs to this element's parent. A
    // sibling that does not match overwrites the entry, which stops keys below it from being taken
    // for the one sought.
    f->Matched[d] = f->Matched[d - 1] && same;
    if (f->Matched[d] && d == f->Length) {
        f->At = e->Name.Data;
        return XJSON_VISIT_STOP;
    }
    return XJSON_VISIT_NEXT;
}

struct KeyCheck {
    const char *Source;
    const uint8_t *Text;  // the file's bytes, for positions; may be null
    size_t Size;
    bool TextTried;       // no (further) attempt to read the file
    bool TextOwned;
    // Path of the object being checked, without the key. It is shared through the recursion:
    // whoever adds a step must take it off again.
    PathStep Path[kPathSteps];
    size_t Length;
    // Counts notes as well as warnings.
    uint32_t Reported;

    // "path:line:column" of the key at Path + key, or just the path.
    void position(xstrview key, char *out, size_t size)
    {
        // The file is read when the first key is reported, so a configuration without unknown keys
        // costs no second read. TextTried is set first, so a failed read is not repeated for each
        // further key.
        if (!Text && !TextTried) {
            TextTried = true;
            Text = nuvoAppReadAll(Source, &Size);
            TextOwned = Text != nullptr;
            tuzClearError();
        }
        // Length + 1 counts the key as the last step. If the scan fails or does not find the key,
        // as with one written with escapes, only the path is printed.
        KeyFind f{Path, Length + 1, key, {}, nullptr};
        xjsonreadconfig config;
        if (Text && tuzJsonReadConfigInit(&config) &&
            tuzJsonScan(xstrview{reinterpret_cast<const char *>(Text), Size}, &config, findKey, &f) ==
                XJSON_VISIT_STOPPED &&
            f.At) {
            // Lines end at CR, LF or CR LF, as the reader counts them; columns are bytes.
            size_t line = 1, column = 1;
            for (const char *p = reinterpret_cast<const char *>(Text); p < f.At; ++p) {
                if (*p == '\r' || *p == '\n') {
                    if (*p == '\r' && p + 1 < f.At && p[1] == '\n')
                        ++p;
                    ++line;
                    column = 1;
                } else {
                    ++column;
                }
            }
            snprintf(out, size, "%s:%zu:%zu", Source, line, column);
        } else {
            snprintf(out, size, "%s", Source);
        }
        // A failed lookup only costs the position, so its error is cleared and cannot be taken for
        // one of a later call.
        tuzClearError();
    }

    void report(xstrview key, KeyLevel level, const char *where)
    {
        ++Reported;
        char at[NUVO_PATH_BUFFER + 48];
        position(key, at, sizeof at);
        // Limits the printed key to 200 bytes and gives the int that the precision argument needs;
        // the comparisons still use the whole key.
        int size = key.Size > 200 ? 200 : int(key.Size);
        if (const char *near = nearestKey(kKeySets[level], key)) {
            printf("[nuvo] warning: %s: unknown key \"%.*s\" %s; did you mean \"%s\"?\n", at, size, key.Data, where,
                   near);
            return;
        }
        // Tried only after the typo search found nothing near. For "port" in a host, the nearest
        // host key is "host" at two edits, too far for four bytes, so the message says the key is
        // read in a service.
        for (int other = 0; other < LEVEL_COUNT; ++other)
            if (other != level && keyIn(kKeySets[other], key)) {
                printf("[nuvo] warning: %s: key \"%.*s\" %s is read only %s\n", at, size, key.Data, where,
                       kKeySets[other].Place);
                return;
            }
        printf("[nuvo] note: %s: key \"%.*s\" %s is not a host setting; it stays for the application\n", at, size,
               key.Data, where);
    }

    // Reports the unknown keys of object; the object's own path is Path.
    void object(const xvalue *object, KeyLevel level, const char *where)
    {
        if (!tuzValueIs(object, XVALUE_OBJECT))
            return;
        size_t n = tuzValueCount(object);
        for (size_t i = 0; i < n; ++i) {
            xstrview key{};
            const xvalue *value = tuzValueObjectAt(object, i, &key);
            if (!keyIn(kKeySets[level], key)) {
                report(key, level, where);
                continue;
            }
            // Only nested objects whose keys the host knows are entered. The services,
            // host_default and hosts values were detached during parsing, so nuvoConfigCheckKeys
            // visits those itself.
            KeyLevel inner = LEVEL_COUNT;
            const char *name = nullptr;
            if (level == LEVEL_ROOT && tuzStrEqual(key, TUZ_STR_LITERAL("engine")))
                inner = LEVEL_ENGINE, name = "engine";
            else if (level == LEVEL_SERVICE && tuzStrEqual(key, TUZ_STR_LITERAL("window")))
                inner = LEVEL_WINDOW, name = "window";
            else if (level == LEVEL_HOST && tuzStrEqual(key, TUZ_STR_LITERAL("static")))
                inner = LEVEL_STATIC, name = "static";
            // Leaves room for the key's own step, so Path never holds more than five.
            if (inner == LEVEL_COUNT || Length + 1 >= kPathSteps)
                continue;
            char nested[NUVO_MESSAGE_SIZE];
            if (level == LEVEL_ROOT)
                snprintf(nested, sizeof nested, "in \"%s\"", name);
            else
                snprintf(nested, sizeof nested, "%.230s \"%s\"", where, name);
            // The step stays on the path just for the nested call. The text in nested lives in
            // this frame, which outlasts that call.
            Path[Length++] = PathStep{name, 0};
            this->object(value, inner, nested);
            --Length;
        }
    }
};

}  // namespace

extern "C" {

bool nuvoConfigLoad(const char *path, nuvoconfig *config)
{
    size_t size = 0;
    // The message of a failed read or parse must be that failure's own.
    tuzClearError();
    // The configuration is never served, whatever a static root covers.
    uint8_t *text = nuvoAppPrivateAddFile(path) ? nuvoAppReadAll(path, &size) : nullptr;
    if (!text && path && config) {
        // The file system's own words ("the virtual path was not found")
        // say too little about the one path a new user gets wrong.
        xerror *readError = tuzTakeError();
        xfileinfo info;
        const char *problem = nullptr;
        if (!nuvoAppStat(path, true, &info))
            problem = tuzErrorKind(tuzGetError()) == XERR_NOT_FOUND ? "does not exist" : nullptr;
        else if (info.Type == XFILE_TYPE_DIRECTORY)
            problem = "is a directory, not a file";
        tuzSetErrorTake(readError);
        if (problem) {
            // Called with no root to clear the configuration, which may be uninitialised memory,
            // before the clearer message replaces the one it wrote.
            nuvoConfigParse(path, nullptr, config);
            snprintf(config->Error, sizeof config->Error, "configuration file '%.200s' %s", path, problem);
            return false;
        }
    }
    // A null root goes on as it is: nuvoConfigParse builds its message from the pending error, so
    // nothing may clear that error in between.
    xvalue *root = text ? tuzJsonParse(xstrview{reinterpret_cast<const char *>(text), size}) : nullptr;
    tuzFree(text);
    return nuvoConfigParse(path, root, config);
}

// Takes root over in every case, even without a config. The config is overwritten unread, so it
// must not hold an earlier configuration, and after false it still has to go to nuvoConfigFree.
bool nuvoConfigParse(const char *source, xvalue *root, nuvoconfig *config)
{
    if (!config) {
        tuzValueRelease(root);
        return false;
    }
    memset(config, 0, sizeof *config);
    config->Root = root;
    Parse p{config};
    if (!tuzValueIs(root, XVALUE_OBJECT)) {
        // The pending error explains a missing root only. With a root of the wrong type it could
        // stem from something else, so a fixed text is used.
        const xerror *e = root ? nullptr : tuzGetError();
        xjsonlocation at;
        if (e && tuzJsonErrorLocation(e, &at))
            return p.failf("parse '%.200s' failed: line %zu, column %zu: %.200s", source ? source : "<memory>",
                           at.Line, at.Column, tuzErrorMessage(e));
        return p.failf("parse '%.200s' failed: %.240s", source ? source : "<memory>",
                       e ? tuzErrorMessage(e) : "root expect object");
    }
    // Fetched and not taken, so the object stays under Root with its unread keys for the later key
    // check. An absent engine or workers leaves the count at 0.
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
    // Detached so that Root keeps no server settings. A missing key gives null and fails the array
    // test below, while an empty array is accepted and yields no servers.
    xvalue *services = tuzValueObjectTake(root, view("services"));
    if (services && !p.own(services))
        return false;
    if (!tuzValueIs(services, XVALUE_ARRAY))
        return p.failf("field 'services' expect array");
    size_t count = tuzValueCount(services);
    if (count > 4294967294u)
        return p.failf("field 'services' has too many entries");
    if (count) {
        config->Servers = static_cast<NUVO_ServerInfo **>(tuzCalloc(count, sizeof(NUVO_ServerInfo *)));
        if (!config->Servers)
            return p.oom();
    }
    for (uint32_t i = 0; i < count; ++i)
        if (!p.server(i, tuzValueArrayGet(services, i)))
            return false;
    // Every record has passed the test for a required name by now, so strcmp gets no null.
    for (uint32_t i = 0; i < config->ServerCount; ++i)
        for (uint32_t j = i + 1; j < config->ServerCount; ++j)
            if (strcmp(config->Servers[i]->Name, config->Servers[j]->Name) == 0)
                return p.failf("duplicate server name '%s'", config->Servers[i]->Name);
    // Comes last, when the records and their hosts are complete; a null source is allowed.
    return p.resolvePaths(source);
}

// Custom is left alone because it borrows from a tree in Owned or Root.
void nuvoConfigHostFree(NUVO_HostInfo *host)
{
    if (!host)
        return;
    char *texts[] = {host->Name,    host->Host,   host->Path,   host->DevLang, host->DevFile,
                     host->TlsCA,   host->TlsCert, host->TlsKey, host->DevInc, host->DevLib};
    for (char *t : texts)
        tuzFree(t);
    if (auto *lock = static_cast<xmutex *>(host->RuntimeLock)) {
        tuzMutexUnit(lock);
        tuzFree(lock);
    }
    tuzFree(host);
}

// Copes with a half-read record: DefaultHost may still be null, and HostCount counts the slots
// filled, not those allocated. The generation is not touched.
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
        // A record that names another owner is left to that owner; freeing it here as well would
        // free it twice.
        if (!s->ConfigOwner || s->ConfigOwner == config)
            nuvoConfigServerFree(s);
    }
    tuzFree(config->Servers);
    // The trees go after the records, whose Custom pointers lead into them.
    for (uint32_t i = 0; i < config->OwnedCount; ++i)
        tuzValueRelease(config->Owned[i]);
    tuzFree(config->Owned);
    tuzValueRelease(config->Root);
    // Leaves zero counts and null pointers, so a repeated call finds nothing to free.
    memset(config, 0, sizeof *config);
}

bool nuvoConfigOwnerRetain(nuvoconfigowner *owner)
{
    if (!owner)
        return false;
    std::atomic_ref<int32_t> count(owner->Count);
    int32_t n = count.load(std::memory_order_relaxed);
    do {
        // A count that has reached 0 is refused, so an owner being freed cannot be revived; the
        // upper bound prevents overflow. The caller must make sure the owner's memory still
        // exists, as the count lives inside it.
        if (n < 1 || n > INT32_MAX - 1)
            return false;
    } while (!count.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
}

void nuvoConfigOwnerRelease(nuvoconfigowner *owner)
{
    if (!owner)
        return;
    std::atomic_ref<int32_t> count(owner->Count);
    int32_t n = count.load(std::memory_order_relaxed);
    do {
        // On failure the exchange reloads n, so this test runs against the current count each
        // time. Acquire-release order makes the other holders' earlier writes visible to the one
        // that frees.
        if (n <= 0)
            return;
    } while (!count.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel));
    // n is the count before the decrement, so 1 means this was the last reference.
    if (n != 1)
        return;
    nuvoconfig *config = &owner->Config;
    // nuvoConfigFree skips records that name an owner other than the configuration itself, so
    // those of this owner are relabelled first. Records of another owner keep their label and
    // survive.
    for (uint32_t i = 0; i < config->ServerCount; ++i)
        if (config->Servers[i]->ConfigOwner == owner)
            config->Servers[i]->ConfigOwner = config;
    nuvoConfigFree(config);
    tuzFree(owner);
}

// An absent key gives true and 0, so callers cannot tell it from a written 0. Unlike readInt the
// key stays in place, and message must hold NUVO_MESSAGE_SIZE bytes. On failure out remains 0.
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

// Two nulls are equal, but null and an empty text are not.
bool nuvoStrEqualOrNull(const char *a, const char *b) { return a && b ? strcmp(a, b) == 0 : a == b; }

// Compares settings only, not State or the lock. A null host equals nothing, not even another
// null. The two lists must name the fields in the same order, as they are compared by position.
bool nuvoHostConfigEqual(const NUVO_HostInfo *a, const NUVO_HostInfo *b)
{
    if (!a || !b || a->Enabled != b->Enabled)
        return false;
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

// A missing devlang counts as "c"; any other value means there is no script for the host.
bool nuvoHostHasScript(const NUVO_HostInfo *host)
{
    return host && !isEmpty(host->DevFile) && (!host->DevLang || strcmp(host->DevLang, "c") == 0);
}

uint32_t nuvoConfigCheckKeys(const char *source, const nuvoconfig *config, const uint8_t *text, size_t size)
{
    if (!config || !config->Root)
        return 0;
    // Without a source there is no file to read, and with text given there is no need, so in both
    // cases TextTried starts out true. Text from the caller is never marked as owned.
    KeyCheck check{source ? source : "<memory>", text, size, !source || text, false, {}, 0, 0};
    check.object(config->Root, LEVEL_ROOT, "at the top level");
    for (uint32_t i = 0; i < config->ServerCount; ++i) {
        const NUVO_ServerInfo *s = config->Servers[i];
        char where[NUVO_MESSAGE_SIZE];
        snprintf(where, sizeof where, "in service '%.80s'", s->Name);
        // The path is built by hand because these objects no longer hang under Root. It follows
        // the layout of the file, so index i must still be the service's place in the array; the
        // check has to run before any record is removed from Servers.
        check.Path[0] = PathStep{"services", 0};
        check.Path[1] = PathStep{nullptr, i};
        check.Length = 2;
        check.object(s->Custom, LEVEL_SERVICE, where);
        char host[NUVO_MESSAGE_SIZE];
        snprintf(host, sizeof host, "%.150s host_default", where);
        check.Path[2] = PathStep{"host_default", 0};
        check.Length = 3;
        check.object(s->DefaultHost->Custom, LEVEL_HOST, host);
        // Replaces the host_default step in the same slot; the index of each host goes behind it.
        check.Path[2] = PathStep{"hosts", 0};
        for (uint32_t j = 0; j < s->HostCount; ++j) {
            snprintf(host, sizeof host, "%.150s host '%.80s'", where, s->Hosts[j]->Name);
            check.Path[3] = PathStep{nullptr, j};
            check.Length = 4;
            check.object(s->Hosts[j]->Custom, LEVEL_HOST, host);
        }
    }
    // Frees the text only when position read it; the caller keeps its own.
    if (check.TextOwned)
        tuzFree(const_cast<uint8_t *>(check.Text));
    return check.Reported;
}

// A null value and an object with no keys left print nothing.
void nuvoConfigPrintCustom(const char *label, const xvalue *value)
{
    size_t size = 0;
    char *text = value ? tuzJsonStringify(value, false, &size) : nullptr;
    if (text && strcmp(text, "{}") != 0)
        printf("[nuvo] %s%s\n", label, text);
    tuzFree(text);
}

}  // extern "C"
