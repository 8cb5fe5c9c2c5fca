/*
 * Keeps file contents, or shares of files kept open, in memory by name, within limits on entries,
 * bytes and handles. A chained hash table finds an entry, an age list picks what to evict, and one
 * mutex guards both once the cache is in use. A lookup serves a recently confirmed entry at once;
 * otherwise it runs the caller's stat outside the lock and serves the entry only if the file is
 * unchanged. Dropped entries collect on a dead list, freed after the lock is released.
 */
#include "core/http/file_cache.h"

#include <tuz/hash.h>
#include <tuz/memory.h>
#include <tuz/sync.h>

#include <cstring>

namespace {

// One allocation holds the struct, the name with its terminator and the file's bytes, so a single
// free releases them all.
struct Entry {
    Entry *Chain; /* next in the bucket */
    Entry *Older;
    Entry *Newer;
    uint64_t Hash;
    size_t NameSize;
    size_t Size;
    xfileinfo Stamp;
    int64_t Checked;
    // The caller's epoch at the last confirmation; a lookup with another value forces a new stat
    // even inside the recheck time.
    uint64_t Epoch;
    char *Name;
    uint8_t *Data;
    nuvofileshare *Share; /* a kept-open file instead of bytes */
};

// Device and identity expose another file put under the same name, even when its size and times
// match.
bool sameFile(const xfileinfo &a, const xfileinfo &b)
{
    return a.Type == b.Type && a.Size == b.Size && a.Modified == b.Modified && a.Changed == b.Changed &&
           a.Device == b.Device && a.Identity == b.Identity;
}

}  // namespace

struct nuvofilecache {
    nuvofilecachelimits Limits;
    xmutex Lock;
    Entry **Buckets;
    // Bucket count minus one; the count is a power of two, so masking a hash gives its bucket.
    size_t Mask;
    Entry *Newest;
    Entry *Oldest;
    uint32_t Count;
    uint32_t Handles;
    size_t Bytes;
};

