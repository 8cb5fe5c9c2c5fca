// CRLs built byte by byte (crl_builder.h, Ed25519-signed): the strict parser's
// refusals with their codes and messages, entry cursors and exact-serial
// lookups, the CRL and entry extension accessors, validation in its order
// under the default and relaxed policies, the scope rules of the revocation
// check (issuing points, distribution points, reasons, indirect CRLs),
// complete and delta sets, and the merger of partitioned answers.
#include "tuz/x509/crl_builder.h"

#include <tuz/error.h>
#include <tuz/time.h>
#include <tuz/x509.h>

#include <gtest/gtest.h>

using namespace crltest;
using dertest::Exact;

namespace {

// Parses without asserting, so tests can expect a refusal. The member order matters: `ok` comes
// last because its initializer writes into `crl`; declared earlier, the result would be wiped by
// the `crl{}` initialization.
struct Parsed {
    Exact bytes;
    xx509crl crl{};
    bool ok;
    explicit Parsed(const Bytes &der) : bytes(der), ok(tuzX509CrlParse(bytes.data(), bytes.size(), &crl)) {}
};

// Certificates are fixtures here, so a parse failure is reported at once instead of being kept as
// a result.
struct Cert {
    Exact bytes;
    xx509cert view{};
    explicit Cert(const Bytes &der) : bytes(der)
    {
        EXPECT_TRUE(tuzX509Parse(bytes.data(), bytes.size(), &view)) << tuzErrorMessage(tuzGetError());
    }
};

// Checks domain, code and, unless `message` is null, the exact text of the current error, then
// clears it. The clearing drops the cause and the kind too, so tests that want those must look at
// them before calling this.
void expectError(int32_t code, const char *message, const std::string &where)
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr) << where;
    EXPECT_STREQ(tuzErrorDomain(e), TUZ_X509_DOMAIN) << where;
    EXPECT_EQ(tuzErrorCode(e), code) << where << ": " << tuzErrorMessage(e);
    if (message) {
        EXPECT_STREQ(tuzErrorMessage(e), message) << where;
    }
    tuzClearError();
}

// Midnight of the given day. xtime counts milliseconds, as the noon sum in the invalidity date
// check shows.
xtime at(int y, int m, int d)
{
    xtime t = 0;
    EXPECT_TRUE(tuzDate(y, m, d, &t));
    return t;
}

// One CA (self-issued, key usage, key identifier) and certificates it issued.
struct World {
    // The keys are declared before the certificates because members are initialized in this order
    // and the certificates are signed with them.
    Key caKey, eeKey, otherKey;
    Cert ca{certificate("01", name("CA"), name("CA"), caKey, caKey, caExtensions(caKey))};
    // Serial 0A is the one most checks list as revoked. It has no extensions, so neither
    // distribution points nor a CA flag affect the scope rules.
    Cert ee{certificate("0A", name("CA"), name("EE"), eeKey, caKey, Bytes())};
    // The critical BasicConstraints with cA TRUE makes this a CA certificate, the counterpart to
    // `ee` for the onlyContains scopes.
    Cert subCa{certificate("0B", name("CA"), name("Sub"), eeKey, caKey, ext("13", seq(unhex("01 01 FF")), true))};
    // Shares serial 0A with `ee` but has another issuer, so a check that compared serials alone
    // would wrongly match it.
    Cert foreign{certificate("0A", name("Other"), name("EE2"), eeKey, otherKey, Bytes())};
    // The starting point for nearly every CRL below: number 5 and a key identifier matching the
    // CA, which lets it pass the default policy unchanged. Tests alter their own copy.
    Crl base() const
    {
        Crl c;
        c.extensions = crlNumber("05") + akiKeyId(caKey.keyId());
        return c;
    }
    xx509crlconfig config() const
    {
        xx509crlconfig c;
        tuzX509CrlConfigInit(&c);
        // A fixed policy time between the default thisUpdate of 2025-01-01 and the default
        // nextUpdate keeps the results independent of the system clock.
        c.Time = at(2025, 1, 15);
        return c;
    }
};

World &world()
{
    // Built once and shared by all tests, so a test must not change it; configurations and CRLs
    // are handed out by value.
    static World w;
    return w;
}

TEST(CrlParse, RefusesMalformedListsWithTheirRule)
{
    const World &w = world();
    struct Case {
        const char *what;
        Crl crl;
        int32_t code;
        const char *message;
    };
    // Applies one change to a fresh base CRL, so a row differs from an accepted list in that
    // change alone and its error can be put down to it.
    auto with = [&](auto change) {
        Crl c = w.base();
        change(c);
        return c;
    };
    // Code and message are both compared, since several rows share a code: three rules end in
    // X509_ERROR_VERSION and two in X509_ERROR_CRL_ENTRY. The nextUpdate row is the closest
    // failing value, 2024-12-31 23:59:59, one second before thisUpdate.
    const Case cases[] = {
        {"explicit version 0", with([](Crl &c) { c.version = "00"; }), X509_ERROR_VERSION,
         "an encoded CRL version must be v2"},
        {"v1 with CRL extensions", with([](Crl &c) { c.version.reset(); }), X509_ERROR_VERSION,
         "CRL extensions require a v2 CRL"},
        {"v1 with entry extensions",
         with([](Crl &c) {
             // The CRL extensions go as well as the version; otherwise the list would also break
             // the rule of the row above, and the entry extension would not be the sole v2 feature
             // left.
             c.version.reset();
             c.extensions.reset();
             c.entries = {{"01", reasonCode(1)}};
         }),
         X509_ERROR_VERSION, "CRL entry extensions require a v2 CRL"},
        {"empty revoked list", with([](Crl &c) { c.emptyRevoked = true; }), X509_ERROR_CRL_ENTRY,
         "an encoded revokedCertificates list must not be empty"},
        {"nextUpdate before thisUpdate", with([](Crl &c) { c.nextUpdate = utc("241231235959Z"); }), X509_ERROR_TIME,
         "CRL nextUpdate precedes thisUpdate"},
        {"entry without time",
         with([](Crl &c) { c.entries = {{"01", Bytes(), Bytes()}}; }), X509_ERROR_CRL_ENTRY,
         "CRL entry must contain a serial number and revocation time"},
        {"empty CRL extensions", with([](Crl &c) { c.extensions = Bytes(); }), X509_ERROR_EXTENSION,
         "Extensions must contain at least one Extension"},
    };
    for (const Case &c : cases) {
        Parsed p(c.crl.der(w.caKey));
        EXPECT_FALSE(p.ok) << c.what;
        expectError(c.code, c.message, c.what);
    }
    // Outer and TBS algorithms must be byte-identical; trailing TBS fields are refused.
    Crl plain = w.base();
    Bytes tbs = plain.tbs();
    Parsed other(seq(tbs + seq(unhex("06 03 2B 65 71")) + tlv(0x03, Bytes(65, 0))));
    EXPECT_FALSE(other.ok);
    expectError(X509_ERROR_ALGORITHM, "TBS and outer CRL signature AlgorithmIdentifier differ", "algorithm");
    // substr(2) drops the SEQUENCE tag and a one-octet length, which is right only while the TBS
    // content is shorter than 128 octets. A larger base CRL would need more octets removed here.
    Bytes body = tbs.substr(2) + integer("01");
    // The body is wrapped and signed again, so lengths and signature are right and the extra
    // INTEGER at the end is the one thing to refuse.
    Parsed trailing(signedObject(seq(body), w.caKey));
    EXPECT_FALSE(trailing.ok);
    expectError(X509_ERROR_CRL, "TBSCertList optional fields are unknown, out of order or trailing", "trailing");
    // Length octet 80 is the indefinite form, which BER allows and DER does not, even though the
    // value is properly ended by 00 00.
    Parsed notDer(unhex("30 80 00 00"));
    EXPECT_FALSE(notDer.ok);
    expectError(X509_ERROR_DER, "CRL is not one complete canonical DER value", "indefinite");
}

