// The grep tool: literal matches against ripgrep and grep on a generated
// tree, previews, the skip rules, budgets and results files.
#include "explore_fixture.h"

#include <tuz/charset.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace tarntest {
namespace {

// Returns the display form of a line whose match covers bytes [begin, end). The text is copied out
// before textUnit releases it, and a null data pointer is replaced because std::string must not be
// built from null.
std::string preview(const std::string &line, size_t begin, size_t end)
{
    tarn::tarn_text text{};
    EXPECT_TRUE(tarn::tarnGrepPreview(&text, line.data(), line.size(), begin, end));
    std::string out(text.data ? text.data : "", text.size);
    tarn::textUnit(&text);
    return out;
}

TEST(Grep, PreviewWindowAndEscapes)
{
    // Control bytes are written as escapes, with upper-case hex digits, while the two bytes of a
    // valid UTF-8 character pass through unchanged.
    EXPECT_EQ(preview("a\tb\x01\x7f\xc3\xa9", 0, 1), "a\\tb\\x01\\x7F\xc3\xa9");
    std::string line = std::string(500, 'a') + "MATCH" + std::string(495, 'b');
    // Centre 502: the window is [302, 702).
    EXPECT_EQ(preview(line, 500, 505), "..." + line.substr(302, 400) + "...");
    // A match near the start cannot be centred. The window stays at [0, 400) and the dots appear
    // on the cut side alone.
    EXPECT_EQ(preview(line, 0, 1), line.substr(0, 400) + "...");
    // The line is 500 + 5 + 495 = 1000 bytes. At its end the window slides back to [600, 1000)
    // rather than shrinking.
    EXPECT_EQ(preview(line, 999, 1000), "..." + line.substr(600));
    // Exactly 400 bytes fit whole, so no dots are added at either side.
    EXPECT_EQ(preview(std::string(400, 'x'), 399, 400), std::string(400, 'x'));
    // Window edges inside characters move to character starts: forward at
    // the start, back at the end.
    std::string wide;
    for (int i = 0; i < 300; i++)
        wide += "\xc3\xa9";
    // The line is 600 bytes and its characters start at even offsets. Centre 302 gives [102, 502),
    // where both edges are already character starts, so all 400 bytes stay.
    std::string shown = preview(wide, 301, 303);
    ASSERT_TRUE(shown.starts_with("...") && shown.ends_with("..."));
    // Cuts the three dots from each end, six bytes in total.
    std::string inner = shown.substr(3, shown.size() - 6);
    EXPECT_EQ(inner.size(), 400u);
    EXPECT_TRUE(tuzUtf8Valid(xstrview{inner.data(), inner.size()}, nullptr));
    std::string three;
    for (int i = 0; i < 200; i++)
        three += "\xe6\x97\xa5";
    // Centre 301: [101, 501) becomes [102, 501).
    inner = preview(three, 300, 303);
    inner = inner.substr(3, inner.size() - 6);
    // Characters start at multiples of three. 101 moves forward to 102 and 501 already is one,
    // which leaves 501 - 102 = 399 bytes.
    EXPECT_EQ(inner.size(), 399u);
    EXPECT_TRUE(tuzUtf8Valid(xstrview{inner.data(), inner.size()}, nullptr));
}

// Compares whole components, so "targets/x" does not count as "target". The last component is
// checked too, so a file with one of these names also counts.
bool hasComponent(const std::string &path, const std::set<std::string> &names)
{
    std::stringstream in(path);
    std::string part;
    while (std::getline(in, part, '/'))
        if (names.count(part))
            return true;
    return false;
}

// The skip rules the tool applies: ignored directories, names that are
// not UTF-8, skipped extensions, files above 2 MiB, NUL bytes or invalid
// UTF-8 in the content.
bool searchable(const std::string &root, const std::string &path)
{
    static const std::set<std::string> ignored = {".git", ".svn", ".hg", "node_modules", "__pycache__", ".venv",
                                                  "venv", ".tox", ".mypy_cache", ".pytest_cache", "target"};
    static const std::set<std::string> extensions = {".png", ".so", ".gz", ".tar", ".o", ".a", ".pdf"};
    if (hasComponent(path, ignored) || !tuzUtf8Valid(xstrview{path.data(), path.size()}, nullptr))
        return false;
    // The last dot of the whole path is taken: "archive.tar.gz" gives ".gz". If the dot belongs to
    // a directory, as in "a.b/c", the result is ".b/c", which is in no list.
    size_t dot = path.rfind('.');
    if (dot != std::string::npos) {
        std::string extension = path.substr(dot);
        // Lower-casing lets "image.PNG" meet ".png". The cast to unsigned char is needed because
        // tolower is undefined for negative values other than EOF.
        for (char &c : extension)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (extensions.count(extension))
            return false;
    }
    std::string data = slurp(root + "/" + path);
    // The size limit is inclusive: a file of exactly 2097152 bytes is still searched.
    return data.size() <= 2097152 && data.find('\0') == std::string::npos &&
           tuzUtf8Valid(xstrview{data.data(), data.size()}, nullptr);
}

// "path:line" of every peer output line that passes the skip rules.
std::set<std::string> peerMatches(const std::string &root, const std::string &command)
{
    std::set<std::string> found;
    std::stringstream in(shell("cd '" + root + "' && " + command + " 2>/dev/null"));
    // Drops the "./" that grep prints when searching ".", then takes the shortest path followed by
    // a line number: "./a/file.h:1:needle dash" gives "a/file.h" and "1". Output without such a
    // head is passed over.
    static const std::regex head(R"(^(?:\./)?(.*?):(\d+):)");
    // Remembers the verdict for each path, since searchable reads the whole file and a peer prints
    // one line per matching line.
    std::map<std::string, bool> checked;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, head))
            continue;
        auto known = checked.find(m[1]);
        if (known == checked.end())
            known = checked.emplace(m[1], searchable(root, m[1])).first;
        if (known->second)
            found.insert(m[1].str() + ":" + m[2].str());
    }
    return found;
}

