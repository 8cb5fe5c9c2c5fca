// ctest-label: concurrency
// Sync objects: owner checks of the mutex, condition waits that give the
// mutex up while asleep, all-or-none semaphore posts, the two event kinds,
// the read-write lock's writer preference, and STATE after Unit.
#include <tuz/sync.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "concurrency/sync_internal.h"
#include "tuz/expect_error.h"

namespace {

using namespace std::chrono_literals;

static_assert(sizeof(xmutex) == 96 && alignof(xmutex) == 8);
static_assert(sizeof(xcond) == 80 && alignof(xcond) == 8);
static_assert(sizeof(xsem) == 176 && alignof(xsem) == 8);
static_assert(sizeof(xrwlock) == 256 && alignof(xrwlock) == 8);
static_assert(sizeof(xevent) == 176 && alignof(xevent) == 8);

uint32_t magicOf(const void *storage)
{
    uint32_t m;
    memcpy(&m, storage, 4);
    return m;
}

TEST(Sync, StorageStartsWithMagic)
{
    xmutex m;
    xcond c;
    xsem s;
    xevent e;
    xrwlock r;
    ASSERT_TRUE(tuzMutexInit(&m));
    ASSERT_TRUE(tuzCondInit(&c));
    ASSERT_TRUE(tuzSemInit(&s, 0, 1));
    ASSERT_TRUE(tuzEventInit(&e, false, false));
    ASSERT_TRUE(tuzRWLockInit(&r));
    EXPECT_EQ(memcmp(&m, "XMTX", 4), 0);
    EXPECT_EQ(memcmp(&c, "DCTX", 4), 0);
    EXPECT_EQ(memcmp(&s, "MSTX", 4), 0);
    EXPECT_EQ(memcmp(&e, "VETX", 4), 0);
    EXPECT_EQ(memcmp(&r, "WRTX", 4), 0);
    ASSERT_TRUE(tuzMutexUnit(&m));
    ASSERT_TRUE(tuzCondUnit(&c));
    ASSERT_TRUE(tuzSemUnit(&s));
    ASSERT_TRUE(tuzEventUnit(&e));
    ASSERT_TRUE(tuzRWLockUnit(&r));
    for (const void *p : {(const void *)&m, (const void *)&c, (const void *)&s, (const void *)&e, (const void *)&r})
        EXPECT_EQ(magicOf(p), 0u);

    // Every use after Unit, and a second Unit, is STATE.
    EXPECT_FALSE(tuzMutexLock(&m));
    expectState();
    EXPECT_FALSE(tuzMutexUnit(&m));
    expectState();
    EXPECT_FALSE(tuzCondSignal(&c));
    expectState();
    EXPECT_FALSE(tuzCondUnit(&c));
    expectState();
    EXPECT_FALSE(tuzSemPost(&s));
    expectState();
    EXPECT_EQ(tuzSemTryWait(&s), XWAIT_ERROR);
    expectState();
    EXPECT_FALSE(tuzEventSet(&e));
    expectState();
    EXPECT_EQ(tuzEventWait(&e), XWAIT_ERROR);
    expectState();
    EXPECT_FALSE(tuzRWLockRead(&r));
    expectState();
    EXPECT_FALSE(tuzRWLockUnit(&r));
    expectState();

    EXPECT_FALSE(tuzMutexLock(nullptr));
    expectArgument();
    EXPECT_EQ(tuzEventTryWait(nullptr), XWAIT_ERROR);
    expectArgument();
    EXPECT_TRUE(tuzMutexDestroy(nullptr));
    EXPECT_TRUE(tuzCondDestroy(nullptr));
    EXPECT_TRUE(tuzSemDestroy(nullptr));
    EXPECT_TRUE(tuzEventDestroy(nullptr));
    EXPECT_TRUE(tuzRWLockDestroy(nullptr));
}

TEST(Sync, MutexIsOwnerChecked)
{
    xmutex *m = tuzMutexCreate();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(tuzMutexLock(m));
    EXPECT_FALSE(tuzMutexLock(m));
    expectState();
    EXPECT_FALSE(tuzMutexTryLock(m));
    EXPECT_EQ(tuzGetError(), nullptr);

    std::thread([&] {
        EXPECT_FALSE(tuzMutexUnlock(m));
        expectState();
        EXPECT_FALSE(tuzMutexTryLock(m));
        EXPECT_EQ(tuzGetError(), nullptr);
    }).join();

    EXPECT_FALSE(tuzMutexUnit(m));
    expectState();
    ASSERT_TRUE(tuzMutexUnlock(m));
    EXPECT_FALSE(tuzMutexUnlock(m));
    expectState();
    ASSERT_TRUE(tuzMutexTryLock(m));
    EXPECT_FALSE(tuzMutexDestroy(m));
    expectState();
    ASSERT_TRUE(tuzMutexUnlock(m));
    EXPECT_TRUE(tuzMutexDestroy(m));
}

TEST(Sync, MutexExcludes)
{
    xmutex m;
    ASSERT_TRUE(tuzMutexInit(&m));
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 5000; ++j) {
                ASSERT_TRUE(tuzMutexLock(&m));
                ++counter;
                ASSERT_TRUE(tuzMutexUnlock(&m));
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
    EXPECT_TRUE(tuzMutexUnit(&m));
}

TEST(Sync, CondWaitReleasesAndRetakesMutex)
{
    xmutex m;
    xcond c;
    ASSERT_TRUE(tuzMutexInit(&m));
    ASSERT_TRUE(tuzCondInit(&c));

    // Not holding the mutex: STATE at once, no sleep.
    EXPECT_EQ(tuzCondWait(&c, &m), XWAIT_ERROR);
    expectState();

    ASSERT_TRUE(tuzMutexLock(&m));
    EXPECT_EQ(tuzCondWaitFor(&c, &m, 0), XWAIT_TIMEOUT);
    EXPECT_EQ(tuzCondWaitFor(&c, &m, -2), XWAIT_ERROR);
    expectWaitError();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tuzCondWaitFor(&c, &m, 30), XWAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_FALSE(tuzMutexLock(&m));  // still ours after the wait
    expectState();

    bool ready = false;
    std::thread producer([&] {
        // Succeeds only because the waiter gave the mutex up while asleep.
        ASSERT_TRUE(tuzMutexLock(&m));
        ready = true;
        EXPECT_TRUE(tuzCondSignal(&c));
        ASSERT_TRUE(tuzMutexUnlock(&m));
    });
    while (!ready)
        ASSERT_NE(tuzCondWait(&c, &m), XWAIT_ERROR);
    ASSERT_TRUE(tuzMutexUnlock(&m));
    producer.join();
    EXPECT_TRUE(tuzCondUnit(&c));
    EXPECT_TRUE(tuzMutexUnit(&m));
}

TEST(Sync, CondBroadcastWakesAll)
{
    xmutex *m = tuzMutexCreate();
    xcond *c = tuzCondCreate();
    ASSERT_TRUE(m && c);
    int generation = 0, woken = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            ASSERT_TRUE(tuzMutexLock(m));
            while (generation == 0)
                ASSERT_NE(tuzCondWait(c, m), XWAIT_ERROR);
            ++woken;
            ASSERT_TRUE(tuzMutexUnlock(m));
        });
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(tuzMutexLock(m));
    generation = 1;
    EXPECT_TRUE(tuzCondBroadcast(c));
    ASSERT_TRUE(tuzMutexUnlock(m));
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(woken, 4);
    EXPECT_TRUE(tuzCondDestroy(c));
    EXPECT_TRUE(tuzMutexDestroy(m));
}

