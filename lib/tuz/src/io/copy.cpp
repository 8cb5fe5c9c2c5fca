/* Copies from a reader to a writer through one 16 KiB stack buffer: until the
 * end, exactly n bytes, at most n bytes, or up to the end with n as a hard
 * limit whose overrun is detected by reading one more byte (which then stays
 * in the reader). Nothing is allocated per copy. */
#include "io/io_internal.h"

namespace {

using namespace tuz::io;

constexpr size_t kCopyChunk = 16384;

enum class Bound { None, Exact, UpTo, Limit };

bool copyArgs(const xreader *r, const xwriter *w, uint64_t *copied)
{
    bool clear = !r || !w ||
                 outputClear(copied, sizeof *copied, r, r->Bytes, w, w->Bytes);
    if (copied && clear)
        *copied = 0;
    if (!r || !w || !clear) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

bool copy(xreader *r, xwriter *w, Bound bound, uint64_t size, uint64_t *copied)
{
    if (!copyArgs(r, w, copied))
        return false;
    uint8_t chunk[kCopyChunk];
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        size_t want = kCopyChunk;
        if (bound != Bound::None) {
            if (total == size) {
                if (bound == Bound::Limit)
                    ok = probeLimit(r, "copy-limit");
                break;
            }
            if (size - total < want)
                want = size_t(size - total);
        }
        size_t n, written;
        if (!readSome(r, chunk, want, &n)) {
            ok = false;
            break;
        }
        if (n == 0) {
            if (bound == Bound::Exact) {
                raiseIo(XERR_IO, XIO_ERROR_EOF, "copy-n", "reader reached EOF before the requested copy size");
                ok = false;
            }
            break;
        }
        ok = writeAll(w, chunk, n, &written);
        if (__builtin_add_overflow(total, written, &total)) {
            total = UINT64_MAX;
            tuzRaiseSizeOverflow();
            ok = false;
        }
        if (!ok)
            break;
    }
    if (copied)
        *copied = total;
    return ok;
}

}  // namespace

extern "C" {

bool tuzReaderCopy(xreader *reader, xwriter *writer, uint64_t *copied)
{
    return copy(reader, writer, Bound::None, 0, copied);
}

bool tuzReaderCopyN(xreader *reader, xwriter *writer, uint64_t size, uint64_t *copied)
{
    return copy(reader, writer, Bound::Exact, size, copied);
}

bool tuzReaderCopyUpTo(xreader *reader, xwriter *writer, uint64_t size, uint64_t *copied)
{
    return copy(reader, writer, Bound::UpTo, size, copied);
}

bool tuzReaderCopyLimit(xreader *reader, xwriter *writer, uint64_t size, uint64_t *copied)
{
    return copy(reader, writer, Bound::Limit, size, copied);
}

}  // extern "C"
