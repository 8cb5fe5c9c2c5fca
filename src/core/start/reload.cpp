/* Reload requests and the reload worker. Applications submit a desired
 * state (all, a server, a host's server) and get an id; one worker thread
 * carries the requests out in order, each against its own snapshot of the
 * files it reads (hashed into the request's revision), and the outcomes stay
 * readable in a ring of 256 status records. The commit gates keep a commit
 * and the submissions, cancellations and queries apart. */
#include "core/serve/script.h"
#include "core/start/reload.h"

#include <tuz/memory.h>
#include <tuz/string.h>
#include <tuz/thread.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// At most 64 requests wait and one more is being carried out, so at most 65 of the 256 ring
// positions hold a record that is not final. That margin is what lets nextId find a position, so
// keep the ring well above the queue limit.
constexpr uint32_t kQueueLimit = 64;
constexpr uint32_t kRingSize = 256;

// Everything here is shared between the worker and the callers under Mutex. Config is borrowed
// from the caller of nuvoReloadStart, while ConfigPath is a copy that clearState frees.
struct ReloadState {
    xmutex Mutex;
    xcond Cond;
    xthread *Thread;
    nuvoconfig *Config;
    char *ConfigPath;
    int32_t AppPort;
    nuvoreloadrequest *Head;
    nuvoreloadrequest *Tail;
    uint32_t Queued;
    NUVO_ReloadId LastId;
    // Record for id n sits at n % kRingSize, and its Id field tells which request owns it now.
    NUVO_ReloadResult Status[kRingSize];
    // The request taken off the queue and not yet finished. Other threads reach it only through
    // this pointer and under the mutex, so it must be null before the request is freed.
    nuvoreloadrequest *Current;
    bool Accepting;
    bool Stopping;
    // Set by the one caller that waits for the thread, and cleared again if that wait fails so a
    // later call can retry.
    bool Joined;
};

ReloadState g_state;
// Set while the state's mutex exists: submissions test it first.
std::atomic<bool> g_started;
// The worker's request: its file snapshots and message.
thread_local nuvoreloadrequest *t_request;

struct StateLock {
    StateLock() { tuzMutexLock(&g_state.Mutex); }
    ~StateLock() { tuzMutexUnlock(&g_state.Mutex); }
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;
};

void copyText(char *out, size_t size, const char *text) { snprintf(out, size, "%s", text ? text : ""); }

// Frees the snapshots too, so the ConfigPath and ConfigBytes borrowed from them in carryOut end
// here and are not freed separately.
void freeRequest(nuvoreloadrequest *r)
{
    if (!r)
        return;
    for (nuvoreloadfile *f = r->Files; f;) {
        nuvoreloadfile *next = f->Next;
        tuzFree(f->Path);
        tuzFree(f->Bytes);
        tuzFree(f);
        f = next;
    }
    tuzFree(r->ServerName);
    tuzFree(r->HostName);
    tuzFree(r);
}

void freeList(nuvoreloadrequest *r)
{
    while (r) {
        nuvoreloadrequest *next = r->Next;
        freeRequest(r);
        r = next;
    }
}

// Relies on the final states standing next to each other in the enum, from SUCCEEDED to CANCELLED.
bool terminal(NUVO_ReloadState state) { return state >= NUVO_RELOAD_SUCCEEDED && state <= NUVO_RELOAD_CANCELLED; }

// Under the mutex: the request's ring record, while no later id took it.
void setStatus(const nuvoreloadrequest *r, NUVO_ReloadState state, const char *message)
{
    NUVO_ReloadResult &s = g_state.Status[r->Id % kRingSize];
    if (s.Id != r->Id)
        return;
    s.State = state;
    s.Revision = r->Revision;
    copyText(s.Message, sizeof s.Message, message);
}

// A new all request replaces everything; a server or host request replaces
// the server and host requests of its server.
bool sameTarget(uint32_t kind, const char *server, const nuvoreloadrequest *queued)
{
    if (kind == NUVO_RELOAD_KIND_ALL)
        return true;
    // A queued all request is not replaced by a narrower one: the server request is appended and
    // runs after it. Two hosts of one server do match, since a host request reloads its whole
    // server.
    return queued->Kind != NUVO_RELOAD_KIND_ALL && strcmp(queued->ServerName, server) == 0;
}

