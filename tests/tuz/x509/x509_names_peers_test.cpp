// Names and extensions against real peers. tuzX509NameEqual gives the same
// equal-or-different answer as libcrypto's X509_NAME_cmp (both names from
// bytes) for every pair of names in the copied CA bundle and for case, space
// and string-type variants of them; where RFC 4518 and libcrypto's canonical
// form part ways, a table shows both answers and why. Every extension of every
// bundle certificate reads without error, and KeyUsage, BasicConstraints,
// ExtendedKeyUsage, both key identifiers, SubjectAltName and CRL distribution
// points render to what `openssl x509 -text` prints, but for the two roots
// whose KeyUsage is not in DER's minimal form.
#include <tuz/asn1.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/pem.h>
#include <tuz/x509.h>

#include "tuz/asn1/der_test_util.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace dertest;

namespace {

std::vector<Bytes> bundle()
{
    Bytes text = readFile(dataDir() + "/ca-certificates.crt");
    std::vector<Bytes> out;
    xpemcursor c;
    xpemblock b;
    EXPECT_TRUE(tuzPemInit(&c, text.data(), text.size()));
    while (tuzPemRead(&c, &b) == XPEM_BLOCK) {
        size_t n = 0;
        bytes der = tuzPemDecodeNew(&b, &n);
        out.emplace_back((const char *)der, n);
        tuzFree(der);
    }
    return out;
}

xx509cert parse(const Bytes &der)
{
    xx509cert cert{};
    EXPECT_TRUE(tuzX509Parse(der.data(), der.size(), &cert));
    return cert;
}

Bytes bytesOf(xbytesview v) { return Bytes((const char *)v.Data, v.Size); }

// ---- names ----------------------------------------------------------------------------

xx509result ours(const Bytes &a, const Bytes &b)
{
    Exact x(a), y(b);
    xx509result r = tuzX509NameEqual(xbytesview{x.data(), x.size()}, xbytesview{y.data(), y.size()});
    if (r == X509_ERROR) {
        ADD_FAILURE() << tuzErrorMessage(tuzGetError());
        tuzClearError();
    }
    return r;
}

// libcrypto doing the same work from bytes: decode both names, then compare.
xx509result theirs(const Bytes &a, const Bytes &b)
{
    const unsigned char *p = (const unsigned char *)a.data(), *q = (const unsigned char *)b.data();
    X509_NAME *x = d2i_X509_NAME(nullptr, &p, (long)a.size());
    X509_NAME *y = d2i_X509_NAME(nullptr, &q, (long)b.size());
    EXPECT_TRUE(x && y);
    xx509result r = x && y ? (X509_NAME_cmp(x, y) == 0 ? X509_VALUE : X509_DONE) : X509_ERROR;
    X509_NAME_free(x);
    X509_NAME_free(y);
    return r;
}

std::vector<Bytes> bundleNames()
{
    std::set<Bytes> names;
    for (const Bytes &der : bundle()) {
        xx509cert cert = parse(der);
        names.insert(bytesOf(cert.Subject));
        names.insert(bytesOf(cert.Issuer));
    }
    return std::vector<Bytes>(names.begin(), names.end());
}

TEST(X509NamesPeers, BundleNamesCompareLikeLibcrypto)
{
    std::vector<Bytes> names = bundleNames();
    ASSERT_GE(names.size(), 100u);
    size_t equalPairs = 0;
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = i; j < names.size(); ++j) {
            xx509result r = ours(names[i], names[j]);
            ASSERT_EQ(r, theirs(names[i], names[j])) << i << " " << j;
            equalPairs += r == X509_VALUE;
        }
    EXPECT_EQ(equalPairs, names.size()); // distinct encodings are distinct names here
}

// A Name rebuilt attribute by attribute, with each value changed by `edit`.
struct Attribute {
    Bytes oid;
    uint8_t tag;
    Bytes value;
};
using Rdns = std::vector<std::vector<Attribute>>;

Rdns split(const Bytes &der)
{
    Exact e(der);
    xx509namecursor c;
    EXPECT_TRUE(tuzX509NameInit(xbytesview{e.data(), e.size()}, &c));
    Rdns rdns;
    xx509nameattr a;
    while (tuzX509NameRead(&c, &a) == X509_VALUE) {
        if (rdns.size() <= a.Rdn)
            rdns.resize(a.Rdn + 1);
        rdns[a.Rdn].push_back({bytesOf(a.Oid), (uint8_t)a.ValueTag.Number, bytesOf(a.Value)});
    }
    return rdns;
}

