/* Owning AVL trees: fixed-size items in pool slots, each right behind the
 * node that links it, so an item keeps its address until it is removed.
 * Every call checks the record first; callbacks (drop, initialisers) run
 * with the tree closed to every call, and a Visit leaves queries open but
 * refuses changes. Sources and outputs inside the tree's own storage are
 * refused rather than copied over themselves. */
#include "containers/avl_internal.h"

#include <tuz/memory.h>

namespace tuz::avl {

namespace {

constexpr size_t kNodeSize = sizeof(xavlnode);

struct ItemCompare {
    const xavltree *tree;
    const void *key;
    int operator()(const xavlnode *n) const { return tree->Compare(key, itemOf(tree, n), tree->UserData); }
};

bool initChecked(xavltree *t, size_t itemSize, size_t alignment, xavltreecompare compare, ptr user)
{
    if (!t || itemSize == 0 || !tuz::core::isPowerOfTwo(alignment) || !compare) {
        tuzRaiseArgument();
        return false;
    }
    size_t offset = 0, slot = 0;
    if (!tuz::pool::roundUp(kNodeSize, alignment, &offset) || __builtin_add_overflow(offset, itemSize, &slot)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    *t = xavltree{};
    if (!tuzPoolInitAligned(&t->Pool, slot, alignment > 16 ? alignment : 16)) {
        *t = xavltree{};
        return false;
    }
    t->ItemSize = itemSize;
    t->ItemOffset = offset;
    t->Alignment = alignment;
    t->Compare = compare;
    t->UserData = user;
    t->Flags = kTreeInitialised;
    return true;
}

xavltree *createChecked(size_t itemSize, size_t alignment, xavltreecompare compare, ptr user)
{
    auto *t = (xavltree *)tuzMallocAt(sizeof(xavltree), TUZ_HERE);
    if (t && !initChecked(t, itemSize, alignment, compare, user)) {
        tuzFreeAt(t, TUZ_HERE);
        return nullptr;
    }
    return t;
}

// A record already unit (all zero) is left alone quietly.
bool isZeroRecord(const xavltree *t) { return t->Flags == 0 && !t->Base.Root && !t->Pool.Pages; }

void clearChecked(xavltree *t)
{
    if (t->Base.Count == 0)
        return;
    CallbackScope scope(t);
    if (t->Drop) {
        tuz::pool::poolForEach(&t->Pool, [t](ptr slot) {
            t->Drop((bytes)slot + t->ItemOffset, t->UserData);
            return true;
        });
    }
    t->Base.Root = nullptr;
    t->Base.Count = 0;
    bumpVersion(&t->Base);
    tuz::pool::poolReset(&t->Pool);
}

ptr boundChecked(xavltree *t, const void *key, bool strict)
{
    if (!treeCheck(t, false))
        return nullptr;
    ItemCompare cmp{t, key};
    xavlnode *n = strict ? bound<true>(&t->Base, cmp) : bound<false>(&t->Base, cmp);
    return n ? itemOf(t, n) : nullptr;
}

ptr extremeChecked(xavltree *t, bool last)
{
    if (!treeCheck(t, false))
        return nullptr;
    xavlnode *n = extreme(&t->Base, last);
    return n ? itemOf(t, n) : nullptr;
}

bool iterBeginChecked(xavltree *t, xavltreeiter *it, bool reverse)
{
    if (!it) {
        tuzRaiseArgument();
        return false;
    }
    *it = xavltreeiter{};
    if (!treeCheck(t, false))
        return false;
    it->Tree = t;
    if (!iterStart(&t->Base, &it->Base, reverse)) {
        it->Tree = nullptr;
        return false;
    }
    return true;
}

bool iterFromChecked(xavltree *t, const void *key, xavltreeiter *it, bool reverse)
{
    if (!it) {
        tuzRaiseArgument();
        return false;
    }
    *it = xavltreeiter{};
    if (!treeCheck(t, false))
        return false;
    it->Tree = t;
    if (!iterFrom(&t->Base, &it->Base, reverse, ItemCompare{t, key})) {
        it->Tree = nullptr;
        return false;
    }
    return true;
}

// An output buffer for a copy out of the tree: present and outside its storage.
bool outputValid(const xavltree *t, const void *out, size_t size)
{
    if (!out || treeStorageOverlaps(t, out, size, t, sizeof *t)) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

}  // namespace

bool treeCheck(const xavltree *t, bool write)
{
    if (!t) {
        tuzRaiseArgument();
        return false;
    }
    size_t slot = 0;
    const bool ok = (t->Flags & ~kTreeVisit) == kTreeInitialised && t->ItemSize != 0 &&
                    tuz::core::isPowerOfTwo(t->Alignment) && t->ItemOffset >= kNodeSize &&
                    t->ItemOffset % t->Alignment == 0 && !__builtin_add_overflow(t->ItemOffset, t->ItemSize, &slot) &&
                    slot == t->Pool.ItemSize && (t->Pool.Flags & TUZ_POOL_FLAG_INITIALISED) &&
                    t->Pool.Alignment >= t->Alignment && t->Compare && t->Base.Count == t->Pool.LiveCount &&
                    (t->Base.Root == nullptr) == (t->Base.Count == 0);
    if (!ok || (write && (t->Flags & kTreeVisit))) {
        tuzRaiseState();
        return false;
    }
    return true;
}

bool treeStorageOverlaps(const xavltree *t, const void *p, size_t size, const void *record, size_t recordSize)
{
    return !tuzMemRangeValid(p, size) || tuzMemRangesOverlap(p, size, record, recordSize) ||
           tuz::pool::poolStorageOverlaps(&t->Pool, p, size);
}

xpoolpage *treeSlotPage(xavltree *t, const xavlnode *n)
{
    xpoolpage *page = tuz::pool::poolFindPage(&t->Pool, n);
    if (page) {
        __builtin_prefetch(&page->Memory, 1);
        __builtin_prefetch(&page->Used[3], 1);
        __builtin_prefetch(&page->FreeCount, 1);
    }
    return page;
}

void treeFreeSlot(xavltree *t, xavlnode *n, xpoolpage *page)
{
    bool destroyed = false;
    tuz::pool::poolFreeOnPage(&t->Pool, page ? page : tuz::pool::poolFindPage(&t->Pool, n), n, &destroyed);
}

}  // namespace tuz::avl

using namespace tuz::avl;

extern "C" {

bool tuzAVLTreeInit(xavltree *pTree, size_t iItemSize, xavltreecompare pCompare, ptr pUserData)
{
    return initChecked(pTree, iItemSize, TUZ_AVL_ALIGNMENT_DEFAULT, pCompare, pUserData);
}

bool tuzAVLTreeInitAligned(xavltree *pTree, size_t iItemSize, size_t iAlignment, xavltreecompare pCompare,
                           ptr pUserData)
{
    return initChecked(pTree, iItemSize, iAlignment, pCompare, pUserData);
}

xavltree *tuzAVLTreeCreate(size_t iItemSize, xavltreecompare pCompare, ptr pUserData)
{
    return createChecked(iItemSize, TUZ_AVL_ALIGNMENT_DEFAULT, pCompare, pUserData);
}

xavltree *tuzAVLTreeCreateAligned(size_t iItemSize, size_t iAlignment, xavltreecompare pCompare, ptr pUserData)
{
    return createChecked(iItemSize, iAlignment, pCompare, pUserData);
}

bool tuzAVLTreeSetDrop(xavltree *pTree, xavltreedrop pDrop)
{
    if (!treeCheck(pTree, true))
        return false;
    if (pTree->Base.Count) {
        tuzRaiseState();
        return false;
    }
    pTree->Drop = pDrop;
    return true;
}

void tuzAVLTreeUnit(xavltree *pTree)
{
    if (!pTree || isZeroRecord(pTree) || !treeCheck(pTree, true))
        return;
    clearChecked(pTree);
    tuz::pool::poolRelease(&pTree->Pool);
    *pTree = xavltree{};
}

void tuzAVLTreeDestroy(xavltree *pTree)
{
    if (!pTree || (!isZeroRecord(pTree) && !treeCheck(pTree, true)))
        return;
    tuzAVLTreeUnit(pTree);
    tuzFreeAt(pTree, TUZ_HERE);
}

void tuzAVLTreeClear(xavltree *pTree)
{
    if (treeCheck(pTree, true))
        clearChecked(pTree);
}

size_t tuzAVLTreeCount(const xavltree *pTree) { return treeCheck(pTree, false) ? pTree->Base.Count : 0; }

ptr tuzAVLTreeAdd(xavltree *pTree, const void *pKey, const void *pItem, bool *pNew)
{
    if (pNew)
        *pNew = false;
    if (!treeCheck(pTree, true))
        return nullptr;
    if (!pItem || treeStorageOverlaps(pTree, pItem, pTree->ItemSize, pTree, sizeof *pTree) ||
        pTree->Compare(pKey, pItem, pTree->UserData) != 0) {
        tuzRaiseArgument();
        return nullptr;
    }
    bool isNew = false;
    const size_t size = pTree->ItemSize;
    ptr item = treeGetOrCreate(
        pTree, ItemCompare{pTree, pKey},
        [&](ptr slot) {
            memcpy(slot, pItem, size);
            return true;
        },
        [](ptr) {}, &isNew);
    if (pNew)
        *pNew = isNew;
    return item;
}

ptr tuzAVLTreeGetOrInit(xavltree *pTree, const void *pKey, xavltreeinit pInit, ptr pInitData,
                        xavltreecleanup pCleanup, ptr pCleanupData, bool *pNew)
{
    if (pNew)
        *pNew = false;
    if (!treeCheck(pTree, true))
        return nullptr;
    if (!pInit) {
        tuzRaiseArgument();
        return nullptr;
    }
    bool isNew = false;
    const size_t size = pTree->ItemSize;
    ptr item = treeGetOrCreate(
        pTree, ItemCompare{pTree, pKey},
        [&](ptr slot) {
            memset(slot, 0, size);
            CallbackScope scope(pTree);
            return runFallible([&] { return pInit(slot, pKey, pInitData); });
        },
        [&](ptr slot) {
            if (pCleanup) {
                CallbackScope scope(pTree);
                pCleanup(slot, pCleanupData);
            }
        },
        &isNew);
    if (pNew)
        *pNew = isNew;
    return item;
}

ptr tuzAVLTreeFind(xavltree *pTree, const void *pKey) { return (ptr)tuzAVLTreeConstFind(pTree, pKey); }

const void *tuzAVLTreeConstFind(const xavltree *pTree, const void *pKey)
{
    if (!treeCheck(pTree, false))
        return nullptr;
    xavlnode *n = find(&pTree->Base, ItemCompare{pTree, pKey});
    return n ? itemOf(pTree, n) : nullptr;
}

bool tuzAVLTreeHas(const xavltree *pTree, const void *pKey) { return tuzAVLTreeConstFind(pTree, pKey) != nullptr; }

ptr tuzAVLTreeFirst(xavltree *pTree) { return extremeChecked(pTree, false); }
ptr tuzAVLTreeLast(xavltree *pTree) { return extremeChecked(pTree, true); }
ptr tuzAVLTreeLowerBound(xavltree *pTree, const void *pKey) { return boundChecked(pTree, pKey, false); }
ptr tuzAVLTreeUpperBound(xavltree *pTree, const void *pKey) { return boundChecked(pTree, pKey, true); }

bool tuzAVLTreeRemove(xavltree *pTree, const void *pKey)
{
    if (!treeCheck(pTree, true))
        return false;
    xpoolpage *page = nullptr;
    xavlnode *n = treeUnlink(pTree, ItemCompare{pTree, pKey}, &page);
    if (!n)
        return false;
    treeDrop(pTree, n);
    treeFreeSlot(pTree, n, page);
    return true;
}

bool tuzAVLTreeTake(xavltree *pTree, const void *pKey, void *pItem)
{
    return treeCheck(pTree, true) && tuzAVLTreeTakeRange(pTree, pKey, 0, pTree->ItemSize, pItem);
}

bool tuzAVLTreeTakeRange(xavltree *pTree, const void *pKey, size_t iOffset, size_t iSize, void *pOut)
{
    if (!treeCheck(pTree, true))
        return false;
    size_t end = 0;
    if (iSize == 0 || __builtin_add_overflow(iOffset, iSize, &end) || end > pTree->ItemSize) {
        tuzRaiseArgument();
        return false;
    }
    if (!outputValid(pTree, pOut, iSize))
        return false;
    xpoolpage *page = nullptr;
    xavlnode *n = treeUnlink(pTree, ItemCompare{pTree, pKey}, &page);
    if (!n)
        return false;
    memcpy(pOut, itemOf(pTree, n) + iOffset, iSize);
    treeFreeSlot(pTree, n, page);
    return true;
}

size_t tuzAVLTreeVisit(xavltree *pTree, xavltreevisitor pVisitor, ptr pUserData)
{
    if (!treeCheck(pTree, true))
        return 0;
    if (!pVisitor) {
        tuzRaiseArgument();
        return 0;
    }
    pTree->Flags |= kTreeVisit;
    const size_t calls = visit(&pTree->Base, [&](xavlnode *n) { return pVisitor(itemOf(pTree, n), pUserData); });
    pTree->Flags &= ~kTreeVisit;
    return calls;
}

bool tuzAVLTreeIterBegin(xavltree *pTree, xavltreeiter *pIterator)
{
    return iterBeginChecked(pTree, pIterator, false);
}

bool tuzAVLTreeIterRBegin(xavltree *pTree, xavltreeiter *pIterator)
{
    return iterBeginChecked(pTree, pIterator, true);
}

bool tuzAVLTreeIterFrom(xavltree *pTree, const void *pKey, xavltreeiter *pIterator)
{
    return iterFromChecked(pTree, pKey, pIterator, false);
}

bool tuzAVLTreeIterRFrom(xavltree *pTree, const void *pKey, xavltreeiter *pIterator)
{
    return iterFromChecked(pTree, pKey, pIterator, true);
}

ptr tuzAVLTreeIterNext(xavltreeiter *pIterator)
{
    if (!pIterator) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!pIterator->Tree)
        return nullptr;
    xavlnode *n = iterNext(&pIterator->Base);
    if (!n) {
        pIterator->Tree = nullptr;
        return nullptr;
    }
    return itemOf(pIterator->Tree, n);
}

void tuzAVLTreeIterEnd(xavltreeiter *pIterator)
{
    if (pIterator)
        *pIterator = xavltreeiter{};
}

}  // extern "C"
