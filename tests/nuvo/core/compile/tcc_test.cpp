// The compiler host and its file systems: configurations, the "nuvo.tcc"
// errors, restricted states, symbol tables without process fall-back, the
// routes of compiler paths (SDK, application, none), the in-memory script,
// traces, the SDK provider and its records (checked against python3's raw
// LZMA1 decoder), every SDK header compiled through the hook, and programs
// whose output gcc and the embedded compiler agree on.
#include "core/compile/markdown.h"
#include "core/compile/sdk_vfs.h"
#include "core/compile/tcc_internal.h"
#include "nuvo/core/host_process.h"
#include "nuvo/core/scratch_site.h"
#include "tools/header_strip.h"

#include "sdk/tuz.h"

#include <dasko/dasko.h>
#include <nuvo_image.h>
#include <plov.h>
#include <pova/pova.h>
#include <pova/session.h>
#include <tarn/tarn.h>

#include <tuz/environment.h>
#include <tuz/error.h>
#include <tuz/memory.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace hosttest;

namespace {

std::string g_diagnostics;

// The tables from the lists the host builds them from, as plain pointers.
#define NUVO_SYM(name) {#name, reinterpret_cast<const void *>(&name)},
#define NUVO_SYM_AS(name, function) {name, reinterpret_cast<const void *>(&function)},
const nuvotccsymbol kRuntimeReference[] = {
#include "nuvo_runtime_symbols.inc"
};
const nuvotccsymbol kHostReference[] = {
#include "core/compile/host_symbols.inc"
};
const nuvotccsymbol kCompilerReference[] = {
#include "core/compile/compiler_symbols.inc"
};
const nuvotccsymbol kExtensionReference[] = {
#include "core/compile/extension_symbols.inc"
};
#undef NUVO_SYM
#undef NUVO_SYM_AS

// A site directory mounted as /app for the whole suite.
class Tcc : public ::testing::Test {
protected:
    static inline std::string Site;
    static void SetUpTestSuite()
    {
        Site = ScratchSite::create("tcc");
        ASSERT_FALSE(Site.empty());
        fs::create_directories(Site + "/inc1");
        fs::create_directories(Site + "/inc2");
        write("inc1/one.h", "#define ONE 1\n");
        write("inc2/two.h", "#define TWO 2\n");
        write("local.h", "#define LOCAL 5\n");
        ASSERT_TRUE(ScratchSite::mount(Site));
    }
    static void TearDownTestSuite()
    {
        ScratchSite::unmount(Site);
    }
    static void write(const std::string &relative, const std::string &text)
    {
        std::ofstream(Site + "/" + relative, std::ios::binary) << text;
    }
    void TearDown() override { tuzClearError(); }

    nuvo_tcc_config config(uint32_t flags = 0)
    {
        nuvo_tcc_config c;
        nuvoTccConfigInit(&c);
        c.Flags = flags;
        return c;
    }
    // A state whose diagnostics are collected.
    TCCState *create(uint32_t flags = 0, const char *script = nullptr, const std::string &source = "")
    {
        nuvo_tcc_config c = config(flags);
        TCCState *s = nuvoTccCreate(&c, script, reinterpret_cast<const uint8_t *>(source.data()), source.size(),
                                    nullptr);
        if (s)
            tcc_set_error_func(s, nullptr, [](void *, const char *msg) { g_diagnostics += std::string(msg) + "\n"; });
        g_diagnostics.clear();
        return s;
    }
};

std::string route(const nuvotccfs *fs, const char *path)
{
    bool sdk = false;
    char *r = nuvoTccFsRoute(fs, path, &sdk);
    std::string out = r ? std::string(sdk ? "sdk " : "app ") + r : "<none>";
    tuzFree(r);
    return out;
}

std::string readAll(nuvotccfs *fs, const char *path, int *result = nullptr)
{
    TCCFile *file = nullptr;
    int r = nuvoTccFsOpen(fs, path, TCC_FILE_OPEN_READ, &file);
    if (result)
        *result = r;
    if (r != TCC_FILE_SUCCESS)
        return "<" + std::to_string(r) + ">";
    std::string out;
    char buffer[1000];
    size_t n;
    while (nuvoTccFsRead(file, buffer, sizeof buffer, &n) == TCC_FILE_SUCCESS && n > 0)
        out.append(buffer, n);
    nuvoTccFsClose(file);
    return out;
}

}  // namespace

// The packed tables hold every name of their lists, in order, each at the
// address the compiler gives the function: an offset written against the
// wrong slot or a list out of step would bind a script to the wrong code.
TEST(TccTables, EveryPairIsItsFunction)
{
    const struct {
        nuvotcctable Table;
        const nuvotccsymbol *Reference;
        size_t Count;
    } tables[] = {
        {NUVO_TCC_TABLE_RUNTIME, kRuntimeReference, std::size(kRuntimeReference)},
        {NUVO_TCC_TABLE_HOST, kHostReference, std::size(kHostReference)},
        {NUVO_TCC_TABLE_COMPILER, kCompilerReference, std::size(kCompilerReference)},
        {NUVO_TCC_TABLE_EXTENSION, kExtensionReference, std::size(kExtensionReference)},
    };
    for (const auto &t : tables) {
        SCOPED_TRACE(t.Table);
        ASSERT_EQ(nuvoTccSymbolCount(t.Table), t.Count);
        size_t wrong = 0;
        for (size_t i = 0; i < t.Count; ++i) {
            const nuvotccsymbol pair = nuvoTccSymbolAt(t.Table, i);
            if (strcmp(pair.Name, t.Reference[i].Name) != 0 || pair.Address != t.Reference[i].Address) {
                ADD_FAILURE() << i << ": " << pair.Name << " at " << pair.Address << ", expected "
                              << t.Reference[i].Name << " at " << t.Reference[i].Address;
                if (++wrong == 5)
                    break;
            }
        }
    }
    EXPECT_EQ(nuvoTccHostSymbol("md_html"), reinterpret_cast<const void *>(&nuvoMarkdownHtml));
    EXPECT_EQ(nuvoTccHostSymbol("tuzMalloc"), reinterpret_cast<const void *>(&tuzMalloc));
}

