// The TLS 1.3 client on loopback sockets against real servers: openssl
// s_server with every suite, group (a first X25519 share, so the others
// cost a HelloRetryRequest) and key type, ALPN, SNI choosing a second
// certificate, an IP literal checked against an IP SAN, the server ending
// the connection, a fatal alert from it, a killed server, and chains the
// verifier refuses with their reason and alert; python's ssl (closing
// first) and gnutls-serv as echo servers. The test moves every byte between the socket and the session.
#include <tuz/error.h>
#include <tuz/tls.h>
#include <tuz/x509.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tuz/tls/client_pki.h"
#include "tuz/tls/server_harness.h"

namespace {

using namespace server_harness;

using client_pki::pki;

// Tests fill this by position, as in {"server.test", "", {"h2", "http/1.1"}}, so the field order
// is part of every such call. An empty {} keeps the default server name, gives no separate name to
// verify and offers no protocols.
struct ClientOptions {
    std::string serverName = "server.test";
    std::string verifyName;
    std::vector<std::string> protocols;
};

// The config only points at the option strings and at the local names array. These end with the
// caller's expression and with this function, so the tests rely on the session not reading them
// after tuzTlsClientCreate returns. A null session is recorded with EXPECT, because gtest's ASSERT
// macros cannot be used in a function that returns a value.
xtlssession *newClient(const ClientOptions &o)
{
    xtlsclientconfig config;
    tuzTlsClientConfigInit(&config);
    config.ServerName = {o.serverName.data(), o.serverName.size()};
    config.VerifyName = {o.verifyName.data(), o.verifyName.size()};
    std::vector<xstrview> names;
    for (const std::string &p : o.protocols)
        names.push_back({p.data(), p.size()});
    // The pointer is taken only after the loop, since push_back may move the array. With no
    // protocols the count is 0.
    config.Protocols = names.data();
    config.ProtocolCount = names.size();
    config.Verifier = pki().verifier;
    xtlssession *s = tuzTlsClientCreate(&config, nullptr);
    EXPECT_NE(s, nullptr) << errorText();
    return s;
}

// openssl s_server on a loopback port with `extra` options.
void startServer(Connection &c, const std::string &key, const std::vector<std::string> &extra)
{
    // Port 0 lets the kernel pick a free port, which peerPort then reads from the output after
    // ACCEPT. The -msg option makes s_server print each handshake message, and the suite test
    // counts those lines.
    std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:0", "-tls1_3", "-msg",
                                  "-cert", pki().path(key + ".pem"), "-key", pki().path(key + ".key")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    c.peer.start(argv);
    uint16_t port = peerPort(c, "ACCEPT");
    // A failed ASSERT leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE. Otherwise they would go on with a connection that was never
    // dialled.
    ASSERT_NE(port, 0);
    c.dial(port);
}

struct Suite {
    const char *name;
    xtlscipher cipher;
};

TEST(ClientPeers, EverySuiteGroupAndKeyTypeAgainstOpenssl)
{
    const Suite suites[] = {{"TLS_AES_128_GCM_SHA256", XTLS_AES_128_GCM_SHA256},
                            {"TLS_AES_256_GCM_SHA384", XTLS_AES_256_GCM_SHA384},
                            {"TLS_CHACHA20_POLY1305_SHA256", XTLS_CHACHA20_POLY1305_SHA256}};
    struct Group {
        const char *name;
        // True when the server's group is not the one in the client's first key share, which sets
        // the number of ClientHello messages expected below.
        bool retry;
    } groups[] = {{"X25519", false}, {"P-256", true}, {"P-384", true}, {"X448", true}};
    const char *keys[] = {"rsa", "pss", "p256", "p384", "ed25519"};
    // Every suite and every group with one key; every key with one pairing.
    struct Run {
        Suite suite;
        Group group;
        const char *key;
    };
    // Three suites times four groups make 12 runs and the five keys add 5, so 17 in all. The p256
    // key with the first suite and X25519 occurs in both sets.
    std::vector<Run> runs;
    for (const Suite &s : suites)
        for (const Group &g : groups)
            runs.push_back({s, g, "p256"});
    for (const char *k : keys)
        runs.push_back({suites[0], groups[0], k});
    for (const Run &r : runs) {
        SCOPED_TRACE(std::string(r.suite.name) + " " + r.group.name + " " + r.key);
        Connection c(newClient({}), tuzTlsClientDrive);
        // The server is limited to one suite and one group, so a completed handshake must have
        // used exactly that pairing.
        ASSERT_NO_FATAL_FAILURE(startServer(c, r.key, {"-ciphersuites", r.suite.name, "-groups", r.group.name}));
        ASSERT_NO_FATAL_FAILURE(clientExchange(c));
        EXPECT_EQ(tuzTlsSessionVersion(c.session), XTLS_VERSION_1_3);
        EXPECT_EQ(tuzTlsSessionCipher(c.session), r.suite.cipher);
        // With P-256, for example, the first hello carries an X25519 share, the server asks for
        // P-256 and a second hello follows, which gives 2. With X25519 the first share already
        // fits and the count stays 1.
        EXPECT_EQ(count(c.peer.output, "ClientHello"), r.group.retry ? 2u : 1u) << c.peer.output;
        EXPECT_GE(tuzTlsClientCertificateCount(c.session), 1u);
    }
}

TEST(ClientPeers, AlpnSniAndIpLiteral)
{
    {
        SCOPED_TRACE("ALPN");
        // The client lists h2 first but the server knows only http/1.1, so the result must come
        // from the overlap and not from the client's first choice.
        Connection c(newClient({"server.test", "", {"h2", "http/1.1"}}), tuzTlsClientDrive);
        ASSERT_NO_FATAL_FAILURE(startServer(c, "p256", {"-alpn", "http/1.1"}));
        ASSERT_NO_FATAL_FAILURE(clientExchange(c));
        xbytesview protocol{};
        ASSERT_TRUE(tuzTlsSessionProtocol(c.session, &protocol));
        EXPECT_EQ(std::string((const char *)protocol.Data, protocol.Size), "http/1.1");
    }
    {
        SCOPED_TRACE("SNI chooses the second certificate");
        Connection c(newClient({"second.test", "", {}}), tuzTlsClientDrive);
        // s_server holds two certificates and changes to the second only when the client's SNI
        // equals the -servername value. The line it prints on changing shows that the name
        // arrived.
        ASSERT_NO_FATAL_FAILURE(startServer(c, "p256", {"-servername", "second.test", "-cert2",
                                                        pki().path("second.pem"), "-key2",
                                                        pki().path("second.key")}));
        ASSERT_NO_FATAL_FAILURE(clientExchange(c));
        EXPECT_NE(c.peer.output.find("Switching server context"), std::string::npos) << c.peer.output;
    }
    {
        SCOPED_TRACE("IP literal: no SNI, the address checked");
        Connection c(newClient({"", "127.0.0.1", {}}), tuzTlsClientDrive);
        // The switch is armed for server.test, the default name in ClientOptions. If the client
        // sent that name despite its empty serverName, the output would show the switch.
        ASSERT_NO_FATAL_FAILURE(startServer(c, "p256", {"-servername", "server.test", "-cert2",
                                                        pki().path("second.pem"), "-key2",
                                                        pki().path("second.key")}));
        ASSERT_NO_FATAL_FAILURE(clientExchange(c));
        EXPECT_EQ(c.peer.output.find("Switching server context"), std::string::npos) << c.peer.output;
    }
}

TEST(ClientPeers, ServerCloseAlertAndTruncation)
{
    {
        // s_server's q drops the socket before its close_notify can go out.
        SCOPED_TRACE("q ends the connection from the server side");
        Connection c(newClient({}), tuzTlsClientDrive);
        ASSERT_NO_FATAL_FAILURE(startServer(c, "p256", {}));
        ASSERT_NO_FATAL_FAILURE(clientExchange(c));
        c.write("q\n");
        // The end of the stream without a close_notify must leave the session FAILED, not CLOSED,
        // so that a cut-off stream cannot pass for a complete one.
        ASSERT_TRUE(c.runUntil([&] { return tuzTlsSessionState(c.session) == XTLS_STATE_FAILED; })) << c.peer.output;
        EXPECT_NE(c.peer.output.find("DONE"), std::string::npos);
        EXPECT_NE(c.eofError.find("TLS transport ended without close_notify"), std::string::npos) << c.eofError;
    }
    {
        SCOPED_TRACE("a required certificate we do not have");
        Connection c(newClient({}), tuzTlsClientDrive);
        ASSERT_NO_FATAL_FAILURE(startServer(c, "p256", {"-Verify", "1"}));
        // In TLS 1.3 the client can finish its side of the handshake before the server judges the
        // client certificate. The alert may therefore come after the session looks ready, so this
        // waits for the failure itself.
        ASSERT_TRUE(c.runUntil([&] { return c.failed; })) << c.peer.output;
        EXPECT_EQ(std::string(tuzErrorMessage(tuzGetError())), "TLS peer sent a fatal alert");
        xtlsalertlevel level;
        uint8_t alert = 0;
        ASSERT_TRUE(tuzTlsSessionPeerAlert(c.session, &level, &alert));
        EXPECT_EQ(alert, 116); // certificate_required
    }
    {
        SCOPED_TRACE("the server killed mid-connection");
        Connection c(newClient({}), tuzTlsClientDrive);
        ASSERT_NO_FATAL_FAILURE(startServer(c, "p256", {}));
        ASSERT_NO_FATAL_FAILURE(clientExchange(c));
        // SIGKILL cannot be caught, so the server has no chance to send a close_notify and only
        // the kernel closes the socket.
        kill(c.peer.pid, SIGKILL);
        ASSERT_TRUE(c.runUntil([&] { return tuzTlsSessionState(c.session) == XTLS_STATE_FAILED; }));
        EXPECT_NE(c.eofError.find("TLS transport ended without close_notify"), std::string::npos) << c.eofError;
    }
}

TEST(ClientPeers, RefusedChainsWithTheirAlert)
{
    // The key is the file stem of the certificate the server presents. Alert 42 is bad_certificate
    // and 48 is unknown_ca, expected for the two chains that reach no trust anchor.
    struct Case {
        const char *key;
        std::vector<std::string> extra;
        uint8_t alert;
        const char *reason; // in the error chain
    } cases[] = {
        {"expired", {}, 42, "certificate is not valid at the requested time"},
        {"wrongname", {}, 42, "TLS peer certificate does not match the requested name"},
        {"untrusted", {}, 48, "no issuer chain reaches a trust anchor"},
        {"clientonly", {}, 42, "ExtendedKeyUsage does not allow the requested use"},
        {"behind", {}, 48, "no issuer chain reaches a trust anchor"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.key);
        Connection c(newClient({}), tuzTlsClientDrive);
        ASSERT_NO_FATAL_FAILURE(startServer(c, k.key, k.extra));
        // The client fails first, and its alert must still travel to s_server and be printed
        // there. Stopping at c.failed alone could check the output too early.
        ASSERT_TRUE(c.runUntil([&] { return c.failed && c.peer.output.find("alert number") != std::string::npos; }))
            << c.peer.output;
        std::string chain;
        // The reason may sit below a more general message, so the messages of all causes are
        // joined before the search.
        for (const xerror *e = tuzGetError(); e; e = tuzErrorCause(e))
            chain += std::string(tuzErrorMessage(e)) + "; ";
        EXPECT_NE(chain.find(k.reason), std::string::npos) << chain;
        // std::to_string promotes the uint8_t to int, so 42 becomes the text "42" and not the
        // character with that code.
        EXPECT_NE(c.peer.output.find("alert number " + std::to_string(k.alert)), std::string::npos)
            << chain << "\n" << c.peer.output;
    }
    // With the intermediate sent, the same leaf is accepted.
    Connection c(newClient({}), tuzTlsClientDrive);
    ASSERT_NO_FATAL_FAILURE(startServer(c, "behind", {"-cert_chain", pki().path("inter.pem")}));
    ASSERT_NO_FATAL_FAILURE(clientExchange(c));
    // The two certificates are the leaf and the intermediate from inter.pem.
    EXPECT_EQ(tuzTlsClientCertificateCount(c.session), 2u);
}

TEST(ClientPeers, PythonAndGnutlsEcho)
{
    {
        SCOPED_TRACE("python3 ssl");
        Connection c(newClient({"server.test", "", {"x-echo"}}), tuzTlsClientDrive);
        c.peer.start({NUVO_PYTHON, std::string(NUVO_SOURCE_DIR) + "/tests/tuz/tls/client_peers.py", "echo",
                      pki().path("p256.pem"), pki().path("p256.key"), "x-echo"});
        uint16_t port = peerPort(c, "PORT");
        ASSERT_NE(port, 0);
        c.dial(port);
        ASSERT_TRUE(c.runUntil([&] { return clientSettled(c) || c.failed; })) << c.peer.output;
        ASSERT_EQ(tuzTlsSessionState(c.session), XTLS_STATE_READY) << errorText();
        // A TLS record carries at most 16384 bytes of plaintext, so 100000 bytes need at least
        // seven records each way.
        std::string data = payload(100000, 7);
        size_t at = 0;
        // The condition also does the sending: each time it is evaluated it offers the rest of the
        // data and moves on by what the session accepted. Writing and reading thus alternate,
        // where sending everything first could stall both sides once the echo fills the buffers.
        ASSERT_TRUE(c.runUntil([&] {
            size_t written = 0;
            if (at < data.size() && tuzTlsSessionWrite(c.session, data.data() + at, data.size() - at, &written) ==
                                        XTLS_OK)
                at += written;
            return c.received.size() >= data.size() || c.failed;
        }));
        EXPECT_EQ(c.received, data);
        EXPECT_NE(c.peer.output.find("TLSv1.3"), std::string::npos);
        EXPECT_NE(c.peer.output.find("x-echo"), std::string::npos);
        // The server closes first; our answer completes the close.
        size_t written = 0;
        ASSERT_EQ(tuzTlsSessionWrite(c.session, "bye\n", 4, &written), XTLS_OK);
        ASSERT_TRUE(c.runUntil([&] { return tuzTlsSessionState(c.session) == XTLS_STATE_CLOSED || c.failed; }))
            << c.peer.output;
        // Driving a session that has already closed must keep reporting XTLS_CLOSED.
        EXPECT_EQ(tuzTlsClientDrive(c.session), XTLS_CLOSED);
        // The output is read to its end before the process is waited for, so its last lines are
        // there for the check on "closed".
        ASSERT_TRUE(c.runUntil([&] { return c.peer.outputEnded; }));
        EXPECT_EQ(c.peer.wait(), 0) << c.peer.output;
        EXPECT_NE(c.peer.output.find("closed"), std::string::npos);
    }
    {
        SCOPED_TRACE("gnutls-serv --echo");
        uint16_t port = 0;
        // Listening and closing at once yields a port number that was free, because gnutls-serv is
        // given a fixed port here. The socket must be closed before the server can bind the same
        // port.
        close(listenLoopback(&port));
        Connection c(newClient({}), tuzTlsClientDrive);
        c.peer.start({"gnutls-serv", "--echo", "--port", std::to_string(port), "--priority",
                      "NORMAL:-VERS-ALL:+VERS-TLS1.3", "--x509certfile", pki().path("p256.pem"), "--x509keyfile",
                      pki().path("p256.key")});
        // The port is known before the server listens, so dialling at once could be refused. The
        // check on outputEnded stops the wait if the server exits early.
        ASSERT_TRUE(c.runUntil([&] {
            return c.peer.output.find(gnutlsServReady(port)) != std::string::npos || c.peer.outputEnded;
        })) << c.peer.output;
        c.dial(port);
        ASSERT_TRUE(c.runUntil([&] { return clientSettled(c) || c.failed; })) << c.peer.output;
        ASSERT_EQ(tuzTlsSessionState(c.session), XTLS_STATE_READY) << errorText() << c.peer.output;
        size_t written = 0;
        ASSERT_EQ(tuzTlsSessionWrite(c.session, "echo me\n", 8, &written), XTLS_OK);
        ASSERT_TRUE(c.runUntil([&] { return c.received.find("echo me") != std::string::npos || c.failed; }));
        EXPECT_EQ(c.received, "echo me\n");
    }
}

}  // namespace
