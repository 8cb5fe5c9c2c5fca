// Content decoding: pass-through, layers removed last-applied first, unknown
// codings, the layer and output limits (a gzip bomb under the safe
// configuration), failures of layers and of the sink, re-entry, handles and
// reuse of the inflaters across messages.
#include <tuz/http_decode.h>
#include <tuz/memory_stats.h>

#include "http_test_util.h"
#include "tuz/compress/compress_test_util.h"

namespace {

constexpr cstr kDomain = "tuz.http.decode";

std::string gzipOf(const std::string &s) { return zlibCompress(s, 31); }

// Runs one message: the body in pieces of `step` bytes, the last write final.
struct Decoded {
    bool ok = true;
    std::string out;
    std::vector<const uint8_t *> pointers;
};

bool record(xbytesview piece, ptr p)
{
    auto *d = static_cast<Decoded *>(p);
    d->out.append(reinterpret_cast<const char *>(piece.Data), piece.Size);
    d->pointers.push_back(piece.Data);
    return true;
}

Decoded decodeWith(rimodecode *d, const std::string &body, size_t step)
{
    Decoded r;
    size_t at = 0;
    do {
        size_t n = std::min(step, body.size() - at);
        r.ok = tuzHttpDecodeWrite(d, xbytesview{bv(body).Data + at, n}, at + n == body.size(), record, &r);
        at += n;
    } while (r.ok && at < body.size());
    return r;
}

TEST(HttpDecode, IdentityPassesThroughUncopied)
{
    std::string body = "plain body";
    for (const Fields &f : {Fields{{"Host", "h"}}, Fields{{"Content-Encoding", "identity"}},
                            Fields{{"Content-Encoding", "Identity, identity"}}}) {
        rimodecode *d = tuzHttpDecodeCreate(f.data(), f.size(), nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(tuzHttpDecodeMode(d), RIMO_DECODE_IDENTITY);
        Decoded r = decodeWith(d, body, 4);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.out, body);
        EXPECT_EQ(r.pointers, (std::vector<const uint8_t *>{bv(body).Data, bv(body).Data + 4, bv(body).Data + 8}));
        EXPECT_TRUE(tuzHttpDecodeDone(d));
        EXPECT_EQ(tuzHttpDecodeInputSize(d), body.size());
        EXPECT_EQ(tuzHttpDecodeOutputSize(d), body.size());
        tuzHttpDecodeDestroy(d);
    }
}

TEST(HttpDecode, LayersComeOffLastAppliedFirst)
{
    std::string data = mixedText(60000, 21);
    const struct {
        Fields fields;
        std::string body;
    } cases[] = {
        {Fields{{"Content-Encoding", "gzip"}}, gzipOf(data)},
        {Fields{{"Content-Encoding", "x-gzip"}}, gzipOf(data)},
        {Fields{{"Content-Encoding", "deflate"}}, zlibCompress(data, 15)},
        {Fields{{"Content-Encoding", "deflate"}}, zlibCompress(data, -15)},
        {Fields{{"Content-Encoding", "deflate, gzip"}}, gzipOf(zlibCompress(data, 15))},
        {Fields{{"Content-Encoding", "gzip"}, {"Content-Encoding", "identity, deflate"}},
         zlibCompress(gzipOf(data), -12)},
        {Fields{{"content-encoding", "gzip, gzip, gzip, gzip"}}, gzipOf(gzipOf(gzipOf(gzipOf(data))))},
    };
    for (auto &c : cases)
        for (size_t step : {size_t(1), size_t(1000), c.body.size()}) {
            SCOPED_TRACE(text(c.fields.f.back().Value) + " step " + std::to_string(step));
            rimodecode *d = tuzHttpDecodeCreate(c.fields.data(), c.fields.size(), nullptr);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(tuzHttpDecodeMode(d), RIMO_DECODE_CONTENT);
            Decoded r = decodeWith(d, c.body, step);
            EXPECT_TRUE(r.ok);
            EXPECT_EQ(r.out, data);
            EXPECT_TRUE(tuzHttpDecodeDone(d));
            EXPECT_EQ(tuzHttpDecodeInputSize(d), c.body.size());
            EXPECT_EQ(tuzHttpDecodeOutputSize(d), data.size());
            tuzHttpDecodeDestroy(d);
        }

    // A gzip body is done only after the final write.
    Fields g{{"Content-Encoding", "gzip"}};
    std::string body = gzipOf(data);
    rimodecode *d = tuzHttpDecodeCreate(g.data(), g.size(), nullptr);
    Decoded r;
    ASSERT_TRUE(tuzHttpDecodeWrite(d, xbytesview{bv(body).Data, 100}, false, record, &r));
    ASSERT_TRUE(tuzHttpDecodeWrite(d, xbytesview{bv(body).Data + 100, body.size() - 100}, false, record, &r));
    EXPECT_EQ(r.out, data);
    EXPECT_FALSE(tuzHttpDecodeDone(d));
    ASSERT_TRUE(tuzHttpDecodeWrite(d, xbytesview{}, true, record, &r));
    EXPECT_TRUE(tuzHttpDecodeDone(d));
    tuzHttpDecodeDestroy(d);

    // A zlib body ends by itself; the body's end may still follow it.
    Fields z{{"Content-Encoding", "deflate"}, {"Content-Encoding", "deflate"}};
    body = zlibCompress(zlibCompress(data, 15), 15);
    d = tuzHttpDecodeCreate(z.data(), z.size(), nullptr);
    r = Decoded{};
    ASSERT_TRUE(tuzHttpDecodeWrite(d, bv(body), false, record, &r));
    ASSERT_TRUE(tuzHttpDecodeWrite(d, xbytesview{}, true, record, &r));
    EXPECT_EQ(r.out, data);
    EXPECT_TRUE(tuzHttpDecodeDone(d));
    tuzHttpDecodeDestroy(d);

    // Sixteen layers when allowed.
    rimodecodeconfig c;
    tuzHttpDecodeConfigInit(&c);
    c.MaxCodings = RIMO_CONTENT_CODINGS_MAX;
    std::string value = "gzip", nested = gzipOf("deep");
    for (int i = 1; i < RIMO_CONTENT_CODINGS_MAX; ++i) {
        value += ", gzip";
        nested = gzipOf(nested);
    }
    Fields many{{"Content-Encoding", value.c_str()}};
    d = tuzHttpDecodeCreate(many.data(), many.size(), &c);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(decodeWith(d, nested, 7).out, "deep");
    EXPECT_TRUE(tuzHttpDecodeDone(d));
    tuzHttpDecodeDestroy(d);
}

TEST(HttpDecode, PreparationRefusals)
{
    Fields br{{"Content-Encoding", "gzip, br"}};
    EXPECT_EQ(tuzHttpDecodeCreate(br.data(), br.size(), nullptr), nullptr);
    expectError({XERR_UNSUPPORTED, kDomain, RIMO_DECODE_ERROR_UNSUPPORTED, "create-http-decode",
                 "Content-Encoding contains an unsupported coding"});
    // With ALLOW_RAW the representation passes whole and uncopied.
    rimodecodeconfig raw;
    tuzHttpDecodeConfigInit(&raw);
    raw.Flags = RIMO_DECODE_ALLOW_RAW;
    rimodecode *d = tuzHttpDecodeCreate(br.data(), br.size(), &raw);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(tuzHttpDecodeMode(d), RIMO_DECODE_RAW);
    std::string body = "\x1f\x8b not really";
    Decoded r = decodeWith(d, body, body.size());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, body);
    EXPECT_EQ(r.pointers.front(), bv(body).Data);
    tuzHttpDecodeDestroy(d);

