/* Growable contiguous arrays of fixed-size items (xarray) and of borrowed
 * pointers (xptrarray). Items are copied in and out as bytes; the array never
 * owns what an item points to. Byte buffers, stacks and slot maps store their
 * data in the same machinery. */
#ifndef TUZ_ARRAY_H
#define TUZ_ARRAY_H

#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_ARRAY
#define TUZ_FEATURE_ARRAY 1
#endif
#endif

#ifdef TUZ_FEATURE_ARRAY

TUZ_BEGIN_DECLS

#define TUZ_ARRAY_ALIGNMENT_DEFAULT 16

typedef struct xarray {
    bytes Data;       /* item 0; NULL while Capacity is 0 */
    ptr Allocation;   /* the block that is freed; Data when Alignment <= 16 */
    size_t ItemSize;
    size_t Count;
    size_t Capacity;
    size_t Alignment;
} xarray;

/* An xarray whose items are pointer values. */
typedef xarray xptrarray;

typedef int (*xarraycompare)(const void *pLeft, const void *pRight);

bool tuzArrayInit(xarray *pArray, size_t iItemSize);
bool tuzArrayInitAligned(xarray *pArray, size_t iItemSize, size_t iAlignment);
xarray *tuzArrayCreate(size_t iItemSize);
xarray *tuzArrayCreateAligned(size_t iItemSize, size_t iAlignment);
void tuzArrayUnit(xarray *pArray);
void tuzArrayDestroy(xarray *pArray);
void tuzArrayClear(xarray *pArray);
bool tuzArrayReserve(xarray *pArray, size_t iCapacity);
bool tuzArrayResize(xarray *pArray, size_t iCount);
bool tuzArrayTrim(xarray *pArray);
ptr tuzArrayGet(xarray *pArray, size_t iIndex);
const void *tuzArrayConstGet(const xarray *pArray, size_t iIndex);
ptr tuzArrayAdd(xarray *pArray, size_t iCount);
ptr tuzArrayInsertSpace(xarray *pArray, size_t iIndex, size_t iCount);
bool tuzArrayPush(xarray *pArray, const void *pItem);
bool tuzArrayAppend(xarray *pArray, const void *pItems, size_t iCount);
bool tuzArrayInsert(xarray *pArray, size_t iIndex, const void *pItems, size_t iCount);
bool tuzArraySet(xarray *pArray, size_t iIndex, const void *pItem);
bool tuzArrayRemove(xarray *pArray, size_t iIndex, size_t iCount);
bool tuzArrayRemoveSwap(xarray *pArray, size_t iIndex);
bool tuzArrayPop(xarray *pArray, void *pItem);
bool tuzArraySwap(xarray *pArray, size_t iLeft, size_t iRight);
bool tuzArrayReverse(xarray *pArray);
bool tuzArraySort(xarray *pArray, xarraycompare pCompare);
size_t tuzArrayFind(const xarray *pArray, const void *pItem);
size_t tuzArrayFindBy(const xarray *pArray, const void *pKey, xarraycompare pCompare);
size_t tuzArrayBSearch(const xarray *pArray, const void *pKey, xarraycompare pCompare);

bool tuzPtrArrayInit(xptrarray *pArray);
xptrarray *tuzPtrArrayCreate(void);
void tuzPtrArrayUnit(xptrarray *pArray);
void tuzPtrArrayDestroy(xptrarray *pArray);
void tuzPtrArrayClear(xptrarray *pArray);
bool tuzPtrArrayReserve(xptrarray *pArray, size_t iCapacity);
bool tuzPtrArrayResize(xptrarray *pArray, size_t iCount);
bool tuzPtrArrayTrim(xptrarray *pArray);
bool tuzPtrArrayReverse(xptrarray *pArray);
bool tuzPtrArraySwap(xptrarray *pArray, size_t iLeft, size_t iRight);
bool tuzPtrArraySort(xptrarray *pArray, xarraycompare pCompare);
bool tuzPtrArrayRemove(xptrarray *pArray, size_t iIndex, size_t iCount);
bool tuzPtrArrayRemoveSwap(xptrarray *pArray, size_t iIndex);
ptr *tuzPtrArrayData(xptrarray *pArray);
ptr const *tuzPtrArrayConstData(const xptrarray *pArray);
ptr tuzPtrArrayGet(const xptrarray *pArray, size_t iIndex);
bool tuzPtrArraySet(xptrarray *pArray, size_t iIndex, ptr pValue);
bool tuzPtrArrayPush(xptrarray *pArray, ptr pValue);
bool tuzPtrArrayInsert(xptrarray *pArray, size_t iIndex, ptr pValue);
bool tuzPtrArrayAppend(xptrarray *pArray, ptr const *pValues, size_t iCount);
bool tuzPtrArrayInsertMany(xptrarray *pArray, size_t iIndex, ptr const *pValues, size_t iCount);
bool tuzPtrArrayPop(xptrarray *pArray, ptr *pValue);
size_t tuzPtrArrayFind(const xptrarray *pArray, const void *pValue);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_ARRAY */

#endif
