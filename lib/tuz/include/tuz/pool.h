/* Memory pools for callers that manage many objects of their own: one page of
 * up to 256 fixed-size slots (xpoolpage), a fixed-size pool built from pages
 * (xpool) and a variable-size pool of 16-byte size classes plus individually
 * allocated large blocks (xmempool). Frees of foreign, misaligned or already
 * freed pointers are refused without touching anything, and a mark-and-sweep
 * interface serves callers that find their reachable objects themselves.
 * None of the three is thread-safe. */
#ifndef TUZ_POOL_H
#define TUZ_POOL_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_POOL
#define TUZ_FEATURE_POOL 1
#endif
#endif

#ifdef TUZ_FEATURE_POOL

TUZ_BEGIN_DECLS

#define TUZ_POOL_PAGE_CAPACITY 256
#define TUZ_POOL_PAGE_BYTES_DEFAULT 65536
#define TUZ_POOL_ALIGNMENT_DEFAULT 16
#define TUZ_MEMPOOL_CLASS_STEP 16
#define TUZ_MEMPOOL_CUTOFF_DEFAULT 1024

/* Codes of the domain "tuz.pool". */
typedef enum xpoolerror {
    XPOOL_ERROR_INVALID_POINTER = 1,
    XPOOL_ERROR_NOT_ALLOCATED = 2,
    XPOOL_ERROR_PAGE_FULL = 3,
    XPOOL_ERROR_INVALID_ALIGNMENT = 4,
    XPOOL_ERROR_INVALID_SIZE = 5,
    XPOOL_ERROR_INDEX_OUT_OF_RANGE = 6,
    XPOOL_ERROR_VISIT_ACTIVE = 7,
    XPOOL_ERROR_INVALID_CAPACITY = 8
} xpoolerror;

#define TUZ_POOL_FLAG_INITIALISED 0x1u
#define TUZ_POOL_FLAG_VISITING 0x2u

typedef struct xpoolpage {
    struct xpoolpage *Prev;          /* all pages of the owning pool */
    struct xpoolpage *Next;
    struct xpoolpage *AvailablePrev; /* pages with free slots */
    struct xpoolpage *AvailableNext;
    ptr Allocation;                  /* the heap block freed with the page */
    bytes Memory;                    /* slot 0, aligned */
    ptr Parent;                      /* owning xpool, or NULL */
    size_t ItemSize;
    size_t Stride;                   /* item size rounded up to Alignment */
    size_t Alignment;
    size_t MemorySize;               /* Capacity * Stride */
    uint64 Used[4];                  /* allocated slots */
    uint64 Marked[4];
    uint8 FreeList[256];             /* freed slot indices, a stack */
    uint16 Capacity;
    uint16 LiveCount;
    uint16 NextIndex;                /* slots handed out since the page was last empty */
    uint16 FreeCount;                /* entries on FreeList */
    uint16 Flags;
} xpoolpage;

typedef struct xpoolpageinfo {
    size_t ItemSize;
    size_t Stride;
    size_t Alignment;
    size_t LiveCount;
    size_t FreeCount;
    size_t Capacity;
} xpoolpageinfo;

typedef struct xpool {
    xpoolpage *Pages;     /* all pages, newest first */
    xpoolpage *Available; /* newest page with free slots */
    xpoolpage **Index;    /* pages sorted by Memory address */
    size_t ItemSize;
    size_t Alignment;
    size_t PageCapacity;
    size_t PageCount;
    size_t EmptyPages;
    size_t LiveCount;
    size_t PeakCount;
    uint64 AllocCount;
    uint64 FreeCount;
    size_t IndexCapacity;
    size_t RetainEmpty;   /* empty pages kept when objects are freed */
    uint32 Flags;
} xpool;

typedef struct xpoolinfo {
    size_t ItemSize;
    size_t Stride;
    size_t Alignment;
    size_t PageCapacity;
    size_t PageCount;
    size_t EmptyPages;
    size_t LiveCount;
    size_t PeakCount;
    size_t Capacity;
    uint64 AllocCount;
    uint64 FreeCount;
} xpoolinfo;

/* Returns false to stop the visit. */
typedef bool (*xpoolvisitor)(ptr pObject, size_t iIndex, ptr pUserData);

/* One block of a variable-size pool above the cutoff or over-aligned. */
typedef struct xmempoollarge {
    ptr Address;      /* aligned user pointer, the key */
    ptr Block;        /* the heap block */
    size_t Size;
    size_t Alignment;
    uint8 State;      /* 0 empty, 1 used, 2 deleted */
    uint8 Marked;
} xmempoollarge;

typedef struct xmempool {
    xpool *Buckets;         /* ClassCount pools; class i holds (i + 1) * 16 bytes */
    xpoolpage **Pages;      /* every class page, sorted by address but for a tail */
    xmempoollarge *Large;   /* open-addressing table */
    size_t Cutoff;
    size_t ClassCount;
    size_t PageCount;
    size_t PageCapacity;
    size_t LargeCount;
    size_t LargeDeleted;
    size_t LargeCapacity;
    size_t LiveCount;
    size_t PeakCount;
    size_t LiveBytes;
    size_t PeakBytes;
    uint64 AllocCount;
    uint64 FreeCount;
    uint32 Flags;           /* bits 26..31: unsorted pages at the end of Pages */
} xmempool;

