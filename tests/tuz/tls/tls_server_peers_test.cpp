// The TLS 1.3 server against real clients over loopback sockets: openssl
// s_client with every suite, group and identity type (a group offered
// without a share gives a HelloRetryRequest), SNI with a selector that picks
// a second identity and a cookie, ALPN in server order and required, data
// above one record in both directions, close_notify from either side and a
// KeyUpdate the client asks to have answered; python's ssl module and
// gnutls-cli echo 4 MiB each, checked byte for byte.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/server_internal.h"
#include "tls/session_internal.h"
#include "tuz/tls/server_harness.h"

namespace {

using namespace server_harness;

xtlsserverconfig configFor(xtlsidentity *identity)
{
    xtlsserverconfig config;
    tuzTlsServerConfigInit(&config);
    config.Identity = identity;
    return config;
}

std::vector<std::string> sClient(uint16_t port, const std::vector<std::string> &extra)
{
    return sClientWith(port, {"-tls1_3"}, extra);
}

struct HandshakeCase {
    const char *identity;
    const char *suite;
    xtlscipher cipher;
    const char *groups;
    const char *tempKey; // s_client's "Server Temp Key" line
    bool retry;          // the server prefers its first group over a ready share
};

TEST(TlsServerPeers, OpensslEverySuiteGroupAndIdentity)
{
    const HandshakeCase cases[] = {
        {"rsa", "TLS_AES_128_GCM_SHA256", XTLS_AES_128_GCM_SHA256, "X25519", "X25519", false},
        {"pss", "TLS_AES_256_GCM_SHA384", XTLS_AES_256_GCM_SHA384, "P-256", "ECDH, prime256v1", false},
        {"p256", "TLS_CHACHA20_POLY1305_SHA256", XTLS_CHACHA20_POLY1305_SHA256, "P-384", "ECDH, secp384r1", false},
        {"p384", "TLS_AES_128_GCM_SHA256", XTLS_AES_128_GCM_SHA256, "X448", "X448", false},
        {"ed25519", "TLS_AES_256_GCM_SHA384", XTLS_AES_256_GCM_SHA384, "X25519", "X25519", false},
        // P-256 comes with a share, X25519 (the server's first group) without.
        {"p256", "TLS_AES_128_GCM_SHA256", XTLS_AES_128_GCM_SHA256, "P-256:X25519", "X25519", true},
    };
    int n = 0;
    for (const HandshakeCase &k : cases) {
        SCOPED_TRACE(std::string(k.identity) + " " + k.suite + " " + k.groups);
        xtlsserverconfig config = configFor(identities()[k.identity]);
        xtlspolicy policy;
        tuzTlsPolicyInit(&policy);
        policy.KeySharePolicy = k.retry ? XTLS_KEY_SHARE_PREFER_GROUP : XTLS_KEY_SHARE_PREFER_READY;
        xtlscontextconfig cc;
        tuzTlsContextConfigInit(&cc);
        cc.Policy = &policy;
        xtlscontext *context = tuzTlsContextCreate(&cc);
        config.Context = context;
        Connection c(config);
        tuzTlsContextRelease(context);
        c.start(sClient(c.port, {"-ciphersuites", k.suite, "-groups", k.groups, "-msg"}));
        pingAndSettle(c, "ping " + std::to_string(++n) + "\n");
        EXPECT_EQ(tuzTlsSessionVersion(c.session), XTLS_VERSION_1_3);
        EXPECT_EQ(tuzTlsSessionCipher(c.session), k.cipher);
        EXPECT_NE(c.peer.output.find(std::string("Cipher is ") + k.suite), std::string::npos) << c.peer.output;
        EXPECT_NE(c.peer.output.find(std::string("Server Temp Key: ") + k.tempKey), std::string::npos);
        // A retry shows as a second ServerHello and a second ClientHello.
        EXPECT_EQ(count(c.peer.output, ", ServerHello"), k.retry ? 2u : 1u) << c.peer.output;
        EXPECT_EQ(count(c.peer.output, ", ClientHello"), k.retry ? 2u : 1u);
    }
}

struct Sni {
    xtlsidentity *second;
    int calls = 0;
};

bool selectBySni(const xtlsserverrequest *request, xtlsserverchoice *choice, void *context)
{
    auto *sni = static_cast<Sni *>(context);
    ++sni->calls;
    if (std::string(request->ServerName.Data, request->ServerName.Size) == "second.test") {
        choice->Cookie = 42;
        return tuzTlsServerChoiceSetIdentityV1(choice, sni->second);
    }
    return true;
}

TEST(TlsServerPeers, SelectorPicksIdentityAndCookieBySni)
{
    Sni sni{identities()["p256b"]};
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "with SNI" : "without SNI");
        xtlsserverconfig config = configFor(identities()["p256"]);
        config.Select = selectBySni;
        config.SelectContext = &sni;
        Connection c(config);
        std::vector<std::string> extra{"-noservername"};
        if (named)
            extra = {"-servername", "second.test"};
        c.start(sClient(c.port, extra));
        pingAndSettle(c, "sni\n");
        xstrview name{nullptr, 0};
        uint64_t cookie = 7;
        EXPECT_EQ(tuzTlsServerName(c.session, &name), named);
        EXPECT_TRUE(tuzTlsServerCookie(c.session, &cookie));
        EXPECT_EQ(cookie, named ? 42u : 0u);
        if (named) {
            EXPECT_EQ(std::string(name.Data, name.Size), "second.test");
        }
        EXPECT_NE(c.peer.output.find(named ? "CN = second.test" : "CN = p256.test"), std::string::npos);
        EXPECT_FALSE(tuzTlsServerResumed(c.session));
    }
    EXPECT_EQ(sni.calls, 2);
}

