// Hex, Base64 and percent codecs: cross-checked against Python's base64,
// binascii and urllib.parse on generated inputs, plus the strict decoding
// rules, configuration errors, size queries, in-place use and the promise
// that a failing call writes nothing.
#include <tuz/codec.h>
#include <tuz/error.h>
#include <tuz/memory.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tuz/expect_error.h"

namespace {

xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }

std::string fromHex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((char)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// A codec error (code 0: a preset of another domain, kind only).
void expectCodecError(xerrkind kind, int32_t code, const char *message)
{
    expectError({kind, code ? "tuz.codec" : nullptr, code, nullptr, message});
}

std::string b64(const std::string &in, uint32_t flags = 0, const char *alphabet = nullptr)
{
    xbase64config cfg{alphabet, flags};
    char *s = tuzBase64EncodeNew(in.data(), in.size(), &cfg);
    EXPECT_NE(s, nullptr);
    std::string r = s ? s : "";
    tuzFree(s);
    return r;
}

// Decodes, returning false on failure; output buffer filled with a sentinel to see partial writes.
bool unb64(const std::string &text, uint32_t flags, std::string *out)
{
    xbase64config cfg{nullptr, flags};
    std::vector<char> buf(text.size() + 8, '#');
    size_t n = 12345;
    bool ok = tuzBase64Decode(text.data(), text.size(), buf.data(), buf.size(), &n, &cfg);
    if (!ok) {
        for (char c : buf)
            EXPECT_EQ(c, '#');
        EXPECT_EQ(n, 12345u);
        return false;
    }
    out->assign(buf.data(), n);
    return true;
}

struct Fixture {
    std::string data, b64, b64url, b64bare, hexUpper, percent;
};

std::vector<Fixture> loadFixtures()
{
    std::string path = std::string(NUVO_BINARY_DIR) + "/codec_fixtures.txt";
    std::string cmd = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/make_codec_fixtures.py " + path;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(path);
    std::vector<Fixture> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string f[6];
        for (auto &x : f) {
            ls >> x;
            if (x == "-")
                x.clear();
        }
        out.push_back({fromHex(f[0]), f[1], f[2], f[3], f[4], f[5]});
    }
    return out;
}

TEST(Codec, MatchesPythonOnGeneratedInputs)
{
    std::vector<Fixture> cases = loadFixtures();
    ASSERT_GT(cases.size(), 100u);
    for (const Fixture &c : cases) {
        SCOPED_TRACE(c.hexUpper);
        EXPECT_EQ(b64(c.data), c.b64);
        EXPECT_EQ(b64(c.data, XBASE64_URL), c.b64url);
        EXPECT_EQ(b64(c.data, XBASE64_NO_PADDING), c.b64bare);
        std::string back;
        ASSERT_TRUE(unb64(c.b64, 0, &back));
        EXPECT_EQ(back, c.data);
        ASSERT_TRUE(unb64(c.b64url, XBASE64_URL, &back));
        EXPECT_EQ(back, c.data);
        ASSERT_TRUE(unb64(c.b64bare, XBASE64_NO_PADDING, &back));
        EXPECT_EQ(back, c.data);
        std::string wrapped; // MIME-style lines of 76 characters
        for (size_t i = 0; i < c.b64.size(); i += 76)
            wrapped += c.b64.substr(i, 76) + "\r\n";
        ASSERT_TRUE(unb64(wrapped, XBASE64_IGNORE_SPACE, &back));
        EXPECT_EQ(back, c.data);

        char *hex = tuzHexEncodeNew(c.data.data(), c.data.size(), XHEX_UPPER);
        ASSERT_NE(hex, nullptr);
        EXPECT_EQ(std::string(hex), c.hexUpper);
        tuzFree(hex);
        size_t n = 0;
        uint8_t *raw = tuzHexDecodeNew(sv(c.hexUpper), &n, 0);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(std::string((char *)raw, n), c.data);
        EXPECT_EQ(raw[n], 0);
        tuzFree(raw);

        char *pct = tuzPercentEncodeNew(c.data.data(), c.data.size(), xstrview{nullptr, 0}, &n);
        ASSERT_NE(pct, nullptr);
        EXPECT_EQ(std::string(pct), c.percent);
        EXPECT_EQ(n, c.percent.size());
        tuzFree(pct);
        raw = tuzPercentDecodeNew(sv(c.percent), &n);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(std::string((char *)raw, n), c.data);
        tuzFree(raw);
    }
}

