/* Tool catalogues: definition validation, entries and the owners they pin,
 * immutable generations numbered from the runtime's counter, and the
 * runtime's and agents' mutations. Every mutation builds a complete
 * replacement and publishes it in one swap under the owner's lock; the old
 * generation is released after unlocking. */
#include "mcp_internal.h"
#include "tarn_internal.h"

#include <tuz/error.h>

#include <new>

namespace tarn {

namespace {

// A catalogue generation is built in full by a Builder, published by swapping one pointer under
// the owner's lock and left unchanged from then on, so readers holding a reference need no lock.
// Each change is a Mutation whose fill checks its input against the current generation and copies
// or creates entries; mutateRuntime and mutateAgent supply locking, the swap and the release of
// the old generation. Generations are reference counted, and the last release frees the entries
// and lets go of the owners they pinned.
constexpr tarn_tool_effects kRetrySafeEffects = TARN_TOOL_EFFECT_READ | TARN_TOOL_EFFECT_NETWORK |
                                                TARN_TOOL_EFFECT_EXTERNAL_SERVICE | TARN_TOOL_EFFECT_SECRETS;
constexpr const char *kRuntimeUnavailable = "runtime is null or unavailable";
constexpr const char *kAgentUnavailable = "agent is null or unavailable";
constexpr const char *kCatalogBusy = "tool catalog cannot change while the agent is running or closing";
constexpr const char *kConcurrencyBusy = "tool concurrency cannot change while the agent is running or closing";

struct Alias {
    const char *alias;
    const char *tool;
};

// Old names on the left lead to the registered names on the right. Resolution is a single step, so
// a target must not itself be an alias.
constexpr Alias kAliases[] = {
    {"poll", "status"},        {"task_status", "status"}, {"ask_user", "ask"},
    {"web_search", "search"},  {"web_open", "open"},      {"web_find", "find"},
    {"tool_search", "tools"},  {"tool_load", "load"},     {"mcp_read", "fetch"},
};

// Beyond the required strings: the name must not be an alias ("poll" resolves to "status" and is
// refused), effects beyond plain READ need a permission describer, exactly one of the two execute
// callbacks is set, and the owner callbacks come as a pair or not at all.
bool definitionValid(const tarn_tool_definition *d)
{
    return d && d->sName && *d->sName && strcmp(toolAliasResolve(d->sName), d->sName) == 0 && d->sDescription &&
           d->sParametersJson && d->uEffects >= 1 && d->uEffects <= TARN_TOOL_EFFECTS_ALL &&
           (d->OnDescribePermissions || d->uEffects == TARN_TOOL_EFFECT_READ) && !d->OnExecute != !d->OnExecuteV2 &&
           !d->OnOwnerRetain == !d->OnOwnerRelease;
}

// Tools without a source share the source "application", and so also share a serial group if they
// are serial.
const char *sourceOf(const char *source) { return source && *source ? source : "application"; }

/* A serial tool without a group of its own serialises with its source. */
const char *groupOf(bool parallelSafe, const char *group, const char *source)
{
    if (group && *group)
        return group;
    // A serial tool from "application" with no group gets the group "application"; a parallel one
    // gets none.
    return parallelSafe ? nullptr : source;
}

// Runs when the last reference is gone. Just the counted entries are destroyed, so one that failed
// halfway must already have cleaned up after itself.
void catalogDestroy(CatalogGeneration *catalog)
{
    auto *entries = static_cast<CatalogEntry *>(catalog->entries);
    for (size_t i = 0; i < catalog->count; i++)
        catalogEntryDestroy(&entries[i]);
    tuzFree(entries);
    // The generation was built by placement new in zeroed memory, so its destructor and the free
    // are separate steps.
    catalog->~tarn_tool_catalog();
    tuzFree(catalog);
}

/* A generation under construction; dropped (owners released) unless taken. */
struct Builder {
    tarn_runtime *runtime;
    tarn_error *error;
    const char *owner; /* "runtime" or "agent", for the limit messages */
    CatalogGeneration *catalog = nullptr;

