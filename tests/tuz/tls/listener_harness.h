// A TLS listener under test: every accepted stream gets a Conn of the stream
// harness (made on its first event, echoing unless set up otherwise), the
// listener events are recorded, and the test waits on them. Push mode takes
// every stream in Accept unless `accept` says otherwise; pull mode leaves
// the streams to the test. Going away closes the listener, aborts the
// streams the test took and waits until every admitted stream has closed.
#ifndef TUZ_TESTS_TLS_LISTENER_HARNESS_H
#define TUZ_TESTS_TLS_LISTENER_HARNESS_H

#include <sys/socket.h>

#include <map>

#include "tuz/tls/stream_harness.h"

namespace listener_harness {

using namespace stream_harness;

inline std::string peerScript() { return std::string(NUVO_SOURCE_DIR) + "/tests/tuz/tls/listener_peers.py"; }

inline xtlslistenerconfig listenerConfig()
{
    xtlslistenerconfig c;
    tuzTlsListenerConfigInit(&c);
    c.Listen = loopbackListenConfig();
    c.Tls = serverConfig();
    return c;
}

struct Hub {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Conn>> conns;
    std::map<xtlsstream *, Conn *> byStream;
    std::vector<std::string> handshakeErrors, errors;
    size_t opens = 0, closes = 0;
    bool listenerClosed = false;
    std::function<void(Conn &)> setup;
    std::function<bool(xtlsstream *)> accept; // push mode: the answer of Accept
    xtlslistener *listener = nullptr;
    uint16_t port = 0;

    Hub() = default;
    Hub(const Hub &) = delete;
    Hub &operator=(const Hub &) = delete;

    bool start(xnetengine *engine, const xtlslistenerconfig &config, bool push)
    {
        xtlslistenerevents events = listenerEvents();
        if (!push)
            events.Accept = nullptr;
        xtlsstreamevents streams = streamEvents();
        listener = tuzTlsListenerStart(engine, &config, &events, &streams, this);
        EXPECT_NE(listener, nullptr) << errorText();
        xnetaddr local;
        if (listener && tuzTlsListenerLocal(listener, &local))
            port = local.Port;
        return listener != nullptr;
    }

    Conn &conn(xtlsstream *s)
    {
        std::lock_guard<std::mutex> lock(m);
        Conn *&c = byStream[s];
        if (!c) {
            conns.push_back(std::make_unique<Conn>());
            c = conns.back().get();
            if (setup)
                setup(*c);
        }
        return *c;
    }
    // A stream the test took: its Conn keeps the reference.
    Conn &take(xtlsstream *s)
    {
        Conn &c = conn(s);
        std::lock_guard<std::mutex> lock(c.m);
        c.stream = s;
        return c;
    }
    template <class Pred>
    bool waitUntil(Pred pred, int seconds = 60)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return pred(); });
    }
    bool waitOpened(size_t n) { return waitUntil([&] { return opens >= n; }); }
    bool waitCloses(size_t n) { return waitUntil([&] { return closes >= n; }); }
    xtlslistenerstats stats()
    {
        xtlslistenerstats st = {};
        EXPECT_TRUE(tuzTlsListenerStats(listener, &st));
        return st;
    }

    static Hub &of(ptr d) { return *static_cast<Hub *>(d); }

    // Every slot hands over to the stream harness's table with the Conn.
    static xtlsstreamevents streamEvents()
    {
        xtlsstreamevents e = {};
        e.Open = [](xtlsstream *s, ptr d) {
            Hub &h = of(d);
            Conn::table().Open(s, &h.conn(s));
            std::lock_guard<std::mutex> lock(h.m);
            h.opens++;
            h.cv.notify_all();
        };
        e.Read = [](xtlsstream *s, const xnetbuf *b, ptr d) { Conn::table().Read(s, b, &of(d).conn(s)); };
        e.End = [](xtlsstream *s, ptr d) { Conn::table().End(s, &of(d).conn(s)); };
        e.Writable = [](xtlsstream *s, ptr d) { Conn::table().Writable(s, &of(d).conn(s)); };
        e.Drain = [](xtlsstream *s, ptr d) { Conn::table().Drain(s, &of(d).conn(s)); };
        e.Close = [](xtlsstream *s, xnetresult r, const xerror *err, ptr d) {
            Hub &h = of(d);
            Conn::table().Close(s, r, err, &h.conn(s));
            std::lock_guard<std::mutex> lock(h.m);
            h.closes++;
            h.cv.notify_all();
        };
        return e;
    }

    static xtlslistenerevents listenerEvents()
    {
        xtlslistenerevents e = {};
        e.Accept = [](xtlslistener *, xtlsstream *s, ptr d) {
            Hub &h = of(d);
            if (h.accept && !h.accept(s))
                return false;
            h.take(s);
            return true;
        };
        e.HandshakeError = [](xtlslistener *, const xerror *error, ptr d) {
            Hub &h = of(d);
            std::lock_guard<std::mutex> lock(h.m);
            h.handshakeErrors.push_back(errorText(error));
            h.cv.notify_all();
        };
        e.Error = [](xtlslistener *, const xerror *error, ptr d) {
            Hub &h = of(d);
            std::lock_guard<std::mutex> lock(h.m);
            h.errors.push_back(errorText(error));
            h.cv.notify_all();
        };
        e.Close = [](xtlslistener *, ptr d) {
            Hub &h = of(d);
            std::lock_guard<std::mutex> lock(h.m);
            h.listenerClosed = true;
            h.cv.notify_all();
        };
        return e;
    }

    ~Hub()
    {
        if (!listener)
            return;
        tuzTlsListenerClose(listener);
        EXPECT_TRUE(waitUntil([&] { return listenerClosed; }, 30));
        {
            std::lock_guard<std::mutex> lock(m);
            for (auto &c : conns)
                if (c->stream)
                    tuzTlsStreamAbort(c->stream);
        }
        uint64_t admitted = stats().Handshakes;
        EXPECT_TRUE(waitUntil([&] { return closes >= admitted; }, 30)) << closes << " of " << admitted;
        conns.clear();
        tuzTlsListenerDestroy(listener);
    }
};

// A plain TCP connection to the listener that sends nothing.
inline int silentConnection(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = loopbackSockaddr(port);
    connect(fd, (sockaddr *)&a, sizeof a);
    return fd;
}

}  // namespace listener_harness

#endif