Bytes join(const Rdns &rdns)
{
    Bytes content;
    for (const auto &rdn : rdns) {
        std::vector<Bytes> attributes;
        for (const Attribute &a : rdn)
            attributes.push_back(seq(tlv(0x06, a.oid) + tlv(a.tag, a.value)));
        std::sort(attributes.begin(), attributes.end()); // DER SET order
        Bytes set;
        for (const Bytes &a : attributes)
            set += a;
        content += tlv(0x31, set);
    }
    return seq(content);
}

bool printableText(const Bytes &v)
{
    return std::all_of(v.begin(), v.end(), [](char c) {
        return std::isalnum((unsigned char)c) || std::strchr(" '()+,-./:=?", c);
    });
}

TEST(X509NamesPeers, CaseSpaceAndTypeVariantsAgreeWithLibcrypto)
{
    struct Variant {
        const char *what;
        void (*edit)(Attribute &);
        xx509result want;
    } variants[] = {
        {"upper case", [](Attribute &a) {
             if (a.tag == 0x13 || a.tag == 0x0C)
                 for (char &c : a.value)
                     c = (char)std::toupper((unsigned char)c);
         }, X509_VALUE},
        {"space runs", [](Attribute &a) {
             if (a.tag != 0x13 && a.tag != 0x0C)
                 return;
             Bytes spaced = "  ";
             for (char c : a.value)
                 spaced += c == ' ' ? Bytes("   ") : Bytes(1, c);
             a.value = spaced + " ";
         }, X509_VALUE},
        {"PrintableString as UTF8String and back", [](Attribute &a) {
             if (a.tag == 0x13)
                 a.tag = 0x0C;
             else if (a.tag == 0x0C && printableText(a.value))
                 a.tag = 0x13;
         }, X509_VALUE},
        {"one letter more", [](Attribute &a) {
             if (a.tag == 0x13 || a.tag == 0x0C)
                 a.value += "x";
         }, X509_DONE},
    };
    size_t compared = 0;
    for (const Bytes &original : bundleNames()) {
        Rdns rdns = split(original);
        for (const Variant &v : variants) {
            Rdns edited = rdns;
            bool changed = false;
            for (auto &rdn : edited)
                for (Attribute &a : rdn) {
                    Attribute before = a;
                    v.edit(a);
                    changed |= a.value != before.value || a.tag != before.tag;
                }
            if (!changed)
                continue;
            Bytes variant = join(edited);
            xx509result mine = ours(original, variant);
            EXPECT_EQ(mine, v.want) << v.what << ": " << tohex(original);
            EXPECT_EQ(mine, theirs(original, variant)) << v.what << ": " << tohex(original);
            ++compared;
        }
    }
    EXPECT_GT(compared, 400u);
}

TEST(X509NamesPeers, WhereRfc4518AndLibcryptoDiffer)
{
    auto cn = [](uint8_t tag, const Bytes &value) { return seq(set(seq(tlv(0x06, unhex("55 04 03")) + tlv(tag, value)))); };
    struct Case {
        const char *why;
        Bytes left, right;
        xx509result ours;
    } cases[] = {
        {"full case folding: sharp s folds to ss; libcrypto lowers ASCII only", cn(0x0C, "Stra\xC3\x9F" "e"),
         cn(0x0C, "STRASSE"), X509_VALUE},
        {"non-ASCII case: libcrypto lowers ASCII only", cn(0x0C, "\xC3\x89" "cole"), cn(0x0C, "\xC3\xA9" "cole"),
         X509_VALUE},
        {"NFKC: precomposed and decomposed ring are one character", cn(0x0C, "\xC3\x85"), cn(0x0C, "A\xCC\x8A"),
         X509_VALUE},
        {"NFKC: the fi ligature is f and i", cn(0x0C, "\xEF\xAC\x81" "le"), cn(0x13, "file"), X509_VALUE},
        {"mapping: controls and zero-width spaces are removed", cn(0x0C, "a\xE2\x80\x8B" "b"), cn(0x0C, "ab"),
         X509_VALUE},
        {"mapping: no-break and ideographic spaces are spaces", cn(0x0C, "a\xC2\xA0" "b"), cn(0x0C, "a b"), X509_VALUE},
        {"IA5String is not a DirectoryString: tags differ; libcrypto canonicalises IA5String too", cn(0x16, "a"),
         cn(0x0C, "a"), X509_DONE},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(ours(k.left, k.right), k.ours) << k.why;
        EXPECT_NE(theirs(k.left, k.right), k.ours) << k.why << ": libcrypto agrees now";
    }
}

// ---- extensions ----------------------------------------------------------------------------

std::string hexColons(xbytesview v)
{
    std::string s = tohex(v.Data, v.Size);
    std::replace(s.begin(), s.end(), ' ', ':');
    return s;
}

