/* The file steps write and edit share: line-ending conversion, bounded
 * whole-file reads, and creating, replacing and appending files through the
 * anchor that holds the resolved path, so a link swapped into the tree
 * after resolution cannot lead a write outside it. */
#include "files_internal.h"

#include <errno.h>

namespace tarn {

namespace {

constexpr uint32_t kNewFileMode = 0666;
constexpr uint32_t kNewDirectoryMode = 0777;

/* The parent part of a relative path and its last component. */
struct Split {
    Owned<char> parent; /* NULL: the anchor itself */
    // Borrowed from the path given to splitPath, which must outlive this struct.
    const char *name;
};

// Splits at the last slash: "a/b/c.txt" gives parent "a/b" and name "c.txt", while "c.txt" leaves
// the parent null. False means the parent could not be copied.
bool splitPath(const char *relative, Split *split)
{
    const char *slash = strrchr(relative, '/');
    split->name = slash ? slash + 1 : relative;
    if (!slash)
        return true;
    split->parent.p = copyBytes(relative, static_cast<size_t>(slash - relative));
    return split->parent.p != nullptr;
}

// Opens the directory that holds the target, so that later steps work on a single name inside it.
// The caller closes the returned root.
xroot *parentOpen(AnchoredPath &path, Split *split)
{
    if (!splitPath(path.relative, split)) {
        tuzSetErrorKind(XERR_MEMORY);
        return nullptr;
    }
    // A trailing slash, as in "a/b/", leaves an empty name, which cannot be a file.
    if (!*split->name || !strcmp(split->name, ".")) {
        tuzSetErrorInfo(XERR_TYPE, "tarn", 0, "the path names a directory");
        return nullptr;
    }
    return tuzRootOpenIn(path.anchor, split->parent.p ? split->parent.p : ".");
}

// Reads the pending error, so it must be called before that error is cleared or taken.
bool existsError()
{
    const xerror *e = tuzGetError();
    return e && (tuzErrorKind(e) == XERR_EXISTS || tuzErrorSystemCode(e) == EEXIST);
}

}  // namespace

// The user data wins over the context's agent. A null return goes with an error set in every case,
// including when an agent was found but there is no output.
tarn_agent *toolAgent(void *userData, const tarn_tool_context *context, const tarn_tool_output *output,
                      tarn_error *error)
{
    tarnErrorInit(error);
    tarn_agent *agent = userData ? static_cast<tarn_agent *>(userData) : context ? context->pAgent : nullptr;
    if (!agent || !output)
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "file tool needs an agent and an output");
    return output ? agent : nullptr;
}

// Returns null on success, otherwise a message for the caller to show. The message can live in
// scratch. The results check comes first, on the path as typed, before it is resolved.
const char *writeTargetOpen(tarn_agent *agent, const char *path, AnchoredPath *target, tarn_error *scratch)
{
    if (resultsPathNamed(path))
        return kResultsReadOnly;
    target->resolved.p = tarnAgentResolvePath(agent, path, scratch);
    if (!target->resolved.p)
        return scratch->sMessage[0] ? scratch->sMessage : "path denied";
    if (!target->open(agent, target->resolved.p)) {
        tuzClearError();
        return "path denied";
    }
    return nullptr;
}

bool resultsPathNamed(const char *path)
{
    // Matches "@results" and "@results/x" but not "@results2". path[8] is read only after eight
    // characters have matched, so short paths are not overrun.
    return !strncmp(path, "@results", 8) && (path[8] == '\0' || path[8] == '/');
}

bool crlfDominant(const char *data, size_t size)
{
    size_t crlf = 0, bare = 0;
    for (const char *p = static_cast<const char *>(memchr(data, '\n', size)); p;
         p = static_cast<const char *>(memchr(p + 1, '\n', size - static_cast<size_t>(p + 1 - data)))) {
        // The p > data test keeps a newline in the first byte from looking in front of the buffer.
        if (p > data && p[-1] == '\r')
            crlf++;
        else
            bare++;
    }
    // Strictly more is required: "a\r\nb\n" has one of each and counts as LF.
    return crlf > bare;
}

bool lfNormalize(tarn_text *out, const char *data, size_t size) { return eolStore(out, data, size, false); }

