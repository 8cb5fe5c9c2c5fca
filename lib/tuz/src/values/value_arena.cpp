/* The builders' fill operations: a tree made in one go (parsed, deep
 * cloned) takes its shells, backings and container storage from the
 * builder's arena, and fills its containers without the checks a change to
 * a shared tree needs: none of its nodes is reachable from outside until the
 * builder hands the root out. Carved storage moves to the heap before the
 * first change. */
#include "containers/array_internal.h"
#include "containers/map_internal.h"
#include "values/value_internal.h"

#include <cstring>

namespace tuz::value {

void shellFree(xvalue *v)
{
    if (flagsOf(v) & kArena)
        arenaFree(v);
    else
        tuzFreeAt(v, TUZ_HERE);
}

ObjectLife *lifeMake(xvaluebacking *b)
{
    ObjectLife *life = lifeIf(b);
    if (!life && (life = static_cast<ObjectLife *>(tuzCallocAt(1, sizeof(ObjectLife), TUZ_HERE))))
        memcpy(b + 1, &life, sizeof life);
    return life;
}

void backingFree(xvaluebacking *b)
{
    if (b->Type == XVALUE_OBJECT)
        tuzFreeAt(lifeIf(b), TUZ_HERE);
    if (b->Flags & kBackingArena)
        arenaFree(b);
    else
        tuzFreeAt(b, TUZ_HERE);
}

/* ---- builders ---- */

bool buildArrayFill(xvalue *array, xvalue *const *items, size_t count, Arena *a)
{
    xvaluebacking *b = array->P.Box.Backing;
    if (!count)
        return true;
    if (a && b->C.Array.Capacity == 0) {
        if (!buildReserve(b, count, a))
            return false;
        memcpy(b->C.Array.Data, items, count * sizeof(xvalue *));
        b->C.Array.Count = count;
    } else if (!tuzArraySetCapacity(&b->C.Array, count) ||
               !tuzPtrArrayAppend(&b->C.Array, reinterpret_cast<ptr const *>(items), count)) {
        return false;
    }
    for (size_t i = 0; i < count; i++) {
        xvalue *item = items[i];
        if (!(flagsOf(item) & (kStored | kStatic)))
            flagsSet(item, kStored);
        noteIn(b, item);
    }
    return true;
}

Put buildObjectPut(xvalue *object, xstrview key, xvalue *item, bool replace, Arena *a)
{
    xvaluebacking *b = object->P.Box.Backing;
    bool isNew = false;
    xvalue **slot = a ? static_cast<xvalue **>(containers::mapAddCarved(&b->C.Map, a, NameKeys::bytesOf(key), &isNew))
                      : NameKeys::add(b, key, &isNew);
    if (!slot)
        return Put::Failed;
    xvalue *old = isNew ? nullptr : *slot;
    if (old && !replace)
        return Put::Exists;
    *slot = item;
    if (!(flagsOf(item) & (kStored | kStatic)))
        flagsSet(item, kStored);
    if (old) {
        noteOut(b, old);
        Mutation m;
        releaseShell(old, m);
    }
    noteIn(b, item);
    return old ? Put::Exists : Put::Stored;
}

bool buildReserve(xvaluebacking *b, size_t count, Arena *a)
{
    if (!count)
        return true;
    if (b->Type == XVALUE_ARRAY && b->C.Array.Capacity == 0) {
        size_t size = 0;
        if (__builtin_mul_overflow(count, sizeof(xvalue *), &size)) {
            tuzRaiseSizeOverflow();
            return false;
        }
        void *block = arenaAlloc(a, size, b->C.Array.Alignment > 8 ? 16 : 8);
        if (!block)
            return false;
        b->C.Array.Data = static_cast<bytes>(block);
        b->C.Array.Allocation = block;
        b->C.Array.Capacity = count;
        b->Flags |= kBackingCarvedItems;
        return true;
    }
    if (b->Type == XVALUE_OBJECT && b->C.Map.Count == 0)
        return containers::mapReserveCarved(&b->C.Map, a, count);
    return backingReserve(b, count);
}

bool buildArrayPush(xvaluebacking *b, xvalue *item)
{
    if ((b->Flags & kBackingCarvedItems) && b->C.Array.Count == b->C.Array.Capacity && !uncarve(b))
        return false;
    return tuzPtrArrayPush(&b->C.Array, item);
}

bool uncarve(xvaluebacking *b)
{
    if (b->Flags & kBackingCarvedItems) {
        xarray *items = &b->C.Array;
        void *block = tuzMallocAt(items->Capacity * sizeof(xvalue *), TUZ_HERE);
        if (!block)
            return false;
        memcpy(block, items->Data, items->Count * sizeof(xvalue *));
        arenaFree(items->Allocation);
        items->Data = static_cast<bytes>(block);
        items->Allocation = block;
        b->Flags &= ~kBackingCarvedItems;
        return true;
    }
    return b->Type != XVALUE_OBJECT || containers::mapUncarve(&b->C.Map);
}

void buildChildGrew(xvalue *parent, const xvalue *child)
{
    xvaluebacking *b = parent->P.Box.Backing;
    const uint32_t h = heightOf(child) + 1;
    if (h > b->Height)
        b->Height = h;
}

}  // namespace tuz::value
