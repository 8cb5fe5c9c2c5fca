/* Readers: creation over a caller's table, single and full reads, reading
 * everything under a limit, and the limit probe. The pending byte is the one
 * a probe took from the source: it is owed to the next read (positions, in
 * position.cpp, report the place one byte behind the source). */
#include <tuz/memory.h>

#include <cstring>

#include "io/io_internal.h"

namespace tuz::io {

namespace {

constexpr size_t kReadAllChunk = 65536;

// The arguments of a read into buffer; the count, when it may be written,
// starts at 0.
bool readArgs(const xreader *r, const void *buffer, size_t size, size_t *count)
{
    bool clear = !r || outputClear(count, sizeof *count, r, r->Bytes, buffer, size);
    if (count && clear)
        *count = 0;
    if (!r || !clear || !tuzMemRangeValid(buffer, size) || tuzMemRangesOverlap(buffer, size, r, r->Bytes)) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

}  // namespace

void raiseIo(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    tuzRaiseErrorData(kind, "tuz.io", code, 0, operation, message, nullptr);
}

bool outputClear(const void *out, size_t outSize, const void *a, size_t aSize, const void *b, size_t bSize)
{
    return !out || (!tuzMemRangesOverlap(out, outSize, a, aSize) && !tuzMemRangesOverlap(out, outSize, b, bSize));
}

bool readSome(xreader *r, void *buffer, size_t size, size_t *read)
{
    *read = 0;
    if (size == 0 || r->AtEof)
        return true;
    if (r->PendingValid) {
        *static_cast<uint8_t *>(buffer) = r->PendingByte;
        r->PendingValid = false;
        *read = 1;
        return true;
    }
    size_t n = 0;
    if (!runCallback([&] { return r->Ops.Read(r->Context, buffer, size, &n); }, XERR_IO, XIO_ERROR_READ, "read",
                     "reader callback failed"))
        return false;
    if (n > size) {
        raiseIo(XERR_INTERNAL, XIO_ERROR_CALLBACK, "read", "reader callback returned more bytes than requested");
        return false;
    }
    if (n == 0)
        r->AtEof = true;
    *read = n;
    return true;
}

bool probeLimit(xreader *r, cstr operation)
{
    uint8_t byte;
    size_t n;
    if (!readSome(r, &byte, 1, &n))
        return false;
    if (n == 0)
        return true;
    r->PendingValid = true;
    r->PendingByte = byte;
    raiseIo(XERR_RANGE, XIO_ERROR_LIMIT, operation, "reader exceeds the configured limit");
    return false;
}

}  // namespace tuz::io

using namespace tuz::io;

extern "C" {

xreader *tuzReaderCreate(const xreaderops *ops, ptr context)
{
    if (!ops || !ops->Read) {
        tuzRaiseArgument();
        return nullptr;
    }
    xreader *r = streamNew<xreader>(ops, 0);
    if (r)
        r->Context = context;
    return r;
}

bool tuzReaderRead(xreader *reader, void *buffer, size_t size, size_t *read)
{
    if (!readArgs(reader, buffer, size, read))
        return false;
    size_t n;
    bool ok = readSome(reader, buffer, size, &n);
    if (read)
        *read = n;
    return ok;
}

bool tuzReaderReadFull(xreader *reader, void *buffer, size_t size, size_t *read)
{
    if (!readArgs(reader, buffer, size, read))
        return false;
    size_t done = 0;
    bool ok = true;
    while (done < size) {
        size_t n;
        if (!readSome(reader, static_cast<uint8_t *>(buffer) + done, size - done, &n)) {
            ok = false;
            break;
        }
        if (n == 0) {
            raiseIo(XERR_IO, XIO_ERROR_EOF, "read-full", "reader reached EOF before filling the output");
            ok = false;
            break;
        }
        done += n;
    }
    if (read)
        *read = done;
    return ok;
}

xbuffer *tuzReaderReadAll(xreader *reader, size_t limit)
{
    if (!reader) {
        tuzRaiseArgument();
        return nullptr;
    }
    xbuffer *b = tuzBufferCreate();
    if (!b)
        return nullptr;
    for (;;) {
        if (b->Size == limit) {
            if (probeLimit(reader, "read-all"))
                return b;
            break;
        }
        size_t chunk = limit - b->Size < kReadAllChunk ? limit - b->Size : kReadAllChunk;
        size_t n;
        if (!tuzBufferReserve(b, b->Size + chunk) || !readSome(reader, b->Data + b->Size, chunk, &n))
            break;
        if (n == 0)
            return b;
        b->Size += n;
    }
    tuzBufferDestroy(b);
    return nullptr;
}

}  // extern "C"
