/* The client's configuration defaults, creation with its validation and
 * shared resources, owner and internal references, and the teardown after
 * the last internal reference. */
#include <new>

#include <tuz/memory.h>

#include "client/client_call_internal.h"
#include "http/exchange_internal.h"

namespace tuz::rimo {

namespace {

constexpr cstr kCreate = "create-http-client";
constexpr cstr kConfigure = "configure-http-client";

constexpr size_t kPoolMaxIdle = 128;
constexpr size_t kPoolMaxIdlePerOrigin = 8;
constexpr uint64 kPoolIdleTimeout = 90000000;
/* A response body arrives in bulk: receives grow up to what the largest
 * block of the worker's buffer pool holds, where the stream default of
 * 2 KiB costs a receive and a readable-byte query per 2 KiB. A short answer
 * still takes a 2 KiB block: receives start there and double while they
 * come back full. */
constexpr size_t kReadSize = 32768;

bool configureFail(cstr message) { return clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_CONFIG, kConfigure, message); }

/* Steps 3 to 8 of creation: every limit is checked, decoding limits even
 * when decoding is off, so switching it on later per call cannot fail. */
bool configValid(const rimoclientconfig &c)
{
    if (!c.Timeout || !c.IdleTimeout)
        return configureFail("HTTP client write size and timeout policies must be non-zero");
    if (!tuzNetDialConfigValid(&c.Dial))
        return clientWrap(RIMO_CLIENT_ERROR_CONFIG, XERR_ARGUMENT, kConfigure, "HTTP client Dial policy is invalid");
    if (!c.Call.WriteSize) {
        raise(XERR_ARGUMENT, RIMO1_CALL_DOMAIN, RIMO1_CALL_ERROR_ARGUMENT, "configure-http1-call",
              "HTTP/1 call write size must be non-zero");
        return clientWrap(RIMO_CLIENT_ERROR_CONFIG, XERR_ARGUMENT, kConfigure, "HTTP client transport policy is invalid");
    }
    if (!exchangeConfigCheck(c.Exchange))
        return clientWrap(RIMO_CLIENT_ERROR_CONFIG, XERR_ARGUMENT, kConfigure, "HTTP client response policy is invalid");
    constexpr uint32 kRedirectFlags =
        RIMO_REDIRECT_POST_TO_GET | RIMO_REDIRECT_FORWARD_CREDENTIALS | RIMO_REDIRECT_ALLOW_DOWNGRADE;
    if (c.Redirect.Flags & ~kRedirectFlags)
        return configureFail("HTTP redirect flags are invalid");
    if (!c.Decompress.MaxBody || c.Decompress.MaxCodings < 1 || c.Decompress.MaxCodings > RIMO_DECOMPRESS_CODINGS_MAX)
        return configureFail("HTTP decompression limits are invalid");
    return true;
}

/* The system roots, read once for the whole process by the first TLS
 * connection that needs them and shared by every client on system trust
 * from then on; never released. */
std::atomic<xtlsverifier *> gSystemVerifier{nullptr};
std::atomic<size_t> gSystemLoads{0};

xtlsverifier *loadSystemVerifier()
{
    gSystemLoads.fetch_add(1, std::memory_order_relaxed);
    xx509store *store = tuzX509StoreSystem();
    if (!store)
        return nullptr;
    xtlsverifier *verifier = nullptr;
    xtlsverifierconfig config;
    if (tuzTlsVerifierConfigInit(&config)) {
        config.Store = store;
        verifier = tuzTlsVerifierCreate(&config);
    }
    tuzX509StoreFree(store);
    return verifier;
}

/* A client gets its context and an explicit verifier now; the system store
 * waits for the first HTTPS connection, so a client that only speaks plain
 * HTTP never reads it. */
bool setUpTrust(rimoclient &c, const rimoclientconfig &config)
{
    c.tlsContext = config.TlsContext ? tuzTlsContextRetain(config.TlsContext) : tuzTlsContextCreate(nullptr);
    if (!c.tlsContext)
        return false;
    if (config.TlsVerifier) {
        c.tlsVerifier = tuzTlsVerifierRetain(config.TlsVerifier);
        return c.tlsVerifier != nullptr;
    }
    if (!config.SystemTrust)
        return clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_CONFIG, "configure-https-client",
                          "HTTPS client requires system trust or an explicit TLS verifier");
    return true;
}

void poolRetainClient(ptr client)
{
    // The pool retains only while it holds something of a live client.
    if (!clientTryRef(static_cast<rimoclient *>(client)))
        tuzClearError();
}

void poolReleaseClient(ptr client) { clientUnref(static_cast<rimoclient *>(client)); }

bool poolClientRunning(ptr client) { return clientState(static_cast<rimoclient *>(client)) == RIMO_CLIENT_RUNNING; }

void poolClosingRule(ptr client) { clientCloseCheck(static_cast<rimoclient *>(client)); }

constexpr PoolHooks kPoolHooks = {
    .retainClient = poolRetainClient,
    .releaseClient = poolReleaseClient,
    .clientRunning = poolClientRunning,
    .closingRule = poolClosingRule,
    .callCancelled = callPoolCancelled,
    .resume = callPoolResume,
    .resumeFailed = callPoolResumeFailed,
};

