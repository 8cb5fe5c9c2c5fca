// HTTP/1 calls against nginx (a private configuration on a loopback port)
// and openssl s_server: keep-alive, where each call runs on the transport
// the previous Done handed back, and a TLS call to s_server's status page.
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "call_test_util.h"

namespace {

using namespace call_harness;

// nginx in the foreground with its own prefix; the test connects once its
// port answers.
struct Nginx {
    TempDir dir{"rimo_call_nginx"};
    Child child;
    uint16_t port = stream_harness::freePort();
    Nginx()
    {
        std::filesystem::create_directories(dir.path / "www");
        std::filesystem::create_directories(dir.path / "logs");
        std::ofstream(dir.path / "www/file.txt") << std::string(1024, 'n');
        std::ofstream(dir.path / "nginx.conf")
            << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "pid " << (dir.path / "nginx.pid").string() << ";\nerror_log stderr;\n"
            << "events { worker_connections 64; }\nhttp {\n access_log off;\n keepalive_requests 1000;\n"
            << " client_body_temp_path " << (dir.path / "tmp").string() << ";\n server {\n  listen 127.0.0.1:"
            << port << ";\n  root " << (dir.path / "www").string() << ";\n"
            << "  add_header X-Connection $connection always;\n  add_header X-Requests $connection_requests always;\n"
            << " }\n}\n";
        EXPECT_TRUE(child.start({"/usr/sbin/nginx", "-p", dir.path.string(), "-c", (dir.path / "nginx.conf").string()}));
        // nginx says nothing once listening; its port answering is the sign.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!answers() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    bool answers() const
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopbackSockaddr(port);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
};

std::string header(const rimoresponse *r, const char *name)
{
    const rimofield *f = tuzHttpResponseHeader(r, sv(name));
    return f ? text(f->Value) : "";
}

TEST_F(CallTest, NginxKeepAliveCarriesEachCallOnTheLastOnesTransport)
{
    Nginx nginx;
    ASSERT_TRUE(nginx.answers()) << nginx.child.output;
    CallRun run;
    run.path = "/file.txt";
    const int calls = 5;
    std::vector<std::string> connections, counts, bodies;
    std::atomic<bool> ended{false};
    run.done = [&](rimo1call *c, const rimo1callresult *r) {
        if (r->Response) {
            connections.push_back(header(r->Response, "X-Connection"));
            counts.push_back(header(r->Response, "X-Requests"));
            bodies.push_back(text(tuzHttpResponseBody(r->Response)));
        }
        if (!r->Reusable || int(connections.size()) == calls) {
            ended = true;
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(run.m);
            tuzHttp1CallDestroy(c);
            run.call = nullptr;
        }
        // nginx answers a POST to a "return" location before its body
        // arrives, which rightly leaves the connection unusable; methods
        // without a body keep it.
        run.path = connections.size() % 2 ? "/missing" : "/file.txt";
        run.method = connections.size() % 4 == 3 ? "HEAD" : "GET";
        run.begin(r->Tcp);
        tuzNetStreamDestroy(r->Tcp);
        return true;
    };
    run.start(engine, nginx.port);
    ASSERT_TRUE(run.waitUntil([&] { return (ended && run.out.dones == int(connections.size())) || !run.createError.empty(); }));
    ASSERT_EQ(run.createError, "");
    EXPECT_EQ(run.out.result, XNET_RESULT_OK) << run.out.message;
    ASSERT_EQ(int(connections.size()), calls);
    for (int i = 0; i < calls; ++i) {
        EXPECT_EQ(connections[size_t(i)], connections[0]);
        EXPECT_EQ(counts[size_t(i)], std::to_string(i + 1));
        if (i % 2 == 0) {
            EXPECT_EQ(bodies[size_t(i)], std::string(1024, 'n'));
        } else {
            EXPECT_EQ(bodies[size_t(i)].find("404") != std::string::npos, i % 4 == 1) << bodies[size_t(i)];
        }
    }
    EXPECT_TRUE(run.out.reusable); // the last transport was closed by the test
}

// openssl s_server -www answers any GET with its status page and closes.
TEST_F(CallTest, OpensslStatusPageOverTls)
{
    uint16_t port = stream_harness::freePort();
    Child server;
    ASSERT_TRUE(server.start({"openssl", "s_server", "-accept", std::to_string(port), "-cert",
                              material().path("server.pem"), "-key", material().path("server.key"), "-www",
                              "-naccept", "1"}));
    ASSERT_TRUE(server.waitFor("ACCEPT")) << server.output;
    CallRun run;
    run.tls = true;
    run.path = "/";
    run.start(engine, port);
    ASSERT_TRUE(run.waitDone());
    const Outcome &o = run.out;
    EXPECT_EQ(o.result, XNET_RESULT_OK) << o.operation << ": " << o.message << " " << o.cause;
    EXPECT_EQ(o.status, 200);
    EXPECT_NE(o.body.find("s_server"), std::string::npos) << o.body.substr(0, 200);
    EXPECT_FALSE(o.reusable);
    EXPECT_FALSE(o.tls);
}

}  // namespace
