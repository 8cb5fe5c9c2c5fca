/* Carving arenas. A chunk's count starts at a bias no chunk can carve as
 * many blocks as, so the builder counts its carvings in a plain field and
 * settles them with one atomic step when it leaves the chunk; frees meanwhile
 * can never reach zero. Chunks double up to 32 MiB: a big tree is mostly
 * made of those, which the heap takes from fresh mappings that need no fill
 * when asked for zeroed memory, where smaller blocks are filled on every
 * allocation. */
#include "containers/arena_internal.h"

#include <tuz/memory.h>

#include <cstring>

#include "core/error_internal.h"

namespace tuz::containers {

struct ArenaChunk {
    size_t Count;
};

namespace {

constexpr size_t kTag = sizeof(void *);
constexpr size_t kFirstChunk = 1024;
constexpr size_t kChunkMax = size_t(32) << 20;
/* Blocks above this get a chunk of their own. */
constexpr size_t kShareMax = size_t(16) << 10;
constexpr size_t kChunkHead = 16;
constexpr size_t kBias = size_t(1) << 40;
static_assert(sizeof(ArenaChunk) <= kChunkHead);

void chunkDrop(ArenaChunk *c, size_t n)
{
    if (__atomic_sub_fetch(&c->Count, n, __ATOMIC_ACQ_REL) == 0)
        tuzFreeAt(c, TUZ_HERE);
}

void retire(Arena *a)
{
    if (a->Current)
        chunkDrop(a->Current, kBias - a->Carved);
    a->Current = nullptr;
    a->Carved = 0;
}

// A block whose tag sits right before an aligned address at or after p.
uint8_t *placed(uint8_t *p, size_t align)
{
    const uintptr_t at = (reinterpret_cast<uintptr_t>(p) + kTag + align - 1) & ~uintptr_t(align - 1);
    return reinterpret_cast<uint8_t *>(at);
}

void *tagged(uint8_t *block, ArenaChunk *c)
{
    memcpy(block - kTag, &c, sizeof c);
    return block;
}

// A block too big to share a chunk: one chunk of its own, counted once.
void *alone(size_t size, size_t align)
{
    size_t total = 0;
    if (__builtin_add_overflow(size, kChunkHead + kTag + align, &total)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    auto *c = static_cast<ArenaChunk *>(tuzMallocAt(total, TUZ_HERE));
    if (!c)
        return nullptr;
    c->Count = 1;
    return tagged(placed(reinterpret_cast<uint8_t *>(c) + kChunkHead, align), c);
}

}  // namespace

void *arenaAlloc(Arena *a, size_t size, size_t align)
{
    size = (size + 7) & ~size_t(7);
    uint8_t *p = a->Current ? placed(a->Cursor, align) : nullptr;
    if (!p || p > a->End || size_t(a->End - p) < size) {
        if (size > kShareMax)
            return alone(size, align);
        size_t next = a->NextSize ? a->NextSize : kFirstChunk;
        while (next < size + kChunkHead + kTag + align)
            next *= 2;
        auto *c = static_cast<ArenaChunk *>(next >= kChunkMax ? tuzCallocAt(1, next, TUZ_HERE)
                                                              : tuzMallocAt(next, TUZ_HERE));
        if (!c)
            return nullptr;
        retire(a);
        c->Count = kBias;
        a->Current = c;
        a->End = reinterpret_cast<uint8_t *>(c) + next;
        a->NextSize = next < kChunkMax ? next * 2 : next;
        p = placed(reinterpret_cast<uint8_t *>(c) + kChunkHead, align);
    }
    a->Cursor = p + size;
    a->Carved++;
    return tagged(p, a->Current);
}

void arenaDone(Arena *a)
{
    retire(a);
    *a = Arena{};
}

void arenaFree(void *block)
{
    ArenaChunk *c;
    memcpy(&c, static_cast<uint8_t *>(block) - kTag, sizeof c);
    chunkDrop(c, 1);
}

}  // namespace tuz::containers
