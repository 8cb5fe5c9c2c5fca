// The output side of WebSocket streams against a raw socket on the other
// end: the exact frames of every send form for both roles, compressed
// frames inflated by python3's zlib, the send budgets and their reserves
// with Backpressure, Writable and Drain, sends from a foreign thread and
// after the stream closed, and argument checks.
// ctest-label: concurrency
#include <tuz/memory.h>
#include <tuz/websocket_stream.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tuz/net/stream_test_util.h"
#include "tuz/tls/stream_harness.h"
#include "tuz/peer_util.h"
#include "websocket_test_util.h"

namespace {

constexpr size_t kMiB = 1048576;
constexpr cstr kDomain = "tuz.websocket.stream";

// What the stream told the application, written on the worker.
struct Events {
    // Guards the fields below. The callbacks write them on the worker while the test thread reads
    // them, so the accessors return counts or copies instead of references.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> log;
    std::vector<size_t> pendings; // at Backpressure and Writable
    bool closed = false;

    // SIZE_MAX stands for "no pending figure", which is how drain, error and close arrive.
    // Notifying with the lock still held, after the entry is in the log, means a thread inside
    // waitFor cannot miss it.
    void note(const std::string &what, size_t pending = SIZE_MAX)
    {
        std::lock_guard<std::mutex> lock(m);
        log.push_back(what);
        if (pending != SIZE_MAX)
            pendings.push_back(pending);
        closed = closed || what == "close";
        cv.notify_all();
    }
    void reset()
    {
        std::lock_guard<std::mutex> lock(m);
        log.clear();
        pendings.clear();
        closed = false;
    }
    size_t count(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(m);
        return size_t(std::count(log.begin(), log.end(), what));
    }
    // Counts every matching entry since the last reset, not just new ones. A test that waits for
    // the next drain must therefore pass a running total: after two drains, waitFor("drain", 2)
    // returns at once and only a third entry satisfies waitFor("drain", 3). Returns false after 30
    // seconds.
    bool waitFor(const std::string &what, size_t times = 1)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30),
                           [&] { return size_t(std::count(log.begin(), log.end(), what)) >= times; });
    }
    std::vector<std::string> flow()
    {
        std::lock_guard<std::mutex> lock(m);
        return log;
    }
    // The lambdas capture nothing, so they convert to plain function pointers. Each gets its
    // Events back through the context pointer, which means attaching with this table requires an
    // Events object as context, and that object must live until the stream has reported its close.
    static xwsstreamevents table()
    {
        xwsstreamevents e = {};
        e.Backpressure = [](xwsstream *, size_t p, ptr d) { static_cast<Events *>(d)->note("backpressure", p); };
        e.Writable = [](xwsstream *, size_t p, ptr d) { static_cast<Events *>(d)->note("writable", p); };
        e.Drain = [](xwsstream *, ptr d) { static_cast<Events *>(d)->note("drain"); };
        e.Error = [](xwsstream *, const xerror *, ptr d) { static_cast<Events *>(d)->note("error"); };
        e.Close = [](xwsstream *, const xwsstreamclose *, ptr d) { static_cast<Events *>(d)->note("close"); };
        return e;
    }
};

// One frame as the peer saw it, payload unmasked.
struct Frame {
    // The first head byte as received: 0x80 is FIN, 0x40 is RSV1 and the low four bits are the
    // opcode. A final uncompressed Binary frame has 0x82 here, a compressed one 0xc2.
    uint8_t first = 0;
    bool masked = false;
    uint8_t key[4] = {};
    // Covers the extended length and the mask key too, so headSize plus the payload size is the
    // frame's whole cost on the wire. A masked frame of 65536 bytes has 2 + 8 + 4 = 14.
    size_t headSize = 0;
    std::string head, payload;
    uint8_t opcode() const { return first & 0x0f; }
    bool fin() const { return first & 0x80; }
    bool rsv1() const { return first & 0x40; }
};

// The standard fixes the output of mt19937, so a seed gives the same bytes on every run. The bytes
// are noise: they hardly compress and are generally not valid UTF-8, so they are suited to Binary
// messages only.
std::string pattern(size_t n, uint32_t seed = 1)
{
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto &c : s)
        c = char(rng());
    return s;
}

// Gives a, h, o, v, c and so on. As 7 and 26 share no factor, the sequence passes through all 26
// letters before it repeats. The result is valid UTF-8 for Text messages and compresses very well.
std::string ascii(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + (i * 7) % 26);
    return s;
}

// The head the stream should write for a final frame (unmasked part).
std::string expectedHead(uint8_t opcode, size_t n, bool masked, bool rsv1 = false)
{
    std::string h;
    h.push_back(char(0x80 | (rsv1 ? 0x40 : 0) | opcode));
    uint8_t mask = masked ? 0x80 : 0;
    // The length must take its shortest form, in network byte order. Unmasked, 125 is the single
    // byte 7d, 126 becomes 7e 00 7e, and 65536 becomes 7f 00 00 00 00 00 01 00 00. Masking adds
    // 0x80 to the first of these bytes only.
    if (n < 126) {
        h.push_back(char(mask | n));
    } else if (n <= 65535) {
        h.push_back(char(mask | 126));
        h.push_back(char(n >> 8));
        h.push_back(char(n));
    } else {
        h.push_back(char(mask | 127));
        for (int i = 7; i >= 0; --i)
            h.push_back(char(uint64_t(n) >> (8 * i)));
    }
    return h;
}

xnetstreamconfig tcpConfig(size_t writeLimit = 4 * kMiB)
{
    xnetstreamconfig c = streamDefaults();
    c.WriteLimit = writeLimit;
    // The water marks have to shrink along with a small limit, or they would lie above what the
    // stream can ever queue. A WriteLimit of 8192 caps the high mark at 4096 and the low mark at
    // 2048.
    c.WriteHighWater = std::min(c.WriteHighWater, writeLimit / 2);
    c.WriteLowWater = std::min(c.WriteLowWater, writeLimit / 4);
    return c;
}

