// ctest-label: concurrency
// Reloads in the built nuvo against python3 http.client, curl and ss
// (reload_clients.py): a keep-alive client is answered by the old script,
// told that the connection ends, while new ones get the new script and the
// value its ServiceSwap handed over; the old generation's idle keep-alive
// connections close after a grace period, so it finalizes; the
// listening socket keeps its inode; every rejection and failure leaves the
// old generation answering; curl sees no failure through 20 reloads; a slow
// hand-over whose candidate started a timer leaves the only engine worker
// answering and runs the timer after publication; the queue's limit,
// supersession, ids and the status ring; submissions before start-up ends
// and after shutdown begins, and shutdown cancelling queued requests;
// requests superseded while they prepare, held there by a provider the ctl
// script mounts over the configuration file the reload worker reads first;
// a candidate's ServiceInit that never returns cannot hold shutdown.
#include "nuvo/core/host_process.h"

#include <chrono>
#include <regex>

using namespace hosttest;

namespace {

std::string clients(const std::string &args)
{
    return capture("python3 " + std::string(NUVO_SOURCE_DIR) + "/tests/nuvo/core/start/reload_clients.py " + args +
                   " 2>&1");
}

size_t count(const std::string &out, const std::string &text)
{
    size_t n = 0;
    for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1))
        ++n;
    return n;
}

size_t at(const std::string &out, const std::string &text, size_t from = 0)
{
    size_t p = out.find(text, from);
    return p == std::string::npos ? out.size() + 1 : p;
}

// The port the host printed for an app server.
uint16_t appPort(const std::string &out, const std::string &name)
{
    std::string marker = "[nuvo] app '" + name + "': open http://127.0.0.1:";
    size_t p = out.find(marker);
    return p == std::string::npos ? 0 : uint16_t(std::stoi(out.substr(p + marker.size())));
}

}  // namespace

