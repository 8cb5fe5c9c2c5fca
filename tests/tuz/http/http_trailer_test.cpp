// Trailer fields: the forbidden names, section checks, the Trailer
// declaration and the Trailer value writer.
#include <tuz/http_trailer.h>

#include <cctype>

#include "http_test_util.h"

namespace {

TEST(HttpTrailer, ForbiddenNames)
{
    const char *forbidden[] = {
        "age", "authorization", "cache-control", "connection", "content-encoding", "content-language",
        "content-length", "content-location", "content-range", "content-type", "cookie", "date", "expect",
        "expires", "host", "if-match", "if-modified-since", "if-none-match", "if-range", "if-unmodified-since",
        "keep-alive", "location", "max-forwards", "pragma", "proxy-authenticate", "proxy-authorization",
        "proxy-connection", "range", "retry-after", "set-cookie", "te", "trailer", "transfer-encoding",
        "upgrade", "vary", "warning", "www-authenticate"};
    for (const char *name : forbidden) {
        std::string upper = name;
        for (char &ch : upper)
            ch = char(toupper(ch));
        EXPECT_FALSE(tuzHttpTrailerNameValid(sv(name))) << name;
        expectValue();
        EXPECT_FALSE(tuzHttpTrailerNameValid(sv(upper))) << upper;
        expectValue();
    }
    for (const char *name : {"x-checksum", "Server-Timing", "ages", "t", "digest"})
        EXPECT_TRUE(tuzHttpTrailerNameValid(sv(name))) << name;
    EXPECT_FALSE(tuzHttpTrailerNameValid(sv("x y")));
    expectValue();
}

TEST(HttpTrailer, SectionDeclarationAndWriter)
{
    Fields ok{{"X-A", "1"}, {"x-a", "2"}, {"X-B", ""}};
    EXPECT_TRUE(tuzHttpTrailerSectionValid(ok.data(), ok.size()));
    expectWrites([&](void *o, size_t c, size_t *s) { return tuzHttpTrailerNamesWrite(ok.data(), ok.size(), o, c, s); },
                 "X-A, X-B");
    expectWrites([&](void *o, size_t c, size_t *s) { return tuzHttpTrailerNamesWrite(nullptr, 0, o, c, s); }, "");
    Fields length{{"X-A", "1"}, {"Content-Length", "5"}}, badValue{{"X-A", "a\nb"}};
    for (const Fields *bad : {&length, &badValue}) {
        EXPECT_FALSE(tuzHttpTrailerSectionValid(bad->data(), bad->size()));
        expectValue();
        expectRefuses([&](void *o, size_t c, size_t *s) { return tuzHttpTrailerNamesWrite(bad->data(), bad->size(), o, c, s); },
                      expectValue);
    }
    size_t n = 0;
    char *t = tuzHttpTrailerNamesBuild(ok.data(), ok.size(), &n);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "X-A, X-B");
    tuzFree(t);

    Fields declared{{"Trailer", "X-Checksum, Server-Timing"}, {"Host", "h"}, {"trailer", "x-b"}};
    EXPECT_TRUE(tuzHttpTrailerCount(declared.data(), declared.size(), &n));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(tuzHttpTrailerFind(declared.data(), declared.size(), sv("server-timing")), RIMO_NEXT_ITEM);
    EXPECT_EQ(tuzHttpTrailerFind(declared.data(), declared.size(), sv("X-Other")), RIMO_NEXT_END);
    expectNoError();
    EXPECT_EQ(tuzHttpTrailerFind(declared.data(), declared.size(), sv("Content-Length")), RIMO_NEXT_ERROR);
    expectValue();
    Fields forbidden{{"Trailer", "X-A, Content-Length"}}, malformed{{"Trailer", "X-A X-B"}};
    for (const Fields *bad : {&forbidden, &malformed}) {
        n = 5;
        EXPECT_FALSE(tuzHttpTrailerCount(bad->data(), bad->size(), &n));
        expectValue();
        EXPECT_EQ(n, 0u);
    }
    EXPECT_EQ(tuzHttpTrailerFind(malformed.data(), malformed.size(), sv("X-A")), RIMO_NEXT_ERROR);
    expectValue();
}

}  // namespace
