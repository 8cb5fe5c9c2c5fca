/* Carving arenas for trees built in one go (a parsed document, a deep
 * clone): blocks of any size carved from chunks that grow geometrically to
 * 32 MiB, blocks over 16 KiB in a chunk of their own. Every block names its chunk
 * in the word before it and keeps the chunk alive, so a block may outlive
 * the builder and the rest of its tree and be freed on any thread; a chunk
 * goes back to the heap with its last block, or, from 64 KiB, to a bounded
 * process-wide cache of chunks for the next builder. Only the builder's
 * thread carves. */
#ifndef TUZ_CONTAINERS_ARENA_INTERNAL_H
#define TUZ_CONTAINERS_ARENA_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace tuz::containers {

struct ArenaChunk;

/* Size classes of blocks a builder hands back for its own reuse: 16 << k
 * bytes. */
constexpr unsigned kArenaSpareClasses = 6;

struct Arena {
    ArenaChunk *Current;
    uint8_t *Cursor;
    uint8_t *End;
    size_t NextSize;
    size_t Carved; /* blocks carved from Current, settled on its retirement */
    void *Spare[kArenaSpareClasses]; /* blocks kept for reuse, linked through their first word */
    uintptr_t Asked; /* end of the lines arenaWriteAhead asked for */
};

/* A block 8- or 16-byte aligned (align); NULL with MEMORY or SIZE_OVERFLOW
 * raised. */
void *arenaAlloc(Arena *a, size_t size, size_t align = 8);
/* A carved block of 16 << cls bytes its user is done with, kept for the
 * next arenaReuse of that class (a hash table's outgrown buckets); blocks of
 * larger classes are freed. */
void arenaKeep(Arena *a, void *block, unsigned cls);
/* A kept block of 16 << cls bytes, its bytes undefined; NULL when none. */
void *arenaReuse(Arena *a, unsigned cls);
/* Asks for the lines of the next `bytes` the arena will carve, with intent
 * to write: for builders that outrun the processor's own prefetching, whose
 * stores would otherwise each wait for a line last written long ago. */
void arenaWriteAhead(Arena *a, size_t bytes);
/* The builder is done: kept blocks are freed, the current chunk lives on
 * through its blocks. */
void arenaDone(Arena *a);
/* Frees one carved block. */
void arenaFree(void *block);

/* The most bytes of free chunks the cache keeps; beyond the first
 * kArenaCacheReady bytes their pages are only lent back to the kernel, which
 * takes them when it runs short. */
constexpr size_t kArenaCacheMax = size_t(1) << 30;
constexpr size_t kArenaCacheReady = size_t(256) << 20;
/* Moves the point from which cached chunks' pages are lent (a test's
 * knob); the former value. */
size_t arenaCacheSetReady(size_t bytes);
/* Bytes of free chunks the cache keeps now. */
size_t arenaCacheBytes();
/* Gives every cached chunk back to the heap. */
void arenaCacheDrain();

}  // namespace tuz::containers

#endif
