// Shared helpers of the UDP tests: an event recorder that any thread can
// wait on, a plain kernel datagram sender, a worker gate that holds a
// worker busy until released, and polling of a UDP's counters.
#ifndef TUZ_TESTS_NET_UDP_TEST_UTIL_H
#define TUZ_TESTS_NET_UDP_TEST_UTIL_H

#include <tuz/udp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_engine_test.h"
#include "net_test_util.h"

struct UdpRecorder {
    struct Message {
        std::vector<uint8_t> Data;
        uint32_t Flags;
        xnetaddr Remote;
        xnetdgrammeta Meta;
    };
    struct Failure {
        xerrkind Kind;
        int32_t Code;
        std::string Operation;
        std::string Message;
        int32_t System;
    };
    std::mutex m;
    std::condition_variable cv;
    int Opens = 0;
    int Closes = 0;
    xnetresult CloseResult = XNET_RESULT_ERROR;
    int32_t CloseCode = 0;
    std::vector<Message> Messages;
    std::vector<Failure> Errors;
    bool OnWorker = true;

    static UdpRecorder *of(ptr d) { return static_cast<UdpRecorder *>(d); }
    void note(xnetudp *u)
    {
        if (!tuzNetWorkerIsCurrent(tuzNetUdpWorker(u)))
            OnWorker = false;
    }

    // Events; push selects the Receive slot.
    static xnetudpevents events(bool push)
    {
        xnetudpevents e = {};
        e.Open = [](xnetudp *u, ptr d) {
            auto *r = of(d);
            std::lock_guard<std::mutex> lock(r->m);
            r->note(u);
            r->Opens++;
            r->cv.notify_all();
        };
        if (push)
            e.Receive = [](xnetudp *u, const xnetudpmessage *msg, ptr d) {
                auto *r = of(d);
                std::lock_guard<std::mutex> lock(r->m);
                r->note(u);
                r->Messages.push_back({std::vector<uint8_t>(msg->Data, msg->Data + msg->Size), msg->Flags,
                                       msg->Remote, msg->Meta});
                r->cv.notify_all();
            };
        e.Error = [](xnetudp *u, const xerror *err, ptr d) {
            auto *r = of(d);
            std::lock_guard<std::mutex> lock(r->m);
            r->note(u);
            r->Errors.push_back({tuzErrorKind(err), tuzErrorCode(err), tuzErrorOperation(err),
                                 tuzErrorMessage(err), tuzErrorSystemCode(err)});
            r->cv.notify_all();
        };
        e.Close = [](xnetudp *u, xnetresult result, const xerror *err, ptr d) {
            auto *r = of(d);
            std::lock_guard<std::mutex> lock(r->m);
            r->note(u);
            r->Closes++;
            r->CloseResult = result;
            r->CloseCode = err ? tuzErrorCode(err) : 0;
            r->cv.notify_all();
        };
        return e;
    }

    bool waitFor(const std::function<bool()> &pred)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), pred);
    }
    bool waitClosed()
    {
        return waitFor([this] { return Closes > 0; });
    }
};

// Polls a condition on the UDP's counters; pull mode has no per-datagram
// event to wait on.
inline bool pollUntil(const std::function<bool()> &pred)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

inline xnetudpstats statsOf(const xnetudp *u)
{
    xnetudpstats s;
    EXPECT_TRUE(tuzNetUdpStats(u, &s));
    return s;
}

inline bool receivedAtLeast(const xnetudp *u, uint64_t n)
{
    return pollUntil([&] { return statsOf(u).ReceivedPackets >= n; });
}

// A kernel UDP socket on 127.0.0.1 that sends to a port.
struct KernelSender {
    int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    KernelSender()
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(Fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    ~KernelSender() { close(Fd); }
    uint16_t port() const
    {
        sockaddr_in a = {};
        socklen_t n = sizeof a;
        getsockname(Fd, reinterpret_cast<sockaddr *>(&a), &n);
        return ntohs(a.sin_port);
    }
    void send(uint16_t port, size_t size, uint8_t fill = 'x') const
    {
        std::vector<uint8_t> data(size, fill);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_EQ(sendto(Fd, data.data(), size, 0, reinterpret_cast<sockaddr *>(&a), sizeof a), (ssize_t)size);
    }
};

// A loopback port nobody listens on (bound once, then released).
inline uint16_t closedPort()
{
    KernelSender s;
    return s.port();
}

// Holds a worker inside a posted task until released, so that requests
// made meanwhile are seen together by the UDP's next task.
struct WorkerGate {
    std::latch entered{1};
    std::latch release{1};
    std::latch left{1};
    explicit WorkerGate(xnetengine *e, uint32_t affinity = 0)
    {
        EXPECT_TRUE(tuzNetEnginePost(
            e, affinity,
            [](xnetworker *, ptr d) {
                auto *g = static_cast<WorkerGate *>(d);
                g->entered.count_down();
                g->release.wait();
                g->left.count_down();
            },
            this));
        entered.wait();
    }
    ~WorkerGate()
    {
        if (!released_)
            open();
        left.wait();
    }
    void open()
    {
        released_ = true;
        release.count_down();
    }

private:
    bool released_ = false;
};

inline xnetudpconfig udpConfig(const std::function<void(xnetudpconfig &)> &tweak = {})
{
    xnetudpconfig c;
    tuzNetUdpConfigInit(&c);
    if (tweak)
        tweak(c);
    return c;
}

inline uint16_t localPort(const xnetudp *u)
{
    xnetaddr a = {};
    EXPECT_TRUE(tuzNetUdpLocal(u, &a));
    return a.Port;
}

#endif
