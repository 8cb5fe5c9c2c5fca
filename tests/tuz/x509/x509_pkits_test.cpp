// NIST PKITS (the copied tests/data/x509/vectors/PKITS_data) through
// tuzX509PathCheck: sections 4.1 signatures, 4.2 validity, 4.3 name chaining,
// 4.5 self-issued certificates, 4.6 basic constraints, 4.7 key usage and 4.13
// name constraints; sections 4.4 revocation, 4.14 distribution points and
// 4.15 delta CRLs add the PKITS CRLs through validation, the revocation
// check, complete and delta sets and the merger. Each end-entity certificate's path is the one PKITS
// gives, found by following AuthorityKeyIdentifier to SubjectKeyIdentifier
// (and issuer to subject) up to the "Trust Anchor" certificate. "Valid" and
// "Invalid" file names give the expectation; DSA and revocation-dependent
// cases do not apply, and one case meets a rule of ours.
#include <tuz/error.h>
#include <tuz/time.h>
#include <tuz/x509.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kDir = NUVO_SOURCE_DIR "/tests/data/x509/vectors/PKITS_data/certs/";

struct Cert {
    std::string name;
    std::vector<uint8_t> der;
    xx509cert view{};
};

std::vector<std::unique_ptr<Cert>> &pool()
{
    static std::vector<std::unique_ptr<Cert>> certs = [] {
        std::vector<std::unique_ptr<Cert>> out;
        for (const auto &entry : fs::directory_iterator(kDir)) {
            auto c = std::make_unique<Cert>();
            c->name = entry.path().filename().string();
            std::ifstream in(entry.path(), std::ios::binary);
            c->der.assign(std::istreambuf_iterator<char>(in), {});
            if (!tuzX509Parse(c->der.data(), c->der.size(), &c->view)) {
                tuzClearError();
                continue;
            }
            out.push_back(std::move(c));
        }
        return out;
    }();
    return certs;
}

const Cert *find(const std::string &name)
{
    for (auto &c : pool())
        if (c->name == name)
            return c.get();
    return nullptr;
}

std::vector<uint8_t> subjectKeyId(const xx509cert &cert)
{
    xbytesview id{};
    if (tuzX509SubjectKeyId(&cert, &id) != X509_VALUE)
        return {};
    return std::vector<uint8_t>(id.Data, id.Data + id.Size);
}

std::vector<uint8_t> authorityKeyId(const xx509cert &cert)
{
    xx509authoritykeyid id{};
    if (tuzX509AuthorityKeyId(&cert, &id) != X509_VALUE || !id.HasKeyId)
        return {};
    return std::vector<uint8_t>(id.KeyId.Data, id.KeyId.Data + id.KeyId.Size);
}

// The target and its CAs up to, not including, the trust anchor.
std::vector<const xx509cert *> chain(const Cert &target, const Cert &anchor)
{
    std::vector<const xx509cert *> path{&target.view};
    std::set<const Cert *> used{&target};
    std::vector<uint8_t> root = subjectKeyId(anchor.view);
    for (const xx509cert *current = &target.view; path.size() < 10;) {
        std::vector<uint8_t> want = authorityKeyId(*current);
        if (want == root && tuzX509NameEqual(current->Issuer, anchor.view.Subject) == X509_VALUE)
            break;
        const Cert *best = nullptr;
        for (auto &c : pool()) {
            if (used.count(c.get()) || c.get() == &anchor || c->name.ends_with("EE.crt") ||
                subjectKeyId(c->view) != want)
                continue;
            bool named = tuzX509NameEqual(current->Issuer, c->view.Subject) == X509_VALUE;
            if (!best || named)
                best = c.get();
            if (named)
                break;
        }
        if (!best)
            break; // a name-chaining case: the last certificate names no CA of the pool
        path.push_back(&best->view);
        used.insert(best);
        current = &best->view;
    }
    return path;
}

