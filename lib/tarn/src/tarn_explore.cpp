/* The exploration engine: listings, the bounded walk, the statuses and the
 * scan note; the discovery root and display paths; the ls tool and the
 * directory listing the read tool shows. */
#include "explore_internal.h"

#include <tuz/error.h>
#include <tuz/path.h>
#include <tuz/time.h>

#include <algorithm>

namespace tarn {

namespace {

// Names are compared whole and with case. Only the walk skips these directories; a plain listing
// still shows them. The dotted ones count as ignored only when hidden entries are walked, because
// walkDirectory drops hidden names earlier.
constexpr const char *kIgnoredDirectories[] = {".git", ".svn",        ".hg",         "node_modules",
                                               "__pycache__", ".venv", "venv", ".tox", ".mypy_cache",
                                               ".pytest_cache", "target"};

bool ignoredDirectory(const char *name)
{
    for (const char *ignored : kIgnoredDirectories)
        if (!strcmp(name, ignored))
            return true;
    return false;
}

/* Grows an array of T to hold one more; false when memory runs out. */
template <class T> bool reserveOne(T *&items, size_t count, size_t &capacity)
{
    // Capacity goes 0, 64, 128 and so on. If growing fails, items and capacity are unchanged, so
    // the caller still owns a valid array and frees it as usual.
    if (count < capacity)
        return true;
    size_t next = capacity ? capacity * 2 : 64;
    T *grown = static_cast<T *>(tuzRealloc(items, next * sizeof(T)));
    if (!grown) {
        tuzClearError();
        return false;
    }
    items = grown;
    capacity = next;
    return true;
}

/* Appends the string and its NUL; *offset receives where it starts. */
bool arenaAdd(tarn_text *arena, const char *data, size_t size, size_t *offset)
{
    *offset = arena->size;
    return textAppend(arena, data, size) && textAppendByte(arena, '\0');
}

// Only shortens: size must not exceed the current length. It undoes pathPush after an entry has
// been handled.
void truncateText(tarn_text *text, size_t size)
{
    text->size = size;
    if (text->data)
        text->data[size] = '\0';
}

/* Base + "/" + name, or the name alone when base is empty. */
bool pathPush(tarn_text *text, const char *name, size_t length)
{
    // No second slash is added after one that is already there: "/" and "a" give "/a", "src" and
    // "a" give "src/a", and an empty text gives "a".
    if (text->size && text->data[text->size - 1] != '/' && !textAppendByte(text, '/'))
        return false;
    return textAppend(text, name, length);
}

const char *typeWord(xfiletype type)
{
    switch (type) {
    case XFILE_TYPE_FILE:
        return "file";
    case XFILE_TYPE_DIRECTORY:
        return "dir";
    case XFILE_TYPE_LINK:
        return "link";
    case XFILE_TYPE_FIFO:
        return "fifo";
    case XFILE_TYPE_SOCKET:
        return "socket";
    case XFILE_TYPE_DEVICE:
        return "device";
    default:
        return "other";
    }
}

// The suffix for the short listing: FIFOs, sockets, devices and unknown types share "?", while the
// long mode tells the first three apart through typeWord.
const char *typeSuffix(xfiletype type)
{
    switch (type) {
    case XFILE_TYPE_FILE:
        return "";
    case XFILE_TYPE_DIRECTORY:
        return "/";
    case XFILE_TYPE_LINK:
        return "@";
    default:
        return "?";
    }
}

// Writes the type, size and time, each ended by a tab, in front of the name. A value the directory
// read did not supply becomes "-", so the number of columns stays the same for each line.
bool longColumns(tarn_text *out, const ExploreEntry &entry)
{
    if (!textAppendFormat(out, "%s\t", typeWord(entry.type)))
        return false;
    bool ok = (entry.available & XFILE_INFO_SIZE)
                  ? textAppendFormat(out, "%llu\t", static_cast<unsigned long long>(entry.size))
                  : textAppendString(out, "-\t");
    int64_t ms = 0;
    // The time is printed in microseconds: 1500 ms since the epoch is written as 1500000. A
    // conversion that fails falls back to "-" and its error is cleared, so it does not fail the
    // listing.
    bool timed = (entry.available & XFILE_INFO_MODIFY_TIME) && tuzTimeToUnixMs(entry.modified, &ms);
    if (!timed)
        tuzClearError();
    return ok && (timed ? textAppendFormat(out, "%lld\t", static_cast<long long>(ms) * 1000)
                        : textAppendString(out, "-\t"));
}

/* The listing lines, then the empty, truncation and invalid-name notes. */
bool listingReport(tarn_text *out, const ExploreListing &listing, bool longMode, bool all, size_t max,
                   bool truncationNote)
{
    size_t shown = 0;
    bool leftOver = false;
    for (size_t i = 0; i < listing.count; i++) {
        const ExploreEntry &entry = listing.entries[i];
        const char *name = listingName(listing, entry);
        if (name[0] == '.' && !all)
            continue;
        // The check comes after the hidden filter and before printing, so leftOver is set only
        // when one more visible entry exists. With max 2, two visible entries give no note and
        // three give "shown=2".
        if (shown == max) {
            leftOver = true;
            break;
        }
        if (longMode && !longColumns(out, entry))
            return false;
        if (!textAppendFormat(out, "%s%s\n", name, typeSuffix(entry.type)))
            return false;
        shown++;
    }
    // A directory holding nothing but hidden entries also gets this line when all is off, because
    // only printed entries are counted.
    if (!shown && !textAppendString(out, "(empty directory)\n"))
        return false;
    if (leftOver && truncationNote &&
        !textAppendFormat(out, "[truncated: shown=%llu entries]\n", static_cast<unsigned long long>(max)))
        return false;
    return !listing.invalidNames || textAppendFormat(out, "[skipped: invalid_utf8_names=%zu]\n", listing.invalidNames);
}

// One position of the walk in three spellings that grow and shrink together: native opens
// directories, relative is what patterns are matched against, and display is what the user sees.
// All levels of the recursion share a single frame.
struct WalkFrame {
    tarn_text native;
    tarn_text relative;
    tarn_text display;
};

int walkCollect(ExploreWalk *walk, WalkFrame &frame)
{
    // Setting limited marks this as a planned stop. tarnExploreWalk later turns it into success
    // with the files found so far.
    if (walk->fileCount >= kExploreMaxFiles) {
        walk->limited = true;
        return kExploreLimit;
    }
    if (!reserveOne(walk->files, walk->fileCount, walk->fileCapacity))
        return kExploreNoMemory;
    // The slot is filled before fileCount is raised, so a failed append leaves a half-written
    // entry that is never counted. Offsets are stored because the paths buffer may move as it
    // grows.
    ExploreFile &file = walk->files[walk->fileCount];
    if (!arenaAdd(&walk->paths, frame.native.data, frame.native.size, &file.nativeOffset) ||
        !arenaAdd(&walk->paths, frame.relative.data, frame.relative.size, &file.relativeOffset) ||
        !arenaAdd(&walk->paths, frame.display.data ? frame.display.data : "", frame.display.size,
                  &file.displayOffset))
        return kExploreNoMemory;
    file.displayLength = frame.display.size;
    walk->fileCount++;
    return kExploreOk;
}

// Lists one directory and recurses into its subdirectories. The root has depth 0, so with maxDepth
// 1 the file "a/f" is found, while the directory "a/b" is only counted in depthLimited. Any status
// other than kExploreOk ends the whole walk.
int walkDirectory(ExploreWalk *walk, WalkFrame &frame, uint32_t depth)
{
    if (walk->limited)
        return kExploreLimit;
    if (int status = explorePoll(walk->context))
        return status;
    if (walk->directoriesListed >= kExploreMaxDirectories) {
        walk->limited = true;
        return kExploreLimit;
    }
    walk->directoriesListed++;
    ExploreListing listing{};
    // The listing is read in full and the directory closed again before any recursion, so deep
    // trees do not hold one open handle per level.
    int status = tarnExploreListDir(frame.native.data, walk->context, &listing);
    // Added before the status is looked at, because tarnExploreListDir keeps this count even when
    // it fails.
    walk->invalidUtf8Names += listing.invalidNames;
    for (size_t i = 0; status == kExploreOk && i < listing.count; i++) {
        // Hidden entries count towards the limit too, since the check comes before they are
        // filtered out.
        if (++walk->entriesVisited > kExploreMaxEntries) {
            walk->limited = true;
            status = kExploreLimit;
            break;
        }
        if ((status = explorePoll(walk->context)))
            break;
        const ExploreEntry &entry = listing.entries[i];
        const char *name = listingName(listing, entry);
        if (name[0] == '.' && !walk->hidden)
            continue;
        // The lengths before the name is pushed; all three texts are cut back to them once the
        // entry, including a whole subtree, is done.
        size_t marks[3] = {frame.native.size, frame.relative.size, frame.display.size};
        if (!pathPush(&frame.native, name, entry.nameLength) ||
            !pathPush(&frame.relative, name, entry.nameLength) ||
            !pathPush(&frame.display, name, entry.nameLength)) {
            // Leaving without cutting the texts back is fine here: running out of memory ends the
            // walk, and the frame is not used for another entry.
            status = kExploreNoMemory;
            break;
        }
        if (entry.type == XFILE_TYPE_DIRECTORY) {
            if (ignoredDirectory(name))
                walk->ignoredDirs++;
            else if (depth < walk->maxDepth)
                status = walkDirectory(walk, frame, depth + 1);
            else
                walk->depthLimited++;
        } else if (entry.type == XFILE_TYPE_FILE) {
            status = walkCollect(walk, frame);
        } else if (entry.type == XFILE_TYPE_LINK) {
            // Links are counted but not followed, so a link to a parent directory cannot make the
            // walk run in circles.
            walk->links++;
        } else {
            walk->special++;
        }
        truncateText(&frame.native, marks[0]);
        truncateText(&frame.relative, marks[1]);
        truncateText(&frame.display, marks[2]);
    }
    // Reached from each way out of the loop, so the listing is freed on errors and limits as well.
    listingUnit(&listing);
    return status;
}

// The caller must hold the agent's stateLock. A present artifact store takes precedence over the
// configured directory.
const char *artifactRootLocked(const tarn_agent *agent)
{
    return agent->artifactStore ? agent->artifactStore->displayPath : agent->artifactDirectoryAbsolute;
}

/* The directory a tool path is relative to: the workspace, a mount's
 * directory or the results directory; NULL for an unknown alias. */
const char *discoveryBase(tarn_agent *agent, const char *path)
{
    LockGuard guard(agent->stateLock);
    if (path[0] != '@')
        return agent->workspaceRoot;
    const char *slash = strchr(path, '/');
    // The alias length leaves out the "@": both "@results" and "@results/logs" give 7. Comparing
    // the length as well as the bytes keeps "@res" from matching "results".
    size_t length = slash ? static_cast<size_t>(slash - path - 1) : strlen(path + 1);
    // Tested before the mounts, so "results" names the results directory even if a mount uses that
    // alias.
    if (length == 7 && !strncmp(path + 1, "results", 7))
        return artifactRootLocked(agent);
    for (size_t i = 0; i < agent->mountCount; i++) {
        const char *alias = agent->mounts[i].alias;
        if (strlen(alias) == length && !strncmp(path + 1, alias, length))
            return agent->mounts[i].directory;
    }
    return nullptr;
}

/* "@name" plus the rest of path below base, when base holds it. */
bool aliasDisplay(tarn_text *out, const char *base, const char *name, const char *path, bool *done)
{
    // Returning true with done untouched means "not below this base", which lets the caller try
    // the next one. False is left for a failed append.
    if (!base || !pathContains(base, path))
        return true;
    // With base "/data/out" and name "results", "/data/out/a.txt" becomes "@results/a.txt" and the
    // base itself becomes "@results".
    const char *rest = path + strlen(base);
    while (*rest == '/')
        rest++;
    *done = true;
    return textAppendFormat(out, *rest ? "@%s/%s" : "@%s", name, rest);
}

}  // namespace

// The listing is left empty, so it can be released again or reused.
void listingUnit(ExploreListing *listing)
{
    tuzFree(listing->entries);
    textUnit(&listing->names);
    *listing = ExploreListing{};
}

// Frees the files and their path texts but leaves the counters, such as links and ignoredDirs, as
// they are. Pointers from walkRelative and walkDisplay must not be used afterwards.
void walkUnit(ExploreWalk *walk)
{
    tuzFree(walk->files);
    walk->files = nullptr;
    walk->fileCount = walk->fileCapacity = 0;
    textUnit(&walk->paths);
}

// Cancellation is tested first, so it wins when the deadline has passed too. A deadline of 0 means
// none. Callers use the result directly as a condition, which relies on kExploreOk being zero.
ExploreStatus explorePoll(const tarn_tool_context *context)
{
    if (!context)
        return kExploreOk;
    if (context->pCancel && tuzCancelRequested(context->pCancel))
        return kExploreCancelled;
    if (context->uDeadline && povaDeadlineExpired(context->uDeadline))
        return kExploreDeadline;
    return kExploreOk;
}

tarn_result exploreFinish(tarn_tool_output *output, tarn_text *text, tarn_error *error)
{
    // An untouched text may have no buffer, so appending nothing gives it one before its data is
    // used as a string. The text is released on success and failure alike, and the caller must not
    // use it afterwards.
    bool stored = (text->data || textAppend(text, "", 0)) && tarnToolOutputSet(output, true, text->data);
    textUnit(text);
    if (stored)
        return TARN_RESULT_OK;
    tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, kExploreNoMemoryText);
    return TARN_RESULT_ERROR;
}

