/* Runs and pipelines: one or more children connected by close-on-exec pipes,
 * driven by one poll loop on the calling thread that feeds stage 0's input,
 * pumps every captured pipe (16 KiB reads, an optional callback, a bounded
 * capture), watches the exits through pidfds, and holds one deadline and
 * token for the whole job with a staged stop (Interrupt, grace, Terminate,
 * grace, KillTree or Kill) when the wait ends early. A group is killed as its
 * leader exits, so no descendant outlives the call or holds a pipe open. A
 * run is the one-stage job; only infrastructure failures make either fail. */
#include <tuz/memory.h>
#include <tuz/process.h>

#include <cstring>

#include "core/error_internal.h"
#include "platform/completion.h"
#include "platform/process.h"
#include "process/process_internal.h"

using namespace tuz::process;

namespace {

constexpr size_t kChunk = 0x4000;
// One read takes a whole default pipe, a quarter of the wake-ups of kChunk.
constexpr size_t kBigChunk = 0x10000;

/* ---- bounded capture ---- */

/* The captured bytes of one stream. KEEP_LAST turns the buffer into a ring of
 * exactly the limit once it overflows, so keeping the newest bytes costs one
 * copy per byte rather than a move of the whole buffer per chunk. */
struct Capture {
    uint8_t *data;
    size_t size;
    size_t capacity;
    size_t head; /* ring start */
    size_t limit;
    bool ring;
    bool truncated;
};

bool captureReserve(Capture &c, size_t need)
{
    if (need <= c.capacity)
        return true;
    size_t grown = c.capacity + c.capacity / 2 + 8;
    size_t cap = grown > need ? grown : need;
    if (cap > c.limit && need <= c.limit)
        cap = c.limit;
    auto *data = static_cast<uint8_t *>(tuzReallocAt(c.data, cap, TUZ_HERE));
    if (!data)
        return false;
    c.data = data;
    c.capacity = cap;
    return true;
}

bool captureAppend(Capture &c, const uint8_t *chunk, size_t n, xprocessoverflow policy)
{
    size_t room = c.size < c.limit ? c.limit - c.size : 0;
    if (n == 0)
        return true;
    if (n <= room) {
        if (!captureReserve(c, c.size + n))
            return false;
        memcpy(c.data + c.size, chunk, n);
        c.size += n;
        return true;
    }
    c.truncated = true;
    if (policy == XPROCESS_OVERFLOW_ERROR) {
        raise(XERR_RANGE, XPROCESS_ERROR_LIMIT, "run.capture", "process output exceeded its capture limit");
        return false;
    }
    if (policy == XPROCESS_OVERFLOW_KEEP_FIRST || c.limit == 0)
        return captureAppend(c, chunk, room, policy);
    size_t limit = c.limit;
    if (!c.ring) {
        if (!captureReserve(c, limit))
            return false;
        c.ring = true;
        c.head = 0;
    }
    if (n >= limit) {
        memcpy(c.data, chunk + (n - limit), limit);
        c.head = 0;
        c.size = limit;
        return true;
    }
    size_t drop = c.size + n - limit;
    c.head = (c.head + drop) % limit;
    c.size -= drop;
    size_t at = (c.head + c.size) % limit;
    size_t first = n < limit - at ? n : limit - at;
    memcpy(c.data + at, chunk, first);
    memcpy(c.data, chunk + first, n - first);
    c.size += n;
    return true;
}

/* The capture in order, NUL-terminated, handed to the caller. */
bytes captureTake(Capture &c, size_t *size)
{
    uint8_t *out;
    if (c.ring && c.head != 0) {
        out = static_cast<uint8_t *>(tuzMallocAt(c.size + 1, TUZ_HERE));
        if (!out)
            return nullptr;
        size_t first = c.limit - c.head;
        if (first > c.size)
            first = c.size;
        memcpy(out, c.data + c.head, first);
        memcpy(out + first, c.data, c.size - first);
        tuzFree(c.data);
    } else {
        out = static_cast<uint8_t *>(tuzReallocAt(c.data, c.size + 1, TUZ_HERE));
        if (!out)
            return nullptr;
    }
    out[c.size] = 0;
    *size = c.size;
    c = Capture{nullptr, 0, 0, 0, c.limit, false, c.truncated};
    return out;
}

/* ---- the job ---- */

/* One captured pipe, read to its end. */
struct Output {
    xprocess *process;
    size_t stage;
    xprocessstream stream;
    bool open;
    Capture capture;
};

struct Stage {
    xprocessconfig config; /* adjusted copy */
    xprocess *process;
    int exitFd; /* readable once the child has ended; -1: a waiter thread records it */
    bool exited;
    bool errPumped;
    Output err;
};

/* Rungs of the staged stop; each waits out the grace before the next. */
enum StopStep : uint8_t { kStopNone, kStopInterrupted, kStopTerminated, kStopKilled };

struct Job {
    bool pipeline;
    bool failed;
    xerror *error;
    xerror *callerError; /* set aside while the job runs, back on success */
    xcancel *token;
    xcancelwatch *watch;
    int wake; /* eventfd the token's watch signals to wake the loop */
    xprocessoutputproc output;
    xprocesspipelineoutputproc pipelineOutput;
    ptr userData;
    xprocessoverflow overflow;
    double deadline;
    int64_t grace;
    double start;
    Stage *stages;
    size_t count;
    Output out;
    int *connectors; /* 2 * (count - 1): read and write end of each */
    tuzplatformpollfd *polls;
    /* stage 0's input: the bytes, then on a terminal a line end and VEOF */
    bool feeding;
    bool terminal;
    const uint8_t *data;
    size_t size;
    size_t written;
    uint8_t tail[2];
    size_t tailSize;
    size_t tailSent;
    /* the wait: OK until the deadline, the token or a failure ends it */
    xwaitresult wait;
    bool waitEnded;
    StopStep step;
    double stepDeadline;
};

/* Keeps the current error (or a substitute) as the job's failure when it is
 * the first, and requests the job's token, which ends the wait. */
void recordFailure(Job &job)
{
    if (!tuzGetError()) {
        if (job.pipeline)
            raise(XERR_INTERNAL, XPROCESS_ERROR_WAIT, "pipeline", "pipeline failed without an error");
        else
            raise(XERR_INTERNAL, XPROCESS_ERROR_WAIT, "run", "process run failed without an error");
    }
    xerror *error = tuzTakeError();
    if (!job.failed) {
        job.failed = true;
        job.error = error;
    } else {
        tuzErrorFree(error);
    }
    TuzErrorAside aside;
    tuzCancelRequest(job.token);
}

void wakeJob(ptr data) { tuzPlatformEventSignal(static_cast<Job *>(data)->wake); }

bool running(const Stage &s) { return s.process && !s.exited; }

bool anyRunning(const Job &job)
{
    for (size_t k = 0; k < job.count; k++)
        if (running(job.stages[k]))
            return true;
    return false;
}

/* One rung on every running stage; true when a signal reached at least one
 * (otherwise waiting out the grace cannot help). */
bool rung(Job &job, bool (*step)(xprocess *))
{
    bool sent = false;
    for (size_t k = 0; k < job.count; k++) {
        if (!running(job.stages[k]))
            continue;
        TuzErrorAside aside;
        sent |= step(job.stages[k].process);
    }
    return sent;
}

/* Interrupt, grace, Terminate, grace, then KillTree (Kill without a group);
 * a child that can be killed by neither fails the job. Called when the stop
 * begins and whenever a grace runs out. */
void advanceStop(Job &job)
{
    if (job.step == kStopNone) {
        job.step = kStopInterrupted;
        if (rung(job, tuzProcessInterrupt)) {
            job.stepDeadline = __tuzWaitAfter(job.grace);
            return;
        }
    }
    if (job.step == kStopInterrupted) {
        job.step = kStopTerminated;
        if (rung(job, tuzProcessTerminate)) {
            job.stepDeadline = __tuzWaitAfter(job.grace);
            return;
        }
    }
    if (job.step == kStopTerminated) {
        job.step = kStopKilled;
        for (size_t k = 0; k < job.count; k++) {
            Stage &s = job.stages[k];
            if (!running(s))
                continue;
            bool killed;
            {
                TuzErrorAside aside;
                killed = tuzProcessKillTree(s.process);
            }
            if (!killed && !tuzProcessKill(s.process))
                recordFailure(job);
        }
    }
}

void endWait(Job &job, xwaitresult why)
{
    if (job.waitEnded)
        return;
    job.waitEnded = true;
    job.wait = why;
    if (anyRunning(job))
        advanceStop(job);
}

/* Records a stage's exit; a lost exit is the job's failure. A stage that
 * leads a group takes its leftovers with it, so no descendant outlives the
 * job or holds a pipe the job waits on. */
void markExited(Job &job, Stage &s)
{
    s.exited = true;
    xprocessstatus status;
    if (tuzProcessStatus(s.process, &status) && status.Kind == XPROCESS_EXIT_LOST) {
        tuzSetErrorTake(tuzProcessError(s.process));
        recordFailure(job);
        endWait(job, XWAIT_ERROR);
    }
    tuzClearError();
    if ((s.config.NewGroup || s.config.Terminal) && !tuzProcessKillTree(s.process))
        recordFailure(job);
}

bool deliver(Job &job, Output &o, xbytesview chunk)
{
    if (job.pipeline ? !job.pipelineOutput : !job.output)
        return true;
    bool ok = job.pipeline ? job.pipelineOutput(o.stage, o.stream, chunk, job.userData)
                           : job.output(o.stream, chunk, job.userData);
    if (!ok && !tuzGetError()) {
        if (job.pipeline)
            raise(XERR_IO, XPROCESS_ERROR_CALLBACK, "pipeline.output", "pipeline output callback rejected a chunk");
        else
            raise(XERR_IO, XPROCESS_ERROR_CALLBACK, "run.output", "process output callback rejected a chunk");
    }
    return ok;
}

void finishOutput(Output &o)
{
    o.open = false;
    TuzErrorAside aside;
    tuzProcessClose(o.process, o.stream);
}

/* One read from a ready pipe: to the callback, then into the capture. A
 * pump that gives up leaves the child a broken pipe. */
void pump(Job &job, Output &o, uint8_t *buffer, size_t size)
{
    int64_t n = tuzProcessRead(o.process, o.stream, buffer, size);
    if (n == 0) {
        finishOutput(o);
        return;
    }
    tuzClearError();
    if (n < 0 || !deliver(job, o, xbytesview{buffer, (size_t)n}) ||
        !captureAppend(o.capture, buffer, (size_t)n, job.overflow)) {
        recordFailure(job);
        finishOutput(o);
    }
}

void finishInput(Job &job)
{
    job.feeding = false;
    TuzErrorAside aside;
    if (!job.terminal)
        tuzProcessClose(job.stages[0].process, XPROCESS_STDIN);
}

/* Writes what the pipe takes now; a failed write (the child may have gone)
 * ends the input without failing the job. */
void feed(Job &job)
{
    xprocess *p = job.stages[0].process;
    if (job.written < job.size) {
        size_t chunk = job.size - job.written < 0x10000 ? job.size - job.written : 0x10000;
        int64_t n = tuzProcessWrite(p, job.data + job.written, chunk);
        if (n < 0) {
            tuzClearError();
            finishInput(job);
            return;
        }
        job.written += (size_t)n;
        if (job.written < job.size || job.terminal)
            return;
    } else if (job.terminal && job.tailSent < job.tailSize) {
        int64_t n = tuzProcessWrite(p, job.tail + job.tailSent, job.tailSize - job.tailSent);
        tuzClearError();
        if (n >= 0 && (job.tailSent += (size_t)n) < job.tailSize)
            return;
    }
    finishInput(job);
}

size_t addPoll(Job &job, size_t &n, intptr_t fd, uint32_t want)
{
    job.polls[n] = tuzplatformpollfd{(int)fd, want, 0};
    return n++;
}

int64_t earlier(int64_t a, int64_t b) { return a < 0 ? b : b < 0 ? a : a < b ? a : b; }

/* The job's one loop: exits, pipes, input, the deadline, the token and the
 * stop, until every child has ended and every pipe reached its end. */
void driveWith(Job &job, uint8_t *buffer, size_t size)
{
    const size_t none = SIZE_MAX;
    size_t outAt = none, inAt = none;
    for (;;) {
        bool watched = true;
        for (size_t k = 0; k < job.count; k++) {
            Stage &s = job.stages[k];
            if (running(s) && s.exitFd < 0) {
                if (tuzProcessState(s.process) == XPROCESS_EXITED)
                    markExited(job, s);
                else
                    watched = false;
            }
        }
        bool live = anyRunning(job);
        bool reading = job.out.open;
        for (size_t k = 0; k < job.count; k++)
            reading |= job.stages[k].err.open;
        if (!live && !reading)
            break;
        if (!job.waitEnded && __tuzWaitExpired(job.deadline))
            endWait(job, XWAIT_TIMEOUT);
        /* Once every child is gone and the wait has ended, take what the
         * pipes already hold and stop: a descendant outside the group must
         * not keep the call past its deadline. */
        bool draining = !live && job.waitEnded;
        if (live && (job.step == kStopInterrupted || job.step == kStopTerminated) &&
            __tuzWaitExpired(job.stepDeadline))
            advanceStop(job);

        size_t n = 0;
        size_t wakeAt = addPoll(job, n, job.wake, TUZ_POLL_READ);
        size_t firstExit = n;
        for (size_t k = 0; k < job.count; k++)
            if (running(job.stages[k]) && job.stages[k].exitFd >= 0)
                addPoll(job, n, job.stages[k].exitFd, TUZ_POLL_READ);
        size_t firstOutput = n;
        outAt = job.out.open ? addPoll(job, n, tuzProcessStreamNative(job.out.process, XPROCESS_STDOUT),
                                       TUZ_POLL_READ)
                             : none;
        for (size_t k = 0; k < job.count; k++)
            if (job.stages[k].err.open)
                addPoll(job, n, tuzProcessStreamNative(job.stages[k].process, XPROCESS_STDERR), TUZ_POLL_READ);
        intptr_t in = job.feeding ? tuzProcessStreamNative(job.stages[0].process, XPROCESS_STDIN) : -1;
        if (job.feeding && in < 0)
            finishInput(job);
        inAt = in >= 0 ? addPoll(job, n, in, TUZ_POLL_WRITE) : none;

        int64_t timeout = draining ? 0 : -1;
        if (!job.waitEnded)
            timeout = earlier(timeout, __tuzWaitRemaining(job.deadline));
        if (live && (job.step == kStopInterrupted || job.step == kStopTerminated))
            timeout = earlier(timeout, __tuzWaitRemaining(job.stepDeadline));
        if (!watched)
            timeout = earlier(timeout, 10); /* no exit descriptor: look again soon */
        size_t ready;
        int wait = timeout < 0 ? -1 : timeout > INT32_MAX ? INT32_MAX : (int)timeout;
        if (tuzsyserr err = tuzPlatformPoll(job.polls, n, wait, &ready); err.Code != 0) {
            raiseSys(XPROCESS_ERROR_WAIT, job.pipeline ? "pipeline" : "run", "process wait failed", err);
            recordFailure(job);
            return;
        }

        if (job.polls[wakeAt].Got) {
            tuzPlatformEventDrain(job.wake);
            if (tuzCancelRequested(job.token))
                endWait(job, XWAIT_CANCELLED);
        }
        size_t at = firstExit;
        for (size_t k = 0; k < job.count && at < firstOutput; k++) {
            Stage &s = job.stages[k];
            if (!running(s) || s.exitFd < 0)
                continue;
            if (job.polls[at++].Got) {
                collectExit(s.process);
                markExited(job, s);
            }
        }
        at = firstOutput;
        if (outAt != none) {
            if (job.polls[outAt].Got)
                pump(job, job.out, buffer, size);
            at = outAt + 1;
        }
        for (size_t k = 0; k < job.count; k++) {
            Output &o = job.stages[k].err;
            if (!o.open)
                continue;
            if (job.polls[at++].Got)
                pump(job, o, buffer, size);
        }
        if (inAt != none && job.feeding && job.polls[inAt].Got)
            feed(job);
        if (draining && ready == 0) {
            if (job.out.open)
                finishOutput(job.out);
            for (size_t k = 0; k < job.count; k++)
                if (job.stages[k].err.open)
                    finishOutput(job.stages[k].err);
        }
    }
}

void drive(Job &job)
{
    uint8_t small[kChunk];
    uint8_t *big = static_cast<uint8_t *>(tuzMalloc(kBigChunk));
    tuzClearError();
    driveWith(job, big ? big : small, big ? kBigChunk : kChunk);
    tuzFree(big);
}

/* When the loop itself fails, end every child the hard way and collect it. */
void abandon(Job &job)
{
    for (size_t k = 0; k < job.count; k++) {
        Stage &s = job.stages[k];
        if (!running(s))
            continue;
        {
            TuzErrorAside aside;
            if (!tuzProcessKillTree(s.process))
                tuzProcessKill(s.process);
        }
        if (s.exitFd >= 0)
            collectExit(s.process);
        else if (waitUntil(s.process, __tuzWaitInfinity(), nullptr) != XWAIT_OK)
            recordFailure(job);
        s.exited = true;
    }
}

void closeConnectors(Job &job)
{
    if (!job.connectors)
        return;
    for (size_t i = 0; i < 2 * (job.count - 1); i++) {
        if (job.connectors[i] >= 0)
            tuzPlatformFdClose(job.connectors[i]);
        job.connectors[i] = -1;
    }
}

bool createConnectors(Job &job)
{
    if (job.count < 2)
        return true;
    size_t n = 2 * (job.count - 1);
    job.connectors = static_cast<int *>(tuzMallocAt(n * sizeof(int), TUZ_HERE));
    if (!job.connectors)
        return false;
    for (size_t i = 0; i < n; i++)
        job.connectors[i] = -1;
    for (size_t k = 0; k + 1 < job.count; k++) {
        if (tuzsyserr err = tuzPlatformPipeCreate(&job.connectors[2 * k]); err.Code != 0) {
            raiseSys(XPROCESS_ERROR_PIPE, "pipeline.pipe", "pipeline connector could not be created", err);
            return false;
        }
    }
    return true;
}

/* Spawns the stages, then drives them to their ends; every child is
 * collected before it returns. */
void execute(Job &job)
{
    job.polls = static_cast<tuzplatformpollfd *>(tuzMallocAt((2 * job.count + 3) * sizeof(tuzplatformpollfd), TUZ_HERE));
    if (!job.polls || !createConnectors(job)) {
        recordFailure(job);
        closeConnectors(job);
        return;
    }
    for (size_t k = 0; k < job.count; k++) {
        Stage &s = job.stages[k];
        if (k > 0)
            s.config.Stdin = {XPROCESS_IO_HANDLE, job.connectors[2 * (k - 1)]};
        if (k + 1 < job.count)
            s.config.Stdout = {XPROCESS_IO_HANDLE, job.connectors[2 * k + 1]};
        s.process = spawnWatched(&s.config, &s.exitFd);
        if (!s.process) {
            recordFailure(job);
            break;
        }
        s.err.process = s.process;
        s.err.stage = k;
        s.err.stream = XPROCESS_STDERR;
        s.err.open = s.errPumped;
    }
    /* The children hold their own copies; the parent's would keep every
     * downstream stage from ever seeing the end of its input. */
    closeConnectors(job);
    Stage &last = job.stages[job.count - 1];
    job.out.process = last.process;
    job.out.stage = job.count - 1;
    job.out.stream = XPROCESS_STDOUT;
    job.out.open = last.process != nullptr;
    if (!job.stages[0].process || job.failed) {
        job.feeding = false;
        endWait(job, XWAIT_ERROR);
    } else if (job.feeding) {
        xprocess *first = job.stages[0].process;
        intptr_t in = tuzProcessStreamNative(first, XPROCESS_STDIN);
        if (in >= 0 && tuzPlatformFdSetNonblock((int)in, true, nullptr).Code != 0)
            finishInput(job);
        if (job.terminal) {
            /* A terminal has no end of input to close: end the last line,
             * then the line discipline's end-of-file character. */
            if (job.size > 0 && job.data[job.size - 1] != '\n' && job.data[job.size - 1] != '\r')
                job.tail[job.tailSize++] = '\n';
            job.tail[job.tailSize++] = terminalEof(first);
        }
    }
    job.watch = tuzCancelWatch(job.token, wakeJob, &job);
    if (!job.watch) {
        recordFailure(job);
        abandon(job);
        return;
    }
    drive(job);
    if (job.failed && anyRunning(job))
        abandon(job);
    tuzCancelUnwatch(job.watch);
    job.watch = nullptr;
}

/* Releases the children (after their waiter threads, where they have one). */
void releaseStages(Job &job)
{
    for (size_t k = 0; k < job.count; k++) {
        Stage &s = job.stages[k];
        tuzFree(s.err.capture.data);
        if (!s.process)
            continue;
        if (s.exitFd >= 0)
            tuzPlatformFdClose(s.exitFd);
        else if (tuzThreadWait(s.process->waiter) != XWAIT_OK)
            recordFailure(job);
        tuzProcessDestroy(s.process);
        s.process = nullptr;
    }
    tuzFree(job.out.capture.data);
}

void readStatus(Job &job, Stage &s, xprocessstatus *status)
{
    if (s.process && !tuzProcessStatus(s.process, status))
        recordFailure(job);
}

bytes takeCapture(Job &job, Capture &c, size_t *size)
{
    *size = 0;
    bytes out = captureTake(c, size);
    if (!out)
        recordFailure(job);
    return out;
}

template <class Options>
bool optionsInit(Options *options, cstr operation, cstr message)
{
    if (!options) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, operation, message);
        return false;
    }
    *options = {};
    options->Timeout = TUZ_WAIT_FOREVER;
    options->StopGrace = 250;
    options->StdoutLimit = options->StderrLimit = XPROCESS_CAPTURE_LIMIT_DEFAULT;
    options->Overflow = XPROCESS_OVERFLOW_ERROR;
    return true;
}

