/* Reload plans and candidates, run on the reload worker. A plan parses the
 * request's snapshot of nuvo.json, builds candidate servers (generation,
 * staged scripts, protocol server) beside the running ones, lets the old
 * scripts hand their state over, and then under the topology write lock
 * hands listeners over or activates new ones and switches the topology,
 * all or nothing. A failed plan abandons its candidates; the old
 * generations keep serving as they were. */
#include "core/http/http_server.h"
#include "core/serve/generation.h"
#include "core/serve/protocol_server.h"
#include "core/serve/script.h"
#include "core/serve/topology.h"
#include "core/start/assembly.h"
#include "core/start/reload.h"

#include <tuz/error.h>
#include <tuz/json.h>
#include <tuz/memory.h>

#include <cstdio>
#include <cstring>

namespace {

// A null Class counts as custom here, so a server whose configuration names no class falls under
// the same restart-required rules as one that says "custom".
bool isCustom(const NUVO_ServerInfo *s) { return !s->Class || strcmp(s->Class, "custom") == 0; }
bool isWs(const NUVO_ServerInfo *s) { return s->Class && strcmp(s->Class, "ws") == 0; }
bool routed(const NUVO_ServerInfo *s) { return NUVO_ClassIsHttp(s->Class) || isWs(s); }

// Plans report through the request: the message of a failed reload.
bool fail(const char *message)
{
    nuvoReloadSetMessage(message);
    return false;
}

// Index 0 is the default host and the named hosts follow, so with HostCount 2 the valid indexes
// are 0 to 2 and index 2 gives Hosts[1]. Loops over a whole server therefore run to HostCount + 1.
// The result can be null, which callers check.
NUVO_HostInfo *hostAt(NUVO_ServerInfo *s, uint32_t index) { return index == 0 ? s->DefaultHost : s->Hosts[index - 1]; }

// The hosts a class serves: all of them for routed classes, else the default.
uint32_t treatedHosts(const NUVO_ServerInfo *s) { return routed(s) ? s->HostCount + 1 : 1; }

// Reads the Runtime slot, which holds the staged script only on a candidate's hosts. A null result
// means no script was staged, as for a disabled host or a plain http host, and callers skip it.
nuvoscript *stagedScript(NUVO_HostInfo *h) { return h ? static_cast<nuvoscript *>(h->Runtime) : nullptr; }

// Looks among the named hosts only. The default host is left out because its counterpart is found
// by position, and a null name matches nothing.
NUVO_HostInfo *hostNamed(NUVO_ServerInfo *s, const char *name)
{
    for (uint32_t i = 0; name && i < s->HostCount; ++i)
        if (s->Hosts[i] && s->Hosts[i]->Name && strcmp(s->Hosts[i]->Name, name) == 0)
            return s->Hosts[i];
    return nullptr;
}

// A host runs only if both it and its server are enabled. An enabled server with one disabled host
// ends as running with that host stopped, while a disabled server marks every host stopped.
void setRunStates(NUVO_ServerInfo *s)
{
    for (uint32_t i = 0; i < s->HostCount + 1; ++i)
        if (NUVO_HostInfo *h = hostAt(s, i))
            h->State = s->Enabled && h->Enabled ? NUVO_RUN_RUNNING : NUVO_RUN_STOPPED;
    s->State = s->Enabled ? NUVO_RUN_RUNNING : NUVO_RUN_STOPPED;
}

// The request's snapshot of nuvo.json, parsed, with engine.workers as it
// runs; otherwise false after printing the parser's message (in the all
// plan's words or the server plan's) or the workers line. Nothing to free then.
bool parseSnapshot(const nuvoconfig *running, nuvoconfig *parsed, bool all)
{
    const nuvoreloadrequest *r = nuvoReloadCurrent();
    // A syntax error's message must be the parser's own.
    tuzClearError();
    xvalue *root = tuzJsonParse(xstrview{reinterpret_cast<const char *>(r->ConfigBytes), r->ConfigSize});
    // A failed parse also lands here when root is null, so both syntax and content errors are
    // reported from parsed->Error. That text belongs to parsed and is used before the free below.
    if (!nuvoConfigParse(r->ConfigPath, root, parsed)) {
        printf(all ? "[nuvo] reload all: config snapshot parse failed: %s\n"
                   : "[nuvo] server reload: config re-parse failed: %s\n",
               parsed->Error);
        fail(parsed->Error);
        nuvoConfigFree(parsed);
        return false;
    }
    // The engine is shared by every generation (see adopt), so its worker count has to match the
    // running one. A change from 4 to 8 workers ends the plan before any candidate is built.
    if (running->EngineWorkers != parsed->EngineWorkers) {
        printf("[nuvo] reload rejected: engine.workers is process-immutable (%u -> %u); restart required\n",
               running->EngineWorkers, parsed->EngineWorkers);
        fail("engine.workers changed; restart required");
        nuvoConfigFree(parsed);
        return false;
    }
    nuvoReloadApplyPort(parsed);
    nuvoConfigCheckKeys(r->ConfigPath, parsed, r->ConfigBytes, r->ConfigSize);
    return true;
}

// A parsed configuration as a new reference-counted revision, or null.
nuvoconfigowner *ownRevision(nuvoconfig *parsed)
{
    // Takes parsed over in either case: on success its contents belong to the owner, on failure
    // they are freed here. The caller must not free parsed after this call.
    auto *owner = static_cast<nuvoconfigowner *>(tuzCalloc(1, sizeof(nuvoconfigowner)));
    if (!owner) {
        nuvoConfigFree(parsed);
        return nullptr;
    }
    // This first reference is the plan's own. Each adopted candidate adds another, so the revision
    // outlives the plan for as long as a candidate still holds it.
    owner->Count = 1;
    // A shallow copy: the server array and the root value are now reached through the owner, and
    // server pointers found in parsed before the call still name the same objects.
    memcpy(&owner->Config, parsed, sizeof *parsed);
    return owner;
}

// Matching is by exact name and the first hit wins. A renamed server therefore looks like one
// removed and another added.
NUVO_ServerInfo *serverNamed(NUVO_ServerInfo **servers, uint32_t count, const char *name)
{
    for (uint32_t i = 0; i < count; ++i)
        if (strcmp(servers[i]->Name, name) == 0)
            return servers[i];
    return nullptr;
}

// The candidate takes a reference on its revision and the process engine.
bool adopt(NUVO_ServerInfo *candidate, nuvoconfigowner *owner, const nuvoconfig *running)
{
    // The reference is taken before ConfigOwner is set. When that fails the candidate holds
    // nothing, and the callers return without abandoning it.
    if (!nuvoConfigOwnerRetain(owner))
        return false;
    candidate->ConfigOwner = owner;
    candidate->Engine = running->Engine;
    return true;
}

// Compares only app servers with app servers. It returns nothing, so its findings cannot stop a
// plan.
void windowCheck(const NUVO_ServerInfo *old, const NUVO_ServerInfo *candidate)
{
    if (old && nuvoClassIsApp(old) && nuvoClassIsApp(candidate))
        nuvoWindowFieldsCheck(old->Custom, candidate);
}

// A candidate that keeps the endpoint needs the predecessor's listener to be active, since it will
// take it over; otherwise its own new listener is checked. Both plans ask once before the scripts
// hand over and again under the topology lock, because the answer can change in between.
bool preflight(NUVO_ServerInfo *old, NUVO_ServerInfo *candidate, bool same)
{
    return same ? nuvoServerListenerActive(old, candidate) : nuvoServerPrecheck(candidate);
}

// Swaps the configuration's root custom value (and takes the root's settings);
// the old value goes after the lock.
xvalue *swapRoot(nuvoconfig *running, const nuvoconfigowner *owner)
{
    xvalue *previous = running->Root;
    // The running configuration takes its own reference on the root, so the value stays valid even
    // if the revision is freed. That happens in an all plan where each server was kept and no
    // candidate holds the owner.
    running->Root = owner->Config.Root ? tuzValueRetain(owner->Config.Root) : nullptr;
    nuvoShutdownTimeoutSet(owner->Config.ShutdownTimeout);
    return previous;
}

// Two custom servers that are the same in every field the host reads.
bool customIdentical(const NUVO_ServerInfo *a, const NUVO_ServerInfo *b)
{
    if (!isCustom(a) || !isCustom(b) || !nuvoStrEqualOrNull(a->Class, b->Class) ||
        !nuvoStrEqualOrNull(a->Name, b->Name) || a->Enabled != b->Enabled || !nuvoStrEqualOrNull(a->IP, b->IP) ||
        !nuvoStrEqualOrNull(a->IPTLS, b->IPTLS) || a->Port != b->Port || a->TLS != b->TLS ||
        a->PortTLS != b->PortTLS || a->Backlog != b->Backlog || a->RecvLimit != b->RecvLimit ||
        a->HostCount != b->HostCount || !nuvoHostConfigEqual(a->DefaultHost, b->DefaultHost))
        return false;
    for (uint32_t i = 0; i < a->HostCount; ++i)
        if (!nuvoHostConfigEqual(a->Hosts[i], b->Hosts[i]))
            return false;
    // The deep comparison needs two values. If one server has custom settings and the other has
    // none they differ, and if neither has any they match.
    if (!a->Custom || !b->Custom)
        return !a->Custom && !b->Custom;
    return tuzValueEqual(a->Custom, b->Custom);
}

// Gives back the lease on each server of a topology snapshot, then the array that held them. The
// server pointers must not be used through this snapshot afterwards.
void releaseLeases(NUVO_ServerInfo **servers, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        nuvoServerRelease(servers[i]);
    tuzFree(servers);
}

// One server of the all plan: its running predecessor (if any) and what
// the commit did with it.
struct Entry {
    // Candidate belongs to the plan's revision and Old is a leased running server or null. Kept
    // means Old stays and Candidate goes unused; Same means the listener can be passed on. Adopted
    // marks what abandon must undo, while Activated and HandedOver mark what rollback must undo.
    NUVO_ServerInfo *Candidate;
    NUVO_ServerInfo *Old;
    bool Kept;
    bool Same;
    bool Adopted;
    bool Activated;
    bool HandedOver;
};

// State of one reload-all run. The order is prepare, commit, then finish on success or abandon on
// failure; the destructor follows in both cases. Leased holds the old servers alive until then, so
// finish can still stop and retire them.
struct AllPlan {
    nuvoconfig *Running;
    nuvoconfigowner *Owner = nullptr;
    NUVO_ServerInfo **Leased = nullptr;
    uint32_t LeasedCount = 0;
    Entry *Entries = nullptr;
    uint32_t Count = 0;
    NUVO_ServerInfo **Array = nullptr;

