// Inflate with windows below 15 bits: output byte for byte as zlib's for
// every window, wrapper, level and strategy; any split of the input; the
// window's edge exactly; and the same verdict as zlib on hand-made and
// mutated streams, so the decoder's tables refuse what they must.
#include <vector>

#include "compress_test_util.h"

namespace {

constexpr cstr kInflate = "tuz.inflate";

void expectData(cstr operation = "inflate-data")
{
    expectError({XERR_PROTOCOL, kInflate, XINFLATE_ERROR_DATA, operation, "DEFLATE stream is corrupt or truncated"});
}

// A DEFLATE bit writer: values least significant bit first, codes most
// significant bit first.
struct Bits {
    std::string out;
    uint32_t acc = 0, n = 0;
    Bits &put(uint32_t v, uint32_t k)
    {
        acc |= v << n;
        n += k;
        for (; n >= 8; n -= 8, acc >>= 8)
            out += char(acc & 0xFF);
        return *this;
    }
    Bits &code(uint32_t c, uint32_t len)
    {
        while (len--)
            put((c >> len) & 1, 1);
        return *this;
    }
    Bits &align() { return n ? put(0, 8 - n) : *this; }
    std::string bytes() { return align().out; }
};

// A canonical code from its lengths.
struct Huff {
    std::vector<uint8_t> lens;
    std::vector<uint32_t> codes;
    explicit Huff(std::vector<uint8_t> l) : lens(std::move(l)), codes(lens.size())
    {
        uint32_t count[16] = {}, next[16] = {};
        for (auto v : lens)
            if (v)
                ++count[v];
        for (uint32_t b = 1, c = 0; b < 16; ++b)
            next[b] = c = (c + count[b - 1]) << 1;
        for (size_t s = 0; s < lens.size(); ++s)
            if (lens[s])
                codes[s] = next[lens[s]]++;
    }
    void put(Bits &b, uint32_t sym) const { b.code(codes[sym], lens[sym]); }
};

Huff fixedLiterals()
{
    std::vector<uint8_t> l(288, 8);
    std::fill(l.begin() + 144, l.begin() + 256, 9);
    std::fill(l.begin() + 256, l.begin() + 280, 7);
    return Huff(l);
}
Huff fixedDistances() { return Huff(std::vector<uint8_t>(32, 5)); }

// Length and distance codes derived from their extra-bit counts, apart
// from the decoder's tables: code 285 is 258 with no extra bits.
uint32_t lengthExtra(int i) { return i < 8 || i == 28 ? 0 : uint32_t(i - 4) / 4; }
uint32_t lengthBase(int i)
{
    uint32_t base = 3;
    for (int k = 0; k < i; ++k)
        base += 1u << lengthExtra(k);
    return i == 28 ? 258 : base;
}
uint32_t distExtra(int j) { return j < 4 ? 0 : uint32_t(j - 2) / 2; }
uint32_t distBase(int j)
{
    uint32_t base = 1;
    for (int k = 0; k < j; ++k)
        base += 1u << distExtra(k);
    return base;
}

void putMatch(Bits &b, const Huff &lit, const Huff &dist, uint32_t len, uint32_t d)
{
    int i = 28;
    while (lengthBase(i) > len || (i == 28 && len != 258))
        --i;
    lit.put(b, 257 + i);
    b.put(len - lengthBase(i), lengthExtra(i));
    int j = 29;
    while (distBase(j) > d)
        --j;
    dist.put(b, j);
    b.put(d - distBase(j), distExtra(j));
}

// A dynamic block header sending its code lengths plainly: the code-length
// code gives each of 0..15 four bits (so length v is written as v itself).
void dynamicHeader(Bits &b, bool last, const Huff &lit, const Huff &dist)
{
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    b.put(last, 1).put(2, 2).put(uint32_t(lit.lens.size() - 257), 5).put(uint32_t(dist.lens.size() - 1), 5).put(15, 4);
    for (uint8_t s : order)
        b.put(s < 16 ? 4 : 0, 3);
    for (auto *h : {&lit, &dist})
        for (uint8_t v : h->lens)
            b.code(v, 4);
}

std::vector<uint8_t> lengths(size_t n, std::initializer_list<std::pair<uint32_t, uint8_t>> set)
{
    std::vector<uint8_t> l(n, 0);
    for (auto [sym, len] : set)
        l[sym] = len;
    return l;
}

// A fixed block of `literals`, one match and `tail` (which keeps the match
// away from the input's end, where decoding goes byte-wise).
std::string fixedWithMatch(const std::string &literals, uint32_t len, uint32_t distance, const std::string &tail = "")
{
    Huff lit = fixedLiterals(), dist = fixedDistances();
    Bits b;
    b.put(1, 1).put(1, 2);
    for (char c : literals)
        lit.put(b, uint8_t(c));
    putMatch(b, lit, dist, len, distance);
    for (char c : tail)
        lit.put(b, uint8_t(c));
    lit.put(b, 256);
    return b.bytes();
}

std::string expand(const std::string &literals, uint32_t len, uint32_t distance, const std::string &tail = "")
{
    std::string s = literals;
    for (uint32_t i = 0; i < len; ++i)
        s += s[s.size() - distance];
    return s + tail;
}

// zlib's deflate cannot make 8-bit streams (it widens them to 9); ours can.
std::string compressAt(const std::string &data, int bits, xinflateformat format, int level, int strategy)
{
    if (bits > 8)
        return zlibCompress(data, format == XINFLATE_RAW ? -bits : format == XINFLATE_GZIP ? bits + 16 : bits, level,
                            strategy);
    const xdeflateformat out = format == XINFLATE_RAW    ? XDEFLATE_RAW
                               : format == XINFLATE_GZIP ? XDEFLATE_GZIP
                                                         : XDEFLATE_ZLIB;
    return deflateAll(data, deflateConfig(out, level, 8, xdeflatestrategy(strategy)));
}

// Runs of every period up to 20 (short-distance copies), text and noise.
std::string periodic(size_t n)
{
    std::string s;
    for (uint32_t period = 1; s.size() < n; period = period % 20 + 1) {
        std::string unit = randomText(period, period);
        for (int i = 0; i < 300 / int(period) + 3; ++i)
            s += unit;
    }
    s.resize(n);
    return s;
}

TEST(InflateWindow, MatchesZlibForEveryWindowWrapperAndStrategy)
{
    const std::string datasets[] = {mixedText(100000, 31), randomText(40000, 32), periodic(30000)};
    const struct {
        int level, strategy;
    } settings[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_DEFAULT_STRATEGY}, {6, Z_DEFAULT_STRATEGY}, {9, Z_DEFAULT_STRATEGY},
                    {6, Z_FIXED},            {6, Z_RLE},              {6, Z_HUFFMAN_ONLY}};
    for (int bits = 8; bits < 15; ++bits)
        for (auto format : {XINFLATE_RAW, XINFLATE_ZLIB, XINFLATE_GZIP})
            for (auto s : settings)
                for (const std::string &data : datasets) {
                    SCOPED_TRACE(testing::Message() << "bits " << bits << " format " << format << " level "
                                                    << s.level << " strategy " << s.strategy << " size " << data.size());
                    const std::string packed = compressAt(data, bits, format, s.level, s.strategy);
                    for (size_t step : {size_t(1000), packed.size()}) {
                        Inflated r = inflatePieces(packed, inflateConfig(format, bits), step);
                        ASSERT_TRUE(r.ok && r.done) << step;
                        ASSERT_EQ(r.out, data) << step;
                    }
                }
}

