/* Byte buffers as a byte-typed view of the array machinery: each operation
 * lends Data/Size/Capacity to a temporary 1-byte-item array, lets the array
 * code run (growth, aliasing, ranges) and copies the result back. Adoption and
 * hand-over of heap blocks are the buffer's own. */
#include <tuz/buffer.h>

#include <tuz/codec.h>
#include <tuz/memory.h>

#include <cstring>

#include "containers/array_internal.h"
#include "core/error_internal.h"

namespace {

constexpr size_t kBufferAlignment = 16;

bool bufferCheck(const xbuffer *b)
{
    if (!b) {
        tuzRaiseArgument();
        return false;
    }
    uintptr_t data = (uintptr_t)b->Data, end = 0;
    bool ok = b->Size <= b->Capacity && (b->Capacity == 0) == (b->Data == nullptr) &&
              data % kBufferAlignment == 0 && !__builtin_add_overflow(data, b->Capacity, &end);
    if (!ok)
        tuzRaiseState();
    return ok;
}

bool viewCheck(xbytesview v)
{
    if (!v.Data && v.Size) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

// The buffer lent to the array code; commit() copies the outcome back.
struct ByteArray {
    xbuffer *buffer;
    xarray array;

    explicit ByteArray(xbuffer *b)
        : buffer(b), array{b->Data, b->Data, 1, b->Size, b->Capacity, kBufferAlignment} {}
    template <typename T> T commit(T result)
    {
        buffer->Data = array.Data;
        buffer->Size = array.Count;
        buffer->Capacity = array.Capacity;
        return result;
    }
};

// Runs a decoder once as a size query (which validates the whole text), then
// into a new buffer of exactly that size.
template <typename Decode> xbuffer *decodeInto(Decode decode)
{
    size_t size = 0;
    if (!decode(nullptr, 0, &size))
        return nullptr;
    xbuffer *b = tuzBufferCreate();
    if (!b)
        return nullptr;
    size_t written = 0;
    if (size && (!tuzBufferResize(b, size) || !decode(b->Data, size, &written))) {
        tuzBufferDestroy(b);
        return nullptr;
    }
    return b;
}

bool rangeInside(const void *p, size_t n, const void *block, size_t size)
{
    return tuzMemRangesOverlap(p, n, block, size);
}

}  // namespace

extern "C" {

bool tuzBufferInit(xbuffer *b)
{
    if (!b) {
        tuzRaiseArgument();
        return false;
    }
    *b = xbuffer{};
    return true;
}

xbuffer *tuzBufferCreate(void)
{
    return (xbuffer *)tuzCallocAt(1, sizeof(xbuffer), TUZ_HERE);
}

void tuzBufferUnit(xbuffer *b)
{
    if (!b)
        return;
    tuzFreeAt(b->Data, TUZ_HERE);
    *b = xbuffer{};
}

void tuzBufferReset(xbuffer *b) { tuzBufferUnit(b); }

void tuzBufferDestroy(xbuffer *b)
{
    if (!b)
        return;
    tuzBufferUnit(b);
    tuzFreeAt(b, TUZ_HERE);
}

void tuzBufferClear(xbuffer *b)
{
    if (bufferCheck(b))
        b->Size = 0;
}

xbytesview tuzBufferView(const xbuffer *b)
{
    if (!bufferCheck(b))
        return xbytesview{nullptr, 0};
    return xbytesview{b->Data, b->Size};
}

bool tuzBufferReserve(xbuffer *b, size_t capacity)
{
    if (!bufferCheck(b))
        return false;
    ByteArray v(b);
    return v.commit(tuzArrayReserve(&v.array, capacity));
}

bool tuzBufferResize(xbuffer *b, size_t size)
{
    if (!bufferCheck(b))
        return false;
    ByteArray v(b);
    return v.commit(tuzArrayResize(&v.array, size));
}

bool tuzBufferTrim(xbuffer *b)
{
    if (!bufferCheck(b))
        return false;
    ByteArray v(b);
    return v.commit(tuzArrayTrim(&v.array));
}

bytes tuzBufferAdd(xbuffer *b, size_t count)
{
    if (!bufferCheck(b))
        return nullptr;
    ByteArray v(b);
    return v.commit((bytes)tuzArrayAdd(&v.array, count));
}

bytes tuzBufferInsertSpace(xbuffer *b, size_t offset, size_t count)
{
    if (!bufferCheck(b))
        return nullptr;
    ByteArray v(b);
    return v.commit((bytes)tuzArrayInsertSpace(&v.array, offset, count));
}

bool tuzBufferAssign(xbuffer *b, xbytesview source)
{
    if (!bufferCheck(b) || !viewCheck(source))
        return false;
    if (source.Size == 0) {
        b->Size = 0;
        return true;
    }
    ByteArray v(b);
    size_t own = 0;
    if (!tuzArraySourceCheck(&v.array, source.Data, source.Size, true, &own) ||
        !tuzArrayGrow(&v.array, source.Size))
        return v.commit(false);
    memmove(v.array.Data, own == TUZ_NPOS ? source.Data : v.array.Data + own, source.Size);
    v.array.Count = source.Size;
    return v.commit(true);
}

bool tuzBufferAppend(xbuffer *b, xbytesview source)
{
    if (!bufferCheck(b) || !viewCheck(source))
        return false;
    ByteArray v(b);
    return v.commit(tuzArrayAppend(&v.array, source.Data, source.Size));
}

bool tuzBufferAppendByte(xbuffer *b, uint8 byte)
{
    if (!bufferCheck(b))
        return false;
    ByteArray v(b);
    return v.commit(tuzArrayPush(&v.array, &byte));
}

bool tuzBufferInsert(xbuffer *b, size_t offset, xbytesview source)
{
    if (!bufferCheck(b) || !viewCheck(source))
        return false;
    ByteArray v(b);
    return v.commit(tuzArrayInsert(&v.array, offset, source.Data, source.Size));
}

bool tuzBufferWrite(xbuffer *b, size_t offset, xbytesview source)
{
    if (!bufferCheck(b) || !viewCheck(source))
        return false;
    size_t end = 0, own = TUZ_NPOS;
    if (__builtin_add_overflow(offset, source.Size, &end)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    ByteArray v(b);
    if (source.Size && !tuzArraySourceCheck(&v.array, source.Data, source.Size, true, &own))
        return false;
    if (end > v.array.Count) {
        if (!tuzArrayGrow(&v.array, end))
            return v.commit(false);
        // The gap before offset is zeroed too; an own source lies below Count and is untouched.
        memset(v.array.Data + v.array.Count, 0, end - v.array.Count);
        v.array.Count = end;
    }
    if (source.Size)
        memmove(v.array.Data + offset, own == TUZ_NPOS ? source.Data : v.array.Data + own, source.Size);
    return v.commit(true);
}

bool tuzBufferRemove(xbuffer *b, size_t offset, size_t count)
{
    if (!bufferCheck(b))
        return false;
    ByteArray v(b);
    return v.commit(tuzArrayRemove(&v.array, offset, count));
}

bool tuzBufferSetTake(xbuffer *b, bytes *slot, size_t size, size_t capacity)
{
    if (!bufferCheck(b))
        return false;
    if (!slot || capacity < size) {
        tuzRaiseArgument();
        return false;
    }
    bytes block = *slot;
    uintptr_t end = 0;
    bool ok = block ? capacity > 0 && (uintptr_t)block % kBufferAlignment == 0 &&
                          !__builtin_add_overflow((uintptr_t)block, capacity, &end)
                    : capacity == 0;
    // The slot is cleared after adoption, so it must not live in the record or either block.
    ok = ok && !rangeInside(slot, sizeof *slot, b, sizeof *b) &&
         !rangeInside(slot, sizeof *slot, b->Data, b->Capacity) &&
         !rangeInside(slot, sizeof *slot, block, capacity) &&
         !tuzMemRangesOverlap(b->Data, b->Capacity, block, capacity);
    if (!ok) {
        tuzRaiseArgument();
        return false;
    }
    bytes old = b->Data;
    b->Data = block;
    b->Size = size;
    b->Capacity = capacity;
    *slot = nullptr;
    tuzFreeAt(old, TUZ_HERE);
    return true;
}

bytes tuzBufferTake(xbuffer *b, size_t *size, size_t *capacity)
{
    if (!bufferCheck(b))
        return nullptr;
    const size_t n = sizeof(size_t);
    auto clashes = [&](const size_t *out) {
        return out && (rangeInside(out, n, b, sizeof *b) || rangeInside(out, n, b->Data, b->Capacity));
    };
    if (clashes(size) || clashes(capacity) || (size && capacity && tuzMemRangesOverlap(size, n, capacity, n))) {
        tuzRaiseArgument();
        return nullptr;
    }
    bytes data = b->Data;
    if (size)
        *size = b->Size;
    if (capacity)
        *capacity = b->Capacity;
    *b = xbuffer{};
    return data;
}

xbuffer *tuzBufferFrom(xbytesview source)
{
    if (!viewCheck(source))
        return nullptr;
    xbuffer *b = tuzBufferCreate();
    if (b && !tuzBufferAssign(b, source)) {
        tuzBufferDestroy(b);
        return nullptr;
    }
    return b;
}

xbuffer *tuzBufferCreateTake(bytes *slot, size_t size, size_t capacity)
{
    xbuffer *b = tuzBufferCreate();
    if (b && !tuzBufferSetTake(b, slot, size, capacity)) {
        tuzBufferDestroy(b);
        return nullptr;
    }
    return b;
}

xbuffer *tuzBufferFromHex(xstrview text, uint32 flags)
{
    return decodeInto([&](void *out, size_t capacity, size_t *size) {
        return tuzHexDecode(text, out, capacity, size, flags);
    });
}

xbuffer *tuzBufferFromBase64(xstrview text, const xbase64config *config)
{
    return decodeInto([&](void *out, size_t capacity, size_t *size) {
        return tuzBase64Decode(text.Data, text.Size, out, capacity, size, config);
    });
}

}  // extern "C"
