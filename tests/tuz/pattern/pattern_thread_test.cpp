// ctest-label: concurrency
// One compiled matcher shared by eight threads, each taking and dropping
// its own references while matching the same paths with captures: every
// thread sees the single-threaded answers and the block is freed once.
#include <tuz/pattern.h>

#include "pattern/pattern_internal.h"
#include "pattern_test_util.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

using namespace pattern_test;

namespace {

/* Winner index and captures of every path, flattened. */
std::vector<std::string> answers(xpattern *m, const std::vector<std::string> &paths)
{
    std::vector<std::string> out;
    xstrview caps[4];
    xpatternmatch match;
    for (const std::string &p : paths) {
        xpattern *ref = tuzPatternRef(m);
        xpatternresult r = tuzPatternMatch(ref, sv(p), caps, 4, &match);
        out.push_back(std::to_string(int(r)) + ":" + std::to_string(match.PatternIndex));
        for (size_t i = 0; r == XPATTERN_MATCH && i < match.CaptureCount; i++)
            out.push_back(strOf(caps[i]));
        tuzPatternRelease(ref);
    }
    return out;
}

}  // namespace

TEST(PatternThreads, SharedMatcher)
{
    std::vector<std::string> routes = {"/users/{id}", "/users/me", "/files/{*path}", "/img{n}.png", "/a/{b}/c/{d}"};
    for (int i = 0; i < 40; i++)
        routes.push_back("/r" + std::to_string(i) + "/{x}");
    std::vector<std::string> paths;
    for (int i = 0; i < 2000; i++) {
        switch (i % 6) {
        case 0: paths.push_back("/users/" + std::to_string(i)); break;
        case 1: paths.push_back("/users/me"); break;
        case 2: paths.push_back("/files/a/" + std::to_string(i)); break;
        case 3: paths.push_back("/img" + std::to_string(i) + ".png"); break;
        case 4: paths.push_back("/r" + std::to_string(i % 50) + "/v"); break;
        default: paths.push_back("/a/" + std::to_string(i) + "/c/x"); break;
        }
    }
    Matcher m = compileAll(routes, defaults());
    ASSERT_NE(m, nullptr);
    std::vector<std::string> want = answers(m.get(), paths);
    std::vector<std::vector<std::string>> got(8);
    std::latch start(int(got.size()));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); t++) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            got[t] = answers(m.get(), paths);
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (const auto &g : got)
        EXPECT_EQ(g, want);
    EXPECT_EQ(m->Count, 1);
}