// Two writes split at every byte, then one byte at a time, over streams of
// stored, fixed and dynamic blocks and an empty flush block; the gzip form
// has two members, so bytes after each member's end go back to the reader.
TEST(InflateWindow, AnySplitOfTheInputGivesTheSameOutput)
{
    const std::string data = mixedText(1500, 33) + periodic(400);
    for (auto format : {XINFLATE_RAW, XINFLATE_ZLIB, XINFLATE_GZIP}) {
        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, 0, Z_DEFLATED, format == XINFLATE_RAW ? -9 : format == XINFLATE_GZIP ? 25 : 9, 8,
                               Z_DEFAULT_STRATEGY),
                  Z_OK);
        std::string packed(4096, '\0');
        z.next_out = reinterpret_cast<Bytef *>(packed.data());
        z.avail_out = uInt(packed.size());
        auto feed = [&](size_t from, size_t to, int flush) {
            z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data() + from));
            z.avail_in = uInt(to - from);
            ASSERT_NE(deflate(&z, flush), Z_STREAM_ERROR);
        };
        feed(0, 300, Z_BLOCK); // stored
        ASSERT_EQ(deflateParams(&z, 6, Z_FIXED), Z_OK);
        feed(300, 800, Z_SYNC_FLUSH);
        ASSERT_EQ(deflateParams(&z, 9, Z_DEFAULT_STRATEGY), Z_OK);
        feed(800, data.size(), Z_FINISH);
        packed.resize(z.total_out);
        deflateEnd(&z);
        std::string expected = data;
        if (format == XINFLATE_GZIP) {
            packed += zlibCompress("tail", 25);
            expected += "tail";
        }
        std::string check;
        ASSERT_TRUE(format == XINFLATE_GZIP || zlibInflate(packed, format == XINFLATE_RAW ? -15 : 15, check));
        for (size_t cut = 0; cut < packed.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << "format " << format << " cut " << cut);
            xinflateconfig c = inflateConfig(format, 9);
            xinflate *f = tuzInflateCreate(&c);
            std::string out;
            const xbytesview all = bv(packed);
            ASSERT_TRUE(tuzInflateWrite(f, xbytesview{all.Data, cut}, false, appendTo, &out));
            ASSERT_TRUE(tuzInflateWrite(f, xbytesview{all.Data + cut, all.Size - cut}, true, appendTo, &out));
            EXPECT_TRUE(tuzInflateDone(f));
            EXPECT_EQ(out, expected);
            tuzInflateDestroy(f);
        }
        Inflated bytewise = inflatePieces(packed, inflateConfig(format, 9), 1);
        EXPECT_TRUE(bytewise.ok && bytewise.done);
        EXPECT_EQ(bytewise.out, expected);
    }
}

