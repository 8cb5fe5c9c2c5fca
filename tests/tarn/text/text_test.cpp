// ctest-label: concurrency
// Tool argument readers and the text utilities: absent, null, negative and
// wrongly typed members; the JSON escape checked by python3's own parser;
// cuts that never split a UTF-8 character; folds, names and ids.
#include "tarn_internal.h"
#include "tarn/tarn_test_util.h"

#include <tuz/json.h>
#include <tuz/sync.h>
#include <tuz/thread.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Holds the parsed value for one scope and releases it at the end. v is null when the text is
// refused, so tests that go on to read members assert it first.
struct Args {
    xvalue *v;
    explicit Args(const char *json) : v(tarn::tarnArgsParse(json)) {}
    ~Args() { tuzValueRelease(v); }
};

// Owns a text buffer that starts out empty. str() copies by size and not up to a terminator, and
// gives an empty string when nothing was allocated.
struct Text {
    tarn::tarn_text t{};
    ~Text() { tarn::textUnit(&t); }
    std::string str() const { return t.data ? std::string(t.data, t.size) : std::string(); }
};

std::string jsonString(const char *s)
{
    // The result is copied into a std::string before the destructor frees the buffer.
    Text t;
    EXPECT_TRUE(tarn::tarnJsonStringWrite(&t.t, s));
    return t.str();
}

std::string oneLine(const char *s, size_t limit)
{
    Text t;
    EXPECT_TRUE(tarn::tarnTextOneLine(&t.t, s, limit));
    return t.str();
}

}  // namespace

TEST(TarnArgs, ParseAcceptsOnlyObjects)
{
    // A null pointer counts as an empty argument object, while an empty string is refused like any
    // other text that is not an object.
    struct Case {
        const char *json;
        bool object;
    } cases[] = {{"{}", true}, {"{\"a\":1}", true}, {nullptr, true}, {"[]", false},
                 {"1", false}, {"\"x\"", false},    {"{", false},  {"", false}, {"null", false}};
    for (const Case &c : cases) {
        Args a(c.json);
        EXPECT_EQ(a.v != nullptr, c.object) << (c.json ? c.json : "(null)");
    }
}

TEST(TarnArgs, ReadersTreatNullAsAbsentAndWrongTypesAsInvalid)
{
    Args a("{\"n\":null,\"t\":true,\"f\":false,\"s\":\"true\",\"i\":7,\"neg\":-1,\"x\":1.5,"
           "\"big\":18446744073709551615,\"str\":\"text\",\"obj\":{}}");
    ASSERT_NE(a.v, nullptr);
    EXPECT_EQ(tarn::tarnArgsMember(a.v, "n"), nullptr);
    EXPECT_EQ(tarn::tarnArgsMember(a.v, "missing"), nullptr);
    EXPECT_NE(tarn::tarnArgsMember(a.v, "t"), nullptr);
    EXPECT_EQ(tarn::tarnArgsMember(nullptr, "t"), nullptr);

    // The default passed below is true, so only the "f" row proves that the value comes from the
    // JSON. The string "true" and the number 7 are not converted: they give the default and clear
    // valid.
    struct BoolCase {
        const char *name;
        bool value, valid;
    } bools[] = {{"t", true, true}, {"f", false, true}, {"n", true, true}, {"missing", true, true},
                 {"s", true, false}, {"i", true, false}};
    for (const BoolCase &c : bools) {
        // Preset to the opposite of the expected result, so a reader that never writes the flag
        // fails.
        bool valid = !c.valid;
        EXPECT_EQ(tarn::tarnArgsBool(a.v, c.name, true, &valid), c.value) << c.name;
        EXPECT_EQ(valid, c.valid) << c.name;
    }

    // The largest 64-bit value must come back exactly, which a detour through a double would
    // round. Negative, fractional and wrongly typed members fall back to 42 with valid cleared,
    // while null and missing ones fall back with valid set.
    struct UIntCase {
        const char *name;
        uint64_t value;
        bool valid;
    } uints[] = {{"i", 7, true},     {"n", 42, true},   {"missing", 42, true}, {"neg", 42, false},
                 {"x", 42, false},   {"s", 42, false},  {"t", 42, false},      {"big", UINT64_MAX, true}};
    for (const UIntCase &c : uints) {
        bool valid = !c.valid;
        EXPECT_EQ(tarn::tarnArgsUInt(a.v, c.name, 42, &valid), c.value) << c.name;
        EXPECT_EQ(valid, c.valid) << c.name;
    }

    EXPECT_STREQ(tarn::tarnArgsString(a.v, "str"), "text");
    EXPECT_EQ(tarn::tarnArgsString(a.v, "i"), nullptr);
    EXPECT_EQ(tarn::tarnArgsString(a.v, "n"), nullptr);
    EXPECT_EQ(tarn::tarnArgsString(a.v, "obj"), nullptr);
}

