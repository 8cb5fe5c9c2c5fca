// ctest-label: concurrency
// TCP streams on both port backends against loopback peers: the tests' own
// sockets, python3 peers (stream_peers.py) and socat as an independent echo.
// Covers configuration checks, connect failures and time-outs, bulk echo in
// every read mode, event order, water marks and the write budget, read
// back-pressure, half-close, resets, close and abort, file range sends, the
// send forms' argument and ownership rules, and worker-only calls.
#include <tuz/file.h>
#include <tuz/memory.h>
#include <tuz/tcp.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "net/stream_file_ref.h"
#include "net/stream_internal.h"
#include "tuz/net/net_engine_test.h"
#include "tuz/net/net_peer.h"
#include "tuz/net/net_test_util.h"
#include "tuz/net/stream_test_util.h"

namespace {

// Pins the default limits, then applies each edit to a fresh copy of them, so that a wrong verdict
// points at one rule and not at a leftover of an earlier case.
TEST(NetStreamConfig, DefaultsAndValidation)
{
    xnetstreamconfig c = streamDefaults();
    EXPECT_EQ(c.ReadSize, 2048u);
    EXPECT_EQ(c.ReadLimit, 1u << 20);
    EXPECT_EQ(c.WriteHighWater, 256u << 10);
    EXPECT_EQ(c.WriteLowWater, 64u << 10);
    EXPECT_EQ(c.WriteLimit, 1u << 20);
    EXPECT_EQ(c.ConnectTimeout, 30000);
    EXPECT_EQ(c.ReadMode, XNET_STREAM_READ_ADAPTIVE);
    EXPECT_TRUE(c.NoDelay);
    EXPECT_FALSE(c.KeepAlive);
    EXPECT_TRUE(tuzNetStreamConfigValid(&c));

    // The cases sit on both sides of each limit: low water equal to high water passes and one byte
    // more fails, a timeout of -1 passes and -2 fails. The "high 0" case clears the low mark too,
    // since a low mark above high would be refused on its own and hide the rule under test.
    struct Case {
        const char *name;
        void (*edit)(xnetstreamconfig &);
        bool valid;
    } cases[] = {
        {"low equals high", [](xnetstreamconfig &x) { x.WriteLowWater = x.WriteHighWater; }, true},
        {"timeout -1", [](xnetstreamconfig &x) { x.ConnectTimeout = -1; }, true},
        {"limit equals size", [](xnetstreamconfig &x) { x.ReadLimit = x.ReadSize; }, true},
        {"timeout -2", [](xnetstreamconfig &x) { x.ConnectTimeout = -2; }, false},
        {"high 0", [](xnetstreamconfig &x) { x.WriteHighWater = 0; x.WriteLowWater = 0; }, false},
        {"high above limit", [](xnetstreamconfig &x) { x.WriteHighWater = x.WriteLimit + 1; }, false},
        {"low above high", [](xnetstreamconfig &x) { x.WriteLowWater = x.WriteHighWater + 1; }, false},
        {"read size 0", [](xnetstreamconfig &x) { x.ReadSize = 0; }, false},
        {"limit below size", [](xnetstreamconfig &x) { x.ReadLimit = x.ReadSize - 1; }, false},
        {"mode 3", [](xnetstreamconfig &x) { x.ReadMode = (xnetstreamreadmode)3; }, false},
        {"write limit 0", [](xnetstreamconfig &x) { x.WriteLimit = 0; }, false},
    };
    for (const Case &k : cases) {
        xnetstreamconfig x = streamDefaults();
        k.edit(x);
        EXPECT_EQ(tuzNetStreamConfigValid(&x), k.valid) << k.name;
        // A refusal has to leave the full network error behind as well as returning false; for an
        // accepted config only the return value is checked.
        if (!k.valid)
            expectNet(XERR_ARGUMENT, XNET_ERROR_STREAM_CONFIG, "configure-stream", "invalid TCP stream limits");
    }
    // A null config is told apart from bad limits: it gives the plain argument error, not the
    // stream config one.
    EXPECT_FALSE(tuzNetStreamConfigValid(nullptr));
    expectError({XERR_ARGUMENT});
}

// Splits the calls into two groups for a null stream: getters, Destroy and Pause answer as for a
// closed, empty stream and record nothing, while Close and Send fail with an argument error.
TEST(NetStreamConfig, NullStreamAnswers)
{
    EXPECT_EQ(tuzNetStreamState(nullptr), XNET_STREAM_CLOSED);
    EXPECT_EQ(tuzNetStreamData(nullptr), nullptr);
    EXPECT_EQ(tuzNetStreamWorker(nullptr), nullptr);
    EXPECT_EQ(tuzNetStreamError(nullptr), nullptr);
    EXPECT_EQ(tuzNetStreamAvailable(nullptr), 0u);
    EXPECT_EQ(tuzNetStreamPending(nullptr), 0u);
    EXPECT_EQ(tuzNetStreamWritable(nullptr), 0u);
    EXPECT_EQ(tuzNetStreamWriteLimit(nullptr), 0u);
    tuzNetStreamDestroy(nullptr);
    tuzNetStreamPause(nullptr);
    // One check covers all the calls above it, so it has to stay ahead of the Close and Send calls
    // that record an error on purpose.
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(tuzNetStreamClose(nullptr));
    expectError({XERR_ARGUMENT});
    EXPECT_EQ(tuzNetStreamSend(nullptr, "x", 1), XNET_RESULT_ERROR);
    expectError({XERR_ARGUMENT});
}

// The adapter lookups must tell a stream by its table before reading it as
// one: another node's data (here one byte) is never read as a stream.
TEST(NetStreamConfig, AdapterLookupRefusesOtherNodes)
{
    // Both function pointers are null, so an adapter that called Count or Trace to find out what
    // the node is would crash here; comparing the table's address is enough to refuse it.
    static const tuzownershipops otherOps = {.Count = nullptr, .Trace = nullptr};
    // A heap block of one byte leaves no room for a stream's fields, so reading it as a stream
    // would run past the allocation, which a memory checker can report.
    auto *tiny = static_cast<char *>(malloc(1));
    ASSERT_NE(tiny, nullptr);
    const tuzownershipref foreign{tiny, &otherOps};
    static const tuzownershippreparationv1 untouched = {};
    // Starting from the address of a known object rather than null shows the difference between an
    // adapter that wrote null on refusal and one that left the output alone.
    const tuzownershippreparationv1 *prep = &untouched;
    EXPECT_EQ(tuzNetStreamOwnershipAdapterV1(foreign, &prep), nullptr);
    EXPECT_EQ(tuzNetStreamOwnershipAdapterV2(foreign, nullptr, 0, &prep), nullptr);
    EXPECT_EQ(prep, &untouched) << "a refusal leaves it alone";
    free(tiny);
}

// Each TEST_P below runs once for each backend named at the end. The Recorder passed as event data
// is used from the worker, so it must outlive the stream's last event; that is why the tests end
// with finish, or with a wait for retirement followed by Destroy, before the Recorder goes away.
class NetStream : public StreamEngineTest {
protected:
    // Asks for a connection and returns at once, usually before it is established; callers wait
    // for "open" or for the close themselves. The event table is a local, so nothing may rely on
    // its address after this call.
    xnetstream *connect(const xnetaddr &to, Recorder &rec, const xnetstreamconfig *config = nullptr)
    {
        xnetstreamevents ev = Recorder::events();
        xnetstream *s = tuzNetStreamConnect(engine, &to, 0, config, &ev, &rec);
        EXPECT_NE(s, nullptr) << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
        return s;
    }
    // An open stream with room for 16 MiB of queued sends, and its peer's socket.
    xnetstream *connectWide(Listener &l, Recorder &rec, int *peer)
    {
        // 16 MiB holds the 10 MiB and 12 MiB file ranges sent below, which the default 1 MiB limit
        // would refuse outright. The high mark goes up with the limit, to the largest value the
        // config check allows, so it is not crossed until the budget is full.
        xnetstreamconfig c = streamDefaults();
        c.WriteLimit = 16 << 20;
        c.WriteHighWater = 16 << 20;
        xnetstream *s = connect(l.address(), rec, &c);
        *peer = l.acceptOne();
        // Waiting for Open means that whatever the caller sends next goes to an established stream
        // and is not queued behind a connect that could still fail.
        rec.waitEvent("open");
        return s;
    }
    // The file send tests branch on this: they expect the IOCP port to send file ranges and the
    // select port to answer that the operation is unsupported.
    bool completion() const { return GetParam() == XNET_PORT_IOCP; }
};

TEST_P(NetStream, ConnectArgumentsAndEngineState)
{
    // A zeroed address names no family and no port, so it has to be refused before any socket
    // work.
    xnetaddr none = {};
    EXPECT_EQ(tuzNetStreamConnect(engine, &none, 0, nullptr, nullptr, nullptr), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_STREAM_CREATE, "connect-stream", "invalid TCP connect arguments");
    // The address is valid here, which leaves the timeout of -2 as the only reason to refuse;
    // nothing has to listen on the port because no connect is attempted.
    xnetaddr to = loopback(4, 9);
    xnetstreamconfig bad = streamDefaults();
    bad.ConnectTimeout = -2;
    EXPECT_EQ(tuzNetStreamConnect(engine, &to, 0, &bad, nullptr, nullptr), nullptr);
    expectNet(XERR_ARGUMENT, XNET_ERROR_STREAM_CONFIG, "configure-stream");
    // This engine is made but not started, so arguments that are otherwise fine still give
    // XERR_CLOSED.
    xnetengine *stopped = makeEngine(1, GetParam());
    EXPECT_EQ(tuzNetStreamConnect(stopped, &to, 0, nullptr, nullptr, nullptr), nullptr);
    expectNet(XERR_CLOSED, XNET_ERROR_STREAM_CREATE, "connect-stream", "TCP connect requires a running engine");
    EXPECT_TRUE(tuzNetEngineDestroy(stopped));
}

TEST_P(NetStream, ConnectRefusedReportsTheSystemCode)
{
    // Opening a listener and closing it again yields a loopback port that was free a moment ago,
    // so a connect to it is refused at once and does not have to time out.
    Listener closedPort;
    xnetaddr to = closedPort.address();
    close(closedPort.fd);
    // The descriptor was closed by hand just above; -1 marks it as gone, so that its number, which
    // the system may reuse at once, is not closed a second time.
    closedPort.fd = -1;
    Recorder rec;
    xnetstream *s = connect(to, rec);
    rec.waitClosed();
    EXPECT_EQ(rec.result, XNET_RESULT_ERROR);
    EXPECT_EQ(rec.errorMessage, "TCP connect failed");
    EXPECT_EQ(rec.errorSystem, 10061);
    // A connect that fails reports Close alone: Open must not come before it, and no write event
    // may appear either.
    EXPECT_EQ(rec.logWithoutReads(), std::vector<std::string>{"close"});
    // The error is fetched from the stream, so all checks on it come before Destroy.
    const xerror *e = tuzNetStreamError(s);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorCode(e), XNET_ERROR_STREAM_CONNECT);
    EXPECT_STREQ(tuzErrorOperation(e), "connect-stream");
    // Retirement is awaited before Destroy here and in the tests that follow, because the Close
    // event alone does not mean that the worker has finished with the stream.
    EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
    tuzNetStreamDestroy(s);
}

