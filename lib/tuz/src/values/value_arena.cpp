/* Document arenas and the builders' fill operations: a tree made in one go
 * (parsed, deep cloned) takes its shells and backings from chunks that grow
 * geometrically to 64 KiB, and fills its containers without the checks a
 * change to a shared tree needs: none of its nodes is reachable from
 * outside until the builder hands the root out. */
#include "containers/array_internal.h"
#include "values/value_internal.h"

#include <cstring>

namespace tuz::value {

namespace {

constexpr size_t kTag = sizeof(void *);
constexpr size_t kFirstChunk = 1024;
constexpr size_t kChunkMax = size_t(64) << 10;

}  // namespace

struct ArenaChunk {
    size_t Count; /* blocks alive, plus one while the builder carves here */
};

namespace {

constexpr size_t kChunkHead = (sizeof(ArenaChunk) + 7) & ~size_t(7);

void chunkDrop(ArenaChunk *c)
{
    if (__atomic_sub_fetch(&c->Count, 1, __ATOMIC_ACQ_REL) == 0)
        tuzFreeAt(c, TUZ_HERE);
}

bool arenaGrow(Arena *a, size_t need)
{
    size_t size = a->NextSize ? a->NextSize : kFirstChunk;
    while (size < need + kChunkHead)
        size *= 2;
    auto *c = static_cast<ArenaChunk *>(tuzMallocAt(size, TUZ_HERE));
    if (!c)
        return false;
    c->Count = 1;
    if (a->Current)
        chunkDrop(a->Current);
    a->Current = c;
    a->Cursor = reinterpret_cast<uint8_t *>(c) + kChunkHead;
    a->End = reinterpret_cast<uint8_t *>(c) + size;
    a->NextSize = size < kChunkMax ? size * 2 : size;
    return true;
}

}  // namespace

void *arenaAlloc(Arena *a, size_t size)
{
    const size_t need = kTag + ((size + 7) & ~size_t(7));
    if (size_t(a->End - a->Cursor) < need && !arenaGrow(a, need))
        return nullptr;
    uint8_t *p = a->Cursor;
    a->Cursor += need;
    memcpy(p, &a->Current, sizeof a->Current);
    __atomic_add_fetch(&a->Current->Count, 1, __ATOMIC_RELAXED);
    return p + kTag;
}

void arenaDone(Arena *a)
{
    if (a->Current)
        chunkDrop(a->Current);
    *a = Arena{};
}

void arenaFree(void *block)
{
    ArenaChunk *c;
    memcpy(&c, static_cast<uint8_t *>(block) - kTag, sizeof c);
    chunkDrop(c);
}

void shellFree(xvalue *v)
{
    if (flagsOf(v) & kArena)
        arenaFree(v);
    else
        tuzFreeAt(v, TUZ_HERE);
}

void backingFree(xvaluebacking *b)
{
    if (b->Flags & kBackingArena)
        arenaFree(b);
    else
        tuzFreeAt(b, TUZ_HERE);
}

/* ---- builders ---- */

bool buildArrayFill(xvalue *array, xvalue *const *items, size_t count)
{
    xvaluebacking *b = array->P.Box.Backing;
    if (!count)
        return true;
    if (!tuzArraySetCapacity(&b->C.Array, count) ||
        !tuzPtrArrayAppend(&b->C.Array, reinterpret_cast<ptr const *>(items), count))
        return false;
    for (size_t i = 0; i < count; i++) {
        xvalue *item = items[i];
        if (!(flagsOf(item) & (kStored | kStatic)))
            flagsSet(item, kStored);
        noteIn(b, item);
    }
    return true;
}

Put buildObjectPut(xvalue *object, xstrview key, xvalue *item, bool replace)
{
    xvaluebacking *b = object->P.Box.Backing;
    bool isNew = false;
    xvalue **slot = NameKeys::add(b, key, &isNew);
    if (!slot)
        return Put::Failed;
    xvalue *old = isNew ? nullptr : *slot;
    if (old && !replace)
        return Put::Exists;
    *slot = item;
    if (!(flagsOf(item) & (kStored | kStatic)))
        flagsSet(item, kStored);
    if (old) {
        noteOut(b, old);
        Mutation m;
        releaseShell(old, m);
    }
    noteIn(b, item);
    return old ? Put::Exists : Put::Stored;
}

void buildChildGrew(xvalue *parent, const xvalue *child)
{
    xvaluebacking *b = parent->P.Box.Backing;
    const uint32_t h = heightOf(child) + 1;
    if (h > b->Height)
        b->Height = h;
}

}  // namespace tuz::value
