/* stb_image, compiled once here for PNG and JPEG from memory only, with
 * every allocation going through the validation's budget. Its functions stay
 * private to this file; no failure texts are kept, so the decoder holds no
 * state shared between threads. */
#include "image_internal.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_FAILURE_STRINGS
#define STBI_MALLOC(size) nuvoImageAlloc(size)
#define STBI_REALLOC(block, size) nuvoImageRealloc(block, size)
#define STBI_FREE(block) nuvoImageFree(block)
#include <stb/stb_image.h>

namespace nuvo::image {

bool stbInfo(const uint8_t *data, size_t size, int *width, int *height)
{
    int channels;
    return stbi_info_from_memory(data, int(size), width, height, &channels) != 0;
}

uint8_t *stbLoadRgba(const uint8_t *data, size_t size, int *width, int *height)
{
    int channels;
    return stbi_load_from_memory(data, int(size), width, height, &channels, 4);
}

}  // namespace nuvo::image
