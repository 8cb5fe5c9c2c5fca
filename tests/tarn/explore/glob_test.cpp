// Pattern matching and the glob tool, against a regex-based reference
// matcher over the same walk rules.
#include "explore_fixture.h"

namespace tarntest {
namespace {

TEST(Glob, SegmentMatching)
{
    // Each row gives a pattern, a path, whether case is folded and the expected verdict.
    struct Case {
        const char *pattern;
        const char *path;
        bool fold;
        bool match;
    } cases[] = {
        // No slash: the last segment at any depth.
        {"*.h", "a/b/c.h", false, true},
        {"*.h", "c.h", false, true},
        {"*.h", "a.h/c.c", false, false},
        // Segments: one star segment does not reach deeper.
        {"src/*", "src/a.c", false, true},
        {"src/*", "src/sub/a.c", false, false},
        {"src/**/*", "src/a.c", false, true},
        {"src/**/*", "src/sub/deeper/a.c", false, true},
        {"**/*.h", "x.h", false, true},
        {"**", "a/b", false, true},
        {"a/**/b/**/c", "a/b/c", false, true},
        {"a/**/b/**/c", "a/x/y/b/z/c", false, true},
        {"a/**/b/**/c", "a/x/c", false, false},
        // "**" only as a whole segment; inside one it is two stars.
        {"a**/x", "abc/x", false, true},
        {"a**/x", "abc/d/x", false, false},
        // "?" takes a whole UTF-8 character.
        {"caf?.txt", "caf\xc3\xa9.txt", false, true},
        {"?", "\xe6\x97\xa5", false, true},
        {"??", "\xe6\x97\xa5", false, false},
        {"*?", "\xc3\xa9", false, true},
        // Star backtracking.
        {"*a*b*c", "xaybzc", false, true},
        {"*ab", "aab", false, true},
        {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, false},
        // No classes or escapes: brackets and backslashes are literal.
        {"[ab].c", "[ab].c", false, true},
        {"[ab].c", "a.c", false, false},
        // Case folding is ASCII only.
        {"*.H", "x.h", false, false},
        {"*.H", "x.h", true, true},
        {"\xc3\x89*", "\xc3\xa9t\xc3\xa9", true, false},
        // Empty segments never match.
        {"a/*", "a//b", false, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tarnGlobMatch(c.pattern, c.path, c.fold), c.match) << c.pattern << " vs " << c.path;

    std::string deep;
    for (int i = 0; i < 65; i++)
        deep += "d/";
    deep += "f";
    EXPECT_FALSE(tarnGlobMatch("**/f", deep.c_str(), false));
    // Each "d/" is two bytes, so dropping 2 * 2 bytes removes two directories. 63 directories and
    // "f" make 64 segments, and that depth still matches.
    EXPECT_TRUE(tarnGlobMatch("**/f", deep.substr(2 * 2).c_str(), false));
}

// Runs the reference script over the workspace. Root and pattern are in single quotes so that the
// shell does not expand the stars, which means neither may contain a quote. The flags stay bare so
// that "--max-depth 1" splits into two arguments. With the newline added here, a run that prints
// nothing comes back as "\n".
std::string reference(const Workspace &ws, const std::string &pattern, const std::string &flags)
{
    return shell(std::string(NUVO_PYTHON) + " " NUVO_SOURCE_DIR "/scripts/glob_reference.py '" + ws.root + "' '" +
                 pattern + "' " + flags) +
           "\n";
}

TEST(Glob, MatchesTheReferenceOnAGeneratedTree)
{
    Workspace ws;
    generateTree(ws.root);
    // The same option is written twice: json is spliced in after the pattern, hence its leading
    // comma, and flags is its form for the reference script. A new row needs both, or the two
    // sides search by different rules.
    struct Case {
        const char *pattern;
        const char *json;
        const char *flags;
    } cases[] = {
        {"*.h", "", ""},
        {"**/*.h", "", ""},
        {"src/*", "", ""},
        {"src/**/*", "", ""},
        {"*.H", R"(,"ignore_case":true)", "--ignore-case"},
        {"**/*.txt", R"(,"hidden":true)", "--hidden"},
        {"**/*.h", R"(,"max_depth":1)", "--max-depth 1"},
        {"**/?.h", "", ""},
        {"*/*", "", ""},
        {"many/f?[0-9].txt", "", ""},
        {"**", R"(,"hidden":true)", "--hidden"},
    };
    for (const Case &c : cases) {
        // 1000 is the largest max_results the tool accepts, which leaves the most room before a
        // list is truncated. The "*.H" row becomes
        // {"max_results":1000,"pattern":"*.H","ignore_case":true}.
        std::string json = std::string(R"({"max_results":1000,"pattern":")") + c.pattern + "\"" + c.json + "}";
        ToolAnswer a = callTool(ws, tarnToolGlob, json);
        ASSERT_TRUE(a.success) << json << ": " << a.text;
        std::string expected = reference(ws, c.pattern, c.flags);
        // The tool prints a line of its own when nothing matches, while the reference prints
        // nothing.
        if (expected == "\n")
            expected = "(no matches)\n";
        // Whole texts are compared, so the order of the paths counts as well as the set. The
        // bracketed notes are removed first because the reference has none.
        EXPECT_EQ(withoutNotes(a.text), expected) << json;
    }
}

TEST(Glob, ScanNoteCountsSkippedEntries)
{
    Workspace ws;
    generateTree(ws.root);
    // Links: link-file.txt, link-dir, dangling, src/loop; special: the FIFO;
    // ignored: node_modules twice, target, venv, __pycache__ (".git" is
    // hidden and not reached); one bad file name and one bad directory name.
    ToolAnswer a = callTool(ws, tarnToolGlob, R"({"pattern":"nothing-matches"})");
    EXPECT_EQ(a.text, "(no matches)\n[scan: limited=false invalid_utf8_names=2 links=4 special=1 ignored_dirs=5 "
                      "depth_limited=0]\n");
    // With hidden entries included the walk reaches ".git" too, which raises ignored_dirs from 5
    // to 6. One result against "*" also forces the truncation note.
    ToolAnswer hidden = callTool(ws, tarnToolGlob, R"({"pattern":"*","hidden":true,"max_results":1})");
    EXPECT_NE(hidden.text.find("ignored_dirs=6 "), std::string::npos) << hidden.text;
    EXPECT_NE(hidden.text.find("[truncated: shown=1 matches="), std::string::npos) << hidden.text;
    ToolAnswer shallow = callTool(ws, tarnToolGlob, R"({"pattern":"*.h","max_depth":1})");
    EXPECT_NE(shallow.text.find("depth_limited=1]"), std::string::npos) << shallow.text;
}

TEST(Glob, DisplayPathsFollowTheSearchRoot)
{
    Options o;
    // The store option provides ws.storePath, which the tool addresses as "@results".
    o.store = true;
    Workspace ws(o);
    touch(ws.root + "/src/a/x.h", "x");
    touch(ws.storePath + "/run/out.h", "x");
    // The shown path keeps the "src/" prefix, so it can be passed on as a workspace path.
    EXPECT_EQ(callTool(ws, tarnToolGlob, R"({"pattern":"*.h","path":"src"})").text, "src/a/x.h\n");
    EXPECT_EQ(callTool(ws, tarnToolGlob, R"({"pattern":"a/*.h","path":"src"})").text, "src/a/x.h\n");
    EXPECT_EQ(callTool(ws, tarnToolGlob, R"({"pattern":"*.h","path":"@results"})").text, "@results/run/out.h\n");

    tarn_error e;
    fs::create_directories(ws.outside + "/mounted/d");
    touch(ws.outside + "/mounted/d/m.h", "x");
    // The directory lies outside the workspace and is reached through its mount name, which then
    // replaces the real location in the output.
    ASSERT_TRUE(tarnAgentMountDirectory(ws.agent, "docs", (ws.outside + "/mounted").c_str(), &e)) << e.sMessage;
    EXPECT_EQ(callTool(ws, tarnToolGlob, R"({"pattern":"**/*.h","path":"@docs"})").text, "@docs/d/m.h\n");
}

TEST(Glob, RefusalsAreFailedOutputs)
{
    Workspace ws;
    touch(ws.root + "/f.txt", "x");
    const std::string segments = "pattern must be 1-4096 bytes with non-empty '/' segments";
    // The backslash row goes through two layers. The raw string keeps all its backslashes, and
    // JSON decoding halves them to a\\b\\. As each one is a separator, that reads as a//b//, which
    // has empty segments.
    struct Case {
        std::string json;
        std::string text;
    } cases[] = {
        {R"({})", segments},
        {R"({"pattern":""})", segments},
        {R"({"pattern":7})", segments},
        {R"({"pattern":"a//b"})", segments},
        {R"({"pattern":"a\\\\b\\\\"})", segments},
        {R"({"pattern":"/a"})", segments},
        {R"({"pattern":"a/"})", segments},
        {R"({"pattern":")" + std::string(4097, 'a') + "\"}", segments},
        {R"({"pattern":"*","max_results":1001})", "max_results must be between 1 and 1000"},
        {R"({"pattern":"*","max_depth":0})", "max_depth must be between 1 and 64"},
        {R"({"pattern":"*","max_depth":65})", "max_depth must be between 1 and 64"},
        {R"({"pattern":"*","ignore_case":"no"})", "ignore_case must be boolean"},
        {R"({"pattern":"*","hidden":0})", "hidden must be boolean"},
        {R"({"pattern":"*","path":"f.txt"})", "path is not a directory or is a symbolic link"},
        {R"({"pattern":"*","path":"/"})", "path escapes the configured workspace"},
    };
    for (const Case &c : cases) {
        ToolAnswer a = callTool(ws, tarnToolGlob, c.json);
        // A refusal is an answer for the caller of the tool: the result stays OK, success is false
        // and the text holds the reason alone, without notes.
        EXPECT_EQ(a.result, TARN_RESULT_OK) << c.json;
        EXPECT_FALSE(a.success) << c.json;
        EXPECT_EQ(a.text, c.text) << c.json;
    }
    // 4096 bytes is still a pattern; a backslash is a separator.
    EXPECT_TRUE(callTool(ws, tarnToolGlob, R"({"pattern":")" + std::string(4096, 'a') + "\"}").success);
    touch(ws.root + "/d/g.txt", "x");
    EXPECT_EQ(callTool(ws, tarnToolGlob, R"({"pattern":"d\\*.txt"})").text, "d/g.txt\n");
}

}  // namespace
}  // namespace tarntest