// For problems the model can correct, such as a bad argument: the message goes into the tool
// output and not into a tarn_error.
tarn_result exploreRefuse(tarn_tool_output *output, const char *message)
{
    return tarnToolOutputFail(output, message);
}

bool exploreArguments(const char *json, xvalue **args, char **pattern, tarn_tool_output *output, tarn_error *error,
                      tarn_result *result)
{
    *args = tarnArgsParse(json);
    // On false, *result is already set and there is nothing for the caller to release. On true the
    // caller owns *args and must pass them on to exploreTarget.
    if (!*args) {
        *result = exploreRefuse(output, kExploreBadArguments);
        return false;
    }
    if (!pattern)
        return true;
    // The pattern is copied because exploreTarget releases the arguments before the pattern is
    // used. A missing pattern is no failure here: *pattern becomes null and the caller decides.
    const char *given = tarnArgsString(*args, "pattern");
    *pattern = given ? copyString(given) : nullptr;
    if (!given || *pattern)
        return true;
    tuzValueRelease(*args);
    *result = tarnExploreStatus(kExploreNoMemory, nullptr, error);
    return false;
}

// Checks and resolves the "path" argument, "." when absent. It releases args on each way out, so
// callers pass an earlier refusal in here instead of returning early. A null return means *result
// is set; otherwise the caller owns the returned path.
char *exploreTarget(tarn_agent *agent, xvalue *args, const char *refusal, bool fileAccepted,
                    tarn_tool_output *output, xfileinfo *info, tarn_result *result)
{
    char *resolved = nullptr;
    // Declared at function level because refusal may point into its message, which has to live
    // until exploreRefuse runs below.
    tarn_error scratch;
    tarnErrorInit(&scratch);
    if (!refusal) {
        const char *path = tarnArgsString(args, "path");
        resolved = tarnExploreResolveRoot(agent, path ? path : ".", &scratch);
        if (!resolved)
            refusal = scratch.sMessage[0] ? scratch.sMessage : "path denied";
    }
    // Not earlier, since path points into the arguments while it is being resolved.
    tuzValueRelease(args);
    if (resolved) {
        bool exists = false;
        // A failed stat is treated like a missing file: exists decides below, and the refusal text
        // replaces the cleared error.
        if (!tuzFileStatQuiet(resolved, false, &exists, info))
            tuzClearError();
        bool accepted = exists && (info->Type == XFILE_TYPE_DIRECTORY || (fileAccepted && info->Type == XFILE_TYPE_FILE));
        if (!accepted)
            refusal = fileAccepted ? "path must be a regular file or directory, not a symbolic link"
                                   : "path is not a directory or is a symbolic link";
    }
    if (!refusal) {
        *result = TARN_RESULT_OK;
        return resolved;
    }
    tuzFree(resolved);
    *result = exploreRefuse(output, refusal);
    return nullptr;
}

