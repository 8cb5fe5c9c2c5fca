/* Linux side of the random module: the kernel's CSPRNG (getrandom(2), with
 * /dev/urandom where the call does not exist) and the identifiers mixed
 * into the seed of each thread's fast generator. */
#ifndef TUZ_PLATFORM_RANDOM_H
#define TUZ_PLATFORM_RANDOM_H

#include <tuz/core.h>

TUZ_BEGIN_DECLS

/* Fills all of data; returns 0, or the errno of the failure. */
int tuzPlatformRandomFill(void *data, size_t size);

/* Kernel thread id and process id of the caller. */
void tuzPlatformRandomSeedIds(uint64_t *thread, uint64_t *process);

TUZ_END_DECLS

#endif
