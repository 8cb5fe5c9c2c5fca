// Shared by the agent runtime's tests: owners that release at scope end,
// the runtime heap's block counts, and the sweep that fails every
// allocation of an operation in turn.
#ifndef TARN_TEST_UTIL_H
#define TARN_TEST_UTIL_H

#include <tarn/tarn.h>

#include <tuz/memory_debug.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tarntest {

inline size_t liveBlocks()
{
    xmemdebugsnapshot s;
    tuzMemDebugSnapshot(&s);
    return s.LiveCount;
}

inline uint64_t allocations()
{
    xmemdebugsnapshot s;
    tuzMemDebugSnapshot(&s);
    return s.AllocCount + s.ReallocCount;
}

struct Runtime {
    tarn_runtime *p;
    explicit Runtime(tarn_runtime *r) : p(r) {}
    ~Runtime() { tarnRuntimeRelease(p); }
    Runtime(const Runtime &) = delete;
    Runtime &operator=(const Runtime &) = delete;
    operator tarn_runtime *() const { return p; }
};

inline tarn_runtime *createRuntime(uint32_t maxEvents = 0, size_t retained = 0, size_t textCap = 0)
{
    tarn_runtime_config c;
    tarnRuntimeConfigInit(&c);
    if (maxEvents)
        c.uMaxEvents = maxEvents;
    if (retained)
        c.iMaxRetainedEventBytes = retained;
    if (textCap)
        c.iMaxEventTextBytes = textCap;
    tarn_error e;
    tarn_runtime *r = tarnRuntimeCreate(&c, &e);
    EXPECT_NE(r, nullptr) << e.sMessage;
    return r;
}

// Runs attempt with the n-th allocation failing, for n = 0, 1, ... until an
// attempt runs without reaching the failure. Each failed attempt must fail
// (attempt returns false) with no block left behind. Returns the number of
// failed attempts.
inline size_t failEachAllocation(const std::function<bool()> &attempt)
{
    size_t failures = 0;
    for (uint64_t n = 0;; n++) {
        // A failing run replaces this thread's last error, which is no leak.
        tuzClearError();
        size_t live = liveBlocks();
        EXPECT_TRUE(tuzMemDebugFailAfter(n));
        bool ok = attempt();
        bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        if (!triggered) {
            EXPECT_TRUE(ok) << "with no allocation failing";
            return failures;
        }
        failures++;
        EXPECT_FALSE(ok) << "allocation " << n << " failed";
        EXPECT_EQ(liveBlocks(), live) << "allocation " << n << " failed";
    }
}

}  // namespace tarntest

#endif
