// ctest-label: concurrency
// The coroutine scheduler: FIFO order and one post plus one coroutine per
// step, the step answers, posts and their limit from other threads, wakes
// (remembered while running, from other threads), deadlines in order,
// cancellation and close, joins (cycles refused, CLOSED on destroy), sleeps,
// park tickets ignoring late signals, and coroutine events.
#include <tuz/coroutine.h>
#include <tuz/memory_debug.h>
#include <tuz/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/coroutine_internal.h"
#include "tuz/expect_error.h"

namespace {

using Fn = std::function<void()>;

// data points at the caller's Fn, which is called in place and not copied, so the object must stay
// alive at the same address until the coroutine has ended. The coroutine's own result is nullptr
// throughout; bodies report through the variables they capture.
ptr callFn(ptr data)
{
    (*static_cast<Fn *>(data))();
    return nullptr;
}

// Unlike go, this hands back a handle, so the coroutine can be woken, joined or inspected after it
// ends. The test may free it with tuzCoDestroy or leave it to tuzCoSchedDestroy, which frees
// finished coroutines still kept for their handle. fn must outlive the run here too.
xcoro *spawn(xcosched *s, Fn &fn, const xcoroargs *args = nullptr) { return tuzCoSpawn(s, callFn, &fn, args); }

/* Runs fn as a detached coroutine; fn must outlive it. */
bool go(xcosched *s, Fn &fn) { return tuzCoGo(s, callFn, &fn, nullptr); }

// Call it directly after the refused call and on the same thread, as the tests do in their worker
// lambdas, so that the error examined belongs to that call.
void expectClosed() { expectError({XERR_CLOSED, "tuz.core", 1, "close"}); }
void expectAgain() { expectError({XERR_AGAIN, "tuz.core", 1, "capacity"}); }

// Owns one scheduler for the length of a test. Destroying is refused while coroutines are alive
// with posts pending, so a test has to run its work to the end before the scope closes, or the
// destructor's expectation fails. Declared ahead of the bodies, it is destroyed after them; by
// then no coroutine may still need its Fn.
struct Sched {
    xcosched *s = tuzCoSchedCreate();
    ~Sched()
    {
        EXPECT_TRUE(tuzCoSchedDestroy(s));
    }
};

TEST(CoSched, ReadyCoroutinesRunInFifoOrderOnePerStep)
{
    Sched sched;
    std::vector<std::string> log;
    std::vector<Fn> bodies;
    // Each body logs before it yields, so one resume adds exactly one entry and the log size can
    // be checked against the step number.
    for (const char *name : {"a", "b", "c"})
        bodies.push_back([&log, name] {
            for (int round = 0; round < 3; ++round) {
                log.push_back(std::string(name) + std::to_string(round));
                tuzCoYield();
            }
        });
    // Started in a second loop because go keeps a pointer to the element: a push_back after that
    // could reallocate the vector and leave the pointer dangling.
    for (Fn &b : bodies)
        ASSERT_TRUE(go(sched.s, b));
    // Starting only queues the coroutines; all three count as alive before any has run.
    EXPECT_EQ(tuzCoSchedAlive(sched.s), 3u);
    // Three coroutines times three rounds make nine steps. After the ninth each is suspended in
    // its third yield, with its loop finished but its procedure not yet returned.
    for (int step = 0; step < 9; ++step) {
        EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
        EXPECT_EQ(log.size(), (size_t)step + 1);
    }
    EXPECT_EQ(log, (std::vector<std::string>{"a0", "b0", "c0", "a1", "b1", "c1", "a2", "b2", "c2"}));
    // The last resumes return from the procedures.
    for (int step = 0; step < 3; ++step)
        EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
    EXPECT_EQ(tuzCoSchedAlive(sched.s), 0u);
    // CLOSED here means that no coroutine is alive and no post is queued. tuzCoSchedClose was not
    // called.
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_CLOSED);
}

TEST(CoSched, StepRunsAtMostOnePostAndOneCoroutine)
{
    Sched sched;
    std::vector<std::string> log;
    // A post is a plain callback with the scheduler and a data pointer. The pair carries the log
    // to write and the text to add, since a captureless lambda is needed to convert to a function
    // pointer.
    auto post = [](xcosched *, ptr data) {
        auto *p = static_cast<std::pair<std::vector<std::string> *, const char *> *>(data);
        p->first->push_back(p->second);
    };
    std::pair<std::vector<std::string> *, const char *> p1{&log, "p1"}, p2{&log, "p2"}, p3{&log, "p3"};
    Fn body = [&] {
        log.push_back("co");
        tuzCoYield();
        log.push_back("co");
    };
    ASSERT_TRUE(tuzCoSchedPost(sched.s, post, &p1));
    ASSERT_TRUE(tuzCoSchedPost(sched.s, post, &p2));
    ASSERT_TRUE(go(sched.s, body));
    // Queued after the coroutine, yet it does not wait behind it in a common queue: the steps give
    // p1 and co, then p2 and co, then p3. The second step also ends the body, which returns
    // straight after its second entry.
    ASSERT_TRUE(tuzCoSchedPost(sched.s, post, &p3));
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
    EXPECT_EQ(log, (std::vector<std::string>{"p1", "co"}));
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
    EXPECT_EQ(log, (std::vector<std::string>{"p1", "co", "p2", "co"}));
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK); // only a post is left
    EXPECT_EQ(log.back(), "p3");
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_CLOSED);
}

