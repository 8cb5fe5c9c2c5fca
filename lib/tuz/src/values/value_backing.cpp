/* Container backings: creation, copy on write, the acyclic insertion check
 * and teardown. A backing is shared by every shell cloned from one container
 * and owns one strong reference per element; the first mutation through a
 * shell that shares it copies the element references (never the elements).
 * Teardown recurses a few levels and queues deeper backings, so releasing a
 * tree of any depth runs in bounded stack. */
#include "containers/map_internal.h"
#include "values/value_internal.h"

#include <atomic>
#include <cassert>
#include <utility>

using namespace tuz::value;

namespace {

constexpr size_t kTeardownDepth = 24;
/* Backing flag: teardown callbacks of an object run outside the scope. */
constexpr uint16_t kBackingOutside = 0x4;

thread_local TeardownQueue tTeardown;

xvaluebacking *mutb(const xvaluebacking *b) { return const_cast<xvaluebacking *>(b); }

// Drops a reference taken a moment ago on a shell somebody else still holds.
void unretain(xvalue *v)
{
    if (!(flagsOf(v) & kStatic))
        tuzRefTryRelease(&v->Strong);
}

// Releases every element, then the structure, the lifecycle and the block.
void dismantle(xvaluebacking *b, Mutation &m)
{
    const bool outside = b->Type != XVALUE_OBJECT || (b->Flags & kBackingOutside);
    const bool reverse = b->Type == XVALUE_OBJECT && tuzMapReverseDropGet(&b->C.Map);
    {
        Outside out(m, outside);
        eachElement(
            b,
            [&](xvalue *e) {
                if (outside) {
                    Mutation own;
                    releaseShell(e, own);
                } else {
                    releaseShell(e, m);
                }
                return true;
            },
            reverse);
    }
    switch (b->Type) {
    case XVALUE_ARRAY:
        if (b->Flags & kBackingCarvedItems)
            arenaFree(b->C.Array.Allocation);
        else
            tuzArrayUnit(&b->C.Array);
        break;
    case XVALUE_INT_MAP:
        tuzIntMapDestroy(b->C.IntMap);
        break;
    case XVALUE_SET:
        tuzSetDestroy(b->C.Set);
        break;
    case XVALUE_OBJECT:
        if (tuz::containers::mapCarved(&b->C.Map))
            tuz::containers::mapUnitCarved(&b->C.Map);
        else
            tuzMapUnit(&b->C.Map);
        objectLifeEnd(b, m, outside);
        break;
    default:
        break;
    }
    backingFree(b);
}

void teardown(xvaluebacking *b, Mutation &m)
{
    TeardownQueue &q = tTeardown;
    if (q.Depth >= kTeardownDepth) {
        b->Deferred = nullptr;
        (q.Tail ? q.Tail->Deferred : q.Head) = b;
        q.Tail = b;
        return;
    }
    q.Depth++;
    dismantle(b, m);
    q.Depth--;
    if (q.Depth)
        return;
    while (xvaluebacking *next = q.Head) {
        q.Head = next->Deferred;
        if (!q.Head)
            q.Tail = nullptr;
        q.Depth++;
        dismantle(next, m);
        q.Depth--;
    }
}

void backingDies(xvaluebacking *b, xvalue *lender, Mutation &m)
{
    if (b->Type == XVALUE_OBJECT) {
        const bool outside = !hasLifecycle(b) || certifiedCallbacks(b);
        b->Flags = (uint16_t)(outside ? b->Flags | kBackingOutside : b->Flags & ~kBackingOutside);
        if (!objectFinalize(b, lender, m, outside)) {
            if (refsOf(b) < 1)
                discoveryRemove(b);  // kept without a lender: it is no object any more
            return;
        }
        discoveryRemove(b);
    }
    teardown(b, m);
}

// Copies every keyed element of from into to, each with its own reference.
template <class K>
bool copyKeyed(xvaluebacking *to, const xvaluebacking *from)
{
    return K::reserve(to, elementCount(from)) && K::each(from, [&](typename K::Key key, xvalue *item) {
        if (!retainRaw(item)) {
            tuzRaiseState();
            return false;
        }
        xvalue **slot = K::add(to, key, nullptr);
        if (!slot) {
            unretain(item);
            return false;
        }
        *slot = item;
        return true;
    });
}

bool copyElements(xvaluebacking *to, const xvaluebacking *from)
{
    switch (from->Type) {
    case XVALUE_ARRAY: {
        const size_t n = from->C.Array.Count;
        if (n && !tuzPtrArrayReserve(&to->C.Array, n))
            return false;
        return eachElement(from, [&](xvalue *item) {
            if (!retainRaw(item)) {
                tuzRaiseState();
                return false;
            }
            return tuzPtrArrayPush(&to->C.Array, item);
        });
    }
    case XVALUE_INT_MAP:
        return copyKeyed<IntKeys>(to, from);
    case XVALUE_SET: {
        xset *copy = tuzSetClone(from->C.Set);
        if (!copy || !setRetainAll(copy, to)) {
            tuzSetDestroy(copy);
            return false;
        }
        tuzSetDestroy(to->C.Set);
        to->C.Set = copy;
        return true;
    }
    default:
        return copyKeyed<NameKeys>(to, from);
    }
}

uint64_t nextEpoch()
{
    static std::atomic<uint64_t> threads{0};
    thread_local uint64_t epoch = 0;
    constexpr uint64_t kLow = (uint64_t(1) << 40) - 1;
    if (epoch == 0 || (epoch & kLow) == kLow)
        epoch = (threads.fetch_add(1, std::memory_order_relaxed) + 1) << 40;
    return ++epoch;
}

}  // namespace

