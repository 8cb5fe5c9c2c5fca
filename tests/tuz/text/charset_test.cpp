// Tests of the UTF-8/16/32 primitives, conversions, the streaming validator,
// byte-order marks, encoding guesses and transcoding. Conversions and
// transcoding are also cross-checked against python3's codecs on generated
// inputs (scripts/make_utf_fixtures.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <tuz/charset.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/string.h>

namespace {

xstrview sv(const std::string &s) { return {s.data(), s.size()}; }

std::string errData() { return tuzGetError() ? tuzErrorData(tuzGetError()) : ""; }
std::string errOp() { return tuzGetError() ? tuzErrorOperation(tuzGetError()) : ""; }
std::string errDomain() { return tuzGetError() ? tuzErrorDomain(tuzGetError()) : ""; }

struct DecodeCase {
    std::string bytes;
    xutfstatus status;
    size_t length;
    uint32_t scalar;
};

TEST(Utf8Decode, StrictStatusAndLength)
{
    const DecodeCase cases[] = {
        {"", XUTF_MORE, 0, 0},
        {"A", XUTF_OK, 1, 'A'},
        {"\xC3\xA9", XUTF_OK, 2, 0xE9},
        {"\xE2\x82\xAC", XUTF_OK, 3, 0x20AC},
        {"\xF0\x9F\x98\x80", XUTF_OK, 4, 0x1F600},
        {"\xF4\x8F\xBF\xBF", XUTF_OK, 4, 0x10FFFF},
        {"\xC0\x80", XUTF_INVALID, 1, 0},          // overlong NUL
        {"\xC1\xBF", XUTF_INVALID, 1, 0},
        {"\xE0\x80\x80", XUTF_INVALID, 1, 0},      // overlong three-byte
        {"\xED\xA0\x80", XUTF_INVALID, 1, 0},      // surrogate
        {"\xF0\x80\x80\x80", XUTF_INVALID, 1, 0},  // overlong four-byte
        {"\xF4\x90\x80\x80", XUTF_INVALID, 1, 0},  // above U+10FFFF
        {"\xF5\x80\x80\x80", XUTF_INVALID, 1, 0},
        {"\xFF", XUTF_INVALID, 1, 0},
        {"\x80", XUTF_INVALID, 1, 0},
        {"\xE2\x82" "A", XUTF_INVALID, 2, 0},
        {"\xF0\x9F\x98" "A", XUTF_INVALID, 3, 0},
        {"\xE2\x82", XUTF_MORE, 2, 0},
        {"\xF0\x9F", XUTF_MORE, 2, 0},
        {"\xF0", XUTF_MORE, 1, 0},
    };
    for (const auto &c : cases) {
        uint32_t scalar = 99;
        size_t length = 99;
        EXPECT_EQ(tuzUtf8Decode(sv(c.bytes), &scalar, &length), c.status) << c.bytes;
        EXPECT_EQ(length, c.length) << c.bytes;
        EXPECT_EQ(scalar, c.scalar) << c.bytes;
        EXPECT_EQ(tuzUtf8DecodeOne(c.bytes.data(), c.bytes.size(), &scalar, &length), c.status);
        EXPECT_EQ(length, c.length);
    }
    tuzClearError();
    uint32_t s;
    EXPECT_EQ(tuzUtf8Decode(sv("A"), nullptr, nullptr), XUTF_INVALID);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    std::string text = "AAAA";
    EXPECT_EQ(tuzUtf8Decode(sv(text), reinterpret_cast<uint32_t *>(&text[0]), nullptr), XUTF_INVALID);
    (void)s;
}

TEST(Utf16Decode, Surrogates)
{
    const uint16_t pair[] = {0xD83D, 0xDE00};
    const uint16_t lowFirst[] = {0xDC00, 0x41};
    const uint16_t highThenA[] = {0xD800, 0x41};
    uint32_t s;
    size_t n;
    EXPECT_EQ(tuzUtf16Decode(tuzUtf16View(pair, 2), &s, &n), XUTF_OK);
    EXPECT_EQ(s, 0x1F600u);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(tuzUtf16Decode(tuzUtf16View(pair, 1), &s, &n), XUTF_MORE);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(tuzUtf16Decode(tuzUtf16View(lowFirst, 2), &s, &n), XUTF_INVALID);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(tuzUtf16Decode(tuzUtf16View(highThenA, 2), &s, &n), XUTF_INVALID);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(tuzUtf16Decode(tuzUtf16View(nullptr, 0), &s, &n), XUTF_MORE);
}

TEST(UtfEncode, RejectsNonScalars)
{
    char out[4];
    uint16_t wide[2];
    EXPECT_EQ(tuzUtf8Encode(0x20AC, out), 3u);
    EXPECT_EQ(std::string(out, 3), "\xE2\x82\xAC");
    EXPECT_EQ(tuzUtf16Encode(0x1F600, wide), 2u);
    EXPECT_EQ(wide[0], 0xD83D);
    EXPECT_EQ(wide[1], 0xDE00);
    for (uint32_t bad : {0xD800u, 0xDFFFu, 0x110000u}) {
        tuzClearError();
        EXPECT_EQ(tuzUtf8Encode(bad, out), 0u);
        EXPECT_EQ(errOp(), "utf8_encode");
        EXPECT_EQ(errData(), "offset=0");
        EXPECT_EQ(tuzUtf16Encode(bad, wide), 0u);
        EXPECT_EQ(errOp(), "utf16_encode");
    }
    EXPECT_EQ(tuzUtf8Encode('a', nullptr), 0u);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_TRUE(tuzUnicodeScalar(0xFFFD));
    EXPECT_FALSE(tuzUnicodeScalar(0xDABC));
}

TEST(Utf8Valid, ReportsFirstErrorOffset)
{
    struct Case {
        std::string text;
        size_t error;
    } cases[] = {
        {"", TUZ_NPOS},
        {"plain ascii text that is longer than thirty-two bytes, surely", TUZ_NPOS},
        {"a\xE2\x82", 1},
        {std::string(40, 'x') + "\xC3\xA9" + std::string(40, 'y') + "\xED\xA0\x80", 82},
        {std::string(100, 'z') + "\xFF", 100},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", TUZ_NPOS},
    };
    for (const auto &c : cases) {
        size_t error = 7;
        EXPECT_EQ(tuzUtf8Valid(sv(c.text), &error), c.error == TUZ_NPOS);
        EXPECT_EQ(error, c.error);
    }
    // The ASCII fast path must find a high byte at every position.
    for (size_t len = 1; len < 80; len++)
        for (size_t at = 0; at < len; at++) {
            std::string t(len, 'q');
            t[at] = '\x80';
            size_t error;
            ASSERT_FALSE(tuzUtf8Valid(sv(t), &error));
            ASSERT_EQ(error, at);
            ASSERT_EQ(tuzUtf8Count(sv(t)), TUZ_NPOS);
        }
}

TEST(Utf16Valid, OffsetsInUnits)
{
    const uint16_t text[] = {'a', 'b', 'c', 0xDC00, 'd'};
    size_t error;
    EXPECT_FALSE(tuzUtf16Valid(tuzUtf16View(text, 5), &error));
    EXPECT_EQ(error, 3u);
    const uint32_t wide[] = {'a', 0x110000};
    EXPECT_FALSE(tuzUtf32Valid(tuzUtf32View(wide, 2), &error));
    EXPECT_EQ(error, 1u);
    const uint16_t highAtEnd[] = {'a', 0xD800};
    EXPECT_EQ(tuzUtf16Count(tuzUtf16View(highAtEnd, 2)), TUZ_NPOS);
    EXPECT_EQ(tuzUtf16Count(tuzUtf16View(text, 3)), 3u);
}

TEST(Utf8Index, OffsetIndexAtSlice)
{
    std::string t = "a\xC3\xA9";  // "aé"
    EXPECT_EQ(tuzUtf8Count(sv(t)), 2u);
    EXPECT_EQ(tuzUtf8Offset(sv(t), 1), 1u);
    EXPECT_EQ(tuzUtf8Offset(sv(t), 2), 3u);
    tuzClearError();
    EXPECT_EQ(tuzUtf8Offset(sv(t), 3), TUZ_NPOS);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_RANGE);
    EXPECT_EQ(tuzUtf8Index(sv(t), 3), 2u);
    EXPECT_EQ(tuzUtf8Index(sv(t), 1), 1u);
    tuzClearError();
    EXPECT_EQ(tuzUtf8Index(sv(t), 2), TUZ_NPOS);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_RANGE);
    std::string bad = "ab\xFF";
    EXPECT_EQ(tuzUtf8Index(sv(bad), 3), TUZ_NPOS);
    EXPECT_EQ(errOp(), "utf8-index");
    EXPECT_EQ(errData(), "offset=2");
    EXPECT_EQ(tuzUtf8Offset(sv(bad), 3), TUZ_NPOS);
    EXPECT_EQ(errOp(), "utf8-offset");

    uint32_t s;
    EXPECT_TRUE(tuzUtf8At(sv(t), 1, &s));
    EXPECT_EQ(s, 0xE9u);
    tuzClearError();
    EXPECT_FALSE(tuzUtf8At(sv(t), 2, &s));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_RANGE);
    EXPECT_FALSE(tuzUtf8At(sv(bad), 2, &s));
    EXPECT_EQ(errOp(), "utf8-at");

    std::string mixed = "x\xE2\x82\xACyz";  // "x€yz"
    xstrview slice;
    EXPECT_TRUE(tuzUtf8Slice(sv(mixed), 1, 2, &slice));
    EXPECT_EQ(std::string(slice.Data, slice.Size), "\xE2\x82\xACy");
    EXPECT_TRUE(tuzUtf8Slice(sv(mixed), 2, SIZE_MAX, &slice));
    EXPECT_EQ(std::string(slice.Data, slice.Size), "yz");
    EXPECT_TRUE(tuzUtf8Slice(sv(mixed), 100, 1, &slice));
    EXPECT_EQ(slice.Size, 0u);
    EXPECT_EQ(slice.Data, mixed.data() + mixed.size());
    EXPECT_FALSE(tuzUtf8Slice(sv(bad), 0, 5, &slice));
    EXPECT_EQ(errOp(), "utf8-slice");
    // Only walked scalars are validated.
    EXPECT_TRUE(tuzUtf8Slice(sv(bad), 0, 2, &slice));
    EXPECT_EQ(slice.Size, 2u);
}

