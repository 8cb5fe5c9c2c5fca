// The pattern language and the matcher object: configuration checks, what a
// pattern matches (checked both directly and through a compiled matcher),
// every parse error at its offset through each entry point, the limits at
// their values and one past, capture capacity, per-pattern readers, the
// error-data readers and allocation failures.
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/pattern.h>

#include "pattern_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace pattern_test;

namespace {

// Holds one match attempt with its captures copied into strings, so the direct and the compiled
// path can be compared with the same expected values.
struct Outcome {
    bool matched;
    std::vector<std::string> captures;
};

// Runs the one-shot path, which parses the pattern and matches the text in a single call with no
// matcher object. A pattern passed here may hold at most 8 captures, the size of caps.
Outcome extract(const std::string &pattern, const std::string &text, const xpatternconfig &config)
{
    xstrview caps[8];
    size_t count = 99;
    xpatternresult r = tuzPatternExtractConfig(sv(pattern), sv(text), &config, caps, 8, &count);
    EXPECT_NE(r, XPATTERN_ERROR) << pattern << " " << tuzErrorMessage(tuzGetError());
    Outcome out{r == XPATTERN_MATCH, {}};
    for (size_t i = 0; out.matched && i < count; i++) {
        // Each capture must be a view into the caller's text, not a copy. An empty tail sits
        // exactly at the end: "{*path}" on "/files/" starts at byte 7 with size 0, which is why
        // both bounds allow equality.
        EXPECT_TRUE(caps[i].Data >= text.data() && caps[i].Data + caps[i].Size <= text.data() + text.size());
        out.captures.push_back(strOf(caps[i]));
    }
    return out;
}

// Runs the same question through a compiled matcher holding this single pattern, and checks the
// match record on the way. The default Outcome returned after a failed compile counts as no match.
Outcome compiledMatch(const std::string &pattern, const std::string &text, const xpatternconfig &config)
{
    Matcher m(tuzPatternCompileConfig(sv(pattern), &config));
    EXPECT_NE(m, nullptr) << pattern << " " << tuzErrorMessage(tuzGetError());
    if (!m)
        return {};
    xstrview caps[8];
    xpatternmatch match;
    xpatternresult r = tuzPatternMatch(m.get(), sv(text), caps, 8, &match);
    // The test call takes no output arguments but has to give the very same result code as the
    // full match.
    EXPECT_EQ(tuzPatternTest(m.get(), sv(text)), r);
    Outcome out{r == XPATTERN_MATCH, {}};
    if (!out.matched) {
        EXPECT_EQ(match.PatternIndex, TUZ_NPOS);
        return out;
    }
    EXPECT_EQ(match.PatternIndex, 0u);
    // An id carries 1 in its upper 32 bits and the pattern index plus one in its lower 32, so
    // index 0 gives 4294967297.
    EXPECT_EQ(match.Id, (uint64_t(1) << 32) | 1);
    for (size_t i = 0; i < match.CaptureCount; i++)
        out.captures.push_back(strOf(caps[i]));
    return out;
}

}  // namespace