const std::regex kSections("(CertificatePathTest1|CASignature|EESignature|DSA|notBeforeDate|notAfterDate|"
                           "NameChaining|NameUIDs|AttributeTypes|UTF8String|Rollover|BasicSelfIssued|"
                           "basicConstraints|cAFalse|pathLenConstraint|keyUsage|nameConstraints)");

// PKITS cases that depend on something this validator does not do.
const std::map<std::string, std::string> kNotApplicable = {
    {"ValidDSASignaturesTest4EE.crt", "DSA"},
    {"ValidDSAParameterInheritanceTest5EE.crt", "DSA"},
    {"InvalidDSASignatureTest6EE.crt", "DSA"},
    {"InvalidBasicSelfIssuedOldWithNewTest2EE.crt", "revocation"},
    {"InvalidBasicSelfIssuedNewWithOldTest5EE.crt", "revocation"},
    {"InvalidBasicSelfIssuedCRLSigningKeyTest7EE.crt", "revocation"},
    {"InvalidkeyUsageCriticalcRLSignFalseTest4EE.crt", "revocation"},
    {"InvalidkeyUsageNotCriticalcRLSignFalseTest5EE.crt", "revocation"},
};

TEST(Pkits, SectionsAgreeWithTheirNames)
{
    const Cert *anchorCert = find("TrustAnchorRootCertificate.crt");
    ASSERT_NE(anchorCert, nullptr);
    xx509anchor anchor;
    ASSERT_TRUE(tuzX509Anchor(&anchorCert->view, &anchor));
    xx509pathconfig config;
    tuzX509PathConfigInit(&config);
    ASSERT_TRUE(tuzDate(2020, 1, 1, &config.Time));
    size_t run = 0;
    for (auto &c : pool()) {
        if (!c->name.ends_with("EE.crt") || !std::regex_search(c->name, kSections) || kNotApplicable.count(c->name))
            continue;
        ++run;
        std::vector<const xx509cert *> path = chain(*c, *anchorCert);
        xx509pathdecision decision{};
        xx509check check = tuzX509PathCheck(path.data(), path.size(), &anchor, &config, &decision);
        ASSERT_NE(check, X509_CHECK_ERROR) << c->name << ": " << tuzErrorMessage(tuzGetError());
        std::string why = c->name + " (" + std::to_string(path.size()) + " certificates): " +
                          (decision.Message ? decision.Message : "valid");
        if (c->name == "ValidbasicConstraintsNotCriticalTest4EE.crt") {
            // Intermediates need a critical BasicConstraints here.
            EXPECT_EQ(check, X509_CHECK_REJECTED) << why;
            EXPECT_EQ(decision.Reason, X509_ERROR_PATH_CONSTRAINT) << why;
        } else if (c->name.starts_with("Valid")) {
            EXPECT_EQ(check, X509_CHECK_VALID) << why;
        } else {
            EXPECT_EQ(check, X509_CHECK_REJECTED) << why;
        }
    }
    EXPECT_GT(run, 80u);
}

// The same sections with path building: every PKITS certificate is a
// candidate, in directory order, and the search finds its own chains under
// the step budget a TLS verifier uses.
TEST(Pkits, BuildingFromThePoolAgreesWithTheNames)
{
    const Cert *anchorCert = find("TrustAnchorRootCertificate.crt");
    ASSERT_NE(anchorCert, nullptr);
    xx509anchor anchor;
    ASSERT_TRUE(tuzX509Anchor(&anchorCert->view, &anchor));
    xx509pathconfig config;
    tuzX509PathConfigInit(&config);
    ASSERT_TRUE(tuzDate(2020, 1, 1, &config.Time));
    std::vector<const xx509cert *> candidates;
    for (auto &c : pool())
        candidates.push_back(&c->view);
    xx509pathsource source{candidates.data(), candidates.size(), &anchor, 1};
    const xx509cert *path[16];
    size_t run = 0;
    for (auto &c : pool()) {
        if (!c->name.ends_with("EE.crt") || !std::regex_search(c->name, kSections) || kNotApplicable.count(c->name))
            continue;
        ++run;
        xx509pathresult result{};
        xx509pathdecision decision{};
        xx509check check =
            tuzX509PathBuildCheckLimit(&c->view, &source, &config, path, 16, 100000, &result, &decision);
        ASSERT_NE(check, X509_CHECK_ERROR) << c->name << ": " << tuzErrorMessage(tuzGetError());
        std::string why = c->name + ": " + (decision.Message ? decision.Message : "valid");
        if (c->name.starts_with("Valid") && c->name != "ValidbasicConstraintsNotCriticalTest4EE.crt") {
            EXPECT_EQ(check, X509_CHECK_VALID) << why;
            if (check == X509_CHECK_VALID) {
                // The path found is the one the document gives.
                std::vector<const xx509cert *> given = chain(*c, *anchorCert);
                EXPECT_EQ(std::vector<const xx509cert *>(path, path + result.Count), given) << why;
            }
        } else {
            EXPECT_NE(check, X509_CHECK_VALID) << why;
        }
    }
    EXPECT_GT(run, 80u);
}

