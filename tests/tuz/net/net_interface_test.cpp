// Interfaces against their peers: the snapshot agrees with `ip -j link` and
// `ip -j addr` (names, indices, flags, MTU, hardware and unicast addresses
// with prefixes), the preferred local and hardware addresses follow the
// scores over that same data, the host name agrees with `hostname`, and a
// loopback-only network namespace (where `unshare -n` is permitted) prefers
// the loopback addresses.
#include <tuz/memory.h>
#include <tuz/net_interface.h>

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "net/net_internal.h"
#include "tuz/net/net_test_util.h"

namespace {

using InterfaceTest = NetTest;

constexpr cstr kNamespaceVariable = "NUVO_NET_LOOPBACK_ONLY";

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

std::string hex(xbytesview v)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < v.Size; i++)
        s += {digits[v.Data[i] >> 4], digits[v.Data[i] & 15]};
    return s.empty() ? "-" : s;
}

std::string withoutScope(const xnetaddr &a)
{
    std::string t = textOf(a);
    return t.substr(0, t.find('%'));
}

// The snapshot in the helper script's form; hardware "?" where ip's is.
std::vector<std::string> ourFacts(const xnetinterfacelist &list, const std::map<int, bool> &skipHw)
{
    std::ostringstream out;
    for (size_t i = 0; i < list.Count; i++) {
        const xnetinterface &it = list.Items[i];
        std::string hw = skipHw.count((int)it.IPv4Index) ? "?" : hex(it.HardwareAddress);
        out << "link " << it.IPv4Index << " " << std::string(it.Name.Data, it.Name.Size) << " "
            << it.Flags << " " << it.Mtu << " " << hw << "\n";
        for (size_t j = 0; j < it.AddressCount; j++)
            out << "addr " << it.IPv4Index << " " << withoutScope(it.Addresses[j].Address) << " "
                << (int)it.Addresses[j].PrefixLength << "\n";
    }
    return lines(out.str());
}

struct PeerLink {
    int index;
    std::string name;
    uint32_t flags;
    std::string hw;
    std::vector<xnetaddr> addresses;
};

std::vector<PeerLink> peerLinks(const std::vector<std::string> &facts)
{
    std::vector<PeerLink> links;
    for (const std::string &f : facts) {
        std::istringstream in(f);
        std::string kind;
        int index;
        in >> kind >> index;
        if (kind == "link") {
            PeerLink l{index, "", 0, "", {}};
            unsigned mtu;
            in >> l.name >> l.flags >> mtu >> l.hw;
            links.push_back(l);
        }
    }
    std::sort(links.begin(), links.end(), [](auto &a, auto &b) { return a.index < b.index; });
    for (const std::string &f : facts) {
        std::istringstream in(f);
        std::string kind, text;
        int index;
        in >> kind >> index >> text;
        for (PeerLink &l : links)
            if (kind == "addr" && l.index == index)
                l.addresses.push_back(addr(text.c_str()));
    }
    return links;
}

std::vector<std::string> peerFacts()
{
    return lines(commandOutput(std::string(NUVO_PYTHON) + " " NUVO_SOURCE_DIR "/tests/tuz/net/ip_interfaces.py", true));
}

TEST_F(InterfaceTest, SnapshotAgreesWithIp)
{
    std::vector<std::string> peer = peerFacts();
    ASSERT_FALSE(peer.empty());
    xnetinterfacelist list;
    ASSERT_TRUE(tuzNetInterfaces(&list));
    std::map<int, bool> skipHw;
    for (const std::string &f : peer)
        if (f.rfind("link ", 0) == 0 && f.substr(f.size() - 2) == " ?")
            skipHw[std::stoi(f.substr(5))] = true;
    EXPECT_EQ(ourFacts(list, skipHw), peer);
    for (size_t i = 0; i < list.Count; i++) {
        const xnetinterface &it = list.Items[i];
        EXPECT_EQ(it.IPv6Index, it.IPv4Index);
        EXPECT_EQ(it.DisplayName.Data, it.Name.Data);
        EXPECT_EQ(it.Name.Data[it.Name.Size], '\0');
        EXPECT_EQ(it.AddressCount == 0, it.Addresses == nullptr);
        for (size_t j = 0; j < it.AddressCount; j++) {
            const xnetaddr &a = it.Addresses[j].Address;
            EXPECT_EQ(a.Port, 0);
            if (a.Family == XNET_FAMILY_IPV6 && tuzNetAddrIsLinkLocal(&a)) {
                EXPECT_EQ(a.Scope, it.IPv6Index) << "link-local addresses carry their interface";
            }
        }
    }
    tuzNetInterfacesFree(&list);
    EXPECT_EQ(list.Items, nullptr);
    EXPECT_EQ(list.Count, 0u);
    tuzNetInterfacesFree(nullptr);
    EXPECT_FALSE(tuzNetInterfaces(nullptr));
    expectArgument();
}

