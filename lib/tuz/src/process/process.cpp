/* The process object after Spawn: references and the ownership views, the
 * waiter thread that records the exit, queries, pipe I/O on the parent's
 * ends, waits (plain, timed, cancellable, as a future) and stops. The child
 * stays a zombie until the object is freed, so a stop after the exit can
 * never reach a recycled pid or process group. */
#include <tuz/memory.h>
#include <tuz/process.h>

#include <cstdlib>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/ownership_adapter.h"
#include "platform/completion.h"
#include "platform/process.h"
#include "platform/pty.h"
#include "platform/syserr.h"
#include "process/process_internal.h"

using namespace tuz::process;

namespace {

/* ---- parent's ends ---- */

/* The descriptor of a stream for one I/O call, or -1 when it is closed. */
int acquireEnd(xprocess *p, int stream)
{
    TuzPlatformLockGuard guard(&p->lock);
    ProcessEnd &e = p->ends[stream];
    if (e.fd < 0 || e.closing)
        return -1;
    e.users++;
    return e.fd;
}

/* Ends an I/O call; the last user performs a deferred close. */
tuzsyserr releaseEnd(xprocess *p, int stream)
{
    int fd = -1;
    {
        TuzPlatformLockGuard guard(&p->lock);
        ProcessEnd &e = p->ends[stream];
        if (--e.users == 0 && e.closing) {
            fd = e.fd;
            e.fd = -1;
            e.closing = false;
        }
    }
    return fd >= 0 ? tuzPlatformFdClose(fd) : tuzsyserr{};
}

tuzsyserr closeEnd(xprocess *p, int stream)
{
    int fd;
    {
        TuzPlatformLockGuard guard(&p->lock);
        ProcessEnd &e = p->ends[stream];
        if (e.fd < 0 || e.closing)
            return {};
        if (e.users > 0) {
            e.closing = true;
            return {};
        }
        fd = e.fd;
        e.fd = -1;
    }
    return tuzPlatformFdClose(fd);
}

/* One read or write on a parent's end, which stays open for the call. */
template <class Io>
int64_t transfer(xprocess *p, int stream, int32_t code, cstr operation, cstr message, Io io)
{
    int fd = acquireEnd(p, stream);
    if (fd < 0) {
        raise(XERR_CLOSED, code, operation, "process pipe is closed");
        return -1;
    }
    size_t done = 0;
    tuzsyserr err = io(fd, &done);
    tuzsyserr closeErr = releaseEnd(p, stream);
    if (err.Code != 0) {
        raiseSys(code, operation, message, err);
        return -1;
    }
    if (closeErr.Code != 0) {
        raiseSys(XPROCESS_ERROR_CLOSE, "io.release", "process pipe operation handle could not be released",
                   closeErr);
        return -1;
    }
    return (int64_t)done;
}

void wakeWriter(ptr data) { tuzPlatformEventSignal(*static_cast<int *>(data)); }

enum class WriteEnd { Done, TimedOut, Cancelled, Failed };

/* Writes on a non-blocking end, waiting for room between pieces, until
 * everything went, the deadline passed or the token (wake signalled by its
 * watch) was cancelled. */
WriteEnd writeBounded(int fd, int wake, xcancel *token, const uint8_t *data, size_t size, double deadline,
                      size_t *done, tuzsyserr *err)
{
    for (;;) {
        if (token && tuzCancelRequested(token))
            return WriteEnd::Cancelled;
        size_t n = 0;
        if ((*err = tuzPlatformFdWrite(fd, data + *done, size - *done, &n)).Code != 0)
            return WriteEnd::Failed;
        if ((*done += n) == size)
            return WriteEnd::Done;
        const int64_t left = __tuzWaitRemaining(deadline);
        if (left == 0)
            return WriteEnd::TimedOut;
        tuzplatformpollfd polls[2] = {{fd, TUZ_POLL_WRITE, 0}, {wake, TUZ_POLL_READ, 0}};
        size_t ready = 0;
        const int wait = left < 0 ? -1 : left > INT32_MAX ? INT32_MAX : int(left);
        if ((*err = tuzPlatformPoll(polls, wake >= 0 ? 2 : 1, wait, &ready)).Code != 0)
            return WriteEnd::Failed;
        if (wake >= 0 && polls[1].Got)
            tuzPlatformEventDrain(wake);
    }
}

void closeEnds(xprocess *p)
{
    for (int s = 0; s < 3; s++)
        closeEnd(p, s);
}

/* Ends I/O through the terminal: the child has gone, resizing is refused. */
void closeTerminal(xprocess *p)
{
    int fd;
    {
        TuzPlatformLockGuard guard(&p->lock);
        fd = p->terminalFd;
        p->terminalFd = -1;
    }
    if (fd >= 0)
        tuzPlatformFdClose(fd);
}

/* ---- WaitAsync ---- */

void snapshotDrop(ptr value, ptr) { tuzFree(value); }
bool snapshotTrace(const void *, tuzownershipvisitor, ptr) { return true; }

const xfuturepayloadownershipv1 kSnapshotPolicy = {
    .size = sizeof(xfuturepayloadownershipv1),
    .Drop = snapshotDrop,
    .Trace = snapshotTrace,
};

/* Settles the WaitAsync promise from a recorded exit; its own failures are
 * dropped (a snapshot that cannot be allocated fails the future instead). */
void settle(xpromise *promise, const xprocessstatus &status, const xerror *error)
{
    TuzErrorAside aside;
    if (error) {
        tuzPromiseReject(promise, error);
        return;
    }
    auto *snapshot = static_cast<xprocessstatus *>(tuzMallocAt(sizeof(xprocessstatus), TUZ_HERE));
    if (!snapshot) {
        tuzPromiseReject(promise, tuzGetError());
        return;
    }
    *snapshot = status;
    if (!tuzPromiseResolveOwnedPolicyV1(promise, snapshot, &kSnapshotPolicy))
        tuzFree(snapshot);
}

/* ---- ownership ---- */

/* A process counts once constructed and until cleared, and reports its
 * edges at any time; every step after the claim must come from the
 * claimer. */
struct ProcessSpec {
    using Type = xprocess;
    static bool certified(const xprocess *) { return true; }

