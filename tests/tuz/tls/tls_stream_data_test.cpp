// ctest-label: concurrency
// The TLS stream's data path and endings against a scripted python client,
// on both engine backends: events in order with the plaintext intact both
// ways, the authenticated close from either side, every ending with its
// state, result and error (FIN without close_notify, reset, abort, garbage
// after the handshake, handshake and close time-outs, a close before the
// handshake, a close that does not wait for the answer), back-pressure against a client that does not read, ReadMore,
// the send and flush rules, the send bound, and callbacks that send, close,
// abort or destroy their own stream.
#include <tuz/tls_stream.h>

#include "tls/error_internal.h"
#include "tls/session_internal.h"
#include "tuz/tls/client_pki.h"
#include "tuz/tls/stream_data_harness.h"

using namespace stream_data;

namespace {

using TlsStreamData = StreamFixture;

std::string errorMessage()
{
    const xerror *e = tuzGetError();
    return e ? tuzErrorMessage(e) : "";
}

// An echo: what arrives goes back at once.
void echo(EventLog &events)
{
    events.onRead = [&events](xtlsstream *s, const xnetbuf *b) {
        size_t n = b->Size;
        std::vector<uint8_t> chunk(n);
        tuzNetBufPeek(b, 0, chunk.data(), n);
        size_t written = 0;
        EXPECT_EQ(tuzTlsStreamSend(s, chunk.data(), n, &written), XTLS_OK) << errorMessage();
        EXPECT_EQ(written, n);
        events.take(s, n);
    };
}

// Closes when the peer is done: a TLS 1.3 server answers the peer's
// close_notify only when it closes itself.
void closeAtEnd(EventLog &events)
{
    events.onEnd = [](xtlsstream *s) { EXPECT_TRUE(tuzTlsStreamClose(s)) << errorMessage(); };
}

TEST_P(TlsStreamData, EchoAndThePeersCloseInOrder)
{
    echo(events);
    closeAtEnd(events);
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_OPEN);
    const size_t size = 300000; // several records, several TCP reads
    EXPECT_EQ(client.run("send " + std::to_string(size)), "sent 300000");
    EXPECT_EQ(client.run("recv " + std::to_string(size)), "recv 300000 ok");
    EXPECT_EQ(client.run("notify"), "notified");
    EXPECT_EQ(client.run("eof"), "eof");
    ASSERT_TRUE(events.waitClosed());
    EXPECT_EQ(events.result, XNET_RESULT_OK);
    EXPECT_FALSE(events.hadError);
    EXPECT_EQ(events.stateAtClose, XTLS_STREAM_CLOSED);
    EXPECT_EQ(tuzTlsStreamError(s), nullptr);
    EXPECT_EQ(tuzTlsStreamPending(s), 0u);
    EXPECT_EQ(events.withoutReads(), (std::vector<std::string>{"open", "end", "close"}));
    EXPECT_EQ(events.bytes, pattern(size));
    EXPECT_GE(events.count("drain"), 1u);
}

TEST_P(TlsStreamData, OurCloseIsAnsweredAndEndsClosed)
{
    echo(events);
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(client.run("send 5000"), "sent 5000");
    EXPECT_EQ(client.run("recv 5000"), "recv 5000 ok");
    ASSERT_TRUE(tuzTlsStreamClose(s)) << errorMessage();
    EXPECT_TRUE(tuzTlsStreamClose(s)); // already requested
    EXPECT_EQ(client.run("answer"), "answered");
    ASSERT_TRUE(events.waitClosed());
    EXPECT_EQ(events.result, XNET_RESULT_OK);
    EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_CLOSED);
    EXPECT_TRUE(tuzTlsStreamClose(s)); // closed: nothing to do
    EXPECT_TRUE(tuzTlsStreamAbort(s));
    EXPECT_EQ(events.withoutReads(), (std::vector<std::string>{"open", "end", "close"}));
}

