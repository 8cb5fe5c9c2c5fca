// A new user's sign-in on a hosted site: headless Chromium opens the site's
// /login, whose script starts the flow and redirects to the mock provider;
// the provider sends the browser back to /callback, whose script completes
// the login through the library's transport on a thread it starts and shows
// the user's name.
#include "nuvo/core/host_process.h"
#include "plov/provider.h"

#include <tuz/json.h>

using namespace plovtest;

namespace {

const hosttest::fs::path kSite = hosttest::fs::path(NUVO_SOURCE_DIR) / "tests/plov/login_site";

std::string findChromium()
{
    for (const char *path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(path, X_OK) == 0)
            return path;
    return "";
}

// The text as a C string literal.
std::string literal(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

TEST(LoginSite, ChromiumSignsInThroughTheProvider)
{
    std::string chromium = findChromium();
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not installed";
    MockProvider provider;
    ASSERT_TRUE(provider.start());

    hosttest::TempDir dir;
    uint16_t port = hosttest::freePort();
    std::string site = "http://127.0.0.1:" + std::to_string(port);
    hosttest::fs::copy(kSite, dir.path(), hosttest::fs::copy_options::recursive);
    hosttest::writeFile(dir / "provider.h", "#define PROVIDER " + literal(provider.url("")) + "\n#define SITE " +
                                                literal(site) + "\n#define CA_PEM " +
                                                literal(hosttest::readFile(provider.ca())) + "\n");
    hosttest::writeFile(dir / "www/index.html", "<!doctype html><a href=\"/login\">Sign in</a>\n");
    hosttest::writeFile(dir / "nuvo.json", R"({"engine": {"workers": 2}, "services": [
 {"class": "http", "name": "web", "ip": "127.0.0.1", "port": )" + std::to_string(port) +
                                               R"(, "devfile": "app.c", "path": "www"}]})");
    hosttest::Process nuvo(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    ASSERT_TRUE(nuvo.waitFor("[nuvo] running, press Ctrl+C to stop")) << nuvo.output();

    // The provider's certificate is the test CA's, which the browser does
    // not know; the site's script checks it against that CA.
    std::vector<std::string> browser{chromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-dev-shm-usage",
                                     "--no-first-run",
                                     "--ignore-certificate-errors",
                                     "--user-data-dir=" + (dir / "profile").string()};
    std::vector<std::string> dump = browser;
    dump.insert(dump.end(), {"--dump-dom", site + "/login"});
    Child child;
    ASSERT_TRUE(child.start(dump, true));
    std::string dom = child.readAll();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_NE(dom.find("<p id=\"user\">Signed in as Ada Lovelace</p>"), std::string::npos) << dom << nuvo.output();

    // The provider saw a PKCE login whose verifier it checked.
    CurlAnswer log = curlRequest(provider.ca(), "GET", provider.url("/log"), nullptr, nullptr);
    ASSERT_TRUE(log.ok);
    EXPECT_NE(log.body.find("\"code_challenge_method\": \"S256\""), std::string::npos) << log.body;
    EXPECT_NE(log.body.find("code_verifier="), std::string::npos) << log.body;
    EXPECT_NE(log.body.find("\"authorization\": \"Basic "), std::string::npos) << log.body;

    // A second sign-in, kept as a picture of the page.
    std::vector<std::string> shot = browser;
    std::string png = (dir / "signed-in.png").string();
    shot.insert(shot.end(), {"--window-size=640,360", "--screenshot=" + png, site + "/login"});
    Child picture;
    ASSERT_TRUE(picture.start(shot, true));
    picture.readAll();
    EXPECT_EQ(picture.wait(), 0);
    EXPECT_GT(hosttest::fs::file_size(png), 1000u);
    if (const char *keep = getenv("PLOV_LOGIN_SCREENSHOT"))
        hosttest::fs::copy_file(png, keep, hosttest::fs::copy_options::overwrite_existing);
    nuvo.signal(SIGINT);
    EXPECT_EQ(nuvo.finish().Code, 0) << nuvo.output();
}

}  // namespace
