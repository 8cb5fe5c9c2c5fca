/* Reference-count primitives and the ownership mutation domain. Every count
 * or edge change of an ownership-graph object runs inside a mutation scope; an
 * inspector freezes the domain without waiting: the freeze is admitted only
 * when no mutation scope is active anywhere at one moment.
 *
 * A mutation raises its thread's count, then looks for a freeze; a freeze
 * claims the admission word, then looks at every count: the store-then-load
 * handshake guarantees at least one side sees the other. Where the kernel
 * offers a process-wide barrier, each thread counts in its own slot record
 * with plain stores and the (rare) freeze pays for the barrier, so entry costs
 * no locked instruction. Otherwise, and for threads past their exit teardown,
 * the count lives in one of 64 stripes (by thread id) changed by sequentially
 * consistent read-modify-writes. */
#include <atomic>
#include <cstdlib>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "platform/sched.h"
#include "platform/slots.h"
#include "core/spin_internal.h"

namespace {

constexpr int kStripes = 64;
constexpr int32_t kMaxCount = 0x7FFFFFFF;

struct alignas(128) Stripe {
    std::atomic<uint64_t> Active;
};

Stripe gStripes[kStripes];
/* Thread id of the freeze holder or of a thread trying to freeze; 0 = none. */
std::atomic<uint64_t> gFreezeThread{0};
/* The admitted freeze scope; read only by the holder's own thread. */
std::atomic<tuzownershipscope *> gHolder{nullptr};

volatile uint32_t gModeWord;
bool gPerThread; /* fixed before the first scope begins */

bool chooseMode()
{
    gPerThread = tuzPlatformProcessBarrierReady();
    return true;
}

/* Per-thread facts every scope needs, fetched from the platform once. */
struct ThreadCache {
    uint64_t Self;
    tuzthreadscopes *Scopes;
};

thread_local ThreadCache tCache;

ThreadCache &threadCache()
{
    ThreadCache &c = tCache;
    if (__builtin_expect(!c.Scopes, 0)) {
        c.Self = tuzPlatformThreadId();
        c.Scopes = tuzPlatformThreadScopes();
    }
    return c;
}

/* The calling thread's own count, or NULL when it counts in a stripe. */
std::atomic<uint64_t> *ownCounter(ThreadCache &c)
{
    tuzSetupOnce(&gModeWord, chooseMode);
    if (!gPerThread)
        return nullptr;
    if (__builtin_expect(c.Scopes->Live, 1))
        return &c.Scopes->Active;
    return tuzPlatformThreadScopes()->Live ? &c.Scopes->Active : nullptr;
}

Stripe &stripeOf(uint64_t thread)
{
    return gStripes[(thread * 0x9E3779B97F4A7C15ull) >> 58];
}

bool scopeIsZero(const tuzownershipscope *s)
{
    return !s->Self && !s->Parent && !s->Thread && !s->Children && !s->Mode;
}

bool checkNew(tuzownershipscope *scope)
{
    if (!scope) {
        tuzRaiseArgument();
        return false;
    }
    if (!scopeIsZero(scope)) {
        tuzRaiseState();
        return false;
    }
    return true;
}

bool fail(void (*raise)(void))
{
    raise();
    return false;
}

int32_t inScope(int32_t (*change)(volatile int32_t *), volatile int32_t *count)
{
    if (!count)
        return -1;
    tuzownershipscope scope = {};
    if (!tuzOwnershipMutationBegin(&scope))
        return -1;
    int32_t n = change(count);
    tuzOwnershipMutationLeave(&scope);
    return n;
}

}  // namespace

