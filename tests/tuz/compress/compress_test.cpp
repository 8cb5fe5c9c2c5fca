// Deflate and inflate: configurations, the fixed gzip wrapper, round trips
// through zlib in both directions for every format, level, window and
// strategy, flushes, window limits, the gzip member reader and its refusals,
// output limits, callbacks, re-entry, reuse and the one-shot forms.
#include <tuz/crc32.h>
#include <tuz/memory_stats.h>

#include <vector>

#include "compress_test_util.h"

namespace {

constexpr cstr kDeflate = "tuz.deflate";
constexpr cstr kInflate = "tuz.inflate";

void expectData(cstr message, cstr operation = nullptr)
{
    expectError({XERR_PROTOCOL, kInflate, XINFLATE_ERROR_DATA, operation, message});
}

std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = char(v >> (8 * i));
    return s;
}

// A gzip member around a raw stream of `data`, with the header given.
std::string gzipMember(const std::string &header, const std::string &data)
{
    return header + zlibCompress(data, -15) + le32(tuzCrc32(data.data(), data.size())) + le32(uint32_t(data.size()));
}

const std::string kPlainHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);

TEST(DeflateConfig, DefaultsAndRefusals)
{
    xdeflateconfig d;
    tuzDeflateConfigInit(&d);
    EXPECT_EQ(d.Format, XDEFLATE_GZIP);
    EXPECT_EQ(d.Level, 6);
    EXPECT_EQ(d.Strategy, XDEFLATE_STRATEGY_DEFAULT);
    EXPECT_EQ(d.OutputLimit, UINT64_MAX);
    EXPECT_EQ(d.WindowBits, 15);
    EXPECT_TRUE(tuzDeflateConfigValid(&d));
    xinflateconfig i;
    tuzInflateConfigInit(&i);
    EXPECT_EQ(i.Format, XINFLATE_DEFLATE);
    EXPECT_EQ(i.OutputLimit, UINT64_MAX);
    EXPECT_EQ(i.GzipHeaderLimit, 65536u);
    EXPECT_EQ(i.WindowBits, 15);
    EXPECT_TRUE(tuzInflateConfigValid(&i));

    struct DeflateCase {
        int format, level, window, strategy;
    } badDeflate[] = {{3, 6, 15, 0}, {-1, 6, 15, 0}, {2, -1, 15, 0}, {2, 11, 15, 0},
                      {2, 6, 7, 0},  {2, 6, 16, 0},  {2, 6, 15, 5},  {2, 6, 15, -1}};
    for (auto c : badDeflate) {
        xdeflateconfig x = d;
        memcpy(&x.Format, &c.format, sizeof c.format);
        memcpy(&x.Strategy, &c.strategy, sizeof c.strategy);
        x.Level = c.level;
        x.WindowBits = uint8_t(c.window);
        EXPECT_FALSE(tuzDeflateConfigValid(&x));
        expectError({XERR_VALUE, kDeflate, XDEFLATE_ERROR_CONFIG, "validate-deflate-config",
                     "invalid Deflate format, level, window or strategy"});
        EXPECT_EQ(tuzDeflateCreate(&x), nullptr);
        expectError({XERR_VALUE, kDeflate, XDEFLATE_ERROR_CONFIG, "validate-deflate-config"});
    }
    struct InflateCase {
        int format, window;
        uint32_t headerLimit;
    } badInflate[] = {{4, 15, 100}, {-1, 15, 100}, {3, 7, 100}, {3, 16, 100}, {3, 15, 9}};
    for (auto c : badInflate) {
        xinflateconfig x = i;
        memcpy(&x.Format, &c.format, sizeof c.format);
        x.WindowBits = uint8_t(c.window);
        x.GzipHeaderLimit = c.headerLimit;
        EXPECT_FALSE(tuzInflateConfigValid(&x));
        expectError({XERR_VALUE, kInflate, XINFLATE_ERROR_CONFIG, "validate-inflate-config",
                     "invalid Inflate format, window or gzip Header limit"});
        EXPECT_EQ(tuzInflateCreate(&x), nullptr);
        tuzClearError();
    }
    EXPECT_FALSE(tuzDeflateConfigValid(nullptr));
    expectError({XERR_ARGUMENT, kDeflate, XDEFLATE_ERROR_ARGUMENT, "validate-deflate-config"});
    tuzInflateConfigInit(nullptr);
    expectError({XERR_ARGUMENT, kInflate, XINFLATE_ERROR_ARGUMENT, "init-inflate-config"});
    EXPECT_EQ(tuzDeflateCreate(reinterpret_cast<const xdeflateconfig *>(UINTPTR_MAX - 8)), nullptr);
    expectError({XERR_ARGUMENT, kDeflate, XDEFLATE_ERROR_ARGUMENT, nullptr, "Deflate config range is invalid"});

    // Records may sit at any address.
    alignas(8) unsigned char raw[sizeof(xdeflateconfig) + 1];
    xdeflateconfig z = deflateConfig(XDEFLATE_ZLIB, 1);
    memcpy(raw + 1, &z, sizeof z);
    xdeflate *obj = tuzDeflateCreate(reinterpret_cast<const xdeflateconfig *>(raw + 1));
    ASSERT_NE(obj, nullptr);
    tuzDeflateDestroy(obj);
}