TEST_P(NetStream, ConnectTimesOutOnAFullAcceptQueue)
{
    Listener full(0);
    // With the accept queue full, Linux leaves further connection attempts unanswered, so the
    // connect neither succeeds nor is refused. The held sockets must stay open until the stream
    // has retired, or a place could free up and let it through.
    std::vector<int> held = fillAcceptQueue(full);
    xnetstreamconfig c = streamDefaults();
    // Far below the default of 30000, so the time-out comes quickly, yet not so short that an
    // ordinary scheduling delay decides the result.
    c.ConnectTimeout = 300;
    Recorder rec;
    xnetstream *s = connect(full.address(), rec, &c);
    rec.waitClosed();
    // A time-out has a result of its own, separate from XNET_RESULT_ERROR, and the stream's stored
    // error has the matching kind XERR_TIMEOUT.
    EXPECT_EQ(rec.result, XNET_RESULT_TIMEOUT);
    EXPECT_EQ(rec.errorMessage, "TCP connect timed out");
    EXPECT_EQ(rec.countOf("open"), 0u);
    EXPECT_EQ(tuzErrorKind(tuzNetStreamError(s)), XERR_TIMEOUT);
    EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
    tuzNetStreamDestroy(s);
    for (int fd : held)
        close(fd);
}

// Bytes through socat's echo in every read mode: 8 MiB by default,
// NUVO_NET_STREAM_ECHO_MIB=64 for the full run.
TEST_P(NetStream, BulkEchoThroughSocatInEveryReadMode)
{
    size_t mib = 8;
    if (const char *env = getenv("NUVO_NET_STREAM_ECHO_MIB"))
        mib = (size_t)atoll(env);
    // The default of 8 MiB is 8,388,608 bytes, which the loop below sends as 128 parts of 65,536
    // bytes in each read mode.
    const size_t total = mib << 20;
    for (xnetstreamreadmode mode : {XNET_STREAM_READ_ADAPTIVE, XNET_STREAM_READ_DIRECT, XNET_STREAM_READ_PROBE}) {
        // The port has to be known before socat starts, so a listener picks a free one and gives
        // it up for socat to bind.
        Listener probe;
        uint16_t port = probe.port;
        close(probe.fd);
        probe.fd = -1;
        std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
        Peer socat({"socat", listen, "EXEC:cat"});
        xnetstreamconfig c = streamDefaults();
        c.ReadMode = mode;
        c.ReadSize = 65536;
        c.ReadLimit = 1 << 20;
        // socat needs a moment to listen: retry a refused connect.
        xnetstream *s = nullptr;
        // Every attempt gets a Recorder of its own, because the log and closed flag left by a
        // refused connect would end the next wait at once. It may be deleted only after the
        // refused stream has retired.
        Recorder *rec = nullptr;
        // 200 attempts with a 10 ms pause give socat about two seconds plus the time of the
        // connects themselves.
        for (int attempt = 0; attempt < 200; attempt++) {
            rec = new Recorder;
            s = connect(loopback(4, port), *rec, &c);
            // Either outcome ends the wait: an opened stream has a log entry, a refused one is
            // closed. The closed flag is then what tells them apart.
            rec->waitUntil([&] { return rec->closed || !rec->log.empty(); });
            if (!rec->closed)
                break;
            EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
            tuzNetStreamDestroy(s);
            delete rec;
            rec = nullptr;
            usleep(10000);
        }
        // The pointer is null only when every attempt was refused, since the loop is left early
        // with the live Recorder still in place.
        ASSERT_NE(rec, nullptr) << "socat never listened";
        size_t sent = 0;
        while (sent < total) {
            // The last part may be shorter than 65,536 bytes. Passing sent as the pattern's start
            // makes the parts join up, so byte i of the whole stream is patternByte(i) however it
            // was cut.
            size_t n = std::min<size_t>(65536, total - sent);
            std::vector<uint8_t> part = pattern(n, sent);
            xnetresult r = tuzNetStreamSend(s, part.data(), n);
            // AGAIN means the budget is full and nothing of the part was taken, so the same part
            // is offered again whole; a partial acceptance would show up later as repeated bytes.
            while (r == XNET_RESULT_AGAIN) {
                std::this_thread::yield();
                r = tuzNetStreamSend(s, part.data(), n);
            }
            ASSERT_EQ(r, XNET_RESULT_OK);
            sent += n;
        }
        rec->waitBytes(total);
        {
            std::lock_guard<std::mutex> lock(rec->m);
            // The size is compared exactly, as the wait above ends once enough bytes are there and
            // would not notice duplicates on its own.
            ASSERT_EQ(rec->bytes.size(), total) << "mode " << mode;
            bool same = true;
            // One flag for all bytes, left at the first difference, keeps a shifted stream from
            // printing millions of failures.
            for (size_t i = 0; i < total && same; i++)
                same = rec->bytes[i] == patternByte(i);
            EXPECT_TRUE(same) << "mode " << mode;
        }
        finish(s, *rec);
        EXPECT_EQ(rec->result, XNET_RESULT_OK);
        // Read entries are left out of the log because their number depends on how the kernel cuts
        // the stream; the order of the other events does not.
        EXPECT_EQ(rec->logWithoutReads().front(), "open");
        EXPECT_EQ(rec->logWithoutReads().back(), "close");
        delete rec;
    }
}

TEST_P(NetStream, CloseFlushesQueuedBytesThenEof)
{
    // The sink peer prints "port N" once it listens and "eof N ..." with the number of bytes it
    // read before the end of the stream.
    Peer peer({NUVO_PYTHON, NUVO_SOURCE_DIR "/tests/tuz/net/stream_peers.py", "sink"});
    std::string line = peer.lineWith("port");
    // Skips the five characters of "port " and parses the number after them.
    uint16_t port = (uint16_t)atoi(line.c_str() + 5);
    Recorder rec;
    xnetstream *s = connect(loopback(4, port), rec);
    // 1 MiB is exactly the default write limit, so this single send fills the whole budget while
    // the stream is still connecting; one byte more could never be accepted.
    const size_t total = 1 << 20;
    std::vector<uint8_t> data = pattern(total);
    // Queued while CONNECTING: it goes out after Open. The close waits for
    // Open, since a close while still connecting cancels the queued sends.
    ASSERT_EQ(tuzNetStreamSend(s, data.data(), total), XNET_RESULT_OK);
    rec.waitEvent("open");
    EXPECT_TRUE(tuzNetStreamClose(s));
    rec.waitClosed();
    EXPECT_EQ(rec.result, XNET_RESULT_OK);
    std::string eof = peer.lineWith("eof");
    // The search from index 4 starts just after "eof " and finds the space behind the count, so
    // "eof 1048576 rest" is cut to "eof 1048576" and anything the peer adds after the count is
    // ignored.
    EXPECT_EQ(eof.substr(0, eof.find(' ', 4)), "eof " + std::to_string(total));
    xnetstreamstats st;
    ASSERT_TRUE(tuzNetStreamStats(s, &st));
    // The stream's own counters must agree with the peer: all bytes sent, none queued. They stay
    // readable after Close, until Destroy.
    EXPECT_EQ(st.SentBytes, total);
    EXPECT_EQ(st.QueuedBytes, 0u);
    EXPECT_EQ(st.State, XNET_STREAM_CLOSED);
    EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
    tuzNetStreamDestroy(s);
}

