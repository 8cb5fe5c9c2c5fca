// HTTP parameters: quoted strings, the name/value reader as parameters and
// directives, decoded values and their cursor, the parameter writer, a host
// inside a parameter, quality values and weighted tokens.
#include <tuz/http.h>

#include "http_test_util.h"

namespace {

TEST(HttpQuoted, ValidReadWrite)
{
    struct Case {
        const char *quoted;
        bool ok;
        const char *decoded;
    } cases[] = {
        {"\"\"", true, ""},
        {"\"abc\"", true, "abc"},
        {"\"a\\\"b\\\\c\"", true, "a\"b\\c"},
        {"\"tab\there \xFF\"", true, "tab\there \xFF"},
        {"\"\\x\"", true, "x"},
        {"\"", false, nullptr},
        {"abc", false, nullptr},
        {"\"abc", false, nullptr},
        {"\"ab\\\"", false, nullptr},  // the escape takes the closing quote
        {"\"a\"b\"", false, nullptr},  // an inner quote
        {"\"a\x01\"", false, nullptr}, // control byte
        {"\"a\\\x7F\"", false, nullptr},
        {"\"a\"x", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(tuzHttpQuotedValid(sv(c.quoted)), c.ok);
        if (c.ok) {
            expectWrites([&](void *o, size_t cap, size_t *s) { return tuzHttpQuotedRead(sv(c.quoted), o, cap, s); },
                         c.decoded);
        } else {
            expectValue();
            expectRefuses([&](void *o, size_t cap, size_t *s) { return tuzHttpQuotedRead(sv(c.quoted), o, cap, s); },
                          expectValue);
        }
    }
    expectWrites([](void *o, size_t c, size_t *s) { return tuzHttpQuotedWrite(sv("a\"b\\c d"), o, c, s); },
                 "\"a\\\"b\\\\c d\"");
    expectWrites([](void *o, size_t c, size_t *s) { return tuzHttpQuotedWrite(sv(""), o, c, s); }, "\"\"");
    expectRefuses([](void *o, size_t c, size_t *s) { return tuzHttpQuotedWrite(sv("a\r\nb"), o, c, s); }, expectValue);
    // What the writer produces the reader takes back.
    std::string all;
    for (int b = 0; b < 256; ++b)
        if (b == '\t' || (b >= 0x20 && b != 0x7F))
            all.push_back(char(b));
    size_t n = 0;
    char *q = tuzHttpQuotedBuild(sv(all), &n);
    ASSERT_NE(q, nullptr);
    std::vector<char> back(all.size());
    size_t m = 0;
    ASSERT_TRUE(tuzHttpQuotedRead(xstrview{q, n}, back.data(), back.size(), &m));
    EXPECT_EQ(std::string(back.data(), m), all);
    tuzFree(q);
}

// Members of a list read with the general reader; "!" marks ERROR, after
// which the offset must be unchanged and the record cleared.
std::vector<std::string> members(const std::string &list, char sep, bool ignoreEmpty)
{
    std::vector<std::string> out;
    size_t offset = 0;
    for (;;) {
        Unaligned<rimoparam> p;
        p.set(rimoparam{sv("junk"), sv("junk"), 7});
        size_t before = offset;
        rimonext r = tuzHttpNameValueNext(sv(list), &offset, p.at(), sep, ignoreEmpty);
        rimoparam got = p.get();
        if (r == RIMO_NEXT_END) {
            EXPECT_EQ(offset, list.size());
            return out;
        }
        if (r == RIMO_NEXT_ERROR) {
            expectValue();
            EXPECT_EQ(offset, before);
            EXPECT_EQ(got.Name.Data, nullptr);
            EXPECT_EQ(got.Flags, 0u);
            out.push_back("!");
            return out;
        }
        std::string m = text(got.Name);
        if (got.Flags & RIMO_PARAM_HAS_VALUE)
            m += (got.Flags & RIMO_PARAM_QUOTED ? "=q:" : "=") + text(got.Value);
        out.push_back(m);
    }
}

TEST(HttpParam, ParametersAndDirectives)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(members("charset=utf-8", ';', false), V({"charset=utf-8"}));
    EXPECT_EQ(members(" a = 1 ;b= \"x;y\\\"z\" ; c", ';', false), V({"a=1", "b=q:x;y\\\"z", "c"}));
    EXPECT_EQ(members("charset=utf-8;", ';', false), V({"!"}));
    EXPECT_EQ(members("a=1; ", ';', false), V({"!"}));
    EXPECT_EQ(members("a=1;;b=2", ';', false), V({"!"}));
    EXPECT_EQ(members(";a=1", ';', false), V({"!"}));
    EXPECT_EQ(members("a=", ';', false), V({"!"}));
    EXPECT_EQ(members("a= ;", ';', false), V({"!"}));
    EXPECT_EQ(members("a=\"open", ';', false), V({"!"}));
    EXPECT_EQ(members("a b", ';', false), V({"!"}));
    EXPECT_EQ(members("a=1 b", ';', false), V({"!"}));
    EXPECT_EQ(members("a=x\"y\"", ';', false), V({"!"}));
    EXPECT_EQ(members("", ';', false), V({}));
    // Directives: ',' separates and empty members are skipped.
    EXPECT_EQ(members("charset=utf-8,", ',', true), V({"charset=utf-8"}));
    EXPECT_EQ(members(" , no-cache, max-age=0 ,, private=\"a, b\",", ',', true),
              V({"no-cache", "max-age=0", "private=q:a, b"}));
    EXPECT_EQ(members("a;b", ',', true), V({"!"}));

    size_t offset = 0;
    rimoparam p;
    EXPECT_EQ(tuzHttpNameValueNext(sv("a"), &offset, &p, ':', false), RIMO_NEXT_ERROR);
    expectArgument();
    EXPECT_EQ(tuzHttpParamNext(sv(" a=1"), &offset, &p), RIMO_NEXT_ITEM);
    EXPECT_EQ(text(p.Value), "1");
    offset = 0;
    EXPECT_EQ(tuzHttpDirectiveNext(sv(",,x"), &offset, &p), RIMO_NEXT_ITEM);
    EXPECT_EQ(text(p.Name), "x");

    size_t n = 9;
    EXPECT_TRUE(tuzHttpParamCount(sv("a=1; b; c=\"\""), &n));
    EXPECT_EQ(n, 3u);
    EXPECT_FALSE(tuzHttpParamCount(sv("a=1;"), &n));
    expectValue();
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(tuzHttpDirectiveCount(sv(", ,"), &n));
    EXPECT_EQ(n, 0u);

    EXPECT_EQ(tuzHttpParamFind(sv("A=1; b=2; a=3"), sv("a"), &p), RIMO_NEXT_ITEM);
    EXPECT_EQ(text(p.Value), "1");
    EXPECT_EQ(tuzHttpParamFind(sv("a=1; b=2"), sv("c"), &p), RIMO_NEXT_END);
    EXPECT_EQ(p.Name.Data, nullptr);
    // A syntax error after the match still fails.
    EXPECT_EQ(tuzHttpDirectiveFind(sv("a=1, b c"), sv("a"), &p), RIMO_NEXT_ERROR);
    expectValue();
    EXPECT_EQ(tuzHttpDirectiveFind(sv("a=1"), sv("a b"), &p), RIMO_NEXT_ERROR);
    expectValue();
}

std::string decoded(const rimoparam &p)
{
    std::vector<char> buf(p.Value.Size + 1);
    size_t n = 0;
    if (!tuzHttpParamValueWrite(&p, buf.data(), buf.size(), &n))
        return "!";
    // The byte cursor yields the same bytes.
    Unaligned<rimoparamvaluecursor> c;
    tuzHttpParamValueCursorInit(c.at());
    std::string bytes;
    uint8 b;
    rimonext r;
    while ((r = tuzHttpParamValueNext(&p, c.at(), &b)) == RIMO_NEXT_ITEM)
        bytes.push_back(char(b));
    EXPECT_EQ(r, RIMO_NEXT_END);
    EXPECT_EQ(bytes, std::string(buf.data(), n));
    return bytes;
}

TEST(HttpParam, DecodedValues)
{
    const uint32 q = RIMO_PARAM_HAS_VALUE | RIMO_PARAM_QUOTED;
    rimoparam token{sv("a"), sv("utf-8"), RIMO_PARAM_HAS_VALUE};
    rimoparam quoted{sv("a"), sv("x\\\"y"), q};
    rimoparam escapedToken{sv("a"), sv("ut\\f-8"), q};
    rimoparam empty{sv("a"), sv(""), q};
    rimoparam spaced{sv("a"), sv("a b"), q};
    rimoparam bare{sv("a"), sv(""), RIMO_PARAM_NONE};
    rimoparam broken{sv("a"), sv("x\\"), q};
    rimoparam badToken{sv("a"), sv("a b"), RIMO_PARAM_HAS_VALUE};

    EXPECT_EQ(decoded(token), "utf-8");
    EXPECT_EQ(decoded(quoted), "x\"y");
    EXPECT_EQ(decoded(escapedToken), "utf-8");
    EXPECT_EQ(decoded(empty), "");
    EXPECT_EQ(decoded(bare), "!");
    expectArgument();
    EXPECT_EQ(decoded(broken), "!");
    expectValue();
    EXPECT_EQ(decoded(badToken), "!");
    expectValue();

    tuzSetErrorKind(XERR_STATE); // the predicates leave the current error alone
    EXPECT_TRUE(tuzHttpParamTokenValid(&token));
    EXPECT_TRUE(tuzHttpParamTokenValid(&escapedToken));
    EXPECT_FALSE(tuzHttpParamTokenValid(&empty));
    EXPECT_FALSE(tuzHttpParamTokenValid(&spaced));
    EXPECT_FALSE(tuzHttpParamTokenValid(&bare));
    EXPECT_FALSE(tuzHttpParamTokenValid(&broken));
    EXPECT_FALSE(tuzHttpParamTokenValid(nullptr));
    EXPECT_TRUE(tuzHttpParamTokenEqual(&escapedToken, sv("UTF-8")));
    EXPECT_FALSE(tuzHttpParamTokenEqual(&escapedToken, sv("utf-")));
    EXPECT_FALSE(tuzHttpParamTokenEqual(&escapedToken, sv("utf-80")));
    EXPECT_FALSE(tuzHttpParamTokenEqual(&spaced, sv("a b")));
    expectState();

    // The byte cursor binds to the record and its value.
    rimoparamvaluecursor c;
    uint8 b;
    tuzHttpParamValueCursorInit(&c);
    ASSERT_EQ(tuzHttpParamValueNext(&quoted, &c, &b), RIMO_NEXT_ITEM);
    rimoparam copy = quoted;
    EXPECT_EQ(tuzHttpParamValueNext(&copy, &c, &b), RIMO_NEXT_ERROR);
    expectArgument();
    quoted.Flags = RIMO_PARAM_HAS_VALUE;
    EXPECT_EQ(tuzHttpParamValueNext(&quoted, &c, &b), RIMO_NEXT_ERROR);
    expectArgument();
    // An offset moved onto the last byte of a trailing escape pair.
    rimoparam pair{sv("a"), sv("a\\\\"), q};
    tuzHttpParamValueCursorInit(&c);
    ASSERT_EQ(tuzHttpParamValueNext(&pair, &c, &b), RIMO_NEXT_ITEM);
    c.Offset = 2;
    EXPECT_EQ(tuzHttpParamValueNext(&pair, &c, &b), RIMO_NEXT_ERROR);
    expectArgument();
}

TEST(HttpParam, Writer)
{
    const uint32 q = RIMO_PARAM_HAS_VALUE | RIMO_PARAM_QUOTED;
    auto writes = [](const char *name, const char *value, uint32 flags) {
        return [=](void *o, size_t c, size_t *s) { return tuzHttpParamWrite(sv(name), sv(value), flags, o, c, s); };
    };
    expectWrites(writes("charset", "utf-8", RIMO_PARAM_HAS_VALUE), "charset=utf-8");
    expectWrites(writes("secure", "", RIMO_PARAM_NONE), "secure");
    expectWrites(writes("name", "", q), "name=\"\"");
    expectWrites(writes("title", "a \"b\"", q), "title=\"a \\\"b\\\"\"");
    expectRefuses(writes("a", "b", RIMO_PARAM_QUOTED), expectArgument);
    expectRefuses(writes("a", "b", 4), expectArgument);
    expectRefuses(writes("a", "b", RIMO_PARAM_NONE), expectArgument);
    expectRefuses(writes("a b", "", RIMO_PARAM_NONE), expectValue);
    expectRefuses(writes("a", "b c", RIMO_PARAM_HAS_VALUE), expectValue);
    expectRefuses(writes("a", "", RIMO_PARAM_HAS_VALUE), expectValue);
    expectRefuses(writes("a", "\x7F", q), expectValue);

    size_t n = 0;
    char *t = tuzHttpParamBuild(sv("q"), sv("0.5"), RIMO_PARAM_HAS_VALUE, &n);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "q=0.5");
    EXPECT_EQ(n, 5u);
    tuzFree(t);
    // Written parameters read back to the same decoded value.
    std::string value = "a;b\\c\"d";
    t = tuzHttpParamBuild(sv("x"), sv(value), q, &n);
    ASSERT_NE(t, nullptr);
    rimoparam p;
    ASSERT_EQ(tuzHttpParamFind(xstrview{t, n}, sv("x"), &p), RIMO_NEXT_ITEM);
    EXPECT_EQ(decoded(p), value);
    tuzFree(t);
}

