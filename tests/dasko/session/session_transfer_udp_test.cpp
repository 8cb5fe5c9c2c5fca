// The same transfers as over the in-memory network, but through real
// loopback UDP sockets and a python3 relay that drops, duplicates, reorders
// and rebinds ports; both sessions run in this process on the real clock,
// and the lossy transfers end with a two-sided drain.
#include "dasko/session/session_network.h"

#include <tuz/crypto.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

uint64_t monotonicUs()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

daskoaddress addressOf(const sockaddr_in &a)
{
    daskoaddress out{};
    out.Family = 4;
    out.Port = ntohs(a.sin_port);
    memcpy(out.Address, &a.sin_addr, 4);
    return out;
}

sockaddr_in socketAddress(const daskoaddress &a)
{
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(a.Port);
    memcpy(&out.sin_addr, a.Address, 4);
    return out;
}

struct Endpoint {
    int fd = -1;
    sockaddr_in relay{};
    daskosession *s = nullptr;
    uint64_t due = 0;
    uint64_t sent = 0;
    static daskoresult send(const void *packet, size_t size, void *context)
    {
        auto *e = static_cast<Endpoint *>(context);
        return e->sendTo(packet, size, e->relay);
    }
    static daskoresult sendPath(const void *packet, size_t size, const daskoaddress *destination, void *context)
    {
        return static_cast<Endpoint *>(context)->sendTo(packet, size, socketAddress(*destination));
    }
    daskoresult sendTo(const void *packet, size_t size, const sockaddr_in &to)
    {
        if (sendto(fd, packet, size, 0, (const sockaddr *)&to, sizeof to) != (ssize_t)size)
            return DASKO_BACKPRESSURE;
        sent++;
        return DASKO_OK;
    }
    void say(const char *text) const
    {
        sendto(fd, text, strlen(text), 0, (const sockaddr *)&relay, sizeof relay);
    }
};

// Two sessions joined through the relay; with paths, each side's output
// names its destination and its input the source the socket saw.
struct UdpTransfer {
    FILE *relay = nullptr;
    Endpoint end[2];
    bool paths;
    uint64_t refused = 0; // packets input refused for now (from an unvalidated address)
    std::string counts;

    // Without relay arguments the two sockets talk to each other directly.
    UdpTransfer(const char *relayArguments, bool withPaths) : paths(withPaths)
    {
        if (!relayArguments)
            return;
        std::string command =
            std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/dasko_udp_relay.py " + relayArguments;
        relay = popen(command.c_str(), "r");
        EXPECT_NE(relay, nullptr);
    }
    ~UdpTransfer()
    {
        for (Endpoint &e : end) {
            tuzRudpSessionDestroy(e.s);
            if (e.fd >= 0)
                close(e.fd);
        }
        if (relay)
            pclose(relay);
    }
    UdpTransfer(const UdpTransfer &) = delete;
    UdpTransfer &operator=(const UdpTransfer &) = delete;

    bool start()
    {
        for (Endpoint &e : end) {
            e.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            if (e.fd < 0)
                return false;
            int buffer = 4 << 20;
            setsockopt(e.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(e.fd, (const sockaddr *)&local, sizeof local) != 0)
                return false;
        }
        unsigned ports[2] = {0, 0};
        if (relay && fscanf(relay, "%u %u", &ports[0], &ports[1]) != 2)
            return false;
        for (int i = 0; i < 2 && !relay; i++) {
            sockaddr_in other{};
            socklen_t length = sizeof other;
            getsockname(end[1 - i].fd, (sockaddr *)&other, &length);
            ports[i] = ntohs(other.sin_port);
        }
        daskocipher *ciphers[2] = {nullptr, nullptr};
        if (!dasko_net::cipherPair(ciphers[0], ciphers[1]))
            return false;
        uint64_t now = monotonicUs();
        for (int i = 0; i < 2; i++) {
            end[i].relay.sin_family = AF_INET;
            end[i].relay.sin_port = htons((uint16_t)ports[i]);
            end[i].relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (relay)
                end[i].say("hello");
            daskosessionconfig c = dasko_net::defaultConfig(i == 0 ? DASKO_INITIATOR : DASKO_RESPONDER);
            if (tuzRudpSessionCreate(&c, ciphers[i], now, &Endpoint::send, &end[i], &end[i].s) != DASKO_OK)
                return false;
            daskoaddress peer = addressOf(end[i].relay);
            if (paths && tuzRudpSessionEnablePaths(end[i].s, &peer, &Endpoint::sendPath) != DASKO_OK)
                return false;
            end[i].due = now;
        }
        return true;
    }

