/* Permission resources: the writer through which a call declares what it
 * will touch, the describer every built-in tool shares, file scopes, and
 * the agent's path configuration (external paths, scope, mounts), which
 * is sealed once the agent is bound to an executor or has run. */
#include "tarn_internal.h"

#include <tuz/charset.h>
#include <tuz/error.h>
#include <tuz/path.h>

#include <new>

namespace tarn {

namespace {

// permissionWriterInit stamps these eight bytes into a writer and permissionWriterUnit wipes them
// again. tarnPermissionResourceWriterAdd refuses a writer without them and records nothing, so a
// zeroed or released writer is turned away before its array is touched.
constexpr char kResourceTag[8] = {'2', 'V', 'M', 'R', 'E', 'P', 'N', 'T'};
// Both limits apply to one writer: 64 resources, and 16384 bytes of text summed over them, counted
// without the closing NULs.
constexpr size_t kMaxResources = 64;
constexpr size_t kMaxResourceBytes = 16384;
constexpr size_t kMaxArgv = 256;
// Measured on the joined command line, not per argument: 256 arguments of 20 bytes are within
// kMaxArgv but join to 5375 bytes with their spaces and are refused.
constexpr size_t kMaxPreview = 4096;
constexpr size_t kMaxOutputPath = 8192;
constexpr size_t kMaxAliasLength = 48;
constexpr const char *kArgvRule = "argv must contain 1-256 strings, a non-empty program, no embedded NUL, and a "
                                  "command preview within 4096 bytes";
constexpr const char *kUnderived = "permission resources could not be derived from tool arguments";

// A writer that has failed counts as dead, so after the first failure later adds return false and
// the recorded code and message stay as they were.
bool resourceWriterLive(const tarn_permission_resource_writer *w)
{
    return w && memcmp(w->tag, kResourceTag, sizeof kResourceTag) == 0 && !w->failure.failed;
}

// Returns false so that a caller can record the failure and leave in one statement. Resources
// added earlier stay in the writer until it is released.
bool resourceFail(tarn_permission_resource_writer *w, tarn_error_code code, const char *message)
{
    writerFailureRecord(&w->failure, code, message);
    return false;
}

/* Why a description failed; the message follows the tool's rule. */
enum class Derive { kOk, kInvalid, kMemory, kPolicy, kWriter };

// Carries one description through the helpers below. It owns nothing: args must stay alive while
// they run, and the writer copies the text it is handed.
struct Describer {
    tarn_agent *agent;
    const xvalue *args;
    tarn_permission_resource_writer *writer;

    Derive add(tarn_resource_kind kind, tarn_resource_access access, const char *text)
    {
        return tarnPermissionResourceWriterAdd(writer, kind, access, text) ? Derive::kOk : Derive::kWriter;
    }