// A match exactly 2^bits back is taken and one a byte farther refused, in
// the bulk loop (whole input) and the byte-wise path (one byte per write),
// though a 15-bit decoder takes both; so is one farther back than the output.
TEST(InflateWindow, DistancesAtAndBeyondTheWindow)
{
    for (int bits : {8, 9, 11, 14}) {
        const uint32_t w = 1u << bits;
        const std::string literals = randomText(w + 40, uint32_t(bits));
        const struct {
            uint32_t distance;
            bool ok;
        } cases[] = {{w, true}, {w - 1, true}, {w + 1, false}, {w + 40, false}};
        for (auto c : cases) {
            const std::string tail(40, 't');
            const std::string stream = fixedWithMatch(literals, 258, c.distance, tail),
                              expected = expand(literals, 258, c.distance, tail);
            std::string wide;
            ASSERT_TRUE(zlibInflate(stream, -15, wide));
            ASSERT_EQ(wide, expected);
            for (size_t step : {size_t(1), stream.size()}) {
                SCOPED_TRACE(testing::Message() << "bits " << bits << " distance " << c.distance << " step " << step);
                Inflated r = inflatePieces(stream, inflateConfig(XINFLATE_RAW, bits), step);
                EXPECT_EQ(r.ok, c.ok);
                if (c.ok) {
                    EXPECT_EQ(r.out, expected);
                } else {
                    expectData();
                    EXPECT_EQ(r.out, literals); // everything before the match
                }
            }
        }
        // Within the window but before the first byte.
        Inflated early = inflatePieces(fixedWithMatch("abc", 3, 4), inflateConfig(XINFLATE_RAW, bits), 100);
        EXPECT_FALSE(early.ok);
        expectData();
    }
}

