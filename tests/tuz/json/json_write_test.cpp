// JSON writer: configuration, compact and pretty layout, scalars and the
// non-finite policy, escapes, value types and the unsupported policy, depth
// and cycles, the output gate, the incremental writer's position rules and
// states, callbacks and re-entry, quoting, and atomic file writes.
#include <sys/stat.h>
#include <tuz/memory_debug.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "json_test_util.h"
#include "tuz/peer_util.h"
#include "values/value_internal.h"

namespace {

// Expects a writer failure: JSON domain, operation "write" and empty error data, since write
// errors carry no text location. The underlying check also clears the error, so call this right
// after the failing call; a second call for the same failure would find no current error.
void expectWrite(int32_t code, xerrkind kind, cstr message)
{
    expectJsonError(TUZ_JSON_DOMAIN, code, kind, message, nullptr, "write");
}

// Failures come back as text, so a test can compare success and failure alike with one string
// comparison. The error is cleared on that path and does not leak into later checks.
std::string stringify(const xvalue *v, bool pretty)
{
    // Starts at a value no result here is expected to have, so a call that left it unset would not
    // pass for an empty text.
    size_t size = 99;
    str s = tuzJsonStringify(v, pretty, &size);
    if (!s) {
        std::string e = std::string("<error: ") + tuzErrorMessage(tuzGetError()) + ">";
        tuzClearError();
        return e;
    }
    std::string out(s, size);
    // Equality shows two things: the size leaves out the terminator, and no raw zero byte lies
    // inside the text, because a zero in a string is written as an escape.
    EXPECT_EQ(strlen(s), size);
    // The caller owns the returned text. It goes back through the library's own free once the copy
    // is made, as the fixture counts heap blocks.
    tuzFree(s);
    return out;
}

// Output collected piece by piece.
struct Sink {
    // One entry per callback call, kept apart so that tests can check how the output was cut up as
    // well as what it says.
    std::vector<std::string> pieces;
    std::string all() const
    {
        std::string out;
        for (const auto &p : pieces)
            out += p;
        return out;
    }
    // Static, so that it fits the plain function pointer the writer takes; the instance travels in
    // u and must not be null once output starts. The bytes are copied, so nothing depends on the
    // view after the return.
    static bool proc(xbytesview d, ptr u)
    {
        static_cast<Sink *>(u)->pieces.emplace_back(reinterpret_cast<const char *>(d.Data), d.Size);
        return true;
    }
};

TEST_F(JsonTest, WriteConfigDefaultsAndRefusals)
{
    xjsonwriteconfig c;
    // Filled with a non-zero pattern first, so a default checked below can only match if the init
    // call really stored it.
    memset(&c, 0x5A, sizeof c);
    ASSERT_TRUE(tuzJsonWriteConfigInit(&c));
    EXPECT_EQ(c.Flags, 0u);
    EXPECT_EQ(c.NonFinite, XJSON_NONFINITE_REJECT);
    EXPECT_EQ(c.Unsupported, XJSON_UNSUPPORTED_REJECT);
    EXPECT_EQ(c.MaxDepth, 256u);
    EXPECT_EQ(c.Indent, 2u);
    EXPECT_EQ(c.MaxOutputBytes, size_t(64) << 20);
    EXPECT_FALSE(tuzJsonWriteConfigInit(nullptr));
    expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"});

    Val one(tuzValueInt(1));
    // Each tweak spoils one field of an otherwise default configuration, so the refusal must come
    // from that field. The sizes sit just outside their range: depth accepts 1 to 256 and indent
    // goes up to 16, so 0, 257 and 17 are refused.
    const std::function<void(xjsonwriteconfig &)> invalid[] = {
        [](auto &c) { c.Flags = 0x20; },
        [](auto &c) { c.NonFinite = xjsonnonfinite(3); },
        [](auto &c) { c.Unsupported = xjsonunsupported(3); },
        [](auto &c) { c.MaxDepth = 0; },
        [](auto &c) { c.MaxDepth = 257; },
        [](auto &c) { c.Indent = 17; },
        [](auto &c) { c.MaxOutputBytes = 0; },
    };
    for (const auto &tweak : invalid) {
        const xjsonwriteconfig bad = writeConfig(tweak);
        EXPECT_EQ(tuzJsonWriterCreate(&bad), nullptr);
        expectJsonError(TUZ_JSON_DOMAIN, XJSON_ERROR_CONFIG, XERR_ARGUMENT, "invalid JSON write configuration", nullptr,
                        "write");
        // Null user data works here only because the configuration is refused before any output;
        // Sink::proc would dereference it.
        EXPECT_FALSE(tuzJsonWrite(one, &bad, Sink::proc, nullptr));
        expectJsonError(TUZ_JSON_DOMAIN, XJSON_ERROR_CONFIG, XERR_ARGUMENT, "invalid JSON write configuration", nullptr);
    }
    // Reserved fields are reported with a message of their own, apart from the one for values out
    // of range.
    const xjsonwriteconfig reserved = writeConfig([](auto &c) { c.Reserved[0] = 1; });
    EXPECT_EQ(tuzJsonWriterCreate(&reserved), nullptr);
    expectJsonError(TUZ_JSON_DOMAIN, XJSON_ERROR_CONFIG, XERR_ARGUMENT,
                    "reserved JSON write configuration fields must be zero", nullptr, "write");
    const xjsonwriteconfig ok = writeConfig();
    // A missing callback is a plain argument error from the core domain, although the
    // configuration itself is valid. The one-call form below answers in the same way.
    EXPECT_EQ(tuzJsonWriterCreateSink(&ok, nullptr, nullptr), nullptr);
    expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"});
    EXPECT_FALSE(tuzJsonWrite(one, &ok, nullptr, nullptr));
    expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"});
}

TEST_F(JsonTest, CompactAndPrettyLayout)
{
    Val tree(Obj({{"a", Int(1)}, {"b", Arr({Int(1), Int(2)})}}));
    EXPECT_EQ(stringify(tree, false), "{\"a\":1,\"b\":[1,2]}");
    EXPECT_EQ(stringify(tree, true), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}");
    // Empty containers stay closed on one line in the pretty layout too, at the root, as elements
    // and as member values.
    Val empties(Arr({tuzValueArray(), tuzValueObject(), Obj({{"e", tuzValueArray()}})}));
    EXPECT_EQ(stringify(empties, false), "[[],{},{\"e\":[]}]");
    EXPECT_EQ(stringify(empties, true), "[\n  [],\n  {},\n  {\n    \"e\": []\n  }\n]");
    Val scalar(tuzValueString(sv("root")));
    EXPECT_EQ(stringify(scalar, true), "\"root\"");
    Val empty(tuzValueArray());
    EXPECT_EQ(stringify(empty, true), "[]");

    // Indent 0 breaks lines without spaces; 16 is the widest, in full.
    EXPECT_EQ(toJson(tree, writeConfig([](auto &c) {
                  c.Flags = XJSON_WRITE_PRETTY;
                  c.Indent = 0;
              })),
              "{\n\"a\": 1,\n\"b\": [\n1,\n2\n]\n}");
    // The elements of "b" are two levels deep, so they need 2 * 16 = 32 spaces, twice this string.
    const std::string sixteen(16, ' ');
    EXPECT_EQ(toJson(tree, writeConfig([](auto &c) {
                  c.Flags = XJSON_WRITE_PRETTY;
                  c.Indent = 16;
              })),
              "{\n" + sixteen + "\"a\": 1,\n" + sixteen + "\"b\": [\n" + sixteen + sixteen + "1,\n" + sixteen + sixteen +
                  "2\n" + sixteen + "]\n}");
    // Spaces come in pieces of at most sixteen.
    Sink sink;
    // With an indent of 12 the second level needs 24 spaces, more than one piece may hold, so the
    // indentation has to be split. The other tokens of this tree are short and could not break the
    // limit.
    const xjsonwriteconfig pretty = writeConfig([](auto &c) {
        c.Flags = XJSON_WRITE_PRETTY;
        c.Indent = 12;
    });
    ASSERT_TRUE(tuzJsonWrite(tree, &pretty, Sink::proc, &sink));
    for (const auto &p : sink.pieces)
        EXPECT_LE(p.size(), 16u) << p;
}

TEST_F(JsonTest, ScalarsAndNonFiniteDoubles)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Whole floats keep a ".0" and negative zero keeps its sign, so they still read as floats. The
    // integers are the two ends of the 64-bit ranges, and a char is written as its number, 0x41
    // becoming 65.
    Val v(Arr({tuzValueFloat(1.0), tuzValueFloat(1e300), tuzValueFloat(0.1), tuzValueFloat(-0.0),
               tuzValueInt(INT64_MIN), tuzValueUInt(UINT64_MAX), tuzValueChar(0x41), tuzValueBool(true),
               tuzValueBool(false), tuzValueNull()}));
    EXPECT_EQ(stringify(v, false), "[1.0,1e+300,0.1,-0.0,-9223372036854775808,18446744073709551615,65,true,false,null]");
    // Index 1 is 1e300. It must come back as exactly the same double, hence the plain equality
    // instead of a tolerance.
    Val back(tuzJsonParse(sv(stringify(v, false))));
    double d = 0;
    ASSERT_TRUE(tuzValueGetFloat(tuzValueArrayGet(back, 1), &d));
    EXPECT_EQ(d, 1e300);