// Endings the client causes once the stream is open: one Close each, with
// the final state FAILED and the root cause as error.
TEST_P(TlsStreamData, EndingsCausedByTheClient)
{
    struct Case {
        const char *name;
        const char *command;
        xnetresult result;
        xerrkind kind; // XERR_NONE: any
        int32_t code;  // 0: any code of domain tuz.tls
        const char *message; // null: any
    } cases[] = {
        {"FIN without close_notify", "fin", XNET_RESULT_ERROR, XERR_PROTOCOL, XTLS_ERROR_TRUNCATED,
         "TLS transport ended without close_notify"},
        {"reset", "reset", XNET_RESULT_ERROR, XERR_NONE, XTLS_ERROR_CLOSED,
         "TLS transport closed before authenticated shutdown"},
        {"10 MiB of garbage", "garbage 10485760", XNET_RESULT_ERROR, XERR_PROTOCOL, 0, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        restart();
        Client client;
        xtlsstream *s = connected(client);
        ASSERT_NE(s, nullptr);
        client.run(k.command);
        ASSERT_TRUE(events.waitClosed());
        EXPECT_EQ(events.result, k.result);
        EXPECT_EQ(events.stateAtClose, XTLS_STREAM_FAILED);
        ASSERT_TRUE(events.hadError);
        EXPECT_TRUE(events.errorMatchesQuery);
        if (k.kind != XERR_NONE) {
            EXPECT_EQ(events.kind, k.kind);
        }
        if (k.code) {
            EXPECT_EQ(events.code, k.code);
        }
        if (k.message) {
            EXPECT_EQ(events.message, k.message);
        }
        EXPECT_EQ(events.count("close"), 1u);
        EXPECT_EQ(events.count("end"), 0u);
    }
}

// Abort from the test thread while a Read holds plaintext: that plaintext is
// still readable inside Close.
TEST_P(TlsStreamData, AbortEndsCancelledOnce)
{
    std::string inClose;
    events.onRead = [](xtlsstream *, const xnetbuf *) {};
    events.onClose = [&](xtlsstream *s) {
        char buf[16];
        size_t n = 0;
        EXPECT_EQ(tuzTlsStreamRead(s, buf, sizeof buf, &n), XTLS_OK);
        inClose.assign(buf, n);
    };
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(client.run("send 10"), "sent 10");
    ASSERT_TRUE(events.waitEvent("read"));
    EXPECT_TRUE(tuzTlsStreamAbort(s));
    EXPECT_TRUE(tuzTlsStreamAbort(s));
    ASSERT_TRUE(events.waitClosed());
    EXPECT_EQ(events.result, XNET_RESULT_CANCELLED);
    EXPECT_EQ(events.kind, XERR_CANCELLED);
    EXPECT_EQ(events.message, "TLS stream was aborted");
    EXPECT_EQ(events.operation, "abort-tls-stream");
    EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_FAILED);
    EXPECT_TRUE(tuzTlsStreamAbort(s));
    EXPECT_TRUE(tuzTlsStreamClose(s));
    auto p = pattern(10);
    EXPECT_EQ(inClose, std::string(p.begin(), p.end()));
    EXPECT_NE(client.run("eof"), "");
}

// Against a TCP client that never speaks TLS.
TEST_P(TlsStreamData, SilentClientEndings)
{
    struct Case {
        const char *name;
        int64_t handshakeTimeout;
        bool closeEarly;
        xnetresult result;
        xerrkind kind;
        int32_t code;
        const char *message;
    } cases[] = {
        {"handshake timer", 50, false, XNET_RESULT_TIMEOUT, XERR_TIMEOUT, XTLS_ERROR_HANDSHAKE,
         "TLS handshake timed out"},
        {"close before the handshake", 0, true, XNET_RESULT_CANCELLED, XERR_CANCELLED, XTLS_ERROR_CLOSED,
         "TLS stream closed before the handshake completed"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        restart();
        config.HandshakeTimeout = k.handshakeTimeout;
        listen();
        int fd = dialLoopback(port);
        xtlsstream *s = accepted();
        ASSERT_NE(s, nullptr);
        if (k.closeEarly) {
            size_t written = 7;
            EXPECT_EQ(tuzTlsStreamSend(s, "x", 1, &written), XTLS_ERROR); // foreign thread
            EXPECT_EQ(written, 0u);
            onWorker([&] {
                EXPECT_EQ(tuzTlsStreamSend(s, "x", 1, &written), XTLS_ERROR);
                EXPECT_EQ(errorMessage(), "TLS stream is not open for writing");
            });
            EXPECT_TRUE(tuzTlsStreamClose(s));
        }
        ASSERT_TRUE(events.waitClosed());
        EXPECT_EQ(events.result, k.result);
        EXPECT_EQ(events.kind, k.kind);
        EXPECT_EQ(events.code, k.code);
        EXPECT_EQ(events.message, k.message);
        EXPECT_EQ(events.stateAtClose, XTLS_STREAM_FAILED);
        EXPECT_EQ(events.withoutReads(), std::vector<std::string>{"close"});
        EXPECT_TRUE(peerEnded(fd));
        close(fd);
    }
}

TEST_P(TlsStreamData, CloseTimerEndsAnUnansweredClose)
{
    config.CloseTimeout = 100;
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(tuzTlsStreamClose(s));
    // The client reads nothing and never answers.
    ASSERT_TRUE(events.waitClosed());
    EXPECT_EQ(events.result, XNET_RESULT_TIMEOUT);
    EXPECT_EQ(events.kind, XERR_TIMEOUT);
    EXPECT_EQ(events.message, "TLS authenticated close timed out");
    EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_FAILED);
}

