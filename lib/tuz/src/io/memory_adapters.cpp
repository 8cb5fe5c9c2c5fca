/* Adapters over memory: fixed caller bytes (reader and writer), byte buffers
 * (a borrowed or owned buffer to read, a borrowed buffer to write at a
 * position) and the discarding writer that only counts. Each keeps its state
 * inline behind its reader or writer record. */
#include <tuz/buffer.h>

#include <cstring>

#include "io/io_internal.h"

namespace {

using namespace tuz::io;

size_t atMost(size_t request, size_t left) { return request < left ? request : left; }

bool positionOut(uint64_t value, uint64_t *out)
{
    *out = value;
    return true;
}

// Moves position to the origin's base (0, position, end) plus offset, which
// must stay within [0, limit]; outside it raises the given preset.
bool moveTo(size_t &position, uint64_t end, uint64_t limit, int64_t offset, xseek origin, uint64_t *out,
            void (*outside)())
{
    uint64_t base = origin == XSEEK_START ? 0 : origin == XSEEK_CURRENT ? position : end, target;
    if (__builtin_add_overflow(base, offset, &target) || target > limit) {
        outside();
        return false;
    }
    position = size_t(target);
    return positionOut(target, out);
}

// ---- memory reader ----

struct MemoryReader {
    const uint8_t *Data;
    size_t Size;
    size_t Position;
};

bool memoryRead(ptr context, void *buffer, size_t size, size_t *read)
{
    auto *m = static_cast<MemoryReader *>(context);
    size_t n = atMost(size, m->Size - m->Position);
    if (n)
        memcpy(buffer, m->Data + m->Position, n);
    m->Position += n;
    *read = n;
    return true;
}

bool memorySeek(ptr context, int64_t offset, xseek origin, uint64_t *position)
{
    auto *m = static_cast<MemoryReader *>(context);
    return moveTo(m->Position, m->Size, m->Size, offset, origin, position, tuzRaiseRange);
}

bool memoryTell(ptr context, uint64_t *position)
{
    return positionOut(static_cast<MemoryReader *>(context)->Position, position);
}

bool memorySize(ptr context, uint64_t *size) { return positionOut(static_cast<MemoryReader *>(context)->Size, size); }

const xreaderops kMemoryReader = {
    .Read = memoryRead, .Seek = memorySeek, .Tell = memoryTell, .Size = memorySize, .Close = nullptr};

// ---- buffer reader ----

struct BufferReader {
    xbuffer *Buffer;
    size_t Position;
    bool Owned;
};

bool bufferRecordValid(const xbuffer *b)
{
    return b && b->Size <= b->Capacity && tuzMemRangeValid(b->Data, b->Capacity);
}

// The borrowed record checked before every use.
BufferReader *bufferReaderState(ptr context)
{
    auto *s = static_cast<BufferReader *>(context);
    if (bufferRecordValid(s->Buffer))
        return s;
    tuzRaiseArgument();
    return nullptr;
}

bool bufferRead(ptr context, void *buffer, size_t size, size_t *read)
{
    BufferReader *s = bufferReaderState(context);
    if (!s)
        return false;
    if (s->Position > s->Buffer->Size) {
        raiseIo(XERR_STATE, XIO_ERROR_READ, "read-buffer", "borrowed buffer changed while a reader was active");
        return false;
    }
    size_t n = atMost(size, s->Buffer->Size - s->Position);
    if (n)
        memcpy(buffer, s->Buffer->Data + s->Position, n);
    s->Position += n;
    *read = n;
    return true;
}

bool bufferSeek(ptr context, int64_t offset, xseek origin, uint64_t *position)
{
    BufferReader *s = bufferReaderState(context);
    return s && moveTo(s->Position, s->Buffer->Size, s->Buffer->Size, offset, origin, position, tuzRaiseRange);
}

bool bufferTell(ptr context, uint64_t *position)
{
    BufferReader *s = bufferReaderState(context);
    return s && positionOut(s->Position, position);
}

bool bufferSize(ptr context, uint64_t *size)
{
    BufferReader *s = bufferReaderState(context);
    return s && positionOut(s->Buffer->Size, size);
}

bool bufferClose(ptr context)
{
    auto *s = static_cast<BufferReader *>(context);
    if (s->Owned)
        tuzBufferDestroy(s->Buffer);
    return true;
}

const xreaderops kBufferReader = {
    .Read = bufferRead, .Seek = bufferSeek, .Tell = bufferTell, .Size = bufferSize, .Close = bufferClose};

xreader *bufferReaderNew(xbuffer *buffer, bool owned)
{
    xreader *r = streamNew<xreader>(&kBufferReader, sizeof(BufferReader));
    if (r)
        *static_cast<BufferReader *>(r->Context) = {buffer, 0, owned};
    return r;
}

// ---- memory writer ----

struct MemoryWriter {
    uint8_t *Data;
    size_t Capacity;
    size_t Size;  // the highest position written
    size_t Position;
};

bool memoryWrite(ptr context, const void *data, size_t size, size_t *written)
{
    auto *m = static_cast<MemoryWriter *>(context);
    if (m->Position >= m->Capacity) {
        tuzRaiseRange();
        return false;
    }
    if (m->Position > m->Size)
        memset(m->Data + m->Size, 0, m->Position - m->Size);
    size_t n = atMost(size, m->Capacity - m->Position);
    memcpy(m->Data + m->Position, data, n);
    m->Position += n;
    if (m->Position > m->Size)
        m->Size = m->Position;
    *written = n;
    return true;
}

bool memoryWriterSeek(ptr context, int64_t offset, xseek origin, uint64_t *position)
{
    auto *m = static_cast<MemoryWriter *>(context);
    return moveTo(m->Position, m->Size, m->Capacity, offset, origin, position, tuzRaiseRange);
}

bool memoryWriterTell(ptr context, uint64_t *position)
{
    return positionOut(static_cast<MemoryWriter *>(context)->Position, position);
}

bool memoryWriterSize(ptr context, uint64_t *size)
{
    return positionOut(static_cast<MemoryWriter *>(context)->Size, size);
}

const xwriterops kMemoryWriter = {.Write = memoryWrite,
                                  .Seek = memoryWriterSeek,
                                  .Tell = memoryWriterTell,
                                  .Size = memoryWriterSize,
                                  .Flush = nullptr,
                                  .Close = nullptr};

// ---- buffer writer ----

struct BufferWriter {
    xbuffer *Buffer;
    size_t Position;
};

bool bufferWrite(ptr context, const void *data, size_t size, size_t *written)
{
    auto *s = static_cast<BufferWriter *>(context);
    if (!tuzBufferWrite(s->Buffer, s->Position, {static_cast<const uint8_t *>(data), size}))
        return false;
    s->Position += size;
    *written = size;
    return true;
}

bool bufferWriterSeek(ptr context, int64_t offset, xseek origin, uint64_t *position)
{
    auto *s = static_cast<BufferWriter *>(context);
    return moveTo(s->Position, s->Buffer->Size, SIZE_MAX, offset, origin, position, tuzRaiseSizeOverflow);
}

bool bufferWriterTell(ptr context, uint64_t *position)
{
    return positionOut(static_cast<BufferWriter *>(context)->Position, position);
}

bool bufferWriterSize(ptr context, uint64_t *size)
{
    return positionOut(static_cast<BufferWriter *>(context)->Buffer->Size, size);
}

const xwriterops kBufferWriter = {.Write = bufferWrite,
                                  .Seek = bufferWriterSeek,
                                  .Tell = bufferWriterTell,
                                  .Size = bufferWriterSize,
                                  .Flush = nullptr,
                                  .Close = nullptr};

// ---- discard writer ----

bool discardWrite(ptr context, const void *, size_t size, size_t *written)
{
    auto *count = static_cast<uint64_t *>(context);
    if (__builtin_add_overflow(*count, size, count)) {
        *count = UINT64_MAX;
        tuzRaiseSizeOverflow();
        return false;
    }
    *written = size;
    return true;
}

bool discardCount(ptr context, uint64_t *count) { return positionOut(*static_cast<uint64_t *>(context), count); }

const xwriterops kDiscardWriter = {.Write = discardWrite,
                                   .Seek = nullptr,
                                   .Tell = discardCount,
                                   .Size = discardCount,
                                   .Flush = nullptr,
                                   .Close = nullptr};

}  // namespace

