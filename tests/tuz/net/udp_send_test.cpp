// UDP sends, waits and futures on both port kinds: round trips between two
// objects, python3 receivers checking every byte and the order, refused
// inputs with their exact errors and accepted counts, budgets, release
// procedures run once, water marks, receive futures and batches, cancel,
// blocking forms and the error-queue answers of a UDP without it.
#include <tuz/memory.h>
#include <tuz/udp.h>

#include <cstring>

#include "core/error_internal.h"
#include "net_peer.h"
#include "udp_test_util.h"

namespace {

// Drives UDP objects on a one-worker engine, once per port kind, and checks return values, errors,
// statistics and received bytes against each other. Tests open an object with a recorder for its
// events, send or wait, and end with a close or abort whose Close event they await before
// destroying the object. Holding the single worker with a gate makes queue states predictable,
// since nothing completes meanwhile. Errors are kept until cleared, so the helper that checks one
// also clears it for the next check.
std::string errText()
{
    const xerror *e = tuzGetError();
    return e ? tuzErrorMessage(e) : "";
}

// Each test gets a new engine for the port kind given by the parameter. The error is cleared on
// both sides, so no test sees one left by another.
class UdpSendTest : public ::testing::TestWithParam<xnetportbackend> {
protected:
    void SetUp() override
    {
        tuzClearError();
        engine_ = startEngine(1, GetParam());
    }
    void TearDown() override
    {
        EXPECT_TRUE(tuzNetEngineStop(engine_)) << errText();
        EXPECT_TRUE(tuzNetEngineDestroy(engine_));
        tuzClearError();
    }
    // Binds to a loopback port of its own, or connects if a peer is given. It returns after the
    // Open event, so tests start with an object that is ready. The recorder must outlive the
    // object, because the object reports to it until Close.
    xnetudp *open(UdpRecorder &r, const xnetaddr *peer = nullptr, const xnetudpconfig &c = udpConfig(),
                  xnetudpevents *events = nullptr)
    {
        xnetaddr at = loopback();
        xnetudpevents e = events ? *events : UdpRecorder::events(false);
        xnetudp *u = peer ? tuzNetUdpConnect(engine_, peer, 0, &c, &e, &r) : tuzNetUdpBind(engine_, &at, 0, &c, &e, &r);
        EXPECT_NE(u, nullptr) << errText();
        if (u) {
            EXPECT_TRUE(r.waitFor([&] { return r.Opens == 1; }));
        }
        return u;
    }
    // Waits for the Close event before the destroy, which also ends the recorder's use by the
    // worker. Tests that abort do these steps themselves.
    static void finish(xnetudp *u, UdpRecorder &r)
    {
        EXPECT_TRUE(tuzNetUdpClose(u));
        EXPECT_TRUE(r.waitClosed());
        tuzNetUdpDestroy(u);
    }
    xnetengine *engine_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Ports, UdpSendTest, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT),
                         [](const auto &info) { return info.param == XNET_PORT_IOCP ? "iocp" : "select"; });

// A code of 0 and a null operation or message mean that this part is not checked, which lets
// callers pin just the kind. The error is cleared at the end, so a later check cannot pass on this
// one.
void expectError(xerrkind kind, int32_t code, const char *op, const char *message)
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorKind(e), kind);
    if (code) {
        EXPECT_EQ(tuzErrorCode(e), code);
    }
    if (op) {
        EXPECT_STREQ(tuzErrorOperation(e), op);
    }
    if (message) {
        EXPECT_STREQ(tuzErrorMessage(e), message);
    }
    tuzClearError();
}

// The loopback address a python3 peer printed as "port N" (port 0 if none).
xnetaddr peerAddress(Peer &py)
{
    std::string line = py.lineWith("port");
    // "port " is five characters long, so the number starts at index 5: "port 40000" gives 40000.
    // Port 0 tells the caller that the peer printed no port.
    return loopback(4, line.empty() ? 0 : (uint16_t)std::stoi(line.substr(5)));
}

// Counts releases without freeing anything; the tests pass it with memory that they keep alive
// themselves.
struct Released {
    std::atomic<int> Count{0};
    static void proc(ptr context, ptr, size_t) { static_cast<Released *>(context)->Count++; }
};

