// "http" and "app" servers in the built nuvo against real clients: python3
// http.client and raw sockets (keep-alive, HEAD, POST and chunked bodies,
// pipelining, HTTP/1.0, virtual hosts, take-over, every status answer, a
// half-sent head, the loopback Host check, line ends and empty lines, Date,
// the directory redirect), curl (HTTP/1.0, -I, --path-as-is, Host,
// --data-binary), a 100 MiB download checked by SHA-256, a file kept open by
// the cache answered whole while it is replaced and removed, a small file kept
// as bytes served fresh after it is rewritten in place, removed (404) and
// written again, and downloads reset half-way that leave no file descriptor
// behind; the application's own files
// (configuration, compiled sources, archive) never served, from a directory,
// across reloads and from a packed executable.
#include "nuvo/core/host_process.h"

#include <netinet/in.h>
#include <sys/socket.h>

using namespace hosttest;

namespace {

const fs::path kSite = fs::path(NUVO_SOURCE_DIR) / "tests/nuvo/core/http_site";

std::string clients(const std::string &args)
{
    return capture("python3 " + std::string(NUVO_SOURCE_DIR) + "/tests/nuvo/core/http/http_clients.py " + args + " 2>&1");
}

class HttpRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::copy(kSite, dir.path(), fs::copy_options::recursive);
        web = freePort();
        local = freePort();
        writeFile(dir / "nuvo.json", R"({"engine": {"workers": 2}, "services": [
 {"class": "http", "name": "web", "ip": "127.0.0.1", "port": )" + std::to_string(web) +
                                         R"(, "devfile": "app.c", "path": "www",
  "loopback_host_check": false, "header_limit": 16384, "body_limit": 150000,
  "host_default": {"static": {"error_pages": {"404": "404.html"}, "headers": {"X-Site": "test"}}},
  "hosts": [{"name": "other", "host": "other.example; other2.example", "devfile": "app.c", "path": "www"},
            {"name": "static", "host": "static.example", "path": "www"}]},
 {"class": "app", "name": "local", "ip": "127.0.0.1", "port": )" + std::to_string(local) +
                                         R"(, "devfile": "app.c", "path": "www",
  "hosts": [{"name": "other", "host": "other.example", "path": "www"}]}]})");
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(web) + path; }
    TempDir dir;
    uint16_t web = 0, local = 0;
};

