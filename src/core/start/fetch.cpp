/* The host's bounded, blocking outbound HTTP request. Applications see only
 * the versioned records of nuvobase.h; behind them an HTTP client runs the
 * call on the host's engine while the calling thread waits, so a worker of
 * that engine is refused. Plain fetches share two pooled clients (ordinary
 * and public-only) made on first use under the fetch mutex; fetches that
 * follow redirects or decode bodies get a client of their own, since those
 * settings belong to the client.
 *
 * Public-only fetches resolve through a lookup that keeps public addresses
 * only. Every host such a fetch dials (numeric ones and redirect targets
 * included) passes through it, and the dial connects to the kept list:
 * there is no second resolution to race. It runs on resolver threads and
 * touches no host state. */
#include "core/host_internal.h"

#include <tuz/error.h>
#include <tuz/http1.h>
#include <tuz/http_client.h>
#include <tuz/http_exchange.h>
#include <tuz/http_message.h>
#include <tuz/memory.h>
#include <tuz/sync.h>
#include <tuz/thread.h>
#include <tuz/time.h>
#include <tuz/tls_codec.h>

#include <atomic>
#include <cstring>

namespace {

constexpr const char *kDomain = "nuvo.fetch";
constexpr uint32_t kPrefixSizes[] = {72, 96, 112};
constexpr size_t kMethodLimit = 16;
// Unix epoch in the calendar clock's microseconds since year 1.
constexpr int64_t kUnixEpochMicros = 62135596800000000;
enum SharedKind { kOrdinary = 0, kPublicOnly = 1 };

// The running service: set while the engine runs. Entering fetches are
// counted, so the stop can wait until no fetch still looks at the
// configuration or its mutex before it releases them.
std::atomic<nuvoconfig *> g_service{nullptr};
std::atomic<uint32_t> g_entering{0};

void raise(xerrkind kind, nuvo_fetch_error code, const char *operation, const char *message,
           const xerror *cause = nullptr)
{
    xerrordesc desc{};
    desc.Kind = kind;
    desc.Code = code;
    desc.Domain = kDomain;
    desc.Operation = operation;
    desc.Message = message;
    desc.Cause = cause;
    if (xerror *error = tuzErrorBuild(&desc))
        tuzSetErrorTake(error);
}

bool invalid(xerrkind kind, const char *message)
{
    raise(kind, NUVO_FETCH_ERROR_ARGUMENT, "validate", message);
    return false;
}

bool publicV4(const uint8_t *a)
{
    if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224)
        return false;
    if (a[0] == 100 && a[1] >= 64 && a[1] <= 127)
        return false;
    if (a[0] == 169 && a[1] == 254)
        return false;
    if (a[0] == 172 && a[1] >= 16 && a[1] <= 31)
        return false;
    if (a[0] == 192 && ((a[1] == 0 && (a[2] == 0 || a[2] == 2)) || a[1] == 168))
        return false;
    if (a[0] == 198 && (a[1] == 18 || a[1] == 19 || (a[1] == 51 && a[2] == 100)))
        return false;
    return !(a[0] == 203 && a[1] == 0 && a[2] == 113);
}

// Global unicast only, without the documentation, Teredo-style and 6to4
// blocks; an IPv4-mapped address is judged as the IPv4 address it carries.
bool publicAddress(const xnetaddr &address)
{
    if (address.Family == XNET_FAMILY_IPV4)
        return publicV4(address.Address);
    if (address.Family != XNET_FAMILY_IPV6)
        return false;
    if (tuzNetAddrIsMapped(&address)) {
        xnetaddr v4;
        if (!tuzNetAddrUnmap(&address, &v4)) {
            tuzClearError();
            return false;
        }
        return publicV4(v4.Address);
    }
    const uint8_t *a = address.Address;
    if (a[0] < 0x20 || a[0] > 0x3F)
        return false;
    if (a[0] == 0x20 && a[1] == 0x01 && (a[2] == 0 || a[2] == 1))
        return false;
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8)
        return false;
    return !(a[0] == 0x20 && a[1] == 0x02);
}

bool wraps(const void *data, size_t size) { return size > UINTPTR_MAX - reinterpret_cast<uintptr_t>(data); }

bool tokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return c && strchr("!#$%&'*+-.^_`|~", c);
}

// The fields of the caller's version, and everything later zeroed.
struct Request {
    NUVO_FetchRequest Fields;
    const char *Method;
    size_t UrlSize;
};

