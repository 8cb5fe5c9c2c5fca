/* Scripts: one compiled generation of a host's C entry file, its 15 entry
 * points, and its life (reference count; retire, unit and owner release
 * each happen once). Entry points run inside the calling thread's script
 * context, which also answers nuvoApplicationVfs and nuvoApplicationRoot. */
#include "core/compile/tcc_internal.h"
#include "core/serve/generation.h"
#include "core/serve/script.h"

#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/path.h>
#include <tuz/string.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstring>

namespace {

// Order must match the NUVO_SCRIPT_* enum in script.h: compile() stores the symbol found for
// kEntryNames[i] in Entries[i], and callers index Entries by the enum.
constexpr const char *kEntryNames[NUVO_SCRIPT_ENTRY_COUNT] = {
    NUVO_SYM_SERVICE_INIT, NUVO_SYM_SERVICE_UNIT, NUVO_SYM_SERVICE_SWAP, NUVO_SYM_REQUEST_PROC,
    NUVO_SYM_EVENT_OPEN,   NUVO_SYM_EVENT_DATA,   NUVO_SYM_EVENT_CLOSE,  NUVO_SYM_EVENT_DGRAM,
    NUVO_SYM_WS_OPEN,      NUVO_SYM_WS_TEXT,      NUVO_SYM_WS_BINARY,    NUVO_SYM_WS_PING,
    NUVO_SYM_WS_PONG,      NUVO_SYM_WS_CLOSE,     NUVO_SYM_WS_WRITABLE};

// Last generation number handed out, 0 before the first; touched through atomic_ref in announce().
uint64_t g_generations;

// What the thread is running at the moment. Snapshot is looked up once on entry, so a null Script
// goes with a null Snapshot.
struct ScriptContext {
    nuvoscript *Script;
    const nuvovfssnapshot *Snapshot;
};

thread_local ScriptContext t_context;

// The script's flags and count are plain int32_t in a zero-allocated C struct, so shared access to
// them has to go through this view to be atomic.
std::atomic_ref<int32_t> atomic(int32_t &value) { return std::atomic_ref<int32_t>(value); }

// The file-system snapshot of the generation the host's server runs in.
const nuvovfssnapshot *snapshotOf(const nuvoscript *script) { return nuvoHostSnapshot(script->Host); }

xmutex *runtimeLock(NUVO_HostInfo *host) { return static_cast<xmutex *>(host->RuntimeLock); }

// Guards host->Runtime for a scope. A host without a RuntimeLock is simply not locked.
struct HostLock {
    xmutex *Mutex;
    explicit HostLock(NUVO_HostInfo *host) : Mutex(runtimeLock(host))
    {
        if (Mutex)
            tuzMutexLock(Mutex);
    }
    ~HostLock()
    {
        if (Mutex)
            tuzMutexUnlock(Mutex);
    }
};

// Compiles a host's entry file into a script without a generation number;
// *path is the file's path (the caller frees it). Quiet: nothing printed,
// and a compile with any diagnostic fails like an error.
nuvoscript *compile(NUVO_HostInfo *host, bool quiet, char **pathOut, size_t *sizeOut)
{
    if (!host || !host->DevFile || !*host->DevFile)
        return nullptr;
    const nuvovfssnapshot *snapshot = nuvoHostSnapshot(host);
    xvfs *vfs = snapshot ? snapshot->Vfs : nuvoProcessVfs();
    const char *root = snapshot ? snapshot->Root : nuvoProcessRoot();
    char *path = tuzPathIsAbs(host->DevFile) ? tuzStrDup(host->DevFile) : tuzPathJoin(nuvoAppDir(), host->DevFile);
    if (!path)
        return nullptr;
    size_t size = 0;
    uint8_t *source;
    // An override for this path takes precedence; the file is read only when there is none.
    if (!nuvoScriptSourceOverride(path, &source, &size))
        source = nuvoVfsReadMapped(vfs, root, path, &size);
    if (!source) {
        if (!quiet)
            fprintf(stderr, "[nuvo] script read failed: %s\n", path);
        tuzFree(path);
        return nullptr;
    }
    nuvo_tcc_config config;
    nuvoTccConfigInit(&config);
    config.ApplicationVfs = vfs;
    config.ApplicationRoot = root;
    TCCState *state = nuvoTccCreate(&config, path, source, size, nullptr);
    // A call without a declaration would get an int function whatever the
    // callee returns: the compiler's warnings stop the compile instead.
    if (state)
        tcc_set_options(state, "-Werror");
    // Include and library paths must be in place before tcc_add_file compiles the source.
    if (state && (!nuvoTccAddPathList(state, host->DevInc, false) || !nuvoTccAddPathList(state, host->DevLib, true))) {
        tcc_delete(state);
        state = nullptr;
    }
    tuzFree(source);
    bool noted = false;
    // In quiet mode the handler swallows the text and only notes that there was some, which later
    // fails the compile.
    if (state && quiet)
        tcc_set_error_func(state, &noted, [](void *context, const char *) { *static_cast<bool *>(context) = true; });
    if (!state) {
        if (!quiet)
            fprintf(stderr, "[nuvo] tcc create failed\n");
        tuzFree(path);
        return nullptr;
    }
    // Null means success. The empty string marks a noted diagnostic: it still blocks the script,
    // and is never printed because noted is set only in quiet mode.
    const char *failure = nullptr;
    if (tcc_add_file(state, path) < 0)
        failure = "[nuvo] script compile failed: %s\n";
    else if (tcc_relocate(state, TCC_RELOCATE_AUTO) < 0)
        failure = "[nuvo] script relocate failed: %s\n";
    else if (noted)
        failure = "";
    auto *script = failure ? nullptr : static_cast<nuvoscript *>(tuzCalloc(1, sizeof(nuvoscript)));
    if (script && !tuzMutexInit(&script->Mutex)) {
        tuzFree(script);
        script = nullptr;
    }
    // Reached with a null failure when allocation or the mutex failed; nothing is printed then.
    if (!script) {
        if (failure && !quiet)
            fprintf(stderr, failure, path);
        tcc_delete(state);
        tuzFree(path);
        return nullptr;
    }
    script->State = state;
    // An entry point the source does not define stays null, so callers test the pointer first. The
    // pointers lead into code owned by State and die with tcc_delete.
    for (size_t i = 0; i < NUVO_SCRIPT_ENTRY_COUNT; ++i)
        script->Entries[i] = tcc_get_symbol(state, kEntryNames[i]);
    script->Host = host;
    // The first reference belongs to the owner and is given back once, through nuvoScriptDispose.
    script->Count = 1;
    *pathOut = path;
    *sizeOut = size;
    return script;
}

void announce(nuvoscript *script, const char *path, size_t size)
{
    script->Generation = std::atomic_ref<uint64_t>(g_generations).fetch_add(1) + 1;
    printf("[nuvo] script loaded: %s (%.1f KB gen %llu)\n", path, double(size) / 1024.0,
           (unsigned long long)script->Generation);
}

}  // namespace