// Reduces tool output to the same keys as peerMatches: "a/file.h:1: needle dash" becomes
// "a/file.h:1". Lines that open with '[' or '(' are taken as notes or the no-match line. As the
// result is a set, order is not compared here.
std::set<std::string> toolMatches(const std::string &text)
{
    std::set<std::string> found;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '[' && line[0] != '(')
            found.insert(line.substr(0, line.find(": ")));
    return found;
}

TEST(Grep, LiteralMatchesEqualRipgrepAndGrep)
{
    Workspace ws;
    generateTree(ws.root);
    // The three fields of a row must ask the same question. "--no-ignore" keeps ripgrep from
    // obeying ignore files, and "-D skip" keeps grep from blocking on the FIFO. The '.?*'
    // exclusions need a character after the dot, so they drop hidden names without dropping the
    // starting directory "." itself.
    struct Case {
        const char *json;
        const char *rg;
        const char *grep;
    } cases[] = {
        {R"({"pattern":"needle","regex":false,"hidden":true,"max_results":500})",
         "rg -nF --no-ignore --hidden --no-messages -- needle", "grep -rnF -D skip -- needle ."},
        {R"({"pattern":"needle","regex":false,"max_results":500})", "rg -nF --no-ignore --no-messages -- needle",
         "grep -rnF -D skip --exclude='.?*' --exclude-dir='.?*' -- needle ."},
        {R"({"pattern":"NEEDLE","regex":false,"ignore_case":true,"hidden":true,"max_results":500})",
         "rg -niF --no-ignore --hidden --no-messages -- NEEDLE", "grep -rniF -D skip -- NEEDLE ."},
        {R"({"pattern":"needle \\d+","max_results":500})", "rg -n --no-ignore --no-messages -- 'needle \\d+'",
         "grep -rnP -D skip --exclude='.?*' --exclude-dir='.?*' -- 'needle \\d+' ."},
    };
    for (const Case &c : cases) {
        ToolAnswer a = callTool(ws, tarnToolGrep, c.json);
        ASSERT_TRUE(a.success) << c.json << ": " << a.text;
        // A truncated answer would be a partial set, and comparing it with the peers would mean
        // nothing.
        EXPECT_EQ(a.text.find("[truncated"), std::string::npos) << a.text;
        std::set<std::string> ours = toolMatches(a.text);
        EXPECT_EQ(ours, peerMatches(ws.root, c.rg)) << c.json;
        EXPECT_EQ(ours, peerMatches(ws.root, c.grep)) << c.json;
        // Three empty sets would also be equal, so a minimum number of matches is required.
        EXPECT_GE(ours.size(), 30u);
    }
}