TEST(TarnArgs, StringArrays)
{
    // The member name matters: an empty string is refused under "a" but allowed under "argv" after
    // the first element. An element with an embedded NUL is refused, as a C string could not carry
    // it whole.
    struct Case {
        const char *json;
        const char *name;
        size_t max;
        std::vector<std::string> expected;  // empty: refused
    } cases[] = {
        {"{\"a\":[\"x\",\"y\"]}", "a", 4, {"x", "y"}},
        {"{\"a\":[]}", "a", 4, {}},
        {"{\"a\":[\"x\",\"y\",\"z\"]}", "a", 2, {}},
        {"{\"a\":[\"x\",1]}", "a", 4, {}},
        {"{\"a\":\"x\"}", "a", 4, {}},
        {"{\"a\":null}", "a", 4, {}},
        {"{\"a\":[\"x\",\"\"]}", "a", 4, {}},
        {"{\"argv\":[\"echo\",\"\"]}", "argv", 4, {"echo", ""}},
        {"{\"argv\":[\"\",\"x\"]}", "argv", 4, {}},
        {"{\"a\":[\"nul\\u0000inside\"]}", "a", 4, {}},
    };
    for (const Case &c : cases) {
        Args a(c.json);
        ASSERT_NE(a.v, nullptr) << c.json;
        // Deliberately wrong starting values, so a refusal has to reset both outputs to pass.
        char **out = reinterpret_cast<char **>(1);
        size_t count = 99;
        bool ok = tarn::tarnArgsStringArray(a.v, c.name, &out, &count, c.max);
        EXPECT_EQ(ok, !c.expected.empty()) << c.json;
        if (!ok) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(count, 0u);
            continue;
        }
        // Fatal on mismatch, because the loop below indexes the expected list by count.
        ASSERT_EQ(count, c.expected.size()) << c.json;
        for (size_t i = 0; i < count; i++)
            EXPECT_EQ(out[i], c.expected[i]) << c.json;
        // On success the caller owns the array and its strings; after a refusal there is nothing
        // to free.
        tarn::freeStringArray(out, count);
    }
}

TEST(TarnArgs, SettersReplaceInPlace)
{
    Args a("{\"first\":1,\"second\":2}");
    ASSERT_TRUE(tarn::jsonSetBool(a.v, "first", true));
    ASSERT_TRUE(tarn::jsonSetString(a.v, "second", nullptr));
    ASSERT_TRUE(tarn::jsonSetUInt(a.v, "third", UINT64_MAX));
    size_t size = 0;
    char *json = tuzJsonStringify(a.v, false, &size);
    ASSERT_NE(json, nullptr);
    // The exact text also checks order: replaced members keep their place even when their type
    // changes, and the new one goes last. The null string was stored as an empty one.
    EXPECT_STREQ(json, "{\"first\":true,\"second\":\"\",\"third\":18446744073709551615}");
    tuzFree(json);
    uint64_t out = 0;
    EXPECT_TRUE(tarn::jsonGetUInt(a.v, "third", &out));
    EXPECT_EQ(out, UINT64_MAX);
    // Neither a negative number nor a numeric string is converted to unsigned.
    Args b("{\"neg\":-3,\"pos\":3,\"s\":\"3\"}");
    EXPECT_FALSE(tarn::jsonGetUInt(b.v, "neg", &out));
    EXPECT_FALSE(tarn::jsonGetUInt(b.v, "s", &out));
    EXPECT_FALSE(tarn::jsonGetUInt(b.v, "missing", &out));
    EXPECT_TRUE(tarn::jsonGetUInt(b.v, "pos", &out));
    EXPECT_EQ(out, 3u);
}

TEST(TarnText, JsonStringEscapes)
{
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"", "\"\""},
        {nullptr, "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {"\x01\x0b\x1f", "\"\\u0001\\u000b\\u001f\""},
        {"\x7f/", "\"\x7f/\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(jsonString(c.in), c.out) << (c.in ? c.in : "(null)");
}