    Builder(tarn_runtime *rt, tarn_error *e, const char *o) : runtime(rt), error(e), owner(o) {}
    // Drops an unfinished generation on each early return. After take() the pointer is null and
    // nothing happens.
    ~Builder() { catalogRelease(catalog); }
    Builder(const Builder &) = delete;
    Builder &operator=(const Builder &) = delete;

    /* Takes the next generation number, then checks the total. */
    bool begin(size_t count)
    {
        // The number is used up even if the build fails later, so generation numbers can have
        // gaps.
        catalog = catalogCreate(tarnIdNext(&runtime->nextCatalogGeneration));
        // Asks for at least one slot, so an empty catalogue does not depend on what a zero-sized
        // allocation returns.
        void *entries = catalog ? tuzCalloc(count ? count : 1, sizeof(CatalogEntry)) : nullptr;
        if (!entries) {
            tuzClearError();
            tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to build tool catalog generation");
            return false;
        }
        // Attached before the limit check, so the destructor frees the array if that check fails.
        catalog->entries = entries;
        // Reaching the limit is allowed: with a limit of 64, 64 tools pass and 65 are refused.
        if (count > runtime->limits.uMaxCatalogTools) {
            errorSetFormat(error, TARN_ERROR_LIMIT, "%s tool catalog limit was exceeded", owner);
            return false;
        }
        return true;
    }

    CatalogEntry *entries() { return static_cast<CatalogEntry *>(catalog->entries); }

    /* Pins the owner once for this generation, then counts the entry in. */
    bool finish(CatalogEntry *e, bool copied, const char *copyFailure)
    {
        // The entry is not counted yet, so catalogDestroy would miss it; its partial strings are
        // freed here.
        if (!copied) {
            tuzClearError();
            catalogEntryDestroy(e);
            tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, copyFailure);
            return false;
        }
        if (e->ownerRetain) {
            // Called while the catalogue's lock is held during a mutation. A false answer means
            // the owner can no longer be used, and the whole mutation fails.
            if (!e->ownerRetain(e->userData)) {
                catalogEntryDestroy(e);
                tarnErrorSet(error, TARN_ERROR_CONTEXT, "tool callback owner is no longer retainable");
                return false;
            }
            // Set after a successful retain, so catalogEntryDestroy releases exactly the pins that
            // were taken.
            e->ownerRetained = true;
        }
        // Counting comes last: up to this point finish cleans up the entry itself, from here on
        // the generation does.
        catalog->count++;
        return true;
    }

    // The copy takes a pin of its own, so old and new generations can be released in either order.
    bool copy(const CatalogEntry &old)
    {
        CatalogEntry *e = &entries()[catalog->count];
        return finish(e, catalogEntryCopy(old, e), "failed to copy tool catalog entry");
    }

    // Expects a definition that passed definitionValid; the checks are not repeated here.
    bool create(const tarn_tool_definition &d, const char *source)
    {
        CatalogEntry *e = &entries()[catalog->count];
        *e = CatalogEntry{};
        e->tool.effects = d.uEffects;
        e->tool.maxResultBytes = d.iMaxResultBytes;
        e->strict = d.bStrict;
        e->execute = d.OnExecute;
        e->describe = d.OnDescribePermissions;
        e->executeV2 = d.OnExecuteV2;
        e->userData = d.pUserData;
        e->ownerRetain = d.OnOwnerRetain;
        e->ownerRelease = d.OnOwnerRelease;
        e->parallelSafe = d.bParallelSafe;
        // Copied before the group is worked out, because a serial tool without a group takes its
        // name from this string.
        e->tool.source = copyString(sourceOf(source));
        if (!e->tool.source)
            return finish(e, false, "failed to copy tool source");
        const char *group = groupOf(d.bParallelSafe, d.sSerialGroup, e->tool.source);
        e->tool.name = copyString(d.sName);
        e->description = copyString(d.sDescription);
        e->parameters = copyString(d.sParametersJson);
        e->serialGroup = copyString(group);
        // A missing group is fine, but one that was wanted and could not be copied is a failure.
        bool copied = e->tool.name && e->description && e->parameters && (!group || e->serialGroup);
        return finish(e, copied, "failed to copy tool definition");
    }