TEST(Deflate, GzipWrapperBytes)
{
    // Empty input: the fixed header, an empty final block, CRC 0 and size 0.
    std::string empty = deflateAll("", deflateConfig(XDEFLATE_GZIP));
    ASSERT_GE(empty.size(), 18u);
    EXPECT_EQ(empty.substr(0, 10), kPlainHeader);
    EXPECT_EQ(empty.substr(empty.size() - 8), std::string(8, '\0'));
    std::string back;
    EXPECT_TRUE(zlibInflate(empty, 31, back));
    EXPECT_EQ(back, "");
    size_t n = 99;
    xinflateconfig gzip = inflateConfig(XINFLATE_GZIP);
    bytes none = tuzInflateAll(bv(empty), &gzip, &n);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(none[0], 0);
    tuzFree(none);

    // The trailer: complemented CRC-32 and size mod 2^32, little-endian.
    std::string data = mixedText(100000, 1);
    std::string gz = deflateAll(data, deflateConfig(XDEFLATE_GZIP, 9));
    EXPECT_EQ(gz.substr(0, 10), kPlainHeader);
    EXPECT_EQ(gz.substr(gz.size() - 8), le32(tuzCrc32(data.data(), data.size())) + le32(100000));
    EXPECT_TRUE(zlibInflate(gz, 31, back));
    EXPECT_EQ(back, data);
    // The one-shot output keeps a zero byte after the data.
    xdeflateconfig c = deflateConfig(XDEFLATE_GZIP, 9);
    bytes raw = tuzDeflateAll(bv(data), &c, &n);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(n, gz.size());
    EXPECT_EQ(raw[n], 0);
    tuzFree(raw);
}

// Every format, level, window and strategy: zlib reads what we write, and we
// read it back in uneven pieces with the same window.
TEST(Deflate, RoundTripsThroughZlib)
{
    std::string data = mixedText(200000, 2);
    const struct {
        xdeflateformat deflate;
        xinflateformat inflate;
        int zlibSign, zlibOffset;
    } formats[] = {{XDEFLATE_RAW, XINFLATE_RAW, -1, 0},
                   {XDEFLATE_ZLIB, XINFLATE_ZLIB, 1, 0},
                   {XDEFLATE_ZLIB, XINFLATE_DEFLATE, 1, 0},
                   {XDEFLATE_RAW, XINFLATE_DEFLATE, -1, 0},
                   {XDEFLATE_GZIP, XINFLATE_GZIP, 1, 16}};
    for (auto f : formats)
        for (int level : {0, 1, 6, 10})
            for (int window : {8, 9, 12, 15})
                for (int strategy : {0, 1, 2, 3, 4}) {
                    if (level != 6 && strategy != 0)
                        continue;
                    SCOPED_TRACE(testing::Message() << "format " << f.deflate << "/" << f.inflate << " level " << level
                                                    << " window " << window << " strategy " << strategy);
                    std::string packed =
                        deflateAll(data, deflateConfig(f.deflate, level, window, xdeflatestrategy(strategy)));
                    std::string back;
                    // zlib takes an 8-bit window only raw or with its wrapper.
                    int zbits = f.zlibSign * window + f.zlibOffset;
                    if (f.deflate == XDEFLATE_GZIP && window == 8)
                        zbits = 31;
                    EXPECT_TRUE(zlibInflate(packed, zbits, back));
                    EXPECT_EQ(back, data);
                    Inflated ours = inflatePieces(packed, inflateConfig(f.inflate, window), 1 + packed.size() / 7);
                    EXPECT_TRUE(ours.ok);
                    EXPECT_TRUE(ours.done);
                    EXPECT_EQ(ours.out, data);
                }
}

// Data with a repeat exactly `distance` back, made by zlib with window 15.
std::string farStream(size_t distance, int zbits = -15) { return zlibCompress(repeatAt(distance), zbits, 9); }

TEST(Inflate, WindowRefusesFartherReferences)
{
    // 1000 back: refused with a 512-byte window at every piece size, taken with 1024.
    std::string far = farStream(1000), data = repeatAt(1000);
    for (size_t step : {size_t(1), size_t(7), size_t(600), far.size()}) {
        Inflated r = inflatePieces(far, inflateConfig(XINFLATE_RAW, 9), step);
        EXPECT_FALSE(r.ok) << step;
        expectData("DEFLATE stream is corrupt or truncated", "inflate-data");
        EXPECT_LT(r.out.size(), data.size());
        EXPECT_EQ(r.out, data.substr(0, r.out.size()));
    }
    EXPECT_EQ(inflatePieces(far, inflateConfig(XINFLATE_RAW, 10), 100).out, data);
    // The boundary: exactly 2^bits back is taken, one more is refused.
    for (int bits : {8, 9, 12, 14}) {
        size_t w = size_t(1) << bits;
        EXPECT_EQ(inflatePieces(farStream(w), inflateConfig(XINFLATE_RAW, bits), 1 << 20).out, repeatAt(w)) << bits;
        EXPECT_FALSE(inflatePieces(farStream(w + 1), inflateConfig(XINFLATE_RAW, bits), 1 << 20).ok) << bits;
        tuzClearError();
        // Far references late in a long stream, once the window has filled many times.
        std::string late = randomText(50000, 3) + repeatAt(w + 1);
        EXPECT_FALSE(inflatePieces(zlibCompress(late, -15, 9), inflateConfig(XINFLATE_RAW, bits), 4096).ok) << bits;
        tuzClearError();
    }
    // gzip members and zlib streams obey the window too.
    EXPECT_FALSE(inflatePieces(farStream(1000, 31), inflateConfig(XINFLATE_GZIP, 9), 64).ok);
    expectData("DEFLATE stream is corrupt or truncated", "inflate-gzip-data");
}