// Under the mutex: the next id whose ring position is free or final, or 0.
NUVO_ReloadId nextId()
{
    // A position whose request is still pending is skipped along with its id. With LastId 299 the
    // next id is 300 at position 44; if id 44 is still queued there, 301 at position 45 is tried.
    // After UINT64_MAX counting restarts at 1, because 0 means refusal.
    for (uint32_t attempt = 0; attempt < kRingSize; ++attempt) {
        NUVO_ReloadId id = g_state.LastId == UINT64_MAX ? 1 : g_state.LastId + 1;
        g_state.LastId = id;
        const NUVO_ReloadResult &s = g_state.Status[id % kRingSize];
        if (s.Id == 0 || terminal(s.State))
            return id;
    }
    return 0;
}

// The first read of a path reads the whole file and folds path and bytes
// into the revision; every read returns the kept bytes (borrowed).
const nuvoreloadfile *snapshotRead(nuvoreloadrequest *r, const char *path)
{
    for (nuvoreloadfile *f = r->Files; f; f = f->Next)
        if (strcmp(f->Path, path) == 0)
            return f;
    auto *f = static_cast<nuvoreloadfile *>(tuzCalloc(1, sizeof(nuvoreloadfile)));
    if (!f)
        return nullptr;
    f->Path = tuzStrDup(path);
    f->Bytes = f->Path ? nuvoAppReadAll(path, &f->Size) : nullptr;
    // A failed read leaves no entry and no trace in the revision, so a later read of the same path
    // tries the file again.
    if (!f->Bytes) {
        tuzFree(f->Path);
        tuzFree(f);
        return nullptr;
    }
    // Each hash continues from the previous one, so the revision depends on the order of first
    // reads as well as on paths and contents.
    r->Revision = nuvoRevisionHash(r->Revision, path, strlen(path));
    r->Revision = nuvoRevisionHash(r->Revision, f->Bytes, f->Size);
    // Entries are only ever appended, and stay until freeRequest, so pointers handed out earlier
    // remain valid for the whole request.
    nuvoreloadfile **tail = &r->Files;
    while (*tail)
        tail = &(*tail)->Next;
    *tail = f;
    return f;
}

// The compiler's source reader during a reload: a copy of the kept bytes.
uint8_t *scriptSource(void *data, const char *path, size_t *size)
{
    const nuvoreloadfile *f = snapshotRead(static_cast<nuvoreloadrequest *>(data), path);
    // An empty file still allocates one byte, because a null result would read as a failure.
    auto *copy = f ? static_cast<uint8_t *>(tuzMalloc(f->Size ? f->Size : 1)) : nullptr;
    if (!copy)
        return nullptr;
    memcpy(copy, f->Bytes, f->Size);
    *size = f->Size;
    return copy;
}

// Runs on the worker without the mutex. The config file is read first, so it opens the revision,
// and the request then borrows its path and bytes from the snapshot.
bool carryOut(nuvoreloadrequest *r)
{
    const nuvoreloadfile *config = snapshotRead(r, g_state.ConfigPath);
    if (!config) {
        nuvoReloadSetMessage("config snapshot read failed");
        return false;
    }
    r->ConfigPath = config->Path;
    r->ConfigBytes = config->Bytes;
    r->ConfigSize = config->Size;
    switch (r->Kind) {
    case NUVO_RELOAD_KIND_HOST: {
        NUVO_ServerInfo *server = nuvoServerFind(r->ServerName);
        // Only the yes or no is kept, as the host is looked up through a server reference that is
        // released on the next line. The reload itself then covers the whole server.
        bool found = server && nuvoHostFind(server, r->HostName);
        nuvoServerRelease(server);
        if (!found) {
            nuvoReloadSetMessage("reload target host not found");
            return false;
        }
        return nuvoReloadServerRun(g_state.Config, r->ServerName);
    }
    case NUVO_RELOAD_KIND_SERVER:
        return nuvoReloadServerRun(g_state.Config, r->ServerName);
    default:
        return nuvoReloadAllRun(g_state.Config);
    }
}

// Called under the mutex. Published outranks a later supersede or stop, because the new state is
// already active; without publication those two outrank the plain result, so a request that failed
// after being superseded is reported as superseded.
void finish(nuvoreloadrequest *r, bool ok)
{
    if (r->Superseded && !r->Published)
        setStatus(r, NUVO_RELOAD_SUPERSEDED, "superseded before publication");
    else if (g_state.Stopping && !r->Published)
        setStatus(r, NUVO_RELOAD_CANCELLED, "cancelled by shutdown");
    else if (ok)
        setStatus(r, NUVO_RELOAD_SUCCEEDED, "active");
    else
        setStatus(r, NUVO_RELOAD_FAILED, r->Message[0] ? r->Message : "reload failed; see log");
}