TEST(Utf8State, ChunkingMatchesWholeValidation)
{
    xutf8state st;
    ASSERT_TRUE(tuzUtf8StateInit(&st));
    EXPECT_EQ(tuzUtf8StateFeed(&st, sv("\xF0\x9F"), false), XUTF_MORE);
    EXPECT_EQ(tuzUtf8StateFeed(&st, sv("\x98"), false), XUTF_MORE);
    EXPECT_EQ(tuzUtf8StateFeed(&st, sv("\x80"), true), XUTF_OK);
    EXPECT_EQ(tuzUtf8StateError(&st), TUZ_NPOS);

    ASSERT_TRUE(tuzUtf8StateInit(&st));
    EXPECT_EQ(tuzUtf8StateFeed(&st, sv("ab"), false), XUTF_OK);
    EXPECT_EQ(tuzUtf8StateFeed(&st, sv("\xF0\x9F"), true), XUTF_INVALID);
    EXPECT_EQ(tuzUtf8StateError(&st), 2u);
    EXPECT_EQ(tuzUtf8StateFeed(&st, sv("a"), true), XUTF_INVALID);  // sticky

    // Every split of assorted texts gives the verdict and offset of tuzUtf8Valid.
    const std::string texts[] = {
        "h\xC3\xA9llo \xF0\x9F\x98\x80 w\xE2\x82\xACrld",
        "ok\xE2\x82" "A",
        "\xED\xA0\x80",
        "abc\xF0\x9F\x98",
        "\xC3",
        "xyz\xF4\x90\x80\x80",
    };
    for (const auto &t : texts) {
        size_t expectError;
        bool expectOk = tuzUtf8Valid(sv(t), &expectError);
        for (size_t a = 0; a <= t.size(); a++)
            for (size_t b = a; b <= t.size(); b++) {
                ASSERT_TRUE(tuzUtf8StateInit(&st));
                xutfstatus r = tuzUtf8StateFeed(&st, {t.data(), a}, false);
                if (r != XUTF_INVALID)
                    r = tuzUtf8StateFeed(&st, {t.data() + a, b - a}, false);
                if (r != XUTF_INVALID)
                    r = tuzUtf8StateFeed(&st, {t.data() + b, t.size() - b}, true);
                ASSERT_EQ(r == XUTF_OK, expectOk) << t << " " << a << " " << b;
                ASSERT_EQ(tuzUtf8StateError(&st), expectError) << t << " " << a << " " << b;
            }
    }
    tuzClearError();
    EXPECT_EQ(tuzUtf8StateFeed(nullptr, sv("a"), false), XUTF_INVALID);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
}

