/* The pattern builder: parsed patterns in generational slots (a free list,
 * most recently freed first), registration order by sequence number, a cached
 * compiled snapshot keyed by the version, and two-phase edits. Every fallible
 * step of an edit (parsing, slot growth, id assignment) happens in Prepare, so
 * Commit only moves pointers: it neither fails nor allocates. */
#include "pattern/pattern_internal.h"

#include <algorithm>

using namespace tuz::pattern;

namespace {

constexpr uint32_t kGenerationMax = UINT32_MAX;

xpatternid makeId(uint32_t slot, uint32_t generation) { return (uint64_t(generation) << 32) | (uint64_t(slot) + 1); }
uint32_t slotOf(xpatternid id) { return uint32_t(id) - 1; }

/* The slot of a valid id, or UINT32_MAX. */
uint32_t findSlot(const xpatternbuilder *b, xpatternid id)
{
    auto low = uint32_t(id), generation = uint32_t(id >> 32);
    if (!low || !generation || low > b->Used)
        return UINT32_MAX;
    const Slot &slot = b->Slots[low - 1];
    return slot.Pattern && slot.Generation == generation ? low - 1 : UINT32_MAX;
}

/* Entry check of structural changes: the arguments, then no pending edit
 * and a version that can still grow. */
bool changeable(const xpatternbuilder *b, bool arguments = true)
{
    if (!b || !arguments) {
        raiseArgument();
        return false;
    }
    if (b->Pending || b->Version == UINT64_MAX) {
        raiseState();
        return false;
    }
    return true;
}

/* Grows the slot array to at least need (need <= MaxPatterns). */
bool growSlots(xpatternbuilder *b, size_t need)
{
    if (need <= b->Capacity)
        return true;
    uint32_t most = b->Cfg.MaxPatterns;
    size_t capacity = b->Capacity ? b->Capacity : std::min<uint32_t>(8, most);
    while (capacity < need)
        capacity = capacity > most / 2 ? most : capacity * 2;
    auto *slots = static_cast<Slot *>(tuzRealloc(b->Slots, capacity * sizeof(Slot)));
    if (!slots)
        return false;
    for (size_t i = b->Capacity; i < capacity; i++)
        slots[i] = Slot{nullptr, 1, 0};
    b->Slots = slots;
    b->Capacity = uint32_t(capacity);
    return true;
}

void install(xpatternbuilder *b, uint32_t slot, Parsed *p)
{
    if (b->FreeHead == slot + 1) {
        b->FreeHead = b->Slots[slot].NextFree;
        b->FreeCount--;
    } else {
        b->Used = std::max(b->Used, slot + 1);
    }
    b->Slots[slot].Pattern = p;
    b->Slots[slot].NextFree = 0;
}

void replace(xpatternbuilder *b, uint32_t slot, Parsed *p)
{
    tuzFree(b->Slots[slot].Pattern);
    b->Slots[slot].Pattern = p;
    b->Version++;
}

void removeSlot(xpatternbuilder *b, uint32_t slot)
{
    Slot &s = b->Slots[slot];
    tuzFree(s.Pattern);
    s.Pattern = nullptr;
    s.Generation++;
    s.NextFree = b->FreeHead;
    b->FreeHead = slot + 1;
    b->FreeCount++;
    b->Active--;
    b->Version++;
}

bool clearable(const xpatternbuilder *b)
{
    for (uint32_t i = 0; b->Active && i < b->Used; i++) {
        if (b->Slots[i].Generation == kGenerationMax) {
            raiseState();
            return false;
        }
    }
    return true;
}

void clearSlots(xpatternbuilder *b)
{
    if (!b->Active)
        return;
    for (uint32_t i = 0; i < b->Used; i++) {
        Slot &s = b->Slots[i];
        tuzFree(s.Pattern);
        s.Pattern = nullptr;
        s.Generation++;
        s.NextFree = i + 1 < b->Used ? i + 2 : 0;
    }
    b->FreeHead = b->Used ? 1 : 0;
    b->FreeCount = b->Used;
    b->Active = 0;
    b->Version++;
}

xpatternedit *newEdit(xpatternbuilder *b, EditKind kind, size_t count)
{
    size_t bytes = sizeof(xpatternedit) + count * sizeof(EditEntry);
    if (count > (SIZE_MAX - sizeof(xpatternedit)) / sizeof(EditEntry)) {
        raiseContract(XERR_RANGE, "size overflow");
        return nullptr;
    }
    auto *edit = static_cast<xpatternedit *>(tuzCalloc(1, bytes));
    if (!edit)
        return nullptr;
    edit->Builder = b;
    edit->Kind = kind;
    edit->Count = count;
    edit->Entries = reinterpret_cast<EditEntry *>(edit + 1);
    return edit;
}

void freeEdit(xpatternedit *edit)
{
    for (size_t i = 0; i < edit->Count; i++)
        tuzFree(edit->Entries[i].Pattern);
    tuzFree(edit);
}

xpatternedit *prepareAdd(xpatternbuilder *b, const xpatternspec *specs, size_t count, const char *operation)
{
    if (!changeable(b, specs || !count))
        return nullptr;
    if (count > size_t(b->Cfg.MaxPatterns - b->Active) || count > UINT64_MAX - b->NextSequence) {
        raise(XERR_RANGE, XPATTERN_ERROR_LIMIT, operation, "builder batch exceeds its pattern limit");
        return nullptr;
    }
    xpatternedit *edit = newEdit(b, kEditAdd, count);
    if (!edit)
        return nullptr;
    for (size_t i = 0; i < count; i++) {
        Parsed *p = parse(&specs[i], b->Cfg, operation, i);
        if (!p) {
            freeEdit(edit);
            return nullptr;
        }
        p->Sequence = b->NextSequence + i;
        edit->Entries[i].Pattern = p;
    }
    size_t fresh = count > b->FreeCount ? count - b->FreeCount : 0;
    if (!growSlots(b, b->Used + fresh)) {
        freeEdit(edit);
        return nullptr;
    }
    uint32_t slot = b->FreeHead, next = b->Used;
    for (size_t i = 0; i < count; i++) {
        uint32_t at;
        if (slot) {
            at = slot - 1;
            slot = b->Slots[at].NextFree;
        } else {
            at = next++;
        }
        edit->Entries[i].Id = edit->Entries[i].Pattern->Id = makeId(at, b->Slots[at].Generation);
    }
    b->Pending = edit;
    return edit;
}

}  // namespace

