// "app" and "http" servers with a TLS endpoint in the built nuvo against real
// clients: three hosts with their own certificates (P-256 in PKCS#8, P-384 in
// SEC1 under an intermediate from tls_ca, RSA in PKCS#1), all made by openssl
// here; curl over TLS 1.2 and 1.3 (application answers, static files, virtual
// hosts, a 3 MiB file, eight slow readers of it at once), openssl s_client (SNI per host and alias in any case,
// no SNI, an unknown name, the chain shown and verified), gnutls-cli (also
// ending its input with the request), python3 http.client keeping one
// connection, recv_limit 2048, take-over, the idle sweep, a request in
// one-byte records, a recorded Safari ClientHello, silent sockets beyond a
// small handshake bound, a TLS server without an identity and bad handshake
// keys refused at start-up.
#include "nuvo/core/host_process.h"

#include <algorithm>

using namespace hosttest;

namespace {

const fs::path kApp = fs::path(NUVO_SOURCE_DIR) / "tests/nuvo/core/http/https_app.c";

std::string clients(const std::string &args)
{
    return capture("python3 " + std::string(NUVO_SOURCE_DIR) + "/tests/nuvo/core/http/https_clients.py " + args +
                   " 2>&1");
}

// A root, an intermediate under it, and one leaf per host: alpha (P-256,
// PKCS#8) and gamma (RSA, PKCS#1) under the root, beta (P-384, SEC1) under
// the intermediate, which its tls_ca carries.
const char kCertificates[] = R"(set -e
ca() { printf 'basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext; }
leaf() { printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$2" > $1.ext; }
sign() { openssl req -new -key $1.key -subj /CN=$1.example -out $1.csr
         openssl x509 -req -in $1.csr -CA $2.crt -CAkey $2.key -CAcreateserial -days 2 -extfile $1.ext -out $1.crt; }
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key -out root.crt -days 2 \
  -subj '/CN=Test Root' -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign
ca; openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out inter.key
openssl req -new -key inter.key -subj '/CN=Test Intermediate' -out inter.csr
openssl x509 -req -in inter.csr -CA root.crt -CAkey root.key -CAcreateserial -days 2 -extfile ca.ext -out inter.crt
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out alpha.key
leaf alpha DNS:alpha.example; sign alpha root
openssl ecparam -name secp384r1 -genkey -noout -out beta.key
leaf beta DNS:beta.example,DNS:b2.example; sign beta inter
openssl genrsa -traditional -out gamma.key 2048
leaf gamma DNS:gamma.example; sign gamma root
)";

class HttpsRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::copy_file(kApp, dir / "app.c");
        writeFile(dir / "www/index.html", "<h1>alpha</h1>\n");
        writeFile(dir / "beta/index.html", "<h1>beta</h1>\n");
        writeFile(dir / "gamma/index.html", "<h1>gamma</h1>\n");
        std::string big(3 << 20, '\0');
        for (size_t j = 0; j < big.size(); ++j)
            big[j] = char((j * 2654435761u) >> 13);
        writeFile(dir / "www/big.bin", big);
        fs::copy_file(dir / "www/big.bin", dir / "beta/big.bin");
        writeFile(dir / "certs.sh", kCertificates);
        ASSERT_EQ(capture("cd " + dir.path().string() + " && sh certs.sh >/dev/null 2>&1 && echo made"), "made\n");
        // Each key in the form its host is meant to test.
        ASSERT_NE(readFile(dir / "alpha.key").find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
        ASSERT_NE(readFile(dir / "beta.key").find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
        ASSERT_NE(readFile(dir / "gamma.key").find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
        plain = freePort();
        tls = freePort();
        smallPlain = freePort();
        smallTls = freePort();
        writeFile(dir / "nuvo.json", R"({"engine": {"workers": 2}, "services": [
 {"class": "app", "name": "secure", "ip": "127.0.0.1", "port": )" + std::to_string(plain) +
                                         R"(, "tls": true, "port_tls": )" + std::to_string(tls) + R"(,
  "devfile": "app.c", "path": "www", "loopback_host_check": false,
  "host_default": {"host": "alpha.example", "tls_cert": "alpha.crt", "tls_key": "alpha.key"},
  "hosts": [{"name": "beta", "host": "beta.example; B2.example", "devfile": "app.c", "path": "beta",
             "tls_cert": "beta.crt", "tls_key": "beta.key", "tls_ca": "inter.crt"},
            {"name": "gamma", "host": "gamma.example", "devfile": "app.c", "path": "gamma",
             "tls_cert": "gamma.crt", "tls_key": "gamma.key"}]},
 {"class": "http", "name": "small", "ip": "127.0.0.1", "port": )" + std::to_string(smallPlain) +
                                         R"(, "tls": true, "port_tls": )" + std::to_string(smallTls) + R"(,
  "recv_limit": 2048, "header_limit": 1024, "idle_timeout": 1000, "devfile": "app.c", "path": "www", "loopback_host_check": false,
  "tls_handshake_limit": 4, "tls_hello_timeout": 600,
  "host_default": {"tls_cert": "alpha.crt", "tls_key": "alpha.key"}}]})");
    }

    // curl verifying against the test's root, the name resolved to loopback.
    std::string curl(const std::string &name, const std::string &args) const
    {
        return capture("curl -s --max-time 30 --http1.1 --cacert " + (dir / "root.crt").string() + " --resolve " +
                       name + ":" + std::to_string(tls) + ":127.0.0.1 " + args);
    }
    std::string url(const std::string &name, const std::string &path) const
    {
        return "https://" + name + ":" + std::to_string(tls) + path;
    }

    // The leaf's subject and the verification result s_client reports.
    std::string sclient(const std::string &args) const
    {
        std::string out = capture("openssl s_client -connect 127.0.0.1:" + std::to_string(tls) + " -CAfile " +
                                  (dir / "root.crt").string() + " " + args + " </dev/null 2>&1");
        out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
        return out;
    }

    TempDir dir;
    uint16_t plain = 0, tls = 0, smallPlain = 0, smallTls = 0;
};

