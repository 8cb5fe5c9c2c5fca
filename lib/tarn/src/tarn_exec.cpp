/* The exec tool: one program run directly (never through a shell) to
 * completion in its own process group, its output fed into a capture, and
 * a JSON result with the exit status and bounded previews. Argument errors
 * start nothing; a run that cannot start or drain its output answers with
 * the process-failure text. */
#include "tarn_internal.h"

#include <tuz/error.h>
#include <tuz/json.h>

namespace tarn {

const char *execToolDescription()
{
    return "Run argv directly to completion. Returns exit status and short stdout/stderr; long output is saved to "
           "files for read/grep. Optional output paths are exclusive, relative to cwd. Capture failure does not mean "
           "the command did not run.";
}

// The limits here are repeated in the constants, checks and error texts below. Those checks run on
// each call whatever the schema says, so a changed limit has to change in all of these places.
const char *execToolSchema()
{
    return "{\"type\":\"object\",\"properties\":{\"argv\":{\"type\":\"array\",\"minItems\":1,\"maxItems\":256,"
           "\"items\":{\"type\":\"string\"}},\"cwd\":{\"type\":\"string\"},\"env\":{\"type\":\"array\","
           "\"maxItems\":128,\"items\":{\"type\":\"string\"}},\"timeout_ms\":{\"type\":\"integer\",\"minimum\":1,"
           "\"maximum\":3600000},\"merge_stderr\":{\"type\":\"boolean\"},\"expected_exit_codes\":{\"type\":\"array\","
           "\"minItems\":1,\"maxItems\":32,\"items\":{\"type\":\"integer\",\"minimum\":-2147483648,"
           "\"maximum\":2147483647}},\"stdout_path\":{\"type\":\"string\"},\"stderr_path\":{\"type\":\"string\"},"
           "\"max_output_bytes\":{\"type\":\"integer\",\"minimum\":1,\"maximum\":1073741824}},\"required\":[\"argv\"],"
           "\"additionalProperties\":false}";
}

namespace {

constexpr uint64_t kMaxTimeoutMs = 3600000;
constexpr size_t kMaxArgv = 256;
// Also the size of ExecCall::expected, so expectedRead must refuse a longer list before it stores
// anything.
constexpr size_t kMaxExpected = 32;
constexpr const char *kStorageUnavailable = "process output storage unavailable";

/* Everything one call owns, freed when it returns. */
struct ExecCall {
    xvalue *args = nullptr;
    char **argv = nullptr;
    size_t argc = 0;
    int64_t expected[kMaxExpected] = {};
    // Zero means the caller gave no list, and exitExpected then accepts exit code 0 alone.
    size_t expectedCount = 0;
    char *cwd = nullptr;
    ProcessEnv env{};
    tarn_process_output *capture = nullptr;
    // Runs on every return from tarnToolExec once the call is declared, so members not reached yet
    // are still null or empty here. argv is freed with argc, so the two must stay in step.
    ~ExecCall()
    {
        tarnProcessOutputDestroy(capture);
        processEnvFree(&env);
        tuzFree(cwd);
        freeStringArray(argv, argc);
        tuzValueRelease(args);
    }
};

/* 1 to 32 integers within signed 32 bits. */
bool expectedRead(const xvalue *args, ExecCall &call)
{
    const xvalue *member = tarnArgsMember(args, "expected_exit_codes");
    if (!member)
        return true;
    // A member that is not an array counts as length 0, so the one range check refuses it together
    // with the empty list.
    size_t n = tuzValueType(member) == XVALUE_ARRAY ? tuzValueCount(member) : 0;
    if (n < 1 || n > kMaxExpected)
        return false;
    for (size_t i = 0; i < n; i++) {
        const xvalue *item = tuzValueArrayGet(member, i);
        int64_t value = 0;
        uint64_t unsignedValue = 0;
        // An integer may arrive as signed or unsigned. An unsigned 4294967295 fails the INT32_MAX
        // test instead of being stored, and an item of another type matches neither branch and
        // refuses the whole list.
        if (tuzValueType(item) == XVALUE_INT && tuzValueGetInt(item, &value)) {
        } else if (tuzValueType(item) == XVALUE_UINT && tuzValueGetUInt(item, &unsignedValue) &&
                   unsignedValue <= INT32_MAX) {
            value = static_cast<int64_t>(unsignedValue);
        } else {
            return false;
        }
        // The signed branch has had no range check yet; -2147483649 is refused here.
        if (value < INT32_MIN || value > INT32_MAX)
            return false;
        call.expected[call.expectedCount++] = value;
    }
    return true;
}

// A given list replaces the default: with [1, 2], exit code 1 is expected and 0 is not. A run that
// was cancelled, timed out or ended without an exit code is not expected, whatever its Code field
// holds.
bool exitExpected(const ExecCall &call, const xprocessresult &run)
{
    if (run.Wait != XWAIT_OK || run.Status.Kind != XPROCESS_EXIT_CODE)
        return false;
    if (!call.expectedCount)
        return run.Status.Code == 0;
    for (size_t i = 0; i < call.expectedCount; i++)
        if (call.expected[i] == run.Status.Code)
            return true;
    return false;
}

// The "never" value is tested by name, so a run without a deadline cannot count as expired.
bool deadlineExpired(uint64_t deadline) { return deadline != POVA_DEADLINE_NEVER && povaClockUs() >= deadline; }

/* The smaller of the tool's time-out and what is left before the deadline,
 * rounded up to whole milliseconds. */
int64_t runTimeout(uint64_t timeoutMs, uint64_t deadline)
{
    if (deadline == POVA_DEADLINE_NEVER)
        return static_cast<int64_t>(timeoutMs);
    uint64_t now = povaClockUs();
    // The values are unsigned, so a deadline already passed must give 0 by the test and not wrap
    // in the subtraction. With 1500 microseconds left, (1500 + 999) / 1000 gives 2 ms, which then
    // wins over a tool time-out of 1000 ms.
    uint64_t leftMs = deadline > now ? (deadline - now + 999) / 1000 : 0;
    return static_cast<int64_t>(leftMs < timeoutMs ? leftMs : timeoutMs);
}

/* The snapshot's compact JSON; NULL when it cannot be built. */
char *snapshotText(tarn_process_output *capture, const ExecCall *call, const xprocessresult *run,
                   bool *outputComplete, bool *expected)
{
    xvalue *snapshot = tarnProcessOutputSnapshot(capture, true);
    if (!snapshot)
        return nullptr;
    bool ok = true;
    if (outputComplete) {
        // Starts false so that a snapshot without a readable flag counts as incomplete, which
        // keeps execRun from marking the call as a success.
        bool complete = false;
        tuzValueGetBool(tuzValueObjectGet(snapshot, xstrview{"output_complete", 15}), &complete);
        *outputComplete = complete;
    }
    // runFailure passes no run, so its JSON lacks the exit fields. When a run is given, call and
    // expected must be given too, as both are dereferenced.
    if (run) {
        *expected = exitExpected(*call, *run);
        // Cancelled and timed-out runs also have *expected false, so the wait state must be tested
        // first or both would be reported as "failed".
        const char *state = run->Wait == XWAIT_CANCELLED ? "cancelled"
                            : run->Wait == XWAIT_TIMEOUT ? "timed_out"
                            : *expected                  ? "succeeded"
                                                         : "failed";
        // A negative duration becomes 0 before the cast, which would otherwise make it huge. If
        // one setter fails the rest are skipped and no text is made, so a half-filled snapshot is
        // not returned.
        ok = tuzValueObjectSetNew(snapshot, xstrview{"exit_code", 9}, tuzValueInt(run->Status.Code)) &&
             tuzValueObjectSetNew(snapshot, xstrview{"signal", 6}, tuzValueInt(run->Status.Signal)) &&
             jsonSetUInt(snapshot, "duration_ms", run->Duration > 0 ? static_cast<uint64_t>(run->Duration) : 0) &&
             jsonSetBool(snapshot, "exit_expected", *expected) && jsonSetString(snapshot, "state", state);
    }
    char *text = ok ? tuzJsonStringify(snapshot, false, nullptr) : nullptr;
    tuzValueRelease(snapshot);
    return text;
}

/* A run that did not complete: the failure text, a blank line, then the
 * snapshot of whatever was captured. */
tarn_result runFailure(tarn_tool_output *output, ExecCall &call, tarn_error *error)
{
    // Taken before another call can replace the pending error. It now belongs to this function,
    // which frees it once the failure text is written.
    xerror *cause = tuzTakeError();
    tarn_result result = tarnProcessFailureWrite(output, "exec/start-or-capture", call.argv[0], call.cwd, cause);
    if (cause)
        tuzErrorFree(cause);
    {
        // The capture's lock is held for the record only and dropped before the snapshot.
        // Recording comes first so that the JSON is built from a capture already marked as failed.
        LockGuard guard(call.capture->lock);
        processOutputRecord(call.capture, "process_capture_failed");
    }
    Owned<char> snapshot(snapshotText(call.capture, &call, nullptr, nullptr, nullptr));
    tarn_text text{};
    // The failure text is copied out of the output before tarnToolOutputSet replaces it. It ends
    // in a newline, so the one byte added here makes the blank line.
    bool ok = result == TARN_RESULT_OK && snapshot.p && textAppendString(&text, output->sContent) &&
              textAppendByte(&text, '\n') && textAppendString(&text, snapshot.p) &&
              tarnToolOutputSet(output, false, text.data);
    textUnit(&text);
    if (!ok) {
        tarnToolOutputUnit(output);
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to store tool output");
        return TARN_RESULT_ERROR;
    }
    return TARN_RESULT_OK;
}

// A command that exits with an unexpected code still returns TARN_RESULT_OK, with the tool output
// marked unsuccessful. Other results stand for a storage failure, a cancel or a passed deadline.
tarn_result execRun(tarn_agent *agent, const tarn_tool_context *context, ExecCall &call, bool merge,
                    uint64_t timeoutMs, tarn_tool_output *output, tarn_error *error)
{
    uint64_t deadline = toolEffectiveDeadline(agent, context);
    xcancel *cancel = toolEffectiveCancel(agent, context);

    xprocessconfig config;
    processConfigFill(&config, call.argv, call.argc, call.cwd, call.env, false, merge);

    xprocessrunoptions options;
    tuzProcessRunOptionsInit(&options);
    options.Timeout = runTimeout(timeoutMs, deadline);
    options.Cancel = cancel;
    options.StdoutLimit = 0;
    options.StderrLimit = 0;
    options.Overflow = XPROCESS_OVERFLOW_KEEP_FIRST;
    options.Output = tarnProcessOutputSink;
    // The sink casts this back to the capture, which must therefore outlive tuzProcessRun;
    // ExecCall keeps it until tarnToolExec returns.
    options.UserData = call.capture;

    void *lease = nullptr;
    bool leased = false;
    // The owner hooks are optional. A refused lease starts no process and leaves nothing to
    // release.
    if (agent->processOwnerAcquire) {
        if (!agent->processOwnerAcquire(agent->processOwnerUserData, &lease))
            return toolProcessFailure(output, "exec/resources", call.argv[0], call.cwd, error);
        leased = true;
    }
    xprocessresult run;
    bool ran = tuzProcessRun(&config, &options, &run);
    // Done whether or not the run worked, and before either branch takes its snapshot, so the JSON
    // describes finished output.
    tarnProcessOutputFinish(call.capture);
    tarn_result result;
    if (!ran) {
        result = runFailure(output, call, error);
    } else {
        bool complete = false, expected = false;
        Owned<char> text(snapshotText(call.capture, &call, &run, &complete, &expected));
        // An expected exit is not enough for success: exit code 0 with incomplete output still
        // sets the flag to false.
        result = text.p && tarnToolOutputSet(output, expected && complete, text.p) ? TARN_RESULT_OK
                                                                                  : TARN_RESULT_ERROR;
        if (result != TARN_RESULT_OK) {
            tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to store tool output");
        } else if (run.Wait == XWAIT_CANCELLED) {
            // The output keeps its JSON with the state "cancelled"; only the result code and the
            // error change.
            tarnErrorSet(error, TARN_ERROR_CANCELLED, "agent operation cancelled during execution");
            result = TARN_RESULT_CANCELLED;
        } else if (run.Wait == XWAIT_TIMEOUT && deadlineExpired(deadline)) {
            // Reached only once the whole operation's deadline has passed. If timeout_ms runs out
            // while that deadline is still ahead, the result stays OK and the JSON alone says
            // "timed_out".
            tarnErrorSet(error, TARN_ERROR_TIMEOUT, "agent operation deadline exceeded during execution");
            result = TARN_RESULT_TIMEOUT;
        }
    }
    tuzProcessResultUnit(&run);
    tuzClearError();
    if (leased && agent->processOwnerRelease)
        agent->processOwnerRelease(agent->processOwnerUserData, lease);
    return result;
}

}  // namespace

}  // namespace tarn

