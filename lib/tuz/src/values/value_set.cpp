/* SET values: an xset of value pointers hashed with the value hash and
 * compared with scalar and identity equality, so that equal numbers of any
 * type are one member. The set itself never retains: these functions take
 * and drop the members' references, and the algebra retains the members of
 * a result once the set operation has succeeded. */
#include "values/value_internal.h"

using namespace tuz::value;

namespace {

// The slot holds a pointer to the value, hence the extra dereference. h starts at 0 so that the
// result is defined even if hashValue writes nothing.
uint64 memberHash(const void *slot, ptr)
{
    uint64_t h = 0;
    hashValue(*static_cast<xvalue *const *>(slot), &h);
    return h;
}

// Must agree with memberHash: two values that compare equal here have to hash alike, or the set
// would keep both.
bool memberEqual(const void *left, const void *right, ptr)
{
    bool equal = false;
    scalarEqual(*static_cast<xvalue *const *>(left), *static_cast<xvalue *const *>(right), &equal);
    return equal;
}

// Both operands marked busy while the set operation runs user callbacks.
class PairGuard {
public:
    PairGuard(const xvalue *l, const xvalue *r) : shells_{l, r}, ok_(busyMarkAll(shells_, 2)) {}
    ~PairGuard()
    {
        // Only a guard that set the marks clears them; the deleted copy operations keep a second
        // guard from clearing them again.
        if (ok_)
            busyClearAll(shells_, 2);
    }
    PairGuard(const PairGuard &) = delete;
    PairGuard &operator=(const PairGuard &) = delete;
    bool ok() const { return ok_; }

private:
    // Declared before ok_ because members are initialized in declaration order, and busyMarkAll
    // reads this array while ok_ is being set.
    const xvalue *shells_[2];
    bool ok_;
};

Stored addItem(xvalue *set, xvalue *item, Mutation &m, bool retain)
{
    xvaluebacking *b = containerOf(set, XVALUE_SET);
    if (!b || !alive(item) || !hashable(item))
        return Stored::Failed;
    bool found = false;
    if (!tuzSetContains(b->C.Set, &item, &found))
        return Stored::Failed;
    // An equal member is already there, so the set is left as it is: with integer 1 present,
    // adding 1.0 keeps the integer. This comes before prepareStore, so a duplicate prepares no
    // store.
    if (found)
        return Stored::Kept;
    // b is assigned again because the member must go into the backing prepareStore returns, which
    // need not be the one looked up above.
    if (!(b = prepareStore(set, item, retain, m)))
        return Stored::Failed;
    if (!tuzSetAdd(b->C.Set, &item)) {
        // Undoes what prepareStore did for the item, with the same retain flag, so a failed add
        // leaves no reference behind.
        unadopt(item, retain);
        return Stored::Failed;
    }
    noteIn(b, item);
    return Stored::Yes;
}

// The canonical member equal to item, or NULL (an error only when the
// lookup failed).
xvalue *memberOf(const xvaluebacking *b, const xvalue *item)
{
    auto *slot = static_cast<xvalue *const *>(tuzSetGet(b->C.Set, &item));
    return slot ? *slot : nullptr;
}

// Unlinks the member equal to item; the caller gets its reference.
xvalue *takeMember(xvalue *set, const xvalue *item, Mutation &m)
{
    xvaluebacking *b = containerOf(set, XVALUE_SET);
    if (!b || !readable(item))
        return nullptr;
    // Membership is tested before detach, so a miss does not touch the set's backing.
    if (!memberOf(b, item) || !(b = detach(set, m)))
        return nullptr;
    // Looked up again, in the backing detach returned, and before the removal takes the slot away.
    // The result is the set's own member, which may be a different shell from item.
    xvalue *member = memberOf(b, item);
    tuzSetRemove(b->C.Set, &item);
    noteOut(b, member);
    return member;
}

// A SET backing over a set whose members it retains now; consumes members.
xvaluebacking *setBacking(xset *members)
{
    // Null here means that the set operation before it failed, so callers can pass its result on
    // unchecked.
    if (!members)
        return nullptr;
    xvaluebacking *b = backingCreate(XVALUE_SET, false);
    // The members are retained while b still holds the set it was created with. On failure both
    // sets are destroyed and b is freed; on success the created set is replaced by members.
    if (!b || !setRetainAll(members, b)) {
        if (b) {
            tuzSetDestroy(b->C.Set);
            backingFree(b);
        }
        tuzSetDestroy(members);
        return nullptr;
    }
    tuzSetDestroy(b->C.Set);
    b->C.Set = members;
    return b;
}

xvalue *adopt(xset *members, Mutation &m)
{
    xvaluebacking *b = setBacking(members);
    if (!b)
        return nullptr;
    xvalue *v = shellForBacking(b, nullptr);
    // Without a shell nothing would own the backing, so its one reference is dropped here.
    if (!v)
        backingRelease(b, nullptr, m);
    return v;
}

enum class Algebra { Union, Intersection, Difference, Symmetric };

xvalue *algebra(const xvalue *left, const xvalue *right, Algebra op)
{
    const xvaluebacking *lb = containerOf(left, XVALUE_SET);
    const xvaluebacking *rb = lb ? containerOf(right, XVALUE_SET) : nullptr;
    if (!rb)
        return nullptr;
    Mutation m;
    // Decides the case of a shared backing: A with A gives A for Union and Intersection, and the
    // empty set for Difference and Symmetric.
    const bool keepsLeft = op == Algebra::Union || op == Algebra::Intersection;
    // Decides the case of an empty left side: {} with {1, 2} gives {1, 2} for Union and Symmetric,
    // {} for the others. With an empty right side, everything but Intersection gives left.
    const bool keepsRight = op == Algebra::Union || op == Algebra::Symmetric;
    const xvalue *whole = nullptr;  // the result is a clone of this, or empty
    if (lb == rb)
        whole = keepsLeft ? left : nullptr;
    else if (lb->C.Set->Count == 0)
        whole = keepsRight ? right : nullptr;
    else if (rb->C.Set->Count == 0)
        whole = op == Algebra::Intersection ? nullptr : left;
    else {
        // The guard lives until adopt has returned. The new set only borrows its members from the
        // operands, so both stay busy until adopt has retained them.
        PairGuard guard(left, right);
        if (!guard.ok())
            return nullptr;
        xset *members = nullptr;
        switch (op) {
        case Algebra::Union:
            members = tuzSetUnion(lb->C.Set, rb->C.Set);
            break;
        case Algebra::Intersection:
            members = tuzSetIntersection(lb->C.Set, rb->C.Set);
            break;
        case Algebra::Difference:
            members = tuzSetDifference(lb->C.Set, rb->C.Set);
            break;
        case Algebra::Symmetric:
            members = tuzSetSymmetricDifference(lb->C.Set, rb->C.Set);
            break;
        }
        return adopt(members, m);
    }
    return whole ? cloneShell(whole, m) : tuzValueSet();
}

// Runs a predicate of two sets with both shells busy: 1 true, 0 false, -1
// failed (an error raised by a member's callback stays current).
template <class Test>
int predicate(const xvalue *left, const xvalue *right, Test test)
{
    const xvaluebacking *lb = containerOf(left, XVALUE_SET);
    const xvaluebacking *rb = lb ? containerOf(right, XVALUE_SET) : nullptr;
    if (!rb)
        return -1;
    PairGuard guard(left, right);
    if (!guard.ok())
        return -1;
    TuzErrorAside aside;
    const bool answer = test(lb->C.Set, rb->C.Set);
    // A false from the test may mean "no" or that a callback failed; the error state set aside
    // above tells the two apart.
    return aside.keepRaised() ? answer : -1;
}

int subsetOf(const xvalue *left, const xvalue *right, bool proper)
{
    return predicate(left, right, [&](const xset *l, const xset *r) { return tuzSetIsSubset(l, r, proper); });
}

// Every member of the set as a list, for the cycle check.
bool membersAcyclic(const xvaluebacking *source, const xvalue *target)
{
    SmallStack<xvalue *, 32> members;
    // Values that are not containers cannot lead back to the target and are skipped. A failed push
    // ends the check with false rather than with a partial list.
    bool ok = eachElement(source, [&](xvalue *v) { return !isContainer(v) || members.push(v); });
    return ok && acyclic(&members[0], members.size(), target, nullptr);
}

template <Form F>
bool setAdd(xvalue *set, xvalue **slot, xvalue *item)
{
    // The callback works on v, not on item, because the Take form passes a null item and its value
    // through slot.
    return insertWith(F, set, slot, item,
                      [&](xvalue *v, Mutation &m, bool retain) { return addItem(set, v, m, retain); });
}

}  // namespace