void walkBegin(ExploreWalk *walk, bool hidden, uint64_t maxDepth, const tarn_tool_context *context)
{
    *walk = ExploreWalk{};
    walk->hidden = hidden;
    // The cast would cut off large values, so callers must check the range first; the glob tool
    // admits 1 to 64.
    walk->maxDepth = static_cast<uint32_t>(maxDepth);
    walk->context = context;
}

}  // namespace tarn

using namespace tarn;

extern "C" {

// Reads one directory into a list sorted by name. On success the caller releases it with
// listingUnit; on failure it comes back empty except for invalidNames, so releasing it is
// optional.
int tarnExploreListDir(const char *sPath, const tarn_tool_context *pContext, ExploreListing *pListing)
{
    *pListing = ExploreListing{};
    xdir *dir = tuzDirOpen(sPath, 0);
    if (!dir) {
        tuzClearError();
        return kExploreIo;
    }
    int status = kExploreOk;
    size_t seen = 0;
    for (;;) {
        if ((status = explorePoll(pContext)))
            break;
        xdirentry entry;
        xdirnext next = tuzDirNext(dir, &entry);
        if (next == XDIR_NEXT_END)
            break;
        if (next == XDIR_NEXT_ERROR) {
            tuzClearError();
            status = kExploreIo;
            break;
        }
        // Invalid names count as well. Going over the maximum fails the listing instead of cutting
        // it short, as directory order is arbitrary and a cut would keep a random part.
        if (++seen > kExploreMaxListing) {
            status = kExploreLimit;
            break;
        }
        const char *name = entry.Name.Data;
        size_t length = entry.Name.Size;
        // Names are handled as NUL-terminated strings from here on, so one with an embedded NUL
        // would be cut short. Such names, empty ones and those not flagged as UTF-8 are counted
        // and skipped.
        if (!length || memchr(name, '\0', length) || !(entry.Flags & XDIR_ENTRY_UTF8)) {
            pListing->invalidNames++;
            continue;
        }
        if (!reserveOne(pListing->entries, pListing->count, pListing->capacity)) {
            status = kExploreNoMemory;
            break;
        }
        ExploreEntry &kept = pListing->entries[pListing->count];
        if (!arenaAdd(&pListing->names, name, length, &kept.nameOffset)) {
            status = kExploreNoMemory;
            break;
        }
        kept.nameLength = length;
        kept.type = entry.Info.Type;
        kept.available = entry.Info.Available;
        kept.size = entry.Info.Size;
        kept.modified = entry.Info.Modified;
        pListing->count++;
    }
    if (!tuzDirClose(dir))
        tuzClearError();
    if (status != kExploreOk) {
        // listingUnit clears the whole structure, so the count is saved around it for
        // walkDirectory to add up.
        size_t invalid = pListing->invalidNames;
        listingUnit(pListing);
        pListing->invalidNames = invalid;
        return status;
    }
    // Taken after the last append, so the buffer no longer moves while the sort reads from it. The
    // order is by bytes: "B" comes before "a".
    const char *names = pListing->names.data;
    std::sort(pListing->entries, pListing->entries + pListing->count,
              [names](const ExploreEntry &a, const ExploreEntry &b) {
                  return strcmp(names + a.nameOffset, names + b.nameOffset) < 0;
              });
    return kExploreOk;
}

// Runs a walk prepared by walkBegin and sorts what it found. The files stay with pWalk on failure
// too, so the caller must call walkUnit in either case.
int tarnExploreWalk(ExploreWalk *pWalk, const char *sNativeRoot, const char *sDisplayRoot)
{
    WalkFrame frame{};
    // Stands for a failed append, since the walk itself replaces this status only when all three
    // texts could be started.
    int status = kExploreNoMemory;
    if (textAppendString(&frame.native, sNativeRoot) && textAppend(&frame.relative, "", 0) &&
        textAppend(&frame.display, sDisplayRoot ? sDisplayRoot : "", sDisplayRoot ? strlen(sDisplayRoot) : 0))
        status = walkDirectory(pWalk, frame, 0);
    textUnit(&frame.native);
    textUnit(&frame.relative);
    textUnit(&frame.display);
    // The walk's own limits set limited and still give a usable partial result. A single directory
    // with too many entries returns the same status without setting the flag, and that remains an
    // error.
    if (status == kExploreLimit && pWalk->limited)
        status = kExploreOk;
    if (status != kExploreOk)
        return status;
    const char *paths = pWalk->paths.data;
    // Whole paths are compared by bytes, so "a.c" sorts before "a/b" because "." is lower than
    // "/".
    std::sort(pWalk->files, pWalk->files + pWalk->fileCount, [paths](const ExploreFile &a, const ExploreFile &b) {
        return strcmp(paths + a.displayOffset, paths + b.displayOffset) < 0;
    });
    return kExploreOk;
}

// Turns an internal status into the public result and error. The caller's sMessage is used only in
// the default branch, which covers I/O failures; the other cases have fixed texts.
tarn_result tarnExploreStatus(int iStatus, const char *sMessage, tarn_error *pError)
{
    switch (iStatus) {
    case kExploreOk:
        tarnErrorInit(pError);
        return TARN_RESULT_OK;
    case kExploreNoMemory:
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, kExploreNoMemoryText);
        return TARN_RESULT_ERROR;
    case kExploreCancelled:
        tarnErrorSet(pError, TARN_ERROR_CANCELLED, "filesystem discovery was cancelled");
        return TARN_RESULT_CANCELLED;
    case kExploreDeadline:
        tarnErrorSet(pError, TARN_ERROR_TIMEOUT, "filesystem discovery exceeded its deadline");
        return TARN_RESULT_TIMEOUT;
    case kExplorePattern:
        tarnErrorSet(pError, TARN_ERROR_TOOL, "regular expression execution failed");
        return TARN_RESULT_ERROR;
    case kExploreLimit:
        tarnErrorSet(pError, TARN_ERROR_LIMIT, "filesystem discovery exceeded its internal resource limit");
        return TARN_RESULT_LIMIT;
    default:
        tarnErrorSet(pError, TARN_ERROR_IO, sMessage && *sMessage ? sMessage : "filesystem discovery failed");
        return TARN_RESULT_ERROR;
    }
}

