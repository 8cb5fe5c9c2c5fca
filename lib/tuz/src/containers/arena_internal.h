/* Carving arenas for trees built in one go (a parsed document, a deep
 * clone): blocks of any size carved from chunks that grow geometrically to
 * 32 MiB, blocks over 16 KiB in a chunk of their own. Every block names its chunk
 * in the word before it and keeps the chunk alive, so a block may outlive
 * the builder and the rest of its tree and be freed on any thread; a chunk
 * goes back to the heap with its last block. Only the builder's thread
 * carves. */
#ifndef TUZ_CONTAINERS_ARENA_INTERNAL_H
#define TUZ_CONTAINERS_ARENA_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace tuz::containers {

struct ArenaChunk;

struct Arena {
    ArenaChunk *Current;
    uint8_t *Cursor;
    uint8_t *End;
    size_t NextSize;
    size_t Carved; /* blocks carved from Current, settled on its retirement */
};

/* A block 8- or 16-byte aligned (align); NULL with MEMORY or SIZE_OVERFLOW
 * raised. */
void *arenaAlloc(Arena *a, size_t size, size_t align = 8);
/* The builder is done: the current chunk lives on through its blocks. */
void arenaDone(Arena *a);
/* Frees one carved block. */
void arenaFree(void *block);

}  // namespace tuz::containers

#endif
