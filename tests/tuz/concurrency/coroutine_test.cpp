// ctest-label: concurrency
// Coroutines driven by hand: resume and yield, the term rules, the finaliser
// and the cleanup stack, misuse answered with STATE/ARGUMENT/RANGE while the
// objects stay usable, what travels with each coroutine (error, scratch
// arena, floating-point control), the guard page and the per-thread runtime.
#include <tuz/coroutine.h>
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/temp.h>
#include <tuz/thread.h>

#include <gtest/gtest.h>

#include <cfenv>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error_internal.h"
#include "tuz/expect_error.h"

namespace {

using Fn = std::function<void()>;

ptr callFn(ptr data)
{
    (*static_cast<Fn *>(data))();
    return nullptr;
}

xcoro *coOf(Fn &fn, const xcoroargs *args = nullptr) { return tuzCoCreate(callFn, &fn, args); }

void expectRange() { expectError({XERR_RANGE, "tuz.core", 2, "index"}); }

struct Final {
    int calls = 0;
    xcoroterm term = XCORO_TERM_NONE;
    ptr result = nullptr;
    int errorCode = 0;
    bool freshSlot = false;
};

void recordFinal(xcoroterm term, ptr result, const xerror *error, ptr data)
{
    auto *f = static_cast<Final *>(data);
    f->calls++;
    f->term = term;
    f->result = result;
    f->errorCode = error ? tuzErrorCode(error) : 0;
    f->freshSlot = tuzGetError() == nullptr;
    // Errors the finaliser leaves are dropped.
    tuzSetErrorInfo(XERR_VALUE, "test.final", 99, "left by the finaliser");
}

size_t liveCount()
{
    xmemdebugsnapshot s;
    tuzMemDebugSnapshot(&s);
    return s.LiveCount;
}

TEST(Coroutine, ResumeAndYieldHandControlBackAndForth)
{
    EXPECT_STREQ(tuzCoBackend(), "fiber-fcontext");
    std::vector<std::string> log;
    xcoro *self = nullptr;
    xcorostate inside = XCORO_READY;
    Fn body = [&] {
        self = tuzCoCurrent();
        inside = tuzCoState(self);
        log.push_back("a");
        EXPECT_EQ(tuzCoYield(), XWAIT_OK);
        log.push_back("b");
        EXPECT_EQ(tuzCoYield(), XWAIT_OK);
        log.push_back("c");
    };
    xcoro *co = coOf(body);
    ASSERT_NE(co, nullptr);
    EXPECT_EQ(tuzCoState(co), XCORO_READY);
    EXPECT_EQ(tuzCoTerm(co), XCORO_TERM_NONE);
    EXPECT_EQ(tuzCoCurrent(), nullptr);
    for (const char *step : {"a", "b", "c"}) {
        ASSERT_TRUE(tuzCoResume(co));
        EXPECT_EQ(log.back(), step);
        EXPECT_EQ(tuzCoCurrent(), nullptr);
    }
    EXPECT_EQ(self, co);
    EXPECT_EQ(inside, XCORO_RUNNING);
    EXPECT_EQ(tuzCoState(co), XCORO_DONE);
    EXPECT_EQ(tuzCoTerm(co), XCORO_TERM_RETURNED);
    EXPECT_EQ(tuzCoResult(co), nullptr);
    EXPECT_EQ(tuzCoError(co), nullptr);
    EXPECT_TRUE(tuzCoDestroy(co));
    EXPECT_TRUE(tuzCoDestroy(nullptr));
}

TEST(Coroutine, StackSizeBounds)
{
    struct Case {
        size_t size;
        bool ok;
    };
    const Case cases[] = {
        {0, true}, {0x7FFF, false}, {0x8000, true}, {0x4000000, true}, {0x4000001, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        xcoroargs args = {c.size, nullptr, nullptr, nullptr};
        // Touch the far end of the smallest stack: all of it is usable.
        Fn body = [&] {
            volatile char deep[16 * 1024];
            memset((char *)deep, 1, sizeof deep);
        };
        xcoro *co = coOf(body, &args);
        if (!c.ok) {
            EXPECT_EQ(co, nullptr);
            expectRange();
            continue;
        }
        ASSERT_NE(co, nullptr);
        EXPECT_TRUE(tuzCoResume(co));
        EXPECT_EQ(tuzCoTerm(co), XCORO_TERM_RETURNED);
        EXPECT_TRUE(tuzCoDestroy(co));
    }
    EXPECT_EQ(tuzCoCreate(nullptr, nullptr, nullptr), nullptr);
    expectArgument();
}

TEST(Coroutine, TermRules)
{
    static int resultCell;
    struct Case {
        const char *name;
        bool cancelFirst;
        bool confirm;
        bool raise;
        xcoroterm term;
    };
    const Case cases[] = {
        {"plain return", false, false, false, XCORO_TERM_RETURNED},
        {"cancel requested but not confirmed", true, false, false, XCORO_TERM_RETURNED},
        {"cancel confirmed", true, true, false, XCORO_TERM_CANCELLED},
        {"error current at return", false, false, true, XCORO_TERM_ERROR},
        {"confirmed cancel wins over an error", true, true, true, XCORO_TERM_CANCELLED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Final fin;
        xcoroargs args = {0, nullptr, recordFinal, &fin};
        auto proc = [](ptr data) -> ptr {
            auto *cc = *static_cast<const Case **>(data);
            EXPECT_EQ(tuzCoYield(), cc->cancelFirst ? XWAIT_CANCELLED : XWAIT_OK);
            EXPECT_EQ(tuzCoStopping(), cc->cancelFirst);
            if (cc->confirm) {
                EXPECT_TRUE(tuzCoConfirmCancel());
            }
            if (cc->raise)
                tuzSetErrorInfo(XERR_VALUE, "test.coro", 41, "left at return");
            return &resultCell;
        };
        const Case *cp = &c;
        xcoro *co = tuzCoCreate(proc, &cp, &args);
        ASSERT_NE(co, nullptr);
        ASSERT_TRUE(tuzCoResume(co));
        if (c.cancelFirst) {
            EXPECT_TRUE(tuzCoCancel(co));
        }
        ASSERT_TRUE(tuzCoResume(co));
        EXPECT_EQ(tuzCoState(co), XCORO_DONE);
        EXPECT_EQ(tuzCoTerm(co), c.term);
        EXPECT_EQ(tuzCoResult(co), c.term == XCORO_TERM_RETURNED ? &resultCell : nullptr);
        const xerror *e = tuzCoError(co);
        if (c.term == XCORO_TERM_ERROR) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(tuzErrorCode(e), 41);
        } else {
            EXPECT_EQ(e, nullptr);
        }
        EXPECT_EQ(fin.calls, 1);
        EXPECT_EQ(fin.term, c.term);
        EXPECT_EQ(fin.result, tuzCoResult(co));
        EXPECT_EQ(fin.errorCode, c.term == XCORO_TERM_ERROR ? 41 : 0);
        EXPECT_TRUE(fin.freshSlot);
        // Neither the coroutine's nor the finaliser's error reaches the thread.
        EXPECT_EQ(tuzGetError(), nullptr);
        EXPECT_TRUE(tuzCoDestroy(co));
    }
}

TEST(Coroutine, CancelledBeforeFirstResumeNeverRuns)
{
    Final fin;
    xcoroargs args = {0, nullptr, recordFinal, &fin};
    bool ran = false;
    Fn body = [&] { ran = true; };
    xcoro *co = coOf(body, &args);
    ASSERT_NE(co, nullptr);
    EXPECT_TRUE(tuzCoCancel(co));
    EXPECT_TRUE(tuzCoCancel(co));
    EXPECT_TRUE(tuzCoResume(co));
    EXPECT_FALSE(ran);
    EXPECT_EQ(tuzCoState(co), XCORO_DONE);
    EXPECT_EQ(tuzCoTerm(co), XCORO_TERM_CANCELLED);
    EXPECT_EQ(fin.calls, 1);
    EXPECT_EQ(fin.term, XCORO_TERM_CANCELLED);
    EXPECT_EQ(fin.result, nullptr);
    EXPECT_TRUE(tuzCoDestroy(co));

    // Through the parent token; and an unscheduled coroutine destroyed before
    // it ran is freed without its finaliser.
    xcancel *parent = tuzCancelCreate();
    Final never;
    xcoroargs child = {0, parent, recordFinal, &never};
    xcoro *a = coOf(body, &child);
    xcoro *b = coOf(body, &child);
    tuzCancelRequest(parent);
    xcancel *token = tuzCoCancelToken(a);
    EXPECT_TRUE(tuzCancelRequested(token));
    tuzCancelDestroy(token);
    EXPECT_TRUE(tuzCoResume(a));
    EXPECT_EQ(tuzCoTerm(a), XCORO_TERM_CANCELLED);
    EXPECT_EQ(never.calls, 1);
    EXPECT_TRUE(tuzCoDestroy(b));
    EXPECT_EQ(never.calls, 1);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(tuzCoDestroy(a));
    tuzCancelDestroy(parent);
}

TEST(Coroutine, MisuseIsRefusedAndLeavesObjectsUsable)
{
    // Outside any coroutine.
    EXPECT_EQ(tuzCoYield(), XWAIT_ERROR);
    expectState();
    EXPECT_FALSE(tuzCoConfirmCancel());
    expectState();
    EXPECT_FALSE(tuzCoStopping());
    xcocleanup node = TUZ_CO_CLEANUP_INIT;
    EXPECT_FALSE(tuzCoCleanupPush(&node, [](ptr) {}, nullptr));
    expectState();
    EXPECT_FALSE(tuzCoResume(nullptr));
    expectArgument();
    EXPECT_EQ(tuzCoState(nullptr), XCORO_DONE);
    expectArgument();
    EXPECT_EQ(tuzCoTerm(nullptr), XCORO_TERM_NONE);
    expectArgument();
    EXPECT_FALSE(tuzCoCancel(nullptr));
    expectArgument();
    EXPECT_EQ(tuzCoCancelToken(nullptr), nullptr);
    expectArgument();

    // Nested resume, confirm without a request, destroy of oneself while running.
    int innerRuns = 0;
    Fn inner = [&] { innerRuns++; };
    xcoro *in = coOf(inner);
    xcoro *out = nullptr;
    Fn outer = [&] {
        EXPECT_FALSE(tuzCoResume(in));
        expectState();
        EXPECT_FALSE(tuzCoConfirmCancel());
        expectState();
        EXPECT_FALSE(tuzCoDestroy(out));
        expectState();
        EXPECT_FALSE(tuzCoThreadDetach());
        expectState();
        tuzCoYield();
    };
    out = coOf(outer);
    ASSERT_TRUE(tuzCoResume(out));
    EXPECT_EQ(tuzCoState(in), XCORO_READY);
    // Destroy while suspended: refused, still valid.
    EXPECT_FALSE(tuzCoDestroy(out));
    expectState();
    EXPECT_TRUE(tuzCoResume(out));
    EXPECT_EQ(tuzCoState(out), XCORO_DONE);
    // Resuming a finished coroutine.
    EXPECT_FALSE(tuzCoResume(out));
    expectState();
    EXPECT_TRUE(tuzCoResume(in));
    EXPECT_EQ(innerRuns, 1);
    EXPECT_TRUE(tuzCoDestroy(out));
    EXPECT_TRUE(tuzCoDestroy(in));
}

TEST(Coroutine, OtherThreadsMayOnlyObserveAndCancel)
{
    xcoro *co = nullptr;
    Fn body = [&] { EXPECT_EQ(tuzCoYield(), XWAIT_CANCELLED); };
    co = coOf(body);
    ASSERT_TRUE(tuzCoResume(co));
    std::thread other([&] {
        EXPECT_FALSE(tuzCoResume(co));
        expectState();
        EXPECT_FALSE(tuzCoDestroy(co));
        expectState();
        EXPECT_EQ(tuzCoState(co), XCORO_SUSPENDED);
        EXPECT_EQ(tuzCoTerm(co), XCORO_TERM_NONE);
        EXPECT_TRUE(tuzCoCancel(co));
        EXPECT_TRUE(tuzCoThreadDetach()); // this thread never hosted one
    });
    other.join();
    EXPECT_TRUE(tuzCoResume(co));
    EXPECT_EQ(tuzCoTerm(co), XCORO_TERM_RETURNED);
    EXPECT_TRUE(tuzCoDestroy(co));
}

TEST(Coroutine, CleanupsRunLifoBeforeTheFinaliser)
{
    std::vector<std::string> log;
    struct Ctx {
        std::vector<std::string> *log;
        const char *name;
    };
    auto note = [](ptr data) {
        auto *c = static_cast<Ctx *>(data);
        c->log->push_back(c->name);
    };
    Ctx one{&log, "one"}, two{&log, "two"}, three{&log, "three"}, early{&log, "early"}, skipped{&log, "skipped"};
    xcocleanup n1 = TUZ_CO_CLEANUP_INIT, n2 = TUZ_CO_CLEANUP_INIT, n3 = TUZ_CO_CLEANUP_INIT;
    auto fin = [](xcoroterm, ptr, const xerror *, ptr data) {
        static_cast<std::vector<std::string> *>(data)->push_back("final");
    };
    xcoroargs args = {0, nullptr, fin, &log};
    Fn body = [&] {
        EXPECT_TRUE(tuzCoCleanupPush(&n1, note, &one));
        EXPECT_FALSE(tuzCoCleanupPush(&n1, note, &one)); // already active
        expectState();
        EXPECT_FALSE(tuzCoCleanupPush(nullptr, note, &one));
        expectArgument();
        EXPECT_FALSE(tuzCoCleanupPush(&n2, nullptr, &one));
        expectArgument();
        EXPECT_TRUE(tuzCoCleanupPush(&n2, note, &two));
        xcocleanup *managed = tuzCoDefer(note, &early);
        ASSERT_NE(managed, nullptr);
        EXPECT_FALSE(tuzCoCleanupPop(&n2, true)); // not the top
        expectState();
        EXPECT_TRUE(tuzCoCleanupPop(managed, true)); // runs and frees it
        xcocleanup *dropped = tuzCoDefer(note, &skipped);
        EXPECT_TRUE(tuzCoCleanupPop(dropped, false));
        EXPECT_TRUE(tuzCoCleanupPush(&n3, note, &three));
        tuzCoYield();
        ASSERT_NE(tuzCoDefer(note, &one), nullptr); // managed, runs at the end
    };
    xcoro *co = coOf(body, &args);
    ASSERT_TRUE(tuzCoResume(co));
    EXPECT_EQ(log, (std::vector<std::string>{"early"}));
    ASSERT_TRUE(tuzCoResume(co));
    EXPECT_EQ(log, (std::vector<std::string>{"early", "one", "three", "two", "one", "final"}));
    EXPECT_FALSE(n1.Active || n2.Active || n3.Active);
    EXPECT_TRUE(tuzCoDestroy(co));
}

TEST(Coroutine, CleanupNodesBelongToTheirCoroutine)
{
    xcocleanup node = TUZ_CO_CLEANUP_INIT;
    int runs = 0;
    auto count = [](ptr data) { ++*static_cast<int *>(data); };
    Fn first = [&] {
        EXPECT_TRUE(tuzCoCleanupPush(&node, count, &runs));
        tuzCoYield();
    };
    Fn second = [&] {
        EXPECT_FALSE(tuzCoCleanupPop(&node, true));
        expectState();
    };
    xcoro *a = coOf(first);
    xcoro *b = coOf(second);
    ASSERT_TRUE(tuzCoResume(a));
    ASSERT_TRUE(tuzCoResume(b));
    EXPECT_EQ(runs, 0);
    ASSERT_TRUE(tuzCoResume(a));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(tuzCoDestroy(a));
    EXPECT_TRUE(tuzCoDestroy(b));
}

TEST(Coroutine, CleanupsAndFinaliserMayNotSuspend)
{
    struct Seen {
        xwaitresult cleanupYield = XWAIT_OK;
        bool cleanupPush = true;
        xwaitresult finalYield = XWAIT_OK;
        bool finalDestroy = true;
        bool finalConfirm = true;
        xcoro *self = nullptr;
    } seen;
    auto fin = [](xcoroterm, ptr, const xerror *, ptr data) {
        auto *s = static_cast<Seen *>(data);
        s->finalYield = tuzCoYield();
        s->finalDestroy = tuzCoDestroy(s->self);
        s->finalConfirm = tuzCoConfirmCancel();
        tuzClearError();
    };
    xcoroargs args = {0, nullptr, fin, &seen};
    Fn body = [&] {
        seen.self = tuzCoCurrent();
        tuzCoDefer(
            [](ptr data) {
                auto *s = static_cast<Seen *>(data);
                s->cleanupYield = tuzCoYield();
                xcocleanup n = TUZ_CO_CLEANUP_INIT;
                s->cleanupPush = tuzCoCleanupPush(&n, [](ptr) {}, nullptr);
                tuzClearError();
            },
            &seen);
    };
    xcoro *co = coOf(body, &args);
    ASSERT_TRUE(tuzCoResume(co));
    EXPECT_EQ(tuzCoState(co), XCORO_DONE);
    EXPECT_EQ(seen.cleanupYield, XWAIT_ERROR);
    EXPECT_FALSE(seen.cleanupPush);
    EXPECT_EQ(seen.finalYield, XWAIT_ERROR);
    EXPECT_FALSE(seen.finalDestroy);
    EXPECT_FALSE(seen.finalConfirm);
    // Errors raised in the cleanup were cleared there: the term stays RETURNED.
    EXPECT_EQ(tuzCoTerm(co), XCORO_TERM_RETURNED);
    EXPECT_TRUE(tuzCoDestroy(co));
}

TEST(Coroutine, ErrorAndScratchArenaAreTheCoroutinesOwn)
{
    const xerror *seenAfterYield = nullptr;
    int codeAfterYield = 0;
    xtemparena *arenaBefore = nullptr, *arenaAfter = nullptr;
    char *scratch = nullptr;
    bool scratchIntact = false;
    Fn body = [&] {
        EXPECT_EQ(tuzGetError(), nullptr); // the thread's error is not seen here
        tuzSetErrorInfo(XERR_VALUE, "test.coro", 7, "inside");
        arenaBefore = tuzTempCurrent();
        scratch = static_cast<char *>(tuzTemp(32));
        memcpy(scratch, "kept across the yield", 22);
        tuzCoYield();
        seenAfterYield = tuzGetError();
        codeAfterYield = seenAfterYield ? tuzErrorCode(seenAfterYield) : 0;
        arenaAfter = tuzTempCurrent();
        scratchIntact = memcmp(scratch, "kept across the yield", 22) == 0;
        tuzClearError();
    };
    tuzSetErrorInfo(XERR_VALUE, "test.thread", 9, "outside");
    xcoro *co = coOf(body);
    ASSERT_TRUE(tuzCoResume(co));
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_EQ(tuzErrorCode(tuzGetError()), 9);
    EXPECT_NE(tuzTempCurrent(), arenaBefore);
    tuzTempClear(); // resetting the thread's arena leaves the coroutine's alone
    tuzClearError();
    ASSERT_TRUE(tuzCoResume(co));
    EXPECT_EQ(codeAfterYield, 7);
    EXPECT_EQ(arenaAfter, arenaBefore);
    EXPECT_TRUE(scratchIntact);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzCoTerm(co), XCORO_TERM_RETURNED);
    EXPECT_TRUE(tuzCoDestroy(co));
}

TEST(Coroutine, ErrorFramesStayOnTheirSide)
{
    // A frame the thread installed (as a task job does) does not catch the
    // coroutine's errors, and one the coroutine leaves installed across a
    // yield does not catch the thread's.
    xerror *threadCell = nullptr, *coroCell = nullptr;
    int codeInCoroFrame = 0;
    Fn body = [&] {
        tuzSetErrorInfo(XERR_VALUE, "test.coro", 1, "own cell");
        xerror **outer = tuzErrorFrameSwap(&coroCell);
        tuzSetErrorInfo(XERR_VALUE, "test.coro", 2, "own frame");
        tuzCoYield();
        codeInCoroFrame = tuzGetError() ? tuzErrorCode(tuzGetError()) : 0;
        tuzErrorFrameSwap(outer);
        // Back on the coroutine's own cell, which still holds code 1.
    };
    xerror **saved = tuzErrorFrameSwap(&threadCell);
    xcoro *co = coOf(body);
    ASSERT_TRUE(tuzCoResume(co));
    EXPECT_EQ(threadCell, nullptr);
    tuzSetErrorInfo(XERR_VALUE, "test.thread", 3, "thread frame");
    ASSERT_NE(threadCell, nullptr);
    EXPECT_EQ(tuzErrorCode(threadCell), 3);
    ASSERT_NE(coroCell, nullptr);
    EXPECT_EQ(tuzErrorCode(coroCell), 2);
    ASSERT_TRUE(tuzCoResume(co));
    EXPECT_EQ(codeInCoroFrame, 2);
    EXPECT_EQ(tuzErrorCode(threadCell), 3);
    EXPECT_EQ(tuzCoTerm(co), XCORO_TERM_ERROR);
    ASSERT_NE(tuzCoError(co), nullptr);
    EXPECT_EQ(tuzErrorCode(tuzCoError(co)), 1);
    tuzErrorFrameSwap(saved);
    tuzErrorFree(threadCell);
    tuzErrorFree(coroCell);
    EXPECT_TRUE(tuzCoDestroy(co));
}

double third()
{
    volatile double one = 1.0, three = 3.0;
    return one / three;
}

TEST(Coroutine, FloatingPointControlTravelsWithEachSide)
{
    ASSERT_EQ(fegetround(), FE_TONEAREST);
    int atStart = -1, afterYield = -1;
    double upward = 0;
    Fn body = [&] {
        atStart = fegetround();
        fesetround(FE_UPWARD);
        tuzCoYield();
        afterYield = fegetround();
        upward = third(); // SSE division: reads MXCSR
    };
    xcoro *co = coOf(body); // captures round-to-nearest
    fesetround(FE_DOWNWARD);
    ASSERT_TRUE(tuzCoResume(co));
    EXPECT_EQ(atStart, FE_TONEAREST);
    EXPECT_EQ(fegetround(), FE_DOWNWARD);
    double down = third();
    fesetround(FE_TOWARDZERO);
    ASSERT_TRUE(tuzCoResume(co));
    EXPECT_EQ(afterYield, FE_UPWARD);
    EXPECT_EQ(fegetround(), FE_TOWARDZERO);
    EXPECT_GT(upward, down);
    fesetround(FE_TONEAREST);
    EXPECT_TRUE(tuzCoDestroy(co));
}

struct Mapping {
    uintptr_t start, end;
    std::string perms;
};

std::vector<Mapping> readMaps()
{
    std::vector<Mapping> out;
    std::ifstream in("/proc/self/maps");
    std::string line;
    while (std::getline(in, line)) {
        Mapping m;
        char dash;
        std::istringstream fields(line);
        fields >> std::hex >> m.start >> dash >> m.end >> m.perms;
        out.push_back(m);
    }
    return out;
}

TEST(Coroutine, StackSitsAboveAGuardPageAndIsUnmappedAtDestroy)
{
    uintptr_t probe = 0;
    Fn body = [&] {
        volatile char local = 0;
        probe = reinterpret_cast<uintptr_t>(&local);
    };
    xcoroargs args = {TUZ_CORO_STACK_MIN, nullptr, nullptr, nullptr};
    xcoro *co = coOf(body, &args);
    ASSERT_TRUE(tuzCoResume(co));
    std::vector<Mapping> maps = readMaps();
    const Mapping *stack = nullptr, *guard = nullptr;
    for (const Mapping &m : maps)
        if (m.start <= probe && probe < m.end)
            stack = &m;
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->perms, "rw-p");
    for (const Mapping &m : maps)
        if (m.end == stack->start)
            guard = &m;
    ASSERT_NE(guard, nullptr);
    EXPECT_EQ(guard->perms, "---p");
    EXPECT_GE(guard->end - guard->start, 4096u);
    uintptr_t guardStart = stack->start - 4096;
    uintptr_t stackStart = stack->start;
    EXPECT_TRUE(tuzCoDestroy(co));
    for (const Mapping &m : readMaps())
        EXPECT_FALSE(m.start == guardStart && m.end == stackStart && m.perms == "---p");
}

