/* Artifacts: the host's anchored store, the runtime's registry (reserved
 * ids never reused, publications in flight counted against the limit),
 * publication of a full tool output as an immutable hashed file linked
 * without replacement, and bounded reads that re-check the file. */
#include "tarn_internal.h"

#include <tuz/crypto.h>
#include <tuz/error.h>
#include <tuz/path.h>

#include <new>

namespace tarn {

namespace {

constexpr int kLinkAttempts = 128;
// Bounds the part of the file name taken from the source; name() adds the id, separators and
// extension in 64 spare bytes.
constexpr size_t kSourceNameBytes = 128;
// A read asking for more than this is refused, not shortened.
constexpr size_t kMaxReadBytes = size_t(1) << 20;
// Used when the caller passes 0 as the read size.
constexpr size_t kDefaultReadBytes = 65536;
constexpr const char *kDefaultMediaType = "text/plain; charset=utf-8";
constexpr const char *kNoReplace = "failed to publish tool output artifact without replacement";

/* A registered artifact and the strings behind its public record. */
struct Artifact : ArtifactRecord {
    // Its string pointers refer to the members below, so they are valid only as long as this
    // record.
    tarn_artifact_info info;
    char *source;
    char *path;
    char *mediaType;
    char *resolved;
    tarn_artifact_store *store;
    // Path below the store's root, set only when there is a store; reads then use it instead of
    // resolved.
    char *storeRelative;
};

// Also runs on half-built records from a failed publication, where some of these strings are still
// null. The store reference taken in prepare() is given back here.
void artifactDestroy(ArtifactRecord *record)
{
    auto *a = static_cast<Artifact *>(record);
    tuzFree(a->source);
    tuzFree(a->path);
    tuzFree(a->mediaType);
    tuzFree(a->resolved);
    tuzFree(a->storeRelative);
    artifactStoreRelease(a->store);
    a->~Artifact();
    tuzFree(a);
}

Artifact *artifactCreate()
{
    void *block = tuzCalloc(1, sizeof(Artifact));
    if (!block)
        return nullptr;
    auto *a = new (block) Artifact();
    // The registry holds plain ArtifactRecord pointers, so the record carries the function that
    // knows its full type.
    a->destroy = artifactDestroy;
    return a;
}

/* Called under the registry lock. */
Artifact *findLocked(tarn_runtime *rt, uint64_t id)
{
    // Id 0 stands for no artifact and skips the search altogether.
    for (size_t i = 0; id && i < rt->artifactCount; i++) {
        auto *a = static_cast<Artifact *>(rt->artifacts[i]);
        if (a->info.uArtifactId == id)
            return a;
    }
    return nullptr;
}

// Keeps the caller's own size and ABI version across the copy. The strings are not duplicated: the
// copied pointers still refer to the registered record.
void infoCopy(const Artifact *a, tarn_artifact_info *info)
{
    uint32_t size = info->uSize, abi = info->uAbiVersion;
    *info = a->info;
    info->uSize = size;
    info->uAbiVersion = abi;
}

// The caller frees the result; null means the text could not be built, and any partial text is
// dropped first.
char *joinPath(const char *directory, const char *name)
{
    tarn_text text{};
    if (!textAppendFormat(&text, "%s/%s", directory, name)) {
        textUnit(&text);
        return nullptr;
    }
    return text.data;
}

/* One publication from reservation to registration; the destructor undoes
 * whatever a failure left. */
struct Publication {
    tarn_agent *agent;
    tarn_runtime *runtime;
    // True while this object counts in artifactsInFlight; linkLocked() clears it when the count
    // moves to the registry.
    bool reserved = false;
    uint64_t id = 0;
    xroot *workspace = nullptr;
    xroot *runDirectory = nullptr;
    // An empty name means there is no file for the destructor to remove.
    char temporary[48] = {};
    Owned<char> displayDirectory;
    // Filled only without a store, when the directory is found through the workspace.
    Owned<char> resolvedDirectory;
    char runName[32] = {};
    Artifact *record = nullptr;

