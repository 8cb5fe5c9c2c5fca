/* What the file tools (read, write, edit) share: their catalogue rows, the
 * line-ending policy helpers, the bounded whole-file read, the anchored
 * publication of a new file version and the read failure text. */
#ifndef TARN_FILES_INTERNAL_H
#define TARN_FILES_INTERNAL_H

#include "tarn_internal.h"

#include <tuz/error.h>

namespace tarn {

/* ---- Catalogue rows -------------------------------------------------------- */

constexpr const char *kReadToolName = "read";
constexpr tarn_tool_effects kReadToolEffects = TARN_TOOL_EFFECT_READ;
constexpr const char *kReadToolDescription =
    "Read files within the host-selected filesystem scope, explicit mounted @alias/ paths, or read-only @results/ "
    "files. Full access permits native paths outside the workspace. A relative path resolves under the workspace. "
    "Use mounted memory paths exactly as supplied in the system prompt. Common path formatting mistakes and "
    "uniquely matching missing memory topics are corrected only after verifying the target exists. Text is paged "
    "by start_line/max_lines and max_bytes (default 4096, clamped to 256-8192). Continue from the exact offset in "
    "a truncated result; offset takes precedence over start_line. Images are attached for viewing. Never assume a "
    "partial page is the whole file.";
constexpr const char *kReadToolSchema =
    "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\"},\"start_line\":{\"type\":\"integer\","
    "\"minimum\":1},\"max_lines\":{\"type\":\"integer\",\"minimum\":1,\"maximum\":10000},\"max_bytes\":{\"type\":"
    "\"integer\",\"minimum\":256,\"maximum\":8192},\"offset\":{\"type\":\"integer\",\"minimum\":0}},\"required\":["
    "\"path\"],\"additionalProperties\":false}";

constexpr const char *kWriteToolName = "write";
constexpr tarn_tool_effects kWriteToolEffects = TARN_TOOL_EFFECT_WORKSPACE_WRITE;
constexpr const char *kWriteToolDescription =
    "Create, overwrite, or append a UTF-8 workspace file. Parent directories are created automatically and "
    "reported. Prefer edit for small changes.";
constexpr const char *kWriteToolSchema =
    "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\"},\"content\":{\"type\":\"string\"},"
    "\"mode\":{\"type\":\"string\",\"enum\":[\"overwrite\",\"create\",\"append\"]}},\"required\":[\"path\","
    "\"content\"],\"additionalProperties\":false}";

constexpr const char *kEditToolName = "edit";
constexpr tarn_tool_effects kEditToolEffects = TARN_TOOL_EFFECT_WORKSPACE_WRITE;
constexpr const char *kEditToolDescription =
    "Apply exact text edits to one file in a single atomic pass. Each old_text must match the original file "
    "uniquely (or set replace_all); 0 or multiple matches return candidate context lines for self-correction.";
constexpr const char *kEditToolSchema =
    "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\"},\"edits\":{\"type\":\"array\","
    "\"minItems\":1,\"maxItems\":64,\"items\":{\"type\":\"object\",\"properties\":{\"old_text\":{\"type\":"
    "\"string\"},\"new_text\":{\"type\":\"string\"},\"replace_all\":{\"type\":\"boolean\"}},\"required\":["
    "\"old_text\",\"new_text\"],\"additionalProperties\":false}}},\"required\":[\"path\",\"edits\"],"
    "\"additionalProperties\":false}";

/* ---- Shared limits and texts ------------------------------------------------ */

/* Images are read whole, and write and edit hold a whole file in memory:
 * all three stop at 64 MiB. */
constexpr uint64_t kWholeFileLimit = 67108864;
constexpr const char *kInvalidArguments = "invalid arguments: expected a JSON object";
constexpr const char *kResultsReadOnly = "result paths are read-only";

/* The parsed arguments of one call. */
struct ArgsOwner {
    xvalue *v;
    ~ArgsOwner() { tuzValueRelease(v); }
};

/* The agent a handler runs for, or NULL with the error set. */
tarn_agent *toolAgent(void *userData, const tarn_tool_context *context, const tarn_tool_output *output,
                      tarn_error *error);

/* "@results" or "@results/...": the run-result store. */
bool resultsPathNamed(const char *path);

/* ---- Line endings ------------------------------------------------------------ */

/* The file's CRLF line ends strictly outnumber its bare LFs. */
bool crlfDominant(const char *data, size_t size);
/* The storage form of LF-space text: every LF written as CR LF when crlf,
 * every CR directly before an LF dropped otherwise. PRESERVE callers skip
 * it. */
bool eolStore(tarn_text *out, const char *data, size_t size, bool crlf);
/* LF normalisation: drops every CR directly followed by LF. */
bool lfNormalize(tarn_text *out, const char *data, size_t size);

/* ---- Files through the agent's anchors ------------------------------------------ */

/* A resolved path opened below the anchor that holds it. */
struct AnchoredPath {
    xroot *anchor = nullptr;
    const char *relative = nullptr; /* points into the resolved path */
    Owned<char> resolved;           /* when the path owns it */
    AnchoredPath() = default;
    AnchoredPath(const AnchoredPath &) = delete;
    AnchoredPath &operator=(const AnchoredPath &) = delete;
    ~AnchoredPath()
    {
        if (anchor)
            tuzRootClose(anchor);
    }
    /* false (current error set) when no anchor holds the path. */
    bool open(tarn_agent *agent, const char *resolved);
};

/* The target of write or edit: NULL when it resolved and an anchor holds
 * it, else the refusal (the resolver's message lives in *scratch). */
const char *writeTargetOpen(tarn_agent *agent, const char *path, AnchoredPath *target, tarn_error *scratch);

/* Opens an existing regular file for reading; a FIFO or device is refused
 * (TYPE) before it could block the open. */
xfile *anchoredOpenRead(AnchoredPath &path);
/* Stat without following a final link; false when it names nothing that
 * can be inspected (a parent that is a file included). */
bool anchoredExists(AnchoredPath &path, xfileinfo *info);
/* Creates the missing directories above the path; *created tells whether
 * the immediate parent was missing. */
bool anchoredParentsCreate(AnchoredPath &path, bool *created);
/* Publishes bytes as the file: a temporary in the same directory renamed
 * over it (keeping the replaced file's mode), or, with noReplace, renamed
 * only when the name is still free (*exists then tells a conflict). */
bool anchoredPublish(AnchoredPath &path, const void *bytes, size_t size, bool noReplace, bool *exists);
/* Appends in place, creating the file when missing. */
bool anchoredAppend(AnchoredPath &path, const void *bytes, size_t size);

/* Reads a whole regular file of at most kWholeFileLimit bytes into *out
 * (NUL-terminated). 1 done, 0 above the limit, -1 failed (current error). */
int wholeFileRead(xfile *file, tarn_text *out);

/* ---- Read failures ------------------------------------------------------------- */

/* "name: \"value\"\n" with at most 512 bytes of the value, escaped. */
bool quotedLineWrite(tarn_text *text, const char *name, const char *value);
/* The read failure text as a failed output; false when memory ran out. */
extern "C" bool tarnReadFailureWrite(tarn_agent *agent, tarn_tool_output *output, const char *reason,
                                     const char *message, const char *path, const char *resolvedPath,
                                     const xerror *error);

/* ---- Edit candidates ------------------------------------------------------------- */

enum class CandidateMode { kExact, kSimilar };
/* Appends the candidate report for old_text in the working text. */
extern "C" bool tarnEditCandidatesWrite(tarn_text *text, const char *working, size_t workingSize,
                                        const char *oldText, size_t oldSize, CandidateMode mode);

}  // namespace tarn

#endif