    // Streams `data` from the first side to the second until the clean end.
    std::vector<uint8_t> run(const std::vector<uint8_t> &data)
    {
        std::vector<uint8_t> received;
        size_t written = 0;
        bool finished = false, ended = false;
        uint64_t now = monotonicUs();
        uint64_t deadline = now + 120000000;
        uint8_t chunk[16384];
        while (!ended && now < deadline) {
            now = receive(now);
            size_t n = 0;
            while (written < data.size() &&
                   tuzRudpSessionWrite(end[0].s, data.data() + written, data.size() - written, &n) == DASKO_OK) {
                written += n;
                end[0].due = now;
            }
            if (written == data.size() && !finished) {
                finished = tuzRudpSessionFinish(end[0].s) == DASKO_OK;
                end[0].due = now;
            }
            daskoresult r;
            while ((r = tuzRudpSessionRead(end[1].s, chunk, sizeof chunk, &n)) == DASKO_OK) {
                received.insert(received.end(), chunk, chunk + n);
                end[1].due = now;
            }
            ended = r == DASKO_DONE;
            for (int i = 0; i < 2; i++) {
                if (end[i].due <= now) {
                    EXPECT_EQ(tuzRudpSessionPoll(end[i].s, now, &end[i].due), DASKO_OK);
                }
            }
        }
        EXPECT_TRUE(ended);
        return received;
    }

    // Waits for the earlier due time or a datagram, then feeds every
    // datagram that arrived to its session; the time after the wait.
    uint64_t receive(uint64_t now)
    {
        uint64_t next = end[0].due < end[1].due ? end[0].due : end[1].due;
        int wait = next > now ? (int)((next - now + 999) / 1000) : 0;
        pollfd fds[2] = {{end[0].fd, POLLIN, 0}, {end[1].fd, POLLIN, 0}};
        poll(fds, 2, wait > 50 ? 50 : wait);
        now = monotonicUs();
        uint8_t packet[2048];
        for (int i = 0; i < 2; i++) {
            ssize_t n;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            while ((n = recvfrom(end[i].fd, packet, sizeof packet, 0, (sockaddr *)&from, &length)) > 0) {
                daskoaddress source = addressOf(from);
                daskoresult r = paths ? tuzRudpSessionPathInput(end[i].s, &source, packet, (size_t)n, now)
                                      : tuzRudpSessionInput(end[i].s, packet, (size_t)n, now);
                refused += r == DASKO_BACKPRESSURE;
                EXPECT_TRUE(r == DASKO_OK || r == DASKO_DUPLICATE || r == DASKO_TOO_OLD || r == DASKO_CLOSED ||
                            (paths && r == DASKO_BACKPRESSURE))
                    << r;
                end[i].due = now;
                length = sizeof from;
            }
        }
        return now;
    }

    // Both sides shut down at once and run until each has closed; both
    // must succeed, each after lingering at least 100 ms.
    void drain()
    {
        for (Endpoint &e : end)
            ASSERT_EQ(tuzRudpSessionShutdown(e.s, 5000), DASKO_OK);
        uint64_t now = monotonicUs(), deadline = now + 20000000;
        uint64_t lingerStart[2] = {0, 0}, closedAt[2] = {0, 0};
        end[0].due = end[1].due = now;
        while ((!closedAt[0] || !closedAt[1]) && now < deadline) {
            now = receive(now);
            for (int i = 0; i < 2; i++) {
                if (closedAt[i])
                    continue;
                if (end[i].due <= now)
                    tuzRudpSessionPoll(end[i].s, now, &end[i].due);
                daskosessionstate st = state(i);
                if (!lingerStart[i] && st.Shutdown.LingerUntilUs)
                    lingerStart[i] = now;
                if (st.Reason != DASKO_OK) {
                    closedAt[i] = now;
                    end[i].due = UINT64_MAX;
                }
            }
        }
        for (int i = 0; i < 2; i++) {
            daskosessionstate st = state(i);
            EXPECT_EQ(st.Reason, DASKO_CLOSED) << i;
            EXPECT_TRUE(st.Shutdown.Succeeded) << i;
            ASSERT_NE(lingerStart[i], 0u) << i;
            EXPECT_GE(closedAt[i] - lingerStart[i], 100000u) << i;
        }
    }