std::string oneline(xbytesview name)
{
    const unsigned char *p = name.Data;
    X509_NAME *n = d2i_X509_NAME(nullptr, &p, (long)name.Size);
    EXPECT_NE(n, nullptr);
    char buf[1024];
    std::string s = n ? X509_NAME_oneline(n, buf, sizeof buf) : "?";
    X509_NAME_free(n);
    return s;
}

std::string generalName(const xx509genname &n)
{
    std::string value = bytesOf(n.Value);
    switch (n.Type) {
    case X509_NAME_EMAIL: return "email:" + value;
    case X509_NAME_DNS: return "DNS:" + value;
    case X509_NAME_URI: return "URI:" + value;
    case X509_NAME_DIRECTORY: return "DirName:" + oneline(n.Value);
    case X509_NAME_IP:
        if (n.Value.Size == 4) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "IP Address:%u.%u.%u.%u", n.Value.Data[0], n.Value.Data[1],
                          n.Value.Data[2], n.Value.Data[3]);
            return buf;
        }
        return "IP Address:(v6)";
    default: return "(other)";
    }
}

std::vector<std::string> names(xx509gencursor c)
{
    std::vector<std::string> out;
    xx509genname n;
    xx509result r;
    while ((r = tuzX509GeneralNameRead(&c, &n)) == X509_VALUE)
        out.push_back(generalName(n));
    EXPECT_EQ(r, X509_DONE);
    return out;
}

std::string joined(const std::vector<std::string> &parts, const char *separator)
{
    std::string out;
    for (const std::string &p : parts)
        out += (out.empty() ? "" : separator) + p;
    return out;
}

// What `openssl x509 -text` prints under each extension we render, as ours renders it.
std::map<std::string, std::string> render(const xx509cert &cert)
{
    std::map<std::string, std::string> out;
    uint16_t usage;
    xx509result keyUsage = tuzX509KeyUsage(&cert, &usage);
    if (keyUsage == X509_ERROR) {
        out["refused"] = tuzErrorMessage(tuzGetError());
        tuzClearError();
    }
    if (keyUsage == X509_VALUE) {
        static const char *bits[] = {"Digital Signature", "Non Repudiation", "Key Encipherment", "Data Encipherment",
                                     "Key Agreement", "Certificate Sign", "CRL Sign", "Encipher Only", "Decipher Only"};
        std::vector<std::string> parts;
        for (int i = 0; i < 9; ++i)
            if (usage & (1u << i))
                parts.push_back(bits[i]);
        out["X509v3 Key Usage"] = joined(parts, ", ");
    }
    xx509basicconstraints bc;
    if (tuzX509BasicConstraints(&cert, &bc) == X509_VALUE) {
        std::string s = bc.CA ? "CA:TRUE" : "CA:FALSE";
        if (bc.HasPathLimit)
            s += ", pathlen:" + std::to_string(bc.PathLimit);
        out["X509v3 Basic Constraints"] = s;
    }
    xbytesview id;
    if (tuzX509SubjectKeyId(&cert, &id) == X509_VALUE)
        out["X509v3 Subject Key Identifier"] = hexColons(id);
    xx509authoritykeyid aki;
    if (tuzX509AuthorityKeyId(&cert, &aki) == X509_VALUE) {
        std::vector<std::string> lines;
        if (aki.HasKeyId)
            lines.push_back((aki.HasIssuer ? "keyid:" : "") + hexColons(aki.KeyId));
        if (aki.HasIssuer) {
            for (const std::string &n : names(aki.Issuer))
                lines.push_back(n);
            xbytesview serial = aki.Serial;
            if (serial.Size > 1 && serial.Data[0] == 0)
                serial = xbytesview{serial.Data + 1, serial.Size - 1};
            lines.push_back("serial:" + hexColons(serial));
        }
        out["X509v3 Authority Key Identifier"] = joined(lines, "\n");
    }
    xx509oidcursor oids;
    if (tuzX509ExtendedKeyUsage(&cert, &oids) == X509_VALUE) {
        std::vector<std::string> parts;
        xbytesview oid;
        while (tuzX509OidRead(&oids, &oid) == X509_VALUE) {
            Bytes der = tlv(0x06, bytesOf(oid));
            const unsigned char *p = (const unsigned char *)der.data();
            ASN1_OBJECT *o = d2i_ASN1_OBJECT(nullptr, &p, (long)der.size());
            char buf[128];
            OBJ_obj2txt(buf, sizeof buf, o, 0);
            parts.push_back(buf);
            ASN1_OBJECT_free(o);
        }
        out["X509v3 Extended Key Usage"] = joined(parts, ", ");
    }
    xx509gencursor san;
    if (tuzX509SubjectAltName(&cert, &san) == X509_VALUE)
        out["X509v3 Subject Alternative Name"] = joined(names(san), ", ");
    xx509distributioncursor points;
    if (tuzX509CrlPoints(&cert, &points) == X509_VALUE) {
        std::vector<std::string> lines;
        xx509distributionpoint p;
        while (tuzX509DistributionRead(&points, &p) == X509_VALUE) {
            EXPECT_TRUE(p.HasName && p.Name.Type == X509_DISTRIBUTION_FULL_NAME && !p.HasReasons && !p.HasIssuer);
            lines.push_back("Full Name:");
            for (const std::string &n : names(p.Name.FullNames))
                lines.push_back(n);
        }
        out["X509v3 CRL Distribution Points"] = joined(lines, "\n");
    }
    EXPECT_EQ(tuzGetError(), nullptr) << tuzErrorMessage(tuzGetError());
    return out;
}