    // Keeps the order, so an entry has the same index in both generations. Concurrency and
    // Recovery rely on that to find their target in the copy.
    bool copyAll(const CatalogGeneration *old)
    {
        for (size_t i = 0; i < old->count; i++)
            if (!copy(catalogEntries(old)[i]))
                return false;
        return true;
    }

    // Passes the single reference on to the caller and disarms the destructor.
    CatalogGeneration *take()
    {
        CatalogGeneration *c = catalog;
        catalog = nullptr;
        return c;
    }
};

/* One mutation: fills a builder from the current generation. */
struct Mutation {
    // Called with the owner's lock held. It must leave old unchanged, and on false it has filled
    // b.error.
    virtual bool fill(const CatalogGeneration *old, Builder &b) = 0;
    virtual ~Mutation() = default;
};

// The agent mirrors the array, count and generation beside the pointer, and these must change
// together. Callers publishing to a shared agent need its stateLock.
void agentViewSet(tarn_agent *agent, CatalogGeneration *catalog)
{
    agent->catalog = catalog;
    agent->catalogEntries = catalog->entries;
    agent->catalogEntryCount = catalog->count;
    agent->catalogGeneration = catalog->generation;
}

bool mutateRuntime(tarn_runtime *rt, Mutation &m, tarn_error *error)
{
    if (!rt) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, kRuntimeUnavailable);
        return false;
    }
    CatalogGeneration *old = nullptr;
    {
        LockGuard guard(rt->mainLock);
        if (!guard.held) {
            tuzClearError();
            tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, kRuntimeUnavailable);
            return false;
        }
        // Declared after the guard, so a failed build is dropped while the lock is still held.
        Builder b(rt, error, "runtime");
        if (!m.fill(rt->catalog, b))
            return false;
        old = rt->catalog;
        rt->catalog = b.take();
    }
    // The old generation may be freed here and call its owners' release callbacks, which therefore
    // run without the lock.
    catalogRelease(old);
    return true;
}

// Differs from mutateRuntime in refusing while the agent runs or closes. Limits and generation
// numbers still come from its runtime.
bool mutateAgent(tarn_agent *agent, Mutation &m, const char *busy, tarn_error *error)
{
    if (!agent) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, kAgentUnavailable);
        return false;
    }
    CatalogGeneration *old = nullptr;
    {
        LockGuard guard(agent->stateLock);
        if (!guard.held) {
            tuzClearError();
            tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, kAgentUnavailable);
            return false;
        }
        // Checked under the same lock as the swap, so the state cannot change between the test and
        // the publication.
        if (agent->running || agent->closing) {
            tarnErrorSet(error, TARN_ERROR_CONTEXT, busy);
            return false;
        }
        Builder b(agent->runtime, error, "agent");
        if (!m.fill(agent->catalog, b))
            return false;
        old = agent->catalog;
        agentViewSet(agent, b.take());
    }
    catalogRelease(old);
    return true;
}

// Adds one tool at the end. A taken name is refused rather than replaced, whatever its source.
struct Register : Mutation {
    const tarn_tool_definition *definition;
    explicit Register(const tarn_tool_definition *d) : definition(d) {}
    bool fill(const CatalogGeneration *old, Builder &b) override
    {
        if (!definitionValid(definition)) {
            tarnErrorSet(b.error, TARN_ERROR_INVALID_ARGUMENT, "invalid tool definition or catalog");
            return false;
        }
        if (catalogFind(old, definition->sName)) {
            tarnErrorSet(b.error, TARN_ERROR_INVALID_ARGUMENT, "tool name is already registered");
            return false;
        }
        return b.begin(old->count + 1) && b.copyAll(old) && b.create(*definition, definition->sSource);
    }
};

// Looks for the exact name without resolving aliases, so "poll" does not remove "status".
struct Unregister : Mutation {
    const char *name;
    explicit Unregister(const char *n) : name(n) {}
    bool fill(const CatalogGeneration *old, Builder &b) override
    {
        if (!name || !*name) {
            tarnErrorSet(b.error, TARN_ERROR_INVALID_ARGUMENT, "catalog and tool name are required");
            return false;
        }
        const CatalogEntry *gone = catalogFind(old, name);
        if (!gone) {
            tarnErrorSet(b.error, TARN_ERROR_INVALID_ARGUMENT, "tool name is not registered");
            return false;
        }
        // Cannot drop below zero, since an entry was just found.
        if (!b.begin(old->count - 1))
            return false;
        for (size_t i = 0; i < old->count; i++)
            if (&catalogEntries(old)[i] != gone && !b.copy(catalogEntries(old)[i]))
                return false;
        return true;
    }
};