    Publication(tarn_agent *a) : agent(a), runtime(a->runtime) {}
    // Runs after success as well: the temporary name is then removed while the hard link keeps the
    // content. Removal goes through runDirectory, so it must come before that handle is closed.
    ~Publication()
    {
        if (reserved) {
            LockGuard guard(runtime->ledgerLock);
            runtime->artifactsInFlight--;
        }
        if (temporary[0])
            tuzRootRemove(runDirectory, temporary);
        if (runDirectory)
            tuzRootClose(runDirectory);
        if (workspace)
            tuzRootClose(workspace);
        if (record)
            artifactDestroy(record);
        tuzClearError();
    }

    bool reserve(tarn_error *error)
    {
        LockGuard guard(runtime->ledgerLock);
        if (!guard.held) {
            tarnErrorSet(error, TARN_ERROR_CONTEXT, "runtime artifact registry is unavailable");
            return false;
        }
        // Publications in flight count as if registered, so parallel ones cannot pass the limit
        // together. With a limit of 10, 8 registered and 2 in flight, the next is refused. A next
        // id of 0 means the counter has wrapped and no ids are left.
        if (runtime->artifactCount + runtime->artifactsInFlight >= runtime->limits.uMaxArtifacts ||
            !runtime->nextArtifactId) {
            tarnErrorSet(error, TARN_ERROR_LIMIT, "runtime artifact registry limit was exceeded");
            return false;
        }
        // The id is spent from here on; a publication that fails later leaves a gap in the
        // numbering.
        id = runtime->nextArtifactId++;
        runtime->artifactsInFlight++;
        reserved = true;
        return true;
    }

    /* The run directory, named and opened below its anchor. */
    bool anchor(tarn_error *error)
    {
        uint64_t runId;
        {
            // The run pointer is followed under the state lock and only its number is kept, so
            // nothing below depends on the run staying active.
            LockGuard guard(agent->stateLock);
            runId = agent->activeRun ? agent->activeRun->id : agent->builtinRunsStarted;
        }
        // Padding to 20 digits fits any 64-bit number and makes names sort in numeric order: run 7
        // becomes run-00000000000000000007.
        snprintf(runName, sizeof runName, "run-%020llu", static_cast<unsigned long long>(runId));
        tarn_artifact_store *store = agent->artifactStore;
        displayDirectory.p = joinPath(store ? store->displayPath : agent->artifactDirectory, runName);
        if (!displayDirectory.p) {
            tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to retain tool output artifact metadata");
            return false;
        }
        // With a store, the directory is opened from the store's own handle and the display path
        // serves only for showing. Without one, the path is resolved and must lie inside the
        // workspace root, or runDirectory stays null and the call fails below.
        if (store) {
            runDirectory = privateDirectoryOpen(store->root, runName);
        } else {
            resolvedDirectory.p = tarnAgentResolvePath(agent, displayDirectory.p, error);
            if (!resolvedDirectory.p)
                return false;
            const char *root = agent->workspaceRoot;
            if (pathContains(root, resolvedDirectory.p) && (workspace = tuzRootOpen(root))) {
                const char *rest = resolvedDirectory.p + strlen(root);
                runDirectory = privateDirectoryOpen(workspace, *rest ? rest + 1 : ".");
            }
        }
        if (!runDirectory) {
            tarnErrorSet(error, TARN_ERROR_IO, "failed to anchor tool output artifact directory");
            return false;
        }
        return true;
    }