TEST_F(Tcc, ConfigurationsAndErrors)
{
    struct Case {
        const char *Name;
        void (*Edit)(nuvo_tcc_config &);
        bool Ok;
    } cases[] = {
        {"defaults", [](nuvo_tcc_config &) {}, true},
        {"size 28", [](nuvo_tcc_config &c) { c.Size = 28; }, true},
        {"size 24", [](nuvo_tcc_config &c) { c.Size = 24; }, false},
        {"version 2", [](nuvo_tcc_config &c) { c.Version = 2; }, false},
        {"flags 2", [](nuvo_tcc_config &c) { c.Flags = 2; }, false},
        {"relative root", [](nuvo_tcc_config &c) { c.ApplicationRoot = "site"; }, false},
        {"root without vfs", [](nuvo_tcc_config &c) { c.ApplicationVfs = nullptr; }, false},
        {"no root", [](nuvo_tcc_config &c) { c.ApplicationRoot = nullptr; }, true},
        {"nothing of the application", [](nuvo_tcc_config &c) { c.ApplicationRoot = nullptr, c.ApplicationVfs = nullptr; }, true},
    };
    for (const Case &c : cases) {
        nuvo_tcc_config cfg = config();
        c.Edit(cfg);
        xerror *error = nullptr;
        TCCState *s = nuvoCreateTCCEx(&cfg, &error);
        EXPECT_EQ(tuzGetError(), nullptr) << c.Name;
        EXPECT_EQ(s != nullptr, c.Ok) << c.Name;
        if (!c.Ok) {
            ASSERT_NE(error, nullptr) << c.Name;
            EXPECT_STREQ(tuzErrorDomain(error), "nuvo.tcc");
            EXPECT_EQ(tuzErrorCode(error), NUVO_TCC_ERROR_CONFIG);
            EXPECT_STREQ(tuzErrorMessage(error), "invalid TCC configuration");
            EXPECT_STREQ(tuzErrorOperation(error), "create");
            EXPECT_EQ(tuzErrorSystemCode(error), EINVAL);
            tuzErrorFree(error);
        }
        nuvoDestroyTCC(s);
    }
    // Without an out-pointer the error becomes current.
    nuvo_tcc_config cfg = config();
    cfg.Size = 24;
    EXPECT_EQ(nuvoCreateTCCEx(&cfg, nullptr), nullptr);
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "nuvo.tcc");
    TCCState *s = nuvoCreateTCC();
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
    nuvoDestroyTCC(s);
    nuvoDestroyTCC(nullptr);
}

// The HTTP client's headers come with the runtime's, its switch is defined
// and its functions link.
TEST_F(Tcc, ScriptsReachTheUrlModule)
{
    const char *source = "#include <tuz/url.h>\n#ifndef RIMO_FEATURE_URL\n#error switch\n#endif\n"
                         "int run(void) { static const char t[] = \"wss://h:8/x\"; xstrview v = {t, sizeof t - 1};\n"
                         "  xurl u; uint16 port = 0;\n"
                         "  return tuzUrlParse(v, &u) && tuzUrlSecure(&u) && tuzUrlPort(&u, &port) ? port : -1; }\n";
    TCCState *s = create();
    ASSERT_EQ(tcc_compile_string(s, source), 0) << g_diagnostics;
    ASSERT_EQ(tcc_relocate(s, TCC_RELOCATE_AUTO), 0) << g_diagnostics;
    EXPECT_EQ(reinterpret_cast<int (*)()>(tcc_get_symbol(s, "run"))(), 8);
    tcc_delete(s);
}