// Sends ten datagrams through the different send calls and expects them on the other side in order
// and with their exact bytes.
TEST_P(UdpSendTest, EveryFormReachesAPullingUdp)
{
    UdpRecorder rr, sr;
    xnetudp *rx = open(rr);
    ASSERT_NE(rx, nullptr);
    xnetaddr to = loopback(4, localPort(rx));
    xnetudp *tx = open(sr, &to, udpConfig([](auto &c) { c.SendConcurrency = 4; }));
    ASSERT_NE(tx, nullptr);

    Released rel;
    static const char text[] = "referenced";
    // The empty span in the middle must add nothing: "ga", nothing and "ther" arrive as "gather".
    xnetspan spans[] = {{(const uint8_t *)"ga", 2}, {nullptr, 0}, {(const uint8_t *)"ther", 4}};
    // Allocated with the library's own allocator because SendTake hands the buffer over on
    // success; the test does not free it.
    auto *taken = static_cast<char *>(tuzMalloc(5));
    memcpy(taken, "taken", 5);
    xnetbytes *block = tuzNetBytesCopy("0123456789", 10);
    // Two slices of the ten digits, three bytes from offset 0 and three from offset 7, which
    // arrive joined as "012789".
    xnetbytesref refs[] = {{block, 0, 3}, {block, 7, 3}};
    // The first item names no remote and relies on the connection, the second repeats the
    // connected address. Both are valid on a connected UDP.
    xnetdgramsend items[] = {{nullptr, (const uint8_t *)"b1", 2}, {&to, (const uint8_t *)"b2", 2}};
    // Starts at a wrong value, so the later check for 2 proves that the call wrote it.
    size_t accepted = 9;

    EXPECT_EQ(tuzNetUdpSend(tx, "copy", 4), XNET_RESULT_OK);
    EXPECT_EQ(tuzNetUdpSendVec(tx, spans, 3), XNET_RESULT_OK);
    EXPECT_EQ(tuzNetUdpSendRef(tx, text, 10, Released::proc, &rel), XNET_RESULT_OK);
    EXPECT_EQ(tuzNetUdpSendTake(tx, taken, 5), XNET_RESULT_OK);
    EXPECT_EQ(tuzNetUdpSendMsg(tx, nullptr, nullptr, "msg", 3), XNET_RESULT_OK);
    EXPECT_EQ(tuzNetUdpSendMsgBytes(tx, nullptr, nullptr, block, 2, 4), XNET_RESULT_OK);
    EXPECT_EQ(tuzNetUdpSendMsgBytesVec(tx, nullptr, nullptr, refs, 2), XNET_RESULT_OK);
    // No slices at all is a valid send: it produces an empty datagram, the eighth entry of the
    // expected list.
    EXPECT_EQ(tuzNetUdpSendMsgBytesVec(tx, nullptr, nullptr, nullptr, 0), XNET_RESULT_OK);
    EXPECT_EQ(tuzNetUdpSendBatch(tx, items, 2, &accepted), XNET_RESULT_OK);
    EXPECT_EQ(accepted, 2u);
    // Given up while sends may still be queued; the queued slices have to keep the block alive on
    // their own.
    tuzNetBytesDestroy(block);

    const std::vector<std::string> want = {"copy", "gather", "referenced", "taken", "msg",
                                           "2345", "012789", "",           "b1",    "b2"};
    std::vector<std::string> got;
    // Waits for one packet at a time, up to 10 seconds, so a lost datagram ends in a message with
    // the sender's counters instead of a hang.
    while (got.size() < want.size()) {
        xnetudppacket *p = tuzNetUdpReceiveWait(rx, 10000, nullptr);
        ASSERT_NE(p, nullptr) << errText() << " after " << got.size() << ", sent " << statsOf(tx).SentPackets
                              << ", send errors " << statsOf(tx).SendErrors << ", queued " << statsOf(tx).QueuedPackets
                              << (sr.Errors.empty() ? "" : sr.Errors[0].Message);
        got.emplace_back((const char *)tuzNetUdpPacketData(p), tuzNetUdpPacketSize(p));
        tuzNetUdpPacketDestroy(p);
    }
    EXPECT_EQ(got, want); // one worker and SendConcurrency plain runs keep the order
    // Arrival at the receiver does not mean that the sender has finished its bookkeeping. The
    // release and the counters are checked once the queue is empty.
    ASSERT_TRUE(pollUntil([&] { return statsOf(tx).QueuedPackets == 0; }));
    EXPECT_EQ(rel.Count.load(), 1);
    xnetudpstats s = statsOf(tx);
    EXPECT_EQ(s.SentPackets, want.size());
    EXPECT_EQ(s.QueuedBytes, 0u);
    finish(tx, sr);
    finish(rx, rr);
}

TEST_P(UdpSendTest, PacketSlicesEchoBetweenTwoObjects)
{
    UdpRecorder ar, br;
    xnetudp *a = open(ar);
    xnetudp *b = open(br);
    ASSERT_TRUE(a && b);
    xnetaddr toB = loopback(4, localPort(b));
    ASSERT_EQ(tuzNetUdpSendTo(a, &toB, "ping-pong", 9), XNET_RESULT_OK);
    xnetudppacket *p = tuzNetUdpReceiveWait(b, 10000, nullptr);
    ASSERT_NE(p, nullptr) << errText();
    // Offset 5 and length 4 select "pong" out of "ping-pong". The next call asks for one byte
    // more, which ends at 10 in a packet of 9, and is a range error.
    EXPECT_EQ(tuzNetUdpSendMsgPacket(b, tuzNetUdpPacketRemote(p), nullptr, p, 5, 4), XNET_RESULT_OK);
    EXPECT_EQ(tuzNetUdpSendMsgPacket(b, tuzNetUdpPacketRemote(p), nullptr, p, 5, 5), XNET_RESULT_ERROR);
    expectError(XERR_RANGE, 0, nullptr, nullptr);
    tuzNetUdpPacketDestroy(p); // the queued slice keeps it alive
    xnetudppacket *back = tuzNetUdpReceiveWait(a, 10000, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string((const char *)tuzNetUdpPacketData(back), tuzNetUdpPacketSize(back)), "pong");
    tuzNetUdpPacketDestroy(back);
    finish(a, ar);
    finish(b, br);
}