TEST(CrlParse, ReadsFieldsEntriesAndExactSerials)
{
    const World &w = world();
    Crl c = w.base();
    // Dropping the version makes this a v1 CRL, so the CRL extensions must go too, and the entries
    // below carry none.
    c.version.reset();
    c.extensions.reset();
    c.nextUpdate = c.thisUpdate; // equal times are allowed
    // 00 80 is 128 with its sign octet, while FF is the negative number -1. Both are accepted and
    // must come back with their octets unchanged.
    c.entries = {{"0080"}, {"01"}, {"FF"}};
    Parsed p(c.der(w.caKey));
    ASSERT_TRUE(p.ok) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(p.crl.Version, X509_CRL_VERSION_1);
    EXPECT_TRUE(p.crl.HasNextUpdate);
    EXPECT_EQ(p.crl.ThisUpdate, at(2025, 1, 1));
    // With thisUpdate equal to nextUpdate the CRL is valid at exactly that instant, which shows
    // that both ends of the interval are inclusive.
    EXPECT_TRUE(tuzX509CrlValidAt(&p.crl, at(2025, 1, 1)));
    EXPECT_FALSE(tuzX509CrlValidAt(&p.crl, at(2025, 1, 2)));

    xx509crlcursor cursor;
    ASSERT_TRUE(tuzX509CrlEntryInit(&p.crl, &cursor));
    xx509crlentry entry;
    std::vector<std::string> serials;
    // The cursor yields the entries in encoded order and ends with DONE. An error would end this
    // loop as well; the comparison below then notices the missing serials.
    while (tuzX509CrlEntryRead(&cursor, &entry) == X509_VALUE)
        serials.push_back(dertest::tohex(entry.Serial.Data, entry.Serial.Size));
    EXPECT_EQ(serials, (std::vector<std::string>{"00 80", "01", "FF"}));

    struct Lookup {
        const char *hex;
        xx509result want;
    };
    // Serials match by octets, not by a loosely read number: 80 is -128 and must not find 00 80,
    // which is 128, and 00 FF is 255 and must not find FF.
    for (Lookup l : {Lookup{"00 80", X509_VALUE}, Lookup{"80", X509_DONE}, Lookup{"FF", X509_VALUE},
                     Lookup{"00 FF", X509_DONE}, Lookup{"02", X509_DONE}}) {
        Bytes serial = unhex(l.hex);
        xbytesview view{(const uint8_t *)serial.data(), serial.size()};
        // A null entry pointer asks just whether the serial is listed; the result code is the same
        // as with one.
        EXPECT_EQ(tuzX509CrlFind(&p.crl, view, nullptr), l.want) << l.hex;
        if (l.want == X509_VALUE) {
            ASSERT_EQ(tuzX509CrlFind(&p.crl, view, &entry), X509_VALUE);
            EXPECT_TRUE(tuzBytesViewEqual(entry.Serial, view));
            EXPECT_EQ(entry.RevokedAt, at(2024, 12, 1));
        }
    }
    // An empty serial is an error and not DONE, so a caller cannot mistake a missing serial for
    // one that is not listed.
    EXPECT_EQ(tuzX509CrlFind(&p.crl, xbytesview{nullptr, 0}, nullptr), X509_ERROR);
    tuzClearError();

    // Without entries and without nextUpdate.
    Crl empty = w.base();
    empty.nextUpdate.reset();
    Parsed q(empty.der(w.caKey));
    ASSERT_TRUE(q.ok);
    // Initializing again points the same cursor at the second list; nothing of its old position
    // remains.
    ASSERT_TRUE(tuzX509CrlEntryInit(&q.crl, &cursor));
    EXPECT_EQ(tuzX509CrlEntryRead(&cursor, &entry), X509_DONE);
    // Without nextUpdate there is no upper end, so 2090 is still valid, but the lower end holds:
    // 2024-12-31 lies before thisUpdate.
    EXPECT_TRUE(tuzX509CrlValidAt(&q.crl, at(2090, 1, 1)));
    EXPECT_FALSE(tuzX509CrlValidAt(&q.crl, at(2024, 12, 31)));
    EXPECT_EQ(tuzX509CrlRevokes(&q.crl, &w.ee.view, nullptr), X509_DONE);
}