TEST(Hex, EncodeDecodeRules)
{
    const uint8_t bytes[] = {0x00, 0xAB};
    char out[8];
    size_t n = 0;
    ASSERT_TRUE(tuzHexEncode(bytes, 2, out, sizeof out, &n, 0));
    EXPECT_STREQ(out, "00ab");
    EXPECT_EQ(n, 4u);
    ASSERT_TRUE(tuzHexEncode(bytes, 2, out, sizeof out, &n, XHEX_UPPER));
    EXPECT_STREQ(out, "00AB");

    uint8_t dec[4] = {};
    std::string spaced = "a B";
    ASSERT_TRUE(tuzHexDecode(sv(spaced), dec, sizeof dec, &n, XHEX_IGNORE_SPACE));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(dec[0], 0xAB);

    struct Bad {
        std::string text;
        uint32_t flags;
        int32_t code;
        const char *message;
    } bad[] = {
        {"abc", 0, 902, "HEX text must contain an even number of digits"},
        {"a B", 0, 902, "HEX text contains a non-hexadecimal character"},
        {"zz", 0, 902, "HEX text contains a non-hexadecimal character"},
        {"ab", XHEX_UPPER, 901, "invalid HEX decode flags"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.text);
        std::memset(dec, 0x5A, sizeof dec);
        n = 77;
        EXPECT_FALSE(tuzHexDecode(sv(b.text), dec, sizeof dec, &n, b.flags));
        expectCodecError(b.code == 901 ? XERR_VALUE : XERR_PROTOCOL, b.code, b.message);
        EXPECT_EQ(n, 77u);
        EXPECT_EQ(dec[0], 0x5A);
    }
    EXPECT_FALSE(tuzHexEncode(bytes, 2, out, sizeof out, &n, XHEX_IGNORE_SPACE));
    expectCodecError(XERR_VALUE, 901, "invalid HEX encode flags");
    EXPECT_FALSE(tuzHexEncode(bytes, (size_t)1 << 63, nullptr, 0, &n, 0));
    expectCodecError(XERR_RANGE, 0, "memory size overflow");
}

