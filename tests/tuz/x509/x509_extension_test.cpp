// X.509 extensions on certificates built around one extension: each
// accessor's accepted encodings and refusals as a table (KeyUsage,
// BasicConstraints, ExtendedKeyUsage, key identifiers, SubjectAltName and its
// GeneralName rule, distribution points with ReasonFlags), the criticality
// rules, absence as DONE, extension-list cursors and finds, and cursors that
// leave everything unchanged when a read fails.
#include <tuz/error.h>
#include <tuz/x509.h>

#include "tuz/asn1/der_test_util.h"
#include "tuz/expect_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace dertest;

namespace {

constexpr const char *kDomain = "tuz.x509";

const char *kKeyUsage = "55 1D 0F";
const char *kBasicConstraints = "55 1D 13";
const char *kExtendedKeyUsage = "55 1D 25";
const char *kSubjectAltName = "55 1D 11";
const char *kIssuerAltName = "55 1D 12";
const char *kSubjectKeyId = "55 1D 0E";
const char *kAuthorityKeyId = "55 1D 23";
const char *kCrlPoints = "55 1D 1F";
const char *kFreshestCrl = "55 1D 2E";
const Bytes kServerAuth = tlv(0x06, unhex("2B 06 01 05 05 07 03 01"));
const Bytes kClientAuth = tlv(0x06, unhex("2B 06 01 05 05 07 03 02"));

Bytes ext(const char *oidHex, const Bytes &value, bool critical = false)
{
    return seq(tlv(0x06, unhex(oidHex)) + (critical ? unhex("01 01 FF") : Bytes()) + tlv(0x04, value));
}

Bytes certificate(const Bytes &extensions)
{
    const Bytes algorithm = seq(tlv(0x06, unhex("2B 65 70")));
    const Bytes name = seq(set(seq(tlv(0x06, unhex("55 04 03")) + tlv(0x0C, "test"))));
    Bytes tbs = tlv(0xA0, tlv(0x02, unhex("02"))) + tlv(0x02, unhex("01")) + algorithm + name +
                seq(tlv(0x17, "200101000000Z") + tlv(0x17, "300101000000Z")) + name +
                seq(algorithm + tlv(0x03, Bytes(1, '\0') + Bytes(32, '\x42')));
    if (!extensions.empty())
        tbs += tlv(0xA3, seq(extensions));
    return seq(seq(tbs) + algorithm + tlv(0x03, Bytes(1, '\0') + Bytes(64, '\x17')));
}

// A parsed certificate and the bytes it borrows.
struct Cert {
    explicit Cert(const Bytes &extensions) : bytes(certificate(extensions))
    {
        EXPECT_TRUE(tuzX509Parse(bytes.data(), bytes.size(), &view)) << tuzErrorMessage(tuzGetError());
    }
    Exact bytes;
    xx509cert view{};
};

struct Refusal {
    int32_t code;
    const char *operation;
    const char *message;
};

void expectRefusal(const Refusal &r, const std::string &where)
{
    expectFailure({XERR_PROTOCOL, kDomain, r.code, r.operation, r.message, -2}, where);
}

// ---- KeyUsage --------------------------------------------------------------------

TEST(X509Extension, KeyUsageEncodings)
{
    const char *kBits = "KeyUsage contains invalid bits";
    const char *kEmpty = "KeyUsage is empty or uses agreement-only bits without keyAgreement";
    const char *kMinimal = "KeyUsage named bits are not minimally encoded";
    struct Case {
        const char *value;
        uint16_t bits;         // 0: refused with message
        const char *message;
    } cases[] = {
        {"03 02 07 80", 0x0001, nullptr},          // digitalSignature
        {"03 02 05 A0", 0x0005, nullptr},          // digitalSignature, keyEncipherment
        {"03 02 01 06", 0x0060, nullptr},          // keyCertSign, cRLSign
        {"03 03 07 08 80", 0x0110, nullptr},       // keyAgreement, decipherOnly
        {"03 02 00 09", 0x0090, nullptr},          // keyAgreement, encipherOnly
        {"03 02 00 80", 0, kMinimal},              // digitalSignature with 0 unused bits
        {"03 03 07 86 00", 0, kMinimal},           // a zero second byte
        {"03 02 01 04", 0, kMinimal},              // one unused bit too few
        {"03 03 07 00 80", 0, kEmpty},             // decipherOnly alone
        {"03 02 00 01", 0, kEmpty},                // encipherOnly alone
        {"03 02 00 00", 0, kEmpty},                // nothing set
        {"03 01 00", 0, kBits},                    // no data byte
        {"03 04 00 80 80 80", 0, kBits},           // three bytes
        {"03 03 00 80 01", 0, kBits},              // a low bit in the second byte
        {"04 01 80", 0, "KeyUsage is not a DER BIT STRING"},
    };
    for (const Case &k : cases) {
        for (bool critical : {false, true}) {
            Cert c(ext(kKeyUsage, unhex(k.value), critical));
            uint16_t bits = 0xBEEF;
            xx509result r = tuzX509KeyUsage(&c.view, &bits);
            if (k.bits) {
                EXPECT_EQ(r, X509_VALUE) << k.value;
                EXPECT_EQ(bits, k.bits) << k.value;
                continue;
            }
            EXPECT_EQ(r, X509_ERROR) << k.value;
            EXPECT_EQ(bits, 0xBEEF) << k.value;
            expectRefusal({15, "x509-key-usage", k.message}, k.value);
        }
    }
}

// ---- BasicConstraints ---------------------------------------------------------------

TEST(X509Extension, BasicConstraintsDefaultsAndPathLimits)
{
    const char *kInvalid = "BasicConstraints has invalid defaults, path limit or trailing fields";
    struct Case {
        const char *value;
        bool ok, ca, hasLimit;
        uint32_t limit;
        const char *message;
    } cases[] = {
        {"30 00", true, false, false, 0, nullptr},
        {"30 03 01 01 FF", true, true, false, 0, nullptr},
        {"30 06 01 01 FF 02 01 00", true, true, true, 0, nullptr},
        {"30 0A 01 01 FF 02 05 00 FF FF FF FF", true, true, true, 0xFFFFFFFF, nullptr},
        {"30 03 01 01 00", false, false, false, 0, kInvalid},                  // cA FALSE written out
        {"30 03 02 01 00", false, false, false, 0, kInvalid},                  // limit without cA
        {"30 0A 01 01 FF 02 05 01 00 00 00 00", false, false, false, 0, kInvalid}, // 2^32
        {"30 06 01 01 FF 02 01 FF", false, false, false, 0, kInvalid},         // negative
        {"30 06 02 01 01 01 01 FF", false, false, false, 0, kInvalid},         // out of order
        {"30 05 01 01 FF 04 00", false, false, false, 0, kInvalid},            // trailing field
        {"04 00", false, false, false, 0, "BasicConstraints is not one valid DER sequence"},
    };
    for (const Case &k : cases) {
        Cert c(ext(kBasicConstraints, unhex(k.value), true));
        xx509basicconstraints bc{true, true, 77};
        xx509result r = tuzX509BasicConstraints(&c.view, &bc);
        if (!k.ok) {
            EXPECT_EQ(r, X509_ERROR) << k.value;
            EXPECT_EQ(bc.PathLimit, 77u) << k.value;
            expectRefusal({16, "x509-basic-constraints", k.message}, k.value);
            continue;
        }
        ASSERT_EQ(r, X509_VALUE) << k.value;
        EXPECT_EQ(bc.CA, k.ca) << k.value;
        EXPECT_EQ(bc.HasPathLimit, k.hasLimit) << k.value;
        EXPECT_EQ(bc.PathLimit, k.limit) << k.value;
    }
}

// ---- ExtendedKeyUsage and OID lists -----------------------------------------------------

TEST(X509Extension, ExtendedKeyUsageListsEachOidOnce)
{
    Cert good(ext(kExtendedKeyUsage, seq(kServerAuth + kClientAuth)));
    xx509oidcursor c;
    ASSERT_EQ(tuzX509ExtendedKeyUsage(&good.view, &c), X509_VALUE);
    xbytesview oid;
    ASSERT_EQ(tuzX509OidRead(&c, &oid), X509_VALUE);
    EXPECT_EQ(tohex(oid.Data, oid.Size), "2B 06 01 05 05 07 03 01");
    ASSERT_EQ(tuzX509OidRead(&c, &oid), X509_VALUE);
    EXPECT_EQ(tuzX509OidRead(&c, &oid), X509_DONE);

    for (const Bytes &list : {seq(kServerAuth + kServerAuth), seq(""), seq(kServerAuth + tlv(0x02, "\x01")),
                              tlv(0x31, kServerAuth)}) {
        Cert bad(ext(kExtendedKeyUsage, list));
        xx509oidcursor untouched{};
        EXPECT_EQ(tuzX509ExtendedKeyUsage(&bad.view, &untouched), X509_ERROR) << tohex(list);
        EXPECT_EQ(untouched.Items.Data, nullptr);
        const xerror *e = tuzGetError();
        ASSERT_NE(tuzErrorCause(e), nullptr);
        EXPECT_EQ(tuzErrorCode(tuzErrorCause(e)), 14) << tohex(list);
        expectRefusal({17, "x509-extended-key-usage", "ExtendedKeyUsage contains an invalid OID list"}, tohex(list));
    }

    // A hand-made cursor over something that is not an OID list.
    Exact items(tlv(0x02, "\x01") + unhex("06"));
    xx509oidcursor hand{xdercursor{items.data(), items.size(), 0}};
    EXPECT_EQ(tuzX509OidRead(&hand, &oid), X509_ERROR);
    expectRefusal({14, "x509-oid-read", "OID cursor item is not an OBJECT IDENTIFIER"}, "integer item");
    hand.Items.Offset = 3;
    EXPECT_EQ(tuzX509OidRead(&hand, &oid), X509_ERROR);
    expectRefusal({14, "x509-oid-read", "OID cursor contains malformed DER"}, "truncated item");
    EXPECT_EQ(hand.Items.Offset, 3u);
}

// ---- GeneralNames -----------------------------------------------------------------------

TEST(X509Extension, SubjectAltNameReadsEachGeneralName)
{
    const Bytes dirName = seq(set(seq(tlv(0x06, unhex("55 04 03")) + tlv(0x0C, "x"))));
    const Bytes names = tlv(0x82, "example.com") + tlv(0x87, unhex("C0 00 02 01")) + tlv(0x87, Bytes(16, '\x20')) +
                        tlv(0x81, "a@example.com") + tlv(0x86, "https://example.com/") + tlv(0xA4, dirName) +
                        tlv(0x88, unhex("2B 06 01")) + tlv(0xA0, seq(tlv(0x06, unhex("2B 06 01")) + tlv(0xA0, "")));
    Cert c(ext(kSubjectAltName, seq(names)));
    xx509gencursor cursor;
    ASSERT_EQ(tuzX509SubjectAltName(&c.view, &cursor), X509_VALUE);
    const xx509gennametype types[] = {X509_NAME_DNS, X509_NAME_IP,  X509_NAME_IP,            X509_NAME_EMAIL,
                                      X509_NAME_URI, X509_NAME_DIRECTORY, X509_NAME_REGISTERED_ID, X509_NAME_OTHER};
    for (xx509gennametype type : types) {
        xx509genname n;
        ASSERT_EQ(tuzX509GeneralNameRead(&cursor, &n), X509_VALUE);
        EXPECT_EQ(n.Type, type);
        if (type == X509_NAME_DNS) {
            EXPECT_EQ(Bytes((const char *)n.Value.Data, n.Value.Size), "example.com");
        }
        if (type == X509_NAME_DIRECTORY) {
            EXPECT_EQ(Bytes((const char *)n.Value.Data, n.Value.Size), dirName);
            EXPECT_EQ(tuzX509NameEqual(n.Value, n.Value), X509_VALUE);
        }
    }
    xx509genname n;
    EXPECT_EQ(tuzX509GeneralNameRead(&cursor, &n), X509_DONE);
    EXPECT_EQ(tuzX509IssuerAltName(&c.view, &cursor), X509_DONE);
    EXPECT_EQ(tuzGetError(), nullptr);

    Cert issuer(ext(kIssuerAltName, seq(tlv(0x82, "ca.example")), true));
    EXPECT_EQ(tuzX509IssuerAltName(&issuer.view, &cursor), X509_VALUE);
}

TEST(X509Extension, GeneralNameRuleRefusals)
{
    const char *kBad = "GeneralNames must contain at least one valid name";
    struct Case {
        const char *what;
        Bytes names;
        const char *message;
        bool nameCause; // the cause is the Name rule's error
    } cases[] = {
        {"iPAddress of five octets", seq(tlv(0x87, Bytes(5, '\x01'))), kBad, false},
        {"non-ASCII dNSName", seq(tlv(0x82, "b\xC3\xBC" "cher.example")), kBad, false},
        {"empty dNSName", seq(tlv(0x82, "")), kBad, false},
        {"empty URI", seq(tlv(0x86, "")), kBad, false},
        {"constructed dNSName", seq(tlv(0xA2, tlv(0x04, "x"))), kBad, false},
        {"primitive otherName", seq(tlv(0x80, "x")), kBad, false},
        {"empty x400Address", seq(tlv(0xA3, "")), kBad, false},
        {"tag 9", seq(tlv(0x89, "x")), kBad, false},
        {"universal tag", seq(tlv(0x16, "x")), kBad, false},
        {"registeredID with a 0x80 start", seq(tlv(0x88, unhex("2B 80 01"))), kBad, false},
        {"registeredID ending in a continuation", seq(tlv(0x88, unhex("2B 86"))), kBad, false},
        {"directoryName holding two values", seq(tlv(0xA4, seq("") + seq(""))), kBad, false},
        {"directoryName holding a SET", seq(tlv(0xA4, set(""))), kBad, true},
        {"good name after a bad one", seq(tlv(0x87, "") + tlv(0x82, "a")), kBad, false},
        {"empty GeneralNames", seq(""), kBad, false},
        {"not a SEQUENCE", set(tlv(0x82, "a")), "GeneralNames is not one valid DER sequence", false},
    };
    for (const Case &k : cases) {
        Cert c(ext(kSubjectAltName, k.names));
        xx509gencursor cursor{};
        EXPECT_EQ(tuzX509SubjectAltName(&c.view, &cursor), X509_ERROR) << k.what;
        EXPECT_EQ(cursor.Items.Data, nullptr) << k.what;
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr) << k.what;
        if (k.nameCause) {
            const xerror *inner = tuzErrorCause(tuzErrorCause(e));
            ASSERT_NE(inner, nullptr) << k.what;
            EXPECT_STREQ(tuzErrorOperation(inner), "x509-name") << k.what;
        }
        expectRefusal({13, "x509-general-names", k.message}, k.what);

        Exact standalone(k.names);
        EXPECT_FALSE(tuzX509GeneralNameInit(xbytesview{standalone.data(), standalone.size()}, &cursor)) << k.what;
        expectFailure({XERR_PROTOCOL, kDomain, 13, "x509-general-names", k.message, 0}, k.what);
    }
    // An element the rule refuses met by a hand-made cursor.
    Exact bad(tlv(0x87, Bytes(5, '\x01')));
    xx509gencursor hand{xdercursor{bad.data(), bad.size(), 0}};
    xx509genname n;
    EXPECT_EQ(tuzX509GeneralNameRead(&hand, &n), X509_ERROR);
    expectRefusal({13, "x509-general-name-read", "GeneralName has an invalid tag, form or content"}, "hand-made");
    EXPECT_EQ(hand.Items.Offset, 0u);
}

