// Helpers the route-pattern tests share: views of std::string, checks of the
// current "tuz.pattern" error with its data, and owning wrappers.
#ifndef TUZ_TESTS_PATTERN_TEST_UTIL_H
#define TUZ_TESTS_PATTERN_TEST_UTIL_H

#include <tuz/error.h>
#include <tuz/pattern.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace pattern_test {

inline xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }
inline std::string strOf(xstrview v) { return std::string(v.Data ? v.Data : "", v.Size); }

inline constexpr size_t kNone = SIZE_MAX;

struct Want {
    xerrkind kind;
    int32_t code;
    const char *message;
    const char *operation = nullptr;  // checked when code != 0
    size_t pattern = kNone;           // "pattern=" in the data, kNone: absent
    size_t offset = kNone;            // "offset=" in the data, kNone: absent
};

/* Checks and clears the current error. */
inline void expectPatternError(const Want &want)
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr) << "no current error, expected " << want.message;
    EXPECT_EQ(tuzErrorKind(e), want.kind) << tuzErrorMessage(e);
    EXPECT_STREQ(tuzErrorDomain(e), "tuz.pattern");
    EXPECT_EQ(tuzErrorCode(e), want.code);
    EXPECT_STREQ(tuzErrorMessage(e), want.message);
    if (want.code) {
        EXPECT_STREQ(tuzErrorOperation(e), want.operation);
    } else {
        EXPECT_STREQ(tuzErrorOperation(e), "");
    }
    size_t value = 0;
    bool has = tuzPatternErrorPattern(e, &value);
    EXPECT_EQ(has, want.pattern != kNone) << tuzErrorData(e);
    if (has) {
        EXPECT_EQ(value, want.pattern) << tuzErrorData(e);
    }
    has = tuzPatternErrorOffset(e, &value);
    EXPECT_EQ(has, want.offset != kNone) << tuzErrorData(e);
    if (has) {
        EXPECT_EQ(value, want.offset) << tuzErrorData(e);
    }
    tuzClearError();
}

inline void expectArgument() { expectPatternError({XERR_ARGUMENT, 0, "invalid argument"}); }
inline void expectState() { expectPatternError({XERR_STATE, 0, "invalid state"}); }
inline void expectOutOfRange() { expectPatternError({XERR_RANGE, 0, "value out of range"}); }

inline xpatternconfig defaults()
{
    xpatternconfig c;
    tuzPatternConfigInit(&c);
    return c;
}

struct Release {
    void operator()(xpattern *p) const { tuzPatternRelease(p); }
};
using Matcher = std::unique_ptr<xpattern, Release>;

/* Pattern entries over strings the caller keeps alive. */
inline std::vector<xpatternspec> specs(const std::vector<std::string> &patterns, const std::vector<int32_t> &priorities = {})
{
    std::vector<xpatternspec> out;
    for (size_t i = 0; i < patterns.size(); i++)
        out.push_back(xpatternspec{sv(patterns[i]), reinterpret_cast<ptr>(i + 100),
                                   i < priorities.size() ? priorities[i] : 0, 0});
    return out;
}

inline Matcher compileAll(const std::vector<std::string> &patterns, const xpatternconfig &config,
                          const std::vector<int32_t> &priorities = {})
{
    std::vector<xpatternspec> s = specs(patterns, priorities);
    return Matcher(tuzPatternCompileManyConfig(s.data(), s.size(), &config));
}

}  // namespace pattern_test

#endif
