// Hashes and byte-order helpers: golden values for every length branch of
// tuzHash64 and tuzHash32, the SipHash-2-4 reference vectors (key 00..0F,
// messages 00, 00 01, ...), streaming equivalence and argument checks.
#include <tuz/hash.h>
#include <tuz/error.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)(i * 131 + 7);
    return v;
}

struct Golden {
    size_t n;
    uint64_t h64;
    uint32_t h32;
};

// One case per branch edge; derived by scripts/make_hash_golden.py, an
// independent transcription of both algorithms.
const Golden kGolden[] = {
{0, 0x0338DC4BE2CECDAEULL, 0x09ADEC44u},
{1, 0x5C2CAF7D68F06D3EULL, 0xB59849B1u},
{2, 0x3EFD241375A7EEF6ULL, 0xF2D09FB4u},
{3, 0x453968562B8692E9ULL, 0xF4B1E10Cu},
{4, 0xCFA4DA2476B6636EULL, 0x3B7F6694u},
{5, 0x5CF056B7D00D1AABULL, 0x85B48065u},
{7, 0x891CAC4198E0C8CDULL, 0xFDEEFCC5u},
{8, 0x7B06CCF26409E9BCULL, 0x4CAF5102u},
{9, 0x3C5082DF9F9E8D98ULL, 0x0B0F10AEu},
{15, 0x7ED9BFA47676D5A2ULL, 0x71749D2Fu},
{16, 0x2A7A372C383B6B27ULL, 0x8AB0B8CEu},
{17, 0xF5896810DCCB51A4ULL, 0x35A230CCu},
{20, 0xA902FB794B3583F9ULL, 0x91CB004Fu},
{24, 0x1660BAA52EC8EAB4ULL, 0x28F5A450u},
{31, 0x63C979B8EE0C3DBCULL, 0x6EC60F5Bu},
{32, 0xDBADD79A9A59C738ULL, 0x58BCC3EDu},
{33, 0x169CDBDD63FDC35DULL, 0xF3E1371Fu},
{48, 0x236198ECDE097648ULL, 0x875F1372u},
{64, 0x6C55B63F9753A72FULL, 0xE4977A75u},
{80, 0x1AB23F91AD456B9AULL, 0xD4694052u},
{96, 0xD7890CFF89332BBEULL, 0x47529DB4u},
{112, 0x710D7CC63A167A21ULL, 0x62220E23u},
{113, 0xFF65B963A2EB6FDBULL, 0x5B78150Eu},
{127, 0x67BA390EFC601481ULL, 0x953F99E2u},
{200, 0x3F04DC071EF554F0ULL, 0x29FE9D69u},
{224, 0xB8E4F7C6687702A5ULL, 0x83DB25BAu},
{225, 0xE19212860084855FULL, 0x34340CC8u},
{255, 0x3604981A4C04AEA2ULL, 0x3A6F771Bu},
{256, 0xC3D1B5C9FC4459C6ULL, 0xD087B9B9u},
{257, 0x5B52CB03197C7F13ULL, 0xDB5812C7u},
{300, 0xD6230AA357B15EC9ULL, 0xAD64296Du},
{512, 0x8C47E81455A73BA5ULL, 0xCB30700Du},
{513, 0xBB7FDA146A57A18EULL, 0xCD9A29B7u},
{1000, 0xCA6D1E56815672D2ULL, 0xFB60196Du},
};

TEST(Hash, GoldenValuesCoverEveryLengthBranch)
{
    std::vector<uint8_t> data = pattern(1000);
    for (const Golden &g : kGolden) {
        SCOPED_TRACE(g.n);
        EXPECT_EQ(tuzHash64(data.data(), g.n), g.h64);
        EXPECT_EQ(tuzHash64Seed(data.data(), g.n, 0), g.h64);
        EXPECT_EQ(tuzHash32(data.data(), g.n), g.h32);
    }
    EXPECT_EQ(tuzHash64Seed(data.data(), 50, 0x1234), 0xcdfd0110fe586081ull);
    EXPECT_EQ(tuzHash32Seed(data.data(), 50, 0x1234), 0xe1a12ce2u);
    EXPECT_EQ(tuzHash32Seed(data.data(), 300, 0x1234), 0x8b29c949u);
}

TEST(Hash, NullWithSizeIsArgumentError)
{
    tuzClearError();
    EXPECT_EQ(tuzHash64(nullptr, 0), kGolden[0].h64);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzHash64(nullptr, 1), 0u);
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
    EXPECT_EQ(tuzHash32(nullptr, 3), 0u);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
}

