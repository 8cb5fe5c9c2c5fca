// Record formats: the text line (presets, flag order, escaping, name tokens,
// field values, the ERROR form, time text at fixed offsets) and the JSON
// object (member order, field styles, non-finite policies, error objects and
// the depth limit, invalid UTF-8), the failure rules of both writers and the
// owned-string forms. Peers: python3 json and jq parse every JSON line to the
// record's members; python3 datetime reproduces the times of the text form.
#include <tuz/logger.h>
#include <tuz/memory.h>
#include <tuz/time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tuz/expect_error.h"
#include "tuz/peer_util.h"

namespace {

// Measures up to the first zero byte. Text that holds a zero byte needs the overload below, which
// takes the string's own size.
xstrview sv(const char *s) { return xstrview{s, strlen(s)}; }
// The view borrows the string's memory, so the string has to stay alive and unchanged while a
// record points to it.
xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }

// The address of a temporary, for one call.
template <class T>
const T *ptrTo(const T &value)
{
    // The temporary lives until the end of the full expression that contains the call, so the
    // pointer must not be stored.
    return &value;
}

// Output sink for both writers: user must point to a std::string, and returning true lets the
// writer go on. Tests that pass a null user rely on the call being refused before anything is
// written.
bool appendTo(xbytesview data, ptr user)
{
    static_cast<std::string *>(user)->append(reinterpret_cast<const char *>(data.Data), data.Size);
    return true;
}

// Gives milliseconds counted from the start of year 1, in UTC. If the conversion fails, the test
// is marked as failed and goes on with 0.
xtime instant(int64_t y, int mo, int d, int h, int mi, int s, int ms)
{
    xtime t = 0;
    EXPECT_TRUE(tuzDateTime(y, mo, d, h, mi, s, ms, &t));
    return t;
}

// The record of the examples.
struct Example {
    xlogfield fields[2] = {tuzLogFieldInt(sv("n"), 3), tuzLogFieldBool(sv("ok"), true)};
    xlogrecord r{};
    // r.Fields points into this object's own array. A copy of r is usable while the Example lives,
    // but a copied Example would still point at the fields of the first one.
    Example()
    {
        r.Time = instant(2024, 1, 2, 3, 4, 5, 678);
        r.Level = XLOG_INFO;
        r.Logger = sv("app");
        r.Message = sv("disk full");
        r.Fields = fields;
        r.FieldCount = 2;
        r.File = sv("src/io.c");
        r.Function = sv("flush");
        r.Line = 42;
        r.ThreadId = 7;
    }
};

// The offset is in seconds east of UTC; 0 makes the time end in "Z".
xlogtextconfig textConfig(xlogtextstyle style, int offset = 0)
{
    xlogtextconfig c{};
    EXPECT_TRUE(tuzLogTextConfigInit(&c, style));
    c.UtcOffset = offset;
    return c;
}

// Besides returning the line, checks on each call that the reported byte count equals what the
// sink received.
std::string text(const xlogrecord &r, const xlogtextconfig &c)
{
    std::string out;
    size_t written = 0;
    EXPECT_TRUE(tuzLogTextWrite(&r, &c, appendTo, &out, &written)) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(written, out.size());
    return out;
}

xlogjsonconfig jsonConfig()
{
    xlogjsonconfig c{};
    EXPECT_TRUE(tuzLogJsonConfigInit(&c));
    return c;
}

// The default argument is built anew for each call and lasts until the call returns, so holding it
// by reference is fine.
std::string json(const xlogrecord &r, const xlogjsonconfig &c = jsonConfig())
{
    std::string out;
    EXPECT_TRUE(tuzLogJsonWrite(&r, &c, appendTo, &out, nullptr)) << tuzErrorMessage(tuzGetError());
    return out;
}

TEST(LogText, ExampleLinesByteForByte)
{
    Example e;
    EXPECT_EQ(text(e.r, textConfig(XLOG_TEXT_FULL)),
              "2024-01-02T03:04:05.678Z INFO app src/io.c:42 flush thread=7 - disk full n=3 ok=true\n");
    EXPECT_EQ(text(e.r, textConfig(XLOG_TEXT_SIMPLE)), "INFO app - disk full n=3 ok=true\n");
    EXPECT_EQ(text(e.r, textConfig(XLOG_TEXT_MESSAGE)), "disk full n=3 ok=true\n");
    // Starts at a wrong value so that a size left unset would be noticed.
    size_t size = 99;
    const xlogtextconfig simple = textConfig(XLOG_TEXT_SIMPLE);
    char *owned = tuzLogText(&e.r, &simple, &size);
    ASSERT_NE(owned, nullptr);
    // Building the string without a length depends on the zero byte at the end, and the next check
    // ties the reported size to it.
    EXPECT_EQ(std::string(owned), "INFO app - disk full n=3 ok=true\n");
    EXPECT_EQ(size, strlen(owned));
    tuzFree(owned);
}

