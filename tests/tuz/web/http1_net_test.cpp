// HTTP/1 heads parsed from network buffer chains: heads in one block parsed in
// place, heads split over blocks joined only up to their end, bytes after the
// head left in the chain, the too-large and bare-LF rules, heads arriving a
// byte at a time, heads in front of an open reservation, argument cases; and
// the reuse check of a real loopback TCP stream.
#include <tuz/http1_net.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include "tuz/http/http1_test_util.h"
#include "tuz/net/net_engine_test.h"
#include "tuz/net/stream_test_util.h"

namespace {

// A chain with one borrowed block per piece, over its own copies.
struct Chain {
    std::vector<std::string> pieces;
    xnetbuf buf;
    explicit Chain(std::vector<std::string> list) : pieces(std::move(list))
    {
        tuzNetBufInit(&buf, nullptr);
        for (const auto &p : pieces)
            EXPECT_TRUE(tuzNetBufAppendBorrow(&buf, p.data(), p.size()));
    }
    ~Chain() { tuzNetBufClear(&buf); }
    std::string all() const
    {
        std::string s(buf.Size, '\0');
        tuzNetBufPeek(&buf, 0, s.data(), s.size());
        return s;
    }
};

struct Parsed {
    rimofield fields[16];
    rimo1head head;
    rimo1errorinfo error{};
    Parsed() { tuzHttp1HeadInit(&head, fields, 16); }
};

TEST(Http1Net, HeadInOneBlockIsParsedInPlaceAndBodyStays)
{
    Chain c({"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"});
    const std::string &block = c.pieces[0];
    Parsed p;
    ASSERT_EQ(tuzHttp1RequestParseBuffer(&c.buf, &p.head, nullptr, &p.error), RIMO1_READY);
    EXPECT_EQ(p.head.Bytes, block.size() - 4);
    EXPECT_EQ(c.buf.Size, block.size());
    // Views point into the block itself: no copy was made.
    EXPECT_EQ(reinterpret_cast<const char *>(p.head.Target.Data), block.data() + 5);
    EXPECT_EQ(c.buf.Blocks, 1u);
}

TEST(Http1Net, HeadOverThreeBlocksJoinsOnlyTheHead)
{
    std::vector<std::string> pieces = {"GET /x HTTP/1.1\r\nHo", "st: a\r\n\r", "\nAFTERwards", "tail"};
    Chain c(pieces);
    std::string before = c.all();
    Parsed p;
    ASSERT_EQ(tuzHttp1RequestParseBuffer(&c.buf, &p.head, nullptr, &p.error), RIMO1_READY);
    size_t headSize = before.find("AFTER");
    EXPECT_EQ(p.head.Bytes, headSize);
    EXPECT_EQ(c.all(), before);
    // The joined head, the rest of the third block and the fourth block.
    xnetspan front;
    ASSERT_TRUE(tuzNetBufFront(&c.buf, &front));
    EXPECT_EQ(front.Size, headSize);
    EXPECT_EQ(c.buf.Blocks, 3u);
    EXPECT_EQ(std::string(p.head.Target.Data, p.head.Target.Size), "/x");
}

TEST(Http1Net, IncompleteOversizedAndBareLineFeedHeads)
{
    rimo1limits small;
    tuzHttp1LimitsInit(&small);
    small.MaxHead = 64;
    std::string bare = "GET / HTTP/1.1\nHost: a\n\n";
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        const rimo1limits *limits;
        rimo1status want;
        rimo1error code;
    } cases[] = {
        {"partial in one block", {"GET / HTTP/1.1\r\nHost: a\r\n"}, nullptr, RIMO1_MORE, RIMO1_ERROR_ARGUMENT},
        {"partial in two blocks", {"GET / HTTP/1.1\r\n", "Host: a\r\n\r"}, nullptr, RIMO1_MORE, RIMO1_ERROR_ARGUMENT},
        {"bare LF never ends a head", {bare.substr(0, 10), bare.substr(10)}, nullptr, RIMO1_MORE,
         RIMO1_ERROR_ARGUMENT},
        // The parser sees MaxHead + 1 bytes and refuses the bare line end in them.
        {"bare LF above MaxHead reaches the parser", {bare, std::string(64, 'a'), "\n\n"}, &small, RIMO1_ERROR,
         RIMO1_ERROR_LINE_END},
        {"70000 bytes without an end", {"GET / HTTP/1.1\r\n", std::string(69984, 'a')}, nullptr, RIMO1_ERROR,
         RIMO1_ERROR_FIELD_LINE_TOO_LARGE},
        {"MaxHead + 1 bytes of short lines", {"GET / HTTP/1.1\r\n", "X: 0123456789abcdefghij\r\n", "Y: 1\r\n",
         "Z: 0123456789abcdefghij\r\n"}, &small, RIMO1_ERROR, RIMO1_ERROR_HEAD_TOO_LARGE},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        tuzClearError();
        Chain c(k.pieces);
        size_t size = c.buf.Size;
        Parsed p;
        EXPECT_EQ(tuzHttp1RequestParseBuffer(&c.buf, &p.head, k.limits, &p.error), k.want);
        EXPECT_EQ(c.buf.Size, size);
        if (k.want == RIMO1_ERROR) {
            EXPECT_EQ(p.error.Code, k.code);
        }
    }
}

