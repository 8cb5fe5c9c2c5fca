// mure: the scanner's tag grammar, tag resolution (bytes measured and
// charged before decoding, char, time, float, custom tags through the
// decoder), the DOM's sets and integer maps with their duplicate policies,
// visit events, the writer (tags, ascending keys, pretty keys, Base64 in
// chunks), the encoder protocol, the incremental writer and the file forms.
#include <tuz/codec.h>
#include <tuz/mure.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/error_internal.h"
#include "json_test_util.h"
#include "tuz/peer_util.h"
#include "values/value_internal.h"

namespace {

class MureTest : public JsonTest {};

// Starts from the defaults so that a tweak changes just the fields under test; an empty function
// leaves them all as they are.
xmurereadconfig mureConfig(const std::function<void(xmurereadconfig &)> &tweak = nullptr)
{
    xmurereadconfig c;
    tuzMureReadConfigInit(&c);
    if (tweak)
        tweak(c);
    return c;
}

xmurewriteconfig mureWriteConfig(const std::function<void(xmurewriteconfig &)> &tweak = nullptr)
{
    xmurewriteconfig c;
    tuzMureWriteConfigInit(&c);
    if (tweak)
        tweak(c);
    return c;
}

// The user pointer must be a std::string. Output is appended because one write can reach the sink
// in several calls.
bool append(xbytesview d, ptr u)
{
    static_cast<std::string *>(u)->append(reinterpret_cast<const char *>(d.Data), d.Size);
    return true;
}

// The compact text ("<error: message>" when writing fails, error kept).
std::string toMure(const xvalue *v, const xmurewriteconfig &c = mureWriteConfig())
{
    std::string out;
    if (!tuzMureWrite(v, &c, append, &out))
        return std::string("<error: ") + tuzErrorMessage(tuzGetError()) + ">";
    return out;
}

// The default configuration is a temporary that lives until the end of the calling expression,
// long enough for the read. A failed read gives an empty Val and leaves the error for the caller
// to check.
Val mure(const std::string &text, const xmurereadconfig &c = mureConfig()) { return Val(tuzMureRead(sv(text), &c)); }

// Reads and writes back compactly, or "<error: message>" (error kept).
std::string again(const std::string &text, const xmurereadconfig &c = mureConfig())
{
    Val v = mure(text, c);
    if (!v)
        return std::string("<error: ") + tuzErrorMessage(tuzGetError()) + ">";
    return toMure(v);
}

// A null location is passed for errors that have no place in a text, such as those from
// configurations and the writer. It checks the current error, so it has to follow the failing call
// directly.
void expectMure(int32_t code, xerrkind kind, cstr message, const Where *where, cstr operation = "read")
{
    expectJsonError(TUZ_MURE_DOMAIN, code, kind, message, where, operation);
}

TEST_F(MureTest, JsonTextsReadAsJson)
{
    // The texts are already compact, so input and output must be equal. The last number is the
    // largest uint64, which does not fit int64.
    for (const char *text : {"null", "[1,-2,3.5,\"x\",true,false,null]", "{\"a\":{\"b\":[]},\"c\":18446744073709551615}"})
        EXPECT_EQ(again(text), text);
}

TEST_F(MureTest, TagsAndContainersReadAndWriteBack)
{
    // Spaces go, a repeated set member collapses and integer keys come out ascending, with -1
    // before 9223372036854775807. A time with an offset is written in UTC: 14:34:56+02:00 becomes
    // 12:34:56Z. The name nullx is read as a custom tag, not as null followed by extra bytes.
    struct Case {
        const char *In, *Out;
    } cases[] = {
        {"set[1, 2, 2]", "set[1,2]"},
        {"set[]", "set[]"},
        {"intmap{}", "intmap{}"},
        {"intmap{ 9223372036854775807 : \"b\", -1:\"a\"}", "intmap{-1:\"a\",9223372036854775807:\"b\"}"},
        {"bytes(\"\")", "bytes(\"\")"},
        {"bytes( \"AAEC\" )", "bytes(\"AAEC\")"},
        {"char(\"\\u00e9\")", "char(\"\xC3\xA9\")"},
        {"char(\"\xC3\xA9\")", "char(\"\xC3\xA9\")"},
        {"float(\"nan\")", "float(\"nan\")"},
        {"float(\"inf\")", "float(\"inf\")"},
        {"[float(\"-inf\"),1.5]", "[float(\"-inf\"),1.5]"},
        {"time(\"2024-02-29T12:34:56.5Z\")", "time(\"2024-02-29T12:34:56.5Z\")"},
        {"time(\"2024-02-29T14:34:56+02:00\")", "time(\"2024-02-29T12:34:56Z\")"},
        {"{\"a\":set[\"x\"],\"b\":intmap{3:[intmap{1:null}]}}", "{\"a\":set[\"x\"],\"b\":intmap{3:[intmap{1:null}]}}"},
        {"[nullx(\"\"), true]", "<error: custom MURE tag is disabled>"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(again(c.In), c.Out) << c.In;
        // The last case leaves an error behind, which would otherwise stay set for the checks
        // below.
        tuzClearError();
    }
    Val bytes = mure("bytes(\"AAEC\")");
    xbytesview b{};
    ASSERT_TRUE(tuzValueGetBytes(bytes, &b));
    // The length is given explicitly because the first decoded byte is zero, which would end a C
    // string at once.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.Data), b.Size), std::string("\0\1\2", 3));
    Val ch = mure("char(\"\\u00e9\")");
    uint32 scalar = 0;
    ASSERT_TRUE(tuzValueGetChar(ch, &scalar));
    EXPECT_EQ(scalar, 0xE9u);
    Val nan = mure("float(\"nan\")");
    double d = 0;
    ASSERT_TRUE(tuzValueGetFloat(nan, &d));
    // A NaN compares unequal even to itself, so the bits are compared: a positive quiet NaN with
    // no further payload.
    EXPECT_EQ(std::bit_cast<uint64_t>(d), 0x7FF8000000000000u);
}

TEST_F(MureTest, TimesRoundTrip)
{
    // The cases are the first instant of year 1, one with a fraction of 123 ms, the last
    // millisecond of year 9999 and a whole second.
    for (xtime t : {xtime(0), xtime(63871036496123), xtime(315537897599999), xtime(1000)}) {
        Val v(tuzValueTime(t));
        const std::string text = toMure(v);
        Val back = mure(text);
        // Starts at a value that is none of the cases, so a getter that left it untouched would
        // show.
        xtime got = -1;
        ASSERT_TRUE(tuzValueGetTime(back, &got)) << text;
        EXPECT_EQ(got, t) << text;
    }
    // A time the RFC 3339 writer cannot show fails with the time module's error.
    Val early(tuzValueTime(-400LL * 366 * 86400 * 1000));
    // 400 times 366 days before 0001-01-01 falls before year 1. The error must come from another
    // domain, which shows that the writer passes it on and does not replace it with its own.
    EXPECT_FALSE(tuzMureStringify(early, false, nullptr));
    EXPECT_STRNE(tuzErrorDomain(tuzGetError()), TUZ_MURE_DOMAIN);
}

TEST_F(MureTest, ReadErrorsWithCodesAndLocations)
{
    // A tag name must touch its opening bracket, so "set [1]" fails at the space, offset 3. The
    // name set followed by a parenthesis is not the container form but a custom tag. For integer
    // map keys, 18446744073709551615 fits uint64 and is a value error, while 99999999999999999999
    // fits neither integer type and is a range error.
    struct Case {
        const char *Text;
        int32_t Code;
        xerrkind Kind;
        const char *Message;
        Where At;
    } cases[] = {
        {"null(\"x\")", XMURE_ERROR_SYNTAX, XERR_PROTOCOL, "unexpected bytes after root value", {4, 1, 5}},
        {"set [1]", XMURE_ERROR_SYNTAX, XERR_PROTOCOL, "expected MURE tag payload", {3, 1, 4}},
        {"[abc]", XMURE_ERROR_SYNTAX, XERR_PROTOCOL, "expected MURE tag payload", {4, 1, 5}},
        {"abc", XMURE_ERROR_SYNTAX, XERR_PROTOCOL, "expected MURE tag payload", {3, 1, 4}},
        {"set(\"x\")", XMURE_ERROR_UNSUPPORTED, XERR_UNSUPPORTED, "custom MURE tag is disabled", {0, 1, 1}},
        {"bytes(\"x\" 1)", XMURE_ERROR_SYNTAX, XERR_PROTOCOL, "expected end of MURE tag payload", {10, 1, 11}},
        {"bytes(1)", XMURE_ERROR_SYNTAX, XERR_PROTOCOL, "expected end of MURE tag payload", {6, 1, 7}},
        {"intmap{18446744073709551615:1}", XMURE_ERROR_NUMBER, XERR_VALUE, "integer map key must fit int64", {7, 1, 8}},
        {"intmap{9223372036854775808:1}", XMURE_ERROR_NUMBER, XERR_VALUE, "integer map key must fit int64", {7, 1, 8}},
        {"intmap{1.5:1}", XMURE_ERROR_NUMBER, XERR_VALUE, "integer map key must fit int64", {7, 1, 8}},
        {"intmap{\"a\":1}", XMURE_ERROR_SYNTAX, XERR_PROTOCOL, "invalid JSON number", {7, 1, 8}},
        {"intmap{1:1,\n1:2}", XMURE_ERROR_DUPLICATE, XERR_EXISTS, "duplicate MURE integer map key", {14, 2, 3}},
        {"intmap{1 2}", XMURE_ERROR_SYNTAX, XERR_PROTOCOL, "expected colon after mapping key", {9, 1, 10}},
        {"intmap{99999999999999999999:1}", XMURE_ERROR_NUMBER, XERR_RANGE, "integer does not fit int64 or uint64",
         {7, 1, 8}},
        {"{\"a\":1,\"a\":2}", XMURE_ERROR_DUPLICATE, XERR_EXISTS, "duplicate MURE object name", {11, 1, 12}},
        {"bytes(\"@@\")", XMURE_ERROR_TAG, XERR_VALUE, "bytes tag contains invalid Base64", {0, 1, 1}},
        {"bytes(\"AA=\")", XMURE_ERROR_TAG, XERR_VALUE, "bytes tag contains invalid Base64", {0, 1, 1}},
        {"char(\"ab\")", XMURE_ERROR_TAG, XERR_VALUE, "char tag requires exactly one Unicode scalar", {0, 1, 1}},
        {"char(\"\")", XMURE_ERROR_TAG, XERR_VALUE, "char tag requires exactly one Unicode scalar", {0, 1, 1}},
        {"time(\"2024-02-30T00:00:00Z\")", XMURE_ERROR_TAG, XERR_VALUE, "time tag requires strict RFC 3339 text",
         {0, 1, 1}},
        {"float(\"NaN\")", XMURE_ERROR_TAG, XERR_VALUE, "float tag payload must be nan, inf or -inf", {0, 1, 1}},
        {"float(\"Inf\")", XMURE_ERROR_TAG, XERR_VALUE, "float tag payload must be nan, inf or -inf", {0, 1, 1}},
        {"[1,my.tag-2(\"p\")]", XMURE_ERROR_UNSUPPORTED, XERR_UNSUPPORTED, "custom MURE tag is disabled", {3, 1, 4}},
        {"set[1", XMURE_ERROR_SYNTAX, XERR_PROTOCOL, "expected comma or end of sequence", {5, 1, 6}},
        {"\"\xFF\"", XMURE_ERROR_SYNTAX, XERR_VALUE, "string contains invalid UTF-8", {1, 1, 2}},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(mure(c.Text)) << c.Text;
        expectMure(c.Code, c.Kind, c.Message, &c.At);
    }
    // A set member must be hashable: a plain container is refused by the
    // value model, which a set of arrays cannot get around.
    EXPECT_FALSE(mure("set[[1]]"));
    EXPECT_EQ(takeKind(), XERR_TYPE);
}

TEST_F(MureTest, LimitsAndConfiguration)
{
    // Four Base64 characters without padding decode to 3 bytes, one more than allowed.
    EXPECT_FALSE(mure("bytes(\"AAAA\")", mureConfig([](auto &c) { c.MaxDecodedBytes = 2; })));
    const Where start{0, 1, 1};
    expectMure(XMURE_ERROR_LIMIT, XERR_RANGE, "decoded bytes exceed configured limit", &start);
    // One padding character leaves 2 bytes, which is exactly the limit and passes.
    EXPECT_TRUE(Val(mure("bytes(\"AAA=\")", mureConfig([](auto &c) { c.MaxDecodedBytes = 2; }))));

    // Sets and integer maps nest against the depth like arrays.
    EXPECT_FALSE(mure("[set[intmap{}]]", mureConfig([](auto &c) { c.MaxDepth = 2; })));
    const Where third{5, 1, 6};
    expectMure(XMURE_ERROR_LIMIT, XERR_RANGE, "MURE nesting exceeds configured depth", &third);
    // A plain array that goes too deep gets the JSON wording, unlike the tagged container above.
    // The depth error also comes before the set could refuse an array as a member.
    EXPECT_FALSE(mure("set[[1]]", mureConfig([](auto &c) { c.MaxDepth = 1; })));
    const Where second{4, 1, 5};
    expectMure(XMURE_ERROR_LIMIT, XERR_RANGE, "JSON nesting exceeds configured depth", &second);
    // Keys are not values.
    EXPECT_TRUE(Val(mure("intmap{1:2,3:4}", mureConfig([](auto &c) { c.MaxValues = 3; }))));
    EXPECT_FALSE(mure("set[1,2,3]", mureConfig([](auto &c) { c.MaxContainerItems = 2; })));
    tuzClearError();
    // The limit applies to the payload as written: 8 characters are over 7, although they decode
    // to only 6 bytes.
    EXPECT_FALSE(mure("bytes(\"AAAAAAAA\")", mureConfig([](auto &c) { c.MaxStringBytes = 7; })));
    tuzClearError();

    // Each entry spoils a single field. The text read with it is a valid "1", so only the
    // configuration can be the cause of the failure.
    const std::function<void(xmurereadconfig &)> bad[] = {
        [](auto &c) { c.Flags = 8; },          [](auto &c) { c.Duplicate = xmureduplicate(3); },
        [](auto &c) { c.BigInteger = xmurebigint(2); }, [](auto &c) { c.MaxDepth = 257; },
        [](auto &c) { c.MaxDecodedBytes = 0; }, [](auto &c) { c.MaxContainerItems = 0; },
    };
    for (const auto &tweak : bad) {
        const xmurereadconfig c = mureConfig(tweak);
        EXPECT_FALSE(tuzMureRead(TUZ_STR_LITERAL("1"), &c));
        expectMure(XMURE_ERROR_CONFIG, XERR_ARGUMENT, "invalid MURE read configuration", nullptr);
    }
    // One nonzero element is enough to be refused. Going through the visitor shows that this entry
    // point checks its configuration as well.
    const xmurereadconfig reserved = mureConfig([](auto &c) { c.Reserved[3] = 1; });
    EXPECT_EQ(tuzMureVisit(TUZ_STR_LITERAL("1"), &reserved, [](const xmureevent *, ptr) { return XMURE_VISIT_NEXT; },
                           nullptr),
              XMURE_VISIT_ERROR);
    expectMure(XMURE_ERROR_CONFIG, XERR_ARGUMENT, "reserved MURE read configuration fields must be zero", nullptr);

    // The write configuration is checked when the writer is created, before there is any output.
    const xmurewriteconfig pretty16 = mureWriteConfig([](auto &c) { c.Indent = 17; });
    EXPECT_FALSE(tuzMureWriterCreate(&pretty16));
    expectMure(XMURE_ERROR_CONFIG, XERR_ARGUMENT, "invalid MURE write configuration", nullptr, "write");
    const xmurewriteconfig flags = mureWriteConfig([](auto &c) { c.Flags = 16; });
    EXPECT_FALSE(tuzMureWriterCreate(&flags));
    expectMure(XMURE_ERROR_CONFIG, XERR_ARGUMENT, "invalid MURE write configuration", nullptr, "write");
    const xmurewriteconfig wres = mureWriteConfig([](auto &c) { c.Reserved[0] = 1; });
    EXPECT_FALSE(tuzMureWriterCreate(&wres));
    expectMure(XMURE_ERROR_CONFIG, XERR_ARGUMENT, "reserved MURE write configuration fields must be zero", nullptr,
               "write");
}

TEST_F(MureTest, DuplicatePoliciesForNamesAndKeys)
{
    // Names and integer keys are both repeated, at two levels, so one text exercises the policy
    // for objects and for integer maps.
    const char *text = "{\"a\":1,\"b\":intmap{1:\"x\",2:[1],1:\"y\",2:[2]},\"a\":set[3]}";
    EXPECT_EQ(again(text, mureConfig([](auto &c) { c.Duplicate = XMURE_DUPLICATE_KEEP; })),
              "{\"a\":1,\"b\":intmap{1:\"x\",2:[1]}}");
    // The replaced "a" keeps its first position ahead of "b" and takes only the later value.
    EXPECT_EQ(again(text, mureConfig([](auto &c) { c.Duplicate = XMURE_DUPLICATE_REPLACE; })),
              "{\"a\":set[3],\"b\":intmap{1:\"y\",2:[2]}}");
    // By default a duplicate is an error. The repeated key 1 inside the map comes before the
    // second "a" in the text, so the message is the one for integer maps.
    EXPECT_EQ(again(text), "<error: duplicate MURE integer map key>");
    tuzClearError();
}

TEST_F(MureTest, CustomTagsGoThroughTheDecoder)
{
    // Shared between the test and the decoder through DecodeData: the test sets Mode before a read
    // and looks at the other two fields afterwards.
    struct Seen {
        std::string Tag, Payload;
        int Mode = 0;  // 0 builds a string, 1 refuses silently, 2 raises its own error
    } seen;
    const xmurereadconfig c = mureConfig([&](auto &c) {
        c.Flags = XMURE_READ_CUSTOM;
        c.DecodeData = &seen;
        c.Decode = [](xstrview tag, xstrview payload, ptr user) -> xvalue * {
            auto &s = *static_cast<Seen *>(user);
            s.Tag.assign(tag.Data, tag.Size);
            s.Payload.assign(payload.Data, payload.Size);
            // Null without an error makes the reader raise its own error, placed at the tag.
            if (s.Mode == 1)
                return nullptr;
            if (s.Mode == 2) {
                // With an error already raised, null must let that error through unchanged, as the
                // check for mode 2 below expects.
                tuzRaiseErrorData(XERR_VALUE, "test.decoder", 7, 0, "decode", "mine", nullptr);
                return nullptr;
            }
            return tuzValueString(payload);
        };
    });
    // The payload arrives with its escapes resolved, so the decoder sees three bytes with a real
    // newline in the middle. Writing the string escapes it again.
    EXPECT_EQ(again("[point_2.d-x(\"1\\n2\")]", c), "[\"1\\n2\"]");
    EXPECT_EQ(seen.Tag, "point_2.d-x");
    EXPECT_EQ(seen.Payload, "1\n2");
    // With custom tags enabled, set followed by a parenthesis reaches the decoder and gives a
    // plain string, not a set.
    EXPECT_EQ(again("set(\"s\")", c), "\"s\"");
    EXPECT_EQ(seen.Tag, "set");

    seen.Mode = 1;
    EXPECT_FALSE(mure("{\"k\":x(\"\")}", c));
    // The tag x starts after the five bytes of {"k": and so at offset 5.
    const Where at{5, 1, 6};
    expectMure(XMURE_ERROR_TAG, XERR_VALUE, "custom MURE decoder rejected tag", &at);
    seen.Mode = 2;
    EXPECT_FALSE(mure("x(\"\")", c));
    expectError({XERR_VALUE, "test.decoder", 7, "decode", "mine"});

    // The flag alone is not enough, and the message differs from the one given when custom tags
    // are disabled.
    const xmurereadconfig none = mureConfig([](auto &c) { c.Flags = XMURE_READ_CUSTOM; });
    EXPECT_FALSE(mure("x(\"\")", none));
    const Where root{0, 1, 1};
    expectMure(XMURE_ERROR_UNSUPPORTED, XERR_UNSUPPORTED, "custom MURE tag has no decoder", &root);
}

TEST_F(MureTest, VisitReportsResolvedEvents)
{
    std::vector<std::string> log;
    const xmurereadconfig c = mureConfig([](auto &c) { c.Flags = XMURE_READ_CUSTOM | XMURE_READ_COMMENTS; });
    const std::string text =
        "{\"s\":set[1],/* c */\"m\":intmap{-4:bytes(\"AQ==\")},\"t\":time(\"0001-01-01T00:00:00.001Z\"),"
        "\"c\":char(\"z\"),\"f\":float(\"-inf\"),\"u\":18446744073709551615,\"x\":q(\"p\")}";
    // Builds one entry per event as type@depth, then :key if the event has a string or integer
    // key, then =value for the types handled below. For example, 5@2:-4=1/1 is a bytes event at
    // depth 2 under key -4, with one byte of value 1.
    auto visitor = [](const xmureevent *e, ptr user) {
        auto &log = *static_cast<std::vector<std::string> *>(user);
        std::string s = std::to_string(e->Type) + "@" + std::to_string(e->Depth);
        if (e->Key.Type == XVALUE_KEY_STRING)
            s += ":" + std::string(e->Key.As.String.Data, e->Key.As.String.Size);
        if (e->Key.Type == XVALUE_KEY_INT)
            s += ":" + std::to_string(e->Key.As.Integer);
        switch (e->Type) {
        case XMURE_EVENT_BYTES:
            // Reads the first byte without a length check, so the text must not contain an empty
            // bytes tag.
            s += "=" + std::to_string(e->Value.Bytes.Size) + "/" + std::to_string(e->Value.Bytes.Data[0]);
            break;
        case XMURE_EVENT_TIME:
            s += "=" + std::to_string(e->Value.Time);
            break;
        case XMURE_EVENT_CHAR:
            s += "=" + std::to_string(e->Value.Character);
            break;
        case XMURE_EVENT_FLOAT:
            s += e->Value.Float < 0 ? "=-inf" : "=?";
            break;
        case XMURE_EVENT_UINT:
            // Takes the digits as they stand in the input, not the parsed number.
            s += "=" + std::string(e->Raw.Data, e->Raw.Size);
            break;
        case XMURE_EVENT_CUSTOM:
            s += "=" + std::string(e->Value.Tag.Name.Data, e->Value.Tag.Name.Size) + "/" +
                 std::string(e->Value.Tag.Payload.Data, e->Value.Tag.Payload.Size);
            break;
        default:
            break;
        }
        log.push_back(s);
        return XMURE_VISIT_NEXT;
    };
    EXPECT_EQ(tuzMureVisit(sv(text), &c, visitor, &log), XMURE_VISIT_DONE);
    // A container's start and end carry the same depth and its members one more: 12@1:s opens the
    // set, 2@2 is its member and 13@1 closes it without a key. The comment in the text leaves no
    // entry.
    const std::vector<std::string> want = {
        "14@0", "12@1:s", "2@2", "13@1", "10@1:m", "5@2:-4=1/1", "11@1", "6@1:t=1",
        "17@1:c=122", "3@1:f=-inf", "16@1:u=18446744073709551615", "7@1:x=q/p", "15@0"};
    EXPECT_EQ(log, want);

    // Validation accepts the repeated name, which a read into a value refuses under the default
    // policy.
    EXPECT_TRUE(tuzMureValid(TUZ_STR_LITERAL("[bytes(\"AQ==\"),{\"a\":1,\"a\":2}]")));
    EXPECT_FALSE(tuzMureValid(TUZ_STR_LITERAL("q(\"p\")")));
    const Where root{0, 1, 1};
    expectMure(XMURE_ERROR_UNSUPPORTED, XERR_UNSUPPORTED, "custom MURE tag is disabled", &root);
    // A single Base64 character cannot form a byte, so validation looks into the payload of a tag
    // too.
    EXPECT_FALSE(tuzMureValid(TUZ_STR_LITERAL("bytes(\"A\")")));
    tuzClearError();
    EXPECT_EQ(tuzMureVisit(TUZ_STR_LITERAL("1"), &c, nullptr, nullptr), XMURE_VISIT_ERROR);
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
}

TEST_F(MureTest, WriterTagsAndLayout)
{
    Val map(tuzValueIntMap());
    // Keys are inserted as 20, -5, 3, so the ascending output cannot come from insertion order.
    ASSERT_TRUE(tuzValueIntMapSetNew(map, 20, Int(2)));
    ASSERT_TRUE(tuzValueIntMapSetNew(map, -5, tuzValueChar(0x1F600)));
    ASSERT_TRUE(tuzValueIntMapSetNew(map, 3, tuzValueFloat(-__builtin_inf())));
    EXPECT_EQ(toMure(map), "intmap{-5:char(\"\xF0\x9F\x98\x80\"),3:float(\"-inf\"),20:2}");
    // Above U+FFFF the escape is a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper ten
    // bits give D83D and lower ten bits DE00.
    const xmurewriteconfig ascii = mureWriteConfig([](auto &c) { c.Flags = XMURE_WRITE_ESCAPE_NON_ASCII; });
    EXPECT_EQ(toMure(map, ascii), "intmap{-5:char(\"\\uD83D\\uDE00\"),3:float(\"-inf\"),20:2}");

    Val two(tuzValueIntMap());
    ASSERT_TRUE(tuzValueIntMapSetNew(two, 2, Str("b")));
    ASSERT_TRUE(tuzValueIntMapSetNew(two, 1, Arr({Int(1)})));
    // The object takes over the reference passed to it, so two is retained first and its Val keeps
    // its own.
    Val pretty(Obj({{"m", tuzValueRetain(two)}}));
    size_t size = 0;
    str text = tuzMureStringify(pretty, true, &size);
    ASSERT_TRUE(text);
    // Integer keys are laid out like object names, one per line with a space after the colon, and
    // the bracket stays on the line of its tag.
    EXPECT_STREQ(text, "{\n  \"m\": intmap{\n    1: [\n      1\n    ],\n    2: \"b\"\n  }\n}");
    tuzFree(text);

    // Base64 goes out in stack chunks: a large value crosses many of them.
    std::string big(3072 * 3 + 7, '\0');
    // The length is 9223 bytes, one more than a multiple of 3, so the last group also needs
    // padding.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char(i * 131 + 7);
    Val bytes(tuzValueBytes({reinterpret_cast<const uint8_t *>(big.data()), big.size()}));
    const std::string written = toMure(bytes);
    // Encoding the whole buffer in one call gives the reference that the chunked output must
    // match.
    str b64 = tuzBase64EncodeNew(big.data(), big.size(), nullptr);
    EXPECT_EQ(written, "bytes(\"" + std::string(b64) + "\")");
    tuzFree(b64);
    Val back = mure(written);
    xbytesview got{};
    ASSERT_TRUE(tuzValueGetBytes(back, &got));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.Data), got.Size), big);

    // This NaN has its sign bit set and a nonzero payload; neither shows in the text.
    Val nan(tuzValueFloat(std::bit_cast<double>(uint64_t(0xFFF0000000000001))));
    EXPECT_EQ(toMure(nan), "float(\"nan\")");
    Val inf(tuzValueFloat(__builtin_inf()));
    EXPECT_EQ(toMure(inf), "float(\"inf\")");
}