    // Ends the relay and returns its counts.
    std::string stop()
    {
        end[0].say("quit");
        char line[256] = {};
        EXPECT_NE(fgets(line, sizeof line, relay), nullptr); // the rest of the ports line
        EXPECT_NE(fgets(line, sizeof line, relay), nullptr);
        EXPECT_EQ(pclose(relay), 0);
        relay = nullptr;
        return line;
    }

    daskosessionstate state(int i) const
    {
        daskosessionstate st{};
        EXPECT_EQ(tuzRudpSessionState(end[i].s, &st), DASKO_OK);
        return st;
    }
};

std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> data(size);
    for (size_t k = 0; k < data.size(); k++)
        data[k] = (uint8_t)(k * 2654435761u >> 13);
    return data;
}

void expectSameDigest(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    ASSERT_EQ(a.size(), b.size());
    uint8_t x[32], y[32];
    ASSERT_TRUE(tuzSha256(a.data(), a.size(), x));
    ASSERT_TRUE(tuzSha256(b.data(), b.size(), y));
    EXPECT_EQ(memcmp(x, y, 32), 0);
}

void expectLossyTransfer(UdpTransfer &t)
{
    ASSERT_TRUE(t.start());
    std::vector<uint8_t> data = pattern(10u << 20);
    expectSameDigest(t.run(data), data);
    daskosessionstate st = t.state(0);
    EXPECT_EQ(st.SentPackets, t.end[0].sent);
    EXPECT_GT(st.LostPackets, 0u);
    t.drain();
}

TEST(SessionTransferUdp, TenMebibytesThroughALossyRelay)
{
    UdpTransfer t("--loss 0.05 --duplicate 0.01 --reorder 0.05 --seed 3", false);
    expectLossyTransfer(t);
    std::string counts = t.stop();
    EXPECT_NE(counts.find("dropped="), std::string::npos) << counts;
}

// The kernel does the losing: this test runs itself again inside a private
// user and network namespace whose loopback drops 5 % of UDP datagrams on
// input (a drop on output would reach the sender as an error, not a loss).
TEST(SessionTransferUdp, TenMebibytesUnderKernelLoss)
{
    if (getenv("NUVO_DASKO_NETNS")) {
        UdpTransfer t(nullptr, false);
        expectLossyTransfer(t);
        return;
    }
    const char *rules = "ip link set lo up && nft add table inet loss && "
                        "nft add chain inet loss in '{ type filter hook input priority 0; }' && "
                        "nft add rule inet loss in meta l4proto udp numgen random mod 100 '<' 5 drop";
    std::string probe = std::string("unshare -rn sh -c \"") + rules + "\" >/dev/null 2>&1";
    if (system(probe.c_str()) != 0)
        GTEST_SKIP() << "no private network namespace with nftables here (unshare -rn, nft)";
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    std::string command = std::string("unshare -rn sh -c \"") + rules + " && NUVO_DASKO_NETNS=1 exec " + self +
                          " --gtest_filter=SessionTransferUdp.TenMebibytesUnderKernelLoss\"";
    EXPECT_EQ(system(command.c_str()), 0) << command;
}

// The relay rebinds the sender's port mid-transfer: the receiver hears it
// from a new port, validates that port and sends there from then on.
TEST(SessionTransferUdp, PeerMovingToANewPortIsFollowed)
{
    UdpTransfer t("--loss 0.02 --reorder 0.02 --seed 5 --rebind-after 1500", true);
    ASSERT_TRUE(t.start());
    std::vector<uint8_t> data = pattern(4u << 20);
    expectSameDigest(t.run(data), data);
    daskosessionstate receiver = t.state(1);
    EXPECT_EQ(receiver.Path.Validations, 1u);
    EXPECT_EQ(receiver.Path.Failures, 0u);
    EXPECT_NE(receiver.Path.Active.Port, ntohs(t.end[1].relay.sin_port));
    EXPECT_GT(t.refused, 0u) << "packets from the new port wait for validation";
    EXPECT_EQ(t.state(0).Reason, DASKO_OK);
    std::string counts = t.stop();
    EXPECT_NE(counts.find("rebound=" + std::to_string(receiver.Path.Active.Port)), std::string::npos) << counts;
}

} // namespace
