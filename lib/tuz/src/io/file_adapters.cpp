/* Adapters over xfile handles: the file module's read, write, seek, tell,
 * size and flush behind a reader or writer, borrowed or owned (closed with
 * the adapter). A callback is offered only when the handle has the
 * capability, so CanSeek and CanSize tell the truth. */
#include <tuz/file.h>

#include "files/file_internal.h"
#include "io/io_internal.h"

namespace {

using namespace tuz::io;

struct FileState {
    xfile *File;
    bool Owned;
};

xfile *fileOf(ptr context) { return static_cast<FileState *>(context)->File; }

bool fileRead(ptr context, void *buffer, size_t size, size_t *read)
{
    return tuzRead(fileOf(context), buffer, size, read);
}

bool fileWrite(ptr context, const void *data, size_t size, size_t *written)
{
    return tuzWrite(fileOf(context), data, size, written);
}

bool fileSeek(ptr context, int64_t offset, xseek origin, uint64_t *position)
{
    return tuzSeek(fileOf(context), offset, origin, position);
}

bool fileTell(ptr context, uint64_t *position) { return tuzTell(fileOf(context), position); }
bool fileSize(ptr context, uint64_t *size) { return tuzFileSize(fileOf(context), size); }
bool fileFlush(ptr context) { return tuzFlush(fileOf(context)); }

bool fileClose(ptr context)
{
    auto *s = static_cast<FileState *>(context);
    return !s->Owned || tuzClose(s->File);
}

template <class Ops>
void offerCapabilities(Ops &ops, const xfile *file)
{
    uint64_t caps = tuzFileCapabilities(file);
    if (caps & XFILE_CAP_SEEK) {
        ops.Seek = fileSeek;
        ops.Tell = fileTell;
    }
    if (caps & XFILE_CAP_STAT)
        ops.Size = fileSize;
}

xreader *readerOver(xfile *file, bool owned)
{
    if (!file) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!(tuzFileFlags(file) & XFILE_READ)) {
        raiseIo(XERR_STATE, XIO_ERROR_READ, "reader-file", "file was not opened for reading");
        return nullptr;
    }
    xreaderops ops = {.Read = fileRead, .Seek = nullptr, .Tell = nullptr, .Size = nullptr, .Close = fileClose};
    offerCapabilities(ops, file);
    xreader *r = streamNew<xreader>(&ops, sizeof(FileState));
    if (r)
        *static_cast<FileState *>(r->Context) = {file, owned};
    return r;
}

xwriter *writerOver(xfile *file, bool owned)
{
    if (!file) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!(tuzFileFlags(file) & XFILE_WRITE)) {
        raiseIo(XERR_STATE, XIO_ERROR_WRITE, "writer-file", "file was not opened for writing");
        return nullptr;
    }
    xwriterops ops = {.Write = fileWrite,
                      .Seek = nullptr,
                      .Tell = nullptr,
                      .Size = nullptr,
                      .Flush = (tuzFileCapabilities(file) & XFILE_CAP_FLUSH) ? fileFlush : nullptr,
                      .Close = fileClose};
    offerCapabilities(ops, file);
    xwriter *w = streamNew<xwriter>(&ops, sizeof(FileState));
    if (w)
        *static_cast<FileState *>(w->Context) = {file, owned};
    return w;
}

// Hands the file in the slot to make and empties the slot on success; a slot
// inside the file record it holds is refused.
template <class Make>
auto takeFile(xfile **slot, Make make) -> decltype(make(nullptr))
{
    if (!slot || !*slot || tuzMemRangesOverlap(slot, sizeof *slot, *slot, sizeof **slot)) {
        tuzRaiseArgument();
        return nullptr;
    }
    auto adapter = make(*slot);
    if (adapter)
        *slot = nullptr;
    return adapter;
}

// Opens path and hands the file to make; when the adapter cannot be made the
// file is closed again and the first error stays current.
template <class Make>
auto openOwned(cstr path, uint32_t flags, Make make) -> decltype(make(nullptr))
{
    xfile *file = tuzOpen(path, flags);
    if (!file)
        return nullptr;
    auto adapter = make(file);
    if (!adapter) {
        TuzErrorAside first;
        tuzClose(file);
    }
    return adapter;
}

}  // namespace

extern "C" {

xreader *tuzReaderFromFile(xfile *file) { return readerOver(file, false); }

xreader *tuzReaderTakeFile(xfile **file)
{
    return takeFile(file, [](xfile *f) { return readerOver(f, true); });
}

xreader *tuzReaderOpen(cstr path)
{
    return openOwned(path, XFILE_READ, [](xfile *f) { return readerOver(f, true); });
}

xwriter *tuzWriterFromFile(xfile *file) { return writerOver(file, false); }

xwriter *tuzWriterTakeFile(xfile **file)
{
    return takeFile(file, [](xfile *f) { return writerOver(f, true); });
}

xwriter *tuzWriterOpen(cstr path)
{
    return openOwned(path, XFILE_WRITE | XFILE_CREATE | XFILE_TRUNCATE,
                     [](xfile *f) { return writerOver(f, true); });
}

xwriter *tuzWriterOpenAppend(cstr path)
{
    return openOwned(path, XFILE_WRITE | XFILE_CREATE | XFILE_APPEND, [](xfile *f) { return writerOver(f, true); });
}

}  // extern "C"