// Exchanges the tools of one source for a new set in one step. The input is checked completely
// before begin, so a refusal uses up no generation number.
struct Replace : Mutation {
    const char *source;
    const tarn_tool_definition *definitions;
    size_t count;
    // Filled in at the end of a successful fill; the public wrappers report 0 otherwise.
    size_t removed = 0;
    Replace(const char *s, const tarn_tool_definition *d, size_t n) : source(s), definitions(d), count(n) {}

    bool invalid(tarn_error *error, const char *message)
    {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, message);
        return false;
    }

    bool fill(const CatalogGeneration *old, Builder &b) override
    {
        // Comes first, which also bounds the pairwise name comparison below.
        if (count > b.runtime->limits.uMaxCatalogTools) {
            errorSetFormat(b.error, TARN_ERROR_LIMIT, "%s tool replacement exceeds the catalog limit", b.owner);
            return false;
        }
        // No definitions are needed when count is 0; this is how a whole source is removed.
        if (!source || !*source || (!definitions && count))
            return invalid(b.error, "catalog, source, and replacement definitions are required");
        for (size_t i = 0; i < count; i++) {
            const tarn_tool_definition &d = definitions[i];
            // A definition may leave its source empty or repeat the one being replaced, but not
            // name another.
            if (!definitionValid(&d) || (d.sSource && *d.sSource && strcmp(d.sSource, source) != 0))
                return invalid(b.error, "replacement tool definition or source is invalid");
            for (size_t j = 0; j < i; j++)
                if (strcmp(definitions[j].sName, d.sName) == 0)
                    return invalid(b.error, "replacement contains duplicate tool names");
        }
        const CatalogEntry *entries = catalogEntries(old);
        size_t kept = 0;
        for (size_t k = 0; k < old->count; k++) {
            if (strcmp(entries[k].tool.source, source) == 0)
                continue;
            kept++;
            // Names held by the replaced source may be reused; those of other sources may not.
            for (size_t i = 0; i < count; i++)
                if (strcmp(definitions[i].sName, entries[k].tool.name) == 0)
                    return invalid(b.error, "replacement tool name collides with another source");
        }
        // With 10 tools, 3 of them from this source and 4 new ones, kept is 7, room is made for 11
        // and removed becomes 3.
        if (!b.begin(kept + count))
            return false;
        for (size_t k = 0; k < old->count; k++)
            if (strcmp(entries[k].tool.source, source) != 0 && !b.copy(entries[k]))
                return false;
        // New tools follow the kept ones, so indexes can shift from one generation to the next.
        for (size_t i = 0; i < count; i++)
            if (!b.create(definitions[i], source))
                return false;
        removed = old->count - kept;
        return true;
    }
};

// Resets a tool's parallel flag and serial group together: a parallel setting without a group
// clears the old one, and a serial one falls back to the source.
struct Concurrency : Mutation {
    const tarn_tool_concurrency_config *config;
    explicit Concurrency(const tarn_tool_concurrency_config *c) : config(c) {}
    bool fill(const CatalogGeneration *old, Builder &b) override
    {
        if (!recordAccepted(config, sizeof *config) || !config->sToolName || !*config->sToolName) {
            tarnErrorSet(b.error, TARN_ERROR_INVALID_ARGUMENT, "invalid tool concurrency configuration");
            return false;
        }
        // Aliases are accepted here, so a setting for "task_status" applies to "status".
        const CatalogEntry *target = catalogFind(old, toolAliasResolve(config->sToolName));
        if (!target) {
            tarnErrorSet(b.error, TARN_ERROR_INVALID_ARGUMENT, "tool concurrency configuration names an unknown tool");
            return false;
        }
        if (!b.begin(old->count) || !b.copyAll(old))
            return false;
        // The distance from the start of the old array is the index in the copy.
        CatalogEntry &e = b.entries()[target - catalogEntries(old)];
        const char *group = groupOf(config->bParallelSafe, config->sSerialGroup, e.tool.source);
        // Copied before the old group is freed, so on failure the entry is still whole when the
        // builder destroys it.
        char *copy = copyString(group);
        if (group && !copy) {
            tuzClearError();
            tarnErrorSet(b.error, TARN_ERROR_OUT_OF_MEMORY, "failed to configure tool concurrency");
            return false;
        }
        tuzFree(e.serialGroup);
        e.serialGroup = copy;
        e.parallelSafe = config->bParallelSafe;
        return true;
    }
};