TEST(CrlExtensions, AccessorsApplyCriticalityAndValueRules)
{
    const World &w = world();
    // CRL-level accessors: a table of one extension each.
    struct CrlCase {
        const char *what;
        Bytes extension;
        int which; // 0 number, 1 delta base, 2 issuing point
        int32_t code;
        const char *message;
    };
    // Each row replaces all extensions with a single one. FF as an INTEGER is -1, hence the
    // negative number. The explicit FALSE is refused because DER leaves out a field equal to its
    // default, and an issuing point with no field at all is refused by the same rule text.
    const CrlCase crlCases[] = {
        {"critical CRLNumber", crlNumber("05", true), 0, X509_ERROR_CRL_NUMBER, "CRLNumber must be non-critical"},
        {"negative CRLNumber", crlNumber("FF"), 0, X509_ERROR_CRL_NUMBER, "CRL number is not a non-negative DER INTEGER"},
        {"non-critical delta", deltaIndicator("04", false), 1, X509_ERROR_CRL_NUMBER,
         "DeltaCRLIndicator must be critical"},
        {"non-critical issuing point", issuingPoint(tlv(0x81, unhex("FF")), false), 2, X509_ERROR_CRL_ISSUING_POINT,
         "IssuingDistributionPoint must be critical"},
        {"two scopes", issuingPoint(tlv(0x81, unhex("FF")) + tlv(0x82, unhex("FF"))), 2, X509_ERROR_CRL_ISSUING_POINT,
         "IssuingDistributionPoint has invalid fields, defaults or scope"},
        {"explicit FALSE", issuingPoint(tlv(0x84, unhex("00"))), 2, X509_ERROR_CRL_ISSUING_POINT,
         "IssuingDistributionPoint has invalid fields, defaults or scope"},
        {"empty issuing point", issuingPoint(Bytes()), 2, X509_ERROR_CRL_ISSUING_POINT,
         "IssuingDistributionPoint has invalid fields, defaults or scope"},
    };
    for (const CrlCase &c : crlCases) {
        Crl crl = w.base();
        crl.extensions = c.extension;
        Parsed p(crl.der(w.caKey));
        // Parsing has to succeed: the parser checks the structure of the extension list, while
        // criticality and value are judged when an accessor asks for that extension.
        ASSERT_TRUE(p.ok) << c.what << ": " << tuzErrorMessage(tuzGetError());
        xbytesview number;
        xx509issuingpoint point;
        xx509result r = c.which == 0   ? tuzX509CrlNumber(&p.crl, &number)
                        : c.which == 1 ? tuzX509CrlDeltaBase(&p.crl, &number)
                                       : tuzX509CrlIssuingPoint(&p.crl, &point);
        EXPECT_EQ(r, X509_ERROR) << c.what;
        expectError(c.code, c.message, c.what);
    }

    // Numbers of any length keep their magnitude; issuing point fields decode.
    Crl crl = w.base();
    // Eleven octets go in and ten come out, because the leading 00 only keeps the INTEGER
    // positive. The rest is longer than 64 bits and must not be cut. In the issuing point, 06 40
    // means six unused bits and bit 1 set, which is keyCompromise.
    crl.extensions = crlNumber("00 FF 00 00 00 00 00 00 00 00 01") + deltaIndicator("07") +
                     issuingPoint(fullName(uri("http://ca/crl")) + tlv(0x82, unhex("FF")) +
                                  tlv(0x83, unhex("06 40")) + tlv(0x84, unhex("FF")));
    Parsed p(crl.der(w.caKey));
    ASSERT_TRUE(p.ok);
    xbytesview number;
    ASSERT_EQ(tuzX509CrlNumber(&p.crl, &number), X509_VALUE);
    EXPECT_EQ(dertest::tohex(number.Data, number.Size), "FF 00 00 00 00 00 00 00 00 01");
    ASSERT_EQ(tuzX509CrlDeltaBase(&p.crl, &number), X509_VALUE);
    EXPECT_EQ(dertest::tohex(number.Data, number.Size), "07");
    xx509issuingpoint point;
    ASSERT_EQ(tuzX509CrlIssuingPoint(&p.crl, &point), X509_VALUE);
    EXPECT_TRUE(point.HasDistributionPoint);
    EXPECT_EQ(point.DistributionPoint.Type, X509_DISTRIBUTION_FULL_NAME);
    EXPECT_TRUE(point.OnlyCaCertificates && point.Indirect && point.HasReasons);
    EXPECT_FALSE(point.OnlyUserCertificates || point.OnlyAttributeCertificates);
    EXPECT_EQ(point.Reasons, X509_CRL_REASON_FLAG_KEY_COMPROMISE);
    xx509distributioncursor freshest;
    // A missing extension gives DONE and sets no error, unlike the malformed ones above.
    EXPECT_EQ(tuzX509CrlFreshest(&p.crl, &freshest), X509_DONE);
    Crl withFreshest = w.base();
    // The distribution point itself is well formed; the refusal comes from its standing beside a
    // delta indicator.
    withFreshest.extensions = deltaIndicator("04") + ext("2E", seq(seq(fullName(uri("http://ca/delta")))));
    Parsed f(withFreshest.der(w.caKey));
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(tuzX509CrlFreshest(&f.crl, &freshest), X509_ERROR);
    expectError(X509_ERROR_DISTRIBUTION_POINT, "FreshestCRL must not appear in a delta CRL", "freshest in delta");

    // Entry accessors.
    struct EntryCase {
        const char *what;
        Bytes extension;
        int which; // 0 reason, 1 invalidity date, 2 certificate issuer
        int32_t code;
        const char *message;
    };
    // Reason 7 is the gap in the CRLReason numbers. The two-octet value must be refused for its
    // length too and not cut down to one octet. The last row has a proper name and lacks only the
    // critical flag.
    const EntryCase entryCases[] = {
        {"reason 7", reasonCode(7), 0, X509_ERROR_CRL_REASON, "CRLReason contains an undefined protocol value"},
        {"two-octet reason", ext("15", tlv(0x0A, unhex("00 81"))), 0, X509_ERROR_CRL_REASON,
         "CRLReason contains an undefined protocol value"},
        {"critical reason", ext("15", tlv(0x0A, unhex("01")), true), 0, X509_ERROR_CRL_REASON,
         "Reason Code must be non-critical"},
        {"UTCTime invalidity date", ext("18", utc("241130000000Z")), 1, X509_ERROR_CRL_INVALIDITY_DATE,
         "InvalidityDate is not a valid GeneralizedTime"},
        {"non-critical certificate issuer", ext("1D", seq(directoryName(name("X")))), 2,
         X509_ERROR_CRL_CERTIFICATE_ISSUER, "Certificate Issuer must be critical"},
    };
    for (const EntryCase &c : entryCases) {
        Crl e = w.base();
        e.entries = {{"01", c.extension}};
        Parsed q(e.der(w.caKey));
        // As with the CRL extensions, the parser lets these entries through and leaves their
        // values to the accessors.
        ASSERT_TRUE(q.ok) << c.what;
        xx509crlentry entry;
        ASSERT_EQ(tuzX509CrlFind(&q.crl, xbytesview{(const uint8_t *)"\x01", 1}, &entry), X509_VALUE);
        xx509crlreason reason;
        xtime when;
        xx509gencursor names;
        xx509result r = c.which == 0   ? tuzX509CrlEntryReason(&entry, &reason)
                        : c.which == 1 ? tuzX509CrlEntryInvalidityDate(&entry, &when)
                                       : tuzX509CrlEntryIssuer(&entry, &names);
        EXPECT_EQ(r, X509_ERROR) << c.what;
        if (c.which == 1) {
            // The date accessor wraps the time parser's error, so the specific reason is found in
            // the cause. It has to be read here, before expectError clears the whole error.
            const xerror *cause = tuzErrorCause(tuzGetError());
            ASSERT_NE(cause, nullptr);
            EXPECT_EQ(tuzErrorCode(cause), X509_ERROR_TIME);
            EXPECT_STREQ(tuzErrorMessage(cause), "X.509 field must use GeneralizedTime");
        }
        expectError(c.code, c.message, c.what);
    }
    xx509crlreason reason;
    // The ends of the two defined ranges, 0 to 6 and 8 to 10, on either side of the undefined 7.
    for (int good : {0, 6, 8, 10}) {
        Bytes der = tlv(0x0A, Bytes(1, (char)good));
        EXPECT_TRUE(tuzX509CrlReasonParse(xbytesview{(const uint8_t *)der.data(), der.size()}, &reason)) << good;
        EXPECT_EQ((int)reason, good);
    }
    Bytes date = generalized("20241130120000Z");
    xtime when;
    ASSERT_TRUE(tuzX509CrlInvalidityDateParse(xbytesview{(const uint8_t *)date.data(), date.size()}, &when));
    // Noon is 12 * 3600 * 1000 = 43,200,000 ms after midnight.
    EXPECT_EQ(when, at(2024, 11, 30) + 12 * 3600 * 1000LL);
}

