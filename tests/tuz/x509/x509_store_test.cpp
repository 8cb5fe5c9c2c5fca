// Trust stores over the copied Debian bundle (tests/data/x509) and the
// machine's own: duplicates by exact DER, views that survive growth,
// PEM-or-DER detection, files, merges, clones and sources, imports that
// roll back exactly what they added (allocation failures injected at every
// step), and the system roots, whose certificates, names and keys must be
// those libcrypto reads from the same bundle.

// GCC 12 at -O3 sees an unbounded memcmp in the ordered comparison of byte
// vectors held in a std::set (a known false positive of its range analysis).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

#include "x509/x509_store.h"

#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/pem.h>
#include <tuz/x509.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>


namespace fs = std::filesystem;

namespace {

using Der = std::vector<uint8_t>;

void writeFile(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// The copied bundle's certificates in order, split by libcrypto.
std::vector<Der> splitBundle(const std::string &path)
{
    std::vector<Der> out;
    BIO *bio = BIO_new_file(path.c_str(), "r");
    if (!bio)
        return out;
    while (X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        unsigned char *der = nullptr;
        int n = i2d_X509(x, &der);
        out.emplace_back(der, der + n);
        OPENSSL_free(der);
        X509_free(x);
    }
    BIO_free(bio);
    return out;
}

const std::vector<Der> &certs()
{
    static const std::vector<Der> c = splitBundle(NUVO_SOURCE_DIR "/tests/data/x509/ca-certificates.crt");
    return c;
}

std::string pem(const Der &der)
{
    str text = tuzPemEncodeNew("CERTIFICATE", der.data(), der.size());
    std::string out = text ? text : "";
    tuzFree(text);
    return out;
}

Der malformed() // parses as PEM, refused by the certificate parser
{
    Der d = certs()[5];
    d.pop_back();
    return d;
}

struct Store {
    xx509store *s = tuzX509StoreCreate();
    ~Store() { tuzX509StoreFree(s); }
    operator xx509store *() const { return s; }
};

struct Expected {
    xerrkind kind;
    int32_t code;
    const char *operation;
    const char *message;
};

void expectError(const Expected &want, const std::string &where = "")
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr) << where;
    EXPECT_EQ(tuzErrorKind(e), want.kind) << where;
    EXPECT_STREQ(tuzErrorDomain(e), TUZ_X509_DOMAIN) << where;
    EXPECT_EQ(tuzErrorCode(e), want.code) << where;
    EXPECT_STREQ(tuzErrorOperation(e), want.operation) << where;
    EXPECT_STREQ(tuzErrorMessage(e), want.message) << where << ": " << tuzErrorMessage(e);
}