TEST(UtfBuffer, SizeQueryAndNoSpace)
{
    std::string t = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // aé€😀
    xutfresult r = tuzUtf8To16Buffer(sv(t), nullptr, 0, XUTF_STRICT);
    EXPECT_EQ(r.Status, XUTF_OK);
    EXPECT_EQ(r.Written, 5u);
    EXPECT_EQ(r.Error, TUZ_NPOS);
    uint16_t out[8] = {};
    r = tuzUtf8To16Buffer(sv(t), out, 4, XUTF_STRICT);
    EXPECT_EQ(r.Status, XUTF_NO_SPACE);
    EXPECT_EQ(r.Written, 3u);
    EXPECT_EQ(r.Read, 6u);
    EXPECT_EQ(out[3], 0) << "the emoji must not be split";
    r = tuzUtf8To16Buffer(sv(t), out, 5, XUTF_STRICT);
    EXPECT_EQ(r.Status, XUTF_OK);
    EXPECT_EQ(r.Read, t.size());
    const uint16_t expect[] = {'a', 0xE9, 0x20AC, 0xD83D, 0xDE00};
    EXPECT_EQ(std::memcmp(out, expect, sizeof expect), 0);

    // An ASCII run cut short by the capacity.
    std::string ascii(100, 'k');
    r = tuzUtf8To16Buffer(sv(ascii), out, 8, XUTF_STRICT);
    EXPECT_EQ(r.Status, XUTF_NO_SPACE);
    EXPECT_EQ(r.Written, 8u);
    EXPECT_EQ(r.Read, 8u);
}

