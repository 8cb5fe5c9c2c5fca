/* The agent's file-path boundary: the base of a tool path (workspace,
 * "@results" or a mount), resolution through the deepest existing
 * ancestor's real path, the protected-path test, the display form and the
 * repair of read paths a model wrote with leftovers of its call syntax.
 * Paths are bytes with "/" the only separator: containment never folds
 * case or treats a backslash as a separator. */
#include "tarn_internal.h"

#include <tuz/error.h>
#include <tuz/path.h>

namespace tarn {

namespace {

constexpr const char *kEscapes = "path escapes the configured workspace";
constexpr const char *kPhysical = "failed to resolve physical workspace path";
constexpr const char *kResultsAlias = "results";

// The view borrows the text and must not outlive it.
xstrview view(const char *text) { return xstrview{text, strlen(text)}; }

/* What a tool path is relative to. */
struct PathBase {
    const char *directory; /* NULL: an "@" path without a base */
    const char *rest;      /* the path below the base */
    bool mounted;
    bool external;
};

/* "@name" followed by "/" or the end. */
bool aliasMatches(const char *path, const char *alias)
{
    // Expects a path that starts with "@". The byte after the alias is read only once all n bytes
    // have matched, so a short path is never read past its end. The alias "doc" does not match
    // "@docs/x", because "s" follows where "/" or the end is needed.
    size_t n = strlen(alias);
    return strncmp(path + 1, alias, n) == 0 && (path[1 + n] == '/' || path[1 + n] == '\0');
}

const char *artifactRoot(const tarn_agent *agent)
{
    // The store's directory takes precedence over the agent's own setting when a store exists. The
    // result may be null, which callers treat as no such base.
    return agent->artifactStore ? agent->artifactStore->displayPath : agent->artifactDirectoryAbsolute;
}

bool externalLocked(const tarn_agent *agent)
{
    // Needs stateLock held by the caller. A file scope, when present, decides alone, and the
    // agent's own flag is then ignored.
    return agent->fileScope ? agent->fileScope->allowExternal.load() != 0 : agent->allowExternalPaths;
}

/* Mount strings are never freed before the agent, so the pointers stay
 * valid after the lock is dropped. */
PathBase baseOf(tarn_agent *agent, const char *path)
{
    PathBase base{nullptr, path, false, false};
    LockGuard guard(agent->stateLock);
    base.external = externalLocked(agent);
    if (path[0] != '@') {
        base.directory = agent->workspaceRoot;
        return base;
    }
    // A path that starts with "@" never falls back to the workspace: without a matching alias the
    // directory stays null and the caller refuses it.
    base.mounted = true;
    const char *slash = strchr(path, '/');
    // "@docs/a/b" leaves "a/b", while "@docs" and "@docs/" both leave ".", the mount's own
    // directory.
    base.rest = slash ? slash + 1 : ".";
    if (!*base.rest)
        base.rest = ".";
    // Tested before the mounts, so a mount that is also called "results" cannot take the name
    // over.
    if (aliasMatches(path, kResultsAlias)) {
        base.directory = artifactRoot(agent);
        return base;
    }
    for (size_t i = 0; i < agent->mountCount; i++) {
        if (aliasMatches(path, agent->mounts[i].alias)) {
            base.directory = agent->mounts[i].directory;
            break;
        }
    }
    return base;
}

char *cleanPath(const char *path)
{
    // Works on the text alone, folding "." and ".." without looking at the disk. Links are dealt
    // with later by the callers.
    char *clean = tuzPathClean(view(path), XPATH_NATIVE);
    if (!clean)
        tuzClearError();
    return clean;
}

/* Existence without following a final link: a dangling link exists. */
bool existsNoFollow(const char *path, xfileinfo *info)
{
    // The file information is meaningful only when the result is true.
    bool exists = false;
    if (!tuzFileStatQuiet(path, false, &exists, info)) {
        tuzClearError();
        return false;
    }
    return exists;
}

/* No component below a mount's directory (itself included) may be
 * a symbolic link; the walk stops at the first missing one. */
bool mountTraversesLink(const char *base, const char *path)
{
    // Needs a path already known to lie under base, since the walk starts at the end of base. For
    // base "/m" and path "/m/a/b" it looks at "/m", "/m/a" and "/m/a/b".
    size_t n = strlen(base);
    Owned<char> prefix(copyString(path));
    // Without memory for the copy nothing can be checked, so the answer is that there is a link
    // and the path is refused.
    if (!prefix.p)
        return true;
    for (size_t end = n;; end++) {
        char c = path[end];
        if (c != '/' && c != '\0')
            continue;
        // The copy is cut at the current component for the lookup and mended right after, which
        // spares an allocation for each prefix.
        prefix.p[end] = '\0';
        xfileinfo info;
        bool exists = existsNoFollow(end ? prefix.p : "/", &info);
        prefix.p[end] = c;
        if (!exists)
            return false;
        if (info.Type == XFILE_TYPE_LINK)
            return true;
        if (!c)
            return false;
    }
}

/* The physical text of a cached directory prefix: a real directory to
 * walk on from, or the first missing one (its parent's real path joined
 * with its name), after which the rest only needs appending. */
enum class Prefix : uint8_t { kEmpty, kReal, kMissing, kUnresolved };

}  // namespace

// An open-addressing table from a cleaned directory prefix to its physical text. Entries are not
// compared with the disk again until the table is cleared, so a cache suits one pass over a tree
// that is taken as fixed. It has no lock of its own, so one thread at a time may use it.
struct PathCache {
    struct Slot {
        char *key;
        char *text;
        uint32_t hash;
        Prefix state;
    };
    // The slot count must stay a power of two, because cacheSlot turns a hash into an index with a
    // mask.
    static constexpr size_t kSlots = 8192;
    static constexpr size_t kMaxUsed = kSlots / 2;
    Slot *slots;
    size_t used;
};

namespace {

uint32_t prefixHash(const char *key, size_t n)
{
    // The key is usually the front part of a longer path with no terminator at n, so the length
    // bounds the loop.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ static_cast<unsigned char>(key[i])) * 16777619u;
    return h;
}

PathCache::Slot *cacheSlot(PathCache *cache, const char *key, size_t n, uint32_t hash)
{
    size_t mask = PathCache::kSlots - 1;
    // Returns the slot that holds the key, or the empty slot where it belongs. The loop ends only
    // because cacheKeep never lets more than half of the slots fill up.
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        PathCache::Slot &slot = cache->slots[i];
        // The stored key must end exactly at n, otherwise "/a/bc" would answer for "/a/b".
        if (slot.state == Prefix::kEmpty ||
            (slot.hash == hash && strncmp(slot.key, key, n) == 0 && slot.key[n] == '\0'))
            return &slot;
    }
}

void cacheClear(PathCache *cache)
{
    for (size_t i = 0; i < PathCache::kSlots; i++) {
        tuzFree(cache->slots[i].key);
        tuzFree(cache->slots[i].text);
    }
    // Zeroed slots are empty ones, because kEmpty is the first value of Prefix.
    memset(cache->slots, 0, PathCache::kSlots * sizeof *cache->slots);
    cache->used = 0;
}

const PathCache::Slot *cacheFind(PathCache *cache, const char *key, size_t n)
{
    if (!cache)
        return nullptr;
    const PathCache::Slot *slot = cacheSlot(cache, key, n, prefixHash(key, n));
    return slot->state == Prefix::kEmpty ? nullptr : slot;
}

/* Best effort: a prefix that cannot be kept is found again next time. */
void cacheKeep(PathCache *cache, const char *key, size_t n, Prefix state, const char *text)
{
    if (!cache)
        return;
    // A full table is emptied as a whole, since open addressing cannot drop single entries without
    // breaking the probe chains. It has to happen before the slot is looked up, or the slot would
    // be chosen in a table that no longer exists.
    if (cache->used == PathCache::kMaxUsed)
        cacheClear(cache);
    uint32_t hash = prefixHash(key, n);
    PathCache::Slot *slot = cacheSlot(cache, key, n, hash);
    if (slot->state != Prefix::kEmpty)
        return;
    char *k = copyBytes(key, n);
    char *t = text ? copyString(text) : nullptr;
    // Nothing is stored unless both copies succeeded. A null text is right only for an unresolved
    // prefix, which has no physical path.
    if (!k || (text && !t)) {
        tuzClearError();
        tuzFree(k);
        tuzFree(t);
        return;
    }
    *slot = PathCache::Slot{k, t, hash, state};
    cache->used++;
}

/* directory + "/" + name, the top directory keeping its one separator. */
bool joinName(tarn_text *out, const char *directory, const char *name, size_t n)
{
    // Reuses the buffer of out, so directory must not point into it. That is why physicalPath
    // builds each step in next and then swaps it with real.
    out->size = 0;
    bool top = strcmp(directory, "/") == 0;
    return textAppendString(out, directory) && (top || textAppendByte(out, '/')) && textAppend(out, name, n);
}

/* The real path of the deepest existing ancestor with the missing rest
 * appended, walking down from the deepest cached directory: one lstat per
 * new component, and a real-path lookup only where a component is a link
 * (a dangling one fails). */
char *physicalPath(const char *path, PathCache *cache, tarn_error *error)
{
    size_t length = strlen(path);
    tarn_text real{}, next{};
    /* Ends of the components: path[0..end) is a prefix, 0 the top. */
    size_t end = 0;
    Prefix state = Prefix::kReal;
    const char *known = "/";
    // Searches from the deepest directory upwards, so the first hit saves the most lookups. The
    // full path is not tried, because k = length stands on the terminator and not on a separator.
    for (size_t k = length; k > 0; k--) {
        if (path[k] != '/')
            continue;
        if (const PathCache::Slot *slot = cacheFind(cache, path, k)) {
            end = k;
            state = slot->state;
            known = slot->text ? slot->text : "";
            break;
        }
    }
    // The cached text is copied at once: cacheKeep may clear the table during the walk below and
    // free what known points to.
    bool ok = textAppendString(&real, known);
    Owned<char> prefix;
    if (ok && state == Prefix::kReal && end < length)
        ok = (prefix.p = copyBytes(path, length)) != nullptr;
    // Each round turns one component into physical text. With "/w/link" pointing to "/d", the path
    // "/w/link/x" takes real from "/" to "/w", "/d" and "/d/x". A cached missing or unresolved
    // prefix skips the loop altogether.
    while (ok && state == Prefix::kReal && end < length) {
        size_t start = end + (path[end] == '/' ? 1 : 0);
        size_t stop = start;
        while (stop < length && path[stop] != '/')
            stop++;
        prefix.p[stop] = '\0';
        xfileinfo info;
        if (!existsNoFollow(prefix.p, &info)) {
            state = Prefix::kMissing;
            // The missing component is itself joined here, and the loop then ends. Below a missing
            // directory there are no links to follow.
            ok = joinName(&next, real.data, path + start, stop - start);
        } else if (info.Type == XFILE_TYPE_LINK) {
            Owned<char> target(tuzPathReal(prefix.p));
            if (!target.p)
                tuzClearError();
            state = target.p ? Prefix::kReal : Prefix::kUnresolved;
            // For a link, the text so far is replaced by the target's real path instead of being
            // extended, since the target may lie anywhere.
            next.size = 0;
            ok = !target.p || textAppendString(&next, target.p);
        } else {
            ok = joinName(&next, real.data, path + start, stop - start);
        }
        // Mended before the break, so that the next round sees the longer prefix again.
        prefix.p[stop] = path[stop];
        if (!ok)
            break;
        std::swap(real, next);
        end = stop;
        /* The path itself is rarely another one's directory. */
        if (end < length)
            cacheKeep(cache, path, end, state, state == Prefix::kUnresolved ? nullptr : real.data);
    }
    textUnit(&next);
    if (ok && state == Prefix::kMissing)
        ok = textAppend(&real, path + end, length - end);
    /* A plan keeps hundreds of thousands of these: no slack. */
    char *physical = ok && state != Prefix::kUnresolved ? copyBytes(real.data, real.size) : nullptr;
    textUnit(&real);
    // Both failures leave physical null. A dangling link is told apart by its state, and what
    // remains is a lack of memory.
    if (ok && state == Prefix::kUnresolved) {
        tarnErrorSet(error, TARN_ERROR_IO, kPhysical);
    } else if (!physical) {
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to join workspace path");
    }
    return physical;
}

bool blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// LF is left out on purpose, because markupCut looks for it as the start of the tag's line.
bool trailingBlank(char c) { return c == '\t' || c == '\r' || c == ' '; }

bool windowsForbidden(const char *text)
{
    for (const char *p = text; *p; p++) {
        // The cast keeps bytes above 127 out of the control range where char is signed, so UTF-8
        // names pass.
        unsigned char c = static_cast<unsigned char>(*p);
        if ((c >= 1 && c <= 31) || strchr("\"*<>?|", c))
            return true;
    }
    return false;
}

/* The LF that starts a closing tag of call markup, or size. */
size_t markupCut(const char *text, size_t size)
{
    static const char *const kTags[] = {"</parameter", "</function", "</tool_call"};
    for (size_t i = 0; i < size; i++) {
        if (text[i] != '\n')
            continue;
        size_t j = i + 1;
        while (j < size && trailingBlank(text[j]))
            j++;
        for (const char *tag : kTags) {
            // The tags lack their closing ">", so a tag that was itself cut short still matches.
            // The length test comes first, because the text is not terminated at size.
            size_t n = strlen(tag);
            if (size - j >= n && memcmp(text + j, tag, n) == 0)
                return i;
        }
    }
    return size;
}

/* The read tool's own test of a usable path: valid, resolvable and an
 * existing regular file or directory. */
bool namesExisting(tarn_agent *agent, const char *path) { return tarnReadPathCandidateExists(agent, path); }

/* A bare memory file name found under exactly one
 * of the memory mounts. */
char *memoryAliasRepair(tarn_agent *agent, const char *text)
{
    if (text[0] == '@' || windowsForbidden(text))
        return nullptr;
    Owned<char> name(copyString(text));
    if (!name.p)
        return nullptr;
    const char *tail = name.p;
    // A name without separators or a colon is taken as it stands. Anything longer must contain the
    // memory directory, as in "C:\quon-home\data\memory\notes.md", which leaves "notes.md" once
    // the backslashes are turned.
    if (strpbrk(name.p, "/\\:")) {
        for (char *p = name.p; *p; p++)
            if (*p == '\\')
                *p = '/';
        static const char kMarker[] = "/quon-home/data/memory/";
        const char *marker = strstr(name.p, kMarker);
        if (!marker)
            return nullptr;
        tail = marker + sizeof kMarker - 1;
    }
    // Only a plain file name may go behind the alias: a further "/" or a ".." would name something
    // other than a file directly in the mount.
    if (!*tail || strchr(tail, '/') || !strcmp(tail, ".") || !strcmp(tail, ".."))
        return nullptr;
    static const char *const kAliases[] = {"memory-global", "memory-project"};
    char *found = nullptr;
    size_t hits = 0;
    size_t count;
    const char *mounted[kMaxMounts];
    {
        // The lock covers only the collection of aliases. The existence test below resolves paths
        // and takes stateLock itself, so it has to run after the guard is gone.
        LockGuard guard(agent->stateLock);
        count = 0;
        for (size_t i = 0; i < agent->mountCount; i++)
            for (const char *alias : kAliases)
                if (!strcmp(agent->mounts[i].alias, alias))
                    mounted[count++] = agent->mounts[i].alias;
    }
    for (size_t i = 0; i < count; i++) {
        tarn_text candidate{};
        if (!textAppendFormat(&candidate, "@%s/%s", mounted[i], tail)) {
            textUnit(&candidate);
            continue;
        }
        if (namesExisting(agent, candidate.data)) {
            hits++;
            tuzFree(found);
            found = textTake(&candidate);
        }
        textUnit(&candidate);
    }
    // A name found in both mounts is ambiguous, and a wrong guess would read the wrong file, so
    // only a single hit is returned.
    if (hits == 1)
        return found;
    tuzFree(found);
    return nullptr;
}

}  // namespace