    Derive addNumber(tarn_resource_kind kind, tarn_resource_access access, uint64_t value)
    {
        // The largest 64-bit value, 18446744073709551615, has 20 digits, so 24 bytes leave room
        // for the closing NUL.
        char text[24];
        snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
        return add(kind, access, text);
    }
};

/* A positive integer member. */
bool positive(const xvalue *member, uint64_t *value)
{
    // Integers are accepted in signed or unsigned form: a signed 7 yields 7, while 0, -3 or a
    // value of another type returns false.
    int64_t s = 0;
    switch (tuzValueType(member)) {
    case XVALUE_UINT:
        return tuzValueGetUInt(member, value) && *value > 0;
    case XVALUE_INT:
        if (!tuzValueGetInt(member, &s) || s <= 0)
            return false;
        *value = static_cast<uint64_t>(s);
        return true;
    default:
        return false;
    }
}

/* A string member as bytes (a JSON string may hold NUL). */
bool stringView(const xvalue *member, xstrview *text)
{
    return member && tuzValueType(member) == XVALUE_STRING && tuzValueGetString(member, text);
}

// Declares, in this order, the command line for execution, a non-empty cwd for reading, and the
// two output files for writing. It stops at the first problem, which can leave earlier resources
// in the writer; the caller must go by the result, not by what the writer holds.
Derive describeCommand(Describer &d)
{
    char **argv = nullptr;
    size_t count = 0;
    if (!tarnArgsStringArray(d.args, "argv", &argv, &count, kMaxArgv))
        return Derive::kInvalid;
    tarn_text preview{};
    bool ok = true;
    // Arguments are joined with single spaces, and an empty one is shown as a pair of quotes so
    // that it stays visible: {"echo", "", "x"} becomes echo "" x.
    for (size_t i = 0; ok && i < count; i++)
        ok = (i == 0 || textAppendByte(&preview, ' ')) && textAppendString(&preview, *argv[i] ? argv[i] : "\"\"");
    freeStringArray(argv, count);
    // A failed append is tested first, because the preview is then incomplete and its size says
    // nothing about the limit.
    Derive result = !ok ? Derive::kMemory : preview.size > kMaxPreview ? Derive::kInvalid : Derive::kOk;
    if (result == Derive::kOk)
        result = d.add(TARN_RESOURCE_COMMAND, TARN_RESOURCE_ACCESS_EXECUTE, preview.data);
    textUnit(&preview);
    if (result != Derive::kOk)
        return result;

    const xvalue *cwdMember = tarnArgsMember(d.args, "cwd");
    xstrview cwd{"", 0};
    // The path goes on as a C string, so an embedded NUL would declare a shorter path than the
    // argument holds. A missing or empty cwd is accepted and declares nothing.
    if (cwdMember && (!stringView(cwdMember, &cwd) || memchr(cwd.Data, '\0', cwd.Size)))
        return Derive::kInvalid;
    if (cwd.Size && (result = d.add(TARN_RESOURCE_PATH, TARN_RESOURCE_ACCESS_READ, cwd.Data)) != Derive::kOk)
        return result;
    for (const char *name : {"stdout_path", "stderr_path"}) {
        const xvalue *member = tarnArgsMember(d.args, name);
        if (!member)
            continue;
        xstrview value{};
        // Unlike cwd, an output path that is present must not be empty. The library error is
        // cleared because the refusal is reported through Derive alone.
        if (!stringView(member, &value) || !value.Size || value.Size > kMaxOutputPath ||
            memchr(value.Data, '\0', value.Size) || !tuzUtf8Valid(value, nullptr)) {
            tuzClearError();
            return Derive::kInvalid;
        }
        tarn_text joined{};
        // A relative output path is taken from cwd: cwd "build" with "out.log" declares
        // "build/out.log". Absolute paths, paths starting with '@' and calls without a cwd keep
        // the path as given.
        bool asGiven = !cwd.Size || value.Data[0] == '/' || value.Data[0] == '@';
        ok = asGiven ? textAppend(&joined, value.Data, value.Size)
                     : textAppendFormat(&joined, "%s/%.*s", cwd.Data, static_cast<int>(value.Size), value.Data);
        // The prefix is tested on the joined path, so a cwd of "@results/a" with a plain file name
        // is refused as well as a direct "@results" path.
        result = !ok ? Derive::kMemory
                     : !strncmp(joined.data, "@results", 8) ? Derive::kInvalid
                                                            : d.add(TARN_RESOURCE_PATH, TARN_RESOURCE_ACCESS_WRITE,
                                                                    joined.data);
        textUnit(&joined);
        if (result != Derive::kOk)
            return result;
    }
    return Derive::kOk;
}

Derive describeProcess(Describer &d, tarn_resource_access access)
{
    uint64_t id = 0;
    if (!positive(tarnArgsMember(d.args, "task_id"), &id))
        return Derive::kInvalid;
    return d.addNumber(TARN_RESOURCE_PROCESS, access, id);
}

// Declares one process resource per id. A missing, empty or non-array task_ids is invalid, as is a
// single id that is not positive. With 65 valid ids the last add exceeds the writer's limit and
// the result is kWriter.
Derive describeWait(Describer &d)
{
    const xvalue *ids = tarnArgsMember(d.args, "task_ids");
    size_t count = ids && tuzValueType(ids) == XVALUE_ARRAY ? tuzValueCount(ids) : 0;
    if (!count)
        return Derive::kInvalid;
    for (size_t i = 0; i < count; i++) {
        uint64_t id = 0;
        if (!positive(tuzValueArrayGet(ids, i), &id))
            return Derive::kInvalid;
        if (Derive r = d.addNumber(TARN_RESOURCE_PROCESS, TARN_RESOURCE_ACCESS_READ, id); r != Derive::kOk)
            return r;
    }
    return Derive::kOk;
}

Derive describeRead(Describer &d)
{
    const char *path = tarnArgsString(d.args, "path");
    if (!path)
        return Derive::kInvalid;
    // The repaired path is declared when the repair yields one, otherwise the path as given. The
    // writer copies it before Owned frees the repaired string.
    Owned<char> repaired(tarnReadPathRepair(d.agent, path));
    return d.add(TARN_RESOURCE_PATH, TARN_RESOURCE_ACCESS_READ, repaired.p ? repaired.p : path);
}

// Maps a tool name to its describer. Names not listed fall through to the end and are described as
// a read of their path, so a new tool with other effects needs its own branch here.
Derive describe(Describer &d, const char *tool)
{
    if (!strcmp(tool, "exec") || !strcmp(tool, "spawn"))
        return describeCommand(d);
    // strcmp is non-zero for the two names other than status, so stdin and stop ask for control
    // while status asks for read access.
    if (!strcmp(tool, "status") || !strcmp(tool, "stdin") || !strcmp(tool, "stop"))
        return describeProcess(d, strcmp(tool, "status") ? TARN_RESOURCE_ACCESS_CONTROL : TARN_RESOURCE_ACCESS_READ);
    if (!strcmp(tool, "wait"))
        return describeWait(d);
    if (!strcmp(tool, "write") || !strcmp(tool, "edit")) {
        const char *path = tarnArgsString(d.args, "path");
        if (!path)
            return Derive::kInvalid;
        if (!strncmp(path, "@results", 8))
            return Derive::kPolicy;
        return d.add(TARN_RESOURCE_PATH, TARN_RESOURCE_ACCESS_WRITE, path);
    }
    if (!strcmp(tool, "agent")) {
        const char *name = tarnArgsString(d.args, "name");
        return name ? d.add(TARN_RESOURCE_AGENT, TARN_RESOURCE_ACCESS_EXECUTE, name) : Derive::kInvalid;
    }
    if (!strcmp(tool, "read"))
        return describeRead(d);
    // An absent path means the current directory. A path that is present but yields no string is
    // invalid and does not fall back to ".".
    const xvalue *member = tarnArgsMember(d.args, "path");
    const char *path = member ? tarnArgsString(d.args, "path") : ".";
    return path ? d.add(TARN_RESOURCE_PATH, TARN_RESOURCE_ACCESS_READ, path) : Derive::kInvalid;
}

// Accepts 1 to 48 lowercase letters, digits or hyphens: "my-data2" passes, "Data" and "a_b" do
// not. "results" is reserved, and a null alias counts as length 0.
bool aliasValid(const char *alias)
{
    size_t n = alias ? strlen(alias) : 0;
    if (n < 1 || n > kMaxAliasLength || !strcmp(alias, "results"))
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = alias[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    }
    return true;
}

/* Mounts, the scope and the external flag are fixed once the agent runs
 * or is bound; call under the state lock. */
bool configurationSealed(const tarn_agent *agent)
{
    return agent->running || agent->closing || agent->builtinRunsStarted > 0 || agent->executorBound;
}

}  // namespace

void permissionWriterInit(tarn_permission_resource_writer *writer)
{
    *writer = tarn_permission_resource_writer{};
    memcpy(writer->tag, kResourceTag, sizeof kResourceTag);
}

// Frees the text copies, then the array, and resets the writer. The reset also clears the tag and
// the count, so later adds are refused until permissionWriterInit runs again, and a second call
// finds no copies to free.
void permissionWriterUnit(tarn_permission_resource_writer *writer)
{
    if (!writer)
        return;
    for (size_t i = 0; i < writer->count; i++)
        tuzFree(const_cast<char *>(writer->resources[i].sResource));
    tuzFree(writer->resources);
    *writer = tarn_permission_resource_writer{};
}

}  // namespace tarn