TEST(CoSched, StepAnswersWhenNothingCanRun)
{
    Sched sched;
    // An empty scheduler answers CLOSED, while one with a parked coroutine answers TIMEOUT further
    // down. A driving loop can tell "finished" from "idle for now" by this.
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_CLOSED);
    EXPECT_TRUE(tuzCoSchedRun(sched.s)); // nothing to do

    xcoro *parked = nullptr;
    // Starts as ERROR so that a body that never got past its park cannot pass for one that was
    // woken. Other tests preset their results for the same reason.
    xwaitresult woke = XWAIT_ERROR;
    Fn body = [&] {
        parked = tuzCoCurrent();
        woke = tuzCoPark();
    };
    ASSERT_TRUE(go(sched.s, body));
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
    // Parked without a deadline: nothing to do now, nor within 5 ms.
    double before = tuzTimer();
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_TIMEOUT);
    // The plain step returns without waiting, so the 5 ms checked below come from this call.
    // tuzTimer counts in seconds, hence 0.005.
    EXPECT_EQ(tuzCoSchedPollFor(sched.s, 5), XWAIT_TIMEOUT);
    EXPECT_GE(tuzTimer() - before, 0.005);
    // The wake makes the coroutine ready but does not run it; woke is written during the run that
    // follows.
    EXPECT_TRUE(tuzCoWake(parked));
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    EXPECT_EQ(woke, XWAIT_OK);
}