    Fields five{{"Content-Encoding", "gzip, identity"}, {"Content-Encoding", "deflate, gzip, gzip"}};
    EXPECT_EQ(tuzHttpDecodeCreate(five.data(), five.size(), nullptr), nullptr);
    expectError({XERR_RANGE, kDomain, RIMO_DECODE_ERROR_LIMIT, "create-http-decode",
                 "Content-Encoding has too many coding layers"});

    Fields syntax{{"Content-Encoding", "gzip;q=1"}};
    EXPECT_EQ(tuzHttpDecodeCreate(syntax.data(), syntax.size(), nullptr), nullptr);
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorKind(tuzErrorCause(e)), XERR_VALUE);
    expectError({XERR_PROTOCOL, kDomain, RIMO_DECODE_ERROR_CONTENT_ENCODING, "create-http-decode",
                 "Content-Encoding syntax is invalid"});

    rimodecodeconfig base;
    tuzHttpDecodeConfigInit(&base);
    EXPECT_EQ(base.OutputLimit, RIMO_DECODE_OUTPUT_UNLIMITED);
    EXPECT_EQ(base.GzipHeaderLimit, 65536u);
    EXPECT_EQ(base.MaxCodings, uint32(RIMO_CONTENT_CODINGS_DEFAULT));
    EXPECT_EQ(base.Flags, 0u);
    rimodecodeconfig safe;
    tuzHttpDecodeConfigInitSafe(&safe);
    EXPECT_EQ(safe.OutputLimit, 16ull << 20);
    EXPECT_EQ(safe.MaxCodings, base.MaxCodings);
    struct Bad {
        uint32 header, codings, flags;
    } bad[] = {{9, 4, 0}, {10, 0, 0}, {10, 17, 0}, {10, 4, 2}};
    for (auto b : bad) {
        rimodecodeconfig c = base;
        c.GzipHeaderLimit = b.header;
        c.MaxCodings = b.codings;
        c.Flags = b.flags;
        EXPECT_EQ(tuzHttpDecodeCreate(nullptr, 0, &c), nullptr);
        expectError(
            {XERR_VALUE, kDomain, RIMO_DECODE_ERROR_CONFIG, "create-http-decode", "HTTP decode config is invalid"});
    }
    tuzHttpDecodeConfigInitSafe(nullptr);
    expectError({XERR_ARGUMENT, kDomain, RIMO_DECODE_ERROR_ARGUMENT, "initialize-http-decode-config",
                 "HTTP decode config is null"});
    EXPECT_EQ(tuzHttpDecodeCreate(nullptr, 0, reinterpret_cast<const rimodecodeconfig *>(UINTPTR_MAX - 4)), nullptr);
    expectError({XERR_ARGUMENT, kDomain, RIMO_DECODE_ERROR_ARGUMENT, "create-http-decode",
                 "HTTP decode config range is invalid"});
}