TEST(Sync, SemaphoreLimitsAndAllOrNonePosts)
{
    xsem s;
    struct Bad {
        uint32_t initial, maximum;
    } bad[] = {{2, 1}, {0, 0}, {0, 0x80000000u}};
    for (const Bad &b : bad) {
        EXPECT_FALSE(tuzSemInit(&s, b.initial, b.maximum));
        expectArgument();
    }
    ASSERT_TRUE(tuzSemInit(&s, 2, 4));
    EXPECT_FALSE(tuzSemPostMany(&s, 3));
    expectState();
    EXPECT_FALSE(tuzSemPostMany(&s, 5));
    expectState();
    EXPECT_TRUE(tuzSemPostMany(&s, 0));
    EXPECT_EQ(tuzSemTryWait(&s), XWAIT_OK);
    EXPECT_EQ(tuzSemTryWait(&s), XWAIT_OK);
    EXPECT_EQ(tuzSemTryWait(&s), XWAIT_TIMEOUT);
    EXPECT_EQ(tuzSemWaitFor(&s, -3), XWAIT_ERROR);
    expectWaitError();
    EXPECT_TRUE(tuzSemUnit(&s));

    xsem *shared = tuzSemCreate(0, 0x7FFFFFFF);
    ASSERT_NE(shared, nullptr);
    std::atomic<int> taken{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 4; ++i)
        takers.emplace_back([&] {
            for (int j = 0; j < 100; ++j) {
                ASSERT_EQ(tuzSemWait(shared), XWAIT_OK);
                taken.fetch_add(1);
            }
        });
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(i % 2 ? tuzSemPost(shared) : tuzSemPostMany(shared, 19));
    for (auto &t : takers)
        t.join();
    EXPECT_EQ(taken.load(), 400);
    EXPECT_EQ(tuzSemWaitFor(shared, 5), XWAIT_TIMEOUT);
    EXPECT_TRUE(tuzSemDestroy(shared));
}