xbytesview view(const std::string &s) { return xbytesview{reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }

// Every view of every entry points into that entry's own DER copy.
void expectConsistent(const xx509store *store, const std::vector<Der> &want)
{
    ASSERT_EQ(tuzX509StoreCount(store), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const xx509cert *c = tuzX509StoreCertificate(store, i);
        const xx509anchor *a = tuzX509StoreAnchor(store, i);
        ASSERT_TRUE(c && a);
        ASSERT_EQ(c->Raw.Size, want[i].size());
        EXPECT_EQ(memcmp(c->Raw.Data, want[i].data(), want[i].size()), 0) << i;
        EXPECT_EQ(a->Certificate.Data, c->Raw.Data);
        EXPECT_EQ(a->Name.Data, c->Subject.Data);
        EXPECT_GE(a->PublicKey.Key.Data, c->Raw.Data);
        EXPECT_LE(a->PublicKey.Key.Data + a->PublicKey.Key.Size, c->Raw.Data + c->Raw.Size);
    }
}

fs::path scratch(const std::string &name)
{
    fs::path dir = fs::path(NUVO_BINARY_DIR) / "x509_store_test" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(Store, AddsEachDerOnceAndKeepsItsViewsAcrossGrowth)
{
    ASSERT_GE(certs().size(), 100u);
    Store store;
    Der caller = certs()[0];
    EXPECT_EQ(tuzX509StoreAdd(store, caller.data(), caller.size()), X509_VALUE);
    EXPECT_EQ(tuzX509StoreAdd(store, caller.data(), caller.size()), X509_DONE);
    EXPECT_NE(tuzX509StoreCertificate(store, 0)->Raw.Data, caller.data()) << "the store owns a copy";
    caller.assign(caller.size(), 0);
    // 8, 16, 32 and 64 entries: each growth moves the arrays, never the DER.
    std::vector<Der> want{certs()[0]};
    for (size_t i = 1; i < 70; ++i) {
        ASSERT_EQ(tuzX509StoreAdd(store, certs()[i].data(), certs()[i].size()), X509_VALUE) << i;
        want.push_back(certs()[i]);
        if ((i & (i - 1)) == 0 || i == 69)
            expectConsistent(store, want);
    }
    EXPECT_EQ(tuzX509StoreCertificate(store, 70), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_RANGE);
    EXPECT_EQ(tuzX509StoreAnchor(store, 70), nullptr);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_RANGE);
    EXPECT_EQ(tuzX509StoreCount(nullptr), 0u);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_EQ(tuzX509StoreAdd(store, nullptr, 4), X509_ERROR);
    EXPECT_EQ(tuzX509StoreAdd(store, caller.data(), 0), X509_ERROR);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    Der bad = malformed();
    EXPECT_EQ(tuzX509StoreAdd(store, bad.data(), bad.size()), X509_ERROR);
    expectError({XERR_PROTOCOL, X509_ERROR_TRUST_STORE, "x509-store-add", "trust anchor certificate parsing failed"});
    EXPECT_STREQ(tuzErrorDomain(tuzErrorCause(tuzGetError())), TUZ_X509_DOMAIN);
    tuzClearError();
    expectConsistent(store, want);
}

TEST(Store, PemBundlesAreTransactions)
{
    Store store;
    ASSERT_EQ(tuzX509StoreAdd(store, certs()[0].data(), certs()[0].size()), X509_VALUE);
    size_t added = 99;
    // The third certificate is malformed: nothing of the bundle stays.
    std::string bundle = "# three\n" + pem(certs()[1]) + pem(certs()[2]) + pem(malformed());
    EXPECT_FALSE(tuzX509StoreAddPem(store, bundle.data(), bundle.size(), &added));
    expectError(
        {XERR_PROTOCOL, X509_ERROR_TRUST_STORE, "x509-store-add-pem", "trust anchor certificate parsing failed"});
    const xerror *cause = tuzErrorCause(tuzGetError());
    ASSERT_NE(cause, nullptr);
    EXPECT_STREQ(tuzErrorDomain(cause), TUZ_X509_DOMAIN);
    EXPECT_STREQ(tuzErrorOperation(cause), "x509-parse");
    EXPECT_EQ(added, 99u) << "written only on success";
    EXPECT_EQ(tuzX509StoreCount(store), 1u);
    tuzClearError();

    std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    EXPECT_FALSE(tuzX509StoreAddPem(store, key.data(), key.size(), &added));
    expectError(
        {XERR_NOT_FOUND, X509_ERROR_TRUST_STORE, "x509-store-add-pem", "PEM text contains no CERTIFICATE block"});
    tuzClearError();
    EXPECT_FALSE(tuzX509StoreAddPem(store, nullptr, 0, &added));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_NOT_FOUND);
    EXPECT_FALSE(tuzX509StoreAddPem(store, nullptr, 3, &added));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();

    std::string known = pem(certs()[0]) + pem(certs()[0]);
    EXPECT_TRUE(tuzX509StoreAddPem(store, known.data(), known.size(), &added));
    EXPECT_EQ(added, 0u);
    std::string mixed = pem(certs()[1]) + key + pem(certs()[0]) + pem(certs()[2]) + pem(certs()[1]);
    EXPECT_TRUE(tuzX509StoreAddPem(store, mixed.data(), mixed.size(), &added));
    EXPECT_EQ(added, 2u);
    expectConsistent(store, {certs()[0], certs()[1], certs()[2]});

    std::string broken = pem(certs()[3]) + "-----BEGIN CERTIFICATE-----\nAAAA\n";
    EXPECT_FALSE(tuzX509StoreAddPem(store, broken.data(), broken.size(), nullptr));
    expectError({XERR_PROTOCOL, X509_ERROR_TRUST_STORE, "x509-store-add-pem", "PEM trust store parsing failed"});
    EXPECT_STREQ(tuzErrorDomain(tuzErrorCause(tuzGetError())), TUZ_PEM_DOMAIN);
    tuzClearError();
    EXPECT_EQ(tuzX509StoreCount(store), 3u);
}

