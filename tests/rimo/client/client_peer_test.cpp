// The redirect and decoding layers over real HTTP/1 calls: python3
// http.server origins (redirect chains, coded bodies, a field echo for the
// credential rules) and nginx with gzip on, every hop a call over its own TCP
// connection, the decoded bodies compared with what curl fetches.
// ctest-label: concurrency
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "client_test_util.h"
#include "rimo/http/call_test_util.h"

namespace {

using call_harness::CallTest;
using stream_harness::Child;

// client_origin.py on a loopback port.
struct ClientOrigin {
    Child child;
    uint16_t port = 0;
    // A constructor can't use the ASSERT macros, which return from the function, so a failed start
    // is only recorded here. The wait for a newline has to come before the port is read, because
    // the number is taken from the line the script prints.
    ClientOrigin()
    {
        EXPECT_TRUE(child.start({NUVO_PYTHON, NUVO_SOURCE_DIR "/tests/rimo/client/client_origin.py"}, true));
        EXPECT_TRUE(child.waitFor("\n")) << child.output;
        port = uint16_t(child.number("port"));
    }
    std::string url(const std::string &path, const char *host = "127.0.0.1") const
    {
        return std::string("http://") + host + ":" + std::to_string(port) + path;
    }
};

// What curl makes of a URL: the body, decoded and following redirects when
// asked.
std::string curl(const std::string &url, bool compressed, bool follow = false)
{
    // The single quotes keep the shell from acting on the ? in the URLs, so a URL passed here must
    // not hold a single quote itself.
    return commandOutput(std::string("curl -s -S --max-time 30 ") + (compressed ? "--compressed " : "") +
                         (follow ? "-L " : "") + "'" + url + "'", true);
}

// Runs a layered call hop by hop over real connections to loopback ports:
// each hop dials the port of its request's URL, makes the HTTP/1 call on
// the worker in the stream's Open event, and hands Done's outcome to the
// layers there.
class LayeredCallTest : public CallTest {
protected:
    // Shared by the test thread, which waits in hop(), and the callbacks that finish the hop. It
    // lives on hop()'s stack while the stream and the call keep pointers to it, and m guards
    // ended, outcome and call.
    struct Hop {
        LayeredCall *layers = nullptr;
        std::mutex m;
        std::condition_variable cv;
        bool ended = false;
        Outcome outcome = Outcome::Failed;
        rimo1call *call = nullptr;

        void end(Outcome o)
        {
            // Notifying with the lock held matters: the waiter can't return from hop() and destroy
            // the condition variable until the lock is released.
            std::lock_guard<std::mutex> lock(m);
            outcome = o;
            ended = true;
            cv.notify_all();
        }

        // Builds the hop's exchange from the layers and hands it, with a stream reference of its
        // own, to the HTTP/1 call. Both pass to the call only when it is created; on failure they
        // are still owned here and are destroyed.
        void opened(xnetstream *s)
        {
            rimo1exchange *x = layers->exchange();
            rimo1callevents e;
            tuzHttp1CallEventsInit(&e);
            e.Done = [](rimo1call *, const rimo1callresult *r, ptr d) {
                auto *hop = static_cast<Hop *>(d);
                // A connection handed back by the call is closed even when it could be reused, so
                // the next hop has to dial again.
                if (r->Tcp) {
                    tuzNetStreamClose(r->Tcp);
                    tuzNetStreamDestroy(r->Tcp);
                }
                // The layers must be finished with before end() runs, since that wakes the test
                // thread, which reads them without a lock. The error is passed only for a failed
                // result because complete() treats a non-null error as a failure, even when there
                // is a response.
                hop->layers->reusable = r->Reusable;
                hop->end(hop->layers->complete(r->Response, r->Result == XNET_RESULT_OK ? nullptr : r->Error));
            };
            e.Data = this;
            // The call needs a reference apart from the one hop() holds and destroys when the hop
            // is over.
            xnetstream *ref = tuzNetStreamRef(s);
            rimo1call *c = x ? tuzHttp1CallTcp(ref, x, nullptr, &e) : nullptr;
            if (!c) {
                // fail() copies the thread's current error, so it comes before the cleanup calls,
                // which might replace it.
                layers->fail();
                tuzHttp1ExchangeDestroy(x);
                tuzNetStreamDestroy(ref);
                tuzNetStreamAbort(s);
                end(Outcome::Failed);
                return;
            }
            std::lock_guard<std::mutex> lock(m);
            call = c;
        }
    };