// A close that does not wait for the answer: asked for by the configuration
// (the client reads nothing and never answers), and whatever it says while
// the stream holds plaintext the application left unread (a client busy
// sending). Each ends CLOSED once close_notify has left, long before the
// close timer, and the client sees close_notify before the TCP end.
TEST_P(TlsStreamData, ACloseEndsWithoutTheAnswerWhereNoneIsAwaited)
{
    for (bool unread : {false, true}) {
        SCOPED_TRACE(unread ? "unread plaintext" : "configured");
        restart();
        config.CloseTimeout = -1;  // no timer: only the rule ends the close
        config.CloseUnanswered = !unread;
        if (unread)
            events.onRead = [](xtlsstream *, const xnetbuf *) {};
        Client client;
        xtlsstream *s = connected(client);
        ASSERT_NE(s, nullptr);
        if (unread) {
            EXPECT_EQ(client.run("send 5000"), "sent 5000");
            ASSERT_TRUE(events.waitEvent("read"));
        }
        ASSERT_TRUE(tuzTlsStreamClose(s)) << errorMessage();
        ASSERT_TRUE(events.waitClosed());
        EXPECT_EQ(events.result, XNET_RESULT_OK) << events.message;
        EXPECT_FALSE(events.hadError);
        EXPECT_EQ(events.stateAtClose, XTLS_STREAM_CLOSED);
        EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_CLOSED);
        EXPECT_EQ(client.run("eof"), "eof");
    }
}

// A client that does not read: sends stop with the session's and TCP's
// queues bounded; once it reads, Writable lets the rest through and Drain
// follows the last byte.
TEST_P(TlsStreamData, BackPressureAgainstAClientThatDoesNotRead)
{
    const size_t total = 16u << 20, chunk = 1u << 16;
    struct Pump {
        size_t sent = 0;
        size_t refusals = 0;  // AGAIN or a short write
        size_t maxPending = 0;
        std::vector<uint8_t> data;
    } pump;
    pump.data = pattern(total);
    auto fill = [&, total](xtlsstream *s) {
        while (pump.sent < total) {
            size_t n = std::min(chunk, total - pump.sent), written = 0;
            xtlsresult r = tuzTlsStreamSend(s, pump.data.data() + pump.sent, n, &written);
            ASSERT_TRUE(r == XTLS_OK || r == XTLS_AGAIN) << errorMessage();
            pump.sent += written;
            pump.maxPending = std::max(pump.maxPending, tuzTlsStreamPending(s));
            if (written < n) {
                pump.refusals++;
                events.note("blocked");
                return;
            }
        }
    };
    events.onOpen = fill;
    events.onWritable = fill;
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(events.waitEvent("blocked"));
    size_t first = 0;
    onWorker([&] { first = pump.sent; });
    EXPECT_LT(first, total);
    EXPECT_EQ(client.run("recv " + std::to_string(total)), "recv 16777216 ok");
    ASSERT_TRUE(events.waitEvent("drain"));
    onWorker([&] {
        EXPECT_EQ(pump.sent, total);
        // The session's queue and TCP's write limit, nothing more.
        EXPECT_LE(pump.maxPending, (size_t)XTLS_SEND_LIMIT_DEFAULT + transport.WriteLimit);
        EXPECT_GE(pump.refusals, 1u);
    });
    EXPECT_GE(events.count("writable"), 1u);
}