TEST(Store, DataIsPemOnlyWhenAMarkerStartsALine)
{
    std::string der(certs()[4].begin(), certs()[4].end());
    const Expected derRefused{XERR_PROTOCOL, X509_ERROR_TRUST_STORE, "x509-store-add-data",
                              "trust anchor certificate parsing failed"};
    struct {
        const char *label;
        std::string data;
        size_t added; // SIZE_MAX: refused as below
        Expected error;
    } cases[] = {
        {"der", der, 1, {}},
        {"der again", der, 0, {}},
        {"comment lines before pem", "# roots\r\n# more\r" + pem(certs()[6]), 1, {}},
        {"0x30 first, then a marker line", "0\n" + pem(certs()[7]), SIZE_MAX, derRefused},
        {"ten bytes", "-----BEGIN", SIZE_MAX, derRefused},
        {"marker inside a line", "x " + pem(certs()[7]), SIZE_MAX, derRefused},
        {"empty", "", SIZE_MAX,
         {XERR_PROTOCOL, X509_ERROR_TRUST_STORE, "x509-store-add-data", "encoded trust store input is empty"}},
        {"pem without certificates", "-----BEGIN X-----\nAAAA\n-----END X-----\n", SIZE_MAX,
         {XERR_NOT_FOUND, X509_ERROR_TRUST_STORE, "x509-store-add-pem", "PEM text contains no CERTIFICATE block"}},
    };
    Store store;
    size_t count = 0;
    for (const auto &c : cases) {
        size_t added = 77;
        bool ok = tuzX509StoreAddData(store, view(c.data), &added);
        if (c.added == SIZE_MAX) {
            EXPECT_FALSE(ok) << c.label;
            expectError(c.error, c.label);
            EXPECT_EQ(added, 77u);
            tuzClearError();
        } else {
            EXPECT_TRUE(ok) << c.label << ": " << tuzErrorMessage(tuzGetError());
            EXPECT_EQ(added, c.added) << c.label;
            count += c.added;
        }
        EXPECT_EQ(tuzX509StoreCount(store), count) << c.label;
    }
    EXPECT_FALSE(tuzX509StoreAddData(store, xbytesview{nullptr, 3}, nullptr));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
}

