// Native sockets: argument and type checks, the stream and datagram data
// paths, options, datagram metadata and send control, batches, multicast
// checks and the Winsock numbering of failures, against python3 peers (a
// recvmsg receiver reading IP_PKTINFO, a sender, a datagram counter), ss(8)
// for FIN versus RST, and a child process that must not inherit descriptors.
#include <tuz/net.h>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "net/socket_internal.h"
#include "tuz/net/net_peer.h"
#include "tuz/net/net_test_util.h"

namespace {

using SocketTest = NetTest;

// ss(8) lines of TCP sockets in the given states between two local ports.
std::string tcpStates(const std::string &states, uint16_t from, uint16_t to)
{
    return commandOutput("ss -tanH " + states + " '( sport = :" + std::to_string(from) +
                         " and dport = :" + std::to_string(to) + " )'");
}

uint32_t systemCode()
{
    const xerror *e = tuzGetError();
    return e ? (uint32_t)tuzErrorSystemCode(e) : 0;
}

TEST_F(SocketTest, OpenRejectsBadArgumentsBeforeTheSystem)
{
    struct Case {
        uint16_t family;
        int type;
        uint32_t flags;
    } cases[] = {{5, 1, 0}, {4, 3, 0}, {0, 1, 0}, {6, 2, 2}};
    for (const Case &c : cases) {
        EXPECT_EQ(tuzNetSocketOpen(c.family, (xnetsockettype)c.type, c.flags), nullptr);
        expectArgument();
    }
    EXPECT_EQ(tuzNetSocketNative(nullptr), -1);
    expectNet(XERR_ARGUMENT, XNET_ERROR_NATIVE, "native", "invalid socket object");
    EXPECT_FALSE(tuzNetSocketClose(nullptr));
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_CLOSE, "close", "invalid socket object");
    EXPECT_TRUE(tuzNetStartup());
    EXPECT_TRUE(tuzNetStartup());
}

TEST_F(SocketTest, StreamRoundTripAddressesAndHalfClose)
{
    for (uint16_t family : {4, 6}) {
        SCOPED_TRACE(family);
        StreamPair pair(family);
        EXPECT_EQ(tuzNetSocketFamily(pair.Client), family);
        EXPECT_EQ(tuzNetSocketType(pair.Client), XNET_SOCKET_STREAM);
        xnetaddr local, remote, serverLocal;
        ASSERT_TRUE(tuzNetSocketLocal(pair.Client, &local));
        ASSERT_TRUE(tuzNetSocketRemote(pair.Client, &remote));
        ASSERT_TRUE(tuzNetSocketLocal(pair.Server, &serverLocal));
        EXPECT_TRUE(tuzNetAddrEqual(&remote, &serverLocal));

        char buffer[64];
        size_t n = 99;
        EXPECT_EQ(tuzNetSocketRecv(pair.Server, buffer, sizeof buffer, &n), XNET_RESULT_AGAIN);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(tuzGetError(), nullptr);
        EXPECT_EQ(tuzNetSocketSend(pair.Client, "hello", 5, &n), XNET_RESULT_OK);
        EXPECT_EQ(n, 5u);
        EXPECT_EQ(tuzNetSocketSend(pair.Client, nullptr, 0, &n), XNET_RESULT_OK);
        // Loopback delivers during the send: the bytes are queued already.
        size_t available = 0;
        ASSERT_TRUE(tuzNetSocketAvailable(pair.Server, &available));
        EXPECT_EQ(available, 5u);
        xnetwspan spans[2] = {{(uint8_t *)buffer, 2}, {(uint8_t *)buffer + 2, 10}};
        EXPECT_EQ(tuzNetSocketRecvVec(pair.Server, spans, 2, &n), XNET_RESULT_OK);
        EXPECT_EQ(std::string(buffer, n), "hello");

        ASSERT_TRUE(tuzNetSocketShutdown(pair.Client, XNET_SHUTDOWN_WRITE));
        EXPECT_EQ(tuzNetSocketRecv(pair.Server, buffer, sizeof buffer, &n), XNET_RESULT_CLOSED);
        // The other direction still works.
        xnetspan out[2] = {{(const uint8_t *)"ab", 2}, {(const uint8_t *)"cd", 2}};
        EXPECT_EQ(tuzNetSocketSendVec(pair.Server, out, 2, &n), XNET_RESULT_OK);
        EXPECT_EQ(tuzNetSocketRecv(pair.Client, buffer, sizeof buffer, &n), XNET_RESULT_OK);
        EXPECT_EQ(std::string(buffer, n), "abcd");
    }
    EXPECT_FALSE(tuzNetSocketShutdown(StreamPair().Client, (xnetshutdown)4));
    expectArgument();
}