// A script's state looks names up when it is relocated; a nested
// compiler's state has every table registered. Both link the same names.
TEST_F(Tcc, SymbolsComeOnlyFromTheTables)
{
    for (const char *script : {static_cast<const char *>(nullptr), "/app/script.c"}) {
        SCOPED_TRACE(script ? "script state" : "nested compiler state");
        const char *source = "#include <tuz/memory.h>\n#include <nuvobase.h>\n#include <tcclib.h>\n"
                             "int run(void) { char *p = tuzMalloc(4); tuzFree(p); return p != 0 && TUZ_MODULE_ALL; }\n";
        TCCState *s = create(0, script);
        ASSERT_EQ(tcc_compile_string(s, source), 0) << g_diagnostics;
        ASSERT_EQ(tcc_relocate(s, TCC_RELOCATE_AUTO), 0) << g_diagnostics;
        EXPECT_EQ(reinterpret_cast<int (*)()>(tcc_get_symbol(s, "run"))(), 1);
        tcc_delete(s);

        // One name of every table, a variable among them, at the host's addresses.
        s = create(0, script);
        ASSERT_EQ(tcc_compile_string(s, "#include <tcclib.h>\n#include <tuz/memory.h>\n#include <nuvobase.h>\n"
                                        "#include <libtcc.h>\n#include <pova/pova.h>\n"
                                        "void *names[] = {(void *)strlen, (void *)&stdout, (void *)tuzMalloc,\n"
                                        "  (void *)nuvoServerFind, (void *)tcc_new, (void *)povaClientConfigInit};\n"
                                        "FILE *out(void) { return stdout; }\n"),
                  0)
            << g_diagnostics;
        ASSERT_EQ(tcc_relocate(s, TCC_RELOCATE_AUTO), 0) << g_diagnostics;
        auto **names = static_cast<void **>(tcc_get_symbol(s, "names"));
        ASSERT_NE(names, nullptr);
        const char *expected[] = {"strlen", "stdout", "tuzMalloc", "nuvoServerFind", "tcc_new", "povaClientConfigInit"};
        for (size_t i = 0; i < std::size(expected); ++i)
            EXPECT_EQ(names[i], nuvoTccHostSymbol(expected[i])) << expected[i];
        EXPECT_EQ(reinterpret_cast<FILE *(*)()>(tcc_get_symbol(s, "out"))(), stdout);
        tcc_delete(s);

        // Restricted: the headers still come, the runtime does not.
        s = create(NUVO_TCC_RESTRICT_HOST_SYMBOLS, script);
        ASSERT_EQ(tcc_compile_string(s, "#include <tuz/memory.h>\n#ifdef TUZ_MODULE_ALL\n#error macro\n#endif\n"
                                        "void *run(void) { return tuzMalloc(4); }\n"),
                  0)
            << g_diagnostics;
        EXPECT_EQ(tcc_relocate(s, TCC_RELOCATE_AUTO), -1);
        EXPECT_NE(g_diagnostics.find("undefined symbol 'tuzMalloc"), std::string::npos) << g_diagnostics;
        tcc_delete(s);

        // A misspelt SDK name, or a process function outside the tables, binds to nothing.
        for (const char *name : {"tuzMallock", "nuvoTccCreate", "getpid", "dlopen"}) {
            s = create(0, script);
            std::string text = std::string("int ") + name + "(void);\nint run(void) { return " + name + "(); }\n";
            ASSERT_EQ(tcc_compile_string(s, text.c_str()), 0) << g_diagnostics;
            EXPECT_EQ(tcc_relocate(s, TCC_RELOCATE_AUTO), -1) << name;
            EXPECT_NE(g_diagnostics.find(std::string("undefined symbol '") + name), std::string::npos)
                << g_diagnostics;
            tcc_delete(s);
        }
    }
    EXPECT_EQ(nuvoTccHostSymbol("getpid"), nullptr);
    EXPECT_EQ(nuvoTccHostSymbol(""), nullptr);

    // Every name of every table is in the index, at its first table's address:
    // an index that filled up would drop names without a word.
    std::map<std::string, const void *> first;
    for (nuvotcctable t : {NUVO_TCC_TABLE_C_LIBRARY, NUVO_TCC_TABLE_RUNTIME, NUVO_TCC_TABLE_HOST,
                           NUVO_TCC_TABLE_COMPILER, NUVO_TCC_TABLE_EXTENSION}) {
        for (size_t i = 0, n = nuvoTccSymbolCount(t); i < n; ++i) {
            const nuvotccsymbol pair = nuvoTccSymbolAt(t, i);
            first.emplace(pair.Name, pair.Address);
        }
    }
    EXPECT_GT(first.size(), 4000u);
    std::vector<std::string> unresolved;
    for (const auto &[name, address] : first)
        if (nuvoTccHostSymbol(name.c_str()) != address)
            unresolved.push_back(name);
    EXPECT_EQ(unresolved, std::vector<std::string>{});

    // A bare state an application makes with the compiler's defaults reaches
    // no process function either: its link asks the host's tables too.
    TCCState *bare = tcc_new();
    tcc_set_error_func(bare, nullptr, [](void *, const char *msg) { g_diagnostics += std::string(msg) + "\n"; });
    tcc_set_output_type(bare, TCC_OUTPUT_MEMORY);
    ASSERT_EQ(tcc_compile_string(bare, "int getpid(void);\nint run(void) { return getpid(); }\n"), 0);
    EXPECT_EQ(tcc_relocate(bare, TCC_RELOCATE_AUTO), -1);
    tcc_delete(bare);
}

