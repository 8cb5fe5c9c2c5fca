/* Runs and pipelines: one or more children connected by close-on-exec pipes,
 * an input writer on stage 0, one pump per captured pipe (16 KiB reads, an
 * optional callback, a bounded capture), one deadline and token for the
 * whole job, a staged stop (Interrupt, grace, Terminate, grace, KillTree or
 * Kill) when the wait ends early, and the kill of every group after a normal
 * exit so no descendant outlives the call. A run is the one-stage job with
 * its own result shape; only infrastructure failures make either fail. */
#include <tuz/memory.h>
#include <tuz/process.h>

#include <cstring>

#include "core/error_internal.h"
#include "concurrency/cancel_internal.h"
#include "platform/locks.h"
#include "platform/process.h"
#include "process/process_internal.h"

using namespace tuz::process;

namespace {

constexpr size_t kChunk = 0x4000;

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

struct Job;

struct Pump {
    Job *job;
    xprocess *process;
    size_t stage;
    xprocessstream stream;
    Capture capture;
    xthread *thread;
};

struct Writer {
    Job *job;
    xprocess *process;
    const uint8_t *data;
    size_t size;
    size_t written;
    bool terminal;
    xthread *thread;
};

struct Stage {
    xprocessconfig config; /* adjusted copy */
    xprocess *process;
    Pump err;
    bool errPumped;
};

struct Job {
    bool pipeline;
    tuzplatformmutex lock; /* guards the failure record only */
    bool failed;
    xerror *error;
    xcancel *token;
    xprocessoutputproc output;
    xprocesspipelineoutputproc pipelineOutput;
    ptr userData;
    xprocessoverflow overflow;
    double deadline;
    int64_t grace;
    double start;
    Stage *stages;
    size_t count;
    Pump out;
    Writer writer;
    bool writes;
    int *connectors; /* 2 * (count - 1): read and write end of each */
    xwaitresult wait;
};

/* Keeps the current error (or a substitute) as the job's failure when it is
 * the first, and asks the wait to end. */
void recordFailure(Job &job)
{
    if (!tuzGetError()) {
        if (job.pipeline)
            raise(XERR_INTERNAL, XPROCESS_ERROR_WAIT, "pipeline", "pipeline failed without an error");
        else
            raise(XERR_INTERNAL, XPROCESS_ERROR_WAIT, "run", "process run failed without an error");
    }
    xerror *error = tuzTakeError();
    {
        TuzPlatformLockGuard guard(&job.lock);
        if (!job.failed) {
            job.failed = true;
            job.error = error;
            error = nullptr;
        }
    }
    tuzErrorFree(error);
    TuzErrorKeep keep;
    tuzCancelRequest(job.token);
}

bool deliver(Pump &pump, xbytesview chunk)
{
    Job &job = *pump.job;
    if (job.pipeline ? !job.pipelineOutput : !job.output)
        return true;
    tuzClearError();
    bool ok = job.pipeline ? job.pipelineOutput(pump.stage, pump.stream, chunk, job.userData)
                           : job.output(pump.stream, chunk, job.userData);
    if (!ok && !tuzGetError()) {
        if (job.pipeline)
            raise(XERR_IO, XPROCESS_ERROR_CALLBACK, "pipeline.output", "pipeline output callback rejected a chunk");
        else
            raise(XERR_IO, XPROCESS_ERROR_CALLBACK, "run.output", "process output callback rejected a chunk");
    }
    return ok;
}

int32_t pumpMain(ptr data)
{
    Pump &pump = *static_cast<Pump *>(data);
    uint8_t buffer[kChunk];
    for (;;) {
        int64_t n = tuzProcessRead(pump.process, pump.stream, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0 || !deliver(pump, xbytesview{buffer, (size_t)n}) ||
            !captureAppend(pump.capture, buffer, (size_t)n, pump.job->overflow)) {
            recordFailure(*pump.job);
            break;
        }
    }
    /* A pump that gave up leaves the child a broken pipe, not a full one. */
    tuzProcessClose(pump.process, pump.stream);
    tuzClearError();
    return 0;
}

int32_t writerMain(ptr data)
{
    Writer &w = *static_cast<Writer *>(data);
    while (w.written < w.size) {
        int64_t n = tuzProcessWrite(w.process, w.data + w.written, w.size - w.written);
        if (n < 0) /* the child may have exited without reading */
            break;
        w.written += (size_t)n;
    }
    if (w.terminal) {
        /* A terminal has no end of input to close: end the last line, then
         * the line discipline's end-of-file character at a line start. */
        uint8_t end[2];
        size_t n = 0;
        if (w.size > 0 && w.data[w.size - 1] != '\n' && w.data[w.size - 1] != '\r')
            end[n++] = '\n';
        end[n++] = terminalEof(w.process);
        tuzProcessWrite(w.process, end, n);
    } else {
        tuzProcessClose(w.process, XPROCESS_STDIN);
    }
    tuzClearError();
    return 0;
}

bool startThread(Job &job, xthread **thread, xthreadproc proc, ptr data)
{
    *thread = tuzThreadCreate(proc, data, 0);
    if (*thread)
        return true;
    recordFailure(job);
    return false;
}

void join(Job &job, xthread *&thread)
{
    if (!thread)
        return;
    if (tuzThreadWait(thread) != XWAIT_OK)
        recordFailure(job);
    tuzThreadRelease(thread);
    thread = nullptr;
}

bool running(const Stage &s) { return s.process && tuzProcessState(s.process) == XPROCESS_RUNNING; }

/* Waits for every running stage until one common deadline; true when all ended. */
bool waitAll(Job &job, double deadline)
{
    bool all = true;
    for (size_t i = 0; i < job.count; i++) {
        if (!running(job.stages[i]))
            continue;
        TuzErrorKeep keep;
        if (waitUntil(job.stages[i].process, deadline, nullptr) != XWAIT_OK)
            all = false;
    }
    return all;
}

/* One step of the staged stop on every running stage; true when a signal
 * reached at least one (so waiting out the grace can help). */
bool signalAll(Job &job, bool (*step)(xprocess *))
{
    bool sent = false;
    for (size_t i = 0; i < job.count; i++) {
        if (!running(job.stages[i]))
            continue;
        TuzErrorKeep keep;
        sent |= step(job.stages[i].process);
    }
    return sent;
}

/* Interrupt, grace, Terminate, grace, then KillTree (Kill without a group)
 * and an unbounded wait. A child that cannot be killed fails the stop. */
void stopAll(Job &job)
{
    if (signalAll(job, tuzProcessInterrupt) && waitAll(job, __tuzWaitAfter(job.grace)))
        return;
    if (signalAll(job, tuzProcessTerminate) && waitAll(job, __tuzWaitAfter(job.grace)))
        return;
    for (size_t i = 0; i < job.count; i++) {
        Stage &s = job.stages[i];
        if (!running(s))
            continue;
        bool killed;
        {
            TuzErrorKeep keep;
            killed = tuzProcessKillTree(s.process);
        }
        if (!killed && !tuzProcessKill(s.process)) {
            recordFailure(job);
            continue;
        }
        if (waitUntil(s.process, __tuzWaitInfinity(), nullptr) != XWAIT_OK)
            recordFailure(job);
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
        if (int err = tuzPlatformPipeCreate(&job.connectors[2 * k]); err != 0) {
            raiseErrno(XPROCESS_ERROR_PIPE, "pipeline.pipe", "pipeline connector could not be created", err);
            return false;
        }
    }
    return true;
}

void startThreads(Job &job)
{
    Stage &last = job.stages[job.count - 1];
    job.out.job = &job;
    job.out.process = last.process;
    job.out.stage = job.count - 1;
    job.out.stream = XPROCESS_STDOUT;
    if (!startThread(job, &job.out.thread, pumpMain, &job.out))
        return;
    for (size_t i = 0; i < job.count; i++) {
        Stage &s = job.stages[i];
        if (!s.errPumped)
            continue;
        s.err.job = &job;
        s.err.process = s.process;
        s.err.stage = i;
        s.err.stream = XPROCESS_STDERR;
        if (!startThread(job, &s.err.thread, pumpMain, &s.err))
            return;
    }
    if (job.writes) {
        job.writer.job = &job;
        job.writer.process = job.stages[0].process;
        startThread(job, &job.writer.thread, writerMain, &job.writer);
    }
}

/* Spawns, feeds, drains, waits and stops; every child is collected and every
 * thread joined before it returns. */
void execute(Job &job)
{
    if (!createConnectors(job)) {
        recordFailure(job);
        closeConnectors(job);
        return;
    }
    bool started = true;
    for (size_t k = 0; k < job.count && started; k++) {
        Stage &s = job.stages[k];
        if (k > 0)
            s.config.Stdin = {XPROCESS_IO_HANDLE, job.connectors[2 * (k - 1)]};
        if (k + 1 < job.count)
            s.config.Stdout = {XPROCESS_IO_HANDLE, job.connectors[2 * k + 1]};
        s.process = tuzProcessSpawn(&s.config);
        if (!s.process) {
            recordFailure(job);
            started = false;
        }
    }
    /* The children hold their own copies; the parent's would keep every
     * downstream stage from ever seeing the end of its input. */
    closeConnectors(job);
    if (started) {
        startThreads(job);
        /* A recorded failure requests the token, which ends these waits. */
        job.wait = XWAIT_OK;
        for (size_t k = 0; k < job.count && job.wait == XWAIT_OK; k++) {
            job.wait = waitUntil(job.stages[k].process, job.deadline, job.token);
            if (job.wait == XWAIT_ERROR)
                recordFailure(job);
        }
    }
    if (!started || job.wait != XWAIT_OK)
        stopAll(job);
    for (size_t k = 0; k < job.count; k++) {
        Stage &s = job.stages[k];
        if (s.process && (s.config.NewGroup || s.config.Terminal) && !tuzProcessKillTree(s.process))
            recordFailure(job);
    }
    join(job, job.out.thread);
    for (size_t k = 0; k < job.count; k++)
        join(job, job.stages[k].err.thread);
    join(job, job.writer.thread);
}

/* Releases the children after their waiter threads have ended. */
void releaseStages(Job &job)
{
    for (size_t k = 0; k < job.count; k++) {
        Stage &s = job.stages[k];
        if (!s.process)
            continue;
        if (tuzThreadWait(s.process->waiter) != XWAIT_OK)
            recordFailure(job);
        tuzProcessDestroy(s.process);
        s.process = nullptr;
        tuzFree(s.err.capture.data);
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
bool optionsValid(const Options *options)
{
    return (options->Input.Data || options->Input.Size == 0) && (uint32_t)tuzEnumRaw(options->Overflow) <= 2;
}

/* The job's deadline, grace, start time, failure record and token; nothing
 * has started yet, so a negative grace fails here. */
template <class Options>
bool jobInit(Job &job, const Options *options, cstr operation, cstr message)
{
    if (options->StopGrace < 0) {
        raise(XERR_VALUE, XPROCESS_ERROR_CONFIG, operation, message);
        return false;
    }
    job.overflow = options->Overflow;
    job.grace = options->StopGrace;
    job.userData = options->UserData;
    job.deadline = __tuzWaitAfter(options->Timeout);
    if (job.deadline != job.deadline)
        return false;
    job.start = tuzTimer();
    if (!__tuzWaitFinite(job.start)) {
        __tuzWaitInvalid();
        return false;
    }
    if (int err = tuzPlatformMutexInit(&job.lock); err != 0) {
        raiseErrno(XPROCESS_ERROR_THREAD, operation, message, err);
        return false;
    }
    job.token = options->Cancel ? tuzCancelChild(options->Cancel) : tuzCancelCreate();
    if (!job.token) {
        tuzPlatformMutexDestroy(&job.lock);
        return false;
    }
    job.wait = XWAIT_ERROR;
    return true;
}

/* Frees the job and makes its first failure current; false when it failed. */
bool jobFinish(Job &job)
{
    tuzCancelDestroy(job.token);
    tuzFree(job.connectors);
    tuzPlatformMutexDestroy(&job.lock);
    if (!job.failed)
        return true;
    tuzSetErrorTake(job.error);
    return false;
}

void pumpInit(Pump &p, size_t limit) { p.capture.limit = limit; }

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
    if (!options) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "run.config", "process run options output is null");
        return false;
    }
    *options = {};
    options->Timeout = TUZ_WAIT_FOREVER;
    options->StopGrace = 250;
    options->StdoutLimit = options->StderrLimit = XPROCESS_CAPTURE_LIMIT_DEFAULT;
    options->Overflow = XPROCESS_OVERFLOW_ERROR;
    return true;
}