struct Outcome {
    rimo1status status;
    rimo1error code;
    size_t bytes;
    bool operator==(const Outcome &o) const { return status == o.status && code == o.code && bytes == o.bytes; }
};

Outcome parseOnce(xnetbuf *chain, const rimo1limits *limits)
{
    Parsed p;
    rimo1status status = tuzHttp1RequestParseBuffer(chain, &p.head, limits, &p.error);
    tuzClearError();
    return Outcome{status, status == RIMO1_ERROR ? rimo1error(p.error.Code) : rimo1error(0),
                   status == RIMO1_READY ? p.head.Bytes : 0};
}

// A head arriving one byte at a time, asked after every byte, answers as a
// chain of the same bytes and blocks asked once: the search carried over
// between calls finds what a search from the first byte finds.
TEST(Http1Net, HeadArrivingByteByByteAnswersAsAFreshChain)
{
    rimo1limits small;
    tuzHttp1LimitsInit(&small);
    small.MaxHead = 48;
    small.MaxStartLine = 24;
    const Outcome more{RIMO1_MORE, rimo1error(0), 0}, bareLF{RIMO1_ERROR, RIMO1_ERROR_LINE_END, 0};
    // One block lets the parser refuse a broken head early; spread over
    // blocks only the end of the head or MaxHead decides.
    struct Case {
        const char *name;
        std::string wire;
        const rimo1limits *limits;
        Outcome inOne, spread;
    } cases[] = {
        {"complete head, body after it", "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi", nullptr,
         {RIMO1_READY, rimo1error(0), 48}, {RIMO1_READY, rimo1error(0), 48}},
        {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\nmore bytes", nullptr, bareLF, more},
        {"CR LF LF", "GET / HTTP/1.1\r\nHost: a\r\n\nGET", nullptr, bareLF, more},
        {"lone CR in a field", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", nullptr, bareLF, bareLF},
        {"start line over its limit", "GET /" + std::string(40, 'p') + " HTTP/1.1\r\n\r\n", &small,
         {RIMO1_ERROR, RIMO1_ERROR_START_LINE_TOO_LARGE, 0}, {RIMO1_ERROR, RIMO1_ERROR_START_LINE_TOO_LARGE, 0}},
        {"head over MaxHead", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\nF: 6\r\n\r\n", &small,
         {RIMO1_ERROR, RIMO1_ERROR_HEAD_TOO_LARGE, 0}, {RIMO1_ERROR, RIMO1_ERROR_HEAD_TOO_LARGE, 0}},
        {"empty line first", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", nullptr,
         {RIMO1_ERROR, RIMO1_ERROR_START_LINE, 0}, {RIMO1_ERROR, RIMO1_ERROR_START_LINE, 0}},
    };
    for (const auto &k : cases) {
        for (bool oneBlock : {true, false}) {
            SCOPED_TRACE(std::string(k.name) + (oneBlock ? ", one growing block" : ", a block per byte"));
            xnetbuf chain;
            tuzNetBufInit(&chain, nullptr);
            Outcome got{RIMO1_MORE, rimo1error(0), 0};
            size_t fed = 0;
            for (; fed < k.wire.size() && got.status == RIMO1_MORE; ++fed) {
                xnetwspan span;
                if (oneBlock)
                    ASSERT_TRUE(tuzNetBufReserve(&chain, fed ? 1 : k.wire.size(), &span));
                else
                    ASSERT_TRUE(tuzNetBufAppendBorrow(&chain, k.wire.data() + fed, 1));
                if (oneBlock) {
                    span.Data[0] = uint8_t(k.wire[fed]);
                    ASSERT_TRUE(tuzNetBufCommit(&chain, 1));
                }
                got = parseOnce(&chain, k.limits);
                std::vector<std::string> pieces;
                if (oneBlock)
                    pieces.push_back(k.wire.substr(0, fed + 1));
                for (size_t i = 0; !oneBlock && i <= fed; ++i)
                    pieces.push_back(k.wire.substr(i, 1));
                Chain fresh(pieces);
                ASSERT_TRUE(got == parseOnce(&fresh.buf, k.limits)) << "after byte " << fed;
            }
            EXPECT_EQ(chain.Size, fed) << "nothing consumed";
            const Outcome &want = oneBlock ? k.inOne : k.spread;
            EXPECT_TRUE(got == want) << got.status << " " << got.code << " " << got.bytes;
            tuzNetBufClear(&chain);
        }
    }
}

// Progress is kept with the chain; a chain whose front was rewritten, or a
// call under other limits, starts over instead of trusting it.
TEST(Http1Net, RewrittenChainOrOtherLimitsStartTheSearchOver)
{
    xnetbuf chain;
    tuzNetBufInit(&chain, nullptr);
    std::string partial = "GET / HTTP/1.1\r\nX-Long: " + std::string(100, 'x');
    ASSERT_TRUE(tuzNetBufAppendBorrow(&chain, partial.data(), 20));
    ASSERT_TRUE(tuzNetBufAppendBorrow(&chain, partial.data() + 20, partial.size() - 20));
    EXPECT_EQ(parseOnce(&chain, nullptr).status, RIMO1_MORE);
    // A shorter complete head where the searched bytes were.
    tuzNetBufConsume(&chain, chain.Size);
    std::string head = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(tuzNetBufAppendBorrow(&chain, head.data(), 5));
    ASSERT_TRUE(tuzNetBufAppendBorrow(&chain, head.data() + 5, head.size() - 5));
    EXPECT_TRUE(parseOnce(&chain, nullptr) == (Outcome{RIMO1_READY, rimo1error(0), head.size()}));
    tuzNetBufClear(&chain);

    // One block scanned under loose limits, then asked under tight ones.
    std::string line = "GET /" + std::string(30, 'p');
    ASSERT_TRUE(tuzNetBufAppendBorrow(&chain, line.data(), line.size()));
    EXPECT_EQ(parseOnce(&chain, nullptr).status, RIMO1_MORE);
    rimo1limits tight;
    tuzHttp1LimitsInit(&tight);
    tight.MaxStartLine = 20;
    EXPECT_TRUE(parseOnce(&chain, &tight) == (Outcome{RIMO1_ERROR, RIMO1_ERROR_START_LINE_TOO_LARGE, 0}));
    tuzNetBufClear(&chain);
}

// A receive pending on the chain holds a write reservation: the head in
// front of it is still joined and parsed, and the receive still lands.
TEST(Http1Net, HeadInFrontOfAnOpenReservation)
{
    std::string head = "GET /r HTTP/1.1\r\nHost: a\r\n\r\n";
    for (size_t minimum : {size_t(1), size_t(4000)}) {
        SCOPED_TRACE(minimum == 1 ? "lent tail" : "new block");
        xnetbufpool *pool = tuzNetBufPoolCreate(nullptr);
        xnetbuf chain;
        tuzNetBufInit(&chain, pool);
        ASSERT_TRUE(tuzNetBufAppendBorrow(&chain, head.data(), 10));
        ASSERT_TRUE(tuzNetBufAppend(&chain, head.data() + 10, head.size() - 10));
        ASSERT_TRUE(tuzNetBufAppend(&chain, "BO", 2));
        xnetwspan span;
        ASSERT_TRUE(tuzNetBufReserve(&chain, minimum, &span));
        Parsed p;
        ASSERT_EQ(tuzHttp1RequestParseBuffer(&chain, &p.head, nullptr, &p.error), RIMO1_READY);
        EXPECT_EQ(p.head.Bytes, head.size());
        EXPECT_EQ(std::string(p.head.Target.Data, p.head.Target.Size), "/r");
        memcpy(span.Data, "DY", 2);
        ASSERT_TRUE(tuzNetBufCommit(&chain, 2));
        ASSERT_EQ(tuzNetBufConsume(&chain, p.head.Bytes), head.size());
        std::string rest(chain.Size, '\0');
        tuzNetBufPeek(&chain, 0, rest.data(), rest.size());
        EXPECT_EQ(rest, "BODY");
        tuzNetBufClear(&chain);
        EXPECT_TRUE(tuzNetBufPoolDestroy(pool));
    }
}

TEST(Http1Net, ResponseLeavesUpgradedBytes)
{
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    std::string frame("\x81\x02hi", 4);
    Chain c({head.substr(0, 20), head.substr(20) + frame});
    Parsed p;
    ASSERT_EQ(tuzHttp1ResponseParseBuffer(&c.buf, &p.head, nullptr, &p.error), RIMO1_READY);
    EXPECT_EQ(p.head.Status, 101);
    EXPECT_EQ(p.head.Bytes, head.size());
    ASSERT_EQ(c.buf.Size, head.size() + frame.size());
    tuzNetBufConsume(&c.buf, p.head.Bytes);
    EXPECT_EQ(c.all(), frame);
}

TEST(Http1Net, ArgumentsGoToTheParser)
{
    Parsed p;
    EXPECT_EQ(tuzHttp1RequestParseBuffer(nullptr, &p.head, nullptr, &p.error), RIMO1_ERROR);
    EXPECT_EQ(p.error.Code, RIMO1_ERROR_ARGUMENT);
    Chain c({"GET / HTTP/1.1\r\nHost: a\r\n\r\n"});
    auto *wrapping = reinterpret_cast<const rimo1limits *>(UINTPTR_MAX - 8);
    EXPECT_EQ(tuzHttp1RequestParseBuffer(&c.buf, &p.head, wrapping, &p.error), RIMO1_ERROR);
    EXPECT_EQ(p.error.Code, RIMO1_ERROR_ARGUMENT);
    EXPECT_FALSE(tuzHttp1NetReusable(nullptr));
}

TEST(Http1Net, ReusableFollowsStreamState)
{
    xnetengine *engine = startEngine(1);
    Listener l;
    Recorder rec;
    rec.hold = true;
    xnetstreamevents ev = Recorder::events();
    xnetaddr to = l.address();
    xnetstream *s = tuzNetStreamConnect(engine, &to, 0, nullptr, &ev, &rec);
    ASSERT_NE(s, nullptr);
    int peer = l.acceptOne();
    rec.waitEvent("open");
    EXPECT_TRUE(tuzHttp1NetReusable(s));
    ASSERT_EQ(write(peer, "x", 1), 1);
    rec.waitEvent("read");
    EXPECT_FALSE(tuzHttp1NetReusable(s)) << "unread input";

    Listener l2;
    Recorder rec2;
    xnetstreamevents ev2 = Recorder::events();
    xnetaddr to2 = l2.address();
    xnetstream *s2 = tuzNetStreamConnect(engine, &to2, 0, nullptr, &ev2, &rec2);
    int peer2 = l2.acceptOne();
    rec2.waitEvent("open");
    shutdown(peer2, SHUT_WR);
    rec2.waitEvent("end");
    EXPECT_FALSE(tuzHttp1NetReusable(s2)) << "peer ended";
    tuzNetStreamClose(s2);
    rec2.waitClosed();
    EXPECT_FALSE(tuzHttp1NetReusable(s2)) << "closed";

    tuzNetStreamClose(s);
    rec.waitClosed();
    close(peer);
    close(peer2);
    EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
    EXPECT_EQ(tuzNetStreamWaitRetired(s2, 10000), XWAIT_OK);
    tuzNetStreamDestroy(s);
    tuzNetStreamDestroy(s2);
    EXPECT_TRUE(tuzNetEngineDestroy(engine));
}

}  // namespace