// A textual test that expects cleaned paths. "/a" contains "/a" and "/a/b" but not "/ab", because
// the byte after the base must be a separator or the end. A base that ends in "/", such as the top
// directory, needs no further separator.
bool pathContains(const char *base, const char *path)
{
    size_t n = strlen(base);
    if (strncmp(base, path, n) != 0)
        return false;
    return (n && base[n - 1] == '/') || path[n] == '/' || path[n] == '\0';
}

// Picks the directory from which a resolved path can be opened relatively. The caller gets the
// open root, and relative points into resolved, so it lasts only as long as that string; on
// failure it is not set.
xroot *agentPathAnchor(tarn_agent *agent, const char *resolved, const char **relative)
{
    if (!agent || !resolved || resolved[0] != '/')
        return nullptr;
    const char *best = nullptr;
    {
        LockGuard guard(agent->stateLock);
        const char *bases[kMaxMounts + 2] = {agent->workspaceRoot, artifactRoot(agent)};
        size_t count = 2;
        for (size_t i = 0; i < agent->mountCount; i++)
            bases[count++] = agent->mounts[i].directory;
        // The longest base wins. With the workspace "/w" and a mount "/w/m", the path "/w/m/x" is
        // anchored at "/w/m" with "x" left over.
        for (size_t i = 0; i < count; i++)
            if (bases[i] && pathContains(bases[i], resolved) && (!best || strlen(bases[i]) > strlen(best)))
                best = bases[i];
        // The top directory serves only paths under no base, and only when external paths are
        // allowed.
        if (!best && externalLocked(agent))
            best = "/";
    }
    if (!best)
        return nullptr;
    const char *rest = resolved + strlen(best);
    while (*rest == '/')
        rest++;
    xroot *anchor = tuzRootOpen(best);
    if (!anchor) {
        tuzClearError();
        return nullptr;
    }
    *relative = *rest ? rest : ".";
    return anchor;
}

