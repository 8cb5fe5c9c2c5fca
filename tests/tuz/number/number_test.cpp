// Number module: integer parsing, writing and display formatting; float
// parsing, shortest writing and display formatting. Besides fixed cases the
// float paths are checked against real peers: std::from_chars/strtod for
// parsing, std::to_chars for shortest digits and glibc printf for e/f/g.
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/number.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "number/number_internal.h"

namespace {

// Random peer comparisons: 10^6 cases, scaled down under the sanitizers
// (NUVO_NUMBER_PEER_COUNT overrides).
int peerCount(int full)
{
    // The override is read before the sanitizer scaling, so its value is used as given in both
    // kinds of build. Text that atoi cannot read gives 0, and the comparison loops then run no
    // random cases.
    if (const char *env = getenv("NUVO_NUMBER_PEER_COUNT"))
        return atoi(env);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // With the full count of 1000000 that the callers pass, a sanitizer build runs 250000 cases.
    return full / 4;
#else
    return full;
#endif
}

// The view borrows the string's bytes, so the string has to outlive the call that uses it; a
// temporary lasts until the end of the full expression. The length comes from the string, so an
// embedded NUL stays part of the text.
xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }
// The length is taken with strlen, so the pointer must not be null and the text ends at its first
// NUL. Tests that need a null data pointer build the xstrview by hand.
xstrview sv(const char *s) { return xstrview{s, strlen(s)}; }

double bitsToDouble(uint64_t b)
{
    // Copying the bytes is the defined way to reinterpret them; reading through a cast pointer
    // would break the aliasing rules.
    double d;
    memcpy(&d, &b, sizeof d);
    return d;
}

// Tests compare these bits instead of the doubles because == treats 0.0 and -0.0 as equal and a
// NaN as unequal to itself.
uint64_t doubleBits(double d)
{
    uint64_t b;
    memcpy(&b, &d, sizeof b);
    return b;
}

// The current error as "kind/code/message/data" for compact comparisons.
std::string errorText()
{
    // The pointer is the library's current error, so a test must call this before another library
    // call can replace it. Domain and operation are not part of the text; tests that care about
    // them check them separately.
    const xerror *e = tuzGetError();
    if (!e)
        return "none";
    std::ostringstream os;
    os << int(tuzErrorKind(e)) << "/" << tuzErrorCode(e) << "/" << tuzErrorMessage(e);
    std::string data = tuzErrorData(e);
    // The data part is left out when empty, so an error without an offset matches what err()
    // builds with its default offset.
    if (!data.empty())
        os << "/" << data;
    return os.str();
}

// "!" and the error text: how the helpers below report a failed call.
std::string failure()
{
    // The mark keeps a failure apart from real results: parseResult otherwise returns hex digits,
    // so an expected "!3/..." cannot be met by a successful parse.
    std::string s = "!";
    s += errorText();
    return s;
}

// Takes an owned result (NULL: the failure text) and frees it.
std::string takeText(char *text, size_t size)
{
    // Takes over the buffer: the text is copied first and then released with tuzFree, so the
    // caller must not touch the pointer again. The explicit size keeps embedded NUL bytes, which
    // the "c" format can produce.
    if (!text)
        return failure();
    std::string out(text, size);
    tuzFree(text);
    return out;
}

// Builds the expected side in the same layout as errorText(). An offset of 18 adds "/offset=18" at
// the end; the default of -1 adds nothing, while 0 is a real offset and is written.
std::string err(xerrkind kind, int code, const std::string &message, long offset = -1)
{
    std::string s = std::to_string(int(kind)) + "/" + std::to_string(code) + "/" + message;
    if (offset >= 0)
        s += "/offset=" + std::to_string(offset);
    return s;
}

// Clears the current error before and after a test, so an error left by one test cannot satisfy a
// check in the next. Loops over failing cases also clear it themselves between cases.
class NumberTest : public ::testing::Test {
protected:
    void SetUp() override { tuzClearError(); }
    void TearDown() override { tuzClearError(); }
};

// ---------------------------------------------------------------- table

TEST_F(NumberTest, CommittedPowerTableMatchesGenerator)
{
    // The fresh table goes to the build directory, so the run leaves the committed header alone
    // and can compare the two.
    std::string out = std::string(NUVO_BINARY_DIR) + "/number_pow5_table.generated.h";
    std::string cmd = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/make_pow5_table.py " + out;
    ASSERT_EQ(system(cmd.c_str()), 0);
    // Reads in binary mode so that the comparison is byte for byte. A file that cannot be opened
    // yields an empty string, which is why the generated text is checked for being non-empty
    // before it is compared.
    auto slurp = [](const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };
    std::string generated = slurp(out);
    ASSERT_FALSE(generated.empty());
    // Comparing inside EXPECT_TRUE keeps both whole tables out of the failure message.
    EXPECT_TRUE(generated == slurp(std::string(NUVO_SOURCE_DIR) + "/lib/tuz/src/number/number_pow5_table.h"))
        << "regenerate lib/tuz/src/number/number_pow5_table.h with scripts/make_pow5_table.py";
    // Spot checks that do not depend on the script: 10^0, 10^1, 10^-1.
    using namespace tuz::number;
    // Entries are scaled so that the top bit is set. 10^0 is 1.0 and gives 0x8000...; 10^1 is 1.25
    // * 2^3, and 1.25 * 2^63 is 0xA000...; 10^-1 is 1.6 * 2^-4, whose bits repeat 1100 for ever.
    // Its low word ends in CC and not CD, so the entry is cut off and not rounded up.
    EXPECT_EQ(pow10Entry(0).High, 0x8000000000000000u);
    EXPECT_EQ(pow10Entry(0).Low, 0u);
    EXPECT_EQ(pow10Entry(1).High, 0xA000000000000000u);
    EXPECT_EQ(pow10Entry(-1).High, 0xCCCCCCCCCCCCCCCCu);
    EXPECT_EQ(pow10Entry(-1).Low, 0xCCCCCCCCCCCCCCCCu);
}

// ------------------------------------------------------- integer parsing

TEST_F(NumberTest, IntParseAcceptsTable)
{
    // Base 0 means decimal unless the prefix flag is set and a prefix selects another base. The
    // flag matters for "0b1" in base 16: without it the letters are plain digits, 0xB1 = 11 * 16 +
    // 1 = 177. A sign comes before the prefix, and letters count as digits in either case, so "zz"
    // and "ZZ" are both 1295.
    struct Case {
        const char *text;
        uint32_t base, flags;
        int64_t expected;
    } cases[] = {
        {"-9223372036854775808", 10, 0, INT64_MIN},
        {"9223372036854775807", 10, 0, INT64_MAX},
        {" 0x1F ", 0, XNUMBER_PARSE_SPACE | XNUMBER_PARSE_PREFIX, 31},
        {"-0x10", 0, XNUMBER_PARSE_PREFIX, -16},
        {"0b1", 16, 0, 177},
        {"0B101", 2, XNUMBER_PARSE_PREFIX, 5},
        {"0o17", 0, XNUMBER_PARSE_PREFIX, 15},
        {"+42", 0, 0, 42},
        {"zz", 36, 0, 36 * 35 + 35},
        {"ZZ", 36, 0, 36 * 35 + 35},
        {"-1_000_000", 10, XNUMBER_PARSE_SEPARATOR, -1000000},
        {"\t\n 7 \r", 0, XNUMBER_PARSE_SPACE, 7},
        {"0", 2, 0, 0},
        {"-0", 10, 0, 0},
    };
    for (const Case &c : cases) {
        // A start value that no case expects shows up a call that returns true without storing a
        // result.
        int64_t v = 12345;
        EXPECT_TRUE(tuzIntParse(sv(c.text), c.base, c.flags, &v)) << c.text << " " << errorText();
        EXPECT_EQ(v, c.expected) << c.text;
    }
    uint64_t u = 0;
    EXPECT_TRUE(tuzUIntParse(sv("18446744073709551615"), 10, 0, &u));
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_TRUE(tuzUIntParse(sv("1_000"), 0, XNUMBER_PARSE_SEPARATOR, &u));
    EXPECT_EQ(u, 1000u);
    EXPECT_TRUE(tuzUIntParse(sv("ffffffffffffffff"), 16, 0, &u));
    EXPECT_EQ(u, UINT64_MAX);
}

