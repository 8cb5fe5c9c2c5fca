// A proxy of proxy_peers.py for tests that tunnel through real proxies, and
// a proxy object naming it on loopback.
#ifndef TUZ_TESTS_NET_PROXY_PEER_H
#define TUZ_TESTS_NET_PROXY_PEER_H

#include <tuz/proxy.h>

#include <signal.h>

#include <string>
#include <vector>

#include "tuz/tls/stream_harness.h"

// Ready once it printed its port; stopped with SIGTERM, which the script
// passes on to the proxy it started, so none outlives the test.
struct ProxyPeer {
    stream_harness::Child child;
    uint16_t port = 0;
    explicit ProxyPeer(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{NUVO_PYTHON, std::string(NUVO_SOURCE_DIR) + "/tests/tuz/net/proxy_peers.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(child.start(argv));
        EXPECT_TRUE(child.waitFor("\n")) << child.output;
        size_t at = child.output.find("port ");
        if (at != std::string::npos)
            port = (uint16_t)std::stoi(child.output.substr(at + 5));
    }
    ~ProxyPeer()
    {
        if (child.pid > 0)
            kill(child.pid, SIGTERM);
        child.finish();
    }
    ProxyPeer(const ProxyPeer &) = delete;
    ProxyPeer &operator=(const ProxyPeer &) = delete;
    // The proxy's URL for curl's -x, with "user:password@" when given.
    std::string url(const std::string &credentials = "") const
    {
        return "http://" + credentials + "127.0.0.1:" + std::to_string(port);
    }
};

inline xnetproxy *proxyFor(xnetproxytype type, uint16_t port, const char *user = "", const char *password = "")
{
    xnetproxyconfig c;
    tuzNetProxyConfigInit(&c);
    c.Type = type;
    c.Host = TUZ_STR_LITERAL("127.0.0.1");
    c.Port = port;
    c.Username = {reinterpret_cast<const uint8_t *>(user), strlen(user)};
    c.Password = {reinterpret_cast<const uint8_t *>(password), strlen(password)};
    xnetproxy *p = tuzNetProxyCreate(&c);
    EXPECT_NE(p, nullptr) << stream_harness::errorText();
    return p;
}

#endif
