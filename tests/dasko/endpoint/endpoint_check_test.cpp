// Connectivity checks between two endpoints that pin each other: the shared
// key, bad arguments and the lifetime, hand-made datagrams fed to the
// receive dispatch, and a run over 127.0.0.x candidates through the python
// relay (one candidate silent) followed by replays, a flipped MAC and a
// flood from another port.
#include "endpoint_harness.h"
#include "labels_internal.h"

#include <tuz/hash.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

using namespace dasko_endpoint_test;

namespace {

const uint8_t kContext[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kScope[16] = {9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 6};

xnetaddr v4(const char *text, uint16_t port)
{
    xnetaddr a;
    EXPECT_TRUE(tuzNetAddrParse(&a, text, port));
    return a;
}

uint16_t portOf(Side &s) { return s.info().Local.Port; }

daskocheckstate stateOf(Side &s)
{
    daskocheckstate st{};
    s.run([&] { EXPECT_EQ(tuzRudpEndpointCheckInfo(s.Endpoint, &st), DASKO_OK); });
    return st;
}

daskoresult check(Side &s, const std::vector<xnetaddr> &candidates, uint32_t timeoutMs)
{
    daskoresult r = DASKO_OK;
    s.run([&] { r = tuzRudpEndpointCheck(s.Endpoint, candidates.data(), candidates.size(), timeoutMs); });
    return r;
}

// Polls the worker until pred holds for the check state or time runs out.
bool waitState(Side &s, const std::function<bool(const daskocheckstate &)> &pred, int seconds = 30)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred(stateOf(s)))
            return true;
        std::this_thread::yield();
    }
    return false;
}

bool listed(const xnetaddr *list, uint32_t count, const xnetaddr &a)
{
    for (uint32_t i = 0; i < count; i++)
        if (tuzNetAddrEqual(&list[i], &a))
            return true;
    return false;
}

// Two endpoints on one engine pinning each other with one context.
struct Pair {
    Engine engine{2};
    Side a{engine, 0};
    Side b{engine, 1};

    daskoendpointconfig config(Side &self, Side &peer, uint32_t lifetimeMs)
    {
        daskoendpointconfig c = self.config(false);
        c.Scope = kScope;
        c.PeerPublic = peer.keys.Public;
        c.ApplicationContext = kContext;
        c.ConnectivityChecks = true;
        c.ConnectivityTimeoutMs = lifetimeMs;
        return c;
    }
    void bind(uint32_t lifetimeMs = 0)
    {
        ASSERT_TRUE(engine.ok());
        ASSERT_EQ(a.bind(config(a, b, lifetimeMs), 4), DASKO_OK);
        ASSERT_EQ(b.bind(config(b, a, lifetimeMs), 4), DASKO_OK);
    }
};

// A check datagram MACed under s's key, as its peer would send it unless
// the arguments say otherwise.
std::vector<uint8_t> datagram(Side &s, uint8_t kind, const uint8_t challenge[16], const uint8_t *cookie = nullptr,
                              int role = -1)
{
    std::vector<uint8_t> d(72, 0);
    std::memcpy(d.data(), "DKC1", 4);
    d[4] = kind;
    s.run([&] {
        const auto &c = s.Endpoint->Checks;
        d[5] = role < 0 ? (uint8_t)(c.Role ^ 1) : (uint8_t)role;
        std::memcpy(d.data() + 8, challenge, 16);
        if (cookie)
            std::memcpy(d.data() + 24, cookie, 16);
        tuzHmacSha256(c.Key, sizeof c.Key, d.data(), 40, d.data() + 40);
    });
    return d;
}