TEST(Store, Files)
{
    fs::path dir = scratch("files");
    writeFile(dir / "empty.pem", "");
    writeFile(dir / "bad.pem", pem(certs()[1]) + pem(malformed()));
    writeFile(dir / "one.der", std::string(certs()[1].begin(), certs()[1].end()));
    Store store;
    size_t added = 0;
    ASSERT_TRUE(tuzX509StoreAddFile(store, NUVO_SOURCE_DIR "/tests/data/x509/ca-certificates.crt", &added));
    std::set<Der> distinct(certs().begin(), certs().end());
    EXPECT_EQ(added, distinct.size());
    EXPECT_TRUE(tuzX509StoreAddFile(store, (dir / "one.der").c_str(), &added));
    EXPECT_EQ(added, 0u);

    struct {
        std::string path;
        Expected error;
        xerrkind causeKind;
    } cases[] = {
        {(dir / "empty.pem").string(),
         {XERR_PROTOCOL, X509_ERROR_TRUST_STORE_FILE, "x509-store-add-file", "trust store file is empty"},
         XERR_NONE},
        {(dir / "missing.pem").string(),
         {XERR_NOT_FOUND, X509_ERROR_TRUST_STORE_FILE, "x509-store-add-file", "trust store file reading failed"},
         XERR_NOT_FOUND},
        {dir.string(),
         {XERR_IO, X509_ERROR_TRUST_STORE_FILE, "x509-store-add-file", "trust store file reading failed"},
         XERR_IO},
        {(dir / "bad.pem").string(),
         {XERR_PROTOCOL, X509_ERROR_TRUST_STORE_FILE, "x509-store-add-file", "trust store file import failed"},
         XERR_PROTOCOL},
    };
    size_t count = tuzX509StoreCount(store);
    for (const auto &c : cases) {
        EXPECT_FALSE(tuzX509StoreAddFile(store, c.path.c_str(), &added)) << c.path;
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        // A directory may read as IO or as another kind; the wrapper takes the cause's.
        Expected want = c.error;
        if (c.causeKind != XERR_NONE) {
            ASSERT_NE(tuzErrorCause(e), nullptr) << c.path;
            want.kind = tuzErrorKind(tuzErrorCause(e));
            if (c.causeKind != XERR_IO) {
                EXPECT_EQ(want.kind, c.causeKind) << c.path;
            }
        } else {
            EXPECT_EQ(tuzErrorCause(e), nullptr);
        }
        expectError(want, c.path);
        tuzClearError();
        EXPECT_EQ(tuzX509StoreCount(store), count);
    }
    EXPECT_FALSE(tuzX509StoreAddFile(store, "", &added));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
}

TEST(Store, MergeCloneAndSource)
{
    Store a, b;
    for (size_t i = 0; i < 12; ++i)
        ASSERT_EQ(tuzX509StoreAdd(a, certs()[i].data(), certs()[i].size()), X509_VALUE);
    for (size_t i = 8; i < 20; ++i)
        ASSERT_EQ(tuzX509StoreAdd(b, certs()[i].data(), certs()[i].size()), X509_VALUE);
    size_t added = 9;
    EXPECT_TRUE(tuzX509StoreMerge(a, a, &added));
    EXPECT_EQ(added, 0u);
    EXPECT_TRUE(tuzX509StoreMerge(a, b, &added));
    EXPECT_EQ(added, 8u);
    std::vector<Der> want(certs().begin(), certs().begin() + 20);
    expectConsistent(a, want);

    xx509store *clone = tuzX509StoreClone(a);
    ASSERT_NE(clone, nullptr);
    expectConsistent(clone, want);
    EXPECT_NE(tuzX509StoreCertificate(clone, 0)->Raw.Data, tuzX509StoreCertificate(a, 0)->Raw.Data);
    tuzX509StoreFree(clone);
    tuzX509StoreFree(nullptr);

    const xx509cert *issuers[] = {tuzX509StoreCertificate(b, 0)};
    xx509pathsource src{};
    ASSERT_TRUE(tuzX509StoreSource(a, issuers, 1, &src));
    EXPECT_EQ(src.Issuers, issuers);
    EXPECT_EQ(src.IssuerCount, 1u);
    EXPECT_EQ(src.Anchors, tuzX509StoreAnchor(a, 0));
    EXPECT_EQ(src.AnchorCount, 20u);
    Store empty;
    ASSERT_TRUE(tuzX509StoreSource(empty, nullptr, 0, &src));
    EXPECT_EQ(src.AnchorCount, 0u);
    EXPECT_FALSE(tuzX509StoreSource(a, nullptr, 1, &src));
    EXPECT_FALSE(tuzX509StoreSource(a, issuers, 1, nullptr));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_EQ(tuzX509StoreClone(nullptr), nullptr);
    EXPECT_FALSE(tuzX509StoreMerge(nullptr, a, nullptr));
    tuzClearError();
}