TEST_F(Tcc, Routes)
{
    nuvo_tcc_config c = config();
    nuvotccfs *fs = nuvoTccFsCreate(c.ApplicationVfs, nuvoSdkVfs(), Site.c_str(), nullptr, nullptr, 0);
    ASSERT_NE(fs, nullptr);
    std::string root = Site;
    struct Case {
        std::string Path, Want;
    } cases[] = {
        {"/include/stddef.h", "sdk /include/stddef.h"},
        {"/include", "sdk /include"},
        {"/nuvo/tuz/core.h", "sdk /nuvo/tuz/core.h"},
        {"/lib/libtcc1.a", "sdk /lib/libtcc1.a"},
        {"/nuvoroot/x", "sdk /nuvoroot/x"},
        {"/include\\sub\\x.h", "sdk /include/sub/x.h"},
        {"/INCLUDE/X.H", "sdk /INCLUDE/X.H"},
        {"/App/x.h", "app /App/x.h"},
        {"/includes/x.h", "<none>"},
        {"/nuvox/x.h", "<none>"},
        {"/include/../app/x.h", "app /app/x.h"},
        {"/app/./a//b.h", "app /app/a/b.h"},
        {"/modules/m.c", "app /modules/m.c"},
        {"/module-work/m.c", "app /module-work/m.c"},
        {"/etc/passwd", "<none>"},
        {"/include/../../etc/passwd", "<none>"},
        {root + "/inc1/one.h", "app /app/inc1/one.h"},
        {root, "app /app"},
        {root + "x/one.h", "<none>"},
        {root + "/../x.h", "<none>"},
        {"inc1/one.h", "app /app/inc1/one.h"},
        {"../one.h", "<none>"},
        {"", "<none>"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(route(fs, k.Path.c_str()), k.Want) << k.Path;

    // Without an application VFS only the SDK answers.
    nuvotccfs *sdkOnly = nuvoTccFsCreate(nullptr, nuvoSdkVfs(), nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(route(sdkOnly, "/app/x.h"), "<none>");
    EXPECT_EQ(route(sdkOnly, "x.h"), "<none>");
    EXPECT_EQ(route(sdkOnly, "/include/stddef.h"), "sdk /include/stddef.h");
    nuvoTccFsRelease(sdkOnly);
    nuvoTccFsRelease(fs);
}

TEST_F(Tcc, OpenStatAndTheInMemoryScript)
{
    nuvo_tcc_config c = config();
    std::string script = "/virtual/dir/Main.c";
    const char text[] = "int main;";
    nuvotccfs *fs = nuvoTccFsCreate(c.ApplicationVfs, nuvoSdkVfs(), Site.c_str(), script.c_str(),
                                    reinterpret_cast<const uint8_t *>(text), sizeof text - 1);
    ASSERT_NE(fs, nullptr);

    EXPECT_EQ(readAll(fs, "\\virtual\\DIR\\main.c"), text);
    EXPECT_EQ(readAll(fs, (Site + "/inc1/one.h").c_str()), "#define ONE 1\n");
    EXPECT_EQ(readAll(fs, "/INCLUDE/STDDEF.H"), readAll(fs, "/include/stddef.h"));
    EXPECT_NE(readAll(fs, "/include/stddef.h").find("size_t"), std::string::npos);
    EXPECT_EQ(readAll(fs, "/include/../app/local.h"), "#define LOCAL 5\n");

    // Misses leave no error behind.
    for (const char *miss : {"/include/nothing.h", "/includes/stddef.h", "/etc/hostname", "/app/none.h"}) {
        int r;
        errno = 0;
        readAll(fs, miss, &r);
        EXPECT_EQ(r, TCC_FILE_NOT_FOUND) << miss;
        EXPECT_EQ(errno, ENOENT) << miss;
        EXPECT_EQ(tuzGetError(), nullptr) << miss;
    }
    TCCFile *file = nullptr;
    EXPECT_EQ(nuvoTccFsOpen(fs, "/include/stddef.h", 2, &file), TCC_FILE_ERROR);
    EXPECT_EQ(errno, EINVAL);

    // Seeking the script: to the end reads nothing; before the start fails.
    ASSERT_EQ(nuvoTccFsOpen(fs, script.c_str(), TCC_FILE_OPEN_READ, &file), TCC_FILE_SUCCESS);
    uint64_t pos = 0;
    size_t n = 7;
    char buffer[16];
    EXPECT_EQ(nuvoTccFsSeek(file, 0, 2, &pos), TCC_FILE_SUCCESS);
    EXPECT_EQ(pos, sizeof text - 1);
    EXPECT_EQ(nuvoTccFsRead(file, buffer, sizeof buffer, &n), TCC_FILE_SUCCESS);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(nuvoTccFsSeek(file, -int64_t(sizeof text), 2, &pos), TCC_FILE_ERROR);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(nuvoTccFsSeek(file, INT64_MAX, 1, &pos), TCC_FILE_ERROR);
    EXPECT_EQ(nuvoTccFsSeek(file, 3, 3, &pos), TCC_FILE_ERROR);
    EXPECT_EQ(nuvoTccFsSeek(file, 4, 0, &pos), TCC_FILE_SUCCESS);
    EXPECT_EQ(nuvoTccFsRead(file, buffer, sizeof buffer, &n), TCC_FILE_SUCCESS);
    EXPECT_EQ(std::string(buffer, n), "main;");
    nuvoTccFsClose(file);

    TCCFileStat st;
    EXPECT_EQ(nuvoTccFsStat(fs, script.c_str(), &st), TCC_FILE_SUCCESS);
    EXPECT_EQ(st.size, sizeof text - 1);
    EXPECT_EQ(nuvoTccFsStat(fs, "/include/stddef.h", &st), TCC_FILE_SUCCESS);
    EXPECT_EQ(st.type, TCC_FILE_TYPE_REGULAR);
    EXPECT_EQ(nuvoTccFsStat(fs, (Site + "/inc1").c_str(), &st), TCC_FILE_SUCCESS);
    EXPECT_EQ(st.type, TCC_FILE_TYPE_DIRECTORY);
    EXPECT_EQ(nuvoTccFsStat(fs, "/include/none.h", &st), TCC_FILE_NOT_FOUND);
    EXPECT_EQ(nuvoTccFsStat(fs, "/elsewhere", &st), TCC_FILE_NOT_FOUND);
    EXPECT_EQ(tuzGetError(), nullptr);

    // Closing keeps the caller's current error.
    ASSERT_EQ(nuvoTccFsOpen(fs, "/include/stddef.h", TCC_FILE_OPEN_READ, &file), TCC_FILE_SUCCESS);
    tuzSetErrorInfo(XERR_STATE, "test", 9, "kept");
    nuvoTccFsClose(file);
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_EQ(tuzErrorCode(tuzGetError()), 9);
    nuvoTccFsRelease(fs);
}

TEST_F(Tcc, TracesWithVfsDebug)
{
    nuvo_tcc_config c = config();
    nuvotccfs *fs = nuvoTccFsCreate(c.ApplicationVfs, nuvoSdkVfs(), nullptr, nullptr, nullptr, 0);
    ASSERT_TRUE(tuzEnvSet("NUVO_VFS_DEBUG", "1"));
    testing::internal::CaptureStderr();
    readAll(fs, "/include/stddef.h");
    readAll(fs, "/elsewhere/x.h");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(tuzEnvRemove("NUVO_VFS_DEBUG"));
    EXPECT_EQ(err, "[tcc-vfs] open /include/stddef.h -> /include/stddef.h (sdk)\n"
                   "[tcc-vfs] miss route /elsewhere/x.h (root=(null))\n");
    testing::internal::CaptureStderr();
    readAll(fs, "/include/stddef.h");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    nuvoTccFsRelease(fs);
}

TEST_F(Tcc, SdkProvider)
{
    xvfs *sdk = nuvoSdkVfs();
    ASSERT_NE(sdk, nullptr);
    size_t size = 0;
    uint8_t *a = tuzVfsReadAll(sdk, "/include/stdint.h", &size);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(std::string(reinterpret_cast<char *>(a), size).find("uint64_t"), std::string::npos);
    tuzFree(a);

    // Writing is refused with EACCES.
    xfileoptions options;
    tuzFileOptionsInit(&options);
    options.Flags = XFILE_READ | XFILE_WRITE;
    xvfsfile_v1 file{};
    EXPECT_EQ(nuvoSdkVfsOpen(nullptr, xstrview{"include/stddef.h", 16}, &options, &file), XVFS_LOOKUP_ERROR);
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "nuvo.tcc-sdk");
    EXPECT_EQ(tuzErrorCode(tuzGetError()), EACCES);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_PERMISSION);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "SDK VFS is read-only");
    tuzClearError();

    // Misses: no error. NUL in a path and over-long segments: errors.
    options.Flags = XFILE_READ;
    for (const char *miss : {"include/none.h", "other/x.h", "tcc/include/stddef.h"}) {
        EXPECT_EQ(nuvoSdkVfsOpen(nullptr, xstrview{miss, strlen(miss)}, &options, &file), XVFS_LOOKUP_MISS) << miss;
        EXPECT_EQ(tuzGetError(), nullptr) << miss;
    }
    EXPECT_EQ(nuvoSdkVfsOpen(nullptr, xstrview{"", 0}, &options, &file), XVFS_LOOKUP_MISS);
    tuzSetErrorInfo(XERR_STATE, "test", 1, "unrelated");
    EXPECT_EQ(nuvoSdkVfsOpen(nullptr, xstrview{"include/stdint.h", 16}, &options, &file), XVFS_LOOKUP_OPENED);
    nuvoSdkFileClose(file.State);
    tuzClearError();
    EXPECT_EQ(nuvoSdkVfsOpen(nullptr, xstrview{"nuvo/a\0b", 8}, &options, &file), XVFS_LOOKUP_ERROR);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "SDK VFS path contains NUL");
    tuzClearError();
    std::string longName = "nuvo/" + std::string(4095, 'a');
    EXPECT_EQ(nuvoSdkBlobFind(longName.c_str(), nullptr), nullptr);
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_EQ(tuzErrorCode(tuzGetError()), ENAMETOOLONG);
    tuzClearError();

    // Table names are cleaned and lowered again before the lookup.
    const NuvoSdkRecord *core = nuvoSdkBlobFind("nuvo/tuz/core.h", nullptr);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(nuvoSdkBlobFind("NUVO//x/../TUZ/./Core.H", nullptr), core);
    EXPECT_EQ(nuvoSdkBlobFind("../nuvo/tuz/core.h", nullptr), nullptr);

    // Stored records are used in place; a compressed one (python3's raw LZMA1
    // of a header, with its 5 property bytes) decodes to the same bytes, and
    // fails to materialise once corrupt or cut short.
    const uint8_t *data = nullptr;
    EXPECT_EQ(nuvoSdkBlobLoad(core, &data), nullptr);
    EXPECT_EQ(data, core->Data);
    std::string dir = Site + "/lzma";
    fs::create_directories(dir);
    std::ofstream(dir + "/plain", std::ios::binary)
        .write(reinterpret_cast<const char *>(core->Data), std::streamsize(core->Decoded));
    std::ofstream(dir + "/pack.py") << R"(import lzma, sys