    static bool count(const xprocess *p, size_t *count)
    {
        if (p->constructing.load(std::memory_order_acquire) || p->cleared.load(std::memory_order_acquire))
            return false;
        return tuzOwnershipCountRead(&p->total, count);
    }

    static bool edges(xprocess *p, tuzownershipvisitor visitor, ptr context)
    {
        tuzownershipref refs[3];
        {
            TuzPlatformLockGuard guard(&p->lock);
            refs[0] = tuzErrorOwnership(p->error);
            refs[1] = tuzFutureOwnership(p->future);
            refs[2] = tuzPromiseOwnership(p->promise);
        }
        for (const tuzownershipref &ref : refs)
            if (ref.Data && !visitor(ref, context))
                return false;
        return true;
    }

    static bool hold(xprocess *p)
    {
        return !p->cleared.load(std::memory_order_acquire) && tuzRefTryRetain(&p->total) > 0;
    }
    static void drop(xprocess *p) { release(p); }

    static bool claim(xprocess *p, const void *token)
    {
        size_t refs;
        if (!token || !count(p, &refs))
            return false;
        TuzPlatformLockGuard guard(&p->lock);
        if (p->claimer && p->claimer != token)
            return false;
        p->claimer = token;
        return true;
    }

    /* A collector step by a party that does not hold the claim cannot be undone. */
    static void requireClaimer(xprocess *p, const void *token)
    {
        TuzPlatformLockGuard guard(&p->lock);
        if (!token || p->claimer != token)
            abort();
    }