TEST_F(SocketTest, ConnectStatesAndSystemNumbers)
{
    // A port nobody listens on: bound, then closed.
    xnetsocket *holder = tuzNetSocketOpen(4, XNET_SOCKET_STREAM, 0);
    xnetaddr at = loopback();
    ASSERT_TRUE(tuzNetSocketBind(holder, &at));
    ASSERT_TRUE(tuzNetSocketLocal(holder, &at));
    ASSERT_TRUE(tuzNetSocketListen(holder, 1));

    xnetsocket *second = tuzNetSocketOpen(4, XNET_SOCKET_STREAM, 0);
    EXPECT_FALSE(tuzNetSocketBind(second, &at));
    EXPECT_EQ(systemCode(), 10048u);
    expectNet(XERR_EXISTS, XNET_ERROR_SOCKET_BIND, "bind", "binding socket failed");
    tuzNetSocketClose(holder);

    // Blocking connect to the closed port.
    EXPECT_EQ(tuzNetSocketConnect(second, &at), XNET_RESULT_ERROR);
    EXPECT_EQ(systemCode(), 10061u);
    EXPECT_NE(std::string(tuzErrorData(tuzGetError())).find("errno="), std::string::npos);
    expectNet(XERR_IO, XNET_ERROR_SOCKET_CONNECT, "connect", "connecting socket failed");
    tuzNetSocketClose(second);

    // Non-blocking: AGAIN, then the failure through FinishConnect.
    xnetsocket *s = tuzNetSocketOpen(4, XNET_SOCKET_STREAM, XNET_SOCKET_NONBLOCK);
    EXPECT_EQ(tuzNetSocketFinishConnect(s), XNET_RESULT_ERROR);
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_CONNECT, "finish-connect", "socket has no pending connection");
    xnetresult r = tuzNetSocketConnect(s, &at);
    if (r == XNET_RESULT_AGAIN) {
        ASSERT_EQ(tuzPlatformSocketWaitReady((int)tuzNetSocketNative(s), true).Code, 0u);
        r = tuzNetSocketFinishConnect(s);
    }
    EXPECT_EQ(r, XNET_RESULT_ERROR);
    EXPECT_EQ(systemCode(), 10061u);
    tuzClearError();
    tuzNetSocketClose(s);

    xnetaddr v6 = loopback(6, 1);
    s = tuzNetSocketOpen(4, XNET_SOCKET_DGRAM, 0);
    EXPECT_EQ(tuzNetSocketConnect(s, &v6), XNET_RESULT_ERROR);
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_CONNECT, "connect", "socket address family mismatch");
    EXPECT_FALSE(tuzNetSocketListen(s, 1));
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_LISTEN, "listen", "listen requires a stream socket and positive backlog");
    xnetsocket *client = nullptr;
    EXPECT_EQ(tuzNetSocketAccept(s, &client, nullptr), XNET_RESULT_ERROR);
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_ACCEPT, "accept", "accept requires a stream socket");
    tuzNetSocketClose(s);
}

TEST_F(SocketTest, AcceptGivesListenerFlagsAndPeer)
{
    xnetsocket *listener = tuzNetSocketOpen(6, XNET_SOCKET_STREAM, XNET_SOCKET_NONBLOCK);
    xnetaddr at = loopback(6);
    ASSERT_TRUE(tuzNetSocketBind(listener, &at));
    ASSERT_TRUE(tuzNetSocketListen(listener, 2));
    ASSERT_TRUE(tuzNetSocketLocal(listener, &at));
    xnetsocket *client = nullptr;
    EXPECT_EQ(tuzNetSocketAccept(listener, &client, nullptr), XNET_RESULT_AGAIN);
    EXPECT_EQ(tuzGetError(), nullptr);
    xnetsocket *c = tuzNetSocketOpen(6, XNET_SOCKET_STREAM, 0);
    ASSERT_EQ(tuzNetSocketConnect(c, &at), XNET_RESULT_OK);
    xnetaddr peer, local;
    ASSERT_EQ(tuzNetSocketAccept(listener, &client, &peer), XNET_RESULT_OK);
    ASSERT_TRUE(tuzNetSocketLocal(c, &local));
    EXPECT_TRUE(tuzNetAddrEqual(&peer, &local));
    int64_t nonblock = 0;
    ASSERT_TRUE(tuzNetSocketGet(client, XNET_OPTION_NONBLOCK, &nonblock));
    EXPECT_EQ(nonblock, 1);
    tuzNetSocketClose(client);
    tuzNetSocketClose(c);
    tuzNetSocketClose(listener);
}

TEST_F(SocketTest, DatagramTruncationSourcesAndFamilies)
{
    Datagram a, b;
    std::string big(200, 'x');
    size_t n = 0;
    ASSERT_EQ(tuzNetSocketSendTo(a.Socket, big.data(), big.size(), &n, &b.Address), XNET_RESULT_OK);
    EXPECT_EQ(n, 200u);
    char buffer[100];
    xnetaddr from;
    EXPECT_EQ(tuzNetSocketRecvFrom(b.Socket, buffer, sizeof buffer, &n, &from), XNET_RESULT_TRUNCATED);
    EXPECT_EQ(n, 100u);
    EXPECT_TRUE(tuzNetAddrEqual(&from, &a.Address));

    // No buffer: the datagram is taken and reported cut; an empty one is OK.
    ASSERT_EQ(tuzNetSocketSendTo(a.Socket, "abc", 3, &n, &b.Address), XNET_RESULT_OK);
    ASSERT_EQ(tuzNetSocketSendTo(a.Socket, "", 0, &n, &b.Address), XNET_RESULT_OK);
    EXPECT_EQ(tuzNetSocketRecvFrom(b.Socket, nullptr, 0, &n, nullptr), XNET_RESULT_TRUNCATED);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(tuzNetSocketRecv(b.Socket, buffer, sizeof buffer, &n), XNET_RESULT_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(tuzNetSocketRecv(b.Socket, buffer, sizeof buffer, &n), XNET_RESULT_AGAIN);

    xnetaddr v6 = loopback(6, 9);
    EXPECT_EQ(tuzNetSocketSendTo(a.Socket, "x", 1, &n, &v6), XNET_RESULT_ERROR);
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_WRITE, "send-to", "socket address family mismatch");
    StreamPair pair;
    EXPECT_EQ(tuzNetSocketRecvFrom(pair.Server, buffer, 1, &n, nullptr), XNET_RESULT_ERROR);
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_READ, "recv-from", "recv-from requires a datagram socket");
    EXPECT_EQ(tuzNetSocketSendTo(pair.Server, "x", 1, &n, &v6), XNET_RESULT_ERROR);
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_WRITE, "send-to", "send-to requires a datagram socket");
}

