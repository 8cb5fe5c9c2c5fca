// System proxy resolution from the proxy variables: the variables' names and
// precedence, no_proxy patterns, token priorities, address forms, percent-
// decoded credentials, every refusal with its reason and a record that is
// reset (password wiped) on failure and untouched when malformed.
#include <nuvo/nuvobase.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Env = std::vector<std::pair<const char *, std::string>>;

constexpr const char *kVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                      "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

class SystemProxy : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear()
    {
        for (const char *name : kVariables)
            unsetenv(name);
    }
    static void set(const Env &env)
    {
        clear();
        for (const auto &[name, value] : env)
            setenv(name, value.c_str(), 1);
    }
    static NUVO_SystemProxyInfo record()
    {
        NUVO_SystemProxyInfo info;
        memset(&info, 0x5A, sizeof info);
        info.Size = sizeof info;
        info.Version = NUVO_SYSTEM_PROXY_VERSION;
        return info;
    }
};

struct Expect {
    uint32_t Kind;
    const char *Host;
    uint16_t Port;
    const char *User = "";
    const char *Password = "";
};

void expectEndpoint(const NUVO_SystemProxyInfo &info, const Expect &e)
{
    EXPECT_EQ(info.Kind, e.Kind);
    EXPECT_STREQ(info.Host, e.Host);
    EXPECT_EQ(info.Port, e.Port);
    EXPECT_STREQ(info.User, e.User);
    EXPECT_STREQ(info.Password, e.Password);
    EXPECT_STREQ(info.Reason, "");
}

template <size_t N>
bool allZero(const char (&field)[N])
{
    for (char c : field)
        if (c)
            return false;
    return true;
}

constexpr uint32_t D = NUVO_SYSTEM_PROXY_DIRECT, H = NUVO_SYSTEM_PROXY_HTTP_CONNECT, S = NUVO_SYSTEM_PROXY_SOCKS5;

}  // namespace

TEST_F(SystemProxy, VariablesChooseTheEndpoint)
{
    struct Case {
        Env Vars;
        const char *Url;
        Expect Want;
    } const cases[] = {
        {{}, "https://example.com/", {D, "", 0}},
        {{{"https_proxy", "http://p2:8443"}, {"http_proxy", "p1:8080"}}, "https://example.com/", {H, "p2", 8443}},
        {{{"https_proxy", "http://p2:8443"}, {"http_proxy", "p1:8080"}}, "http://example.com/", {H, "p1", 8080}},
        // Lower case wins over upper case; an empty value counts as unset.
        {{{"http_proxy", "lower:1"}, {"HTTP_PROXY", "upper:2"}}, "http://a.test/", {H, "lower", 1}},
        {{{"http_proxy", ""}, {"HTTP_PROXY", "upper:2"}}, "http://a.test/", {H, "upper", 2}},
        {{{"HTTPS_PROXY", "upper:3"}}, "https://a.test/", {H, "upper", 3}},
        // The scheme's own variable beats all_proxy, which serves the other scheme.
        {{{"https_proxy", "s:1"}, {"all_proxy", "socks5://any:9"}}, "https://a.test/", {H, "s", 1}},
        {{{"https_proxy", "s:1"}, {"all_proxy", "socks5://any:9"}}, "http://a.test/", {S, "any", 9}},
        {{{"ALL_PROXY", "socks5h://[::1]"}}, "http://a.test/", {S, "::1", 1080}},
        {{{"http_proxy", "http://p/"}}, "http://a.test/", {H, "p", 80}},
        {{{"all_proxy", "socks5://u:p%40ss@127.0.0.1:1080"}},
         "https://a.test/",
         {S, "127.0.0.1", 1080, "u", "p@ss"}},
        {{{"http_proxy", "http://us%3Aer%40x:pa%3a%40ss@proxy:3128"}},
         "http://a.test/",
         {H, "proxy", 3128, "us:er@x", "pa:@ss"}},
        {{{"http_proxy", "http://user@proxy:3128"}}, "http://a.test/", {H, "proxy", 3128, "user", ""}},
        // Only an http(s) variable exists for the other scheme: DIRECT.
        {{{"https_proxy", "s:1"}}, "http://a.test/", {D, "", 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Url);
        set(c.Vars);
        NUVO_SystemProxyInfo info = record();
        ASSERT_TRUE(nuvoSystemProxyResolve(c.Url, 1000, &info)) << info.Reason;
        expectEndpoint(info, c.Want);
    }
}

TEST_F(SystemProxy, NoProxyPatterns)
{
    struct Case {
        const char *NoProxy;
        const char *Url;
        bool Bypassed;
    } const cases[] = {
        {"example.com", "http://example.com/", true},
        {"example.com", "http://WWW.Example.COM:8080/x", true},
        {".example.com", "http://example.com/", true},
        {".example.com", "http://deep.sub.example.com/", true},
        {"example.com", "http://notexample.com/", false},
        {"example.com", "http://example.community/", false},
        {"a.test, b.test", "http://b.test/", true},
        {"*", "http://anything.at.all/", true},
        {"*.corp", "http://x.corp/", true},
        {"example.com:8443", "https://example.com:8443/", true},
        {"example.com:8443", "https://example.com/", false},
        {"127.0.0.1,::1", "http://[::1]:9/", true},
        {"127.0.0.1,::1", "http://127.0.0.2/", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.NoProxy) + " " + c.Url);
        set({{"all_proxy", "p:3128"}, {"no_proxy", c.NoProxy}});
        NUVO_SystemProxyInfo info = record();
        ASSERT_TRUE(nuvoSystemProxyResolve(c.Url, 1000, &info)) << info.Reason;
        if (c.Bypassed)
            expectEndpoint(info, {D, "", 0});
        else
            expectEndpoint(info, {H, "p", 3128});
    }
    set({{"all_proxy", "p:3128"}, {"NO_PROXY", "example.com"}});
    NUVO_SystemProxyInfo info = record();
    ASSERT_TRUE(nuvoSystemProxyResolve("http://example.com/", 1000, &info));
    EXPECT_EQ(info.Kind, D);
}