xwsstreamconfig wsConfig(xwsrole role, size_t sendLimit = 4 * kMiB)
{
    xwsstreamconfig c;
    tuzWsStreamConfigInit(&c);
    c.Role = role;
    // Both limits are twice the largest payload the tests send, 1 MiB, so by default a message is
    // neither refused for its size nor split. Tests that want either effect lower the one limit
    // they are about.
    c.MessageLimit = 2 * kMiB;
    c.FrameLimit = 2 * kMiB;
    c.SendLimit = sendLimit;
    return c;
}

xwsstreamconfig deflateConfig(xwsrole role)
{
    xwsstreamconfig c = wsConfig(role);
    // Without this flag the compressed sends answer a configuration error, which
    // CompressedSendNeedsNegotiatedDeflate checks with the plain wsConfig.
    c.DeflateEnabled = true;
    tuzWsDeflateInit(&c.Deflate);
    return c;
}

class WsSendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tuzClearError();
        engine = startEngine(1);
    }
    void TearDown() override
    {
        // Streams go before their engine. A test may have called finish itself; the pointers are
        // null by then, so this second call finds nothing to tear down.
        finish();
        EXPECT_TRUE(tuzNetEngineDestroy(engine)) << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
        tuzClearError();
    }

    // Ends the connection from the peer's side and waits until the stream
    // and its TCP stream are gone.
    void finish()
    {
        // The order matters: the peer's socket closes, the stream reports its close, and only then
        // is the stream destroyed. Destroying it before the close arrived would leave nothing to
        // wait for. A test that has already closed the socket sets peer to -1, so the descriptor
        // is not closed twice.
        if (ws) {
            if (peer >= 0)
                close(peer); // the peer's end of input closes the stream
            EXPECT_TRUE(events.waitFor("close"));
            tuzWsStreamDestroy(ws);
        }
        if (tcpHeld) {
            // The TCP stream retires after its Close returned.
            EXPECT_EQ(tuzNetStreamWaitRetired(tcpHeld, 30000), XWAIT_OK);
            tuzNetStreamDestroy(tcpHeld);
        }
        ws = nullptr;
        tcpHeld = nullptr;
        peer = -1;
        // Cleared last, when no stream is left that could still write to it. A following open in
        // the same test then starts its drain and close counts from zero.
        events.reset();
    }

    // Dials the raw listener and attaches the stream on the worker once the
    // TCP stream is open. receiveBuffer shrinks the peer's socket buffer.
    void open(const xwsstreamconfig &config, const xnetstreamconfig &tcp = tcpConfig(), int receiveBuffer = 0)
    {
        Listener listener(8, receiveBuffer);
        // Lives on this stack frame while the Open callback holds its address, so the function has
        // to wait for the count before it goes on to return normally.
        std::latch opened(1);
        xnetstreamevents e = {};
        e.Open = [](xnetstream *, ptr d) { static_cast<std::latch *>(d)->count_down(); };
        xnetaddr address = listener.address();
        xnetstream *stream = tuzNetStreamConnect(engine, &address, 0, &tcp, &e, &opened);
        ASSERT_NE(stream, nullptr) << tuzErrorMessage(tuzGetError());
        peer = listener.acceptOne();
        ASSERT_GE(peer, 0);
        // An accepted socket on the peer's side does not yet mean that the worker has seen the
        // connect finish. Attaching waits for the stream's own Open.
        opened.wait();
        table = Events::table();
        worker([&] { ws = tuzWsStreamAttach(stream, 0, &config, &table, &events); });
        ASSERT_NE(ws, nullptr) << tuzErrorMessage(tuzGetError());
        // A reference separate from the attachment's, so that finish can still wait for the TCP
        // stream to retire after the WebSocket stream has been destroyed.
        tcpHeld = tuzWsStreamTcpRef(ws);
    }

    // Runs f on the stream's worker and waits for it; the worker's current
    // error comes back as the test thread's.
    void worker(const std::function<void()> &f)
    {
        // Errors are kept per thread, so the message is copied out as a string while still on the
        // worker. Clearing before f keeps an older error from being taken for this call's, and
        // lastError ends up empty when f left none. Only the text crosses over: checks of kind,
        // code or tag belong inside f.
        std::string error;
        runOn(engine, 0, [&](xnetworker *) {
            tuzClearError();
            f();
            if (const xerror *e = tuzGetError())
                error = tuzErrorMessage(e);
            tuzClearError();
        });
        lastError = error;
    }
    xnetresult onWorker(const std::function<xnetresult()> &f)
    {
        // Starts as an error, so a function that did not run cannot pass for a successful send.
        xnetresult r = XNET_RESULT_ERROR;
        worker([&] { r = f(); });
        return r;
    }

    std::string peerRead(size_t n)
    {
        std::string out(n, '\0');
        size_t have = 0;
        // Loops because a stream socket may deliver a frame in pieces. The 30 seconds apply to
        // each wait, not to the whole read. On silence, end of input or an error the result is
        // simply shorter than n, so callers have to check its size.
        while (have < n) {
            pollfd p = {peer, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1)
                break;
            ssize_t r = read(peer, out.data() + have, n - have);
            if (r <= 0)
                break;
            have += size_t(r);
        }
        out.resize(have);
        return out;
    }
    Frame peerFrame()
    {
        Frame f;
        std::string h = peerRead(2);
        // Nothing arrived in time, or the connection ended. The default frame, with opcode 0 and
        // an empty head, makes the caller's comparisons fail instead of leaving the test hanging.
        if (h.size() < 2)
            return f;
        f.first = uint8_t(h[0]);
        f.masked = uint8_t(h[1]) & 0x80;
        uint64_t n = uint8_t(h[1]) & 0x7f;
        // 126 and 127 are markers, not lengths: the real length follows in 2 or 8 bytes, most
        // significant first. The marker must be dropped before the bytes are folded in; 7e 01 00
        // then gives 1 and finally 256.
        if (n >= 126) {
            std::string ext = peerRead(n == 126 ? 2 : 8);
            h += ext;
            n = 0;
            for (char c : ext)
                n = (n << 8) | uint8_t(c);
        }
        if (f.masked) {
            std::string k = peerRead(4);
            h += k;
            memcpy(f.key, k.data(), 4);
        }
        f.head = h;
        f.headSize = h.size();
        f.payload = peerRead(size_t(n));
        // Masking is an XOR with the key repeated every four bytes, so applying the same key again
        // restores the payload.
        if (f.masked)
            for (size_t i = 0; i < f.payload.size(); ++i)
                f.payload[i] = char(uint8_t(f.payload[i]) ^ f.key[i % 4]);
        return f;
    }
    // Everything the peer holds, without blocking once it paused for 200 ms
    // (used only to empty the socket, never to decide a result).
    size_t peerDrain()
    {
        size_t total = 0;
        char buf[65536];
        for (;;) {
            pollfd p = {peer, POLLIN, 0};
            if (poll(&p, 1, 200) != 1)
                return total;
            ssize_t r = read(peer, buf, sizeof buf);
            if (r <= 0)
                return total;
            total += size_t(r);
        }
    }

    xnetengine *engine = nullptr;
    xwsstream *ws = nullptr;
    xnetstream *tcpHeld = nullptr; // the test's own reference
    // The accepted raw socket, or -1 when there is none or a test has closed it already.
    int peer = -1;
    Events events;
    xwsstreamevents table = {};
    std::string lastError;
};

