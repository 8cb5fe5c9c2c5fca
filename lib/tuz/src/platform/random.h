/* Linux side of the random module: the kernel's CSPRNG (getrandom(2), with
 * /dev/urandom where the call does not exist) and the identifiers mixed
 * into the seed of each thread's fast generator. */
#ifndef TUZ_PLATFORM_RANDOM_H
#define TUZ_PLATFORM_RANDOM_H

#include <tuz/core.h>

#include "platform/syserr.h"

TUZ_BEGIN_DECLS

/* Fills all of data. */
tuzsyserr tuzPlatformRandomFill(void *data, size_t size);

/* Kernel thread id and process id of the caller. */
void tuzPlatformRandomSeedIds(uint64_t *thread, uint64_t *process);

TUZ_END_DECLS

#endif
