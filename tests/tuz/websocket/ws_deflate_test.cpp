// permessage-deflate transforms: the RFC 7692 examples, round trips through
// sync boundaries, context takeover and its absence, the message limit
// (a payload expanding to 1 GiB included), the callback's say, and the
// state rules (re-entry from the callback, Begin twice, failure until Reset).
#include <tuz/memory.h>
#include <tuz/memory_stats.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "websocket_test_util.h"

namespace {

// The domain that errors from both transforms must carry.
constexpr cstr kDomain = "tuz.websocket.deflate";

// Collects delivered pieces; `hook` runs inside the callback and its result
// is the callback's.
struct Sink {
    std::string out;
    std::vector<size_t> pieces;
    // Runs after the piece has been stored, so a hook may clear `out`, and a piece whose hook
    // returns false is still in `out`.
    std::function<bool(xbytesview)> hook;
    static bool proc(xbytesview data, ptr self)
    {
        auto *s = static_cast<Sink *>(self);
        s->out.append(reinterpret_cast<const char *>(data.Data), data.Size);
        s->pieces.push_back(data.Size);
        return s->hook ? s->hook(data) : true;
    }
};

// Sole owner of `p`, which the destructor releases; hand the wrapper on by reference. A null
// config is passed straight to Create.
struct Inflater {
    xwsinflater *p;
    explicit Inflater(const xwsinflaterconfig *c = nullptr) : p(tuzWsInflaterCreate(c)) {}
    ~Inflater() { tuzWsInflaterDestroy(p); }
    // One whole message in pieces of `step` bytes; the decoded text, or
    // nullopt-like "!" on failure (the error stays current).
    bool message(const std::string &payload, std::string &out, bool compressed = true, size_t step = SIZE_MAX)
    {
        Sink s;
        if (!tuzWsInflaterBegin(p, compressed))
            return false;
        // With the default step the first pass takes the whole payload and `i` becomes SIZE_MAX,
        // which ends the loop. An empty payload makes no Write call at all, and a step of 0 would
        // never advance.
        for (size_t i = 0; i < payload.size(); i += step) {
            std::string piece = payload.substr(i, step);
            if (!tuzWsInflaterWrite(p, bv(piece), Sink::proc, &s))
                return false;
        }
        bool ok = tuzWsInflaterEnd(p, Sink::proc, &s);
        // Reached only once Begin and the writes have succeeded. If one of those fails the
        // caller's `out` keeps its old value; if End fails it gets what was decoded so far.
        out = s.out;
        return ok;
    }
};

// The sending counterpart of Inflater, with the same ownership. Its message() records failures
// with EXPECT and still returns the bytes, so tests that expect a refusal call the API directly.
struct Deflater {
    xwsdeflater *p;
    explicit Deflater(const xwsdeflaterconfig *c = nullptr) : p(tuzWsDeflaterCreate(c)) {}
    ~Deflater() { tuzWsDeflaterDestroy(p); }
    std::string message(const std::string &text, bool compressed = true)
    {
        Sink s;
        EXPECT_TRUE(tuzWsDeflaterBegin(p, compressed));
        EXPECT_TRUE(tuzWsDeflaterWrite(p, bv(text), Sink::proc, &s));
        EXPECT_TRUE(tuzWsDeflaterEnd(p, Sink::proc, &s));
        // Makes each test that goes through here also check that the reported size equals the
        // bytes delivered for this message, not a running total.
        EXPECT_EQ(tuzWsDeflaterSize(p), s.out.size());
        return s.out;
    }
};

// Starts from the defaults of Init and overrides four fields. Ranges are not checked here, which
// lets a test build a config that Create must refuse, such as window 16.
xwsinflaterconfig inflaterConfig(uint8_t window = 15, bool noContext = false, bool retain = false,
                                 uint64_t limit = XWS_INFLATE_OUTPUT_DEFAULT)
{
    xwsinflaterconfig c;
    tuzWsInflaterConfigInit(&c);
    c.WindowBits = window;
    c.NoContextTakeover = noContext;
    c.Retain = retain;
    c.OutputLimit = limit;
    return c;
}

// Level, strategy and output limit keep what Init gave them; tests that vary these set the field
// on the returned config.
xwsdeflaterconfig deflaterConfig(uint8_t window = 15, bool noContext = false, bool retain = false)
{
    xwsdeflaterconfig c;
    tuzWsDeflaterConfigInit(&c);
    c.WindowBits = window;
    c.NoContextTakeover = noContext;
    c.Retain = retain;
    return c;
}

// Compressible text, the same for the same seed. A shorter text is a prefix of a longer one with
// that seed, because resize() only cuts the end off.
std::string jsonish(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    const char *words[] = {"{\"id\": ", "\"name\": \"alpha\", ", "\"tags\": [\"x\", \"y\"], ", "null, ", "true}, "};
    std::string s;
    while (s.size() < n) {
        s += words[rng() % 5];
        s += std::to_string(rng() % 100000);
    }
    s.resize(n);
    return s;
}

// Pseudo-random bytes, repeatable by seed, that leave a compressor next to nothing to shorten.
std::string noise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = char(rng());
    return s;
}

