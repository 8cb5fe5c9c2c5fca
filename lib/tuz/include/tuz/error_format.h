/* Formatted error messages through the safe formatter (no %n). */
#ifndef TUZ_ERROR_FORMAT_H
#define TUZ_ERROR_FORMAT_H

#include <tuz/error.h>

TUZ_BEGIN_DECLS

void tuzSetErrorFormat(xerrkind kind, cstr domain, int32_t code, cstr format, ...);

TUZ_END_DECLS

#endif