TEST(UtfBuffer, ReplaceAndStrict)
{
    size_t n;
    uint16_t *w = tuzUtf8ViewTo16(sv("a\xFF" "b"), XUTF_REPLACE, &n);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(w[1], 0xFFFD);
    EXPECT_EQ(w[3], 0);
    tuzFree(w);
    w = tuzUtf8ViewTo16(sv("a\xE2\x82"), XUTF_REPLACE, &n);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(w[1], 0xFFFD);
    tuzFree(w);

    const uint16_t lone[] = {'a', 'b', 'c', 0xDC00, 'd'};
    char out[16];
    tuzClearError();
    xutfresult r = tuzUtf16To8Buffer(tuzUtf16View(lone, 5), out, sizeof out, XUTF_STRICT);
    EXPECT_EQ(r.Status, XUTF_INVALID);
    EXPECT_EQ(r.Written, 3u);
    EXPECT_EQ(r.Read, 3u);
    EXPECT_EQ(r.Error, 3u);
    EXPECT_EQ(errDomain(), "tuz.unicode");
    EXPECT_EQ(errOp(), "utf16_to_utf8");
    EXPECT_EQ(errData(), "offset=3");
    EXPECT_EQ(std::string(tuzErrorMessage(tuzGetError())), "invalid Unicode encoding");

    n = 77;
    EXPECT_EQ(tuzUtf16ViewTo8(tuzUtf16View(lone, 5), XUTF_STRICT, &n), nullptr);
    EXPECT_EQ(n, 0u);

    // Policies other than the two are refused; so is overlap.
    r = tuzUtf8To32Buffer(sv("a"), nullptr, 0, static_cast<xutfpolicy>(7));
    EXPECT_EQ(r.Status, XUTF_INVALID);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    char buf[16] = "abcdef";
    r = tuzUtf32To8Buffer(tuzUtf32View(reinterpret_cast<const uint32_t *>(buf), 1), buf + 2, 8, XUTF_STRICT);
    EXPECT_EQ(r.Status, XUTF_INVALID);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
}