bool validateHeaders(const NUVO_FetchRequest &r)
{
    if (!r.HeaderCount)
        return true;
    if (r.HeaderCount > SIZE_MAX / sizeof(NUVO_FetchHeader) ||
        wraps(r.Headers, r.HeaderCount * sizeof(NUVO_FetchHeader)))
        return invalid(XERR_ARGUMENT, "fetch request header array is invalid");
    size_t total = 0;
    for (size_t i = 0; i < r.HeaderCount; ++i) {
        const NUVO_FetchHeader &h = r.Headers[i];
        if (!h.Name || !h.Value)
            return invalid(XERR_ARGUMENT, "fetch header name and value are required");
        size_t name = strnlen(h.Name, NUVO_FETCH_HEADER_BYTES_LIMIT + 1);
        size_t value = strnlen(h.Value, NUVO_FETCH_HEADER_BYTES_LIMIT + 1);
        if (!name || name > NUVO_FETCH_HEADER_BYTES_LIMIT || value > NUVO_FETCH_HEADER_BYTES_LIMIT)
            return invalid(XERR_RANGE, "fetch request header exceeds the SDK limit");
        // Each part is at most the limit, so the sums cannot overflow.
        total += name + value;
        if (total > NUVO_FETCH_HEADER_BYTES_LIMIT)
            return invalid(XERR_RANGE, "fetch request headers exceed the SDK limit");
    }
    return true;
}

bool validate(const NUVO_FetchRequest *request, Request *out)
{
    constexpr const char *kInvalid = "invalid bounded fetch request";
    if (!request || wraps(request, kPrefixSizes[0]))
        return invalid(XERR_ARGUMENT, kInvalid);
    const NUVO_FetchRequest &in = *request;
    if (in.Size < kPrefixSizes[0] || in.Version < 1 || in.Version > NUVO_FETCH_REQUEST_VERSION || !in.Url ||
        !*in.Url || in.Timeout == 0 || in.Timeout > NUVO_FETCH_TIMEOUT_LIMIT || in.IdleTimeout == 0 ||
        in.IdleTimeout > NUVO_FETCH_TIMEOUT_LIMIT || in.MaxBodyBytes == 0 || in.MaxBodyBytes > NUVO_FETCH_BODY_LIMIT ||
        in.MaxRedirects > NUVO_FETCH_REDIRECT_LIMIT || in.Flags > NUVO_FETCH_FLAGS_V1 ||
        in.HeaderCount > NUVO_FETCH_HEADER_LIMIT || (in.HeaderCount && !in.Headers))
        return invalid(XERR_ARGUMENT, kInvalid);

    // Only the caller's prefix is read: later fields may not exist.
    memset(&out->Fields, 0, sizeof out->Fields);
    const uint32_t prefix = kPrefixSizes[in.Version - 1];
    if (in.Size < prefix || wraps(request, prefix))
        return invalid(XERR_ARGUMENT, "invalid bounded fetch request body");
    memcpy(&out->Fields, request, prefix);
    NUVO_FetchRequest &r = out->Fields;
    out->Method = "GET";
    if (in.Version >= 2) {
        if (r.BodySize > NUVO_FETCH_BODY_LIMIT || (r.BodySize && (!r.Body || wraps(r.Body, r.BodySize))))
            return invalid(XERR_ARGUMENT, "invalid bounded fetch request body");
        if (r.Method) {
            size_t n = strnlen(r.Method, kMethodLimit + 1);
            bool token = n >= 1 && n <= kMethodLimit;
            for (size_t i = 0; token && i < n; ++i)
                token = tokenChar(r.Method[i]);
            if (!token)
                return invalid(XERR_ARGUMENT, "invalid fetch request method");
            out->Method = r.Method;
        }
    }
    out->UrlSize = strnlen(r.Url, NUVO_FETCH_URL_LIMIT + 1);
    if (out->UrlSize > NUVO_FETCH_URL_LIMIT)
        return invalid(XERR_RANGE, "fetch URL exceeds the SDK limit");
    return validateHeaders(r);
}

// Holds the service's configuration for the caller while it takes what it
// needs; the stop waits for every holder.
class ServiceEntry {
public:
    ServiceEntry()
    {
        g_entering.fetch_add(1);
        config_ = g_service.load();
    }
    ~ServiceEntry() { g_entering.fetch_sub(1); }
    ServiceEntry(const ServiceEntry &) = delete;
    ServiceEntry &operator=(const ServiceEntry &) = delete;
    nuvoconfig *config() const { return config_; }

private:
    nuvoconfig *config_;
};