    static void restore(xprocess *p, const void *token)
    {
        requireClaimer(p, token);
        TuzPlatformLockGuard guard(&p->lock);
        p->claimer = nullptr;
    }

    static void clear(xprocess *p, const void *token)
    {
        requireClaimer(p, token);
        if (p->cleared.exchange(true, std::memory_order_acq_rel))
            abort();
    }

    static bool finish(xprocess *p, const void *token)
    {
        requireClaimer(p, token);
        xerror *error;
        xfuture *future;
        xpromise *promise;
        {
            TuzPlatformLockGuard guard(&p->lock);
            error = p->error;
            future = p->future;
            promise = p->promise;
            p->error = nullptr;
            p->future = nullptr;
            p->promise = nullptr;
        }
        tuzErrorFree(error);
        tuzPromiseRelease(promise);
        tuzFutureRelease(future);
        return true;
    }
};

using ProcessNode = tuz::core::Ownership<ProcessSpec>;

/* ---- waits and stops ---- */

void wakeWaiters(ptr data)
{
    auto *p = static_cast<xprocess *>(data);
    TuzPlatformLockGuard guard(&p->lock);
    tuzPlatformCondBroadcast(&p->cond);
}

xwaitresult waitChecked(xprocess *p, int64_t milliseconds, xcancel *token, cstr operation)
{
    if (!p) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, operation, "process is null");
        return XWAIT_ERROR;
    }
    double deadline = __tuzWaitAfter(milliseconds);
    if (deadline != deadline)
        return XWAIT_ERROR;
    return waitUntil(p, deadline, token);
}

bool hasGroup(const xprocess *p) { return p->newGroup || p->terminal; }

/* The shared part of every stop: argument check, the exited shortcut, the
 * signal and the record of the level reached. Signal and record happen under
 * the lock the exit is recorded under, so a child that dies of the signal at
 * once still reports the stop that ended it. */
bool stop(xprocess *p, xprocessstop level, cstr operation, cstr message, tuzplatformstop signal, bool group)
{
    if (!p) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "stop", "process is null");
        return false;
    }
    if (group && !hasGroup(p)) {
        if (level != XPROCESS_STOP_KILL_TREE && tuzProcessState(p) == XPROCESS_EXITED)
            return true;
        if (level == XPROCESS_STOP_KILL_TREE)
            raise(XERR_UNSUPPORTED, XPROCESS_ERROR_SIGNAL, "kill.tree",
                  "process was not created with a Windows Job", TUZ_SYSERR_NOT_SUPPORTED);
        else
            raise(XERR_UNSUPPORTED, XPROCESS_ERROR_SIGNAL, operation,
                  "Windows interrupt requires a process group", TUZ_SYSERR_NOT_SUPPORTED);
        return false;
    }
    tuzsyserr err;
    {
        TuzPlatformLockGuard guard(&p->lock);
        if (level != XPROCESS_STOP_KILL_TREE && p->state == XPROCESS_EXITED)
            return true;
        err = tuzPlatformProcessSignal(p->pid, signal, group);
        if (err.Code == 0 && level > p->stopLevel)
            p->stopLevel = level;
    }
    if (err.Code != 0) {
        raiseSys(XPROCESS_ERROR_SIGNAL, operation, message, err);
        return false;
    }
    return true;
}

}  // namespace

