// The same transfer as over the in-memory network, but through real
// loopback UDP sockets and a python3 relay that drops, duplicates and
// reorders datagrams; both sessions run in this process on the real clock.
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

struct Endpoint {
    int fd = -1;
    sockaddr_in relay{};
    daskosession *s = nullptr;
    uint64_t due = 0;
    uint64_t sent = 0;
    static daskoresult send(const void *packet, size_t size, void *context)
    {
        auto *e = static_cast<Endpoint *>(context);
        if (sendto(e->fd, packet, size, 0, (const sockaddr *)&e->relay, sizeof e->relay) != (ssize_t)size)
            return DASKO_BACKPRESSURE;
        e->sent++;
        return DASKO_OK;
    }
    void say(const char *text) const
    {
        sendto(fd, text, strlen(text), 0, (const sockaddr *)&relay, sizeof relay);
    }
};

TEST(SessionTransferUdp, TenMebibytesThroughALossyRelay)
{
    std::string command = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR +
                          "/scripts/dasko_udp_relay.py --loss 0.05 --duplicate 0.01 --reorder 0.05 --seed 3";
    FILE *relay = popen(command.c_str(), "r");
    ASSERT_NE(relay, nullptr);
    unsigned ports[2] = {0, 0};
    ASSERT_EQ(fscanf(relay, "%u %u", &ports[0], &ports[1]), 2);

    daskocipher *ciphers[2] = {nullptr, nullptr};
    ASSERT_TRUE(dasko_net::cipherPair(ciphers[0], ciphers[1]));
    Endpoint end[2];
    uint64_t now = monotonicUs();
    for (int i = 0; i < 2; i++) {
        end[i].fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(end[i].fd, 0);
        int buffer = 4 << 20;
        setsockopt(end[i].fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        end[i].relay.sin_family = AF_INET;
        end[i].relay.sin_port = htons((uint16_t)ports[i]);
        end[i].relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        end[i].say("hello");
        daskosessionconfig c = dasko_net::defaultConfig(i == 0 ? DASKO_INITIATOR : DASKO_RESPONDER);
        ASSERT_EQ(tuzRudpSessionCreate(&c, ciphers[i], now, &Endpoint::send, &end[i], &end[i].s), DASKO_OK);
        end[i].due = now;
    }

    std::vector<uint8_t> data(10u << 20);
    for (size_t k = 0; k < data.size(); k++)
        data[k] = (uint8_t)(k * 2654435761u >> 13);
    std::vector<uint8_t> received;
    size_t written = 0;
    bool finished = false, ended = false;
    uint64_t deadline = now + 120000000;
    uint8_t packet[2048], chunk[16384];
    while (!ended && now < deadline) {
        uint64_t next = end[0].due < end[1].due ? end[0].due : end[1].due;
        int wait = next > now ? (int)((next - now + 999) / 1000) : 0;
        pollfd fds[2] = {{end[0].fd, POLLIN, 0}, {end[1].fd, POLLIN, 0}};
        poll(fds, 2, wait > 50 ? 50 : wait);
        now = monotonicUs();
        for (int i = 0; i < 2; i++) {
            ssize_t n;
            while ((n = recv(end[i].fd, packet, sizeof packet, 0)) > 0) {
                daskoresult r = tuzRudpSessionInput(end[i].s, packet, (size_t)n, now);
                ASSERT_TRUE(r == DASKO_OK || r == DASKO_DUPLICATE || r == DASKO_TOO_OLD) << r;
                end[i].due = now;
            }
        }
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
                ASSERT_EQ(tuzRudpSessionPoll(end[i].s, now, &end[i].due), DASKO_OK);
            }
        }
    }
    EXPECT_TRUE(ended);
    ASSERT_EQ(received.size(), data.size());
    uint8_t a[32], b[32];
    ASSERT_TRUE(tuzSha256(data.data(), data.size(), a));
    ASSERT_TRUE(tuzSha256(received.data(), received.size(), b));
    EXPECT_EQ(memcmp(a, b, 32), 0);
    daskosessionstate st{};
    ASSERT_EQ(tuzRudpSessionState(end[0].s, &st), DASKO_OK);
    EXPECT_EQ(st.SentPackets, end[0].sent);
    EXPECT_GT(st.LostPackets, 0u);

    end[0].say("quit");
    char counts[256] = {};
    EXPECT_NE(fgets(counts, sizeof counts, relay), nullptr); // the rest of the ports line
    EXPECT_NE(fgets(counts, sizeof counts, relay), nullptr);
    EXPECT_NE(strstr(counts, "dropped="), nullptr) << counts;
    EXPECT_EQ(pclose(relay), 0);
    for (Endpoint &e : end) {
        tuzRudpSessionDestroy(e.s);
        close(e.fd);
    }
}

} // namespace
