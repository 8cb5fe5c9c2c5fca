/* nuvoImageValidate: argument checks, effective limits, recognition by
 * signature, the framing walk, the header query, and a full RGBA decode
 * under the budgeted allocator, whose pixels are then thrown away. WebP
 * decodes go one at a time (libwebp fills its tables lazily without a
 * lock); the libwebp copy linked here has its entry points renamed and its
 * allocations redirected to the budget (see this library's CMakeLists). */
#include "image_internal.h"

#include <tuz/error.h>

#include <webp/decode.h>

#include <atomic>
#include <cstring>

// The renamed entry points of the libwebp copy.
extern "C" {
VP8StatusCode nuvoImageWebp_GetFeaturesInternal(const uint8_t *data, size_t size, WebPBitstreamFeatures *features,
                                                int version);
uint8_t *nuvoImageWebp_DecodeRGBA(const uint8_t *data, size_t size, int *width, int *height);
}

using namespace nuvo::image;

namespace {

// The feature query's interface version; libwebp accepts any of its major.
constexpr int kWebpDecoderVersion = 0x210;
constexpr size_t kMaxBytes = 2147483647;

std::atomic<bool> nuvoImageBusyFlag{false};

constexpr const char *kStatusNames[] = {"ok",           "invalid_argument", "invalid_data",
                                        "unsupported",  "limit",            "out_of_memory",
                                        "cancelled",    "busy",             "internal"};

struct Signature {
    nuvo_image_format Format;
    const char *Mime;
};

Signature recognise(const uint8_t *d, size_t size)
{
    static const uint8_t png[8] = {137, 'P', 'N', 'G', 13, 10, 26, 10};
    if (size >= 8 && memcmp(d, png, 8) == 0)
        return {NUVO_IMAGE_FORMAT_PNG, "image/png"};
    if (size >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF)
        return {NUVO_IMAGE_FORMAT_JPEG, "image/jpeg"};
    if (size >= 12 && memcmp(d, "RIFF", 4) == 0 && memcmp(d + 8, "WEBP", 4) == 0)
        return {NUVO_IMAGE_FORMAT_WEBP, "image/webp"};
    return {NUVO_IMAGE_FORMAT_NONE, nullptr};
}

size_t lower(size_t given, size_t cap) { return given < cap ? given : cap; }

nuvo_image_limits effectiveLimits(const nuvo_image_limits *given)
{
    nuvo_image_limits e;
    nuvoImageLimitsInit(&e);
    if (given) {
        e.InputBytes = lower(given->InputBytes, e.InputBytes);
        e.Pixels = lower(given->Pixels, e.Pixels);
        e.MemoryBytes = lower(given->MemoryBytes, e.MemoryBytes);
        e.Width = uint32_t(lower(given->Width, e.Width));
        e.Height = uint32_t(lower(given->Height, e.Height));
        e.Cancel = given->Cancel;
        e.Context = given->Context;
    }
    return e;
}

// Steps after recognition: framing, header, dimensions, the full decode.
// Writes the facts of a success into out.
nuvo_image_status decode(const uint8_t *data, size_t size, nuvo_image_format format, bool &tookBusy,
                         nuvo_image_info &out)
{
    nuvo_image_status s = format == NUVO_IMAGE_FORMAT_PNG    ? checkPngFraming(data, size)
                          : format == NUVO_IMAGE_FORMAT_JPEG ? checkJpegFraming(data, size)
                                                             : checkWebpFraming(data, size);
    if (s != NUVO_IMAGE_OK)
        return s;
    int width = 0, height = 0;
    if (format == NUVO_IMAGE_FORMAT_WEBP) {
        if (nuvoImageBusyFlag.exchange(true, std::memory_order_acquire))
            return NUVO_IMAGE_BUSY;
        tookBusy = true;
        WebPBitstreamFeatures features;
        if (nuvoImageWebp_GetFeaturesInternal(data, size, &features, kWebpDecoderVersion) != VP8_STATUS_OK)
            return NUVO_IMAGE_INVALID_DATA;
        if (features.has_animation)
            return NUVO_IMAGE_UNSUPPORTED;
        width = features.width;
        height = features.height;
    } else if (!stbInfo(data, size, &width, &height)) {
        return NUVO_IMAGE_INVALID_DATA;
    }
    size_t rgbaBytes;
    if ((s = nuvoImageCheckDimensions(width, height, &rgbaBytes)) != NUVO_IMAGE_OK)
        return s;
    if (!nuvoImageCheckCancel())
        return NUVO_IMAGE_CANCELLED;
    uint8_t *pixels = format == NUVO_IMAGE_FORMAT_WEBP ? webpDecodeRgba(data, size, &width, &height)
                                                       : stbLoadRgba(data, size, &width, &height);
    if (!pixels)
        return NUVO_IMAGE_INVALID_DATA;
    s = nuvoImageCheckDimensions(width, height, &rgbaBytes);
    if (s == NUVO_IMAGE_OK && !nuvoImageCheckCancel())
        s = NUVO_IMAGE_CANCELLED;
    // Both decoders' pixel buffers come from the budgeted allocator.
    nuvoImageFree(pixels);
    if (s == NUVO_IMAGE_OK) {
        out.Format = format;
        out.Width = uint32_t(width);
        out.Height = uint32_t(height);
        out.RgbaBytes = rgbaBytes;
    }
    return s;
}

}  // namespace

