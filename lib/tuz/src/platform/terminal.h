/* Terminal modes and input waits of the Linux layer for console sessions:
 * the termios of descriptors 0 and 1 saved once and put back on request or
 * at process exit, raw input, and a wait on descriptor 0 that SIGWINCH
 * (through the signal hub) also ends. One session at a time owns this
 * state; the standard-input ownership guarantees it. */
#ifndef TUZ_PLATFORM_TERMINAL_H
#define TUZ_PLATFORM_TERMINAL_H

#include <tuz/core.h>

#include "platform/syserr.h"

TUZ_BEGIN_DECLS

/* Readiness bits of tuzPlatformTerminalWait. */
#define TUZ_TERMINAL_INPUT 1u   /* descriptor 0 has bytes, its end or a hang-up */
#define TUZ_TERMINAL_RESIZED 2u /* SIGWINCH arrived since the last wait */

/* Saves the modes of descriptors 0 and 1, starts listening for SIGWINCH and
 * arms the exit hook, which writes exitBytes (at most 96) to descriptor 1
 * and puts both modes back if the process ends before
 * tuzPlatformTerminalRelease. A failure leaves nothing changed. */
tuzsyserr tuzPlatformTerminalSave(xbytesview exitBytes);
/* Raw input on descriptor 0: no line editing, echo, signal keys, flow
 * control or CR translation; reads return from one byte on. */
tuzsyserr tuzPlatformTerminalRaw(void);
/* Puts the saved mode of descriptor 0 or 1 back. */
tuzsyserr tuzPlatformTerminalRestore(int stream);
/* Disarms the exit hook and stops listening for SIGWINCH. */
void tuzPlatformTerminalRelease(void);
/* Waits up to timeoutMs (-1: no limit) for input or a resize; *ready gets
 * the readiness bits, 0 for a time-out or an interrupting signal. */
tuzsyserr tuzPlatformTerminalWait(int timeoutMs, uint32_t *ready);
/* Ends a wait in progress on another thread as if the window had been
 * resized (the waiter finds the size unchanged); nothing once released. */
void tuzPlatformTerminalWake(void);
/* One read from descriptor 0; a hang-up (EIO) reads as the end (0 bytes). */
tuzsyserr tuzPlatformTerminalRead(void *buffer, size_t size, size_t *read);

TUZ_END_DECLS

#endif