// The extension sections of `openssl x509 -text`, each body's lines trimmed.
std::map<std::string, std::string> opensslText(const Bytes &der)
{
    std::string dir = std::string(NUVO_BINARY_DIR) + "/x509_names_peers";
    std::filesystem::create_directories(dir);
    std::string file = dir + "/cert.der";
    FILE *f = std::fopen(file.c_str(), "wb");
    std::fwrite(der.data(), 1, der.size(), f);
    std::fclose(f);
    FILE *p = popen(("openssl x509 -inform DER -noout -text -in '" + file + "'").c_str(), "r");
    std::map<std::string, std::string> out;
    std::string header;
    bool inExtensions = false;
    char buf[8192];
    while (p && std::fgets(buf, sizeof buf, p)) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
            line.pop_back();
        size_t indent = line.find_first_not_of(' ');
        std::string text = indent == std::string::npos ? "" : line.substr(indent);
        if (text == "X509v3 extensions:") {
            inExtensions = true;
            continue;
        }
        if (!inExtensions || text.empty())
            continue;
        if (indent < 12)
            break;
        if (indent == 12) {
            header = text.substr(0, text.rfind(':'));
            if (header.size() > 10 && header.compare(header.size() - 10, 10, ": critical") == 0)
                header.resize(header.size() - 10);
            out[header];
            continue;
        }
        std::string &body = out[header];
        body += (body.empty() ? "" : "\n") + text;
    }
    if (p)
        pclose(p);
    return out;
}

TEST(X509NamesPeers, BundleExtensionsRenderAsOpensslPrintsThem)
{
    const char *rendered[] = {"X509v3 Key Usage", "X509v3 Basic Constraints", "X509v3 Subject Key Identifier",
                              "X509v3 Authority Key Identifier", "X509v3 Extended Key Usage",
                              "X509v3 Subject Alternative Name", "X509v3 CRL Distribution Points"};
    std::map<std::string, size_t> seen;
    std::map<std::string, std::string> refused;
    for (const Bytes &der : bundle()) {
        xx509cert cert = parse(der);
        xx509extcursor c;
        ASSERT_TRUE(tuzX509ExtensionInit(&cert, &c));
        xx509ext e;
        size_t count = 0;
        while (tuzX509ExtensionRead(&c, &e) == X509_VALUE)
            ++count;
        ASSERT_EQ(tuzGetError(), nullptr);
        std::map<std::string, std::string> mine = render(cert), text = opensslText(der);
        if (mine.count("refused")) {
            refused[oneline(cert.Subject)] = mine["refused"];
            mine["X509v3 Key Usage"] = text["X509v3 Key Usage"];
        }
        for (const char *name : rendered) {
            if (!text.count(name) && !mine.count(name))
                continue;
            ++seen[name];
            // An empty BasicConstraints prints nothing.
            std::string want = text[name];
            if (want.empty() && std::string(name) == "X509v3 Basic Constraints")
                want = "CA:FALSE";
            EXPECT_EQ(mine[name], want) << name << " of " << oneline(cert.Subject);
        }
    }
    for (const char *name : {"X509v3 Key Usage", "X509v3 Basic Constraints", "X509v3 Subject Key Identifier",
                             "X509v3 Authority Key Identifier", "X509v3 Subject Alternative Name",
                             "X509v3 CRL Distribution Points"})
        EXPECT_GT(seen[name], 0u) << name;
    // Two roots write keyCertSign and cRLSign with a trailing zero octet (03 03 07 06 00), which DER
    // forbids for a named bit list; libcrypto accepts it, the strict KeyUsage rule does not.
    const std::string kNotMinimal = "KeyUsage named bits are not minimally encoded";
    const std::string kTrustwave = "/C=US/ST=Illinois/L=Chicago/O=Trustwave Holdings, Inc./CN=Trustwave Global ECC ";
    std::map<std::string, std::string> expected = {{kTrustwave + "P256 Certification Authority", kNotMinimal},
                                                   {kTrustwave + "P384 Certification Authority", kNotMinimal}};
    EXPECT_EQ(refused, expected);
}

}  // namespace