TEST(Deflate, SmallWindowsNeverReachFarther)
{
    // Repeats at every distance up to 2 KiB; an 8-bit compressor must still
    // produce what an exact 8-bit inflater takes.
    std::string data;
    std::mt19937 rng(4);
    for (size_t d = 200; d < 2048; d += 37)
        data += repeatAt(d, 100, uint32_t(rng()));
    for (auto format : {XDEFLATE_RAW, XDEFLATE_ZLIB, XDEFLATE_GZIP})
        for (int level : {1, 6, 10}) {
            std::string packed = deflateAll(data, deflateConfig(format, level, 8));
            xinflateformat back = format == XDEFLATE_RAW    ? XINFLATE_RAW
                                  : format == XDEFLATE_ZLIB ? XINFLATE_ZLIB
                                                            : XINFLATE_GZIP;
            EXPECT_EQ(inflatePieces(packed, inflateConfig(back, 8), 1000).out, data) << format << " " << level;
        }
    // An 8-bit zlib header says 256 bytes, so 8-bit inflaters accept it.
    std::string z = deflateAll("abc", deflateConfig(XDEFLATE_ZLIB, 6, 8));
    EXPECT_EQ(uint8_t(z[0]), 0x08);
    EXPECT_EQ((uint8_t(z[0]) << 8 | uint8_t(z[1])) % 31, 0);
    std::string back;
    EXPECT_TRUE(zlibInflate(z, 8, back));
    EXPECT_EQ(back, "abc");
}

struct Pieces {
    std::vector<std::string> pieces;
    std::string all() const
    {
        std::string s;
        for (auto &p : pieces)
            s += p;
        return s;
    }
};

bool collect(xbytesview piece, ptr p)
{
    static_cast<Pieces *>(p)->pieces.emplace_back(reinterpret_cast<const char *>(piece.Data), piece.Size);
    return true;
}

TEST(Deflate, FlushesEmitEverythingSoFar)
{
    std::string a = mixedText(5000, 5), b = mixedText(7000, 6);
    xdeflateconfig c = deflateConfig(XDEFLATE_RAW);
    xdeflate *d = tuzDeflateCreate(&c);
    ASSERT_NE(d, nullptr);
    std::string out;
    ASSERT_TRUE(tuzDeflateWrite(d, bv(a), XDEFLATE_FLUSH_SYNC, appendTo, &out));
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out.substr(out.size() - 4), std::string("\0\0\xff\xff", 4));
    // What came so far decodes to all of a without the end of the stream.
    Inflated first = inflatePieces(out, inflateConfig(XINFLATE_RAW), out.size());
    EXPECT_FALSE(first.ok);
    expectData("DEFLATE stream is corrupt or truncated");
    EXPECT_EQ(first.out, a);
    // After a full flush nothing refers back: the rest decodes on its own.
    ASSERT_TRUE(tuzDeflateWrite(d, bv(b), XDEFLATE_FLUSH_FULL, appendTo, &out));
    size_t cut = out.size();
    ASSERT_TRUE(tuzDeflateWrite(d, bv(a), XDEFLATE_FLUSH_FINISH, appendTo, &out));
    EXPECT_TRUE(tuzDeflateDone(d));
    EXPECT_EQ(tuzDeflateOutputSize(d), out.size());
    EXPECT_EQ(inflatePieces(out.substr(cut), inflateConfig(XINFLATE_RAW), 99).out, a);
    EXPECT_EQ(inflatePieces(out, inflateConfig(XINFLATE_RAW), 99).out, a + b + a);
    // Finished: no more writes until reset, then a new stream of another format.
    EXPECT_FALSE(tuzDeflateWrite(d, bv(a), XDEFLATE_FLUSH_NONE, nullptr, nullptr));
    expectError(
        {XERR_STATE, kDeflate, XDEFLATE_ERROR_STATE, "write-deflate", "Deflate encoder is busy or already terminal"});
    xdeflateconfig g = deflateConfig(XDEFLATE_GZIP, 1, 10);
    ASSERT_TRUE(tuzDeflateReset(d, &g));
    EXPECT_EQ(tuzDeflateOutputSize(d), 0u);
    out.clear();
    ASSERT_TRUE(tuzDeflateWrite(d, bv(b), XDEFLATE_FLUSH_FINISH, appendTo, &out));
    std::string back;
    EXPECT_TRUE(zlibInflate(out, 31, back));
    EXPECT_EQ(back, b);
    tuzDeflateDestroy(d);
}

TEST(Deflate, RefusedResetChangesNothing)
{
    std::string a = mixedText(3000, 7);
    xdeflateconfig c = deflateConfig(XDEFLATE_ZLIB), bad = c;
    bad.WindowBits = 3;
    xdeflate *d = tuzDeflateCreate(&c);
    std::string out;
    ASSERT_TRUE(tuzDeflateWrite(d, bv(a), XDEFLATE_FLUSH_NONE, appendTo, &out));
    EXPECT_FALSE(tuzDeflateReset(d, &bad));
    expectError({XERR_VALUE, kDeflate, XDEFLATE_ERROR_CONFIG, nullptr});
    ASSERT_TRUE(tuzDeflateWrite(d, bv(a), XDEFLATE_FLUSH_FINISH, appendTo, &out));
    std::string back;
    EXPECT_TRUE(zlibInflate(out, 15, back));
    EXPECT_EQ(back, a + a);
    tuzDeflateDestroy(d);
}