TEST(CoSched, MisuseIsRefused)
{
    Sched sched;
    EXPECT_EQ(tuzCoSchedStep(nullptr), XWAIT_ERROR);
    expectArgument();
    // A bad timeout has its own error check, expectWaitError, apart from the one for null
    // arguments.
    EXPECT_EQ(tuzCoSchedPollFor(sched.s, -2), XWAIT_ERROR);
    expectWaitError();
    EXPECT_EQ(tuzCoSpawn(nullptr, callFn, nullptr, nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(tuzCoSpawn(sched.s, nullptr, nullptr, nullptr), nullptr);
    expectArgument();
    EXPECT_FALSE(tuzCoSchedPost(sched.s, nullptr, nullptr));
    expectArgument();
    // The callback is valid and the missing destroy function is what gets refused: an owned post
    // must say how its data is freed.
    EXPECT_FALSE(tuzCoSchedPostOwned(sched.s, [](xcosched *, ptr) {}, nullptr, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzCoWake(nullptr));
    expectArgument();
    EXPECT_EQ(tuzCoSchedAlive(nullptr), 0u);
    expectArgument();
    // Outside any coroutine there is simply no current scheduler. Unlike the calls above, the null
    // result is not followed by an error check.
    EXPECT_EQ(tuzCoSchedCurrent(), nullptr);

    // Waiting outside a scheduled coroutine.
    EXPECT_EQ(tuzCoPark(), XWAIT_ERROR);
    expectState();
    EXPECT_EQ(tuzCoSleep(5), XWAIT_ERROR);
    expectState();
    // The caller's context is judged before the argument: null gives a state error here, but an
    // argument error when a scheduled coroutine passes it, as the join test shows.
    EXPECT_EQ(tuzCoJoin(nullptr), XWAIT_ERROR);
    expectState();
    Fn plain = [] {
        EXPECT_EQ(tuzCoParkFor(1), XWAIT_ERROR);
        expectState();
        EXPECT_EQ(tuzCoSleep(0), XWAIT_OK); // a plain yield works anywhere
    };
    // Made with tuzCoCreate, so it belongs to no scheduler and is resumed by hand. The first
    // resume runs up to the yield in tuzCoSleep(0), the wake is then tried on the suspended
    // coroutine, and the second resume lets it finish before it is destroyed.
    xcoro *unscheduled = tuzCoCreate(callFn, &plain, nullptr);
    tuzCoResume(unscheduled);
    EXPECT_FALSE(tuzCoWake(unscheduled));
    expectState();
    tuzCoResume(unscheduled);
    tuzCoDestroy(unscheduled);

    // Inside a coroutine: no stepping, no hand resume, no destroy while busy.
    Fn inside = [&] {
        EXPECT_EQ(tuzCoSchedCurrent(), sched.s);
        EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_ERROR);
        expectState();
        EXPECT_FALSE(tuzCoSchedDestroy(sched.s));
        expectState();
    };
    xcoro *co = spawn(sched.s, inside);
    EXPECT_FALSE(tuzCoResume(co)); // a scheduled coroutine runs only through its scheduler
    expectState();
    auto destroyFromPost = [](xcosched *s, ptr) {
        EXPECT_FALSE(tuzCoSchedDestroy(s));
        expectState();
    };
    // Posts run on the scheduler's thread but outside a coroutine, so this covers a different
    // context from the body above. Both callbacks get their turn in the tuzCoSchedRun below, after
    // the direct attempt has been refused as well.
    tuzCoSchedPost(sched.s, destroyFromPost, nullptr);
    EXPECT_FALSE(tuzCoSchedDestroy(sched.s)); // alive, posts pending
    expectState();
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    // Works now that the coroutine has ended; its handle was kept although the scheduler had
    // finished running it.
    EXPECT_TRUE(tuzCoDestroy(co));

    // These calls are bound to the thread that created the scheduler, and even the alive count is
    // refused elsewhere. Its 0 is also a valid answer, so the error check is what tells the two
    // apart. Posting and waking are the calls that other tests make from foreign threads.
    std::thread other([&] {
        EXPECT_EQ(tuzCoSchedAlive(sched.s), 0u);
        expectState();
        EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_ERROR);
        expectState();
        EXPECT_EQ(tuzCoSpawn(sched.s, callFn, &inside, nullptr), nullptr);
        expectState();
        EXPECT_FALSE(tuzCoSchedDestroy(sched.s));
        expectState();
        EXPECT_FALSE(tuzCoSchedClose(sched.s));
        expectState();
    });
    other.join();
}

TEST(CoSched, PostsFromOtherThreadsRespectTheLimitThenClose)
{
    Sched sched;
    // Counts callbacks run and data destroyed separately, which shows whether a refused owned post
    // took its data over. The counters are atomic because the tests hand this object to several
    // threads.
    struct Counts {
        std::atomic<int> ran{0}, destroyed{0};
    } n;
    auto count = [](xcosched *, ptr data) { static_cast<Counts *>(data)->ran.fetch_add(1); };
    auto drop = [](ptr data) { static_cast<Counts *>(data)->destroyed.fetch_add(1); };
    // Fills the queue exactly to the limit and then tries once more in each form. Nothing drains
    // it meanwhile, because the scheduler's thread is waiting in join, so the first refusal comes
    // at a known count.
    std::thread poster([&] {
        for (size_t i = 0; i < TUZ_CO_SCHED_POST_LIMIT_DEFAULT; ++i)
            ASSERT_TRUE(tuzCoSchedPost(sched.s, count, &n));
        EXPECT_FALSE(tuzCoSchedPost(sched.s, count, &n));
        expectAgain();
        EXPECT_FALSE(tuzCoSchedPostOwned(sched.s, count, &n, drop));
        expectAgain();
    });
    poster.join();
    EXPECT_EQ(n.destroyed.load(), 0); // refused: nothing taken over
    // One step takes one post off the queue, even with no coroutine present, and so frees exactly
    // one slot for the owned post below.
    ASSERT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
    EXPECT_EQ(n.ran.load(), 1);
    // One slot is free again; the owned post's data is destroyed after it ran.
    ASSERT_TRUE(tuzCoSchedPostOwned(sched.s, count, &n, drop));
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    // All the posts that filled the queue plus the one owned post ran; the two refused ones left
    // no trace.
    EXPECT_EQ(n.ran.load(), (int)TUZ_CO_SCHED_POST_LIMIT_DEFAULT + 1);
    EXPECT_EQ(n.destroyed.load(), 1);

    // Closing twice succeeds both times, so callers need not track whether it was done already.
    EXPECT_TRUE(tuzCoSchedClose(sched.s));
    EXPECT_TRUE(tuzCoSchedClose(sched.s));
    std::thread late([&] {
        // Refused for another reason than a full queue, with the same ownership rule: drop is not
        // called, destroyed stays at 1 and the data remains the caller's.
        EXPECT_FALSE(tuzCoSchedPostOwned(sched.s, count, &n, drop));
        expectClosed();
    });
    late.join();
    EXPECT_EQ(n.destroyed.load(), 1);
    Fn body = [] {};
    EXPECT_EQ(spawn(sched.s, body), nullptr);
    expectClosed();
    EXPECT_FALSE(go(sched.s, body));
    expectClosed();

    // A limit chosen at creation replaces the default: two posts fit and the third is refused. The
    // queue has to be drained before the destroy.
    xcosched *small = tuzCoSchedCreateLimit(2);
    EXPECT_TRUE(tuzCoSchedPost(small, count, &n));
    EXPECT_TRUE(tuzCoSchedPost(small, count, &n));
    EXPECT_FALSE(tuzCoSchedPost(small, count, &n));
    expectAgain();
    EXPECT_TRUE(tuzCoSchedRun(small));
    EXPECT_TRUE(tuzCoSchedDestroy(small));
}

TEST(CoSched, WakeWhileRunningIsRememberedForTheNextPark)
{
    Sched sched;
    int steps = 0;
    xwaitresult first = XWAIT_ERROR, second = XWAIT_ERROR;
    // Both wakes arrive while the coroutine is running and merge into one remembered wake. The
    // first park consumes it without suspending. The second finds none left and, with a zero
    // timeout, answers TIMEOUT at once.
    Fn body = [&] {
        EXPECT_TRUE(tuzCoWake(tuzCoCurrent()));
        EXPECT_TRUE(tuzCoWake(tuzCoCurrent())); // idempotent
        first = tuzCoPark();                    // returns at once
        second = tuzCoParkFor(0);               // the wake was used up
    };
    ASSERT_TRUE(go(sched.s, body));
    // The first step runs the whole body and the second answers CLOSED, which ends the loop with
    // steps at 1. Had either park suspended, more steps would have been counted.
    while (tuzCoSchedStep(sched.s) == XWAIT_OK)
        ++steps;
    EXPECT_EQ(steps, 1); // never suspended
    EXPECT_EQ(first, XWAIT_OK);
    EXPECT_EQ(second, XWAIT_TIMEOUT);

    // A DONE coroutine ignores wakes.
    Fn quick = [] {};
    // spawn rather than go, because the handle must stay valid after the end for the late wake.
    // The CLOSED below shows that the wake did not queue the coroutine again.
    xcoro *done = spawn(sched.s, quick);
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    EXPECT_TRUE(tuzCoWake(done));
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_CLOSED);
    EXPECT_TRUE(tuzCoDestroy(done));
}

