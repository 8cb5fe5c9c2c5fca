// Client certificates against real servers on loopback sockets, in TLS 1.3
// and TLS 1.2: openssl s_server requiring a certificate from the client root
// (every key type, a chain with its intermediate), naming another CA, or
// asking for nothing; python's ssl with CERT_REQUIRED; gnutls-serv
// --require-client-cert. The test moves every byte between the socket and
// the session.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/client_auth_internal.h"
#include "tuz/tls/client_auth_pki.h"
#include "tuz/tls/client_pki.h"
#include "tuz/tls/server_harness.h"

namespace {

using namespace server_harness;

using client_auth_pki::authPki;
using client_pki::pki;

// One protocol version in the spelling of each peer. `version` is what the session must report
// afterwards; `python` is used twice, as an argument to the peer script and after "TLSv" in the
// line that script prints.
struct Version {
    const char *option; // s_server's
    xtlsversion version;
    const char *python;
    const char *gnutls;
};
// Each option pins the server to a single version. The gnutls strings first drop all versions and
// then add one back, so a handshake cannot succeed by settling on the other version.
const Version kVersions[] = {{"-tls1_3", XTLS_VERSION_1_3, "1.3", "NORMAL:-VERS-ALL:+VERS-TLS1.3"},
                             {"-tls1_2", XTLS_VERSION_1_2, "1.2", "NORMAL:-VERS-ALL:+VERS-TLS1.2"}};

// A client of server.test with the chain `names` and `limits` (certificates,
// certificate bytes, transcript bytes; 0 keeps the default).
struct Limits {
    // Zero is the marker for "not set", so a limit of zero cannot be requested through this
    // struct.
    size_t certificates = 0, bytes = 0, transcript = 0;
};

// The check inside is an EXPECT because gtest's ASSERT macros need a function returning void; a
// failed creation therefore still returns null to the caller.
xtlssession *newAuthClient(const std::vector<std::string> &names, bool require, Limits limits = {})
{
    xtlsclientconfig config;
    tuzTlsClientConfigInit(&config);
    config.ServerName = {"server.test", 11};
    config.Verifier = pki().verifier;
    xtlsclientauthconfigv1 auth;
    tuzTlsClientAuthConfigInitV1(&auth);
    auth.Identity = authPki().identity(names);
    auth.RequireCertificate = require;
    // These fallbacks read the values the init call stored, so the init has to come first. With
    // {100, 0, 0} the certificate count becomes 100 and both byte limits stay as they were.
    auth.MaxCertificates = limits.certificates ? limits.certificates : auth.MaxCertificates;
    auth.MaxCertificateBytes = limits.bytes ? limits.bytes : auth.MaxCertificateBytes;
    auth.MaxTranscriptBytes = limits.transcript ? limits.transcript : auth.MaxTranscriptBytes;
    xtlssession *s = tuzTlsClientCreateAuthV1(&config, &auth, nullptr);
    EXPECT_NE(s, nullptr) << errorText();
    return s;
}

// openssl s_server with the P-256 server certificate and `extra` options.
void startServer(Connection &c, const std::vector<std::string> &extra)
{
    // Port 0 lets the system pick a free port, so runs do not collide; the number is then read
    // back from the server's ACCEPT line.
    std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:0", "-msg",
                                  "-cert", pki().path("p256.pem"), "-key", pki().path("p256.key")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    c.peer.start(argv);
    uint16_t port = peerPort(c, "ACCEPT");
    // A failed ASSERT leaves just this function, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE; otherwise they would go on with a connection that was never
    // dialled.
    ASSERT_NE(port, 0);
    c.dial(port);
}

// Waits for our failure and the alert the server reports; the message of
// our error. A failed client keeps no copy of the handshake.
std::string failureWithAlert(Connection &c, int alert)
{
    const std::string seen = "alert number " + std::to_string(alert);
    // Both conditions are needed: our side fails first, while the server's report of the alert
    // arrives separately through its output.
    EXPECT_TRUE(c.runUntil([&] { return c.failed && c.peer.output.find(seen) != std::string::npos; }))
        << errorText() << "\n" << c.peer.output;
    const tuz::tls::ClientAuthState *auth = tuz::tls::clientAuthState(c.session);
    EXPECT_TRUE(auth && !auth->Transcript && !auth->TranscriptSize);
    // With no error set this yields an empty string, so the caller's comparison with the expected
    // message fails instead of dereferencing null.
    return tuzGetError() ? tuzErrorMessage(tuzGetError()) : "";
}

// `names` starts with the leaf, followed by its issuers. Tests search the server's output for
// names[0], so it has to be text that shows up in the leaf's printed certificate details.
struct Chain {
    const char *label;
    std::vector<std::string> names;
};

// The Python and GnuTLS tests pick rows by index, so new rows belong at the end; inserting one
// earlier would silently change what those tests cover.
const Chain kChains[] = {
    {"rsa", {"client-rsa"}},         {"rsa-pss", {"client-pss"}},        {"p256", {"client-p256"}},
    {"p384", {"client-p384"}},       {"ed25519", {"client-ed25519"}},
    {"leaf and intermediate", {"client-behind", "authinter"}},
};

TEST(ClientAuthPeers, OpensslVerifiesEveryKeyType)
{
    for (const Version &v : kVersions)
        for (const Chain &k : kChains) {
            SCOPED_TRACE(std::string(v.option) + " " + k.label);
            Connection c(newAuthClient(k.names, true), tuzTlsClientDrive);
            // Capital -Verify makes the client certificate mandatory. The -CAfile root also
            // supplies the authority names s_server sends in its request, which the client's chain
            // has to match.
            ASSERT_NO_FATAL_FAILURE(
                startServer(c, {v.option, "-Verify", "1", "-CAfile", authPki().path("authroot.pem")}));
            ASSERT_NO_FATAL_FAILURE(clientExchange(c));
            EXPECT_EQ(tuzTlsSessionVersion(c.session), v.version);
            EXPECT_NE(c.peer.output.find("Client certificate"), std::string::npos) << c.peer.output;
            EXPECT_NE(c.peer.output.find(k.names[0]), std::string::npos) << c.peer.output;
            EXPECT_TRUE(tuzTlsClientCertificateQueuedV1(c.session));
        }
}

// The chain's issuer is not among the authorities the server names: an
// empty Certificate when optional, handshake_failure when required.
TEST(ClientAuthPeers, ServerNamingAnotherAuthority)
{
    for (const Version &v : kVersions)
        for (bool require : {false, true}) {
            SCOPED_TRACE(std::string(v.option) + (require ? " required" : " optional"));
            Connection c(newAuthClient({"client-p256"}, require), tuzTlsClientDrive);
            // Lower-case -verify asks for a certificate but accepts a client without one, so the
            // optional case can complete. The CA named here did not issue the client's chain.
            ASSERT_NO_FATAL_FAILURE(startServer(c, {v.option, "-verify", "1", "-CAfile", pki().path("stranger.pem")}));
            if (require) {
                EXPECT_EQ(failureWithAlert(c, 40), "TLS certificate request has no compatible configured identity");
                // Reads the same error whose message was just compared, so no call that could
                // replace it should come between the two.
                EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_PERMISSION);
                continue;
            }
            ASSERT_NO_FATAL_FAILURE(clientExchange(c));
            // The same text is expected in OpensslVerifiesEveryKeyType, so its absence here shows
            // that no certificate reached the server.
            EXPECT_EQ(c.peer.output.find("Client certificate"), std::string::npos) << c.peer.output;
            EXPECT_FALSE(tuzTlsClientCertificateQueuedV1(c.session));
        }
}