namespace tuz::value {

xset *valueSetCreate()
{
    xset *s = tuzSetCreate(sizeof(xvalue *));
    // A set without this policy must not get out, since it would not treat equal values as one
    // member.
    if (s && !tuzSetSetKeyPolicy(s, memberHash, memberEqual, nullptr)) {
        tuzSetDestroy(s);
        return nullptr;
    }
    return s;
}

bool setRetainAll(xset *s, xvaluebacking *b)
{
    size_t done = 0;
    // Both are cleared first because noteIn builds them up again, member by member.
    b->Nested = 0;
    b->Height = 0;
    bool ok = eachMember(s, [&](xvalue *v) {
        if (!retainRaw(v))
            return false;
        done++;
        noteIn(b, v);
        return true;
    });
    if (ok)
        return true;
    tuzRaiseState();
    // Walks the unchanged set in the same order and undoes only the first done members. If the
    // fourth of five refused, done is 3: three are dropped and the walk stops at the fourth, which
    // was never retained.
    eachMember(s, [&](xvalue *v) {
        if (!done)
            return false;
        done--;
        unadopt(v, true);
        return true;
    });
    return false;
}

}  // namespace tuz::value

extern "C" {

bool tuzValueSetAdd(xvalue *set, xvalue *item) { return setAdd<Form::Plain>(set, nullptr, item); }
bool tuzValueSetAddTake(xvalue *set, xvalue **slot) { return setAdd<Form::Take>(set, slot, nullptr); }
bool tuzValueSetAddNew(xvalue *set, xvalue *item) { return setAdd<Form::New>(set, nullptr, item); }

bool tuzValueSetHas(const xvalue *set, const xvalue *item)
{
    const xvaluebacking *b = containerOf(set, XVALUE_SET);
    bool found = false;
    // tuzSetContains returning true only says that the lookup worked; found holds the answer. An
    // unreadable item or a failed lookup also reads as false.
    return b && readable(item) && tuzSetContains(b->C.Set, &item, &found) && found;
}

bool tuzValueSetRemove(xvalue *set, const xvalue *item)
{
    Mutation m;
    xvalue *member = takeMember(set, item, m);
    if (member)
        releaseReplaced(set, member, m);
    return member != nullptr;
}

xvalue *tuzValueSetTake(xvalue *set, const xvalue *item)
{
    Mutation m;
    // The set's reference to the member passes to the caller, who must release it.
    return takeMember(set, item, m);
}

bool tuzValueSetMerge(xvalue *target, const xvalue *source)
{
    xvaluebacking *tb = containerOf(target, XVALUE_SET);
    const xvaluebacking *sb = tb ? containerOf(source, XVALUE_SET) : nullptr;
    if (!sb)
        return false;
    if (tb == sb || sb->C.Set->Count == 0)
        return true;
    Mutation m;
    const bool empty = tb->C.Set->Count == 0;
    if (!empty) {
        const int subset = subsetOf(source, target, false);
        // 1 means the target already has every source member, so the merge is done without a
        // change; -1 is a failure and returns false. Only 0 goes on to build a union.
        if (subset != 0)
            return subset == 1;
    }
    // Runs before anything is built or shared, so a merge that would make the target contain
    // itself leaves it unchanged.
    if (!membersAcyclic(sb, target))
        return false;
    if (flagsOf(target) & kFinalizing) {
        tuzRaiseState();
        return false;
    }
    xvaluebacking *fresh;
    if (empty) {
        // An empty target takes over the source's backing instead of copying it. The cast is there
        // to add a reference; the members are not altered here.
        fresh = const_cast<xvaluebacking *>(sb);
        if (!backingRetain(fresh)) {
            tuzRaiseState();
            return false;
        }
    } else {
        xset *members;
        {
            // The inner scope ends the busy marks before backingReplace changes the target.
            PairGuard guard(target, source);
            if (!guard.ok())
                return false;
            members = tuzSetUnion(tb->C.Set, sb->C.Set);
        }
        if (!(fresh = setBacking(members)))
            return false;
    }
    return backingReplace(target, fresh, m);
}

xvalue *tuzValueSetUnion(const xvalue *left, const xvalue *right) { return algebra(left, right, Algebra::Union); }

xvalue *tuzValueSetIntersection(const xvalue *left, const xvalue *right)
{
    return algebra(left, right, Algebra::Intersection);
}

xvalue *tuzValueSetDifference(const xvalue *left, const xvalue *right)
{
    return algebra(left, right, Algebra::Difference);
}

xvalue *tuzValueSetSymmetricDifference(const xvalue *left, const xvalue *right)
{
    return algebra(left, right, Algebra::Symmetric);
}

bool tuzValueSetIsSubset(const xvalue *left, const xvalue *right, bool proper)
{
    // A failed comparison (-1) gives false, just like a plain "no"; the disjoint and equal tests
    // below do the same.
    return subsetOf(left, right, proper) == 1;
}

bool tuzValueSetIsSuperset(const xvalue *left, const xvalue *right, bool proper)
{
    // Superset is subset with the operands swapped: {1, 2} contains {1} exactly when {1} is a
    // subset of {1, 2}.
    return tuzValueSetIsSubset(right, left, proper);
}

bool tuzValueSetIsDisjoint(const xvalue *left, const xvalue *right)
{
    return predicate(left, right, [](const xset *l, const xset *r) { return tuzSetIsDisjoint(l, r); }) == 1;
}

bool tuzValueSetEqual(const xvalue *left, const xvalue *right)
{
    return predicate(left, right, [](const xset *l, const xset *r) { return tuzSetEqual(l, r); }) == 1;
}

}  // extern "C"
