/* The safe formatter's scan, shared by the string formatters and the error
 * formatter: refuses any %n conversion, whatever its flags and modifiers. */
#ifndef TUZ_CORE_FORMAT_INTERNAL_H
#define TUZ_CORE_FORMAT_INTERNAL_H

#include <tuz/core.h>

namespace tuz::core {

/* True when the format holds a %n conversion. */
bool formatHasPercentN(cstr format);

}  // namespace tuz::core

#endif