// Passes no operation name. Tests that check which call reported the error use expectError
// directly.
void expectDeflateError(xerrkind kind, int32_t code, cstr message = nullptr)
{
    expectError({kind, kDomain, code, nullptr, message});
}

// ---- RFC 7692 section 7.2.3 ----

TEST(WsDeflate, InflatesTheRfcExamples)
{
    Inflater f;
    std::string out;
    // The payload comes without the 00 00 ff ff that closes a sync flush; under RFC 7692 the
    // sender drops those four bytes and the receiver puts them back.
    ASSERT_TRUE(f.message(hex("f2 48 cd c9 c9 07 00"), out));
    EXPECT_EQ(out, "Hello");
    // The same text again refers back into the first message's window.
    ASSERT_TRUE(f.message(hex("f2 00 11 00 00"), out));
    EXPECT_EQ(out, "Hello");
    // A stored block: header byte 00, length 05 00, its complement fa ff, then the five letters as
    // they are. The last 00 begins the empty block whose remaining bytes were dropped.
    ASSERT_TRUE(f.message(hex("00 05 00 fa ff 48 65 6c 6c 6f 00"), out));
    EXPECT_EQ(out, "Hello");
    // Split at every byte: pieces of any size decode alike.
    ASSERT_TRUE(f.message(hex("f2 48 cd c9 c9 07 00"), out, true, 1));
    EXPECT_EQ(out, "Hello");
    // Four messages of five bytes were decoded, so 5 rather than 20 shows that the size covers the
    // last message only.
    EXPECT_EQ(tuzWsInflaterSize(f.p), 5u);
}

TEST(WsDeflate, DeflatesTheRfcExamplesWithContextTakeover)
{
    Deflater d;
    EXPECT_EQ(d.message("Hello"), hex("f2 48 cd c9 c9 07 00"));
    // Shorter because it holds a literal "H" and then a copy of length 4 at distance 5, which
    // reaches "ello" in the previous message.
    EXPECT_EQ(d.message("Hello"), hex("f2 00 11 00 00"));
    auto c = deflaterConfig(15, true);
    Deflater fresh(&c);
    EXPECT_EQ(fresh.message("Hello"), hex("f2 48 cd c9 c9 07 00"));
    // Without takeover the second message may not lean on the first, so the bytes are identical.
    EXPECT_EQ(fresh.message("Hello"), hex("f2 48 cd c9 c9 07 00"));
}

// A sender may end a message with a final block (RFC 7692 7.2.3.4); what
// follows the block is ignored and the next message starts a new stream,
// context takeover or not.
TEST(WsDeflate, FinalBlockEndsTheMessageAndTheStream)
{
    // At one byte per piece, the block's end and the ignored bytes after it arrive in separate
    // writes; SIZE_MAX gives them all in one.
    for (size_t step : {size_t(1), size_t(3), SIZE_MAX}) {
        SCOPED_TRACE(step);
        Inflater f;
        std::string out;
        // f3 is f2 with its lowest bit set, and that bit marks the block as final.
        ASSERT_TRUE(f.message(hex("f3 48 cd c9 c9 07 00 00"), out, true, step));
        EXPECT_EQ(out, "Hello");
        ASSERT_TRUE(f.message(hex("f2 48 cd c9 c9 07 00"), out, true, step));
        EXPECT_EQ(out, "Hello");
        // Refers five bytes back into the message before it, so history builds up again after the
        // new stream has started.
        ASSERT_TRUE(f.message(hex("f2 00 11 00 00"), out, true, step));
        EXPECT_EQ(out, "Hello");
    }
}

// ---- Round trips ----

TEST(WsDeflate, EmptyMessageIsOneZeroByte)
{
    Deflater d;
    Inflater f;
    // Starts non-empty so that the first comparison with "" shows the result was really assigned.
    std::string out = "x";
    for (int i = 0; i < 3; ++i) { // fresh stream, then right after a sync boundary
        // The zero byte is the header of an empty stored block, not final; the four bytes that
        // would follow it are the dropped tail.
        EXPECT_EQ(d.message(""), hex("00"));
        ASSERT_TRUE(f.message(hex("00"), out));
        EXPECT_EQ(out, "");
    }
    std::string abc = d.message("abc");
    // End must have removed the tail. The size test keeps the subtraction from wrapping when the
    // payload has four bytes or fewer.
    EXPECT_NE(abc.substr(abc.size() > 4 ? abc.size() - 4 : 0), hex("00 00 ff ff"));
    ASSERT_TRUE(f.message(abc, out));
    EXPECT_EQ(out, "abc");
}

