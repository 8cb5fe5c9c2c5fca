// Random numbers: the reference PCG32 sequence, the exact consumption rules
// of bytes and 64-bit draws, bounds and ranges at their edges, shuffles,
// alphabet rules, the per-thread fast family and the secure source with an
// injected failure.
// ctest-label: concurrency
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/random.h>

#include "hash/random_internal.h"
#include "tuz/expect_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Rng, ReferenceSequenceForSeed42Stream54)
{
    xrng rng;
    tuzRngSeed(&rng, 42, 54);
    const uint32_t expect[] = {0xa15c02b7, 0x7b47f409, 0xba1d3330, 0x83d2f293, 0xbfa4784b, 0xcbed606e};
    for (uint32_t e : expect)
        EXPECT_EQ(tuzRng32(&rng), e);
}

TEST(Rng, ReadinessAndInitializer)
{
    xrng def = TUZ_RNG_INITIALIZER;
    EXPECT_TRUE(tuzRngReady(&def));
    xrng zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_FALSE(tuzRngReady(&zero));
    EXPECT_FALSE(tuzRngReady(nullptr));
    tuzClearError();
    EXPECT_EQ(tuzRng32(&zero), 0u);
    expectKind(XERR_STATE);
    EXPECT_EQ(tuzRng64(nullptr), 0u);
    expectKind(XERR_ARGUMENT);
    xrng even = def;
    even.Increment &= ~1ull;
    EXPECT_FALSE(tuzRngReady(&even));
}

TEST(Rng, Draw64AndBytesConsumeWholeSteps)
{
    xrng a, b;
    tuzRngSeed(&a, 7, 9);
    tuzRngSeed(&b, 7, 9);
    uint64_t lo = tuzRng32(&b), hi = tuzRng32(&b);
    EXPECT_EQ(tuzRng64(&a), lo | (hi << 32));

    tuzRngSeed(&a, 1, 2);
    tuzRngSeed(&b, 1, 2);
    uint8_t bytes[7];
    ASSERT_TRUE(tuzRngBytes(&a, bytes, 7));
    uint32_t s1 = tuzRng32(&b), s2 = tuzRng32(&b);
    uint8_t expect[7] = {(uint8_t)s1, (uint8_t)(s1 >> 8), (uint8_t)(s1 >> 16), (uint8_t)(s1 >> 24),
                         (uint8_t)s2, (uint8_t)(s2 >> 8), (uint8_t)(s2 >> 16)};
    EXPECT_EQ(std::memcmp(bytes, expect, 7), 0);
    EXPECT_EQ(tuzRng32(&a), tuzRng32(&b)); // exactly two steps were used
    EXPECT_TRUE(tuzRngBytes(&a, nullptr, 0));
    EXPECT_FALSE(tuzRngBytes(&a, &a, 4));
    expectKind(XERR_ARGUMENT);
}

TEST(Rng, BoundsAndRanges)
{
    xrng rng;
    tuzRngSeed(&rng, 123, 456);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(tuzRngBelow32(&rng, 1), 0u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_LT(tuzRngBelow32(&rng, 7), 7u);
        EXPECT_LT(tuzRngBelow64(&rng, 0x100000001ull), 0x100000001ull);
        int64_t r = tuzRngRange(&rng, -3, 4);
        EXPECT_GE(r, -3);
        EXPECT_LT(r, 4);
        int64_t c = tuzRngRangeClosed(&rng, INT64_MAX - 2, INT64_MAX);
        EXPECT_GE(c, INT64_MAX - 2);
        double d = tuzRngReal(&rng);
        EXPECT_GE(d, 0.0);
        EXPECT_LT(d, 1.0);
    }
    // Every value of a small range shows up.
    std::set<int64_t> seen;
    for (int i = 0; i < 500; ++i)
        seen.insert(tuzRngRangeClosed(&rng, -2, 2));
    EXPECT_EQ(seen.size(), 5u);

    tuzClearError();
    (void)tuzRngRangeClosed(&rng, INT64_MIN, INT64_MAX);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzRngRange(&rng, 5, 5), 0);
    expectKind(XERR_ARGUMENT);
    EXPECT_EQ(tuzRngRangeClosed(&rng, 5, 4), 0);
    expectKind(XERR_ARGUMENT);
    EXPECT_EQ(tuzRngBelow32(&rng, 0), 0u);
    expectKind(XERR_ARGUMENT);
    EXPECT_EQ(tuzRngBelow64(&rng, 0), 0u);
    expectKind(XERR_ARGUMENT);

    // A span of exactly 2^32 takes one raw step.
    xrng a, b;
    tuzRngSeed(&a, 5, 5);
    tuzRngSeed(&b, 5, 5);
    EXPECT_EQ(tuzRngSpan(&a, 1ull << 32), tuzRng32(&b));
    EXPECT_EQ(tuzRng32(&a), tuzRng32(&b));
}

TEST(Rng, ShuffleIsAPermutation)
{
    xrng rng;
    tuzRngSeed(&rng, 99, 1);
    struct Item {
        uint32_t key;
        char pad[3];
    };
    std::vector<Item> items(50);
    for (uint32_t i = 0; i < 50; ++i)
        items[i] = Item{i, {'a', 'b', 'c'}};
    ASSERT_TRUE(tuzRngShuffle(&rng, items.data(), items.size(), sizeof(Item)));
    std::vector<uint32_t> keys;
    bool moved = false;
    for (uint32_t i = 0; i < 50; ++i) {
        keys.push_back(items[i].key);
        moved |= items[i].key != i;
        EXPECT_EQ(items[i].pad[2], 'c');
    }
    EXPECT_TRUE(moved);
    std::sort(keys.begin(), keys.end());
    for (uint32_t i = 0; i < 50; ++i)
        EXPECT_EQ(keys[i], i);

    EXPECT_TRUE(tuzRngShuffle(&rng, nullptr, 0, 4));
    EXPECT_FALSE(tuzRngShuffle(&rng, items.data(), 2, 0));
    expectKind(XERR_ARGUMENT);
    EXPECT_FALSE(tuzRngShuffle(&rng, items.data(), SIZE_MAX / 2, 4));
    expectKind(XERR_RANGE);
}

