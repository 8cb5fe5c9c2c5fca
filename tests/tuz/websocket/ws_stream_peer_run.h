// The peer runs of the WebSocket stream tests: one connection from a plain
// or TLS transport through the opening handshake (run here with the wire
// layer) to a stream that echoes every message, with python3 websockets or
// autobahn (ws_stream_peers.py) on the other end. A run checks the peer's
// report and the stream's final report; owned runs attach in owned mode
// (over an owned TLS stream for TLS) and check that the data is dropped once.
#ifndef TUZ_TESTS_WS_STREAM_PEER_RUN_H
#define TUZ_TESTS_WS_STREAM_PEER_RUN_H

#include <tuz/http1_net.h>
#include <tuz/websocket_stream.h>

#include <atomic>
#include <memory>

#include "tuz/peer_util.h"
#include "tuz/tls/stream_harness.h"
#include "tuz/websocket/ws_stream_harness.h"

namespace ws_peers {

using ws_harness::Bytes;
using ws_harness::errorText;
using ws_harness::Log;
using ws_harness::OwnedLog;

// The path is built from the source directory macro, so the script is found whatever directory the
// test runs in.
inline std::string peerScript() { return std::string(NUVO_SOURCE_DIR) + "/tests/tuz/websocket/ws_stream_peers.py"; }

// The view borrows the string's bytes. A temporary such as sv("GET") lives to the end of the full
// expression, which is long enough for a call argument but not for a stored view.
inline xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }

// One connection from the plain or TLS transport through the upgrade to
// the echoing stream. Worker-side until `ws` is published.
struct Conn {
    xwsrole role = XWS_ROLE_CLIENT;
    bool buffered = false; // attach with an initial chain instead of a prefix
    bool deflate = false;
    uint16_t port = 0;
    // Only one of tcp and tls is set in a run; the code below tests tcp to choose between the two
    // transport APIs.
    xnetstream *tcp = nullptr;
    xtlsstream *tls = nullptr;
    // Kept from sendRequest so that negotiate can check the server's answer against the key that
    // was sent.
    std::string key;
    bool owned = false; // owned attach (over an owned TLS stream)
    // Private copy of the transport's unread bytes. For buffered and owned attaches it becomes the
    // initial chain once the HTTP head is cut off.
    xnetbuf head{};
    OwnedLog log;
    // Starts at 1 for the test itself. The owned accept adds one and the policy's Drop takes it
    // away, so a finished run is back at 1.
    std::atomic<int32_t> tlsRefs{1}; // the owned TLS stream's data reference
    std::mutex m;
    std::condition_variable cv;
    xwsstream *ws = nullptr;
    bool done = false;     // under m
    // Set before any attach or failure report, so later Read and Close events cannot start a
    // second handshake or overwrite the result.
    bool upgraded = false; // worker only
    std::string failure;
    int sendFailures = 0;