// Read keeps its plaintext with ReadMore until a whole message is there:
// each new Read carries more than the last, none comes without growth.
TEST_P(TlsStreamData, ReadMoreRedeliversTheGrownPlaintext)
{
    const size_t message = 40000;
    std::vector<size_t> seen;
    events.onRead = [&](xtlsstream *s, const xnetbuf *b) {
        seen.push_back(b->Size);
        if (b->Size < message) {
            EXPECT_TRUE(tuzTlsStreamReadMore(s)) << errorMessage();
            EXPECT_TRUE(tuzTlsStreamReadMore(s)); // already asked: no change
            return;
        }
        events.take(s, b->Size);
    };
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(client.run("send 10000"), "sent 10000");
    ASSERT_TRUE(events.waitBytes(message));
    onWorker([&] {
        ASSERT_FALSE(seen.empty());
        for (size_t i = 1; i < seen.size(); i++)
            EXPECT_GT(seen[i], seen[i - 1]);
        EXPECT_EQ(seen.back(), message);
        // Outside a Read nothing is outstanding.
        EXPECT_FALSE(tuzTlsStreamReadMore(s));
        EXPECT_EQ(errorMessage(), "TLS ReadMore requires a published plaintext callback");
    });
    EXPECT_EQ(events.bytes, pattern(message));
}

// A message that comes one byte per record, as unbuffered writers send it:
// a drive takes a bounded number of records, and the stream goes on by
// itself with the records already received, so a reader waiting for the
// whole message gets it without more bytes from the network.
TEST_P(TlsStreamData, ManyOneByteRecordsReachAReaderThatWaitsForAll)
{
    const size_t message = 1000; // many times the records one drive takes
    std::vector<size_t> seen;
    events.onRead = [&](xtlsstream *s, const xnetbuf *b) {
        seen.push_back(b->Size);
        if (b->Size < message) {
            EXPECT_TRUE(tuzTlsStreamReadMore(s)) << errorMessage();
            return;
        }
        events.take(s, b->Size);
    };
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(client.run("trickle " + std::to_string(message)), "trickled 1000");
    ASSERT_TRUE(events.waitBytes(message));
    EXPECT_EQ(events.bytes, pattern(message));
    onWorker([&] { EXPECT_GT(seen.size(), 1u); });
}

TEST_P(TlsStreamData, ReadMoreNeedsRoomForAFullRecord)
{
    limits([](xtlslimits &l) { l.PlainLimit = 16384; });
    std::string refusal;
    events.onRead = [&](xtlsstream *s, const xnetbuf *b) {
        EXPECT_FALSE(tuzTlsStreamReadMore(s));
        refusal = errorMessage();
        EXPECT_EQ(tuzErrorCode(tuzGetError()), XTLS_ERROR_LIMIT);
        events.take(s, b->Size);
    };
    Client client;
    ASSERT_NE(connected(client), nullptr);
    EXPECT_EQ(client.run("send 1"), "sent 1");
    ASSERT_TRUE(events.waitBytes(1));
    onWorker([] {});
    EXPECT_EQ(refusal, "TLS retained plaintext has no full-record growth space");
}

// A Read that takes nothing gets no second Read while more arrives; taking
// the plaintext later delivers the rest.
TEST_P(TlsStreamData, UnconsumedReadHoldsFurtherReads)
{
    bool hold = true;
    events.onRead = [&](xtlsstream *s, const xnetbuf *b) {
        if (!hold)
            events.take(s, b->Size);
    };
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(client.run("send 100"), "sent 100");
    ASSERT_TRUE(events.waitEvent("read"));
    EXPECT_EQ(client.run("send 70000"), "sent 70000");
    EXPECT_EQ(client.run("send 1"), "sent 1");
    size_t waiting = 0;
    onWorker([&] {
        EXPECT_EQ(events.count("read"), 1u);
        hold = false;
        waiting = tuzTlsStreamAvailable(s);
        const xnetbuf *b = tuzTlsStreamBuffer(s);
        ASSERT_NE(b, nullptr);
        events.take(s, b->Size);
    });
    EXPECT_GE(waiting, 100u);
    ASSERT_TRUE(events.waitBytes(70101));
    EXPECT_EQ(events.bytes, pattern(70101));
}

