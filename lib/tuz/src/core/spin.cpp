/* The contended side of the runtime's spin words, and the public spin lock
 * built on them: a magic-checked caller-storage word. A waiter spins on a
 * plain read with the pause hint a moment, so short sections never enter the
 * kernel, then sleeps on the word until its holder lets go. */
#include <tuz/memory.h>
#include <tuz/spin.h>

#include <atomic>

#include "core/error_internal.h"
#include "core/spin_internal.h"
#include "platform/futex.h"

namespace {

/* Reads of a held word before the waiter sleeps. A running holder of a
 * section of a few instructions lets go well within them (a few
 * microseconds); one still holding after them has most likely been
 * preempted, and spinning on would only keep it off the processor. */
constexpr uint32_t kSpinReads = 128;

std::atomic<uint64_t> gSleeps{0};

bool pointerOk(const xspinlock *spin)
{
    uintptr_t p = (uintptr_t)spin;
    if (!spin || (p & 3) || p > UINTPTR_MAX - sizeof(xspinlock) + 1) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

bool validate(const xspinlock *spin)
{
    if (!pointerOk(spin))
        return false;
    if (spin->Magic != TUZ_SPIN_MAGIC) {
        tuzRaiseState();
        return false;
    }
    return true;
}

volatile uint32_t *word(xspinlock *spin) { return &spin->State.Value; }

bool tryTake(xspinlock *spin)
{
    uint32_t expected = 0;
    return __atomic_compare_exchange_n(word(spin), &expected, 1u, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

}  // namespace

namespace tuz::core {

void spinAcquireContended(volatile uint32_t *word)
{
    // Watch with plain reads and try only when the word looks free: every
    // failed try takes the line away from the holder.
    for (uint32_t i = 0; i < kSpinReads; ++i) {
        __builtin_ia32_pause();
        uint32_t expected = 0;
        if (__atomic_load_n(word, __ATOMIC_RELAXED) == 0 &&
            __atomic_compare_exchange_n(word, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
    }
    // Marked 2, the word tells its holder to wake a sleeper when it lets go.
    // Whoever takes it this way keeps the mark, as others may still sleep.
    while (__atomic_exchange_n(word, 2u, __ATOMIC_ACQUIRE) != 0) {
        gSleeps.fetch_add(1, std::memory_order_relaxed);
        tuz::platform::futexWait(word, 2u);
    }
}

void spinWakeOne(volatile uint32_t *word) { tuz::platform::futexWake(word, 1); }

uint64_t spinSleepCount() { return gSleeps.load(std::memory_order_relaxed); }

}  // namespace tuz::core

extern "C" {

bool tuzSpinInit(xspinlock *spin)
{
    if (!pointerOk(spin))
        return false;
    __atomic_store_n(word(spin), 0u, __ATOMIC_RELAXED);
    spin->Magic = TUZ_SPIN_MAGIC;
    return true;
}

bool tuzSpinUnit(xspinlock *spin)
{
    if (!validate(spin))
        return false;
    if (__atomic_load_n(word(spin), __ATOMIC_ACQUIRE) != 0) {
        tuzRaiseState();
        return false;
    }
    spin->Magic = 0;
    return true;
}

xspinlock *tuzSpinCreate(void)
{
    auto *spin = static_cast<xspinlock *>(tuzMallocAt(sizeof(xspinlock), TUZ_HERE));
    if (!spin)
        return nullptr;
    tuzSpinInit(spin);
    return spin;
}

bool tuzSpinDestroy(xspinlock *spin)
{
    if (!spin)
        return true;
    if (!tuzSpinUnit(spin))
        return false;
    tuzFreeAt(spin, TUZ_HERE);
    return true;
}

bool tuzSpinLock(xspinlock *spin)
{
    if (!validate(spin))
        return false;
    tuzSpinAcquireInline(word(spin));
    return true;
}

bool tuzSpinTryLock(xspinlock *spin)
{
    return validate(spin) && tryTake(spin);
}

bool tuzSpinUnlock(xspinlock *spin)
{
    if (!validate(spin))
        return false;
    if (__atomic_load_n(word(spin), __ATOMIC_RELAXED) == 0) {
        tuzRaiseState();
        return false;
    }
    tuzSpinRelease(word(spin));
    return true;
}

}  // extern "C"