// Each Drain (or each LowWater) sends the next piece. On "select" the write
// completes inside the send call, so a pump re-entered from its own event
// would nest once per piece and run off the worker's stack; the stack must
// stay flat, and a send made from LowWater must not be followed by a Drain
// while it is still queued (nor lose the Drain that belongs after it).
TEST_P(NetStream, SendsFromWriteEventsDoNotNest)
{
    // State shared by the worker's events and the test thread. The events use the counters without
    // a lock; the test reads them only after it has seen closed under the mutex, which Close sets
    // last, so the two never overlap.
    struct Chain {
        uint8_t piece[64] = {};
        int pieces = 0;
        int sent = 0;
        int drains = 0, earlyDrains = 0;
        uintptr_t top = 0, deepest = 0;
        std::mutex m;
        std::condition_variable cv;
        bool closed = false;
        xnetresult result = XNET_RESULT_ERROR;
        static void next(xnetstream *s, Chain *c)
        {
            // The address of a local variable stands for the current stack depth; volatile keeps
            // it a real object in memory.
            volatile char here = 0;
            uintptr_t at = reinterpret_cast<uintptr_t>(&here);
            if (!c->top)
                c->top = at;
            // The stack grows downwards on the usual targets, so a deeper call has a lower
            // address: with top at 1000 and at at 900 the depth is 100. The second condition
            // discards a shallower call, whose unsigned difference would wrap to a huge number.
            if (c->top - at > c->deepest && at < c->top)
                c->deepest = c->top - at;
            // The event after the last piece closes the stream, so the chain ends itself and the
            // test only has to wait for Close.
            if (c->sent == c->pieces) {
                tuzNetStreamClose(s);
                return;
            }
            // Counted before the send, because the write may complete inside the call and an event
            // that re-entered here must already see the new count, or it would send one piece too
            // many.
            c->sent++;
            EXPECT_EQ(tuzNetStreamSend(s, c->piece, sizeof c->piece), XNET_RESULT_OK);
        }
        // Used as the Drain event of the LowWater round only. Drain promises an empty queue, so a
        // non-zero QueuedBytes means that it came while a piece sent from LowWater was still
        // waiting.
        static void drained(xnetstream *s, Chain *c)
        {
            xnetstreamstats st;
            ASSERT_TRUE(tuzNetStreamStats(s, &st));
            c->drains++;
            c->earlyDrains += st.QueuedBytes != 0;
        }
    };
    for (bool byLowWater : {false, true}) {
        SCOPED_TRACE(byLowWater ? "LowWater" : "Drain");
        Peer peer({NUVO_PYTHON, NUVO_SOURCE_DIR "/tests/tuz/net/stream_peers.py", "sink"});
        std::string line = peer.lineWith("port");
        uint16_t port = (uint16_t)atoi(line.c_str() + 5);
        Chain chain;
        // 20000 pieces of 64 bytes are 1,280,000 bytes and 2000 are 128,000; the peer's count is
        // checked against these products at the end.
        chain.pieces = byLowWater ? 2000 : 20000;
        xnetstreamconfig c = streamDefaults();
        xnetstreamevents ev = {};
        ev.Open = [](xnetstream *s, ptr d) { Chain::next(s, static_cast<Chain *>(d)); };
        if (byLowWater) {
            // A high mark of one piece and a low mark of zero make every single send cross both
            // marks: 64 queued bytes reach the high one, and the completed write falls back to the
            // low one. LowWater thus comes once per piece and carries the chain.
            c.WriteHighWater = 64;
            c.WriteLowWater = 0;
            ev.LowWater = [](xnetstream *s, size_t, ptr d) { Chain::next(s, static_cast<Chain *>(d)); };
            ev.Drain = [](xnetstream *s, ptr d) { Chain::drained(s, static_cast<Chain *>(d)); };
        } else {
            ev.Drain = [](xnetstream *s, ptr d) { Chain::next(s, static_cast<Chain *>(d)); };
        }
        // Notifying with the mutex held keeps the waiting test from going on, and in time leaving
        // the scope that owns the chain, before this callback has finished with it.
        ev.Close = [](xnetstream *, xnetresult r, const xerror *, ptr d) {
            auto *ch = static_cast<Chain *>(d);
            std::lock_guard<std::mutex> g(ch->m);
            ch->closed = true;
            ch->result = r;
            ch->cv.notify_all();
        };
        xnetaddr to = loopback(4, port);
        xnetstream *s = tuzNetStreamConnect(engine, &to, 0, &c, &ev, &chain);
        ASSERT_NE(s, nullptr);
        {
            std::unique_lock<std::mutex> g(chain.m);
            chain.cv.wait(g, [&] { return chain.closed; });
        }
        EXPECT_EQ(chain.result, XNET_RESULT_OK);
        EXPECT_EQ(chain.sent, chain.pieces);
        // If each piece nested, 2000 levels would stay below 64 KiB only with frames under 33
        // bytes, and 20000 levels with frames under 4, so the bound separates a flat stack from a
        // nested one in both rounds.
        EXPECT_LT(chain.deepest, 64u << 10) << "sends from write events nested";
        EXPECT_EQ(chain.earlyDrains, 0) << "Drain while bytes were still queued";
        if (byLowWater) {
            // The number of Drains may vary with timing, but the one that belongs after the final
            // piece must not be lost.
            EXPECT_GE(chain.drains, 1);
        }
        std::string eof = peer.lineWith("eof");
        EXPECT_EQ(eof.substr(0, eof.find(' ', 4)), "eof " + std::to_string(chain.pieces * 64));
        EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
        tuzNetStreamDestroy(s);
    }
}

// Whether ss lists the connection local -> remote in TIME_WAIT (an older
// connection may hold the same local port towards another peer).
bool timeWaitOn(uint16_t local, uint16_t remote)
{
    FILE *p = popen("ss -tanH state time-wait", "r");
    if (!p)
        return false;
    char line[512];
    bool found = false;
    std::string mine = ":" + std::to_string(local) + " ", peer = ":" + std::to_string(remote);
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        size_t at = l.find(mine);
        // The remote port is looked for only behind the local match, so a row with the two ports
        // the other way round does not count. The loop reads to the end of the output even after a
        // match, so ss is not cut off while writing.
        found |= at != std::string::npos && l.find(peer, at + mine.size()) != std::string::npos;
    }
    pclose(p);
    return found;
}

TEST_P(NetStream, AbortResetsAndLeavesNoTimeWait)
{
    Peer peer({NUVO_PYTHON, NUVO_SOURCE_DIR "/tests/tuz/net/stream_peers.py", "sink"});
    uint16_t port = (uint16_t)atoi(peer.lineWith("port").c_str() + 5);
    Recorder rec;
    xnetstreamconfig c = streamDefaults();
    xnetstream *s = connect(loopback(4, port), rec, &c);
    rec.waitEvent("open");
    // A large send just before the abort makes it likely that bytes are still on their way, which
    // an orderly close would have to flush first.
    std::vector<uint8_t> data = pattern(1 << 20);
    ASSERT_EQ(tuzNetStreamSend(s, data.data(), data.size()), XNET_RESULT_OK);
    // The local port is needed to find the connection in ss later, and it has to be read while the
    // stream is still there.
    xnetaddr local;
    ASSERT_TRUE(tuzNetStreamLocal(s, &local));
    // The third argument ends the stream by an abort instead of a close. The abort is the caller's
    // own wish, so the result is CANCELLED and there is no error text.
    finish(s, rec, true);
    EXPECT_EQ(rec.result, XNET_RESULT_CANCELLED);
    EXPECT_EQ(rec.errorMessage, "");
    std::string r = peer.lineWith("reset");
    EXPECT_EQ(r.rfind("reset", 0), 0u) << r;
    // In TCP the side that closes first normally keeps the connection in TIME_WAIT; a reset skips
    // that state, so finding an entry would mean that an orderly close was sent after all.
    EXPECT_FALSE(timeWaitOn(local.Port, port));
}

TEST_P(NetStream, PeerResetFailsWithConnectionResetAndReleasesOnce)
{
    Peer peer({NUVO_PYTHON, NUVO_SOURCE_DIR "/tests/tuz/net/stream_peers.py", "reset", "4096"});
    uint16_t port = (uint16_t)atoi(peer.lineWith("port").c_str() + 5);
    Recorder rec;
    xnetstream *s = connect(loopback(4, port), rec);
    rec.waitEvent("open");
    // Static because the release callback is a lambda without captures. The body runs once per
    // backend, hence the reset to zero.
    static std::atomic<int> releases;
    releases = 0;
    // The stream only borrows this memory until it is released, so the block is static and
    // outlives any send still queued.
    static std::vector<uint8_t> block = pattern(256 << 10);
    auto release = [](ptr, ptr, size_t) { releases++; };
    int accepted = 0;
    // Four blocks of 256 KiB are exactly the default budget of 1 MiB. Each accepted one is
    // counted, since only those owe a release.
    for (int i = 0; i < 4; i++)
        accepted += tuzNetStreamSendRef(s, block.data(), block.size(), release, nullptr) == XNET_RESULT_OK;
    // The peer's "read" line shows that data has reached it, so the reset that follows hits a
    // connection in use.
    peer.lineWith("read");
    // Keep sending until the reset is seen.
    while (!rec.isClosed()) {
        xnetresult r = tuzNetStreamSendRef(s, block.data(), 4096, release, nullptr);
        accepted += r == XNET_RESULT_OK;
        if (r == XNET_RESULT_CLOSED)
            break;
        std::this_thread::yield();
    }
    rec.waitClosed();
    EXPECT_EQ(rec.result, XNET_RESULT_ERROR);
    EXPECT_TRUE(rec.errorSystem == 10054 || rec.errorSystem == 109) << rec.errorSystem << " " << rec.errorMessage;
    EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
    // Equality proves two things at once: every accepted block was released exactly once, whether
    // sent or dropped by the reset, and a refused send did not call the release.
    EXPECT_EQ(releases.load(), accepted);
    EXPECT_EQ(tuzNetStreamPending(s), 0u);
    tuzNetStreamDestroy(s);
}

TEST_P(NetStream, PeerHalfCloseEndsInputAndSendingGoesOn)
{
    Peer peer({NUVO_PYTHON, NUVO_SOURCE_DIR "/tests/tuz/net/stream_peers.py", "halfclose"});
    uint16_t port = (uint16_t)atoi(peer.lineWith("port").c_str() + 5);
    Recorder rec;
    xnetstream *s = connect(loopback(4, port), rec);
    rec.waitEvent("end");
    {
        std::lock_guard<std::mutex> lock(rec.m);
        EXPECT_EQ(std::string(rec.bytes.begin(), rec.bytes.end()), "hello");
    }
    // The peer's end closes the reading side for good, so there is nothing to resume, although the
    // next line shows that sending still works.
    EXPECT_FALSE(tuzNetStreamResume(s));
    expectNet(XERR_CLOSED, XNET_ERROR_STREAM_READ, "resume-stream", "TCP stream is not open");
    EXPECT_EQ(tuzNetStreamSend(s, "after end", 9), XNET_RESULT_OK);
    // The shutdown follows the queued nine bytes instead of overtaking them, as the peer's "got"
    // line shows; from then on a send answers CLOSED although the stream itself has not closed.
    EXPECT_TRUE(tuzNetStreamShutdownWrite(s));
    EXPECT_EQ(peer.lineWith("got"), "got 9 after end");
    EXPECT_EQ(tuzNetStreamSend(s, "x", 1), XNET_RESULT_CLOSED);
    finish(s, rec);
    EXPECT_EQ(rec.result, XNET_RESULT_OK);
    // The whole order can be pinned because the single send produces a single Drain, and it comes
    // after the peer's end.
    std::vector<std::string> want = {"open", "end", "drain", "close"};
    EXPECT_EQ(rec.logWithoutReads(), want);
}