TEST(CoSched, DeadlinesSettleInDeadlineOrder)
{
    Sched sched;
    std::vector<int> order;
    std::vector<Fn> bodies;
    // Spaced widely enough that parking all five on a loaded machine never
    // reorders them.
    const int timeouts[] = {400, 200, 600, 200, 100};
    // The index is captured by value so that each body knows its own number, while order and
    // timeouts are shared. By timeout the indices sort as 4 (100 ms), 1 and 3 (200 ms), 0 (400
    // ms), 2 (600 ms).
    for (int i = 0; i < 5; ++i)
        bodies.push_back([&order, &timeouts, i] {
            EXPECT_EQ(tuzCoParkFor(timeouts[i]), XWAIT_TIMEOUT);
            order.push_back(i);
        });
    double start = tuzTimer();
    for (Fn &b : bodies)
        ASSERT_TRUE(go(sched.s, b));
    // Keeps waiting for pending deadlines instead of returning when nothing is ready, so it ends
    // after the longest timeout. start was taken before any coroutine parked, which makes 0.600 s
    // a true lower bound.
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    EXPECT_GE(tuzTimer() - start, 0.600);
    // Equal deadlines keep their order of parking.
    EXPECT_EQ(order, (std::vector<int>{4, 1, 3, 0, 2}));
}

TEST(CoSched, SleepsAndWakes)
{
    Sched sched;
    std::vector<std::string> log;
    xcoro *sleeper = nullptr;
    Fn a = [&] {
        sleeper = tuzCoCurrent();
        double t0 = tuzTimer();
        // A sleep that runs its full time answers OK, whereas tuzCoParkFor answers TIMEOUT for the
        // same event.
        EXPECT_EQ(tuzCoSleep(10), XWAIT_OK);
        EXPECT_GE(tuzTimer() - t0, 0.010);
        log.push_back("a slept");
        EXPECT_EQ(tuzCoSleepFor(0), XWAIT_OK); // no yield
        log.push_back("a no yield");
        EXPECT_EQ(tuzCoSleep(0), XWAIT_OK); // yields once
        log.push_back("a yielded");
        // A wake cuts the sleep short and the answer is still OK, so a caller who needs the full
        // time has to check the clock.
        EXPECT_EQ(tuzCoSleepFor(TUZ_WAIT_FOREVER), XWAIT_OK); // woken early
        log.push_back("a woken");
    };
    Fn b = [&] {
        log.push_back("b");
        tuzCoYield();
        log.push_back("b again");
        // The state alone would not do, since a is also suspended during its 10 ms sleep; the log
        // entry picks out the last sleep. Reading the log needs no lock, because both coroutines
        // run on the scheduler's thread, one at a time.
        while (tuzCoState(sleeper) != XCORO_SUSPENDED || log.back() != "a yielded")
            tuzCoYield();
        tuzCoYield(); // let a park
        EXPECT_TRUE(tuzCoWake(sleeper));
    };
    ASSERT_TRUE(go(sched.s, a));
    ASSERT_TRUE(go(sched.s, b));
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[0], "b");
    EXPECT_EQ(log[1], "b again");
    EXPECT_EQ(log[2], "a slept");
    EXPECT_EQ(log[3], "a no yield");
    EXPECT_EQ(log.back(), "a woken");
}

TEST(CoSched, CancellationReachesParkedAndSleepingCoroutines)
{
    Sched sched;
    xcancel *parent = tuzCancelCreate();
    // The second field is the parent cancel token; the third and fourth, used further down, are
    // the finaliser and its data.
    xcoroargs args = {0, parent, nullptr, nullptr};
    std::vector<xwaitresult> seen;
    Fn parker = [&] { seen.push_back(tuzCoPark()); };
    Fn sleeper = [&] { seen.push_back(tuzCoSleep(60000)); };
    ASSERT_NE(tuzCoSpawn(sched.s, callFn, &parker, &args), nullptr);
    xcoro *s2 = spawn(sched.s, sleeper);
    // Two steps bring both coroutines to their waits, so the requests below hit a parked and a
    // sleeping coroutine rather than ones that have not started.
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
    // Uses two routes from a foreign thread: the parent's token for the parker and tuzCoCancel for
    // the sleeper. Without the latter the run below would last the sleeper's full 60 seconds.
    std::thread canceller([&] {
        tuzCancelRequest(parent);
        tuzCoCancel(s2);
    });
    canceller.join();
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    EXPECT_EQ(seen, (std::vector<xwaitresult>{XWAIT_CANCELLED, XWAIT_CANCELLED}));

    // Spawned under an already cancelled parent: never runs, finaliser sees CANCELLED.
    xcoroterm term = XCORO_TERM_NONE;
    // Writes the termination kind through the data pointer, so term must outlive the coroutine. It
    // starts as NONE, which would show a finaliser that never ran.
    auto fin = [](xcoroterm t, ptr, const xerror *, ptr data) { *static_cast<xcoroterm *>(data) = t; };
    xcoroargs late = {0, parent, fin, &term};
    bool ran = false;
    Fn never = [&] { ran = true; };
    xcoro *c = tuzCoSpawn(sched.s, callFn, &never, &late);
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    EXPECT_FALSE(ran);
    EXPECT_EQ(term, XCORO_TERM_CANCELLED);
    EXPECT_EQ(tuzCoTerm(c), XCORO_TERM_CANCELLED);
    tuzCancelDestroy(parent);
}