TEST(Deflate, OutputLimitCountsWrapperAndStopsBeforeCallback)
{
    std::string data = randomText(100000, 8);
    for (uint64_t limit : {uint64_t(5), uint64_t(10), uint64_t(40000)}) {
        xdeflateconfig c = deflateConfig(XDEFLATE_GZIP, 0);
        c.OutputLimit = limit;
        xdeflate *d = tuzDeflateCreate(&c);
        Pieces seen;
        EXPECT_FALSE(tuzDeflateWrite(d, bv(data), XDEFLATE_FLUSH_FINISH, collect, &seen));
        expectError({XERR_RANGE, kDeflate, XDEFLATE_ERROR_LIMIT, "write-deflate",
                     "Deflate output exceeds the configured limit"});
        EXPECT_LE(seen.all().size(), limit);
        EXPECT_EQ(tuzDeflateOutputSize(d), seen.all().size());
        EXPECT_FALSE(tuzDeflateDone(d));
        // Failed objects stay failed until reset.
        EXPECT_FALSE(tuzDeflateWrite(d, bv(data), XDEFLATE_FLUSH_NONE, nullptr, nullptr));
        expectError({XERR_STATE, kDeflate, XDEFLATE_ERROR_STATE, nullptr});
        tuzDeflateDestroy(d);
    }
    // A limit equal to the output passes.
    std::string gz = deflateAll(data, deflateConfig(XDEFLATE_GZIP, 0));
    xdeflateconfig exact = deflateConfig(XDEFLATE_GZIP, 0);
    exact.OutputLimit = gz.size();
    EXPECT_EQ(deflateAll(data, exact), gz);
}

TEST(Inflate, OutputLimitCoversEveryMemberAndStopsBeforeCallback)
{
    std::string eleven = deflateAll("hello world", deflateConfig(XDEFLATE_GZIP));
    Pieces seen;
    xinflateconfig c = inflateConfig(XINFLATE_GZIP, 15, 10);
    xinflate *f = tuzInflateCreate(&c);
    EXPECT_FALSE(tuzInflateWrite(f, bv(eleven), true, collect, &seen));
    expectError({XERR_RANGE, kInflate, XINFLATE_ERROR_LIMIT, "write-inflate-output",
                 "Inflate output exceeds its configured limit"});
    EXPECT_TRUE(seen.pieces.empty());
    EXPECT_EQ(tuzInflateOutputSize(f), 0u);
    // Two members of 6 bytes each under a limit of 11: the second is refused.
    c.OutputLimit = 11;
    ASSERT_TRUE(tuzInflateReset(f, &c));
    std::string two =
        deflateAll("hello ", deflateConfig(XDEFLATE_GZIP)) + deflateAll("world!", deflateConfig(XDEFLATE_GZIP));
    EXPECT_FALSE(tuzInflateWrite(f, bv(two), true, collect, &seen));
    expectError({XERR_RANGE, kInflate, XINFLATE_ERROR_LIMIT, nullptr});
    EXPECT_EQ(seen.all(), "hello ");
    EXPECT_EQ(tuzInflateOutputSize(f), 6u);
    tuzInflateDestroy(f);
}

TEST(Inflate, HttpDeflateTellsZlibFromRaw)
{
    std::string data = mixedText(30000, 10);
    for (int zbits : {15, -15, 9, -9}) {
        std::string packed = zlibCompress(data, zbits);
        for (size_t step : {size_t(1), size_t(2), size_t(3), packed.size()}) {
            Inflated r = inflatePieces(packed, inflateConfig(XINFLATE_DEFLATE), step);
            EXPECT_TRUE(r.ok && r.done) << zbits << " " << step;
            EXPECT_EQ(r.out, data);
        }
    }
    // A zlib stream is decided after its second byte: no output, not done.
    std::string z = zlibCompress("x", 15);
    xinflateconfig c = inflateConfig(XINFLATE_DEFLATE);
    xinflate *f = tuzInflateCreate(&c);
    std::string out;
    ASSERT_TRUE(tuzInflateWrite(f, xbytesview{bv(z).Data, 1}, false, appendTo, &out));
    ASSERT_TRUE(tuzInflateWrite(f, xbytesview{bv(z).Data + 1, 1}, false, appendTo, &out));
    EXPECT_FALSE(tuzInflateDone(f));
    ASSERT_TRUE(tuzInflateWrite(f, xbytesview{bv(z).Data + 2, z.size() - 2}, false, appendTo, &out));
    EXPECT_TRUE(tuzInflateDone(f)); // no final call needed
    EXPECT_EQ(out, "x");
    tuzInflateDestroy(f);
}