TEST_F(SocketTest, BufferAndVectorChecks)
{
    Datagram d;
    size_t n;
    EXPECT_EQ(tuzNetSocketSend(d.Socket, nullptr, 1, &n), XNET_RESULT_ERROR);
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_WRITE, "send", "invalid socket buffer or size");
    EXPECT_EQ(tuzNetSocketRecv(d.Socket, &n, (size_t)1 << 31, &n), XNET_RESULT_ERROR);
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_READ, "recv-from", "invalid socket buffer or size");

    static uint8_t byte;
    xnetspan many[65];
    for (xnetspan &s : many)
        s = {&byte, 1};
    xnetspan huge[2] = {{&byte, 0x7FFFFFFF}, {&byte, 0x7FFFFFFF}};
    xnetspan hole[1] = {{nullptr, 4}};
    struct Case {
        const xnetspan *spans;
        size_t count;
        xerrkind kind;
        cstr message;
    } cases[] = {
        {many, 65, XERR_ARGUMENT, "invalid socket vector"},
        {nullptr, 2, XERR_ARGUMENT, "invalid socket vector"},
        {huge, 2, XERR_RANGE, "socket vector total is out of range"},
        {hole, 1, XERR_RANGE, "socket vector size is out of range"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(tuzNetSocketSendToVec(d.Socket, c.spans, c.count, &n, &d.Address), XNET_RESULT_ERROR);
        expectNet(c.kind, XNET_ERROR_SOCKET_WRITE, "send-to-vec", c.message);
        EXPECT_EQ(tuzNetSocketRecvFromVec(d.Socket, (const xnetwspan *)c.spans, c.count, &n, nullptr),
                  XNET_RESULT_ERROR);
        expectNet(c.kind, XNET_ERROR_SOCKET_READ, "recv-from-vec", c.message);
    }
}

TEST_F(SocketTest, OptionsRoundTripAndRefuse)
{
    StreamPair pair;
    Datagram d4;
    Datagram d6(6);
    xnetsocket *unbound6 = tuzNetSocketOpen(6, XNET_SOCKET_STREAM, 0);
    xnetsocket *s = pair.Client;
    // Before the options below: changing TOS or path MTU discovery drops the
    // route the kernel answers IP_MTU from until the next send.
    int64_t mtu = 0;
    ASSERT_TRUE(tuzNetSocketGet(s, XNET_OPTION_PATH_MTU, &mtu));
    EXPECT_GE(mtu, 1280);
    struct Set {
        xnetsocket *socket;
        xnetoption option;
        int64_t value, expect;
    } sets[] = {
        {s, XNET_OPTION_REUSE_ADDRESS, 1, 1},
        {s, XNET_OPTION_REUSE_PORT, 7, 1},
        {s, XNET_OPTION_EXCLUSIVE_ADDRESS, 1, 1},
        {s, XNET_OPTION_NO_DELAY, 1, 1},
        {s, XNET_OPTION_KEEP_ALIVE, 1, 1},
        {s, XNET_OPTION_LINGER, 5, 5},
        {s, XNET_OPTION_LINGER, -1, -1},
        {s, XNET_OPTION_HOP_LIMIT, 17, 17},
        {d6.Socket, XNET_OPTION_HOP_LIMIT, 9, 9},
        {s, XNET_OPTION_TRAFFIC_CLASS, 0x20, 0x20},
        {d6.Socket, XNET_OPTION_TRAFFIC_CLASS, 0x40, 0x40},
        {d4.Socket, XNET_OPTION_BROADCAST, 1, 1},
        {unbound6, XNET_OPTION_IPV6_ONLY, 1, 1},
        {d4.Socket, XNET_OPTION_NONBLOCK, 0, 0},
        {d4.Socket, XNET_OPTION_NONBLOCK, 1, 1},
    };
    for (const Set &c : sets) {
        SCOPED_TRACE(::testing::Message() << "option " << c.option << " value " << c.value);
        ASSERT_TRUE(tuzNetSocketSet(c.socket, c.option, c.value));
        int64_t v = 0;
        ASSERT_TRUE(tuzNetSocketGet(c.socket, c.option, &v));
        EXPECT_EQ(v, c.expect);
    }
    for (int mode = XNET_PMTU_SYSTEM; mode <= XNET_PMTU_PROBE; mode++) {
        for (xnetsocket *socket : {s, d6.Socket}) {
            ASSERT_TRUE(tuzNetSocketSet(socket, XNET_OPTION_PATH_MTU_MODE, mode));
            int64_t v = -1;
            ASSERT_TRUE(tuzNetSocketGet(socket, XNET_OPTION_PATH_MTU_MODE, &v));
            EXPECT_EQ(v, mode);
        }
    }
    int64_t v = 0;
    ASSERT_TRUE(tuzNetSocketGet(s, XNET_OPTION_RECEIVE_BUFFER, &v));
    EXPECT_GT(v, 0);
    ASSERT_TRUE(tuzNetSocketGet(s, XNET_OPTION_ERROR, &v));
    EXPECT_EQ(v, 0);

    // A kernel mode with no counterpart (IP_PMTUDISC_INTERFACE).
    int interfaceMode = 4;
    ASSERT_EQ(setsockopt((int)tuzNetSocketNative(d4.Socket), IPPROTO_IP, IP_MTU_DISCOVER, &interfaceMode,
                         sizeof interfaceMode), 0);
    EXPECT_FALSE(tuzNetSocketGet(d4.Socket, XNET_OPTION_PATH_MTU_MODE, &v));
    expectNet(XERR_VALUE, XNET_ERROR_SOCKET_OPTION, "get-option", "platform returned an unknown path MTU mode");

    struct Refusal {
        xnetsocket *socket;
        xnetoption option;
        int64_t value;
        xerrkind kind;
        cstr message;
    } refusals[] = {
        {s, (xnetoption)0, 1, XERR_ARGUMENT, "unknown socket option"},
        {s, (xnetoption)18, 1, XERR_ARGUMENT, "unknown socket option"},
        {s, XNET_OPTION_SEND_BUFFER, (int64_t)1 << 31, XERR_RANGE, "socket option value is out of range"},
        {s, XNET_OPTION_SEND_BUFFER, -((int64_t)1 << 31) - 1, XERR_RANGE, "socket option value is out of range"},
        {s, XNET_OPTION_LINGER, (int64_t)1 << 31, XERR_RANGE, "linger value is out of range"},
        {d4.Socket, XNET_OPTION_LINGER, 1, XERR_ARGUMENT, "linger requires a stream socket"},
        {d4.Socket, XNET_OPTION_NO_DELAY, 1, XERR_ARGUMENT, "no-delay requires a stream socket"},
        {d4.Socket, XNET_OPTION_KEEP_ALIVE, 1, XERR_ARGUMENT, "keep-alive requires a stream socket"},
        {s, XNET_OPTION_BROADCAST, 1, XERR_ARGUMENT, "broadcast requires a datagram socket"},
        {d4.Socket, XNET_OPTION_IPV6_ONLY, 1, XERR_ARGUMENT, "IPv6-only option requires an IPv6 socket"},
        {s, XNET_OPTION_PATH_MTU_MODE, 4, XERR_ARGUMENT, "invalid path MTU mode"},
        {s, XNET_OPTION_PATH_MTU, 1500, XERR_ARGUMENT, "path MTU is a read-only option"},
        {s, XNET_OPTION_ERROR, 0, XERR_ARGUMENT, "socket error is a read-only option"},
        {s, XNET_OPTION_DGRAM_ERRORS, 1, XERR_ARGUMENT, "datagram errors require a datagram socket"},
        {d4.Socket, XNET_OPTION_DGRAM_ERRORS, 1, XERR_UNSUPPORTED, "socket option is not supported on this platform"},
    };
    for (const Refusal &c : refusals) {
        SCOPED_TRACE(c.message);
        EXPECT_FALSE(tuzNetSocketSet(c.socket, c.option, c.value));
        expectNet(c.kind, XNET_ERROR_SOCKET_OPTION, "set-option", c.message);
    }
    EXPECT_FALSE(tuzNetSocketGet(d4.Socket, XNET_OPTION_DGRAM_ERRORS, &v));
    expectNet(XERR_UNSUPPORTED, XNET_ERROR_SOCKET_OPTION, "get-option");
    // A failing kernel call carries its Winsock number: path MTU of an
    // unconnected datagram socket is ENOTCONN.
    EXPECT_FALSE(tuzNetSocketGet(d4.Socket, XNET_OPTION_PATH_MTU, &v));
    EXPECT_EQ(systemCode(), 10057u);
    expectNet(XERR_IO, XNET_ERROR_SOCKET_OPTION, "get-option", "querying socket option failed");
    tuzNetSocketClose(unbound6);
}