namespace tuz::process {

void raise(xerrkind kind, int32_t code, cstr operation, cstr message, int32_t system)
{
    tuzRaiseErrorData(kind, kDomain, code, system, operation, message, nullptr);
}

void raiseSys(int32_t code, cstr operation, cstr message, tuzsyserr err)
{
    tuzRaiseSystemData(kDomain, code, operation, err.Code, message, err.Data);
}

void raiseSysAs(xerrkind kind, int32_t code, cstr operation, cstr message, tuzsyserr err)
{
    tuzRaiseErrorData(kind, kDomain, code, (int32_t)err.Code, operation, message, err.Data);
}

void collectExit(xprocess *p)
{
    tuzplatformexit end;
    xprocessstatus status = {};
    xerror *error = nullptr;
    if (tuzsyserr err = tuzPlatformProcessWaitExit(p->pid, &end); err.Code != 0) {
        raiseSys(XPROCESS_ERROR_WAIT, "wait", "process wait failed", err);
        error = tuzTakeError();
        status.Kind = XPROCESS_EXIT_LOST;
        status.Code = -1;
    } else if (end.Signaled) {
        status.Kind = XPROCESS_EXIT_SIGNAL;
        status.Code = -1;
        status.Signal = end.Signal;
        status.CoreDumped = end.CoreDumped;
    } else {
        status.Kind = XPROCESS_EXIT_CODE;
        status.Code = end.Code;
    }
    if (p->terminal)
        closeTerminal(p);
    TuzMutationScope scope;
    closeEnd(p, XPROCESS_STDIN);
    xpromise *promise;
    {
        TuzPlatformLockGuard guard(&p->lock);
        p->error = error;
        status.Stop = p->stopLevel;
        p->status = status;
        p->state = XPROCESS_EXITED;
        tuzPlatformCondBroadcast(&p->cond);
        promise = p->promise;
    }
    if (promise)
        settle(promise, status, error);
}

int32_t waiterMain(ptr data)
{
    auto *p = static_cast<xprocess *>(data);
    collectExit(p);
    release(p);
    return 0;
}

void freeProcess(xprocess *p)
{
    /* The exit was observed (or the child killed) before the last reference
     * went; collecting it now frees the pid and its group. */
    if (p->pid > 0)
        tuzPlatformProcessReap(p->pid, p->status.Kind != XPROCESS_EXIT_LOST);
    for (ProcessEnd &e : p->ends)
        if (e.fd >= 0)
            tuzPlatformFdClose(e.fd);
    if (p->terminalFd >= 0)
        tuzPlatformFdClose(p->terminalFd);
    tuzErrorFree(p->error);
    tuzPromiseRelease(p->promise);
    tuzFutureRelease(p->future);
    tuzThreadRelease(p->waiter);
    tuzPlatformCondDestroy(&p->cond);
    tuzPlatformMutexDestroy(&p->lock);
    tuzFree(p);
}

void release(xprocess *p)
{
    TuzMutationScope scope;
    int32_t left = tuzRefTryRelease(&p->total);
    if (left < 0)
        abort();
    if (left == 0)
        freeProcess(p);
}

xwaitresult waitUntil(xprocess *p, double deadline, xcancel *token)
{
    xcancelwatch *watch = nullptr;
    if (token && !(watch = tuzCancelWatch(token, wakeWaiters, p)))
        return XWAIT_ERROR;
    xwaitresult result;
    tuzsyserr err = {};
    xerror *lost = nullptr;
    {
        TuzPlatformLockGuard guard(&p->lock);
        for (;;) {
            if (p->state == XPROCESS_EXITED) {
                result = XWAIT_OK;
                if (p->status.Kind == XPROCESS_EXIT_LOST) {
                    result = XWAIT_ERROR;
                    lost = tuzErrorRef(p->error);
                }
                break;
            }
            if (token && tuzCancelRequested(token)) {
                result = XWAIT_CANCELLED;
                break;
            }
            int64_t remaining = __tuzWaitRemaining(deadline);
            if (remaining < -1) {
                result = XWAIT_ERROR;
                break;
            }
            if (remaining == 0) {
                result = XWAIT_TIMEOUT;
                break;
            }
            if (tuzPlatformCondWait(&p->cond, &p->lock, __tuzWaitNativeMs(remaining), &err) ==
                TUZ_PLATFORM_FAILED) {
                result = XWAIT_ERROR;
                break;
            }
        }
    }
    if (watch)
        tuzCancelUnwatch(watch);
    if (lost)
        tuzSetErrorTake(lost);
    else if (err.Code != 0)
        raiseSys(XPROCESS_ERROR_WAIT, "wait", "process wait failed", err);
    return result;
}

uint8_t terminalEof(xprocess *p)
{
    int fd = acquireEnd(p, XPROCESS_STDIN);
    if (fd < 0)
        return 4;
    uint8_t eof = tuzPlatformPtyEof(fd);
    releaseEnd(p, XPROCESS_STDIN);
    return eof;
}

}  // namespace tuz::process