// Parses and then validates, skipping validation if the parse failed; `parsed.ok` lets a test tell
// which of the two refused. `valid` points at `parsed.crl`, so the object must outlive every use
// of `valid` and must not be copied.
struct Validated {
    Parsed parsed;
    xx509crlvalid valid{};
    bool ok;
    Validated(const Bytes &der, const xx509cert &issuer, const xx509crlconfig *config)
        : parsed(der), ok(parsed.ok && tuzX509CrlValidate(&parsed.crl, &issuer, config, &valid))
    {
    }
};

// Accepts every critical extension it is asked about and counts the calls through the user
// pointer, which must point to an int.
xx509result acceptAll(const xx509crl *, const xx509crlentry *, const xx509ext *, void *user)
{
    ++*static_cast<int *>(user);
    return X509_VALUE;
}

TEST(CrlValidate, RefusesInThePolicyOrder)
{
    World &w = world();
    xx509crlconfig defaults = w.config();
    // Has the CA's name and key, so the missing KeyUsage is the only thing that can make the
    // policy refuse it.
    Cert noUsage(certificate("02", name("CA"), name("CA"), w.caKey, w.caKey, caExtensions(w.caKey, false)));
    // The KeyUsage value 02 04 has two unused bits and bit 5 set, which is keyCertSign. cRLSign is
    // bit 6, so the extension is present but does not allow signing CRLs.
    Cert signOnly(certificate("03", name("CA"), name("CA"), w.caKey, w.caKey,
                              ext("0F", tlv(0x03, unhex("02 04"))) + ext("0E", octets(w.caKey.keyId()))));
    // Same name, different key: the issuer Name matches, and the key identifier comparison refuses
    // it before a signature error could be reported.
    Cert wrongKey(certificate("04", name("CA"), name("CA"), w.otherKey, w.otherKey, caExtensions(w.otherKey)));
    struct Case {
        const char *what;
        Crl crl;
        const xx509cert *issuer;
        int32_t code;
        const char *message;
    };
    auto with = [&](auto change) {
        Crl c = w.base();
        change(c);
        return c;
    };
    // Where two rules could speak, the message shows which one came first. The delta row has
    // number 5 on base 5, and 5 is not greater than 5. In the reserved-bit row, 07 80 means seven
    // unused bits and bit 0 set, the bit that ReasonFlags leaves unused. The last rows concern
    // entries, which validation goes through as well as the CRL's own extensions.
    const Case cases[] = {
        {"other issuer", with([](Crl &c) { c.issuer = name("Other"); }), &w.ca.view, X509_ERROR_ISSUER,
         "CRL issuer Name does not match signer certificate Subject"},
        {"no nextUpdate", with([](Crl &c) { c.nextUpdate.reset(); }), &w.ca.view, X509_ERROR_CRL_POLICY,
         "CRL does not contain nextUpdate"},
        {"expired", with([](Crl &c) { c.nextUpdate = utc("250110000000Z"); }), &w.ca.view, X509_ERROR_TIME,
         "CRL is not current at the policy time"},
        {"issuer without KeyUsage", w.base(), &noUsage.view, X509_ERROR_CRL_POLICY,
         "CRL issuer certificate does not contain KeyUsage"},
        {"issuer without cRLSign", w.base(), &signOnly.view, X509_ERROR_CRL_POLICY,
         "CRL issuer certificate is not authorized for cRLSign"},
        {"no AuthorityKeyIdentifier", with([](Crl &c) { c.extensions = crlNumber("05"); }), &w.ca.view,
         X509_ERROR_CRL_POLICY, "CRL does not contain AuthorityKeyIdentifier"},
        {"foreign key identifier", with([&](Crl &c) { c.extensions = crlNumber("05") + akiKeyId("abc"); }),
         &w.ca.view, X509_ERROR_CRL_POLICY, "CRL keyIdentifier does not match issuer SubjectKeyIdentifier"},
        {"no CRLNumber", with([&](Crl &c) { c.extensions = akiKeyId(w.caKey.keyId()); }), &w.ca.view,
         X509_ERROR_CRL_NUMBER, "CRL does not contain CRLNumber"},
        {"critical CRLNumber", with([&](Crl &c) { c.extensions = crlNumber("05", true) + akiKeyId(w.caKey.keyId()); }),
         &w.ca.view, X509_ERROR_CRL_NUMBER, "CRLNumber must be non-critical"},
        {"delta not above its base",
         with([&](Crl &c) { *c.extensions += deltaIndicator("05"); }), &w.ca.view, X509_ERROR_CRL_DELTA,
         "delta CRL requires a CRLNumber greater than BaseCRLNumber"},
        {"reserved reason bit", with([&](Crl &c) { *c.extensions += issuingPoint(tlv(0x83, unhex("07 80"))); }),
         &w.ca.view, X509_ERROR_CRL_SCOPE, "IssuingDistributionPoint uses the reserved ReasonFlags bit"},
        {"wrong signer key", w.base(), &wrongKey.view, X509_ERROR_CRL_POLICY,
         "CRL keyIdentifier does not match issuer SubjectKeyIdentifier"},
        {"unknown critical extension", with([&](Crl &c) { *c.extensions += seq(oid("2A 03 04") + unhex("01 01 FF") + octets(unhex("05 00"))); }),
         &w.ca.view, X509_ERROR_CRITICAL_EXTENSION, "CRL contains an unsupported critical extension"},
        {"removeFromCRL in a complete CRL", with([](Crl &c) { c.entries = {{"01", reasonCode(8)}}; }), &w.ca.view,
         X509_ERROR_CRL_DELTA, "removeFromCRL may appear only in a delta CRL"},
        {"CertificateIssuer in a direct CRL",
         with([](Crl &c) { c.entries = {{"01", certIssuer(directoryName(name("Other")))}}; }), &w.ca.view,
         X509_ERROR_CRL_CERTIFICATE_ISSUER, "CertificateIssuer requires an indirect CRL and directoryName"},
    };
    for (const Case &c : cases) {
        // Every row is signed with the CA key, also the one checked against `wrongKey`.
        Validated v(c.crl.der(w.caKey), *c.issuer, &defaults);
        // A list the parser refused would also leave `ok` false, so the parse is asserted
        // separately to prove that validation did the refusing.
        ASSERT_TRUE(v.parsed.ok) << c.what << ": " << tuzErrorMessage(tuzGetError());
        EXPECT_FALSE(v.ok) << c.what;
        expectError(c.code, c.message, c.what);
    }
    // A tampered signature is refused with the verification error as cause.
    Bytes der = w.base().der(w.caKey);
    // The signature is the last field, so its last octet is the last of the encoding. Flipping one
    // bit there leaves the DER intact, and the CRL still parses.
    der[der.size() - 1] ^= 1;
    Validated tampered(der, w.ca.view, &defaults);
    EXPECT_FALSE(tampered.ok);
    ASSERT_NE(tuzErrorCause(tuzGetError()), nullptr);
    expectError(X509_ERROR_SIGNATURE, "CRL signature verification failed", "tampered");

    // An algorithm without a scheme: verification is UNSUPPORTED, validation refuses it.
    Crl unknown = w.base();
    // The same made-up algorithm goes into the TBS and the outer field, because the parser refuses
    // lists in which the two differ. That is why the TBS is put together by hand here.
    Bytes algorithm = seq(oid("2A 03 04"));
    Bytes tbs = seq(integer("01") + algorithm + unknown.issuer + unknown.thisUpdate + *unknown.nextUpdate +
                    tlv(0xA0, seq(*unknown.extensions)));
    Parsed foreignScheme(seq(tbs + algorithm + tlv(0x03, Bytes(1, 0) + Bytes(64, 1))));
    ASSERT_TRUE(foreignScheme.ok) << tuzErrorMessage(tuzGetError());
    // Verification alone reports the UNSUPPORTED kind, so a caller can tell an unknown algorithm
    // from a bad signature. The kind is read before expectError clears the error.
    EXPECT_FALSE(tuzX509CrlVerify(&foreignScheme.crl, &w.ca.view));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_UNSUPPORTED);
    expectError(X509_ERROR_SIGNATURE, "the CRL signature algorithm is not supported", "verify unknown");
    xx509crlvalid ignored;
    EXPECT_FALSE(tuzX509CrlValidate(&foreignScheme.crl, &w.ca.view, &defaults, &ignored));
    expectError(X509_ERROR_SIGNATURE, "CRL uses an unsupported signature algorithm", "validate unknown");

    // Malformed configurations are argument errors.
    xx509crlconfig bad = defaults;
    // This flag set on its own does not form an accepted policy. The call fails as a misuse by the
    // caller, although the CRL itself would pass the default policy.
    bad.Flags = X509_CRL_REQUIRE_KEY_IDENTIFIER;
    Validated argument(w.base().der(w.caKey), w.ca.view, &bad);
    EXPECT_FALSE(argument.ok);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
}