TEST_F(NumberTest, IntParseRefusesWithCodesAndOffsets)
{
    // Code 1201 marks a bad argument, 1202 bad syntax and 1203 a value out of range. The offset
    // names the character at fault: 9223372036854775808 fails at its 19th digit, offset 18, and a
    // minus sign moves that to 19. Syntax wins over range: "99999999999999999999x" has already
    // overflowed at offset 19, yet the error is the "x" at 20, so the scan must go on after an
    // overflow.
    struct Case {
        const char *text;
        uint32_t base, flags;
        bool isUnsigned;
        std::string expected;
    } cases[] = {
        {"9223372036854775808", 10, 0, false,
         err(XERR_RANGE, 1203, "integer text is outside the destination range", 18)},
        {"-9223372036854775809", 10, 0, false,
         err(XERR_RANGE, 1203, "integer text is outside the destination range", 19)},
        {"18446744073709551616", 10, 0, true,
         err(XERR_RANGE, 1203, "integer text is outside the destination range", 19)},
        {"99999999999999999999x", 10, 0, true,
         err(XERR_PROTOCOL, 1202, "integer text contains a digit outside its base", 20)},
        {" 0x1F ", 0, XNUMBER_PARSE_PREFIX, false,
         err(XERR_PROTOCOL, 1202, "integer text contains a digit outside its base", 0)},
        {"0x", 16, XNUMBER_PARSE_PREFIX, false, err(XERR_PROTOCOL, 1202, "integer text does not end with a digit", 2)},
        {"0b1", 16, XNUMBER_PARSE_PREFIX, false,
         err(XERR_PROTOCOL, 1202, "integer prefix does not match the requested base", 0)},
        {"_1", 0, XNUMBER_PARSE_SEPARATOR, true,
         err(XERR_PROTOCOL, 1202, "integer separator must appear between digits", 0)},
        {"1__0", 0, XNUMBER_PARSE_SEPARATOR, true,
         err(XERR_PROTOCOL, 1202, "integer separator must appear between digits", 2)},
        {"1_", 0, XNUMBER_PARSE_SEPARATOR, true, err(XERR_PROTOCOL, 1202, "integer text does not end with a digit", 2)},
        {"1_0", 0, 0, true, err(XERR_PROTOCOL, 1202, "integer text contains a digit outside its base", 1)},
        {"", 0, 0, true, err(XERR_PROTOCOL, 1202, "unsigned integer text is empty", 0)},
        {"  ", 0, XNUMBER_PARSE_SPACE, false, err(XERR_PROTOCOL, 1202, "signed integer text is empty", 2)},
        {"-5", 0, 0, true, err(XERR_PROTOCOL, 1202, "unsigned integer text cannot contain a sign", 0)},
        {"-", 0, 0, false, err(XERR_PROTOCOL, 1202, "integer text does not end with a digit", 1)},
        {"12", 2, 0, false, err(XERR_PROTOCOL, 1202, "integer text contains a digit outside its base", 1)},
        {"1", 1, 0, false, err(XERR_VALUE, 1201, "integer parse base must be zero or between 2 and 36")},
        {"1", 37, 0, true, err(XERR_VALUE, 1201, "integer parse base must be zero or between 2 and 36")},
        {"1", 10, 8, true, err(XERR_VALUE, 1201, "invalid integer parse flags")},
    };
    for (const Case &c : cases) {
        // Without this, a call that failed but set no error could pass on the text of the previous
        // case.
        tuzClearError();
        bool ok;
        if (c.isUnsigned) {
            // The 77 must survive the call: a refused parse leaves the output as it was.
            uint64_t v = 77;
            ok = tuzUIntParse(sv(c.text), c.base, c.flags, &v);
            EXPECT_EQ(v, 77u) << c.text;
        } else {
            int64_t v = 77;
            ok = tuzIntParse(sv(c.text), c.base, c.flags, &v);
            EXPECT_EQ(v, 77) << c.text;
        }
        EXPECT_FALSE(ok) << c.text;
        EXPECT_EQ(errorText(), c.expected) << "'" << c.text << "'";
        // errorText() leaves out domain and operation, so they are checked here. The operation
        // tells the signed and unsigned entry points apart even where their messages are the same.
        EXPECT_STREQ(tuzErrorDomain(tuzGetError()), "tuz.number");
        EXPECT_STREQ(tuzErrorOperation(tuzGetError()), c.isUnsigned ? "uint-parse" : "int-parse");
    }
    int64_t v;
    // A null data pointer with a non-zero size is an argument error and not empty text; a null
    // output pointer is refused with the same kind.
    EXPECT_FALSE(tuzIntParse(xstrview{nullptr, 3}, 10, 0, &v));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_FALSE(tuzIntParse(sv("1"), 10, 0, nullptr));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
}

TEST_F(NumberTest, IntParseRoundTripsRandomValuesInEveryBase)
{
    // The fixed seed makes a failing value come back on the next run.
    std::mt19937_64 rng(7);
    // The longest text is base 2: 64 digits, a sign and the terminator need 66 bytes.
    char buf[80];
    for (int i = 0; i < 20000; ++i) {
        // The random shift of 0 to 63 bits spreads the values over all magnitudes. Plain 64-bit
        // random numbers would almost all be close to full length and hardly test short ones.
        int64_t value = int64_t(rng()) >> (rng() % 64);
        uint32_t base = 2 + uint32_t(rng() % 35);
        size_t size = 0;
        // Whichever of the flag values 0 and 1 is drawn, the text has to parse back with no parse
        // flags, and in base 10 it has to equal std::to_string.
        ASSERT_TRUE(tuzIntWrite(value, base, buf, sizeof buf, &size, uint32_t(rng() % 2)));
        int64_t back = 0;
        ASSERT_TRUE(tuzIntParse(xstrview{buf, size}, base, 0, &back)) << buf;
        EXPECT_EQ(back, value);
        if (base == 10) {
            EXPECT_EQ(std::string(buf), std::to_string(value));
        }
    }
}

// ------------------------------------------------------- integer writing

TEST_F(NumberTest, IntWriteTable)
{
    // The sign comes before the prefix, as in "-0x1f", and the plus flag leaves negative values
    // alone. INT64_MIN is here because its magnitude 2^63 does not fit in int64_t, so it cannot
    // simply be negated. Values such as 99999999 and 100000000 sit on either side of a change in
    // digit count.
    struct Case {
        int64_t value;
        uint32_t base, flags;
        const char *expected;
    } cases[] = {
        {-31, 16, XNUMBER_PREFIX, "-0x1f"},
        {255, 2, XNUMBER_PREFIX | XNUMBER_UPPER, "0B11111111"},
        {5, 10, XNUMBER_PLUS, "+5"},
        {0, 10, 0, "0"},
        {0, 2, XNUMBER_PREFIX, "0b0"},
        {INT64_MIN, 10, 0, "-9223372036854775808"},
        {INT64_MIN, 16, XNUMBER_PREFIX, "-0x8000000000000000"},
        {-5, 10, XNUMBER_PLUS, "-5"},
        {8, 8, XNUMBER_PREFIX | XNUMBER_UPPER, "0O10"},
        {35, 36, XNUMBER_UPPER, "Z"},
        {1295, 36, 0, "zz"},
        {1000000, 7, 0, "11333311"},
        {9, 10, 0, "9"},
        {10, 10, XNUMBER_PLUS, "+10"},
        {99999999, 10, 0, "99999999"},
        {100000000, 10, 0, "100000000"},
        {-1000000000000000000, 10, 0, "-1000000000000000000"},
        {INT64_MAX, 10, XNUMBER_PLUS, "+9223372036854775807"},
    };
    for (const Case &c : cases) {
        char buf[80];
        size_t size = 0;
        ASSERT_TRUE(tuzIntWrite(c.value, c.base, buf, sizeof buf, &size, c.flags)) << errorText();
        EXPECT_STREQ(buf, c.expected);
        // The reported size leaves out the terminator.
        EXPECT_EQ(size, strlen(c.expected));
    }
    // The string variants return a buffer that the caller owns and releases with tuzFree.
    char *s = tuzUIntString(UINT64_MAX, 10, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "18446744073709551615");
    tuzFree(s);
    s = tuzUIntString(UINT64_MAX, 2, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), std::string(64, '1'));
    tuzFree(s);
    s = tuzIntString(-42, 10, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "-42");
    tuzFree(s);
    // A prefix has no meaning in base 10, so the call fails with a null result and there is
    // nothing to free.
    EXPECT_EQ(tuzIntString(1, 10, XNUMBER_PREFIX), nullptr);
}

