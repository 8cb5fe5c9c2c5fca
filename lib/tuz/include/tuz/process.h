/* Child processes: a validated configuration record, spawning with exactly the
 * three standard streams handed over (inherited, piped, null, a caller's
 * descriptor, or stderr merged into stdout), reference-counted process objects
 * whose exit a background thread records, pipe I/O, waits (blocking, timed,
 * cancellable, as a future) and stops of increasing force. On top: capturing
 * runs and pipelines, and children attached to a pseudo-terminal. */
#ifndef TUZ_PROCESS_H
#define TUZ_PROCESS_H

#include <tuz/core.h>
#include <tuz/error.h>
#include <tuz/wait.h>
#include <tuz/thread.h>
#include <tuz/sync.h>
#include <tuz/charset.h>
#include <tuz/cancel.h>
#include <tuz/future.h>
#include <tuz/file.h>
#include <tuz/buffer.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_PROCESS
#define TUZ_FEATURE_PROCESS 1
#endif
#ifndef TUZ_FEATURE_PROCESS_OPEN
#define TUZ_FEATURE_PROCESS_OPEN 1
#endif
#ifndef TUZ_FEATURE_PROCESS_FUTURE
#define TUZ_FEATURE_PROCESS_FUTURE 1
#endif
#ifndef TUZ_FEATURE_PROCESS_FILE
#define TUZ_FEATURE_PROCESS_FILE 1
#endif
#ifndef TUZ_FEATURE_PROCESS_RUN
#define TUZ_FEATURE_PROCESS_RUN 1
#endif
#ifndef TUZ_FEATURE_PROCESS_PIPELINE
#define TUZ_FEATURE_PROCESS_PIPELINE 1
#endif
#ifndef TUZ_FEATURE_PROCESS_TERMINAL
#define TUZ_FEATURE_PROCESS_TERMINAL 1
#endif
#else
#if defined(TUZ_FEATURE_PROCESS) && \
    (!defined(TUZ_FEATURE_THREAD) || !defined(TUZ_FEATURE_MUTEX) || !defined(TUZ_FEATURE_COND) || \
     !defined(TUZ_FEATURE_UNICODE))
#error "TUZ_FEATURE_PROCESS requires thread, mutex, cond and unicode"
#endif
#if defined(TUZ_FEATURE_PROCESS_OPEN) && !defined(TUZ_FEATURE_PROCESS)
#error "TUZ_FEATURE_PROCESS_OPEN requires process"
#endif
#if defined(TUZ_FEATURE_PROCESS_FUTURE) && (!defined(TUZ_FEATURE_PROCESS) || !defined(TUZ_FEATURE_FUTURE))
#error "TUZ_FEATURE_PROCESS_FUTURE requires process and future"
#endif
#if defined(TUZ_FEATURE_PROCESS_FILE) && (!defined(TUZ_FEATURE_PROCESS) || !defined(TUZ_FEATURE_FILE))
#error "TUZ_FEATURE_PROCESS_FILE requires process and file"
#endif
#if defined(TUZ_FEATURE_PROCESS_RUN) && \
    (!defined(TUZ_FEATURE_PROCESS) || !defined(TUZ_FEATURE_BUFFER) || !defined(TUZ_FEATURE_CANCEL))
#error "TUZ_FEATURE_PROCESS_RUN requires process, buffer and cancel"
#endif
#if defined(TUZ_FEATURE_PROCESS_PIPELINE) && !defined(TUZ_FEATURE_PROCESS_RUN)
#error "TUZ_FEATURE_PROCESS_PIPELINE requires process_run"
#endif
#if defined(TUZ_FEATURE_PROCESS_TERMINAL) && !defined(TUZ_FEATURE_PROCESS)
#error "TUZ_FEATURE_PROCESS_TERMINAL requires process"
#endif
#endif

TUZ_BEGIN_DECLS

#ifdef TUZ_FEATURE_PROCESS

struct xcancel;

/* Codes of the domain "tuz.process". */
typedef enum xprocesserror {
    XPROCESS_ERROR_ARGUMENT = 1,
    XPROCESS_ERROR_CONFIG = 2,
    XPROCESS_ERROR_COMMAND = 3,
    XPROCESS_ERROR_ENVIRONMENT = 4,
    XPROCESS_ERROR_PIPE = 5,
    XPROCESS_ERROR_SPAWN = 6,
    XPROCESS_ERROR_OPEN = 7,
    XPROCESS_ERROR_WAIT = 8,
    XPROCESS_ERROR_READ = 9,
    XPROCESS_ERROR_WRITE = 10,
    XPROCESS_ERROR_CLOSE = 11,
    XPROCESS_ERROR_SIGNAL = 12,
    XPROCESS_ERROR_CALLBACK = 13,
    XPROCESS_ERROR_TERMINAL = 14,
    XPROCESS_ERROR_THREAD = 15,
    XPROCESS_ERROR_LIMIT = 16
} xprocesserror;