extern "C" {

const nuvovfssnapshot *nuvoScriptSnapshot(void) { return t_context.Snapshot; }
nuvoscript *nuvoScriptCurrent(void) { return t_context.Script; }

// Returns the script that was current so calls can nest; the caller must hand that value to
// nuvoScriptLeave on the same thread.
nuvoscript *nuvoScriptEnter(nuvoscript *script)
{
    nuvoscript *previous = t_context.Script;
    t_context.Script = script;
    t_context.Snapshot = script ? snapshotOf(script) : nullptr;
    return previous;
}

// Restores the outer script instead of clearing the context, and looks its snapshot up again
// through its host.
void nuvoScriptLeave(nuvoscript *previous)
{
    t_context.Script = previous;
    t_context.Snapshot = previous ? snapshotOf(previous) : nullptr;
}

nuvoscript *nuvoScriptCompile(NUVO_HostInfo *host)
{
    char *path = nullptr;
    size_t size = 0;
    nuvoscript *script = compile(host, false, &path, &size);
    if (script)
        announce(script, path, size);
    tuzFree(path);
    return script;
}

void nuvoScriptCallInit(NUVO_HostInfo *host, nuvoscript *script)
{
    if (!script)
        return;
    auto init = reinterpret_cast<NUVO_ServiceInitProc>(script->Entries[NUVO_SCRIPT_SERVICE_INIT]);
    if (host && init) {
        nuvoscript *previous = nuvoScriptEnter(script);
        init(host);
        nuvoScriptLeave(previous);
    }
    // Set even when the source has no ServiceInit, so nuvoScriptDiscard will still let ServiceUnit
    // run for such a script.
    atomic(script->Initialised).store(1, std::memory_order_release);
}

void nuvoScriptCallUnit(nuvoscript *script)
{
    // The exchange lets one caller through, whether it comes from an unload or from the last
    // release.
    if (!script || atomic(script->UnitCalled).exchange(1) != 0)
        return;
    auto unit = reinterpret_cast<NUVO_ServiceUnitProc>(script->Entries[NUVO_SCRIPT_SERVICE_UNIT]);
    if (unit) {
        nuvoscript *previous = nuvoScriptEnter(script);
        unit(script->Host);
        nuvoScriptLeave(previous);
    }
}

// Takes a reference when it returns true, which the caller must release. A count of 0 is never
// revived, and 2147483647 is refused because one more would overflow. A failed exchange reloads
// count, so both limits are checked again.
bool nuvoScriptAlive(nuvoscript *script)
{
    int32_t count = atomic(script->Count).load();
    do {
        if (count < 1 || count > 2147483646)
            return false;
    } while (!atomic(script->Count).compare_exchange_weak(count, count + 1));
    return true;
}

nuvoscript *nuvoScriptAcquire(NUVO_HostInfo *host)
{
    if (!host)
        return nullptr;
    // Install and detach swap Runtime under this lock and drop the owner's reference afterwards,
    // so the script cannot be freed between reading the pointer and counting the reference.
    HostLock lock(host);
    auto *script = static_cast<nuvoscript *>(host->Runtime);
    if (!script || atomic(script->Retired).load() || !nuvoScriptAlive(script))
        return nullptr;
    return script;
}

void nuvoScriptRelease(nuvoscript *script)
{
    if (!script)
        return;
    int32_t count = atomic(script->Count).load();
    do {
        if (count <= 0)
            return;
    } while (!atomic(script->Count).compare_exchange_weak(count, count - 1));
    // count still holds the value before the decrement: 2 means another holder remains, 1 means
    // this was the last reference and the script is torn down here.
    if (count != 1)
        return;
    // ServiceUnit is code inside State, so it has to run before tcc_delete.
    nuvoScriptCallUnit(script);
    if (script->Handover)
        tuzValueRelease(script->Handover);
    tcc_delete(script->State);
    tuzMutexUnit(&script->Mutex);
    tuzFree(script);
}

// Marks the script first, so nuvoScriptAcquire refuses it, then cancels the generation's timers
// that carry it as their data. Memory is untouched; references already held stay valid.
void nuvoScriptRetire(nuvoscript *script)
{
    if (!script || atomic(script->Retired).exchange(1) != 0)
        return;
    const NUVO_ServerInfo *server = script->Host ? script->Host->Server : nullptr;
    if (server)
        nuvoGenerationTimersCancel(static_cast<nuvogeneration *>(server->Generation), script);
}

void nuvoScriptDispose(nuvoscript *script)
{
    if (!script)
        return;
    nuvoScriptRetire(script);
    // Gives back the owner's reference once, however often this is called. The script lives on
    // until the remaining holders release theirs.
    if (atomic(script->OwnerReleased).exchange(1) == 0)
        nuvoScriptRelease(script);
}

void nuvoScriptDetach(NUVO_HostInfo *host)
{
    if (!host)
        return;
    nuvoscript *script;
    {
        HostLock lock(host);
        script = static_cast<nuvoscript *>(host->Runtime);
        host->Runtime = nullptr;
    }
    // Outside the host lock, because this may run ServiceUnit and free the script.
    nuvoScriptDispose(script);
}

// Runs ServiceUnit early but leaves the script as the host's Runtime. UnitCalled is then set, so
// the final release does not run it again.
void nuvoScriptUnload(NUVO_HostInfo *host)
{
    nuvoscript *script = nuvoScriptAcquire(host);
    if (!script)
        return;
    nuvoScriptCallUnit(script);
    nuvoScriptRelease(script);
}

void nuvoScriptInstall(NUVO_HostInfo *host, nuvoscript *script)
{
    tuzMutexLock(&script->Mutex);
    // ServiceInit finishes before Runtime changes, so until then nuvoScriptAcquire still hands out
    // the previous script.
    nuvoScriptCallInit(host, script);
    nuvoscript *previous;
    {
        HostLock lock(host);
        previous = static_cast<nuvoscript *>(host->Runtime);
        host->Runtime = script;
    }
    atomic(script->Published).store(1);
    tuzMutexUnlock(&script->Mutex);
    if (previous && previous != script)
        nuvoScriptDispose(previous);
}

void nuvoScriptStage(NUVO_HostInfo *host, nuvoscript *script)
{
    // Stays locked on return. Each stage must be followed by one nuvoScriptPublish or
    // nuvoScriptUnstage, which unlocks it.
    tuzMutexLock(&script->Mutex);
    HostLock lock(host);
    host->Runtime = script;
}

void nuvoScriptPublish(nuvoscript *script)
{
    // Stored before the unlock, so whoever gets the mutex next sees the script as published.
    atomic(script->Published).store(1);
    tuzMutexUnlock(&script->Mutex);
}

void nuvoScriptDiscard(nuvoscript *script)
{
    if (!script)
        return;
    // Claiming the ServiceUnit call in advance makes the last release skip it: no ServiceInit, no
    // ServiceUnit.
    if (!atomic(script->Initialised).load())
        atomic(script->UnitCalled).store(1);
    nuvoScriptDispose(script);
}

void nuvoScriptUnstage(NUVO_HostInfo *host)
{
    nuvoscript *script;
    {
        HostLock lock(host);
        script = static_cast<nuvoscript *>(host->Runtime);
        host->Runtime = nullptr;
    }
    if (!script)
        return;
    assert(!atomic(script->Published).load());  // only a staged script holds its gate
    // Retired first: its parked host timers are dropped, never run.
    nuvoScriptRetire(script);
    // The gate opens only after Retired is set, and before the discard, which may destroy the
    // mutex.
    tuzMutexUnlock(&script->Mutex);
    nuvoScriptDiscard(script);
}

}  // extern "C"

namespace nuvo::serve {

bool prepareScript(NUVO_HostInfo *host, PreparedScript *out)
{
    *out = PreparedScript{host, nullptr, nullptr, 0};
    out->Script = compile(host, true, &out->Path, &out->Size);
    // A failed quiet attempt is repeated aloud by the caller, so its error must not linger as the
    // current one.
    tuzClearError();
    return out->Script != nullptr;
}

// The returned script carries the owner's reference. After a failed prepare it is null, nothing is
// printed, and the record is still emptied.
nuvoscript *adoptScript(PreparedScript *prepared)
{
    nuvoscript *script = prepared->Script;
    if (script)
        announce(script, prepared->Path, prepared->Size);
    tuzFree(prepared->Path);
    *prepared = PreparedScript{};
    return script;
}

void dropScript(PreparedScript *prepared)
{
    nuvoScriptDiscard(prepared->Script);
    tuzFree(prepared->Path);
    *prepared = PreparedScript{};
}

}  // namespace nuvo::serve
