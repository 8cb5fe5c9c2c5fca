/* Subagent definitions and roster generations: the records' defaults,
 * their validation and the legacy conversion, the owned entries, and the
 * accessors of a published generation. */
#include "tarn_internal.h"

#include <new>

namespace tarn {

namespace {

// Builds and serves generations of subagent definitions. A configuration comes straight from a
// caller, from the older type record or from an existing entry, and rosterAppend deep-copies it
// into an array whose size rosterCreate fixed. Validation is a separate step,
// subagentDefinitionValid, which appending does not repeat. The finished roster is shared by
// reference count and read by name or index. Readers receive pointers into its entries, which last
// only as long as the roster does.
constexpr size_t kMaxNameLength = 128;
constexpr size_t kMaxDescriptionBytes = 1024;
constexpr size_t kMaxPromptBytes = 262144;
constexpr size_t kMaxModelBytes = 256;
constexpr size_t kMaxEffortBytes = 64;
constexpr size_t kMaxListNames = 4096;
constexpr size_t kMaxListNameBytes = 256;
constexpr uint32_t kMaxDepth = 16;
constexpr uint32_t kMaxTurns = 1024;
constexpr uint32_t kMaxTimeoutMs = 86400000;
constexpr size_t kDefaultFinalBytes = size_t(64) << 10;
constexpr size_t kMaxFinalBytes = size_t(16) << 20;
// The most a read-only definition may keep; entryCopy masks its requested effects with this.
constexpr tarn_tool_effects kReadOnlyEffects = TARN_TOOL_EFFECT_READ | TARN_TOOL_EFFECT_AGENT_DELEGATION;

// Accepts 1 to 128 ASCII letters, digits, "-", "." and "_". Null counts as empty and is refused.
bool nameValid(const char *name)
{
    size_t n = name ? strlen(name) : 0;
    if (n < 1 || n > kMaxNameLength)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '.' && c != '_')
            return false;
    }
    return true;
}

bool textValid(const char *text, size_t max) { return text && *text && strlen(text) <= max; }

// Unlike textValid, this lets both null and an empty string through, for fields that may be left
// out.
bool optionalValid(const char *text, size_t max) { return !text || strlen(text) <= max; }

// Names must be non-empty, within the length limit and distinct, compared with case. A null array
// is fine when the count is 0.
bool listValid(const char *const *names, size_t count)
{
    if (count > kMaxListNames || (count && !names))
        return false;
    for (size_t i = 0; i < count; i++) {
        if (!textValid(names[i], kMaxListNameBytes))
            return false;
        // Each name is compared with all earlier ones. The cap of 4096 names bounds this at
        // 8,386,560 comparisons.
        for (size_t j = 0; j < i; j++)
            if (strcmp(names[i], names[j]) == 0)
                return false;
    }
    return true;
}

// Frees what the entry owns but not the entry, which is a slot in the roster's array. The pointers
// are not reset, so it must run once per filled entry. It also serves a half-copied entry, because
// entryCopy starts from an empty one.
void entryFree(SubagentEntry *e)
{
    tuzFree(e->name);
    tuzFree(e->description);
    tuzFree(e->systemPrompt);
    tuzFree(e->model);
    tuzFree(e->reasoningEffort);
    freeStringArray(e->tools, e->toolCount);
    freeStringArray(e->skills, e->skillCount);
}

/* A list of 0 names stays NULL. */
bool listCopy(const char *const *names, size_t count, char ***out, size_t *outCount)
{
    *out = nullptr;
    *outCount = 0;
    if (!count)
        return true;
    if (!copyStringArray(names, count, out))
        return false;
    *outCount = count;
    return true;
}