// Marks a tool's reads as repeatable. Later mutations that copy the entry keep the mark, while
// replacing the tool's source creates a new entry without carrying it over.
struct Recovery : Mutation {
    const char *name;
    bool retrySafe;
    Recovery(const char *n, bool r) : name(n), retrySafe(r) {}
    bool fill(const CatalogGeneration *old, Builder &b) override
    {
        const CatalogEntry *target = catalogFind(old, name);
        // READ with NETWORK can be marked; a single effect outside the set, such as PROCESS, is
        // refused. Clearing the mark works for whatever known tool is named.
        if (!target || (retrySafe && (target->tool.effects & ~kRetrySafeEffects))) {
            tarnErrorSet(b.error, TARN_ERROR_POLICY, "recovery requires a known read-operation descriptor");
            return false;
        }
        if (!b.begin(old->count) || !b.copyAll(old))
            return false;
        b.entries()[target - catalogEntries(old)].tool.retrySafeRead = retrySafe;
        return true;
    }
};

// The strings are lent, not copied: they last as long as the generation, so the caller needs a
// reference while using them. The index must already be checked.
void infoFill(const CatalogGeneration *catalog, size_t index, tarn_tool_info *info)
{
    const CatalogEntry &e = catalogEntries(catalog)[index];
    info->sName = e.tool.name;
    info->sDescription = e.description;
    info->sParametersJson = e.parameters;
    info->sSource = e.tool.source;
    info->bStrict = e.strict;
    info->uEffects = e.tool.effects;
    info->uCatalogGeneration = catalog->generation;
    info->bDescribesPermissions = e.describe != nullptr;
    info->bUsesResultWriter = e.executeV2 != nullptr;
    info->iMaxResultBytes = e.tool.maxResultBytes;
    info->bParallelSafe = e.parallelSafe;
    info->sSerialGroup = e.serialGroup;
}

// The info is cleared before the range check, so a false return leaves no values from an earlier
// call.
bool toolAt(const CatalogGeneration *catalog, size_t index, tarn_tool_info *info)
{
    if (!info)
        return false;
    *info = tarn_tool_info{};
    if (!catalog || index >= catalog->count)
        return false;
    infoFill(catalog, index, info);
    return true;
}

}  // namespace

// Frees the strings first and calls the owner last, and just when this entry holds a pin. The
// pointers are not reset, so it must run once per entry.
void catalogEntryDestroy(CatalogEntry *e)
{
    tuzFree(e->tool.name);
    tuzFree(e->tool.source);
    tuzFree(e->description);
    tuzFree(e->parameters);
    tuzFree(e->serialGroup);
    if (e->ownerRetained)
        e->ownerRelease(e->userData);
}

bool catalogEntryCopy(const CatalogEntry &from, CatalogEntry *to)
{
    *to = from;
    // The pin belongs to the source entry. Builder::finish takes a new one for the copy.
    to->ownerRetained = false;
    // No early return between these lines: after a failure, to holds its own strings or nulls and
    // none of the source's, so destroying it is harmless to the original.
    to->tool.name = copyString(from.tool.name);
    to->tool.source = copyString(from.tool.source);
    to->description = copyString(from.description);
    to->parameters = copyString(from.parameters);
    to->serialGroup = copyString(from.serialGroup);
    return to->tool.name && to->tool.source && to->description && to->parameters &&
           (!from.serialGroup || to->serialGroup);
}

