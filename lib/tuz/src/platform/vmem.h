/* Anonymous memory straight from the kernel: zero-filled pages that no
 * allocator has touched, for tables that must start zeroed and for blocks
 * too large to be worth recycling. */
#ifndef TUZ_PLATFORM_VMEM_H
#define TUZ_PLATFORM_VMEM_H

#include <tuz/core.h>

namespace tuz::platform {

constexpr size_t kVmemPage = 4096;
/* The large page the kernel backs aligned anonymous memory with, where it can. */
constexpr size_t kVmemLargePage = size_t(2) << 20;

/* A private read-write mapping of size bytes (rounded up to whole pages), or
 * NULL when the kernel refuses it. */
void *vmemMap(size_t size);
/* The same aligned to a large page and backed by large pages where the
 * kernel allows; each page is made on its first touch. */
void *vmemMapLarge(size_t size);
/* vmemMapLarge for a block that is about to be written whole: populated in
 * one call rather than one fault per page. */
void *vmemMapFilled(size_t size);
/* Gives back a mapping of vmemMap with the size it was made with. */
void vmemUnmap(void *memory, size_t size);
/* Lets the kernel take back the whole pages inside [memory, memory + size)
 * when it runs short: they keep their bytes until then and read as zero
 * after. The range stays mapped and writable. */
void vmemLazyFree(void *memory, size_t size);
/* Moves or resizes a mapping (new pages populated); the old one is gone when
 * this succeeds and untouched when it returns NULL. */
void *vmemRemap(void *memory, size_t oldSize, size_t newSize);

/* Readies the calling thread's C library heap for about bytes of small
 * allocations that are about to follow (a compiler that allocates through
 * malloc): they are carved from a run of populated pages, large pages where
 * the kernel allows, that stays with that heap. The C library's mapping
 * threshold ends above bytes, as after freeing any block that large. Returns
 * a token that keeps the run off the heap's top, where the C library would
 * give it back; free it with cHeapPrimeEnd once the allocations are done
 * (NULL, harmless there, when the heap could not grow). */
void *cHeapPrime(size_t bytes);
/* The part of a later cHeapPrime(bytes) on any thread that is cheapest done
 * before the process starts threads: unmapping then needs no other CPU. */
void cHeapPrimeAhead(size_t bytes);
void cHeapPrimeEnd(void *fence);

}  // namespace tuz::platform

#endif
