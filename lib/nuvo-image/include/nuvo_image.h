/* nuvo_image: validation of one untrusted static PNG, JPEG or WebP image held
 * in memory. nuvoImageValidate decodes every pixel under hard caps on input
 * size, pixel count, dimensions and decoder memory, throws the pixels away and
 * reports facts only. It reads no file, touches no network and leaves the
 * thread's current error as it was: the status is the whole answer. Run it on
 * a bounded worker; a large image takes a while to decode.
 *
 * PNG and JPEG validations may run on any number of threads at once; WebP
 * validations are admitted one at a time and a concurrent one answers
 * NUVO_IMAGE_BUSY at once. Cancel runs on the validating thread and must not
 * call back into this interface (doing so answers NUVO_IMAGE_BUSY). */
#ifndef NUVO_IMAGE_H
#define NUVO_IMAGE_H

#include <tuz/core.h>

TUZ_BEGIN_DECLS

#define NUVO_IMAGE_ABI_VERSION 1

typedef uint32_t nuvo_image_status;
#define NUVO_IMAGE_OK 0
#define NUVO_IMAGE_INVALID_ARGUMENT 1
#define NUVO_IMAGE_INVALID_DATA 2
#define NUVO_IMAGE_UNSUPPORTED 3 /* animated, or a feature the decoders lack */
#define NUVO_IMAGE_LIMIT 4       /* a cap on input, dimensions, pixels or memory */
#define NUVO_IMAGE_OUT_OF_MEMORY 5
#define NUVO_IMAGE_CANCELLED 6
#define NUVO_IMAGE_BUSY 7
#define NUVO_IMAGE_INTERNAL 8

typedef uint32_t nuvo_image_format;
#define NUVO_IMAGE_FORMAT_NONE 0
#define NUVO_IMAGE_FORMAT_PNG 1
#define NUVO_IMAGE_FORMAT_JPEG 2
#define NUVO_IMAGE_FORMAT_WEBP 3

/* Hard caps: limits above them are lowered to them, never the reverse. */
#define NUVO_IMAGE_MAX_INPUT_BYTES ((size_t)8 * 1024 * 1024)
#define NUVO_IMAGE_MAX_PIXELS ((size_t)16 * 1024 * 1024)
#define NUVO_IMAGE_MAX_MEMORY_BYTES ((size_t)128 * 1024 * 1024)
#define NUVO_IMAGE_MAX_DIMENSION 16384u

/* Returns non-zero to cancel the validation. */
typedef int (*nuvo_image_cancel_proc)(void *Context);

/* Size must be 56 (nuvoImageLimitsInit sets it). A zero limit is a real zero
 * budget. MemoryBytes counts every live decoder allocation with its 32-byte
 * header. */
typedef struct nuvo_image_limits {
    uint32_t Size;
    size_t InputBytes;
    size_t Pixels;
    size_t MemoryBytes;
    uint32_t Width;
    uint32_t Height;
    nuvo_image_cancel_proc Cancel; /* or NULL */
    void *Context;
} nuvo_image_limits;

/* Size must be 32; everything else is written by nuvoImageValidate: zero
 * unless the result is NUVO_IMAGE_OK. */
typedef struct nuvo_image_info {
    uint32_t Size;
    nuvo_image_format Format;
    uint32_t Width;
    uint32_t Height;
    size_t RgbaBytes;       /* Width * Height * 4 */
    size_t PeakMemoryBytes; /* the decoders' peak, headers included */
} nuvo_image_info;

/* The layouts are part of the ABI (a negative array size stops the build). */
typedef char nuvo_image_limits_is_56_bytes[sizeof(nuvo_image_limits) == 56 ? 1 : -1];
typedef char nuvo_image_info_is_32_bytes[sizeof(nuvo_image_info) == 32 ? 1 : -1];

/* Every limit at its hard cap, no cancel function; NULL is ignored. */
void nuvoImageLimitsInit(nuvo_image_limits *limits);
/* "ok", "invalid_argument", ... "internal"; "unknown" above the last code. */
const char *nuvoImageStatusName(nuvo_image_status status);
/* Decodes the image to 8-bit RGBA under the limits (the hard caps when NULL).
 * MimeType must be exactly "image/png", "image/jpeg" or "image/webp" and
 * match the data's signature. Info is required (Size 32); left untouched
 * when it is not valid, cleared at once otherwise, filled on success only. */
nuvo_image_status nuvoImageValidate(const void *data, size_t bytes, const char *mimeType,
                                    const nuvo_image_limits *limits, nuvo_image_info *info);

TUZ_END_DECLS

#endif