data = open(sys.argv[1], 'rb').read()
raw = lzma.compress(data, format=lzma.FORMAT_RAW, filters=[{'id': lzma.FILTER_LZMA1, 'preset': 9, 'dict_size': 1 << 16}])
open(sys.argv[2], 'wb').write(bytes([93]) + (1 << 16).to_bytes(4, 'little') + raw)
)";
    Result packedRun = run({dir + "/pack.py", dir + "/plain", dir + "/packed"}, "", NUVO_PYTHON);
    ASSERT_EQ(packedRun.Code, 0) << packedRun.Out;
    std::ifstream in(dir + "/packed", std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    NuvoSdkRecord packed = {core->Name, bytes.data(), bytes.size(), core->Decoded, 1};
    uint8_t *owned = nuvoSdkBlobLoad(&packed, &data);
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(data, owned);
    EXPECT_EQ(memcmp(owned, core->Data, core->Decoded), 0);
    tuzFree(owned);
    std::vector<uint8_t> corrupt = bytes;
    corrupt[corrupt.size() / 2] ^= 0x5a;
    NuvoSdkRecord broken = packed;
    broken.Data = corrupt.data();
    EXPECT_EQ(nuvoSdkBlobLoad(&broken, &data), nullptr);
    EXPECT_EQ(data, nullptr);
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "SDK resource materialization failed");
    tuzClearError();
    broken = packed;
    broken.Stored -= 1;
    EXPECT_EQ(nuvoSdkBlobLoad(&broken, &data), nullptr);
    broken = packed;
    broken.Flags = 2;
    EXPECT_EQ(nuvoSdkBlobLoad(&broken, &data), nullptr);
    tuzClearError();

    // Through the compiler: a corrupt header is an error (-1), a missing one a miss (1).
    nuvo_tcc_config c = config();
    nuvotccfs *fs = nuvoTccFsCreate(c.ApplicationVfs, sdk, nullptr, nullptr, nullptr, 0);
    int r;
    readAll(fs, "/nuvo/missing.h", &r);
    EXPECT_EQ(r, TCC_FILE_NOT_FOUND);
    EXPECT_EQ(tuzGetError(), nullptr);
    nuvoTccFsRelease(fs);
}