template <class Options>
bool optionsValid(const Options *options)
{
    return (options->Input.Data || options->Input.Size == 0) && (uint32_t)tuzEnumRaw(options->Overflow) <= 2;
}

/* The job's deadline, grace, start time, wake pipe and token; nothing has
 * started yet, so a negative grace fails here. */
template <class Options>
bool jobInit(Job &job, const Options *options, cstr operation, cstr message)
{
    job.wake = -1;
    if (options->StopGrace < 0) {
        raise(XERR_VALUE, XPROCESS_ERROR_CONFIG, operation, message);
        return false;
    }
    job.overflow = options->Overflow;
    job.grace = options->StopGrace;
    job.userData = options->UserData;
    job.data = options->Input.Data;
    job.size = options->Input.Data ? options->Input.Size : 0;
    job.deadline = __tuzWaitAfter(options->Timeout);
    if (job.deadline != job.deadline)
        return false;
    job.start = tuzTimer();
    if (!__tuzWaitFinite(job.start)) {
        __tuzWaitInvalid();
        return false;
    }
    if (tuzsyserr err = tuzPlatformEventOpen(&job.wake); err.Code != 0) {
        raiseSys(XPROCESS_ERROR_PIPE, operation, message, err);
        return false;
    }
    job.token = options->Cancel ? tuzCancelChild(options->Cancel) : tuzCancelCreate();
    if (!job.token) {
        tuzPlatformEventClose(job.wake);
        return false;
    }
    job.wait = XWAIT_OK;
    job.callerError = tuzErrorSwap(nullptr);
    return true;
}