// ---- key identifiers -------------------------------------------------------------------------

TEST(X509Extension, SubjectKeyIdentifier)
{
    Cert good(ext(kSubjectKeyId, unhex("04 03 01 02 03")));
    xbytesview id{};
    ASSERT_EQ(tuzX509SubjectKeyId(&good.view, &id), X509_VALUE);
    EXPECT_EQ(tohex(id.Data, id.Size), "01 02 03");

    struct Case {
        Bytes extension;
        const char *message;
    } cases[] = {
        {ext(kSubjectKeyId, unhex("04 03 01 02 03"), true), "SubjectKeyIdentifier must be non-critical"},
        {ext(kSubjectKeyId, unhex("04 00")), "SubjectKeyIdentifier must be a nonempty OCTET STRING"},
        {ext(kSubjectKeyId, unhex("30 00")), "SubjectKeyIdentifier is not an OCTET STRING"},
    };
    for (const Case &k : cases) {
        Cert c(k.extension);
        xbytesview untouched{nullptr, 7};
        EXPECT_EQ(tuzX509SubjectKeyId(&c.view, &untouched), X509_ERROR) << k.message;
        EXPECT_EQ(untouched.Size, 7u);
        expectRefusal({18, "x509-subject-key-id", k.message}, k.message);
    }
    Exact two(unhex("04 01 01 04 01 02"));
    EXPECT_FALSE(tuzX509SubjectKeyIdParse(xbytesview{two.data(), two.size()}, &id));
    expectRefusal({18, "x509-subject-key-id", "SubjectKeyIdentifier is not one DER OCTET STRING"}, "two values");
}

