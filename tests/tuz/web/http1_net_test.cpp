// HTTP/1 heads parsed from network buffer chains: heads in one block parsed in
// place, heads split over blocks joined only up to their end, bytes after the
// head left in the chain, the too-large and bare-LF rules, argument cases; and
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
