// ctest-label: concurrency
// HTTP/1 heads read from a TLS server stream's plaintext, on both engine
// backends, with the client driven record by record from the test thread:
// a head cut over records answers MORE and keeps its plaintext until the
// rest arrives, then READY with nothing consumed; a response head leaves the
// bytes after it; limits and a missing stream give ERROR; and the reuse
// check follows the stream, its plaintext and its session.
#include <tuz/http1_tls.h>

#include "tuz/tls/stream_data_harness.h"

using namespace stream_data;

namespace {

// The server presents the leaf the raw client's verifier trusts.
class Http1Tls : public StreamFixture {
protected:
    void SetUp() override
    {
        StreamFixture::SetUp();
        server.Identity = client_pki::pki().identity("p256");
    }
};

struct Parse {
    rimo1status status;
    size_t available, bytes;
    std::string target;
    uint16_t code;
};

// Each Read parses the head with `parse`; nothing is consumed.
struct Reader {
    std::mutex m;
    std::vector<Parse> parses;
    rimo1limits limits;
    rimo1errorinfo error{};

    Reader() { tuzHttp1LimitsInit(&limits); }
    // Each parse is noted as "parsed" in the log after it is recorded.
    void attach(EventLog &events, bool response)
    {
        events.onRead = [this, &events, response](xtlsstream *s, const xnetbuf *) {
            rimofield fields[16];
            rimo1head head;
            tuzHttp1HeadInit(&head, fields, 16);
            rimo1status r = response ? tuzHttp1ResponseParseTls(s, &head, &limits, &error)
                                     : tuzHttp1RequestParseTls(s, &head, &limits, &error);
            std::unique_lock<std::mutex> lock(m);
            parses.push_back({r, tuzTlsStreamAvailable(s), head.Bytes,
                              r == RIMO1_READY ? std::string(head.Target.Data, head.Target.Size) : "",
                              r == RIMO1_READY ? head.Status : (uint16_t)0});
            lock.unlock();
            events.note("parsed");
        };
    }
    Parse at(size_t i)
    {
        std::lock_guard<std::mutex> lock(m);
        return parses.at(i);
    }
};

TEST_P(Http1Tls, HeadOverRecordsKeepsItsPlaintextUntilComplete)
{
    Reader reader;
    reader.attach(events, false);
    listen();
    RawClient raw(port);
    ASSERT_TRUE(raw.handshake()) << server_harness::errorText();
    const std::string first = "GET /x HTTP/1.1\r\nHost: a\r\n", rest = "Accept: */*\r\n\r\nbody";
    ASSERT_TRUE(raw.write(first));
    ASSERT_TRUE(events.waitEvent("read"));
    ASSERT_TRUE(events.waitUntil([&] { return events.countHeld("parsed") == 1; }));
    EXPECT_EQ(reader.at(0).status, RIMO1_MORE);
    EXPECT_EQ(reader.at(0).available, first.size());
    // ReadMore delivers the grown plaintext once the next record is in.
    ASSERT_TRUE(raw.write(rest));
    ASSERT_TRUE(events.waitUntil([&] { return events.countHeld("parsed") == 2; }));
    Parse done = reader.at(1);
    EXPECT_EQ(done.status, RIMO1_READY);
    EXPECT_EQ(done.target, "/x");
    EXPECT_EQ(done.bytes, first.size() + rest.size() - 4);
    EXPECT_EQ(done.available, first.size() + rest.size());
    onWorker([&] {
        ASSERT_TRUE(tuzTlsStreamConsume(stream, done.bytes));
        char body[8] = {};
        size_t n = 0;
        EXPECT_EQ(tuzTlsStreamRead(stream, body, sizeof body, &n), XTLS_OK);
        EXPECT_EQ(std::string(body, n), "body");
    });
}

TEST_P(Http1Tls, ResponseHeadLeavesWhatFollows)
{
    Reader reader;
    reader.attach(events, true);
    listen();
    RawClient raw(port);
    ASSERT_TRUE(raw.handshake()) << server_harness::errorText();
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    ASSERT_TRUE(raw.write(head + std::string("\x81\x00", 2)));
    ASSERT_TRUE(events.waitUntil([&] { return events.countHeld("parsed") == 1; }));
    Parse p = reader.at(0);
    EXPECT_EQ(p.status, RIMO1_READY);
    EXPECT_EQ(p.code, 101);
    EXPECT_EQ(p.bytes, head.size());
    EXPECT_EQ(p.available, head.size() + 2);
}

TEST_P(Http1Tls, TooLargeHeadsAndMissingStreamsFail)
{
    Reader reader;
    reader.limits.MaxHead = 64;
    reader.attach(events, false);
    listen();
    RawClient raw(port);
    ASSERT_TRUE(raw.handshake()) << server_harness::errorText();
    ASSERT_TRUE(raw.write("GET /" + std::string(100, 'a') + " HTTP/1.1\r\n"));
    ASSERT_TRUE(events.waitUntil([&] { return events.countHeld("parsed") == 1; }));
    EXPECT_EQ(reader.at(0).status, RIMO1_ERROR);
    EXPECT_EQ(reader.error.Code, RIMO1_ERROR_HEAD_TOO_LARGE);

    rimofield fields[4];
    rimo1head head;
    tuzHttp1HeadInit(&head, fields, 4);
    rimo1errorinfo error{};
    EXPECT_EQ(tuzHttp1RequestParseTls(nullptr, &head, nullptr, &error), RIMO1_ERROR);
    EXPECT_NE(tuzGetError(), nullptr);
    EXPECT_EQ(tuzHttp1ResponseParseTls(nullptr, &head, nullptr, &error), RIMO1_ERROR);
    tuzClearError();
}

TEST_P(Http1Tls, ReusableFollowsPlaintextSessionAndStream)
{
    events.onRead = [](xtlsstream *, const xnetbuf *) {}; // holds the plaintext
    listen();
    RawClient raw(port);
    ASSERT_TRUE(raw.handshake()) << server_harness::errorText();
    ASSERT_NE(accepted(), nullptr);
    ASSERT_TRUE(events.waitEvent("open"));
    EXPECT_FALSE(tuzHttp1TlsReusable(nullptr));
    bool idle = false, waiting = true;
    onWorker([&] { idle = tuzHttp1TlsReusable(stream); });
    EXPECT_TRUE(idle);
    ASSERT_TRUE(raw.write("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(events.waitEvent("read"));
    onWorker([&] {
        waiting = tuzHttp1TlsReusable(stream);
        ASSERT_TRUE(tuzTlsStreamConsume(stream, tuzTlsStreamAvailable(stream)));
        idle = tuzHttp1TlsReusable(stream);
    });
    EXPECT_FALSE(waiting);
    EXPECT_TRUE(idle);
    // The peer's close_notify: the session is no longer READY.
    EXPECT_EQ(tuzTlsSessionClose(raw.session), XTLS_OK);
    raw.flush();
    ASSERT_TRUE(events.waitEvent("end"));
    onWorker([&] { idle = tuzHttp1TlsReusable(stream); });
    EXPECT_FALSE(idle);
}

INSTANTIATE_TEST_SUITE_P(Backends, Http1Tls, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT), paramName);

}  // namespace
