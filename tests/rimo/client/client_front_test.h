// What the front-end tests share: a running engine with a client, the
// python origin of client_front_origin.py, nginx serving files, curl's view
// of a URL, and a completion record the callback forms fill and a test
// waits on.
#ifndef RIMO_TESTS_CLIENT_FRONT_TEST_H
#define RIMO_TESTS_CLIENT_FRONT_TEST_H

#include <tuz/future.h>
#include <tuz/http_client.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "tuz/net/net_engine_test.h"
#include "tuz/tls/stream_harness.h"

namespace front {

using stream_harness::Child;

inline xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }
inline std::string text(xstrview v) { return std::string(v.Data ? v.Data : "", v.Size); }
inline std::string text(xbytesview v)
{
    return v.Size ? std::string(reinterpret_cast<const char *>(v.Data), v.Size) : std::string();
}

// client_front_origin.py on a loopback port.
struct Origin {
    Child child;
    uint16_t port = 0;
    Origin()
    {
        EXPECT_TRUE(child.start({NUVO_PYTHON, NUVO_SOURCE_DIR "/tests/rimo/client/client_front_origin.py"}, true));
        EXPECT_TRUE(child.waitFor("\n")) << child.output;
        port = uint16_t(child.number("port"));
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    void release() { child.write("release\n"); }
};

// nginx in the foreground with its own prefix, serving www/.
struct Nginx {
    TempDir dir{"rimo_client_front_nginx"};
    Child child;
    uint16_t port = stream_harness::freePort();
    explicit Nginx(const std::string &file)
    {
        std::filesystem::create_directories(dir.path / "www");
        std::filesystem::create_directories(dir.path / "logs");
        std::ofstream(dir.path / "www/file.txt") << file;
        std::string d = dir.path.string();
        std::ofstream(dir.path / "nginx.conf")
            << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "pid " << d << "/nginx.pid;\nerror_log stderr;\nevents { worker_connections 256; }\n"
            << "http {\n access_log off;\n client_body_temp_path " << d << "/tmp;\n server {\n  listen 127.0.0.1:"
            << port << ";\n  root " << d << "/www;\n }\n}\n";
        EXPECT_TRUE(child.start({"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"}));
        // nginx prints nothing once listening; its port answering is the sign.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!answers() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    bool answers() const
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// The body curl fetches, with its status appended as " <status>".
inline std::string curlView(const std::string &url)
{
    return commandOutput("curl -s -S --max-time 30 -w ' %{http_code}' '" + url + "'");
}

// One callback call's outcome, signalled once Done ran.
struct Completion {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int calls = 0;
    xnetresult result = XNET_RESULT_AGAIN;
    uint16_t status = 0;
    std::string body;
    std::string error;
    rimoclienterror code = RIMO_CLIENT_ERROR_NONE;
    std::function<void(rimocall *)> onDone; // runs on the worker before the signal

    static void proc(rimocall *call, const rimocallresult *r, ptr data)
    {
        auto *c = static_cast<Completion *>(data);
        if (c->onDone)
            c->onDone(call);
        std::lock_guard<std::mutex> lock(c->m);
        c->calls++;
        c->result = r->Result;
        c->status = tuzHttpResponseStatus(r->Response);
        c->body = text(tuzHttpResponseBody(r->Response));
        c->error = r->Error ? tuzErrorMessage(r->Error) : "";
        c->code = r->Info.Error;
        tuzHttpResponseDestroy(r->Response);
        c->done = true;
        c->cv.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
    }
};

// The status and body of a result (which it destroys), as curlView has them.
inline std::string viewOf(rimoresult *result)
{
    rimoresponse *r = tuzHttpResultResponse(result);
    std::string out = text(tuzHttpResponseBody(r)) + " " + std::to_string(tuzHttpResponseStatus(r));
    tuzHttpResultDestroy(result);
    return out;
}

inline std::string errorText()
{
    const xerror *e = tuzGetError();
    return e ? std::string(tuzErrorDomain(e)) + ": " + tuzErrorMessage(e) : "no error";
}

// A running two-worker engine and a client with the default configuration.
class FrontTest : public NetTest {
protected:
    xnetengine *engine = nullptr;
    rimoclient *client = nullptr;
    void SetUp() override
    {
        NetTest::SetUp();
        engine = startEngine(2);
        client = tuzHttpClientCreate(engine, nullptr);
        ASSERT_NE(client, nullptr) << errorText();
    }
    void TearDown() override
    {
        if (client) {
            xfuture *closed = tuzHttpClientWaitAsync(client);
            tuzHttpClientDestroy(client);
            EXPECT_EQ(tuzFutureWait(closed), XWAIT_OK);
            tuzFutureDestroy(closed);
        }
        xnetenginestats s;
        while (tuzNetEngineStats(engine, &s) && s.LiveObjects != 0)
            std::this_thread::yield();
        EXPECT_TRUE(tuzNetEngineDestroy(engine)) << errorText();
        NetTest::TearDown();
    }
};

}  // namespace front

#endif