TEST_F(NumberTest, WriterBufferContract)
{
    size_t size = 0;
    // A null buffer with capacity 0 is a request to measure: the call succeeds and reports the 5
    // characters needed without the terminator.
    ASSERT_TRUE(tuzUIntWrite(12345, 10, nullptr, 0, &size, 0));
    EXPECT_EQ(size, 5u);
    char buf[8];
    memset(buf, 'x', sizeof buf);
    // Reset so that the 5 checked below must come from the failing call and not from the measuring
    // one.
    size = 0;
    // Five characters need a capacity of 6 because of the terminator. The call fails but still
    // reports the size, so a caller can allocate and try again, and the buffer stays as it was.
    EXPECT_FALSE(tuzUIntWrite(12345, 10, buf, 5, &size, 0));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_RANGE);
    EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "index");
    EXPECT_EQ(buf[0], 'x') << "no partial output";
    EXPECT_TRUE(tuzUIntWrite(12345, 10, buf, 6, &size, 0));
    EXPECT_STREQ(buf, "12345");

    // Only the pair null and 0 means measuring; a null buffer that claims 4 bytes is an argument
    // error.
    EXPECT_FALSE(tuzUIntWrite(1, 10, nullptr, 4, &size, 0));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_FALSE(tuzUIntWrite(1, 10, buf, sizeof buf, nullptr, 0));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    // The alignment lets offset 8 hold a size_t, so the call below is refused for the overlap
    // alone. If it were accepted, storing the size and writing the text would overwrite each
    // other.
    alignas(size_t) char inside[32];
    EXPECT_FALSE(tuzUIntWrite(1, 10, inside, sizeof inside, reinterpret_cast<size_t *>(inside + 8), 0));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);

    struct Case {
        uint32_t base, flags;
        std::string expected;
    } bad[] = {
        {10, 8, err(XERR_VALUE, 1201, "invalid integer write flags")},
        {1, 0, err(XERR_VALUE, 1201, "integer output base must be between 2 and 36")},
        {37, 0, err(XERR_VALUE, 1201, "integer output base must be between 2 and 36")},
        {10, XNUMBER_PREFIX, err(XERR_VALUE, 1201, "integer prefix is only defined for base 2, 8 or 16")},
    };
    // The buffer is refilled for each case so that an untouched first byte proves that the flags
    // and base are checked before output begins.
    for (const Case &c : bad) {
        memset(buf, 'x', sizeof buf);
        EXPECT_FALSE(tuzIntWrite(1, c.base, buf, sizeof buf, &size, c.flags));
        EXPECT_EQ(errorText(), c.expected);
        EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "int-write");
        EXPECT_EQ(buf[0], 'x');
    }
    // Float writer follows the same contract.
    ASSERT_TRUE(tuzNumWrite(0.1, nullptr, 0, &size, 0));
    // "0.1" has 3 characters, so the capacity of 3 in the next call is one short for the
    // terminator.
    EXPECT_EQ(size, 3u);
    EXPECT_FALSE(tuzNumWrite(0.1, buf, 3, &size, 0));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_RANGE);
    EXPECT_FALSE(tuzNumWrite(0.1, buf, sizeof buf, &size, 2));
    EXPECT_EQ(errorText(), err(XERR_VALUE, 1201, "invalid floating-point write flags"));
}

// ---------------------------------------------------- integer formatting

std::string intFormat(int64_t value, const char *spec)
{
    // Uses the sized call because a format of type "c" can contain a NUL byte, where a length from
    // strlen would stop early.
    size_t size = 0;
    char *s = tuzIntFormatSized(value, sv(spec), &size);
    return takeText(s, size);
}

