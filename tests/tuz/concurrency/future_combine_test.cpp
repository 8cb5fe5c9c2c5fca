// ctest-label: concurrency
// Derived futures: continuations per source state (run, skip and forward,
// cancelled output, an output left pending), the data's destroy exactly once,
// cancel-source forms, a long chain settled on constant stack; All, Any and
// Race with and without mappers, losers cancelled before the output is seen,
// cancelling the output; bad arguments; awaiting from coroutines while the
// scheduler runs others; races of settling against cancelling on threads.
#include <tuz/coroutine.h>
#include <tuz/error.h>
#include <tuz/future.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "tuz/expect_error.h"

namespace {

struct Pair {
    xfuture *future = nullptr;
    xpromise *promise = nullptr;
    Pair() { promise = tuzPromiseCreate(&future, nullptr); }
    ~Pair()
    {
        tuzPromiseRelease(promise);
        tuzFutureRelease(future);
    }
};

/* Settles a promise into the given state. */
void settle(xpromise *p, xfuturestate state, ptr value = nullptr)
{
    switch (state) {
    case XFUTURE_RESOLVED: ASSERT_TRUE(tuzPromiseResolve(p, value)); break;
    case XFUTURE_FAILED: ASSERT_TRUE(tuzPromiseReject(p, tuzErrorCreate(XERR_IO, "test", 9, "boom"))); break;
    case XFUTURE_CANCELLED: ASSERT_TRUE(tuzPromiseCancel(p)); break;
    case XFUTURE_CLOSED: ASSERT_TRUE(tuzPromiseClose(p)); break;
    default: FAIL();
    }
}

int gMarker = 42;

struct Calls {
    int procs = 0;
    int destroys = 0;
    xfuturestate seen = XFUTURE_PENDING;
};

/* Resolves the output with &gMarker. */
void resolveMarker(const xfutureresult *r, xpromise *out, ptr data)
{
    auto *c = static_cast<Calls *>(data);
    c->procs++;
    c->seen = r->State;
    tuzPromiseResolve(out, &gMarker);
}

void leaveAlone(const xfutureresult *, xpromise *, ptr data) { static_cast<Calls *>(data)->procs++; }

void observe(const xfutureresult *r, ptr data)
{
    auto *c = static_cast<Calls *>(data);
    c->procs++;
    c->seen = r->State;
}

void countDestroy(ptr data, ptr) { static_cast<Calls *>(data)->destroys++; }

using Make = xfuture *(*)(xfuture *, xfuturecontinueproc, ptr);

TEST(FutureContinue, ProcedureRunsOrTheOutputTakesTheSourceState)
{
    struct Case {
        const char *name;
        Make make;
        xfuturestate source;
        bool runs;
    };
    const Case cases[] = {
        {"then resolved", tuzFutureThen, XFUTURE_RESOLVED, true},
        {"then failed", tuzFutureThen, XFUTURE_FAILED, false},
        {"then cancelled", tuzFutureThen, XFUTURE_CANCELLED, false},
        {"catch failed", tuzFutureCatch, XFUTURE_FAILED, true},
        {"catch resolved", tuzFutureCatch, XFUTURE_RESOLVED, false},
        {"catch closed", tuzFutureCatch, XFUTURE_CLOSED, false},
        {"continue closed", tuzFutureContinue, XFUTURE_CLOSED, true},
        {"continue failed", tuzFutureContinue, XFUTURE_FAILED, true},
    };
    int value = 5;
    for (const Case &c : cases) {
        for (bool settledFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (settledFirst ? " (settled first)" : " (pending)"));
            Pair src;
            Calls calls;
            if (settledFirst)
                settle(src.promise, c.source, &value);
            xfuture *out = c.make(src.future, resolveMarker, &calls);
            ASSERT_NE(out, nullptr);
            if (!settledFirst) {
                EXPECT_FALSE(tuzFutureDone(out));
                settle(src.promise, c.source, &value);
            }
            ASSERT_TRUE(tuzFutureDone(out));
            EXPECT_EQ(calls.procs, c.runs ? 1 : 0);
            if (c.runs) {
                EXPECT_EQ(calls.seen, c.source);
                EXPECT_EQ(tuzFutureState(out), XFUTURE_RESOLVED);
                EXPECT_EQ(tuzFutureValue(out), &gMarker);
            } else {
                EXPECT_EQ(tuzFutureState(out), c.source);
                if (c.source == XFUTURE_FAILED) {
                    EXPECT_EQ(tuzFutureError(out), tuzFutureError(src.future)); // the same error object
                }
                if (c.source == XFUTURE_RESOLVED) {
                    EXPECT_EQ(tuzFutureValue(out), &value);
                }
            }
            tuzFutureRelease(out);
        }
    }
}

