// The TLS 1.2 server against real clients over loopback sockets: openssl
// s_client -tls1_2 with each of the six suites, a matching identity of every
// key type and each group, with data both ways; s_client offering TLS 1.3
// to a server whose policy stops at TLS 1.2; the downgrade value a TLS
// 1.3-capable server writes; s_client's renegotiation refused with a fatal
// alert; python's ssl module and gnutls-cli limited to TLS 1.2.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "tuz/tls/server_harness.h"

namespace {

using namespace server_harness;

xtlscontext *contextFor(std::vector<xtlsversion> versions)
{
    xtlspolicy policy;
    tuzTlsPolicyInit(&policy);
    // The default suites, without those of versions left out.
    std::vector<xtlscipher> ciphers;
    for (size_t i = 0; i < policy.CipherCount; ++i)
        for (xtlsversion v : versions)
            if (tuzTlsCipherInfo(policy.Ciphers[i])->Version == v)
                ciphers.push_back(policy.Ciphers[i]);
    policy.Ciphers = ciphers.data();
    policy.CipherCount = ciphers.size();
    policy.Versions = versions.data();
    policy.VersionCount = versions.size();
    xtlscontextconfig cc;
    tuzTlsContextConfigInit(&cc);
    cc.Policy = &policy;
    xtlscontext *context = tuzTlsContextCreate(&cc);
    EXPECT_NE(context, nullptr) << errorText();
    return context;
}

// A server session of `identity` under a policy with `versions`.
xtlsserverconfig configFor(xtlsidentity *identity, xtlscontext *context)
{
    xtlsserverconfig config;
    tuzTlsServerConfigInit(&config);
    config.Identity = identity;
    config.Context = context;
    return config;
}

std::vector<std::string> sClient(uint16_t port, const std::vector<std::string> &extra)
{
    return sClientWith(port, {}, extra);
}

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

TEST(Tls12ServerPeers, OpensslEverySuiteGroupAndIdentity)
{
    struct Case {
        const char *identity;
        const char *suite;
        xtlscipher cipher;
        const char *groups;
        const char *tempKey; // s_client's "Server Temp Key" line
    } cases[] = {
        // An ECDSA certificate's curve must be among the client's groups too.
        {"p256", "ECDHE-ECDSA-AES128-GCM-SHA256", XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256, "X25519:P-256", "X25519"},
        {"p384", "ECDHE-ECDSA-AES256-GCM-SHA384", XTLS_ECDHE_ECDSA_AES_256_GCM_SHA384, "P-256:P-384",
         "ECDH, prime256v1"},
        {"ed25519", "ECDHE-ECDSA-CHACHA20-POLY1305", XTLS_ECDHE_ECDSA_CHACHA20_POLY1305_SHA256, "P-384",
         "ECDH, secp384r1"},
        {"rsa", "ECDHE-RSA-AES128-GCM-SHA256", XTLS_ECDHE_RSA_AES_128_GCM_SHA256, "X448", "X448"},
        {"pss", "ECDHE-RSA-AES256-GCM-SHA384", XTLS_ECDHE_RSA_AES_256_GCM_SHA384, "X25519", "X25519"},
        {"rsa", "ECDHE-RSA-CHACHA20-POLY1305", XTLS_ECDHE_RSA_CHACHA20_POLY1305_SHA256, "P-256",
         "ECDH, prime256v1"},
    };
    xtlscontext *context = contextFor({XTLS_VERSION_1_3, XTLS_VERSION_1_2});
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.identity) + " " + k.suite + " " + k.groups);
        Connection c(configFor(identities()[k.identity], context));
        c.start(sClient(c.port, {"-tls1_2", "-cipher", k.suite, "-groups", k.groups}));
        // Above one record each way, then a line to see the end.
        std::string big = payload(40000, (uint32_t)++n);
        c.write(big);
        ASSERT_TRUE(c.runUntil([&] { return has(c.peer.output, big) || c.failed; })) << c.peer.output;
        ASSERT_FALSE(c.failed) << errorText() << "\n" << c.peer.output.substr(0, 3000);
        EXPECT_TRUE(c.received == big);
        pingAndSettle(c, "ping " + std::to_string(n) + "\n");
        EXPECT_EQ(tuzTlsSessionVersion(c.session), XTLS_VERSION_1_2);
        EXPECT_EQ(tuzTlsSessionCipher(c.session), k.cipher);
        EXPECT_TRUE(has(c.peer.output, std::string("New, TLSv1.2, Cipher is ") + k.suite)) << c.peer.output;
        EXPECT_TRUE(has(c.peer.output, std::string("Server Temp Key: ") + k.tempKey)) << c.peer.output;
        EXPECT_TRUE(has(c.peer.output, "Extended master secret: yes")) << c.peer.output;
        EXPECT_TRUE(has(c.peer.output, "Secure Renegotiation IS supported")) << c.peer.output;
    }
    tuzTlsContextRelease(context);
}