// The peer's close_notify comes in behind plaintext the application still
// holds: End, and the close the application answers it with, wait until
// the plaintext was read; the stream stays open for sending meanwhile.
TEST_P(TlsStreamData, PlaintextBeforeThePeersCloseNotifyComesFirst)
{
    events.onRead = [](xtlsstream *, const xnetbuf *) {}; // holds every delivery
    closeAtEnd(events);
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(client.run("send 100"), "sent 100");
    ASSERT_TRUE(events.waitEvent("read"));
    // Reading is paused: the next record and the close_notify wait in the
    // socket and come in together once the first plaintext is taken.
    EXPECT_EQ(client.run("send 50"), "sent 50");
    EXPECT_EQ(client.run("notify"), "notified");
    onWorker([&] { events.take(s, 100); });
    ASSERT_TRUE(events.waitUntil([&] { return events.countHeld("read") == 2; }));
    onWorker([&] {
        EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_OPEN);
        EXPECT_EQ(tuzTlsStreamAvailable(s), 50u);
        EXPECT_EQ(events.count("end"), 0u);
        size_t written = 0;
        EXPECT_EQ(tuzTlsStreamSend(s, "still", 5, &written), XTLS_OK) << errorMessage();
        events.take(s, 50);
    });
    EXPECT_EQ(client.run("recv 5"), "recv 5 bad"); // "still" is no pattern, but it arrived
    EXPECT_EQ(client.run("eof"), "eof");
    ASSERT_TRUE(events.waitClosed());
    EXPECT_EQ(events.result, XNET_RESULT_OK);
    EXPECT_EQ(events.withoutReads(), (std::vector<std::string>{"open", "end", "close"}));
    EXPECT_EQ(events.bytes, pattern(150));
}

// Sends, flushes and the send bound under their state and argument rules.
TEST_P(TlsStreamData, SendFlushAndBoundRules)
{
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    onWorker([&] {
        // Nothing queued: OK, again and again.
        EXPECT_EQ(tuzTlsStreamFlush(s), XTLS_OK);
        EXPECT_EQ(tuzTlsStreamFlush(s), XTLS_OK);
        size_t written = 9;
        const char text[] = "abc";
        xnetspan badSpan = {nullptr, 1};
        xnetspan huge[2] = {{(const uint8_t *)text, SIZE_MAX}, {(const uint8_t *)text, 2}};
        struct Case {
            const char *name;
            const xnetspan *spans;
            size_t count;
            size_t *written;
            const char *message;
        } cases[] = {
            {"result", nullptr, 0, nullptr, "TLS stream send result is null"},
            {"vector", nullptr, 1, &written, "TLS stream send vector is invalid"},
            {"span", &badSpan, 1, &written, "TLS stream send span is invalid"},
            {"overflow", huge, 2, &written, "TLS stream send vector size overflows"},
        };
        for (const Case &k : cases) {
            SCOPED_TRACE(k.name);
            EXPECT_EQ(tuzTlsStreamSendVec(s, k.spans, k.count, k.written), XTLS_ERROR);
            EXPECT_EQ(errorMessage(), k.message);
            if (k.written) {
                EXPECT_EQ(written, 0u);
            }
            written = 9;
        }
        EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_OPEN); // refused calls change nothing

        // TLS 1.3: header, content, inner type and the 16-byte tag.
        size_t bound = 1;
        EXPECT_TRUE(tuzTlsStreamSendBound(s, 0, &bound));
        EXPECT_EQ(bound, 0u);
        EXPECT_TRUE(tuzTlsStreamSendBound(s, 1, &bound));
        EXPECT_EQ(bound, 5u + 1 + 1 + 16);
        EXPECT_TRUE(tuzTlsStreamSendBound(s, 3 * 16384, &bound));
        EXPECT_EQ(bound, 3 * (5u + 16384 + 1 + 16));
        EXPECT_TRUE(tuzTlsStreamSendBound(s, 16385, &bound));
        EXPECT_EQ(bound, (5u + 16384 + 1 + 16) + (5 + 1 + 1 + 16));
        EXPECT_FALSE(tuzTlsStreamSendBound(s, 1, nullptr));
        EXPECT_EQ(errorMessage(), "TLS stream send bound output is invalid");
        EXPECT_FALSE(tuzTlsStreamSendBound(s, SIZE_MAX, &bound));
        EXPECT_EQ(errorMessage(), "TLS stream send bound is not representable");

        // A gathered send with an empty span goes out whole.
        auto bytes = pattern(3);
        xnetspan two[2] = {{bytes.data(), 2}, {nullptr, 0}};
        xnetspan last = {bytes.data() + 2, 1};
        EXPECT_EQ(tuzTlsStreamSendVec(s, two, 2, &written), XTLS_OK);
        EXPECT_EQ(written, 2u);
        EXPECT_EQ(tuzTlsStreamSendVec(s, &last, 1, &written), XTLS_OK);
        EXPECT_EQ(written, 1u);
    });
    EXPECT_EQ(client.run("recv 3"), "recv 3 ok");
    // Off the worker, every worker operation is refused the same way.
    size_t written = 0;
    EXPECT_EQ(tuzTlsStreamFlush(s), XTLS_ERROR);
    EXPECT_EQ(errorMessage(), "TLS stream operation requires its network worker");
    EXPECT_EQ(tuzTlsStreamSend(s, "x", 1, &written), XTLS_ERROR);
    EXPECT_EQ(tuzTlsStreamBuffer(s), nullptr);
    EXPECT_FALSE(tuzTlsStreamConsume(s, 0));
    EXPECT_EQ(errorMessage(), "TLS stream operation requires its network worker");

    ASSERT_TRUE(tuzTlsStreamAbort(s));
    ASSERT_TRUE(events.waitClosed());
    onWorker([&] {
        EXPECT_EQ(tuzTlsStreamSend(s, "x", 1, &written), XTLS_ERROR); // FAILED, not CLOSED
        EXPECT_EQ(errorMessage(), "TLS stream is not open for writing");
        EXPECT_EQ(tuzTlsStreamFlush(s), XTLS_ERROR);
        EXPECT_EQ(errorMessage(), "TLS stream is not open for flushing or is already sending");
        EXPECT_FALSE(tuzTlsStreamSendBound(s, 1, &written));
        EXPECT_EQ(errorMessage(), "TLS stream is not open for send sizing");
    });
}

