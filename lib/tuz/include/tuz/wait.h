/* Waits and deadlines: the result of every blocking call and the deadline
 * arithmetic shared by the runtime and extensions compiled against it. A
 * relative time-out in milliseconds becomes, once, an absolute deadline in
 * tuzTimer seconds (+infinity for none); waits then run against it. */
#ifndef TUZ_WAIT_H
#define TUZ_WAIT_H

#include <tuz/core.h>
#include <tuz/time.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_WAIT
#define TUZ_FEATURE_WAIT 1
#endif
#endif

#ifdef TUZ_FEATURE_WAIT

TUZ_BEGIN_DECLS

typedef enum xwaitresult {
    XWAIT_ERROR = -1,
    XWAIT_OK = 0,
    XWAIT_TIMEOUT = 1,
    XWAIT_CANCELLED = 2,
    XWAIT_CLOSED = 3
} xwaitresult;

#define TUZ_WAIT_FOREVER ((int64_t)-1)

/* Sets the error "invalid millisecond timeout or timer value". */
void __tuzWaitInvalid(void);

static inline uint64_t __tuzWaitTimerBits(double value)
{
    union { double d; uint64_t u; } c;
    c.d = value;
    return c.u;
}

static inline double __tuzWaitTimerFromBits(uint64_t bits)
{
    union { double d; uint64_t u; } c;
    c.u = bits;
    return c.d;
}

static inline double __tuzWaitInfinity(void) { return __tuzWaitTimerFromBits(0x7FF0000000000000ULL); }

static inline int __tuzWaitFinite(double value)
{
    return value == value && value != __tuzWaitInfinity() && value != -__tuzWaitInfinity();
}

static inline double __tuzWaitAfter(int64_t milliseconds)
{
    double now, sum;
    uint64_t bits;
    if (milliseconds == -1)
        return __tuzWaitInfinity();
    if (milliseconds < 0) {
        __tuzWaitInvalid();
        return __tuzWaitTimerFromBits(0x7FF8000000000000ULL);
    }
    now = tuzTimer();
    if (!__tuzWaitFinite(now))
        return __tuzWaitTimerFromBits(0x7FF8000000000000ULL);
    if (milliseconds == 0)
        return now;
    sum = now + ((double)(milliseconds / 1000) + (double)(milliseconds % 1000) * 0.001);
    /* Step to the next double above the sum so that a positive interval
     * never reads as already expired. */
    bits = __tuzWaitTimerBits(sum);
    if (sum > 0.0)
        bits += 1;
    else if (sum < 0.0)
        bits -= 1;
    else
        bits = 1;
    return __tuzWaitTimerFromBits(bits);
}

static inline bool __tuzWaitValid(double deadline)
{
    if (deadline != deadline || deadline < 0.0) {
        __tuzWaitInvalid();
        return false;
    }
    return true;
}

static inline bool __tuzWaitExpired(double deadline)
{
    double now;
    if (deadline == __tuzWaitInfinity())
        return false;
    if (!__tuzWaitValid(deadline))
        return true;
    now = tuzTimer();
    return !__tuzWaitFinite(now) || now >= deadline;
}

static inline int64_t __tuzWaitRemaining(double deadline)
{
    double diff, ms;
    int64_t whole;
    if (deadline == __tuzWaitInfinity())
        return -1;
    if (!__tuzWaitValid(deadline))
        return -2;
    diff = deadline - tuzTimer();
    if (!__tuzWaitFinite(diff)) {
        __tuzWaitInvalid();
        return -2;
    }
    if (diff <= 0.0)
        return 0;
    ms = diff * 1000.0;
    if (ms >= 9223372036854775808.0)
        return INT64_MAX;
    whole = (int64_t)ms;
    if ((double)whole < ms)
        whole += 1;
    return whole;
}

static inline int64_t __tuzWaitElapsedMs(double start)
{
    double ms = (tuzTimer() - start) * 1000.0;
    if (!__tuzWaitFinite(ms) || ms <= 0.0)
        return 0;
    if (ms >= 9223372036854775808.0)
        return INT64_MAX;
    return (int64_t)ms;
}

/* Platform wait argument: -1 is the infinite wait, a finite wait is capped
 * one below it so that it never turns infinite; long waits are sliced. */
static inline uint32_t __tuzWaitNativeMs(int64_t remaining)
{
    if (remaining == -1)
        return 0xFFFFFFFFu;
    if (remaining < 0)
        return 0;
    if (remaining < (int64_t)0xFFFFFFFFLL)
        return (uint32_t)remaining;
    return 0xFFFFFFFEu;
}

TUZ_END_DECLS

#endif /* TUZ_FEATURE_WAIT */

#endif
