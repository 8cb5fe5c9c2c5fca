/* Hash maps from byte keys to fixed-size value slots. One heap entry per pair
 * (header, value slot, key bytes, NUL) chained into a power-of-two bucket
 * array and an insertion-order list; the shared table templates do the
 * linking. Every change prepares its allocations before linking anything, so
 * a failure leaves the map as it was. */
#include <tuz/map.h>

#include <cstring>

#include "containers/container_hash.h"
#include "containers/hash_table_internal.h"
#include "containers/map_internal.h"

/* The low half of the hash picks the bucket and screens the compares; keys
 * are at most 4 GiB. */
struct xmapentry {
    xmapentry *ChainNext;
    xmapentry *OrderPrev;
    xmapentry *OrderNext;
    void *Base;
    uint32 Hash;
    uint32 KeySize;
};

namespace {

constexpr uint32 kInit = TUZ_MAP_FLAG_INITIALISED;
constexpr uint32 kCallback = TUZ_MAP_FLAG_CALLBACK;
constexpr uint32 kVisit = TUZ_MAP_FLAG_VISIT;
constexpr uint32 kReverse = TUZ_MAP_FLAG_REVERSE_DROP;
/* Entries and buckets were carved from an arena: read-only to the public calls. */
constexpr uint32 kCarved = 0x100;

uint64 defaultHash(xbytesview key, ptr) { return tuz::containerHash(key.Data, key.Size); }

bool defaultEqual(xbytesview a, xbytesview b, ptr)
{
    return a.Size == b.Size && (a.Size == 0 || memcmp(a.Data, b.Data, a.Size) == 0);
}

bool mapValid(const xmap *m, bool write)
{
    if (!m) {
        tuzRaiseArgument();
        return false;
    }
    size_t keyOffset = 0;
    bool ok = (m->Flags & ~(kCallback | kVisit | kReverse | kCarved)) == kInit && m->ValueSize != 0 &&
              tuz::core::isPowerOfTwo(m->Alignment) && m->ValueOffset >= sizeof(xmapentry) &&
              m->ValueOffset % m->Alignment == 0 &&
              !__builtin_add_overflow(m->ValueOffset, m->ValueSize, &keyOffset) && keyOffset == m->KeyOffset &&
              m->Hash && m->Equal && m->Version != 0 && tuz::tableShapeValid(m, (m->Flags & kCarved) ? tuz::kCarvedBucketsMin : tuz::kBucketsMin) &&
              !(m->Flags & kCallback) &&
              !(write && (m->Flags & (kVisit | kCarved)));
    if (!ok)
        tuzRaiseState();
    return ok;
}

bool keyValid(xbytesview key)
{
    if (!key.Data && key.Size) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

// Marks a user callback as running; the map refuses every call meanwhile.
struct CallbackScope {
    xmap *map;
    explicit CallbackScope(const xmap *m) : map(const_cast<xmap *>(m)) { map->Flags |= kCallback; }
    ~CallbackScope() { map->Flags &= ~kCallback; }
};

inline bytes valueOf(const xmap *m, const xmapentry *e) { return (bytes)e + m->ValueOffset; }
inline xbytesview keyOf(const xmap *m, const xmapentry *e) { return {(const uint8 *)e + m->KeyOffset, e->KeySize}; }

inline uint64 hashKey(const xmap *m, xbytesview key)
{
    if (m->Hash == defaultHash)
        return tuz::containerHash(key.Data, key.Size);
    CallbackScope scope(m);
    return m->Hash(key, m->KeyUserData);
}

struct Lookup {
    xmapentry *entry = nullptr;
    xmapentry **link = nullptr;
    uint64 hash = 0;
};

Lookup find(const xmap *m, xbytesview key, bool wantHash)
{
    Lookup r;
    if (!m->BucketCount && !wantHash)
        return r;
    r.hash = hashKey(m, key);
    if (!m->BucketCount)
        return r;
    xmapentry **link = &m->Buckets[uint32(r.hash) & (m->BucketCount - 1)];
    const bool plain = m->Equal == defaultEqual;
    for (xmapentry *e = *link; e; link = &e->ChainNext, e = e->ChainNext) {
        if (e->Hash != uint32(r.hash))
            continue;
        bool equal;
        if (plain) {
            equal = e->KeySize == key.Size &&
                    (key.Size == 0 || memcmp((const uint8 *)e + m->KeyOffset, key.Data, key.Size) == 0);
        } else {
            CallbackScope scope(m);
            equal = m->Equal(key, keyOf(m, e), m->KeyUserData);
        }
        if (equal) {
            r.entry = e;
            r.link = link;
            break;
        }
    }
    return r;
}

// Bytes of an entry for key; SIZE_OVERFLOW for a key over 4 GiB.
bool entrySize(const xmap *m, xbytesview key, size_t *size)
{
    if (key.Size > UINT32_MAX || __builtin_add_overflow(m->KeyOffset, key.Size, size) ||
        __builtin_add_overflow(*size, 1, size)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    return true;
}

size_t entryBytes(const xmap *m, const xmapentry *e)
{
    return (size_t)((const uint8 *)e - (const uint8 *)e->Base) + m->KeyOffset + e->KeySize + 1;
}

void dropValue(xmap *m, xmapentry *e)
{
    if (m->Drop) {
        CallbackScope scope(m);
        m->Drop(keyOf(m, e), valueOf(m, e), m->DropUserData);
    }
}

void releaseAll(xmap *m)
{
    const bool reverse = m->Flags & kReverse;
    for (xmapentry *e = reverse ? m->Last : m->First; e;) {
        xmapentry *next = reverse ? e->OrderPrev : e->OrderNext;
        dropValue(m, e);
        tuzFreeAt(e->Base, TUZ_HERE);
        e = next;
    }
}

// Inserts an absent key whose hash the lookup computed; returns the entry.
xmapentry *insert(xmap *m, xbytesview key, uint64 hash, xmapinit init, ptr user)
{
    xmapentry **buckets = nullptr;
    size_t bucketCount = 0;
    if (!tuz::tablePrepareGrowth(m, 1, &buckets, &bucketCount))
        return nullptr;
    size_t size = 0;
    if (!entrySize(m, key, &size)) {
        tuzFreeAt(buckets, TUZ_HERE);
        return nullptr;
    }
    auto *e = tuz::entryAllocate<xmapentry>(size, m->Alignment);
    if (!e) {
        tuzFreeAt(buckets, TUZ_HERE);
        return nullptr;
    }
    e->Hash = uint32(hash);
    e->KeySize = uint32(key.Size);
    memset(valueOf(m, e), 0, m->ValueSize);
    bytes stored = (bytes)e + m->KeyOffset;
    if (key.Size)
        memcpy(stored, key.Data, key.Size);
    stored[key.Size] = 0;
    if (init) {
        // Keep an earlier error aside so a silent initialiser failure is still reported.
        TuzErrorAside aside;
        bool ok;
        {
            CallbackScope scope(m);
            ok = init(keyOf(m, e), valueOf(m, e), user);
        }
        if (!ok) {
            tuzFreeAt(e->Base, TUZ_HERE);
            tuzFreeAt(buckets, TUZ_HERE);
            if (aside.keepRaised())
                tuzRaiseState();
            return nullptr;
        }
    }
    if (buckets)
        tuz::tableInstall(m, buckets, bucketCount);
    tuz::tableLink(m, e);
    return e;
}

ptr getOrInsert(xmap *m, xbytesview key, xmapinit init, ptr user, bool *isNew)
{
    if (isNew)
        *isNew = false;
    if (!mapValid(m, true) || !keyValid(key))
        return nullptr;
    Lookup r = find(m, key, true);
    if (!r.entry) {
        r.entry = insert(m, key, r.hash, init, user);
        if (!r.entry)
            return nullptr;
        if (isNew)
            *isNew = true;
    }
    return valueOf(m, r.entry);
}

bool touchesEntries(const xmap *m, const void *p, size_t n)
{
    for (const xmapentry *e = m->First; e; e = e->OrderNext)
        if (tuzMemRangesOverlap(p, n, e->Base, entryBytes(m, e)))
            return true;
    return false;
}

bool touchesTable(const xmap *m, const void *p, size_t n) { return tuz::tableTouches(m, p, n); }

bool iterStart(xmap *m, xmapiter *it, int direction)
{
    if (!it) {
        tuzRaiseArgument();
        return false;
    }
    *it = xmapiter{};
    if (!mapValid(m, false))
        return false;
    tuz::iterOpen(m, it, &xmapiter::Map, direction);
    return true;
}

bool removeEntry(xmap *m, xbytesview key, void *out)
{
    if (!mapValid(m, true) || !keyValid(key))
        return false;
    Lookup r = find(m, key, false);
    if (!r.entry)
        return false;
    if (out) {
        if (touchesTable(m, out, m->ValueSize) || touchesEntries(m, out, m->ValueSize)) {
            tuzRaiseArgument();
            return false;
        }
        memcpy(out, valueOf(m, r.entry), m->ValueSize);
    }
    tuz::tableUnlink(m, r.link, r.entry);
    if (!out)
        dropValue(m, r.entry);
    tuzFreeAt(r.entry->Base, TUZ_HERE);
    return true;
}

bool pointerSlots(const xmap *m)
{
    if (m->ValueSize != sizeof(ptr)) {
        tuzRaiseState();
        return false;
    }
    return true;
}

}  // namespace

namespace tuz::containers {

namespace {

// Relinks every entry into a zeroed bucket array of count slots.
void relink(xmap *m, xmapentry **buckets, size_t count)
{
    for (xmapentry *e = m->First; e; e = e->OrderNext) {
        xmapentry **head = &buckets[e->Hash & (count - 1)];
        e->ChainNext = *head;
        *head = e;
    }
    m->Buckets = buckets;
    m->BucketCount = count;
    m->Threshold = tuz::bucketThreshold(count);
}

bool carvable(const xmap *m)
{
    // Only builders reach a carved map, one add after another: it was
    // checked when it took its first pair.
    if (m->Flags & kCarved)
        return true;
    if (!mapValid(m, false))
        return false;
    if ((m->Flags & (kCallback | kVisit)) || m->Alignment > 16 || (!(m->Flags & kCarved) && m->BucketCount)) {
        tuzRaiseState();
        return false;
    }
    return true;
}

bool growCarved(xmap *m, Arena *a, size_t wanted)
{
    if (m->Threshold >= wanted)
        return true;
    size_t count = 0;
    if (!tuz::bucketsFor(wanted, &count, tuz::kCarvedBucketsMin))
        return false;
    // Bucket arrays outgrown while a tree is built go to the next tables of
    // the same builder: a parsed object grows its table from two buckets.
    const unsigned cls = unsigned(__builtin_ctzll(count)) - 1;
    auto **buckets = static_cast<xmapentry **>(arenaReuse(a, cls));
    if (!buckets && !(buckets = static_cast<xmapentry **>(arenaAlloc(a, count * sizeof(xmapentry *)))))
        return false;
    memset(buckets, 0, count * sizeof(xmapentry *));
    xmapentry **old = m->Buckets;
    const size_t oldCount = m->BucketCount;
    relink(m, buckets, count);
    m->Flags |= kCarved;
    if (old)
        arenaKeep(a, old, unsigned(__builtin_ctzll(oldCount)) - 1);
    return true;
}

void freeCarved(xmap *m)
{
    const bool reverse = m->Flags & kReverse;
    for (xmapentry *e = reverse ? m->Last : m->First; e;) {
        xmapentry *next = reverse ? e->OrderPrev : e->OrderNext;
        dropValue(m, e);
        arenaFree(e);
        e = next;
    }
    if (m->Buckets)
        arenaFree(m->Buckets);
}

}  // namespace

bool mapCarved(const xmap *m) { return m->Flags & kCarved; }

namespace {

// A new pair carved from a and linked last; the key is not in the map.
ptr carvePair(xmap *m, Arena *a, xbytesview key, uint32 hash)
{
    size_t size = 0;
    if (!entrySize(m, key, &size))
        return nullptr;
    if (!growCarved(m, a, m->Count + 1))
        return nullptr;
    auto *e = static_cast<xmapentry *>(arenaAlloc(a, size, m->Alignment > 8 ? 16 : 8));
    if (!e)
        return nullptr;
    memset(e, 0, m->ValueOffset + m->ValueSize);
    e->Base = e;
    e->Hash = hash;
    e->KeySize = uint32(key.Size);
    bytes stored = (bytes)e + m->KeyOffset;
    if (key.Size)
        memcpy(stored, key.Data, key.Size);
    stored[key.Size] = 0;
    tuz::tableLink(m, e);
    return valueOf(m, e);
}

}  // namespace

ptr mapAddCarved(xmap *m, Arena *a, xbytesview key, bool *isNew)
{
    if (isNew)
        *isNew = false;
    if (!carvable(m) || !keyValid(key))
        return nullptr;
    Lookup r = find(m, key, true);
    if (r.entry)
        return valueOf(m, r.entry);
    ptr slot = carvePair(m, a, key, uint32(r.hash));
    if (slot && isNew)
        *isNew = true;
    return slot;
}

ptr mapCopyPairCarved(xmap *m, Arena *a, const xmap *from, xbytesview key)
{
    if (m->Hash != from->Hash || m->KeyUserData != from->KeyUserData || m->Equal != from->Equal)
        return mapAddCarved(m, a, key, nullptr);
    if (!carvable(m))
        return nullptr;
    const auto *source = reinterpret_cast<const xmapentry *>(key.Data - from->KeyOffset);
    return carvePair(m, a, key, source->Hash);
}

bool mapReserveCarved(xmap *m, Arena *a, size_t count)
{
    return carvable(m) && growCarved(m, a, count);
}

bool mapUncarve(xmap *m)
{
    if (!(m->Flags & kCarved))
        return true;
    xmap fresh = *m;
    fresh.Flags &= ~kCarved;
    fresh.First = fresh.Last = nullptr;
    fresh.Count = 0;
    fresh.Buckets = nullptr;
    fresh.BucketCount = fresh.Threshold = 0;
    bool ok = tuz::bucketsFor(m->Count, &fresh.BucketCount);
    if (ok && fresh.BucketCount) {
        fresh.Buckets = (xmapentry **)tuzCallocAt(fresh.BucketCount, sizeof(xmapentry *), TUZ_HERE);
        fresh.Threshold = tuz::bucketThreshold(fresh.BucketCount);
        ok = fresh.Buckets != nullptr;
    }
    for (xmapentry *e = m->First; ok && e; e = e->OrderNext) {
        const size_t size = m->KeyOffset + e->KeySize + 1;
        auto *n = tuz::entryAllocate<xmapentry>(size, m->Alignment);
        if (!(ok = n != nullptr))
            break;
        memcpy((uint8 *)n + sizeof(xmapentry), (const uint8 *)e + sizeof(xmapentry), size - sizeof(xmapentry));
        n->Hash = e->Hash;
        n->KeySize = e->KeySize;
        tuz::tableLink(&fresh, n);
    }
    if (!ok) {
        for (xmapentry *e = fresh.First; e;) {
            xmapentry *next = e->OrderNext;
            tuzFreeAt(e->Base, TUZ_HERE);
            e = next;
        }
        tuzFreeAt(fresh.Buckets, TUZ_HERE);
        return false;
    }
    for (xmapentry *e = m->First; e;) {
        xmapentry *next = e->OrderNext;
        arenaFree(e);
        e = next;
    }
    if (m->Buckets)
        arenaFree(m->Buckets);
    fresh.Version = tuz::nextVersion(m->Version);
    *m = fresh;
    return true;
}

void mapClearCarved(xmap *m)
{
    freeCarved(m);
    m->Flags &= ~kCarved;
    m->Buckets = nullptr;
    m->First = m->Last = nullptr;
    m->Count = m->BucketCount = m->Threshold = 0;
    m->Version = tuz::nextVersion(m->Version);
}

void mapUnitCarved(xmap *m)
{
    freeCarved(m);
    *m = xmap{};
}

void mapPrefetchEntries(const xmap *m, size_t limit)
{
    const size_t n = m->BucketCount < 2 * limit ? m->BucketCount : 2 * limit;
    for (size_t i = 0; i < n; i++)
        if (const xmapentry *e = m->Buckets[i]) {
            // The key and value follow the links: mostly in the next line.
            __builtin_prefetch(e);
            __builtin_prefetch(reinterpret_cast<const uint8 *>(e) + 64);
        }
}

const xmapentry *mapEntryAfter(const xmapentry *e) { return e->OrderNext; }

void *mapEntryPointee(const xmap *m, const xmapentry *e)
{
    void *to;
    memcpy(&to, valueOf(m, e), sizeof to);
    return to;
}

size_t mapPointees(const xmap *m, void **out, size_t limit)
{
    size_t n = 0;
    for (const xmapentry *e = m->First; e && n < limit; e = e->OrderNext)
        memcpy(&out[n++], valueOf(m, e), sizeof(void *));
    return n;
}

}  // namespace tuz::containers

extern "C" {

bool tuzMapInit(xmap *m, size_t valueSize)
{
    return tuzMapInitAligned(m, valueSize, TUZ_MAP_ALIGNMENT_DEFAULT);
}

bool tuzMapInitAligned(xmap *m, size_t valueSize, size_t alignment)
{
    if (!m || valueSize == 0 || !tuz::core::isPowerOfTwo(alignment)) {
        tuzRaiseArgument();
        return false;
    }
    size_t valueOffset = 0, keyOffset = 0;
    if (!tuz::payloadOffset(sizeof(xmapentry), alignment, &valueOffset) ||
        __builtin_add_overflow(valueOffset, valueSize, &keyOffset)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    // Every field by name: zeroing the whole record first compiles to a
    // string instruction whose start-up cost outweighs the stores.
    m->Buckets = nullptr;
    m->First = m->Last = nullptr;
    m->ValueSize = valueSize;
    m->ValueOffset = valueOffset;
    m->KeyOffset = keyOffset;
    m->Alignment = alignment;
    m->Count = m->BucketCount = m->Threshold = 0;
    m->Version = 1;
    m->Hash = defaultHash;
    m->Equal = defaultEqual;
    m->Drop = nullptr;
    m->KeyUserData = m->DropUserData = nullptr;
    m->Flags = kInit;
    return true;
}

xmap *tuzMapCreate(size_t valueSize)
{
    return tuzMapCreateAligned(valueSize, TUZ_MAP_ALIGNMENT_DEFAULT);
}

xmap *tuzMapCreateAligned(size_t valueSize, size_t alignment)
{
    auto *m = (xmap *)tuzMallocAt(sizeof(xmap), TUZ_HERE);
    if (m && !tuzMapInitAligned(m, valueSize, alignment)) {
        tuzFreeAt(m, TUZ_HERE);
        return nullptr;
    }
    return m;
}

bool tuzMapSetKeyPolicy(xmap *m, xmaphash hash, xmapequal equal, ptr user)
{
    if (!mapValid(m, true))
        return false;
    if (m->Count) {
        tuzRaiseState();
        return false;
    }
    if (!hash != !equal) {
        tuzRaiseArgument();
        return false;
    }
    m->Hash = hash ? hash : defaultHash;
    m->Equal = equal ? equal : defaultEqual;
    m->KeyUserData = hash ? user : nullptr;
    return true;
}

bool tuzMapSetDrop(xmap *m, xmapdrop drop, ptr user)
{
    if (!mapValid(m, true))
        return false;
    if (m->Count) {
        tuzRaiseState();
        return false;
    }
    m->Drop = drop;
    m->DropUserData = user;
    return true;
}

void tuzMapUnit(xmap *m)
{
    // A record already unit (all zero) is left alone quietly.
    if (!m || (m->Flags == 0 && !m->Buckets && !m->First) || !mapValid(m, true))
        return;
    releaseAll(m);
    tuzFreeAt(m->Buckets, TUZ_HERE);
    *m = xmap{};
}

void tuzMapDestroy(xmap *m)
{
    if (!m)
        return;
    if (m->Flags != 0 && !mapValid(m, true))
        return;
    tuzMapUnit(m);
    tuzFreeAt(m, TUZ_HERE);
}

void tuzMapClear(xmap *m)
{
    if (!mapValid(m, true) || m->Count == 0)
        return;
    releaseAll(m);
    tuz::tableEmpty(m);
}

bool tuzMapReserve(xmap *m, size_t capacity)
{
    return mapValid(m, true) && tuz::tableResize<xmap, xmapentry>(m, capacity, true);
}

bool tuzMapTrim(xmap *m)
{
    return mapValid(m, true) && tuz::tableResize<xmap, xmapentry>(m, m->Count, false);
}

size_t tuzMapCount(const xmap *m) { return mapValid(m, false) ? m->Count : 0; }
size_t tuzMapCapacity(const xmap *m) { return mapValid(m, false) ? m->Threshold : 0; }

ptr tuzMapGetOrAdd(xmap *m, xbytesview key, bool *isNew) { return getOrInsert(m, key, nullptr, nullptr, isNew); }

ptr tuzMapGetOrInit(xmap *m, xbytesview key, xmapinit init, ptr user, bool *isNew)
{
    if (!init) {
        if (isNew)
            *isNew = false;
        tuzRaiseArgument();
        return nullptr;
    }
    return getOrInsert(m, key, init, user, isNew);
}

bool tuzMapSet(xmap *m, xbytesview key, const void *value)
{
    if (!mapValid(m, true) || !keyValid(key))
        return false;
    if (!value) {
        tuzRaiseArgument();
        return false;
    }
    Lookup r = find(m, key, true);
    if (r.entry) {
        bytes slot = valueOf(m, r.entry);
        if (value == slot)
            return true;
        if (touchesTable(m, value, m->ValueSize) ||
            tuzMemRangesOverlap(value, m->ValueSize, r.entry->Base, entryBytes(m, r.entry))) {
            tuzRaiseArgument();
            return false;
        }
        dropValue(m, r.entry);
        memcpy(slot, value, m->ValueSize);
        return true;
    }
    if (touchesTable(m, value, m->ValueSize)) {
        tuzRaiseArgument();
        return false;
    }
    xmapentry *e = insert(m, key, r.hash, nullptr, nullptr);
    if (!e)
        return false;
    memcpy(valueOf(m, e), value, m->ValueSize);
    return true;
}

bool tuzMapSetPtr(xmap *m, xbytesview key, ptr value)
{
    if (!mapValid(m, true) || !pointerSlots(m) || !keyValid(key))
        return false;
    Lookup r = find(m, key, true);
    if (r.entry) {
        bytes slot = valueOf(m, r.entry);
        if (*(ptr *)slot == value)
            return true;
        dropValue(m, r.entry);
        *(ptr *)slot = value;
        return true;
    }
    xmapentry *e = insert(m, key, r.hash, nullptr, nullptr);
    if (!e)
        return false;
    *(ptr *)valueOf(m, e) = value;
    return true;
}

ptr tuzMapGet(xmap *m, xbytesview key) { return (ptr)tuzMapConstGet(m, key); }

const void *tuzMapConstGet(const xmap *m, xbytesview key)
{
    if (!mapValid(m, false) || !keyValid(key))
        return nullptr;
    Lookup r = find(m, key, false);
    return r.entry ? valueOf(m, r.entry) : nullptr;
}

ptr tuzMapGetPtr(const xmap *m, xbytesview key)
{
    if (!mapValid(m, false) || !pointerSlots(m))
        return nullptr;
    const void *slot = tuzMapConstGet(m, key);
    return slot ? *(ptr const *)slot : nullptr;
}

bool tuzMapHas(const xmap *m, xbytesview key) { return tuzMapConstGet(m, key) != nullptr; }

bool tuzMapStoredKey(const xmap *m, xbytesview key, xbytesview *stored)
{
    if (!stored) {
        tuzRaiseArgument();
        return false;
    }
    *stored = xbytesview{nullptr, 0};
    if (!mapValid(m, false) || !keyValid(key))
        return false;
    Lookup r = find(m, key, false);
    if (!r.entry)
        return false;
    *stored = keyOf(m, r.entry);
    return true;
}

bool tuzMapRemove(xmap *m, xbytesview key) { return removeEntry(m, key, nullptr); }

bool tuzMapTake(xmap *m, xbytesview key, void *value)
{
    if (!value) {
        tuzRaiseArgument();
        return false;
    }
    return removeEntry(m, key, value);
}

bool tuzMapTakePtr(xmap *m, xbytesview key, ptr *value)
{
    if (!value) {
        tuzRaiseArgument();
        return false;
    }
    *value = nullptr;
    return mapValid(m, true) && pointerSlots(m) && removeEntry(m, key, value);
}

size_t tuzMapVisit(xmap *m, xmapvisitor visitor, ptr user)
{
    if (!visitor) {
        tuzRaiseArgument();
        return 0;
    }
    if (!mapValid(m, false))
        return 0;
    if (m->Flags & kVisit) {
        tuzRaiseState();
        return 0;
    }
    m->Flags |= kVisit;
    size_t handed = 0;
    for (xmapentry *e = m->First; e; e = e->OrderNext) {
        handed++;
        if (!visitor(keyOf(m, e), valueOf(m, e), user))
            break;
    }
    m->Flags &= ~kVisit;
    return handed;
}

bool tuzMapIterBegin(xmap *m, xmapiter *it) { return iterStart(m, it, 1); }
bool tuzMapIterRBegin(xmap *m, xmapiter *it) { return iterStart(m, it, -1); }
bool tuzMapIterReset(xmap *m, xmapiter *it) { return iterStart(m, it, 1); }

ptr tuzMapIterNext(xmapiter *it, xbytesview *key)
{
    if (key)
        *key = xbytesview{nullptr, 0};
    if (!it) {
        tuzRaiseArgument();
        return nullptr;
    }
    const xmap *m = it->Map;
    xmapentry *e = tuz::iterStep(it, &xmapiter::Map);
    if (!e)
        return nullptr;
    if (key)
        *key = keyOf(m, e);
    return valueOf(m, e);
}

void tuzMapIterEnd(xmapiter *it)
{
    if (it)
        *it = xmapiter{};
}

bool tuzMapReverseDropSet(xmap *m, bool enable)
{
    if (!mapValid(m, true))
        return false;
    m->Flags = enable ? (m->Flags | kReverse) : (m->Flags & ~kReverse);
    return true;
}

bool tuzMapReverseDropGet(const xmap *m)
{
    return mapValid(m, false) && (m->Flags & kReverse);
}

}  // extern "C"
