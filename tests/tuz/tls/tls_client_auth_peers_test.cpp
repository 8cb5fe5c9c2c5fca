// Client certificates against real servers on loopback sockets: openssl
// s_server requiring a certificate from the client root (every key type, a
// chain with its intermediate), naming another CA, or asking for nothing;
// python's ssl with CERT_REQUIRED; gnutls-serv --require-client-cert. The
// test moves every byte between the socket and the session.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tuz/tls/client_auth_pki.h"
#include "tuz/tls/client_pki.h"
#include "tuz/tls/server_harness.h"

namespace {

using namespace server_harness;

using client_auth_pki::authPki;
using client_pki::pki;

const std::vector<std::string> kTls13 = {"-tls1_3"};

// A client of server.test offering TLS 1.3 with the chain `names`.
xtlssession *newAuthClient(const std::vector<std::string> &names, bool require)
{
    xtlsclientconfig config;
    tuzTlsClientConfigInit(&config);
    config.ServerName = {"server.test", 11};
    config.Verifier = pki().verifier;
    xtlsclientauthconfigv1 auth;
    tuzTlsClientAuthConfigInitV1(&auth);
    auth.Identity = authPki().identity(names);
    auth.RequireCertificate = require;
    xtlssession *s = tuzTlsClientCreateAuthV1(&config, &auth, nullptr);
    EXPECT_NE(s, nullptr) << errorText();
    return s;
}

// The port a server process printed ("ACCEPT host:port", "PORT n"), once
// it listens.
uint16_t listeningPort(Connection &c, const std::string &marker)
{
    size_t at = std::string::npos;
    bool found = c.runUntil([&] {
        at = c.peer.output.find(marker);
        return (at != std::string::npos && c.peer.output.find('\n', at) != std::string::npos) ||
               c.peer.outputEnded;
    });
    EXPECT_TRUE(found && at != std::string::npos) << c.peer.output;
    if (at == std::string::npos)
        return 0;
    size_t end = c.peer.output.find('\n', at);
    std::string line = c.peer.output.substr(at, end - at);
    size_t digits = line.find_last_not_of("0123456789");
    return (uint16_t)std::stoi(line.substr(digits + 1));
}

// openssl s_server with the P-256 server certificate and `extra` options.
void startServer(Connection &c, const std::vector<std::string> &extra)
{
    std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:0", "-msg",
                                  "-cert", pki().path("p256.pem"), "-key", pki().path("p256.key")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    c.peer.start(argv);
    uint16_t port = listeningPort(c, "ACCEPT");
    ASSERT_NE(port, 0);
    c.dial(port);
}

bool settled(Connection &c)
{
    return tuzTlsSessionState(c.session) != XTLS_STATE_HANDSHAKE;
}

// Handshake, then a line each way.
void exchange(Connection &c)
{
    ASSERT_TRUE(c.runUntil([&] { return settled(c) || c.failed; })) << c.peer.output;
    ASSERT_EQ(tuzTlsSessionState(c.session), XTLS_STATE_READY) << errorText() << "\n" << c.peer.output;
    size_t written = 0;
    ASSERT_EQ(tuzTlsSessionWrite(c.session, "from client\n", 12, &written), XTLS_OK);
    c.write("from server\n");
    ASSERT_TRUE(c.runUntil([&] {
        return (c.peer.output.find("from client") != std::string::npos &&
                c.received.find("from server") != std::string::npos) ||
               c.failed;
    })) << c.peer.output;
    EXPECT_FALSE(c.failed) << errorText();
}

// Waits for our failure and the alert the server reports; the message of
// our error.
std::string failureWithAlert(Connection &c, int alert)
{
    const std::string seen = "alert number " + std::to_string(alert);
    EXPECT_TRUE(c.runUntil([&] { return c.failed && c.peer.output.find(seen) != std::string::npos; }))
        << errorText() << "\n" << c.peer.output;
    return tuzGetError() ? tuzErrorMessage(tuzGetError()) : "";
}

struct Chain {
    const char *label;
    std::vector<std::string> names;
};

const Chain kChains[] = {
    {"rsa", {"client-rsa"}},         {"rsa-pss", {"client-pss"}},        {"p256", {"client-p256"}},
    {"p384", {"client-p384"}},       {"ed25519", {"client-ed25519"}},
    {"leaf and intermediate", {"client-behind", "authinter"}},
};

TEST(ClientAuthPeers, OpensslVerifiesEveryKeyType)
{
    for (const Chain &k : kChains) {
        SCOPED_TRACE(k.label);
        Connection c(newAuthClient(k.names, true), tuzTlsClientDrive);
        std::vector<std::string> extra = kTls13;
        extra.insert(extra.end(), {"-Verify", "1", "-CAfile", authPki().path("authroot.pem")});
        ASSERT_NO_FATAL_FAILURE(startServer(c, extra));
        ASSERT_NO_FATAL_FAILURE(exchange(c));
        EXPECT_NE(c.peer.output.find("Client certificate"), std::string::npos) << c.peer.output;
        EXPECT_NE(c.peer.output.find(k.names[0]), std::string::npos) << c.peer.output;
        EXPECT_TRUE(tuzTlsClientCertificateQueuedV1(c.session));
    }
}

TEST(ClientAuthPeers, ServerNamingAnotherAuthority)
{
    std::vector<std::string> extra = kTls13;
    extra.insert(extra.end(), {"-verify", "1", "-CAfile", pki().path("stranger.pem")});
    {
        SCOPED_TRACE("optional: an empty Certificate");
        Connection c(newAuthClient({"client-p256"}, false), tuzTlsClientDrive);
        ASSERT_NO_FATAL_FAILURE(startServer(c, extra));
        ASSERT_NO_FATAL_FAILURE(exchange(c));
        EXPECT_EQ(c.peer.output.find("Client certificate"), std::string::npos) << c.peer.output;
        EXPECT_FALSE(tuzTlsClientCertificateQueuedV1(c.session));
    }
    {
        SCOPED_TRACE("required: handshake_failure");
        Connection c(newAuthClient({"client-p256"}, true), tuzTlsClientDrive);
        ASSERT_NO_FATAL_FAILURE(startServer(c, extra));
        EXPECT_EQ(failureWithAlert(c, 40), "TLS certificate request has no compatible configured identity");
        EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_PERMISSION);
    }
}