// The preferences recomputed from ip's data with the documented scores.
TEST_F(InterfaceTest, PreferencesFollowTheScores)
{
    std::vector<PeerLink> links = peerLinks(peerFacts());
    for (uint16_t family : {0, 4, 6}) {
        SCOPED_TRACE(family);
        const xnetaddr *best = nullptr;
        uint32_t bestScore = 0;
        for (const PeerLink &l : links) {
            for (const xnetaddr &a : l.addresses) {
                if ((family && a.Family != family) || tuzNetAddrIsUnspecified(&a) || tuzNetAddrIsMulticast(&a))
                    continue;
                uint32_t score = tuzNetInterfaceRank(l.flags) + 8 - (tuzNetAddrIsLinkLocal(&a) ? 8 : 0) +
                                 (!family && a.Family == 6 ? 1 : 0);
                if (!best || score > bestScore)
                    best = &a, bestScore = score;
            }
        }
        xnetaddr ours;
        bool ok = tuzNetLocalAddress(&ours, family);
        ASSERT_EQ(ok, best != nullptr);
        if (!ok) {
            expectNet(XERR_NOT_FOUND, XNET_ERROR_INTERFACE_ADDRESS, "local-address",
                      "no usable local interface address was found");
            continue;
        }
        EXPECT_EQ(withoutScope(ours), withoutScope(*best));
        str text = tuzNetLocalAddressString(family);
        EXPECT_EQ(std::string(text), textOf(ours));
        tuzFree(text);
        char small[4];
        EXPECT_EQ(tuzNetLocalAddressText(family, small, sizeof small), textOf(ours).size());
        expectNet(XERR_RANGE, XNET_ERROR_BUFFER, "format-address");
    }
    xnetaddr a;
    EXPECT_FALSE(tuzNetLocalAddress(&a, 5));
    expectArgument();

    const PeerLink *hw = nullptr;
    for (const PeerLink &l : links)
        if (l.hw != "-" && l.hw != "?" && l.hw.find_first_not_of('0') != std::string::npos &&
            (!hw || tuzNetInterfaceRank(l.flags) > tuzNetInterfaceRank(hw->flags)))
            hw = &l;
    if (!hw) {
        EXPECT_EQ(tuzNetLocalHardwareString(), nullptr);
        expectNet(XERR_NOT_FOUND, XNET_ERROR_INTERFACE_HARDWARE, "local-hardware");
        return;
    }
    std::string upper = hw->hw;
    for (char &c : upper)
        c = (char)toupper(c);
    str text = tuzNetLocalHardwareString();
    EXPECT_EQ(std::string(text), upper);
    tuzFree(text);
    size_t bytes = upper.size() / 2;
    uint8_t raw[8];
    EXPECT_EQ(tuzNetLocalHardware(nullptr, 0), bytes);
    EXPECT_EQ(tuzNetLocalHardware(raw, sizeof raw), bytes);
    memset(raw, 0x77, sizeof raw);
    EXPECT_EQ(tuzNetLocalHardware(raw, bytes - 1), bytes);
    EXPECT_EQ(raw[0], 0x77);  // nothing written
    expectNet(XERR_RANGE, XNET_ERROR_BUFFER, "local-hardware", "hardware address buffer is too small");
    // Text needs room for the NUL: exactly 2 x length is one short.
    std::string buffer(2 * bytes, 'x');
    EXPECT_EQ(tuzNetLocalHardwareText(buffer.data(), buffer.size()), 2 * bytes);
    EXPECT_EQ(buffer[0], '\0');
    expectNet(XERR_RANGE, XNET_ERROR_BUFFER, "local-hardware-text", "hardware address text buffer is too small");
    buffer.assign(2 * bytes + 1, 'x');
    EXPECT_EQ(tuzNetLocalHardwareText(buffer.data(), buffer.size()), 2 * bytes);
    EXPECT_EQ(std::string(buffer.c_str()), upper);
    EXPECT_EQ(tuzNetLocalHardwareText(nullptr, 0), 2 * bytes);
    EXPECT_EQ(tuzNetLocalHardwareText(nullptr, 1), TUZ_NPOS);
    expectArgument();
}

