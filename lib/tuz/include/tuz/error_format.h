/* Formatted error messages through the safe formatter (no %n). */
#ifndef TUZ_ERROR_FORMAT_H
#define TUZ_ERROR_FORMAT_H

#include <tuz/error.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_ERROR_FORMAT
#define TUZ_FEATURE_ERROR_FORMAT 1
#endif
#endif

#ifdef TUZ_FEATURE_ERROR_FORMAT

TUZ_BEGIN_DECLS

void tuzSetErrorFormat(xerrkind kind, cstr domain, int32_t code, cstr format, ...);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_ERROR_FORMAT */

#endif