// The cookie s gives to `from`, derived here from its secret.
std::vector<uint8_t> cookieFor(Side &s, const xnetaddr &from, const uint8_t challenge[16])
{
    uint8_t input[23 + 16 + 4] = {};
    input[0] = (uint8_t)from.Family;
    input[1] = (uint8_t)(from.Port >> 8);
    input[2] = (uint8_t)from.Port;
    std::memcpy(input + 7, from.Address, 16);
    std::memcpy(input + 23, challenge, 16);
    std::memcpy(input + 39, "DKC1", 4);
    uint8_t mac[32];
    s.run([&] { tuzHmacSha256(s.Endpoint->CookieSecret, 32, input, sizeof input, mac); });
    return std::vector<uint8_t>(mac, mac + 16);
}

uint32_t repliesQueued(Side &s)
{
    uint32_t n = 0;
    s.run([&] {
        for (const auto &r : s.Endpoint->Checks.Replies)
            n += r.InUse;
    });
    return n;
}

const uint8_t kChallenge[16] = {0xc1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

} // namespace

TEST(EndpointCheck, BothSidesDeriveOneKeyFromScopeKeysAndContext)
{
    Pair p;
    p.bind();
    uint8_t shared[32], prk[32], expected[32], info[120] = {};
    ASSERT_TRUE(tuzX25519Shared(p.a.keys.Private, p.b.keys.Public, shared));
    bool aLower = memcmp(p.a.keys.Public, p.b.keys.Public, 32) < 0;
    std::memcpy(info, dasko::labels::kCheck, 21);
    std::memcpy(info + 24, aLower ? p.a.keys.Public : p.b.keys.Public, 32);
    std::memcpy(info + 56, aLower ? p.b.keys.Public : p.a.keys.Public, 32);
    std::memcpy(info + 88, kContext, 32);
    ASSERT_TRUE(tuzHkdfSha256Extract(kScope, 16, shared, 32, prk));
    ASSERT_TRUE(tuzHkdfSha256Expand(prk, 32, info, sizeof info, expected, 32));
    uint8_t ka[32], kb[32];
    uint8_t ra = 0, rb = 0;
    p.a.run([&] { std::memcpy(ka, p.a.Endpoint->Checks.Key, 32), ra = p.a.Endpoint->Checks.Role; });
    p.b.run([&] { std::memcpy(kb, p.b.Endpoint->Checks.Key, 32), rb = p.b.Endpoint->Checks.Role; });
    EXPECT_EQ(0, memcmp(ka, expected, 32));
    EXPECT_EQ(0, memcmp(kb, expected, 32));
    EXPECT_EQ(ra, aLower ? 0 : 1);
    EXPECT_EQ(rb, ra ^ 1);
    daskocheckstate st = stateOf(p.a);
    EXPECT_TRUE(st.Active);
    EXPECT_EQ(st.Reason, DASKO_OK);
    EXPECT_EQ(st.DeadlineUs, 10000000u);
}

