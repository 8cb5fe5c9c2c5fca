// One fuzz input through image validation under small limits. The first
// byte chooses the MIME text (the one the signature names, or any of the
// three) and an optional cancellation at a given check; the rest is the
// image. Whatever the bytes, the status is a known one, a success reports
// facts within the limits, and a failure leaves them cleared. Shared by the
// libFuzzer target and the corpus test, which defines IMAGE_FUZZ_FAIL first.
#ifndef NUVO_TESTS_IMAGE_FUZZ_DRIVER_H
#define NUVO_TESTS_IMAGE_FUZZ_DRIVER_H

#include <nuvo_image.h>

#include <cstdlib>
#include <cstring>

#ifndef IMAGE_FUZZ_FAIL
#define IMAGE_FUZZ_FAIL(what) abort()
#endif
#define IMAGE_FUZZ_CHECK(cond)      \
    do {                            \
        if (!(cond))                \
            IMAGE_FUZZ_FAIL(#cond); \
    } while (0)

namespace imagefuzz {

constexpr size_t kPixels = 1 << 16;
constexpr size_t kMemory = 4 << 20;
constexpr uint32_t kSide = 1024;

struct Countdown {
    unsigned Left;
};

inline int cancelAt(void *context)
{
    auto *c = static_cast<Countdown *>(context);
    return c->Left && --c->Left == 0;
}

inline const char *signatureMime(const uint8_t *d, size_t size)
{
    if (size >= 8 && memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0)
        return "image/png";
    if (size >= 12 && memcmp(d, "RIFF", 4) == 0 && memcmp(d + 8, "WEBP", 4) == 0)
        return "image/webp";
    return "image/jpeg";
}

inline void run(const uint8_t *data, size_t size)
{
    if (size == 0)
        return;
    static const char *const kMimes[] = {"image/png", "image/jpeg", "image/webp"};
    uint8_t choice = data[0];
    const uint8_t *image = data + 1;
    size_t bytes = size - 1;
    const char *mime = choice & 0x80 ? kMimes[choice % 3] : signatureMime(image, bytes);
    nuvo_image_limits limits;
    nuvoImageLimitsInit(&limits);
    limits.Pixels = kPixels;
    limits.MemoryBytes = kMemory;
    limits.Width = limits.Height = kSide;
    Countdown countdown{choice & 0x40 ? (choice & 0x3Fu) + 1 : 0};
    limits.Cancel = cancelAt;
    limits.Context = &countdown;
    nuvo_image_info info;
    info.Size = sizeof info;
    nuvo_image_status s = nuvoImageValidate(bytes ? image : data, bytes, mime, &limits, &info);
    IMAGE_FUZZ_CHECK(s <= NUVO_IMAGE_INTERNAL && s != NUVO_IMAGE_INVALID_ARGUMENT && s != NUVO_IMAGE_INTERNAL);
    IMAGE_FUZZ_CHECK(info.Size == sizeof info);
    if (s != NUVO_IMAGE_OK) {
        IMAGE_FUZZ_CHECK(!info.Format && !info.Width && !info.Height && !info.RgbaBytes && !info.PeakMemoryBytes);
        return;
    }
    IMAGE_FUZZ_CHECK(info.Format >= NUVO_IMAGE_FORMAT_PNG && info.Format <= NUVO_IMAGE_FORMAT_WEBP);
    IMAGE_FUZZ_CHECK(strcmp(mime, kMimes[info.Format - 1]) == 0);
    IMAGE_FUZZ_CHECK(info.Width && info.Width <= kSide && info.Height && info.Height <= kSide);
    IMAGE_FUZZ_CHECK(size_t(info.Width) * info.Height <= kPixels);
    IMAGE_FUZZ_CHECK(info.RgbaBytes == size_t(info.Width) * info.Height * 4);
    IMAGE_FUZZ_CHECK(info.PeakMemoryBytes >= info.RgbaBytes + 32 && info.PeakMemoryBytes <= kMemory);
}

}  // namespace imagefuzz

#endif