TEST(CoSched, CloseCancelsEveryLiveCoroutine)
{
    Sched sched;
    int cancelled = 0;
    // Four copies of one lambda share the counter by reference. A plain int is enough because
    // coroutines run on the scheduler's thread.
    std::vector<Fn> bodies(4, Fn([&] {
        if (tuzCoPark() == XWAIT_CANCELLED)
            ++cancelled;
    }));
    for (Fn &b : bodies)
        ASSERT_TRUE(go(sched.s, b));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
    // All four are parked and still alive, hence TIMEOUT and not CLOSED.
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_TIMEOUT);
    // Closing settles the parks as cancelled, but the bodies go on only when resumed, so the
    // counter is checked after the run.
    EXPECT_TRUE(tuzCoSchedClose(sched.s));
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    EXPECT_EQ(cancelled, 4);
}

TEST(CoSched, CloseSurvivesAWatchThatDestroysTheNextCoroutine)
{
    Sched sched;
    Fn parks = [] { tuzCoPark(); };
    xcoro *first = spawn(sched.s, parks);
    xcoro *second = spawn(sched.s, parks); // never runs; destroyed by first's watch
    // Tells a watch callback which coroutine to destroy and records whether that worked. It lives
    // on the stack and must stay valid until the watch has been removed.
    struct Ctx {
        xcoro *victim;
        bool destroyed;
    } ctx{second, false};
    // The token is held separately from the coroutine: the test destroys it itself, and thirdToken
    // below is still used after third is gone.
    xcancel *token = tuzCoCancelToken(first);
    // Close cancels first, which fires this callback and destroys second while close is still
    // going through the live coroutines. Close must therefore not rely on a pointer to the next
    // one fetched before the cancellation.
    xcancelwatch *w = tuzCancelWatch(
        token,
        [](ptr data) {
            auto *c = static_cast<Ctx *>(data);
            c->destroyed = tuzCoDestroy(c->victim);
        },
        &ctx);
    // A READY coroutine whose own token's watch destroys it.
    xcoro *third = spawn(sched.s, parks);
    // The harder case: the coroutine being cancelled disappears during its own cancellation, so
    // close must not touch it after the watches have run.
    Ctx self{third, false};
    xcancel *thirdToken = tuzCoCancelToken(third);
    xcancelwatch *selfWatch = tuzCancelWatch(
        thirdToken,
        [](ptr data) {
            auto *c = static_cast<Ctx *>(data);
            c->destroyed = tuzCoDestroy(c->victim);
        },
        &self);
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK); // first parks; the others stay READY
    // Both callbacks have run by the time this returns, as the flags are checked before any
    // further step.
    EXPECT_TRUE(tuzCoSchedClose(sched.s));
    EXPECT_TRUE(ctx.destroyed);
    EXPECT_TRUE(self.destroyed);
    // The watch is removed before its token is destroyed; the same order is kept for w and token
    // below.
    tuzCancelUnwatch(selfWatch);
    tuzCancelDestroy(thirdToken);
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    tuzCancelUnwatch(w);
    tuzCancelDestroy(token);
    // The one handle left to free, since the callbacks already destroyed second and third.
    EXPECT_TRUE(tuzCoDestroy(first));
}

TEST(CoSched, JoinsWaitForTheTargetAndRefuseCycles)
{
    Sched sched;
    xcosched *otherSched = tuzCoSchedCreate();
    // The bodies capture these by reference and read them when they run, so bodyA can name b
    // although b is spawned after it. All are set before the first step except detached, which its
    // own body fills in.
    xcoro *a = nullptr, *b = nullptr, *c = nullptr, *detached = nullptr, *foreign = nullptr;
    xwaitresult aJoin = XWAIT_ERROR, timedOut = XWAIT_ERROR;
    bool bDone = false;
    Fn detachedBody = [&] {
        detached = tuzCoCurrent();
        tuzCoPark();
    };
    Fn bodyA = [&] { aJoin = tuzCoJoin(b); };
    Fn bodyB = [&] {
        EXPECT_EQ(tuzCoJoin(b), XWAIT_ERROR); // itself
        expectState();
        EXPECT_EQ(tuzCoJoin(a), XWAIT_ERROR); // a is joining b
        expectState();
        EXPECT_EQ(tuzCoJoin(detached), XWAIT_ERROR);
        expectState();
        EXPECT_EQ(tuzCoJoin(foreign), XWAIT_ERROR);
        expectState();
        EXPECT_EQ(tuzCoJoin(nullptr), XWAIT_ERROR);
        expectArgument();
        // Long enough that the steps below run before it ends on a loaded machine.
        timedOut = tuzCoJoinFor(c, 250);
        bDone = true;
    };
    Fn bodyC = [] { tuzCoPark(); };
    Fn foreignBody = [] {};
    // Belongs to another scheduler on the same thread. It is not run until the end, so the refusal
    // in bodyB concerns a live coroutine of a foreign scheduler.
    foreign = tuzCoSpawn(otherSched, callFn, &foreignBody, nullptr);
    ASSERT_TRUE(go(sched.s, detachedBody));
    a = spawn(sched.s, bodyA);
    b = spawn(sched.s, bodyB);
    c = spawn(sched.s, bodyC);
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK); // detached parks
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK); // a joins b
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK); // b's refusals, then its timed join
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK); // c parks
    EXPECT_FALSE(bDone);
    // The 10 seconds are an upper bound. The call returns once b has been resumed, when its 250 ms
    // join runs out.
    EXPECT_EQ(tuzCoSchedPollFor(sched.s, 10000), XWAIT_OK); // b's join times out, b ends
    EXPECT_TRUE(bDone);
    EXPECT_EQ(timedOut, XWAIT_TIMEOUT);
    // The end of b makes its joiner ready, so one more step takes a from its join to DONE.
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK); // a's join settled OK
    EXPECT_EQ(aJoin, XWAIT_OK);
    EXPECT_EQ(tuzCoState(a), XCORO_DONE);
    // detached and c are parked without a deadline, so the run below could not finish without
    // these wakes.
    tuzCoWake(detached);
    tuzCoWake(c);
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    // Joining a finished coroutine answers at once.
    xwaitresult late = XWAIT_ERROR;
    Fn lateJoin = [&] { late = tuzCoJoin(a); };
    ASSERT_TRUE(go(sched.s, lateJoin));
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    EXPECT_EQ(late, XWAIT_OK);
    // Finished coroutines stay until their handles are destroyed, which is why a could still be
    // joined above.
    EXPECT_TRUE(tuzCoDestroy(a));
    EXPECT_TRUE(tuzCoDestroy(b));
    EXPECT_TRUE(tuzCoDestroy(c));
    EXPECT_TRUE(tuzCoSchedRun(otherSched));
    EXPECT_TRUE(tuzCoSchedDestroy(otherSched)); // frees foreign, still kept for its handle
}