volatile size_t gDepthLimit = 0;

size_t dive(size_t depth)
{
    volatile char frame[512];
    frame[0] = (char)depth;
    if (gDepthLimit && depth > gDepthLimit)
        return 0;
    return dive(depth + 1) + frame[0];
}

xcoroterm runDive()
{
    xcoroargs args = {TUZ_CORO_STACK_MIN, nullptr, nullptr, nullptr};
    xcoro *co = tuzCoCreate([](ptr) -> ptr { return (ptr)dive(0); }, nullptr, &args);
    tuzCoResume(co);
    xcoroterm term = tuzCoTerm(co);
    tuzCoDestroy(co);
    return term;
}

TEST(CoroutineDeathTest, StackOverflowFaultsOnTheGuardPage)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "death tests fork; not under ThreadSanitizer";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_DEATH(runDive(), "stack-overflow");
#else
    EXPECT_DEATH(runDive(), "");
#endif
    // Deep but bounded use of the same size runs to the end.
    gDepthLimit = 16;
    EXPECT_EQ(runDive(), XCORO_TERM_RETURNED);
    gDepthLimit = 0;
}

TEST(Coroutine, CreatedAndDestroyedCoroutinesLeaveNothingBehind)
{
    // The thread's runtime record lives until detach: make it first.
    Fn warm = [] {};
    xcoro *w = coOf(warm);
    tuzCoResume(w);
    tuzCoDestroy(w);
    size_t before = liveCount();
    for (int i = 0; i < 50; ++i) {
        Fn body = [&] {
            void *p = tuzMalloc(100); // through the coroutine's own heap cache
            tuzTemp(5000);
            tuzCoDefer([](ptr) {}, nullptr);
            tuzCoYield();
            tuzFree(p);
            tuzSetErrorInfo(XERR_VALUE, "test.coro", 1, "kept until destroy");
        };
        xcoro *co = coOf(body);
        ASSERT_TRUE(tuzCoResume(co));
        if (i % 2 == 1)
            tuzCoCancel(co); // a suspended coroutine must finish before destroy
        ASSERT_TRUE(tuzCoResume(co));
        EXPECT_TRUE(tuzCoDestroy(co));
    }
    xcoro *never = coOf(warm);
    EXPECT_TRUE(tuzCoDestroy(never));
    EXPECT_EQ(liveCount(), before);
}

