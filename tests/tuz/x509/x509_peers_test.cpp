// DER, PEM and X.509 against real peers: every certificate of the copied CA
// bundle and of the copied cryptography x509 vectors is read through PEM,
// walked item by item and compared with `openssl asn1parse`, and parsed and
// compared with what libcrypto's d2i_X509 reports (serial, validity, version,
// key type, curve and modulus, signature algorithm and bits, extension
// count). What the strict rules refuse must match tests/data/x509/refused.txt
// line for line. PEM goes both ways through `openssl x509`.
#include <tuz/asn1.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/pem.h>
#include <tuz/time.h>
#include <tuz/x509.h>

#include "tuz/asn1/der_test_util.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace dertest;
namespace fs = std::filesystem;

namespace {

struct Blob {
    std::string name; // path under tests/data/x509, with "#n" for the n-th PEM block
    Bytes der;
    bool certificate;
};

// The rule that refused a blob: the outermost error and the innermost cause.
std::string refusal(const char *stage)
{
    const xerror *e = tuzGetError();
    if (!e)
        return std::string(stage) + "\t(no error)";
    const xerror *root = e;
    while (tuzErrorCause(root))
        root = tuzErrorCause(root);
    std::string out = std::string(stage) + "\t" + tuzErrorDomain(e) + " " + std::to_string(tuzErrorCode(e)) + "\t" +
                      tuzErrorMessage(e);
    if (root != e)
        out += std::string("\t") + tuzErrorDomain(root) + " " + std::to_string(tuzErrorCode(root)) + ": " +
               tuzErrorMessage(root);
    tuzClearError();
    return out;
}

bool isCertificateDer(const Bytes &der)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    X509 *x = d2i_X509(nullptr, &p, (long)der.size());
    bool whole = x && p == reinterpret_cast<const unsigned char *>(der.data()) + der.size();
    X509_free(x);
    return whole;
}

// Every PEM block or DER file under a directory; PEM framing failures are refusals.
std::vector<Blob> collect(const std::string &root, std::map<std::string, std::string> *refused)
{
    std::vector<std::string> paths;
    if (fs::is_regular_file(root))
        paths.push_back(root);
    else
        for (const auto &entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file())
                paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    std::vector<Blob> blobs;
    std::string base = dataDir() + "/";
    for (const std::string &path : paths) {
        std::string name = path.substr(base.size());
        Bytes content = readFile(path);
        if (content.find("-----BEGIN ") == std::string::npos) {
            blobs.push_back({name, content, isCertificateDer(content) || name.find("/certs/") != std::string::npos});
            continue;
        }
        Exact text(content);
        xpemcursor cursor;
        EXPECT_TRUE(tuzPemInit(&cursor, text.text(), text.size()));
        for (int index = 0;; ++index) {
            xpemblock block;
            xpemresult r = tuzPemRead(&cursor, &block);
            std::string blockName = name + "#" + std::to_string(index);
            if (r == XPEM_DONE)
                break;
            if (r == XPEM_ERROR) {
                (*refused)[blockName] = refusal("pem-read");
                break;
            }
            size_t n = 0;
            bytes der = tuzPemDecodeNew(&block, &n);
            if (!der) {
                (*refused)[blockName] = refusal("pem-decode");
                continue;
            }
            std::string label(block.Label.Data, block.Label.Size);
            blobs.push_back({blockName, Bytes((const char *)der, n), label == "CERTIFICATE" || label == "X509 CERTIFICATE"});
            tuzFree(der);
        }
    }
    return blobs;
}