TEST(FutureContinue, FinallyObservesThenForwardsAndKeepsTheSourceAlive)
{
    int value = 3;
    Calls calls;
    xfuture *out;
    {
        Pair src;
        out = tuzFutureFinallyOwned(src.future, observe, &calls, countDestroy, nullptr);
        ASSERT_NE(out, nullptr);
        settle(src.promise, XFUTURE_RESOLVED, &value);
    }
    // The source's own handles are gone; the output borrows its value.
    EXPECT_EQ(calls.procs, 1);
    EXPECT_EQ(calls.destroys, 1);
    EXPECT_EQ(calls.seen, XFUTURE_RESOLVED);
    EXPECT_EQ(tuzFutureState(out), XFUTURE_RESOLVED);
    EXPECT_EQ(tuzFutureValue(out), &value);
    tuzFutureRelease(out);
}

TEST(FutureContinue, AnOutputLeftPendingCloses)
{
    Pair src;
    Calls calls;
    xfuture *out = tuzFutureContinue(src.future, leaveAlone, &calls);
    ASSERT_NE(out, nullptr);
    settle(src.promise, XFUTURE_RESOLVED);
    EXPECT_EQ(calls.procs, 1);
    EXPECT_EQ(tuzFutureState(out), XFUTURE_CLOSED);
    tuzFutureRelease(out);
}

TEST(FutureContinue, OwnedDataIsDestroyedOnceWhateverHappens)
{
    // Ran, skipped (the output was cancelled first), and never run because
    // the output and source were dropped while pending.
    Calls ran, skipped, dropped;
    {
        Pair src;
        xfuture *out = tuzFutureThenOwned(src.future, resolveMarker, &ran, countDestroy, nullptr);
        settle(src.promise, XFUTURE_RESOLVED);
        tuzFutureRelease(out);
    }
    {
        Pair src;
        xfuture *out = tuzFutureContinueOwned(src.future, resolveMarker, &skipped, countDestroy, nullptr);
        ASSERT_TRUE(tuzFutureCancel(out));
        EXPECT_FALSE(tuzFutureDone(src.future)); // not a cancel-source form
        settle(src.promise, XFUTURE_RESOLVED);
        EXPECT_EQ(tuzFutureState(out), XFUTURE_CANCELLED);
        tuzFutureRelease(out);
    }
    {
        Pair src;
        xfuture *out = tuzFutureCatchOwned(src.future, resolveMarker, &dropped, countDestroy, nullptr);
        tuzFutureRelease(out);
        EXPECT_EQ(dropped.destroys, 0);
    } // the promise goes: the source closes, the record is released
    EXPECT_EQ(ran.procs, 1);
    EXPECT_EQ(skipped.procs, 0);
    EXPECT_EQ(dropped.procs, 0);
    for (const Calls *c : {&ran, &skipped, &dropped})
        EXPECT_EQ(c->destroys, 1);
}

