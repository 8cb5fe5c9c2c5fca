/* Tool batch planning: each call of a model turn gets its tool, its
 * declared and resolved resources (discovery runs once, here) and a wave;
 * calls of one wave may overlap, waves run one after another. The plan
 * keeps the agent and the catalogue generation it was made from. */
#include "tarn_internal.h"

#include <tuz/error.h>

#include <new>

namespace tarn {

namespace {

// Turns a list of tool calls into a reference-counted plan that callers read through index-based
// accessors. plan() snapshots the run id and catalogue under the agent's state lock, then takes
// the calls in order: prepareItem finds the tool, runs its describer and resolves its resources,
// and waveIndexAssign picks the wave from what earlier calls left in the index. A call that cannot
// be judged, such as an unknown tool or a failed describer, is marked serialize and gets a wave to
// itself, while running out of memory fails the whole batch. planItemsConflict answers the
// conflict question for a single pair.
constexpr size_t kMaxPlannedCalls = 4096;
constexpr tarn_tool_effects kExclusiveEffects =
    TARN_TOOL_EFFECT_PROCESS | TARN_TOOL_EFFECT_SCHEDULE | TARN_TOOL_EFFECT_AGENT_DELEGATION;
constexpr const char *kPrepareFailed = "failed to prepare tool batch schedule";

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool separator(char c) { return c == '/' || c == '\\'; }

/* a is a path prefix of b, ignoring ASCII case. */
bool pathPrefix(const char *a, const char *b)
{
    size_t i = 0;
    for (; a[i]; i++)
        if (!b[i] || fold(a[i]) != fold(b[i]))
            return false;
    // Here a is used up, and the match must end on a segment boundary: "src" covers "src/a.c"
    // because b goes on with a separator, "src/" covers it because a ended with one, and "src"
    // does not cover "srcs". An empty a covers just an empty b or one that starts with a
    // separator.
    return !b[i] || (i && separator(a[i - 1])) || separator(b[i]);
}

bool textsEqualFold(const char *a, const char *b)
{
    for (; *a && *b; a++, b++)
        if (fold(*a) != fold(*b))
            return false;
    return *a == *b;
}

bool resultsRead(const tarn_permission_resource &r)
{
    // A read of "@results" or of something below it keeps its declared text instead of going
    // through the agent's path resolution. "@resultsX" fails the test of the ninth character, and
    // a write does not qualify.
    return r.eKind == TARN_RESOURCE_PATH && r.uAccess == TARN_RESOURCE_ACCESS_READ &&
           strncmp(r.sResource, "@results", 8) == 0 && (r.sResource[8] == '\0' || r.sResource[8] == '/');
}

bool resourcesOverlap(const PlanItem &x, const PlanItem &y)
{
    // A pair needs a write on at least one side, so two items that just read are done here. Past
    // this point compared must be filled; an item without it has serialize set, which
    // planItemsConflict settles first.
    if (!((x.writeKinds & y.kinds) | (x.kinds & y.writeKinds)))
        return false;
    const tarn_permission_resource *rx = x.writer.resources;
    const tarn_permission_resource *ry = y.writer.resources;
    for (size_t a = 0; a < x.writer.count; a++) {
        /* Only kinds the other call declares with the right access can meet. */
        uint32_t bit = 1u << rx[a].eKind;
        bool writes = rx[a].uAccess != TARN_RESOURCE_ACCESS_READ;
        if (!((writes ? y.kinds : y.writeKinds) & bit))
            continue;
        for (size_t b = 0; b < y.writer.count; b++) {
            if (ry[b].eKind != rx[a].eKind || (!writes && ry[b].uAccess == TARN_RESOURCE_ACCESS_READ))
                continue;
            const char *p = x.compared[a], *q = y.compared[b];
            // Paths are tried both ways round, since a write to "src" touches "src/a.c" and a
            // write to "src/a.c" changes what a reader of "src" sees. Other kinds have no
            // hierarchy and must match whole.
            bool overlap = rx[a].eKind == TARN_RESOURCE_PATH ? pathPrefix(p, q) || pathPrefix(q, p)
                                                              : textsEqualFold(p, q);
            if (overlap)
                return true;
        }
    }
    return false;
}

}  // namespace

/* The rules in increasing cost; the first that holds settles the pair. */
bool planItemsConflict(const PlanItem &x, const PlanItem &y)
{
    if (!x.entry || !y.entry || x.serialize || y.serialize)
        return true;
    if (x.entry->tool.effects & y.entry->tool.effects & kExclusiveEffects)
        return true;
    if (x.entry->serialGroup && y.entry->serialGroup && strcmp(x.entry->serialGroup, y.entry->serialGroup) == 0)
        return true;
    if (!x.entry->parallelSafe || !y.entry->parallelSafe)
        return true;
    return resourcesOverlap(x, y);
}

namespace {

void itemUnit(PlanItem *item)
{
    // Also runs on an item whose preparation stopped halfway, where the zeroed allocation has left
    // the unset pointers null. The compared array is freed without its texts, because those belong
    // to resolved or to the writer.
    tuzFree(item->name);
    permissionWriterUnit(&item->writer);
    freeStringArray(item->resolved, item->resolvedCount);
    tuzFree(item->compared);
}

void planDestroy(tarn_tool_batch_plan *plan)
{
    for (size_t i = 0; i < plan->count; i++)
        itemUnit(&plan->items[i]);
    tuzFree(plan->items);
    catalogRelease(plan->catalog);
    agentRelease(plan->agent);
    plan->~tarn_tool_batch_plan();
    tuzFree(plan);
}

/* Calls the describer; a failure is kept on the writer and serialises. */
void discover(PlanItem *item, const pova_tool_call &call)
{
    const CatalogEntry *e = item->entry;
    if (!e->describe)
        return;
    tarn_error scratch;
    tarnErrorInit(&scratch);
    tarn_result r = e->describe(e->userData, &item->context, call.sArgumentsJson ? call.sArgumentsJson : "{}",
                                &item->writer, &scratch);
    if (r != TARN_RESULT_OK) {
        item->serialize = true;
        writerFailureRecord(&item->writer.failure, scratch.eCode ? scratch.eCode : TARN_ERROR_CONTEXT,
                            scratch.sMessage[0] ? scratch.sMessage
                                                : "permission descriptor failed without an error reason");
    } else if (item->writer.failure.failed) {
        // The describer returned OK although the writer recorded a failure, so its resource list
        // may be incomplete and the call still runs alone.
        item->serialize = true;
    }
}

/* Resolves declared resources in order; false only when memory ran out. */
bool resolveResources(tarn_agent *agent, PlanItem *item, PathCache *cache)
{
    size_t n = item->writer.count;
    item->resolved = static_cast<char **>(tuzCalloc(n ? n : 1, sizeof(char *)));
    item->compared = static_cast<const char **>(tuzCalloc(n ? n : 1, sizeof(char *)));
    if (!item->resolved || !item->compared)
        return false;
    // A first pass gives each slot its declared text and completes the kind masks, so an
    // unresolvable path in the second pass leaves no null entries behind.
    for (size_t k = 0; k < n; k++) {
        const tarn_permission_resource &r = item->writer.resources[k];
        item->compared[k] = r.sResource;
        item->kinds |= 1u << r.eKind;
        if (r.uAccess != TARN_RESOURCE_ACCESS_READ)
            item->writeKinds |= 1u << r.eKind;
    }
    for (size_t k = 0; k < n; k++) {
        const tarn_permission_resource &r = item->writer.resources[k];
        char *text;
        if (r.eKind == TARN_RESOURCE_PATH && !resultsRead(r)) {
            tarn_error scratch;
            text = agentResolvePath(agent, r.sResource, cache, &scratch);
            if (!text) {
                tuzClearError();
                // Memory failure aborts the batch; another resolution failure costs just this call
                // its overlap, and planning goes on.
                if (scratch.eCode == TARN_ERROR_OUT_OF_MEMORY)
                    return false;
                item->serialize = true;
                return true;
            }
        } else if (!(text = copyString(r.sResource))) {
            return false;
        }
        // resolved owns the text and compared borrows it. The count rises one by one so that
        // cleanup after a failure frees exactly the texts made so far.
        item->resolved[k] = text;
        item->compared[k] = text;
        item->resolvedCount = k + 1;
    }
    return true;
}

bool prepareItem(tarn_tool_batch_plan *plan, size_t j, const pova_tool_call &call, const pova_executor_ctx *ctx,
                 PathCache *cache)
{
    PlanItem *item = &plan->items[j];
    item->sequence = j;
    // Comes before the first step that can fail, because itemUnit hands the writer to
    // permissionWriterUnit however far preparation got.
    permissionWriterInit(&item->writer);
    item->name = copyString(toolAliasResolve(call.sName));
    if (!item->name)
        return false;
    item->entry = catalogFind(plan->catalog, item->name);
    tarn_agent *agent = plan->agent;
    // Built before discovery, which passes it to the describer. The name is the item's own copy
    // and the plan's reference keeps the agent alive; without an executor context the turn, cancel
    // and deadline fields are zero.
    item->context = tarn_tool_context{
        .pAgent = agent,
        .sWorkspaceRoot = agent->workspaceRoot,
        .sToolName = item->name,
        .sToolCallId = call.sId,
        .uEffects = item->entry ? item->entry->tool.effects : 0,
        .uAgentTurn = ctx ? ctx->uTurn : 0,
        .uAgentId = agent->id,
        .uRunId = plan->runId,
        .uCatalogGeneration = plan->catalog->generation,
        .pCancel = ctx ? ctx->pCancel : nullptr,
        .uDeadline = ctx ? ctx->uDeadline : 0,
    };
    if (!item->entry) {
        item->serialize = true;
        return true;
    }
    discover(item, call);
    if (item->serialize) {
        /* The declared resources stay visible to the item accessors. */
        for (size_t k = 0; k < item->writer.count; k++)
            item->kinds |= 1u << item->writer.resources[k].eKind;
        return true;
    }
    return resolveResources(agent, item, cache);
}

tarn_tool_batch_plan *plan(tarn_agent *agent, const pova_tool_call *calls, size_t count, const pova_executor_ctx *ctx,
                           tarn_error *error)
{
    void *block = tuzCalloc(1, sizeof(tarn_tool_batch_plan));
    if (!block) {
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, kPrepareFailed);
        return nullptr;
    }
    auto *p = new (block) tarn_tool_batch_plan();
    p->refs.store(1);
    p->agent = agentRetain(agent);
    bool locked = false;
    if (p->agent) {
        // The run id and the catalogue are read under one lock, so they describe the same moment.
        // The retained catalogue then keeps the entries alive after the lock is released.
        LockGuard guard(agent->stateLock);
        if ((locked = guard.held)) {
            p->runId = agent->activeRun ? agent->activeRun->id : 0;
            p->catalog = catalogRetain(agent->catalog);
        }
    }
    if (!locked || !p->catalog) {
        tuzClearError();
        planDestroy(p);
        tarnErrorSet(error, TARN_ERROR_CONTEXT, "failed to snapshot the active run for tool scheduling");
        return nullptr;
    }
    // An empty batch is valid: it gets no index or cache, skips the loop and yields a plan with no
    // waves.
    p->items = static_cast<PlanItem *>(tuzCalloc(count ? count : 1, sizeof(PlanItem)));
    WaveIndex *index = count ? waveIndexCreate() : nullptr;
    /* Without a cache every resolution walks the whole path. */
    PathCache *cache = count ? pathCacheCreate() : nullptr;
    bool ok = p->items != nullptr && (index || !count);
    for (size_t j = 0; ok && j < count; j++) {
        // Counted before it is prepared, so planDestroy also cleans up an item that fails halfway.
        p->count = j + 1;
        // p->waves doubles as the fresh wave for a fenced call. Say call 0 reads a file (wave 0),
        // call 1 is an unknown tool (wave 1) and call 2 reads another file: the fence pushes it to
        // wave 2, and waves ends at 3.
        ok = prepareItem(p, j, calls[j], ctx, cache) && waveIndexAssign(index, &p->items[j], p->waves);
        if (ok && p->items[j].wave + 1 > p->waves)
            p->waves = p->items[j].wave + 1;
    }
    waveIndexDestroy(index);
    pathCacheDestroy(cache);
    if (!ok) {
        tuzClearError();
        planDestroy(p);
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, kPrepareFailed);
        return nullptr;
    }
    return p;
}

}  // namespace

}  // namespace tarn