TEST(LogText, PrefixItemsAndSeparators)
{
    xlogrecord r{};
    r.Time = instant(2024, 1, 2, 3, 4, 5, 678);
    r.Level = XLOG_WARN;
    r.Message = sv("m");
    // The " - " separator appears just when at least one prefix item was written. Function and
    // line depend on a file: without one they vanish and so does the separator. A backslash alone
    // leaves a name bare, as in src\io.c, but a blank, a colon or parentheses bring quotes, and
    // inside quotes the backslash is doubled.
    struct Case {
        const char *name;
        uint32_t flags;
        void (*tweak)(xlogrecord &);
        const char *want;
    } cases[] = {
        {"full without logger, file, thread", 0x7F, [](xlogrecord &) {}, "2024-01-02T03:04:05.678Z WARN - m\n"},
        {"message style without fields", 0x60, [](xlogrecord &) {}, "m\n"},
        {"nothing at all", 0, [](xlogrecord &) {}, "m"},
        {"function and line without file", 0x08,
         [](xlogrecord &x) { x.Function = sv("f"), x.Line = 3; }, "m"},
        {"file alone", 0x08, [](xlogrecord &x) { x.File = sv("a.c"); }, "a.c - m"},
        {"file and function, no line", 0x08,
         [](xlogrecord &x) { x.File = sv("a.c"), x.Function = sv("f"); }, "a.c f - m"},
        {"thread alone", 0x10, [](xlogrecord &x) { x.ThreadId = 18446744073709551615ull; },
         "thread=18446744073709551615 - m"},
        {"quoted names", 0x0C,
         [](xlogrecord &x) { x.Logger = sv("my app"), x.File = sv("d:\\io.c"), x.Function = sv("f()"); },
         "\"my app\" \"d:\\\\io.c\" \"f()\" - m"},
        {"bare backslash path", 0x08, [](xlogrecord &x) { x.File = sv("src\\io.c"); }, "src\\io.c - m"},
    };
    for (const Case &c : cases) {
        // Works on a copy, so that one case's changes do not reach the next.
        xlogrecord x = r;
        c.tweak(x);
        xlogtextconfig cfg{c.flags, 0};
        EXPECT_EQ(text(x, cfg), c.want) << c.name;
    }
}