namespace {

// Returns the link that points at the entry, or the null link ending the chain, never a null
// pointer. Having the link lets drop() unlink without searching for a predecessor.
Entry **slotOf(nuvofilecache *c, uint64_t hash, const char *name, size_t size)
{
    Entry **at = &c->Buckets[hash & c->Mask];
    while (*at && !((*at)->Hash == hash && (*at)->NameSize == size && memcmp((*at)->Name, name, size) == 0))
        at = &(*at)->Chain;
    return at;
}

// An entry without a neighbour on one side is that end of the list, so the cache's own end pointer
// moves instead.
void unlinkAge(nuvofilecache *c, Entry *e)
{
    (e->Older ? e->Older->Newer : c->Oldest) = e->Newer;
    (e->Newer ? e->Newer->Older : c->Newest) = e->Older;
    e->Older = e->Newer = nullptr;
}

void linkNewest(nuvofilecache *c, Entry *e)
{
    e->Older = c->Newest;
    e->Newer = nullptr;
    (c->Newest ? c->Newest->Newer : c->Oldest) = e;
    c->Newest = e;
}

// Unlinks an entry onto *dead; reap() frees it once the lock is let go, as
// the last release of a kept-open file closes it.
void drop(nuvofilecache *c, Entry **slot, Entry **dead)
{
    Entry *e = *slot;
    *slot = e->Chain;
    unlinkAge(c, e);
    --c->Count;
    c->Bytes -= e->Size;
    c->Handles -= e->Share != nullptr;
    // Chain now links the dead list, so it may change only after the bucket has taken over its old
    // value.
    e->Chain = *dead;
    *dead = e;
}

// Needs a non-empty cache; callers test Oldest first.
void dropOldest(nuvofilecache *c, Entry **dead)
{
    Entry *e = c->Oldest;
    drop(c, slotOf(c, e->Hash, e->Name, e->NameSize), dead);
}

void reap(Entry *dead)
{
    while (Entry *e = dead) {
        dead = e->Chain;
        if (e->Share)
            nuvoFileShareRelease(e->Share);
        tuzFree(e);
    }
}

// Hands out a confirmed entry under the lock.
void serve(nuvofilecache *c, Entry *e, void *out, size_t *size, nuvofileshare **share)
{
    if (c->Newest != e) {
        unlinkAge(c, e);
        linkNewest(c, e);
    }
    if (e->Share) {
        // The caller's reference is taken under the lock, before an eviction could release the
        // cache's own. The caller must release it.
        nuvoFileShareRetain(e->Share);
        *share = e->Share;
        *size = size_t(e->Stamp.Size);
        return;
    }
    // out needs room for the whole entry; nuvoFileCachePut admits nothing above the limit
    // nuvoFileCacheFileLimit returns.
    memcpy(out, e->Data, e->Size);
    *size = e->Size;
}

Entry *entryMake(const char *name, const xfileinfo *stamp, size_t size, int64_t nowMs, uint64_t epoch)
{
    size_t nameSize = strlen(name);
    auto *e = static_cast<Entry *>(tuzMalloc(sizeof(Entry) + nameSize + 1 + size));
    if (!e)
        return nullptr;
    *e = Entry{};
    e->Hash = tuzHash64(name, nameSize);
    e->NameSize = nameSize;
    e->Stamp = *stamp;
    e->Checked = nowMs;
    e->Epoch = epoch;
    e->Name = reinterpret_cast<char *>(e + 1);
    memcpy(e->Name, name, nameSize + 1);
    e->Data = reinterpret_cast<uint8_t *>(e->Name + nameSize + 1);
    return e;
}

// Links a new entry in place of its name's, evicting the least recently
// used until it fits.
void insert(nuvofilecache *c, Entry *e)
{
    Entry *dead = nullptr;
    tuzMutexLock(&c->Lock);
    // The old entry of this name goes first, so its bytes and count do not evict others. With a
    // limit of 100 bytes and 90 held, adding 20 then drops the oldest; if that held 30, the total
    // ends at 80.
    if (Entry **slot = slotOf(c, e->Hash, e->Name, e->NameSize); *slot)
        drop(c, slot, &dead);
    bool handle = e->Share != nullptr;
    while (c->Oldest && (c->Count >= c->Limits.Entries || c->Bytes + e->Size > c->Limits.Bytes))
        dropOldest(c, &dead);
    // Kept-open files go oldest first among themselves, bytes stay.
    for (Entry *old = c->Oldest; handle && old && c->Handles >= c->Limits.Handles;) {
        // Read before the drop, which clears Newer.
        Entry *next = old->Newer;
        if (old->Share)
            drop(c, slotOf(c, old->Hash, old->Name, old->NameSize), &dead);
        old = next;
    }
    // The bucket head is read again, since the drops may have freed the entry holding the link
    // found earlier.
    Entry **slot = &c->Buckets[e->Hash & c->Mask];
    e->Chain = *slot;
    *slot = e;
    linkNewest(c, e);
    ++c->Count;
    c->Handles += handle;
    c->Bytes += e->Size;
    tuzMutexUnlock(&c->Lock);
    reap(dead);
}

}  // namespace