TEST(Store, FailedImportsRollBackExactlyWhatTheyAdded)
{
    // Eight certificates fill the first arrays, so the imports below also
    // meet the growth; every allocation fails in turn.
    std::string bundle = pem(certs()[3]) + pem(certs()[20]) + pem(certs()[21]) + pem(certs()[22]);
    fs::path dir = scratch("rollback");
    writeFile(dir / "bundle.crt", bundle);
    Store source;
    for (size_t i = 20; i < 26; ++i)
        tuzX509StoreAdd(source, certs()[i].data(), certs()[i].size());
    std::vector<Der> before(certs().begin(), certs().begin() + 8);
    auto importers = {
        +[](xx509store *s, const std::string &text, const xx509store *, const fs::path &) {
            return tuzX509StoreAddPem(s, text.data(), text.size(), nullptr);
        },
        +[](xx509store *s, const std::string &, const xx509store *from, const fs::path &) {
            return tuzX509StoreMerge(s, from, nullptr);
        },
        +[](xx509store *s, const std::string &, const xx509store *, const fs::path &d) {
            return tuz::x509::storeAddSystemFrom(s, (d / "bundle.crt").c_str(), d.c_str(), nullptr);
        },
    };
    int which = 0;
    for (auto import : importers) {
        ++which;
        for (uint64_t n = 0;; ++n) {
            Store store;
            for (const Der &d : before)
                ASSERT_EQ(tuzX509StoreAdd(store, d.data(), d.size()), X509_VALUE);
            ASSERT_TRUE(tuzMemDebugFailAfter(n));
            bool ok = import(store, bundle, source, dir);
            bool triggered = tuzMemDebugFailTriggered();
            tuzMemDebugFailClear();
            if (!triggered) {
                ASSERT_TRUE(ok) << which << ": " << tuzErrorMessage(tuzGetError());
                EXPECT_GT(tuzX509StoreCount(store), 8u);
                EXPECT_GT(n, 4u) << which << ": the copies, the growth and the file all allocate";
                break;
            }
            ASSERT_FALSE(ok) << which << " at " << n;
            EXPECT_NE(tuzErrorIs(tuzGetError(), XERR_MEMORY), nullptr) << which << " at " << n;
            tuzClearError();
            expectConsistent(store, before);
        }
    }
}

// ---- the system roots --------------------------------------------------------

const char *const kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

