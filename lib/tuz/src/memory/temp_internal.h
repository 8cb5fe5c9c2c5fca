/* Internal scratch-arena entry points: a coroutine or task installs its own
 * arena as the fiber's current one while it runs. */
#ifndef TUZ_TEMP_INTERNAL_H
#define TUZ_TEMP_INTERNAL_H

#include <tuz/temp.h>

TUZ_BEGIN_DECLS

/* Installs arena (NULL: back to the built-in one) and returns the previously
 * installed pointer; NULL also when the context cannot be had. */
xtemparena *tuzTempSwapCurrent(xtemparena *arena);

TUZ_END_DECLS

#endif
