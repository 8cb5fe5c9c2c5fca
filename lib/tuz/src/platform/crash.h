/* Fatal hardware faults of the Linux layer: the handler for SIGSEGV, SIGBUS,
 * SIGILL and SIGFPE on an alternate signal stack (installed on the calling
 * thread and on every thread the runtime starts afterwards), the mapping of
 * a fault onto the exception code the host names it by, and the
 * async-signal-safe pieces a handler writes a crash dump with. Nothing here
 * allocates or takes a lock once installed. */
#ifndef TUZ_PLATFORM_CRASH_H
#define TUZ_PLATFORM_CRASH_H

#include <cstddef>
#include <cstdint>

#include "platform/syserr.h"

/* One fault as the handler saw it; Context is the signal's ucontext_t. */
struct tuzplatformcrash {
    uint32_t Code; /* exception code: 0xC0000005, 0xC00000FD, ... */
    int32_t Signal;
    int32_t SigCode;
    uint32_t ProcessId;
    uint32_t ThreadId;
    uint64_t FaultAddress;
    uint64_t Ip;
    uint64_t Sp;
    const void *Context;
};

/* Runs in the handler, on the alternate stack, once per qualifying fault
 * (other threads may fault at the same time). The default action follows
 * when it returns. */
typedef void (*tuzplatformcrashproc)(const tuzplatformcrash *crash);

/* Installs the handler for the four signals and an alternate stack on the
 * calling thread; threads started later get their own. */
tuzsyserr tuzPlatformCrashInstall(tuzplatformcrashproc proc);

/* Bytes of an alternate signal stack (a guard page lies below it). */
constexpr size_t kTuzPlatformAltStackSize = size_t(256) << 10;

/* For the thread starter: the usable base of a fresh alternate stack when
 * the handler is installed, else null. The starter may keep a small record
 * at the base until the thread has read it. */
void *tuzPlatformAltStackMap();
/* On the new thread: makes the stack its alternate stack and notes the
 * thread's own stack bounds for the guard test. */
void tuzPlatformAltStackUse(void *base);
/* Unmaps it, disabling it first when it is the calling thread's own. */
void tuzPlatformAltStackDrop(void *base, bool current);

/* ---- writing from the handler (async-signal-safe) ---- */

/* Creates or truncates path for writing, mode 0600 whatever the umask, never
 * through a final link; -1 on failure. */
int tuzPlatformCrashFileCreate(const char *path);
/* Empties the file and rewinds it. */
bool tuzPlatformCrashFileReset(int fd);
bool tuzPlatformCrashFileWrite(int fd, const void *data, size_t size);
void tuzPlatformCrashFileClose(int fd);
/* Monotonic milliseconds. */
uint64_t tuzPlatformCrashClock();
void tuzPlatformCrashPause(uint32_t milliseconds);

struct tuzplatformutc {
    uint32_t Year, Month, Day, Hour, Minute, Second;
    int64_t Seconds; /* since 1970 */
    uint32_t Nanoseconds;
};
void tuzPlatformCrashUtcNow(tuzplatformutc *now);

enum tuzplatformdumpkind : uint32_t {
    TUZ_DUMP_NORMAL = 0, /* the faulting thread's stack */
    TUZ_DUMP_FULL = 2,   /* every readable private writable mapping */
};

/* Writes the dump (layout in docs/crash-dump-format.md) to the empty file;
 * withContext adds the registers section. False on a failed write or once
 * the monotonic clock passes deadline. */
bool tuzPlatformCrashDumpWrite(int fd, const tuzplatformcrash *crash, tuzplatformdumpkind kind, bool withContext,
                               uint64_t deadline);

#endif
