// STUN against real peers over loopback UDP: coturn as the server of a
// discovery (with and without its RFC 3489 compatibility), aioice decoding
// what we encode and answering as a scripted server, and a python listener
// recording a punch burst. The objects run on the real clock through a
// blocking socket; waits are polls on that socket until the object's next
// due time.
#include "dasko/stun/stun_peers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace stun_test;

namespace {

struct Outcome {
    daskodiscoverystate state{};
    std::vector<Bytes> received;
};

// Runs one discovery to its end on the real clock.
Outcome discover(Udp &udp, const daskoaddress &server, bool fingerprint, uint32_t timeoutMs = 5000)
{
    Outcome o;
    daskodiscovery d;
    EXPECT_EQ(tuzRudpDiscoveryInit(&d, &server, clockUs(), timeoutMs, fingerprint), DASKO_OK);
    while (true) {
        uint8_t out[64];
        size_t n;
        uint64_t next;
        uint64_t now = clockUs();
        daskoresult r = tuzRudpDiscoveryNext(&d, now, out, sizeof out, &n, &next);
        if (r == DASKO_OK) {
            EXPECT_TRUE(udp.sendTo(server, out, n));
            EXPECT_EQ(tuzRudpDiscoverySent(&d, now), DASKO_OK);
            continue;
        }
        if (r != DASKO_TIMEOUT || next == UINT64_MAX)
            break;
        Bytes data;
        daskoaddress from;
        if (udp.receive(next, data, from)) {
            o.received.push_back(data);
            tuzRudpDiscoveryInput(&d, &from, data.data(), data.size(), clockUs());
        }
    }
    tuzRudpDiscoveryState(&d, &o.state);
    return o;
}

TEST(StunPeer, CoturnMapsOurAddressInBothModes)
{
    bool ran = eachCoturnMode([](Coturn &coturn, bool compatible) {
        for (bool fingerprint : {false, true}) {
            SCOPED_TRACE(fingerprint ? "fingerprint" : "no fingerprint");
            Udp udp;
            Outcome o = discover(udp, coturn.address(), fingerprint);
            EXPECT_EQ(o.state.Reason, DASKO_DONE);
            EXPECT_TRUE(sameAddress(o.state.Mapped, udp.local));
            EXPECT_EQ(o.state.Discarded, 0u);
            ASSERT_FALSE(o.received.empty());
            // The compatible server adds the old MAPPED-ADDRESS, which must
            // not spoil the answer; it mirrors our FINGERPRINT.
            EXPECT_EQ(hasAttribute(o.received.back(), 0x0001), compatible);
            EXPECT_EQ(hasAttribute(o.received.back(), 0x8028), fingerprint);
        }
    });
    if (!ran)
        GTEST_SKIP() << "coturn's turnserver could not be started (package coturn)";
}

TEST(StunPeer, AioiceDecodesWhatWeEncode)
{
    uint8_t t[12];
    for (int i = 0; i < 12; i++)
        t[i] = (uint8_t)(0xA0 + i);
    const std::string tid = hexOf(t, 12);
    const uint16_t unknown[] = {0x7777};
    daskoaddress a4 = v4("203.0.113.9", 3478), a6 = v6("2001:db8::9", 65535);
    struct Case {
        Bytes message;
        std::string expected;
    };
    std::vector<Case> cases;
    uint8_t out[128];
    size_t n = 0;
    // Arguments are evaluated in any order, so the encoder runs first.
    auto add = [&](daskoresult r, const std::string &expected) {
        EXPECT_EQ(r, DASKO_OK);
        cases.push_back({Bytes(out, out + n), expected});
    };
    for (bool fp : {false, true}) {
        std::string f = fp ? "FINGERPRINT" : "-";
        std::string tail = fp ? ",FINGERPRINT" : "";
        add(tuzRudpStunRequest(t, fp, out, sizeof out, &n), "REQUEST BINDING " + tid + " " + f);
        add(tuzRudpStunIndication(t, fp, out, sizeof out, &n), "INDICATION BINDING " + tid + " " + f);
        add(tuzRudpStunResponse(t, &a4, fp, out, sizeof out, &n),
            "RESPONSE BINDING " + tid + " XOR-MAPPED-ADDRESS=203.0.113.9:3478" + tail);
        add(tuzRudpStunResponse(t, &a6, fp, out, sizeof out, &n),
            "RESPONSE BINDING " + tid + " XOR-MAPPED-ADDRESS=2001:db8::9:65535" + tail);
        add(tuzRudpStunError(t, 401, nullptr, 0, fp, out, sizeof out, &n),
            "ERROR BINDING " + tid + " ERROR-CODE=401" + tail);
        add(tuzRudpStunError(t, 420, unknown, 1, fp, out, sizeof out, &n),
            "ERROR BINDING " + tid + " ERROR-CODE=420,UNKNOWN-ATTRIBUTES=7777" + tail);
    }
    std::string path = std::string(NUVO_BINARY_DIR) + "/dasko_stun_aioice_" + std::to_string(getpid()) + ".txt";
    {
        std::ofstream file(path);
        for (const Case &c : cases)
            file << dasko_test::hex(c.message) << "\n";
    }
    Script script("decode " + path);
    std::vector<std::string> lines = script.rest();
    std::remove(path.c_str());
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(lines[i], cases[i].expected);
}

TEST(StunPeer, ScriptedServer)
{
    struct Case {
        const char *plan;
        bool fingerprint;
        daskoresult reason;
        uint16_t remote;
        uint64_t discarded;
        uint32_t attempts;
    } cases[] = {
        {"success", false, DASKO_DONE, 0, 0, 1},
        {"success", true, DASKO_DONE, 0, 0, 1},
        {"wrongtid+otherport+success", true, DASKO_DONE, 0, 2, 1},
        {"drop,success", false, DASKO_DONE, 0, 0, 2},
        {"401", false, DASKO_PROTOCOL_MISMATCH, 401, 0, 1},
        {"420", true, DASKO_PROTOCOL_MISMATCH, 420, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.plan) + (c.fingerprint ? " with fingerprint" : ""));
        Script server(std::string("respond ") + c.plan);
        std::string first;
        ASSERT_TRUE(server.line(first));
        std::vector<std::string> ports = words(first);
        ASSERT_EQ(ports.size(), 3u);
        Udp udp;
        Outcome o = discover(udp, v4("127.0.0.1", (uint16_t)std::stoi(ports[1])), c.fingerprint);
        EXPECT_EQ(o.state.Reason, c.reason);
        EXPECT_EQ(o.state.RemoteError, c.remote);
        EXPECT_EQ(o.state.Discarded, c.discarded);
        EXPECT_EQ(o.state.Attempts, c.attempts);
        if (c.reason == DASKO_DONE) {
            EXPECT_TRUE(sameAddress(o.state.Mapped, udp.local));
        }
        // aioice read every request as a Binding request with one ID.
        std::vector<std::string> requests = server.rest();
        ASSERT_EQ(requests.size(), c.attempts);
        for (const std::string &r : requests) {
            std::vector<std::string> w = words(r);
            ASSERT_EQ(w.size(), 5u);
            EXPECT_EQ(w[1] + " " + w[2], "REQUEST BINDING");
            EXPECT_EQ(w[3], words(requests[0])[3]);
            EXPECT_EQ(w[4], c.fingerprint ? "1" : "0");
        }
    }
}