TEST_F(HttpRun, ServesApplicationAndStaticFilesToRealClients)
{
    {
        std::ofstream big(dir / "www/big.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int i = 0; i < 100; ++i) {
            for (size_t j = 0; j < block.size(); ++j)
                block[j] = char((j * 2654435761u + i) >> 11);
            big << block;
        }
    }
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    std::string port = std::to_string(web);
    EXPECT_EQ(clients("basic " + port), "OK\n");
    EXPECT_EQ(clients("errors " + port), "OK\n");
    EXPECT_EQ(clients("slow " + port), "OK\n");
    EXPECT_EQ(clients("loopback " + std::to_string(local)), "OK\n");
    EXPECT_EQ(clients("framing " + port), "OK\n");
    EXPECT_EQ(clients("big " + port + " " + (dir / "www/big.bin").string()), "OK\n");
    {
        // Past one 512 KiB send range and not a multiple of a page.
        std::string large(700 * 1024 + 13, '\0');
        for (size_t j = 0; j < large.size(); ++j)
            large[j] = char(j * 7 + (j >> 12));
        writeFile(dir / "www/large.bin", large);
    }
    EXPECT_EQ(clients("large " + port + " " + (dir / "www/large.bin").string()), "OK\n");
    EXPECT_EQ(clients("fresh " + port + " " + (dir / "www/fresh.txt").string()), "OK\n");
    EXPECT_EQ(clients("abandon " + port + " " + std::to_string(p.pid()) + " " + (dir / "www/big.bin").string()),
              "OK\n");

    const std::string curl = "curl -s --max-time 30 ";
    EXPECT_EQ(capture(curl + url("/big.bin") + " | sha256sum"), capture("sha256sum < " + (dir / "www/big.bin").string()));
    std::string head10 = capture(curl + "--http1.0 -I " + url("/index.html"));
    EXPECT_EQ(head10.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head10;
    EXPECT_NE(head10.find("Content-Length: 15\r\n"), std::string::npos) << head10;
    EXPECT_EQ(capture(curl + "-o /dev/null -w '%{http_code}' --path-as-is " + url("/sub/../index.html")), "403");
    EXPECT_EQ(capture(curl + "-o /dev/null -w '%{http_code}' -X DELETE -H 'Host: static.example' " + url("/index.html")),
              "405");
    EXPECT_EQ(capture(curl + "-H 'Host: other2.example' " + url("/api/h")), "api GET /api/h host=other body=0");
    EXPECT_EQ(capture(curl + "--data-binary @" + (dir / "www/index.html").string() + " " + url("/api/p")),
              "api POST /api/p host=default body=15");
    std::string missing = capture(curl + "-i -H 'Host: static.example' " + url("/none"));
    EXPECT_NE(missing.find("Content-Length: 92\r\n"), std::string::npos) << missing;
    EXPECT_NE(missing.find("<title>404</title>"), std::string::npos) << missing;

    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    EXPECT_NE(r.Out.find("[nuvo] server 'web' http bound on 127.0.0.1:" + port + "\n"), std::string::npos) << r.Out;
    EXPECT_EQ(listening(web), "");
}

TEST_F(HttpRun, StaticOnlyServerAndStartRefusals)
{
    writeFile(dir / "nuvo.json", R"({"services": [{"class": "http", "name": "files", "ip": "127.0.0.1", "port": )" +
                                     std::to_string(web) + R"(, "path": "www"}]})");
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    EXPECT_EQ(capture("curl -s " + url("/index.html")), "<h1>index</h1>\n");
    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_NE(r.Out.find("[nuvo] http server 'files' static-only mode\n"), std::string::npos) << r.Out;

    struct Case {
        const char *extra;
        const char *message;
    } cases[] = {
        {R"("header_limit": 4096, "recv_limit": 2048)", "http server 'files' header_limit exceeds recv_limit"},
        {R"("body_limit": 4096, "recv_limit": 2048, "header_limit": 1024)", "http server 'files' body_limit exceeds recv_limit"},
        {R"("tls": true, "port_tls": 1)", "https server 'files' has no usable tls identity"},
        {R"("host_default": {"static": {"index": [".hidden"]}})",
         "http host 'default' static.index[0] expect safe relative string"},
        {R"("host_default": {"static": {"headers": {"Content-Length": "1"}}})",
         "http host 'default' static.headers contains invalid HTTP field or reserved response field"},
        {R"("hosts": [{"name": "a", "host": "x.example"}, {"name": "b", "host": "X.Example"}])",
         "duplicate virtual host alias 'X.Example' (a and b)"},
    };
    for (const Case &k : cases) {
        writeFile(dir / "nuvo.json", R"({"services": [{"class": "http", "name": "files", "ip": "127.0.0.1", "port": )" +
                                         std::to_string(web) + R"(, "path": "www", )" + k.extra + "}]}");
        Result refused = run({(dir / "nuvo.json").string()}, dir.path().string());
        EXPECT_EQ(refused.Code, 1) << k.extra;
        EXPECT_NE(refused.Out.find(k.message), std::string::npos) << refused.Out;
    }
}

// A site whose static root is the application directory: "web" runs app.c
// (which includes a header and a fragment) for its default host, its host
// "plain" and the server "files" only serve files, from the same directory.
class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeFile(dir / "app.c", source("#include \"parts/body.inc\"\n"));
        writeFile(dir / "inc/util.h", "#define GREETING \"hi\"\n");
        writeFile(dir / "parts/body.inc", "static const char *body = GREETING;\n");
        writeFile(dir / "parts/next.inc", "static const char *next = GREETING;\n");
        writeFile(dir / "parts/broken.inc", "this does not compile\n");
        writeFile(dir / "notes.h", "never included\n");
        writeFile(dir / "index.html", "<h1>home</h1>\n");
        writeFile(dir / "readme.txt", "public\n");
        writeFile(dir / "data.json", "{}\n");
        // The TLS files: the key outside the application directory, as
        // /etc/ssl/private keeps it, the others inside.
        fs::create_directories(dir / "certs");
        capture("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                (outside / "site.key").string() + " -out " + (dir / "certs/site.crt").string() +
                " -subj /CN=a -days 2 2>&1 && cp " + (dir / "certs/site.crt").string() + " " +
                (dir / "certs/ca.crt").string());
        // Other names of private files: hard links to the script and to the
        // key, a symbolic link to the configuration.
        fs::create_directories(dir / "copies");
        fs::create_hard_link(dir / "app.c", dir / "copies/app.txt");
        fs::create_hard_link(outside / "site.key", dir / "copies/key.txt");
        writeConfig();
    }
    // The script; extra lines go after its header include.
    static std::string source(const std::string &extra)
    {
        return "#include <nuvobase.h>\n#include <tuz.h>\n#include <tcclib.h>\n#include \"inc/util.h\"\n" + extra +
               R"(
NUVO_RequestResult RequestProc(NUVO_HttpReq *req)
{
    const char *t = req->head->Target.Data;
    if (req->head->Target.Size != 7 || memcmp(t, "/reload", 7) != 0)
        return NUVO_FALLBACK;
    char text[96];
    int n = snprintf(text, sizeof text, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n%c",
                     nuvoReloadServerSubmit("web") ? 'y' : 'n');
    tuzNetStreamSend(req->tcp, text, n);
    return NUVO_OK;
}
)";
    }
    void writeConfig()
    {
        writeFile(dir / "nuvo.json", R"({"engine": {"workers": 2}, "services": [
 {"class": "http", "name": "web", "ip": "127.0.0.1", "port": )" + std::to_string(web) +
                                         R"(, "devfile": "app.c", "loopback_host_check": false,
  "tls": true, "port_tls": )" + std::to_string(tls) + R"(,
  "host_default": {"tls_cert": "certs/site.crt", "tls_ca": "certs/ca.crt", "tls_key": ")" +
                                         (outside / "site.key").string() + R"("},
  "hosts": [{"name": "plain", "host": "plain.example"}]},
 {"class": "http", "name": "files", "ip": "127.0.0.1", "port": )" + std::to_string(files) +
                                         R"(, "loopback_host_check": false}]})");
    }
    // Every listed path answers as a missing file does, on each server and host.
    std::string hidden(const std::string &paths) const
    {
        std::string out;
        for (const auto &[port, host] : {std::pair{web, "a"}, std::pair{web, "plain.example"}, std::pair{files, "a"}})
            out += clients("hidden " + std::to_string(port) + " " + host + " " + paths);
        return out;
    }
    std::string served(const std::string &paths) const
    {
        return clients("served " + std::to_string(web) + " plain.example " + paths) +
               clients("served " + std::to_string(files) + " a " + paths);
    }
    TempDir dir, outside;
    uint16_t web = freePort(), files = freePort(), tls = freePort();
};

