// HTTP tokens and fields: byte classes against node's verdicts, the token
// reader and list splitter, token lists, field lines and blocks, writers,
// lookups, the token cursor over repeated fields and Content-Length.
#include <tuz/http.h>

#include <fstream>
#include <sstream>

#include "http_test_util.h"

namespace {

struct NodeVerdict {
    int byte;
    bool name, value;
};

std::vector<NodeVerdict> nodeVerdicts()
{
    std::ifstream in(std::string(NUVO_SOURCE_DIR) + "/tests/tuz/http/fixtures/node_field_bytes.txt");
    std::vector<NodeVerdict> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        int b, n, v;
        ls >> b >> n >> v;
        out.push_back({b, n == 1, v == 1});
    }
    return out;
}

TEST(HttpBytes, AgreeWithNodeOnEveryByte)
{
    std::vector<NodeVerdict> verdicts = nodeVerdicts();
    ASSERT_EQ(verdicts.size(), 256u);
    for (const NodeVerdict &v : verdicts) {
        SCOPED_TRACE(v.byte);
        char c = char(v.byte);
        EXPECT_EQ(tuzHttpTokenChar(uint8(v.byte)), v.name);
        EXPECT_EQ(tuzHttpTokenValid(xstrview{&c, 1}), v.name);
        // The byte at every position of texts long enough for the wide scan.
        for (size_t len : {1, 15, 16, 17, 33, 70})
            for (size_t at = 0; at < len; ++at) {
                std::string t(len, 'a');
                t[at] = c;
                ASSERT_EQ(tuzHttpFieldValueValid(sv(t)), v.value) << len << " " << at;
                ASSERT_EQ(tuzHttpTokenValid(sv(t)), v.name) << len << " " << at;
            }
    }
    expectNoError();
    EXPECT_TRUE(tuzHttpFieldValueValid(sv("")));
    EXPECT_FALSE(tuzHttpTokenValid(sv("")));
    EXPECT_FALSE(tuzHttpFieldValueValid(xstrview{nullptr, 1}));
    expectArgument();
}

TEST(HttpToken, EqualityTrimAndExactViews)
{
    EXPECT_TRUE(tuzHttpTokenEqual(sv("Content-Length"), sv("content-LENGTH")));
    EXPECT_FALSE(tuzHttpTokenEqual(sv("abc"), sv("abcd")));
    // Folding is ASCII only: 0xC1 and 0xE1 differ.
    EXPECT_FALSE(tuzHttpTokenEqual(sv("\xC1"), sv("\xE1")));
    EXPECT_TRUE(tuzHttpFieldNameEqual(sv("X-A"), sv("x-a")));
    EXPECT_TRUE(tuzHttpViewEqual(sv("chat"), sv("chat")));
    EXPECT_FALSE(tuzHttpViewEqual(sv("chat"), sv("Chat")));
    EXPECT_TRUE(tuzHttpViewEqual(xstrview{nullptr, 0}, sv("")));
    EXPECT_EQ(text(tuzHttpOwsTrim(sv(" \t a b\t "))), "a b");
    EXPECT_EQ(text(tuzHttpOwsTrim(sv(" \r\n"))), "\r\n");
    expectNoError();
    EXPECT_FALSE(tuzHttpTokenEqual(xstrview{nullptr, 2}, sv("ab")));
    expectArgument();
    xstrview empty = tuzHttpOwsTrim(xstrview{nullptr, 3});
    EXPECT_EQ(empty.Data, nullptr);
    EXPECT_EQ(empty.Size, 0u);
    expectArgument();
}

// Runs the token reader over a list; "!" marks an error (offset unchanged).
std::vector<std::string> tokens(const std::string &list)
{
    std::vector<std::string> out;
    size_t offset = 0;
    for (;;) {
        xstrview t{"x", 1};
        size_t before = offset;
        rimonext r = tuzHttpTokenNext(sv(list), &offset, &t);
        if (r == RIMO_NEXT_END) {
            EXPECT_EQ(offset, list.size());
            return out;
        }
        if (r == RIMO_NEXT_ERROR) {
            EXPECT_EQ(offset, before);
            EXPECT_EQ(t.Data, nullptr);
            expectValue();
            out.push_back("!");
            return out;
        }
        out.push_back(text(t));
    }
}