TEST(EndpointCheck, BadArgumentsAndStates)
{
    Pair p;
    // A pin equal to the endpoint's own key cannot give a check key.
    {
        Engine e(1);
        Side self(e, 0);
        daskoendpointconfig c = p.config(self, self, 0);
        EXPECT_EQ(self.bind(c, 4), DASKO_IO_ERROR);
        Side plain(e, 0);
        ASSERT_EQ(plain.bind(plain.config(false), 4), DASKO_OK);
        EXPECT_EQ(check(plain, {v4("127.0.0.1", 9)}, 1000), DASKO_ARGUMENT);
        plain.close();
    }
    p.bind();
    xnetaddr ok = v4("127.0.0.1", portOf(p.b));
    std::vector<xnetaddr> nine;
    for (int i = 0; i < 9; i++)
        nine.push_back(v4("127.0.0.1", (uint16_t)(40000 + i)));
    xnetaddr six;
    tuzNetAddrLoopback(&six, 6, 9);
    struct Case {
        const char *Name;
        std::vector<xnetaddr> Candidates;
        size_t Count;
        uint32_t TimeoutMs;
    } cases[] = {
        {"no candidates", {ok}, 0, 1000},
        {"nine", nine, 9, 1000},
        {"time-out 0", {ok}, 1, 0},
        {"time-out 10001", {ok}, 1, 10001},
        {"duplicates", {ok, v4("127.0.0.2", 7), ok}, 3, 1000},
        {"other family", {six}, 1, 1000},
        {"port 0", {v4("127.0.0.1", 0)}, 1, 1000},
        {"multicast", {v4("224.0.0.1", 9)}, 1, 1000},
    };
    for (const Case &c : cases) {
        daskoresult r = DASKO_OK;
        p.a.run([&] { r = tuzRudpEndpointCheck(p.a.Endpoint, c.Candidates.data(), c.Count, c.TimeoutMs); });
        EXPECT_EQ(r, DASKO_ARGUMENT) << c.Name;
    }
    p.a.run([&] { EXPECT_EQ(tuzRudpEndpointCheck(p.a.Endpoint, nullptr, 1, 1000), DASKO_ARGUMENT); });
    EXPECT_EQ(tuzRudpEndpointCheck(p.a.Endpoint, &ok, 1, 1000), DASKO_ARGUMENT); // off the owner
    daskocheckstate st;
    EXPECT_EQ(tuzRudpEndpointCheckInfo(p.a.Endpoint, &st), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpEndpointCheckInfo(nullptr, &st), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpEndpointCheckCancel(p.a.Endpoint), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpEndpointCheckCancel(nullptr), DASKO_ARGUMENT);

    EXPECT_EQ(check(p.a, {ok}, 1000), DASKO_OK);
    EXPECT_EQ(check(p.a, {ok}, 1000), DASKO_DONE);
    ASSERT_TRUE(waitState(p.b, [](const daskocheckstate &s) { return s.Confirmations == 1; }));

    // Cancel twice, then the observations stay and Check is over.
    daskoresult first = DASKO_ARGUMENT, second = DASKO_ARGUMENT;
    p.b.run([&] {
        first = tuzRudpEndpointCheckCancel(p.b.Endpoint);
        second = tuzRudpEndpointCheckCancel(p.b.Endpoint);
    });
    EXPECT_EQ(first, DASKO_OK);
    EXPECT_EQ(second, DASKO_DONE);
    st = stateOf(p.b);
    EXPECT_FALSE(st.Active);
    EXPECT_EQ(st.Reason, DASKO_CANCELLED);
    EXPECT_EQ(st.Confirmations, 1u);
    EXPECT_EQ(check(p.b, {v4("127.0.0.1", portOf(p.a))}, 1000), DASKO_TIMEOUT);

    // Close keeps what was seen, readable from any thread; CANCELLED does
    // not replace an earlier reason.
    p.b.close();
    ASSERT_EQ(tuzRudpEndpointCheckInfo(p.b.Endpoint, &st), DASKO_OK);
    EXPECT_EQ(st.Reason, DASKO_CANCELLED);
    EXPECT_EQ(st.Confirmations, 1u);
    EXPECT_EQ(tuzRudpEndpointCheckCancel(p.b.Endpoint), DASKO_DONE);
    EXPECT_EQ(check(p.b, {ok}, 1000), DASKO_CLOSED);
    p.a.close();
    ASSERT_EQ(tuzRudpEndpointCheckInfo(p.a.Endpoint, &st), DASKO_OK);
    EXPECT_EQ(st.Reason, DASKO_CANCELLED);
    EXPECT_EQ(st.Replies, 1u);
}

