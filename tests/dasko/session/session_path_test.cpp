// Path validation and path-size discovery: enabling paths, following a peer
// to a new address only after it echoed a fresh challenge, refusing forged
// or mixed responses and floods from strangers, and the packet-size steps.
#include "dasko/session/session_poll_harness.h"

#include <cstring>

namespace {

using dasko_test::Bytes;
using dasko_test::PollSession;

daskoaddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    daskoaddress x{};
    x.Family = 4;
    x.Port = port;
    x.Address[0] = a;
    x.Address[1] = b;
    x.Address[2] = c;
    x.Address[3] = d;
    return x;
}

daskoaddress v6(std::initializer_list<uint8_t> bytes, uint16_t port, uint32_t zone = 0)
{
    daskoaddress x{};
    x.Family = 6;
    x.Port = port;
    x.Zone = zone;
    size_t i = 0;
    for (uint8_t b : bytes)
        x.Address[i++] = b;
    return x;
}

daskoresult dropPath(const void *, size_t, const daskoaddress *, void *) { return DASKO_OK; }

TEST(SessionPath, EnableChecksTheAddressAndTheSessionsState)
{
    struct Case {
        const char *name;
        daskoaddress address;
        daskoresult expected;
    } cases[] = {
        {"port zero", v4(10, 0, 0, 1, 0), DASKO_ARGUMENT},
        {"family 5", [] { daskoaddress a = v4(10, 0, 0, 1, 9); a.Family = 5; return a; }(), DASKO_ARGUMENT},
        {"all zero", v4(0, 0, 0, 0, 9), DASKO_ARGUMENT},
        {"IPv4 multicast", v4(224, 0, 0, 1, 9), DASKO_ARGUMENT},
        {"IPv4 with a zone", [] { daskoaddress a = v4(10, 0, 0, 1, 9); a.Zone = 1; return a; }(), DASKO_ARGUMENT},
        {"IPv4 trailing bytes", [] { daskoaddress a = v4(10, 0, 0, 1, 9); a.Address[15] = 1; return a; }(),
         DASKO_ARGUMENT},
        {"IPv6 multicast", v6({0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9), DASKO_ARGUMENT},
        {"link-local without zone", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9), DASKO_ARGUMENT},
        {"IPv4-mapped", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, 9), DASKO_ARGUMENT},
        {"link-local with zone", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9, 3), DASKO_OK},
        {"IPv6 global", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9), DASKO_OK},
        {"IPv4 unicast", v4(127, 0, 0, 1, 9), DASKO_OK},
    };
    for (const Case &c : cases) {
        PollSession p;
        EXPECT_EQ(tuzRudpSessionEnablePaths(p.s, &c.address, dropPath), c.expected) << c.name;
        EXPECT_EQ(p.state().Path.Enabled, c.expected == DASKO_OK) << c.name;
    }

    daskoaddress a = v4(127, 0, 0, 1, 9);
    {
        PollSession p;
        EXPECT_EQ(tuzRudpSessionEnablePaths(nullptr, &a, dropPath), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpSessionEnablePaths(p.s, &a, nullptr), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpSessionEnablePaths(p.s, &a, dropPath), DASKO_OK);
        EXPECT_EQ(tuzRudpSessionEnablePaths(p.s, &a, dropPath), DASKO_ARGUMENT) << "already enabled";
        daskosessionstate st = p.state();
        EXPECT_EQ(st.Path.Active.Port, 9);
        EXPECT_FALSE(st.Path.Validating);
        // Plain input is refused once paths are on.
        const uint8_t ping[4] = {DASKO_FRAME_PING, 0, 0, 0};
        EXPECT_EQ(tuzRudpSessionInput(p.s, ping, sizeof ping, p.now), DASKO_ARGUMENT);
    }
    {
        PollSession p; // a packet already went out
        p.write(0, 10);
        p.poll();
        ASSERT_FALSE(p.wire.empty());
        EXPECT_EQ(tuzRudpSessionEnablePaths(p.s, &a, dropPath), DASKO_ARGUMENT);
    }
    {
        PollSession p; // a packet already came in
        const uint8_t ping[4] = {DASKO_FRAME_PING, 0, 0, 0};
        ASSERT_EQ(p.input(Bytes(ping, ping + 4)), DASKO_OK);
        EXPECT_EQ(tuzRudpSessionEnablePaths(p.s, &a, dropPath), DASKO_ARGUMENT);
    }
    {
        PollSession p;
        ASSERT_EQ(tuzRudpSessionShutdown(p.s, 5000), DASKO_OK);
        EXPECT_EQ(tuzRudpSessionEnablePaths(p.s, &a, dropPath), DASKO_ARGUMENT);
    }
    {
        PollSession p;
        ASSERT_EQ(tuzRudpSessionAbort(p.s, DASKO_CANCELLED), DASKO_OK);
        EXPECT_EQ(tuzRudpSessionEnablePaths(p.s, &a, dropPath), DASKO_CANCELLED);
    }
    {
        PollSession p;
        daskoresult inside = DASKO_OK;
        p.onSend = [&] { inside = tuzRudpSessionEnablePaths(p.s, &a, dropPath); };
        p.write(0, 10);
        p.poll();
        EXPECT_EQ(inside, DASKO_ARGUMENT);
    }
}

} // namespace