typedef enum xprocesstarget {
    XPROCESS_EXEC = 0, /* run Program directly */
    XPROCESS_SHELL = 1 /* run Command through /bin/sh -c */
} xprocesstarget;

typedef enum xprocessiomode {
    XPROCESS_IO_INHERIT = 0,
    XPROCESS_IO_PIPE = 1,
    XPROCESS_IO_NULL = 2,
    XPROCESS_IO_HANDLE = 3,
    XPROCESS_IO_MERGE = 4 /* stderr only: the child's stderr is its stdout */
} xprocessiomode;

typedef enum xprocessstream {
    XPROCESS_STDIN = 0,
    XPROCESS_STDOUT = 1,
    XPROCESS_STDERR = 2
} xprocessstream;

typedef enum xprocessstate {
    XPROCESS_RUNNING = 0,
    XPROCESS_EXITED = 1
} xprocessstate;

typedef enum xprocessexitkind {
    XPROCESS_EXIT_NONE = 0,
    XPROCESS_EXIT_CODE = 1,
    XPROCESS_EXIT_SIGNAL = 2,
    XPROCESS_EXIT_LOST = 3 /* the background wait failed */
} xprocessexitkind;

typedef enum xprocessstop {
    XPROCESS_STOP_NONE = 0,
    XPROCESS_STOP_INTERRUPT = 1,
    XPROCESS_STOP_TERMINATE = 2,
    XPROCESS_STOP_KILL = 3,
    XPROCESS_STOP_KILL_TREE = 4
} xprocessstop;

/* Handle: a borrowed descriptor for HANDLE mode, duplicated by Spawn. */
typedef struct xprocessio {
    xprocessiomode Mode;
    intptr_t Handle;
} xprocessio;

/* A NULL Value removes the variable from the child's environment. */
typedef struct xprocessenv {
    cstr Name;
    cstr Value;
} xprocessenv;

typedef struct xprocessstatus {
    xprocessexitkind Kind;
    int32_t Code;     /* exit code; -1 when ended by a signal */
    int32_t Signal;   /* signal number for XPROCESS_EXIT_SIGNAL */
    xprocessstop Stop; /* strongest stop that succeeded before the exit */
    bool CoreDumped;
} xprocessstatus;

/* Everything is borrowed only until Spawn returns. */
typedef struct xprocessconfig {
    xprocesstarget Target;
    cstr Program;
    cstr Arg0; /* argv[0] for EXEC; NULL means Program */
    const cstr *Args;
    size_t ArgCount; /* not counting argv[0] */
    cstr Command;
    cstr WorkDir;
    const xprocessenv *Env;
    size_t EnvCount;
    bool InheritEnv;
    bool NewGroup;
    bool NewConsole;
    bool HideWindow;
    bool Terminal;
    uint32_t Columns;
    uint32_t Rows;
    xprocessio Stdin;
    xprocessio Stdout;
    xprocessio Stderr;
} xprocessconfig;

typedef struct xprocess xprocess;

bool tuzProcessConfigInit(xprocessconfig *config);
bool tuzProcessShellConfigInit(xprocessconfig *config, cstr command);

xprocess *tuzProcessSpawn(const xprocessconfig *config);
xprocess *tuzProcessRef(xprocess *process);
void tuzProcessDestroy(xprocess *process);
tuzownershipref tuzProcessOwnership(const xprocess *process);
const tuzownershipadapterv1 *tuzProcessOwnershipAdapterV1(tuzownershipref ref);

xprocessstate tuzProcessState(xprocess *process);
uint32_t tuzProcessId(xprocess *process);
intptr_t tuzProcessNative(xprocess *process);
intptr_t tuzProcessStreamNative(xprocess *process, xprocessstream stream);
bool tuzProcessStatus(xprocess *process, xprocessstatus *status);
xerror *tuzProcessError(xprocess *process);

int64_t tuzProcessRead(xprocess *process, xprocessstream stream, void *buffer, size_t size);
int64_t tuzProcessWrite(xprocess *process, const void *data, size_t size);
/* Writes all of data unless the time (-1: none) runs out or the token is
 * cancelled first; returns the bytes written. A short count raises TIMEOUT
 * or CANCELLED, or the write's error once some bytes went; -1 when none
 * could be written for an error. A child that stops reading cannot hold the
 * caller past the bound. */
int64_t tuzProcessWriteForCancel(xprocess *process, const void *data, size_t size, int64_t milliseconds,
                                 struct xcancel *token);
bool tuzProcessClose(xprocess *process, xprocessstream stream);

xwaitresult tuzProcessWait(xprocess *process);
xwaitresult tuzProcessWaitFor(xprocess *process, int64_t milliseconds);
/* A NULL token behaves as tuzProcessWaitFor. */
xwaitresult tuzProcessWaitForCancel(xprocess *process, int64_t milliseconds, struct xcancel *token);