    /* The record, complete but for its name and digest. */
    bool prepare(const char *source, size_t size, const char *mediaType, tarn_error *error)
    {
        record = artifactCreate();
        if (record) {
            record->source = copyString(source);
            record->mediaType = copyString(mediaType && *mediaType ? mediaType : kDefaultMediaType);
            // The record holds its own store reference, so the artifact stays readable after the
            // agent lets go of the store.
            record->store = artifactStoreRetain(agent->artifactStore);
        }
        if (!record || !record->source || !record->mediaType) {
            tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to retain tool output artifact metadata");
            return false;
        }
        tarn_artifact_info &info = record->info;
        tarnArtifactInfoInit(&info);
        info.eKind = TARN_ARTIFACT_TOOL_OUTPUT;
        info.iCreatedAtUs = povaUnixUs();
        {
            // Agent, run and task are read under one lock so that they describe the same moment.
            LockGuard guard(agent->stateLock);
            info.uAgentId = agent->id;
            info.uRunId = agent->activeRun ? agent->activeRun->id : agent->parentRunId;
            info.uTaskId = agent->taskId;
        }
        info.uSizeBytes = size;
        return true;
    }

    /* The temporary file, with the digest computed while the bytes go to disk. */
    bool write(const void *bytes, size_t size, tarn_error *error)
    {
        struct Hashing {
            const void *bytes;
            size_t size;
            char *hex;
            // Lets the error branch below tell a hashing failure from a file failure.
            bool failed;
        } hashing{bytes ? bytes : "", size, record->info.sSha256, false};
        auto hash = [](void *context) {
            auto *h = static_cast<Hashing *>(context);
            uint8_t digest[32];
            h->failed = !tuzSha256(h->bytes, h->size, digest);
            if (!h->failed)
                hexLower(digest, sizeof digest, h->hex);
            return !h->failed;
        };
        if (temporaryWrite(runDirectory, bytes, size, temporary, hash, &hashing))
            return true;
        // The helper has already removed a file it failed to finish, and the name left behind may
        // belong to someone else's file. Clearing it keeps the destructor from removing that one.
        temporary[0] = '\0';
        if (hashing.failed)
            tarnErrorSet(error, TARN_ERROR_CONTEXT, "failed to hash tool output artifact");
        else
            tarnErrorSet(error, TARN_ERROR_IO, kNoReplace);
        return false;
    }

    /* The names of the file for the current id. */
    bool name(const char *sourceName, const char *extension)
    {
        char file[kSourceNameBytes + 64];
        snprintf(file, sizeof file, "%020llu-%s.%s", static_cast<unsigned long long>(id), sourceName, extension);
        tuzFree(record->path);
        tuzFree(record->resolved);
        tuzFree(record->storeRelative);
        record->path = joinPath(displayDirectory.p, file);
        // With a store, the shown path is merely copied here, and the file is reached through
        // storeRelative.
        record->resolved = record->store ? copyString(record->path) : joinPath(resolvedDirectory.p, file);
        record->storeRelative = record->store ? joinPath(runName, file) : nullptr;
        // A missing storeRelative counts as a failure only when there is a store.
        return record->path && record->resolved && (!record->store || record->storeRelative);
    }

