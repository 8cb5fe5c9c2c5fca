// HTML escaping: both modes, UTF-8 validation, mode errors, the size query,
// small buffers, in-place escaping and the heap form.
#include <tuz/error.h>
#include <tuz/html.h>
#include <tuz/memory.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }

std::string escape(const std::string &in, xhtmlescapemode mode)
{
    size_t n = 0;
    char *s = tuzHtmlEscape(sv(in), mode, &n);
    EXPECT_NE(s, nullptr);
    std::string r = s ? std::string(s, n) : "";
    if (s) {
        EXPECT_EQ(s[n], '\0');
    }
    tuzFree(s);
    return r;
}

TEST(Html, EscapesByMode)
{
    struct Case {
        std::string in, text, attribute;
    } cases[] = {
        {"<a href=\"x\">&", "&lt;a href=\"x\"&gt;&amp;", "&lt;a href=&quot;x&quot;&gt;&amp;"},
        {"it's", "it's", "it&#39;s"},
        {"", "", ""},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(escape(c.in, XHTML_ESCAPE_TEXT), c.text);
        EXPECT_EQ(escape(c.in, XHTML_ESCAPE_ATTRIBUTE), c.attribute);
        size_t n = 0;
        ASSERT_TRUE(tuzHtmlEscapeSize(sv(c.in), XHTML_ESCAPE_ATTRIBUTE, &n));
        EXPECT_EQ(n, c.attribute.size());
    }
}

TEST(Html, RefusesInvalidUtf8AndModes)
{
    const char *bad[] = {"\xc3\x28", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "abc\xe2\x82", "\xff"};
    for (const char *b : bad) {
        size_t n = 77;
        char out[32];
        std::memset(out, '#', sizeof out);
        EXPECT_FALSE(tuzHtmlEscapeWrite(xstrview{b, std::strlen(b)}, XHTML_ESCAPE_TEXT, out, sizeof out, &n));
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(tuzErrorKind(e), XERR_VALUE);
        EXPECT_STREQ(tuzErrorDomain(e), "tuz.html");
        EXPECT_EQ(tuzErrorCode(e), XHTML_ERROR_UTF8);
        EXPECT_STREQ(tuzErrorMessage(e), "HTML text is not valid UTF-8");
        tuzClearError();
        EXPECT_EQ(n, 77u);
        EXPECT_EQ(out[0], '#');
    }
    size_t n = 0;
    EXPECT_FALSE(tuzHtmlEscapeSize(TUZ_STR_LITERAL("x"), (xhtmlescapemode)2, &n));
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_EQ(tuzErrorCode(tuzGetError()), XHTML_ERROR_MODE);
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "invalid HTML escape mode");
    EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "html-escape");
    tuzClearError();
    EXPECT_FALSE(tuzHtmlEscapeSize(TUZ_STR_LITERAL("x"), XHTML_ESCAPE_TEXT, nullptr));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
}

TEST(Html, BufferContractAndInPlace)
{
    char buf[6] = "&";
    size_t n = 0;
    EXPECT_FALSE(tuzHtmlEscapeWrite(xstrview{buf, 1}, XHTML_ESCAPE_TEXT, buf, 5, &n));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_RANGE);
    tuzClearError();
    EXPECT_STREQ(buf, "&");
    ASSERT_TRUE(tuzHtmlEscapeWrite(xstrview{buf, 1}, XHTML_ESCAPE_TEXT, buf, 6, &n));
    EXPECT_STREQ(buf, "&amp;");
    EXPECT_EQ(n, 5u);

    n = 0;
    ASSERT_TRUE(tuzHtmlEscapeWrite(TUZ_STR_LITERAL("<>"), XHTML_ESCAPE_TEXT, nullptr, 0, &n));
    EXPECT_EQ(n, 8u);

    char text[32] = "a<b>c";
    EXPECT_FALSE(tuzHtmlEscapeWrite(xstrview{text, 5}, XHTML_ESCAPE_TEXT, text + 1, 20, &n));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
    ASSERT_TRUE(tuzHtmlEscapeWrite(xstrview{text, 5}, XHTML_ESCAPE_TEXT, text, sizeof text, &n));
    EXPECT_STREQ(text, "a&lt;b&gt;c");
}

} // namespace
