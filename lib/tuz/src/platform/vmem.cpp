/* Anonymous mappings on Linux. */
#include "platform/vmem.h"

#include <sys/mman.h>

#include <atomic>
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

void *vmemMapLarge(size_t size)
{
    if (size == 0 || size > SIZE_MAX - 2 * kVmemLargePage)
        return nullptr;
    const size_t length = roundPages(size);
    auto *p = static_cast<uint8_t *>(
        mmap(nullptr, length + kVmemLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (p == MAP_FAILED)
        return nullptr;
    // Trim to a large-page boundary so the whole range can use large pages.
    const uintptr_t at = (reinterpret_cast<uintptr_t>(p) + kVmemLargePage - 1) & ~uintptr_t(kVmemLargePage - 1);
    auto *aligned = reinterpret_cast<uint8_t *>(at);
    if (aligned > p)
        munmap(p, size_t(aligned - p));
    if (size_t tail = size_t(p + length + kVmemLargePage - (aligned + length)))
        munmap(aligned + length, tail);
    madvise(aligned, length, MADV_HUGEPAGE);
    return aligned;
}

void *vmemMapFilled(size_t size)
{
    void *p = vmemMapLarge(size);
#ifdef MADV_POPULATE_WRITE
    if (p)
        madvise(p, roundPages(size), MADV_POPULATE_WRITE);
#endif
    return p;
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

namespace {


// The block cHeapPrime takes for bytes: whole large pages, and room to start
// them on a large-page boundary.
inline size_t primeRun(size_t bytes) { return (bytes + kVmemLargePage - 1) & ~(kVmemLargePage - 1); }
inline size_t primeSpan(size_t bytes) { return primeRun(bytes) + kVmemLargePage; }

std::atomic<size_t> gThresholdRaised{0};

// A block this large is mapped on its own, and freeing it raises the C
// library's mapping threshold above it, as any freed large block does; the
// threshold only rises. Blocks up to that size are then carved from the
// thread's arena in one growth, not in a page-protection call per 128 KiB.
void raiseMapThreshold(size_t span)
{
    if (gThresholdRaised.load(std::memory_order_relaxed) >= span)
        return;
    void *mapped = malloc(span + kVmemPage);
    asm volatile("" : : "r"(mapped) : "memory");  // the pair must happen
    free(mapped);
    if (mapped)
        gThresholdRaised.store(span, std::memory_order_relaxed);
}

}  // namespace

void cHeapPrimeAhead(size_t bytes)
{
    if (bytes != 0 && bytes <= SIZE_MAX / 4)
        raiseMapThreshold(primeSpan(bytes));
}

void *cHeapPrime(size_t bytes)
{
    if (bytes == 0 || bytes > SIZE_MAX / 4)
        return nullptr;
    const size_t run = primeRun(bytes), span = primeSpan(bytes);
    raiseMapThreshold(span);
    void *block = malloc(span);
    if (!block)
        return nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(block);
    const uintptr_t from = (at + kVmemLargePage - 1) & ~uintptr_t(kVmemLargePage - 1);
    // Large pages where the kernel has them: populating 4 KiB pages still
    // leaves a cost at each page's first touch on some virtual machines,
    // several microseconds a page, which a compile pays hundreds of times.
    madvise(reinterpret_cast<void *>(from), run, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    // In steps: each call holds the address space's lock, and a thread that
    // maps or protects memory meanwhile (a starting thread) would wait for
    // the whole range.
    constexpr uintptr_t kStep = uintptr_t(256) << 10;
    for (uintptr_t p = from; p < from + run; p += kStep)
        madvise(reinterpret_cast<void *>(p), kStep, MADV_POPULATE_WRITE);
#endif
    // The fence keeps the run off the heap's top, where the C library would
    // give it back, and holds the pad.
    auto *fence = static_cast<void **>(malloc(sizeof(void *)));
    if (!fence) {
        free(block);
        return nullptr;
    }
    // Shrinking the block in place leaves its head below the run as the pad
    // and frees the rest as one chunk that starts where the run does (the C
    // library's 8-byte chunk header counted in), so what follows is carved
    // from the run. The pad's pages are never touched.
    if (from - at >= 64) {
        *fence = realloc(block, from - at - 8);
    } else {
        free(block);
        *fence = nullptr;
    }
    return fence;
}

void cHeapPrimeEnd(void *fence)
{
    if (!fence)
        return;
    free(*static_cast<void **>(fence));
    free(fence);
}

}  // namespace tuz::platform
