/* Linux layer of name resolution: getaddrinfo with hints that set only the
 * family, its answers handed over one native address at a time in system
 * order, getnameinfo for a name-required reverse lookup, and a probe of the
 * IPv6 loopback. Failures come
 * back as tuzsyserr in Winsock numbering (11001 not found, 11002 try again,
 * ...) for the network module to raise. */
#ifndef TUZ_PLATFORM_RESOLVE_H
#define TUZ_PLATFORM_RESOLVE_H

#include "platform/syserr.h"

TUZ_BEGIN_DECLS

/* Bytes of the reverse lookup's host buffer (NI_MAXHOST). */
#define TUZ_PLATFORM_HOST_SIZE 1025

/* Called for each answer's socket address; false stops the walk. */
typedef bool (*tuzplatformaddrvisit)(const void *native, size_t size, void *context);

/* family 4, 6, or 0 for either. */
tuzsyserr tuzPlatformResolve(const char *host, uint16_t family, tuzplatformaddrvisit visit,
                             void *context);
/* Whether this machine can reach ::1 (IPv6 present with a loopback route). */
bool tuzPlatformLoopback6Usable(void);
/* The name of a native address into host (TUZ_PLATFORM_HOST_SIZE bytes). */
tuzsyserr tuzPlatformReverse(const void *native, size_t size, char *host);

TUZ_END_DECLS

#endif