TEST(X509Extension, AuthorityKeyIdentifierFieldsAndPairs)
{
    const char *kInvalid = "AuthorityKeyIdentifier has invalid fields, order or issuer/serial pair";
    const Bytes keyId = tlv(0x80, unhex("AB CD")), issuer = tlv(0xA1, tlv(0x82, "ca.example")),
                serial = tlv(0x82, unhex("00 80"));
    struct Case {
        const char *what;
        Bytes value;
        bool ok;
    } cases[] = {
        {"key identifier only", seq(keyId), true},
        {"all three", seq(keyId + issuer + serial), true},
        {"issuer and serial", seq(issuer + serial), true},
        {"issuer without serial", seq(keyId + issuer), false},
        {"serial without issuer", seq(keyId + serial), false},
        {"empty", seq(""), false},
        {"empty key identifier", seq(tlv(0x80, "")), false},
        {"constructed key identifier", seq(tlv(0xA0, tlv(0x04, "x"))), false},
        {"fields out of order", seq(serial + issuer), false},
        {"repeated key identifier", seq(keyId + keyId), false},
        {"serial not minimal", seq(issuer + tlv(0x82, unhex("00 01"))), false},
        {"negative serial not minimal", seq(issuer + tlv(0x82, unhex("FF 80"))), false},
        {"issuer with a bad name", seq(tlv(0xA1, tlv(0x87, "x")) + serial), false},
        {"unknown field", seq(keyId + tlv(0x83, "x")), false},
    };
    for (const Case &k : cases) {
        Cert c(ext(kAuthorityKeyId, k.value));
        xx509authoritykeyid aki{};
        aki.HasKeyId = true;
        xx509result r = tuzX509AuthorityKeyId(&c.view, &aki);
        Exact standalone(k.value);
        xx509authoritykeyid parsed{};
        bool parsedOk = tuzX509AuthorityKeyIdParse(xbytesview{standalone.data(), standalone.size()}, &parsed);
        if (!k.ok) {
            EXPECT_EQ(r, X509_ERROR) << k.what;
            EXPECT_FALSE(parsedOk) << k.what;
            expectRefusal({18, "x509-authority-key-id", kInvalid}, k.what);
            continue;
        }
        ASSERT_EQ(r, X509_VALUE) << k.what;
        ASSERT_TRUE(parsedOk) << k.what;
        EXPECT_EQ(aki.HasKeyId, k.value.find(keyId) != Bytes::npos) << k.what;
        EXPECT_EQ(aki.HasIssuer, aki.HasSerial) << k.what;
        if (aki.HasSerial) {
            EXPECT_EQ(tohex(aki.Serial.Data, aki.Serial.Size), "00 80");
            xx509genname n;
            EXPECT_EQ(tuzX509GeneralNameRead(&aki.Issuer, &n), X509_VALUE);
            EXPECT_EQ(n.Type, X509_NAME_DNS);
            EXPECT_EQ(tuzX509GeneralNameRead(&aki.Issuer, &n), X509_DONE);
        }
    }
    Cert critical(ext(kAuthorityKeyId, seq(keyId), true));
    xx509authoritykeyid aki;
    EXPECT_EQ(tuzX509AuthorityKeyId(&critical.view, &aki), X509_ERROR);
    expectRefusal({18, "x509-authority-key-id", "AuthorityKeyIdentifier must be non-critical"}, "critical");
}