extern "C" {

xpatternbuilder *tuzPatternBuilderCreate(void)
{
    xpatternconfig config;
    tuzPatternConfigInit(&config);
    return tuzPatternBuilderCreateConfig(&config);
}

xpatternbuilder *tuzPatternBuilderCreateConfig(const xpatternconfig *pConfig)
{
    Config config;
    if (!configLoad(pConfig, &config, "builder_create"))
        return nullptr;
    auto *b = static_cast<xpatternbuilder *>(tuzCalloc(1, sizeof(xpatternbuilder)));
    if (!b)
        return nullptr;
    b->Cfg = config;
    b->NextSequence = 1;
    b->Version = 1;
    return b;
}

void tuzPatternBuilderFree(xpatternbuilder *pBuilder)
{
    if (!pBuilder)
        return;
    if (pBuilder->Pending)
        pBuilder->Pending->Builder = nullptr;
    for (uint32_t i = 0; i < pBuilder->Used; i++)
        tuzFree(pBuilder->Slots[i].Pattern);
    tuzPatternRelease(pBuilder->Snapshot);
    tuzFree(pBuilder->Slots);
    tuzFree(pBuilder);
}

bool tuzPatternBuilderReserve(xpatternbuilder *pBuilder, size_t iCapacity)
{
    if (!changeable(pBuilder))
        return false;
    if (iCapacity > pBuilder->Cfg.MaxPatterns) {
        raise(XERR_RANGE, XPATTERN_ERROR_LIMIT, "builder_reserve", "builder capacity exceeds its pattern limit");
        return false;
    }
    return growSlots(pBuilder, iCapacity);
}

size_t tuzPatternBuilderCount(const xpatternbuilder *pBuilder)
{
    if (!pBuilder)
        raiseArgument();
    return pBuilder ? pBuilder->Active : 0;
}

uint64_t tuzPatternBuilderVersion(const xpatternbuilder *pBuilder)
{
    if (!pBuilder)
        raiseArgument();
    return pBuilder ? pBuilder->Version : 0;
}

bool tuzPatternBuilderDirty(const xpatternbuilder *pBuilder)
{
    if (!pBuilder) {
        raiseArgument();
        return false;
    }
    return !pBuilder->Snapshot || pBuilder->SnapshotVersion != pBuilder->Version;
}

bool tuzPatternBuilderContains(const xpatternbuilder *pBuilder, xpatternid Id)
{
    if (!pBuilder) {
        raiseArgument();
        return false;
    }
    return findSlot(pBuilder, Id) != UINT32_MAX;
}

xpatternid tuzPatternBuilderAdd(xpatternbuilder *pBuilder, const xpatternspec *pSpec)
{
    if (!changeable(pBuilder, pSpec != nullptr))
        return XPATTERN_ID_INVALID;
    xpatternbuilder *b = pBuilder;
    if (b->Active >= b->Cfg.MaxPatterns || b->NextSequence == UINT64_MAX) {
        raise(XERR_RANGE, XPATTERN_ERROR_LIMIT, "builder_add", "builder cannot accept another pattern");
        return XPATTERN_ID_INVALID;
    }
    Parsed *p = parse(pSpec, b->Cfg, "builder_add", kNoIndex);
    if (!p)
        return XPATTERN_ID_INVALID;
    if (!b->FreeHead && !growSlots(b, size_t(b->Used) + 1)) {
        tuzFree(p);
        return XPATTERN_ID_INVALID;
    }
    uint32_t slot = b->FreeHead ? b->FreeHead - 1 : b->Used;
    p->Id = makeId(slot, b->Slots[slot].Generation);
    p->Sequence = b->NextSequence++;
    install(b, slot, p);
    b->Active++;
    b->Version++;
    return p->Id;
}

bool tuzPatternBuilderAddMany(xpatternbuilder *pBuilder, const xpatternspec *pSpecs, size_t iCount, xpatternid *pIds)
{
    xpatternedit *edit = prepareAdd(pBuilder, pSpecs, iCount, "builder_add_many");
    if (!edit)
        return false;
    tuzPatternEditCommit(edit);
    for (size_t i = 0; pIds && i < iCount; i++)
        pIds[i] = edit->Entries[i].Id;
    tuzPatternEditFree(edit);
    return true;
}

bool tuzPatternBuilderSet(xpatternbuilder *pBuilder, xpatternid Id, const xpatternspec *pSpec)
{
    if (!changeable(pBuilder, pSpec != nullptr))
        return false;
    uint32_t slot = findSlot(pBuilder, Id);
    if (slot == UINT32_MAX)
        return false;
    Parsed *p = parse(pSpec, pBuilder->Cfg, "builder_set", kNoIndex);
    if (!p)
        return false;
    p->Id = Id;
    p->Sequence = pBuilder->Slots[slot].Pattern->Sequence;
    replace(pBuilder, slot, p);
    return true;
}

bool tuzPatternBuilderRemove(xpatternbuilder *pBuilder, xpatternid Id)
{
    if (!changeable(pBuilder))
        return false;
    uint32_t slot = findSlot(pBuilder, Id);
    if (slot == UINT32_MAX)
        return false;
    if (pBuilder->Slots[slot].Generation == kGenerationMax) {
        raiseState();
        return false;
    }
    removeSlot(pBuilder, slot);
    return true;
}

bool tuzPatternBuilderClear(xpatternbuilder *pBuilder)
{
    if (!changeable(pBuilder) || !clearable(pBuilder))
        return false;
    clearSlots(pBuilder);
    return true;
}

xpattern *tuzPatternBuilderCompile(xpatternbuilder *pBuilder)
{
    if (!pBuilder) {
        raiseArgument();
        return nullptr;
    }
    xpatternbuilder *b = pBuilder;
    if (!b->Snapshot || b->SnapshotVersion != b->Version) {
        Vec<Parsed *> active;
        if (!active.reserve(b->Active))
            return nullptr;
        for (uint32_t i = 0; i < b->Used; i++) {
            if (b->Slots[i].Pattern)
                active.push(b->Slots[i].Pattern);
        }
        std::sort(active.begin(), active.end(), [](const Parsed *x, const Parsed *y) { return x->Sequence < y->Sequence; });
        xpattern *block = compile(active.Data, active.Size, b->Cfg, "builder_compile");
        if (!block)
            return nullptr;
        tuzPatternRelease(b->Snapshot);
        b->Snapshot = block;
        b->SnapshotVersion = b->Version;
    }
    return tuzPatternRef(b->Snapshot);
}

xpatternedit *tuzPatternBuilderPrepareAdd(xpatternbuilder *pBuilder, const xpatternspec *pSpecs, size_t iCount)
{
    return prepareAdd(pBuilder, pSpecs, iCount, "builder_prepare_add");
}

xpatternedit *tuzPatternBuilderPrepareSet(xpatternbuilder *pBuilder, xpatternid Id, const xpatternspec *pSpec)
{
    if (!changeable(pBuilder, pSpec != nullptr))
        return nullptr;
    uint32_t slot = findSlot(pBuilder, Id);
    if (slot == UINT32_MAX) {
        raiseState();
        return nullptr;
    }
    xpatternedit *edit = newEdit(pBuilder, kEditSet, 1);
    if (!edit)
        return nullptr;
    Parsed *p = parse(pSpec, pBuilder->Cfg, "builder_prepare_set", kNoIndex);
    if (!p) {
        freeEdit(edit);
        return nullptr;
    }
    p->Id = Id;
    p->Sequence = pBuilder->Slots[slot].Pattern->Sequence;
    edit->Entries[0] = EditEntry{Id, p};
    pBuilder->Pending = edit;
    return edit;
}

xpatternedit *tuzPatternBuilderPrepareRemove(xpatternbuilder *pBuilder, xpatternid Id)
{
    if (!changeable(pBuilder))
        return nullptr;
    uint32_t slot = findSlot(pBuilder, Id);
    if (slot == UINT32_MAX || pBuilder->Slots[slot].Generation == kGenerationMax) {
        raiseState();
        return nullptr;
    }
    xpatternedit *edit = newEdit(pBuilder, kEditRemove, 1);
    if (!edit)
        return nullptr;
    edit->Entries[0] = EditEntry{Id, nullptr};
    pBuilder->Pending = edit;
    return edit;
}

xpatternedit *tuzPatternBuilderPrepareClear(xpatternbuilder *pBuilder)
{
    if (!changeable(pBuilder) || !clearable(pBuilder))
        return nullptr;
    xpatternedit *edit = newEdit(pBuilder, kEditClear, 0);
    if (edit)
        pBuilder->Pending = edit;
    return edit;
}

bool tuzPatternEditReady(const xpatternedit *pEdit) { return pEdit && pEdit->Builder; }

size_t tuzPatternEditCount(const xpatternedit *pEdit)
{
    if (!pEdit) {
        raiseArgument();
        return 0;
    }
    return pEdit->Count;
}

xpatternid tuzPatternEditId(const xpatternedit *pEdit, size_t iIndex)
{
    if (!pEdit) {
        raiseArgument();
        return XPATTERN_ID_INVALID;
    }
    if (iIndex >= pEdit->Count) {
        raiseOutOfRange();
        return XPATTERN_ID_INVALID;
    }
    return pEdit->Entries[iIndex].Id;
}

bool tuzPatternEditCommit(xpatternedit *pEdit)
{
    if (!pEdit || !pEdit->Builder || pEdit->Builder->Pending != pEdit) {
        raiseState();
        return false;
    }
    xpatternbuilder *b = pEdit->Builder;
    switch (pEdit->Kind) {
    case kEditAdd:
        for (size_t i = 0; i < pEdit->Count; i++) {
            install(b, slotOf(pEdit->Entries[i].Id), pEdit->Entries[i].Pattern);
            pEdit->Entries[i].Pattern = nullptr;
        }
        b->Active += uint32_t(pEdit->Count);
        b->NextSequence += pEdit->Count;
        if (pEdit->Count)
            b->Version++;
        break;
    case kEditSet:
        replace(b, slotOf(pEdit->Entries[0].Id), pEdit->Entries[0].Pattern);
        pEdit->Entries[0].Pattern = nullptr;
        break;
    case kEditRemove: removeSlot(b, slotOf(pEdit->Entries[0].Id)); break;
    case kEditClear: clearSlots(b); break;
    }
    b->Pending = nullptr;
    pEdit->Builder = nullptr;
    return true;
}

void tuzPatternEditFree(xpatternedit *pEdit)
{
    if (!pEdit)
        return;
    if (pEdit->Builder && pEdit->Builder->Pending == pEdit)
        pEdit->Builder->Pending = nullptr;
    freeEdit(pEdit);
}

}  // extern "C"
