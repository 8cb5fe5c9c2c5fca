// Two processes talking dasko over real UDP: this test connects to a
// listener it spawns (endpoint_listener_main.cpp), sends 64 MiB (less through the relay) on stream 1
// with FIN and gets back the listener's SHA-256 of what arrived; both ends
// compare. Directly on IPv4 and IPv6, and through the python3 relay: clean,
// to log the sizes of the handshake flights on the wire, and lossy with
// duplication and reordering; and once more in a private network namespace
// where nftables drops 1 % of loopback packets.
#include "dasko/dasko_fixtures.h"
#include "dasko/endpoint/endpoint_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

using namespace dasko_endpoint_test;
using dasko_test::hex;
using dasko_test::unhex;

std::string readLine(FILE *f)
{
    char line[512];
    return fgets(line, sizeof line, f) ? std::string(line) : std::string();
}

void sayToRelay(uint16_t port, const char *text)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, text, strlen(text), 0, (const sockaddr *)&to, sizeof to);
    close(fd);
}

struct Route {
    const char *Name;
    uint16_t Family;
    const char *Relay; // relay options, or null for a direct connection
    uint64_t Bytes;
};

class EndpointProcess : public ::testing::TestWithParam<Route> {};

INSTANTIATE_TEST_SUITE_P(Routes, EndpointProcess,
                         ::testing::Values(Route{"IPv4", 4, nullptr, 64u << 20}, Route{"IPv6", 6, nullptr, 64u << 20},
                                           Route{"CleanRelay", 4, "--sizes 6", 4u << 20},
                                           // Through the python relay every datagram costs interpreter
                                           // time: a quarter of the size keeps the run short.
                                           Route{"LossyRelay", 4, "--loss 0.02 --duplicate 0.01 --reorder 0.02 --seed 5",
                                                 16u << 20}),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST_P(EndpointProcess, TransferVerifiedAtBothEnds)
{
    const Route &route = GetParam();
    std::string command = std::string(DASKO_ENDPOINT_LISTENER) + " " + std::to_string(route.Family);
    FILE *child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    char port[16] = {}, pub[80] = {}, scope[40] = {};
    std::string ready = readLine(child);
    ASSERT_EQ(sscanf(ready.c_str(), "ready %15s %79s %39s", port, pub, scope), 3) << ready;
    std::vector<uint8_t> listenerPublic = unhex(pub), listenerScope = unhex(scope);

    FILE *relay = nullptr;
    unsigned relayPorts[2] = {0, 0};
    xnetaddr target = loopbackAddress(route.Family, (uint16_t)std::stoi(port));
    if (route.Relay) {
        std::string r = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/dasko_udp_relay.py --to " + port +
                        " " + route.Relay;
        relay = popen(r.c_str(), "r");
        ASSERT_NE(relay, nullptr);
        ASSERT_EQ(fscanf(relay, "%u %u", &relayPorts[0], &relayPorts[1]), 2);
        target = loopbackAddress(4, (uint16_t)relayPorts[0]);
    }

    Engine engine(1);
    ASSERT_TRUE(engine.ok());
    Side client(engine, 0);
    ASSERT_EQ(client.bind(client.config(false), route.Family), DASKO_OK);
    Sender sender;
    sender.Total = route.Bytes;
    std::vector<uint8_t> answer;
    bool answered = false;
    client.OnConfirmed = [&](daskopeer *p) { sender.pump(p); };
    client.OnChanged = [&](daskopeer *p, uint32_t) {
        sender.pump(p);
        uint8_t buf[64];
        size_t n = 0;
        daskoresult r;
        while ((r = tuzRudpPeerRead(p, buf, sizeof buf, &n)) == DASKO_OK)
            answer.insert(answer.end(), buf, buf + n);
        if (r == DASKO_DONE) {
            std::lock_guard<std::mutex> lock(client.M);
            answered = true;
            client.Cv.notify_all();
        }
    };
    daskoconnectconfig cc{listenerPublic.data(), listenerScope.data(), nullptr};
    daskopeer *peer = nullptr;
    client.run([&] { ASSERT_EQ(tuzRudpEndpointConnect(client.Endpoint, &target, &cc, &peer), DASKO_OK); });
    EXPECT_TRUE(client.waitFor([&] { return answered; }, 500));

    uint8_t expected[32];
    sender.digest(expected);
    EXPECT_EQ(hex(answer), hex({expected, expected + 32}));
    std::string received = readLine(child);
    EXPECT_EQ(received, "received " + std::to_string(route.Bytes) + " " + hex({expected, expected + 32}) + "\n");
    int status = pclose(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    if (relay) {
        sayToRelay((uint16_t)relayPorts[0], "quit");
        char counts[512] = {};
        fgets(counts, sizeof counts, relay); // the rest of the ports line
        std::string line = readLine(relay);
        pclose(relay);
        if (strstr(route.Relay, "--sizes")) {
            // HELLO, RETRY, HANDSHAKE, Noise reply, proof, proof reply.
            EXPECT_NE(line.find("sizes=144,136,312,128,76,104"), std::string::npos) << line;
        } else {
            EXPECT_EQ(line.find("dropped=0 "), std::string::npos) << line;
        }
    }
    tuzRudpPeerDestroy(peer);
    client.close();
}

// The IPv4 case again inside `unshare -rn` with kernel-level loss.
TEST(EndpointProcessLoss, KernelLossInAPrivateNamespace)
{
    if (system("unshare -rn true 2>/dev/null") != 0)
        GTEST_SKIP() << "no private network namespaces here";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    std::string command = std::string("unshare -rn sh ") + NUVO_SOURCE_DIR + "/scripts/dasko_netns_loss.sh 1 " + self +
                          " --gtest_filter=Routes/EndpointProcess.TransferVerifiedAtBothEnds/IPv4";
    // The inner run's output goes to a log in the temporary directory, never
    // into the directory the test was started from.
    std::string log = ::testing::TempDir() + "dasko_endpoint_loss_" + std::to_string(getpid()) + ".log";
    command += " > " + log + " 2>&1";
    int status = system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see " << log;
}

} // namespace