// ---- distribution points ----------------------------------------------------------------

TEST(X509Extension, DistributionPointsAndReasonFlags)
{
    const char *kPoint = "DistributionPoint is empty, reasons-only, malformed or out of order";
    const char *kName = "DistributionPointName has an invalid choice or relative name";
    const char *kReasons = "ReasonFlags has an invalid tag, length or named-bit encoding";
    const Bytes uri = tlv(0x86, "http://crl.example/ca.crl");
    const Bytes fullName = tlv(0xA0, tlv(0xA0, uri));
    const Bytes crlIssuer = tlv(0xA2, tlv(0x82, "ca.example"));
    const Bytes rdnA = seq(tlv(0x06, unhex("55 04 03")) + tlv(0x0C, "a")),
                rdnB = seq(tlv(0x06, unhex("55 04 03")) + tlv(0x0C, "b"));
    struct Case {
        const char *what;
        Bytes point;
        const char *message; // nullptr: accepted
        uint16_t reasons;
    } cases[] = {
        {"full name", seq(fullName), nullptr, 0},
        {"relative name", seq(tlv(0xA0, tlv(0xA1, rdnA + rdnB))), nullptr, 0},
        {"issuer only", seq(crlIssuer), nullptr, 0},
        {"reasons bit 0 alone", seq(fullName + tlv(0x81, unhex("07 80"))), nullptr, 0x0001},
        {"reasons through bit 6", seq(fullName + tlv(0x81, unhex("01 42"))), nullptr, 0x0042},
        {"all nine reasons and an issuer", seq(fullName + tlv(0x81, unhex("07 FF 80")) + crlIssuer), nullptr, 0x01FF},
        {"reasons only", seq(tlv(0x81, unhex("07 80"))), kPoint, 0},
        {"empty point", seq(""), kPoint, 0},
        {"issuer before name", seq(crlIssuer + fullName), kPoint, 0},
        {"primitive name", seq(tlv(0x80, "x")), kPoint, 0},
        {"issuer with no names", seq(tlv(0xA2, "")), kPoint, 0},
        {"reasons last bit clear", seq(fullName + tlv(0x81, unhex("00 02"))), kReasons, 0},
        {"reasons without data", seq(fullName + tlv(0x81, unhex("00"))), kReasons, 0},
        {"ten reason bits", seq(fullName + tlv(0x81, unhex("06 FF C0"))), kReasons, 0},
        {"unused bits set", seq(fullName + tlv(0x81, unhex("01 43"))), kReasons, 0},
        {"constructed reasons", seq(fullName + tlv(0xA1, tlv(0x03, unhex("07 80")))), kReasons, 0},
        {"two name choices", seq(tlv(0xA0, tlv(0xA0, uri) + tlv(0xA1, rdnA))), kName, 0},
        {"name choice 2", seq(tlv(0xA0, tlv(0xA2, uri))), kName, 0},
        {"empty full name", seq(tlv(0xA0, tlv(0xA0, ""))), kName, 0},
        {"relative name out of order", seq(tlv(0xA0, tlv(0xA1, rdnB + rdnA))), kName, 0},
        {"empty relative name", seq(tlv(0xA0, tlv(0xA1, ""))), kName, 0},
        {"relative attribute without value", seq(tlv(0xA0, tlv(0xA1, seq(tlv(0x06, unhex("55 04 03")))))), kName, 0},
    };
    for (const Case &k : cases) {
        Exact standalone(k.point);
        xx509distributionpoint p{};
        p.Reasons = 0x7777;
        bool ok = tuzX509DistributionPointParse(xbytesview{standalone.data(), standalone.size()}, &p);
        if (k.message) {
            EXPECT_FALSE(ok) << k.what;
            EXPECT_EQ(p.Reasons, 0x7777) << k.what;
            expectFailure({XERR_PROTOCOL, kDomain, 39, "x509-distribution-point", k.message, -2}, k.what);
        }
        Cert c(ext(kCrlPoints, seq(k.point)));
        xx509distributioncursor cursor{};
        xx509result r = tuzX509CrlPoints(&c.view, &cursor);
        if (k.message) {
            EXPECT_EQ(r, X509_ERROR) << k.what;
            const xerror *e = tuzGetError();
            ASSERT_NE(tuzErrorCause(e), nullptr) << k.what;
            EXPECT_STREQ(tuzErrorMessage(tuzErrorCause(e)), k.message) << k.what;
            expectRefusal({39, "x509-crl-points", "CRLDistributionPoints must contain at least one valid point"},
                          k.what);
            continue;
        }
        ASSERT_TRUE(ok) << k.what << ": " << tuzErrorMessage(tuzGetError());
        EXPECT_EQ(p.HasReasons, k.reasons != 0) << k.what;
        if (k.reasons) {
            EXPECT_EQ(p.Reasons, k.reasons) << k.what;
        }
        ASSERT_EQ(r, X509_VALUE) << k.what;
        xx509distributionpoint read;
        ASSERT_EQ(tuzX509DistributionRead(&cursor, &read), X509_VALUE);
        EXPECT_EQ(read.Raw.Size, k.point.size());
        EXPECT_EQ(tuzX509DistributionRead(&cursor, &read), X509_DONE);
        if (read.HasName && read.Name.Type == X509_DISTRIBUTION_FULL_NAME) {
            xx509genname n;
            ASSERT_EQ(tuzX509GeneralNameRead(&read.Name.FullNames, &n), X509_VALUE);
            EXPECT_EQ(n.Type, X509_NAME_URI);
        }
    }
}

