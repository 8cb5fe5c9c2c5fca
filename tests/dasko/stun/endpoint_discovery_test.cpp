// ctest-label: concurrency
// Discovery and punching through a bound endpoint on a real engine: coturn
// reporting the endpoint's own address, a python listener counting a burst,
// the refusals and slot limits that leave the endpoint alone, cancellation
// with its deferred callback, and close delivering every callback before
// the endpoint's Close.
#include "dasko/endpoint/endpoint_harness.h"
#include "dasko/stun/stun_peers.h"

#include <atomic>
#include <set>

namespace {

using namespace dasko_endpoint_test;
using namespace stun_test;

// What the job callbacks saw, in order; each notes whether it ran inside a
// call that started or cancelled a job.
struct Jobs {
    std::mutex M;
    std::condition_variable Cv;
    std::vector<std::pair<uint64_t, daskodiscoverystate>> Discoveries;
    std::vector<std::pair<uint64_t, daskopunchstate>> Punches;
    std::vector<uint64_t> CallbackUs;
    bool Nested = false;
    std::atomic<bool> InCall{false};
    Side *Owner = nullptr;

    static void discovery(daskoendpoint *, uint64_t id, const daskodiscoverystate *r, const xerror *, void *c)
    {
        Jobs *j = static_cast<Jobs *>(c);
        std::lock_guard<std::mutex> lock(j->M);
        j->Nested |= j->InCall.load();
        j->Discoveries.push_back({id, *r});
        j->CallbackUs.push_back(clockUs());
        j->Cv.notify_all();
    }
    static void punch(daskoendpoint *, uint64_t id, const daskopunchstate *r, const xerror *, void *c)
    {
        Jobs *j = static_cast<Jobs *>(c);
        std::lock_guard<std::mutex> lock(j->M);
        j->Nested |= j->InCall.load();
        j->Punches.push_back({id, *r});
        j->Cv.notify_all();
    }
    bool wait(size_t discoveries, size_t punches, int seconds = 30)
    {
        std::unique_lock<std::mutex> lock(M);
        return Cv.wait_for(lock, std::chrono::seconds(seconds),
                           [&] { return Discoveries.size() >= discoveries && Punches.size() >= punches; });
    }
};

xnetaddr netAddress(const daskoaddress &a)
{
    xnetaddr x;
    tuzNetAddrLoopback(&x, a.Family, a.Port);
    return x;
}

class EndpointDiscovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(engine.ok());
        ASSERT_EQ(side.bind(side.config(false), 4), DASKO_OK);
        local = side.info().Local;
    }
    daskoresult discover(const xnetaddr &server, uint32_t timeoutMs, bool fingerprint, uint64_t *id)
    {
        daskoresult r = DASKO_ARGUMENT;
        side.run([&] {
            jobs.InCall = true;
            r = tuzRudpEndpointDiscover(side.Endpoint, &server, timeoutMs, fingerprint, Jobs::discovery, &jobs, id);
            jobs.InCall = false;
        });
        return r;
    }
    daskoresult punch(const std::vector<xnetaddr> &to, uint32_t timeoutMs, uint64_t *id)
    {
        daskoresult r = DASKO_ARGUMENT;
        side.run([&] {
            jobs.InCall = true;
            r = tuzRudpEndpointPunch(side.Endpoint, to.data(), to.size(), timeoutMs, Jobs::punch, &jobs, id);
            jobs.InCall = false;
        });
        return r;
    }
    Engine engine{1};
    Side side{engine, 0};
    Jobs jobs;
    xnetaddr local{};
};

TEST_F(EndpointDiscovery, CoturnReportsTheEndpointsAddress)
{
    bool ran = eachCoturnMode([&](Coturn &coturn, bool) {
        for (bool fingerprint : {false, true}) {
            size_t before = jobs.Discoveries.size();
            uint64_t id = 0, started = clockUs();
            ASSERT_EQ(discover(netAddress(coturn.address()), 0, fingerprint, &id), DASKO_OK);
            ASSERT_TRUE(jobs.wait(before + 1, 0));
            std::lock_guard<std::mutex> lock(jobs.M);
            auto [gotId, state] = jobs.Discoveries.back();
            EXPECT_EQ(gotId, id);
            EXPECT_EQ(state.Reason, DASKO_DONE);
            EXPECT_EQ(state.Mapped.Port, local.Port);
            EXPECT_EQ(std::memcmp(state.Mapped.Address, local.Address, 4), 0);
            std::printf("discover to callback: %.2f ms\n", (double)(jobs.CallbackUs.back() - started) / 1000);
        }
    });
    if (!ran)
        GTEST_SKIP() << "coturn's turnserver could not be started (package coturn)";
    daskoendpointinfo i = side.info();
    EXPECT_EQ(i.DiscoveryStarted, 4u);
    EXPECT_EQ(i.DiscoverySucceeded, 4u);
    EXPECT_EQ(i.Discoveries, 0u);
    EXPECT_FALSE(jobs.Nested);
    side.close();
}

