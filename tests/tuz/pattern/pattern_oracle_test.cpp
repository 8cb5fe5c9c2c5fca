// Differential checks on random sets: an oracle that matches every pattern
// directly and picks the first in specificity order (written here from the
// language's rules) must agree with the compiled matcher; random builder
// histories (batches, sets, removals, clears, committed and abandoned edits)
// must compile like a fresh array of the survivors in registration order.
// NUVO_PATTERN_ORACLE_SETS sets the number of random sets (default 4500).
#include <tuz/pattern.h>

#include "pattern_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace pattern_test;

namespace {

enum Kind { kSep = 1, kLit = 2, kCap = 3, kPs = 4, kTail = 5 };

struct GenItem {
    Kind kind;
    char byte = 0;         // separator
    std::string lit;       // literal field, or the prefix
    std::string suffix;
};

struct GenPattern {
    std::vector<GenItem> items;
    std::string text;
    int32_t priority = 0;
};

const char *const kSeparatorSets[] = {"/", "/", "/.", "", "-/._~", ".", "-/", "/-."};

class Generator {
public:
    explicit Generator(uint64_t seed) : Rng(seed) {}

    size_t below(size_t n) { return size_t(Rng() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }

    std::string word(const std::string &alphabet, size_t lo, size_t hi)
    {
        std::string w;
        for (size_t n = lo + below(hi - lo + 1); n > 0; n--)
            w += alphabet[below(alphabet.size())];
        return w;
    }

    GenPattern pattern(const std::string &seps)
    {
        GenPattern p;
        size_t fields = chance(5) ? 17 + below(4) : below(5);
        if (seps.empty())
            fields = std::min<size_t>(fields, 1);
        auto sep = [&] { p.items.push_back({kSep, seps[below(seps.size())], "", ""}); };
        if (!seps.empty() && chance(70))
            sep();
        for (size_t f = 0; f < fields; f++) {
            if (f > 0) {
                sep();
                if (chance(5))
                    sep();
            }
            size_t roll = below(100);
            bool last = f + 1 == fields;
            if (last && roll < 15 && (p.items.empty() || p.items.back().kind == kSep)) {
                p.items.push_back({kTail, 0, "", ""});
                return render(p);
            }
            if (roll < 45) {
                p.items.push_back({kLit, 0, word(chance(10) ? "ab{}" : "ab", 1, 3), ""});
            } else if (roll < 70) {
                p.items.push_back({kCap, 0, "", ""});
            } else {
                GenItem ps{kPs, 0, word("ab.", 0, 2), word("ab.", 0, 2)};
                // Separator bytes cannot sit in a field.
                for (std::string *s : {&ps.lit, &ps.suffix})
                    s->erase(std::remove_if(s->begin(), s->end(), [&](char c) { return seps.find(c) != std::string::npos; }),
                             s->end());
                if (ps.lit.empty() && ps.suffix.empty())
                    ps.lit = "a";
                p.items.push_back(ps);
            }
        }
        if (!seps.empty() && chance(20))
            sep();
        if (seps.empty() && p.items.empty() && chance(50))
            p.items.push_back({kTail, 0, "", ""});
        return render(p);
    }

    /* A text the pattern matches, with the captures it must yield. */
    std::string instance(const GenPattern &p, const std::string &seps, std::vector<std::string> *captures)
    {
        std::string segmentBytes = "ab{}z";
        for (char c : seps)
            segmentBytes.erase(std::remove(segmentBytes.begin(), segmentBytes.end(), c), segmentBytes.end());
        std::string text;
        captures->clear();
        for (const GenItem &it : p.items) {
            switch (it.kind) {
            case kSep: text += it.byte; break;
            case kLit: text += it.lit; break;
            case kCap: captures->push_back(word(segmentBytes, 1, 3)); text += captures->back(); break;
            case kPs:
                captures->push_back(word(segmentBytes, 1, 3));
                text += it.lit + captures->back() + it.suffix;
                break;
            case kTail: captures->push_back(word(segmentBytes + seps, 0, 6)); text += captures->back(); break;
            }
        }
        return text;
    }

    std::string noise(const std::string &seps) { return word("ab{}" + seps + seps, 0, 12); }

    std::string mutate(std::string text, const std::string &seps)
    {
        std::string bytes = "ab" + seps;
        size_t at = text.empty() ? 0 : below(text.size() + 1);
        switch (below(3)) {
        case 0: text.insert(at, 1, bytes[below(bytes.size())]); break;
        case 1:
            if (at < text.size())
                text.erase(at, 1);
            break;
        default: text += bytes[below(bytes.size())]; break;
        }
        return text;
    }

    std::mt19937_64 Rng;

private:
    static std::string escape(const std::string &s)
    {
        std::string out;
        for (char c : s)
            out += (c == '{' || c == '}') ? std::string(2, c) : std::string(1, c);
        return out;
    }

    static GenPattern render(GenPattern p)
    {
        size_t capture = 0;
        for (const GenItem &it : p.items) {
            std::string name = "c" + std::to_string(capture);
            switch (it.kind) {
            case kSep: p.text += it.byte; break;
            case kLit: p.text += escape(it.lit); break;
            case kCap: p.text += "{" + name + "}", capture++; break;
            case kPs: p.text += escape(it.lit) + "{" + name + "}" + escape(it.suffix), capture++; break;
            case kTail: p.text += "{*" + name + "}", capture++; break;
            }
        }
        return p;
    }
};

int itemClass(const GenItem *it)
{
    if (!it)
        return 0;
    switch (it->kind) {
    case kPs: return 2;
    case kCap: return 3;
    case kTail: return 4;
    default: return 1;
    }
}

/* The specificity order: negative when a comes first. */
int specificity(const GenPattern &a, const GenPattern &b)
{
    for (size_t i = 0; i < std::max(a.items.size(), b.items.size()); i++) {
        const GenItem *x = i < a.items.size() ? &a.items[i] : nullptr;
        const GenItem *y = i < b.items.size() ? &b.items[i] : nullptr;
        int cx = itemClass(x), cy = itemClass(y);
        if (cx != cy)
            return cx < cy ? -1 : 1;
        if (cx == 1) {
            if (x->kind != y->kind)
                return x->kind == kSep ? -1 : 1;
            if (x->kind == kSep && x->byte != y->byte)
                return uint8_t(x->byte) < uint8_t(y->byte) ? -1 : 1;
            if (x->kind == kLit && x->lit != y->lit)
                return x->lit < y->lit ? -1 : 1;  // bytewise, a proper prefix first
        } else if (cx == 2) {
            size_t tx = x->lit.size() + x->suffix.size(), ty = y->lit.size() + y->suffix.size();
            if (tx != ty)
                return tx > ty ? -1 : 1;
            if (x->lit.size() != y->lit.size())
                return x->lit.size() > y->lit.size() ? -1 : 1;
            if (x->lit != y->lit)
                return x->lit < y->lit ? -1 : 1;
            if (x->suffix != y->suffix)
                return x->suffix < y->suffix ? -1 : 1;
        }
    }
    return 0;
}

/* The earliest pattern with an earlier twin of equal priority, or kNone. */
size_t expectedConflict(const std::vector<GenPattern> &set)
{
    for (size_t j = 0; j < set.size(); j++) {
        for (size_t i = 0; i < j; i++) {
            if (set[i].priority == set[j].priority && specificity(set[i], set[j]) == 0)
                return j;
        }
    }
    return kNone;
}

struct Verdict {
    size_t index = TUZ_NPOS;
    std::vector<std::string> captures;
    bool operator==(const Verdict &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Verdict &v)
{
    os << (v.index == TUZ_NPOS ? std::string("none") : std::to_string(v.index)) << " [";
    for (const std::string &c : v.captures)
        os << "'" << c << "' ";
    return os << "]";
}

Verdict oracle(const std::vector<GenPattern> &set, const xpatternconfig &config, const std::string &text)
{
    Verdict best;
    std::vector<xstrview> caps(32);
    for (size_t i = 0; i < set.size(); i++) {
        size_t count;
        xpatternresult r = tuzPatternExtractConfig(sv(set[i].text), sv(text), &config, caps.data(), caps.size(), &count);
        EXPECT_NE(r, XPATTERN_ERROR) << set[i].text;
        if (r != XPATTERN_MATCH)
            continue;
        if (best.index != TUZ_NPOS) {
            const GenPattern &held = set[best.index];
            int c = specificity(set[i], held);
            if (c > 0 || (c == 0 && set[i].priority <= held.priority))
                continue;
        }
        best.index = i;
        best.captures.clear();
        for (size_t k = 0; k < count; k++)
            best.captures.push_back(strOf(caps[k]));
    }
    return best;
}

Verdict compiled(const xpattern *m, const std::string &text)
{
    Verdict v;
    std::vector<xstrview> caps(32);
    xpatternmatch match;
    xpatternresult r = tuzPatternMatch(m, sv(text), caps.data(), caps.size(), &match);
    EXPECT_NE(r, XPATTERN_ERROR) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(tuzPatternTest(m, sv(text)), r);
    if (r != XPATTERN_MATCH)
        return v;
    v.index = match.PatternIndex;
    for (size_t k = 0; k < match.CaptureCount; k++)
        v.captures.push_back(strOf(caps[k]));
    return v;
}

size_t setCount()
{
    if (const char *env = getenv("NUVO_PATTERN_ORACLE_SETS"))
        return size_t(strtoull(env, nullptr, 10));
    return 4500;
}

std::string describe(const std::vector<GenPattern> &set, const std::string &seps)
{
    std::string out = "separators '" + seps + "':";
    for (const GenPattern &p : set)
        out += " " + p.text + "(" + std::to_string(p.priority) + ")";
    return out;
}

std::vector<xpatternspec> toSpecs(const std::vector<GenPattern> &set)
{
    std::vector<xpatternspec> out;
    for (const GenPattern &p : set)
        out.push_back(xpatternspec{sv(p.text), nullptr, p.priority, 0});
    return out;
}

}  // namespace

TEST(PatternOracle, CompiledMatcherAgreesWithDirectMatching)
{
    Generator gen(52);
    size_t paths = 0, matches = 0, conflicts = 0, replays = 0;
    for (size_t round = 0, sets = setCount(); round < sets; round++) {
        std::string seps = kSeparatorSets[gen.below(std::size(kSeparatorSets))];
        xpatternconfig config = defaults();
        config.Separators = sv(seps);
        std::vector<GenPattern> set(1 + gen.below(12));
        for (GenPattern &p : set) {
            p = gen.pattern(seps);
            p.priority = int32_t(gen.below(4));
        }
        SCOPED_TRACE(describe(set, seps));
        std::vector<xpatternspec> specs = toSpecs(set);
        Matcher m(tuzPatternCompileManyConfig(specs.data(), specs.size(), &config));
        size_t conflict = expectedConflict(set);
        if (conflict != kNone) {
            conflicts++;
            ASSERT_EQ(m, nullptr);
            expectPatternError({XERR_EXISTS, XPATTERN_ERROR_CONFLICT,
                                "indistinguishable patterns have the same priority", "compile", conflict});
            continue;
        }
        ASSERT_NE(m, nullptr) << tuzErrorMessage(tuzGetError());
        for (int k = 0; k < 25; k++) {
            std::string text;
            std::vector<std::string> want;
            size_t source = gen.below(set.size());
            bool exact = false;
            switch (gen.below(4)) {
            case 0: text = gen.noise(seps); break;
            case 1: text = gen.mutate(gen.instance(set[source], seps, &want), seps); break;
            default: text = gen.instance(set[source], seps, &want), exact = true; break;
            }
            if (exact) {
                // The pattern it came from matches it with exactly those captures.
                std::vector<xstrview> caps(32);
                size_t count;
                ASSERT_EQ(tuzPatternExtractConfig(sv(set[source].text), sv(text), &config, caps.data(), caps.size(),
                                                  &count),
                          XPATTERN_MATCH)
                    << set[source].text << " | " << text;
                std::vector<std::string> got;
                for (size_t c = 0; c < count; c++)
                    got.push_back(strOf(caps[c]));
                EXPECT_EQ(got, want) << set[source].text << " | " << text;
            }
            Verdict expected = oracle(set, config, text), actual = compiled(m.get(), text);
            ASSERT_EQ(actual, expected) << "text '" << text << "'";
            paths++;
            matches += expected.index != TUZ_NPOS;
            replays += std::count(text.begin(), text.end(), seps.empty() ? 0 : seps[0]) > 16;
        }
    }
    // The generator must keep producing the interesting cases.
    EXPECT_GT(matches, paths / 3);
    EXPECT_GT(conflicts, 0u);
    EXPECT_GT(replays, 0u);
    RecordProperty("paths", int(paths));
}

TEST(PatternOracle, BuilderHistoriesCompileLikeAFreshArray)
{
    struct Entry {
        xpatternid id;
        GenPattern pattern;
    };
    Generator gen(117);
    size_t rounds = std::max<size_t>(1, setCount() / 10);
    for (size_t round = 0; round < rounds; round++) {
        std::string seps = kSeparatorSets[gen.below(std::size(kSeparatorSets))];
        xpatternconfig config = defaults();
        config.Separators = sv(seps);
        xpatternbuilder *b = tuzPatternBuilderCreateConfig(&config);
        ASSERT_NE(b, nullptr);
        std::vector<Entry> model;   // registration order
        std::vector<xpatternid> gone;  // ids removed or cleared
        auto fresh = [&] {
            GenPattern p = gen.pattern(seps);
            p.priority = int32_t(gen.below(1000));
            return p;
        };
        auto spec = [](const GenPattern &p) { return xpatternspec{sv(p.text), nullptr, p.priority, 0}; };
        for (int op = 0; op < 30; op++) {
            size_t roll = gen.below(100);
            size_t victim = model.empty() ? 0 : gen.below(model.size());
            if (roll < 30 || model.empty()) {
                Entry e{0, fresh()};
                xpatternspec s = spec(e.pattern);
                if (gen.chance(50)) {
                    e.id = tuzPatternBuilderAdd(b, &s);
                } else {
                    xpatternedit *edit = tuzPatternBuilderPrepareAdd(b, &s, 1);
                    ASSERT_NE(edit, nullptr);
                    e.id = tuzPatternEditId(edit, 0);
                    if (gen.chance(20)) {
                        tuzPatternEditFree(edit);  // abandoned: nothing changes
                        continue;
                    }
                    ASSERT_TRUE(tuzPatternEditCommit(edit));
                    tuzPatternEditFree(edit);
                }
                ASSERT_NE(e.id, XPATTERN_ID_INVALID);
                model.push_back(e);
            } else if (roll < 45) {
                std::vector<Entry> batch(gen.below(4));
                std::vector<xpatternspec> specs;
                for (Entry &e : batch) {
                    e.pattern = fresh();
                    specs.push_back(spec(e.pattern));
                }
                std::vector<xpatternid> ids(batch.size());
                ASSERT_TRUE(tuzPatternBuilderAddMany(b, specs.data(), specs.size(), ids.data()));
                for (size_t i = 0; i < batch.size(); i++) {
                    batch[i].id = ids[i];
                    model.push_back(batch[i]);
                }
            } else if (roll < 65) {
                GenPattern p = fresh();
                xpatternspec s = spec(p);
                if (gen.chance(50)) {
                    ASSERT_TRUE(tuzPatternBuilderSet(b, model[victim].id, &s));
                } else {
                    xpatternedit *edit = tuzPatternBuilderPrepareSet(b, model[victim].id, &s);
                    ASSERT_NE(edit, nullptr);
                    bool commit = gen.chance(80);
                    if (commit) {
                        ASSERT_TRUE(tuzPatternEditCommit(edit));
                    }
                    tuzPatternEditFree(edit);
                    if (!commit)
                        continue;
                }
                model[victim].pattern = p;
            } else if (roll < 88) {
                if (gen.chance(50)) {
                    ASSERT_TRUE(tuzPatternBuilderRemove(b, model[victim].id));
                } else {
                    xpatternedit *edit = tuzPatternBuilderPrepareRemove(b, model[victim].id);
                    ASSERT_NE(edit, nullptr);
                    ASSERT_TRUE(tuzPatternEditCommit(edit));
                    tuzPatternEditFree(edit);
                }
                gone.push_back(model[victim].id);
                model.erase(model.begin() + ptrdiff_t(victim));
            } else if (roll < 92) {
                ASSERT_TRUE(tuzPatternBuilderClear(b));
                for (const Entry &e : model)
                    gone.push_back(e.id);
                model.clear();
            } else {
                xpattern *snapshot = tuzPatternBuilderCompile(b);
                tuzClearError();  // a conflict is fine here
                tuzPatternRelease(snapshot);
            }
            // Stale ids stay stale, even after their slots are reused.
            for (xpatternid id : gone)
                ASSERT_FALSE(tuzPatternBuilderContains(b, id));
            xpatternspec probe{TUZ_STR_LITERAL("/x"), nullptr, 0, 0};
            if (!gone.empty()) {
                ASSERT_FALSE(tuzPatternBuilderSet(b, gone.back(), &probe));
            }
            ASSERT_EQ(tuzGetError(), nullptr);
        }
        ASSERT_EQ(tuzPatternBuilderCount(b), model.size());
        std::vector<GenPattern> survivors;
        for (const Entry &e : model) {
            ASSERT_TRUE(tuzPatternBuilderContains(b, e.id));
            survivors.push_back(e.pattern);
        }
        SCOPED_TRACE(describe(survivors, seps));
        std::vector<xpatternspec> specs = toSpecs(survivors);
        Matcher built(tuzPatternBuilderCompile(b));
        size_t conflict = expectedConflict(survivors);
        if (conflict != kNone) {
            ASSERT_EQ(built, nullptr);
            expectPatternError({XERR_EXISTS, XPATTERN_ERROR_CONFLICT,
                                "indistinguishable patterns have the same priority", "builder_compile", conflict});
            tuzPatternBuilderFree(b);
            continue;
        }
        Matcher direct(tuzPatternCompileManyConfig(specs.data(), specs.size(), &config));
        ASSERT_NE(built, nullptr) << tuzErrorMessage(tuzGetError());
        ASSERT_NE(direct, nullptr);
        ASSERT_EQ(tuzPatternCount(built.get()), model.size());
        EXPECT_EQ(tuzPatternCompiledBytes(built.get()), tuzPatternCompiledBytes(direct.get()));
        for (size_t i = 0; i < model.size(); i++) {
            EXPECT_EQ(strOf(tuzPatternSource(built.get(), i)), model[i].pattern.text);
            EXPECT_EQ(tuzPatternId(built.get(), i), model[i].id);
        }
        for (int k = 0; k < 20 && !model.empty(); k++) {
            std::vector<std::string> unused;
            std::string text = gen.chance(70) ? gen.instance(model[gen.below(model.size())].pattern, seps, &unused)
                                              : gen.noise(seps);
            ASSERT_EQ(compiled(built.get(), text), compiled(direct.get(), text)) << "text '" << text << "'";
        }
        tuzPatternBuilderFree(b);
    }
}