TEST(WsDeflate, FlushSplitsAMessageAtASyncBoundary)
{
    Deflater d;
    Sink first, second;
    ASSERT_TRUE(tuzWsDeflaterBegin(d.p, true));
    ASSERT_TRUE(tuzWsDeflaterWrite(d.p, bv(std::string("hello, ")), Sink::proc, &first));
    ASSERT_TRUE(tuzWsDeflaterFlush(d.p, Sink::proc, &first));
    ASSERT_TRUE(tuzWsDeflaterFlush(d.p, Sink::proc, &first)); // nothing new: nothing more
    ASSERT_GT(first.out.size(), 4u);
    // Unlike End, Flush leaves the tail in place: the message continues, and the bytes of the next
    // frame follow directly after it.
    EXPECT_EQ(first.out.substr(first.out.size() - 4), hex("00 00 ff ff"));
    ASSERT_TRUE(tuzWsDeflaterWrite(d.p, bv(std::string("world")), Sink::proc, &second));
    ASSERT_TRUE(tuzWsDeflaterEnd(d.p, Sink::proc, &second));
    EXPECT_EQ(tuzWsDeflaterSize(d.p), first.out.size() + second.out.size());

    // The two frames' payloads, fed separately, make one message.
    Inflater f;
    Sink out;
    ASSERT_TRUE(tuzWsInflaterBegin(f.p, true));
    ASSERT_TRUE(tuzWsInflaterWrite(f.p, bv(first.out), Sink::proc, &out));
    // Checked before the second payload is fed: the sync boundary makes the first frame decodable
    // in full, with nothing held back until End.
    EXPECT_EQ(out.out, "hello, ");
    ASSERT_TRUE(tuzWsInflaterWrite(f.p, bv(second.out), Sink::proc, &out));
    ASSERT_TRUE(tuzWsInflaterEnd(f.p, Sink::proc, &out));
    EXPECT_EQ(out.out, "hello, world");

    // A flush right before End leaves the payload ending in its tail.
    Sink third;
    ASSERT_TRUE(tuzWsDeflaterBegin(d.p, true));
    ASSERT_TRUE(tuzWsDeflaterWrite(d.p, bv(std::string("again")), Sink::proc, &third));
    ASSERT_TRUE(tuzWsDeflaterFlush(d.p, Sink::proc, &third));
    ASSERT_TRUE(tuzWsDeflaterEnd(d.p, Sink::proc, &third));
    std::string again;
    // A new inflater has no history, yet it can decode this third message: "again" shares no run
    // of three bytes, the shortest DEFLATE match, with "hello, world".
    ASSERT_TRUE(Inflater().message(third.out, again));
    EXPECT_EQ(again, "again");
}

TEST(WsDeflate, RoundTripsAcrossWindowsAndTakeoverModes)
{
    // The mix puts an empty message between two others, adds noise that does not compress and a
    // text larger than the biggest window, and ends with the first text again, by then more than
    // 75000 bytes back.
    std::vector<std::string> messages = {jsonish(10000, 1), "", jsonish(300, 2), noise(5000, 3), jsonish(70000, 4),
                                         jsonish(10000, 1)};
    for (uint8_t window = 8; window <= 15; ++window)
        for (int mode = 0; mode < 3; ++mode) { // takeover, none, none with Retain
            SCOPED_TRACE(testing::Message() << "window " << int(window) << " mode " << mode);
            // Both ends get the same settings. With takeover on the sending side only, payloads
            // could refer to history the inflater has thrown away.
            auto dc = deflaterConfig(window, mode > 0, mode == 2);
            auto fc = inflaterConfig(window, mode > 0, mode == 2);
            Deflater d(&dc);
            Inflater f(&fc);
            for (const auto &m : messages) {
                std::string wire = d.message(m), out;
                // Pieces of 777 bytes make the longer payloads cross many write boundaries, while
                // short ones still arrive whole.
                ASSERT_TRUE(f.message(wire, out, true, 777)) << tuzErrorMessage(tuzGetError());
                EXPECT_TRUE(out == m);
            }
        }
}

TEST(WsDeflate, PassThroughMessagesDeliverTheirInputUnchanged)
{
    auto c = deflaterConfig(15, true);
    Deflater d(&c);
    Inflater f;
    std::string raw = noise(1000, 9), out;
    EXPECT_EQ(d.message(raw, false), raw);
    ASSERT_TRUE(f.message(raw, out, false, 100));
    EXPECT_EQ(out, raw);
    // Between compressed messages a plain one leaves the history alone.
    EXPECT_EQ(d.message("Hello"), hex("f2 48 cd c9 c9 07 00"));
    Deflater t;
    EXPECT_EQ(t.message("Hello"), hex("f2 48 cd c9 c9 07 00"));
    EXPECT_EQ(t.message("plain", false), "plain");
    // Had "plain" entered the history, the copy would have to reach 10 bytes back instead of 5 and
    // these bytes would differ.
    EXPECT_EQ(t.message("Hello"), hex("f2 00 11 00 00"));
}

