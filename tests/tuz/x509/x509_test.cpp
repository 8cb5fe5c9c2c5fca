// X.509 certificate parsing on certificates assembled field by field: each
// profile rule as a table row that breaks one field and names the code,
// message and offset it must give; the published view on success; times,
// AlgorithmIdentifiers and SubjectPublicKeyInfos through their standalone
// parsers; and a failed parse that leaves the caller's record untouched.
#include <tuz/error.h>
#include <tuz/time.h>
#include <tuz/x509.h>

#include "tuz/asn1/der_test_util.h"
#include "tuz/expect_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace dertest;
using namespace std::string_literals;

namespace {

constexpr const char *kDomain = "tuz.x509";

Bytes oid(const char *hex) { return tlv(0x06, unhex(hex)); }
Bytes integer(const char *hex) { return tlv(0x02, unhex(hex)); }
Bytes octets(const Bytes &b) { return tlv(0x04, b); }
Bytes bits(const Bytes &b, uint8_t unused = 0) { return tlv(0x03, Bytes(1, (char)unused) + b); }
Bytes utc(const char *t) { return tlv(0x17, t); }
Bytes gen(const char *t) { return tlv(0x18, t); }
const Bytes kNull = unhex("05 00");
const Bytes kTrue = unhex("01 01 FF");

const char *kSha256Rsa = "2A 86 48 86 F7 0D 01 01 0B";
const char *kRsa = "2A 86 48 86 F7 0D 01 01 01";
const char *kEcKey = "2A 86 48 CE 3D 02 01";
const char *kP256 = "2A 86 48 CE 3D 03 01 07";

Bytes name(const std::string &cn) { return seq(set(seq(oid("55 04 03") + tlv(0x0C, cn)))); }
Bytes ext(const char *oidHex, const Bytes &value, bool critical = false)
{
    return seq(oid(oidHex) + (critical ? kTrue : Bytes()) + octets(value));
}
Bytes ecKey(const Bytes &point, const char *curve = kP256) { return seq(seq(oid(kEcKey) + oid(curve)) + bits(point)); }
Bytes p256Point() { return Bytes(1, '\x04') + Bytes(64, '\x11'); }

size_t headerSize(size_t content)
{
    size_t h = 2;
    if (content >= 128)
        for (size_t n = content; n; n >>= 8)
            ++h;
    return h;
}

// A certificate built from its fields; offsets of each field are recorded.
struct Cert {
    Bytes version = tlv(0xA0, integer("02"));
    Bytes serial = integer("01");
    Bytes signature = seq(oid(kSha256Rsa) + kNull);
    Bytes issuer = name("Issuer CA");
    Bytes validity = seq(utc("200101000000Z") + utc("300101000000Z"));
    Bytes subject = name("leaf");
    Bytes spki = ecKey(p256Point());
    std::vector<Bytes> optional = {tlv(0xA3, seq(ext("55 1D 13", seq(kTrue), true)))};
    Bytes outerAlgorithm; // empty: the TBS signature field
    Bytes signatureValue = bits(Bytes(16, '\x5A'));
    std::vector<Bytes> extraTop; // values after the signature