// A HANDLE holding a custom tag's name and payload, as the peer test's
// decoder builds it.
struct TagBox {
    std::string Name, Payload;
};

const xvaluehandleops kTagOps = {
    .Clone = nullptr,
    .Drop = [](ptr h, ptr) { delete static_cast<TagBox *>(h); },
    .Hash = nullptr,
    .Equal = nullptr,
};

TEST_F(MureTest, EncoderProtocol)
{
    int token = 0;
    // Only the address of token is used, as a type that has no text form of its own.
    Val pointer(tuzValuePointer(&token));
    EXPECT_EQ(toMure(pointer), "<error: Value type has no MURE representation>");
    expectMure(XMURE_ERROR_UNSUPPORTED, XERR_UNSUPPORTED, "Value type has no MURE representation", nullptr, "write");

    // The first fields tell the encoder how to behave, and the last two record what it saw. The
    // configurations hold a pointer to this plan, so changing a field affects the next write
    // without building them again.
    struct Plan {
        int32_t Result;  // raw: one case is outside the enumeration
        const char *Tag;
        bool OwnError;
        const xvalue *Original;
        bool SawReadOnly;
        bool SawPointer;
    } plan{XMURE_CODE_OK, "pt", false, pointer, false, false};
    auto encoder = [](const xvalue *v, xstrview *tag, xstrview *payload, ptr user) {
        auto &p = *static_cast<Plan *>(user);
        ptr got = nullptr;
        // True only if the encoder is given a readable pointer value that is a different object
        // from the original.
        p.SawPointer = tuzValueGetPointer(v, &got) && got != nullptr && v != p.Original;
        // The original is lent read-only: it can be neither read nor kept.
        p.SawReadOnly = !tuzValueRetain(const_cast<xvalue *>(p.Original));
        // Clears the error left by the refused retain, so that an error found after the call can
        // only be the one raised on purpose below.
        tuzClearError();
        if (p.OwnError)
            tuzRaiseErrorData(XERR_IO, "test.encoder", 3, 0, "encode", "own", nullptr);
        *tag = tuzStrView(p.Tag);
        *payload = TUZ_STR_LITERAL("a\"b");
        // Lets a number such as 7 through, which the writer has to reject as an invalid result.
        return std::bit_cast<xmurecoderesult>(p.Result);
    };
    const xmurewriteconfig c = mureWriteConfig([&](auto &c) {
        c.Encode = encoder;
        c.EncodeData = &plan;
    });
    Val arr(Arr({tuzValueRetain(pointer), Int(1)}));
    EXPECT_EQ(toMure(arr, c), "[pt(\"a\\\"b\"),1]");
    EXPECT_TRUE(plan.SawPointer);
    EXPECT_TRUE(plan.SawReadOnly);
    // The mark is gone afterwards.
    Val kept(tuzValueRetain(pointer));
    EXPECT_TRUE(kept);
    tuzValueRelease(kept.release());

    // Covers a reserved name, a name starting with a digit, an empty name, both failing results
    // without an error from the encoder, and a result outside the enumeration.
    struct Bad {
        int32_t Result;
        const char *Tag;
        bool Own;
        xerrkind Kind;
        int32_t Code;
        const char *Message;
    } bad[] = {
        {XMURE_CODE_OK, "time", false, XERR_VALUE, XMURE_ERROR_UNSUPPORTED, "custom encoder returned a reserved MURE tag"},
        {XMURE_CODE_OK, "9x", false, XERR_ARGUMENT, XMURE_ERROR_UNSUPPORTED, "tag name contains an invalid byte"},
        {XMURE_CODE_OK, "", false, XERR_ARGUMENT, XMURE_ERROR_UNSUPPORTED, "tag name is invalid"},
        {XMURE_CODE_ERROR, "x", false, XERR_VALUE, XMURE_ERROR_UNSUPPORTED, "custom MURE encoder failed"},
        {XMURE_CODE_UNSUPPORTED, "x", false, XERR_UNSUPPORTED, XMURE_ERROR_UNSUPPORTED,
         "custom MURE encoder did not handle Value"},
        {7, "x", false, XERR_STATE, XMURE_ERROR_STATE, "custom MURE encoder returned an invalid result"},
    };
    for (const Bad &b : bad) {
        plan.Result = b.Result;
        plan.Tag = b.Tag;
        plan.OwnError = b.Own;
        std::string out;
        EXPECT_FALSE(tuzMureWrite(arr, &c, append, &out)) << b.Message;
        expectMure(b.Code, b.Kind, b.Message, nullptr, "write");
    }
    // An error raised by the encoder itself must arrive as it is, not as "custom MURE encoder
    // failed".
    plan.Result = XMURE_CODE_ERROR;
    plan.OwnError = true;
    std::string out;
    EXPECT_FALSE(tuzMureWrite(arr, &c, append, &out));
    expectError({XERR_IO, "test.encoder", 3, "encode", "own"});

    // SKIP leaves members out without asking the encoder, but not the root.
    plan.Result = XMURE_CODE_ERROR;
    // The plan makes the encoder fail whenever it is called, so a successful write shows that it
    // was not asked.
    const xmurewriteconfig skip = mureWriteConfig([&](auto &c) {
        c.Unsupported = XMURE_UNSUPPORTED_SKIP;
        c.Encode = encoder;
        c.EncodeData = &plan;
    });
    Val obj(Obj({{"p", tuzValueRetain(pointer)}, {"n", Int(2)}}));
    Val im(tuzValueIntMap());
    ASSERT_TRUE(tuzValueIntMapSetNew(im, 4, tuzValueRetain(pointer)));
    // The pointer is dropped as an object member, as an integer map value and as an array element.
    // The containers around it stay, which leaves an empty intmap.
    EXPECT_EQ(toMure(Val(Arr({tuzValueRetain(obj), tuzValueRetain(im), tuzValueRetain(pointer)})), skip),
              "[{\"n\":2},intmap{}]");
    EXPECT_EQ(toMure(pointer, skip), "<error: root or direct MURE value cannot be skipped>");
    tuzClearError();
}

