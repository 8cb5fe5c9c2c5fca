// The walk's bounds on large generated trees: partial results with the
// limited note, and the one-listing limit as an error.
#include "explore_fixture.h"

#include <fcntl.h>

namespace tarntest {
namespace {

void emptyFiles(const std::string &dir, const std::string &prefix, int count)
{
    fs::create_directories(dir);
    for (int i = 0; i < count; i++) {
        int fd = ::open((dir + "/" + prefix + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
}

const char *const kLimitedNote = "[scan: limited=true invalid_utf8_names=0 links=0 special=0 ignored_dirs=0 "
                                 "depth_limited=0]\n";

TEST(WalkLimits, EntriesAcrossDirectoriesGivePartialResults)
{
    Workspace ws;
    // 100,001 hidden entries: visited and counted, never collected.
    emptyFiles(ws.root + "/a", ".h", 50000);
    emptyFiles(ws.root + "/b", ".h", 50001);
    touch(ws.root + "/a0.txt", "x");
    ToolAnswer a = callTool(ws, tarnToolGlob, R"({"pattern":"*.txt"})");
    ASSERT_EQ(a.result, TARN_RESULT_OK);
    EXPECT_EQ(a.text, std::string("a0.txt\n") + kLimitedNote);

    // One listing of more than 100,000 entries is an error of its own.
    touch(ws.root + "/a/.h-extra", "");
    touch(ws.root + "/a/.h-extra2", "");
    fs::rename(ws.root + "/b", ws.root + "/a/b");
    emptyFiles(ws.root + "/a", ".g", 50000);
    ToolAnswer big = callTool(ws, tarnToolLs, R"({"path":"a"})");
    EXPECT_EQ(big.result, TARN_RESULT_LIMIT);
    EXPECT_EQ(big.code, TARN_ERROR_LIMIT);
    EXPECT_EQ(big.message, "filesystem discovery exceeded its internal resource limit");
    ToolAnswer grep = callTool(ws, tarnToolGrep, R"({"pattern":"x","path":"a"})");
    EXPECT_EQ(grep.result, TARN_RESULT_LIMIT);
}

TEST(WalkLimits, DirectoriesAndFiles)
{
    Workspace ws;
    for (int i = 0; i < 4097; i++)
        fs::create_directory(ws.root + "/d" + std::to_string(10000 + i));
    touch(ws.root + "/d14096/last.txt", "needle");
    touch(ws.root + "/d10000/first.txt", "needle");
    // The root and 4095 subdirectories are listed; d14095 and d14096 are not.
    ToolAnswer a = callTool(ws, tarnToolGlob, R"({"pattern":"*.txt"})");
    EXPECT_EQ(a.text, std::string("d10000/first.txt\n") + kLimitedNote);
    ToolAnswer g = callTool(ws, tarnToolGrep, R"({"pattern":"needle","regex":false})");
    EXPECT_EQ(g.text, std::string("d10000/first.txt:1: needle\n") + kLimitedNote);

    Workspace files;
    emptyFiles(files.root + "/f", "n", 20001);
    ToolAnswer f = callTool(files, tarnToolGlob, R"({"pattern":"n1","max_results":1000})");
    EXPECT_EQ(f.text, std::string("f/n1\n") + kLimitedNote);
    // Up to the limit nothing is cut.
    fs::remove(files.root + "/f/n20000");
    ToolAnswer exact = callTool(files, tarnToolGlob, R"({"pattern":"n1999?","max_results":1000})");
    std::string expected;
    for (int i = 19990; i < 20000; i++)
        expected += "f/n" + std::to_string(i) + "\n";
    EXPECT_EQ(exact.text, expected);
}

}  // namespace
}  // namespace tarntest
