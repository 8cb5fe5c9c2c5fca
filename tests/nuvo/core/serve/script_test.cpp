// Scripts in process: compiling a host's entry file (console lines of each
// failure, the loaded line, entry points in table order, generations from
// the process counter), ServiceInit and ServiceUnit once each through
// install, unload, detach and release, acquisition after retirement, the
// per-thread script context and the installed script-source reader.
#include "core/serve/script.h"
#include "nuvo/core/host_process.h"
#include "nuvo/core/scratch_site.h"

#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/sync.h>

#include <string_view>

using namespace hosttest;

namespace {

class Script : public ::testing::Test {
protected:
    static inline std::string Site;
    static void SetUpTestSuite()
    {
        Site = ScratchSite::create("script");
        ASSERT_FALSE(Site.empty());
        ASSERT_TRUE(ScratchSite::mount(Site));
    }
    static void TearDownTestSuite()
    {
        ScratchSite::unmount(Site);
    }

    NUVO_HostInfo Host{};
    xmutex Lock;
    std::string Out, Err;

    void SetUp() override
    {
        ASSERT_TRUE(tuzMutexInit(&Lock));
        Host.Enabled = true;
        Host.Name = const_cast<char *>("h");
        Host.RuntimeLock = &Lock;
    }
    void TearDown() override
    {
        nuvoScriptDetach(&Host);
        tuzMutexUnit(&Lock);
        tuzClearError();
    }
    std::string path(const std::string &name) { return Site + "/" + name; }
    nuvoscript *compile(const std::string &name, const std::string &source)
    {
        writeFile(path(name), source);
        std::string devFile = path(name);
        Host.DevFile = devFile.data();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        nuvoscript *s = nuvoScriptCompile(&Host);
        Out = testing::internal::GetCapturedStdout();
        Err = testing::internal::GetCapturedStderr();
        Host.DevFile = nullptr;
        return s;
    }
};

// Counts its calls in the host's State: ServiceInit adds 1, ServiceUnit 10.
const char *kCounting = R"(#include <nuvobase.h>
#include "counting.h"
void ServiceInit(NUVO_HostInfo *host) { host->State += INIT_STEP; }
void ServiceUnit(NUVO_HostInfo *host) { host->State += 10; }
NUVO_RequestResult RequestProc(NUVO_HttpReq *req) { (void)req; return NUVO_FALLBACK; }
)";

}  // namespace

