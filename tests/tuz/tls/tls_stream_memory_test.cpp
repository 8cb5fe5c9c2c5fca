// Memory of a TLS stream stays bounded in both directions, on both engine
// backends. A python client sends 16 MiB at a server stream whose
// application leaves every delivery unread until the test lets it go: at
// each hold TCP reading is paused, the plaintext is within the session's
// bound, and the runtime's live heap and the process's resident size stay
// flat. A peer that stops reading stops Send at the send limit: the sender
// is refused with a bounded amount queued, and once the peer reads again
// Writable resumes it and every byte arrives.
// ctest-label: concurrency
#include "tuz/tls/stream_harness.h"

#include <tuz/memory_debug.h>

#include <fstream>

using namespace stream_harness;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's quarantine keeps freed blocks resident on its own; a small
// one lets the resident size show what the stream holds.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace {

class TlsStreamMemory : public StreamPeerTest {};

size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (size_t)sysconf(_SC_PAGESIZE);
}

size_t liveHeap()
{
    xmemdebugsnapshot s{};
    tuzMemDebugSnapshot(&s);
    return s.LiveBytes;
}

// The last record arrives with the peer's close_notify while reading is
// paused: it is still delivered, and End before Close.
TEST_P(TlsStreamMemory, UnreadPlaintextPausesReadingAndMemoryStaysFlat)
{
    struct Hold {
        size_t plain;
        bool paused;
        uint32_t worker;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Hold> holds;
    Server server(engine, [&](Conn &c) {
        c.echo = false;
        c.onRead = [&](Conn &, xtlsstream *s, const xnetbuf *b) {
            xnetstream *tcp = tuzTlsStreamTransport(s);
            xnetstreamstats st{};
            tuzNetStreamStats(tcp, &st);
            std::lock_guard<std::mutex> lock(m);
            holds.push_back({b->Size, st.ReadPaused, tuzNetWorkerIndex(tuzNetStreamWorker(tcp))});
            cv.notify_all();
        };
    });
    const size_t total = (size_t)16 << 20;
    Child peer;
    ASSERT_TRUE(peer.script({"hold", std::to_string(server.port), material().path("ca.pem"), std::to_string(total)}));
    Conn &c = server.at(0);
    ASSERT_TRUE(c.stream) << errorText();
    size_t consumed = 0, baseLive = 0, baseResident = 0, mostLive = 0, mostResident = 0, mostPlain = 0;
    for (size_t i = 0; consumed < total; ++i) {
        Hold h;
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return holds.size() > i; }))
                << "no delivery after " << consumed << " bytes; " << (peer.waitFor("checked", 0), peer.output);
            h = holds[i];
        }
        // Nothing reads while the plaintext waits.
        ASSERT_TRUE(h.paused) << "delivery " << i;
        mostPlain = std::max(mostPlain, h.plain);
        size_t live = liveHeap(), resident = residentBytes();
        // The first mebibyte warms the pools up.
        if (consumed < ((size_t)1 << 20)) {
            baseLive = std::max(baseLive, live);
            baseResident = std::max(baseResident, resident);
        } else {
            mostLive = std::max(mostLive, live);
            mostResident = std::max(mostResident, resident);
        }
        runOn(engine, h.worker, [&](xnetworker *) {
            size_t n = tuzTlsSessionPlainSize(tuzTlsStreamSession(c.stream));
            EXPECT_TRUE(tuzTlsStreamConsume(c.stream, n)) << errorText();
            consumed += n;
        });
    }
    EXPECT_EQ(consumed, total);
    ASSERT_TRUE(peer.waitFor("checked 1", 120)) << peer.output;
    ASSERT_NO_FATAL_FAILURE(expectCleanClose(c));
    EXPECT_EQ(c.countOf("end"), 1u);
    EXPECT_LE(mostPlain, XTLS_PLAIN_LIMIT_DEFAULT);
    EXPECT_LE(mostLive, baseLive + ((size_t)4 << 20)) << "live heap grew from " << baseLive;
    EXPECT_LE(mostResident, baseResident + ((size_t)32 << 20)) << "resident size grew from " << baseResident;
}