TEST(LogText, EscapingAndFieldValues)
{
    xlogrecord r{};
    r.Level = XLOG_INFO;
    // The length is given by hand: 8 characters for say "hi", then ten more bytes up to the end of
    // the two-byte letter, 18 in all.
    const std::string msg = std::string("say \"hi\"\t\x1b\x7f\\ \x0b\x01 \xc3\xa9", 18);
    r.Message = sv(msg);
    // In the message, quotes stay as they are, while the tab, the other control bytes and the
    // backslash are escaped. The two UTF-8 bytes pass through unchanged.
    EXPECT_EQ(text(r, xlogtextconfig{0, 0}), "say \"hi\"\\t\\x1B\\x7F\\\\ \\x0B\\x01 \xc3\xa9");
    EXPECT_EQ(text(r, xlogtextconfig{XLOG_TEXT_RAW_MESSAGE, 0}), msg);
    const std::string bad = "\xff\xfe";  // not validated in text
    r.Message = sv(bad);
    EXPECT_EQ(text(r, xlogtextconfig{0, 0}), bad);

    xerror *err = tuzErrorCreate(XERR_IO, "my.dom", -3, "it \"broke\"\n");
    const std::string nonAscii = "n\xc3\xa9";
    // Covers the limits and odd spots of each value type. 2.0 keeps its ".0" and -0.0 its sign, a
    // null error reads like a null field, and the empty string becomes a pair of quotes. Names
    // that are empty, hold a blank or hold non-ASCII bytes are quoted. The name "i" occurs twice,
    // and both are written in order.
    const xlogfield fields[] = {
        tuzLogFieldNull(sv("z")),
        tuzLogFieldBool(sv("f"), false),
        tuzLogFieldInt(sv("i"), INT64_MIN),
        tuzLogFieldUInt(sv("u"), UINT64_MAX),
        tuzLogFieldFloat(sv("two"), 2.0),
        tuzLogFieldFloat(sv("third"), 0.1),
        tuzLogFieldFloat(sv("nan"), NAN),
        tuzLogFieldFloat(sv("ninf"), -INFINITY),
        tuzLogFieldFloat(sv("nz"), -0.0),
        tuzLogFieldString(sv("s"), sv("a \"q\"\r")),
        tuzLogFieldString(sv("empty"), sv("")),
        tuzLogFieldTime(sv("t"), 0),
        tuzLogFieldError(sv("e"), err),
        tuzLogFieldError(sv("none"), nullptr),
        tuzLogFieldInt(sv("with space"), 1),
        tuzLogFieldInt(sv(nonAscii), 2),
        tuzLogFieldInt(sv(""), 3),
        tuzLogFieldInt(sv("i"), 4),
    };
    r.Message = sv("m");
    r.Fields = fields;
    // Counted from the array, so a new field needs a change just here above and in the expected
    // text.
    r.FieldCount = sizeof fields / sizeof fields[0];
    EXPECT_EQ(text(r, xlogtextconfig{XLOG_TEXT_FIELDS, 0}),
              "m z=null f=false i=-9223372036854775808 u=18446744073709551615 two=2.0 third=0.1 nan=nan "
              "ninf=-inf nz=-0.0 s=\"a \\\"q\\\"\\r\" empty=\"\" t=1-01-01T00:00:00.000Z "
              "e={kind=7,domain=\"my.dom\",code=-3,message=\"it \\\"broke\\\"\\n\"} none=null "
              "\"with space\"=1 \"n\xc3\xa9\"=2 \"\"=3 i=4");
    tuzErrorFree(err);
}

TEST(LogText, TimeTextAtFixedOffsets)
{
    const xtime t = instant(2024, 1, 2, 3, 4, 5, 678);
    // The instant is 03:04:05.678 UTC. 28800 seconds are 8 hours and give 11:04:05; -19830 is 5
    // hours, 30 minutes and 30 seconds back, which lands at 21:33:35 the day before. The seconds
    // of an offset are printed when they are not zero, and the year is not padded.
    struct Case {
        xtime time;
        int offset;
        const char *want;
    } cases[] = {
        {0, 0, "1-01-01T00:00:00.000Z"},
        {t, 28800, "2024-01-02T11:04:05.678+08:00"},
        {t, -19830, "2024-01-01T21:33:35.678-05:30:30"},
        {t, -86399, "2024-01-01T03:04:06.678-23:59:59"},
        {t, 86399, "2024-01-03T03:04:04.678+23:59:59"},
        {t, 59, "2024-01-02T03:05:04.678+00:00:59"},
    };
    for (const Case &c : cases) {
        xlogrecord r{};
        r.Time = c.time;
        // With the time as the sole item and an empty message, the line ends right after the
        // separator.
        EXPECT_EQ(text(r, xlogtextconfig{XLOG_TEXT_TIME, c.offset}), std::string(c.want) + " - ") << c.offset;
    }
    xlogrecord r{};
    // 86400 is one second past the largest offset. The sink has no string behind it here, so the
    // refusal has to come before the first byte.
    EXPECT_FALSE(tuzLogTextWrite(&r, ptrTo(xlogtextconfig{XLOG_TEXT_TIME, 86400}), appendTo, nullptr, nullptr));
    expectArgument();
}