// Hand-made streams: ours (9-bit window) and zlib's (15) agree on each.
TEST(InflateWindow, RefusesWhatZlibRefuses)
{
    const Huff fl = fixedLiterals();
    auto stored = [](uint16_t len, uint16_t nlen, const std::string &body) {
        Bits b;
        b.put(1, 1).put(0, 2).align().put(len, 16).put(nlen, 16);
        return b.bytes() + body;
    };
    auto dynamic = [](const Huff &lit, const Huff &dist, auto body) {
        Bits b;
        dynamicHeader(b, true, lit, dist);
        body(b);
        return b.bytes();
    };
    // 'a' one bit, end and length 3 two bits each.
    const Huff lit3(lengths(258, {{'a', 1}, {256, 2}, {257, 2}}));
    const Huff oneDistance(lengths(1, {{0, 1}})), noDistance(lengths(1, {}));
    const struct {
        const char *name;
        std::string stream;
        bool ok;
        std::string out;
    } cases[] = {
        {"reserved block type", Bits().put(1, 1).put(3, 2).bytes(), false, ""},
        {"stored", stored(3, 0xFFFC, "abc"), true, "abc"},
        {"stored length check", stored(3, 3, "abc"), false, ""},
        {"stored, cut", stored(3, 0xFFFC, "ab"), false, ""},
        {"too many literal codes", Bits().put(1, 1).put(2, 2).put(30, 5).put(0, 5).put(0, 4).bytes() + "\0\0\0", false,
         ""},
        {"too many distance codes", Bits().put(1, 1).put(2, 2).put(0, 5).put(30, 5).put(0, 4).bytes() + "\0\0\0", false,
         ""},
        {"over-subscribed length code", Bits().put(1, 1).put(2, 2).put(0, 10).put(0, 4).put(0x249, 12).bytes() + "\0\0",
         false, ""},
        {"incomplete length code",
         Bits().put(1, 1).put(2, 2).put(0, 10).put(0, 4).put(0, 9).put(1, 3).put(0, 32).bytes(), false, ""},
        {"repeat with no length before it",
         Bits().put(1, 1).put(2, 2).put(0, 10).put(0, 4).put(1, 3).put(0, 6).put(1, 3).code(1, 1).put(0, 2).bytes(),
         false, ""},
        {"no end-of-block code", dynamic(Huff(lengths(258, {{'a', 1}, {257, 1}})), oneDistance, [](Bits &) {}), false,
         ""},
        {"incomplete literal code", dynamic(Huff(lengths(257, {{'a', 1}, {256, 2}})), oneDistance,
                                            [](Bits &b) { b.code(0, 1).code(2, 2); }),
         false, ""},
        {"one distance code of one bit", dynamic(lit3, oneDistance,
                                                 [&](Bits &b) {
                                                     lit3.put(b, 'a');
                                                     putMatch(b, lit3, oneDistance, 3, 1);
                                                     lit3.put(b, 256);
                                                 }),
         true, "aaaa"},
        {"no distance codes, no matches", dynamic(lit3, noDistance,
                                                  [&](Bits &b) {
                                                      lit3.put(b, 'a');
                                                      lit3.put(b, 256);
                                                  }),
         true, "a"},
        {"a match with no distance codes", dynamic(lit3, noDistance,
                                                   [&](Bits &b) {
                                                       lit3.put(b, 'a');
                                                       lit3.put(b, 257);
                                                       b.put(0, 8);
                                                   }),
         false, ""},
        {"distance symbol 30", Bits().put(1, 1).put(1, 2).code(fl.codes['a'], 8).code(fl.codes[257], 7).code(30, 5).put(0, 16).bytes(),
         false, ""},
        {"length symbol 286", Bits().put(1, 1).put(1, 2).code(fl.codes[286], 8).put(0, 16).bytes(), false, ""},
        {"length 258 as 227 plus 31", Bits().put(1, 1).put(1, 2).code(fl.codes['x'], 8).code(fl.codes[284], 8).put(31, 5).code(0, 5).code(fl.codes[256], 7).bytes(),
         true, std::string(259, 'x')},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string zout;
        EXPECT_EQ(zlibInflate(c.stream, -15, zout), c.ok);
        for (size_t step : {size_t(1), c.stream.size() + 1}) {
            Inflated r = inflatePieces(c.stream, inflateConfig(XINFLATE_RAW, 9), step);
            EXPECT_EQ(r.ok, c.ok) << step;
            if (c.ok) {
                EXPECT_EQ(r.out, c.out) << step;
            } else {
                expectData();
            }
            tuzClearError();
        }
    }
}