TEST(Grep, OutputOrderSkipsAndNotes)
{
    Workspace ws;
    generateTree(ws.root);
    ToolAnswer a = callTool(ws, tarnToolGrep, R"({"pattern":"needle","regex":false,"max_results":500})");
    // Display order is byte order: "a-b/..." before "a/...", "Mixed" first.
    std::string text = a.text;
    // Upper-case letters sort before lower-case ones, and '-' (0x2D) sorts before '/' (0x2F),
    // which puts "a-b/" ahead of "a/".
    EXPECT_TRUE(text.starts_with("Mixed/UPPER.H:1: needle upper header\nMixed/lower.h:1: needle lower header\n"
                                 "README.md:3: needle lower\na-b/file.h:1: needle dash\na/file.h:1: needle plain\n"))
        << text;
    // The carriage return is neither shown nor escaped: it counts as part of the line ending. The
    // newline at the front of the searched text pins the match to the start of an output line.
    EXPECT_NE(text.find("\ncrlf.txt:1: first needle\ncrlf.txt:2: second line ends needle\n"), std::string::npos);
    EXPECT_NE(text.find("\ncr-only-end.txt:1: last needle\n"), std::string::npos);
    // The preview fills its 400 bytes exactly: 197 + 6 for "needle" + 197.
    EXPECT_NE(text.find("\nlong-line.txt:1: ..." + std::string(197, 'a') + "needle" + std::string(197, 'b') + "...\n"),
              std::string::npos);
    // big.txt is oversized; nul.txt and latin1.txt are not text; image.PNG,
    // lib.so and archive.tar.gz have skipped extensions.
    EXPECT_TRUE(text.ends_with("[skipped: binary_or_invalid_utf8=5 oversized=1]\n"
                               "[scan: limited=false invalid_utf8_names=2 links=4 special=1 ignored_dirs=5 "
                               "depth_limited=0]\n"))
        << text;
}

TEST(Grep, SingleFilesAnchorsAndFolding)
{
    Workspace ws;
    generateTree(ws.root);
    // A file given as the path is labelled with its last component, so src/main.c appears as
    // main.c, and there is no scan note. The R"j( delimiter is needed where the JSON contains )",
    // which would end a plain R"( string early.
    struct Case {
        const char *json;
        const char *text;
    } cases[] = {
        {R"j({"pattern":"needle\\(\\)","path":"src/main.c"})j", "main.c:3:     return needle();\n"},
        {R"({"pattern":"needle$","path":"crlf.txt"})", "crlf.txt:1: first needle\ncrlf.txt:2: second line ends needle\n"},
        {R"({"pattern":"^needle","path":"no-newline.txt"})", "no-newline.txt:2: needle without newline\n"},
        {R"({"pattern":"needle","path":"big.txt"})", "(no matches)\n[skipped: binary_or_invalid_utf8=0 oversized=1]\n"},
        {R"({"pattern":"needle","path":"nul.txt","regex":false})",
         "(no matches)\n[skipped: binary_or_invalid_utf8=1 oversized=0]\n"},
        {R"({"pattern":"NEEDLE","path":"README.md","regex":false})", "README.md:2: NEEDLE upper\n"},
        {R"({"pattern":"NEEDLE","path":"README.md","regex":false,"ignore_case":true})",
         "README.md:2: NEEDLE upper\nREADME.md:3: needle lower\n"},
        {R"({"pattern":"n[e]+dle l","path":"README.md","ignore_case":true})", "README.md:3: needle lower\n"},
        {R"({"pattern":"\u00e9t\u00e9","path":"src/caf\u00e9.txt","regex":false})",
         "caf\xc3\xa9.txt:1: caf\xc3\xa9 needle \xc3\xa9t\xc3\xa9\n"},
        {R"({"pattern":"x","path":"empty"})", "(no matches)\n"},
    };
    for (const Case &c : cases) {
        ToolAnswer a = callTool(ws, tarnToolGrep, c.json);
        EXPECT_TRUE(a.success) << c.json;
        EXPECT_EQ(a.text, c.text) << c.json;
    }
}