// Without Retain the DEFLATE object lives only while a compressed message
// needs it; with Retain (or takeover) it stays.
TEST(WsDeflate, CompressionObjectsAreMadeLazilyAndFreedWithoutTakeover)
{
    xmemstats before, after;
    auto c = deflaterConfig(15, true, false);
    auto fc = inflaterConfig(15, true, false);
    // Both objects are created before counting starts, so the figures cover only what the messages
    // themselves allocate.
    Deflater d(&c);
    Inflater f(&fc);
    tuzMemStatsEnable(true);
    tuzMemStatsReset();
    tuzMemStatsGet(&before);
    std::string out;
    EXPECT_EQ(d.message("plain", false), "plain");
    ASSERT_TRUE(f.message("plain", out, false));
    tuzMemStatsGet(&after);
    auto allocs = [](const xmemstats &m) { return m.MallocCalls + m.CallocCalls; };
    EXPECT_EQ(allocs(after), allocs(before));
    // Each compressed message makes its object again.
    for (int i = 0; i < 2; ++i) {
        // The snapshot is taken anew in each round. The second round therefore shows the object
        // being made again, not just the first one being counted twice.
        tuzMemStatsGet(&before);
        EXPECT_EQ(d.message("Hello"), hex("f2 48 cd c9 c9 07 00"));
        tuzMemStatsGet(&after);
        EXPECT_GT(allocs(after), allocs(before));
    }
    tuzMemStatsEnable(false);
    ASSERT_TRUE(f.message(hex("f2 48 cd c9 c9 07 00"), out));
    ASSERT_TRUE(f.message(hex("f2 48 cd c9 c9 07 00"), out));
    EXPECT_EQ(out, "Hello");
    // Without takeover a back reference to the last message is corrupt.
    EXPECT_FALSE(f.message(hex("f2 00 11 00 00"), out));
    expectDeflateError(XERR_PROTOCOL, XWS_DEFLATE_ERROR_DATA, "invalid permessage-deflate payload");
}

// ---- Limits ----

// Fixed-Huffman bits, least significant first.
struct BitWriter {
    std::string out;
    uint32_t acc = 0, bits = 0;
    // `value` must fit in `n` bits, or it would spill into what comes next. With up to 7 bits
    // waiting, `n` may be at most 25 before the 32-bit accumulator overflows.
    void put(uint32_t value, uint32_t n)
    {
        acc |= value << bits;
        bits += n;
        // Only full bytes go out. As an example, put(0, 1), put(1, 2) and code(0x30, 8) make 11
        // bits: the byte 0x62 is written and three zero bits stay in `acc`.
        while (bits >= 8) {
            out.push_back(char(acc & 0xFF));
            acc >>= 8;
            bits -= 8;
        }
    }
    // Huffman codes go most significant bit first.
    void code(uint32_t value, uint32_t n)
    {
        // Counts from n - 1 down to 0. Testing before the decrement stops the unsigned index at 0
        // instead of letting it wrap.
        for (uint32_t i = n; i-- > 0;)
            put((value >> i) & 1, 1);
    }
};

// One fixed block: a zero byte, then `matches` copies of 258 bytes at
// distance 1, never ended. Inflated it is 1 + 258 * matches zero bytes.
std::string zeroBomb(size_t matches)
{
    BitWriter w;
    w.put(0, 1);           // not final
    w.put(1, 2);           // fixed Huffman
    w.code(0x30, 8);       // literal 0
    // A match costs 8 + 5 = 13 bits and yields 258 bytes, roughly 159 to 1. Distance 1 repeats the
    // zero byte just produced.
    for (size_t i = 0; i < matches; ++i) {
        w.code(0xC5, 8);   // length 258 (code 285)
        w.code(0, 5);      // distance 1
    }
    // Up to seven bits may still sit in the accumulator and are left out, which does no harm to a
    // block that is never ended.
    return w.out;
}

TEST(WsDeflate, PayloadExpandingToAGibibyteStopsAtTheLimit)
{
    const uint64_t limit = 1 << 20;
    // 2^30 / 258 + 1 is 4161791 matches, standing for 1 + 258 * 4161791 = 1073742079 bytes, just
    // over 1 GiB, from a payload of about 6.8 MB.
    const std::string bomb = zeroBomb((size_t(1) << 30) / 258 + 1);
    auto c = inflaterConfig(15, false, false, limit);
    Inflater f(&c);
    Sink s;
    uint64_t largest = 0;
    // Clearing `out` here works because Sink::proc has already appended the piece; memory then
    // stays at about one piece however far the payload expands.
    s.hook = [&](xbytesview d) {
        largest = std::max<uint64_t>(largest, d.Size);
        s.out.clear(); // keep nothing: only the count matters
        return true;
    };
    ASSERT_TRUE(tuzWsInflaterBegin(f.p, true));
    bool ok = true;
    // Stops feeding at the first refused write, so the error checked below is the one that write
    // left.
    for (size_t i = 0; ok && i < bomb.size(); i += 65536)
        ok = tuzWsInflaterWrite(f.p, bv(bomb.substr(i, 65536)), Sink::proc, &s);
    ASSERT_FALSE(ok);
    expectDeflateError(XERR_RANGE, XWS_DEFLATE_ERROR_LIMIT, "permessage-deflate output exceeds the message limit");
    EXPECT_LE(tuzWsInflaterSize(f.p), limit);
    // Together with the line above this pins down where it stopped: the size never passed the
    // limit, yet one more piece as large as the largest seen would have.
    EXPECT_GT(tuzWsInflaterSize(f.p) + largest, limit);
    // Failed until Reset.
    EXPECT_FALSE(tuzWsInflaterWrite(f.p, bv(hex("00")), Sink::proc, &s));
    expectDeflateError(XERR_STATE, XWS_DEFLATE_ERROR_STATE, "WebSocket Inflater has no active message");
    // Begin is refused as well, so a failed inflater cannot slip into a new message without Reset.
    EXPECT_FALSE(tuzWsInflaterBegin(f.p, true));
    expectDeflateError(XERR_STATE, XWS_DEFLATE_ERROR_STATE, "WebSocket Inflater is busy or failed");
    ASSERT_TRUE(tuzWsInflaterReset(f.p, &c));
    std::string out;
    ASSERT_TRUE(f.message(hex("f2 48 cd c9 c9 07 00"), out));
    EXPECT_EQ(out, "Hello");
}