TEST(Pattern, ConfigurationDefaultsAndChecks)
{
    xpatternconfig c = defaults();
    EXPECT_EQ(c.Flags, 0u);
    EXPECT_EQ(strOf(c.Separators), "/");
    EXPECT_EQ(c.MaxPatternBytes, XPATTERN_PATTERN_DEFAULT);
    EXPECT_EQ(c.MaxPatterns, XPATTERN_PATTERNS_DEFAULT);
    EXPECT_EQ(c.MaxCaptures, XPATTERN_CAPTURES_DEFAULT);
    EXPECT_EQ(c.MaxStates, XPATTERN_STATES_DEFAULT);
    EXPECT_EQ(c.MaxCompiledBytes, XPATTERN_COMPILED_DEFAULT);
    EXPECT_FALSE(tuzPatternConfigInit(nullptr));
    expectArgument();

    // Being static, the string can be used by lambdas that capture nothing, and the views into it
    // stay valid for the whole test.
    static const std::string many(257, '/');
    const char *invalid = "invalid pattern configuration";
    struct Case {
        // A plain function pointer, so each change must be a lambda without captures.
        void (*change)(xpatternconfig &);
        const char *message;  // null: accepted
    } cases[] = {
        {[](xpatternconfig &k) { k.Flags = 1; }, invalid},
        {[](xpatternconfig &k) { k.Separators = sv(many); }, invalid},
        {[](xpatternconfig &k) { k.Separators = xstrview{many.data(), 256}; }, nullptr},
        {[](xpatternconfig &k) { k.MaxPatternBytes = 0; }, invalid},
        {[](xpatternconfig &k) { k.MaxPatternBytes = 4294967294u; }, nullptr},
        {[](xpatternconfig &k) { k.MaxPatternBytes = 4294967295u; }, invalid},
        {[](xpatternconfig &k) { k.MaxPatterns = 0; }, invalid},
        {[](xpatternconfig &k) { k.MaxPatterns = 4294967294u; }, nullptr},
        {[](xpatternconfig &k) { k.MaxPatterns = 4294967295u; }, invalid},
        {[](xpatternconfig &k) { k.MaxCaptures = 0; }, invalid},
        {[](xpatternconfig &k) { k.MaxCaptures = 4294967295u; }, nullptr},
        {[](xpatternconfig &k) { k.MaxCaptures = 4294967296u; }, invalid},
        {[](xpatternconfig &k) { k.MaxStates = 0; }, invalid},
        {[](xpatternconfig &k) { k.MaxStates = 4294967294u; }, nullptr},
        {[](xpatternconfig &k) { k.MaxStates = 4294967295u; }, invalid},
        {[](xpatternconfig &k) { k.MaxCompiledBytes = 151; }, invalid},
        {[](xpatternconfig &k) { k.MaxCompiledBytes = SIZE_MAX; }, nullptr},
        {[](xpatternconfig &k) { k.Reserved[3] = 1; }, "reserved pattern configuration fields must be zero"},
        {[](xpatternconfig &k) { k.Separators = TUZ_STR_LITERAL("/}"); }, "brace bytes cannot be configured as separators"},
        {[](xpatternconfig &k) { k.Separators = TUZ_STR_LITERAL("{"); }, "brace bytes cannot be configured as separators"},
        // The order of the checks: range before reserved before braces.
        {[](xpatternconfig &k) { k.Flags = 2, k.Reserved[0] = 1, k.Separators = TUZ_STR_LITERAL("{"); }, invalid},
        {[](xpatternconfig &k) { k.Reserved[0] = 1, k.Separators = TUZ_STR_LITERAL("{"); },
         "reserved pattern configuration fields must be zero"},
    };
    // Each changed configuration goes through compile, extract and builder creation, which must
    // agree. The rows sit on both sides of each edge: 4294967294 patterns pass and 4294967295 do
    // not, while captures may go one higher. For separators the raw length counts, before
    // duplicates are dropped: 256 slashes pass and 257 fail, though both name one byte.
    for (const Case &k : cases) {
        xpatternconfig bad = defaults();
        k.change(bad);
        Matcher m(tuzPatternCompileConfig(TUZ_STR_LITERAL("/a"), &bad));
        size_t count;
        // The pattern "/a" has no captures, so a null array with capacity 0 is enough for a match.
        // The count pointer is still required.
        xpatternresult r = tuzPatternExtractConfig(TUZ_STR_LITERAL("/a"), TUZ_STR_LITERAL("/a"), &bad, nullptr, 0, &count);
        xpatternbuilder *b = tuzPatternBuilderCreateConfig(&bad);
        if (!k.message) {
            EXPECT_NE(m, nullptr);
            EXPECT_EQ(r, XPATTERN_MATCH);
            EXPECT_NE(b, nullptr);
            // Builders are raw pointers here and need an explicit free, while Matcher releases its
            // own object.
            tuzPatternBuilderFree(b);
            continue;
        }
        EXPECT_EQ(m, nullptr) << k.message;
        EXPECT_EQ(r, XPATTERN_ERROR);
        EXPECT_EQ(b, nullptr);
        // Builder creation was the last of the three calls, so its error is the current one.
        // Compile and extract are then repeated, each just before its own check, because a later
        // failure replaces the error of an earlier one.
        expectPatternError({XERR_ARGUMENT, XPATTERN_ERROR_CONFIG, k.message, "builder_create"});
        EXPECT_EQ(tuzPatternCompileConfig(TUZ_STR_LITERAL("/a"), &bad), nullptr);
        expectPatternError({XERR_ARGUMENT, XPATTERN_ERROR_CONFIG, k.message, "compile"});
        EXPECT_EQ(tuzPatternExtractConfig(TUZ_STR_LITERAL("/a"), TUZ_STR_LITERAL("/a"), &bad, nullptr, 0, &count),
                  XPATTERN_ERROR);
        expectPatternError({XERR_ARGUMENT, XPATTERN_ERROR_CONFIG, k.message, "extract"});
    }

    xpatternconfig bad = defaults();
    // A view with a size but no data is a plain argument error, kept apart from the configuration
    // errors with their own messages. A null configuration is treated the same way.
    bad.Separators = xstrview{nullptr, 1};
    EXPECT_EQ(tuzPatternCompileConfig(TUZ_STR_LITERAL("/a"), &bad), nullptr);
    expectArgument();
    EXPECT_EQ(tuzPatternCompileConfig(TUZ_STR_LITERAL("/a"), nullptr), nullptr);
    expectArgument();
    EXPECT_EQ(tuzPatternBuilderCreateConfig(nullptr), nullptr);
    expectArgument();

    // The separator set is normalised: distinct bytes in ascending order.
    xpatternconfig set = defaults();
    set.Separators = TUZ_STR_LITERAL("/./-..");
    // This pattern compiles only because the dot is a separator here; otherwise both captures
    // would share one field and be refused. The six configured bytes reduce to three, and ASCII
    // order puts '-' (0x2D) before '.' (0x2E) before '/' (0x2F).
    Matcher m(tuzPatternCompileConfig(TUZ_STR_LITERAL("{name}.{ext}"), &set));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(strOf(tuzPatternSeparators(m.get())), "-./");
}