TEST(CoSched, DestroyingAJoinedCoroutineSettlesItsJoinersClosed)
{
    Sched sched;
    xcoro *target = nullptr;
    std::vector<xwaitresult> results;
    xcoroterm term = XCORO_TERM_NONE;
    auto fin = [](xcoroterm t, ptr, const xerror *, ptr data) { *static_cast<xcoroterm *>(data) = t; };
    xcoroargs args = {0, nullptr, fin, &term};
    // One Fn serves two coroutines. That works because it holds no state of its own and reads
    // target only when it runs, after the spawn below.
    Fn joiner = [&] { results.push_back(tuzCoJoin(target)); };
    bool targetRan = false;
    Fn targetBody = [&] { targetRan = true; };
    // Queued ahead of the target, so two steps are enough to have both joiners waiting while the
    // target has not started.
    ASSERT_TRUE(go(sched.s, joiner));
    ASSERT_TRUE(go(sched.s, joiner));
    target = tuzCoSpawn(sched.s, callFn, &targetBody, &args);
    // Run the two joiners; the target is still READY behind them.
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
    EXPECT_TRUE(tuzCoDestroy(target));
    // The target no longer counts; the two joiners do, until they have been resumed with their
    // CLOSED answers.
    EXPECT_EQ(tuzCoSchedAlive(sched.s), 2u);
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    EXPECT_FALSE(targetRan);
    EXPECT_EQ(term, XCORO_TERM_CANCELLED); // its finaliser ran
    EXPECT_EQ(results, (std::vector<xwaitresult>{XWAIT_CLOSED, XWAIT_CLOSED}));
}

TEST(CoSched, WakesAndPostsFromManyThreads)
{
    Sched sched;
    constexpr int kThreads = 4, kRounds = 200;
    std::atomic<int> posted{0};
    int wakes = 0;
    // Filled completely before the threads start, so they can read the plain pointers without a
    // lock.
    std::vector<xcoro *> parked(kThreads);
    // Round a coroutine is about to park for; its thread wakes it once per round.
    std::vector<std::atomic<int>> announced(kThreads);
    std::vector<Fn> bodies;
    for (int t = 0; t < kThreads; ++t)
        bodies.push_back([&, t] {
            for (int r = 1; r <= kRounds; ++r) {
                // Announced before the park, so the wake may arrive in the gap between the two. It
                // is then remembered and the park returns at once; a scheduler that dropped it
                // would hang this test.
                announced[t].store(r);
                EXPECT_EQ(tuzCoPark(), XWAIT_OK);
                ++wakes;
            }
        });
    for (Fn &b : bodies) {
        parked[&b - bodies.data()] = spawn(sched.s, b);
        ASSERT_NE(parked[&b - bodies.data()], nullptr);
    }
    auto count = [](xcosched *, ptr d) { static_cast<std::atomic<int> *>(d)->fetch_add(1); };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 1; r <= kRounds; ++r) {
                // Waiting for the new round keeps it to one wake per park. Two wakes sent in the
                // same round could merge, and a later park would then wait for ever.
                while (announced[t].load() != r)
                    std::this_thread::yield();
                // Retries while the queue is full. The post comes before the wake, so a coroutine
                // cannot finish its last round until all posts of its thread are queued.
                while (!tuzCoSchedPost(sched.s, count, &posted)) {
                    expectAgain();
                    std::this_thread::yield();
                }
                EXPECT_TRUE(tuzCoWake(parked[t]));
            }
        });
    // OK and TIMEOUT both mean keep going. The loop ends when all coroutines are done, when some
    // posts may still be queued; the tuzCoSchedRun after the joins drains them. In total 4 * 200 =
    // 800 posts and as many wakes are expected.
    while (tuzCoSchedAlive(sched.s) != 0)
        ASSERT_NE(tuzCoSchedPollFor(sched.s, 10000), XWAIT_ERROR);
    for (auto &th : threads)
        th.join();
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    EXPECT_EQ(posted.load(), kThreads * kRounds);
    EXPECT_EQ(wakes, kThreads * kRounds);
    for (xcoro *co : parked)
        EXPECT_TRUE(tuzCoDestroy(co));
}