/* ---- exact frames ---- */

struct Released {
    int calls = 0;
    // Only counts and frees nothing, so it can be given references to arrays on the stack.
    static void release(ptr context, ptr, size_t) { static_cast<Released *>(context)->calls++; }
};

enum class Form { Copy, Text, Bytes, Ref, Take };

xnetresult sendAs(xwsstream *ws, Form form, const std::string &payload, Released &released)
{
    xbytesview view = bv(payload);
    switch (form) {
    case Form::Copy:
        return tuzWsStreamBinary(ws, view);
    case Form::Text:
        return tuzWsStreamText(ws, sv(payload));
    // The caller's own reference to the block is dropped right after the send, so a frame that
    // reaches the peer intact also shows that the stream does not depend on it. For an empty
    // payload the range is offset 2, size 0.
    case Form::Bytes: {
        // The range sits inside a larger block: offset and size are honoured.
        std::string block = "xx" + payload + "yy";
        xnetbytes *b = tuzNetBytesCopy(block.data(), block.size());
        xnetresult r = tuzWsStreamSendBytes(ws, XWS_OPCODE_BINARY, b, 2, payload.size());
        tuzNetBytesDestroy(b);
        return r;
    }
    case Form::Ref: {
        if (payload.empty())
            return tuzWsStreamBinary(ws, view); // a reference is never empty
        auto *copy = static_cast<uint8_t *>(tuzMalloc(payload.size()));
        memcpy(copy, payload.data(), payload.size());
        // The release callback frees the copy and counts the call. If the send is not accepted the
        // callback does not run, and the copy has to be freed below; doing both would free it
        // twice.
        xnetref ref = {copy, payload.size(),
                       [](ptr context, ptr data, size_t) {
                           tuzFree(data);
                           static_cast<Released *>(context)->calls++;
                       },
                       &released};
        xnetresult r = tuzWsStreamBinaryRef(ws, &ref);
        if (r != XNET_RESULT_OK)
            tuzFree(copy);
        return r;
    }
    case Form::Take: {
        if (payload.empty())
            return tuzWsStreamBinary(ws, view);
        ptr copy = tuzMalloc(payload.size());
        memcpy(copy, payload.data(), payload.size());
        // Success hands the block to the stream. After any other result, AGAIN included, it still
        // belongs to the caller.
        xnetresult r = tuzWsStreamBinaryTake(ws, copy, payload.size());
        if (r != XNET_RESULT_OK)
            tuzFree(copy);
        return r;
    }
    }
    // Each enumerator returns inside the switch; this line only gives the function a result for
    // values outside the enumeration.
    return XNET_RESULT_ERROR;
}

class WsSendFrames : public WsSendTest, public ::testing::WithParamInterface<xwsrole> {};

TEST_P(WsSendFrames, EveryFormWritesOneFinalFrame)
{
    xwsrole role = GetParam();
    bool client = role == XWS_ROLE_CLIENT;
    open(wsConfig(role));
    std::set<std::string> keys;
    size_t sent = 0;
    // The sizes sit on both sides of each change in the length encoding: 125 and 126 for the step
    // from 2 to 4 head bytes, 65535 and 65536 for the step from 4 to 10.
    const size_t sizes[] = {0, 1, 125, 126, 65535, 65536, kMiB};
    const Form forms[] = {Form::Copy, Form::Text, Form::Bytes, Form::Ref, Form::Take};
    for (size_t size : sizes) {
        for (Form form : forms) {
            SCOPED_TRACE("size " + std::to_string(size) + " form " + std::to_string(int(form)));
            // Text is checked for UTF-8, so it needs the ascii payload; random bytes would be
            // refused before any frame was written.
            std::string payload = form == Form::Text ? ascii(size) : pattern(size, uint32_t(size));
            Released released;
            EXPECT_EQ(onWorker([&] { return sendAs(ws, form, payload, released); }), XNET_RESULT_OK) << lastError;
            Frame f = peerFrame();
            uint8_t opcode = form == Form::Text ? XWS_OPCODE_TEXT : XWS_OPCODE_BINARY;
            // The mask key is random and cannot be predicted, so a client's last four head bytes
            // are cut off before the comparison.
            EXPECT_EQ(f.head.substr(0, f.headSize - (client ? 4 : 0)), expectedHead(opcode, size, client));
            EXPECT_EQ(f.masked, client);
            EXPECT_TRUE(f.payload == payload);
            if (client)
                keys.insert(std::string(reinterpret_cast<const char *>(f.key), 4));
            // One Drain per frame: each has left before the next goes; by
            // then a reference handed to TCP was released.
            EXPECT_TRUE(events.waitFor("drain", ++sent));
            // The empty payload went out as a copy and has no release to count. Released is local
            // to this pass of the loop, so the drain wait above also keeps the callback from
            // running after it is gone.
            if (form == Form::Ref && size) {
                EXPECT_EQ(released.calls, 1);
            }
        }
    }
    // A fresh key for every frame (35 frames; a repeat would be a 2^-32 event).
    if (client) {
        // Seven sizes times five forms make 35 frames. The check asks for at least 31 different
        // keys, so a rare chance repeat does not fail the test while a fixed key does.
        EXPECT_GT(keys.size(), 30u);
    }
}

