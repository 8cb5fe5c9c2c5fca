// ctest-label: concurrency
// tcp, udp and custom servers in the built nuvo against python3 clients:
// greetings before data, echoes over 100 concurrent connections, the idle
// sweep, datagram echoes, a custom server finding its neighbours through the
// host API, the shutdown lines in order with nothing left listening, and the
// class starts that refuse a site.
#include "nuvo/core/host_process.h"

#include <regex>

#include <netinet/in.h>
#include <sys/socket.h>

using namespace hosttest;

namespace {

// One source serves both tcp servers in the end-to-end test, so "echo unit" and "echo closed" may
// come from either. The greeting goes out in EventOpen, before a byte from the client is needed.
// EventData loops until the read gives 0, so input larger than the 4096-byte chunk is echoed in
// several sends.
const char *kEcho = R"(#include <nuvobase.h>
#include <tcclib.h>
void EventOpen(NUVO_HostInfo *host, NUVO_StreamConn *conn) { tuzNetStreamSend(conn->tcp, "hello\n", 6); }
void EventData(NUVO_HostInfo *host, NUVO_StreamConn *conn, xnetbuf *received)
{
    char chunk[4096];
    size_t n;
    while ((n = tuzNetStreamRead(conn->tcp, chunk, sizeof chunk)) > 0)
        tuzNetStreamSend(conn->tcp, chunk, n);
}
void EventClose(NUVO_HostInfo *host, NUVO_StreamConn *conn, xnetresult result, const xerror *error)
{
    printf("echo closed\n");
}
void ServiceUnit(NUVO_HostInfo *host) { printf("echo unit\n"); }
)";

// It exports EventDgram and no EventData, which is also what ClassStartRefusals needs to have a
// tcp server refuse it. The reply goes to the sender's own address, taken from the message.
const char *kUdp = R"(#include <nuvobase.h>
void EventDgram(NUVO_HostInfo *host, xnetudp *udp, const xnetudpmessage *m)
{
    tuzNetUdpSendTo(udp, &m->Remote, m->Data, m->Size);
}
)";

// The callback each() returns true while its counter is below 2. It prints job (1 < 2, go on),
// then echo (2 < 2 is false, stop), so the later servers are not listed. The found server is
// released only after its class, host and port are printed, and the config root is released too.
// The null from the failed lookup prints as "(nil)" with glibc.
const char *kJob = R"(#include <nuvobase.h>
#include <tcclib.h>
static bool each(NUVO_ServerInfo *s, void *data) { printf("enum %s\n", s->Name); return ++*(int *)data < 2; }
void ServiceInit(NUVO_HostInfo *host)
{
    NUVO_ServerInfo *echo = nuvoServerFind("echo");
    NUVO_HostInfo *h = echo ? nuvoHostFind(echo, "default") : 0;
    printf("found %s/%s port %u\n", echo ? echo->Class : "-", h ? h->Name : "-", echo ? echo->Port : 0);
    nuvoServerRelease(echo);
    printf("missing %p\n", (void *)nuvoServerFind("nothing"));
    int seen = 0;
    nuvoEnumServers(each, &seen);
    xvalue *root = nuvoConfigRoot();
    printf("root %s\n", root ? "yes" : "no");
    tuzValueRelease(root);
}
void ServiceUnit(NUVO_HostInfo *host) { printf("job unit\n"); }
)";

// Callers compare the whole output with "OK\n", so a single extra line printed by the client
// script fails the check.
std::string clients(const std::string &args)
{
    return capture("python3 " + std::string(NUVO_SOURCE_DIR) + "/tests/nuvo/core/serve/servers_clients.py " + args);
}


// A line that is not found gets out.size() + 1, one past any real position, so it fails an
// EXPECT_LT in which it is the smaller side. Only the line's end is anchored, by the added
// newline.
size_t at(const std::string &out, const std::string &line, size_t from = 0)
{
    size_t p = out.find(line + "\n", from);
    return p == std::string::npos ? out.size() + 1 : p;
}

}  // namespace