bool tarnExploreScanNote(tarn_text *pText, const ExploreWalk *pWalk)
{
    const ExploreWalk &w = *pWalk;
    // A walk that skipped nothing stays silent, so the presence of the line tells the reader that
    // the results may be incomplete.
    if (!w.limited && !w.invalidUtf8Names && !w.links && !w.special && !w.ignoredDirs && !w.depthLimited)
        return true;
    return textAppendFormat(pText,
                            "[scan: limited=%s invalid_utf8_names=%zu links=%zu special=%zu ignored_dirs=%zu "
                            "depth_limited=%zu]\n",
                            w.limited ? "true" : "false", w.invalidUtf8Names, w.links, w.special, w.ignoredDirs,
                            w.depthLimited);
}

int tarnDirListingWrite(const char *sPath, bool bLong, bool bAll, tarn_text *pText)
{
    ExploreListing listing;
    // The null context means this listing cannot be cancelled and has no deadline. SIZE_MAX leaves
    // the output uncut, so no truncation note is needed either.
    int status = tarnExploreListDir(sPath, nullptr, &listing);
    if (status == kExploreOk && !listingReport(pText, listing, bLong, bAll, SIZE_MAX, false))
        status = kExploreNoMemory;
    listingUnit(&listing);
    return status;
}