// First half of a change in two steps: builds the replacement without publishing it, taking no
// lock and not checking whether the agent runs, so both are up to the caller. Null means error was
// filled.
CatalogGeneration *agentCatalogReplaced(tarn_agent *agent, const char *source,
                                        const tarn_tool_definition *definitions, size_t count, tarn_error *error)
{
    Replace m(source, definitions, count);
    Builder b(agent->runtime, error, "agent");
    return m.fill(agent->catalog, b) ? b.take() : nullptr;
}

// Second half: publishes the generation and takes over its reference. The caller holds the agent's
// stateLock and releases the returned generation after unlocking.
CatalogGeneration *agentCatalogSwap(tarn_agent *agent, CatalogGeneration *catalog)
{
    CatalogGeneration *old = agent->catalog;
    agentViewSet(agent, catalog);
    return old;
}

CatalogGeneration *catalogCreate(uint64_t generation)
{
    void *block = tuzCalloc(1, sizeof(CatalogGeneration));
    if (!block)
        return nullptr;
    // Starts with one reference, which belongs to the caller.
    auto *catalog = new (block) CatalogGeneration();
    catalog->refs.store(1);
    catalog->generation = generation;
    return catalog;
}

// The caller must already hold a reference or the owner's lock, or the generation could be freed
// before the count goes up.
CatalogGeneration *catalogRetain(CatalogGeneration *catalog)
{
    if (catalog)
        refAdd(catalog->refs);
    return catalog;
}

void catalogRelease(CatalogGeneration *catalog)
{
    if (catalog && refDrop(catalog->refs))
        catalogDestroy(catalog);
}

// Null becomes an empty string, so the result can go straight to strcmp.
const char *toolAliasResolve(const char *name)
{
    if (!name)
        return "";
    for (const Alias &a : kAliases)
        if (strcmp(a.alias, name) == 0)
            return a.tool;
    return name;
}

// Compares exact names in order; callers that accept aliases resolve them first. The result points
// into the generation and lasts as long as it does.
const CatalogEntry *catalogFind(const CatalogGeneration *catalog, const char *name)
{
    if (!catalog || !name)
        return nullptr;
    const CatalogEntry *entries = catalogEntries(catalog);
    for (size_t i = 0; i < catalog->count; i++)
        if (strcmp(entries[i].tool.name, name) == 0)
            return &entries[i];
    return nullptr;
}

CatalogGeneration *agentCatalogRetain(tarn_agent *agent)
{
    // Without the lock a swap could release the generation between reading the pointer and adding
    // the reference.
    LockGuard guard(agent->stateLock);
    if (!guard.held) {
        tuzClearError();
        return nullptr;
    }
    return catalogRetain(agent->catalog);
}

// MCP tool loading: allowed during a run when forced by the "load" tool.
bool agentCatalogAddMcpTool(tarn_agent *agent, const tarn_tool_definition *definition, bool force, tarn_error *error)
{
    CatalogGeneration *old = nullptr;
    {
        // A null agent gives the guard no lock; the check on held then ends the call before agent
        // is used.
        LockGuard guard(agent ? agent->stateLock : nullptr);
        if (!guard.held || !definitionValid(definition)) {
            tuzClearError();
            tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "agent and MCP tool definition are required");
            return false;
        }
        // force lifts the ban during a run, but a closing agent still refuses.
        if (agent->closing || (agent->running && !force)) {
            tarnErrorSet(error, TARN_ERROR_CONTEXT, "MCP tools may be loaded only at a safe agent boundary");
            return false;
        }
        if (const CatalogEntry *existing = catalogFind(agent->catalog, definition->sName)) {
            // Loading a tool that is already there from the same source succeeds without a new
            // generation, and its existing definition stays as it was.
            if (strcmp(existing->tool.source, sourceOf(definition->sSource)) == 0)
                return true;
            tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "MCP wire tool name collides with an existing tool");
            return false;
        }
        Builder b(agent->runtime, error, "agent");
        if (!b.begin(agent->catalog->count + 1) || !b.copyAll(agent->catalog) ||
            !b.create(*definition, definition->sSource))
            return false;
        old = agent->catalog;
        agentViewSet(agent, b.take());
    }
    catalogRelease(old);
    return true;
}

}  // namespace tarn

using namespace tarn;

