// Distinguished Names: the attribute cursor and lookup, Equal and Within on
// tables of name pairs (string types, case, spaces, Unicode forms, RDN
// order, dc and emailAddress), the errors a malformed value gives even when
// the names differ, heap spill past 16 attributes and 64 code points with
// every allocation failed in turn, allocation-free ASCII comparison, the
// generated tables against their script, and 10^5 value pairs against the
// python model in tests/data/x509/name_cases.txt.gz.
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/x509.h>

#include "tuz/asn1/der_test_util.h"
#include "tuz/expect_error.h"
#include "x509/x509_prepare.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace dertest;

namespace {

constexpr const char *kDomain = "tuz.x509";
constexpr const char *kCompare = "x509-name-compare";

const char *kCN = "55 04 03";
const char *kO = "55 04 0A";
const char *kC = "55 04 06";
const char *kOU = "55 04 0B";
const char *kDC = "09 92 26 89 93 F2 2C 64 01 19";
const char *kEmail = "2A 86 48 86 F7 0D 01 09 01";

enum : uint8_t { UTF8 = 0x0C, PRINTABLE = 0x13, TELETEX = 0x14, IA5 = 0x16, UNIVERSAL = 0x1C, BMP = 0x1E };

Bytes attr(const char *oidHex, uint8_t tag, const Bytes &value) { return seq(tlv(0x06, unhex(oidHex)) + tlv(tag, value)); }

// One RDN; its attributes are put in DER SET order whatever order they are given in.
Bytes rdn(std::vector<Bytes> attributes)
{
    std::sort(attributes.begin(), attributes.end());
    Bytes content;
    for (const Bytes &a : attributes)
        content += a;
    return set(content);
}

Bytes name(const std::vector<Bytes> &rdns)
{
    Bytes content;
    for (const Bytes &r : rdns)
        content += r;
    return seq(content);
}

Bytes cn(uint8_t tag, const Bytes &value) { return name({rdn({attr(kCN, tag, value)})}); }
Bytes utf16(const std::u16string &s)
{
    Bytes out;
    for (char16_t c : s) {
        out.push_back((char)(c >> 8));
        out.push_back((char)(c & 0xFF));
    }
    return out;
}
Bytes utf32(const std::u32string &s)
{
    Bytes out;
    for (char32_t c : s)
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back((char)(c >> shift));
    return out;
}

xbytesview view(const Exact &e) { return xbytesview{e.data(), e.size()}; }

xx509result equal(const Bytes &a, const Bytes &b)
{
    Exact x(a), y(b);
    return tuzX509NameEqual(view(x), view(y));
}

xx509result within(const Bytes &a, const Bytes &b)
{
    Exact x(a), y(b);
    return tuzX509NameWithin(view(x), view(y));
}

const char *resultName(xx509result r) { return r == X509_VALUE ? "VALUE" : r == X509_DONE ? "DONE" : "ERROR"; }

// ---- cursor and lookup ------------------------------------------------------------

TEST(X509Name, CursorWalksAttributesWithTheirRdn)
{
    Bytes n = name({rdn({attr(kC, PRINTABLE, "DE")}), rdn({attr(kO, UTF8, "Org"), attr(kOU, UTF8, "Unit")}),
                    rdn({attr(kCN, UTF8, "leaf")})});
    Exact e(n);
    xx509namecursor c;
    ASSERT_TRUE(tuzX509NameInit(view(e), &c));
    struct Want {
        const char *oid;
        const char *value;
        size_t rdn;
    };
    // The multi-valued RDN reads in DER order: O (0A) before OU (0B).
    for (const Want &w : {Want{kC, "DE", 0}, Want{kO, "Org", 1}, Want{kOU, "Unit", 1}, Want{kCN, "leaf", 2}}) {
        xx509nameattr a;
        ASSERT_EQ(tuzX509NameRead(&c, &a), X509_VALUE);
        EXPECT_EQ(tohex(a.Oid.Data, a.Oid.Size), tohex(unhex(w.oid)));
        EXPECT_EQ(Bytes((const char *)a.Value.Data, a.Value.Size), w.value);
        EXPECT_EQ(a.Rdn, w.rdn);
        EXPECT_EQ(a.ValueTag.Class, XASN1_UNIVERSAL);
        EXPECT_EQ(a.Raw.Data + a.Raw.Size, a.Value.Data + a.Value.Size);
    }
    xx509nameattr a;
    EXPECT_EQ(tuzX509NameRead(&c, &a), X509_DONE);
    EXPECT_EQ(tuzX509NameRead(&c, &a), X509_DONE);
    EXPECT_EQ(tuzGetError(), nullptr);

    Exact empty(unhex("30 00"));
    ASSERT_TRUE(tuzX509NameInit(view(empty), &c));
    EXPECT_EQ(tuzX509NameRead(&c, &a), X509_DONE);
}

TEST(X509Name, InitRefusesWhatIsNotOneName)
{
    struct Case {
        const char *what;
        Bytes der;
        int32_t code;
        const char *message;
    } cases[] = {
        {"empty view", "", 1, "X.509 Name is not valid DER"},
        {"trailing byte", unhex("30 00 00"), 1, "X.509 Name is not valid DER"},
        {"SET at the top", set(""), 6, "X.509 Name must be a DER sequence"},
        {"RDN as SEQUENCE", seq(seq(attr(kCN, UTF8, "a"))), 6, "X.509 Name RDN must be a DER set"},
        {"empty RDN", seq(set("")), 6, "X.509 Name RDN must contain at least one valid attribute"},
        {"attribute without value", seq(set(seq(tlv(0x06, unhex(kCN))))), 6,
         "Name attribute must contain exactly an OID and one value"},
    };
    for (const Case &k : cases) {
        Exact e(k.der);
        xx509namecursor c;
        std::memset(&c, 0x5A, sizeof c);
        EXPECT_FALSE(tuzX509NameInit(view(e), &c)) << k.what;
        expectFailure({XERR_PROTOCOL, kDomain, k.code, "x509-name", k.message, -2}, k.what);
    }
    xx509namecursor c;
    EXPECT_FALSE(tuzX509NameInit(xbytesview{nullptr, 2}, &c));
    expectArgument();
    EXPECT_FALSE(tuzX509NameInit(xbytesview{nullptr, 0}, nullptr));
    expectArgument();
}

TEST(X509Name, ReadOnAHandMadeCursorFailsWithoutMoving)
{
    // Rdns over bytes that were never validated: an RDN that is a SEQUENCE, then a truncated item.
    const Bytes bytes = seq(attr(kCN, UTF8, "a")) + unhex("31 05 30");
    for (size_t start : {size_t(0), seq(attr(kCN, UTF8, "a")).size()}) {
        Exact e(bytes);
        xx509namecursor c{xdercursor{e.data(), e.size(), start}, xdercursor{nullptr, 0, 0}, 0, false};
        xx509namecursor before = c;
        xx509nameattr a;
        std::memset(&a, 0x5A, sizeof a);
        EXPECT_EQ(tuzX509NameRead(&c, &a), X509_ERROR);
        expectFailure({XERR_PROTOCOL, kDomain, 6, "x509-name-read", "X.509 Name cursor contains a malformed RDN", -2});
        EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
        EXPECT_EQ(((const uint8_t *)&a)[0], 0x5A);
    }
    xx509namecursor bad{xdercursor{nullptr, 4, 0}, xdercursor{nullptr, 0, 0}, 0, false};
    xx509nameattr a;
    EXPECT_EQ(tuzX509NameRead(&bad, &a), X509_ERROR);
    expectArgument();
}

TEST(X509Name, FindGivesTheFirstAttributeOrNotFound)
{
    Bytes n = name({rdn({attr(kCN, UTF8, "first")}), rdn({attr(kCN, UTF8, "second")})});
    Exact e(n);
    xx509nameattr a;
    Bytes cnOid = unhex(kCN);
    ASSERT_TRUE(tuzX509NameFind(view(e), cnOid.data(), cnOid.size(), &a));
    EXPECT_EQ(Bytes((const char *)a.Value.Data, a.Value.Size), "first");
    Bytes oOid = unhex(kO);
    EXPECT_FALSE(tuzX509NameFind(view(e), oOid.data(), oOid.size(), &a));
    expectFailure({XERR_NOT_FOUND, kDomain, 12, "x509-name-find", "requested X.509 Name attribute was not found", -1});
    EXPECT_FALSE(tuzX509NameFind(view(e), oOid.data(), 0, &a));
    expectArgument();
    EXPECT_FALSE(tuzX509NameFind(view(e), nullptr, 3, &a));
    expectArgument();
}

// ---- comparison ------------------------------------------------------------------

struct Pair {
    const char *what;
    Bytes left;
    Bytes right;
    xx509result equal;
};

std::vector<Pair> pairs()
{
    const Bytes cOrg = rdn({attr(kC, PRINTABLE, "US")});
    return {
        {"PrintableString against UTF8String, case", cn(PRINTABLE, "Example"), cn(UTF8, "EXAMPLE"), X509_VALUE},
        {"space runs", cn(UTF8, "  a   b "), cn(PRINTABLE, "a b"), X509_VALUE},
        {"inner run is not absent", cn(UTF8, "a b"), cn(UTF8, "ab"), X509_DONE},
        {"only spaces of different lengths", cn(UTF8, " "), cn(PRINTABLE, "    "), X509_VALUE},
        {"controls are removed, tab is a space", cn(UTF8, "a\x01\tb"), cn(UTF8, "A B"), X509_VALUE},
        {"precomposed A ring against A + combining ring", cn(UTF8, "\xC3\x85"), cn(UTF8, "A\xCC\x8A"), X509_VALUE},
        {"fi ligature", cn(UTF8, "\xEF\xAC\x81"), cn(PRINTABLE, "FI"), X509_VALUE},
        {"BMPString and UniversalString", cn(BMP, utf16(u"Stra\u00DFe")), cn(UNIVERSAL, utf32(U"STRASSE")), X509_VALUE},
        {"NBSP and ideographic space", cn(UTF8, "a\xC2\xA0\xE3\x80\x80" "b"), cn(UTF8, "a b"), X509_VALUE},
        {"space before a combining mark stays", cn(UTF8, "a \xCC\x81"), cn(UTF8, "a"), X509_DONE},
        {"marks reordered by class", cn(UTF8, "a\xCC\xA3\xCC\x81"), cn(UTF8, "a\xCC\x81\xCC\xA3"), X509_VALUE},
        {"marks of one class keep their order", cn(UTF8, "a\xCC\x81\xCC\x80"), cn(UTF8, "a\xCC\x80\xCC\x81"), X509_DONE},
        {"Hangul syllable against jamo", cn(BMP, utf16(u"\uD55C")), cn(BMP, utf16(u"\u1112\u1161\u11AB")), X509_VALUE},
        {"compatibility jamo", cn(UTF8, "\xE3\x84\xB1"), cn(BMP, utf16(u"\u1100")), X509_VALUE},
        {"U+FDFA grows eighteen-fold", cn(BMP, utf16(u"\uFDFA")),
         cn(UTF8, "\xD8\xB5\xD9\x84\xD9\x89 \xD8\xA7\xD9\x84\xD9\x84\xD9\x87 \xD8\xB9\xD9\x84\xD9\x8A\xD9\x87 "
                  "\xD9\x88\xD8\xB3\xD9\x84\xD9\x85"),
         X509_VALUE},
        {"later case pair folding to an assigned letter", cn(UTF8, "\xE1\xBA\x9E"), cn(UTF8, "ss"), X509_VALUE},
        // Cherokee and Georgian capitals have no folding in Unicode 3.2; later
        // versions fold them to letters 3.2 lacks, which must not leak in.
        {"Cherokee capital against itself", cn(BMP, utf16(u"\u13A0\u13F4")), cn(UTF8, "\xE1\x8E\xA0\xE1\x8F\xB4"),
         X509_VALUE},
        {"later Cherokee small letters fold to the capitals", cn(BMP, utf16(u"\uAB70\u13FC")),
         cn(BMP, utf16(u"\u13A0\u13F4")), X509_VALUE},
        {"Georgian capital against itself", cn(BMP, utf16(u"\u10A0")), cn(UTF8, "\xE1\x82\xA0"), X509_VALUE},
        {"Georgian capital is not its small letter", cn(BMP, utf16(u"\u10A0")), cn(BMP, utf16(u"\u10D0")),
         X509_DONE},
        // B.2 folds U+03F2 and final sigma to sigma; the later capital lunate
        // sigma folds through U+03F2 and must land on sigma too.
        {"capital lunate sigma is sigma", cn(BMP, utf16(u"\u03F9")), cn(BMP, utf16(u"\u03C3")), X509_VALUE},
        {"lunate and final sigma are sigma", cn(BMP, utf16(u"\u03F2\u03C2")), cn(BMP, utf16(u"\u03A3\u03A3")),
         X509_VALUE},
        {"RDNs in another order", name({cOrg, rdn({attr(kCN, UTF8, "x")})}),
         name({rdn({attr(kCN, UTF8, "x")}), cOrg}), X509_DONE},
        // DER order differs: the longer cn value sorts after o on the right.
        {"multi-valued RDN in another DER order", name({rdn({attr(kCN, PRINTABLE, "B"), attr(kO, PRINTABLE, "A")})}),
         name({rdn({attr(kCN, UTF8, "  b  "), attr(kO, UTF8, "a")})}), X509_VALUE},
        {"multi-valued RDN with a different member", name({rdn({attr(kCN, UTF8, "a"), attr(kO, UTF8, "b")})}),
         name({rdn({attr(kCN, UTF8, "a"), attr(kOU, UTF8, "b")})}), X509_DONE},
        {"two values of one type", name({rdn({attr(kOU, UTF8, "y"), attr(kOU, UTF8, "X")})}),
         name({rdn({attr(kOU, UTF8, "Y"), attr(kOU, PRINTABLE, "x")})}), X509_VALUE},
        {"RDN sizes differ", name({rdn({attr(kCN, UTF8, "a"), attr(kO, UTF8, "b")})}),
         name({rdn({attr(kCN, UTF8, "a")})}), X509_DONE},
        {"extra trailing RDN", name({cOrg, rdn({attr(kCN, UTF8, "x")})}), name({cOrg}), X509_DONE},
        {"dc case", name({rdn({attr(kDC, IA5, "Example")})}), name({rdn({attr(kDC, IA5, "example")})}), X509_VALUE},
        {"dc differs", name({rdn({attr(kDC, IA5, "example")})}), name({rdn({attr(kDC, IA5, "exampl")})}), X509_DONE},
        {"emailAddress case", name({rdn({attr(kEmail, IA5, "A@B.example")})}),
         name({rdn({attr(kEmail, IA5, "a@b.EXAMPLE")})}), X509_VALUE},
        {"other types compare bytes and tags", name({rdn({attr("55 04 2E", IA5, "q")})}),
         name({rdn({attr("55 04 2E", IA5, "q")})}), X509_VALUE},
        {"IA5String cn is not a DirectoryString", cn(IA5, "a"), cn(UTF8, "a"), X509_DONE},
        {"IA5String case matters outside dc and email", cn(IA5, "a"), cn(IA5, "A"), X509_DONE},
        {"empty names", unhex("30 00"), unhex("30 00"), X509_VALUE},
        {"empty against one RDN", unhex("30 00"), cn(UTF8, "a"), X509_DONE},
    };
}

TEST(X509Name, EqualAnswersTable)
{
    for (const Pair &p : pairs()) {
        EXPECT_STREQ(resultName(equal(p.left, p.right)), resultName(p.equal)) << p.what;
        EXPECT_STREQ(resultName(equal(p.right, p.left)), resultName(p.equal)) << p.what << " (swapped)";
        if (tuzGetError()) {
            ADD_FAILURE() << p.what << ": " << tuzErrorMessage(tuzGetError());
            tuzClearError();
        }
    }
}

TEST(X509Name, WithinComparesTheBaseRdnsOnly)
{
    const Bytes us = rdn({attr(kC, PRINTABLE, "US")}), org = rdn({attr(kO, UTF8, "Org")}),
                leaf = rdn({attr(kCN, UTF8, "leaf")});
    struct Case {
        const char *what;
        Bytes name, base;
        xx509result want;
    } cases[] = {
        {"longer name under its prefix", name({us, org, leaf}), name({us, org}), X509_VALUE},
        {"same name", name({us, org}), name({us, rdn({attr(kO, PRINTABLE, "ORG")})}), X509_VALUE},
        {"shorter name is not under a longer base", name({us}), name({us, org}), X509_DONE},
        {"different prefix", name({org, us}), name({us}), X509_DONE},
        {"empty base holds every name", name({us, org}), unhex("30 00"), X509_VALUE},
        {"empty name under an empty base", unhex("30 00"), unhex("30 00"), X509_VALUE},
    };
    for (const Case &k : cases)
        EXPECT_STREQ(resultName(within(k.name, k.base)), resultName(k.want)) << k.what;
    EXPECT_EQ(tuzGetError(), nullptr);
}

struct Bad {
    const char *what;
    Bytes value; // the bad name; compared against a different, valid one
    xerrkind kind;
    const char *message;
};

std::vector<Bad> badNames()
{
    const char *kInvalidUtf8 = "DirectoryString contains invalid UTF-8";
    return {
        {"overlong UTF-8", cn(UTF8, "\xC0\xAF"), XERR_PROTOCOL, kInvalidUtf8},
        {"UTF-8 surrogate", cn(UTF8, "\xED\xA0\x80"), XERR_PROTOCOL, kInvalidUtf8},
        {"UTF-8 above U+10FFFF", cn(UTF8, "\xF4\x90\x80\x80"), XERR_PROTOCOL, kInvalidUtf8},
        {"truncated UTF-8", cn(UTF8, "ab\xE2\x82"), XERR_PROTOCOL, kInvalidUtf8},
        {"PrintableString with underscore", cn(PRINTABLE, "a_b"), XERR_PROTOCOL,
         "DirectoryString contains an invalid PrintableString character"},
        {"non-ASCII TeletexString", cn(TELETEX, "caf\xE9"), XERR_UNSUPPORTED,
         "non-ASCII TeletexString mapping is implementation-defined"},
        {"odd BMPString", cn(BMP, unhex("00 41 00")), XERR_PROTOCOL, "BMPString has an incomplete code unit"},
        {"BMPString surrogate", cn(BMP, unhex("D8 00 DC 00")), XERR_PROTOCOL, "BMPString contains a surrogate"},
        {"UniversalString of six octets", cn(UNIVERSAL, unhex("00 00 00 41 00 00")), XERR_PROTOCOL,
         "UniversalString has an incomplete code unit"},
        {"UniversalString above U+10FFFF", cn(UNIVERSAL, unhex("00 11 00 00")), XERR_PROTOCOL,
         "UniversalString contains an invalid Unicode scalar"},
        {"empty DirectoryString", cn(UTF8, ""), XERR_PROTOCOL, "DirectoryString must not be empty"},
        {"private use", cn(UTF8, "\xEE\x80\x80"), XERR_PROTOCOL, "DirectoryString contains a prohibited Unicode code point"},
        {"unassigned in Unicode 3.2", cn(UTF8, "\xCD\xB8"), XERR_PROTOCOL,
         "DirectoryString contains a prohibited Unicode code point"},
        {"later letter folding to a later letter", cn(UTF8, "\xE2\xB0\xAF"), XERR_PROTOCOL,
         "DirectoryString contains a prohibited Unicode code point"},
        {"U+FFFD", cn(BMP, unhex("FF FD")), XERR_PROTOCOL, "DirectoryString contains a prohibited Unicode code point"},
        {"dc as UTF8String", name({rdn({attr(kDC, UTF8, "example")})}), XERR_PROTOCOL,
         "caseIgnoreIA5Match attribute is not IA5String"},
        {"dc with underscore", name({rdn({attr(kDC, IA5, "exa_mple")})}), XERR_PROTOCOL,
         "domainComponent is not one RFC 4519 label"},
        {"dc with a leading hyphen", name({rdn({attr(kDC, IA5, "-a")})}), XERR_PROTOCOL,
         "domainComponent is not one RFC 4519 label"},
        {"dc of 64 octets", name({rdn({attr(kDC, IA5, Bytes(64, 'a'))})}), XERR_PROTOCOL,
         "domainComponent label length is invalid"},
        {"empty dc", name({rdn({attr(kDC, IA5, "")})}), XERR_PROTOCOL, "domainComponent label length is invalid"},
        {"emailAddress of 256 octets", name({rdn({attr(kEmail, IA5, Bytes(256, 'a'))})}), XERR_PROTOCOL,
         "emailAddress length is invalid"},
        {"non-ASCII emailAddress", name({rdn({attr(kEmail, IA5, "\xC3\xA9@x")})}), XERR_PROTOCOL,
         "IA5String contains a non-ASCII octet"},
    };
}

TEST(X509Name, MalformedValuesAreErrorsEvenWhenNamesDiffer)
{
    const Bytes other = name({rdn({attr(kC, PRINTABLE, "US")}), rdn({attr(kCN, UTF8, "z")})});
    for (const Bad &b : badNames()) {
        // Same shape (the value is prepared while matching), another shape (the validation pass finds it),
        // and on either side.
        for (const Bytes &against : {b.value, other}) {
            for (int swap = 0; swap < 2; ++swap) {
                std::string where = std::string(b.what) + (against == other ? " / other" : " / itself") +
                                    (swap ? " / right" : " / left");
                xx509result r = swap ? equal(against, b.value) : equal(b.value, against);
                ASSERT_EQ(r, X509_ERROR) << where;
                expectFailure({b.kind, kDomain, 6, kCompare, b.message, -2}, where);
                r = swap ? within(against, b.value) : within(b.value, against);
                ASSERT_EQ(r, X509_ERROR) << where;
                tuzClearError();
            }
        }
    }
    // The offset is the value's tag inside the Name that holds it.
    Bytes bad = cn(UTF8, "\xC0\xAF");
    EXPECT_EQ(equal(other, bad), X509_ERROR);
    expectFailure({XERR_PROTOCOL, kDomain, 6, kCompare, nullptr, (long long)(bad.size() - 4)});
}

TEST(X509Name, SeventeenAttributesAndLongValuesSpillToTheHeap)
{
    std::vector<Bytes> left, right;
    for (int i = 0; i < 17; ++i) {
        std::string v = "value " + std::to_string(i);
        left.push_back(rdn({attr(kOU, UTF8, v + " \xC3\xA9" + std::string(80, 'x'))}));
        right.push_back(rdn({attr(kOU, BMP, utf16(u"VALUE ") + utf16(std::u16string(v.begin() + 6, v.end())) +
                                                  utf16(u"  E\u0301") + utf16(std::u16string(80, u'X')))}));
    }
    EXPECT_EQ(equal(name(left), name(right)), X509_VALUE);
    right.back() = rdn({attr(kOU, UTF8, "other")});
    EXPECT_EQ(equal(name(left), name(right)), X509_DONE);
    EXPECT_EQ(within(name(left), name(std::vector<Bytes>(right.begin(), right.end() - 1))), X509_VALUE);
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(X509Name, AllocationFailuresEndTheComparisonAndLeakNothing)
{
    std::vector<Bytes> left, right;
    for (int i = 0; i < 20; ++i) {
        left.push_back(rdn({attr(kOU, BMP, utf16(u"\uFDFA\uFDFA\uFDFA\uFDFA") + utf16(std::u16string(i, u'a')))}));
        right.push_back(rdn({attr(kOU, UTF8, Bytes(i == 19 ? "x" : "") + std::string(i, 'A') + "\xEF\xB7\xBA")}));
    }
    const Bytes a = name(left), b = name(right);
    xmemdebugsnapshot before, after;
    tuzMemDebugSnapshot(&before);
    int failures = 0;
    for (uint64_t n = 0;; ++n) {
        tuzMemDebugFailAfter(n);
        xx509result r = equal(a, b);
        bool triggered = tuzMemDebugFailTriggered();
        tuzMemDebugFailClear();
        if (!triggered) {
            EXPECT_EQ(r, X509_DONE);
            break;
        }
        ASSERT_EQ(r, X509_ERROR) << n;
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(tuzErrorKind(e), XERR_MEMORY);
        EXPECT_EQ(tuzErrorCode(e), 6);
        std::string message = tuzErrorMessage(e);
        EXPECT_TRUE(message == "X.509 Name attribute allocation failed" ||
                    message == "X.509 Name preparation allocation failed")
            << message;
        EXPECT_NE(tuzErrorCause(e), nullptr);
        tuzClearError();
        ++failures;
    }
    EXPECT_GE(failures, 3); // both attribute arrays and at least one value buffer
    tuzMemDebugSnapshot(&after);
    EXPECT_EQ(after.LiveCount, before.LiveCount);
}

TEST(X509Name, AsciiNamesCompareWithoutAllocating)
{
    std::vector<Bytes> rdns;
    for (const char *v : {"US", "Example Org", "Unit", "Some City"})
        rdns.push_back(rdn({attr(kOU, PRINTABLE, v)}));
    rdns.push_back(rdn({attr(kCN, UTF8, "a rather long common name of more than sixty-four characters, all ASCII")}));
    Bytes a = name(rdns);
    Bytes b = a;
    b[b.size() - 3] ^= 0x20; // other case: still equal
    Exact x(a), y(b);
    xmemdebugsnapshot before, after;
    tuzMemDebugSnapshot(&before);
    EXPECT_EQ(tuzX509NameEqual(view(x), view(y)), X509_VALUE);
    EXPECT_EQ(tuzX509NameWithin(view(x), view(y)), X509_VALUE);
    tuzMemDebugSnapshot(&after);
    EXPECT_EQ(after.AllocCount, before.AllocCount);
}

TEST(X509Name, GrowthArithmeticRefusesOverflow)
{
    size_t out = 0;
    EXPECT_TRUE(tuz::x509::growCapacity(64, 65, 4, &out));
    EXPECT_EQ(out, 128u);
    EXPECT_TRUE(tuz::x509::growCapacity(16, 1000, 96, &out));
    EXPECT_EQ(out, 1024u);
    EXPECT_FALSE(tuz::x509::growCapacity(64, SIZE_MAX, 4, &out));
    EXPECT_FALSE(tuz::x509::growCapacity(64, SIZE_MAX / 4 + 1, 4, &out));
    EXPECT_TRUE(tuz::x509::growCapacity(size_t(1) << 62, (size_t(1) << 62) + 1, 1, &out));
    EXPECT_FALSE(tuz::x509::growCapacity(size_t(1) << 62, (size_t(1) << 63) + 1, 1, &out));
}

TEST(X509Name, TablesHoldTheUnicode32DataAndTheLaterCasePairs)
{
    using namespace tuz::x509;
    auto fold = [](uint32_t c) {
        Expansion e = lookup(tables::prepareTables().fold, c);
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < e.count; ++i)
            out.push_back(e[i]);
        return out;
    };
    EXPECT_EQ(fold(0x41), std::vector<uint32_t>{0x61});
    EXPECT_EQ(fold(0xB5), std::vector<uint32_t>{0x3BC});
    EXPECT_EQ(fold(0x1D400), std::vector<uint32_t>{0x61});
    EXPECT_EQ(fold(0x2103), (std::vector<uint32_t>{0xB0, 0x63}));
    EXPECT_EQ(fold(0x20A8), (std::vector<uint32_t>{0x72, 0x73}));
    EXPECT_EQ(fold(0x1E921), std::vector<uint32_t>{0x1E943});
    EXPECT_EQ(fold(0x2C2F), std::vector<uint32_t>{0x2C5F});
    EXPECT_EQ(fold(0xA7C0), std::vector<uint32_t>{0xA7C1});
    EXPECT_EQ(fold(0x10570), std::vector<uint32_t>{0x10597});
    EXPECT_TRUE(fold(0x1C89).empty()); // Unicode 16
    EXPECT_TRUE(fold(0x13A0).empty());   // no folding in Unicode 3.2
    EXPECT_TRUE(fold(0x10A0).empty());
    EXPECT_TRUE(fold(0x2132).empty());
    EXPECT_EQ(fold(0xAB70), std::vector<uint32_t>{0x13A0});
    EXPECT_EQ(fold(0x13F8), std::vector<uint32_t>{0x13F0});
    EXPECT_EQ(fold(0x3F2), std::vector<uint32_t>{0x3C3});
    EXPECT_EQ(fold(0x3F9), std::vector<uint32_t>{0x3C3});
    EXPECT_EQ(fold(0x37A), (std::vector<uint32_t>{0x20, 0x3B9}));
    EXPECT_EQ(lookup(tables::prepareTables().decomposition, 0xFDFA).count, 18u);
    EXPECT_EQ(lookup(tables::prepareTables().decomposition, 0x3250).count, 0u);
    EXPECT_EQ(lookup(tables::prepareTables().decomposition, 0x1F200).count, 0u);
    EXPECT_EQ(compose(0x3C, 0x338), 0x226Eu);
    EXPECT_EQ(compose(0x41, 0x30A), 0xC5u);
    EXPECT_EQ(compose(0x41, 0x41), 0u);
    EXPECT_EQ(combiningClass(0x301), 230);
    EXPECT_EQ(combiningClass(0x41), 0);
    EXPECT_TRUE(inRanges(tables::prepareTables().combiningMarks, 0x1D1AD));
    EXPECT_FALSE(inRanges(tables::prepareTables().combiningMarks, 0x350));
    EXPECT_TRUE(inRanges(tables::prepareTables().prohibited, 0xFFFD));
    EXPECT_TRUE(inRanges(tables::prepareTables().prohibited, 0x10FFFF));
    EXPECT_FALSE(inRanges(tables::prepareTables().prohibited, 0x41));
    EXPECT_EQ(tables::prepareTables().fold.count, 2023u);
    EXPECT_EQ(tables::prepareTables().decomposition.count, 5143u);
    EXPECT_EQ(tables::prepareTables().combiningClass.count, 327u);
    EXPECT_EQ(tables::prepareTables().composition.count, 917u);
    EXPECT_EQ(tables::prepareTables().prohibited.count, 387u);
    EXPECT_EQ(tables::prepareTables().combiningMarks.count, 112u);
}

TEST(X509Name, GeneratedTablesMatchTheirScript)
{
    std::string out = std::string(NUVO_BINARY_DIR) + "/x509_prepare_tables.cpp";
    std::string cmd = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/make_x509_tables.py " + out +
                      " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_TRUE(readFile(out) == readFile(std::string(NUVO_SOURCE_DIR) + "/lib/tuz/src/x509/x509_prepare_tables.cpp"))
        << "regenerate with scripts/make_x509_tables.py";
}

// ---- the python model --------------------------------------------------------------

std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos)
            return out;
        start = tab + 1;
    }
}

