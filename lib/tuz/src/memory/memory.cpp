/* Public entry points of the heap besides tuzMalloc and tuzFree (which sit
 * beside the heap core in heap.cpp, so their common path is inline there):
 * argument checks and call statistics in front of the core, plus secure
 * zeroing and the replaceable backend record. */
#define TUZ_MEMORY_DECLARATIONS_ONLY
#include "core/error_internal.h"
#include "memory/memory_internal.h"

#include <cstring>

using namespace tuz::mem;

extern "C" {

ptr tuzCallocAt(size_t count, size_t size, cstr file, uint32_t line)
{
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) {
        statsCount(kCallocCalls, kCallocBytes, UINT64_MAX);
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    statsCount(kCallocCalls, kCallocBytes, total);
    return heapAllocCounted(total, true, file, line);
}

ptr tuzCalloc(size_t count, size_t size) { return tuzCallocAt(count, size, nullptr, 0); }

ptr tuzReallocAt(ptr memory, size_t size, cstr file, uint32_t line)
{
    statsCount(kReallocCalls, kReallocBytes, size);
    return tuzHeapRealloc(memory, size, file, line);
}

ptr tuzRealloc(ptr memory, size_t size) { return tuzReallocAt(memory, size, nullptr, 0); }

ptr tuzMemDupAt(const void *data, size_t size, cstr file, uint32_t line)
{
    statsCount(kMemDupCalls, kMemDupBytes, size);
    if (!data && size) {
        tuzRaiseArgument();
        return nullptr;
    }
    void *p = heapAllocCounted(size, false, file, line);
    if (p && size)
        memcpy(p, data, size);
    return p;
}

ptr tuzMemDup(const void *data, size_t size) { return tuzMemDupAt(data, size, nullptr, 0); }

void tuzSecureZeroRaw(ptr data, size_t size)
{
    if (size == 0)
        return;
    memset(data, 0, size);
    // The pointer escapes into an opaque statement that may read all memory,
    // so the stores cannot be dropped as dead; memset keeps its full speed.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

void tuzSecureZero(ptr data, size_t size)
{
    if (size == 0)
        return;
    if (!data) {
        tuzRaiseArgument();
        return;
    }
    tuzSecureZeroRaw(data, size);
}

bool tuzSetAllocator(const xallocator *allocator)
{
    if (!allocator || !allocator->Alloc || !allocator->Realloc || !allocator->Free) {
        tuzRaiseArgument();
        return false;
    }
    if (!backendSet(allocator)) {
        tuzRaiseState();
        return false;
    }
    return true;
}

void tuzGetAllocator(xallocator *out)
{
    if (!out) {
        tuzRaiseArgument();
        return;
    }
    backendGet(out);
}

}  // extern "C"
