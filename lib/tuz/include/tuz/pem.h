/* PEM text encapsulation of DER data: a zero-copy cursor that frames
 * "-----BEGIN label-----" / "-----END label-----" blocks in borrowed text
 * (boundaries only at line starts, explanatory text skipped), strict Base64
 * decoding of a block's body, and a writer of canonical blocks with 64-column
 * lines and LF line ends. Errors use the domain "tuz.pem". */
#ifndef TUZ_PEM_H
#define TUZ_PEM_H

#include <tuz/codec.h>
#include <tuz/core.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_PEM
#define TUZ_FEATURE_PEM 1
#endif
#else
#if defined(TUZ_FEATURE_PEM) && !defined(TUZ_FEATURE_CODEC)
#error "TUZ_FEATURE_PEM requires codec"
#endif
#endif

#ifdef TUZ_FEATURE_PEM

TUZ_BEGIN_DECLS

#define TUZ_PEM_DOMAIN "tuz.pem"

/* The whole borrowed text and where the search for the next block starts. */
typedef struct xpemcursor {
    xstrview Text;
    size_t Offset;
} xpemcursor;

/* Views into the cursor's text. */
typedef struct xpemblock {
    xstrview Label; /* between "-----BEGIN " and the closing hyphens */
    xstrview Body;  /* Base64 and line breaks, not yet decoded */
    xstrview Raw;   /* begin line through the end line's line ending */
} xpemblock;

typedef enum xpemresult {
    XPEM_ERROR = -1,
    XPEM_DONE = 0,
    XPEM_BLOCK = 1
} xpemresult;

/* Codes of the domain "tuz.pem". */
typedef enum xpemerror {
    XPEM_ERROR_BOUNDARY = 1,
    XPEM_ERROR_LABEL = 2,
    XPEM_ERROR_BODY = 3,
    XPEM_ERROR_NOT_FOUND = 4
} xpemerror;

bool tuzPemInit(xpemcursor *cursor, const char *text, size_t size);
xpemresult tuzPemRead(xpemcursor *cursor, xpemblock *block);
bool tuzPemFind(const char *text, size_t size, cstr label, xpemblock *block);
bool tuzPemDecode(const xpemblock *block, void *output, size_t capacity, size_t *size);
bytes tuzPemDecodeNew(const xpemblock *block, size_t *size);
/* A NULL output with capacity 0 reports the text length; writing needs room
 * for the text and a NUL. */
bool tuzPemEncode(cstr label, const void *data, size_t size, char *output, size_t capacity,
                  size_t *written);
str tuzPemEncodeNew(cstr label, const void *data, size_t size);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_PEM */

#endif