TEST(X509Name, PreparationMatchesThePythonModel)
{
    std::string path = dataDir() + "/name_cases.txt.gz";
    gzFile f = gzopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    std::string text;
    char buf[1 << 16];
    for (int n; (n = gzread(f, buf, sizeof buf)) > 0;)
        text.append(buf, (size_t)n);
    gzclose(f);
    size_t count = 0, mismatches = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        std::vector<std::string> fields = split(text.substr(start, end - start));
        start = end + 1;
        ASSERT_GE(fields.size(), 5u);
        Bytes left = cn((uint8_t)std::stoi(fields[0]), unhex(fields[1]));
        Bytes right = cn((uint8_t)std::stoi(fields[2]), unhex(fields[3]));
        xx509result r = equal(left, right);
        std::string got = resultName(r);
        if (r == X509_ERROR) {
            const xerror *e = tuzGetError();
            got += "\t" + std::to_string(tuzErrorKind(e)) + "\t" + tuzErrorMessage(e);
            tuzClearError();
        }
        std::string want = fields[4];
        for (size_t i = 5; i < fields.size(); ++i)
            want += "\t" + fields[i];
        if (got != want && ++mismatches <= 20)
            ADD_FAILURE() << fields[0] << " " << fields[1] << " / " << fields[2] << " " << fields[3] << ": got " << got
                          << ", model " << want;
        ++count;
    }
    EXPECT_EQ(count, 100000u);
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