TEST(UtfAlloc, NulTerminatedFormsAndDup)
{
    size_t n;
    uint32_t *w = tuzUtf8To32("x\xF0\x9F\x98\x80", &n);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(w[1], 0x1F600u);
    EXPECT_EQ(w[2], 0u);
    uint16_t *h = tuzUtf32To16(w, &n);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(tuzUtf16Len(h), 3u);
    char *back = tuzUtf16To8(h, &n);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back, "x\xF0\x9F\x98\x80");
    uint32_t *w2 = tuzUtf16To32(h, nullptr);
    char *back2 = tuzUtf32To8(w2, nullptr);
    EXPECT_STREQ(back2, back);
    tuzFree(w);
    tuzFree(h);
    tuzFree(back);
    tuzFree(w2);
    tuzFree(back2);

    char *empty = tuzUtf16To8(nullptr, &n);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(n, 0u);
    tuzFree(empty);
    uint16_t *d = tuzUtf16Dup(nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[0], 0);
    tuzFree(d);
    const uint16_t withZero[] = {'a', 0, 'b'};
    d = tuzUtf16DupView(tuzUtf16View(withZero, 3));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[2], 'b');
    EXPECT_EQ(d[3], 0);
    tuzFree(d);
    EXPECT_EQ(tuzUtf32DupView(tuzUtf32View(nullptr, 3)), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_EQ(tuzUtf32DupView(tuzUtf32View(reinterpret_cast<const uint32_t *>(withZero), SIZE_MAX / 4)), nullptr);
    EXPECT_EQ(errOp(), "utf32-duplicate");
}


std::vector<uint8_t> bytesOf(const std::string &s) { return {s.begin(), s.end()}; }
xbytesview bv(const std::vector<uint8_t> &b) { return {b.data(), b.size()}; }

TEST(EncodingBom, DetectAndWrite)
{
    struct Case {
        std::string data;
        xencoding encoding;
        size_t size;
    } cases[] = {
        {std::string("\xFF\xFE\x00\x00\x41", 5), XENCODING_UTF32_LE, 4},
        {std::string("\xFF\xFE\x00\x00", 4), XENCODING_UTF32_LE, 4},
        {"\xFF\xFE\x41\x00", XENCODING_UTF16_LE, 2},
        {std::string("\x00\x00\xFE\xFF", 4), XENCODING_UTF32_BE, 4},
        {"\xFE\xFF", XENCODING_UTF16_BE, 2},
        {"\xEF\xBB\xBF", XENCODING_UTF8, 3},
        {"\xEF\xBB\xBFxyz", XENCODING_UTF8, 3},
        {"\xEF\xBB", XENCODING_UNKNOWN, 0},
        {"", XENCODING_UNKNOWN, 0},
    };
    for (const auto &c : cases) {
        auto b = bytesOf(c.data);
        size_t size = 9;
        EXPECT_EQ(tuzEncodingBom(bv(b), &size), c.encoding);
        EXPECT_EQ(size, c.size);
    }
    uint8_t out[4];
    tuzClearError();
    EXPECT_EQ(tuzEncodingWriteBom(XENCODING_UTF16_BE, out, 1), 0u);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_RANGE);
    EXPECT_EQ(tuzEncodingWriteBom(XENCODING_UTF16_BE, nullptr, 0), 2u);
    EXPECT_EQ(tuzEncodingWriteBom(XENCODING_UTF32_BE, out, 4), 4u);
    EXPECT_EQ(std::memcmp(out, "\x00\x00\xFE\xFF", 4), 0);
    EXPECT_EQ(tuzEncodingWriteBom(XENCODING_UNKNOWN, out, 4), 0u);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_EQ(tuzEncodingUnitSize(XENCODING_UTF32_BE), 4u);
    EXPECT_EQ(tuzEncodingUnitSize(XENCODING_UNKNOWN), 0u);
}