// Sends a row of invalid inputs and then shows through the statistics that none of them used a
// queue slot or ran a release.
TEST_P(UdpSendTest, RefusedInputsLeaveNothingBehind)
{
    UdpRecorder r, cr;
    // A send limit of 1000 bytes lets the 1001-byte case fail on the configured limit instead of
    // the protocol's maximum.
    xnetudp *u = open(r, nullptr, udpConfig([](auto &c) { c.SendLimit = 1000; c.SendHighWater = 1000; c.SendLowWater = 10; }));
    xnetaddr peer = loopback(4, closedPort());
    xnetudp *conn = open(cr, &peer);
    ASSERT_TRUE(u && conn);
    xnetaddr v6 = loopback(6, 9), port0 = loopback(4, 0), other = loopback(4, 9);
    // One byte above the largest IPv4 UDP payload: 65535 minus 20 bytes of IP header and 8 of UDP
    // header leaves 65507.
    std::vector<uint8_t> big(65508);
    xnetbytes *block = tuzNetBytesCopy("abc", 3);
    // One slice over the 64 that a send may carry; each slice is valid by itself, so the count
    // must be the reason for the refusal.
    std::vector<xnetbytesref> many(65, xnetbytesref{block, 0, 1});
    // Two bytes from offset 2 end at 4, past the three bytes of the block.
    xnetbytesref outside = {block, 2, 2};
    Released rel;

    constexpr int32_t kSend = XNET_ERROR_UDP_SEND;
    // A code of 0 or a null message in a row means that expectError skips that part.
    struct Case {
        const char *name;
        std::function<xnetresult()> call;
        xerrkind kind;
        int32_t code;
        const char *message;
    } cases[] = {
        {"unconnected without remote", [&] { return tuzNetUdpSend(u, "x", 1); }, XERR_ARGUMENT, kSend,
         "unconnected UDP requires a remote address"},
        {"wrong family", [&] { return tuzNetUdpSendTo(u, &v6, "x", 1); }, XERR_ARGUMENT, kSend,
         "invalid UDP remote address"},
        {"port 0", [&] { return tuzNetUdpSendTo(u, &port0, "x", 1); }, XERR_ARGUMENT, kSend,
         "invalid UDP remote address"},
        {"connected to another address", [&] { return tuzNetUdpSendTo(conn, &other, "x", 1); }, XERR_ARGUMENT, kSend,
         "invalid UDP remote address"},
        {"65508 bytes", [&] { return tuzNetUdpSend(conn, big.data(), big.size()); }, XERR_RANGE, kSend,
         "UDP payload exceeds the supported maximum"},
        {"above SendLimit", [&] { return tuzNetUdpSendTo(u, &other, big.data(), 1001); }, XERR_RANGE, kSend,
         "UDP datagram exceeds the send limit"},
        {"65 slices", [&] { return tuzNetUdpSendMsgBytesVec(conn, nullptr, nullptr, many.data(), 65); },
         XERR_ARGUMENT, 0, nullptr},
        {"slice outside its block",
         [&] { return tuzNetUdpSendMsgBytesVec(conn, nullptr, nullptr, &outside, 1); }, XERR_RANGE, 0, nullptr},
        {"null payload", [&] { return tuzNetUdpSend(conn, nullptr, 1); }, XERR_ARGUMENT, 0, nullptr},
        {"ref without release", [&] { return tuzNetUdpSendRef(conn, "x", 1, nullptr, nullptr); }, XERR_ARGUMENT, 0,
         nullptr},
        {"unknown control flag",
         [&] {
             xnetdgramcontrol c = {};
             c.Flags = 0x20;
             return tuzNetUdpSendMsgRef(conn, nullptr, &c, "x", 1, Released::proc, &rel);
         },
         XERR_ARGUMENT, kSend, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), XNET_RESULT_ERROR);
        expectError(c.kind, c.code, nullptr, c.message);
    }
    // Starts at a value that the batch cannot produce, so the check for 2 shows that it was
    // written.
    size_t accepted = 7;
    // The third item names an address other than the connected one. The two before it are
    // accepted, and the valid fourth is not tried.
    xnetdgramsend third[] = {{nullptr, (const uint8_t *)"1", 1}, {nullptr, (const uint8_t *)"2", 1},
                             {&other, (const uint8_t *)"3", 1}, {nullptr, (const uint8_t *)"4", 1}};
    EXPECT_EQ(tuzNetUdpSendBatch(conn, third, 4, &accepted), XNET_RESULT_ERROR);
    EXPECT_EQ(accepted, 2u);
    expectError(XERR_ARGUMENT, kSend, "send-udp", "invalid UDP remote address");
    // The two accepted datagrams have to leave the queue before the sums below can be 0.
    ASSERT_TRUE(pollUntil([&] { return statsOf(conn).QueuedPackets == 0; }));
    EXPECT_EQ(tuzNetUdpSendBatch(conn, nullptr, 0, nullptr), XNET_RESULT_ERROR);
    expectError(XERR_ARGUMENT, 0, nullptr, nullptr);
    // An empty batch succeeds and writes 0; the call above differs just in its null count pointer,
    // and that alone is an error.
    EXPECT_EQ(tuzNetUdpSendBatch(conn, nullptr, 0, &accepted), XNET_RESULT_OK);
    EXPECT_EQ(accepted, 0u);
    // The refused reference must not be released, because a refusal leaves the payload with the
    // caller.
    EXPECT_EQ(rel.Count.load(), 0);
    EXPECT_EQ(statsOf(u).QueuedPackets + statsOf(conn).QueuedPackets, 0u);
    // A peak of 2 comes from the batch alone, so no refused send sat in the queue even for a
    // moment.
    EXPECT_EQ(statsOf(conn).PeakQueuedPackets, 2u);
    tuzNetBytesDestroy(block);
    finish(u, r);
    // Closing or closed: CLOSED without an error.
    EXPECT_TRUE(tuzNetUdpClose(conn));
    // The close is graceful, but new sends are refused from the moment it is called. CLOSED is an
    // ordinary answer and sets no error.
    EXPECT_EQ(tuzNetUdpSend(conn, "x", 1), XNET_RESULT_CLOSED);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_TRUE(cr.waitClosed());
    tuzNetUdpDestroy(conn);
}