TEST(Inflate, StreamEndsAndRefusals)
{
    std::string data = mixedText(5000, 11), raw = zlibCompress(data, -15), zl = zlibCompress(data, 15);
    std::string tiny("\x03\x00", 2); // an empty final fixed block: a whole raw stream in two bytes
    const struct {
        xinflateformat format;
        std::string input;
        size_t step;
        cstr message;
    } cases[] = {
        {XINFLATE_RAW, raw + "x", 1 << 20, "DEFLATE stream contains trailing data"},
        {XINFLATE_RAW, raw + "x", 1, nullptr}, // ends exactly: done, the next write is terminal
        {XINFLATE_ZLIB, zl + "x", 1 << 20, "DEFLATE stream contains trailing data"},
        {XINFLATE_RAW, raw.substr(0, raw.size() - 3), 1 << 20, "DEFLATE stream is corrupt or truncated"},
        {XINFLATE_RAW, "", 1, "DEFLATE stream is corrupt or truncated"},
        {XINFLATE_ZLIB, zl.substr(0, zl.size() - 1), 100, "DEFLATE stream is corrupt or truncated"}, // Adler-32 cut
        {XINFLATE_ZLIB, zl.substr(0, zl.size() - 1) + char(zl.back() ^ 1), 100,
         "DEFLATE stream is corrupt or truncated"},
        {XINFLATE_RAW, std::string("\xff\xff\xff", 3), 1 << 20, "DEFLATE stream is corrupt or truncated"},
        {XINFLATE_DEFLATE, "x", 1, "deflate stream is truncated"},
        {XINFLATE_DEFLATE, "", 1, "deflate stream is truncated"},
        {XINFLATE_DEFLATE, tiny + "z", 1 << 20, "deflate stream contains trailing data"},
        {XINFLATE_DEFLATE, raw + "zz", 1 << 20, "DEFLATE stream contains trailing data"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.message ? c.message : "terminal");
        Inflated r = inflatePieces(c.input, inflateConfig(c.format), c.step);
        EXPECT_FALSE(r.ok);
        if (c.message)
            expectData(c.message, "inflate-data");
        else
            expectError({XERR_STATE, kInflate, XINFLATE_ERROR_STATE, "write-inflate",
                         "Inflate decoder is busy or already terminal"});
    }
    EXPECT_TRUE(inflatePieces(tiny, inflateConfig(XINFLATE_DEFLATE), 1).done);
}

TEST(Inflate, GzipMembersInSequence)
{
    std::string a = mixedText(40000, 12), b = "second member";
    std::string two = gzipMember(kPlainHeader, a) + gzipMember(kPlainHeader, b);
    for (size_t step : {size_t(1), size_t(9), size_t(4096), two.size()}) {
        Inflated r = inflatePieces(two, inflateConfig(XINFLATE_GZIP), step);
        EXPECT_TRUE(r.ok && r.done) << step;
        EXPECT_EQ(r.out, a + b);
    }
    // Done only after a final call, and only on a member boundary.
    xinflateconfig c = inflateConfig(XINFLATE_GZIP);
    xinflate *f = tuzInflateCreate(&c);
    ASSERT_TRUE(tuzInflateWrite(f, bv(two), false, nullptr, nullptr));
    EXPECT_FALSE(tuzInflateDone(f));
    ASSERT_TRUE(tuzInflateWrite(f, xbytesview{}, true, nullptr, nullptr));
    EXPECT_TRUE(tuzInflateDone(f));
    EXPECT_EQ(tuzInflateOutputSize(f), a.size() + b.size());
    tuzInflateDestroy(f);

    const struct {
        std::string input;
        cstr message, operation;
    } cut[] = {
        {two + "\x1f", "gzip stream is truncated", "inflate-gzip-header"},
        {two.substr(0, two.size() - 3), "gzip stream is truncated", "inflate-gzip-trailer"},
        {two.substr(0, two.size() - 8), "gzip stream is truncated", "inflate-gzip-trailer"},
        {two.substr(0, 10), "DEFLATE stream is corrupt or truncated", "inflate-gzip-data"},
        {two.substr(0, 40), "DEFLATE stream is corrupt or truncated", "inflate-gzip-data"},
        {"", "gzip stream is truncated", "inflate-gzip-header"},
    };
    for (auto &c : cut)
        for (size_t step : {size_t(1), size_t(1) << 20}) {
            EXPECT_FALSE(inflatePieces(c.input, inflateConfig(XINFLATE_GZIP), step).ok);
            expectData(c.message, c.operation);
        }
}

// A header with every optional part; FHCRC over all bytes before it.
std::string fullHeader(const std::string &name, bool goodCrc = true)
{
    std::string h("\x1f\x8b\x08\x1f\x01\x02\x03\x04\x00\x03", 10); // FTEXT FHCRC FEXTRA FNAME FCOMMENT
    h += std::string("\x05\x00"
                     "XY\x02\x00z",
                     7); // XLEN 5
    h += name + std::string(1, '\0') + "a comment" + std::string(1, '\0');
    uint32_t crc = tuzCrc32(h.data(), h.size()) ^ (goodCrc ? 0 : 1);
    return h + le32(crc).substr(0, 2);
}