// Separators cut pattern and text into fields that must agree one by one. A plain capture takes at
// least one byte and stays inside its field, while a tail capture takes the whole rest, separators
// included, and may be empty.
TEST(Pattern, WhatPatternsMatch)
{
    struct Case {
        // The bytes that split fields for this row. With an empty set the whole text is one field,
        // so "{all}" takes "any/thing at.all" with its slash.
        const char *separators;
        std::string pattern, text;
        bool matched;
        std::vector<std::string> captures;
    } cases[] = {
        {"/", "/users/{id}", "/users/42", true, {"42"}},
        {"/", "/users/{id}", "/users/", false, {}},
        {"/", "/users/{id}", "/users/42/", false, {}},
        {"/", "/users/{id}", "/users", false, {}},
        {"/", "/files/{*path}", "/files/", true, {""}},
        {"/", "/files/{*path}", "/files/a/b", true, {"a/b"}},
        {"/", "/files/{*path}", "/files", false, {}},
        {"/", "x{id}.json", "x1.json", true, {"1"}},
        {"/", "x{id}.json", "x.json", false, {}},
        {"/", "x{id}.json", "x.jsonx.json", true, {".jsonx"}},
        {"/", "{a}x{{", "ab", false, {}},
        {"/", "a}}b", "a}b", true, {}},
        {"/", "{{{x}}}", "{v}", true, {"v"}},
        {"/", "{{x}}", "{x}", true, {}},
        {"/", "a//b", "a//b", true, {}},
        {"/", "a//b", "a/b", false, {}},
        {"/", "/{a}/{b}", "/1/2", true, {"1", "2"}},
        {"/", "/{a}/{b}", "//2", false, {}},
        {"/", "", "", true, {}},
        {"/", "", "/", false, {}},
        {"/", "/", "/", true, {}},
        {"/", "{*all}", "", true, {""}},
        {"/", "{*all}", "/x/y/", true, {"/x/y/"}},
        {"/", "ab{x}ba", "abba", false, {}},
        {"/", "ab{x}ba", "ab_ba", true, {"_"}},
        {"/", "ab{x}", "ab", false, {}},
        {"/", "{x}", "a.b", true, {"a.b"}},
        {"/.", "{name}.{ext}", "report.pdf", true, {"report", "pdf"}},
        {"/.", "{name}.{ext}", "report", false, {}},
        {"/.", "{name}.{ext}", "a.b.c", false, {}},
        {"", "{all}", "any/thing at.all", true, {"any/thing at.all"}},
        {"", "{all}", "", false, {}},
        {"", "{*all}", "", true, {""}},
        {"", "v{n}", "v12/3", true, {"12/3"}},
        {"/-._", "{a}-{b}_{c}", "x-y_z", true, {"x", "y", "z"}},
        {"/-._~,", "{a}~{b},{c}", "x~y,z", true, {"x", "y", "z"}},
        {"/-._~,", "{a}~{b},{c}", "x~y,z,", false, {}},
    };
    // Literal text around a capture is fixed at both ends of the field. For "x{id}.json" on the 12
    // bytes of "x.jsonx.json", the prefix takes 1 and the suffix 5, leaving the 6 bytes ".jsonx".
    // For "ab{x}ba" on "abba" the two literals use all 4 bytes, so the capture would be empty and
    // the match fails.
    for (const Case &k : cases) {
        xpatternconfig config = defaults();
        config.Separators = xstrview{k.separators, strlen(k.separators)};
        // Both paths run under this trace, so a failure inside either helper also names the row.
        SCOPED_TRACE("pattern " + k.pattern + " text " + k.text + " separators " + k.separators);
        Outcome direct = extract(k.pattern, k.text, config);
        EXPECT_EQ(direct.matched, k.matched);
        if (k.matched) {
            EXPECT_EQ(direct.captures, k.captures);
        }
        Outcome compiled = compiledMatch(k.pattern, k.text, config);
        EXPECT_EQ(compiled.matched, k.matched);
        if (k.matched) {
            EXPECT_EQ(compiled.captures, k.captures);
        }
    }
}

