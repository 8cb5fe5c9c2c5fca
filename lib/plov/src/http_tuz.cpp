/* The HTTP transport's handle: a borrowed or private network engine, a
 * resolver and the TLS verifier built from a PEM bundle or the system store.
 * A private engine cannot always be retired at once; handles whose creation
 * failed while theirs was still alive wait on a process-wide list, under a
 * spin word, until plovHttpTuzCleanupPending retires them. */
#include <tuz/memory.h>
#include <tuz/thread.h>
#include <tuz/time.h>
#include <tuz/x509.h>

#include <atomic>
#include <cstring>

#include "http_tuz_internal.h"

namespace tuz::plov::http {

namespace {

// Microseconds, so 15 seconds; takes the place of a zero timeout in plovHttpTuzInit.
constexpr uint64_t kDefaultTimeout = 15000000;
constexpr uint64_t kInitCleanupTimeout = 30000000;
constexpr cstr kInitOp = "plovHttpTuzInit";
constexpr cstr kCleanupOp = "plovHttpTuzCleanup";
constexpr cstr kPendingOp = "plovHttpTuzCleanupPending";

/* ---- the pending list ---- */

struct PendingList {
    // 0 when free, 1 when held; guards Head and Count.
    std::atomic<uint32_t> Spin{0};
    plovhttptuz *Head = nullptr;
    // Includes handles a running plovHttpTuzCleanupPending has detached, so it can be above zero
    // while Head is null.
    size_t Count = 0;
};

PendingList gPending;

// Holds gPending.Spin for one scope. It does not nest: a second one on the same thread would spin
// forever.
class SpinLock {
public:
    SpinLock()
    {
        uint32_t expected = 0;
        while (!gPending.Spin.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
            // A failed exchange stores the value it saw, here 1; left so, the next try would match
            // a held lock and enter it.
            expected = 0;
            tuzThreadYield();
        }
    }
    ~SpinLock() { gPending.Spin.store(0, std::memory_order_release); }
    SpinLock(const SpinLock &) = delete;
    SpinLock &operator=(const SpinLock &) = delete;
};

/* ---- trust ---- */

xx509store *trustStore(cstr pem)
{
    if (!pem || !*pem)
        return tuzX509StoreSystem();
    xx509store *store = tuzX509StoreCreate();
    size_t added = 0;
    // A bundle that adds nothing counts as a failure, so init fails instead of building a verifier
    // over an empty store.
    if (store && tuzX509StoreAddPem(store, pem, strlen(pem), &added) && added)
        return store;
    tuzX509StoreFree(store);
    return nullptr;
}

bool verifierCreate(plovhttptuz *h, cstr pem)
{
    xx509store *store = trustStore(pem);
    if (!store)
        return false;
    xtlsverifierconfig config;
    bool ok = tuzTlsVerifierConfigInit(&config);
    config.Store = store; /* copied by the verifier */
    h->pVerifier = ok ? tuzTlsVerifierCreate(&config) : nullptr;
    tuzX509StoreFree(store);
    return h->pVerifier != nullptr;
}

bool engineStart(plovhttptuz *h)
{
    xnetengineconfig config;
    tuzNetEngineConfigInit(&config);
    h->pEngine = tuzNetEngineCreate(&config);
    if (!h->pEngine)
        return false;
    // Set before the start, so an engine that is created but fails to start is still retired by
    // cleanup.
    h->OwnsEngine = true;
    return tuzNetEngineStart(h->pEngine);
}

/* Retires the private engine until the deadline; true once it is gone. */
bool engineRetire(plovhttptuz *h, uint64_t timeout)
{
    if (workerRefused(h->pEngine, kCleanupOp))
        return false;
    uint64_t deadline = deadlineAfter(timeout);
    for (;;) {
        switch (tuzNetEngineTryDestroy(h->pEngine)) {
        case XNET_RETIRE_READY:
            h->pEngine = nullptr;
            h->OwnsEngine = false;
            return true;
        case XNET_RETIRE_ERROR: return false;
        case XNET_RETIRE_BUSY: break;
        }
        if (expired(deadline))
            return networkFail(kCleanupOp, "http transport engine still has live objects during cleanup");
        tuzSleep(1);
    }
}

bool cleanup(plovhttptuz *h, uint64_t timeout)
{
    KeepError keep;
    tuzClearError();
    if (h->pResolver)
        tuzNetResolverDestroy(h->pResolver);
    h->pResolver = nullptr;
    bool ok = true;
    // A borrowed engine is only forgotten. When a private one cannot be retired it is all the
    // handle still holds, and a repeated call works on that alone.
    if (h->OwnsEngine && h->pEngine)
        ok = engineRetire(h, timeout);
    else
        h->pEngine = nullptr;
    tuzTlsVerifierRelease(h->pVerifier);
    h->pVerifier = nullptr;
    return ok;
}

bool init(plovhttptuz *h, xnetengine *engine, cstr pem)
{
    if (!engine) {
        size_t pending = 0;
        // Polls once without waiting. A refusal here comes before the handle has an engine, so
        // plovHttpTuzCreate frees it rather than parking it.
        if (!plovHttpTuzCleanupPending(0, &pending) && pending) {
            tuzClearError();
            return raise(Code::Network, kInitOp, "http pending cleanup must finish before creating a private engine");
        }
    }
    h->pEngine = engine;
    xnetresolverconfig config;
    tuzNetResolverConfigInit(&config);
    h->pResolver = tuzNetResolverCreate(&config);
    // The private engine starts last, so a resolver or PEM failure leaves no engine to retire.
    if (h->pResolver && verifierCreate(h, pem) && (engine || engineStart(h)))
        return true;
    /* Keep the first error through the cleanup, then wrap it. */
    xerror *cause = tuzGetError() ? tuzErrorRef(tuzGetError()) : nullptr;
    uint64_t timeout = h->TimeoutUs;
    // Waits for the longer of the two: the default 15 s becomes 30 s, a given 60 s stays. The
    // result is not needed, since an engine that survives stays in the handle, where
    // plovHttpTuzCreate looks for it.
    cleanup(h, timeout > kInitCleanupTimeout ? timeout : kInitCleanupTimeout);
    h->TimeoutUs = timeout;
    tuzClearError();
    raise(Code::Network, kInitOp, "http transport init failed", cause);
    tuzErrorFree(cause);
    return false;
}

}  // namespace

// Takes over the handle, which must own a private engine and hold nothing else: the pending walk
// destroys just the engine and then frees the record.
void pendingPark(plovhttptuz *handle)
{
    SpinLock lock;
    handle->pNext = gPending.Head;
    gPending.Head = handle;
    gPending.Count++;
}

}  // namespace tuz::plov::http