TEST(Inflate, GzipHeaderParts)
{
    std::string data = "payload";
    std::string member = gzipMember(fullHeader("file.txt"), data);
    for (size_t step : {size_t(1), size_t(3), member.size()}) {
        Inflated r = inflatePieces(member, inflateConfig(XINFLATE_GZIP), step);
        EXPECT_TRUE(r.ok && r.done);
        EXPECT_EQ(r.out, data);
    }
    // A zero XLEN completes the extra field at once.
    std::string noExtra("\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x00\x00", 12);
    EXPECT_EQ(inflatePieces(gzipMember(noExtra, data), inflateConfig(XINFLATE_GZIP), 1).out, data);

    auto headerLimited = [&](uint32_t limit, const std::string &input) {
        xinflateconfig c = inflateConfig(XINFLATE_GZIP);
        c.GzipHeaderLimit = limit;
        return inflatePieces(input, c, 5);
    };
    std::string h = fullHeader("file.txt");
    EXPECT_TRUE(headerLimited(uint32_t(h.size()), member).ok);
    EXPECT_FALSE(headerLimited(uint32_t(h.size() - 1), member).ok);
    expectError({XERR_RANGE, kInflate, XINFLATE_ERROR_LIMIT, "inflate-gzip-header",
                 "gzip Header exceeds its configured limit"});
    // A name that never ends stops at the limit, not at the end of the input.
    std::string endless = fullHeader("").substr(0, 17) + std::string(100000, 'n');
    EXPECT_FALSE(headerLimited(1000, endless).ok);
    expectError({XERR_RANGE, kInflate, XINFLATE_ERROR_LIMIT, nullptr});
    // The limit is per member.
    EXPECT_TRUE(headerLimited(uint32_t(h.size()), member + member).ok);

    EXPECT_FALSE(inflatePieces(gzipMember(fullHeader("file.txt", false), data), inflateConfig(XINFLATE_GZIP), 4).ok);
    expectData("gzip Header checksum is invalid", "inflate-gzip-header");

    for (std::string bad :
         {std::string("\x1f\x8c\x08\x00", 4), std::string("\x1f\x8b\x07\x00", 4), std::string("\x1f\x8b\x08\x20", 4)}) {
        EXPECT_FALSE(inflatePieces(gzipMember(bad + kPlainHeader.substr(4), data), inflateConfig(XINFLATE_GZIP), 3).ok);
        expectData("gzip Header is invalid", "inflate-gzip-header");
    }
    std::string good = gzipMember(kPlainHeader, data);
    for (size_t at : {good.size() - 8, good.size() - 1}) {
        std::string bad = good;
        bad[at] ^= 0x40;
        EXPECT_FALSE(inflatePieces(bad, inflateConfig(XINFLATE_GZIP), 1 << 20).ok);
        expectData("gzip trailer checksum or size is invalid", "inflate-gzip-trailer");
    }
}

struct Stopper {
    int calls = 0;
    bool ownError = false;
};

bool stopSecond(xbytesview, ptr p)
{
    auto *s = static_cast<Stopper *>(p);
    if (++s->calls < 2)
        return true;
    if (s->ownError)
        tuzSetErrorInfo(XERR_IO, "test.sink", 77, "disk full");
    return false;
}

TEST(Compress, CallbacksThatStop)
{
    std::string data = randomText(200000, 13);
    std::string gz = deflateAll(data, deflateConfig(XDEFLATE_GZIP, 0));
    for (bool own : {false, true}) {
        Stopper s{0, own};
        xdeflateconfig dc = deflateConfig(XDEFLATE_GZIP, 0);
        xdeflate *d = tuzDeflateCreate(&dc);
        EXPECT_FALSE(tuzDeflateWrite(d, bv(data), XDEFLATE_FLUSH_FINISH, stopSecond, &s));
        if (own)
            expectError({XERR_IO, "test.sink", 77, nullptr, "disk full"});
        else
            expectError({XERR_CANCELLED, kDeflate, XDEFLATE_ERROR_OUTPUT, "write-deflate",
                         "Deflate output callback stopped encoding"});
        EXPECT_FALSE(tuzDeflateWrite(d, bv(data), XDEFLATE_FLUSH_FINISH, nullptr, nullptr));
        expectError({XERR_STATE, kDeflate, XDEFLATE_ERROR_STATE, nullptr});
        tuzDeflateDestroy(d);

        Stopper t{0, own};
        xinflateconfig ic = inflateConfig(XINFLATE_GZIP);
        xinflate *f = tuzInflateCreate(&ic);
        EXPECT_FALSE(tuzInflateWrite(f, bv(gz), true, stopSecond, &t));
        if (own)
            expectError({XERR_IO, "test.sink", 77, nullptr, "disk full"});
        else
            expectError({XERR_CANCELLED, kInflate, XINFLATE_ERROR_OUTPUT, "write-inflate-output",
                         "Inflate output callback stopped decoding"});
        EXPECT_EQ(tuzInflateOutputSize(f), 32768u); // the first piece was taken
        EXPECT_FALSE(tuzInflateWrite(f, bv(gz), true, nullptr, nullptr));
        expectError({XERR_STATE, kInflate, XINFLATE_ERROR_STATE, nullptr});
        ASSERT_TRUE(tuzInflateReset(f, &ic));
        std::string out;
        EXPECT_TRUE(tuzInflateWrite(f, bv(gz), true, appendTo, &out));
        EXPECT_EQ(out, data);
        tuzInflateDestroy(f);
    }
}

// Calls back into its own object: each must be refused and leave the object working.
struct Reentry {
    xdeflate *d = nullptr;
    xinflate *f = nullptr;
    int calls = 0;
};

bool deflateReenter(xbytesview, ptr p)
{
    auto *r = static_cast<Reentry *>(p);
    if (r->calls++)
        return true;
    xdeflateconfig c = deflateConfig(XDEFLATE_RAW);
    EXPECT_FALSE(tuzDeflateReset(r->d, &c));
    expectError({XERR_STATE, kDeflate, XDEFLATE_ERROR_STATE, "reset-deflate",
                 "Deflate encoder cannot reset from its output callback"});
    EXPECT_FALSE(tuzDeflateWrite(r->d, xbytesview{}, XDEFLATE_FLUSH_NONE, nullptr, nullptr));
    expectError({XERR_STATE, kDeflate, XDEFLATE_ERROR_STATE, "write-deflate"});
    tuzDeflateDestroy(r->d);
    expectError({XERR_STATE, kDeflate, XDEFLATE_ERROR_STATE, "destroy-deflate",
                 "Deflate encoder cannot be destroyed from its output callback"});
    return true;
}

