/* What the three pool layers share: the "tuz.pool" error texts, the page core
 * (slot lookup, take and release on a page already checked), the fixed-size
 * pool core that the variable-size pool drives class by class, and the
 * storage test the owning AVL tree uses to refuse sources and outputs inside
 * its own pool. */
#ifndef TUZ_POOL_INTERNAL_H
#define TUZ_POOL_INTERNAL_H

#include <tuz/pool.h>

#include <cstring>

#include "core/bytes.h"
#include "core/error_internal.h"

namespace tuz::pool {

inline constexpr cstr kDomain = "tuz.pool";
inline constexpr cstr kPageVisitMessage = "memory pool page allocation set cannot change during a visit.";
inline constexpr cstr kPoolVisitMessage = "memory pool allocation set cannot change during a visit.";
inline constexpr cstr kSlotMessage = "pointer does not identify a slot in this memory pool page.";
inline constexpr cstr kAllocatedSlotMessage = "pointer does not identify an allocated slot in this memory pool page.";
inline constexpr cstr kNotAllocatedMessage = "memory pool slot is not allocated.";

inline constexpr uint32 kInitialised = TUZ_POOL_FLAG_INITIALISED;
inline constexpr uint32 kVisiting = TUZ_POOL_FLAG_VISITING;

void raiseError(xerrkind kind, xpoolerror code, cstr operation, cstr message);

// Without a call: std::has_single_bit becomes a library popcount on the
// baseline x86-64 target, and these checks run on every allocation.
using core::isPowerOfTwo;

inline bool roundUp(size_t v, size_t alignment, size_t *out)
{
    size_t sum = 0;
    if (__builtin_add_overflow(v, alignment - 1, &sum))
        return false;
    *out = sum & ~(alignment - 1);
    return true;
}

/* ---- Page core ------------------------------------------------------------ */

inline bool slotUsed(const xpoolpage *page, size_t index)
{
    return (page->Used[index >> 6] >> (index & 63)) & 1;
}

// The page's own invariants (no visit or initialisation test).
bool pageShapeValid(const xpoolpage *page);

// NULL or uninitialised: ARGUMENT; broken invariants: STATE; a change while a
// visit runs: STATE code 7 with the page message and the operation.
bool pageCheck(const xpoolpage *page, cstr operation, bool changing);

// Index of the slot starting at p below NextIndex; false for any other address.
inline bool slotIndexOf(const xpoolpage *page, const void *p, size_t *index)
{
    const uintptr_t off = (uintptr_t)p - (uintptr_t)page->Memory;
    if ((uintptr_t)p < (uintptr_t)page->Memory || off >= (size_t)page->NextIndex * page->Stride)
        return false;
    const size_t stride = page->Stride;
    size_t i, rest;
    if ((stride & (stride - 1)) == 0) {
        i = off >> __builtin_ctzll(stride);
        rest = off & (stride - 1);
    } else if (((off | stride) >> 32) == 0) {
        i = (uint32_t)off / (uint32_t)stride;  // far cheaper than a 64-bit division
        rest = off - i * stride;
    } else {
        i = off / stride;
        rest = off - i * stride;
    }
    *index = i;
    return rest == 0;
}

// Among pages sorted by address, the number that start at or below p. A
// page's record opens its block, so record addresses sort like their slots
// and the search never reads a page; it halves without branches, since the
// comparisons of a free are as good as random.
inline size_t pagesUpTo(xpoolpage *const *pages, size_t n, uintptr_t p)
{
    if (n == 0)
        return 0;
    xpoolpage *const *base = pages;
    while (n > 1) {
        const size_t half = n / 2;
        base = (uintptr_t)base[half] <= p ? base + half : base;
        n -= half;
    }
    return (size_t)(base - pages) + ((uintptr_t)*base <= p);
}

inline bool pageContains(const xpoolpage *page, const void *p)
{
    return (uintptr_t)p >= (uintptr_t)page->Memory && (uintptr_t)p - (uintptr_t)page->Memory < page->MemorySize;
}

// Hands out one slot of a checked page that is not full; NULL with STATE when
// its free list is corrupt.
ptr pageTake(xpoolpage *page);
void pageRelease(xpoolpage *page, size_t index);
size_t pageSweep(xpoolpage *page);
size_t pageFreeMarked(xpoolpage *page);
size_t pageReset(xpoolpage *page);

/* ---- Fixed-size pool core ------------------------------------------------- */

// NULL or uninitialised: ARGUMENT; a broken layout: STATE; a change while a
// visit runs: STATE code 7 with the pool message and the operation.
bool poolCheck(const xpool *pool, cstr operation, bool changing);
// The page holding p (any address inside its slots), or NULL.
xpoolpage *poolFindPage(const xpool *pool, const void *p);
// Allocation on a checked pool; *created receives the page it had to add.
ptr poolAlloc(xpool *pool, xpoolpage **created);
// Frees p on its page of a checked pool; *destroyed is set when the page was
// released to keep RetainEmpty.
bool poolFreeOnPage(xpool *pool, xpoolpage *page, ptr p, bool *destroyed);
size_t poolSweep(xpool *pool);
size_t poolFreeMarked(xpool *pool);
size_t poolReset(xpool *pool);
size_t poolTrim(xpool *pool, size_t retain);
void poolRelease(xpool *pool);
// Sets or clears the visit flag on the pool and every page.
void poolSetVisiting(xpool *pool, bool on);
// Calls fn(slot) for every allocated slot in visiting order until it returns false;
// returns the number of calls.
template <class Fn>
size_t poolForEach(const xpool *pool, Fn fn)
{
    size_t calls = 0;
    for (xpoolpage *page = pool->Pages; page; page = page->Next) {
        for (size_t w = 0; w < 4; w++) {
            for (uint64 bits = page->Used[w]; bits; bits &= bits - 1) {
                const size_t index = w * 64 + (size_t)__builtin_ctzll(bits);
                calls++;
                if (!fn(page->Memory + index * page->Stride))
                    return calls;
            }
        }
    }
    return calls;
}

// True when [p, p + size) touches the pool's index or any of its pages
// (records included: a pool page keeps its record in front of its slots).
bool poolStorageOverlaps(const xpool *pool, const void *p, size_t size);

}  // namespace tuz::pool

#endif