TEST(Grep, TruncatesAfterTheLimit)
{
    Workspace ws;
    std::string lines;
    // Writes "match 0" to "match 100", one line more than the default limit of 100 shown results.
    for (int i = 0; i < 101; i++)
        lines += "match " + std::to_string(i) + "\n";
    touch(ws.root + "/m.txt", lines);
    touch(ws.root + "/n.txt", "match later\n");
    ToolAnswer a = callTool(ws, tarnToolGrep, R"({"pattern":"match"})");
    EXPECT_TRUE(a.text.starts_with("m.txt:1: match 0\n"));
    // The search stops at the first match beyond the limit. The match in n.txt is never counted,
    // so the note says ">=101" although the files hold 102.
    EXPECT_TRUE(a.text.ends_with("m.txt:100: match 99\n[truncated: shown=100 matches>=101]\n")) << a.text;
    ToolAnswer two = callTool(ws, tarnToolGrep, R"({"pattern":"match","max_results":2})");
    EXPECT_EQ(two.text, "m.txt:1: match 0\nm.txt:2: match 1\n[truncated: shown=2 matches>=3]\n");
}

TEST(Grep, RefusalsAreFailedOutputs)
{
    Workspace ws;
    generateTree(ws.root);
    // 128 groups take 384 bytes, far below the 4096-byte pattern limit, so the refusal comes from
    // the number of captures.
    std::string captures;
    for (int i = 0; i < 128; i++)
        captures += "(a)";
    struct Case {
        std::string json;
        std::string text;
    } cases[] = {
        {R"({})", "pattern must be between 1 and 4096 bytes"},
        {R"({"pattern":""})", "pattern must be between 1 and 4096 bytes"},
        {R"({"pattern":")" + std::string(4097, 'a') + "\"}", "pattern must be between 1 and 4096 bytes"},
        {R"({"pattern":"x","regex":"yes"})", "regex must be boolean"},
        {R"({"pattern":"x","ignore_case":1})", "ignore_case must be boolean"},
        {R"({"pattern":"x","hidden":[]})", "hidden must be boolean"},
        {R"({"pattern":"x","max_results":501})", "max_results must be between 1 and 500"},
        {R"({"pattern":"x","max_depth":65})", "max_depth must be between 1 and 64"},
        {R"({"pattern":"x","path":"fifo"})", "path must be a regular file or directory, not a symbolic link"},
        {R"({"pattern":"x","path":"../outside"})", "path escapes the configured workspace"},
        {R"({"pattern":"(unbalanced"})", "invalid or over-budget regex pattern"},
        {R"j({"pattern":"a)"})j", "invalid or over-budget regex pattern"},
        // 128 groups and group 0 exceed the 128 captures.
        {R"({"pattern":")" + captures + "\"}", "invalid or over-budget regex pattern"},
    };
    for (const Case &c : cases) {
        ToolAnswer a = callTool(ws, tarnToolGrep, c.json);
        EXPECT_EQ(a.result, TARN_RESULT_OK) << c.json;
        EXPECT_FALSE(a.success) << c.json;
        EXPECT_EQ(a.text, c.text) << c.json;
    }
    // An unbalanced literal is only text.
    EXPECT_TRUE(callTool(ws, tarnToolGrep, R"({"pattern":"(unbalanced","regex":false})").success);
    // Dropping the first three bytes removes one "(a)". 127 groups and group 0 make 128 captures,
    // which is just allowed.
    EXPECT_TRUE(callTool(ws, tarnToolGrep, R"({"pattern":")" + captures.substr(3) + "\"}").success);
}

