// glibc's inet_pton and inet_ntop as the peer of the address parser and the
// canonical text: random IPv4 and IPv6 texts must be judged alike (valid or
// not, same bytes), and random addresses must print alike. IPv4-compatible
// addresses (::a.b.c.d, first 96 bits zero) are left out of the text
// comparison: glibc prints them dotted, RFC 5952 does not.
#include <tuz/net.h>

#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <string>

#include "net/net_internal.h"
#include "tuz/net/net_test_util.h"

namespace {

using AddressPeerTest = NetTest;

constexpr int kRounds = 100000;

std::string hexGroup(std::mt19937 &rng)
{
    static const char digits[] = "0123456789abcdefABCDEF";
    int n = (int)(rng() % 6);  // 0..5 digits: empty and five-digit groups too
    if (rng() % 4)
        n = 1 + (int)(rng() % 4);
    std::string g;
    for (int i = 0; i < n; i++)
        g += digits[rng() % 22];
    return g;
}

std::string decimalPart(std::mt19937 &rng)
{
    switch (rng() % 8) {
    case 0: return std::to_string(rng() % 1000);
    case 1: return "0" + std::to_string(rng() % 100);
    case 2: return "";
    default: return std::to_string(rng() % 256);
    }
}

std::string dottedQuad(std::mt19937 &rng)
{
    int parts = rng() % 8 ? 4 : 3 + (int)(rng() % 3);
    std::string s;
    for (int i = 0; i < parts; i++)
        s += (i ? "." : "") + decimalPart(rng);
    return s;
}

std::string ipv6Text(std::mt19937 &rng)
{
    int groups = (int)(rng() % 10);
    bool quad = rng() % 5 == 0;
    int gap = rng() % 3 ? (int)(rng() % (groups + 1)) : -1;
    std::string s;
    for (int i = 0; i < groups; i++) {
        if (i == gap)
            s += "::";
        else if (i)
            s += ":";
        s += hexGroup(rng);
    }
    if (gap == groups)
        s += "::";
    if (quad)
        s += (s.empty() || s.back() == ':' ? "" : ":") + dottedQuad(rng);
    if (rng() % 40 == 0)
        s.insert(rng() % (s.size() + 1), 1, ":.x"[rng() % 3]);
    return s;
}

struct PeerResult {
    int family = 0;
    uint8_t bytes[16] = {};
};

PeerResult peerParse(const std::string &text)
{
    PeerResult r;
    if (inet_pton(AF_INET, text.c_str(), r.bytes) == 1)
        r.family = 4;
    else if (inet_pton(AF_INET6, text.c_str(), r.bytes) == 1)
        r.family = 6;
    return r;
}

bool compatRange(const uint8_t *b)
{
    for (int i = 0; i < 12; i++)
        if (b[i])
            return false;
    return b[12] || b[13];
}

std::string peerText(int family, const uint8_t *bytes)
{
    char text[INET6_ADDRSTRLEN];
    EXPECT_NE(inet_ntop(family == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text), nullptr);
    return text;
}

TEST_F(AddressPeerTest, ParserJudgesRandomTextsLikeInetPton)
{
    std::mt19937 rng(20240601);
    int valid = 0;
    for (int round = 0; round < kRounds; round++) {
        std::string text = rng() % 3 == 0 ? dottedQuad(rng) : ipv6Text(rng);
        PeerResult peer = peerParse(text);
        xnetaddr a = {};
        int ours = tuzNetIpParse(&a, xstrview{text.data(), text.size()}, 0, false);
        ASSERT_EQ(ours == 1, peer.family != 0) << "'" << text << "'";
        if (!peer.family)
            continue;
        valid++;
        ASSERT_EQ(a.Family, peer.family) << text;
        ASSERT_EQ(memcmp(a.Address, peer.bytes, peer.family == 4 ? 4 : 16), 0) << text;
        if (peer.family == 6 && compatRange(peer.bytes))
            continue;
        ASSERT_EQ(textOf(a), peerText(peer.family, peer.bytes)) << text;
    }
    // The generator must exercise both outcomes substantially.
    EXPECT_GT(valid, kRounds / 10);
    EXPECT_LT(valid, kRounds * 9 / 10);
}

TEST_F(AddressPeerTest, CanonicalTextOfRandomAddressesMatchesInetNtop)
{
    std::mt19937 rng(77);
    for (int round = 0; round < kRounds; round++) {
        xnetaddr a = {};
        a.Family = round % 4 == 0 ? 4 : 6;
        for (int i = 0; i < (a.Family == 4 ? 4 : 16); i++)
            a.Address[i] = (uint8_t)rng();
        // Zero runs of every length and place, and mapped addresses.
        if (a.Family == 6) {
            int from = (int)(rng() % 8), len = (int)(rng() % 9);
            for (int g = from; g < from + len && g < 8; g++)
                a.Address[2 * g] = a.Address[2 * g + 1] = 0;
            if (rng() % 8 == 0) {
                memset(a.Address, 0, 10);
                a.Address[10] = a.Address[11] = 0xff;
            }
        }
        std::string ours = textOf(a);
        if (a.Family == 6 && compatRange(a.Address))
            continue;
        ASSERT_EQ(ours, peerText(a.Family, a.Address));
        // And back: glibc reads our text as the same address.
        PeerResult peer = peerParse(ours);
        ASSERT_EQ(peer.family, a.Family) << ours;
        ASSERT_EQ(memcmp(peer.bytes, a.Address, 16), 0) << ours;
    }
}

}  // namespace
