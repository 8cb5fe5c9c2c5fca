/* Linux layer of pseudo-terminals: a master opened close-on-exec with the
 * slave's device name for the child to open as its controlling terminal,
 * window size changes and the end-of-file character of the line discipline.
 * Failures come back as tuzsyserr; the process module raises them. */
#ifndef TUZ_PLATFORM_PTY_H
#define TUZ_PLATFORM_PTY_H

#include <tuz/core.h>

#include "platform/syserr.h"

TUZ_BEGIN_DECLS

#define TUZ_PLATFORM_PTY_NAME_MAX 64

/* Opens a master sized columns x rows; slave receives the device path.
 * Unsupported (50) when the system has no pseudo-terminals at all. */
tuzsyserr tuzPlatformPtyOpen(uint16_t columns, uint16_t rows, int *master, char slave[TUZ_PLATFORM_PTY_NAME_MAX]);
tuzsyserr tuzPlatformPtyResize(int master, uint16_t columns, uint16_t rows);
/* The terminal's VEOF character (^D when it cannot be read or is disabled). */
uint8_t tuzPlatformPtyEof(int master);
/* Whether a pseudo-terminal can be opened now. */
bool tuzPlatformPtySupported(void);

TUZ_END_DECLS

#endif