    Bytes tbsContent() const
    {
        Bytes t = version + serial + signature + issuer + validity + subject + spki;
        for (const Bytes &o : optional)
            t += o;
        return t;
    }
    Bytes der() const
    {
        Bytes top = seq(tbsContent()) + (outerAlgorithm.empty() ? signature : outerAlgorithm) + signatureValue;
        for (const Bytes &e : extraTop)
            top += e;
        return seq(top);
    }
    // Offset of a TBS field, given by the fields before it.
    size_t at(const Bytes Cert::*field) const
    {
        Bytes top = seq(tbsContent());
        size_t total = top.size() + (outerAlgorithm.empty() ? signature : outerAlgorithm).size() + signatureValue.size();
        for (const Bytes &e : extraTop)
            total += e.size();
        size_t off = headerSize(total) + headerSize(tbsContent().size());
        for (const Bytes Cert::*f : {&Cert::version, &Cert::serial, &Cert::signature, &Cert::issuer, &Cert::validity,
                                     &Cert::subject, &Cert::spki}) {
            if (f == field)
                return off;
            off += (this->*f).size();
        }
        return off; // the first optional field
    }
    size_t optionalAt(size_t index) const
    {
        size_t off = at(nullptr);
        for (size_t i = 0; i < index; ++i)
            off += optional[i].size();
        return off;
    }
    size_t outerAt() const { return der().size() - signatureValue.size() - (outerAlgorithm.empty() ? signature : outerAlgorithm).size(); }
};

bool parse(const Bytes &der, xx509cert *cert)
{
    Exact exact(der);
    return tuzX509Parse(exact.data(), exact.size(), cert);
}

struct BadCase {
    const char *name;
    std::function<void(Cert &)> edit;
    int32_t code;
    const char *message;
    std::function<long long(const Cert &)> offset; // null: no offset
};

std::vector<BadCase> badCases()
{
    auto field = [](const Bytes Cert::*f) { return [f](const Cert &c) { return (long long)c.at(f); }; };
    auto optional = [](size_t i) { return [i](const Cert &c) { return (long long)c.optionalAt(i); }; };
    auto inOptional = [](size_t i, size_t delta) {
        return [i, delta](const Cert &c) { return (long long)(c.optionalAt(i) + delta); };
    };
    const Bytes sanValue = seq(tlv(0x82, "example.com"));
    return {
        // Version
        {"explicit v1", [](Cert &c) { c.version = tlv(0xA0, integer("00")); }, 3,
         "explicit certificate version must be v2 or v3", field(&Cert::version)},
        {"version 4", [](Cert &c) { c.version = tlv(0xA0, integer("03")); }, 3,
         "explicit certificate version must be v2 or v3", field(&Cert::version)},
        {"two version integers", [](Cert &c) { c.version = tlv(0xA0, integer("02") + integer("02")); }, 3,
         "explicit certificate version must be v2 or v3", field(&Cert::version)},
        {"version not an integer", [](Cert &c) { c.version = tlv(0xA0, octets("\x02")); }, 3,
         "explicit certificate version must be v2 or v3", field(&Cert::version)},
        {"v2 with extensions", [](Cert &c) { c.version = tlv(0xA0, integer("01")); }, 3,
         "extensions require a v3 explicit encoding", optional(0)},
        {"v1 with extensions", [](Cert &c) { c.version.clear(); }, 3, "extensions require a v3 explicit encoding",
         optional(0)},
        {"v1 with issuerUniqueID",
         [](Cert &c) {
             c.version.clear();
             c.optional = {tlv(0x81, "\x00\x01"s)};
         },
         3, "issuerUniqueID requires v2 or v3 primitive encoding", optional(0)},
        {"v1 with subjectUniqueID",
         [](Cert &c) {
             c.version.clear();
             c.optional = {tlv(0x82, "\x00\x01"s)};
         },
         3, "subjectUniqueID requires v2 or v3 primitive encoding", optional(0)},
        {"constructed issuerUniqueID", [](Cert &c) { c.optional = {tlv(0xA1, bits("\x01"))}; }, 3,
         "issuerUniqueID requires v2 or v3 primitive encoding", optional(0)},
        {"primitive extensions", [](Cert &c) { c.optional = {tlv(0x83, "\x30\x00"s)}; }, 3,
         "extensions require a v3 explicit encoding", optional(0)},
        {"ends after version",
         [](Cert &c) {
             c.outerAlgorithm = c.signature;
             for (Bytes *f : {&c.serial, &c.signature, &c.issuer, &c.validity, &c.subject, &c.spki})
                 f->clear();
             c.optional.clear();
         },
         2, "TBSCertificate ends after its version", nullptr},
        // Optional fields
        {"subjectUniqueID before issuerUniqueID",
         [](Cert &c) { c.optional = {tlv(0x82, "\x00\x01"s), tlv(0x81, "\x00\x01"s)}; }, 2,
         "TBSCertificate optional fields are unknown or out of order", optional(1)},
        {"second extensions",
         [](Cert &c) { c.optional.push_back(c.optional[0]); }, 2,
         "TBSCertificate optional fields are unknown or out of order", optional(1)},
        {"context tag 4", [](Cert &c) { c.optional.push_back(tlv(0xA4, "")); }, 2,
         "TBSCertificate optional fields are unknown or out of order", optional(1)},
        {"universal after the key", [](Cert &c) { c.optional = {kNull}; }, 2,
         "TBSCertificate optional fields are unknown or out of order", optional(0)},
        {"unique id without unused-bit octet", [](Cert &c) { c.optional = {tlv(0x81, "")}; }, 2,
         "certificate unique identifier is not a canonical BIT STRING", optional(0)},
        {"unique id with 8 unused bits", [](Cert &c) { c.optional = {tlv(0x81, "\x08\x00"s)}; }, 2,
         "certificate unique identifier is not a canonical BIT STRING", optional(0)},
        {"unique id with nonzero unused bits", [](Cert &c) { c.optional = {tlv(0x82, "\x01\x01")}; }, 2,
         "certificate unique identifier is not a canonical BIT STRING", optional(0)},
        {"unique id count without data", [](Cert &c) { c.optional = {tlv(0x82, "\x03")}; }, 2,
         "certificate unique identifier is not a canonical BIT STRING", optional(0)},
        // Certificate shape
        {"four top-level values", [](Cert &c) { c.extraTop = {kNull}; }, 2,
         "Certificate must contain exactly TBS, algorithm and signature", [](const Cert &) { return 0LL; }},
        {"signature missing", [](Cert &c) { c.signatureValue.clear(); }, 2,
         "Certificate must contain exactly TBS, algorithm and signature", [](const Cert &) { return 0LL; }},
        {"serial not an integer", [](Cert &c) { c.serial = octets("\x01"); }, 4,
         "serial number must be a canonical DER integer", field(&Cert::serial)},
        {"primitive version tag", [](Cert &c) { c.version = tlv(0x80, "\x02"); }, 4,
         "serial number must be a canonical DER integer", field(&Cert::version)},
        // AlgorithmIdentifier
        {"algorithm not a sequence", [](Cert &c) { c.signature = set(oid(kSha256Rsa)); }, 5,
         "AlgorithmIdentifier must be a DER sequence", field(&Cert::signature)},
        {"algorithm without oid", [](Cert &c) { c.signature = seq(kNull); }, 5,
         "AlgorithmIdentifier is missing its object identifier", [](const Cert &c) { return (long long)c.at(&Cert::signature) + 2; }},
        {"algorithm with two parameters", [](Cert &c) { c.signature = seq(oid(kSha256Rsa) + kNull + kNull); }, 5,
         "AlgorithmIdentifier contains more than one parameter value",
         [](const Cert &c) { return (long long)c.at(&Cert::signature) + 15; }},
        {"outer algorithm adds NULL",
         [](Cert &c) {
             c.signature = seq(oid(kSha256Rsa));
             c.outerAlgorithm = seq(oid(kSha256Rsa) + kNull);
         },
         5, "TBS and outer signature AlgorithmIdentifier differ", [](const Cert &c) { return (long long)c.outerAt(); }},
        {"outer algorithm differs", [](Cert &c) { c.outerAlgorithm = seq(oid("2A 86 48 CE 3D 04 03 02")); }, 5,
         "TBS and outer signature AlgorithmIdentifier differ", [](const Cert &c) { return (long long)c.outerAt(); }},
        {"outer algorithm malformed", [](Cert &c) { c.outerAlgorithm = seq(kNull); }, 5,
         "AlgorithmIdentifier is missing its object identifier", [](const Cert &c) { return (long long)c.outerAt() + 2; }},
        // Names
        {"empty issuer", [](Cert &c) { c.issuer = seq(""); }, 6, "X.509 Name is malformed or unexpectedly empty",
         field(&Cert::issuer)},
        {"issuer not a sequence", [](Cert &c) { c.issuer = set(""); }, 6, "X.509 Name must be a DER sequence",
         field(&Cert::issuer)},
        {"RDN not a set", [](Cert &c) { c.issuer = seq(seq(seq(oid("55 04 03") + tlv(0x0C, "x")))); }, 6,
         "X.509 Name RDN must be a DER set", [](const Cert &c) { return (long long)c.at(&Cert::issuer) + 2; }},
        {"empty RDN", [](Cert &c) { c.subject = seq(set("")); }, 6,
         "X.509 Name RDN must contain at least one valid attribute",
         [](const Cert &c) { return (long long)c.at(&Cert::subject) + 2; }},
        {"attribute with two values", [](Cert &c) { c.subject = seq(set(seq(oid("55 04 03") + kNull + kNull))); }, 6,
         "Name attribute must contain exactly an OID and one value",
         [](const Cert &c) { return (long long)c.at(&Cert::subject) + 4; }},
        {"attribute without oid", [](Cert &c) { c.subject = seq(set(seq(kNull + kNull))); }, 6,
         "Name attribute must contain exactly an OID and one value",
         [](const Cert &c) { return (long long)c.at(&Cert::subject) + 4; }},
        {"attribute not a sequence", [](Cert &c) { c.subject = seq(set(kNull)); }, 6,
         "Name attribute must contain exactly an OID and one value",
         [](const Cert &c) { return (long long)c.at(&Cert::subject) + 4; }},
        {"empty subject without SAN", [](Cert &c) { c.subject = seq(""); }, 6,
         "empty certificate subject requires a nonempty critical SAN", field(&Cert::subject)},
        {"empty subject with a non-critical SAN",
         [sanValue](Cert &c) {
             c.subject = seq("");
             c.optional = {tlv(0xA3, seq(ext("55 1D 11", sanValue)))};
         },
         6, "empty certificate subject requires a nonempty critical SAN", field(&Cert::subject)},
        {"empty subject with an empty critical SAN",
         [](Cert &c) {
             c.subject = seq("");
             c.optional = {tlv(0xA3, seq(ext("55 1D 11", seq(""), true)))};
         },
         6, "empty certificate subject requires a nonempty critical SAN", field(&Cert::subject)},
        {"empty subject in v1", [](Cert &c) { c.version.clear(), c.optional.clear(), c.subject = seq(""); }, 6,
         "empty certificate subject requires a nonempty critical SAN", field(&Cert::subject)},
        // Validity
        {"three times", [](Cert &c) { c.validity = seq(utc("200101000000Z") + utc("300101000000Z") + utc("300101000000Z")); },
         7, "certificate validity must contain exactly two times", field(&Cert::validity)},
        {"one time", [](Cert &c) { c.validity = seq(utc("200101000000Z")); }, 7,
         "certificate validity must contain exactly two times", field(&Cert::validity)},
        {"notAfter one second early", [](Cert &c) { c.validity = seq(utc("200101000000Z") + gen("20191231235959Z")); },
         7, "certificate notAfter precedes notBefore", [](const Cert &c) { return (long long)c.at(&Cert::validity) + 17; }},
        {"second 60", [](Cert &c) { c.validity = seq(gen("20200101000060Z") + utc("300101000000Z")); }, 7,
         "X.509 time contains an invalid second", [](const Cert &c) { return (long long)c.at(&Cert::validity) + 2; }},
        {"february 30", [](Cert &c) { c.validity = seq(utc("200101000000Z") + gen("20200230000000Z")); }, 7,
         "X.509 time contains an invalid calendar value",
         [](const Cert &c) { return (long long)c.at(&Cert::validity) + 17; }},
        {"time as a string", [](Cert &c) { c.validity = seq(tlv(0x13, "200101000000Z") + utc("300101000000Z")); }, 7,
         "X.509 time uses an unsupported ASN.1 type", [](const Cert &c) { return (long long)c.at(&Cert::validity) + 2; }},
        // Keys
        {"compressed P-256 key", [](Cert &c) { c.spki = ecKey(Bytes(1, '\x02') + Bytes(32, '\x11')); }, 8,
         "known NIST curve public key has an invalid point encoding",
         [](const Cert &c) { return (long long)c.at(&Cert::spki) + 23; }},
        {"short P-256 key", [](Cert &c) { c.spki = ecKey(Bytes(1, '\x04') + Bytes(63, '\x11')); }, 8,
         "known NIST curve public key has an invalid point encoding",
         [](const Cert &c) { return (long long)c.at(&Cert::spki) + 23; }},
        {"key with unused bits", [](Cert &c) { c.spki = ecKey(Bytes(1, '\x04') + Bytes(64, '\x10')), c.spki[25] = 4; }, 8,
         "subjectPublicKey must be a nonempty octet-aligned BIT STRING",
         [](const Cert &c) { return (long long)c.at(&Cert::spki) + 23; }},
        {"spki with three values", [](Cert &c) { c.spki = seq(seq(oid(kEcKey) + oid(kP256)) + bits(p256Point()) + kNull); },
         8, "SubjectPublicKeyInfo must contain exactly algorithm and key", field(&Cert::spki)},
        {"EC key without curve", [](Cert &c) { c.spki = seq(seq(oid(kEcKey)) + bits(p256Point())); }, 8,
         "EC SubjectPublicKeyInfo requires named-curve OID parameters",
         [](const Cert &c) { return (long long)c.at(&Cert::spki) + 2; }},
        {"EC key with explicit parameters", [](Cert &c) { c.spki = seq(seq(oid(kEcKey) + seq(integer("01"))) + bits(p256Point())); },
         8, "EC SubjectPublicKeyInfo requires named-curve OID parameters",
         [](const Cert &c) { return (long long)c.at(&Cert::spki) + 2; }},
        {"RSA key without NULL", [](Cert &c) { c.spki = seq(seq(oid(kRsa)) + bits(seq(integer("00 C1") + integer("03")))); },
         8, "rsaEncryption key parameters must be exactly NULL", [](const Cert &c) { return (long long)c.at(&Cert::spki) + 2; }},
        {"RSA zero exponent", [](Cert &c) { c.spki = seq(seq(oid(kRsa) + kNull) + bits(seq(integer("00 C1") + integer("00")))); },
         8, "RSA subjectPublicKey must contain positive modulus and exponent",
         [](const Cert &c) { return (long long)c.at(&Cert::spki) + 17; }},
        {"RSA negative modulus", [](Cert &c) { c.spki = seq(seq(oid(kRsa) + kNull) + bits(seq(integer("C1") + integer("03")))); },
         8, "RSA subjectPublicKey must contain positive modulus and exponent",
         [](const Cert &c) { return (long long)c.at(&Cert::spki) + 17; }},
        {"RSA key bits not DER", [](Cert &c) { c.spki = seq(seq(oid(kRsa) + kNull) + bits(unhex("30 03 02 01"))); }, 8,
         "RSA subjectPublicKey must contain positive modulus and exponent",
         [](const Cert &c) { return (long long)c.at(&Cert::spki) + 17; }},
        {"Ed25519 with parameters", [](Cert &c) { c.spki = seq(seq(oid("2B 65 70") + kNull) + bits(Bytes(32, 'k'))); }, 8,
         "RFC 8410 public key has parameters or an invalid key size",
         [](const Cert &c) { return (long long)c.at(&Cert::spki) + 2; }},
        {"X448 of 57 bytes", [](Cert &c) { c.spki = seq(seq(oid("2B 65 6F")) + bits(Bytes(57, 'k'))); }, 8,
         "RFC 8410 public key has parameters or an invalid key size",
         [](const Cert &c) { return (long long)c.at(&Cert::spki) + 9; }},
        // Extensions
        {"critical FALSE written out", [](Cert &c) { c.optional = {tlv(0xA3, seq(seq(oid("55 1D 13") + unhex("01 01 00") + octets(seq("")))))}; },
         9, "Extension critical DEFAULT must be omitted when false", inOptional(0, 11)},
        {"critical TRUE without value", [](Cert &c) { c.optional = {tlv(0xA3, seq(seq(oid("55 1D 13") + kTrue)))}; }, 9,
         "Extension critical DEFAULT must be omitted when false", inOptional(0, 11)},
        {"repeated extension",
         [](Cert &c) { c.optional = {tlv(0xA3, seq(ext("55 1D 13", seq("")) + ext("55 1D 0F", bits("\x80", 7)) + ext("55 1D 13", seq(""), true)))}; },
         10, "Extensions repeat an object identifier", inOptional(0, 4 + 11 + 13)},
        {"extnValue holds two values", [](Cert &c) { c.optional = {tlv(0xA3, seq(ext("55 1D 13", seq("") + seq(""))))}; }, 9,
         "X.509 extnValue does not contain one valid DER value", inOptional(0, 11)},
        {"extnValue not DER", [](Cert &c) { c.optional = {tlv(0xA3, seq(ext("55 1D 13", unhex("30 05"))))}; }, 9,
         "X.509 extnValue does not contain one valid DER value", inOptional(0, 11)},
        {"extension without value", [](Cert &c) { c.optional = {tlv(0xA3, seq(seq(oid("55 1D 13"))))}; }, 9,
         "X.509 Extension is missing its OID or value", inOptional(0, 4)},
        {"extension value not octets", [](Cert &c) { c.optional = {tlv(0xA3, seq(seq(oid("55 1D 13") + seq(""))))}; }, 9,
         "X.509 Extension must end with exactly one OCTET STRING", inOptional(0, 4)},
        {"extension with trailing value", [](Cert &c) { c.optional = {tlv(0xA3, seq(seq(oid("55 1D 13") + octets(seq("")) + kNull)))}; },
         9, "X.509 Extension must end with exactly one OCTET STRING", inOptional(0, 4)},
        {"extension with two values", [](Cert &c) { c.optional = {tlv(0xA3, seq(seq(oid("55 1D 13") + octets(seq("")) + octets(seq("")))))}; },
         9, "X.509 Extension must end with exactly one OCTET STRING", inOptional(0, 4)},
        {"extension not a sequence", [](Cert &c) { c.optional = {tlv(0xA3, seq(set(octets(seq("")) + oid("55 1D 13"))))}; }, 9,
         "X.509 Extension must be a DER sequence", inOptional(0, 4)},
        {"empty extension list", [](Cert &c) { c.optional = {tlv(0xA3, seq(""))}; }, 9,
         "Extensions must contain at least one Extension", inOptional(0, 2)},
        {"extensions wrap two sequences", [](Cert &c) { c.optional = {tlv(0xA3, seq(ext("55 1D 13", seq(""))) + seq(""))}; }, 9,
         "extensions field must explicitly wrap one DER sequence", optional(0)},
        {"extensions wrap a set", [](Cert &c) { c.optional = {tlv(0xA3, set(ext("55 1D 13", seq(""))))}; }, 9,
         "extensions field must explicitly wrap one DER sequence", optional(0)},
        // Signature
        {"signature with unused bits", [](Cert &c) { c.signatureValue = bits("\x5A\x80", 7); }, 11,
         "certificate signature must be a nonempty octet-aligned BIT STRING",
         [](const Cert &c) { return (long long)(c.der().size() - c.signatureValue.size()); }},
        {"empty signature", [](Cert &c) { c.signatureValue = bits(""); }, 11,
         "certificate signature must be a nonempty octet-aligned BIT STRING",
         [](const Cert &c) { return (long long)(c.der().size() - 3); }},
        {"signature as octets", [](Cert &c) { c.signatureValue = octets("\x00\x5A"s); }, 11,
         "certificate signature must be a nonempty octet-aligned BIT STRING",
         [](const Cert &c) { return (long long)(c.der().size() - 4); }},
    };
}

TEST(X509Parse, ProfileRulesRefuseEachFault)
{
    // The baseline parses.
    xx509cert cert;
    ASSERT_TRUE(parse(Cert{}.der(), &cert)) << tuzErrorMessage(tuzGetError());

    for (const BadCase &bad : badCases()) {
        Cert c;
        bad.edit(c);
        Bytes der = c.der();
        xx509cert out;
        std::memset(&out, 0x5C, sizeof out);
        EXPECT_FALSE(parse(der, &out)) << bad.name;
        for (size_t i = 0; i < sizeof out; ++i)
            ASSERT_EQ(reinterpret_cast<const uint8_t *>(&out)[i], 0x5C) << bad.name;
        long long offset = bad.offset ? bad.offset(c) : -1;
        expectFailure({XERR_PROTOCOL, kDomain, bad.code, "x509-parse", bad.message, offset}, bad.name);
    }
}

TEST(X509Parse, CausesOfWrappedFailures)
{
    struct Case {
        const char *name;
        Bytes der;
        int32_t code;
        const char *causeDomain;
        int32_t causeCode;
    };
    Cert feb;
    feb.validity = seq(utc("200101000000Z") + gen("20200230000000Z"));
    Cert twoValues;
    twoValues.optional = {tlv(0xA3, seq(ext("55 1D 13", seq("") + seq(""))))};
    const Case cases[] = {
        {"trailing byte", Cert{}.der() + "\x00"s, 1, "tuz.asn1", 6},
        {"non-minimal integer", seq(seq(integer("00 01"))), 1, "tuz.asn1", 3},
        {"february 30", feb.der(), 7, "tuz.time", -1},
        {"two extension values", twoValues.der(), 9, "tuz.asn1", 6},
    };
    for (const Case &c : cases) {
        xx509cert out;
        EXPECT_FALSE(parse(c.der, &out)) << c.name;
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(tuzErrorCode(e), c.code) << c.name;
        const xerror *cause = tuzErrorCause(e);
        ASSERT_NE(cause, nullptr) << c.name;
        EXPECT_STREQ(tuzErrorDomain(cause), c.causeDomain) << c.name;
        if (c.causeCode >= 0) {
            EXPECT_EQ(tuzErrorCode(cause), c.causeCode) << c.name;
        }
        if (c.code == 1) {
            EXPECT_STREQ(tuzErrorMessage(e), "certificate is not one complete canonical DER value");
            EXPECT_STREQ(tuzErrorData(e), "");
        }
        tuzClearError();
    }
    // Not a certificate at all.
    xx509cert out;
    EXPECT_FALSE(parse(set(kNull), &out));
    expectFailure({XERR_PROTOCOL, kDomain, 2, "x509-parse", "Certificate must contain exactly TBS, algorithm and signature", 0});
    EXPECT_FALSE(parse(seq(kNull + seq(oid(kSha256Rsa)) + bits("\x01")), &out));
    expectFailure({XERR_PROTOCOL, kDomain, 2, "x509-parse", "TBSCertificate must be a nonempty DER sequence", 2});
    EXPECT_FALSE(parse(seq(seq("") + seq(oid(kSha256Rsa)) + bits("\x01")), &out));
    expectFailure({XERR_PROTOCOL, kDomain, 2, "x509-parse", "TBSCertificate must be a nonempty DER sequence", 2});
    EXPECT_FALSE(tuzX509Parse(nullptr, 3, &out));
    expectArgument();
    EXPECT_FALSE(tuzX509Parse("\x05\x00", 0, &out));
    expectArgument();
    EXPECT_FALSE(tuzX509Parse("\x05\x00", 2, nullptr));
    expectArgument();
}

bool sameView(xbytesview v, const uint8_t *base, size_t at, const Bytes &expected)
{
    return v.Data == base + at && v.Size == expected.size() && std::memcmp(v.Data, expected.data(), v.Size) == 0;
}

TEST(X509Parse, ViewBorrowsEveryField)
{
    Cert c;
    c.serial = integer("00 FF 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13"); // 21 bytes
    c.optional = {tlv(0x81, "\x04\xA0"), tlv(0x82, "\x00\x01\x02"s),
                  tlv(0xA3, seq(ext("55 1D 11", seq(tlv(0x82, "a.example")), true) + ext("55 1D 13", seq(""))))};
    c.subject = seq("");
    Bytes der = c.der();
    Exact exact(der);
    xx509cert cert;
    ASSERT_TRUE(tuzX509Parse(exact.data(), exact.size(), &cert)) << tuzErrorMessage(tuzGetError());
    const uint8_t *base = exact.data();
    EXPECT_TRUE(sameView(cert.Raw, base, 0, der));
    EXPECT_TRUE(sameView(cert.Tbs, base, c.at(&Cert::version) - headerSize(c.tbsContent().size()), seq(c.tbsContent())));
    EXPECT_EQ(cert.Version, X509_VERSION_3);
    EXPECT_TRUE(sameView(cert.Serial, base, c.at(&Cert::serial) + 2, c.serial.substr(2)));
    EXPECT_TRUE(sameView(cert.TbsSignature.Raw, base, c.at(&Cert::signature), c.signature));
    EXPECT_TRUE(sameView(cert.TbsSignature.Oid, base, c.at(&Cert::signature) + 4, unhex(kSha256Rsa)));
    EXPECT_TRUE(sameView(cert.TbsSignature.Parameters, base, c.at(&Cert::signature) + 13, kNull));
    EXPECT_TRUE(cert.TbsSignature.HasParameters);
    EXPECT_TRUE(sameView(cert.Issuer, base, c.at(&Cert::issuer), c.issuer));
    EXPECT_TRUE(sameView(cert.Subject, base, c.at(&Cert::subject), c.subject));
    EXPECT_TRUE(sameView(cert.SubjectPublicKeyInfo, base, c.at(&Cert::spki), c.spki));
    EXPECT_TRUE(sameView(cert.IssuerUniqueId, base, c.optionalAt(0) + 3, "\xA0"));
    EXPECT_EQ(cert.IssuerUniqueIdUnusedBits, 4);
    EXPECT_TRUE(sameView(cert.SubjectUniqueId, base, c.optionalAt(1) + 3, "\x01\x02"));
    EXPECT_EQ(cert.SubjectUniqueIdUnusedBits, 0);
    EXPECT_TRUE(sameView(cert.Extensions, base, c.optionalAt(2) + 2, c.optional[2].substr(2)));
    EXPECT_TRUE(sameView(cert.SignatureAlgorithm.Raw, base, c.outerAt(), c.signature));
    EXPECT_TRUE(sameView(cert.Signature, base, der.size() - 16, Bytes(16, '\x5A')));
    xtime t;
    ASSERT_TRUE(tuzDateTime(2020, 1, 1, 0, 0, 0, 0, &t));
    EXPECT_EQ(cert.NotBefore, t);
    ASSERT_TRUE(tuzDateTime(2030, 1, 1, 0, 0, 0, 0, &t));
    EXPECT_EQ(cert.NotAfter, t);

    // A v1 certificate: no version, no extensions; a negative serial keeps its sign octet.
    Cert v1;
    v1.version.clear();
    v1.optional.clear();
    v1.serial = integer("80");
    v1.validity = seq(utc("491231235959Z") + gen("20491231235959Z"));
    Exact v1Der(v1.der());
    ASSERT_TRUE(tuzX509Parse(v1Der.data(), v1Der.size(), &cert)) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(cert.Version, X509_VERSION_1);
    EXPECT_EQ(cert.Extensions.Size, 0u);
    EXPECT_EQ(cert.IssuerUniqueId.Size, 0u);
    EXPECT_EQ(tohex(cert.Serial.Data, cert.Serial.Size), "80");
    EXPECT_EQ(cert.NotBefore, cert.NotAfter);
    EXPECT_TRUE(tuzX509ValidAt(&cert, cert.NotBefore));

    // v2 with unique identifiers; v3 without extensions; critical TRUE accepted.
    Cert v2;
    v2.version = tlv(0xA0, integer("01"));
    v2.optional = {tlv(0x81, "\x00"s), tlv(0x82, "\x00\xFF"s)};
    ASSERT_TRUE(parse(v2.der(), &cert)) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(cert.Version, X509_VERSION_2);
    Cert v3;
    v3.optional.clear();
    ASSERT_TRUE(parse(v3.der(), &cert));
    EXPECT_EQ(cert.Version, X509_VERSION_3);
    EXPECT_EQ(cert.Extensions.Size, 0u);
}

TEST(X509Parse, EveryTruncationAndByteFlipIsHandled)
{
    Bytes der = Cert{}.der();
    for (size_t n = 1; n < der.size(); ++n) {
        xx509cert cert;
        EXPECT_FALSE(parse(der.substr(0, n), &cert)) << n;
        tuzClearError();
    }
    for (size_t i = 0; i < der.size(); ++i) {
        for (uint8_t mask : {0x01, 0x80, 0xFF}) {
            Bytes flipped = der;
            flipped[i] = (char)(flipped[i] ^ mask);
            xx509cert cert;
            parse(flipped, &cert);
            tuzClearError();
        }
    }
}

TEST(X509Time, UtcAndGeneralized)
{
    struct Case {
        Bytes der;
        bool ok;
        int y, mo, d, h, mi, s;
        const char *message;
    };
    const char *utcFormat = "UTCTime must be exactly YYMMDDHHMMSSZ";
    const char *genFormat = "GeneralizedTime must be exactly YYYYMMDDHHMMSSZ";
    const Case cases[] = {
        {utc("491231235959Z"), true, 2049, 12, 31, 23, 59, 59, nullptr},
        {utc("500101000000Z"), true, 1950, 1, 1, 0, 0, 0, nullptr},
        {gen("20200229120000Z"), true, 2020, 2, 29, 12, 0, 0, nullptr},
        {gen("19491231235959Z"), true, 1949, 12, 31, 23, 59, 59, nullptr},
        {gen("99991231235959Z"), true, 9999, 12, 31, 23, 59, 59, nullptr},
        {gen("20200101000060Z"), false, 0, 0, 0, 0, 0, 0, "X.509 time contains an invalid second"},
        {utc("200101000099Z"), false, 0, 0, 0, 0, 0, 0, "X.509 time contains an invalid second"},
        {gen("20200230000000Z"), false, 0, 0, 0, 0, 0, 0, "X.509 time contains an invalid calendar value"},
        {gen("20211301000000Z"), false, 0, 0, 0, 0, 0, 0, "X.509 time contains an invalid calendar value"},
        {utc("200101240000Z"), false, 0, 0, 0, 0, 0, 0, "X.509 time contains an invalid calendar value"},
        {utc("200101006000Z"), false, 0, 0, 0, 0, 0, 0, "X.509 time contains an invalid calendar value"},
        {gen("00000101000000Z"), false, 0, 0, 0, 0, 0, 0, "X.509 time contains an invalid calendar value"},
        {utc("2001010000Z"), false, 0, 0, 0, 0, 0, 0, utcFormat},
        {utc("200101000000"), false, 0, 0, 0, 0, 0, 0, utcFormat},
        {utc("200101000000+0100"), false, 0, 0, 0, 0, 0, 0, utcFormat},
        {utc("20010100000AZ"), false, 0, 0, 0, 0, 0, 0, utcFormat},
        {gen("20200101000000.5Z"), false, 0, 0, 0, 0, 0, 0, genFormat},
        {gen("202001010000Z"), false, 0, 0, 0, 0, 0, 0, genFormat},
        {gen("2020010100000-Z"), false, 0, 0, 0, 0, 0, 0, genFormat},
        {tlv(0x13, "200101000000Z"), false, 0, 0, 0, 0, 0, 0, "X.509 time uses an unsupported ASN.1 type"},
    };
    for (const Case &c : cases) {
        Exact exact(c.der);
        xtime t = 777;
        bool ok = tuzX509TimeParse(xbytesview{exact.data(), exact.size()}, &t);
        EXPECT_EQ(ok, c.ok) << c.der;
        if (c.ok) {
            xtime want;
            ASSERT_TRUE(tuzDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, 0, &want));
            EXPECT_EQ(t, want) << c.der;
        } else {
            EXPECT_EQ(t, 777);
            expectFailure({XERR_PROTOCOL, kDomain, 7, "x509-time", c.message, 0}, c.der);
        }
    }
    Bytes notDer = utc("491231235959Z") + "\x00"s;
    xtime t;
    EXPECT_FALSE(tuzX509TimeParse(xbytesview{(const uint8_t *)notDer.data(), notDer.size()}, &t));
    expectFailure({XERR_PROTOCOL, kDomain, 1, "x509-time", "X.509 time is not one complete canonical DER value", -1});
    EXPECT_FALSE(tuzX509TimeParse(xbytesview{nullptr, 0}, &t));
    expectArgument();
}