TEST(LogText, ConfigurationsAndFailures)
{
    xlogtextconfig c{};
    EXPECT_FALSE(tuzLogTextConfigInit(&c, static_cast<xlogtextstyle>(3)));
    expectArgument();
    EXPECT_FALSE(tuzLogTextConfigInit(nullptr, XLOG_TEXT_FULL));
    expectArgument();
    // 0x100 is the first bit beyond the eight that 0xFF sets, and those are accepted together
    // below, along with the lowest offset.
    EXPECT_FALSE(tuzLogTextConfigValidate(ptrTo(xlogtextconfig{0x100, 0})));
    expectArgument();
    EXPECT_TRUE(tuzLogTextConfigValidate(ptrTo(xlogtextconfig{0xFF, -86399})));
    EXPECT_FALSE(tuzLogTextConfigValidate(nullptr));
    expectArgument();

    Example e;
    const xlogtextconfig full = textConfig(XLOG_TEXT_FULL);
    EXPECT_FALSE(tuzLogTextWrite(&e.r, &full, nullptr, nullptr, nullptr));
    expectArgument();
    // A writer that fails silently gets the module's error; one that raises
    // keeps its own. The caller's error survives success.
    size_t written = 99;
    auto silent = [](xbytesview, ptr) { return false; };
    EXPECT_FALSE(tuzLogTextWrite(&e.r, &full, silent, nullptr, &written));
    EXPECT_EQ(written, 0u);
    expectError({XERR_IO, "tuz.log", XLOG_ERROR_TEXT_OUTPUT, "format-text", "log text writer failed"});
    EXPECT_EQ(tuzErrorCause(tuzGetError()), nullptr);
    // Raises its own error before it returns false. That error must reach the caller as it is,
    // without being replaced by the module's output error.
    auto loud = [](xbytesview, ptr) {
        tuzSetErrorTake(tuzErrorCreate(XERR_IO, "disk", 5, "no space"));
        return false;
    };
    EXPECT_FALSE(tuzLogTextWrite(&e.r, &full, loud, nullptr, nullptr));
    expectError({XERR_IO, "disk", 5});
    // A successful write must not touch an error that was already set. The test compares the
    // pointer itself, then clears the current error and frees its own hold on it separately.
    xerror *mine = tuzErrorCreate(XERR_VALUE, "caller", 1, "mine");
    tuzSetError(mine);
    std::string out;
    EXPECT_TRUE(tuzLogTextWrite(&e.r, &full, appendTo, &out, nullptr));
    EXPECT_EQ(tuzGetError(), mine);
    tuzClearError();
    tuzErrorFree(mine);
    // A failed call must reset the size as well as return null.
    size_t size = 5;
    EXPECT_EQ(tuzLogText(&e.r, nullptr, &size), nullptr);
    EXPECT_EQ(size, 0u);
    expectArgument();
}

TEST(LogJson, MemberOrderStylesAndFlags)
{
    Example e;
    // JSON carries the time as the plain number from the record, not as formatted text, so the
    // expected value comes from the same field.
    const std::string t = std::to_string(e.r.Time);
    EXPECT_EQ(json(e.r), "{\"time\":" + t +
                             ",\"level\":\"INFO\",\"logger\":\"app\",\"message\":\"disk full\",\"source\":{\"file\":"
                             "\"src/io.c\",\"function\":\"flush\",\"line\":42},\"thread\":7,\"fields\":{\"n\":3,"
                             "\"ok\":true}}\n");
    xlogjsonconfig c = jsonConfig();
    // Without flags there is no newline either, since that too is switched by a flag.
    c.Flags = 0;
    EXPECT_EQ(json(e.r, c), "{}");
    c.Flags = XLOG_JSON_FIELDS | XLOG_JSON_SOURCE;
    c.FieldStyle = XLOG_JSON_FIELDS_ARRAY;
    xlogrecord r = e.r;
    // An empty file and function are left out of the source object, but the line still keeps the
    // object alive. The array style also names each field's type.
    r.File = sv("");
    r.Function = sv("");
    EXPECT_EQ(json(r, c), "{\"source\":{\"line\":42},\"fields\":[{\"name\":\"n\",\"type\":\"int\",\"value\":3},"
                          "{\"name\":\"ok\",\"type\":\"bool\",\"value\":true}]}");
    // With the line at 0 as well, the whole source member goes, and so does a thread id of 0. An
    // empty logger is different: it is still written as an empty string.
    r.Line = 0;
    r.Logger = sv("");
    c.Flags = XLOG_JSON_SOURCE | XLOG_JSON_LOGGER | XLOG_JSON_THREAD;
    r.ThreadId = 0;
    EXPECT_EQ(json(r, c), "{\"logger\":\"\"}");

    // Equal names are not merged; the object gets both members in the order of the fields.
    const xlogfield dup[] = {tuzLogFieldInt(sv("a"), 1), tuzLogFieldString(sv("a"), sv("x</"))};
    r.Fields = dup;
    r.FieldCount = 2;
    c.Flags = XLOG_JSON_FIELDS;
    c.FieldStyle = XLOG_JSON_FIELDS_OBJECT;
    c.EscapeFlags = XJSON_WRITE_ESCAPE_SLASH | XJSON_WRITE_ESCAPE_HTML;
    EXPECT_EQ(json(r, c), "{\"fields\":{\"a\":1,\"a\":\"x\\u003C\\/\"}}");
    size_t size = 0;
    char *owned = tuzLogJson(&r, &c, &size);
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(size, strlen(owned));
    tuzFree(owned);
}