TEST(Base64, StrictDecodingByMode)
{
    struct Case {
        const char *text;
        uint32_t flags;
        const char *expect; // nullptr: must fail
    } cases[] = {
        {"Zm9v", 0, "foo"},
        {"Zg==", 0, "f"},
        {"Zm8=", 0, "fo"},
        {"", 0, ""},
        {"Zh==", 0, nullptr},            // non-zero trailing bits
        {"Zm9=", 0, nullptr},            // non-zero trailing bits (3 chars)
        {"Zg", 0, nullptr},
        {"Zg", XBASE64_NO_PADDING, "f"},
        {"Zg", XBASE64_OPTIONAL_PADDING, "f"},
        {"Zg=", 0, nullptr},
        {"Zg=", XBASE64_NO_PADDING, nullptr},
        {"Zg=", XBASE64_OPTIONAL_PADDING, "f"},
        {"Zg==", XBASE64_OPTIONAL_PADDING, "f"},
        {"Zg===", XBASE64_OPTIONAL_PADDING, nullptr},
        {"Zm8==", XBASE64_OPTIONAL_PADDING, nullptr}, // more padding than the group needs
        {"Zg==Zg==", 0, nullptr},
        {"Zg==Zg==", XBASE64_OPTIONAL_PADDING, nullptr},
        {"Z", 0, nullptr},
        {"Z", XBASE64_NO_PADDING, nullptr},
        {"Z", XBASE64_OPTIONAL_PADDING, nullptr},
        {"Zm9vZ", XBASE64_OPTIONAL_PADDING, nullptr},
        {"Zm9v====", 0, nullptr},
        {"Zm 9v", 0, nullptr},
        {"Zm 9v", XBASE64_IGNORE_SPACE, "foo"},
        {" Z\tg=\n= ", XBASE64_IGNORE_SPACE, "f"},
        {"Zg= =", XBASE64_IGNORE_SPACE, "f"},
        {"Zg=\n=x", XBASE64_IGNORE_SPACE, nullptr},
        {"Zm-_", 0, nullptr},
        {"-_-_", XBASE64_URL, "\xfb\xff\xbf"},
        {"+/+/", XBASE64_URL, nullptr},
        {"Zm9v\xc3\xa9", 0, nullptr},
        {"=Zg=", XBASE64_OPTIONAL_PADDING, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " flags " + std::to_string(c.flags));
        std::string out;
        bool ok = unb64(c.text, c.flags, &out);
        if (c.expect) {
            ASSERT_TRUE(ok);
            EXPECT_EQ(out, c.expect);
        } else {
            ASSERT_FALSE(ok);
            expectCodecError(XERR_PROTOCOL, 1002, "input is not canonical Base64 text");
        }
    }
    tuzClearError();
}