    /* Under the registry lock: link and register, or draw the next id when
     * the name is taken. */
    int linkLocked(const char *file, tarn_error *error)
    {
        bool exists = false;
        if (linkNoReplace(runDirectory, temporary, file, &exists)) {
            record->info.uArtifactId = id;
            record->info.sSource = record->source;
            record->info.sPath = record->path;
            record->info.sMediaType = record->mediaType;
            // From here the registry owns the record, and the caller must drop its own pointer to
            // it.
            runtime->artifacts[runtime->artifactCount++] = record;
            // The reserved place turns into a registered one under the same lock, so the sum
            // checked in reserve() does not change.
            runtime->artifactsInFlight--;
            reserved = false;
            return 1;
        }
        if (!exists) {
            tarnErrorSet(error, TARN_ERROR_IO, kNoReplace);
            return -1;
        }
        // With no ids left the old one stays, so further attempts meet the same name until the
        // caller's loop gives up.
        if (!runtime->nextArtifactId)
            return 0;
        id = runtime->nextArtifactId++;
        return 0;
    }
};

}  // namespace

tarn_artifact_store *artifactStoreRetain(tarn_artifact_store *store)
{
    if (store)
        refAdd(store->refs);
    return store;
}

// Accepts null. Only the holder that drops the last reference closes the directory and frees the
// memory.
void artifactStoreRelease(tarn_artifact_store *store)
{
    if (!store || !refDrop(store->refs))
        return;
    if (store->root)
        tuzRootClose(store->root);
    tuzFree(store->displayPath);
    store->~tarn_artifact_store();
    tuzFree(store);
}

// Returns false and leaves info untouched when the id is unknown or the lock could not be taken.
bool artifactInfoCopy(tarn_runtime *runtime, uint64_t id, tarn_artifact_info *info)
{
    if (!runtime || !recordAccepted(info, 160))
        return false;
    LockGuard guard(runtime->ledgerLock);
    const Artifact *a = guard.held ? findLocked(runtime, id) : nullptr;
    if (a)
        infoCopy(a, info);
    return a != nullptr;
}

// Reserves a place, opens the run directory, builds the record, writes a temporary file and then
// links it under its final name. An early return relies on Publication to undo the steps already
// done. On success path receives a separate copy for the caller.
bool tarnArtifactPublish(tarn_agent *agent, const char *source, const void *bytes, size_t size,
                         const char *mediaType, uint64_t *id, char **path, tarn_error *error)
{
    tarnErrorInit(error);
    if (!agent || !agent->runtime || !source || !*source || (!bytes && size) || !id || !path) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "invalid artifact write request");
        return false;
    }
    Publication p(agent);
    if (!p.reserve(error))
        return false;
    char sourceName[kSourceNameBytes + 1];
    size_t sourceLength = 0;
    char head[kSourceNameBytes + 1];
    // Cuts the source to 128 bytes before cleaning it for use in a file name; the record keeps the
    // full source.
    snprintf(head, sizeof head, "%s", source);
    tarnNameSanitize(sourceName, sizeof sourceName, &sourceLength, head);
    // The order matters: write() needs the directory from anchor() and the record from prepare().
    if (!p.anchor(error) || !p.prepare(source, size, mediaType, error) || !p.write(bytes, size, error))
        return false;
    // Compares only the first 13 characters, so "text/markdown; charset=utf-8" also gives "md".
    const char *extension = !strncmp(p.record->mediaType, "text/markdown", 13) ? "md" : "txt";
    // The bytes are written once; a taken name costs only a new id and another link.
    for (int attempt = 0; attempt < kLinkAttempts; attempt++) {
        if (!p.name(sourceName, extension)) {
            tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to retain tool output artifact metadata");
            return false;
        }
        // Points past the directory and its slash, since the link is made relative to
        // runDirectory.
        const char *file = p.record->path + strlen(p.displayDirectory.p) + 1;
        int linked;
        {
            LockGuard guard(p.runtime->ledgerLock);
            if (!guard.held) {
                tarnErrorSet(error, TARN_ERROR_CONTEXT, "runtime artifact registry is unavailable");
                return false;
            }
            linked = p.linkLocked(file, error);
        }
        if (linked < 0)
            return false;
        if (linked == 0)
            continue;
        Artifact *registered = p.record;
        // Without this the destructor would free a record that the registry now owns.
        p.record = nullptr;
        *path = copyString(registered->path);
        *id = p.id;
        tarn_event event{};
        event.eKind = TARN_EVENT_ARTIFACT_CREATED;
        event.bSuccess = true;
        event.uAgentId = registered->info.uAgentId;
        event.uRunId = registered->info.uRunId;
        event.uTaskId = registered->info.uTaskId;
        // This is the id of the attempt that succeeded, which may be later than the one first
        // reserved.
        event.uArtifactId = p.id;
        event.sToolName = registered->source;
        event.sArtifactPath = registered->path;
        tarnEventLedgerAppend(p.runtime, &event);
        return true;
    }
    tarnErrorSet(error, TARN_ERROR_LIMIT, "artifact publication collision or identifier limit was exceeded");
    return false;
}

}  // namespace tarn

using namespace tarn;