/* Frees the job and makes its first failure current; false when it failed. */
bool jobFinish(Job &job)
{
    tuzCancelDestroy(job.token);
    tuzFree(job.connectors);
    tuzFree(job.polls);
    if (job.wake >= 0)
        tuzPlatformEventClose(job.wake);
    if (!job.failed) {
        tuzErrorFree(tuzErrorSwap(job.callerError));
        return true;
    }
    tuzErrorFree(job.callerError);
    tuzSetErrorTake(job.error);
    return false;
}

xwaitresult jobWait(const Job &job) { return job.failed ? XWAIT_ERROR : job.wait; }

void stageInit(Stage &s, size_t stderrLimit)
{
    s.exitFd = -1;
    s.err.capture.limit = stderrLimit;
}

void statusReset(xprocessstatus &s)
{
    s = {};
    s.Code = -1;
}

void resultReset(xprocessresult *r)
{
    *r = {};
    statusReset(r->Status);
    r->Wait = XWAIT_ERROR;
}

void pipelineResultReset(xprocesspipelineresult *r)
{
    *r = {};
    r->Wait = XWAIT_ERROR;
}

bool inputPresent(xbytesview input) { return input.Data != nullptr; }

}  // namespace

extern "C" {

bool tuzProcessRunOptionsInit(xprocessrunoptions *options)
{
    return optionsInit(options, "run.config", "process run options output is null");
}

bool tuzProcessPipelineOptionsInit(xprocesspipelineoptions *options)
{
    return optionsInit(options, "pipeline.config", "pipeline options output is null");
}

bool tuzProcessRun(const xprocessconfig *config, const xprocessrunoptions *options, xprocessresult *result)
{
    if (result)
        resultReset(result);
    if (!config || !result) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "run", "process run argument is null");
        return false;
    }
    xprocessrunoptions defaults;
    if (!options) {
        tuzProcessRunOptionsInit(&defaults);
        options = &defaults;
    }
    if (!optionsValid(options)) {
        raise(XERR_VALUE, XPROCESS_ERROR_CONFIG, "run.config", "process run options are invalid");
        return false;
    }
    if (options->Cancel && tuzCancelRequested(options->Cancel)) {
        result->Wait = XWAIT_CANCELLED;
        return true;
    }
    Job job = {};
    if (!jobInit(job, options, "run.config", "process run options are invalid"))
        return false;
    job.output = options->Output;

    Stage stage = {};
    stageInit(stage, options->StderrLimit);
    stage.config = *config;
    xprocessconfig &c = stage.config;
    c.Stdout = {XPROCESS_IO_PIPE, -1};
    if (config->Terminal) {
        c.Stderr = {XPROCESS_IO_MERGE, -1};
        c.Stdin = {XPROCESS_IO_PIPE, -1};
        job.feeding = job.terminal = true;
    } else {
        if (tuzEnumRaw(c.Stderr.Mode) != XPROCESS_IO_MERGE)
            c.Stderr = {XPROCESS_IO_PIPE, -1};
        if (inputPresent(options->Input) || tuzEnumRaw(c.Stdin.Mode) == XPROCESS_IO_PIPE) {
            c.Stdin = {XPROCESS_IO_PIPE, -1};
            job.feeding = true;
        }
    }
    stage.errPumped = tuzEnumRaw(c.Stderr.Mode) == XPROCESS_IO_PIPE && !config->Terminal;
    job.out.capture.limit = options->StdoutLimit;
    job.stages = &stage;
    job.count = 1;

    execute(job);

    readStatus(job, stage, &result->Status);
    result->InputWritten = job.written;
    result->Stdout = takeCapture(job, job.out.capture, &result->StdoutSize);
    if (stage.errPumped)
        result->Stderr = takeCapture(job, stage.err.capture, &result->StderrSize);
    result->StdoutTruncated = job.out.capture.truncated;
    result->StderrTruncated = stage.err.capture.truncated;
    releaseStages(job);
    result->Wait = jobWait(job);
    result->Duration = __tuzWaitElapsedMs(job.start);
    return jobFinish(job);
}

