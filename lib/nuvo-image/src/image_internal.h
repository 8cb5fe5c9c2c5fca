/* Internals of image validation shared by its sources: the per-call decode
 * context the budgeted allocator charges, the framing walks run before any
 * decoder sees the bytes, and thin wrappers over the two decoders. The
 * allocator and the checks keep C linkage: the decoders are built to call
 * them by name (stb_image through its macros, the libwebp copy through
 * renamed malloc, calloc, realloc and free). */
#ifndef NUVO_IMAGE_INTERNAL_H
#define NUVO_IMAGE_INTERNAL_H

#include <nuvo_image.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>

namespace nuvo::image {

// Sits in front of every block the decoders get; the budget counts it.
struct BlockHeader {
    size_t Total;  // header included
    BlockHeader *Next;
    BlockHeader *Prev;
    size_t Reserved;  // keeps the user block 16-byte aligned
};
static_assert(sizeof(BlockHeader) == 32);

// One validation's state, private to its thread.
struct DecodeContext {
    nuvo_image_limits Limits;  // effective: lowered to the hard caps
    nuvo_image_status Status;  // 0 until a failure is recorded; first one wins
    size_t InUse;
    size_t Peak;
    size_t Allocations;
    BlockHeader *Live;
    // Set while libwebp runs: a refused allocation jumps back out of it
    // rather than trusting its failure paths (see webpDecodeRgba).
    std::jmp_buf *Escape;
};

// The context the decoders' calls on this thread charge (null outside one).
DecodeContext *currentContext();
void publishContext(DecodeContext *context);
// Records status unless one is recorded already; answers the recorded one.
nuvo_image_status recordStatus(DecodeContext &context, nuvo_image_status status);
// Frees every block still live; answers how many there were.
size_t freeLiveBlocks(DecodeContext &context);

// Framing walks over the whole input, before any decoding.
nuvo_image_status checkPngFraming(const uint8_t *data, size_t size);
nuvo_image_status checkJpegFraming(const uint8_t *data, size_t size);
nuvo_image_status checkWebpFraming(const uint8_t *data, size_t size);

// libwebp's RGBA decode; null when it fails or an allocation is refused.
uint8_t *webpDecodeRgba(const uint8_t *data, size_t size, int *width, int *height);

// stb_image over memory (PNG and JPEG), allocating through the budget.
bool stbInfo(const uint8_t *data, size_t size, int *width, int *height);
uint8_t *stbLoadRgba(const uint8_t *data, size_t size, int *width, int *height);

}  // namespace nuvo::image

extern "C" {
void *nuvoImageAlloc(size_t size);
void *nuvoImageCalloc(size_t count, size_t size);
void *nuvoImageRealloc(void *block, size_t size);
void nuvoImageFree(void *block);
// 1 to go on, 0 to stop (no context, a recorded status, or Cancel said so).
int nuvoImageCheckCancel(void);
nuvo_image_status nuvoImageCheckDimensions(int width, int height, size_t *rgbaBytes);
}

#endif