// The same fault must give the same message and offset through extract, compile, single add and
// batch add. Only the reported function and the pattern index differ: single-pattern calls give no
// index.
TEST(Pattern, ParseErrorsThroughEveryEntryPoint)
{
    struct Case {
        std::string pattern;
        const char *message;
        // Byte offset into the pattern source. Brace, field and tail faults point at a brace, name
        // faults at the first byte of the name. In "/{id}/{*id}" the second capture opens at 6 and
        // its star is at 7, so the repeated name is reported at 8.
        size_t offset;
    } cases[] = {
        {"/a}b", "literal brace must be escaped by doubling it", 2},
        {"/{a}}", "literal brace must be escaped by doubling it", 4},
        {"{{a}", "literal brace must be escaped by doubling it", 3},
        {"/x/{a}{b}", "a pattern field cannot contain multiple captures", 6},
        {"/{a}.{b}", "a pattern field cannot contain multiple captures", 5},
        {"/{*a}{", "a pattern field cannot contain multiple captures", 5},
        {"/{abc", "capture is missing its closing brace", 1},
        {"/{a/b}", "capture is missing its closing brace", 1},
        {"/{a{b}", "capture contains an unexpected brace", 3},
        {"/{}", "capture name is not a valid ASCII identifier", 2},
        {"/{*}", "capture name is not a valid ASCII identifier", 3},
        {"/{1a}", "capture name is not a valid ASCII identifier", 2},
        {"/{a-b}", "capture name is not a valid ASCII identifier", 2},
        {"/{*9}", "capture name is not a valid ASCII identifier", 3},
        {"/{\xC3\xA9}", "capture name is not a valid ASCII identifier", 2},
        {"/files/{*path}/x", "tail capture must occupy the final pattern field", 7},
        {"/files/a{*path}", "tail capture must occupy the final pattern field", 8},
        {"/{*path}b", "tail capture must occupy the final pattern field", 1},
        {"/{*a}/", "tail capture must occupy the final pattern field", 1},
        {"/{id}/{x}/{id}", "capture name is duplicated in the pattern", 11},
        {"/{id}/p{id}s", "capture name is duplicated in the pattern", 8},
        {"/{id}/{*id}", "capture name is duplicated in the pattern", 8},
        // The first fault from the left wins.
        {"/a}/{x}{y}", "literal brace must be escaped by doubling it", 2},
        {"/{x}/{x}/}", "capture name is duplicated in the pattern", 6},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.pattern);
        // The nonzero start value shows that a parse error resets the count to 0.
        size_t count = 7;
        EXPECT_EQ(tuzPatternExtract(sv(k.pattern), TUZ_STR_LITERAL("/a"), nullptr, 0, &count), XPATTERN_ERROR);
        EXPECT_EQ(count, 0u);
        expectPatternError({XERR_VALUE, XPATTERN_ERROR_PATTERN, k.message, "extract", kNone, k.offset});

        // Two sound patterns go first, so the reported index must be 2 and cannot be mistaken for
        // a default of 0.
        std::vector<std::string> set = {"/ok", "/{fine}", k.pattern};
        Matcher m = compileAll(set, defaults());
        EXPECT_EQ(m, nullptr);
        expectPatternError({XERR_VALUE, XPATTERN_ERROR_PATTERN, k.message, "compile", 2, k.offset});

        xpatternbuilder *b = tuzPatternBuilderCreate();
        xpatternspec spec{sv(k.pattern), nullptr, 0, 0};
        EXPECT_EQ(tuzPatternBuilderAdd(b, &spec), XPATTERN_ID_INVALID);
        expectPatternError({XERR_VALUE, XPATTERN_ERROR_PATTERN, k.message, "builder_add", kNone, k.offset});
        std::vector<xpatternspec> batch = specs(set);
        EXPECT_FALSE(tuzPatternBuilderAddMany(b, batch.data(), batch.size(), nullptr));
        expectPatternError({XERR_VALUE, XPATTERN_ERROR_PATTERN, k.message, "builder_add_many", 2, k.offset});
        // The first two entries of the batch were sound, yet the count stays 0: a batch is added
        // whole or not at all. The failed single add left nothing either.
        EXPECT_EQ(tuzPatternBuilderCount(b), 0u);
        tuzPatternBuilderFree(b);
    }

    // Entry flags come before anything else of a pattern.
    xpatternspec flagged[] = {{TUZ_STR_LITERAL("/a"), nullptr, 0, 0}, {TUZ_STR_LITERAL("/}"), nullptr, 0, 4}};
    // The second entry has nonzero flags and also a stray brace in "/}". The flags error is the
    // one reported, with index 1 and no offset, since the text was not the cause.
    EXPECT_EQ(tuzPatternCompileMany(flagged, 2), nullptr);
    expectPatternError({XERR_ARGUMENT, XPATTERN_ERROR_CONFIG, "pattern entry flags must be zero", "compile", 1});
    xpatternspec invalid{xstrview{nullptr, 2}, nullptr, 0, 0};
    EXPECT_EQ(tuzPatternCompileMany(&invalid, 1), nullptr);
    expectArgument();
}