// python3's raw LZMA1 decoder gives back every source file from its record,
// a header in its compact form.
TEST_F(Tcc, RecordsDecodeWithPython)
{
    std::string dir = Site + "/records";
    fs::create_directories(dir);
    std::string list;
    std::map<std::string, size_t> counts;
    for (size_t i = 0; i < nuvoSdkRecordCount(); ++i) {
        const NuvoSdkRecord *r = nuvoSdkRecordAt(i);
        std::string name = r->Name;
        counts[name.substr(0, name.find('/', name.find('/') + 1) + 1)]++;
        std::string source;
        if (name.rfind("nuvo/tuz/", 0) == 0 && fs::exists(NUVO_SOURCE_DIR "/lib/tuz/include/tuz/" + name.substr(9)))
            source = std::string(NUVO_SOURCE_DIR "/lib/tuz/include/tuz/") + name.substr(9);
        else if (name.rfind("nuvo/tuz/", 0) == 0) // the HTTP client's, served beside the runtime's
            source = std::string(NUVO_SOURCE_DIR "/lib/rimo/include/tuz/") + name.substr(9);
        else if (name == "nuvo/tuz.h")
            source = std::string(NUVO_BINARY_DIR "/src/generated/sdk/tuz.h");
        else if (name == "nuvo/plov.h")
            source = NUVO_SOURCE_DIR "/lib/plov/include/plov.h";
        else if (name == "nuvo/md4c.h" || name == "nuvo/md4c-html.h")
            source = "/usr/include/" + name.substr(5);
        else if (name == "nuvo/nuvo_image.h")
            source = NUVO_SOURCE_DIR "/lib/nuvo-image/include/nuvo_image.h";
        else if (name == "nuvo/pova/pova.h")
            source = NUVO_SOURCE_DIR "/lib/pova/include/pova/pova.h";
        else if (name == "nuvo/pova/session.h")
            source = NUVO_SOURCE_DIR "/lib/pova-session/include/pova/session.h";
        else if (name == "nuvo/tarn/tarn.h")
            source = NUVO_SOURCE_DIR "/lib/tarn/include/tarn/tarn.h";
        else if (name.rfind("nuvo/dasko/", 0) == 0)
            source = std::string(NUVO_SOURCE_DIR "/lib/dasko/include/") + name.substr(5);
        else if (name.rfind("nuvo/", 0) == 0)
            source = std::string(NUVO_SOURCE_DIR "/sdk/") + name;
        else if (name.rfind("tcc/include/", 0) == 0 && fs::exists(NUVO_SOURCE_DIR "/sdk/tcc/" + name.substr(12)))
            source = NUVO_SOURCE_DIR "/sdk/tcc/" + name.substr(12);
        else if (name.rfind("tcc/include/", 0) == 0)
            source = "/usr/lib/x86_64-linux-gnu/tcc/include/" + name.substr(12);
        else if (name == "tcc/lib/libc.so")
            source = NUVO_SOURCE_DIR "/sdk/tcc/libc.so";
        else
            source = "/usr/lib/x86_64-linux-gnu/tcc/" + name.substr(8);
        std::string blob = dir + "/" + std::to_string(i);
        std::ofstream(blob, std::ios::binary).write(reinterpret_cast<const char *>(r->Data), std::streamsize(r->Stored));
        if (name.size() > 2 && name.compare(name.size() - 2, 2, ".h") == 0) {
            std::ifstream in(source, std::ios::binary);
            std::string compact = nuvo::tools::stripHeader(std::string(std::istreambuf_iterator<char>(in), {}));
            source = blob + ".h";
            std::ofstream(source, std::ios::binary) << compact;
        }
        list += std::to_string(r->Flags) + " " + std::to_string(r->Decoded) + " " + blob + " " + source + "\n";
    }
    std::ofstream(dir + "/list") << list;
    std::ofstream(dir + "/check.py") << R"(import lzma, sys
bad = 0
for line in open(sys.argv[1]):
    flags, size, blob, source = line.split()
    data, want = open(blob, 'rb').read(), open(source, 'rb').read()
    if flags == '1':
        props = data[0]
        lc, lp, pb = props % 9, (props // 9) % 5, props // 45
        dict_size = int.from_bytes(data[1:5], 'little')
        filters = [{'id': lzma.FILTER_LZMA1, 'lc': lc, 'lp': lp, 'pb': pb, 'dict_size': dict_size}]
        data = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters).decompress(data[5:], int(size))
    if data != want or len(want) != int(size):
        print('mismatch', source); bad += 1
print('checked', sum(1 for _ in open(sys.argv[1])), 'bad', bad)
)";
    Result r = run({dir + "/check.py", dir + "/list"}, "", NUVO_PYTHON);
    EXPECT_EQ(r.Code, 0) << r.Out;
    EXPECT_NE(r.Out.find(" bad 0"), std::string::npos) << r.Out;
    EXPECT_GT(counts["nuvo/tuz/"], 50u);
    EXPECT_EQ(counts["tcc/lib/"], 2u);
    for (const char *name : {"nuvo/nuvobase.h", "nuvo/tuz.h", "nuvo/tuz_decl.h", "nuvo/libtcc.h",
                             "tcc/include/tcclib.h", "tcc/include/stdarg.h", "tcc/include/stdint.h",
                             "tcc/lib/libtcc1.a", "tcc/lib/libc.so"})
        EXPECT_NE(nuvoSdkBlobFind(name, nullptr), nullptr) << name;
}

