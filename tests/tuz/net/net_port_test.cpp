// Event ports: backend descriptors and configuration, the owner-thread rule,
// user events with coalesced wakes and the fair wait, every submission
// check, and the two backends at work: the completion backend's stream,
// datagram, file and send-file operations with cancellation, closing and
// destruction (python3 and socat as independent peers), and the readiness
// backend's one-shot watches over poll.
// ctest-label: concurrency
#include <tuz/crypto.h>
#include <tuz/net.h>
#include <tuz/thread.h>
#include <tuz/time.h>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/net_internal.h"
#include "tuz/net/net_peer.h"
#include "tuz/net/net_test_util.h"

namespace {

class PortTest : public NetTest {
protected:
    void TearDown() override
    {
        for (xnetport *p : ports_)
            EXPECT_TRUE(tuzNetPortDestroy(p)) << tuzErrorMessage(tuzGetError());
        NetTest::TearDown();
    }
    xnetport *port(xnetportbackend backend = XNET_PORT_IOCP, uint32_t watchLimit = 0, uint32_t opLimit = 0)
    {
        xnetportconfig c;
        tuzNetPortConfigInit(&c);
        c.Backend = backend;
        c.WatchLimit = watchLimit;
        c.OperationLimit = opLimit;
        xnetport *p = tuzNetPortCreate(&c);
        EXPECT_NE(p, nullptr);
        ports_.push_back(p);
        return p;
    }
    // Collects exactly n events, failing on a time-out.
    std::vector<xnetportevent> collect(xnetport *p, size_t n, size_t capacity = 16)
    {
        std::vector<xnetportevent> all;
        std::vector<xnetportevent> batch(capacity);
        while (all.size() < n) {
            size_t got = 0;
            xnetresult r = tuzNetPortWait(p, batch.data(), std::min(capacity, n - all.size()), 10000, &got);
            EXPECT_EQ(r, XNET_RESULT_OK) << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
            if (r != XNET_RESULT_OK)
                break;
            all.insert(all.end(), batch.begin(), batch.begin() + (long)got);
        }
        return all;
    }
    xnetportevent one(xnetport *p)
    {
        std::vector<xnetportevent> e = collect(p, 1);
        return e.empty() ? xnetportevent{} : e[0];
    }
    void expectQuiet(xnetport *p)
    {
        xnetportevent e;
        size_t n = 9;
        EXPECT_EQ(tuzNetPortWait(p, &e, 1, 0, &n), XNET_RESULT_TIMEOUT);
        EXPECT_EQ(n, 0u);
    }

    // Sends 256 KiB through the port in chunks and reads the echo back.
    void echoThrough(xnetport *p, const xnetaddr &to)
    {
        xnetsocket *s = tuzNetSocketOpen(to.Family, XNET_SOCKET_STREAM, XNET_SOCKET_NONBLOCK);
        ASSERT_TRUE(tuzNetPortConnect(p, s, &to, 1, nullptr));
        ASSERT_EQ(one(p).Result, XNET_RESULT_OK);
        std::vector<uint8_t> data(256 * 1024), back(data.size());
        std::mt19937 rng(3);
        for (uint8_t &b : data)
            b = (uint8_t)rng();
        uint64_t id = 10;
        size_t sent = 0, received = 0;
        bool sending = false, receiving = false;
        while (received < data.size()) {
            if (!sending && sent < data.size()) {
                ASSERT_TRUE(tuzNetPortSend(p, s, data.data() + sent, std::min<size_t>(20000, data.size() - sent),
                                           id++, (ptr)1));
                sending = true;
            }
            if (!receiving) {
                ASSERT_TRUE(tuzNetPortRecv(p, s, back.data() + received, back.size() - received, id++, (ptr)2));
                receiving = true;
            }
            xnetportevent e = one(p);
            ASSERT_EQ(e.Result, XNET_RESULT_OK);
            (e.User == (ptr)1 ? sent : received) += e.Bytes;
            (e.User == (ptr)1 ? sending : receiving) = false;
        }
        EXPECT_TRUE(data == back);
        ASSERT_TRUE(tuzNetSocketShutdown(s, XNET_SHUTDOWN_WRITE));
        tuzNetSocketClose(s);
    }

