/* The open-file cache of static sites, per name: the bytes of small files,
 * and larger files kept open (a shared descriptor with its size), so a hot
 * file is answered without touching the file system. Each entry keeps the
 * stamp its file had when it was read or opened. An entry older than the
 * recheck interval is compared with a fresh stat of its name before it is
 * served again, and dropped when the file changed, was replaced or went
 * away; a changed file is therefore served stale for at most the interval.
 * An entry is also rechecked when the caller's epoch moved since it was
 * confirmed (the set of names the site must not serve changed). Each
 * generation's sites own their cache, so a reload starts empty. Thread-safe:
 * workers share a site. */
#ifndef NUVO_HTTP_FILE_CACHE_H
#define NUVO_HTTP_FILE_CACHE_H

#include "core/serve/transport.h"

#include <tuz/file.h>

extern "C" {

typedef struct nuvofilecache nuvofilecache;

typedef struct nuvofilecachelimits {
    uint32_t Entries; /* names kept at most */
    size_t Bytes;     /* file bytes kept at most, over all entries */
    size_t FileBytes; /* a larger file is not kept as bytes */
    uint32_t Handles; /* files kept open at most (their bytes are not counted) */
    int64_t RecheckMs;
} nuvofilecachelimits;

/* The stat of a name as the cache compares it; false when it is gone. */
typedef bool (*nuvofilecachestat)(void *context, const char *name, xfileinfo *info);

nuvofilecache *nuvoFileCacheCreate(const nuvofilecachelimits *limits);
void nuvoFileCacheFree(nuvofilecache *cache);

/* A hit on kept bytes copies them into out (capacity at least FileBytes)
 * and sets *size; a hit on a kept-open file sets *share to a new reference
 * (the caller releases it) and *size to the file's size at its stamp, and
 * copies nothing. An entry past its recheck is confirmed through stat first
 * (outside the lock); a changed one is dropped and reads as a miss. */
bool nuvoFileCacheGet(nuvofilecache *cache, const char *name, int64_t nowMs, uint64_t epoch, nuvofilecachestat stat,
                      void *context, void *out, size_t *size, nuvofileshare **share);

/* Keeps the bytes of a file under name with the stamp taken before they were
 * read (a change after the stamp shows at the next recheck). Replaces an
 * entry of the same name; evicts the least recently used to stay within the
 * limits. False when the file is too large or memory runs out. */
bool nuvoFileCachePut(nuvofilecache *cache, const char *name, const xfileinfo *stamp, const void *data, size_t size,
                      int64_t nowMs, uint64_t epoch);

/* Keeps an open file under name with the stamp taken before it was opened;
 * the cache takes a reference of its own. Same replacement and eviction as
 * for bytes, within the Handles bound. False when memory runs out. */
bool nuvoFileCachePutOpen(nuvofilecache *cache, const char *name, const xfileinfo *stamp, nuvofileshare *share,
                          int64_t nowMs, uint64_t epoch);

uint32_t nuvoFileCacheCount(nuvofilecache *cache);
size_t nuvoFileCacheBytes(nuvofilecache *cache);
uint32_t nuvoFileCacheHandles(nuvofilecache *cache);
size_t nuvoFileCacheFileLimit(const nuvofilecache *cache);

}  // extern "C"

#endif
