/* Spin words and one-time set-up words: the lowest locks of the runtime. A
 * spin word (0 free, 1 held, 2 held with sleeping waiters) guards a small
 * runtime-global structure for a few instructions, never across user code or
 * backend calls. A set-up word (0 not started, 1 in progress, 2 ready, 3
 * failed for good) runs a lazy singleton's construction once. */
#ifndef TUZ_SPIN_INTERNAL_H
#define TUZ_SPIN_INTERNAL_H

#include <tuz/core.h>

TUZ_BEGIN_DECLS

/* Reads a 32-bit cell with a full barrier (compare-exchange of 0 with 0). */
uint32_t tuzAtomic32LoadFull(volatile uint32_t *cell);

TUZ_END_DECLS

#define TUZ_SETUP_NONE 0u
#define TUZ_SETUP_BUSY 1u
#define TUZ_SETUP_READY 2u
#define TUZ_SETUP_FAILED 3u

#ifdef __cplusplus
#include "platform/sched.h"

namespace tuz::core {

/* The waits behind a held spin word (core/spin.cpp): a short spin with the
 * pause hint, then sleeps in the kernel with the word marked 2. */
void spinAcquireContended(volatile uint32_t *word);
/* Wakes one sleeper of a word released from 2. */
void spinWakeOne(volatile uint32_t *word);
/* Sleeps taken by spin words since the process started, for tests. */
uint64_t spinSleepCount();

}  // namespace tuz::core

/* The runtime's one spin acquire: compare-exchange 0 -> 1, else the
 * contended path. A holder the scheduler preempts costs the waiters a sleep,
 * not their time slices. Inline: the heap takes spin words on its paths. */
static inline void tuzSpinAcquireInline(volatile uint32_t *word)
{
    uint32_t expected = 0;
    if (__builtin_expect(
            __atomic_compare_exchange_n(word, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED), 1))
        return;
    tuz::core::spinAcquireContended(word);
}

/* Release of a spin word: 0 goes in, and a sleeper is woken when the word
 * said there were some. */
static inline void tuzSpinRelease(volatile uint32_t *word)
{
    if (__builtin_expect(__atomic_exchange_n(word, 0u, __ATOMIC_RELEASE) == 2u, 0))
        tuz::core::spinWakeOne(word);
}

/* Holds a spin word for the guard's scope. */
class TuzSpinGuard {
public:
    explicit TuzSpinGuard(volatile uint32_t *word) : word_(word) { tuzSpinAcquireInline(word_); }
    ~TuzSpinGuard() { tuzSpinRelease(word_); }
    TuzSpinGuard(const TuzSpinGuard &) = delete;
    TuzSpinGuard &operator=(const TuzSpinGuard &) = delete;

private:
    volatile uint32_t *word_;
};

/* Runs `build` once per process on the word; `build` returns true on
 * success. Returns the final state, TUZ_SETUP_READY or TUZ_SETUP_FAILED. Late
 * callers yield while the set-up runs; a failure is never retried. */
template <class Build>
inline uint32_t tuzSetupOnce(volatile uint32_t *word, Build build)
{
    uint32_t state = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    if (__builtin_expect(state >= TUZ_SETUP_READY, 1))
        return state;
    uint32_t expected = TUZ_SETUP_NONE;
    if (__atomic_compare_exchange_n(word, &expected, TUZ_SETUP_BUSY, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        state = build() ? TUZ_SETUP_READY : TUZ_SETUP_FAILED;
        __atomic_store_n(word, state, __ATOMIC_RELEASE);
        return state;
    }
    while ((state = tuzAtomic32LoadFull(word)) == TUZ_SETUP_BUSY)
        tuzPlatformYield();
    return state;
}
#endif

#endif