TEST(Pattern, LimitsAtTheirValuesAndOnePast)
{
    xpatternconfig c = defaults();
    // The limit counts source bytes, braces and names included: "/a/{x}" is exactly 6 and
    // "/a/{xy}" is 7.
    c.MaxPatternBytes = 6;
    c.MaxCaptures = 2;
    size_t count;
    xstrview caps[3];
    EXPECT_EQ(tuzPatternExtractConfig(TUZ_STR_LITERAL("/a/{x}"), TUZ_STR_LITERAL("/a/1"), &c, caps, 3, &count),
              XPATTERN_MATCH);
    EXPECT_EQ(tuzPatternExtractConfig(TUZ_STR_LITERAL("/a/{xy}"), TUZ_STR_LITERAL("/a/1"), &c, caps, 3, &count),
              XPATTERN_ERROR);
    expectPatternError({XERR_RANGE, XPATTERN_ERROR_LIMIT, "pattern exceeds its byte limit", "extract"});
    // These sources add up to 15 bytes against a limit of 6, so the limit holds for each pattern
    // and not for the set.
    Matcher ok = compileAll({"/{a}", "/b/{c}", "/abcd"}, c);
    EXPECT_NE(ok, nullptr);
    EXPECT_EQ(compileAll({"/{a}", "/b/{cd}"}, c), nullptr);
    expectPatternError({XERR_RANGE, XPATTERN_ERROR_LIMIT, "pattern exceeds its byte limit", "compile", 1});

    // The byte limit is raised out of the way so that the capture limit of 2, still in force, is
    // what the next patterns meet.
    c.MaxPatternBytes = 100;
    EXPECT_EQ(tuzPatternExtractConfig(TUZ_STR_LITERAL("{a}/{b}"), TUZ_STR_LITERAL("1/2"), &c, caps, 3, &count),
              XPATTERN_MATCH);
    EXPECT_EQ(tuzPatternExtractConfig(TUZ_STR_LITERAL("{a}/{b}/x{c}"), TUZ_STR_LITERAL("1/2/x3"), &c, caps, 3, &count),
              XPATTERN_ERROR);
    // The offset is the start of the field holding the capture that is one too many, not its
    // brace. In "{a}/{b}/x{c}" byte 8 is the 'x' and the brace is at 9; in "{a}/{b}/{*c}" the
    // field opens with the brace, so it is 8 again.
    expectPatternError({XERR_RANGE, XPATTERN_ERROR_LIMIT, "pattern exceeds its capture limit", "extract", kNone, 8});
    EXPECT_EQ(compileAll({"/", "{a}/{b}/{*c}"}, c), nullptr);
    expectPatternError({XERR_RANGE, XPATTERN_ERROR_LIMIT, "pattern exceeds its capture limit", "compile", 1, 8});

    c = defaults();
    c.MaxPatterns = 2;
    EXPECT_NE(compileAll({"/a", "/b"}, c), nullptr);
    // The third pattern is malformed as well, but the size of the set is checked before the
    // patterns are parsed. That is why the error names no pattern and no offset.
    EXPECT_EQ(compileAll({"/a", "/b", "/}"}, c), nullptr);
    expectPatternError({XERR_RANGE, XPATTERN_ERROR_LIMIT, "pattern set exceeds its pattern limit", "compile"});
}

TEST(Pattern, RepeatedNamesPastTheScannerTableAreFound)
{
    // 300 captures; capture 290 repeats capture 10, which the scan still
    // holds, and capture 299 repeats capture 295, which it does not.
    auto build = [](size_t repeatAt) {
        std::string p, text;
        for (size_t i = 0; i < 300; i++) {
            // The capture at repeatAt is named n10 and the last one n295; the others are named by
            // their position. Passing SIZE_MAX never equals a position, so only the late repeat
            // remains.
            size_t name = i == repeatAt ? 10 : (i == 299 ? 295 : i);
            p += "/{n" + std::to_string(name) + "}";
            // The text has one field for each capture, so a repeated name is the only reason for
            // the call to fail.
            text += "/v";
        }
        return std::make_pair(p, text);
    };
    xpatternconfig c = defaults();
    // Exactly the number of captures in the pattern, so the capture limit does not fire before the
    // duplicate is found.
    c.MaxCaptures = 300;
    auto [pattern, text] = build(290);
    // The search starts at capture 289 to skip the first n10, and the closing brace in the search
    // string keeps n100 from matching. Adding one steps over the opening brace to the name.
    size_t offset = pattern.find("{n10}", pattern.find("{n289}")) + 1;
    std::vector<xstrview> caps(300);
    size_t count;
    EXPECT_EQ(tuzPatternExtractConfig(sv(pattern), sv(text), &c, caps.data(), caps.size(), &count), XPATTERN_ERROR);
    EXPECT_EQ(count, 0u);
    expectPatternError({XERR_VALUE, XPATTERN_ERROR_PATTERN, "capture name is duplicated in the pattern", "extract",
                        kNone, offset});
    EXPECT_EQ(compileAll({pattern}, c), nullptr);
    expectPatternError(
        {XERR_VALUE, XPATTERN_ERROR_PATTERN, "capture name is duplicated in the pattern", "compile", 0, offset});

    // Without the early repeat only the late one at capture 299 remains,
    // found once the whole pattern is known to be sound.
    auto late = build(SIZE_MAX);
    // The last n295 in the string is the one at capture 299; the first belongs to capture 295.
    offset = late.first.rfind("{n295}") + 1;
    EXPECT_EQ(tuzPatternExtractConfig(sv(late.first), sv(late.second), &c, caps.data(), caps.size(), &count),
              XPATTERN_ERROR);
    // Unlike the early repeat, which leaves 0, this one is found after the captures have been
    // counted, so the count already holds 300 although the call fails.
    EXPECT_EQ(count, 300u);
    expectPatternError({XERR_VALUE, XPATTERN_ERROR_PATTERN, "capture name is duplicated in the pattern", "extract",
                        kNone, offset});
    EXPECT_EQ(compileAll({"/", late.first}, c), nullptr);
    expectPatternError(
        {XERR_VALUE, XPATTERN_ERROR_PATTERN, "capture name is duplicated in the pattern", "compile", 1, offset});

    // Distinct names: 300 captures come back in order.
    std::string p, t;
    for (size_t i = 0; i < 300; i++) {
        p += "/{n" + std::to_string(i) + "}";
        t += "/" + std::to_string(i);
    }
    // Each name and each value carries its own position, so a shifted or swapped capture would
    // show up in the strings below.
    ASSERT_EQ(tuzPatternExtractConfig(sv(p), sv(t), &c, caps.data(), caps.size(), &count), XPATTERN_MATCH);
    EXPECT_EQ(strOf(caps[299]), "299");
    Matcher m = compileAll({p}, c);
    ASSERT_NE(m, nullptr);
    xpatternmatch match;
    ASSERT_EQ(tuzPatternMatch(m.get(), sv(t), caps.data(), caps.size(), &match), XPATTERN_MATCH);
    EXPECT_EQ(strOf(caps[0]), "0");
    EXPECT_EQ(strOf(caps[299]), "299");
    EXPECT_EQ(tuzPatternCaptureIndex(m.get(), 0, TUZ_STR_LITERAL("n123")), 123u);
}

