/* What readers and writers share: seeking, position and size queries, the
 * capability tests and destruction, one template for both sides with each
 * side's words in its messages. A reader's pending byte (taken by a limit
 * probe) puts its logical position one byte behind its source. */
#include <type_traits>

#include "io/io_internal.h"

namespace {

using namespace tuz::io;

struct Words {
    cstr seekUnsupported, seekFailed, tellUnsupported, tellFailed, sizeUnsupported, sizeFailed, closeFailed;
};

template <class T>
constexpr Words kWords = std::is_same_v<T, xreader>
                             ? Words{"reader does not support seeking", "reader seek failed",
                                     "reader does not support position queries", "reader tell failed",
                                     "reader does not support size queries", "reader size query failed",
                                     "reader close failed"}
                             : Words{"writer does not support seeking", "writer seek failed",
                                     "writer does not support position queries", "writer tell failed",
                                     "writer does not support size queries", "writer size query failed",
                                     "writer close failed"};

// The object and an output the call writes: both valid and apart.
template <class T>
bool objectArgs(const T *o, const void *out = nullptr, size_t outSize = 0)
{
    if (!o || !outputClear(out, outSize, o, o->Bytes, nullptr, 0)) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

// An optional callback: UNSUPPORTED when absent, the side's substitute when
// it fails without an error.
template <class Proc, class Call>
bool optional(Proc proc, Call call, int32_t code, cstr operation, cstr unsupported, cstr failed)
{
    if (!proc) {
        raiseIo(XERR_UNSUPPORTED, code, operation, unsupported);
        return false;
    }
    return runCallback(call, XERR_IO, code, operation, failed);
}

template <class T>
bool seekStream(T *o, int64_t offset, xseek origin, uint64_t *position)
{
    if (!objectArgs(o, position, sizeof *position))
        return false;
    int32_t how = tuzEnumRaw(origin);
    if (how < XSEEK_START || how > XSEEK_END) {
        tuzRaiseArgument();
        return false;
    }
    if constexpr (std::is_same_v<T, xreader>) {
        if (o->Ops.Seek && o->PendingValid && how == XSEEK_CURRENT) {
            if (offset == INT64_MIN) {
                tuzRaiseRange();
                return false;
            }
            offset--;
        }
    }
    uint64_t p = 0;
    if (!optional(o->Ops.Seek, [&] { return o->Ops.Seek(o->Context, offset, xseek(how), &p); }, XIO_ERROR_SEEK,
                  "seek", kWords<T>.seekUnsupported, kWords<T>.seekFailed))
        return false;
    if constexpr (std::is_same_v<T, xreader>) {
        o->AtEof = false;
        o->PendingValid = false;
    }
    if (position)
        *position = p;
    return true;
}

template <class T>
bool tellStream(T *o, uint64_t *position)
{
    if (!objectArgs(o, position, sizeof *position))
        return false;
    uint64_t p = 0;
    if (!optional(o->Ops.Tell, [&] { return o->Ops.Tell(o->Context, &p); }, XIO_ERROR_TELL, "tell",
                  kWords<T>.tellUnsupported, kWords<T>.tellFailed))
        return false;
    if constexpr (std::is_same_v<T, xreader>) {
        if (o->PendingValid) {
            if (p == 0) {
                raiseIo(XERR_INTERNAL, XIO_ERROR_TELL, "tell", "reader position precedes pending byte");
                return false;
            }
            p--;
        }
    }
    if (position)
        *position = p;
    return true;
}

template <class T>
bool sizeStream(T *o, uint64_t *size)
{
    if (!objectArgs(o, size, sizeof *size))
        return false;
    uint64_t s = 0;
    if (!optional(o->Ops.Size, [&] { return o->Ops.Size(o->Context, &s); }, XIO_ERROR_SIZE, "size",
                  kWords<T>.sizeUnsupported, kWords<T>.sizeFailed))
        return false;
    if (size)
        *size = s;
    return true;
}

// Close runs once; the object is freed whatever it answers.
template <class T>
bool destroyStream(T *o)
{
    if (!objectArgs(o))
        return false;
    bool ok = !o->Ops.Close || runCallback([&] { return o->Ops.Close(o->Context); }, XERR_IO, XIO_ERROR_CLOSE,
                                           "close", kWords<T>.closeFailed);
    tuzFree(o);
    return ok;
}

}  // namespace

extern "C" {

bool tuzReaderSeek(xreader *reader, int64_t offset, xseek origin, uint64_t *position)
{
    return seekStream(reader, offset, origin, position);
}

bool tuzReaderTell(xreader *reader, uint64_t *position) { return tellStream(reader, position); }
bool tuzReaderSize(xreader *reader, uint64_t *size) { return sizeStream(reader, size); }
bool tuzReaderCanSeek(const xreader *reader) { return objectArgs(reader) && reader->Ops.Seek; }
bool tuzReaderCanSize(const xreader *reader) { return objectArgs(reader) && reader->Ops.Size; }
bool tuzReaderEOF(const xreader *reader) { return objectArgs(reader) && reader->AtEof; }
bool tuzReaderDestroy(xreader *reader) { return destroyStream(reader); }

bool tuzWriterSeek(xwriter *writer, int64_t offset, xseek origin, uint64_t *position)
{
    return seekStream(writer, offset, origin, position);
}

bool tuzWriterTell(xwriter *writer, uint64_t *position) { return tellStream(writer, position); }
bool tuzWriterSize(xwriter *writer, uint64_t *size) { return sizeStream(writer, size); }
bool tuzWriterCanSeek(const xwriter *writer) { return objectArgs(writer) && writer->Ops.Seek; }
bool tuzWriterCanSize(const xwriter *writer) { return objectArgs(writer) && writer->Ops.Size; }
bool tuzWriterDestroy(xwriter *writer) { return destroyStream(writer); }

}  // extern "C"
