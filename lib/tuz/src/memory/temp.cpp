/* Scratch arenas: bump allocation in 16-byte steps from regular blocks, spill
 * blocks of their own for large requests, LIFO marks that roll back what was
 * allocated inside them, and resets that keep up to RetainLimit bytes of
 * blocks. Blocks come straight from the heap backend; the debug layer keeps
 * the scratch totals. Each fiber has a default arena, which a coroutine or
 * task replaces with its own through tuzTempSwapCurrent. */
#define TUZ_MEMORY_DECLARATIONS_ONLY
#include "memory/temp_internal.h"

#include <tuz/temp.h>

#include <cstring>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "memory/memory_internal.h"
#include "core/spin_internal.h"

using namespace tuz::mem;

struct xtempblock {
    xtempblock *next;
    size_t capacity;
    size_t used;
    size_t reserved;
};
static_assert(sizeof(xtempblock) == 32, "scratch block header is 32 bytes");

namespace {

constexpr uint32_t kInitialised = 1;

inline uint8_t *dataOf(xtempblock *b) { return reinterpret_cast<uint8_t *>(b + 1); }

void setDefaults(xtemparena *a)
{
    memset(a, 0, sizeof *a);
    a->BlockSize = TUZ_TEMP_BLOCK_SIZE_DEFAULT;
    a->SpillLimit = TUZ_TEMP_SPILL_LIMIT_DEFAULT;
    a->RetainLimit = TUZ_TEMP_RETAIN_LIMIT_DEFAULT;
    a->Flags = kInitialised;
}

bool validate(xtemparena *a)
{
    if (!a) {
        tuzRaiseArgument();
        return false;
    }
    if (!(a->Flags & kInitialised))
        setDefaults(a);
    return true;
}

xtempblock *newBlock(size_t capacity)
{
    if (capacity > SIZE_MAX - sizeof(xtempblock)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    auto *b = static_cast<xtempblock *>(tuzBackendAlloc(capacity + sizeof(xtempblock)));
    if (!b) {
        tuzRaiseMemory();
        return nullptr;
    }
    b->next = nullptr;
    b->capacity = capacity;
    b->used = 0;
    b->reserved = 0;
    return b;
}

/* Whether b is one of the blocks of the list starting at first. */
bool listHolds(xtempblock *first, const xtempblock *b)
{
    while (first && first != b)
        first = first->next;
    return first != nullptr;
}

void freeList(xtempblock *b)
{
    while (b) {
        xtempblock *next = b->next;
        tuzBackendFree(b);
        b = next;
    }
}

void zeroList(xtempblock *b)
{
    for (; b; b = b->next)
        tuzSecureZeroRaw(dataOf(b), b->capacity);
}

void trimTo(xtemparena *a, size_t retain)
{
    size_t kept = 0;
    xtempblock *last = nullptr;
    xtempblock *b = a->Blocks;
    while (b && b->capacity <= retain - kept) {
        kept += b->capacity;
        last = b;
        b = b->next;
    }
    if (last)
        last->next = nullptr;
    else
        a->Blocks = nullptr;
    freeList(b);
    a->Tail = last;
    a->RetainedBytes = kept;
    a->Current = a->Blocks;
}

/* Scratch bytes handed back: the debug layer's figures and, when the arena
 * becomes empty, the process-wide busy count. */
void noteRelease(xtemparena *a, size_t newBytes, xmemdebugeventkind kind)
{
    if (a->CurrentBytes <= newBytes)
        return;
    tuzMemDebugTempRelease(a->CurrentBytes - newBytes, kind, TUZ_HERE);
    if (newBytes == 0)
        tempArenaBusy(false);
}

void resetCore(xtemparena *a)
{
    noteRelease(a, 0, XMEMDEBUG_TEMP_RESET);
    for (xtempblock *b = a->Blocks; b; b = b->next)
        b->used = 0;
    freeList(a->Spill);
    a->Spill = nullptr;
    ++a->ResetCount;
    a->CurrentBytes = 0;
    a->Current = a->Blocks;
    trimTo(a, a->RetainLimit);
}

/* The calling thread's default context: a built-in arena and the installed one. */
struct TempContext {
    xtemparena builtin;
    xtemparena *installed;
};

/* Fiber slot of retirement order 0: destroyed before the error cell and the
 * heap cache, whose destructors may still need the heap. */
tuzslotrecord gContextSlot;
volatile uint32_t gContextSetup = TUZ_SETUP_NONE;

void contextDestroy(ptr value)
{
    auto *c = static_cast<TempContext *>(value);
    tuzTempUnit(&c->builtin);
    tuzBackendFree(c);
}

TempContext *contextGet()
{
    if (tuzSetupOnce(&gContextSetup, [] { return tuzThreadSlotAlloc(&gContextSlot, contextDestroy, 0, true) >= 0; }) !=
        TUZ_SETUP_READY) {
        tuzRaiseState();
        return nullptr;
    }
    auto *c = static_cast<TempContext *>(tuzThreadSlotGet(&gContextSlot));
    if (c)
        return c;
    c = static_cast<TempContext *>(tuzBackendAlloc(sizeof(TempContext)));
    if (!c) {
        tuzRaiseMemory();
        return nullptr;
    }
    memset(static_cast<void *>(c), 0, sizeof *c);
    if (!tuzThreadSlotSet(&gContextSlot, c)) {
        tuzBackendFree(c);
        tuzRaiseState();
        return nullptr;
    }
    return c;
}

}  // namespace

extern "C" {

bool tuzTempInit(xtemparena *arena, const xtempconfig *config)
{
    if (!arena) {
        tuzRaiseArgument();
        return false;
    }
    setDefaults(arena);
    if (!config)
        return true;
    if (config->BlockSize == 0 || config->SpillLimit == 0) {
        memset(arena, 0, sizeof *arena);
        tuzRaiseArgument();
        return false;
    }
    arena->BlockSize = config->BlockSize;
    arena->SpillLimit = config->SpillLimit;
    arena->RetainLimit = config->RetainLimit;
    return true;
}

void tuzTempUnit(xtemparena *arena)
{
    if (!arena)
        return;
    if (arena->Flags & kInitialised)
        noteRelease(arena, 0, XMEMDEBUG_TEMP_RESET);
    freeList(arena->Blocks);
    freeList(arena->Spill);
    memset(arena, 0, sizeof *arena);
}

ptr tuzTempAlloc(xtemparena *arena, size_t size)
{
    if (!validate(arena))
        return nullptr;
    if (size > SIZE_MAX - 15) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    size_t r = ((size ? size : 1) + 15) & ~size_t(15);
    if (arena->CurrentBytes + r < arena->CurrentBytes) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    void *p;
    if (r > arena->SpillLimit) {
        xtempblock *b = newBlock(r);
        if (!b)
            return nullptr;
        b->used = r;
        b->next = arena->Spill;
        arena->Spill = b;
        p = dataOf(b);
    } else {
        xtempblock *b = arena->Current ? arena->Current : arena->Blocks;
        while (b && b->capacity - b->used < r)
            b = b->next;
        if (!b) {
            size_t capacity = r > arena->BlockSize ? r : arena->BlockSize;
            if (arena->RetainedBytes + capacity < arena->RetainedBytes) {
                tuzRaiseSizeOverflow();
                return nullptr;
            }
            b = newBlock(capacity);
            if (!b)
                return nullptr;
            if (arena->Tail)
                arena->Tail->next = b;
            else
                arena->Blocks = b;
            arena->Tail = b;
            arena->RetainedBytes += capacity;
        }
        arena->Current = b;
        p = dataOf(b) + b->used;
        b->used += r;
    }
    if (arena->CurrentBytes == 0)
        tempArenaBusy(true);
    arena->CurrentBytes += r;
    if (arena->CurrentBytes > arena->PeakBytes)
        arena->PeakBytes = arena->CurrentBytes;
    statsCount(kTempCalls, kTempBytes, size);
    tuzMemDebugTempAlloc(r, TUZ_HERE);
    return p;
}

ptr tuzTempDup(xtemparena *arena, const void *data, size_t size)
{
    if (!data && size) {
        tuzRaiseArgument();
        return nullptr;
    }
    void *p = tuzTempAlloc(arena, size);
    if (p && size)
        memcpy(p, data, size);
    return p;
}

str tuzTempStr(xtemparena *arena, xstrview text)
{
    if (!text.Data && text.Size) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (text.Size == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    auto *p = static_cast<char *>(tuzTempAlloc(arena, text.Size + 1));
    if (!p)
        return nullptr;
    if (text.Size)
        memcpy(p, text.Data, text.Size);
    p[text.Size] = '\0';
    return p;
}

bool tuzTempReset(xtemparena *arena)
{
    if (!validate(arena))
        return false;
    if (arena->ScopeDepth) {
        tuzRaiseState();
        return false;
    }
    resetCore(arena);
    return true;
}

bool tuzTempSecureReset(xtemparena *arena)
{
    if (!validate(arena))
        return false;
    if (arena->ScopeDepth) {
        tuzRaiseState();
        return false;
    }
    zeroList(arena->Blocks);
    zeroList(arena->Spill);
    resetCore(arena);
    return true;
}

void tuzTempSecureUnit(xtemparena *arena)
{
    if (!arena)
        return;
    if (arena->Flags & kInitialised) {
        zeroList(arena->Blocks);
        zeroList(arena->Spill);
    }
    tuzTempUnit(arena);
}

bool tuzTempTrim(xtemparena *arena, size_t retainBytes)
{
    if (!validate(arena))
        return false;
    if (arena->ScopeDepth || arena->CurrentBytes || arena->Spill) {
        tuzRaiseState();
        return false;
    }
    trimTo(arena, retainBytes);
    return true;
}

xtempmark tuzTempBegin(xtemparena *arena)
{
    xtempmark m = {};
    if (!validate(arena))
        return m;
    if (arena->ScopeDepth == UINT32_MAX || arena->ScopeSerial == UINT64_MAX) {
        tuzRaiseSizeOverflow();
        return m;
    }
    m.Arena = arena;
    m.Current = arena->Current;
    m.Spill = arena->Spill;
    m.Used = arena->Current ? arena->Current->used : 0;
    m.CurrentBytes = arena->CurrentBytes;
    m.Id = ++arena->ScopeSerial;
    m.ParentId = arena->ActiveScopeId;
    m.Depth = ++arena->ScopeDepth;
    m.Active = true;
    arena->ActiveScopeId = m.Id;
    return m;
}

bool tuzTempEnd(xtempmark *mark)
{
    if (!mark) {
        tuzRaiseArgument();
        return false;
    }
    if (!mark->Active)
        return true;
    xtemparena *a = mark->Arena;
    if (!a || mark->Depth != a->ScopeDepth || mark->Id != a->ActiveScopeId) {
        tuzRaiseState();
        return false;
    }
    // A mark from before a unit can carry the id and depth of a scope opened
    // since: its blocks must still be the arena's, and no valid mark holds
    // more bytes than the arena. The spill head is checked before anything
    // is given back.
    if (mark->CurrentBytes > a->CurrentBytes || (mark->Current && !listHolds(a->Blocks, mark->Current)) ||
        (mark->Current && mark->Used > mark->Current->capacity) || (mark->Spill && !listHolds(a->Spill, mark->Spill))) {
        tuzRaiseState();
        return false;
    }
    while (a->Spill != mark->Spill) {
        xtempblock *s = a->Spill;
        a->Spill = s->next;
        tuzBackendFree(s);
    }
    xtempblock *b = a->Blocks;
    if (mark->Current) {
        mark->Current->used = mark->Used;
        b = mark->Current->next;
    }
    for (; b; b = b->next)
        b->used = 0;
    noteRelease(a, mark->CurrentBytes, XMEMDEBUG_TEMP_REWIND);
    a->Current = mark->Current ? mark->Current : a->Blocks;
    --a->ScopeDepth;
    a->CurrentBytes = mark->CurrentBytes;
    a->ActiveScopeId = mark->ParentId;
    mark->Active = false;
    return true;
}

ptr tuzTempEndDup(xtempmark *mark, const void *data, size_t size)
{
    if (!mark || (!data && size)) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!mark->Active || !mark->Arena) {
        tuzRaiseState();
        return nullptr;
    }
    xtemparena *arena = mark->Arena;
    void *copy = tuzMallocAt(size, TUZ_HERE);
    if (!copy)
        return nullptr;
    if (size)
        memcpy(copy, data, size);
    if (!tuzTempEnd(mark)) {
        tuzFreeAt(copy, TUZ_HERE);
        return nullptr;
    }
    void *result = tuzTempDup(arena, copy, size);
    tuzFreeAt(copy, TUZ_HERE);
    return result;
}

str tuzTempEndStr(xtempmark *mark, xstrview text)
{
    if (!mark || (!text.Data && text.Size)) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!mark->Active || !mark->Arena) {
        tuzRaiseState();
        return nullptr;
    }
    if (text.Size == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    xtemparena *arena = mark->Arena;
    auto *copy = static_cast<char *>(tuzMallocAt(text.Size, TUZ_HERE));
    if (!copy)
        return nullptr;
    if (text.Size)
        memcpy(copy, text.Data, text.Size);
    if (!tuzTempEnd(mark)) {
        tuzFreeAt(copy, TUZ_HERE);
        return nullptr;
    }
    str result = tuzTempStr(arena, xstrview{copy, text.Size});
    tuzFreeAt(copy, TUZ_HERE);
    return result;
}

void tuzTempGet(xtemparena *arena, xtempinfo *info)
{
    if (!arena || !info) {
        tuzRaiseArgument();
        return;
    }
    validate(arena);
    *info = xtempinfo{};
    for (xtempblock *b = arena->Blocks; b; b = b->next)
        ++info->BlockCount;
    for (xtempblock *b = arena->Spill; b; b = b->next)
        ++info->SpillCount;
    info->RetainedBytes = arena->RetainedBytes;
    info->CurrentBytes = arena->CurrentBytes;
    info->PeakBytes = arena->PeakBytes;
    info->ResetCount = arena->ResetCount;
    info->ScopeDepth = arena->ScopeDepth;
}

xtemparena *tuzTempCurrent(void)
{
    TempContext *c = contextGet();
    if (!c)
        return nullptr;
    xtemparena *a = c->installed ? c->installed : &c->builtin;
    validate(a);
    return a;
}

ptr tuzTemp(size_t size)
{
    xtemparena *a = tuzTempCurrent();
    return a ? tuzTempAlloc(a, size) : nullptr;
}

bool tuzTempClear(void)
{
    xtemparena *a = tuzTempCurrent();
    return a ? tuzTempReset(a) : false;
}

xtemparena *tuzTempSwapCurrent(xtemparena *arena)
{
    TempContext *c = contextGet();
    if (!c)
        return nullptr;
    xtemparena *previous = c->installed;
    c->installed = arena;
    return previous;
}

}  // extern "C"