std::vector<uint8_t> encoded(int (*i2d)(const void *, unsigned char **), const void *item)
{
    unsigned char *out = nullptr;
    int n = i2d(item, &out);
    std::vector<uint8_t> v(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return v;
}

TEST(SystemStore, HoldsTheBundleWithLibcryptosNamesAndKeys)
{
    if (!fs::exists(kSystemBundle))
        GTEST_SKIP() << "no system CA bundle";
    std::vector<Der> split = splitBundle(kSystemBundle);
    std::set<Der> distinct(split.begin(), split.end());
    ASSERT_FALSE(distinct.empty());
    xx509store *store = tuzX509StoreSystem();
    ASSERT_NE(store, nullptr) << tuzErrorMessage(tuzGetError());
    ASSERT_EQ(tuzX509StoreCount(store), distinct.size());
    for (size_t i = 0; i < distinct.size(); ++i) {
        const xx509cert *c = tuzX509StoreCertificate(store, i);
        const xx509anchor *a = tuzX509StoreAnchor(store, i);
        ASSERT_TRUE(distinct.count(Der(c->Raw.Data, c->Raw.Data + c->Raw.Size))) << i;
        const unsigned char *p = c->Raw.Data;
        X509 *x = d2i_X509(nullptr, &p, (long)c->Raw.Size);
        ASSERT_NE(x, nullptr);
        Der name = encoded(reinterpret_cast<int (*)(const void *, unsigned char **)>(i2d_X509_NAME),
                           X509_get_subject_name(x));
        EXPECT_EQ(Der(a->Name.Data, a->Name.Data + a->Name.Size), name) << i;
        Der spki = encoded(reinterpret_cast<int (*)(const void *, unsigned char **)>(i2d_PUBKEY), X509_get0_pubkey(x));
        EXPECT_EQ(Der(c->SubjectPublicKeyInfo.Data, c->SubjectPublicKeyInfo.Data + c->SubjectPublicKeyInfo.Size), spki)
            << i;
        // The anchor's key is the BIT STRING that ends the SubjectPublicKeyInfo.
        ASSERT_GE(spki.size(), a->PublicKey.Key.Size);
        EXPECT_EQ(memcmp(spki.data() + spki.size() - a->PublicKey.Key.Size, a->PublicKey.Key.Data,
                         a->PublicKey.Key.Size),
                  0)
            << i;
        X509_free(x);
    }
    size_t added = 5;
    EXPECT_TRUE(tuzX509StoreAddSystem(store, &added));
    EXPECT_EQ(added, 0u);
    tuzX509StoreFree(store);
}

TEST(SystemStore, DirectoryFallbackSkipsRefusedCertificates)
{
    using tuz::x509::storeAddSystemFrom;
    fs::path dir = scratch("system");
    writeFile(dir / "b.pem", pem(certs()[1]));
    writeFile(dir / "a.pem", "# first\n" + pem(certs()[2]) + pem(malformed()) + pem(certs()[3]));
    writeFile(dir / "c.crt", pem(certs()[4]));
    writeFile(dir / "d.pem", pem(certs()[2]));
    std::string missing = (dir / "missing.crt").string();
    Store store;
    size_t added = 0;
    ASSERT_TRUE(storeAddSystemFrom(store, missing.c_str(), dir.c_str(), &added)) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(added, 3u);
    expectConsistent(store, {certs()[2], certs()[3], certs()[1]});

    fs::path bundle = dir / "bundle.crt";
    writeFile(bundle, pem(certs()[1]) + pem(malformed()) + pem(certs()[9]));
    ASSERT_TRUE(storeAddSystemFrom(store, bundle.c_str(), "/nonexistent", &added));
    EXPECT_EQ(added, 1u);
    EXPECT_EQ(tuzX509StoreCount(store), 4u);

    fs::path refusedOnly = dir / "refused.crt", unframed = dir / "unframed.crt";
    writeFile(refusedOnly, pem(malformed()));
    writeFile(unframed, pem(certs()[10]) + "-----BEGIN CERTIFICATE-----\nAAAA\n");
    fs::path emptyDir = scratch("system-empty");
    const std::string none = "system CA bundle contains no certificates", reading = "system CA bundle reading failed";
    struct {
        std::string bundle, directory;
        xerrkind kind;
        std::string message;
    } cases[] = {
        {refusedOnly.string(), "/nonexistent", XERR_NOT_FOUND, none},
        {missing, emptyDir.string(), XERR_NOT_FOUND, none},
        {missing, (dir / "nothing").string(), XERR_NOT_FOUND, reading},
        {dir.string(), emptyDir.string(), XERR_NONE, reading}, // a directory as the bundle
        {unframed.string(), "/nonexistent", XERR_PROTOCOL, "system CA certificate import failed"},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(storeAddSystemFrom(store, c.bundle.c_str(), c.directory.c_str(), &added)) << c.bundle;
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        if (c.kind != XERR_NONE) {
            EXPECT_EQ(tuzErrorKind(e), c.kind) << c.bundle;
        }
        expectError({tuzErrorKind(e), X509_ERROR_TRUST_STORE_SYSTEM, "x509-store-add-system", c.message.c_str()},
                    c.bundle);
        tuzClearError();
        EXPECT_EQ(tuzX509StoreCount(store), 4u) << "rolled back";
    }
    EXPECT_FALSE(tuzX509StoreAddSystem(nullptr, nullptr));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
}

}  // namespace