TEST(CoSched, ParkTicketsIgnoreSignalsForEarlierParks)
{
    Sched sched;
    xwaitresult stale = XWAIT_ERROR, signalled = XWAIT_ERROR;
    // Declared outside the body because the signalling thread uses it too. The promise tells that
    // thread when the ticket is ready to be signalled.
    xcopark second = {};
    std::promise<void> armed;
    Fn body = [&] {
        xcoro *self = tuzCoCurrent();
        xcopark first;
        ASSERT_TRUE(tuzCoParkBegin(self, &first));
        // A copy is needed because tuzCoParkEnd clears the ticket it is given. The copy still
        // names the closed park, as a slow signaller's ticket would.
        xcopark copy = first;
        EXPECT_FALSE(tuzCoParkBegin(self, &second)); // one open park at a time
        expectState();
        tuzCoParkEnd(&first);
        EXPECT_EQ(first.Coroutine, nullptr);
        ASSERT_TRUE(tuzCoParkBegin(self, &second));
        tuzCoParkSignal(&copy); // late signal for the closed park
        // Had the late signal counted for the open park, this would answer OK; TIMEOUT shows it
        // was ignored. The timeout does not close the ticket, which is waited on again below.
        stale = tuzCoParkWait(&second, __tuzWaitAfter(5));
        EXPECT_EQ(tuzCoParkWait(&copy, __tuzWaitAfter(5)), XWAIT_ERROR); // not the open park
        expectState();
        // From here the signal may come before or during the next wait, and either order has to
        // give OK.
        armed.set_value();
        signalled = tuzCoParkWait(&second, __tuzWaitInfinity());
        tuzCoParkEnd(&second);
    };
    ASSERT_TRUE(go(sched.s, body));
    std::thread signaller([&] {
        armed.get_future().wait();
        tuzCoParkSignal(&second);
    });
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    signaller.join();
    EXPECT_EQ(stale, XWAIT_TIMEOUT);
    EXPECT_EQ(signalled, XWAIT_OK);
}

TEST(CoSched, CoroutinesLeaveNothingBehind)
{
    // A first full cycle before the snapshot, so that anything allocated once and kept is not
    // counted as left behind.
    Fn warm = [] {};
    {
        Sched sched;
        go(sched.s, warm);
        tuzCoSchedRun(sched.s);
    }
    xmemdebugsnapshot before, after;
    tuzMemDebugSnapshot(&before);
    {
        Sched sched;
        // Of the 40 coroutines the 20 with odd indices keep their handles and the other 20 are
        // detached. This covers three ways of being freed: at the end of the run, by tuzCoDestroy,
        // and with the scheduler for the remaining 19.
        std::vector<Fn> bodies(40, Fn([] {
            tuzCoSleep(1);
            tuzCoYield();
        }));
        std::vector<xcoro *> kept;
        for (size_t i = 0; i < bodies.size(); ++i) {
            if (i % 2)
                kept.push_back(spawn(sched.s, bodies[i]));
            else
                go(sched.s, bodies[i]);
        }
        tuzCoSchedPost(sched.s, [](xcosched *, ptr) {}, nullptr);
        EXPECT_TRUE(tuzCoSchedRun(sched.s));
        tuzCoDestroy(kept[0]); // the rest go with the scheduler
    }
    // Taken after the inner scope has closed, so the scheduler and the kept coroutines are gone by
    // then.
    tuzMemDebugSnapshot(&after);
    EXPECT_EQ(after.LiveCount, before.LiveCount);
}

/* ---- events ---- */

struct Event {
    xcoevent e;
    Event(bool manual, bool signaled) { EXPECT_TRUE(tuzCoEventInit(&e, manual, signaled)); }
    // Unit is refused while a coroutine waits on the event. The tests declare the Event before
    // their Sched, so the scheduler is destroyed first.
    ~Event() { EXPECT_TRUE(tuzCoEventUnit(&e)); }
};

TEST(CoEvent, AutoResetSignalServesExactlyOneWaiter)
{
    Event ev(false, false);
    EXPECT_EQ(tuzCoEventTryAwait(&ev.e), XWAIT_TIMEOUT);
    EXPECT_TRUE(tuzCoEventSet(&ev.e));
    // With nobody waiting, a second set adds nothing: one try succeeds and the next one times out.
    EXPECT_TRUE(tuzCoEventSet(&ev.e)); // still one signal
    EXPECT_EQ(tuzCoEventTryAwait(&ev.e), XWAIT_OK);
    EXPECT_EQ(tuzCoEventTryAwait(&ev.e), XWAIT_TIMEOUT);

    // With waiters: one set wakes the oldest only.
    Sched sched;
    std::vector<int> woke;
    std::vector<Fn> bodies;
    for (int i = 0; i < 3; ++i)
        bodies.push_back([&, i] {
            if (tuzCoEventAwait(&ev.e) == XWAIT_OK)
                woke.push_back(i);
        });
    for (Fn &b : bodies)
        ASSERT_TRUE(go(sched.s, b));
    // Each step parks one coroutine on the event, which fixes the waiting order as 0, 1, 2.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
    EXPECT_TRUE(tuzCoEventSet(&ev.e));
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_TIMEOUT);
    EXPECT_EQ(woke, (std::vector<int>{0}));
    // With waiters present the sets do not merge: each releases one, so two calls in a row serve
    // both remaining coroutines.
    EXPECT_TRUE(tuzCoEventSet(&ev.e));
    EXPECT_TRUE(tuzCoEventSet(&ev.e));
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    EXPECT_EQ(woke, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(tuzCoEventTryAwait(&ev.e), XWAIT_TIMEOUT); // no signal left over
}

