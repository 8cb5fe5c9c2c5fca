/* Spin locks in caller storage for critical sections of a few instructions.
 * A waiter spins a moment, then sleeps until the holder unlocks. Not
 * recursive and no owner is recorded. */
#ifndef TUZ_SPIN_H
#define TUZ_SPIN_H

#include <tuz/atomic.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_SPIN
#define TUZ_FEATURE_SPIN 1
#endif
#else
#if defined(TUZ_FEATURE_SPIN) && !defined(TUZ_FEATURE_ATOMIC)
#error "TUZ_FEATURE_SPIN requires atomic"
#endif
#endif

#ifdef TUZ_FEATURE_SPIN

TUZ_BEGIN_DECLS

#define TUZ_SPIN_MAGIC 0x5853504Eu

typedef struct xspinlock {
    xatomic32 State; /* 0 free, 1 held, 2 held with sleeping waiters */
    uint32_t Magic;
} xspinlock;

#define TUZ_SPIN_INIT { { 0 }, TUZ_SPIN_MAGIC }

bool tuzSpinInit(xspinlock *spin);
bool tuzSpinUnit(xspinlock *spin);
xspinlock *tuzSpinCreate(void);
bool tuzSpinDestroy(xspinlock *spin);
bool tuzSpinLock(xspinlock *spin);
bool tuzSpinTryLock(xspinlock *spin);
bool tuzSpinUnlock(xspinlock *spin);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_SPIN */

#endif