TEST(TlsServerPeers, AlpnInServerOrderAndRequired)
{
    const xstrview protocols[] = {{"h2", 2}, {"http/1.1", 8}};
    struct Case {
        const char *offer;
        bool require;
        const char *chosen; // null: the handshake fails
    } cases[] = {
        {"http/1.1,h2", false, "h2"},
        {"http/1.1", true, "http/1.1"},
        {"spdy/1", false, nullptr},
        {"spdy/1", true, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.offer) + (k.require ? " required" : ""));
        xtlsserverconfig config = configFor(identities()["ed25519"]);
        config.Protocols = protocols;
        config.ProtocolCount = 2;
        config.RequireProtocol = k.require;
        Connection c(config);
        c.start(sClient(c.port, {"-alpn", k.offer}));
        if (!k.require || k.chosen) {
            pingAndSettle(c, "alpn\n");
            xbytesview chosen{nullptr, 0};
            EXPECT_EQ(tuzTlsSessionProtocol(c.session, &chosen), k.chosen != nullptr);
            std::string want = k.chosen ? k.chosen : "";
            EXPECT_EQ(std::string((const char *)chosen.Data, chosen.Size), want);
            if (k.chosen) {
                EXPECT_NE(c.peer.output.find(std::string("ALPN protocol: ") + k.chosen), std::string::npos);
            } else {
                EXPECT_NE(c.peer.output.find("No ALPN negotiated"), std::string::npos);
            }
            continue;
        }
        ASSERT_TRUE(c.runUntil([&] { return c.failed && c.peer.outputEnded; })) << c.peer.output;
        EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "TLS server requires an ALPN protocol");
        EXPECT_NE(c.peer.output.find("handshake failure"), std::string::npos) << c.peer.output;
        tuzClearError();
    }
}