TEST(ReloadRun, ReloadsKeepServingAndFailuresChangeNothing)
{
    TempDir dir;
    std::string d = dir.path().string();
    std::string ports = std::to_string(freePort()) + " " + std::to_string(freePort()) + " " +
                        std::to_string(freePort());
    std::string ctl = ports.substr(ports.find(' ') + 1);
    ctl = ctl.substr(0, ctl.find(' '));
    ASSERT_EQ(clients("setup " + d + " " + ports), "OK\n");
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, d);
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    uint16_t autoPort = appPort(p.output(), "auto");
    ASSERT_NE(autoPort, 0);

    EXPECT_EQ(clients("run " + d + " " + ports + " " + std::to_string(autoPort)), "OK\n");
    // The old generation's ServiceUnit runs once its last connection closed.
    ASSERT_TRUE(p.waitFor("[web] unit v1 served 4"));

    // Shutdown during a slow hand-over with two requests queued behind it:
    // the candidate goes on once shutdown cancelled them.
    Latch latch;
    ASSERT_NE(latch.port(), 0);
    EXPECT_EQ(clients("block " + d + " " + ports + " " + std::to_string(latch.port())), "OK\n");
    ASSERT_TRUE(latch.entered()) << "slow ServiceInit never ran";
    std::smatch queued;
    std::string queue = clients("queue " + ctl);
    ASSERT_TRUE(std::regex_match(queue, queued, std::regex("(\\d+) \\d+\nOK\n"))) << queue;
    p.signal(SIGTERM);
    ASSERT_TRUE(p.waitFor("[nuvo] stopping"));
    EXPECT_EQ(clients("cancelled " + ctl + " " + queued[1].str()), "OK\n");
    latch.release();
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    const std::string &o = r.Out;

    EXPECT_NE(o.find("[job] early submit 0\n"), std::string::npos) << o;
    EXPECT_EQ(o.find("second take not null"), std::string::npos) << o;
    // Every script whose ServiceInit ran ran its ServiceUnit once; candidates
    // abandoned before their hand-over (the failures) ran neither.
    EXPECT_EQ(count(o, "\n[web] init ") - count(o, "\n[web] init released"), count(o, "\n[web] unit ")) << o;
    EXPECT_GT(count(o, "[nuvo] script loaded: " + d + "/web.c"), count(o, "\n[web] unit ")) << o;
    EXPECT_NE(o.find("[web] init v2 inherited 3\n"), std::string::npos) << o;
    // v1's unit and its generation's end follow the reload: its last client
    // was told the connection ends with v1's last answer.
    size_t unit = at(o, "[web] unit v1 served 4\n");
    EXPECT_LT(at(o, "[nuvo] server reload 'web': candidate active on retained listener; old generation draining\n"),
              unit)
        << o;
    EXPECT_LT(unit, at(o, "[nuvo] generation finalized: server 'web'")) << o;
    EXPECT_NE(o.find("[nuvo] reload all: revision "), std::string::npos) << o;
    // A reload reports the keys the host does not read, as start-up does.
    std::string note = "[nuvo] note: " + d + "/nuvo.json:1:";
    EXPECT_GT(count(o, note), 1u) << o;
    EXPECT_NE(o.find(R"(: key "note" in service 'job' is not a host setting; it stays for the application)"),
              std::string::npos)
        << o;
    EXPECT_NE(o.find("[nuvo] server reload 'auto': candidate active on retained listener"), std::string::npos) << o;

    // The candidate's timer ran only after its publication.
    size_t released = at(o, "[web] init released slow\n");
    size_t published = at(o, "[nuvo] server reload 'web': candidate active", released);
    EXPECT_LT(released, o.size()) << o;
    EXPECT_LT(published, at(o, "[web] timer ran slow\n")) << o;

    // The console lines of the rejections.
    for (const char *line :
         {"[nuvo] server reload 'web': candidate failed: host 'default' script compile failed; old generation "
          "unchanged\n",
          "[nuvo] server reload 'web' rejected: same endpoint changed an immutable listener field "
          "(class/tls/ip_tls/port_tls/backlog/recv_limit); restart or change endpoint\n",
          "[nuvo] reload rejected: engine.workers is process-immutable (1 -> 2); restart required\n",
          "[nuvo] server reload: config re-parse failed: parse '",
          "[nuvo] reload all rejected: custom server 'more' changed/added; restart required\n",
          "[nuvo] reload all rejected: custom server 'job' changed/added; restart required\n",
          "[nuvo] reload all rejected: removing custom server 'job' requires restart\n",
          "[nuvo] reload all: candidate 'sock' failed: ws host 'default' requires script exporting WsText/WsBinary; "
          "active revision unchanged\n",
          "[nuvo] server reload: 'ctl' no longer exists (use reload-all to remove)\n",
          "[nuvo] host reload: 'web/other' no longer exists in desired config\n",
          "[nuvo] server reload rejected for custom server 'job': raw application resources have no terminal "
          "lease\n"})
        EXPECT_NE(o.find(line), std::string::npos) << line << "\n" << o;

    // Shutdown cancelled the queued requests and refused a late one.
    size_t stopping = at(o, "[nuvo] stopping\n");
    EXPECT_LT(stopping, at(o, "[ctl] queued 0: 6 0 server:q1|cancelled by shutdown\n")) << o;
    EXPECT_LT(stopping, at(o, "[ctl] queued 1: 6 0 server:q2|cancelled by shutdown\n")) << o;
    EXPECT_LT(stopping, at(o, "[ctl] late submit 0\n")) << o;
    EXPECT_LT(stopping, at(o, "[nuvo] bye\n")) << o;
}

// Requests held while they prepare (reload_clients.py prepare): a server
// reload superseded by a reload all builds its candidate, publishes nothing
// and ends superseded, the old script answering on; shutdown supersedes the
// reload all still preparing and cancels the two queued behind it.
TEST(ReloadRun, SupersededWhilePreparing)
{
    TempDir dir;
    std::string d = dir.path().string();
    std::string web = std::to_string(freePort()), ctl = std::to_string(freePort());
    ASSERT_EQ(clients("setup " + d + " " + web + " " + ctl + " " + std::to_string(freePort())), "OK\n");
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, d);
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    EXPECT_EQ(clients("prepare " + d + " " + web + " " + ctl), "OK\n");
    p.signal(SIGTERM);
    ASSERT_TRUE(p.waitFor("[nuvo] stopping"));
    EXPECT_EQ(clients("release " + ctl + " 3"), "OK\n");
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    const std::string &o = r.Out;

    size_t stopping = at(o, "[nuvo] stopping\n");
    EXPECT_LT(stopping, at(o, "[ctl] tracked 2: ")) << o;
    const std::regex superseded("\\[ctl\\] tracked 2: 5 [1-9][0-9]* all\\|superseded before publication\n");
    EXPECT_TRUE(std::regex_search(o, superseded)) << o;
    EXPECT_LT(stopping, at(o, "[ctl] queued 0: 6 0 server:q1|cancelled by shutdown\n")) << o;
    EXPECT_LT(stopping, at(o, "[ctl] queued 1: 6 0 server:q2|cancelled by shutdown\n")) << o;
    // Both candidates were built from v2 and dropped before their hand-over:
    // v2 never ran, v1 ran once.
    EXPECT_EQ(count(o, "[nuvo] script loaded: " + d + "/web.c"), 3u) << o;
    EXPECT_EQ(count(o, "[nuvo] server reload 'web': topology/listener handoff failed; old generation unchanged\n"), 1u)
        << o;
    EXPECT_EQ(o.find("[web] init v2"), std::string::npos) << o;
    EXPECT_EQ(count(o, "[web] init v1 inherited -1\n"), 1u) << o;
    EXPECT_EQ(count(o, "[web] unit v1 served 3\n"), 1u) << o;
    EXPECT_EQ(o.find("[nuvo] reload all: revision"), std::string::npos) << o;
}