extern "C" {

nuvofilecache *nuvoFileCacheCreate(const nuvofilecachelimits *limits)
{
    auto *c = static_cast<nuvofilecache *>(tuzCalloc(1, sizeof(nuvofilecache)));
    if (!c)
        return nullptr;
    c->Limits = *limits;
    if (c->Limits.Entries == 0)
        c->Limits.Entries = 1;
    // At least two buckets per allowed entry keep chains short: 100 entries need 200, so 256
    // buckets and a mask of 255.
    size_t buckets = 16;
    while (buckets < size_t(c->Limits.Entries) * 2)
        buckets *= 2;
    c->Mask = buckets - 1;
    c->Buckets = static_cast<Entry **>(tuzCalloc(buckets, sizeof(Entry *)));
    if (!c->Buckets || !tuzMutexInit(&c->Lock)) {
        tuzFree(c->Buckets);
        tuzFree(c);
        return nullptr;
    }
    return c;
}

// Takes no lock, so no other thread may still be using the cache.
void nuvoFileCacheFree(nuvofilecache *c)
{
    if (!c)
        return;
    Entry *dead = nullptr;
    while (c->Oldest)
        dropOldest(c, &dead);
    reap(dead);
    tuzMutexUnit(&c->Lock);
    tuzFree(c->Buckets);
    tuzFree(c);
}

bool nuvoFileCacheGet(nuvofilecache *c, const char *name, int64_t nowMs, uint64_t epoch, nuvofilecachestat stat,
                      void *context, void *out, size_t *size, nuvofileshare **share)
{
    *share = nullptr;
    size_t nameSize = strlen(name);
    uint64_t hash = tuzHash64(name, nameSize);
    xfileinfo stamp;
    tuzMutexLock(&c->Lock);
    Entry *e = *slotOf(c, hash, name, nameSize);
    if (!e) {
        tuzMutexUnlock(&c->Lock);
        return false;
    }
    // With a recheck time of 1000 and a check at 5000, 5999 is served directly; 6000 needs a stat,
    // and so does 4999, where the clock stepped back.
    if (e->Epoch == epoch && nowMs - e->Checked < c->Limits.RecheckMs && nowMs >= e->Checked) {
        serve(c, e, out, size, share);
        tuzMutexUnlock(&c->Lock);
        return true;
    }
    // Copied because the entry may be freed once the lock is released.
    stamp = e->Stamp;
    tuzMutexUnlock(&c->Lock);

    // The stat runs unlocked; the entry is looked up again after it, as
    // another worker may have replaced or dropped it meanwhile.
    xfileinfo now;
    // A failed stat counts as a change, so the entry is dropped.
    bool same = stat(context, name, &now) && sameFile(now, stamp);
    Entry *dead = nullptr;
    tuzMutexLock(&c->Lock);
    Entry **slot = slotOf(c, hash, name, nameSize);
    e = *slot;
    bool hit = false;
    // An entry replaced meanwhile by one with another stamp was not what the stat judged: it
    // stays, and this lookup is a miss.
    if (e && sameFile(e->Stamp, stamp)) {
        if (same) {
            e->Checked = nowMs;
            e->Epoch = epoch;
            serve(c, e, out, size, share);
            hit = true;
        } else {
            drop(c, slot, &dead);
        }
    }
    tuzMutexUnlock(&c->Lock);
    reap(dead);
    return hit;
}

bool nuvoFileCachePut(nuvofilecache *c, const char *name, const xfileinfo *stamp, const void *data, size_t size,
                      int64_t nowMs, uint64_t epoch)
{
    if (size > c->Limits.FileBytes || size > c->Limits.Bytes)
        return false;
    Entry *e = entryMake(name, stamp, size, nowMs, epoch);
    if (!e)
        return false;
    e->Size = size;
    if (size)
        memcpy(e->Data, data, size);
    insert(c, e);
    return true;
}

// The cache takes its own reference and the caller keeps its own. Size stays 0, so open files
// count against the handle limit, not the byte limit.
bool nuvoFileCachePutOpen(nuvofilecache *c, const char *name, const xfileinfo *stamp, nuvofileshare *share,
                          int64_t nowMs, uint64_t epoch)
{
    if (c->Limits.Handles == 0)
        return false;
    Entry *e = entryMake(name, stamp, 0, nowMs, epoch);
    if (!e)
        return false;
    nuvoFileShareRetain(share);
    e->Share = share;
    e->Data = nullptr;
    insert(c, e);
    return true;
}

uint32_t nuvoFileCacheCount(nuvofilecache *c)
{
    tuzMutexLock(&c->Lock);
    uint32_t n = c->Count;
    tuzMutexUnlock(&c->Lock);
    return n;
}

size_t nuvoFileCacheBytes(nuvofilecache *c)
{
    tuzMutexLock(&c->Lock);
    size_t n = c->Bytes;
    tuzMutexUnlock(&c->Lock);
    return n;
}

uint32_t nuvoFileCacheHandles(nuvofilecache *c)
{
    tuzMutexLock(&c->Lock);
    uint32_t n = c->Handles;
    tuzMutexUnlock(&c->Lock);
    return n;
}

// Needs no lock, as the limits do not change after creation.
size_t nuvoFileCacheFileLimit(const nuvofilecache *c) { return c->Limits.FileBytes; }

}  // extern "C"