// Fills first the packet budget and then the byte budget while the worker is held, and checks what
// each one still lets in.
TEST_P(UdpSendTest, BudgetsGiveAgainAndBatchesAcceptAPrefix)
{
    UdpRecorder r;
    KernelSender sink; // a bound peer, so no ICMP error fails the sends
    xnetaddr peer = loopback(4, sink.port());
    xnetudp *u = open(r, &peer, udpConfig([](auto &c) {
                          c.SendPacketLimit = 2;
                          c.SendLimit = 100;
                          c.SendHighWater = 100;
                          c.SendLowWater = 10;
                      }));
    ASSERT_NE(u, nullptr);
    Released rel;
    // Hold the worker so nothing completes while the budgets fill.
    {
        WorkerGate gate(engine_);
        // Three items against a limit of two packets: a and b are accepted, c gets AGAIN, and
        // accepted tells the caller where to go on.
        xnetdgramsend items[] = {{nullptr, (const uint8_t *)"a", 1}, {nullptr, (const uint8_t *)"b", 1},
                                 {nullptr, (const uint8_t *)"c", 1}};
        size_t accepted = 9;
        EXPECT_EQ(tuzNetUdpSendBatch(u, items, 3, &accepted), XNET_RESULT_AGAIN);
        EXPECT_EQ(accepted, 2u);
        EXPECT_EQ(tuzGetError(), nullptr);
        EXPECT_EQ(tuzNetUdpSendRef(u, "x", 1, Released::proc, &rel), XNET_RESULT_AGAIN);
        xnetudpstats s = statsOf(u);
        // One rejection for the batch and one for the reference that followed it.
        EXPECT_EQ(s.SendRejected, 2u);
        EXPECT_EQ(s.QueuedPackets, 2u);
        EXPECT_EQ(s.QueuedBytes, 2u);
    }
    // The gate has opened by now; the queue must empty so that the byte test starts with the whole
    // budget.
    ASSERT_TRUE(pollUntil([&] { return statsOf(u).QueuedPackets == 0; }));
    {
        WorkerGate gate(engine_);
        std::vector<uint8_t> d(60);
        EXPECT_EQ(tuzNetUdpSend(u, d.data(), 60), XNET_RESULT_OK);
        // 60 + 41 = 101 is over the limit of 100, while 60 + 40 below fills it exactly and is
        // accepted. The refused send in between must not have used up any of the budget.
        EXPECT_EQ(tuzNetUdpSend(u, d.data(), 41), XNET_RESULT_AGAIN); // bytes budget
        EXPECT_EQ(tuzNetUdpSend(u, d.data(), 40), XNET_RESULT_OK);
    }
    ASSERT_TRUE(pollUntil([&] { return statsOf(u).QueuedPackets == 0; }));
    EXPECT_EQ(rel.Count.load(), 0); // refused: still the caller's
    // Two from the batch and two from the byte test; the refused ones do not count.
    EXPECT_EQ(statsOf(u).SentPackets, 4u);
    finish(u, r);
}