TEST_F(MureTest, EncoderCannotReenterTheWriter)
{
    // The configuration needs the address of ctx before the writer exists, so W is filled in after
    // creation and before the first value is written.
    struct Ctx {
        xmurewriter *W;
        bool Refused;
    } ctx{nullptr, false};
    const xmurewriteconfig c = mureWriteConfig([&](auto &c) {
        c.EncodeData = &ctx;
        c.Encode = [](const xvalue *, xstrview *tag, xstrview *payload, ptr user) {
            auto &x = *static_cast<Ctx *>(user);
            // Counts as refused only if the call fails with the state code, not with some other
            // error.
            x.Refused = !tuzMureWriterInt(x.W, 1) && tuzErrorCode(tuzGetError()) == XMURE_ERROR_STATE;
            tuzClearError();
            *tag = TUZ_STR_LITERAL("h");
            *payload = TUZ_STR_LITERAL("");
            return XMURE_CODE_OK;
        };
    });
    ctx.W = tuzMureWriterCreate(&c);
    TagBox *box = new TagBox{"n", "p"};
    ptr slot = box;
    Val handle(tuzValueHandleTake(&slot, &kTagOps, nullptr));
    ASSERT_TRUE(handle);
    EXPECT_TRUE(tuzMureWriterSet(ctx.W));
    EXPECT_TRUE(tuzMureWriterValue(ctx.W, handle));
    // The refused call from inside the encoder must not put the writer into its failed state, so
    // closing and finishing still succeed.
    EXPECT_TRUE(tuzMureWriterEnd(ctx.W));
    EXPECT_TRUE(tuzMureWriterFinish(ctx.W));
    str text = tuzMureWriterTake(ctx.W, nullptr);
    EXPECT_STREQ(text, "set[h(\"\")]");
    EXPECT_TRUE(ctx.Refused);
    tuzFree(text);
    tuzMureWriterFree(ctx.W);
}

