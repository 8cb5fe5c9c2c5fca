// Small helpers the regex tests share: views of std::string, printable
// bytes for failure messages, and checks of the current "tuz.regex" error.
#ifndef TUZ_TESTS_REGEX_TEST_UTIL_H
#define TUZ_TESTS_REGEX_TEST_UTIL_H

#include <tuz/error.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace regex_test {

inline xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }

/* Bytes as text, with \xNN for everything outside printable ASCII. */
inline std::string show(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        char buf[8];
        snprintf(buf, sizeof buf, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
        out += buf;
    }
    return out;
}

/* Checks and clears the current error. */
inline void expectRegexError(xerrkind kind, int32_t code, const char *message, const char *operation = nullptr)
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorKind(e), kind);
    EXPECT_STREQ(tuzErrorDomain(e), "tuz.regex");
    EXPECT_EQ(tuzErrorCode(e), code);
    EXPECT_STREQ(tuzErrorMessage(e), message);
    if (operation) {
        EXPECT_STREQ(tuzErrorOperation(e), operation);
    }
    tuzClearError();
}

inline void expectArgument() { expectRegexError(XERR_ARGUMENT, 0, "invalid argument"); }

}  // namespace regex_test

#endif
