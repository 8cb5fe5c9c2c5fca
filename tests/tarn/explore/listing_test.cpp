// One-directory listings: the ls tool and the listing the read tool shows.
#include "explore_fixture.h"

namespace tarntest {
namespace {

// Regular files, a directory, links, a FIFO, a dot file and a name that is
// not UTF-8.
void mixedDirectory(const fs::path &dir)
{
    // Five bytes, a size none of the other regular files here has. The long-mode test finds this
    // file's row by that size, so another listed five-byte file could be picked up instead.
    touch(dir / "b.txt", "12345");
    touch(dir / "a.txt", "");
    touch(dir / ".hidden", "x");
    fs::create_directories(dir / "sub");
    // Both link targets are relative to dir. One leads to a directory and one to nothing, yet the
    // listings expect "@" on both, so an entry's suffix comes from the link itself and not from
    // its target.
    fs::create_symlink("sub", dir / "link");
    fs::create_symlink("nowhere", dir / "dangling");
    // A fatal assertion needs a function returning void and leaves just this helper. If mkfifo
    // fails, the calling test still goes on, without the pipe or the file below.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    // The bytes 0xff and 0xfe cannot occur in valid UTF-8, so the listings count this name in
    // their note instead of printing it.
    touch(dir / std::string("bad\xff\xfe"), "x");
}

// The dot file is left out silently, while the undecodable name is left out and counted. Names are
// ordered without regard to type, which is why sub/ comes last and not first.
TEST(Listing, ShortListingSortsSuffixesAndCountsInvalidNames)
{
    Workspace ws;
    mixedDirectory(ws.root + "/d");
    ToolAnswer a = callTool(ws, tarnToolLs, R"({"path":"d"})");
    ASSERT_EQ(a.result, TARN_RESULT_OK);
    EXPECT_TRUE(a.success);
    EXPECT_EQ(a.text, "a.txt\nb.txt\ndangling@\nlink@\npipe?\nsub/\n[skipped: invalid_utf8_names=1]\n");

    // Sorting comes before the cut: "." orders before "a", so .hidden and a.txt are the two kept.
    // The invalid name is still counted although the output stops at two entries.
    ToolAnswer all = callTool(ws, tarnToolLs, R"({"path":"d","all":true,"max_results":2})");
    EXPECT_EQ(all.text, ".hidden\na.txt\n[truncated: shown=2 entries]\n[skipped: invalid_utf8_names=1]\n");
}

TEST(Listing, LongModeColumnsMatchStat)
{
    Workspace ws;
    mixedDirectory(ws.root + "/d");
    ToolAnswer a = callTool(ws, tarnToolLs, R"({"path":"d","long":true})");
    ASSERT_TRUE(a.success) << a.text;
    // stat's %Y.%y gives the seconds; the tool reports microseconds at
    // millisecond precision, so compare the seconds and the size.
    std::string b = shell("stat -c '%s %Y' '" + ws.root + "/d/b.txt'");
    // For b.txt the output has the form "5 <seconds>", split at the space. seconds must hold no
    // newline, since the row it is searched in ends before its own.
    std::string size = b.substr(0, b.find(' ')), seconds = b.substr(b.find(' ') + 1);
    // If no row has this type and size, find returns npos and substr throws, so the test cannot go
    // on with an unrelated row.
    std::string line = a.text.substr(a.text.find("file\t" + size + "\t"));
    line = line.substr(0, line.find('\n'));
    // The leading tab ties the match to the start of a column. Nothing is required after the
    // seconds, which leaves room for the fraction.
    EXPECT_NE(line.find("\t" + seconds), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("\tb.txt")) << line;
    EXPECT_NE(a.text.find("link\t"), std::string::npos);
    EXPECT_NE(a.text.find("\tlink@\n"), std::string::npos);
    EXPECT_NE(a.text.find("fifo\t0\t"), std::string::npos);
    EXPECT_NE(a.text.find("dir\t"), std::string::npos);
}

// A refused request still counts as a completed call: result stays TARN_RESULT_OK, success is
// false and the reason is in text. Cancellation and timeouts, tested below, change result instead.
TEST(Listing, RefusalsAreFailedOutputs)
{
    Workspace ws;
    mixedDirectory(ws.root + "/d");
    fs::create_directories(ws.outside + "/x");
    // Makes "out/x" look as if it were inside the workspace while it resolves outside. The
    // directory x exists, so the refusal is about where the path leads and not about a missing
    // entry.
    fs::create_symlink(ws.outside, ws.root + "/out");
    struct Case {
        const char *json;
        const char *text;
    } cases[] = {
        {R"([1])", "invalid arguments: expected a JSON object"},
        {R"({"all":"yes"})", "all must be boolean"},
        {R"({"long":1})", "long must be boolean"},
        {R"({"max_results":0})", "max_results must be between 1 and 2000"},
        {R"({"max_results":2001})", "max_results must be between 1 and 2000"},
        {R"({"max_results":-1})", "max_results must be between 1 and 2000"},
        {R"({"path":"d/b.txt"})", "path is not a directory or is a symbolic link"},
        {R"({"path":"missing"})", "failed to resolve the physical discovery path"},
        {R"({"path":"../outside"})", "path escapes the configured workspace"},
        {R"({"path":"out/x"})", "path escapes the configured workspace"},
        {R"({"path":"@nomount/x"})", "unknown file mount alias"},
    };
    for (const Case &c : cases) {
        ToolAnswer a = callTool(ws, tarnToolLs, c.json);
        EXPECT_EQ(a.result, TARN_RESULT_OK) << c.json;
        EXPECT_FALSE(a.success) << c.json;
        EXPECT_EQ(a.text, c.text) << c.json;
    }
}

TEST(Listing, EmptyDirectoryAndReadListing)
{
    Workspace ws;
    fs::create_directories(ws.root + "/empty");
    EXPECT_EQ(callTool(ws, tarnToolLs, R"({"path":"empty"})").text, "(empty directory)\n");

    mixedDirectory(ws.root + "/d");
    tarn::tarn_text text{};
    // Calls the writer directly with a native path, so no workspace resolution takes part. The
    // text must equal what ls gives for the same directory.
    EXPECT_EQ(tarn::tarnDirListingWrite((ws.root + "/d").c_str(), false, false, &text), 0);
    EXPECT_EQ(std::string(text.data, text.size),
              "a.txt\nb.txt\ndangling@\nlink@\npipe?\nsub/\n[skipped: invalid_utf8_names=1]\n");
    tarn::textUnit(&text);
    // A missing directory is a status here, whereas the ls tool answers with a failed output.
    // textUnit is called after the failed write just as after the good one.
    EXPECT_EQ(tarn::tarnDirListingWrite((ws.root + "/missing").c_str(), false, false, &text), tarn::kExploreIo);
    tarn::textUnit(&text);
}

TEST(Listing, CancelledAndExpiredListingsAreErrors)
{
    Workspace ws;
    mixedDirectory(ws.root + "/d");
    xcancel *cancel = tuzCancelCreate();
    // Requested before the call starts, so the outcome does not depend on timing.
    tuzCancelRequest(cancel);
    ToolAnswer a = callTool(ws, tarnToolLs, R"({"path":"d"})", cancel);
    EXPECT_EQ(a.result, TARN_RESULT_CANCELLED);
    EXPECT_EQ(a.code, TARN_ERROR_CANCELLED);
    EXPECT_EQ(a.message, "filesystem discovery was cancelled");
    tuzCancelDestroy(cancel);

    // No cancel object is passed, so the stop must come from the last argument and be reported as
    // a timeout, not as a cancellation.
    ToolAnswer late = callTool(ws, tarnToolLs, R"({"path":"d"})", nullptr, 1);
    EXPECT_EQ(late.result, TARN_RESULT_TIMEOUT);
    EXPECT_EQ(late.message, "filesystem discovery exceeded its deadline");
}

}  // namespace
}  // namespace tarntest

