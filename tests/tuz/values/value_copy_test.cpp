// Graph copy: deep clones of random DAG documents against a plain C++ model
// (equal contents, exactly the source's alias classes, nothing shared but
// scalars), handles and their Clone, data copies with sequence projections,
// hooks with their continuations, the configuration's checks, the limits,
// and failure without a partial copy (allocation failures injected).
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tuz/values/value_test_util.h"

namespace {

using Copy = ValueTest;

// Reads the count through the value's own ownership operations. A value whose Count gives no
// answer yields 0, which no test here expects, so a missing count shows up as a failed comparison.
size_t strong(const xvalue *v)
{
    size_t n = 0;
    const tuzownershipref r = tuzValueOwnership(v);
    return r.Ops->Count(r.Data, &n) ? n : 0;
}

// Fills in Size as the full record and leaves every other field zero: no hooks, no sequence table.
// Tests then set just the fields they are about.
xvaluegraphcopyv1 config(uint32 flags = 0)
{
    xvaluegraphcopyv1 c{};
    c.Size = sizeof c;
    c.Flags = flags;
    return c;
}

/* ---- a model of DAG documents ---- */

// Node i refers only to nodes below i, so the graph is acyclic; a node
// referred to from two places is one shared value. A clone node is a
// distinct shell over the backing of an earlier container.
struct ModelNode {
    // Clone counts as a container like the four real container kinds, so a clone may itself be the
    // target of a later clone.
    enum Kind { Scalar, Array, Object, IntMap, Set, Clone } kind = Scalar;
    // Meaningful for Scalar nodes only; the other kinds leave it 0 and describe themselves through
    // children.
    int64 scalar = 0;
    std::vector<std::pair<std::string, size_t>> children;  // name or decimal key, node
};

struct Model {
    std::vector<ModelNode> nodes;

    // Draws nodes in index order and picks children from the indexes below, which is what keeps
    // the graph acyclic and lets build() work in one pass. The whole graph follows from the state
    // of rng, so a fixed seed gives the same documents again.
    static Model random(std::mt19937_64 &rng, size_t count)
    {
        Model m;
        for (size_t i = 0; i < count; i++) {
            ModelNode n;
            n.kind = ModelNode::Scalar;
            // One draw in 0..9 decides the kind: 0-2 scalar, 3-4 array, 5-6 object, 7 int map, 8
            // set, 9 clone. A 9 with no container below it falls through to the last branch and
            // becomes a set.
            const unsigned pick = rng() % 10;
            // The first four nodes are scalars whatever was drawn, so that every container has
            // something below it to refer to; with i of 0 the remainders taken further down would
            // divide by zero.
            if (i < 4 || pick < 3) {
                n.scalar = (int64)(rng() % 1000);
            } else if (pick == 9 && m.containerBelow(i)) {
                n.kind = ModelNode::Clone;
                size_t target;
                // Draws until it hits a container. This ends because containerBelow(i) has just
                // shown that there is at least one in 0..i-1.
                do
                    target = rng() % i;
                while (!m.isContainer(target));
                n.children.push_back({"", target});
            } else {
                n.kind = pick < 5 ? ModelNode::Array : pick < 7 ? ModelNode::Object : pick < 8 ? ModelNode::IntMap
                                                                                              : ModelNode::Set;
                const size_t width = rng() % 5;
                // Holds the scalar numbers already in this set node. Two different nodes may carry
                // the same number and would be equal members, so the numbers are compared and not
                // the node indexes.
                std::set<size_t> members;
                for (size_t c = 0; c < width; c++) {
                    // Mostly recent nodes, sometimes anything below: sharing.
                    const size_t span = std::min<size_t>(i, rng() % 4 ? 6 : i);
                    // Counts back from the node just below i. With i = 20 and a span of 6 the
                    // child is one of 14..19; with the full span it is any of 0..19. The narrow
                    // span makes neighbours pick the same children often, which produces the
                    // aliases.
                    const size_t child = i - 1 - rng() % span;
                    // The order of the two tests matters: only a scalar's number is entered in
                    // members, since a container's scalar field is a meaningless 0. A skipped
                    // child leaves the set smaller than width.
                    if (n.kind == ModelNode::Set && (m.nodes[child].kind != ModelNode::Scalar ||
                                                     !members.insert((size_t)m.nodes[child].scalar).second))
                        continue;  // sets hold distinct scalars
                    // Int map keys run from -25 to 24 and may come up twice in one node. Arrays
                    // and objects use the position c, which is distinct within the node; sets and
                    // arrays ignore the name when they are built.
                    n.children.push_back({std::to_string(n.kind == ModelNode::IntMap ? (int64)(rng() % 50) - 25
                                                                                     : (int64)c),
                                          child});
                }
            }
            m.nodes.push_back(n);
        }
        return m;
    }

    bool isContainer(size_t i) const { return nodes[i].kind != ModelNode::Scalar; }
    // Looks at 0..i-1 only, the range from which a clone's target is drawn, so a true answer
    // guarantees that the search for a target ends.
    bool containerBelow(size_t i) const
    {
        for (size_t j = 0; j < i; j++)
            if (isContainer(j))
                return true;
        return false;
    }