    Conn()
    {
        tuzNetBufInit(&head, nullptr);
        log.onEnd = [this](xwsstream *s, Log::Message &msg) { echo(s, msg); };
        log.onPong = [this](xwsstream *s, const Bytes &b) {
            // Second half of the Ping check: echo answers "ping-me" with a Ping carrying "hello",
            // and its Pong is turned into a text message the peer can see.
            if (ws_harness::text(b) == "hello")
                check(tuzWsStreamText(s, sv("pong:hello")));
        };
    }
    ~Conn()
    {
        // The events write into log, a member of this object, so the stream must have reported its
        // close before the members go. ws is null when the attach failed or ownedEnd has already
        // let the stream go.
        if (ws) {
            tuzWsStreamAbort(ws);
            log.waitClosed();
            tuzWsStreamDestroy(ws);
        }
        tuzNetBufClear(&head);
    }
    // Failures inside callbacks are only counted here; run checks the count after the close, when
    // it can also print the last error text.
    void check(xnetresult r)
    {
        if (r != XNET_RESULT_OK) {
            std::lock_guard<std::mutex> lock(m);
            sendFailures++;
            failure = errorText();
        }
    }
    // Two text messages are commands: "ping-me" sends a Ping and "close-me" starts the close with
    // code 4002. Everything else goes back with the same opcode and bytes, so the peer can compare
    // it with what it sent.
    void echo(xwsstream *s, const Log::Message &msg)
    {
        std::string t = ws_harness::text(msg.data);
        if (msg.opcode == XWS_OPCODE_TEXT && t == "ping-me") {
            check(tuzWsStreamPing(s, xbytesview{(const uint8_t *)"hello", 5}));
        } else if (msg.opcode == XWS_OPCODE_TEXT && t == "close-me") {
            check(tuzWsStreamClose(s, 4002, sv("stream done")));
        } else {
            xbytesview v{msg.data.data(), msg.data.size()};
            xwsopcode op = xwsopcode(msg.opcode);
            check(deflate ? tuzWsStreamSendCompressed(s, op, v) : tuzWsStreamSend(s, op, v));
        }
    }
    // Publishes the outcome of the handshake: a stream, or null and the reason. done is separate
    // from ws so that a failure wakes waitAttached at once instead of leaving it to time out.
    void finish(xwsstream *s, const std::string &why)
    {
        std::lock_guard<std::mutex> lock(m);
        ws = s;
        done = true;
        failure = why;
        cv.notify_all();
    }
    // False covers both a reported failure and a timeout; after a timeout done is still false.
    bool waitAttached(int seconds = 20)
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; });
        return ws != nullptr;
    }

    // ---- the handshake, on the worker ----

    void sendBytes(const std::string &bytes)
    {
        if (tcp) {
            tuzNetStreamSend(tcp, bytes.data(), bytes.size());
        } else {
            size_t written = 0;
            tuzTlsStreamSend(tls, bytes.data(), bytes.size(), &written);
        }
    }
    // Runs in the transport's Open event, for the client role only. A failed ASSERT returns from
    // this function alone, so the run then ends through a Close event or the timeout in
    // waitAttached.
    void sendRequest()
    {
        char k[XWS_KEY_CAPACITY];
        ASSERT_TRUE(tuzWsKeyGenerate(k, sizeof k));
        key = k;
        char offer[XWS_DEFLATE_MAX_SIZE];
        size_t offerSize = 0;
        // Without deflate offerSize stays 0, so the upgrade fields get an empty extension view and
        // the unfilled offer array is not read.
        if (deflate) {
            xwsdeflate d;
            tuzWsDeflateInit(&d);
            // These flags must match the ones negotiate sets for the client, because the response
            // is judged against what was offered.
            d.Flags = XWS_DEFLATE_CLIENT_MAX_WINDOW | XWS_DEFLATE_CLIENT_MAX_WINDOW_ANY;
            ASSERT_TRUE(tuzWsDeflateOfferWrite(&d, offer, sizeof offer, &offerSize));
        }
        std::string host = "localhost:" + std::to_string(port);
        rimofield fields[XWS_UPGRADE_REQUEST_FIELDS_MAX];
        size_t count = 0;
        ASSERT_TRUE(tuzWsUpgradeRequestFields(sv(host), sv(key), xstrview{nullptr, 0}, xstrview{offer, offerSize},
                                              fields, XWS_UPGRADE_REQUEST_FIELDS_MAX, &count));
        char out[1024];
        size_t size = 0;
        ASSERT_TRUE(tuzHttp1RequestWrite(sv("GET"), sv("/chat"), RIMO_VERSION_1_1, fields, count, out, sizeof out,
                                         &size));
        sendBytes(std::string(out, size));
    }
    // The head's checks and the 101 for a server; the stream configuration.
    bool negotiate(const rimo1head &h, xwsstreamconfig &config)
    {
        xwsupgrade up;
        if (role == XWS_ROLE_CLIENT) {
            xwsupgradeclientconfig c;
            tuzWsUpgradeClientConfigInit(&c);
            c.EnableDeflate = deflate;
            c.Deflate.Flags = XWS_DEFLATE_CLIENT_MAX_WINDOW | XWS_DEFLATE_CLIENT_MAX_WINDOW_ANY;
            if (!tuzWsUpgradeResponseCheck(&h, sv(key), &c, &up))
                return false;
        } else {
            xwsupgradeserverconfig c;
            tuzWsUpgradeServerConfigInit(&c);
            c.EnableDeflate = deflate;
            if (!tuzWsUpgradeRequestCheck(&h, &c, &up))
                return false;
            rimofield fields[XWS_UPGRADE_RESPONSE_FIELDS_MAX];
            size_t count = 0;
            char out[1024];
            size_t size = 0;
            if (!tuzWsUpgradeResponseFields(xstrview{up.Accept, XWS_ACCEPT_SIZE}, up.Protocol,
                                            xstrview{up.Extensions, up.ExtensionSize}, fields,
                                            XWS_UPGRADE_RESPONSE_FIELDS_MAX, &count) ||
                !tuzHttp1ResponseWrite(RIMO_VERSION_1_1, 101, sv("Switching Protocols"), fields, count, out,
                                       sizeof out, &size))
                return false;
            // The 101 is sent before the stream is attached, so it goes out ahead of any frame the
            // stream writes.
            sendBytes(std::string(out, size));
        }
        if (!tuzWsUpgradeStreamConfig(&config, role, &up))
            return false;
        // Catches a peer that silently declined or added compression; without this the run would
        // pass while testing the wrong mode.
        EXPECT_EQ(config.DeflateEnabled, deflate);
        // Messages and frames may reach 2 MiB and queued sends 4 MiB, below the 8 MiB WriteLimit
        // that the listener and the dial give the TCP transport.
        config.MessageLimit = config.FrameLimit = 2 << 20;
        config.SendLimit = 4 << 20;
        return true;
    }
    // Read before the attach: the head from a copy of the transport's bytes.
    void onRead(const xnetbuf *buffer)
    {
        if (upgraded)
            return;
        // Nothing is consumed from the transport until the head is complete, so each event shows
        // the earlier bytes again. The copy is therefore rebuilt, not extended: after reads of 100
        // and then 50 more bytes, the second call parses 150 from the start.
        tuzNetBufClear(&head);
        tuzNetBufInit(&head, nullptr);
        std::string copy(buffer->Size, '\0');
        tuzNetBufPeek(buffer, 0, copy.data(), copy.size());
        tuzNetBufAppend(&head, copy.data(), copy.size());
        rimofield fields[32];
        rimo1head h;
        tuzHttp1HeadInit(&h, fields, 32);
        rimo1errorinfo e{};
        rimo1status status = role == XWS_ROLE_CLIENT ? tuzHttp1ResponseParseBuffer(&head, &h, nullptr, &e)
                                                      : tuzHttp1RequestParseBuffer(&head, &h, nullptr, &e);
        // An incomplete head leaves the transport untouched and upgraded false, so the next Read
        // tries again.
        if (status == RIMO1_MORE)
            return;
        xwsstreamconfig config;
        if (status != RIMO1_READY || !negotiate(h, config)) {
            upgraded = true;
            return finish(nullptr, "handshake: " + errorText());
        }
        // Frames may follow the head in the same read. With a head of 200 bytes and 30 bytes of
        // frames, headSize is 200 and total is 230; those 30 bytes must reach the stream whichever
        // way it is attached.
        size_t headSize = h.Bytes, total = copy.size();
        xwsstreamevents events = Log::table();
        upgraded = true;
        xwsstream *s;
        if (owned) {
            // The owned attach has no prefix argument, so the head is cut from the copy, all bytes
            // are consumed from the transport, and the rest of the copy is handed over as the
            // initial chain.
            tuzNetBufConsume(&head, headSize);
            EXPECT_TRUE(tcp ? tuzNetStreamConsume(tcp, total) == total : tuzTlsStreamConsume(tls, total));
            // config is a local, while the TLS attach runs in a later posted call, so the settings
            // are saved in the object.
            ownedConfig = config;
            if (tcp)
                return attachOwned();
            // A TLS stream takes its owned binding outside its own callbacks.
            xnetworker *w = tuzNetStreamWorker(tuzTlsStreamTransport(tls));
            // The post goes to the transport's own worker, so the attach still runs on the thread
            // that serves this connection.
            bool posted = tuzNetEnginePost(
                tuzNetWorkerEngine(w), tuzNetWorkerIndex(w),
                [](xnetworker *, ptr d) { static_cast<Conn *>(d)->attachOwned(); }, this);
            // No later call would report a result if the post failed, so the waiting test is told
            // here.
            if (!posted)
                finish(nullptr, "post: " + errorText());
            return;
        }
        // The prefix attach leaves the bytes in the transport and passes headSize as the part to
        // skip. The buffered attach empties the transport and passes the remaining copy instead.
        if (!buffered) {
            s = tcp ? tuzWsStreamAttach(tcp, headSize, &config, &events, &log)
                    : tuzWsStreamAttachTls(tls, headSize, &config, &events, &log);
        } else {
            tuzNetBufConsume(&head, headSize);
            bool taken = tcp ? tuzNetStreamConsume(tcp, total) == total : tuzTlsStreamConsume(tls, total);
            EXPECT_TRUE(taken);
            s = tcp ? tuzWsStreamAttachBuffered(tcp, &head, &config, &events, &log)
                    : tuzWsStreamAttachTlsBuffered(tls, &head, &config, &events, &log);
        }
        finish(s, s ? "" : "attach: " + errorText());
    }

    xwsstreamconfig ownedConfig;
    void attachOwned()
    {
        // Counted before the call, so the count already covers the stream if it uses or drops the
        // data during the attach. A failed attach takes nothing, hence the decrement below.
        log.refs++; // the reference the stream takes
        xwsstream *s = tcp ? tuzWsStreamAttachOwnedV1(tcp, &head, &ownedConfig, log.data(), OwnedLog::policy())
                           : tuzWsStreamAttachTlsOwnedV1(tls, &head, &ownedConfig, log.data(), OwnedLog::policy());
        if (!s)
            log.refs--;
        finish(s, s ? "" : "owned attach: " + errorText());
    }
    // The owned TLS stream's record: the connection's events, counted by
    // tlsRefs.
    static const xtlsstreamownershipv1 *tlsPolicy()
    {
        // Count reports tlsRefs and fails at zero, when no reference is left to describe. Trace
        // visits nothing and still reports success.
        static constexpr tuzownershipops ops = {
            .Count =
                [](const void *d, size_t *n) {
                    *n = size_t(static_cast<const Conn *>(d)->tlsRefs.load());
                    return *n > 0;
                },
            .Trace = [](const void *, tuzownershipvisitor, ptr) { return true; },
        };
        static const xtlsstreamownershipv1 p = {
            .size = sizeof(xtlsstreamownershipv1),
            .Events = tlsEvents(),
            .Drop = [](ptr d) { static_cast<Conn *>(d)->tlsRefs--; },
            .Ops = &ops,
        };
        return &p;
    }

    // Shared by the dial and the listener; the listener clears Open, since only a client sends a
    // request.
    static xnetstreamevents tcpEvents()
    {
        xnetstreamevents e = {};
        // The dial's events may run before the dial returned its stream.
        e.Open = [](xnetstream *t, ptr d) {
            auto *c = static_cast<Conn *>(d);
            c->tcp = t;
            c->sendRequest();
        };
        e.Read = [](xnetstream *, const xnetbuf *b, ptr d) { static_cast<Conn *>(d)->onRead(b); };
        e.Close = [](xnetstream *, xnetresult, const xerror *, ptr d) {
            auto *c = static_cast<Conn *>(d);
            // A connection lost during the handshake would otherwise leave the test waiting for
            // the full timeout. After the upgrade the result has been reported or is on its way.
            if (!c->upgraded)
                c->finish(nullptr, "closed before the upgrade");
        };
        return e;
    }
    static xtlsstreamevents tlsEvents()
    {
        xtlsstreamevents e = {};
        e.Open = [](xtlsstream *t, ptr d) {
            auto *c = static_cast<Conn *>(d);
            c->tls = t;
            // Unlike the TCP table, this one keeps Open for both roles, so the role is checked
            // before a request is sent.
            if (c->role == XWS_ROLE_CLIENT)
                c->sendRequest();
        };
        e.Read = [](xtlsstream *, const xnetbuf *b, ptr d) { static_cast<Conn *>(d)->onRead(b); };
        e.Close = [](xtlsstream *, xnetresult, const xerror *, ptr d) {
            auto *c = static_cast<Conn *>(d);
            if (!c->upgraded)
                c->finish(nullptr, "closed before the upgrade");
        };
        return e;
    }
};

