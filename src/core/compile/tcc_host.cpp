/* The compiler host: creates and configures one compiler state for a
 * script or for an application's nested compiler. The state reads every
 * file through the host's compiler file system, links against the host's
 * own functions by name, and sees the SDK headers through "/include" and
 * "/nuvo". A script's state looks up only the names it leaves undefined,
 * when it is relocated (the compiler's dynamic-loader calls are the host's
 * lookup); a nested compiler's state gets every table registered with
 * tcc_add_symbol and links under -nostdlib, as it may write executables.
 * Either way the compiler never looks into the process. */
#include "core/compile/tcc_internal.h"

#include "core/compile/markdown.h"

#include "sdk/tuz.h"

#include <dasko/dasko.h>
#include <nuvo_image.h>
#include <plov.h>
#include <pova/pova.h>
#include <pova/session.h>
#include <tarn/tarn.h>

#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/path.h>
#include <tuz/string.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

namespace {

constexpr cstr kDomain = "nuvo.tcc";
constexpr size_t kPathElementLimit = 1022;

// The runtime's, the host's, the compiler's and the extensions' tables cost
// nothing when the process loads. As pointers, their 4,500 pairs took 9,000
// relocations and 72 KiB of written pages before main at every start. Each
// table's names are one joined string instead, and its addresses 32-bit
// offsets from their own slots, which the static link fills in.
#define NUVO_SYM(name) #name "\0"
#define NUVO_SYM_AS(name, function) name "\0"
constexpr char kRuntimeNames[] =
#include "nuvo_runtime_symbols.inc"
    ;
constexpr char kHostNames[] =
#include "core/compile/host_symbols.inc"
    ;
constexpr char kCompilerNames[] =
#include "core/compile/compiler_symbols.inc"
    ;
constexpr char kExtensionNames[] =
#include "core/compile/extension_symbols.inc"
    ;
#undef NUVO_SYM
#undef NUVO_SYM_AS

// The argument expanded first: a name the headers map to a wrapper is the
// wrapper's address, as &name would be.
#define NUVO_ASM_NAME(name) #name
#define NUVO_SYM(name) ".long " NUVO_ASM_NAME(name) " - .\n"
#define NUVO_SYM_AS(name, function) NUVO_SYM(function)
asm(".pushsection .rodata.nuvo_tcc_symbols,\"a\",@progbits\n"
    ".balign 4\n"
    "nuvoTccRuntimeOffsets:\n"
#include "nuvo_runtime_symbols.inc"
    "nuvoTccHostOffsets:\n"
#include "core/compile/host_symbols.inc"
    "nuvoTccCompilerOffsets:\n"
#include "core/compile/compiler_symbols.inc"
    "nuvoTccExtensionOffsets:\n"
#include "core/compile/extension_symbols.inc"
    ".popsection\n");
#undef NUVO_SYM
#undef NUVO_SYM_AS
#undef NUVO_ASM_NAME

}  // namespace

extern "C" __attribute__((visibility("hidden"))) const int32_t nuvoTccRuntimeOffsets[], nuvoTccHostOffsets[],
    nuvoTccCompilerOffsets[], nuvoTccExtensionOffsets[];

namespace {

template <size_t N>
consteval size_t nameCount(const char (&joined)[N])
{
    size_t count = 0;
    for (size_t i = 0; i + 1 < N; ++i)
        count += joined[i] == 0;
    return count;
}

// Where each name of a joined string starts.
template <size_t Count, size_t N>
consteval std::array<uint32_t, Count> nameStarts(const char (&joined)[N])
{
    std::array<uint32_t, Count> starts{};
    size_t k = 1;
    for (size_t i = 0; i + 1 < N && k < Count; ++i)
        if (joined[i] == 0)
            starts[k++] = uint32_t(i + 1);
    return starts;
}

constexpr auto kRuntimeStarts = nameStarts<nameCount(kRuntimeNames)>(kRuntimeNames);
constexpr auto kHostStarts = nameStarts<nameCount(kHostNames)>(kHostNames);
constexpr auto kCompilerStarts = nameStarts<nameCount(kCompilerNames)>(kCompilerNames);
constexpr auto kExtensionStarts = nameStarts<nameCount(kExtensionNames)>(kExtensionNames);

struct PackedTable {
    const char *Names;
    const uint32_t *Starts;
    const int32_t *Offsets;
    size_t Count;