extern "C" {

xprocess *tuzProcessRef(xprocess *process)
{
    if (!process || process->cleared.load(std::memory_order_acquire))
        return nullptr;
    tuzownershipscope scope = {};
    if (!tuzOwnershipMutationBegin(&scope))
        return nullptr;
    xprocess *out = nullptr;
    if (tuzRefTryRetain(&process->users) > 0) {
        if (tuzRefTryRetain(&process->total) > 0)
            out = process;
        else
            tuzRefTryRelease(&process->users);
    }
    tuzOwnershipMutationLeave(&scope);
    return out;
}

void tuzProcessDestroy(xprocess *process)
{
    if (!process)
        return;
    int32_t left;
    {
        TuzMutationScope scope;
        left = tuzRefTryRelease(&process->users);
    }
    if (left < 0)
        abort();
    /* The child is not stopped: it sees the end of its input and broken
     * output pipes, and the waiter keeps the object until it exits. */
    if (left == 0)
        closeEnds(process);
    release(process);
}

tuzownershipref tuzProcessOwnership(const xprocess *process)
{
    return ProcessNode::ref(process);
}

const tuzownershipadapterv1 *tuzProcessOwnershipAdapterV1(tuzownershipref ref)
{
    size_t count;
    if (ref.Ops != &ProcessNode::kOps || !ProcessNode::count(ref.Data, &count))
        return nullptr;
    return &ProcessNode::kAdapter;
}

xprocessstate tuzProcessState(xprocess *process)
{
    if (!process)
        return XPROCESS_EXITED;
    TuzPlatformLockGuard guard(&process->lock);
    return process->state;
}

uint32_t tuzProcessId(xprocess *process)
{
    if (!process)
        return 0;
    TuzPlatformLockGuard guard(&process->lock);
    return (uint32_t)process->pid;
}

intptr_t tuzProcessNative(xprocess *process)
{
    if (!process)
        return -1;
    TuzPlatformLockGuard guard(&process->lock);
    return process->pid;
}

intptr_t tuzProcessStreamNative(xprocess *process, xprocessstream stream)
{
    uint32_t s = (uint32_t)tuzEnumRaw(stream);
    if (!process || s > 2)
        return -1;
    TuzPlatformLockGuard guard(&process->lock);
    const ProcessEnd &e = process->ends[s];
    return e.closing ? -1 : e.fd;
}

bool tuzProcessStatus(xprocess *process, xprocessstatus *status)
{
    if (!process || !status) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "status", "process status argument is null");
        return false;
    }
    TuzPlatformLockGuard guard(&process->lock);
    if (process->state != XPROCESS_EXITED) {
        raise(XERR_STATE, XPROCESS_ERROR_WAIT, "status", "process is still running");
        return false;
    }
    *status = process->status;
    return true;
}

xerror *tuzProcessError(xprocess *process)
{
    if (!process)
        return nullptr;
    tuzownershipscope scope = {};
    if (!tuzOwnershipMutationBegin(&scope))
        return nullptr;
    xerror *error;
    {
        TuzPlatformLockGuard guard(&process->lock);
        error = tuzErrorRef(process->error);
    }
    tuzOwnershipMutationLeave(&scope);
    return error;
}