TEST(InflateWindow, ZlibWrapperHeaderAndTrailer)
{
    const std::string data = mixedText(3000, 34);
    const std::string at12 = zlibCompress(data, 12);
    EXPECT_EQ(inflatePieces(at12, inflateConfig(XINFLATE_ZLIB, 12), 100).out, data);
    EXPECT_EQ(inflatePieces(at12, inflateConfig(XINFLATE_ZLIB, 14), 100).out, data);
    // A header asking for more window than the decoder has, a preset
    // dictionary, a wrong check, a wrong Adler-32: all refused.
    std::string dict = at12;
    dict[1] = char(uint8_t(dict[1]) | 0x20);
    dict[1] = char(uint8_t(dict[1]) - ((uint8_t(dict[0]) << 8 | uint8_t(dict[1])) % 31));
    std::string check = at12, adler = at12;
    check[1] = char(check[1] ^ 1);
    adler.back() = char(adler.back() ^ 1);
    for (const std::string *bad : {&dict, &check, &adler}) {
        EXPECT_FALSE(inflatePieces(*bad, inflateConfig(XINFLATE_ZLIB, 12), 7).ok);
        expectData();
    }
    EXPECT_FALSE(inflatePieces(at12, inflateConfig(XINFLATE_ZLIB, 11), 100).ok);
    expectData();
    // HTTP deflate takes the wrapper from the first two bytes here too.
    EXPECT_EQ(inflatePieces(at12, inflateConfig(XINFLATE_DEFLATE, 12), 1).out, data);
    EXPECT_EQ(inflatePieces(zlibCompress(data, -12), inflateConfig(XINFLATE_DEFLATE, 12), 1).out, data);
}

// Streams with bits flipped or cut: whenever zlib's output stays within
// the 14-bit window (so its looser check cannot matter), ours takes the
// same streams and makes the same bytes.
TEST(InflateWindow, MutatedStreamsAgreeWithZlib)
{
    std::mt19937 rng(35);
    const std::string data = mixedText(6000, 36);
    const std::string bases[] = {zlibCompress(data, -14), zlibCompress(data, -14, 6, Z_FIXED),
                                 zlibCompress(periodic(5000), -14, 9)};
    size_t compared = 0, accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string s = bases[round % 3];
        const int flips = 1 + int(rng() % 3);
        for (int i = 0; i < flips; ++i) {
            size_t at = rng() % std::min<size_t>(s.size(), round % 2 ? 80 : s.size()); // often in the header
            s[at] = char(s[at] ^ (1 << (rng() % 8)));
        }
        if (rng() % 4 == 0)
            s.resize(rng() % s.size());
        std::string zout;
        const bool zok = zlibInflate(s, -15, zout);
        if (zout.size() > 16384)
            continue;
        ++compared;
        accepted += zok;
        Inflated r = inflatePieces(s, inflateConfig(XINFLATE_RAW, 14), round % 5 ? s.size() + 1 : 3);
        ASSERT_EQ(r.ok, zok) << round;
        if (zok) {
            ASSERT_EQ(r.out, zout) << round;
        }
        tuzClearError();
    }
    EXPECT_GT(compared, 1000u);
    EXPECT_GT(accepted, 10u);
}

}  // namespace