    // Builds every node once; shared children are one value.
    std::vector<xvalue *> build() const
    {
        // v[i] is the value of node i. Children have lower indexes, so they are present by the
        // time a container asks for them. The caller gets one reference to each value and must
        // release it, besides those the containers hold.
        std::vector<xvalue *> v;
        for (const ModelNode &n : nodes) {
            xvalue *x = nullptr;
            switch (n.kind) {
            case ModelNode::Scalar:
                x = Int(n.scalar);
                break;
            case ModelNode::Clone:
                // A new shell over the target's backing: the source then holds two containers that
                // share storage, and the copy must still keep them as two distinct values.
                x = tuzValueClone(v[n.children[0].second]);
                break;
            case ModelNode::Array:
                x = tuzValueArray();
                for (auto &c : n.children)
                    EXPECT_TRUE(tuzValueArrayAppend(x, v[c.second]));
                break;
            case ModelNode::Object:
                x = tuzValueObject();
                for (auto &c : n.children)
                    EXPECT_TRUE(tuzValueObjectSet(x, sv("k" + c.first), v[c.second]));
                break;
            case ModelNode::IntMap:
                // The key was stored as decimal text and is parsed back here, negative keys
                // included.
                x = tuzValueIntMap();
                for (auto &c : n.children)
                    EXPECT_TRUE(tuzValueIntMapSet(x, std::stoll(c.first), v[c.second]));
                break;
            case ModelNode::Set:
                x = tuzValueSet();
                for (auto &c : n.children)
                    EXPECT_TRUE(tuzValueSetAdd(x, v[c.second]));
                break;
            }
            v.push_back(x);
        }
        return v;
    }
};

// Walks source and copy together: the copy of one source shell is always
// the same shell, distinct source containers have distinct copies, scalars
// are the source's own shells and no backing is shared with the source.
class AliasCheck {
public:
    // Recurses over both graphs in step. The maps are filled as it goes, so one checker must see
    // one pair of roots only; a second copy of the same source needs a fresh AliasCheck.
    void walk(const xvalue *source, const xvalue *copy)
    {
        ASSERT_EQ(tuzValueType(source), tuzValueType(copy));
        // A source shell met before was fully walked then, so only the pairing is checked and its
        // contents are not visited again. Without this, heavily shared graphs would be walked once
        // per path.
        auto seen = copyOf_.find(source);
        if (seen != copyOf_.end()) {
            EXPECT_EQ(seen->second, copy) << "an alias of the source is two values in the copy";
            return;
        }
        copyOf_[source] = copy;
        // Leaves before copies_ is touched: a scalar is its own copy, so the rule that copies are
        // new values applies to containers alone.
        if (!tuzValueIsContainer(source)) {
            EXPECT_EQ(source, copy) << "scalars are shared";
            return;
        }
        EXPECT_NE(source, copy);
        // copyOf_ catches one source with two copies; this catches the reverse, two source
        // containers merged into one. Clones that share a backing in the source are the likely
        // candidates, as they look alike in content.
        EXPECT_TRUE(copies_.insert(copy).second) << "two source containers copied to one value";
        xvalueiter s{}, c{};
        ASSERT_TRUE(tuzValueIterBegin(source, &s));
        ASSERT_TRUE(tuzValueIterBegin(copy, &c));
        EXPECT_NE(s.Backing, c.Backing) << "a backing shared with the source";
        xvaluekey sk, ck;
        // Both iterators must run out at the same step, so a copy that is a prefix of its source
        // fails here. Only key types are compared; key values and contents are left to
        // tuzValueEqual and dump in the caller.
        for (;;) {
            xvalue *se = tuzValueIterNext(&s, &sk), *ce = tuzValueIterNext(&c, &ck);
            ASSERT_EQ(se == nullptr, ce == nullptr);
            if (!se)
                break;
            EXPECT_EQ(sk.Type, ck.Type);
            walk(se, ce);
        }
        tuzValueIterEnd(&s);
        tuzValueIterEnd(&c);
    }

private:
    // Source shell to the copy first seen for it. The pointers are borrowed, so both graphs must
    // stay alive during the walk.
    std::map<const xvalue *, const xvalue *> copyOf_;
    // Copies of containers only, each of which may be entered once.
    std::set<const xvalue *> copies_;
};

// The environment variable replaces the default number of rounds, for longer or shorter runs. Text
// that does not start with a number parses as 0 and gives no rounds at all.
size_t peerCount(size_t fallback)
{
    const char *env = std::getenv("NUVO_VALUE_COPY_PEER_COUNT");
    return env ? (size_t)std::strtoull(env, nullptr, 10) : fallback;
}

TEST_F(Copy, RandomDagsCopyWithTheirAliasClasses)
{
    // The fixed seed makes a failing round repeatable: the round number in the trace is enough to
    // find the same graph again.
    std::mt19937_64 rng(49);
    const size_t rounds = peerCount(300);
    for (size_t round = 0; round < rounds; round++) {
        // 8 to 67 nodes, so the first four scalars always leave room for at least four freely
        // drawn nodes.
        const Model model = Model::random(rng, 8 + rng() % 60);
        std::vector<xvalue *> values = model.build();
        // The last few nodes together form the document.
        xvalue *root = tuzValueArray();
        // With 20 values the root takes 15..19. Nodes that none of these reach are freed by the
        // releases below, so not every model node ends up in the document.
        for (size_t i = values.size() > 5 ? values.size() - 5 : 0; i < values.size(); i++)
            ASSERT_TRUE(tuzValueArrayAppend(root, values[i]));
        // Only the document holds its nodes now: counts are those of the graph.
        for (xvalue *v : values)
            tuzValueRelease(v);
        const std::string before = dump(root);
        // Both entry points must give the same result when the configuration asks for nothing
        // special.
        for (bool configured : {false, true}) {
            SCOPED_TRACE("round " + std::to_string(round) + (configured ? " configured" : " deep clone"));
            const xvaluegraphcopyv1 c = config();
            Val copy(configured ? tuzValueGraphCopyV1(root, &c) : tuzValueDeepClone(root));
            ASSERT_NE(copy.get(), nullptr) << takeKind();
            EXPECT_TRUE(tuzValueEqual(copy, root));
            EXPECT_EQ(dump(copy), before);
            // Equal contents would also hold for a copy that duplicated its aliases or shared
            // storage with the source, so the structure is checked on its own.
            AliasCheck().walk(root, copy);
            // Only the Val holds the root of the copy. A higher count would mean that the copy
            // operation kept a reference to it after returning.
            EXPECT_EQ(strong(copy), 1u) << "the memo's pins are given back";
        }
        EXPECT_EQ(dump(root), before);
        tuzValueRelease(root);
    }
}

TEST_F(Copy, SharedObjectStaysOneObjectAndScalarsAreShared)
{
    Val five(Int(5));
    // A scalar root is returned as itself with one more reference, hence the count of 2: one held
    // by five, one by copy5.
    Val copy5(tuzValueDeepClone(five));
    EXPECT_EQ(copy5.get(), five.get());
    EXPECT_EQ(strong(five), 2u);

    Val shared(Obj({{"a", Int(1)}}));
    // Arr takes over the references it is given, so each slot needs a retain of its own while
    // shared keeps the first.
    Val pair(Arr({tuzValueRetain(shared), tuzValueRetain(shared)}));
    Val copy(tuzValueDeepClone(pair));
    ASSERT_NE(copy.get(), nullptr);
    xvalue *first = tuzValueArrayGet(copy, 0), *second = tuzValueArrayGet(copy, 1);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, shared.get());
    // Written through the first slot only. Seeing b in both slots of the dump shows that they are
    // one object, and the unchanged source shows that the object is not the source's.
    EXPECT_TRUE(tuzValueObjectSetNew(first, sv("b"), Int(2)));
    EXPECT_EQ(dump(copy), "[{a:1,b:2},{a:1,b:2}]");
    EXPECT_EQ(dump(pair), "[{a:1},{a:1}]");
}

