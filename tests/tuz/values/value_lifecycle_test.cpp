// Object lifecycles: the finalizer runs once, on the last owner, with the
// shell lent (readable and mutable, not retainable); contexts are released
// after every field; prepared objects never finalize; lifetime nodes outlive
// every copy; bindings refuse shared objects and second bindings; iteration
// holds the object so the finalizer waits.
#include <string>
#include <vector>

#include "tuz/values/value_test_util.h"

namespace {

using Lifecycle = ValueTest;

// A journal of what ran, in order.
struct Journal {
    std::vector<std::string> events;
    xerrkind retainInFinalizer = XERR_NONE;
    std::string fieldsSeen;
};

Journal *gJournal = nullptr;

void finalize(xvalue *object, ptr user)
{
    auto *j = static_cast<Journal *>(user);
    j->events.push_back("finalize");
    EXPECT_EQ(tuzValueRetain(object), nullptr);
    j->retainInFinalizer = takeKind();
    j->fieldsSeen = dump(object);
    // The lent shell can still change.
    EXPECT_TRUE(tuzValueObjectSetNew(object, sv("late"), Int(9)));
}

void releaseContext(ptr user) { static_cast<Journal *>(user)->events.push_back("context"); }
void releaseLifetime(ptr user) { static_cast<Journal *>(user)->events.push_back("lifetime"); }
bool traceNothing(const void *, tuzownershipvisitor, ptr) { return true; }

// A field whose destruction is journaled.
xvalue *field(const char *name)
{
    static const xvaluehandleops ops = {nullptr, [](ptr h, ptr) { gJournal->events.push_back((const char *)h); },
                                        nullptr, nullptr};
    ptr slot = (ptr)name;
    return tuzValueHandleTake(&slot, &ops, nullptr);
}

class LifecycleJournal : public Lifecycle {
protected:
    void SetUp() override
    {
        Lifecycle::SetUp();
        gJournal = &journal;
    }
    Journal journal;
};

TEST_F(LifecycleJournal, FinalizerRunsOnceOnTheLastClone)
{
    xvalue *o = Obj({{"a", Int(1)}});
    ASSERT_TRUE(tuzValueObjectFinalizerBind(o, finalize, &journal));
    xvalue *clone = tuzValueClone(o);
    tuzValueRelease(o);
    EXPECT_TRUE(journal.events.empty());
    tuzValueRelease(clone);
    EXPECT_EQ(journal.events, std::vector<std::string>{"finalize"});
    EXPECT_EQ(journal.retainInFinalizer, XERR_STATE);
    EXPECT_EQ(journal.fieldsSeen, "{a:1}");
}

TEST_F(LifecycleJournal, ContextReleaseFollowsEveryField)
{
    xvalue *o = Obj({{"x", field("x")}, {"y", field("y")}});
    ASSERT_TRUE(tuzValueObjectLifetimeBindOwned(o, &journal, traceNothing, releaseLifetime));
    ASSERT_TRUE(tuzValueObjectFinalizerBindOwned(o, finalize, &journal, traceNothing, releaseContext));
    tuzValueRelease(o);
    EXPECT_EQ(journal.events, (std::vector<std::string>{"finalize", "x", "y", "context", "lifetime"}));
}

TEST_F(LifecycleJournal, PreparedObjectsNeverFinalize)
{
    xvalue *o = Obj({{"x", field("x")}});
    ASSERT_TRUE(tuzValueObjectFinalizerPrepareOwned(o, finalize, &journal, traceNothing, releaseContext));
    tuzValueRelease(o);
    EXPECT_EQ(journal.events, (std::vector<std::string>{"x", "context"}));

    journal.events.clear();
    o = Obj({{"x", field("x")}});
    ASSERT_TRUE(tuzValueObjectFinalizerPrepareOwned(o, finalize, &journal, traceNothing, releaseContext));
    Val shared(tuzValueClone(o));
    ASSERT_TRUE(tuzValueObjectFinalizerCommit(shared)) << "commit accepts shared shells";
    EXPECT_FALSE(tuzValueObjectFinalizerCommit(o));
    EXPECT_EQ(takeKind(), XERR_STATE);
    tuzValueRelease(o);
    shared = Val();
    EXPECT_EQ(journal.events, (std::vector<std::string>{"finalize", "x", "context"}));
}

TEST_F(LifecycleJournal, BindingsRefuseSharedAndRepeatedBindings)
{
    Val o(tuzValueObject());
    ASSERT_TRUE(tuzValueObjectFinalizerBind(o, finalize, &journal));
    EXPECT_FALSE(tuzValueObjectFinalizerBind(o, finalize, &journal));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_FALSE(tuzValueObjectConstructionPrepare(o));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_FALSE(tuzValueObjectLifetimeBindOwned(o, nullptr, nullptr, nullptr));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    EXPECT_FALSE(tuzValueObjectLifetimeBindOwned(o, &journal, nullptr, releaseLifetime));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT) << "a context needs a trace";

