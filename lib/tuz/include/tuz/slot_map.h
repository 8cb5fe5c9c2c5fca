/* Slot maps: stable 64-bit handles (xslot) for borrowed non-NULL pointers.
 * A handle carries its slot's generation, so a handle kept after removal never
 * reaches a value inserted later into the same slot. */
#ifndef TUZ_SLOT_MAP_H
#define TUZ_SLOT_MAP_H

#include <tuz/array.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_SLOT_MAP
#define TUZ_FEATURE_SLOT_MAP 1
#endif
#else
#if defined(TUZ_FEATURE_SLOT_MAP) && !defined(TUZ_FEATURE_ARRAY)
#error "TUZ_FEATURE_SLOT_MAP requires array"
#endif
#endif

#ifdef TUZ_FEATURE_SLOT_MAP

TUZ_BEGIN_DECLS

/* Low 32 bits: slot index + 1; high 32 bits: generation. */
typedef uint64 xslot;

#define TUZ_SLOT_INVALID ((xslot)0)
#define TUZ_SLOT_INDEX_INVALID UINT32_MAX

typedef struct xslotmap {
    xarray Storage;   /* slot records */
    size_t Count;     /* occupied slots */
    uint64 Version;
    uint32 FreeSlot;  /* head of the free list, UINT32_MAX when empty */
    uint32 Reserved;
} xslotmap;

typedef struct xslotmapiter {
    const xslotmap *Map;  /* NULL once ended */
    size_t Next;
    uint64 Version;
} xslotmapiter;

uint32 tuzSlotIndex(xslot Slot);
uint32 tuzSlotGeneration(xslot Slot);
bool tuzSlotMapInit(xslotmap *pMap);
xslotmap *tuzSlotMapCreate(void);
void tuzSlotMapUnit(xslotmap *pMap);
void tuzSlotMapDestroy(xslotmap *pMap);
void tuzSlotMapClear(xslotmap *pMap);
bool tuzSlotMapReserve(xslotmap *pMap, size_t iCapacity);
xslot tuzSlotMapInsert(xslotmap *pMap, ptr pValue);
ptr tuzSlotMapGet(const xslotmap *pMap, xslot Slot);
bool tuzSlotMapContains(const xslotmap *pMap, xslot Slot);
bool tuzSlotMapSet(xslotmap *pMap, xslot Slot, ptr pValue);
bool tuzSlotMapRemove(xslotmap *pMap, xslot Slot, ptr *pValue);
bool tuzSlotMapIterBegin(const xslotmap *pMap, xslotmapiter *pIterator);
ptr tuzSlotMapIterNext(xslotmapiter *pIterator, xslot *pSlot);
void tuzSlotMapIterEnd(xslotmapiter *pIterator);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_SLOT_MAP */

#endif