TEST_F(HttpsRun, ServesEveryHostOverTlsToRealClients)
{
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();

    std::string bigSum = capture("sha256sum < " + (dir / "www/big.bin").string());
    for (const char *version : {"--tls-max 1.2 ", "--tlsv1.3 "}) {
        SCOPED_TRACE(version);
        // The certificate verifies for each name: SNI chose the host's own.
        EXPECT_EQ(curl("alpha.example", version + url("alpha.example", "/")), "<h1>alpha</h1>\n");
        EXPECT_EQ(curl("beta.example", version + url("beta.example", "/")), "<h1>beta</h1>\n");
        EXPECT_EQ(curl("b2.example", version + url("b2.example", "/index.html")), "<h1>beta</h1>\n");
        EXPECT_EQ(curl("gamma.example", version + url("gamma.example", "/")), "<h1>gamma</h1>\n");
        EXPECT_EQ(curl("gamma.example", version + url("gamma.example", "/api/x")),
                  "api GET /api/x host=gamma tls=1 body=0");
        EXPECT_EQ(curl("alpha.example", version + std::string("--data-binary @") + (dir / "www/index.html").string() +
                                            " " + url("alpha.example", "/api/p")),
                  "api POST /api/p host=default tls=1 body=15");
        EXPECT_EQ(curl("alpha.example", version + url("alpha.example", "/big.bin") + " | sha256sum"), bigSum);
        // Closed after the file: every byte goes out before the close.
        EXPECT_EQ(curl("alpha.example", version + std::string("-H 'Connection: close' ") +
                                            url("alpha.example", "/big.bin") + " | sha256sum"),
                  bigSum);
        // The Host field picks the virtual host, whatever name the handshake gave.
        EXPECT_EQ(curl("alpha.example", version + std::string("-H 'Host: gamma.example' ") +
                                            url("alpha.example", "/api/h")),
                  "api GET /api/h host=gamma tls=1 body=0");
    }
    EXPECT_EQ(capture("curl -s --max-time 30 http://127.0.0.1:" + std::to_string(plain) + "/api/q"),
              "api GET /api/q host=default tls=0 body=0");
    std::string missing = curl("beta.example", "-i " + url("beta.example", "/none"));
    EXPECT_EQ(missing.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << missing;
    EXPECT_NE(missing.find("Content-Length: 92\r\n"), std::string::npos) << missing;
    // Two requests on one connection.
    EXPECT_EQ(curl("beta.example", "-o /dev/null -o /dev/null -w '%{num_connects}' " + url("beta.example", "/") + " " +
                                       url("beta.example", "/api/k")),
              "10");

    // The identity of each name, in any case; the default one without SNI
    // and for a name no host has.
    struct Case {
        const char *args;
        const char *subject;
    } cases[] = {
        {"-servername alpha.example", "CN=alpha.example"}, {"-servername BETA.example", "CN=beta.example"},
        {"-servername b2.EXAMPLE", "CN=beta.example"},     {"-servername Gamma.Example", "CN=gamma.example"},
        {"-noservername", "CN=alpha.example"},             {"-servername nobody.example", "CN=alpha.example"},
        {"-tls1_2 -servername gamma.example", "CN=gamma.example"},
    };
    for (const Case &k : cases) {
        std::string out = sclient(k.args);
        EXPECT_NE(out.find(std::string("subject=") + k.subject + "\n"), std::string::npos) << k.args << "\n" << out;
    }
    // beta's chain carries the intermediate from tls_ca and verifies for its name.
    std::string chain = sclient("-servername beta.example -showcerts -verify_return_error -verify_hostname beta.example");
    EXPECT_NE(chain.find("1s:CN=TestIntermediate"), std::string::npos) << chain;
    size_t certificates = 0;
    for (size_t at = 0; (at = chain.find("-----BEGINCERTIFICATE-----", at)) != std::string::npos; ++at)
        ++certificates;
    EXPECT_EQ(certificates, 2u) << chain;
    EXPECT_NE(chain.find("Verifyreturncode:0(ok)"), std::string::npos) << chain;
    // A name the certificate does not carry fails verification.
    std::string wrong = sclient("-servername beta.example -verify_return_error -verify_hostname gamma.example");
    EXPECT_EQ(wrong.find("Verifyreturncode:0(ok)"), std::string::npos) << wrong;

    EXPECT_EQ(clients("gnutls " + std::to_string(tls) + " " + (dir / "root.crt").string() + " gamma.example /api/g"),
              "api GET /api/g host=gamma tls=1 body=0\n");
    EXPECT_EQ(clients("keepalive " + std::to_string(tls) + " " + (dir / "root.crt").string() + " " +
                      (dir / "www/big.bin").string()),
              "OK\n");
    EXPECT_EQ(clients("stalled " + std::to_string(tls) + " " + (dir / "root.crt").string() + " " +
                      (dir / "www/big.bin").string()),
              "OK\n");
    EXPECT_EQ(clients("limits " + std::to_string(smallTls) + " " + (dir / "root.crt").string()), "OK\n");
    // A request in one-byte records is a request like any other.
    EXPECT_EQ(clients("trickle " + std::to_string(tls) + " " + (dir / "root.crt").string()), "OK\n");
    // The request and at once the client's close_notify: in TLS 1.3 that
    // ends only the client's direction, and the answer comes.
    EXPECT_EQ(clients("halfclose " + std::to_string(tls) + " " + (dir / "root.crt").string() +
                      " gamma.example /api/half 1.3"),
              "api GET /api/half host=gamma tls=1 body=0\n");
    // Safari 15.4's recorded ClientHello (a signature scheme listed twice)
    // gets a ServerHello.
    EXPECT_EQ(clients("safari " + std::to_string(tls) + " " + std::string(NUVO_SOURCE_DIR) +
                      "/tests/tuz/tls/data/safari_15_4.hex"),
              "record 22 message 2\n");
    // Silent sockets beyond the small server's handshake bound: a request
    // still gets through.
    EXPECT_EQ(clients("silent " + std::to_string(smallTls) + " " + (dir / "root.crt").string() + " 12"), "OK\n");

    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    EXPECT_NE(r.Out.find("[nuvo] server 'secure' http+https bound on 127.0.0.1:" + std::to_string(plain) +
                         " and 127.0.0.1:" + std::to_string(tls) + "\n"),
              std::string::npos)
        << r.Out;
    EXPECT_EQ(listening(tls), "");
    EXPECT_EQ(listening(plain), "");
}

// A RequestProc that says it answered and sent nothing gets the client a 500
// instead of a wait, over TLS and plain alike; the log says so once.
TEST_F(HttpsRun, AnAnswerNeverSentIsA500ToldOnce)
{
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(curl("alpha.example", "-o /dev/null -w '%{http_code}' " + url("alpha.example", "/api/silent")), "500");
        EXPECT_EQ(capture("curl -s --max-time 30 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                          std::to_string(plain) + "/api/silent"),
                  "500");
    }
    // The server answers the next request as before.
    EXPECT_EQ(curl("alpha.example", url("alpha.example", "/api/x")), "api GET /api/x host=default tls=1 body=0");
    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    const std::string told = "[nuvo] server 'secure' host 'default': RequestProc returned NUVO_OK without answering "
                             "GET /api/silent; the client got 500 (told once per script)\n";
    size_t at = r.Out.find(told);
    EXPECT_NE(at, std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.find(told, at + 1), std::string::npos) << r.Out;
}

TEST_F(HttpsRun, TlsStartRefusalsLeaveNoPortOpen)
{
    writeFile(dir / "nuvo.json", R"({"services": [
 {"class": "http", "name": "first", "ip": "127.0.0.1", "port": )" + std::to_string(smallPlain) + R"(, "path": "www"},
 {"class": "app", "name": "bare", "ip": "127.0.0.1", "port": )" + std::to_string(plain) +
                                     R"(, "tls": true, "port_tls": )" + std::to_string(tls) + R"(, "path": "www",
  "hosts": [{"name": "beta", "host": "beta.example", "path": "beta"}]}]})");
    Result r = run({(dir / "nuvo.json").string()}, dir.path().string());
    EXPECT_EQ(r.Code, 1) << r.Out;
    EXPECT_NE(r.Out.find("[nuvo] https server 'bare' has no usable tls identity\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("[nuvo] assemble failed, exit\n"), std::string::npos) << r.Out;
    for (uint16_t port : {smallPlain, plain, tls})
        EXPECT_EQ(listening(port), "") << port;

    // A broken identity names its own fault instead.
    writeFile(dir / "nuvo.json", R"({"services": [
 {"class": "app", "name": "bare", "ip": "127.0.0.1", "port": )" + std::to_string(plain) +
                                     R"(, "tls": true, "port_tls": )" + std::to_string(tls) + R"(, "path": "www",
  "host_default": {"tls_cert": "gamma.crt", "tls_key": "alpha.key"}}]})");
    r = run({(dir / "nuvo.json").string()}, dir.path().string());
    EXPECT_EQ(r.Code, 1) << r.Out;
    EXPECT_EQ(r.Out.find("has no usable tls identity"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("[nuvo] assemble failed, exit\n"), std::string::npos) << r.Out;
    EXPECT_EQ(listening(tls), "");

    // The handshake keys are checked like the deadline keys.
    struct BadKey {
        const char *setting;
        const char *message;
    } badKeys[] = {
        {R"("tls_hello_timeout": -1)", "custom field 'tls_hello_timeout' expect non-negative int"},
        {R"("tls_hello_timeout": 86400001)", "custom field 'tls_hello_timeout' expect 0 to 86400000 milliseconds"},
        {R"("tls_handshake_limit": 0)", "custom field 'tls_handshake_limit' expect 1 to 65536 handshakes"},
        {R"("tls_handshake_limit": "many")", "custom field 'tls_handshake_limit' expect int"},
    };
    for (const BadKey &k : badKeys) {
        writeFile(dir / "nuvo.json", R"({"services": [
 {"class": "app", "name": "bare", "ip": "127.0.0.1", "port": )" + std::to_string(plain) +
                                         R"(, "tls": true, "port_tls": )" + std::to_string(tls) + R"(, "path": "www", )" +
                                         k.setting + R"(,
  "host_default": {"tls_cert": "alpha.crt", "tls_key": "alpha.key"}}]})");
        r = run({(dir / "nuvo.json").string()}, dir.path().string());
        EXPECT_EQ(r.Code, 1) << r.Out;
        EXPECT_NE(r.Out.find(std::string("https server 'bare' ") + k.message), std::string::npos) << r.Out;
        EXPECT_EQ(listening(tls), "");
    }

    // The TLS port is taken: the plain listener opened before it closes again.
    int taken = listenOn(tls);
    ASSERT_GE(taken, 0);
    writeFile(dir / "nuvo.json", R"({"services": [
 {"class": "app", "name": "bare", "ip": "127.0.0.1", "port": )" + std::to_string(plain) +
                                     R"(, "tls": true, "port_tls": )" + std::to_string(tls) + R"(, "path": "www",
  "host_default": {"tls_cert": "alpha.crt", "tls_key": "alpha.key"}}]})");
    r = run({(dir / "nuvo.json").string()}, dir.path().string());
    close(taken);
    EXPECT_EQ(r.Code, 1) << r.Out;
    EXPECT_NE(r.Out.find("[nuvo] https server 'bare' listen failed on 127.0.0.1:" + std::to_string(tls) +
                         ": address already in use\n"),
              std::string::npos)
        << r.Out;
    EXPECT_EQ(listening(plain), "");
}

}  // namespace
