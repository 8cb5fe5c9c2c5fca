/* Slot maps: handles of (generation, index + 1) over an xarray of slot
 * records. Freed slots form an intrusive LIFO free list; a slot whose
 * generation would wrap is retired for good, so no handle is ever issued
 * twice. */
#include <tuz/slot_map.h>

#include <tuz/memory.h>

#include "containers/array_internal.h"
#include "core/error_internal.h"

namespace {

struct SlotRecord {
    ptr Value;          // NULL while free
    uint32 Generation;  // 0: retired
    uint32 NextFree;
};

constexpr uint32 kNone = UINT32_MAX;
constexpr size_t kMaxSlots = UINT32_MAX;  // 2^32 - 1

SlotRecord *slots(const xslotmap *m) { return (SlotRecord *)m->Storage.Data; }
size_t slotCount(const xslotmap *m) { return m->Storage.Count; }

bool freeSlot(const xslotmap *m, uint32 index)
{
    return index < slotCount(m) && !slots(m)[index].Value && slots(m)[index].Generation != 0;
}

bool mapValid(const xslotmap *m)
{
    if (!m) {
        tuzRaiseArgument();
        return false;
    }
    if (!tuzArrayCheck(&m->Storage))
        return false;
    bool ok = m->Storage.ItemSize == sizeof(SlotRecord) && slotCount(m) <= kMaxSlots &&
              m->Count <= slotCount(m) && m->Version != 0 && m->Reserved == 0 &&
              (m->FreeSlot == kNone || freeSlot(m, m->FreeSlot));
    if (!ok)
        tuzRaiseState();
    return ok;
}

// The record a live handle names, or NULL.
SlotRecord *live(const xslotmap *m, xslot slot)
{
    uint32 index = tuzSlotIndex(slot);
    if (index == TUZ_SLOT_INDEX_INVALID || index >= slotCount(m))
        return nullptr;
    SlotRecord *r = &slots(m)[index];
    return r->Value && r->Generation == tuzSlotGeneration(slot) ? r : nullptr;
}

SlotRecord *liveOrRaise(const xslotmap *m, xslot slot)
{
    SlotRecord *r = live(m, slot);
    if (!r)
        tuzRaiseRange();
    return r;
}

xslot handle(uint32 generation, size_t index) { return ((xslot)generation << 32) | (xslot)(index + 1); }

void bumpVersion(xslotmap *m) { m->Version = m->Version == UINT64_MAX ? 1 : m->Version + 1; }

}  // namespace

