/* The process environment of the Linux layer: every read and change goes
 * under the environment lock (platform/envlock.h), so a value is copied out
 * before another thread can replace or free it. */
#ifndef TUZ_PLATFORM_ENVIRONMENT_H
#define TUZ_PLATFORM_ENVIRONMENT_H

#include <tuz/core.h>

#include "platform/syserr.h"

TUZ_BEGIN_DECLS

/* A runtime-heap copy of the variable: NULL with *present false when unset,
 * NULL with *present true when the copy failed (the memory error is raised). */
str tuzPlatformEnvCopy(cstr name, bool *present);
/* True when the variable is set and, unless value is NULL, equals value. */
bool tuzPlatformEnvMatches(cstr name, cstr value);
/* Create or overwrite / remove; Code 0 on success. */
tuzsyserr tuzPlatformEnvSet(cstr name, cstr value);
tuzsyserr tuzPlatformEnvRemove(cstr name);

TUZ_END_DECLS

#endif
