/* Header lists: the owned, ordered, bounded field lists the HTTP client uses
 * for request and response headers and trailers. Every name and value is
 * copied into one private byte store (NUL-terminated there); insertion order
 * is kept, names may repeat and compare ASCII case-insensitively, and the
 * limits of the list's configuration bound everything, so text from a server
 * can never grow a list past them. Field syntax is that of tuz/http.h.
 * Any change may move the store: fields and views borrowed from a list are
 * valid until its next change. Failures raise errors of domain "rimo"; a
 * failed call leaves the list as it was. */
#ifndef TUZ_HTTP_HEADERS_H
#define TUZ_HTTP_HEADERS_H

#include <tuz/core.h>
#include <tuz/http.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef RIMO_FEATURE_SELECT
#ifndef RIMO_FEATURE_HTTP_HEADERS
#define RIMO_FEATURE_HTTP_HEADERS 1
#endif
#endif

#ifdef RIMO_FEATURE_HTTP_HEADERS

TUZ_BEGIN_DECLS

/* Sizes in fields or bytes; a zero limit means zero, never unlimited. */
typedef struct rimoheadersconfig {
    size_t InitialFields; /* slots reserved at creation (8) */
    size_t InitialBytes;  /* name and value bytes reserved at creation (512) */
    size_t MaxFields;     /* most fields (1024) */
    size_t MaxName;       /* longest name (1 MiB) */
    size_t MaxValue;      /* longest value (1 MiB) */
    size_t MaxBytes;      /* most name plus value bytes over all fields (1 MiB) */
} rimoheadersconfig;

typedef struct rimoheaders rimoheaders;

void tuzHttpHeadersConfigInit(rimoheadersconfig *pConfig);
/* MaxFields >= InitialFields, MaxBytes >= InitialBytes, and
 * MaxBytes + 2 * MaxFields fits in a size. */
bool tuzHttpHeadersConfigValid(const rimoheadersconfig *pConfig);

/* A NULL configuration takes the defaults. */
rimoheaders *tuzHttpHeadersCreate(const rimoheadersconfig *pConfig);
void tuzHttpHeadersDestroy(rimoheaders *pHeaders);
/* Empties the list and keeps its capacity. */
void tuzHttpHeadersClear(rimoheaders *pHeaders);
/* Room for iFields fields and iBytes name and value bytes. */
bool tuzHttpHeadersReserve(rimoheaders *pHeaders, size_t iFields, size_t iBytes);
/* Drops the holes removed and replaced fields left in the store. */
bool tuzHttpHeadersCompact(rimoheaders *pHeaders);

size_t tuzHttpHeadersCount(const rimoheaders *pHeaders);
/* Name plus value bytes over all fields. */
size_t tuzHttpHeadersBytes(const rimoheaders *pHeaders);
/* The fields in order; NULL when the list is empty. */
const rimofield *tuzHttpHeadersData(const rimoheaders *pHeaders);
/* NULL, without an error, past the end. */
const rimofield *tuzHttpHeadersAt(const rimoheaders *pHeaders, size_t iIndex);

/* Name and value may be borrowed from the list itself. */
bool tuzHttpHeadersAdd(rimoheaders *pHeaders, xstrview Name, xstrview Value);
/* Replaces the first field of the name (spelled as given) and removes the
 * later ones; appends when there is none. */
bool tuzHttpHeadersSet(rimoheaders *pHeaders, xstrview Name, xstrview Value);
/* How many fields were removed. */
size_t tuzHttpHeadersRemove(rimoheaders *pHeaders, xstrview Name);

bool tuzHttpHeadersHas(const rimoheaders *pHeaders, xstrview Name);
size_t tuzHttpHeadersCountName(const rimoheaders *pHeaders, xstrview Name);
const rimofield *tuzHttpHeadersGet(const rimoheaders *pHeaders, xstrview Name);
/* The n-th (from 0) field of the name. */
const rimofield *tuzHttpHeadersGetNth(const rimoheaders *pHeaders, xstrview Name, size_t n);
/* END with NULL when absent, ITEM when exactly one, ERROR when repeated. */
rimonext tuzHttpHeadersGetUnique(const rimoheaders *pHeaders, xstrview Name, const rimofield **ppField);
/* Copies up to iCapacity values of the name in order; returns the number of
 * matches, which may exceed iCapacity. */
size_t tuzHttpHeadersGetAll(const rimoheaders *pHeaders, xstrview Name, xstrview *pValues, size_t iCapacity);

/* A deep copy with the same configuration. */
rimoheaders *tuzHttpHeadersClone(const rimoheaders *pHeaders);
/* Exchanges the complete state of two lists, configurations included. */
bool tuzHttpHeadersSwap(rimoheaders *pLeft, rimoheaders *pRight);

/* Field lines ending in CR LF, the last one optionally bare or an empty
 * line; the list gains every field or none. pErrorOffset (optional) gets the
 * position of a block error. */
bool tuzHttpHeadersAddBlock(rimoheaders *pHeaders, xstrview Block, size_t *pErrorOffset);
rimoheaders *tuzHttpHeadersParse(xstrview Block, const rimoheadersconfig *pConfig, size_t *pErrorOffset);
/* The field lines and the final empty line; a NULL output with capacity 0
 * asks for the size; nothing is written unless all of it fits. */
bool tuzHttpHeadersWrite(const rimoheaders *pHeaders, void *pOutput, size_t iCapacity, size_t *pSize);
/* The block with a terminating NUL, freed with tuzFree. */
str tuzHttpHeadersBuild(const rimoheaders *pHeaders, size_t *pSize);

TUZ_END_DECLS

#endif /* RIMO_FEATURE_HTTP_HEADERS */

#endif