PathCache *pathCacheCreate()
{
    // Failure is harmless: callers may pass a null cache, and every prefix is then looked up on
    // the disk.
    auto *cache = static_cast<PathCache *>(tuzCalloc(1, sizeof(PathCache)));
    if (cache && !(cache->slots = static_cast<PathCache::Slot *>(tuzCalloc(PathCache::kSlots, sizeof *cache->slots)))) {
        tuzFree(cache);
        cache = nullptr;
    }
    if (!cache)
        tuzClearError();
    return cache;
}

void pathCacheDestroy(PathCache *cache)
{
    if (!cache)
        return;
    cacheClear(cache);
    tuzFree(cache->slots);
    tuzFree(cache);
}

char *agentResolvePath(tarn_agent *agent, const char *path, PathCache *cache, tarn_error *error)
{
    tarnErrorInit(error);
    if (!agent) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "agent is missing");
        return nullptr;
    }
    if (!path || !*path) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "tool path is empty");
        return nullptr;
    }
    PathBase base = baseOf(agent, path);
    if (!base.directory) {
        tarnErrorSet(error, TARN_ERROR_POLICY, "unknown file mount alias");
        return nullptr;
    }
    // "@docs//etc" leaves "/etc", which would be taken for an absolute path below and drop the
    // mount's directory, so it is refused here.
    if (base.mounted && base.rest[0] == '/') {
        tarnErrorSet(error, TARN_ERROR_POLICY, "absolute path in file mount");
        return nullptr;
    }
    Owned<char> normal;
    if (tuzPathIsAbs(base.rest)) {
        normal.p = cleanPath(base.rest);
    } else {
        Owned<char> joined(tuzPathJoin(base.directory, base.rest));
        if (!joined.p) {
            tuzClearError();
            tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to join workspace path");
            return nullptr;
        }
        normal.p = cleanPath(joined.p);
    }
    if (!normal.p) {
        tarnErrorSet(error, TARN_ERROR_IO, "failed to resolve workspace path");
        return nullptr;
    }
    // The textual test comes first and turns "../x" away before the disk is touched. Permission
    // for external paths frees only plain paths; a mounted one must stay in its mount regardless.
    if ((base.mounted || !base.external) && !pathContains(base.directory, normal.p)) {
        tarnErrorSet(error, TARN_ERROR_POLICY, kEscapes);
        return nullptr;
    }
    if (base.mounted) {
        if (mountTraversesLink(base.directory, normal.p)) {
            tarnErrorSet(error, TARN_ERROR_POLICY, "file mount does not traverse symbolic links");
            return nullptr;
        }
        // With no link on the way the cleaned text is already the physical one below the mount, so
        // no further resolution is needed.
        return normal.take();
    }
    char *physical = physicalPath(normal.p, cache, error);
    // The second test is needed because a link inside the workspace can lead out of it: the text
    // passed above, but the real target may not. The path is freed here since it is not handed on.
    if (physical && !base.external && !pathContains(base.directory, physical)) {
        tuzFree(physical);
        tarnErrorSet(error, TARN_ERROR_POLICY, kEscapes);
        return nullptr;
    }
    return physical;
}

