/* Carving arenas. A chunk's count starts at a bias no chunk can carve as
 * many blocks as, so the builder counts its carvings in a plain field and
 * settles them with one atomic step when it leaves the chunk; frees meanwhile
 * can never reach zero. Chunks double up to 32 MiB: a big tree is mostly
 * made of those. Carvers write every byte they use, so outside memory
 * debugging no chunk takes the heap's new-block fill.
 *
 * Fresh pages cost a fault and a clearing each, which dominated building a
 * big tree again and again. So a chunk of 64 KiB or more whose last block
 * went keeps its pages in a process-wide cache for the next builder that
 * wants a chunk of that size: up to 256 MiB as they are, up to 1 GiB with
 * the pages of the excess lent back to the kernel (kept until memory runs
 * short). Carvers initialise every field they use: a chunk from the cache
 * still holds the bytes of its former tree, or zeros. Only chunks the heap
 * counted to no budget enter it, and only a builder outside budgets, failure
 * injection and memory debugging takes from it, so budgets, injected
 * failures and the live-block records see what they always saw. */
#include "containers/arena_internal.h"

#include <tuz/memory.h>
#include <tuz/memory_debug.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/error_internal.h"
#include "core/prefetch.h"
#include "core/spin_internal.h"
#include "memory/memory_internal.h"
#include "platform/vmem.h"