extern "C" {

void tarnArtifactInfoInit(tarn_artifact_info *pInfo)
{
    if (!pInfo)
        return;
    *pInfo = tarn_artifact_info{};
    pInfo->uSize = sizeof *pInfo;
    pInfo->uAbiVersion = TARN_ABI_VERSION;
}

void tarnArtifactChunkInit(tarn_artifact_chunk *pChunk)
{
    if (!pChunk)
        return;
    *pChunk = tarn_artifact_chunk{};
    pChunk->uSize = sizeof *pChunk;
    pChunk->uAbiVersion = TARN_ABI_VERSION;
}

void tarnArtifactChunkUnit(tarn_artifact_chunk *pChunk)
{
    if (!pChunk)
        return;
    // The chunk is reset after freeing, so it can be used for another read.
    tuzFree(pChunk->pData);
    tarnArtifactChunkInit(pChunk);
}

// The store works on its own handle to the directory, so it does not take over pDirectory. The
// result starts with one reference, to be given back with tarnArtifactStoreRelease.
tarn_artifact_store *tarnArtifactStoreCreate(xroot *pDirectory, tarn_error *pError)
{
    tarnErrorInit(pError);
    const char *shown = pDirectory ? tuzRootPath(pDirectory) : nullptr;
    if (!shown || !*shown) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "an anchored artifact directory is required");
        return nullptr;
    }
    xroot *clone = tuzRootOpenIn(pDirectory, ".");
    if (!clone) {
        tuzClearError();
        tarnErrorSet(pError, TARN_ERROR_IO, "failed to clone anchored artifact directory");
        return nullptr;
    }
    char *display = tuzPathAbs(shown);
    // Allocated only when the display path exists, so the single check below covers both failures.
    void *block = display ? tuzCalloc(1, sizeof(tarn_artifact_store)) : nullptr;
    if (!block) {
        tuzClearError();
        tuzFree(display);
        tuzRootClose(clone);
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to copy artifact display directory");
        return nullptr;
    }
    auto *store = new (block) tarn_artifact_store();
    store->refs.store(1);
    store->root = clone;
    store->displayPath = display;
    return store;
}

tarn_artifact_store *tarnArtifactStoreRef(tarn_artifact_store *pStore) { return artifactStoreRetain(pStore); }

void tarnArtifactStoreRelease(tarn_artifact_store *pStore) { artifactStoreRelease(pStore); }

size_t tarnRuntimeArtifactCount(tarn_runtime *pRuntime)
{
    if (!pRuntime)
        return 0;
    LockGuard guard(pRuntime->ledgerLock);
    // Publications still in flight are not included.
    return guard.held ? pRuntime->artifactCount : 0;
}

// Indexes follow the order of registration, which can differ from id order when a publication with
// a higher id finishes first.
bool tarnRuntimeArtifactAt(tarn_runtime *pRuntime, size_t iIndex, tarn_artifact_info *pInfo)
{
    if (!pRuntime || !recordAccepted(pInfo, 160))
        return false;
    LockGuard guard(pRuntime->ledgerLock);
    if (!guard.held || iIndex >= pRuntime->artifactCount)
        return false;
    infoCopy(static_cast<Artifact *>(pRuntime->artifacts[iIndex]), pInfo);
    return true;
}

bool tarnRuntimeArtifactGetInfo(tarn_runtime *pRuntime, uint64_t uArtifactId, tarn_artifact_info *pInfo)
{
    return artifactInfoCopy(pRuntime, uArtifactId, pInfo);
}