TEST(LogJson, FloatsUnderEachPolicy)
{
    // One finite value beside the three non-finite ones shows that the policy leaves ordinary
    // numbers alone.
    const xlogfield fields[] = {tuzLogFieldFloat(sv("two"), 2.0), tuzLogFieldFloat(sv("nan"), NAN),
                                tuzLogFieldFloat(sv("pinf"), INFINITY), tuzLogFieldFloat(sv("ninf"), -INFINITY)};
    xlogrecord r{};
    r.Level = XLOG_INFO;
    r.Fields = fields;
    r.FieldCount = 4;
    xlogjsonconfig c = jsonConfig();
    c.Flags = XLOG_JSON_FIELDS;
    c.NonFinite = XLOG_JSON_NONFINITE_NULL;
    EXPECT_EQ(json(r, c), "{\"fields\":{\"two\":2.0,\"nan\":null,\"pinf\":null,\"ninf\":null}}");
    c.NonFinite = XLOG_JSON_NONFINITE_STRING;
    EXPECT_EQ(json(r, c), "{\"fields\":{\"two\":2.0,\"nan\":\"NaN\",\"pinf\":\"Infinity\",\"ninf\":\"-Infinity\"}}");
    c.NonFinite = XLOG_JSON_NONFINITE_REJECT;
    std::string out;
    EXPECT_FALSE(tuzLogJsonWrite(&r, &c, appendTo, &out, nullptr));
    // Even the brace and the finite field that comes first are absent, so the refusal happens
    // before any output.
    EXPECT_EQ(out, "");
    expectError({XERR_VALUE, "tuz.log", XLOG_ERROR_JSON_VALUE, "format-json",
                 "non-finite log field requires a JSON policy"});
    c.Flags = XLOG_JSON_MESSAGE;  // fields not written: nothing to refuse
    EXPECT_EQ(json(r, c), "{\"message\":\"\"}");
}

TEST(LogJson, ErrorObjectsAndTheDepthLimit)
{
    // The chain is built from the innermost error outwards, because each description needs its
    // cause to exist already.
    xerrordesc d3{XERR_IO, 3, 0, "d3", "", "deepest", "", nullptr};
    xerror *e3 = tuzErrorBuild(&d3);
    xerrordesc d2{XERR_RANGE, 2, 0, "d2", "op2", "two", "k=v", e3};
    xerror *e2 = tuzErrorBuild(&d2);
    xerrordesc d1{XERR_VALUE, 1, 0, "d1", "", "one", "", e2};
    xerror *e1 = tuzErrorBuild(&d1);
    xerrordesc d0{XERR_IO, 0, 5, "d0", "op0", "top", "", e1};
    xerror *e0 = tuzErrorBuild(&d0);  // three causes below it
    const xlogfield f = tuzLogFieldError(sv("err"), e0);
    xlogrecord r{};
    r.Level = XLOG_ERROR;
    r.Fields = &f;
    r.FieldCount = 1;
    xlogjsonconfig c = jsonConfig();
    c.Flags = XLOG_JSON_FIELDS;
    // The depth counts the outer error too: e0 to e3 make four levels, so 3 is one short and 4 is
    // just enough.
    c.MaxErrorDepth = 3;
    std::string out;
    EXPECT_FALSE(tuzLogJsonWrite(&r, &c, appendTo, &out, nullptr));
    EXPECT_EQ(out, "");
    expectError({XERR_RANGE, "tuz.log", XLOG_ERROR_JSON_DEPTH, "format-json",
                 "log error cause exceeds configured depth"});
    c.MaxErrorDepth = 4;
    // System code, operation and data are left out when zero or empty, while code is written even
    // when it is 0, as in d0.
    EXPECT_EQ(json(r, c),
              "{\"fields\":{\"err\":{\"kind\":7,\"domain\":\"d0\",\"code\":0,\"system_code\":5,\"operation\":\"op0\","
              "\"message\":\"top\",\"cause\":{\"kind\":3,\"domain\":\"d1\",\"code\":1,\"message\":\"one\",\"cause\":"
              "{\"kind\":4,\"domain\":\"d2\",\"code\":2,\"operation\":\"op2\",\"message\":\"two\",\"data\":\"k=v\","
              "\"cause\":{\"kind\":7,\"domain\":\"d3\",\"code\":3,\"message\":\"deepest\"}}}}}}");
    // Each of the four needs its own free; naming an error as a cause does not take it away from
    // the test.
    for (xerror *e : {e0, e1, e2, e3})
        tuzErrorFree(e);
}