    // Both signs are given because they are treated differently: the string policy drops the sign
    // of a NaN but keeps that of an infinity.
    Val special(Arr({tuzValueFloat(nan), tuzValueFloat(-nan), tuzValueFloat(inf), tuzValueFloat(-inf)}));
    EXPECT_EQ(toJson(special), "<error: non-finite floating-point value is not JSON>");
    EXPECT_EQ(toJson(special, writeConfig([](auto &c) { c.NonFinite = XJSON_NONFINITE_NULL; })), "[null,null,null,null]");
    EXPECT_EQ(toJson(special, writeConfig([](auto &c) { c.NonFinite = XJSON_NONFINITE_STRING; })),
              "[\"NaN\",\"NaN\",\"Infinity\",\"-Infinity\"]");
    Val lone(tuzValueFloat(nan));
    EXPECT_FALSE(tuzJsonStringify(lone, false, nullptr));
    expectWrite(XJSON_ERROR_UNSUPPORTED, XERR_VALUE, "non-finite floating-point value is not JSON");

    // The incremental writer under the same policies.
    const xjsonwriteconfig strings = writeConfig([](auto &c) { c.NonFinite = XJSON_NONFINITE_STRING; });
    xjsonwriter *w = tuzJsonWriterCreate(&strings);
    ASSERT_TRUE(tuzJsonWriterArray(w));
    EXPECT_TRUE(tuzJsonWriterFloat(w, -inf));
    EXPECT_TRUE(tuzJsonWriterFloat(w, 2.5));
    EXPECT_TRUE(tuzJsonWriterInt(w, -7));
    EXPECT_TRUE(tuzJsonWriterUInt(w, 7));
    EXPECT_TRUE(tuzJsonWriterEnd(w));
    EXPECT_TRUE(tuzJsonWriterFinish(w));
    size_t size = 0;
    str text = tuzJsonWriterTake(w, &size);
    EXPECT_STREQ(text, "[\"-Infinity\",2.5,-7,7]");
    // The quoted "-Infinity" takes 11 bytes, the numbers 3 + 2 + 1, the commas 3 and the brackets
    // 2, which makes 22.
    EXPECT_EQ(size, 22u);
    // Taking the text passes its ownership to the caller, so text and writer are released
    // separately.
    tuzFree(text);
    tuzJsonWriterFree(w);
}

