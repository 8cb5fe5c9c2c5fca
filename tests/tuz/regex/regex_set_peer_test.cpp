// Regex sets against PCRE2: sets of generated members, each run alone by
// PCRE2 from the same start, must hit exactly the members PCRE2 finds.
#include <tuz/regex.h>

#include "regex_generator.h"
#include "regex_pcre2.h"
#include "regex_test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace regex_test;

TEST(RegexSetPeers, HitsAreTheMembersPcre2FindsOneByOne)
{
    // Sets of one to eight generated members over texts of all their
    // characters, from offset 0 and from a character boundary inside: a
    // member is hit exactly when PCRE2 finds it at or after the start. PCRE2
    // steps over whole characters; members made of assertions alone hold our
    // sets to that too, as their empty matches fall inside characters often.
    const char *assertions[] = {"\\B", "\\B\\B", "\\b", "(?:\\B|#)", "(?m)$", "\\B$"};
    Generator gen(4123);
    std::mt19937 rng(23);
    size_t sets = 0, compared = 0, hits = 0, mismatches = 0, count = peerCount(1500);
    for (; sets < count && mismatches < 20; sets++) {
        std::vector<Pattern> members;
        std::vector<xregex *> ours;
        for (size_t n = 1 + rng() % 8; members.size() < n;) {
            Pattern p = rng() % 6 ? gen.next() : Pattern{assertions[rng() % 6], "", false};
            xregex *r = tuzRegexCompile(sv(p.Ours));
            tuzClearError();
            pcre2_code *probe = pcre2Compile({p})[0];
            if (r && probe) {
                members.push_back(p);
                ours.push_back(r);
            } else {
                tuzRegexRelease(r);
            }
            pcre2_code_free(probe);
        }
        std::vector<pcre2_code *> theirs = pcre2Compile(members);
        xregexset *set = tuzRegexSetCreate(ours.data(), ours.size());
        ASSERT_NE(set, nullptr);
        xregexsetmatcher *m = tuzRegexSetMatcherCreate(set);
        Pattern all;
        for (const Pattern &p : members)
            all.Ours += p.Ours;
        TextMaker texts(all);
        pcre2_match_data *md = pcre2_match_data_create(1, nullptr);
        for (int t = 0; t < 6; t++) {
            std::vector<size_t> bounds;
            std::string text = texts.next(rng, &bounds);
            for (size_t start : {size_t(0), bounds[rng() % bounds.size()]}) {
                ASSERT_NE(tuzRegexSetMatcherMatch(m, sv(text), start), XREGEX_ERROR);
                for (size_t i = 0; i < members.size(); i++) {
                    if (foldsIntoWord(members[i], text))
                        continue;
                    int rc = pcre2_match(theirs[i], reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0,
                                         md, nullptr);
                    // 0: a match with more groups than the one pair asked for.
                    ASSERT_TRUE(rc >= 0 || rc == PCRE2_ERROR_NOMATCH) << rc;
                    bool hit = tuzRegexSetMatcherMatched(m, i), found = rc >= 0;
                    compared++;
                    hits += hit;
                    if (hit != found && mismatches++ < 20)
                        ADD_FAILURE() << "member " << i << " " << show(members[i].Ours) << " in \"" << show(text)
                                      << "\" from " << start << ": set " << hit << ", PCRE2 " << found;
                }
            }
        }
        pcre2_match_data_free(md);
        tuzRegexSetMatcherFree(m);
        tuzRegexSetRelease(set);
        for (size_t i = 0; i < members.size(); i++) {
            tuzRegexRelease(ours[i]);
            pcre2_code_free(theirs[i]);
        }
    }
    EXPECT_GT(hits, compared / 8);
    EXPECT_LT(hits, compared * 7 / 8);
}