// Every served header compiles alone and all together through the hook.
TEST_F(Tcc, EveryServedHeaderCompiles)
{
    std::vector<std::string> headers = {"nuvobase.h", "tuz.h",    "tuz_decl.h", "libtcc.h", "tcclib.h",
                                        "string.h",   "strings.h", "stdlib.h",   "stdio.h",  "math.h"};
    for (size_t i = 0; i < nuvoSdkRecordCount(); ++i) {
        std::string name = nuvoSdkRecordAt(i)->Name;
        if (name.rfind("nuvo/tuz/", 0) == 0 || name.rfind("nuvo/dasko/", 0) == 0)
            headers.push_back(name.substr(5));
    }
    std::string all;
    for (const std::string &h : headers) {
        std::string text = "#include <" + h + ">\n";
        all += text;
        TCCState *s = create();
        EXPECT_EQ(tcc_compile_string(s, text.c_str()), 0) << h << "\n" << g_diagnostics;
        tcc_delete(s);
    }
    TCCState *s = create();
    EXPECT_EQ(tcc_compile_string(s, all.c_str()), 0) << g_diagnostics;
    EXPECT_EQ(tcc_relocate(s, TCC_RELOCATE_AUTO), 0) << g_diagnostics;
    tcc_delete(s);
}

// The served C headers declare exactly the C library table: a declared
// function the host does not link would fail at relocation, a linked one
// left undeclared could only be called without its prototype.
TEST_F(Tcc, TheCHeadersDeclareTheCLibrary)
{
    std::set<std::string> declared, linked;
    // One declaration a line once continuation lines are joined.
    std::regex function(R"([A-Za-z][\w ]*?[ *](\w+)\(.*\);)"), variable(R"(extern FILE \*(\w+);)");
    for (const char *h : {"string.h", "strings.h", "stdlib.h", "stdio.h", "math.h"}) {
        std::string text = std::regex_replace(readFile(fs::path(NUVO_SOURCE_DIR) / "sdk/tcc" / h),
                                              std::regex(",\n +"), ", ");
        std::istringstream lines(text);
        std::smatch m;
        for (std::string line; std::getline(lines, line);) {
            if (std::regex_match(line, m, function) || std::regex_match(line, m, variable)) {
                EXPECT_TRUE(declared.insert(m[1].str()).second) << m[1].str() << " declared twice";
            }
        }
    }
    size_t count;
    const nuvotccsymbol *table = nuvoTccCLibrary(&count);
    for (size_t i = 0; i < count; ++i)
        linked.insert(table[i].Name);
    EXPECT_EQ(declared, linked);
    EXPECT_EQ(declared.size(), count);
}

// Programs built by gcc and by the embedded compiler print the same.
TEST_F(Tcc, GccAndTheEmbeddedCompilerAgree)
{
    const char *programs[] = {
        R"(#include <tuz/string.h>
#include <tuz/memory.h>
#include <tuz/hash.h>
#include <tcclib.h>
void report(char *out, size_t size) {
    char *s = tuzFormat("%d|%s|%.3f", 42, "text", 2.5);
    snprintf(out, size, "%s|%zu", s, strlen(s));
    tuzFree(s);
})",
        R"(#include <tuz/json.h>
#include <tuz/value.h>
#include <tuz/memory.h>
#include <tcclib.h>
void report(char *out, size_t size) {
    static const char json[] = "{\"a\":[1,2.5,{\"b\":null}],\"c\":\"x\"}";
    xstrview text0 = {json, sizeof json - 1};
    xvalue *v = tuzJsonParse(text0);
    size_t n = 0;
    char *text = v ? tuzJsonStringify(v, 1, &n) : 0;
    snprintf(out, size, "%s|%zu", text ? text : "fail", n);
    tuzFree(text);
    tuzValueRelease(v);
})",
        R"(#include <tcclib.h>