TEST(Sync, EventKinds)
{
    xevent e;
    ASSERT_TRUE(tuzEventInit(&e, false, true));
    EXPECT_EQ(tuzEventTryWait(&e), XWAIT_OK);
    EXPECT_EQ(tuzEventTryWait(&e), XWAIT_TIMEOUT);
    EXPECT_TRUE(tuzEventUnit(&e));

    ASSERT_TRUE(tuzEventInit(&e, true, false));
    EXPECT_EQ(tuzEventTryWait(&e), XWAIT_TIMEOUT);
    EXPECT_TRUE(tuzEventSet(&e));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(tuzEventTryWait(&e), XWAIT_OK);
    EXPECT_TRUE(tuzEventReset(&e));
    EXPECT_EQ(tuzEventWaitFor(&e, 10), XWAIT_TIMEOUT);
    EXPECT_TRUE(tuzEventUnit(&e));
}

TEST(Sync, ManualEventReleasesAllAutoReleasesOne)
{
    xevent *manual = tuzEventCreate(true, false);
    xevent *automatic = tuzEventCreate(false, false);
    ASSERT_TRUE(manual && automatic);
    std::vector<std::thread> waiters;
    std::atomic<int> released{0};
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            ASSERT_EQ(tuzEventWait(manual), XWAIT_OK);
            released.fetch_add(1);
        });
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(tuzEventSet(manual));
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 4);
    waiters.clear();

    std::atomic<int> ok{0}, timeouts{0};
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            xwaitresult r = tuzEventWaitFor(automatic, 300);
            (r == XWAIT_OK ? ok : timeouts).fetch_add(1);
        });
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tuzEventSet(automatic));
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(timeouts.load(), 2);
    EXPECT_TRUE(tuzEventDestroy(manual));
    EXPECT_TRUE(tuzEventDestroy(automatic));
}

// Each Set of an auto-reset event releases one waiter, also when the Sets
// come faster than the woken waiters can run; with nobody waiting the event
// only latches (two Sets leave one signal).
TEST(Sync, AutoEventReleasesOneWaiterPerSet)
{
    xevent *e = tuzEventCreate(false, false);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(tuzEventSet(e));
    EXPECT_TRUE(tuzEventSet(e));
    EXPECT_EQ(tuzEventTryWait(e), XWAIT_OK);
    EXPECT_EQ(tuzEventTryWait(e), XWAIT_TIMEOUT);

    constexpr int kWaiters = 3;
    std::atomic<int> ok{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&] {
            if (tuzEventWaitFor(e, 60000) == XWAIT_OK)
                ok.fetch_add(1);
        });
    while (tuzEventWaiters(e) < kWaiters)
        std::this_thread::yield();
    for (int i = 0; i < kWaiters; ++i)
        EXPECT_TRUE(tuzEventSet(e));
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(ok.load(), kWaiters);
    EXPECT_EQ(tuzEventTryWait(e), XWAIT_TIMEOUT);
    EXPECT_TRUE(tuzEventDestroy(e));
}