TEST_F(MureTest, IncrementalWriter)
{
    const xmurewriteconfig c = mureWriteConfig();
    xmurewriter *w = tuzMureWriterCreate(&c);
    ASSERT_TRUE(w);
    EXPECT_TRUE(tuzMureWriterObject(w));
    EXPECT_TRUE(tuzMureWriterName(w, TUZ_STR_LITERAL("m")));
    EXPECT_TRUE(tuzMureWriterIntMap(w));
    EXPECT_FALSE(tuzMureWriterName(w, TUZ_STR_LITERAL("no")));  // names only in objects
    tuzClearError();
    // A writer can be freed with containers still open and without Finish.
    tuzMureWriterFree(w);

    // Starts again with a new writer, since one that has refused a call accepts nothing more.
    w = tuzMureWriterCreate(&c);
    const uint8_t raw[] = {0xFF, 0, 1};
    EXPECT_TRUE(tuzMureWriterArray(w));
    EXPECT_TRUE(tuzMureWriterIntMap(w));
    // In an integer map each value needs its key first.
    EXPECT_TRUE(tuzMureWriterKey(w, -1));
    EXPECT_TRUE(tuzMureWriterBytes(w, {raw, 3}));
    EXPECT_TRUE(tuzMureWriterKey(w, 7));
    EXPECT_TRUE(tuzMureWriterTime(w, 0));
    EXPECT_TRUE(tuzMureWriterEnd(w));
    EXPECT_TRUE(tuzMureWriterSet(w));
    EXPECT_TRUE(tuzMureWriterChar(w, 'a'));
    EXPECT_TRUE(tuzMureWriterUInt(w, 18446744073709551615u));
    EXPECT_TRUE(tuzMureWriterFloat(w, std::nan("")));
    EXPECT_TRUE(tuzMureWriterTag(w, TUZ_STR_LITERAL("_t.1-x"), TUZ_STR_LITERAL("<\xC3\xA9>")));
    EXPECT_TRUE(tuzMureWriterEnd(w));
    EXPECT_TRUE(tuzMureWriterNull(w));
    EXPECT_TRUE(tuzMureWriterBool(w, true));
    EXPECT_TRUE(tuzMureWriterInt(w, -3));
    EXPECT_TRUE(tuzMureWriterString(w, TUZ_STR_LITERAL("s")));
    EXPECT_TRUE(tuzMureWriterEnd(w));
    // Finish comes after the root array is closed and before the text is taken. The text is then
    // freed apart from the writer.
    EXPECT_TRUE(tuzMureWriterFinish(w));
    size_t size = 0;
    str text = tuzMureWriterTake(w, &size);
    EXPECT_STREQ(text, "[intmap{-1:bytes(\"/wAB\"),7:time(\"0001-01-01T00:00:00Z\")},set[char(\"a\"),"
                       "18446744073709551615,float(\"nan\"),_t.1-x(\"<\xC3\xA9>\")],null,true,-3,\"s\"]");
    tuzFree(text);
    tuzMureWriterFree(w);

    // Every call runs on a new writer at the root, where a key has no map to belong to. The two
    // characters are the first surrogate and the first number past the last code point, 0x10FFFF.
    struct Refusal {
        std::function<bool(xmurewriter *)> Call;
        xerrkind Kind;
        int32_t Code;
        const char *Message;
    } refusals[] = {
        {[](xmurewriter *w) { return tuzMureWriterKey(w, 1); }, XERR_STATE, XMURE_ERROR_STATE,
         "key is not valid at the current writer position"},
        {[](xmurewriter *w) { return tuzMureWriterChar(w, 0xD800); }, XERR_VALUE, XMURE_ERROR_UNSUPPORTED,
         "character is not a Unicode scalar"},
        {[](xmurewriter *w) { return tuzMureWriterChar(w, 0x110000); }, XERR_VALUE, XMURE_ERROR_UNSUPPORTED,
         "character is not a Unicode scalar"},
        {[](xmurewriter *w) { return tuzMureWriterTag(w, TUZ_STR_LITERAL("bytes"), TUZ_STR_LITERAL("")); },
         XERR_ARGUMENT, XMURE_ERROR_UNSUPPORTED, "custom MURE tag uses a reserved name"},
        {[](xmurewriter *w) { return tuzMureWriterTag(w, TUZ_STR_LITERAL("a b"), TUZ_STR_LITERAL("")); },
         XERR_ARGUMENT, XMURE_ERROR_UNSUPPORTED, "tag name contains an invalid byte"},
        {[](xmurewriter *w) { return tuzMureWriterTag(w, TUZ_STR_LITERAL(""), TUZ_STR_LITERAL("")); }, XERR_ARGUMENT,
         XMURE_ERROR_UNSUPPORTED, "tag name is invalid"},
        {[](xmurewriter *w) { return tuzMureWriterBytes(w, {nullptr, 2}); }, XERR_ARGUMENT, XMURE_ERROR_UNSUPPORTED,
         "Base64 tag input is invalid"},
        {[](xmurewriter *w) { return tuzMureWriterValue(w, nullptr); }, XERR_ARGUMENT, XMURE_ERROR_UNSUPPORTED,
         "cannot write a null Value pointer as MURE"},
    };
    for (const Refusal &r : refusals) {
        xmurewriter *one = tuzMureWriterCreate(&c);
        EXPECT_FALSE(r.Call(one)) << r.Message;
        // Checked before the next call, which replaces this error with the state error.
        expectMure(r.Code, r.Kind, r.Message, nullptr, "write");
        // A failed writer stays failed.
        EXPECT_FALSE(tuzMureWriterNull(one));
        expectMure(XMURE_ERROR_STATE, XERR_STATE, "text value writer is not writable", nullptr, "write");
        tuzMureWriterFree(one);
    }

    // The output limit keeps everything past it from the sink.
    std::string sink;
    const xmurewriteconfig small = mureWriteConfig([](auto &c) { c.MaxOutputBytes = 10; });
    xmurewriter *s = tuzMureWriterCreateSink(&small, append, &sink);
    const uint8_t ten[10] = {};
    // The full text would be 25 bytes: 7 for the tag and its opening, 16 for the Base64 of ten
    // bytes and 2 for the closing. The sink may receive a part of it, but no more than 10 bytes.
    EXPECT_FALSE(tuzMureWriterBytes(s, {ten, 10}));
    expectMure(XMURE_ERROR_LIMIT, XERR_RANGE, "output exceeds configured limit", nullptr, "write");
    EXPECT_LE(sink.size(), 10u);
    tuzMureWriterFree(s);
}