    // Makes one connection for the current request and blocks until a callback reports an outcome.
    // Only the port is taken from the URL; the address is IPv4 loopback whatever the host says, so
    // no name is looked up.
    Outcome hop(LayeredCall &layers)
    {
        uint16 port = 0;
        EXPECT_TRUE(tuzUrlEffectivePort(tuzHttpRequestUrl(layers.request.get()), &port));
        Hop h;
        h.layers = &layers;
        xnetaddr a{};
        tuzNetAddrLoopback(&a, 4, port);
        xnetstreamevents e{};
        e.Open = [](xnetstream *s, ptr d) { static_cast<Hop *>(d)->opened(s); };
        // Without this handler a stream that closes before a call exists would leave the test
        // thread waiting for the full 30 seconds.
        e.Close = [](xnetstream *, xnetresult, const xerror *, ptr d) {
            auto *hop = static_cast<Hop *>(d);
            hop->layers->error = "transport closed before the call";
            hop->end(Outcome::Failed);
        };
        xnetstreamconfig c = streamDefaults();
        xnetstream *stream = tuzNetStreamConnect(engine, &a, 0, &c, &e, &h);
        EXPECT_NE(stream, nullptr);
        std::unique_lock<std::mutex> lock(h.m);
        // The predicate covers a hop that ended before the wait began, when the notification has
        // already gone by.
        EXPECT_TRUE(h.cv.wait_for(lock, std::chrono::seconds(30), [&] { return h.ended; }));
        lock.unlock();
        // Call and stream both carry pointers to h, so they are destroyed before it goes out of
        // scope. The mutex is free by then, in case a callback still wants it.
        tuzHttp1CallDestroy(h.call);
        tuzNetStreamDestroy(stream);
        return h.outcome;
    }

    // After Redirected, complete() has already put the next request into the layers, so looping is
    // enough to follow it. The redirect layer's limit is what ends an endless chain.
    Outcome run(LayeredCall &layers)
    {
        for (;;) {
            Outcome o = hop(layers);
            if (o != Outcome::Redirected)
                return o;
        }
    }
};

// Needs a call whose run() returned Response, since the response is set on that path alone.
std::string body(const LayeredCall &call) { return text(tuzHttpResponseBody(call.response.get())); }

TEST_F(LayeredCallTest, RedirectChainsOfEveryStatus)
{
    ClientOrigin origin;
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        std::string last = origin.url("/hops/3");
        std::string absolute = origin.url("/r/" + std::to_string(status) + "?to=" + last, "localhost");
        std::string first = "/r/" + std::to_string(status) + "?to=" + absolute;
        LayeredCall call(makeRequest("GET", origin.url(first)));
        ASSERT_EQ(run(call), Outcome::Response) << call.error;
        EXPECT_EQ(body(call), "arrived");
        EXPECT_EQ(tuzHttpResponseRedirects(call.response.get()), 5u);
        EXPECT_EQ(text(tuzHttpResponseUrl(call.response.get())), origin.url("/hops/0"));
        EXPECT_EQ(body(call), curl(origin.url(first), false, true));
    }
    // Eleven hops are one too many.
    LayeredCall over(makeRequest("GET", origin.url("/hops/11")));
    ASSERT_EQ(run(over), Outcome::Failed);
    EXPECT_EQ(over.code, RIMO_CLIENT_ERROR_REDIRECT_LIMIT) << over.error;
}

// 127.0.0.1:P to localhost:Q: another origin, so no credentials arrive; the
// same host and port keeps them.
TEST_F(LayeredCallTest, CredentialsDoNotCrossOrigins)
{
    ClientOrigin a, b;
    const FieldList credentials{{"Authorization", "Basic dTpw"}, {"Proxy-Authorization", "Basic dTpw"},
                                {"Cookie", "session=1"}};
    struct Case {
        std::string to;
        bool kept;
    };
    // The cases differ from the first server in host and port, in host alone, and in nothing, so a
    // check that compared only ports would fail the second.
    for (const Case &c : {Case{b.url("/echo", "localhost"), false}, Case{a.url("/echo", "localhost"), false},
                          Case{a.url("/echo"), true}}) {
        SCOPED_TRACE(c.to);
        LayeredCall call(makeRequest("GET", a.url("/r/302?to=" + c.to), credentials));
        ASSERT_EQ(run(call), Outcome::Response) << call.error;
        std::string echoed = body(call);
        // The leading newline ties the name to the start of a line; otherwise "Authorization:"
        // would also be found inside "Proxy-Authorization:".
        for (const char *name : {"Authorization:", "Proxy-Authorization:", "Cookie:"})
            EXPECT_EQ(echoed.find(std::string("\n") + name) != std::string::npos, c.kept) << name << "\n" << echoed;
        EXPECT_NE(echoed.find("\nAccept-Encoding: gzip, deflate\n"), std::string::npos) << echoed;
    }
}