extern "C" {

xreader *tuzReaderFromMemory(xbytesview data)
{
    if (!tuzMemRangeValid(data.Data, data.Size)) {
        tuzRaiseArgument();
        return nullptr;
    }
    xreader *r = streamNew<xreader>(&kMemoryReader, sizeof(MemoryReader));
    if (r)
        *static_cast<MemoryReader *>(r->Context) = {data.Data, data.Size, 0};
    return r;
}

xreader *tuzReaderFromBuffer(const xbuffer *buffer)
{
    if (!bufferRecordValid(buffer)) {
        tuzRaiseArgument();
        return nullptr;
    }
    return bufferReaderNew(const_cast<xbuffer *>(buffer), false);
}

xreader *tuzReaderTakeBuffer(xbuffer **buffer)
{
    if (!buffer || !bufferRecordValid(*buffer) || tuzMemRangesOverlap(buffer, sizeof *buffer, *buffer, sizeof **buffer)) {
        tuzRaiseArgument();
        return nullptr;
    }
    xreader *r = bufferReaderNew(*buffer, true);
    if (r)
        *buffer = nullptr;
    return r;
}

xwriter *tuzWriterFromMemory(ptr data, size_t capacity)
{
    if (!tuzMemRangeValid(data, capacity)) {
        tuzRaiseArgument();
        return nullptr;
    }
    xwriter *w = streamNew<xwriter>(&kMemoryWriter, sizeof(MemoryWriter));
    if (w)
        *static_cast<MemoryWriter *>(w->Context) = {static_cast<uint8_t *>(data), capacity, 0, 0};
    return w;
}

xwriter *tuzWriterFromBuffer(xbuffer *buffer)
{
    if (!bufferRecordValid(buffer)) {
        tuzRaiseArgument();
        return nullptr;
    }
    xwriter *w = streamNew<xwriter>(&kBufferWriter, sizeof(BufferWriter));
    if (w)
        *static_cast<BufferWriter *>(w->Context) = {buffer, buffer->Size};
    return w;
}

xwriter *tuzWriterDiscard(void) { return streamNew<xwriter>(&kDiscardWriter, sizeof(uint64_t)); }

}  // extern "C"