TEST_P(TlsStreamMemory, PeerThatStopsReadingStopsSendAtTheSendLimit)
{
    const size_t total = (size_t)16 << 20;
    Pattern p;
    const std::string data = p.take(total);
    struct Stop {
        size_t accepted, pending, sessionQueue, live;
    };
    std::mutex m;
    std::vector<Stop> stops;
    // Sends until the stream refuses outright (AGAIN with nothing taken),
    // then waits for Writable; closes after the last byte.
    auto sendMore = [&](Conn &self, xtlsstream *s) {
        while (self.outgoingAt < self.outgoing.size()) {
            size_t written = 0;
            xtlsresult r = tuzTlsStreamSend(s, self.outgoing.data() + self.outgoingAt,
                                            self.outgoing.size() - self.outgoingAt, &written);
            self.outgoingAt += written;
            if (r == XTLS_AGAIN) {
                EXPECT_EQ(written, 0u);
                std::lock_guard<std::mutex> lock(m);
                stops.push_back({self.outgoingAt, tuzTlsStreamPending(s),
                                 tuzTlsSessionSendSize(tuzTlsStreamSession(s)), liveHeap()});
                self.note("refused");
                return;
            }
            ASSERT_EQ(r, XTLS_OK) << errorText();
        }
        if (!self.countOf("sent all"))
            self.note("sent all");
    };
    // A reader slowed by a loaded machine must not meet the close timer.
    xtlsstreamconfig patient;
    tuzTlsStreamConfigInit(&patient);
    patient.CloseTimeout = 0;
    Server server(engine, [&](Conn &c) {
        c.echo = false;
        c.onRead = [&](Conn &self, xtlsstream *s, const xnetbuf *) {
            char line[64];
            size_t n = 0;
            tuzTlsStreamRead(s, line, sizeof line, &n);
            if (self.outgoing.empty()) {
                self.outgoing = data;
                sendMore(self, s);
            }
        };
        c.onWritable = sendMore;
        // Closing once everything left keeps the close timer off a slow reader.
        c.onDrain = [](Conn &self, xtlsstream *s) {
            if (self.countOf("sent all"))
                tuzTlsStreamClose(s);
        };
    }, &patient);
    size_t before = liveHeap();
    Child peer;
    ASSERT_TRUE(peer.script({"stall", std::to_string(server.port), material().path("ca.pem")}));
    ASSERT_TRUE(peer.waitFor("ready")) << peer.output;
    Conn &c = server.at(0);
    ASSERT_TRUE(c.waitEvent("refused")) << "Send was never refused";
    EXPECT_EQ(c.countOf("sent all"), 0u);
    Stop first;
    {
        std::lock_guard<std::mutex> lock(m);
        first = stops.front();
    }
    xnetstreamconfig tcp = streamDefaults();
    // Refused because the session is full, with TCP holding its share.
    EXPECT_GE(first.sessionQueue + 16406, (size_t)XTLS_SEND_LIMIT_DEFAULT);
    EXPECT_LE(first.pending, XTLS_SEND_LIMIT_DEFAULT + tcp.WriteLimit + 2 * 16406);
    // What left the process sits in the kernel's socket buffers.
    EXPECT_LT(first.accepted, (size_t)24 << 20);
    EXPECT_LT(first.live, before + ((size_t)4 << 20));
    peer.write("go\n");
    ASSERT_TRUE(peer.waitFor("checked 1", 120)) << peer.output;
    ASSERT_NO_FATAL_FAILURE(expectCleanClose(c));
    EXPECT_EQ(peer.number("got"), (long long)total);
    EXPECT_NE(peer.output.find(sha256Hex(data)), std::string::npos);
    EXPECT_GE(c.countOf("writable"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, TlsStreamMemory, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT),
                         [](const testing::TestParamInfo<xnetportbackend> &info) {
                             return std::string(backendName(info.param));
                         });

}  // namespace
