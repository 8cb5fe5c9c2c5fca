// ctest-label: concurrency
// The tcp server's TLS endpoint in the built nuvo: python3 ssl clients and
// openssl s_client get the greeting from EventOpen, their echoes through
// EventData and an EventClose; nuvoTlsRefresh from a script after the files
// changed gives new handshakes the new identity while an open connection
// goes on and the other host keeps its own, and its refusals leave the last
// good identity serving; a reload with new files does the same through the
// candidate, a refused candidate changes nothing; plain HTTP sent to the TLS
// port is logged as failed handshakes, at most 8 lines a window; 500 silent
// connections on one TLS port starve neither its plain port nor other
// servers' TLS and HTTP ports; start-up refusals (identities, a TLS port in
// use) end with exit 1 and no port left open.
#include "nuvo/core/host_process.h"

using namespace hosttest;

namespace {

const char *kEcho = R"(#include <nuvobase.h>
#include <tcclib.h>
#include <tuz/tls_stream.h>
bool nuvoTlsRefresh(const char *name, char *message, size_t size);
static NUVO_ReloadId last;
static void put(NUVO_StreamConn *conn, const char *data, size_t size)
{
    size_t written;
    if (conn->tls)
        tuzTlsStreamSend(conn->tls, data, size, &written);
    else
        tuzNetStreamSend(conn->tcp, data, size);
}
static size_t get(NUVO_StreamConn *conn, char *out, size_t size)
{
    size_t n = 0;
    if (conn->tls)
        return tuzTlsStreamRead(conn->tls, out, size, &n) == XTLS_OK ? n : 0;
    return tuzNetStreamRead(conn->tcp, out, size);
}
// "refresh NAME", "reload NAME" and "query" lines drive the host API; every
// other byte is echoed.
static int command(NUVO_StreamConn *conn, const char *chunk, size_t n)
{
    char name[64] = "", message[256] = "", answer[400];
    int size = -1;
    if (n > 8 && memcmp(chunk, "refresh ", 8) == 0 && chunk[n - 1] == '\n') {
        memcpy(name, chunk + 8, n - 9 < 63 ? n - 9 : 63);
        int ok = nuvoTlsRefresh(name, message, sizeof message);
        size = snprintf(answer, sizeof answer, "refresh %s: %s\n", ok ? "ok" : "failed", message);
    } else if (n > 7 && memcmp(chunk, "reload ", 7) == 0 && chunk[n - 1] == '\n') {
        memcpy(name, chunk + 7, n - 8 < 63 ? n - 8 : 63);
        last = nuvoReloadServerSubmit(name);
        size = snprintf(answer, sizeof answer, "reload %s\n", last ? "submitted" : "refused");
    } else if (n == 6 && memcmp(chunk, "query\n", 6) == 0) {
        NUVO_ReloadResult r;
        if (!nuvoReloadQuery(last, &r))
            r.State = NUVO_RELOAD_UNKNOWN, r.Message[0] = 0;
        size = snprintf(answer, sizeof answer, "state %d %s\n", (int)r.State, r.Message);
    }
    if (size > 0)
        put(conn, answer, (size_t)size);
    return size > 0;
}
void EventOpen(NUVO_HostInfo *host, NUVO_StreamConn *conn) { put(conn, "hello\n", 6); }
// What ends in "bye\n" is echoed up to it, then the host closes the stream.
void EventData(NUVO_HostInfo *host, NUVO_StreamConn *conn, xnetbuf *received)
{
    char chunk[16384];
    size_t n;
    while ((n = get(conn, chunk, sizeof chunk)) > 0) {
        int bye = n >= 4 && memcmp(chunk + n - 4, "bye\n", 4) == 0;
        if (bye) {
            put(conn, chunk, n - 4);
            conn->tls ? tuzTlsStreamClose(conn->tls) : tuzNetStreamClose(conn->tcp);
            return;
        }
        if (!command(conn, chunk, n))
            put(conn, chunk, n);
    }
}
void EventClose(NUVO_HostInfo *host, NUVO_StreamConn *conn, xnetresult result, const xerror *error)
{
    printf("%s closed\n", conn->tls ? "tls" : "tcp");
}
)";

std::string clients(const std::string &args)
{
    return capture("python3 " + std::string(NUVO_SOURCE_DIR) + "/tests/nuvo/core/serve/tcps_clients.py " + args +
                   " 2>&1");
}

size_t count(const std::string &out, const std::string &text)
{
    size_t n = 0;
    for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1))
        ++n;
    return n;
}

