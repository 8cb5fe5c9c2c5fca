// The platform mutex and condition: a zero-filled mutex is ready to use (the
// runtime's static locks rely on it) and a timed condition wait reports its
// time-out.
#include <gtest/gtest.h>

#include <cstring>
#include <pthread.h>

#include "platform/locks.h"

namespace {

TEST(PlatformLocks, ZeroFilledMutexIsTheStaticInitialiser)
{
    pthread_mutex_t initial = PTHREAD_MUTEX_INITIALIZER;
    unsigned char zero[sizeof initial] = {};
    EXPECT_EQ(std::memcmp(&initial, zero, sizeof initial), 0);

    static tuzplatformmutex fresh;
    tuzPlatformMutexLock(&fresh);
    EXPECT_FALSE(tuzPlatformMutexTryLock(&fresh));
    tuzPlatformMutexUnlock(&fresh);
    EXPECT_TRUE(tuzPlatformMutexTryLock(&fresh));
    tuzPlatformMutexUnlock(&fresh);
}

TEST(PlatformLocks, TimedWaitTimesOut)
{
    tuzplatformmutex m;
    tuzplatformcond c;
    ASSERT_EQ(tuzPlatformMutexInit(&m).Code, 0u);
    ASSERT_EQ(tuzPlatformCondInit(&c).Code, 0u);
    tuzsyserr err = {};
    tuzPlatformMutexLock(&m);
    EXPECT_EQ(tuzPlatformCondWait(&c, &m, 1, &err), TUZ_PLATFORM_TIMEOUT);
    tuzPlatformMutexUnlock(&m);
    EXPECT_EQ(err.Code, 0u);
    tuzPlatformCondDestroy(&c);
    tuzPlatformMutexDestroy(&m);
}

}  // namespace