TEST(WsDeflate, MessageLimitIsExactForBothTransforms)
{
    const std::string text = jsonish(100000, 5);
    std::string wire = Deflater().message(text), out;
    // The exact size must pass and one byte less must fail, which would catch an off-by-one in
    // either direction.
    for (uint64_t limit : {uint64_t(text.size()), uint64_t(text.size() - 1)}) {
        auto c = inflaterConfig(15, false, false, limit);
        Inflater f(&c);
        bool ok = f.message(wire, out);
        EXPECT_EQ(ok, limit == text.size());
        if (!ok)
            expectDeflateError(XERR_RANGE, XWS_DEFLATE_ERROR_LIMIT);
    }
    // The deflater counts wire bytes, the dropped tail not included.
    for (uint64_t limit : {uint64_t(wire.size()), uint64_t(wire.size() - 1)}) {
        auto c = deflaterConfig();
        c.OutputLimit = limit;
        Deflater d(&c);
        Sink s;
        // Written out instead of using Deflater::message, whose own expectations would report the
        // refusal wanted here as a test failure.
        ASSERT_TRUE(tuzWsDeflaterBegin(d.p, true));
        // The limit may be hit in Write or only in End, depending on when the compressor hands
        // over its output, so either may be the one that fails.
        bool ok = tuzWsDeflaterWrite(d.p, bv(text), Sink::proc, &s) && tuzWsDeflaterEnd(d.p, Sink::proc, &s);
        EXPECT_EQ(ok, limit == wire.size());
        if (!ok)
            expectDeflateError(XERR_RANGE, XWS_DEFLATE_ERROR_LIMIT);
        // Holds for the failing run too: bytes beyond the limit do not reach the callback.
        EXPECT_LE(s.out.size(), limit);
    }
}

// ---- The callback and the state rules ----

TEST(WsDeflate, CallbackStopsTheTransform)
{
    const std::string wire = Deflater().message(jsonish(5000, 6));
    // Two ways for a callback to stop. If it sets no error, the transform reports its own
    // cancellation; if it sets one, here a timeout, that error must come through unreplaced.
    struct Case {
        bool ownError;
        xerrkind kind;
        int32_t code;
    } cases[] = {{false, XERR_CANCELLED, XWS_DEFLATE_ERROR_OUTPUT}, {true, XERR_TIMEOUT, 0}};
    for (auto k : cases) {
        auto hook = [&](xbytesview) {
            if (k.ownError)
                tuzSetErrorKind(XERR_TIMEOUT);
            return false;
        };
        Inflater f;
        Sink s;
        s.hook = hook;
        ASSERT_TRUE(tuzWsInflaterBegin(f.p, true));
        // 5000 bytes of text are enough for output to be delivered during Write, so End is not
        // needed to see the stop.
        EXPECT_FALSE(tuzWsInflaterWrite(f.p, bv(wire), Sink::proc, &s));
        if (k.ownError)
            expectKind(k.kind);
        else
            expectDeflateError(k.kind, k.code, "permessage-deflate output callback stopped decoding");
        Deflater d;
        Sink ds;
        ds.hook = hook;
        ASSERT_TRUE(tuzWsDeflaterBegin(d.p, true));
        // "Hello" is so short that the deflater may hold it until End; the pair must fail,
        // whichever call runs the callback.
        EXPECT_FALSE(tuzWsDeflaterWrite(d.p, bv(std::string("Hello")), Sink::proc, &ds) &&
                     tuzWsDeflaterEnd(d.p, Sink::proc, &ds));
        if (k.ownError)
            expectKind(k.kind);
        else
            expectDeflateError(k.kind, k.code, "permessage-deflate output callback stopped encoding");
        // Abort recovers the deflater: the next message stands alone.
        ASSERT_TRUE(tuzWsDeflaterAbort(d.p));
        // The aborted message was "Hello" too. Leftover history would turn this one into the
        // five-byte back reference.
        EXPECT_EQ(d.message("Hello"), hex("f2 48 cd c9 c9 07 00"));
    }
}

