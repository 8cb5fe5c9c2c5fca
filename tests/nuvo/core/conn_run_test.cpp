// HTTP connections of the built nuvo against hostile and careless clients
// over real sockets (conn_clients.py): error answers closed at once beside
// keep-alive connections that must outlive their drain period.
// ctest-label: concurrency
#include "host_process.h"

using namespace hosttest;

namespace {

const fs::path kSite = fs::path(NUVO_SOURCE_DIR) / "tests/nuvo/core/http_site";

std::string clients(const std::string &args)
{
    return capture("python3 " + std::string(NUVO_SOURCE_DIR) + "/tests/nuvo/core/conn_clients.py " + args + " 2>&1");
}

class ConnRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::copy(kSite, dir.path(), fs::copy_options::recursive);
        port = freePort();
    }
    // An http server on the test site with extra keys of its server object.
    void configure(const std::string &extra = "")
    {
        writeFile(dir / "nuvo.json", R"({"engine": {"workers": 2}, "services": [
 {"class": "http", "name": "web", "ip": "127.0.0.1", "port": )" + std::to_string(port) +
                                         R"(, "devfile": "app.c", "path": "www", "loopback_host_check": false)" +
                                         (extra.empty() ? "" : ", " + extra) + "}]}");
    }
    TempDir dir;
    uint16_t port = 0;
};

TEST_F(ConnRun, ErrorAnswersClosedAtOnceLeaveOtherConnectionsAlone)
{
    configure();
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, dir.path().string());
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    EXPECT_EQ(clients("recycle " + std::to_string(port)), "OK\n");
    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
}

}  // namespace