TEST_P(UdpSendTest, AbortRunsEveryReleaseOnceAndWaterMarksFire)
{
    struct Marks {
        std::atomic<int> High{0}, Low{0}, Drain{0};
    } marks;
    UdpRecorder r;
    xnetudpevents e = UdpRecorder::events(false);
    xnetaddr peer = loopback(4, closedPort());
    // The event callbacks capture nothing and reach the counters through this static pointer. It
    // is set again on every run, because the counters are local to the test and the test runs once
    // per port kind.
    static Marks *current;
    current = &marks;
    e.HighWater = [](xnetudp *, size_t, size_t, ptr) { current->High++; };
    e.LowWater = [](xnetudp *, size_t, size_t, ptr) { current->Low++; };
    e.Drain = [](xnetudp *, ptr) { current->Drain++; };
    // The marks are 100 and 10 bytes, while the default send limit still has room for all the
    // sends below.
    xnetudp *u = open(r, &peer, udpConfig([](auto &c) {
                          c.SendHighWater = 100;
                          c.SendLowWater = 10;
                      }),
                      &e);
    ASSERT_NE(u, nullptr);
    std::vector<uint8_t> d(60);
    {
        // Holding the worker makes the three sends pile up. The queue grows to 60, 120 and 180
        // bytes, so it crosses the high mark of 100 once, on the second send.
        WorkerGate gate(engine_);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(tuzNetUdpSend(u, d.data(), d.size()), XNET_RESULT_OK);
    }
    // Drain is awaited first because it comes with the empty queue; on the way down from 180 to 0
    // the low mark is passed once.
    ASSERT_TRUE(pollUntil([&] { return current->Drain.load() == 1; }));
    EXPECT_EQ(marks.High.load(), 1);
    EXPECT_EQ(marks.Low.load(), 1);

    Released rel;
    {
        // Keeps the five references queued until the abort, so their releases come from the abort
        // path and not from completed sends.
        WorkerGate gate(engine_);
        for (int i = 0; i < 5; i++)
            ASSERT_EQ(tuzNetUdpSendRef(u, d.data(), d.size(), Released::proc, &rel), XNET_RESULT_OK);
        EXPECT_TRUE(tuzNetUdpAbort(u));
        // The worker is still held here, so the refusal takes effect in the abort call itself and
        // does not wait for the worker.
        EXPECT_EQ(tuzNetUdpSend(u, "x", 1), XNET_RESULT_CLOSED);
    }
    // The five sends refer to the same buffer, which has to stay alive until the object has closed
    // and let go of it.
    ASSERT_TRUE(r.waitClosed());
    EXPECT_EQ(rel.Count.load(), 5);
    EXPECT_EQ(r.Closes, 1);
    xnetudpstats s = statsOf(u);
    EXPECT_EQ(s.QueuedPackets, 0u);
    EXPECT_EQ(s.QueuedBytes, 0u);
    EXPECT_EQ(marks.Drain.load(), 1); // not raised while aborting
    tuzNetUdpDestroy(u);
}

// Sends datagrams of very different sizes to a python3 process that computes the expected bytes by
// the same formula and stops at the first difference.
TEST_P(UdpSendTest, PythonReceiverSeesEveryByteInOrder)
{
    Peer py({"python3", "-c", R"(
import socket, sys, hashlib
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
s.bind(('127.0.0.1', 0))
print('port', s.getsockname()[1], flush=True)
sizes = [0, 1, 1472, 65507] + [100] * 200
for i, n in enumerate(sizes):
    d = s.recv(70000)
    want = bytes((i + k) % 251 for k in range(n))
    if d != want:
        print('bad', i, len(d), flush=True); sys.exit(1)
print('ok', flush=True)
)"},
            false);
    // The port is printed after the bind, so the address is known once the receiver can take
    // datagrams.
    xnetaddr to = peerAddress(py);
    ASSERT_NE(to.Port, 0);
    UdpRecorder r;
    xnetudp *u = open(r, &to);
    ASSERT_NE(u, nullptr);
    std::vector<size_t> sizes = {0, 1, 1472, 65507};
    // Fills the list up to 204 entries: the four special sizes and 200 datagrams of 100 bytes, the
    // same list as in the script.
    sizes.resize(204, 100);
    for (size_t i = 0; i < sizes.size(); i++) {
        std::vector<uint8_t> d(sizes[i]);
        // The index shifts the pattern, so two swapped datagrams of equal size are noticed. The
        // pattern repeats after 251 datagrams, more than the 204 sent.
        for (size_t k = 0; k < d.size(); k++)
            d[k] = (uint8_t)((i + k) % 251);
        xnetresult res;
        // On AGAIN it waits for room for this very datagram and tries it again; going on to the
        // next would break the order.
        while ((res = tuzNetUdpSend(u, d.data(), d.size())) == XNET_RESULT_AGAIN)
            ASSERT_TRUE(tuzNetUdpWritable(u, d.size(), 10000, nullptr)) << errText();
        ASSERT_EQ(res, XNET_RESULT_OK) << errText();
    }
    EXPECT_FALSE(py.lineWith("ok").empty());
    finish(u, r);
}

// Sends one datagram, waits for its echo and compares the bytes before the next, so at most one is
// under way and an answer cannot be taken for another.
TEST_P(UdpSendTest, PythonEchoPeerReturnsEveryDatagram)
{
    Peer py({"python3", "-c", R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', 0))
print('port', s.getsockname()[1], flush=True)
while True:
    d, a = s.recvfrom(70000)
    s.sendto(d, a)
)"},
            false);
    xnetaddr to = peerAddress(py);
    ASSERT_NE(to.Port, 0);
    UdpRecorder r;
    xnetudp *u = open(r, &to, udpConfig([](auto &c) {
                          c.SendConcurrency = 8;
                          // Large enough for the biggest echo here, 8000 bytes, to arrive whole.
                          c.ReceiveSize = 65535;
                      }));
    ASSERT_NE(u, nullptr);
    for (size_t n : {0, 1, 512, 8000}) {
        std::vector<uint8_t> d(n);
        // The size goes into the pattern as well, so the sizes differ in content as well as in
        // length.
        for (size_t k = 0; k < n; k++)
            d[k] = (uint8_t)(k * 7 + n);
        ASSERT_EQ(tuzNetUdpSend(u, d.data(), n), XNET_RESULT_OK);
        xnetudppacket *p = tuzNetUdpReceiveWait(u, 10000, nullptr);
        ASSERT_NE(p, nullptr) << errText();
        EXPECT_EQ(std::vector<uint8_t>(tuzNetUdpPacketData(p), tuzNetUdpPacketData(p) + tuzNetUdpPacketSize(p)), d);
        tuzNetUdpPacketDestroy(p);
    }
    finish(u, r);
}