int64_t tuzProcessRead(xprocess *process, xprocessstream stream, void *buffer, size_t size)
{
    int32_t s = tuzEnumRaw(stream);
    if (!process || (s != XPROCESS_STDOUT && s != XPROCESS_STDERR) || !buffer) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "read", "process read argument is invalid");
        return -1;
    }
    if (size == 0)
        return 0;
    return transfer(process, s, XPROCESS_ERROR_READ, "read", "process output read failed", [&](int fd, size_t *done) {
        return tuzPlatformFdRead(fd, buffer, size, process->terminal, done);
    });
}

int64_t tuzProcessWrite(xprocess *process, const void *data, size_t size)
{
    if (!process || !data) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "write", "process write argument is invalid");
        return -1;
    }
    if (size == 0)
        return 0;
    return transfer(process, XPROCESS_STDIN, XPROCESS_ERROR_WRITE, "write", "process input write failed",
                    [&](int fd, size_t *done) { return tuzPlatformFdWrite(fd, data, size, done); });
}

int64_t tuzProcessWriteForCancel(xprocess *process, const void *data, size_t size, int64_t milliseconds,
                                 xcancel *token)
{
    if (!process || !data || milliseconds < -1) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "write.cancel", "process write argument is invalid");
        return -1;
    }
    if (size == 0)
        return 0;
    const double deadline = __tuzWaitAfter(milliseconds);
    int fd = acquireEnd(process, XPROCESS_STDIN);
    if (fd < 0) {
        raise(XERR_CLOSED, XPROCESS_ERROR_WRITE, "write.cancel", "process pipe is closed");
        return -1;
    }
    // Non-blocking only for this call: a plain write keeps waiting for room.
    int wake = -1;
    xcancelwatch *watch = nullptr;
    bool wasNonblock = false;
    size_t done = 0;
    tuzsyserr err = tuzPlatformFdSetNonblock(fd, true, &wasNonblock);
    WriteEnd end = WriteEnd::Failed;  // with no system error, the watch raised
    if (err.Code == 0 && token)
        err = tuzPlatformEventOpen(&wake);
    if (err.Code == 0 && (!token || (watch = tuzCancelWatch(token, wakeWriter, &wake))))
        end = writeBounded(fd, wake, token, static_cast<const uint8_t *>(data), size, deadline, &done, &err);
    tuzCancelUnwatch(watch);
    if (wake >= 0)
        tuzPlatformEventClose(wake);
    if (!wasNonblock)
        tuzPlatformFdSetNonblock(fd, false, nullptr);
    tuzsyserr closeErr = releaseEnd(process, XPROCESS_STDIN);
    switch (end) {
    case WriteEnd::Done:
        break;
    case WriteEnd::TimedOut:
        raise(XERR_TIMEOUT, XPROCESS_ERROR_WRITE, "write.cancel", "process input write timed out");
        return int64_t(done);
    case WriteEnd::Cancelled:
        raise(XERR_CANCELLED, XPROCESS_ERROR_WRITE, "write.cancel", "process input write was cancelled");
        return int64_t(done);
    case WriteEnd::Failed:
        if (err.Code != 0)
            raiseSys(XPROCESS_ERROR_WRITE, "write.cancel", "process input write failed", err);
        return done ? int64_t(done) : -1;
    }
    if (closeErr.Code != 0) {
        raiseSys(XPROCESS_ERROR_CLOSE, "io.release", "process pipe operation handle could not be released",
                 closeErr);
        return -1;
    }
    return int64_t(done);
}

bool tuzProcessClose(xprocess *process, xprocessstream stream)
{
    uint32_t s = (uint32_t)tuzEnumRaw(stream);
    if (!process || s > 2) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "close", "process close argument is invalid");
        return false;
    }
    if (tuzsyserr err = closeEnd(process, (int)s); err.Code != 0) {
        raiseSys(XPROCESS_ERROR_CLOSE, "close", "process pipe could not be closed", err);
        return false;
    }
    return true;
}

xwaitresult tuzProcessWait(xprocess *process)
{
    return waitChecked(process, TUZ_WAIT_FOREVER, nullptr, "wait");
}