TEST_F(MureTest, ValueTreeErrors)
{
    // Three containers inside each other against a limit of 2; the innermost set counts although
    // it is empty.
    Val deep(Arr({Arr({tuzValueSet()})}));
    const xmurewriteconfig two = mureWriteConfig([](auto &c) { c.MaxDepth = 2; });
    EXPECT_EQ(toMure(deep, two), "<error: MURE Value nesting exceeds configured depth>");
    expectMure(XMURE_ERROR_LIMIT, XERR_RANGE, "MURE Value nesting exceeds configured depth", nullptr, "write");

    // The value model refuses cycles, so build one behind its back.
    Val loop(Arr({Int(1)}));
    // Reaches into the array's storage and pushes the array into itself, past the check of the
    // public calls. The map around it puts the cycle below the root.
    xvaluebacking *b = loop.get()->P.Box.Backing;
    ASSERT_TRUE(tuzPtrArrayPush(&b->C.Array, loop.get()));
    Val outer(tuzValueIntMap());
    ASSERT_TRUE(tuzValueIntMapSet(outer, 1, loop));
    EXPECT_EQ(toMure(outer), "<error: cyclic Value graph cannot be written as MURE>");
    expectMure(XMURE_ERROR_STATE, XERR_VALUE, "cyclic Value graph cannot be written as MURE", nullptr, "write");
    void *popped = nullptr;
    // The raw self pointer has to come out before the Vals release the array, or the release would
    // run into the loop.
    EXPECT_TRUE(tuzPtrArrayPop(&b->C.Array, &popped));
}