    Val plain(tuzValueObject());
    Val clone(tuzValueClone(plain));
    EXPECT_FALSE(tuzValueObjectFinalizerBind(plain, finalize, &journal));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_FALSE(tuzValueObjectFinalizerBindOwned(plain, finalize, nullptr, nullptr, releaseContext));
    EXPECT_EQ(takeKind(), XERR_STATE);
    Val array(tuzValueArray());
    EXPECT_FALSE(tuzValueObjectFinalizerBind(array, finalize, &journal));
    EXPECT_EQ(takeKind(), XERR_TYPE);
    EXPECT_FALSE(tuzValueObjectFinalizerBind(nullptr, finalize, &journal));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    o = Val();
    EXPECT_EQ(journal.events, std::vector<std::string>{"finalize"});
}

TEST_F(LifecycleJournal, FinalizerObjectsAreNeverSplit)
{
    Val o(Obj({{"a", Int(1)}}));
    ASSERT_TRUE(tuzValueObjectFinalizerBind(o, finalize, &journal));
    ASSERT_TRUE(tuzValueObjectSetNew(o, sv("b"), Int(2))) << "a sole owner mutates in place";
    {
        Val clone(tuzValueClone(o));
        EXPECT_FALSE(tuzValueObjectSetNew(clone, sv("c"), Int(3)));
        EXPECT_EQ(takeKind(), XERR_STATE);
        EXPECT_FALSE(tuzValueObjectRemove(o, sv("a")));
        EXPECT_EQ(takeKind(), XERR_STATE);
        EXPECT_FALSE(tuzValueObjectMerge(o, Val(Obj({{"z", Int(0)}})), XVALUE_MERGE_KEEP));
        EXPECT_EQ(takeKind(), XERR_STATE);
    }
    ASSERT_TRUE(tuzValueObjectMerge(o, Val(Obj({{"z", Int(0)}})), XVALUE_MERGE_KEEP));
    ASSERT_TRUE(tuzValueClear(o));
    EXPECT_EQ(dump(o), "{}");
    EXPECT_TRUE(journal.events.empty());
}

TEST_F(LifecycleJournal, BindTakeReleasesOnFailure)
{
    xvalue *o = tuzValueObject();
    EXPECT_EQ(tuzValueObjectFinalizerBindTake(o, nullptr, &journal), nullptr);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);

    o = tuzValueObject();
    tuzSetErrorInfo(XERR_EXISTS, "test", 1, "earlier");
    xvalue *bound = tuzValueObjectFinalizerBindTake(o, finalize, &journal);
    EXPECT_EQ(bound, o);
    EXPECT_EQ(takeKind(), XERR_EXISTS);
    Val clone(tuzValueClone(bound));
    tuzSetErrorInfo(XERR_EXISTS, "test", 1, "earlier");
    EXPECT_EQ(tuzValueObjectFinalizerBindTake(clone.release(), finalize, &journal), nullptr);
    EXPECT_EQ(takeKind(), XERR_EXISTS) << "an earlier error wins over the binding's";
    tuzValueRelease(bound);
    EXPECT_EQ(journal.events, std::vector<std::string>{"finalize"});
}

TEST_F(LifecycleJournal, LifetimeNodesOutliveEveryCopy)
{
    xvalue *o = Obj({{"a", Int(1)}});
    ASSERT_TRUE(tuzValueObjectLifetimeBindOwned(o, &journal, traceNothing, releaseLifetime));
    xvalue *c1 = tuzValueClone(o);
    ASSERT_TRUE(tuzValueObjectSetNew(c1, sv("b"), Int(2)));  // a split copy shares the node
    xvalue *c2 = tuzValueClone(o);
    ASSERT_TRUE(tuzValueObjectRemove(c2, sv("a")));
    tuzValueRelease(o);
    tuzValueRelease(c2);
    EXPECT_TRUE(journal.events.empty());
    tuzValueRelease(c1);
    EXPECT_EQ(journal.events, std::vector<std::string>{"lifetime"});
}

