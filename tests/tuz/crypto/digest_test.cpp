// Digests: the CAVP and RFC 1321 known answers through the one-shot and
// streaming forms, the SHA-1 and SHA-256 Monte chains, the snapshot Final,
// chunk boundaries, the state checks (foreign, zeroed and damaged records)
// and the byte-count limits. Run on the detected and the portable path.
#include <tuz/crypto.h>
#include <tuz/error.h>

#include "tuz/crypto/crypto_test_util.h"
#include "tuz/expect_error.h"

#include <gtest/gtest.h>

#include <functional>

using namespace cryptotest;

// Out-of-range selectors come from C, where the conversion is defined.
extern "C" size_t digestTestHashSizeFromC(int value);

namespace {

// One digest behind type-erased calls, so one table drives every test.
struct Algo {
    const char *name;
    const char *file;
    size_t size, block;
    std::function<bool(const void *, size_t, uint8_t *)> oneShot;
    // Streams the data in the given chunk sizes (the rest in one call).
    std::function<Bytes(const Bytes &, const std::vector<size_t> &)> stream;
};

template <class R>
Algo makeAlgo(const char *name, const char *file, size_t size, size_t block, bool (*oneShot)(const void *, size_t, uint8_t *),
              void (*init)(R *), bool (*update)(R *, const void *, size_t), bool (*final)(const R *, uint8_t *))
{
    auto stream = [=](const Bytes &data, const std::vector<size_t> &chunks) {
        R s;
        init(&s);
        size_t at = 0;
        for (size_t c : chunks) {
            c = std::min(c, data.size() - at);
            EXPECT_TRUE(update(&s, data.data() + at, c));
            at += c;
        }
        EXPECT_TRUE(update(&s, data.data() + at, data.size() - at));
        Bytes out(size);
        EXPECT_TRUE(final(&s, out.data()));
        return out;
    };
    return {name, file, size, block, oneShot, stream};
}

const std::vector<Algo> &algos()
{
    static const std::vector<Algo> all = {
        makeAlgo<xmd5>("md5", "md5.txt", 16, 64, tuzMd5, tuzMd5Init, tuzMd5Update, tuzMd5Final),
        makeAlgo<xsha1>("sha1", "sha1.txt", 20, 64, tuzSha1, tuzSha1Init, tuzSha1Update, tuzSha1Final),
        makeAlgo<xsha224>("sha224", "sha224.txt", 28, 64, tuzSha224, tuzSha224Init, tuzSha224Update,
                          tuzSha224Final),
        makeAlgo<xsha256>("sha256", "sha256.txt", 32, 64, tuzSha256, tuzSha256Init, tuzSha256Update,
                          tuzSha256Final),
        makeAlgo<xsha384>("sha384", "sha384.txt", 48, 128, tuzSha384, tuzSha384Init, tuzSha384Update,
                          tuzSha384Final),
        makeAlgo<xsha512>("sha512", "sha512.txt", 64, 128, tuzSha512, tuzSha512Init, tuzSha512Update,
                          tuzSha512Final),
        makeAlgo<xsha512_256>("sha512_256", "sha512_256.txt", 32, 128, tuzSha512_256, tuzSha512_256Init,
                              tuzSha512_256Update, tuzSha512_256Final),
    };
    return all;
}

Bytes digestOf(const Algo &a, const Bytes &data)
{
    Bytes out(a.size);
    EXPECT_TRUE(a.oneShot(data.data(), data.size(), out.data()));
    return out;
}

TEST(Digest, KnownAnswersOneShotAndStreamed)
{
    std::mt19937_64 rng(58);
    for (const Algo &a : algos()) {
        SCOPED_TRACE(a.name);
        size_t count = 0;
        for (const Case &c : readCases(a.file)) {
            if (c.kind.rfind("monte", 0) == 0)
                continue;
            Bytes msg = c.bytes("msg"), md = c.bytes("md");
            ASSERT_EQ(toHex(digestOf(a, msg)), toHex(md)) << "line " << c.line;
            std::vector<size_t> chunks;
            for (size_t left = msg.size(); left > 0;) {
                size_t n = rng() % (2 * a.block + 2);
                chunks.push_back(n);
                left -= std::min(n, left);
            }
            EXPECT_EQ(toHex(a.stream(msg, chunks)), toHex(md)) << "line " << c.line;
            ++count;
        }
        EXPECT_GT(count, 5u);
    }
}

// CAVP Monte Carlo: MD[i] = H(MD[i-3] || MD[i-2] || MD[i-1]), 1000 steps per checkpoint.
TEST(Digest, MonteCarloChains)
{
    for (const char *name : {"sha1", "sha256"}) {
        SCOPED_TRACE(name);
        const Algo &a = *std::find_if(algos().begin(), algos().end(),
                                      [&](const Algo &x) { return std::string(x.name) == name; });
        Bytes seed;
        size_t checked = 0;
        for (const Case &c : readCases(a.file)) {
            if (c.kind == "monte-seed") {
                seed = c.bytes("seed");
            } else if (c.kind == "monte") {
                Bytes md[3] = {seed, seed, seed};
                for (int i = 0; i < 1000; ++i) {
                    Bytes m = md[0];
                    m.insert(m.end(), md[1].begin(), md[1].end());
                    m.insert(m.end(), md[2].begin(), md[2].end());
                    md[0] = md[1];
                    md[1] = md[2];
                    md[2] = digestOf(a, m);
                }
                seed = md[2];
                ASSERT_EQ(toHex(seed), c.text("md")) << "checkpoint " << c.text("count");
                ++checked;
            }
        }
        EXPECT_EQ(checked, 100u);
    }
}

// Splits at every boundary around the buffer, the padding's length field
// and the block give the one-call digest.
TEST(Digest, ChunkBoundaries)
{
    std::mt19937_64 rng(1);
    Bytes data = randomBytes(rng, 700);
    for (const Algo &a : algos()) {
        SCOPED_TRACE(a.name);
        for (size_t total : {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 300, 700}) {
            Bytes msg(data.begin(), data.begin() + total);
            Bytes expect = digestOf(a, msg);
            for (size_t first : {1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129})
                EXPECT_EQ(a.stream(msg, {first, first}), expect) << total << "/" << first;
            EXPECT_EQ(a.stream(msg, std::vector<size_t>(total, 1)), expect) << total;
        }
    }
}

TEST(Digest, EmptyInputAndSnapshotFinal)
{
    Bytes empty;
    EXPECT_EQ(toHex(digestOf(algos()[3], empty)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    for (const Algo &a : algos())
        EXPECT_EQ(a.stream(empty, {}), digestOf(a, empty)) << a.name;

    // Final twice, then Update continues the same message.
    xsha512 s;
    uint8_t first[64], again[64], both[64], expect[64];
    tuzSha512Init(&s);
    ASSERT_TRUE(tuzSha512Update(&s, "a", 1));
    xsha512 before = s;
    ASSERT_TRUE(tuzSha512Final(&s, first));
    ASSERT_TRUE(tuzSha512Final(&s, again));
    EXPECT_EQ(memcmp(&before, &s, sizeof s), 0);
    EXPECT_EQ(memcmp(first, again, 64), 0);
    ASSERT_TRUE(tuzSha512Update(&s, "b", 1));
    ASSERT_TRUE(tuzSha512Final(&s, both));
    ASSERT_TRUE(tuzSha512("ab", 2, expect));
    EXPECT_EQ(memcmp(both, expect, 64), 0);
    ASSERT_TRUE(tuzSha512("a", 1, expect));
    EXPECT_EQ(memcmp(first, expect, 64), 0);

    // Null data with size 0 changes nothing.
    xsha256 t, u;
    tuzSha256Init(&t);
    u = t;
    EXPECT_TRUE(tuzSha256Update(&t, nullptr, 0));
    EXPECT_EQ(memcmp(&t, &u, sizeof t), 0);
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(Digest, RefusesForeignZeroedAndDamagedStates)
{
    uint8_t out[64] = {};
    // SHA-224 and SHA-256 share a record, as do the SHA-512 family members.
    xsha256 s224;
    tuzSha224Init(&s224);
    ASSERT_TRUE(tuzSha224Update(&s224, "abc", 3));
    xsha256 copy = s224;
    EXPECT_FALSE(tuzSha256Update(&s224, "x", 1));
    expectState();
    EXPECT_FALSE(tuzSha256Final(&s224, out));
    expectState();
    EXPECT_EQ(memcmp(&copy, &s224, sizeof copy), 0);

    struct Foreign {
        void (*init)(xsha512 *);
        bool (*update)(xsha512 *, const void *, size_t);
    };
    const Foreign family[] = {{tuzSha384Init, tuzSha384Update},
                              {tuzSha512Init, tuzSha512Update},
                              {tuzSha512_256Init, tuzSha512_256Update}};
    for (const Foreign &owner : family)
        for (const Foreign &other : family) {
            if (&owner == &other)
                continue;
            xsha512 s;
            owner.init(&s);
            xsha512 before = s;
            EXPECT_FALSE(other.update(&s, "x", 1));
            expectState();
            EXPECT_EQ(memcmp(&before, &s, sizeof s), 0);
        }

    // A record never initialised, and one whose buffer fill disagrees with its count.
    xsha1 zero = {};
    EXPECT_FALSE(tuzSha1Update(&zero, "x", 1));
    expectState();
    EXPECT_FALSE(tuzSha1Final(&zero, out));
    expectState();
    xmd5 md5;
    tuzMd5Init(&md5);
    md5.BufferSize = 3;
    EXPECT_FALSE(tuzMd5Update(&md5, "x", 1));
    expectState();
    md5.Size = 3;
    EXPECT_TRUE(tuzMd5Update(&md5, "x", 1));
    md5.BufferSize = 64;
    md5.Size = 64;
    EXPECT_FALSE(tuzMd5Final(&md5, out));
    expectState();
}

TEST(Digest, RefusesNullArguments)
{
    uint8_t out[64];
    xsha256 s;
    tuzSha256Init(nullptr);
    expectArgument();
    EXPECT_FALSE(tuzSha256Update(nullptr, "x", 1));
    expectArgument();
    EXPECT_FALSE(tuzSha256Final(nullptr, out));
    expectArgument();
    tuzSha256Init(&s);
    xsha256 before = s;
    EXPECT_FALSE(tuzSha256Update(&s, nullptr, 1));
    expectArgument();
    EXPECT_EQ(memcmp(&before, &s, sizeof s), 0);
    EXPECT_FALSE(tuzSha256Final(&s, nullptr));
    expectArgument();
    for (const Algo &a : algos()) {
        EXPECT_FALSE(a.oneShot("", 0, nullptr)) << a.name;
        expectArgument();
        EXPECT_FALSE(a.oneShot(nullptr, 5, out)) << a.name;
        expectArgument();
    }
}

// The limits are 2^61 - 1 bytes (2^125 - 1 for the SHA-512 family): the
// record's counter is set just below them.
TEST(Digest, ByteCountLimits)
{
    const uint64_t limit = uint64_t(1) << 61;
    uint8_t out[64];
    xsha256 s;
    tuzSha256Init(&s);
    s.Size = limit - 64;
    EXPECT_TRUE(tuzSha256Update(&s, "0123456789", 10));
    xsha256 before = s;
    Bytes rest(53);
    EXPECT_TRUE(tuzSha256Update(&s, rest.data(), rest.size()));
    EXPECT_EQ(s.Size, limit - 1);
    EXPECT_TRUE(tuzSha256Final(&s, out));
    before = s;
    EXPECT_FALSE(tuzSha256Update(&s, "x", 1));
    expectError({XERR_RANGE, "tuz.memory", 1, "size"});
    EXPECT_EQ(memcmp(&before, &s, sizeof s), 0);
    s.Size = limit;
    s.BufferSize = 0;
    EXPECT_FALSE(tuzSha256Update(&s, nullptr, 0));
    expectState();

    xsha512 w;
    tuzSha512Init(&w);
    w.SizeHigh = limit - 1;
    w.SizeLow = ~uint64_t(0) - 127;
    Bytes block(127);
    EXPECT_TRUE(tuzSha512Update(&w, block.data(), block.size()));
    EXPECT_TRUE(tuzSha512Final(&w, out));
    xsha512 full = w;
    EXPECT_FALSE(tuzSha512Update(&w, "x", 1));
    expectError({XERR_RANGE, "tuz.memory", 1, "size"});
    EXPECT_EQ(memcmp(&full, &w, sizeof w), 0);
    // The carry from SizeLow into SizeHigh.
    tuzSha384Init(&w);
    w.SizeLow = ~uint64_t(0) - 127;
    Bytes two(256);
    EXPECT_TRUE(tuzSha384Update(&w, two.data(), two.size()));
    EXPECT_EQ(w.SizeHigh, 1u);
    EXPECT_EQ(w.SizeLow, 128u);
    w.SizeHigh = limit;
    EXPECT_FALSE(tuzSha384Final(&w, out));
    expectState();
}

TEST(Digest, HashSizes)
{
    const std::pair<int, size_t> table[] = {{0, 0},  {1, 20}, {2, 28}, {3, 32}, {4, 48},
                                            {5, 64}, {6, 32}, {7, 16}, {8, 0},  {-1, 0}};
    for (auto [value, size] : table)
        EXPECT_EQ(digestTestHashSizeFromC(value), size) << value;
    EXPECT_EQ(tuzGetError(), nullptr);
}

} // namespace
