/* What the deflate and inflate objects share: zlib's allocation hooks, which
 * send every engine allocation through the runtime heap (budgets, statistics
 * and failure injection see them), and the growing buffer the one-shot forms
 * collect their output in. */
#include "compress/compress_internal.h"

namespace tuz::compress {

namespace {

voidpf zalloc(voidpf, uInt items, uInt size)
{
    size_t total;
    if (__builtin_mul_overflow(size_t(items), size_t(size), &total))
        return Z_NULL;
    return tuzMallocAt(total ? total : 1, TUZ_HERE);
}

void zfree(voidpf, voidpf p) { tuzFreeAt(p, TUZ_HERE); }

}  // namespace

void zstreamInit(z_stream &z)
{
    memset(&z, 0, sizeof z);
    z.zalloc = zalloc;
    z.zfree = zfree;
}

bool GrowBuffer::start(size_t capacity)
{
    data_ = static_cast<uint8_t *>(tuzMallocAt(capacity, TUZ_HERE));
    if (!data_)
        return false;
    capacity_ = capacity;
    data_[0] = 0;
    return true;
}

bool GrowBuffer::append(xbytesview piece)
{
    if (piece.Size >= capacity_ - size_) {
        size_t need = size_ + piece.Size + 1, cap = capacity_;
        if (need < size_) {
            tuzRaiseSizeOverflow();
            return false;
        }
        while (cap < need) {
            if (cap > SIZE_MAX / 2) {
                tuzRaiseSizeOverflow();
                return false;
            }
            cap *= 2;
        }
        auto *grown = static_cast<uint8_t *>(tuzReallocAt(data_, cap, TUZ_HERE));
        if (!grown)
            return false;
        data_ = grown;
        capacity_ = cap;
    }
    memcpy(data_ + size_, piece.Data, piece.Size);
    size_ += piece.Size;
    data_[size_] = 0;
    return true;
}

}  // namespace tuz::compress