using namespace tuz::plov;
using namespace tuz::plov::http;

extern "C" {

bool plovHttpTuzInit(plovhttptuz *pHttp, xnetengine *pEngine, cstr CaPem, uint64 Timeout)
{
    if (!pHttp)
        return argumentFail(kInitOp, "http transport: null argument");
    // Overwrites without releasing, so a handle still holding resources would leak them here.
    memset(pHttp, 0, sizeof *pHttp);
    pHttp->TimeoutUs = Timeout ? Timeout : kDefaultTimeout;
    return init(pHttp, pEngine, CaPem);
}

bool plovHttpTuzCleanup(plovhttptuz *pHttp) { return !pHttp || cleanup(pHttp, pHttp->TimeoutUs); }

bool plovHttpTuzUnit(plovhttptuz *pHttp) { return plovHttpTuzCleanup(pHttp); }

plovhttptuz *plovHttpTuzCreate(xnetengine *pEngine, cstr CaPem, uint64 Timeout)
{
    auto *h = static_cast<plovhttptuz *>(tuzCalloc(1, sizeof(plovhttptuz)));
    if (!h)
        return nullptr;
    if (plovHttpTuzInit(h, pEngine, CaPem, Timeout))
        return h;
    // The engine outlived init's cleanup; freeing the handle now would lose the last pointer to
    // it.
    if (h->OwnsEngine && h->pEngine) {
        pendingPark(h);
        return nullptr;
    }
    tuzFree(h);
    return nullptr;
}

void plovHttpTuzDestroy(plovhttptuz *pHttp)
{
    // After a failed cleanup the handle stays allocated and the caller's, so the call can be
    // repeated.
    if (!pHttp || !plovHttpTuzCleanup(pHttp))
        return;
    tuzSecureZero(pHttp, sizeof *pHttp);
    tuzFree(pHttp);
}

// Each pass detaches the whole list, tries every engine outside the lock, then puts back the
// handles that remain.
bool plovHttpTuzCleanupPending(uint64 Timeout, size_t *pPending)
{
    KeepError keep; /* a retirement error is dropped in favour of an earlier one */
    uint64_t deadline = Timeout ? deadlineAfter(Timeout) : 0;
    xerror *hard = nullptr;
    size_t remaining = 0;
    bool ok = false;
    for (;;) {
        plovhttptuz *list;
        {
            SpinLock lock;
            // Once detached, the handles belong to this call alone, so two callers never try the
            // same engine.
            list = gPending.Head;
            gPending.Head = nullptr;
        }
        plovhttptuz *kept = nullptr, *keptTail = nullptr;
        bool stop = false;
        while (list) {
            plovhttptuz *h = list;
            list = h->pNext;
            // After an error or the deadline, the rest of the list is carried over untouched.
            xnetretireresult r = stop ? XNET_RETIRE_BUSY : tuzNetEngineTryDestroy(h->pEngine);
            if (r == XNET_RETIRE_READY) {
                tuzSecureZero(h, sizeof *h);
                tuzFree(h);
                SpinLock lock;
                gPending.Count--;
                continue;
            }
            if (r == XNET_RETIRE_ERROR) {
                if (!hard)
                    hard = tuzTakeError();
                stop = true;
            }
            stop = stop || (Timeout && expired(deadline));
            // The old link may lead to a handle freed later in this pass.
            h->pNext = nullptr;
            (keptTail ? keptTail->pNext : kept) = h;
            keptTail = h;
        }
        {
            SpinLock lock;
            // Handles parked meanwhile go behind the kept ones. With A, B, C detached, B retired
            // and D parked, the list becomes A, C, D and Count goes 3, 4, 3 in some order.
            if (keptTail) {
                keptTail->pNext = gPending.Head;
                gPending.Head = kept;
            }
            remaining = gPending.Count;
        }
        if (!remaining) {
            ok = true;
            break;
        }
        // With a zero timeout, engines that are merely busy give false without raising an error.
        if (hard || !Timeout)
            break;
        if (expired(deadline)) {
            tuzClearError();
            raiseKind(XERR_TIMEOUT, Code::Network, kPendingOp, "http pending cleanup still has live objects");
            break;
        }
        tuzSleep(1);
    }
    if (pPending)
        *pPending = remaining;
    if (hard) {
        tuzSetError(hard);
        tuzErrorFree(hard);
    }
    return ok;
}

}  // extern "C"
