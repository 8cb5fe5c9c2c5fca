/* Internal entry points of the random module: the bounded draw behind
 * ranges and shuffles, and the secure fill that temporary names and the
 * cryptographic and network code use directly. */
#ifndef TUZ_RANDOM_INTERNAL_H
#define TUZ_RANDOM_INTERNAL_H

#include <tuz/random.h>

#include "platform/syserr.h"

TUZ_BEGIN_DECLS

/* Uniform value in [0, span) for span >= 1; a span of 0 stands for 2^64. */
uint64_t tuzRngSpan(xrng *rng, uint64_t span);

/* Fills from the operating system's CSPRNG; on failure zeroes the whole output. */
bool tuzSecureRandomFill(void *data, size_t size);

/* Tests only: replaces the operating-system source (NULL restores it). */
void tuzSecureRandomSetSource(tuzsyserr (*fill)(void *data, size_t size));

TUZ_END_DECLS

#endif
