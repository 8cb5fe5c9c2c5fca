// The shared byte and ASCII helpers: loads and stores in both orders and every
// width against hand-written byte layouts, the bounded reader's refusals at the
// end, and the ASCII classes over all 256 bytes and wider units.
#include <gtest/gtest.h>

#include "core/ascii.h"
#include "core/bytes.h"

#include <cctype>
#include <cstring>

namespace {

using namespace tuz::core;

// Bytes at an odd offset so every load and store is unaligned.
struct Unaligned {
    alignas(8) uint8_t raw[17];
    uint8_t *at() { return raw + 1; }
};

TEST(Bytes, LoadsAndStoresEveryWidthAndOrder)
{
    const uint8_t layout[8] = {0x01, 0x82, 0x03, 0x84, 0x05, 0x86, 0x07, 0xF8};
    struct Case {
        const char *name;
        size_t width;
        uint64_t value;  // what the first width bytes of layout read as
        uint64_t (*load)(const void *);
        void (*store)(void *, uint64_t);
    };
    const Case cases[] = {
        {"le16", 2, 0x8201, [](const void *p) -> uint64_t { return loadLe16(p); },
         [](void *p, uint64_t v) { storeLe16(p, uint16_t(v)); }},
        {"be16", 2, 0x0182, [](const void *p) -> uint64_t { return loadBe16(p); },
         [](void *p, uint64_t v) { storeBe16(p, uint16_t(v)); }},
        {"le24", 3, 0x038201, [](const void *p) -> uint64_t { return loadLe24(p); },
         [](void *p, uint64_t v) { storeLe24(p, uint32_t(v)); }},
        {"be24", 3, 0x018203, [](const void *p) -> uint64_t { return loadBe24(p); },
         [](void *p, uint64_t v) { storeBe24(p, uint32_t(v)); }},
        {"le32", 4, 0x84038201, [](const void *p) -> uint64_t { return loadLe32(p); },
         [](void *p, uint64_t v) { storeLe32(p, uint32_t(v)); }},
        {"be32", 4, 0x01820384, [](const void *p) -> uint64_t { return loadBe32(p); },
         [](void *p, uint64_t v) { storeBe32(p, uint32_t(v)); }},
        {"le64", 8, 0xF807860584038201ull, [](const void *p) -> uint64_t { return loadLe64(p); },
         [](void *p, uint64_t v) { storeLe64(p, v); }},
        {"be64", 8, 0x01820384058607F8ull, [](const void *p) -> uint64_t { return loadBe64(p); },
         [](void *p, uint64_t v) { storeBe64(p, v); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Unaligned u;
        std::memcpy(u.at(), layout, 8);
        EXPECT_EQ(c.load(u.at()), c.value);
        // A store writes exactly width bytes: the guard byte after them stays.
        std::memset(u.raw, 0xEE, sizeof u.raw);
        c.store(u.at(), c.value);
        EXPECT_EQ(std::memcmp(u.at(), layout, c.width), 0);
        EXPECT_EQ(u.at()[c.width], 0xEE);
        EXPECT_EQ(u.raw[0], 0xEE);
    }
}

TEST(Bytes, TwentyFourBitStoresKeepTheLowBytes)
{
    uint8_t b[3];
    storeBe24(b, 0xAB123456u);
    EXPECT_EQ(loadBe24(b), 0x123456u);
    storeLe24(b, 0xFFFFFFFFu);
    EXPECT_EQ(loadLe24(b), 0xFFFFFFu);
}

TEST(Bytes, VariableWidthBigEndian)
{
    const uint8_t b[9] = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(loadBeN(b, 0), 0u);
    EXPECT_EQ(loadBeN(b, 1), 0xFFu);
    EXPECT_EQ(loadBeN(b + 1, 3), 0x010203u);
    EXPECT_EQ(loadBeN(b, 8), 0xFF01020304050607ull);
    EXPECT_EQ(loadBeN(b + 1, 8), loadBe64(b + 1));
}

TEST(Bytes, PowerOfTwo)
{
    EXPECT_FALSE(isPowerOfTwo(0));
    for (unsigned s = 0; s < 64; ++s) {
        size_t v = size_t(1) << s;
        SCOPED_TRACE(s);
        EXPECT_TRUE(isPowerOfTwo(v));
        if (v > 2) {
            EXPECT_FALSE(isPowerOfTwo(v - 1));
        }
        EXPECT_FALSE(isPowerOfTwo(v | 3));
    }
    EXPECT_FALSE(isPowerOfTwo(SIZE_MAX));
}

TEST(ByteReader, ReadsInOrderAndRefusesPastTheEnd)
{
    // A TLS-like record: type, version, 16-bit length, then a 24-bit length and body.
    const uint8_t record[] = {0x16, 0x03, 0x03, 0x00, 0x06, 0x01, 0x00, 0x00, 0x02, 0xAA, 0xBB};
    ByteReader r(record, sizeof record);
    uint8_t type = 0;
    uint16_t version = 0, length = 0;
    ASSERT_TRUE(r.u8(type));
    ASSERT_TRUE(r.be16(version));
    ASSERT_TRUE(r.be16(length));
    EXPECT_EQ(type, 0x16);
    EXPECT_EQ(version, 0x0303);
    ASSERT_EQ(length, r.remaining());

    ByteReader body;
    ASSERT_TRUE(r.sub(length, body));
    EXPECT_TRUE(r.done());
    uint8_t kind = 0;
    uint32_t inner = 0;
    ASSERT_TRUE(body.u8(kind));
    ASSERT_TRUE(body.be24(inner));
    EXPECT_EQ(inner, 2u);
    // A length larger than what is left fails and leaves the reader where it was.
    ByteReader tooLong;
    EXPECT_FALSE(body.sub(inner + 1, tooLong));
    EXPECT_EQ(body.offset(), 4u);
    uint8_t two[2] = {};
    ASSERT_TRUE(body.copy(two, 2));
    EXPECT_EQ(two[0], 0xAA);
    EXPECT_EQ(two[1], 0xBB);
    EXPECT_TRUE(body.done());
}

TEST(ByteReader, ShortReadsFailWithoutMovingOrWriting)
{
    const uint8_t bytes[7] = {1, 2, 3, 4, 5, 6, 7};
    struct Case {
        const char *name;
        size_t need;
        bool (*read)(ByteReader &, uint64_t &);
    };
    const Case cases[] = {
        {"u8", 1, [](ByteReader &r, uint64_t &v) { uint8_t x = 0x5A; bool ok = r.u8(x); v = x; return ok; }},
        {"be16", 2, [](ByteReader &r, uint64_t &v) { uint16_t x = 0x5A; bool ok = r.be16(x); v = x; return ok; }},
        {"le16", 2, [](ByteReader &r, uint64_t &v) { uint16_t x = 0x5A; bool ok = r.le16(x); v = x; return ok; }},
        {"be24", 3, [](ByteReader &r, uint64_t &v) { uint32_t x = 0x5A; bool ok = r.be24(x); v = x; return ok; }},
        {"le24", 3, [](ByteReader &r, uint64_t &v) { uint32_t x = 0x5A; bool ok = r.le24(x); v = x; return ok; }},
        {"be32", 4, [](ByteReader &r, uint64_t &v) { uint32_t x = 0x5A; bool ok = r.be32(x); v = x; return ok; }},
        {"le32", 4, [](ByteReader &r, uint64_t &v) { uint32_t x = 0x5A; bool ok = r.le32(x); v = x; return ok; }},
        {"be64", 8, [](ByteReader &r, uint64_t &v) { uint64_t x = 0x5A; bool ok = r.be64(x); v = x; return ok; }},
        {"le64", 8, [](ByteReader &r, uint64_t &v) { uint64_t x = 0x5A; bool ok = r.le64(x); v = x; return ok; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly enough succeeds and ends the input; one byte fewer fails.
        for (size_t start = 0; start <= sizeof bytes; ++start) {
            ByteReader r(bytes, sizeof bytes);
            ASSERT_TRUE(r.skip(start));
            uint64_t v = 0;
            bool ok = c.read(r, v);
            EXPECT_EQ(ok, sizeof bytes - start >= c.need) << start;
            if (ok) {
                EXPECT_EQ(r.offset(), start + c.need);
            } else {
                EXPECT_EQ(r.offset(), start);
                EXPECT_EQ(v, 0x5Au);
            }
        }
    }
    // A reader over no data at all still reads nothing successfully.
    ByteReader empty(nullptr, 0);
    EXPECT_TRUE(empty.done());
    EXPECT_TRUE(empty.skip(0));
    EXPECT_FALSE(empty.skip(1));
    ByteReader none;
    EXPECT_TRUE(empty.sub(0, none));
    EXPECT_TRUE(none.done());
    EXPECT_TRUE(empty.copy(nullptr, 0));
    ByteReader r(bytes, sizeof bytes);
    EXPECT_FALSE(r.skip(SIZE_MAX));
    EXPECT_EQ(r.take(SIZE_MAX), nullptr);
    EXPECT_EQ(r.remaining(), sizeof bytes);
}

TEST(Ascii, AgreesWithTheCLocaleOnEveryByte)
{
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        const auto u = uint8_t(c);
        const char s = char(c);
        const bool ascii = c < 128;
        EXPECT_EQ(asciiLower(u), ascii ? std::tolower(c) : c);
        EXPECT_EQ(asciiUpper(u), ascii ? std::toupper(c) : c);
        EXPECT_EQ(uint8_t(asciiLower(s)), asciiLower(u));
        EXPECT_EQ(isAsciiDigit(u), ascii && std::isdigit(c) != 0);
        EXPECT_EQ(isAsciiAlpha(s), ascii && std::isalpha(c) != 0);
        EXPECT_EQ(isAsciiSpace(s), ascii && std::isspace(c) != 0);
        const int hex = ascii && std::isxdigit(c) ? (std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10) : -1;
        EXPECT_EQ(hexValue(u), hex);
        EXPECT_EQ(hexValue(s), hex);
    }
}

TEST(Ascii, WideUnitsOutsideAsciiAreLeftAlone)
{
    // A unit whose low byte is an ASCII letter or digit is still not one.
    const uint32_t wide[] = {0x141, 0x161, 0x130, 0xFF41, 0x10041};
    for (uint32_t w : wide) {
        SCOPED_TRACE(w);
        EXPECT_EQ(asciiLower(w), w);
        EXPECT_EQ(asciiUpper(w), w);
        EXPECT_EQ(hexValue(w), -1);
        EXPECT_FALSE(isAsciiAlpha(w));
        if (w <= 0xFFFF) {
            EXPECT_EQ(asciiLower(uint16_t(w)), uint16_t(w));
        }
    }
    EXPECT_EQ(asciiLower(uint16_t('Q')), uint16_t('q'));
    EXPECT_EQ(hexValue(char32_t('f')), 15);
}

TEST(Ascii, EqualFold)
{
    EXPECT_TRUE(asciiEqualFold("Content-Length", "content-LENGTH", 14));
    EXPECT_TRUE(asciiEqualFold("", "", 0));
    EXPECT_FALSE(asciiEqualFold("Host", "Hosz", 4));
    // '@' and '`' differ from each other by 0x20 but are not letters.
    EXPECT_FALSE(asciiEqualFold("@", "`", 1));
    EXPECT_FALSE(asciiEqualFold("\xC0", "\xE0", 1));
}

static_assert(hexValue('F') == 15 && asciiLower('Z') == 'z' && isPowerOfTwo(4096), "usable in constant expressions");

} // namespace
