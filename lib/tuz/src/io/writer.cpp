/* Writers: creation over a caller's table, single and full writes and
 * flushing. A callback that accepts nothing for a non-empty
 * request is an error, so full writes never spin. */
#include <tuz/memory.h>

#include "io/io_internal.h"

namespace tuz::io {

namespace {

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
    xwriter *w = streamNew<xwriter>(ops, 0);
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

bool tuzWriterFlush(xwriter *writer)
{
    if (!writer) {
        tuzRaiseArgument();
        return false;
    }
    return !writer->Ops.Flush || runCallback([&] { return writer->Ops.Flush(writer->Context); }, XERR_IO,
                                             XIO_ERROR_FLUSH, "flush", "writer flush failed");
}

}  // extern "C"
