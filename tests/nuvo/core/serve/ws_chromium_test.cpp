// A new user's first WebSocket page: headless Chromium loads it from an app
// server of the site, its script talks to the site's ws server, and the
// page shows the echoes (a message of the whole limit among them), the
// close, and the 1009 a message over the limit gets.
#include "nuvo/core/host_process.h"

using namespace hosttest;

TEST(WsChromium, PageEchoesThroughTheWsServer)
{
    if (capture("command -v chromium").empty())
        GTEST_SKIP() << "chromium is not installed";
    TempDir dir;
    uint16_t ws = freePort(), web = freePort();
    std::string source = std::string(NUVO_SOURCE_DIR) + "/tests/nuvo/core/serve/";
    writeFile(dir / "echo.c", readFile(source + "ws_echo.c"));
    std::string page = readFile(source + "ws_page.html");
    page.replace(page.find("WS_PORT"), 7, std::to_string(ws));
    writeFile(dir / "www/index.html", page);
    writeFile(dir / "nuvo.json", R"({"services": [
      {"class": "ws", "name": "chat", "ip": "127.0.0.1", "port": )" +
                                     std::to_string(ws) + R"(, "devfile": "echo.c"},
      {"class": "app", "name": "web", "ip": "127.0.0.1", "port": )" +
                                     std::to_string(web) + R"(, "path": "www"}]})");
    Process nuvo(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    ASSERT_TRUE(nuvo.waitFor("[nuvo] running, press Ctrl+C to stop")) << nuvo.output();
    // Virtual time runs only while the page is idle, and a WebSocket does not
    // hold it: on a loaded machine the budget may end before the echoes came
    // back, so a page that shows none yet is loaded again, a bounded number
    // of times.
    const std::string want = "<ul id=\"log\"><li>text: hello from the page</li><li>binary: 1,2,250</li>"
                             "<li>big: 1048576</li><li>closed: 1000</li><li>over: 1009</li></ul>";
    std::string dom;
    for (int attempt = 0; attempt < 3 && dom.find(want) == std::string::npos; ++attempt)
        dom = capture("timeout 120 chromium --headless --no-sandbox --disable-gpu --user-data-dir=" +
                      dir.path().string() + "/profile --virtual-time-budget=30000 --dump-dom http://127.0.0.1:" +
                      std::to_string(web) + "/ 2>/dev/null");
    EXPECT_NE(dom.find(want), std::string::npos) << dom;
    EXPECT_TRUE(nuvo.waitFor("ws close 1000 'done'\n")) << nuvo.output();
    nuvo.signal(SIGTERM);
    EXPECT_EQ(nuvo.finish().Code, 0);
}