TEST(HttpParam, HostValue)
{
    const uint32 q = RIMO_PARAM_HAS_VALUE | RIMO_PARAM_QUOTED;
    struct Case {
        const char *value;
        uint32 flags;
        bool ok;
    } cases[] = {
        {"example.com", RIMO_PARAM_HAS_VALUE, true},
        {"example.com:8080", q, true},
        {"[::1]:", q, true},
        {"[::1]", q, true},
        {"[v1.x:y]:80", q, true},
        {"", q, true},
        {"%41b", q, true},
        {"\\e\\x\\a\\m\\p\\l\\e", q, true},
        {"[\\:\\:1]", q, true},
        {"user@host", q, false},
        {"[]", q, false},
        {"[::1", q, false},
        {"[::1]x", q, false},
        {"[::1%eth0]", q, false},
        {"[1:2:3:4:5:6:7:8:9]", q, false},
        {"[0000:0000:0000:0000:0000:0000:255.255.255.2550]", q, false},
        {"[v1.]", q, false},
        {"[vx.a]", q, false},
        {"a:b", q, false},
        {"%4", q, false},
        {"a b", q, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        rimoparam p{sv("host"), sv(c.value), c.flags};
        EXPECT_EQ(tuzHttpParamHostValid(&p), c.ok);
        if (!c.ok)
            expectValue();
    }
    rimoparam bare{sv("host"), sv(""), RIMO_PARAM_NONE};
    EXPECT_FALSE(tuzHttpParamHostValid(&bare));
    expectValue();
    expectNoError();
}

TEST(HttpQuality, Table)
{
    struct Case {
        const char *text;
        int quality; // -1: refused
    } cases[] = {
        {"0", 0},      {"0.", 0},      {"0.5", 500},  {"0.05", 50},  {"0.123", 123}, {"0.999", 999},
        {" 1 ", 1000}, {"1.", 1000},   {"1.000", 1000}, {"1.001", -1}, {"0.1234", -1}, {"1.5", -1},
        {"2", -1},     {"-0", -1},     {"+1", -1},    {"", -1},      {".5", -1},     {"0,5", -1},
        {"00", -1},    {"0.5x", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Unaligned<uint16> q;
        q.set(777);
        EXPECT_EQ(tuzHttpQualityParse(sv(c.text), q.at()), c.quality >= 0);
        EXPECT_EQ(q.get(), c.quality >= 0 ? c.quality : 0);
        if (c.quality < 0)
            expectValue();
    }
}

TEST(HttpWeighted, Table)
{
    struct Case {
        const char *list;
        std::vector<std::string> want; // "token/quality", "!" for ERROR
    } cases[] = {
        {"gzip;q=0.5, deflate", {"gzip/500", "deflate/1000"}},
        {" , br ; Q=0 ,,identity; q=1.0", {"br/0", "identity/1000"}},
        {"gzip;level=1", {"!"}},
        {"gzip;q", {"!"}},
        {"gzip;q =0.5", {"!"}},
        {"gzip;q=0.5;x=1", {"!"}},
        {"gzip;q=2", {"!"}},
        {"gzip;q=", {"!"}},
        {"a, b c", {"a/1000", "!"}},
        {"", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        std::string list = c.list;
        std::vector<std::string> got;
        size_t offset = 0;
        for (;;) {
            rimoweightedtoken item{sv("x"), 5};
            size_t before = offset;
            rimonext r = tuzHttpWeightedTokenNext(sv(list), &offset, &item);
            if (r == RIMO_NEXT_END) {
                EXPECT_EQ(offset, list.size());
                break;
            }
            if (r == RIMO_NEXT_ERROR) {
                expectValue();
                EXPECT_EQ(offset, before);
                EXPECT_EQ(item.Token.Data, nullptr);
                EXPECT_EQ(item.Quality, 0);
                got.push_back("!");
                break;
            }
            got.push_back(text(item.Token) + "/" + std::to_string(item.Quality));
        }
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