TEST(X509Extension, FreshestCrlMustBeNonCritical)
{
    const Bytes points = seq(seq(tlv(0xA0, tlv(0xA0, tlv(0x86, "http://delta.example/")))));
    xx509distributioncursor cursor;
    Cert ok(ext(kFreshestCrl, points));
    EXPECT_EQ(tuzX509FreshestCrl(&ok.view, &cursor), X509_VALUE);
    EXPECT_EQ(tuzX509CrlPoints(&ok.view, &cursor), X509_DONE);
    Cert critical(ext(kFreshestCrl, points, true));
    EXPECT_EQ(tuzX509FreshestCrl(&critical.view, &cursor), X509_ERROR);
    expectRefusal({39, "x509-freshest-crl", "FreshestCRL must be non-critical"}, "critical");
    Cert criticalPoints(ext(kCrlPoints, points, true));
    EXPECT_EQ(tuzX509CrlPoints(&criticalPoints.view, &cursor), X509_VALUE);

    Exact empty(seq(""));
    EXPECT_FALSE(tuzX509DistributionInit(xbytesview{empty.data(), empty.size()}, &cursor));
    expectRefusal({39, "x509-distribution-init", "CRLDistributionPoints must contain at least one valid point"},
                  "empty");
}

// ---- lists, finds and absence -----------------------------------------------------------------