using namespace tarn;

extern "C" {

bool tarnPermissionResourceWriterAdd(tarn_permission_resource_writer *pWriter, tarn_resource_kind eKind,
                                     tarn_resource_access uAccess, const char *sResource)
{
    if (!resourceWriterLive(pWriter))
        return false;
    // Access is a non-zero value that fits in six bits. Bad input is recorded in the writer, so it
    // fails the whole description even when the caller ignores the return value.
    if (eKind < TARN_RESOURCE_PATH || eKind > TARN_RESOURCE_AGENT || uAccess < 1 || uAccess > 63 || !sResource ||
        !*sResource)
        return resourceFail(pWriter, TARN_ERROR_INVALID_ARGUMENT, "invalid permission resource descriptor");
    size_t length = strlen(sResource);
    // textBytes never passes the limit, so the subtraction cannot wrap: with 16000 bytes used, a
    // text of up to 384 bytes still fits.
    if (pWriter->count >= kMaxResources || length > kMaxResourceBytes - pWriter->textBytes)
        return resourceFail(pWriter, TARN_ERROR_LIMIT, "permission resource descriptor limit was exceeded");
    if (pWriter->count == pWriter->capacity) {
        // Capacity grows 4, 8, 16, 32, 64 and so ends exactly at the resource limit.
        size_t capacity = pWriter->capacity ? pWriter->capacity * 2 : 4;
        if (capacity > kMaxResources)
            capacity = kMaxResources;
        void *grown = tuzRealloc(pWriter->resources, capacity * sizeof(tarn_permission_resource));
        if (!grown) {
            tuzClearError();
            return resourceFail(pWriter, TARN_ERROR_OUT_OF_MEMORY, "failed to copy permission resources");
        }
        // Stored before the text is copied, so the writer still owns the grown array if that copy
        // fails.
        pWriter->resources = static_cast<tarn_permission_resource *>(grown);
        pWriter->capacity = capacity;
    }
    char *copy = copyBytes(sResource, length);
    if (!copy) {
        tuzClearError();
        return resourceFail(pWriter, TARN_ERROR_OUT_OF_MEMORY, "failed to copy a permission resource");
    }
    // The count rises only once the copy exists, so permissionWriterUnit frees filled slots and no
    // others.
    pWriter->resources[pWriter->count++] = tarn_permission_resource{eKind, uAccess, copy};
    pWriter->textBytes += length;
    return true;
}

// Parses the arguments, lets describe fill the writer, and turns its Derive result into an error
// code and message. The writer stays with the caller, who releases it on failure too.
tarn_result tarnBuiltinDescribePermissions(void *pUserData, const tarn_tool_context *pContext,
                                           const char *sArgumentsJson, tarn_permission_resource_writer *pWriter,
                                           tarn_error *pError)
{
    tarnErrorInit(pError);
    const char *tool = pContext ? pContext->sToolName : nullptr;
    if (!tool || !*tool || !pWriter) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid builtin permission descriptor arguments");
        return TARN_RESULT_ERROR;
    }
    xvalue *args = tarnArgsParse(sArgumentsJson);
    if (!args) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT,
                     "tool arguments must be a JSON object before permission evaluation");
        return TARN_RESULT_ERROR;
    }
    tarn_agent *agent = static_cast<tarn_agent *>(pUserData);
    if (!agent)
        agent = pContext->pAgent;
    Describer d{agent, args, pWriter};
    Derive result = describe(d, tool);
    // The views and strings used by describe may point into args, so it is released only after
    // describe returns; the writer holds its own copies.
    tuzValueRelease(args);
    bool command = !strcmp(tool, "exec") || !strcmp(tool, "spawn");
    switch (result) {
    case Derive::kOk:
        return TARN_RESULT_OK;
    case Derive::kInvalid:
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, command ? kArgvRule : kUnderived);
        break;
    case Derive::kMemory:
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to prepare permission resources");
        break;
    case Derive::kPolicy:
        tarnErrorSet(pError, TARN_ERROR_POLICY, "result paths are read-only");
        break;
    case Derive::kWriter:
        // A writer that refused without recording a failure was not initialised, which is reported
        // as a context error.
        tarnErrorSet(pError, pWriter->failure.failed ? pWriter->failure.code : TARN_ERROR_CONTEXT,
                     pWriter->failure.failed ? pWriter->failure.message : "permission resource writer is unavailable");
        break;
    }
    return TARN_RESULT_ERROR;
}