void applyPoolSettings(rimoclientpoolconfig *pool)
{
    pool->MaxConnections = 24;
    pool->MaxConnectionsPerOrigin = 8;
    pool->MaxWaiting = 48;
    pool->MaxWaitingPerOrigin = 16;
    pool->MaxIdle = 12;
    pool->MaxIdlePerOrigin = 4;
    pool->IdleTimeout = 15000000;
}

// A client reference for this fetch: a private client, or a reference on
// the shared one of the fetch's kind, made on first use.
rimoclient *acquireClient(nuvoconfig *config, const NUVO_FetchRequest &r, rimoclientconfig *settings)
{
    if ((r.Flags & (NUVO_FETCH_FOLLOW_REDIRECTS | NUVO_FETCH_DECOMPRESS)) || !config->FetchMutex)
        return tuzHttpClientCreate(config->Engine, settings);
    applyPoolSettings(&settings->Pool);
    const int kind = (r.Flags & NUVO_FETCH_PUBLIC_ADDRESSES_ONLY) ? kPublicOnly : kOrdinary;
    tuzMutexLock(config->FetchMutex);
    auto *shared = static_cast<rimoclient *>(config->FetchClients[kind]);
    if (!shared && (shared = tuzHttpClientCreate(config->Engine, settings)))
        config->FetchClients[kind] = shared;
    rimoclient *client = shared ? tuzHttpClientRef(shared) : nullptr;
    tuzMutexUnlock(config->FetchMutex);
    return client;
}

rimorequest *buildRequest(const Request &request)
{
    const NUVO_FetchRequest &r = request.Fields;
    rimorequest *built = tuzHttpRequestCreate(xstrview{request.Method, strlen(request.Method)},
                                              xstrview{r.Url, request.UrlSize});
    if (!built)
        return nullptr;
    // An empty content type: the body goes without a Content-Type field.
    const xbytesview body{static_cast<const uint8_t *>(r.Body), r.BodySize};
    bool ok = !r.BodySize || tuzHttpRequestSetBytes(built, body, xstrview{"", 0});
    for (size_t i = 0; ok && i < r.HeaderCount; ++i) {
        const NUVO_FetchHeader &h = r.Headers[i];
        ok = tuzHttpRequestAddHeader(built, xstrview{h.Name, strlen(h.Name)}, xstrview{h.Value, strlen(h.Value)});
    }
    if (!ok) {
        tuzHttpRequestDestroy(built);
        return nullptr;
    }
    return built;
}

// A NUL-terminated copy of size bytes (data may be NULL when size is 0).
template <class T>
T *copyTerminated(const void *data, size_t size)
{
    auto *copy = static_cast<T *>(tuzMalloc(size + 1));
    if (copy) {
        if (size)
            memcpy(copy, data, size);
        copy[size] = 0;
    }
    return copy;
}

enum class Fill { Done, Failed, Invalid };

Fill fillResponse(const rimoresponse *resp, const NUVO_FetchRequest &r, NUVO_FetchResponse *out)
{
    xbytesview body = tuzHttpResponseBody(resp);
    xstrview url = tuzHttpResponseUrl(resp);
    if (body.Size > r.MaxBodyBytes || (body.Size && !body.Data) || (url.Size && !url.Data))
        return Fill::Invalid;
    out->FinalUrl = copyTerminated<char>(url.Data, url.Size);
    out->Body = copyTerminated<uint8_t>(body.Data, body.Size);
    if (!out->FinalUrl || !out->Body)
        return Fill::Failed;
    if (const rimofield *type = tuzHttpResponseHeader(resp, xstrview{"Content-Type", 12})) {
        if (!(out->ContentType = copyTerminated<char>(type->Value.Data, type->Value.Size)))
            return Fill::Failed;
    }
    out->Size = sizeof *out;
    out->Version = NUVO_FETCH_RESPONSE_VERSION;
    out->Status = tuzHttpResponseStatus(resp);
    out->Redirects = uint32_t(tuzHttpResponseRedirects(resp));
    out->BodySize = body.Size;
    out->FetchedAt = tuzNow() * 1000 - kUnixEpochMicros;
    return Fill::Done;
}

void observeHeaders(const rimoresponse *resp, const NUVO_FetchRequest &r)
{
    if (r.Version < 3 || !r.OnResponseHeader)
        return;
    const uint16_t status = tuzHttpResponseStatus(resp);
    for (size_t i = 0, n = tuzHttpResponseHeaderCount(resp); i < n; ++i)
        if (const rimofield *f = tuzHttpResponseHeaderAt(resp, i))
            r.OnResponseHeader(r.ResponseHeaderData, status, f->Name, f->Value);
}