TEST(ClientAuthPeers, ServerAskingForNothing)
{
    for (const Version &v : kVersions)
        for (bool require : {false, true}) {
            SCOPED_TRACE(std::string(v.option) + (require ? " required" : " optional"));
            Connection c(newAuthClient({"client-ed25519"}, require), tuzTlsClientDrive);
            // Without a verify option s_server sends no certificate request. It would accept the
            // client, so in the required case the refusal and alert 40 come from our side.
            ASSERT_NO_FATAL_FAILURE(startServer(c, {v.option}));
            if (require) {
                EXPECT_EQ(failureWithAlert(c, 40), "TLS server did not request a compatible local certificate");
                continue;
            }
            ASSERT_NO_FATAL_FAILURE(clientExchange(c));
            EXPECT_FALSE(tuzTlsClientCertificateQueuedV1(c.session));
        }
}

// A chain of about 45000 bytes: the client flight goes out in records of
// 16384 bytes of plaintext, sealed in TLS 1.3, plain in TLS 1.2 ahead of
// the change of cipher.
TEST(ClientAuthPeers, LargeChainSpansRecords)
{
    std::vector<std::string> names = {"client-behind"};
    // resize keeps the leaf and appends 89 copies of the intermediate: 90 certificates of roughly
    // 500 bytes make the 45000.
    names.resize(90, "authinter");
    for (const Version &v : kVersions) {
        SCOPED_TRACE(v.option);
        // The count limit of 100 leaves room for the 90 certificates; the zeros keep the default
        // byte limits, which the chain must fit.
        Connection c(newAuthClient(names, true, {100, 0, 0}), tuzTlsClientDrive);
        ASSERT_NO_FATAL_FAILURE(startServer(c, {v.option, "-Verify", "1", "-CAfile", authPki().path("authroot.pem")}));
        ASSERT_NO_FATAL_FAILURE(clientExchange(c));
        EXPECT_NE(c.peer.output.find("Client certificate"), std::string::npos) << c.peer.output;
        // TLS 1.3 adds one content type byte and a 16-byte tag to a full record: 16384 + 1 + 16 =
        // 16401. Exact equality also proves that at least one record was filled completely.
        EXPECT_EQ(c.maxSent, v.version == XTLS_VERSION_1_3 ? 16384u + 1 + 16 : 16384u);
    }
}

