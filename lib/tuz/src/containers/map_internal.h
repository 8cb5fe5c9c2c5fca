/* Carved maps: a map filled by a tree builder takes its entries and bucket
 * arrays from the builder's arena instead of one heap block each. The map
 * reads as any other; every public change refuses it (STATE) until
 * mapUncarve has moved its pairs to heap blocks, and it is torn down with
 * mapUnitCarved. */
#ifndef TUZ_CONTAINERS_MAP_INTERNAL_H
#define TUZ_CONTAINERS_MAP_INTERNAL_H

#include <tuz/map.h>

#include "containers/arena_internal.h"

namespace tuz::containers {

bool mapCarved(const xmap *m);
/* tuzMapGetOrAdd into an empty or carved map whose alignment is at most 16,
 * carving from a. */
ptr mapAddCarved(xmap *m, Arena *a, xbytesview key, bool *isNew);
/* Appends a pair of another map (key: the key view its iterator gave) to
 * an empty or carved map that holds none of from's keys yet, reusing the
 * pair's stored hash when both maps hash alike; the new value slot, zeroed. */
ptr mapCopyPairCarved(xmap *m, Arena *a, const xmap *from, xbytesview key);
/* Buckets for count pairs, carved. */
bool mapReserveCarved(xmap *m, Arena *a, size_t count);
/* Every pair (and the bucket array) to heap blocks, in order; the map's
 * version moves. False with MEMORY: nothing changed. */
bool mapUncarve(xmap *m);
/* Drops every pair and frees the carved blocks: an empty heap map with the
 * same settings and a new version remains. */
void mapClearCarved(xmap *m);
/* mapClearCarved, then the record is unit (all zero). */
void mapUnitCarved(xmap *m);
/* For walks bound by memory latency. Asks the cache for the pairs the
 * bucket array leads to (about `limit` of them; none without buckets). */
void mapPrefetchEntries(const xmap *m, size_t limit);
/* For a map whose values are pointers: the first `limit` of them in order
 * into out; their count. */
size_t mapPointees(const xmap *m, void **out, size_t limit);
/* The pair after e in order (NULL at the end), and the pointer e's value
 * holds, for walks reading ahead of an iterator (its Next). */
const xmapentry *mapEntryAfter(const xmapentry *e);
void *mapEntryPointee(const xmap *m, const xmapentry *e);

}  // namespace tuz::containers

#endif
