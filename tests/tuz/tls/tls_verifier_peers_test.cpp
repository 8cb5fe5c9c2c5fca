// The verifier's decision on chains made by openssl at test time against
// `openssl verify -x509_strict -purpose sslserver|sslclient` with the same
// anchors, intermediates, name and time (-attime): one table, each row run
// through both. The one listed difference is SHA-1, refused here unless the
// verifier allows it.
#include "tuz/tls/verifier_chains.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace chains;

namespace {

// Each row names a certificate chain, trust anchors, a role, a name and a validation time, and the
// test puts it to two judges. The verifier under test gets its answer from parsed certificates and
// an in-memory store; the openssl command gets the same certificates as PEM files written for that
// row. The first answer must match the row's accept field, and the two answers must agree unless
// the row is marked as differing. Both sides use the time computed once from the chain's birth, so
// validity dates are judged alike.
struct Row {
    const char *label;
    std::vector<std::string> chain;  // leaf first
    std::vector<std::string> anchors;
    xtlsrole role;
    const char *name;
    long offset;  // validation time relative to generation, seconds
    bool allowSha1;
    bool accept;   // our decision
    bool differs;  // openssl decides the other way, on purpose
};

// A minute after generation, so that certificates valid from their creation have clearly begun.
constexpr long kNow = 60;
// Offsets are in seconds. 11 * kDay is 950400, late enough for the future leaf to be valid while
// its issuers still are; 45 * kDay is 3888000, past the end of the ordinary chain.
constexpr long kDay = 86400;

const Row kRows[] = {
    {"server", {"server", "int"}, {"root"}, XTLS_SERVER, "www.example.com", kNow, false, true, false},
    {"server ip", {"server", "int"}, {"root"}, XTLS_SERVER, "127.0.0.1", kNow, false, true, false},
    {"wrong name", {"server", "int"}, {"root"}, XTLS_SERVER, "mail.example.com", kNow, false, false, false},
    {"wrong ip", {"server", "int"}, {"root"}, XTLS_SERVER, "127.0.0.2", kNow, false, false, false},
    {"expired", {"expired", "int"}, {"root"}, XTLS_SERVER, "www.example.com", kNow, false, false, false},
    {"not yet valid leaf", {"future", "int"}, {"root"}, XTLS_SERVER, "www.example.com", kNow, false, false, false},
    {"future leaf in its time", {"future", "int"}, {"root"}, XTLS_SERVER, "www.example.com", 11 * kDay, false,
     true, false},
    {"before the chain", {"server", "int"}, {"root"}, XTLS_SERVER, "www.example.com", -kDay, false, false, false},
    {"after the chain", {"server", "int"}, {"root"}, XTLS_SERVER, "www.example.com", 45 * kDay, false, false,
     false},
    {"client leaf as server", {"client", "int"}, {"root"}, XTLS_SERVER, "client.example.com", kNow, false, false,
     false},
    {"client leaf as client", {"client", "int"}, {"root"}, XTLS_CLIENT, "", kNow, false, true, false},
    {"server leaf as client", {"server", "int"}, {"root"}, XTLS_CLIENT, "", kNow, false, false, false},
    {"both as client", {"both", "int"}, {"root"}, XTLS_CLIENT, "", kNow, false, true, false},
    {"both as server", {"both", "int"}, {"root"}, XTLS_SERVER, "both.example.com", kNow, false, true, false},
    {"untrusted root", {"server", "int"}, {"other-root"}, XTLS_SERVER, "www.example.com", kNow, false, false,
     false},
    {"two roots", {"server", "int"}, {"other-root", "root"}, XTLS_SERVER, "www.example.com", kNow, false, true,
     false},
    {"missing intermediate", {"server"}, {"root"}, XTLS_SERVER, "www.example.com", kNow, false, false, false},
    {"chain with its root", {"server", "int", "root"}, {"root"}, XTLS_SERVER, "www.example.com", kNow, false, true,
     false},
    {"sha-1 refused", {"sha1", "int"}, {"root"}, XTLS_SERVER, "www.example.com", kNow, false, false, true},
    {"sha-1 allowed", {"sha1", "int"}, {"root"}, XTLS_SERVER, "www.example.com", kNow, true, true, false},
    {"no digitalSignature", {"cert-sign", "int"}, {"root"}, XTLS_SERVER, "www.example.com", kNow, false, false,
     false},
    {"no key usage or purpose", {"bare", "int"}, {"root"}, XTLS_SERVER, "www.example.com", kNow, false, true, false},
    {"path length kept", {"len-ok", "int-len0"}, {"root"}, XTLS_SERVER, "www.example.com", kNow, false, true, false},
    {"path length violated", {"len-exceeded", "int-below", "int-len0"}, {"root"}, XTLS_SERVER, "www.example.com",
     kNow, false, false, false},
    {"name constraints kept", {"nc-ok", "int-nc"}, {"root"}, XTLS_SERVER, "www.example.com", kNow, false, true,
     false},
    {"name constraints violated", {"nc-bad", "int-nc"}, {"root"}, XTLS_SERVER, "www.example.org", kNow, false,
     false, false},
};

bool isAddress(const char *name) { return strspn(name, "0123456789.") == strlen(name) && *name; }

bool opensslAccepts(const Row &r, time_t at)
{
    Chains &c = Chains::get();
    std::string base = c.dir() + "/row-" + std::to_string(&r - kRows);
    std::string anchors;
    // All anchors go into one file, one PEM block after the other, since -CAfile reads every
    // certificate in it. The "two roots" row depends on this.
    for (const std::string &a : r.anchors)
        anchors += readFile(c.pem(a));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the command below opens the file.
    std::ofstream(base + "-anchors.pem") << anchors;
    // Paths and names are placed inside single quotes for the shell, so a row's name must not
    // contain one. The purpose is that of the peer being judged: sslserver for a server's
    // certificate.
    std::string cmd = std::string("openssl verify -x509_strict -purpose ") +
                      (r.role == XTLS_SERVER ? "sslserver" : "sslclient") +
                      " -attime " + std::to_string((long long)at) + " -CAfile '" + base + "-anchors.pem'";
    // Everything after the leaf is offered as an untrusted helper for path building. A chain of
    // one gets no such option, which is how the missing intermediate is reproduced.
    if (r.chain.size() > 1) {
        std::string untrusted;
        for (size_t i = 1; i < r.chain.size(); ++i)
            untrusted += readFile(c.pem(r.chain[i]));
        std::ofstream(base + "-untrusted.pem") << untrusted;
        cmd += " -untrusted '" + base + "-untrusted.pem'";
    }
    // Client rows have an empty name and ask for no name check, as on the verifier's side.
    if (*r.name)
        cmd += std::string(isAddress(r.name) ? " -verify_ip '" : " -verify_hostname '") + r.name + "'";
    cmd += " '" + c.pem(r.chain[0]) + "' >/dev/null 2>&1";
    // The output is discarded and only the exit status counts: zero means that openssl accepted
    // the chain.
    return std::system(cmd.c_str()) == 0;
}

// The verifier calls this with its Context, which must point to an xtime that lives as long as the
// verifier does.
xtime rowTime(ptr context) { return *static_cast<const xtime *>(context); }

class Agreement : public testing::TestWithParam<Row> {};

TEST_P(Agreement, SameDecisionAsOpenssl)
{
    const Row &r = GetParam();
    Chains &c = Chains::get();
    time_t at = c.born() + r.offset;
    // Declared before the verifier that points to it, so it is destroyed after it.
    xtime when = chains::at(at);
    std::vector<xx509cert> certs;
    for (const std::string &n : r.chain)
        certs.push_back(c[n]);
    xx509store *store = tuzX509StoreCreate();
    for (const std::string &a : r.anchors)
        ASSERT_EQ(tuzX509StoreAdd(store, c[a].Raw.Data, c[a].Raw.Size), X509_VALUE);
    xtlsverifierconfig config;
    ASSERT_TRUE(tuzTlsVerifierConfigInit(&config));
    config.Store = store;
    config.Time = rowTime;
    config.Context = &when;
    config.AllowSha1 = r.allowSha1;
    VerifierRef v(tuzTlsVerifierCreate(&config));
    // The verifier took its own copy of the trust anchors when it was created, so the store can go
    // before the verification.
    tuzX509StoreFree(store);
    ASSERT_NE(v.v, nullptr);

    tuzClearError();
    bool ours = tuzTlsVerifierVerify(v.v, r.role, sv(r.name), certs.data(), certs.size());
    EXPECT_EQ(ours, r.accept) << (ours ? "" : tuzErrorMessage(tuzGetError()));
    // With the error cleared beforehand, this ties result and error together: acceptance leaves
    // none, refusal leaves one.
    EXPECT_EQ(ours, tuzGetError() == nullptr);
    tuzClearError();
    bool theirs = opensslAccepts(r, at);
    // A marked row must really differ. For refused SHA-1 ours is false and theirs must be true; if
    // openssl came to refuse it too, the mark would be stale and this fails.
    if (r.differs)
        EXPECT_NE(ours, theirs) << "the listed difference no longer holds";
    else
        EXPECT_EQ(ours, theirs);
}

// Test names may hold only letters, digits and underscores and must be unique, so every other
// character becomes an underscore: "sha-1 refused" turns into "sha_1_refused". Two labels that
// differ only in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Chains, Agreement, testing::ValuesIn(kRows), [](const auto &info) {
    std::string name = info.param.label;
    for (char &ch : name)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return name;
});

}  // namespace