TEST_F(InterfaceTest, NamesAndIndicesLookEachOtherUp)
{
    uint32_t lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    for (uint16_t family : {0, 4, 6})
        EXPECT_EQ(tuzNetInterfaceIndex("lo", family), lo);
    uint32_t index = 0;
    EXPECT_TRUE(tuzNetInterfaceIndexView(TUZ_STR_LITERAL("lo"), 6, &index));
    EXPECT_EQ(index, lo);
    EXPECT_FALSE(tuzNetInterfaceIndexView(TUZ_STR_LITERAL("lo"), 5, &index));
    for (cstr name : {"nosuchif0", "lo:1", "averyveryverylongname"}) {
        EXPECT_EQ(tuzNetInterfaceIndex(name, 0), 0u) << name;
        expectNet(XERR_NOT_FOUND, XNET_ERROR_INTERFACE_INDEX, "interface-index",
                  "network interface name was not found");
    }
    EXPECT_EQ(tuzNetInterfaceIndex("", 0), 0u);
    expectArgument();
    EXPECT_EQ(tuzNetInterfaceIndex("lo", 5), 0u);
    expectArgument();

    char name[16];
    EXPECT_EQ(tuzNetInterfaceName(lo, 0, name, sizeof name), 2u);
    EXPECT_STREQ(name, "lo");
    EXPECT_EQ(tuzNetInterfaceName(lo, 6, nullptr, 0), 2u);
    EXPECT_EQ(tuzNetInterfaceName(lo, 4, name, 2), 2u);
    EXPECT_STREQ(name, "l");
    expectNet(XERR_RANGE, XNET_ERROR_BUFFER, "interface-name", "interface name buffer is too small");
    EXPECT_EQ(tuzNetInterfaceName(0x7FFFFFF0, 0, name, sizeof name), TUZ_NPOS);
    expectNet(XERR_NOT_FOUND, XNET_ERROR_INTERFACE_NAME, "interface-name",
              "network interface index was not found");
    EXPECT_EQ(tuzNetInterfaceName(0, 0, name, sizeof name), TUZ_NPOS);
    expectArgument();
    EXPECT_EQ(tuzNetInterfaceName(lo, 0, nullptr, 3), TUZ_NPOS);
    expectArgument();

    EXPECT_TRUE(tuzNetViewEqualsText(TUZ_STR_LITERAL("lo"), "lo"));
    EXPECT_FALSE(tuzNetViewEqualsText(TUZ_STR_LITERAL("lo"), "lo0"));
    EXPECT_FALSE(tuzNetViewEqualsText(xstrview{nullptr, 0}, ""));
    EXPECT_TRUE(tuzNetFamilySelectorValid(0) && tuzNetFamilySelectorValid(4) && tuzNetFamilySelectorValid(6));
    EXPECT_FALSE(tuzNetFamilySelectorValid(5));
    EXPECT_EQ(tuzNetInterfaceRank(XNET_INTERFACE_UP | XNET_INTERFACE_RUNNING), 112u);
    EXPECT_EQ(tuzNetInterfaceRank(XNET_INTERFACE_UP | XNET_INTERFACE_LOOPBACK), 64u);
    EXPECT_EQ(tuzNetInterfaceRank(0), 16u);
}

TEST_F(InterfaceTest, HostNameAgreesWithHostname)
{
    std::string peer = commandOutput("hostname", true);
    while (!peer.empty() && (peer.back() == '\n' || peer.back() == ' '))
        peer.pop_back();
    ASSERT_FALSE(peer.empty());
    str ours = tuzNetHostNameString();
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(std::string(ours), peer);
    tuzFree(ours);
    EXPECT_EQ(tuzNetHostName(nullptr, 0), peer.size());
    std::string buffer(peer.size(), 'x');
    EXPECT_EQ(tuzNetHostName(buffer.data(), buffer.size()), peer.size());
    EXPECT_EQ(std::string(buffer.c_str()), peer.substr(0, peer.size() - 1));
    expectNet(XERR_RANGE, XNET_ERROR_BUFFER, "host-name", "host name buffer is too small");
    EXPECT_EQ(tuzNetHostName(nullptr, 4), TUZ_NPOS);
    expectArgument();
}

// Re-runs this test inside a new network namespace whose only interface is
// the loopback; skipped where creating one is not permitted.
TEST_F(InterfaceTest, LoopbackOnlyNamespacePrefersLoopback)
{
    if (!getenv(kNamespaceVariable)) {
        if (system("unshare -n true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "unshare -n is not permitted here";
        std::string command = std::string(kNamespaceVariable) +
                              "=1 unshare -n sh -c 'ip link set lo up && exec \"$0\" "
                              "--gtest_filter=InterfaceTest.LoopbackOnlyNamespacePrefersLoopback' "
                              "/proc/" + std::to_string(getpid()) + "/exe";
        EXPECT_EQ(system(command.c_str()), 0);
        return;
    }
    xnetinterfacelist list;
    ASSERT_TRUE(tuzNetInterfaces(&list));
    ASSERT_EQ(list.Count, 1u);
    EXPECT_TRUE(list.Items[0].Flags & XNET_INTERFACE_LOOPBACK);
    bool hasV6 = false;
    for (size_t i = 0; i < list.Items[0].AddressCount; i++)
        hasV6 |= list.Items[0].Addresses[i].Address.Family == XNET_FAMILY_IPV6;
    tuzNetInterfacesFree(&list);
    xnetaddr a;
    ASSERT_TRUE(tuzNetLocalAddress(&a, 4));
    EXPECT_EQ(textOf(a), "127.0.0.1");
    ASSERT_TRUE(tuzNetLocalAddress(&a, 0));
    EXPECT_EQ(textOf(a), hasV6 ? "::1" : "127.0.0.1");
    EXPECT_EQ(tuzNetLocalHardwareString(), nullptr);  // the loopback's is all zero
    expectNet(XERR_NOT_FOUND, XNET_ERROR_INTERFACE_HARDWARE, "local-hardware",
              "no usable local hardware address was found");
}

}  // namespace
