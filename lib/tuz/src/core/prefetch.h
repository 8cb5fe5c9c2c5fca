/* Cache hints for walks and writers bound by memory latency. */
#ifndef TUZ_CORE_PREFETCH_H
#define TUZ_CORE_PREFETCH_H

#include <cstddef>
#include <cstdint>

namespace tuz::core {

/* Asks for every line of [p, p + size) (no write intent). */
inline void prefetchRange(const void *p, size_t size)
{
    const auto at = reinterpret_cast<uintptr_t>(p);
    for (uintptr_t line = at & ~uintptr_t(63); line < at + size; line += 64)
        __builtin_prefetch(reinterpret_cast<const void *>(line));
}

/* Asks for p's line with intent to write (PREFETCHW; processors without it
 * take it as a no-op): a store or locked change that finds the line owned
 * does not wait for it, nor hold back what follows. */
inline void prefetchForWrite(const void *p) { asm volatile("prefetchw %0" : : "m"(*static_cast<const char *>(p))); }

/* The same for every line that starts in [from, to). */
inline void prefetchLinesForWrite(uintptr_t from, uintptr_t to)
{
    for (uintptr_t line = (from + 63) & ~uintptr_t(63); line < to; line += 64)
        prefetchForWrite(reinterpret_cast<const void *>(line));
}

}  // namespace tuz::core

#endif