TEST_F(SocketTest, ReusePortLetsTwoSocketsShareAPort)
{
    xnetsocket *a = tuzNetSocketOpen(4, XNET_SOCKET_DGRAM, 0);
    xnetsocket *b = tuzNetSocketOpen(4, XNET_SOCKET_DGRAM, 0);
    ASSERT_TRUE(tuzNetSocketSet(a, XNET_OPTION_REUSE_PORT, 1));
    ASSERT_TRUE(tuzNetSocketSet(b, XNET_OPTION_REUSE_PORT, 1));
    xnetaddr at = loopback();
    ASSERT_TRUE(tuzNetSocketBind(a, &at));
    ASSERT_TRUE(tuzNetSocketLocal(a, &at));
    EXPECT_TRUE(tuzNetSocketBind(b, &at));
    tuzNetSocketClose(a);
    tuzNetSocketClose(b);
}

TEST_F(SocketTest, LingerZeroResetsAndOrderlyCloseDoesNot)
{
    // ss(8) tells the two closes apart: an orderly close leaves the closing
    // side in FIN-WAIT/TIME-WAIT and the peer reads the end; linger 0 sends a
    // reset and leaves nothing behind.
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "linger 0" : "orderly");
        StreamPair pair;
        xnetaddr local, remote;
        ASSERT_TRUE(tuzNetSocketLocal(pair.Client, &local));
        ASSERT_TRUE(tuzNetSocketRemote(pair.Client, &remote));
        if (reset) {
            ASSERT_TRUE(tuzNetSocketSet(pair.Client, XNET_OPTION_LINGER, 0));
        }
        tuzNetSocketClose(pair.Client);
        pair.Client = nullptr;
        ASSERT_EQ(tuzPlatformSocketWaitReady((int)tuzNetSocketNative(pair.Server), false).Code, 0u);
        char buffer[8];
        size_t n;
        // A socket dump can miss an entry while other sockets churn, so an
        // empty answer for the orderly case is asked again.
        std::string states = tcpStates("state all", local.Port, remote.Port);
        for (int retry = 0; !reset && states.empty() && retry < 5; ++retry)
            states = tcpStates("state all", local.Port, remote.Port);
        if (reset) {
            EXPECT_EQ(tuzNetSocketRecv(pair.Server, buffer, sizeof buffer, &n), XNET_RESULT_ERROR);
            EXPECT_EQ(systemCode(), 10054u);
            tuzClearError();
            EXPECT_EQ(states, "");
        } else {
            EXPECT_EQ(tuzNetSocketRecv(pair.Server, buffer, sizeof buffer, &n), XNET_RESULT_CLOSED);
            EXPECT_TRUE(states.find("FIN-WAIT") != std::string::npos ||
                        states.find("TIME-WAIT") != std::string::npos)
                << states;
        }
    }
}