TEST_F(PrivateFiles, NeverServedFromTheApplicationDirectory)
{
    fs::create_symlink(dir / "nuvo.json", dir / "copies/config.txt");
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    const std::string ok = "OK\nOK\nOK\n";
    // Every spelling of the configuration and of what the compiler read,
    // and a C header nothing includes: the root is the application directory.
    EXPECT_EQ(hidden("/app.c /APP.C /App.c /%61pp.c /app%2ec /nuvo.json /NUVO.JSON /inc/util.h /INC/Util.H "
                     "/inc%2futil.h /parts/body.inc /Parts/BODY.inc /notes.h /NOTES.H"),
              ok);
    // The files the configuration names, and other names of private files.
    EXPECT_EQ(hidden("/certs/site.crt /CERTS/Site.CRT /certs/ca.crt /certs/CA.crt /copies/app.txt /copies/key.txt "
                     "/COPIES/KEY.TXT /copies/config.txt"),
              ok);
    EXPECT_EQ(served("/ /index.html /readme.txt /data.json /parts/next.inc /parts/broken.inc"), "OK\nOK\n");
    // Other spellings are refused before any lookup, as they are for any name.
    auto status = [&](const std::string &path) {
        return capture("curl -s -o /dev/null -w '%{http_code}' --path-as-is http://127.0.0.1:" + std::to_string(web) +
                       path);
    };
    for (const auto &[path, missing] : {std::pair{"/./app.c", "/./none.c"}, std::pair{"/inc/./util.h", "/inc/./x.h"},
                                        std::pair{"//app.c", "//none.c"}, std::pair{"/inc/../app.c", "/inc/../x.c"}}) {
        EXPECT_NE(status(path), "200") << path;
        EXPECT_EQ(status(path), status(missing)) << path;
    }

    // A reload whose script includes one more fragment makes it private as
    // soon as the compiler reads it; a reload that fails to compile too.
    writeFile(dir / "app.c", source("#include \"parts/body.inc\"\n#include \"parts/next.inc\"\n"));
    const std::string reload = "curl -s http://127.0.0.1:" + std::to_string(web) + "/reload";
    EXPECT_EQ(capture(reload), "y");
    EXPECT_TRUE(p.waitFor("[nuvo] server reload 'web': candidate active")) << p.output();
    EXPECT_EQ(hidden("/parts/next.inc /Parts/Next.INC /app.c /inc/util.h"), ok);
    writeFile(dir / "app.c", source("#include \"parts/broken.inc\"\n"));
    EXPECT_EQ(capture(reload), "y");
    EXPECT_TRUE(p.waitFor("[nuvo] server reload 'web': candidate failed")) << p.output();
    EXPECT_EQ(hidden("/parts/broken.inc /parts/body.inc"), ok);
    EXPECT_EQ(served("/index.html /readme.txt"), "OK\nOK\n");

    p.signal(SIGTERM);
    EXPECT_EQ(p.finish().Code, 0);
}

TEST_F(PrivateFiles, NeverServedFromAPackedExecutable)
{
    TempDir exeDir;
    fs::path app = exeDir / "site-app";
    Result packed = run({"pack", dir.path().string(), "-o", app.string()});
    ASSERT_EQ(packed.Code, 0) << packed.Out;
    // The executable's directory is the application directory: the archive's
    // own file sits in the static root beside the files on disk.
    writeFile(exeDir / "local.txt", "on disk\n");
    fs::create_hard_link(app, exeDir / "copy.bin");
    Process p(app.string(), {}, exeDir.path().string());
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    EXPECT_EQ(hidden("/app.c /APP.C /%61pp.c /nuvo.json /Nuvo.Json /inc/util.h /parts/body.inc /notes.h "
                     "/site-app /SITE-APP /copy.bin /certs/site.crt /certs/CA.CRT"),
              "OK\nOK\nOK\n");
    EXPECT_EQ(served("/ /index.html /readme.txt /data.json /parts/next.inc /local.txt"), "OK\nOK\n");
    p.signal(SIGTERM);
    EXPECT_EQ(p.finish().Code, 0);
}

}  // namespace
