/* Last-in-first-out stacks of fixed-size items sharing one interface shape
 * (Init, Create, Unit, Destroy, Clear, Get from the bottom, Peek from the top,
 * Top, Add, Push, Pop) over different storage: xstack and xptrstack are
 * growable arrays (items move when they grow), xfixedstack and xptrfixedstack
 * use one fixed buffer, owned or borrowed, and xblockstack grows by whole
 * blocks so an item keeps its address while it is live. Pointer stacks store
 * pointer values and never own their targets. */
#ifndef TUZ_STACK_H
#define TUZ_STACK_H

#include <tuz/array.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_STACK
#define TUZ_FEATURE_STACK 1
#endif
#else
#if defined(TUZ_FEATURE_STACK) && !defined(TUZ_FEATURE_ARRAY)
#error "TUZ_FEATURE_STACK requires array"
#endif
#endif

#ifdef TUZ_FEATURE_STACK

TUZ_BEGIN_DECLS

#define TUZ_BLOCK_STACK_BYTES_DEFAULT 16384
#define TUZ_BLOCK_STACK_ITEMS_MAX 256

typedef xarray xstack;
typedef xarray xptrstack;   /* ItemSize 8: pointer values, NULL allowed */

typedef struct xfixedstack {
    bytes Data;        /* the buffer */
    ptr Allocation;    /* Data when the stack owns it, NULL when borrowed */
    size_t ItemSize;
    size_t Count;
    size_t Capacity;
} xfixedstack;

typedef xfixedstack xptrfixedstack;   /* ItemSize 8 */

typedef struct xblockstack {
    xarray Blocks;     /* block pointers; Count and Capacity for diagnostics only */
    size_t ItemSize;
    size_t Count;
    size_t Capacity;   /* Blocks.Count * BlockItems */
    size_t BlockItems;
    size_t Alignment;
} xblockstack;

bool tuzStackInit(xstack *pStack, size_t iItemSize);
bool tuzStackInitAligned(xstack *pStack, size_t iItemSize, size_t iAlignment);
xstack *tuzStackCreate(size_t iItemSize);
xstack *tuzStackCreateAligned(size_t iItemSize, size_t iAlignment);
void tuzStackUnit(xstack *pStack);
void tuzStackDestroy(xstack *pStack);
void tuzStackClear(xstack *pStack);
bool tuzStackReserve(xstack *pStack, size_t iCapacity);
bool tuzStackTrim(xstack *pStack);
ptr tuzStackGet(xstack *pStack, size_t iIndex);
const void *tuzStackConstGet(const xstack *pStack, size_t iIndex);
ptr tuzStackAdd(xstack *pStack);
bool tuzStackPush(xstack *pStack, const void *pItem);
bool tuzStackPop(xstack *pStack, void *pItem);
ptr tuzStackPeek(xstack *pStack, size_t iDepth);
const void *tuzStackConstPeek(const xstack *pStack, size_t iDepth);
ptr tuzStackTop(xstack *pStack);
const void *tuzStackConstTop(const xstack *pStack);

bool tuzPtrStackInit(xptrstack *pStack);
xptrstack *tuzPtrStackCreate(void);
void tuzPtrStackUnit(xptrstack *pStack);
void tuzPtrStackDestroy(xptrstack *pStack);
void tuzPtrStackClear(xptrstack *pStack);
bool tuzPtrStackReserve(xptrstack *pStack, size_t iCapacity);
bool tuzPtrStackTrim(xptrstack *pStack);
ptr tuzPtrStackGet(const xptrstack *pStack, size_t iIndex);
bool tuzPtrStackPush(xptrstack *pStack, ptr pValue);
bool tuzPtrStackPop(xptrstack *pStack, ptr *pValue);
ptr tuzPtrStackPeek(const xptrstack *pStack, size_t iDepth);
ptr tuzPtrStackTop(const xptrstack *pStack);

bool tuzFixedStackInit(xfixedstack *pStack, ptr pMemory, size_t iMemorySize, size_t iItemSize);
xfixedstack *tuzFixedStackCreate(size_t iCapacity, size_t iItemSize);
void tuzFixedStackUnit(xfixedstack *pStack);
void tuzFixedStackDestroy(xfixedstack *pStack);
void tuzFixedStackClear(xfixedstack *pStack);
size_t tuzFixedStackSpace(const xfixedstack *pStack);
ptr tuzFixedStackGet(xfixedstack *pStack, size_t iIndex);
const void *tuzFixedStackConstGet(const xfixedstack *pStack, size_t iIndex);
ptr tuzFixedStackAdd(xfixedstack *pStack);
bool tuzFixedStackPush(xfixedstack *pStack, const void *pItem);
bool tuzFixedStackPop(xfixedstack *pStack, void *pItem);
ptr tuzFixedStackPeek(xfixedstack *pStack, size_t iDepth);
const void *tuzFixedStackConstPeek(const xfixedstack *pStack, size_t iDepth);
ptr tuzFixedStackTop(xfixedstack *pStack);
const void *tuzFixedStackConstTop(const xfixedstack *pStack);

bool tuzPtrFixedStackInit(xptrfixedstack *pStack, ptr *pMemory, size_t iCapacity);
xptrfixedstack *tuzPtrFixedStackCreate(size_t iCapacity);
void tuzPtrFixedStackUnit(xptrfixedstack *pStack);
void tuzPtrFixedStackDestroy(xptrfixedstack *pStack);
void tuzPtrFixedStackClear(xptrfixedstack *pStack);
size_t tuzPtrFixedStackSpace(const xptrfixedstack *pStack);
ptr tuzPtrFixedStackGet(const xptrfixedstack *pStack, size_t iIndex);
bool tuzPtrFixedStackPush(xptrfixedstack *pStack, ptr pValue);
bool tuzPtrFixedStackPop(xptrfixedstack *pStack, ptr *pValue);
ptr tuzPtrFixedStackPeek(const xptrfixedstack *pStack, size_t iDepth);
ptr tuzPtrFixedStackTop(const xptrfixedstack *pStack);

bool tuzBlockStackInit(xblockstack *pStack, size_t iItemSize);
bool tuzBlockStackInitLayout(xblockstack *pStack, size_t iItemSize, size_t iAlignment, size_t iBlockItems);
xblockstack *tuzBlockStackCreate(size_t iItemSize);
xblockstack *tuzBlockStackCreateLayout(size_t iItemSize, size_t iAlignment, size_t iBlockItems);
void tuzBlockStackUnit(xblockstack *pStack);
void tuzBlockStackDestroy(xblockstack *pStack);
void tuzBlockStackClear(xblockstack *pStack);
bool tuzBlockStackReserve(xblockstack *pStack, size_t iCapacity);
bool tuzBlockStackTrim(xblockstack *pStack);
ptr tuzBlockStackGet(xblockstack *pStack, size_t iIndex);
const void *tuzBlockStackConstGet(const xblockstack *pStack, size_t iIndex);
ptr tuzBlockStackAdd(xblockstack *pStack);
bool tuzBlockStackPush(xblockstack *pStack, const void *pItem);
bool tuzBlockStackPop(xblockstack *pStack, void *pItem);
ptr tuzBlockStackPeek(xblockstack *pStack, size_t iDepth);
const void *tuzBlockStackConstPeek(const xblockstack *pStack, size_t iDepth);
ptr tuzBlockStackTop(xblockstack *pStack);
const void *tuzBlockStackConstTop(const xblockstack *pStack);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_STACK */

#endif