std::map<std::string, std::string> expectedRefusals()
{
    std::map<std::string, std::string> out;
    std::istringstream in(readFile(dataDir() + "/refused.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t tab = line.find('\t');
        out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
}

// ---- asn1parse ----------------------------------------------------------------

struct Line {
    size_t offset, depth, header, length;
    bool constructed;
    std::string tag;
    bool operator==(const Line &o) const = default;
};

std::string tagName(const xasn1tag &tag)
{
    static const char *classes[] = {"univ", "appl", "cont", "priv"};
    if (tag.Class == XASN1_UNIVERSAL)
        return ASN1_tag2str((int)tag.Number);
    return std::string(classes[tag.Class]) + " [ " + std::to_string(tag.Number) + " ]";
}

void walk(const uint8_t *base, xdercursor cursor, size_t depth, std::vector<Line> *out)
{
    xdervalue v;
    while (tuzDerRead(&cursor, &v) == XDER_VALUE) {
        out->push_back({(size_t)(v.Raw.Data - base), depth, v.HeaderSize, v.Value.Size, v.Tag.Constructed, tagName(v.Tag)});
        if (v.Tag.Constructed) {
            xdercursor child;
            ASSERT_TRUE(tuzDerEnter(&v, &child));
            walk(base, child, depth + 1, out);
        }
    }
    ASSERT_EQ(tuzGetError(), nullptr) << tuzErrorMessage(tuzGetError());
}

std::vector<Line> asn1parse(const std::string &file)
{
    std::vector<Line> lines;
    std::string cmd = "openssl asn1parse -inform DER -in '" + file + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    static const std::regex row(R"(^\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(prim|cons):\s+(.*?)\s*(:.*)?$)");
    char buf[8192];
    while (p && fgets(buf, sizeof buf, p)) {
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        std::smatch m;
        if (std::regex_match(s, m, row)) {
            std::string tag = m[6];
            // Printable content follows the tag name after a colon; strip what regex left.
            size_t colon = tag.find(" :");
            if (colon != std::string::npos)
                tag = tag.substr(0, colon);
            size_t hex = tag.find(" [HEX DUMP]");
            if (hex != std::string::npos)
                tag = tag.substr(0, hex);
            while (!tag.empty() && tag.back() == ' ')
                tag.pop_back();
            lines.push_back({std::stoul(m[1]), std::stoul(m[2]), std::stoul(m[3]), std::stoul(m[4]), m[5] == "cons", tag});
        } else {
            lines.push_back({0, 0, 0, 0, false, "unparsed: " + s});
        }
    }
    if (p)
        pclose(p);
    return lines;
}

std::string scratchDir()
{
    std::string dir = std::string(NUVO_BINARY_DIR) + "/x509_peers";
    fs::create_directories(dir);
    return dir;
}

void writeFile(const std::string &path, const Bytes &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// ---- libcrypto comparison ---------------------------------------------------------

xtime fromAsn1(const ASN1_TIME *t)
{
    struct tm tm {};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    xtime out = 0;
    EXPECT_TRUE(tuzDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0, &out));
    return out;
}

std::string oidText(xbytesview oid)
{
    xbuffer b{};
    EXPECT_TRUE(tuzDerOidDecode(oid, &b));
    std::string s((const char *)b.Data, b.Size);
    tuzBufferReset(&b);
    return s;
}

size_t extensionCount(const xx509cert &cert)
{
    if (cert.Extensions.Size == 0)
        return 0;
    xdercursor c, list;
    xdervalue v;
    EXPECT_TRUE(tuzDerInit(&c, cert.Extensions.Data, cert.Extensions.Size));
    EXPECT_EQ(tuzDerRead(&c, &v), XDER_VALUE);
    EXPECT_TRUE(tuzDerEnter(&v, &list));
    size_t n = 0;
    while (tuzDerRead(&list, &v) == XDER_VALUE)
        ++n;
    return n;
}

std::string keyTypeName(xx509keytype t)
{
    switch (t) {
    case X509_KEY_RSA: return "RSA";
    case X509_KEY_RSA_PSS: return "RSA-PSS";
    case X509_KEY_EC: return "EC";
    case X509_KEY_ED25519: return "ED25519";
    case X509_KEY_ED448: return "ED448";
    case X509_KEY_X25519: return "X25519";
    case X509_KEY_X448: return "X448";
    default: return "UNKNOWN";
    }
}

std::string opensslKeyType(EVP_PKEY *k)
{
    if (!k)
        return "UNKNOWN";
    switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_RSA_PSS: return "RSA-PSS";
    case EVP_PKEY_EC: return "EC";
    case EVP_PKEY_ED25519: return "ED25519";
    case EVP_PKEY_ED448: return "ED448";
    case EVP_PKEY_X25519: return "X25519";
    case EVP_PKEY_X448: return "X448";
    default: return "UNKNOWN";
    }
}

std::string curveName(xx509curve c)
{
    switch (c) {
    case X509_CURVE_P256: return "prime256v1";
    case X509_CURVE_P384: return "secp384r1";
    case X509_CURVE_P521: return "secp521r1";
    default: return "";
    }
}

// Compares our view with libcrypto's reading of the same bytes; false when
// libcrypto refuses what we accept.
bool compareWithLibcrypto(const std::string &name, const Bytes &der, const xx509cert &cert)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, (long)der.size()), X509_free);
    if (!x)
        return false;

    EXPECT_EQ((long)cert.Version, X509_get_version(x.get()) + 1) << name;

    unsigned char *serial = nullptr;
    int serialSize = i2d_ASN1_INTEGER(X509_get0_serialNumber(x.get()), &serial);
    EXPECT_GT(serialSize, 0);
    Bytes serialDer((const char *)serial, (size_t)serialSize);
    OPENSSL_free(serial);
    EXPECT_EQ(tohex(cert.Serial.Data, cert.Serial.Size), tohex(serialDer.substr(serialDer.size() - cert.Serial.Size)))
        << name;

    EXPECT_EQ(cert.NotBefore, fromAsn1(X509_get0_notBefore(x.get()))) << name;
    EXPECT_EQ(cert.NotAfter, fromAsn1(X509_get0_notAfter(x.get()))) << name;

    const ASN1_BIT_STRING *signature = nullptr;
    const X509_ALGOR *algorithm = nullptr;
    X509_get0_signature(&signature, &algorithm, x.get());
    const ASN1_OBJECT *object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    char text[256];
    OBJ_obj2txt(text, sizeof text, object, 1);
    EXPECT_EQ(oidText(cert.SignatureAlgorithm.Oid), text) << name;
    EXPECT_EQ(tohex(cert.Signature.Data, cert.Signature.Size), tohex(signature->data, (size_t)signature->length)) << name;

    EXPECT_EQ(extensionCount(cert), (size_t)X509_get_ext_count(x.get())) << name;

    xx509pubkey key;
    EXPECT_TRUE(tuzX509PublicKey(&cert, &key)) << name << ": " << tuzErrorMessage(tuzGetError());
    EVP_PKEY *pkey = X509_get0_pubkey(x.get()); // null for algorithms libcrypto does not know
    EXPECT_EQ(keyTypeName(key.Type), opensslKeyType(pkey)) << name;
    if (key.Type == X509_KEY_EC && pkey) {
        char group[64] = "";
        size_t len = 0;
        EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len);
        std::string expected = curveName(key.Curve);
        if (!expected.empty() || (std::string(group) == "prime256v1" || std::string(group) == "secp384r1" ||
                                  std::string(group) == "secp521r1")) {
            EXPECT_EQ(expected, group) << name;
        }
    }
    if ((key.Type == X509_KEY_RSA || key.Type == X509_KEY_RSA_PSS) && pkey) {
        BIGNUM *n = nullptr, *e = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n), 1);
        EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e), 1);
        std::vector<unsigned char> nb((size_t)BN_num_bytes(n)), eb((size_t)BN_num_bytes(e));
        BN_bn2bin(n, nb.data());
        BN_bn2bin(e, eb.data());
        EXPECT_EQ(tohex(key.Modulus.Data, key.Modulus.Size), tohex(nb.data(), nb.size())) << name;
        EXPECT_EQ(tohex(key.Exponent.Data, key.Exponent.Size), tohex(eb.data(), eb.size())) << name;
        BN_free(n);
        BN_free(e);
    }
    return true;
}

