/* Array stacks (xstack, xptrstack) and fixed-buffer stacks (xfixedstack,
 * xptrfixedstack). The array stacks are xarray records and run on the array
 * machinery, its growth policy and its aliasing rules included; the fixed
 * stacks never grow, refuse a push when full (AGAIN) and keep item addresses
 * for as long as the buffer lives. Block stacks are in block_stack.cpp. */
#include <tuz/stack.h>

#include <tuz/memory.h>

#include <cstring>

#include "containers/array_internal.h"
#include "core/error_internal.h"

namespace {

/* ---- Array stacks --------------------------------------------------------- */

// Address of the item depth below the top of a checked array or fixed
// stack, or NULL with the index preset.
template <class Stack>
bytes peek(const Stack *s, size_t depth)
{
    if (depth >= s->Count) {
        tuzRaiseRange();
        return nullptr;
    }
    return s->Data + (s->Count - 1 - depth) * s->ItemSize;
}

bool ptrStackCheck(const xptrstack *s)
{
    if (!tuzArrayCheck(s))
        return false;
    if (s->ItemSize != sizeof(ptr)) {
        tuzRaiseState();
        return false;
    }
    return true;
}

ptr loadPtr(const void *slot)
{
    ptr value = nullptr;
    if (slot)
        memcpy(&value, slot, sizeof value);
    return value;
}

/* ---- Fixed stacks --------------------------------------------------------- */

bool fixedCheck(const xfixedstack *s)
{
    if (!s) {
        tuzRaiseArgument();
        return false;
    }
    size_t size = 0;
    uintptr_t end = 0;
    const bool ok = s->Data && s->ItemSize != 0 && s->Capacity != 0 && s->Capacity >= s->Count &&
                    !__builtin_mul_overflow(s->ItemSize, s->Capacity, &size) &&
                    !__builtin_add_overflow((uintptr_t)s->Data, size, &end) &&
                    (!s->Allocation || s->Allocation == s->Data);
    if (!ok)
        tuzRaiseState();
    return ok;
}

bool ptrFixedCheck(const xptrfixedstack *s)
{
    if (!s) {
        tuzRaiseArgument();
        return false;
    }
    if (s->ItemSize != sizeof(ptr)) {
        tuzRaiseState();
        return false;
    }
    return fixedCheck(s);
}

inline size_t bufferBytes(const xfixedstack *s) { return s->ItemSize * s->Capacity; }

bytes fixedItem(const xfixedstack *s, size_t index)
{
    if (index >= s->Count) {
        tuzRaiseRange();
        return nullptr;
    }
    return s->Data + index * s->ItemSize;
}

bytes fixedAdd(xfixedstack *s)
{
    if (s->Count == s->Capacity) {
        tuzRaiseAgain();
        return nullptr;
    }
    return s->Data + s->Count++ * s->ItemSize;
}

// A push source: any readable item outside the buffer, or exactly one of the
// live items.
bool fixedSourceValid(const xfixedstack *s, const void *item)
{
    if (!item || !tuzMemRangeValid(item, s->ItemSize)) {
        tuzRaiseArgument();
        return false;
    }
    if (!tuzMemRangesOverlap(item, s->ItemSize, s->Data, bufferBytes(s)))
        return true;
    const uintptr_t off = (uintptr_t)item - (uintptr_t)s->Data;
    if ((uintptr_t)item >= (uintptr_t)s->Data && off % s->ItemSize == 0 && off / s->ItemSize < s->Count)
        return true;
    tuzRaiseArgument();
    return false;
}

bool fixedPush(xfixedstack *s, const void *item)
{
    if (!fixedSourceValid(s, item))
        return false;
    bytes slot = fixedAdd(s);
    if (!slot)
        return false;
    memcpy(slot, item, s->ItemSize);
    return true;
}

bool fixedPop(xfixedstack *s, void *out)
{
    if (out && tuzMemRangesOverlap(out, s->ItemSize, s->Data, bufferBytes(s))) {
        tuzRaiseArgument();
        return false;
    }
    if (s->Count == 0) {
        tuzRaiseRange();
        return false;
    }
    s->Count--;
    if (out)
        memcpy(out, s->Data + s->Count * s->ItemSize, s->ItemSize);
    return true;
}

bool fixedInit(xfixedstack *s, ptr memory, size_t memorySize, size_t itemSize)
{
    if (!s || !memory || itemSize == 0 || itemSize > memorySize || !tuzMemRangeValid(memory, memorySize) ||
        tuzMemRangesOverlap(s, sizeof *s, memory, memorySize)) {
        tuzRaiseArgument();
        return false;
    }
    *s = xfixedstack{};
    s->Data = (bytes)memory;
    s->ItemSize = itemSize;
    s->Capacity = memorySize / itemSize;
    return true;
}

xfixedstack *fixedCreate(size_t capacity, size_t itemSize)
{
    if (capacity == 0 || itemSize == 0) {
        tuzRaiseArgument();
        return nullptr;
    }
    size_t size = 0;
    if (__builtin_mul_overflow(capacity, itemSize, &size)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    auto *s = (xfixedstack *)tuzMallocAt(sizeof(xfixedstack), TUZ_HERE);
    if (!s)
        return nullptr;
    void *buffer = tuzMallocAt(size, TUZ_HERE);
    if (!buffer) {
        tuzFreeAt(s, TUZ_HERE);
        return nullptr;
    }
    *s = xfixedstack{};
    s->Data = (bytes)buffer;
    s->Allocation = buffer;
    s->ItemSize = itemSize;
    s->Capacity = capacity;
    return s;
}

void fixedUnit(xfixedstack *s)
{
    if (s->Allocation && s->Allocation == s->Data)
        tuzFreeAt(s->Allocation, TUZ_HERE);
    *s = xfixedstack{};
}

}  // namespace

extern "C" {

/* ---- xstack ---------------------------------------------------------------- */

bool tuzStackInit(xstack *pStack, size_t iItemSize) { return tuzArrayInit(pStack, iItemSize); }

bool tuzStackInitAligned(xstack *pStack, size_t iItemSize, size_t iAlignment)
{
    return tuzArrayInitAligned(pStack, iItemSize, iAlignment);
}

xstack *tuzStackCreate(size_t iItemSize) { return tuzArrayCreate(iItemSize); }

xstack *tuzStackCreateAligned(size_t iItemSize, size_t iAlignment)
{
    return tuzArrayCreateAligned(iItemSize, iAlignment);
}

void tuzStackUnit(xstack *pStack) { tuzArrayUnit(pStack); }
void tuzStackDestroy(xstack *pStack) { tuzArrayDestroy(pStack); }
void tuzStackClear(xstack *pStack) { tuzArrayClear(pStack); }
bool tuzStackReserve(xstack *pStack, size_t iCapacity) { return tuzArrayReserve(pStack, iCapacity); }
bool tuzStackTrim(xstack *pStack) { return tuzArrayTrim(pStack); }
ptr tuzStackGet(xstack *pStack, size_t iIndex) { return tuzArrayGet(pStack, iIndex); }
const void *tuzStackConstGet(const xstack *pStack, size_t iIndex) { return tuzArrayConstGet(pStack, iIndex); }
ptr tuzStackAdd(xstack *pStack) { return tuzArrayAdd(pStack, 1); }
bool tuzStackPush(xstack *pStack, const void *pItem) { return tuzArrayPush(pStack, pItem); }
bool tuzStackPop(xstack *pStack, void *pItem) { return tuzArrayPop(pStack, pItem); }

ptr tuzStackPeek(xstack *pStack, size_t iDepth) { return (ptr)tuzStackConstPeek(pStack, iDepth); }

const void *tuzStackConstPeek(const xstack *pStack, size_t iDepth)
{
    return tuzArrayCheck(pStack) ? peek(pStack, iDepth) : nullptr;
}

ptr tuzStackTop(xstack *pStack) { return (ptr)tuzStackConstPeek(pStack, 0); }
const void *tuzStackConstTop(const xstack *pStack) { return tuzStackConstPeek(pStack, 0); }

/* ---- xptrstack ------------------------------------------------------------- */

bool tuzPtrStackInit(xptrstack *pStack) { return tuzArrayInit(pStack, sizeof(ptr)); }
xptrstack *tuzPtrStackCreate(void) { return tuzArrayCreate(sizeof(ptr)); }
void tuzPtrStackUnit(xptrstack *pStack) { tuzArrayUnit(pStack); }
void tuzPtrStackDestroy(xptrstack *pStack) { tuzArrayDestroy(pStack); }

void tuzPtrStackClear(xptrstack *pStack)
{
    if (ptrStackCheck(pStack))
        pStack->Count = 0;
}

bool tuzPtrStackReserve(xptrstack *pStack, size_t iCapacity)
{
    return ptrStackCheck(pStack) && tuzArrayGrow(pStack, iCapacity);
}

bool tuzPtrStackTrim(xptrstack *pStack) { return ptrStackCheck(pStack) && tuzArrayTrim(pStack); }

ptr tuzPtrStackGet(const xptrstack *pStack, size_t iIndex)
{
    return ptrStackCheck(pStack) ? loadPtr(tuzArrayConstGet(pStack, iIndex)) : nullptr;
}

bool tuzPtrStackPush(xptrstack *pStack, ptr pValue)
{
    if (!ptrStackCheck(pStack))
        return false;
    void *slot = tuzArrayAdd(pStack, 1);
    if (!slot)
        return false;
    memcpy(slot, &pValue, sizeof pValue);
    return true;
}

bool tuzPtrStackPop(xptrstack *pStack, ptr *pValue)
{
    if (!ptrStackCheck(pStack))
        return false;
    const void *top = peek(pStack, 0);
    if (!top)
        return false;
    if (pValue)
        *pValue = loadPtr(top);
    pStack->Count--;
    return true;
}

ptr tuzPtrStackPeek(const xptrstack *pStack, size_t iDepth)
{
    return ptrStackCheck(pStack) ? loadPtr(peek(pStack, iDepth)) : nullptr;
}

ptr tuzPtrStackTop(const xptrstack *pStack) { return tuzPtrStackPeek(pStack, 0); }

/* ---- xfixedstack ----------------------------------------------------------- */

bool tuzFixedStackInit(xfixedstack *pStack, ptr pMemory, size_t iMemorySize, size_t iItemSize)
{
    return fixedInit(pStack, pMemory, iMemorySize, iItemSize);
}

xfixedstack *tuzFixedStackCreate(size_t iCapacity, size_t iItemSize) { return fixedCreate(iCapacity, iItemSize); }

void tuzFixedStackUnit(xfixedstack *pStack)
{
    if (pStack)
        fixedUnit(pStack);
}

void tuzFixedStackDestroy(xfixedstack *pStack)
{
    if (!pStack)
        return;
    fixedUnit(pStack);
    tuzFreeAt(pStack, TUZ_HERE);
}

void tuzFixedStackClear(xfixedstack *pStack)
{
    if (fixedCheck(pStack))
        pStack->Count = 0;
}

size_t tuzFixedStackSpace(const xfixedstack *pStack)
{
    return fixedCheck(pStack) ? pStack->Capacity - pStack->Count : 0;
}

ptr tuzFixedStackGet(xfixedstack *pStack, size_t iIndex) { return (ptr)tuzFixedStackConstGet(pStack, iIndex); }

const void *tuzFixedStackConstGet(const xfixedstack *pStack, size_t iIndex)
{
    return fixedCheck(pStack) ? fixedItem(pStack, iIndex) : nullptr;
}

ptr tuzFixedStackAdd(xfixedstack *pStack) { return fixedCheck(pStack) ? fixedAdd(pStack) : nullptr; }

bool tuzFixedStackPush(xfixedstack *pStack, const void *pItem)
{
    return fixedCheck(pStack) && fixedPush(pStack, pItem);
}

bool tuzFixedStackPop(xfixedstack *pStack, void *pItem) { return fixedCheck(pStack) && fixedPop(pStack, pItem); }

ptr tuzFixedStackPeek(xfixedstack *pStack, size_t iDepth) { return (ptr)tuzFixedStackConstPeek(pStack, iDepth); }

const void *tuzFixedStackConstPeek(const xfixedstack *pStack, size_t iDepth)
{
    return fixedCheck(pStack) ? peek(pStack, iDepth) : nullptr;
}

ptr tuzFixedStackTop(xfixedstack *pStack) { return (ptr)tuzFixedStackConstPeek(pStack, 0); }
const void *tuzFixedStackConstTop(const xfixedstack *pStack) { return tuzFixedStackConstPeek(pStack, 0); }

/* ---- xptrfixedstack -------------------------------------------------------- */

bool tuzPtrFixedStackInit(xptrfixedstack *pStack, ptr *pMemory, size_t iCapacity)
{
    if (!pStack || !pMemory || iCapacity == 0) {
        tuzRaiseArgument();
        return false;
    }
    if (iCapacity >= ((size_t)1 << 61)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    return fixedInit(pStack, pMemory, iCapacity * sizeof(ptr), sizeof(ptr));
}

xptrfixedstack *tuzPtrFixedStackCreate(size_t iCapacity) { return fixedCreate(iCapacity, sizeof(ptr)); }

void tuzPtrFixedStackUnit(xptrfixedstack *pStack)
{
    if (pStack && ptrFixedCheck(pStack))
        fixedUnit(pStack);
}

void tuzPtrFixedStackDestroy(xptrfixedstack *pStack)
{
    if (!pStack || !ptrFixedCheck(pStack))
        return;
    fixedUnit(pStack);
    tuzFreeAt(pStack, TUZ_HERE);
}

void tuzPtrFixedStackClear(xptrfixedstack *pStack)
{
    if (ptrFixedCheck(pStack))
        pStack->Count = 0;
}

size_t tuzPtrFixedStackSpace(const xptrfixedstack *pStack)
{
    return ptrFixedCheck(pStack) ? pStack->Capacity - pStack->Count : 0;
}

ptr tuzPtrFixedStackGet(const xptrfixedstack *pStack, size_t iIndex)
{
    return ptrFixedCheck(pStack) ? loadPtr(fixedItem(pStack, iIndex)) : nullptr;
}

bool tuzPtrFixedStackPush(xptrfixedstack *pStack, ptr pValue)
{
    return ptrFixedCheck(pStack) && fixedPush(pStack, &pValue);
}

bool tuzPtrFixedStackPop(xptrfixedstack *pStack, ptr *pValue)
{
    ptr value = nullptr;
    if (!ptrFixedCheck(pStack) || !fixedPop(pStack, &value))
        return false;
    if (pValue)
        *pValue = value;
    return true;
}

ptr tuzPtrFixedStackPeek(const xptrfixedstack *pStack, size_t iDepth)
{
    return ptrFixedCheck(pStack) ? loadPtr(peek(pStack, iDepth)) : nullptr;
}

ptr tuzPtrFixedStackTop(const xptrfixedstack *pStack) { return tuzPtrFixedStackPeek(pStack, 0); }

}  // extern "C"