TEST_F(NumberTest, IntFormatTable)
{
    // Commas split decimal digits by three; an underscore splits by three in decimal and by four
    // in hex and binary. Zero padding goes after sign and prefix, so -1234 with "#010x" is "-0x"
    // plus seven digits. In "-5d" the minus is the sign option and 5 the width. Type "c" writes a
    // code point as UTF-8; surrogates, negative values and values above 0x10FFFF give empty text,
    // which is still padded to the width.
    struct Case {
        int64_t value;
        const char *spec;
        std::string expected;
    } cases[] = {
        {1234567, ",", "1,234,567"},
        {1234, "08,", "0,001,234"},
        {255, "#010x", "0x000000ff"},
        {255, "_b", "1111_1111"},
        {-5, "+4", "  -5"},
        {5, "+4", "  +5"},
        {65, "3c", "  A"},
        {0x20AC, "c", "\xE2\x82\xAC"},
        {0x1F600, "c", "\xF0\x9F\x98\x80"},
        {0xD800, "2c", "  "},
        {-1, "c", ""},
        {0x110000, "c", ""},
        {255, "#X", "0XFF"},
        {5, "#o", "0o5"},
        {5, "#d", "5"},
        {-1234, "", "-1234"},
        {-1234, "010", "-000001234"},
        {-1234, "#010x", "-0x00004d2"},
        {123, "-5d", "  123"},
        {0, "", "0"},
        {INT64_MIN, ",", "-9,223,372,036,854,775,808"},
        {0x12345, "_x", "1_2345"},
        {1, "05_", "0_001"},
        {999, "0,", "999"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(intFormat(c.value, c.spec), c.expected) << "'" << c.spec << "'";
    // Starts at 7 so that the 1 must come from the call. Code point 0 gives a text of one NUL
    // byte, which only the size can tell from an empty text.
    size_t size = 7;
    char *s = tuzIntFormatSized(0, sv("c"), &size);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(s[0], '\0');
    tuzFree(s);
    s = tuzUIntFormat(UINT64_MAX, sv("#x"));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "0xffffffffffffffff");
    tuzFree(s);
}

// Declared early because the next test compares integer and float padding; the definition stands
// with the float formatting tests.
std::string numFormat(double d, const std::string &spec);

// Zero padding fills the width with the separators counted in, as Python's
// format() does; a width ending on a separator gets one more leading zero.
TEST_F(NumberTest, ZeroPaddingWithGroupingFillsTheWidth)
{
    // For 1234, "07," is met exactly by "001,234". An eighth column would be a leading comma, so
    // "08," adds a zero and gives nine characters. Sign and prefix use up width first: -1234 with
    // "08," leaves seven columns and fits, while 255 with "#012_x" leaves ten, which would begin
    // with "_", and so becomes "0x0_0000_00ff".
    struct Case {
        int64_t value;
        const char *spec;
        std::string expected;
    } cases[] = {
        {1234, "05,", "1,234"},    {1234, "06,", "01,234"},       {1234, "07,", "001,234"},
        {1234, "08,", "0,001,234"}, {1234, "09,", "0,001,234"},   {1234, "010,", "00,001,234"},
        {1234, "011,", "000,001,234"}, {1234, "012,", "0,000,001,234"},
        {-1234, "08,", "-001,234"}, {-1234, "09,", "-0,001,234"}, {-1234, "010,", "-0,001,234"},
        {1234, "+09,", "+0,001,234"}, {1234, "+08_d", "+001_234"}, {0, "04,", "0,000"},
        {0, "03,", "000"},         {1, "05_", "0_001"},          {999, "01,", "999"},
        {0xABCDE, "010_x", "0_000a_bcde"}, {0xABCDE, "07_x", "0a_bcde"},
        {255, "#012_x", "0x0_0000_00ff"}, {-255, "#011_X", "-0X000_00FF"},
        {5, "#09_b", "0b00_0101"}, {INT64_MIN, "026,", "-9,223,372,036,854,775,808"},
        {INT64_MIN, "028,", "-009,223,372,036,854,775,808"},
        {INT64_MIN, "029,", "-0,009,223,372,036,854,775,808"},
    };
    for (const Case &c : cases) {
        std::string got = intFormat(c.value, c.spec);
        EXPECT_EQ(got, c.expected) << c.value << " '" << c.spec << "'";
    }
    // Floats share the layout: the fraction and exponent count into the width.
    EXPECT_EQ(numFormat(1234.5, "012,.1f"), "00,001,234.5");
    // The sign and ".5" take 3 of the 11 columns. The 8 left would begin with a comma, so the
    // integer part grows to "0,001,234" and the text to 12 characters.
    EXPECT_EQ(numFormat(-1234.5, "011,.1f"), "-0,001,234.5");
    EXPECT_EQ(numFormat(1.5e10, "020,e"), "0,000,001.500000e+10");
    // Widths at the top of the range are refused, never wrapped: the extra
    // zero in front of a separator would not fit in 64 bits.
    size_t size = 0;
    // The width is 2^64 - 1. In hex a separator falls on each fifth column, and 2^64 - 1 divides
    // by 5, so an extra zero is needed and the size would overflow. With commas it falls on each
    // fourth; 2^64 - 1 leaves remainder 3, so the width itself fits and only the terminator does
    // not. Hence the two different messages.
    EXPECT_FALSE(tuzUIntFormatTo(1, sv("018446744073709551615_x"), nullptr, 0, &size));
    EXPECT_EQ(errorText(), err(XERR_RANGE, 1203, "formatted number is too large"));
    EXPECT_FALSE(tuzUIntFormatTo(1, sv("018446744073709551615,"), nullptr, 0, &size));
    EXPECT_EQ(errorText(), err(XERR_RANGE, 1203, "formatted number cannot include a terminator"));
}

TEST_F(NumberTest, IntFormatRefusesBadSpecs)
{
    // Offsets point at the offending character, or at the start of a number that is too large.
    // Grouping may also follow the type letter, so "x," fails on the rule for commas and not on
    // syntax, while the second separator in "x_," is a syntax error at offset 2.
    struct Case {
        const char *spec;
        std::string expected;
    } cases[] = {
        {"x_,", err(XERR_VALUE, 1202, "invalid number format syntax", 2)},
        {"x,", err(XERR_VALUE, 1202, "comma grouping is only valid for decimal integers", 1)},
        {".2d", err(XERR_VALUE, 1202, "integer format does not accept precision", 0)},
        {"#,o", err(XERR_VALUE, 1202, "comma grouping is only valid for decimal integers", 1)},
        {"5q", err(XERR_VALUE, 1202, "invalid integer format type", 1)},
        {"1.d", err(XERR_VALUE, 1202, "number format precision requires digits", 1)},
        {"dd", err(XERR_VALUE, 1202, "invalid number format syntax", 1)},
        {"99999999999999999999", err(XERR_VALUE, 1202, "number format field is too large", 0)},
        {".1001f", err(XERR_VALUE, 1202, "number format precision exceeds 1000 digits", 1)},
        {"+c", err(XERR_VALUE, 1202, "character format only accepts width", 1)},
        {",c", err(XERR_VALUE, 1202, "character format only accepts width", 1)},
    };
    for (const Case &c : cases) {
        tuzClearError();
        char buf[32];
        memset(buf, 'x', sizeof buf);
        size_t size = 99;
        EXPECT_FALSE(tuzIntFormatTo(1, sv(c.spec), buf, sizeof buf, &size));
        EXPECT_EQ(errorText(), c.expected) << c.spec;
        EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "int-format");
        EXPECT_EQ(buf[0], 'x');
    }
    // The spec is bad as well, but the missing size pointer is reported first, as an argument
    // error.
    EXPECT_FALSE(tuzUIntFormatTo(1, sv("q"), nullptr, 0, nullptr));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    // The allocating variant has to return the length, so a null size pointer fails under its own
    // operation name, "format-sized".
    EXPECT_EQ(tuzIntFormatSized(1, sv("d"), nullptr), nullptr);
    EXPECT_EQ(errorText(), err(XERR_ARGUMENT, 1201, "invalid or overlapping output size"));
    EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "format-sized");
    // A width near the size limit is measured and refused, never written.
    size_t size = 0;
    // Measuring costs nothing however wide the field is. A width of 2^64 - 2 still leaves room to
    // count a terminator; one more does not and is refused.
    EXPECT_TRUE(tuzIntFormatTo(1, sv("18446744073709551614"), nullptr, 0, &size));
    EXPECT_EQ(size, SIZE_MAX - 1);
    EXPECT_FALSE(tuzIntFormatTo(1, sv("18446744073709551615"), nullptr, 0, &size));
    EXPECT_EQ(errorText(), err(XERR_RANGE, 1203, "formatted number cannot include a terminator"));
}

// ---------------------------------------------------------- float parsing

std::string parseResult(const char *text, uint32_t flags = 0)
{
    // Gives the 16 hex digits of the parsed bits, or the failure text, so one expected string
    // covers both outcomes. The 42.0 shows whether a failed parse wrote its output.
    double v = 42.0;
    tuzClearError();
    if (!tuzNumParse(sv(text), flags, &v)) {
        EXPECT_EQ(v, 42.0) << "output written on failure: " << text;
        return failure();
    }
    char buf[64];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)doubleBits(v));
    return buf;
}

std::string bitsOf(double d)
{
    // Must print in the same form as parseResult, since the two strings are compared directly.
    char buf[32];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)doubleBits(d));
    return buf;
}