TEST_F(LifecycleJournal, ConstructionPrepareAndCommit)
{
    Val o(tuzValueObject());
    ASSERT_TRUE(tuzValueObjectConstructionPrepare(o));
    EXPECT_FALSE(tuzValueObjectConstructionPrepare(o));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_FALSE(tuzValueObjectFinalizerBind(o, finalize, &journal));
    EXPECT_EQ(takeKind(), XERR_STATE);
    Val split(tuzValueClone(o));
    ASSERT_TRUE(tuzValueObjectSetNew(split, sv("k"), Int(1))) << "a plain pending object still splits";
    EXPECT_TRUE(tuzValueObjectConstructionCommit(split)) << "the copy carries the pending mark";
    EXPECT_TRUE(tuzValueObjectConstructionCommit(o));
    EXPECT_FALSE(tuzValueObjectConstructionCommit(o));
    EXPECT_EQ(takeKind(), XERR_STATE);

    Val f(tuzValueObject());
    ASSERT_TRUE(tuzValueObjectFinalizerPrepareOwned(f, finalize, &journal, traceNothing, releaseContext));
    EXPECT_TRUE(tuzValueObjectConstructionCommit(f)) << "commits a finalizer preparation too";
    f = Val();
    EXPECT_EQ(journal.events, (std::vector<std::string>{"finalize", "context"}));
}

TEST_F(LifecycleJournal, IterationHoldsTheObjectUntilItEnds)
{
    xvalue *o = Obj({{"a", Int(1)}});
    ASSERT_TRUE(tuzValueObjectFinalizerBind(o, finalize, &journal));
    xvalueiter it{};
    ASSERT_TRUE(tuzValueIterBegin(o, &it));
    tuzValueRelease(o);
    EXPECT_TRUE(journal.events.empty());
    xvaluekey k;
    EXPECT_EQ(dump(tuzValueIterNext(&it, &k)), "1");
    tuzValueIterEnd(&it);
    EXPECT_EQ(journal.events, std::vector<std::string>{"finalize"});
}

// A finalizer that starts an iteration and leaves it running: the backing
// outlives the finalizer and goes, without finalizing again, with the cursor.
xvaluecursor *gLeftOver = nullptr;

void finalizeWithCursor(xvalue *object, ptr user)
{
    static_cast<Journal *>(user)->events.push_back("finalize");
    gLeftOver = tuzValueCursorCreate(object);
}

TEST_F(LifecycleJournal, AFinalizersIterationOutlivesIt)
{
    xvalue *o = Obj({{"x", field("x")}});
    ASSERT_TRUE(tuzValueObjectFinalizerBind(o, finalizeWithCursor, &journal));
    tuzValueRelease(o);
    ASSERT_NE(gLeftOver, nullptr);
    EXPECT_EQ(journal.events, std::vector<std::string>{"finalize"});
    xvalue *v = nullptr;
    EXPECT_EQ(tuzValueCursorAdvance(gLeftOver, nullptr, &v), XVALUE_ITER_ITEM);
    tuzValueCursorRelease(gLeftOver);
    EXPECT_EQ(journal.events, (std::vector<std::string>{"finalize", "x"}));
}

// The former value of SetNewPostCommit is released after the call's scope
// and guard: its destructor may use the object through its own reference.
TEST_F(Lifecycle, PostCommitReleasesTheFormerValueUnguarded)
{
    struct Probe {
        xvalue *object;
        std::string seen;
    };
    static Probe probe;
    static const xvaluehandleops ops = {nullptr,
                                        [](ptr, ptr) {
                                            probe.seen = dump(probe.object);
                                            EXPECT_TRUE(tuzValueObjectSetNew(probe.object, sv("z"), Int(0)));
                                        },
                                        nullptr, nullptr};
    Val o(tuzValueObject());
    probe.object = o;
    ptr slot = &probe;
    ASSERT_TRUE(tuzValueObjectSetNew(o, sv("k"), tuzValueHandleTake(&slot, &ops, nullptr)));
    ASSERT_TRUE(tuzValueObjectSetNewPostCommit(o, sv("k"), Int(1)));
    EXPECT_EQ(probe.seen, "{k:1}");
    EXPECT_EQ(dump(o), "{k:1,z:0}");
    EXPECT_EQ(takeKind(), XERR_NONE);

    EXPECT_FALSE(tuzValueObjectSetNewPostCommit(o, sv("self"), tuzValueRetain(o)));
    EXPECT_EQ(takeKind(), XERR_VALUE);
    EXPECT_FALSE(tuzValueObjectSetNewPostCommit(o, sv("k"), nullptr));
    EXPECT_EQ(takeKind(), XERR_NONE);
    EXPECT_EQ(dump(o), "{k:1,z:0}");
}

}  // namespace