namespace tuz::value {

UserCall::UserCall() : saved_(tTeardown) { tTeardown = TeardownQueue{}; }
UserCall::~UserCall() { tTeardown = saved_; }

bool hasLifecycle(const xvaluebacking *b)
{
    if (b->Type != XVALUE_OBJECT)
        return false;
    const ObjectLife *life = lifeOf(b);
    return life->Finalizer || life->Context || life->ContextTrace || life->Release || life->Node ||
           (life->Flags & (kFinalizerBound | kConstructionPending));
}

xvaluebacking *containerOf(const xvalue *v, int type)
{
    if (!readable(v))
        return nullptr;
    if (!isContainer(v) || (type >= 0 && v->Type != type)) {
        tuzRaiseType();
        return nullptr;
    }
    xvaluebacking *b = v->P.Box.Backing;
    if (!b || b->Type != v->Type || refsOf(b) < 1) {
        tuzRaiseState();
        return nullptr;
    }
    return b;
}

xvaluebacking *backingCreate(int type, bool lifo, Arena *arena)
{
    // Only an object needs the whole record (its lifecycle follows it).
    constexpr size_t kHead = offsetof(xvaluebacking, C);
    const size_t size = type == XVALUE_OBJECT  ? kObjectBacking
                        : type == XVALUE_ARRAY ? kHead + sizeof(xptrarray)
                                               : kHead + sizeof(void *);
    xvaluebacking *b;
    if (arena) {
        if (!(b = static_cast<xvaluebacking *>(arenaAlloc(arena, size))))
            return nullptr;
        // The payload is initialised by its type below, so only the head,
        // the payload's first word and an object's lifecycle slot are
        // zeroed: short runs of stores, where zeroing the whole record
        // compiles to a string instruction that is slow to start.
        memset(static_cast<void *>(b), 0, kHead + sizeof(void *));
        if (type == XVALUE_OBJECT)
            memset(static_cast<void *>(b + 1), 0, kObjectBacking - sizeof *b);
        b->Flags = kBackingArena;
    } else if (!(b = static_cast<xvaluebacking *>(tuzCallocAt(1, size, TUZ_HERE)))) {
        return nullptr;
    }
    b->Count = 1;
    b->Type = (uint16_t)type;
    switch (type) {
    case XVALUE_ARRAY:
        tuzPtrArrayInit(&b->C.Array);
        break;
    case XVALUE_INT_MAP:
        if (!(b->C.IntMap = tuzIntMapCreate(sizeof(ptr)))) {
            backingFree(b);
            return nullptr;
        }
        break;
    case XVALUE_SET:
        if (!(b->C.Set = valueSetCreate())) {
            backingFree(b);
            return nullptr;
        }
        break;
    case XVALUE_OBJECT:
        tuzMapInitAligned(&b->C.Map, sizeof(ptr), alignof(ptr));
        if (lifo)
            tuzMapReverseDropSet(&b->C.Map, true);
        break;
    default:
        assert(false);
    }
    return b;
}

xvaluebacking *backingCreateLike(const xvaluebacking *b, Arena *arena)
{
    const bool lifo = b->Type == XVALUE_OBJECT && tuzMapReverseDropGet(&b->C.Map);
    xvaluebacking *fresh = backingCreate(b->Type, lifo, arena);
    if (fresh && b->Type == XVALUE_OBJECT && !lifeCopy(fresh, b)) {
        Mutation m;
        TuzErrorAside aside;
        backingRelease(fresh, nullptr, m);
        return nullptr;
    }
    return fresh;
}

xvaluebacking *backingCopy(const xvaluebacking *b, Mutation &m)
{
    xvaluebacking *copy = backingCreateLike(b);
    if (!copy)
        return nullptr;
    if (!copyElements(copy, b)) {
        TuzErrorAside aside;
        backingRelease(copy, nullptr, m);
        return nullptr;
    }
    copy->Nested = b->Nested;
    copy->Height = b->Height;
    return copy;
}

bool backingReserve(xvaluebacking *b, size_t capacity)
{
    switch (b->Type) {
    case XVALUE_ARRAY:
        return tuzPtrArrayReserve(&b->C.Array, capacity);
    case XVALUE_SET:
        return tuzSetReserve(b->C.Set, capacity);
    case XVALUE_OBJECT:
        return tuzMapReserve(&b->C.Map, capacity);
    default:
        return true;
    }
}

bool backingRetain(xvaluebacking *b) { return tuzRefTryRetain(&b->Count) > 0; }

void backingRelease(xvaluebacking *b, xvalue *lender, Mutation &m)
{
    const int32_t left = tuzRefTryRelease(&b->Count);
    assert(left >= 0);
    if (left == 0)
        backingDies(b, lender, m);
}

xvaluebacking *detach(xvalue *v, Mutation &m)
{
    xvaluebacking *b = v->P.Box.Backing;
    if (sharersOf(b) == 1)
        return uncarve(b) ? b : nullptr;
    if (b->Type == XVALUE_OBJECT && (lifeOf(b)->Flags & kFinalizerBound)) {
        tuzRaiseState();
        return nullptr;
    }
    xvaluebacking *copy;
    {
        BusyGuard busy(v);
        if (!busy.ok())
            return nullptr;
        copy = backingCopy(b, m);
        if (!copy)
            return nullptr;
        v->P.Box.Backing = copy;
    }
    backingRelease(b, nullptr, m);
    return copy;
}

bool backingReplace(xvalue *v, xvaluebacking *fresh, Mutation &m)
{
    xvaluebacking *b = v->P.Box.Backing;
    if (b->Type == XVALUE_OBJECT && (lifeOf(b)->Flags & kFinalizerBound)) {
        // One logical object keeps its backing and duty: only the fields move.
        if (sharersOf(b) != 1) {
            backingRelease(fresh, nullptr, m);
            tuzRaiseState();
            return false;
        }
        swapContents(b, fresh);
        backingRelease(fresh, nullptr, m);
        return true;
    }
    v->P.Box.Backing = fresh;
    backingRelease(b, nullptr, m);
    return true;
}

xvalue *shellForBacking(xvaluebacking *b, const xvalue *identityFrom, Arena *arena)
{
    auto *v = static_cast<xvalue *>(arena ? arenaAlloc(arena, kBoxShell) : tuzMallocAt(kBoxShell, TUZ_HERE));
    if (!v)
        return nullptr;
    v->Strong = 1;
    v->Storage = 1;
    v->Type = b->Type;
    v->Flags = arena ? kArena : 0;
    v->Domain = 0;
    v->TypeId = identityFrom ? identityFrom->TypeId : 0;
    v->Claim = nullptr;
    v->P.Box.Backing = b;
    v->P.Box.Hash = identityFrom ? identityFrom->P.Box.Hash : nullptr;
    v->P.Box.Equal = identityFrom ? identityFrom->P.Box.Equal : nullptr;
    v->P.Box.User = identityFrom ? identityFrom->P.Box.User : nullptr;
    return v;
}

xvaluebacking *prepareStore(xvalue *receiver, xvalue *item, bool retain, Mutation &m)
{
    if (!alive(item))
        return nullptr;
    xvaluebacking *b = detach(receiver, m);
    if (!b)
        return nullptr;
    if (isContainer(item)) {
        // A receiver never stored anywhere is in no graph but its own: only
        // the item itself and the depth bound remain to check. Building a
        // tree from the leaves up therefore searches nothing.
        if (flagsOf(receiver) & kStored) {
            if (!acyclicOne(item, receiver, b))
                return nullptr;
        } else if (item == receiver || heightOf(item) >= kDepthMax) {
            tuzRaiseValue();
            return nullptr;
        }
    }
    if (retain && !retainRaw(item)) {
        tuzRaiseState();
        return nullptr;
    }
    if (!(flagsOf(item) & (kStored | kStatic)))
        flagsSet(item, kStored);
    return b;
}

void unadopt(xvalue *item, bool retain)
{
    if (retain)
        unretain(item);
}

void releaseReplaced(xvalue *receiver, xvalue *old, Mutation &m)
{
    BusyGuard busy(receiver);
    releaseShell(old, m);
}

xvalue *cloneShell(const xvalue *src, Mutation &m)
{
    xvaluebacking *b = src->P.Box.Backing;
    if (!backingRetain(b)) {
        tuzRaiseState();
        return nullptr;
    }
    xvalue *clone = shellForBacking(b, src);
    if (!clone)
        backingRelease(b, nullptr, m);
    return clone;
}

bool acyclic(xvalue *const *items, size_t count, const xvalue *target, const xvaluebacking *targetBacking,
             BackingOf backingOf, const void *context)
{
    struct Frame {
        const xvaluebacking *Backing;
        size_t Depth;
    };
    SmallStack<Frame, 32> stack;
    const uint64_t epoch = nextEpoch();
    // Shared sub-trees are walked once per search: the epoch marks them.
    auto visit = [&](const xvalue *v, size_t depth) {
        if (!v || !isContainer(v))
            return true;
        if (v == target) {
            tuzRaiseValue();
            return false;
        }
        if (flagsOf(v) & kBusy) {
            tuzRaiseState();
            return false;
        }
        const xvaluebacking *b = backingOf ? backingOf(v, context) : v->P.Box.Backing;
        if (!b)
            return true;
        if (b == targetBacking || depth >= kDepthMax) {
            tuzRaiseValue();
            return false;
        }
        uint64_t *mark = &mutb(b)->Mark;
        if (b->Nested == 0 || __atomic_load_n(mark, __ATOMIC_RELAXED) == epoch)
            return true;
        __atomic_store_n(mark, epoch, __ATOMIC_RELAXED);
        return stack.push({b, depth});
    };
    for (size_t i = 0; i < count; i++)
        if (!visit(items[i], 0))
            return false;
    while (!stack.empty()) {
        const Frame f = stack.top();
        stack.pop();
        size_t left = f.Backing->Nested;
        bool ok = true;
        eachElement(f.Backing, [&](xvalue *e) {
            if (!isContainer(e))
                return true;
            ok = visit(e, f.Depth + 1);
            return ok && --left > 0;
        });
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace tuz::value
