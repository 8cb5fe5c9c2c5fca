#include "core/http/file_cache.h"

#include <tuz/hash.h>
#include <tuz/memory.h>
#include <tuz/sync.h>

#include <cstring>

namespace {

struct Entry {
    Entry *Chain; /* next in the bucket */
    Entry *Older;
    Entry *Newer;
    uint64_t Hash;
    size_t NameSize;
    size_t Size;
    xfileinfo Stamp;
    int64_t Checked;
    uint64_t Epoch;
    char *Name;
    uint8_t *Data;
};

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
    size_t Mask;
    Entry *Newest;
    Entry *Oldest;
    uint32_t Count;
    size_t Bytes;
};

namespace {

Entry **slotOf(nuvofilecache *c, uint64_t hash, const char *name, size_t size)
{
    Entry **at = &c->Buckets[hash & c->Mask];
    while (*at && !((*at)->Hash == hash && (*at)->NameSize == size && memcmp((*at)->Name, name, size) == 0))
        at = &(*at)->Chain;
    return at;
}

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

void drop(nuvofilecache *c, Entry **slot)
{
    Entry *e = *slot;
    *slot = e->Chain;
    unlinkAge(c, e);
    --c->Count;
    c->Bytes -= e->Size;
    tuzFree(e);
}

void dropOldest(nuvofilecache *c)
{
    Entry *e = c->Oldest;
    drop(c, slotOf(c, e->Hash, e->Name, e->NameSize));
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

void nuvoFileCacheFree(nuvofilecache *c)
{
    if (!c)
        return;
    while (c->Oldest)
        dropOldest(c);
    tuzMutexUnit(&c->Lock);
    tuzFree(c->Buckets);
    tuzFree(c);
}

bool nuvoFileCacheGet(nuvofilecache *c, const char *name, int64_t nowMs, uint64_t epoch, nuvofilecachestat stat,
                      void *context, void *out, size_t *size)
{
    size_t nameSize = strlen(name);
    uint64_t hash = tuzHash64(name, nameSize);
    xfileinfo stamp;
    tuzMutexLock(&c->Lock);
    Entry *e = *slotOf(c, hash, name, nameSize);
    if (!e) {
        tuzMutexUnlock(&c->Lock);
        return false;
    }
    if (e->Epoch == epoch && nowMs - e->Checked < c->Limits.RecheckMs && nowMs >= e->Checked) {
        if (c->Newest != e) {
            unlinkAge(c, e);
            linkNewest(c, e);
        }
        memcpy(out, e->Data, e->Size);
        *size = e->Size;
        tuzMutexUnlock(&c->Lock);
        return true;
    }
    stamp = e->Stamp;
    tuzMutexUnlock(&c->Lock);

    // The stat runs unlocked; the entry is looked up again after it, as
    // another worker may have replaced or dropped it meanwhile.
    xfileinfo now;
    bool same = stat(context, name, &now) && sameFile(now, stamp);
    tuzMutexLock(&c->Lock);
    Entry **slot = slotOf(c, hash, name, nameSize);
    e = *slot;
    bool hit = false;
    if (e && sameFile(e->Stamp, stamp)) {
        if (same) {
            e->Checked = nowMs;
            e->Epoch = epoch;
            if (c->Newest != e) {
                unlinkAge(c, e);
                linkNewest(c, e);
            }
            memcpy(out, e->Data, e->Size);
            *size = e->Size;
            hit = true;
        } else {
            drop(c, slot);
        }
    }
    tuzMutexUnlock(&c->Lock);
    return hit;
}

bool nuvoFileCachePut(nuvofilecache *c, const char *name, const xfileinfo *stamp, const void *data, size_t size,
                      int64_t nowMs, uint64_t epoch)
{
    if (size > c->Limits.FileBytes || size > c->Limits.Bytes)
        return false;
    size_t nameSize = strlen(name);
    auto *e = static_cast<Entry *>(tuzMalloc(sizeof(Entry) + nameSize + 1 + size));
    if (!e)
        return false;
    *e = Entry{};
    e->Hash = tuzHash64(name, nameSize);
    e->NameSize = nameSize;
    e->Size = size;
    e->Stamp = *stamp;
    e->Checked = nowMs;
    e->Epoch = epoch;
    e->Name = reinterpret_cast<char *>(e + 1);
    memcpy(e->Name, name, nameSize + 1);
    e->Data = reinterpret_cast<uint8_t *>(e->Name + nameSize + 1);
    if (size)
        memcpy(e->Data, data, size);
    tuzMutexLock(&c->Lock);
    if (Entry **slot = slotOf(c, e->Hash, name, nameSize); *slot)
        drop(c, slot);
    while (c->Oldest && (c->Count >= c->Limits.Entries || c->Bytes + size > c->Limits.Bytes))
        dropOldest(c);
    Entry **slot = &c->Buckets[e->Hash & c->Mask];
    e->Chain = *slot;
    *slot = e;
    linkNewest(c, e);
    ++c->Count;
    c->Bytes += size;
    tuzMutexUnlock(&c->Lock);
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

size_t nuvoFileCacheFileLimit(const nuvofilecache *c) { return c->Limits.FileBytes; }

}  // extern "C"