bool tuzProcessCapture(cstr program, const cstr *args, size_t argCount, xprocessresult *result)
{
    xprocessconfig config;
    tuzProcessConfigInit(&config);
    config.Program = program;
    config.Args = args;
    config.ArgCount = argCount;
    config.Stdin.Mode = XPROCESS_IO_NULL;
    return tuzProcessRun(&config, nullptr, result);
}

bool tuzProcessShell(cstr command, xprocessresult *result)
{
    xprocessconfig config;
    tuzProcessShellConfigInit(&config, command);
    config.Stdin.Mode = XPROCESS_IO_NULL;
    return tuzProcessRun(&config, nullptr, result);
}

bool tuzProcessResultSuccess(const xprocessresult *result)
{
    return result && result->Wait == XWAIT_OK && result->Status.Kind == XPROCESS_EXIT_CODE &&
           result->Status.Code == 0;
}

void tuzProcessResultUnit(xprocessresult *result)
{
    if (!result)
        return;
    tuzFree(result->Stdout);
    tuzFree(result->Stderr);
    resultReset(result);
}

bool tuzProcessPipeline(const xprocessconfig *stages, size_t stageCount, const xprocesspipelineoptions *options,
                        xprocesspipelineresult *result)
{
    if (result)
        pipelineResultReset(result);
    if (!stages || stageCount == 0 || stageCount > SIZE_MAX / (2 * sizeof(Stage)) || !result) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "pipeline", "pipeline stages or result are invalid");
        return false;
    }
    xprocesspipelineoptions defaults;
    if (!options) {
        tuzProcessPipelineOptionsInit(&defaults);
        options = &defaults;
    }
    if (!optionsValid(options)) {
        raise(XERR_VALUE, XPROCESS_ERROR_CONFIG, "pipeline.config", "pipeline options are invalid");
        return false;
    }
    for (size_t k = 0; k < stageCount; k++) {
        if (stages[k].Terminal) {
            raise(XERR_VALUE, XPROCESS_ERROR_CONFIG, "pipeline.config", "terminal processes cannot be pipeline stages");
            return false;
        }
    }
    if (options->Cancel && tuzCancelRequested(options->Cancel)) {
        result->Wait = XWAIT_CANCELLED;
        return true;
    }
    Job job = {};
    job.pipeline = true;
    if (!jobInit(job, options, "pipeline.config", "pipeline options are invalid"))
        return false;
    job.pipelineOutput = options->Output;
    auto *run = static_cast<Stage *>(tuzCallocAt(stageCount, sizeof(Stage), TUZ_HERE));
    result->Stages = static_cast<xprocessstageresult *>(
        tuzCallocAt(stageCount, sizeof(xprocessstageresult), TUZ_HERE));
    if (!run || !result->Stages) {
        tuzFree(run);
        tuzFree(result->Stages);
        result->Stages = nullptr;
        recordFailure(job);
        return jobFinish(job);
    }
    result->StageCount = stageCount;
    for (size_t k = 0; k < stageCount; k++) {
        Stage &s = run[k];
        stageInit(s, options->StderrLimit);
        statusReset(result->Stages[k].Status);
        s.config = stages[k];
        if (k == 0 && inputPresent(options->Input))
            s.config.Stdin = {XPROCESS_IO_PIPE, -1};
        if (k == 0 && tuzEnumRaw(s.config.Stdin.Mode) == XPROCESS_IO_PIPE)
            job.feeding = true;
        if (k + 1 == stageCount)
            s.config.Stdout = {XPROCESS_IO_PIPE, -1};
        if (tuzEnumRaw(s.config.Stderr.Mode) != XPROCESS_IO_MERGE)
            s.config.Stderr = {XPROCESS_IO_PIPE, -1};
        s.errPumped = tuzEnumRaw(s.config.Stderr.Mode) == XPROCESS_IO_PIPE;
    }
    job.out.capture.limit = options->StdoutLimit;
    job.stages = run;
    job.count = stageCount;

    execute(job);

    for (size_t k = 0; k < stageCount; k++) {
        xprocessstageresult &r = result->Stages[k];
        readStatus(job, run[k], &r.Status);
        if (run[k].errPumped)
            r.Stderr = takeCapture(job, run[k].err.capture, &r.StderrSize);
        r.StderrTruncated = run[k].err.capture.truncated;
    }
    result->InputWritten = job.written;
    result->Stdout = takeCapture(job, job.out.capture, &result->StdoutSize);
    result->StdoutTruncated = job.out.capture.truncated;
    releaseStages(job);
    tuzFree(run);
    result->Wait = jobWait(job);
    result->Duration = __tuzWaitElapsedMs(job.start);
    return jobFinish(job);
}

bool tuzProcessPipelineSuccess(const xprocesspipelineresult *result)
{
    if (!result || result->Wait != XWAIT_OK || result->StageCount == 0 || !result->Stages)
        return false;
    for (size_t k = 0; k < result->StageCount; k++)
        if (result->Stages[k].Status.Kind != XPROCESS_EXIT_CODE || result->Stages[k].Status.Code != 0)
            return false;
    return true;
}

void tuzProcessPipelineResultUnit(xprocesspipelineresult *result)
{
    if (!result)
        return;
    for (size_t k = 0; result->Stages && k < result->StageCount; k++)
        tuzFree(result->Stages[k].Stderr);
    tuzFree(result->Stages);
    tuzFree(result->Stdout);
    pipelineResultReset(result);
}

}  // extern "C"