namespace tuz::containers {

struct ArenaChunk {
    size_t Count;
    uint32_t Size;  /* a shared chunk the cache may keep; 0 otherwise */
    uint32_t Spare;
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

/* ---- the chunk cache ---- */

constexpr size_t kCacheFrom = size_t(64) << 10;
constexpr unsigned kCacheSizes = 10; /* 64 KiB … 32 MiB */
static_assert(kCacheFrom << (kCacheSizes - 1) == kChunkMax);

/* A cached chunk links to the next one of its size behind its head. */
struct CachedLink {
    ArenaChunk *Next;
};

struct ChunkCache {
    uint32_t Spin;
    size_t Bytes;
    size_t Ready = kArenaCacheReady;
    ArenaChunk *Lists[kCacheSizes];
};
ChunkCache gCache;

unsigned cacheIndex(size_t size) { return unsigned(__builtin_ctzll(size / kCacheFrom)); }
CachedLink *linkOf(ArenaChunk *c) { return reinterpret_cast<CachedLink *>(reinterpret_cast<uint8_t *>(c) + kChunkHead); }

/* Whether this thread's heap calls go through the plain path: no budget
 * scope, no armed failure injection, no tracking. */
bool plainHeap() { return !mem::budgetInnermost() && !mem::tHeapThread.failArmed && !tuzMemDebugEnabled(); }

bool cachePut(ArenaChunk *c)
{
    bool lend = false;
    {
        TuzSpinGuard g(&gCache.Spin);
        if (gCache.Bytes + c->Size > kArenaCacheMax)
            return false;
        lend = gCache.Bytes + c->Size > gCache.Ready;
        gCache.Bytes += c->Size;
    }
    // Lent before it is listed: a page written after the call stays, one
    // written before it could be taken. The head, its link and the heap's
    // guard after the chunk stay out of it.
    if (lend) {
        auto *from = reinterpret_cast<uint8_t *>(linkOf(c) + 1);
        tuz::platform::vmemLazyFree(from, size_t(reinterpret_cast<uint8_t *>(c) + c->Size - from));
    }
    TuzSpinGuard g(&gCache.Spin);
    ArenaChunk **list = &gCache.Lists[cacheIndex(c->Size)];
    linkOf(c)->Next = *list;
    *list = c;
    return true;
}

ArenaChunk *cacheTake(size_t size)
{
    if (size < kCacheFrom || size > kChunkMax || !plainHeap())
        return nullptr;
    TuzSpinGuard g(&gCache.Spin);
    ArenaChunk **list = &gCache.Lists[cacheIndex(size)];
    ArenaChunk *c = *list;
    if (c) {
        *list = linkOf(c)->Next;
        gCache.Bytes -= size;
    }
    return c;
}

void chunkDrop(ArenaChunk *c, size_t n)
{
    if (__atomic_sub_fetch(&c->Count, n, __ATOMIC_ACQ_REL) == 0 && !(c->Size && cachePut(c)))
        tuzFreeAt(c, TUZ_HERE);
}

/* A shared chunk of next bytes: from the cache, else from the heap. */
ArenaChunk *chunkNew(size_t next)
{
    if (ArenaChunk *c = cacheTake(next))
        return c;
    // Decided before the call: the heap charges a budget scope on this
    // thread, and a charged block must go back to the heap to be uncharged.
    const bool plain = plainHeap(), cacheable = next >= kCacheFrom && plain;
    // Carvers write whatever they use, as in a cached chunk: outside memory
    // debugging a new chunk needs no fill either.
    auto *c = static_cast<ArenaChunk *>(plain ? mem::allocForOverwrite(next, TUZ_HERE) : tuzMallocAt(next, TUZ_HERE));
    if (c) {
        c->Size = cacheable ? uint32_t(next) : 0;
        c->Spare = 0;
    }
    return c;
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

// A block too big to share a chunk: one chunk of its own, counted once,
// filled only while debugging as a shared chunk is.
void *alone(size_t size, size_t align)
{
    size_t total = 0;
    if (__builtin_add_overflow(size, kChunkHead + kTag + align, &total)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    auto *c = static_cast<ArenaChunk *>(plainHeap() ? mem::allocForOverwrite(total, TUZ_HERE) : tuzMallocAt(total, TUZ_HERE));
    if (!c)
        return nullptr;
    c->Count = 1;
    c->Size = 0;
    c->Spare = 0;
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
        ArenaChunk *c = chunkNew(next);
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

void arenaWriteAhead(Arena *a, size_t bytes)
{
    if (!a->Current)
        return;
    const auto cursor = reinterpret_cast<uintptr_t>(a->Cursor);
    const uintptr_t to = std::min(cursor + bytes, reinterpret_cast<uintptr_t>(a->End));
    // What was asked for in an earlier chunk says nothing about this one.
    const uintptr_t from = a->Asked > cursor && a->Asked <= to ? a->Asked : cursor;
    core::prefetchLinesForWrite(from, to);
    a->Asked = to;
}

void arenaKeep(Arena *a, void *block, unsigned cls)
{
    if (cls >= kArenaSpareClasses) {
        arenaFree(block);
        return;
    }
    memcpy(block, &a->Spare[cls], sizeof(void *));
    a->Spare[cls] = block;
}

void *arenaReuse(Arena *a, unsigned cls)
{
    void *block = cls < kArenaSpareClasses ? a->Spare[cls] : nullptr;
    if (block)
        memcpy(&a->Spare[cls], block, sizeof(void *));
    return block;
}

void arenaDone(Arena *a)
{
    for (unsigned cls = 0; cls < kArenaSpareClasses; cls++)
        while (void *block = arenaReuse(a, cls))
            arenaFree(block);
    retire(a);
    *a = Arena{};
}

void arenaFree(void *block)
{
    ArenaChunk *c;
    memcpy(&c, static_cast<uint8_t *>(block) - kTag, sizeof c);
    chunkDrop(c, 1);
}

size_t arenaCacheSetReady(size_t bytes)
{
    TuzSpinGuard g(&gCache.Spin);
    return std::exchange(gCache.Ready, bytes);
}

size_t arenaCacheBytes()
{
    TuzSpinGuard g(&gCache.Spin);
    return gCache.Bytes;
}

void arenaCacheDrain()
{
    ArenaChunk *lists[kCacheSizes];
    {
        TuzSpinGuard g(&gCache.Spin);
        memcpy(lists, gCache.Lists, sizeof lists);
        memset(gCache.Lists, 0, sizeof gCache.Lists);
    }
    // Bytes of a chunk being listed meanwhile stay counted.
    for (ArenaChunk *c : lists)
        while (c) {
            ArenaChunk *next = linkOf(c)->Next;
            {
                TuzSpinGuard g(&gCache.Spin);
                gCache.Bytes -= c->Size;
            }
            tuzFreeAt(c, TUZ_HERE);
            c = next;
        }
}

}  // namespace tuz::containers