// An answer sent from Read with the write side's end asked for in the same
// callback: the end follows the answer's bytes, which must all reach the peer
// before its end-of-stream, with a close or with a shutdown after which the
// stream still reads what the peer sends.
TEST_P(NetStream, AnswerWithItsEndReachesThePeerWhole)
{
    // The event data points at this object, and the events taken over from Recorder get the same
    // pointer, so Recorder has to remain the first base.
    struct Answering : Recorder {
        bool Close = false;
        bool Answered = false;
    };
    for (bool close : {true, false}) {
        SCOPED_TRACE(close ? "close" : "shutdown");
        Peer peer({NUVO_PYTHON, NUVO_SOURCE_DIR "/tests/tuz/net/stream_peers.py", "ask"});
        uint16_t port = (uint16_t)atoi(peer.lineWith("port").c_str() + 5);
        Answering rec;
        rec.Close = close;
        xnetstreamevents ev = Recorder::events();
        ev.Read = [](xnetstream *s, const xnetbuf *b, ptr d) {
            auto *r = static_cast<Answering *>(d);
            // The bytes are copied out before Consume, which gives them back to the stream and may
            // free the blocks behind the buffer.
            std::vector<uint8_t> chunk(b->Size);
            tuzNetBufPeek(b, 0, chunk.data(), chunk.size());
            tuzNetStreamConsume(s, chunk.size());
            // Only the first Read answers. In the shutdown round more input follows, and a second
            // send would then be refused with CLOSED.
            if (!r->Answered) {
                r->Answered = true;
                EXPECT_EQ(tuzNetStreamSend(s, "the answer", 10), XNET_RESULT_OK);
                EXPECT_TRUE(r->Close ? tuzNetStreamClose(s) : tuzNetStreamShutdownWrite(s));
            }
            // Taken only after the calls into the stream, so the Recorder's mutex is not held
            // while the stream does its work or reports other events.
            std::lock_guard<std::mutex> lock(r->m);
            r->log.push_back("read");
            r->bytes.insert(r->bytes.end(), chunk.begin(), chunk.end());
            r->cv.notify_all();
        };
        xnetaddr to = loopback(4, port);
        xnetstream *s = tuzNetStreamConnect(engine, &to, 0, nullptr, &ev, &rec);
        ASSERT_NE(s, nullptr);
        // The peer prints the number of bytes before the text: "the answer" is 10 characters, so a
        // lost tail would show in both.
        EXPECT_EQ(peer.lineWith("answer"), "answer 10 the answer");
        if (close) {
            rec.waitClosed();
            EXPECT_EQ(rec.result, XNET_RESULT_OK);
            EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
            tuzNetStreamDestroy(s);
            continue;
        }
        rec.waitEvent("end");
        {
            std::lock_guard<std::mutex> lock(rec.m);
            // "ask" came before the answer and "more" after the shutdown, which proves that ending
            // the write side left reading alone.
            EXPECT_EQ(std::string(rec.bytes.begin(), rec.bytes.end()), "askmore");
        }
        finish(s, rec);
        EXPECT_EQ(rec.result, XNET_RESULT_OK);
    }
}

// The same answer and close from a stream that stopped reading while the
// peer still sends: the close finds unread input and resets the connection,
// but only after the answer and its end have left.
TEST_P(NetStream, AnswerBeforeACloseOverUnreadInputReachesThePeer)
{
    Peer peer({NUVO_PYTHON, NUVO_SOURCE_DIR "/tests/tuz/net/stream_peers.py", "flood"});
    uint16_t port = (uint16_t)atoi(peer.lineWith("port").c_str() + 5);
    struct Answering : Recorder {
        bool Answered = false;
    } rec;
    xnetstreamevents ev = Recorder::events();
    ev.Read = [](xnetstream *s, const xnetbuf *b, ptr d) {
        auto *r = static_cast<Answering *>(d);
        tuzNetStreamConsume(s, b->Size);
        if (r->Answered)
            return;
        // Set before the send, and checked first, so a Read that still arrives after this one only
        // consumes its bytes.
        r->Answered = true;
        // Pausing first leaves the rest of the flood unread in the kernel, which is the condition
        // this test needs at the moment of the close.
        tuzNetStreamPause(s);
        EXPECT_EQ(tuzNetStreamSend(s, "the answer", 10), XNET_RESULT_OK);
        EXPECT_TRUE(tuzNetStreamClose(s));
    };
    xnetaddr to = loopback(4, port);
    xnetstream *s = tuzNetStreamConnect(engine, &to, 0, nullptr, &ev, &rec);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(peer.lineWith("answer"), "answer 10 the answer");
    // Only the arrival of Close is required; its result is not checked here, since what matters is
    // the answer the peer has already confirmed.
    rec.waitClosed();
    EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
    tuzNetStreamDestroy(s);
}

// A reader that takes nothing until told: water marks, Drain and the budget.
TEST_P(NetStream, WaterMarksDrainAndBudget)
{
    Listener l(8, 4096);
    xnetstreamconfig c = streamDefaults();
    // The three limits are far apart, 64, 32 and 8 KiB, so each 4096-byte send moves the queue
    // past at most one of them.
    c.WriteLimit = 64 << 10;
    c.WriteHighWater = 32 << 10;
    c.WriteLowWater = 8 << 10;
    Recorder rec;
    xnetstream *s = connect(l.address(), rec, &c);
    int peer = l.acceptOne();
    rec.waitEvent("open");
    // Small kernel buffers keep the budget, not the kernel, holding the bytes.
    runOn(engine, 0, [&](xnetworker *) {
        EXPECT_TRUE(tuzNetSocketSet(tuzNetStreamSocket(s), XNET_OPTION_SEND_BUFFER, 4096));
    });
    EXPECT_EQ(tuzNetStreamWriteLimit(s), 64u << 10);
    // Larger than the whole budget: never acceptable, so not AGAIN.
    std::vector<uint8_t> big = pattern((64 << 10) + 1);
    EXPECT_EQ(tuzNetStreamSend(s, big.data(), big.size()), XNET_RESULT_ERROR);
    expectNet(XERR_RANGE, XNET_ERROR_STREAM_WRITE, "send-stream", "TCP send exceeds the stream write limit");
    // Each half fits by itself, but together they are 32,768 + 32,769 = 65,537 bytes, one over the
    // limit, so the check has to look at the sum.
    xnetspan halves[2] = {{big.data(), 32 << 10}, {big.data(), (32 << 10) + 1}};
    EXPECT_EQ(tuzNetStreamSendVec(s, halves, 2), XNET_RESULT_ERROR);
    expectNet(XERR_RANGE, XNET_ERROR_STREAM_WRITE, "send-stream", "TCP send exceeds the stream write limit");
    // A refused borrowed send must leave ownership with the caller; the release fails the test if
    // it is ever called.
    EXPECT_EQ(tuzNetStreamSendRef(s, big.data(), big.size(), [](ptr, ptr, size_t) { FAIL(); }, nullptr),
              XNET_RESULT_ERROR);
    expectNet(XERR_RANGE, XNET_ERROR_STREAM_WRITE, "send-stream", "TCP send exceeds the stream write limit");
    std::vector<uint8_t> piece = pattern(4096);
    size_t accepted = 0;
    bool again = false;
    // Sends until the first AGAIN. The kernel may take a good deal before the budget fills, so the
    // number of rounds is not known; the large bound only keeps a broken budget from looping
    // forever.
    for (int i = 0; i < 1000000 && !again; i++) {
        xnetresult r = tuzNetStreamSend(s, piece.data(), piece.size());
        if (r == XNET_RESULT_OK)
            accepted += piece.size();
        else
            ASSERT_EQ(r, XNET_RESULT_AGAIN);
        again = r == XNET_RESULT_AGAIN;
    }
    rec.waitEvent("high");
    xnetstreamstats st;
    ASSERT_TRUE(tuzNetStreamStats(s, &st));
    // Only the AGAIN counts as a rejected send: the three sends refused above for being larger
    // than the limit are errors and are not included.
    EXPECT_EQ(st.SendRejected, 1u);
    EXPECT_LE(st.PeakQueuedBytes, 64u << 10);
    // A piece of 4096 bytes was refused, so the queue plus 4096 exceeded 65,536, which means that
    // more than 61,440 bytes were queued at that moment.
    EXPECT_GT(st.PeakQueuedBytes, (64u << 10) - 4096);
    EXPECT_TRUE(st.WriteBackpressured);
    // Read everything: LowWater then Drain, once each.
    std::vector<uint8_t> got;
    uint8_t buffer[8192];
    while (got.size() < accepted) {
        ssize_t n = read(peer, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buffer, buffer + n);
    }
    // Waits for the final state, not for the first "drain", because earlier Drains may already be
    // in the log from the time before the budget filled.
    rec.waitUntil([&] { return !rec.log.empty() && rec.log.back() == "drain" && rec.marks.size() == 2; });
    std::vector<std::string> log = rec.logWithoutReads();
    EXPECT_EQ(rec.countOf("high"), 1u);
    EXPECT_EQ(rec.countOf("low"), 1u);
    ASSERT_GE(log.size(), 4u);
    // Drains before the budget filled are real: the kernel took all then.
    std::vector<std::string> tail(log.end() - 3, log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"high", "low", "drain"}));
    // The marks are the queue sizes passed to the events: the first was taken when the queue
    // reached 32 KiB or more, the second once it had fallen to 8 KiB or less.
    EXPECT_GE(rec.marks[0], 32u << 10);
    EXPECT_LE(rec.marks[1], 8u << 10);
    EXPECT_EQ(tuzNetStreamWritable(s), 64u << 10);
    close(peer);
    finish(s, rec);
}

