// CRLs from real tools: tests/data/x509/crl/make_crls.py has `openssl ca`
// issue certificates, revoke two and write complete CRLs (one with an
// issuingDistributionPoint), and python3-cryptography sign a delta, an
// indirect and two reason-partitioned CRLs with the same key. Every answer of
// tuzX509CrlStatus, the complete/delta set and the merger is compared with
// `openssl verify -crl_check` (with -use_deltas and -extended_crl where the
// feature needs them); openssl does not take the indirect CRL, so that one is
// checked against the entries the generator wrote.
#include <tuz/error.h>
#include <tuz/time.h>
#include <tuz/x509.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Build-tree directory that the generator fills and every helper below reads from. It is deleted
// and written anew once per process, so nothing else may be kept in it.
const std::string kDir = std::string(NUVO_BINARY_DIR) + "/x509_crl_peers";

struct Files {
    Files()
    {
        // Removing the directory first keeps files of an earlier run from standing in for ones the
        // generator failed to write. The && skips the generator if the removal fails, and the
        // quotes keep paths with spaces whole.
        std::string cmd = "rm -rf '" + kDir + "' && '" NUVO_PYTHON "' '" NUVO_SOURCE_DIR
                          "/tests/data/x509/crl/make_crls.py' '" + kDir + "'";
        ready = std::system(cmd.c_str()) == 0;
    }
    bool ready;
};

bool generated()
{
    // The function-local static runs the generator on the first call; later tests reuse its files,
    // and a failure is remembered as well.
    static Files files;
    return files.ready;
}

