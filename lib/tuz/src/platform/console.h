/* Standard streams of the Linux layer: descriptors 0, 1 and 2 with the C
 * library's stdin, stdout and stderr in front of them, the terminal queries
 * (isatty, TIOCGWINSZ) and the two process-wide locks of the console
 * writers. Failures come back translated (Code 0: success); writes never
 * raise SIGPIPE, which the runtime's set-up ignores, so a closed pipe is the
 * failure 109. */
#ifndef TUZ_PLATFORM_CONSOLE_H
#define TUZ_PLATFORM_CONSOLE_H

#include <tuz/core.h>

#include "platform/syserr.h"

TUZ_BEGIN_DECLS

/* Win32 codes of the standard streams' failures that modules compare. */
#define TUZ_SYSERR_WRITE_FAULT 29u /* a write that accepted nothing */
#define TUZ_SYSERR_HANDLE_EOF 38u
#define TUZ_SYSERR_BROKEN_PIPE 109u

/* Streams are 0 (input), 1 (output) and 2 (error). */

/* fflush of the C library's stream. */
tuzsyserr tuzPlatformStdFlush(int stream);
/* One read of at most size bytes (0 read: end of input); EINTR is retried. */
tuzsyserr tuzPlatformStdRead(int stream, void *buffer, size_t size, size_t *read);
/* One write of at most size bytes; EINTR is retried. */
tuzsyserr tuzPlatformStdWrite(int stream, const void *data, size_t size, size_t *written);
/* Writes all parts in order, gathering them into as few calls as the kernel
 * allows; a call that writes nothing fails with TUZ_SYSERR_WRITE_FAULT. */
tuzsyserr tuzPlatformStdWriteAll(int stream, const xbytesview *parts, size_t count);
bool tuzPlatformStdIsTerminal(int stream);
/* Window size of a terminal stream. */
tuzsyserr tuzPlatformStdTerminalSize(int stream, uint32_t *columns, uint32_t *rows);

/* The console lock of stream 1 or 2 (statically initialised, never destroyed). */
void tuzPlatformConsoleLock(int stream);
void tuzPlatformConsoleUnlock(int stream);

TUZ_END_DECLS

#endif