extern "C" {

void tarnToolConcurrencyConfigInit(tarn_tool_concurrency_config *pConfig)
{
    if (!pConfig)
        return;
    // Clearing leaves the group null and the parallel flag false; with just a tool name added, the
    // settings mean serial within the tool's source.
    memset(pConfig, 0, sizeof *pConfig);
    pConfig->uSize = sizeof *pConfig;
    pConfig->uAbiVersion = TARN_ABI_VERSION;
}

tarn_tool_catalog *tarnToolCatalogRef(tarn_tool_catalog *pCatalog) { return catalogRetain(pCatalog); }

void tarnToolCatalogRelease(tarn_tool_catalog *pCatalog) { catalogRelease(pCatalog); }

uint64_t tarnToolCatalogGeneration(const tarn_tool_catalog *pCatalog) { return pCatalog ? pCatalog->generation : 0; }

size_t tarnToolCatalogCount(const tarn_tool_catalog *pCatalog) { return pCatalog ? pCatalog->count : 0; }

bool tarnToolCatalogToolAt(const tarn_tool_catalog *pCatalog, size_t iIndex, tarn_tool_info *pInfo)
{
    return toolAt(pCatalog, iIndex, pInfo);
}

// Returns a reference the caller ends with tarnToolCatalogRelease. Later changes publish other
// generations, so the snapshot's contents stay the same.
tarn_tool_catalog *tarnRuntimeToolCatalogSnapshot(tarn_runtime *pRuntime)
{
    if (!pRuntime)
        return nullptr;
    LockGuard guard(pRuntime->mainLock);
    if (!guard.held) {
        tuzClearError();
        return nullptr;
    }
    return catalogRetain(pRuntime->catalog);
}

bool tarnRuntimeRegisterTool(tarn_runtime *pRuntime, const tarn_tool_definition *pDefinition, tarn_error *pError)
{
    tarnErrorInit(pError);
    Register m(pDefinition);
    return mutateRuntime(pRuntime, m, pError);
}

bool tarnRuntimeUnregisterTool(tarn_runtime *pRuntime, const char *sName, tarn_error *pError)
{
    tarnErrorInit(pError);
    Unregister m(sName);
    return mutateRuntime(pRuntime, m, pError);
}

bool tarnRuntimeReplaceToolsBySource(tarn_runtime *pRuntime, const char *sSource,
                                     const tarn_tool_definition *pDefinitions, size_t iCount, size_t *pRemoved,
                                     tarn_error *pError)
{
    tarnErrorInit(pError);
    Replace m(sSource, pDefinitions, iCount);
    bool ok = mutateRuntime(pRuntime, m, pError);
    // Written on failure too, so the caller's variable is not left unset.
    if (pRemoved)
        *pRemoved = ok ? m.removed : 0;
    return ok;
}

bool tarnRuntimeConfigureToolConcurrency(tarn_runtime *pRuntime, const tarn_tool_concurrency_config *pConfig,
                                         tarn_error *pError)
{
    tarnErrorInit(pError);
    Concurrency m(pConfig);
    return mutateRuntime(pRuntime, m, pError);
}

bool tarnRuntimeConfigureToolRecovery(tarn_runtime *pRuntime, const char *sName, bool bRetrySafeRead,
                                      tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pRuntime || !sName || !*sName) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid tool recovery configuration");
        return false;
    }
    Recovery m(sName, bRetrySafeRead);
    bool ok = mutateRuntime(pRuntime, m, pError);
    // Out of memory and an unavailable runtime get a message about recovery; other errors, such as
    // the policy refusal, pass through as they are.
    if (!ok && pError && pError->eCode == TARN_ERROR_OUT_OF_MEMORY)
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "cannot configure tool recovery");
    else if (!ok && pError && strcmp(pError->sMessage, kRuntimeUnavailable) == 0)
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid tool recovery configuration");
    return ok;
}

tarn_tool_catalog *tarnAgentToolCatalogSnapshot(tarn_agent *pAgent)
{
    return pAgent ? agentCatalogRetain(pAgent) : nullptr;
}

