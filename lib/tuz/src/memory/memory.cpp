/* Public entry points of the heap: argument checks, call statistics and the
 * failure injection in front of the heap core (heap.cpp), plus secure zeroing
 * and the replaceable backend record. */
#define TUZ_MEMORY_DECLARATIONS_ONLY
#include "core/error_internal.h"
#include "memory/memory_internal.h"

#include <cstring>

using namespace tuz::mem;

extern "C" {

ptr tuzMallocAt(size_t size, cstr file, uint32_t line)
{
    statsCount(kMallocCalls, kMallocBytes, size);
    if (!failCheck())
        return nullptr;
    return tuzHeapAlloc(size, false, file, line, budgetInnermost());
}

ptr tuzMalloc(size_t size) { return tuzMallocAt(size, nullptr, 0); }

ptr tuzCallocAt(size_t count, size_t size, cstr file, uint32_t line)
{
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) {
        statsCount(kCallocCalls, kCallocBytes, UINT64_MAX);
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    statsCount(kCallocCalls, kCallocBytes, total);
    if (!failCheck())
        return nullptr;
    return tuzHeapAlloc(total, true, file, line, budgetInnermost());
}

ptr tuzCalloc(size_t count, size_t size) { return tuzCallocAt(count, size, nullptr, 0); }

ptr tuzReallocAt(ptr memory, size_t size, cstr file, uint32_t line)
{
    statsCount(kReallocCalls, kReallocBytes, size);
    return tuzHeapRealloc(memory, size, file, line);
}

ptr tuzRealloc(ptr memory, size_t size) { return tuzReallocAt(memory, size, nullptr, 0); }

void tuzFreeAt(ptr memory, cstr file, uint32_t line)
{
    statsCount(kFreeCalls, kStatCounterCount, 0);
    tuzHeapFree(memory, file, line);
}

void tuzFree(ptr memory) { tuzFreeAt(memory, nullptr, 0); }

ptr tuzMemDupAt(const void *data, size_t size, cstr file, uint32_t line)
{
    statsCount(kMemDupCalls, kMemDupBytes, size);
    if (!data && size) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!failCheck())
        return nullptr;
    void *p = tuzHeapAlloc(size, false, file, line, budgetInnermost());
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