TEST(CrlValidate, PolicyRelaxationsSkewAndProcedures)
{
    World &w = world();
    // Skew 300000 ms: thisUpdate four minutes ahead, nextUpdate four minutes past.
    Crl early = w.base();
    // The policy time is 2025-01-15 00:00, so this list starts 240,000 ms in the future.
    early.thisUpdate = utc("250115000400Z");
    early.nextUpdate = utc("250116000000Z");
    Crl late = w.base();
    // Ended at 23:56 the evening before, 240,000 ms in the past. A skew of 300,000 ms covers both
    // distances and one of 200,000 ms covers neither.
    late.nextUpdate = utc("250114235600Z");
    xx509crlconfig config = w.config();
    config.Skew = 300000;
    for (const Crl *c : {&early, &late}) {
        Validated v(c->der(w.caKey), w.ca.view, &config);
        EXPECT_TRUE(v.ok) << tuzErrorMessage(tuzGetError());
    }
    config.Skew = 200000;
    for (const Crl *c : {&early, &late}) {
        Validated v(c->der(w.caKey), w.ca.view, &config);
        EXPECT_FALSE(v.ok);
        // Null message: this check is about the time code, whichever end of the interval was
        // missed.
        expectError(X509_ERROR_TIME, nullptr, "skew");
    }

    // Nothing required: a bare v1 CRL from an issuer without KeyUsage passes.
    Cert noUsage(certificate("02", name("CA"), name("CA"), w.caKey, w.caKey, caExtensions(w.caKey, false)));
    Crl bare = w.base();
    bare.version.reset();
    bare.extensions.reset();
    bare.nextUpdate.reset();
    xx509crlconfig relaxed = w.config();
    // Clearing all flags turns off the requirements for nextUpdate, KeyUsage, key identifier and
    // number together; each of them is missing in this CRL or its issuer.
    relaxed.Flags = 0;
    Validated v(bare.der(w.caKey), noUsage.view, &relaxed);
    ASSERT_TRUE(v.ok) << tuzErrorMessage(tuzGetError());
    EXPECT_FALSE(v.valid.HasNumber || v.valid.HasAuthorityKeyId || v.valid.Delta || v.valid.HasIssuingPoint);
    // The result refers to the caller's parsed CRL and holds no copy, so that CRL must live as
    // long as the result is used.
    EXPECT_EQ(v.valid.Crl, &v.parsed.crl);

    // Unknown critical CRL and entry extensions go to the procedure.
    Crl critical = w.base();
    Bytes unknown = seq(oid("2A 03 04") + unhex("01 01 FF") + octets(unhex("05 00")));
    *critical.extensions += unknown;
    // The same unknown extension sits in the CRL and in one entry, so the procedure is called
    // exactly twice.
    critical.entries = {{"01", unknown}};
    int calls = 0;
    xx509crlconfig withProc = w.config();
    withProc.Critical = acceptAll;
    withProc.UserData = &calls;
    Validated accepted(critical.der(w.caKey), w.ca.view, &withProc);
    EXPECT_TRUE(accepted.ok) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(calls, 2);
    // The entry pointer is null for an extension of the CRL itself, and that is how the procedure
    // tells the two levels apart. It accepts the first and fails on the entry, so the error must
    // come from entry processing.
    withProc.Critical = [](const xx509crl *, const xx509crlentry *entry, const xx509ext *, void *) {
        if (!entry)
            return X509_VALUE;
        xerrordesc desc{XERR_PROTOCOL, 7, 0, "test", "proc", "refused by the caller", nullptr, nullptr};
        // The procedure sets its own error before returning X509_ERROR; validation then wraps it,
        // and the caller's text is found as the cause.
        tuzSetErrorTake(tuzErrorBuild(&desc));
        return X509_ERROR;
    };
    Validated failedProc(critical.der(w.caKey), w.ca.view, &withProc);
    EXPECT_FALSE(failedProc.ok);
    ASSERT_NE(tuzErrorCause(tuzGetError()), nullptr);
    EXPECT_STREQ(tuzErrorMessage(tuzErrorCause(tuzGetError())), "refused by the caller");
    expectError(X509_ERROR_CRITICAL_EXTENSION, "custom critical CRL extension processing failed", "procedure");

    // Long CRL numbers compare as magnitudes, never through 64 bits.
    Crl delta = w.base();
    // The number is 2^64 + 1 and its base 2^64, nine octets each, differing in the last one.
    // Neither fits in 64 bits, yet the delta must count as the newer one.
    delta.extensions = crlNumber("01 00 00 00 00 00 00 00 01") + akiKeyId(w.caKey.keyId()) +
                       deltaIndicator("01 00 00 00 00 00 00 00 00");
    Validated d(delta.der(w.caKey), w.ca.view, &config);
    EXPECT_TRUE(d.ok) << tuzErrorMessage(tuzGetError());
    EXPECT_TRUE(d.valid.Delta);
}

