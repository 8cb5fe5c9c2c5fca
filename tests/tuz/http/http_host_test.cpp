// HTTP methods, status texts, IP literals (cross-checked with python's
// ipaddress), Host values, authority records and request targets.
#include <tuz/http.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "http_test_util.h"

namespace {

TEST(HttpMethod, ClassesAndSets)
{
    struct Case {
        const char *method;
        rimomethod want;
        bool safe, idempotent;
    } cases[] = {
        {"GET", RIMO_METHOD_GET, true, true},         {"HEAD", RIMO_METHOD_HEAD, true, true},
        {"POST", RIMO_METHOD_POST, false, false},     {"PUT", RIMO_METHOD_PUT, false, true},
        {"DELETE", RIMO_METHOD_DELETE, false, true},  {"CONNECT", RIMO_METHOD_CONNECT, false, false},
        {"OPTIONS", RIMO_METHOD_OPTIONS, true, true}, {"TRACE", RIMO_METHOD_TRACE, true, true},
        {"PATCH", RIMO_METHOD_PATCH, false, false},   {"get", RIMO_METHOD_OTHER, false, false},
        {"PROPFIND", RIMO_METHOD_OTHER, false, false}, {"GETS", RIMO_METHOD_OTHER, false, false},
        {"", RIMO_METHOD_INVALID, false, false},      {"GE T", RIMO_METHOD_INVALID, false, false},
        {"GET\r", RIMO_METHOD_INVALID, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(tuzHttpMethodParse(sv(c.method)), c.want);
        EXPECT_EQ(tuzHttpMethodSafe(sv(c.method)), c.safe);
        EXPECT_EQ(tuzHttpMethodIdempotent(sv(c.method)), c.idempotent);
    }
    expectNoError();
    EXPECT_EQ(RIMO_METHOD_CRUD, RIMO_METHOD_GET | RIMO_METHOD_POST | RIMO_METHOD_PUT | RIMO_METHOD_PATCH | RIMO_METHOD_DELETE);
    EXPECT_TRUE(tuzHttpMethodEqual(sv("MKCOL"), sv("MKCOL")));
    EXPECT_FALSE(tuzHttpMethodEqual(sv("get"), sv("GET")));
    expectNoError();
    EXPECT_FALSE(tuzHttpMethodEqual(sv("G T"), sv("G T")));
    expectValue();
    EXPECT_EQ(tuzHttpMethodParse(xstrview{nullptr, 3}), RIMO_METHOD_INVALID);
    expectArgument();
}

TEST(HttpStatus, RegisteredPhrases)
{
    EXPECT_EQ(text(tuzHttpStatusText(413)), "Content Too Large");
    EXPECT_EQ(text(tuzHttpStatusText(422)), "Unprocessable Content");
    EXPECT_EQ(text(tuzHttpStatusText(416)), "Range Not Satisfiable");
    EXPECT_EQ(text(tuzHttpStatusText(414)), "URI Too Long");
    EXPECT_EQ(text(tuzHttpStatusText(RIMO_STATUS_OK)), "OK");
    EXPECT_EQ(text(tuzHttpStatusText(RIMO_STATUS_NETWORK_AUTHENTICATION_REQUIRED)), "Network Authentication Required");
    std::set<int> codes;
    for (int code = 0; code <= 65535; ++code) {
        xstrview t = tuzHttpStatusText(uint16(code));
        if (!t.Data) {
            EXPECT_EQ(t.Size, 0u);
            continue;
        }
        codes.insert(code);
        EXPECT_TRUE(tuzHttpFieldValueValid(t)) << code;
    }
    std::set<int> want;
    for (auto [from, to] : std::vector<std::pair<int, int>>{{100, 103}, {200, 208}, {226, 226}, {300, 305},
                                                            {307, 308}, {400, 417}, {421, 426}, {428, 429},
                                                            {431, 431}, {451, 451}, {500, 508}, {510, 511}})
        for (int c = from; c <= to; ++c)
            want.insert(c);
    EXPECT_EQ(want.size(), 61u);
    EXPECT_EQ(codes, want);
}

TEST(HttpIp, AgreesWithPythonIpaddress)
{
    std::string path = std::string(NUVO_BINARY_DIR) + "/http_ip_cases.txt";
    std::string cmd = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/make_http_ip_cases.py " + path;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(path);
    std::string line;
    size_t checked = 0, zones = 0;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        int family, verdict;
        std::string lit;
        ls >> family >> lit >> verdict;
        SCOPED_TRACE(line);
        bool ours = family == 4 ? tuzHttpIpv4Valid(sv(lit)) : tuzHttpIpv6Valid(sv(lit));
        if (lit.find('%') != std::string::npos) {
            EXPECT_FALSE(ours); // zone identifiers: python takes them, we never do
            zones += verdict;
            continue;
        }
        EXPECT_EQ(ours, verdict == 1);
        ++checked;
    }
    EXPECT_GT(checked, 5000u);
    EXPECT_GT(zones, 10u);
    expectNoError();
}

TEST(HttpIp, Edges)
{
    struct Case {
        const char *text;
        bool v4, v6;
    } cases[] = {
        {"0.0.0.0", true, false},
        {"255.255.255.255", true, false},
        {"256.1.1.1", false, false},
        {"01.1.1.1", false, false},
        {"1.1.1", false, false},
        {"1.1.1.1.", false, false},
        {"::1", false, true},
        {"::", false, true},
        {"1::", false, true},
        {"1:2:3:4:5:6:7::", false, true},
        {"1:2:3:4:5:6:7:8", false, true},
        {"1:2:3:4:5:6:7:8:9", false, false},
        {"1:2:3:4:5:6:7:8::", false, false},
        {"1::2::3", false, false},
        {":1::", false, false},
        {"1:", false, false},
        {"::ffff:1.2.3.4", false, true},
        {"::ffff:1.2.3.04", false, false},
        {"1:2:3:4:5:6:1.2.3.4", false, true},
        {"1:2:3:4:5:6:7:1.2.3.4", false, false},
        {"fe80::1%eth0", false, false},
        {"00000::1", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tuzHttpIpv4Valid(sv(c.text)), c.v4);
        EXPECT_EQ(tuzHttpIpv6Valid(sv(c.text)), c.v6);
    }
    expectNoError();
}

std::string describe(const rimoauthority &a)
{
    return text(a.Host) + "|" + text(a.PortText) + "|" + std::to_string(a.Flags) + "|" + std::to_string(a.Port);
}

TEST(HttpHost, ParseTable)
{
    const uint32 P = RIMO_AUTHORITY_HAS_PORT, L = RIMO_AUTHORITY_IP_LITERAL, E = RIMO_AUTHORITY_PORT_EMPTY,
                 V = RIMO_AUTHORITY_PORT_VALUE;
    struct Case {
        const char *value;
        const char *host, *port; // host NULL: refused
        uint32 flags;
        uint16 portValue;
    } cases[] = {
        {"example.com", "example.com", "", 0, 0},
        {"Example.COM:8080", "Example.COM", "8080", P | V, 8080},
        {"a:65535", "a", "65535", P | V, 65535},
        {"a:99999", "a", "99999", P, 0},
        {"a:0000000000000000000080", "a", "0000000000000000000080", P | V, 80},
        {"a:", "a", "", P | E, 0},
        {"", "", "", 0, 0},
        {":80", "", "80", P | V, 80},
        {"[::1]", "::1", "", L, 0},
        {"[::1]:443", "::1", "443", L | P | V, 443},
        {"[v1.fe:x]:", "v1.fe:x", "", L | P | E, 0},
        {"256.1.1.01", "256.1.1.01", "", 0, 0},
        {"%41%42", "%41%42", "", 0, 0},
        {"user@host", nullptr, nullptr, 0, 0},
        {"a:1:2", nullptr, nullptr, 0, 0},
        {"a:1x", nullptr, nullptr, 0, 0},
        {"a b", nullptr, nullptr, 0, 0},
        {"%4g", nullptr, nullptr, 0, 0},
        {"[]", nullptr, nullptr, 0, 0},
        {"[::1", nullptr, nullptr, 0, 0},
        {"[::1]x", nullptr, nullptr, 0, 0},
        {"[fe80::1%25eth0]", nullptr, nullptr, 0, 0},
        {"[1:2:3:4:5:6:7:8:9]", nullptr, nullptr, 0, 0},
        {"[v.x]", nullptr, nullptr, 0, 0},
        {"[::1]:8a", nullptr, nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::string v = c.value;
        Unaligned<rimoauthority> out;
        bool ok = tuzHttpHostParse(sv(v), out.at());
        rimoauthority a = out.get();
        ASSERT_EQ(ok, c.host != nullptr);
        EXPECT_EQ(tuzHttpHostValid(sv(v)), ok);
        if (!ok) {
            expectValue();
            EXPECT_EQ(describe(a), "||0|0");
            EXPECT_EQ(a.Text.Data, nullptr);
            continue;
        }
        EXPECT_EQ(describe(a), std::string(c.host) + "|" + c.port + "|" + std::to_string(c.flags) + "|" +
                                   std::to_string(c.portValue));
        EXPECT_EQ(a.Text.Data, v.data());
        EXPECT_EQ(a.Text.Size, v.size());
        EXPECT_TRUE(tuzHttpAuthorityValid(&a));
        uint16 port = 1;
        bool tooLarge = (a.Flags & P) && !(a.Flags & V) && a.PortText.Size;
        EXPECT_EQ(tuzHttpAuthorityPort(&a, 80, &port), !tooLarge);
        EXPECT_EQ(port, tooLarge ? 0 : (a.Flags & V) ? c.portValue : 80);
        if (tooLarge)
            expectRange();
    }
    expectNoError();
    EXPECT_TRUE(tuzHttpHostEqual(sv("Example.com"), sv("example.COM")));
    EXPECT_FALSE(tuzHttpHostEqual(sv("example.com"), sv("example.co")));
}

TEST(HttpAuthority, HandBuiltRecords)
{
    const uint32 P = RIMO_AUTHORITY_HAS_PORT, L = RIMO_AUTHORITY_IP_LITERAL, E = RIMO_AUTHORITY_PORT_EMPTY,
                 V = RIMO_AUTHORITY_PORT_VALUE;
    struct Case {
        uint32 flags;
        uint16 port;
        const char *host, *portText;
        bool ok;
    } cases[] = {
        {0, 0, "h", "", true},
        {P | V, 8443, "h", "", true}, // a numeric port given by hand
        {P | E, 0, "h", "", true},
        {P | V, 80, "h", "80", true},
        {P, 0, "h", "70000", true},
        {L, 0, "::1", "", true},
        {L, 0, "v7.a", "", true},
        {0, 80, "h", "", false},
        {V, 80, "h", "", false},
        {P, 0, "h", "", false},
        {P | E | V, 0, "h", "", false},
        {P | E, 5, "h", "", false},
        {P | V, 81, "h", "80", false},
        {P | V, 0, "h", "70000", false},
        {P, 0, "h", "8x", false},
        {P | E, 0, "h", "80", false},
        {0, 0, "::1", "", false},
        {L, 0, "h", "", false},
        {0x10, 0, "h", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + " " + c.host + " " + c.portText);
        Unaligned<rimoauthority> a;
        a.set(rimoauthority{c.flags, c.port, xstrview{}, sv(c.host), sv(c.portText)});
        EXPECT_EQ(tuzHttpAuthorityValid(a.at()), c.ok);
        uint16 port = 1;
        if (!c.ok) {
            expectValue();
            EXPECT_FALSE(tuzHttpAuthorityPort(a.at(), 443, &port));
            expectArgument();
        }
    }
    rimoauthority byHand{RIMO_AUTHORITY_HAS_PORT | RIMO_AUTHORITY_PORT_VALUE, 8443, xstrview{}, sv("h"), sv("")};
    uint16 port = 0;
    EXPECT_TRUE(tuzHttpAuthorityPort(&byHand, 443, &port));
    EXPECT_EQ(port, 8443);
    rimoauthority broken{0, 0, xstrview{nullptr, 1}, sv("h"), sv("")};
    EXPECT_FALSE(tuzHttpAuthorityValid(&broken));
    expectArgument();
}

struct TargetCase {
    const char *method, *target;
    int form; // 0: refused
    uint32 flags;
    const char *scheme, *authority, *path, *query;
};

TEST(HttpTarget, ParseTable)
{
    const uint32 S = RIMO_TARGET_HAS_SCHEME, A = RIMO_TARGET_HAS_AUTHORITY, Q = RIMO_TARGET_HAS_QUERY;
    const TargetCase cases[] = {
        {"GET", "/", RIMO_TARGET_ORIGIN, 0, "", "", "/", ""},
        {"GET", "/a/b;c=d?x=1&y=%20?", RIMO_TARGET_ORIGIN, Q, "", "", "/a/b;c=d", "x=1&y=%20?"},
        {"GET", "/p?", RIMO_TARGET_ORIGIN, Q, "", "", "/p", ""},
        {"GET", "/a//b@c:d", RIMO_TARGET_ORIGIN, 0, "", "", "/a//b@c:d", ""},
        {"GET", "http://example.com", RIMO_TARGET_ABSOLUTE, S | A, "http", "example.com", "", ""},
        {"GET", "http://Ex.com:81/x?y", RIMO_TARGET_ABSOLUTE, S | A | Q, "http", "Ex.com:81", "/x", "y"},
        {"GET", "http://[::1]?q", RIMO_TARGET_ABSOLUTE, S | A | Q, "http", "[::1]", "", "q"},
        {"GET", "urn:isbn:123", RIMO_TARGET_ABSOLUTE, S, "urn", "", "isbn:123", ""},
        {"GET", "h+t.t-p:/x", RIMO_TARGET_ABSOLUTE, S, "h+t.t-p", "", "/x", ""},
        {"CONNECT", "example.com:443", RIMO_TARGET_AUTHORITY, A, "", "example.com:443", "", ""},
        {"CONNECT", "example.com:99999", RIMO_TARGET_AUTHORITY, A, "", "example.com:99999", "", ""},
        {"CONNECT", "[::1]:8080", RIMO_TARGET_AUTHORITY, A, "", "[::1]:8080", "", ""},
        {"OPTIONS", "*", RIMO_TARGET_ASTERISK, 0, "", "", "", ""},
        {"OPTIONS", "/x", RIMO_TARGET_ORIGIN, 0, "", "", "/x", ""},
        {"PROPFIND", "/x", RIMO_TARGET_ORIGIN, 0, "", "", "/x", ""},
        {"GET", "*", 0, 0, "", "", "", ""},
        {"GET", "//host/x", 0, 0, "", "", "", ""},
        {"GET", "/x#frag", 0, 0, "", "", "", ""},
        {"GET", "http://a/x#frag", 0, 0, "", "", "", ""},
        {"GET", "http://", 0, 0, "", "", "", ""},
        {"GET", "http:///x", 0, 0, "", "", "", ""},
        {"GET", "http://:80/", 0, 0, "", "", "", ""},
        {"GET", "http://user@host/", 0, 0, "", "", "", ""},
        {"GET", "1http://a", 0, 0, "", "", "", ""},
        {"GET", "a/b:c", 0, 0, "", "", "", ""},
        {"GET", "a?b:c", 0, 0, "", "", "", ""},
        {"GET", "nocolon", 0, 0, "", "", "", ""},
        {"GET", "/a b", 0, 0, "", "", "", ""},
        {"GET", "/%zz", 0, 0, "", "", "", ""},
        {"GET", "/a\"", 0, 0, "", "", "", ""},
        {"GET", "", 0, 0, "", "", "", ""},
        {"", "/", 0, 0, "", "", "", ""},
        {"G T", "/", 0, 0, "", "", "", ""},
        {"CONNECT", "example.com", 0, 0, "", "", "", ""},
        {"CONNECT", "example.com:", 0, 0, "", "", "", ""},
        {"CONNECT", ":443", 0, 0, "", "", "", ""},
        {"CONNECT", "/", 0, 0, "", "", "", ""},
    };
    for (const TargetCase &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        std::string method = c.method, target = c.target;
        Unaligned<rimotarget> out;
        bool ok = tuzHttpTargetParse(sv(method), sv(target), out.at());
        rimotarget t = out.get();
        ASSERT_EQ(ok, c.form != 0);
        if (!ok) {
            expectValue();
            rimotarget zero{};
            EXPECT_EQ(memcmp(&t, &zero, sizeof t), 0);
            continue;
        }
        EXPECT_EQ(int(t.Form), c.form);
        EXPECT_EQ(t.Flags, c.flags);
        EXPECT_EQ(t.Method.Data, method.data());
        EXPECT_EQ(t.Text.Data, target.data());
        EXPECT_EQ(text(t.Scheme), c.scheme);
        EXPECT_EQ(text(t.Authority), c.authority);
        EXPECT_EQ(text(t.Path), c.path);
        EXPECT_EQ(text(t.Query), c.query);
        if (t.Flags & RIMO_TARGET_HAS_AUTHORITY) {
            EXPECT_TRUE(tuzHttpAuthorityValid(&t.Host));
        }
    }
    expectNoError();
}

TEST(HttpTarget, EffectiveAuthority)
{
    rimotarget t;
    rimoauthority a;
    ASSERT_TRUE(tuzHttpTargetParse(sv("GET"), sv("http://Origin.example:8080/x"), &t));
    ASSERT_TRUE(tuzHttpTargetAuthority(&t, sv("ignored.example"), &a));
    EXPECT_EQ(describe(a), "Origin.example|8080|9|8080");
    ASSERT_TRUE(tuzHttpTargetParse(sv("GET"), sv("/x"), &t));
    ASSERT_TRUE(tuzHttpTargetAuthority(&t, sv("host.example"), &a));
    EXPECT_EQ(describe(a), "host.example||0|0");
    EXPECT_FALSE(tuzHttpTargetAuthority(&t, sv("a@b"), &a));
    expectValue();
    EXPECT_EQ(describe(a), "||0|0");
    ASSERT_TRUE(tuzHttpTargetParse(sv("CONNECT"), sv("proxy.example:443"), &t));
    ASSERT_TRUE(tuzHttpTargetAuthority(&t, sv(""), &a));
    EXPECT_EQ(describe(a), "proxy.example|443|9|443");
    ASSERT_TRUE(tuzHttpTargetParse(sv("GET"), sv("urn:x"), &t));
    EXPECT_FALSE(tuzHttpTargetAuthority(&t, sv("h"), &a));
    expectValue();
    t.Form = rimotargetform(9);
    EXPECT_FALSE(tuzHttpTargetAuthority(&t, sv("h"), &a));
    expectArgument();
    // The output may not overlap the target record.
    ASSERT_TRUE(tuzHttpTargetParse(sv("GET"), sv("/x"), &t));
    EXPECT_FALSE(tuzHttpTargetAuthority(&t, sv("h"), &t.Host));
    expectArgument();
}

}  // namespace