TEST(Hash, EveryInputByteMatters)
{
    // Flipping any one byte changes the hash, for lengths in each branch (catches skipped tails).
    for (size_t n : {1, 3, 4, 7, 8, 12, 16, 17, 40, 113, 250, 256, 257, 600}) {
        std::vector<uint8_t> data = pattern(n);
        uint64_t h64 = tuzHash64(data.data(), n);
        uint32_t h32 = tuzHash32(data.data(), n);
        for (size_t i = 0; i < n; ++i) {
            data[i] ^= 0x01;
            EXPECT_NE(tuzHash64(data.data(), n), h64) << n << " byte " << i;
            EXPECT_NE(tuzHash32(data.data(), n), h32) << n << " byte " << i;
            data[i] ^= 0x01;
        }
    }
}

TEST(Hash, Hash32LongSecondStirCoversTheLastBlock)
{
    // 257 bytes: the second stir covers bytes 1..256, so byte 256 and byte 0 both count.
    std::vector<uint8_t> a = pattern(257), b = a;
    b[256] ^= 0x80;
    EXPECT_NE(tuzHash32(a.data(), 257), tuzHash32(b.data(), 257));
}

// The published SipHash-2-4 vectors (key 00..0F, messages 00, 00 01, ...),
// also re-derived by scripts/make_hash_golden.py.
const uint64_t kSipVectors[64] = {
0x726FDB47DD0E0E31ULL, 0x74F839C593DC67FDULL, 0x0D6C8009D9A94F5AULL, 0x85676696D7FB7E2DULL,
0xCF2794E0277187B7ULL, 0x18765564CD99A68DULL, 0xCBC9466E58FEE3CEULL, 0xAB0200F58B01D137ULL,
0x93F5F5799A932462ULL, 0x9E0082DF0BA9E4B0ULL, 0x7A5DBBC594DDB9F3ULL, 0xF4B32F46226BADA7ULL,
0x751E8FBC860EE5FBULL, 0x14EA5627C0843D90ULL, 0xF723CA908E7AF2EEULL, 0xA129CA6149BE45E5ULL,
0x3F2ACC7F57C29BDBULL, 0x699AE9F52CBE4794ULL, 0x4BC1B3F0968DD39CULL, 0xBB6DC91DA77961BDULL,
0xBED65CF21AA2EE98ULL, 0xD0F2CBB02E3B67C7ULL, 0x93536795E3A33E88ULL, 0xA80C038CCD5CCEC8ULL,
0xB8AD50C6F649AF94ULL, 0xBCE192DE8A85B8EAULL, 0x17D835B85BBB15F3ULL, 0x2F2E6163076BCFADULL,
0xDE4DAAACA71DC9A5ULL, 0xA6A2506687956571ULL, 0xAD87A3535C49EF28ULL, 0x32D892FAD841C342ULL,
0x7127512F72F27CCEULL, 0xA7F32346F95978E3ULL, 0x12E0B01ABB051238ULL, 0x15E034D40FA197AEULL,
0x314DFFBE0815A3B4ULL, 0x027990F029623981ULL, 0xCADCD4E59EF40C4DULL, 0x9ABFD8766A33735CULL,
0x0E3EA96B5304A7D0ULL, 0xAD0C42D6FC585992ULL, 0x187306C89BC215A9ULL, 0xD4A60ABCF3792B95ULL,
0xF935451DE4F21DF2ULL, 0xA9538F0419755787ULL, 0xDB9ACDDFF56CA510ULL, 0xD06C98CD5C0975EBULL,
0xE612A3CB9ECBA951ULL, 0xC766E62CFCADAF96ULL, 0xEE64435A9752FE72ULL, 0xA192D576B245165AULL,
0x0A8787BF8ECB74B2ULL, 0x81B3E73D20B49B6FULL, 0x7FA8220BA3B2ECEAULL, 0x245731C13CA42499ULL,
0xB78DBFAF3A8D83BDULL, 0xEA1AD565322A1A0BULL, 0x60E61C23A3795013ULL, 0x6606D7E446282B93ULL,
0x6CA4ECB15C5F91E1ULL, 0x9F626DA15C9625F3ULL, 0xE51B38608EF25F57ULL, 0x958A324CEB064572ULL,
};

TEST(SipHash, ReferenceVectors)
{
    uint8_t msg[64];
    for (int i = 0; i < 64; ++i)
        msg[i] = (uint8_t)i;
    xsipkey key = tuzSipKey(0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull);
    for (size_t n = 0; n < 64; ++n)
        EXPECT_EQ(tuzSipHash(msg, n, key), kSipVectors[n]) << n;
}