TEST_F(JsonTest, StringEscapes)
{
    struct Case {
        std::string text;
        uint32_t flags;
        std::string written;
    };
    // The four-byte character is U+1F600, which needs a surrogate pair: less 0x10000 it is 0xF600,
    // whose upper bits give D800 + 3D = D83D and lower ten bits DC00 + 200 = DE00. U+2028 and
    // U+2029 pass unescaped under the HTML flag, and U+2028 is escaped only under the non-ASCII
    // one. The byte 0x7F is written raw.
    const Case cases[] = {
        {"a\tb\x01/\x7F\"\\", 0, "\"a\\tb\\u0001/\x7F\\\"\\\\\""},
        {"\b\f\n\r\x1F", 0, "\"\\b\\f\\n\\r\\u001F\""},
        {"a/b", XJSON_WRITE_ESCAPE_SLASH, "\"a\\/b\""},
        {"a<b&c>d", XJSON_WRITE_ESCAPE_HTML, "\"a\\u003Cb\\u0026c\\u003Ed\""},
        {"a<b&c>d", 0, "\"a<b&c>d\""},
        {"\xC3\xA9\xF0\x9F\x98\x80", XJSON_WRITE_ESCAPE_NON_ASCII, "\"\\u00E9\\uD83D\\uDE00\""},
        {"\xC3\xA9\xF0\x9F\x98\x80", 0, "\"\xC3\xA9\xF0\x9F\x98\x80\""},
        {"\xE2\x80\xA8\xE2\x80\xA9<", XJSON_WRITE_ESCAPE_HTML, "\"\xE2\x80\xA8\xE2\x80\xA9\\u003C\""},
        {"\xE2\x80\xA8\xEF\xBF\xBF", XJSON_WRITE_ESCAPE_NON_ASCII, "\"\\u2028\\uFFFF\""},
        {std::string("a\0b", 3), 0, "\"a\\u0000b\""},
        // Around the sixteen-byte runs of the plain-text search.
        {std::string(16, 'p'), 0, "\"" + std::string(16, 'p') + "\""},
        {std::string(16, 'p') + "\"", 0, "\"" + std::string(16, 'p') + "\\\"\""},
        {std::string(15, 'p') + "\x1F", 0, "\"" + std::string(15, 'p') + "\\u001F\""},
        {std::string(31, 'p') + "\xC3\xA9", 0, "\"" + std::string(31, 'p') + "\xC3\xA9\""},
        {std::string(33, 'p') + "/", XJSON_WRITE_ESCAPE_SLASH, "\"" + std::string(33, 'p') + "\\/\""},
        {"", 0, "\"\""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.written);
        Val v(tuzValueString(sv(k.text)));
        EXPECT_EQ(toJson(v, writeConfig([&](auto &c) { c.Flags = k.flags; })), k.written);
        // The escaped text reads back to the same string.
        Val back(tuzJsonParse(sv(k.written)));
        // Holds whatever the flags, because an optional escape changes only the spelling and not
        // the string it stands for.
        EXPECT_TRUE(tuzValueEqual(back, v));
    }
    // Names are quoted the same way.
    Val named(Obj({{"a/\"b\"", Int(1)}}));
    EXPECT_EQ(toJson(named, writeConfig([](auto &c) { c.Flags = XJSON_WRITE_ESCAPE_SLASH; })),
              "{\"a\\/\\\"b\\\"\":1}");

    // Invalid UTF-8 fails before anything of that string, even its comma.
    const xjsonwriteconfig c = writeConfig();
    Sink sink;
    xjsonwriter *w = tuzJsonWriterCreateSink(&c, Sink::proc, &sink);
    ASSERT_TRUE(tuzJsonWriterArray(w));
    ASSERT_TRUE(tuzJsonWriterString(w, sv("ok")));
    // C3 opens a two-byte sequence and "(" cannot continue it. Twenty good characters come first,
    // more than one sixteen-byte run, so a writer that sent text while still checking it would
    // already have let some through.
    EXPECT_FALSE(tuzJsonWriterString(w, sv(std::string(17, 'p') + "bad\xC3(")));
    expectWrite(XJSON_ERROR_UNSUPPORTED, XERR_VALUE, "string is not valid UTF-8");
    EXPECT_EQ(sink.all(), "[\"ok\"");
    // The failure sticks: even closing the array is refused, so a broken document cannot be
    // completed by accident.
    EXPECT_FALSE(tuzJsonWriterEnd(w));
    expectWrite(XJSON_ERROR_STATE, XERR_STATE, "text value writer is not writable");
    tuzJsonWriterFree(w);
}