TEST(ServersRun, TcpUdpAndCustomEndToEnd)
{
    TempDir dir;
    uint16_t tcp = freePort(SOCK_STREAM), idle = freePort(SOCK_STREAM), udp = freePort(SOCK_DGRAM);
    writeFile(dir / "echo.c", kEcho);
    writeFile(dir / "udp.c", kUdp);
    writeFile(dir / "job.c", kJob);
    // The order of the services matters. With job first, its ServiceInit runs while echo is
    // configured but not yet assembled, and the enumeration gives job and then echo. The quiet
    // server's idle_timeout of 400 must match the 400 passed to the idle client below.
    writeFile(dir / "nuvo.json", R"({"engine": {"workers": 2}, "services": [
      {"class": "custom", "name": "job", "devfile": "job.c"},
      {"class": "tcp", "name": "echo", "ip": "127.0.0.1", "port": )" + std::to_string(tcp) +
                                     R"(, "devfile": "echo.c"},
      {"class": "tcp", "name": "quiet", "ip": "127.0.0.1", "port": )" + std::to_string(idle) +
                                     R"(, "devfile": "echo.c", "idle_timeout": 400},
      {"class": "udp", "name": "dgram", "ip": "127.0.0.1", "port": )" + std::to_string(udp) +
                                     R"(, "devfile": "udp.c"}]})");
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    // The clients connect only after this line, when the listeners have been bound and activated.
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    EXPECT_EQ(clients("tcp " + std::to_string(tcp) + " 100"), "OK\n");
    EXPECT_EQ(clients("idle " + std::to_string(idle) + " 400"), "OK\n");
    EXPECT_EQ(clients("udp " + std::to_string(udp)), "OK\n");
    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    const std::string &o = r.Out;

    // ServiceInit of the custom server ran before the other servers were assembled.
    EXPECT_NE(o.find("found tcp/default port " + std::to_string(tcp) +
                     "\nmissing (nil)\nenum job\nenum echo\nroot yes\n[nuvo] server 'job' custom ready (manual "
                     "assembly)\n"),
              std::string::npos)
        << o;
    EXPECT_NE(o.find("[nuvo] server 'echo' tcp bound on 127.0.0.1:" + std::to_string(tcp) + "\n"), std::string::npos);
    // Only quiet has an idle_timeout, so only its line carries the suffix. The check for echo
    // above expects the newline right after the port.
    EXPECT_NE(o.find("[nuvo] server 'quiet' tcp bound on 127.0.0.1:" + std::to_string(idle) + " (idle protected)\n"),
              std::string::npos);
    EXPECT_NE(o.find("[nuvo] server 'dgram' udp bound on 127.0.0.1:" + std::to_string(udp) + "\n"),
              std::string::npos);

    // Shutdown: ServiceUnit before finalization, engine servers finalised
    // before the engine stops, the custom server after it.
    size_t stopping = at(o, "[nuvo] stopping");
    // The searches start at the stopping line, so text printed earlier in the run cannot satisfy
    // the order checks.
    size_t jobUnit = at(o, "job unit", stopping);
    size_t echoFinal = at(o, "[nuvo] generation finalized: server 'echo' (connections=0)", stopping);
    size_t udpFinal = at(o, "[nuvo] generation finalized: server 'dgram' (connections=0)", stopping);
    size_t engine = at(o, "[nuvo] engine stopped", stopping);
    size_t jobFinal = at(o, "[nuvo] generation finalized: server 'job' (connections=0)", stopping);
    size_t bye = at(o, "[nuvo] bye", stopping);
    EXPECT_LT(stopping, jobUnit) << o;
    EXPECT_LT(jobUnit, echoFinal) << o;
    // Both echo and quiet run echo.c, so this is the first of their unit lines after the stop.
    EXPECT_LT(at(o, "echo unit", stopping), echoFinal) << o;
    EXPECT_LT(echoFinal, engine) << o;
    EXPECT_LT(udpFinal, engine) << o;
    EXPECT_LT(engine, jobFinal) << o;
    EXPECT_LT(jobFinal, bye) << o;
    // Searching from one past the first match shows that the custom server's ServiceUnit ran once.
    EXPECT_EQ(o.find("job unit", jobUnit + 1), std::string::npos) << o;
    for (uint16_t port : {tcp, idle, udp})
        EXPECT_EQ(listening(port), "") << port;
}