// Reads a PEM file by its bare name and encodes it again as DER, because the tuz parsers are given
// DER here. `crl` selects the OpenSSL type.
std::vector<uint8_t> derOf(const std::string &name, bool crl)
{
    FILE *f = fopen((kDir + "/" + name + ".pem").c_str(), "r");
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void; the empty vector
    // returned below then makes the caller's parse fail too.
    EXPECT_NE(f, nullptr) << name;
    if (!f)
        return {};
    unsigned char *out = nullptr;
    int n = 0;
    if (crl) {
        X509_CRL *x = PEM_read_X509_CRL(f, nullptr, nullptr, nullptr);
        // With `out` null, i2d allocates the buffer itself and returns its length, so the buffer
        // has to go back through OPENSSL_free once it is copied.
        n = i2d_X509_CRL(x, &out);
        X509_CRL_free(x);
    } else {
        X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        n = i2d_X509(x, &out);
        X509_free(x);
    }
    fclose(f);
    // A negative i2d result counts as length 0 and gives an empty vector instead of a huge range.
    std::vector<uint8_t> der(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return der;
}

struct Cert {
    std::vector<uint8_t> der;
    xx509cert view{};
    explicit Cert(const std::string &name) : der(derOf(name, false))
    {
        EXPECT_TRUE(tuzX509Parse(der.data(), der.size(), &view)) << name << ": " << tuzErrorMessage(tuzGetError());
    }
};

// Keeps the encoding, the parsed CRL and the validation result together. The result points back at
// the parsed CRL, so a List has to stay where it was built: a copy would still refer to the first
// one's `view`.
struct List {
    std::vector<uint8_t> der;
    xx509crl view{};
    xx509crlvalid valid{};
    List(const std::string &name, const xx509cert &issuer) : der(derOf(name, true))
    {
        EXPECT_TRUE(tuzX509CrlParse(der.data(), der.size(), &view)) << name << ": " << tuzErrorMessage(tuzGetError());
        EXPECT_TRUE(tuzX509CrlValidate(&view, &issuer, nullptr, &valid))
            << name << ": " << tuzErrorMessage(tuzGetError());
    }
};

// "revoked", "good" or "undetermined" (openssl found no CRL covering every reason).
std::string openssl(const std::string &cert, const std::vector<std::string> &crls, const std::string &flags,
                    const std::string &cafile = "ca")
{
    // Changing into the directory lets the bare names with .pem resolve. Standard error is merged
    // into the pipe because the verdict is searched for in the whole text.
    std::string cmd = "cd '" + kDir + "' && openssl verify -crl_check " + flags + " -CAfile " + cafile + ".pem";
    for (const std::string &c : crls)
        cmd += " -CRLfile " + c + ".pem";
    cmd += " " + cert + ".pem 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    std::array<char, 256> buffer;
    while (p && fgets(buffer.data(), buffer.size(), p))
        out += buffer.data();
    int status = p ? pclose(p) : -1;
    // Both the exit status and the OK text are required, so neither alone can pass for a good
    // certificate.
    if (status == 0 && out.find(": OK") != std::string::npos)
        return "good";
    if (out.find("certificate revoked") != std::string::npos)
        return "revoked";
    if (out.find("unable to get certificate CRL") != std::string::npos)
        return "undetermined";
    // The full output becomes the answer, so a failed comparison prints what openssl said.
    return "other: " + out;
}

// Turns a tuz answer into the words openssl() uses, so both sides compare as strings. "removed" is
// no word of openssl(), so a bare removeFromCRL answer fails the comparison.
std::string ours(xx509result r, const xx509revocation &answer)
{
    if (r == X509_ERROR) {
        std::string m = tuzErrorMessage(tuzGetError());
        tuzClearError();
        return "error: " + m;
    }
    if (r == X509_DONE)
        return "undetermined";
    return answer.State == X509_REVOCATION_REVOKED ? "revoked" : answer.State == X509_REVOCATION_GOOD ? "good" : "removed";
}

TEST(CrlPeers, CompleteListsAgreeWithOpensslVerify)
{
    ASSERT_TRUE(generated());
    Cert ca("ca");
    for (const char *crl : {"crl", "crl_idp"}) {
        List list(crl, ca.view);
        for (const char *name : {"good", "revoked", "compromised", "later"}) {
            Cert cert(name);
            xx509revocation answer{};
            xx509result r = tuzX509CrlCheck(&list.valid, &cert.view, &answer);
            EXPECT_EQ(ours(r, answer), openssl(name, {crl}, "-extended_crl")) << crl << " " << name;
            if (r == X509_VALUE && answer.State == X509_REVOCATION_REVOKED) {
                // Each revoked certificate carries keyCompromise, but the one named "compromised"
                // alone has an invalidity date, 2024-01-01 12:00.
                EXPECT_TRUE(answer.HasReason && answer.Reason == X509_CRL_REASON_KEY_COMPROMISE) << name;
                xtime when = 0;
                ASSERT_TRUE(tuzDateTime(2024, 1, 1, 12, 0, 0, 0, &when));
                EXPECT_EQ(answer.HasInvalidityDate, std::string(name) == "compromised");
                if (answer.HasInvalidityDate) {
                    EXPECT_EQ(answer.InvalidityDate, when);
                }
            }
        }
    }
    List plain("crl", ca.view);
    xbytesview number{};
    ASSERT_EQ(tuzX509CrlNumber(&plain.view, &number), X509_VALUE);
    EXPECT_EQ(number.Size, 1u);
    EXPECT_EQ(number.Data[0], 1);
}

TEST(CrlPeers, DeltaSetAgreesWithOpensslUseDeltas)
{
    ASSERT_TRUE(generated());
    Cert ca("ca");
    List base("crl", ca.view), delta("delta", ca.view);
    xx509crlset set;
    // The complete CRL goes first and the delta second; the order is part of the contract.
    ASSERT_TRUE(tuzX509CrlSetInit(&set, &base.valid, &delta.valid)) << tuzErrorMessage(tuzGetError());
    for (const char *name : {"good", "revoked", "compromised", "later"}) {
        Cert cert(name);
        xx509revocation answer{};
        xx509result r = tuzX509CrlSetCheck(&set, &cert.view, &answer);
        EXPECT_EQ(ours(r, answer), openssl(name, {"crl", "delta"}, "-use_deltas")) << name;
    }
}

TEST(CrlPeers, PartitionsMergeAsOpensslExtendedCrl)
{
    ASSERT_TRUE(generated());
    Cert ca("ca");
    List compromise("part_compromise", ca.view), other("part_other", ca.view);
    for (const char *name : {"part_good", "part_revoked"}) {
        Cert cert(name);
        // One partition leaves reasons uncovered, so an unlisted certificate can stay undetermined
        // until the second list is merged. Running both ways checks that step as well as the final
        // answer.
        for (bool both : {false, true}) {
            xx509revocationcheck merger;
            tuzX509RevocationInit(&merger);
            std::vector<std::string> files = {"part_compromise"};
            std::vector<const xx509crlvalid *> lists = {&compromise.valid};
            if (both) {
                files.push_back("part_other");
                lists.push_back(&other.valid);
            }
            xx509result r = X509_DONE;
            for (const xx509crlvalid *l : lists) {
                xx509revocation answer{};
                r = tuzX509CrlCheck(l, &cert.view, &answer);
                ASSERT_EQ(r, X509_VALUE) << tuzErrorMessage(tuzGetError());
                r = tuzX509RevocationUpdate(&merger, &answer);
                // DONE only means that reasons are still missing after this list, so ERROR alone
                // is a failure here.
                ASSERT_NE(r, X509_ERROR);
            }
            xx509revocation result{};
            r = tuzX509RevocationResult(&merger, &result);
            EXPECT_EQ(ours(r, result), openssl(name, files, "-extended_crl")) << name << (both ? " both" : " one");
        }
    }
}

TEST(CrlPeers, IndirectListNamesTheOtherCasCertificate)
{
    ASSERT_TRUE(generated());
    Cert ca("ca"), delegated("delegated"), later("later"), good("good");
    List indirect("indirect", ca.view);
    // Checked up front, because a list without the indirect flag would not exercise the per-entry
    // issuers at all.
    ASSERT_TRUE(indirect.valid.HasIssuingPoint && indirect.valid.IssuingPoint.Indirect);
    struct Case {
        const xx509cert *cert;
        const char *want;
    };
    for (Case c : {Case{&delegated.view, "revoked"}, Case{&later.view, "revoked"}, Case{&good.view, "good"}}) {
        xx509revocation answer{};
        // `answer` goes to ours() by reference, so it is read after the check has filled it,
        // whichever argument is evaluated first.
        EXPECT_EQ(ours(tuzX509CrlCheck(&indirect.valid, c.cert, &answer), answer), c.want);
    }
}

}  // namespace