// Parses the CRL and lets tuzX509CrlStatus validate and check it in one call, with the world's CA
// as issuer and the default policy. After a failed parse `out` is left as it was, so callers must
// read the answer only when the result is VALUE.
xx509result status(const Bytes &der, const xx509cert &cert, xx509revocation *out)
{
    World &w = world();
    xx509crlconfig config = w.config();
    Exact bytes(der);
    xx509crl crl;
    if (!tuzX509CrlParse(bytes.data(), bytes.size(), &crl))
        return X509_ERROR;
    xx509result r = tuzX509CrlStatus(&crl, &w.ca.view, &cert, &config, out);
    out->Entry = xx509crlentry{}; // the views die with `bytes`
    return r;
}

TEST(CrlCheck, ScopeEntriesAndAnswers)
{
    World &w = world();
    xx509revocation r{};
    // Listed with a reason and an invalidity date.
    Crl listed = w.base();
    // 0A is the serial of `ee`; the reason and the invalidity date must travel from the entry into
    // the answer.
    listed.entries = {{"0A", reasonCode(1) + ext("18", generalized("20241130000000Z"))}};
    ASSERT_EQ(status(listed.der(w.caKey), w.ee.view, &r), X509_VALUE) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(r.State, X509_REVOCATION_REVOKED);
    EXPECT_TRUE(r.HasReason && r.Reason == X509_CRL_REASON_KEY_COMPROMISE);
    EXPECT_TRUE(r.HasInvalidityDate && r.InvalidityDate == at(2024, 11, 30));
    // The CRL has no issuing point, so its answer counts for every reason.
    EXPECT_EQ(r.CoveredReasons, X509_CRL_REASON_FLAG_ALL);
    // Another CA's certificate with the same serial is not covered.
    EXPECT_EQ(status(listed.der(w.caKey), w.foreign.view, &r), X509_DONE);
    // Not listed: GOOD for every reason, or the issuing point's reasons.
    ASSERT_EQ(status(w.base().der(w.caKey), w.ee.view, &r), X509_VALUE);
    EXPECT_EQ(r.State, X509_REVOCATION_GOOD);
    EXPECT_EQ(r.CoveredReasons, X509_CRL_REASON_FLAG_ALL);
    // The reason flags 05 60 added next have five unused bits and bits 1 and 2 set, keyCompromise
    // and cACompromise. A GOOD answer from this list may vouch for those two alone.
    Crl partition = w.base();
    *partition.extensions += issuingPoint(tlv(0x83, unhex("05 60")));
    ASSERT_EQ(status(partition.der(w.caKey), w.ee.view, &r), X509_VALUE);
    EXPECT_EQ(r.CoveredReasons, X509_CRL_REASON_FLAG_KEY_COMPROMISE | X509_CRL_REASON_FLAG_CA_COMPROMISE);
    // onlyContainsCACerts leaves end entities out, onlyContainsUserCerts CAs.
    Crl caOnly = w.base();
    *caOnly.extensions += issuingPoint(tlv(0x82, unhex("FF")));
    // DONE, not GOOD: a list that leaves this kind of certificate out says nothing about it, even
    // though the serial is not on it.
    EXPECT_EQ(status(caOnly.der(w.caKey), w.ee.view, &r), X509_DONE);
    EXPECT_EQ(status(caOnly.der(w.caKey), w.subCa.view, &r), X509_VALUE);
    Crl userOnly = w.base();
    *userOnly.extensions += issuingPoint(tlv(0x81, unhex("FF")));
    EXPECT_EQ(status(userOnly.der(w.caKey), w.subCa.view, &r), X509_DONE);
    EXPECT_EQ(status(userOnly.der(w.caKey), w.ee.view, &r), X509_VALUE);
    // An issuing point naming a distribution point the certificate (without
    // CRLDistributionPoints) does not name is out of scope; naming its issuer is in.
    Crl named = w.base();
    *named.extensions += issuingPoint(fullName(uri("http://ca/crl")));
    // The CRL comes from the right CA, yet naming a point the certificate does not share is enough
    // to put it out of scope.
    EXPECT_EQ(status(named.der(w.caKey), w.ee.view, &r), X509_DONE);
    Crl byIssuer = w.base();
    *byIssuer.extensions += issuingPoint(fullName(directoryName(name("CA"))));
    EXPECT_EQ(status(byIssuer.der(w.caKey), w.ee.view, &r), X509_VALUE);
    // A delta CRL without an entry for the certificate says nothing.
    Crl delta = w.base();
    *delta.extensions += deltaIndicator("04");
    // DONE rather than GOOD, because the certificate may still be listed in the complete CRL that
    // the delta builds on.
    EXPECT_EQ(status(delta.der(w.caKey), w.ee.view, &r), X509_DONE);
}

