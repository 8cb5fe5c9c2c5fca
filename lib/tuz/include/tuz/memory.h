/* The runtime heap: every byte of dynamic memory goes through these calls. */
#ifndef TUZ_MEMORY_H
#define TUZ_MEMORY_H

#include <tuz/core.h>

TUZ_BEGIN_DECLS

typedef ptr (*xallocproc)(ptr context, size_t size);
typedef ptr (*xreallocproc)(ptr context, ptr memory, size_t size);
typedef void (*xfreeproc)(ptr context, ptr memory);

typedef struct xallocator {
    ptr Context;
    xallocproc Alloc;
    xreallocproc Realloc;
    xfreeproc Free;
} xallocator;

ptr tuzMalloc(size_t size);
ptr tuzMallocAt(size_t size, cstr file, uint32_t line);
ptr tuzCalloc(size_t count, size_t size);
ptr tuzCallocAt(size_t count, size_t size, cstr file, uint32_t line);
ptr tuzRealloc(ptr memory, size_t size);
ptr tuzReallocAt(ptr memory, size_t size, cstr file, uint32_t line);
void tuzFree(ptr memory);
void tuzFreeAt(ptr memory, cstr file, uint32_t line);
ptr tuzMemDup(const void *data, size_t size);
ptr tuzMemDupAt(const void *data, size_t size, cstr file, uint32_t line);
void tuzSecureZero(ptr data, size_t size);
bool tuzSetAllocator(const xallocator *allocator);
void tuzGetAllocator(xallocator *out);

static inline bool tuzMemRangeValid(const void *data, size_t size)
{
    if (size == 0)
        return true;
    if (!data)
        return false;
    return (uintptr_t)data + size >= (uintptr_t)data;
}

static inline bool tuzMemRangesOverlap(const void *a, size_t asize, const void *b, size_t bsize)
{
    uintptr_t pa = (uintptr_t)a, pb = (uintptr_t)b;
    if (asize == 0 || bsize == 0)
        return false;
    return pa <= pb ? pb - pa < asize : pa - pb < bsize;
}

TUZ_END_DECLS

#endif
