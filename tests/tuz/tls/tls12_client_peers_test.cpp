// The client speaking TLS 1.2 on loopback sockets to real servers: openssl
// s_server -tls1_2 with each suite and a key of its authentication, each
// group, a TLS 1.2-only client against a server that speaks both versions,
// the server's HelloRequest refused with a fatal alert, and python's ssl and
// gnutls-serv restricted to TLS 1.2 as echo servers.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tuz/tls/client_pki.h"
#include "tuz/tls/server_harness.h"

namespace {

using namespace server_harness;

using client_pki::pki;

// A context whose policy offers only `versions` (with the default suites
// of those versions); null for the default policy.
xtlscontext *contextFor(std::vector<xtlsversion> versions)
{
    // Starts from the default policy and narrows it, so the settings not touched below keep their
    // defaults.
    xtlspolicy policy;
    EXPECT_TRUE(tuzTlsPolicyInit(&policy));
    std::vector<xtlscipher> ciphers;
    // Keeps the suites in the policy's own order and drops those of other versions: for
    // {XTLS_VERSION_1_2} no TLS 1.3 suite remains.
    for (size_t i = 0; i < policy.CipherCount; ++i)
        for (xtlsversion v : versions)
            if (tuzTlsCipherInfo(policy.Ciphers[i])->Version == v)
                ciphers.push_back(policy.Ciphers[i]);
    // The policy now points into `ciphers` and `versions`, both local to this function. They have
    // to stay alive and unchanged until tuzTlsContextCreate has returned.
    policy.Ciphers = ciphers.data();
    policy.CipherCount = ciphers.size();
    policy.Versions = versions.data();
    policy.VersionCount = versions.size();
    xtlscontextconfig config;
    EXPECT_TRUE(tuzTlsContextConfigInit(&config));
    config.Policy = &policy;
    xtlscontext *context = tuzTlsContextCreate(&config);
    EXPECT_NE(context, nullptr) << errorText();
    // The caller owns the reference and gives it up with tuzTlsContextRelease.
    return context;
}

// Builds a client session for the name server.test that checks the server against the test PKI. A
// null context selects the default one, and an empty protocol list leaves the count at 0. The
// tests hand the session straight to a Connection.
xtlssession *newClient(const xtlscontext *context = nullptr, std::vector<std::string> protocols = {})
{
    xtlsclientconfig config;
    tuzTlsClientConfigInit(&config);
    config.ServerName = {"server.test", 11};
    config.Verifier = pki().verifier;
    config.Context = context;
    // The views point into the strings of `protocols`, so both vectors must last until the session
    // is created.
    std::vector<xstrview> names;
    for (const std::string &p : protocols)
        names.push_back({p.data(), p.size()});
    config.Protocols = names.data();
    config.ProtocolCount = names.size();
    xtlssession *s = tuzTlsClientCreate(&config, nullptr);
    EXPECT_NE(s, nullptr) << errorText();
    return s;
}

// openssl s_server with `key`'s certificate and `extra` options (the
// version switch among them).
void startServer(Connection &c, const std::string &key, const std::vector<std::string> &extra)
{
    // Port 0 lets the system choose a free port, which peerPort then reads from the server's
    // ACCEPT line. -msg makes s_server print each protocol message, and the tests search that
    // output.
    std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:0", "-msg",
                                  "-cert", pki().path(key + ".pem"), "-key", pki().path(key + ".key")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    c.peer.start(argv);
    uint16_t port = peerPort(c, "ACCEPT");
    // A fatal assertion leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_NE(port, 0);
    c.dial(port);
}

TEST(Tls12ClientPeers, EverySuiteGroupAndKeyTypeAgainstOpenssl)
{
    // The first six rows go through the suites with X25519 fixed; the last three fix the suite and
    // the P-256 key and change the group. The key must suit the suite's authentication: Ed25519
    // certificates go with the ECDHE-ECDSA suites, and the PSS key with an ECDHE-RSA one.
    struct Run {
        const char *suite;
        xtlscipher cipher;
        const char *key;
        const char *group;
    } runs[] = {
        {"ECDHE-ECDSA-AES128-GCM-SHA256", XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256, "p256", "X25519"},
        {"ECDHE-ECDSA-AES256-GCM-SHA384", XTLS_ECDHE_ECDSA_AES_256_GCM_SHA384, "p384", "X25519"},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", XTLS_ECDHE_ECDSA_CHACHA20_POLY1305_SHA256, "ed25519", "X25519"},
        {"ECDHE-RSA-AES128-GCM-SHA256", XTLS_ECDHE_RSA_AES_128_GCM_SHA256, "rsa", "X25519"},
        {"ECDHE-RSA-AES256-GCM-SHA384", XTLS_ECDHE_RSA_AES_256_GCM_SHA384, "pss", "X25519"},
        {"ECDHE-RSA-CHACHA20-POLY1305", XTLS_ECDHE_RSA_CHACHA20_POLY1305_SHA256, "rsa", "X25519"},
        {"ECDHE-ECDSA-AES128-GCM-SHA256", XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256, "p256", "P-256"},
        {"ECDHE-ECDSA-AES128-GCM-SHA256", XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256, "p256", "P-384"},
        {"ECDHE-ECDSA-AES128-GCM-SHA256", XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256, "p256", "X448"},
    };
    for (const Run &r : runs) {
        // Suite names repeat in the table, so the trace needs the key and group to identify a row.
        SCOPED_TRACE(std::string(r.suite) + " " + r.key + " " + r.group);
        // Each row gets a new session and a new server process, so no state carries over between
        // rows.
        Connection c(newClient(), tuzTlsClientDrive);
        ASSERT_NO_FATAL_FAILURE(startServer(c, r.key, {"-tls1_2", "-cipher", r.suite, "-groups", r.group}));
        ASSERT_NO_FATAL_FAILURE(clientExchange(c));
        EXPECT_EQ(tuzTlsSessionVersion(c.session), XTLS_VERSION_1_2);
        EXPECT_EQ(tuzTlsSessionCipher(c.session), r.cipher);
        // The server is given a single certificate file and no chain option.
        EXPECT_EQ(tuzTlsClientCertificateCount(c.session), 1u);
        EXPECT_FALSE(tuzTlsClientResumed(c.session));
        // The client's ChangeCipherSpec and Finished reached the server.
        EXPECT_NE(c.peer.output.find("ChangeCipherSpec"), std::string::npos) << c.peer.output;
    }
}

TEST(Tls12ClientPeers, VersionChoiceAndAlpn)
{
    {
        SCOPED_TRACE("a TLS 1.2-only client against a server speaking both");
        xtlscontext *only12 = contextFor({XTLS_VERSION_1_2});
        Connection c(newClient(only12), tuzTlsClientDrive);
        // The session has already been created from the context, so this drops the test's own
        // reference before the handshake runs.
        tuzTlsContextRelease(only12);
        // With no version switch the server is free to choose, so TLS 1.2 below can only result
        // from the client's policy. The next block repeats this with the default client and gets
        // TLS 1.3.
        ASSERT_NO_FATAL_FAILURE(startServer(c, "p256", {}));
        ASSERT_NO_FATAL_FAILURE(clientExchange(c));
        EXPECT_EQ(tuzTlsSessionVersion(c.session), XTLS_VERSION_1_2);
    }
    {
        SCOPED_TRACE("the default client still takes TLS 1.3 from the same server");
        Connection c(newClient(), tuzTlsClientDrive);
        ASSERT_NO_FATAL_FAILURE(startServer(c, "p256", {}));
        ASSERT_NO_FATAL_FAILURE(clientExchange(c));
        EXPECT_EQ(tuzTlsSessionVersion(c.session), XTLS_VERSION_1_3);
    }
    {
        SCOPED_TRACE("ALPN in the TLS 1.2 ServerHello");
        // h2 comes first in the client's list but the server knows only http/1.1, so the result
        // shows a real selection and not just the first offer.
        Connection c(newClient(nullptr, {"h2", "http/1.1"}), tuzTlsClientDrive);
        ASSERT_NO_FATAL_FAILURE(startServer(c, "p256", {"-tls1_2", "-alpn", "http/1.1"}));
        ASSERT_NO_FATAL_FAILURE(clientExchange(c));
        xbytesview protocol{};
        ASSERT_TRUE(tuzTlsSessionProtocol(c.session, &protocol));
        // The protocol is a view with a length, so the string is built from both and does not
        // count on a terminating zero.
        EXPECT_EQ(std::string((const char *)protocol.Data, protocol.Size), "http/1.1");
    }
}

TEST(Tls12ClientPeers, HelloRequestIsDeclinedWithNoRenegotiation)
{
    Connection c(newClient(), tuzTlsClientDrive);
    ASSERT_NO_FATAL_FAILURE(startServer(c, "p256", {"-tls1_2", "-msg"}));
    ASSERT_NO_FATAL_FAILURE(clientExchange(c));
    // s_server's "r" asks for a renegotiation with a HelloRequest; we decline
    // with a warning, which OpenSSL answers with a fatal handshake_failure.
    c.write("r\n");
    // The failure arrives from the peer, after our warning has gone out and been answered, so the
    // loop has to keep running until the session reaches it.
    ASSERT_TRUE(c.runUntil([&] { return tuzTlsSessionState(c.session) == XTLS_STATE_FAILED; })) << c.peer.output;
    EXPECT_EQ(std::string(tuzErrorMessage(tuzGetError())), "TLS peer sent a fatal alert");
    xtlsalertlevel level;
    uint8_t alert = 0;
    ASSERT_TRUE(tuzTlsSessionPeerAlert(c.session, &level, &alert));
    EXPECT_EQ(alert, XTLS_ALERT_HANDSHAKE_FAILURE);
    // The session can fail before the server's printed trace has been read, so this waits for the
    // output too. It also ends when the output does, leaving the check below to report a missing
    // line.
    ASSERT_TRUE(c.runUntil([&] { return c.peer.output.find("warning no_renegotiation") != std::string::npos ||
                                        c.peer.outputEnded; }));
    // An alert is two bytes, level and description, hence length 0002. The server's trace shows
    // what the client sent, which the session's peer alert cannot tell.
    EXPECT_NE(c.peer.output.find("Alert [length 0002], warning no_renegotiation"), std::string::npos)
        << c.peer.output;
}

TEST(Tls12ClientPeers, PythonAndGnutlsEcho)
{
    {
        SCOPED_TRACE("python3 ssl");
        Connection c(newClient(nullptr, {"x-echo"}), tuzTlsClientDrive);
        // The script gets the certificate, the key, the protocol to select and the version to
        // speak.
        c.peer.start({NUVO_PYTHON, std::string(NUVO_SOURCE_DIR) + "/tests/tuz/tls/client_peers.py", "echo",
                      pki().path("rsa.pem"), pki().path("rsa.key"), "x-echo", "1.2"});
        uint16_t port = peerPort(c, "PORT");
        ASSERT_NE(port, 0);
        c.dial(port);
        // The wait also ends on failure, so it does not prove a finished handshake; the READY
        // check after it does.
        ASSERT_TRUE(c.runUntil([&] { return clientSettled(c) || c.failed; }))
            << c.peer.output;
        ASSERT_EQ(tuzTlsSessionState(c.session), XTLS_STATE_READY) << errorText();
        // A record carries at most 16384 bytes of plaintext, so 100000 bytes need at least seven
        // records each way.
        std::string data = payload(100000, 12);
        size_t at = 0;
        // The condition also does the sending: each call offers the rest of the data and moves
        // `at` by what was accepted. A write that does not return XTLS_OK leaves `at` alone and is
        // tried again on the next call. Sending and receiving thus take turns, and the wait ends
        // once the full length has come back.
        ASSERT_TRUE(c.runUntil([&] {
            size_t written = 0;
            if (at < data.size() && tuzTlsSessionWrite(c.session, data.data() + at, data.size() - at, &written) ==
                                        XTLS_OK)
                at += written;
            return c.received.size() >= data.size() || c.failed;
        }));
        EXPECT_EQ(c.received, data);
        // The script prints the version and protocol as the server saw them, so both ends are
        // known to agree.
        EXPECT_NE(c.peer.output.find("TLSv1.2"), std::string::npos);
        EXPECT_NE(c.peer.output.find("x-echo"), std::string::npos);
        size_t written = 0;
        ASSERT_EQ(tuzTlsSessionWrite(c.session, "bye\n", 4, &written), XTLS_OK);
        // After "bye" the server is expected to close the session in an orderly way, so the state
        // must become CLOSED and not FAILED.
        ASSERT_TRUE(c.runUntil([&] { return tuzTlsSessionState(c.session) == XTLS_STATE_CLOSED || c.failed; }))
            << c.peer.output;
        // Reading the output to its end first means the exit code message below shows all of it.
        ASSERT_TRUE(c.runUntil([&] { return c.peer.outputEnded; }));
        EXPECT_EQ(c.peer.wait(), 0) << c.peer.output;
    }
    {
        SCOPED_TRACE("gnutls-serv --echo");
        uint16_t port = 0;
        // gnutls-serv is given its port on the command line, so a listener is opened to obtain a
        // free number and closed at once to let the server bind it.
        close(listenLoopback(&port));
        Connection c(newClient(), tuzTlsClientDrive);
        // The priority string removes all versions and adds back TLS 1.2 alone, while the default
        // client would also accept TLS 1.3.
        c.peer.start({"gnutls-serv", "--echo", "--port", std::to_string(port), "--priority",
                      "NORMAL:-VERS-ALL:+VERS-TLS1.2", "--x509certfile", pki().path("p384.pem"), "--x509keyfile",
                      pki().path("p384.key")});
        // Dialling before the server listens would be refused, so this waits for its ready line,
        // or for the end of its output if it could not start.
        ASSERT_TRUE(c.runUntil([&] {
            return c.peer.output.find(gnutlsServReady(port)) != std::string::npos || c.peer.outputEnded;
        })) << c.peer.output;
        c.dial(port);
        ASSERT_TRUE(c.runUntil([&] { return clientSettled(c) || c.failed; }))
            << c.peer.output;
        ASSERT_EQ(tuzTlsSessionState(c.session), XTLS_STATE_READY) << errorText() << c.peer.output;
        EXPECT_EQ(tuzTlsSessionVersion(c.session), XTLS_VERSION_1_2);
        size_t written = 0;
        ASSERT_EQ(tuzTlsSessionWrite(c.session, "echo me\n", 8, &written), XTLS_OK);
        ASSERT_TRUE(c.runUntil([&] { return c.received.find("echo me") != std::string::npos || c.failed; }));
        // The wait looks for the text anywhere; this also requires that nothing else came with it.
        EXPECT_EQ(c.received, "echo me\n");
    }
}

}  // namespace