// Keys and certificates made with openssl: a.test (P-256, PKCS#8), its
// replacements a2 and a3, b.test (RSA, PKCS#1), a key file with two blocks, and a
// P-521 certificate the host refuses.
void makeIdentities(const TempDir &dir)
{
    std::string command = "cd " + dir.path().string() +
               " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout a.key -out a.pem"
               " -subj /CN=a.test -addext subjectAltName=DNS:a.test -days 2 2>/dev/null"
               " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout a2.key -out a2.pem"
               " -subj /CN=a.test -addext subjectAltName=DNS:a.test -days 2 2>/dev/null"
               " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout a3.key -out a3.pem"
               " -subj /CN=a.test -addext subjectAltName=DNS:a.test -days 2 2>/dev/null"
               " && openssl genrsa -traditional -out b.key 2048 2>/dev/null"
               " && openssl req -x509 -new -key b.key -out b.pem -subj /CN=b.test -days 2 2>/dev/null"
               " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-521 -nodes -keyout p521.key"
               " -out p521.pem -subj /CN=e -days 2 2>/dev/null"
               " && cat b.key a.key > two.key && head -n -1 a.pem > cut.pem";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A tls tcp server "tls" (default host a.test, host b.test) and a plain one.
std::string siteConfig(uint16_t plain, uint16_t tls, uint16_t other, const std::string &extra = "")
{
    return R"({"engine": {"workers": 2}, "services": [
      {"class": "tcp", "name": "tls", "ip": "127.0.0.1", "port": )" +
           std::to_string(plain) + R"(, "tls": true, "port_tls": )" + std::to_string(tls) +
           R"(, "devfile": "echo.c",
       "host_default": {"host": "a.test", "tls_cert": "a.pem", "tls_key": "a.key"},
       "hosts": [{"name": "b", "host": "b.test", "tls_cert": "b.pem", "tls_key": "b.key"}]},
      {"class": "tcp", "name": "plain", "ip": "127.0.0.1", "port": )" +
           std::to_string(other) + R"(, "devfile": "echo.c"})" + extra + "]}";
}

class TcpsRun : public ::testing::Test {
protected:
    TempDir dir;
    uint16_t plain = freePort(), tls = freePort(), other = freePort();
    void SetUp() override
    {
        writeFile(dir / "echo.c", kEcho);
        makeIdentities(dir);
    }
    std::string d() const { return dir.path().string(); }
};

}  // namespace

TEST_F(TcpsRun, EchoOverTlsFromPythonAndOpenssl)
{
    writeFile(dir / "nuvo.json", siteConfig(plain, tls, other));
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, d());
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    EXPECT_NE(p.output().find("[nuvo] server 'tls' tcp+tcps bound on 127.0.0.1:" + std::to_string(plain) +
                              " and 127.0.0.1:" + std::to_string(tls) + "\n"),
              std::string::npos)
        << p.output();
    EXPECT_EQ(clients("echo " + std::to_string(tls) + " " + d() + " 20"), "OK\n");
    // s_client verifies the chain and the name and prints what came back
    // until the script closes the stream.
    std::string s = capture("printf 'ping\\nbye\\n' | timeout 30 openssl s_client -quiet -connect 127.0.0.1:" +
                            std::to_string(tls) + " -servername B.test -CAfile " + d() +
                            "/b.pem -verify_return_error -verify_hostname b.test 2>/dev/null");
    EXPECT_EQ(s, "hello\nping\n");
    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    EXPECT_GE(count(r.Out, "tls closed\n"), 21u) << r.Out;
    EXPECT_EQ(listening(plain) + listening(tls), "");
}

TEST_F(TcpsRun, RefreshAndReloadReplaceIdentitiesOfNewHandshakes)
{
    writeFile(dir / "nuvo.json", siteConfig(plain, tls, other));
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, d());
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    EXPECT_EQ(clients("refresh " + std::to_string(tls) + " " + d()), "OK\n");
    EXPECT_EQ(clients("reload " + std::to_string(tls) + " " + d()), "OK\n");
    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    EXPECT_NE(r.Out.find("[nuvo] server reload 'tls': candidate active on retained listener; old generation draining"),
              std::string::npos)
        << r.Out;
    EXPECT_NE(r.Out.find("[nuvo] server reload 'tls': candidate failed: tls_key file '" + d() + "/a.key' with tls_cert "
                         "file '" + d() + "/a.pem': tls private key expects exactly one supported PEM block; "
                         "found 2; old generation unchanged"),
              std::string::npos)
        << r.Out;
}

// Plain HTTP on the TLS port fails each handshake; ten of them within a
// window print 8 lines, and the plain port beside it still answers.
// A handshake that a reload overtakes (the server chose its identity in the
// old generation, the client finishes after the new one is active) is
// served like a plain accept at that moment, not refused.
TEST_F(TcpsRun, HandshakesAReloadOvertakesAreServed)
{
    writeFile(dir / "nuvo.json", siteConfig(plain, tls, other));
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, d());
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(clients("midhandshake " + std::to_string(tls) + " " + d()), "OK\n") << i;
    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    EXPECT_EQ(count(r.Out, "[nuvo] server reload 'tls': candidate active on retained listener"), 3u) << r.Out;
    EXPECT_EQ(r.Out.find("tls accept rejected"), std::string::npos) << r.Out;
}