TEST_P(NetStream, ReadLimitBlocksUntilConsumed)
{
    Listener l;
    xnetstreamconfig c = streamDefaults();
    // With block size and limit both at 1024, the 3000 bytes need at least three fills, and the
    // first one already blocks reading.
    c.ReadSize = 1024;
    c.ReadLimit = 1024;
    Recorder rec;
    // The Recorder then leaves the input in the stream's buffer, so it is the test that decides
    // when bytes are consumed.
    rec.hold = true;
    xnetstream *s = connect(l.address(), rec, &c);
    int peer = l.acceptOne();
    rec.waitEvent("open");
    std::vector<uint8_t> data = pattern(3000);
    ASSERT_EQ(write(peer, data.data(), data.size()), 3000);
    xnetstreamstats st;
    EXPECT_TRUE(eventually([&] { return tuzNetStreamStats(s, &st) && st.ReadBlocked; }));
    // Exactly the limit: reading neither stops early nor takes one byte more while it waits for
    // the consumer.
    EXPECT_EQ(st.BufferedBytes, 1024u);
    // The buffer is the worker's alone.
    EXPECT_EQ(tuzNetStreamBuffer(s), nullptr);
    expectNet(XERR_STATE, XNET_ERROR_STREAM_READ, "get-stream-buffer", "stream buffer is only available on its worker");
    EXPECT_EQ(tuzNetStreamSocket(s), nullptr);
    expectNet(XERR_STATE, XNET_ERROR_STREAM_CONFIG, "get-stream-socket");
    EXPECT_FALSE(tuzNetStreamSetEvents(s, nullptr, nullptr));
    expectNet(XERR_STATE, XNET_ERROR_STREAM_CONFIG, "set-stream-events", "stream events require an open stream on its worker");
    // Consuming on the worker lets reading resume until all 3000 arrived.
    std::vector<uint8_t> got;
    while (got.size() < 3000) {
        runOn(engine, 0, [&](xnetworker *) {
            uint8_t buffer[1];
            // An empty read is harmless, and a null target with a length also takes nothing.
            // Neither may lose a byte, which the final comparison would reveal; the error they may
            // leave is cleared before the real read.
            EXPECT_EQ(tuzNetStreamRead(s, nullptr, 0), 0u);
            EXPECT_EQ(tuzNetStreamRead(s, nullptr, 5), 0u);
            tuzClearError();
            size_t n = tuzNetStreamRead(s, buffer, 1);
            if (n)
                got.push_back(buffer[0]);
            // Consuming may let a receive refill the buffer, but never beyond the limit.
            EXPECT_LE(tuzNetStreamBuffer(s)->Size, 1024u);
        });
        // The buffer can be empty for a moment between two fills, so the loop waits for more input
        // or for the end of the data before it goes back to the worker.
        rec.waitUntil([&] { return tuzNetStreamAvailable(s) > 0 || got.size() == 3000; });
    }
    EXPECT_EQ(got, data);
    close(peer);
    finish(s, rec);
}

// A peer that sends a byte at a time, each after the last one arrived, while
// nothing is consumed: the receives share the tail block's room instead of
// taking a fresh ReadSize block per byte, which ReadLimit (counting bytes)
// would never stop.
TEST_P(NetStream, TricklingPeerFillsBlocksInsteadOfTakingOnePerByte)
{
    constexpr size_t kBytes = 200;
    for (xnetstreamreadmode mode : {XNET_STREAM_READ_ADAPTIVE, XNET_STREAM_READ_DIRECT, XNET_STREAM_READ_PROBE}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        Listener l;
        xnetstreamconfig c = streamDefaults();
        c.ReadMode = mode;
        Recorder rec;
        rec.hold = true;
        xnetstream *s = connect(l.address(), rec, &c);
        int peer = l.acceptOne();
        // Without TCP_NODELAY the peer's kernel may join several of the small writes, and the
        // stream would no longer see one byte per receive.
        int one = 1;
        ASSERT_EQ(setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
        rec.waitEvent("open");
        std::vector<uint8_t> data = pattern(kBytes);
        for (size_t i = 0; i < kBytes; i++) {
            ASSERT_EQ(write(peer, &data[i], 1), 1);
            // Byte i is confirmed once more than i reads are logged, so the next byte cannot share
            // a receive with it. The closed flag ends the wait if the stream fails.
            rec.waitUntil([&] {
                size_t reads = 0;
                for (auto &e : rec.log)
                    reads += e == "read";
                return reads > i || rec.closed;
            });
        }
        size_t blocks = 0;
        std::vector<uint8_t> got(kBytes);
        // The buffer belongs to the worker, so its block count and a copy of its bytes are taken
        // there and judged on the test thread.
        runOn(engine, 0, [&](xnetworker *) {
            const xnetbuf *in = tuzNetStreamBuffer(s);
            ASSERT_NE(in, nullptr);
            blocks = in->Blocks;
            ASSERT_EQ(in->Size, kBytes);
            EXPECT_EQ(tuzNetBufPeek(in, 0, got.data(), got.size()), kBytes);
        });
        EXPECT_EQ(got, data);
        // 200 bytes fit one default block; allow a second for class rounding.
        EXPECT_LE(blocks, 2u);
        close(peer);
        finish(s, rec);
    }
}

// With a ReadSize of 32 KiB, 64 KiB waiting in the kernel are read by
// receives that start at 2 KiB and double while they come back full: a
// short answer never takes a large block, a long one soon gets the large
// receives.
TEST_P(NetStream, ReceivesStartSmallAndDoubleUpToReadSize)
{
    constexpr size_t kBytes = 65536;
    Listener l;
    xnetstreamconfig c = streamDefaults();
    // Raised from the default 2048 so that there is room to grow; the start size stays at 2 KiB
    // regardless, as the check on the first read shows.
    c.ReadSize = 32768;
    Recorder rec;
    xnetstream *s = connect(l.address(), rec, &c);
    int peer = l.acceptOne();
    rec.waitEvent("open");
    // All 64 KiB should be waiting before the first receive. Without the pause the stream would
    // read them as they trickle in, and short receives would not grow.
    tuzNetStreamPause(s);
    runOn(engine, 0, [](xnetworker *) {}); // the pause is seen before the bytes
    std::vector<uint8_t> data = pattern(kBytes);
    ASSERT_EQ(write(peer, data.data(), data.size()), ssize_t(kBytes));
    ASSERT_TRUE(tuzNetStreamResume(s));
    rec.waitBytes(kBytes);
    std::vector<size_t> reads;
    {
        std::lock_guard<std::mutex> lock(rec.m);
        reads = rec.reads;
        EXPECT_EQ(rec.bytes, data);
    }
    ASSERT_FALSE(reads.empty());
    EXPECT_LE(reads.front(), 2048u);
    EXPECT_LE(*std::max_element(reads.begin(), reads.end()), 32768u);
    // Doubling from 2 KiB gives 2 + 4 + 8 + 16 + 32 = 62 KiB in five receives and the last 2 KiB
    // in a sixth, so 8 leaves a margin of two. Fixed 2 KiB receives would need 32.
    EXPECT_LE(reads.size(), 8u) << "the receives did not grow";
    close(peer);
    finish(s, rec);
}

TEST_P(NetStream, PauseStopsReadingAndResumeRestartsIt)
{
    Listener l;
    Recorder rec;
    xnetstream *s = connect(l.address(), rec);
    int peer = l.acceptOne();
    rec.waitEvent("open");
    tuzNetStreamPause(s);
    // One receive may already be armed: it still delivers, then reading stops.
    ASSERT_EQ(write(peer, "abc", 3), 3);
    usleep(0);
    ASSERT_TRUE(tuzNetStreamResume(s));
    // The three bytes may have been read before or after the resume; either way they must arrive
    // once, which the combined "abcdef" confirms.
    rec.waitBytes(3);
    tuzNetStreamPause(s);
    runOn(engine, 0, [](xnetworker *) {}); // the pause is seen before more data
    ASSERT_EQ(write(peer, "def", 3), 3);
    ASSERT_TRUE(tuzNetStreamResume(s));
    rec.waitBytes(6);
    {
        std::lock_guard<std::mutex> lock(rec.m);
        EXPECT_EQ(std::string(rec.bytes.begin(), rec.bytes.end()), "abcdef");
    }
    close(peer);
    finish(s, rec);
}

// A receive that gets fewer bytes than it offered stops reading until the
// next readiness. Bytes written later must still arrive, and so must bytes
// the kernel holds behind an urgent mark or before the end, which a short
// read stops at without a new edge to follow.
TEST_P(NetStream, ShortReadsStillDeliverLaterBytesAndWhatFollowsAMarkOrTheEnd)
{
    for (xnetstreamreadmode mode : {XNET_STREAM_READ_ADAPTIVE, XNET_STREAM_READ_DIRECT, XNET_STREAM_READ_PROBE}) {
        for (bool urgent : {true, false}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << (urgent ? " urgent" : " end"));
            Listener l;
            xnetstreamconfig c = streamDefaults();
            c.ReadMode = mode;
            Recorder rec;
            xnetstream *s = connect(l.address(), rec, &c);
            int peer = l.acceptOne();
            rec.waitEvent("open");
            ASSERT_EQ(write(peer, "abc", 3), 3);
            // Waiting for each group before writing the next makes every receive a short one:
            // three bytes where 2048 were offered.
            rec.waitBytes(3);
            ASSERT_EQ(write(peer, "def", 3), 3);
            rec.waitBytes(6);
            ASSERT_EQ(send(peer, "ghi", 3, 0), 3);
            if (urgent) {
                // The urgent byte is not part of the normal stream, so the expected total is 12,
                // from four groups of three, and "!" must not appear among them.
                ASSERT_EQ(send(peer, "!", 1, MSG_OOB), 1); // not inline: the stream skips it
                ASSERT_EQ(send(peer, "jkl", 3, 0), 3);
                rec.waitBytes(12);
            } else {
                // The end follows right behind "ghi", so both can be reported by the same
                // readiness; the stream has to read on after the short read to find the end.
                ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
                rec.waitEvent("end");
            }
            {
                std::lock_guard<std::mutex> lock(rec.m);
                EXPECT_EQ(std::string(rec.bytes.begin(), rec.bytes.end()), urgent ? "abcdefghijkl" : "abcdefghi");
            }
            close(peer);
            finish(s, rec);
        }
    }
}