TEST_F(NumberTest, NumParseEdgeCases)
{
    // Too large for a 64-bit counter, so as an exponent it must saturate and not wrap: the value
    // overflows, or becomes zero with a minus sign. A zero mantissa stays zero whatever the
    // exponent.
    const std::string nines20 = "99999999999999999999";
    // 1 + 2^-53 exactly: the halfway point between 1 and the next double.
    const std::string half = "1.00000000000000011102230246251565404236316680908203125";
    // Ties go to the even neighbour: 9007199254740993 is 2^53 + 1 and rounds down to 2^53, while
    // 9007199254740995 is 2^53 + 3 and rounds up to 2^53 + 4. Half the smallest subnormal lies
    // between the two 2.47...e-324 texts, so one gives 0 and the other bit pattern 1. A single
    // digit after 800 zeros must still break a tie. Underflow gives a signed zero without an
    // error; overflow is refused.
    struct Case {
        std::string text;
        uint32_t flags;
        std::string expected;
    } cases[] = {
        {"0.1", 0, bitsOf(0.1)},
        {"1e-400", 0, bitsOf(0.0)},
        {"-0", 0, bitsOf(-0.0)},
        {"4.9e-324", 0, bitsOf(bitsToDouble(1))},
        {"2.4703282292062327e-324", 0, bitsOf(0.0)},
        {"2.4703282292062328e-324", 0, bitsOf(bitsToDouble(1))},
        {"1.7976931348623157e308", 0, bitsOf(1.7976931348623157e308)},
        {"1.8e308", 0, "!" + err(XERR_RANGE, 1203, "floating-point value overflows double", 0)},
        {"1e" + nines20, 0, "!" + err(XERR_RANGE, 1203, "floating-point value overflows double", 0)},
        {"1e-" + nines20, 0, bitsOf(0.0)},
        {"0e" + nines20, 0, bitsOf(0.0)},
        {".5", 0, bitsOf(0.5)},
        {"5.", 0, bitsOf(5.0)},
        {"+5", 0, bitsOf(5.0)},
        {"1_000.000_1", XNUMBER_PARSE_SEPARATOR, bitsOf(1000.0001)},
        {"1e1_0", XNUMBER_PARSE_SEPARATOR, bitsOf(1e10)},
        {"  -2.5e-3\n", XNUMBER_PARSE_SPACE, bitsOf(-2.5e-3)},
        {"InFiNiTy", XNUMBER_PARSE_SPECIAL, bitsOf(INFINITY)},
        {"-inf", XNUMBER_PARSE_SPECIAL, bitsOf(-INFINITY)},
        {"-NaN", XNUMBER_PARSE_SPECIAL, "fff8000000000000"},
        {"nan", XNUMBER_PARSE_SPECIAL, "7ff8000000000000"},
        {half, 0, bitsOf(1.0)},
        {half + std::string(800, '0') + "1", 0, bitsOf(std::nextafter(1.0, 2.0))},
        {"9007199254740993", 0, bitsOf(9007199254740992.0)},
        {"9007199254740995", 0, bitsOf(9007199254740996.0)},
        {"18014398509481984", 0, bitsOf(18014398509481984.0)},
        {"0.000000000000000000000000000000000000000001e42", 0, bitsOf(1.0)},
        {"123456789012345678901234567890", 0, bitsOf(123456789012345678901234567890.0)},
        {"1e308", 0, bitsOf(1e308)},
        {"2.2250738585072011e-308", 0, bitsOf(2.2250738585072011e-308)},
        {"2.2250738585072014e-308", 0, bitsOf(2.2250738585072014e-308)},
        {"1.7976931348623158e308", 0, bitsOf(1.7976931348623157e308)},
        {"1.7976931348623159e308", 0, "!" + err(XERR_RANGE, 1203, "floating-point value overflows double", 0)},
        {"-0e5", 0, bitsOf(-0.0)},
        {"0." + std::string(400, '0') + "1e400", 0, bitsOf(0.1)},
        {"1" + std::string(300, '0') + ".5e-300", 0, bitsOf(1.0)},
        {"1" + std::string(400, '0'), 0, "!" + err(XERR_RANGE, 1203, "floating-point value overflows double", 0)},
        {std::string(2000, '0') + "12.5", 0, bitsOf(12.5)},
        {"", 0, "!" + err(XERR_VALUE, 1202, "floating-point text is empty", 0)},
        {".", 0, "!" + err(XERR_VALUE, 1202, "floating-point text has no decimal digit", 1)},
        {"+", 0, "!" + err(XERR_VALUE, 1202, "floating-point sign is not followed by a value", 1)},
        {"e5", 0, "!" + err(XERR_VALUE, 1202, "floating-point text has no decimal digit", 0)},
        {"5e", 0, "!" + err(XERR_VALUE, 1202, "floating-point exponent has no valid digit", 2)},
        {"5e+", 0, "!" + err(XERR_VALUE, 1202, "floating-point exponent has no valid digit", 3)},
        {"1.2.3", 0, "!" + err(XERR_VALUE, 1202, "unexpected character after floating-point value", 3)},
        {"inf", 0, "!" + err(XERR_VALUE, 1202, "floating-point text has no decimal digit", 0)},
        {"1e5x", 0, "!" + err(XERR_VALUE, 1202, "unexpected character after floating-point value", 3)},
        {" 1", 0, "!" + err(XERR_VALUE, 1202, "floating-point text has no decimal digit", 0)},
        {"1_0", 0, "!" + err(XERR_VALUE, 1202, "invalid separator in floating-point integer part", 1)},
        {"1__0", XNUMBER_PARSE_SEPARATOR,
         "!" + err(XERR_VALUE, 1202, "invalid separator in floating-point integer part", 1)},
        {"1_.0", XNUMBER_PARSE_SEPARATOR,
         "!" + err(XERR_VALUE, 1202, "invalid separator in floating-point integer part", 1)},
        {"1._0", XNUMBER_PARSE_SEPARATOR, "!" + err(XERR_VALUE, 1202, "invalid separator in floating-point fraction", 2)},
        {"1.0_", XNUMBER_PARSE_SEPARATOR, "!" + err(XERR_VALUE, 1202, "invalid separator in floating-point fraction", 3)},
        {"1e_1", XNUMBER_PARSE_SEPARATOR, "!" + err(XERR_VALUE, 1202, "floating-point exponent has no valid digit", 2)},
        {"1e1_", XNUMBER_PARSE_SEPARATOR, "!" + err(XERR_VALUE, 1202, "floating-point exponent has no valid digit", 3)},
        {"0x10", 0, "!" + err(XERR_VALUE, 1202, "unexpected character after floating-point value", 1)},
        {"1", XNUMBER_PARSE_PREFIX, "!" + err(XERR_VALUE, 1201, "invalid floating-point parse flags")},
        {"1", 0x10, "!" + err(XERR_VALUE, 1201, "invalid floating-point parse flags")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseResult(c.text.c_str(), c.flags), c.expected) << "'" << c.text.substr(0, 60) << "'";
    double v;
    EXPECT_FALSE(tuzNumParse(sv("1"), 0, nullptr));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_FALSE(tuzNumParse(xstrview{nullptr, 1}, 0, &v));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
}

// Exact decimal text of a long double (glibc prints it exactly).
std::string exactText(long double v)
{
    // The text is exact as long as 1101 significant digits are enough. That holds for the
    // midpoints of neighbouring doubles passed in here, which need fewer than 800, but not for any
    // long double.
    char buf[1400];
    snprintf(buf, sizeof buf, "%.1100Le", v);
    std::string s = buf;
    // Drop trailing zeros of the mantissa so the string stays short.
    size_t e = s.find('e');
    // Stops at the decimal point at the latest, so integer digits are not cut: "1.500e+00" becomes
    // "1.5e+00" and "2.000e+00" becomes "2e+00". The value must be finite, since the cut relies on
    // finding the "e".
    size_t end = e;
    while (end > 0 && s[end - 1] == '0')
        --end;
    if (s[end - 1] == '.')
        --end;
    return s.substr(0, end) + s.substr(e);
}

std::string randomDigits(std::mt19937_64 &rng, size_t n)
{
    // Leading zeros are possible and wanted, since the parser must not count them as significant.
    std::string s(n, '0');
    for (char &c : s)
        c = char('0' + rng() % 10);
    return s;
}

// One random decimal text of one of several families.
std::string randomDecimal(std::mt19937_64 &rng, int family)
{
    char buf[64];
    switch (family) {
    case 0: {  // any finite double, shortest-ish or longer than needed
        // Random bits can be an infinity or a NaN, which have no decimal digits, so those are
        // drawn again.
        double d;
        do
            d = bitsToDouble(rng());
        while (!std::isfinite(d));
        // Precision 1 to 25 lies on both sides of the 17 digits that identify a double, so some
        // texts are rounded and others carry surplus digits.
        snprintf(buf, sizeof buf, "%.*g", int(1 + rng() % 25), d);
        return buf;
    }
    case 1: {  // subnormals and the bottom of the normal range
        // Patterns below this limit have a biased exponent of 0 or 1: half are subnormals and half
        // lie in the lowest normal range, so the boundary between them is well covered.
        double d = bitsToDouble(rng() % 0x0020000000000000u);
        snprintf(buf, sizeof buf, "%.*e", int(rng() % 20), d);
        return buf;
    }
    case 2: {  // long mantissas with a random exponent
        // About one text in eight may reach 919 digits, far more than a 64-bit significand can
        // hold; the others stay below 80.
        size_t n = 20 + rng() % (rng() % 8 == 0 ? 900 : 60);
        std::string digits = randomDigits(rng, n);
        // The position can be 0 or n, so the point may also lead or end the digits.
        size_t dot = rng() % (n + 1);
        std::string s = digits.substr(0, dot) + "." + digits.substr(dot);
        if (dot == 0 && s.size() == 1)
            s = "0";
        return s + "e" + std::to_string(int(rng() % 700) - 350);
    }
    case 3: {  // halfway points between neighbouring doubles, exact or perturbed
        // The largest double is left out because its upper neighbour is infinity and there is no
        // midpoint. The sign bit is masked off here; one of the variants below puts a minus sign
        // back.
        double a;
        do
            a = bitsToDouble(rng() & 0x7FFFFFFFFFFFFFFFu);
        while (!std::isfinite(a) || a == std::numeric_limits<double>::max());
        // A midpoint needs one bit more than a double holds, and for the smallest subnormals it
        // lies below the range of double, hence the long double.
        long double mid = ((long double)a + (long double)std::nextafter(a, INFINITY)) / 2;
        std::string s = exactText(mid);
        switch (rng() % 4) {
        case 0: return s;
        // Lifts the value just above the tie, so it must round up however far out the digit
        // stands. The point is added first because without it the new digits would multiply the
        // value: "2" would turn into "2001" and not "2.001".
        case 1: {  // one more non-zero digit far out
            size_t e = s.find('e');
            std::string m = s.substr(0, e);
            if (m.find('.') == std::string::npos)
                m += ".";
            return m + std::string(rng() % 40, '0') + "1" + s.substr(e);
        }
        // Puts the value just below the tie, so it must round down. The length check keeps very
        // short mantissas whole.
        case 2: {  // just below: cut the last significant digit
            size_t e = s.find('e');
            std::string m = s.substr(0, e);
            if (m.size() > 3)
                m.pop_back();
            return m + s.substr(e);
        }
        default: return "-" + s;
        }
    }
    case 4: {  // huge and tiny exponents, short mantissas
        // Up to 19 digits with exponents from -700 to 699 reach well past both ends of the double
        // range, so many of these texts overflow or become zero.
        std::string digits = randomDigits(rng, 1 + rng() % 19);
        int e = int(rng() % 1400) - 700;
        return digits + "e" + std::to_string(e);
    }
    default: {  // integers and short decimals (the exact fast path)
        snprintf(buf, sizeof buf, "%llu.%llue%d", (unsigned long long)(rng() % 100000000000ull),
                 (unsigned long long)(rng() % 1000), int(rng() % 50) - 25);
        return buf;
    }
    }
}

TEST_F(NumberTest, NumParsePowersMatchFromChars)
{
    std::vector<std::string> texts;
    // The range runs past both ends: the smallest exponents give zero and those above 308 must be
    // refused. The 9.99... texts have 19 digits and lie just below the next power of ten.
    for (int k = -360; k <= 320; ++k) {
        texts.push_back("1e" + std::to_string(k));
        texts.push_back("9.999999999999999999e" + std::to_string(k));
    }
    // Covers the powers of two a double can hold, from the smallest subnormal 2^-1074 to 2^1023.
    // Seventeen digits are enough to name each one uniquely.
    for (int k = -1074; k <= 1023; ++k) {
        char buf[64];
        snprintf(buf, sizeof buf, "%.17g", std::ldexp(1.0, k));
        texts.push_back(buf);
    }
    for (const std::string &text : texts) {
        double expected = strtod(text.c_str(), nullptr);
        double got = -1;
        bool ok = tuzNumParse(sv(text), 0, &got);
        // strtod returns infinity on overflow, where tuzNumParse must report failure instead of a
        // value.
        if (std::isinf(expected)) {
            EXPECT_FALSE(ok) << text;
            continue;
        }
        ASSERT_TRUE(ok) << text << " " << errorText();
        EXPECT_EQ(bitsOf(got), bitsOf(expected)) << text;
    }
}

TEST_F(NumberTest, NumParseMatchesFromCharsAndStrtod)
{
    std::mt19937_64 rng(20261214);
    const int count = peerCount(1000000);
    int mismatches = 0;
    // Stops after ten mismatches so that a broken parser does not flood the log. The remainder i %
    // 6 gives the six families equal shares.
    for (int i = 0; i < count && mismatches < 10; ++i) {
        std::string text = randomDecimal(rng, int(i % 6));
        double expected = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), expected);
        // The reference must use up the whole text; otherwise the generator produced something
        // outside the shared grammar and the comparison would mean nothing.
        ASSERT_TRUE(r.ptr == text.data() + text.size()) << text;
        bool overflow = false;
        if (r.ec == std::errc::result_out_of_range) {
            // libstdc++ reports underflow and overflow alike; strtod has the value.
            expected = strtod(text.c_str(), nullptr);
            overflow = std::isinf(expected);
        }
        double got = 0;
        bool ok = tuzNumParse(sv(text), 0, &got);
        if (overflow) {
            // It is not enough to fail: overflow has to carry the range code, so a syntax error on
            // a valid text counts as a mismatch.
            if (ok || tuzErrorCode(tuzGetError()) != XNUMBER_ERROR_RANGE) {
                ADD_FAILURE() << "expected overflow for " << text;
                ++mismatches;
            }
            continue;
        }
        // Compares bits so that a lost minus sign on zero is noticed. The error text is added only
        // for a refused parse, since after a success it says nothing about this text.
        if (!ok || doubleBits(got) != doubleBits(expected)) {
            ADD_FAILURE() << text << ": got " << bitsOf(got) << " expected " << bitsOf(expected) << " "
                          << (ok ? "" : errorText());
            ++mismatches;
        }
    }
}