TEST_F(EndpointDiscovery, PunchReachesEveryCandidate)
{
    Script listener("listen 2");
    std::string first;
    ASSERT_TRUE(listener.line(first));
    std::vector<std::string> ports = words(first);
    ASSERT_EQ(ports.size(), 3u);
    std::vector<xnetaddr> to = {netAddress(v4("127.0.0.1", (uint16_t)std::stoi(ports[1]))),
                                netAddress(v4("127.0.0.1", (uint16_t)std::stoi(ports[2])))};
    uint64_t id = 0;
    ASSERT_EQ(punch(to, 0, &id), DASKO_OK);
    EXPECT_EQ(id, 1u);
    ASSERT_TRUE(jobs.wait(0, 1));
    {
        std::lock_guard<std::mutex> lock(jobs.M);
        const daskopunchstate &s = jobs.Punches[0].second;
        EXPECT_EQ(s.Reason, DASKO_DONE);
        EXPECT_EQ(s.Sent, 12u);
        EXPECT_EQ(s.Candidates[0].Reason, DASKO_DONE);
        EXPECT_EQ(s.Candidates[1].Reason, DASKO_DONE);
    }
    std::vector<std::string> lines = listener.rest();
    ASSERT_EQ(lines.size(), 12u);
    std::set<std::string> transactions;
    for (const std::string &line : lines) {
        std::vector<std::string> w = words(line);
        ASSERT_EQ(w.size(), 7u) << line;
        EXPECT_EQ(w[3], "INDICATION");
        transactions.insert(w[5]);
    }
    EXPECT_EQ(transactions.size(), 12u);
    daskoendpointinfo i = side.info();
    EXPECT_EQ(i.PunchCompleted, 1u);
    EXPECT_GE(i.Sent, 12u);
    EXPECT_FALSE(jobs.Nested);
    side.close();
}

TEST_F(EndpointDiscovery, RefusalsAndLimitsLeaveTheEndpointAlone)
{
    // A server that never answers keeps the jobs pending.
    Udp silent;
    xnetaddr server = netAddress(silent.local), v6 = loopbackAddress(6, 3478), noPort = netAddress(silent.local);
    noPort.Port = 0;
    uint64_t id = 77;
    struct Case {
        const char *name;
        xnetaddr server;
        uint32_t timeoutMs;
        daskoresult expected;
    } refused[] = {
        {"other family", v6, 0, DASKO_ARGUMENT},
        {"port 0", noPort, 0, DASKO_ARGUMENT},
        {"time-out 999", server, 999, DASKO_ARGUMENT},
        {"time-out 60001", server, 60001, DASKO_ARGUMENT},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(discover(c.server, c.timeoutMs, false, &id), c.expected);
        EXPECT_EQ(id, 77u);
    }
    // Off the worker.
    EXPECT_EQ(tuzRudpEndpointDiscover(side.Endpoint, &server, 0, false, Jobs::discovery, &jobs, &id),
              DASKO_ARGUMENT);
    for (uint64_t want = 1; want <= 4; want++) {
        ASSERT_EQ(discover(server, 0, false, &id), DASKO_OK);
        EXPECT_EQ(id, want);
    }
    EXPECT_EQ(discover(server, 0, false, &id), DASKO_BACKPRESSURE);

    std::vector<xnetaddr> nine(9, server), twice(2, server), other = {v6};
    for (size_t k = 0; k < nine.size(); k++)
        nine[k].Port = (uint16_t)(40000 + k);
    EXPECT_EQ(punch(nine, 0, &id), DASKO_ARGUMENT);
    EXPECT_EQ(punch(twice, 0, &id), DASKO_ARGUMENT);
    EXPECT_EQ(punch(other, 0, &id), DASKO_ARGUMENT);
    EXPECT_EQ(punch({server}, 10001, &id), DASKO_ARGUMENT);
    ASSERT_EQ(punch({server}, 10000, &id), DASKO_OK);
    ASSERT_EQ(punch({nine[0]}, 10000, &id), DASKO_OK);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(punch({nine[1]}, 10000, &id), DASKO_BACKPRESSURE);

    daskoendpointinfo i = side.info();
    EXPECT_EQ(i.Discoveries, 4u);
    EXPECT_EQ(i.DiscoveryStarted, 4u);
    EXPECT_EQ(i.Punches, 2u);
    EXPECT_EQ(i.PunchStarted, 2u);
    EXPECT_EQ(i.Invalid, 0u);
    EXPECT_EQ(tuzRudpEndpointState(side.Endpoint), DASKO_ENDPOINT_OPEN);

    // Closing delivers every job's callback, with the close reason, before
    // the endpoint's own Close.
    size_t callbacksAtClose = 0;
    side.OnClose = [&] {
        std::lock_guard<std::mutex> lock(jobs.M);
        callbacksAtClose = jobs.Discoveries.size() + jobs.Punches.size();
    };
    side.close();
    EXPECT_EQ(callbacksAtClose, 6u);
    for (auto &[job, state] : jobs.Discoveries)
        EXPECT_EQ(state.Reason, DASKO_CANCELLED);
    for (auto &[job, state] : jobs.Punches) {
        EXPECT_EQ(state.Reason, DASKO_CANCELLED);
        EXPECT_EQ(state.Candidates[0].Reason, DASKO_CANCELLED);
    }
    EXPECT_EQ(side.info().DiscoveryFailed, 4u);
    EXPECT_EQ(side.info().PunchFailed, 2u);
}

