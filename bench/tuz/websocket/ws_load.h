// WebSocket echo load generator on raw sockets: C connections to one echo
// server, each upgraded with a fixed key and then kept at F messages in
// flight. Client frames are masked once up front and the same bytes go out
// again and again, so the generator spends no time masking; echoed frames
// are only parsed for their length. A few threads share the connections,
// each an epoll loop over its share.
#ifndef NUVO_BENCH_WS_LOAD_H
#define NUVO_BENCH_WS_LOAD_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace ws_load {

struct Options {
    uint16_t Port = 0;
    size_t MessageSize = 64;
    bool Text = true;
    int Connections = 64;
    int InFlight = 16;
    uint64_t Messages = 200000; // echoed in total, spread over the connections
    int Threads = 2;
};

struct Result {
    uint64_t Messages = 0;
    double Seconds = 0;
    bool Ok = false;
};

// One masked client frame of the given payload size.
inline std::vector<uint8_t> maskedFrame(size_t size, bool text)
{
    std::vector<uint8_t> f;
    f.reserve(14 + size);
    f.push_back(0x80 | (text ? 1 : 2));
    if (size < 126) {
        f.push_back(0x80 | uint8_t(size));
    } else if (size <= 65535) {
        f.push_back(0x80 | 126);
        f.push_back(uint8_t(size >> 8));
        f.push_back(uint8_t(size));
    } else {
        f.push_back(0x80 | 127);
        for (int i = 7; i >= 0; --i)
            f.push_back(uint8_t(uint64_t(size) >> (8 * i)));
    }
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    f.insert(f.end(), key, key + 4);
    for (size_t i = 0; i < size; ++i)
        f.push_back(uint8_t('a' + i % 26) ^ key[i % 4]);
    return f;
}

inline int upgradedSocket(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (write(fd, request.data(), request.size()) != ssize_t(request.size())) {
        close(fd);
        return -1;
    }
    // Byte by byte up to the blank line: nothing after the head may be lost.
    std::string head;
    char c;
    while (head.size() < 4096 && read(fd, &c, 1) == 1) {
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
            break;
    }
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

struct Conn {
    int Fd = -1;
    uint64_t Quota = 0;    // messages this connection sends
    uint64_t Sent = 0;     // frames queued for writing
    uint64_t Received = 0; // echoes complete
    size_t Unwritten = 0;  // bytes of queued frames not yet written
    size_t WriteAt = 0;    // offset in the current frame
    uint8_t Head[14];      // the echo's head being gathered
    size_t HeadHave = 0;
    uint64_t PayloadLeft = 0;
    bool InPayload = false;
    bool Bad = false;
};

// Gathers heads and skips payloads; counts every whole echo of the right size.
inline void parse(Conn &c, const uint8_t *p, size_t n, size_t expect)
{
    while (n) {
        if (c.InPayload) {
            size_t k = size_t(std::min<uint64_t>(c.PayloadLeft, n));
            c.PayloadLeft -= k;
            p += k;
            n -= k;
            if (!c.PayloadLeft) {
                c.InPayload = false;
                c.Received++;
            }
            continue;
        }
        c.Head[c.HeadHave++] = *p++;
        n--;
        if (c.HeadHave < 2)
            continue;
        uint8_t len = c.Head[1] & 0x7f;
        size_t need = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0);
        if (c.HeadHave < need)
            continue;
        uint64_t size = len;
        if (len == 126)
            size = (uint64_t(c.Head[2]) << 8) | c.Head[3];
        else if (len == 127)
            for (int i = 0; i < 8; ++i)
                size = (size << 8) | c.Head[2 + i];
        if (size != expect || (c.Head[0] & 0x0f) > 2)
            c.Bad = true;
        c.HeadHave = 0;
        c.PayloadLeft = size;
        c.InPayload = size != 0;
        if (!size)
            c.Received++;
    }
}

// Writes what is queued; the batch holds several copies of the frame so a
// small frame goes out many at a time.
inline void flush(Conn &c, const std::vector<uint8_t> &batch, size_t frameSize)
{
    while (c.Unwritten) {
        size_t at = c.WriteAt % frameSize;
        size_t n = std::min(c.Unwritten, batch.size() - at);
        ssize_t w = write(c.Fd, batch.data() + at, n);
        if (w <= 0)
            return;
        c.Unwritten -= size_t(w);
        c.WriteAt = (at + size_t(w)) % frameSize;
    }
}