// Appends data to out with each newline rewritten as LF or CRLF. Existing CRLF pairs are
// recognised, so they are not doubled, and a carriage return that is not directly before a newline
// is kept.
bool eolStore(tarn_text *out, const char *data, size_t size, bool crlf)
{
    size_t lines = 0;
    for (const char *p = data; (p = static_cast<const char *>(memchr(p, '\n', size - (p - data)))); p++)
        lines++;
    // Each newline can gain at most one byte, so this reserve covers the whole result and the
    // appends below never reallocate. The empty append gives out a terminated buffer even when
    // size is 0.
    if (!textReserve(out, size + (crlf ? lines : 0)) || !textAppend(out, "", 0))
        return false;
    size_t start = 0;
    for (size_t i = 0; i < size; i++) {
        if (data[i] != '\n')
            continue;
        // The i > start test confines the look-back to the current line. For "\n\n" the second
        // line is empty, so nothing before it is examined.
        size_t end = i > start && data[i - 1] == '\r' ? i - 1 : i;
        if (!textAppend(out, data + start, end - start) || (crlf && !textAppendByte(out, '\r')) ||
            !textAppendByte(out, '\n'))
            return false;
        start = i + 1;
    }
    return textAppend(out, data + start, size - start);
}

bool AnchoredPath::open(tarn_agent *agent, const char *resolved)
{
    anchor = agentPathAnchor(agent, resolved, &relative);
    if (!anchor)
        tuzSetErrorInfo(XERR_PERMISSION, "tarn", 0, "no workspace anchor holds the path");
    return anchor != nullptr;
}

// Any failed lookup counts as absent, not just a missing file, and its error is dropped.
bool anchoredExists(AnchoredPath &path, xfileinfo *info)
{
    if (tuzRootStat(path.anchor, path.relative, false, info))
        return true;
    tuzClearError();
    return false;
}

xfile *anchoredOpenRead(AnchoredPath &path)
{
    xfileinfo info;
    // Checking the type before opening matters for something like a FIFO, where opening for
    // reading can block.
    if (!tuzRootStat(path.anchor, path.relative, true, &info))
        return nullptr;
    if (info.Type != XFILE_TYPE_FILE) {
        tuzSetErrorInfo(XERR_TYPE, "tarn", 0, "not a regular file");
        return nullptr;
    }
    xfileoptions options;
    tuzFileOptionsInit(&options);
    options.Flags = XFILE_READ;
    xfile *file = tuzRootFileOpen(path.anchor, path.relative, &options);
    // The path can change between the lookup and the open, so the type is checked again on the
    // open handle.
    if (file && (!tuzFileStat(file, &info) || info.Type != XFILE_TYPE_FILE)) {
        tuzClose(file);
        tuzSetErrorInfo(XERR_TYPE, "tarn", 0, "not a regular file");
        return nullptr;
    }
    return file;
}

// Creates each missing directory above the target, from the top down. *created ends up describing
// the last parent: for "a/b/c.txt" with "a" present and "b" missing it is true. A path without a
// slash needs nothing and succeeds.
bool anchoredParentsCreate(AnchoredPath &path, bool *created)
{
    *created = false;
    Owned<char> prefix(copyString(path.relative));
    if (!prefix.p) {
        tuzSetErrorKind(XERR_MEMORY);
        return false;
    }
    // The copy is cut at each slash in turn, so prefix reads "a", then "a/b"; the slash is put
    // back before the search moves on.
    for (char *slash = strchr(prefix.p, '/'); slash; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        xfileinfo info;
        bool present = tuzRootStat(path.anchor, prefix.p, true, &info);
        if (!present) {
            tuzClearError();
            if (!tuzRootDirCreate(path.anchor, prefix.p, kNewDirectoryMode)) {
                // Another process may create the directory between the lookup and this call, so
                // "already exists" is not a failure.
                if (!existsError())
                    return false;
                tuzClearError();
            }
            *created = true;
        } else {
            *created = false;
            if (info.Type != XFILE_TYPE_DIRECTORY) {
                tuzSetErrorInfo(XERR_TYPE, "tarn", 0, "a parent is not a directory");
                return false;
            }
        }
        *slash = '/';
    }
    return true;
}

