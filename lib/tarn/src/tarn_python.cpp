/* The python tool: one interactive interpreter per agent, started on first
 * use in its own process group with stdin and stdout piped, fed each
 * snippet as a Base64 line and a marker print, and answered with what it
 * printed up to the marker. Any failure or time-out resets it; background
 * calls hand a fresh interpreter to the spawn tool instead. A call never
 * outlives its time-out or the run's deadline, waiting included, and at
 * most kQueue calls wait behind the running one. */
#include "tarn_internal.h"

#include <tuz/codec.h>
#include <tuz/error.h>
#include <tuz/process.h>

#include <new>

namespace tarn {

namespace {

constexpr const char *kToolName = "python";
constexpr const char *kToolSource = "builtin-python";
constexpr const char *kToolDescription =
    "Run python code. Sync (default): executes in a persistent interpreter, state (variables/imports) is kept "
    "between calls and printed output is returned. reset=true: clear the interpreter. background=true: run in a "
    "fresh independent interpreter and return task_id for poll/wait/stop (does not inherit state). Prefer this for "
    "text processing, computation, and multi-step transformations.";
// The timeout bounds repeat kMinTimeoutMs and kMaxTimeoutMs and must change together with them.
constexpr const char *kToolSchema =
    "{\"type\":\"object\",\"properties\":{\"code\":{\"type\":\"string\",\"minLength\":1},\"reset\":{\"type\":"
    "\"boolean\"},\"background\":{\"type\":\"boolean\"},\"timeout_ms\":{\"type\":\"integer\",\"minimum\":1000,"
    "\"maximum\":600000}},\"required\":[\"code\"],\"additionalProperties\":false}";

constexpr uint64_t kDefaultTimeoutMs = 120000;
constexpr uint64_t kMinTimeoutMs = 1000;
constexpr uint64_t kMaxTimeoutMs = 600000;
// Upper bound on how long a waiting call goes without looking again at cancellation, its deadline
// and the interpreter's exit.
constexpr int64_t kWaitSliceMs = 200;
constexpr uint64_t kBootstrapUs = 10000000;
constexpr uint64_t kBackgroundOutputBytes = 1048576;
constexpr int64_t kShutdownJoinMs = 500;
// The longest marker line needs 21 bytes: 8 letters, 10 digits, 0x02, LF and the NUL.
constexpr size_t kMarkerCapacity = 32;
/* Calls that may wait for a busy interpreter; more are refused at once. */
constexpr uint32_t kQueue = 4;

constexpr const char *kOutOfMemory = "out of memory";
constexpr const char *kSpawnFailed = "failed to spawn python (check sPythonPath)";
constexpr const char *kStartFailed = "python interpreter failed to start (check sPythonPath)";

// Releases the parsed arguments on each return path of tarnToolPython.
struct Args {
    xvalue *value = nullptr;
    ~Args() { tuzValueRelease(value); }
};

/* The marker line as the interpreter prints it: the marker, 0x02 and the
 * LF of print, so a marker inside longer digits never matches. */
size_t markerNeedle(char *buffer, uint32_t marker)
{
    // The length excludes the NUL, as memmem needs it. Marker 1 gives 11 bytes.
    int n = snprintf(buffer, kMarkerCapacity, "QUONDONE%u\x02\n", marker);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// Created on first use under the agent's stateLock, so two first calls end up sharing one state.
// The pointer returned is borrowed; the agent keeps the reference.
PythonState *pythonStateOf(tarn_agent *agent)
{
    LockGuard guard(agent->stateLock);
    if (!guard.held)
        return nullptr;
    if (agent->python)
        return agent->python;
    void *block = tuzCalloc(1, sizeof(PythonState));
    if (!block)
        return nullptr;
    auto *state = new (block) PythonState();
    // The agent's reference. It is set before the lock and condition are made so that the failure
    // path below can drop it through pythonStateRelease.
    state->refs.store(1);
    state->lock = tuzMutexCreate();
    state->wake = tuzCondCreate();
    if (!state->lock || !state->wake) {
        pythonStateRelease(state);
        return nullptr;
    }
    agent->python = state;
    return state;
}

/* Under the state's lock; the handler's wait loop re-checks everything
 * after each slice. */
void waitSlice(PythonState *state) { tuzCondWaitFor(state->wake, state->lock, kWaitSliceMs); }

/* The end of the output, or of the interpreter itself: a child it left in
 * its group may hold the pipe open after the interpreter has gone. */
bool interpreterGone(PythonState *state)
{
    // Also true when no interpreter was ever started, which is how runTurn decides that it needs
    // one.
    return state->ended || !state->process || tuzProcessState(state->process) == XPROCESS_EXITED;
}

/* One line to the interpreter, bounded: one that stopped reading must not
 * hold the call past its token and deadline. */
bool sendLine(PythonState *state, const char *text, xcancel *cancel, uint64_t deadline)
{
    // The newline goes out separately and a short count at either step is a failure, so after
    // false the interpreter may hold half a line.
    size_t size = strlen(text);
    return processSend(state->process, text, size, cancel, deadline) == size &&
           processSend(state->process, "\n", 1, cancel, deadline) == 1;
}

// The format takes exactly one string argument. The text is freed whether or not it was sent.
bool sendFormat(PythonState *state, xcancel *cancel, uint64_t deadline, const char *format, const char *argument)
{
    tarn_text line{};
    bool ok = textAppendFormat(&line, format, argument) && sendLine(state, line.data, cancel, deadline);
    textUnit(&line);
    return ok;
}

/* Under the state's lock, with no live interpreter: the direct start in a
 * new group, its reader, and the bootstrap answered within 10 seconds or
 * by the deadline. */
bool interpreterStart(tarn_agent *agent, PythonState *state, uint64_t deadline, tarn_error *error)
{
    // Clears away what an ended interpreter left: its process group, its output and its positions.
    tarnPythonReset(agent);
    if (!agent->pythonPath) {
        tarnErrorSet(error, TARN_ERROR_CONTEXT, kSpawnFailed);
        return false;
    }
    // -u keeps output from sitting in Python's buffers, -i makes it run each line as it arrives
    // although stdin is a pipe, and -q drops the banner.
    const cstr args[] = {"-u", "-i", "-q"};
    xprocessconfig config;
    tuzProcessConfigInit(&config);
    config.Target = XPROCESS_EXEC;
    config.Program = agent->pythonPath;
    config.Args = args;
    config.ArgCount = sizeof args / sizeof args[0];
    config.WorkDir = agent->workspaceRoot;
    config.InheritEnv = true;
    // The group lets tarnPythonReset end the children of a snippet along with the interpreter.
    config.NewGroup = true;
    config.HideWindow = true;
    config.Stdin = {XPROCESS_IO_PIPE, -1};
    config.Stdout = {XPROCESS_IO_PIPE, -1};
    // The first bootstrap line sends Python's sys.stderr to stdout, so tracebacks are captured.
    // What is written directly to the stderr descriptor stays discarded.
    config.Stderr = {XPROCESS_IO_NULL, -1};
    xprocess *process = tuzProcessSpawn(&config);
    if (!process) {
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_CONTEXT, kSpawnFailed);
        return false;
    }
    // Stored before the reader exists, so that the failure paths below can end the process through
    // tarnPythonReset.
    state->process = process;
    auto *reader = static_cast<PythonReader *>(tuzCalloc(1, sizeof(PythonReader)));
    xthread *thread = nullptr;
    if (reader) {
        // The reader thread gets its own references to the state and the process, so both outlive
        // a reset or shutdown it has not noticed yet. The generation ties it to this interpreter.
        refAdd(state->refs);
        *reader = PythonReader{state, tuzProcessRef(process), state->generation};
        thread = reader->process ? tuzThreadCreate(tarnPythonReader, reader, 0) : nullptr;
        // No thread took over the two references, so they are dropped here.
        if (!thread) {
            tuzProcessDestroy(reader->process);
            pythonStateRelease(state);
            tuzFree(reader);
        }
    }
    if (!thread) {
        tuzClearError();
        tarnPythonReset(agent);
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to start python reader thread");
        return false;
    }
    // The previous reader is not joined, only its handle is released.
    if (state->reader)
        tuzThreadRelease(state->reader);
    state->reader = thread;
    // The bootstrap uses marker 0 and interpreterRun counts up first, so snippets start at 1.
    state->marker = 0;
    state->ended = false;

    char needle[kMarkerCapacity];
    size_t needleSize = markerNeedle(needle, 0);
    // The earlier limit applies: with 3 seconds left to the deadline the bootstrap gets 3, not 10.
    uint64_t until = povaClockUs() + kBootstrapUs;
    if (deadline < until)
        until = deadline;
    // No cancel token is passed, so a cancellation is not noticed until the bootstrap ends or its
    // limit passes.
    bool sent = sendLine(state, "import sys; sys.stderr = sys.stdout", nullptr, until) &&
                sendLine(state, "print(\"QUONDONE0\\x02\")", nullptr, until);
    while (sent && !interpreterGone(state) && povaClockUs() < until) {
        if (state->output.size && memmem(state->output.data, state->output.size, needle, needleSize)) {
            // Start-up output is dropped, so that it does not show up in the first snippet's
            // answer.
            state->output.size = 0;
            state->output.data[0] = '\0';
            state->trimmed = 0;
            return true;
        }
        // The wait gives up the lock, which lets the reader add output.
        waitSlice(state);
    }
    tuzClearError();
    // Leaves no half-started interpreter behind; the next call starts from nothing.
    tarnPythonReset(agent);
    tarnErrorSet(error, TARN_ERROR_CONTEXT, "python interpreter did not respond to bootstrap");
    return false;
}

/* The output between start (an absolute position) and the marker, CRs
 * removed; what an earlier trim dropped is gone. */
bool outputTake(PythonState *state, uint64_t start, size_t markerAt, tarn_text *out)
{
    // trimmed is the number of bytes dropped from the front of the buffer. With start 1000 and
    // trimmed 400 the text begins at index 600; with trimmed 1500 it begins at 0.
    size_t begin = start > state->trimmed ? static_cast<size_t>(start - state->trimmed) : 0;
    if (!textReserve(out, markerAt > begin ? markerAt - begin : 0))
        return false;
    for (size_t i = begin; i < markerAt; i++)
        if (state->output.data[i] != '\r' && !textAppendByte(out, state->output.data[i]))
            return false;
    return textAppend(out, "", 0);
}

// interpreterRun reports kTimeout for either deadline, and runTurn turns it into kDeadline when
// the run's was the nearer. After kDone the interpreter lives on; the other ends reset it.
enum class RunEnd { kDone, kMemory, kBroken, kExited, kTimeout, kDeadline, kCancelled };

/* Under the state's lock with a ready interpreter: sends the snippet and
 * waits for its marker until the deadline (the call's own or the run's). */
RunEnd interpreterRun(PythonState *state, const char *code, uint64_t deadline, xcancel *cancel, tarn_text *out)
{
    // A fresh number per snippet, so a marker printed for an earlier one cannot end this one.
    uint32_t marker = ++state->marker;
    // Counted from the interpreter's start, not from the buffer's, so it stays right when the
    // front is trimmed during the wait. Output already in the buffer is left out of the answer.
    uint64_t start = state->trimmed + state->output.size;
    char *encoded = tuzBase64EncodeNew(code, strlen(code), nullptr);
    if (!encoded) {
        tuzClearError();
        return RunEnd::kMemory;
    }
    char markerText[kMarkerCapacity];
    snprintf(markerText, sizeof markerText, "QUONDONE%u", marker);
    // Base64 puts a snippet with newlines and quotes on one line that needs no escaping. exec runs
    // at the interpreter's top level, so names the snippet defines remain for later calls.
    bool delivered = sendFormat(
        state, cancel, deadline,
        "import base64 as _b; exec(compile(_b.b64decode(\"%s\").decode(\"utf-8\"), \"<quon>\", \"exec\"))", encoded);
    // A line of its own, so that the marker is printed even after the snippet raised an exception.
    // Python turns the escape into the byte, so the source line itself does not match the needle.
    bool marked = delivered && sendFormat(state, cancel, deadline, "print(\"%s\\x02\")", markerText);
    tuzFree(encoded);
    if (!marked) {
        tuzClearError();
        // Code that went out whole can end the interpreter before its marker
        // follows (exit()); the wait below then finds it gone.
        if (!delivered)
            return RunEnd::kBroken;
    }
    char needle[kMarkerCapacity];
    size_t needleSize = markerNeedle(needle, marker);
    // Absolute position up to which the output has been searched.
    uint64_t scanned = start;
    for (;;) {
        const tarn_text &buffer = state->output;
        // Steps back by one byte less than the needle, so a marker split between two reads is
        // found. With an 11-byte needle, start 100 and scanned 150, the search resumes at 140.
        uint64_t from = scanned > start + needleSize ? scanned - (needleSize - 1) : start;
        size_t at = from > state->trimmed ? static_cast<size_t>(from - state->trimmed) : 0;
        const void *hit =
            marked && at < buffer.size ? memmem(buffer.data + at, buffer.size - at, needle, needleSize) : nullptr;
        // Tested before exit, cancellation and deadline, so a snippet that finished counts as done
        // even if one of those has come true meanwhile.
        if (hit)
            return outputTake(state, start, static_cast<size_t>(static_cast<const char *>(hit) - buffer.data), out)
                       ? RunEnd::kDone
                       : RunEnd::kMemory;
        scanned = state->trimmed + buffer.size;
        if (interpreterGone(state))
            return RunEnd::kExited;
        // Neither this nor the time-out stops the snippet here; runAnswer does that by resetting
        // the interpreter.
        if (tuzCancelRequested(cancel))
            return RunEnd::kCancelled;
        if (povaClockUs() >= deadline)
            return RunEnd::kTimeout;
        waitSlice(state);
    }
}

enum class Turn { kReady, kFull, kTimeout, kCancelled };

/* Under the state's lock: waits until no other call owns the interpreter,
 * as the kQueue-th waiter at most, and takes it. */
Turn takeTurn(PythonState *state, xcancel *cancel, uint64_t deadline)
{
    // With one call running and four waiting, the next is refused. A free interpreter is taken
    // whatever the count.
    if (state->busy && state->queued >= kQueue)
        return Turn::kFull;
    state->queued++;
    Turn turn = Turn::kReady;
    // The busy flag is needed besides the lock, because interpreterRun gives up the lock while it
    // waits and another call can get in then. A free interpreter is taken without looking at the
    // token or the deadline.
    while (state->busy) {
        if (tuzCancelRequested(cancel)) {
            turn = Turn::kCancelled;
            break;
        }
        if (povaClockUs() >= deadline) {
            turn = Turn::kTimeout;
            break;
        }
        waitSlice(state);
    }
    state->queued--;
    // The lock has been held since the loop saw busy false, so no second call can take the same
    // turn.
    if (turn == Turn::kReady)
        state->busy = true;
    return turn;
}

// Wakes all waiters, and the first to get the lock takes the turn; arrival order is not kept.
void giveTurn(PythonState *state)
{
    state->busy = false;
    tuzCondBroadcast(state->wake);
}

/* What a call that never got the interpreter answers. */
tarn_result turnAnswer(Turn turn, bool runDeadline, tarn_tool_output *output, tarn_error *error)
{
    // Must not be called with kReady, which would be answered as a passed deadline.
    if (turn == Turn::kFull) {
        char text[96];
        snprintf(text, sizeof text, "python interpreter is busy: %u calls are already waiting; try again later",
                 kQueue);
        return toolFail(output, text, error);
    }
    // The call's own time-out is just a failed tool answer. Cancellation and the run's deadline
    // also set the error and their own result code below.
    if (turn == Turn::kTimeout && !runDeadline)
        return toolFail(output, "timeout: the interpreter stayed busy with earlier calls; the code did not run",
                        error);
    bool cancelled = turn == Turn::kCancelled;
    tarn_result result = toolFail(output,
                                  cancelled ? "cancelled: the code never started; the interpreter is unchanged"
                                            : "timeout: the run's deadline passed before the code started",
                                  error);
    // If the answer itself could not be stored, that result is passed on unchanged.
    if (result != TARN_RESULT_OK)
        return result;
    tarnErrorSet(error, cancelled ? TARN_ERROR_CANCELLED : TARN_ERROR_TIMEOUT,
                 cancelled ? "agent operation cancelled while waiting for the python interpreter"
                           : "agent operation deadline exceeded while waiting for the python interpreter");
    return cancelled ? TARN_RESULT_CANCELLED : TARN_RESULT_TIMEOUT;
}

tarn_result resetAnswer(tarn_tool_output *output, tarn_error *error)
{
    if (tarnToolOutputSet(output, true,
                          "{\"state\":\"reset\",\"note\":\"interpreter cleared; next call starts fresh\"}"))
        return TARN_RESULT_OK;
    return toolFail(output, kOutOfMemory, error);
}

// text is read for kDone alone, so runTurn may pass null when the start ran into the deadline.
tarn_result runAnswer(tarn_agent *agent, RunEnd end, tarn_text *text, tarn_tool_output *output, tarn_error *error)
{
    if (end == RunEnd::kDone) {
        bool stored = tarnToolOutputSet(output, true, text->data ? text->data : "");
        return stored ? TARN_RESULT_OK : toolFail(output, kOutOfMemory, error);
    }
    // A snippet that was cut off could still be running and print into the next call's output, so
    // the interpreter goes before the answer is made.
    tarnPythonReset(agent);
    switch (end) {
    case RunEnd::kBroken:
        return toolFail(output, "python interpreter pipe broke; state was reset", error);
    case RunEnd::kExited:
        return toolFail(output, "python interpreter exited during execution; state was reset", error);
    case RunEnd::kTimeout:
        return toolFail(output, "timeout: code did not finish; interpreter was reset (state lost)", error);
    case RunEnd::kDeadline:
    // As in turnAnswer, these two report through the result code as well, unlike kTimeout.
    case RunEnd::kCancelled: {
        bool cancelled = end == RunEnd::kCancelled;
        tarn_result result = toolFail(output,
                                      cancelled ? "cancelled: code did not finish; interpreter was reset (state lost)"
                                                : "timeout: the run's deadline passed before the code finished; "
                                                  "interpreter was reset (state lost)",
                                      error);
        if (result != TARN_RESULT_OK)
            return result;
        tarnErrorSet(error, cancelled ? TARN_ERROR_CANCELLED : TARN_ERROR_TIMEOUT,
                     cancelled ? "agent operation cancelled during execution"
                               : "agent operation deadline exceeded during execution");
        return cancelled ? TARN_RESULT_CANCELLED : TARN_RESULT_TIMEOUT;
    }
    // kMemory ends here.
    default:
        return toolFail(output, kOutOfMemory, error);
    }
}

/* Under the state's lock, owning the interpreter: starts one when needed
 * and runs the snippet. */
tarn_result runTurn(tarn_agent *agent, PythonState *state, const char *code, uint64_t deadline, bool runBound,
                    xcancel *cancel, tarn_tool_output *output, tarn_error *error)
{
    if (interpreterGone(state)) {
        // Kept apart from the caller's error, which toolFail receives; the start's detail is
        // copied over it once the answer is stored.
        tarn_error startError;
        tarnErrorInit(&startError);
        if (!interpreterStart(agent, state, deadline, &startError)) {
            // A start that failed because the run's time was up is reported as the deadline, not
            // as a broken Python path.
            if (runBound && povaClockUs() >= deadline)
                return runAnswer(agent, RunEnd::kDeadline, nullptr, output, error);
            tarn_result result = toolFail(output, kStartFailed, error);
            if (result == TARN_RESULT_OK)
                *error = startError;
            return result;
        }
    }
    tarn_text text{};
    RunEnd end = interpreterRun(state, code, deadline, cancel, &text);
    // interpreterRun sees one deadline and cannot tell whose it was; runBound can.
    if (end == RunEnd::kTimeout && runBound)
        end = RunEnd::kDeadline;
    tarn_result result = runAnswer(agent, end, &text, output, error);
    // Freed after runAnswer has handed the text to the tool output.
    textUnit(&text);
    return result;
}

/* A fresh interpreter as a spawned task: argv [path, "-u", "-c", code]
 * with its output bounded to 1 MiB. */
tarn_result backgroundRun(tarn_agent *agent, const tarn_tool_context *context, const char *code,
                          tarn_tool_output *output, tarn_error *error)
{
    // Touches neither the shared state nor its lock, so it runs even while the interpreter is
    // busy.
    if (!agent->pythonPath) {
        tarn_result result = toolFail(output, kStartFailed, error);
        if (result == TARN_RESULT_OK)
            tarnErrorSet(error, TARN_ERROR_CONTEXT, kSpawnFailed);
        return result;
    }
    tarn_text args{};
    // Path and code are both escaped for JSON. As they are separate argv entries, no shell quoting
    // is needed.
    bool ok = textAppendString(&args, "{\"argv\":[\"") && tarnJsonStringBodyWrite(&args, agent->pythonPath) &&
              textAppendString(&args, "\",\"-u\",\"-c\",\"") && tarnJsonStringBodyWrite(&args, code) &&
              textAppendFormat(&args, "\"],\"max_output_bytes\":%llu}",
                               static_cast<unsigned long long>(kBackgroundOutputBytes));
    if (!ok) {
        textUnit(&args);
        return toolFail(output, kOutOfMemory, error);
    }
    tarn_result result = tarnToolSpawn(agent, context, args.data, output, error);
    // The argument text must last until tarnToolSpawn returns.
    textUnit(&args);
    return result;
}

}  // namespace

}  // namespace tarn