TEST_F(MureTest, Files)
{
    TempDir dir("mure_test");
    const std::string path = (dir.path / "v.mure").string();
    Val v(Arr({tuzValueTime(1), tuzValueSet()}));
    ASSERT_TRUE(tuzMureStringifyFile(path.c_str(), v, false));
    EXPECT_EQ(slurp(path), "[time(\"0001-01-01T00:00:00.001Z\"),set[]]");
    Val back(tuzMureParseFile(path.c_str()));
    EXPECT_TRUE(tuzValueEqual(back, v));
    const xmurewriteconfig c = mureWriteConfig([](auto &c) { c.Flags = XMURE_WRITE_PRETTY; });
    ASSERT_TRUE(tuzMureWriteFile(path.c_str(), v, &c));
    // An empty container stays on one line even in pretty output.
    EXPECT_EQ(slurp(path), "[\n  time(\"0001-01-01T00:00:00.001Z\"),\n  set[]\n]");

    const xmurereadconfig tiny = mureConfig([](auto &c) { c.MaxInputBytes = 4; });
    // The file is longer than 4 bytes. The file call reports its own error with the code for input
    // and output, and keeps the underlying one as the cause.
    EXPECT_FALSE(tuzMureReadFile(path.c_str(), &tiny));
    const xerror *e = tuzGetError();
    EXPECT_STREQ(tuzErrorDomain(e), TUZ_MURE_DOMAIN);
    EXPECT_EQ(tuzErrorCode(e), XMURE_ERROR_IO);
    EXPECT_STREQ(tuzErrorMessage(e), "failed to read MURE file");
    EXPECT_STREQ(tuzErrorOperation(e), "read_file");
    EXPECT_NE(tuzErrorCause(e), nullptr);
    tuzClearError();
    // The directory none is not created, so the file cannot be opened for writing.
    EXPECT_FALSE(tuzMureStringifyFile((dir.path / "none" / "x").c_str(), v, false));
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "failed to write MURE file");
    EXPECT_EQ(tuzErrorCode(tuzGetError()), XMURE_ERROR_IO);
    tuzClearError();

    EXPECT_FALSE(mure("[1,\n  x]"));
    xmurelocation at{};
    ASSERT_TRUE(tuzMureErrorLocation(tuzGetError(), &at));
    EXPECT_EQ(at.Offset, 7u);
    EXPECT_EQ(at.Line, 2u);
    EXPECT_EQ(at.Column, 4u);
    tuzClearError();
    EXPECT_FALSE(tuzMureErrorLocation(nullptr, &at));
    EXPECT_EQ(takeKind(), XERR_ARGUMENT);
    // An error from the JSON reader belongs to another domain, so no MURE location can be taken
    // from it.
    EXPECT_FALSE(tuzJsonParse(TUZ_STR_LITERAL("[")));
    EXPECT_FALSE(tuzMureErrorLocation(tuzGetError(), &at));
    tuzClearError();
}

}  // namespace