    nuvotccsymbol at(size_t i) const
    {
        return {Names + Starts[i], reinterpret_cast<const char *>(Offsets + i) + Offsets[i]};
    }
};

// The packed tables, in the order of their identifiers; the C library's
// addresses are the C library's to resolve, so it stays a pointer table.
const PackedTable *packedTable(nuvotcctable table)
{
    static_assert(NUVO_TCC_TABLE_RUNTIME == 0 && NUVO_TCC_TABLE_HOST == 1 && NUVO_TCC_TABLE_COMPILER == 2 &&
                  NUVO_TCC_TABLE_EXTENSION == 3 && NUVO_TCC_TABLE_C_LIBRARY == 4);
    static const PackedTable kTables[] = {
        {kRuntimeNames, kRuntimeStarts.data(), nuvoTccRuntimeOffsets, kRuntimeStarts.size()},
        {kHostNames, kHostStarts.data(), nuvoTccHostOffsets, kHostStarts.size()},
        {kCompilerNames, kCompilerStarts.data(), nuvoTccCompilerOffsets, kCompilerStarts.size()},
        {kExtensionNames, kExtensionStarts.data(), nuvoTccExtensionOffsets, kExtensionStarts.size()},
    };
    return table < NUVO_TCC_TABLE_C_LIBRARY ? &kTables[table] : nullptr;
}

// The SDK libraries' feature macros, in their entries' order.
constexpr const char *kLibraryMacros[] = {
#include "nuvo_feature_macros.inc"
};
// The built-in extensions' macros, one for each block registered: the model
// libraries' and the agent runtime's lead the list, the others follow the
// libraries' macros.
constexpr const char *kLeadingMacros[] = {"NUVO_USE_POVA", "NUVO_USE_POVA_SESSION", "NUVO_USE_TARN"};
constexpr const char *kExtensionMacros[] = {"NUVO_USE_MD4C", "NUVO_USE_PLOV", "NUVO_USE_WEBVIEW", "NUVO_USE_IMAGE",
                                            "NUVO_USE_DASKO"};
// Reliable UDP's own switches close the list: every module is linked, so
// each is on, the ones whose headers are still to come included.
constexpr const char *kTrailingMacros[] = {
    "DASKO_MODULE_ALL",
    "DASKO_FEATURE_RUDP_ACK",
    "DASKO_FEATURE_RUDP_CONGESTION",
    "DASKO_FEATURE_RUDP_COOKIE",
    "DASKO_FEATURE_RUDP_CRYPTO",
    "DASKO_FEATURE_RUDP_DATAGRAM",
    "DASKO_FEATURE_RUDP_DISCOVERY",
    "DASKO_FEATURE_RUDP_ENDPOINT",
    "DASKO_FEATURE_RUDP_ENDPOINT_FUTURE",
    "DASKO_FEATURE_RUDP_HANDSHAKE",
    "DASKO_FEATURE_RUDP_MESSAGE",
    "DASKO_FEATURE_RUDP_NOISE",
    "DASKO_FEATURE_RUDP_PUNCH",
    "DASKO_FEATURE_RUDP_RECEIVE",
    "DASKO_FEATURE_RUDP_SENT",
    "DASKO_FEATURE_RUDP_SESSION",
    "DASKO_FEATURE_RUDP_STUN",
    "DASKO_FEATURE_RUDP_TIMING",
    "DASKO_FEATURE_RUDP_TRANSMIT",
    "DASKO_FEATURE_RUDP_WIRE",
};
constexpr size_t kMacroCount = std::size(kLeadingMacros) + std::size(kLibraryMacros) + std::size(kExtensionMacros) +
                               std::size(kTrailingMacros);

// The order scripts see: the leading macros first, the other
// extensions' after the libraries' but before the runtime's own
// TUZ_MODULE_ALL and what follows it, reliable UDP's switches last.
consteval std::array<const char *, kMacroCount> featureMacros()
{
    std::array<const char *, kMacroCount> out{};
    size_t n = 0;
    bool placed = false;
    for (const char *name : kLeadingMacros)
        out[n++] = name;
    for (const char *name : kLibraryMacros) {
        if (!placed && std::string_view(name) == "TUZ_MODULE_ALL") {
            for (const char *e : kExtensionMacros)
                out[n++] = e;
            placed = true;
        }
        out[n++] = name;
    }
    for (size_t i = 0; !placed && i < std::size(kExtensionMacros); ++i)
        out[n++] = kExtensionMacros[i];
    for (const char *name : kTrailingMacros)
        out[n++] = name;
    return out;
}
constexpr std::array<const char *, kMacroCount> kFeatureMacros = featureMacros();

void addTable(TCCState *s, nuvotcctable table)
{
    for (size_t i = 0, n = nuvoTccSymbolCount(table); i < n; ++i) {
        const nuvotccsymbol pair = nuvoTccSymbolAt(table, i);
        tcc_add_symbol(s, pair.Name, pair.Address);
    }
}

// Every table by name, built on the first lookup: open addressing over the
// tables' joined order, so a miss costs a few probes and the index a few
// pages.
class SymbolIndex {
public:
    SymbolIndex()
    {
        for (size_t t = 0; t < kTables; ++t)
            Counts[t] = nuvoTccSymbolCount(kOrder[t]);
        uint32_t position = 0;
        for (size_t t = 0; t < kTables; ++t)
            for (size_t k = 0; k < Counts[t] && position < kMost; ++k)
                insert(nuvoTccSymbolAt(kOrder[t], k).Name, ++position);
    }