// With "port": 0 the "bound on" line names the port the system gave, and
// that port is the one serving (only app servers take an automatic port).
TEST(ServersRun, AnAutomaticPortIsTheOnePrinted)
{
    TempDir dir;
    writeFile(dir / "www/index.html", "<h1>index</h1>\n");
    writeFile(dir / "nuvo.json",
              R"({"services": [{"class": "app", "name": "web", "ip": "127.0.0.1", "port": 0, "path": "www"}]})");
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    // The output needs a named string: m keeps iterators into it and is read further down.
    std::string out = p.output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\\[nuvo\\] server 'web' http bound on 127\\.0\\.0\\.1:([0-9]+)\n")))
        << out;
    EXPECT_NE(m[1].str(), "0");
    EXPECT_EQ(capture("curl -s --max-time 30 http://127.0.0.1:" + m[1].str() + "/index.html"), "<h1>index</h1>\n");
    p.signal(SIGTERM);
    EXPECT_EQ(p.finish().Code, 0);
}

// Class starts that refuse a site end the start-up with exit 1 after their line.
TEST(ServersRun, ClassStartRefusals)
{
    TempDir dir;
    writeFile(dir / "echo.c", kEcho);
    writeFile(dir / "udp.c", kUdp);
    uint16_t port = freePort(SOCK_STREAM);
    // The test itself holds this port until the end, so the last case meets an address in use.
    int busy = listenOn(port);
    ASSERT_GE(busy, 0);
    std::string p = std::to_string(port);
    // Service is the inside of one service object and Line the text expected in the output. The
    // first four cases are refused for their script or certificate, so their port numbers do not
    // matter. The last case needs the real busy port and includes the newline, which pins the end
    // of the message.
    struct Case {
        std::string Service, Line;
    } cases[] = {
        {R"("class": "tcp", "name": "t", "port": 1, "devfile": "udp.c")",
         "[nuvo] tcp server 't' requires script exporting EventData"},
        {R"("class": "udp", "name": "u", "port": 1, "devfile": "echo.c")",
         "[nuvo] udp server 'u' requires script exporting EventDgram"},
        {R"("class": "tcp", "name": "s", "port": 1, "tls": true, "port_tls": 2, "devfile": "echo.c")",
         "[nuvo] tcps server 's' has no tls_cert/tls_key host"},
        {R"("class": "ws", "name": "w", "port": 1, "devfile": "echo.c")",
         "[nuvo] ws host 'w/default' requires script exporting WsText/WsBinary"},
        {R"("class": "tcp", "name": "b", "ip": "127.0.0.1", "port": )" + p + R"(, "devfile": "echo.c")",
         "[nuvo] tcp server 'b' listen failed on 127.0.0.1:" + p + ": address already in use\n"},
    };
    for (const Case &c : cases) {
        // Each pass overwrites the same nuvo.json and starts a new process, so no case inherits
        // state from the one before.
        writeFile(dir / "nuvo.json", R"({"services": [{)" + c.Service + "}]}");
        Result r = run({(dir / "nuvo.json").string()}, dir.path().string());
        EXPECT_EQ(r.Code, 1) << r.Out;
        size_t line = r.Out.find(c.Line);
        EXPECT_NE(line, std::string::npos) << r.Out;
        EXPECT_LT(line, r.Out.find("[nuvo] assemble failed, exit\n")) << r.Out;
        // The engine is already running when the assembly fails, so the failing start must still
        // stop it, and that is the last thing printed.
        EXPECT_TRUE(r.Out.ends_with("[nuvo] engine stopped\n")) << r.Out;
    }
    close(busy);
}
