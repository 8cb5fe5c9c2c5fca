// Shared pieces of the HTTP transport tests: the test PKI made once by
// http_tuz_peer.py with openssl, python3 servers of that script over TCP or
// TLS (ready once they print their port), a started engine, and one request
// through plovHttpTuz with its outcome and error copied out.
#ifndef PLOV_TESTS_HTTP_TUZ_HARNESS_H
#define PLOV_TESTS_HTTP_TUZ_HARNESS_H

#include <plov.h>
#include <tuz/error.h>
#include <tuz/memory.h>

#include <gtest/gtest.h>

#include <string>

#include "tuz/net/net_peer.h"
#include "tuz/peer_util.h"

namespace http_tuz {

inline std::string peerScript() { return NUVO_SOURCE_DIR "/tests/plov/http_tuz_peer.py"; }

// The certificates of every test in the process.
inline const std::filesystem::path &pki()
{
    static TempDir dir("plov_http_pki");
    static bool made = [] {
        runCommand(std::string(NUVO_PYTHON) + " " + peerScript() + " certs " + dir.path.string());
        return true;
    }();
    (void)made;
    return dir.path;
}

inline std::string pem(const char *name) { return slurp(pki() / (std::string(name) + ".pem")); }

// A server of the peer script; tls names the certificate it presents.
struct Server {
    Peer peer;
    uint16_t port = 0;
    explicit Server(const char *tls = nullptr)
        : peer(tls ? Peer({NUVO_PYTHON, peerScript(), "serve", "--tls", (pki() / tls).string()})
                   : Peer({NUVO_PYTHON, peerScript(), "serve"}))
    {
        std::string line = peer.lineWith("port ");
        if (line.size() > 5)
            port = static_cast<uint16_t>(std::stoi(line.substr(5)));
        EXPECT_NE(port, 0) << "peer did not start";
    }
    std::string url(const char *scheme, const char *host, const std::string &path) const
    {
        return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
    }
};

struct Engine {
    xnetengine *engine = nullptr;
    Engine()
    {
        xnetengineconfig config;
        tuzNetEngineConfigInit(&config);
        engine = tuzNetEngineCreate(&config);
        EXPECT_TRUE(engine && tuzNetEngineStart(engine));
    }
    ~Engine() { EXPECT_TRUE(tuzNetEngineDestroy(engine)); }
};

struct Outcome {
    bool ok = false;
    int status = -1;
    bool hasBody = false;
    std::string body;
    std::string message; // of the error left current, "" for none
    int32_t code = 0;
    std::string domain;
};

inline Outcome outcomeOf(bool ok, char *body, int32 status)
{
    Outcome o;
    o.ok = ok;
    o.status = status;
    o.hasBody = body != nullptr;
    if (body)
        o.body = body;
    tuzFree(body);
    if (const xerror *e = tuzGetError()) {
        o.message = tuzErrorMessage(e);
        o.code = tuzErrorCode(e);
        o.domain = tuzErrorDomain(e);
    }
    tuzClearError();
    return o;
}

inline Outcome request(plovhttptuz *h, const std::string &url, const char *method = "GET",
                       const char *body = nullptr, const char *authorization = nullptr)
{
    char *out = nullptr;
    int32 status = -1;
    bool ok = plovHttpTuz(method, url.c_str(), body, authorization, &out, &status, h);
    return outcomeOf(ok, out, status);
}

// A handle on the test engine trusting the test CA.
struct Handle {
    plovhttptuz h = {};
    explicit Handle(xnetengine *engine, uint64_t timeout = 10000000, const std::string &ca = pem("ca"))
    {
        EXPECT_TRUE(plovHttpTuzInit(&h, engine, ca.c_str(), timeout)) << tuzErrorMessage(tuzGetError());
    }
    ~Handle() { EXPECT_TRUE(plovHttpTuzCleanup(&h)); }
};

} // namespace http_tuz

#endif