TEST(LogJson, InvalidUtf8FailsAfterEarlierMembers)
{
    // 0xC3 opens a two-byte sequence, but "(" cannot continue it. The fault therefore sits at
    // offset 2, which is column 3.
    const std::string msg = std::string("ab\xc3(", 4);
    xlogrecord r{};
    r.Level = XLOG_INFO;
    r.Logger = sv("app");
    r.Message = sv(msg);
    xlogjsonconfig c = jsonConfig();
    c.Flags = XLOG_JSON_LEVEL | XLOG_JSON_LOGGER | XLOG_JSON_MESSAGE;
    std::string out;
    size_t written = 0;
    EXPECT_FALSE(tuzLogJsonWrite(&r, &c, appendTo, &out, &written));
    // Unlike the float and depth refusals, this one comes while the message is being written, so
    // the earlier members have already reached the sink. The byte count reports that partial
    // output although the call failed.
    EXPECT_EQ(out, "{\"level\":\"INFO\",\"logger\":\"app\",\"message\":");
    EXPECT_EQ(written, out.size());
    // This check leaves the error set, as its data is read next; hence the explicit clear at the
    // end.
    checkError({XERR_VALUE, "tuz.json", XJSON_ERROR_UNSUPPORTED, "format-log", "log string is not valid UTF-8"});
    EXPECT_STREQ(tuzErrorData(tuzGetError()), "offset=2;line=1;column=3");
    tuzClearError();
}

TEST(LogJson, ConfigurationsAndWriterFailures)
{
    struct Case {
        const char *name;
        void (*tweak)(xlogjsonconfig &);
    } bad[] = {
        {"flags", [](xlogjsonconfig &c) { c.Flags = 0x100; }},
        {"escape bit 0x10", [](xlogjsonconfig &c) { c.EscapeFlags = 0x10; }},
        {"escape bit 0x1", [](xlogjsonconfig &c) { c.EscapeFlags = 0x1; }},
        {"field style", [](xlogjsonconfig &c) { c.FieldStyle = static_cast<xlogjsonfieldstyle>(2); }},
        {"non-finite", [](xlogjsonconfig &c) { c.NonFinite = static_cast<xlogjsonnonfinite>(3); }},
        {"depth 0", [](xlogjsonconfig &c) { c.MaxErrorDepth = 0; }},
        {"depth 257", [](xlogjsonconfig &c) { c.MaxErrorDepth = 257; }},
    };
    const ExpectedError config{XERR_ARGUMENT, "tuz.log", XLOG_ERROR_JSON_CONFIG, "format-json",
                               "invalid log JSON configuration"};
    for (const Case &b : bad) {
        xlogjsonconfig c = jsonConfig();
        b.tweak(c);
        EXPECT_FALSE(tuzLogJsonConfigValidate(&c)) << b.name;
        expectError(config);
    }
    xlogjsonconfig c = jsonConfig();
    // 0xE joins the three escape bits lying between the refused 0x1 and 0x10, and 256 is the
    // greatest depth, one below the refused 257.
    c.EscapeFlags = 0xE;
    c.MaxErrorDepth = 256;
    EXPECT_TRUE(tuzLogJsonConfigValidate(&c));
    EXPECT_FALSE(tuzLogJsonConfigValidate(nullptr));
    expectError(config);
    EXPECT_FALSE(tuzLogJsonConfigInit(nullptr));
    expectArgument();

    Example e;
    c = jsonConfig();
    // A missing writer counts as a configuration error here, whereas the text writer reports it as
    // a plain argument error.
    EXPECT_FALSE(tuzLogJsonWrite(&e.r, &c, nullptr, nullptr, nullptr));
    expectError(config);
    auto silent = [](xbytesview, ptr) { return false; };
    EXPECT_FALSE(tuzLogJsonWrite(&e.r, &c, silent, nullptr, nullptr));
    expectError({XERR_IO, "tuz.log", XLOG_ERROR_JSON_OUTPUT, "format-json", "log JSON writer failed"});
    xlogrecord invalid = e.r;
    // XLOG_OFF is not accepted as the level of a record. The null user again requires that nothing
    // be written first.
    invalid.Level = XLOG_OFF;
    EXPECT_FALSE(tuzLogJsonWrite(&invalid, &c, appendTo, nullptr, nullptr));
    expectArgument();
}

