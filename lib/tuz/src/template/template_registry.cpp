/* The extension registry: an immutable, reference-counted copy of the
 * caller's descriptors, with one name map for functions and one for
 * statements, blocks and raw blocks. It owns the descriptors' data only once
 * every descriptor was accepted, so a failed creation drops nothing. */
#include <tuz/template.h>

#include "core/error_internal.h"
#include "template/template_internal.h"

#include <new>

namespace tuz::templ {
namespace {

// Tears down a registry from the last release or from a creation that failed halfway. EntryCount
// covers only the entries filled so far.
void destroy(xtemplateregistry *r)
{
    if (r->OwnsData)
        for (size_t i = 0; i < r->EntryCount; i++)
            if (r->Entries[i].Drop)
                r->Entries[i].Drop(r->Entries[i].Data);
    tuzMapUnit(&r->Functions);
    tuzMapUnit(&r->Statements);
    tuzFree(r->Entries);
    // The object was built with placement new in tuzCalloc memory, so its destructor is called by
    // hand before the block is freed.
    r->~xtemplateregistry();
    tuzFree(r);
}

// Checks one descriptor. Both argument bounds are inclusive, so 2 and 2 means exactly two; the
// callback is required, Drop is not.
bool descriptorValid(const xtemplateextension &d)
{
    return tuzStrViewValid(d.Name) && isIdentifier(d.Name) && d.Call && d.MaxArguments >= d.MinArguments &&
           tuzEnumRaw(d.Type) >= XTEMPLATE_EXTENSION_FUNCTION && tuzEnumRaw(d.Type) <= XTEMPLATE_EXTENSION_RAW_BLOCK;
}

}  // namespace

}  // namespace tuz::templ

using namespace tuz::templ;

extern "C" {

xtemplateregistry *tuzTemplateRegistryCreate(const xtemplateextension *pExtensions, size_t iCount)
{
    // A null array is accepted with a count of 0 and gives an empty registry.
    if (!pExtensions && iCount) {
        tuzRaiseArgument();
        return nullptr;
    }
    void *block = tuzCalloc(1, sizeof(xtemplateregistry));
    if (!block)
        return nullptr;
    xtemplateregistry *r = new (block) xtemplateregistry{};
    r->Count.store(1, std::memory_order_relaxed);
    if (!tuzMapInit(&r->Functions, sizeof(uint32_t)) || !tuzMapInit(&r->Statements, sizeof(uint32_t)) ||
        (iCount && !(r->Entries = static_cast<Entry *>(tuzCalloc(iCount, sizeof(Entry)))))) {
        destroy(r);
        return nullptr;
    }
    for (size_t i = 0; i < iCount; i++) {
        const xtemplateextension &d = pExtensions[i];
        if (!descriptorValid(d)) {
            // The cleanup comes before raise, so nothing that destroy does can follow the new
            // error.
            destroy(r);
            raise(XERR_ARGUMENT, XTEMPLATE_ERROR_CONFIG, "create-registry", "invalid template extension descriptor");
            return nullptr;
        }
        // Functions have their own map, so a function and a block may share a name, while a block
        // and a raw block may not.
        xmap *map = d.Type == XTEMPLATE_EXTENSION_FUNCTION ? &r->Functions : &r->Statements;
        bool added = false;
        uint32_t *slot = static_cast<uint32_t *>(tuzMapGetOrAdd(map, {(const uint8_t *)d.Name.Data, d.Name.Size}, &added));
        if (!slot) {
            destroy(r);
            return nullptr;
        }
        if (!added) {
            destroy(r);
            raise(XERR_EXISTS, XTEMPLATE_ERROR_CONFIG, "create-registry", "template extension name is duplicated");
            return nullptr;
        }
        *slot = uint32_t(i);
        r->Entries[i] = Entry{d.Type, d.MinArguments, d.MaxArguments, d.Call, d.Data, d.Drop};
        r->EntryCount = i + 1;
    }
    r->OwnsData = true;
    return r;
}

xtemplateregistry *tuzTemplateRegistryRef(xtemplateregistry *pRegistry)
{
    if (!pRegistry) {
        tuzRaiseArgument();
        return nullptr;
    }
    // A count that is below 1 or already at its ceiling is refused and left unchanged.
    if (!countRetain(pRegistry->Count)) {
        tuzRaiseState();
        return nullptr;
    }
    return pRegistry;
}

void tuzTemplateRegistryRelease(xtemplateregistry *pRegistry)
{
    // A null registry is ignored. Acquire-release ordering makes other threads' earlier use
    // visible to the thread that destroys.
    if (pRegistry && pRegistry->Count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        destroy(pRegistry);
}

}  // extern "C"