    std::vector<xnetport *> ports_;
};

const xnetportevent *byId(const std::vector<xnetportevent> &events, uint64_t id)
{
    for (const xnetportevent &e : events)
        if (e.Id == id && e.Type != XNET_PORT_EVENT_USER)
            return &e;
    return nullptr;
}

TEST_F(PortTest, BackendDescriptorsAndConfiguration)
{
    struct Info {
        int backend;
        cstr name;
        uint32_t caps;
    } infos[] = {{XNET_PORT_AUTO, "iocp", 0xDF2}, {XNET_PORT_IOCP, "iocp", 0xDF2}, {XNET_PORT_SELECT, "select", 0x75},
                 {XNET_PORT_URING, nullptr, 0}, {XNET_PORT_EPOLL, nullptr, 0}, {XNET_PORT_KQUEUE, nullptr, 0},
                 {6, nullptr, 0}, {-1, nullptr, 0}};
    tuzNetRaise(XERR_IO, XNET_ERROR_FORMAT, "before", "kept");
    for (const Info &c : infos) {
        xnetportbackendinfo info = {};
        EXPECT_EQ(tuzNetPortBackendInfo((xnetportbackend)c.backend, &info), c.name != nullptr);
        if (c.name) {
            EXPECT_STREQ(info.Name, c.name);
            EXPECT_EQ(info.Capabilities, c.caps);
        } else {
            EXPECT_EQ(info.Name, nullptr);
        }
    }
    EXPECT_FALSE(tuzNetPortBackendInfo(XNET_PORT_IOCP, nullptr));
    EXPECT_STREQ(tuzErrorOperation(tuzGetError()), "before");
    tuzClearError();

    struct Bad {
        int backend;
        uint32_t flags, postLimit;
        xerrkind kind;
        cstr message;
    } bad[] = {{6, 0, 1, XERR_ARGUMENT, "invalid network port configuration"},
               {1, 1, 1, XERR_ARGUMENT, "invalid network port configuration"},
               {1, 0, 0, XERR_ARGUMENT, "invalid network port configuration"},
               {XNET_PORT_URING, 0, 1, XERR_UNSUPPORTED, "requested network port backend is unavailable"},
               {XNET_PORT_EPOLL, 0, 1, XERR_UNSUPPORTED, "requested network port backend is unavailable"},
               {XNET_PORT_KQUEUE, 0, 1, XERR_UNSUPPORTED, "requested network port backend is unavailable"}};
    for (const Bad &c : bad) {
        xnetportconfig config = {(xnetportbackend)c.backend, c.flags, c.postLimit, 0, 0, 0};
        EXPECT_EQ(tuzNetPortCreate(&config), nullptr);
        expectNet(c.kind, XNET_ERROR_PORT_CREATE, "create-port", c.message);
    }

    xnetport *defaults = tuzNetPortCreate(nullptr);
    ports_.push_back(defaults);
    xnetportconfig got;
    ASSERT_TRUE(tuzNetPortGetConfig(defaults, &got));
    EXPECT_EQ(got.Backend, XNET_PORT_IOCP);
    EXPECT_EQ(got.PostLimit, 4096u);
    EXPECT_EQ(got.WatchLimit, 4096u);
    EXPECT_EQ(got.OperationLimit, 65536u);
    EXPECT_EQ(got.OperationCache, 64u);
    EXPECT_STREQ(tuzNetPortName(defaults), "iocp");
    EXPECT_EQ(tuzNetPortCapabilities(defaults), 0xDF2u);
    xnetport *select = port(XNET_PORT_SELECT);
    ASSERT_TRUE(tuzNetPortGetConfig(select, &got));
    EXPECT_EQ(got.WatchLimit, 1024u);
    EXPECT_EQ(got.OperationLimit, 4096u);
    EXPECT_EQ(tuzNetPortBackend(select), XNET_PORT_SELECT);
    EXPECT_EQ(tuzNetPortCapabilities(nullptr), 0u);
    expectArgument();
    EXPECT_FALSE(tuzNetPortDestroy(nullptr));
    expectNet(XERR_ARGUMENT, XNET_ERROR_PORT_CLOSE, "destroy-port");
}

TEST_F(PortTest, UserEventsAreFairAndWakesCoalesce)
{
    for (xnetportbackend backend : {XNET_PORT_IOCP, XNET_PORT_SELECT}) {
        SCOPED_TRACE(backend);
        xnetportconfig c;
        tuzNetPortConfigInit(&c);
        c.Backend = backend;
        c.PostLimit = 10;
        xnetport *p = tuzNetPortCreate(&c);
        ports_.push_back(p);
        for (uint64_t id = 1; id <= 10; id++)
            ASSERT_TRUE(tuzNetPortPost(p, id, (ptr)(uintptr_t)(id * 16)));
        EXPECT_FALSE(tuzNetPortPost(p, 11, nullptr));
        expectNet(XERR_AGAIN, XNET_ERROR_PORT_POST, "post", "network port post queue is full");
        for (int i = 0; i < 1000; i++)
            ASSERT_TRUE(tuzNetPortWake(p));
        // 4 before the backend is asked, 4 after; then the backend first and
        // the last 2 with the one WAKE behind them.
        xnetportevent e[8];
        size_t n = 0;
        ASSERT_EQ(tuzNetPortWait(p, e, 8, -1, &n), XNET_RESULT_OK);
        ASSERT_EQ(n, 8u);
        for (size_t i = 0; i < 8; i++) {
            EXPECT_EQ(e[i].Type, XNET_PORT_EVENT_USER);
            EXPECT_EQ(e[i].Id, i + 1);
            EXPECT_EQ(e[i].User, (ptr)(uintptr_t)((i + 1) * 16));
        }
        ASSERT_EQ(tuzNetPortWait(p, e, 8, -1, &n), XNET_RESULT_OK);
        ASSERT_EQ(n, 3u);
        EXPECT_EQ(e[0].Id, 9u);
        EXPECT_EQ(e[1].Id, 10u);
        EXPECT_EQ(e[2].Type, XNET_PORT_EVENT_WAKE);
        expectQuiet(p);
    }
}

TEST_F(PortTest, CapacityOneAlternatesUserEventsAndCompletions)
{
    xnetport *p = port();
    StreamPair pair;
    ASSERT_TRUE(tuzNetPortPost(p, 7, nullptr));
    ASSERT_TRUE(tuzNetPortSend(p, pair.Client, "", 0, 1, nullptr));
    xnetportevent e;
    size_t n;
    ASSERT_EQ(tuzNetPortWait(p, &e, 1, -1, &n), XNET_RESULT_OK);
    EXPECT_EQ(e.Type, XNET_PORT_EVENT_USER);
    ASSERT_EQ(tuzNetPortWait(p, &e, 1, -1, &n), XNET_RESULT_OK);
    EXPECT_EQ(e.Type, XNET_PORT_EVENT_SEND);
    EXPECT_EQ(e.Result, XNET_RESULT_OK);
    EXPECT_EQ(e.Bytes, 0u);
    expectQuiet(p);
}

TEST_F(PortTest, OwnerThreadRuleAndHandOver)
{
    xnetport *p = port();
    xnetport *s = port(XNET_PORT_SELECT);
    StreamPair pair;
    char byte;
    std::thread other([&] {
        xnetportevent e;
        size_t n;
        EXPECT_EQ(tuzNetPortWait(p, &e, 1, 0, &n), XNET_RESULT_ERROR);
        expectNet(XERR_STATE, XNET_ERROR_PORT_WAIT, "wait", "network port operation must run on its owner thread");
        EXPECT_FALSE(tuzNetPortRecv(p, pair.Client, &byte, 1, 1, nullptr));
        expectNet(XERR_STATE, XNET_ERROR_PORT_SUBMIT, "recv");
        EXPECT_FALSE(tuzNetPortCancel(p, 1));
        expectNet(XERR_STATE, XNET_ERROR_PORT_CANCEL, "cancel");
        EXPECT_FALSE(tuzNetPortWatch(s, pair.Client, 1, XNET_POLL_READ, nullptr));
        expectNet(XERR_STATE, XNET_ERROR_PORT_WATCH, "watch");
        EXPECT_FALSE(tuzNetPortDestroy(p));
        expectNet(XERR_STATE, XNET_ERROR_PORT_CLOSE, "destroy-port");
        EXPECT_FALSE(tuzNetPortClaimThread(p));
        expectNet(XERR_STATE, XNET_ERROR_PORT_CREATE, "claim-port-thread", "network port is owned by another thread");
        EXPECT_FALSE(tuzNetPortReleaseThread(p));
        expectNet(XERR_STATE, XNET_ERROR_PORT_CREATE, "release-port-thread",
                  "network port is not owned by the current thread");
        EXPECT_TRUE(tuzNetPortPost(p, 5, nullptr));
        EXPECT_TRUE(tuzNetPortWake(p));
    });
    other.join();
    EXPECT_EQ(collect(p, 2)[1].Type, XNET_PORT_EVENT_WAKE);

    // Hand the port to a thread and take it back.
    ASSERT_TRUE(tuzNetPortRelease(p));
    ASSERT_TRUE(tuzNetPortPost(p, 6, nullptr));
    std::thread worker([&] {
        ASSERT_TRUE(tuzNetPortClaim(p));
        EXPECT_TRUE(tuzNetPortClaim(p));
        EXPECT_EQ(one(p).Id, 6u);
        EXPECT_TRUE(tuzNetPortRelease(p));
    });
    worker.join();
    ASSERT_TRUE(tuzNetPortClaimThread(p));
}

TEST_F(PortTest, SubmissionChecks)
{
    xnetport *p = port();
    xnetport *s = port(XNET_PORT_SELECT);
    StreamPair pair;
    Datagram d;
    xnetsocket *tcp = pair.Client, *udp = d.Socket;
    static uint8_t buf[16];
    static xnetwspan many[65];
    for (xnetwspan &w : many)
        w = {buf, 1};
    xnetwspan huge[2] = {{buf, 0x7FFFFFFF}, {buf, 1}};
    xnetwspan hole[1] = {{nullptr, 3}};
    xnetwspan empty[1] = {{buf, 0}};
    xnetaddr v6 = loopback(6, 9), v4 = loopback(4, 9);
    struct Case {
        cstr what;
        std::function<bool()> call;
        xerrkind kind;
        xneterror code;
        cstr op, message;
    } cases[] = {
        {"accept on datagram", [&] { return tuzNetPortAccept(p, udp, 1, nullptr); }, XERR_ARGUMENT,
         XNET_ERROR_PORT_SUBMIT, "accept", "invalid network completion submission"},
        {"id 0", [&] { return tuzNetPortRecv(p, tcp, buf, 1, 0, nullptr); }, XERR_ARGUMENT, XNET_ERROR_PORT_SUBMIT,
         "recv", "invalid network completion submission"},
        {"null socket", [&] { return tuzNetPortReadProbe(p, nullptr, 1, nullptr); }, XERR_ARGUMENT,
         XNET_ERROR_PORT_SUBMIT, "read-probe", "invalid network completion submission"},
        {"recv-from on stream", [&] { return tuzNetPortRecvFrom(p, tcp, buf, 1, 1, nullptr); }, XERR_ARGUMENT,
         XNET_ERROR_PORT_SUBMIT, "recv-from", "invalid network completion submission"},
        {"connect without remote", [&] { return tuzNetPortConnect(p, tcp, nullptr, 1, nullptr); }, XERR_ARGUMENT,
         XNET_ERROR_PORT_SUBMIT, "connect", "invalid network completion submission"},
        {"connect family", [&] { return tuzNetPortConnect(p, tcp, &v6, 1, nullptr); }, XERR_ARGUMENT,
         XNET_ERROR_PORT_SUBMIT, "connect", "network connect address family mismatch"},
        {"65 spans", [&] { return tuzNetPortRecvVec(p, tcp, many, 65, 1, nullptr); }, XERR_ARGUMENT,
         XNET_ERROR_PORT_SUBMIT, "recv", "invalid network receive spans"},
        {"0 spans", [&] { return tuzNetPortRecvVec(p, tcp, many, 0, 1, nullptr); }, XERR_ARGUMENT,
         XNET_ERROR_PORT_SUBMIT, "recv", "invalid network receive spans"},
        {"null span", [&] { return tuzNetPortRecvVec(p, tcp, hole, 1, 1, nullptr); }, XERR_ARGUMENT,
         XNET_ERROR_PORT_SUBMIT, "recv", "invalid network receive span"},
        {"span total 2^31", [&] { return tuzNetPortRecvVec(p, tcp, huge, 2, 1, nullptr); }, XERR_RANGE,
         XNET_ERROR_PORT_SUBMIT, "recv", "network receive span total is too large"},
        {"empty stream receive", [&] { return tuzNetPortRecvVec(p, tcp, empty, 1, 1, nullptr); }, XERR_ARGUMENT,
         XNET_ERROR_PORT_SUBMIT, "recv", "stream receive requires a non-empty buffer"},
        {"65 send spans", [&] { return tuzNetPortSendVec(p, tcp, (xnetspan *)many, 65, 1, nullptr); },
         XERR_ARGUMENT, XNET_ERROR_PORT_SUBMIT, "send", "invalid network send spans"},
        {"send total 2^31", [&] { return tuzNetPortSendVec(p, tcp, (xnetspan *)huge, 2, 1, nullptr); }, XERR_RANGE,
         XNET_ERROR_PORT_SUBMIT, "send", "network send span total is too large"},
        {"send-to without remote", [&] { return tuzNetPortSendTo(p, udp, buf, 1, nullptr, 1, nullptr); },
         XERR_ARGUMENT, XNET_ERROR_PORT_SUBMIT, "send-to", "invalid network completion submission"},
        {"send-to family", [&] { return tuzNetPortSendTo(p, udp, buf, 1, &v6, 1, nullptr); }, XERR_ARGUMENT,
         XNET_ERROR_PORT_SUBMIT, "send-to", "network datagram address family mismatch"},
        {"recv-message without metadata", [&] { return tuzNetPortRecvMsg(p, udp, buf, 1, 1, nullptr); },
         XERR_STATE, XNET_ERROR_PORT_SUBMIT, "recv-message", "datagram metadata is not enabled on the socket"},
        {"datagram errors", [&] { return tuzNetPortRecvError(p, udp, buf, 1, 1, nullptr); }, XERR_UNSUPPORTED,
         XNET_ERROR_PORT_SUBMIT, "receive-datagram-error", "network port backend cannot wait for datagram errors"},
        {"send-file handle", [&] { return tuzNetPortSendFile(p, tcp, -1, 0, 1, 1, nullptr); }, XERR_ARGUMENT,
         XNET_ERROR_PORT_SUBMIT, "send-file", "invalid network file send"},
        {"send-file size 0", [&] { return tuzNetPortSendFile(p, tcp, 0, 0, 0, 1, nullptr); }, XERR_ARGUMENT,
         XNET_ERROR_PORT_SUBMIT, "send-file", "invalid network file send"},
        {"send-file size", [&] { return tuzNetPortSendFile(p, tcp, 0, 0, (size_t)1 << 31, 1, nullptr); },
         XERR_RANGE, XNET_ERROR_PORT_SUBMIT, "send-file", "network file send range is too large"},
        {"send-file overflow", [&] { return tuzNetPortSendFile(p, tcp, 0, INT64_MAX, 1, 1, nullptr); }, XERR_RANGE,
         XNET_ERROR_PORT_SUBMIT, "send-file", "network file send range is too large"},
        {"file handle", [&] { return tuzNetPortFileRead(p, -1, 0, buf, 1, 1, nullptr); }, XERR_ARGUMENT,
         XNET_ERROR_PORT_SUBMIT, "read-file", "invalid native file completion submission"},
        {"file range", [&] { return tuzNetPortFileRead(p, 0, INT64_MAX, buf, 2, 1, nullptr); }, XERR_RANGE,
         XNET_ERROR_PORT_SUBMIT, "read-file", "native file operation range is too large"},
        {"file offset", [&] { return tuzNetPortFileWrite(p, 0, -1, buf, 2, 1, nullptr); }, XERR_RANGE,
         XNET_ERROR_PORT_SUBMIT, "write-file", "native file operation range is too large"},
        {"empty file write", [&] { return tuzNetPortFileWrite(p, 0, 0, buf, 0, 1, nullptr); }, XERR_ARGUMENT,
         XNET_ERROR_PORT_SUBMIT, "write-file", "native file write requires a non-empty buffer"},
        {"cancel id 0", [&] { return tuzNetPortCancel(p, 0); }, XERR_ARGUMENT, XNET_ERROR_PORT_CANCEL, "cancel",
         "invalid network completion cancellation"},
        {"cancel unknown", [&] { return tuzNetPortCancel(p, 77); }, XERR_NOT_FOUND, XNET_ERROR_PORT_CANCEL,
         "cancel", "network completion operation id was not found"},
        {"watch on iocp", [&] { return tuzNetPortWatch(p, tcp, 1, XNET_POLL_READ, nullptr); }, XERR_UNSUPPORTED,
         XNET_ERROR_PORT_WATCH, "watch", "network port backend has no readiness capability"},
        {"watch events", [&] { return tuzNetPortWatch(s, tcp, 1, 4, nullptr); }, XERR_ARGUMENT,
         XNET_ERROR_PORT_WATCH, "watch", "invalid network port watch"},
        {"unwatch null", [&] { return tuzNetPortUnwatch(s, nullptr); }, XERR_ARGUMENT, XNET_ERROR_PORT_WATCH,
         "unwatch", "invalid network port watch"},
        {"accept on select", [&] { return tuzNetPortAccept(s, tcp, 1, nullptr); }, XERR_UNSUPPORTED,
         XNET_ERROR_PORT_SUBMIT, "accept", "network port backend has no completion capability"},
        {"send-to on select", [&] { return tuzNetPortSendTo(s, udp, buf, 1, &v4, 1, nullptr); }, XERR_UNSUPPORTED,
         XNET_ERROR_PORT_SUBMIT, "send-to", "network port backend has no completion capability"},
        {"file on select", [&] { return tuzNetPortFileRead(s, 0, 0, buf, 1, 1, nullptr); }, XERR_UNSUPPORTED,
         XNET_ERROR_PORT_SUBMIT, "read-file", "network port backend has no native file I/O capability"},
        {"cancel on select", [&] { return tuzNetPortCancel(s, 1); }, XERR_UNSUPPORTED, XNET_ERROR_PORT_CANCEL,
         "cancel", "network port backend cannot cancel operations"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.call());
        expectNet(c.kind, c.code, c.op, c.message);
    }
    // Nothing was accepted, so nothing ends.
    expectQuiet(p);
}

TEST_F(PortTest, ActiveIdsLimitsAndBindings)
{
    xnetport *p = port(XNET_PORT_IOCP, 0, 3);
    xnetport *q = port();
    StreamPair a, b;
    char x[4], y[4], z[4];
    ASSERT_TRUE(tuzNetPortRecv(p, a.Server, x, 4, 1, nullptr));
    EXPECT_FALSE(tuzNetPortRecv(p, a.Client, y, 4, 1, nullptr));
    expectNet(XERR_EXISTS, XNET_ERROR_PORT_SUBMIT, "recv", "network completion operation id is already active");
    ASSERT_TRUE(tuzNetPortRecv(p, a.Client, y, 4, 2, nullptr));
    ASSERT_TRUE(tuzNetPortRecv(p, b.Client, z, 4, 3, nullptr));
    EXPECT_FALSE(tuzNetPortRecv(p, b.Server, z, 4, 4, nullptr));
    expectNet(XERR_AGAIN, XNET_ERROR_PORT_SUBMIT, "recv", "network completion operation limit reached");
    EXPECT_FALSE(tuzNetPortRecv(q, a.Server, x, 4, 1, nullptr));
    expectNet(XERR_EXISTS, XNET_ERROR_PORT_SUBMIT, "recv", "socket is already associated with another IOCP");
    for (uint64_t id : {1, 2, 3})
        ASSERT_TRUE(tuzNetPortCancel(p, id));
    std::vector<xnetportevent> events = collect(p, 3);
    for (const xnetportevent &e : events) {
        EXPECT_EQ(e.Result, XNET_RESULT_CANCELLED);
        EXPECT_EQ(e.SystemCode, 995u);
    }
    // A completed Id is free again.
    ASSERT_TRUE(tuzNetPortRecv(p, a.Server, x, 4, 1, nullptr));
    ASSERT_TRUE(tuzNetPortCancel(p, 1));
    EXPECT_EQ(one(p).Result, XNET_RESULT_CANCELLED);

    // One connect at a time per socket: the first is under way until a wait
    // sees it through.
    xnetsocket *listener = tuzNetSocketOpen(4, XNET_SOCKET_STREAM, 0);
    xnetaddr target = loopback();
    ASSERT_TRUE(tuzNetSocketBind(listener, &target));
    ASSERT_TRUE(tuzNetSocketListen(listener, 1));
    ASSERT_TRUE(tuzNetSocketLocal(listener, &target));
    xnetsocket *c = tuzNetSocketOpen(4, XNET_SOCKET_STREAM, 0);
    ASSERT_TRUE(tuzNetPortConnect(q, c, &target, 10, nullptr));
    EXPECT_FALSE(tuzNetPortConnect(q, c, &target, 11, nullptr));
    expectNet(XERR_AGAIN, XNET_ERROR_PORT_SUBMIT, "connect", "socket already has an active connect");
    ASSERT_TRUE(tuzNetPortCancel(q, 10));
    xnetportevent e = one(q);
    EXPECT_EQ(e.Type, XNET_PORT_EVENT_CONNECT);
    EXPECT_EQ(e.Result, XNET_RESULT_CANCELLED);
    EXPECT_TRUE(tuzNetAddrEqual(&e.Address, &target));
    tuzNetSocketClose(c);
    tuzNetSocketClose(listener);
}

// A listener, and a client connected through the port's ACCEPT and CONNECT.
struct PortPair {
    xnetsocket *Listener = nullptr, *Client = nullptr, *Server = nullptr;
    ~PortPair()
    {
        for (xnetsocket *s : {Listener, Client, Server})
            if (s)
                tuzNetSocketClose(s);
    }
};

TEST_F(PortTest, AcceptAndConnectThroughThePort)
{
    for (uint16_t family : {4, 6}) {
        SCOPED_TRACE(family);
        xnetport *p = port();
        PortPair pp;
        pp.Listener = tuzNetSocketOpen(family, XNET_SOCKET_STREAM, XNET_SOCKET_NONBLOCK);
        xnetaddr at = loopback(family);
        ASSERT_TRUE(tuzNetSocketBind(pp.Listener, &at));
        ASSERT_TRUE(tuzNetSocketListen(pp.Listener, 8));
        ASSERT_TRUE(tuzNetSocketLocal(pp.Listener, &at));
        // A blocking socket: the port switches its descriptor itself.
        pp.Client = tuzNetSocketOpen(family, XNET_SOCKET_STREAM, 0);
        ASSERT_TRUE(tuzNetPortAccept(p, pp.Listener, 1, (ptr)0x11));
        ASSERT_TRUE(tuzNetPortConnect(p, pp.Client, &at, 2, (ptr)0x22));
        std::vector<xnetportevent> events = collect(p, 2);
        const xnetportevent *accept = byId(events, 1), *connect = byId(events, 2);
        ASSERT_TRUE(accept && connect);
        EXPECT_EQ(accept->Type, XNET_PORT_EVENT_ACCEPT);
        EXPECT_EQ(accept->Result, XNET_RESULT_OK);
        EXPECT_EQ(accept->User, (ptr)0x11);
        EXPECT_EQ(accept->Socket, pp.Listener);
        ASSERT_NE(accept->Accepted, nullptr);
        pp.Server = accept->Accepted;
        xnetaddr clientLocal;
        ASSERT_TRUE(tuzNetSocketLocal(pp.Client, &clientLocal));
        EXPECT_TRUE(tuzNetAddrEqual(&accept->Address, &clientLocal));
        EXPECT_EQ(connect->Type, XNET_PORT_EVENT_CONNECT);
        EXPECT_EQ(connect->Result, XNET_RESULT_OK);
        EXPECT_TRUE(tuzNetAddrEqual(&connect->Address, &at));
        int64_t nonblock = 1;
        ASSERT_TRUE(tuzNetSocketGet(pp.Server, XNET_OPTION_NONBLOCK, &nonblock));
        EXPECT_EQ(nonblock, 1);

        // The client object stays blocking: a synchronous receive waits.
        std::thread reader([&] {
            char c;
            size_t n = 0;
            EXPECT_EQ(tuzNetSocketRecv(pp.Client, &c, 1, &n), XNET_RESULT_OK);
            EXPECT_EQ(c, 'z');
        });
        size_t n;
        ASSERT_EQ(tuzNetSocketSend(pp.Server, "z", 1, &n), XNET_RESULT_OK);
        reader.join();
    }
}

TEST_F(PortTest, ConnectFailureCarriesTheSystemCode)
{
    xnetport *p = port();
    xnetsocket *holder = tuzNetSocketOpen(4, XNET_SOCKET_STREAM, 0);
    xnetaddr at = loopback();
    ASSERT_TRUE(tuzNetSocketBind(holder, &at));
    ASSERT_TRUE(tuzNetSocketLocal(holder, &at));
    tuzNetSocketClose(holder);
    xnetsocket *c = tuzNetSocketOpen(4, XNET_SOCKET_STREAM, XNET_SOCKET_NONBLOCK);
    ASSERT_TRUE(tuzNetPortConnect(p, c, &at, 1, nullptr));
    xnetportevent e = one(p);
    EXPECT_EQ(e.Result, XNET_RESULT_ERROR);
    EXPECT_EQ(e.SystemCode, 10061u);
    EXPECT_EQ(e.Flags & XNET_PORT_EVENT_ERROR, (uint32_t)XNET_PORT_EVENT_ERROR);
    tuzNetSocketClose(c);
}

TEST_F(PortTest, StreamReceiveSendProbeAndEnds)
{
    xnetport *p = port();
    StreamPair pair;
    char in[64] = {}, out[64] = {};
    // A RECV and a SEND in flight on one socket each get their event.
    ASSERT_TRUE(tuzNetPortRecv(p, pair.Server, in, sizeof in, 1, nullptr));
    ASSERT_TRUE(tuzNetPortReadProbe(p, pair.Client, 2, nullptr));
    ASSERT_TRUE(tuzNetPortSend(p, pair.Server, "pong", 4, 3, nullptr));
    ASSERT_TRUE(tuzNetPortSend(p, pair.Client, "ping", 4, 4, nullptr));
    std::vector<xnetportevent> events = collect(p, 4);
    const xnetportevent *recv = byId(events, 1), *probe = byId(events, 2);
    ASSERT_TRUE(recv && probe && byId(events, 3) && byId(events, 4));
    EXPECT_EQ(recv->Type, XNET_PORT_EVENT_RECV);
    EXPECT_EQ(recv->Bytes, 4u);
    EXPECT_EQ(std::string(in, 4), "ping");
    EXPECT_EQ(probe->Type, XNET_PORT_EVENT_READ_PROBE);
    EXPECT_EQ(probe->Result, XNET_RESULT_OK);
    EXPECT_EQ(probe->Bytes, 0u);
    EXPECT_EQ(byId(events, 3)->Bytes, 4u);
    // The probe lent no buffer: the bytes are still there.
    ASSERT_TRUE(tuzNetPortRecv(p, pair.Client, out, sizeof out, 5, nullptr));
    EXPECT_EQ(one(p).Bytes, 4u);
    EXPECT_EQ(std::string(out, 4), "pong");

    // The peer half-closes: CLOSED with EOF, and the probe reports it.
    ASSERT_TRUE(tuzNetPortRecv(p, pair.Server, in, sizeof in, 6, nullptr));
    ASSERT_TRUE(tuzNetSocketShutdown(pair.Client, XNET_SHUTDOWN_WRITE));
    xnetportevent e = one(p);
    EXPECT_EQ(e.Result, XNET_RESULT_CLOSED);
    EXPECT_EQ(e.Flags, (uint32_t)XNET_PORT_EVENT_EOF);
    EXPECT_EQ(e.Bytes, 0u);
    ASSERT_TRUE(tuzNetPortReadProbe(p, pair.Server, 7, nullptr));
    e = one(p);
    EXPECT_EQ(e.Result, XNET_RESULT_OK);
    EXPECT_TRUE(e.Flags & XNET_PORT_EVENT_HANGUP);

    // A reset during a pending receive.
    ASSERT_TRUE(tuzNetPortRecv(p, pair.Client, out, sizeof out, 8, nullptr));
    ASSERT_TRUE(tuzNetSocketSet(pair.Server, XNET_OPTION_LINGER, 0));
    tuzNetSocketClose(pair.Server);
    pair.Server = nullptr;
    e = one(p);
    EXPECT_EQ(e.Id, 8u);
    EXPECT_EQ(e.Result, XNET_RESULT_ERROR);
    EXPECT_EQ(e.SystemCode, 10054u);
    EXPECT_TRUE(e.Flags & XNET_PORT_EVENT_ERROR);
}

TEST_F(PortTest, ShortReceivesWaitForAnEdgeUnlessBytesWaitBehindAnEndOrMark)
{
    // A stream receive that gets fewer bytes than offered waits for the next
    // edge instead of asking the kernel again. A FIN or an urgent mark stops
    // a read short with nothing new to come, so once either was reported the
    // next receive still reads. Each peer action is complete (the poll latch)
    // before the port sees the socket ready.
    struct Case {
        cstr name;
        short latch;
        std::function<void(int)> peer;
        std::function<void(int)> later;
        xnetresult result;
        cstr rest;
    } cases[] = {
        {"bytes later", POLLIN, [](int) {}, [](int fd) { EXPECT_EQ(send(fd, "def", 3, 0), 3); }, XNET_RESULT_OK,
         "def"},
        {"end", POLLRDHUP, [](int fd) { EXPECT_EQ(shutdown(fd, SHUT_WR), 0); }, [](int) {}, XNET_RESULT_CLOSED, ""},
        {"urgent mark",
         POLLPRI,
         [](int fd) {
             EXPECT_EQ(send(fd, "!", 1, MSG_OOB), 1);
             EXPECT_EQ(send(fd, "def", 3, 0), 3);
         },
         [](int) {}, XNET_RESULT_OK, "def"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xnetport *p = port();
        StreamPair pair;
        int client = (int)tuzNetSocketNative(pair.Client), server = (int)tuzNetSocketNative(pair.Server);
        char in[64] = {};
        ASSERT_TRUE(tuzNetPortRecv(p, pair.Server, in, sizeof in, 1, nullptr)); // would block: waits
        ASSERT_EQ(send(client, "abc", 3, 0), 3);
        c.peer(client);
        pollfd ready = {server, c.latch, 0};
        ASSERT_EQ(poll(&ready, 1, 10000), 1);
        xnetportevent e = one(p);
        ASSERT_EQ(e.Bytes, 3u);
        EXPECT_EQ(std::string(in, 3), "abc");
        ASSERT_TRUE(tuzNetPortRecv(p, pair.Server, in, sizeof in, 2, nullptr));
        c.later(client);
        e = one(p);
        EXPECT_EQ(e.Id, 2u);
        EXPECT_EQ(e.Result, c.result);
        EXPECT_EQ(std::string(in, e.Bytes), c.rest);
    }
}

TEST_F(PortTest, LargeVectorSendContinuesAtWritability)
{
    // 8 MiB over 64 spans is far beyond the socket buffers: the send goes on
    // each time the receiver below drains, and ends as one event.
    xnetport *p = port();
    StreamPair pair;
    constexpr size_t kSpan = 128 * 1024, kSpans = 64, kTotal = kSpan * kSpans;
    std::vector<uint8_t> data(kTotal), got(kTotal);
    std::mt19937 rng(7);
    for (uint8_t &b : data)
        b = (uint8_t)rng();
    xnetspan spans[kSpans];
    for (size_t i = 0; i < kSpans; i++)
        spans[i] = {data.data() + i * kSpan, kSpan};
    ASSERT_TRUE(tuzNetPortSendVec(p, pair.Client, spans, kSpans, 1, nullptr));
    size_t received = 0;
    uint64_t next = 100;
    bool sent = false;
    ASSERT_TRUE(tuzNetPortRecv(p, pair.Server, got.data(), 65536, next, nullptr));
    while (!sent || received < kTotal) {
        xnetportevent e = one(p);
        ASSERT_NE(e.Type, 0);
        if (e.Id == 1) {
            EXPECT_EQ(e.Result, XNET_RESULT_OK);
            EXPECT_EQ(e.Bytes, kTotal);
            sent = true;
            continue;
        }
        ASSERT_EQ(e.Result, XNET_RESULT_OK);
        received += e.Bytes;
        if (received < kTotal) {
            ASSERT_TRUE(tuzNetPortRecv(p, pair.Server, got.data() + received,
                                       std::min<size_t>(65536, kTotal - received), ++next, nullptr));
        }
    }
    EXPECT_TRUE(data == got);
}

TEST_F(PortTest, DatagramOperations)
{
    xnetport *p = port();
    Datagram a, b;
    char small[100];
    std::string big(200, 'b');
    ASSERT_TRUE(tuzNetPortRecvFrom(p, b.Socket, small, sizeof small, 1, nullptr));
    ASSERT_TRUE(tuzNetPortSendTo(p, a.Socket, big.data(), big.size(), &b.Address, 2, nullptr));
    std::vector<xnetportevent> events = collect(p, 2);
    const xnetportevent *recv = byId(events, 1), *send = byId(events, 2);
    ASSERT_TRUE(recv && send);
    EXPECT_EQ(recv->Result, XNET_RESULT_TRUNCATED);
    EXPECT_EQ(recv->Bytes, 100u);
    EXPECT_TRUE(tuzNetAddrEqual(&recv->Address, &a.Address));
    EXPECT_EQ(send->Type, XNET_PORT_EVENT_SEND_TO);
    EXPECT_EQ(send->Bytes, 200u);
    EXPECT_TRUE(tuzNetAddrEqual(&send->Address, &b.Address));

    // Metadata in, control out.
    ASSERT_TRUE(tuzNetSocketDgramMetaSet(b.Socket, XNET_DGRAM_META_HOP_LIMIT | XNET_DGRAM_META_DESTINATION));
    xnetdgramcontrol c = {};
    c.Flags = XNET_DGRAM_CONTROL_HOP_LIMIT;
    c.HopLimit = 9;
    ASSERT_TRUE(tuzNetPortRecvMsg(p, b.Socket, small, sizeof small, 3, nullptr));
    ASSERT_TRUE(tuzNetPortSendMsg(p, a.Socket, "meta", 4, &b.Address, &c, 4, nullptr));
    events = collect(p, 2);
    recv = byId(events, 3);
    ASSERT_TRUE(recv && byId(events, 4));
    EXPECT_EQ(byId(events, 4)->Type, XNET_PORT_EVENT_SEND_MSG);
    EXPECT_EQ(recv->Type, XNET_PORT_EVENT_RECV_MSG);
    EXPECT_EQ(recv->Result, XNET_RESULT_OK);
    EXPECT_EQ(recv->Bytes, 4u);
    EXPECT_EQ(recv->Meta.HopLimit, 9);
    EXPECT_EQ(textOf(recv->Meta.Destination), "127.0.0.1");
    EXPECT_TRUE(tuzNetAddrEqual(&recv->Address, &a.Address));
    c.HopLimit = 300;
    EXPECT_FALSE(tuzNetPortSendMsg(p, a.Socket, "x", 1, &b.Address, &c, 5, nullptr));
    expectNet(XERR_RANGE, XNET_ERROR_PORT_SUBMIT, "send-message", "datagram hop limit is out of range");

    // Without control the message send is a plain send-to; connected
    // sockets use RECV and SEND.
    ASSERT_TRUE(tuzNetPortSendMsg(p, a.Socket, "y", 1, &b.Address, nullptr, 6, nullptr));
    EXPECT_EQ(one(p).Type, XNET_PORT_EVENT_SEND_TO);
    ASSERT_EQ(tuzNetSocketConnect(a.Socket, &b.Address), XNET_RESULT_OK);
    ASSERT_TRUE(tuzNetPortSend(p, a.Socket, "", 0, 7, nullptr));
    ASSERT_TRUE(tuzNetPortRecv(p, b.Socket, small, sizeof small, 8, nullptr));
    events = collect(p, 2);
    EXPECT_EQ(byId(events, 8)->Bytes, 1u); // the "y" queued before the empty datagram
}

TEST_F(PortTest, CancelClosingAndOneEventEach)
{
    xnetport *p = port();
    StreamPair pair;
    char buf[8];
    ASSERT_TRUE(tuzNetPortRecv(p, pair.Server, buf, sizeof buf, 1, nullptr));
    ASSERT_TRUE(tuzNetPortCancel(p, 1));
    ASSERT_TRUE(tuzNetPortCancel(p, 1));
    xnetportevent e = one(p);
    EXPECT_EQ(e.Result, XNET_RESULT_CANCELLED);
    EXPECT_EQ(e.SystemCode, 995u);
    expectQuiet(p);

    // Already completed when cancelled (performed at once on a socket with
    // data waiting): the real outcome stays.
    StreamPair fresh;
    size_t n;
    ASSERT_EQ(tuzNetSocketSend(fresh.Client, "abc", 3, &n), XNET_RESULT_OK);
    ASSERT_TRUE(tuzNetPortRecv(p, fresh.Server, buf, sizeof buf, 2, nullptr));
    ASSERT_TRUE(tuzNetPortCancel(p, 2));
    e = one(p);
    EXPECT_EQ(e.Result, XNET_RESULT_OK);
    EXPECT_EQ(e.Bytes, 3u);
    expectQuiet(p);

    // A socket closed with operations queued ends them CANCELLED.
    ASSERT_TRUE(tuzNetPortRecv(p, pair.Server, buf, sizeof buf, 3, nullptr));
    ASSERT_TRUE(tuzNetPortReadProbe(p, pair.Server, 4, nullptr));
    tuzNetSocketClose(pair.Server);
    pair.Server = nullptr;
    std::vector<xnetportevent> events = collect(p, 2);
    EXPECT_EQ(byId(events, 3)->Result, XNET_RESULT_CANCELLED);
    EXPECT_EQ(byId(events, 4)->Result, XNET_RESULT_CANCELLED);
    expectQuiet(p);
}

TEST_F(PortTest, DestroyConsumesEverythingInFlight)
{
    size_t before = openDescriptors();
    {
        xnetport *p = tuzNetPortCreate(nullptr);
        PortPair pp;
        pp.Listener = tuzNetSocketOpen(4, XNET_SOCKET_STREAM, XNET_SOCKET_NONBLOCK);
        xnetaddr at = loopback();
        ASSERT_TRUE(tuzNetSocketBind(pp.Listener, &at));
        ASSERT_TRUE(tuzNetSocketListen(pp.Listener, 8));
        ASSERT_TRUE(tuzNetSocketLocal(pp.Listener, &at));
        pp.Client = tuzNetSocketOpen(4, XNET_SOCKET_STREAM, 0);
        ASSERT_EQ(tuzNetSocketConnect(pp.Client, &at), XNET_RESULT_OK);
        // Accepted at once, never reported: destroy closes the new socket.
        ASSERT_TRUE(tuzNetPortAccept(p, pp.Listener, 1, nullptr));
        ASSERT_TRUE(tuzNetPortAccept(p, pp.Listener, 2, nullptr));
        auto *buffer = new char[64];
        ASSERT_TRUE(tuzNetPortRecv(p, pp.Client, buffer, 64, 3, nullptr));
        ASSERT_TRUE(tuzNetPortPost(p, 4, nullptr));
        EXPECT_TRUE(tuzNetPortDestroy(p));
        delete[] buffer;
        // The sockets outlive the port and work without it.
        size_t sent;
        EXPECT_EQ(tuzNetSocketSend(pp.Client, "q", 1, &sent), XNET_RESULT_OK);
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(PortTest, FileReadsAndWritesOnTheHelperThread)
{
    xnetport *p = port();
    std::string path = std::string(testing::TempDir()) + "port_file_" + std::to_string(getpid());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // A read the kernel answers without waiting ends in the submit, before
    // any helper thread exists: a cancel then keeps its result.
    char none[8];
    ASSERT_TRUE(tuzNetPortFileRead(p, fd, 0, none, sizeof none, 8, nullptr));
    ASSERT_TRUE(tuzNetPortCancel(p, 8));
    xnetportevent early = one(p);
    EXPECT_EQ(early.Result, XNET_RESULT_OK);
    EXPECT_EQ(early.Bytes, 0u);
    std::string text(4096, 'f');
    ASSERT_TRUE(tuzNetPortFileWrite(p, fd, 100, text.data(), text.size(), 1, (ptr)1));
    xnetportevent e = one(p);
    EXPECT_EQ(e.Type, XNET_PORT_EVENT_FILE_WRITE);
    EXPECT_EQ(e.Result, XNET_RESULT_OK);
    EXPECT_EQ(e.Bytes, 4096u);
    std::vector<char> back(5000, 0);
    ASSERT_TRUE(tuzNetPortFileRead(p, fd, 0, back.data(), back.size(), 2, nullptr));
    ASSERT_TRUE(tuzNetPortFileRead(p, fd, 1 << 20, back.data(), 10, 3, nullptr));
    std::vector<xnetportevent> events = collect(p, 2);
    EXPECT_EQ(byId(events, 2)->Bytes, 4196u);
    EXPECT_EQ(std::string(back.data() + 100, 4096), text);
    // The end of the file is OK with 0 bytes.
    EXPECT_EQ(byId(events, 3)->Result, XNET_RESULT_OK);
    EXPECT_EQ(byId(events, 3)->Bytes, 0u);

    // Reads queued behind a long one cancel; each ends once, cancelled or
    // with its result. The helper may still win a race, so try a few times.
    // Reads this large go to the helper even when nothing would block.
    int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    constexpr size_t kQueued = 512 << 10;
    std::vector<char> large(32 << 20);
    std::vector<std::vector<char>> buffers(16, std::vector<char>(kQueued));
    size_t cancelled = 0;
    for (int attempt = 0; attempt < 5 && cancelled == 0; attempt++) {
        ASSERT_TRUE(tuzNetPortFileRead(p, zero, 0, large.data(), large.size(), 9, nullptr));
        for (uint64_t id = 10; id < 26; id++)
            ASSERT_TRUE(tuzNetPortFileRead(p, zero, 0, buffers[id - 10].data(), kQueued, id, nullptr));
        // Cancelling twice before the event is still one event.
        for (uint64_t id = 25; id >= 10; id--) {
            ASSERT_TRUE(tuzNetPortCancel(p, id));
            ASSERT_TRUE(tuzNetPortCancel(p, id));
        }
        events = collect(p, 17);
        EXPECT_EQ(byId(events, 9)->Bytes, large.size());
        for (uint64_t id = 10; id < 26; id++) {
            const xnetportevent *r = byId(events, id);
            ASSERT_NE(r, nullptr);
            cancelled += r->Result == XNET_RESULT_CANCELLED;
            EXPECT_TRUE(r->Result == XNET_RESULT_CANCELLED || r->Bytes == kQueued);
        }
    }
    EXPECT_GT(cancelled, 0u);
    expectQuiet(p);
    close(zero);

    // A failing descriptor reports its system code.
    int readOnly = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(tuzNetPortFileWrite(p, readOnly, 0, "x", 1, 50, nullptr));
    e = one(p);
    EXPECT_EQ(e.Result, XNET_RESULT_ERROR);
    EXPECT_EQ(e.SystemCode, 6u);
    close(readOnly);
    close(fd);
    unlink(path.c_str());
}

TEST_F(PortTest, DestroyWaitsForRunningFileOperations)
{
    // Buffers go right after destroy: AddressSanitizer catches a helper that
    // still writes into one.
    std::string path = std::string(testing::TempDir()) + "port_destroy_" + std::to_string(getpid());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    for (int round = 0; round < 20; round++) {
        xnetport *p = tuzNetPortCreate(nullptr);
        std::vector<char *> buffers;
        for (uint64_t id = 1; id <= 8; id++) {
            buffers.push_back(new char[1 << 20]);
            ASSERT_TRUE(tuzNetPortFileRead(p, fd, 0, buffers.back(), 1 << 20, id, nullptr));
        }
        ASSERT_TRUE(tuzNetPortDestroy(p));
        for (char *b : buffers)
            delete[] b;
    }
    close(fd);
    unlink(path.c_str());
}

std::string hex(const uint8_t *bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < size; i++) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

TEST_F(PortTest, SendFileRangeReachesAPythonReceiver)
{
    constexpr size_t kSize = 10 << 20, kOffset = 4096;
    std::string path = std::string(testing::TempDir()) + "port_sendfile_" + std::to_string(getpid());
    std::vector<uint8_t> data(kSize + 2 * kOffset);
    std::mt19937 rng(11);
    for (uint8_t &b : data)
        b = (uint8_t)rng();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    uint8_t digest[32];
    ASSERT_TRUE(tuzSha256(data.data() + kOffset, kSize, digest));

    Peer sink = Peer::python({"sha256-sink"});
    xnetaddr to = loopback(4, (uint16_t)std::stoi(sink.line()));
    xnetport *p = port();
    xnetsocket *s = tuzNetSocketOpen(4, XNET_SOCKET_STREAM, XNET_SOCKET_NONBLOCK);
    ASSERT_TRUE(tuzNetPortConnect(p, s, &to, 1, nullptr));
    ASSERT_EQ(one(p).Result, XNET_RESULT_OK);
    ASSERT_TRUE(tuzNetPortSendFile(p, s, fd, kOffset, kSize, 2, nullptr));
    xnetportevent e = one(p);
    EXPECT_EQ(e.Type, XNET_PORT_EVENT_SEND_FILE);
    EXPECT_EQ(e.Result, XNET_RESULT_OK);
    EXPECT_EQ(e.Bytes, kSize);
    ASSERT_TRUE(tuzNetSocketShutdown(s, XNET_SHUTDOWN_WRITE));
    EXPECT_EQ(sink.line(), hex(digest, 32) + " " + std::to_string(kSize));
    tuzNetSocketClose(s);
    close(fd);
    unlink(path.c_str());
}

TEST_F(PortTest, EchoThroughPython)
{
    Peer echo = Peer::python({"echo"});
    xnetaddr to = loopback(4, (uint16_t)std::stoi(echo.line()));
    echoThrough(port(), to);
    EXPECT_EQ(echo.line(), "done");
}

TEST_F(PortTest, EchoThroughSocat)
{
    if (system("command -v socat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "socat is not installed (scripts/packages.txt lists it)";
    // A free port, then socat's own "listening" line as the latch.
    xnetsocket *probe = tuzNetSocketOpen(4, XNET_SOCKET_STREAM, 0);
    xnetaddr at = loopback();
    ASSERT_TRUE(tuzNetSocketBind(probe, &at));
    ASSERT_TRUE(tuzNetSocketLocal(probe, &at));
    tuzNetSocketClose(probe);
    std::string listen = "TCP-LISTEN:" + std::to_string(at.Port) + ",bind=127.0.0.1,reuseaddr,fork";
    Peer socat({"socat", "-d", "-d", listen, "EXEC:cat"}, true);
    ASSERT_NE(socat.lineWith("listening on"), "");
    echoThrough(port(), at);
}

TEST_F(PortTest, WaitTimeoutsAndWakesFromOtherThreads)
{
    for (xnetportbackend backend : {XNET_PORT_IOCP, XNET_PORT_SELECT}) {
        SCOPED_TRACE(backend);
        xnetport *p = port(backend);
        xnetportevent e;
        size_t n = 5;
        EXPECT_EQ(tuzNetPortWait(p, &e, 1, 0, &n), XNET_RESULT_TIMEOUT);
        EXPECT_EQ(n, 0u);
        double start = tuzTimer();
        EXPECT_EQ(tuzNetPortWait(p, &e, 1, 30, &n), XNET_RESULT_TIMEOUT);
        EXPECT_GE(tuzTimer() - start, 0.030);
        EXPECT_EQ(tuzNetPortWait(p, &e, 1, -2, &n), XNET_RESULT_ERROR);
        expectWaitError();
        EXPECT_EQ(tuzNetPortWait(p, &e, 0, 0, &n), XNET_RESULT_ERROR);
        expectNet(XERR_ARGUMENT, XNET_ERROR_PORT_WAIT, "wait", "invalid network port wait");
        std::thread waker([&] { EXPECT_TRUE(tuzNetPortWake(p)); });
        EXPECT_EQ(tuzNetPortWait(p, &e, 1, -1, &n), XNET_RESULT_OK);
        EXPECT_EQ(e.Type, XNET_PORT_EVENT_WAKE);
        waker.join();
    }
}

TEST_F(PortTest, SelectWatchesAreOneShot)
{
    xnetport *p = port(XNET_PORT_SELECT);
    StreamPair pair;
    // Writable at once, readable later: WRITE is reported and READ stays.
    ASSERT_TRUE(tuzNetPortWatch(p, pair.Server, 1, XNET_POLL_READ | XNET_POLL_WRITE, (ptr)5));
    xnetportevent e = one(p);
    EXPECT_EQ(e.Type, XNET_PORT_EVENT_READY);
    EXPECT_EQ(e.Flags, (uint32_t)XNET_PORT_EVENT_WRITE);
    EXPECT_EQ(e.Socket, pair.Server);
    EXPECT_EQ(e.User, (ptr)5);
    expectQuiet(p);
    size_t n;
    ASSERT_EQ(tuzNetSocketSend(pair.Client, "r", 1, &n), XNET_RESULT_OK);
    e = one(p);
    EXPECT_EQ(e.Flags, (uint32_t)XNET_PORT_EVENT_READ);
    expectQuiet(p); // fired its last direction: gone

    // A reset ends the watch with an error.
    ASSERT_TRUE(tuzNetPortWatch(p, pair.Client, 2, XNET_POLL_READ, nullptr));
    ASSERT_TRUE(tuzNetPortUnwatch(p, pair.Client));
    ASSERT_TRUE(tuzNetPortUnwatch(p, pair.Client));
    ASSERT_TRUE(tuzNetPortWatch(p, pair.Client, 3, XNET_POLL_READ, nullptr));
    ASSERT_TRUE(tuzNetSocketSet(pair.Server, XNET_OPTION_LINGER, 0));
    tuzNetSocketClose(pair.Server);
    pair.Server = nullptr;
    e = one(p);
    EXPECT_EQ(e.Id, 3u);
    EXPECT_TRUE(e.Flags & XNET_PORT_EVENT_READ);
    EXPECT_TRUE(e.Flags & (XNET_PORT_EVENT_ERROR | XNET_PORT_EVENT_HANGUP));
    expectQuiet(p);

    // Datagram readiness, and events 0 as unwatch.
    Datagram d;
    ASSERT_TRUE(tuzNetPortWatch(p, d.Socket, 4, XNET_POLL_READ, nullptr));
    ASSERT_TRUE(tuzNetPortWatch(p, d.Socket, 4, 0, nullptr));
    ASSERT_EQ(tuzNetSocketSendTo(d.Socket, "d", 1, &n, &d.Address), XNET_RESULT_OK);
    expectQuiet(p);
    ASSERT_TRUE(tuzNetPortWatch(p, d.Socket, 5, XNET_POLL_READ, nullptr));
    EXPECT_EQ(one(p).Id, 5u);
}

TEST_F(PortTest, SelectCapacityIsSixtyThree)
{
    std::vector<Datagram> sockets(64);
    xnetport *p = port(XNET_PORT_SELECT);
    for (size_t i = 0; i < 63; i++)
        ASSERT_TRUE(tuzNetPortWatch(p, sockets[i].Socket, i + 1, XNET_POLL_READ, nullptr));
    // Replacing a registration takes no new slot.
    ASSERT_TRUE(tuzNetPortWatch(p, sockets[0].Socket, 99, XNET_POLL_READ, nullptr));
    EXPECT_FALSE(tuzNetPortWatch(p, sockets[63].Socket, 64, XNET_POLL_READ, nullptr));
    expectNet(XERR_RANGE, XNET_ERROR_PORT_WATCH, "watch", "socket exceeds select watch capacity");
    // Every watched socket is seen.
    size_t n;
    for (size_t i = 0; i < 63; i++)
        ASSERT_EQ(tuzNetSocketSendTo(sockets[63].Socket, "x", 1, &n, &sockets[i].Address), XNET_RESULT_OK);
    EXPECT_EQ(collect(p, 63, 64).size(), 63u);

    xnetport *small = port(XNET_PORT_SELECT, 2);
    ASSERT_TRUE(tuzNetPortWatch(small, sockets[0].Socket, 1, XNET_POLL_READ, nullptr));
    ASSERT_TRUE(tuzNetPortWatch(small, sockets[1].Socket, 2, XNET_POLL_READ, nullptr));
    EXPECT_FALSE(tuzNetPortWatch(small, sockets[2].Socket, 3, XNET_POLL_READ, nullptr));
    expectNet(XERR_RANGE, XNET_ERROR_PORT_WATCH, "watch", "socket exceeds select watch capacity");
}

}  // namespace