// One send of 5000 bytes with a segment size of 1000 has to reach the receiver as five datagrams.
TEST_P(UdpSendTest, SegmentSizeControlSplitsTheDatagram)
{
    UdpRecorder r;
    xnetaddr any = loopback();
    xnetudpevents e = UdpRecorder::events(false);
    // A short-lived object just to ask whether the platform offers the control; it is closed
    // properly before the test may be skipped.
    xnetudp *probe = tuzNetUdpBind(engine_, &any, 0, nullptr, &e, &r);
    ASSERT_NE(probe, nullptr);
    bool gso = tuzNetUdpSendControlAvailable(probe) & XNET_DGRAM_CONTROL_SEGMENT_SIZE;
    ASSERT_TRUE(r.waitFor([&] { return r.Opens == 1; }));
    finish(probe, r);
    if (!gso)
        GTEST_SKIP() << "no segmentation offload here";
    Peer py({"python3", "-c", R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', 0))
print('port', s.getsockname()[1], flush=True)
print('sizes', ','.join(str(len(s.recv(70000))) for _ in range(5)), flush=True)
)"},
            false);
    xnetaddr to = peerAddress(py);
    ASSERT_NE(to.Port, 0);
    UdpRecorder r2;
    // Not connected, so the send below has to name its remote address along with the control data.
    xnetudp *u = open(r2, nullptr);
    ASSERT_NE(u, nullptr);
    xnetdgramcontrol c = {};
    c.Flags = XNET_DGRAM_CONTROL_SEGMENT_SIZE;
    c.SegmentSize = 1000;
    std::vector<uint8_t> d(5000, 7);
    ASSERT_EQ(tuzNetUdpSendMsg(u, &to, &c, d.data(), d.size()), XNET_RESULT_OK) << errText();
    EXPECT_EQ(py.lineWith("sizes"), "sizes 1000,1000,1000,1000,1000");
    finish(u, r2);
}