TEST(X509Parse, ValidAtIsClosed)
{
    Cert c;
    c.validity = seq(gen("20200101000000Z") + gen("20200102000000Z"));
    xx509cert cert;
    ASSERT_TRUE(parse(c.der(), &cert));
    EXPECT_TRUE(tuzX509ValidAt(&cert, cert.NotBefore));
    EXPECT_TRUE(tuzX509ValidAt(&cert, cert.NotAfter));
    EXPECT_FALSE(tuzX509ValidAt(&cert, cert.NotBefore - 1));
    EXPECT_FALSE(tuzX509ValidAt(&cert, cert.NotAfter + 1));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(tuzX509ValidAt(nullptr, 0));
    expectArgument();
}

TEST(X509Algorithm, Standalone)
{
    struct Case {
        Bytes der;
        bool ok;
        bool hasParameters;
        int32_t code;
        const char *message;
        long long offset;
    };
    const Case cases[] = {
        {seq(oid(kSha256Rsa) + kNull), true, true, 0, nullptr, 0},
        {seq(oid("2A 86 48 CE 3D 04 03 02")), true, false, 0, nullptr, 0},
        {seq(oid(kEcKey) + seq(integer("01"))), true, true, 0, nullptr, 0},
        {seq(kNull), false, false, 5, "AlgorithmIdentifier is missing its object identifier", 2},
        {seq(""), false, false, 5, "AlgorithmIdentifier is missing its object identifier", 2},
        {seq(oid(kSha256Rsa) + kNull + kNull), false, false, 5,
         "AlgorithmIdentifier contains more than one parameter value", 15},
        {oid(kSha256Rsa), false, false, 5, "AlgorithmIdentifier must be a DER sequence", 0},
        {seq(oid(kSha256Rsa)) + kNull, false, false, 1, "AlgorithmIdentifier is not valid DER", -1},
        {"", false, false, 1, "AlgorithmIdentifier is not valid DER", -1},
    };
    for (const Case &c : cases) {
        Exact exact(c.der);
        xx509algorithm a;
        bool ok = tuzX509AlgorithmParse(xbytesview{c.der.empty() ? nullptr : exact.data(), exact.size()}, &a);
        EXPECT_EQ(ok, c.ok) << tohex(c.der);
        if (ok) {
            EXPECT_EQ(a.Raw.Data, exact.data());
            EXPECT_EQ(a.Raw.Size, exact.size());
            EXPECT_EQ(a.HasParameters, c.hasParameters);
            EXPECT_EQ(a.Oid.Data, exact.data() + 4);
            EXPECT_EQ(a.Parameters.Size, c.hasParameters ? exact.size() - 4 - a.Oid.Size : 0u);
        } else {
            expectFailure({XERR_PROTOCOL, kDomain, c.code, "x509-algorithm", c.message, c.offset}, tohex(c.der));
        }
    }
    xx509algorithm a;
    EXPECT_FALSE(tuzX509AlgorithmParse(xbytesview{nullptr, 2}, &a));
    expectArgument();
    EXPECT_FALSE(tuzX509AlgorithmParse(xbytesview{nullptr, 0}, nullptr));
    expectArgument();
}

