/* Proxy endpoints: the checks a configuration passes in a fixed order, the
 * authentication policy resolved once, and the one immutable block that
 * holds the host and the credentials and is wiped at the last release.
 * Also the host check shared by proxy hosts, handshake targets and proxy
 * dial targets, and the proxy's place in the ownership graph (a leaf). */
#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/proxy_internal.h"

#include <tuz/memory.h>

#include <cstring>
#include <new>

namespace {

constexpr cstr kCreate = "create-proxy";

// A null pointer is acceptable only with size zero, which keeps the later scans and copies away
// from null data.
bool viewValid(xbytesview v) { return v.Data || v.Size == 0; }

// Checks the views before anything reads their bytes, then the limits that depend on the proxy
// type.
bool credentialsValid(const xnetproxyconfig *c)
{
    if (!viewValid(c->Username) || !viewValid(c->Password)) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, kCreate, "proxy credentials contain an invalid view");
        return false;
    }
    if (c->Type == XNET_PROXY_SOCKS5 && (c->Username.Size > kSocks5NameMax || c->Password.Size > kSocks5NameMax)) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_PROXY_LIMIT, kCreate, "SOCKS5 credentials exceed the protocol limit");
        return false;
    }
    // Basic authentication joins name and password with a colon, so a colon in the name would move
    // the split. A password may contain one.
    if (c->Type == XNET_PROXY_HTTP_CONNECT && c->Username.Size &&
        memchr(c->Username.Data, ':', c->Username.Size)) {
        tuzNetRaise(XERR_VALUE, XNET_ERROR_PROXY_CONFIG, kCreate, "HTTP Basic proxy username contains a colon");
        return false;
    }
    return true;
}

// Turns the requested policy into the one that is stored, so a created proxy never carries AUTO.
// OPTIONAL is kept, but it needs credentials just as REQUIRED does.
bool resolveAuth(const xnetproxyconfig *c, xnetproxyauth *auth)
{
    // The range is tested on the raw number, before the value is used as an enum.
    int32_t raw = tuzEnumRaw(c->Auth);
    if (raw < 0 || raw > XNET_PROXY_AUTH_OPTIONAL) {
        tuzNetRaise(XERR_VALUE, XNET_ERROR_PROXY_CONFIG, kCreate, "proxy authentication policy is invalid");
        return false;
    }
    // Either part is enough: an empty username with a password still counts as credentials.
    bool credentials = c->Username.Size || c->Password.Size;
    *auth = (xnetproxyauth)raw;
    if (*auth == XNET_PROXY_AUTH_AUTO)
        *auth = credentials ? XNET_PROXY_AUTH_REQUIRED : XNET_PROXY_AUTH_NONE;
    // AUTO cannot fail here or in the next check, because it was resolved from the same flag. Only
    // an explicit policy can contradict the credentials.
    if (*auth != XNET_PROXY_AUTH_NONE && !credentials) {
        tuzNetRaise(XERR_VALUE, XNET_ERROR_PROXY_CONFIG, kCreate, "proxy authentication requires credentials");
        return false;
    }
    if (*auth == XNET_PROXY_AUTH_NONE && credentials) {
        tuzNetRaise(XERR_VALUE, XNET_ERROR_PROXY_CONFIG, kCreate,
                    "anonymous proxy policy cannot contain credentials");
        return false;
    }
    return true;
}

xnetproxy *proxyOf(const void *data) { return static_cast<xnetproxy *>(const_cast<void *>(data)); }

// Gives a snapshot of the count, and reports a null or already released proxy as not countable.
bool proxyCount(const void *data, size_t *count)
{
    if (!data || !count)
        return false;
    int32_t n = proxyOf(data)->RefCount.load(std::memory_order_acquire);
    if (n <= 0)
        return false;
    *count = (size_t)n;
    return true;
}

// A proxy owns no other node, so the visitor is not called and the result only confirms valid
// arguments.
bool proxyTrace(const void *data, tuzownershipvisitor visitor, ptr) { return data && visitor; }

// The address of this table also serves as the type tag that the adapter lookup compares.
const tuzownershipops kProxyOps = {.Count = proxyCount, .Trace = proxyTrace};

bool adapterHold(const void *data)
{
    // A failed retain raises an error, but the adapter reports failure through its result alone,
    // so the error state is set aside around the call.
    TuzErrorAside aside;
    return tuzNetProxyRetain(proxyOf(data)) != nullptr;
}
void adapterDrop(const void *data) { tuzNetProxyRelease(proxyOf(data)); }

}  // namespace

extern "C" {

// The operation and the empty-host message come from the caller, so the error names the right
// step. Size is checked before the scan, which bounds the scan.
bool tuzNetProxyHostCheck(xstrview host, cstr operation, cstr emptyMessage)
{
    if (!host.Data || host.Size == 0) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, operation, emptyMessage);
        return false;
    }
    if (host.Size > kProxyHostMax) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_PROXY_LIMIT, operation, "proxy host exceeds the configured network limit");
        return false;
    }
    // The host is later passed on as a C string, where "a.example" followed by a null byte and
    // more text would be dialled as "a.example".
    if (memchr(host.Data, 0, host.Size)) {
        tuzNetRaise(XERR_VALUE, XNET_ERROR_PROXY_CONFIG, operation, "proxy host contains a null byte");
        return false;
    }
    return true;
}

void tuzNetProxyConfigInit(xnetproxyconfig *config)
{
    if (!config) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, "init-proxy-config", "proxy config is null");
        return;
    }
    *config = xnetproxyconfig{};
    config->Type = XNET_PROXY_SOCKS5;
}