inline void queue(Conn &c, size_t frames, size_t frameSize)
{
    frames = size_t(std::min<uint64_t>(frames, c.Quota - c.Sent));
    c.Sent += frames;
    c.Unwritten += frames * frameSize;
}

inline bool runShare(std::vector<Conn *> conns, const Options &o, const std::vector<uint8_t> &batch, size_t frameSize)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (Conn *c : conns) {
        epoll_event e = {};
        e.events = EPOLLIN | EPOLLOUT | EPOLLET;
        e.data.ptr = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c->Fd, &e);
        queue(*c, size_t(o.InFlight), frameSize);
        flush(*c, batch, frameSize);
    }
    size_t open = conns.size();
    std::vector<uint8_t> in(256 * 1024);
    std::vector<epoll_event> events(64);
    bool ok = true;
    while (open && ok) {
        int n = epoll_wait(ep, events.data(), int(events.size()), 10000);
        if (n <= 0) {
            ok = false; // ten seconds without progress
            break;
        }
        for (int i = 0; i < n; ++i) {
            Conn &c = *static_cast<Conn *>(events[i].data.ptr);
            if (c.Received >= c.Quota)
                continue;
            uint64_t before = c.Received;
            for (;;) {
                ssize_t r = read(c.Fd, in.data(), in.size());
                if (r > 0) {
                    parse(c, in.data(), size_t(r), o.MessageSize);
                    continue;
                }
                if (r == 0 || (errno != EAGAIN && errno != EINTR))
                    ok = false;
                break;
            }
            if (c.Bad)
                ok = false;
            queue(c, size_t(c.Received - before), frameSize);
            flush(c, batch, frameSize);
            if (c.Received >= c.Quota)
                open--;
        }
    }
    close(ep);
    return ok;
}

inline Result run(const Options &o)
{
    Result res;
    std::vector<Conn> conns(size_t(o.Connections));
    uint64_t each = std::max<uint64_t>(o.Messages / uint64_t(o.Connections), 1);
    for (Conn &c : conns) {
        c.Fd = upgradedSocket(o.Port);
        c.Quota = each;
        if (c.Fd < 0) {
            for (Conn &d : conns)
                if (d.Fd >= 0)
                    close(d.Fd);
            return res;
        }
    }
    std::vector<uint8_t> frame = maskedFrame(o.MessageSize, o.Text);
    std::vector<uint8_t> batch;
    size_t copies = std::max<size_t>(1, std::min<size_t>(size_t(o.InFlight), (64 * 1024) / frame.size()));
    for (size_t i = 0; i < copies + 1; ++i)
        batch.insert(batch.end(), frame.begin(), frame.end());
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    std::vector<char> oks(size_t(o.Threads), 0);
    for (int t = 0; t < o.Threads; ++t) {
        std::vector<Conn *> share;
        for (size_t i = size_t(t); i < conns.size(); i += size_t(o.Threads))
            share.push_back(&conns[i]);
        threads.emplace_back([&, t, share] { oks[size_t(t)] = runShare(share, o, batch, frame.size()); });
    }
    for (auto &t : threads)
        t.join();
    res.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    res.Ok = std::all_of(oks.begin(), oks.end(), [](char k) { return k != 0; });
    for (Conn &c : conns) {
        res.Messages += c.Received;
        close(c.Fd);
    }
    return res;
}

// One benchmark row: the generator's run against port, timed by hand; a
// server that is absent (port 0) or fails skips the row.
inline void echoRow(benchmark::State &state, int port, size_t size, bool text, uint64_t messages)
{
    if (!port) {
        state.SkipWithError("echo server did not start");
        return;
    }
    for (auto _ : state) {
        Options o;
        o.Port = uint16_t(port);
        o.MessageSize = size;
        o.Text = text;
        o.Messages = messages;
        Result r = run(o);
        if (!r.Ok) {
            state.SkipWithError("echo failed");
            return;
        }
        state.SetIterationTime(r.Seconds);
        state.SetItemsProcessed(state.items_processed() + int64_t(r.Messages));
        state.SetBytesProcessed(state.bytes_processed() + int64_t(r.Messages * size));
    }
}

}  // namespace ws_load

#endif