TEST(Sync, RWLockContractErrors)
{
    xrwlock r;
    ASSERT_TRUE(tuzRWLockInit(&r));
    EXPECT_FALSE(tuzRWLockUpgrade(&r));
    expectState();
    EXPECT_FALSE(tuzRWLockDowngrade(&r));
    expectState();
    EXPECT_FALSE(tuzRWLockReadUnlock(&r));
    expectState();
    EXPECT_FALSE(tuzRWLockWriteUnlock(&r));
    expectState();

    ASSERT_TRUE(tuzRWLockWrite(&r));
    EXPECT_FALSE(tuzRWLockWrite(&r));
    expectState();
    EXPECT_FALSE(tuzRWLockUnit(&r));
    expectState();
    std::thread([&] {
        EXPECT_FALSE(tuzRWLockDowngrade(&r));
        expectState();
        EXPECT_FALSE(tuzRWLockWriteUnlock(&r));
        expectState();
        EXPECT_FALSE(tuzRWLockTryRead(&r));
        EXPECT_FALSE(tuzRWLockTryWrite(&r));
        EXPECT_EQ(tuzGetError(), nullptr);
    }).join();
    ASSERT_TRUE(tuzRWLockDowngrade(&r));
    EXPECT_TRUE(tuzRWLockTryRead(&r));  // readers share
    EXPECT_TRUE(tuzRWLockReadUnlock(&r));
    ASSERT_TRUE(tuzRWLockUpgrade(&r));  // the last reader upgrades at once
    ASSERT_TRUE(tuzRWLockWriteUnlock(&r));
    EXPECT_TRUE(tuzRWLockUnit(&r));
}

TEST(Sync, RWLockPrefersWriters)
{
    xrwlock *r = tuzRWLockCreate();
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(tuzRWLockRead(r));
    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        ASSERT_TRUE(tuzRWLockWrite(r));
        writerIn = true;
        std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(tuzRWLockWriteUnlock(r));
    });
    // Only a queued writer can make a try-read fail while we merely read.
    bool blocked = false;
    for (int i = 0; i < 5000 && !blocked; ++i) {
        std::thread([&] {
            blocked = !tuzRWLockTryRead(r);
            if (!blocked)
                tuzRWLockReadUnlock(r);
        }).join();
        if (!blocked)
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(blocked);
    EXPECT_FALSE(writerIn.load());
    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
        ASSERT_TRUE(tuzRWLockRead(r));
        EXPECT_TRUE(writerIn.load());  // the writer went first
        readerIn = true;
        ASSERT_TRUE(tuzRWLockReadUnlock(r));
    });
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(readerIn.load());
    ASSERT_TRUE(tuzRWLockReadUnlock(r));
    writer.join();
    reader.join();
    EXPECT_TRUE(readerIn.load());

    // With a writer queued and readers gone, a third thread may still try-write.
    ASSERT_TRUE(tuzRWLockRead(r));
    std::thread queued([&] {
        ASSERT_TRUE(tuzRWLockWrite(r));
        ASSERT_TRUE(tuzRWLockWriteUnlock(r));
    });
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(tuzRWLockReadUnlock(r));
    queued.join();
    std::thread([&] {
        EXPECT_TRUE(tuzRWLockTryWrite(r));
        EXPECT_TRUE(tuzRWLockWriteUnlock(r));
    }).join();
    EXPECT_TRUE(tuzRWLockDestroy(r));
}

TEST(Sync, RWLockStress)
{
    xrwlock r;
    ASSERT_TRUE(tuzRWLockInit(&r));
    int64_t a = 0, b = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            for (int j = 0; j < 2000; ++j) {
                if ((i + j) % 4 == 0) {
                    ASSERT_TRUE(tuzRWLockWrite(&r));
                    ++a;
                    ++b;
                    ASSERT_TRUE(tuzRWLockWriteUnlock(&r));
                } else if (j % 7 == 0) {
                    ASSERT_TRUE(tuzRWLockRead(&r));
                    ASSERT_EQ(a, b);
                    if (tuzRWLockUpgrade(&r)) {
                        ++a;
                        ++b;
                        ASSERT_TRUE(tuzRWLockDowngrade(&r));
                    }
                    ASSERT_TRUE(tuzRWLockReadUnlock(&r));
                } else {
                    ASSERT_TRUE(tuzRWLockRead(&r));
                    ASSERT_EQ(a, b);
                    ASSERT_TRUE(tuzRWLockReadUnlock(&r));
                }
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(a, b);
    EXPECT_TRUE(tuzRWLockUnit(&r));
}

}  // namespace