extern "C" {

uint32 tuzSlotIndex(xslot slot)
{
    uint32 low = (uint32)slot, high = (uint32)(slot >> 32);
    return low && high ? low - 1 : TUZ_SLOT_INDEX_INVALID;
}

uint32 tuzSlotGeneration(xslot slot)
{
    uint32 low = (uint32)slot, high = (uint32)(slot >> 32);
    return low && high ? high : 0;
}

bool tuzSlotMapInit(xslotmap *m)
{
    if (!m) {
        tuzRaiseArgument();
        return false;
    }
    *m = xslotmap{};
    if (!tuzArrayInit(&m->Storage, sizeof(SlotRecord)))
        return false;
    m->FreeSlot = kNone;
    m->Version = 1;
    return true;
}

xslotmap *tuzSlotMapCreate(void)
{
    auto *m = (xslotmap *)tuzMallocAt(sizeof(xslotmap), TUZ_HERE);
    if (m && !tuzSlotMapInit(m)) {
        tuzFreeAt(m, TUZ_HERE);
        return nullptr;
    }
    return m;
}

void tuzSlotMapUnit(xslotmap *m)
{
    if (!m)
        return;
    tuzArrayUnit(&m->Storage);
    *m = xslotmap{};
}

void tuzSlotMapDestroy(xslotmap *m)
{
    if (!m)
        return;
    tuzSlotMapUnit(m);
    tuzFreeAt(m, TUZ_HERE);
}

void tuzSlotMapClear(xslotmap *m)
{
    if (!mapValid(m))
        return;
    bool freed = false;
    uint32 head = kNone;
    SlotRecord *s = slots(m);
    // Walk downwards so the rebuilt free list runs in ascending index order.
    for (size_t i = slotCount(m); i-- > 0;) {
        if (s[i].Value) {
            s[i].Value = nullptr;
            s[i].Generation++;  // wrapping to 0 retires the slot
            freed = true;
        }
        if (s[i].Generation != 0) {
            s[i].NextFree = head;
            head = (uint32)i;
        } else {
            s[i].NextFree = kNone;
        }
    }
    m->FreeSlot = head;
    m->Count = 0;
    if (freed)
        bumpVersion(m);
}

bool tuzSlotMapReserve(xslotmap *m, size_t capacity)
{
    if (!mapValid(m))
        return false;
    if (capacity > kMaxSlots) {
        tuzRaiseSizeOverflow();
        return false;
    }
    return tuzArrayReserve(&m->Storage, capacity);
}

xslot tuzSlotMapInsert(xslotmap *m, ptr value)
{
    if (!mapValid(m))
        return TUZ_SLOT_INVALID;
    if (!value) {
        tuzRaiseArgument();
        return TUZ_SLOT_INVALID;
    }
    size_t index = m->FreeSlot;
    if (m->FreeSlot != kNone) {
        SlotRecord *r = &slots(m)[index];
        if (r->NextFree != kNone && !freeSlot(m, r->NextFree)) {
            tuzRaiseState();
            return TUZ_SLOT_INVALID;
        }
        m->FreeSlot = r->NextFree;
        r->Value = value;
        r->NextFree = kNone;
    } else {
        index = slotCount(m);
        if (index >= kMaxSlots) {
            tuzRaiseSizeOverflow();
            return TUZ_SLOT_INVALID;
        }
        SlotRecord fresh{value, 1, kNone};
        if (!tuzArrayPush(&m->Storage, &fresh))
            return TUZ_SLOT_INVALID;
    }
    m->Count++;
    bumpVersion(m);
    return handle(slots(m)[index].Generation, index);
}

ptr tuzSlotMapGet(const xslotmap *m, xslot slot)
{
    if (!mapValid(m))
        return nullptr;
    SlotRecord *r = liveOrRaise(m, slot);
    return r ? r->Value : nullptr;
}

bool tuzSlotMapContains(const xslotmap *m, xslot slot)
{
    return mapValid(m) && live(m, slot) != nullptr;
}

bool tuzSlotMapSet(xslotmap *m, xslot slot, ptr value)
{
    if (!value) {
        tuzRaiseArgument();
        return false;
    }
    if (!mapValid(m))
        return false;
    SlotRecord *r = liveOrRaise(m, slot);
    if (!r)
        return false;
    r->Value = value;
    return true;
}

bool tuzSlotMapRemove(xslotmap *m, xslot slot, ptr *out)
{
    if (!mapValid(m))
        return false;
    if (out && tuzMemRangesOverlap(out, sizeof *out, m->Storage.Data, m->Storage.Capacity * sizeof(SlotRecord))) {
        tuzRaiseArgument();
        return false;
    }
    SlotRecord *r = liveOrRaise(m, slot);
    if (!r)
        return false;
    if (m->Count == 0) {
        tuzRaiseState();
        return false;
    }
    ptr old = r->Value;
    r->Value = nullptr;
    if (r->Generation == UINT32_MAX) {
        r->Generation = 0;
        r->NextFree = kNone;
    } else {
        r->Generation++;
        r->NextFree = m->FreeSlot;
        m->FreeSlot = tuzSlotIndex(slot);
    }
    m->Count--;
    bumpVersion(m);
    if (out)
        *out = old;
    return true;
}

bool tuzSlotMapIterBegin(const xslotmap *m, xslotmapiter *it)
{
    if (!it) {
        tuzRaiseArgument();
        return false;
    }
    *it = xslotmapiter{};
    if (!mapValid(m))
        return false;
    it->Map = m;
    it->Version = m->Version;
    return true;
}

ptr tuzSlotMapIterNext(xslotmapiter *it, xslot *slot)
{
    if (slot)
        *slot = TUZ_SLOT_INVALID;
    if (!it) {
        tuzRaiseArgument();
        return nullptr;
    }
    const xslotmap *m = it->Map;
    if (!m)
        return nullptr;
    if (it->Version != m->Version) {
        *it = xslotmapiter{};
        tuzRaiseState();
        return nullptr;
    }
    for (size_t i = it->Next; i < slotCount(m); i++) {
        const SlotRecord &r = slots(m)[i];
        if (r.Value) {
            it->Next = i + 1;
            if (slot)
                *slot = handle(r.Generation, i);
            return r.Value;
        }
    }
    *it = xslotmapiter{};
    return nullptr;
}

void tuzSlotMapIterEnd(xslotmapiter *it)
{
    if (it)
        *it = xslotmapiter{};
}

}  // extern "C"