// Makes the entry independent of the caller's strings and lists. On failure everything copied so
// far is freed and the slot must be treated as empty.
bool entryCopy(const tarn_subagent_definition_config &c, SubagentEntry *e)
{
    *e = SubagentEntry{};
    e->name = copyString(c.sName);
    e->description = copyString(c.sDescription);
    e->systemPrompt = copyString(c.sSystemPrompt);
    e->model = copyString(c.sModel);
    e->reasoningEffort = copyString(c.sReasoningEffort);
    // The model and effort may be absent, so a null copy counts as a failure only when there was
    // something to copy.
    bool copied = e->name && e->description && e->systemPrompt && (!c.sModel || e->model) &&
                  (!c.sReasoningEffort || e->reasoningEffort) &&
                  listCopy(c.psTools, c.iToolCount, &e->tools, &e->toolCount) &&
                  listCopy(c.psSkills, c.iSkillCount, &e->skills, &e->skillCount);
    if (!copied) {
        entryFree(e);
        return false;
    }
    e->contextWindowTokens = c.uContextWindowTokens;
    e->maxInputTokens = c.uMaxInputTokens;
    e->maxTurns = c.uMaxTurns;
    e->timeoutMs = c.uTimeoutMs;
    e->maxOutputTokens = c.uMaxOutputTokens;
    // Zero selects the default of 65536 bytes. The other limits are stored as given, zero
    // included.
    e->maxFinalBytes = c.iMaxFinalBytes ? c.iMaxFinalBytes : kDefaultFinalBytes;
    // A read-only definition that asks for all effects keeps just read and delegation; one that is
    // not read-only keeps its request unchanged.
    e->allowedEffects = c.bReadOnly ? c.uAllowedEffects & kReadOnlyEffects : c.uAllowedEffects;
    e->maxDepth = c.uMaxDepth;
    e->readOnly = c.bReadOnly;
    e->allowBackground = c.bAllowBackground;
    e->allowDelegation = c.bAllowDelegation;
    e->explicitTools = c.bExplicitTools;
    e->requireVerificationAfterWrite = c.bRequireVerificationAfterWrite;
    return true;
}

}  // namespace

// Checks a configuration before it is copied. The record itself is accepted first, since the other
// tests read its fields, and the description is known to be non-null before strpbrk searches it
// for line breaks. Zero passes for each numeric limit, as only upper bounds are tested.
bool subagentDefinitionValid(const tarn_subagent_definition_config *c)
{
    return recordAccepted(c, sizeof *c) && nameValid(c->sName) && textValid(c->sDescription, kMaxDescriptionBytes) &&
           !strpbrk(c->sDescription, "\r\n") && textValid(c->sSystemPrompt, kMaxPromptBytes) &&
           optionalValid(c->sModel, kMaxModelBytes) && optionalValid(c->sReasoningEffort, kMaxEffortBytes) &&
           listValid(c->psTools, c->iToolCount) && listValid(c->psSkills, c->iSkillCount) &&
           c->uAllowedEffects <= TARN_TOOL_EFFECTS_ALL && c->uMaxDepth <= kMaxDepth && c->uMaxTurns <= kMaxTurns &&
           c->uTimeoutMs <= kMaxTimeoutMs && c->iMaxFinalBytes <= kMaxFinalBytes;
}

// Converts the older type record. Starting from the defaults gives values to fields that record
// does not supply, such as skills and depth. Its own limits are copied as they stand, so a turn
// count of 0 replaces the default of 8. Strings and lists are borrowed from the type record.
void subagentConfigFromType(const tarn_subagent_type &t, tarn_subagent_definition_config *c)
{
    tarnSubagentDefinitionConfigInit(c);
    c->sName = t.sName;
    c->sDescription = t.sDescription;
    c->sSystemPrompt = t.sSystemPrompt;
    c->psTools = t.psTools;
    c->iToolCount = t.iToolCount;
    c->sModel = t.sModel;
    c->uMaxTurns = t.uMaxTurns;
    c->uTimeoutMs = t.uTimeoutMs;
    c->uMaxOutputTokens = t.uMaxOutputTokens;
    c->iMaxFinalBytes = t.iMaxFinalBytes;
    c->bReadOnly = t.bReadOnly;
    c->bAllowBackground = true;
    // The older record names no effects, so they follow from its read-only flag: read alone, or
    // everything.
    c->uAllowedEffects = t.bReadOnly ? TARN_TOOL_EFFECT_READ : TARN_TOOL_EFFECTS_ALL;
}