TEST_P(NetStream, CloseWhileConnectingCancelsAndDropsQueuedSends)
{
    Listener full(0);
    std::vector<int> held = fillAcceptQueue(full);
    Recorder rec;
    // The default time-out is long enough that the close below, and not the time-out, ends the
    // connect.
    xnetstream *s = connect(full.address(), rec);
    static std::atomic<int> releases;
    releases = 0;
    static const char text[] = "never sent";
    // A send is accepted before the connection exists, and from then on the stream owes its
    // release even though the text never leaves.
    ASSERT_EQ(tuzNetStreamSendRef(s, text, 10, [](ptr, ptr, size_t) { releases++; }, nullptr), XNET_RESULT_OK);
    xnetaddr local;
    EXPECT_FALSE(tuzNetStreamLocal(s, &local));
    expectNet(XERR_STATE, XNET_ERROR_STREAM_CONFIG, "get-stream-local", "TCP stream has no published local address");
    EXPECT_TRUE(tuzNetStreamClose(s));
    rec.waitClosed();
    // Giving up a connect counts as a cancellation, not as an error, and since Open never came the
    // log holds only "close".
    EXPECT_EQ(rec.result, XNET_RESULT_CANCELLED);
    EXPECT_EQ(rec.logWithoutReads(), std::vector<std::string>{"close"});
    EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
    EXPECT_EQ(releases.load(), 1);
    EXPECT_EQ(tuzNetStreamPending(s), 0u);
    // The stream is retired but not destroyed, so a late send gets a defined answer instead of
    // being queued.
    EXPECT_EQ(tuzNetStreamSend(s, "x", 1), XNET_RESULT_CLOSED);
    tuzNetStreamDestroy(s);
    for (int fd : held)
        close(fd);
}

