/* Internal half of the header lists: the list record, the growth rules of its
 * field array and byte store, and the argument checks the list operations
 * share. The sources split as: headers.cpp (life cycle, capacity, add, set,
 * remove), headers_lookup.cpp (queries, clone, swap), headers_block.cpp
 * (block parsing and writing). */
#ifndef RIMO_HTTP_HEADERS_INTERNAL_H
#define RIMO_HTTP_HEADERS_INTERNAL_H

#include <tuz/http_headers.h>
#include <tuz/memory.h>

#include "rimo_internal.h"

#include <cstring>

struct rimoheaders {
    rimoheadersconfig config;
    rimofield *fields;
    size_t fieldCapacity;
    size_t count;
    char *store; // every name and value, each followed by a NUL; holes allowed
    size_t storeUsed;
    size_t storeCapacity;
    size_t logical; // name + value bytes: what MaxBytes bounds
    size_t live;    // name + value + 2 per field: what a compact store holds
};

namespace tuz::rimo::headers {

/* The largest store a list may need: MaxBytes + 2 * MaxFields (fits, since
 * the configuration was validated). */
inline size_t storeLimit(const rimoheadersconfig &c) { return c.MaxBytes + 2 * c.MaxFields; }

/* Storage of the list a caller's pointer may not touch: record, field array
 * and byte store. */
inline bool touchesList(const rimoheaders *h, const void *p, size_t n)
{
    return overlaps(p, n, h, sizeof *h) ||
           overlaps(p, n, h->fields, h->fieldCapacity * sizeof(rimofield)) ||
           overlaps(p, n, h->store, h->storeCapacity);
}

/* A list pointer the operations accept; raises "invalid argument". */
bool listOk(const rimoheaders *h);
/* A lookup name: a well-formed view ("invalid argument") holding a token
 * ("invalid value"). */
bool nameOk(xstrview name);
/* Name and value of a new field: syntax, then MaxName, MaxValue and their
 * sum against MaxBytes. */
bool pairOk(const rimoheaders *h, xstrview name, xstrview value);

/* Appends a validated field; the limits of count and logical bytes are
 * checked here. Borrowed views may point into the list. */
bool append(rimoheaders *h, xstrview name, xstrview value);

/* Room for `fields` fields and `bytes` logical bytes in all. */
bool reserve(rimoheaders *h, size_t fields, size_t bytes);

/* A fresh list over a validated configuration, reserved as it asks. */
rimoheaders *create(const rimoheadersconfig &config);
/* Frees what the list owns, not the record. */
void release(rimoheaders &h);

/* Parses a block into the list (which a failure may leave half filled: the
 * callers parse into a fresh list or a clone); the offset of a failure goes
 * to `errorOffset`. */
bool parseBlock(rimoheaders *h, xstrview block, size_t &errorOffset);

}  // namespace tuz::rimo::headers

#endif
