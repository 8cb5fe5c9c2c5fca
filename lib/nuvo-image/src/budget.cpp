/* The budgeted allocator the two decoders allocate through during a
 * validation. Each block carries a 32-byte header linking it into the
 * call's live list, so the budget counts headers too and whatever a decoder
 * forgets is found and freed when the call ends. A failure is recorded in
 * the context and makes every later allocation and cancellation check fail,
 * so a decoder that ignores one null return still stops at the next. */
#include "image_internal.h"

#include <tuz/memory.h>

#include <cstdint>
#include <cstring>

namespace nuvo::image {

namespace {

thread_local DecodeContext *tContext;

constexpr size_t kHeader = sizeof(BlockHeader);

BlockHeader *headerOf(void *block) { return static_cast<BlockHeader *>(block) - 1; }

void unlink(DecodeContext &c, BlockHeader *h)
{
    if (h->Prev)
        h->Prev->Next = h->Next;
    else
        c.Live = h->Next;
    if (h->Next)
        h->Next->Prev = h->Prev;
    c.InUse -= h->Total;
}

// A refused allocation: the status is recorded already.
void *refuse(DecodeContext *c)
{
    if (c && c->Escape)
        std::longjmp(*c->Escape, 1);
    return nullptr;
}

void *allocate(DecodeContext &c, size_t size)
{
    ++c.Allocations;
    if (size == 0)
        size = 1;
    if (size > SIZE_MAX - kHeader || c.Limits.MemoryBytes - c.InUse < size + kHeader) {
        recordStatus(c, NUVO_IMAGE_LIMIT);
        return refuse(&c);
    }
    auto *h = static_cast<BlockHeader *>(tuzMalloc(size + kHeader));
    if (!h) {
        recordStatus(c, NUVO_IMAGE_OUT_OF_MEMORY);
        return refuse(&c);
    }
    *h = BlockHeader{size + kHeader, c.Live, nullptr, 0};
    if (c.Live)
        c.Live->Prev = h;
    c.Live = h;
    c.InUse += h->Total;
    if (c.InUse > c.Peak)
        c.Peak = c.InUse;
    return h + 1;
}

void release(DecodeContext &c, void *block)
{
    BlockHeader *h = headerOf(block);
    unlink(c, h);
    tuzFree(h);
}

}  // namespace

DecodeContext *currentContext() { return tContext; }

void publishContext(DecodeContext *context) { tContext = context; }

nuvo_image_status recordStatus(DecodeContext &context, nuvo_image_status status)
{
    if (context.Status == NUVO_IMAGE_OK)
        context.Status = status;
    return context.Status;
}

size_t freeLiveBlocks(DecodeContext &context)
{
    size_t count = 0;
    while (context.Live) {
        release(context, context.Live + 1);
        ++count;
    }
    return count;
}

}  // namespace nuvo::image

using namespace nuvo::image;

extern "C" {

int nuvoImageCheckCancel(void)
{
    DecodeContext *c = tContext;
    if (!c || c->Status != NUVO_IMAGE_OK)
        return 0;
    if (c->Limits.Cancel && c->Limits.Cancel(c->Limits.Context)) {
        recordStatus(*c, NUVO_IMAGE_CANCELLED);
        return 0;
    }
    return 1;
}

void *nuvoImageAlloc(size_t size)
{
    if (!nuvoImageCheckCancel())
        return refuse(tContext);
    return allocate(*tContext, size);
}

void *nuvoImageCalloc(size_t count, size_t size)
{
    if (!nuvoImageCheckCancel())
        return refuse(tContext);
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) {
        recordStatus(*tContext, NUVO_IMAGE_LIMIT);
        return refuse(tContext);
    }
    void *block = allocate(*tContext, total);
    if (block)
        memset(block, 0, total);
    return block;
}

void *nuvoImageRealloc(void *block, size_t size)
{
    if (!block)
        return nuvoImageAlloc(size);
    if (size == 0) {
        nuvoImageFree(block);
        return nullptr;
    }
    if (!nuvoImageCheckCancel())
        return refuse(tContext);
    // A fresh block and a copy: the budget must hold both for a moment, as
    // the system allocator may need them too.
    void *fresh = allocate(*tContext, size);
    if (!fresh)
        return nullptr;
    size_t old = headerOf(block)->Total - kHeader;
    memcpy(fresh, block, old < size ? old : size);
    release(*tContext, block);
    return fresh;
}

void nuvoImageFree(void *block)
{
    // Freeing never consults Cancel: decoders free on their failure paths.
    // Outside a validation there is no list to unlink from; the block stays.
    if (block && tContext)
        release(*tContext, block);
}

nuvo_image_status nuvoImageCheckDimensions(int width, int height, size_t *rgbaBytes)
{
    DecodeContext *c = tContext;
    if (!c || !rgbaBytes)
        return NUVO_IMAGE_INVALID_ARGUMENT;
    *rgbaBytes = 0;
    if (width <= 0 || height <= 0)
        return NUVO_IMAGE_INVALID_DATA;
    auto w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    // Pixels / h < w rather than w * h > Pixels: no product to overflow.
    if (w > c->Limits.Width || h > c->Limits.Height || c->Limits.Pixels / h < w)
        return NUVO_IMAGE_LIMIT;
    *rgbaBytes = w * h * 4;
    return NUVO_IMAGE_OK;
}

}  // extern "C"