// A clone's containers share their storage with the rest of the copy until
// they change; parts of a clone live on alone, move into other trees and take
// every change, and the source never sees any of it.
TEST_F(Copy, ClonedContainersOutliveTheirCopyAndTakeChanges)
{
    Val src(Obj({{"o", Obj({{"a", Int(1)}, {"b", Arr({Int(1), Int(2)})}})}, {"l", Arr({Arr({Int(3)}), Str("s")})}}));
    // Adds k0..k39 to the inner object, which then has 42 fields with a and b.
    for (int i = 0; i < 40; i++)
        ASSERT_TRUE(tuzValueObjectSetNew(tuzValueObjectGet(src, sv("o")), sv("k" + std::to_string(i)), Int(i)));
    const std::string before = dump(src);
    Val o, l, host(Arr({}));
    {
        Val copy(tuzValueDeepClone(src));
        ASSERT_NE(copy.get(), nullptr);
        EXPECT_EQ(dump(copy), before);
        // The two ways out of a copy: o is retained while still inside it, and l is taken out of
        // it and put into another tree. Both must survive the release of copy at the end of this
        // block.
        o = Val(tuzValueRetain(tuzValueObjectGet(copy, sv("o"))));
        Val taken(tuzValueObjectTake(copy, sv("l")));
        ASSERT_TRUE(tuzValueArrayAppend(host, taken));
    }
    // Lookups by key after the rest of the copy is gone, and before the first change, while the
    // object still has the storage it was copied with.
    for (int i = 0; i < 40; i++)
        ASSERT_NE(tuzValueObjectGet(o, sv("k" + std::to_string(i))), nullptr) << i;
    ASSERT_TRUE(tuzValueObjectSetNew(o, sv("a"), Int(2)));
    ASSERT_TRUE(tuzValueObjectRemove(o, sv("k0")));
    // b is borrowed from o and is not released here. It starts as [1,2], so the 20 appends below
    // make 22 items; o has 42 fields less k0, which makes 41.
    xvalue *b = tuzValueObjectEdit(o, sv("b"));
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(tuzValueArrayAppendNew(b, Int(i)));
    // host[0] is the array taken from the copy and its item 0 is [3], two levels below the tree it
    // now lives in. The append makes it [3,4].
    ASSERT_TRUE(tuzValueArrayAppendNew(tuzValueArrayEdit(tuzValueArrayGet(host, 0), 0), Int(4)));
    EXPECT_EQ(tuzValueCount(b), 22u);
    EXPECT_EQ(tuzValueCount(o), 41u);
    EXPECT_EQ(dump(host), "[[[3,4],\"s\"]]");
    EXPECT_EQ(dump(src), before);

    // A copy's inner containers are stored ones, so a change through one of
    // them is checked for the cycle it would close.
    Val again(tuzValueDeepClone(src));
    ASSERT_NE(again.get(), nullptr);
    // Each inner container is asked to hold the root that holds it. One is an object and one an
    // array, so both kinds of insertion are tried, and the array sits one level deeper than the
    // object.
    for (xvalue *inner : {tuzValueObjectGet(again, sv("o")), tuzValueArrayGet(tuzValueObjectGet(again, sv("l")), 0)}) {
        EXPECT_FALSE(tuzValueType(inner) == XVALUE_ARRAY ? tuzValueArrayAppend(inner, again)
                                            : tuzValueObjectSet(inner, sv("back"), again));
        EXPECT_EQ(takeKind(), XERR_VALUE);
    }
    EXPECT_EQ(dump(again), before);
}

TEST_F(Copy, CopiesKeepTypeIdentityAndOrderDataCopiesDropThem)
{
    // Neither callback looks at contents: the hash is constant and equality is that of the
    // pointer. The copied member can therefore be hashed only through the bound callbacks, not
    // because its contents happen to be hashable.
    auto hash = [](const xvalue *, ptr) -> uint64 { return 7; };
    auto equal = [](const xvalue *l, const xvalue *r, ptr) { return l == r; };
    Val member(Arr({Int(1)}));
    ASSERT_TRUE(tuzValueTypeIdBind(member, 9));
    // An array is a set member here only by virtue of this identity; the data copy at the end
    // drops it and fails for that reason.
    ASSERT_TRUE(tuzValueIdentityBind(member, hash, equal, nullptr));
    // z is added before a, so the expected dumps tell insertion order from sorted order.
    Val lifo(tuzValueObjectLifo());
    ASSERT_TRUE(tuzValueObjectSetNew(lifo, sv("z"), Int(1)));
    ASSERT_TRUE(tuzValueObjectSetNew(lifo, sv("a"), Int(2)));
    ASSERT_TRUE(tuzValueTypeIdBind(lifo, 9));
    Val set(tuzValueSet());
    ASSERT_TRUE(tuzValueSetAdd(set, member));
    ASSERT_TRUE(tuzValueSetAddNew(set, Str("s")));
    Val doc(Obj({{"lifo", tuzValueRetain(lifo)}, {"set", tuzValueRetain(set)}}));

    Val copy(tuzValueDeepClone(doc));
    ASSERT_NE(copy.get(), nullptr);
    EXPECT_EQ(dump(copy), "{lifo:{z:1,a:2},set:#{[1],\"s\"}}");
    EXPECT_EQ(tuzValueTypeId(tuzValueObjectGet(copy, sv("lifo"))), 9u);
    uint64 h = 0;
    xvalueiter it{};
    ASSERT_TRUE(tuzValueIterBegin(tuzValueObjectGet(copy, sv("set")), &it));
    // Borrowed from the set, which stays alive through copy. It must be a new value, since a
    // member that is a container is copied like any other container.
    xvalue *m = tuzValueIterNext(&it, nullptr);
    EXPECT_NE(m, member.get());
    EXPECT_TRUE(tuzValueHash(m, &h)) << "the copied member keeps its identity";
    tuzValueIterEnd(&it);

    // Data mode: no TypeId, no identity, so the set member is no longer
    // hashable and the set cannot be copied as a set.
    const xvaluegraphcopyv1 data = config(XVALUE_GRAPH_COPY_DATA_V1);
    // Copied on its own, because the same configuration refuses the set and would refuse a
    // document that contains it.
    Val plain(tuzValueGraphCopyV1(lifo, &data));
    ASSERT_NE(plain.get(), nullptr);
    EXPECT_EQ(tuzValueTypeId(plain), 0u);
    EXPECT_EQ(dump(plain), "{z:1,a:2}");
    EXPECT_EQ(tuzValueGraphCopyV1(set, &data), nullptr);
    EXPECT_EQ(takeKind(), XERR_TYPE);
}

/* ---- handles ---- */

struct HandleJournal {
    // Counted across all handles of the test, copies included; a test that needs exact numbers
    // resets the journal between its cases.
    int clones = 0, drops = 0;
    // failClone turns Clone into a failure. The other two flags only matter then: raise sets an
    // error before returning false, and leaveHandle stores an output all the same.
    bool failClone = false, raise = true, leaveHandle = false;
    // A value for Clone to read while the copy is running, or null for no probe; probeKind
    // receives the error that the read gave.
    const xvalue *probe = nullptr;
    xerrkind probeKind = XERR_NONE;
};

// The handles are made with a null user pointer, so the callbacks reach the journal through this
// global. They use it without a null check, so it has to be set before the first handle is cloned
// or dropped.
HandleJournal *gHandles = nullptr;

// A successful clone carries the payload plus 100, so 1 becomes 101 and a test can tell the clone
// from the source handle by value.
bool journalClone(ptr h, ptr *out, ptr)
{
    gHandles->clones++;
    if (gHandles->probe) {
        EXPECT_EQ(tuzValueType(gHandles->probe), XVALUE_INVALID);
        // Takes the error of the probing read, so that it is not mistaken for an error of Clone
        // itself, which goes on and may succeed.
        gHandles->probeKind = takeKind();
    }
    if (gHandles->failClone) {
        // The output of a failed Clone. It is allocated like a good one, so the copy can give it
        // to journalDrop, and the drop counter shows that it did.
        if (gHandles->leaveHandle)
            *out = new int(*static_cast<int *>(h));
        if (gHandles->raise)
            tuzSetErrorInfo(XERR_IO, "test", 1, "clone failed");
        return false;
    }
    *out = new int(*static_cast<int *>(h) + 100);
    return true;
}

// Frees with delete, so each payload must come from new int, as in handle() and journalClone.
void journalDrop(ptr h, ptr)
{
    gHandles->drops++;
    delete static_cast<int *>(h);
}

const xvaluehandleops kCloneable = {journalClone, journalDrop, nullptr, nullptr};
// No Clone operation: a full copy has no way to duplicate such a handle, and only data mode
// accepts it, by sharing.
const xvaluehandleops kOpaque = {nullptr, journalDrop, nullptr, nullptr};

// The payload belongs to the handle afterwards and is freed through the Drop operation of ops, so
// callers release just the value.
xvalue *handle(const xvaluehandleops *ops, int payload)
{
    ptr slot = new int(payload);
    return tuzValueHandleTake(&slot, ops, nullptr);
}

