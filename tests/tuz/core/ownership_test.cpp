// Reference counts, the ownership mutation domain with its freeze, and the
// graph inspector with snapshots.
// ctest-label: concurrency
#include <gtest/gtest.h>
#include <tuz/core.h>
#include <tuz/error.h>

#include <atomic>
#include <pthread.h>
#include <thread>
#include <vector>

#include "core/core_internal.h"
#include "core/error_internal.h"

namespace {

xerrkind takeKind()
{
    xerrkind k = tuzErrorKind(tuzGetError());
    tuzClearError();
    return k;
}

TEST(Ownership, CountsNeverRiseFromZeroOrPastTheMaximum)
{
    const struct {
        int32_t start;
        int32_t (*op)(volatile int32_t *);
        int32_t result;
        int32_t after;
    } cases[] = {
        {0, tuzRefRetain, -1, 0},
        {2147483646, tuzRefRetain, 2147483647, 2147483647},
        {2147483647, tuzRefRetain, -1, 2147483647},
        {-3, tuzRefTryRetain, -1, -3},
        {1, tuzRefRelease, 0, 0},
        {0, tuzRefRelease, -1, 0},
        {5, tuzOwnershipRefRetain, 6, 6},
        {5, tuzOwnershipRefRelease, 4, 4},
        {0, tuzOwnershipRefRelease, -1, 0},
    };
    for (const auto &c : cases) {
        volatile int32_t count = c.start;
        EXPECT_EQ(c.op(&count), c.result) << c.start;
        EXPECT_EQ(count, c.after);
    }
    EXPECT_EQ(tuzRefTryRelease(nullptr), -1);
    EXPECT_EQ(tuzOwnershipRefRetain(nullptr), -1);
    size_t value = 0;
    volatile int32_t three = 3, zero = 0;
    EXPECT_TRUE(tuzOwnershipCountRead(&three, &value));
    EXPECT_EQ(value, 3u);
    EXPECT_FALSE(tuzOwnershipCountRead(&zero, &value));
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(Ownership, ScopeMisuseIsRefused)
{
    EXPECT_FALSE(tuzOwnershipMutationBegin(nullptr));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    tuzownershipscope dirty = {};
    dirty.Mode = 1;
    EXPECT_FALSE(tuzOwnershipMutationBegin(&dirty));
    EXPECT_EQ(takeKind(), XERR_STATE);

    tuzownershipscope outer = {}, inner = {};
    ASSERT_TRUE(tuzOwnershipMutationBegin(&outer));
    ASSERT_TRUE(tuzOwnershipMutationBegin(&inner));
    tuzownershipscope copy = inner;
    EXPECT_FALSE(tuzOwnershipScopeEnd(&copy));
    EXPECT_EQ(takeKind(), XERR_STATE);
    bool foreign = true;
    std::thread([&] { foreign = tuzOwnershipScopeEnd(&outer); tuzClearError(); }).join();
    EXPECT_FALSE(foreign);
    EXPECT_TRUE(tuzOwnershipScopeEnd(&inner));
    EXPECT_FALSE(tuzOwnershipScopeEnd(&inner));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_TRUE(tuzOwnershipScopeEnd(&outer));
    EXPECT_FALSE(tuzOwnershipScopeEnd(nullptr));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
}

TEST(Ownership, FreezeFailsWhileAnyMutationIsActive)
{
    tuzownershipscope m = {};
    ASSERT_TRUE(tuzOwnershipMutationBegin(&m));
    tuzownershipscope f = {};
    EXPECT_FALSE(tuzOwnershipFreezeTryBegin(&f));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(f.Self, nullptr);
    bool other = true;
    std::thread([&] {
        tuzownershipscope g = {};
        other = tuzOwnershipFreezeTryBegin(&g);
    }).join();
    EXPECT_FALSE(other);
    EXPECT_TRUE(tuzOwnershipScopeEnd(&m));
    ASSERT_TRUE(tuzOwnershipFreezeTryBegin(&f));
    tuzownershipscope second = {};
    EXPECT_FALSE(tuzOwnershipFreezeTryBegin(&second));
    EXPECT_TRUE(tuzOwnershipScopeEnd(&f));
}

TEST(Ownership, FreezerNestsItsOwnMutations)
{
    tuzownershipscope f = {}, n1 = {}, n2 = {};
    ASSERT_TRUE(tuzOwnershipFreezeTryBegin(&f));
    ASSERT_TRUE(tuzOwnershipMutationBegin(&n1));
    ASSERT_TRUE(tuzOwnershipMutationBegin(&n2));
    EXPECT_EQ(n1.Mode, TUZ_OWNERSHIP_SCOPE_NESTED);
    EXPECT_EQ(n1.Parent, &f);
    EXPECT_EQ(f.Children, 2u);
    EXPECT_FALSE(tuzOwnershipScopeEnd(&f));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_TRUE(tuzOwnershipScopeEnd(&n2));
    EXPECT_TRUE(tuzOwnershipScopeEnd(&n1));
    volatile int32_t count = 1;
    EXPECT_EQ(tuzOwnershipRefRetain(&count), 2);
    EXPECT_TRUE(tuzOwnershipScopeEnd(&f));
    EXPECT_EQ(f.Mode, 0u);
}

TEST(Ownership, FrozenDomainHoldsOffOtherThreadsMutations)
{
    tuzownershipscope f = {};
    ASSERT_TRUE(tuzOwnershipFreezeTryBegin(&f));
    std::atomic<int> state{0};
    volatile int32_t count = 1;
    std::thread mutator([&] {
        state = 1;
        EXPECT_EQ(tuzOwnershipRefRetain(&count), 2);
        state = 2;
    });
    while (state.load() == 0)
        std::this_thread::yield();
    for (int i = 0; i < 200; i++)
        std::this_thread::yield();
    EXPECT_EQ(state.load(), 1);
    EXPECT_EQ(__atomic_load_n(&count, __ATOMIC_SEQ_CST), 1);
    EXPECT_TRUE(tuzOwnershipScopeEnd(&f));
    mutator.join();
    EXPECT_EQ(state.load(), 2);
    EXPECT_EQ(count, 2);
}

TEST(Ownership, FreezeNeverOverlapsAMutation)
{
    std::atomic<bool> stop{false};
    std::atomic<int> inside{0};
    std::atomic<int> frozeWhileInside{0};
    std::atomic<long> freezes{0};
    volatile int32_t count = 1;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            unsigned rounds = 0;
            while (!stop) {
                tuzownershipscope m = {};
                tuzOwnershipMutationEnter(&m);
                inside++;
                tuzRefRetain(&count);
                tuzRefRelease(&count);
                inside--;
                tuzOwnershipMutationLeave(&m);
                if (++rounds % 64 == 0)
                    std::this_thread::yield();
            }
        });
    threads.emplace_back([&] {
        /* Each attempt costs a process-wide barrier: keep the count modest. */
        for (int i = 0; i < 2000 && (i < 100 || freezes.load() < 20); i++) {
            tuzownershipscope f = {};
            if (tuzOwnershipFreezeTryBegin(&f)) {
                freezes++;
                if (inside.load() != 0)
                    frozeWhileInside++;
                EXPECT_TRUE(tuzOwnershipScopeEnd(&f));
            }
            std::this_thread::yield();
        }
        stop = true;
    });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(frozeWhileInside.load(), 0);
    EXPECT_GT(freezes.load(), 0);
    RecordProperty("freezes", (int)freezes.load());
    EXPECT_EQ(count, 1);
}

