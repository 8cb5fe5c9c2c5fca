/* The tool catalogue a delegated child starts with: a filtered copy of its
 * parent's, with the parent's own tools rebound to the child. */
#include "tarn_internal.h"

#include <tuz/error.h>

namespace tarn {

namespace {

bool invalid(tarn_error *error, const char *message)
{
    tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, message);
    return false;
}

bool whitelistValid(const CatalogGeneration *parent, const char *const *names, size_t count, tarn_error *error)
{
    for (size_t i = 0; i < count; i++) {
        if (!names[i] || !*names[i])
            return invalid(error, "subagent tool whitelist contains an empty name");
        for (size_t j = 0; j < i; j++)
            if (strcmp(names[i], names[j]) == 0)
                return invalid(error, "subagent tool whitelist contains a duplicate name");
        if (!catalogFind(parent, names[i]))
            return invalid(error, "subagent tool whitelist names an unavailable parent tool");
    }
    return true;
}

bool whitelisted(const char *name, const char *const *names, size_t count)
{
    if (!names)
        return true;
    for (size_t i = 0; i < count; i++)
        if (strcmp(names[i], name) == 0)
            return true;
    return false;
}

/* Copies one tool into the next slot; the copy pins its owner (the child
 * when rebound) as every catalogue generation does. */
bool entryAdd(CatalogGeneration *catalog, const CatalogEntry &from, tarn_agent *owner, tarn_agent *child,
              tarn_error *error)
{
    CatalogEntry *to = &static_cast<CatalogEntry *>(catalog->entries)[catalog->count];
    if (!catalogEntryCopy(from, to)) {
        catalogEntryDestroy(to);
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to build the subagent tool catalog");
        return false;
    }
    bool rebound = owner && from.userData == owner;
    if (rebound)
        to->userData = child;
    if (to->ownerRetain) {
        if (!to->ownerRetain(to->userData)) {
            catalogEntryDestroy(to);
            tarnErrorSet(error, TARN_ERROR_CONTEXT,
                         rebound ? "rebound tool callback owner is no longer retainable"
                                 : "tool callback owner is no longer retainable");
            return false;
        }
        to->ownerRetained = true;
    }
    catalog->count++;
    return true;
}

}  // namespace

CatalogGeneration *childCatalogFilter(const CatalogGeneration *parent, uint64_t generation,
                                      const char *const *whitelist, size_t count, tarn_tool_effects mask,
                                      tarn_agent *owner, tarn_agent *child, tarn_error *error)
{
    if (!parent || !generation || (!whitelist && count) || mask > TARN_TOOL_EFFECTS_ALL) {
        invalid(error, "invalid subagent tool-catalog filter");
        return nullptr;
    }
    if (!whitelistValid(parent, whitelist, count, error))
        return nullptr;
    CatalogGeneration *catalog = catalogCreate(generation);
    void *entries = catalog ? tuzCalloc(parent->count ? parent->count : 1, sizeof(CatalogEntry)) : nullptr;
    if (!entries) {
        catalogRelease(catalog);
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to build the subagent tool catalog");
        return nullptr;
    }
    catalog->entries = entries;
    const CatalogEntry *tools = catalogEntries(parent);
    for (size_t i = 0; i < parent->count; i++) {
        const CatalogEntry &tool = tools[i];
        if (strcmp(tool.tool.name, kAgentToolName) == 0 || !whitelisted(tool.tool.name, whitelist, count) ||
            (tool.tool.effects & ~mask))
            continue;
        if (!entryAdd(catalog, tool, owner, child, error)) {
            catalogRelease(catalog);
            return nullptr;
        }
    }
    return catalog;
}

}  // namespace tarn
