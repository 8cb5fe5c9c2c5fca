/* Integer maps: an owning AVL tree whose items are {int64 key, value}. The
 * map installs its own comparator, drop adapter and tree user data, and
 * checks they are still in place; knowing the comparator, it runs the tree's
 * descents with the signed key comparison inline. Value slots are pool slots
 * and keep their addresses until their key is removed. */
#include <tuz/map.h>

#include <tuz/memory.h>

#include "containers/avl_internal.h"

using namespace tuz::avl;

namespace {

constexpr uint32 kInitialised = 1;

inline int64 keyAt(const void *item)
{
    int64 key;
    memcpy(&key, item, sizeof key);
    return key;
}

inline int compareKey(int64 query, int64 stored) { return query < stored ? -1 : query > stored; }

int treeCompare(const void *pKey, const void *pItem, ptr) { return compareKey(keyAt(pKey), keyAt(pItem)); }

void treeDropAdapter(ptr pItem, ptr pUserData)
{
    const auto *m = (const xintmap *)pUserData;
    if (m->Drop)
        m->Drop(keyAt(pItem), (bytes)pItem + m->ValueOffset, m->UserData);
}

// The tree comparator, inline.
struct KeyCompare {
    size_t itemOffset;
    int64 key;
    int operator()(const xavlnode *n) const { return compareKey(key, keyAt((const uint8 *)n + itemOffset)); }
};

inline KeyCompare keyCompare(const xintmap *m, int64 key) { return KeyCompare{m->Tree.ItemOffset, key}; }
inline bytes valueOf(const xintmap *m, const xavlnode *n) { return itemOf(&m->Tree, n) + m->ValueOffset; }
inline int64 keyOf(const xintmap *m, const xavlnode *n) { return keyAt(itemOf(&m->Tree, n)); }

bool mapCheck(const xintmap *m, bool write)
{
    if (!m) {
        tuzRaiseArgument();
        return false;
    }
    size_t itemSize = 0;
    const bool ok = m->Flags == kInitialised && m->ValueSize != 0 && tuz::core::isPowerOfTwo(m->Alignment) &&
                    m->ValueOffset >= sizeof(int64) && m->ValueOffset % m->Alignment == 0 &&
                    !__builtin_add_overflow(m->ValueOffset, m->ValueSize, &itemSize) &&
                    itemSize == m->Tree.ItemSize && m->Tree.Compare == treeCompare &&
                    m->Tree.Drop == treeDropAdapter && m->Tree.UserData == (ptr)m;
    if (!ok) {
        tuzRaiseState();
        return false;
    }
    return treeCheck(&m->Tree, write);
}

// True for a range the map may not copy from or into: wrapping, or touching
// the record or the pool's storage.
bool overlapsMap(const xintmap *m, const void *p, size_t size)
{
    return treeStorageOverlaps(&m->Tree, p, size, m, sizeof *m);
}

bool initChecked(xintmap *m, size_t valueSize, size_t alignment)
{
    if (!m || valueSize == 0 || !tuz::core::isPowerOfTwo(alignment)) {
        tuzRaiseArgument();
        return false;
    }
    size_t offset = 0, itemSize = 0;
    if (!tuz::pool::roundUp(sizeof(int64), alignment, &offset) ||
        __builtin_add_overflow(offset, valueSize, &itemSize)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    *m = xintmap{};
    m->ValueSize = valueSize;
    m->ValueOffset = offset;
    m->Alignment = alignment;
    m->Flags = kInitialised;
    const size_t treeAlignment = alignment > sizeof(int64) ? alignment : sizeof(int64);
    if (!tuzAVLTreeInitAligned(&m->Tree, itemSize, treeAlignment, treeCompare, m) ||
        !tuzAVLTreeSetDrop(&m->Tree, treeDropAdapter)) {
        tuzAVLTreeUnit(&m->Tree);
        *m = xintmap{};
        return false;
    }
    return true;
}

xintmap *createChecked(size_t valueSize, size_t alignment)
{
    auto *m = (xintmap *)tuzMallocAt(sizeof(xintmap), TUZ_HERE);
    if (m && !initChecked(m, valueSize, alignment)) {
        tuzFreeAt(m, TUZ_HERE);
        return nullptr;
    }
    return m;
}

bool isZeroRecord(const xintmap *m) { return m->Flags == 0 && m->Tree.Flags == 0 && !m->Tree.Pool.Pages; }

// The entry of a key, created zero-filled with its key when absent; fill
// then prepares the value of a new entry.
template <class Fill>
ptr entryFor(xintmap *m, int64 key, Fill fill, bool *isNew)
{
    const size_t itemSize = m->Tree.ItemSize;
    ptr item = treeGetOrCreate(
        &m->Tree, keyCompare(m, key),
        [&](ptr slot) {
            memset(slot, 0, itemSize);
            memcpy(slot, &key, sizeof key);
            return fill((bytes)slot + m->ValueOffset);
        },
        [&](ptr slot) {
            CallbackScope scope(&m->Tree);
            treeDropAdapter(slot, m);
        },
        isNew);
    return item ? (bytes)item + m->ValueOffset : nullptr;
}

ptr lookup(const xintmap *m, int64 key)
{
    if (!mapCheck(m, false))
        return nullptr;
    xavlnode *n = find(&m->Tree.Base, keyCompare(m, key));
    return n ? valueOf(m, n) : nullptr;
}

// Value slot of n (NULL for none) with its key stored in the optional output.
ptr answer(const xintmap *m, const xavlnode *n, int64 *pKey)
{
    if (!n)
        return nullptr;
    if (pKey)
        *pKey = keyOf(m, n);
    return valueOf(m, n);
}

ptr boundChecked(xintmap *m, int64 key, int64 *pActual, bool strict)
{
    if (pActual)
        *pActual = 0;
    if (!mapCheck(m, false))
        return nullptr;
    const KeyCompare cmp = keyCompare(m, key);
    return answer(m, strict ? bound<true>(&m->Tree.Base, cmp) : bound<false>(&m->Tree.Base, cmp), pActual);
}

ptr extremeChecked(xintmap *m, int64 *pKey, bool last)
{
    if (pKey)
        *pKey = 0;
    return mapCheck(m, false) ? answer(m, extreme(&m->Tree.Base, last), pKey) : nullptr;
}

template <class Start>
bool iterStartChecked(xintmap *m, xintmapiter *it, Start start)
{
    if (!it) {
        tuzRaiseArgument();
        return false;
    }
    *it = xintmapiter{};
    if (!mapCheck(m, false))
        return false;
    it->Base.Tree = &m->Tree;
    if (!start(&it->Base.Base)) {
        *it = xintmapiter{};
        return false;
    }
    it->Map = m;
    return true;
}

bool requirePointerValues(const xintmap *m)
{
    if (m->ValueSize != sizeof(ptr)) {
        tuzRaiseState();
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

bool tuzIntMapInit(xintmap *pMap, size_t iValueSize)
{
    return initChecked(pMap, iValueSize, TUZ_INT_MAP_ALIGNMENT_DEFAULT);
}

bool tuzIntMapInitAligned(xintmap *pMap, size_t iValueSize, size_t iAlignment)
{
    return initChecked(pMap, iValueSize, iAlignment);
}

xintmap *tuzIntMapCreate(size_t iValueSize) { return createChecked(iValueSize, TUZ_INT_MAP_ALIGNMENT_DEFAULT); }

xintmap *tuzIntMapCreateAligned(size_t iValueSize, size_t iAlignment)
{
    return createChecked(iValueSize, iAlignment);
}

bool tuzIntMapSetDrop(xintmap *pMap, xintmapdrop pDrop, ptr pUserData)
{
    if (!mapCheck(pMap, true))
        return false;
    if (pMap->Tree.Base.Count) {
        tuzRaiseState();
        return false;
    }
    pMap->Drop = pDrop;
    pMap->UserData = pDrop ? pUserData : nullptr;
    return true;
}

void tuzIntMapUnit(xintmap *pMap)
{
    if (!pMap || isZeroRecord(pMap) || !mapCheck(pMap, true))
        return;
    tuzAVLTreeUnit(&pMap->Tree);
    *pMap = xintmap{};
}

void tuzIntMapDestroy(xintmap *pMap)
{
    if (!pMap || (!isZeroRecord(pMap) && !mapCheck(pMap, true)))
        return;
    tuzIntMapUnit(pMap);
    tuzFreeAt(pMap, TUZ_HERE);
}

void tuzIntMapClear(xintmap *pMap)
{
    if (mapCheck(pMap, true))
        tuzAVLTreeClear(&pMap->Tree);
}

size_t tuzIntMapTrim(xintmap *pMap, size_t iRetainEmpty)
{
    return mapCheck(pMap, true) ? tuz::pool::poolTrim(&pMap->Tree.Pool, iRetainEmpty) : 0;
}

size_t tuzIntMapCount(const xintmap *pMap) { return mapCheck(pMap, false) ? pMap->Tree.Base.Count : 0; }

ptr tuzIntMapGetOrAdd(xintmap *pMap, int64 iKey, bool *pNew)
{
    if (pNew)
        *pNew = false;
    if (!mapCheck(pMap, true))
        return nullptr;
    bool isNew = false;
    ptr value = entryFor(pMap, iKey, [](bytes) { return true; }, &isNew);
    if (pNew)
        *pNew = isNew;
    return value;
}

ptr tuzIntMapGetOrInit(xintmap *pMap, int64 iKey, xintmapinit pInit, ptr pUserData, bool *pNew)
{
    if (pNew)
        *pNew = false;
    if (!mapCheck(pMap, true))
        return nullptr;
    if (!pInit) {
        tuzRaiseArgument();
        return nullptr;
    }
    bool isNew = false;
    ptr value = entryFor(
        pMap, iKey,
        [&](bytes slot) {
            CallbackScope scope(&pMap->Tree);
            return runFallible([&] { return pInit(iKey, slot, pUserData); });
        },
        &isNew);
    if (pNew)
        *pNew = isNew;
    return value;
}

bool tuzIntMapSet(xintmap *pMap, int64 iKey, const void *pValue)
{
    if (!mapCheck(pMap, true))
        return false;
    if (!pValue) {
        tuzRaiseArgument();
        return false;
    }
    const size_t size = pMap->ValueSize;
    if (overlapsMap(pMap, pValue, size)) {
        // Setting a value from its own slot is allowed and changes nothing.
        xavlnode *n = find(&pMap->Tree.Base, keyCompare(pMap, iKey));
        if (n && valueOf(pMap, n) == pValue)
            return true;
        tuzRaiseArgument();
        return false;
    }
    bool isNew = false;
    bytes slot = (bytes)entryFor(
        pMap, iKey,
        [&](bytes fresh) {
            memcpy(fresh, pValue, size);
            return true;
        },
        &isNew);
    if (!slot)
        return false;
    if (!isNew) {
        if (pMap->Drop)
            treeDrop(&pMap->Tree, (xavlnode *)(slot - pMap->ValueOffset - pMap->Tree.ItemOffset));
        memcpy(slot, pValue, size);
    }
    return true;
}

bool tuzIntMapSetPtr(xintmap *pMap, int64 iKey, ptr pValue)
{
    if (!mapCheck(pMap, true) || !requirePointerValues(pMap))
        return false;
    const void *slot = lookup(pMap, iKey);
    ptr held = nullptr;
    if (slot)
        memcpy(&held, slot, sizeof held);
    if (slot && held == pValue)
        return true;
    return tuzIntMapSet(pMap, iKey, &pValue);
}

ptr tuzIntMapGet(xintmap *pMap, int64 iKey) { return lookup(pMap, iKey); }

const void *tuzIntMapConstGet(const xintmap *pMap, int64 iKey) { return lookup(pMap, iKey); }

ptr tuzIntMapGetPtr(const xintmap *pMap, int64 iKey)
{
    if (!mapCheck(pMap, false) || !requirePointerValues(pMap))
        return nullptr;
    const void *slot = lookup(pMap, iKey);
    ptr value = nullptr;
    if (slot)
        memcpy(&value, slot, sizeof value);
    return value;
}

bool tuzIntMapHas(const xintmap *pMap, int64 iKey) { return lookup(pMap, iKey) != nullptr; }

bool tuzIntMapRemove(xintmap *pMap, int64 iKey)
{
    if (!mapCheck(pMap, true))
        return false;
    xpoolpage *page = nullptr;
    xavlnode *n = treeUnlink(&pMap->Tree, keyCompare(pMap, iKey), &page);
    if (!n)
        return false;
    if (pMap->Drop)
        treeDrop(&pMap->Tree, n);
    treeFreeSlot(&pMap->Tree, n, page);
    return true;
}

bool tuzIntMapTake(xintmap *pMap, int64 iKey, void *pValue)
{
    if (!mapCheck(pMap, true))
        return false;
    if (!pValue || overlapsMap(pMap, pValue, pMap->ValueSize)) {
        tuzRaiseArgument();
        return false;
    }
    xpoolpage *page = nullptr;
    xavlnode *n = treeUnlink(&pMap->Tree, keyCompare(pMap, iKey), &page);
    if (!n)
        return false;
    memcpy(pValue, valueOf(pMap, n), pMap->ValueSize);
    treeFreeSlot(&pMap->Tree, n, page);
    return true;
}

bool tuzIntMapTakePtr(xintmap *pMap, int64 iKey, ptr *pValue)
{
    if (!pValue) {
        tuzRaiseArgument();
        return false;
    }
    *pValue = nullptr;
    return mapCheck(pMap, true) && requirePointerValues(pMap) && tuzIntMapTake(pMap, iKey, pValue);
}

ptr tuzIntMapFirst(xintmap *pMap, int64 *pKey) { return extremeChecked(pMap, pKey, false); }
ptr tuzIntMapLast(xintmap *pMap, int64 *pKey) { return extremeChecked(pMap, pKey, true); }

ptr tuzIntMapLowerBound(xintmap *pMap, int64 iKey, int64 *pActualKey)
{
    return boundChecked(pMap, iKey, pActualKey, false);
}

ptr tuzIntMapUpperBound(xintmap *pMap, int64 iKey, int64 *pActualKey)
{
    return boundChecked(pMap, iKey, pActualKey, true);
}

size_t tuzIntMapVisit(xintmap *pMap, xintmapvisitor pVisitor, ptr pUserData)
{
    if (!mapCheck(pMap, true))
        return 0;
    if (!pVisitor) {
        tuzRaiseArgument();
        return 0;
    }
    pMap->Tree.Flags |= kTreeVisit;
    const size_t calls = visit(&pMap->Tree.Base, [&](xavlnode *n) {
        return pVisitor(keyOf(pMap, n), valueOf(pMap, n), pUserData);
    });
    pMap->Tree.Flags &= ~kTreeVisit;
    return calls;
}

bool tuzIntMapIterBegin(xintmap *pMap, xintmapiter *pIterator)
{
    return iterStartChecked(pMap, pIterator, [&](xavliter *it) { return iterStart(&pMap->Tree.Base, it, false); });
}

bool tuzIntMapIterRBegin(xintmap *pMap, xintmapiter *pIterator)
{
    return iterStartChecked(pMap, pIterator, [&](xavliter *it) { return iterStart(&pMap->Tree.Base, it, true); });
}

bool tuzIntMapIterFrom(xintmap *pMap, int64 iKey, xintmapiter *pIterator)
{
    return iterStartChecked(pMap, pIterator, [&](xavliter *it) {
        return iterFrom(&pMap->Tree.Base, it, false, keyCompare(pMap, iKey));
    });
}

bool tuzIntMapIterRFrom(xintmap *pMap, int64 iKey, xintmapiter *pIterator)
{
    return iterStartChecked(pMap, pIterator, [&](xavliter *it) {
        return iterFrom(&pMap->Tree.Base, it, true, keyCompare(pMap, iKey));
    });
}

ptr tuzIntMapIterNext(xintmapiter *pIterator, int64 *pKey)
{
    if (pKey)
        *pKey = 0;
    if (!pIterator) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!pIterator->Map)
        return nullptr;
    xavlnode *n = iterNext(&pIterator->Base.Base);
    if (!n) {
        *pIterator = xintmapiter{};
        return nullptr;
    }
    return answer(pIterator->Map, n, pKey);
}

void tuzIntMapIterEnd(xintmapiter *pIterator)
{
    if (pIterator)
        *pIterator = xintmapiter{};
}

}  // extern "C"