// Every send form against one reader: arguments, ownership and byte order.
TEST_P(NetStream, SendFormsKeepOrderAndOwnership)
{
    Listener l;
    Recorder rec;
    xnetstream *s = connect(l.address(), rec);
    int peer = l.acceptOne();
    rec.waitEvent("open");

    EXPECT_EQ(tuzNetStreamSend(s, nullptr, 1), XNET_RESULT_ERROR);
    expectError({XERR_ARGUMENT});
    // Null data is refused only together with a length; an empty send succeeds and does nothing.
    EXPECT_EQ(tuzNetStreamSend(s, nullptr, 0), XNET_RESULT_OK);
    EXPECT_EQ(tuzNetStreamSendRef(s, "x", 1, nullptr, nullptr), XNET_RESULT_ERROR);
    expectError({XERR_ARGUMENT});
    ptr taken = tuzMalloc(4);
    // A refused take leaves the block with the caller, which is why the same pointer can be filled
    // and sent further down.
    EXPECT_EQ(tuzNetStreamSendTake(s, taken, 0), XNET_RESULT_ERROR);
    expectError({XERR_ARGUMENT});
    xnetspan badSpan = {nullptr, 3};
    EXPECT_EQ(tuzNetStreamSendVec(s, &badSpan, 1), XNET_RESULT_ERROR);
    expectError({XERR_ARGUMENT});
    // SIZE_MAX + 2 wraps around to 1, so a plain sum of the lengths would look like a tiny send;
    // the overflow has to be noticed while adding.
    xnetspan huge[2] = {{(const uint8_t *)"a", SIZE_MAX}, {(const uint8_t *)"b", 2}};
    EXPECT_EQ(tuzNetStreamSendVec(s, huge, 2), XNET_RESULT_ERROR);
    expectError({XERR_RANGE});
    xnetbytes *block = tuzNetBytesCopy("0123456789", 10);
    // Offset 8 plus length 3 ends at 11, one past the block's 10 bytes.
    EXPECT_EQ(tuzNetStreamSendBytes(s, block, 8, 3), XNET_RESULT_ERROR);
    expectError({XERR_RANGE});
    xnetbytesref noBlock = {nullptr, 0, 1};
    EXPECT_EQ(tuzNetStreamSendBytesVec(s, &noBlock, 1), XNET_RESULT_ERROR);
    expectError({XERR_ARGUMENT});

    // The release lambda has no captures and reaches these through static storage; both are set
    // anew for each backend.
    static std::atomic<int> released;
    static Recorder *wake;
    released = 0;
    wake = &rec;
    // Every borrowed text is also passed as its own context, so a release that mixed up pointers,
    // lengths or contexts of two sends would fail here.
    auto rel = [](ptr ctx, ptr data, size_t size) {
        EXPECT_EQ(std::string((const char *)data, size), (const char *)ctx);
        released++;
        { std::lock_guard<std::mutex> g(wake->m); }
        // The mutex was taken and dropped just before, with nothing inside: a waiter that had read
        // the old count is then surely asleep, so this wake-up cannot be missed.
        wake->cv.notify_all();
    };
    memcpy(taken, "TAKE", 4);
    xnetspan spans[2] = {{(const uint8_t *)"ve", 2}, {(const uint8_t *)"c|", 2}};
    // The middle entry is empty and has no release, which a list may contain. Together with the
    // single reference send that makes three releases in all.
    xnetref refs[3] = {{"r1|", 3, rel, (ptr) "r1|"}, {nullptr, 0, nullptr, nullptr}, {"r2|", 3, rel, (ptr) "r2|"}};
    // These slices are "01" and "89". With the slice "23" sent before them, the peer reads
    // "230189", so both the order of the calls and the order within a list are visible.
    xnetbytesref slices[2] = {{block, 0, 2}, {block, 8, 2}};
    xnetbuf chain;
    ASSERT_TRUE(tuzNetBufInit(&chain, nullptr));
    ASSERT_TRUE(tuzNetBufAppend(&chain, "chain|", 6));
    // The sends come from a thread that is neither a worker nor the test's own. It is joined
    // before anything is read, so their order is the order of the calls.
    std::thread other([&] {
        EXPECT_EQ(tuzNetStreamSend(s, "copy|", 5), XNET_RESULT_OK);
        EXPECT_EQ(tuzNetStreamSendVec(s, spans, 2), XNET_RESULT_OK);
        EXPECT_EQ(tuzNetStreamSendRef(s, "ref|", 4, rel, (ptr) "ref|"), XNET_RESULT_OK);
        EXPECT_EQ(tuzNetStreamSendRefs(s, refs, 3), XNET_RESULT_OK);
        EXPECT_EQ(tuzNetStreamSendTake(s, taken, 4), XNET_RESULT_OK);
        EXPECT_EQ(tuzNetStreamSendBytes(s, block, 2, 2), XNET_RESULT_OK);
        EXPECT_EQ(tuzNetStreamSendBytesVec(s, slices, 2), XNET_RESULT_OK);
        EXPECT_EQ(tuzNetStreamSendBuffer(s, &chain), XNET_RESULT_OK);
    });
    other.join();
    // A successful buffer send moves the content out, so the chain is empty as soon as the call
    // returns, before the bytes have left.
    EXPECT_EQ(chain.Size, 0u);
    tuzNetBytesDestroy(block); // the stream holds its own references
    // Posted sends and engine posts travel in different queues, so the
    // worker's own sends start once the others have reached the peer.
    const std::string first = "copy|vec|ref|r1|r2|TAKE230189chain|";
    std::string got;
    char buffer[256];
    while (got.size() < first.size()) {
        ssize_t n = read(peer, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got.append(buffer, (size_t)n);
    }
    runOn(engine, 0, [&](xnetworker *) {
        EXPECT_EQ(tuzNetStreamSend(s, "|worker", 7), XNET_RESULT_OK);
        xnetbuf own;
        tuzNetBufInit(&own, nullptr);
        tuzNetBufAppend(&own, "|own", 4);
        EXPECT_EQ(tuzNetStreamSendBuffer(s, &own), XNET_RESULT_OK);
    });
    const std::string want = first + "|worker|own";
    while (got.size() < want.size()) {
        ssize_t n = read(peer, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got.append(buffer, (size_t)n);
    }
    EXPECT_EQ(got, want);
    // A Drain may come between the sends; the releases follow the last write.
    rec.waitUntil([&] { return released.load() == 3; });
    rec.waitEvent("drain");
    close(peer);
    finish(s, rec);
}

TEST_P(NetStream, SendBufferRefusalsLeaveTheChainAlone)
{
    Listener l;
    Recorder rec;
    xnetstream *s = connect(l.address(), rec);
    int peer = l.acceptOne();
    rec.waitEvent("open");
    xnetbuf chain;
    ASSERT_TRUE(tuzNetBufInit(&chain, nullptr));
    ASSERT_TRUE(tuzNetBufAppend(&chain, "abc", 3));
    xnetwspan span;
    // Leaves a reservation open on purpose: until it is committed or cancelled, the chain has a
    // writable area that someone may still fill, so it cannot be moved.
    ASSERT_TRUE(tuzNetBufReserve(&chain, 16, &span));
    EXPECT_EQ(tuzNetStreamSendBuffer(s, &chain), XNET_RESULT_ERROR);
    expectNet(XERR_STATE, XNET_ERROR_BUFFER_STATE, "send-stream-buffer", "network buffer has an active write reservation");
    EXPECT_EQ(chain.Size, 3u);
    ASSERT_TRUE(tuzNetBufCancel(&chain));
    runOn(engine, 0, [&](xnetworker *) {
        // Output is the stream's own queue; appending it to itself could never end well, so the
        // call has to recognise the address.
        EXPECT_EQ(tuzNetStreamSendBuffer(s, &s->Output), XNET_RESULT_ERROR);
        expectNet(XERR_STATE, XNET_ERROR_BUFFER_STATE, "send-stream-buffer", "stream write buffer cannot send itself");
    });
    // An empty chain is a no-op.
    xnetbuf empty;
    ASSERT_TRUE(tuzNetBufInit(&empty, nullptr));
    EXPECT_EQ(tuzNetStreamSendBuffer(s, &empty), XNET_RESULT_OK);
    // Once the reservation is gone the chain moves whole.
    EXPECT_EQ(tuzNetStreamSendBuffer(s, &chain), XNET_RESULT_OK);
    EXPECT_EQ(chain.Size, 0u);
    char got[3];
    ASSERT_EQ(read(peer, got, 3), 3);
    EXPECT_EQ(std::string(got, 3), "abc");
    tuzNetBufClear(&chain);
    close(peer);
    finish(s, rec);
}

// A file of size pattern bytes at path, open for reading.
xfile *patternFile(const std::string &path, size_t size)
{
    std::vector<uint8_t> data = pattern(size);
    // The temporary stream is closed at the end of this statement, so all bytes are written out
    // before the file is opened for reading below.
    std::ofstream(path, std::ios::binary).write((const char *)data.data(), (std::streamsize)data.size());
    xfileoptions o = {};
    o.Flags = XFILE_READ;
    return tuzFileOpen(path.c_str(), &o);
}

// What peer reads is '<', length pattern bytes from offset, then '>'.
void expectFramedRange(int peer, size_t offset, size_t length)
{
    std::vector<uint8_t> got;
    uint8_t buffer[65536];
    // The frame adds two bytes. A read may return more than is still missing, so surplus bytes in
    // that read are caught by the exact size check after the loop.
    while (got.size() < length + 2) {
        ssize_t n = read(peer, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buffer, buffer + n);
    }
    ASSERT_EQ(got.size(), length + 2);
    EXPECT_EQ(got.front(), '<');
    EXPECT_EQ(got.back(), '>');
    bool same = true;
    for (size_t i = 0; i < length && same; i++)
        same = got[i + 1] == patternByte(offset + i);
    EXPECT_TRUE(same);
}

TEST_P(NetStream, FileRangeSend)
{
    // The process id keeps test processes that run at the same time from sharing a file.
    std::string path = testing::TempDir() + "/stream_file_" + std::to_string(getpid());
    const size_t size = 12 << 20;
    xfile *f = patternFile(path, size);
    ASSERT_NE(f, nullptr);
    Listener l;
    Recorder rec;
    int peer = -1;
    xnetstream *s = connectWide(l, rec, &peer);
    // An empty range succeeds on both backends, so it is answered before the check for a kernel
    // send path.
    EXPECT_EQ(tuzNetStreamSendFile(s, f, 0, 0), XNET_RESULT_OK);
    if (!completion()) {
        EXPECT_EQ(tuzNetStreamSendFile(s, f, 0, 10), XNET_RESULT_ERROR);
        expectNet(XERR_UNSUPPORTED, XNET_ERROR_STREAM_WRITE, "send-stream-file", "selected backend has no kernel file send path");
    } else {
        // Starts five bytes before the end and asks for six, so it ends just one byte past the
        // file.
        EXPECT_EQ(tuzNetStreamSendFile(s, f, size - 5, 6), XNET_RESULT_ERROR);
        expectNet(XERR_RANGE, XNET_ERROR_STREAM_WRITE, "send-stream-file", "file send range exceeds the current file size");
        const size_t offset = 1 << 20, length = 10 << 20;
        EXPECT_EQ(tuzNetStreamSend(s, "<", 1), XNET_RESULT_OK);
        ASSERT_EQ(tuzNetStreamSendFile(s, f, offset, length), XNET_RESULT_OK);
        EXPECT_TRUE(tuzClose(f)); // the stream holds its own descriptor
        f = nullptr;
        EXPECT_EQ(tuzNetStreamSend(s, ">", 1), XNET_RESULT_OK);
        expectFramedRange(peer, offset, length);
    }
    // The pointer was cleared where the file had already been closed, so this closes it only on
    // the path that never handed it over.
    if (f)
        tuzClose(f);
    // A file opened for writing only.
    xfileoptions w = {};
    w.Flags = XFILE_WRITE;
    xfile *wf = tuzFileOpen(path.c_str(), &w);
    ASSERT_NE(wf, nullptr);
    if (completion()) {
        EXPECT_EQ(tuzNetStreamSendFile(s, wf, 0, 10), XNET_RESULT_ERROR);
        expectNet(XERR_PERMISSION, XNET_ERROR_STREAM_WRITE, "send-stream-file", "file range send requires a readable file");
    }
    tuzClose(wf);
    std::filesystem::remove(path);
    close(peer);
    finish(s, rec);
    EXPECT_EQ(tuzNetStreamSendFile(s, nullptr, 0, 0), XNET_RESULT_ERROR);
    expectError({XERR_ARGUMENT});
}

// Bytes queued just before a file range (a response head and more) leave
// with it; a small kernel buffer cuts the bytes, then the range, into many
// partial writes, and the peer still reads one unbroken sequence.
TEST_P(NetStream, BytesQueuedBeforeAFileRangeLeaveWithItInOrder)
{
    if (!completion())
        GTEST_SKIP() << "no kernel file send path";
    std::string path = testing::TempDir() + "/stream_before_" + std::to_string(getpid());
    const size_t size = 4 << 20, before = 300000, offset = 1 << 20, length = 2 << 20;
    xfile *f = patternFile(path, size);
    ASSERT_NE(f, nullptr);
    Listener l;
    Recorder rec;
    int peer = -1;
    xnetstream *s = connectWide(l, rec, &peer);
    // The lead holds the pattern from 1,048,576 - 300,000 = 748,576 up to the file range's start,
    // so bytes and range form one run of 2,397,152 pattern bytes that a single framed check can
    // cover.
    std::vector<uint8_t> lead = pattern(before, offset - before);
    // Both rounds use the same stream, so the default buffer has to come first: the small one set
    // in the second round would stay in force.
    for (bool small : {false, true}) {
        SCOPED_TRACE(small ? "small kernel buffer" : "default kernel buffer");
        // Queued on the worker in one go, so the pump finds the bytes and the range together.
        runOn(engine, 0, [&](xnetworker *) {
            if (small) {
                EXPECT_TRUE(tuzNetSocketSet(tuzNetStreamSocket(s), XNET_OPTION_SEND_BUFFER, 4096));
            }
            EXPECT_EQ(tuzNetStreamSend(s, "<", 1), XNET_RESULT_OK);
            xnetspan halves[2] = {{lead.data(), before / 2}, {lead.data() + before / 2, before - before / 2}};
            EXPECT_EQ(tuzNetStreamSendVec(s, halves, 2), XNET_RESULT_OK);
            EXPECT_EQ(tuzNetStreamSendFile(s, f, offset, length), XNET_RESULT_OK);
            EXPECT_EQ(tuzNetStreamSend(s, ">", 1), XNET_RESULT_OK);
        });
        expectFramedRange(peer, offset - before, before + length);
    }
    tuzClose(f);
    std::filesystem::remove(path);
    close(peer);
    finish(s, rec);
}

// A borrowed range reads the caller's own descriptor in place and hands it
// back exactly once on every path: refused, empty, sent, dropped by an abort.
TEST_P(NetStream, BorrowedFileRangeReleasesOnceOnEveryPath)
{
    std::string path = testing::TempDir() + "/stream_borrow_" + std::to_string(getpid());
    const size_t size = 12 << 20;
    xfile *f = patternFile(path, size);
    ASSERT_NE(f, nullptr);
    Listener l;
    Recorder rec;
    int peer = -1;
    xnetstream *s = connectWide(l, rec, &peer);
    static std::atomic<int> releases;
    static Recorder *wake;
    releases = 0;
    wake = &rec;
    // A file range has no memory to hand back, so the release gets a null data pointer and only
    // the context identifies the send.
    auto rel = [](ptr context, ptr data, size_t) {
        EXPECT_EQ(context, wake);
        EXPECT_EQ(data, nullptr);
        std::lock_guard<std::mutex> g(wake->m);
        releases++;
        wake->cv.notify_all();
    };
    auto released = [&](int n) {
        // The wait is limited to ten seconds, so a missing release fails the test and does not
        // hang it.
        std::unique_lock<std::mutex> g(rec.m);
        return rec.cv.wait_for(g, std::chrono::seconds(10), [&] { return releases.load() == n; });
    };
    // Never queued: released before the call returns.
    EXPECT_EQ(tuzNetStreamSendFileRef(s, f, 0, 1, nullptr, nullptr), XNET_RESULT_ERROR);
    expectError({XERR_ARGUMENT});
    EXPECT_EQ(tuzNetStreamSendFileRef(nullptr, f, 0, 1, rel, &rec), XNET_RESULT_ERROR);
    expectError({XERR_ARGUMENT});
    EXPECT_EQ(tuzNetStreamSendFileRef(s, f, 0, 0, rel, &rec), XNET_RESULT_OK);
    // Two so far: the null stream and the empty range. Unlike a refused memory reference, a
    // refused file range does run its release, so the caller must not release it again after an
    // error.
    EXPECT_EQ(releases.load(), 2);
    if (!completion()) {
        EXPECT_EQ(tuzNetStreamSendFileRef(s, f, 0, 10, rel, &rec), XNET_RESULT_ERROR);
        expectNet(XERR_UNSUPPORTED, XNET_ERROR_STREAM_WRITE, "send-stream-file", "selected backend has no kernel file send path");
        EXPECT_EQ(releases.load(), 3);
    } else {
        // The end of this range lies beyond the largest signed 64-bit offset, so it must be
        // compared without letting the addition overflow.
        EXPECT_EQ(tuzNetStreamSendFileRef(s, f, uint64_t(INT64_MAX), 2, rel, &rec), XNET_RESULT_ERROR);
        expectNet(XERR_RANGE, XNET_ERROR_STREAM_WRITE, "send-stream-file", "file send range exceeds the current file size");
        // 17 MiB is larger than both the 12 MiB file and the 16 MiB budget, so only the kind of
        // error is checked, not which limit refused it.
        EXPECT_EQ(tuzNetStreamSendFileRef(s, f, 0, 17 << 20, rel, &rec), XNET_RESULT_ERROR);
        expectError({XERR_RANGE});
        EXPECT_EQ(releases.load(), 4);
        // Sent: no descriptor of its own at any point, released after the bytes left.
        size_t descriptors = openDescriptors();
        const size_t offset = 1 << 20, length = 10 << 20;
        EXPECT_EQ(tuzNetStreamSend(s, "<", 1), XNET_RESULT_OK);
        ASSERT_EQ(tuzNetStreamSendFileRef(s, f, offset, length, rel, &rec), XNET_RESULT_OK);
        EXPECT_EQ(tuzNetStreamSend(s, ">", 1), XNET_RESULT_OK);
        EXPECT_EQ(openDescriptors(), descriptors);
        expectFramedRange(peer, offset, length);
        EXPECT_TRUE(released(5));
        // Dropped: a range the peer never reads is released once by the abort.
        ASSERT_EQ(tuzNetStreamSendFileRef(s, f, 0, size, rel, &rec), XNET_RESULT_OK);
    }
    finish(s, rec, true);
    // Six on the completion port: four refusals or empty ranges, one sent and one dropped. On
    // select it stays at the three from above.
    EXPECT_TRUE(released(completion() ? 6 : 3));
    uint64_t fileSize = 0;
    EXPECT_TRUE(tuzFileSize(f, &fileSize)); // the caller's file stayed its own
    EXPECT_EQ(fileSize, size);
    tuzClose(f);
    close(peer);
    std::filesystem::remove(path);
}

// What the TLS stream and the proxy dial use: the wiped copying send, the
// worker-only buffer send and the close with a chosen result.
TEST_P(NetStream, InternalOperationsForUpperLayers)
{
    Listener l;
    Recorder rec;
    xnetstream *s = connect(l.address(), rec);
    int peer = l.acceptOne();
    rec.waitEvent("open");
    xnetbuf chain;
    ASSERT_TRUE(tuzNetBufInit(&chain, nullptr));
    ASSERT_TRUE(tuzNetBufAppend(&chain, "|local", 6));
    // Called off the worker, this must refuse and leave the chain intact, since the same chain is
    // sent from the worker below.
    EXPECT_EQ(tuzNetStreamSendBufferLocal(s, &chain), XNET_RESULT_ERROR);
    expectError({XERR_STATE});
    EXPECT_EQ(tuzNetStreamSendSecret(s, "user:secret", 11), XNET_RESULT_OK);
    runOn(engine, 0, [&](xnetworker *) {
        EXPECT_EQ(tuzNetStreamSendBufferLocal(s, &chain), XNET_RESULT_OK);
        EXPECT_EQ(tuzNetStreamSendSecret(s, "|again", 6), XNET_RESULT_OK);
    });
    std::string got;
    char buffer[64];
    // "user:secret" is 11 bytes, "|local" and "|again" are 6 each, which makes 23.
    while (got.size() < 23) {
        ssize_t n = read(peer, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got.append(buffer, (size_t)n);
    }
    EXPECT_EQ(got, "user:secret|local|again");
    // The flag picks the result: the close reports CANCELLED, as an abort would, although nothing
    // went wrong on the connection.
    runOn(engine, 0, [&](xnetworker *) { tuzNetStreamCloseWith(s, true); });
    rec.waitClosed();
    EXPECT_EQ(rec.result, XNET_RESULT_CANCELLED);
    // The same call off the worker gave a state error before; once the stream is closed, that
    // answer comes first.
    EXPECT_EQ(tuzNetStreamSendBufferLocal(s, &chain), XNET_RESULT_CLOSED);
    EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
    tuzNetStreamDestroy(s);
    close(peer);
}

TEST_P(NetStream, OwnershipViewAndRetirement)
{
    Listener l;
    Recorder rec;
    xnetstream *s = connect(l.address(), rec);
    int peer = l.acceptOne();
    rec.waitEvent("open");
    tuzownershipref ref = tuzNetStreamOwnership(s);
    EXPECT_EQ(ref.Data, s);
    const tuzownershippreparationv1 *prep = nullptr;
    EXPECT_NE(tuzNetStreamOwnershipAdapterV1(ref, &prep), nullptr);
    EXPECT_NE(prep, nullptr);
    // The output pointer is optional, and both adapter versions must lead to the same adapter for
    // the same stream.
    EXPECT_EQ(tuzNetStreamOwnershipAdapterV2(ref, nullptr, 0, nullptr), tuzNetStreamOwnershipAdapterV1(ref, nullptr));
    EXPECT_EQ(tuzNetStreamOwnershipQuiescenceV1Get()->Ops, ref.Ops);
    EXPECT_EQ(tuzNetStreamRuntimeOwnershipV1Get()->Ops, ref.Ops);
    // An idle open stream has a receive or a watch armed (right after Open).
    EXPECT_TRUE(eventually([&] { return tuzNetStreamBusy(s); }));
    size_t count = 0;
    // While the stream is live its references may change on the worker, so Count refuses to give a
    // number; after retirement it succeeds below.
    EXPECT_FALSE(ref.Ops->Count(s, &count));
    // Retirement aborts once; asking again is a no-op.
    EXPECT_TRUE(tuzNetStreamSchedule(s));
    EXPECT_TRUE(tuzNetStreamSchedule(s));
    rec.waitClosed();
    EXPECT_EQ(rec.result, XNET_RESULT_CANCELLED);
    EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
    EXPECT_TRUE(prep->Ready(s));
    EXPECT_FALSE(tuzNetStreamBusy(s));
    ASSERT_TRUE(ref.Ops->Count(s, &count));
    // What remains is the test's own reference, the one that Destroy gives up.
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(ref.Ops->Trace(s, [](tuzownershipref, ptr) { return true; }, nullptr));
    tuzNetStreamDestroy(s);
    close(peer);
}

// Collects the order of callbacks and drops. The worker appends and the test thread reads, both
// under the mutex.
struct OwnedLog {
    std::mutex m;
    std::vector<std::string> log;
    std::atomic<int> drops{0};
};

TEST_P(NetStream, OwnedEventsDropAfterTheCallbackReturns)
{
    Listener l;
    static OwnedLog owned;
    owned.log.clear();
    owned.drops = 0;
    // A minimal ownership table for the event data: it always counts one reference and has nothing
    // to trace.
    static const tuzownershipops ops = {[](const void *, size_t *n) { *n = 1; return true; },
                                        [](const void *, tuzownershipvisitor, ptr) { return true; }};
    static xnetstreameventsownershipv1 second = {};
    second.size = sizeof second;
    second.Drop = [](ptr) {
        std::lock_guard<std::mutex> lock(owned.m);
        owned.log.push_back("drop second");
        owned.drops++;
    };
    second.Ops = &ops;
    // The second table has a Close and no Open, so its entries in the log can only come from after
    // the swap.
    second.Events.Close = [](xnetstream *, xnetresult, const xerror *, ptr) {
        std::lock_guard<std::mutex> lock(owned.m);
        owned.log.push_back("close second");
    };
    static xnetstreameventsownershipv1 first = {};
    first.size = sizeof first;
    first.Ops = &ops;
    first.Drop = [](ptr) {
        std::lock_guard<std::mutex> lock(owned.m);
        owned.log.push_back("drop first");
        owned.drops++;
    };
    // Replaces the running event table from inside its own callback. The first owner's data must
    // survive until this function has returned, so "open returns" has to be logged before "drop
    // first".
    first.Events.Open = [](xnetstream *s, ptr d) {
        EXPECT_TRUE(tuzNetStreamSetEventsOwnedV1(s, d, &second));
        std::lock_guard<std::mutex> lock(owned.m);
        owned.log.push_back("open returns");
    };
    // A copy that differs only in the missing Drop: without it the stream could not give the data
    // back, so the connect is refused.
    xnetstreameventsownershipv1 broken = first;
    broken.Drop = nullptr;
    xnetaddr to = l.address();
    int token = 0;
    EXPECT_EQ(tuzNetStreamConnectOwnedV1(engine, &to, 0, nullptr, &token, &broken), nullptr);
    expectError({XERR_ARGUMENT});
    xnetstream *s = tuzNetStreamConnectOwnedV1(engine, &to, 0, nullptr, &token, &first);
    ASSERT_NE(s, nullptr);
    int peer = l.acceptOne();
    // Two entries mean that Open has returned and the first data was dropped; closing earlier
    // could mix that drop with the events of the second table.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(owned.m);
        return owned.log.size() >= 2;
    }));
    EXPECT_TRUE(tuzNetStreamClose(s));
    EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
    std::vector<std::string> want = {"open returns", "drop first", "close second", "drop second"};
    {
        std::lock_guard<std::mutex> lock(owned.m);
        EXPECT_EQ(owned.log, want);
    }
    EXPECT_FALSE(tuzNetStreamSetData(s, nullptr));
    expectNet(XERR_STATE, XNET_ERROR_STREAM_CONFIG, "set-stream-data");
    tuzNetStreamDestroy(s);
    close(peer);
}