TEST(X509PublicKey, TypesCurvesAndRsaParts)
{
    struct Case {
        const char *name;
        Bytes der;
        xx509keytype type;
        xx509curve curve;
        const char *modulus;
        const char *exponent;
    };
    const Case cases[] = {
        {"P-256", ecKey(p256Point()), X509_KEY_EC, X509_CURVE_P256, "", ""},
        {"P-384", ecKey(Bytes(1, '\x04') + Bytes(96, 'a'), "2B 81 04 00 22"), X509_KEY_EC, X509_CURVE_P384, "", ""},
        {"P-521", ecKey(Bytes(1, '\x04') + Bytes(132, 'a'), "2B 81 04 00 23"), X509_KEY_EC, X509_CURVE_P521, "", ""},
        {"unknown curve keeps any point", ecKey(Bytes(33, '\x02'), "2B 24 03 03 02 08 01 01 07"), X509_KEY_EC,
         X509_CURVE_UNKNOWN, "", ""},
        {"RSA", seq(seq(oid(kRsa) + kNull) + bits(seq(integer("00 C1 02") + integer("01 00 01")))), X509_KEY_RSA,
         X509_CURVE_UNKNOWN, "C1 02", "01 00 01"},
        {"RSA-PSS with restrictions", seq(seq(oid("2A 86 48 86 F7 0D 01 01 0A") + seq("")) + bits(seq(integer("7F") + integer("03")))),
         X509_KEY_RSA_PSS, X509_CURVE_UNKNOWN, "7F", "03"},
        {"RSA-PSS without parameters", seq(seq(oid("2A 86 48 86 F7 0D 01 01 0A")) + bits(seq(integer("7F") + integer("03")))),
         X509_KEY_RSA_PSS, X509_CURVE_UNKNOWN, "7F", "03"},
        {"Ed25519", seq(seq(oid("2B 65 70")) + bits(Bytes(32, 'e'))), X509_KEY_ED25519, X509_CURVE_UNKNOWN, "", ""},
        {"Ed448", seq(seq(oid("2B 65 71")) + bits(Bytes(57, 'e'))), X509_KEY_ED448, X509_CURVE_UNKNOWN, "", ""},
        {"X25519", seq(seq(oid("2B 65 6E")) + bits(Bytes(32, 'e'))), X509_KEY_X25519, X509_CURVE_UNKNOWN, "", ""},
        {"X448", seq(seq(oid("2B 65 6F")) + bits(Bytes(56, 'e'))), X509_KEY_X448, X509_CURVE_UNKNOWN, "", ""},
        {"DSA", seq(seq(oid("2A 86 48 CE 38 04 01") + seq(integer("01") + integer("02") + integer("03"))) + bits(integer("05"))),
         X509_KEY_UNKNOWN, X509_CURVE_UNKNOWN, "", ""},
        {"unknown 1.3.101 arc", seq(seq(oid("2B 65 72")) + bits(Bytes(3, 'e'))), X509_KEY_UNKNOWN, X509_CURVE_UNKNOWN, "", ""},
    };
    for (const Case &c : cases) {
        Exact exact(c.der);
        xx509pubkey key;
        ASSERT_TRUE(tuzX509PublicKeyParse(xbytesview{exact.data(), exact.size()}, &key))
            << c.name << ": " << tuzErrorMessage(tuzGetError());
        EXPECT_EQ(key.Type, c.type) << c.name;
        EXPECT_EQ(key.Curve, c.curve) << c.name;
        EXPECT_EQ(tohex(key.Modulus.Data, key.Modulus.Size), c.modulus) << c.name;
        EXPECT_EQ(tohex(key.Exponent.Data, key.Exponent.Size), c.exponent) << c.name;
        EXPECT_EQ(key.Key.Data + key.Key.Size, exact.data() + exact.size()) << c.name;
        EXPECT_EQ(key.Algorithm.Raw.Data, exact.data() + headerSize(exact.size() - 2)) << c.name;
    }

    // The certificate's key, with offsets counted from the certificate.
    Cert cert;
    cert.spki = seq(seq(oid("2B 65 70")) + bits(Bytes(32, 'e')));
    Bytes der = cert.der();
    Exact exact(der);
    xx509cert view;
    ASSERT_TRUE(tuzX509Parse(exact.data(), exact.size(), &view));
    xx509pubkey key;
    ASSERT_TRUE(tuzX509PublicKey(&view, &key));
    EXPECT_EQ(key.Type, X509_KEY_ED25519);
    Bytes broken = der;
    size_t at = cert.at(&Cert::spki);
    broken.replace(at, cert.spki.size(), seq(seq(oid("2B 65 71")) + bits(Bytes(32, 'e'))));
    Exact brokenExact(broken);
    view.SubjectPublicKeyInfo = xbytesview{brokenExact.data() + at, cert.spki.size()};
    view.Raw = xbytesview{brokenExact.data(), brokenExact.size()};
    EXPECT_FALSE(tuzX509PublicKey(&view, &key));
    expectFailure({XERR_PROTOCOL, kDomain, 8, "x509-public-key", "RFC 8410 public key has parameters or an invalid key size",
                   (long long)at + 9});

    Bytes notDer = seq(seq(oid("2B 65 70")) + bits(Bytes(32, 'e'))) + kNull;
    EXPECT_FALSE(tuzX509PublicKeyParse(xbytesview{(const uint8_t *)notDer.data(), notDer.size()}, &key));
    ASSERT_NE(tuzGetError(), nullptr);
    EXPECT_STREQ(tuzErrorDomain(tuzErrorCause(tuzGetError())), "tuz.asn1");
    expectFailure({XERR_PROTOCOL, kDomain, 8, "x509-public-key", "SubjectPublicKeyInfo DER is malformed", -1});
    EXPECT_FALSE(tuzX509PublicKeyParse(xbytesview{nullptr, 0}, &key));
    expectArgument();
    EXPECT_FALSE(tuzX509PublicKey(nullptr, &key));
    expectArgument();
}

}  // namespace