// The peer stopped before a complete response: a plain end of input, or a
// TLS stream whose transport ended without close_notify once the exchange
// ran (the same cut, seen through TLS; a handshake cut stays a transport
// failure).
bool cutShort(const xerror *cause)
{
    return tuzErrorFind(cause, "tuz.http.exchange", RIMO1_EXCHANGE_ERROR_UNEXPECTED_EOF) ||
           tuzErrorFind(cause, "tuz.http1", RIMO1_ERROR_BODY_INCOMPLETE) ||
           (tuzErrorFind(cause, RIMO1_CALL_DOMAIN, RIMO1_CALL_ERROR_TRANSPORT) &&
            tuzErrorFind(cause, TUZ_TLS_DOMAIN, XTLS_ERROR_TRUNCATED));
}

// The underlying failure of the client, the request or a copy, wrapped with
// the code the application can act on.
void raiseFailed()
{
    xerror *cause = tuzTakeError();
    xerrkind kind = cause && tuzErrorKind(cause) != XERR_NONE ? tuzErrorKind(cause) : XERR_INTERNAL;
    nuvo_fetch_error code = NUVO_FETCH_ERROR_TRANSPORT;
    if (cutShort(cause))
        code = NUVO_FETCH_ERROR_INCOMPLETE;
    else if (kind == XERR_MEMORY)
        code = NUVO_FETCH_ERROR_MEMORY;
    raise(kind, code, "fetch", "bounded HTTP request failed", cause);
    tuzErrorFree(cause);
}

// The client configuration of the fetch (the shared clients keep that of
// the fetch that made them; every call overrides its limits).
bool configure(const NUVO_FetchRequest &r, rimoclientconfig *settings)
{
    if (!tuzHttpClientConfigInit(settings))
        return false;
    settings->Timeout = r.Timeout;
    settings->IdleTimeout = r.IdleTimeout;
    settings->Redirect.MaxHops = r.MaxRedirects;
    settings->Decompress.Enabled = (r.Flags & NUVO_FETCH_DECOMPRESS) != 0;
    settings->Decompress.MaxBody = r.MaxBodyBytes;
    if (r.Flags & NUVO_FETCH_PUBLIC_ADDRESSES_ONLY) {
        settings->Resolver.Lookup = nuvoFetchCheckPublic;
        settings->Resolver.LookupData = nullptr;
    }
    return true;
}

bool unavailable(const char *message)
{
    raise(XERR_STATE, NUVO_FETCH_ERROR_UNAVAILABLE, "fetch", message);
    return false;
}

// Steps after validation; false with the current error set.
bool run(const Request &request, NUVO_FetchResponse *response)
{
    const NUVO_FetchRequest &r = request.Fields;
    struct Held {
        rimoclient *Client = nullptr;
        rimorequest *Request = nullptr;
        rimoresult *Result = nullptr;
        // Releasing keeps the failure being reported.
        ~Held()
        {
            xerror *failure = tuzTakeError();
            if (Result)
                tuzHttpResultDestroy(Result);
            if (Request)
                tuzHttpRequestDestroy(Request);
            if (Client)
                tuzHttpClientDestroy(Client);
            tuzClearError();
            if (failure)
                tuzSetErrorTake(failure);
        }
    } held;
    {
        // The engine stays up while the entry is held; the client pins it.
        ServiceEntry entry;
        nuvoconfig *config = entry.config();
        if (!config || !config->Engine)
            return unavailable("nuvo network engine is unavailable");
        if (tuzNetEngineCurrent(config->Engine))
            return unavailable("bounded fetch cannot block an nuvo network worker");
        rimoclientconfig settings;
        if (!configure(r, &settings) || !(held.Client = acquireClient(config, r, &settings))) {
            raiseFailed();
            return false;
        }
    }
    if (!(held.Request = buildRequest(request))) {
        raiseFailed();
        return false;
    }

    rimocalloptions options;
    tuzHttpCallOptionsInit(&options);
    options.Cancel = r.Cancel;
    options.Timeout = r.Timeout;
    options.IdleTimeout = r.IdleTimeout;
    options.ResponseBodyLimit = r.MaxBodyBytes;
    options.Redirect = (r.Flags & NUVO_FETCH_FOLLOW_REDIRECTS) ? RIMO_REDIRECT_FOLLOW : RIMO_REDIRECT_MANUAL;
    options.Decompress = (r.Flags & NUVO_FETCH_DECOMPRESS) ? RIMO_DECOMPRESS_AUTO : RIMO_DECOMPRESS_RAW;
    if (!(held.Result = tuzHttpClientDoSync(held.Client, held.Request, &options))) {
        raiseFailed();
        return false;
    }
    const rimoresponse *resp = tuzHttpResultResponse(held.Result);
    if (!resp) {
        raise(XERR_PROTOCOL, NUVO_FETCH_ERROR_RESPONSE, "fetch", "HTTP client completed without a response");
        return false;
    }
    switch (fillResponse(resp, r, response)) {
    case Fill::Done: break;
    case Fill::Invalid:
        raise(XERR_PROTOCOL, NUVO_FETCH_ERROR_RESPONSE, "fetch", "HTTP client returned an invalid bounded response");
        return false;
    case Fill::Failed:
        raiseFailed();
        return false;
    }
    observeHeaders(resp, r);
    return true;
}

}  // namespace