// A BYTES value, a TIME value and a POINTER value.
Val exotic(int which)
{
    // Static storage keeps the two bytes alive after the function returns.
    static const uint8_t data[] = {1, 2};
    return which == 0 ? Val(tuzValueBytes({data, 2})) : which == 1 ? Val(tuzValueTime(0)) : Val(tuzValuePointer(nullptr));
}

TEST_F(JsonTest, ValueTypesAndTheUnsupportedPolicy)
{
    // The key 2 goes in before -1, while the expected text starts with -1, so the output does not
    // follow the order of insertion. The integer keys become quoted names, as JSON allows no
    // others.
    Val map(tuzValueIntMap());
    ASSERT_TRUE(tuzValueIntMapSetNew(map, 2, Str("two")));
    ASSERT_TRUE(tuzValueIntMapSetNew(map, -1, Int(-1)));
    Val set(tuzValueSet());
    ASSERT_TRUE(tuzValueSetAddNew(set, Int(3)));
    ASSERT_TRUE(tuzValueSetAddNew(set, Str("x")));
    const xjsonwriteconfig compat = writeConfig([](auto &c) { c.Flags = XJSON_WRITE_CONTAINER_COMPAT; });
    EXPECT_EQ(toJson(map), "<error: extended Value container requires JSON compatibility mapping>");
    EXPECT_EQ(toJson(map, compat), "{\"-1\":-1,\"2\":\"two\"}");
    EXPECT_EQ(toJson(set), "<error: extended Value container requires JSON compatibility mapping>");
    EXPECT_EQ(toJson(set, compat), "[3,\"x\"]");

    for (int which = 0; which < 3; which++) {
        Val odd = exotic(which);
        EXPECT_FALSE(tuzJsonStringify(odd, false, nullptr));
        expectWrite(XJSON_ERROR_UNSUPPORTED, XERR_UNSUPPORTED, "Value type has no JSON representation");
        // Retained for each place, because the builders take over the references they are given
        // and odd is still needed after holder is built.
        Val holder(Obj({{"keep", Int(1)}, {"odd", tuzValueRetain(odd)}, {"also", Arr({tuzValueRetain(odd), Int(2)})}}));
        EXPECT_EQ(toJson(holder, writeConfig([](auto &c) { c.Unsupported = XJSON_UNSUPPORTED_NULL; })),
                  "{\"keep\":1,\"odd\":null,\"also\":[null,2]}");
        // Skipping removes the whole member, name included, and an element together with its
        // comma: [odd,2] becomes [2]. The null policy above keeps both places instead.
        EXPECT_EQ(toJson(holder, writeConfig([](auto &c) { c.Unsupported = XJSON_UNSUPPORTED_SKIP; })),
                  "{\"keep\":1,\"also\":[2]}");
        // There is nothing to leave a root out of, and skipping it would produce an empty
        // document, so this is an error even under the skip policy.
        EXPECT_EQ(toJson(odd, writeConfig([](auto &c) { c.Unsupported = XJSON_UNSUPPORTED_SKIP; })),
                  "<error: root or direct JSON value cannot be skipped>");
    }
    // Without compatibility SKIP leaves out the extended containers too.
    Val both(Arr({tuzValueRetain(map), Int(1), tuzValueRetain(set)}));
    EXPECT_EQ(toJson(both, writeConfig([](auto &c) { c.Unsupported = XJSON_UNSUPPORTED_SKIP; })), "[1]");

    const xjsonwriteconfig c = writeConfig();
    // A null value is reported in the JSON domain with an argument kind, unlike a null callback,
    // which is a core error. The null user data again relies on no output being made.
    EXPECT_FALSE(tuzJsonWrite(nullptr, &c, Sink::proc, nullptr));
    expectWrite(XJSON_ERROR_UNSUPPORTED, XERR_ARGUMENT, "cannot write a null Value pointer as JSON");
}

// Wraps the number 0 in the given count of arrays, so a depth of 2 gives [[0]]. Each round
// releases the value into the next array, which then owns everything inside it.
Val nestedArrays(int depth)
{
    Val v(tuzValueInt(0));
    for (int i = 0; i < depth; i++)
        v = Val(Arr({v.release()}));
    return v;
}