// One stream's side of a run: the listener or the dial, the upgrade, the
// peer's report and the stream's final report.
struct Plan {
    // Passed to the script to choose the peer library; it also decides whether run looks for the
    // fragmented message.
    const char *impl = "websockets";
    xwsrole role = XWS_ROLE_CLIENT;
    bool tls = false;
    bool buffered = false;
    const char *deflate = ""; // the peer's parameters; empty: no deflate
    // The stream sends the first Close, with code 4002, instead of the peer with 4001.
    bool remoteClose = false;
    bool big = false;
    bool owned = false;
};

// Accepts one connection for a server run and hands it to conn, which it borrows and which must
// outlive it. The TLS configuration is a member because accepts happen after the constructor has
// returned.
struct Listener {
    xnetlistener *listener = nullptr;
    uint16_t port = 0;
    Conn *conn;
    bool tls;
    xtlsserverconfig tlsConfig;
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;

    Listener(xnetengine *engine, Conn *c, bool useTls) : conn(c), tls(useTls)
    {
        if (tls)
            tlsConfig = stream_harness::serverConfig();
        xnetlistenconfig lc = loopbackListenConfig();
        lc.Stream.WriteLimit = 8 << 20;
        xnetlistenerevents events = {};
        events.Accept = [](xnetlistener *, xnetstream *transport, ptr d) {
            auto *self = static_cast<Listener *>(d);
            Conn *c = self->conn;
            // tcp and tls are not reset, so a second connection is refused for the listener's
            // whole life.
            if (c->tcp || c->tls)
                return false;
            if (!self->tls) {
                xnetstreamevents e = Conn::tcpEvents();
                // The transport is already known here, and the Open handler would send a client's
                // upgrade request from the server side.
                e.Open = nullptr;
                c->tcp = transport;
                return tuzNetStreamSetEvents(transport, &e, c);
            }
            xtlsstreamevents e = Conn::tlsEvents();
            if (c->owned) {
                // Same order as in attachOwned: count first, give back on failure. The events
                // reach the stream through tlsPolicy, not through e.
                c->tlsRefs++; // the reference the TLS stream takes
                bool ok = tuzTlsStreamAcceptOwnedV1(transport, &self->tlsConfig, nullptr, c, Conn::tlsPolicy(), &c->tls);
                if (!ok)
                    c->tlsRefs--;
                return ok;
            }
            return tuzTlsStreamAccept(transport, &self->tlsConfig, nullptr, &e, c, &c->tls);
        };
        events.Close = [](xnetlistener *, ptr d) {
            auto *self = static_cast<Listener *>(d);
            std::lock_guard<std::mutex> lock(self->m);
            self->closed = true;
            self->cv.notify_all();
        };
        listener = tuzNetListen(engine, &lc, &events, nullptr, this);
        EXPECT_NE(listener, nullptr) << errorText();
        xnetaddr local;
        // The port is read back from the bound listener and passed to the peer on its command
        // line.
        if (listener && tuzNetListenerLocal(listener, &local))
            port = local.Port;
    }
    ~Listener()
    {
        if (!listener)
            return;
        tuzNetListenerClose(listener);
        {
            std::unique_lock<std::mutex> lock(m);
            // The Close event locks this object's mutex on a worker, so the destructor waits for
            // it before the members are destroyed.
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return closed; });
        }
        tuzNetListenerDestroy(listener);
    }
};

