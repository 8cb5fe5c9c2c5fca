/* Raw LZMA1 decoding to an exact length through liblzma's raw decoder
 * (LZMA_FILTER_LZMA1). The dictionary is capped at the output size, which no
 * valid stream can reach past, so a forged property word cannot make the
 * decoder allocate more than the entry needs. */
#include "lzma1.h"

#include <tuz/memory.h>

#include <lzma.h>

#include <algorithm>

#include "error_internal.h"

namespace {

void *lzmaAlloc(void *, size_t count, size_t size)
{
    size_t total;
    if (__builtin_mul_overflow(count, size, &total))
        return nullptr;
    return tuzMallocAt(total ? total : 1, TUZ_HERE);
}

void lzmaFree(void *, void *p) { tuzFree(p); }

const lzma_allocator kAllocator = {lzmaAlloc, lzmaFree, nullptr};

Lzma1Result fromRet(lzma_ret r) { return r == LZMA_MEM_ERROR ? Lzma1Result::Memory : Lzma1Result::Corrupt; }

class Stream {
public:
    Stream() { strm_.allocator = &kAllocator; }
    ~Stream() { lzma_end(&strm_); }
    lzma_stream *operator->() { return &strm_; }
    lzma_stream *get() { return &strm_; }

private:
    lzma_stream strm_ = LZMA_STREAM_INIT;
};

// Runs the decoder until it ends, fails, fills the output or stops moving.
lzma_ret pump(lzma_stream *s)
{
    for (;;) {
        size_t in = s->avail_in, out = s->avail_out;
        lzma_ret r = lzma_code(s, LZMA_FINISH);
        if (r != LZMA_OK || s->avail_out == 0 || (s->avail_in == in && s->avail_out == out))
            return r;
    }
}

}  // namespace

Lzma1Result tuzLzma1Decode(const uint8_t *input, size_t inputSize, uint8_t *output, size_t outputSize)
{
    if (inputSize < 5 || outputSize == 0)
        return Lzma1Result::Corrupt;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret r = lzma_properties_decode(&filters[0], &kAllocator, input, 5);
    if (r != LZMA_OK)
        return fromRet(r);
    auto *options = static_cast<lzma_options_lzma *>(filters[0].options);
    uint64_t cap = std::max<uint64_t>(outputSize, LZMA_DICT_SIZE_MIN);
    options->dict_size = uint32_t(std::min<uint64_t>(std::max<uint64_t>(options->dict_size, LZMA_DICT_SIZE_MIN), cap));
    Stream s;
    r = lzma_raw_decoder(s.get(), filters);
    lzmaFree(nullptr, options);
    if (r != LZMA_OK)
        return fromRet(r);
    s->next_in = input + 5;
    s->avail_in = inputSize - 5;
    s->next_out = output;
    s->avail_out = outputSize;
    r = pump(s.get());
    if (r == LZMA_STREAM_END)
        return s->avail_out == 0 && s->avail_in == 0 ? Lzma1Result::Ok : Lzma1Result::Corrupt;
    if (r != LZMA_OK)
        return fromRet(r);
    if (s->avail_out != 0)
        return Lzma1Result::Corrupt;
    if (s->avail_in == 0)
        return Lzma1Result::Ok;  // ended exactly at the length, without a marker
    // Input left over with the output full: only an end marker may follow.
    uint8_t spare;
    s->next_out = &spare;
    s->avail_out = 1;
    r = pump(s.get());
    if (r == LZMA_MEM_ERROR)
        return Lzma1Result::Memory;
    return r == LZMA_STREAM_END && s->avail_out == 1 && s->avail_in == 0 ? Lzma1Result::Ok : Lzma1Result::Corrupt;
}
