// ctest-label: concurrency
// One compiled regex shared read-only by matchers on eight threads, each
// iterating the same text with captures and with the capture-free route, its
// DFA cache flushed along the way: every thread sees the single-threaded
// answer, and the regex's references come back to one. Likewise one set,
// with set matchers and replacements on eight threads.
#include <tuz/memory.h>
#include <tuz/regex.h>

#include "regex_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using regex_test::sv;

/* Begin and end of every capture of every match, in order. */
std::vector<size_t> scan(xregex *regex, const std::string &text)
{
    std::vector<size_t> out;
    xregexmatcher *m = tuzRegexMatcherCreate(regex);
    if (!m)
        return out;
    for (xregexresult r = tuzRegexMatcherFind(m, sv(text), 0); r == XREGEX_MATCH; r = tuzRegexMatcherNext(m)) {
        for (size_t i = 0; i < tuzRegexCaptureCount(regex); i++) {
            xregexcapture c;
            tuzRegexMatcherCapture(m, i, &c);
            out.push_back(c.Matched ? c.Span.Begin : SIZE_MAX);
            out.push_back(c.Matched ? c.Span.End : SIZE_MAX);
        }
    }
    tuzRegexMatcherFree(m);
    return out;
}

}  // namespace

TEST(RegexThreads, MatchersOnOneRegex)
{
    std::mt19937 rng(8);
    std::string text;
    for (int i = 0; i < 20000; i++)
        text += char('a' + rng() % 26);
    // Many DFA states: each matcher's cache is flushed while others search.
    for (const char *pattern : {"([a-q])[^u-z]{7}(x)", "[a-q][^u-z]{7}x"}) {
        xregex *regex = tuzRegexCompile(sv(std::string(pattern)));
        ASSERT_NE(regex, nullptr);
        std::vector<size_t> want = scan(regex, text);
        ASSERT_FALSE(want.empty());
        std::vector<std::vector<size_t>> got(8);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < got.size(); t++)
            threads.emplace_back([&, t] { got[t] = scan(regex, text); });
        for (std::thread &t : threads)
            t.join();
        for (const auto &g : got)
            EXPECT_EQ(g, want) << pattern;
        // Every matcher gave its reference back: this release frees it.
        EXPECT_EQ(tuzRegexRef(regex), regex);
        tuzRegexRelease(regex);
        tuzRegexRelease(regex);
    }
}

TEST(RegexThreads, SetMatchersAndReplacementsOnOneSet)
{
    std::mt19937 rng(9);
    std::string text;
    for (int i = 0; i < 1500; i++)
        text += i % 50 ? std::string(1, char('a' + rng() % 26)) : std::string("\xC3\xA9");
    std::vector<std::string> patterns;
    for (int i = 0; i < 24; i++)
        patterns.push_back(std::string(1, char('a' + i % 26)) + "[^u-z]{" + std::to_string(2 + i % 5) + "}" +
                           char('a' + (i * 7) % 26));
    patterns.push_back("\\B");  // confirmed by its own search on each thread
    std::vector<xstrview> views;
    for (const std::string &p : patterns)
        views.push_back(sv(p));
    xregexset *set = tuzRegexSetCompile(views.data(), views.size());
    ASSERT_NE(set, nullptr);
    // Each thread matches from every 97th offset.
    auto run = [&] {
        std::vector<size_t> out;
        xregexsetmatcher *m = tuzRegexSetMatcherCreate(set);
        for (size_t start = 0; start < text.size(); start += 97) {
            tuzRegexSetMatcherMatch(m, sv(text), start);
            out.push_back(tuzRegexSetMatcherCount(m));
            out.push_back(tuzRegexSetMatcherFirst(m));
        }
        tuzRegexSetMatcherFree(m);
        str replaced = tuzRegexReplace(tuzRegexSetRegex(set, 7), sv(text), TUZ_STR_LITERAL("<$0>"));
        out.push_back(replaced ? strlen(replaced) : 0);
        tuzFree(replaced);
        return out;
    };
    std::vector<size_t> want = run();
    std::vector<std::vector<size_t>> got(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); t++)
        threads.emplace_back([&, t] { got[t] = run(); });
    for (std::thread &t : threads)
        t.join();
    for (const auto &g : got)
        EXPECT_EQ(g, want);
    EXPECT_EQ(tuzRegexSetRef(set), set);
    tuzRegexSetRelease(set);
    tuzRegexSetRelease(set);
}