TEST_F(TcpsRun, PlainHttpOnTheTlsPortIsLoggedWithinTheWindow)
{
    writeFile(dir / "nuvo.json", siteConfig(plain, tls, other));
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, d());
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    // Clients that connect and leave before their hello are told once a minute.
    capture("python3 -c 'import socket\nfor i in range(20): socket.create_connection((\"127.0.0.1\", " +
            std::to_string(tls) + ")).close()'");
    ASSERT_TRUE(p.waitFor("[nuvo] tls handshake failed: TLS transport ended without close_notify")) << p.output();
    for (int i = 0; i < 10; ++i)
        capture("curl -s --max-time 20 http://127.0.0.1:" + std::to_string(tls) + "/ >/dev/null");
    EXPECT_EQ(clients("echo " + std::to_string(tls) + " " + d() + " 1"), "OK\n");
    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(count(r.Out, "[nuvo] tls handshake failed: "), 9u) << r.Out;
    EXPECT_EQ(count(r.Out, "without close_notify"), 1u) << r.Out;
}

TEST_F(TcpsRun, SilentConnectionsStarveNeitherThePlainPortNorOtherServers)
{
    uint16_t second = freePort(), secondTls = freePort(), web = freePort(), webTls = freePort();
    writeFile(dir / "other", std::to_string(secondTls) + " " + std::to_string(web) + " " + std::to_string(webTls));
    writeFile(dir / "www/index.html", "<h1>index</h1>\n");
    writeFile(dir / "nuvo.json",
              siteConfig(plain, tls, other,
                         R"(, {"class": "tcp", "name": "second", "ip": "127.0.0.1", "port": )" +
                             std::to_string(second) + R"(, "tls": true, "port_tls": )" + std::to_string(secondTls) +
                             R"(, "devfile": "echo.c", "host_default": {"tls_cert": "a.pem", "tls_key": "a.key"}},
                             {"class": "app", "name": "web", "ip": "127.0.0.1", "port": )" +
                             std::to_string(web) + R"(, "tls": true, "port_tls": )" + std::to_string(webTls) +
                             R"(, "path": "www",
                             "host_default": {"host": "a.test", "tls_cert": "a.pem", "tls_key": "a.key"}})"));
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, d());
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    EXPECT_EQ(clients("flood " + std::to_string(tls) + " " + std::to_string(plain) + " " + d()), "OK\n");
    p.signal(SIGTERM);
    EXPECT_EQ(p.finish().Code, 0);
}

// Identity refusals and a TLS port in use end the start-up: the line, exit
// 1, and the plain port opened before is closed again.
TEST_F(TcpsRun, RefusalsEndTheStartUp)
{
    uint16_t busy = freePort();
    int holder = listenOn(busy);
    ASSERT_GE(holder, 0);
    const std::string good = R"("tls_cert": "a.pem", "tls_key": "a.key")";
    struct Case {
        std::string Keys, Line;
        uint16_t Port = 0;  // the TLS port, 0: a free one
    } cases[] = {
        {R"("tls_cert": "a.pem")", "tls host 'default' requires tls_cert/tls_key before tls_ca"},
        {R"("tls_cert": "a.pem", "tls_key": "two.key")",
         "tls private key expects exactly one supported PEM block; found 2"},
        {R"("tls_cert": "b.pem", "tls_key": "a.key")", "tls certificate uses RSA but private key uses EC P-256"},
        {R"("tls_cert": "p521.pem", "tls_key": "p521.key")", "tls leaf certificate key is unsupported: EC P-521"},
        {R"("tls_cert": "cut.pem", "tls_key": "a.key")", "/cut.pem' is not a PEM certificate list"},
        {R"("tls_cert": "missing.pem", "tls_key": "a.key")", "/missing.pem' does not exist"},
        {"", "tcps server 's' has no tls_cert/tls_key host"},
        {good, "tcps server 's' listen failed on 127.0.0.1:" + std::to_string(busy) + ": address already in use",
         busy},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Line);
        uint16_t port = c.Port ? c.Port : tls;
        writeFile(dir / "nuvo.json", R"({"services": [{"class": "tcp", "name": "s", "ip": "127.0.0.1", "port": )" +
                                         std::to_string(plain) + R"(, "tls": true, "port_tls": )" +
                                         std::to_string(port) + R"(, "devfile": "echo.c")" +
                                         (c.Keys.empty() ? "" : R"(, "host_default": {)" + c.Keys + "}") + "}]}");
        Result r = run({(dir / "nuvo.json").string()}, d());
        EXPECT_EQ(r.Code, 1) << r.Out;
        size_t line = r.Out.find(c.Line);
        EXPECT_NE(line, std::string::npos) << r.Out;
        EXPECT_LT(line, r.Out.find("[nuvo] assemble failed, exit\n")) << r.Out;
        EXPECT_EQ(listening(plain) + (c.Port ? "" : listening(tls)), "");
    }
    close(holder);
}