TEST(X509Extension, AbsenceIsDoneWithoutAnError)
{
    for (const Bytes &extensions : {Bytes(), ext("55 1D 20", seq(""))}) {
        Cert c(extensions);
        uint16_t bits;
        xx509basicconstraints bc;
        xx509oidcursor oids;
        xbytesview id;
        xx509authoritykeyid aki;
        xx509gencursor names;
        xx509distributioncursor points;
        EXPECT_EQ(tuzX509KeyUsage(&c.view, &bits), X509_DONE);
        EXPECT_EQ(tuzX509BasicConstraints(&c.view, &bc), X509_DONE);
        EXPECT_EQ(tuzX509ExtendedKeyUsage(&c.view, &oids), X509_DONE);
        EXPECT_EQ(tuzX509SubjectKeyId(&c.view, &id), X509_DONE);
        EXPECT_EQ(tuzX509AuthorityKeyId(&c.view, &aki), X509_DONE);
        EXPECT_EQ(tuzX509SubjectAltName(&c.view, &names), X509_DONE);
        EXPECT_EQ(tuzX509IssuerAltName(&c.view, &names), X509_DONE);
        EXPECT_EQ(tuzX509CrlPoints(&c.view, &points), X509_DONE);
        EXPECT_EQ(tuzX509FreshestCrl(&c.view, &points), X509_DONE);
        EXPECT_EQ(tuzGetError(), nullptr);
        Bytes oid = unhex(kKeyUsage);
        xx509ext e;
        EXPECT_FALSE(tuzX509ExtensionFind(&c.view, oid.data(), oid.size(), &e));
        expectFailure({XERR_NOT_FOUND, kDomain, 12, "x509-extension-list-find", "requested X.509 extension was not found",
                       -1});
    }
}

