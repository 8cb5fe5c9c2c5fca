/* Raw LZMA1 decoding to an exact length through liblzma's raw decoder
 * (LZMA_FILTER_LZMA1EXT). The dictionary is capped at the output size, which no
 * valid stream can reach past, so a forged property word cannot make the
 * decoder allocate more than the entry needs. */
#include "files/lzma1.h"

#include <tuz/memory.h>

#include <lzma.h>

#include <algorithm>

#ifndef LZMA_FILTER_LZMA1EXT
#error "liblzma 5.4 or later is required (LZMA_FILTER_LZMA1EXT)"
#endif

#include "core/error_internal.h"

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

// Runs the decoder until it ends, fails or stops moving; a full output may
// still have an end marker to consume.
lzma_ret pump(lzma_stream *s)
{
    for (;;) {
        size_t in = s->avail_in, out = s->avail_out;
        lzma_ret r = lzma_code(s, LZMA_FINISH);
        if (r != LZMA_OK || (s->avail_in == in && s->avail_out == out))
            return r;
    }
}

}  // namespace

Lzma1Result tuzLzma1Decode(const uint8_t *input, size_t inputSize, uint8_t *output, size_t outputSize)
{
    if (inputSize < 5 || outputSize == 0)
        return Lzma1Result::Corrupt;
    // LZMA1EXT is the LZMA1 decoder told the exact uncompressed size: it stops
    // there, accepts an end marker right after it, and checks that the range
    // coder finished cleanly, which plain LZMA1 with an unknown size cannot.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret r = lzma_properties_decode(&filters[0], &kAllocator, input, 5);
    if (r != LZMA_OK)
        return fromRet(r);
    auto *options = static_cast<lzma_options_lzma *>(filters[0].options);
    uint64_t cap = std::max<uint64_t>(outputSize, LZMA_DICT_SIZE_MIN);
    options->dict_size = uint32_t(std::min<uint64_t>(std::max<uint64_t>(options->dict_size, LZMA_DICT_SIZE_MIN), cap));
    options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options->ext_size_low = uint32_t(outputSize);
    options->ext_size_high = uint32_t(uint64_t(outputSize) >> 32);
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
    return r == LZMA_OK ? Lzma1Result::Corrupt : fromRet(r);
}

uint8_t *tuzLzma1Encode(const uint8_t *input, size_t inputSize, size_t *outputSize)
{
    if (inputSize == 0 || inputSize > UINT32_MAX) {
        tuzRaiseUnsupported();
        return nullptr;
    }
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 9);
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    options.dict_size = uint32_t(std::max<size_t>(inputSize, LZMA_DICT_SIZE_MIN));
    // Archive entries record their size, so the stream ends without an end
    // marker (plain LZMA1 would always write one).
    options.ext_flags = 0;
    options.ext_size_low = UINT32_MAX;
    options.ext_size_high = UINT32_MAX;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Incompressible data grows by a small fraction; this bound covers it.
    size_t capacity = 5 + inputSize + inputSize / 8 + 1024;
    auto *out = static_cast<uint8_t *>(tuzMallocAt(capacity, TUZ_HERE));
    if (!out)
        return nullptr;
    uint32_t props;
    if (lzma_properties_size(&props, &filters[0]) != LZMA_OK || props != 5 ||
        lzma_properties_encode(&filters[0], out) != LZMA_OK) {
        tuzFree(out);
        tuzRaiseInternal();
        return nullptr;
    }
    size_t pos = 5;
    lzma_ret r = lzma_raw_buffer_encode(filters, &kAllocator, input, inputSize, out, &pos, capacity);
    if (r != LZMA_OK) {
        tuzFree(out);
        if (r == LZMA_MEM_ERROR)
            tuzRaiseMemory();
        else
            tuzRaiseInternal();
        return nullptr;
    }
    *outputSize = pos;
    return out;
}