tarn_file_scope *tarnFileScopeCreate(bool bAllowExternal)
{
    void *block = tuzCalloc(1, sizeof(tarn_file_scope));
    if (!block)
        return nullptr;
    // The zeroed block still needs its constructor run before the atomics are used. The single
    // reference belongs to the caller, who gives it back through tarnFileScopeRelease.
    auto *scope = new (block) tarn_file_scope();
    scope->refs.store(1);
    scope->allowExternal.store(bAllowExternal ? 1 : 0);
    return scope;
}

tarn_file_scope *tarnFileScopeRef(tarn_file_scope *pScope)
{
    if (pScope)
        refAdd(pScope->refs);
    return pScope;
}

void tarnFileScopeRelease(tarn_file_scope *pScope) { fileScopeRelease(pScope); }

// The flag is atomic and has no seal check, so it can change while agents sharing the scope are
// running, unlike the agent's own setting in tarnAgentAllowExternalPaths.
void tarnFileScopeSetExternal(tarn_file_scope *pScope, bool bAllow)
{
    if (pScope)
        pScope->allowExternal.exchange(bAllow ? 1 : 0);
}

bool tarnFileScopeExternal(const tarn_file_scope *pScope) { return pScope && pScope->allowExternal.load() != 0; }

// The agent takes its own reference and the caller keeps theirs. Attaching the same scope again
// works because the new reference is taken before the old one is dropped.
bool tarnAgentSetFileScope(tarn_agent *pAgent, tarn_file_scope *pScope, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pAgent || !pScope) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "agent or file scope is missing");
        return false;
    }
    tarn_file_scope *previous;
    {
        LockGuard guard(pAgent->stateLock);
        if (!guard.held || configurationSealed(pAgent)) {
            tarnErrorSet(pError, TARN_ERROR_CONTEXT, "attach file scope before executor binding or first run");
            return false;
        }
        previous = pAgent->fileScope;
        pAgent->fileScope = tarnFileScopeRef(pScope);
    }
    // Released after the lock is gone, so a last release does not free the scope under the state
    // lock.
    fileScopeRelease(previous);
    return true;
}

