/* The deadline arithmetic of the wait header compiled by TinyCC, as hosted
 * extensions compile it, with a scripted timer. Exits non-zero on a mismatch. */
#include <stdio.h>
#include <tuz/wait.h>

static double gNow = 1000.0;
static int gInvalid = 0;

double tuzTimer(void) { return gNow; }
void __tuzWaitInvalid(void) { ++gInvalid; }

static int gFailures = 0;
#define CHECK(cond)                                           \
    do {                                                      \
        if (!(cond)) {                                        \
            printf("tcc wait check failed: %s\n", #cond);     \
            ++gFailures;                                      \
        }                                                     \
    } while (0)

int main(void)
{
    double d;
    CHECK(__tuzWaitAfter(-1) == __tuzWaitInfinity());
    d = __tuzWaitAfter(-2);
    CHECK(d != d && gInvalid == 1);
    CHECK(__tuzWaitAfter(0) == 1000.0);
    d = __tuzWaitAfter(1);
    CHECK(d > 1000.001 && d < 1000.0011);
    CHECK(__tuzWaitRemaining(d) == 2); /* one ulp past 1 ms rounds up */
    CHECK(__tuzWaitRemaining(1000.0001) == 1);
    CHECK(__tuzWaitRemaining(999.0) == 0);
    CHECK(__tuzWaitRemaining(__tuzWaitInfinity()) == -1);
    CHECK(__tuzWaitRemaining(-1.0) == -2 && gInvalid == 2);
    CHECK(__tuzWaitRemaining(1e300) == INT64_MAX);
    CHECK(!__tuzWaitExpired(__tuzWaitInfinity()));
    CHECK(__tuzWaitExpired(1000.0));
    CHECK(!__tuzWaitExpired(1000.5));
    CHECK(__tuzWaitElapsedMs(999.5) == 500);
    CHECK(__tuzWaitElapsedMs(2000.0) == 0);
    CHECK(__tuzWaitNativeMs(-1) == 0xFFFFFFFFu);
    CHECK(__tuzWaitNativeMs(-5) == 0);
    CHECK(__tuzWaitNativeMs(0xFFFFFFFELL) == 0xFFFFFFFEu);
    CHECK(__tuzWaitNativeMs(0xFFFFFFFFLL) == 0xFFFFFFFEu);
    CHECK(__tuzWaitNativeMs(50LL * 86400000LL) == 0xFFFFFFFEu);
    CHECK(__tuzWaitTimerFromBits(__tuzWaitTimerBits(1234.5678)) == 1234.5678);
    CHECK(__tuzWaitTimerBits(1.0) == 0x3FF0000000000000ULL);
    gNow = __tuzWaitTimerFromBits(0x7FF8000000000000ULL);
    CHECK(__tuzWaitAfter(5) != __tuzWaitAfter(5));
    CHECK(__tuzWaitExpired(1.0));
    if (gFailures == 0)
        printf("tcc wait arithmetic: ok\n");
    return gFailures != 0;
}