using namespace tarn;

extern "C" {

void tarnToolBatchItemInfoInit(tarn_tool_batch_item_info *pInfo)
{
    if (!pInfo)
        return;
    memset(pInfo, 0, sizeof *pInfo);
    pInfo->uSize = sizeof *pInfo;
    pInfo->uAbiVersion = TARN_ABI_VERSION;
}

static_assert(sizeof(tarn_tool_batch_item_info) == 72, "the item record's layout is part of the ABI");

tarn_tool_batch_plan *tarnAgentPlanToolBatch(tarn_agent *pAgent, const pova_tool_call *pCalls, size_t iCount,
                                             const pova_executor_ctx *pContext, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pAgent || (!pCalls && iCount) || iCount > kMaxPlannedCalls) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid tool batch planning arguments");
        return nullptr;
    }
    return plan(pAgent, pCalls, iCount, pContext, pError);
}

tarn_tool_batch_plan *tarnToolBatchPlanRef(tarn_tool_batch_plan *pPlan)
{
    if (pPlan)
        refAdd(pPlan->refs);
    return pPlan;
}

void tarnToolBatchPlanRelease(tarn_tool_batch_plan *pPlan)
{
    if (pPlan && refDrop(pPlan->refs))
        planDestroy(pPlan);
}

size_t tarnToolBatchPlanCount(const tarn_tool_batch_plan *pPlan) { return pPlan ? pPlan->count : 0; }