// libwebp 1.2.4 can free an uninitialised pointer when an allocation fails
// while it builds Huffman tables (a failed table allocation leaves the
// segment link unset and its cleanup walks it). So a refused allocation
// never returns into libwebp: it jumps back here, past libwebp's cleanup,
// and the sweep of live blocks frees what it held. libwebp keeps no state
// across the jump (its lazily filled tables allocate nothing) and the
// frames skipped hold nothing to destroy.
uint8_t *nuvo::image::webpDecodeRgba(const uint8_t *data, size_t size, int *width, int *height)
{
    DecodeContext *c = currentContext();
    std::jmp_buf escape;
    if (setjmp(escape)) {
        c->Escape = nullptr;
        return nullptr;
    }
    c->Escape = &escape;
    uint8_t *pixels = nuvoImageWebp_DecodeRGBA(data, size, width, height);
    c->Escape = nullptr;
    return pixels;
}

extern "C" {

void nuvoImageLimitsInit(nuvo_image_limits *limits)
{
    if (!limits)
        return;
    *limits = nuvo_image_limits{};
    limits->Size = sizeof(nuvo_image_limits);
    limits->InputBytes = NUVO_IMAGE_MAX_INPUT_BYTES;
    limits->Pixels = NUVO_IMAGE_MAX_PIXELS;
    limits->MemoryBytes = NUVO_IMAGE_MAX_MEMORY_BYTES;
    limits->Width = NUVO_IMAGE_MAX_DIMENSION;
    limits->Height = NUVO_IMAGE_MAX_DIMENSION;
}

const char *nuvoImageStatusName(nuvo_image_status status)
{
    return status < sizeof kStatusNames / sizeof *kStatusNames ? kStatusNames[status] : "unknown";
}

nuvo_image_status nuvoImageValidate(const void *data, size_t bytes, const char *mimeType,
                                    const nuvo_image_limits *limits, nuvo_image_info *info)
{
    if (!info || info->Size != sizeof(nuvo_image_info))
        return NUVO_IMAGE_INVALID_ARGUMENT;
    *info = nuvo_image_info{};
    info->Size = sizeof(nuvo_image_info);
    if (!data || !mimeType || (limits && limits->Size != sizeof(nuvo_image_limits)))
        return NUVO_IMAGE_INVALID_ARGUMENT;
    if (currentContext())
        return NUVO_IMAGE_BUSY;
    DecodeContext context{};
    context.Limits = effectiveLimits(limits);
    if (bytes > lower(context.Limits.InputBytes, kMaxBytes))
        return NUVO_IMAGE_LIMIT;

    // A failed system allocation raises the runtime's error; the caller's
    // current error must survive the call whatever happens inside.
    xerror *callersError = tuzTakeError();
    publishContext(&context);
    auto *d = static_cast<const uint8_t *>(data);
    nuvo_image_info facts{};
    bool tookBusy = false;
    nuvo_image_status s = NUVO_IMAGE_CANCELLED;
    if (nuvoImageCheckCancel()) {
        Signature sig = recognise(d, bytes);
        if (sig.Format == NUVO_IMAGE_FORMAT_NONE || strcmp(mimeType, sig.Mime) != 0)
            s = NUVO_IMAGE_INVALID_DATA;
        else
            s = decode(d, bytes, sig.Format, tookBusy, facts);
    }
    if (context.Status != NUVO_IMAGE_OK)
        s = context.Status;
    if (freeLiveBlocks(context) && s == NUVO_IMAGE_OK)
        s = NUVO_IMAGE_INTERNAL;
    publishContext(nullptr);
    if (tookBusy)
        nuvoImageBusyFlag.store(false, std::memory_order_release);
    tuzSetErrorTake(callersError);

    if (s == NUVO_IMAGE_OK) {
        facts.Size = info->Size;
        facts.PeakMemoryBytes = context.Peak;
        *info = facts;
    }
    return s;
}

}  // extern "C"