    const void *find(const char *name) const
    {
        for (uint32_t at = hash(name);; at = (at + 1) & (kSlots - 1)) {
            uint16_t slot = Slots[at];
            if (slot == 0)
                return nullptr;
            const nuvotccsymbol entry = entryAt(slot);
            if (strcmp(entry.Name, name) == 0)
                return entry.Address;
        }
    }

private:
    static constexpr size_t kTables = 5;
    static constexpr uint32_t kSlots = 8192;
    // At most three quarters full, so every probe ends at an empty slot.
    static constexpr uint32_t kMost = kSlots / 4 * 3;
    static_assert(kRuntimeStarts.size() + kHostStarts.size() + kCompilerStarts.size() + kExtensionStarts.size() +
                          256 <=
                      kMost,
                  "the symbol index needs more slots");

    static constexpr nuvotcctable kOrder[kTables] = {NUVO_TCC_TABLE_C_LIBRARY, NUVO_TCC_TABLE_RUNTIME,
                                                     NUVO_TCC_TABLE_HOST, NUVO_TCC_TABLE_COMPILER,
                                                     NUVO_TCC_TABLE_EXTENSION};
    size_t Counts[kTables] = {};
    uint16_t Slots[kSlots] = {};

    static uint32_t hash(const char *name)
    {
        uint32_t h = 2166136261u;
        for (; *name; ++name)
            h = (h ^ uint8_t(*name)) * 16777619u;
        return h & (kSlots - 1);
    }

    // The entry at a 1-based position of the joined order.
    nuvotccsymbol entryAt(uint32_t position) const
    {
        size_t t = 0;
        for (--position; position >= Counts[t]; ++t)
            position -= uint32_t(Counts[t]);
        return nuvoTccSymbolAt(kOrder[t], position);
    }