/* Steps 10 to 14; the caller wraps a failure and releases the client. */
bool setUpShared(rimoclient &c, xnetengine *engine, xnetresolver *resolver, const rimoclientconfig &config)
{
    if (config.Proxy && !(c.proxy = tuzNetProxyRetain(config.Proxy)))
        return false;
    const rimoclientpoolconfig &p = config.Pool;
    const PoolLimits limits = {p.MaxConnections, p.MaxConnectionsPerOrigin, p.MaxWaiting, p.MaxWaitingPerOrigin,
                               p.MaxIdle,        p.MaxIdlePerOrigin,        p.IdleTimeout};
    if (!(c.pool = poolCreate(engine, limits, &c, &kPoolHooks)))
        return false;
    if (!tuzNetEnginePin(engine))
        tuzClearError();
    else
        c.pinned = true;
    if (!c.pinned || tuzNetEngineState(engine) != XNET_ENGINE_RUNNING)
        return clientFail(XERR_STATE, RIMO_CLIENT_ERROR_CONFIG, kCreate, "HTTP client requires a running network engine");
    // An own resolver, with its threads, waits for the first name to look up.
    if (resolver) {
        c.resolver.store(resolver, std::memory_order_relaxed);
    } else {
        c.ownsResolver = true;
        c.dialLiterals = !config.Resolver.Lookup;
    }
    return setUpTrust(c, config);
}

void freeClient(rimoclient *c)
{
    poolDestroy(c->pool);
    if (c->tlsVerifier)
        tuzTlsVerifierRelease(c->tlsVerifier);
    if (c->tlsContext)
        tuzTlsContextRelease(c->tlsContext);
    if (c->proxy)
        tuzNetProxyRelease(c->proxy);
    if (xnetresolver *resolver = c->resolver.load(std::memory_order_acquire);
        resolver && c->ownsResolver && !tuzNetResolverDestroy(resolver))
        tuzClearError();
    if (c->pinned && !tuzNetEngineUnpin(c->engine))
        tuzClearError();
    c->~rimoclient();
    memset(static_cast<void *>(c), 0, sizeof *c);
    tuzFree(c);
}

rimoclient *create(xnetengine *engine, xnetresolver *resolver, bool borrowResolver, const rimoclientconfig *supplied)
{
    rimoclientconfig config;
    tuzHttpClientConfigInit(&config);
    if (supplied) {
        if (!extentValid(supplied, sizeof *supplied)) {
            clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_ARGUMENT, kCreate, "HTTP client config range is invalid");
            return nullptr;
        }
        memcpy(&config, supplied, sizeof config);
    }
    if (!engine || (borrowResolver && !resolver)) {
        clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_ARGUMENT, kCreate,
                   "HTTP client requires an engine and a valid resolver policy");
        return nullptr;
    }
    if (!configValid(config))
        return nullptr;
    void *memory = tuzCalloc(1, sizeof(rimoclient));
    if (!memory)
        return nullptr;
    auto *c = new (memory) rimoclient{};
    c->refs.store(1);
    c->owners.store(1);
    c->rotation.store(config.Dial.Affinity);
    c->state.store(RIMO_CLIENT_RUNNING);
    tuzSpinInit(&c->lock);
    c->engine = engine;
    c->config = config;
    // The frozen copy keeps no borrowed pointer: the retained ones live in
    // their own fields.
    c->config.Proxy = nullptr;
    c->config.TlsContext = nullptr;
    c->config.TlsVerifier = nullptr;
    c->config.Cookies = nullptr;
    if (!setUpShared(*c, engine, resolver, config)) {
        clientWrap(RIMO_CLIENT_ERROR_CONFIG, XERR_STATE, kCreate, "HTTP client shared resources could not be initialized");
        xerror *error = tuzTakeError();
        tuzHttpClientDestroy(c);
        tuzSetErrorTake(error);
        return nullptr;
    }
    return c;
}

}  // namespace

bool clientTryRef(rimoclient *client)
{
    if (client) {
        uint64_t n = client->refs.load(std::memory_order_relaxed);
        while (n && !client->refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel))
            ;
        if (n)
            return true;
    }
    return clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_ARGUMENT, "retain-http-client",
                      "HTTP client is null or already released");
}