TEST(WsDeflate, NothingButSizeRunsFromInsideTheCallback)
{
    Inflater f;
    Deflater d;
    Sink s;
    std::vector<std::string> refusals;
    // Stores the message of a state error, or "?" when there is no error or it has another code.
    // Clearing it afterwards keeps one refusal from being mistaken for the next.
    auto note = [&] {
        const xerror *e = tuzGetError();
        refusals.push_back(e && tuzErrorCode(e) == XWS_DEFLATE_ERROR_STATE ? tuzErrorMessage(e) : "?");
        tuzClearError();
    };
    s.hook = [&](xbytesview) {
        EXPECT_EQ(tuzWsInflaterSize(f.p), 0u); // the piece is not counted yet
        // Destroy returns nothing, so the error it leaves is the only sign that it was refused.
        tuzWsInflaterDestroy(f.p);
        note();
        EXPECT_FALSE(tuzWsInflaterReset(f.p, nullptr));
        note();
        EXPECT_FALSE(tuzWsInflaterEnd(f.p, nullptr, nullptr));
        note();
        return true;
    };
    ASSERT_TRUE(tuzWsInflaterBegin(f.p, true));
    ASSERT_TRUE(tuzWsInflaterWrite(f.p, bv(hex("f2 48 cd c9 c9 07 00")), Sink::proc, &s));
    ASSERT_TRUE(tuzWsInflaterEnd(f.p, Sink::proc, &s));
    EXPECT_EQ(tuzWsInflaterSize(f.p), 5u); // survived its Destroy
    // Exactly three entries also show that the callback ran once over Write and End; a second
    // piece would have added three more.
    EXPECT_EQ(refusals, (std::vector<std::string>{"WebSocket Inflater cannot be destroyed from its output callback",
                                                   "WebSocket Inflater is processing a message",
                                                   "WebSocket Inflater has no active message"}));
    refusals.clear();
    Sink ds;
    ds.hook = [&](xbytesview) {
        // The same idea for the deflater, with Abort in place of Reset; Flush and Begin are tried
        // from inside the callback as well.
        tuzWsDeflaterDestroy(d.p);
        note();
        EXPECT_FALSE(tuzWsDeflaterAbort(d.p));
        note();
        EXPECT_FALSE(tuzWsDeflaterFlush(d.p, nullptr, nullptr));
        note();
        EXPECT_FALSE(tuzWsDeflaterBegin(d.p, false));
        note();
        return true;
    };
    ASSERT_TRUE(tuzWsDeflaterBegin(d.p, true));
    ASSERT_TRUE(tuzWsDeflaterWrite(d.p, bv(std::string("Hello")), Sink::proc, &ds));
    ASSERT_TRUE(tuzWsDeflaterEnd(d.p, Sink::proc, &ds));
    // The refused calls must leave no trace in the payload, which is byte for byte what an
    // undisturbed deflater makes.
    EXPECT_EQ(ds.out, hex("f2 48 cd c9 c9 07 00"));
    EXPECT_EQ(refusals, (std::vector<std::string>{"WebSocket Deflater cannot be destroyed from its output callback",
                                                   "WebSocket Deflater cannot abort from its output callback",
                                                   "WebSocket Deflater has no active message",
                                                   "WebSocket Deflater is busy or failed"}));
}

TEST(WsDeflate, StateRulesRefuseOutOfOrderCalls)
{
    Inflater f;
    Deflater d;
    Sink s;
    // Nothing has been begun yet, so this byte is refused and must not show up in the text
    // compared further down.
    EXPECT_FALSE(tuzWsInflaterWrite(f.p, bv(hex("00")), Sink::proc, &s));
    expectDeflateError(XERR_STATE, XWS_DEFLATE_ERROR_STATE, "WebSocket Inflater has no active message");
    EXPECT_FALSE(tuzWsDeflaterEnd(d.p, Sink::proc, &s));
    expectDeflateError(XERR_STATE, XWS_DEFLATE_ERROR_STATE, "WebSocket Deflater has no active message");
    ASSERT_TRUE(tuzWsInflaterBegin(f.p, true));
    EXPECT_FALSE(tuzWsInflaterBegin(f.p, true));
    expectDeflateError(XERR_STATE, XWS_DEFLATE_ERROR_STATE, "WebSocket Inflater is busy or failed");
    // Reset is for an idle or failed transform; with a message open it is refused.
    EXPECT_FALSE(tuzWsInflaterReset(f.p, nullptr));
    expectDeflateError(XERR_STATE, XWS_DEFLATE_ERROR_STATE, "WebSocket Inflater is processing a message");
    // The refused calls left the message open.
    ASSERT_TRUE(tuzWsInflaterWrite(f.p, bv(hex("f2 48 cd c9 c9 07 00")), Sink::proc, &s));
    ASSERT_TRUE(tuzWsInflaterEnd(f.p, Sink::proc, &s));
    EXPECT_EQ(s.out, "Hello");
    ASSERT_TRUE(tuzWsDeflaterBegin(d.p, true));
    EXPECT_FALSE(tuzWsDeflaterBegin(d.p, true));
    expectDeflateError(XERR_STATE, XWS_DEFLATE_ERROR_STATE, "WebSocket Deflater is busy or failed");
    EXPECT_FALSE(tuzWsDeflaterReset(d.p, nullptr));
    expectDeflateError(XERR_STATE, XWS_DEFLATE_ERROR_STATE, "WebSocket Deflater is processing a message");
    // Abort without an open message drops the history.
    ASSERT_TRUE(tuzWsDeflaterAbort(d.p));
    EXPECT_EQ(d.message("Hello"), hex("f2 48 cd c9 c9 07 00"));
    // Now no message is open. Without this call the next "Hello" would come out as f2 00 11 00 00.
    ASSERT_TRUE(tuzWsDeflaterAbort(d.p));
    EXPECT_EQ(d.message("Hello"), hex("f2 48 cd c9 c9 07 00"));
}

