// A new user's first WebSocket page: headless Chromium loads it from an app
// server of the site, its script talks to the site's ws server, and the
// page shows the echoes (a message of the whole limit among them) and the
// close; loaded with "?over" it shows the 1009 a message over the limit
// gets, although the browser is still sending it.
#include "nuvo/core/host_process.h"

using namespace hosttest;

// The page's pending fetch of /hold is never answered: it holds the
// browser's virtual time while the WebSocket works.
const char *const kHold = R"(#include <nuvobase.h>
#include <tcclib.h>
#include <tuz/http1.h>

NUVO_RequestResult RequestProc(NUVO_HttpReq *req)
{
    xstrview t = req->head->Target;
    return t.Size == 5 && memcmp(t.Data, "/hold", 5) == 0 ? NUVO_TAKEOVER : NUVO_FALLBACK;
}
)";

TEST(WsChromium, PageEchoesThroughTheWsServer)
{
    if (capture("command -v chromium").empty())
        GTEST_SKIP() << "chromium is not installed";
    TempDir dir;
    uint16_t ws = freePort(), web = freePort();
    std::string source = std::string(NUVO_SOURCE_DIR) + "/tests/nuvo/core/serve/";
    writeFile(dir / "echo.c", readFile(source + "ws_echo.c"));
    writeFile(dir / "hold.c", kHold);
    std::string page = readFile(source + "ws_page.html");
    page.replace(page.find("WS_PORT"), 7, std::to_string(ws));
    writeFile(dir / "www/index.html", page);
    writeFile(dir / "nuvo.json", R"({"services": [
      {"class": "ws", "name": "chat", "ip": "127.0.0.1", "port": )" +
                                     std::to_string(ws) + R"(, "devfile": "echo.c"},
      {"class": "app", "name": "web", "ip": "127.0.0.1", "port": )" +
                                     std::to_string(web) + R"(, "path": "www", "devfile": "hold.c"}]})");
    Process nuvo(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    ASSERT_TRUE(nuvo.waitFor("[nuvo] running, press Ctrl+C to stop")) << nuvo.output();
    // A loaded machine may still end the budget early, so a page that shows
    // no close yet is loaded again, a bounded number of times; each load has
    // a profile of its own (one a browser still leaves may hand the next
    // load over to it).
    int loads = 0;
    auto load = [&](const std::string &query, const std::string &want) {
        std::string dom;
        for (int attempt = 0; attempt < 3 && dom.find(want) == std::string::npos; ++attempt)
            dom = capture("timeout 120 chromium --headless --no-sandbox --disable-gpu --user-data-dir=" +
                          dir.path().string() + "/profile" + std::to_string(++loads) +
                          " --virtual-time-budget=30000 --dump-dom 'http://127.0.0.1:" + std::to_string(web) + "/" +
                          query + "' 2>/dev/null");
        EXPECT_NE(dom.find(want), std::string::npos) << dom;
    };
    load("", "<ul id=\"log\"><li>text: hello from the page</li><li>binary: 1,2,250</li><li>big: 1048576</li>"
             "<li>closed: 1000</li></ul>");
    EXPECT_TRUE(nuvo.waitFor("ws close 1000 'done'\n")) << nuvo.output();
    load("?over", "<ul id=\"log\"><li>closed: 1009</li></ul>");
    EXPECT_TRUE(nuvo.waitFor("ws close 1009 ")) << nuvo.output();
    nuvo.signal(SIGTERM);
    EXPECT_EQ(nuvo.finish().Code, 0);
}