TEST(SipHash, PiecewiseUpdatesMatchOneShotAndFinalIsRepeatable)
{
    std::vector<uint8_t> msg = pattern(200);
    xsipkey key = tuzSipKey(0x1122334455667788ull, 0x99AABBCCDDEEFF00ull);
    uint64_t expect = tuzSipHash(msg.data(), msg.size(), key);
    for (size_t piece : {1, 3, 7, 8, 13}) {
        xsiphash st;
        tuzSipHashInit(&st, key);
        for (size_t off = 0; off < msg.size(); off += piece) {
            size_t take = std::min(piece, msg.size() - off);
            ASSERT_TRUE(tuzSipHashUpdate(&st, msg.data() + off, take));
            EXPECT_EQ(st.Total % 8, st.TailSize);
        }
        EXPECT_EQ(tuzSipHashFinal(&st), expect) << piece;
        EXPECT_EQ(tuzSipHashFinal(&st), expect);
    }
    // Finalising does not consume: the state can be extended afterwards.
    xsiphash st;
    tuzSipHashInit(&st, key);
    tuzSipHashUpdate(&st, msg.data(), 10);
    (void)tuzSipHashFinal(&st);
    tuzSipHashUpdate(&st, msg.data() + 10, 190);
    EXPECT_EQ(tuzSipHashFinal(&st), expect);
}

TEST(SipHash, RefusesBadStateAndOverlap)
{
    xsiphash st;
    tuzSipHashInit(&st, tuzSipKey(1, 2));
    uint8_t b = 0;
    tuzClearError();
    EXPECT_FALSE(tuzSipHashUpdate(&st, &st.Tail[0], 4));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_FALSE(tuzSipHashUpdate(&st, nullptr, 1));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_FALSE(tuzSipHashUpdate(nullptr, &b, 1));
    tuzClearError();

    xsiphash copy = st;
    copy.Guard = 0;
    EXPECT_FALSE(tuzSipHashUpdate(&copy, &b, 1));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    EXPECT_EQ(tuzSipHashFinal(&copy), 0u);
    copy = st;
    copy.TailSize = 3; // disagrees with Total
    EXPECT_FALSE(tuzSipHashUpdate(&copy, &b, 1));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_STATE);
    tuzClearError();

    copy = st;
    copy.Total = UINT64_MAX - 7; // mod 8 == 0, still valid
    xsiphash before = copy;
    uint8_t buf[16] = {};
    EXPECT_FALSE(tuzSipHashUpdate(&copy, buf, 16));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_RANGE);
    EXPECT_EQ(std::memcmp(&copy, &before, sizeof copy), 0);
    tuzClearError();
}

TEST(ConstTimeEqual, ComparesWholeLength)
{
    tuzClearError();
    EXPECT_TRUE(tuzConstTimeEqual(nullptr, nullptr, 0));
    EXPECT_EQ(tuzGetError(), nullptr);
    const char a[] = "abcdefgh", b[] = "abcdefgX";
    EXPECT_TRUE(tuzConstTimeEqual(a, a, 8));
    EXPECT_FALSE(tuzConstTimeEqual(a, b, 8));
    EXPECT_TRUE(tuzConstTimeEqual(a, b, 7));
    EXPECT_FALSE(tuzConstTimeEqual(a, nullptr, 1));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
}

TEST(ByteOrder, UnalignedLoadsAndStores)
{
    uint8_t buf[17];
    for (int i = 0; i < 17; ++i)
        buf[i] = (uint8_t)(0x10 + i);
    EXPECT_EQ(tuzLoadBe32(buf + 1), 0x11121314u);
    EXPECT_EQ(tuzLoadLe32(buf + 1), 0x14131211u);
    EXPECT_EQ(tuzLoadBe64(buf + 3), 0x131415161718191Aull);
    EXPECT_EQ(tuzLoadLe64(buf + 3), 0x1A19181716151413ull);
    uint8_t out[9] = {};
    tuzStoreBe32(out + 1, 0xA1B2C3D4u);
    EXPECT_EQ(out[1], 0xA1);
    EXPECT_EQ(out[4], 0xD4);
    tuzStoreLe32(out + 1, 0xA1B2C3D4u);
    EXPECT_EQ(out[1], 0xD4);
    tuzStoreBe64(out + 1, 0x0102030405060708ull);
    EXPECT_EQ(out[1], 0x01);
    EXPECT_EQ(out[8], 0x08);
    tuzStoreLe64(out + 1, 0x0102030405060708ull);
    EXPECT_EQ(out[1], 0x08);
    EXPECT_EQ(tuzLoadLe64(out + 1), 0x0102030405060708ull);
}

} // namespace