class PeerRun : public ::testing::Test {
protected:
    void SetUp() override { engine = startEngine(1); }
    void TearDown() override
    {
        // A closed transport leaves the engine on a later worker turn.
        xnetenginestats st;
        // The engine is destroyed only after its live objects have reached zero, so a leaked
        // stream shows up here as a failure.
        EXPECT_TRUE(eventually([&] { return tuzNetEngineStats(engine, &st) && st.LiveObjects == 0; }));
        EXPECT_TRUE(tuzNetEngineDestroy(engine)) << errorText();
        tuzClearError();
    }

    // The peer plays the opposite role. It is given a port only when it is the client; as a server
    // it chooses one and prints it.
    std::vector<std::string> peerArgs(const Plan &r, uint16_t port)
    {
        auto &mat = stream_harness::material();
        std::vector<std::string> argv{NUVO_PYTHON, peerScript(), r.impl,
                                      r.role == XWS_ROLE_CLIENT ? "server" : "client"};
        if (r.role == XWS_ROLE_SERVER)
            argv.push_back(std::to_string(port));
        if (r.tls)
            argv.insert(argv.end(), {"--tls", mat.path("server.pem"), mat.path("server.key"), mat.path("ca.pem")});
        if (*r.deflate)
            argv.insert(argv.end(), {"--deflate", r.deflate});
        if (r.remoteClose)
            argv.insert(argv.end(), {"--close", "remote"});
        if (r.big)
            argv.push_back("--big");
        return argv;
    }

