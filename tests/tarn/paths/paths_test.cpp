// The agent's path boundary: resolution (byte-exact containment, links
// that leave the workspace, dangling links, mounts), the configuration
// window, the protected-path test, display forms, read-path repair, the
// permission resource writer and the built-in describer.
#include "tarn/paths/paths_fixture.h"

#include <vector>

using tarntest::Options;
using tarntest::Owned;
using tarntest::Workspace;
namespace fs = std::filesystem;

namespace {

const std::string kEscape = "!policy: path escapes the configured workspace";

std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

bool mount(Workspace &w, const char *alias, const std::string &dir, tarn_error *e)
{
    return tarnAgentMountDirectory(w.agent, alias, dir.c_str(), e);
}

}  // namespace

TEST(TarnResolve, WorkspacePaths)
{
    Workspace w;
    fs::create_symlink(w.outside, fs::path(w.root) / "sub" / "out");
    fs::create_symlink(w.outside + "/missing", fs::path(w.root) / "dangle");
    fs::create_symlink("sub", fs::path(w.root) / "inlink");
    const std::string &r = w.root;
    struct Case {
        std::string path, expected;
    } cases[] = {
        {"", "!invalid_argument: tool path is empty"},
        {"sub/new.txt", r + "/sub/new.txt"},
        {".", r},
        {"sub/../a/b/c", r + "/a/b/c"},
        {r + "/sub", r + "/sub"},
        {"../outside/x", kEscape},
        {r + "/../outside", kEscape},
        {"/etc/passwd", kEscape},
        // Byte-exact: a sibling sharing the prefix and a case variant are outside.
        {r + "x/secret", kEscape},
        {upper(r) + "/sub", upper(r) == r ? r + "/sub" : kEscape},
        // A backslash is an ordinary byte of a name here.
        {"sub\\..\\..\\x", r + "/sub\\..\\..\\x"},
        // Links: one leading out is refused, one staying in is followed.
        {"sub/out/new.txt", kEscape},
        {"sub/out", kEscape},
        {"inlink/f.txt", r + "/sub/f.txt"},
        // A dangling link exists: it is never climbed over to its parent.
        {"dangle", "!io: failed to resolve physical workspace path"},
        {"dangle/x", "!io: failed to resolve physical workspace path"},
        {"@nope/x", "!policy: unknown file mount alias"},
        {"@", "!policy: unknown file mount alias"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(w.resolve(c.path.c_str()), c.expected) << c.path;
    tarn_error e;
    EXPECT_EQ(tarnAgentResolvePath(w.agent, nullptr, &e), nullptr);
    EXPECT_EQ(e.eCode, TARN_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(tarnAgentResolvePath(nullptr, "x", &e), nullptr);
}

TEST(TarnResolve, ExternalPathsAndScopes)
{
    Workspace w;
    fs::create_symlink(w.outside, fs::path(w.root) / "out");
    EXPECT_EQ(w.resolve("../outside/x"), kEscape);

    tarn_error e;
    ASSERT_TRUE(tarnAgentAllowExternalPaths(w.agent, true, &e)) << e.sMessage;
    EXPECT_EQ(w.resolve("../outside/x"), w.outside + "/x");
    EXPECT_EQ(w.resolve("out/y"), w.outside + "/y");
    EXPECT_EQ(w.resolve(w.outside.c_str()), w.outside);

    // An attached scope decides instead of the agent's flag, live.
    tarn_file_scope *scope = tarnFileScopeCreate(false);
    ASSERT_NE(scope, nullptr);
    ASSERT_TRUE(tarnAgentSetFileScope(w.agent, scope, &e)) << e.sMessage;
    EXPECT_EQ(w.resolve("../outside/x"), kEscape);
    tarnFileScopeSetExternal(scope, true);
    EXPECT_TRUE(tarnFileScopeExternal(scope));
    EXPECT_EQ(w.resolve("../outside/x"), w.outside + "/x");
    tarnFileScopeSetExternal(scope, false);
    EXPECT_EQ(w.resolve("out/y"), kEscape);
    EXPECT_FALSE(tarnFileScopeExternal(nullptr));
    EXPECT_EQ(tarnFileScopeRef(scope), scope);
    tarnFileScopeRelease(scope);
    tarnFileScopeRelease(scope);  // the agent keeps its own reference
    EXPECT_EQ(w.resolve("sub"), w.root + "/sub");
}

TEST(TarnResolve, Mounts)
{
    Workspace w;
    fs::path notes = w.dir / "notes";
    fs::create_directories(notes / "a");
    fs::create_symlink(notes / "a", notes / "lnk");
    fs::create_symlink(w.outside, notes / "away");
    tarn_error e;
    ASSERT_TRUE(mount(w, "notes", notes.string(), &e)) << e.sMessage;
    const std::string n = notes.string();
    struct Case {
        const char *path;
        std::string expected;
    } cases[] = {
        {"@notes", n},
        {"@notes/", n},
        {"@notes/a/new.md", n + "/a/new.md"},
        {"@notes/missing/deeper", n + "/missing/deeper"},
        {"@notes/../outside", kEscape},
        {"@notes/a/../../ws", kEscape},
        {"@notes//etc/passwd", "!policy: absolute path in file mount"},
        {"@notes/lnk/f", "!policy: file mount does not traverse symbolic links"},
        {"@notes/away/f", "!policy: file mount does not traverse symbolic links"},
        {"@Notes/a", "!policy: unknown file mount alias"},
        {"@notesx/a", "!policy: unknown file mount alias"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(w.resolve(c.path), c.expected) << c.path;
    // External permission does not open mounts to parent steps.
    ASSERT_TRUE(tarnAgentAllowExternalPaths(w.agent, true, &e));
    EXPECT_EQ(w.resolve("@notes/../outside"), kEscape);
}

TEST(TarnResolve, ResultsAlias)
{
    Workspace plain;
    EXPECT_EQ(plain.resolve("@results/run-1/x"), plain.root + "/.hadro/artifacts/run-1/x");
    Workspace stored(Options{.store = true});
    EXPECT_EQ(stored.resolve("@results/run-1/x"), stored.storePath + "/run-1/x");
    EXPECT_EQ(stored.resolve("@results/../ws"), kEscape);
}

TEST(TarnMount, AliasRulesAndLimits)
{
    Workspace w;
    fs::path d = w.dir / "m";
    fs::create_directories(d);
    tarntest::spit(w.dir / "file", "x");
    std::string longAlias(49, 'a');
    struct Case {
        const char *alias;
        std::string dir;
        tarn_error_code code;
    } cases[] = {
        {"", d.string(), TARN_ERROR_INVALID_ARGUMENT},
        {nullptr, d.string(), TARN_ERROR_INVALID_ARGUMENT},
        {"Notes", d.string(), TARN_ERROR_INVALID_ARGUMENT},
        {"a_b", d.string(), TARN_ERROR_INVALID_ARGUMENT},
        {"a/b", d.string(), TARN_ERROR_INVALID_ARGUMENT},
        {"results", d.string(), TARN_ERROR_INVALID_ARGUMENT},
        {longAlias.c_str(), d.string(), TARN_ERROR_INVALID_ARGUMENT},
        {"ok", (w.dir / "missing").string(), TARN_ERROR_INVALID_ARGUMENT},
        {"ok", (w.dir / "file").string(), TARN_ERROR_INVALID_ARGUMENT},
    };
    for (const Case &c : cases) {
        tarn_error e;
        EXPECT_FALSE(tarnAgentMountDirectory(w.agent, c.alias, c.dir.c_str(), &e)) << (c.alias ? c.alias : "null");
        EXPECT_EQ(e.eCode, c.code);
        EXPECT_STREQ(e.sMessage, "invalid file mount alias or directory");
    }
    tarn_error e;
    std::string maxAlias(48, 'z');
    ASSERT_TRUE(tarnAgentMountDirectory(w.agent, maxAlias.c_str(), d.c_str(), &e)) << e.sMessage;
    EXPECT_FALSE(tarnAgentMountDirectory(w.agent, maxAlias.c_str(), d.c_str(), &e));
    EXPECT_STREQ(e.sMessage, "duplicate file mount alias");
    for (int i = 1; i < 8; i++)
        ASSERT_TRUE(tarnAgentMountDirectory(w.agent, ("m-" + std::to_string(i)).c_str(), d.c_str(), &e)) << i;
    EXPECT_FALSE(tarnAgentMountDirectory(w.agent, "ninth", d.c_str(), &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_LIMIT);
    EXPECT_STREQ(e.sMessage, "file mount limit exceeded");
    // A mount through a link stores the real directory.
    Workspace v;
    fs::create_directories(v.dir / "real");
    fs::create_symlink(v.dir / "real", v.dir / "alias");
    ASSERT_TRUE(tarnAgentMountDirectory(v.agent, "r", (v.dir / "alias").c_str(), &e));
    EXPECT_EQ(v.resolve("@r/x"), (v.dir / "real" / "x").string());
}

TEST(TarnMount, ConfigurationSealsAtBindingOrFirstRun)
{
    struct Seal {
        const char *name;
        void (*apply)(tarn_agent *);
    } seals[] = {
        {"executor", [](tarn_agent *a) { a->executorBound = true; }},
        {"first run", [](tarn_agent *a) { a->builtinRunsStarted = 1; }},
        {"running", [](tarn_agent *a) { ASSERT_TRUE(tarnAgentRunBegin(a, nullptr)); }},
    };
    for (const Seal &s : seals) {
        Workspace w;
        tarn_file_scope *scope = tarnFileScopeCreate(true);
        s.apply(w.agent);
        tarn_error e;
        EXPECT_FALSE(tarnAgentMountDirectory(w.agent, "m", w.outside.c_str(), &e)) << s.name;
        EXPECT_EQ(e.eCode, TARN_ERROR_CONTEXT);
        EXPECT_STREQ(e.sMessage, "file mounts must be configured before executor binding or the first run");
        EXPECT_FALSE(tarnAgentAllowExternalPaths(w.agent, true, &e));
        EXPECT_STREQ(e.sMessage, "file scope must be configured before executor binding or the first run");
        EXPECT_FALSE(tarnAgentSetFileScope(w.agent, scope, &e));
        EXPECT_STREQ(e.sMessage, "attach file scope before executor binding or first run");
        EXPECT_EQ(w.resolve("../outside"), kEscape) << "nothing changed";
        tarnFileScopeRelease(scope);
        tarnAgentRunEnd(w.agent);
    }
    tarn_error e;
    EXPECT_FALSE(tarnAgentAllowExternalPaths(nullptr, true, &e));
    EXPECT_STREQ(e.sMessage, "agent is missing");
    Workspace w;
    EXPECT_FALSE(tarnAgentSetFileScope(w.agent, nullptr, &e));
    EXPECT_STREQ(e.sMessage, "agent or file scope is missing");
}

TEST(TarnPath, Protected)
{
    struct Case {
        const char *path;
        bool protectedPath;
    } cases[] = {
        {".git", true},          {"a/.GIT/config", true}, {"a\\.Git\\HEAD", true}, {"/x/.hadro", true},
        {"x/.Hadro/y", true},    {".gitignore", false},   {"a/.git2/x", false},    {"git/x", false},
        {"a.git/b", false},      {"", false},             {"/", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tarnPathIsProtected(c.path), c.protectedPath) << c.path;
    EXPECT_FALSE(tarnPathIsProtected(nullptr));
}

TEST(TarnPath, DisplayForms)
{
    Workspace w;
    fs::create_directories(w.dir / "notes");
    tarn_error e;
    ASSERT_TRUE(mount(w, "notes", (w.dir / "notes").string(), &e));
    const std::string n = (w.dir / "notes").string();
    struct Case {
        std::string path, shown;
    } cases[] = {
        {n + "/a/b.md", "@notes/a/b.md"},
        {n, "@notes"},
        {n + "x/b.md", n + "x/b.md"},
        {w.root + "/sub/f.txt", "sub/f.txt"},
        {w.root, "."},
        {w.outside + "/f", w.outside + "/f"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Owned(tarnAgentDisplayPath(w.agent, c.path.c_str())).str(), c.shown) << c.path;
}

TEST(TarnPath, ReadPathRepair)
{
    Workspace w;
    fs::create_directories(fs::path(w.root) / "src");
    tarntest::spit(fs::path(w.root) / "src" / "main.c", "int main;");
    struct Case {
        const char *path, *repaired;
    } cases[] = {
        {"  `src/main.c`\n</parameter>", "src/main.c"},
        {"\t\"src/main.c\"\r\n  </function>\n", "src/main.c"},
        {"'src/main.c'", "src/main.c"},
        {"src/main.c\n\t</tool_call>", "src/main.c"},
        {"src/main.c", nullptr},  // already names a file
        {"  `src/missing.c`\n</parameter>", nullptr},
        {"src/main.c\nmore text", nullptr},
        {"'src/main.c\"", nullptr},
        {"@results/run-1/x", nullptr},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Owned(tarnReadPathRepair(w.agent, c.path)).str(), c.repaired ? c.repaired : "<null>") << c.path;

    // Memory files named bare or by a host path find their mounted alias.
    fs::path global = w.dir / "global", project = w.dir / "project";
    fs::create_directories(global);
    fs::create_directories(project);
    tarntest::spit(global / "notes.md", "g");
    tarntest::spit(global / "both.md", "g");
    tarntest::spit(project / "both.md", "p");
    tarn_error e;
    ASSERT_TRUE(mount(w, "memory-global", global.string(), &e));
    ASSERT_TRUE(mount(w, "memory-project", project.string(), &e));
    Case memory[] = {
        {"notes.md", "@memory-global/notes.md"},
        {"/home/u/quon-home/data/memory/notes.md", "@memory-global/notes.md"},
        {"C:\\Users\\u\\quon-home\\data\\memory\\notes.md", "@memory-global/notes.md"},
        {"both.md", nullptr},  // two candidates: ambiguous
        {"other/notes.md", nullptr},
        {"/x/quon-home/data/memory/a/notes.md", nullptr},
        {"no*tes.md", nullptr},
        {"..", nullptr},
    };
    for (const Case &c : memory)
        EXPECT_EQ(Owned(tarnReadPathRepair(w.agent, c.path)).str(), c.repaired ? c.repaired : "<null>") << c.path;
}

TEST(TarnPermission, ResourceWriterLimits)
{
    tarn_permission_resource_writer writer;
    tarn::permissionWriterInit(&writer);
    for (int i = 0; i < 64; i++)
        ASSERT_TRUE(tarnPermissionResourceWriterAdd(&writer, TARN_RESOURCE_PATH, TARN_RESOURCE_ACCESS_READ, "a"));
    EXPECT_EQ(writer.capacity, 64u);
    EXPECT_FALSE(tarnPermissionResourceWriterAdd(&writer, TARN_RESOURCE_PATH, TARN_RESOURCE_ACCESS_READ, "a"));
    EXPECT_EQ(writer.failure.code, TARN_ERROR_LIMIT);
    EXPECT_STREQ(writer.failure.message, "permission resource descriptor limit was exceeded");
    EXPECT_FALSE(tarnPermissionResourceWriterAdd(&writer, TARN_RESOURCE_NONE, 0, ""));
    EXPECT_EQ(writer.failure.code, TARN_ERROR_LIMIT) << "the first error stays";
    tarn::permissionWriterUnit(&writer);

    struct Case {
        tarn_resource_kind kind;
        tarn_resource_access access;
        const char *text;
    } invalid[] = {
        {TARN_RESOURCE_NONE, 1, "x"},
        {static_cast<tarn_resource_kind>(9), 1, "x"},
        {TARN_RESOURCE_PATH, 0, "x"},
        {TARN_RESOURCE_PATH, 64, "x"},
        {TARN_RESOURCE_PATH, 1, ""},
        {TARN_RESOURCE_PATH, 1, nullptr},
    };
    for (const Case &c : invalid) {
        tarn::permissionWriterInit(&writer);
        EXPECT_FALSE(tarnPermissionResourceWriterAdd(&writer, c.kind, c.access, c.text));
        EXPECT_EQ(writer.failure.code, TARN_ERROR_INVALID_ARGUMENT);
        EXPECT_STREQ(writer.failure.message, "invalid permission resource descriptor");
        EXPECT_EQ(writer.count, 0u);
        tarn::permissionWriterUnit(&writer);
    }

    // The text budget: 16384 bytes in all.
    tarn::permissionWriterInit(&writer);
    std::string big(16383, 'p');
    EXPECT_TRUE(tarnPermissionResourceWriterAdd(&writer, TARN_RESOURCE_SECRET, 63, big.c_str()));
    EXPECT_TRUE(tarnPermissionResourceWriterAdd(&writer, TARN_RESOURCE_SECRET, 63, "x"));
    EXPECT_FALSE(tarnPermissionResourceWriterAdd(&writer, TARN_RESOURCE_SECRET, 63, "x"));
    EXPECT_EQ(writer.failure.code, TARN_ERROR_LIMIT);
    tarn::permissionWriterUnit(&writer);

    // A released writer has lost its tag.
    EXPECT_FALSE(tarnPermissionResourceWriterAdd(&writer, TARN_RESOURCE_PATH, 1, "x"));
    EXPECT_FALSE(writer.failure.failed);
    EXPECT_FALSE(tarnPermissionResourceWriterAdd(nullptr, TARN_RESOURCE_PATH, 1, "x"));
}

TEST(TarnPermission, BuiltinDescriber)
{
    Workspace w;
    tarntest::spit(fs::path(w.root) / "f.txt", "x");
    std::string argv257 = "{\"argv\":[";
    for (int i = 0; i < 257; i++)
        argv257 += i ? ",\"a\"" : "\"a\"";
    argv257 += "]}";
    auto previewOf = [](size_t size) { return "{\"argv\":[\"" + std::string(size, 'x') + "\"]}"; };
    const std::string argvRule = "invalid_argument: argv must contain 1-256 strings, a non-empty program, no "
                                 "embedded NUL, and a command preview within 4096 bytes";
    const std::string underived = "invalid_argument: permission resources could not be derived from tool arguments";
    struct Case {
        const char *tool;
        std::string args;
        std::string expected;  // "kind/access/text;..." or the error
    } cases[] = {
        {"exec", R"({"argv":["a",""]})", "2/4/a \"\";"},
        {"spawn", R"({"argv":["make","-j"],"cwd":"build","stdout_path":"out.log","stderr_path":"/abs/err"})",
         "2/4/make -j;1/1/build;1/2/build/out.log;1/2//abs/err;"},
        {"exec", R"({"argv":["a"],"stdout_path":"@m/log"})", "2/4/a;1/2/@m/log;"},
        {"exec", argv257, argvRule},
        {"exec", R"({"argv":[""]})", argvRule},
        {"exec", R"({"argv":[]})", argvRule},
        {"exec", R"({"argv":["a\u0000b"]})", argvRule},
        {"exec", previewOf(4096), "2/4/" + std::string(4096, 'x') + ";"},
        {"exec", previewOf(4097), argvRule},
        {"exec", R"({"argv":["a"],"stdout_path":"@results/x"})", argvRule},
        {"exec", R"({"argv":["a"],"stdout_path":""})", argvRule},
        {"exec", R"({"argv":["a"],"stderr_path":null})", "2/4/a;"},
        {"status", R"({"task_id":7})", "3/1/7;"},
        {"stop", R"({"task_id":7})", "3/8/7;"},
        {"stdin", R"({"task_id":0})", underived},
        {"wait", R"({"task_ids":[1,22]})", "3/1/1;3/1/22;"},
        {"wait", R"({"task_ids":[]})", underived},
        {"wait", R"({"task_ids":[1,-2]})", underived},
        {"write", R"({"path":"a.txt"})", "1/2/a.txt;"},
        {"edit", R"({"path":"@results/run-1/x"})", "policy: result paths are read-only"},
        {"write", R"({})", underived},
        {"agent", R"({"name":"helper"})", "8/4/helper;"},
        {"agent", R"({"name":null})", underived},
        {"read", "{\"path\":\"  `f.txt`\\n</parameter>\"}", "1/1/f.txt;"},
        {"read", R"({"path":"missing.txt"})", "1/1/missing.txt;"},
        {"read", R"({"path":"a\u0000b"})", "1/1/a;"},
        {"ls", R"({})", "1/1/.;"},
        {"grep", R"({"path":null,"pattern":"x"})", "1/1/.;"},
        {"glob", R"({"path":"src"})", "1/1/src;"},
        {"glob", R"({"path":3})", underived},
        {"ls", "[1]", "invalid_argument: tool arguments must be a JSON object before permission evaluation"},
    };
    for (const Case &c : cases) {
        tarn_tool_context context{};
        context.pAgent = w.agent;
        context.sToolName = c.tool;
        tarn_permission_resource_writer writer;
        tarn::permissionWriterInit(&writer);
        tarn_error e;
        tarn_result r = tarnBuiltinDescribePermissions(w.agent, &context, c.args.c_str(), &writer, &e);
        std::string got;
        if (r == TARN_RESULT_OK) {
            for (size_t i = 0; i < writer.count; i++)
                got += std::to_string(writer.resources[i].eKind) + "/" + std::to_string(writer.resources[i].uAccess) +
                       "/" + writer.resources[i].sResource + ";";
        } else {
            got = std::string(tarnErrorCodeName(e.eCode)) + ": " + e.sMessage;
        }
        EXPECT_EQ(got, c.expected) << c.tool << " " << c.args;
        tarn::permissionWriterUnit(&writer);
    }
    tarn_error e;
    tarn_permission_resource_writer writer;
    tarn::permissionWriterInit(&writer);
    EXPECT_EQ(tarnBuiltinDescribePermissions(w.agent, nullptr, "{}", &writer, &e), TARN_RESULT_ERROR);
    EXPECT_STREQ(e.sMessage, "invalid builtin permission descriptor arguments");
    tarn::permissionWriterUnit(&writer);
}

TEST(TarnPath, AnchorsForResolvedPaths)
{
    Workspace w(Options{.store = true});
    fs::path notes = w.dir / "ws" / "sub" / "notes";
    fs::create_directories(notes);
    tarn_error e;
    ASSERT_TRUE(mount(w, "notes", notes.string(), &e));
    struct Case {
        std::string resolved, anchor, relative;
    } cases[] = {
        {w.root + "/sub/a.txt", w.root, "sub/a.txt"},
        {w.root, w.root, "."},
        {notes.string() + "/n.md", notes.string(), "n.md"},  // the innermost base
        {w.storePath + "/run-1/x", w.storePath, "run-1/x"},
        {w.outside + "/x", "", ""},
        {"relative/x", "", ""},
    };
    for (const Case &c : cases) {
        const char *relative = nullptr;
        xroot *anchor = tarn::agentPathAnchor(w.agent, c.resolved.c_str(), &relative);
        EXPECT_EQ(anchor ? std::string(tuzRootPath(anchor)) : "", c.anchor) << c.resolved;
        EXPECT_EQ(relative ? relative : "", c.relative) << c.resolved;
        if (anchor)
            tuzRootClose(anchor);
    }
    ASSERT_TRUE(tarnAgentAllowExternalPaths(w.agent, true, &e));
    const char *relative = nullptr;
    std::string outsideFile = w.outside + "/x";
    xroot *anchor = tarn::agentPathAnchor(w.agent, outsideFile.c_str(), &relative);
    ASSERT_NE(anchor, nullptr);
    EXPECT_STREQ(tuzRootPath(anchor), "/");
    EXPECT_EQ(std::string(relative), w.outside.substr(1) + "/x");
    tuzRootClose(anchor);
}
