/* Reference-count primitives and the ownership mutation domain. Every count
 * or edge change of an ownership-graph object runs inside a mutation scope; an
 * inspector freezes the domain without waiting: the freeze is admitted only
 * when no mutation scope is active anywhere at one moment.
 *
 * Each of the 64 stripes counts the active scopes of the threads hashed to it.
 * A mutation raises its stripe, then looks for a freeze; a freeze claims the
 * admission word, then looks at every stripe. Both sides use sequentially
 * consistent operations, so at least one of them sees the other (the classic
 * store-then-load handshake) and entry costs one locked add and one load. */
#include <atomic>
#include <cstdlib>

#include "core_internal.h"
#include "error_internal.h"
#include "platform/sched.h"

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

int32_t tuzOwnershipRefRetain(volatile int32_t *count)
{
    if (!count)
        return -1;
    tuzownershipscope scope = {};
    if (!tuzOwnershipMutationBegin(&scope))
        return -1;
    int32_t n = tuzRefTryRetain(count);
    tuzOwnershipMutationLeave(&scope);
    return n;
}

int32_t tuzOwnershipRefRelease(volatile int32_t *count)
{
    if (!count)
        return -1;
    tuzownershipscope scope = {};
    if (!tuzOwnershipMutationBegin(&scope))
        return -1;
    int32_t n = tuzRefTryRelease(count);
    tuzOwnershipMutationLeave(&scope);
    return n;
}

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
    uint64_t self = tuzPlatformThreadId();
    Stripe &stripe = stripeOf(self);
    for (;;) {
        uint64_t before = stripe.Active.fetch_add(1, std::memory_order_seq_cst);
        if (before == UINT64_MAX) {
            stripe.Active.fetch_sub(1, std::memory_order_relaxed);
            return fail(tuzRaiseSizeOverflow);
        }
        uint64_t freezer = gFreezeThread.load(std::memory_order_seq_cst);
        if (__builtin_expect(freezer == 0, 1)) {
            scope->Mode = TUZ_OWNERSHIP_SCOPE_MUTATION;
            break;
        }
        stripe.Active.fetch_sub(1, std::memory_order_release);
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
    uint64_t self = tuzPlatformThreadId();
    uint64_t none = 0;
    if (!gFreezeThread.compare_exchange_strong(none, self, std::memory_order_seq_cst))
        return false;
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
    uint64_t self = tuzPlatformThreadId();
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
