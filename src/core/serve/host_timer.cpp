/* Host timers: one-shot application timers bound to the generation of the
 * owner host's server. A timer holds a lease on that generation and a
 * reference on the script it will run in, so retirement cancels it and the
 * script outlives it. A timer due before its script is published or its
 * generation admitted re-arms itself briefly instead of waiting on a worker. */
#include "core/serve/generation.h"
#include "core/serve/script.h"

#include <tuz/memory.h>

#include <atomic>
#include <new>

namespace {

// A staged script or prepared generation is looked at again after this long.
constexpr int64_t kParkMs = 5;

struct HostTimer {
    nuvogenerationtimer Node;  // first: the generation's list links it
    NUVO_TimerProc Proc;
    void *User;
    nuvoscript *Script;
    uint64_t Id;
    std::atomic<uint32_t> Cancelled;
};

std::atomic<uint64_t> g_timerIds;

uint64_t nextId()
{
    uint64_t id;
    do
        id = g_timerIds.fetch_add(1) + 1;
    while (id == 0);
    return id;
}

int32_t loadInt(int32_t &value) { return std::atomic_ref<int32_t>(value).load(std::memory_order_acquire); }

enum class Verdict { Run, Park, Skip };

Verdict judge(HostTimer *t, nuvogeneration *g, xnetresult result)
{
    if (result != XNET_RESULT_OK || t->Cancelled.load() || g->State.load() != NUVO_GENERATION_OPEN ||
        loadInt(t->Script->Retired))
        return Verdict::Skip;
    const NUVO_HostInfo *host = t->Script->Host;
    if (!host || !host->Server || !host->Server->Generation)
        return Verdict::Skip;
    uint32_t admission = g->Admission.load();
    if (admission == NUVO_ADMISSION_CLOSED)
        return Verdict::Skip;
    if (!loadInt(t->Script->Published) || admission == NUVO_ADMISSION_PREPARED)
        return Verdict::Park;
    return Verdict::Run;
}

void fired(xnetworker *, uint64_t, xnetresult result, ptr data)
{
    auto *t = static_cast<HostTimer *>(data);
    nuvogeneration *g = t->Node.Generation;
    Verdict verdict = g ? judge(t, g, result) : Verdict::Skip;
    if (verdict == Verdict::Park && nuvoGenerationTimerRearm(&t->Node, kParkMs, fired, t))
        return;
    g = nuvoGenerationTimerDetach(&t->Node);
    if (verdict == Verdict::Run) {
        nuvoscript *previous = nuvoScriptEnter(t->Script);
        t->Proc(t->User);
        nuvoScriptLeave(previous);
    }
    nuvoScriptRelease(t->Script);
    t->~HostTimer();
    tuzFree(t);
    nuvoGenerationLeaseEnd(g);
    nuvoGenerationRelease(g);
}

bool sameTimer(nuvogenerationtimer *node, void *context)
{
    auto *t = reinterpret_cast<HostTimer *>(node);
    if (t->Id != *static_cast<const uint64_t *>(context))
        return false;
    t->Cancelled.store(1);
    return true;
}

nuvoscript *ownerScript(NUVO_HostInfo *owner)
{
    nuvoscript *current = nuvoScriptCurrent();
    if (current && current->Host == owner && nuvoScriptAlive(current))
        return current;
    return nuvoScriptAcquire(owner);
}

}  // namespace

extern "C" {

uint64_t nuvoTimerAfter(NUVO_HostInfo *owner, uint32_t milliseconds, NUVO_TimerProc proc, void *data)
{
    if (!owner || !owner->Server || !owner->Server->Engine || !proc)
        return 0;
    nuvoscript *script = ownerScript(owner);
    if (!script)
        return 0;
    void *memory = tuzCalloc(1, sizeof(HostTimer));
    if (!memory) {
        nuvoScriptRelease(script);
        return 0;
    }
    auto *t = new (memory) HostTimer();
    t->Proc = proc;
    t->User = data;
    t->Script = script;
    // Read nothing of the record once started: it may fire and go at once.
    uint64_t id = t->Id = nextId();
    auto *g = static_cast<nuvogeneration *>(owner->Server->Generation);
    if (!g || nuvoGenerationTimerStart(g, milliseconds, fired, t, script, &t->Node) == 0) {
        t->~HostTimer();
        tuzFree(t);
        nuvoScriptRelease(script);
        return 0;
    }
    return id;
}

bool nuvoTimerCancel(uint64_t id)
{
    nuvoscript *script = nuvoScriptCurrent();
    const NUVO_ServerInfo *server = script && script->Host ? script->Host->Server : nullptr;
    if (id == 0 || !server)
        return false;
    // Host timers carry their script as data: nothing else in the list matches.
    return nuvoGenerationTimerCancelMatch(static_cast<nuvogeneration *>(server->Generation), script, sameTimer, &id);
}

}  // extern "C"