TEST_F(JsonTest, DepthAndCycles)
{
    Val deep = nestedArrays(256);
    // The default limit is 256 levels, and exactly that many are accepted: 256 opening and 256
    // closing brackets plus the digit make 513 bytes.
    EXPECT_EQ(toJson(deep).size(), 256u * 2 + 1);
    Val deeper = nestedArrays(3);
    EXPECT_EQ(toJson(deeper, writeConfig([](auto &c) { c.MaxDepth = 2; })),
              "<error: JSON Value nesting exceeds configured depth>");
    // Containers the caller opened count against the core's depth.
    const xjsonwriteconfig two = writeConfig([](auto &c) { c.MaxDepth = 2; });
    xjsonwriter *w = tuzJsonWriterCreate(&two);
    // The open array and the two inside inner make three levels against a limit of two. Taken
    // alone inner would fit, which is why the message speaks of output nesting and not of Value
    // nesting as above.
    ASSERT_TRUE(tuzJsonWriterArray(w));
    Val inner = nestedArrays(2);
    EXPECT_FALSE(tuzJsonWriterValue(w, inner));
    expectWrite(XJSON_ERROR_LIMIT, XERR_RANGE, "output nesting exceeds configured depth");
    tuzJsonWriterFree(w);

    // A backing met again on the path is a cycle; on two sibling paths it is not.
    Val shared(Arr({Int(1)}));
    Val twin(tuzValueClone(shared));
    // The same value stands at both ends with its clone in between. A check that remembered
    // backings without forgetting them on the way out would wrongly refuse this tree.
    Val siblings(Arr({tuzValueRetain(shared), tuzValueRetain(twin), tuzValueRetain(shared)}));
    EXPECT_EQ(toJson(siblings), "[[1],[1],[1]]");

    Val loop(Arr({Int(1)}));
    EXPECT_FALSE(tuzValueArrayAppend(loop, loop));  // the value model refuses it
    tuzClearError();
    xvaluebacking *b = loop.get()->P.Box.Backing;  // so build it behind its back
    // From here on the array holds 1 and itself. The checks below need that cycle, so the test
    // stops if the push fails.
    ASSERT_TRUE(tuzPtrArrayPush(&b->C.Array, loop.get()));
    EXPECT_EQ(toJson(loop), "<error: cyclic Value graph cannot be written as JSON>");
    // Here the cycle begins below the root, so comparing against the root alone would not find it.
    Val outer(Arr({tuzValueRetain(loop)}));
    EXPECT_FALSE(tuzJsonStringify(outer, false, nullptr));
    expectWrite(XJSON_ERROR_STATE, XERR_VALUE, "cyclic Value graph cannot be written as JSON");
    // The self pointer is taken out again before loop and outer are released; otherwise the array
    // would still contain itself while it is torn down.
    void *popped = nullptr;
    EXPECT_TRUE(tuzPtrArrayPop(&b->C.Array, &popped));
}

TEST_F(JsonTest, OutputGateNeverPassesTheBudget)
{
    Val tree(Obj({{"name", Str("a \"quoted\" string")}, {"list", Arr({Int(1), tuzValueFloat(2.5), tuzValueNull()})}}));
    for (bool pretty : {false, true}) {
        const std::string full = stringify(tree, pretty);
        // Tries each budget from one byte up to the full text. Zero is left out because it is
        // refused as a configuration.
        for (size_t limit = 1; limit <= full.size(); limit++) {
            const xjsonwriteconfig c = writeConfig([&](auto &c) {
                c.MaxOutputBytes = limit;
                c.Flags = pretty ? XJSON_WRITE_PRETTY : 0;
            });
            Sink sink;
            const bool ok = tuzJsonWrite(tree, &c, Sink::proc, &sink);
            EXPECT_LE(sink.all().size(), limit);
            // What reached the sink must be a prefix of the full text, so running out of budget
            // may cut the output short but not change or reorder it.
            EXPECT_EQ(full.compare(0, sink.all().size(), sink.all()), 0);
            // The limit is inclusive: a budget of exactly the full size succeeds, one byte less
            // fails.
            EXPECT_EQ(ok, limit == full.size()) << limit;
            if (!ok)
                expectWrite(XJSON_ERROR_LIMIT, XERR_RANGE, "output exceeds configured limit");
            // The memory writer obeys the same budget.
            xjsonwriter *w = tuzJsonWriterCreate(&c);
            // Finish is reached only if the value was written; either step may be the one that
            // fails, and the combined result must match the sink writer's.
            EXPECT_EQ(tuzJsonWriterValue(w, tree) && tuzJsonWriterFinish(w), ok);
            // The memory writer's error is not examined here, so it is dropped before the next
            // round checks its own.
            tuzClearError();
            tuzJsonWriterFree(w);
        }
    }
}