// Random junk over the characters the grammar cares about: every accepted
// text must mean what strtod says, every refusal must be a number error
// pointing inside the text, and the output must stay untouched.
TEST_F(NumberTest, NumParseJunkIsAcceptedOrRefusedCleanly)
{
    std::mt19937_64 rng(17);
    const char alphabet[] = "0123456789.eE+-_ x";
    for (int i = 0; i < 100000; ++i) {
        std::string text(rng() % 12, ' ');
        // The minus 1 leaves out the terminating NUL of the alphabet.
        for (char &c : text)
            c = alphabet[rng() % (sizeof alphabet - 1)];
        // Multiplying by 0 or 1 switches each flag on or off independently, so the same kind of
        // junk is tried under all four combinations.
        uint32_t flags = uint32_t(rng() % 2) * XNUMBER_PARSE_SEPARATOR | uint32_t(rng() % 2) * XNUMBER_PARSE_SPACE;
        double got = 42.0;
        tuzClearError();
        if (tuzNumParse(sv(text), flags, &got)) {
            // strtod knows no separators and would stop at them, so underscores and spaces are
            // removed first. That is sound because the parser has already accepted their
            // positions.
            std::string plain;
            for (char c : text)
                if (c != '_' && c != ' ')
                    plain += c;
            EXPECT_EQ(bitsOf(got), bitsOf(strtod(plain.c_str(), nullptr))) << "'" << text << "'";
            continue;
        }
        EXPECT_EQ(got, 42.0);
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr) << text;
        EXPECT_STREQ(tuzErrorDomain(e), "tuz.number") << text;
        EXPECT_TRUE(tuzErrorCode(e) == 1202 || tuzErrorCode(e) == 1203) << text;
        std::string data = tuzErrorData(e);
        // rfind with position 0 tests for a prefix, and the 7 characters of "offset=" are then
        // skipped to read the number.
        ASSERT_EQ(data.rfind("offset=", 0), 0u) << text;
        // The offset may equal the length: "5e" fails at 2, just past its end, where a digit was
        // expected.
        EXPECT_LE(std::stoul(data.substr(7)), text.size()) << text;
    }
}

TEST_F(NumberTest, IntParseJunkMatchesFromChars)
{
    std::mt19937_64 rng(23);
    const char alphabet[] = "0123456789+-";
    for (int i = 0; i < 100000; ++i) {
        // Lengths run from 0 to 21, which passes the 19 digits of INT64_MAX and so produces
        // overflows.
        std::string text(rng() % 22, ' ');
        for (char &c : text)
            c = alphabet[rng() % (rng() % 8 ? 10 : 12)];
        int64_t got = 42;
        bool ok = tuzIntParse(sv(text), 10, 0, &got);
        // Reference: one optional sign, then digits only.
        size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
        bool wellFormed = text.size() > start && text.find_first_not_of("0123456789", start) == std::string::npos;
        // Bad syntax must give 1202 even when the digits before it have already overflowed, so
        // this is decided before the range is looked at.
        if (!wellFormed) {
            EXPECT_FALSE(ok) << text;
            EXPECT_EQ(tuzErrorCode(tuzGetError()), 1202) << text;
            continue;
        }
        // from_chars accepts a minus sign but no plus, so the plus is removed for the reference.
        std::string ref = text[0] == '+' ? text.substr(1) : text;
        int64_t expected = 0;
        auto r = std::from_chars(ref.data(), ref.data() + ref.size(), expected);
        if (r.ec == std::errc::result_out_of_range) {
            EXPECT_FALSE(ok) << text;
            EXPECT_EQ(tuzErrorCode(tuzGetError()), 1203) << text;
            EXPECT_EQ(got, 42);
        } else {
            ASSERT_TRUE(ok) << text << " " << errorText();
            EXPECT_EQ(got, expected) << text;
        }
    }
}

