// Path validation and host matching against `openssl verify -x509_strict
// -purpose sslserver` on the certificate matrix of
// tests/data/x509/make_path_matrix.sh: every chain's decision (and host or IP
// match) must agree with openssl's, apart from the rules this validator
// applies on purpose (SHA-1 refused by default, NameConstraints refused in a
// target, P-521 unsupported, the common name never used as a host name). A
// self-signed target given as its own anchor is trusted as openssl trusts it.
#include "tuz/x509/path_matrix.h"

#include <cstdio>

using namespace pathtest;

namespace {

struct Case {
    const char *label;
    std::vector<std::string> chain; // target first, then intermediates
    std::string anchor;
    std::string host; // "" for none
    std::string ip;
    long offset; // policy time relative to generation, seconds
    xx509check check;
    int reason;
    size_t depth;
    bool hostOk;
    bool differs; // a rule of ours that openssl does not apply
};

constexpr size_t kNone = SIZE_MAX;
constexpr long kNow = 60;

const Case kCases[] = {
    {"p256", {"leaf-p256", "int-p256"}, "root-p256", "", "", kNow, X509_CHECK_VALID, 0, kNone, true, false},
    {"p256 host", {"leaf-p256", "int-p256"}, "root-p256", "WWW.Example.com", "", kNow, X509_CHECK_VALID, 0, kNone,
     true, false},
    {"p256 other host", {"leaf-p256", "int-p256"}, "root-p256", "cn.example.com", "", kNow, X509_CHECK_VALID, 0,
     kNone, false, false},
    {"p256 ip", {"leaf-p256", "int-p256"}, "root-p256", "", "192.0.2.1", kNow, X509_CHECK_VALID, 0, kNone, true,
     false},
    {"p256 other ip", {"leaf-p256", "int-p256"}, "root-p256", "", "192.0.2.2", kNow, X509_CHECK_VALID, 0, kNone,
     false, false},
    {"wildcard", {"leaf-wild", "int-p256"}, "root-p256", "a.example.com", "", kNow, X509_CHECK_VALID, 0, kNone, true,
     false},
    {"wildcard two labels", {"leaf-wild", "int-p256"}, "root-p256", "a.b.example.com", "", kNow, X509_CHECK_VALID, 0,
     kNone, false, false},
    {"wildcard bare domain", {"leaf-wild", "int-p256"}, "root-p256", "example.com", "", kNow, X509_CHECK_VALID, 0,
     kNone, false, false},
    {"common name only", {"leaf-nosan", "int-p256"}, "root-p256", "www.example.com", "", kNow, X509_CHECK_VALID, 0,
     kNone, false, true},
    {"expired", {"leaf-expired", "int-p256"}, "root-p256", "", "", kNow, X509_CHECK_REJECTED, X509_ERROR_TIME, 0,
     true, false},
    {"not yet valid", {"leaf-p256", "int-p256"}, "root-p256", "", "", -86400, X509_CHECK_REJECTED, X509_ERROR_TIME, 0,
     true, false},
    {"sha1", {"leaf-sha1", "int-p256"}, "root-p256", "", "", kNow, X509_CHECK_REJECTED,
     X509_ERROR_SIGNATURE_ALGORITHM, 0, true, true},
    {"key usage", {"leaf-ku-certsign", "int-p256"}, "root-p256", "", "", kNow, X509_CHECK_REJECTED,
     X509_ERROR_KEY_USAGE, 0, true, false},
    {"no key usage", {"leaf-noku", "int-p256"}, "root-p256", "", "", kNow, X509_CHECK_VALID, 0, kNone, true, false},
    {"client purpose", {"leaf-eku-client", "int-p256"}, "root-p256", "", "", kNow, X509_CHECK_REJECTED,
     X509_ERROR_PURPOSE, 0, true, false},
    {"no purpose", {"leaf-noeku", "int-p256"}, "root-p256", "", "", kNow, X509_CHECK_VALID, 0, kNone, true, false},
    {"unknown critical", {"leaf-unknown-critical", "int-p256"}, "root-p256", "", "", kNow, X509_CHECK_REJECTED,
     X509_ERROR_CRITICAL_EXTENSION, 0, true, false},
    {"unknown non-critical", {"leaf-unknown", "int-p256"}, "root-p256", "", "", kNow, X509_CHECK_VALID, 0, kNone, true,
     false},
    {"target constraints", {"leaf-nc", "int-p256"}, "root-p256", "", "", kNow, X509_CHECK_REJECTED,
     X509_ERROR_NAME_CONSTRAINTS, 0, true, true},
    {"bc not critical", {"leaf-bc-noncritical", "int-bc-noncritical"}, "root-p256", "", "", kNow,
     X509_CHECK_REJECTED, X509_ERROR_PATH_CONSTRAINT, 1, true, false},
    {"ca without certSign", {"leaf-ku-nosign", "int-ku-nosign"}, "root-p256", "", "", kNow, X509_CHECK_REJECTED,
     X509_ERROR_PATH_CONSTRAINT, 1, true, false},
    {"ca client purpose", {"leaf-eku-int", "int-eku-client"}, "root-p256", "", "", kNow, X509_CHECK_REJECTED,
     X509_ERROR_PURPOSE, 1, true, false},
    {"not a ca", {"leaf-notca", "int-notca"}, "root-p256", "", "", kNow, X509_CHECK_REJECTED,
     X509_ERROR_PATH_CONSTRAINT, 1, true, false},
    {"pathlen 0", {"leaf-len0", "int-len0"}, "root-p256", "", "", kNow, X509_CHECK_VALID, 0, kNone, true, false},
    {"pathlen exceeded", {"leaf-len-exceeded", "int-below-len0", "int-len0"}, "root-p256", "", "", kNow,
     X509_CHECK_REJECTED, X509_ERROR_PATH_CONSTRAINT, 2, true, false},
    {"pathlen self-issued", {"leaf-len-self", "int-len0-self", "int-len0"}, "root-p256", "", "", kNow,
     X509_CHECK_VALID, 0, kNone, true, false},
    {"constraints permit", {"leaf-nc-ok", "int-nc"}, "root-p256", "", "", kNow, X509_CHECK_VALID, 0, kNone, true,
     false},
    {"constraints dns", {"leaf-nc-dns", "int-nc"}, "root-p256", "", "", kNow, X509_CHECK_REJECTED,
     X509_ERROR_NAME_CONSTRAINTS, 0, true, false},
    {"constraints excluded", {"leaf-nc-excluded", "int-nc"}, "root-p256", "", "", kNow, X509_CHECK_REJECTED,
     X509_ERROR_NAME_CONSTRAINTS, 0, true, false},
    {"constraints email", {"leaf-nc-email", "int-nc"}, "root-p256", "", "", kNow, X509_CHECK_REJECTED,
     X509_ERROR_NAME_CONSTRAINTS, 0, true, false},
    {"constraints uri", {"leaf-nc-uri", "int-nc"}, "root-p256", "", "", kNow, X509_CHECK_REJECTED,
     X509_ERROR_NAME_CONSTRAINTS, 0, true, false},
    {"constraints ip", {"leaf-nc-ip", "int-nc"}, "root-p256", "", "", kNow, X509_CHECK_REJECTED,
     X509_ERROR_NAME_CONSTRAINTS, 0, true, false},
    {"constraints directory", {"leaf-nc-dir", "int-nc"}, "root-p256", "", "", kNow, X509_CHECK_REJECTED,
     X509_ERROR_NAME_CONSTRAINTS, 0, true, false},
    {"p384", {"leaf-p384"}, "root-p384", "", "", kNow, X509_CHECK_VALID, 0, kNone, true, false},
    {"rsa pkcs1", {"leaf-rsa", "int-rsa"}, "root-rsa", "www.example.com", "", kNow, X509_CHECK_VALID, 0, kNone, true,
     false},
    {"rsa pss", {"leaf-rsa-pss", "int-rsa-pss"}, "root-rsa", "", "", kNow, X509_CHECK_VALID, 0, kNone, true, false},
    {"rsa-pss key", {"leaf-pss-key", "int-pss-key"}, "root-rsa", "", "", kNow, X509_CHECK_VALID, 0, kNone, true,
     false},
    {"rsa-pss key larger salt", {"leaf-pss-key-salt48", "int-pss-key"}, "root-rsa", "", "", kNow, X509_CHECK_VALID, 0,
     kNone, true, false},
    {"ed25519", {"leaf-ed25519"}, "root-ed25519", "", "", kNow, X509_CHECK_VALID, 0, kNone, true, false},
    {"p521 issuer", {"leaf-p521"}, "root-p521", "", "", kNow, X509_CHECK_UNSUPPORTED, X509_ERROR_SIGNATURE, 0, true,
     true},
    {"self-signed as its own anchor", {"self-leaf"}, "self-leaf", "www.example.com", "", kNow, X509_CHECK_VALID, 0,
     kNone, true, false},
    {"self-signed other host", {"self-leaf"}, "self-leaf", "other.example.com", "", kNow, X509_CHECK_VALID, 0, kNone,
     false, false},
    {"self-signed expired", {"self-expired"}, "self-expired", "", "", kNow, X509_CHECK_REJECTED, X509_ERROR_TIME, 0,
     true, false},
    {"self-signed client purpose", {"self-client"}, "self-client", "", "", kNow, X509_CHECK_REJECTED,
     X509_ERROR_PURPOSE, 0, true, false},
    {"root as its own anchor", {"root-p256"}, "root-p256", "", "", kNow, X509_CHECK_REJECTED, X509_ERROR_KEY_USAGE, 0,
     true, false},
};

bool opensslAccepts(const Case &c, time_t at)
{
    const std::string &dir = Matrix::get().dir();
    std::string cmd = "openssl verify -x509_strict -purpose sslserver -attime " + std::to_string((long long)at) +
                      " -CAfile '" + dir + "/" + c.anchor + ".pem'";
    if (c.chain.size() > 1) {
        std::string untrusted = dir + "/untrusted-" + c.chain[0] + ".pem";
        std::string all;
        for (size_t i = 1; i < c.chain.size(); ++i)
            all += readFile(dir + "/" + c.chain[i] + ".pem");
        std::ofstream(untrusted) << all;
        cmd += " -untrusted '" + untrusted + "'";
    }
    if (!c.host.empty())
        cmd += " -verify_hostname '" + c.host + "'";
    if (!c.ip.empty())
        cmd += " -verify_ip '" + c.ip + "'";
    cmd += " '" + dir + "/" + c.chain[0] + ".pem' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

class Matrixed : public testing::TestWithParam<Case> {};

TEST_P(Matrixed, AgreesWithOpenssl)
{
    const Case &c = GetParam();
    Matrix &m = Matrix::get();
    time_t at = m.born() + c.offset;
    std::vector<const xx509cert *> path;
    for (const std::string &name : c.chain)
        path.push_back(&m[name]);
    xx509anchor anchor;
    ASSERT_TRUE(tuzX509Anchor(&m[c.anchor], &anchor));
    xx509pathconfig config = serverPolicy(at);
    xx509pathdecision decision{};
    xx509check check = tuzX509PathCheck(path.data(), path.size(), &anchor, &config, &decision);
    ASSERT_NE(check, X509_CHECK_ERROR) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(check, c.check) << (decision.Message ? decision.Message : "");
    EXPECT_EQ((int)decision.Reason, c.reason) << (decision.Message ? decision.Message : "");
    EXPECT_EQ(decision.Depth, c.depth);
    bool host = true;
    if (!c.host.empty() || !c.ip.empty()) {
        std::string reference = c.host.empty() ? c.ip : c.host;
        xx509result r = tuzX509MatchHost(path[0], xstrview{reference.data(), reference.size()}, nullptr);
        ASSERT_NE(r, X509_ERROR);
        host = r == X509_VALUE;
        EXPECT_EQ(host, c.hostOk);
    }
    bool ours = check == X509_CHECK_VALID && host;
    bool theirs = opensslAccepts(c, at);
    if (c.differs)
        EXPECT_TRUE(theirs && !ours) << "the listed difference no longer holds";
    else
        EXPECT_EQ(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(Chains, Matrixed, testing::ValuesIn(kCases), [](const auto &info) {
    std::string name = info.param.label;
    for (char &ch : name)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return name;
});

}  // namespace