    // Runs after finish or abandon, so the old servers and the candidates are no longer needed by
    // the plan. Array is by then either the unused new array or, after a commit, the previous one.
    ~AllPlan()
    {
        releaseLeases(Leased, LeasedCount);
        tuzFree(Entries);
        tuzFree(Array);
        nuvoConfigOwnerRelease(Owner);
    }
    // Skips kept entries and those that failed before adoption, because they hold no reference of
    // their own. Candidates whose build failed halfway are included.
    void abandon()
    {
        for (uint32_t i = 0; i < Count; ++i)
            if (Entries[i].Adopted)
                nuvoReloadCandidateAbandon(Entries[i].Candidate);
    }
    bool prepare();
    bool commit();
    bool commitLocked();
    void rollback(uint32_t done);
    void finish();
};

bool AllPlan::prepare()
{
    nuvoconfig parsed;
    if (!parseSnapshot(Running, &parsed, true))
        return false;
    if (!(Owner = ownRevision(&parsed)))
        return fail("out of memory while owning config revision");
    if (!nuvoTopologySnapshot(&Leased, &LeasedCount))
        return fail("cannot snapshot current topology");
    const nuvoconfig &next = Owner->Config;
    uint32_t n = next.ServerCount;
    Entries = static_cast<Entry *>(tuzCalloc(n ? n : 1, sizeof(Entry)));
    Array = static_cast<NUVO_ServerInfo **>(tuzCalloc(n ? n : 1, sizeof(NUVO_ServerInfo *)));
    if (!Entries || !Array)
        return fail("out of memory while building reload plan");

    for (uint32_t i = 0; i < n; ++i) {
        // Count grows before the entry is checked, so a failure at the third server leaves Count
        // at 3 and abandon also sees that unfinished entry.
        Entry &e = Entries[Count++];
        e.Candidate = next.Servers[i];
        e.Old = serverNamed(Leased, LeasedCount, e.Candidate->Name);
        // Custom on either side is enough: turning a custom server into an http one, or the
        // reverse, is refused just like an edit. An unchanged custom server is kept as it runs,
        // without a candidate build.
        if ((e.Old && isCustom(e.Old)) || isCustom(e.Candidate)) {
            if (!e.Old || !customIdentical(e.Old, e.Candidate)) {
                printf("[nuvo] reload all rejected: custom server '%s' changed/added; restart required\n",
                       e.Candidate->Name);
                return fail("custom server topology/config changed; restart required");
            }
            e.Kept = true;
            continue;
        }
        e.Same = e.Old && nuvoServerSameListener(e.Old, e.Candidate);
        windowCheck(e.Old, e.Candidate);
        // Such a server fits neither path: the listener cannot be passed on with different fixed
        // fields, and a new one would want the endpoint the old listener still holds.
        if (e.Old && nuvoServerSharesEndpoint(e.Old, e.Candidate) && !e.Same) {
            printf("[nuvo] reload all rejected: server '%s' changed immutable same-endpoint field\n",
                   e.Candidate->Name);
            return fail("same endpoint changed immutable listener field");
        }
        if (!(e.Adopted = adopt(e.Candidate, Owner, Running)))
            return fail("cannot retain configured server revision");
        // With the listener passed on, the candidate does not bind for itself, so it carries the
        // port the old server is already bound to.
        if (e.Same)
            e.Candidate->PortBound = e.Old->PortBound;
        char error[NUVO_MESSAGE_SIZE];
        if (!nuvoReloadCandidateBuild(e.Candidate, !e.Same, error)) {
            printf("[nuvo] reload all: candidate '%s' failed: %s; active revision unchanged\n", e.Candidate->Name,
                   error);
            return fail(error);
        }
    }
    // The loop above walks the new configuration and cannot notice servers missing from it. This
    // one walks the running servers; other classes may disappear and are deactivated during the
    // commit.
    for (uint32_t i = 0; i < LeasedCount; ++i) {
        NUVO_ServerInfo *old = Leased[i];
        if (isCustom(old) && !serverNamed(next.Servers, n, old->Name)) {
            printf("[nuvo] reload all rejected: removing custom server '%s' requires restart\n", old->Name);
            return fail("removing custom server requires restart");
        }
    }
    // Checked after each candidate is built and before any script hands over its state, so a
    // listener problem found here leaves the old scripts untouched.
    for (uint32_t i = 0; i < Count; ++i)
        if (!Entries[i].Kept && !preflight(Entries[i].Old, Entries[i].Candidate, Entries[i].Same))
            return fail("listener preflight failed before script staging");
    return true;
}

void AllPlan::rollback(uint32_t done)
{
    // Undoes entries in reverse order, starting below done. If entry 2 failed, the call is
    // rollback(2) and entries 1 and 0 are undone; entry 2 has nothing to undo. A handover is
    // reversed by the same call with the servers swapped.
    for (uint32_t i = done; i-- > 0;) {
        Entry &e = Entries[i];
        if (e.Activated)
            nuvoServerDeactivate(e.Candidate);
        if (e.HandedOver && !nuvoServerHandover(e.Candidate, e.Old))
            printf("[nuvo] fatal: listener handoff rollback failed for '%s'\n", e.Candidate->Name);
        e.Activated = e.HandedOver = false;
    }
}

// Under the topology write lock: all or nothing.
bool AllPlan::commitLocked()
{
    // The candidates were built without this lock, so the running array must still hold the leased
    // servers in the same order. Any difference ends the commit before a listener is touched.
    bool unchanged = Running->ServerCount == LeasedCount;
    for (uint32_t i = 0; unchanged && i < LeasedCount; ++i)
        unchanged = Running->Servers[i] == Leased[i];
    for (uint32_t i = 0; unchanged && i < Count; ++i)
        unchanged = Entries[i].Kept || preflight(Entries[i].Old, Entries[i].Candidate, Entries[i].Same);
    if (!unchanged)
        return false;
    for (uint32_t i = 0; i < Count; ++i) {
        Entry &e = Entries[i];
        if (e.Kept)
            continue;
        // The assignment inside each branch records which step succeeded, so rollback knows
        // whether to deactivate a listener or pass it back.
        bool ok = e.Same ? (e.HandedOver = nuvoServerHandover(e.Old, e.Candidate))
                         : (e.Activated = nuvoServerActivate(e.Candidate));
        if (!ok) {
            rollback(i);
            return false;
        }
    }
    // Old listeners are closed only once each new one is in place, as rollback does not reactivate
    // them. This reaches servers that were removed or moved to another endpoint; kept and
    // handed-over ones are left out.
    for (uint32_t i = 0; i < LeasedCount; ++i) {
        NUVO_ServerInfo *old = Leased[i];
        bool stays = false;
        for (uint32_t j = 0; j < Count && !stays; ++j)
            stays = Entries[j].Old == old && (Entries[j].Kept || Entries[j].HandedOver);
        if (!stays)
            nuvoServerDeactivate(old);
    }
    for (uint32_t i = 0; i < Count; ++i)
        Array[i] = Entries[i].Kept ? Entries[i].Old : Entries[i].Candidate;
    NUVO_ServerInfo **previous = Running->Servers;
    Running->Servers = Array;
    Running->ServerCount = Count;
    // The previous array moves into the plan, whose destructor frees it after the lock is
    // released.
    Array = previous;
    for (uint32_t i = 0; i < Count; ++i)
        if (!Entries[i].Kept)
            nuvoReloadPublish(Entries[i].Candidate);
    return true;
}

bool AllPlan::commit()
{
    // Scripts hand over between the two gates and before the topology lock, so script code does
    // not run while that lock is held. A newer request can stop the plan at either gate. Once the
    // commit lock is taken, each path out must call nuvoReloadCommitEnd.
    if (!nuvoReloadBeginCommit())
        return fail("superseded before publication");
    for (uint32_t i = 0; i < Count; ++i)
        if (!Entries[i].Kept)
            nuvoScriptHandover(Entries[i].Candidate, Entries[i].Old);
    if (!nuvoReloadCommitLock())
        return fail("superseded before publication");
    if (!nuvoTopologyWriteLock()) {
        nuvoReloadCommitEnd(false);
        return fail("cannot acquire topology commit lock");
    }
    xvalue *previousRoot = nullptr;
    bool ok = commitLocked();
    if (ok)
        previousRoot = swapRoot(Running, Owner);
    nuvoTopologyWriteUnlock();
    nuvoReloadCommitEnd(ok);
    tuzValueRelease(previousRoot);
    return ok || fail("atomic topology/listener commit failed");
}

void AllPlan::finish()
{
    for (uint32_t i = 0; i < Count; ++i)
        if (Entries[i].HandedOver)
            printf("[nuvo] server reload '%s': candidate active on retained listener; old generation draining\n",
                   Entries[i].Candidate->Name);
    for (uint32_t i = 0; i < LeasedCount; ++i) {
        NUVO_ServerInfo *old = Leased[i];
        bool kept = false;
        for (uint32_t j = 0; j < Count && !kept; ++j)
            kept = Entries[j].Kept && Entries[j].Old == old;
        if (kept)
            continue;
        // Stops and retires each old server that was not kept, including those whose listener was
        // handed over. The flag to retire is true only when the old server holds no
        // reference-counted revision.
        nuvoServerStop(old);
        nuvoGenerationRetire(old, old->ConfigOwner == nullptr);
    }
    printf("[nuvo] reload all: revision %llu active (%u servers); old generations draining\n",
           (unsigned long long)nuvoReloadCurrent()->Revision, Count);
}

// The lease of the server plan's running server, released on every path.
struct ServerLease {
    NUVO_ServerInfo *Server;
    ~ServerLease() { nuvoServerRelease(Server); }
};

}  // namespace

