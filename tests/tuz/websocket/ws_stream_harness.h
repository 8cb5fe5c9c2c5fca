// Shared pieces of the WebSocket stream tests that run a real connection:
// frames built and read on plain sockets, the event log of one stream
// (written on its worker, waited on by the test thread), and a session that
// dials a peer and attaches a stream over the TCP stream when it opens.
#ifndef TUZ_TESTS_WS_STREAM_HARNESS_H
#define TUZ_TESTS_WS_STREAM_HARNESS_H

#include <tuz/error.h>
#include <tuz/tcp.h>
#include <tuz/websocket_stream.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tuz/net/stream_test_util.h"

namespace ws_harness {

using Bytes = std::vector<uint8_t>;

inline Bytes asBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }
inline std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }
inline std::string errorText(const xerror *e = tuzGetError())
{
    return e ? std::string(tuzErrorOperation(e)) + ": " + tuzErrorMessage(e) : "(no error)";
}

constexpr uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// One frame on the wire in its shortest form; rsv are the wire bits 0x40,
// 0x20, 0x10 of the first byte.
inline Bytes frame(uint8_t opcode, const Bytes &payload, bool masked, bool fin = true, uint8_t rsv = 0)
{
    Bytes out{uint8_t((fin ? 0x80 : 0) | rsv | opcode)};
    uint8_t maskBit = masked ? 0x80 : 0;
    size_t n = payload.size();
    if (n < 126) {
        out.push_back(uint8_t(maskBit | n));
    } else if (n <= 65535) {
        out.push_back(uint8_t(maskBit | 126));
        out.push_back(uint8_t(n >> 8));
        out.push_back(uint8_t(n));
    } else {
        out.push_back(uint8_t(maskBit | 127));
        for (int i = 7; i >= 0; --i)
            out.push_back(uint8_t(uint64_t(n) >> (8 * i)));
    }
    if (masked)
        out.insert(out.end(), kKey, kKey + 4);
    for (size_t i = 0; i < n; ++i)
        out.push_back(uint8_t(payload[i] ^ (masked ? kKey[i % 4] : 0)));
    return out;
}

inline Bytes closePayload(uint16_t code, const std::string &reason = "")
{
    Bytes p{uint8_t(code >> 8), uint8_t(code)};
    p.insert(p.end(), reason.begin(), reason.end());
    return p;
}

inline void writeAll(int fd, const Bytes &b)
{
    size_t at = 0;
    while (at < b.size()) {
        ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        at += size_t(n);
    }
}

// A frame the stream sent, unmasked.
struct WireFrame {
    uint8_t opcode = 0;
    bool fin = false, masked = false, rsv1 = false;
    Bytes payload;
    uint16_t closeCode() const { return payload.size() >= 2 ? uint16_t(payload[0] << 8 | payload[1]) : 0; }
};

// Reads frames from a blocking socket: every frame until the end of the
// stream, or until `stop` says a frame is the last one wanted.
struct FrameReader {
    int fd;
    Bytes buf;
    bool ended = false;
    bool reset = false; // the end was a reset, not the peer's FIN

    bool fill(size_t n)
    {
        while (buf.size() < n && !ended) {
            uint8_t tmp[65536];
            ssize_t k = ::read(fd, tmp, sizeof tmp);
            reset = k < 0 && errno == ECONNRESET;
            if (k <= 0)
                ended = true;
            else
                buf.insert(buf.end(), tmp, tmp + k);
        }
        return buf.size() >= n;
    }
    // The next frame, or false at the end of the stream.
    bool next(WireFrame &f)
    {
        if (!fill(2))
            return false;
        size_t head = 2;
        uint64_t n = buf[1] & 0x7f;
        if (n == 126)
            head = 4;
        else if (n == 127)
            head = 10;
        bool masked = buf[1] & 0x80;
        if (!fill(head + (masked ? 4 : 0)))
            return false;
        if (n == 126)
            n = uint64_t(buf[2]) << 8 | buf[3];
        else if (n == 127)
            for (int i = 0; i < 8; ++i)
                n = (i ? n << 8 : 0) | buf[2 + i];
        size_t keyAt = head;
        if (masked)
            head += 4;
        if (!fill(head + n))
            return false;
        f.opcode = buf[0] & 0x0f;
        f.fin = buf[0] & 0x80;
        f.rsv1 = buf[0] & 0x40;
        f.masked = masked;
        f.payload.assign(buf.begin() + long(head), buf.begin() + long(head + n));
        if (masked)
            for (size_t i = 0; i < n; ++i)
                f.payload[i] ^= buf[keyAt + i % 4];
        buf.erase(buf.begin(), buf.begin() + long(head + n));
        return true;
    }
    // Frames up to and including the first Close (or the end of the stream).
    std::vector<WireFrame> untilClose()
    {
        std::vector<WireFrame> out;
        WireFrame f;
        while (next(f)) {
            out.push_back(f);
            if (f.opcode == XWS_OPCODE_CLOSE)
                break;
        }
        return out;
    }
    // Whether the stream ended with nothing more (EOF or reset).
    bool atEnd()
    {
        fill(buf.size() + 1);
        return ended && buf.empty();
    }
};

