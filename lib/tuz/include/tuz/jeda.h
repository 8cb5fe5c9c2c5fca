/* jeda: 192-bit identifiers that sort by creation time. Bytes 0-7 hold the
 * xtime of the making (tuzNow) with its sign bit flipped, big-endian, so
 * unsigned byte order is time order; bytes 8-23 come from the secure random
 * source. The text is 32 URL-safe characters over an alphabet in ascending
 * ASCII order, so identifiers sort alike as bytes and as text. Parse errors
 * use the domain "tuz.jeda" with the data "offset=N". */
#ifndef TUZ_JEDA_H
#define TUZ_JEDA_H

#include <tuz/core.h>
#include <tuz/error.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_JEDA
#define TUZ_FEATURE_JEDA 1
#endif
#endif

#ifdef TUZ_FEATURE_JEDA

TUZ_BEGIN_DECLS

#define TUZ_JEDA_DOMAIN "tuz.jeda"

#define JEDA_BINARY_SIZE 24
#define JEDA_TEXT_SIZE 32
#define JEDA_TEXT_CAPACITY 33 /* text and NUL */

typedef struct jeda {
    uint8_t Data[JEDA_BINARY_SIZE];
} jeda;

#define JEDA_ZERO {{0}}

typedef enum jedaerror {
    JEDA_ERROR_FORMAT = 1
} jedaerror;

bool tuzJedaMake(jeda *id);
/* One secure-random request for the whole batch; each identifier reads the
 * clock afresh. A count of 0 succeeds with any array. On failure the
 * identifiers are left zeroed. */
bool tuzJedaMakeMany(jeda *ids, size_t count);
/* Owned 32-character text (tuzFree), or NULL. */
str tuzJedaMakeString(void);
/* Needs capacity >= JEDA_TEXT_CAPACITY; with less, an empty string is left
 * (capacity permitting) and RANGE raised. */
bool tuzJedaWrite(const jeda *id, char *output, size_t capacity);
str tuzJedaFormat(const jeda *id);
/* *out is written only on success. */
bool tuzJedaParse(xstrview text, jeda *out);
bool tuzJedaTime(const jeda *id, xtime *out);
/* -1, 0 or 1 by bytes (time first); 0 with an error for NULL. */
int tuzJedaCompare(const jeda *left, const jeda *right);
bool tuzJedaEqual(const jeda *left, const jeda *right);
bool tuzJedaIsZero(const jeda *id);
/* The offset of a "tuz.jeda" error; false without raising otherwise. */
bool tuzJedaErrorOffset(const xerror *error, size_t *offset);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_JEDA */

#endif
