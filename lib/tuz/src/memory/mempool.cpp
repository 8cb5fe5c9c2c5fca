/* Variable-size pools: requests up to the cutoff with at most 16-byte
 * alignment go to one fixed-size pool per 16-byte class; larger or
 * over-aligned requests get a heap block of their own, recorded in an
 * open-addressing table keyed by the user address. Frees find a class page
 * through one array of every class page, sorted by address except for a short
 * tail of recent pages, so any foreign or stale pointer is recognised. */
#include "memory/pool_internal.h"

#include <tuz/memory.h>

#include <algorithm>

namespace tuz::pool {

namespace {

constexpr uint32 kUnsortedShift = 26;
constexpr size_t kUnsortedMax = 63;
constexpr size_t kPagesMin = 16;
constexpr size_t kLargeMin = 16;
constexpr uint8 kEmpty = 0, kUsed = 1, kDeleted = 2;
constexpr cstr kForeignMessage = "pointer does not belong to this variable-size memory pool.";

size_t unsortedCount(const xmempool *m) { return m->Flags >> kUnsortedShift; }

void setUnsorted(xmempool *m, size_t n)
{
    m->Flags = (m->Flags & ((1u << kUnsortedShift) - 1)) | (uint32)n << kUnsortedShift;
}

size_t classCountFor(size_t cutoff) { return cutoff / TUZ_MEMPOOL_CLASS_STEP + (cutoff % TUZ_MEMPOOL_CLASS_STEP != 0); }

bool mempoolCheck(const xmempool *m, cstr operation, bool changing)
{
    if (!m || !(m->Flags & kInitialised)) {
        tuzRaiseArgument();
        return false;
    }
    const bool ok = m->Cutoff && m->Buckets && m->ClassCount == classCountFor(m->Cutoff) &&
                    m->PageCount <= m->PageCapacity && (m->PageCapacity == 0) == (m->Pages == nullptr) &&
                    unsortedCount(m) <= m->PageCount &&
                    (m->LargeCapacity == 0 ? !m->Large && m->LargeCount + m->LargeDeleted == 0
                                           : m->Large && isPowerOfTwo(m->LargeCapacity) &&
                                                 m->LargeCount + m->LargeDeleted < m->LargeCapacity) &&
                    m->LargeCount <= m->LiveCount;
    if (!ok) {
        tuzRaiseState();
        return false;
    }
    if (changing && (m->Flags & kVisiting)) {
        raiseError(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, operation, kPoolVisitMessage);
        return false;
    }
    return true;
}

/* ---- Class pages ---------------------------------------------------------- */

// Class pages open their own blocks, so page addresses sort like their slots.
bool byAddress(const xpoolpage *a, const xpoolpage *b) { return (uintptr_t)a < (uintptr_t)b; }

// The class page holding p, or NULL. Pages are disjoint blocks, so only the
// page starting closest below p can hold it: the sorted part is searched,
// the unsorted tail reduced to its smallest distance below p in four
// independent chains, and just that one page is read.
xpoolpage *classPageOf(const xmempool *m, const void *p)
{
    const uintptr_t at = (uintptr_t)p;
    const size_t sorted = m->PageCount - unsortedCount(m);
    const size_t below = pagesUpTo(m->Pages, sorted, at);
    // A page above p gives a distance that wraps around and never wins.
    uintptr_t d[4] = {below ? at - (uintptr_t)m->Pages[below - 1] : UINTPTR_MAX, UINTPTR_MAX, UINTPTR_MAX,
                      UINTPTR_MAX};
    size_t i = sorted;
    for (; i + 4 <= m->PageCount; i += 4)
        for (size_t k = 0; k < 4; k++)
            d[k] = std::min(d[k], at - (uintptr_t)m->Pages[i + k]);
    for (; i < m->PageCount; i++)
        d[0] = std::min(d[0], at - (uintptr_t)m->Pages[i]);
    const uintptr_t distance = std::min(std::min(d[0], d[1]), std::min(d[2], d[3]));
    if (distance > at)
        return nullptr;
    auto *page = (xpoolpage *)(at - distance);
    return pageContains(page, p) ? page : nullptr;
}

// The class pool of a page found in Pages; NULL with STATE for a page that
// does not name one of this pool's classes.
xpool *classOf(const xmempool *m, const xpoolpage *page)
{
    auto *pool = (xpool *)page->Parent;
    if (pool < m->Buckets || pool >= m->Buckets + m->ClassCount) {
        tuzRaiseState();
        return nullptr;
    }
    return pool;
}

bool pagesReserve(xmempool *m)
{
    if (m->PageCount < m->PageCapacity)
        return true;
    size_t capacity = m->PageCapacity ? m->PageCapacity : kPagesMin / 2, size = 0;
    if (__builtin_mul_overflow(capacity, 2, &capacity) ||
        __builtin_mul_overflow(capacity, sizeof(xpoolpage *), &size)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    auto **pages = (xpoolpage **)tuzReallocAt(m->Pages, size, TUZ_HERE);
    if (!pages)
        return false;
    m->Pages = pages;
    m->PageCapacity = capacity;
    return true;
}

void pagesAppend(xmempool *m, xpoolpage *page)
{
    m->Pages[m->PageCount++] = page;
    const size_t unsorted = unsortedCount(m);
    if (unsorted == kUnsortedMax) {
        std::sort(m->Pages, m->Pages + m->PageCount, byAddress);
        setUnsorted(m, 0);
    } else {
        setUnsorted(m, unsorted + 1);
    }
}

// Takes a page out of Pages before its pool releases it.
void pagesRemove(xmempool *m, const xpoolpage *page)
{
    const size_t sorted = m->PageCount - unsortedCount(m);
    size_t at = pagesUpTo(m->Pages, sorted, (uintptr_t)page);
    if (at && m->Pages[at - 1] == page) {
        at--;
    } else {
        for (at = sorted; m->Pages[at] != page; at++) {
        }
        setUnsorted(m, unsortedCount(m) - 1);
    }
    memmove(m->Pages + at, m->Pages + at + 1, (m->PageCount - at - 1) * sizeof(xpoolpage *));
    m->PageCount--;
}

// After class pools dropped pages: every remaining page, sorted.
void pagesRebuild(xmempool *m)
{
    size_t n = 0;
    for (size_t c = 0; c < m->ClassCount; c++)
        for (xpoolpage *page = m->Buckets[c].Pages; page; page = page->Next)
            m->Pages[n++] = page;
    std::sort(m->Pages, m->Pages + n, byAddress);
    m->PageCount = n;
    setUnsorted(m, 0);
}

/* ---- Large entries -------------------------------------------------------- */

size_t largeSlot(const void *address, size_t capacity)
{
    uint64 h = (uint64)(uintptr_t)address;
    h = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return (size_t)h & (capacity - 1);
}

xmempoollarge *largeFind(const xmempool *m, const void *p)
{
    if (!m->LargeCapacity || !p)
        return nullptr;
    const size_t mask = m->LargeCapacity - 1;
    for (size_t i = largeSlot(p, m->LargeCapacity), n = 0; n < m->LargeCapacity; i = (i + 1) & mask, n++) {
        xmempoollarge *e = &m->Large[i];
        if (e->State == kEmpty)
            return nullptr;
        if (e->State == kUsed && e->Address == p)
            return e;
    }
    return nullptr;
}

// Places an entry known to be absent; the table has an empty slot.
void largePlace(xmempoollarge *table, size_t capacity, const xmempoollarge &entry, size_t *tombstonesReused)
{
    const size_t mask = capacity - 1;
    xmempoollarge *tomb = nullptr;
    size_t i = largeSlot(entry.Address, capacity);
    while (table[i].State != kEmpty) {
        if (table[i].State == kDeleted && !tomb)
            tomb = &table[i];
        i = (i + 1) & mask;
    }
    if (tomb) {
        *tomb = entry;
        (*tombstonesReused)++;
    } else {
        table[i] = entry;
    }
}

bool largeRehash(xmempool *m, size_t capacity)
{
    auto *table = (xmempoollarge *)tuzCallocAt(capacity, sizeof(xmempoollarge), TUZ_HERE);
    if (!table)
        return false;
    size_t unused = 0;  // a fresh table has no tombstones
    for (size_t i = 0; i < m->LargeCapacity; i++)
        if (m->Large[i].State == kUsed)
            largePlace(table, capacity, m->Large[i], &unused);
    tuzFreeAt(m->Large, TUZ_HERE);
    m->Large = table;
    m->LargeCapacity = capacity;
    m->LargeDeleted = 0;
    return true;
}

// Room for one more entry: a first table of 16, else a rehash once live
// entries and tombstones would reach 3/4 (doubling when the live ones alone would).
bool largeReserve(xmempool *m)
{
    const size_t capacity = m->LargeCapacity;
    if (capacity == 0)
        return largeRehash(m, kLargeMin);
    const size_t limit = capacity / 4 * 3;
    if (m->LargeCount + m->LargeDeleted + 1 < limit)
        return true;
    if (m->LargeCount + 1 < limit)
        return largeRehash(m, capacity);
    if (capacity > SIZE_MAX / 2 / sizeof(xmempoollarge)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    return largeRehash(m, capacity * 2);
}

void largeDelete(xmempool *m, xmempoollarge *e)
{
    tuzFreeAt(e->Block, TUZ_HERE);
    *e = xmempoollarge{};
    e->State = kDeleted;
    m->LargeCount--;
    m->LargeDeleted++;
}

void countAlloc(xmempool *m, size_t size)
{
    m->AllocCount++;
    if (++m->LiveCount > m->PeakCount)
        m->PeakCount = m->LiveCount;
    m->LiveBytes += size;
    if (m->LiveBytes > m->PeakBytes)
        m->PeakBytes = m->LiveBytes;
}

void countFree(xmempool *m, size_t count, size_t size)
{
    m->LiveCount -= count;
    m->LiveBytes -= size;
    m->FreeCount += count;
}

/* ---- Operations on a checked pool ----------------------------------------- */

ptr allocChecked(xmempool *m, size_t size, size_t alignment)
{
    if (!isPowerOfTwo(alignment)) {
        raiseError(XERR_ARGUMENT, XPOOL_ERROR_INVALID_ALIGNMENT, "memory.alloc_aligned",
                   "alignment must be a power of two.");
        return nullptr;
    }
    const size_t d = size ? size : 1;
    size_t bytesAfter = 0;
    if (alignment <= TUZ_MEMPOOL_CLASS_STEP && d <= m->Cutoff) {
        xpool *pool = &m->Buckets[(d - 1) / TUZ_MEMPOOL_CLASS_STEP];
        if (m->LiveCount == SIZE_MAX || __builtin_add_overflow(m->LiveBytes, pool->ItemSize, &bytesAfter)) {
            tuzRaiseSizeOverflow();
            return nullptr;
        }
        if (!poolCheck(pool, "pool.alloc", true) || (!pool->Available && !pagesReserve(m)))
            return nullptr;
        xpoolpage *created = nullptr;
        ptr p = poolAlloc(pool, &created);
        if (!p)
            return nullptr;
        if (created)
            pagesAppend(m, created);
        countAlloc(m, pool->ItemSize);
        return p;
    }
    size_t blockSize = 0;
    if (m->LiveCount == SIZE_MAX || __builtin_add_overflow(m->LiveBytes, d, &bytesAfter) ||
        __builtin_add_overflow(d, alignment, &blockSize)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    if (!largeReserve(m))
        return nullptr;
    void *block = tuzMallocAt(blockSize, TUZ_HERE);
    if (!block)
        return nullptr;
    xmempoollarge entry{};
    entry.Address = (ptr)(((uintptr_t)block + alignment - 1) & ~(uintptr_t)(alignment - 1));
    entry.Block = block;
    entry.Size = d;
    entry.Alignment = alignment;
    entry.State = kUsed;
    size_t reused = 0;
    largePlace(m->Large, m->LargeCapacity, entry, &reused);
    m->LargeDeleted -= reused;
    m->LargeCount++;
    countAlloc(m, d);
    return entry.Address;
}

bool freeChecked(xmempool *m, ptr p, cstr operation)
{
    if (xpoolpage *page = classPageOf(m, p)) {
        xpool *pool = classOf(m, page);
        bool destroyed = false;
        if (!pool || !poolFreeOnPage(pool, page, p, &destroyed))
            return false;
        if (destroyed)
            pagesRemove(m, page);  // by address only: the page is gone
        countFree(m, 1, pool->ItemSize);
        return true;
    }
    if (xmempoollarge *e = largeFind(m, p)) {
        countFree(m, 1, e->Size);
        largeDelete(m, e);
        return true;
    }
    raiseError(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, operation, kForeignMessage);
    return false;
}

// Usable size of a live block, 0 for anything else.
size_t sizeOf(const xmempool *m, const void *p)
{
    if (const xpoolpage *page = classPageOf(m, p)) {
        size_t index = 0;
        return slotIndexOf(page, p, &index) && slotUsed(page, index) ? page->ItemSize : 0;
    }
    const xmempoollarge *e = largeFind(m, p);
    return e ? e->Size : 0;
}

enum class LargeRule { Sweep, FreeMarked, Reset };

template <size_t (*ClassOp)(xpool *), LargeRule Rule>
size_t applyAll(xmempool *m, cstr operation)
{
    if (!mempoolCheck(m, operation, true))
        return 0;
    for (size_t c = 0; c < m->ClassCount; c++)
        if (!poolCheck(&m->Buckets[c], operation, true))
            return 0;
    size_t pooled = 0, pooledBytes = 0;
    for (size_t c = 0; c < m->ClassCount; c++) {
        const size_t n = ClassOp(&m->Buckets[c]);
        pooled += n;
        pooledBytes += n * m->Buckets[c].ItemSize;
    }
    pagesRebuild(m);
    countFree(m, pooled, pooledBytes);
    size_t large = 0;
    for (size_t i = 0; i < m->LargeCapacity; i++) {
        xmempoollarge *e = &m->Large[i];
        if (e->State != kUsed)
            continue;
        const bool drop = Rule == LargeRule::Reset || (Rule == LargeRule::Sweep) != (e->Marked != 0);
        if (drop) {
            countFree(m, 1, e->Size);
            largeDelete(m, e);
            large++;
        } else {
            e->Marked = 0;
        }
    }
    if (m->LargeCount == 0 && m->Large) {
        memset(m->Large, 0, m->LargeCapacity * sizeof(xmempoollarge));
        m->LargeDeleted = 0;
    }
    return pooled + large;
}

void setVisiting(xmempool *m, bool on)
{
    if (on)
        m->Flags |= kVisiting;
    else
        m->Flags &= ~kVisiting;
    for (size_t c = 0; c < m->ClassCount; c++)
        poolSetVisiting(&m->Buckets[c], on);
}

bool mayRelease(const xmempool *m, cstr operation, cstr message)
{
    if (m->Flags & kVisiting) {
        raiseError(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, operation, message);
        return false;
    }
    return true;
}

void release(xmempool *m)
{
    if (m->Flags & kInitialised) {
        for (size_t c = 0; c < m->ClassCount; c++)
            poolRelease(&m->Buckets[c]);
        for (size_t i = 0; i < m->LargeCapacity; i++)
            if (m->Large[i].State == kUsed)
                tuzFreeAt(m->Large[i].Block, TUZ_HERE);
        tuzFreeAt(m->Large, TUZ_HERE);
        tuzFreeAt(m->Pages, TUZ_HERE);
        tuzFreeAt(m->Buckets, TUZ_HERE);
    }
    *m = xmempool{};
}

}  // namespace

}  // namespace tuz::pool

using namespace tuz::pool;

extern "C" {

bool tuzMemPoolInit(xmempool *pPool, size_t iCutoff)
{
    if (!pPool) {
        tuzRaiseArgument();
        return false;
    }
    *pPool = xmempool{};
    const size_t cutoff = iCutoff ? iCutoff : TUZ_MEMPOOL_CUTOFF_DEFAULT;
    const size_t classes = classCountFor(cutoff);
    size_t size = 0;
    if (cutoff >= SIZE_MAX - (TUZ_MEMPOOL_CLASS_STEP - 1) || __builtin_mul_overflow(classes, sizeof(xpool), &size)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    auto *buckets = (xpool *)tuzMallocAt(size, TUZ_HERE);
    if (!buckets)
        return false;
    for (size_t c = 0; c < classes; c++) {
        if (!tuzPoolInit(&buckets[c], (c + 1) * TUZ_MEMPOOL_CLASS_STEP)) {
            tuzFreeAt(buckets, TUZ_HERE);  // no class pool holds a page yet
            return false;
        }
    }
    pPool->Buckets = buckets;
    pPool->Cutoff = cutoff;
    pPool->ClassCount = classes;
    pPool->Flags = kInitialised;
    return true;
}

xmempool *tuzMemPoolCreate(size_t iCutoff)
{
    auto *m = (xmempool *)tuzMallocAt(sizeof(xmempool), TUZ_HERE);
    if (m && !tuzMemPoolInit(m, iCutoff)) {
        tuzFreeAt(m, TUZ_HERE);
        return nullptr;
    }
    return m;
}

void tuzMemPoolUnit(xmempool *pPool)
{
    if (pPool && mayRelease(pPool, "memory.unit", "memory pool cannot be released during a visit."))
        release(pPool);
}

void tuzMemPoolDestroy(xmempool *pPool)
{
    if (!pPool || !mayRelease(pPool, "memory.destroy", "memory pool cannot be destroyed during a visit."))
        return;
    release(pPool);
    tuzFreeAt(pPool, TUZ_HERE);
}

ptr tuzMemPoolAlloc(xmempool *pPool, size_t iSize)
{
    return mempoolCheck(pPool, "memory.alloc", true) ? allocChecked(pPool, iSize, TUZ_MEMPOOL_CLASS_STEP) : nullptr;
}

ptr tuzMemPoolAllocAligned(xmempool *pPool, size_t iSize, size_t iAlignment)
{
    return mempoolCheck(pPool, "memory.alloc", true) ? allocChecked(pPool, iSize, iAlignment) : nullptr;
}

ptr tuzMemPoolCalloc(xmempool *pPool, size_t iCount, size_t iSize)
{
    size_t total = 0;
    if (__builtin_mul_overflow(iCount, iSize, &total)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    if (total == 0)
        total = 1;
    ptr p = tuzMemPoolAlloc(pPool, total);
    if (p)
        memset(p, 0, total);
    return p;
}

ptr tuzMemPoolRealloc(xmempool *pPool, ptr p, size_t iSize)
{
    if (!p)
        return tuzMemPoolAlloc(pPool, iSize);
    if (iSize == 0) {
        tuzMemPoolFree(pPool, p);
        return nullptr;
    }
    if (!mempoolCheck(pPool, "memory.realloc", true))
        return nullptr;
    size_t oldSize = 0, alignment = TUZ_MEMPOOL_CLASS_STEP;
    const xpoolpage *page = classPageOf(pPool, p);
    size_t index = 0;
    if (page && slotIndexOf(page, p, &index) && slotUsed(page, index)) {
        oldSize = page->ItemSize;
        if (oldSize >= iSize)
            return p;
    } else if (xmempoollarge *e = page ? nullptr : largeFind(pPool, p)) {
        if (e->Size >= iSize) {
            pPool->LiveBytes -= e->Size - iSize;
            e->Size = iSize;
            return p;
        }
        oldSize = e->Size;
        alignment = e->Alignment;
    } else {
        raiseError(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "memory.realloc", kForeignMessage);
        return nullptr;
    }
    ptr fresh = allocChecked(pPool, iSize, alignment);
    if (!fresh)
        return nullptr;
    memcpy(fresh, p, oldSize < iSize ? oldSize : iSize);
    if (!freeChecked(pPool, p, "memory.free")) {
        TuzErrorAside aside;
        freeChecked(pPool, fresh, "memory.free");
        return nullptr;
    }
    return fresh;
}

bool tuzMemPoolFree(xmempool *pPool, ptr p)
{
    if (!p) {
        tuzRaiseArgument();
        return false;
    }
    return mempoolCheck(pPool, "memory.free", true) && freeChecked(pPool, p, "memory.free");
}

size_t tuzMemPoolSize(const xmempool *pPool, const void *p)
{
    if (!pPool || !(pPool->Flags & kInitialised) || !p)
        return 0;
    return sizeOf(pPool, p);
}

bool tuzMemPoolOwns(const xmempool *pPool, const void *p) { return tuzMemPoolSize(pPool, p) != 0; }

bool tuzMemPoolMark(xmempool *pPool, ptr p)
{
    if (!p) {
        tuzRaiseArgument();
        return false;
    }
    if (!mempoolCheck(pPool, "memory.mark", false))
        return false;
    if (xpoolpage *page = classPageOf(pPool, p))
        return tuzPoolPageMark(page, p);
    if (xmempoollarge *e = largeFind(pPool, p)) {
        e->Marked = 1;
        return true;
    }
    raiseError(XERR_ARGUMENT, XPOOL_ERROR_INVALID_POINTER, "memory.mark", kForeignMessage);
    return false;
}

size_t tuzMemPoolSweep(xmempool *pPool) { return applyAll<poolSweep, LargeRule::Sweep>(pPool, "memory.sweep"); }

size_t tuzMemPoolFreeMarked(xmempool *pPool)
{
    return applyAll<poolFreeMarked, LargeRule::FreeMarked>(pPool, "memory.free_marked");
}

size_t tuzMemPoolReset(xmempool *pPool) { return applyAll<poolReset, LargeRule::Reset>(pPool, "memory.reset"); }

size_t tuzMemPoolTrim(xmempool *pPool, size_t iRetain)
{
    if (!mempoolCheck(pPool, "memory.trim", true))
        return 0;
    size_t destroyed = 0;
    for (size_t c = 0; c < pPool->ClassCount; c++)
        destroyed += poolTrim(&pPool->Buckets[c], iRetain);
    pagesRebuild(pPool);
    return destroyed;
}

void tuzMemPoolGet(const xmempool *pPool, xmempoolinfo *pInfo)
{
    if (!pInfo)
        return;
    *pInfo = xmempoolinfo{};
    if (!pPool || !(pPool->Flags & kInitialised))
        return;
    pInfo->Cutoff = pPool->Cutoff;
    pInfo->ClassStep = TUZ_MEMPOOL_CLASS_STEP;
    pInfo->ClassCount = pPool->ClassCount;
    pInfo->PageCount = pPool->PageCount;
    pInfo->SmallCount = pPool->LiveCount > pPool->LargeCount ? pPool->LiveCount - pPool->LargeCount : 0;
    pInfo->LargeCount = pPool->LargeCount;
    pInfo->LiveCount = pPool->LiveCount;
    pInfo->PeakCount = pPool->PeakCount;
    pInfo->LiveBytes = pPool->LiveBytes;
    pInfo->PeakBytes = pPool->PeakBytes;
    pInfo->AllocCount = pPool->AllocCount;
    pInfo->FreeCount = pPool->FreeCount;
}

size_t tuzMemPoolVisit(xmempool *pPool, xmempoolvisitor pVisitor, ptr pUserData)
{
    if (!pVisitor) {
        tuzRaiseArgument();
        return 0;
    }
    if (!mempoolCheck(pPool, "memory.visit", false))
        return 0;
    if (pPool->Flags & kVisiting) {
        raiseError(XERR_STATE, XPOOL_ERROR_VISIT_ACTIVE, "memory.visit", "memory pool is already being visited.");
        return 0;
    }
    setVisiting(pPool, true);
    bool going = true;
    size_t calls = 0;
    for (size_t c = 0; c < pPool->ClassCount && going; c++) {
        const size_t classSize = pPool->Buckets[c].ItemSize;
        calls += poolForEach(&pPool->Buckets[c], [&](ptr object) {
            return going = pVisitor(object, classSize, TUZ_MEMPOOL_CLASS_STEP, pUserData);
        });
    }
    for (size_t i = 0; i < pPool->LargeCapacity && going; i++) {
        const xmempoollarge *e = &pPool->Large[i];
        if (e->State == kUsed) {
            calls++;
            going = pVisitor(e->Address, e->Size, e->Alignment, pUserData);
        }
    }
    setVisiting(pPool, false);
    return calls;
}

}  // extern "C"