// Resolves a tool path and then checks where it really lies. The caller owns the result, which is
// the resolved spelling and not the physical one used for the check.
char *tarnExploreResolveRoot(tarn_agent *pAgent, const char *sPath, tarn_error *pError)
{
    char *resolved = tarnAgentResolvePath(pAgent, sPath, pError);
    if (!resolved)
        return nullptr;
    // External access lifts the check for plain paths only. A path starting with "@" must still
    // stay inside the directory its alias names.
    if (sPath[0] != '@' && agentExternalAllowed(pAgent))
        return resolved;
    const char *base = discoveryBase(pAgent, sPath);
    // Both sides are made physical before they are compared: a path can look as if it lay below
    // the base while a link inside it leads out, and the base itself may be reached through a
    // link. An unknown alias has no base and ends in the error below.
    Owned<char> realBase(base ? tuzPathReal(base) : nullptr);
    Owned<char> realPath(tuzPathReal(resolved));
    if (!realBase.p || !realPath.p) {
        tuzClearError();
        tuzFree(resolved);
        tarnErrorSet(pError, TARN_ERROR_IO, "failed to resolve the physical discovery path");
        return nullptr;
    }
    if (!pathContains(realBase.p, realPath.p)) {
        tuzFree(resolved);
        tarnErrorSet(pError, TARN_ERROR_POLICY, "physical discovery path escapes the configured workspace");
        return nullptr;
    }
    return resolved;
}

