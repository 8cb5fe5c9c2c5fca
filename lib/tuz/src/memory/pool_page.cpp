/* One page of up to 256 fixed-size slots. Two bitmaps say which slots are
 * allocated and marked; freed indices wait on a byte stack outside the slots,
 * so user data never holds pool bookkeeping and a stray write cannot corrupt
 * the free list. A page that empties starts again from slot 0. Pages of a
 * pool change only through their pool, which keeps its counters and lists in
 * step with them. */
#include "memory/pool_internal.h"

#include <tuz/memory.h>

namespace tuz::pool {

namespace {

constexpr cstr kSizeMessage = "item size must be non-zero.";
constexpr cstr kAlignmentMessage = "alignment must be a power of two.";
constexpr cstr kCapacityMessage = "page capacity must be between one and 256.";

inline void setBit(uint64 *map, size_t index) { map[index >> 6] |= (uint64)1 << (index & 63); }
inline void clearBit(uint64 *map, size_t index) { map[index >> 6] &= ~((uint64)1 << (index & 63)); }

void emptyPage(xpoolpage *page)
{
    page->NextIndex = 0;
    page->LiveCount = 0;
    page->FreeCount = 0;
    memset(page->Used, 0, sizeof page->Used);
    memset(page->Marked, 0, sizeof page->Marked);
}

// Releases every slot whose bit is set in pick[] (a subset of Used), in index order.
size_t releaseBits(xpoolpage *page, const uint64 pick[4])
{
    size_t released = 0;
    for (size_t w = 0; w < 4; w++) {
        for (uint64 bits = pick[w]; bits; bits &= bits - 1) {
            pageRelease(page, w * 64 + (size_t)__builtin_ctzll(bits));
            released++;
        }
    }
    return released;
}

// A page in the hands of a pool refuses direct changes: the pool's counters,
// lists and index would no longer describe it.
bool pageCheckStandalone(const xpoolpage *page, cstr operation)
{
    if (!pageCheck(page, operation, true))
        return false;
    if (page->Parent) {
        tuzRaiseState();
        return false;
    }
    return true;
}

bool pageInitChecked(xpoolpage *page, size_t itemSize, size_t alignment, size_t capacity)
{
    if (!page) {
        tuzRaiseArgument();
        return false;
    }
    *page = xpoolpage{};
    if (itemSize == 0) {
        raiseError(XERR_ARGUMENT, XPOOL_ERROR_INVALID_SIZE, "page.init", kSizeMessage);
        return false;
    }
    if (!isPowerOfTwo(alignment)) {
        raiseError(XERR_ARGUMENT, XPOOL_ERROR_INVALID_ALIGNMENT, "page.init", kAlignmentMessage);
        return false;
    }
    if (capacity == 0 || capacity > TUZ_POOL_PAGE_CAPACITY) {
        raiseError(XERR_ARGUMENT, XPOOL_ERROR_INVALID_CAPACITY, "page.init", kCapacityMessage);
        return false;
    }
    size_t stride = 0, memorySize = 0, blockSize = 0;
    if (!roundUp(itemSize, alignment, &stride) || __builtin_mul_overflow(capacity, stride, &memorySize) ||
        __builtin_add_overflow(memorySize, alignment, &blockSize)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    void *block = tuzMallocAt(blockSize, TUZ_HERE);
    if (!block)
        return false;
    page->Allocation = block;
    page->Memory = (bytes)(((uintptr_t)block + alignment - 1) & ~(uintptr_t)(alignment - 1));
    page->ItemSize = itemSize;
    page->Stride = stride;
    page->Alignment = alignment;
    page->MemorySize = memorySize;
    page->Capacity = (uint16)capacity;
    page->Flags = kInitialised;
    return true;
}

xpoolpage *pageCreate(size_t itemSize, size_t alignment, size_t capacity)
{
    auto *page = (xpoolpage *)tuzMallocAt(sizeof(xpoolpage), TUZ_HERE);
    if (!page)
        return nullptr;
    if (!pageInitChecked(page, itemSize, alignment, capacity)) {
        tuzFreeAt(page, TUZ_HERE);
        return nullptr;
    }
    return page;
}

// Unit and Destroy: NULL ignored, refused during a visit or for a pool's page.
bool pageMayRelease(const xpoolpage *page, cstr operation, cstr message)
{
    if (page->Flags & kVisiting) {
        raiseError(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, operation, message);
        return false;
    }
    if (page->Parent) {
        tuzRaiseState();
        return false;
    }
    return true;
}

}  // namespace

void raiseError(xerrkind kind, xpoolerror code, cstr operation, cstr message)
{
    tuzRaiseErrorCause(kind, kDomain, code, operation, message, nullptr);
}

bool pageShapeValid(const xpoolpage *page)
{
    size_t memorySize = 0;
    return page->Capacity >= 1 && page->Capacity <= TUZ_POOL_PAGE_CAPACITY && page->LiveCount <= page->Capacity &&
           page->NextIndex <= page->Capacity && page->FreeCount <= page->NextIndex &&
           page->LiveCount + page->FreeCount == page->NextIndex && page->ItemSize >= 1 &&
           page->ItemSize <= page->Stride && isPowerOfTwo(page->Alignment) && page->Memory && page->Allocation &&
           !__builtin_mul_overflow((size_t)page->Capacity, page->Stride, &memorySize) &&
           memorySize == page->MemorySize;
}

bool pageCheck(const xpoolpage *page, cstr operation, bool changing)
{
    if (!page || !(page->Flags & kInitialised)) {
        tuzRaiseArgument();
        return false;
    }
    if (!pageShapeValid(page)) {
        tuzRaiseState();
        return false;
    }
    if (changing && (page->Flags & kVisiting)) {
        raiseError(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, operation, kPageVisitMessage);
        return false;
    }
    return true;
}

ptr pageTake(xpoolpage *page)
{
    size_t index;
    if (page->FreeCount) {
        index = page->FreeList[page->FreeCount - 1];
        if (index >= page->NextIndex || slotUsed(page, index)) {
            tuzRaiseState();
            return nullptr;
        }
        page->FreeCount--;
    } else {
        index = page->NextIndex++;
    }
    setBit(page->Used, index);
    clearBit(page->Marked, index);
    page->LiveCount++;
    return page->Memory + index * page->Stride;
}

void pageRelease(xpoolpage *page, size_t index)
{
    clearBit(page->Used, index);
    clearBit(page->Marked, index);
    if (--page->LiveCount == 0)
        emptyPage(page);
    else
        page->FreeList[page->FreeCount++] = (uint8)index;
}

size_t pageSweep(xpoolpage *page)
{
    uint64 pick[4];
    for (size_t w = 0; w < 4; w++) {
        pick[w] = page->Used[w] & ~page->Marked[w];
        page->Marked[w] = 0;
    }
    return releaseBits(page, pick);
}

size_t pageFreeMarked(xpoolpage *page)
{
    uint64 pick[4];
    for (size_t w = 0; w < 4; w++)
        pick[w] = page->Used[w] & page->Marked[w];
    return releaseBits(page, pick);
}

size_t pageReset(xpoolpage *page)
{
    const size_t live = page->LiveCount;
    emptyPage(page);
    return live;
}

}  // namespace tuz::pool

using namespace tuz::pool;

extern "C" {

bool tuzPoolPageInit(xpoolpage *pPage, size_t iItemSize)
{
    return pageInitChecked(pPage, iItemSize, TUZ_POOL_ALIGNMENT_DEFAULT, TUZ_POOL_PAGE_CAPACITY);
}

bool tuzPoolPageInitAligned(xpoolpage *pPage, size_t iItemSize, size_t iAlignment)
{
    return pageInitChecked(pPage, iItemSize, iAlignment, TUZ_POOL_PAGE_CAPACITY);
}

bool tuzPoolPageInitLayout(xpoolpage *pPage, size_t iItemSize, size_t iAlignment, size_t iCapacity)
{
    return pageInitChecked(pPage, iItemSize, iAlignment, iCapacity);
}

xpoolpage *tuzPoolPageCreate(size_t iItemSize)
{
    return pageCreate(iItemSize, TUZ_POOL_ALIGNMENT_DEFAULT, TUZ_POOL_PAGE_CAPACITY);
}

xpoolpage *tuzPoolPageCreateAligned(size_t iItemSize, size_t iAlignment)
{
    return pageCreate(iItemSize, iAlignment, TUZ_POOL_PAGE_CAPACITY);
}

xpoolpage *tuzPoolPageCreateLayout(size_t iItemSize, size_t iAlignment, size_t iCapacity)
{
    return pageCreate(iItemSize, iAlignment, iCapacity);
}

void tuzPoolPageUnit(xpoolpage *pPage)
{
    if (!pPage || !pageMayRelease(pPage, "page.unit", "memory pool page cannot be released during a visit."))
        return;
    if (pPage->Flags & kInitialised)
        tuzFreeAt(pPage->Allocation, TUZ_HERE);
    *pPage = xpoolpage{};
}

void tuzPoolPageDestroy(xpoolpage *pPage)
{
    if (!pPage || !pageMayRelease(pPage, "page.destroy", "memory pool page cannot be destroyed during a visit."))
        return;
    if (pPage->Flags & kInitialised)
        tuzFreeAt(pPage->Allocation, TUZ_HERE);
    tuzFreeAt(pPage, TUZ_HERE);
}

ptr tuzPoolPageAlloc(xpoolpage *pPage)
{
    if (!pageCheckStandalone(pPage, "page.alloc"))
        return nullptr;
    if (pPage->LiveCount == pPage->Capacity) {
        raiseError(XERR_AGAIN, XPOOL_ERROR_PAGE_FULL, "page.alloc", "memory pool page is full.");
        return nullptr;
    }
    return pageTake(pPage);
}

ptr tuzPoolPageCalloc(xpoolpage *pPage)
{
    ptr p = tuzPoolPageAlloc(pPage);
    if (p)
        memset(p, 0, pPage->ItemSize);
    return p;
}

bool tuzPoolPageFree(xpoolpage *pPage, ptr p)
{
    if (!p) {
        tuzRaiseArgument();
        return false;
    }
    if (!pageCheckStandalone(pPage, "page.free"))
        return false;
    size_t index = 0;
    if (!slotIndexOf(pPage, p, &index)) {
        raiseError(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "page.free", kSlotMessage);
        return false;
    }
    if (!slotUsed(pPage, index)) {
        raiseError(XERR_STATE, XPOOL_ERROR_NOT_ALLOCATED, "page.free", kNotAllocatedMessage);
        return false;
    }
    pageRelease(pPage, index);
    return true;
}

bool tuzPoolPageFreeAt(xpoolpage *pPage, size_t iIndex)
{
    if (!pageCheckStandalone(pPage, "page.free_at"))
        return false;
    if (iIndex >= pPage->Capacity || iIndex >= pPage->NextIndex) {
        raiseError(XERR_RANGE, XPOOL_ERROR_INDEX_OUT_OF_RANGE, "page.free_at", "memory pool slot index is out of range.");
        return false;
    }
    if (!slotUsed(pPage, iIndex)) {
        raiseError(XERR_STATE, XPOOL_ERROR_NOT_ALLOCATED, "page.free_at", kNotAllocatedMessage);
        return false;
    }
    pageRelease(pPage, iIndex);
    return true;
}

ptr tuzPoolPageGet(const xpoolpage *pPage, size_t iIndex)
{
    if (!pPage || !(pPage->Flags & kInitialised) || !pageShapeValid(pPage) || iIndex >= pPage->NextIndex ||
        !slotUsed(pPage, iIndex))
        return nullptr;
    return pPage->Memory + iIndex * pPage->Stride;
}

bool tuzPoolPageIndex(const xpoolpage *pPage, const void *p, size_t *pIndex)
{
    if (!p || !pIndex) {
        tuzRaiseArgument();
        return false;
    }
    if (!pageCheck(pPage, "page.index", false))
        return false;
    size_t index = 0;
    if (!slotIndexOf(pPage, p, &index) || !slotUsed(pPage, index)) {
        raiseError(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "page.index", kAllocatedSlotMessage);
        return false;
    }
    *pIndex = index;
    return true;
}

bool tuzPoolPageOwns(const xpoolpage *pPage, const void *p)
{
    size_t index = 0;
    return pPage && (pPage->Flags & kInitialised) && pageShapeValid(pPage) && slotIndexOf(pPage, p, &index) &&
           slotUsed(pPage, index);
}

bool tuzPoolPageMark(xpoolpage *pPage, ptr p)
{
    if (!p) {
        tuzRaiseArgument();
        return false;
    }
    if (!pageCheck(pPage, "page.mark", false))
        return false;
    size_t index = 0;
    if (!slotIndexOf(pPage, p, &index) || !slotUsed(pPage, index)) {
        raiseError(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "page.mark", kAllocatedSlotMessage);
        return false;
    }
    setBit(pPage->Marked, index);
    return true;
}

size_t tuzPoolPageSweep(xpoolpage *pPage)
{
    return pageCheckStandalone(pPage, "page.sweep") ? pageSweep(pPage) : 0;
}

size_t tuzPoolPageFreeMarked(xpoolpage *pPage)
{
    return pageCheckStandalone(pPage, "page.free_marked") ? pageFreeMarked(pPage) : 0;
}

size_t tuzPoolPageReset(xpoolpage *pPage)
{
    return pageCheckStandalone(pPage, "page.reset") ? pageReset(pPage) : 0;
}

void tuzPoolPageGetInfo(const xpoolpage *pPage, xpoolpageinfo *pInfo)
{
    if (!pInfo)
        return;
    *pInfo = xpoolpageinfo{};
    if (!pPage || !(pPage->Flags & kInitialised) || pPage->Capacity < 1 || pPage->Capacity > TUZ_POOL_PAGE_CAPACITY)
        return;
    pInfo->ItemSize = pPage->ItemSize;
    pInfo->Stride = pPage->Stride;
    pInfo->Alignment = pPage->Alignment;
    pInfo->LiveCount = pPage->LiveCount;
    pInfo->FreeCount = pPage->FreeCount;
    pInfo->Capacity = pPage->Capacity;
}

}  // extern "C"