extern "C" {

int32_t tuzRefTryRetain(volatile int32_t *count)
{
    if (!count)
        return -1;
    int32_t v = __atomic_load_n(count, __ATOMIC_RELAXED);
    do {
        if (v < 1 || v >= kMaxCount)
            return -1;
    } while (!__atomic_compare_exchange_n(count, &v, v + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    return v + 1;
}

int32_t tuzRefTryRelease(volatile int32_t *count)
{
    if (!count)
        return -1;
    int32_t v = __atomic_load_n(count, __ATOMIC_RELAXED);
    do {
        if (v < 1)
            return -1;
    } while (!__atomic_compare_exchange_n(count, &v, v - 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    return v - 1;
}

int32_t tuzRefRetain(volatile int32_t *count) { return tuzRefTryRetain(count); }
int32_t tuzRefRelease(volatile int32_t *count) { return tuzRefTryRelease(count); }

int32_t tuzOwnershipRefRetain(volatile int32_t *count) { return inScope(tuzRefTryRetain, count); }
int32_t tuzOwnershipRefRelease(volatile int32_t *count) { return inScope(tuzRefTryRelease, count); }

bool tuzOwnershipCountRead(const volatile int32_t *count, size_t *value)
{
    if (!count || !value)
        return false;
    int32_t expected = 0;
    __atomic_compare_exchange_n(const_cast<volatile int32_t *>(count), &expected, 0, false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    if (expected <= 0)
        return false;
    *value = (size_t)expected;
    return true;
}

bool tuzOwnershipMutationBegin(tuzownershipscope *scope)
{
    if (!checkNew(scope))
        return false;
    ThreadCache &cache = threadCache();
    uint64_t self = cache.Self;
    std::atomic<uint64_t> *own = ownCounter(cache);
    Stripe &stripe = stripeOf(self);
    for (;;) {
        uint64_t freezer;
        if (__builtin_expect(own != nullptr, 1)) {
            uint64_t before = own->load(std::memory_order_relaxed);
            if (before == UINT64_MAX)
                return fail(tuzRaiseSizeOverflow);
            own->store(before + 1, std::memory_order_relaxed);
            /* The freeze's process barrier orders this store before the load. */
            std::atomic_signal_fence(std::memory_order_seq_cst);
            freezer = gFreezeThread.load(std::memory_order_acquire);
            if (__builtin_expect(freezer == 0, 1)) {
                scope->Mode = TUZ_OWNERSHIP_SCOPE_MUTATION;
                break;
            }
            own->store(before, std::memory_order_release);
        } else {
            uint64_t before = stripe.Active.fetch_add(1, std::memory_order_seq_cst);
            if (before == UINT64_MAX) {
                stripe.Active.fetch_sub(1, std::memory_order_relaxed);
                return fail(tuzRaiseSizeOverflow);
            }
            freezer = gFreezeThread.load(std::memory_order_seq_cst);
            if (freezer == 0) {
                scope->Mode = TUZ_OWNERSHIP_SCOPE_MUTATION;
                break;
            }
            stripe.Active.fetch_sub(1, std::memory_order_release);
        }
        if (freezer == self) {
            /* Only an admitted freeze can carry our own id here. */
            tuzownershipscope *holder = gHolder.load(std::memory_order_relaxed);
            if (holder->Children == SIZE_MAX)
                return fail(tuzRaiseSizeOverflow);
            holder->Children++;
            scope->Parent = holder;
            scope->Mode = TUZ_OWNERSHIP_SCOPE_NESTED;
            break;
        }
        tuzPlatformYield();
    }
    scope->Self = scope;
    scope->Thread = self;
    return true;
}

bool tuzOwnershipFreezeTryBegin(tuzownershipscope *scope)
{
    if (!checkNew(scope))
        return false;
    ThreadCache &cache = threadCache();
    uint64_t self = cache.Self;
    uint64_t none = 0;
    bool perThread = ownCounter(cache) != nullptr || gPerThread;
    if (!gFreezeThread.compare_exchange_strong(none, self, std::memory_order_seq_cst))
        return false;
    if (perThread) {
        tuzPlatformProcessBarrier();
        if (tuzPlatformThreadScopesIdle() != 1) {
            gFreezeThread.store(0, std::memory_order_release);
            return false;
        }
    }
    for (Stripe &stripe : gStripes) {
        if (stripe.Active.load(std::memory_order_seq_cst) != 0) {
            gFreezeThread.store(0, std::memory_order_release);
            return false;
        }
    }
    gHolder.store(scope, std::memory_order_relaxed);
    scope->Self = scope;
    scope->Thread = self;
    scope->Mode = TUZ_OWNERSHIP_SCOPE_FREEZE;
    return true;
}

bool tuzOwnershipScopeEnd(tuzownershipscope *scope)
{
    if (!scope)
        return fail(tuzRaiseArgument);
    ThreadCache &cache = threadCache();
    uint64_t self = cache.Self;
    if (scope->Self != scope || scope->Thread != self)
        return fail(tuzRaiseState);
    switch (scope->Mode) {
    case TUZ_OWNERSHIP_SCOPE_FREEZE:
        if (gFreezeThread.load(std::memory_order_relaxed) != self ||
            gHolder.load(std::memory_order_relaxed) != scope || scope->Parent || scope->Children)
            return fail(tuzRaiseState);
        gHolder.store(nullptr, std::memory_order_relaxed);
        gFreezeThread.store(0, std::memory_order_seq_cst);
        break;
    case TUZ_OWNERSHIP_SCOPE_MUTATION: {
        if (scope->Parent || scope->Children)
            return fail(tuzRaiseState);
        if (std::atomic<uint64_t> *own = ownCounter(cache)) {
            uint64_t active = own->load(std::memory_order_relaxed);
            if (active == 0)
                return fail(tuzRaiseState);
            own->store(active - 1, std::memory_order_release);
            break;
        }
        Stripe &stripe = stripeOf(self);
        if (stripe.Active.fetch_sub(1, std::memory_order_seq_cst) == 0) {
            stripe.Active.fetch_add(1, std::memory_order_relaxed);
            return fail(tuzRaiseState);
        }
        break;
    }
    case TUZ_OWNERSHIP_SCOPE_NESTED: {
        tuzownershipscope *holder = gHolder.load(std::memory_order_relaxed);
        if (scope->Children || gFreezeThread.load(std::memory_order_relaxed) != self ||
            holder != scope->Parent || !holder || holder->Children == 0)
            return fail(tuzRaiseState);
        holder->Children--;
        break;
    }
    default:
        return fail(tuzRaiseState);
    }
    *scope = tuzownershipscope{};
    return true;
}

void tuzOwnershipMutationEnter(tuzownershipscope *scope)
{
    if (!tuzOwnershipMutationBegin(scope))
        abort();
}

void tuzOwnershipMutationLeave(tuzownershipscope *scope)
{
    if (!tuzOwnershipScopeEnd(scope))
        abort();
}

bool tuzOwnershipVisitArgsValid(const void *a, const void *b, const void *c)
{
    return a && !b && c;
}

}  // extern "C"
