/* Anonymous mappings on Linux. */
#include "platform/vmem.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace tuz::platform {

namespace {
inline size_t roundPages(size_t size) { return (size + kVmemPage - 1) & ~(kVmemPage - 1); }
}  // namespace

void *vmemMap(size_t size)
{
    if (size == 0 || size > SIZE_MAX - kVmemPage)
        return nullptr;
    void *p = mmap(nullptr, roundPages(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void *vmemMapFilled(size_t size)
{
    constexpr size_t kLarge = size_t(2) << 20;
    if (size == 0 || size > SIZE_MAX - 2 * kLarge)
        return nullptr;
    const size_t length = roundPages(size);
    auto *p = static_cast<uint8_t *>(
        mmap(nullptr, length + kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (p == MAP_FAILED)
        return nullptr;
    // Trim to a large-page boundary so the whole range can use large pages.
    const uintptr_t at = (reinterpret_cast<uintptr_t>(p) + kLarge - 1) & ~uintptr_t(kLarge - 1);
    auto *aligned = reinterpret_cast<uint8_t *>(at);
    if (aligned > p)
        munmap(p, size_t(aligned - p));
    if (size_t tail = size_t(p + length + kLarge - (aligned + length)))
        munmap(aligned + length, tail);
    madvise(aligned, length, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    madvise(aligned, length, MADV_POPULATE_WRITE);
#endif
    return aligned;
}

void vmemUnmap(void *memory, size_t size)
{
    if (memory)
        munmap(memory, roundPages(size));
}

void vmemLazyFree(void *memory, size_t size)
{
    const uintptr_t from = (reinterpret_cast<uintptr_t>(memory) + kVmemPage - 1) & ~(kVmemPage - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(memory) + size) & ~(kVmemPage - 1);
    if (to > from)
        madvise(reinterpret_cast<void *>(from), to - from, MADV_FREE);
}

void *vmemRemap(void *memory, size_t oldSize, size_t newSize)
{
    if (newSize == 0 || newSize > SIZE_MAX - kVmemPage)
        return nullptr;
    const size_t from = roundPages(oldSize), to = roundPages(newSize);
    auto *p = static_cast<uint8_t *>(mremap(memory, from, to, MREMAP_MAYMOVE));
    if (p == MAP_FAILED)
        return nullptr;
#ifdef MADV_POPULATE_WRITE
    if (to > from)
        madvise(p + from, to - from, MADV_POPULATE_WRITE);
#endif
    return p;
}

void *cHeapPrime(size_t bytes)
{
    // Below the C library's smallest mapping threshold (128 KiB), so the
    // blocks are carved one after another from the thread's own arena.
    constexpr size_t kBlock = size_t(96) << 10;
    constexpr size_t kMost = 128;
    void *blocks[kMost];
    size_t count = 0;
    for (size_t taken = 0; taken < bytes && count < kMost; taken += kBlock) {
        if (!(blocks[count] = malloc(kBlock)))
            break;
        ++count;
    }
#ifdef MADV_POPULATE_WRITE
    // One call per contiguous run; a chunk header lies between blocks.
    uintptr_t from = 0, to = 0;
    auto flush = [&] {
        const uintptr_t a = (from + kVmemPage - 1) & ~(kVmemPage - 1), b = to & ~(kVmemPage - 1);
        if (b > a)
            madvise(reinterpret_cast<void *>(a), b - a, MADV_POPULATE_WRITE);
    };
    for (size_t i = 0; i < count; ++i) {
        const auto at = reinterpret_cast<uintptr_t>(blocks[i]);
        if (i > 0 && at >= to && at - to <= 64) {
            to = at + kBlock;
            continue;
        }
        if (i > 0)
            flush();
        from = at;
        to = at + kBlock;
    }
    if (count > 0)
        flush();
#endif
    void *fence = malloc(16);
    while (count > 0)
        free(blocks[--count]);
    return fence;
}

void cHeapPrimeEnd(void *fence) { free(fence); }

}  // namespace tuz::platform