    // The first table holding a name wins, as it would registering them in order.
    void insert(const char *name, uint32_t position)
    {
        uint32_t at = hash(name);
        for (; Slots[at] != 0; at = (at + 1) & (kSlots - 1))
            if (strcmp(entryAt(Slots[at]).Name, name) == 0)
                return;
        Slots[at] = uint16_t(position);
    }
};

bool validConfig(const nuvo_tcc_config *c)
{
    return c->Version == NUVO_TCC_CONFIG_VERSION && c->Size >= 28 && c->Flags <= NUVO_TCC_CONFIG_FLAGS_V1 &&
           (!c->ApplicationRoot || (tuzPathIsAbs(c->ApplicationRoot) && c->ApplicationVfs));
}

}  // namespace

extern "C" {

void nuvoTccDiagnostic(void *context, const char *message)
{
    FILE *out = context ? static_cast<FILE *>(context) : stderr;
    fprintf(out, "[tcc] %s\n", message);
}

size_t nuvoTccSymbolCount(nuvotcctable table)
{
    if (const PackedTable *packed = packedTable(table))
        return packed->Count;
    size_t count = 0;
    nuvoTccCLibrary(&count);
    return count;
}

nuvotccsymbol nuvoTccSymbolAt(nuvotcctable table, size_t index)
{
    if (const PackedTable *packed = packedTable(table))
        return packed->at(index);
    size_t count = 0;
    return nuvoTccCLibrary(&count)[index];
}

const void *nuvoTccHostSymbol(const char *name)
{
    static const SymbolIndex index;
    return index.find(name);
}

const char *const *nuvoTccFeatureMacros(size_t *count)
{
    *count = kFeatureMacros.size();
    return kFeatureMacros.data();
}

void nuvoTccError(int32_t code, const char *operation, const char *message, int systemCode, xerror **out)
{
    xerror *cause = tuzTakeError();
    xerrordesc desc{};
    desc.Kind = cause ? tuzErrorKind(cause) : systemCode == ENOMEM ? XERR_MEMORY : XERR_STATE;
    desc.Code = code;
    desc.SystemCode = systemCode;
    desc.Domain = kDomain;
    desc.Operation = operation;
    desc.Message = message;
    desc.Cause = cause;
    xerror *error = tuzErrorBuild(&desc);
    if (cause)
        tuzErrorFree(cause);
    if (!error)
        error = tuzTakeError();
    if (out) {
        tuzClearError();
        *out = error;
    } else if (error) {
        tuzSetErrorTake(error);
    }
}

void nuvoTccConfigInit(nuvo_tcc_config *config)
{
    if (!config)
        return;
    memset(config, 0, sizeof *config);
    config->Size = sizeof *config;
    config->Version = NUVO_TCC_CONFIG_VERSION;
    config->ApplicationVfs = nuvoApplicationVfs();
    config->ApplicationRoot = nuvoApplicationRoot();
}

TCCState *nuvoTccCreate(const nuvo_tcc_config *config, const char *scriptPath, const uint8_t *source, size_t size,
                        xerror **error)
{
    tuzClearError();
    if (error)
        *error = nullptr;
    nuvo_tcc_config defaults;
    if (!config) {
        nuvoTccConfigInit(&defaults);
        config = &defaults;
    }
    if (!validConfig(config)) {
        nuvoTccError(NUVO_TCC_ERROR_CONFIG, "create", "invalid TCC configuration", EINVAL, error);
        return nullptr;
    }
    xvfs *sdk = nuvoSdkVfs();
    if (!sdk) {
        nuvoTccError(NUVO_TCC_ERROR_RUNTIME, "create", "TCC SDK VFS is not initialized", EINVAL, error);
        return nullptr;
    }
    TCCState *s = tcc_new();
    if (!s) {
        nuvoTccError(NUVO_TCC_ERROR_CREATE, "create", "libtcc state allocation failed", ENOMEM, error);
        return nullptr;
    }
    nuvotccfs *fs = nuvoTccFsCreate(config->ApplicationVfs, sdk, config->ApplicationRoot, scriptPath, source,
                                    scriptPath ? size : 0);
    if (!fs) {
        int code = errno;
        tcc_delete(s);
        nuvoTccError(NUVO_TCC_ERROR_FILESYSTEM, "bind-filesystem", "TCC filesystem binding failed", code, error);
        return nullptr;
    }
    TCCFileSystem table = *nuvoTccFsTable();
    table.Context = fs;
    if (tcc_set_file_system(s, &table) != 0) {
        int code = errno;
        nuvoTccFsRelease(fs);
        tcc_delete(s);
        nuvoTccError(NUVO_TCC_ERROR_FILESYSTEM, "bind-filesystem", "TCC filesystem binding failed", code, error);
        return nullptr;
    }
    nuvoTccFsRelease(fs);
    tcc_set_error_func(s, stderr, nuvoTccDiagnostic);
    const bool restricted = config->Flags & NUVO_TCC_RESTRICT_HOST_SYMBOLS;
    // Registering every table costs a script's compile more than a millisecond.
    const bool lazy = scriptPath && !restricted;
    // The compiler's own runtime step then adds "/lib/libtcc1.a" and the C
    // library, which the SDK's "/lib/libc.so" leaves to the host.
    if (lazy)
        tcc_set_lib_path(s, "/lib");
    // Before the output type: it would add the system's include paths.
    tcc_set_options(s, lazy ? "-nostdinc" : "-nostdlib -nostdinc");
    if (tcc_set_output_type(s, TCC_OUTPUT_MEMORY) < 0) {
        tcc_delete(s);
        nuvoTccError(NUVO_TCC_ERROR_CREATE, "set-output", "libtcc output initialization failed", EIO, error);
        return nullptr;
    }
    tcc_add_sysinclude_path(s, "/include");
    tcc_add_sysinclude_path(s, "/nuvo");
    tcc_add_library_path(s, "/lib");
    if (config->ApplicationRoot)
        tcc_add_quote_include_path(s, config->ApplicationRoot);
    if (!lazy)
        nuvoTccHookRuntimeLibrary(s);
    if (restricted)
        return s;
    for (const char *name : kFeatureMacros)
        tcc_define_symbol(s, name, "1");
    if (!lazy)
        for (nuvotcctable table : {NUVO_TCC_TABLE_C_LIBRARY, NUVO_TCC_TABLE_RUNTIME, NUVO_TCC_TABLE_HOST,
                                   NUVO_TCC_TABLE_COMPILER, NUVO_TCC_TABLE_EXTENSION})
            addTable(s, table);
    return s;
}

TCCState *nuvoCreateTCCEx(const nuvo_tcc_config *config, xerror **error)
{
    TCCState *s = nuvoTccCreate(config, nullptr, nullptr, 0, error);
    if (error)
        tuzClearError();
    return s;
}

TCCState *nuvoCreateTCC(void) { return nuvoCreateTCCEx(nullptr, nullptr); }

void nuvoDestroyTCC(TCCState *state)
{
    if (state)
        tcc_delete(state);
}

bool nuvoTccAddPathList(TCCState *state, const char *list, bool library)
{
    if (!state)
        return false;
    if (!list)
        return true;
    for (const char *p = list;;) {
        const char *end = strchr(p, ';');
        const char *stop = end ? end : p + strlen(p);
        while (p < stop && *p == ' ')
            ++p;
        while (stop > p && stop[-1] == ' ')
            --stop;
        size_t size = size_t(stop - p);
        if (size > kPathElementLimit)
            return false;
        if (size > 0) {
            char element[kPathElementLimit + 1];
            memcpy(element, p, size);
            element[size] = '\0';
            char *path = tuzPathIsAbs(element) ? tuzStrDup(element) : tuzPathJoin(nuvoAppDir(), element);
            int result = !path ? -1 : library ? tcc_add_library_path(state, path) : tcc_add_quote_include_path(state, path);
            tuzFree(path);
            if (result < 0)
                return false;
        }
        if (!end)
            return true;
        p = end + 1;
    }
}

}  // extern "C"