TEST(Pattern, CaptureCapacity)
{
    size_t count = 0;
    xstrview caps[2];
    EXPECT_EQ(tuzPatternExtract(TUZ_STR_LITERAL("/{a}/{b}"), TUZ_STR_LITERAL("/1/2"), caps, 1, &count), XPATTERN_ERROR);
    // On too little room the call fails but still reports the number needed, so the caller can
    // retry with an array of 2, as the next call does.
    EXPECT_EQ(count, 2u);
    expectPatternError({XERR_RANGE, XPATTERN_ERROR_CAPACITY, "capture output capacity is insufficient", "extract"});
    EXPECT_EQ(tuzPatternExtract(TUZ_STR_LITERAL("/{a}/{b}"), TUZ_STR_LITERAL("/1/2"), caps, 2, &count), XPATTERN_MATCH);

    std::vector<std::string> set = {"/x", "/{a}/{b}"};
    Matcher m = compileAll(set, defaults());
    ASSERT_NE(m, nullptr);
    xpatternmatch match;
    // The match itself succeeds and only the output array is too small. The record therefore still
    // describes the winner: index 1, two captures needed, and the value 101 that compileAll gave
    // it (index plus 100).
    EXPECT_EQ(tuzPatternMatch(m.get(), TUZ_STR_LITERAL("/1/2"), nullptr, 0, &match), XPATTERN_ERROR);
    EXPECT_EQ(match.PatternIndex, 1u);
    EXPECT_EQ(match.CaptureCount, 2u);
    EXPECT_EQ(match.Value, reinterpret_cast<ptr>(101));
    EXPECT_EQ(match.Id, (uint64_t(1) << 32) | 2);
    expectPatternError({XERR_RANGE, XPATTERN_ERROR_CAPACITY, "capture output capacity is insufficient", "match", 1});
    // A winner without captures needs no array.
    EXPECT_EQ(tuzPatternMatch(m.get(), TUZ_STR_LITERAL("/x"), nullptr, 0, &match), XPATTERN_MATCH);
    EXPECT_EQ(match.PatternIndex, 0u);

    // Argument checks; the record is cleared first.
    match.PatternIndex = 5;
    // A null array with a nonzero capacity is refused even though the winner "/x" would store
    // nothing. The stale index 5 must be gone afterwards, so a caller who ignores the error cannot
    // take it for a match.
    EXPECT_EQ(tuzPatternMatch(m.get(), TUZ_STR_LITERAL("/x"), nullptr, 1, &match), XPATTERN_ERROR);
    expectArgument();
    EXPECT_EQ(match.PatternIndex, TUZ_NPOS);
    EXPECT_EQ(tuzPatternMatch(nullptr, TUZ_STR_LITERAL("/x"), caps, 2, &match), XPATTERN_ERROR);
    expectArgument();
    EXPECT_EQ(tuzPatternMatch(m.get(), xstrview{nullptr, 1}, caps, 2, &match), XPATTERN_ERROR);
    expectArgument();
    EXPECT_EQ(tuzPatternMatch(m.get(), TUZ_STR_LITERAL("/x"), caps, 2, nullptr), XPATTERN_ERROR);
    expectArgument();
    EXPECT_EQ(tuzPatternLookup(m.get(), TUZ_STR_LITERAL("/x"), nullptr), XPATTERN_ERROR);
    expectArgument();
    EXPECT_EQ(tuzPatternTest(nullptr, TUZ_STR_LITERAL("/x")), XPATTERN_ERROR);
    expectArgument();
    EXPECT_EQ(tuzPatternExtract(TUZ_STR_LITERAL("/x"), TUZ_STR_LITERAL("/x"), nullptr, 0, nullptr), XPATTERN_ERROR);
    expectArgument();
    EXPECT_EQ(tuzPatternExtract(xstrview{nullptr, 1}, TUZ_STR_LITERAL("/x"), nullptr, 0, &count), XPATTERN_ERROR);
    expectArgument();
    EXPECT_EQ(tuzPatternExtract(TUZ_STR_LITERAL("/x"), TUZ_STR_LITERAL("/x"), nullptr, 1, &count), XPATTERN_ERROR);
    expectArgument();
    EXPECT_EQ(tuzPatternExtractConfig(TUZ_STR_LITERAL("/x"), TUZ_STR_LITERAL("/x"), nullptr, nullptr, 0, &count),
              XPATTERN_ERROR);
    expectArgument();
    // An empty text may come without data.
    EXPECT_EQ(tuzPatternExtract(TUZ_STR_LITERAL("{*t}"), xstrview{nullptr, 0}, caps, 2, &count), XPATTERN_MATCH);
    EXPECT_EQ(caps[0].Size, 0u);
}