TEST(X509Extension, ListCursorAndFind)
{
    const Bytes list = seq(ext(kKeyUsage, unhex("03 02 07 80"), true) + ext(kSubjectKeyId, unhex("04 01 09")));
    Exact bytes(list);
    xbytesview whole{bytes.data(), bytes.size()};
    xx509extcursor c;
    ASSERT_TRUE(tuzX509ExtensionListInit(whole, &c));
    xx509ext e;
    ASSERT_EQ(tuzX509ExtensionRead(&c, &e), X509_VALUE);
    EXPECT_TRUE(e.Critical);
    EXPECT_EQ(tohex(e.Oid.Data, e.Oid.Size), "55 1D 0F");
    EXPECT_EQ(tohex(e.Value.Data, e.Value.Size), "03 02 07 80");
    EXPECT_EQ(e.Raw.Data, bytes.data() + 2);
    ASSERT_EQ(tuzX509ExtensionRead(&c, &e), X509_VALUE);
    EXPECT_FALSE(e.Critical);
    EXPECT_EQ(tuzX509ExtensionRead(&c, &e), X509_DONE);

    Bytes ski = unhex(kSubjectKeyId), san = unhex(kSubjectAltName);
    ASSERT_TRUE(tuzX509ExtensionListFind(whole, ski.data(), ski.size(), &e));
    EXPECT_EQ(tohex(e.Value.Data, e.Value.Size), "04 01 09");
    EXPECT_FALSE(tuzX509ExtensionListFind(whole, san.data(), san.size(), &e));
    expectFailure({XERR_NOT_FOUND, kDomain, 12, "x509-extension-list-find", nullptr, -1});
    EXPECT_FALSE(tuzX509ExtensionListFind(whole, san.data(), 0, &e));
    expectArgument();

    Cert cert(list.substr(2));
    ASSERT_TRUE(tuzX509ExtensionInit(&cert.view, &c));
    ASSERT_TRUE(tuzX509ExtensionFind(&cert.view, ski.data(), ski.size(), &e));

    ASSERT_TRUE(tuzX509ExtensionListInit(xbytesview{nullptr, 0}, &c));
    EXPECT_EQ(tuzX509ExtensionRead(&c, &e), X509_DONE);
    EXPECT_EQ(tuzGetError(), nullptr);

    struct Case {
        Bytes list;
        int32_t code;
        const char *message;
    } cases[] = {
        {seq(""), 9, "Extensions must contain at least one Extension"},
        {seq(ext(kKeyUsage, unhex("03 02 07 80")) + ext(kKeyUsage, unhex("03 02 07 80"))), 10,
         "Extensions repeat an object identifier"},
        {list + unhex("00"), 1, "Extensions is not one complete canonical DER value"},
        {seq(seq(tlv(0x06, unhex(kKeyUsage)) + unhex("01 01 00") + tlv(0x04, unhex("05 00")))), 9,
         "Extension critical DEFAULT must be omitted when false"},
    };
    for (const Case &k : cases) {
        Exact b(k.list);
        EXPECT_FALSE(tuzX509ExtensionListInit(xbytesview{b.data(), b.size()}, &c)) << k.message;
        expectRefusal({k.code, "x509-extension-list", k.message}, k.message);
    }

    // A failing read leaves the cursor where it was: a truncated element, then a bad Extension.
    for (const Bytes &items : {unhex("30 05 06"), seq(tlv(0x06, unhex(kKeyUsage)))}) {
        Exact b(items);
        xx509extcursor hand{xdercursor{b.data(), b.size(), 0}};
        xx509ext untouched{};
        EXPECT_EQ(tuzX509ExtensionRead(&hand, &untouched), X509_ERROR);
        EXPECT_EQ(hand.Items.Offset, 0u);
        EXPECT_EQ(untouched.Raw.Data, nullptr);
        tuzClearError();
    }
}

