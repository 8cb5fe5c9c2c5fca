/* Growable arrays of fixed-size items and their pointer-array face.
 * Every operation validates the record first and finishes all checks and the
 * only (re)allocation before the first item moves, so a failure leaves the
 * array as it was. Byte buffers and slot maps run on the same functions
 * through array_internal.h. */
#include "containers/array_internal.h"

#include <tuz/memory.h>

#include <cstdlib>
#include <cstring>

#include "core/bytes.h"
#include "core/error_internal.h"

namespace {

constexpr size_t kMinCapacity = 8;
constexpr size_t kPlainAlignment = 16;
constexpr size_t kSwapChunk = 256;

using tuz::core::isPowerOfTwo;

bool mulOverflows(size_t a, size_t b, size_t *out) { return __builtin_mul_overflow(a, b, out); }
bool addOverflows(size_t a, size_t b, size_t *out) { return __builtin_add_overflow(a, b, out); }

bytes itemAt(const xarray *a, size_t index) { return a->Data + index * a->ItemSize; }

bool layoutValid(size_t itemSize, size_t alignment)
{
    return itemSize != 0 && isPowerOfTwo(alignment) && itemSize % alignment == 0;
}

bool requirePtrArray(const xarray *a)
{
    if (!a) {
        tuzRaiseArgument();
        return false;
    }
    if (a->ItemSize != sizeof(void *)) {
        tuzRaiseState();
        return false;
    }
    return true;
}

// The one-item paths' own check: true only for a record that tuzArrayCheck
// accepts, with plain alignment and storage present; *blockBytes receives
// ItemSize * Capacity. Anything else goes through the full check, which gives
// the answer for a bad record.
inline bool plainRecordValid(const xarray *a, size_t *blockBytes)
{
    const size_t al = a->Alignment;
    const uintptr_t data = (uintptr_t)a->Data;
    size_t bytesUsed = 0;
    uintptr_t end = 0;
    return a->ItemSize != 0 && a->Count <= a->Capacity && al - 1 < kPlainAlignment && (al & (al - 1)) == 0 &&
           data != 0 && a->Data == a->Allocation && (data & (al - 1)) == 0 &&
           !mulOverflows(a->ItemSize, a->Capacity, &bytesUsed) && !addOverflows(data, bytesUsed, &end) &&
           (*blockBytes = bytesUsed, true);
}

// One item copied with a fixed-size move for the common item sizes.
inline void copyItem(void *to, const void *from, size_t size)
{
    switch (size) {
    case 1: memcpy(to, from, 1); break;
    case 2: memcpy(to, from, 2); break;
    case 4: memcpy(to, from, 4); break;
    case 8: memcpy(to, from, 8); break;
    case 16: memcpy(to, from, 16); break;
    default: memcpy(to, from, size); break;
    }
}

// A one-item range [p, p + size) that does not wrap and lies outside the
// block [base, base + blockBytes).
inline bool outsideBlock(const void *item, size_t size, const xarray *a, size_t blockBytes)
{
    const uintptr_t p = (uintptr_t)item, base = (uintptr_t)a->Data;
    return item && p + size > p && (p + size <= base || p >= base + blockBytes);
}

// Quick test for the usual one-item source or destination: a plain-aligned
// array and a range that cannot touch its block. Anything else takes the full
// source check.
bool outsideStorage(const xarray *a, const void *item)
{
    const uintptr_t p = (uintptr_t)item, end = p + a->ItemSize, base = (uintptr_t)a->Data;
    return item && a->Alignment <= kPlainAlignment && end > p &&
           (end <= base || p >= base + a->Capacity * a->ItemSize);
}

// Validated-array cores of the insertion family.
ptr openGap(xarray *a, size_t index, size_t count)
{
    if (count == 0) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (index > a->Count) {
        tuzRaiseRange();
        return nullptr;
    }
    size_t total = 0;
    if (addOverflows(a->Count, count, &total)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    if (!tuzArrayGrow(a, total))
        return nullptr;
    bytes gap = itemAt(a, index);
    if (index < a->Count)
        memmove(gap + count * a->ItemSize, gap, (a->Count - index) * a->ItemSize);
    a->Count = total;
    return gap;
}

bool insertItems(xarray *a, size_t index, const void *items, size_t count)
{
    if (index > a->Count) {
        tuzRaiseRange();
        return false;
    }
    if (count == 0)
        return true;
    size_t own = 0, total = 0;
    if (!tuzArraySourceCheck(a, items, count, true, &own))
        return false;
    if (addOverflows(a->Count, count, &total)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    if (!tuzArrayGrow(a, total))
        return false;
    const size_t at = index * a->ItemSize, len = count * a->ItemSize;
    bytes gap = a->Data + at;
    if (index < a->Count)
        memmove(gap + len, gap, (a->Count - index) * a->ItemSize);
    if (own == TUZ_NPOS) {
        memcpy(gap, items, len);
    } else if (own >= at) {
        memcpy(gap, a->Data + own + len, len);  // the source moved up with the tail
    } else if (own + len <= at) {
        memcpy(gap, a->Data + own, len);
    } else {
        // The source straddles the insertion point: its head stayed, its tail moved up.
        size_t head = at - own;
        memcpy(gap, a->Data + own, head);
        memcpy(gap + head, a->Data + at + len, len - head);
    }
    a->Count = total;
    return true;
}

bool pushChecked(xarray *a, const void *item);
bool popChecked(xarray *a, void *item);

}  // namespace

extern "C" {

bool tuzArrayCheck(const xarray *a)
{
    if (!a) {
        tuzRaiseArgument();
        return false;
    }
    bool ok = a->ItemSize != 0 && a->Capacity >= a->Count && isPowerOfTwo(a->Alignment);
    if (ok && a->Capacity == 0) {
        ok = !a->Data && !a->Allocation;
    } else if (ok) {
        size_t bytesUsed = 0;
        uintptr_t data = (uintptr_t)a->Data, base = (uintptr_t)a->Allocation;
        ok = a->Data && a->Allocation && !mulOverflows(a->ItemSize, a->Capacity, &bytesUsed) &&
             (data & (a->Alignment - 1)) == 0;  // Alignment is a power of two here
        if (ok && a->Alignment <= kPlainAlignment) {
            uintptr_t end = 0;
            ok = data == base && !addOverflows(data, bytesUsed, &end);
        } else if (ok) {
            size_t span = 0;
            uintptr_t blockEnd = 0, dataEnd = 0, alignEnd = 0;
            ok = !addOverflows(bytesUsed, a->Alignment - 1, &span) &&
                 !addOverflows(base, span, &blockEnd) && !addOverflows(base, a->Alignment, &alignEnd) &&
                 base <= data && data < alignEnd && !addOverflows(data, bytesUsed, &dataEnd) &&
                 dataEnd <= blockEnd;
        }
    }
    if (!ok)
        tuzRaiseState();
    return ok;
}

bool tuzArraySetCapacity(xarray *a, size_t capacity)
{
    if (capacity == a->Capacity)
        return true;
    if (capacity < a->Count) {
        tuzRaiseRange();
        return false;
    }
    if (capacity == 0) {
        tuzFreeAt(a->Allocation, TUZ_HERE);
        a->Data = nullptr;
        a->Allocation = nullptr;
        a->Capacity = 0;
        return true;
    }
    size_t size = 0;
    if (mulOverflows(capacity, a->ItemSize, &size)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    if (a->Alignment <= kPlainAlignment) {
        void *block = tuzReallocAt(a->Allocation, size, TUZ_HERE);
        if (!block)
            return false;
        a->Data = (bytes)block;
        a->Allocation = block;
    } else {
        // Over-aligned storage cannot be reallocated in place: the offset of
        // Data inside the block could change.
        size_t total = 0;
        if (addOverflows(size, a->Alignment - 1, &total)) {
            tuzRaiseSizeOverflow();
            return false;
        }
        void *block = tuzMallocAt(total, TUZ_HERE);
        if (!block)
            return false;
        uintptr_t addr = (uintptr_t)block, limit = 0;
        if (addOverflows(addr, a->Alignment, &limit)) {
            tuzFreeAt(block, TUZ_HERE);
            tuzRaiseSizeOverflow();
            return false;
        }
        bytes data = (bytes)((addr + a->Alignment - 1) & ~(uintptr_t)(a->Alignment - 1));
        if (a->Count)
            memcpy(data, a->Data, a->Count * a->ItemSize);
        tuzFreeAt(a->Allocation, TUZ_HERE);
        a->Data = data;
        a->Allocation = block;
    }
    a->Capacity = capacity;
    return true;
}

bool tuzArrayGrow(xarray *a, size_t needed)
{
    if (a->Capacity >= needed)
        return true;
    size_t c = a->Capacity > kMinCapacity ? a->Capacity : kMinCapacity;
    while (c < needed) {
        size_t next = 0;
        if (addOverflows(c, c / 2, &next) || addOverflows(next, 8, &next)) {
            c = needed;
            break;
        }
        c = next;
    }
    size_t size = 0;
    if (mulOverflows(c, a->ItemSize, &size)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    return tuzArraySetCapacity(a, c);
}

bool tuzArraySourceCheck(const xarray *a, const void *range, size_t count, bool allowOwn, size_t *offset)
{
    *offset = TUZ_NPOS;
    if (!range) {
        tuzRaiseArgument();
        return false;
    }
    size_t len = 0, live = 0, block = 0;
    if (mulOverflows(count, a->ItemSize, &len) || mulOverflows(a->Count, a->ItemSize, &live) ||
        mulOverflows(a->ItemSize, a->Capacity, &block)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    if (a->Capacity == 0)
        return true;
    uintptr_t base = (uintptr_t)a->Allocation, data = (uintptr_t)a->Data;
    uintptr_t blockEnd = 0, liveEnd = 0, rangeEnd = 0, start = (uintptr_t)range;
    if (a->Alignment > kPlainAlignment && addOverflows(block, a->Alignment - 1, &block)) {
        tuzRaiseState();
        return false;
    }
    if (addOverflows(base, block, &blockEnd) || addOverflows(data, live, &liveEnd)) {
        tuzRaiseState();
        return false;
    }
    if (addOverflows(start, len, &rangeEnd)) {
        tuzRaiseArgument();
        return false;
    }
    if (rangeEnd <= base || start >= blockEnd)
        return true;
    if (allowOwn && start >= data && rangeEnd <= liveEnd && (start - data) % a->ItemSize == 0) {
        *offset = start - data;
        return true;
    }
    tuzRaiseArgument();
    return false;
}

bool tuzArrayInit(xarray *a, size_t itemSize)
{
    if (!a || itemSize == 0) {
        tuzRaiseArgument();
        return false;
    }
    *a = xarray{};
    a->ItemSize = itemSize;
    a->Alignment = TUZ_ARRAY_ALIGNMENT_DEFAULT;
    return true;
}

bool tuzArrayInitAligned(xarray *a, size_t itemSize, size_t alignment)
{
    if (!a || !layoutValid(itemSize, alignment)) {
        tuzRaiseArgument();
        return false;
    }
    *a = xarray{};
    a->ItemSize = itemSize;
    a->Alignment = alignment;
    return true;
}

}  // extern "C"

namespace {

xarray *createWith(size_t itemSize, size_t alignment)
{
    auto *a = (xarray *)tuzMallocAt(sizeof(xarray), TUZ_HERE);
    if (!a)
        return nullptr;
    if (alignment ? !tuzArrayInitAligned(a, itemSize, alignment) : !tuzArrayInit(a, itemSize)) {
        tuzFreeAt(a, TUZ_HERE);
        return nullptr;
    }
    return a;
}

}  // namespace

extern "C" {

xarray *tuzArrayCreate(size_t itemSize)
{
    if (itemSize == 0) {
        tuzRaiseArgument();
        return nullptr;
    }
    return createWith(itemSize, 0);
}

xarray *tuzArrayCreateAligned(size_t itemSize, size_t alignment)
{
    if (!layoutValid(itemSize, alignment)) {
        tuzRaiseArgument();
        return nullptr;
    }
    return createWith(itemSize, alignment);
}

void tuzArrayUnit(xarray *a)
{
    if (!a)
        return;
    tuzFreeAt(a->Allocation, TUZ_HERE);
    *a = xarray{};
}

void tuzArrayDestroy(xarray *a)
{
    if (!a)
        return;
    tuzArrayUnit(a);
    tuzFreeAt(a, TUZ_HERE);
}

void tuzArrayClear(xarray *a)
{
    if (tuzArrayCheck(a))
        a->Count = 0;
}

bool tuzArrayReserve(xarray *a, size_t capacity)
{
    return tuzArrayCheck(a) && tuzArrayGrow(a, capacity);
}

bool tuzArrayResize(xarray *a, size_t count)
{
    if (!tuzArrayCheck(a))
        return false;
    if (count > a->Count) {
        if (!tuzArrayGrow(a, count))
            return false;
        memset(itemAt(a, a->Count), 0, (count - a->Count) * a->ItemSize);
    }
    a->Count = count;
    return true;
}

bool tuzArrayTrim(xarray *a)
{
    return tuzArrayCheck(a) && tuzArraySetCapacity(a, a->Count);
}

ptr tuzArrayGet(xarray *a, size_t index)
{
    return (ptr)tuzArrayConstGet(a, index);
}

const void *tuzArrayConstGet(const xarray *a, size_t index)
{
    if (!tuzArrayCheck(a))
        return nullptr;
    if (index >= a->Count) {
        tuzRaiseRange();
        return nullptr;
    }
    return itemAt(a, index);
}

ptr tuzArrayAdd(xarray *a, size_t count)
{
    return tuzArrayCheck(a) ? openGap(a, a->Count, count) : nullptr;
}

ptr tuzArrayInsertSpace(xarray *a, size_t index, size_t count)
{
    return tuzArrayCheck(a) ? openGap(a, index, count) : nullptr;
}

bool tuzArrayPush(xarray *a, const void *item)
{
    size_t block = 0;
    if (__builtin_expect(a && plainRecordValid(a, &block) && a->Count < a->Capacity &&
                             outsideBlock(item, a->ItemSize, a, block),
                         1)) {
        copyItem(itemAt(a, a->Count), item, a->ItemSize);
        a->Count++;
        return true;
    }
    return pushChecked(a, item);
}

}  // extern "C"

namespace {

__attribute__((noinline)) bool pushChecked(xarray *a, const void *item)
{
    if (!tuzArrayCheck(a))
        return false;
    // Common case first: room left and a source plainly outside the storage.
    if (a->Count < a->Capacity && outsideStorage(a, item)) {
        memcpy(itemAt(a, a->Count++), item, a->ItemSize);
        return true;
    }
    return insertItems(a, a->Count, item, 1);
}

}  // namespace

extern "C" {

bool tuzArrayAppend(xarray *a, const void *items, size_t count)
{
    return tuzArrayCheck(a) && insertItems(a, a->Count, items, count);
}

bool tuzArrayInsert(xarray *a, size_t index, const void *items, size_t count)
{
    return tuzArrayCheck(a) && insertItems(a, index, items, count);
}

bool tuzArraySet(xarray *a, size_t index, const void *item)
{
    if (!tuzArrayCheck(a))
        return false;
    if (index >= a->Count) {
        tuzRaiseRange();
        return false;
    }
    size_t own = 0;
    if (!tuzArraySourceCheck(a, item, 1, true, &own))
        return false;
    memmove(itemAt(a, index), item, a->ItemSize);
    return true;
}

bool tuzArrayRemove(xarray *a, size_t index, size_t count)
{
    if (!tuzArrayCheck(a))
        return false;
    if (count == 0 || index >= a->Count || a->Count - index < count) {
        tuzRaiseRange();
        return false;
    }
    size_t tail = a->Count - index - count;
    if (tail)
        memmove(itemAt(a, index), itemAt(a, index + count), tail * a->ItemSize);
    a->Count -= count;
    return true;
}

bool tuzArrayRemoveSwap(xarray *a, size_t index)
{
    if (!tuzArrayCheck(a))
        return false;
    if (index >= a->Count) {
        tuzRaiseRange();
        return false;
    }
    if (index != a->Count - 1)
        memcpy(itemAt(a, index), itemAt(a, a->Count - 1), a->ItemSize);
    a->Count--;
    return true;
}

bool tuzArrayPop(xarray *a, void *item)
{
    size_t block = 0;
    if (__builtin_expect(a && plainRecordValid(a, &block) && a->Count != 0 &&
                             (!item || outsideBlock(item, a->ItemSize, a, block)),
                         1)) {
        if (item)
            copyItem(item, itemAt(a, a->Count - 1), a->ItemSize);
        a->Count--;
        return true;
    }
    return popChecked(a, item);
}

}  // extern "C"

namespace {

__attribute__((noinline)) bool popChecked(xarray *a, void *item)
{
    if (!tuzArrayCheck(a))
        return false;
    if (a->Count == 0) {
        tuzRaiseRange();
        return false;
    }
    if (item) {
        size_t own = 0;
        if (!outsideStorage(a, item) && !tuzArraySourceCheck(a, item, 1, false, &own))
            return false;
        memcpy(item, itemAt(a, a->Count - 1), a->ItemSize);
    }
    a->Count--;
    return true;
}

}  // namespace

extern "C" {

bool tuzArraySwap(xarray *a, size_t left, size_t right)
{
    if (!tuzArrayCheck(a))
        return false;
    if ((left > right ? left : right) >= a->Count) {
        tuzRaiseRange();
        return false;
    }
    if (left == right)
        return true;
    alignas(16) uint8_t chunk[kSwapChunk];
    bytes l = itemAt(a, left), r = itemAt(a, right);
    for (size_t done = 0; done < a->ItemSize; done += kSwapChunk) {
        size_t n = a->ItemSize - done < kSwapChunk ? a->ItemSize - done : kSwapChunk;
        memcpy(chunk, l + done, n);
        memcpy(l + done, r + done, n);
        memcpy(r + done, chunk, n);
    }
    return true;
}

bool tuzArrayReverse(xarray *a)
{
    if (!tuzArrayCheck(a))
        return false;
    for (size_t i = 0; i < a->Count / 2; i++)
        tuzArraySwap(a, i, a->Count - 1 - i);
    return true;
}

bool tuzArraySort(xarray *a, xarraycompare compare)
{
    if (!tuzArrayCheck(a))
        return false;
    if (!compare) {
        tuzRaiseArgument();
        return false;
    }
    if (a->Count > 1)
        qsort(a->Data, a->Count, a->ItemSize, compare);
    return true;
}

size_t tuzArrayFind(const xarray *a, const void *item)
{
    if (!tuzArrayCheck(a))
        return TUZ_NPOS;
    if (!item) {
        tuzRaiseArgument();
        return TUZ_NPOS;
    }
    for (size_t i = 0; i < a->Count; i++)
        if (memcmp(itemAt(a, i), item, a->ItemSize) == 0)
            return i;
    return TUZ_NPOS;
}

size_t tuzArrayFindBy(const xarray *a, const void *key, xarraycompare compare)
{
    if (!key || !compare) {
        tuzRaiseArgument();
        return TUZ_NPOS;
    }
    if (!tuzArrayCheck(a))
        return TUZ_NPOS;
    for (size_t i = 0; i < a->Count; i++)
        if (compare(key, itemAt(a, i)) == 0)
            return i;
    return TUZ_NPOS;
}

size_t tuzArrayBSearch(const xarray *a, const void *key, xarraycompare compare)
{
    if (!key || !compare) {
        tuzRaiseArgument();
        return TUZ_NPOS;
    }
    if (!tuzArrayCheck(a) || a->Count == 0)
        return TUZ_NPOS;
    const void *hit = bsearch(key, a->Data, a->Count, a->ItemSize, compare);
    return hit ? (size_t)((const uint8_t *)hit - a->Data) / a->ItemSize : TUZ_NPOS;
}

/* Pointer arrays: the same record with pointer-sized items. */

bool tuzPtrArrayInit(xptrarray *a) { return tuzArrayInit(a, sizeof(void *)); }
xptrarray *tuzPtrArrayCreate(void) { return tuzArrayCreate(sizeof(void *)); }
void tuzPtrArrayUnit(xptrarray *a) { tuzArrayUnit(a); }
void tuzPtrArrayDestroy(xptrarray *a) { tuzArrayDestroy(a); }

void tuzPtrArrayClear(xptrarray *a)
{
    if (requirePtrArray(a))
        tuzArrayClear(a);
}

bool tuzPtrArrayReserve(xptrarray *a, size_t capacity)
{
    return requirePtrArray(a) && tuzArrayReserve(a, capacity);
}

bool tuzPtrArrayResize(xptrarray *a, size_t count) { return requirePtrArray(a) && tuzArrayResize(a, count); }
bool tuzPtrArrayTrim(xptrarray *a) { return requirePtrArray(a) && tuzArrayTrim(a); }
bool tuzPtrArrayReverse(xptrarray *a) { return requirePtrArray(a) && tuzArrayReverse(a); }

bool tuzPtrArraySwap(xptrarray *a, size_t left, size_t right)
{
    return requirePtrArray(a) && tuzArraySwap(a, left, right);
}

bool tuzPtrArraySort(xptrarray *a, xarraycompare compare)
{
    return requirePtrArray(a) && tuzArraySort(a, compare);
}

bool tuzPtrArrayRemove(xptrarray *a, size_t index, size_t count)
{
    return requirePtrArray(a) && tuzArrayRemove(a, index, count);
}

bool tuzPtrArrayRemoveSwap(xptrarray *a, size_t index)
{
    return requirePtrArray(a) && tuzArrayRemoveSwap(a, index);
}

ptr *tuzPtrArrayData(xptrarray *a)
{
    return (ptr *)tuzPtrArrayConstData(a);
}

ptr const *tuzPtrArrayConstData(const xptrarray *a)
{
    if (!requirePtrArray(a) || !tuzArrayCheck(a))
        return nullptr;
    return (ptr const *)a->Data;
}

ptr tuzPtrArrayGet(const xptrarray *a, size_t index)
{
    if (!requirePtrArray(a))
        return nullptr;
    const void *slot = tuzArrayConstGet(a, index);
    return slot ? *(ptr const *)slot : nullptr;
}

bool tuzPtrArraySet(xptrarray *a, size_t index, ptr value)
{
    return requirePtrArray(a) && tuzArraySet(a, index, &value);
}

bool tuzPtrArrayPush(xptrarray *a, ptr value)
{
    return requirePtrArray(a) && tuzArrayPush(a, &value);
}

bool tuzPtrArrayInsert(xptrarray *a, size_t index, ptr value)
{
    return requirePtrArray(a) && tuzArrayInsert(a, index, &value, 1);
}

bool tuzPtrArrayAppend(xptrarray *a, ptr const *values, size_t count)
{
    return requirePtrArray(a) && tuzArrayAppend(a, values, count);
}

bool tuzPtrArrayInsertMany(xptrarray *a, size_t index, ptr const *values, size_t count)
{
    return requirePtrArray(a) && tuzArrayInsert(a, index, values, count);
}

bool tuzPtrArrayPop(xptrarray *a, ptr *value)
{
    if (!value) {
        tuzRaiseArgument();
        return false;
    }
    return requirePtrArray(a) && tuzArrayPop(a, value);
}

size_t tuzPtrArrayFind(const xptrarray *a, const void *value)
{
    return requirePtrArray(a) ? tuzArrayFind(a, &value) : TUZ_NPOS;
}

}  // extern "C"
