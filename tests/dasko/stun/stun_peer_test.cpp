// STUN against real peers over loopback UDP: coturn as the server of a
// discovery (with and without its RFC 3489 compatibility), aioice decoding
// what we encode and answering as a scripted server, and a python listener
// recording a punch burst. The objects run on the real clock through a
// blocking socket; waits are polls on that socket until the object's next
// due time.
#include "dasko/stun/stun_fixtures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

using namespace stun_test;

namespace {

uint64_t clockUs()
{
    using namespace std::chrono;
    static const steady_clock::time_point start = steady_clock::now();
    return (uint64_t)duration_cast<microseconds>(steady_clock::now() - start).count();
}

daskoaddress fromSockaddr(const sockaddr_in &s)
{
    daskoaddress a = {};
    a.Family = 4;
    a.Port = ntohs(s.sin_port);
    std::memcpy(a.Address, &s.sin_addr, 4);
    return a;
}

sockaddr_in toSockaddr(const daskoaddress &a)
{
    sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_port = htons(a.Port);
    std::memcpy(&s.sin_addr, a.Address, 4);
    return s;
}

// A blocking IPv4 UDP socket on a free loopback port.
struct Udp {
    int fd = -1;
    daskoaddress local{};

    Udp()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in s = toSockaddr(v4("127.0.0.1", 0));
        socklen_t n = sizeof s;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&s), n), 0);
        getsockname(fd, reinterpret_cast<sockaddr *>(&s), &n);
        local = fromSockaddr(s);
    }
    ~Udp() { close(fd); }
    bool sendTo(const daskoaddress &to, const void *data, size_t size)
    {
        sockaddr_in s = toSockaddr(to);
        return sendto(fd, data, size, 0, reinterpret_cast<sockaddr *>(&s), sizeof s) == (ssize_t)size;
    }
    // Waits until `untilUs` at most; false when nothing came.
    bool receive(uint64_t untilUs, Bytes &data, daskoaddress &from)
    {
        uint64_t now = clockUs();
        int ms = untilUs <= now ? 0 : (int)std::min<uint64_t>((untilUs - now + 999) / 1000, 60000);
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        uint8_t buffer[2048];
        sockaddr_in s = {};
        socklen_t n = sizeof s;
        ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&s), &n);
        if (got < 0)
            return false;
        data.assign(buffer, buffer + got);
        from = fromSockaddr(s);
        return true;
    }
};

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

bool hasAttribute(const Bytes &m, uint16_t type)
{
    for (size_t at = 20; at + 4 <= m.size();) {
        uint16_t t = (uint16_t)(m[at] << 8 | m[at + 1]);
        size_t length = (size_t)(m[at + 2] << 8 | m[at + 3]);
        if (t == type)
            return true;
        at += 4 + (length + 3) / 4 * 4;
    }
    return false;
}

// A child process whose output is read line by line.
struct Script {
    FILE *out = nullptr;

    explicit Script(const std::string &arguments)
    {
        std::string command =
            std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/dasko_stun_peer.py " + arguments;
        out = popen(command.c_str(), "r");
        EXPECT_NE(out, nullptr);
    }
    ~Script()
    {
        if (out)
            pclose(out);
    }
    bool line(std::string &text)
    {
        char buffer[4096];
        if (!out || !fgets(buffer, sizeof buffer, out))
            return false;
        text = buffer;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return true;
    }
    std::vector<std::string> rest()
    {
        std::vector<std::string> lines;
        std::string text;
        while (line(text))
            lines.push_back(text);
        return lines;
    }
};

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s)
        w.push_back(s);
    return w;
}

std::string hexOf(const uint8_t *p, size_t n) { return dasko_test::hex(Bytes(p, p + n)); }

// coturn as a STUN-only server on a free loopback port, stopped with SIGTERM.
class Coturn {
public:
    explicit Coturn(bool backwardCompatible)
    {
        char pattern[] = "/tmp/dasko-coturn-XXXXXX";
        if (!mkdtemp(pattern))
            return;
        dir_ = pattern;
        std::ofstream(dir_ + "/turndb").close();
        port_ = Udp().local.Port; // free again once that socket is closed
        std::vector<std::string> args = {"turnserver", "-n", "--stun-only", "--no-tcp", "--no-tls", "--no-dtls",
                                         "--no-cli", "--listening-ip=127.0.0.1",
                                         "--listening-port=" + std::to_string(port_), "--userdb", dir_ + "/turndb",
                                         "--pidfile", dir_ + "/turn.pid", "--log-file", dir_ + "/turn.log"};
        if (!backwardCompatible)
            args.insert(args.begin() + 3, "--no-stun-backward-compatibility");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0)
            ready_ = waitReady();
    }
    ~Coturn()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    bool started() const { return pid_ > 0; }
    bool ready() const { return ready_; }
    daskoaddress address() const { return v4("127.0.0.1", (uint16_t)port_); }

private:
    // The server answers a bare request once its listener is open; each
    // probe waits for the answer, not for a set time.
    bool waitReady()
    {
        Udp udp;
        uint8_t request[20];
        size_t n;
        tuzRudpStunRequest(kTransaction, false, request, sizeof request, &n);
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            udp.sendTo(address(), request, n);
            Bytes data;
            daskoaddress from;
            if (udp.receive(clockUs() + 100000, data, from))
                return true;
        }
        return false;
    }
    pid_t pid_ = -1;
    int port_ = 0;
    bool ready_ = false;
    std::string dir_;
};

TEST(StunPeer, CoturnMapsOurAddressInBothModes)
{
    for (bool compatible : {false, true}) {
        SCOPED_TRACE(compatible ? "backward compatible" : "strict RFC 5389");
        Coturn coturn(compatible);
        if (!coturn.started())
            GTEST_SKIP() << "coturn's turnserver could not be started (package coturn)";
        ASSERT_TRUE(coturn.ready()) << "coturn did not answer on its port";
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
    }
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
    while (true) {
        uint8_t out[64];
        size_t n;
        daskoaddress target;
        uint32_t index;
        uint64_t next, now = clockUs();
        r = tuzRudpPunchNext(&p, now, out, sizeof out, &n, &target, &index, &next);
        if (r == DASKO_OK) {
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
    std::vector<std::vector<double>> arrivals(2);
    for (const std::string &line : lines) {
        std::vector<std::string> w = words(line);
        ASSERT_EQ(w.size(), 7u) << line;
        EXPECT_EQ(w[3] + " " + w[4], "INDICATION BINDING");
        EXPECT_EQ(w[6], "1");
        transactions.insert(w[5]);
        arrivals[std::stoi(w[1])].push_back(std::stod(w[2]));
    }
    EXPECT_EQ(transactions.size(), 12u);
    // Arrival gaps keep the schedule's lower bounds (less a little jitter).
    const double gaps[] = {200, 400, 800, 1600, 2000};
    for (const auto &times : arrivals) {
        ASSERT_EQ(times.size(), 6u);
        for (size_t k = 0; k < 5; k++)
            EXPECT_GE(times[k + 1] - times[k], gaps[k] - 10);
    }
}

} // namespace