TEST(TlsServerPeers, LargeDataKeyUpdateAndServerClose)
{
    Connection c(configFor(identities()["p256"]));
    // The message trace goes to a file: on standard output it would cut
    // through the echoed data.
    TempDir dir("tuz_tls_server_msg");
    std::string trace = (dir.path / "msg").string();
    c.start(sClient(c.port, {"-msg", "-msgfile", trace}));
    // Well above one record each way; hex lines never start a command.
    std::string big = payload(100000, 1);
    c.write(big);
    ASSERT_TRUE(c.runUntil([&] { return c.peer.output.find(big) != std::string::npos || c.failed; }));
    ASSERT_FALSE(c.failed) << errorText();
    EXPECT_EQ(c.received, big);
    EXPECT_EQ(c.maxSent, 16384u + 17u); // full records, sealed
    // K asks for a KeyUpdate and one back; data after it uses the new keys.
    // s_client drops the rest of what it read with the command, so the data
    // follows once the server has taken the client's new key.
    const tuz::tls::ServerState *state = tuz::tls::serverState(c.session);
    std::string before((const char *)state->ClientTrafficSecret, state->HashSize);
    c.write("K\n");
    ASSERT_TRUE(c.runUntil([&] {
        return std::string((const char *)state->ClientTrafficSecret, state->HashSize) != before || c.failed;
    }));
    c.write("after the update\n");
    ASSERT_TRUE(c.runUntil([&] {
        return c.peer.output.find("after the update") != std::string::npos || c.failed;
    }));
    ASSERT_FALSE(c.failed) << errorText();
    // One KeyUpdate each way.
    EXPECT_EQ(count(slurp(trace), "KeyUpdate"), 2u);
    // Now the server closes first.
    EXPECT_EQ(tuzTlsSessionClose(c.session), XTLS_OK);
    c.flushSend();
    ASSERT_TRUE(c.runUntil([&] { return c.peer.outputEnded; })) << c.peer.output;
    c.runUntil([&] { return tuzTlsSessionState(c.session) != XTLS_STATE_CLOSING; }, 10);
    EXPECT_EQ(tuzTlsSessionState(c.session), XTLS_STATE_CLOSED) << errorText();
}

void echoFourMebibytes(Connection &c)
{
    std::string data = payload(4 << 20, 7);
    c.write(data);
    // Searched only once enough arrived: the output grows in small pieces.
    ASSERT_TRUE(c.runUntil(
        [&] { return (c.peer.output.size() >= data.size() && c.peer.output.find(data) != std::string::npos) || c.failed; },
        120));
    ASSERT_FALSE(c.failed) << errorText();
    EXPECT_EQ(c.received.size(), data.size());
    EXPECT_TRUE(c.received == data);
    c.peer.closeInput();
    ASSERT_TRUE(c.runUntil([&] { return c.peer.outputEnded; }));
    c.runUntil([&] { return tuzTlsSessionState(c.session) == XTLS_STATE_CLOSED || c.failed; }, 10);
    EXPECT_EQ(tuzTlsSessionState(c.session), XTLS_STATE_CLOSED) << errorText();
}

TEST(TlsServerPeers, PythonEchoesFourMebibytes)
{
    Connection c(configFor(identities()["rsa"]));
    c.start({NUVO_PYTHON, std::string(NUVO_SOURCE_DIR) + "/tests/tuz/tls/server_peers.py", "relay",
             std::to_string(c.port), "python.test"},
            true);
    echoFourMebibytes(c);
    EXPECT_EQ(c.peer.wait(), 0);
    EXPECT_EQ(c.maxRecord, 16384u + 17u); // python writes full records
    EXPECT_EQ(c.maxSent, 16384u + 17u);
    xstrview name;
    ASSERT_TRUE(tuzTlsServerName(c.session, &name));
    EXPECT_EQ(std::string(name.Data, name.Size), "python.test");
}

TEST(TlsServerPeers, GnutlsEchoesFourMebibytes)
{
    Connection c(configFor(identities()["ed25519"]));
    c.start({"gnutls-cli", "--insecure", "--port", std::to_string(c.port),
             "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3", "127.0.0.1"},
            true);
    echoFourMebibytes(c);
}

}  // namespace