// The server random as s_client -trace prints it, as plain lower-case hex.
std::string traceRandom(const std::string &output)
{
    size_t hello = output.find("ServerHello");
    size_t at = hello == std::string::npos ? hello : output.find("random_bytes", hello);
    if (at == std::string::npos)
        return {};
    size_t end = output.find("session_id", at);
    std::string hex;
    for (size_t i = output.find(':', at) + 1; i < end && i < output.size(); ++i)
        if (std::isxdigit((unsigned char)output[i]))
            hex += (char)std::tolower((unsigned char)output[i]);
    return hex;
}

TEST(Tls12ServerPeers, DowngradeValueOnlyFromATls13CapableServer)
{
    struct Case {
        const char *name;
        std::vector<xtlsversion> versions;
        std::vector<std::string> client;
        bool marked;
    } cases[] = {
        // A client that could speak TLS 1.3 accepts a TLS 1.2-only server
        // only when no downgrade value is present.
        {"TLS 1.2 server, client offers TLS 1.3", {XTLS_VERSION_1_2}, {"-trace"}, false},
        {"TLS 1.3 server, TLS 1.2 client", {XTLS_VERSION_1_3, XTLS_VERSION_1_2}, {"-tls1_2", "-trace"}, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        xtlscontext *context = contextFor(k.versions);
        Connection c(configFor(identities()["p256"], context));
        tuzTlsContextRelease(context);
        c.start(sClient(c.port, k.client));
        pingAndSettle(c, "downgrade\n");
        EXPECT_EQ(tuzTlsSessionVersion(c.session), XTLS_VERSION_1_2);
        std::string random = traceRandom(c.peer.output);
        ASSERT_GE(random.size(), 16u) << c.peer.output;
        EXPECT_EQ(random.substr(random.size() - 16) == "444f574e47524401", k.marked) << random;
    }
}

TEST(Tls12ServerPeers, RenegotiationIsDeclinedWithNoRenegotiation)
{
    xtlscontext *context = contextFor({XTLS_VERSION_1_2});
    Connection c(configFor(identities()["rsa"], context));
    tuzTlsContextRelease(context);
    c.start(sClient(c.port, {"-tls1_2", "-msg"}));
    c.write("before\n");
    ASSERT_TRUE(c.runUntil([&] { return has(c.peer.output, "before\n") || c.failed; })) << c.peer.output;
    // R asks s_client for a renegotiation: a new ClientHello, protected. We
    // decline with a warning; OpenSSL then gives up on the connection with
    // its own fatal alert, as it does for any refused renegotiation.
    c.write("R\n");
    ASSERT_TRUE(c.runUntil([&] { return c.failed && c.peer.outputEnded; })) << c.peer.output;
    EXPECT_TRUE(has(c.peer.output, "Alert [length 0002], warning no_renegotiation")) << c.peer.output;
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "TLS peer sent a fatal alert");
    tuzClearError();
    xtlsalertlevel level;
    uint8_t alert = 0;
    ASSERT_TRUE(tuzTlsSessionPeerAlert(c.session, &level, &alert));
    EXPECT_EQ(alert, XTLS_ALERT_HANDSHAKE_FAILURE);
}

TEST(Tls12ServerPeers, PythonAndGnutlsEchoOverTls12)
{
    std::string data = payload(1 << 20, 12);
    for (const char *client : {"python", "gnutls"}) {
        SCOPED_TRACE(client);
        Connection c(configFor(identities()[client[0] == 'p' ? "rsa" : "p256"], nullptr));
        if (client[0] == 'p')
            c.start({NUVO_PYTHON, std::string(NUVO_SOURCE_DIR) + "/tests/tuz/tls/server_peers.py", "relay12",
                     std::to_string(c.port)},
                    true);
        else
            c.start({"gnutls-cli", "--insecure", "--port", std::to_string(c.port), "--priority",
                     "NORMAL:-VERS-TLS1.3", "127.0.0.1"},
                    true);
        c.write(data);
        ASSERT_TRUE(c.runUntil([&] { return has(c.peer.output, data) || c.failed; }, 120));
        ASSERT_FALSE(c.failed) << errorText();
        EXPECT_TRUE(c.received == data);
        EXPECT_EQ(tuzTlsSessionVersion(c.session), XTLS_VERSION_1_2);
        if (client[0] == 'p') {
            EXPECT_EQ(c.peer.output.rfind("TLSv1.2 ECDHE-RSA-", 0), 0u) << c.peer.output.substr(0, 80);
        }
        c.peer.closeInput();
        ASSERT_TRUE(c.runUntil([&] { return c.peer.outputEnded; }));
        c.runUntil([&] { return tuzTlsSessionState(c.session) == XTLS_STATE_CLOSED || c.failed; }, 10);
        EXPECT_EQ(tuzTlsSessionState(c.session), XTLS_STATE_CLOSED) << errorText();
    }
}

}  // namespace
