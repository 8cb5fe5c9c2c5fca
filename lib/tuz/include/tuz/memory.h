/* The runtime heap: every byte of dynamic memory goes through these calls.
 * Blocks record their allocation site; allocation budgets bound the live bytes
 * charged through per-thread scopes. Debugging and statistics live in
 * memory_debug.h and memory_stats.h. */
#ifndef TUZ_MEMORY_H
#define TUZ_MEMORY_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_MEMORY
#define TUZ_FEATURE_MEMORY 1
#endif
#endif

#ifdef TUZ_FEATURE_MEMORY

TUZ_BEGIN_DECLS

typedef ptr (*xallocproc)(ptr context, size_t size);
typedef ptr (*xreallocproc)(ptr context, ptr memory, size_t size);
typedef void (*xfreeproc)(ptr context, ptr memory);

typedef struct xallocator {
    ptr Context;
    xallocproc Alloc;
    xreallocproc Realloc;
    xfreeproc Free;
} xallocator;

ptr tuzMalloc(size_t size);
ptr tuzMallocAt(size_t size, cstr file, uint32_t line);
ptr tuzCalloc(size_t count, size_t size);
ptr tuzCallocAt(size_t count, size_t size, cstr file, uint32_t line);
ptr tuzRealloc(ptr memory, size_t size);
ptr tuzReallocAt(ptr memory, size_t size, cstr file, uint32_t line);
void tuzFree(ptr memory);
void tuzFreeAt(ptr memory, cstr file, uint32_t line);
ptr tuzMemDup(const void *data, size_t size);
ptr tuzMemDupAt(const void *data, size_t size, cstr file, uint32_t line);
void tuzSecureZero(ptr data, size_t size);
/* tuzSecureZero without argument checks: NULL with size 0 is fine. */
void tuzSecureZeroRaw(ptr data, size_t size);
bool tuzSetAllocator(const xallocator *allocator);
void tuzGetAllocator(xallocator *out);

/* Allocation budgets: shared quotas of live requested heap bytes. */
typedef struct xallocationbudget xallocationbudget;

typedef struct xallocationbudgetinfo {
    size_t Size; /* set by the caller to sizeof(xallocationbudgetinfo) */
    size_t Limit;
    size_t LiveBytes;
    size_t PeakBytes;
    size_t LiveCount;
    uint64_t Rejections;
} xallocationbudgetinfo;

/* Caller storage, zeroed before Enter, used on one thread. */
typedef struct xallocationscope {
    struct xallocationscope *Previous;
    xallocationbudget *Budget;
    uint64_t Owner;
    uint64_t Rejections;
} xallocationscope;

bool tuzAllocationBudgetCreate(size_t limit, xallocationbudget **ppBudget);
bool tuzAllocationBudgetAddRef(xallocationbudget *budget);
void tuzAllocationBudgetFree(xallocationbudget *budget);
bool tuzAllocationBudgetInfo(xallocationbudget *budget, xallocationbudgetinfo *info);
bool tuzAllocationBudgetSetLimit(xallocationbudget *budget, size_t limit);
bool tuzAllocationBudgetEnter(xallocationbudget *budget, xallocationscope *scope);
bool tuzAllocationBudgetLeave(xallocationscope *scope);

static inline bool tuzMemRangeValid(const void *data, size_t size)
{
    if (size == 0)
        return true;
    if (!data)
        return false;
    return (uintptr_t)data + size >= (uintptr_t)data;
}

static inline bool tuzMemRangesOverlap(const void *a, size_t asize, const void *b, size_t bsize)
{
    uintptr_t pa = (uintptr_t)a, pb = (uintptr_t)b;
    if (asize == 0 || bsize == 0)
        return false;
    return pa <= pb ? pb - pa < asize : pa - pb < bsize;
}

TUZ_END_DECLS

/* Site-recording forms of the plain names. A source that only needs the
 * declarations (the heap itself) defines TUZ_MEMORY_DECLARATIONS_ONLY. */
#if !defined(TUZ_MEMORY_DECLARATIONS_ONLY) && !defined(TUZ_MEMORY_NO_SITES)
#define tuzMalloc(size) tuzMallocAt((size), __FILE__, (uint32_t)__LINE__)
#define tuzCalloc(count, size) tuzCallocAt((count), (size), __FILE__, (uint32_t)__LINE__)
#define tuzRealloc(memory, size) tuzReallocAt((memory), (size), __FILE__, (uint32_t)__LINE__)
#define tuzFree(memory) tuzFreeAt((memory), __FILE__, (uint32_t)__LINE__)
#define tuzMemDup(data, size) tuzMemDupAt((data), (size), __FILE__, (uint32_t)__LINE__)
#endif

#endif /* TUZ_FEATURE_MEMORY */

#endif