TEST(Pattern, PerPatternReaders)
{
    std::vector<std::string> set = {"/users/{id}", "/files/{dir}/{*rest}", "/img{n}.png", "/"};
    Matcher m = compileAll(set, defaults());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(tuzPatternCount(m.get()), 4u);
    // The largest count among the patterns, here from "/files/{dir}/{*rest}". An array of this
    // size is enough whichever pattern wins.
    EXPECT_EQ(tuzPatternMaxCaptureCount(m.get()), 2u);
    EXPECT_EQ(strOf(tuzPatternSeparators(m.get())), "/");
    EXPECT_GT(tuzPatternCompiledBytes(m.get()), 185u);
    for (size_t i = 0; i < set.size(); i++) {
        EXPECT_EQ(strOf(tuzPatternSource(m.get(), i)), set[i]);
        // The stored source is followed by a zero byte that its Size does not count, so the data
        // can also be read as a C string.
        EXPECT_EQ(tuzPatternSource(m.get(), i).Data[set[i].size()], '\0');
        EXPECT_EQ(tuzPatternId(m.get(), i), (uint64_t(1) << 32) | (i + 1));
        EXPECT_EQ(tuzPatternValue(m.get(), i), reinterpret_cast<ptr>(i + 100));
    }
    EXPECT_EQ(tuzPatternCaptureCount(m.get(), 1), 2u);
    EXPECT_EQ(tuzPatternCaptureCount(m.get(), 3), 0u);
    xstrview name;
    ASSERT_TRUE(tuzPatternCaptureName(m.get(), 1, 1, &name));
    EXPECT_EQ(strOf(name), "rest");
    ASSERT_TRUE(tuzPatternCaptureName(m.get(), 2, 0, &name));
    EXPECT_EQ(strOf(name), "n");
    EXPECT_EQ(tuzPatternCaptureIndex(m.get(), 1, TUZ_STR_LITERAL("dir")), 0u);
    EXPECT_EQ(tuzPatternCaptureIndex(m.get(), 1, TUZ_STR_LITERAL("rest")), 1u);
    // An unknown name is an ordinary answer, not a failure: the result is TUZ_NPOS and no error is
    // set, as the check on the current error shows. An empty name without data is treated
    // likewise.
    EXPECT_EQ(tuzPatternCaptureIndex(m.get(), 1, TUZ_STR_LITERAL("id")), TUZ_NPOS);
    EXPECT_EQ(tuzPatternCaptureIndex(m.get(), 1, xstrview{nullptr, 0}), TUZ_NPOS);
    EXPECT_EQ(tuzGetError(), nullptr);

    // Index 4 is one past the last of the four patterns. The readers return an empty, zero or
    // invalid value that could pass for a real answer, such as 0 captures for "/", so the error is
    // what tells them apart.
    EXPECT_EQ(tuzPatternSource(m.get(), 4).Size, 0u);
    expectOutOfRange();
    EXPECT_EQ(tuzPatternId(m.get(), 4), XPATTERN_ID_INVALID);
    expectOutOfRange();
    EXPECT_EQ(tuzPatternValue(m.get(), 4), nullptr);
    expectOutOfRange();
    EXPECT_EQ(tuzPatternCaptureCount(m.get(), 4), 0u);
    expectOutOfRange();
    // Pattern 0 exists but has one capture, so capture index 1 is the value out of range.
    EXPECT_FALSE(tuzPatternCaptureName(m.get(), 0, 1, &name));
    expectOutOfRange();
    EXPECT_FALSE(tuzPatternCaptureName(m.get(), 0, 0, nullptr));
    expectArgument();
    EXPECT_EQ(tuzPatternCaptureIndex(m.get(), 0, xstrview{nullptr, 3}), TUZ_NPOS);
    expectArgument();
    EXPECT_EQ(tuzPatternCount(nullptr), 0u);
    expectArgument();
    EXPECT_EQ(tuzPatternSeparators(nullptr).Size, 0u);
    expectArgument();

    // References: the block lives until the last release.
    xpattern *raw = m.release();
    EXPECT_EQ(tuzPatternRef(raw), raw);
    tuzPatternRelease(raw);
    EXPECT_EQ(tuzPatternCount(raw), 4u);
    tuzPatternRelease(raw);
    // Releasing null is allowed and does nothing, whereas taking a reference on null is an
    // argument error.
    tuzPatternRelease(nullptr);
    EXPECT_EQ(tuzPatternRef(nullptr), nullptr);
    expectArgument();
}