TEST(CrlCheck, DistributionPointsAndIndirectEntries)
{
    World &w = world();
    xx509revocation r{};
    // The certificate names its CRL's point for keyCompromise only.
    Cert pointed(certificate("0C", name("CA"), name("EE3"), w.eeKey, w.caKey,
                             ext("1F", seq(seq(fullName(uri("http://ca/crl")) + tlv(0x81, unhex("06 40")))))));
    Crl crl = w.base();
    *crl.extensions += issuingPoint(fullName(uri("http://ca/crl")));
    ASSERT_EQ(status(crl.der(w.caKey), pointed.view, &r), X509_VALUE) << tuzErrorMessage(tuzGetError());
    // The issuing point sets no limit on reasons, but the certificate's own point does (06 40,
    // keyCompromise), and the answer covers just what both allow.
    EXPECT_EQ(r.CoveredReasons, X509_CRL_REASON_FLAG_KEY_COMPROMISE);
    // The same issuer with another URI: the names have to match, not merely be present on both
    // sides.
    Crl elsewhere = w.base();
    *elsewhere.extensions += issuingPoint(fullName(uri("http://ca/other")));
    EXPECT_EQ(status(elsewhere.der(w.caKey), pointed.view, &r), X509_DONE);
    // The reserved bit in the certificate's point is an error.
    Cert reserved(certificate("0D", name("CA"), name("EE4"), w.eeKey, w.caKey,
                              ext("1F", seq(seq(fullName(uri("http://ca/crl")) + tlv(0x81, unhex("07 80")))))));
    // An error and not DONE, so a malformed certificate is not taken for one that is merely out of
    // scope.
    EXPECT_EQ(status(crl.der(w.caKey), reserved.view, &r), X509_ERROR);
    expectError(X509_ERROR_CRL_SCOPE, "CRLDistributionPoints uses the reserved ReasonFlags bit", "reserved");

    // An indirect CRL: the CertificateIssuer of an entry holds for the following ones.
    Cert delegated(certificate("0A", name("Other"), name("EE5"), w.eeKey, w.otherKey,
                               ext("1F", seq(seq(tlv(0xA2, directoryName(name("CA"))))))));
    // `delegated` was issued by Other, and its distribution point names CA as the CRL issuer,
    // which links it to this list.
    Crl indirect = w.base();
    *indirect.extensions += issuingPoint(tlv(0x84, unhex("FF")));
    // Serial 0A appears twice under different issuers. The first entry belongs to CA, the CRL's
    // own issuer; the second switches to Other, and the third inherits that. `delegated`, issued
    // by Other, therefore matches the third entry and `ee` the first.
    indirect.entries = {{"0A"}, {"0B", certIssuer(directoryName(name("Other")))}, {"0A"}};
    ASSERT_EQ(status(indirect.der(w.caKey), delegated.view, &r), X509_VALUE) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(r.State, X509_REVOCATION_REVOKED);
    ASSERT_EQ(status(indirect.der(w.caKey), w.ee.view, &r), X509_VALUE);
    EXPECT_EQ(r.State, X509_REVOCATION_REVOKED); // the first entry, under the CRL's own issuer
    Crl onlyOther = w.base();
    *onlyOther.extensions += issuingPoint(tlv(0x84, unhex("FF")));
    // Without the leading entry, 0A is listed under Other alone, so `ee`, with the same serial
    // from CA, has to come out GOOD. Losing the inherited issuer would make it revoked.
    onlyOther.entries = {{"0B", certIssuer(directoryName(name("Other")))}, {"0A"}};
    ASSERT_EQ(status(onlyOther.der(w.caKey), w.ee.view, &r), X509_VALUE);
    EXPECT_EQ(r.State, X509_REVOCATION_GOOD);
    // Without the indirect flag the delegated certificate is out of scope.
    EXPECT_EQ(status(w.base().der(w.caKey), delegated.view, &r), X509_DONE);
}

