/* The service manager's notification socket: an AF_UNIX datagram socket
 * connected to the address the manager hands over (a path, or an abstract
 * name written with a leading "@"), one datagram per report. */
#ifndef TUZ_PLATFORM_NOTIFY_H
#define TUZ_PLATFORM_NOTIFY_H

#include <cstddef>

#include "platform/syserr.h"

/* Connects a close-on-exec datagram socket to address; *handle is the
 * descriptor. An empty, relative or over-long address fails with 87, a
 * missing or refusing peer with the system's code. */
tuzsyserr tuzPlatformNotifyConnect(const char *address, int *handle);
/* Sends one datagram; waits at most timeoutMs for room in the peer's queue. */
tuzsyserr tuzPlatformNotifySend(int handle, const char *text, size_t size, int timeoutMs);
void tuzPlatformNotifyClose(int handle);

#endif