TEST_F(JsonTest, IncrementalPositionRules)
{
    const xjsonwriteconfig c = writeConfig();
    // A chain stops at its first refused call. The last call is the one meant to fail, and the
    // message tells which position rule it broke.
    struct Case {
        std::function<bool(xjsonwriter *)> steps;
        cstr message;
    };
    // The rules covered: one root value only, names only inside an object and only where a value
    // is not already due, a value for each name before the object closes, and a complete root with
    // no container open before finishing.
    const Case cases[] = {
        {[](xjsonwriter *w) { return tuzJsonWriterNull(w) && tuzJsonWriterNull(w); },
         "writer accepts exactly one root value"},
        {[](xjsonwriter *w) { return tuzJsonWriterObject(w) && tuzJsonWriterInt(w, 1); },
         "mapping value requires a key"},
        {[](xjsonwriter *w) { return tuzJsonWriterArray(w) && tuzJsonWriterName(w, sv("a")); },
         "key is not valid at the current writer position"},
        {[](xjsonwriter *w) {
             return tuzJsonWriterObject(w) && tuzJsonWriterName(w, sv("a")) && tuzJsonWriterName(w, sv("b"));
         },
         "key is not valid at the current writer position"},
        {[](xjsonwriter *w) { return tuzJsonWriterName(w, sv("a")); },
         "key is not valid at the current writer position"},
        {[](xjsonwriter *w) { return tuzJsonWriterEnd(w); }, "no container is open"},
        {[](xjsonwriter *w) { return tuzJsonWriterObject(w) && tuzJsonWriterName(w, sv("a")) && tuzJsonWriterEnd(w); },
         "mapping key has no value"},
        {[](xjsonwriter *w) { return tuzJsonWriterArray(w) && tuzJsonWriterFinish(w); },
         "writer root or containers are incomplete"},
        {[](xjsonwriter *w) { return tuzJsonWriterFinish(w); }, "writer root or containers are incomplete"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message);
        xjsonwriter *w = tuzJsonWriterCreate(&c);
        EXPECT_FALSE(k.steps(w));
        expectWrite(XJSON_ERROR_STATE, XERR_STATE, k.message);
        // Failed for good.
        EXPECT_FALSE(tuzJsonWriterNull(w));
        // Later calls report the general state message, not the first failure again, so the cause
        // must be read when it happens.
        expectWrite(XJSON_ERROR_STATE, XERR_STATE, "text value writer is not writable");
        EXPECT_EQ(tuzJsonWriterTake(w, nullptr), nullptr);
        expectWrite(XJSON_ERROR_STATE, XERR_STATE, "writer result is not available");
        tuzJsonWriterFree(w);
    }

    // A whole document, a Value subtree placed at a member, then one take.
    xjsonwriter *w = tuzJsonWriterCreate(&c);
    Val sub(Arr({Int(1), Obj({{"x", tuzValueNull()}})}));
    // The subtree takes the place of one value: it follows the name "a", and the writer then
    // expects the next name or the end of the object.
    EXPECT_TRUE(tuzJsonWriterObject(w) && tuzJsonWriterName(w, sv("a")) && tuzJsonWriterValue(w, sub) &&
                tuzJsonWriterName(w, sv("b")) && tuzJsonWriterString(w, sv("s")) && tuzJsonWriterEnd(w));
    EXPECT_TRUE(tuzJsonWriterFinish(w));
    // Finishing a finished writer succeeds and changes nothing.
    EXPECT_TRUE(tuzJsonWriterFinish(w));
    // A token after the finish is refused, but unlike a failure before it, this does not spoil the
    // result: the take below still gets the text.
    EXPECT_FALSE(tuzJsonWriterNull(w));
    expectWrite(XJSON_ERROR_STATE, XERR_STATE, "text value writer is not writable");
    size_t size = 0;
    str text = tuzJsonWriterTake(w, &size);
    EXPECT_STREQ(text, "{\"a\":[1,{\"x\":null}],\"b\":\"s\"}");
    tuzFree(text);
    // The first take gave the text away, so a second one has nothing left to return.
    EXPECT_EQ(tuzJsonWriterTake(w, &size), nullptr);
    expectWrite(XJSON_ERROR_STATE, XERR_STATE, "writer result is not available");
    tuzJsonWriterFree(w);

    // A sink writer has no text to take; a null writer is an argument error.
    Sink sink;
    w = tuzJsonWriterCreateSink(&c, Sink::proc, &sink);
    EXPECT_TRUE(tuzJsonWriterBool(w, true) && tuzJsonWriterFinish(w));
    EXPECT_EQ(tuzJsonWriterTake(w, nullptr), nullptr);
    expectWrite(XJSON_ERROR_STATE, XERR_STATE, "writer result is not available");
    tuzJsonWriterFree(w);
    EXPECT_EQ(sink.all(), "true");
    EXPECT_FALSE(tuzJsonWriterNull(nullptr));
    expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"});
    EXPECT_FALSE(tuzJsonWriterFinish(nullptr));
    expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"});
    tuzJsonWriterFree(nullptr);
}

// User data for a callback that calls back into its own writer. The writer pointer is filled in
// only after creation, which works because the first output comes with the first token.
struct Reentry {
    xjsonwriter *writer = nullptr;
    // Modes 0 to 2 try a token, a free and a finish from inside the callback; 3 fails without
    // setting an error, and higher values fail with one.
    int mode = 0;
    int calls = 0;
};

// The first three modes misuse the writer and still return true: the refused inner call must not
// harm the outer one in progress. expectWrite clears the inner error before control returns to the
// writer.
bool reenter(xbytesview, ptr u)
{
    auto *r = static_cast<Reentry *>(u);
    r->calls++;
    switch (r->mode) {
    case 0:
        EXPECT_FALSE(tuzJsonWriterNull(r->writer));
        expectWrite(XJSON_ERROR_STATE, XERR_STATE, "text value writer cannot be reentered");
        return true;
    case 1:
        // Free has no result, so the error is the only sign of the refusal. The writer must stay
        // alive, as the test goes on using it and frees it later.
        tuzJsonWriterFree(r->writer);
        expectWrite(XJSON_ERROR_STATE, XERR_STATE, "writer cannot be freed during a callback");
        return true;
    case 2:
        EXPECT_FALSE(tuzJsonWriterFinish(r->writer));
        expectWrite(XJSON_ERROR_STATE, XERR_STATE, "writer cannot finish during a callback");
        return true;
    case 3:
        return false;
    default:
        // An error set by the callback itself must reach the caller as it is, in place of the
        // writer's general output error.
        tuzSetErrorInfo(XERR_CLOSED, "peer", 5, "peer went away");
        return false;
    }
}