// ---- peers ------------------------------------------------------------------

std::string shellQuote(const std::string &s)
{
    std::string out = "'";
    for (char ch : s)
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

TEST(LogPeers, JsonLinesParseWithPythonAndJq)
{
    TempDir dir("log_json");
    // A fixed seed makes each run produce the same records, so a failure can be repeated.
    std::mt19937_64 rng(7);
    const char *words[] = {"disk full", "quote \" here", "tab\tand\nnewline", "caf\xc3\xa9 \xf0\x9f\x98\x80",
                           "ctl \x01\x1f", "slash / and <html>"};
    xerror *err = tuzErrorCreate(XERR_IO, "peer", 9, "it \"failed\"");
    std::string lines, expected, expectedJq;
    for (int i = 0; i < 60; ++i) {
        const std::string msg = words[rng() % 6];
        const int64_t n = (int64_t)rng();
        // The shift leaves 53 random bits, which a double holds exactly, and ldexp scales them by
        // a power of two from -40 to 39.
        const double fl = std::ldexp((double)(rng() >> 11), (int)(rng() % 80) - 40);
        const xlogfield fields[] = {tuzLogFieldInt(sv("n"), n), tuzLogFieldFloat(sv("f"), fl),
                                    tuzLogFieldString(sv("s"), sv(msg)), tuzLogFieldError(sv("e"), err),
                                    tuzLogFieldUInt(sv("u"), rng())};
        xlogrecord r{};
        // The bound is about 2218 years in milliseconds, so the times run from year 1 into the
        // 23rd century.
        r.Time = (xtime)(rng() % 70000000000000ull);
        r.Level = static_cast<xloglevel>(rng() % 6);
        r.Logger = sv("peer");
        r.Message = sv(msg);
        r.Fields = fields;
        r.FieldCount = 5;
        r.File = sv("a/b.c");
        r.Line = (uint32_t)(i + 1);
        // Can be 0, in which case the member is missing; the script reads a missing thread as 0 to
        // match.
        r.ThreadId = rng() % 3;
        xlogjsonconfig c = jsonConfig();
        // Style alternates by 2 and escaping by 3, so six rounds in a row show both styles with
        // and without non-ASCII escapes.
        c.FieldStyle = static_cast<xlogjsonfieldstyle>(i % 2);
        c.EscapeFlags = (i % 3 == 0) ? XJSON_WRITE_ESCAPE_NON_ASCII : 0;
        lines += json(r, c);
        // What python should see, as a canonical dump of the members.
        std::ostringstream want;
        // The message is compared by its length in bytes; the script encodes the parsed text back
        // to UTF-8 to get the same number. The unsigned value is read from the field because it
        // was drawn there directly.
        want << r.Time << "|" << tuzLogLevelName(r.Level) << "|peer|" << msg.size() << "|" << n << "|" << r.Line
             << "|" << r.ThreadId << "|" << fields[4].Value.Unsigned << "|" << (i % 2) << "\n";
        expected += want.str();
        expectedJq += "[" + std::to_string(r.Time) + ",\"" + tuzLogLevelName(r.Level) + "\",\"peer\"," +
                      std::to_string(r.Line) + ",5,\"" + (i % 2 ? "array" : "object") + "\"]\n";
        char buf[64];
        // 17 significant digits identify a double uniquely, so equal text from python means that
        // the value survived the trip unchanged.
        snprintf(buf, sizeof buf, "%.17g", fl);
        expected += std::string(buf) + "\n";
    }
    tuzErrorFree(err);
    const auto path = dir.path / "lines.jsonl";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // python and jq open it. Binary mode keeps the line ends as written.
    std::ofstream(path, std::ios::binary) << lines;
    const std::string script = R"(
import json, sys
for line in open(sys.argv[1], encoding='utf-8'):
    o = json.loads(line)
    assert list(o)[:4] == ['time', 'level', 'logger', 'message'], list(o)
    f = o['fields']
    arr = isinstance(f, list)
    if arr:
        assert [x['type'] for x in f] == ['int', 'float', 'string', 'error', 'uint']
        f = {x['name']: x['value'] for x in f}
    assert f['s'] == o['message']
    assert f['e'] == {'kind': 7, 'domain': 'peer', 'code': 9, 'message': 'it "failed"'}, f['e']
    print('%d|%s|%s|%d|%d|%d|%d|%d|%d' % (o['time'], o['level'], o['logger'], len(o['message'].encode()),
          f['n'], o['source']['line'], o.get('thread', 0), f['u'], arr))
    print('%.17g' % f['f'])
)";
    // If an assertion in the script fails, python stops printing, and the shorter output no longer
    // equals the expected text.
    EXPECT_EQ(runCommand(std::string(NUVO_PYTHON) + " -c " + shellQuote(script) + " " + path.string()), expected);
    // jq reads every line back to the same members.
    const std::string jq = runCommand(
        "jq -c '[.time, .level, .logger, .source.line, (.fields | length), (.fields | type)]' " + path.string());
    EXPECT_EQ(jq, expectedJq);
}