uint32_t tarnToolBatchPlanWaveCount(const tarn_tool_batch_plan *pPlan) { return pPlan ? pPlan->waves : 0; }

bool tarnToolBatchPlanItemAt(const tarn_tool_batch_plan *pPlan, size_t iIndex, tarn_tool_batch_item_info *pInfo)
{
    if (!pPlan || !recordAccepted(pInfo, sizeof *pInfo) || iIndex >= pPlan->count)
        return false;
    const PlanItem &item = pPlan->items[iIndex];
    // The init call below clears the record and writes this build's size, so the caller's own size
    // is saved and put back.
    uint32_t size = pInfo->uSize;
    tarnToolBatchItemInfoInit(pInfo);
    pInfo->uSize = size;
    pInfo->iSequence = item.sequence;
    pInfo->uWave = item.wave;
    pInfo->sToolName = item.name;
    if (item.entry) {
        pInfo->uEffects = item.entry->tool.effects;
        pInfo->bParallelSafe = item.entry->parallelSafe;
        pInfo->sSerialGroup = item.entry->serialGroup;
    }
    // These are the resources as declared, not the resolved texts. Like the strings above they are
    // borrowed, and go away when the last reference to the plan is released.
    pInfo->pResources = item.writer.resources;
    pInfo->iResourceCount = item.writer.count;
    return true;
}

}  // extern "C"