bool tarnRuntimeReadArtifact(tarn_runtime *pRuntime, uint64_t uArtifactId, uint64_t uOffset, size_t iMaxBytes,
                             tarn_artifact_chunk *pChunk, tarn_error *pError)
{
    tarnErrorInit(pError);
    // The chunk must have been initialized, because its old data is freed before the new read. One
    // chunk can therefore serve a whole series of reads.
    bool chunkValid = recordAccepted(pChunk, 48);
    if (chunkValid) {
        tuzFree(pChunk->pData);
        pChunk->pData = nullptr;
        pChunk->iSize = 0;
        pChunk->uOffset = 0;
        pChunk->uTotalSize = 0;
        pChunk->bEof = false;
    }
    if (!chunkValid || !pRuntime || !uArtifactId || iMaxBytes > kMaxReadBytes) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid artifact read request");
        return false;
    }
    tarn_artifact_store *store = nullptr;
    Owned<char> path;
    uint64_t total = 0;
    bool found = false;
    {
        // Only the store reference, the path and the size are taken under the lock, so slow file
        // access does not hold up the registry.
        LockGuard guard(pRuntime->ledgerLock);
        const Artifact *a = guard.held ? findLocked(pRuntime, uArtifactId) : nullptr;
        if (a) {
            found = true;
            store = artifactStoreRetain(a->store);
            path.p = copyString(a->store ? a->storeRelative : a->resolved);
            total = a->info.uSizeBytes;
        }
    }
    // Gives the store reference back on each return below; without a store it does nothing.
    struct StoreHold {
        tarn_artifact_store *s;
        ~StoreHold() { artifactStoreRelease(s); }
    } hold{store};
    if (!found) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "artifact id was not found");
        return false;
    }
    if (!path.p) {
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to copy artifact path");
        return false;
    }
    // An offset equal to the size is allowed and gives an empty chunk with bEof set.
    if (uOffset > total) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "artifact read offset exceeds its size");
        return false;
    }
    xfileoptions options;
    tuzFileOptionsInit(&options);
    options.Flags = XFILE_READ | XFILE_NOFOLLOW;
    /* Checked before opening too: a FIFO put in its place would block. */
    xfileinfo info;
    bool exists = false;
    bool regular = store ? tuzRootStat(store->root, path.p, false, &info)
                         : tuzFileStatQuiet(path.p, false, &exists, &info) && exists;
    regular = regular && info.Type == XFILE_TYPE_FILE;
    xfile *file = !regular ? nullptr
                  : store  ? tuzRootFileOpen(store->root, path.p, &options)
                           : tuzFileOpen(path.p, &options);
    // Checked again on the open handle, because the file may have been swapped after the first
    // check. Type and size must match the record; the digest is not compared here.
    if (!file || !tuzFileStat(file, &info) || info.Type != XFILE_TYPE_FILE || info.Size != total) {
        if (file)
            tuzClose(file);
        tuzClearError();
        tarnErrorSet(pError, TARN_ERROR_IO, "artifact file is missing or changed");
        return false;
    }
    size_t want = iMaxBytes ? iMaxBytes : kDefaultReadBytes;
    // Takes the smaller of the rest and the request. With 100000 bytes, offset 65536 and the
    // default size, n is 34464. Comparing before the cast keeps a large rest from being cut on a
    // 32-bit size_t.
    size_t n = total - uOffset < want ? static_cast<size_t>(total - uOffset) : want;
    // Nothing is allocated for an empty read, so a null buffer means a failure only when n is not
    // zero.
    Owned<uint8_t> data(n ? static_cast<uint8_t *>(tuzMalloc(n)) : nullptr);
    size_t read = 0;
    bool ok = !n || (data.p && tuzReadAtFull(file, uOffset, data.p, n, &read) && read == n);
    tuzClose(file);
    if (!ok) {
        bool memory = n && !data.p;
        tuzClearError();
        tarnErrorSet(pError, memory ? TARN_ERROR_OUT_OF_MEMORY : TARN_ERROR_IO,
                     memory ? "failed to allocate artifact read buffer" : "artifact read was incomplete");
        return false;
    }
    // The chunk owns the buffer from here, and tarnArtifactChunkUnit or the next read into it
    // frees it.
    pChunk->pData = data.take();
    pChunk->iSize = n;
    pChunk->uOffset = uOffset;
    pChunk->uTotalSize = total;
    // In the example above 65536 + 34464 equals 100000, so the caller can stop here without asking
    // for an empty chunk.
    pChunk->bEof = uOffset + n == total;
    return true;
}

}  // extern "C"
