/* Future bridge: a 32-byte caller record between a native operation and its
 * promise. The set-up word tells a completion running on another thread when
 * it may settle; the flags word serialises the owner's mutating calls and
 * refuses re-entry from a cancel callback; the cancel watch forwards a
 * cancellation of the future into the operation. */
#include <tuz/future_bridge.h>
#include <tuz/thread.h>

#include <cstring>

#include "concurrency/cancel_internal.h"
#include "core/core_internal.h"
#include "core/error_internal.h"

namespace {

constexpr uint32_t kBridgeMagic = 0x46544252; // "RBTF"
constexpr uint32_t kFlagOwned = 1u;
constexpr uint32_t kFlagBusy = 2u;
constexpr uint32_t kFlagRetired = 4u; // unlinked by its own callback; the record holds a reference

enum : uint32_t { kSettingUp = 0, kReady = 1, kFailed = 2 };

struct BridgeRec {
    uint32_t state;
    uint32_t pad;
    xpromise *promise;
    xcancelwatch *watch;
    uint32_t magic;
    uint32_t flags;
};
static_assert(sizeof(BridgeRec) == TUZ_FUTURE_BRIDGE_STORAGE_SIZE, "bridge storage size");

bool storageOk(const void *p)
{
    auto a = reinterpret_cast<uintptr_t>(p);
    return p && (a & 7u) == 0 && a <= UINTPTR_MAX - TUZ_FUTURE_BRIDGE_STORAGE_SIZE + 1;
}

BridgeRec *checked(xfuturebridge *bridge)
{
    if (!storageOk(bridge)) {
        tuzRaiseArgument();
        return nullptr;
    }
    auto *b = reinterpret_cast<BridgeRec *>(bridge);
    if (__atomic_load_n(&b->magic, __ATOMIC_ACQUIRE) != kBridgeMagic) {
        tuzRaiseState();
        return nullptr;
    }
    return b;
}

// The bridges whose exclusive section this thread holds: a busy bridge found
// here is a re-entrant call (refused); one held by another thread (a cancel
// procedure unlinking on a requesting thread) is waited out, as that section
// is short and never blocks.
constexpr unsigned kHeldMax = 8;
thread_local BridgeRec *tHeld[kHeldMax];
thread_local unsigned tHeldCount;

bool heldHere(const BridgeRec *b)
{
    for (unsigned i = 0; i < tHeldCount; ++i)
        if (tHeld[i] == b)
            return true;
    return false;
}

// The owner's mutating calls run one at a time; a re-entrant one is refused.
bool enter(BridgeRec *b, uint32_t *flags)
{
    for (;;) {
        {
            TuzMutationScope scope;
            uint32_t f = __atomic_load_n(&b->flags, __ATOMIC_ACQUIRE);
            if (!(f & kFlagBusy) && tHeldCount < kHeldMax) {
                if (__atomic_compare_exchange_n(&b->flags, &f, f | kFlagBusy, false,
                                                __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                    tHeld[tHeldCount++] = b;
                    *flags = f;
                    return true;
                }
                continue;
            }
            // Waiting while this thread holds another bridge's section could
            // deadlock two installations whose procedures cross over.
            if (heldHere(b) || tHeldCount > 0) {
                tuzRaiseState();
                return false;
            }
        }
        tuzThreadYield();
    }
}

BridgeRec *enterChecked(xfuturebridge *bridge, uint32_t *flags)
{
    BridgeRec *b = checked(bridge);
    return b && enter(b, flags) ? b : nullptr;
}

void leave(BridgeRec *b, uint32_t flags)
{
    for (unsigned i = 0; i < tHeldCount; ++i) {
        if (tHeld[i] == b) {
            tHeld[i] = tHeld[--tHeldCount];
            break;
        }
    }
    TuzMutationScope scope;
    __atomic_store_n(&b->flags, flags & ~kFlagBusy, __ATOMIC_RELEASE);
}

bool install(xfuturebridge *bridge, xcancelproc procedure, ptr data,
             const xcancelwatchownershipv1 *policy)
{
    uint32_t flags;
    BridgeRec *b = enterChecked(bridge, &flags);
    if (!b)
        return false;
    if (b->watch) {
        leave(b, flags);
        tuzRaiseState();
        return false;
    }
    // Registration runs outside the bridge's scope: an already requested
    // token runs the procedure right here.
    xcancel *token = tuzPromiseCancelToken(b->promise);
    xcancelwatch *w = nullptr;
    if (token) {
        w = policy ? tuzCancelWatchOwnedV1(token, data, policy)
                   : tuzCancelWatch(token, procedure, data);
        tuzCancelDestroy(token);
    }
    {
        TuzMutationScope scope;
        b->watch = w;
    }
    leave(b, w && policy ? (flags | kFlagOwned) : (flags & ~kFlagOwned));
    return w != nullptr;
}

bool publish(xfuturebridge *bridge, uint32_t to)
{
    uint32_t flags;
    BridgeRec *b = enterChecked(bridge, &flags);
    if (!b)
        return false;
    leave(b, flags);
    uint32_t expected = kSettingUp;
    if (!__atomic_compare_exchange_n(&b->state, &expected, to, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        tuzRaiseState();
        return false;
    }
    return true;
}

} // namespace

extern "C" {

bool tuzFutureBridgeInit(xfuturebridge *bridge, xpromise *promise)
{
    if (!storageOk(bridge) || !promise) {
        tuzRaiseArgument();
        return false;
    }
    memset(bridge, 0, sizeof(*bridge));
    auto *b = reinterpret_cast<BridgeRec *>(bridge);
    b->promise = promise;
    __atomic_store_n(&b->magic, kBridgeMagic, __ATOMIC_RELEASE);
    return true;
}

xfuture *tuzFutureBridgeCreate(xfuturebridge *bridge, xcancel *parent)
{
    if (!storageOk(bridge)) {
        tuzRaiseArgument();
        return nullptr;
    }
    xfuture *future = nullptr;
    xpromise *promise = tuzPromiseCreate(&future, parent);
    if (!promise || !tuzFutureBridgeInit(bridge, promise)) {
        if (promise) {
            tuzPromiseRelease(promise);
            tuzFutureRelease(future);
        }
        memset(bridge, 0, sizeof(*bridge));
        return nullptr;
    }
    return future;
}

xpromise *tuzFutureBridgePromise(xfuturebridge *bridge)
{
    BridgeRec *b = checked(bridge);
    return b ? b->promise : nullptr;
}

bool tuzFutureBridgeWatch(xfuturebridge *bridge, xcancelproc procedure, ptr data)
{
    if (!procedure) {
        tuzRaiseArgument();
        return false;
    }
    return install(bridge, procedure, data, nullptr);
}

bool tuzFutureBridgeWatchOwnedV1(xfuturebridge *bridge, ptr data,
                                 const xcancelwatchownershipv1 *policy)
{
    if (!data || !tuzCancelWatchPolicyValid(policy)) {
        tuzRaiseArgument();
        return false;
    }
    return install(bridge, nullptr, data, policy);
}

bool tuzFutureBridgeReady(xfuturebridge *bridge) { return publish(bridge, kReady); }

bool tuzFutureBridgeFail(xfuturebridge *bridge) { return publish(bridge, kFailed); }

bool tuzFutureBridgeWait(xfuturebridge *bridge)
{
    BridgeRec *b = checked(bridge);
    if (!b)
        return false;
    uint32_t state;
    while ((state = __atomic_load_n(&b->state, __ATOMIC_ACQUIRE)) == kSettingUp)
        tuzThreadYield();
    return state == kReady;
}

void tuzFutureBridgeUnwatch(xfuturebridge *bridge)
{
    uint32_t flags;
    BridgeRec *b = enterChecked(bridge, &flags);
    if (!b)
        return;
    xcancelwatch *w = b->watch;
    if (w && tuzCancelWatchRunningHere(w)) {
        // The cancel procedure unlinks its own watch. The record keeps one
        // reference so that the owner's Unwatch can still join the procedure
        // before the operation is freed.
        if ((flags & kFlagRetired) || !tuzCancelWatchRetain(w)) {
            leave(b, flags);
            return;
        }
        leave(b, flags | kFlagRetired);
        tuzCancelUnwatch(w);
        return;
    }
    {
        TuzMutationScope scope;
        b->watch = nullptr;
    }
    // The flags are cleared with the watch taken out: a write after the join
    // could clear a section another thread has entered meanwhile.
    leave(b, flags & ~(kFlagOwned | kFlagRetired));
    // Joins a cancel procedure running on another thread.
    tuzCancelUnwatch(w);
    if (flags & kFlagRetired)
        tuzCancelWatchRelease(w);
}

bool tuzFutureBridgeWatchOwnershipV1(xfuturebridge *bridge, tuzownershipref *out)
{
    if (!out || !storageOk(bridge))
        return false;
    auto *b = reinterpret_cast<BridgeRec *>(bridge);
    if (__atomic_load_n(&b->magic, __ATOMIC_ACQUIRE) != kBridgeMagic ||
        __atomic_load_n(&b->state, __ATOMIC_ACQUIRE) == kSettingUp)
        return false;
    uint32_t flags = __atomic_load_n(&b->flags, __ATOMIC_ACQUIRE);
    if (flags & kFlagBusy)
        return false;
    if (!b->watch) {
        *out = tuzownershipref{ nullptr, nullptr };
        return true;
    }
    if (!(flags & kFlagOwned))
        return false;
    *out = tuzCancelWatchOwnership(b->watch);
    return true;
}

} // extern "C"