// Returns -1 when there is no handle, which no payload here uses.
int payloadOf(const xvalue *v)
{
    ptr h = nullptr;
    EXPECT_TRUE(tuzValueGetHandle(v, &h, nullptr, nullptr));
    return h ? *static_cast<int *>(h) : -1;
}

// Gives each test a fresh journal and points the global at it. Values local to a test body are
// released before the fixture goes away, so their drops still find the journal.
class Handles : public Copy {
protected:
    void SetUp() override
    {
        Copy::SetUp();
        gHandles = &journal;
    }
    HandleJournal journal;
};

TEST_F(Handles, CloneMakesAnIndependentHandleWithTheSameTraits)
{
    // Reports no owned values; it is bound only so that its presence on the copy can be tested.
    auto trace = [](const xvalue *, tuzownershipvisitor, ptr) { return true; };
    Val h(handle(&kCloneable, 1));
    ASSERT_TRUE(tuzValueHandleOwnershipBindPhased(h, trace));
    ASSERT_TRUE(tuzValueTypeIdBind(h, 77));
    // The same handle twice, so that one Clone call and one resulting value can be told from two.
    Val doc(Arr({tuzValueRetain(h), tuzValueRetain(h)}));
    // From here on each Clone call reads doc, the root of the path being copied. The read must be
    // refused with a state error.
    journal.probe = doc;
    Val copy(tuzValueDeepClone(doc));
    ASSERT_NE(copy.get(), nullptr);
    EXPECT_EQ(journal.clones, 1) << "an alias is cloned once";
    EXPECT_EQ(journal.probeKind, XERR_STATE) << "Clone sees the source path busy";
    xvalue *c = tuzValueArrayGet(copy, 0);
    EXPECT_EQ(c, tuzValueArrayGet(copy, 1));
    EXPECT_EQ(payloadOf(c), 101);
    EXPECT_EQ(tuzValueTypeId(c), 77u);
    // Binding a second trace is refused where one is present, so a failure here proves that the
    // copy has one already. The error is then taken off.
    EXPECT_FALSE(tuzValueHandleOwnershipBind(c, trace)) << "the trace came along";
    takeKind();
    Val weak(tuzValueWeakRef(doc));
    // A weak reference is copied as a new reference to the same target. The target is not copied
    // along: locking the copy gives doc itself.
    Val weakCopy(tuzValueDeepClone(weak));
    ASSERT_NE(weakCopy.get(), nullptr);
    EXPECT_NE(weakCopy.get(), weak.get());
    Val locked(tuzValueWeakRefLock(weakCopy));
    EXPECT_EQ(locked.get(), doc.get());
}

TEST_F(Handles, OpaqueHandlesAreSharedInDataModeOnly)
{
    Val h(handle(&kOpaque, 3));
    Val doc(Obj({{"h", tuzValueRetain(h)}}));
    // The same document is refused and then accepted, so the flag alone makes the difference.
    EXPECT_EQ(tuzValueDeepClone(doc), nullptr);
    EXPECT_EQ(takeKind(), XERR_UNSUPPORTED);
    const xvaluegraphcopyv1 data = config(XVALUE_GRAPH_COPY_DATA_V1);
    Val copy(tuzValueGraphCopyV1(doc, &data));
    ASSERT_NE(copy.get(), nullptr);
    EXPECT_EQ(tuzValueObjectGet(copy, sv("h")), h.get());
}

