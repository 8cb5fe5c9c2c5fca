// The engine in the ownership graph: what the inspector sees of a stopped
// and of a running engine (worker pools, owned timers, the exit context and
// runtime slots), which adapter selector admits which engine, the refusals
// of busy engines and exposed ports, runtime slots and adopted timers, and
// retirement driven through the adapter: claim, preparation, clear, finish.
// Not in the ThreadSanitizer run: the freeze's process-wide barrier is
// invisible to it.
#include <tuz/net.h>
#include <tuz/thread.h>

#include <atomic>
#include <latch>
#include <thread>

#include "net/engine_internal.h"
#include "net/net_internal.h"
#include "tuz/net/net_engine_test.h"
#include "tuz/net/net_test_util.h"

namespace {

class EngineOwnershipTest : public NetTest {};

// A whole-graph freeze for a scope; idle workers hold no mutation scope.
// Given an engine, the freeze is taken at a moment its workers are idle
// (a worker between two turns is busy until it is back in its wait).
class Frozen {
public:
    explicit Frozen(const xnetengine *idle = nullptr)
    {
        for (;;) {
            while (!tuzOwnershipFreezeTryBegin(&scope_))
                tuzThreadYield();
            if (!idle || !tuzNetEngineBusy(idle))
                break;
            EXPECT_TRUE(tuzOwnershipScopeEnd(&scope_));
            tuzThreadYield();
        }
    }
    ~Frozen() { EXPECT_TRUE(tuzOwnershipScopeEnd(&scope_)); }

private:
    tuzownershipscope scope_ = {};
};

// One strong reference per node, nothing traced.
const tuzownershipops kLeafOps = {
    [](const void *, size_t *count) {
        *count = 1;
        return true;
    },
    [](const void *, tuzownershipvisitor, ptr) { return true; },
};

int leafData[4];

const xnettimerownershipv1 kTimerPolicy = {sizeof(xnettimerownershipv1),
                                           [](xnetworker *, uint64_t, xnetresult, ptr) {}, [](ptr) {},
                                           &kLeafOps};
const xnettimerownershipv1 *const kTimers[] = {&kTimerPolicy};
const xnetengineworkerexitownershipv1 kExitPolicy = {sizeof(xnetengineworkerexitownershipv1), [](ptr) {},
                                                     [](ptr, ptr) {}, &kLeafOps};
const xnetengineworkerexitownershipv1 *const kExits[] = {&kExitPolicy};

void adoptedProc(xnetworker *, uint64_t, xnetresult, ptr) {}
const xnettimerproc kOwnedProcs[] = {adoptedProc};
const xnetruntimeownershipv1 kRuntime = {sizeof(xnetruntimeownershipv1), &kLeafOps, [](ptr) {}, kOwnedProcs, 1};
const xnetruntimeownershipv1 *const kRuntimes[] = {&kRuntime};

bool inspect(xnetengine *e, tuzownershipresult *result)
{
    tuzownershipref anchor = tuzNetEngineOwnership(e);
    return tuzOwnershipInspect(&anchor, 1, nullptr, 0, result);
}

const tuzownershipadapterv1 *v1(xnetengine *e, const xnettimerownershipv1 *const *timers = nullptr,
                                size_t timerCount = 0)
{
    return tuzNetEngineOwnershipAdapterV1(tuzNetEngineOwnership(e), nullptr, 0, timers, timerCount, nullptr);
}

TEST_F(EngineOwnershipTest, AStoppedEngineIsOneRootedNode)
{
    xnetengine *e = makeEngine(2);
    EXPECT_EQ(tuzNetEngineOwnership(nullptr).Data, nullptr);
    const tuzownershipquiescencev1 *q = tuzNetEngineOwnershipQuiescenceV1Get();
    ASSERT_EQ(q->size, sizeof(tuzownershipquiescencev1));
    EXPECT_EQ(q->Ops, tuzNetEngineOwnership(e).Ops);
    {
        Frozen f;
        EXPECT_FALSE(q->Busy(e));
        tuzownershipresult r;
        ASSERT_TRUE(inspect(e, &r));
        EXPECT_EQ(r.NodeCount, 1u);
        EXPECT_EQ(r.ExternalRootCount, 1u);
        const tuzownershippreparationv1 *prep = nullptr;
        EXPECT_NE(tuzNetEngineOwnershipAdapterV1(tuzNetEngineOwnership(e), nullptr, 0, nullptr, 0, &prep), nullptr);
        ASSERT_NE(prep, nullptr);
        EXPECT_EQ(prep->size, sizeof(tuzownershippreparationv1));
        EXPECT_EQ(tuzNetEngineOwnershipAdapterV1(tuzownershipref{e, &kLeafOps}, nullptr, 0, nullptr, 0, nullptr),
                  nullptr);
    }
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineOwnershipTest, TheExitContextIsAdmittedFromV2On)
{
    xnetengineconfig c;
    tuzNetEngineConfigInit(&c);
    c.Workers = 1;
    xnetengine *e = tuzNetEngineCreateOwnedExitV1(&c, &leafData[0], &kExitPolicy);
    ASSERT_NE(e, nullptr);
    {
        Frozen f;
        tuzownershipref ref = tuzNetEngineOwnership(e);
        EXPECT_EQ(v1(e), nullptr);
        EXPECT_EQ(tuzNetEngineOwnershipAdapterV2(ref, nullptr, 0, nullptr, 0, nullptr, 0, nullptr), nullptr);
        EXPECT_NE(tuzNetEngineOwnershipAdapterV2(ref, nullptr, 0, nullptr, 0, kExits, 1, nullptr), nullptr);
        EXPECT_NE(tuzNetEngineOwnershipAdapterV3(ref, nullptr, 0, nullptr, 0, kExits, 1, nullptr, 0, nullptr),
                  nullptr);
        tuzownershipresult r;
        ASSERT_TRUE(inspect(e, &r));
        EXPECT_EQ(r.NodeCount, 2u); // the engine and its exit context
        EXPECT_EQ(r.EdgeCount, 1u);
    }
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineOwnershipTest, ARunningIdleEngineTracesItsPoolsAndOwnedTimers)
{
    xnetengine *e = startEngine(3);
    {
        Frozen f(e);
        tuzownershipresult r;
        ASSERT_TRUE(inspect(e, &r));
        EXPECT_EQ(r.NodeCount, 4u); // the engine and three worker pools
        EXPECT_EQ(r.EdgeCount, 3u);
        EXPECT_NE(v1(e), nullptr);
    }
    // An owned timer is certified by its admitted policy; a plain one by
    // nothing, which refuses the walk.
    uint64_t owned = tuzNetEngineScheduleOwnedV1(e, 1, 600000, &leafData[1], &kTimerPolicy);
    ASSERT_NE(owned, 0u);
    runOn(e, 1, [](xnetworker *) {});
    {
        Frozen f(e);
        tuzownershipresult r;
        ASSERT_TRUE(inspect(e, &r));
        EXPECT_EQ(r.NodeCount, 5u);
        EXPECT_EQ(v1(e), nullptr);
        EXPECT_NE(v1(e, kTimers, 1), nullptr);
    }
    uint64_t plain = tuzNetEngineSchedule(e, 2, 600000, adoptedProc, nullptr);
    ASSERT_NE(plain, 0u);
    runOn(e, 2, [](xnetworker *) {});
    {
        Frozen f(e);
        tuzownershipresult r;
        EXPECT_FALSE(inspect(e, &r));
        expectState();
        EXPECT_EQ(v1(e, kTimers, 1), nullptr);
    }
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineOwnershipTest, BusyWorkersAndExposedPortsRefuseAdmission)
{
    xnetengine *e = startEngine(2);
    std::latch entered(1), release(1);
    std::thread blocker([&] {
        runOn(e, 0, [&](xnetworker *) {
            entered.count_down();
            release.wait();
        });
    });
    entered.wait();
    {
        Frozen f;
        EXPECT_TRUE(tuzNetEngineBusy(e));
        EXPECT_TRUE(tuzNetEngineOwnershipQuiescenceV1Get()->Busy(e));
        EXPECT_EQ(v1(e), nullptr);
    }
    release.count_down();
    blocker.join();
    EXPECT_NE(tuzNetWorkerPort(tuzNetEngineWorker(e, 1)), nullptr);
    {
        Frozen f(e);
        EXPECT_EQ(v1(e), nullptr); // the raw port left the engine's control
    }
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineOwnershipTest, RuntimeSlotsAndAdoptedTimersNeedV3)
{
    xnetengine *e = makeEngine(1);
    xnetruntimeslot slot = {};
    EXPECT_FALSE(tuzNetEngineSlotAttach(e, &slot, &leafData[2], &kRuntime));
    expectState(); // not running
    ASSERT_TRUE(tuzNetEngineStart(e));
    xnetruntimeownershipv1 bad = kRuntime;
    bad.size = 32;
    EXPECT_FALSE(tuzNetEngineSlotAttach(e, &slot, &leafData[2], &bad));
    expectArgument();
    bad = kRuntime;
    bad.OwnedTimers = nullptr;
    EXPECT_FALSE(tuzNetRuntimePolicyValid(&bad));
    ASSERT_TRUE(tuzNetEngineSlotAttach(e, &slot, &leafData[2], &kRuntime));
    EXPECT_FALSE(tuzNetEngineSlotAttach(e, &slot, &leafData[2], &kRuntime));
    expectState(); // already linked
    xnetruntimeslot second = {};
    ASSERT_TRUE(tuzNetEngineSlotAttach(e, &second, &leafData[3], &kRuntime));

    uint64_t id = tuzNetEngineSchedule(e, 0, 600000, adoptedProc, &leafData[1]);
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(tuzNetWorkerTimerAdopt(tuzNetEngineWorker(e, 0), id, &kRuntime)); // off the worker
    expectState();
    runOn(e, 0, [&](xnetworker *w) {
        EXPECT_FALSE(tuzNetWorkerTimerAdopt(w, id, &bad));
        expectArgument();
        EXPECT_TRUE(tuzNetWorkerTimerAdopt(w, id, &kRuntime));
        EXPECT_FALSE(tuzNetWorkerTimerAdopt(w, id, &kRuntime)); // once
        expectState();
        EXPECT_FALSE(tuzNetWorkerTimerAdopt(w, id + 1, &kRuntime)); // unknown
        expectState();
    });
    {
        Frozen f(e);
        tuzownershipref ref = tuzNetEngineOwnership(e);
        EXPECT_EQ(tuzNetEngineOwnershipAdapterV2(ref, nullptr, 0, nullptr, 0, nullptr, 0, nullptr), nullptr);
        EXPECT_NE(tuzNetEngineOwnershipAdapterV3(ref, nullptr, 0, nullptr, 0, nullptr, 0, kRuntimes, 1, nullptr),
                  nullptr);
        tuzownershipresult r;
        ASSERT_TRUE(inspect(e, &r));
        EXPECT_EQ(r.NodeCount, 5u); // engine, pool, two slot objects, the adopted timer's data
    }
    const xnetruntimeownershipv1 *policy = nullptr;
    EXPECT_EQ(tuzNetEngineSlotDetach(e, &slot, &policy), &leafData[2]);
    EXPECT_EQ(policy, &kRuntime);
    EXPECT_EQ(slot.Engine, nullptr);
    EXPECT_EQ(tuzNetEngineSlotDetach(e, &slot, nullptr), nullptr);
    expectState();
    EXPECT_EQ(tuzNetEngineSlotDetach(e, &second, nullptr), &leafData[3]);
    EXPECT_EQ(e->Slots, nullptr);
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

TEST_F(EngineOwnershipTest, APlanRetiresAnIdleEngine)
{
    xnetengine *e = startEngine(2);
    int plan = 0, other = 0;
    const tuzownershippreparationv1 *prep = nullptr;
    const tuzownershipadapterv1 *a;
    {
        Frozen f(e);
        a = tuzNetEngineOwnershipAdapterV1(tuzNetEngineOwnership(e), nullptr, 0, nullptr, 0, &prep);
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(a->Hold(e));
        ASSERT_TRUE(a->Claim(e, &plan));
        EXPECT_FALSE(a->Claim(e, &other));
        EXPECT_TRUE(a->Claim(e, &plan));
        EXPECT_EQ(a->Finalize, nullptr);
    }
    // A claimed engine refuses its creator's destroy, object owners and posts.
    EXPECT_FALSE(tuzNetEngineDestroy(e));
    expectNet(XERR_STATE, XNET_ERROR_ENGINE_STOP, "destroy-engine", "network engine is claimed by an ownership plan");
    EXPECT_FALSE(tuzNetEnginePin(e));
    expectNet(XERR_CLOSED, XNET_ERROR_ENGINE_POST, "hold-engine", "network engine is not accepting object owners");
    EXPECT_FALSE(tuzNetEnginePost(e, 0, [](xnetworker *, ptr) {}, nullptr));
    tuzClearError();
    xnetengineconfig c;
    xnetbufpoolconfig pc;
    EXPECT_FALSE(tuzNetEngineGetConfig(e, &c, &pc));
    expectState();

    EXPECT_EQ(prep->Prepare(e, &other), TUZ_OWNERSHIP_PREPARE_FAILED);
    EXPECT_FALSE(prep->Ready(e));
    tuzNetRaise(XERR_IO, XNET_ERROR_FORMAT, "mine", "kept");
    tuzownershipprepareresult r;
    while ((r = prep->Prepare(e, &plan)) == TUZ_OWNERSHIP_PREPARE_BUSY)
        tuzThreadYield();
    EXPECT_EQ(r, TUZ_OWNERSHIP_PREPARE_READY);
    expectNet(XERR_IO, XNET_ERROR_FORMAT, "mine", "kept");
    EXPECT_EQ(tuzNetEngineState(e), XNET_ENGINE_DESTROYING);
    EXPECT_TRUE(prep->Ready(e));
    {
        Frozen f(e);
        a->Clear(e, &plan);
        EXPECT_FALSE(a->Hold(e)); // cleared
    }
    EXPECT_TRUE(a->Finish(e, &plan));
    EXPECT_TRUE(a->Finish(e, &plan)); // retryable
    for (uint32_t i = 0; i < 2; i++)
        EXPECT_EQ(e->Workers[i].Port, nullptr);
    // The creator's destroy now only gives its reference back; the plan's
    // hold is the last.
    EXPECT_TRUE(tuzNetEngineDestroy(e));
    a->Drop(e);
}

TEST_F(EngineOwnershipTest, PreparationReportsAStalledWorker)
{
    xnetengine *e = startEngine(1);
    struct Forever {
        xnetpost post;
        std::latch started{1};
        bool first = true;
    } fv;
    ASSERT_TRUE(tuzNetPostInit(&fv.post));
    static xnettaskproc again = [](xnetworker *w, ptr d) {
        auto *x = static_cast<Forever *>(d);
        if (x->first) {
            x->first = false;
            x->started.count_down();
        }
        if (!tuzNetPost(w, &x->post, again, x))
            tuzClearError();
    };
    int plan = 0;
    const tuzownershippreparationv1 *prep = nullptr;
    const tuzownershipadapterv1 *a;
    {
        Frozen f(e);
        a = tuzNetEngineOwnershipAdapterV1(tuzNetEngineOwnership(e), nullptr, 0, nullptr, 0, &prep);
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(a->Claim(e, &plan));
    }
    // Claimed, the engine refuses foreign submissions.
    EXPECT_EQ(tuzNetEngineSchedule(e, 0, 0, [](xnetworker *, uint64_t, xnetresult, ptr) {}, nullptr), 0u);
    expectNet(XERR_CLOSED, XNET_ERROR_ENGINE_TIMER, "schedule-timer", "network engine is not running");
    // A post that re-posts itself forever keeps the preparation from
    // converging. (A selection refuses the busy engine: the claim is put
    // back by hand.)
    a->Restore(e, &plan);
    ASSERT_TRUE(tuzNetPost(tuzNetEngineWorker(e, 0), &fv.post, again, &fv));
    fv.started.wait();
    e->ClaimPlan.store(&plan);
    tuzownershipprepareresult r;
    while ((r = prep->Prepare(e, &plan)) == TUZ_OWNERSHIP_PREPARE_BUSY)
        tuzThreadYield();
    EXPECT_EQ(r, TUZ_OWNERSHIP_PREPARE_FAILED);
    expectNet(XERR_STATE, XNET_ERROR_ENGINE_STOP, "prepare-engine", "network worker shutdown tasks did not converge");
    EXPECT_FALSE(prep->Ready(e));
    a->Restore(e, &plan);
    // The creator's destroy reports the stall once and then retires.
    EXPECT_FALSE(tuzNetEngineDestroy(e));
    expectNet(XERR_STATE, XNET_ERROR_ENGINE_STOP, "stop-worker", "network worker shutdown tasks did not converge");
    EXPECT_EQ(tuzNetEngineState(e), XNET_ENGINE_STOPPED);
    EXPECT_TRUE(tuzNetEngineDestroy(e));
}

}  // namespace
