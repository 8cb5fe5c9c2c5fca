/* The write tool: creates, overwrites or appends one workspace file in the
 * agent's line-ending policy. Create mode publishes without replacement,
 * so a file that appears between the check and the write is never lost. */
#include "files_internal.h"

namespace tarn {

namespace {

constexpr const char *kWriteFailed = "failed to write file";
constexpr const char *kWriteOutputFailed = "failed to build write output";

enum class WriteMode { kOverwrite, kAppend, kCreate };

// A missing or empty mode means overwrite. On false, *mode is left unset.
bool modeParse(const char *text, WriteMode *mode)
{
    if (!text || !*text || !strcmp(text, "overwrite"))
        *mode = WriteMode::kOverwrite;
    else if (!strcmp(text, "append"))
        *mode = WriteMode::kAppend;
    else if (!strcmp(text, "create"))
        *mode = WriteMode::kCreate;
    else
        return false;
    return true;
}

const char *modeName(WriteMode mode)
{
    return mode == WriteMode::kAppend ? "append" : mode == WriteMode::kCreate ? "create" : "overwrite";
}

tarn_result outOfMemory(tarn_error *error)
{
    tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, kWriteOutputFailed);
    return TARN_RESULT_ERROR;
}

/* Under AUTO an existing file decides the ending: 1 CRLF, 0 LF, -1 too
 * large to inspect, -2 unreadable. */
int existingEnding(AnchoredPath &target)
{
    xfileinfo info;
    // A missing target has no ending to follow, so it gets LF.
    if (!anchoredExists(target, &info))
        return 0;
    xfile *file = anchoredOpenRead(target);
    if (!file) {
        tuzClearError();
        return -2;
    }
    tarn_text existing{};
    int read = wholeFileRead(file, &existing);
    tuzClose(file);
    tuzClearError();
    // Maps the three results of wholeFileRead. A tie between CRLF and bare LF, or a file with no
    // newline at all, counts as LF.
    int ending = read > 0 ? (crlfDominant(existing.data, existing.size) ? 1 : 0) : read == 0 ? -1 : -2;
    textUnit(&existing);
    return ending;
}

}  // namespace

}  // namespace tarn

using namespace tarn;

// Runs every check that can refuse the call before it touches the disk, then creates parents,
// converts line endings, writes and reports. Refusals and write failures go to the model through
// the output; an error result is kept for a missing agent or output and for running out of memory.
extern "C" tarn_result tarnToolWrite(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                                     tarn_tool_output *pOutput, tarn_error *pError)
{
    tarn_agent *agent = toolAgent(pUserData, pContext, pOutput, pError);
    if (!agent)
        return TARN_RESULT_ERROR;
    ArgsOwner owner{tarnArgsParse(sArgumentsJson)};
    xvalue *args = owner.v;
    if (!args)
        return tarnToolOutputFail(pOutput, kInvalidArguments);

    const char *path = tarnArgsString(args, "path");
    const xvalue *contentValue = tarnArgsMember(args, "content");
    // Content is held as a view with its own length and must be a JSON string; an empty one is
    // accepted and writes no bytes.
    xstrview content{};
    if (!path || !*path || !contentValue || tuzValueType(contentValue) != XVALUE_STRING ||
        !tuzValueGetString(contentValue, &content))
        return tarnToolOutputFail(pOutput, "path and content are required");
    WriteMode mode;
    if (!modeParse(tarnArgsString(args, "mode"), &mode))
        return tarnToolOutputFail(pOutput, "mode must be overwrite, append, or create");
    AnchoredPath target;
    // A refusal message may point into scratch, so it has to outlive the tarnToolOutputFail call
    // below.
    tarn_error scratch;
    if (const char *refused = writeTargetOpen(agent, path, &target, &scratch))
        return tarnToolOutputFail(pOutput, refused);
    xfileinfo info;
    // Checking here, before parents are made, spares a refused create any side effect.
    // anchoredPublish checks again at the moment of publishing.
    if (mode == WriteMode::kCreate && anchoredExists(target, &info))
        return tarnToolOutputFail(pOutput, "create conflict: target already exists");

    tarn_eol_policy policy = agent->policy.eolPolicy;
    // Only a forced CRLF policy starts as true. AUTO replaces the value from the existing file,
    // except in create mode, where it stays LF; PRESERVE never uses it.
    bool crlf = policy == TARN_EOL_FORCE_CRLF;
    if (policy == TARN_EOL_AUTO && mode != WriteMode::kCreate) {
        int ending = existingEnding(target);
        if (ending == -1)
            return tarnToolOutputFail(pOutput, "file is larger than the 64 MiB limit for line-ending detection; "
                                               "nothing was written");
        if (ending == -2)
            return tarnToolOutputFail(pOutput, kWriteFailed);
        crlf = ending == 1;
    }

    bool parentCreated = false;
    if (!anchoredParentsCreate(target, &parentCreated)) {
        tuzClearError();
        return tarnToolOutputFail(pOutput, "failed to create parent directories");
    }

    tarn_text stored{};
    const char *bytes = content.Data;
    size_t size = content.Size;
    // PRESERVE writes the content byte for byte. Otherwise "a\nb\r\n" under CRLF is stored as
    // "a\r\nb\r\n", and size becomes 6 rather than 5, which is the count the report shows.
    if (policy != TARN_EOL_PRESERVE) {
        if (!eolStore(&stored, content.Data, content.Size, crlf)) {
            textUnit(&stored);
            return outOfMemory(pError);
        }
        bytes = stored.data;
        size = stored.size;
    }
    // Only anchoredPublish sets this, so an append that fails reports the general write failure.
    bool conflict = false;
    bool written = mode == WriteMode::kAppend ? anchoredAppend(target, bytes, size)
                                              : anchoredPublish(target, bytes, size, mode == WriteMode::kCreate,
                                                                &conflict);
    // bytes may point into stored, so it is released only after the write.
    textUnit(&stored);
    tuzClearError();
    if (!written)
        return tarnToolOutputFail(pOutput, conflict ? "create conflict: target already exists" : kWriteFailed);

    tarn_text report{};
    // The file is already written at this point; an error from here concerns the report alone.
    bool ok = textAppendFormat(&report, "wrote %zu bytes to %s (mode=%s)%s", size, path, modeName(mode),
                               parentCreated ? " (created parent directories)" : "") &&
              tarnToolOutputSet(pOutput, true, report.data);
    textUnit(&report);
    return ok ? TARN_RESULT_OK : outOfMemory(pError);
}
