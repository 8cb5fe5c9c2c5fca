// Helpers of the compression tests: test data with repeats at chosen
// distances, zlib called directly as an independent oracle, and runs of our
// objects that feed input in pieces and collect the output.
#ifndef TUZ_TESTS_COMPRESS_TEST_UTIL_H
#define TUZ_TESTS_COMPRESS_TEST_UTIL_H

#include <tuz/compress.h>
#include <tuz/error.h>
#include <tuz/memory.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "tuz/expect_error.h"

inline xbytesview bv(const std::string &s) { return xbytesview{reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }

inline std::string randomText(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = char(rng());
    return s;
}

// Words and numbers with repeats near and far: compresses like text and
// makes matches at every distance up to 32 KiB.
inline std::string mixedText(size_t n, uint32_t seed)
{
    static const char *words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "{\"k\": ", "42, ", "</p>"};
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n);
    while (s.size() < n) {
        uint32_t r = rng() % 10;
        if (r < 6) {
            s += words[rng() % 8];
        } else if (r < 8 || s.size() < 64) {
            s += std::to_string(rng());
        } else {
            size_t back = 1 + rng() % std::min<size_t>(s.size(), 40000), len = 3 + rng() % 60;
            size_t from = s.size() - back;
            for (size_t i = 0; i < len; ++i)
                s += s[from + i];
        }
    }
    s.resize(n);
    return s;
}

// Random bytes, then the first `len` of them again: one match `distance` back.
inline std::string repeatAt(size_t distance, size_t len = 200, uint32_t seed = 9)
{
    std::string s = randomText(distance, seed);
    return s + s.substr(0, len);
}

// zlib's own compressor: wbits as zlib takes them (negative raw, +16 gzip).
inline std::string zlibCompress(const std::string &in, int wbits, int level = 6, int strategy = Z_DEFAULT_STRATEGY)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, wbits, 8, strategy), Z_OK);
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// zlib's own decompressor; false when it refuses the stream or bytes remain.
inline bool zlibInflate(const std::string &in, int wbits, std::string &out)
{
    z_stream z{};
    if (inflateInit2(&z, wbits) != Z_OK)
        return false;
    out.clear();
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = uInt(in.size());
    int r;
    do {
        char buf[16384];
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (r == Z_OK);
    bool ok = r == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return ok;
}

inline xdeflateconfig deflateConfig(xdeflateformat format, int level = 6, int window = 15,
                                    xdeflatestrategy strategy = XDEFLATE_STRATEGY_DEFAULT)
{
    xdeflateconfig c;
    tuzDeflateConfigInit(&c);
    c.Format = format;
    c.Level = level;
    c.WindowBits = uint8_t(window);
    c.Strategy = strategy;
    return c;
}

inline xinflateconfig inflateConfig(xinflateformat format, int window = 15, uint64_t limit = XINFLATE_OUTPUT_UNLIMITED)
{
    xinflateconfig c;
    tuzInflateConfigInit(&c);
    c.Format = format;
    c.WindowBits = uint8_t(window);
    c.OutputLimit = limit;
    return c;
}

inline bool appendTo(xbytesview piece, ptr out)
{
    static_cast<std::string *>(out)->append(reinterpret_cast<const char *>(piece.Data), piece.Size);
    return true;
}

inline std::string deflateAll(const std::string &in, const xdeflateconfig &c)
{
    size_t n = 0;
    bytes out = tuzDeflateAll(bv(in), &c, &n);
    EXPECT_NE(out, nullptr);
    std::string s(reinterpret_cast<char *>(out), out ? n : 0);
    tuzFree(out);
    return s;
}

// Our inflater fed in pieces of `step` bytes (the last one final). ok is the
// first failing write's verdict; the error stays current for the caller.
struct Inflated {
    bool ok = true;
    bool done = false;
    std::string out;
};

inline Inflated inflatePieces(const std::string &in, const xinflateconfig &c, size_t step)
{
    Inflated r;
    xinflate *f = tuzInflateCreate(&c);
    EXPECT_NE(f, nullptr);
    if (!f)
        return Inflated{false, false, {}};
    size_t at = 0;
    do {
        size_t n = std::min(step, in.size() - at);
        bool final = at + n == in.size();
        r.ok = tuzInflateWrite(f, xbytesview{reinterpret_cast<const uint8_t *>(in.data()) + at, n}, final, appendTo,
                               &r.out);
        at += n;
    } while (r.ok && at < in.size());
    r.done = tuzInflateDone(f);
    tuzInflateDestroy(f);
    return r;
}

#endif