#include <stdint.h>
static int cmp(const void *a, const void *b) { return *(const int *)a - *(const int *)b; }
void qsort(void *, size_t, size_t, int (*)(const void *, const void *));
double sqrt(double);
void report(char *out, size_t size) {
    int v[] = {5, 3, 9, 1, 7};
    uint64_t big = UINT64_MAX / 3;
    long double ld = 1.5L;
    qsort(v, 5, sizeof *v, cmp);
    snprintf(out, size, "%d%d%d%d%d %llu %.6f %d", v[0], v[1], v[2], v[3], v[4], (unsigned long long)big,
             sqrt(2.0), (int)(ld * 4));
})",
    };
    for (const char *program : programs) {
        TCCState *s = create();
        ASSERT_EQ(tcc_compile_string(s, program), 0) << g_diagnostics;
        ASSERT_EQ(tcc_relocate(s, TCC_RELOCATE_AUTO), 0) << g_diagnostics;
        auto report = reinterpret_cast<void (*)(char *, size_t)>(tcc_get_symbol(s, "report"));
        ASSERT_NE(report, nullptr);
        char embedded[512] = "";
        report(embedded, sizeof embedded);
        tcc_delete(s);

        std::string dir = Site + "/gcc";
        fs::create_directories(dir);
        std::ofstream(dir + "/p.c") << program << "\nint main(void) { char b[512] = \"\"; report(b, sizeof b); "
                                                  "fputs(b, stdout); return 0; }\n";
        // gcc reads the C library's own headers where the SDK serves <tcclib.h>.
        std::ofstream(dir + "/tcclib.h") << "#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n";
        Result built = run({"-std=gnu99", "-w", "-I" NUVO_SOURCE_DIR "/lib/tuz/include", "-I" + dir, dir + "/p.c",
                                            "-o", dir + "/p", NUVO_BINARY_DIR "/lib/tuz/libtuz.a", "-lasan",
                                            "-lubsan", "-lboost_context", "-llzma", "-lz", "-lpthread", "-lm"},
                           "", "/usr/bin/gcc");
        ASSERT_EQ(built.Code, 0) << built.Out;
        Result ran = run({}, "", dir + "/p");
        EXPECT_EQ(ran.Out, embedded);
        EXPECT_NE(std::string(embedded), "");
    }
}

TEST_F(Tcc, PathLists)
{
    TCCState *s = create();
    std::string list = " ;  " + Site + "/inc1 ;; " + Site + "/inc2  ; ";
    ASSERT_TRUE(nuvoTccAddPathList(s, list.c_str(), false));
    EXPECT_EQ(tcc_compile_string(s, "#include \"one.h\"\n#include \"two.h\"\nint v = ONE + TWO;\n"), 0)
        << g_diagnostics;
    tcc_delete(s);

    s = create();
    ASSERT_TRUE(nuvoTccAddPathList(s, (Site + "/inc1;" + std::string(1022, 'a')).c_str(), false));
    EXPECT_FALSE(nuvoTccAddPathList(s, (Site + "/inc1;" + std::string(1023, 'a')).c_str(), true));
    EXPECT_TRUE(nuvoTccAddPathList(s, nullptr, true));
    tcc_delete(s);
    // Without the list the trimmed directories are not searched.
    s = create();
    EXPECT_EQ(tcc_compile_string(s, "#include \"two.h\"\n"), -1);
    tcc_delete(s);
}

// A binding remembers the names it found missing: asked again in the same
// compile they miss without a lookup (and stay private like any name the
// compiler asked for); the next compile looks again.
TEST_F(Tcc, AMissLastsOneCompile)
{
    nuvo_tcc_config c = config();
    auto binding = [&] { return nuvoTccFsCreate(c.ApplicationVfs, nuvoSdkVfs(), Site.c_str(), nullptr, nullptr, 0); };
    nuvotccfs *first = binding();
    ASSERT_NE(first, nullptr);
    int r;
    readAll(first, "/app/later.h", &r);
    EXPECT_EQ(r, TCC_FILE_NOT_FOUND);
    EXPECT_TRUE(nuvoAppPrivate("/app/later.h"));
    write("later.h", "#define LATER 1\n");
    errno = 0;
    readAll(first, (Site + "/later.h").c_str(), &r);
    EXPECT_EQ(r, TCC_FILE_NOT_FOUND);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(tuzGetError(), nullptr);
    nuvoTccFsRelease(first);

    nuvotccfs *second = binding();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(readAll(second, "/app/later.h"), "#define LATER 1\n");
    nuvoTccFsRelease(second);
    fs::remove(Site + "/later.h");
}

// Each compile searches the include directories afresh: a header added to
// an earlier directory shadows the later one, and a changed header is read
// as it is now.
TEST_F(Tcc, EachCompileSeesTheIncludeDirectoriesAsTheyAre)
{
    fs::create_directories(Site + "/shadow1");
    fs::create_directories(Site + "/shadow2");
    write("shadow2/value.h", "#define VALUE 2\n");
    std::string list = Site + "/shadow1;" + Site + "/shadow2";
    auto compiles = [&](int expected) {
        TCCState *s = create();
        EXPECT_TRUE(nuvoTccAddPathList(s, list.c_str(), false));
        std::string text = "#include \"value.h\"\n#if VALUE != " + std::to_string(expected) +
                           "\n#error wrong header\n#endif\nint v;\n";
        int r = tcc_compile_string(s, text.c_str());
        tcc_delete(s);
        return r == 0;
    };
    EXPECT_TRUE(compiles(2)) << g_diagnostics;
    write("shadow1/value.h", "#define VALUE 1\n");
    EXPECT_TRUE(compiles(1)) << g_diagnostics;
    write("shadow1/value.h", "#define VALUE 3\n");
    EXPECT_TRUE(compiles(3)) << g_diagnostics;
    fs::remove(Site + "/shadow1/value.h");
    EXPECT_TRUE(compiles(2)) << g_diagnostics;
}
