/* Writers: creation over a caller's table, single and full writes, positions,
 * flushing and destruction. A callback that accepts nothing for a non-empty
 * request is an error, so full writes never spin. */
#include <tuz/memory.h>

#include "io/io_internal.h"

namespace tuz::io {

namespace {

bool queryArgs(const xwriter *w, const void *out, size_t outSize)
{
    if (!w || !outputClear(out, outSize, w, w->Bytes, nullptr, 0)) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

bool writeArgs(const xwriter *w, const void *data, size_t size, size_t *count)
{
    bool clear = !w || outputClear(count, sizeof *count, w, w->Bytes, data, size);
    if (count && clear)
        *count = 0;
    if (!w || !clear || !tuzMemRangeValid(data, size)) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

bool writeSome(xwriter *w, const void *data, size_t size, size_t *written)
{
    *written = 0;
    if (size == 0)
        return true;
    size_t n = 0;
    if (!runCallback([&] { return w->Ops.Write(w->Context, data, size, &n); }, XERR_IO, XIO_ERROR_WRITE, "write",
                     "writer callback failed"))
        return false;
    if (n > size) {
        raiseIo(XERR_INTERNAL, XIO_ERROR_CALLBACK, "write", "writer callback consumed more bytes than requested");
        return false;
    }
    if (n == 0) {
        raiseIo(XERR_IO, XIO_ERROR_NO_PROGRESS, "write", "writer callback made no progress");
        return false;
    }
    *written = n;
    return true;
}

}  // namespace

xwriter *writerNew(const xwriterops *ops, size_t stateSize)
{
    size_t bytes = sizeof(xwriter) + stateSize;
    auto *w = static_cast<xwriter *>(tuzCallocAt(1, bytes, TUZ_HERE));
    if (!w)
        return nullptr;
    w->Ops = *ops;
    w->Context = stateSize ? static_cast<void *>(w + 1) : nullptr;
    w->Bytes = bytes;
    return w;
}

bool writeAll(xwriter *w, const void *data, size_t size, size_t *written)
{
    size_t done = 0;
    bool ok = true;
    while (done < size) {
        size_t n;
        if (!writeSome(w, static_cast<const uint8_t *>(data) + done, size - done, &n)) {
            ok = false;
            break;
        }
        done += n;
    }
    *written = done;
    return ok;
}

}  // namespace tuz::io

using namespace tuz::io;

extern "C" {

xwriter *tuzWriterCreate(const xwriterops *ops, ptr context)
{
    if (!ops || !ops->Write) {
        tuzRaiseArgument();
        return nullptr;
    }
    xwriter *w = writerNew(ops, 0);
    if (w)
        w->Context = context;
    return w;
}

bool tuzWriterWrite(xwriter *writer, const void *data, size_t size, size_t *written)
{
    if (!writeArgs(writer, data, size, written))
        return false;
    size_t n;
    bool ok = writeSome(writer, data, size, &n);
    if (written)
        *written = n;
    return ok;
}

bool tuzWriterWriteFull(xwriter *writer, const void *data, size_t size, size_t *written)
{
    if (!writeArgs(writer, data, size, written))
        return false;
    size_t n;
    bool ok = writeAll(writer, data, size, &n);
    if (written)
        *written = n;
    return ok;
}

bool tuzWriterWriteBuffer(xwriter *writer, const xbuffer *buffer)
{
    if (!writer || !buffer || buffer->Size > buffer->Capacity || !tuzMemRangeValid(buffer->Data, buffer->Capacity)) {
        tuzRaiseArgument();
        return false;
    }
    size_t n;
    return writeAll(writer, buffer->Data, buffer->Size, &n);
}

bool tuzWriterSeek(xwriter *writer, int64_t offset, xseek origin, uint64_t *position)
{
    if (!queryArgs(writer, position, sizeof *position))
        return false;
    int32_t how = tuzEnumRaw(origin);
    if (how < XSEEK_START || how > XSEEK_END) {
        tuzRaiseArgument();
        return false;
    }
    if (!writer->Ops.Seek) {
        raiseIo(XERR_UNSUPPORTED, XIO_ERROR_SEEK, "seek", "writer does not support seeking");
        return false;
    }
    uint64_t p = 0;
    if (!runCallback([&] { return writer->Ops.Seek(writer->Context, offset, xseek(how), &p); }, XERR_IO,
                     XIO_ERROR_SEEK, "seek", "writer seek failed"))
        return false;
    if (position)
        *position = p;
    return true;
}

bool tuzWriterTell(xwriter *writer, uint64_t *position)
{
    if (!queryArgs(writer, position, sizeof *position))
        return false;
    if (!writer->Ops.Tell) {
        raiseIo(XERR_UNSUPPORTED, XIO_ERROR_TELL, "tell", "writer does not support position queries");
        return false;
    }
    uint64_t p = 0;
    if (!runCallback([&] { return writer->Ops.Tell(writer->Context, &p); }, XERR_IO, XIO_ERROR_TELL, "tell",
                     "writer tell failed"))
        return false;
    if (position)
        *position = p;
    return true;
}

bool tuzWriterSize(xwriter *writer, uint64_t *size)
{
    if (!queryArgs(writer, size, sizeof *size))
        return false;
    if (!writer->Ops.Size) {
        raiseIo(XERR_UNSUPPORTED, XIO_ERROR_SIZE, "size", "writer does not support size queries");
        return false;
    }
    uint64_t s = 0;
    if (!runCallback([&] { return writer->Ops.Size(writer->Context, &s); }, XERR_IO, XIO_ERROR_SIZE, "size",
                     "writer size query failed"))
        return false;
    if (size)
        *size = s;
    return true;
}

bool tuzWriterCanSeek(const xwriter *writer)
{
    if (!writer) {
        tuzRaiseArgument();
        return false;
    }
    return writer->Ops.Seek != nullptr;
}

bool tuzWriterCanSize(const xwriter *writer)
{
    if (!writer) {
        tuzRaiseArgument();
        return false;
    }
    return writer->Ops.Size != nullptr;
}

bool tuzWriterFlush(xwriter *writer)
{
    if (!writer) {
        tuzRaiseArgument();
        return false;
    }
    return !writer->Ops.Flush || runCallback([&] { return writer->Ops.Flush(writer->Context); }, XERR_IO,
                                             XIO_ERROR_FLUSH, "flush", "writer flush failed");
}

bool tuzWriterDestroy(xwriter *writer)
{
    if (!writer) {
        tuzRaiseArgument();
        return false;
    }
    bool ok = !writer->Ops.Close || runCallback([&] { return writer->Ops.Close(writer->Context); }, XERR_IO,
                                                XIO_ERROR_CLOSE, "close", "writer close failed");
    tuzFree(writer);
    return ok;
}

}  // extern "C"
