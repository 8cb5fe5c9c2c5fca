/* Bucket chains and insertion-order lists shared by the hash map and the hash
 * set. Both records carry the same table fields (Buckets, First, Last, Count,
 * BucketCount, Threshold, Version) and both entries start with the same link
 * words, so one set of templates links, unlinks and rehashes for both. */
#ifndef TUZ_HASH_TABLE_INTERNAL_H
#define TUZ_HASH_TABLE_INTERNAL_H

#include <tuz/memory.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/bytes.h"
#include "core/error_internal.h"

namespace tuz {

constexpr size_t kBucketsMin = 16;
/* A table a builder carves sizes its buckets to its pairs from here. */
constexpr size_t kCarvedBucketsMin = 2;
constexpr size_t kBucketsMax = size_t(1) << 60;

constexpr size_t bucketThreshold(size_t buckets) { return buckets - buckets / 4; }
constexpr uint64_t nextVersion(uint64_t v) { return v == UINT64_MAX ? 1 : v + 1; }
using core::isPowerOfTwo;

// Smallest min * 2^k buckets whose threshold holds n pairs; 0 for n == 0.
inline bool bucketsFor(size_t n, size_t *out, size_t min = kBucketsMin)
{
    size_t b = n ? min : 0;
    while (b && bucketThreshold(b) < n) {
        if (b >= kBucketsMax) {
            tuzRaiseSizeOverflow();
            return false;
        }
        b *= 2;
    }
    *out = b;
    return true;
}

template <typename Table> bool tableShapeValid(const Table *t, size_t min = kBucketsMin)
{
    if (t->BucketCount == 0)
        return !t->Buckets && !t->Threshold && !t->Count && !t->First && !t->Last;
    return t->BucketCount >= min && t->BucketCount <= kBucketsMax && isPowerOfTwo(t->BucketCount) &&
           t->Buckets && t->Threshold == bucketThreshold(t->BucketCount) && t->Count <= t->Threshold &&
           (t->First != nullptr) == (t->Count > 0) && (t->Last != nullptr) == (t->Count > 0);
}

// Rebuilds the chains into a zeroed array by walking the insertion list;
// entries keep their stored hashes, so no hasher runs.
template <typename Table, typename Entry> void tableInstall(Table *t, Entry **buckets, size_t count)
{
    const size_t mask = count - 1;
    for (Entry *e = t->First; e; e = e->OrderNext) {
        Entry **head = &buckets[e->Hash & mask];
        e->ChainNext = *head;
        *head = e;
    }
    tuzFreeAt(t->Buckets, TUZ_HERE);
    t->Buckets = buckets;
    t->BucketCount = count;
    t->Threshold = bucketThreshold(count);
}

// Resizes the bucket array to fit n pairs (Reserve when grow-only, else Trim).
template <typename Table, typename Entry> bool tableResize(Table *t, size_t n, bool growOnly)
{
    if (growOnly && t->Threshold >= n)
        return true;
    size_t count = 0;
    if (!bucketsFor(n, &count))
        return false;
    if (count == t->BucketCount)
        return true;
    if (count == 0) {
        tuzFreeAt(t->Buckets, TUZ_HERE);
        t->Buckets = nullptr;
        t->BucketCount = 0;
        t->Threshold = 0;
        return true;
    }
    auto **buckets = (Entry **)tuzCallocAt(count, sizeof(Entry *), TUZ_HERE);
    if (!buckets)
        return false;
    tableInstall(t, buckets, count);
    return true;
}

// Prepares (without installing) the bucket array one more pair needs.
template <typename Table, typename Entry> bool tablePrepareGrowth(const Table *t, size_t extra, Entry ***out, size_t *count)
{
    *out = nullptr;
    *count = 0;
    size_t wanted = 0;
    if (__builtin_add_overflow(t->Count, extra, &wanted)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    if (t->Threshold >= wanted)
        return true;
    if (!bucketsFor(wanted, count))
        return false;
    if (*count <= t->BucketCount) {
        *count = 0;
        return true;
    }
    *out = (Entry **)tuzCallocAt(*count, sizeof(Entry *), TUZ_HERE);
    return *out != nullptr;
}

// Forgets every entry (the caller has released them), keeping the bucket array.
template <typename Table> void tableEmpty(Table *t)
{
    memset(t->Buckets, 0, t->BucketCount * sizeof(*t->Buckets));
    t->First = t->Last = nullptr;
    t->Count = 0;
    t->Version = nextVersion(t->Version);
}

template <typename Table, typename Entry> void tableLink(Table *t, Entry *e)
{
    Entry **head = &t->Buckets[e->Hash & (t->BucketCount - 1)];
    e->ChainNext = *head;
    *head = e;
    e->OrderPrev = t->Last;
    e->OrderNext = nullptr;
    if (t->Last)
        t->Last->OrderNext = e;
    else
        t->First = e;
    t->Last = e;
    t->Count++;
    t->Version = nextVersion(t->Version);
}

// link is the chain slot that points at e (remembered by the lookup).
template <typename Table, typename Entry> void tableUnlink(Table *t, Entry **link, Entry *e)
{
    *link = e->ChainNext;
    if (e->OrderPrev)
        e->OrderPrev->OrderNext = e->OrderNext;
    else
        t->First = e->OrderNext;
    if (e->OrderNext)
        e->OrderNext->OrderPrev = e->OrderPrev;
    else
        t->Last = e->OrderPrev;
    t->Count--;
    t->Version = nextVersion(t->Version);
}

// Whether a caller range touches the table record or its bucket array.
template <typename Table> bool tableTouches(const Table *t, const void *p, size_t n)
{
    return tuzMemRangesOverlap(p, n, t, sizeof *t) ||
           tuzMemRangesOverlap(p, n, t->Buckets, t->BucketCount * sizeof(*t->Buckets));
}

// External iterators: Owner is the iterator's table field (Map or Set), NULL once ended.
template <typename Table, typename Iter> void iterOpen(Table *t, Iter *it, Table *Iter::*owner, int direction)
{
    it->*owner = t;
    it->Next = direction > 0 ? t->First : t->Last;
    it->Version = t->Version;
    it->Direction = direction;
}

// The next entry, or NULL at the end (iterator ended) or after a structural
// change of the table (iterator ended, STATE raised).
template <typename Table, typename Iter> auto iterStep(Iter *it, Table *Iter::*owner) -> decltype(it->Next)
{
    const Table *t = it->*owner;
    if (!t)
        return nullptr;
    auto *e = it->Next;
    if (it->Version != t->Version)
        tuzRaiseState();
    if (it->Version != t->Version || !e) {
        *it = Iter{};
        return nullptr;
    }
    it->Next = it->Direction > 0 ? e->OrderNext : e->OrderPrev;
    return e;
}

// Entry allocation: header, payload at offset, extra tail bytes; over-aligned
// entries start at the first alignment boundary inside a larger block.
template <typename Entry> Entry *entryAllocate(size_t size, size_t alignment)
{
    size_t total = size;
    if (alignment > 16 && __builtin_add_overflow(total, alignment - 1, &total)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    void *base = tuzMallocAt(total, TUZ_HERE);
    if (!base)
        return nullptr;
    uintptr_t at = (uintptr_t)base;
    if (alignment > 16)
        at = (at + alignment - 1) & ~(uintptr_t)(alignment - 1);
    auto *e = (Entry *)at;
    memset(e, 0, sizeof(Entry));
    e->Base = base;
    return e;
}

// Round the entry header up to the payload alignment; false on overflow.
inline bool payloadOffset(size_t header, size_t alignment, size_t *out)
{
    size_t v = 0;
    if (__builtin_add_overflow(header, alignment - 1, &v))
        return false;
    *out = v & ~(alignment - 1);
    return true;
}

}  // namespace tuz

#endif