TEST(HttpToken, ReaderTable)
{
    struct Case {
        const char *list;
        std::vector<std::string> want;
    } cases[] = {
        {"a, , b", {"a", "b"}},
        {" ,a,,\t,b , ", {"a", "b"}},
        {", ,\t,", {}},
        {"", {}},
        {"keep-alive, Upgrade", {"keep-alive", "Upgrade"}},
        {"a b", {"!"}},
        {"a, b c", {"a", "!"}},
        {"a;q=1", {"!"}},
        {"\"a\"", {"!"}},
        {"a,\x80", {"a", "!"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(tokens(c.list), c.want);
    }
    size_t offset = 4;
    xstrview t;
    EXPECT_EQ(tuzHttpTokenNext(sv("abc"), &offset, &t), RIMO_NEXT_ERROR);
    expectArgument();
    EXPECT_EQ(offset, 4u);
    std::string list = "abc";
    EXPECT_EQ(tuzHttpTokenNext(sv(list), reinterpret_cast<size_t *>(list.data()), &t), RIMO_NEXT_ERROR);
    expectArgument();
}

TEST(HttpList, SplitterKeepsQuotedCommasAndTrims)
{
    struct Case {
        const char *value;
        std::vector<std::string> want;
    } cases[] = {
        {"a=\"x, y\" ,  b", {"a=\"x, y\"", "b"}},
        {" , one ,, two\t,", {"one", "two"}},
        {"q=\"a\\\",b\", c", {"q=\"a\\\",b\"", "c"}},
        {"x=\"unterminated, still one", {"x=\"unterminated, still one"}},
        {"trailing\\", {"trailing\\"}},
        {"", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::string v = c.value;
        std::vector<std::string> got;
        size_t offset = 0, next = 0;
        xstrview e;
        rimonext r;
        while ((r = tuzHttpListNext(sv(v), offset, &next, &e)) == RIMO_NEXT_ITEM) {
            ASSERT_GT(next, offset);
            got.push_back(text(e));
            offset = next;
        }
        EXPECT_EQ(r, RIMO_NEXT_END);
        EXPECT_EQ(next, v.size());
        EXPECT_EQ(got, c.want);
    }
    size_t next = 9;
    xstrview e;
    EXPECT_EQ(tuzHttpListNext(sv("ab"), 3, &next, &e), RIMO_NEXT_ERROR);
    expectArgument();
    EXPECT_EQ(next, 9u);
}

TEST(HttpTokenList, CountHasWriteBuild)
{
    size_t n = 99;
    EXPECT_TRUE(tuzHttpTokenListCount(sv(" a ,, b,c "), &n));
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(tuzHttpTokenListCount(sv(" , "), &n));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(tuzHttpTokenListCount(sv("a, b c"), &n));
    expectValue();
    EXPECT_EQ(n, 0u);

    EXPECT_TRUE(tuzHttpTokenListHas(sv("gzip, Chunked"), sv("chunked")));
    EXPECT_FALSE(tuzHttpTokenListHas(sv("gzip"), sv("chunked")));
    expectNoError();
    // The whole list is read even after a match.
    EXPECT_FALSE(tuzHttpTokenListHas(sv("chunked, a b"), sv("chunked")));
    expectValue();
    EXPECT_FALSE(tuzHttpTokenListHas(sv("a"), sv("a b")));
    expectValue();

    xstrview list[] = {sv("keep-alive"), sv("Upgrade"), sv("x")};
    expectWrites([&](void *o, size_t c, size_t *s) { return tuzHttpTokenListWrite(list, 3, o, c, s); },
                 "keep-alive, Upgrade, x");
    expectWrites([&](void *o, size_t c, size_t *s) { return tuzHttpTokenListWrite(nullptr, 0, o, c, s); }, "");
    xstrview bad[] = {sv("ok"), sv("not ok")};
    expectRefuses([&](void *o, size_t c, size_t *s) { return tuzHttpTokenListWrite(bad, 2, o, c, s); }, expectValue);
    expectRefuses([&](void *o, size_t c, size_t *s) { return tuzHttpTokenListWrite(nullptr, 1, o, c, s); },
                  expectArgument);

    size_t size = 0;
    char *text = tuzHttpTokenListBuild(list, 2, &size);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "keep-alive, Upgrade");
    EXPECT_EQ(size, 19u);
    tuzFree(text);
    text = tuzHttpTokenListBuild(nullptr, 0, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    tuzFree(text);
    EXPECT_EQ(tuzHttpTokenListBuild(bad, 2, &size), nullptr);
    expectValue();
}

TEST(HttpTokenList, WriterRefusesOverlap)
{
    std::string buf = "token, and room to spare";
    xstrview list[] = {xstrview{buf.data(), 5}};
    size_t size = 0;
    EXPECT_FALSE(tuzHttpTokenListWrite(list, 1, buf.data() + 2, 10, &size));
    expectArgument();
    EXPECT_FALSE(tuzHttpTokenListWrite(list, 1, buf.data() + 8, 10, reinterpret_cast<size_t *>(buf.data() + 8)));
    expectArgument();
    EXPECT_TRUE(tuzHttpTokenListWrite(list, 1, buf.data() + 8, 5, &size));
    EXPECT_EQ(buf.substr(8, 5), "token");
}

TEST(HttpField, LineTable)
{
    struct Case {
        const char *line;
        const char *name, *value; // name NULL: refused
    } cases[] = {
        {"Host: example.com", "Host", "example.com"},
        {"X:  \t v a l \t ", "X", "v a l"},
        {"Empty:", "Empty", ""},
        {"Blanks: \t ", "Blanks", ""},
        {"Obs: caf\xC3\xA9", "Obs", "caf\xC3\xA9"},
        {"A:b:c", "A", "b:c"},
        {"Host : x", nullptr, nullptr},
        {" Host: x", nullptr, nullptr},
        {"\tHost: x", nullptr, nullptr},
        {": x", nullptr, nullptr},
        {"NoColon", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"Bad\x7F: x", nullptr, nullptr},
        {"Ctl: a\x01", nullptr, nullptr},
        {"Del: a\x7F", nullptr, nullptr},
        {"Cr: a\rb", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Unaligned<rimofield> out;
        out.set(rimofield{sv("junk"), sv("junk")});
        bool ok = tuzHttpFieldParse(sv(c.line), out.at());
        rimofield f = out.get();
        ASSERT_EQ(ok, c.name != nullptr);
        if (ok) {
            EXPECT_EQ(text(f.Name), c.name);
            EXPECT_EQ(text(f.Value), c.value);
        } else {
            expectValue();
            EXPECT_EQ(f.Name.Data, nullptr);
            EXPECT_EQ(f.Value.Size, 0u);
        }
    }
}

TEST(HttpField, BlockReader)
{
    std::string block = "A: 1\r\nB:2\r\nC: 3";
    std::vector<std::string> got;
    size_t offset = 0;
    rimofield f;
    while (tuzHttpFieldNext(sv(block), &offset, &f) == RIMO_NEXT_ITEM)
        got.push_back(text(f.Name) + "=" + text(f.Value));
    EXPECT_EQ(got, (std::vector<std::string>{"A=1", "B=2", "C=3"}));
    EXPECT_EQ(offset, block.size());
    EXPECT_EQ(tuzHttpFieldNext(sv(block), &offset, &f), RIMO_NEXT_END);
    size_t n = 0;
    EXPECT_TRUE(tuzHttpFieldBlockCount(sv(block), &n));
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(tuzHttpFieldBlockCount(sv(""), &n));
    EXPECT_EQ(n, 0u);

    // The failing line's offset, for blocks whose n-th line is refused.
    struct Bad {
        const char *block;
        size_t goodLines;
    } bad[] = {
        {"A: 1\nB: 2", 0},        // LF without CR
        {"A: 1\r\nB: 2\rC: 3", 1}, // CR without LF
        {"A: 1\r\n\r\n", 1},       // the final empty line is not part of a block
        {"A: 1\r\n", 1},
        {"A: 1\r", 0},
        {"\r\n", 0},
        {"A: 1\r\n folded", 1},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.block);
        std::string text = b.block;
        size_t at = 0, lines = 0;
        rimonext r;
        while ((r = tuzHttpFieldNext(sv(text), &at, &f)) == RIMO_NEXT_ITEM)
            ++lines;
        EXPECT_EQ(lines, b.goodLines);
        if (r == RIMO_NEXT_END) {
            EXPECT_EQ(text, "A: 1\r\n"); // a complete last line is fine
            continue;
        }
        expectValue();
        EXPECT_EQ(f.Name.Data, nullptr);
        size_t count = 7;
        EXPECT_FALSE(tuzHttpFieldBlockCount(sv(text), &count));
        expectValue();
        EXPECT_EQ(count, 0u);
    }
}

TEST(HttpField, Writers)
{
    rimofield one{sv("Content-Type"), sv("text/plain")};
    expectWrites([&](void *o, size_t c, size_t *s) { return tuzHttpFieldWrite(&one, o, c, s); },
                 "Content-Type: text/plain\r\n");
    Fields block{{"A", "1"}, {"Empty", ""}, {"B", "x y"}};
    expectWrites([&](void *o, size_t c, size_t *s) { return tuzHttpFieldBlockWrite(block.data(), block.size(), o, c, s); },
                 "A: 1\r\nEmpty: \r\nB: x y\r\n\r\n");
    expectWrites([&](void *o, size_t c, size_t *s) { return tuzHttpFieldBlockWrite(nullptr, 0, o, c, s); }, "\r\n");
    // Unaligned field storage.
    Unaligned<rimofield> odd;
    odd.set(one, 0);
    odd.set(rimofield{sv("B"), sv("2")}, 1);
    expectWrites([&](void *o, size_t c, size_t *s) { return tuzHttpFieldBlockWrite(odd.at(), 2, o, c, s); },
                 "Content-Type: text/plain\r\nB: 2\r\n\r\n");

    Fields badName{{"A B", "1"}}, badValue{{"A", "1\r\nInjected: yes"}};
    for (const Fields *f : {&badName, &badValue}) {
        expectRefuses([&](void *o, size_t c, size_t *s) { return tuzHttpFieldBlockWrite(f->data(), 1, o, c, s); },
                      expectValue);
        expectRefuses([&](void *o, size_t c, size_t *s) { return tuzHttpFieldWrite(f->data(), o, c, s); }, expectValue);
    }
    // The output must not overlap a field view.
    std::string store = "Name: value.............................";
    rimofield inside{xstrview{store.data(), 4}, xstrview{store.data() + 6, 5}};
    size_t size;
    EXPECT_FALSE(tuzHttpFieldWrite(&inside, store.data() + 8, 30, &size));
    expectArgument();
    EXPECT_FALSE(tuzHttpFieldBlockWrite(nullptr, 2, nullptr, 0, &size));
    expectArgument();
}

TEST(HttpField, Lookups)
{
    Fields f{{"Host", "a"}, {"Accept", "x"}, {"host", "b"}, {"Via", "1"}};
    EXPECT_EQ(tuzHttpFieldFind(f.data(), f.size(), sv("HOST"), 0), 0u);
    EXPECT_EQ(tuzHttpFieldFind(f.data(), f.size(), sv("HOST"), 1), 2u);
    EXPECT_EQ(tuzHttpFieldFind(f.data(), f.size(), sv("HOST"), 3), TUZ_NPOS);
    EXPECT_EQ(tuzHttpFieldFind(f.data(), f.size(), sv("HOST"), 99), TUZ_NPOS);
    EXPECT_EQ(tuzHttpFieldCount(f.data(), f.size(), sv("host")), 2u);
    EXPECT_EQ(tuzHttpFieldCount(f.data(), f.size(), sv("Hos")), 0u);
    EXPECT_EQ(tuzHttpFieldGet(f.data(), f.size(), sv("via")), f.data() + 3);
    EXPECT_EQ(tuzHttpFieldGet(f.data(), f.size(), sv("Date")), nullptr);
    expectNoError();

    const rimofield *one = f.data();
    EXPECT_EQ(tuzHttpFieldGetUnique(f.data(), f.size(), sv("Host"), &one), RIMO_NEXT_ERROR);
    expectValue();
    EXPECT_EQ(one, nullptr);
    EXPECT_EQ(tuzHttpFieldGetUnique(f.data(), f.size(), sv("accept"), &one), RIMO_NEXT_ITEM);
    EXPECT_EQ(one, f.data() + 1);
    EXPECT_EQ(tuzHttpFieldGetUnique(f.data(), f.size(), sv("Date"), &one), RIMO_NEXT_END);
    EXPECT_EQ(one, nullptr);

    rimofield at;
    EXPECT_TRUE(tuzHttpFieldAt(f.data(), f.size(), 3, &at));
    EXPECT_EQ(text(at.Name) + text(at.Value), "Via1");
    EXPECT_FALSE(tuzHttpFieldAt(f.data(), f.size(), 4, &at));
    expectRange();
    EXPECT_EQ(at.Name.Data, nullptr);

    // Invalid arrays: null with a count, a field with a {NULL, n} view.
    EXPECT_EQ(tuzHttpFieldFind(nullptr, 1, sv("Host"), 0), TUZ_NPOS);
    expectArgument();
    EXPECT_EQ(tuzHttpFieldCount(nullptr, 0, sv("Host")), 0u);
    expectNoError();
    rimofield broken[] = {{sv("Host"), xstrview{nullptr, 3}}};
    EXPECT_EQ(tuzHttpFieldCount(broken, 1, sv("Host")), 0u);
    expectArgument();
    EXPECT_EQ(tuzHttpFieldGetUnique(f.data(), f.size(), sv("Via"), reinterpret_cast<const rimofield **>(f.f.data())),
              RIMO_NEXT_ERROR);
    expectArgument();
}

// Tokens of all fields of a name through the cursor; "!" marks ERROR.
std::vector<std::string> fieldTokens(const rimofield *fields, size_t count, const char *name,
                                     rimofieldtokencursor *cursor)
{
    std::vector<std::string> out;
    xstrview t;
    for (;;) {
        rimonext r = tuzHttpFieldTokenNext(fields, count, sv(name), cursor, &t);
        if (r == RIMO_NEXT_END)
            return out;
        if (r == RIMO_NEXT_ERROR) {
            out.push_back("!");
            return out;
        }
        out.push_back(text(t));
    }
}

TEST(HttpFieldToken, CursorAcrossRepeatedFields)
{
    Fields f{{"Connection", "keep-alive"}, {"Host", "h"}, {"connection", " Upgrade , close"}};
    Unaligned<rimofieldtokencursor> cur;
    tuzHttpFieldTokenCursorInit(cur.at());
    EXPECT_EQ(fieldTokens(f.data(), f.size(), "Connection", cur.at()),
              (std::vector<std::string>{"keep-alive", "Upgrade", "close"}));
    rimofieldtokencursor c = cur.get();
    EXPECT_EQ(c.Field, f.size());
    EXPECT_EQ(c.Validated, 1);
    xstrview t;
    EXPECT_EQ(tuzHttpFieldTokenNext(f.data(), f.size(), sv("Connection"), cur.at(), &t), RIMO_NEXT_END);

    size_t n = 0;
    EXPECT_TRUE(tuzHttpFieldTokenCount(f.data(), f.size(), sv("connection"), &n));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(tuzHttpFieldTokenFind(f.data(), f.size(), sv("Connection"), sv("UPGRADE")), RIMO_NEXT_ITEM);
    EXPECT_EQ(tuzHttpFieldTokenFind(f.data(), f.size(), sv("Connection"), sv("te")), RIMO_NEXT_END);
    expectNoError();

    // A malformed later field: ERROR before any token comes out.
    Fields bad{{"Connection", "a"}, {"Connection", "b c"}};
    tuzHttpFieldTokenCursorInit(cur.at());
    EXPECT_EQ(fieldTokens(bad.data(), bad.size(), "Connection", cur.at()), (std::vector<std::string>{"!"}));
    expectValue();
    EXPECT_EQ(cur.get().Validated, 0);
    EXPECT_FALSE(tuzHttpFieldTokenCount(bad.data(), bad.size(), sv("Connection"), &n));
    expectValue();
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(tuzHttpFieldTokenFind(bad.data(), bad.size(), sv("Connection"), sv("a")), RIMO_NEXT_ERROR);
    expectValue();
}

TEST(HttpFieldToken, CursorMisuseIsRefused)
{
    Fields f{{"Connection", "a, b"}}, other{{"Connection", "a, b"}};
    rimofieldtokencursor c;
    xstrview t;
    tuzHttpFieldTokenCursorInit(&c);
    ASSERT_EQ(tuzHttpFieldTokenNext(f.data(), f.size(), sv("Connection"), &c, &t), RIMO_NEXT_ITEM);
    rimofieldtokencursor before = c;
    EXPECT_EQ(tuzHttpFieldTokenNext(other.data(), other.size(), sv("Connection"), &c, &t), RIMO_NEXT_ERROR);
    expectArgument();
    EXPECT_EQ(tuzHttpFieldTokenNext(f.data(), f.size(), sv("Upgrade"), &c, &t), RIMO_NEXT_ERROR);
    expectArgument();
    EXPECT_EQ(memcmp(&before, &c, sizeof c), 0);

    rimofieldtokencursor moved = before;
    moved.Offset = 99;
    EXPECT_EQ(tuzHttpFieldTokenNext(f.data(), f.size(), sv("Connection"), &moved, &t), RIMO_NEXT_ERROR);
    expectArgument();
    rimofieldtokencursor required{};
    required.Required = 1;
    EXPECT_EQ(tuzHttpFieldTokenNext(f.data(), f.size(), sv("Connection"), &required, &t), RIMO_NEXT_ERROR);
    expectArgument();
    rimofieldtokencursor dirty{};
    dirty.Offset = 1;
    EXPECT_EQ(tuzHttpFieldTokenNext(f.data(), f.size(), sv("Connection"), &dirty, &t), RIMO_NEXT_ERROR);
    expectArgument();
    tuzHttpFieldTokenCursorInit(&c);
    EXPECT_EQ(tuzHttpFieldTokenNext(f.data(), f.size(), sv("Bad Name"), &c, &t), RIMO_NEXT_ERROR);
    expectValue();
    // The token output must not overlap a field view.
    EXPECT_EQ(tuzHttpFieldTokenNext(f.data(), f.size(), sv("Connection"), &c,
                                    reinterpret_cast<xstrview *>(f.text[1].data())),
              RIMO_NEXT_ERROR);
    expectArgument();
}

TEST(HttpContentLength, Table)
{
    struct Case {
        const char *value;
        bool ok;
        uint64_t length;
    } cases[] = {
        {"42", true, 42},
        {" \t42 ", true, 42},
        {"42, 42", true, 42},
        {"42 ,42,\t42", true, 42},
        {"0", true, 0},
        {"007", true, 7},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"99999999999999999999999", false, 0},
        {"42, 43", false, 0},
        {"42,", false, 0},
        {",42", false, 0},
        {"42,,42", false, 0},
        {"", false, 0},
        {" ", false, 0},
        {"+42", false, 0},
        {"-1", false, 0},
        {"4 2", false, 0},
        {"0x10", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Unaligned<uint64_t> len;
        len.set(123);
        EXPECT_EQ(tuzHttpContentLengthParse(sv(c.value), len.at()), c.ok);
        EXPECT_EQ(len.get(), c.length);
        if (!c.ok)
            expectValue();
    }
    expectNoError();
}

}  // namespace