extern "C" {

// Builds in steps: generation, host table check, script compilation, staging, assembly. On false,
// error holds the reason and the caller must abandon the candidate, since the generation and
// staged scripts may remain. With bind false the candidate is meant to take over a running
// listener.
bool nuvoReloadCandidateBuild(NUVO_ServerInfo *candidate, bool bind, char *error)
{
    error[0] = 0;
    if (!nuvoGenerationCreate(candidate)) {
        nuvoFormatMessage(error, "generation create failed");
        return false;
    }
    // A disabled server needs no scripts or listener, so it succeeds with its generation alone and
    // its states set to stopped.
    if (!candidate->Enabled) {
        setRunStates(candidate);
        return true;
    }
    if (routed(candidate)) {
        // This table serves only to validate the virtual hosts and is freed at once, whatever the
        // result.
        nuvovhosttable table{};
        char message[NUVO_MESSAGE_SIZE] = "";
        bool valid = nuvoVhostTableBuild(candidate, &table, message);
        nuvoVhostTableFree(&table);
        if (!valid) {
            nuvoFormatMessage(error, "server '%s' virtual host config invalid: %s", candidate->Name, message);
            return false;
        }
    }
    uint32_t treated = treatedHosts(candidate);
    auto **scripts = static_cast<nuvoscript **>(tuzCalloc(treated, sizeof(nuvoscript *)));
    if (!scripts) {
        nuvoFormatMessage(error, "out of memory while compiling server scripts");
        return false;
    }
    // Compiles everything before staging anything. If the third host fails, the first two scripts
    // are discarded instead of being left on their hosts.
    bool ok = true;
    for (uint32_t i = 0; ok && i < treated; ++i) {
        NUVO_HostInfo *h = hostAt(candidate, i);
        if (!h || !h->Enabled)
            continue;
        const char *name = h->Name ? h->Name : "?";
        // An http host can do without a script, but the other classes reaching this point cannot.
        // A ws host must also export at least one of the two message entries.
        if (!nuvoHostHasScript(h)) {
            if (!NUVO_ClassIsHttp(candidate->Class)) {
                nuvoFormatMessage(error, "class '%s' host '%s' requires devfile", candidate->Class, name);
                ok = false;
            }
            continue;
        }
        nuvoscript *s = scripts[i] = nuvoScriptCompile(h);
        if (!s) {
            nuvoFormatMessage(error, "host '%s' script compile failed", name);
            ok = false;
        } else if (isWs(candidate) && !s->Entries[NUVO_SCRIPT_WS_TEXT] && !s->Entries[NUVO_SCRIPT_WS_BINARY]) {
            nuvoFormatMessage(error, "ws host '%s' requires script exporting WsText/WsBinary", name);
            ok = false;
        }
    }
    for (uint32_t i = 0; i < treated; ++i) {
        if (!scripts[i])
            continue;
        NUVO_HostInfo *h = hostAt(candidate, i);
        if (ok) {
            nuvoScriptStage(h, scripts[i]);
            h->State = NUVO_RUN_STARTING;
        } else {
            nuvoScriptDiscard(scripts[i]);
        }
    }
    tuzFree(scripts);
    if (!ok || !nuvoServerAssemble(candidate, bind, error))
        return false;
    candidate->State = NUVO_RUN_STARTING;
    return true;
}

void nuvoScriptHandover(NUVO_ServerInfo *candidate, NUVO_ServerInfo *old)
{
    for (uint32_t i = 0; i < candidate->HostCount + 1; ++i) {
        NUVO_HostInfo *h = hostAt(candidate, i);
        nuvoscript *script = stagedScript(h);
        if (!script)
            continue;
        // The default host pairs with the old default host and the others pair by name, so
        // reordering hosts keeps their state. A new host has no predecessor and starts without a
        // handed-over value.
        NUVO_HostInfo *predecessor = !old ? nullptr : i == 0 ? old->DefaultHost : hostNamed(old, h->Name);
        nuvoscript *previous = nuvoScriptAcquire(predecessor);
        auto swap = previous ? reinterpret_cast<NUVO_ServiceSwapProc>(previous->Entries[NUVO_SCRIPT_SERVICE_SWAP])
                             : nullptr;
        if (swap) {
            xvalue *value = nullptr;
            // The old script is entered for the call into its code and the outer one restored
            // right after. A swap that returns false has its value released, so the new script
            // gets null.
            nuvoscript *outer = nuvoScriptEnter(previous);
            bool kept = swap(predecessor, &value);
            nuvoScriptLeave(outer);
            if (!kept) {
                tuzValueRelease(value);
                value = nullptr;
            }
            // Set before the init call below, so the new script can find the old state while it
            // initialises.
            script->Handover = value;
        }
        nuvoScriptRelease(previous);
        nuvoScriptCallInit(h, script);
    }
}

// Called under the topology write lock by both plans, after the listeners are settled. Scripts are
// published before the generation is activated.
void nuvoReloadPublish(NUVO_ServerInfo *candidate)
{
    for (uint32_t i = 0; i < candidate->HostCount + 1; ++i)
        if (nuvoscript *script = stagedScript(hostAt(candidate, i)))
            nuvoScriptPublish(script);
    nuvoGenerationActivate(static_cast<nuvogeneration *>(candidate->Generation));
    setRunStates(candidate);
}

void nuvoReloadCandidateAbandon(NUVO_ServerInfo *candidate)
{
    if (!candidate)
        return;
    auto *g = static_cast<nuvogeneration *>(candidate->Generation);
    // Without a generation there is nothing to stop or retire, only the revision reference taken
    // in adopt to give back.
    if (!g) {
        nuvoConfigOwnerRelease(static_cast<nuvoconfigowner *>(candidate->ConfigOwner));
        return;
    }
    // New work is refused first, then the scripts are unstaged, the server stopped and its
    // connections closed. Retiring comes last, once nothing more is to be taken from the
    // generation here.
    nuvoGenerationCloseAdmission(g);
    for (uint32_t i = 0; i < candidate->HostCount + 1; ++i)
        if (NUVO_HostInfo *h = hostAt(candidate, i))
            nuvoScriptUnstage(h);
    nuvoServerStop(candidate);
    nuvoServerCloseConnections(candidate);
    nuvoGenerationRetire(candidate, false);
}

bool nuvoReloadServerRun(nuvoconfig *config, const char *serverName)
{
    const nuvoreloadrequest *request = nuvoReloadCurrent();
    ServerLease lease{nuvoServerFind(serverName)};
    NUVO_ServerInfo *old = lease.Server;
    if (!old)
        return fail("server not found");
    if (isCustom(old)) {
        printf("[nuvo] %s reload rejected for custom server '%s': raw application resources have no terminal lease\n",
               "server", serverName);
        return fail("server class cannot reload online");
    }
    nuvoconfig parsed;
    if (!parseSnapshot(config, &parsed, false))
        return false;
    // Rejections are gathered so that parsed is freed in one place. A host request takes the same
    // path as a server request and rebuilds the whole server; the host name is only checked to
    // exist in the new configuration.
    const char *rejection = nullptr;
    NUVO_ServerInfo *next = serverNamed(parsed.Servers, parsed.ServerCount, serverName);
    if (!next) {
        printf("[nuvo] server reload: '%s' no longer exists (use reload-all to remove)\n", serverName);
        rejection = "server no longer exists; use reload-all";
    } else if (request->Kind == NUVO_RELOAD_KIND_HOST && !nuvoHostFind(next, request->HostName)) {
        printf("[nuvo] host reload: '%s/%s' no longer exists in desired config\n", serverName, request->HostName);
        rejection = "target host no longer exists in desired config";
    } else if (isCustom(next)) {
        printf("[nuvo] server reload '%s' rejected: target custom generation has no lease boundary\n", serverName);
        rejection = "custom server has no online terminal lease boundary";
    }
    bool same = !rejection && nuvoServerSameListener(old, next);
    if (!rejection) {
        windowCheck(old, next);
        if (nuvoServerSharesEndpoint(old, next) && !same) {
            printf("[nuvo] server reload '%s' rejected: same endpoint changed an immutable listener field "
                   "(class/tls/ip_tls/port_tls/backlog/recv_limit); restart or change endpoint\n",
                   serverName);
            rejection = "same endpoint changed immutable listener field";
        }
    }
    if (rejection) {
        nuvoConfigFree(&parsed);
        return fail(rejection);
    }
    nuvoconfigowner *owner = ownRevision(&parsed);
    if (!owner)
        return fail("out of memory while owning config snapshot");
    NUVO_ServerInfo *candidate = serverNamed(owner->Config.Servers, owner->Config.ServerCount, serverName);
    // Drops the plan's own reference on every return below. A published candidate keeps the
    // revision alive through the reference from adopt.
    struct OwnerRef {
        nuvoconfigowner *Owner;
        ~OwnerRef() { nuvoConfigOwnerRelease(Owner); }
    } ownerRef{owner};
    if (!adopt(candidate, owner, config))
        return fail("cannot retain config revision");
    if (same)
        candidate->PortBound = old->PortBound;

    char error[NUVO_MESSAGE_SIZE];
    if (!nuvoReloadCandidateBuild(candidate, !same, error)) {
        printf("[nuvo] server reload '%s': candidate failed: %s; old generation unchanged\n", serverName, error);
        nuvoReloadCandidateAbandon(candidate);
        return fail(error);
    }
    if (!preflight(old, candidate, same)) {
        nuvoReloadCandidateAbandon(candidate);
        return fail("listener preflight failed before script staging");
    }

    bool ok = nuvoReloadBeginCommit();
    if (ok) {
        nuvoScriptHandover(candidate, old);
        ok = nuvoReloadCommitLock();
    }
    xvalue *previousRoot = nullptr;
    if (ok && !nuvoTopologyWriteLock()) {
        nuvoReloadCommitEnd(false);
        ok = false;
    } else if (ok) {
        uint32_t index = 0;
        // Finds the slot the old server holds now. If another change has removed it, index reaches
        // ServerCount and the commit fails without touching a listener.
        while (index < config->ServerCount && config->Servers[index] != old)
            ++index;
        ok = index < config->ServerCount;
        if (ok && !same) {
            // The new listener is activated before the old one is deactivated, so a failed
            // activation leaves the old endpoint serving.
            ok = nuvoServerPrecheck(candidate) && nuvoServerActivate(candidate);
            if (ok)
                nuvoServerDeactivate(old);
        } else if (ok) {
            ok = nuvoServerListenerActive(old, candidate) && nuvoServerHandover(old, candidate);
        }
        if (ok) {
            // Only this slot changes and the other servers keep their revisions, yet the root
            // value and shutdown timeout come from the new file for the whole process.
            config->Servers[index] = candidate;
            previousRoot = swapRoot(config, owner);
            nuvoReloadPublish(candidate);
        }
        nuvoTopologyWriteUnlock();
        nuvoReloadCommitEnd(ok);
    }
    tuzValueRelease(previousRoot);
    if (!ok) {
        printf("[nuvo] server reload '%s': topology/listener handoff failed; old generation unchanged\n",
               serverName);
        nuvoReloadCandidateAbandon(candidate);
        return fail("topology/listener handoff failed");
    }
    nuvoServerStop(old);
    nuvoGenerationRetire(old, old->ConfigOwner == nullptr);
    printf("[nuvo] server reload '%s': candidate active%s; old generation draining\n", serverName,
           same ? " on retained listener" : "");
    return true;
}

bool nuvoReloadAllRun(nuvoconfig *config)
{
    AllPlan plan{config};
    // The short circuit keeps commit from running on an unfinished plan. Failure of either step
    // leads to the same abandon, which relies on the Adopted marks.
    if (!plan.prepare() || !plan.commit()) {
        plan.abandon();
        return false;
    }
    plan.finish();
    return true;
}

}  // extern "C"
