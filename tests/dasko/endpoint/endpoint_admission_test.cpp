// Handshake admission by rate with the default budgets: 128 per second
// overall, 8 per IP address whatever the port, 64 address buckets. Packets
// with unknown connection IDs spend the budgets before their type is looked
// at; the ones that pass are then invalid, the others RateDropped. A second
// run sends real HELLOs from 16 loopback addresses through the socket.
#include "dasko/endpoint/endpoint_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace dasko_endpoint_test;
using Bytes = std::vector<uint8_t>;

xnetaddr host(uint8_t last, uint16_t port)
{
    xnetaddr x{};
    x.Family = 4;
    x.Port = port;
    x.Address[0] = 127, x.Address[3] = last;
    return x;
}

Bytes unknownData()
{
    static const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    daskowireheader h{};
    h.Type = DASKO_PACKET_DATA;
    h.PayloadSize = 32;
    h.KeyEpoch = 1;
    memcpy(h.ConnectionId, id, sizeof id);
    h.PacketNumber = 9;
    Bytes body(32, 1), out(80);
    size_t n = 0;
    EXPECT_EQ(tuzRudpPacketEncode(out.data(), out.size(), &n, &h, body.data(), body.size()), DASKO_OK);
    return out;
}

struct Burst {
    uint64_t passed; // budget granted: counted invalid
    uint64_t dropped;
};

// Delivers the datagrams inside one clock second of the endpoint (trying
// again on a fresh endpoint when a burst straddles a second).
Burst deliverInOneSecond(Engine &engine, const std::vector<xnetaddr> &sources)
{
    for (int attempt = 0; attempt < 5; attempt++) {
        Side listener(engine, 0);
        EXPECT_EQ(listener.bind(listener.config(true), 4), DASKO_OK);
        Bytes data = unknownData();
        bool straddled = false;
        listener.run([&] {
            uint64_t first = dasko::endpoint::daskoEndpointClock(listener.Endpoint) / 1000000;
            for (const xnetaddr &s : sources)
                listener.deliver(s, data);
            straddled = dasko::endpoint::daskoEndpointClock(listener.Endpoint) / 1000000 != first;
        });
        daskoendpointinfo i = listener.info();
        listener.close();
        if (!straddled)
            return {i.Invalid, i.RateDropped};
    }
    ADD_FAILURE() << "every burst straddled a second";
    return {0, 0};
}

TEST(EndpointAdmission, BudgetsPerSecondAddressAndBucket)
{
    Engine engine(1);
    ASSERT_TRUE(engine.ok());
    std::vector<xnetaddr> sixteenByEight;
    for (uint8_t a = 1; a <= 16; a++)
        for (uint16_t k = 0; k < 8; k++)
            sixteenByEight.push_back(host(a, (uint16_t)(5000 + k)));
    struct Case {
        const char *name;
        std::vector<xnetaddr> sources;
        Burst expected;
    } cases[] = {
        {"16 x 8 pass", sixteenByEight, {128, 0}},
        {"the 129th is dropped", [&] {
             auto s = sixteenByEight;
             s.push_back(host(17, 5000));
             return s;
         }(), {128, 1}},
        {"the ninth from one address, other ports", [] {
             std::vector<xnetaddr> s;
             for (uint16_t k = 0; k < 12; k++)
                 s.push_back(host(1, (uint16_t)(6000 + 7 * k)));
             return s;
         }(), {8, 4}},
        {"the 65th address finds no bucket", [] {
             std::vector<xnetaddr> s;
             for (uint8_t a = 1; a <= 65; a++)
                 s.push_back(host(a, 7000));
             return s;
         }(), {64, 1}},
    };
    for (const Case &k : cases) {
        Burst b = deliverInOneSecond(engine, k.sources);
        EXPECT_EQ(b.passed, k.expected.passed) << k.name;
        EXPECT_EQ(b.dropped, k.expected.dropped) << k.name;
    }
}

TEST(EndpointAdmission, BucketsFreeUpInTheNextSecond)
{
    Engine engine(1);
    ASSERT_TRUE(engine.ok());
    Side listener(engine, 0);
    ASSERT_EQ(listener.bind(listener.config(true), 4), DASKO_OK);
    listener.run([&] {
        daskoendpoint *e = listener.Endpoint;
        // Fill every bucket in second 5; a 65th address waits for second 6.
        for (uint8_t a = 1; a <= 64; a++) {
            daskoaddress s{};
            s.Family = 4, s.Port = 1, s.Address[0] = 127, s.Address[3] = a;
            EXPECT_TRUE(dasko::endpoint::daskoEndpointRateAdmit(e, s, 5));
        }
        daskoaddress late{};
        late.Family = 4, late.Port = 1, late.Address[0] = 10, late.Address[3] = 1;
        EXPECT_FALSE(dasko::endpoint::daskoEndpointRateAdmit(e, late, 5));
        EXPECT_TRUE(dasko::endpoint::daskoEndpointRateAdmit(e, late, 6));
    });
    listener.close();
}

// Real HELLOs through the socket from 16 loopback addresses: every one is
// answered with one RETRY while the budgets last.
TEST(EndpointAdmission, RealHellosFromSixteenAddressesAreAnswered)
{
    Engine engine(1);
    ASSERT_TRUE(engine.ok());
    Side listener(engine, 0);
    ASSERT_EQ(listener.bind(listener.config(true), 4), DASKO_OK);
    daskoendpointinfo info = listener.info();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(info.Local.Port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t retries = 0;
    for (int a = 1; a <= 16; a++) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000000u | (uint32_t)(a + 1));
        ASSERT_EQ(bind(fd, (const sockaddr *)&from, sizeof from), 0);
        Bytes hello;
        daskohandshake *hs = initiatorFor(info, &hello);
        ASSERT_NE(hs, nullptr);
        uint8_t reply[1500];
        ASSERT_EQ(sendto(fd, hello.data(), hello.size(), 0, (const sockaddr *)&to, sizeof to), (ssize_t)hello.size());
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t got = recv(fd, reply, sizeof reply, 0);
        EXPECT_EQ(got, 136) << "RETRY size";
        if (got > 0) {
            retries++;
            EXPECT_EQ(tuzRudpHandshakeInput(hs, reply, (size_t)got, 1), DASKO_OK);
        }
        tuzRudpHandshakeDestroy(hs);
        close(fd);
    }
    EXPECT_EQ(retries, 16u);
    daskoendpointinfo after = listener.info();
    EXPECT_EQ(after.Sent - info.Sent, 16u);
    EXPECT_EQ(after.Peers, 0u);
    listener.close();
}

} // namespace