std::atomic<int> gLateStage{0};
std::atomic<bool> gLateInStripe{false};

/* Runs after the runtime's own thread-exit teardown (a later key): the thread
 * no longer has its slot record and counts in a stripe. */
void lateDestructor(void *)
{
    gLateInStripe = !tuzPlatformThreadScopes()->Live;
    tuzownershipscope m = {};
    if (!tuzOwnershipMutationBegin(&m))
        return;
    gLateStage = 1;
    while (gLateStage.load() == 1)
        std::this_thread::yield();
    if (tuzOwnershipScopeEnd(&m))
        gLateStage = 3;
}

TEST(Ownership, ThreadsPastTheirTeardownStillHoldOffFreezes)
{
    tuzRaiseArgument(); /* the runtime's exit key exists before ours */
    tuzClearError();
    pthread_key_t late;
    ASSERT_EQ(pthread_key_create(&late, lateDestructor), 0);
    std::thread worker([&] {
        tuzSetErrorInfo(XERR_IO, "tuz.test", 1, "registers the thread");
        pthread_setspecific(late, &late);
    });
    while (gLateStage.load() == 0)
        std::this_thread::yield();
    tuzownershipscope f = {};
    EXPECT_FALSE(tuzOwnershipFreezeTryBegin(&f));
    gLateStage = 2;
    worker.join();
    EXPECT_EQ(gLateStage.load(), 3);
    EXPECT_TRUE(gLateInStripe.load());
    EXPECT_TRUE(tuzOwnershipFreezeTryBegin(&f));
    EXPECT_TRUE(tuzOwnershipScopeEnd(&f));
    pthread_key_delete(late);
}