TEST(EndpointCheck, LifetimeEndsWithDoneAfterAnObservationElseTimeout)
{
    Pair p;
    p.bind(1000);
    EXPECT_EQ(check(p.a, {v4("127.0.0.1", portOf(p.b))}, 10000), DASKO_OK);
    // A lone endpoint whose pinned peer never answers.
    Side lone(p.engine, 0);
    Keys nobody;
    daskoendpointconfig c = lone.config(false);
    c.PeerPublic = nobody.Public;
    c.ApplicationContext = kContext;
    c.ConnectivityChecks = true;
    c.ConnectivityTimeoutMs = 1000;
    ASSERT_EQ(lone.bind(c, 4), DASKO_OK);
    EXPECT_EQ(check(lone, {v4("127.0.0.1", portOf(p.b))}, 10000), DASKO_OK);

    auto ended = [](const daskocheckstate &s) { return !s.Active; };
    ASSERT_TRUE(waitState(p.a, ended));
    ASSERT_TRUE(waitState(p.b, ended));
    ASSERT_TRUE(waitState(lone, ended));
    EXPECT_EQ(stateOf(p.a).Reason, DASKO_DONE);
    EXPECT_EQ(stateOf(p.b).Reason, DASKO_DONE);
    daskocheckstate st = stateOf(lone);
    EXPECT_EQ(st.Reason, DASKO_TIMEOUT);
    EXPECT_EQ(st.Replies, 0u);
    EXPECT_GE(st.Sent, 1u);
    // b refused the stranger's requests: another key.
    EXPECT_GE(stateOf(p.b).Rejected, 1u);
    EXPECT_EQ(check(p.b, {v4("127.0.0.1", portOf(p.a))}, 1000), DASKO_TIMEOUT);
    lone.close();
}