// A stream that ended CLOSED refuses sends and flushes with CLOSED and no
// error.
TEST_P(TlsStreamData, ClosedStreamAnswersClosed)
{
    events.onClose = [&](xtlsstream *s) {
        size_t written = 5;
        tuzClearError();
        EXPECT_EQ(tuzTlsStreamSend(s, "x", 1, &written), XTLS_CLOSED);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(tuzGetError(), nullptr);
        EXPECT_EQ(tuzTlsStreamFlush(s), XTLS_CLOSED);
    };
    closeAtEnd(events);
    Client client;
    xtlsstream *s = connected(client);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(client.run("send 10"), "sent 10");
    EXPECT_EQ(client.run("notify"), "notified");
    EXPECT_EQ(client.run("eof"), "eof");
    ASSERT_TRUE(events.waitClosed());
    EXPECT_EQ(events.result, XNET_RESULT_OK);
    EXPECT_EQ(events.bytes, pattern(10));
    EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_CLOSED);
}

// Callbacks that act on their own stream: each runs its event to the end
// and exactly one Close follows with the ending they asked for.
TEST_P(TlsStreamData, CallbacksActOnTheirOwnStream)
{
    struct Case {
        const char *name;
        std::function<void(xtlsstream **, EventLog &)> arm;
        const char *client; // the client's part after sending 10 bytes
        xnetresult result;
    } cases[] = {
        {"Read echoes then closes",
         [](xtlsstream **, EventLog &ev) {
             ev.onRead = [&ev](xtlsstream *s, const xnetbuf *b) {
                 std::vector<uint8_t> chunk(b->Size);
                 tuzNetBufPeek(b, 0, chunk.data(), chunk.size());
                 size_t w = 0;
                 EXPECT_EQ(tuzTlsStreamSend(s, chunk.data(), chunk.size(), &w), XTLS_OK);
                 ev.take(s, chunk.size());
                 EXPECT_TRUE(tuzTlsStreamClose(s));
             };
         },
         "answer", XNET_RESULT_OK},
        {"Read aborts",
         [](xtlsstream **, EventLog &ev) {
             ev.onRead = [](xtlsstream *s, const xnetbuf *) { EXPECT_TRUE(tuzTlsStreamAbort(s)); };
         },
         "eof", XNET_RESULT_CANCELLED},
        {"Drain closes after a send in Read",
         [](xtlsstream **, EventLog &ev) {
             ev.onRead = [&ev](xtlsstream *s, const xnetbuf *b) {
                 size_t w = 0;
                 EXPECT_EQ(tuzTlsStreamSend(s, "0123456789", 10, &w), XTLS_OK);
                 ev.take(s, b->Size);
             };
             ev.onDrain = [](xtlsstream *s) { EXPECT_TRUE(tuzTlsStreamClose(s)); };
         },
         "answer", XNET_RESULT_OK},
        {"Close destroys the last reference",
         [](xtlsstream **held, EventLog &ev) {
             ev.onRead = [&ev](xtlsstream *s, const xnetbuf *b) {
                 ev.take(s, b->Size);
                 EXPECT_TRUE(tuzTlsStreamAbort(s));
             };
             ev.onClose = [held](xtlsstream *s) {
                 EXPECT_EQ(s, *held);
                 *held = nullptr;
                 tuzTlsStreamDestroy(s);
             };
         },
         "eof", XNET_RESULT_CANCELLED},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        restart();
        k.arm(&stream, events);
        Client client;
        ASSERT_NE(connected(client), nullptr);
        EXPECT_EQ(client.run("send 10"), "sent 10");
        std::string answer = client.run(k.client);
        ASSERT_TRUE(events.waitClosed());
        EXPECT_EQ(events.result, k.result) << events.message << " / client: " << answer;
        EXPECT_EQ(events.count("close"), 1u);
        EXPECT_EQ(events.count("open"), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, TlsStreamData, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT), paramName);

// Our client stream against our server stream on the same worker; the server
// presents a leaf the client's verifier trusts.
class TlsStreamPair : public StreamFixture {
protected:
    EventLog clientEvents;
    xtlsstream *client = nullptr;

    void SetUp() override
    {
        StreamFixture::SetUp();
        server.Identity = client_pki::pki().identity("p256");
    }
    void TearDown() override
    {
        if (client) {
            tuzTlsStreamAbort(client);
            EXPECT_TRUE(clientEvents.waitClosed());
            tuzTlsStreamDestroy(client);
            client = nullptr;
        }
        StreamFixture::TearDown();
    }
    // Connects our client; both sides have delivered Open.
    void pair(const xtlsstreamconfig *clientConfig = nullptr)
    {
        listen();
        xtlsclientconfig tls;
        ASSERT_TRUE(tuzTlsClientConfigInit(&tls));
        tls.ServerName = xstrview{"server.test", 11};
        tls.Verifier = client_pki::pki().verifier;
        xnetaddr remote;
        tuzNetAddrLoopback(&remote, 4, port);
        xtlsstreamevents e = EventLog::events();
        client = tuzTlsStreamConnect(engine, &remote, 0, nullptr, &tls, clientConfig, &e, &clientEvents);
        ASSERT_NE(client, nullptr) << errorMessage();
        ASSERT_NE(accepted(), nullptr);
        ASSERT_TRUE(clientEvents.waitEvent("open"));
        ASSERT_TRUE(events.waitEvent("open"));
    }
};

// Each side's events in order: what the client sends comes back through the
// server's echo, the client's close is answered when the server closes at
// its End, both end CLOSED.
TEST_P(TlsStreamPair, EchoBetweenOurClientAndServer)
{
    echo(events);
    closeAtEnd(events);
    pair();
    EXPECT_EQ(tuzTlsStreamState(client), XTLS_STREAM_OPEN);
    const size_t size = 1 << 20;
    auto data = pattern(size);
    size_t sent = 0;
    std::function<void(xtlsstream *)> fill = [&](xtlsstream *s) {
        while (sent < size) {
            size_t written = 0;
            xtlsresult r = tuzTlsStreamSend(s, data.data() + sent, size - sent, &written);
            ASSERT_NE(r, XTLS_ERROR) << errorMessage();
            sent += written;
            if (r == XTLS_AGAIN || written == 0)
                return;
        }
    };
    clientEvents.onWritable = fill;
    onWorker([&] { fill(client); });
    ASSERT_TRUE(clientEvents.waitBytes(size));
    EXPECT_EQ(clientEvents.bytes, data);
    EXPECT_TRUE(tuzTlsStreamClose(client));
    ASSERT_TRUE(clientEvents.waitClosed());
    ASSERT_TRUE(events.waitClosed());
    EXPECT_EQ(clientEvents.result, XNET_RESULT_OK) << clientEvents.message;
    EXPECT_EQ(events.result, XNET_RESULT_OK) << events.message;
    EXPECT_EQ(clientEvents.withoutReads(), (std::vector<std::string>{"open", "end", "close"}));
    EXPECT_EQ(events.withoutReads(), (std::vector<std::string>{"open", "end", "close"}));
}

// The client fails with a fatal alert while the server is in the middle of
// a large send: the server stream fails once, the alert its root cause.
TEST_P(TlsStreamPair, FatalAlertInTheMiddleOfALargeSend)
{
    PatternPump pump;
    pump.attach(events);
    listen();
    RawClient raw(port);
    raw.flush();
    while (raw.plain < (1u << 20))
        ASSERT_TRUE(raw.step()) << errorMessage();
    tuz::tls::raise(XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, "test", "the client gives up");
    EXPECT_EQ(tuz::tls::sessionFailAlert(raw.session, XTLS_ALERT_INTERNAL_ERROR), XTLS_ERROR);
    tuzClearError();
    raw.flush();
    ASSERT_TRUE(events.waitClosed());
    EXPECT_EQ(events.result, XNET_RESULT_ERROR);
    EXPECT_EQ(events.kind, XERR_PROTOCOL);
    EXPECT_EQ(events.code, XTLS_ERROR_ALERT);
    EXPECT_EQ(events.message, "TLS peer sent a fatal alert");
    EXPECT_EQ(events.count("close"), 1u);
    EXPECT_EQ(events.stateAtClose, XTLS_STREAM_FAILED);
}

// A client against a TCP server that never answers the ClientHello, and a
// client closed in the middle of its handshake.
TEST_P(TlsStreamPair, ClientEndingsBeforeTheHandshake)
{
    for (bool closeEarly : {false, true}) {
        SCOPED_TRACE(closeEarly ? "close" : "time-out");
        Listener silent;
        xtlsclientconfig tls;
        ASSERT_TRUE(tuzTlsClientConfigInit(&tls));
        tls.ServerName = xstrview{"server.test", 11};
        tls.Verifier = client_pki::pki().verifier;
        xtlsstreamconfig cfg;
        tuzTlsStreamConfigInit(&cfg);
        cfg.HandshakeTimeout = closeEarly ? -1 : 50;
        xnetaddr remote = silent.address();
        clientEvents.reset();
        xtlsstreamevents e = EventLog::events();
        client = tuzTlsStreamConnect(engine, &remote, 0, nullptr, &tls, &cfg, &e, &clientEvents);
        ASSERT_NE(client, nullptr) << errorMessage();
        int fd = silent.acceptOne();
        ASSERT_GE(fd, 0);
        timeval limit = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char hello[5];
        ASSERT_EQ(recv(fd, hello, sizeof hello, MSG_WAITALL), 5); // the ClientHello's record header
        EXPECT_EQ(hello[0], 22);
        if (closeEarly) {
            EXPECT_TRUE(tuzTlsStreamClose(client));
        }
        ASSERT_TRUE(clientEvents.waitClosed());
        EXPECT_EQ(clientEvents.withoutReads(), std::vector<std::string>{"close"});
        EXPECT_EQ(clientEvents.result, closeEarly ? XNET_RESULT_CANCELLED : XNET_RESULT_TIMEOUT);
        EXPECT_EQ(clientEvents.message, closeEarly ? "TLS stream closed before the handshake completed"
                                                   : "TLS handshake timed out");
        std::vector<uint8_t> rest = readAll(fd); // the rest of the hello, then the end
        EXPECT_LT(rest.size(), 4096u);
        close(fd);
        tuzTlsStreamDestroy(client);
        client = nullptr;
    }
}

// Tickets the server sends after the handshake reach the client through
// Ticket, which takes them out of the session's queue.
TEST_P(TlsStreamPair, TicketsReachTheClientThroughTicket)
{
    std::vector<xtlsresume *> issued;
    events.onOpen = [&](xtlsstream *s) {
        xtlssession *session = tuzTlsStreamSession(s);
        for (int i = 0; i < 2; i++) {
            xtlsresume *resume = nullptr;
            ASSERT_EQ(tuzTlsServerTicketNew(session, &resume), XTLS_OK) << errorMessage();
            issued.push_back(resume);
        }
        EXPECT_EQ(tuzTlsStreamFlush(s), XTLS_OK) << errorMessage();
    };
    size_t taken = 0;
    clientEvents.onTicket = [&](xtlsstream *s) {
        xtlssession *session = tuzTlsStreamSession(s);
        while (xtlsresume *r = tuzTlsClientTakeResume(session)) {
            taken++;
            tuzTlsResumeRelease(r);
        }
        clientEvents.note("tickets " + std::to_string(taken));
    };
    pair();
    ASSERT_TRUE(clientEvents.waitEvent("tickets 2"));
    EXPECT_GE(clientEvents.count("ticket"), 1u);
    EXPECT_LE(clientEvents.count("ticket"), 2u);
    EXPECT_EQ(events.count("ticket"), 0u); // never for servers
    onWorker([&] {
        for (xtlsresume *r : issued)
            tuzTlsResumeRelease(r);
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, TlsStreamPair, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT), paramName);

}  // namespace