TEST_P(WsSendFrames, ControlFramesAndSendSize)
{
    xwsrole role = GetParam();
    bool client = role == XWS_ROLE_CLIENT;
    open(wsConfig(role));
    std::string payload = pattern(125, 7);
    EXPECT_EQ(onWorker([&] { return tuzWsStreamPing(ws, bv(payload)); }), XNET_RESULT_OK);
    EXPECT_EQ(onWorker([&] { return tuzWsStreamPong(ws, xbytesview{nullptr, 0}); }), XNET_RESULT_OK);
    // The declarators are evaluated from left to right, so the first frame on the wire lands in
    // ping and the second in pong.
    Frame ping = peerFrame(), pong = peerFrame();
    EXPECT_EQ(ping.head.substr(0, 2), expectedHead(XWS_OPCODE_PING, 125, client));
    EXPECT_TRUE(ping.payload == payload);
    EXPECT_EQ(pong.head.substr(0, 2), expectedHead(XWS_OPCODE_PONG, 0, client));

    // The wire cost of a data frame, from any thread.
    struct Case {
        size_t payload, server;
    } cases[] = {{0, 2}, {125, 127}, {126, 130}, {65535, 65539}, {65536, 65546}};
    for (const Case &c : cases) {
        size_t required = 0;
        EXPECT_TRUE(tuzWsStreamSendSize(ws, c.payload, &required));
        EXPECT_EQ(required, c.server + (client ? 4 : 0)) << c.payload;
    }
    size_t required = 0;
    // A head of ten bytes would wrap this size around to 4. The call has to report a range error
    // rather than return such a small sum.
    EXPECT_FALSE(tuzWsStreamSendSize(ws, SIZE_MAX - 5, &required));
    expectError({XERR_RANGE});
    EXPECT_FALSE(tuzWsStreamSendSize(ws, 1, nullptr));
    expectArgument();
}

