// The TLS 1.3 client against our own server in memory: every suite, group
// (the client's first share is X25519, so the others cost a retry) and
// server key type, ALPN, SNI and an IP literal, an untrusted server, a
// server KeyUpdate, a server writing faster than the application reads, and
// the close from both sides.
#include <tuz/crypto.h>
#include <tuz/error.h>
#include <tuz/tls.h>
#include <tuz/x509.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tls/client_internal.h"
#include "tls/session_internal.h"
#include "tuz/tls/client_harness.h"
#include "tuz/tls/client_pki.h"

namespace {

using namespace tuz::tls;
using client_harness::Pair;
using client_harness::transfer;
using client_pki::Bytes;
using client_pki::pki;

// Runs a client and a server session in one process and checks what the client ends up with. A
// test fills a server config and a ClientSetup, builds a Pair from them and calls pump, which
// moves bytes between the sides and returns false once the handshake has failed. After a success,
// relay sends application data through the same pump. After a client failure, deliverAlert carries
// the remaining bytes across. Certificates and the verifier come from the shared pki, and the
// library's error state supplies the text for failed assertions.
std::string errorMessage()
{
    const xerror *e = tuzGetError();
    return e ? tuzErrorMessage(e) : "";
}

// `text` from one side to the other, through the pair's pump.
std::string relay(Pair &p, xtlssession *from, xtlssession *to, const std::string &text)
{
    // The receiver should hold no unread plaintext at this point: whatever is buffered after the
    // pump gets read, so leftovers would come first in the result. The text must also fit in one
    // write, because a partial write is not continued.
    size_t written = 0;
    EXPECT_EQ(tuzTlsSessionWrite(from, text.data(), text.size(), &written), XTLS_OK);
    EXPECT_EQ(written, text.size());
    EXPECT_TRUE(p.pump()) << errorMessage();
    std::string got(tuzTlsSessionPlainSize(to), '\0');
    size_t n = 0;
    // If nothing arrived the read is skipped and n stays 0, so the caller's comparison with its
    // text is what fails.
    if (!got.empty()) {
        EXPECT_EQ(tuzTlsSessionRead(to, got.data(), got.size(), &n), XTLS_OK);
    }
    got.resize(n);
    return got;
}

// After one side failed: its alert reaches the other, which reads it.
void deliverAlert(Pair &p)
{
    transfer(p.client, p.server);
    // Moving the bytes is not enough, since the server learns of the alert when it processes them.
    // The result is not looked at because callers ask for the peer alert instead, and the error
    // state is cleared afterwards.
    tuzTlsServerDrive(p.server);
    tuzClearError();
}

// Keeps a client config together with the protocol list it points into. The names are views of the
// caller's strings, so those must stay alive while the config is in use, as literals do. A copy of
// this struct would still have config.Protocols pointing into the first one's vector.
struct ClientSetup {
    xtlsclientconfig config;
    std::vector<xstrview> protocols;
    explicit ClientSetup(const char *serverName = "server.test", const char *verifyName = "")
    {
        tuzTlsClientConfigInit(&config);
        config.ServerName = {serverName, strlen(serverName)};
        config.VerifyName = {verifyName, strlen(verifyName)};
        config.Verifier = pki().verifier;
    }
    void offer(std::initializer_list<const char *> names)
    {
        for (const char *n : names)
            protocols.push_back({n, strlen(n)});
        // Pointer and count are set after the last push_back, because a growing vector can move
        // its elements and leave an earlier pointer dangling.
        config.Protocols = protocols.data();
        config.ProtocolCount = protocols.size();
    }
};

// A TLS 1.3 server context limited to one suite and one group.
xtlscontext *serverContext(xtlscipher cipher, uint16_t group)
{
    xtlspolicy policy;
    tuzTlsPolicyInit(&policy);
    xtlsversion versions[] = {XTLS_VERSION_1_3};
    xtlscipher ciphers[] = {cipher};
    uint16_t groups[] = {group};
    policy.Versions = versions;
    policy.VersionCount = 1;
    std::vector<xtlssignature> signatures;
    // Validation refuses a signature that no enabled version can use, so the default list would
    // not pass with TLS 1.3 alone. Schemes that end before 1.3 are dropped, such as 0x0401.
    for (size_t i = 0; i < policy.SignatureCount; ++i) {
        const xtlssignatureinfo *info = tuzTlsSignatureInfo(policy.Signatures[i]);
        if (info && info->Maximum >= XTLS_VERSION_1_3)
            signatures.push_back(policy.Signatures[i]);
    }
    policy.Signatures = signatures.data();
    policy.SignatureCount = signatures.size();
    policy.Ciphers = ciphers;
    policy.CipherCount = 1;
    policy.Groups = groups;
    policy.GroupCount = 1;
    xtlscontextconfig config;
    tuzTlsContextConfigInit(&config);
    config.Policy = &policy;
    // The arrays behind the policy are locals that end with this function, so returning the
    // context works only because create copies them. The caller owns one reference and has to
    // release it.
    xtlscontext *context = tuzTlsContextCreate(&config);
    EXPECT_NE(context, nullptr) << errorMessage();
    return context;
}

TEST(Client, EverySuiteGroupAndKeyTypeAgainstOurServer)
{
    const xtlscipher suites[] = {XTLS_AES_128_GCM_SHA256, XTLS_AES_256_GCM_SHA384, XTLS_CHACHA20_POLY1305_SHA256};
    const uint16_t groups[] = {XTLS_GROUP_X25519, XTLS_GROUP_SECP256R1, XTLS_GROUP_SECP384R1, XTLS_GROUP_X448};
    const char *keys[] = {"rsa", "pss", "p256", "p384", "ed25519"};
    for (xtlscipher suite : suites)
        for (uint16_t group : groups)
            for (const char *key : keys) {
                // With every group available the loops make 3 * 4 * 5 = 60 handshakes; an
                // unavailable group takes away 15.
                if (!tuzTlsGroupAvailable(group))
                    continue;
                SCOPED_TRACE(std::to_string(suite) + " " + std::to_string(group) + " " + key);
                xtlscontext *context = serverContext(suite, group);
                xtlsserverconfig s;
                tuzTlsServerConfigInit(&s);
                s.Context = context;
                s.Identity = pki().identity(key);
                ClientSetup c;
                Pair p(c.config, s);
                // The test's own reference goes before pump runs, so the handshake relies on the
                // reference held by the server side.
                tuzTlsContextRelease(context);
                ASSERT_TRUE(p.pump()) << errorMessage();
                ASSERT_TRUE(p.ready());
                EXPECT_EQ(tuzTlsSessionCipher(p.client), suite);
                const ClientState *state = clientState(p.client);
                EXPECT_EQ(state->Retried, group != XTLS_GROUP_X25519);
                EXPECT_EQ(state->Group, group);
                // The leaf and its fingerprint for tickets.
                Bytes der = pki().file(std::string(key) + ".der");
                ASSERT_EQ(tuzTlsClientCertificateCount(p.client), 1u);
                uint8_t hash[32];
                // Hashes the certificate from disk rather than the one received, so a match ties
                // LeafHash to the exact DER bytes of the chosen identity.
                tuzSha256(der.data(), der.size(), hash);
                EXPECT_EQ(memcmp(hash, state->LeafHash, 32), 0);
                EXPECT_TRUE(state->ResumptionReady);
                EXPECT_EQ(relay(p, p.client, p.server, "ping"), "ping");
                EXPECT_EQ(relay(p, p.server, p.client, "pong"), "pong");
            }
}

bool selectByName(const xtlsserverrequest *request, xtlsserverchoice *choice, void *)
{
    std::string name(request->ServerName.Data ? request->ServerName.Data : "", request->ServerName.Size);
    // Any name but second.test gets p256, the empty one too. The server therefore never refuses a
    // name itself, which leaves the mismatch case below to the client.
    choice->Identity = pki().identity(name == "second.test" ? "second" : "p256");
    return true;
}

TEST(Client, AlpnSniAndIpLiteral)
{
    xtlsserverconfig s;
    tuzTlsServerConfigInit(&s);
    s.Select = selectByName;
    // The config points at this array, so it must outlive the pairs below. The server lists h2
    // first, but the client does not offer it, which leaves http/1.1 as the one common protocol.
    xstrview serverProtocols[] = {{"h2", 2}, {"http/1.1", 8}};
    s.Protocols = serverProtocols;
    s.ProtocolCount = 2;
    {
        SCOPED_TRACE("ALPN and the default certificate");
        ClientSetup c;
        c.offer({"http/1.1", "x-other"});
        Pair p(c.config, s);
        ASSERT_TRUE(p.pump()) << errorMessage();
        ASSERT_TRUE(p.ready());
        xbytesview protocol{};
        ASSERT_TRUE(tuzTlsSessionProtocol(p.client, &protocol));
        EXPECT_EQ(std::string((const char *)protocol.Data, protocol.Size), "http/1.1");
    }
    {
        SCOPED_TRACE("SNI chooses the second certificate");
        ClientSetup c("second.test");
        Pair p(c.config, s);
        ASSERT_TRUE(p.pump()) << errorMessage();
        ASSERT_TRUE(p.ready());
        Bytes der = pki().file("second.der");
        const xx509cert *leaf = tuzTlsClientCertificate(p.client, 0);
        ASSERT_NE(leaf, nullptr);
        // The finished handshake shows that the name verified; the raw DER shows which certificate
        // was sent.
        EXPECT_EQ(Bytes(leaf->Raw.Data, leaf->Raw.Data + leaf->Raw.Size), der);
    }
    {
        SCOPED_TRACE("an IP literal: no SNI, the address verified");
        // SNI carries host names only, so the address goes in VerifyName and ServerName stays
        // empty. The server then has no name to report, and selectByName falls back to p256.
        ClientSetup c("", "127.0.0.1");
        Pair p(c.config, s);
        ASSERT_TRUE(p.pump()) << errorMessage();
        ASSERT_TRUE(p.ready());
        xstrview name{};
        EXPECT_FALSE(tuzTlsServerName(p.server, &name));
    }
    {
        SCOPED_TRACE("a name the certificate does not carry");
        ClientSetup c("elsewhere.test");
        Pair p(c.config, s);
        EXPECT_FALSE(p.pump());
        EXPECT_EQ(p.clientResult, XTLS_ERROR);
        deliverAlert(p);
        xtlsalertlevel level;
        uint8_t alert = 0;
        ASSERT_TRUE(tuzTlsSessionPeerAlert(p.server, &level, &alert));
        // The issuer is trusted here and only the name is wrong, hence bad_certificate and not the
        // unknown_ca of the next test.
        EXPECT_EQ(alert, XTLS_ALERT_BAD_CERTIFICATE);
    }
}

TEST(Client, UntrustedServerIsToldUnknownCa)
{
    xtlsserverconfig s;
    tuzTlsServerConfigInit(&s);
    s.Identity = pki().identity("untrusted");
    ClientSetup c;
    Pair p(c.config, s);
    EXPECT_FALSE(p.pump());
    EXPECT_EQ(tuzTlsSessionState(p.client), XTLS_STATE_FAILED);
    deliverAlert(p);
    xtlsalertlevel level;
    uint8_t alert = 0;
    ASSERT_TRUE(tuzTlsSessionPeerAlert(p.server, &level, &alert));
    EXPECT_EQ(alert, XTLS_ALERT_UNKNOWN_CA);
    // A chain that failed verification is not exposed, so the count is 0 although the server sent
    // its certificate.
    EXPECT_EQ(tuzTlsClientCertificateCount(p.client), 0u);
}

TEST(Client, ServerKeyUpdateAndCloseFromBothSides)
{
    xtlsserverconfig s;
    tuzTlsServerConfigInit(&s);
    s.Identity = pki().identity("ed25519");
    ClientSetup c;
    Pair p(c.config, s);
    ASSERT_TRUE(p.pump()) << errorMessage();
    ASSERT_TRUE(p.ready());
    for (xtlskeyupdate request : {XTLS_KEY_UPDATE_NOT_REQUESTED, XTLS_KEY_UPDATE_REQUESTED}) {
        // The first form changes only the server's sending keys; the second also obliges the
        // client to update its own before it sends again. "after" tests the server's new keys, and
        // "back" in the second round tests the client's.
        ASSERT_EQ(tuzTlsServerKeyUpdate(p.server, request), XTLS_OK) << errorMessage();
        EXPECT_EQ(relay(p, p.server, p.client, "after"), "after");
        EXPECT_EQ(relay(p, p.client, p.server, "back"), "back");
    }
    // The client's close_notify ends its direction only: the server still
    // answers, then closes its own.
    ASSERT_EQ(tuzTlsSessionClose(p.client), XTLS_OK);
    p.pump();
    EXPECT_EQ(tuzTlsSessionState(p.client), XTLS_STATE_CLOSING);
    EXPECT_EQ(tuzTlsSessionState(p.server), XTLS_STATE_READY);
    size_t written = 0;
    ASSERT_EQ(tuzTlsSessionWrite(p.server, "last", 4, &written), XTLS_OK);
    // Closing before the pump puts the data and the close_notify in flight together. The client
    // must still hand out "last" although the close arrived right behind it.
    ASSERT_EQ(tuzTlsSessionClose(p.server), XTLS_OK);
    p.pump();
    uint8_t got[8];
    size_t n = 0;
    ASSERT_EQ(tuzTlsSessionRead(p.client, got, sizeof got, &n), XTLS_OK);
    EXPECT_EQ(std::string((const char *)got, n), "last");
    EXPECT_EQ(tuzTlsSessionState(p.client), XTLS_STATE_CLOSED);
    EXPECT_EQ(tuzTlsSessionState(p.server), XTLS_STATE_CLOSED);
    EXPECT_EQ(tuzTlsClientDrive(p.client), XTLS_CLOSED);
}

TEST(Client, FastServerCannotGrowPlaintextPastItsLimit)
{
    xtlscontextconfig cc;
    tuzTlsContextConfigInit(&cc);
    // Room for two full records of 16384 bytes. Only the client gets this context, so the server
    // is free to run ahead.
    cc.Limits.PlainLimit = 32768;
    xtlscontext *context = tuzTlsContextCreate(&cc);
    xtlsserverconfig s;
    tuzTlsServerConfigInit(&s);
    s.Identity = pki().identity("p256");
    ClientSetup c;
    c.config.Context = context;
    Pair p(c.config, s);
    tuzTlsContextRelease(context);
    ASSERT_TRUE(p.pump()) << errorMessage();
    ASSERT_TRUE(p.ready());
    std::string data(1 << 20, 'x');
    // A repeating alphabet exposes lost or swapped pieces: 16384 % 26 is 4, so one missing full
    // record shifts the letters after it by four.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (char)('a' + i % 26);
    std::string got;
    size_t sent = 0;
    // At 5000 bytes a read, 1048576 bytes take at least 210 rounds. The cap turns a stalled
    // transfer into a failed comparison instead of an endless loop.
    for (int round = 0; round < 10000 && got.size() < data.size(); ++round) {
        size_t written = 0;
        // A write may take part of the data or be refused. Only accepted bytes advance sent, so
        // the rest is offered again next round.
        if (sent < data.size() &&
            tuzTlsSessionWrite(p.server, data.data() + sent, data.size() - sent, &written) == XTLS_OK)
            sent += written;
        p.pump();
        // Checked between pump and read, when the buffer is at its fullest.
        ASSERT_LE(tuzTlsSessionPlainSize(p.client), 32768u);
        // The application reads only a little at a time.
        char buf[5000];
        size_t n = 0;
        if (tuzTlsSessionRead(p.client, buf, sizeof buf, &n) == XTLS_OK)
            got.append(buf, n);
        tuzClearError();
    }
    EXPECT_EQ(got, data);
}

}  // namespace