void clientUnref(rimoclient *client)
{
    if (client->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        freeClient(client);
}

const xtlsverifier *clientVerifier(const rimoclient *client)
{
    if (client->tlsVerifier)
        return client->tlsVerifier;
    if (xtlsverifier *shared = gSystemVerifier.load(std::memory_order_acquire))
        return shared;
    // Two first connections at once may both read the store; one copy stays.
    xtlsverifier *loaded = loadSystemVerifier();
    if (!loaded)
        return nullptr;
    xtlsverifier *expected = nullptr;
    if (gSystemVerifier.compare_exchange_strong(expected, loaded, std::memory_order_acq_rel))
        return loaded;
    tuzTlsVerifierRelease(loaded);
    return expected;
}

size_t systemTrustLoads() { return gSystemLoads.load(std::memory_order_relaxed); }

xnetresolver *clientResolver(rimoclient *client)
{
    if (xnetresolver *resolver = client->resolver.load(std::memory_order_acquire))
        return resolver;
    xnetresolver *made = tuzNetResolverCreate(&client->config.Resolver);
    if (!made)
        return nullptr;
    xnetresolver *expected = nullptr;
    if (client->resolver.compare_exchange_strong(expected, made, std::memory_order_acq_rel))
        return made;
    if (!tuzNetResolverDestroy(made))
        tuzClearError();
    return expected;
}

xnetworker *clientNextWorker(rimoclient *client)
{
    uint32_t count = tuzNetEngineWorkerCount(client->engine);
    if (!count) {
        clientFail(XERR_STATE, RIMO_CLIENT_ERROR_CONFIG, "run-http-client", "HTTP client engine has no active worker");
        return nullptr;
    }
    uint64_t turn = client->rotation.fetch_add(1, std::memory_order_relaxed);
    return tuzNetEngineWorker(client->engine, uint32_t(turn % count));
}

}  // namespace tuz::rimo

using namespace tuz::rimo;

extern "C" {

bool tuzHttpClientPoolConfigInit(rimoclientpoolconfig *pConfig)
{
    if (!pConfig)
        return clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_POOL, "init-http-client-pool-config",
                          "HTTP client pool config is null");
    if (!extentValid(pConfig, sizeof *pConfig))
        return clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_POOL, "init-http-client-pool-config",
                          "HTTP client pool config range is invalid");
    rimoclientpoolconfig c{};
    c.MaxIdle = kPoolMaxIdle;
    c.MaxIdlePerOrigin = kPoolMaxIdlePerOrigin;
    c.IdleTimeout = kPoolIdleTimeout;
    memcpy(pConfig, &c, sizeof c);
    return true;
}

bool tuzHttpClientConfigInit(rimoclientconfig *pConfig)
{
    if (!pConfig || !extentValid(pConfig, sizeof *pConfig))
        return clientFail(XERR_ARGUMENT, RIMO_CLIENT_ERROR_ARGUMENT, "init-http-client-config",
                          "HTTP client config range is invalid");
    // Built aligned, then copied: the caller's record may be unaligned.
    rimoclientconfig c{};
    tuzNetResolverConfigInit(&c.Resolver);
    tuzNetDialConfigInit(&c.Dial);
    c.Dial.Stream.ReadSize = kReadSize;
    tuzHttp1CallConfigInit(&c.Call);
    tuzHttp1ExchangeConfigInit(&c.Exchange);
    c.Timeout = RIMO_CLIENT_TIMEOUT_DEFAULT;
    c.IdleTimeout = RIMO_CLIENT_IDLE_TIMEOUT_DEFAULT;
    tuzHttpRedirectConfigInit(&c.Redirect);
    tuzHttpDecompressConfigInit(&c.Decompress);
    tuzHttpClientPoolConfigInit(&c.Pool);
    tuzTlsStreamConfigInit(&c.TlsStream);
    c.SystemTrust = true;
    memcpy(pConfig, &c, sizeof c);
    return true;
}

rimoclient *tuzHttpClientCreate(xnetengine *pEngine, const rimoclientconfig *pConfig)
{
    return create(pEngine, nullptr, false, pConfig);
}

rimoclient *tuzHttpClientCreateWithResolver(xnetengine *pEngine, xnetresolver *pResolver,
                                            const rimoclientconfig *pConfig)
{
    return create(pEngine, pResolver, true, pConfig);
}

rimoclient *tuzHttpClientCreateTls(xnetengine *pEngine, const xtlscontext *pContext, const xtlsverifier *pVerifier)
{
    rimoclientconfig config;
    tuzHttpClientConfigInit(&config);
    config.TlsContext = pContext;
    config.TlsVerifier = pVerifier;
    config.SystemTrust = pVerifier == nullptr;
    return create(pEngine, nullptr, false, &config);
}

rimoclient *tuzHttpClientRef(rimoclient *pClient)
{
    if (!clientTryRef(pClient))
        return nullptr;
    uint64_t n = pClient->owners.load(std::memory_order_relaxed);
    while (n && !pClient->owners.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel))
        ;
    if (!n) {
        clientUnref(pClient);
        clientFail(XERR_STATE, RIMO_CLIENT_ERROR_ARGUMENT, "retain-http-client",
                   "HTTP client has no remaining public owner");
        return nullptr;
    }
    return pClient;
}

void tuzHttpClientDestroy(rimoclient *pClient)
{
    if (!pClient)
        return;
    if (pClient->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // The drain refuses only an aborting client, which closes anyway.
        ErrorAside aside;
        tuzHttpClientDrain(pClient);
    }
    clientUnref(pClient);
}

xnetengine *tuzHttpClientEngine(const rimoclient *pClient) { return pClient ? pClient->engine : nullptr; }

const xnetproxy *tuzHttpClientProxy(const rimoclient *pClient) { return pClient ? pClient->proxy : nullptr; }

}  // extern "C"