bool inflateReenter(xbytesview piece, ptr p)
{
    auto *r = static_cast<Reentry *>(p);
    if (r->calls++ == 0) {
        xinflateconfig c = inflateConfig(XINFLATE_RAW);
        EXPECT_FALSE(tuzInflateReset(r->f, &c));
        expectError({XERR_STATE, kInflate, XINFLATE_ERROR_STATE, "reset-inflate",
                     "Inflate decoder cannot reset from its output callback"});
        EXPECT_FALSE(tuzInflateWrite(r->f, piece, false, nullptr, nullptr));
        expectError({XERR_STATE, kInflate, XINFLATE_ERROR_STATE, "write-inflate"});
        tuzInflateDestroy(r->f);
        expectError({XERR_STATE, kInflate, XINFLATE_ERROR_STATE, "destroy-inflate",
                     "Inflate decoder cannot be destroyed from its output callback"});
    }
    return true;
}

TEST(Compress, ReentryFromCallbacksIsRefused)
{
    std::string data = mixedText(100000, 14), packed;
    Reentry r;
    xdeflateconfig dc = deflateConfig(XDEFLATE_GZIP);
    r.d = tuzDeflateCreate(&dc);
    ASSERT_TRUE(tuzDeflateWrite(r.d, bv(data), XDEFLATE_FLUSH_FINISH, deflateReenter, &r));
    EXPECT_TRUE(tuzDeflateDone(r.d));
    tuzDeflateDestroy(r.d);

    Reentry s;
    xinflateconfig ic = inflateConfig(XINFLATE_GZIP);
    s.f = tuzInflateCreate(&ic);
    packed = deflateAll(data, dc);
    ASSERT_TRUE(tuzInflateWrite(s.f, bv(packed), true, inflateReenter, &s));
    EXPECT_TRUE(tuzInflateDone(s.f));
    tuzInflateDestroy(s.f);
}

TEST(Compress, ArgumentsAndQueries)
{
    uint8_t byte = 0;
    xbytesview broken{nullptr, 5};
    EXPECT_FALSE(tuzDeflateWrite(nullptr, xbytesview{}, XDEFLATE_FLUSH_NONE, nullptr, nullptr));
    expectError({XERR_ARGUMENT, kDeflate, XDEFLATE_ERROR_ARGUMENT, "write-deflate",
                 "Deflate encoder, input view or Flush is invalid"});
    xdeflate *d = tuzDeflateCreate(nullptr);
    EXPECT_FALSE(tuzDeflateWrite(d, broken, XDEFLATE_FLUSH_NONE, nullptr, nullptr));
    expectError({XERR_ARGUMENT, kDeflate, XDEFLATE_ERROR_ARGUMENT, nullptr});
    EXPECT_FALSE(tuzDeflateWrite(d, xbytesview{&byte, 1}, xdeflateflush(4), nullptr, nullptr));
    expectError({XERR_ARGUMENT, kDeflate, XDEFLATE_ERROR_ARGUMENT, nullptr});
    // Refused arguments do not fail the object.
    EXPECT_TRUE(tuzDeflateWrite(d, xbytesview{&byte, 1}, XDEFLATE_FLUSH_FINISH, nullptr, nullptr));
    tuzDeflateDestroy(d);
    tuzDeflateDestroy(nullptr);
    EXPECT_FALSE(tuzDeflateReset(nullptr, nullptr));
    expectError({XERR_ARGUMENT, kDeflate, XDEFLATE_ERROR_ARGUMENT, "reset-deflate", "Deflate encoder is null"});
    EXPECT_FALSE(tuzDeflateDone(nullptr));
    expectError({XERR_ARGUMENT, kDeflate, XDEFLATE_ERROR_ARGUMENT, "query-deflate-done", "Deflate encoder is null"});
    EXPECT_EQ(tuzDeflateOutputSize(nullptr), 0u);
    expectError({XERR_ARGUMENT, kDeflate, XDEFLATE_ERROR_ARGUMENT, "query-deflate-output"});

    EXPECT_FALSE(tuzInflateWrite(nullptr, xbytesview{}, true, nullptr, nullptr));
    expectError({XERR_ARGUMENT, kInflate, XINFLATE_ERROR_ARGUMENT, "write-inflate",
                 "Inflate decoder or input view is invalid"});
    EXPECT_FALSE(tuzInflateReset(nullptr, nullptr));
    expectError({XERR_ARGUMENT, kInflate, XINFLATE_ERROR_ARGUMENT, "reset-inflate", "Inflate decoder is null"});
    EXPECT_FALSE(tuzInflateDone(nullptr));
    expectError({XERR_ARGUMENT, kInflate, XINFLATE_ERROR_ARGUMENT, "query-inflate-done"});
    EXPECT_EQ(tuzInflateOutputSize(nullptr), 0u);
    expectError({XERR_ARGUMENT, kInflate, XINFLATE_ERROR_ARGUMENT, "query-inflate-output"});
    tuzInflateDestroy(nullptr);

    // One-shot forms: bad arguments, and failures that leave the size slot alone.
    size_t n = 1234;
    EXPECT_EQ(tuzDeflateAll(broken, nullptr, &n), nullptr);
    expectError({XERR_ARGUMENT, kDeflate, XDEFLATE_ERROR_ARGUMENT, "deflate-all",
                 "Deflate input view or output length is invalid"});
    EXPECT_EQ(tuzDeflateAll(xbytesview{}, nullptr, nullptr), nullptr);
    expectError({XERR_ARGUMENT, kDeflate, XDEFLATE_ERROR_ARGUMENT, "deflate-all"});
    EXPECT_EQ(tuzInflateAll(broken, nullptr, &n), nullptr);
    expectError({XERR_ARGUMENT, kInflate, XINFLATE_ERROR_ARGUMENT, "inflate-all",
                 "Inflate input view or output length is invalid"});
    EXPECT_EQ(tuzInflateAll(TUZ_BYTES_LITERAL("garbage!"), nullptr, &n), nullptr);
    expectData("DEFLATE stream is corrupt or truncated");
    xdeflateconfig tight = deflateConfig(XDEFLATE_GZIP);
    tight.OutputLimit = 12;
    EXPECT_EQ(tuzDeflateAll(TUZ_BYTES_LITERAL("abc"), &tight, &n), nullptr);
    expectError({XERR_RANGE, kDeflate, XDEFLATE_ERROR_LIMIT, nullptr});
    EXPECT_EQ(n, 1234u);
}