extern "C" {

xnetaddrlist *nuvoFetchFilterPublic(const xnetaddrlist *list)
{
    size_t count = tuzNetAddrListCount(list);
    auto *kept = count <= SIZE_MAX / sizeof(xnetaddr)
                     ? static_cast<xnetaddr *>(tuzMalloc(count ? count * sizeof(xnetaddr) : 1))
                     : nullptr;
    size_t n = 0;
    for (size_t i = 0; kept && i < count; ++i)
        if (const xnetaddr *a = tuzNetAddrListGet(list, i); a && publicAddress(*a))
            kept[n++] = *a;
    xnetaddrlist *result = nullptr;
    if (kept && n == 0)
        raise(XERR_PERMISSION, NUVO_FETCH_ERROR_TRANSPORT, "resolve",
              "fetch target did not resolve to a public address");
    else if ((!kept || !(result = tuzNetAddrListCreate(kept, n))) && !tuzGetError())
        raise(XERR_MEMORY, NUVO_FETCH_ERROR_MEMORY, "resolve", "failed to filter fetch target addresses");
    if (kept)
        tuzFree(kept);
    return result;
}

xnetaddrlist *nuvoFetchCheckPublic(const char *host, xnetfamily family, void *)
{
    xnetaddrlist *system = tuzNetLookup(host, family);
    if (!system)
        return nullptr;
    xnetaddrlist *kept = nuvoFetchFilterPublic(system);
    tuzNetAddrListDestroy(system);
    return kept;
}

void nuvoFetchServiceStart(nuvoconfig *config) { g_service.store(config); }

void nuvoFetchServiceStop(nuvoconfig *config)
{
    if (!config || g_service.load() != config)
        return;
    g_service.store(nullptr);
    // Fetches already admitted only take a client reference; they are gone
    // from the configuration within moments.
    while (g_entering.load() != 0)
        tuzThreadYield();
    rimoclient *clients[2] = {};
    if (config->FetchMutex)
        tuzMutexLock(config->FetchMutex);
    for (int i = 0; i < 2; ++i) {
        clients[i] = static_cast<rimoclient *>(config->FetchClients[i]);
        config->FetchClients[i] = nullptr;
    }
    if (config->FetchMutex)
        tuzMutexUnlock(config->FetchMutex);
    // Fetches still running keep their own references until they return.
    for (rimoclient *client : clients)
        tuzHttpClientDestroy(client);
}

bool nuvoFetch(const NUVO_FetchRequest *request, NUVO_FetchResponse *response)
{
    tuzClearError();
    if (!response || wraps(response, sizeof *response)) {
        raise(XERR_ARGUMENT, NUVO_FETCH_ERROR_ARGUMENT, "validate", "fetch response storage is invalid");
        return false;
    }
    memset(response, 0, sizeof *response);
    Request validated;
    if (!validate(request, &validated))
        return false;

    if (!run(validated, response)) {
        xerror *error = tuzTakeError();
        nuvoFetchResponseUnit(response);
        tuzSetErrorTake(error);
        return false;
    }
    tuzClearError();
    return true;
}

void nuvoFetchResponseUnit(NUVO_FetchResponse *response)
{
    if (!response)
        return;
    tuzFree(response->FinalUrl);
    tuzFree(response->ContentType);
    tuzFree(response->Body);
    memset(response, 0, sizeof *response);
}

}  // extern "C"