TEST_F(SocketTest, HalfCloseShowsInSs)
{
    StreamPair pair;
    xnetaddr local, remote;
    ASSERT_TRUE(tuzNetSocketLocal(pair.Client, &local));
    ASSERT_TRUE(tuzNetSocketRemote(pair.Client, &remote));
    ASSERT_TRUE(tuzNetSocketShutdown(pair.Client, XNET_SHUTDOWN_WRITE));
    char buffer[8];
    size_t n;
    ASSERT_EQ(tuzPlatformSocketWaitReady((int)tuzNetSocketNative(pair.Server), false).Code, 0u);
    EXPECT_EQ(tuzNetSocketRecv(pair.Server, buffer, sizeof buffer, &n), XNET_RESULT_CLOSED);
    // FIN-WAIT-1 until the peer's acknowledgement is processed.
    EXPECT_NE(tcpStates("state fin-wait-1 state fin-wait-2", local.Port, remote.Port), "");
    EXPECT_NE(tcpStates("state close-wait", remote.Port, local.Port), "");
}

TEST_F(SocketTest, DatagramMetadataFromAPythonSender)
{
    Datagram d;
    uint32_t all = XNET_DGRAM_META_DESTINATION | XNET_DGRAM_META_INTERFACE | XNET_DGRAM_META_HOP_LIMIT |
                   XNET_DGRAM_META_TRAFFIC_CLASS | XNET_DGRAM_META_SEGMENT_SIZE;
    EXPECT_EQ(tuzNetSocketDgramMetaAvailable(d.Socket), all);
    EXPECT_EQ(tuzNetSocketDgramMetaEnabled(d.Socket), 0u);
    ASSERT_TRUE(tuzNetSocketDgramMetaSet(d.Socket, all & ~XNET_DGRAM_META_SEGMENT_SIZE));
    EXPECT_EQ(tuzNetSocketDgramMetaEnabled(d.Socket), all & ~XNET_DGRAM_META_SEGMENT_SIZE);

    Peer sender = Peer::python({"send", std::to_string(d.Address.Port), "33", "16"});
    std::string sent = sender.line();
    ASSERT_EQ(sent.rfind("sent ", 0), 0u) << sent;
    ASSERT_TRUE(tuzNetSocketSet(d.Socket, XNET_OPTION_NONBLOCK, 0));
    char buffer[16];
    size_t n;
    xnetaddr from;
    xnetdgrammeta meta;
    ASSERT_EQ(tuzNetSocketRecvMsg(d.Socket, buffer, sizeof buffer, &n, &from, &meta), XNET_RESULT_OK);
    EXPECT_EQ(std::string(buffer, n), "peer");
    EXPECT_EQ(std::to_string(from.Port), sent.substr(5));
    EXPECT_EQ(meta.Flags, all & ~XNET_DGRAM_META_SEGMENT_SIZE);
    EXPECT_EQ(textOf(meta.Destination), "127.0.0.1");
    EXPECT_EQ(meta.Destination.Port, 0);
    EXPECT_EQ(meta.Interface, if_nametoindex("lo"));
    EXPECT_EQ(meta.HopLimit, 33);
    EXPECT_EQ(meta.TrafficClass, 16);

    // Switching off keeps the rest; unknown and unavailable flags refuse.
    ASSERT_TRUE(tuzNetSocketDgramMetaSet(d.Socket, XNET_DGRAM_META_HOP_LIMIT));
    EXPECT_EQ(tuzNetSocketDgramMetaEnabled(d.Socket), (uint32_t)XNET_DGRAM_META_HOP_LIMIT);
    EXPECT_FALSE(tuzNetSocketDgramMetaSet(d.Socket, 0x20));
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_OPTION, "set-datagram-metadata", "unknown datagram metadata flag");
    StreamPair pair;
    EXPECT_EQ(tuzNetSocketDgramMetaAvailable(pair.Client), 0u);
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_OPTION, "query-datagram-metadata",
              "datagram metadata requires a datagram socket");
}

TEST_F(SocketTest, MetadataOfIpv6AndCoalescedSegments)
{
    Datagram a(6), b(6);
    uint32_t flags = XNET_DGRAM_META_DESTINATION | XNET_DGRAM_META_HOP_LIMIT | XNET_DGRAM_META_SEGMENT_SIZE;
    ASSERT_TRUE(tuzNetSocketDgramMetaSet(b.Socket, flags));
    ASSERT_TRUE(tuzNetSocketSet(a.Socket, XNET_OPTION_HOP_LIMIT, 5));
    std::string payload(6400, 's');
    xnetdgramcontrol control = {};
    control.Flags = XNET_DGRAM_CONTROL_SEGMENT_SIZE;
    control.SegmentSize = 100;
    size_t n;
    ASSERT_EQ(tuzNetSocketSendMsg(a.Socket, payload.data(), payload.size(), &n, &b.Address, &control),
              XNET_RESULT_OK);
    EXPECT_EQ(n, 6400u);
    // A receiver with UDP_GRO takes the segments coalesced, with their size.
    static char buffer[65536];
    xnetdgrammeta meta;
    xnetaddr from;
    size_t total = 0;
    while (total < payload.size()) {
        ASSERT_EQ(tuzNetSocketRecvMsg(b.Socket, buffer, sizeof buffer, &n, &from, &meta), XNET_RESULT_OK);
        // An IPv6 destination carries the arrival interface as its scope.
        EXPECT_EQ(textOf(meta.Destination), "::1%" + std::to_string(if_nametoindex("lo")));
        EXPECT_EQ(meta.HopLimit, 5);
        if (n > 100) {
            EXPECT_TRUE(meta.Flags & XNET_DGRAM_META_SEGMENT_SIZE);
            EXPECT_EQ(meta.SegmentSize, 100u);
        }
        total += n;
    }
    EXPECT_EQ(total, payload.size());
}