bool tuzProcessInterrupt(xprocess *process);
bool tuzProcessTerminate(xprocess *process);
bool tuzProcessKill(xprocess *process);
bool tuzProcessKillTree(xprocess *process);

#endif /* TUZ_FEATURE_PROCESS */

#ifdef TUZ_FEATURE_PROCESS_FILE
xprocessio tuzProcessFile(xfile *file);
#endif

#ifdef TUZ_FEATURE_PROCESS_FUTURE
/* Resolves with an owned, read-only xprocessstatus (the payload policy below)
 * or fails with the background error of a lost exit. */
xfuture *tuzProcessWaitAsync(xprocess *process);
const xfuturepayloadownershipv1 *tuzProcessFuturePayloadPolicyV1Get(void);
#endif

#ifdef TUZ_FEATURE_PROCESS_OPEN
/* Hands a path or URI to the desktop's default application (xdg-open); true
 * means only that the request was accepted: the opener was started. It is
 * not waited for (it may run as long as the application it starts) and
 * leaves no child behind. */
bool tuzProcessOpen(cstr target);
#endif

#ifdef TUZ_FEATURE_PROCESS_TERMINAL
bool tuzProcessTerminalSupported(void);
bool tuzProcessResize(xprocess *process, uint32_t columns, uint32_t rows);
#endif

#ifdef TUZ_FEATURE_PROCESS_RUN

#define XPROCESS_CAPTURE_LIMIT_DEFAULT ((size_t)0x1000000)

typedef enum xprocessoverflow {
    XPROCESS_OVERFLOW_ERROR = 0,
    XPROCESS_OVERFLOW_KEEP_FIRST = 1,
    XPROCESS_OVERFLOW_KEEP_LAST = 2
} xprocessoverflow;

/* Sees every chunk before it is captured (borrowed for the call); the stdout
 * and stderr callbacks may run at the same time; false stops the run. */
typedef bool (*xprocessoutputproc)(xprocessstream stream, xbytesview chunk, ptr userData);

typedef struct xprocessrunoptions {
    xbytesview Input; /* borrowed; Data set (even with Size 0) means stdin is fed */
    int64_t Timeout;  /* milliseconds, TUZ_WAIT_FOREVER for none */
    struct xcancel *Cancel;
    int64_t StopGrace;
    size_t StdoutLimit;
    size_t StderrLimit;
    xprocessoverflow Overflow;
    xprocessoutputproc Output;
    ptr UserData;
} xprocessrunoptions;

/* Stdout and Stderr are owned (NUL-terminated after their size). */
typedef struct xprocessresult {
    xprocessstatus Status;
    xwaitresult Wait;
    size_t InputWritten;
    bytes Stdout;
    size_t StdoutSize;
    bytes Stderr;
    size_t StderrSize;
    bool StdoutTruncated;
    bool StderrTruncated;
    int64_t Duration;
} xprocessresult;

bool tuzProcessRunOptionsInit(xprocessrunoptions *options);
bool tuzProcessRun(const xprocessconfig *config, const xprocessrunoptions *options,
                   xprocessresult *result);
bool tuzProcessCapture(cstr program, const cstr *args, size_t argCount, xprocessresult *result);
bool tuzProcessShell(cstr command, xprocessresult *result);
bool tuzProcessResultSuccess(const xprocessresult *result);
void tuzProcessResultUnit(xprocessresult *result);

#endif /* TUZ_FEATURE_PROCESS_RUN */

#ifdef TUZ_FEATURE_PROCESS_PIPELINE

typedef bool (*xprocesspipelineoutputproc)(size_t stage, xprocessstream stream, xbytesview chunk,
                                           ptr userData);

typedef struct xprocesspipelineoptions {
    xbytesview Input;
    int64_t Timeout;
    struct xcancel *Cancel;
    int64_t StopGrace;
    size_t StdoutLimit;
    size_t StderrLimit;
    xprocessoverflow Overflow;
    xprocesspipelineoutputproc Output;
    ptr UserData;
} xprocesspipelineoptions;

typedef struct xprocessstageresult {
    xprocessstatus Status;
    bytes Stderr;
    size_t StderrSize;
    bool StderrTruncated;
} xprocessstageresult;

typedef struct xprocesspipelineresult {
    xprocessstageresult *Stages;
    size_t StageCount;
    size_t InputWritten;
    bytes Stdout;
    size_t StdoutSize;
    bool StdoutTruncated;
    xwaitresult Wait;
    int64_t Duration;
} xprocesspipelineresult;

bool tuzProcessPipelineOptionsInit(xprocesspipelineoptions *options);
bool tuzProcessPipeline(const xprocessconfig *stages, size_t stageCount,
                        const xprocesspipelineoptions *options, xprocesspipelineresult *result);
bool tuzProcessPipelineSuccess(const xprocesspipelineresult *result);
void tuzProcessPipelineResultUnit(xprocesspipelineresult *result);

#endif /* TUZ_FEATURE_PROCESS_PIPELINE */

TUZ_END_DECLS

#endif