namespace {

// Random valid UTF-8 (every control byte, quotes, backslashes, and
// characters of every length).
std::string randomUtf8(std::mt19937 &rng)
{
    std::string s;
    size_t n = rng() % 40;
    for (size_t i = 0; i < n; i++) {
        uint32_t cp;
        switch (rng() % 5) {
        // Gives 0x01 to 0x20. Adding one keeps NUL out, which would end the C string early and
        // break the comparison with the full hex form.
        case 0: cp = rng() % 0x20 + 1; break;
        // The literal holds four characters, so the index never reaches its terminator.
        case 1: cp = "\"\\/\x7f"[rng() % 4]; break;
        case 2: cp = rng() % 0x80 + 1; break;
        // Stops at 0xD7FF, just below the surrogates, which have no valid UTF-8 form.
        case 3: cp = 0x80 + rng() % (0xD800 - 0x80); break;
        // Covers 0x10000 to 0x10FFFF, the last code point.
        default: cp = 0x10000 + rng() % 0x100000; break;
        }
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            // The lead byte takes the high bits and each following byte six more. For 0xE9 this
            // gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return s;
}

std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that bytes from 0x80 up do not turn into negative indexes. 0xC3 becomes "c3".
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

// python3 parses every escaped text back to the original bytes.
TEST(TarnText, JsonStringRoundTripsThroughPython)
{
    // The fixed seed produces the same strings on every run, so a reported line number can be
    // reproduced.
    std::mt19937 rng(104);
    std::string dir = ::testing::TempDir();
    std::string path = dir + "/tarn_json_strings.txt";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 2000; i++) {
        std::string s = randomUtf8(rng);
        // One record per line: hex, a space, then the JSON. Hex contains no spaces, so the first
        // space splits the record, and newlines in the text are escaped, so they cannot break the
        // line.
        fprintf(f, "%s %s\n", hex(s).c_str(), jsonString(s.c_str()).c_str());
    }
    // Closing flushes the data, which must be on disk before python opens the file.
    fclose(f);
    std::string script =
        "import json,sys\n"
        "bad=0\n"
        "for n,line in enumerate(open(sys.argv[1],'rb')):\n"
        "    h,_,j=line.rstrip(b'\\n').partition(b' ')\n"
        "    if json.loads(j.decode('utf-8')).encode('utf-8')!=bytes.fromhex(h.decode()):\n"
        "        bad+=1; print('mismatch', n)\n"
        "sys.exit(1 if bad else 0)\n";
    std::string scriptPath = dir + "/tarn_json_check.py";
    f = fopen(scriptPath.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script.c_str(), f);
    fclose(f);
    std::string cmd = std::string(NUVO_PYTHON) + " " + scriptPath + " " + path;
    // A mismatch exits with 1, and an exception from text that python cannot decode or parse also
    // gives a nonzero status, so 0 means every line matched.
    EXPECT_EQ(system(cmd.c_str()), 0);
    remove(path.c_str());
    remove(scriptPath.c_str());
}

TEST(TarnText, OneLineCutsAtCharactersAndFlattensControls)
{
    // The limit counts bytes of input, and the dots are added beyond it. In the euro sign row a
    // cut at 3 would fall inside the three-byte character, so it moves back to 1. Each control
    // byte becomes its own space, so \r\n gives two.
    struct Case {
        const char *in;
        size_t limit;
        const char *out;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc..."},
        {"ab\xC3\xA9", 3, "ab..."},  // the fourth byte continues a character
        {"a\xE2\x82\xAC", 3, "a..."},
        {"a\r\nb\tc\x01", 10, "a  b c "},
        {"", 5, ""},
        {"xyz", 0, "..."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(oneLine(c.in, c.limit), c.out) << c.in << " / " << c.limit;
}

TEST(TarnText, CutCopy)
{
    bool truncated = false;
    // Starts above zero to show that the copy adds to the counter. Null and empty input leave it
    // alone; "short" adds its 5 bytes and a terminator, giving 16.
    size_t counter = 10;
    EXPECT_EQ(tarn::tarnTextCutCopy(nullptr, &truncated, &counter), nullptr);
    EXPECT_EQ(tarn::tarnTextCutCopy("", &truncated, &counter), nullptr);
    EXPECT_EQ(counter, 10u);
    char *c = tarn::tarnTextCutCopy("short", &truncated, &counter);
    EXPECT_STREQ(c, "short");
    EXPECT_FALSE(truncated);
    EXPECT_EQ(counter, 16u);
    tuzFree(c);
    // The text is 4095 + 3 = 4098 bytes. Cutting at 4096 would keep one byte of the last
    // character, so the copy backs up to 4095 and the counter grows by 4095 + 1.
    std::string big(4095, 'a');
    big += "\xE2\x82\xAC";  // crosses byte 4096
    c = tarn::tarnTextCutCopy(big.c_str(), &truncated, &counter);
    EXPECT_EQ(strlen(c), 4095u);
    EXPECT_TRUE(truncated);
    EXPECT_EQ(counter, 16u + 4096u);
    tuzFree(c);
}

TEST(TarnText, FoldComparisons)
{
    EXPECT_TRUE(tarn::tarnTextContainsFold("Hello World", "WORLD"));
    EXPECT_TRUE(tarn::tarnTextContainsFold("abc", ""));
    EXPECT_TRUE(tarn::tarnTextContainsFold("abc", nullptr));
    // Null is treated differently by each function. As a search term it matches like an empty
    // string, in the comparison it sorts before one, and a null view does not equal one.
    EXPECT_TRUE(tarn::tarnTextContainsFold(nullptr, nullptr));
    EXPECT_FALSE(tarn::tarnTextContainsFold(nullptr, "a"));
    EXPECT_FALSE(tarn::tarnTextContainsFold("abc", "abcd"));
    EXPECT_FALSE(tarn::tarnTextContainsFold("\xC3\xA9", "\xC3\x89"));  // ASCII only

    EXPECT_EQ(tarn::tarnTextCompareFold("abc", "ABC"), 0);
    EXPECT_LT(tarn::tarnTextCompareFold("ab", "ABC"), 0);
    // The result is the difference of the first unequal folded bytes, here 'c' minus the
    // terminator's 0.
    EXPECT_EQ(tarn::tarnTextCompareFold("abc", "ab"), 'c');
    EXPECT_LT(tarn::tarnTextCompareFold(nullptr, ""), 0);
    EXPECT_GT(tarn::tarnTextCompareFold("", nullptr), 0);
    EXPECT_EQ(tarn::tarnTextCompareFold(nullptr, nullptr), 0);
    // Unfolded bytes would order these the other way, as 'a' is 97 and 'B' is 66.
    EXPECT_LT(tarn::tarnTextCompareFold("a", "B"), 0);

    EXPECT_TRUE(tarn::tarnViewEqualsFold(xstrview{"ReAd", 4}, "read"));
    // The view's size decides, so this compares "rea" with "read" even though the next byte would
    // match.
    EXPECT_FALSE(tarn::tarnViewEqualsFold(xstrview{"read", 3}, "read"));
    EXPECT_FALSE(tarn::tarnViewEqualsFold(xstrview{nullptr, 0}, ""));
    EXPECT_TRUE(tarn::tarnViewEqualsFold(xstrview{"", 0}, ""));
}

TEST(TarnText, NameSanitize)
{
    char buf[8];
    // The length carries over between calls, so each one appends to the name so far. The first
    // adds 5 characters, the second has room for 2 more before the terminator, and the third for
    // none.
    size_t len = 0;
    tarn::tarnNameSanitize(buf, sizeof buf, &len, "a.b/c");
    EXPECT_STREQ(buf, "a_b_c");
    tarn::tarnNameSanitize(buf, sizeof buf, &len, "-Z9\xC3\xA9");
    EXPECT_STREQ(buf, "a_b_c-Z");  // stops one byte before the end
    EXPECT_EQ(len, 7u);
    tarn::tarnNameSanitize(buf, sizeof buf, &len, "more");
    EXPECT_STREQ(buf, "a_b_c-Z");
}

TEST(TarnText, IdsSkipZero)
{
    // The second call steps past the maximum, where the counter wraps to 0, and must hand out 1
    // instead.
    std::atomic<uint64_t> counter{UINT64_MAX - 1};
    EXPECT_EQ(tarn::tarnIdNext(&counter), UINT64_MAX);
    EXPECT_EQ(tarn::tarnIdNext(&counter), 1u);
    EXPECT_EQ(tarn::tarnIdNext(&counter), 2u);
}

TEST(TarnText, ReaderRecordJoinsAndFrees)
{
    tarn::tarn_reader_record record{};
    record.pMutex = tuzMutexCreate();
    // Static, so the lambda can use it without a capture; a capturing lambda would not convert to
    // the plain function pointer a thread entry needs.
    static std::atomic<int> ran{0};
    auto reader = [](ptr data) -> int32_t {
        auto *buffer = static_cast<tarn::tarn_text *>(data);
        tarn::textAppendString(buffer, "output");
        ran++;
        return 0;
    };
    // Each thread writes to its own buffer, so the readers need no lock between them.
    record.pThreads[0] = tuzThreadCreate(reader, &record.tBuffers[0], 0);
    record.pThreads[1] = tuzThreadCreate(reader, &record.tBuffers[1], 0);
    // Must join both threads before freeing their buffers. Nothing else here waits for them, so
    // the count of 2 below depends on that join. The record itself is on the stack; only its
    // contents are freed and its fields cleared.
    tarn::tarnReaderRecordFree(&record);
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(record.tBuffers[0].data, nullptr);
    EXPECT_EQ(record.pMutex, nullptr);
    tarn::tarnReaderRecordFree(nullptr);
}