typedef struct xmempoolinfo {
    size_t Cutoff;
    size_t ClassStep;
    size_t ClassCount;
    size_t PageCount;
    size_t SmallCount;
    size_t LargeCount;
    size_t LiveCount;
    size_t PeakCount;
    size_t LiveBytes;
    size_t PeakBytes;
    uint64 AllocCount;
    uint64 FreeCount;
} xmempoolinfo;

typedef bool (*xmempoolvisitor)(ptr pMemory, size_t iSize, size_t iAlignment, ptr pUserData);

bool tuzPoolPageInit(xpoolpage *pPage, size_t iItemSize);
bool tuzPoolPageInitAligned(xpoolpage *pPage, size_t iItemSize, size_t iAlignment);
bool tuzPoolPageInitLayout(xpoolpage *pPage, size_t iItemSize, size_t iAlignment, size_t iCapacity);
xpoolpage *tuzPoolPageCreate(size_t iItemSize);
xpoolpage *tuzPoolPageCreateAligned(size_t iItemSize, size_t iAlignment);
xpoolpage *tuzPoolPageCreateLayout(size_t iItemSize, size_t iAlignment, size_t iCapacity);
void tuzPoolPageUnit(xpoolpage *pPage);
void tuzPoolPageDestroy(xpoolpage *pPage);
ptr tuzPoolPageAlloc(xpoolpage *pPage);
ptr tuzPoolPageCalloc(xpoolpage *pPage);
bool tuzPoolPageFree(xpoolpage *pPage, ptr p);
bool tuzPoolPageFreeAt(xpoolpage *pPage, size_t iIndex);
ptr tuzPoolPageGet(const xpoolpage *pPage, size_t iIndex);
bool tuzPoolPageIndex(const xpoolpage *pPage, const void *p, size_t *pIndex);
bool tuzPoolPageOwns(const xpoolpage *pPage, const void *p);
bool tuzPoolPageMark(xpoolpage *pPage, ptr p);
size_t tuzPoolPageSweep(xpoolpage *pPage);
size_t tuzPoolPageFreeMarked(xpoolpage *pPage);
size_t tuzPoolPageReset(xpoolpage *pPage);
void tuzPoolPageGetInfo(const xpoolpage *pPage, xpoolpageinfo *pInfo);

bool tuzPoolInit(xpool *pPool, size_t iItemSize);
bool tuzPoolInitAligned(xpool *pPool, size_t iItemSize, size_t iAlignment);
bool tuzPoolInitLayout(xpool *pPool, size_t iItemSize, size_t iAlignment, size_t iPageCapacity);
xpool *tuzPoolCreate(size_t iItemSize);
xpool *tuzPoolCreateAligned(size_t iItemSize, size_t iAlignment);
xpool *tuzPoolCreateLayout(size_t iItemSize, size_t iAlignment, size_t iPageCapacity);
void tuzPoolUnit(xpool *pPool);
void tuzPoolDestroy(xpool *pPool);
ptr tuzPoolAlloc(xpool *pPool);
ptr tuzPoolCalloc(xpool *pPool);
bool tuzPoolFree(xpool *pPool, ptr p);
bool tuzPoolOwns(const xpool *pPool, const void *p);
bool tuzPoolMark(xpool *pPool, ptr p);
size_t tuzPoolSweep(xpool *pPool);
size_t tuzPoolFreeMarked(xpool *pPool);
size_t tuzPoolReset(xpool *pPool);
size_t tuzPoolTrim(xpool *pPool, size_t iRetain);
void tuzPoolSetRetain(xpool *pPool, size_t iRetain);
void tuzPoolGet(const xpool *pPool, xpoolinfo *pInfo);
size_t tuzPoolVisit(xpool *pPool, xpoolvisitor pVisitor, ptr pUserData);

bool tuzMemPoolInit(xmempool *pPool, size_t iCutoff);
xmempool *tuzMemPoolCreate(size_t iCutoff);
void tuzMemPoolUnit(xmempool *pPool);
void tuzMemPoolDestroy(xmempool *pPool);
ptr tuzMemPoolAlloc(xmempool *pPool, size_t iSize);
ptr tuzMemPoolAllocAligned(xmempool *pPool, size_t iSize, size_t iAlignment);
ptr tuzMemPoolCalloc(xmempool *pPool, size_t iCount, size_t iSize);
ptr tuzMemPoolRealloc(xmempool *pPool, ptr p, size_t iSize);
bool tuzMemPoolFree(xmempool *pPool, ptr p);
size_t tuzMemPoolSize(const xmempool *pPool, const void *p);
bool tuzMemPoolOwns(const xmempool *pPool, const void *p);
bool tuzMemPoolMark(xmempool *pPool, ptr p);
size_t tuzMemPoolSweep(xmempool *pPool);
size_t tuzMemPoolFreeMarked(xmempool *pPool);
size_t tuzMemPoolReset(xmempool *pPool);
size_t tuzMemPoolTrim(xmempool *pPool, size_t iRetain);
void tuzMemPoolGet(const xmempool *pPool, xmempoolinfo *pInfo);
size_t tuzMemPoolVisit(xmempool *pPool, xmempoolvisitor pVisitor, ptr pUserData);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_POOL */

#endif