TEST(CrlSet, DeltaAnswersFirstAndPairsMustAgree)
{
    World &w = world();
    xx509crlconfig config = w.config();
    Crl base = w.base();
    base.entries = {{"0A", reasonCode(1)}};
    Crl delta = w.base();
    // Number 6 on base 5, and the complete CRL above has number 5, so the delta starts exactly
    // where the complete list ends.
    delta.extensions = crlNumber("06") + akiKeyId(w.caKey.keyId()) + deltaIndicator("05");
    // Reason 8 is removeFromCRL: it lifts the revocation that the complete list still holds for
    // the same serial.
    delta.entries = {{"0A", reasonCode(8)}};
    Validated b(base.der(w.caKey), w.ca.view, &config), d(delta.der(w.caKey), w.ca.view, &config);
    ASSERT_TRUE(b.ok && d.ok) << tuzErrorMessage(tuzGetError());
    xx509crlset set;
    ASSERT_TRUE(tuzX509CrlSetInit(&set, &b.valid, &d.valid));
    xx509revocation r{};
    ASSERT_EQ(tuzX509CrlSetCheck(&set, &w.ee.view, &r), X509_VALUE);
    // The complete list alone would answer REVOKED; the delta's entry wins and turns it into GOOD.
    EXPECT_EQ(r.State, X509_REVOCATION_GOOD);
    // The delta alone says REMOVED, which the merger refuses.
    ASSERT_EQ(tuzX509CrlCheck(&d.valid, &w.ee.view, &r), X509_VALUE);
    EXPECT_EQ(r.State, X509_REVOCATION_REMOVED);
    xx509revocationcheck merger;
    tuzX509RevocationInit(&merger);
    // REMOVED makes sense only against a complete list, so the merger wants the answer of the
    // combined set instead.
    EXPECT_EQ(tuzX509RevocationUpdate(&merger, &r), X509_ERROR);
    expectError(X509_ERROR_REVOCATION, "removeFromCRL requires complete/delta combination before aggregation",
                "merger");
    // Without a delta entry the base answers.
    Cert other(certificate("0E", name("CA"), name("EE6"), w.eeKey, w.caKey, Bytes()));
    // Serial 0E is in neither list, and since the complete CRL covers it, this is a full GOOD
    // answer and not DONE.
    ASSERT_EQ(tuzX509CrlSetCheck(&set, &other.view, &r), X509_VALUE);
    EXPECT_EQ(r.State, X509_REVOCATION_GOOD);

    // Incompatible pairs.
    EXPECT_FALSE(tuzX509CrlSetInit(&set, &d.valid, &b.valid));
    expectError(X509_ERROR_CRL_DELTA, "CRL set requires numbered complete and delta CRLs", "swapped");
    Crl stale = delta;
    // Built on base 7, while the complete CRL is at 5: changes made in between would be in neither
    // list.
    stale.extensions = crlNumber("09") + akiKeyId(w.caKey.keyId()) + deltaIndicator("07");
    // Numbers as in the working delta, but limited to user certificates, whereas the complete CRL
    // has no such limit.
    Crl scoped = delta;
    *scoped.extensions += issuingPoint(tlv(0x81, unhex("FF")));
    for (const Crl *c : {&stale, &scoped}) {
        Validated x(c->der(w.caKey), w.ca.view, &config);
        // Each list has to pass on its own, so that the refusal below concerns the pair.
        ASSERT_TRUE(x.ok) << tuzErrorMessage(tuzGetError());
        EXPECT_FALSE(tuzX509CrlSetInit(&set, &b.valid, &x.valid));
        expectError(X509_ERROR_CRL_DELTA, "complete and delta CRLs have incompatible issuer, scope or numbers",
                    "incompatible");
    }
}

TEST(CrlMerge, PartitionsDetermineOnlyWhenCovered)
{
    xx509revocationcheck merger;
    tuzX509RevocationInit(&merger);
    xx509revocation good{};
    good.State = X509_REVOCATION_GOOD;
    // Only two of the reasons are covered, so a GOOD answer is not yet enough for a verdict and
    // both calls below return DONE.
    good.CoveredReasons = X509_CRL_REASON_FLAG_KEY_COMPROMISE | X509_CRL_REASON_FLAG_CA_COMPROMISE;
    xx509revocation out{};
    EXPECT_EQ(tuzX509RevocationUpdate(&merger, &good), X509_DONE);
    EXPECT_EQ(tuzX509RevocationResult(&merger, &out), X509_DONE);
    // The complement within ALL. Together with the first answer it covers every reason, which is
    // the point where Update switches from DONE to VALUE.
    good.CoveredReasons = X509_CRL_REASON_FLAG_ALL & ~good.CoveredReasons;
    EXPECT_EQ(tuzX509RevocationUpdate(&merger, &good), X509_VALUE);
    ASSERT_EQ(tuzX509RevocationResult(&merger, &out), X509_VALUE);
    EXPECT_EQ(out.State, X509_REVOCATION_GOOD);
    EXPECT_EQ(out.CoveredReasons, X509_CRL_REASON_FLAG_ALL);

    // A revoked answer determines at once, with the coverage so far; later updates change nothing.
    tuzX509RevocationInit(&merger);
    xx509revocation revoked{};
    revoked.State = X509_REVOCATION_REVOKED;
    // One reason is enough for a revoked answer; full coverage is needed to call a certificate
    // good, not to call it revoked.
    revoked.CoveredReasons = X509_CRL_REASON_FLAG_SUPERSEDED;
    revoked.HasReason = true;
    revoked.Reason = X509_CRL_REASON_SUPERSEDED;
    EXPECT_EQ(tuzX509RevocationUpdate(&merger, &revoked), X509_VALUE);
    good.CoveredReasons = X509_CRL_REASON_FLAG_ALL;
    // VALUE here reports that the merger is already decided. The good answer, though it covers
    // every reason, neither changes the state nor widens the coverage checked below.
    EXPECT_EQ(tuzX509RevocationUpdate(&merger, &good), X509_VALUE);
    ASSERT_EQ(tuzX509RevocationResult(&merger, &out), X509_VALUE);
    EXPECT_EQ(out.State, X509_REVOCATION_REVOKED);
    EXPECT_EQ(out.CoveredReasons, X509_CRL_REASON_FLAG_SUPERSEDED);

    // Malformed answers are argument errors.
    tuzX509RevocationInit(&merger);
    // The state is still GOOD, so the reason mask alone makes these answers malformed. Zero would
    // cover nothing and could never bring the merger closer to a verdict.
    for (uint16_t reasons : {(uint16_t)0, (uint16_t)0x0001, (uint16_t)0x0200}) {
        good.CoveredReasons = reasons;
        EXPECT_EQ(tuzX509RevocationUpdate(&merger, &good), X509_ERROR);
        EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
        // Cleared on each pass, so the next kind check sees its own error and not this one.
        tuzClearError();
    }
}

}  // namespace