// Each reload ends the old generation's keep-alive connections (reload_clients.py
// reach): one asked right after the publication gets the old answer with
// "Connection: close", an idle one closes after the grace period, and every
// old generation runs its ServiceUnit and finalizes while the host runs on; a
// retired tcp server's connection stays, under its idle timeout.
TEST(ReloadRun, OldGenerationsLetTheirConnectionsGo)
{
    TempDir dir;
    std::string d = dir.path().string();
    std::string web = std::to_string(freePort()), ctl = std::to_string(freePort()), echo = std::to_string(freePort());
    ASSERT_EQ(clients("setup " + d + " " + web + " " + ctl + " " + echo), "OK\n");
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, d);
    KillAfter guard(p.pid(), 300);
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    EXPECT_EQ(clients("reach " + d + " " + web + " " + ctl + " " + echo), "OK\n");
    // v1, v2 and v3 run their ServiceUnit and finalize (with the failed
    // reload's candidate) while the host runs on.
    for (const char *version : {"v1 ", "v2 ", "v3 "})
        ASSERT_TRUE(p.waitFor(std::string("[web] unit ") + version)) << p.output();
    const std::string finalized = "[nuvo] generation finalized: server 'web'";
    while (count(p.output(), finalized) < 4)
        ASSERT_TRUE(p.waitFor(finalized)) << p.output();
    p.signal(SIGTERM);
    Result r = p.finish();
    EXPECT_EQ(r.Code, 0) << r.Out;
    EXPECT_EQ(r.Out.find("[nuvo] shutdown: aborted"), std::string::npos) << r.Out;
    EXPECT_LT(at(r.Out, "[web] unit v3 "), at(r.Out, "[nuvo] stopping\n")) << r.Out;
}

// A reload candidate whose ServiceInit does not return (it waits on a latch
// nobody releases): shutdown waits for it only the shutdown timeout, cuts
// what is left and ends the process, saying so.
TEST(ReloadRun, ShutdownDoesNotWaitForAStuckCandidate)
{
    TempDir dir;
    std::string d = dir.path().string();
    std::string web = std::to_string(freePort()), ctl = std::to_string(freePort()), echo = std::to_string(freePort());
    ASSERT_EQ(clients("setup " + d + " " + web + " " + ctl + " " + echo + " 300"), "OK\n");
    Process p(NUVO_EXE, {(dir / "nuvo.json").string()}, d);
    KillAfter guard(p.pid(), 300);
    ASSERT_TRUE(p.waitFor("[nuvo] running, press Ctrl+C to stop")) << p.output();
    Latch latch;
    ASSERT_NE(latch.port(), 0);
    EXPECT_EQ(clients("block " + d + " " + web + " " + ctl + " " + echo + " " + std::to_string(latch.port())), "OK\n");
    ASSERT_TRUE(latch.entered()) << "slow ServiceInit never ran";
    auto start = std::chrono::steady_clock::now();
    p.signal(SIGTERM);
    Result r = p.finish();
    // The candidate would wait 30 s for its latch; the stop does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << r.Out;
    EXPECT_EQ(r.Code, 3) << r.Out;
    const std::string &o = r.Out;
    size_t busy = at(o, "[nuvo] shutdown: reload worker still busy after 300 ms (a ServiceInit that does not return?)\n");
    EXPECT_LT(at(o, "[nuvo] stopping\n"), busy) << o;
    EXPECT_LT(busy, at(o, "[nuvo] shutdown: exiting without the rest of the clean-up (status 3)\n")) << o;
    EXPECT_EQ(o.find("[web] init released"), std::string::npos) << o;
    EXPECT_EQ(o.find("[nuvo] bye"), std::string::npos) << o;
}