// A valid gzip member of `total` zeros (a multiple of 1 MiB) in about a
// thousandth of the size: one compressed MiB of zeros after zeros repeats.
std::string zerosGzip(uint64_t total)
{
    const uInt mib = 1 << 20;
    std::string zeros(mib, '\0'), out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    auto run = [&](uInt n, int flush) {
        std::string piece(mib, '\0');
        z.next_in = reinterpret_cast<Bytef *>(zeros.data());
        z.avail_in = n;
        z.next_out = reinterpret_cast<Bytef *>(piece.data());
        z.avail_out = mib;
        deflate(&z, flush);
        piece.resize(mib - z.avail_out);
        return piece;
    };
    out += run(mib, Z_SYNC_FLUSH);
    std::string again = run(mib, Z_SYNC_FLUSH);
    for (uint64_t i = 1; i < total / mib; ++i)
        out += again;
    out += run(0, Z_FINISH);
    deflateEnd(&z);
    uLong mibCrc = crc32(0, reinterpret_cast<const Bytef *>(zeros.data()), mib), crc = 0;
    for (uint64_t i = 0; i < total / mib; ++i)
        crc = crc32_combine(crc, mibCrc, mib);
    for (uint32_t v : {uint32_t(crc), uint32_t(total)})
        for (int i = 0; i < 4; ++i)
            out += char(v >> (8 * i));
    return out;
}