TEST_F(JsonTest, CallbacksReentryAndErrors)
{
    const xjsonwriteconfig c = writeConfig();
    for (int mode = 0; mode < 3; mode++) {
        Reentry r;
        r.mode = mode;
        r.writer = tuzJsonWriterCreateSink(&c, reenter, &r);
        EXPECT_TRUE(tuzJsonWriterArray(r.writer) && tuzJsonWriterInt(r.writer, 1) && tuzJsonWriterEnd(r.writer));
        EXPECT_TRUE(tuzJsonWriterFinish(r.writer));
        // One call each for "[", "1" and "]"; finishing sends nothing more.
        EXPECT_EQ(r.calls, 3);
        tuzJsonWriterFree(r.writer);
    }
    Reentry silent;
    silent.mode = 3;
    silent.writer = tuzJsonWriterCreateSink(&c, reenter, &silent);
    // Fails at once, because the opening bracket goes straight to the sink. The callback left no
    // error, so the writer supplies its own.
    EXPECT_FALSE(tuzJsonWriterArray(silent.writer));
    expectWrite(XJSON_ERROR_OUTPUT, XERR_IO, "output callback failed");
    tuzJsonWriterFree(silent.writer);

    Reentry own;
    own.mode = 4;
    Val v(Arr({}));
    EXPECT_FALSE(tuzJsonWrite(v, &c, reenter, &own));
    expectError({XERR_CLOSED, "peer", 5, nullptr, "peer went away"});

    // The caller's error survives a successful write that called user code.
    tuzSetErrorInfo(XERR_TIMEOUT, "ambient", 1, "before");
    const xerror *ambient = tuzGetError();
    Sink sink;
    EXPECT_TRUE(tuzJsonWrite(v, &c, Sink::proc, &sink));
    // Compares pointers: the very same error object must still be current, not merely one with
    // equal contents.
    EXPECT_EQ(tuzGetError(), ambient);
    // Into memory as well; a failing token's error takes its place.
    xjsonwriter *w = tuzJsonWriterCreate(&c);
    EXPECT_TRUE(tuzJsonWriterArray(w) && tuzJsonWriterString(w, sv("x")) && tuzJsonWriterUInt(w, 7));
    EXPECT_EQ(tuzGetError(), ambient);
    EXPECT_FALSE(tuzJsonWriterName(w, sv("k")));
    expectWrite(XJSON_ERROR_STATE, XERR_STATE, "key is not valid at the current writer position");
    tuzJsonWriterFree(w);
}

struct Quoted {
    std::vector<std::string> pieces;
    // Index of the piece to refuse; the default is out of reach, so nothing is refused.
    size_t failAt = SIZE_MAX;
    static bool proc(const void *d, size_t n, ptr u)
    {
        auto *q = static_cast<Quoted *>(u);
        // Compares with the number of pieces already kept, so failAt = 2 accepts two pieces and
        // refuses the third.
        if (q->pieces.size() == q->failAt)
            return false;
        q->pieces.emplace_back(static_cast<const char *>(d), n);
        return true;
    }
};

TEST_F(JsonTest, QuoteStreamAndQuoteWrite)
{
    Quoted q;
    // Both start at 99 to show that the call sets them: bad must become 0 even when nothing is
    // wrong.
    size_t written = 99, bad = 99;
    EXPECT_EQ(tuzJsonQuoteStream(sv("plain run\ttail"), XJSON_WRITE_PRETTY, Quoted::proc, &q, &written, &bad),
              XJSON_QUOTE_OK);
    // A run of plain characters goes out as one piece, and the escape and the two quotes as pieces
    // of their own: 1 + 9 + 2 + 4 + 1 = 17 bytes.
    const std::vector<std::string> want = {"\"", "plain run", "\\t", "tail", "\""};
    EXPECT_EQ(q.pieces, want);
    EXPECT_EQ(written, 17u);
    EXPECT_EQ(bad, 0u);

    q = Quoted{};
    EXPECT_EQ(tuzJsonQuoteStream(sv("ab\xFF"), 0, Quoted::proc, &q, &written, &bad), XJSON_QUOTE_INVALID);
    // The position is a byte index from 0. The text is checked before any output, so not even the
    // opening quote was sent.
    EXPECT_EQ(bad, 2u);
    EXPECT_TRUE(q.pieces.empty());
    q.failAt = 2;
    EXPECT_EQ(tuzJsonQuoteStream(sv("a\nb"), 0, Quoted::proc, &q, &written, nullptr), XJSON_QUOTE_OUTPUT);
    // The opening quote and "a" were accepted and the escape refused; only accepted bytes count.
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(tuzJsonQuoteStream(sv("a"), 0, nullptr, nullptr, &written, &bad), XJSON_QUOTE_INVALID);
    EXPECT_EQ(tuzJsonQuoteStream(xstrview{nullptr, 3}, 0, Quoted::proc, &q, nullptr, nullptr), XJSON_QUOTE_INVALID);
    // The stream form reports through its result alone and leaves the current error untouched,
    // even after the failures above.
    EXPECT_EQ(tuzGetError(), nullptr);

    // The public form: the ambient error survives success.
    tuzSetErrorInfo(XERR_AGAIN, "ambient", 2, "kept");
    const xerror *ambient = tuzGetError();
    q = Quoted{};
    EXPECT_TRUE(tuzJsonQuoteWrite(sv("<\xC3\xA9>"), XJSON_WRITE_ESCAPE_HTML | XJSON_WRITE_ESCAPE_NON_ASCII,
                                  Quoted::proc, &q, &written));
    EXPECT_EQ(tuzGetError(), ambient);
    tuzClearError();
    std::string all;
    for (const auto &p : q.pieces)
        all += p;
    EXPECT_EQ(all, "\"\\u003C\\u00E9\\u003E\"");
    EXPECT_EQ(written, all.size());

    // The layout flag has no place in quoting. This form refuses it, whereas the stream form above
    // accepted it.
    EXPECT_FALSE(tuzJsonQuoteWrite(sv("x"), XJSON_WRITE_PRETTY, Quoted::proc, &q, &written));
    expectJsonError(TUZ_JSON_DOMAIN, XJSON_ERROR_CONFIG, XERR_ARGUMENT, "invalid JSON quote configuration", nullptr,
                    "quote");
    EXPECT_FALSE(tuzJsonQuoteWrite(sv("x"), 0, nullptr, nullptr, &written));
    expectJsonError(TUZ_JSON_DOMAIN, XJSON_ERROR_CONFIG, XERR_ARGUMENT, "invalid JSON quote configuration", nullptr,
                    "quote");
    EXPECT_FALSE(tuzJsonQuoteWrite(sv("abc\xC3"), 0, Quoted::proc, &q, &written));
    // The unfinished sequence starts after "abc": the offset counts from 0 and gives 3, while line
    // and column count from 1 and give 1 and 4.
    const Where at{3, 1, 4};
    expectJsonError(TUZ_JSON_DOMAIN, XJSON_ERROR_UNSUPPORTED, XERR_VALUE, "string is not valid UTF-8", &at, "quote");
    // Needs a fresh collector, since failAt = 0 matches only while no piece is held; the opening
    // quote is then refused.
    q = Quoted{};
    q.failAt = 0;
    EXPECT_FALSE(tuzJsonQuoteWrite(sv("x"), 0, Quoted::proc, &q, &written));
    expectJsonError(TUZ_JSON_DOMAIN, XJSON_ERROR_OUTPUT, XERR_IO, "JSON quote output callback failed", nullptr,
                    "quote");
}