// Parses and compares every certificate blob; returns the refusals.
void checkBlobs(const std::vector<Blob> &blobs, std::map<std::string, std::string> *refused, size_t *accepted)
{
    *accepted = 0;
    for (const Blob &blob : blobs) {
        Exact der(blob.der);
        if (!tuzDerValidate(der.data(), der.size())) {
            (*refused)[blob.name] = refusal("der");
            continue;
        }
        if (!blob.certificate)
            continue;
        xx509cert cert;
        if (!tuzX509Parse(der.data(), der.size(), &cert)) {
            (*refused)[blob.name] = refusal("x509");
            continue;
        }
        ++*accepted;
        if (!compareWithLibcrypto(blob.name, blob.der, cert))
            (*refused)[blob.name] = "libcrypto\td2i_X509 refuses what the strict rules accept";
    }
}

TEST(X509Peers, CaBundleMatchesLibcrypto)
{
    std::map<std::string, std::string> refused;
    std::vector<Blob> blobs = collect(dataDir() + "/ca-certificates.crt", &refused);
    ASSERT_GE(blobs.size(), 100u);
    size_t accepted = 0;
    checkBlobs(blobs, &refused, &accepted);
    EXPECT_EQ(accepted, blobs.size());
    for (const auto &[name, why] : refused)
        ADD_FAILURE() << name << "\t" << why;
}