TEST(CoEvent, ManualResetWakesAllAndStaysSignalled)
{
    Event ev(true, false);
    Sched sched;
    int woke = 0;
    std::vector<Fn> bodies(3, Fn([&] {
        if (tuzCoEventAwait(&ev.e) == XWAIT_OK)
            ++woke;
    }));
    for (Fn &b : bodies)
        ASSERT_TRUE(go(sched.s, b));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_TIMEOUT);
    EXPECT_TRUE(tuzCoEventSet(&ev.e));
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    EXPECT_EQ(woke, 3);
    // A successful try leaves a manual-reset event signalled, so the second try succeeds as well,
    // until the reset.
    EXPECT_EQ(tuzCoEventTryAwait(&ev.e), XWAIT_OK);
    EXPECT_EQ(tuzCoEventTryAwait(&ev.e), XWAIT_OK);
    EXPECT_TRUE(tuzCoEventReset(&ev.e));
    EXPECT_EQ(tuzCoEventTryAwait(&ev.e), XWAIT_TIMEOUT);
}

TEST(CoEvent, UnitWithAWaiterIsRefusedAndTheEventStaysUsable)
{
    // A bare xcoevent instead of the Event wrapper, because the test calls tuzCoEventUnit itself
    // and goes on using the storage afterwards.
    xcoevent storage;
    ASSERT_TRUE(tuzCoEventInit(&storage, false, false));
    Sched sched;
    xwaitresult got = XWAIT_ERROR;
    Fn waiter = [&] { got = tuzCoEventAwait(&storage); };
    ASSERT_TRUE(go(sched.s, waiter));
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
    // A refusal must leave the waiter in place: the set from the other thread still reaches it,
    // and the same call succeeds once the wait is over.
    EXPECT_FALSE(tuzCoEventUnit(&storage));
    expectState();
    xcoevent *heap = tuzCoEventCreate(false, false);
    Fn heapWaiter = [&] { tuzCoEventAwait(heap); };
    ASSERT_TRUE(go(sched.s, heapWaiter));
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
    EXPECT_FALSE(tuzCoEventDestroy(heap));
    expectState();
    // Set from another thread.
    std::thread setter([&] {
        EXPECT_TRUE(tuzCoEventSet(&storage));
        EXPECT_TRUE(tuzCoEventSet(heap));
    });
    setter.join();
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    EXPECT_EQ(got, XWAIT_OK);
    EXPECT_TRUE(tuzCoEventUnit(&storage));
    EXPECT_TRUE(tuzCoEventDestroy(heap));
    // Destroying null succeeds and does nothing, whereas setting or initialising null below is an
    // argument error.
    EXPECT_TRUE(tuzCoEventDestroy(nullptr));

    // Storage without the magic.
    EXPECT_FALSE(tuzCoEventUnit(&storage));
    expectState();
    EXPECT_FALSE(tuzCoEventSet(&storage));
    expectState();
    EXPECT_EQ(tuzCoEventTryAwait(&storage), XWAIT_ERROR);
    expectState();
    EXPECT_FALSE(tuzCoEventSet(nullptr));
    expectArgument();
    EXPECT_FALSE(tuzCoEventInit(nullptr, false, false));
    expectArgument();
}

TEST(CoEvent, AwaitAnswersTimeoutCancelAndStrayWakes)
{
    Event ev(false, false);
    Sched sched;
    xcoro *waiter = nullptr;
    xwaitresult timed = XWAIT_ERROR, cancelled = XWAIT_ERROR, afterStray = XWAIT_ERROR;
    Fn body = [&] {
        waiter = tuzCoCurrent();
        timed = tuzCoEventAwaitFor(&ev.e, 5);
        // Served by the tuzCoEventSet further down. That uses the signal up, so the third await
        // really waits and can be cancelled.
        afterStray = tuzCoEventAwait(&ev.e); // a plain wake does not end it
        cancelled = tuzCoEventAwait(&ev.e);
    };
    ASSERT_TRUE(go(sched.s, body));
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
    // On a loaded machine the 5 ms may be over before the first run parks;
    // the wait then times out in that run, and the coroutine is already on
    // to the plain await.
    if (timed == XWAIT_ERROR) {
        EXPECT_EQ(tuzCoSchedPollFor(sched.s, 10000), XWAIT_OK); // timed out, now awaiting
    }
    EXPECT_EQ(timed, XWAIT_TIMEOUT);
    // The wake costs one step: the coroutine is resumed, finds no signal and parks again inside
    // the same await.
    tuzCoWake(waiter);
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_TIMEOUT); // still waiting
    tuzCoEventSet(&ev.e);
    EXPECT_EQ(tuzCoSchedStep(sched.s), XWAIT_OK);
    EXPECT_EQ(afterStray, XWAIT_OK);
    // The coroutine went on into its last await during the step above, so the request reaches it
    // while it is waiting there.
    tuzCoCancel(waiter);
    EXPECT_TRUE(tuzCoSchedRun(sched.s));
    EXPECT_EQ(cancelled, XWAIT_CANCELLED);
    // Outside a scheduled coroutine.
    EXPECT_EQ(tuzCoEventAwait(&ev.e), XWAIT_ERROR);
    expectState();
}

}  // namespace