TEST(Rng, TextAndAlphabetRules)
{
    xrng rng;
    tuzRngSeed(&rng, 3, 4);
    char out[17];
    ASSERT_TRUE(tuzRngText(&rng, "ab", out, sizeof out, 16));
    EXPECT_EQ(std::strlen(out), 16u);
    EXPECT_EQ(std::string(out).find_first_not_of("ab"), std::string::npos);
    EXPECT_FALSE(tuzRngText(&rng, "ab", out, 16, 16)); // no room for the NUL
    expectKind(XERR_RANGE);

    std::string all;
    for (char c = 0x21; c <= 0x7E; ++c)
        all.push_back(c);
    char *s = tuzRngStringFrom(&rng, all.c_str(), 40);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::strlen(s), 40u);
    tuzFree(s);
    for (const char *bad : {"aa", "a b", "", "\x7f"}) {
        EXPECT_EQ(tuzRngStringFrom(&rng, bad, 4), nullptr) << bad;
        expectKind(XERR_ARGUMENT);
    }
    EXPECT_EQ(tuzRngStringFrom(&rng, (all + "\x20").c_str(), 4), nullptr); // 95 characters
    expectKind(XERR_ARGUMENT);
    EXPECT_EQ(tuzRngStringFrom(&rng, "ab", SIZE_MAX), nullptr);
    expectKind(XERR_RANGE);

    s = tuzRngString(&rng, 32);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s).find_first_not_of(TUZ_RANDOM_URL_ALPHABET), std::string::npos);
    tuzFree(s);
}

TEST(FastRand, ThreadsHaveTheirOwnSeededSequences)
{
    tuzRandSeed(42, 54);
    EXPECT_EQ(tuzFastRand32(), 0xa15c02b7u);
    EXPECT_EQ(tuzRand32(), 0x7b47f409u); // aliases share the thread state
    std::vector<uint64_t> firsts(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&firsts, i] {
            firsts[i] = tuzRand64();
            uint8_t buf[33];
            EXPECT_TRUE(tuzFastRandBytes(buf, sizeof buf));
            EXPECT_LT(tuzRandBelow(10), 10u);
        });
    for (auto &t : threads)
        t.join();
    std::set<uint64_t> distinct(firsts.begin(), firsts.end());
    EXPECT_EQ(distinct.size(), 4u);
    char *s = tuzRandString(10);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::strlen(s), 10u);
    tuzFree(s);
}

TEST(SecureRandom, FillsAndProducesUniformText)
{
    tuzClearError();
    EXPECT_TRUE(tuzSecureRandom(nullptr, 0));
    EXPECT_FALSE(tuzSecureRandom(nullptr, 1));
    expectKind(XERR_ARGUMENT);
    std::vector<uint8_t> a(64), b(64);
    ASSERT_TRUE(tuzSecureRandom(a.data(), a.size()));
    ASSERT_TRUE(tuzSecureRandom(b.data(), b.size()));
    EXPECT_NE(a, b);

    // A 3-letter alphabet needs rejection (256 mod 3 != 0); all three letters appear.
    char out[301];
    ASSERT_TRUE(tuzSecureText("xyz", out, sizeof out, 300));
    std::string text(out);
    EXPECT_EQ(text.size(), 300u);
    for (char c : {'x', 'y', 'z'})
        EXPECT_NE(text.find(c), std::string::npos);
    char *s = tuzSecureString(24);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s).find_first_not_of(TUZ_RANDOM_URL_ALPHABET), std::string::npos);
    tuzFree(s);
    EXPECT_FALSE(tuzSecureText("ab", out, 4, 4));
    expectKind(XERR_RANGE);
}

TEST(SecureRandom, FailureZeroesTheOutput)
{
    tuzSecureRandomSetSource([](void *, size_t) { return tuzSysErrOf(EIO, TUZ_SYSERR_FILE); });
    std::vector<uint8_t> buf(100, 0xAA);
    EXPECT_FALSE(tuzSecureRandom(buf.data(), buf.size()));
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorKind(e), XERR_IO);
    EXPECT_STREQ(tuzErrorDomain(e), "tuz.random");
    EXPECT_EQ(tuzErrorCode(e), XRANDOM_ERROR_SYSTEM);
    EXPECT_STREQ(tuzErrorOperation(e), "secure-random");
    EXPECT_NE(std::string(tuzErrorData(e)).find("errno=5"), std::string::npos);
    tuzClearError();
    for (uint8_t v : buf)
        EXPECT_EQ(v, 0);
    char out[9];
    std::memset(out, 'Q', sizeof out);
    EXPECT_FALSE(tuzSecureText("abc", out, sizeof out, 8));
    for (char c : out)
        EXPECT_EQ(c, 0);
    EXPECT_EQ(tuzSecureString(8), nullptr);
    tuzClearError();
    tuzSecureRandomSetSource(nullptr);
    EXPECT_TRUE(tuzSecureRandom(buf.data(), buf.size()));
}

} // namespace