TEST(Grep, ByteBudgetStopsTheSearch)
{
    Workspace ws;
    // 33 files of 2 MiB are more than the 64 MiB a call may read.
    std::string block(2097152, 'x');
    // One newline at the end makes each file a single line and keeps it at exactly 2 MiB, so it is
    // read rather than skipped as oversized.
    block.back() = '\n';
    for (int i = 0; i < 33; i++)
        touch(ws.root + "/f" + std::to_string(100 + i) + ".txt", block);
    // The names f100 to f132 sort before zz.txt. 33 files of 2 MiB need 66 MiB, so the budget runs
    // out before the one file with a match, and the answer speaks of the scanned portion.
    touch(ws.root + "/zz.txt", "needle\n");
    ToolAnswer a = callTool(ws, tarnToolGrep, R"({"pattern":"needle","regex":false})");
    EXPECT_EQ(a.text, "(no matches in scanned portion)\n[scan: limited=true invalid_utf8_names=0 links=0 special=0 "
                      "ignored_dirs=0 depth_limited=0]\n");
}

TEST(Grep, ResultsFilesRollBackAndStopOnLongLines)
{
    Options o;
    o.store = true;
    Workspace ws(o);
    touch(ws.storePath + "/run/a.txt", "needle one\nother\nneedle two\n");
    // The first two lines match, but the third is not UTF-8. The matches already found are
    // withdrawn and the file counts as skipped.
    touch(ws.storePath + "/run/b.txt", "needle three\nneedle four\n\xff\xfe\nneedle five\n");
    // The length is passed because a C string would end at the NUL: 6 + 1 + 3 + 1 = 11 bytes.
    touch(ws.storePath + "/run/c.txt", std::string("needle\0six\n", 11));
    // A last line without a newline is searched as well.
    touch(ws.storePath + "/run/d.txt", "needle seven");
    ToolAnswer a = callTool(ws, tarnToolGrep, R"({"pattern":"needle","path":"@results"})");
    EXPECT_EQ(a.text, "@results/run/a.txt:1: needle one\n@results/run/a.txt:3: needle two\n"
                      "@results/run/d.txt:1: needle seven\n[skipped: binary_or_invalid_utf8=2 oversized=0]\n");

    // A valid match now stands ahead of the NUL, and it must disappear too, so the skipped count
    // stays at 2.
    touch(ws.storePath + "/run/c.txt", std::string("needle eight\n") + std::string("needle\0x\n", 9));
    // The second line is one byte over 2 MiB. Unlike bad content, this keeps "needle nine", stops
    // before "needle ten" and adds the partial-search note. The file is not counted as oversized,
    // even though it is larger than 2 MiB.
    touch(ws.storePath + "/run/e.txt", "needle nine\n" + std::string(2097153, 'y') + "\nneedle ten\n");
    a = callTool(ws, tarnToolGrep, R"({"pattern":"needle","path":"@results","regex":false})");
    EXPECT_EQ(a.text, "@results/run/a.txt:1: needle one\n@results/run/a.txt:3: needle two\n"
                      "@results/run/d.txt:1: needle seven\n@results/run/e.txt:1: needle nine\n"
                      "[partial search: byte or line limit reached; read in pages or use an external tool for the "
                      "remaining data]\n[skipped: binary_or_invalid_utf8=2 oversized=0]\n"
                      "[scan: limited=true invalid_utf8_names=0 links=0 special=0 ignored_dirs=0 depth_limited=0]\n");
}

TEST(Grep, CancellationAndDeadline)
{
    Workspace ws;
    generateTree(ws.root);
    xcancel *cancel = tuzCancelCreate();
    // Requested before the call, so the outcome does not depend on timing.
    tuzCancelRequest(cancel);
    ToolAnswer a = callTool(ws, tarnToolGrep, R"({"pattern":"needle"})", cancel);
    // Cancellation and timeout change the result itself, whereas a refusal keeps TARN_RESULT_OK
    // and clears success.
    EXPECT_EQ(a.result, TARN_RESULT_CANCELLED);
    EXPECT_EQ(a.message, "filesystem discovery was cancelled");
    tuzCancelDestroy(cancel);
    // The path names a single file, so the timeout has to be noticed without a directory walk.
    ToolAnswer late = callTool(ws, tarnToolGrep, R"({"pattern":"needle","path":"top.txt"})", nullptr, 1);
    EXPECT_EQ(late.result, TARN_RESULT_TIMEOUT);
    EXPECT_EQ(late.code, TARN_ERROR_TIMEOUT);
}

}  // namespace
}  // namespace tarntest
