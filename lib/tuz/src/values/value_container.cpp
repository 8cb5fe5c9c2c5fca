/* The operations every container type shares: creation, count, capacity,
 * reserve, trim and clear. Type-specific element access lives in
 * value_array.cpp, value_map.cpp (int maps and objects) and value_set.cpp. */
#include "values/value_internal.h"

using namespace tuz::value;

namespace {

// The shell is made last and takes over the backing; if it cannot be made, the backing would have
// no owner and is released here.
xvalue *create(int type, bool lifo, Arena *arena = nullptr)
{
    xvaluebacking *b = backingCreate(type, lifo, arena);
    if (!b)
        return nullptr;
    xvalue *v = shellForBacking(b, nullptr, arena);
    if (!v) {
        Mutation m;
        backingRelease(b, nullptr, m);
    }
    return v;
}

// INT_MAP must not come here: it would fall to the default and be read as C.Map. tuzValueCapacity
// and tuzValueReserve raise UNSUPPORTED for it first.
size_t capacityOf(const xvaluebacking *b)
{
    switch (b->Type) {
    case XVALUE_ARRAY:
        return b->C.Array.Capacity;
    case XVALUE_SET:
        return tuzSetCapacity(b->C.Set);
    default:
        return tuzMapCapacity(&b->C.Map);
    }
}

}  // namespace

xvalue *tuz::value::newContainer(Arena *a, int type) { return create(type, false, a); }

extern "C" {

xvalue *tuzValueArray(void) { return create(XVALUE_ARRAY, false); }
xvalue *tuzValueIntMap(void) { return create(XVALUE_INT_MAP, false); }
xvalue *tuzValueSet(void) { return create(XVALUE_SET, false); }
xvalue *tuzValueObject(void) { return create(XVALUE_OBJECT, false); }
xvalue *tuzValueObjectLifo(void) { return create(XVALUE_OBJECT, true); }

// 0 stands for an empty container as well as for a value that containerOf refuses.
size_t tuzValueCount(const xvalue *container)
{
    const xvaluebacking *b = containerOf(container, -1);
    return b ? elementCount(b) : 0;
}

size_t tuzValueCapacity(const xvalue *container)
{
    const xvaluebacking *b = containerOf(container, -1);
    if (!b)
        return 0;
    if (b->Type == XVALUE_INT_MAP) {
        tuzRaiseUnsupported();
        return 0;
    }
    return capacityOf(b);
}

bool tuzValueReserve(xvalue *container, size_t capacity)
{
    xvaluebacking *b = containerOf(container, -1);
    if (!b)
        return false;
    if (b->Type == XVALUE_INT_MAP) {
        tuzRaiseUnsupported();
        return false;
    }
    // Answered before detach, so a shared backing is not split up when there is nothing to grow.
    if (capacity <= capacityOf(b))
        return true;
    Mutation m;
    // detach may hand back another backing, so b is assigned again; a NULL ends the chain before
    // the reserve.
    return (b = detach(container, m)) && backingReserve(b, capacity);
}

bool tuzValueTrim(xvalue *container)
{
    xvaluebacking *b = containerOf(container, -1);
    if (!b)
        return false;
    Mutation m;
    if (!(b = detach(container, m)))
        return false;
    switch (b->Type) {
    case XVALUE_ARRAY:
        return tuzPtrArrayTrim(&b->C.Array);
    case XVALUE_INT_MAP:
        // Keeps no empty pages, and reports success however much was freed.
        tuzIntMapTrim(b->C.IntMap, 0);
        return true;
    case XVALUE_SET:
        return tuzSetTrim(b->C.Set);
    default:
        return tuzMapTrim(&b->C.Map);
    }
}

// 0 is also the answer when the value is refused or its backing cannot be detached.
size_t tuzValueIntMapTrim(xvalue *map, size_t keepEmptyPages)
{
    xvaluebacking *b = containerOf(map, XVALUE_INT_MAP);
    if (!b)
        return 0;
    Mutation m;
    if (!(b = detach(map, m)))
        return 0;
    return tuzIntMapTrim(b->C.IntMap, keepEmptyPages);
}

bool tuzValueClear(xvalue *container)
{
    xvaluebacking *b = containerOf(container, -1);
    if (!b)
        return false;
    // An empty container keeps its backing, and with it any reserved capacity.
    if (elementCount(b) == 0)
        return true;
    Mutation m;
    // An empty backing takes the place of the old one, whose last reference
    // (unless shared) releases the elements while the shell is busy.
    BusyGuard busy(container);
    if (!busy.ok())
        return false;
    // There is no detach here, as it could copy elements only to drop them. If the new backing
    // cannot be made, the container keeps its elements.
    xvaluebacking *fresh = backingCreateLike(b);
    return fresh && backingReplace(container, fresh, m);
}

}  // extern "C"