TEST_F(Script, CompileFailuresSayWhat)
{
    struct Case {
        const char *Name, *Source, *Out, *Err;
    } cases[] = {
        {"syntax.c", "int broken( {\n", "[nuvo] script compile failed: ", "[tcc] "},
        {"header.c", "#include \"nope.h\"\n", "[nuvo] script compile failed: ", "'nope.h' not found"},
        {"undefined.c", "int missing(void);\nvoid ServiceInit(void *h) { missing(); }\n",
         "[nuvo] script relocate failed: ", "undefined symbol 'missing'"},
        // Without a prototype sqrt would return an int: no header declares it here.
        {"undeclared.c", "#include <stdio.h>\nint root(void) { return sqrt(4.0); }\n",
         "[nuvo] script compile failed: ", "undeclared.c:2: error: implicit declaration of function 'sqrt'"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(compile(c.Name, c.Source), nullptr) << c.Name;
        // Failures go to standard error, after the compiler's own lines.
        EXPECT_EQ(Out, "") << c.Name;
        EXPECT_NE(Err.find(std::string(c.Out) + path(c.Name) + "\n"), std::string::npos) << c.Name << ": " << Err;
        EXPECT_NE(Err.find(c.Err), std::string::npos) << c.Name << ": " << Err;
        EXPECT_EQ(Err.rfind("[tcc] ", 0), 0u) << Err;
    }
    std::string missing = path("none.c");
    Host.DevFile = missing.data();
    testing::internal::CaptureStderr();
    EXPECT_EQ(nuvoScriptCompile(&Host), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[nuvo] script read failed: " + missing + "\n");
    // No entry file: no script and no line.
    Host.DevFile = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(nuvoScriptCompile(&Host), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Compiled ahead on another thread, a script prints nothing: a failure
// leaves no line for the start-up's own compile to repeat, and a success
// gets its generation and its line only when adopted.
TEST_F(Script, PreparedScriptsStayQuietUntilAdopted)
{
    using nuvo::serve::PreparedScript;
    struct Case {
        const char *Name, *Source;
    } failures[] = {
        {"syntax.c", "int broken( {\n"},
        {"header.c", "#include \"nope.h\"\n"},
        {"undefined.c", "int missing(void);\nvoid ServiceInit(void *h) { missing(); }\n"},
        {"none.c", nullptr},
    };
    for (const Case &c : failures) {
        std::string file = path(c.Name);
        if (c.Source)
            writeFile(file, c.Source);
        Host.DevFile = file.data();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        PreparedScript prepared;
        EXPECT_FALSE(nuvo::serve::prepareScript(&Host, &prepared)) << c.Name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.Name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.Name;
        EXPECT_EQ(prepared.Script, nullptr);
        EXPECT_EQ(tuzGetError(), nullptr) << c.Name;
        nuvo::serve::dropScript(&prepared);
    }

    writeFile(path("counting.h"), "#define INIT_STEP 1\n");
    std::string file = path("counting.c");
    writeFile(file, kCounting);
    Host.DevFile = file.data();
    PreparedScript prepared, unused;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(nuvo::serve::prepareScript(&Host, &prepared));
    ASSERT_TRUE(nuvo::serve::prepareScript(&Host, &unused));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(prepared.Script->Generation, 0u);
    EXPECT_NE(prepared.Script->Entries[NUVO_SCRIPT_SERVICE_INIT], nullptr);

    // Adopted, it is numbered after every script compiled before it.
    nuvoscript *before = compile("plain.c", "static int unused;\n");
    ASSERT_NE(before, nullptr) << Err;
    testing::internal::CaptureStdout();
    nuvoscript *s = nuvo::serve::adoptScript(&prepared);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Generation, before->Generation + 1);
    char line[256];
    snprintf(line, sizeof line, "[nuvo] script loaded: %s (0.3 KB gen %llu)\n", file.c_str(),
             (unsigned long long)s->Generation);
    EXPECT_EQ(out, line);
    EXPECT_EQ(prepared.Script, nullptr);
    EXPECT_EQ(prepared.Path, nullptr);
    nuvoScriptInstall(&Host, s);
    EXPECT_EQ(Host.State, 1);

    // One never adopted is dropped without its ServiceUnit.
    nuvo::serve::dropScript(&unused);
    EXPECT_EQ(unused.Script, nullptr);
    EXPECT_EQ(Host.State, 1);
    nuvoScriptDispose(before);
}

// The C library through its served headers: doubles come back as doubles.
TEST_F(Script, CallsTheCLibraryThroughItsHeaders)
{
    nuvoscript *s = compile("clib.c", R"(#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static int byValue(const void *a, const void *b) { return *(const int *)a - *(const int *)b; }
int probe(char *out, size_t size)
{
    int v[5] = {42, -7, 19, 0, 3};
    qsort(v, 5, sizeof *v, byValue);
    return snprintf(out, size, "%.9f %d %d %d %d %d %s", sqrt(2.0), v[0], v[1], v[2], v[3], v[4],
                    strstr("host library", "lib"));
}
)");
    ASSERT_NE(s, nullptr) << Out << Err;
    auto probe = reinterpret_cast<int (*)(char *, size_t)>(tcc_get_symbol(s->State, "probe"));
    ASSERT_NE(probe, nullptr);
    char out[64];
    EXPECT_EQ(probe(out, sizeof out), 32);
    EXPECT_STREQ(out, "1.414213562 -7 0 3 19 42 library");
    nuvoScriptRelease(s);
}

TEST_F(Script, LoadsWithoutEntryPointsAndCountsGenerations)
{
    std::string source(3000, ' ');
    source += "static int unused;\n";
    nuvoscript *a = compile("plain.c", source);
    ASSERT_NE(a, nullptr) << Err;
    char line[256];
    snprintf(line, sizeof line, "[nuvo] script loaded: %s (2.9 KB gen %llu)\n", path("plain.c").c_str(),
             (unsigned long long)a->Generation);
    EXPECT_EQ(Out, line);
    for (void *entry : a->Entries)
        EXPECT_EQ(entry, nullptr);
    nuvoscript *b = compile("plain.c", source);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Generation, a->Generation + 1);
    EXPECT_EQ(a->Count, 1);
    nuvoScriptDispose(a);
    nuvoScriptDispose(b);
}

TEST_F(Script, LifeRunsInitAndUnitOnce)
{
    writeFile(path("counting.h"), "#define INIT_STEP 1\n");
    nuvoscript *s = compile("counting.c", kCounting);
    ASSERT_NE(s, nullptr) << Err;
    EXPECT_NE(s->Entries[NUVO_SCRIPT_SERVICE_INIT], nullptr);
    EXPECT_NE(s->Entries[NUVO_SCRIPT_SERVICE_UNIT], nullptr);
    EXPECT_EQ(s->Entries[NUVO_SCRIPT_SERVICE_SWAP], nullptr);
    EXPECT_NE(s->Entries[NUVO_SCRIPT_REQUEST_PROC], nullptr);

    Host.State = 0;
    nuvoScriptInstall(&Host, s);
    EXPECT_EQ(Host.State, 1);
    EXPECT_EQ(Host.Runtime, s);
    EXPECT_EQ(s->Published, 1);
    EXPECT_EQ(s->Initialised, 1);

    nuvoscript *held = nuvoScriptAcquire(&Host);
    ASSERT_EQ(held, s);
    EXPECT_EQ(s->Count, 2);
    auto proc = reinterpret_cast<NUVO_RequestProcProc>(held->Entries[NUVO_SCRIPT_REQUEST_PROC]);
    nuvoscript *previous = nuvoScriptEnter(held);
    EXPECT_EQ(previous, nullptr);
    EXPECT_EQ(nuvoScriptCurrent(), held);
    EXPECT_EQ(proc(nullptr), NUVO_FALLBACK);
    nuvoScriptLeave(previous);
    EXPECT_EQ(nuvoScriptCurrent(), nullptr);

    // Unload runs ServiceUnit but keeps the script attached.
    nuvoScriptUnload(&Host);
    EXPECT_EQ(Host.State, 11);
    EXPECT_EQ(Host.Runtime, s);

    // Retired: no new references, though it is still the host's script.
    nuvoScriptRetire(s);
    EXPECT_EQ(nuvoScriptAcquire(&Host), nullptr);
    nuvoScriptDetach(&Host);
    EXPECT_EQ(Host.Runtime, nullptr);
    EXPECT_EQ(s->Count, 1);  // the held reference keeps it
    nuvoScriptDispose(s);    // the owner's reference went with the detach
    EXPECT_EQ(s->Count, 1);
    nuvoScriptRelease(held);  // the last one: ServiceUnit does not run again
    EXPECT_EQ(Host.State, 11);
}

TEST_F(Script, ReleaseOfThePublishedScriptRunsUnitOnce)
{
    writeFile(path("counting.h"), "#define INIT_STEP 1\n");
    nuvoscript *first = compile("counting.c", kCounting);
    ASSERT_NE(first, nullptr);
    Host.State = 0;
    nuvoScriptInstall(&Host, first);
    // A second install disposes the first: its ServiceUnit runs.
    writeFile(path("counting.h"), "#define INIT_STEP 100\n");
    nuvoscript *second = compile("counting.c", kCounting);
    ASSERT_NE(second, nullptr);
    nuvoScriptInstall(&Host, second);
    EXPECT_EQ(Host.State, 111);
    nuvoScriptDetach(&Host);
    EXPECT_EQ(Host.State, 121);
    nuvoScriptDetach(&Host);
    EXPECT_EQ(Host.State, 121);
}

TEST_F(Script, SourceReaderAndIncludeLists)
{
    fs::create_directories(path("deps"));
    // The reader serves the script and one header in place of the disk; a
    // header it has no bytes for is read from the disk.
    writeFile(path("deps/dep.h"), "#define DEP 7\n");
    writeFile(path("deps/other.h"), "#define OTHER 100\n");
    writeFile(path("main.c"), "this file is not what gets compiled\n");
    nuvoScriptSourceReaderSet(
        [](void *, const char *file, size_t *size) -> uint8_t * {
            static const char script[] = "#include \"dep.h\"\n#include \"other.h\"\n#include <nuvobase.h>\n"
                                         "void ServiceInit(NUVO_HostInfo *h) { h->State = DEP + OTHER; }\n";
            static const char header[] = "#define DEP 9\n";
            std::string_view name(file);
            std::string_view text = name.ends_with("/main.c")  ? script
                                    : name.ends_with("/dep.h") ? header
                                                               : std::string_view();
            *size = text.size();
            return text.empty() ? nullptr : static_cast<uint8_t *>(tuzMemDup(text.data(), text.size()));
        },
        nullptr);
    std::string main = path("main.c"), inc = " ; " + path("deps") + " ;";
    Host.DevFile = main.data();
    Host.DevInc = inc.data();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    nuvoscript *s = nuvoScriptCompile(&Host);
    Out = testing::internal::GetCapturedStdout();
    Err = testing::internal::GetCapturedStderr();
    nuvoScriptSourceReaderSet(nullptr, nullptr);
    Host.DevFile = nullptr;
    Host.DevInc = nullptr;
    ASSERT_NE(s, nullptr) << Out << Err;
    nuvoScriptCallInit(&Host, s);
    EXPECT_EQ(Host.State, 109);
    nuvoScriptDispose(s);

    // An include list element of 1023 bytes fails the script.
    std::string longInc = std::string(1023, 'a');
    Host.DevInc = longInc.data();
    EXPECT_EQ(compile("plain2.c", "int x;\n"), nullptr);
    EXPECT_EQ(Out, "");
    EXPECT_EQ(Err, "[nuvo] tcc create failed\n");
    Host.DevInc = nullptr;
}
