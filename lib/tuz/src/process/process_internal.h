/* Internal half of the process module: the process object shared by spawning
 * (process_spawn.cpp), the object's own calls (process.cpp) and the runs and
 * pipelines built on it (process_run.cpp), the raise helpers of the domain
 * "tuz.process", and the Windows command-line and environment-block builders
 * kept as pure functions (process_windows.cpp). */
#ifndef TUZ_PROCESS_INTERNAL_H
#define TUZ_PROCESS_INTERNAL_H

#include <tuz/process.h>

#include <atomic>

#include "platform/locks.h"
#include "platform/syserr.h"

/* A descriptor of the parent's side; closing one that an I/O call is using
 * is deferred to the end of that call, so a concurrent Close never pulls a
 * descriptor out from under a blocked read or write. */
struct ProcessEnd {
    int fd;
    uint32_t users;
    bool closing;
};

struct xprocess {
    volatile int32_t total;  /* user references, the waiter's, collector pins */
    volatile int32_t users;  /* user references */
    std::atomic<bool> constructing;
    std::atomic<bool> cleared;
    const void *claimer;
    tuzplatformmutex lock;
    tuzplatformcond cond;
    xthread *waiter;
    xprocessstate state;
    xprocessstatus status;
    xprocessstop stopLevel;
    xerror *error; /* background error of a lost exit */
    bool newGroup;
    bool terminal;
    xpromise *promise;
    xfuture *future;
    int pid;
    int terminalFd; /* pseudo-terminal control descriptor; -1 once closed */
    ProcessEnd ends[3];
};

namespace tuz::process {

inline constexpr cstr kDomain = "tuz.process";

void raise(xerrkind kind, int32_t code, cstr operation, cstr message, int32_t system = 0);
/* A failed platform call: the kind follows its Win32 code. */
void raiseSys(int32_t code, cstr operation, cstr message, tuzsyserr err);
/* The same with the kind fixed by the caller. */
void raiseSysAs(xerrkind kind, int32_t code, cstr operation, cstr message, tuzsyserr err);

/* Blocks until the child has ended and records it: the status (or a lost
 * exit's background error), stdin closed, waiters woken, the future settled. */
void collectExit(xprocess *process);
/* Body of the waiter thread started by Spawn; data is the process, whose
 * total reference it drops after recording the exit. */
int32_t waiterMain(ptr data);
/* Spawn for a run, which watches the exit itself through *exitFd (readable
 * once the child has ended) and records it with collectExit. Where the
 * system has no such descriptor a waiter thread is started as by Spawn and
 * *exitFd is -1. */
xprocess *spawnWatched(const xprocessconfig *config, int *exitFd);
/* Whether spawnWatched uses exit descriptors; tests turn it off to drive
 * the waiter-thread path that kernels without pidfds take. */
inline std::atomic<bool> gUseExitFd{true};
/* Frees an object whose total count has reached 0 (or that never left
 * construction): reaps the child and releases every descriptor. */
void freeProcess(xprocess *process);
/* Drops one total reference. */
void release(xprocess *process);

/* Waits for the exit against an absolute tuzTimer deadline and an optional
 * token; a lost exit is ERROR with the background error current. */
xwaitresult waitUntil(xprocess *process, double deadline, xcancel *token);
/* The terminal's end-of-file character for a run's final input. */
uint8_t terminalEof(xprocess *process);

/* Windows command line of a validated config as UTF-8 (runtime heap): word 0
 * is Arg0 or the program ("cmd.exe" for SHELL), quoted by the Windows rule. */
str windowsCommandLine(const xprocessconfig *config, size_t *size);
/* Appends one word quoted by the Windows rule to out (NULL: measure only);
 * returns the bytes it takes. */
size_t windowsQuote(cstr word, char *out);
/* Sorted UTF-16 environment block: parent holds "NAME=VALUE" strings. True
 * with *block NULL when the child inherits the parent's block unchanged. */
bool windowsEnvironmentBlock(const cstr *parent, size_t parentCount, const xprocessenv *env,
                             size_t envCount, bool inherit, uint16_t **block, size_t *units);

}  // namespace tuz::process

#endif
