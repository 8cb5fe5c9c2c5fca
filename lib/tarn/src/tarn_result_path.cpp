/* Results paths: the "@results/..." names the model and the read tool use
 * for artifacts and process logs, and opening them read-only through the
 * artifact root's anchor. */
#include "tarn_internal.h"

#include <tuz/error.h>

namespace tarn {

namespace {

// Turns artifact paths into "@results/" names and opens such names for reading. Both directions go
// through resultsPathValid, which accepts two fixed shapes: a process log, or a file directly
// inside a run directory. Opening strips the prefix, takes the store's root or a temporary one
// made from the agent's artifact directory, opens the parent directory beneath it and then the
// file itself.
constexpr const char kPrefix[] = "@results/";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
constexpr size_t kMaxRelative = 256;
constexpr size_t kRunDigits = 20;
constexpr size_t kProcessDigits = 32;

bool digits(const char *text, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

bool lowerHex(const char *text, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')))
            return false;
    return true;
}

/* "process/<32 hex>/stdout.log" or ".../stderr.log". */
bool processForm(const char *rest, size_t size)
{
    constexpr size_t kHead = 8, kLog = 10;
    // The exact size, 8 + 32 + 1 + 10 = 51, is tested first, so the fixed offsets that follow lie
    // inside the string.
    return size == kHead + kProcessDigits + 1 + kLog && !memcmp(rest, "process/", kHead) &&
           lowerHex(rest + kHead, kProcessDigits) && rest[kHead + kProcessDigits] == '/' &&
           (!strcmp(rest + kHead + kProcessDigits + 1, "stdout.log") ||
            !strcmp(rest + kHead + kProcessDigits + 1, "stderr.log"));
}

/* "run-<20 digits>/<20 digits>-<name>" with no other "/" and no "..". */
bool runForm(const char *rest, size_t size)
{
    // The head is 4 + 20 + 1 = 25 characters, which puts the "/" at index 24.
    constexpr size_t kHead = 4 + kRunDigits + 1;
    if (size < kHead || memcmp(rest, "run-", 4) != 0 || !digits(rest + 4, kRunDigits) || rest[kHead - 1] != '/')
        return false;
    const char *file = rest + kHead;
    size_t length = size - kHead;
    // At least 25 characters are needed: 20 digits, the dash and a name of four or more.
    if (length < kRunDigits + 5 || !digits(file, kRunDigits) || file[kRunDigits] != '-' || strstr(file, ".."))
        return false;
    // The permitted characters leave out "/", so the one after the run directory is the last.
    // tarnResultsFileOpen relies on that when it splits at the final slash.
    for (size_t i = kRunDigits + 1; i < length; i++) {
        char c = file[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

/* Only a regular file is opened: a FIFO or device planted in the tree
 * would block or misbehave on open. */
xfile *openReadOnly(xroot *dir, const char *name)
{
    xfileinfo info;
    if (!tuzRootStat(dir, name, false, &info) || info.Type != XFILE_TYPE_FILE)
        return nullptr;
    xfileoptions options;
    tuzFileOptionsInit(&options);
    options.Flags = XFILE_READ | XFILE_NOFOLLOW;
    xfile *file = tuzRootFileOpen(dir, name, &options);
    // The name could have been replaced between the first check and the open, so the type is
    // checked again on the opened file itself.
    if (file && (!tuzFileStat(file, &info) || info.Type != XFILE_TYPE_FILE)) {
        tuzClose(file);
        return nullptr;
    }
    return file;
}

}  // namespace

// Accepts a null path and answers false. What follows the prefix must be shorter than 256
// characters and match one of the two forms.
bool resultsPathValid(const char *path)
{
    if (!path || strncmp(path, kPrefix, kPrefixLength) != 0)
        return false;
    const char *rest = path + kPrefixLength;
    size_t size = strlen(rest);
    return size < kMaxRelative && (processForm(rest, size) || runForm(rest, size));
}

// Gives a new string the caller must free. Without an artifact store it is empty; null means a
// path outside the store, a shape the read side would refuse, or no memory.
char *tarnResultsPath(tarn_agent *agent, const char *artifactPath)
{
    if (!agent || !artifactPath)
        return nullptr;
    tarn_artifact_store *store = agent->artifactStore;
    if (!store)
        return copyString("");
    if (!pathContains(store->displayPath, artifactPath))
        return nullptr;
    const char *rest = artifactPath + strlen(store->displayPath);
    // Dropping the slashes matters because both forms start directly with "run-" or "process/".
    // With a display path of "/a", "/a/run-..." becomes "@results/run-...".
    while (*rest == '/')
        rest++;
    tarn_text text{};
    if (!textAppendFormat(&text, "%s%s", kPrefix, rest) || !resultsPathValid(text.data)) {
        textUnit(&text);
        return nullptr;
    }
    return text.data;
}

// Opens a results name read-only; the caller closes the returned file. Every failure looks the
// same from outside: null, with the library's error cleared.
xfile *tarnResultsFileOpen(tarn_agent *agent, const char *resultsPath)
{
    if (!agent || !resultsPathValid(resultsPath))
        return nullptr;
    const char *rest = resultsPath + kPrefixLength;
    xroot *base = agent->artifactStore ? agent->artifactStore->root : nullptr;
    xroot *owned = nullptr;
    // With no store to lend its root, one is opened from the configured directory. Keeping it in
    // owned as well marks it for closing below, while a borrowed root is left open.
    if (!base) {
        tarn_error scratch;
        Owned<char> directory(tarnAgentResolvePath(agent, agent->artifactDirectory, &scratch));
        base = owned = directory.p ? tuzRootOpen(directory.p) : nullptr;
    }
    xfile *file = nullptr;
    if (base) {
        // Both valid forms contain a slash, so this cannot be null. The part before it is 24
        // characters long for a run and 40 for a process.
        const char *slash = strrchr(rest, '/');
        Owned<char> directory(copyBytes(rest, static_cast<size_t>(slash - rest)));
        xroot *dir = directory.p ? tuzRootOpenIn(base, directory.p) : nullptr;
        bool process = !strncmp(rest, "process/", 8);
        xfileinfo info;
        /* A run directory must be a directory itself, not a link to one. */
        bool runOk = process || (directory.p && tuzRootStat(base, directory.p, false, &info) &&
                                 info.Type == XFILE_TYPE_DIRECTORY);
        if (dir && runOk)
            file = openReadOnly(dir, slash + 1);
        if (dir)
            tuzRootClose(dir);
    }
    if (owned)
        tuzRootClose(owned);
    if (!file)
        tuzClearError();
    return file;
}

}  // namespace tarn