bool agentExternalAllowed(tarn_agent *agent)
{
    LockGuard guard(agent->stateLock);
    return externalLocked(agent);
}

}  // namespace tarn

using namespace tarn;

extern "C" {

char *tarnAgentResolvePath(tarn_agent *pAgent, const char *sPath, tarn_error *pError)
{
    return agentResolvePath(pAgent, sPath, nullptr, pError);
}

bool tarnPathIsProtected(const char *sPath)
{
    if (!sPath)
        return false;
    const char *start = sPath;
    for (const char *p = sPath;; p++) {
        // Backslashes separate components here, unlike in containment, and case is folded, so
        // "src\.GIT/config" is protected. Whole components are compared, so ".gitignore" is not.
        if (*p != '/' && *p != '\\' && *p)
            continue;
        xstrview component{start, static_cast<size_t>(p - start)};
        if (tarnViewEqualsFold(component, ".git") || tarnViewEqualsFold(component, ".hadro"))
            return true;
        if (!*p)
            return false;
        start = p + 1;
    }
}

char *tarnAgentDisplayPath(tarn_agent *pAgent, const char *sPath)
{
    if (!pAgent || !sPath)
        return nullptr;
    tarn_text shown{};
    bool ok = true, done = false;
    {
        LockGuard guard(pAgent->stateLock);
        // Mounts are tried before the workspace, so a file in a mount that lies inside the
        // workspace is shown by its alias, a form agentResolvePath accepts again.
        for (size_t i = 0; i < pAgent->mountCount && !done; i++) {
            const Mount &m = pAgent->mounts[i];
            if (!pathContains(m.directory, sPath))
                continue;
            const char *rest = sPath + strlen(m.directory);
            while (*rest == '/')
                rest++;
            // For the mount's own directory the shorter format prints only the alias and ignores
            // the extra argument.
            ok = textAppendFormat(&shown, *rest ? "@%s/%s" : "@%s", m.alias, rest);
            done = true;
        }
    }
    if (!done) {
        const char *root = pAgent->workspaceRoot;
        if (pathContains(root, sPath)) {
            const char *rest = sPath + strlen(root);
            while (*rest == '/')
                rest++;
            ok = textAppendString(&shown, *rest ? rest : ".");
        } else {
            /* Outside the workspace the path itself says the most. */
            ok = textAppendString(&shown, sPath);
        }
    }
    if (!ok) {
        textUnit(&shown);
        return nullptr;
    }
    return textTake(&shown);
}

char *tarnReadPathRepair(tarn_agent *pAgent, const char *sPath)
{
    // Null means there is nothing to repair or no repair was found, so the caller keeps the
    // original path. A path that already works is never changed, even if it looks odd.
    if (!pAgent || !sPath || !strncmp(sPath, "@results/", 9) || namesExisting(pAgent, sPath))
        return nullptr;
    size_t start = 0, end = strlen(sPath);
    while (start < end && blank(sPath[start]))
        start++;
    while (end > start && blank(sPath[end - 1]))
        end--;
    end = start + markupCut(sPath + start, end - start);
    while (end > start && trailingBlank(sPath[end - 1]))
        end--;
    // At least two bytes are required, so that a lone quote is not counted as both the opening and
    // the closing one.
    if (end - start >= 2 && strchr("\"'`", sPath[start]) && sPath[end - 1] == sPath[start]) {
        start++;
        end--;
    }
    Owned<char> repaired(copyBytes(sPath + start, end - start));
    if (!repaired.p)
        return nullptr;
    // Unchanged text was already tried at the top, so it goes straight on to the memory mounts.
    if (strcmp(repaired.p, sPath) != 0 && namesExisting(pAgent, repaired.p))
        return repaired.take();
    return memoryAliasRepair(pAgent, repaired.p);
}

}  // extern "C"
