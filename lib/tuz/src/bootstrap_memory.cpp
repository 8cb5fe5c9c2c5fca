/* Bootstrap heap: plain C library calls until the runtime heap lands. */
#include <tuz/memory.h>

#include <cstdlib>
#include <cstring>

#include "error_internal.h"

extern "C" {

ptr tuzMallocAt(size_t size, cstr, uint32_t)
{
    void *p = malloc(size ? size : 1);
    if (!p)
        tuzRaiseMemory();
    return p;
}
ptr tuzMalloc(size_t size) { return tuzMallocAt(size, nullptr, 0); }
ptr tuzCallocAt(size_t count, size_t size, cstr, uint32_t)
{
    if (count && size > SIZE_MAX / count) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    void *p = calloc(count ? count : 1, size ? size : 1);
    if (!p)
        tuzRaiseMemory();
    return p;
}
ptr tuzCalloc(size_t count, size_t size) { return tuzCallocAt(count, size, nullptr, 0); }
ptr tuzReallocAt(ptr memory, size_t size, cstr, uint32_t)
{
    if (size == 0) {
        free(memory);
        return nullptr;
    }
    void *p = realloc(memory, size);
    if (!p)
        tuzRaiseMemory();
    return p;
}
ptr tuzRealloc(ptr memory, size_t size) { return tuzReallocAt(memory, size, nullptr, 0); }
void tuzFreeAt(ptr memory, cstr, uint32_t) { free(memory); }
void tuzFree(ptr memory) { free(memory); }
ptr tuzMemDupAt(const void *data, size_t size, cstr file, uint32_t line)
{
    if (!data && size) {
        tuzRaiseArgument();
        return nullptr;
    }
    void *p = tuzMallocAt(size, file, line);
    if (p && size)
        memcpy(p, data, size);
    return p;
}
ptr tuzMemDup(const void *data, size_t size) { return tuzMemDupAt(data, size, nullptr, 0); }

}  // extern "C"
