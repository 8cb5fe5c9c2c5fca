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