// Arrays copy runs of scalars in bulk: whatever breaks a run (a handle, a
// container, a static scalar, the end of a long run) must still be copied
// the walk's way, and every scalar shared with exactly one more reference.
TEST_F(Handles, ScalarRunsAndWhatBreaksThem)
{
    struct Case {
        const char *name;
        std::vector<int> kinds;  // 0 int, 1 string, 2 null, 3 true, 4 handle, 5 array, 6 object
    };
    // 301 items: integers at 0..299 except a handle at 150, and a string at 300. The long run is
    // cut in the middle and ends in a scalar of another type.
    std::vector<int> longRun(300, 0);
    longRun[150] = 4;
    longRun.push_back(1);
    const Case cases[] = {
        {"only scalars", {0, 1, 2, 3, 0, 1}},
        {"handle inside", {0, 0, 4, 0, 1}},
        {"containers between", {5, 0, 6, 1, 1, 5}},
        {"handle first and last", {4, 0, 4}},
        {"long run broken once", longRun},
        {"empty", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Val src(tuzValueArray());
        int handles = 0;
        for (size_t i = 0; i < c.kinds.size(); i++) {
            const int64 n = int64(i);
            xvalue *item = c.kinds[i] == 0   ? Int(n << 20)
                           : c.kinds[i] == 1 ? Str("s" + std::to_string(i))
                           : c.kinds[i] == 2 ? tuzValueNull()
                           : c.kinds[i] == 3 ? tuzValueBool(true)
                           : c.kinds[i] == 4 ? handle(&kCloneable, int(i))
                           : c.kinds[i] == 5 ? Arr({Int(n)})
                                             : Obj({{"k", Int(n)}});
            // The comparison adds 1 for a handle and 0 otherwise, giving the number of Clone calls
            // to expect.
            handles += c.kinds[i] == 4;
            ASSERT_TRUE(tuzValueArrayAppendNew(src, item));
        }
        const std::string before = dump(src);
        // Taken before the copy, as the baseline for the counts during its life and after its
        // release.
        std::vector<size_t> counts;
        for (size_t i = 0; i < c.kinds.size(); i++)
            counts.push_back(strong(tuzValueArrayGet(src, i)));
        {
            Val copy(tuzValueDeepClone(src));
            ASSERT_NE(copy.get(), nullptr) << takeKind();
            EXPECT_EQ(dump(copy), before);
            EXPECT_EQ(journal.clones, handles);
            for (size_t i = 0; i < c.kinds.size(); i++) {
                const xvalue *from = tuzValueArrayGet(src, i), *to = tuzValueArrayGet(copy, i);
                // Kinds 0 to 3 are the scalars, which must be the source's own shells. Exact
                // counts are compared for integers and strings only; null and true are checked by
                // identity alone.
                if (c.kinds[i] < 4) {
                    EXPECT_EQ(to, from) << i;
                    if (c.kinds[i] < 2) {
                        EXPECT_EQ(strong(from), counts[i] + 1) << i;
                    }
                } else {
                    // Handles and containers are replaced by new values, so the copy must hold no
                    // reference to the source's ones and their counts stay as they were.
                    EXPECT_NE(to, from) << i;
                    EXPECT_EQ(strong(from), counts[i]) << i;
                }
            }
            // The copy takes changes of its own.
            ASSERT_TRUE(tuzValueArrayAppendNew(copy, Int(-1)));
            // The append before it matters for the empty case, which would otherwise have no item
            // to remove.
            ASSERT_TRUE(tuzValueArrayRemove(copy, 0, 1));
        }
        // The copy has been released by now, so each extra reference it took must be gone; one too
        // many or too few in a bulk step would show here.
        for (size_t i = 0; i < c.kinds.size(); i++)
            EXPECT_EQ(strong(tuzValueArrayGet(src, i)), counts[i]) << i;
        EXPECT_EQ(dump(src), before);
        // Resets before src is released at the end of this pass, so drops of its handles land in
        // the next case's journal. Only clones is compared in this test, so that does no harm.
        journal = HandleJournal{};
    }
}

// The rules a run skips must still hold for its elements: the depth bound,
// and listed TypeIds on scalars.
TEST_F(Copy, ScalarRunsKeepTheWalksRules)
{
    // Wraps inner levels - 1 times, so inner counts as the first level. nest(x, 255) is 255 arrays
    // around the two integers: with the root at depth 0 the innermost array is at 254 and the
    // integers at 255.
    auto nest = [](xvalue *inner, int levels) {
        for (int i = 1; i < levels; i++)
            inner = Arr({inner});
        return inner;
    };
    Val fits(nest(Arr({Int(1), Int(2)}), 255));
    Val fitsCopy(tuzValueDeepClone(fits));
    EXPECT_NE(fitsCopy.get(), nullptr) << "scalars at depth 255 copy";
    Val deep(nest(Arr({Int(1), Int(2)}), 256));
    EXPECT_EQ(tuzValueDeepClone(deep), nullptr);
    EXPECT_EQ(takeKind(), XERR_VALUE) << "a scalar at depth 256";

    Val listed(Int(3));
    // Gives the integer the identity 6, which the table below lists as a set. It stands between
    // plain integers, so a bulk step that looked at types alone would pass over it.
    ASSERT_TRUE(tuzValueScalarDomainBindV1(listed, 6, 1));
    Val doc(Arr({Int(1), Int(2), tuzValueRetain(listed), Int(4)}));
    const xvaluegraphsequencev1 seq[] = {{6, XVALUE_SET}};
    xvaluegraphcopyv1 c = config(XVALUE_GRAPH_COPY_DATA_V1);
    c.Sequences = seq;
    c.SequenceCount = 1;
    EXPECT_EQ(tuzValueGraphCopyV1(doc, &c), nullptr);
    EXPECT_EQ(takeKind(), XERR_TYPE);
    // One reference by listed and one by doc. The first item, copied before the failure, must
    // likewise be back at 1.
    EXPECT_EQ(strong(listed), 2u) << "nothing kept from the failed copy";
    EXPECT_EQ(strong(tuzValueArrayGet(doc, 0)), 1u);
}

TEST_F(Handles, FailedCloneLeavesNoPartialCopy)
{
    // Two independent choices: whether Clone raises its own error, which must be passed on, and
    // whether it leaves an output. Without an error of its own the copy reports a state error
    // instead.
    struct Case {
        bool raise, leave;
        xerrkind kind;
    } cases[] = {{true, false, XERR_IO}, {false, false, XERR_STATE}, {true, true, XERR_IO}, {false, true, XERR_STATE}};
    for (const Case &c : cases) {
        // The previous pass has released its document by now, so the drop count starts at 0 and
        // the handle in the new doc does not add to it before the check.
        journal = HandleJournal{};
        journal.failClone = true;
        journal.raise = c.raise;
        journal.leaveHandle = c.leave;
        // The array under a comes before the handle, so part of the copy already exists when Clone
        // fails and has to be taken down.
        Val doc(Obj({{"a", Arr({Int(1), Str("x")})}, {"b", Arr({handle(&kCloneable, 1)})}}));
        const size_t live = liveBlocks();
        // A leftover error would be indistinguishable from one raised by Clone in the cases that
        // expect none.
        tuzClearError();
        EXPECT_EQ(tuzValueDeepClone(doc), nullptr);
        EXPECT_EQ(takeKind(), c.kind);
        EXPECT_EQ(liveBlocks(), live) << "the copied part is released";
        EXPECT_EQ(journal.drops, c.leave ? 1 : 0) << "a handle left by a failed Clone is dropped";
    }
}

/* ---- hooks ---- */

struct Hooks {
    int calls = 0;
    // What projectObject returns: 1 means that it produced an output, 0 that it declines and the
    // ordinary copy is made, and the other values are failures or outside the protocol.
    int answer = 1;
    bool leaveOutput = false, raise = false;
    // The continuation of the last call, kept past the hook's return on purpose so that a test can
    // use it too late.
    xvaluegraphnextv1 *saved = nullptr;
    // If set, the hook tries to read field a of this object directly, and sourceRead receives the
    // error.
    const xvalue *source = nullptr;
    xerrkind sourceRead = XERR_NONE;
    std::vector<std::string> keys;  // fields projected through the continuation
};

// Projects an object to the array of the listed fields' copies.
int projectObject(uint64, xvaluegraphnextv1 *next, xvalue **out, ptr user)
{
    auto *h = static_cast<Hooks *>(user);
    h->calls++;
    h->saved = next;
    if (h->source) {
        EXPECT_EQ(tuzValueObjectGet(h->source, sv("a")), nullptr);
        h->sourceRead = takeKind();
    }
    // Does not return: with answer 1 the hook goes on to produce an output, which makes the case
    // of success with an error pending.
    if (h->raise)
        tuzSetErrorInfo(XERR_IO, "test", 1, "hook failed");
    if (h->answer != 1) {
        if (h->leaveOutput)
            *out = Str("left");
        return h->answer;
    }
    xvalue *a = tuzValueArray();
    for (const std::string &k : h->keys) {
        // Fields are read through next because the source itself is busy. An absent field gives
        // null and is left out of the projection, so the result may be shorter than keys.
        const xvalue *field = tuzValueGraphObjectGetV1(next, sv(k));
        if (!field)
            continue;
        // The array is still the hook's own at this point, since *out has not been set, so it has
        // to be released before failing.
        if (!tuzValueArrayAppendNew(a, tuzValueGraphNextV1(next, field))) {
            tuzValueRelease(a);
            return -1;
        }
    }
    *out = a;
    return 1;
}

// The record keeps a pointer to h, which must therefore outlive each copy made with it.
xvaluegraphcopyv1 objectHooks(Hooks *h, uint32 flags = 0)
{
    xvaluegraphcopyv1 c = config(flags);
    c.CopyObject = projectObject;
    c.UserData = h;
    return c;
}

TEST_F(Copy, ObjectHookProjectsThroughTheContinuation)
{
    Hooks h;
    // Not the order of the object's fields, and with one that does not exist: the expected
    // projection is b's copy, then a's, and nothing for the third.
    h.keys = {"b", "a", "missing"};
    Val shared(Arr({Int(7)}));
    // shared is reached first inside the hook, through the continuation, and then by the ordinary
    // walk. Both must end in one copy, so the two ways have to use the same memo.
    Val doc(Arr({Obj({{"a", Int(1)}, {"b", tuzValueRetain(shared)}}), tuzValueRetain(shared)}));
    h.source = tuzValueArrayGet(doc, 0);
    const xvaluegraphcopyv1 c = objectHooks(&h);
    Val copy(tuzValueGraphCopyV1(doc, &c));
    ASSERT_NE(copy.get(), nullptr) << takeKind();
    EXPECT_EQ(dump(copy), "[[[7],1],[7]]");
    EXPECT_EQ(h.sourceRead, XERR_STATE) << "the hook cannot read its source directly";
    EXPECT_EQ(tuzValueArrayGet(tuzValueArrayGet(copy, 0), 0), tuzValueArrayGet(copy, 1))
        << "a copy made through the continuation is the alias's copy too";

    // The continuation died with its hook.
    EXPECT_EQ(tuzValueGraphNextV1(h.saved, shared), nullptr);
    // Being used after its hook is a state error for both continuation calls, even though the
    // configuration and the document are still alive.
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_EQ(tuzValueGraphObjectGetV1(h.saved, sv("a")), nullptr);
    EXPECT_EQ(takeKind(), XERR_STATE);
}

// The walk reads ahead of itself into elements it has not reached; a hook
// may change those elements meanwhile (they are not on its path). The copy
// then shows each element as it was when the walk reached it, and nothing
// the hook freed is read (the sanitizers watch).
struct Reshaper {
    std::vector<xvalue *> records;  // the document's, borrowed
    int calls = 0;
};

// Declines each object with 0, so the ordinary copy is made, but first changes up to three records
// after the current one. The results of the changes are not looked at; the final comparison with
// doc covers them.
int reshapeLater(uint64, xvaluegraphnextv1 *next, xvalue **, ptr user)
{
    auto *r = static_cast<Reshaper *>(user);
    int64 id = -1;
    const xvalue *field = tuzValueGraphObjectGetV1(next, sv("id"));
    // The hook is also called for inner objects such as meta, which have no id. They are neither
    // counted nor used to change anything.
    if (!field || !tuzValueGetInt(field, &id))
        return 0;  // not a record
    r->calls++;
    for (size_t k = size_t(id) + 1; k < r->records.size() && k <= size_t(id) + 3; k++) {
        xvalue *later = r->records[k];
        // Record k is changed by records k-3, k-2 and k-1, whose sums with k are 2k-3, 2k-2 and
        // 2k-1. These are consecutive, so from record 3 on each one gets all three kinds of change
        // once.
        switch ((id + k) % 3) {
        case 0:
            tuzValueObjectRemove(later, sv("meta"));
            break;
        case 1:
            tuzValueObjectSetNew(later, sv("tags"), Arr({Str("new"), Obj({{"deep", Int(id)}})}));
            break;
        default:
            tuzValueObjectSetNew(later, sv("meta"), Int(id));
            break;
        }
    }
    return 0;
}

TEST_F(Copy, HooksMayChangeElementsTheWalkHasNotReached)
{
    for (const bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "fields of an object" : "items of an array");
        Reshaper r;
        Val doc(keyed ? tuzValueObject() : tuzValueArray());
        for (int64 i = 0; i < 40; i++) {
            xvalue *record = Obj({{"id", Int(i)},
                                  {"tags", Arr({Str("t" + std::to_string(i)), Arr({Int(i)})})},
                                  {"meta", Obj({{"a", Int(i)}, {"b", Str("m")}})}});
            // Borrowed: the reference goes to doc on the next line, and removing fields from a
            // record leaves the record itself in place.
            r.records.push_back(record);
            ASSERT_TRUE(keyed ? tuzValueObjectSetNew(doc, sv("r" + std::to_string(i)), record)
                              : tuzValueArrayAppendNew(doc, record));
        }
        xvaluegraphcopyv1 c = config();
        c.CopyObject = reshapeLater;
        c.UserData = &r;
        Val copy(tuzValueGraphCopyV1(doc, &c));
        ASSERT_NE(copy.get(), nullptr) << takeKind();
        // One counted call per record; calls for inner objects return before the counter.
        EXPECT_EQ(r.calls, 40);
        // Record 1 is changed by record 0 alone: 0 + 1 leaves remainder 1, so its tags become new
        // and {deep:0} while its id and meta stay.
        const xvalue *second = keyed ? tuzValueObjectGet(copy, sv("r1")) : tuzValueArrayGet(copy, 1);
        EXPECT_EQ(dump(tuzValueObjectGet(second, sv("tags"))), "[\"new\",{deep:0}]");
        // Every change touched records after the one being copied.
        EXPECT_TRUE(tuzValueEqual(copy, doc));
    }
}