TEST(Compress, CallerErrorSurvivesSuccessAndIsReplacedByFailure)
{
    xinflateconfig gzip = inflateConfig(XINFLATE_GZIP);
    tuzSetErrorInfo(XERR_IO, "test.earlier", 5, "earlier");
    size_t packed = 0, unpacked = 0;
    bytes out = tuzDeflateAll(TUZ_BYTES_LITERAL("keep"), nullptr, &packed);
    ASSERT_NE(out, nullptr);
    expectError({XERR_IO, "test.earlier", 5, nullptr, "earlier"});
    tuzSetErrorInfo(XERR_IO, "test.earlier", 5, "earlier");
    bytes back = tuzInflateAll(xbytesview{out, packed}, &gzip, &unpacked);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back), unpacked), "keep");
    expectError({XERR_IO, "test.earlier", 5, nullptr});
    tuzFree(back);
    tuzSetErrorInfo(XERR_IO, "test.earlier", 5, "earlier");
    EXPECT_EQ(tuzInflateAll(xbytesview{out, packed - 1}, &gzip, &unpacked), nullptr);
    expectData("gzip stream is truncated");
    tuzFree(out);
}

TEST(Compress, EngineMemoryComesFromTheRuntimeHeapAndIsReused)
{
    std::string data = mixedText(50000, 15);
    std::string gz = deflateAll(data, deflateConfig(XDEFLATE_GZIP));
    tuzMemStatsEnable(true);
    tuzMemStatsReset();
    xdeflateconfig dc = deflateConfig(XDEFLATE_GZIP);
    xinflateconfig ic = inflateConfig(XINFLATE_GZIP);
    xdeflate *d = tuzDeflateCreate(&dc);
    xinflate *f = tuzInflateCreate(&ic);
    ASSERT_TRUE(tuzDeflateWrite(d, bv(data), XDEFLATE_FLUSH_FINISH, nullptr, nullptr));
    ASSERT_TRUE(tuzInflateWrite(f, bv(gz), true, nullptr, nullptr));
    xmemstats first;
    tuzMemStatsGet(&first);
    // zlib's state, window, hash chains and pending buffer: more than our own blocks.
    EXPECT_GE(first.MallocCalls + first.CallocCalls, 8u);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(tuzDeflateReset(d, &dc));
        ASSERT_TRUE(tuzInflateReset(f, &ic));
        ASSERT_TRUE(tuzDeflateWrite(d, bv(data), XDEFLATE_FLUSH_FINISH, nullptr, nullptr));
        ASSERT_TRUE(tuzInflateWrite(f, bv(gz), true, nullptr, nullptr));
    }
    xmemstats later;
    tuzMemStatsGet(&later);
    EXPECT_EQ(later.MallocCalls + later.CallocCalls + later.ReallocCalls,
              first.MallocCalls + first.CallocCalls + first.ReallocCalls);
    tuzDeflateDestroy(d);
    tuzInflateDestroy(f);
    tuzMemStatsEnable(false);
}

}  // namespace

// The one-shot inflate sizes its buffer from the gzip trailer or from the
// input. A trailer that lies only changes where the buffer starts: the data
// still decodes and the length check then refuses the member, with no buffer
// left behind.
TEST(Compress, InflateAllIsRightWhateverTheDeclaredSize)
{
    std::string data = mixedText(300000, 21);
    std::string gz = zlibCompress(data, 31);
    struct Case {
        const char *name;
        uint32_t isize;
    } cases[] = {{"true", static_cast<uint32_t>(data.size())},
                 {"small", 10},
                 {"large", static_cast<uint32_t>(gz.size() * 1000)},
                 {"implausible", 0xFFFFFFFFu}};
    xinflateconfig gzip = inflateConfig(XINFLATE_GZIP);
    for (const Case &c : cases) {
        std::string in = gz;
        for (int i = 0; i < 4; ++i)
            in[in.size() - 4 + i] = static_cast<char>(c.isize >> (8 * i));
        size_t n = 0;
        bytes out = tuzInflateAll(bv(in), &gzip, &n);
        if (c.isize == data.size()) {
            ASSERT_NE(out, nullptr) << c.name;
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), data) << c.name;
            EXPECT_EQ(out[n], 0) << c.name;
        } else {
            // The trailer is checked after the data: a wrong length fails.
            EXPECT_EQ(out, nullptr) << c.name;
            tuzClearError();
        }
        tuzFree(out);
    }
    // A zlib stream has no trailer length: large inputs are guessed at.
    std::string big = randomText(9u << 20, 5);
    std::string z = zlibCompress(big, 15, 1);
    size_t n = 0;
    xinflateconfig zlib = inflateConfig(XINFLATE_ZLIB);
    bytes out = tuzInflateAll(bv(z), &zlib, &n);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(n, big.size());
    EXPECT_TRUE(n == big.size() && memcmp(out, big.data(), n) == 0);
    tuzFree(out);
}
