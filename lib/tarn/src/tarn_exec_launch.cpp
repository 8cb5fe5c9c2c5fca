/* The launching rules every process tool shares: the environment a child
 * gets, the capture built from tool arguments, and the process-failure
 * text with its reason words. */
#include "tarn_internal.h"

#include <tuz/error.h>
#include <tuz/string.h>

#include <string.h>

namespace tarn {

namespace {

// tarnToolOutputCaptureCreate clamps the policy's inline size into this range: 100 becomes 256 and
// 20000 becomes 12288.
constexpr size_t kMinInline = 256;
constexpr size_t kMaxInline = 12288;
// 64 MiB, used when max_output_bytes is absent.
constexpr uint64_t kDefaultMaxOutput = 67108864;
constexpr size_t kMaxPathBytes = 8192;
constexpr size_t kNameCut = 512;
constexpr size_t kDomainCut = 80;
constexpr size_t kOperationCut = 120;
constexpr size_t kMessageCut = 240;
constexpr size_t kSystemMessageCut = 2047;
constexpr int kMaxCauses = 4;
// Shared by the argument refusals of tarnToolOutputCaptureCreate; a path that the resolver refuses
// keeps the resolver's own message instead.
constexpr const char *kBadCapture = "invalid output paths, merge mode, or max_output_bytes (1..1073741824)";

/* "%.*s" arguments of a text cut at a character start. */
int cutLength(xstrview text, size_t limit)
{
    return static_cast<int>(utf8CutBack(text.Data ? text.Data : "", text.Size, limit));
}

const char *orEmpty(const char *text) { return text ? text : ""; }

bool errorRecord(tarn_text *text, const xerror *e)
{
    xstrview domain = tuzErrorDomainView(e), operation = tuzErrorOperationView(e), message = tuzErrorMessageView(e);
    bool ok = textAppendFormat(text, "cause: reason=%s domain=%.*s code=%d system_code=%d operation=%.*s\n",
                               tarnErrorKindReason(tuzErrorKind(e)), cutLength(domain, kDomainCut),
                               orEmpty(domain.Data), tuzErrorCode(e), tuzErrorSystemCode(e),
                               cutLength(operation, kOperationCut), orEmpty(operation.Data)) &&
              textAppendFormat(text, "%.*s\n", cutLength(message, kMessageCut), orEmpty(message.Data));
    int32_t code = tuzErrorSystemCode(e);
    // Only a positive system code is looked up, since strerror_r expects an errno value.
    if (ok && code > 0) {
        char buffer[kSystemMessageCut + 1];
        // This is the GNU form, which may return a static string and leave buffer untouched, so
        // the text must be read through the returned pointer.
        const char *said = strerror_r(code, buffer, sizeof buffer);
        if (said && *said) {
            size_t n = utf8CutBack(said, strlen(said), kSystemMessageCut);
            ok = textAppendFormat(text, "system_message: %.*s\n", static_cast<int>(n), said);
        }
    }
    return ok;
}

/* One explicit destination: a relative value is taken below cwd; results
 * files are read-only to tools. NULL when the path
 * resolution refused it (its error set), or with *invalid for any other
 * refusal. */
char *destinationResolve(tarn_agent *agent, const xvalue *args, const char *key, bool *invalid, tarn_error *error)
{
    const xvalue *member = tarnArgsMember(args, key);
    // An absent key also gives NULL but leaves *invalid and the error alone, so a caller must test
    // those two before it takes NULL as "no path given".
    if (!member)
        return nullptr;
    xstrview value{};
    // A zero byte inside the value must be refused because the path is passed on as a C string and
    // would be cut short there.
    if (tuzValueType(member) != XVALUE_STRING || !tuzValueGetString(member, &value) || value.Size < 1 ||
        value.Size > kMaxPathBytes || memchr(value.Data, '\0', value.Size) || !tuzUtf8Valid(value, nullptr) ||
        strncmp(value.Data, "@results", 8) == 0) {
        tuzClearError();
        *invalid = true;
        return nullptr;
    }
    tarn_text path{};
    bool ok;
    if (value.Data[0] == '/' || value.Data[0] == '@') {
        ok = textAppend(&path, value.Data, value.Size);
    } else {
        // With cwd "build", "logs/a.txt" becomes "build/logs/a.txt"; without a cwd it becomes
        // "./logs/a.txt". The cast to int cannot overflow because the size is at most 8192 by now.
        const char *cwd = tarnArgsString(args, "cwd");
        ok = textAppendFormat(&path, "%s/%.*s", cwd && *cwd ? cwd : ".", static_cast<int>(value.Size), value.Data);
    }
    // A relative value below a cwd of "@results" lands there too.
    if (!ok || strncmp(path.data, "@results", 8) == 0) {
        textUnit(&path);
        *invalid = true;
        return nullptr;
    }
    char *resolved = tarnAgentResolvePath(agent, path.data, error);
    textUnit(&path);
    return resolved;
}

/* The artifact root a capture spills into: the store's, or the agent's
 * artifact directory anchored (created below the workspace when missing). */
xroot *captureRoot(tarn_agent *agent)
{
    // A null root is not treated as a failure here: captureCreate passes it on as having no
    // directory.
    if (!agent->policy.allowArtifactWrites)
        return nullptr;
    // Opening "." gives a separate handle, which captureCreate can close without closing the
    // store's own root.
    if (agent->artifactStore)
        return tuzRootOpenIn(agent->artifactStore->root, ".");
    const char *directory = agent->artifactDirectoryAbsolute;
    if (!directory)
        return nullptr;
    xroot *root = nullptr;
    if (pathContains(agent->workspaceRoot, directory)) {
        xroot *workspace = tuzRootOpen(agent->workspaceRoot);
        // For a workspace "/w" and a directory "/w/out/run", rest ends up as "out/run"; when the
        // two are equal nothing is left and "." stands for the workspace itself. Skipping the
        // prefix by length is valid only because pathContains has matched it.
        const char *rest = directory + strlen(agent->workspaceRoot);
        while (*rest == '/')
            rest++;
        root = workspace ? privateDirectoryOpen(workspace, *rest ? rest : ".") : nullptr;
        if (workspace)
            tuzRootClose(workspace);
    } else {
        root = tuzRootOpen(directory);
    }
    // A root that cannot be opened shows only as NULL; no pending error is left for a later
    // failure text to pick up by mistake.
    tuzClearError();
    return root;
}

tarn_process_output *captureCreate(tarn_agent *agent, const char *out, const char *err, size_t inlineBytes,
                                   uint64_t maxBytes, bool filesFromStart, bool mergeStderr, tarn_error *error)
{
    tarn_process_output_options options;
    tarnProcessOutputOptionsInit(&options);
    // captureRoot hands over an open root, which is closed below whether or not the capture was
    // created. The two paths are freed by the caller soon after as well, so the options only lend
    // them for this call.
    options.pDirectory = captureRoot(agent);
    options.sStdoutPath = out;
    options.sStderrPath = err;
    options.iInlineBytes = inlineBytes;
    options.uMaxBytes = maxBytes;
    options.bFilesFromStart = filesFromStart;
    options.bMergeStderr = mergeStderr;
    tarn_process_output *capture = tarnProcessOutputCreate(&options, error);
    if (options.pDirectory)
        tuzRootClose(options.pDirectory);
    return capture;
}

}  // namespace

// A refusal counts as a completed tool call: the result is TARN_RESULT_OK once the text is stored,
// and error is set only when storing failed.
tarn_result toolFail(tarn_tool_output *output, const char *text, tarn_error *error)
{
    tarn_result result = tarnToolOutputFail(output, text);
    if (result != TARN_RESULT_OK)
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to store tool output");
    return result;
}

tarn_result toolProcessFailure(tarn_tool_output *output, const char *stage, const char *program, const char *cwd,
                               tarn_error *error)
{
    // The pending error is only borrowed for the text, so it has to be cleared after the write and
    // not before.
    tarn_result result = tarnProcessFailureWrite(output, stage, program, cwd, tuzGetError());
    tuzClearError();
    if (result != TARN_RESULT_OK)
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to store tool output");
    return result;
}

// On success the caller owns the returned path and *refused is untouched; on NULL, *refused holds
// the result to return. A path the resolver refuses gives a plain message, while one that resolves
// but is no usable directory gives the process-failure text.
char *toolWorkDir(tarn_agent *agent, const xvalue *args, const char *program, const char *stage,
                  tarn_tool_output *output, tarn_error *error, tarn_result *refused)
{
    const char *cwd = tarnArgsString(args, "cwd");
    tarn_error resolveError;
    char *resolved = tarnAgentResolvePath(agent, cwd && *cwd ? cwd : ".", &resolveError);
    if (!resolved) {
        *refused = toolFail(output,
                            resolveError.sMessage[0] ? resolveError.sMessage : "working directory could not be resolved",
                            error);
        return nullptr;
    }
    bool exists = false;
    xfileinfo info;
    if (!tuzFileStatQuiet(resolved, true, &exists, &info) || !exists || info.Type != XFILE_TYPE_DIRECTORY) {
        // The stat can succeed and still be refused, as for a regular file, with no error pending;
        // without this one the text would say reason=unknown. An error already pending is kept, so
        // old ones must be cleared beforehand, as tarnToolExec does.
        if (!tuzGetError())
            tuzSetErrorInfo(XERR_NOT_FOUND, "tarn.process", 0, "working directory does not exist");
        *refused = toolProcessFailure(output, stage, program, resolved, error);
        tuzFree(resolved);
        return nullptr;
    }
    return resolved;
}

// The config borrows argv, cwd and env.entries, so they must stay alive while it is in use. argc
// must be at least 1: argv[0] is the program, and argc - 1 would wrap for 0.
void processConfigFill(xprocessconfig *config, char *const *argv, size_t argc, const char *cwd, const ProcessEnv &env,
                       bool pipeStdin, bool mergeStderr)
{
    tuzProcessConfigInit(config);
    config->Target = XPROCESS_EXEC;
    config->Program = argv[0];
    config->Args = argv + 1;
    config->ArgCount = argc - 1;
    config->WorkDir = cwd;
    config->Env = env.entries;
    config->EnvCount = env.count;
    config->InheritEnv = true;
    config->NewGroup = true;
    config->HideWindow = true;
    config->Stdin = {pipeStdin ? XPROCESS_IO_PIPE : XPROCESS_IO_NULL, -1};
    config->Stdout = {XPROCESS_IO_PIPE, -1};
    config->Stderr = {mergeStderr ? XPROCESS_IO_MERGE : XPROCESS_IO_PIPE, -1};
}

// The caller's names and values in entries point into strings, so entries is freed as a bare
// array. The reset lets a second call, such as the one from ~ExecCall after a failed build, find
// nothing left to free.
void processEnvFree(ProcessEnv *env)
{
    freeStringArray(env->strings, env->stringCount);
    tuzFree(env->entries);
    *env = ProcessEnv{};
}

// A time-out, a cancel, an error and an empty write all come back as 0 with the error cleared, so
// the caller cannot tell them apart. A count below size means that only part of the data was
// written.
size_t processSend(xprocess *process, const void *data, size_t size, xcancel *cancel, uint64_t deadline)
{
    int64_t n = tuzProcessWriteForCancel(process, data, size, povaDeadlineWaitMs(deadline), cancel);
    tuzClearError();
    return n > 0 ? size_t(n) : 0;
}

}  // namespace tarn