// ---- Revocation: sections 4.4, 4.14 and 4.15 -------------------------------

struct CrlFile {
    std::string name;
    std::vector<uint8_t> der;
    xx509crl view{};
};

std::vector<std::unique_ptr<CrlFile>> &crls()
{
    static std::vector<std::unique_ptr<CrlFile>> all = [] {
        std::vector<std::unique_ptr<CrlFile>> out;
        for (const auto &entry : fs::directory_iterator(NUVO_SOURCE_DIR "/tests/data/x509/vectors/PKITS_data/crls/")) {
            auto c = std::make_unique<CrlFile>();
            c->name = entry.path().filename().string();
            std::ifstream in(entry.path(), std::ios::binary);
            c->der.assign(std::istreambuf_iterator<char>(in), {});
            if (!tuzX509CrlParse(c->der.data(), c->der.size(), &c->view)) {
                tuzClearError();
                continue;
            }
            out.push_back(std::move(c));
        }
        return out;
    }();
    return all;
}

xx509crlconfig crlPolicy()
{
    xx509crlconfig config;
    tuzX509CrlConfigInit(&config);
    EXPECT_TRUE(tuzDate(2020, 1, 1, &config.Time));
    return config;
}

struct Signed {
    xx509crlvalid valid;
    const Cert *signer;
};

// Every CRL with the first pool certificate that validates it as signer;
// computed once, since validation does not depend on the checked certificate.
const std::vector<Signed> &validated()
{
    static std::vector<Signed> all = [] {
        std::vector<Signed> out;
        xx509crlconfig config = crlPolicy();
        for (auto &crl : crls())
            for (auto &signer : pool()) {
                // PKITS encodes each name one way: bytes first, the full comparison second.
                if (signer->name.ends_with("EE.crt") || !tuzBytesViewEqual(crl->view.Issuer, signer->view.Subject) ||
                    tuzX509NameEqual(crl->view.Issuer, signer->view.Subject) != X509_VALUE)
                    continue;
                xx509crlvalid valid;
                if (tuzX509CrlValidate(&crl->view, &signer->view, &config, &valid)) {
                    out.push_back(Signed{valid, signer.get()});
                    break;
                }
                tuzClearError();
            }
        return out;
    }();
    return all;
}