bool tuzProcessPipelineOptionsInit(xprocesspipelineoptions *options)
{
    if (!options) {
        raise(XERR_ARGUMENT, XPROCESS_ERROR_ARGUMENT, "pipeline.config", "pipeline options output is null");
        return false;
    }
    *options = {};
    options->Timeout = TUZ_WAIT_FOREVER;
    options->StopGrace = 250;
    options->StdoutLimit = options->StderrLimit = XPROCESS_CAPTURE_LIMIT_DEFAULT;
    options->Overflow = XPROCESS_OVERFLOW_ERROR;
    return true;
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
    stage.config = *config;
    xprocessconfig &c = stage.config;
    c.Stdout = {XPROCESS_IO_PIPE, -1};
    bool input = inputPresent(options->Input);
    if (config->Terminal) {
        c.Stderr = {XPROCESS_IO_MERGE, -1};
        c.Stdin = {XPROCESS_IO_PIPE, -1};
        job.writes = true;
    } else {
        if (tuzEnumRaw(c.Stderr.Mode) != XPROCESS_IO_MERGE)
            c.Stderr = {XPROCESS_IO_PIPE, -1};
        if (input || tuzEnumRaw(c.Stdin.Mode) == XPROCESS_IO_PIPE) {
            c.Stdin = {XPROCESS_IO_PIPE, -1};
            job.writes = true;
        }
    }
    stage.errPumped = tuzEnumRaw(c.Stderr.Mode) == XPROCESS_IO_PIPE && !config->Terminal;
    pumpInit(stage.err, options->StderrLimit);
    pumpInit(job.out, options->StdoutLimit);
    job.writer.data = options->Input.Data;
    job.writer.size = options->Input.Data ? options->Input.Size : 0;
    job.writer.terminal = config->Terminal;
    job.stages = &stage;
    job.count = 1;

    execute(job);

    readStatus(job, stage, &result->Status);
    result->InputWritten = job.writer.written;
    result->Stdout = takeCapture(job, job.out.capture, &result->StdoutSize);
    if (stage.errPumped)
        result->Stderr = takeCapture(job, stage.err.capture, &result->StderrSize);
    result->StdoutTruncated = job.out.capture.truncated;
    result->StderrTruncated = stage.err.capture.truncated;
    releaseStages(job);
    result->Wait = job.failed ? XWAIT_ERROR : job.wait;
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
        statusReset(result->Stages[k].Status);
        s.config = stages[k];
        if (k == 0 && inputPresent(options->Input))
            s.config.Stdin = {XPROCESS_IO_PIPE, -1};
        if (k == 0 && tuzEnumRaw(s.config.Stdin.Mode) == XPROCESS_IO_PIPE)
            job.writes = true;
        if (k + 1 == stageCount)
            s.config.Stdout = {XPROCESS_IO_PIPE, -1};
        if (tuzEnumRaw(s.config.Stderr.Mode) != XPROCESS_IO_MERGE)
            s.config.Stderr = {XPROCESS_IO_PIPE, -1};
        s.errPumped = tuzEnumRaw(s.config.Stderr.Mode) == XPROCESS_IO_PIPE;
        pumpInit(s.err, options->StderrLimit);
    }
    pumpInit(job.out, options->StdoutLimit);
    job.writer.data = options->Input.Data;
    job.writer.size = options->Input.Data ? options->Input.Size : 0;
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
    result->InputWritten = job.writer.written;
    result->Stdout = takeCapture(job, job.out.capture, &result->StdoutSize);
    result->StdoutTruncated = job.out.capture.truncated;
    releaseStages(job);
    tuzFree(run);
    result->Wait = job.failed ? XWAIT_ERROR : job.wait;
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
