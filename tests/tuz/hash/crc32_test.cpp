// CRC-32: the published check value, agreement with zlib's crc32 for every
// length and alignment around the block sizes of the fast path, with
// Python's zlib.crc32, chaining of finished CRCs and the raw core.
#include <tuz/crc32.h>
#include <tuz/error.h>

#include "hash/crc32_internal.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = (uint8_t)rng();
    return v;
}

// The bytewise definition with the 16-entry nibble table, as an independent oracle of the raw core.
uint32_t nibbleCore(uint32_t state, const uint8_t *p, size_t n)
{
    uint32_t table[16];
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 4; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        table[i] = c;
    }
    for (size_t i = 0; i < n; ++i) {
        state ^= p[i];
        state = (state >> 4) ^ table[state & 15];
        state = (state >> 4) ^ table[state & 15];
    }
    return state;
}

TEST(Crc32, CheckValueAndEmptyInput)
{
    tuzClearError();
    EXPECT_EQ(tuzCrc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(tuzCrc32(nullptr, 0), 0u);
    EXPECT_EQ(tuzCrc32Update(0x12345678u, nullptr, 0), 0x12345678u);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzCrc32Update(5, nullptr, 3), 0u);
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
}

TEST(Crc32, MatchesZlibForEveryLengthAndAlignment)
{
    std::vector<uint8_t> data = randomBytes(5000, 7);
    for (size_t off = 0; off < 16; ++off)
        for (size_t n = 0; n <= 600; ++n)
            ASSERT_EQ(tuzCrc32(data.data() + off, n), (uint32_t)crc32(0, data.data() + off, (uInt)n))
                << "off " << off << " n " << n;
    for (size_t n : {1023, 1024, 1025, 4096, 4999})
        EXPECT_EQ(tuzCrc32(data.data(), n), (uint32_t)crc32(0, data.data(), (uInt)n));
}

TEST(Crc32, RawCoreMatchesBytewiseDefinition)
{
    std::vector<uint8_t> data = randomBytes(3000, 11);
    std::mt19937 rng(3);
    for (size_t n : {0, 1, 7, 64, 127, 128, 129, 200, 1000, 3000}) {
        uint32_t state = rng();
        EXPECT_EQ(tuzCrc32Core(state, data.data(), n), nibbleCore(state, data.data(), n)) << n;
    }
    // The gzip-style running state: start at all ones, complement at the end.
    EXPECT_EQ(~tuzCrc32Core(0xFFFFFFFFu, data.data(), 3000), tuzCrc32(data.data(), 3000));
}

TEST(Crc32, UpdateChainsFinishedValues)
{
    std::vector<uint8_t> data = randomBytes(2000, 5);
    uint32_t whole = tuzCrc32(data.data(), data.size());
    for (size_t cut : {0, 1, 15, 64, 129, 1000, 1999, 2000}) {
        uint32_t a = tuzCrc32(data.data(), cut);
        EXPECT_EQ(tuzCrc32Update(a, data.data() + cut, data.size() - cut), whole) << cut;
    }
}

TEST(Crc32, MatchesPythonZlib)
{
    std::vector<uint8_t> data = randomBytes(100000, 99);
    std::string path = std::string(NUVO_BINARY_DIR) + "/crc32_input.bin";
    std::ofstream(path, std::ios::binary).write((const char *)data.data(), (std::streamsize)data.size());
    std::string cmd = std::string(NUVO_PYTHON) +
                      " -c \"import sys,zlib; d=open(sys.argv[1],'rb').read();"
                      " print(' '.join(str(zlib.crc32(d[:n])) for n in (0,1,9,100,1000,65536,100000)))\" " +
                      path;
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    size_t sizes[] = {0, 1, 9, 100, 1000, 65536, 100000};
    for (size_t n : sizes) {
        unsigned long expect = 0;
        ASSERT_EQ(fscanf(f, "%lu", &expect), 1);
        EXPECT_EQ(tuzCrc32(data.data(), n), (uint32_t)expect) << n;
    }
    EXPECT_EQ(pclose(f), 0);
}

} // namespace
