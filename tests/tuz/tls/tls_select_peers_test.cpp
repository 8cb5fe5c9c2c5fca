// Selection against real clients. ClientHellos of openssl s_client, python3's
// ssl module and gnutls-cli (captured by hello_peers.py) go through version,
// cipher, signature and group selection under the default policy and
// narrowed ones, for a server holding a P-256 key; the same clients then
// complete a handshake with openssl s_server configured with the same
// preferences (server order, P-256 certificate) and must end up with what
// the selectors chose. openssl's server takes a client's ready share before
// asking for another, so it is compared with the PREFER_READY policy.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tls/tables_internal.h"
#include "tuz/tls/hello_fixtures.h"
#include "tuz/tls/peer_script.h"

namespace {

using namespace hello_fixtures;

const std::string kDir = std::string(NUVO_BINARY_DIR) + "/tls_select_peers";


struct Policy {
    std::vector<xtlsversion> versions;
    std::vector<xtlscipher> ciphers;
    std::vector<uint16_t> groups;
    std::vector<xtlssignature> signatures;
};

Policy defaults()
{
    const xtlspolicy &p = tuz::tls::defaultPolicy();
    return {{p.Versions, p.Versions + p.VersionCount},
            {p.Ciphers, p.Ciphers + p.CipherCount},
            {p.Groups, p.Groups + p.GroupCount},
            {p.Signatures, p.Signatures + p.SignatureCount}};
}

std::string opensslCipher(xtlscipher c)
{
    switch (c) {
    case 0xC02B: return "ECDHE-ECDSA-AES128-GCM-SHA256";
    case 0xC02F: return "ECDHE-RSA-AES128-GCM-SHA256";
    case 0xC02C: return "ECDHE-ECDSA-AES256-GCM-SHA384";
    case 0xC030: return "ECDHE-RSA-AES256-GCM-SHA384";
    case 0xCCA8: return "ECDHE-RSA-CHACHA20-POLY1305";
    case 0xCCA9: return "ECDHE-ECDSA-CHACHA20-POLY1305";
    }
    return tuzTlsCipherName(c);
}

std::string opensslGroup(uint16_t g)
{
    switch (g) {
    case 0x001D: return "X25519";
    case 0x001E: return "X448";
    case 0x0017: return "P-256";
    case 0x0018: return "P-384";
    }
    return "?";
}

std::string opensslScheme(xtlssignature s)
{
    switch (s) {
    case 0x0401: return "rsa_pkcs1_sha256";
    case 0x0501: return "rsa_pkcs1_sha384";
    case 0x0601: return "rsa_pkcs1_sha512";
    case 0x0403: return "ecdsa_secp256r1_sha256";
    case 0x0503: return "ecdsa_secp384r1_sha384";
    case 0x0603: return "ecdsa_secp521r1_sha512";
    case 0x0804: return "rsa_pss_rsae_sha256";
    case 0x0805: return "rsa_pss_rsae_sha384";
    case 0x0806: return "rsa_pss_rsae_sha512";
    case 0x0807: return "ed25519";
    case 0x0808: return "ed448";
    case 0x0809: return "rsa_pss_pss_sha256";
    case 0x080A: return "rsa_pss_pss_sha384";
    case 0x080B: return "rsa_pss_pss_sha512";
    }
    return "?";
}

template <typename T, typename F>
std::string joined(const std::vector<T> &values, F name, bool keep(T))
{
    std::string out;
    for (T v : values)
        if (keep(v))
            out += (out.empty() ? "" : ":") + name(v);
    return out;
}

// s_server options that give openssl the policy's preferences in its order.
std::string serverArgs(const Policy &p)
{
    std::string args = "-serverpref";
    bool has12 = false, has13 = false;
    for (xtlsversion v : p.versions)
        (v == XTLS_VERSION_1_3 ? has13 : has12) = true;
    if (!has12)
        args += " -tls1_3";
    if (!has13)
        args += " -tls1_2";
    std::string suites13 = joined<xtlscipher>(p.ciphers, opensslCipher,
                                              [](xtlscipher c) { return tuzTlsCipherInfo(c)->Version == 0x0304; });
    std::string suites12 = joined<xtlscipher>(p.ciphers, opensslCipher,
                                              [](xtlscipher c) { return tuzTlsCipherInfo(c)->Version == 0x0303; });
    if (!suites13.empty())
        args += " -ciphersuites " + suites13;
    if (!suites12.empty())
        args += " -cipher " + suites12;
    args += " -groups " + joined<uint16_t>(p.groups, opensslGroup, [](uint16_t) { return true; });
    args += " -sigalgs " + joined<xtlssignature>(p.signatures, opensslScheme, [](xtlssignature) { return true; });
    return args;
}

struct Choice {
    xtlsversion version = 0;
    xtlscipher cipher = 0;
    uint16_t group = 0;
    bool retry = false;
    xtlssignature scheme = 0;
};

// What our selectors pick for a server with a P-256 key.
Choice select(const Bytes &body, const Policy &p, xtlskeysharepolicy mode)
{
    Choice c;
    xtlsclienthello hello;
    EXPECT_TRUE(tuzTlsClientHelloParse(view(body), &hello));
    EXPECT_EQ(tuzTlsClientVersionSelect(&hello, p.versions.data(), p.versions.size(), &c.version), XTLS_ITEM_VALUE);
    EXPECT_EQ(tuzTlsCipherSelect(c.version, &hello.CipherSuites, XTLS_IDENTITY_ECDSA_P256, p.ciphers.data(),
                                 p.ciphers.size(), &c.cipher),
              XTLS_ITEM_VALUE);
    xtlsextension e;
    xtlsids schemes, groups;
    EXPECT_EQ(tuzTlsExtensionsFind(hello.Extensions, XTLS_EXTENSION_SIGNATURE_ALGORITHMS, &e), XTLS_ITEM_VALUE);
    EXPECT_TRUE(tuzTlsSignatures(e.Data, &schemes));
    EXPECT_EQ(tuzTlsSignatureSelect(c.version, &schemes, XTLS_IDENTITY_ECDSA_P256, p.signatures.data(),
                                    p.signatures.size(), &c.scheme),
              XTLS_ITEM_VALUE);
    EXPECT_EQ(tuzTlsExtensionsFind(hello.Extensions, XTLS_EXTENSION_SUPPORTED_GROUPS, &e), XTLS_ITEM_VALUE);
    EXPECT_TRUE(tuzTlsGroups(e.Data, &groups));
    if (c.version == XTLS_VERSION_1_3) {
        EXPECT_EQ(tuzTlsExtensionsFind(hello.Extensions, XTLS_EXTENSION_KEY_SHARE, &e), XTLS_ITEM_VALUE);
        xtlskeyshareselection s;
        EXPECT_EQ(tuzTlsKeyShareSelect(&groups, e.Data, p.groups.data(), p.groups.size(), mode, &s), XTLS_ITEM_VALUE);
        c.group = s.Share.Group;
        c.retry = s.Retry;
        if (!s.Retry) {
            EXPECT_EQ(s.Share.Key.Size, tuzTlsGroupInfo(s.Share.Group)->PublicSize);
        }
    } else {
        EXPECT_EQ(tuzTlsIdsSelect(&groups, p.groups.data(), p.groups.size(), &c.group), XTLS_ITEM_VALUE);
    }
    EXPECT_EQ(tuzGetError(), nullptr) << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
    return c;
}

struct Scenario {
    const char *name;
    std::string tool, args; // client
    Policy policy;
    Choice want;            // our selection under PREFER_READY
    bool compareSignature;  // python cannot tell the group or scheme
    bool compareGroup = true;
};

std::vector<Scenario> scenarios()
{
    Policy d = defaults();
    Policy groups384 = d;
    groups384.groups = {0x0018, 0x001E};
    Policy ciphers = d;
    ciphers.ciphers = {0x1302, 0x1303, 0xCCA9, 0xC02C};
    Policy only12 = d;
    only12.versions = {0x0303};
    Policy schemes = d;
    schemes.signatures = {0x0503, 0x0603, 0x0403};
    return {
        {"openssl 1.3 defaults", "openssl", "-tls1_3", d, {0x0304, 0x1301, 0x001D, false, 0x0403}, true},
        {"openssl ready share later in our order", "openssl", "-tls1_3 -groups P-256:X25519", d,
         {0x0304, 0x1301, 0x0017, false, 0x0403}, true},
        {"openssl needs a retry", "openssl", "-tls1_3", groups384, {0x0304, 0x1301, 0x0018, true, 0x0403}, true},
        {"openssl narrowed suites", "openssl", "-ciphersuites TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256",
         ciphers, {0x0304, 0x1303, 0x001D, false, 0x0403}, true},
        {"openssl 1.2 defaults", "openssl", "-tls1_2", d, {0x0303, 0xC02B, 0x001D, false, 0x0403}, true},
        {"openssl 1.2 narrowed", "openssl",
         "-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305 -groups P-384:P-256", d,
         {0x0303, 0xCCA9, 0x0017, false, 0x0403}, true},
        {"openssl against a 1.2-only policy", "openssl", "", only12, {0x0303, 0xC02B, 0x001D, false, 0x0403}, true},
        // 1.3 binds the curve: a P-256 key signs with 0x0403 wherever the
        // policy lists it.
        {"openssl narrowed schemes", "openssl", "-tls1_3", schemes, {0x0304, 0x1301, 0x001D, false, 0x0403}, true},
        {"openssl 1.3 client schemes", "openssl",
         "-tls1_3 -sigalgs ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256", schemes,
         {0x0304, 0x1301, 0x001D, false, 0x0403}, true},
        // 1.2 does not: openssl's server also signs with the P-384 scheme.
        {"openssl 1.2 client schemes", "openssl", "-tls1_2 -sigalgs ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256",
         schemes, {0x0303, 0xC02B, 0x001D, false, 0x0503}, true},
        {"python defaults", "python", "", d, {0x0304, 0x1301, 0x001D, false, 0x0403}, false},
        {"python 1.2-only policy", "python", "", only12, {0x0303, 0xC02B, 0x001D, false, 0x0403}, false},
        // gnutls sends shares for P-256 and X25519, in that order. openssl
        // takes the client's first usable share; we keep local order and
        // take X25519, so only the rest is compared.
        {"gnutls defaults", "gnutls", "", d, {0x0304, 0x1301, 0x001D, false, 0x0403}, true, false},
        {"gnutls 1.2", "gnutls", "--priority NORMAL:-VERS-ALL:+VERS-TLS1.2", d, {0x0303, 0xC02B, 0x001D, false, 0x0403},
         true},
        {"gnutls narrowed suites", "gnutls", "", ciphers, {0x0304, 0x1302, 0x001D, false, 0x0403}, true, false},
    };
}

TEST(TlsSelectPeers, SelectionsMatchOpensslServer)
{
    for (const Scenario &s : scenarios()) {
        SCOPED_TRACE(s.name);
        std::string captured = runPeerScript("hello_peers.py", "capture '" + kDir + "' " + s.tool + " " + s.args);
        Bytes body = hex(captured);
        ASSERT_GT(body.size(), 40u);
        Choice ours = select(body, s.policy, XTLS_KEY_SHARE_PREFER_READY);
        EXPECT_EQ(ours.version, s.want.version);
        EXPECT_EQ(ours.cipher, s.want.cipher);
        EXPECT_EQ(ours.scheme, s.want.scheme);
        if (s.want.group) {
            EXPECT_EQ(ours.group, s.want.group);
            EXPECT_EQ(ours.retry, s.want.retry);
        }

        std::istringstream got(runPeerScript("select_peers.py", "handshake '" + kDir + "' " + s.tool + " " + s.args + " -- " +
                                                          serverArgs(s.policy)));
        unsigned version = 0, cipher = 0, group = 0, scheme = 0;
        got >> std::hex >> version >> cipher >> group >> scheme;
        EXPECT_EQ(version, ours.version);
        EXPECT_EQ(cipher, ours.cipher);
        if (s.compareSignature) {
            // After a retry the final group is the one asked for.
            if (s.compareGroup) {
                EXPECT_EQ(group, ours.group);
            }
            EXPECT_EQ(scheme, ours.scheme);
        }
    }
}

TEST(TlsSelectPeers, PreferGroupAsksForOurFirstGroup)
{
    // openssl s_client sends one share, for its first group; a policy that
    // insists on its own first group retries where PREFER_READY would not.
    Policy p = defaults();
    Bytes body = hex(runPeerScript("hello_peers.py", "capture '" + kDir + "' openssl -tls1_3 -groups P-256:X25519:P-384"));
    ASSERT_GT(body.size(), 40u);
    Choice ready = select(body, p, XTLS_KEY_SHARE_PREFER_READY);
    EXPECT_EQ(ready.group, 0x0017);
    EXPECT_FALSE(ready.retry);
    Choice insist = select(body, p, XTLS_KEY_SHARE_PREFER_GROUP);
    EXPECT_EQ(insist.group, 0x001D);
    EXPECT_TRUE(insist.retry);
}

}  // namespace