// The CRLs signed for the certificate's issuer (a separate CRL signing
// certificate must itself be unrevoked), complete CRLs paired with the deltas
// a set accepts, and every answer merged: GOOD only once all reasons are covered.
bool certificateGood(const xx509cert &cert, int depth)
{
    if (depth > 3)
        return false;
    std::vector<const xx509crlvalid *> complete, deltas;
    for (const Signed &s : validated()) {
        // Only CRLs of the certificate's issuer, or indirect ones, can speak for it.
        bool indirect = s.valid.HasIssuingPoint && s.valid.IssuingPoint.Indirect;
        if (!indirect && !tuzBytesViewEqual(s.valid.Crl->Issuer, cert.Issuer))
            continue;
        if (s.signer->name.find("CRLSigning") != std::string::npos && !certificateGood(s.signer->view, depth + 1))
            continue;
        (s.valid.Delta ? deltas : complete).push_back(&s.valid);
    }
    xx509revocationcheck merger;
    tuzX509RevocationInit(&merger);
    for (const xx509crlvalid *base : complete) {
        xx509revocation answer{};
        xx509result r = X509_DONE;
        bool paired = false;
        for (const xx509crlvalid *delta : deltas) {
            xx509crlset set;
            if (!tuzX509CrlSetInit(&set, base, delta)) {
                tuzClearError();
                continue;
            }
            paired = true;
            r = tuzX509CrlSetCheck(&set, &cert, &answer);
            break;
        }
        if (!paired)
            r = tuzX509CrlCheck(base, &cert, &answer);
        if (r == X509_ERROR) {
            tuzClearError();
            return false;
        }
        if (r == X509_VALUE && tuzX509RevocationUpdate(&merger, &answer) == X509_ERROR) {
            tuzClearError();
            return false;
        }
    }
    xx509revocation result{};
    return tuzX509RevocationResult(&merger, &result) == X509_VALUE && result.State == X509_REVOCATION_GOOD;
}

const std::regex kRevocationSections(
    "(MissingCRL|RevokedCA|RevokedEE|BadCRLSignature|BadCRLIssuerName|WrongCRL|TwoCRLs|UnknownCRLEntryExtension|"
    "UnknownCRLExtension|OldCRLnextUpdate|pre2000CRLnextUpdate|GeneralizedTimeCRLnextUpdate|NegativeSerialNumber|"
    "LongSerialNumber|SeparateCertificateandCRLKeys|distributionPoint|onlyContains|onlySomeReasons|"
    "IDPwithindirectCRL|cRLIssuer|deltaCRL)");

// Cases where our answer differs from the document's name, with the reason.
const std::map<std::string, std::string> kRevocationDiffers = {
    // The "other reasons" CRL's onlySomeReasons sets the reserved bit 0, which
    // validation refuses, so the remaining reasons stay uncovered.
    {"ValidonlySomeReasonsTest18EE.crt", "reserved ReasonFlags bit"},
    {"ValidonlySomeReasonsTest19EE.crt", "reserved ReasonFlags bit"},
};

TEST(Pkits, RevocationSectionsAgreeWithTheirNames)
{
    const Cert *anchorCert = find("TrustAnchorRootCertificate.crt");
    ASSERT_NE(anchorCert, nullptr);
    xx509anchor anchor;
    ASSERT_TRUE(tuzX509Anchor(&anchorCert->view, &anchor));
    xx509pathconfig config;
    tuzX509PathConfigInit(&config);
    ASSERT_TRUE(tuzDate(2020, 1, 1, &config.Time));
    size_t run = 0;
    for (auto &c : pool()) {
        if (!c->name.ends_with("EE.crt") || !std::regex_search(c->name, kRevocationSections))
            continue;
        ++run;
        std::vector<const xx509cert *> path = chain(*c, *anchorCert);
        xx509pathdecision decision{};
        xx509check check = tuzX509PathCheck(path.data(), path.size(), &anchor, &config, &decision);
        ASSERT_NE(check, X509_CHECK_ERROR) << c->name << ": " << tuzErrorMessage(tuzGetError());
        std::string bad;
        if (check != X509_CHECK_VALID)
            bad = std::string("path: ") + decision.Message;
        for (size_t i = 0; i < path.size() && bad.empty(); ++i)
            if (!certificateGood(*path[i], 0))
                bad = "revocation at depth " + std::to_string(i);
        bool valid = bad.empty();
        bool expected = c->name.starts_with("Valid");
        if (kRevocationDiffers.count(c->name))
            expected = !expected;
        EXPECT_EQ(valid, expected) << c->name << ": " << (valid ? "valid" : bad);
    }
    EXPECT_GT(run, 50u);
}

}  // namespace