namespace tarntest {
namespace {

// Every allocation of each tool fails in turn: the call reports the
// failure (an error, or a failed output) and leaves nothing behind.
TEST(Exploration, AllocationFailuresAreReportedWithoutLeaks)
{
    Options o;
    // The last grep case searches "@results", which needs the store; its needle is put under
    // ws.storePath below.
    o.store = true;
    Workspace ws(o);
    touch(ws.root + "/d/a.txt", "needle\nx\n");
    touch(ws.root + "/d/sub/b.h", "needle\r\n");
    touch(ws.storePath + "/r.txt", "needle\n");
    struct Case {
        ToolHandler handler;
        const char *json;
    } cases[] = {
        {tarnToolLs, R"({"path":"d","long":true})"},
        {tarnToolGlob, R"({"pattern":"**/*.h","path":"d"})"},
        // Literal searches: the regex engine may degrade to a slower path
        // when its caches cannot grow, and still answer.
        {tarnToolGrep, R"({"pattern":"needle","regex":false,"path":"d"})"},
        {tarnToolGrep, R"({"pattern":"NEEDLE","ignore_case":true,"regex":false,"path":"d"})"},
        {tarnToolGrep, R"({"pattern":"needle","regex":false,"path":"@results"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        // The callback is true for a complete success alone, so an error result and a failed
        // output both count as a reported failure. With no failures at all the case would have
        // proved nothing, hence the check for more than zero.
        size_t failures = failEachAllocation([&] {
            ToolAnswer a = callTool(ws, c.handler, c.json);
            return a.result == TARN_RESULT_OK && a.success;
        });
        EXPECT_GT(failures, 0u) << c.json;
    }
}

}  // namespace
}  // namespace tarntest

namespace tarntest {
namespace {

// Status 1 replaces the caller's message with its own text. Status 2 keeps the message and falls
// back to a general one when it is null.
TEST(Exploration, StatusTable)
{
    struct Case {
        int status;
        const char *message;
        tarn_result result;
        tarn_error_code code;
        const char *text;
    } cases[] = {
        {0, nullptr, TARN_RESULT_OK, TARN_ERROR_NONE, ""},
        {1, "ignored", TARN_RESULT_ERROR, TARN_ERROR_OUT_OF_MEMORY, "filesystem discovery ran out of memory"},
        {2, "failed to enumerate directory", TARN_RESULT_ERROR, TARN_ERROR_IO, "failed to enumerate directory"},
        {2, nullptr, TARN_RESULT_ERROR, TARN_ERROR_IO, "filesystem discovery failed"},
        {3, nullptr, TARN_RESULT_CANCELLED, TARN_ERROR_CANCELLED, "filesystem discovery was cancelled"},
        {4, nullptr, TARN_RESULT_TIMEOUT, TARN_ERROR_TIMEOUT, "filesystem discovery exceeded its deadline"},
        {5, nullptr, TARN_RESULT_ERROR, TARN_ERROR_TOOL, "regular expression execution failed"},
        {6, nullptr, TARN_RESULT_LIMIT, TARN_ERROR_LIMIT, "filesystem discovery exceeded its internal resource limit"},
    };
    for (const Case &c : cases) {
        // Declared anew for each case without an initializer, so the code and message checked must
        // be written by this call, including the empty message for status 0.
        tarn_error e;
        EXPECT_EQ(tarn::tarnExploreStatus(c.status, c.message, &e), c.result) << c.status;
        EXPECT_EQ(e.eCode, c.code) << c.status;
        EXPECT_STREQ(e.sMessage, c.text) << c.status;
    }
}

TEST(Exploration, RootsAndDisplayPaths)
{
    Options o;
    o.store = true;
    Workspace ws(o);
    fs::create_directories(ws.root + "/src/.x");
    fs::create_directories(ws.outside + "/docs/d");
    tarn_error e;
    ASSERT_TRUE(tarnAgentMountDirectory(ws.agent, "docs", (ws.outside + "/docs").c_str(), &e)) << e.sMessage;
    struct Case {
        std::string native;
        // Null means that no root or mount covers the path, which is then shown unchanged.
        const char *shown;
    } cases[] = {
        {ws.root, ""},
        {ws.root + "/src/.x", "src/.x"},
        {ws.root + "/a\\b", "a/b"},
        {ws.storePath, "@results"},
        {ws.storePath + "/run/f.txt", "@results/run/f.txt"},
        {ws.outside + "/docs", "@docs"},
        {ws.outside + "/docs/d", "@docs/d"},
        {ws.outside + "/elsewhere", nullptr},
    };
    for (const Case &c : cases) {
        Owned shown(tarnExploreDisplayPath(ws.agent, c.native.c_str()));
        EXPECT_EQ(shown.str(), c.shown ? c.shown : c.native) << c.native;
    }

    // The real form must stay below the real root, compared byte for byte
    // at a "/" boundary: a sibling whose name extends the root's is outside.
    fs::create_directories(ws.root + "-sibling");
    // With a root of /w the link resolves to /w-sibling. That begins with the bytes of /w, but the
    // next byte is "-" and not "/", so a bare prefix comparison would wrongly accept it.
    fs::create_symlink(ws.root + "-sibling", ws.root + "/src/sib");
    Owned refused(tarnExploreResolveRoot(ws.agent, "src/sib", &e));
    EXPECT_EQ(refused.p, nullptr);
    EXPECT_EQ(e.eCode, TARN_ERROR_POLICY);
    // A mount alias resolves to its native directory, the reverse of the display table above, and
    // is accepted although it lies outside the workspace root.
    Owned docs(tarnExploreResolveRoot(ws.agent, "@docs/d", &e));
    EXPECT_EQ(docs.str(), ws.outside + "/docs/d");

    // With external paths allowed a plain path is used as resolved.
    ASSERT_TRUE(tarnAgentAllowExternalPaths(ws.agent, true, &e)) << e.sMessage;
    fs::create_directories(ws.outside + "/ext");
    touch(ws.outside + "/ext/e.txt", "x");
    // The raw literal stops just after the quote that opens the path value, and the last piece
    // closes it. The path is inserted unescaped, so it must not contain quotes or backslashes.
    ToolAnswer a = callTool(ws, tarnToolLs, R"({"path":")" + ws.outside + "/ext\"}");
    EXPECT_EQ(a.text, "e.txt\n");
    ToolAnswer g = callTool(ws, tarnToolGlob, R"({"pattern":"*.txt","path":")" + ws.outside + "/ext\"}");
    // Neither the root nor a mount covers this directory, so glob prints full native paths, while
    // ls above prints bare names.
    EXPECT_EQ(g.text, ws.outside + "/ext/e.txt\n");
    // The sibling lies beside ws.root and not below it, so it is removed separately.
    fs::remove_all(ws.root + "-sibling");
}

}  // namespace
}  // namespace tarntest