TEST_F(SocketTest, MetadataDecodingKeepsToEnabledFieldsAndCutData)
{
    Datagram d;
    alignas(cmsghdr) uint8_t control[256] = {};
    msghdr h = {};
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    int ttl = 12;
    memcpy(CMSG_DATA(c), &ttl, sizeof ttl);
    c = CMSG_NXTHDR(&h, c);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_TOS;
    c->cmsg_len = CMSG_LEN(1); /* IP_TOS arrives as one byte */
    *CMSG_DATA(c) = 0xB8;
    size_t length = (size_t)((uint8_t *)c - control) + CMSG_SPACE(1);

    xnetdgrammeta meta;
    d.Socket->MetaEnabled = XNET_DGRAM_META_TRAFFIC_CLASS;
    tuzNetDgramMetaDecode(d.Socket, &meta, control, length, 0);
    EXPECT_EQ(meta.Flags, (uint32_t)XNET_DGRAM_META_TRAFFIC_CLASS);
    EXPECT_EQ(meta.TrafficClass, 0xB8);
    EXPECT_EQ(meta.HopLimit, 0);
    d.Socket->MetaEnabled = XNET_DGRAM_META_HOP_LIMIT | XNET_DGRAM_META_TRAFFIC_CLASS;
    tuzNetDgramMetaDecode(d.Socket, &meta, control, length, 0);
    EXPECT_EQ(meta.HopLimit, 12);
    // Cut by the kernel: the flag, and the fields that made it.
    tuzNetDgramMetaDecode(d.Socket, &meta, control, 15, TUZ_PLATFORM_MSG_CTRUNC);
    EXPECT_EQ(meta.Flags, (uint32_t)XNET_DGRAM_META_TRUNCATED);
    tuzNetDgramMetaDecode(d.Socket, &meta, control, CMSG_SPACE(sizeof(int)) + 4, TUZ_PLATFORM_MSG_CTRUNC);
    EXPECT_EQ(meta.Flags, (uint32_t)(XNET_DGRAM_META_TRUNCATED | XNET_DGRAM_META_HOP_LIMIT));
    d.Socket->MetaEnabled = 0;
}

TEST_F(SocketTest, SendControlChecks)
{
    Datagram d;
    uint32_t available = tuzNetSocketDgramControlAvailable(d.Socket);
    EXPECT_EQ(available, 0x1Fu);
    EXPECT_EQ(tuzNetSocketDgramCapabilities(d.Socket),
              (uint32_t)(XNET_DGRAM_CAP_PATH_MTU_MODE | XNET_DGRAM_CAP_PATH_MTU_QUERY |
                         XNET_DGRAM_CAP_SEGMENT_SEND | XNET_DGRAM_CAP_SEGMENT_RECEIVE));
    auto control = [](uint32_t flags) {
        xnetdgramcontrol c = {};
        c.Flags = flags;
        c.HopLimit = 1;
        c.TrafficClass = 1;
        c.SegmentSize = 100;
        return c;
    };
    xnetdgramcontrol unknown = control(0x20), any = control(XNET_DGRAM_CONTROL_SOURCE),
                     ported = control(XNET_DGRAM_CONTROL_SOURCE), v6 = control(XNET_DGRAM_CONTROL_SOURCE),
                     hop = control(XNET_DGRAM_CONTROL_HOP_LIMIT), cls = control(XNET_DGRAM_CONTROL_TRAFFIC_CLASS),
                     seg = control(XNET_DGRAM_CONTROL_SEGMENT_SIZE), big = control(XNET_DGRAM_CONTROL_SEGMENT_SIZE);
    any.Source = addr("0.0.0.0");
    ported.Source = addr("127.0.0.1", 5);
    v6.Source = addr("::1");
    hop.HopLimit = 256;
    cls.TrafficClass = 256;
    big.SegmentSize = 1000;
    static std::string payload(70000, 'p');
    struct Case {
        const xnetdgramcontrol *c;
        size_t size;
        xerrkind kind;
        cstr message;
    } cases[] = {
        {&unknown, 1, XERR_ARGUMENT, "unknown datagram control flag"},
        {&any, 1, XERR_ARGUMENT, "datagram source address, family or port is invalid"},
        {&ported, 1, XERR_ARGUMENT, "datagram source address, family or port is invalid"},
        {&v6, 1, XERR_ARGUMENT, "datagram source address, family or port is invalid"},
        {&hop, 1, XERR_RANGE, "datagram hop limit is out of range"},
        {&cls, 1, XERR_RANGE, "datagram traffic class is out of range"},
        {&seg, 6401, XERR_RANGE, "datagram segmentation size or segment count is out of range"},
        {&seg, 0, XERR_RANGE, "datagram segmentation size or segment count is out of range"},
        {&big, 70000, XERR_RANGE, "datagram segmentation size or segment count is out of range"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        size_t n = 9;
        EXPECT_EQ(tuzNetSocketSendMsg(d.Socket, payload.data(), c.size, &n, &d.Address, c.c), XNET_RESULT_ERROR);
        EXPECT_EQ(n, 0u);
        expectNet(c.kind, XNET_ERROR_SOCKET_WRITE, "send-message", c.message);
    }
    StreamPair pair;
    EXPECT_EQ(tuzNetSocketDgramControlAvailable(pair.Client), 0u);
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_OPTION, "query-datagram-control",
              "datagram control requires a datagram socket");
}

TEST_F(SocketTest, SendControlReachesAPythonRecvmsgReceiver)
{
    Peer receiver = Peer::python({"meta-receive"});
    xnetaddr to = loopback(4, (uint16_t)std::stoi(receiver.line()));
    Datagram d;
    xnetdgramcontrol c = {};
    c.Flags = XNET_DGRAM_CONTROL_SOURCE | XNET_DGRAM_CONTROL_HOP_LIMIT | XNET_DGRAM_CONTROL_TRAFFIC_CLASS;
    c.Source = addr("127.0.0.2");
    c.HopLimit = 7;
    c.TrafficClass = 0x28;
    size_t n;
    ASSERT_EQ(tuzNetSocketSendMsg(d.Socket, "control", 7, &n, &to, &c), XNET_RESULT_OK);
    EXPECT_EQ(receiver.line(), "dst=127.0.0.1 ifindex=" + std::to_string(if_nametoindex("lo")) +
                                   " size=7 src=127.0.0.2 tos=40 ttl=7");
}