/* A test object: a count and strong slots to other objects. */
struct Obj {
    volatile int32_t Count;
    std::vector<Obj *> Slots;
};

bool objCount(const void *data, size_t *count)
{
    return tuzOwnershipCountRead(&static_cast<const Obj *>(data)->Count, count);
}

tuzownershipref refOf(const Obj *o);

bool objTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    for (Obj *target : static_cast<const Obj *>(data)->Slots)
        if (!visitor(refOf(target), context))
            return false;
    return true;
}

const tuzownershipops kObjOps = {objCount, objTrace};
const tuzownershipops kOtherOps = {objCount, objTrace};

tuzownershipref refOf(const Obj *o) { return tuzownershipref{o, &kObjOps}; }

TEST(Ownership, InspectorFindsRootsAndReachability)
{
    Obj a{1, {}}, b{1, {}};
    a.Slots = {&b};
    b.Slots = {&a};
    tuzownershipref anchors[] = {refOf(&a), {nullptr, nullptr}};
    bool reachable[2] = {true, true};
    tuzownershipresult r{};
    ASSERT_TRUE(tuzOwnershipInspectReachable(anchors, 2, nullptr, 0, reachable, &r, nullptr, nullptr));
    EXPECT_EQ(r.NodeCount, 2u);
    EXPECT_EQ(r.EdgeCount, 2u);
    EXPECT_EQ(r.ExternalRootCount, 0u);
    EXPECT_EQ(r.ReachableAnchorCount, 0u);
    EXPECT_FALSE(reachable[0]);
    EXPECT_FALSE(reachable[1]);

    auto policy = [](tuzownershipref ref, ptr ctx) { return ref.Data == ctx; };
    ASSERT_TRUE(tuzOwnershipInspectReachable(anchors, 1, nullptr, 0, reachable, &r, policy, &b));
    EXPECT_EQ(r.ExternalRootCount, 1u);
    EXPECT_TRUE(reachable[0]);

    b.Count = 2;
    ASSERT_TRUE(tuzOwnershipInspect(anchors, 1, nullptr, 0, &r));
    EXPECT_EQ(r.ExternalRootCount, 1u);
    EXPECT_EQ(r.ReachableAnchorCount, 1u);

    /* The external reference lives in a slot the caller reports: not a root. */
    tuzownershipref slots[] = {refOf(&b)};
    ASSERT_TRUE(tuzOwnershipInspect(anchors, 1, slots, 1, &r));
    EXPECT_EQ(r.EdgeCount, 3u);
    EXPECT_EQ(r.ExternalRootCount, 0u);
}

