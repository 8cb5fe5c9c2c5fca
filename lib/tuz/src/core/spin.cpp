/* The public spin lock: a magic-checked caller-storage word that spins on a
 * plain read with the pause hint before yielding, so short sections never
 * enter the kernel. */
#include <tuz/memory.h>
#include <tuz/spin.h>

#include "core/error_internal.h"
#include "core/spin_internal.h"

namespace {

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
    if (__atomic_load_n(word(spin), __ATOMIC_RELAXED) != 1) {
        tuzRaiseState();
        return false;
    }
    __atomic_store_n(word(spin), 0u, __ATOMIC_RELEASE);
    return true;
}

}  // extern "C"