TEST_F(Copy, HookAnswersFollowTheProtocol)
{
    struct Case {
        const char *name;
        int answer;
        bool leave, raise;
        xerrkind kind;  // NONE: the ordinary copy
    } cases[] = {
        {"decline", 0, false, false, XERR_NONE},
        {"decline leaving an output", 0, true, false, XERR_STATE},
        {"fail without an error", -1, false, false, XERR_STATE},
        {"fail with an error", -1, false, true, XERR_IO},
        {"succeed with an error", 1, false, true, XERR_IO},
        {"succeed without an output", 1, false, false, XERR_STATE},
        {"answer 2", 2, false, false, XERR_STATE},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Hooks h;
        h.answer = k.answer;
        h.leaveOutput = k.leave;
        h.raise = k.raise;
        // projectObject sets an output whenever the answer is 1, so success without an output
        // needs a marker of its own, which the lambda below turns into a bare 1.
        if (k.answer == 1 && !k.raise)
            h.answer = 3;  // answered below as "1 without output"
        // Captures nothing, so that it converts to the plain function pointer the configuration
        // takes; its state comes in through user.
        auto hook = [](uint64, xvaluegraphnextv1 *next, xvalue **out, ptr user) -> int {
            auto *hk = static_cast<Hooks *>(user);
            if (hk->answer == 3)
                return 1;
            return projectObject(0, next, out, user);
        };
        xvaluegraphcopyv1 c = objectHooks(&h);
        c.CopyObject = hook;
        Val doc(Arr({Obj({{"a", Int(1)}})}));
        const size_t live = liveBlocks();
        Val copy(tuzValueGraphCopyV1(doc, &c));
        // Taken before the dumps and comparisons below, and in each case, so that no error is
        // carried into the next one.
        EXPECT_EQ(takeKind(), k.kind);
        if (k.kind == XERR_NONE)
            EXPECT_EQ(dump(copy), "[{a:1}]");
        else
            EXPECT_EQ(liveBlocks(), live) << "a rejected output is released";
        // The marker path returns before the counter, so 1 is added for it. The sum says that the
        // hook ran once in every case, also after it declined.
        EXPECT_EQ(h.calls + (h.answer == 3), 1);
    }
}

TEST_F(Copy, ContinuationMisuse)
{
    // A hook that hands its own source (or an ancestor) back to the copy
    // closes a cycle; one that asks for a field of a handle is refused.
    struct Probe {
        const xvalue *feed;
        xerrkind nextKind = XERR_NONE, getKind = XERR_NONE;
    };
    // Both calls fail by design, and each error is taken before the hook returns; an error still
    // pending would make its success a failure.
    auto hook = [](const xvaluehandleops *, ptr, ptr, uint64, xvaluegraphnextv1 *next, xvalue **out,
                   ptr user) -> int {
        auto *p = static_cast<Probe *>(user);
        EXPECT_EQ(tuzValueGraphNextV1(next, p->feed), nullptr);
        p->nextKind = takeKind();
        EXPECT_EQ(tuzValueGraphObjectGetV1(next, sv("x")), nullptr);
        p->getKind = takeKind();
        *out = tuzValueArray();
        return 1;
    };
    Val h(handle(&kOpaque, 1));
    Val doc(Arr({Arr({tuzValueRetain(h)})}));
    HandleJournal journal;
    gHandles = &journal;
    // doc is an ancestor of the handle and h is the handle itself; both are still being copied
    // when the hook runs. The outcome must be the same, with the hook's empty array in the
    // handle's place.
    for (const xvalue *feed : {(const xvalue *)doc.get(), (const xvalue *)h.get()}) {
        Probe p{feed};
        xvaluegraphcopyv1 c = config();
        c.CopyHandle = hook;
        c.UserData = &p;
        Val copy(tuzValueGraphCopyV1(doc, &c));
        ASSERT_NE(copy.get(), nullptr);
        EXPECT_EQ(p.nextKind, XERR_VALUE) << "a node reached again while in progress";
        EXPECT_EQ(p.getKind, XERR_TYPE);
        EXPECT_EQ(dump(copy), "[[[]]]");
    }
}