// What one stream reported, in order. Callbacks run on the worker; the
// hooks, when set, run there too after the event was written down.
struct Log {
    struct Message {
        uint8_t opcode = 0;
        uint32_t flags = 0;
        Bytes data;
        std::vector<size_t> chunks;
        bool ended = false;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events; // begin, data, end, ping, pong, backpressure, writable, drain, error, close
    std::vector<Message> messages;
    std::vector<Bytes> pings, pongs;
    int errors = 0, closes = 0;
    xerrkind errorKind = XERR_NONE;
    int32_t errorCode = 0;
    std::string errorTag, errorMessage, errorDomain;
    xwsstreamclose close{};
    std::string reason;
    size_t sentAtPing = 0; // transport bytes accepted when Ping was reported
    bool keepData = true;  // false: message bytes are only counted
    size_t bytesSeen = 0;
    std::function<void(xwsstream *, Message &)> onEnd;
    std::function<void(xwsstream *, size_t)> onData; // chunk index in the message
    std::function<void(xwsstream *, const Bytes &)> onPing, onPong;

    void note(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(what);
        cv.notify_all();
    }
    static xwsstreamevents table()
    {
        xwsstreamevents e = {
            .MessageBegin =
                [](xwsstream *, const xwsmessageinfo *info, ptr d) {
                    auto *l = static_cast<Log *>(d);
                    std::lock_guard<std::mutex> lock(l->m);
                    Message msg;
                    msg.opcode = info->Opcode;
                    msg.flags = info->Flags;
                    l->messages.push_back(msg);
                    l->events.push_back("begin");
                },
            .MessageData =
                [](xwsstream *s, xbytesview chunk, ptr d) {
                    auto *l = static_cast<Log *>(d);
                    size_t index;
                    {
                        std::lock_guard<std::mutex> lock(l->m);
                        Message &msg = l->messages.back();
                        l->bytesSeen += chunk.Size;
                        if (l->keepData) {
                            msg.data.insert(msg.data.end(), chunk.Data, chunk.Data + chunk.Size);
                            msg.chunks.push_back(chunk.Size);
                        }
                        index = msg.chunks.size() - 1;
                        if (l->keepData)
                            l->events.push_back("data");
                        l->cv.notify_all();
                    }
                    if (l->onData)
                        l->onData(s, index);
                },
            .MessageEnd =
                [](xwsstream *s, ptr d) {
                    auto *l = static_cast<Log *>(d);
                    Message copy;
                    {
                        std::lock_guard<std::mutex> lock(l->m);
                        l->messages.back().ended = true;
                        copy = l->messages.back();
                        l->events.push_back("end");
                        l->cv.notify_all();
                    }
                    if (l->onEnd)
                        l->onEnd(s, copy);
                },
            .Ping =
                [](xwsstream *s, xbytesview p, ptr d) {
                    auto *l = static_cast<Log *>(d);
                    Bytes b(p.Data, p.Data + p.Size);
                    xnetstreamstats st{};
                    if (xnetstream *tcp = tuzWsStreamTcp(s))
                        tuzNetStreamStats(tcp, &st);
                    {
                        std::lock_guard<std::mutex> lock(l->m);
                        l->pings.push_back(b);
                        l->sentAtPing = size_t(st.SentBytes) + st.QueuedBytes;
                        l->events.push_back("ping");
                        l->cv.notify_all();
                    }
                    if (l->onPing)
                        l->onPing(s, b);
                },
            .Pong =
                [](xwsstream *s, xbytesview p, ptr d) {
                    auto *l = static_cast<Log *>(d);
                    Bytes b(p.Data, p.Data + p.Size);
                    {
                        std::lock_guard<std::mutex> lock(l->m);
                        l->pongs.push_back(b);
                        l->events.push_back("pong");
                        l->cv.notify_all();
                    }
                    if (l->onPong)
                        l->onPong(s, b);
                },
            .Backpressure = [](xwsstream *, size_t, ptr d) { static_cast<Log *>(d)->note("backpressure"); },
            .Writable = [](xwsstream *, size_t, ptr d) { static_cast<Log *>(d)->note("writable"); },
            .Drain = [](xwsstream *, ptr d) { static_cast<Log *>(d)->note("drain"); },
            .Error =
                [](xwsstream *, const xerror *e, ptr d) {
                    auto *l = static_cast<Log *>(d);
                    std::lock_guard<std::mutex> lock(l->m);
                    l->errors++;
                    l->errorKind = tuzErrorKind(e);
                    l->errorCode = tuzErrorCode(e);
                    l->errorTag = tuzErrorOperation(e);
                    l->errorMessage = tuzErrorMessage(e);
                    l->errorDomain = tuzErrorDomain(e);
                    l->events.push_back("error");
                    l->cv.notify_all();
                },
            .Close =
                [](xwsstream *, const xwsstreamclose *c, ptr d) {
                    auto *l = static_cast<Log *>(d);
                    std::lock_guard<std::mutex> lock(l->m);
                    l->closes++;
                    l->close = *c;
                    l->reason.assign(c->Reason.Data ? c->Reason.Data : "", c->Reason.Size);
                    l->events.push_back("close");
                    l->cv.notify_all();
                },
        };
        return e;
    }
    template <class Pred>
    bool waitUntil(Pred pred, int seconds = 30)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return pred(); });
    }
    bool waitClosed() { return waitUntil([&] { return closes > 0; }); }
    bool waitEnded(size_t n)
    {
        return waitUntil([&] { return closes > 0 || (messages.size() >= n && messages[n - 1].ended); });
    }
    std::vector<std::string> eventsWithout(const std::string &skip)
    {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> out;
        for (auto &e : events)
            if (e != skip)
                out.push_back(e);
        return out;
    }
};