TEST_F(SocketTest, SegmentSizeSplitsForAPythonReceiver)
{
    Peer counter = Peer::python({"count", "64"});
    xnetaddr to = loopback(4, (uint16_t)std::stoi(counter.line()));
    Datagram d;
    xnetdgramcontrol c = {};
    c.Flags = XNET_DGRAM_CONTROL_SEGMENT_SIZE;
    c.SegmentSize = 100;
    std::string payload(6400, 'g');
    size_t n;
    ASSERT_EQ(tuzNetSocketSendMsg(d.Socket, payload.data(), payload.size(), &n, &to, &c), XNET_RESULT_OK);
    EXPECT_EQ(counter.line(), "64 100");
}

TEST_F(SocketTest, BatchesStopAtTheFirstWouldBlock)
{
    Datagram a, b;
    xnetaddr v6 = loopback(6, 1);
    xnetdgramsend items[3] = {{&b.Address, (const uint8_t *)"one", 3}, {&b.Address, (const uint8_t *)"two", 3},
                              {&v6, (const uint8_t *)"x", 1}};
    size_t sent = 9;
    EXPECT_EQ(tuzNetSocketSendBatch(a.Socket, items, 3, &sent), XNET_RESULT_ERROR);
    EXPECT_EQ(sent, 0u);
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_WRITE, "send-batch", "socket address family mismatch");
    ASSERT_EQ(tuzNetSocketSendBatch(a.Socket, items, 2, &sent), XNET_RESULT_OK);
    EXPECT_EQ(sent, 2u);

    uint8_t space[3][8];
    xnetdgramrecv recv[3] = {};
    for (int i = 0; i < 3; i++)
        recv[i] = {space[i], sizeof space[i], {}, {}, 0, XNET_RESULT_ERROR};
    size_t received = 9;
    ASSERT_EQ(tuzNetSocketRecvBatch(b.Socket, recv, 3, &received), XNET_RESULT_OK);
    EXPECT_EQ(received, 2u);
    EXPECT_EQ(recv[0].Result, XNET_RESULT_OK);
    EXPECT_EQ(std::string((char *)space[1], recv[1].Size), "two");
    EXPECT_TRUE(tuzNetAddrEqual(&recv[0].Remote, &a.Address));
    EXPECT_EQ(recv[2].Result, XNET_RESULT_AGAIN);
    EXPECT_EQ(tuzNetSocketRecvBatch(b.Socket, recv, 3, &received), XNET_RESULT_AGAIN);
    EXPECT_EQ(received, 0u);

    xnetdgramrecv tooMany[65] = {};
    EXPECT_EQ(tuzNetSocketRecvBatch(b.Socket, tooMany, 65, &received), XNET_RESULT_ERROR);
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_READ, "recv-batch", "invalid datagram receive batch");
    StreamPair pair;
    EXPECT_EQ(tuzNetSocketRecvBatch(pair.Client, recv, 1, &received), XNET_RESULT_ERROR);
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_READ, "recv-batch", "recv-batch requires a datagram socket");
}

TEST_F(SocketTest, ABatchEndsAtADatagramTheKernelRefusesWithItsOwnError)
{
    // The kernel hands a batch over in one call and reports a failure only
    // for the batch's first datagram: one refused in the middle (too large
    // for UDP) still ends the batch with its own error and index, the ones
    // before it sent and the one after it not.
    Datagram a, b;
    ASSERT_EQ(tuzNetSocketConnect(a.Socket, &b.Address), XNET_RESULT_OK);
    std::string big(70000, 'x');
    for (bool addressed : {false, true}) {
        SCOPED_TRACE(addressed ? "addressed" : "connected");
        const xnetaddr *to = addressed ? &b.Address : nullptr;
        xnetdgramsend items[3] = {{to, (const uint8_t *)"one", 3},
                                  {to, (const uint8_t *)big.data(), big.size()},
                                  {to, (const uint8_t *)"three", 5}};
        size_t sent = 9;
        EXPECT_EQ(tuzNetSocketSendBatch(a.Socket, items, 3, &sent), XNET_RESULT_ERROR);
        EXPECT_EQ(sent, 1u);
        EXPECT_EQ(systemCode(), 10040u);
        expectNet(XERR_IO, XNET_ERROR_SOCKET_WRITE, addressed ? "send-to" : "send", "sending socket data failed");
        char got[8];
        size_t n = 0;
        ASSERT_EQ(tuzNetSocketRecv(b.Socket, got, sizeof got, &n), XNET_RESULT_OK);
        EXPECT_EQ(std::string(got, n), "one");
        EXPECT_EQ(tuzNetSocketRecv(b.Socket, got, sizeof got, &n), XNET_RESULT_AGAIN);
    }
}
TEST_F(SocketTest, MulticastChecksAndSettings)
{
    Datagram d;
    xnetaddr group = addr("239.1.2.3"), unicast = addr("10.0.0.1"), v6group = addr("ff02::1");
    EXPECT_FALSE(tuzNetSocketMulticastJoin(d.Socket, &unicast, nullptr));
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_OPTION, "join-multicast", "invalid multicast group or interface");
    EXPECT_FALSE(tuzNetSocketMulticastLeave(d.Socket, &v6group, nullptr));
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_OPTION, "leave-multicast", "invalid multicast group or interface");
    // Membership needs a multicast route, which a sandbox may lack.
    if (tuzNetSocketMulticastJoin(d.Socket, &group, nullptr)) {
        EXPECT_TRUE(tuzNetSocketMulticastLeave(d.Socket, &group, nullptr));
    } else {
        expectNet(tuzErrorKind(tuzGetError()), XNET_ERROR_SOCKET_OPTION, "join-multicast",
                  "joining multicast group failed");
    }
    EXPECT_TRUE(tuzNetSocketMulticastLoop(d.Socket, false));
    EXPECT_TRUE(tuzNetSocketMulticastHopLimit(d.Socket, 255));
    EXPECT_FALSE(tuzNetSocketMulticastHopLimit(d.Socket, 256));
    expectNet(XERR_RANGE, XNET_ERROR_SOCKET_OPTION, "set-multicast-hop-limit", "multicast hop limit is out of range");
    xnetaddr lo = addr("127.0.0.1");
    EXPECT_TRUE(tuzNetSocketMulticastInterface(d.Socket, &lo));
    EXPECT_TRUE(tuzNetSocketMulticastInterface(d.Socket, nullptr));
    xnetaddr lo6 = addr("::1");
    EXPECT_FALSE(tuzNetSocketMulticastInterface(d.Socket, &lo6));
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_OPTION, "set-multicast-interface",
              "multicast interface family does not match the socket");
    StreamPair pair;
    EXPECT_FALSE(tuzNetSocketMulticastLoop(pair.Client, true));
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_OPTION, "set-multicast-loop", "multicast loop requires a datagram socket");
}