using namespace tarn;

extern "C" {

bool tarnJsonStringBodyWrite(tarn_text *text, const char *string)
{
    for (const char *p = string ? string : ""; *p; p++) {
        // As plain signed char, UTF-8 bytes would be negative and fall into the control range
        // below.
        unsigned char c = static_cast<unsigned char>(*p);
        bool ok;
        if (c < 0x20)
            ok = textAppendFormat(text, "\\u%04x", static_cast<unsigned>(c));
        else if (c == '"' || c == '\\')
            ok = textAppendByte(text, '\\') && textAppendByte(text, static_cast<char>(c));
        else
            ok = textAppendByte(text, static_cast<char>(c));
        if (!ok)
            return false;
    }
    return true;
}

// Callers hold the state's lock once the state is in use. The turn and the queue count are left
// alone, so a call may reset the interpreter in the middle of its own turn.
void tarnPythonReset(tarn_agent *agent)
{
    PythonState *state = agent ? agent->python : nullptr;
    if (!state)
        return;
    if (xprocess *process = state->process) {
        // The whole group goes, even when the leader already ended: the
        // snippet may have left children holding the pipes.
        if (!tuzProcessKillTree(process))
            tuzClearError();
        // Waits for the exit before the handle is given up.
        if (tuzProcessState(process) != XPROCESS_EXITED)
            tuzProcessWait(process);
        tuzProcessDestroy(process);
        state->process = nullptr;
    }
    // Readers carry the generation they were started in, so one from before this point no longer
    // matches. Positions restart at 0 below and those taken earlier lose their meaning.
    state->generation++;
    textUnit(&state->output);
    state->trimmed = 0;
    state->ended = false;
}

// Reads and clears agent->python without stateLock, so no tool call may be running on the agent.
void tarnPythonShutdown(tarn_agent *agent)
{
    PythonState *state = agent ? agent->python : nullptr;
    if (!state)
        return;
    xthread *reader = nullptr;
    {
        // The reader is detached under the lock but joined after it is released, because a reader
        // that needs the lock to finish could not end otherwise.
        LockGuard guard(state->lock);
        tarnPythonReset(agent);
        reader = state->reader;
        state->reader = nullptr;
    }
    // A reader still blocked after this keeps its own state reference.
    if (reader) {
        // Waits at most 500 ms, so a child that still holds the pipe cannot block the shutdown.
        tuzThreadWaitFor(reader, kShutdownJoinMs);
        tuzThreadRelease(reader);
    }
    agent->python = nullptr;
    pythonStateRelease(state);
    tuzClearError();
}

// False when no interpreter has been started; it does not start one. It takes neither the lock nor
// a turn, and is bounded by the agent's own token and deadline.
bool tarnPythonSendLine(tarn_agent *agent, const char *text)
{
    PythonState *state = agent ? agent->python : nullptr;
    if (!state || !state->process || !text)
        return false;
    return sendLine(state, text, agentEffectiveCancel(agent), agentEffectiveDeadline(agent));
}

bool tarnAgentRegisterPythonTool(tarn_agent *pAgent, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pAgent) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "agent is null");
        return false;
    }
    tarn_tool_definition definition{};
    definition.sName = kToolName;
    definition.sDescription = kToolDescription;
    definition.sParametersJson = kToolSchema;
    definition.bStrict = true;
    definition.uEffects = TARN_TOOL_EFFECT_PROCESS;
    definition.OnExecute = tarnToolPython;
    // Used by tarnToolPython when the context names no agent, so the agent has to outlive the
    // registration.
    definition.pUserData = pAgent;
    definition.sSource = kToolSource;
    definition.OnDescribePermissions = tarnBuiltinDescribePermissions;
    return tarnAgentRegisterTool(pAgent, &definition, pError);
}

