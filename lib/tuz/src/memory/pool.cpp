/* Fixed-size object pools built from pages. Each page is one heap block that
 * holds its record, then its slots from a cache-line boundary on, so a lookup
 * by address covers both. The pool keeps every page on a newest-first list,
 * the pages with free slots on a stack whose top it allocates from, and an
 * address-sorted index that finds the page of any pointer by binary search.
 * Empty pages beyond RetainEmpty are given back as soon as they empty. */
#include "memory/pool_internal.h"

#include <tuz/memory.h>

#include <cassert>

namespace tuz::pool {

namespace {

constexpr size_t kIndexCapacityMin = 8;
constexpr size_t kCacheLine = 64;

size_t strideOf(const xpool *pool)
{
    size_t stride = 0;
    return roundUp(pool->ItemSize, pool->Alignment, &stride) ? stride : 0;
}

void availablePush(xpool *pool, xpoolpage *page)
{
    page->AvailableNext = nullptr;
    page->AvailablePrev = pool->Available;
    if (pool->Available)
        pool->Available->AvailableNext = page;
    pool->Available = page;
}

void availableRemove(xpool *pool, xpoolpage *page)
{
    if (page->AvailablePrev)
        page->AvailablePrev->AvailableNext = page->AvailableNext;
    if (page->AvailableNext)
        page->AvailableNext->AvailablePrev = page->AvailablePrev;
    else
        pool->Available = page->AvailablePrev;
    page->AvailablePrev = page->AvailableNext = nullptr;
}

bool inAvailable(const xpool *pool, const xpoolpage *page)
{
    return page == pool->Available || page->AvailableNext;
}

size_t indexUpper(const xpool *pool, uintptr_t p) { return pagesUpTo(pool->Index, pool->PageCount, p); }

bool indexReserve(xpool *pool)
{
    if (pool->PageCount < pool->IndexCapacity)
        return true;
    size_t capacity = pool->IndexCapacity ? pool->IndexCapacity : kIndexCapacityMin / 2;
    size_t bytesNeeded = 0;
    if (__builtin_mul_overflow(capacity, 2, &capacity) ||
        __builtin_mul_overflow(capacity, sizeof(xpoolpage *), &bytesNeeded)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    auto **index = (xpoolpage **)tuzReallocAt(pool->Index, bytesNeeded, TUZ_HERE);
    if (!index)
        return false;
    pool->Index = index;
    pool->IndexCapacity = capacity;
    return true;
}

xpoolpage *pageNew(xpool *pool)
{
    const size_t stride = strideOf(pool);
    const size_t memoryAlignment = pool->Alignment > kCacheLine ? pool->Alignment : kCacheLine;
    size_t memorySize = 0, blockSize = 0;
    if (!stride || __builtin_mul_overflow(pool->PageCapacity, stride, &memorySize) ||
        __builtin_add_overflow(memorySize, sizeof(xpoolpage) + memoryAlignment, &blockSize)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    void *block = tuzMallocAt(blockSize, TUZ_HERE);
    if (!block)
        return nullptr;
    auto *page = (xpoolpage *)block;
    *page = xpoolpage{};
    const uintptr_t first = (uintptr_t)(page + 1);
    page->Allocation = block;
    page->Memory = (bytes)((first + memoryAlignment - 1) & ~(uintptr_t)(memoryAlignment - 1));
    page->Parent = pool;
    page->ItemSize = pool->ItemSize;
    page->Stride = stride;
    page->Alignment = pool->Alignment;
    page->MemorySize = memorySize;
    page->Capacity = (uint16)pool->PageCapacity;
    page->Flags = kInitialised;
    return page;
}

xpoolpage *pageAdd(xpool *pool)
{
    if (!indexReserve(pool))
        return nullptr;
    xpoolpage *page = pageNew(pool);
    if (!page)
        return nullptr;
    page->Next = pool->Pages;
    if (pool->Pages)
        pool->Pages->Prev = page;
    pool->Pages = page;
    const size_t at = indexUpper(pool, (uintptr_t)page);
    memmove(pool->Index + at + 1, pool->Index + at, (pool->PageCount - at) * sizeof(xpoolpage *));
    pool->Index[at] = page;
    availablePush(pool, page);
    pool->PageCount++;
    pool->EmptyPages++;
    return page;
}

void pageDrop(xpool *pool, xpoolpage *page)
{
    if (page->Prev)
        page->Prev->Next = page->Next;
    else
        pool->Pages = page->Next;
    if (page->Next)
        page->Next->Prev = page->Prev;
    if (inAvailable(pool, page))
        availableRemove(pool, page);
    const size_t at = indexUpper(pool, (uintptr_t)page) - 1;
    assert(pool->Index[at] == page);
    memmove(pool->Index + at, pool->Index + at + 1, (pool->PageCount - at - 1) * sizeof(xpoolpage *));
    pool->PageCount--;
    if (page->LiveCount == 0)
        pool->EmptyPages--;
    tuzFreeAt(page->Allocation, TUZ_HERE);
}

// Counters and the available stack again from the pages, after a page
// operation ran on every one of them.
void rebuild(xpool *pool)
{
    pool->LiveCount = 0;
    pool->EmptyPages = 0;
    pool->Available = nullptr;
    for (xpoolpage *page = pool->Pages; page; page = page->Next) {
        page->AvailablePrev = page->AvailableNext = nullptr;
        pool->LiveCount += page->LiveCount;
        if (page->LiveCount == 0)
            pool->EmptyPages++;
        if (page->LiveCount < page->Capacity)
            availablePush(pool, page);
    }
}

template <size_t (*PageOp)(xpoolpage *)>
size_t applyToPages(xpool *pool)
{
    for (xpoolpage *page = pool->Pages; page; page = page->Next) {
        if (!pageShapeValid(page)) {
            tuzRaiseState();
            return 0;
        }
    }
    size_t total = 0;
    for (xpoolpage *page = pool->Pages; page; page = page->Next)
        total += PageOp(page);
    pool->FreeCount += total;
    rebuild(pool);
    poolTrim(pool, pool->RetainEmpty);
    return total;
}

bool poolInitChecked(xpool *pool, size_t itemSize, size_t alignment, size_t pageCapacity, bool layout)
{
    if (!pool) {
        tuzRaiseArgument();
        return false;
    }
    *pool = xpool{};
    if (itemSize == 0) {
        raiseError(XERR_ARGUMENT, XPOOL_ERROR_INVALID_SIZE, "pool.init", "item size must be non-zero.");
        return false;
    }
    if (!isPowerOfTwo(alignment)) {
        raiseError(XERR_ARGUMENT, XPOOL_ERROR_INVALID_ALIGNMENT, "pool.init", "alignment must be a power of two.");
        return false;
    }
    if (layout && (pageCapacity == 0 || pageCapacity > TUZ_POOL_PAGE_CAPACITY)) {
        raiseError(XERR_ARGUMENT, XPOOL_ERROR_INVALID_CAPACITY, "pool.init",
                   "page capacity must be between one and 256.");
        return false;
    }
    size_t stride = 0, memorySize = 0, blockSize = 0;
    if (!roundUp(itemSize, alignment, &stride)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    if (!layout) {
        pageCapacity = stride > TUZ_POOL_PAGE_BYTES_DEFAULT ? 1 : TUZ_POOL_PAGE_BYTES_DEFAULT / stride;
        if (pageCapacity > TUZ_POOL_PAGE_CAPACITY)
            pageCapacity = TUZ_POOL_PAGE_CAPACITY;
    }
    // Refuse now a layout whose pages could never be allocated.
    if (__builtin_mul_overflow(pageCapacity, stride, &memorySize) ||
        __builtin_add_overflow(memorySize, sizeof(xpoolpage) + (alignment > kCacheLine ? alignment : kCacheLine),
                               &blockSize)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    pool->ItemSize = itemSize;
    pool->Alignment = alignment;
    pool->PageCapacity = pageCapacity;
    pool->RetainEmpty = 1;
    pool->Flags = kInitialised;
    return true;
}

xpool *poolCreate(size_t itemSize, size_t alignment, size_t pageCapacity, bool layout)
{
    auto *pool = (xpool *)tuzMallocAt(sizeof(xpool), TUZ_HERE);
    if (!pool)
        return nullptr;
    if (!poolInitChecked(pool, itemSize, alignment, pageCapacity, layout)) {
        tuzFreeAt(pool, TUZ_HERE);
        return nullptr;
    }
    return pool;
}

bool poolMayRelease(const xpool *pool, cstr operation, cstr message)
{
    if (pool->Flags & kVisiting) {
        raiseError(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, operation, message);
        return false;
    }
    return true;
}

}  // namespace

bool poolCheck(const xpool *pool, cstr operation, bool changing)
{
    if (!pool || !(pool->Flags & kInitialised)) {
        tuzRaiseArgument();
        return false;
    }
    if (pool->ItemSize == 0 || !isPowerOfTwo(pool->Alignment) || pool->PageCapacity == 0 ||
        pool->PageCapacity > TUZ_POOL_PAGE_CAPACITY || pool->PageCount > pool->IndexCapacity ||
        (pool->PageCount && !pool->Index) || pool->EmptyPages > pool->PageCount) {
        tuzRaiseState();
        return false;
    }
    if (changing && (pool->Flags & kVisiting)) {
        raiseError(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, operation, kPoolVisitMessage);
        return false;
    }
    return true;
}

xpoolpage *poolFindPage(const xpool *pool, const void *p)
{
    const size_t at = indexUpper(pool, (uintptr_t)p);
    if (at == 0)
        return nullptr;
    xpoolpage *page = pool->Index[at - 1];
    return pageContains(page, p) ? page : nullptr;
}

ptr poolAlloc(xpool *pool, xpoolpage **created)
{
    xpoolpage *page = pool->Available;
    if (!page) {
        page = pageAdd(pool);
        if (!page)
            return nullptr;
        *created = page;
    }
    if (!pageShapeValid(page) || page->LiveCount >= page->Capacity) {
        tuzRaiseState();
        return nullptr;
    }
    const bool wasEmpty = page->LiveCount == 0;
    ptr p = pageTake(page);
    if (!p)
        return nullptr;
    if (wasEmpty)
        pool->EmptyPages--;
    if (page->LiveCount == page->Capacity)
        availableRemove(pool, page);
    pool->AllocCount++;
    if (++pool->LiveCount > pool->PeakCount)
        pool->PeakCount = pool->LiveCount;
    return p;
}

bool poolFreeOnPage(xpool *pool, xpoolpage *page, ptr p, bool *destroyed)
{
    if (!pageShapeValid(page)) {
        tuzRaiseState();
        return false;
    }
    size_t index = 0;
    if (!slotIndexOf(page, p, &index)) {
        raiseError(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "page.free", kSlotMessage);
        return false;
    }
    if (!slotUsed(page, index)) {
        raiseError(XERR_STATE, XPOOL_ERROR_NOT_ALLOCATED, "page.free", kNotAllocatedMessage);
        return false;
    }
    const bool wasFull = page->LiveCount == page->Capacity;
    pageRelease(page, index);
    if (wasFull)
        availablePush(pool, page);
    pool->LiveCount--;
    pool->FreeCount++;
    if (page->LiveCount == 0 && ++pool->EmptyPages > pool->RetainEmpty) {
        pageDrop(pool, page);
        *destroyed = true;
    }
    return true;
}

size_t poolSweep(xpool *pool) { return applyToPages<pageSweep>(pool); }
size_t poolFreeMarked(xpool *pool) { return applyToPages<pageFreeMarked>(pool); }
size_t poolReset(xpool *pool) { return applyToPages<pageReset>(pool); }

size_t poolTrim(xpool *pool, size_t retain)
{
    size_t destroyed = 0;
    for (xpoolpage *page = pool->Pages, *next; page && pool->EmptyPages > retain; page = next) {
        next = page->Next;
        if (page->LiveCount == 0) {
            pageDrop(pool, page);
            destroyed++;
        }
    }
    return destroyed;
}

void poolRelease(xpool *pool)
{
    if (pool->Flags & kInitialised) {
        for (xpoolpage *page = pool->Pages, *next; page; page = next) {
            next = page->Next;
            tuzFreeAt(page->Allocation, TUZ_HERE);
        }
        tuzFreeAt(pool->Index, TUZ_HERE);
    }
    *pool = xpool{};
}

void poolSetVisiting(xpool *pool, bool on)
{
    if (on)
        pool->Flags |= kVisiting;
    else
        pool->Flags &= ~kVisiting;
    for (xpoolpage *page = pool->Pages; page; page = page->Next) {
        if (on)
            page->Flags |= kVisiting;
        else
            page->Flags &= (uint16)~kVisiting;
    }
}

bool poolStorageOverlaps(const xpool *pool, const void *p, size_t size)
{
    if (size == 0)
        return false;
    if (pool->Index && tuzMemRangesOverlap(p, size, pool->Index, pool->IndexCapacity * sizeof(xpoolpage *)))
        return true;
    // Pages are disjoint blocks sorted by address: only the last one starting
    // at or before the range's end can meet the range.
    const size_t at = indexUpper(pool, (uintptr_t)p + (size - 1));
    if (at == 0)
        return false;
    const xpoolpage *page = pool->Index[at - 1];
    const uintptr_t start = (uintptr_t)page->Allocation;
    return tuzMemRangesOverlap(p, size, page->Allocation, (uintptr_t)page->Memory + page->MemorySize - start);
}

}  // namespace tuz::pool

using namespace tuz::pool;

extern "C" {

bool tuzPoolInit(xpool *pPool, size_t iItemSize)
{
    return poolInitChecked(pPool, iItemSize, TUZ_POOL_ALIGNMENT_DEFAULT, 0, false);
}

bool tuzPoolInitAligned(xpool *pPool, size_t iItemSize, size_t iAlignment)
{
    return poolInitChecked(pPool, iItemSize, iAlignment, 0, false);
}

bool tuzPoolInitLayout(xpool *pPool, size_t iItemSize, size_t iAlignment, size_t iPageCapacity)
{
    return poolInitChecked(pPool, iItemSize, iAlignment, iPageCapacity, true);
}

xpool *tuzPoolCreate(size_t iItemSize) { return poolCreate(iItemSize, TUZ_POOL_ALIGNMENT_DEFAULT, 0, false); }

xpool *tuzPoolCreateAligned(size_t iItemSize, size_t iAlignment)
{
    return poolCreate(iItemSize, iAlignment, 0, false);
}

xpool *tuzPoolCreateLayout(size_t iItemSize, size_t iAlignment, size_t iPageCapacity)
{
    return poolCreate(iItemSize, iAlignment, iPageCapacity, true);
}

void tuzPoolUnit(xpool *pPool)
{
    if (pPool && poolMayRelease(pPool, "pool.unit", "memory pool cannot be released during a visit."))
        poolRelease(pPool);
}

void tuzPoolDestroy(xpool *pPool)
{
    if (!pPool || !poolMayRelease(pPool, "pool.destroy", "memory pool cannot be destroyed during a visit."))
        return;
    poolRelease(pPool);
    tuzFreeAt(pPool, TUZ_HERE);
}

ptr tuzPoolAlloc(xpool *pPool)
{
    xpoolpage *created = nullptr;
    return poolCheck(pPool, "pool.alloc", true) ? poolAlloc(pPool, &created) : nullptr;
}

ptr tuzPoolCalloc(xpool *pPool)
{
    ptr p = tuzPoolAlloc(pPool);
    if (p)
        memset(p, 0, pPool->ItemSize);
    return p;
}

bool tuzPoolFree(xpool *pPool, ptr p)
{
    if (!p) {
        tuzRaiseArgument();
        return false;
    }
    if (!poolCheck(pPool, "pool.free", true))
        return false;
    xpoolpage *page = poolFindPage(pPool, p);
    if (!page) {
        raiseError(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "pool.free",
                   "pointer does not belong to this fixed-size memory pool.");
        return false;
    }
    bool destroyed = false;
    return poolFreeOnPage(pPool, page, p, &destroyed);
}

bool tuzPoolOwns(const xpool *pPool, const void *p)
{
    if (!pPool || !(pPool->Flags & kInitialised) || !p)
        return false;
    const xpoolpage *page = poolFindPage(pPool, p);
    size_t index = 0;
    return page && slotIndexOf(page, p, &index) && slotUsed(page, index);
}

bool tuzPoolMark(xpool *pPool, ptr p)
{
    if (!p) {
        tuzRaiseArgument();
        return false;
    }
    if (!poolCheck(pPool, "pool.mark", false))
        return false;
    xpoolpage *page = poolFindPage(pPool, p);
    if (!page) {
        raiseError(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "pool.mark",
                   "pointer does not belong to this fixed-size memory pool.");
        return false;
    }
    return tuzPoolPageMark(page, p);
}

size_t tuzPoolSweep(xpool *pPool) { return poolCheck(pPool, "pool.sweep", true) ? poolSweep(pPool) : 0; }

size_t tuzPoolFreeMarked(xpool *pPool)
{
    return poolCheck(pPool, "pool.free_marked", true) ? poolFreeMarked(pPool) : 0;
}

size_t tuzPoolReset(xpool *pPool) { return poolCheck(pPool, "pool.reset", true) ? poolReset(pPool) : 0; }

size_t tuzPoolTrim(xpool *pPool, size_t iRetain)
{
    return poolCheck(pPool, "pool.trim", true) ? poolTrim(pPool, iRetain) : 0;
}

void tuzPoolSetRetain(xpool *pPool, size_t iRetain)
{
    if (!poolCheck(pPool, "pool.set_retain", true))
        return;
    pPool->RetainEmpty = iRetain;
    poolTrim(pPool, iRetain);
}

void tuzPoolGet(const xpool *pPool, xpoolinfo *pInfo)
{
    if (!pInfo)
        return;
    *pInfo = xpoolinfo{};
    if (!pPool || !(pPool->Flags & kInitialised))
        return;
    pInfo->ItemSize = pPool->ItemSize;
    pInfo->Stride = strideOf(pPool);
    pInfo->Alignment = pPool->Alignment;
    pInfo->PageCapacity = pPool->PageCapacity;
    pInfo->PageCount = pPool->PageCount;
    pInfo->EmptyPages = pPool->EmptyPages;
    pInfo->LiveCount = pPool->LiveCount;
    pInfo->PeakCount = pPool->PeakCount;
    if (__builtin_mul_overflow(pPool->PageCapacity, pPool->PageCount, &pInfo->Capacity))
        pInfo->Capacity = SIZE_MAX;
    pInfo->AllocCount = pPool->AllocCount;
    pInfo->FreeCount = pPool->FreeCount;
}

size_t tuzPoolVisit(xpool *pPool, xpoolvisitor pVisitor, ptr pUserData)
{
    if (!pVisitor) {
        tuzRaiseArgument();
        return 0;
    }
    if (!poolCheck(pPool, "pool.visit", false))
        return 0;
    if (pPool->Flags & kVisiting) {
        raiseError(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "pool.visit", "memory pool is already being visited.");
        return 0;
    }
    poolSetVisiting(pPool, true);
    size_t index = 0;
    const size_t calls = poolForEach(pPool, [&](ptr object) { return pVisitor(object, index++, pUserData); });
    poolSetVisiting(pPool, false);
    return calls;
}

}  // extern "C"