TEST_F(SocketTest, DatagramErrorQueueAndConnResetOnThisPlatform)
{
    Datagram d;
    StreamPair pair;
    char buffer[8];
    size_t n = 3;
    xnetdgramerror error;
    memset(&error, 0xAB, sizeof error);
    EXPECT_EQ(tuzNetSocketDgramRecvError(d.Socket, buffer, sizeof buffer, &n, &error), XNET_RESULT_ERROR);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(error.Flags, 0u);
    expectNet(XERR_UNSUPPORTED, XNET_ERROR_SOCKET_DGRAM_ERROR, "receive-datagram-error",
              "datagram error queue is not supported on this platform");
    EXPECT_EQ(tuzNetSocketDgramRecvError(pair.Client, buffer, sizeof buffer, &n, &error), XNET_RESULT_ERROR);
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_DGRAM_ERROR, "receive-datagram-error",
              "datagram error queue requires a datagram socket");
    EXPECT_EQ(tuzNetSocketDgramRecvError(d.Socket, nullptr, 4, &n, &error), XNET_RESULT_ERROR);
    expectNet(XERR_ARGUMENT, XNET_ERROR_SOCKET_DGRAM_ERROR, "receive-datagram-error", "invalid socket buffer or size");

    EXPECT_TRUE(tuzNetSocketConnReset(d.Socket, false));
    EXPECT_FALSE(tuzNetSocketConnReset(pair.Client, false));
    expectNet(XERR_ARGUMENT, (xneterror)29, "set-udp-connreset", "UDP connection reset control requires a datagram socket");
}

// Lowers the descriptor limit to the next free number while it lives.
class DescriptorLimit {
public:
    DescriptorLimit()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int next = dup(0);
        close(next);
        rlimit low = saved_;
        low.rlim_cur = (rlim_t)next;
        setrlimit(RLIMIT_NOFILE, &low);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_;
};

TEST_F(SocketTest, DescriptorExhaustionIsTheSocketNumber)
{
    // 10024 (not the file layer's 4) is what the listener's back-off waits on.
    xnetsocket *listener = tuzNetSocketOpen(4, XNET_SOCKET_STREAM, XNET_SOCKET_NONBLOCK);
    xnetaddr at = loopback();
    ASSERT_TRUE(tuzNetSocketBind(listener, &at));
    ASSERT_TRUE(tuzNetSocketListen(listener, 1));
    ASSERT_TRUE(tuzNetSocketLocal(listener, &at));
    xnetsocket *client = tuzNetSocketOpen(4, XNET_SOCKET_STREAM, 0);
    ASSERT_EQ(tuzNetSocketConnect(client, &at), XNET_RESULT_OK);
    xnetsocket *accepted = nullptr;
    {
        DescriptorLimit limit;
        EXPECT_EQ(tuzNetSocketOpen(4, XNET_SOCKET_STREAM, 0), nullptr);
        EXPECT_EQ(systemCode(), 10024u);
        expectNet(XERR_IO, XNET_ERROR_SOCKET_OPEN, "open", "opening socket failed");
        EXPECT_EQ(tuzNetSocketAccept(listener, &accepted, nullptr), XNET_RESULT_ERROR);
        EXPECT_EQ(systemCode(), 10024u);
        expectNet(XERR_IO, XNET_ERROR_SOCKET_ACCEPT, "accept", "accepting socket failed");
    }
    // The connection waited in the backlog.
    EXPECT_EQ(tuzNetSocketAccept(listener, &accepted, nullptr), XNET_RESULT_OK);
    tuzNetSocketClose(accepted);
    tuzNetSocketClose(client);
    tuzNetSocketClose(listener);
}

TEST_F(SocketTest, NoDescriptorReachesAChildProcess)
{
    StreamPair pair;
    Datagram d;
    xnetport *port = tuzNetPortCreate(nullptr);
    ASSERT_NE(port, nullptr);
    char byte;
    ASSERT_TRUE(tuzNetPortRecv(port, pair.Server, &byte, 1, 1, nullptr));
    // A child that waits on its stdin while the test reads its descriptors.
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    pid_t pid;
    char cat[] = "cat";
    char *argv[] = {cat, nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    int seen = 0;
    for (const auto &entry : std::filesystem::directory_iterator(fds)) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        seen++;
        EXPECT_EQ(target.find("socket:"), std::string::npos) << entry.path() << " -> " << target;
        EXPECT_EQ(target.find("anon_inode:"), std::string::npos) << entry.path() << " -> " << target;
    }
    EXPECT_GE(seen, 1);
    close(in[0]);
    close(in[1]);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(tuzNetPortDestroy(port));
}

}  // namespace