TEST(ClientAuthPeers, ServerAskingForNothing)
{
    {
        SCOPED_TRACE("optional");
        Connection c(newAuthClient({"client-ed25519"}, false), tuzTlsClientDrive);
        ASSERT_NO_FATAL_FAILURE(startServer(c, kTls13));
        ASSERT_NO_FATAL_FAILURE(exchange(c));
        EXPECT_FALSE(tuzTlsClientCertificateQueuedV1(c.session));
    }
    {
        SCOPED_TRACE("required");
        Connection c(newAuthClient({"client-ed25519"}, true), tuzTlsClientDrive);
        ASSERT_NO_FATAL_FAILURE(startServer(c, kTls13));
        EXPECT_EQ(failureWithAlert(c, 40), "TLS server did not request a compatible local certificate");
    }
}

TEST(ClientAuthPeers, PythonCertRequired)
{
    for (const Chain &k : {kChains[0], kChains[4], kChains[5]}) {
        SCOPED_TRACE(k.label);
        Connection c(newAuthClient(k.names, true), tuzTlsClientDrive);
        c.peer.start({NUVO_PYTHON, std::string(NUVO_SOURCE_DIR) + "/tests/tuz/tls/client_auth_peer.py",
                      pki().path("p256.pem"), pki().path("p256.key"), authPki().path("authroot.pem"), "1.3"});
        uint16_t port = listeningPort(c, "PORT");
        ASSERT_NE(port, 0);
        c.dial(port);
        ASSERT_TRUE(c.runUntil([&] { return settled(c) || c.failed; })) << c.peer.output;
        ASSERT_EQ(tuzTlsSessionState(c.session), XTLS_STATE_READY) << errorText();
        size_t written = 0;
        ASSERT_EQ(tuzTlsSessionWrite(c.session, "ping\n", 5, &written), XTLS_OK);
        ASSERT_TRUE(c.runUntil([&] { return c.received == "ping\n" || c.failed; })) << c.peer.output;
        EXPECT_NE(c.peer.output.find("PEER TLSv1.3 " + k.names[0]), std::string::npos) << c.peer.output;
    }
}

TEST(ClientAuthPeers, GnutlsRequireClientCert)
{
    for (const Chain &k : {kChains[2], kChains[1], kChains[5]}) {
        SCOPED_TRACE(k.label);
        uint16_t port = 0;
        close(listenLoopback(&port));
        Connection c(newAuthClient(k.names, true), tuzTlsClientDrive);
        c.peer.start({"gnutls-serv", "--echo", "--require-client-cert", "--verify-client-cert", "--port",
                      std::to_string(port), "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3", "--x509cafile",
                      authPki().path("authroot.pem"), "--x509certfile", pki().path("p256.pem"), "--x509keyfile",
                      pki().path("p256.key")});
        ASSERT_TRUE(c.runUntil([&] {
            return c.peer.output.find(gnutlsServReady(port)) != std::string::npos || c.peer.outputEnded;
        })) << c.peer.output;
        c.dial(port);
        ASSERT_TRUE(c.runUntil([&] { return settled(c) || c.failed; })) << c.peer.output;
        ASSERT_EQ(tuzTlsSessionState(c.session), XTLS_STATE_READY) << errorText() << c.peer.output;
        size_t written = 0;
        ASSERT_EQ(tuzTlsSessionWrite(c.session, "echo me\n", 8, &written), XTLS_OK);
        ASSERT_TRUE(c.runUntil([&] { return c.received.find("echo me") != std::string::npos || c.failed; }))
            << c.peer.output;
        EXPECT_TRUE(tuzTlsClientCertificateQueuedV1(c.session));
    }
}

}  // namespace