    // Starts the peer and the transport in the order the role needs, waits for the attach, lets
    // the peer do its checks, then compares the stream's close report with the plan.
    void run(const Plan &r)
    {
        SCOPED_TRACE(std::string(r.impl) + (r.role == XWS_ROLE_CLIENT ? " server" : " client") + (r.tls ? " tls" : "") +
                     (r.buffered ? " buffered" : " prefix") + " deflate=" + r.deflate +
                     (r.remoteClose ? " stream closes" : " peer closes"));
        Conn c;
        c.role = r.role;
        c.buffered = r.buffered;
        // Tests the first character: "" gives false, any parameter text gives true.
        c.deflate = *r.deflate;
        c.owned = r.owned;
        stream_harness::Child peer;
        // Declared after c so that it is destroyed first; its Accept callback writes to c.
        std::unique_ptr<Listener> listener;
        if (r.role == XWS_ROLE_SERVER) {
            listener = std::make_unique<Listener>(engine, &c, r.tls);
            ASSERT_TRUE(peer.start(peerArgs(r, listener->port)));
        } else {
            ASSERT_TRUE(peer.start(peerArgs(r, 0)));
            // The peer prints its port in its first line, so dialling has to wait for that line.
            ASSERT_TRUE(peer.waitFor("\n", 30)) << peer.output;
            c.port = uint16_t(peer.number("port"));
            xnetaddr address = {};
            tuzNetAddrLoopback(&address, 4, c.port);
            xnetstreamconfig tcpConfig = streamDefaults();
            tcpConfig.WriteLimit = 8 << 20;
            if (r.tls) {
                xtlsclientconfig tc = stream_harness::clientConfig();
                xtlsstreamevents e = Conn::tlsEvents();
                ASSERT_NE(tuzTlsStreamConnect(engine, &address, 0, &tcpConfig, &tc, nullptr, &e, &c), nullptr)
                    << errorText();
            } else {
                xnetstreamevents e = Conn::tcpEvents();
                ASSERT_NE(tuzNetStreamConnect(engine, &address, 0, &tcpConfig, &e, &c), nullptr) << errorText();
            }
        }
        bool attached = c.waitAttached();
        if (!attached) {
            // The transport reference is still the test's.
            if (c.tcp) {
                tuzNetStreamAbort(c.tcp);
                tuzNetStreamDestroy(c.tcp);
            }
            if (c.tls) {
                tuzTlsStreamAbort(c.tls);
                tuzTlsStreamDestroy(c.tls);
            }
            // FAIL returns from run with c.ws null, so the Conn destructor does not touch a
            // stream.
            FAIL() << c.failure << " peer: " << peer.output;
        }
        ASSERT_TRUE(peer.waitFor("checked", 120)) << peer.output;
        peer.finish(60);
        expectClean(peer.output, size_t(peer.number("checked")));
        // Guards against a peer that reports success after checking almost nothing.
        EXPECT_GT(peer.number("checked"), 10);
        ASSERT_TRUE(c.log.waitClosed());
        // Declared after c, so the lock is released before the Conn destructor runs and may wait
        // on the log.
        std::lock_guard<std::mutex> lock(c.log.m);
        EXPECT_EQ(c.sendFailures, 0) << c.failure;
        EXPECT_EQ(c.log.errors, 0) << c.log.errorMessage;
        uint32_t both = XWS_STREAM_CLOSE_SENT | XWS_STREAM_CLOSE_RECEIVED;
        // Both flags together show that a Close frame went each way, not just that the transport
        // ended.
        EXPECT_EQ(c.log.close.Flags & both, both);
        if (r.remoteClose) {
            EXPECT_EQ(c.log.close.LocalCode, 4002);
            EXPECT_FALSE(c.log.close.Flags & XWS_STREAM_CLOSE_REMOTE);
        } else {
            // The peer closes first with 4001, and the stream must answer with the same code.
            EXPECT_EQ(c.log.close.RemoteCode, 4001);
            EXPECT_EQ(c.log.close.LocalCode, 4001);
            EXPECT_EQ(c.log.reason, "python done");
            EXPECT_TRUE(c.log.close.Flags & XWS_STREAM_CLOSE_REMOTE);
        }
        // The fragmented message (four frames of 1000 bytes) came as one
        // message in several chunks.
        if (std::string(r.impl) == "websockets") {
            bool seen = false;
            for (const Log::Message &msg : c.log.messages)
                if (msg.opcode == XWS_OPCODE_BINARY && msg.data.size() == 4000) {
                    seen = true;
                    EXPECT_GE(msg.chunks.size(), 4u);
                }
            // Without this, a fragmented message that never arrived would skip the chunk check
            // unnoticed.
            EXPECT_TRUE(seen);
        }
        if (r.owned)
            ownedEnd(c);
    }

    // The owned stream's data goes once with the last stream reference
    // (the transport's binding may hold it a little longer), and an owned
    // TLS stream's data with the TLS stream.
    static void ownedEnd(Conn &c)
    {
        xwsstream *s = c.ws;
        // Cleared so that the Conn destructor does not destroy the stream a second time.
        c.ws = nullptr;
        tuzWsStreamDestroy(s);
        // A TCP run never changes tlsRefs, so that half holds from the start and only the drop is
        // awaited.
        EXPECT_TRUE(eventually([&] { return c.log.drops.load() == 1 && c.tlsRefs.load() == 1; }));
        // attachOwned raised the count from 1 to 2; the single drop must bring it back to the
        // test's own reference.
        EXPECT_EQ(c.log.refs.load(), 1);
    }

    xnetengine *engine = nullptr;
};

}  // namespace ws_peers

#endif