using namespace tarn;

extern "C" {

// Any stream other than stderr is stored as stdout, and the result of the write goes back to the
// process runner unchanged.
bool tarnProcessOutputSink(xprocessstream stream, xbytesview chunk, ptr userData)
{
    return tarnProcessOutputWrite(static_cast<tarn_process_output *>(userData), stream == XPROCESS_STDERR,
                                  chunk.Data, chunk.Size);
}

// The order of steps counts: argv is read early because toolWorkDir names argv[0] in its failure
// text, and the capture is created last so that an earlier refusal has no output to clean up.
tarn_result tarnToolExec(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                         tarn_tool_output *pOutput, tarn_error *pError)
{
    tarnErrorInit(pError);
    auto *agent = static_cast<tarn_agent *>(pUserData);
    if (!agent || !pOutput) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "agent and tool output are required");
        return TARN_RESULT_ERROR;
    }
    tuzClearError();
    ExecCall call;
    if (!(call.args = tarnArgsParse(sArgumentsJson)))
        return toolFail(pOutput, "invalid arguments: expected a JSON object", pError);
    if (!tarnArgsStringArray(call.args, "argv", &call.argv, &call.argc, kMaxArgv))
        return toolFail(pOutput, "argv must contain 1-256 strings", pError);
    bool valid = false;
    uint64_t timeoutMs = tarnArgsUInt(call.args, "timeout_ms", agent->policy.commandTimeoutMs, &valid);
    if (!valid || timeoutMs < 1 || timeoutMs > kMaxTimeoutMs)
        return toolFail(pOutput, "timeout_ms must be between 1 and 3600000", pError);
    bool merge = tarnArgsBool(call.args, "merge_stderr", false, &valid);
    if (!valid)
        return toolFail(pOutput, "merge_stderr must be boolean", pError);
    if (!expectedRead(call.args, call))
        return toolFail(pOutput, "expected_exit_codes must contain 1-32 signed 32-bit integers", pError);

    tarn_result refused;
    if (!(call.cwd = toolWorkDir(agent, call.args, call.argv[0], "exec/cwd", pOutput, pError, &refused)))
        return refused;
    if (!tarnProcessEnvBuild(call.args, &call.env)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "env must contain 1-128 non-empty strings");
        return TARN_RESULT_ERROR;
    }
    // Kept apart from pError because a refused capture is answered as tool output; the general
    // storage text is used only when no message was set.
    tarn_error captureError;
    if (!(call.capture = tarnToolOutputCaptureCreate(agent, call.args, false, merge, &captureError)))
        return toolFail(pOutput, captureError.sMessage[0] ? captureError.sMessage : kStorageUnavailable, pError);
    return execRun(agent, pContext, call, merge, timeoutMs, pOutput, pError);
}

}  // extern "C"