TEST(EncodingGuess, Scores)
{
    auto enc = [](const std::u16string &s) {
        std::string b;
        for (char16_t c : s) {
            b += char(c & 0xFF);
            b += char(c >> 8);
        }
        return b;
    };
    struct Case {
        std::string data;
        xencoding encoding;
        int confidence;
    } cases[] = {
        {enc(u"Hello"), XENCODING_UTF16_LE, 85},
        {enc(u"Hi"), XENCODING_UTF16_LE, 70},
        {"plain ascii", XENCODING_UTF8, 40},
        {std::string("ab\0cd", 5), XENCODING_UTF8, 50},
        {"caf\xC3\xA9", XENCODING_UTF8, 90},
        {"\xC3\x28", XENCODING_UNKNOWN, 0},
        {std::string("A\0\0\0B\0\0\0", 8), XENCODING_UTF32_LE, 80},
        {std::string("\0\0\0A\0\0\0B\0\0\0C\0\0\0D", 16), XENCODING_UTF32_BE, 90},
        {std::string("\0H\0e\0l\0l\0o\0!", 12), XENCODING_UTF16_BE, 85},
        {"\xFF\xFEx\x00", XENCODING_UTF16_LE, 100},
        {"", XENCODING_UNKNOWN, 0},
    };
    for (const auto &c : cases) {
        auto b = bytesOf(c.data);
        xencodingguess g = tuzEncodingGuess(bv(b));
        EXPECT_EQ(g.Encoding, c.encoding) << testing::PrintToString(c.data);
        EXPECT_EQ(g.Confidence, c.confidence) << testing::PrintToString(c.data);
    }
}

TEST(Transcode, BomTerminatorAndErrors)
{
    size_t size = 5;
    auto src = bytesOf("A");
    uint8_t *out = tuzTranscode(bv(src), XENCODING_UTF8, XENCODING_UTF32_BE, XUTF_STRICT, true, &size);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(size, 8u);
    EXPECT_EQ(std::memcmp(out, "\x00\x00\xFE\xFF\x00\x00\x00\x41\x00\x00\x00\x00", 12), 0);
    tuzFree(out);

    auto lone = bytesOf(std::string("A\x00\x00\xD8", 4));
    tuzClearError();
    EXPECT_EQ(tuzTranscode(bv(lone), XENCODING_UTF16_LE, XENCODING_UTF8, XUTF_STRICT, false, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(errOp(), "transcode");
    EXPECT_EQ(errData(), "offset=2");
    out = tuzTranscode(bv(lone), XENCODING_UTF16_LE, XENCODING_UTF8, XUTF_REPLACE, false, &size);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), size + 1), std::string("A\xEF\xBF\xBD", 5));
    tuzFree(out);

    auto ragged = bytesOf(std::string("A\0\0\0B\0", 6));
    EXPECT_EQ(tuzTranscode(bv(ragged), XENCODING_UTF32_LE, XENCODING_UTF8, XUTF_STRICT, false, &size), nullptr);
    out = tuzTranscode(bv(ragged), XENCODING_UTF32_LE, XENCODING_UTF8, XUTF_REPLACE, false, &size);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), size), "A\xEF\xBF\xBD");
    tuzFree(out);

    // A source BOM is kept as U+FEFF.
    auto bom = bytesOf("\xEF\xBB\xBFz");
    out = tuzTranscode(bv(bom), XENCODING_UTF8, XENCODING_UTF16_LE, XUTF_STRICT, false, &size);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::memcmp(out, "\xFF\xFEz\x00\x00\x00", 6), 0);
    tuzFree(out);

    EXPECT_EQ(tuzTranscode(bv(src), XENCODING_UNKNOWN, XENCODING_UTF8, XUTF_STRICT, false, &size), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
}