TEST(EndpointCheck, ForgedAndMisdirectedDatagramsChangeNothing)
{
    Pair p;
    p.bind();
    Side &b = p.b;
    xnetaddr from = v4("127.0.0.9", 5000);
    std::vector<uint8_t> good = datagram(b, 1, kChallenge);
    uint8_t zero[16] = {}, own = 0;
    b.run([&] { own = b.Endpoint->Checks.Role; });
    struct Case {
        const char *Name;
        std::vector<uint8_t> Data;
    } cases[] = {
        {"71 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"73 bytes", [&] { auto d = good; d.push_back(0); return d; }()},
        {"one MAC byte", [&] { auto d = good; d[60] ^= 0x20; return d; }()},
        {"own role", datagram(b, 1, kChallenge, nullptr, own)},
        {"kind 0", datagram(b, 0, kChallenge)},
        {"kind 4", datagram(b, 4, kChallenge)},
        {"byte 6", [&] { auto d = good; d[6] = 1; return d; }()},
        {"zero challenge", datagram(b, 1, zero)},
        {"response to a non-requester", datagram(b, 2, kChallenge, kChallenge)},
        {"confirm with another port's cookie",
         datagram(b, 3, kChallenge, cookieFor(b, v4("127.0.0.9", 5001), kChallenge).data())},
    };
    uint32_t rejected = 0;
    for (const Case &c : cases) {
        b.inject(from, c.Data);
        daskocheckstate st = stateOf(b);
        EXPECT_EQ(st.Rejected, ++rejected) << c.Name;
        EXPECT_EQ(st.Confirmations, 0u) << c.Name;
        EXPECT_EQ(repliesQueued(b), 0u) << c.Name;
    }
    // A request carrying a cookie is ignored without a count.
    b.inject(from, datagram(b, 1, kChallenge, kChallenge));
    EXPECT_EQ(stateOf(b).Rejected, rejected);
    EXPECT_EQ(repliesQueued(b), 0u);

    // The valid request queues one response of the request's size, also when
    // repeated before it left.
    std::vector<uint8_t> cookie = cookieFor(b, from, kChallenge);
    b.run([&] {
        b.deliver(from, good);
        b.deliver(from, good);
        uint32_t n = 0;
        for (const auto &r : b.Endpoint->Checks.Replies)
            if (r.InUse) {
                n++;
                EXPECT_TRUE(tuzNetAddrEqual(&r.Destination, &from));
                EXPECT_EQ(r.Datagram[4], 2);
                EXPECT_EQ(0, memcmp(r.Datagram + 24, cookie.data(), 16));
            }
        EXPECT_EQ(n, 1u);
    });

    // Nine confirming sources, one of them twice: eight distinct listed.
    for (int i = 0; i < 10; i++) {
        xnetaddr source = v4("127.0.0.9", (uint16_t)(6000 + (i == 9 ? 0 : i)));
        b.inject(source, datagram(b, 3, kChallenge, cookieFor(b, source, kChallenge).data()));
    }
    daskocheckstate st = stateOf(b);
    EXPECT_EQ(st.Rejected, rejected);
    EXPECT_EQ(st.Confirmations, 8u);
    for (int i = 0; i < 8; i++) {
        xnetaddr expected = v4("127.0.0.9", (uint16_t)(6000 + i));
        EXPECT_TRUE(tuzNetAddrEqual(&st.Confirmed[i], &expected)) << i;
    }
}

TEST(EndpointCheck, ResponsesCountOnlyForOurChallengeAndOncePerSource)
{
    Pair p;
    p.bind();
    Side &a = p.a;
    // A silent candidate, so that only hand-made responses come back.
    ASSERT_EQ(check(a, {v4("127.0.0.4", 9)}, 5000), DASKO_OK);
    ASSERT_TRUE(waitState(a, [](const daskocheckstate &s) { return s.Sent >= 1; }));
    uint8_t ours[16];
    a.run([&] { std::memcpy(ours, a.Endpoint->Checks.Challenge, 16); });
    const uint8_t cookie[16] = {0xaa, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    uint8_t zero[16] = {};
    xnetaddr from = v4("127.0.0.9", 7000);
    a.inject(from, datagram(a, 2, kChallenge, cookie));
    a.inject(from, datagram(a, 2, ours, zero));
    daskocheckstate st = stateOf(a);
    EXPECT_EQ(st.Rejected, 2u);
    EXPECT_EQ(st.Replies, 0u);

    std::vector<uint8_t> response = datagram(a, 2, ours, cookie);
    a.run([&] {
        a.deliver(from, response);
        a.deliver(from, response);
        uint32_t n = 0;
        for (const auto &r : a.Endpoint->Checks.Replies)
            if (r.InUse) {
                n++;
                EXPECT_EQ(r.Datagram[4], 3);
                EXPECT_EQ(0, memcmp(r.Datagram + 8, ours, 16));
                EXPECT_EQ(0, memcmp(r.Datagram + 24, cookie, 16));
            }
        EXPECT_EQ(n, 1u);
    });
    st = stateOf(a);
    EXPECT_EQ(st.Rejected, 2u);
    EXPECT_EQ(st.Replies, 1u);
    EXPECT_TRUE(tuzNetAddrEqual(&st.Reply[0], &from));
}

TEST(EndpointCheck, SixtyFourDatagramsASecondAreExamined)
{
    Pair p;
    p.bind();
    Side &b = p.b;
    std::vector<uint8_t> good = datagram(b, 1, kChallenge);
    xnetaddr from = v4("127.0.0.9", 5000);
    uint64_t before = 0, after = 0;
    b.run([&] {
        // Keep the 70 inside one clock second.
        while (dasko::endpoint::daskoEndpointClock(b.Endpoint) % 1000000 >= 800000) {
        }
        before = dasko::endpoint::daskoEndpointClock(b.Endpoint) / 1000000;
        for (int i = 0; i < 70; i++)
            b.deliver(from, good);
        after = dasko::endpoint::daskoEndpointClock(b.Endpoint) / 1000000;
    });
    ASSERT_EQ(before, after);
    EXPECT_EQ(stateOf(b).Rejected, 6u);
}

namespace {

std::string peerScript(const std::string &arguments)
{
    return std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/dasko_check_peer.py " + arguments;
}

struct Relay {
    FILE *Child = nullptr;
    unsigned Ports[3] = {};
    std::string Capture;

    Relay(uint16_t to, const std::string &capture) : Capture(capture)
    {
        std::string cmd = peerScript("relay --to " + std::to_string(to) + " --capture " + capture +
                                     " --addresses 127.0.0.2 127.0.0.3 --silent 127.0.0.4");
        Child = popen(cmd.c_str(), "r");
        if (Child && fscanf(Child, "%u %u %u", &Ports[0], &Ports[1], &Ports[2]) != 3) {
            pclose(Child);
            Child = nullptr;
        }
    }
    // Ends the relay; the datagrams the silent candidate heard and the
    // milliseconds between them.
    int finish(std::vector<int> *gaps = nullptr)
    {
        std::string cmd = peerScript("quit --to " + std::to_string(Ports[2]));
        EXPECT_EQ(system(cmd.c_str()), 0);
        int heard = -1;
        EXPECT_EQ(fscanf(Child, " silent=%d gaps=", &heard), 1);
        int gap;
        while (fscanf(Child, "%d", &gap) == 1) {
            if (gaps)
                gaps->push_back(gap);
            if (fgetc(Child) != ',')
                break;
        }
        pclose(Child);
        Child = nullptr;
        return heard;
    }
    ~Relay()
    {
        if (Child)
            finish();
    }
};

struct SendResult {
    unsigned Sent = 0, Bytes = 0, Received = 0, ReceivedBytes = 0, Largest = 0;
};

SendResult sendCaptured(uint16_t to, const std::string &capture, const char *pick, const char *extra)
{
    std::string cmd = peerScript("send --to " + std::to_string(to) + " --capture " + capture + " --pick " + pick + " " +
                                 extra);
    SendResult r;
    FILE *f = popen(cmd.c_str(), "r");
    EXPECT_NE(f, nullptr);
    if (!f)
        return r;
    EXPECT_EQ(fscanf(f, "sent=%u bytes=%u received=%u rbytes=%u largest=%u", &r.Sent, &r.Bytes, &r.Received,
                     &r.ReceivedBytes, &r.Largest),
              5);
    EXPECT_EQ(pclose(f), 0);
    return r;
}

// Waits until the endpoint has taken in `count` more datagrams than `base`.
bool waitReceived(Side &s, uint64_t base, uint64_t count)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        if (s.info().Received >= base + count)
            return true;
        std::this_thread::yield();
    }
    return false;
}

} // namespace