// Names of the direct entries, sorted because the iterator promises no order. The file test uses
// it to show that no temporary file was left behind.
std::vector<std::string> listing(const std::filesystem::path &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(JsonTest, FilesAreReplacedAtomically)
{
    TempDir dir("tuz_json_write");
    const std::string path = (dir.path / "out.json").string();
    Val v(Obj({{"a", Arr({Int(1), Int(2)})}}));
    ASSERT_TRUE(tuzJsonStringifyFile(path.c_str(), v, true));
    EXPECT_EQ(slurp(path), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");

    // A replaced file keeps its mode; nothing else is left in the directory.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const xjsonwriteconfig c = writeConfig();
    ASSERT_TRUE(tuzJsonWriteFile(path.c_str(), v, &c));
    EXPECT_EQ(slurp(path), "{\"a\":[1,2]}");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(listing(dir.path), std::vector<std::string>{"out.json"});

    // A failed serialisation leaves the file untouched.
    Val bad(Arr({tuzValueFloat(std::numeric_limits<double>::infinity())}));
    EXPECT_FALSE(tuzJsonWriteFile(path.c_str(), bad, &c));
    // A value that cannot be written keeps the writer's own error and operation; the "write_file"
    // error below is for failures of the file itself.
    expectWrite(XJSON_ERROR_UNSUPPORTED, XERR_VALUE, "non-finite floating-point value is not JSON");
    EXPECT_EQ(slurp(path), "{\"a\":[1,2]}");

    // A target that is no regular file, or a missing directory: the file
    // error is the cause, the link and its target stay, no sibling remains.
    const std::string link = (dir.path / "link.json").string();
    // The link leads to a good regular file, so the refusal shows that the link itself is judged
    // and not followed.
    std::filesystem::create_symlink(path, link);
    EXPECT_FALSE(tuzJsonStringifyFile(link.c_str(), v, false));
    // Read before expectJsonError, which clears the error that the cause hangs from.
    const xerror *cause = tuzErrorCause(tuzGetError());
    ASSERT_NE(cause, nullptr);
    EXPECT_STREQ(tuzErrorMessage(cause), "the atomic write target is not a regular file");
    expectJsonError(TUZ_JSON_DOMAIN, XJSON_ERROR_IO, XERR_TYPE, "failed to write JSON file", nullptr, "write_file");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_FALSE(tuzJsonStringifyFile((dir.path / "no" / "such.json").c_str(), v, false));
    // Same code and message as for the link; only the kind, taken from the file failure, tells the
    // two apart.
    expectJsonError(TUZ_JSON_DOMAIN, XJSON_ERROR_IO, XERR_NOT_FOUND, "failed to write JSON file", nullptr,
                    "write_file");
    // Also shows that the missing directory was not created along the way.
    EXPECT_EQ(listing(dir.path), (std::vector<std::string>{"link.json", "out.json"}));
    EXPECT_EQ(slurp(path), "{\"a\":[1,2]}");
    EXPECT_FALSE(tuzJsonStringifyFile(nullptr, v, false));
    expectError({XERR_ARGUMENT, "tuz.core", 1, "validate"});
}

}  // namespace