TEST_F(LayeredCallTest, CodedBodiesAgreeWithCurl)
{
    ClientOrigin origin;
    const std::string plain = curl(origin.url("/plain"), false);
    ASSERT_FALSE(plain.empty());
    for (const char *kind : {"gzip", "zlib", "raw", "deflate-gzip", "br"}) {
        SCOPED_TRACE(kind);
        LayeredCall call(makeRequest("GET", origin.url(std::string("/coded/") + kind)));
        ASSERT_EQ(run(call), Outcome::Response) << call.error;
        // A coding the layers don't handle is passed through: no flag is set and the body stays as
        // curl gets it without --compressed.
        bool decoded = std::string(kind) != "br";
        EXPECT_EQ(tuzHttpResponseFlags(call.response.get()), decoded ? uint32(RIMO_RESPONSE_DECOMPRESSED) : 0u);
        if (decoded) {
            EXPECT_EQ(body(call), plain);
        } else {
            EXPECT_EQ(body(call), curl(origin.url("/coded/br"), false));
        }
        // curl decodes what it knows (its raw deflate support aside).
        if (std::string(kind) == "gzip" || std::string(kind) == "zlib") {
            EXPECT_EQ(body(call), curl(origin.url(std::string("/coded/") + kind), true));
        }
    }
    // A redirect whose body claims gzip is drained, not decoded.
    LayeredCall call(makeRequest("GET", origin.url("/r/307?to=/coded/gzip")));
    // exchange() resets the decoding state for each hop, so the drained body leaves nothing behind
    // for the real gzip body that follows.
    ASSERT_EQ(run(call), Outcome::Response) << call.error;
    EXPECT_EQ(body(call), plain);
}

// nginx with gzip on: the layers ask for it, nginx compresses, the decoded
// file matches the file and curl's decoding.
TEST_F(LayeredCallTest, NginxGzip)
{
    TempDir dir{"rimo_client_nginx"};
    std::filesystem::create_directories(dir.path / "www");
    std::filesystem::create_directories(dir.path / "logs");
    std::string file;
    for (int i = 0; i < 20000; ++i)
        file += "row " + std::to_string(i) + " of a text file nginx compresses\n";
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before nginx starts.
    std::ofstream(dir.path / "www/big.txt") << file;
    uint16_t port = stream_harness::freePort();
    // With daemon and master process off, nginx stays the very process the test started. The user
    // line is written only for root, as nginx ignores it with a warning otherwise.
    std::ofstream(dir.path / "nginx.conf")
        << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << (dir.path / "nginx.pid").string() << ";\nerror_log stderr;\n"
        << "events { worker_connections 64; }\nhttp {\n access_log off;\n gzip on;\n gzip_types text/plain;\n"
        << " gzip_min_length 0;\n default_type text/plain;\n"
        << " client_body_temp_path " << (dir.path / "tmp").string() << ";\n server {\n  listen 127.0.0.1:" << port
        << ";\n  root " << (dir.path / "www").string() << ";\n  location /moved { return 301 /big.txt; }\n }\n}\n";
    Child nginx;
    ASSERT_TRUE(nginx.start({"/usr/sbin/nginx", "-p", dir.path.string(), "-c", (dir.path / "nginx.conf").string()}));
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Nginx is ready once its port accepts a connection. The probe socket is closed before the
    // deadline check, because a failed ASSERT returns from the test at once.
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopbackSockaddr(port);
        bool up = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(fd);
        if (up)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << nginx.output;
        std::this_thread::yield();
    }
    for (const char *path : {"/big.txt", "/moved"}) {
        SCOPED_TRACE(path);
        LayeredCall call(makeRequest("GET", url + path));
        ASSERT_EQ(run(call), Outcome::Response) << call.error;
        const rimoresponse *r = call.response.get();
        EXPECT_EQ(text(tuzHttpResponseOriginalEncoding(r)), "gzip");
        // The file has 828890 bytes, so fewer than 207222 may cross the wire. Together with the
        // full body below, this shows the data really came compressed.
        EXPECT_LT(tuzHttpResponseWireBodyBytes(r), file.size() / 4);
        EXPECT_EQ(body(call), file);
        EXPECT_EQ(body(call), curl(url + path, true, true));
        EXPECT_TRUE(call.reusable);
    }
    // RAW mode asks for nothing, so nginx sends the file as it is.
    LayeredCall raw(makeRequest("GET", url + "/big.txt"), nullptr, RIMO_REDIRECT_DEFAULT, nullptr,
                    RIMO_DECOMPRESS_RAW);
    ASSERT_EQ(run(raw), Outcome::Response) << raw.error;
    EXPECT_EQ(tuzHttpResponseFlags(raw.response.get()), 0u);
    EXPECT_EQ(tuzHttpResponseWireBodyBytes(raw.response.get()), file.size());
}

}  // namespace