TEST(HttpDecode, SafeConfigurationStopsAGzipBomb)
{
    // The builder is sound: zlib reads a smaller one back whole.
    std::string small = zerosGzip(8 << 20), back;
    ASSERT_TRUE(zlibInflate(small, 31, back));
    EXPECT_EQ(back, std::string(8 << 20, '\0'));

    std::string bomb = zerosGzip(uint64_t(1) << 30);
    EXPECT_LT(bomb.size(), size_t(2) << 20);
    Fields g{{"Content-Encoding", "gzip"}};
    rimodecodeconfig safe;
    tuzHttpDecodeConfigInitSafe(&safe);
    rimodecode *d = tuzHttpDecodeCreate(g.data(), g.size(), &safe);
    size_t at = 0;
    bool ok = true;
    while (ok && at < bomb.size()) {
        size_t n = std::min<size_t>(65536, bomb.size() - at);
        ok = tuzHttpDecodeWrite(d, xbytesview{bv(bomb).Data + at, n}, at + n == bomb.size(), nullptr, nullptr);
        at += n;
    }
    EXPECT_FALSE(ok);
    expectError(
        {XERR_RANGE, "tuz.inflate", XINFLATE_ERROR_LIMIT, nullptr, "Inflate output exceeds its configured limit"});
    EXPECT_LT(at, size_t(64) << 10 << 1); // stopped within the first pieces of the body
    EXPECT_LE(tuzHttpDecodeOutputSize(d), RIMO_DECODE_OUTPUT_SAFE_DEFAULT);
    EXPECT_GT(tuzHttpDecodeOutputSize(d), RIMO_DECODE_OUTPUT_SAFE_DEFAULT - 65536);
    EXPECT_FALSE(tuzHttpDecodeDone(d));
    tuzHttpDecodeDestroy(d);

    // The sink's own limit guards pass-through bodies too.
    rimodecodeconfig five;
    tuzHttpDecodeConfigInit(&five);
    five.OutputLimit = 5;
    d = tuzHttpDecodeCreate(nullptr, 0, &five);
    Decoded r = decodeWith(d, "123456", 6);
    EXPECT_FALSE(r.ok);
    expectError({XERR_RANGE, kDomain, RIMO_DECODE_ERROR_LIMIT, "write-http-decode-output",
                 "HTTP decoded body exceeds its configured limit"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tuzHttpDecodeOutputSize(d), 0u);
    tuzHttpDecodeDestroy(d);
}

TEST(HttpDecode, LayerFailuresKeepTheInflaterError)
{
    std::string data = mixedText(20000, 22), inner = zlibCompress(data, -15);
    Fields two{{"Content-Encoding", "deflate, gzip"}};
    const struct {
        std::string body;
        cstr message;
    } cases[] = {
        {gzipOf(inner + "junk"), "DEFLATE stream contains trailing data"},
        {gzipOf(inner.substr(0, inner.size() / 2)), "DEFLATE stream is corrupt or truncated"},
        {gzipOf(inner).substr(0, 200), "DEFLATE stream is corrupt or truncated"},
        {gzipOf(inner) + "x", "gzip stream is truncated"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.message);
        rimodecode *d = tuzHttpDecodeCreate(two.data(), two.size(), nullptr);
        Decoded r = decodeWith(d, c.body, 333);
        EXPECT_FALSE(r.ok);
        expectError({XERR_PROTOCOL, "tuz.inflate", XINFLATE_ERROR_DATA, nullptr, c.message});
        EXPECT_FALSE(tuzHttpDecodeDone(d));
        EXPECT_FALSE(tuzHttpDecodeWrite(d, xbytesview{}, true, nullptr, nullptr));
        expectError({XERR_STATE, kDomain, RIMO_DECODE_ERROR_STATE, "write-http-decode",
                     "HTTP decoder is busy or already terminal"});
        tuzHttpDecodeDestroy(d);
    }
}

struct Callback {
    rimodecode *d = nullptr;
    int mode = 0; // 0 stop, 1 stop with own error, 2 re-enter
};

bool misbehave(xbytesview piece, ptr p)
{
    auto *c = static_cast<Callback *>(p);
    if (c->mode == 2) {
        EXPECT_FALSE(tuzHttpDecodeReset(c->d, nullptr, 0, nullptr));
        expectError({XERR_STATE, kDomain, RIMO_DECODE_ERROR_STATE, "reset-http-decode",
                     "HTTP decoder cannot reset from its output callback"});
        EXPECT_FALSE(tuzHttpDecodeWrite(c->d, piece, false, nullptr, nullptr));
        expectError({XERR_STATE, kDomain, RIMO_DECODE_ERROR_STATE, "write-http-decode", nullptr});
        tuzHttpDecodeDestroy(c->d);
        expectError({XERR_STATE, kDomain, RIMO_DECODE_ERROR_STATE, "destroy-http-decode",
                     "HTTP decoder cannot be destroyed from its output callback"});
        return true;
    }
    if (c->mode == 1)
        tuzSetErrorInfo(XERR_IO, "test.sink", 3, "sink full");
    return false;
}

TEST(HttpDecode, CallbacksAndReentry)
{
    Fields g{{"Content-Encoding", "gzip"}};
    std::string body = gzipOf("some content");
    for (int mode : {0, 1, 2}) {
        Callback c;
        c.d = tuzHttpDecodeCreate(g.data(), g.size(), nullptr);
        c.mode = mode;
        bool ok = tuzHttpDecodeWrite(c.d, bv(body), true, misbehave, &c);
        EXPECT_EQ(ok, mode == 2);
        if (mode == 0)
            expectError({XERR_CANCELLED, kDomain, RIMO_DECODE_ERROR_OUTPUT, "write-http-decode-output",
                         "HTTP decode output callback stopped decoding"});
        if (mode == 1)
            expectError({XERR_IO, "test.sink", 3, nullptr, "sink full"});
        EXPECT_EQ(tuzHttpDecodeDone(c.d), mode == 2);
        tuzHttpDecodeDestroy(c.d);
    }
}

TEST(HttpDecode, HandlesAndInput)
{
    EXPECT_FALSE(tuzHttpDecodeWrite(nullptr, xbytesview{}, true, nullptr, nullptr));
    expectError(
        {XERR_ARGUMENT, kDomain, RIMO_DECODE_ERROR_ARGUMENT, "write-http-decode", "HTTP decoder range is invalid"});
    uint64_t notADecoder[64] = {};
    auto *fake = reinterpret_cast<rimodecode *>(notADecoder);
    EXPECT_EQ(tuzHttpDecodeMode(fake), RIMO_DECODE_IDENTITY);
    expectError({XERR_ARGUMENT, kDomain, RIMO_DECODE_ERROR_ARGUMENT, "query-http-decode-mode",
                 "HTTP decoder range is invalid"});
    EXPECT_FALSE(tuzHttpDecodeDone(fake));
    expectError({XERR_ARGUMENT, kDomain, RIMO_DECODE_ERROR_ARGUMENT, "query-http-decode-done", nullptr});
    EXPECT_EQ(tuzHttpDecodeInputSize(fake), 0u);
    expectError({XERR_ARGUMENT, kDomain, RIMO_DECODE_ERROR_ARGUMENT, "query-http-decode-input", nullptr});
    EXPECT_EQ(tuzHttpDecodeOutputSize(fake), 0u);
    expectError({XERR_ARGUMENT, kDomain, RIMO_DECODE_ERROR_ARGUMENT, "query-http-decode-output", nullptr});
    EXPECT_FALSE(tuzHttpDecodeReset(fake, nullptr, 0, nullptr));
    expectError({XERR_ARGUMENT, kDomain, RIMO_DECODE_ERROR_ARGUMENT, "reset-http-decode", nullptr});
    tuzHttpDecodeDestroy(fake);
    expectError({XERR_ARGUMENT, kDomain, RIMO_DECODE_ERROR_ARGUMENT, "destroy-http-decode", nullptr});
    tuzHttpDecodeDestroy(nullptr);
    expectNoError();

    // A broken input view fails the decoder.
    rimodecode *d = tuzHttpDecodeCreate(nullptr, 0, nullptr);
    EXPECT_FALSE(tuzHttpDecodeWrite(d, xbytesview{nullptr, 3}, false, nullptr, nullptr));
    expectError({XERR_ARGUMENT, kDomain, RIMO_DECODE_ERROR_ARGUMENT, "write-http-decode",
                 "HTTP decode input range is invalid"});
    EXPECT_FALSE(tuzHttpDecodeWrite(d, xbytesview{}, true, nullptr, nullptr));
    expectError({XERR_STATE, kDomain, RIMO_DECODE_ERROR_STATE, nullptr});
    tuzHttpDecodeDestroy(d);
}

TEST(HttpDecode, ResetServesTheNextMessageWithTheSameInflaters)
{
    std::string data = mixedText(30000, 23);
    Fields two{{"Content-Encoding", "deflate, gzip"}}, one{{"Content-Encoding", "gzip"}}, none{};
    std::string twoBody = gzipOf(zlibCompress(data, 15)), oneBody = gzipOf(data);
    rimodecode *d = tuzHttpDecodeCreate(two.data(), two.size(), nullptr);
    EXPECT_EQ(decodeWith(d, twoBody, 4096).out, data);
    // Done: the next write is refused until a reset.
    EXPECT_FALSE(tuzHttpDecodeWrite(d, bv(twoBody), true, nullptr, nullptr));
    expectError({XERR_STATE, kDomain, RIMO_DECODE_ERROR_STATE, nullptr});
    // A refused reset leaves the decoder as it was.
    Fields br{{"Content-Encoding", "br"}};
    EXPECT_FALSE(tuzHttpDecodeReset(d, br.data(), br.size(), nullptr));
    expectError({XERR_UNSUPPORTED, kDomain, RIMO_DECODE_ERROR_UNSUPPORTED, "reset-http-decode", nullptr});
    EXPECT_TRUE(tuzHttpDecodeDone(d));
    EXPECT_EQ(tuzHttpDecodeMode(d), RIMO_DECODE_CONTENT);

    tuzMemStatsEnable(true);
    tuzMemStatsReset();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(tuzHttpDecodeReset(d, one.data(), one.size(), nullptr));
        EXPECT_EQ(tuzHttpDecodeInputSize(d), 0u);
        EXPECT_EQ(decodeWith(d, oneBody, 999).out, data);
        ASSERT_TRUE(tuzHttpDecodeReset(d, none.data(), none.size(), nullptr));
        EXPECT_EQ(tuzHttpDecodeMode(d), RIMO_DECODE_IDENTITY);
        EXPECT_EQ(decodeWith(d, "x", 1).out, "x");
        ASSERT_TRUE(tuzHttpDecodeReset(d, two.data(), two.size(), nullptr));
        EXPECT_EQ(decodeWith(d, twoBody, 4096).out, data);
    }
    xmemstats stats;
    tuzMemStatsGet(&stats);
    tuzMemStatsEnable(false);
    // Nothing of the decoder's own; the test's strings are not on this heap.
    EXPECT_EQ(stats.MallocCalls + stats.CallocCalls + stats.ReallocCalls, 0u);
    tuzHttpDecodeDestroy(d);
}

}  // namespace