// ------------------------------------------------------- shortest writing

std::string numWrite(double d, uint32_t flags = 0)
{
    // On failure the pointer is null; strlen must not see it, and takeText turns it into the
    // failure text.
    char *s = tuzNumString(d, flags);
    return takeText(s, s ? strlen(s) : 0);
}

TEST_F(NumberTest, NumWriteTable)
{
    // Values are written out in full from 1e-6 up to below 1e21 and with an exponent outside that
    // range. ".0" marks a whole number unless the compact flag is set. Digits are the shortest
    // that read back, so 1.2345678901234567e20 is filled up with zeros after its 17 digits. A NaN
    // loses its sign and payload, but zero keeps its minus.
    struct Case {
        double value;
        uint32_t flags;
        const char *expected;
    } cases[] = {
        {0.1, 0, "0.1"},
        {100, 0, "100.0"},
        {100, XNUMBER_FLOAT_COMPACT, "100"},
        {1e21, 0, "1e+21"},
        {1e20, 0, "100000000000000000000.0"},
        {1.5e-7, 0, "1.5e-7"},
        {1e-6, 0, "0.000001"},
        {1.25e-6, 0, "0.00000125"},
        {5e-324, 0, "5e-324"},
        {1e-323, 0, "1e-323"},
        {1.7976931348623157e308, 0, "1.7976931348623157e+308"},
        {-0.0, 0, "-0.0"},
        {0.0, XNUMBER_FLOAT_COMPACT, "0"},
        {-0.0, XNUMBER_FLOAT_COMPACT, "-0"},
        {bitsToDouble(0xFFF8000000000001u), 0, "nan"},
        {INFINITY, 0, "inf"},
        {-INFINITY, 0, "-inf"},
        {-1.5, 0, "-1.5"},
        {123.456, 0, "123.456"},
        {9007199254740991.0, 0, "9007199254740991.0"},
        {9007199254740992.0, 0, "9007199254740992.0"},
        {2.2250738585072014e-308, 0, "2.2250738585072014e-308"},
        {1.2345678901234567e20, 0, "123456789012345670000.0"},
        {0.3, 0, "0.3"},
        {2.0 / 3.0, 0, "0.6666666666666666"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(numWrite(c.value, c.flags), c.expected);
}

// Digits and exponent of the first digit from any decimal text.
void normalise(const std::string &text, std::string *digits, int *exponent)
{
    // Makes plain and exponent notation comparable. "1.5e-7" gives digits "15" and exponent -7 + 1
    // - 1 - 0 = -7. "0.00015" becomes "000015" with one integer digit and its first non-zero at
    // index 4, so 0 + 1 - 1 - 4 = -4. The sign is dropped, and callers compare it themselves.
    std::string s = text;
    if (!s.empty() && s[0] == '-')
        s.erase(0, 1);
    int exp = 0;
    size_t e = s.find('e');
    if (e != std::string::npos) {
        exp = std::stoi(s.substr(e + 1));
        s = s.substr(0, e);
    }
    size_t dot = s.find('.');
    int intDigits = int(dot == std::string::npos ? s.size() : dot);
    if (dot != std::string::npos)
        s.erase(dot, 1);
    size_t first = s.find_first_not_of('0');
    // Zero has no first significant digit, so it gets a fixed form.
    if (first == std::string::npos) {
        *digits = "0";
        *exponent = 0;
        return;
    }
    size_t last = s.find_last_not_of('0');
    *digits = s.substr(first, last - first + 1);
    *exponent = exp + intDigits - 1 - int(first);
}

TEST_F(NumberTest, NumWriteMatchesToCharsShortestDigits)
{
    std::mt19937_64 rng(99);
    const int count = peerCount(1000000);
    int mismatches = 0;
    for (int i = 0; i < count && mismatches < 10; ++i) {
        double d;
        // Raw bits cover all exponents, but subnormals, integers and short multiples of powers of
        // two would hardly turn up among them, so each has its own share.
        switch (i % 4) {
        case 0: d = bitsToDouble(rng()); break;
        case 1: d = bitsToDouble(rng() % 0x0010000000000000u); break;          // subnormal
        case 2: d = double(int64_t(rng()) >> (rng() % 64)); break;               // integers
        default: d = std::ldexp(double(1 + rng() % 1000), int(rng() % 2100) - 1100); break;
        }
        // ldexp can underflow to zero here, and raw bits can be infinite or NaN; these have no
        // shortest digits and are covered by the fixed table.
        if (!std::isfinite(d) || d == 0)
            continue;
        char ref[64];
        // Without a precision, to_chars gives the fewest digits that read back as the same double,
        // which is the property under test.
        auto r = std::to_chars(ref, ref + sizeof ref, d, std::chars_format::scientific);
        std::string refDigits, gotDigits;
        int refExp, gotExp;
        normalise(std::string(ref, r.ptr), &refDigits, &refExp);
        std::string text = numWrite(d);
        normalise(text, &gotDigits, &gotExp);
        // normalise drops the sign, so it is checked on the text itself.
        if (refDigits != gotDigits || refExp != gotExp || (d < 0) != (text[0] == '-')) {
            ADD_FAILURE() << std::string(ref, r.ptr) << " vs " << text;
            ++mismatches;
        }
    }
    // The smallest subnormals one by one (tiny significands), then every
    // power of two (the asymmetric rounding interval).
    std::vector<double> corners;
    for (uint64_t b = 1; b < 5000; ++b)
        corners.push_back(bitsToDouble(b));
    // At a power of two the gap below is half the gap above: 1.0 has neighbours 2^-53 below and
    // 2^-52 above. An interval taken as symmetric could yield digits that read back as the wrong
    // double.
    for (int k = -1074; k <= 1023; ++k)
        corners.push_back(std::ldexp(1.0, k));
    for (double d : corners) {
        uint64_t b = doubleBits(d);
        char ref[64];
        auto r = std::to_chars(ref, ref + sizeof ref, d, std::chars_format::scientific);
        std::string refDigits, gotDigits;
        int refExp, gotExp;
        normalise(std::string(ref, r.ptr), &refDigits, &refExp);
        normalise(numWrite(d), &gotDigits, &gotExp);
        ASSERT_EQ(refDigits + "e" + std::to_string(refExp), gotDigits + "e" + std::to_string(gotExp)) << b;
    }
}

TEST_F(NumberTest, NumWriteRoundTripsThroughNumParse)
{
    std::mt19937_64 rng(5);
    for (int i = 0; i < 200000; ++i) {
        double d = bitsToDouble(rng());
        if (!std::isfinite(d))
            continue;
        // Alternates between flag values 0 and 1, so both styles of output must read back to the
        // same bits.
        std::string text = numWrite(d, uint32_t(i & 1));
        double back;
        ASSERT_TRUE(tuzNumParse(sv(text), 0, &back)) << text;
        ASSERT_EQ(doubleBits(back), doubleBits(d)) << text;
    }
}

// --------------------------------------------------- display formatting

std::string numFormat(double d, const std::string &spec)
{
    // The spec selects the layout; a refused spec gives a null pointer, which takeText turns into
    // the failure text.
    size_t size = 0;
    char *s = tuzNumFormatSized(d, sv(spec), &size);
    return takeText(s, size);
}

TEST_F(NumberTest, NumFormatTable)
{
    // Rounding works on the exact binary value and sends ties to even: 2.5 gives "2", 3.5 gives
    // "4" and 0.125 gives "0.12". Type "g" picks its style after rounding: 99.75 at two digits
    // becomes 1.0e+02, while 0.000099999 becomes 0.000100. Zero padding turns into spaces for inf
    // and nan. With a precision but no type, ".3" means three digits after the point.
    struct Case {
        double value;
        const char *spec;
        const char *expected;
    } cases[] = {
        {3.14159, ".2f", "3.14"},
        {2.5, ".0f", "2"},
        {3.5, ".0f", "4"},
        {0.125, ".2f", "0.12"},
        {1234.5, ",.1f", "1,234.5"},
        {-1.5, "08.2f", "-0001.50"},
        {1e-5, "g", "1e-05"},
        {123456789, "g", "1.23457e+08"},
        {100, "g", "100"},
        {100, "#g", "100.000"},
        {99.75, "#.2g", "1.0e+02"},
        {0.000099999, "#.3g", "0.000100"},
        {0.25, ".1%", "25.0%"},
        {INFINITY, "08", "     inf"},
        {1.5, ".3", "1.500"},
        {1e21, "#", "1.e+21"},
        {1e21, "", "1e+21"},
        {-0.0, "", "-0.0"},
        {-0.0, ".1f", "-0.0"},
        {0.0, "+", "+0.0"},
        {NAN, "+8", "     nan"},
        {-NAN, "", "nan"},
        {-INFINITY, "E", "-INF"},
        {INFINITY, "+f", "+inf"},
        {INFINITY, "%", "inf%"},
        {NAN, "G", "NAN"},
        {1234567.0, "_", "1_234_567.0"},
        {1234567.0, "015,.2f", "0,001,234,567.00"},
        {1234567.0, ",e", "1.234567e+06"},
        {0.5, ".0e", "5e-01"},
        {9.99, ".1e", "1.0e+01"},
        {9.99, "#.0e", "1.e+01"},
        {0.0, "e", "0.000000e+00"},
        {0.0, "g", "0"},
        {0.0001, "g", "0.0001"},
        {0.00001234, "G", "1.234E-05"},
        {1e100, ".3g", "1e+100"},
        {5e-324, ".3e", "4.941e-324"},
        {0.1, ".20f", "0.10000000000000000555"},
        {1.0, "#.0f", "1."},
        {2.0, "%", "200.000000%"},
        {-0.001, ".2f", "-0.00"},
        {12.0, "10", "      12.0"},
        {12.0, "010", "00000012.0"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(numFormat(c.value, c.spec), c.expected) << "'" << c.spec << "' of " << c.value;
}

TEST_F(NumberTest, NumFormatRefusesBadSpecs)
{
    struct Case {
        const char *spec;
        std::string expected;
    } cases[] = {
        {"d", err(XERR_VALUE, 1202, "invalid floating-point format type", 0)},
        {"x", err(XERR_VALUE, 1202, "invalid floating-point format type", 0)},
        {".f", err(XERR_VALUE, 1202, "number format precision requires digits", 0)},
        {".1001", err(XERR_VALUE, 1202, "number format precision exceeds 1000 digits", 1)},
        {"ff", err(XERR_VALUE, 1202, "invalid number format syntax", 1)},
    };
    for (const Case &c : cases) {
        tuzClearError();
        char buf[16];
        memset(buf, 'x', sizeof buf);
        size_t size;
        EXPECT_FALSE(tuzNumFormatTo(1.0, sv(c.spec), buf, sizeof buf, &size)) << c.spec;
        EXPECT_EQ(errorText(), c.expected) << c.spec;
        EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "num-format");
        EXPECT_EQ(buf[0], 'x');
    }
    // Type "f" is valid here, so the failure is due to the null size pointer alone.
    EXPECT_EQ(tuzNumFormatSized(1.0, sv("f"), nullptr), nullptr);
    EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "format-sized");
    // The widest outputs: 1000 fraction digits of the largest double.
    std::string big = numFormat(1.7976931348623157e308, ".1000%");
    // Times 100 the value is about 1.8e310: 311 integer digits, the point, 1000 fraction digits
    // and the percent sign. The product is beyond the range of double, so scaling in double would
    // have given "inf%".
    EXPECT_EQ(big.size(), 311u + 1 + 1000 + 1);
}

TEST_F(NumberTest, NumFormatMatchesPrintf)
{
    std::mt19937_64 rng(11);
    const int count = peerCount(1000000);
    const char types[] = {'e', 'f', 'g', 'E'};
    int mismatches = 0;
    // Ample room: the longest reference has 309 integer digits, a sign, a point and 20 fraction
    // digits.
    std::vector<char> ref(2000);
    for (int i = 0; i < count && mismatches < 10; ++i) {
        double d;
        // Raw bits cover the whole range. Small integers times a power of two have finite binary
        // fractions that often end near a rounding tie, and the eighths from -100 to 149.875 hit
        // exact ties, such as 0.125 at precision 2.
        switch (i % 3) {
        case 0: d = bitsToDouble(rng()); break;
        case 1: d = std::ldexp(double(rng() % 100000), int(rng() % 80) - 60); break;  // near ties
        default: d = double(rng() % 2000) / 8 - 100; break;
        }
        if (!std::isfinite(d))
            continue;
        char type = types[rng() % 4];
        // 'f' of huge values is long but cheap enough at lower frequency.
        if (type == 'f' && std::fabs(d) > 1e30 && rng() % 16)
            type = 'e';
        int precision = int(rng() % 21);
        // glibc's "%#g" keeps a digit too few when rounding carries into a new
        // exponent ("%#.2g" of 99.75 gives "1.e+02"); '#' is compared for e and f.
        bool alternate = type != 'g' && rng() % 4 == 0;
        // Keeps to the part of the syntax that both sides share, so that "#.3f" becomes a printf
        // format just by putting "%" in front.
        std::string spec = std::string(alternate ? "#" : "") + "." + std::to_string(precision) + type;
        std::string printfSpec = "%" + spec;
        snprintf(ref.data(), ref.size(), printfSpec.c_str(), d);
        std::string got = numFormat(d, spec);
        if (got != ref.data()) {
            ADD_FAILURE() << printfSpec << " of " << bitsOf(d) << ": " << got << " vs " << ref.data();
            ++mismatches;
        }
    }
}

// Python's format() implements nearly the same spec language; the fixture
// script keeps to the shared part (see scripts/make_number_format_cases.py).
TEST_F(NumberTest, FormatsMatchPythonFormat)
{
    std::string out = std::string(NUVO_BINARY_DIR) + "/number_format_cases.tsv";
    std::string cmd = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/make_number_format_cases.py " +
                      out + " 40000";
    // A failed script ends the test here, so a fixture left over from an earlier run is not read
    // in its place.
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream in(out);
    std::string line;
    int cases = 0, mismatches = 0;
    while (std::getline(in, line) && mismatches < 10) {
        std::istringstream fields(line);
        // A line holds four fields separated by tabs: kind, value, spec and the expected text in
        // hex. Hex keeps tabs, line breaks and NUL bytes in the expected text from breaking up the
        // line.
        std::string kind, value, spec, hex;
        std::getline(fields, kind, '\t');
        std::getline(fields, value, '\t');
        std::getline(fields, spec, '\t');
        std::getline(fields, hex, '\t');
        std::string expected;
        // Two hex digits make one byte: "2c31" becomes ",1".
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            expected += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        size_t size = 0;
        char *text = nullptr;
        // Kinds "i" and "u" carry decimal integers. Other lines carry the bits of a double in hex,
        // so the value arrives exactly, without relying on a decimal parser.
        if (kind == "i")
            text = tuzIntFormatSized(std::stoll(value), sv(spec), &size);
        else if (kind == "u")
            text = tuzUIntFormatSized(std::stoull(value), sv(spec), &size);
        else
            text = tuzNumFormatSized(bitsToDouble(std::stoull(value, nullptr, 16)), sv(spec), &size);
        std::string got = takeText(text, size);
        if (got != expected) {
            ADD_FAILURE() << kind << " " << value << " '" << spec << "': " << got << " vs " << expected;
            ++mismatches;
        }
        ++cases;
    }
    // An empty or shortened fixture would otherwise pass without comparing anything.
    EXPECT_EQ(cases, 40000);
}

}  // namespace
