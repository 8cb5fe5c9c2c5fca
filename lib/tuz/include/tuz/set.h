/* Hash sets of fixed-size items (xset) with stable item addresses, insertion
 * order, optional copy/drop lifecycle callbacks and transactional set algebra.
 * User hash and equality callbacks run inside an error boundary: a callback
 * that sets an error makes the operation fail with that error. */
#ifndef TUZ_SET_H
#define TUZ_SET_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_SET
#define TUZ_FEATURE_SET 1
#endif
#endif

#ifdef TUZ_FEATURE_SET

TUZ_BEGIN_DECLS

#define TUZ_SET_ALIGNMENT_DEFAULT 16
#define TUZ_SET_BUCKETS_MIN 16

#define TUZ_SET_FLAG_INITIALISED 0x1u
#define TUZ_SET_FLAG_ALLOCATED 0x2u
#define TUZ_SET_FLAG_CALLBACK 0x4u
#define TUZ_SET_FLAG_READING 0x8u

typedef struct xsetentry xsetentry;

typedef uint64 (*xsethash)(const void *pItem, ptr pUserData);
typedef bool (*xsetequal)(const void *pLeft, const void *pRight, ptr pUserData);
typedef bool (*xsetcopy)(ptr pTarget, const void *pSource, ptr pUserData);
typedef void (*xsetdrop)(ptr pItem, ptr pUserData);
typedef bool (*xsetvisitor)(const void *pItem, ptr pUserData);

typedef struct xset {
    xsetentry **Buckets;
    xsetentry *First;
    xsetentry *Last;
    size_t ItemSize;
    size_t ItemOffset;
    size_t Alignment;
    size_t Count;
    size_t BucketCount;
    size_t Threshold;
    uint64 Version;
    xsethash Hash;
    xsetequal Equal;
    xsetcopy Copy;
    xsetdrop Drop;
    ptr KeyUserData;
    ptr LifecycleUserData;
    uint32 Flags;
} xset;

typedef struct xsetiter {
    xset *Set;        /* NULL once ended */
    xsetentry *Next;
    uint64 Version;
    int Direction;    /* 1 forward, -1 reverse */
} xsetiter;

bool tuzSetInit(xset *pSet, size_t iItemSize);
bool tuzSetInitAligned(xset *pSet, size_t iItemSize, size_t iAlignment);
xset *tuzSetCreate(size_t iItemSize);
xset *tuzSetCreateAligned(size_t iItemSize, size_t iAlignment);
bool tuzSetSetKeyPolicy(xset *pSet, xsethash pHash, xsetequal pEqual, ptr pUserData);
bool tuzSetSetLifecycle(xset *pSet, xsetcopy pCopy, xsetdrop pDrop, ptr pUserData);
void tuzSetUnit(xset *pSet);
void tuzSetDestroy(xset *pSet);
void tuzSetClear(xset *pSet);
bool tuzSetReserve(xset *pSet, size_t iCapacity);
bool tuzSetTrim(xset *pSet);
size_t tuzSetCount(const xset *pSet);
size_t tuzSetCapacity(const xset *pSet);
const void *tuzSetGetOrAdd(xset *pSet, const void *pItem, bool *pNew);
bool tuzSetAdd(xset *pSet, const void *pItem);
const void *tuzSetGet(const xset *pSet, const void *pItem);
bool tuzSetHas(const xset *pSet, const void *pItem);
/* Stores presence in *pFound; returns false only when the lookup itself
 * failed (invalid arguments or set, or a failing hash/equality callback). */
bool tuzSetContains(const xset *pSet, const void *pItem, bool *pFound);
bool tuzSetRemove(xset *pSet, const void *pItem);
bool tuzSetTake(xset *pSet, const void *pItem, void *pValue);
size_t tuzSetVisit(xset *pSet, xsetvisitor pVisitor, ptr pUserData);
bool tuzSetIterBegin(xset *pSet, xsetiter *pIterator);
bool tuzSetIterRBegin(xset *pSet, xsetiter *pIterator);
const void *tuzSetIterNext(xsetiter *pIterator);
void tuzSetIterEnd(xsetiter *pIterator);
xset *tuzSetClone(const xset *pSet);
bool tuzSetMerge(xset *pTarget, const xset *pSource);
xset *tuzSetUnion(const xset *pLeft, const xset *pRight);
xset *tuzSetIntersection(const xset *pLeft, const xset *pRight);
xset *tuzSetDifference(const xset *pLeft, const xset *pRight);
xset *tuzSetSymmetricDifference(const xset *pLeft, const xset *pRight);
bool tuzSetIsSubset(const xset *pLeft, const xset *pRight, bool bProper);
bool tuzSetIsSuperset(const xset *pLeft, const xset *pRight, bool bProper);
bool tuzSetIsDisjoint(const xset *pLeft, const xset *pRight);
bool tuzSetEqual(const xset *pLeft, const xset *pRight);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_SET */

#endif