// Writes the bytes to a temporary file in the target's own directory and renames it into place, so
// the target name never shows partial content. *exists becomes true only when noReplace is set and
// the target is already there.
bool anchoredPublish(AnchoredPath &path, const void *bytes, size_t size, bool noReplace, bool *exists)
{
    *exists = false;
    Split split;
    xroot *dir = parentOpen(path, &split);
    if (!dir)
        return false;
    xfileinfo info;
    bool present = tuzRootStat(dir, split.name, false, &info);
    if (!present)
        tuzClearError();
    if (present && noReplace) {
        *exists = true;
        tuzRootClose(dir);
        return false;
    }
    // Without this, replacing could swap a link or other special entry for a plain file.
    if (present && info.Type != XFILE_TYPE_FILE) {
        tuzSetErrorInfo(XERR_TYPE, "tarn", 0, "the target is not a regular file");
        tuzRootClose(dir);
        return false;
    }
    char temporary[48];
    bool ok = temporaryWrite(dir, bytes, size, temporary, nullptr, nullptr, kNewFileMode);
    // The mode is set while the file still has its temporary name, so the target never appears
    // with the wrong one. The mask keeps only permission bits: 0100644 becomes 0644. With
    // noReplace the rename itself refuses a target that appeared after the lookup.
    if (ok) {
        /* A replaced file keeps its mode; a new one gets the umask's. */
        ok = (!present || tuzRootSetMode(dir, temporary, true, info.Mode & 07777)) &&
             tuzRootFileRename(dir, temporary, split.name, !noReplace);
        if (!ok) {
            *exists = noReplace && existsError();
            // Removing the temporary file may raise an error of its own, so the rename's error is
            // set aside first and put back afterwards. existsError has to run before it is taken.
            xerror *kept = tuzTakeError();
            tuzRootRemove(dir, temporary);
            tuzSetErrorTake(kept);
        }
    }
    tuzRootClose(dir);
    return ok;
}

// Appends in place, without a temporary file, so a failed write can leave part of the bytes
// behind. Parents must already exist; a size of 0 still creates the file.
bool anchoredAppend(AnchoredPath &path, const void *bytes, size_t size)
{
    xfileoptions options;
    tuzFileOptionsInit(&options);
    options.Flags = XFILE_WRITE | XFILE_CREATE | XFILE_APPEND | XFILE_NOFOLLOW;
    options.Mode = kNewFileMode;
    xfile *file = tuzRootFileOpen(path.anchor, path.relative, &options);
    if (!file)
        return false;
    size_t written = 0;
    bool ok = !size || tuzWriteFull(file, bytes, size, &written);
    // Closing comes first in the expression so that the handle is released even after a failed
    // write, and a failed close also counts as failure.
    return tuzClose(file) && ok;
}

// Returns 1 when read, 0 when over the limit, with no error set, and -1 on failure. out must be
// initialised, since its old buffer is freed on success; otherwise it is untouched.
int wholeFileRead(xfile *file, tarn_text *out)
{
    uint64_t size = 0;
    if (!tuzFileSize(file, &size))
        return -1;
    if (size > kWholeFileLimit)
        return 0;
    char *buffer = static_cast<char *>(tuzMalloc(static_cast<size_t>(size) + 1));
    if (!buffer) {
        tuzSetErrorKind(XERR_MEMORY);
        return -1;
    }
    size_t read = 0;
    if (size && (!tuzReadAtFull(file, 0, buffer, static_cast<size_t>(size), &read) || read != size)) {
        tuzFree(buffer);
        // A short read may leave no error behind, as when the file shrank after its size was
        // taken, so one is supplied.
        if (!tuzGetError())
            tuzSetErrorInfo(XERR_IO, "tarn", 0, "the file changed while it was read");
        return -1;
    }
    buffer[size] = '\0';
    textUnit(out);
    out->data = buffer;
    out->size = static_cast<size_t>(size);
    // Capacity includes the terminator, as reserve expects, so out can be appended to afterwards.
    out->capacity = static_cast<size_t>(size) + 1;
    return 1;
}

}  // namespace tarn
