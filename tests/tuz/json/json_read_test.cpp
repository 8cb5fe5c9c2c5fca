// JSON reader: configuration, every read failure with its message, kind,
// code and location, numbers, strings and escapes, comments and trailing
// commas, duplicate policies, limits (depth without stack growth), the
// decoded and lossless visitors, validation, files and error locations.
#include <pthread.h>
#include <tuz/memory_debug.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "json/json_internal.h"
#include "json_test_util.h"
#include "tuz/peer_util.h"

namespace {

void expectRead(cstr message, int32_t code, xerrkind kind, Where where)
{
    expectJsonError(TUZ_JSON_DOMAIN, code, kind, message, &where, "read");
}

TEST_F(JsonTest, ConfigDefaultsAndRefusals)
{
    xjsonreadconfig c;
    memset(&c, 0xAB, sizeof c);
    ASSERT_TRUE(tuzJsonReadConfigInit(&c));
    EXPECT_EQ(c.Flags, 0u);
    EXPECT_EQ(c.Duplicate, XJSON_DUPLICATE_REJECT);
    EXPECT_EQ(c.BigInteger, XJSON_BIGINT_REJECT);
    EXPECT_EQ(c.MaxDepth, 256u);
    EXPECT_EQ(c.MaxInputBytes, size_t(64) << 20);
    EXPECT_EQ(c.MaxStringBytes, size_t(16) << 20);
    EXPECT_EQ(c.MaxValues, 1000000u);
    EXPECT_EQ(c.MaxContainerItems, 1000000u);
    for (uint32_t r : c.Reserved)
        EXPECT_EQ(r, 0u);

    EXPECT_FALSE(tuzJsonReadConfigInit(nullptr));
    expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"});
    EXPECT_EQ(tuzJsonRead(sv("1"), nullptr), nullptr);
    expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"});

    const std::function<void(xjsonreadconfig &)> invalid[] = {
        [](xjsonreadconfig &c) { c.Flags = 4; },
        [](xjsonreadconfig &c) { c.Duplicate = xjsonduplicate(3); },
        [](xjsonreadconfig &c) { c.Duplicate = xjsonduplicate(-1); },
        [](xjsonreadconfig &c) { c.BigInteger = xjsonbigint(2); },
        [](xjsonreadconfig &c) { c.MaxDepth = 0; },
        [](xjsonreadconfig &c) { c.MaxDepth = 257; },
        [](xjsonreadconfig &c) { c.MaxInputBytes = 0; },
        [](xjsonreadconfig &c) { c.MaxStringBytes = 0; },
        [](xjsonreadconfig &c) { c.MaxValues = 0; },
        [](xjsonreadconfig &c) { c.MaxContainerItems = 0; },
    };
    for (const auto &tweak : invalid) {
        EXPECT_FALSE(parse("1", readConfig(tweak)));
        expectJsonError(TUZ_JSON_DOMAIN, XJSON_ERROR_CONFIG, XERR_ARGUMENT, "invalid JSON read configuration",
                        nullptr, "read");
    }
    EXPECT_FALSE(parse("1", readConfig([](xjsonreadconfig &c) { c.Reserved[3] = 1; })));
    expectJsonError(TUZ_JSON_DOMAIN, XJSON_ERROR_CONFIG, XERR_ARGUMENT,
                    "reserved JSON read configuration fields must be zero", nullptr, "read");
    // Visit and Scan validate too; Visit checks Duplicate without applying it.
    auto next = [](const xjsonevent *, ptr) { return XJSON_VISIT_NEXT; };
    const xjsonreadconfig bad = readConfig([](xjsonreadconfig &c) { c.Duplicate = xjsonduplicate(7); });
    EXPECT_EQ(tuzJsonVisit(sv("1"), &bad, next, nullptr), XJSON_VISIT_ERROR);
    expectJsonError(TUZ_JSON_DOMAIN, XJSON_ERROR_CONFIG, XERR_ARGUMENT, "invalid JSON read configuration", nullptr);
}

struct Failure {
    std::string text;
    cstr message;
    int32_t code;
    xerrkind kind;
    Where where;
    uint32_t flags = 0;
};

TEST_F(JsonTest, EveryReadFailureWithItsLocation)
{
    const Failure cases[] = {
        {"", "expected JSON value", 1302, XERR_PROTOCOL, {0, 1, 1}},
        {" \n\t ", "expected JSON value", 1302, XERR_PROTOCOL, {4, 2, 3}},
        {"[1,", "expected JSON value", 1302, XERR_PROTOCOL, {3, 1, 4}},
        {"[,]", "unexpected byte where a value was required", 1302, XERR_PROTOCOL, {1, 1, 2}},
        {"nullx", "unexpected byte where a value was required", 1302, XERR_PROTOCOL, {0, 1, 1}},
        {"[true1]", "unexpected byte where a value was required", 1302, XERR_PROTOCOL, {1, 1, 2}},
        {"false.", "unexpected byte where a value was required", 1302, XERR_PROTOCOL, {0, 1, 1}},
        {"tru", "unexpected byte where a value was required", 1302, XERR_PROTOCOL, {0, 1, 1}},
        {".5", "unexpected byte where a value was required", 1302, XERR_PROTOCOL, {0, 1, 1}},
        {"\xEF\xBB\xBF{}", "unexpected byte where a value was required", 1302, XERR_PROTOCOL, {0, 1, 1}},
        {"// c\n1", "unexpected byte where a value was required", 1302, XERR_PROTOCOL, {0, 1, 1}},
        {"1x", "unexpected bytes after root value", 1302, XERR_PROTOCOL, {1, 1, 2}},
        {"{} {}", "unexpected bytes after root value", 1302, XERR_PROTOCOL, {3, 1, 4}},
        {std::string("1\0", 2), "unexpected bytes after root value", 1302, XERR_PROTOCOL, {1, 1, 2}},
        {"[1/*", "unterminated JSON comment", 1302, XERR_PROTOCOL, {4, 1, 5}, XJSON_READ_COMMENTS},
        {"[1,\n/* a\nb", "unterminated JSON comment", 1302, XERR_PROTOCOL, {10, 3, 2}, XJSON_READ_COMMENTS},
        {"[1 2]", "expected comma or end of sequence", 1302, XERR_PROTOCOL, {3, 1, 4}},
        {"[1x]", "expected comma or end of sequence", 1302, XERR_PROTOCOL, {2, 1, 3}},
        {"[1", "expected comma or end of sequence", 1302, XERR_PROTOCOL, {2, 1, 3}},
        {"{\"a\":1 \"b\":2}", "expected comma or end of mapping", 1302, XERR_PROTOCOL, {7, 1, 8}},
        {"{\"a\" 1}", "expected colon after mapping key", 1302, XERR_PROTOCOL, {5, 1, 6}},
        {"[1,]", "trailing comma is disabled", 1302, XERR_PROTOCOL, {3, 1, 4}},
        {"{\"a\":1 , }", "trailing comma is disabled", 1302, XERR_PROTOCOL, {9, 1, 10}},
        {"{1:2}", "expected JSON string", 1302, XERR_PROTOCOL, {1, 1, 2}},
        {"{", "expected JSON string", 1302, XERR_PROTOCOL, {1, 1, 2}},
        {"{,}", "expected JSON string", 1302, XERR_PROTOCOL, {1, 1, 2}},
        {"\"abc", "unterminated JSON string", 1302, XERR_PROTOCOL, {4, 1, 5}},
        {"\"a\tb\"", "unescaped control byte in JSON string", 1302, XERR_PROTOCOL, {2, 1, 3}},
        {std::string("\"a\0\"", 4), "unescaped control byte in JSON string", 1302, XERR_PROTOCOL, {2, 1, 3}},
        {"\"\\", "incomplete JSON escape", 1302, XERR_PROTOCOL, {2, 1, 3}},
        {"\"\\x\"", "invalid JSON escape", 1302, XERR_PROTOCOL, {2, 1, 3}},
        {"\"\\U0041\"", "invalid JSON escape", 1302, XERR_PROTOCOL, {2, 1, 3}},
        {"\"\\u12", "incomplete JSON Unicode escape", 1302, XERR_PROTOCOL, {3, 1, 4}},
        {"\"\\u12G4\"", "invalid JSON Unicode escape", 1302, XERR_PROTOCOL, {3, 1, 4}},
        {"\"\\uD83D\"", "JSON high surrogate requires a low surrogate", 1302, XERR_PROTOCOL, {7, 1, 8}},
        {"\"\\uD83Dx\\uDE00\"", "JSON high surrogate requires a low surrogate", 1302, XERR_PROTOCOL, {7, 1, 8}},
        {"\"\\uD83D\\u0041\"", "invalid JSON low surrogate", 1302, XERR_PROTOCOL, {9, 1, 10}},
        {"\"\\uD83D\\uD83D\"", "invalid JSON low surrogate", 1302, XERR_PROTOCOL, {9, 1, 10}},
        {"\"\\uDE00\"", "JSON low surrogate has no high surrogate", 1302, XERR_PROTOCOL, {3, 1, 4}},
        {"\"a\xC3(\"", "string contains invalid UTF-8", 1302, XERR_VALUE, {2, 1, 3}},
        {"\"\\n\xC0\xAF\"", "string contains invalid UTF-8", 1302, XERR_VALUE, {3, 1, 4}},
        {"\"\xED\xA0\x80\"", "string contains invalid UTF-8", 1302, XERR_VALUE, {1, 1, 2}},
        {"\"\xF4\x90\x80\x80\"", "string contains invalid UTF-8", 1302, XERR_VALUE, {1, 1, 2}},
        {"\"\xE2\x82\"", "string contains invalid UTF-8", 1302, XERR_VALUE, {1, 1, 2}},
        {"\"\x80\"", "string contains invalid UTF-8", 1302, XERR_VALUE, {1, 1, 2}},
        {"01", "invalid JSON number", 1302, XERR_PROTOCOL, {1, 1, 2}},
        {"-", "invalid JSON number", 1302, XERR_PROTOCOL, {1, 1, 2}},
        {"[-a]", "invalid JSON number", 1302, XERR_PROTOCOL, {2, 1, 3}},
        {"1.", "invalid JSON number", 1302, XERR_PROTOCOL, {2, 1, 3}},
        {"1.e3", "invalid JSON number", 1302, XERR_PROTOCOL, {2, 1, 3}},
        {"1e", "invalid JSON number", 1302, XERR_PROTOCOL, {2, 1, 3}},
        {"1E+", "invalid JSON number", 1302, XERR_PROTOCOL, {3, 1, 4}},
        {"-01", "invalid JSON number", 1302, XERR_PROTOCOL, {2, 1, 3}},
        {"18446744073709551616", "integer does not fit int64 or uint64", 1305, XERR_RANGE, {0, 1, 1}},
        {"[-9223372036854775809]", "integer does not fit int64 or uint64", 1305, XERR_RANGE, {1, 1, 2}},
        {"1e400", "number does not fit double", 1305, XERR_RANGE, {0, 1, 1}},
        {"[-1.5e309]", "number does not fit double", 1305, XERR_RANGE, {1, 1, 2}},
        {"{\"a\":1,\"a\":2}", "duplicate JSON object name", 1304, XERR_EXISTS, {11, 1, 12}},
        {"{\r\n  \"a\": x}", "unexpected byte where a value was required", 1302, XERR_PROTOCOL, {10, 2, 8}},
        {"{\r\"a\":x}", "unexpected byte where a value was required", 1302, XERR_PROTOCOL, {6, 2, 5}},
        {"\n\r[1\n\r\n x", "expected comma or end of sequence", 1302, XERR_PROTOCOL, {8, 5, 2}},
        {"[\n1,\r\n]", "trailing comma is disabled", 1302, XERR_PROTOCOL, {6, 3, 1}},
    };
    for (const Failure &f : cases) {
        SCOPED_TRACE(f.text);
        EXPECT_FALSE(parse(f.text, readConfig([&](xjsonreadconfig &c) { c.Flags = f.flags; })));
        expectRead(f.message, f.code, f.kind, f.where);
    }
}

TEST_F(JsonTest, LimitsAreHardBounds)
{
    struct Case {
        std::string text;
        std::function<void(xjsonreadconfig &)> tweak;
        cstr message;
        Where where;
    };
    const Case cases[] = {
        {"[1,2]", [](auto &c) { c.MaxValues = 2; }, "JSON value count exceeds configured limit", {3, 1, 4}},
        {"[[1]]", [](auto &c) { c.MaxDepth = 1; }, "JSON nesting exceeds configured depth", {1, 1, 2}},
        {"[1,2]", [](auto &c) { c.MaxContainerItems = 1; }, "sequence exceeds configured item limit", {3, 1, 4}},
        {"{\"a\":1,\"b\":2}", [](auto &c) { c.MaxContainerItems = 1; }, "mapping exceeds configured item limit",
         {7, 1, 8}},
        {"\"abcd\"", [](auto &c) { c.MaxStringBytes = 3; }, "JSON string exceeds configured limit", {4, 1, 5}},
        {"{\"ab\\n\\n\":1}", [](auto &c) { c.MaxStringBytes = 3; }, "JSON string exceeds configured limit",
         {6, 1, 7}},
        {"\"\\u00e9\\u00e9\"", [](auto &c) { c.MaxStringBytes = 3; }, "JSON string exceeds configured limit",
         {7, 1, 8}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_FALSE(parse(k.text, readConfig(k.tweak)));
        expectRead(k.message, XJSON_ERROR_LIMIT, XERR_RANGE, k.where);
    }
    // One below each bound reads.
    EXPECT_EQ(roundTrip("[1]", readConfig([](auto &c) { c.MaxValues = 2; })), "[1]");
    EXPECT_EQ(roundTrip("[1,[]]", readConfig([](auto &c) { c.MaxDepth = 1; })), "<error: JSON nesting exceeds configured depth>");
    EXPECT_EQ(roundTrip("[1,2,3]", readConfig([](auto &c) { c.MaxDepth = 1; })), "[1,2,3]");
    EXPECT_EQ(roundTrip("\"abc\"", readConfig([](auto &c) { c.MaxStringBytes = 3; })), "\"abc\"");

    // The whole input: exactly the limit reads, one byte more fails before any event.
    const xjsonreadconfig five = readConfig([](auto &c) { c.MaxInputBytes = 5; });
    EXPECT_EQ(roundTrip("[1,2]", five), "[1,2]");
    size_t events = 0;
    auto count = [](const xjsonevent *, ptr u) {
        ++*static_cast<size_t *>(u);
        return XJSON_VISIT_NEXT;
    };
    EXPECT_EQ(tuzJsonVisit(sv("[1,2] "), &five, count, &events), XJSON_VISIT_ERROR);
    EXPECT_EQ(events, 0u);
    expectJsonError(TUZ_JSON_DOMAIN, XJSON_ERROR_LIMIT, XERR_RANGE, "input exceeds configured limit", nullptr, "read");
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Runs fn on a thread with a small stack: a reader that recursed per level
// would overflow it long before a million levels.
void onSmallStack(void (*fn)())
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, [](void *f) -> void * { reinterpret_cast<void (*)()>(f)(); return nullptr; },
                             reinterpret_cast<void *>(fn)),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

TEST_F(JsonTest, DepthWithoutStackGrowth)
{
    onSmallStack([] {
        Val ok = parse(nested(256));
        EXPECT_TRUE(ok);
        EXPECT_FALSE(parse(nested(257)));
        expectRead("JSON nesting exceeds configured depth", XJSON_ERROR_LIMIT, XERR_RANGE, {256, 1, 257});
        EXPECT_FALSE(parse(std::string(1000000, '[')));
        expectRead("JSON nesting exceeds configured depth", XJSON_ERROR_LIMIT, XERR_RANGE, {256, 1, 257});
        EXPECT_FALSE(tuzJsonValid(sv(std::string(1000000, '['))));
        tuzClearError();
        // The written tree: 256 levels out, compactly and pretty.
        str text = tuzJsonStringify(ok, true, nullptr);
        ASSERT_NE(text, nullptr);
        Val back = Val(tuzJsonParse(tuzStrView(text)));
        EXPECT_TRUE(tuzValueEqual(back, ok));
        tuzFree(text);
        tuzClearError();
    });
}

TEST_F(JsonTest, NumbersClassifyAndRoundCorrectly)
{
    struct Case {
        cstr text;
        xvaluetype type;
        double value; // for FLOAT
        cstr written;
    };
    const Case cases[] = {
        {"0", XVALUE_INT, 0, "0"},
        {"-0", XVALUE_INT, 0, "0"},
        {"-0.0", XVALUE_FLOAT, -0.0, "-0.0"},
        {"1E+2", XVALUE_FLOAT, 100, "100.0"},
        {"1.0", XVALUE_FLOAT, 1, "1.0"},
        {"1e2", XVALUE_FLOAT, 100, "100.0"},
        {"9223372036854775807", XVALUE_INT, 0, "9223372036854775807"},
        {"-9223372036854775808", XVALUE_INT, 0, "-9223372036854775808"},
        {"9223372036854775808", XVALUE_UINT, 0, "9223372036854775808"},
        {"18446744073709551615", XVALUE_UINT, 0, "18446744073709551615"},
        {"1e-400", XVALUE_FLOAT, 0, "0.0"},
        {"4.9406564584124654e-324", XVALUE_FLOAT, 4.9406564584124654e-324, "5e-324"},
        {"2.2250738585072011e-308", XVALUE_FLOAT, 2.2250738585072011e-308, "2.225073858507201e-308"},
        {"0.1", XVALUE_FLOAT, 0.1, "0.1"},
        {"1.7976931348623157e308", XVALUE_FLOAT, 1.7976931348623157e308, "1.7976931348623157e+308"},
        {"9007199254740993.0", XVALUE_FLOAT, 9007199254740992.0, "9007199254740992.0"},
        {"123456789012345678901234567890e-10", XVALUE_FLOAT, 1.2345678901234568e19, "12345678901234567000.0"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        Val v = parse(k.text);
        ASSERT_TRUE(v);
        EXPECT_EQ(tuzValueType(v), k.type);
        if (k.type == XVALUE_FLOAT) {
            double d = 1;
            ASSERT_TRUE(tuzValueGetFloat(v, &d));
            EXPECT_EQ(d, strtod(k.text, nullptr));
            EXPECT_EQ(std::signbit(d), std::signbit(k.value));
        }
        EXPECT_EQ(toJson(v), k.written);
    }
    // Big integers become doubles on request.
    const xjsonreadconfig big = readConfig([](auto &c) { c.BigInteger = XJSON_BIGINT_FLOAT; });
    EXPECT_EQ(roundTrip("[18446744073709551616,-9223372036854775809,9223372036854775807]", big),
              "[18446744073709552000.0,-9223372036854776000.0,9223372036854775807]");
}

TEST_F(JsonTest, StringsAndEscapes)
{
    struct Case {
        std::string text;
        std::string decoded;
    };
    const Case cases[] = {
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uD83D\uDE00x")", "\xF0\x9F\x98\x80x"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("a\"b\\c\/d\be\ff\ng\rh\ti")", "a\"b\\c/d\be\ff\ng\rh\ti"},
        {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
        {"\"\x7F\"", "\x7F"},
        {"\"\xE2\x80\xA8 \xF4\x8F\xBF\xBF\"", "\xE2\x80\xA8 \xF4\x8F\xBF\xBF"},
        {R"("")", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        Val v = parse(k.text);
        ASSERT_TRUE(v);
        xstrview s{};
        ASSERT_TRUE(tuzValueGetString(v, &s));
        EXPECT_EQ(std::string(s.Data, s.Size), k.decoded);
    }
    // Decoded names and values in a larger document: each escape decoded once,
    // scratch buffers reused across strings.
    EXPECT_EQ(roundTrip(R"({"a\nb":"c\td","x":["\u0041","B\u0043"],"\u00e9":"plain"})"),
              "{\"a\\nb\":\"c\\td\",\"x\":[\"A\",\"BC\"],\"\xC3\xA9\":\"plain\"}");
}

TEST_F(JsonTest, CommentsAndTrailingCommasAreOptIn)
{
    const xjsonreadconfig comments = readConfig([](auto &c) { c.Flags = XJSON_READ_COMMENTS; });
    const xjsonreadconfig commas = readConfig([](auto &c) { c.Flags = XJSON_READ_TRAILING_COMMA; });
    EXPECT_EQ(roundTrip("// lead\n/* block\n */ [1 /* x */, 2] // end", comments), "[1,2]");
    EXPECT_EQ(roundTrip("{/**/\"a\"/**/:/**/1/**/}//", comments), "{\"a\":1}");
    EXPECT_EQ(roundTrip("[1 /* x */, 2]"), "<error: expected comma or end of sequence>");
    EXPECT_EQ(roundTrip("/", comments), "<error: unexpected byte where a value was required>");
    EXPECT_EQ(roundTrip("[1]/", comments), "<error: unexpected bytes after root value>");
    EXPECT_EQ(roundTrip("[1,]", commas), "[1]");
    EXPECT_EQ(roundTrip("{\"a\":[1,],}", commas), "{\"a\":[1]}");
    EXPECT_EQ(roundTrip("[,]", commas), "<error: unexpected byte where a value was required>");
    EXPECT_EQ(roundTrip("[1,,]", commas), "<error: unexpected byte where a value was required>");
    EXPECT_EQ(roundTrip("[1,]", comments), "<error: trailing comma is disabled>");
    // A comment's bytes are not UTF-8 checked; a line comment ends at CR too.
    EXPECT_EQ(roundTrip("[1 // \xFF\r,2]", comments), "[1,2]");
    // Lines inside a block comment count.
    EXPECT_FALSE(parse("/*\n\n*/ x", comments));
    expectRead("unexpected byte where a value was required", 1302, XERR_PROTOCOL, {7, 3, 4});
}

TEST_F(JsonTest, DuplicatePolicies)
{
    const xjsonreadconfig keep = readConfig([](auto &c) { c.Duplicate = XJSON_DUPLICATE_KEEP; });
    const xjsonreadconfig replace = readConfig([](auto &c) { c.Duplicate = XJSON_DUPLICATE_REPLACE; });
    EXPECT_EQ(roundTrip("{\"a\":1,\"a\":2}"), "<error: duplicate JSON object name>");
    EXPECT_EQ(roundTrip("{\"a\":1,\"a\":2}", keep), "{\"a\":1}");
    EXPECT_EQ(roundTrip("{\"a\":1,\"b\":0,\"a\":2}", replace), "{\"a\":2,\"b\":0}");
    // A kept duplicate container is read to its end and released; one
    // replaced by a container gives way.
    EXPECT_EQ(roundTrip("{\"a\":[1],\"a\":[2,{\"b\":[3]}],\"c\":4}", keep), "{\"a\":[1],\"c\":4}");
    EXPECT_EQ(roundTrip("{\"a\":[1],\"a\":{\"x\":[2]},\"c\":4}", replace), "{\"a\":{\"x\":[2]},\"c\":4}");
    EXPECT_EQ(roundTrip("{\"a\":{\"a\":1,\"a\":[]}}", keep), "{\"a\":{\"a\":1}}");
    // Escapes do not hide a duplicate; the validity check does not look.
    EXPECT_EQ(roundTrip("{\"a\":1,\"\\u0061\":2}"), "<error: duplicate JSON object name>");
    EXPECT_TRUE(tuzJsonValid(sv("{\"a\":1,\"a\":2}")));
}

struct Seen {
    std::vector<std::string> events;
};

std::string text(xstrview s) { return std::string(s.Data ? s.Data : "", s.Size); }

xjsonvisitaction record(const xjsonevent *e, ptr u)
{
    static cstr const kNames[] = {"null", "bool", "int", "float", "string", "[", "]", "{", "}", "uint"};
    std::string line = std::string(kNames[e->Type]) + "@" + std::to_string(e->Location.Offset) + " d" +
                       std::to_string(e->Depth);
    if (e->HasName)
        line += " name=" + text(e->Name);
    else if (e->Type != XJSON_EVENT_ARRAY_END && e->Type != XJSON_EVENT_OBJECT_END && e->Depth)
        line += " i" + std::to_string(e->Index);
    if (e->Raw.Size)
        line += " raw=" + text(e->Raw);
    if (e->Type == XJSON_EVENT_STRING)
        line += " s=" + text(e->Value.String);
    if (e->Type == XJSON_EVENT_INT)
        line += " v=" + std::to_string(e->Value.Integer);
    if (e->Type == XJSON_EVENT_UINT)
        line += " v=" + std::to_string(e->Value.Unsigned);
    static_cast<Seen *>(u)->events.push_back(line);
    return XJSON_VISIT_NEXT;
}

TEST_F(JsonTest, VisitDeliversDecodedEvents)
{
    Seen seen;
    const xjsonreadconfig c = readConfig();
    ASSERT_EQ(tuzJsonVisit(sv("{\"a\\n\":[1,\"x\\ty\",9223372036854775808],\n\"a\\n\":true}"), &c, record, &seen),
              XJSON_VISIT_DONE);
    const std::vector<std::string> want = {
        "{@0 d0",
        "[@7 d1 name=a\n",
        "int@8 d2 i0 raw=1 v=1",
        "string@10 d2 i1 s=x\ty",
        "uint@17 d2 i2 raw=9223372036854775808 v=9223372036854775808",
        "]@36 d1",
        "bool@45 d1 name=a\n",
        "}@49 d0",
    };
    EXPECT_EQ(seen.events, want);
    // Big integers follow the configuration.
    seen.events.clear();
    const xjsonreadconfig big = readConfig([](auto &c) { c.BigInteger = XJSON_BIGINT_FLOAT; });
    ASSERT_EQ(tuzJsonVisit(sv("1e3"), &big, record, &seen), XJSON_VISIT_DONE);
    EXPECT_EQ(seen.events, std::vector<std::string>{"float@0 d0 raw=1e3"});
    EXPECT_EQ(tuzJsonVisit(sv("1"), &c, nullptr, nullptr), XJSON_VISIT_ERROR);
    expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"});
}

TEST_F(JsonTest, VisitorStopAndFail)
{
    const xjsonreadconfig c = readConfig();
    auto stop = [](const xjsonevent *, ptr) { return XJSON_VISIT_STOP; };
    EXPECT_EQ(tuzJsonVisit(sv("[1, x"), &c, stop, nullptr), XJSON_VISIT_STOPPED);
    EXPECT_EQ(tuzGetError(), nullptr);

    auto failSilently = [](const xjsonevent *e, ptr) {
        return e->Type == XJSON_EVENT_INT ? XJSON_VISIT_FAIL : XJSON_VISIT_NEXT;
    };
    EXPECT_EQ(tuzJsonVisit(sv("[true,\n 7]"), &c, failSilently, nullptr), XJSON_VISIT_ERROR);
    expectRead("text value visitor reported failure", XJSON_ERROR_STATE, XERR_STATE, {8, 2, 2});

    auto failOwn = [](const xjsonevent *, ptr) {
        tuzSetErrorInfo(XERR_CANCELLED, "test", 9, "visitor's own");
        return XJSON_VISIT_FAIL;
    };
    EXPECT_EQ(tuzJsonVisit(sv("1"), &c, failOwn, nullptr), XJSON_VISIT_ERROR);
    expectError({XERR_CANCELLED, "test", 9, nullptr, "visitor's own"});

    // An answer outside the three is a failure too; an error left by an
    // earlier event does not count as the visitor's own.
    auto odd = [](const xjsonevent *e, ptr) {
        if (e->Type == XJSON_EVENT_ARRAY_BEGIN) {
            tuzSetErrorInfo(XERR_VALUE, "test", 1, "left behind");
            return XJSON_VISIT_NEXT;
        }
        return xjsonvisitaction(5);
    };
    EXPECT_EQ(tuzJsonVisit(sv("[1]"), &c, odd, nullptr), XJSON_VISIT_ERROR);
    expectRead("text value visitor reported failure", XJSON_ERROR_STATE, XERR_STATE, {1, 1, 2});
}

xjsonvisitaction scanRecord(const xjsonscanevent *e, ptr u)
{
    static cstr const kNames[] = {"null", "bool", "number", "string", "[", "]", "{", "}"};
    std::string line = std::string(kNames[e->Type]) + "@" + std::to_string(e->Location.Offset) + " d" +
                       std::to_string(e->Depth);
    if (e->HasName)
        line += " name=" + text(e->Name);
    else if (e->Depth)
        line += " i" + std::to_string(e->Index);
    line += " raw=" + text(e->Raw);
    static_cast<Seen *>(u)->events.push_back(line);
    return XJSON_VISIT_NEXT;
}

TEST_F(JsonTest, ScanIsLosslessAndAllocatesNothing)
{
    const xjsonreadconfig c = readConfig();
    Seen seen;
    ASSERT_EQ(tuzJsonScan(sv("{\"a\\u0062\": [1, 2.5], \"a\\u0062\":null}"), &c, scanRecord, &seen), XJSON_VISIT_DONE);
    const std::vector<std::string> want = {
        "{@0 d0 raw={",
        "[@12 d1 name=\"a\\u0062\" raw=[",
        "number@13 d2 i0 raw=1",
        "number@16 d2 i1 raw=2.5",
        "]@19 d1 name=\"a\\u0062\" raw=[1, 2.5]",
        "null@32 d1 name=\"a\\u0062\" raw=null",
        "}@36 d0 raw={\"a\\u0062\": [1, 2.5], \"a\\u0062\":null}",
    };
    EXPECT_EQ(seen.events, want);

    // Numbers are neither converted nor range-checked; string limits apply
    // to decoded sizes.
    seen.events.clear();
    ASSERT_EQ(tuzJsonScan(sv("[1e400,18446744073709551616]"), &c, scanRecord, &seen), XJSON_VISIT_DONE);
    EXPECT_EQ(seen.events[1], "number@1 d1 i0 raw=1e400");
    const xjsonreadconfig small = readConfig([](auto &c) { c.MaxStringBytes = 2; });
    EXPECT_EQ(tuzJsonScan(sv("\"\\u00e9\""), &small, scanRecord, &seen), XJSON_VISIT_DONE);
    EXPECT_EQ(tuzJsonScan(sv("\"\\u00e9a\""), &small, scanRecord, &seen), XJSON_VISIT_ERROR);
    expectRead("JSON string exceeds configured limit", XJSON_ERROR_LIMIT, XERR_RANGE, {7, 1, 8});

    // A successful scan allocates nothing and leaves the current error alone.
    std::string doc = "{\"k\\n\":[\"\\ud83d\\ude00 escaped \\\"\",1.5e3,{\"x\":[null,true,\"\\u00e9\"]}]}";
    auto next = [](const xjsonscanevent *, ptr) { return XJSON_VISIT_NEXT; };
    tuzSetErrorInfo(XERR_VALUE, "ambient", 3, "kept");
    const xerror *ambient = tuzGetError();
    xmemdebugsnapshot before, after;
    tuzMemDebugSnapshot(&before);
    EXPECT_EQ(tuzJsonScan(sv(doc), &c, next, nullptr), XJSON_VISIT_DONE);
    EXPECT_TRUE(tuzJsonValid(sv(doc)));
    tuzMemDebugSnapshot(&after);
    EXPECT_EQ(after.AllocCount, before.AllocCount);
    EXPECT_EQ(tuzGetError(), ambient);
    tuzClearError();

    EXPECT_EQ(tuzJsonScan(xstrview{reinterpret_cast<cstr>(~uintptr_t(0) - 2), 8}, &c, next, nullptr),
              XJSON_VISIT_ERROR);
    expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"});
}

TEST_F(JsonTest, FailedReadsLeaveNothingBehind)
{
    // Memory fails at every allocation in turn: each attempt fails cleanly
    // with the allocation error and no partial tree (the fixture counts blocks).
    const std::string doc =
        "{\"a\":[1,2.5,\"x\\ny\",{\"b\":null,\"c\":[true,false,18446744073709551615]}],\"d\":\"\\u00e9\",\"e\":{}}";
    for (uint64_t n = 0;; n++) {
        ASSERT_TRUE(tuzMemDebugFailAfter(n));
        Val v = parse(doc);
        const bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        if (!triggered) {
            ASSERT_TRUE(v);
            EXPECT_EQ(toJson(v), "{\"a\":[1,2.5,\"x\\ny\",{\"b\":null,\"c\":[true,false,18446744073709551615]}],"
                                 "\"d\":\"\xC3\xA9\",\"e\":{}}");
            break;
        }
        EXPECT_FALSE(v);
        EXPECT_EQ(currentKind(), XERR_MEMORY) << n;
        tuzClearError();
    }
    // A failure at the very end releases the whole tree built so far.
    std::string big = "[";
    for (int i = 0; i < 2000; i++)
        big += "{\"k\":[\"v\",1,2.5],\"n\":{\"m\":null}},";
    EXPECT_FALSE(parse(big + "}"));
    tuzClearError();
}

// A parsed tree's nodes share their storage: each one must stay usable on
// its own once the document is gone, and may move into other trees.
TEST_F(JsonTest, ParsedNodesOutliveTheirDocument)
{
    const std::string doc = "{\"keep\":{\"s\":\"text\",\"n\":[1,2.5,-3]},\"move\":[\"a\",{\"b\":true}],"
                            "\"weak\":\"w\",\"big\":\"" + std::string(5000, 'x') + "\"}";
    Val other = parse("{\"x\":[0]}");
    Val kept, weak, big;
    {
        Val v = parse(doc);
        ASSERT_TRUE(v);
        kept = Val(tuzValueRetain(tuzValueObjectGet(v, sv("keep"))));
        big = Val(tuzValueRetain(tuzValueObjectGet(v, sv("big"))));
        weak = Val(tuzValueWeakRef(tuzValueObjectGet(v, sv("weak"))));
        // Moved out of one parsed tree into another and into a built one.
        Val moved(tuzValueObjectTake(v, sv("move")));
        ASSERT_TRUE(moved);
        ASSERT_TRUE(tuzValueObjectSet(other, sv("moved"), moved));
        Val built(Arr({Int(7)}));
        ASSERT_TRUE(tuzValueArrayAppend(built, tuzValueArrayGet(moved, 1)));
        ASSERT_TRUE(tuzValueObjectSetNew(other, sv("built"), built.release()));
    }
    EXPECT_EQ(toJson(kept), "{\"s\":\"text\",\"n\":[1,2.5,-3]}");
    EXPECT_EQ(toJson(big).size(), 5002u);
    EXPECT_TRUE(tuzValueWeakRefExpired(weak));
    // The kept child still takes changes: growth of its storage, new names.
    xvalue *n = tuzValueObjectEdit(kept, sv("n"));
    ASSERT_TRUE(n);
    for (int i = 0; i < 100; i++)
        ASSERT_TRUE(tuzValueArrayAppendNew(n, Int(i)));
    ASSERT_TRUE(tuzValueObjectSetNew(kept, sv("t"), Str("added")));
    EXPECT_EQ(tuzValueCount(n), 103u);
    EXPECT_EQ(toJson(other), "{\"x\":[0],\"moved\":[\"a\",{\"b\":true}],\"built\":[7,{\"b\":true}]}");
    // A deep clone of a parsed child outlives both its source and the document.
    Val clone(tuzValueDeepClone(tuzValueObjectGet(other, sv("moved"))));
    other = Val();
    EXPECT_EQ(toJson(clone), "[\"a\",{\"b\":true}]");
}

// A parsed object has no lifecycle fields until a binding makes them: a
// finalizer and a lifetime bound to a nested parsed object run once, a clone
// carries the lifetime but not the finalizer, and nothing stays behind.
TEST_F(JsonTest, ParsedObjectsTakeLifecyclesOnDemand)
{
    struct Journal {
        int finalized = 0, released = 0;
    } j;
    auto finalize = [](xvalue *, ptr user) { static_cast<Journal *>(user)->finalized++; };
    auto lifetime = [](ptr user) { static_cast<Journal *>(user)->released++; };
    auto traceNothing = [](const void *, tuzownershipvisitor, ptr) { return true; };
    Val doc = parse("{\"a\":{\"b\":1},\"c\":[{\"d\":2},{\"e\":3}]}");
    ASSERT_TRUE(doc);
    xvalue *a = tuzValueObjectGet(doc, sv("a"));
    ASSERT_TRUE(tuzValueObjectLifetimeBindOwned(a, &j, traceNothing, lifetime));
    ASSERT_TRUE(tuzValueObjectFinalizerBind(a, finalize, &j));
    EXPECT_FALSE(tuzValueObjectFinalizerBind(a, finalize, &j)) << "one finalizer per object";
    EXPECT_EQ(takeKind(), XERR_STATE);
    // Objects without a binding refuse the steps that need one.
    xvalue *d = tuzValueArrayGet(tuzValueObjectGet(doc, sv("c")), 0);
    EXPECT_FALSE(tuzValueObjectConstructionCommit(d));
    EXPECT_EQ(takeKind(), XERR_STATE);
    EXPECT_FALSE(tuzValueObjectFinalizerCommit(d));
    EXPECT_EQ(takeKind(), XERR_STATE);
    ASSERT_TRUE(tuzValueObjectConstructionPrepare(d));
    ASSERT_TRUE(tuzValueObjectConstructionCommit(d));
    EXPECT_TRUE(tuzValueObjectSetNew(a, sv("x"), Int(9))) << "a bound object still takes changes";

    Val clone(tuzValueDeepClone(doc));
    ASSERT_TRUE(clone);
    EXPECT_EQ(toJson(clone), "{\"a\":{\"b\":1,\"x\":9},\"c\":[{\"d\":2},{\"e\":3}]}");
    doc = Val();
    EXPECT_EQ(j.finalized, 1);
    EXPECT_EQ(j.released, 0) << "the clone holds the lifetime";
    clone = Val();
    EXPECT_EQ(j.finalized, 1);
    EXPECT_EQ(j.released, 1);
}

// Parsed containers keep their storage with the document's nodes until the
// first change moves it to their own blocks: every kind of change works on a
// container that outlived its document, a reader holding the old storage
// keeps what it saw, and a change that cannot get memory changes nothing.
TEST_F(JsonTest, ParsedContainersTakeEveryChange)
{
    std::string wide = "{";
    for (int i = 0; i < 100; i++)
        wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    wide += "}";
    const std::string doc = "{\"o\":{\"a\":1,\"b\":[1,2,3],\"c\":\"x\"},\"w\":" + wide + ",\"l\":[[4,5],[6]]}";
    Val o, w, l;
    {
        Val v = parse(doc);
        ASSERT_TRUE(v);
        o = Val(tuzValueRetain(tuzValueObjectGet(v, sv("o"))));
        w = Val(tuzValueRetain(tuzValueObjectGet(v, sv("w"))));
        l = Val(tuzValueRetain(tuzValueObjectGet(v, sv("l"))));
    }
    // Every name of a wide object is found; an iteration sees them in order.
    for (int i = 0; i < 100; i++) {
        int64 got = -1;
        ASSERT_TRUE(tuzValueGetInt(tuzValueObjectGet(w, sv("k" + std::to_string(i))), &got)) << i;
        ASSERT_EQ(got, i);
    }
    EXPECT_EQ(tuzValueObjectGet(w, sv("k100")), nullptr);
    EXPECT_EQ(toJson(w), wide);

    // Snapshot iterations started before the changes see the parsed state.
    xvalueiter oi{}, li{};
    ASSERT_TRUE(tuzValueIterBegin(o, &oi));
    ASSERT_TRUE(tuzValueIterBegin(l, &li));
    ASSERT_TRUE(tuzValueObjectSetNew(o, sv("d"), Int(4)));
    ASSERT_TRUE(tuzValueObjectRemove(o, sv("a")));
    ASSERT_TRUE(tuzValueObjectSetNew(o, sv("c"), Str("y")));
    ASSERT_TRUE(tuzValueArrayAppendNew(tuzValueObjectEdit(o, sv("b")), Int(9)));
    ASSERT_TRUE(tuzValueArrayRemove(l, 0, 1));
    ASSERT_TRUE(tuzValueArrayInsertNew(l, 0, Arr({Int(0)})));
    ASSERT_TRUE(tuzValueArrayAppendNew(tuzValueArrayEdit(l, 1), Int(7)));
    std::string seen;
    xvaluekey key;
    while (xvalue *item = tuzValueIterNext(&oi, &key))
        seen += std::string(key.As.String.Data, key.As.String.Size) + "=" + toJson(item) + ";";
    EXPECT_EQ(seen, "a=1;b=[1,2,3];c=\"x\";");
    seen.clear();
    while (xvalue *item = tuzValueIterNext(&li, &key))
        seen += toJson(item) + ";";
    EXPECT_EQ(seen, "[4,5];[6];");
    tuzValueIterEnd(&oi);
    tuzValueIterEnd(&li);
    EXPECT_EQ(toJson(o), "{\"b\":[1,2,3,9],\"c\":\"y\",\"d\":4}");
    EXPECT_EQ(toJson(l), "[[0],[6,7]]");

    // Clearing, trimming and reserving parsed storage.
    Val again = parse(doc);
    ASSERT_TRUE(tuzValueClear(tuzValueObjectEdit(again, sv("w"))));
    ASSERT_TRUE(tuzValueReserve(tuzValueObjectEdit(again, sv("l")), 64));
    ASSERT_TRUE(tuzValueTrim(tuzValueObjectEdit(again, sv("o"))));
    EXPECT_EQ(toJson(again), "{\"o\":{\"a\":1,\"b\":[1,2,3],\"c\":\"x\"},\"w\":{},\"l\":[[4,5],[6]]}");

    // The first change failing for memory leaves the container as parsed.
    for (uint64_t n = 0;; n++) {
        Val p = parse(doc);
        ASSERT_TRUE(p);
        xvalue *target = tuzValueObjectGet(p, sv("w"));
        ASSERT_TRUE(tuzMemDebugFailAfter(n));
        const bool ok = tuzValueObjectSetNew(target, sv("new"), Int(1)) &&
                        tuzValueArrayAppendNew(tuzValueObjectGet(p, sv("l")), Int(2));
        const bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        if (!triggered) {
            ASSERT_TRUE(ok);
            EXPECT_EQ(tuzValueCount(target), 101u);
            break;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(currentKind(), XERR_MEMORY) << n;
        tuzClearError();
        EXPECT_EQ(toJson(target).substr(0, wide.size() - 1), wide.substr(0, wide.size() - 1)) << n;
        EXPECT_LE(tuzValueCount(tuzValueObjectGet(p, sv("l"))), 3u) << n;
    }
}

// The scanner never sends the builder an event out of place; these guards
// keep the builder sound when another event source does.
TEST_F(JsonTest, DomBuilderGuards)
{
    auto ev = [](xtexteventtype kind, size_t depth, xvaluekeytype key, size_t offset) {
        xtextevent e{};
        e.Kind = kind;
        e.Depth = depth;
        e.Key.Type = key;
        if (key == XVALUE_KEY_STRING)
            e.Key.As.String = sv("k");
        e.Location = {offset, 1, offset + 1};
        return e;
    };
    struct Case {
        std::vector<xtextevent> events;
        cstr message;
    };
    const Case cases[] = {
        {{ev(XTEXT_ARRAY_END, 0, XVALUE_KEY_NONE, 4)}, "JSON DOM container stack is unbalanced"},
        {{ev(XTEXT_ARRAY_BEGIN, 0, XVALUE_KEY_NONE, 0), ev(XTEXT_INT, 1, XVALUE_KEY_INDEX, 2),
          ev(XTEXT_OBJECT_END, 0, XVALUE_KEY_NONE, 4)},
         "JSON DOM container stack is unbalanced"},
        {{ev(XTEXT_OBJECT_BEGIN, 0, XVALUE_KEY_NONE, 0), ev(XTEXT_ARRAY_END, 0, XVALUE_KEY_NONE, 4)},
         "JSON DOM container stack is unbalanced"},
        {{ev(XTEXT_INT, 0, XVALUE_KEY_NONE, 0), ev(XTEXT_INT, 0, XVALUE_KEY_NONE, 4)},
         "JSON DOM already has a root value"},
        {{ev(XTEXT_ARRAY_BEGIN, 0, XVALUE_KEY_NONE, 0), ev(XTEXT_INT, 2, XVALUE_KEY_INDEX, 4)},
         "JSON DOM parent is missing"},
        {{ev(XTEXT_ARRAY_BEGIN, 0, XVALUE_KEY_NONE, 0), ev(XTEXT_NULL, 1, XVALUE_KEY_STRING, 4)},
         "JSON array item has an invalid key"},
        {{ev(XTEXT_OBJECT_BEGIN, 0, XVALUE_KEY_NONE, 0), ev(XTEXT_OBJECT_BEGIN, 1, XVALUE_KEY_INDEX, 4)},
         "JSON object value is missing its name"},
        // The scanner takes the builder's failures as raised: a kind JSON has
        // no value for raises too.
        {{ev(XTEXT_TAG, 0, XVALUE_KEY_NONE, 4)}, "JSON DOM got an event that is no JSON value"},
    };
    const xjsonreadconfig c = readConfig();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message);
        tuz::json::Dom dom(c);
        size_t i = 0;
        for (; i + 1 < k.events.size(); i++)
            ASSERT_EQ(dom.event(k.events[i]), XJSON_VISIT_NEXT);
        EXPECT_EQ(dom.event(k.events[i]), XJSON_VISIT_FAIL);
        expectRead(k.message, XJSON_ERROR_STATE, XERR_STATE, {4, 1, 5});
    }
}

TEST_F(JsonTest, FilesAreReadWhole)
{
    TempDir dir("tuz_json_read");
    const std::string path = (dir.path / "conf.json").string();
    std::ofstream(path) << "{\"name\": \"nuvo\", \"port\": 8080}\n";
    Val v(tuzJsonParseFile(path.c_str()));
    ASSERT_TRUE(v);
    EXPECT_EQ(toJson(v), "{\"name\":\"nuvo\",\"port\":8080}");

    // Bounded by MaxInputBytes; the file error is the cause.
    const xjsonreadconfig small = readConfig([](auto &c) { c.MaxInputBytes = 10; });
    EXPECT_EQ(tuzJsonReadFile(path.c_str(), &small), nullptr);
    const xerror *cause = tuzErrorCause(tuzGetError());
    ASSERT_NE(cause, nullptr);
    EXPECT_STREQ(tuzErrorDomain(cause), "tuz.file");
    EXPECT_STREQ(tuzErrorMessage(cause), "the file exceeds the configured read limit");
    expectJsonError(TUZ_JSON_DOMAIN, XJSON_ERROR_IO, XERR_RANGE, "failed to read JSON file", nullptr, "read_file");

    EXPECT_EQ(tuzJsonParseFile((dir.path / "missing.json").c_str()), nullptr);
    expectJsonError(TUZ_JSON_DOMAIN, XJSON_ERROR_IO, XERR_NOT_FOUND, "failed to read JSON file", nullptr, "read_file");
    EXPECT_EQ(tuzJsonParseFile(nullptr), nullptr);
    expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"});

    // A syntax error in a file is the reader's own error.
    std::ofstream(path) << "{\n  \"a\": nope\n}";
    EXPECT_EQ(tuzJsonParseFile(path.c_str()), nullptr);
    expectRead("unexpected byte where a value was required", 1302, XERR_PROTOCOL, {9, 2, 8});
}

TEST_F(JsonTest, ErrorLocationReadsItsOwnDomain)
{
    EXPECT_FALSE(parse("[1,\n  x]"));
    xjsonlocation at{7, 7, 7};
    ASSERT_TRUE(tuzJsonErrorLocation(tuzGetError(), &at));
    EXPECT_EQ(at.Offset, 6u);
    EXPECT_EQ(at.Line, 2u);
    EXPECT_EQ(at.Column, 3u);
    tuzClearError();

    struct Case {
        cstr domain;
        cstr data;
    };
    const Case refused[] = {
        {"tuz.jsonl", "offset=1;line=1;column=2"},
        {"tuz.json", ""},
        {"tuz.json", "offset=1;line=1"},
        {"tuz.json", "offset=1;line=1;column=2;record=0"},
        {"tuz.json", "offset=-1;line=1;column=2"},
        {"tuz.json", "offset=99999999999999999999999;line=1;column=2"},
        {"tuz.jsonx", "offset=1;line=1;column=2"},
    };
    for (const Case &k : refused) {
        const xerrordesc d{XERR_VALUE, 1, 0, k.domain, "read", "m", k.data, nullptr};
        xerror *e = tuzErrorBuild(&d);
        xjsonlocation out{7, 7, 7};
        EXPECT_FALSE(tuzJsonErrorLocation(e, &out)) << k.data;
        EXPECT_EQ(out.Offset, 7u);
        EXPECT_EQ(tuzGetError(), nullptr);
        tuzErrorFree(e);
    }
    EXPECT_FALSE(tuzJsonErrorLocation(nullptr, &at));
    expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"});

    // The raiser others use: with and without a location.
    const xjsonlocation where{12, 3, 4};
    tuzJsonSetError(XERR_STATE, XJSON_ERROR_STATE, "custom", "message", &where);
    const Where same{12, 3, 4};
    expectJsonError(TUZ_JSON_DOMAIN, XJSON_ERROR_STATE, XERR_STATE, "message", &same, "custom");
    tuzJsonSetError(XERR_IO, XJSON_ERROR_IO, "op", "no place", nullptr);
    expectJsonError(TUZ_JSON_DOMAIN, XJSON_ERROR_IO, XERR_IO, "no place", nullptr, "op");
}

}  // namespace