// Runs all checks before allocating, so a rejected config leaves nothing to undo. The result
// carries one reference owned by the caller and copies of the host and credentials, so the
// config's buffers need not outlive the call.
xnetproxy *tuzNetProxyCreate(const xnetproxyconfig *config)
{
    if (!config) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, kCreate, "proxy config or output is null");
        return nullptr;
    }
    const xnetproxyconfig &c = *config;
    int32_t type = tuzEnumRaw(c.Type);
    if (type != XNET_PROXY_SOCKS5 && type != XNET_PROXY_HTTP_CONNECT) {
        tuzNetRaise(XERR_VALUE, XNET_ERROR_PROXY_CONFIG, kCreate, "proxy type is unsupported");
        return nullptr;
    }
    if (!tuzNetProxyHostCheck(c.Host, kCreate, "proxy host is empty"))
        return nullptr;
    if (c.Port == 0) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_PROXY_CONFIG, kCreate, "proxy port is zero");
        return nullptr;
    }
    xnetproxyauth auth;
    if (!credentialsValid(&c) || !resolveAuth(&c, &auth))
        return nullptr;
    // A 9-byte host, a 4-byte username and a 6-byte password need the struct plus 9 + 1 + 4 + 6 =
    // 20 bytes. Each addition is checked, so a wrapped sum cannot lead to a short block.
    size_t size = sizeof(xnetproxy);
    if (!tuzSizeAddChecked(&size, c.Host.Size) || !tuzSizeAddChecked(&size, 1) ||
        !tuzSizeAddChecked(&size, c.Username.Size) || !tuzSizeAddChecked(&size, c.Password.Size)) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_PROXY_LIMIT, kCreate, "proxy allocation size overflows");
        return nullptr;
    }
    auto *p = static_cast<xnetproxy *>(tuzMalloc(size));
    if (!p)
        return nullptr;
    char *cursor = reinterpret_cast<char *>(p + 1);
    // Construction must come before the field writes, as it resets the whole header. The trailing
    // bytes are filled afterwards.
    new (p) xnetproxy{};
    // Relaxed order is enough while no other thread can know the pointer.
    p->RefCount.store(1, std::memory_order_relaxed);
    p->Type = (xnetproxytype)type;
    p->Port = c.Port;
    p->Auth = auth;
    // Kept because release needs the full length to wipe the trailing strings too.
    p->BlockSize = size;
    memcpy(cursor, c.Host.Data, c.Host.Size);
    // The terminator is outside Host.Size and lets Host.Data serve as a C string.
    cursor[c.Host.Size] = '\0';
    p->Host = xstrview{cursor, c.Host.Size};
    cursor += c.Host.Size + 1;
    // Packs the credentials back to back without terminators: after a 9-byte host, a 4-byte
    // username starts at offset 10 and the password at 14. Empty views skip the copy because their
    // pointer may be null.
    auto place = [&](xbytesview from) {
        if (from.Size)
            memcpy(cursor, from.Data, from.Size);
        xbytesview v{reinterpret_cast<const uint8_t *>(cursor), from.Size};
        cursor += from.Size;
        return v;
    };
    p->Username = place(c.Username);
    p->Password = place(c.Password);
    return p;
}

// Uses compare-and-swap instead of a plain add, so a count that reached zero is never raised again
// and INT32_MAX cannot overflow. A failed exchange reloads n, and both limits are tested again.
xnetproxy *tuzNetProxyRetain(xnetproxy *proxy)
{
    if (!proxy) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, "retain-proxy", "proxy is null");
        return nullptr;
    }
    int32_t n = proxy->RefCount.load(std::memory_order_relaxed);
    do {
        if (n <= 0 || n == INT32_MAX) {
            tuzNetRaise(XERR_STATE, XNET_ERROR_PROXY_CREATE, "retain-proxy", "proxy reference is invalid");
            return nullptr;
        }
    } while (!proxy->RefCount.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return proxy;
}

void tuzNetProxyRelease(xnetproxy *proxy)
{
    // Acquire-release ordering makes the other holders' accesses happen before the wipe by the
    // last one.
    if (!proxy || proxy->RefCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    tuzSecureZeroRaw(proxy, proxy->BlockSize);
    tuzFree(proxy);
}

// The views in info point into the proxy's block, credentials included, and are valid only while
// the caller keeps a reference.
bool tuzNetProxyInfo(const xnetproxy *proxy, xnetproxyinfo *info)
{
    if (!proxy || !info) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_PROXY_CONFIG, "get-proxy-info", "proxy or info output is null");
        return false;
    }
    *info = xnetproxyinfo{proxy->Type, proxy->Host, proxy->Port, proxy->Auth, proxy->Username, proxy->Password};
    return true;
}

// Takes no reference; the result merely pairs the pointer with its table.
tuzownershipref tuzNetProxyOwnership(const xnetproxy *proxy)
{
    return proxy ? tuzownershipref{proxy, &kProxyOps} : tuzownershipref{nullptr, nullptr};
}

const tuzownershipadapterv1 *tuzNetProxyOwnershipAdapterV1(tuzownershipref ref)
{
    size_t count;
    // The table is compared first, so data belonging to another type is never read as a proxy.
    if (ref.Ops != &kProxyOps || !proxyCount(ref.Data, &count))
        return nullptr;
    return &tuz::net::kLeafAdapter<adapterHold, adapterDrop>;
}

}  // extern "C"
