/* Linux layer of child processes: program lookup on PATH, posix_spawn handing
 * the child exactly descriptors 0-2 (signals unblocked, SIGPIPE back at its
 * default), the exit observed without reaping so that neither the pid nor
 * its process group can be recycled while the runtime may still signal
 * them, signals to a child or its group, the close-on-exec descriptors data
 * moves through, and the desktop's opener. Failures come back as tuzsyserr
 * (EINTR is retried); the process module raises them. */
#ifndef TUZ_PLATFORM_PROCESS_H
#define TUZ_PLATFORM_PROCESS_H

#include <tuz/core.h>

#include "platform/syserr.h"

TUZ_BEGIN_DECLS

typedef struct tuzplatformenvvar {
    cstr Name;
    cstr Value; /* NULL removes the name */
} tuzplatformenvvar;

typedef struct tuzplatformspawn {
    cstr Path;              /* resolved program */
    const cstr *Argv;       /* NULL-terminated */
    const tuzplatformenvvar *Env;
    size_t EnvCount;
    bool InheritEnv;        /* start from the parent's environment */
    cstr WorkDir;           /* NULL: the parent's */
    int Stdio[3];           /* descriptors that become the child's 0, 1 and 2 */
    bool NewGroup;          /* the child leads a new process group */
    cstr Terminal;          /* terminal device: a new session with it as 0-2 and
                             * controlling terminal; Stdio and NewGroup unused */
} tuzplatformspawn;

/* Finds program: taken as a path when it holds a '/', else searched on PATH
 * for an executable regular file. *path is an absolute runtime-heap path.
 * Not found (2) when nothing is, access denied (5) when only non-executable
 * files were. */
tuzsyserr tuzPlatformProcessResolve(cstr program, str *path);
/* Starts the child under the environment lock, with the parent's environment
 * overridden by Env (names case-sensitive; the last entry of a name wins). */
tuzsyserr tuzPlatformProcessSpawn(const tuzplatformspawn *spawn, int *pid);

typedef struct tuzplatformexit {
    bool Signaled;   /* ended by Signal, else exited with Code */
    int32_t Code;
    int32_t Signal;
    bool CoreDumped;
} tuzplatformexit;

/* Blocks until the child has ended and reads how; the child stays a zombie
 * (its pid and group reserved) until tuzPlatformProcessReap. */
tuzsyserr tuzPlatformProcessWaitExit(int pid, tuzplatformexit *exit);
/* Collects the child; block false only collects one that already ended.
 * Every child of tuzPlatformProcessSpawn is given here once. */
void tuzPlatformProcessReap(int pid, bool block);

typedef enum tuzplatformstop {
    TUZ_PLATFORM_SIGNAL_INTERRUPT = 0,
    TUZ_PLATFORM_SIGNAL_TERMINATE = 1,
    TUZ_PLATFORM_SIGNAL_KILL = 2
} tuzplatformstop;

/* Signals the child, or with group every process of the group it leads; a
 * target that is already gone counts as reached. */
tuzsyserr tuzPlatformProcessSignal(int pid, tuzplatformstop signal, bool group);

tuzsyserr tuzPlatformPipeCreate(int fds[2]);
tuzsyserr tuzPlatformNullOpen(bool write, int *fd);
/* 0 when fd is an open descriptor. */
tuzsyserr tuzPlatformFdCheck(intptr_t fd);
tuzsyserr tuzPlatformFdDup(int fd, int *copy);
tuzsyserr tuzPlatformFdClose(int fd);
/* One read, blocking even on a non-blocking descriptor; *done 0 at the end
 * of output. On a terminal master, EIO (every holder of the terminal has
 * closed it) is the end of output too. */
tuzsyserr tuzPlatformFdRead(int fd, void *buffer, size_t size, bool terminal, size_t *done);
/* One write; a reader that has gone is EPIPE, never a signal. On a
 * non-blocking descriptor that has no room, *done is 0. */
tuzsyserr tuzPlatformFdWrite(int fd, const void *data, size_t size, size_t *done);
/* Sets or clears O_NONBLOCK; *was (optional) receives the earlier setting. */
tuzsyserr tuzPlatformFdSetNonblock(int fd, bool on, bool *was);

/* A descriptor that becomes readable when the child has ended (a pidfd);
 * unsupported (50) before Linux 5.3. */
tuzsyserr tuzPlatformProcessExitFd(int pid, int *fd);

/* Starts the desktop opener (xdg-open, found on PATH) with target as its one
 * argument, never through a shell, in a session of its own, and returns once
 * it runs: the opener may wait for the application it starts. It is not the
 * caller's child (the system collects it), so nothing waits for it. */
tuzsyserr tuzPlatformOpenDefault(cstr target);

/* The calling process's id. */
uint64_t tuzPlatformProcessSelfId(void);

TUZ_END_DECLS

#endif