std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> b;
    if (h == "-")
        return b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

template <class U>
std::vector<U> unitsOf(const std::vector<uint8_t> &b)
{
    std::vector<U> u(b.size() / sizeof(U));
    if (!u.empty())
        std::memcpy(u.data(), b.data(), u.size() * sizeof(U));
    return u;
}

template <class U>
std::vector<uint8_t> bytesOfUnits(const U *u, size_t n)
{
    std::vector<uint8_t> b(n * sizeof(U));
    if (n)
        std::memcpy(b.data(), u, b.size());
    return b;
}

struct Fixture {
    int from, to;
    std::vector<uint8_t> source, strictOut, replaced;
    bool strictOk;
    size_t errorAt;
};

std::vector<Fixture> loadFixtures()
{
    std::string path = std::string(NUVO_BINARY_DIR) + "/utf_fixtures.txt";
    std::string cmd = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/make_utf_fixtures.py " + path;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(path);
    std::vector<Fixture> all;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        Fixture f;
        std::string src, strict, rep;
        ls >> f.from >> f.to >> src >> strict >> rep;
        f.source = unhex(src);
        f.replaced = unhex(rep);
        f.strictOk = strict.rfind("ok:", 0) == 0;
        f.errorAt = 0;
        if (f.strictOk)
            f.strictOut = unhex(strict.substr(3));
        else
            f.errorAt = std::stoul(strict.substr(4));
        all.push_back(f);
    }
    return all;
}

TEST(PythonCodecs, TranscodeMatches)
{
    auto all = loadFixtures();
    ASSERT_GT(all.size(), 1000u);
    for (const auto &f : all) {
        auto from = static_cast<xencoding>(f.from), to = static_cast<xencoding>(f.to);
        size_t size;
        tuzClearError();
        uint8_t *out = tuzTranscode(bv(f.source), from, to, XUTF_STRICT, false, &size);
        if (f.strictOk) {
            ASSERT_NE(out, nullptr) << f.from << "->" << f.to << " " << testing::PrintToString(f.source);
            EXPECT_EQ(std::vector<uint8_t>(out, out + size), f.strictOut);
        } else {
            ASSERT_EQ(out, nullptr);
            EXPECT_EQ(errData(), "offset=" + std::to_string(f.errorAt)) << testing::PrintToString(f.source);
        }
        tuzFree(out);
        out = tuzTranscode(bv(f.source), from, to, XUTF_REPLACE, false, &size);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(out, out + size), f.replaced)
            << f.from << "->" << f.to << " " << testing::PrintToString(f.source);
        tuzFree(out);
    }
}