TEST(LogPeers, PythonDatetimeReproducesTimeText)
{
    TempDir dir("log_time");
    std::mt19937_64 rng(11);
    // These offsets take the first nine rounds: zero, both limits, whole hours, and values with a
    // seconds part.
    const int edges[] = {0, 86399, -86399, 3600, -3600, 19830, -19830, 59, -59};
    std::string input, ours;
    const int count = 400;
    for (int i = 0; i < count; ++i) {
        // Years 1 to 9999, as python's datetime allows.
        const xtime t = (xtime)(rng() % 315537897599999ull);
        // After the edges, odd rounds draw whole minutes from -86340 to 86340, which is 23:59
        // either way, and even rounds draw any second from -86399 to 86399.
        int offset;
        if (i < (int)(sizeof edges / sizeof edges[0]))
            offset = edges[i];
        else if (i % 2)
            offset = (int)(rng() % 2879) * 60 - 86340;  // whole minutes
        else
            offset = (int)(rng() % 172799) - 86399;
        xlogrecord r{};
        r.Time = t;
        // The time flag alone writes no newline, so one is added to allow reading line by line
        // below.
        ours += text(r, xlogtextconfig{XLOG_TEXT_TIME, offset}) + "\n";
        input += std::to_string(t) + " " + std::to_string(offset) + "\n";
    }
    const auto path = dir.path / "times.txt";
    std::ofstream(path) << input;
    // Builds the same text from python's own calendar, with the " - " that follows the time. Near
    // the ends of the range the offset can push the local time out of years 1 to 9999, which
    // datetime cannot hold; such a line prints "skip" to keep both lists in step.
    const std::string script = R"(
import sys
from datetime import datetime, timedelta, timezone
base = datetime(1, 1, 1, tzinfo=timezone.utc)
for line in open(sys.argv[1]):
    t, off = map(int, line.split())
    utc = base + timedelta(milliseconds=t)
    try:
        local = utc.astimezone(timezone(timedelta(seconds=off)))
    except OverflowError:
        print('skip'); continue
    s = '%d-%02d-%02dT%02d:%02d:%02d.%03d' % (local.year, local.month, local.day, local.hour, local.minute,
                                               local.second, local.microsecond // 1000)
    if off == 0:
        s += 'Z'
    else:
        m = abs(off)
        s += '%s%02d:%02d' % ('-' if off < 0 else '+', m // 3600, m // 60 % 60)
        if m % 60:
            s += ':%02d' % (m % 60)
    print(s + ' - ')
)";
    const std::string theirs = runCommand(std::string(NUVO_PYTHON) + " -c " + shellQuote(script) + " " + path.string());
    std::istringstream a(ours), b(theirs);
    std::string x, y;
    int compared = 0;
    while (std::getline(a, x) && std::getline(b, y)) {
        if (y == "skip")
            continue;
        EXPECT_EQ(x, y);
        ++compared;
    }
    // The loop ends with the shorter list, so output cut short would pass unseen. More than 390
    // comparisons are required, which leaves room for at most nine skipped lines.
    EXPECT_GT(compared, count - 10);
}

}  // namespace