// A message larger than FrameLimit leaves as frames of FrameLimit and a
// shorter last one (FIN on the last, continuations after the first), in
// every form, and costs what SendSize says; the receive limit stays the
// message limit.
TEST_P(WsSendFrames, MessagesPastTheFrameLimitGoInFrames)
{
    xwsrole role = GetParam();
    bool client = role == XWS_ROLE_CLIENT;
    xwsstreamconfig config = wsConfig(role);
    config.FrameLimit = 1000;
    open(config);
    // 1000 still fits one frame and 1001 spills a single byte into a second. 2000 is an exact
    // multiple and must end with a full frame carrying FIN, not with an extra empty one.
    struct Case {
        size_t size;
        std::vector<size_t> frames;
    } cases[] = {{1000, {1000}}, {1001, {1000, 1}}, {2000, {1000, 1000}}, {2500, {1000, 1000, 500}}};
    size_t sent = 0;
    for (const Case &c : cases) {
        for (Form form : {Form::Copy, Form::Text, Form::Bytes, Form::Ref, Form::Take}) {
            SCOPED_TRACE("size " + std::to_string(c.size) + " form " + std::to_string(int(form)));
            std::string payload = form == Form::Text ? ascii(c.size) : pattern(c.size, uint32_t(c.size));
            Released released;
            EXPECT_EQ(onWorker([&] { return sendAs(ws, form, payload, released); }), XNET_RESULT_OK) << lastError;
            std::string joined;
            size_t wire = 0;
            for (size_t i = 0; i < c.frames.size(); ++i) {
                Frame f = peerFrame();
                bool last = i + 1 == c.frames.size();
                // Only the first frame names the message type; the later ones carry the
                // continuation opcode, whatever form the message was sent in.
                uint8_t opcode = i ? XWS_OPCODE_CONTINUATION : form == Form::Text ? XWS_OPCODE_TEXT : XWS_OPCODE_BINARY;
                EXPECT_EQ(f.opcode(), opcode);
                EXPECT_EQ(f.fin(), last);
                EXPECT_EQ(f.masked, client);
                EXPECT_EQ(f.payload.size(), c.frames[i]);
                joined += f.payload;
                // Adds up what really arrived. For 2500 bytes from a server that is 1004 + 1004 +
                // 504 = 2512, and from a client, with three mask keys, 2524.
                wire += f.headSize + f.payload.size();
            }
            EXPECT_TRUE(joined == payload);
            size_t required = 0;
            EXPECT_TRUE(tuzWsStreamSendSize(ws, c.size, &required));
            EXPECT_EQ(required, wire);
            // One Drain per message, by which time a reference was released.
            EXPECT_TRUE(events.waitFor("drain", ++sent));
            if (form == Form::Ref) {
                EXPECT_EQ(released.calls, 1);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Roles, WsSendFrames, ::testing::Values(XWS_ROLE_SERVER, XWS_ROLE_CLIENT),
                         [](const auto &info) { return info.param == XWS_ROLE_SERVER ? "Server" : "Client"; });

/* ---- compression ---- */

// Inflates each payload with one zlib stream (context takeover), as a
// permessage-deflate receiver does; returns the messages.
std::vector<std::string> zlibInflate(const std::vector<std::string> &payloads)
{
    TempDir dir("ws_send_inflate");
    std::string in = (dir.path / "in.bin").string();
    {
        // The inner scope closes the file, and so flushes it, before python reads it. Each payload
        // is preceded by its length in host byte order, which matches the script's little-endian
        // format on a little-endian host.
        std::ofstream out(in, std::ios::binary);
        for (const std::string &p : payloads) {
            uint32_t n = uint32_t(p.size());
            out.write(reinterpret_cast<const char *>(&n), 4);
            out << p;
        }
    }
    // A window setting of -15 means raw deflate without a zlib header. permessage-deflate strips
    // the bytes 00 00 ff ff from the end of every message, so the script puts them back. One
    // decompressor serves all payloads, so they must be passed in the order they were sent.
    std::string script =
        "import struct,sys,zlib\n"
        "b=open(sys.argv[1],'rb').read();d=zlib.decompressobj(-15);i=0;o=sys.stdout.buffer\n"
        "while i<len(b):\n"
        " (n,)=struct.unpack_from('<I',b,i);m=d.decompress(b[i+4:i+4+n]+b'\\x00\\x00\\xff\\xff')\n"
        " o.write(struct.pack('<I',len(m))+m);i+=4+n\n";
    std::string py = (dir.path / "inflate.py").string();
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the command runs.
    std::ofstream(py) << script;
    std::string blob = runCommand(std::string(NUVO_PYTHON) + " " + py + " " + in);
    std::vector<std::string> out;
    // Output cut off in the middle of a length ends the loop. The caller then gets fewer messages
    // than it sent, and its comparison fails.
    for (size_t i = 0; i + 4 <= blob.size();) {
        uint32_t n;
        memcpy(&n, blob.data() + i, 4);
        out.push_back(blob.substr(i + 4, n));
        i += 4 + n;
    }
    return out;
}

TEST_P(WsSendFrames, CompressedMessagesInflateWithZlib)
{
    xwsrole role = GetParam();
    open(deflateConfig(role));
    // Even positions go out as Text and odd ones as Binary, so the random message has to stay at
    // an odd index or it would fail the UTF-8 check. The last message repeats an earlier one to
    // show that the shared context still works after the incompressible data.
    std::vector<std::string> messages = {"", ascii(1000), ascii(200000), pattern(70000, 3), ascii(1000)};
    std::vector<std::string> payloads;
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string &m = messages[i];
        bool text = i % 2 == 0;
        EXPECT_EQ(onWorker([&] {
                      return text ? tuzWsStreamTextCompressed(ws, sv(m)) : tuzWsStreamBinaryCompressed(ws, bv(m));
                  }),
                  XNET_RESULT_OK)
            << lastError;
        Frame f = peerFrame();
        EXPECT_TRUE(f.fin() && f.rsv1());
        EXPECT_EQ(f.opcode(), text ? XWS_OPCODE_TEXT : XWS_OPCODE_BINARY);
        EXPECT_EQ(f.masked, role == XWS_ROLE_CLIENT);
        payloads.push_back(f.payload);
    }
    // The 26-letter cycle compresses to almost nothing, so 200000 bytes must shrink below 20000.
    // Without this check, a stream that merely stored the data in deflate blocks would pass.
    EXPECT_LT(payloads[2].size(), messages[2].size() / 10);
    EXPECT_TRUE(zlibInflate(payloads) == messages);
}

TEST_P(WsSendFrames, OversizedCompressedOutputLeavesTheNextMessageIntact)
{
    xwsrole role = GetParam();
    xwsstreamconfig config = deflateConfig(role);
    config.FrameLimit = 4096; // the compressed output limit; messages may be larger
    open(config);
    // The noise cannot be squeezed into 4096 bytes, so its send fails after compression. The text
    // is larger than the limit as well, but its compressed form fits.
    std::string noise = pattern(20000, 9), text = ascii(30000);
    EXPECT_EQ(onWorker([&] { return tuzWsStreamBinaryCompressed(ws, bv(noise)); }), XNET_RESULT_ERROR);
    EXPECT_EQ(lastError, "compressed WebSocket message exceeds its permanent send capacity");
    EXPECT_EQ(onWorker([&] { return tuzWsStreamTextCompressed(ws, sv(text)); }), XNET_RESULT_OK) << lastError;
    Frame f = peerFrame();
    // The decompressor sees only this payload, just as a receiver would. If the compressor had
    // kept the refused noise in its history, the text could refer back to bytes the peer does not
    // have, and inflating would fail.
    EXPECT_TRUE(zlibInflate({f.payload}) == std::vector<std::string>{text});
}

TEST_F(WsSendTest, CompressedSendNeedsNegotiatedDeflate)
{
    open(wsConfig(XWS_ROLE_SERVER));
    // The checks run inside the worker function because the full error, with its kind, code and
    // tag, exists only on that thread.
    worker([&] {
        EXPECT_EQ(tuzWsStreamBinaryCompressed(ws, bv("abc")), XNET_RESULT_ERROR);
        expectError({XERR_STATE, kDomain, XWS_STREAM_ERROR_CONFIG, "compress-websocket-message",
                     "WebSocket connection did not negotiate compression"});
        // Text is checked for UTF-8 first.
        EXPECT_EQ(tuzWsStreamTextCompressed(ws, sv("\xff")), XNET_RESULT_ERROR);
        expectError({XERR_VALUE, kDomain, XWS_STREAM_ERROR_MESSAGE, "send-websocket-message",
                     "WebSocket text message is not valid UTF-8"});
    });
}

/* ---- budgets ---- */

struct BudgetCase {
    const char *name;
    size_t sendLimit, writeLimit;
};

class WsSendBudgets : public WsSendTest, public ::testing::WithParamInterface<BudgetCase> {};

// Data sends stop at the data budget while control frames still fit in
// their reserves; Backpressure comes once, Writable and Drain once the peer
// reads. A TCP WriteLimit as small as the budget gives the same answers,
// never an endless AGAIN for a frame TCP could never take.
TEST_P(WsSendBudgets, DataStopsWhileControlStillFits)
{
    const BudgetCase &c = GetParam();
    xwsstreamconfig config = wsConfig(XWS_ROLE_SERVER, c.sendLimit);
    // The small receive buffer, together with a peer that does not read yet, makes the unsent
    // bytes pile up in the stream instead of in the kernel.
    open(config, tcpConfig(c.writeLimit), 4096);
    // The smaller limit decides, less 512 bytes that data may not use. Both parameter sets give
    // 8192 - 512 = 7680.
    size_t permanent = std::min(c.sendLimit, c.writeLimit) - 512;
    EXPECT_EQ(tuzWsStreamWriteLimit(ws), permanent);

    std::string data = pattern(1000), ctl = pattern(125);
    size_t accepted = 0;
    worker([&] {
        // Larger than anything the stream could ever send: refused, not AGAIN.
        std::string whole = pattern(permanent - 1);
        EXPECT_EQ(tuzWsStreamBinary(ws, bv(whole)), XNET_RESULT_ERROR);
        expectError({XERR_RANGE, kDomain, XWS_STREAM_ERROR_LIMIT, "send-websocket-message",
                     "WebSocket message exceeds its permanent send capacity"});
        xnetresult r = XNET_RESULT_OK;
        // The cap ends the loop even if the stream were to accept data without limit; the check
        // for AGAIN after it would then fail.
        while (accepted < 100000 && (r = tuzWsStreamBinary(ws, bv(data))) == XNET_RESULT_OK)
            accepted++;
        EXPECT_EQ(r, XNET_RESULT_AGAIN);
        EXPECT_EQ(tuzWsStreamBinary(ws, bv(data)), XNET_RESULT_AGAIN);
        ptr taken = tuzMalloc(data.size());
        memcpy(taken, data.data(), data.size());
        EXPECT_EQ(tuzWsStreamBinaryTake(ws, taken, data.size()), XNET_RESULT_AGAIN);
        tuzFree(taken); // refused: still ours
        // A data frame here costs 1000 + 4 = 1004 bytes, so after AGAIN there must be room for
        // less than one of them.
        EXPECT_LT(tuzWsStreamWritable(ws), 1004u);
        // Data has just been refused, yet two control frames of 127 bytes each must still be
        // accepted.
        EXPECT_EQ(tuzWsStreamPing(ws, bv(ctl)), XNET_RESULT_OK);
        EXPECT_EQ(tuzWsStreamPong(ws, bv(ctl)), XNET_RESULT_OK);
    });
    EXPECT_GT(accepted, 0u);
    // Two more data sends were refused after the first AGAIN, and they must not have reported
    // backpressure again.
    EXPECT_EQ(events.count("backpressure"), 1u);

    // The peer takes everything: 1004 bytes per data frame, 127 per control.
    size_t expected = accepted * 1004 + 2 * 127;
    EXPECT_EQ(peerRead(expected).size(), expected);
    EXPECT_TRUE(events.waitFor("drain"));
    std::vector<std::string> flow = events.flow();
    // Drain is the last event expected, so once waitFor has seen it the log can be compared as a
    // whole, order included.
    EXPECT_EQ(flow, (std::vector<std::string>{"backpressure", "writable", "drain"}));
    EXPECT_EQ(tuzWsStreamPending(ws), 0u);
    EXPECT_EQ(tuzWsStreamWritable(ws), permanent);
    // The stream has to be usable again, not just report free room.
    EXPECT_EQ(onWorker([&] { return tuzWsStreamBinary(ws, bv(data)); }), XNET_RESULT_OK);
}

// The first set is bounded by the WebSocket SendLimit, the second by the TCP WriteLimit; the other
// limit is generous in each, so only one can be the cause.
INSTANTIATE_TEST_SUITE_P(Limits, WsSendBudgets,
                         ::testing::Values(BudgetCase{"SendLimit", 8192, 4 * kMiB},
                                           BudgetCase{"TcpWriteLimit", kMiB, 8192}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WsSendTest, PermanentBudgetEdgeOfTheDefaults)
{
    xwsstreamconfig config = wsConfig(XWS_ROLE_SERVER, kMiB);
    open(config);
    EXPECT_EQ(tuzWsStreamWriteLimit(ws), 1048064u);
    // The budget is 1048576 - 512 = 1048064. A frame of this size has a ten-byte head, so 1048054
    // is the largest payload that fits and 1048055 is one too many.
    std::string fits = pattern(1048054), over = pattern(1048055);
    EXPECT_EQ(onWorker([&] { return tuzWsStreamBinary(ws, bv(over)); }), XNET_RESULT_ERROR);
    EXPECT_EQ(lastError, "WebSocket message exceeds its permanent send capacity");
    EXPECT_EQ(onWorker([&] { return tuzWsStreamBinary(ws, bv(fits)); }), XNET_RESULT_OK) << lastError;
    Frame f = peerFrame();
    EXPECT_EQ(f.headSize + f.payload.size(), 1048064u);
}

/* ---- wrong calls ---- */

TEST_F(WsSendTest, ForeignThreadsAreRefused)
{
    open(wsConfig(XWS_ROLE_SERVER));
    xnetbytes *block = tuzNetBytesCopy("abc", 3);
    uint8_t owned[4] = {1, 2, 3, 4};
    // The context is null although release writes through it, so the test relies on refused sends
    // leaving the reference alone. Ownership stays with the caller.
    xnetref ref = {owned, 4, Released::release, nullptr};
    struct Case {
        const char *tag;
        std::function<xnetresult()> send;
    } cases[] = {
        {"send-websocket-message", [&] { return tuzWsStreamBinary(ws, bv("x")); }},
        {"send-websocket-message", [&] { return tuzWsStreamText(ws, sv("x")); }},
        {"send-websocket-message", [&] { return tuzWsStreamSendCompressed(ws, XWS_OPCODE_TEXT, bv("x")); }},
        {"send-websocket-ref", [&] { return tuzWsStreamBinaryRef(ws, &ref); }},
        {"send-websocket-bytes", [&] { return tuzWsStreamSendBytes(ws, XWS_OPCODE_BINARY, block, 0, 3); }},
        {"send-websocket-ping", [&] { return tuzWsStreamPing(ws, bv("x")); }},
        {"send-websocket-pong", [&] { return tuzWsStreamPong(ws, bv("x")); }},
    };
    // These calls are made directly on the test thread, so their errors are also found there,
    // without going through worker.
    for (const Case &c : cases) {
        EXPECT_EQ(c.send(), XNET_RESULT_ERROR) << c.tag;
        expectError({XERR_STATE, kDomain, XWS_STREAM_ERROR_STATE, c.tag,
                     "WebSocket connection operation requires its network worker"});
    }
    tuzNetBytesDestroy(block);
    // The budget queries answer from anywhere.
    EXPECT_EQ(tuzWsStreamWriteLimit(ws), 4 * kMiB - 512);
    // The full 4193792 bytes are still free, so none of the refused sends above has used up any
    // budget.
    EXPECT_EQ(tuzWsStreamWritable(ws), 4 * kMiB - 512);
}

TEST_F(WsSendTest, RefusedArgumentsSendNothing)
{
    xwsstreamconfig config = wsConfig(XWS_ROLE_SERVER);
    config.MessageLimit = 1000;
    open(config);
    // Six bytes, so the range of the last case, offset 4 and size 3, ends one byte past the block.
    xnetbytes *block = tuzNetBytesCopy("abcdef", 6);
    uint8_t owned[4] = {1, 2, 3, 4};
    std::string big = pattern(1001), ping = pattern(126);
    // A null tag means that only the error kind is compared. The opcode 0x101 has the Text opcode
    // in its low byte, so it is refused only if the whole value is checked before narrowing. The
    // text "ok" followed by c3 ends in the middle of a two-byte UTF-8 sequence.
    struct Case {
        xerrkind kind;
        int32_t code;
        const char *tag, *message;
        std::function<xnetresult()> send;
    } cases[] = {
        {XERR_ARGUMENT, XWS_STREAM_ERROR_ARGUMENT, "send-websocket-message",
         "WebSocket message opcode must be Text or Binary",
         [&] { return tuzWsStreamSend(ws, XWS_OPCODE_PING, bv("x")); }},
        {XERR_ARGUMENT, XWS_STREAM_ERROR_ARGUMENT, "send-websocket-message",
         "WebSocket message opcode must be Text or Binary",
         [&] { return tuzWsStreamSend(ws, xwsopcode(0x101), bv("x")); }},
        {XERR_RANGE, XWS_STREAM_ERROR_LIMIT, "send-websocket-message",
         "WebSocket message exceeds its configured limit", [&] { return tuzWsStreamBinary(ws, bv(big)); }},
        {XERR_VALUE, XWS_STREAM_ERROR_MESSAGE, "send-websocket-message", "WebSocket text message is not valid UTF-8",
         [&] { return tuzWsStreamText(ws, sv("ok\xc3")); }},
        {XERR_RANGE, XWS_STREAM_ERROR_LIMIT, "send-websocket-frame", "WebSocket control payload exceeds 125 bytes",
         [&] { return tuzWsStreamPing(ws, bv(ping)); }},
        {XERR_ARGUMENT, XWS_STREAM_ERROR_ARGUMENT, "send-websocket-ref",
         "WebSocket reference is incomplete, empty, or overlaps its connection",
         [&] {
             xnetref ref = {owned, 4, nullptr, nullptr};
             return tuzWsStreamBinaryRef(ws, &ref);
         }},
        {XERR_ARGUMENT, XWS_STREAM_ERROR_ARGUMENT, "send-websocket-ref",
         "WebSocket reference is incomplete, empty, or overlaps its connection",
         [&] {
             xnetref ref = {owned, 0, Released::release, nullptr};
             return tuzWsStreamBinaryRef(ws, &ref);
         }},
        {XERR_ARGUMENT, XWS_STREAM_ERROR_ARGUMENT, "send-websocket-ref",
         "WebSocket connection or reference range is invalid",
         [&] { return tuzWsStreamBinaryRef(ws, nullptr); }},
        {XERR_RANGE, 0, nullptr, nullptr,
         [&] { return tuzWsStreamSendBytes(ws, XWS_OPCODE_BINARY, block, 4, 3); }},
    };
    for (const Case &c : cases) {
        // Each case runs on the worker. From the test thread it would be refused for its thread,
        // and the argument check would not be what is tested.
        worker([&] {
            EXPECT_EQ(c.send(), XNET_RESULT_ERROR) << (c.message ? c.message : "range");
            if (c.tag)
                expectError({c.kind, kDomain, c.code, c.tag, c.message});
            else
                expectError({c.kind});
        });
    }
    tuzNetBytesDestroy(block);
    // Nothing reached the peer: the next frame is the first it sees.
    EXPECT_EQ(onWorker([&] { return tuzWsStreamText(ws, sv("end")); }), XNET_RESULT_OK);
    EXPECT_EQ(peerFrame().payload, "end");
}

// Once this side's Close went out (CLOSING) or the transport closed
// (CLOSED), every send form answers CLOSED and sends nothing.
TEST_F(WsSendTest, SendsAfterCloseReturnClosed)
{
    for (bool transportGone : {false, true}) {
        SCOPED_TRACE(transportGone ? "transport closed" : "Close sent");
        open(wsConfig(XWS_ROLE_SERVER));
        if (transportGone) {
            close(peer);
            // Tells finish that the descriptor is closed already.
            peer = -1;
            ASSERT_TRUE(events.waitFor("close"));
            EXPECT_EQ(tuzWsStreamState(ws), XWS_STREAM_CLOSED);
        } else {
            EXPECT_EQ(onWorker([&] { return tuzWsStreamClose(ws, 1000, sv("bye")); }), XNET_RESULT_OK) << lastError;
            // The peer has not answered the Close, so the stream is still waiting and cannot be
            // CLOSED yet.
            EXPECT_EQ(tuzWsStreamState(ws), XWS_STREAM_CLOSING);
        }
        xnetbytes *block = tuzNetBytesCopy("abc", 3);
        uint8_t owned[3] = {1, 2, 3};
        xnetref ref = {owned, 3, Released::release, nullptr};
        worker([&] {
            EXPECT_EQ(tuzWsStreamBinary(ws, bv("x")), XNET_RESULT_CLOSED);
            EXPECT_EQ(tuzWsStreamPing(ws, bv("x")), XNET_RESULT_CLOSED);
            EXPECT_EQ(tuzWsStreamPong(ws, bv("x")), XNET_RESULT_CLOSED);
            EXPECT_EQ(tuzWsStreamSendBytes(ws, XWS_OPCODE_BINARY, block, 0, 0), XNET_RESULT_CLOSED);
            EXPECT_EQ(tuzWsStreamBinaryRef(ws, &ref), XNET_RESULT_CLOSED);
            // Compression was not negotiated here, which on an open stream is an error. The closed
            // state must take precedence over that check.
            EXPECT_EQ(tuzWsStreamTextCompressed(ws, sv("x")), XNET_RESULT_CLOSED);
        });
        EXPECT_EQ(tuzWsStreamWritable(ws), 0u);
        tuzNetBytesDestroy(block);
        if (!transportGone) {
            Frame f = peerFrame(); // the Close, and nothing after it
            EXPECT_EQ(f.opcode(), XWS_OPCODE_CLOSE);
            // The payload starts with the status code in network byte order: 03 e8 is 1000. The
            // literal is split because the b of "bye" is a hex digit and would otherwise become
            // part of the escape.
            EXPECT_EQ(f.payload, std::string("\x03\xe8" "bye", 5));
        }
        // Tears down within the loop, so the second pass opens a new connection with an empty
        // event log.
        finish();
    }
}

/* ---- over TLS ---- */

// Frames from a byte string, unmasked.
std::vector<Frame> framesOf(const std::string &wire)
{
    std::vector<Frame> out;
    size_t at = 0;
    // Walks the bytes frame by frame and expects whole frames, so the caller must wait for the
    // complete byte count first. Only the two fixed head bytes are checked for here; the extended
    // length and key are read without a further check.
    while (at + 2 <= wire.size()) {
        Frame f;
        f.first = uint8_t(wire[at]);
        f.masked = uint8_t(wire[at + 1]) & 0x80;
        uint64_t n = uint8_t(wire[at + 1]) & 0x7f;
        size_t head = 2;
        if (n >= 126) {
            size_t k = n == 126 ? 2 : 8;
            n = 0;
            for (size_t i = 0; i < k; ++i)
                n = (n << 8) | uint8_t(wire[at + 2 + i]);
            head += k;
        }
        if (f.masked) {
            memcpy(f.key, wire.data() + at + head, 4);
            head += 4;
        }
        f.headSize = head;
        f.payload = wire.substr(at + head, size_t(n));
        for (size_t i = 0; f.masked && i < f.payload.size(); ++i)
            f.payload[i] = char(uint8_t(f.payload[i]) ^ f.key[i % 4]);
        at += head + size_t(n);
        out.push_back(f);
    }
    return out;
}

// A frame larger than the TLS session takes at once leaves its rest queued;
// later messages wait behind it in order, and Drain comes once, when the
// queue and the TLS stream are both empty.
TEST(WsSendTls, PartlyTakenFramesQueueInOrder)
{
    xnetengine *engine = startEngine(1);
    {
        // The server only collects what it receives, since echoed frames would add traffic in the
        // other direction. The enclosing block destroys it before the engine goes.
        stream_harness::Server server(engine, [](stream_harness::Conn &c) { c.echo = false; });
        xtlsclientconfig tls = stream_harness::clientConfig();
        std::latch opened(1);
        xtlsstreamevents e = {};
        e.Open = [](xtlsstream *, ptr d) { static_cast<std::latch *>(d)->count_down(); };
        xnetaddr address = {};
        tuzNetAddrLoopback(&address, 4, server.port);
        xtlsstream *stream = tuzTlsStreamConnect(engine, &address, 0, nullptr, &tls, nullptr, &e, &opened);
        ASSERT_NE(stream, nullptr) << tuzErrorMessage(tuzGetError());
        opened.wait();

        Events events;
        xwsstreamevents table = Events::table();
        xwsstreamconfig config = wsConfig(XWS_ROLE_CLIENT, 8 * kMiB);
        xwsstream *ws = nullptr;
        // The first message is far larger than the session takes at once, and the short ones
        // behind it would show up early if anything could overtake the queue. All four together
        // stay well below the 8 MiB send limit, so each send is accepted.
        std::vector<std::string> messages = {pattern(kMiB, 5), "first", pattern(70000, 6), "second"};
        size_t pendingAfter = 0;
        // All sends happen in one call on the worker, so its event loop cannot flush the queue in
        // between, and the pending figure shows what the first frame left behind.
        runOn(engine, 0, [&](xnetworker *) {
            ws = tuzWsStreamAttachTls(stream, 0, &config, &table, &events);
            ASSERT_NE(ws, nullptr) << tuzErrorMessage(tuzGetError());
            for (const std::string &m : messages)
                EXPECT_EQ(tuzWsStreamBinary(ws, bv(m)), XNET_RESULT_OK) << tuzErrorMessage(tuzGetError());
            pendingAfter = tuzWsStreamPending(ws);
        });
        ASSERT_NE(ws, nullptr);
        EXPECT_GT(pendingAfter, kMiB / 2);
        // Over TLS a frame costs its bytes plus one record overhead per 16384.
        size_t required = 0;
        EXPECT_TRUE(tuzWsStreamSendSize(ws, 16384 - 6, &required));
        EXPECT_GT(required, 16384u);

        ASSERT_TRUE(events.waitFor("drain"));
        EXPECT_EQ(tuzWsStreamPending(ws), 0u);
        stream_harness::Conn &peer = server.at(0);
        size_t total = 0;
        for (const std::string &m : messages)
            total += m.size() + (m.size() < 126 ? 6 : m.size() <= 65535 ? 8 : 14);
        ASSERT_TRUE(peer.waitReceived(total));
        std::vector<Frame> frames = framesOf(peer.text());
        // Must stop the test on a mismatch, because the loop below indexes frames by message.
        ASSERT_EQ(frames.size(), messages.size());
        for (size_t i = 0; i < messages.size(); ++i)
            EXPECT_TRUE(frames[i].masked && frames[i].fin() && frames[i].payload == messages[i]) << i;
        // Four messages but one drain: the queue did not become empty between them.
        EXPECT_EQ(events.count("drain"), 1u);

        // The engine can go once the TCP stream under the TLS stream retired.
        xnetstream *tcp = tuzNetStreamRef(tuzTlsStreamTransport(stream));
        tuzWsStreamAbort(ws);
        EXPECT_TRUE(events.waitFor("close"));
        tuzWsStreamDestroy(ws); // the TLS stream's reference went with the attachment
        EXPECT_EQ(tuzNetStreamWaitRetired(tcp, 30000), XWAIT_OK);
        tuzNetStreamDestroy(tcp);
    }
    EXPECT_TRUE(tuzNetEngineDestroy(engine)) << tuzErrorMessage(tuzGetError());
}

}  // namespace