// The reverse of resolving, for output. The results directory is tried first, then the mounts in
// order, then the workspace; a path outside all of them is shown in full. The caller owns the
// returned string, and null also stands for running out of memory.
char *tarnExploreDisplayPath(tarn_agent *pAgent, const char *sNativePath)
{
    if (!pAgent || !sNativePath)
        return nullptr;
    tarn_text shown{};
    bool ok = true, done = false;
    {
        LockGuard guard(pAgent->stateLock);
        ok = aliasDisplay(&shown, artifactRootLocked(pAgent), "results", sNativePath, &done);
        for (size_t i = 0; ok && !done && i < pAgent->mountCount; i++)
            ok = aliasDisplay(&shown, pAgent->mounts[i].directory, pAgent->mounts[i].alias, sNativePath, &done);
    }
    if (ok && !done) {
        const char *rest = sNativePath;
        // With workspace "/w", "/w/src/a.c" is shown as "src/a.c" and "/w" itself as an empty
        // string. The empty root works with pathPush, which then adds no leading slash.
        if (pathContains(pAgent->workspaceRoot, sNativePath)) {
            rest += strlen(pAgent->workspaceRoot);
            while (*rest == '/')
                rest++;
        }
        ok = textAppend(&shown, "", 0);
        for (const char *p = rest; ok && *p; p++)
            ok = textAppendByte(&shown, *p == '\\' ? '/' : *p);
        while (ok && shown.size >= 2 && !strncmp(shown.data, "./", 2)) {
            // The count size - 1 is the text without its first two bytes plus the final NUL: for
            // "./a" two bytes move. The regions overlap, hence memmove.
            memmove(shown.data, shown.data + 2, shown.size - 1);
            shown.size -= 2;
        }
    }
    if (!ok) {
        textUnit(&shown);
        return nullptr;
    }
    return textTake(&shown);
}