// The machine-order forms against the little-endian fixtures.
TEST(PythonCodecs, ConversionsMatch)
{
    auto all = loadFixtures();
    size_t checked = 0;
    for (const auto &f : all) {
        for (int policy = 0; policy < 2; policy++) {
            const bool strict = policy == 0;
            const auto &expect = strict ? f.strictOut : f.replaced;
            std::vector<uint8_t> got;
            size_t n = 0;
            bool ok = false;
            size_t unit = f.from == 1 ? 1 : f.from == 2 ? 2 : 4;
            if ((f.from == 2 || f.from == 4) && f.source.size() % unit)
                continue;  // a ragged tail has no unit form
            auto pol = static_cast<xutfpolicy>(policy);
            xstrview s8{reinterpret_cast<const char *>(f.source.data()), f.source.size()};
            auto s16 = unitsOf<uint16_t>(f.source);
            auto s32 = unitsOf<uint32_t>(f.source);
            xutf16view v16{s16.data(), s16.size()};
            xutf32view v32{s32.data(), s32.size()};
            if (f.from == 1 && f.to == 2) {
                uint16_t *o = tuzUtf8ViewTo16(s8, pol, &n);
                ok = o, got = bytesOfUnits(o, n), tuzFree(o);
            } else if (f.from == 1 && f.to == 4) {
                uint32_t *o = tuzUtf8ViewTo32(s8, pol, &n);
                ok = o, got = bytesOfUnits(o, n), tuzFree(o);
            } else if (f.from == 2 && f.to == 1) {
                char *o = tuzUtf16ViewTo8(v16, pol, &n);
                ok = o, got = bytesOfUnits(o, n), tuzFree(o);
            } else if (f.from == 2 && f.to == 4) {
                uint32_t *o = tuzUtf16ViewTo32(v16, pol, &n);
                ok = o, got = bytesOfUnits(o, n), tuzFree(o);
            } else if (f.from == 4 && f.to == 1) {
                char *o = tuzUtf32ViewTo8(v32, pol, &n);
                ok = o, got = bytesOfUnits(o, n), tuzFree(o);
            } else if (f.from == 4 && f.to == 2) {
                uint16_t *o = tuzUtf32ViewTo16(v32, pol, &n);
                ok = o, got = bytesOfUnits(o, n), tuzFree(o);
            } else {
                continue;
            }
            checked++;
            if (strict && !f.strictOk) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(errData(), "offset=" + std::to_string(f.errorAt / unit));
                continue;
            }
            ASSERT_TRUE(ok) << f.from << "->" << f.to << " " << testing::PrintToString(f.source);
            EXPECT_EQ(got, expect) << f.from << "->" << f.to << " " << testing::PrintToString(f.source);
        }
        if (f.from == 1) {
            size_t error;
            xstrview s8{reinterpret_cast<const char *>(f.source.data()), f.source.size()};
            EXPECT_EQ(tuzUtf8Valid(s8, &error), f.strictOk);
            EXPECT_EQ(error, f.strictOk ? TUZ_NPOS : f.errorAt);
        }
    }
    EXPECT_GT(checked, 1000u);
}


// Every capacity short of the need stops on a scalar boundary with a prefix of
// the full result, and nothing is written past the units it reports.
TEST(PythonCodecs, ShortCapacitiesNeverSplitScalars)
{
    auto all = loadFixtures();
    for (const auto &f : all) {
        if (f.from != 1 || f.to != 2 || !f.strictOk)
            continue;
        xstrview s8{reinterpret_cast<const char *>(f.source.data()), f.source.size()};
        auto full = unitsOf<uint16_t>(f.strictOut);
        for (size_t cap = 0; cap < full.size(); cap++) {
            std::vector<uint16_t> out(full.size() + 1, 0xAAAA);
            xutfresult r = tuzUtf8To16Buffer(s8, out.data(), cap, XUTF_STRICT);
            ASSERT_EQ(r.Status, XUTF_NO_SPACE);
            ASSERT_LE(r.Written, cap);
            ASSERT_GE(r.Written + 1, cap);  // at most one unit of a pair left unused
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + r.Written, full.begin()));
            ASSERT_TRUE(std::all_of(out.begin() + r.Written, out.end(), [](uint16_t u) { return u == 0xAAAA; }));
            uint32_t scalar;
            size_t length;
            ASSERT_EQ(tuzUtf8Decode({s8.Data + r.Read, s8.Size - r.Read}, &scalar, &length), XUTF_OK);
            ASSERT_EQ(r.Error, TUZ_NPOS);
        }
    }
}

}  // namespace