// The data of an owned attachment: counted, logging its stream's events,
// and an edge to a stream it keeps (its last reference lets that go).
struct OwnedLog : Log {
    std::atomic<int32_t> refs{1};
    std::atomic<int> drops{0};
    std::atomic<xwsstream *> kept{nullptr};

    static OwnedLog *of(const void *data) { return static_cast<OwnedLog *>(static_cast<Log *>(const_cast<void *>(data))); }
    ptr data() { return static_cast<Log *>(this); }
    void release()
    {
        if (refs.fetch_sub(1) == 1)
            if (xwsstream *s = kept.exchange(nullptr))
                tuzWsStreamDestroy(s);
    }
    static bool count(const void *data, size_t *n)
    {
        int32_t r = of(data)->refs.load();
        *n = size_t(r);
        return r > 0;
    }
    static bool trace(const void *data, tuzownershipvisitor visitor, ptr context)
    {
        xwsstream *s = of(data)->kept.load();
        return !s || visitor(tuzWsStreamOwnership(s), context);
    }
    static constexpr tuzownershipops kOps = {.Count = count, .Trace = trace};
    // The stream's policy: the log's events; Drop releases one reference.
    static const xwsstreamownershipv1 *policy()
    {
        static const xwsstreamownershipv1 p = {
            .size = sizeof(xwsstreamownershipv1),
            .Events = Log::table(),
            .Drop =
                [](ptr d) {
                    of(d)->drops++;
                    of(d)->release();
                },
            .Ops = &kOps,
            .Retire = nullptr,
        };
        return &p;
    }
};