TEST(Ownership, InspectorRefusesInconsistentGraphs)
{
    Obj a{1, {}}, b{1, {}};
    a.Slots = {&b, &b}; /* two edges to b, which has one reference */
    tuzownershipref anchors[] = {refOf(&a)};
    tuzownershipresult r{7, 7, 7, 7};
    EXPECT_FALSE(tuzOwnershipInspect(anchors, 1, nullptr, 0, &r));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_EQ(r.NodeCount, 7u);

    a.Slots = {};
    tuzownershipref twice[] = {refOf(&a), tuzownershipref{&a, &kOtherOps}};
    EXPECT_FALSE(tuzOwnershipInspect(twice, 2, nullptr, 0, &r));
    EXPECT_EQ(takeKind(), XERR_STATE);
    tuzownershipops noTrace = {objCount, nullptr};
    tuzownershipref broken[] = {tuzownershipref{&a, &noTrace}};
    EXPECT_FALSE(tuzOwnershipInspect(broken, 1, nullptr, 0, &r));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_FALSE(tuzOwnershipInspect(nullptr, 1, nullptr, 0, &r));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    EXPECT_FALSE(tuzOwnershipInspect(anchors, 1, nullptr, 0, nullptr));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    EXPECT_FALSE(tuzOwnershipInspectReachable(anchors, 1, nullptr, 0, nullptr, &r, nullptr, nullptr));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
}

TEST(Ownership, SnapshotsCopyDiscoveredNodes)
{
    std::vector<Obj> chain(100);
    for (size_t i = 0; i < chain.size(); i++) {
        chain[i].Count = 1;
        if (i + 1 < chain.size())
            chain[i].Slots = {&chain[i + 1]};
    }
    chain[0].Count = 2;
    tuzownershipref anchors[] = {refOf(&chain[0])};
    tuzownershipsnapshot *snapshot = nullptr;
    ASSERT_TRUE(tuzOwnershipSnapshotCreate(anchors, 1, nullptr, 0, nullptr, nullptr, &snapshot));
    ASSERT_EQ(tuzOwnershipSnapshotNodeCount(snapshot), 100u);
    tuzownershipnode node{};
    ASSERT_TRUE(tuzOwnershipSnapshotNode(snapshot, 99, &node));
    EXPECT_EQ(node.Reference.Data, &chain[99]);
    EXPECT_EQ(node.StrongCount, 1u);
    EXPECT_EQ(node.InternalCount, 1u);
    EXPECT_TRUE(node.Reachable);
    EXPECT_FALSE(tuzOwnershipSnapshotNode(snapshot, 100, &node));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    EXPECT_EQ(node.Reference.Data, &chain[99]);
    tuzOwnershipSnapshotDestroy(snapshot);
    tuzOwnershipSnapshotDestroy(nullptr);
    EXPECT_EQ(tuzOwnershipSnapshotNodeCount(nullptr), 0u);

    auto refuseFifth = [](tuzownershipref ref, ptr ctx) {
        return ref.Data != static_cast<std::vector<Obj> *>(ctx)->data() + 5;
    };
    snapshot = nullptr;
    EXPECT_FALSE(tuzOwnershipSnapshotCreate(anchors, 1, nullptr, 0, refuseFifth, &chain, &snapshot));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_EQ(snapshot, nullptr);
    EXPECT_FALSE(tuzOwnershipSnapshotCreate(anchors, 1, nullptr, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
}

TEST(Ownership, VisitArgumentPredicate)
{
    int a = 0, c = 0;
    EXPECT_TRUE(tuzOwnershipVisitArgsValid(&a, nullptr, &c));
    EXPECT_FALSE(tuzOwnershipVisitArgsValid(&a, &a, &c));
    EXPECT_FALSE(tuzOwnershipVisitArgsValid(nullptr, nullptr, &c));
}

}  // namespace