TEST_F(Copy, SequencesProjectToArrays)
{
    Val map(tuzValueIntMap());
    // Inserted out of order on purpose: the projection gives 10, 20, 30, the order of the keys,
    // while the set below keeps z, a, m as inserted.
    for (int64 k : {3, 1, 2})
        ASSERT_TRUE(tuzValueIntMapSetNew(map, k, Int(k * 10)));
    ASSERT_TRUE(tuzValueTypeIdBind(map, 5));
    Val set(tuzValueSet());
    for (const char *s : {"z", "a", "m"})
        ASSERT_TRUE(tuzValueSetAddNew(set, Str(s)));
    ASSERT_TRUE(tuzValueTypeIdBind(set, 6));
    // Has no TypeId and so matches no entry: it stays an int map in the copy, although its
    // physical type is in the table.
    Val plainMap(tuzValueIntMap());
    ASSERT_TRUE(tuzValueIntMapSetNew(plainMap, 4, Int(4)));
    Val doc(Obj({{"m", tuzValueRetain(map)}, {"s", tuzValueRetain(set)}, {"p", tuzValueRetain(plainMap)}}));
    // Deliberately not in order of TypeId, so the lookup may not rely on the caller having sorted
    // the table.
    const xvaluegraphsequencev1 seq[] = {{6, XVALUE_SET}, {5, XVALUE_INT_MAP}};
    xvaluegraphcopyv1 c = config(XVALUE_GRAPH_COPY_DATA_V1);
    c.Sequences = seq;
    c.SequenceCount = 2;
    Val copy(tuzValueGraphCopyV1(doc, &c));
    ASSERT_NE(copy.get(), nullptr) << takeKind();
    EXPECT_EQ(dump(copy), "{m:[10,20,30],s:[\"z\",\"a\",\"m\"],p:i{4:4}}");

    // A listed identity on the wrong physical type.
    Val object(Obj({{"a", Int(1)}}));
    // The entry for 5 names an int map. An object with that identity is refused rather than copied
    // as an object.
    ASSERT_TRUE(tuzValueTypeIdBind(object, 5));
    EXPECT_EQ(tuzValueGraphCopyV1(object, &c), nullptr);
    EXPECT_EQ(takeKind(), XERR_TYPE);
    Val scalar(Int(1));
    ASSERT_TRUE(tuzValueScalarDomainBindV1(scalar, 6, 1));
    EXPECT_EQ(tuzValueGraphCopyV1(scalar, &c), nullptr);
    EXPECT_EQ(takeKind(), XERR_TYPE);
}

TEST_F(Copy, ListedHandlesNeedAnArrayProjection)
{
    // Declared before the handle, so it is destroyed after it and the final drop still has a
    // journal to write to.
    HandleJournal journal;
    gHandles = &journal;
    Val h(handle(&kOpaque, 1));
    ASSERT_TRUE(tuzValueTypeIdBind(h, 5));
    Val doc(Arr({tuzValueRetain(h)}));
    // In data mode an opaque handle would simply be shared. Listing its TypeId asks for an array
    // instead, which only a hook can provide.
    const xvaluegraphsequencev1 seq[] = {{5, XVALUE_INT_MAP}};
    xvaluegraphcopyv1 c = config(XVALUE_GRAPH_COPY_DATA_V1);
    c.Sequences = seq;
    c.SequenceCount = 1;
    EXPECT_EQ(tuzValueGraphCopyV1(doc, &c), nullptr);
    EXPECT_EQ(takeKind(), XERR_TYPE) << "no hook projects it";

    struct Answer {
        // Chooses between an array, which satisfies the listing, and a string, which the copy must
        // reject and release.
        bool array;
        int calls = 0;
    };
    // Builds its array from the TypeId it is handed, so the expected [[5]] also shows that the
    // right identity reached the hook.
    c.CopyHandle = [](const xvaluehandleops *, ptr, ptr, uint64 id, xvaluegraphnextv1 *, xvalue **out,
                      ptr user) -> int {
        auto *a = static_cast<Answer *>(user);
        a->calls++;
        *out = a->array ? Arr({Int((int64)id)}) : Str("no");
        return 1;
    };
    for (bool array : {true, false}) {
        Answer a{array};
        c.UserData = &a;
        // Taken after Answer is set up and before the copy, so the string from a rejected answer
        // would show up as an extra block.
        const size_t live = liveBlocks();
        Val copy(tuzValueGraphCopyV1(doc, &c));
        EXPECT_EQ(a.calls, 1);
        if (array) {
            EXPECT_EQ(dump(copy), "[[5]]");
        } else {
            EXPECT_EQ(copy.get(), nullptr);
            EXPECT_EQ(takeKind(), XERR_TYPE);
            EXPECT_EQ(liveBlocks(), live);
        }
    }
}

TEST_F(Copy, ConfigurationChecks)
{
    const xvaluegraphsequencev1 good[] = {{5, XVALUE_SET}};
    const xvaluegraphsequencev1 zero[] = {{0, XVALUE_SET}};
    const xvaluegraphsequencev1 object[] = {{5, XVALUE_OBJECT}};
    // The two entries for 5 are neither adjacent nor of the same type, so a check of neighbours or
    // of whole entries would miss them.
    const xvaluegraphsequencev1 twice[] = {{5, XVALUE_SET}, {7, XVALUE_INT_MAP}, {5, XVALUE_INT_MAP}};
    xvaluegraphsequencev1 outOfRange[] = {{5, XVALUE_SET}};
    const int32_t bad = 99;
    // Copies the bytes in, as the enumeration has no enumerator to name for this number.
    memcpy(&outOfRange[0].Type, &bad, sizeof bad);
    // The size of a record that ends just before Sequences. It is accepted as it stands, and the
    // table fields after it are not looked at, which the count of 12345 with a null table shows.
    // One byte more is neither size and is refused.
    const size_t base = offsetof(xvaluegraphcopyv1, Sequences);
    struct Case {
        const char *name;
        size_t size;
        uint32 flags;
        const xvaluegraphsequencev1 *seq;
        size_t count;
        bool ok;
    } cases[] = {
        {"full record", sizeof(xvaluegraphcopyv1), 1, good, 1, true},
        {"short record ignores the table", base, 0, nullptr, 12345, true},
        {"other size", base + 1, 0, nullptr, 0, false},
        {"size 0", 0, 0, nullptr, 0, false},
        {"flags 2", sizeof(xvaluegraphcopyv1), 2, nullptr, 0, false},
        {"table without the data flag", sizeof(xvaluegraphcopyv1), 0, good, 1, false},
        {"count without a table", sizeof(xvaluegraphcopyv1), 1, nullptr, 1, false},
        {"count of 2^60", sizeof(xvaluegraphcopyv1), 1, good, size_t(1) << 60, false},
        {"TypeId 0", sizeof(xvaluegraphcopyv1), 1, zero, 1, false},
        {"type OBJECT", sizeof(xvaluegraphcopyv1), 1, object, 1, false},
        {"type out of range", sizeof(xvaluegraphcopyv1), 1, outOfRange, 1, false},
        {"TypeId listed twice", sizeof(xvaluegraphcopyv1), 1, twice, 3, false},
    };
    Val doc(Arr({Int(1)}));
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        xvaluegraphcopyv1 c{};
        c.Size = k.size;
        c.Flags = k.flags;
        c.Sequences = k.seq;
        c.SequenceCount = k.count;
        // The document is an ordinary one, so a refusal can come from the configuration only.
        Val copy(tuzValueGraphCopyV1(doc, &c));
        EXPECT_EQ(copy.get() != nullptr, k.ok);
        EXPECT_EQ(takeKind(), k.ok ? XERR_NONE : XERR_ARGUMENT);
    }
    EXPECT_EQ(tuzValueGraphCopyV1(nullptr, nullptr), nullptr);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    EXPECT_EQ(tuzValueDeepClone(nullptr), nullptr);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
}

