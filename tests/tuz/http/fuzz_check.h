// The check of the HTTP fuzz drivers: aborts in a libFuzzer target, reports a
// test failure when the including test defines HTTP_FUZZ_FAIL first.
#ifndef TUZ_TESTS_HTTP_FUZZ_CHECK_H
#define TUZ_TESTS_HTTP_FUZZ_CHECK_H

#include <cstdlib>

#ifndef HTTP_FUZZ_FAIL
#define HTTP_FUZZ_FAIL(what) abort()
#endif
#define HTTP_FUZZ_CHECK(cond)                  \
    do {                                       \
        if (!(cond))                           \
            HTTP_FUZZ_FAIL(#cond);             \
    } while (0)

#endif