// The configuration borrows the entry's strings and lists, so the entry's roster must outlive its
// use. Passing it to rosterAppend gives the new roster copies of its own.
void subagentConfigFromEntry(const SubagentEntry &e, tarn_subagent_definition_config *c)
{
    tarnSubagentDefinitionConfigInit(c);
    c->sName = e.name;
    c->sDescription = e.description;
    c->sSystemPrompt = e.systemPrompt;
    c->psTools = e.tools;
    c->iToolCount = e.toolCount;
    c->psSkills = e.skills;
    c->iSkillCount = e.skillCount;
    c->sModel = e.model;
    c->sReasoningEffort = e.reasoningEffort;
    c->uContextWindowTokens = e.contextWindowTokens;
    c->uMaxInputTokens = e.maxInputTokens;
    c->uMaxTurns = e.maxTurns;
    c->uTimeoutMs = e.timeoutMs;
    c->uMaxOutputTokens = e.maxOutputTokens;
    c->iMaxFinalBytes = e.maxFinalBytes;
    c->uAllowedEffects = e.allowedEffects;
    c->uMaxDepth = e.maxDepth;
    c->bReadOnly = e.readOnly;
    c->bAllowBackground = e.allowBackground;
    c->bAllowDelegation = e.allowDelegation;
    c->bExplicitTools = e.explicitTools;
    c->bRequireVerificationAfterWrite = e.requireVerificationAfterWrite;
}

// Returns an empty roster with one reference, owned by the caller. The capacity is not stored, so
// the caller must not append more entries than it asked for here.
SubagentRoster *rosterCreate(uint64_t generation, size_t capacity)
{
    void *block = tuzCalloc(1, sizeof(SubagentRoster));
    // A capacity of 0 still asks for one entry, so that a null result can be read as lack of
    // memory.
    void *entries = tuzCalloc(capacity ? capacity : 1, sizeof(SubagentEntry));
    if (!block || !entries) {
        tuzFree(block);
        tuzFree(entries);
        return nullptr;
    }
    auto *roster = new (block) SubagentRoster();
    roster->refs.store(1);
    roster->generation = generation;
    roster->entries = static_cast<SubagentEntry *>(entries);
    return roster;
}

// Drops one reference; the last one frees the contents. The block came from tuzCalloc with the
// object constructed in place, hence the explicit destructor call followed by tuzFree.
void rosterRelease(SubagentRoster *roster)
{
    if (!roster || !refDrop(roster->refs))
        return;
    // Stops at count, so a slot whose copy failed is not freed a second time.
    for (size_t i = 0; i < roster->count; i++)
        entryFree(&roster->entries[i]);
    tuzFree(roster->entries);
    roster->~tarn_subagent_catalog();
    tuzFree(roster);
}

// The count rises only after a complete copy, so a failed append leaves the roster as it was and
// the next one reuses the slot. Nothing here locks, and readers walk the same count and entries,
// so appending belongs before the roster is shared.
bool rosterAppend(SubagentRoster *roster, const tarn_subagent_definition_config &config)
{
    if (!entryCopy(config, &roster->entries[roster->count]))
        return false;
    roster->count++;
    return true;
}

// An exact, case-sensitive search that accepts a null roster or name and then finds nothing.
// Appending does not reject repeated names; if there are any, the earliest entry is returned.
const SubagentEntry *rosterFind(const SubagentRoster *roster, const char *name)
{
    for (size_t i = 0; roster && name && i < roster->count; i++)
        if (strcmp(roster->entries[i].name, name) == 0)
            return &roster->entries[i];
    return nullptr;
}

}  // namespace tarn

using namespace tarn;