TEST_F(SystemProxy, RefusalsResetTheRecord)
{
    constexpr const char *kTarget = "System proxy resolution requires a valid HTTP(S) target and timeout";
    constexpr const char *kCredentials = "The system proxy credentials are invalid";
    constexpr const char *kHost = "The system proxy host or port is invalid";
    constexpr const char *kProtocol = "This system proxy protocol is unsupported; use HTTP CONNECT or SOCKS5";
    constexpr const char *kSocks = "The system selected unversioned SOCKS; configure SOCKS5 manually";
    constexpr const char *kTooLong = "The system proxy address is too long";
    constexpr const char *kList = "The system proxy list is invalid";
    const std::string longHost(256, 'h');
    struct Case {
        const char *Proxy;
        std::string Url;
        uint32_t TimeoutMs;
        const char *Reason;
    } const cases[] = {
        {"p:1", "http://a.test/", 0, kTarget},
        {"p:1", "http://a.test/", 10001, kTarget},
        {"p:1", "ftp://a.test/", 1000, kTarget},
        {"p:1", "http://user@a.test/", 1000, kTarget},
        {"p:1", "http://a.test:0/", 1000, kTarget},
        {"p:1", "http://a.test:65536/", 1000, kTarget},
        {"p:1", "http://a\ttest/", 1000, kTarget},
        {"p:1", "http://[::1/", 1000, kTarget},
        {"p:1", "http://" + longHost + "/", 1000, kTarget},
        {"p:1", "http://a.test/" + std::string(16371, 'a'), 1000, kTarget},
        {"http://a@b@proxy:1", "http://a.test/", 1000, kCredentials},
        {"http://:pw@proxy:1", "http://a.test/", 1000, kCredentials},
        {"http://u%zz:pw@proxy:1", "http://a.test/", 1000, kCredentials},
        {"http://u%0a:pw@proxy:1", "http://a.test/", 1000, kCredentials},
        {"http://u:pw%4@proxy:1", "http://a.test/", 1000, kCredentials},
        {"ftp://proxy:21", "http://a.test/", 1000, kProtocol},
        {"https://proxy:443", "http://a.test/", 1000, kProtocol},
        {"proxy:0", "http://a.test/", 1000, kHost},
        {"proxy:65536", "http://a.test/", 1000, kHost},
        {"proxy:", "http://a.test/", 1000, kHost},
        {"a:b:1", "http://a.test/", 1000, kHost},
        {"http://proxy:1/path", "http://a.test/", 1000, kHost},
        {"socks=s:1080", "http://a.test/", 1000, kSocks},
        {"socks=", "http://a.test/", 1000, kSocks},
        {"http=", "http://a.test/", 1000, kTooLong},
        {"bad\x01list", "http://a.test/", 1000, kList},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.Proxy) + " " + c.Url.substr(0, 40));
        set({{"all_proxy", c.Proxy}});
        NUVO_SystemProxyInfo info = record();
        EXPECT_FALSE(nuvoSystemProxyResolve(c.Url.c_str(), c.TimeoutMs, &info));
        EXPECT_STREQ(info.Reason, c.Reason);
        EXPECT_EQ(info.Kind, D);
        EXPECT_EQ(info.Port, 0);
        EXPECT_STREQ(info.Host, "");
        EXPECT_STREQ(info.User, "");
        EXPECT_TRUE(allZero(info.Password));
    }
    // A host of 256 characters in the proxy address.
    set({{"all_proxy", longHost + ":1"}});
    NUVO_SystemProxyInfo info = record();
    EXPECT_FALSE(nuvoSystemProxyResolve("http://a.test/", 1000, &info));
    EXPECT_STREQ(info.Reason, kHost);
    // An address past 8,192 bytes.
    set({{"all_proxy", std::string(8193, 'p')}});
    info = record();
    EXPECT_FALSE(nuvoSystemProxyResolve("http://a.test/", 1000, &info));
    EXPECT_STREQ(info.Reason, kTooLong);
}