TEST(X509Peers, VectorsMatchLibcryptoAndTheRefusedList)
{
    std::map<std::string, std::string> refused;
    std::vector<Blob> blobs = collect(dataDir() + "/vectors", &refused);
    size_t accepted = 0;
    checkBlobs(blobs, &refused, &accepted);
    EXPECT_GT(accepted, 400u);
    std::map<std::string, std::string> expected = expectedRefusals();
    // The actual list, to compare with the committed one when rules change.
    std::ofstream actual(scratchDir() + "/refused.actual");
    for (const auto &[name, why] : refused)
        actual << name << "\t" << why << "\n";
    for (const auto &[name, why] : refused)
        EXPECT_EQ(why, expected.count(name) ? expected[name] : "(accepted)") << name;
    for (const auto &[name, why] : expected)
        EXPECT_TRUE(refused.count(name)) << name << " is listed as refused but was accepted";
}

TEST(X509Peers, DerWalkMatchesAsn1parse)
{
    std::map<std::string, std::string> refused;
    std::vector<Blob> blobs = collect(dataDir() + "/ca-certificates.crt", &refused);
    std::vector<Blob> vectors = collect(dataDir() + "/vectors", &refused);
    blobs.insert(blobs.end(), vectors.begin(), vectors.end());
    std::string file = scratchDir() + "/walk.der";
    size_t compared = 0;
    for (const Blob &blob : blobs) {
        Exact der(blob.der);
        if (!tuzDerValidate(der.data(), der.size())) {
            tuzClearError();
            continue;
        }
        std::vector<Line> ours;
        xdercursor c;
        ASSERT_TRUE(tuzDerInit(&c, der.data(), der.size()));
        walk(der.data(), c, 0, &ours);
        writeFile(file, blob.der);
        std::vector<Line> theirs = asn1parse(file);
        ASSERT_EQ(ours.size(), theirs.size()) << blob.name;
        for (size_t i = 0; i < ours.size(); ++i) {
            const Line &a = ours[i], &b = theirs[i];
            ASSERT_TRUE(a == b) << blob.name << " item " << i << ": ours " << a.offset << " d=" << a.depth << " hl="
                                << a.header << " l=" << a.length << " " << a.tag << " / asn1parse " << b.offset
                                << " d=" << b.depth << " hl=" << b.header << " l=" << b.length << " " << b.tag;
        }
        ++compared;
    }
    EXPECT_GT(compared, 1000u);
}

TEST(X509Peers, PemBothWaysThroughOpenssl)
{
    std::map<std::string, std::string> refused;
    std::vector<Blob> blobs = collect(dataDir() + "/ca-certificates.crt", &refused);
    std::string dir = scratchDir();
    for (size_t i = 0; i < blobs.size(); i += 7) {
        const Bytes &der = blobs[i].der;
        writeFile(dir + "/in.der", der);
        // openssl writes PEM, we read it.
        ASSERT_EQ(std::system(("openssl x509 -inform DER -in " + dir + "/in.der -outform PEM -out " + dir + "/theirs.pem").c_str()), 0);
        Exact pem(readFile(dir + "/theirs.pem"));
        xpemblock block;
        ASSERT_TRUE(tuzPemFind(pem.text(), pem.size(), "CERTIFICATE", &block));
        size_t n = 0;
        bytes back = tuzPemDecodeNew(&block, &n);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(Bytes((const char *)back, n), der) << blobs[i].name;
        tuzFree(back);
        // We write PEM, openssl reads it and writes the same text back.
        char *ours = tuzPemEncodeNew("CERTIFICATE", der.data(), der.size());
        ASSERT_NE(ours, nullptr);
        writeFile(dir + "/ours.pem", ours);
        ASSERT_EQ(std::system(("openssl x509 -in " + dir + "/ours.pem -outform DER -out " + dir + "/back.der").c_str()), 0);
        EXPECT_EQ(readFile(dir + "/back.der"), der) << blobs[i].name;
        EXPECT_EQ(readFile(dir + "/theirs.pem"), std::string(ours)) << blobs[i].name;
        tuzFree(ours);
    }
}

}  // namespace