// Replaces the agent's catalogue with the runtime's current generation, shared and not copied.
// Tools registered on the agent alone are gone afterwards.
bool tarnAgentAdoptRuntimeToolCatalog(tarn_agent *pAgent, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pAgent) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "agent is null");
        return false;
    }
    // Taken before the agent's lock, so the two locks are not held at the same time.
    CatalogGeneration *adopted = tarnRuntimeToolCatalogSnapshot(pAgent->runtime);
    if (!adopted) {
        tarnErrorSet(pError, TARN_ERROR_CONTEXT, "failed to snapshot the runtime tool catalog");
        return false;
    }
    // Starts as the snapshot, so the release below gives it back if adoption is refused; on
    // success it becomes the agent's former catalogue instead.
    CatalogGeneration *old = adopted;
    bool adoptedNow = false;
    {
        LockGuard guard(pAgent->stateLock);
        if (!guard.held) {
            tuzClearError();
            tarnErrorSet(pError, TARN_ERROR_CONTEXT, "failed to lock agent state");
        } else if (pAgent->running || pAgent->closing) {
            tarnErrorSet(pError, TARN_ERROR_CONTEXT, kCatalogBusy);
        } else {
            old = pAgent->catalog;
            agentViewSet(pAgent, adopted);
            adoptedNow = true;
        }
    }
    catalogRelease(old);
    return adoptedNow;
}

bool tarnAgentRegisterTool(tarn_agent *pAgent, const tarn_tool_definition *pDefinition, tarn_error *pError)
{
    tarnErrorInit(pError);
    Register m(pDefinition);
    return mutateAgent(pAgent, m, kCatalogBusy, pError);
}

bool tarnAgentUnregisterTool(tarn_agent *pAgent, const char *sName, tarn_error *pError)
{
    tarnErrorInit(pError);
    Unregister m(sName);
    return mutateAgent(pAgent, m, kCatalogBusy, pError);
}

bool tarnAgentReplaceToolsBySource(tarn_agent *pAgent, const char *sSource, const tarn_tool_definition *pDefinitions,
                                   size_t iCount, size_t *pRemoved, tarn_error *pError)
{
    tarnErrorInit(pError);
    Replace m(sSource, pDefinitions, iCount);
    bool ok = mutateAgent(pAgent, m, kCatalogBusy, pError);
    if (pRemoved)
        *pRemoved = ok ? m.removed : 0;
    return ok;
}

bool tarnAgentUnregisterToolsBySource(tarn_agent *pAgent, const char *sSource, size_t *pRemoved, tarn_error *pError)
{
    // An empty replacement removes the source's tools. If it has none, the call still succeeds
    // with 0 removed and publishes a new generation.
    return tarnAgentReplaceToolsBySource(pAgent, sSource, nullptr, 0, pRemoved, pError);
}

bool tarnAgentConfigureToolConcurrency(tarn_agent *pAgent, const tarn_tool_concurrency_config *pConfig,
                                       tarn_error *pError)
{
    tarnErrorInit(pError);
    Concurrency m(pConfig);
    return mutateAgent(pAgent, m, kConcurrencyBusy, pError);
}

size_t tarnAgentToolCount(const tarn_agent *pAgent) { return pAgent ? pAgent->catalogEntryCount : 0; }

// The strings come from the agent's current generation; a caller that keeps them past the next
// change should read from tarnAgentToolCatalogSnapshot instead.
bool tarnAgentToolAt(const tarn_agent *pAgent, size_t iIndex, tarn_tool_info *pInfo)
{
    if (!pInfo)
        return false;
    *pInfo = tarn_tool_info{};
    if (!pAgent || iIndex >= pAgent->catalogEntryCount)
        return false;
    infoFill(pAgent->catalog, iIndex, pInfo);
    return true;
}

uint64_t tarnAgentToolRegistryGeneration(const tarn_agent *pAgent) { return pAgent ? pAgent->catalogGeneration : 0; }

bool tarnAgentRegisterBuiltinReadOnlyTools(tarn_agent *pAgent, tarn_error *pError)
{
    tarnErrorInit(pError);
    return registerBuiltinReadOnlyTools(pAgent, pError);
}

bool tarnAgentRegisterBuiltinTools(tarn_agent *pAgent, tarn_error *pError)
{
    tarnErrorInit(pError);
    return registerBuiltinTools(pAgent, pError);
}

}  // extern "C"
