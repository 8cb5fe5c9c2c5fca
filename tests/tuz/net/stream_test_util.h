// Shared helpers of the TCP stream, listener and server tests: an event
// recorder that logs every stream event in order and keeps what arrived,
// plain-socket loopback peers the test drives itself (listener, client),
// loopback listen configurations, the stream fixture's engine, and a
// deterministic byte pattern.
#ifndef TUZ_TESTS_NET_STREAM_TEST_UTIL_H
#define TUZ_TESTS_NET_STREAM_TEST_UTIL_H

#include <tuz/error.h>
#include <tuz/tcp.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tuz/net/net_engine_test.h"

inline uint8_t patternByte(uint64_t i) { return (uint8_t)((i * 2654435761u) >> 13); }

inline std::vector<uint8_t> pattern(size_t n, uint64_t from = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = patternByte(from + i);
    return v;
}

// Logs events ("open", "read", "end", "high", "low", "drain", "close") and
// keeps the received bytes; Read consumes everything unless hold is set.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> log;
    std::vector<uint8_t> bytes;
    bool hold = false;
    bool closed = false;
    xnetresult result = XNET_RESULT_OK;
    std::string errorMessage;
    int32_t errorSystem = 0;
    std::vector<size_t> marks; // queued bytes at HighWater / LowWater
    std::vector<size_t> reads; // bytes each consumed Read brought

    static xnetstreamevents events()
    {
        xnetstreamevents e = {};
        e.Open = [](xnetstream *, ptr d) { static_cast<Recorder *>(d)->note("open"); };
        e.Read = [](xnetstream *s, const xnetbuf *b, ptr d) {
            auto *r = static_cast<Recorder *>(d);
            if (r->hold) {
                r->note("read");
                return;
            }
            // Keep the bytes before consuming them: consuming re-arms reading,
            // which may deliver more before it returns.
            std::vector<uint8_t> chunk(b->Size);
            tuzNetBufPeek(b, 0, chunk.data(), chunk.size());
            {
                std::lock_guard<std::mutex> lock(r->m);
                r->log.push_back("read");
                r->reads.push_back(chunk.size());
                r->bytes.insert(r->bytes.end(), chunk.begin(), chunk.end());
                r->cv.notify_all();
            }
            tuzNetStreamConsume(s, chunk.size());
        };
        e.End = [](xnetstream *, ptr d) { static_cast<Recorder *>(d)->note("end"); };
        e.HighWater = [](xnetstream *, size_t q, ptr d) { static_cast<Recorder *>(d)->note("high", q); };
        e.LowWater = [](xnetstream *, size_t q, ptr d) { static_cast<Recorder *>(d)->note("low", q); };
        e.Drain = [](xnetstream *, ptr d) { static_cast<Recorder *>(d)->note("drain"); };
        e.Close = [](xnetstream *, xnetresult res, const xerror *err, ptr d) {
            auto *r = static_cast<Recorder *>(d);
            std::lock_guard<std::mutex> lock(r->m);
            r->log.push_back("close");
            r->closed = true;
            r->result = res;
            if (err) {
                r->errorMessage = tuzErrorMessage(err);
                r->errorSystem = tuzErrorSystemCode(err);
            }
            r->cv.notify_all();
        };
        return e;
    }
    void note(const char *what, size_t queued = SIZE_MAX)
    {
        std::lock_guard<std::mutex> lock(m);
        log.push_back(what);
        if (queued != SIZE_MAX)
            marks.push_back(queued);
        cv.notify_all();
    }
    template <class Pred>
    void waitUntil(Pred pred)
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return pred(); });
    }
    bool isClosed()
    {
        std::lock_guard<std::mutex> lock(m);
        return closed;
    }
    void waitClosed()
    {
        waitUntil([&] { return closed; });
    }
    void waitBytes(size_t n)
    {
        waitUntil([&] { return bytes.size() >= n || closed; });
    }
    void waitEvent(const std::string &what)
    {
        waitUntil([&] {
            for (auto &s : log)
                if (s == what)
                    return true;
            return false;
        });
    }
    size_t countOf(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(m);
        size_t n = 0;
        for (auto &s : log)
            n += s == what;
        return n;
    }
    std::vector<std::string> logWithoutReads()
    {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> out;
        for (auto &s : log)
            if (s != "read")
                out.push_back(s);
        return out;
    }
};

inline sockaddr_in loopbackSockaddr(uint16_t port = 0, uint32_t host = INADDR_LOOPBACK)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host);
    return a;
}

// A plain blocking client connected to the loopback port; a lost byte fails
// its reads after 10 s instead of hanging the test.
inline int dialLoopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopbackSockaddr(port);
    EXPECT_EQ(::connect(fd, (sockaddr *)&a, sizeof a), 0) << port;
    timeval limit = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Whether the peer ended the connection (EOF or reset) within 10 s.
inline bool peerEnded(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1)
        return false;
    char c;
    return read(fd, &c, 1) <= 0;
}

inline xnetlistenconfig loopbackListenConfig(uint16_t port = 0)
{
    xnetlistenconfig c;
    tuzNetListenConfigInit(&c);
    tuzNetAddrLoopback(&c.Address, 4, port);
    return c;
}

inline xnetstreamconfig streamDefaults()
{
    xnetstreamconfig c;
    tuzNetStreamConfigInit(&c);
    return c;
}

// A running two-worker engine on the parameter's port backend, destroyed
// (and checked) after each test.
class StreamEngineTest : public ::testing::TestWithParam<xnetportbackend> {
protected:
    void SetUp() override
    {
        tuzClearError();
        engine = startEngine(2, GetParam());
    }
    void TearDown() override
    {
        if (engine) {
            EXPECT_TRUE(tuzNetEngineDestroy(engine)) << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
        }
        tuzClearError();
    }
    // Closes (or aborts), waits for Close and for retirement, drops the reference.
    void finish(xnetstream *s, Recorder &rec, bool abort = false)
    {
        abort ? tuzNetStreamAbort(s) : tuzNetStreamClose(s);
        rec.waitClosed();
        EXPECT_EQ(tuzNetStreamWaitRetired(s, 10000), XWAIT_OK);
        tuzNetStreamDestroy(s);
    }
    xnetengine *engine = nullptr;
};

// A loopback listener on plain sockets; the test accepts and drives peers.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(int backlog = 8, int receiveBuffer = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a = loopbackSockaddr();
        EXPECT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
        EXPECT_EQ(listen(fd, backlog), 0);
        socklen_t len = sizeof a;
        getsockname(fd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
    int acceptOne() { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
    xnetaddr address() const
    {
        xnetaddr a = {};
        tuzNetAddrLoopback(&a, 4, port);
        return a;
    }
};

// Connections left in the accept queue of a backlog-0 listener: once it is
// full the kernel drops further handshakes. The caller closes them.
inline std::vector<int> fillAcceptQueue(const Listener &l, int n = 2)
{
    std::vector<int> held;
    sockaddr_in a = loopbackSockaddr(l.port);
    for (int i = 0; i < n; i++) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(c, (sockaddr *)&a, sizeof a);
        held.push_back(c);
    }
    return held;
}

inline std::vector<uint8_t> readAll(int fd)
{
    std::vector<uint8_t> out;
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

inline const char *backendName(xnetportbackend b) { return b == XNET_PORT_IOCP ? "iocp" : "select"; }

#endif