TEST(WsDeflate, CorruptPayloadsFailTheMessage)
{
    // In order: 07 sets the final bit and block type 3, which is reserved; length 5 has complement
    // 0 instead of fffa; a distance of 5 meets only one decoded byte; fc opens a dynamic block
    // that declares 288 literal and length codes where DEFLATE allows 286.
    struct Case {
        const char *name;
        std::string payload;
    } cases[] = {
        {"reserved block type", hex("07 00")},
        {"stored length mismatch", hex("00 05 00 00 00 48")},
        {"distance before the start", hex("f2 00 11 00 00")},
        {"bad Huffman table", hex("fc ff ff ff ff ff")},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Inflater f;
        std::string out;
        // The failure may come from Write or from End; message() returns false for both.
        EXPECT_FALSE(f.message(k.payload, out));
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(tuzErrorDomain(e), kDomain);
        EXPECT_EQ(tuzErrorCode(e), XWS_DEFLATE_ERROR_DATA);
        EXPECT_STREQ(tuzErrorOperation(e), "inflate");
        // The decoder's own error must stay attached as the cause beneath the WebSocket one.
        EXPECT_NE(tuzErrorCause(e), nullptr);
        // `e` was read before this point and is not used again once the current error is cleared.
        tuzClearError();
        // Reset makes it usable again.
        ASSERT_TRUE(tuzWsInflaterReset(f.p, nullptr));
        ASSERT_TRUE(f.message(hex("f2 48 cd c9 c9 07 00"), out));
    }
}

TEST(WsDeflate, WindowEightStreamsStayWithinTheirWindow)
{
    // Repeats 300 bytes apart are out of reach of a 256-byte window.
    std::string text;
    // A round is 300 bytes of noise and 40 of other text, so the noise comes back 340 bytes later:
    // beyond 256, but well inside 32768.
    std::string block = noise(300, 11);
    for (int i = 0; i < 40; ++i)
        text += block + jsonish(40, unsigned(i));
    auto dc = deflaterConfig(8);
    auto fc = inflaterConfig(8);
    Deflater d(&dc);
    Inflater f(&fc);
    // With takeover the same text three times in a row also tempts the deflater to reach into
    // earlier messages, where the 256-byte rule must hold too.
    for (int i = 0; i < 3; ++i) {
        std::string wire = d.message(text), out;
        ASSERT_TRUE(f.message(wire, out)) << tuzErrorMessage(tuzGetError());
        EXPECT_TRUE(out == text);
    }
    // A window-15 stream of the same text reaches too far for it.
    std::string far = Deflater().message(text), out;
    Inflater narrow(&fc);
    // The wide stream copies the noise from 340 bytes back, which the narrow inflater has to
    // report as bad data instead of decoding wrongly.
    EXPECT_FALSE(narrow.message(far, out));
    expectDeflateError(XERR_PROTOCOL, XWS_DEFLATE_ERROR_DATA);
}

// ---- Configurations, arguments, the bound ----