// Zeroing also resets LastId and the ring, so ids start again at 1 and old ids can no longer be
// queried. It wipes the mutex and condition as well, so it must run before they are initialised or
// after they are torn down.
void clearState()
{
    tuzFree(g_state.ConfigPath);
    memset(&g_state, 0, sizeof g_state);
}

}  // namespace

extern "C" {

// 64-bit FNV-1a. A seed of 0 stands for the usual starting value, and passing an earlier result as
// the seed continues that hash as if the bytes were joined. With size 0 the starting value comes
// back unchanged.
uint64_t nuvoRevisionHash(uint64_t seed, const void *bytes, size_t size)
{
    uint64_t hash = seed != 0 ? seed : 0xcbf29ce484222325ull;
    const auto *p = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

bool nuvoReloadStart(const char *configPath, nuvoconfig *config, int32_t appPort)
{
    if (g_started.load() || !configPath || !config)
        return false;
    clearState();
    if (!tuzMutexInit(&g_state.Mutex))
        return false;
    if (!tuzCondInit(&g_state.Cond)) {
        tuzMutexUnit(&g_state.Mutex);
        return false;
    }
    g_state.Config = config;
    g_state.AppPort = appPort;
    g_state.ConfigPath = tuzStrDup(configPath);
    // The worker may run before g_started is set: it uses the mutex directly and just waits, since
    // the queue is empty. Submissions are refused until nuvoReloadReady opens them.
    g_state.Thread = g_state.ConfigPath ? tuzThreadCreate(nuvoReloadWorkerMain, nullptr, 0) : nullptr;
    if (!g_state.Thread) {
        tuzCondUnit(&g_state.Cond);
        tuzMutexUnit(&g_state.Mutex);
        clearState();
        return false;
    }
    g_started.store(true);
    return true;
}

void nuvoReloadReady(void)
{
    if (!g_started.load())
        return;
    StateLock lock;
    if (!g_state.Stopping)
        g_state.Accepting = true;
}

// Returns 0 when refused. The request and its copied names are built before the mutex is taken,
// and the id is secured before any queued request is dropped, so a refusal leaves the queue as it
// was.
NUVO_ReloadId nuvoReloadSubmit(uint32_t kind, const char *serverName, const char *hostName)
{
    if (!g_started.load() || kind < NUVO_RELOAD_KIND_HOST || kind > NUVO_RELOAD_KIND_ALL)
        return 0;
    if ((kind != NUVO_RELOAD_KIND_ALL && !serverName) || (kind == NUVO_RELOAD_KIND_HOST && !hostName))
        return 0;
    auto *r = static_cast<nuvoreloadrequest *>(tuzCalloc(1, sizeof(nuvoreloadrequest)));
    if (!r)
        return 0;
    r->Kind = kind;
    if ((kind != NUVO_RELOAD_KIND_ALL && !(r->ServerName = tuzStrDup(serverName))) ||
        (kind == NUVO_RELOAD_KIND_HOST && !(r->HostName = tuzStrDup(hostName)))) {
        freeRequest(r);
        return 0;
    }
    char target[sizeof(NUVO_ReloadResult::Target)];
    if (kind == NUVO_RELOAD_KIND_ALL)
        copyText(target, sizeof target, "all");
    else if (kind == NUVO_RELOAD_KIND_SERVER)
        snprintf(target, sizeof target, "server:%s", serverName);
    else
        snprintf(target, sizeof target, "host:%s/%s", serverName, hostName);

    nuvoreloadrequest *dropped = nullptr;
    NUVO_ReloadId id = 0;
    {
        StateLock lock;
        bool matches = false;
        // A full queue still accepts a request that replaces something, since at least one entry
        // leaves before it is added. With 64 waiting, a second request for server a gets in, while
        // one for an unseen server gets 0.
        for (nuvoreloadrequest *q = g_state.Head; q && !matches; q = q->Next)
            matches = sameTarget(kind, serverName, q);
        if (g_state.Accepting && !g_state.Stopping && (matches || g_state.Queued < kQueueLimit))
            id = nextId();
        if (id == 0) {
            freeRequest(r);
            return 0;
        }
        r->Id = id;
        NUVO_ReloadResult &s = g_state.Status[id % kRingSize];
        // From here the older id that held this position can no longer be queried.
        memset(&s, 0, sizeof s);
        s.Id = id;
        s.State = NUVO_RELOAD_ACCEPTED;
        copyText(s.Target, sizeof s.Target, target);
        copyText(s.Message, sizeof s.Message, "accepted");

        nuvoreloadrequest **link = &g_state.Head;
        g_state.Tail = nullptr;
        // Unlinks each replaced request and leaves link at the end of the list. With host a/x and
        // server b queued, submitting server a drops the first and leaves server b, then server a.
        while (*link) {
            nuvoreloadrequest *q = *link;
            if (sameTarget(kind, serverName, q)) {
                setStatus(q, NUVO_RELOAD_SUPERSEDED, "superseded by newer desired state");
                *link = q->Next;
                q->Next = dropped;
                dropped = q;
                --g_state.Queued;
            } else {
                g_state.Tail = q;
                link = &q->Next;
            }
        }
        nuvoreloadrequest *current = g_state.Current;
        // Past the commit gate the running request is left to finish, and the new one follows it.
        // Before that it is only marked, and the worker finds out when it asks to commit.
        if (current && !current->Committing && !current->Published && sameTarget(kind, serverName, current))
            current->Superseded = 1;
        *link = r;
        g_state.Tail = r;
        ++g_state.Queued;
        tuzCondSignal(&g_state.Cond);
    }
    // The worker may have taken and freed r already: id is the local copy.
    freeList(dropped);
    return id;
}

// The mutex is held at the top of each round and released while a request is carried out, so
// callers can submit and query meanwhile and the commit gates can take it themselves.
int32_t nuvoReloadWorkerMain(void *)
{
    tuzMutexLock(&g_state.Mutex);
    for (;;) {
        while (!g_state.Stopping && !g_state.Head)
            if (tuzCondWait(&g_state.Cond, &g_state.Mutex) != XWAIT_OK)
                g_state.Stopping = true;
        if (g_state.Stopping)
            break;
        nuvoreloadrequest *r = g_state.Head;
        g_state.Head = r->Next;
        if (!g_state.Head)
            g_state.Tail = nullptr;
        r->Next = nullptr;
        --g_state.Queued;
        g_state.Current = r;
        setStatus(r, NUVO_RELOAD_PREPARING, "preparing immutable snapshot");
        tuzMutexUnlock(&g_state.Mutex);

        t_request = r;
        nuvoScriptSourceReaderSet(scriptSource, r);
        bool ok = carryOut(r);
        // The reader and t_request both point at the request, so they are cleared before it is
        // freed.
        nuvoScriptSourceReaderSet(nullptr, nullptr);
        t_request = nullptr;

        tuzMutexLock(&g_state.Mutex);
        finish(r, ok);
        // Cleared under the mutex before the free, so a submission can't mark a request that is
        // gone.
        g_state.Current = nullptr;
        tuzMutexUnlock(&g_state.Mutex);
        freeRequest(r);
        tuzMutexLock(&g_state.Mutex);
    }
    tuzMutexUnlock(&g_state.Mutex);
    return 0;
}

// Returns true once the worker has ended or if none was started. Only the first call empties the
// queue; a call that finds the join already taken doesn't wait. The records stay readable until
// nuvoReloadShutdown.
bool nuvoReloadCancelAll(void)
{
    if (!g_started.load())
        return true;
    nuvoreloadrequest *cancelled = nullptr;
    bool join = false;
    {
        StateLock lock;
        if (!g_state.Stopping) {
            g_state.Accepting = false;
            g_state.Stopping = true;
            nuvoreloadrequest *current = g_state.Current;
            if (current && !current->Published && !current->Committing)
                current->Superseded = 1;
            for (nuvoreloadrequest *q = g_state.Head; q; q = q->Next)
                setStatus(q, NUVO_RELOAD_CANCELLED, "cancelled by shutdown");
            cancelled = g_state.Head;
            g_state.Head = g_state.Tail = nullptr;
            g_state.Queued = 0;
            tuzCondBroadcast(&g_state.Cond);
        }
        join = !g_state.Joined;
        g_state.Joined = true;
    }
    freeList(cancelled);
    if (!join)
        return g_state.Thread == nullptr;
    // A request already committing finishes its publication first; during
    // shutdown only for as long as connections may take to close: a
    // candidate's ServiceInit that never returns must not hold the stop.
    int64_t remaining = nuvoShutdownRemaining();
    // A negative remainder means no limit, so the wait lasts until the worker ends.
    xwaitresult waited = remaining < 0 ? tuzThreadWait(g_state.Thread) : tuzThreadWaitFor(g_state.Thread, remaining);
    if (waited != XWAIT_OK) {
        StateLock lock;
        g_state.Joined = false;
        return false;
    }
    tuzThreadRelease(g_state.Thread);
    g_state.Thread = nullptr;
    return true;
}

void nuvoReloadShutdown(void)
{
    if (!g_started.load())
        return;
    // A worker that never ended still uses the state: it is left as it is.
    if (!nuvoReloadCancelAll())
        return;
    // The flag falls before the mutex goes, because the entry points test it before locking.
    g_started.store(false);
    tuzCondUnit(&g_state.Cond);
    tuzMutexUnit(&g_state.Mutex);
    clearState();
}

nuvoreloadrequest *nuvoReloadCurrent(void) { return t_request; }

// A negative AppPort keeps the ports from the configuration; otherwise, 0 included, it replaces
// the port of every app server.
void nuvoReloadApplyPort(nuvoconfig *config)
{
    if (g_state.AppPort < 0)
        return;
    for (uint32_t i = 0; i < config->ServerCount; ++i)
        if (nuvoClassIsApp(config->Servers[i]))
            config->Servers[i]->Port = uint16_t(g_state.AppPort);
}

// Does nothing off the worker thread. The last text set wins, and finish shows it only for a
// failed request.
void nuvoReloadSetMessage(const char *text)
{
    if (t_request)
        copyText(t_request->Message, sizeof t_request->Message, text);
}

// The point of no return: once Committing is set, neither a newer submission nor a shutdown marks
// the request superseded. Returns false off the worker, during a stop, or if it was already
// superseded.
bool nuvoReloadBeginCommit(void)
{
    nuvoreloadrequest *r = t_request;
    StateLock lock;
    if (!r || g_state.Stopping || g_state.Current != r || r->Superseded)
        return false;
    r->Committing = 1;
    return true;
}

// On true the mutex stays held, so no submission, cancellation or query can come between until
// nuvoReloadCommitEnd releases it. On false it is not held, and CommitEnd must not be called.
// During a stop only a request that already began its commit gets through.
bool nuvoReloadCommitLock(void)
{
    nuvoreloadrequest *r = t_request;
    if (!r)
        return false;
    tuzMutexLock(&g_state.Mutex);
    if ((!g_state.Stopping || r->Committing) && g_state.Current == r && !r->Superseded)
        return true;
    tuzMutexUnlock(&g_state.Mutex);
    return false;
}

void nuvoReloadCommitEnd(bool success)
{
    // Set while the mutex is still held, so whoever locks next sees the request as published.
    if (t_request && success)
        t_request->Published = 1;
    tuzMutexUnlock(&g_state.Mutex);
}

/* ---- host API ---- */

NUVO_ReloadId nuvoReloadAllSubmit(void) { return nuvoReloadSubmit(NUVO_RELOAD_KIND_ALL, nullptr, nullptr); }

NUVO_ReloadId nuvoReloadServerSubmit(const char *serverName)
{
    return serverName ? nuvoReloadSubmit(NUVO_RELOAD_KIND_SERVER, serverName, nullptr) : 0;
}

// Submitting copies both names, so the host need not outlive the call.
NUVO_ReloadId nuvoReloadHostSubmit(const NUVO_HostInfo *host)
{
    if (!host || !host->Server || !host->Server->Name || !host->Name)
        return 0;
    return nuvoReloadSubmit(NUVO_RELOAD_KIND_HOST, host->Server->Name, host->Name);
}

// These three report only that the request was accepted; its outcome needs the id from the Submit
// forms.
bool nuvoReloadAll(void) { return nuvoReloadAllSubmit() != 0; }
bool nuvoReloadServer(const char *serverName) { return nuvoReloadServerSubmit(serverName) != 0; }
bool nuvoReloadHost(const NUVO_HostInfo *host) { return nuvoReloadHostSubmit(host) != 0; }

bool nuvoReloadQuery(NUVO_ReloadId id, NUVO_ReloadResult *result)
{
    // Id 0 must be refused, because an unused position has Id 0 and would match.
    if (id == 0 || !result || !g_started.load())
        return false;
    StateLock lock;
    const NUVO_ReloadResult &s = g_state.Status[id % kRingSize];
    // Another id here means the record was overwritten: once 300 is accepted, asking for 44
    // returns false.
    if (s.Id != id)
        return false;
    *result = s;
    return true;
}

// Works only for the current script's own host and before the script counts as initialised. The
// value is handed out once: the script's pointer is cleared, and a second call returns null.
xvalue *nuvoSwapTake(const NUVO_HostInfo *host)
{
    nuvoscript *script = nuvoScriptCurrent();
    if (!host || !script || script->Host != host || std::atomic_ref<int32_t>(script->Initialised).load())
        return nullptr;
    xvalue *value = script->Handover;
    script->Handover = nullptr;
    return value;
}

}  // extern "C"
