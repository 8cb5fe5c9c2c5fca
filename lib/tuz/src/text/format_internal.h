/* The safe formatter's scan, shared by the string formatters and the error
 * formatter: refuses any %n conversion, whatever its flags and modifiers. */
#ifndef TUZ_FORMAT_INTERNAL_H
#define TUZ_FORMAT_INTERNAL_H

#include <tuz/core.h>

TUZ_BEGIN_DECLS

/* True when the format holds a %n conversion. */
bool tuzFormatHasPercentN(cstr format);

TUZ_END_DECLS

#endif