tarn_result tarnToolPython(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                           tarn_tool_output *pOutput, tarn_error *pError)
{
    tarnErrorInit(pError);
    // The context's agent comes before the one given at registration.
    auto *agent = pContext && pContext->pAgent ? pContext->pAgent : static_cast<tarn_agent *>(pUserData);
    if (!agent || !pOutput) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "agent and tool output are required");
        return TARN_RESULT_ERROR;
    }
    tuzClearError();
    Args args;
    if (!(args.value = tarnArgsParse(sArgumentsJson)))
        return toolFail(pOutput, "invalid arguments: expected a JSON object", pError);
    const char *code = tarnArgsString(args.value, "code");
    // Required for a reset too, although the code is not run then.
    if (!code || !*code)
        return toolFail(pOutput, "code is required", pError);
    // Each call below overwrites this, and just the last value is checked. It concerns the
    // time-out.
    bool valid = false;
    bool reset = tarnArgsBool(args.value, "reset", false, &valid);
    bool background = tarnArgsBool(args.value, "background", false, &valid);
    uint64_t timeoutMs = tarnArgsUInt(args.value, "timeout_ms", kDefaultTimeoutMs, &valid);
    // A value out of range is replaced by the default, not clamped: 500 becomes 120000, not 1000.
    if (!valid || timeoutMs < kMinTimeoutMs || timeoutMs > kMaxTimeoutMs)
        timeoutMs = kDefaultTimeoutMs;
    // reset and timeout_ms have no effect on a background call.
    if (background)
        return backgroundRun(agent, pContext, code, pOutput, pError);

    PythonState *state = pythonStateOf(agent);
    if (!state) {
        tuzClearError();
        return toolFail(pOutput, kOutOfMemory, pError);
    }
    // The time-out covers the wait for the interpreter too; the run's
    // deadline bounds both.
    uint64_t runDeadline = toolEffectiveDeadline(agent, pContext);
    uint64_t deadline = povaDeadlineAfterUs(timeoutMs * 1000);
    // Remembers whose limit applies, since the answers differ: the call's own time-out is a tool
    // failure, while the run's is also returned as a time-out result.
    bool runBound = runDeadline < deadline;
    if (runBound)
        deadline = runDeadline;
    xcancel *cancel = toolEffectiveCancel(agent, pContext);
    // Held until the function returns, apart from the waits on the condition.
    LockGuard guard(state->lock);
    if (!guard.held) {
        tuzClearError();
        return toolFail(pOutput, kOutOfMemory, pError);
    }
    Turn turn = takeTurn(state, cancel, deadline);
    if (turn != Turn::kReady)
        return turnAnswer(turn, runBound, pOutput, pError);
    tarn_result result;
    // A reset waits its turn like a snippet, so it cannot end another call's code. No interpreter
    // is started here; the next snippet does that.
    if (reset) {
        tarnPythonReset(agent);
        result = resetAnswer(pOutput, pError);
    } else {
        result = runTurn(agent, state, code, deadline, runBound, cancel, pOutput, pError);
    }
    // Both branches come through here. A return between takeTurn and this line would leave the
    // interpreter busy for good.
    giveTurn(state);
    return result;
}

}  // extern "C"