TEST_F(EndpointDiscovery, OnlyTheServersAnswerEndsADiscovery)
{
    Udp silent;
    xnetaddr server = netAddress(silent.local), elsewhere = server;
    elsewhere.Port++;
    uint64_t id = 0;
    ASSERT_EQ(discover(server, 0, false, &id), DASKO_OK);
    // The request went out: the silent server has it.
    Bytes request;
    daskoaddress from;
    ASSERT_TRUE(silent.receive(clockUs() + 5000000, request, from));
    ASSERT_EQ(request.size(), 20u);
    daskoaddress mapped = v4("203.0.113.7", 4444);
    uint8_t answer[64];
    size_t n = 0;
    ASSERT_EQ(tuzRudpStunResponse(request.data() + 8, &mapped, false, answer, sizeof answer, &n), DASKO_OK);
    Bytes response(answer, answer + n);
    side.inject(elsewhere, response);
    uint64_t discarded = 0;
    side.run([&] { discarded = side.Endpoint->Discoveries[0].Job.State.Discarded; });
    EXPECT_EQ(discarded, 1u);
    side.inject(server, response);
    ASSERT_TRUE(jobs.wait(1, 0));
    {
        std::lock_guard<std::mutex> lock(jobs.M);
        EXPECT_EQ(jobs.Discoveries[0].second.Reason, DASKO_DONE);
        EXPECT_EQ(jobs.Discoveries[0].second.Discarded, 1u);
        EXPECT_TRUE(sameAddress(jobs.Discoveries[0].second.Mapped, mapped));
    }
    // STUN-looking datagrams never count as invalid, with or without a job.
    side.inject(server, response);
    daskoendpointinfo i = side.info();
    EXPECT_EQ(i.Invalid, 0u);
    EXPECT_EQ(i.Received, 3u);
    EXPECT_EQ(i.DiscoverySucceeded, 1u);
    side.close();
}

TEST_F(EndpointDiscovery, CancelDefersTheCallback)
{
    Udp silent;
    xnetaddr server = netAddress(silent.local);
    uint64_t id = 0, punchId = 0;
    ASSERT_EQ(discover(server, 0, true, &id), DASKO_OK);
    ASSERT_EQ(punch({server}, 0, &punchId), DASKO_OK);
    uint64_t cancelledAt = 0;
    daskoresult again = DASKO_OK, unknown = DASKO_OK, zero = DASKO_OK, punchCancel = DASKO_OK;
    side.run([&] {
        jobs.InCall = true;
        EXPECT_EQ(tuzRudpEndpointDiscoveryCancel(side.Endpoint, id), DASKO_OK);
        cancelledAt = clockUs();
        again = tuzRudpEndpointDiscoveryCancel(side.Endpoint, id);
        unknown = tuzRudpEndpointDiscoveryCancel(side.Endpoint, id + 100);
        zero = tuzRudpEndpointDiscoveryCancel(side.Endpoint, 0);
        punchCancel = tuzRudpEndpointPunchCancel(side.Endpoint, punchId);
        jobs.InCall = false;
    });
    EXPECT_EQ(again, DASKO_DONE);
    EXPECT_EQ(unknown, DASKO_DONE);
    EXPECT_EQ(zero, DASKO_ARGUMENT);
    EXPECT_EQ(punchCancel, DASKO_OK);
    ASSERT_TRUE(jobs.wait(1, 1));
    {
        std::lock_guard<std::mutex> lock(jobs.M);
        EXPECT_FALSE(jobs.Nested);
        EXPECT_EQ(jobs.Discoveries[0].first, id);
        EXPECT_EQ(jobs.Discoveries[0].second.Reason, DASKO_CANCELLED);
        EXPECT_GE(jobs.CallbackUs[0] - cancelledAt, 1000u);
        EXPECT_EQ(jobs.Punches[0].second.Reason, DASKO_CANCELLED);
    }
    // The slot is free again, and the ID is not reused.
    uint64_t next = 0;
    ASSERT_EQ(discover(server, 0, false, &next), DASKO_OK);
    EXPECT_EQ(next, id + 1);
    side.run([&] { EXPECT_EQ(tuzRudpEndpointDiscoveryCancel(side.Endpoint, next), DASKO_OK); });
    ASSERT_TRUE(jobs.wait(2, 1));
    side.close();
    side.run([] {});
    EXPECT_EQ(tuzRudpEndpointDiscoveryCancel(side.Endpoint, next), DASKO_CLOSED);
}

} // namespace