TEST(Coroutine, CreateFailuresUndoEarlierSteps)
{
    Fn body = [] {};
    size_t before = liveCount();
    for (uint64_t n = 0;; ++n) {
        ASSERT_LT(n, 64u);
        tuzMemDebugFailAfter(n);
        xcoro *co = coOf(body);
        bool failed = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        if (!failed) {
            ASSERT_NE(co, nullptr);
            EXPECT_TRUE(tuzCoDestroy(co));
            break;
        }
        EXPECT_EQ(co, nullptr);
        expectError({XERR_MEMORY, "tuz.memory", 1, "allocate"});
        EXPECT_EQ(liveCount(), before);
    }
    EXPECT_EQ(liveCount(), before);
}

TEST(Coroutine, ThreadDetachRefusedWhileCoroutinesAreBound)
{
    std::thread t([] {
        EXPECT_TRUE(tuzCoThreadDetach()); // no runtime yet
        Fn body = [] { tuzCoYield(); };
        xcoro *co = coOf(body);
        ASSERT_TRUE(tuzCoResume(co));
        EXPECT_FALSE(tuzCoThreadDetach());
        expectState();
        ASSERT_TRUE(tuzCoResume(co));
        EXPECT_TRUE(tuzCoDestroy(co));
        EXPECT_TRUE(tuzCoThreadDetach());
        EXPECT_TRUE(tuzCoThreadDetach());
    });
    t.join();
}

TEST(Coroutine, ThreadsGiveTheirRuntimeBackAtExit)
{
    auto useCoroutines = [] {
        Fn body = [] { tuzCoYield(); };
        xcoro *co = coOf(body);
        tuzCoResume(co);
        tuzCoResume(co);
        tuzCoDestroy(co);
    };
    size_t before = liveCount();
    // A runtime thread detaches in its exit sequence ...
    xthread *t = tuzThreadCreate(
        [](ptr data) -> int32_t {
            (*static_cast<decltype(useCoroutines) *>(data))();
            return 0;
        },
        &useCoroutines, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(tuzThreadWait(t), XWAIT_OK);
    tuzThreadDestroy(t);
    EXPECT_EQ(liveCount(), before);
    // ... and any other thread when its slots are torn down.
    std::thread plain(useCoroutines);
    plain.join();
    EXPECT_EQ(liveCount(), before);
}

}  // namespace
