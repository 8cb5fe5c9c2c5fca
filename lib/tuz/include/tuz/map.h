/* Hash maps from byte-string keys to fixed-size value slots (xmap). Each pair
 * lives in its own heap entry, so key and value addresses never move while the
 * pair is present; iteration follows insertion order. Integer maps (xintmap)
 * keep signed 64-bit keys in ascending order in an owning AVL tree whose pool
 * slots hold the values, equally stable. */
#ifndef TUZ_MAP_H
#define TUZ_MAP_H

#include <tuz/avl.h>
#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_MAP
#define TUZ_FEATURE_MAP 1
#endif
#ifndef TUZ_FEATURE_INT_MAP
#define TUZ_FEATURE_INT_MAP 1
#endif
#else
#if defined(TUZ_FEATURE_INT_MAP) && !defined(TUZ_FEATURE_AVL)
#error "TUZ_FEATURE_INT_MAP requires avl"
#endif
#endif

#ifdef TUZ_FEATURE_MAP

TUZ_BEGIN_DECLS

#define TUZ_MAP_ALIGNMENT_DEFAULT 16
#define TUZ_MAP_BUCKETS_MIN 16

#define TUZ_MAP_FLAG_INITIALISED 0x1u
#define TUZ_MAP_FLAG_CALLBACK 0x2u
#define TUZ_MAP_FLAG_VISIT 0x4u
#define TUZ_MAP_FLAG_REVERSE_DROP 0x8u

typedef struct xmapentry xmapentry;

typedef uint64 (*xmaphash)(xbytesview Key, ptr pUserData);
typedef bool (*xmapequal)(xbytesview Left, xbytesview Right, ptr pUserData);
typedef void (*xmapdrop)(xbytesview Key, ptr pValue, ptr pUserData);
typedef bool (*xmapinit)(xbytesview Key, ptr pValue, ptr pUserData);
typedef bool (*xmapvisitor)(xbytesview Key, ptr pValue, ptr pUserData);

typedef struct xmap {
    xmapentry **Buckets;
    xmapentry *First;
    xmapentry *Last;
    size_t ValueSize;
    size_t ValueOffset;
    size_t KeyOffset;
    size_t Alignment;
    size_t Count;
    size_t BucketCount;
    size_t Threshold;
    uint64 Version;
    xmaphash Hash;
    xmapequal Equal;
    xmapdrop Drop;
    ptr KeyUserData;
    ptr DropUserData;
    uint32 Flags;
} xmap;

typedef struct xmapiter {
    xmap *Map;        /* NULL once ended */
    xmapentry *Next;
    uint64 Version;
    int Direction;    /* 1 forward, -1 reverse */
} xmapiter;

bool tuzMapInit(xmap *pMap, size_t iValueSize);
bool tuzMapInitAligned(xmap *pMap, size_t iValueSize, size_t iAlignment);
xmap *tuzMapCreate(size_t iValueSize);
xmap *tuzMapCreateAligned(size_t iValueSize, size_t iAlignment);
bool tuzMapSetKeyPolicy(xmap *pMap, xmaphash pHash, xmapequal pEqual, ptr pUserData);
bool tuzMapSetDrop(xmap *pMap, xmapdrop pDrop, ptr pUserData);
void tuzMapUnit(xmap *pMap);
void tuzMapDestroy(xmap *pMap);
void tuzMapClear(xmap *pMap);
bool tuzMapReserve(xmap *pMap, size_t iCapacity);
bool tuzMapTrim(xmap *pMap);
size_t tuzMapCount(const xmap *pMap);
size_t tuzMapCapacity(const xmap *pMap);
ptr tuzMapGetOrAdd(xmap *pMap, xbytesview Key, bool *pNew);
ptr tuzMapGetOrInit(xmap *pMap, xbytesview Key, xmapinit pInit, ptr pUserData, bool *pNew);
bool tuzMapSet(xmap *pMap, xbytesview Key, const void *pValue);
bool tuzMapSetPtr(xmap *pMap, xbytesview Key, ptr pValue);
ptr tuzMapGet(xmap *pMap, xbytesview Key);
const void *tuzMapConstGet(const xmap *pMap, xbytesview Key);
ptr tuzMapGetPtr(const xmap *pMap, xbytesview Key);
bool tuzMapHas(const xmap *pMap, xbytesview Key);
bool tuzMapStoredKey(const xmap *pMap, xbytesview Key, xbytesview *pStoredKey);
bool tuzMapRemove(xmap *pMap, xbytesview Key);
bool tuzMapTake(xmap *pMap, xbytesview Key, void *pValue);
bool tuzMapTakePtr(xmap *pMap, xbytesview Key, ptr *pValue);
size_t tuzMapVisit(xmap *pMap, xmapvisitor pVisitor, ptr pUserData);
bool tuzMapIterBegin(xmap *pMap, xmapiter *pIterator);
bool tuzMapIterRBegin(xmap *pMap, xmapiter *pIterator);
/* Restarts an iterator, ended or not, at the first pair in insertion order. */
bool tuzMapIterReset(xmap *pMap, xmapiter *pIterator);
ptr tuzMapIterNext(xmapiter *pIterator, xbytesview *pKey);
void tuzMapIterEnd(xmapiter *pIterator);
bool tuzMapReverseDropSet(xmap *pMap, bool bEnable);
bool tuzMapReverseDropGet(const xmap *pMap);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_MAP */