TEST_F(Copy, DepthLimitAndBusySources)
{
    // nest(1) is a single empty array, so nest(256) has its innermost array at depth 255, the last
    // one allowed, and nest(257) has it at 256.
    auto nest = [](int levels) {
        xvalue *v = tuzValueArray();
        for (int i = 1; i < levels; i++)
            v = Arr({v});
        return v;
    };
    Val deep(nest(256));
    Val deepCopy(tuzValueDeepClone(deep));
    EXPECT_NE(deepCopy.get(), nullptr) << "256 levels of arrays copy";
    Val deeper(nest(257));
    EXPECT_EQ(tuzValueDeepClone(deeper), nullptr);
    EXPECT_EQ(takeKind(), XERR_VALUE);

    // A hook that copies its own document again meets it busy.
    Hooks h;
    // Starts a whole new copy of the root from within the hook instead of using the continuation.
    // The root is on the path being copied, so the inner copy fails, and its error comes out of
    // the outer one when the hook returns -1.
    auto hook = [](uint64, xvaluegraphnextv1 *, xvalue **out, ptr user) -> int {
        auto *doc = static_cast<const xvalue *>(static_cast<Hooks *>(user)->source);
        *out = tuzValueDeepClone(doc);
        return *out ? 1 : -1;
    };
    // The empty object is there only to get the hook called.
    Val doc(Arr({Obj({})}));
    h.source = doc;
    xvaluegraphcopyv1 c = config();
    c.CopyObject = hook;
    c.UserData = &h;
    EXPECT_EQ(tuzValueGraphCopyV1(doc, &c), nullptr);
    EXPECT_EQ(takeKind(), XERR_STATE);
}

TEST_F(Copy, LifecyclesTravelWithCopiesButNeverTheFinalizer)
{
    struct Journal {
        int finalized = 0, lifetimeReleased = 0;
    } j;
    auto finalize = [](xvalue *, ptr user) { static_cast<Journal *>(user)->finalized++; };
    auto lifetime = [](ptr user) { static_cast<Journal *>(user)->lifetimeReleased++; };
    auto traceNothing = [](const void *, tuzownershipvisitor, ptr) { return true; };
    xvalue *o = Obj({{"a", Int(1)}});
    // Bound to the source with a release callback that must run once, after the last object
    // sharing the lifetime is gone.
    ASSERT_TRUE(tuzValueObjectLifetimeBindOwned(o, &j, traceNothing, lifetime));
    ASSERT_TRUE(tuzValueObjectFinalizerBind(o, finalize, &j));
    xvalue *first = tuzValueDeepClone(o);
    // A copy of a copy, so the lifetime has to be passed on by an object that received it itself.
    xvalue *second = tuzValueDeepClone(first);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(tuzValueObjectSetNew(first, sv("b"), Int(2))) << "a copy carries no finalizer duty";
    tuzValueRelease(first);
    // The source goes while second is alive: its finalizer runs now, and the lifetime must wait.
    // Releasing first before it has not run the finalizer, or the count would be 2.
    tuzValueRelease(o);
    EXPECT_EQ(j.finalized, 1);
    EXPECT_EQ(j.lifetimeReleased, 0) << "the second copy still holds the lifetime node";
    tuzValueRelease(second);
    EXPECT_EQ(j.finalized, 1);
    EXPECT_EQ(j.lifetimeReleased, 1);

    // A pending construction travels unless a finalizer is bound.
    Val pending(Obj({}));
    ASSERT_TRUE(tuzValueObjectConstructionPrepare(pending));
    Val pendingCopy(tuzValueDeepClone(pending));
    // Commit succeeds only on an object with a prepared construction, so it tells whether the
    // pending state came along. The data copy below fails the same call for lack of it.
    EXPECT_TRUE(tuzValueObjectConstructionCommit(pendingCopy));
    const xvaluegraphcopyv1 data = config(XVALUE_GRAPH_COPY_DATA_V1);
    Val dataCopy(tuzValueGraphCopyV1(pending, &data));
    EXPECT_FALSE(tuzValueObjectConstructionCommit(dataCopy)) << "data copies carry no lifecycle";
    EXPECT_EQ(takeKind(), XERR_STATE);
}

TEST_F(Copy, AllocationFailuresLeaveNothingBehind)
{
    Val shared(Obj({{"x", Str("shared")}}));
    // Holds an alias three times and one container of each other kind, so the injected failures
    // fall into the different copying paths and into the handling of shared values.
    Val doc(Obj({{"a", Arr({tuzValueRetain(shared), Int(1), tuzValueRetain(shared)})},
                 {"b", tuzValueRetain(shared)},
                 {"s", tuzValueSet()},
                 {"m", tuzValueIntMap()}}));
    ASSERT_TRUE(tuzValueSetAddNew(tuzValueObjectGet(doc, sv("s")), Int(3)));
    ASSERT_TRUE(tuzValueIntMapSetNew(tuzValueObjectGet(doc, sv("m")), 2, Arr({})));
    // Enough containers that the memo leaves its inline entries.
    for (int i = 0; i < 40; i++)
        ASSERT_TRUE(tuzValueObjectSetNew(doc, sv("n" + std::to_string(i)), Arr({Int(i)})));
    const std::string before = dump(doc);
    for (bool configured : {false, true}) {
        bool succeeded = false;
        // Moves the failure one allocation further on each pass and stops at the first copy that
        // finishes before reaching it. The bound of 2000 only keeps the loop finite; running into
        // it fails the check below.
        for (uint64_t n = 0; !succeeded && n < 2000; n++) {
            const xvaluegraphcopyv1 c = config();
            // Counted before the failure is armed, so that nothing but the copy runs under it.
            const size_t live = liveBlocks();
            tuzMemDebugFailAfter(n);
            xvalue *copy = configured ? tuzValueGraphCopyV1(doc, &c) : tuzValueDeepClone(doc);
            // Read before the injection is cleared, and cleared before dump and the checks below,
            // so that they cannot hit the failure themselves.
            const bool failed = tuzMemDebugFailTriggered();
            tuzMemDebugFailClear();
            if (failed) {
                EXPECT_EQ(copy, nullptr) << n;
                // The error must be the memory one even when the failure falls deep inside a
                // nested container, and the same count of live blocks shows that everything built
                // up to there is released.
                EXPECT_EQ(takeKind(), XERR_MEMORY) << n;
                EXPECT_EQ(liveBlocks(), live) << n;
            } else {
                ASSERT_NE(copy, nullptr);
                EXPECT_EQ(dump(copy), before);
                tuzValueRelease(copy);
                succeeded = true;
            }
        }
        EXPECT_TRUE(succeeded);
    }
    // Up to here the document has been through many broken-off copies; none of them may have
    // changed it.
    EXPECT_EQ(dump(doc), before);
}

}  // namespace