tarn_result tarnToolLs(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                       tarn_tool_output *pOutput, tarn_error *pError)
{
    tarnErrorInit(pError);
    xvalue *args;
    tarn_result result;
    if (!exploreArguments(sArgumentsJson, &args, nullptr, pOutput, pError, &result))
        return result;
    bool valid[3];
    bool all = tarnArgsBool(args, "all", false, &valid[0]);
    bool longMode = tarnArgsBool(args, "long", false, &valid[1]);
    uint64_t max = tarnArgsUInt(args, "max_results", 500, &valid[2]);
    // The first failing check decides the message. It is not returned right away because
    // exploreTarget also has to release the arguments.
    const char *refusal = !valid[0]                              ? "all must be boolean"
                          : !valid[1]                            ? "long must be boolean"
                          : !valid[2] || max < 1 || max > 2000 ? "max_results must be between 1 and 2000"
                                                                 : nullptr;
    xfileinfo info;
    Owned<char> target(exploreTarget(static_cast<tarn_agent *>(pUserData), args, refusal, false, pOutput, &info,
                                     &result));
    if (!target.p)
        return result;
    ExploreListing listing;
    int status = tarnExploreListDir(target.p, pContext, &listing);
    // No release is needed on this path, as a failed tarnExploreListDir has already emptied the
    // listing.
    if (status != kExploreOk)
        return tarnExploreStatus(status, "failed to enumerate directory", pError);
    tarn_text out{};
    bool ok = listingReport(&out, listing, longMode, all, static_cast<size_t>(max), true);
    listingUnit(&listing);
    if (!ok) {
        textUnit(&out);
        return tarnExploreStatus(kExploreNoMemory, nullptr, pError);
    }
    return exploreFinish(pOutput, &out, pError);
}

}  // extern "C"