TEST(StunPeer, PunchIndicationsReachEveryCandidate)
{
    Script listener("listen 2");
    std::string first;
    ASSERT_TRUE(listener.line(first));
    std::vector<std::string> ports = words(first);
    ASSERT_EQ(ports.size(), 3u);
    daskoaddress candidates[2] = {v4("127.0.0.1", (uint16_t)std::stoi(ports[1])),
                                  v4("127.0.0.1", (uint16_t)std::stoi(ports[2]))};
    Udp udp;
    daskopunch p;
    ASSERT_EQ(tuzRudpPunchInit(&p, candidates, 2, clockUs(), 0), DASKO_OK);
    daskoresult r;
    std::vector<std::vector<uint64_t>> sends(2);
    while (true) {
        uint8_t out[64];
        size_t n;
        daskoaddress target;
        uint32_t index;
        uint64_t next, now = clockUs();
        r = tuzRudpPunchNext(&p, now, out, sizeof out, &n, &target, &index, &next);
        if (r == DASKO_OK) {
            ASSERT_LT(index, 2u);
            sends[index].push_back(now);
            ASSERT_TRUE(udp.sendTo(target, out, n));
            r = tuzRudpPunchSent(&p, index, now);
            if (r != DASKO_OK)
                break;
            continue;
        }
        if (r != DASKO_TIMEOUT || next == UINT64_MAX)
            break;
        Bytes ignored;
        daskoaddress from;
        udp.receive(next, ignored, from); // nothing answers; this is the wait
    }
    EXPECT_EQ(r, DASKO_DONE);

    std::vector<std::string> lines = listener.rest();
    ASSERT_EQ(lines.size(), 12u);
    std::set<std::string> transactions;
    size_t arrived[2] = {};
    for (const std::string &line : lines) {
        std::vector<std::string> w = words(line);
        ASSERT_EQ(w.size(), 7u) << line;
        EXPECT_EQ(w[3] + " " + w[4], "INDICATION BINDING");
        EXPECT_EQ(w[6], "1");
        transactions.insert(w[5]);
        size_t at = std::stoul(w[1]);
        ASSERT_LT(at, 2u) << line;
        arrived[at]++;
    }
    EXPECT_EQ(transactions.size(), 12u);
    EXPECT_EQ(arrived[0], 6u);
    EXPECT_EQ(arrived[1], 6u);
    // The schedule's gaps hold between the sends it released. Arrival times
    // would not show them: a datagram delivered late shortens the next gap.
    const uint64_t gapsMs[] = {200, 400, 800, 1600, 2000};
    for (const auto &times : sends) {
        ASSERT_EQ(times.size(), 6u);
        for (size_t k = 0; k < 5; k++)
            EXPECT_GE(times[k + 1] - times[k], gapsMs[k] * 1000) << "gap " << k;
    }
}

} // namespace