// How a session attaches: a prefix of the TCP stream's bytes, or an initial
// chain of the test's bytes (borrowed as one block when `oneBlock`).
struct AttachPlan {
    size_t prefix = 0;
    Bytes initial;
    bool buffered = false;
    bool oneBlock = false;
};

// A WebSocket stream over a TCP stream the session dialled to a plain
// socket listener; the accepted socket is the raw peer the test drives.
struct Session {
    xnetengine *engine = nullptr;
    Listener listener;
    int peer = -1;
    xnetstream *tcp = nullptr;
    xnetstream *kept = nullptr; // the test's own reference, to wait for retirement
    xwsstream *ws = nullptr;
    xwsstreamconfig config;
    xnetstreamconfig tcpConfig;
    AttachPlan plan;
    xnetbuf initial{};
    Log log;
    OwnedLog *owned = nullptr; // an owned attach with this data and policy
    const xwsstreamownershipv1 *ownedPolicy = OwnedLog::policy();
    std::mutex m;
    std::condition_variable cv;
    bool attached = false;
    std::string attachError;

    explicit Session(xwsrole role = XWS_ROLE_SERVER)
    {
        tuzWsStreamConfigInit(&config);
        config.Role = role;
        tcpConfig = streamDefaults();
        tcpConfig.ReadSize = 65536;
    }
    ~Session()
    {
        if (ws) {
            tuzWsStreamAbort(ws);
            (owned ? *owned : log).waitClosed();
            tuzWsStreamDestroy(ws);
        }
        if (peer >= 0)
            ::close(peer);
        if (kept) {
            EXPECT_EQ(tuzNetStreamWaitRetired(kept, 10000), XWAIT_OK);
            tuzNetStreamDestroy(kept);
        }
        tuzNetBufClear(&initial);
        if (engine) {
            EXPECT_TRUE(tuzNetEngineDestroy(engine)) << errorText();
        }
    }
    static void onOpen(xnetstream *tcp, ptr d)
    {
        auto *s = static_cast<Session *>(d);
        s->kept = tuzNetStreamRef(tcp);
        xwsstreamevents events = Log::table();
        xwsstream *ws;
        if (s->plan.buffered) {
            tuzNetBufInit(&s->initial, nullptr);
            if (s->plan.oneBlock)
                tuzNetBufAppendBorrow(&s->initial, s->plan.initial.data(), s->plan.initial.size());
            else
                tuzNetBufAppend(&s->initial, s->plan.initial.data(), s->plan.initial.size());
        }
        if (s->owned) {
            s->owned->refs++; // the reference the stream takes
            ws = tuzWsStreamAttachOwnedV1(tcp, s->plan.buffered ? &s->initial : nullptr, &s->config,
                                          s->owned->data(), s->ownedPolicy);
            if (!ws)
                s->owned->refs--;
        } else if (s->plan.buffered) {
            ws = tuzWsStreamAttachBuffered(tcp, &s->initial, &s->config, &events, &s->log);
        } else {
            ws = tuzWsStreamAttach(tcp, s->plan.prefix, &s->config, &events, &s->log);
        }
        std::lock_guard<std::mutex> lock(s->m);
        s->ws = ws;
        s->attached = true;
        if (!ws)
            s->attachError = errorText();
        s->cv.notify_all();
    }
    // Dials, accepts the raw peer and waits for the attachment.
    bool start()
    {
        engine = startEngine(1);
        xnetaddr address = listener.address();
        xnetstreamevents events = {};
        events.Open = onOpen;
        tcp = tuzNetStreamConnect(engine, &address, 0, &tcpConfig, &events, this);
        if (!tcp)
            return false;
        peer = listener.acceptOne();
        int one = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit = {20, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return attached; });
        if (!ws)
            tuzNetStreamDestroy(tcp);
        return ws != nullptr;
    }
    // Runs f on the stream's worker and waits for it.
    void onWorker(const std::function<void()> &f)
    {
        runOn(engine, 0, [&](xnetworker *) { f(); });
    }
    void send(const Bytes &b) { writeAll(peer, b); }
    FrameReader reader() { return FrameReader{peer, {}, false, false}; }
};

}  // namespace ws_harness

#endif