// Sends a batch of one datagram to a socat process, which passes it through cat and back.
TEST_P(UdpSendTest, SocatEchoesABatch)
{
    if (system("command -v socat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "socat is not installed";
    // The port has to be known before socat starts, as it goes into its command line.
    uint16_t port = closedPort();
    Peer socat({"socat", "-d", "-d", "UDP4-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,fork", "EXEC:cat"},
               true);
    // Waits for socat's own log line, so the datagram is not sent before its socket is there.
    ASSERT_FALSE(socat.lineWith("receiving on").empty());
    UdpRecorder r;
    xnetaddr peer = loopback(4, port);
    xnetudp *u = open(r, &peer, udpConfig([](auto &c) { c.SendConcurrency = 8; }));
    ASSERT_NE(u, nullptr);
    xnetdgramsend items[] = {{nullptr, (const uint8_t *)"one", 3}};
    size_t accepted = 0;
    ASSERT_EQ(tuzNetUdpSendBatch(u, items, 1, &accepted), XNET_RESULT_OK);
    xnetudppacket *p = tuzNetUdpReceiveWait(u, 10000, nullptr);
    ASSERT_NE(p, nullptr) << errText();
    EXPECT_EQ(std::string((const char *)tuzNetUdpPacketData(p), tuzNetUdpPacketSize(p)), "one");
    tuzNetUdpPacketDestroy(p);
    finish(u, r);
}

// Takes one object through the kinds of receive consumers in turn: a consuming future, a readiness
// wait, a batch, a cancelled future and the blocking call. Each step leaves the queue as the next
// one expects it.
TEST_P(UdpSendTest, ReceiveFuturesBatchesAndCancel)
{
    UdpRecorder r;
    xnetudp *u = open(r);
    ASSERT_NE(u, nullptr);
    KernelSender ks;
    uint16_t port = localPort(u);

    // Pending future: the next datagram goes straight to it.
    xfuture *f = tuzNetUdpReceiveAsync(u);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(statsOf(u).ReceiveWaiters, 1u);
    // Readiness leaves packets in the queue and a consuming future takes them, so the two may not
    // wait together. The reverse order is refused further down.
    EXPECT_EQ(tuzNetUdpWaitAsync(u, XNET_UDP_WAIT_RECEIVE), nullptr);
    expectError(XERR_STATE, XNET_ERROR_UDP_RECEIVE_QUEUE, "wait-udp-receive",
                "readiness and consuming UDP receive Futures cannot be mixed");
    EXPECT_EQ(tuzNetUdpReceiveWait(u, 0, nullptr), nullptr); // a second consumer queues behind the first
    expectError(XERR_TIMEOUT, XNET_ERROR_UDP_RECEIVE, "receive-udp", "UDP receive did not complete");
    // A direct pull fails with a state error while the future is waiting, so it cannot take the
    // packet ahead of it.
    EXPECT_EQ(tuzNetUdpReceive(u), nullptr);
    expectError(XERR_STATE, XNET_ERROR_UDP_RECEIVE_QUEUE, nullptr, nullptr);
    ks.send(port, 7, 'a');
    ASSERT_EQ(tuzFutureWaitFor(f, 10000), XWAIT_OK);
    auto *p = static_cast<xnetudppacket *>(tuzFutureValue(f));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tuzNetUdpPacketSize(p), 7u);
    // The packet went straight to the waiting future, so the queue count stays 0.
    EXPECT_EQ(statsOf(u).ReceiveQueued, 0u);
    tuzFutureRelease(f);

    // Readiness wait leaves the packet for a pull.
    xfuture *ready = tuzNetUdpWaitAsync(u, XNET_UDP_WAIT_RECEIVE);
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(tuzNetUdpReceiveAsync(u), nullptr);
    expectError(XERR_STATE, XNET_ERROR_UDP_RECEIVE_QUEUE, "wait-udp-receive",
                "readiness and consuming UDP receive Futures cannot be mixed");
    for (int i = 0; i < 3; i++)
        ks.send(port, 3 + i, 'b');
    ASSERT_EQ(tuzFutureWaitFor(ready, 10000), XWAIT_OK);
    tuzFutureRelease(ready);
    // Four in all: the one taken by the future and the three just sent. Readiness may settle after
    // the first of the three, so the test waits for the rest.
    ASSERT_TRUE(receivedAtLeast(u, 4));
    runOn(engine_, 0, [](xnetworker *) {});

    // Both ends of the range are tried: 0 and 257 are refused as arguments.
    EXPECT_EQ(tuzNetUdpReceiveBatchAsync(u, 0), nullptr);
    expectError(XERR_ARGUMENT, 0, nullptr, nullptr);
    EXPECT_EQ(tuzNetUdpReceiveBatchAsync(u, 257), nullptr);
    expectError(XERR_ARGUMENT, 0, nullptr, nullptr);
    xfuture *bf = tuzNetUdpReceiveBatchAsync(u, 8);
    ASSERT_NE(bf, nullptr);
    ASSERT_EQ(tuzFutureWaitFor(bf, 10000), XWAIT_OK);
    auto *batch = static_cast<xnetudpbatch *>(tuzFutureValue(bf));
    // Asks for up to 8 and gets the 3 that are queued; the batch does not wait to be full.
    ASSERT_EQ(tuzNetUdpBatchCount(batch), 3u);
    xnetudppacket *first = tuzNetUdpBatchTake(batch, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(tuzNetUdpPacketSize(first), 3u);
    // A taken slot becomes empty and does not move the others up. The count stays 3 and index 2
    // still finds the third packet, of 3 + 2 = 5 bytes.
    EXPECT_EQ(tuzNetUdpBatchTake(batch, 0), nullptr);
    EXPECT_EQ(tuzNetUdpBatchCount(batch), 3u);
    EXPECT_EQ(tuzNetUdpPacketSize(tuzNetUdpBatchPacket(batch, 2)), 5u);
    EXPECT_EQ(tuzNetUdpBatchPacket(batch, 3), nullptr);
    expectError(XERR_ARGUMENT, 0, nullptr, nullptr);
    // The taken packet belongs to the test now and is destroyed apart from the batch.
    tuzNetUdpPacketDestroy(first);
    tuzFutureRelease(bf);

    // Cancel: CANCELLED, the waiter count falls, the next datagram queues.
    xfuture *c = tuzNetUdpReceiveAsync(u);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(tuzFutureCancel(c));
    // Read without a wait: the cancel settles a pending receive future before it returns.
    EXPECT_EQ(tuzFutureState(c), XFUTURE_CANCELLED);
    EXPECT_EQ(statsOf(u).ReceiveWaiters, 0u);
    tuzFutureRelease(c);
    ks.send(port, 2);
    ASSERT_TRUE(pollUntil([&] { return tuzNetUdpQueued(u) == 1; }));

    // Empties the queue, since a packet waiting there could satisfy the blocking calls below.
    xnetudppacket *q = tuzNetUdpReceiveWait(u, 1000, nullptr);
    ASSERT_NE(q, nullptr);
    tuzNetUdpPacketDestroy(q);
    // With nothing queued, blocking on the worker is refused; a time-out is TIMEOUT.
    runOn(engine_, 0, [&](xnetworker *) {
        // The one worker of this engine is the thread that would deliver the packet, so waiting
        // here could not end.
        EXPECT_EQ(tuzNetUdpReceiveWait(u, -1, nullptr), nullptr);
        expectError(XERR_STATE, 0, nullptr, "a network worker cannot block on its own operation");
    });
    EXPECT_EQ(tuzNetUdpReceiveWait(u, 0, nullptr), nullptr);
    expectError(XERR_TIMEOUT, XNET_ERROR_UDP_RECEIVE, "receive-udp", "UDP receive did not complete");
    finish(u, r);
}

// Follows the waits from open to closed, including one that is pending when the object closes.
TEST_P(UdpSendTest, ReadinessWaitsFollowTheLifecycle)
{
    UdpRecorder r;
    // One packet fills the queue, which makes it easy to hold the object in a state that is not
    // writable.
    xnetudp *u = open(r, nullptr, udpConfig([](auto &c) { c.SendPacketLimit = 1; }));
    ASSERT_NE(u, nullptr);
    EXPECT_TRUE(tuzNetUdpWait(u, XNET_UDP_WAIT_OPEN, 10000, nullptr)) << errText();
    EXPECT_TRUE(tuzNetUdpWait(u, XNET_UDP_WAIT_DRAIN, 10000, nullptr)) << errText();
    // 2 << 20 is 2097152 bytes, more than the send limit in force. Waiting could not help, so the
    // call fails at once instead of returning a future.
    EXPECT_EQ(tuzNetUdpWritableAsync(u, 2 << 20), nullptr);
    expectError(XERR_RANGE, XNET_ERROR_UDP_SEND, "wait-udp-writable",
                "requested UDP datagram can never fit the configured send limit");
    EXPECT_EQ(tuzNetUdpWaitAsync(u, (xnetudpwait)5), nullptr);
    expectError(XERR_ARGUMENT, 0, nullptr, nullptr);

    xnetaddr to = loopback(4, closedPort());
    xfuture *writable;
    {
        WorkerGate gate(engine_);
        ASSERT_EQ(tuzNetUdpSendTo(u, &to, "x", 1), XNET_RESULT_OK);
        // 1000 bytes would fit the byte budget, but the queued datagram holds the single packet
        // slot, so the future stays pending until the gate opens.
        writable = tuzNetUdpWritableAsync(u, 1000);
        ASSERT_NE(writable, nullptr);
        EXPECT_FALSE(tuzFutureDone(writable));
    }
    EXPECT_EQ(tuzFutureWaitFor(writable, 10000), XWAIT_OK);
    tuzFutureRelease(writable);

    xfuture *closeWait = tuzNetUdpWaitAsync(u, XNET_UDP_WAIT_CLOSE);
    xfuture *recvWait = tuzNetUdpReceiveAsync(u);
    ASSERT_TRUE(closeWait && recvWait);
    // Closes and destroys the object while both futures are pending; the test may still wait on
    // them and read them afterwards.
    finish(u, r);
    ASSERT_EQ(tuzFutureWaitFor(closeWait, 10000), XWAIT_OK);
    // The close is what this future waited for, so it resolves. The receive future did not get its
    // packet and ends as CLOSED instead.
    EXPECT_EQ(tuzFutureState(closeWait), XFUTURE_RESOLVED);
    ASSERT_EQ(tuzFutureWaitFor(recvWait, 10000), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(recvWait), XFUTURE_CLOSED);
    tuzFutureRelease(closeWait);
    tuzFutureRelease(recvWait);
}

// The counterpart to the graceful close above: after an abort the wait for the close is cancelled
// rather than resolved.
TEST_P(UdpSendTest, AbortCancelsCloseWaitsAndErrorQueueIsAbsent)
{
    UdpRecorder r;
    xnetudp *u = open(r);
    ASSERT_NE(u, nullptr);
    xfuture *closeWait = tuzNetUdpWaitAsync(u, XNET_UDP_WAIT_CLOSE);
    ASSERT_NE(closeWait, nullptr);
    // This object was opened without pulled errors, so the three error calls refuse with a state
    // error, whether they return a future, an entry or a count.
    EXPECT_EQ(tuzNetUdpReceiveErrorAsync(u), nullptr);
    expectError(XERR_STATE, XNET_ERROR_UDP_RECEIVE_QUEUE, "wait-udp-error",
                "UDP error Futures require pulled datagram errors");
    EXPECT_EQ(tuzNetUdpReceiveError(u), nullptr);
    expectError(XERR_STATE, XNET_ERROR_UDP_RECEIVE_QUEUE, "receive-udp-error",
                "UDP is not configured for pulled datagram errors");
    xnetudperrorpacket *entries[2];
    EXPECT_EQ(tuzNetUdpReceiveErrorBatch(u, entries, 2), 0u);
    expectError(XERR_STATE, XNET_ERROR_UDP_RECEIVE_QUEUE, "receive-udp-error-batch", nullptr);
    // The two plain queries answer 0 here; the test expects no error from them.
    EXPECT_EQ(tuzNetUdpQueuedErrors(u), 0u);
    EXPECT_EQ(tuzNetUdpPathMtu(u), 0u);
    EXPECT_TRUE(tuzNetUdpAbort(u));
    ASSERT_TRUE(r.waitClosed());
    ASSERT_EQ(tuzFutureWaitFor(closeWait, 10000), XWAIT_OK);
    EXPECT_EQ(tuzFutureState(closeWait), XFUTURE_CANCELLED);
    tuzFutureRelease(closeWait);
    // After the finish a wait settles at once.
    EXPECT_FALSE(tuzNetUdpWait(u, XNET_UDP_WAIT_OPEN, 1000, nullptr));
    // Clears what the failed wait may have left, so it is not mistaken for an error of the
    // destroy.
    tuzClearError();
    tuzNetUdpDestroy(u);
}

} // namespace
