// The repository's sample site as a new user meets it: nuvo on
// examples/site/nuvo.json, then the same site packed into one executable and
// run from another directory. Both answer curl and python3 http.client on
// one keep-alive connection with the same bytes, HEAD as GET without the
// body, and end on SIGTERM with exit 0 and "[nuvo] bye".
#include "nuvo/core/host_process.h"

#include <regex>

using namespace hosttest;

namespace {

const fs::path kSite = fs::path(NUVO_SOURCE_DIR) / "examples/site";
const char *const kPaths[] = {"/", "/style.css", "/app.js", "/api/hello", "/no/such/page"};

// The port of the "open http://127.0.0.1:N/" line.
std::string servedPort(Process &p)
{
    if (!p.waitFor("[nuvo] running, press Ctrl+C to stop"))
        return "";
    std::smatch m;
    const std::string &out = p.output();
    return std::regex_search(out, m, std::regex("open http://127\\.0\\.0\\.1:([0-9]+)/ in a browser")) ? m[1].str()
                                                                                                      : "";
}

struct Fetched {
    std::string Python;  // the static bodies' digest and OK
    std::string Curl;    // status, content type and connections per path
    std::string CurlHead;  // the same for HEAD /api/hello
    std::vector<std::string> Bodies;
};

Fetched fetch(const std::string &port, const fs::path &scratch)
{
    Fetched f;
    f.Python = capture("python3 " + std::string(NUVO_SOURCE_DIR) + "/tests/nuvo/core/start/site_clients.py " + port + " " +
                       (kSite / "public").string() + " 2>&1");
    std::string command = "curl -s --max-time 30 -w '%{http_code} %{content_type} %{num_connects}\\n'";
    for (size_t i = 0; i < std::size(kPaths); ++i)
        command += " http://127.0.0.1:" + port + kPaths[i] + " -o " + (scratch / std::to_string(i)).string();
    f.Curl = capture(command);
    f.CurlHead = capture("curl -s --max-time 30 -I -o /dev/null -w '%{http_code} %{content_type}' http://127.0.0.1:" +
                         port + "/api/hello");
    for (size_t i = 0; i < std::size(kPaths); ++i)
        f.Bodies.push_back(readFile(scratch / std::to_string(i)));
    return f;
}

void expectServed(const Fetched &f)
{
    EXPECT_EQ(f.Python.substr(f.Python.size() > 3 ? f.Python.size() - 3 : 0), "OK\n") << f.Python;
    // One connection for all five: only the first counts a connect.
    EXPECT_EQ(f.Curl, "200 text/html; charset=utf-8 1\n200 text/css; charset=utf-8 0\n"
                      "200 text/javascript; charset=utf-8 0\n200 application/json 0\n"
                      "404 text/html; charset=utf-8 0\n");
    EXPECT_EQ(f.Bodies[0], readFile(kSite / "public/index.html"));
    EXPECT_EQ(f.Bodies[1], readFile(kSite / "public/style.css"));
    EXPECT_EQ(f.Bodies[2], readFile(kSite / "public/app.js"));
    EXPECT_NE(f.Bodies[3].find("\"greeting\":\"Hello from nuvo\""), std::string::npos) << f.Bodies[3];
    EXPECT_EQ(f.CurlHead, "200 application/json");
    EXPECT_EQ(f.Bodies[4], readFile(kSite / "public/404.html"));
}

void expectStopped(Process &p)
{
    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    EXPECT_NE(r.Out.find("[site] ready: GET /api/hello\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("[site] stopped after "), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("[nuvo] bye\n"), std::string::npos) << r.Out;
}

}  // namespace

TEST(SiteRun, TheSampleSiteServesFromItsDirectoryAndPacked)
{
    TempDir dir;
    Fetched fromDirectory;
    {
        Process p(NUVO_EXE, {(kSite / "nuvo.json").string(), "--port", "0"});
        std::string port = servedPort(p);
        ASSERT_NE(port, "");
        // --port 0: the start-up line names the port the system gave, not 0.
        EXPECT_NE(p.output().find("[nuvo] server 'site' http bound on 127.0.0.1:" + port + "\n"), std::string::npos)
            << p.output();
        fromDirectory = fetch(port, dir.path());
        expectServed(fromDirectory);
        expectStopped(p);
    }

    fs::path app = dir / "site-app";
    Result packed = run({"pack", kSite.string(), "-o", app.string()});
    ASSERT_EQ(packed.Code, 0) << packed.Out;
    fs::create_directory(dir / "fetched");
    Process p(app.string(), {"--port", "0"}, dir.path().string());
    std::string port = servedPort(p);
    ASSERT_NE(port, "");
    Fetched fromPack = fetch(port, dir / "fetched");
    expectServed(fromPack);
    EXPECT_EQ(fromPack.Python, fromDirectory.Python);  // the same static bytes
    for (size_t i : {0, 1, 2, 4})
        EXPECT_EQ(fromPack.Bodies[i], fromDirectory.Bodies[i]) << kPaths[i];
    EXPECT_TRUE(std::regex_search(p.output(), std::regex("\\[nuvo\\] app pack: [0-9]+ entries \\(tuz-v1\\)\n")))
        << p.output();
    expectStopped(p);
}

// The sample site with the README's TLS keys added: /api/hello answers over
// HTTPS as over HTTP, to curl trusting the site's own certificate.
TEST(SiteRun, TheSampleSiteAnswersOverHttps)
{
    TempDir dir;
    fs::copy(kSite, dir.path(), fs::copy_options::recursive);
    fs::create_directory(dir / "certs");
    capture("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
            (dir / "certs/site.key").string() + " -out " + (dir / "certs/site.crt").string() +
            " -subj /CN=localhost -addext subjectAltName=DNS:localhost -days 2 2>&1");
    uint16_t tls = freePort();
    writeFile(dir / "nuvo.json", R"({"services": [{"class": "app", "name": "site", "ip": "127.0.0.1", "port": 0,
        "tls": true, "port_tls": )" + std::to_string(tls) + R"(, "devfile": "app.c", "path": "public",
        "host_default": {"tls_cert": "certs/site.crt", "tls_key": "certs/site.key"}}]})");
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()});
    ASSERT_NE(servedPort(p), "") << p.output();
    const std::string curl = "curl -s --max-time 30 --cacert " + (dir / "certs/site.crt").string() +
                             " --resolve localhost:" + std::to_string(tls) + ":127.0.0.1 ";
    const std::string url = "https://localhost:" + std::to_string(tls) + "/api/hello";
    std::string body = capture(curl + url);
    EXPECT_NE(body.find("\"greeting\":\"Hello from nuvo\""), std::string::npos) << body;
    EXPECT_EQ(capture(curl + "-I -o /dev/null -w '%{http_code} %{content_type}' " + url), "200 application/json");
    EXPECT_EQ(capture(curl + "-o /dev/null -w '%{http_code}' https://localhost:" + std::to_string(tls) + "/"), "200");
    expectStopped(p);
}