// The copy of a TLS 1.2 handshake a CertificateVerify signs stays within
// MaxTranscriptBytes: past it the handshake fails before anything is
// signed.
TEST(ClientAuthPeers, Tls12SigningTranscriptLimit)
{
    // 900 bytes is less than the handshake messages up to CertificateVerify take, as they include
    // the server's certificate chain and our own.
    Connection c(newAuthClient({"client-p256"}, true, {0, 0, 900}), tuzTlsClientDrive);
    ASSERT_NO_FATAL_FAILURE(startServer(c, {"-tls1_2", "-Verify", "1", "-CAfile", authPki().path("authroot.pem")}));
    // Alert 80 is internal_error: the limit is a local one, and the server did nothing wrong.
    EXPECT_EQ(failureWithAlert(c, 80), "TLS 1.2 client signing transcript exceeds its limit");
    EXPECT_FALSE(tuzTlsClientCertificateQueuedV1(c.session));
}

TEST(ClientAuthPeers, PythonCertRequired)
{
    // Rows 0, 4 and 5: RSA, Ed25519 and the chain with an intermediate.
    for (const Version &v : kVersions)
        for (const Chain &k : {kChains[0], kChains[4], kChains[5]}) {
            SCOPED_TRACE(std::string(v.python) + " " + k.label);
            Connection c(newAuthClient(k.names, true), tuzTlsClientDrive);
            c.peer.start({NUVO_PYTHON, std::string(NUVO_SOURCE_DIR) + "/tests/tuz/tls/client_auth_peer.py",
                          pki().path("p256.pem"), pki().path("p256.key"), authPki().path("authroot.pem"), v.python});
            uint16_t port = peerPort(c, "PORT");
            ASSERT_NE(port, 0);
            c.dial(port);
            // Waiting for failure as well ends the loop early on a broken handshake; the state
            // check that follows then tells the two outcomes apart and prints the error.
            ASSERT_TRUE(c.runUntil([&] { return clientSettled(c) || c.failed; })) << c.peer.output;
            ASSERT_EQ(tuzTlsSessionState(c.session), XTLS_STATE_READY) << errorText();
            size_t written = 0;
            ASSERT_EQ(tuzTlsSessionWrite(c.session, "ping\n", 5, &written), XTLS_OK);
            ASSERT_TRUE(c.runUntil([&] { return c.received == "ping\n" || c.failed; })) << c.peer.output;
            // The script reports what it saw from its side, for example "PEER TLSv1.3 client-rsa",
            // which confirms both the negotiated version and the leaf it received.
            EXPECT_NE(c.peer.output.find("PEER TLSv" + std::string(v.python) + " " + k.names[0]), std::string::npos)
                << c.peer.output;
        }
}

TEST(ClientAuthPeers, GnutlsRequireClientCert)
{
    for (const Version &v : kVersions)
        for (const Chain &k : {kChains[2], kChains[1], kChains[5]}) {
            SCOPED_TRACE(std::string(v.gnutls) + " " + k.label);
            uint16_t port = 0;
            // gnutls-serv is given its port as a number, so a listener is opened to obtain a free
            // one and closed at once, since the server could not bind the port while it was held.
            close(listenLoopback(&port));
            Connection c(newAuthClient(k.names, true), tuzTlsClientDrive);
            c.peer.start({"gnutls-serv", "--echo", "--require-client-cert", "--verify-client-cert", "--port",
                          std::to_string(port), "--priority", v.gnutls, "--x509cafile",
                          authPki().path("authroot.pem"), "--x509certfile", pki().path("p256.pem"), "--x509keyfile",
                          pki().path("p256.key")});
            // Dialling has to wait for the ready line, because the port was known before the
            // server began listening on it. The end of its output also stops the wait.
            ASSERT_TRUE(c.runUntil([&] {
                return c.peer.output.find(gnutlsServReady(port)) != std::string::npos || c.peer.outputEnded;
            })) << c.peer.output;
            c.dial(port);
            ASSERT_TRUE(c.runUntil([&] { return clientSettled(c) || c.failed; })) << c.peer.output;
            ASSERT_EQ(tuzTlsSessionState(c.session), XTLS_STATE_READY) << errorText() << c.peer.output;
            size_t written = 0;
            ASSERT_EQ(tuzTlsSessionWrite(c.session, "echo me\n", 8, &written), XTLS_OK);
            // Searches within the received bytes instead of comparing them whole, so extra output
            // around the echoed text does not matter.
            ASSERT_TRUE(c.runUntil([&] { return c.received.find("echo me") != std::string::npos || c.failed; }))
                << c.peer.output;
            EXPECT_TRUE(tuzTlsClientCertificateQueuedV1(c.session));
        }
}

}  // namespace