TEST_F(SystemProxy, FailureAfterADecodedPasswordWipesIt)
{
    // The credentials decode before the host is found invalid.
    set({{"all_proxy", "http://user:secret@bad\\host:1"}});
    NUVO_SystemProxyInfo info = record();
    EXPECT_FALSE(nuvoSystemProxyResolve("http://a.test/", 1000, &info));
    EXPECT_STREQ(info.Reason, "The system proxy host or port is invalid");
    EXPECT_STREQ(info.User, "");
    EXPECT_TRUE(allZero(info.Password));
}

TEST_F(SystemProxy, MalformedRecordIsLeftUntouched)
{
    set({{"all_proxy", "p:1"}});
    EXPECT_FALSE(nuvoSystemProxyResolve("http://a.test/", 1000, nullptr));
    for (auto [size, version] : {std::pair<uint32_t, uint32_t>{sizeof(NUVO_SystemProxyInfo) - 1, 1u},
                                 std::pair<uint32_t, uint32_t>{sizeof(NUVO_SystemProxyInfo), 2u}}) {
        NUVO_SystemProxyInfo info = record();
        info.Size = size;
        info.Version = version;
        NUVO_SystemProxyInfo before = info;
        EXPECT_FALSE(nuvoSystemProxyResolve("http://a.test/", 1000, &info));
        EXPECT_EQ(memcmp(&info, &before, sizeof info), 0);
    }
    // A larger record is accepted: only the known fields are written.
    NUVO_SystemProxyInfo info = record();
    info.Size = sizeof info + 64;
    ASSERT_TRUE(nuvoSystemProxyResolve("http://a.test/", 1000, &info));
    EXPECT_EQ(info.Size, sizeof info + 64);
    expectEndpoint(info, {H, "p", 1});
}

TEST_F(SystemProxy, TokenPriorities)
{
    // The platform list syntax reaches the parser unchanged through all_proxy.
    struct Case {
        const char *List;
        const char *Url;
        Expect Want;
    } const cases[] = {
        {"http=p1:8080;https=p2:8443", "https://a.test/", {H, "p2", 8443}},
        {"http=p1:8080;https=p2:8443", "http://a.test/", {H, "p1", 8080}},
        {"p1:3128 socks=s:1080", "http://a.test/", {H, "p1", 3128}},
        {"socks5=s", "http://a.test/", {S, "s", 1080}},
        {"socks5=socks5h://s:9", "http://a.test/", {S, "s", 9}},
        {"SOCKS5=s:2 ftp=f:21", "http://a.test/", {S, "s", 2}},
        {"first:1 second:2", "http://a.test/", {H, "first", 1}},
        {"socks5=s:2;plain:3", "http://a.test/", {H, "plain", 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.List);
        set({{"all_proxy", c.List}});
        NUVO_SystemProxyInfo info = record();
        ASSERT_TRUE(nuvoSystemProxyResolve(c.Url, 1000, &info)) << info.Reason;
        expectEndpoint(info, c.Want);
    }
}