TEST(X509Extension, HandMadeCertificateWithABrokenExtensionsView)
{
    Cert c(ext(kKeyUsage, unhex("03 02 07 80")));
    xx509cert broken = c.view;
    broken.Extensions.Size -= 1; // the SEQUENCE no longer fits its view
    uint16_t bits;
    EXPECT_EQ(tuzX509KeyUsage(&broken, &bits), X509_ERROR);
    expectRefusal({9, "x509-profile", "validated X.509 object contains an invalid Extensions view"}, "short view");
    broken.Extensions = broken.Tbs; // a SEQUENCE, but of something else
    EXPECT_EQ(tuzX509KeyUsage(&broken, &bits), X509_ERROR);
    expectRefusal({9, "x509-profile", "validated X.509 object contains an invalid Extensions view"}, "TBS as view");
}

TEST(X509Extension, ArgumentsAreChecked)
{
    Cert c(ext(kKeyUsage, unhex("03 02 07 80")));
    uint16_t bits;
    EXPECT_EQ(tuzX509KeyUsage(nullptr, &bits), X509_ERROR);
    expectArgument();
    EXPECT_EQ(tuzX509KeyUsage(&c.view, nullptr), X509_ERROR);
    expectArgument();
    EXPECT_EQ(tuzX509SubjectAltName(&c.view, nullptr), X509_ERROR);
    expectArgument();
    xx509gencursor g{xdercursor{nullptr, 3, 0}};
    xx509genname n;
    EXPECT_EQ(tuzX509GeneralNameRead(&g, &n), X509_ERROR);
    expectArgument();
    EXPECT_FALSE(tuzX509OidInit(xbytesview{nullptr, 1}, nullptr));
    expectArgument();
    xx509distributioncursor d{xdercursor{nullptr, 0, 1}};
    xx509distributionpoint p;
    EXPECT_EQ(tuzX509DistributionRead(&d, &p), X509_ERROR);
    expectArgument();
}

}  // namespace