#ifdef TUZ_FEATURE_INT_MAP

TUZ_BEGIN_DECLS

#define TUZ_INT_MAP_ALIGNMENT_DEFAULT 16

/* Releases what a value owns; must not call the same map. */
typedef void (*xintmapdrop)(int64 iKey, ptr pValue, ptr pUserData);
/* Fills a new zero-filled value; on failure cleans up and sets the current error. */
typedef bool (*xintmapinit)(int64 iKey, ptr pValue, ptr pUserData);
/* May query the map and change values, not add or remove keys; false stops. */
typedef bool (*xintmapvisitor)(int64 iKey, ptr pValue, ptr pUserData);

typedef struct xintmap {
    xavltree Tree;       /* items: the int64 key, then the value at ValueOffset */
    size_t ValueSize;
    size_t ValueOffset;
    size_t Alignment;
    xintmapdrop Drop;
    ptr UserData;
    uint32 Flags;
} xintmap;

typedef struct xintmapiter {
    xintmap *Map;        /* NULL once ended */
    xavltreeiter Base;
} xintmapiter;

bool tuzIntMapInit(xintmap *pMap, size_t iValueSize);
bool tuzIntMapInitAligned(xintmap *pMap, size_t iValueSize, size_t iAlignment);
xintmap *tuzIntMapCreate(size_t iValueSize);
xintmap *tuzIntMapCreateAligned(size_t iValueSize, size_t iAlignment);
bool tuzIntMapSetDrop(xintmap *pMap, xintmapdrop pDrop, ptr pUserData);
void tuzIntMapUnit(xintmap *pMap);
void tuzIntMapDestroy(xintmap *pMap);
void tuzIntMapClear(xintmap *pMap);
size_t tuzIntMapTrim(xintmap *pMap, size_t iRetainEmpty);
size_t tuzIntMapCount(const xintmap *pMap);
ptr tuzIntMapGetOrAdd(xintmap *pMap, int64 iKey, bool *pNew);
ptr tuzIntMapGetOrInit(xintmap *pMap, int64 iKey, xintmapinit pInit, ptr pUserData, bool *pNew);
bool tuzIntMapSet(xintmap *pMap, int64 iKey, const void *pValue);
bool tuzIntMapSetPtr(xintmap *pMap, int64 iKey, ptr pValue);
ptr tuzIntMapGet(xintmap *pMap, int64 iKey);
const void *tuzIntMapConstGet(const xintmap *pMap, int64 iKey);
ptr tuzIntMapGetPtr(const xintmap *pMap, int64 iKey);
bool tuzIntMapHas(const xintmap *pMap, int64 iKey);
bool tuzIntMapRemove(xintmap *pMap, int64 iKey);
bool tuzIntMapTake(xintmap *pMap, int64 iKey, void *pValue);
bool tuzIntMapTakePtr(xintmap *pMap, int64 iKey, ptr *pValue);
ptr tuzIntMapFirst(xintmap *pMap, int64 *pKey);
ptr tuzIntMapLast(xintmap *pMap, int64 *pKey);
ptr tuzIntMapLowerBound(xintmap *pMap, int64 iKey, int64 *pActualKey);
ptr tuzIntMapUpperBound(xintmap *pMap, int64 iKey, int64 *pActualKey);
size_t tuzIntMapVisit(xintmap *pMap, xintmapvisitor pVisitor, ptr pUserData);
bool tuzIntMapIterBegin(xintmap *pMap, xintmapiter *pIterator);
bool tuzIntMapIterRBegin(xintmap *pMap, xintmapiter *pIterator);
bool tuzIntMapIterFrom(xintmap *pMap, int64 iKey, xintmapiter *pIterator);
bool tuzIntMapIterRFrom(xintmap *pMap, int64 iKey, xintmapiter *pIterator);
ptr tuzIntMapIterNext(xintmapiter *pIterator, int64 *pKey);
void tuzIntMapIterEnd(xintmapiter *pIterator);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_INT_MAP */

#endif