// Word assertions next to multi-byte characters, single regexes and sets
// against PCRE2 in UTF mode from every character boundary: \B no longer
// holds between two bytes of one character, but still everywhere PCRE2 has
// it between characters. (PCRE2 cannot start inside a character; those
// starts and the byte steps of \C are in the set and matcher tests.)
TEST(RegexSetPeers, WordAssertionsMatchPcre2AroundMultiByteCharacters)
{
    const std::vector<std::string> patterns = {
        "\\B", "\\b", "\\B\\B", "\xC3\xA9\\B", "\\B\xC3\xA9", "\\B.", ".\\B", "a\\B", "\\Ba", "(?:\\B|x)",
        "\\B$", "^\\B", "\\w\\B\\w", "\\W\\B\\W", "\\B\\W", "[^a]\\B", "\\B\\p{L}", "\\p{Greek}\\B", "\\B\\s",
        "(?s)\\B.\\B", "\\b\\w+\\b", "\\B\\d",
    };
    const std::vector<std::string> texts = {
        "",
        "a",
        "\xC3\xA9",
        "a\xC3\xA9" "b",
        "\xC3\xA9\xC3\xA9",
        "a\xE2\x82\xAC" "b",
        "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
        "x \xF0\x9F\x98\x80 y",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
        "a\n\xC3\xA9\n",
        "\xCE\xA9mega",
        "na\xC3\xAFve 42",
        "1\xC2\xB2" "3",
    };
    std::vector<Pattern> members;
    std::vector<xstrview> views;
    for (const std::string &p : patterns) {
        members.push_back(Pattern{p, "", false});
        views.push_back(sv(p));
    }
    std::vector<pcre2_code *> theirs = pcre2Compile(members);
    xregexset *set = tuzRegexSetCompile(views.data(), views.size());
    ASSERT_NE(set, nullptr);
    xregexsetmatcher *sm = tuzRegexSetMatcherCreate(set);
    pcre2_match_data *md = pcre2_match_data_create(1, nullptr);
    for (size_t i = 0; i < patterns.size(); i++) {
        ASSERT_NE(theirs[i], nullptr) << patterns[i];
        xregex *r = tuzRegexCompile(views[i]);
        ASSERT_NE(r, nullptr) << patterns[i];
        xregexmatcher *m = tuzRegexMatcherCreate(r);
        for (const std::string &text : texts) {
            for (size_t start = 0; start <= text.size(); start++) {
                if (start < text.size() && (uint8_t(text[start]) & 0xC0) == 0x80)
                    continue;  // PCRE2 starts only on characters
                int rc = pcre2_match(theirs[i], reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, md,
                                     nullptr);
                ASSERT_TRUE(rc >= 0 || rc == PCRE2_ERROR_NOMATCH) << rc;
                std::string theirSpan = "none", ourSpan = "none";
                if (rc >= 0) {
                    PCRE2_SIZE *o = pcre2_get_ovector_pointer(md);
                    theirSpan = std::to_string(o[0]) + "-" + std::to_string(o[1]);
                }
                if (tuzRegexMatcherFind(m, sv(text), start) == XREGEX_MATCH) {
                    xregexcapture c;
                    ASSERT_TRUE(tuzRegexMatcherCapture(m, 0, &c));
                    ourSpan = std::to_string(c.Span.Begin) + "-" + std::to_string(c.Span.End);
                }
                EXPECT_EQ(ourSpan, theirSpan) << show(patterns[i]) << " in \"" << show(text) << "\" from " << start;
                ASSERT_NE(tuzRegexSetMatcherMatch(sm, sv(text), start), XREGEX_ERROR);
                EXPECT_EQ(tuzRegexSetMatcherMatched(sm, i), rc >= 0)
                    << "set member " << show(patterns[i]) << " in \"" << show(text) << "\" from " << start;
            }
        }
        tuzRegexMatcherFree(m);
        tuzRegexRelease(r);
    }
    pcre2_match_data_free(md);
    tuzRegexSetMatcherFree(sm);
    tuzRegexSetRelease(set);
    for (pcre2_code *c : theirs)
        pcre2_code_free(c);
}