TEST(WsDeflate, ConfigurationsApplyDirectionsAndRefuseBadRanges)
{
    xwsinflaterconfig fc = inflaterConfig();
    xwsdeflaterconfig dc = deflaterConfig();
    // A value set by hand, so the checks below can show that Apply changes the window and the
    // takeover flag and leaves the level alone.
    dc.Level = 9;
    xwsdeflatedirection dir{10, true};
    ASSERT_TRUE(tuzWsInflaterConfigApply(&fc, &dir));
    ASSERT_TRUE(tuzWsDeflaterConfigApply(&dc, &dir));
    EXPECT_EQ(fc.WindowBits, 10);
    EXPECT_TRUE(fc.NoContextTakeover);
    EXPECT_EQ(fc.OutputLimit, XWS_INFLATE_OUTPUT_DEFAULT);
    EXPECT_EQ(dc.Level, 9);
    EXPECT_EQ(dc.WindowBits, 10);
    // The nearest values outside the valid range of 8 to 15.
    for (uint8_t bad : {7, 16}) {
        xwsdeflatedirection b{bad, false};
        EXPECT_FALSE(tuzWsDeflaterConfigApply(&dc, &b));
        expectError({XERR_ARGUMENT, kDomain, XWS_DEFLATE_ERROR_CONFIG, "deflater-config-apply",
                     "invalid WebSocket Deflater direction"});
    }
    // A refused Apply leaves the config as it was, so the window of 10 from the good direction is
    // still there.
    EXPECT_EQ(dc.WindowBits, 10);
    EXPECT_FALSE(tuzWsInflaterConfigApply(&fc, nullptr));
    expectError({XERR_ARGUMENT, kDomain, XWS_DEFLATE_ERROR_CONFIG, "inflater-config-apply",
                 "invalid WebSocket Inflater configuration ranges"});

    // Each edit spoils one field of an otherwise valid config, so a refusal can be traced to that
    // field.
    struct Case {
        const char *name;
        std::function<void(xwsdeflaterconfig &)> edit;
    } cases[] = {
        {"window 7", [](auto &c) { c.WindowBits = 7; }},
        {"window 16", [](auto &c) { c.WindowBits = 16; }},
        {"level 11", [](auto &c) { c.Level = 11; }},
        {"level -1", [](auto &c) { c.Level = -1; }},
        {"strategy 5", [](auto &c) { c.Strategy = xdeflatestrategy(5); }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        xwsdeflaterconfig c = deflaterConfig();
        k.edit(c);
        EXPECT_EQ(tuzWsDeflaterCreate(&c), nullptr);
        expectError(
            {XERR_VALUE, kDomain, XWS_DEFLATE_ERROR_CONFIG, "deflater-create", "invalid WebSocket Deflater config"});
        Deflater d;
        // Reset checks the new config before giving up the old one; the message below shows that
        // the deflater still works after the refusal.
        EXPECT_FALSE(tuzWsDeflaterReset(d.p, &c));
        expectError({XERR_VALUE, kDomain, XWS_DEFLATE_ERROR_CONFIG, "deflater-reset"});
        EXPECT_EQ(d.message("Hello"), hex("f2 48 cd c9 c9 07 00")); // kept its configuration
    }
    xwsinflaterconfig bad = inflaterConfig(16);
    EXPECT_EQ(tuzWsInflaterCreate(&bad), nullptr);
    expectError(
        {XERR_VALUE, kDomain, XWS_DEFLATE_ERROR_CONFIG, "inflater-create", "invalid WebSocket Inflater config"});

    EXPECT_FALSE(tuzWsInflaterBegin(nullptr, true));
    expectError(
        {XERR_ARGUMENT, kDomain, XWS_DEFLATE_ERROR_ARGUMENT, "inflater-begin", "WebSocket Inflater range is invalid"});
    EXPECT_FALSE(tuzWsDeflaterFlush(nullptr, nullptr, nullptr));
    expectError(
        {XERR_ARGUMENT, kDomain, XWS_DEFLATE_ERROR_ARGUMENT, "deflater-flush", "WebSocket Deflater range is invalid"});
    // A null handle counts as size 0, and destroying null does nothing; after both calls no error
    // is current.
    EXPECT_EQ(tuzWsDeflaterSize(nullptr), 0u);
    tuzWsInflaterDestroy(nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
    Inflater f;
    ASSERT_TRUE(tuzWsInflaterBegin(f.p, true));
    // A null pointer with a size of 3 describes bytes that do not exist, unlike an empty view.
    EXPECT_FALSE(tuzWsInflaterWrite(f.p, xbytesview{nullptr, 3}, nullptr, nullptr));
    expectError(
        {XERR_ARGUMENT, kDomain, XWS_DEFLATE_ERROR_ARGUMENT, "inflater-write", "invalid WebSocket Inflater input"});
    // The view covers the first 8 bytes of the inflater itself. Input that overlaps the object
    // reading it is refused as an argument error.
    EXPECT_FALSE(tuzWsInflaterWrite(f.p, xbytesview{reinterpret_cast<const uint8_t *>(f.p), 8}, nullptr, nullptr));
    expectError({XERR_ARGUMENT, kDomain, XWS_DEFLATE_ERROR_ARGUMENT, "inflater-write"});
}

TEST(WsDeflate, BoundCoversWhatOneWriteMakes)
{
    size_t bound = 0;
    ASSERT_TRUE(tuzWsDeflaterBound(0, &bound));
    EXPECT_EQ(bound, 64u);
    ASSERT_TRUE(tuzWsDeflaterBound(64, &bound));
    // The values checked here fit n + n/8 + n/64 + 64 with both quotients rounded up: 64 + 8 + 1 +
    // 64 = 137, and one byte more raises both quotients, giving 140.
    EXPECT_EQ(bound, 137u);
    ASSERT_TRUE(tuzWsDeflaterBound(65, &bound));
    EXPECT_EQ(bound, 65u + 9 + 2 + 64);
    // The additions on top of so large a size would wrap, so the call reports a range error
    // instead of returning a small bound.
    EXPECT_FALSE(tuzWsDeflaterBound(SIZE_MAX - 100, &bound));
    expectError({XERR_RANGE, kDomain, XWS_DEFLATE_ERROR_LIMIT, "bound-deflater-output",
                 "WebSocket Deflater output bound overflowed"});
    EXPECT_FALSE(tuzWsDeflaterBound(1, nullptr));
    expectError({XERR_ARGUMENT, kDomain, XWS_DEFLATE_ERROR_ARGUMENT, "bound-deflater-output"});
    // Incompressible input at every level stays below it.
    for (int level : {0, 1, 6, 10})
        for (size_t n : {size_t(0), size_t(1), size_t(100), size_t(70000)}) {
            auto c = deflaterConfig();
            c.Level = level;
            Deflater d(&c);
            // The payload covers Write and End together, and both must fit into the bound for `n`.
            // Adding the level to the seed gives the levels different data.
            std::string wire = d.message(noise(n, unsigned(n + level)));
            ASSERT_TRUE(tuzWsDeflaterBound(n, &bound));
            EXPECT_LE(wire.size(), bound) << "level " << level << " size " << n;
        }
}

}  // namespace