using namespace tarn;

extern "C" {

// The words go into the process-failure text. Several kinds share one word, and a kind not listed
// here becomes "unknown".
const char *tarnErrorKindReason(xerrkind kind)
{
    switch (kind) {
    case XERR_ARGUMENT:
    case XERR_TYPE:
    case XERR_VALUE:
    case XERR_RANGE:
        return "invalid_argument";
    case XERR_STATE:
    case XERR_CLOSED:
        return "invalid_state";
    case XERR_MEMORY:
        return "out_of_memory";
    case XERR_IO:
        return "io_error";
    case XERR_NOT_FOUND:
        return "not_found";
    case XERR_PERMISSION:
        return "permission_denied";
    case XERR_TIMEOUT:
        return "timeout";
    case XERR_CANCELLED:
        return "cancelled";
    case XERR_UNSUPPORTED:
        return "unsupported";
    default:
        return "unknown";
    }
}

// Sets no tarn_error when storing fails; the callers do that. The error passed in is only read and
// stays the caller's to clear or free.
tarn_result tarnProcessFailureWrite(tarn_tool_output *output, const char *stage, const char *program,
                                    const char *cwd, const xerror *error)
{
    tarn_text text{};
    bool ok = textAppendFormat(&text, "process_failure: stage=%s reason=%s\n", orEmpty(stage),
                               error ? tarnErrorKindReason(tuzErrorKind(error)) : "unknown");
    if (ok && program)
        ok = textAppendFormat(&text, "program: %.*s\n", cutLength(xstrview{program, strlen(program)}, kNameCut),
                              program);
    if (ok && cwd)
        ok = textAppendFormat(&text, "cwd: %.*s\n", cutLength(xstrview{cwd, strlen(cwd)}, kNameCut), cwd);
    int records = 0;
    // Walks from the outer error down through its causes and stops after four records, so deeper
    // causes are dropped. The reason on the first line comes from the outermost error alone.
    for (const xerror *e = error; ok && e && records < kMaxCauses; e = tuzErrorCause(e), records++)
        ok = errorRecord(&text, e);
    if (ok && !error)
        ok = textAppendString(&text,
                              "Native runtime did not provide a cause; this is not an approval-policy denial.\n");
    ok = ok && tarnToolOutputSet(output, false, text.data ? text.data : "");
    textUnit(&text);
    return ok ? TARN_RESULT_OK : TARN_RESULT_ERROR;
}

bool tarnProcessEnvBuild(const xvalue *args, ProcessEnv *env)
{
    *env = ProcessEnv{};
    if (tarnArgsMember(args, "env") &&
        !tarnArgsStringArray(args, "env", &env->strings, &env->stringCount, kMaxEnvEntries))
        return false;
    // Two more than the caller's strings, to hold PAGER and TERM; the count is therefore above
    // zero even without an env argument.
    env->entries = static_cast<xprocessenv *>(tuzCalloc(env->stringCount + 2, sizeof(xprocessenv)));
    if (!env->entries) {
        processEnvFree(env);
        return false;
    }
    for (size_t i = 0; i < env->stringCount; i++) {
        char *equals = strchr(env->strings[i], '=');
        // "=x" has an empty name and refuses the whole environment.
        if (equals == env->strings[i]) {
            processEnvFree(env);
            return false;
        }
        // A string without '=' is skipped, so fewer entries may be used than were allocated.
        if (!equals)
            continue;
        *equals = '\0';
        // The first '=' splits the string in place: "A=b=c" gives name "A" and value "b=c", and
        // "A=" gives an empty value. Both halves point into strings, which must live as long as
        // entries.
        env->entries[env->count++] = xprocessenv{env->strings[i], equals + 1};
    }
    // Programs that honour these two send long output through cat instead of an interactive pager
    // and treat the terminal as a plain one, which suits output that is captured.
    env->entries[env->count++] = xprocessenv{"PAGER", "cat"};
    env->entries[env->count++] = xprocessenv{"TERM", "dumb"};
    return true;
}

tarn_process_output *tarnToolOutputCaptureCreate(tarn_agent *agent, const xvalue *args, bool filesFromStart,
                                                 bool mergeStderr, tarn_error *error)
{
    // error must not be null, as its code is read below. The reset matters because that code is
    // what tells a refused path from an absent one.
    tarnErrorInit(error);
    if (!agent) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, kBadCapture);
        return nullptr;
    }
    size_t inlineBytes = agent->policy.maxInlineToolBytes;
    inlineBytes = inlineBytes < kMinInline ? kMinInline : inlineBytes > kMaxInline ? kMaxInline : inlineBytes;
    bool valid = false;
    uint64_t maxBytes = tarnArgsUInt(args, "max_output_bytes", kDefaultMaxOutput, &valid);
    if (!valid || maxBytes < 1 || maxBytes > kProcessStoreBytes) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, kBadCapture);
        return nullptr;
    }
    bool invalid = false;
    Owned<char> out(destinationResolve(agent, args, "stdout_path", &invalid, error));
    if (!invalid && !error->eCode) {
        Owned<char> err(destinationResolve(agent, args, "stderr_path", &invalid, error));
        // Merged output has no separate stderr, so a stderr_path is refused with it. The two paths
        // are compared after resolving, so different spellings are caught when they resolve to the
        // same text.
        invalid = invalid || (mergeStderr && err.p) || (out.p && err.p && !strcmp(out.p, err.p));
        if (!invalid && !error->eCode)
            return captureCreate(agent, out.p, err.p, inlineBytes, maxBytes, filesFromStart, mergeStderr, error);
    }
    if (invalid)
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, kBadCapture);
    return nullptr;
}

}  // extern "C"
