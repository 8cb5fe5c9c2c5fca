/* Trailer fields: the declared names of the Trailer field, the names that may
 * never be sent as trailers (framing, routing, authentication, controls and
 * the like, compared case-insensitively), checks of a trailer section, and
 * the writer of a Trailer value for a section. */
#ifndef TUZ_HTTP_TRAILER_H
#define TUZ_HTTP_TRAILER_H

#include <tuz/core.h>
#include <tuz/http.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_HTTP_TRAILER
#define TUZ_FEATURE_HTTP_TRAILER 1
#endif
#else
#if defined(TUZ_FEATURE_HTTP_TRAILER) && !defined(TUZ_FEATURE_HTTP)
#error "TUZ_FEATURE_HTTP_TRAILER requires http"
#endif
#endif

#ifdef TUZ_FEATURE_HTTP_TRAILER

TUZ_BEGIN_DECLS

/* A token that is not one of the forbidden trailer names. */
bool tuzHttpTrailerNameValid(xstrview Name);
bool tuzHttpTrailerSectionValid(const rimofield *pTrailers, size_t iCount);
bool tuzHttpTrailerCount(const rimofield *pFields, size_t iCount, size_t *pCount);
rimonext tuzHttpTrailerFind(const rimofield *pFields, size_t iCount, xstrview Name);
/* The section's names joined by ", ", each once (first spelling kept). */
bool tuzHttpTrailerNamesWrite(const rimofield *pTrailers, size_t iCount, void *pOutput,
                              size_t iCapacity, size_t *pSize);
str tuzHttpTrailerNamesBuild(const rimofield *pTrailers, size_t iCount, size_t *pSize);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_HTTP_TRAILER */

#endif