bool tarnAgentAllowExternalPaths(tarn_agent *pAgent, bool bAllow, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pAgent) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "agent is missing");
        return false;
    }
    LockGuard guard(pAgent->stateLock);
    if (!guard.held || configurationSealed(pAgent)) {
        tarnErrorSet(pError, TARN_ERROR_CONTEXT, "file scope must be configured before executor binding or the first run");
        return false;
    }
    pAgent->allowExternalPaths = bAllow;
    return true;
}

bool tarnAgentMountDirectory(tarn_agent *pAgent, const char *sAlias, const char *sDirectory, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pAgent) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "agent is missing");
        return false;
    }
    constexpr const char *kInvalid = "invalid file mount alias or directory";
    if (!aliasValid(sAlias) || !sDirectory || !*sDirectory) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, kInvalid);
        return false;
    }
    // Resolving the path, checking the directory and copying the alias happen before the lock, so
    // the state lock is not held during file system work.
    Owned<char> real(tuzPathReal(sDirectory));
    xfileinfo info;
    bool exists = false;
    if (!real.p || !tuzFileStatQuiet(real.p, false, &exists, &info) || !exists ||
        info.Type != XFILE_TYPE_DIRECTORY) {
        // Memory exhaustion is told apart from a bad directory by the kind of the library error,
        // which must be read before it is cleared.
        const xerror *cause = tuzGetError();
        bool memory = cause && tuzErrorKind(cause) == XERR_MEMORY;
        tuzClearError();
        tarnErrorSet(pError, memory ? TARN_ERROR_OUT_OF_MEMORY : TARN_ERROR_INVALID_ARGUMENT,
                     memory ? "cannot copy file mount" : kInvalid);
        return false;
    }
    Owned<char> alias(copyString(sAlias));
    if (!alias.p) {
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "cannot copy file mount");
        return false;
    }
    LockGuard guard(pAgent->stateLock);
    if (!guard.held || configurationSealed(pAgent)) {
        tarnErrorSet(pError, TARN_ERROR_CONTEXT, "file mounts must be configured before executor binding or the first run");
        return false;
    }
    for (size_t i = 0; i < pAgent->mountCount; i++) {
        if (!strcmp(pAgent->mounts[i].alias, sAlias)) {
            tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "duplicate file mount alias");
            return false;
        }
    }
    if (pAgent->mountCount >= kMaxMounts) {
        tarnErrorSet(pError, TARN_ERROR_LIMIT, "file mount limit exceeded");
        return false;
    }
    // Ownership of both strings passes to the table here. On the earlier returns Owned frees them,
    // after the guard declared later has let go of the lock.
    pAgent->mounts[pAgent->mountCount++] = Mount{alias.take(), real.take()};
    return true;
}

}  // extern "C"