extern "C" {

// Sets cautious defaults: read-only, the read effect alone, 8 turns and 120000 ms. Background
// running, delegation and depth stay off or zero from the memset.
void tarnSubagentDefinitionConfigInit(tarn_subagent_definition_config *pConfig)
{
    if (!pConfig)
        return;
    memset(pConfig, 0, sizeof *pConfig);
    pConfig->uSize = sizeof *pConfig;
    pConfig->uAbiVersion = TARN_ABI_VERSION;
    pConfig->uMaxTurns = 8;
    pConfig->uTimeoutMs = 120000;
    pConfig->iMaxFinalBytes = kDefaultFinalBytes;
    pConfig->uAllowedEffects = TARN_TOOL_EFFECT_READ;
    pConfig->bReadOnly = true;
}

void tarnSubagentDefinitionInfoInit(tarn_subagent_definition_info *pInfo)
{
    if (!pInfo)
        return;
    memset(pInfo, 0, sizeof *pInfo);
    pInfo->uSize = sizeof *pInfo;
    pInfo->uAbiVersion = TARN_ABI_VERSION;
}

// Hands back the same pointer, so a reference can be taken within an expression. It needs its own
// tarnSubagentCatalogRelease.
tarn_subagent_catalog *tarnSubagentCatalogRef(tarn_subagent_catalog *pCatalog)
{
    if (pCatalog)
        refAdd(pCatalog->refs);
    return pCatalog;
}

void tarnSubagentCatalogRelease(tarn_subagent_catalog *pCatalog) { rosterRelease(pCatalog); }

uint64_t tarnSubagentCatalogGeneration(const tarn_subagent_catalog *pCatalog)
{
    return pCatalog ? pCatalog->generation : 0;
}

size_t tarnSubagentCatalogCount(const tarn_subagent_catalog *pCatalog) { return pCatalog ? pCatalog->count : 0; }

// Fills the caller's record with a view of one entry. Its strings and lists still belong to the
// catalog, so the caller must hold a reference for as long as it reads them.
bool tarnSubagentCatalogDefinitionAt(const tarn_subagent_catalog *pCatalog, size_t iIndex,
                                     tarn_subagent_definition_info *pInfo)
{
    if (!pCatalog || iIndex >= pCatalog->count || !recordAccepted(pInfo, sizeof *pInfo))
        return false;
    const SubagentEntry &e = pCatalog->entries[iIndex];
    // Clearing starts at uCatalogGeneration, which keeps the fields before it as the caller set
    // them and wipes leftovers from an earlier use of the record.
    constexpr size_t kHead = offsetof(tarn_subagent_definition_info, uCatalogGeneration);
    memset(reinterpret_cast<char *>(pInfo) + kHead, 0, sizeof *pInfo - kHead);
    pInfo->uCatalogGeneration = pCatalog->generation;
    pInfo->sName = e.name;
    pInfo->sDescription = e.description;
    pInfo->sSystemPrompt = e.systemPrompt;
    pInfo->psTools = e.tools;
    pInfo->iToolCount = e.toolCount;
    pInfo->psSkills = e.skills;
    pInfo->iSkillCount = e.skillCount;
    pInfo->sModel = e.model;
    pInfo->sReasoningEffort = e.reasoningEffort;
    pInfo->uContextWindowTokens = e.contextWindowTokens;
    pInfo->uMaxInputTokens = e.maxInputTokens;
    pInfo->uMaxTurns = e.maxTurns;
    pInfo->uTimeoutMs = e.timeoutMs;
    pInfo->uMaxOutputTokens = e.maxOutputTokens;
    pInfo->iMaxFinalBytes = e.maxFinalBytes;
    pInfo->uAllowedEffects = e.allowedEffects;
    pInfo->uMaxDepth = e.maxDepth;
    pInfo->bReadOnly = e.readOnly;
    pInfo->bAllowBackground = e.allowBackground;
    pInfo->bAllowDelegation = e.allowDelegation;
    return true;
}

}  // extern "C"