TEST_P(NetStream, WaitRetiredRules)
{
    Listener l;
    Recorder rec;
    xnetstream *s = connect(l.address(), rec);
    int peer = l.acceptOne();
    rec.waitEvent("open");
    // The other tests reach the stream through worker 0; this shows that waiting is refused on a
    // different worker too, even with a time-out of zero, since a blocked worker could hold up the
    // work it waits for.
    runOn(engine, 1, [&](xnetworker *) {
        EXPECT_EQ(tuzNetStreamWaitRetired(s, 0), XWAIT_ERROR);
        expectError({XERR_STATE});
    });
    EXPECT_EQ(tuzNetStreamWaitRetired(s, -2), XWAIT_ERROR);
    expectError({XERR_ARGUMENT});
    // Ref returns the same pointer with one more reference, which has to be given back by its own
    // Destroy.
    xnetstream *second = tuzNetStreamRef(s);
    ASSERT_EQ(second, s);
    EXPECT_TRUE(tuzNetStreamClose(s));
    rec.waitClosed();
    // Closed is not yet retired: the second reference keeps the stream alive, so the wait must run
    // out.
    EXPECT_EQ(tuzNetStreamWaitRetired(s, 100), XWAIT_TIMEOUT);
    tuzNetStreamDestroy(second);
    // With the extra reference gone only the caller's own is left, and that one does not stand in
    // the way of retirement.
    EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
    EXPECT_EQ(tuzNetStreamError(s), nullptr);
    tuzNetStreamDestroy(s);
    close(peer);
}

// Registers the whole suite once per backend; the name function puts the backend into each test's
// name, so a failure shows which port it belongs to.
INSTANTIATE_TEST_SUITE_P(Backends, NetStream, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT),
                         [](const auto &info) { return std::string(backendName(info.param)); });

}  // namespace