TEST(Base64, ConfigurationErrors)
{
    char alpha63[64], alpha65[66], dup[65];
    for (int i = 0; i < 63; ++i)
        alpha63[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i];
    alpha63[63] = 0;
    std::memcpy(alpha65, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/!", 66);
    std::memcpy(dup, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+A", 65);
    struct Case {
        xbase64config cfg;
        bool encode;
        const char *message;
    } cases[] = {
        {{nullptr, XBASE64_NO_PADDING | XBASE64_OPTIONAL_PADDING}, false, "invalid Base64 configuration flags"},
        {{nullptr, 0x10}, true, "invalid Base64 configuration flags"},
        {{nullptr, XBASE64_IGNORE_SPACE}, true, "invalid Base64 configuration flags"},
        {{alpha65, XBASE64_URL}, true, "a custom Base64 alphabet cannot be combined with URL mode"},
        {{alpha63, 0}, true, "Base64 alphabet must contain 64 unique visible ASCII characters"},
        {{dup, 0}, false, "Base64 alphabet must contain 64 unique visible ASCII characters"},
        {{alpha65, 0}, false, "Base64 alphabet must contain exactly 64 characters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        size_t n = 0;
        char buf[16];
        bool ok = c.encode ? tuzBase64Encode("f", 1, buf, sizeof buf, &n, &c.cfg)
                           : tuzBase64Decode("Zg==", 4, buf, sizeof buf, &n, &c.cfg);
        EXPECT_FALSE(ok);
        expectCodecError(XERR_VALUE, 1001, c.message);
    }
}

TEST(Base64, CustomAlphabetRoundTrip)
{
    const char *alphabet = "zyxwvutsrqponmlkjihgfedcbaZYXWVUTSRQPONMLKJIHGFEDCBA9876543210!?";
    std::string data = "custom alphabets \x01\xfe";
    std::string text = b64(data, 0, alphabet);
    xbase64config cfg{alphabet, 0};
    size_t n = 0;
    uint8_t *raw = tuzBase64DecodeNew(text.data(), text.size(), &n, &cfg);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::string((char *)raw, n), data);
    tuzFree(raw);
}

TEST(Codec, SizeQueriesAndSmallBuffers)
{
    size_t n = 0;
    EXPECT_TRUE(tuzBase64Encode("foo", 3, nullptr, 0, &n, nullptr));
    EXPECT_EQ(n, 4u);
    char out[4];
    std::memset(out, '#', sizeof out);
    n = 0;
    EXPECT_FALSE(tuzBase64Encode("foo", 3, out, 4, &n, nullptr));
    expectCodecError(XERR_RANGE, 0, "index or range is out of bounds");
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(out[0], '#');
    uint8_t dec[3];
    EXPECT_TRUE(tuzBase64Decode("Zm9v", 4, dec, 3, &n, nullptr));
    EXPECT_EQ(std::memcmp(dec, "foo", 3), 0);
    EXPECT_FALSE(tuzBase64Decode("Zm9v", 4, dec, 2, &n, nullptr));
    EXPECT_EQ(n, 3u);
    tuzClearError();

    // Missing out-size, NULL input with a size, out-size inside the input.
    EXPECT_FALSE(tuzHexEncode("a", 1, out, 4, nullptr, 0));
    expectCodecError(XERR_ARGUMENT, 0, nullptr);
    EXPECT_FALSE(tuzBase64Decode(nullptr, 4, dec, 3, &n, nullptr));
    expectCodecError(XERR_ARGUMENT, 0, nullptr);
    size_t words[4] = {};
    EXPECT_FALSE(tuzHexEncode(words, sizeof words, nullptr, 0, &words[1], 0));
    expectCodecError(XERR_ARGUMENT, 0, nullptr);
    EXPECT_FALSE(tuzHexDecodeNew(xstrview{"ab", 2}, nullptr, 0));
    expectCodecError(XERR_ARGUMENT, 0, nullptr);

    // Output overlapping the input anywhere but at its start.
    char buf[32] = "Zm9vYmFy";
    EXPECT_FALSE(tuzBase64Decode(buf, 8, buf + 1, 20, &n, nullptr));
    expectCodecError(XERR_ARGUMENT, 0, nullptr);
}

TEST(Codec, InPlaceEncodeAndDecode)
{
    char buf[32] = "foo";
    size_t n = 0;
    ASSERT_TRUE(tuzBase64Encode(buf, 3, buf, 5, &n, nullptr));
    EXPECT_STREQ(buf, "Zm9v");
    std::strcpy(buf, "Zm9vYmFyYg==");
    ASSERT_TRUE(tuzBase64Decode(buf, 12, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "foobarb");

    std::strcpy(buf, "\x01\xab\xff");
    ASSERT_TRUE(tuzHexEncode(buf, 3, buf, sizeof buf, &n, 0));
    EXPECT_STREQ(buf, "01abff");
    ASSERT_TRUE(tuzHexDecode(xstrview{buf, 6}, buf, sizeof buf, &n, 0));
    EXPECT_EQ(std::string(buf, n), "\x01\xab\xff");

    std::strcpy(buf, "a b&c");
    ASSERT_TRUE(tuzPercentEncode(buf, 5, xstrview{nullptr, 0}, buf, sizeof buf, &n));
    EXPECT_STREQ(buf, "a%20b%26c");
    ASSERT_TRUE(tuzPercentDecode(xstrview{buf, n}, buf, sizeof buf, &n));
    EXPECT_EQ(std::string(buf, n), "a b&c");
}

TEST(Percent, EncodeRulesAndExtraSafe)
{
    char out[64];
    size_t n = 0;
    std::string in = "a b&";
    ASSERT_TRUE(tuzPercentEncode(in.data(), in.size(), xstrview{nullptr, 0}, out, sizeof out, &n));
    EXPECT_STREQ(out, "a%20b%26");
    ASSERT_TRUE(tuzPercentEncode(in.data(), in.size(), TUZ_STR_LITERAL("&"), out, sizeof out, &n));
    EXPECT_STREQ(out, "a%20b&");
    // Write: no terminator needed, none written.
    std::memset(out, '#', sizeof out);
    ASSERT_TRUE(tuzPercentWrite(in.data(), in.size(), TUZ_STR_LITERAL("&"), out, 6, &n));
    EXPECT_EQ(std::string(out, 7), "a%20b&#");
    for (const char *bad : {" ", "%", "\x80"}) {
        EXPECT_FALSE(tuzPercentEncode(in.data(), in.size(), xstrview{bad, 1}, out, sizeof out, &n));
        expectCodecError(XERR_VALUE, 1101, "extra-safe contains a non-URI character");
    }
}

TEST(Percent, MapsMeasuringAndMeasuredWriters)
{
    xpercentmap map;
    ASSERT_TRUE(tuzPercentMapInit(&map, xstrview{nullptr, 0}, true));
    size_t n = 0;
    ASSERT_TRUE(tuzPercentMeasure("a b", 3, &map, true, &n));
    EXPECT_EQ(n, 3u);
    ASSERT_TRUE(tuzPercentMeasure("a b", 3, &map, false, &n));
    EXPECT_EQ(n, 5u);

    xpercentmap custom;
    ASSERT_TRUE(tuzPercentMapInit(&custom, TUZ_STR_LITERAL("*"), false));
    char out[32];
    size_t w = tuzPercentWriteMeasured("a*b c", 5, &custom, true, out);
    EXPECT_EQ(std::string(out, w), "%61*%62+%63");
    ASSERT_TRUE(tuzPercentMeasure("a*b c", 5, &custom, true, &n));
    EXPECT_EQ(n, w);
    std::strcpy(out, "a*b c");
    tuzPercentEncodeMeasured(out, 5, &custom, true, out, n, true);
    EXPECT_STREQ(out, "%61*%62+%63");

    xpercentmap before = custom;
    EXPECT_FALSE(tuzPercentMapInit(&custom, TUZ_STR_LITERAL("a b"), true));
    expectCodecError(XERR_VALUE, 1101, "safe set contains a non-visible ASCII byte");
    EXPECT_EQ(std::memcmp(&before, &custom, sizeof custom), 0);
}

TEST(Percent, DecodeAndNext)
{
    uint8_t out[16];
    size_t n = 0;
    ASSERT_TRUE(tuzPercentDecode(TUZ_STR_LITERAL("%4a%4A+"), out, sizeof out, &n));
    EXPECT_EQ(std::string((char *)out, n), "JJ+");
    for (const char *bad : {"%4", "%G0", "ab%", "%%41"}) {
        std::memset(out, 0x5A, sizeof out);
        n = 99;
        EXPECT_FALSE(tuzPercentDecode(xstrview{bad, std::strlen(bad)}, out, sizeof out, &n)) << bad;
        expectCodecError(XERR_PROTOCOL, 1102, "input contains an invalid percent escape");
        EXPECT_EQ(n, 99u);
        EXPECT_EQ(out[0], 0x5A);
    }
    ASSERT_TRUE(tuzPercentDecodeMeasure(TUZ_STR_LITERAL("a+%20"), true, &n));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(tuzPercentDecodeMeasured(TUZ_STR_LITERAL("a+%20"), true, out), 3u);
    EXPECT_EQ(std::string((char *)out, 3), "a  ");

    xstrview plus = TUZ_STR_LITERAL("+%41");
    size_t off = 0;
    uint8_t v = 0;
    EXPECT_EQ(tuzPercentNext(plus, true, &off, &v), XPERCENT_NEXT_BYTE);
    EXPECT_EQ(v, ' ');
    EXPECT_EQ(tuzPercentNext(plus, true, &off, &v), XPERCENT_NEXT_BYTE);
    EXPECT_EQ(v, 'A');
    EXPECT_EQ(off, 4u);
    EXPECT_EQ(tuzPercentNext(plus, true, &off, &v), XPERCENT_NEXT_END);
    off = 5;
    tuzClearError();
    EXPECT_EQ(tuzPercentNext(plus, true, &off, &v), XPERCENT_NEXT_ERROR);
    EXPECT_EQ(tuzPercentNext(plus, true, nullptr, &v), XPERCENT_NEXT_ERROR);
    EXPECT_EQ(tuzGetError(), nullptr); // never raises
}

} // namespace