TEST(EndpointCheck, LoopbackCandidatesThroughRelayAndReplays)
{
    Pair p;
    p.bind();
    uint16_t portA = portOf(p.a), portB = portOf(p.b);
    std::string capture = ::testing::TempDir() + "dasko_check_capture_" + std::to_string(portB) + ".txt";
    Relay relay(portB, capture);
    ASSERT_NE(relay.Child, nullptr);
    xnetaddr direct = v4("127.0.0.1", portB), via2 = v4("127.0.0.2", (uint16_t)relay.Ports[0]),
             via3 = v4("127.0.0.3", (uint16_t)relay.Ports[1]), silent = v4("127.0.0.4", (uint16_t)relay.Ports[2]);
    ASSERT_EQ(check(p.a, {direct, via2, silent, via3}, 4000), DASKO_OK);

    // The requests end once the silent candidate had its five.
    ASSERT_TRUE(waitState(p.a, [&](const daskocheckstate &) {
        bool done = true;
        p.a.run([&] {
            const auto &c = p.a.Endpoint->Checks;
            for (uint32_t i = 0; i < c.Count; i++)
                done = done && c.Requests[i] == 5;
        });
        return done;
    }));
    ASSERT_TRUE(waitState(p.b, [](const daskocheckstate &s) { return s.Confirmations == 3; }));
    daskocheckstate a = stateOf(p.a), b = stateOf(p.b);
    EXPECT_EQ(a.Replies, 3u);
    for (const xnetaddr &x : {direct, via2, via3})
        EXPECT_TRUE(listed(a.Reply, a.Replies, x));
    EXPECT_EQ(a.Confirmations, 0u);
    EXPECT_EQ(b.Replies, 0u);
    EXPECT_EQ(b.Confirmations, 3u);
    xnetaddr aDirect = v4("127.0.0.1", portA);
    for (const xnetaddr &x : {aDirect, via2, via3})
        EXPECT_TRUE(listed(b.Confirmed, b.Confirmations, x));
    EXPECT_EQ(a.Rejected, 0u);
    EXPECT_EQ(b.Rejected, 0u);

    // Quiet from here: a stops, and everything it sent but the silent
    // candidate's five has reached b.
    p.a.run([&] { EXPECT_EQ(tuzRudpEndpointCheckCancel(p.a.Endpoint), DASKO_OK); });
    uint32_t fromA = stateOf(p.a).Sent;
    ASSERT_TRUE(waitReceived(p.b, 0, fromA - 5));
    EXPECT_EQ(p.b.info().Received, fromA - 5);

    // Captured datagrams from another source port.
    struct Attack {
        const char *Name;
        const char *Pick;
        const char *Extra;
    } attacks[] = {
        {"confirm replayed", "ab:3", "--listen-ms 200"},
        {"request with a flipped MAC byte", "ab:1", "--flip --listen-ms 200"},
        {"response reflected to its sender", "ba:2", "--listen-ms 200"},
    };
    for (const Attack &at : attacks) {
        uint64_t received = p.b.info().Received;
        uint32_t rejected = stateOf(p.b).Rejected;
        SendResult r = sendCaptured(portB, capture, at.Pick, at.Extra);
        ASSERT_TRUE(waitReceived(p.b, received, 1)) << at.Name;
        daskocheckstate st = stateOf(p.b);
        EXPECT_EQ(st.Rejected, rejected + 1) << at.Name;
        EXPECT_EQ(st.Confirmations, 3u) << at.Name;
        EXPECT_EQ(repliesQueued(p.b), 0u) << at.Name;
        EXPECT_EQ(r.Received, 0u) << at.Name;
    }

    // 70 valid requests within one second: 64 examined, the rest rejected
    // unread; every answer is the size of a request and never more bytes.
    bool oneSecond = false;
    for (int attempt = 0; attempt < 3 && !oneSecond; attempt++) {
        uint64_t second = 0, later = 0;
        p.b.run([&] {
            uint64_t start = dasko::endpoint::daskoEndpointClock(p.b.Endpoint) / 1000000;
            while (dasko::endpoint::daskoEndpointClock(p.b.Endpoint) / 1000000 == start) {
            }
            second = start + 1;
        });
        uint64_t received = p.b.info().Received;
        uint32_t rejected = stateOf(p.b).Rejected;
        SendResult r = sendCaptured(portB, capture, "ab:1", "--count 70 --listen-ms 300");
        ASSERT_TRUE(waitReceived(p.b, received, 70));
        p.b.run([&] { later = dasko::endpoint::daskoEndpointClock(p.b.Endpoint) / 1000000; });
        EXPECT_LE(r.ReceivedBytes, r.Bytes);
        EXPECT_TRUE(r.Largest == 0 || r.Largest == 72);
        if (later != second)
            continue;
        oneSecond = true;
        EXPECT_EQ(stateOf(p.b).Rejected, rejected + 6);
    }
    EXPECT_TRUE(oneSecond);
    EXPECT_EQ(stateOf(p.b).Confirmations, 3u);
    // Five requests to the silent candidate, 0.2, 0.4, 0.8 and 1.6 s apart.
    // The relay stamps arrivals, and a loaded machine delays a single send
    // or arrival by a few milliseconds, so each gap gets a tenth of slack:
    // still far from what a missed doubling gives.
    std::vector<int> gaps;
    EXPECT_EQ(relay.finish(&gaps), 5);
    ASSERT_EQ(gaps.size(), 4u);
    for (size_t i = 0; i < gaps.size(); i++)
        EXPECT_GE(gaps[i], (200 << i) * 9 / 10) << i;
    std::remove(capture.c_str());
}
