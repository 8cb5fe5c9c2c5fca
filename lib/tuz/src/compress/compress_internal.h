/* Internal half of the compression module: zlib streams that allocate from the
 * runtime heap, how the deflate and inflate objects raise their errors, the
 * configuration loads and the growing buffer of the one-shot forms. The HTTP
 * content decoder reuses the error helpers. */
#ifndef TUZ_COMPRESS_INTERNAL_H
#define TUZ_COMPRESS_INTERNAL_H

#include <tuz/compress.h>
#include <tuz/error.h>
#include <tuz/memory.h>

#include "core/error_internal.h"

#include <zlib.h>

#include <cstring>

namespace tuz::compress {

inline constexpr cstr kDeflateDomain = "tuz.deflate";
inline constexpr cstr kInflateDomain = "tuz.inflate";

inline void raise(cstr domain, xerrkind kind, int32_t code, cstr operation, cstr message)
{
    tuzRaiseErrorCause(kind, domain, code, operation, message, nullptr);
}

/* A z_stream whose memory comes from the runtime heap. */
void zstreamInit(z_stream &z);

/* zlib takes at most 4 GiB - 1 per call; larger views go in slices. */
inline constexpr size_t kSliceMax = size_t(1) << 30;

/* Lets a raw decoder end at its stream's final block and ignore the rest of
 * that write (later writes are refused as after any end): permessage-deflate
 * peers may end a message with a final block, and the receiver still
 * appends its 00 00 FF FF. Survives resets. */
void inflateIgnoreTrailing(xinflate *pInflate);

/* Loads a caller's record (possibly unaligned); false when the storage is
 * absent or wraps. */
template <class T> bool recordLoad(const T *p, T &out)
{
    if (!p || !tuzMemRangeValid(p, sizeof *p))
        return false;
    memcpy(&out, p, sizeof out);
    return true;
}

/* The output of the one-shot forms: starts at 256 bytes (or at a size the
 * input declares), doubles, and always keeps a zero byte after the data. */
class GrowBuffer {
public:
    GrowBuffer(const GrowBuffer &) = delete;
    GrowBuffer &operator=(const GrowBuffer &) = delete;
    GrowBuffer() = default;
    ~GrowBuffer() { tuzFreeAt(data_, TUZ_HERE); }
    bool start(size_t capacity = 256);
    bool append(xbytesview piece);
    /* Hands the block over; a large one with much slack left gives it back
     * first (a mapped block shrinks in place). */
    uint8_t *release(size_t &size)
    {
        if (capacity_ >= (size_t(32) << 20) && size_ + 1 < capacity_ - capacity_ / 4) {
            if (auto *fit = static_cast<uint8_t *>(tuzReallocAt(data_, size_ + 1, TUZ_HERE)))
                data_ = fit;
            else
                tuzClearError();
        }
        size = size_;
        uint8_t *d = data_;
        data_ = nullptr;
        return d;
    }
    static bool sink(xbytesview piece, ptr self) { return static_cast<GrowBuffer *>(self)->append(piece); }

private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

/* The one-shot forms' arguments: a valid input view and a size slot. */
inline bool wholeArgs(xbytesview input, const size_t *pSize)
{
    return tuzMemRangeValid(input.Data, input.Size) && pSize && tuzMemRangeValid(pSize, sizeof *pSize);
}

/* The one-shot forms: an object made from the configuration writes the whole
 * input into a growing buffer; NULL on failure with the size slot untouched. */
template <class Object, class Config, class Write>
uint8_t *wholeRun(xbytesview input, const Config *config, size_t *pSize, Object *(*create)(const Config *),
                  void (*destroy)(Object *), Write write, size_t expected = 0)
{
    TuzErrorAside aside(true);
    Object *o = create(config);
    if (!o)
        return nullptr;
    GrowBuffer out;
    bool ok = out.start(expected > 255 ? expected + 1 : 256) && write(o, input, &out);
    destroy(o);
    if (!aside.settle(ok))
        return nullptr;
    size_t n;
    uint8_t *result = out.release(n);
    memcpy(pSize, &n, sizeof n);
    return result;
}

}  // namespace tuz::compress

#endif
