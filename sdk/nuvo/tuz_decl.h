/* The runtime's shared declarations: base types, views, errors and the
 * heap, which every module header builds on. */
#ifndef NUVO_TUZ_DECL_H
#define NUVO_TUZ_DECL_H

#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/memory.h>

#endif