// The pattern index and offset travel as text in the error's data, as key=value items separated by
// semicolons. These hand-built errors check how strictly the readers parse that text.
TEST(Pattern, ErrorDataReaders)
{
    struct Case {
        const char *domain, *data;
        bool hasPattern;
        size_t pattern;
        bool hasOffset;
        size_t offset;
    } cases[] = {
        {"tuz.pattern", "pattern=3;offset=17", true, 3, true, 17},
        {"tuz.pattern", "offset=17", false, 0, true, 17},
        {"tuz.pattern", "pattern=0", true, 0, false, 0},
        {"tuz.pattern", "xoffset=1;offset=2", false, 0, true, 2},
        {"tuz.pattern", "offsets=1", false, 0, false, 0},
        {"tuz.pattern", "offset=", false, 0, false, 0},
        {"tuz.pattern", "offset=;pattern=4", true, 4, false, 0},
        {"tuz.pattern", "offset=1a", false, 0, false, 0},
        {"tuz.pattern", "offset=-1", false, 0, false, 0},
        {"tuz.pattern", "offset= 1", false, 0, false, 0},
        {"tuz.pattern", "pattern=18446744073709551615", true, SIZE_MAX, false, 0},
        {"tuz.pattern", "pattern=18446744073709551616", false, 0, false, 0},
        {"tuz.regex", "offset=3", false, 0, false, 0},
        {"tuz.pattern", "", false, 0, false, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.data);
        // Only the domain and the data vary between rows. An error from another domain yields
        // nothing even when its data has a well-formed offset.
        xerrordesc desc{XERR_VALUE, 1602, 0, k.domain, "compile", "m", k.data, nullptr};
        xerror *e = tuzErrorBuild(&desc);
        ASSERT_NE(e, nullptr);
        size_t value = 99;
        // A key must match a whole item name, so "xoffset" and "offsets" are passed over, and a
        // value must be digits only. The largest accepted number is 18446744073709551615; one more
        // overflows and counts as absent. A bad item does not hide a good one: "offset=;pattern=4"
        // still gives pattern 4.
        EXPECT_EQ(tuzPatternErrorPattern(e, &value), k.hasPattern);
        if (k.hasPattern) {
            EXPECT_EQ(value, k.pattern);
        }
        EXPECT_EQ(tuzPatternErrorOffset(e, &value), k.hasOffset);
        if (k.hasOffset) {
            EXPECT_EQ(value, k.offset);
        }
        // A null output pointer is an argument error for every row, including those with no offset
        // to report.
        EXPECT_FALSE(tuzPatternErrorOffset(e, nullptr));
        expectArgument();
        tuzErrorFree(e);
    }
    size_t value;
    // A null error simply has no offset. This returns false without setting an error, unlike the
    // null output pointer above.
    EXPECT_FALSE(tuzPatternErrorOffset(nullptr, &value));
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(Pattern, AllocationFailuresLeaveNothingBehind)
{
    // The set mixes plain literals, prefixes, suffixes, tails and overlapping fields, so that
    // compiling it takes many allocations.
    std::vector<std::string> set = {"/users/{id}", "/users/me", "/files/{*p}", "/img{n}.png", "/{a}/x", "/b/{c}",
                                    "/a", "/b", "/c", "/d", "/e", "/f", "/{a}-x", "/v{x}w"};
    xmemdebugsnapshot before;
    tuzMemDebugSnapshot(&before);
    int failures = 0;
    // Each pass moves the forced failure one step further into the compile. The loop has no bound
    // of its own: it ends when a compile succeeds or an assertion returns from the test.
    for (uint64_t n = 0;; n++) {
        tuzMemDebugFailAfter(n);
        Matcher m = compileAll(set, defaults());
        // The trigger state is read before the hook is cleared, and the hook is cleared before
        // anything else runs, so the forced failure stays confined to the compile.
        bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        if (m) {
            // Success with a triggered failure would mean that a failed allocation went unnoticed
            // and the matcher may be incomplete.
            ASSERT_FALSE(triggered) << n;
            break;
        }
        ASSERT_TRUE(triggered) << n;
        EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_MEMORY) << tuzErrorMessage(tuzGetError());
        // Empties the error slot so that the next pass can only see its own error.
        tuzClearError();
        failures++;
    }
    // Guards against a hook that never fires, where the first pass would succeed and the test
    // would prove nothing.
    EXPECT_GT(failures, 20);
    xmemdebugsnapshot after;
    tuzMemDebugSnapshot(&after);
    // The matcher of the last pass is already destroyed when the loop ends, so the live count must
    // be back at its starting value. Anything above it was left behind by one of the failed
    // compiles or by the release.
    EXPECT_EQ(after.LiveCount, before.LiveCount);
}