TEST(FutureContinue, CancelSourceFormsPassTheCancelOn)
{
    for (auto make : {tuzFutureThenOwnedCancelSource, tuzFutureContinueOwnedCancelSource}) {
        Pair src;
        Calls calls;
        xfuture *out = make(src.future, resolveMarker, &calls, countDestroy, nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(tuzFutureCancel(out));
        xcancel *token = tuzPromiseCancelToken(src.promise);
        EXPECT_TRUE(tuzCancelRequested(token));
        tuzCancelDestroy(token);
        settle(src.promise, XFUTURE_CANCELLED);
        EXPECT_EQ(tuzFutureState(out), XFUTURE_CANCELLED);
        EXPECT_EQ(calls.procs, 0);
        tuzFutureRelease(out);
        EXPECT_EQ(calls.destroys, 1);
    }
}

TEST(FutureContinue, BadArgumentsConsumeNothing)
{
    Pair src;
    Calls calls;
    EXPECT_EQ(tuzFutureThen(nullptr, resolveMarker, &calls), nullptr);
    expectArgument();
    EXPECT_EQ(tuzFutureCatch(src.future, nullptr, &calls), nullptr);
    expectArgument();
    EXPECT_EQ(tuzFutureFinally(src.future, nullptr, &calls), nullptr);
    expectArgument();
    EXPECT_EQ(tuzFutureThenOwned(src.future, resolveMarker, &calls, nullptr, nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(tuzFutureFinallyOwned(nullptr, observe, &calls, countDestroy, nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(calls.destroys, 0);
}

void chainStep(const xfutureresult *r, xpromise *out, ptr) { tuzPromiseResolve(out, r->Value); }

TEST(FutureContinue, ALongChainSettlesOnConstantStack)
{
    constexpr int kLinks = 100000;
    Pair src;
    std::vector<xfuture *> chain;
    xfuture *at = src.future;
    for (int i = 0; i < kLinks; ++i) {
        at = tuzFutureThen(at, chainStep, nullptr);
        ASSERT_NE(at, nullptr);
        chain.push_back(at);
    }
    int value = 1;
    settle(src.promise, XFUTURE_RESOLVED, &value);
    EXPECT_EQ(tuzFutureValue(chain.back()), &value);
    for (xfuture *f : chain)
        tuzFutureRelease(f);
}

/* ---- aggregates ---- */

TEST(FutureCombine, AllOfNothingResolvesAtOnce)
{
    xfuture *out = tuzFutureAll(nullptr, 0);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(tuzFutureState(out), XFUTURE_RESOLVED);
    auto *all = static_cast<const xfutureall *>(tuzFutureValue(out));
    EXPECT_EQ(all->Count, 0u);
    tuzFutureRelease(out);
}

TEST(FutureCombine, AllWaitsForEveryStateAndKeepsTheSourcesInOrder)
{
    xfuture *out;
    xfuture *sources[3];
    {
        Pair a, b, c;
        xfuture *in[] = {a.future, b.future, a.future, c.future}; // duplicates kept
        for (int i = 0; i < 3; ++i)
            sources[i] = (i == 0 ? a : i == 1 ? b : c).future;
        out = tuzFutureAll(in, 4);
        ASSERT_NE(out, nullptr);
        settle(b.promise, XFUTURE_FAILED);
        settle(a.promise, XFUTURE_RESOLVED);
        EXPECT_FALSE(tuzFutureDone(out));
        settle(c.promise, XFUTURE_CANCELLED);
        ASSERT_EQ(tuzFutureState(out), XFUTURE_RESOLVED); // a failed source does not fail All
    }
    // Every caller handle is gone; the value keeps the sources alive.
    auto *all = static_cast<const xfutureall *>(tuzFutureValue(out));
    ASSERT_EQ(all->Count, 4u);
    EXPECT_EQ(all->Futures[0], sources[0]);
    EXPECT_EQ(all->Futures[1], sources[1]);
    EXPECT_EQ(all->Futures[2], sources[0]);
    EXPECT_EQ(all->Futures[3], sources[2]);
    EXPECT_EQ(tuzFutureState(all->Futures[1]), XFUTURE_FAILED);
    EXPECT_EQ(tuzFutureState(all->Futures[3]), XFUTURE_CANCELLED);
    tuzFutureRelease(out);
}

TEST(FutureCombine, AnyTakesASettledSourceWithoutWaiting)
{
    Pair pending, done;
    settle(done.promise, XFUTURE_FAILED);
    xfuture *in[] = {pending.future, done.future};
    xfuture *out = tuzFutureAny(in, 2);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(tuzFutureState(out), XFUTURE_RESOLVED);
    auto *pick = static_cast<const xfuturepick *>(tuzFutureValue(out));
    EXPECT_EQ(pick->Index, 1u);
    EXPECT_EQ(pick->Future, done.future);
    // Any does not cancel the others.
    xcancel *token = tuzPromiseCancelToken(pending.promise);
    EXPECT_FALSE(tuzCancelRequested(token));
    tuzCancelDestroy(token);
    tuzFutureRelease(out);
}

struct RaceSeen {
    xpromise *loser;
    bool loserCancelled = false;
    int notified = 0;
};

void raceNotify(ptr data)
{
    auto *s = static_cast<RaceSeen *>(data);
    xcancel *token = tuzPromiseCancelToken(s->loser);
    s->loserCancelled = tuzCancelRequested(token);
    tuzCancelDestroy(token);
    s->notified++;
}

TEST(FutureCombine, RaceCancelsTheLosersBeforeTheOutputIsObservable)
{
    Pair a, b;
    xfuture *in[] = {a.future, b.future};
    xfuture *out = tuzFutureRace(in, 2);
    ASSERT_NE(out, nullptr);
    RaceSeen seen{a.promise};
    xfuturewatch watch;
    ASSERT_TRUE(tuzFutureWatchInit(&watch, raceNotify, nullptr, &seen));
    ASSERT_EQ(tuzFutureWatchAdd(out, &watch), XFUTURE_WATCH_PENDING);
    settle(b.promise, XFUTURE_RESOLVED);
    EXPECT_EQ(seen.notified, 1);
    EXPECT_TRUE(seen.loserCancelled);
    auto *pick = static_cast<const xfuturepick *>(tuzFutureValue(out));
    EXPECT_EQ(pick->Index, 1u);
    tuzFutureRelease(out);
}

TEST(FutureCombine, CancellingTheOutputCancelsEverySource)
{
    for (auto make : {tuzFutureAll, tuzFutureAny, tuzFutureRace}) {
        Pair a, b;
        xfuture *in[] = {a.future, b.future};
        xfuture *out = make(in, 2);
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(tuzFutureCancel(out));
        EXPECT_EQ(tuzFutureState(out), XFUTURE_CANCELLED);
        for (xpromise *p : {a.promise, b.promise}) {
            xcancel *token = tuzPromiseCancelToken(p);
            EXPECT_TRUE(tuzCancelRequested(token));
            tuzCancelDestroy(token);
        }
        settle(a.promise, XFUTURE_RESOLVED); // late sources change nothing
        EXPECT_EQ(tuzFutureState(out), XFUTURE_CANCELLED);
        tuzFutureRelease(out);
    }
}

struct MapData {
    int maps = 0;
    int drops = 0;
    size_t index = SIZE_MAX;
    size_t count = SIZE_MAX;
    bool settle = true;
};

void mapAll(const xfutureall *all, xpromise *out, ptr data)
{
    auto *m = static_cast<MapData *>(data);
    m->maps++;
    m->count = all->Count;
    if (m->settle)
        tuzPromiseResolve(out, &gMarker);
}

void mapPick(const xfuturepick *pick, xpromise *out, ptr data)
{
    auto *m = static_cast<MapData *>(data);
    m->maps++;
    m->index = pick->Index;
    if (m->settle)
        tuzPromiseResolve(out, &gMarker);
}

void dropMap(ptr data, ptr) { static_cast<MapData *>(data)->drops++; }

bool noTrace(const void *, tuzownershipvisitor, ptr) { return true; }
bool countOne(const void *, size_t *count)
{
    *count = 1;
    return true;
}
const tuzownershipops kMapOps = {countOne, noTrace};

TEST(FutureCombine, MappersSettleTheOutputAndTheirDataGoesOnce)
{
    const xfuturecombineownershipv1 policy = {sizeof(xfuturecombineownershipv1), mapAll, mapPick, dropMap, &kMapOps};
    static_assert(sizeof(xfuturecombineownershipv1) == 40);
    enum Form { kTraced, kPolicy };
    for (Form form : {kTraced, kPolicy}) {
        for (bool settles : {true, false}) {
            SCOPED_TRACE(std::to_string(form) + (settles ? " settles" : " leaves pending"));
            MapData all, any, race;
            all.settle = any.settle = race.settle = settles;
            Pair a, b;
            xfuture *in[] = {a.future, b.future};
            xfuture *outs[3];
            if (form == kTraced) {
                outs[0] = tuzFutureAllMapOwnedTraced(in, 2, mapAll, &all, dropMap, nullptr, noTrace);
                outs[1] = tuzFutureAnyMapOwnedTraced(in, 2, mapPick, &any, dropMap, nullptr, noTrace);
                outs[2] = tuzFutureRaceMapOwnedTraced(in, 2, mapPick, &race, dropMap, nullptr, noTrace);
            } else {
                outs[0] = tuzFutureAllMapOwnedPolicyV1(in, 2, &all, &policy);
                outs[1] = tuzFutureAnyMapOwnedPolicyV1(in, 2, &any, &policy);
                outs[2] = tuzFutureRaceMapOwnedPolicyV1(in, 2, &race, &policy);
            }
            for (xfuture *o : outs)
                ASSERT_NE(o, nullptr);
            settle(b.promise, XFUTURE_RESOLVED);
            settle(a.promise, XFUTURE_CLOSED);
            for (xfuture *o : outs) {
                EXPECT_EQ(tuzFutureState(o), settles ? XFUTURE_RESOLVED : XFUTURE_CLOSED);
                tuzFutureRelease(o);
            }
            EXPECT_EQ(all.count, 2u);
            EXPECT_EQ(any.index, 1u);
            EXPECT_EQ(race.index, 1u);
            for (const MapData *m : {&all, &any, &race}) {
                EXPECT_EQ(m->maps, 1);
                EXPECT_EQ(m->drops, 1);
            }
        }
    }
}

TEST(FutureCombine, BadArgumentsConsumeNothing)
{
    Pair a;
    xfuture *in[] = {a.future, nullptr};
    MapData m;
    xfuturecombineownershipv1 policy = {sizeof(xfuturecombineownershipv1), mapAll, mapPick, dropMap, &kMapOps};
    EXPECT_EQ(tuzFutureAny(nullptr, 1), nullptr);
    expectArgument();
    EXPECT_EQ(tuzFutureRace(in, 0), nullptr);
    expectArgument();
    EXPECT_EQ(tuzFutureAll(in, 2), nullptr); // a NULL source
    expectArgument();
    EXPECT_EQ(tuzFutureAll(in, TUZ_FUTURE_COMBINE_LIMIT + 1), nullptr);
    expectKind(XERR_RANGE);
    EXPECT_EQ(tuzFutureAllMapOwnedTraced(in, 1, mapAll, &m, dropMap, nullptr, nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(tuzFutureAnyMapOwnedTraced(in, 1, nullptr, &m, dropMap, nullptr, noTrace), nullptr);
    expectArgument();
    EXPECT_EQ(tuzFutureRaceMapOwnedPolicyV1(in, 1, nullptr, &policy), nullptr);
    expectArgument();
    for (int broken = 0; broken < 4; ++broken) {
        xfuturecombineownershipv1 bad = policy;
        if (broken == 0)
            bad.size = 32;
        if (broken == 1)
            bad.Drop = nullptr;
        if (broken == 2)
            bad.Ops = nullptr;
        if (broken == 3)
            bad.PickMap = nullptr;
        EXPECT_EQ(tuzFutureAnyMapOwnedPolicyV1(in, 1, &m, &bad), nullptr);
        expectArgument();
    }
    EXPECT_EQ(m.drops, 0);
    EXPECT_EQ(m.maps, 0);
}

TEST(FutureCombine, ResidentPoliciesAreComplete)
{
    EXPECT_NE(tuzFutureCombineProducerPolicyV1Get(), nullptr);
    EXPECT_NE(tuzFutureCombineWatchPolicyV2Get(), nullptr);
    EXPECT_NE(tuzFutureCombineCancelPolicyV1Get(), nullptr);
    EXPECT_NE(tuzFutureCombineAllPayloadPolicyV1Get()->Drop, nullptr);
    EXPECT_NE(tuzFutureCombinePickPayloadPolicyV1Get()->Trace, nullptr);
}

/* What an output's control block holds; its producer is the aggregate group. */
std::vector<tuzownershipref> heldBy(xfuture *output)
{
    tuzownershipref block = tuzFutureOwnership(output);
    std::vector<tuzownershipref> refs;
    block.Ops->Trace(
        block.Data,
        [](tuzownershipref ref, ptr context) {
            static_cast<std::vector<tuzownershipref> *>(context)->push_back(ref);
            return true;
        },
        &refs);
    return refs;
}

/* The first held reference the view admits with these policies. */
tuzownershipref admitted(xfuture *output, const xfuturecombineownershipv1 *const *policies, size_t count)
{
    for (tuzownershipref ref : heldBy(output))
        if (tuzFutureCombineOwnershipAdapterV1(ref, policies, count, nullptr))
            return ref;
    return tuzownershipref{nullptr, nullptr};
}

TEST(FutureCombine, CollectorViewsAdmitClaimAndReportTheWaitRule)
{
    const xfuturecombineownershipv1 policy = {sizeof(xfuturecombineownershipv1), mapAll, mapPick, dropMap, &kMapOps};
    const xfuturecombineownershipv1 *listed[] = {&policy};
    Pair a, b;
    xfuture *in[] = {a.future, b.future};
    MapData m;
    xfuture *all = tuzFutureAll(in, 2);
    xfuture *race = tuzFutureRaceMapOwnedPolicyV1(in, 2, &m, &policy);
    ASSERT_TRUE(all && race);
    tuzownershipref allGroup = admitted(all, nullptr, 0);
    ASSERT_NE(allGroup.Data, nullptr);
    // Mapper data under a policy the caller does not list is refused.
    EXPECT_EQ(admitted(race, nullptr, 0).Data, nullptr);
    tuzownershipref raceGroup = admitted(race, listed, 1);
    ASSERT_NE(raceGroup.Data, nullptr);

    const tuzownershippreparationv1 *prep = nullptr;
    const tuzownershipadapterv1 *adapter = tuzFutureCombineOwnershipAdapterV1(allGroup, nullptr, 0, &prep);
    ASSERT_TRUE(adapter && prep);
    int token = 0;
    xfuturecombinewaitv1 wait = {};
    EXPECT_FALSE(tuzFutureCombineWaitV1(allGroup, &token, &wait)); // not claimed
    ASSERT_TRUE(adapter->Claim(allGroup.Data, &token));
    ASSERT_TRUE(tuzFutureCombineWaitV1(allGroup, &token, &wait));
    EXPECT_EQ(wait.Rule, XFUTURE_WAIT_ALL_TERMINAL);
    EXPECT_EQ(wait.Count, 2u);
    EXPECT_EQ(wait.Sources[1], b.future);
    EXPECT_FALSE(wait.CancelRemaining);
    adapter->Restore(allGroup.Data, &token);

    ASSERT_TRUE(adapter->Claim(raceGroup.Data, &token));
    ASSERT_TRUE(tuzFutureCombineWaitV1(raceGroup, &token, &wait));
    EXPECT_EQ(wait.Rule, XFUTURE_WAIT_ANY_TERMINAL);
    EXPECT_TRUE(wait.CancelRemaining);
    adapter->Restore(raceGroup.Data, &token);

    settle(a.promise, XFUTURE_RESOLVED);
    settle(b.promise, XFUTURE_RESOLVED);
    EXPECT_EQ(tuzFutureState(all), XFUTURE_RESOLVED);
    EXPECT_EQ(tuzFutureState(race), XFUTURE_RESOLVED);
    tuzFutureRelease(all);
    tuzFutureRelease(race);
    EXPECT_EQ(m.drops, 1);
}

/* ---- races on threads ---- */

TEST(FutureCombine, RaceSourcesSettlingOnSeveralThreadsPublishOnce)
{
    constexpr int kRounds = 200;
    constexpr int kSources = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Pair> pairs(kSources);
        xfuture *in[kSources];
        for (int i = 0; i < kSources; ++i)
            in[i] = pairs[i].future;
        MapData m;
        xfuture *out = tuzFutureRaceMapOwnedTraced(in, kSources, mapPick, &m, dropMap, nullptr, noTrace);
        ASSERT_NE(out, nullptr);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kSources; ++i)
            threads.emplace_back([&, i] {
                while (!go.load())
                    std::this_thread::yield();
                tuzPromiseResolve(pairs[i].promise, nullptr);
            });
        go = true;
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(tuzFutureState(out), XFUTURE_RESOLVED);
        tuzFutureRelease(out);
        EXPECT_EQ(m.maps, 1);
        EXPECT_EQ(m.drops, 1);
        ASSERT_LT(m.index, size_t{kSources});
    }
}

TEST(FutureContinue, SettleRacingCancelEndsOnceEitherWay)
{
    for (int round = 0; round < 300; ++round) {
        Pair src;
        Calls calls;
        xfuture *out = tuzFutureThenOwnedCancelSource(src.future, resolveMarker, &calls, countDestroy, nullptr);
        ASSERT_NE(out, nullptr);
        std::atomic<bool> go{false};
        std::thread settler([&] {
            while (!go.load())
                std::this_thread::yield();
            tuzPromiseResolve(src.promise, nullptr);
        });
        go = true;
        tuzFutureCancel(out);
        settler.join();
        xfuturestate s = tuzFutureState(out);
        EXPECT_TRUE(s == XFUTURE_RESOLVED || s == XFUTURE_CANCELLED) << s;
        EXPECT_EQ(calls.procs, s == XFUTURE_RESOLVED ? 1 : 0);
        tuzFutureRelease(out);
        EXPECT_EQ(calls.destroys, 1);
    }
}

/* ---- awaiting ---- */

using Fn = std::function<void()>;

ptr callFn(ptr data)
{
    (*static_cast<Fn *>(data))();
    return nullptr;
}

TEST(FutureAwait, FromAPlainThreadIsAStateError)
{
    Pair p;
    EXPECT_EQ(tuzFutureAwait(p.future), XWAIT_ERROR);
    expectState();
    EXPECT_EQ(tuzFutureAwaitFor(nullptr, 10), XWAIT_ERROR);
    tuzClearError();
    EXPECT_EQ(tuzFutureAwaitUntil(p.future, -1.0), XWAIT_ERROR);
    expectWaitError();
}

TEST(FutureAwait, OtherCoroutinesRunWhileOneWaits)
{
    xcosched *sched = tuzCoSchedCreate();
    ASSERT_NE(sched, nullptr);
    Pair p;
    std::vector<int> log;
    xwaitresult awaited = XWAIT_ERROR, timedOut = XWAIT_ERROR;
    Fn waiter = [&] {
        log.push_back(1);
        awaited = tuzFutureAwait(p.future);
        log.push_back(4);
    };
    Fn impatient = [&] { timedOut = tuzFutureAwaitFor(p.future, 1); };
    Fn settler = [&] {
        log.push_back(2);
        tuzCoYield();
        log.push_back(3);
        tuzPromiseResolve(p.promise, nullptr);
    };
    ASSERT_TRUE(tuzCoGo(sched, callFn, &waiter, nullptr));
    ASSERT_TRUE(tuzCoGo(sched, callFn, &impatient, nullptr));
    ASSERT_TRUE(tuzCoGo(sched, callFn, &settler, nullptr));
    ASSERT_TRUE(tuzCoSchedRun(sched));
    EXPECT_EQ(awaited, XWAIT_OK);
    EXPECT_TRUE(timedOut == XWAIT_TIMEOUT || timedOut == XWAIT_OK);
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(tuzCoSchedDestroy(sched));
}

TEST(FutureAwait, ASettlementFromAnotherThreadWakesTheCoroutine)
{
    xcosched *sched = tuzCoSchedCreate();
    ASSERT_NE(sched, nullptr);
    Pair p;
    xwaitresult awaited = XWAIT_ERROR;
    std::atomic<int> ticks{0};
    Fn waiter = [&] { awaited = tuzFutureAwait(p.future); };
    Fn ticker = [&] {
        // Runs only once the waiter has parked, and keeps the scheduler busy
        // until it is done.
        while (awaited == XWAIT_ERROR) {
            ++ticks;
            tuzCoYield();
        }
    };
    // Settles only after a tick, so the waiter is parked when it comes.
    std::thread settler([&] {
        while (ticks.load() == 0)
            std::this_thread::yield();
        tuzPromiseResolve(p.promise, nullptr);
    });
    ASSERT_TRUE(tuzCoGo(sched, callFn, &waiter, nullptr));
    ASSERT_TRUE(tuzCoGo(sched, callFn, &ticker, nullptr));
    ASSERT_TRUE(tuzCoSchedRun(sched));
    settler.join();
    EXPECT_EQ(awaited, XWAIT_OK);
    EXPECT_GT(ticks, 0);
    EXPECT_TRUE(tuzCoSchedDestroy(sched));
}

}  // namespace