xwaitresult tuzProcessWaitFor(xprocess *process, int64_t milliseconds)
{
    return waitChecked(process, milliseconds, nullptr, "wait");
}

xwaitresult tuzProcessWaitForCancel(xprocess *process, int64_t milliseconds, xcancel *token)
{
    return waitChecked(process, milliseconds, token, "wait.cancel");
}

xfuture *tuzProcessWaitAsync(xprocess *process)
{
    if (!process) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "wait.async", "process is null");
        return nullptr;
    }
    if (process->cleared.load(std::memory_order_acquire)) {
        tuzRaiseState();
        return nullptr;
    }
    TuzMutationScope scope;
    xfuture *out = nullptr;
    xpromise *settleNow = nullptr;
    xprocessstatus status;
    const xerror *error = nullptr;
    {
        TuzPlatformLockGuard guard(&process->lock);
        if (!process->future) {
            xfuture *future;
            xpromise *promise = tuzPromiseCreate(&future, nullptr);
            if (!promise)
                return nullptr;
            process->promise = promise;
            process->future = future;
            /* After the exit the waiter no longer looks for a promise. */
            if (process->state == XPROCESS_EXITED) {
                settleNow = promise;
                status = process->status;
                error = process->error;
            }
        }
        out = tuzFutureRef(process->future);
    }
    if (settleNow)
        settle(settleNow, status, error);
    return out;
}

const xfuturepayloadownershipv1 *tuzProcessFuturePayloadPolicyV1Get(void) { return &kSnapshotPolicy; }

bool tuzProcessInterrupt(xprocess *process)
{
    return stop(process, XPROCESS_STOP_INTERRUPT, "interrupt", "process interrupt failed",
                TUZ_PLATFORM_SIGNAL_INTERRUPT, true);
}

bool tuzProcessTerminate(xprocess *process)
{
    if (process)
        closeEnd(process, XPROCESS_STDIN);
    /* Without a group only the child itself can be asked to end. */
    return stop(process, XPROCESS_STOP_TERMINATE, "terminate", "process interrupt failed",
                TUZ_PLATFORM_SIGNAL_TERMINATE, process && hasGroup(process));
}

bool tuzProcessKill(xprocess *process)
{
    return stop(process, XPROCESS_STOP_KILL, "kill", "process kill failed", TUZ_PLATFORM_SIGNAL_KILL, false);
}

bool tuzProcessKillTree(xprocess *process)
{
    return stop(process, XPROCESS_STOP_KILL_TREE, "kill.tree", "process tree kill failed",
                TUZ_PLATFORM_SIGNAL_KILL, true);
}

bool tuzProcessTerminalSupported(void) { return tuzPlatformPtySupported(); }

bool tuzProcessResize(xprocess *process, uint32_t columns, uint32_t rows)
{
    cstr op = "terminal.resize";
    if (!process) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, op, "process is null");
        return false;
    }
    if (!process->terminal) {
        raise(XERR_STATE, XPROCESS_ERROR_TERMINAL, op, "process is not attached to a terminal");
        return false;
    }
    if (columns < 1 || columns > 32767 || rows < 1 || rows > 32767) {
        raise(XERR_RANGE, XPROCESS_ERROR_TERMINAL, op, "terminal dimensions must be between 1 and 32767");
        return false;
    }
    TuzPlatformLockGuard guard(&process->lock);
    if (process->terminalFd < 0) {
        raise(XERR_CLOSED, XPROCESS_ERROR_TERMINAL, op, "process terminal is closed");
        return false;
    }
    if (tuzsyserr err = tuzPlatformPtyResize(process->terminalFd, (uint16_t)columns, (uint16_t)rows); err.Code != 0) {
        raiseSysAs(XERR_IO, XPROCESS_ERROR_TERMINAL, op, "ConPTY could not be resized", err);
        return false;
    }
    return true;
}

}  // extern "C"
