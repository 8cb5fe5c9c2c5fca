// DER reader, validator, typed readers, writers and OID text: the canonical
// rules as tables of encodings with their exact errors and offsets, the
// cursor's promise to stay put on DONE and ERROR, lengths that would wrap,
// every truncation of valid encodings in exact-size heap blocks, and writer
// output read back through the reader.
#include <tuz/asn1.h>
#include <tuz/error.h>
#include <tuz/memory.h>

#include "tuz/asn1/der_test_util.h"
#include "tuz/expect_error.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <list>
#include <random>
#include <string>
#include <vector>

using namespace dertest;

namespace {

constexpr const char *kDomain = "tuz.asn1";

xbytesview view(const Bytes &b) { return xbytesview{reinterpret_cast<const uint8_t *>(b.data()), b.size()}; }

Bytes nested(int levels)
{
    Bytes v;
    for (int i = 0; i < levels; ++i)
        v = seq(v);
    return v;
}

struct ParseCase {
    const char *name;
    Bytes input;
    xerrkind kind; // XERR_NONE: valid
    int32_t code;
    const char *message;
    long long offset;
};

// One item (and, for the validator, everything nested in it).
std::vector<ParseCase> itemCases()
{
    const xerrkind P = XERR_PROTOCOL, R = XERR_RANGE, OK = XERR_NONE;
    return {
        {"redundant zero", unhex("30 82 00 05 05 00 05 00 05"), P, 2, "DER length contains a redundant leading zero", 2},
        {"long form below 128", unhex("30 81 05 05 00 05 00 05"), P, 2, "DER long-form length is not minimal", 1},
        {"indefinite", unhex("30 80 05 00 00 00"), P, 2, "DER length is indefinite, oversized or truncated", 1},
        {"nine length octets", unhex("04 89 01 00 00 00 00 00 00 00 00"), P, 2,
         "DER length is indefinite, oversized or truncated", 1},
        {"length octets truncated", unhex("04 84 01 00 00"), P, 2, "DER length is indefinite, oversized or truncated", 1},
        {"no length", unhex("30"), P, 2, "DER value is truncated before its length", 1},
        {"content past end", unhex("04 05 00"), P, 2, "DER content extends beyond the input", 2},
        {"length 2^64-1", unhex("04 88 FF FF FF FF FF FF FF FF 00"), P, 2, "DER content extends beyond the input", 10},
        {"length 2^63", unhex("04 88 80 00 00 00 00 00 00 00 00"), P, 2, "DER content extends beyond the input", 10},
        {"two-octet length", tlv(0x04, Bytes(300, 'a')), OK, 0, nullptr, 0},
        {"high tag truncated", unhex("1F"), P, 1, "high ASN.1 tag number is truncated", 1},
        {"high tag truncated later", unhex("9F 81"), P, 1, "high ASN.1 tag number is truncated", 2},
        {"high tag leading zero group", unhex("1F 80 01 00"), P, 1, "high ASN.1 tag number is not minimally encoded", 1},
        {"high tag above 32 bits", unhex("1F 90 80 80 80 00 00"), R, 1, "ASN.1 tag number exceeds 32 bits", 5},
        {"high tag 2^32-1", unhex("DF 8F FF FF FF 7F 00"), OK, 0, nullptr, 0},
        {"high form of 30", unhex("1F 1E 00"), P, 1, "high ASN.1 tag form encodes a low tag number", 0},
        {"high form of 31", unhex("1F 1F 00"), OK, 0, nullptr, 0},
        {"reserved 0", unhex("00 00"), P, 1, "reserved ASN.1 universal tag is not valid DER", 0},
        {"reserved 15", unhex("0F 00"), P, 1, "reserved ASN.1 universal tag is not valid DER", 0},
        {"primitive sequence", unhex("10 00"), P, 1, "DER sequence and set values must be constructed", 0},
        {"primitive set", unhex("11 00"), P, 1, "DER sequence and set values must be constructed", 0},
        {"constructed octets", unhex("24 00"), P, 1, "DER primitive value uses a constructed encoding", 0},
        {"constructed utf8", unhex("2C 00"), P, 1, "DER primitive value uses a constructed encoding", 0},
        {"constructed bmp", unhex("3E 00"), P, 1, "DER primitive value uses a constructed encoding", 0},
        {"constructed external", unhex("28 00"), OK, 0, nullptr, 0},
        {"constructed embedded pdv", unhex("2B 00"), OK, 0, nullptr, 0},
        {"boolean 01", unhex("01 01 01"), P, 3, "DER boolean must contain exactly 00 or FF", 0},
        {"boolean empty", unhex("01 00"), P, 3, "DER boolean must contain exactly 00 or FF", 0},
        {"boolean two octets", unhex("01 02 FF FF"), P, 3, "DER boolean must contain exactly 00 or FF", 0},
        {"boolean FF", unhex("01 01 FF"), OK, 0, nullptr, 0},
        {"integer empty", unhex("02 00"), P, 3, "DER integer is empty or not minimally encoded", 0},
        {"integer 00 7F", unhex("02 02 00 7F"), P, 3, "DER integer is empty or not minimally encoded", 0},
        {"integer FF 80", unhex("02 02 FF 80"), P, 3, "DER integer is empty or not minimally encoded", 0},
        {"integer 00 80", unhex("02 02 00 80"), OK, 0, nullptr, 0},
        {"integer FF 7F", unhex("02 02 FF 7F"), OK, 0, nullptr, 0},
        {"enumerated 00 01", unhex("0A 02 00 01"), P, 3, "DER integer is empty or not minimally encoded", 0},
        {"bit string empty", unhex("03 00"), P, 3, "DER bit string is missing the unused-bit count", 0},
        {"bit string 03 01 00", unhex("03 01 00"), OK, 0, nullptr, 0},
        {"bit string count without octet", unhex("03 01 01"), P, 3, "DER bit string has invalid or nonzero unused bits", 0},
        {"bit string count 8", unhex("03 02 08 00"), P, 3, "DER bit string has invalid or nonzero unused bits", 0},
        {"bit string nonzero unused", unhex("03 02 01 01"), P, 3, "DER bit string has invalid or nonzero unused bits", 0},
        {"bit string 7 unused", unhex("03 02 07 80"), OK, 0, nullptr, 0},
        {"null with content", unhex("05 01 00"), P, 3, "DER null value must be empty", 0},
        {"null", unhex("05 00"), OK, 0, nullptr, 0},
        {"oid empty", unhex("06 00"), P, 3, "DER object identifier is empty, truncated or nonminimal", 0},
        {"oid leading 80", unhex("06 02 80 01"), P, 3, "DER object identifier is empty, truncated or nonminimal", 0},
        {"oid later 80", unhex("06 03 2A 80 01"), P, 3, "DER object identifier is empty, truncated or nonminimal", 0},
        {"oid truncated", unhex("06 01 81"), P, 3, "DER object identifier is empty, truncated or nonminimal", 0},
        {"relative oid truncated", unhex("0D 01 81"), P, 3, "DER object identifier is empty, truncated or nonminimal", 0},
        {"context primitive untouched", unhex("80 01 01"), OK, 0, nullptr, 0},
        {"string without rule", unhex("13 02 41 42"), OK, 0, nullptr, 0},
    };
}

// Whole-input rules, offsets counted from the start of the input.
std::vector<ParseCase> validateCases()
{
    const xerrkind P = XERR_PROTOCOL, R = XERR_RANGE, OK = XERR_NONE;
    return {
        {"two nulls", unhex("05 00 05 00"), P, 6, "input must contain exactly one DER value", 4},
        {"trailing garbage byte", unhex("05 00 FF"), P, 6, "input must contain exactly one DER value", 3},
        {"64 levels", nested(64), OK, 0, nullptr, 0},
        {"65 levels", nested(65), R, 8, "DER nesting exceeds 64 levels", 129},
        {"set out of order", unhex("31 06 02 01 02 02 01 01"), P, 7, "DER set elements are not in canonical order", 5},
        {"set in order", unhex("31 06 02 01 01 02 01 02"), OK, 0, nullptr, 0},
        {"set equal elements", unhex("31 06 02 01 01 02 01 01"), OK, 0, nullptr, 0},
        {"set shorter first", unhex("31 07 04 01 41 04 02 41 41"), OK, 0, nullptr, 0},
        {"set longer first", unhex("31 07 04 02 41 41 04 01 41"), P, 7, "DER set elements are not in canonical order", 6},
        {"context set not ordered", unhex("A1 06 02 01 02 02 01 01"), OK, 0, nullptr, 0},
        {"set inside sequence", unhex("30 0A 05 00 31 06 02 01 02 02 01 01"), P, 7,
         "DER set elements are not in canonical order", 9},
        {"child runs past parent", unhex("30 03 02 02 00 01"), P, 2, "DER content extends beyond the input", 4},
        {"nested content rule", unhex("30 05 30 03 01 01 01"), P, 3, "DER boolean must contain exactly 00 or FF", 4},
        {"nested missing length", unhex("30 01 05"), P, 2, "DER value is truncated before its length", 3},
        {"application constructed", unhex("61 03 02 01 00"), OK, 0, nullptr, 0},
    };
}

void checkParse(const ParseCase &c, bool ok, const char *operation)
{
    if (c.kind == XERR_NONE) {
        EXPECT_TRUE(ok) << c.name << ": " << tuzErrorMessage(tuzGetError());
        tuzClearError();
        return;
    }
    EXPECT_FALSE(ok) << c.name;
    expectFailure({c.kind, kDomain, c.code, operation, c.message, c.offset}, c.name);
}

TEST(DerParse, ItemRulesThroughValidatorAndCursor)
{
    for (const ParseCase &c : itemCases()) {
        Exact input(c.input);
        checkParse(c, tuzDerValidate(input.data(), input.size()), "der-validate");

        xdercursor cursor;
        ASSERT_TRUE(tuzDerInit(&cursor, input.data(), input.size()));
        xdervalue value;
        std::memset(&value, 0xAB, sizeof value);
        xdervalue untouched = value;
        checkParse(c, tuzDerPeek(&cursor, &value) == XDER_VALUE, "der-peek");
        EXPECT_EQ(cursor.Offset, 0u) << c.name;
        std::memset(&value, 0xAB, sizeof value);
        xderresult r = tuzDerRead(&cursor, &value);
        checkParse(c, r == XDER_VALUE, "der-read");
        if (c.kind != XERR_NONE) {
            EXPECT_EQ(r, XDER_ERROR) << c.name;
            EXPECT_EQ(cursor.Offset, 0u) << c.name;
            EXPECT_EQ(std::memcmp(&value, &untouched, sizeof value), 0) << c.name;
        } else {
            EXPECT_EQ(cursor.Offset, c.input.size()) << c.name;
        }
    }
}

TEST(DerParse, WholeInputRules)
{
    for (const ParseCase &c : validateCases()) {
        Exact input(c.input);
        checkParse(c, tuzDerValidate(input.data(), input.size()), "der-validate");
    }
}

TEST(DerParse, ValueViewsAndHighTags)
{
    struct Case {
        const char *hex;
        xasn1class cls;
        uint32_t number;
        bool constructed;
        size_t header, content;
    };
    const Case cases[] = {
        {"1F 1F 00", XASN1_UNIVERSAL, 31, false, 3, 0},
        {"BF 81 00 02 05 00", XASN1_CONTEXT, 128, true, 4, 2},
        {"DF 8F FF FF FF 7F 01 00", XASN1_PRIVATE, 0xFFFFFFFFu, false, 7, 1},
        {"61 00", XASN1_APPLICATION, 1, true, 2, 0},
        {"04 81 80", XASN1_UNIVERSAL, 4, false, 3, 128},
    };
    for (const Case &c : cases) {
        Bytes in = unhex(c.hex);
        if (c.content == 128)
            in += Bytes(128, 'x');
        xdercursor cursor;
        xdervalue v;
        ASSERT_TRUE(tuzDerInit(&cursor, in.data(), in.size()));
        ASSERT_EQ(tuzDerRead(&cursor, &v), XDER_VALUE) << c.hex;
        EXPECT_EQ(v.Tag.Class, c.cls) << c.hex;
        EXPECT_EQ(v.Tag.Number, c.number) << c.hex;
        EXPECT_EQ(v.Tag.Constructed, c.constructed) << c.hex;
        EXPECT_EQ(v.HeaderSize, c.header) << c.hex;
        EXPECT_EQ(v.Value.Size, c.content) << c.hex;
        EXPECT_EQ(v.Value.Data, reinterpret_cast<const uint8_t *>(in.data()) + c.header) << c.hex;
        EXPECT_EQ(v.Raw.Data, reinterpret_cast<const uint8_t *>(in.data())) << c.hex;
        EXPECT_EQ(v.Raw.Size, in.size()) << c.hex;
        EXPECT_TRUE(tuzDerIs(&v, c.cls, c.number, c.constructed));
        EXPECT_FALSE(tuzDerIs(&v, c.cls, c.number, !c.constructed));
        EXPECT_EQ(tuzDerRead(&cursor, &v), XDER_DONE);
        EXPECT_EQ(tuzGetError(), nullptr);
    }
}

// Every proper prefix of a valid encoding fails cleanly; an exact-size block
// lets AddressSanitizer catch any read past the end.
TEST(DerParse, EveryTruncationFailsWithinBounds)
{
    Bytes sample = seq(unhex("A0 03 02 01 02") + unhex("02 09 00 FF FF FF FF FF FF FF FF") +
                       set(unhex("02 01 01 02 01 02")) + unhex("9F 81 00 01 00") + tlv(0x04, Bytes(200, 'z')));
    ASSERT_TRUE(tuzDerValidate(sample.data(), sample.size()));
    for (size_t n = 1; n < sample.size(); ++n) {
        Exact prefix(sample.substr(0, n));
        EXPECT_FALSE(tuzDerValidate(prefix.data(), prefix.size())) << n;
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(tuzErrorDomain(e), kDomain);
        tuzClearError();
        xdercursor cursor;
        xdervalue v;
        ASSERT_TRUE(tuzDerInit(&cursor, prefix.data(), prefix.size()));
        EXPECT_EQ(tuzDerRead(&cursor, &v), XDER_ERROR) << n;
        tuzClearError();
    }
}

TEST(DerCursor, ReadPeekExpectEnter)
{
    Bytes in = seq(unhex("02 01 05 A0 03 01 01 FF"));
    xdercursor top, child, inner;
    xdervalue v, peeked;
    ASSERT_TRUE(tuzDerInit(&top, in.data(), in.size()));
    EXPECT_EQ(tuzDerRemaining(&top), in.size());
    ASSERT_EQ(tuzDerPeek(&top, &peeked), XDER_VALUE);
    EXPECT_EQ(top.Offset, 0u);
    ASSERT_TRUE(tuzDerExpect(&top, XASN1_UNIVERSAL, XASN1_SEQUENCE, true, &v));
    EXPECT_TRUE(tuzDerDone(&top));
    EXPECT_EQ(tuzDerRemaining(&top), 0u);
    EXPECT_EQ(v.Raw.Data, peeked.Raw.Data);
    EXPECT_EQ(v.Raw.Size, peeked.Raw.Size);
    ASSERT_TRUE(tuzDerEnter(&v, &child));
    EXPECT_EQ(child.Offset, 0u);
    EXPECT_EQ(child.Size, 8u);

    // A mismatch leaves the cursor where it was, with the item's offset.
    EXPECT_FALSE(tuzDerExpect(&child, XASN1_UNIVERSAL, XASN1_BOOLEAN, false, &v));
    expectFailure({XERR_TYPE, kDomain, 4, "der-expect", "DER value has an unexpected tag", 0});
    EXPECT_EQ(child.Offset, 0u);
    EXPECT_FALSE(tuzDerExpect(&child, XASN1_UNIVERSAL, XASN1_INTEGER, true, &v));
    expectFailure({XERR_TYPE, kDomain, 4, "der-expect", "DER value has an unexpected tag", 0});
    ASSERT_TRUE(tuzDerExpect(&child, XASN1_UNIVERSAL, XASN1_INTEGER, false, &v));
    ASSERT_TRUE(tuzDerExpect(&child, XASN1_CONTEXT, 0, true, &v));

    // A primitive value cannot be entered; the context value can.
    xdervalue integer;
    xdercursor integerCursor;
    ASSERT_TRUE(tuzDerInit(&integerCursor, in.data() + 2, 3));
    ASSERT_EQ(tuzDerRead(&integerCursor, &integer), XDER_VALUE);
    EXPECT_FALSE(tuzDerEnter(&integer, &inner));
    expectFailure({XERR_TYPE, kDomain, 4, "der-enter", "cannot enter a primitive DER value", -1});
    ASSERT_TRUE(tuzDerEnter(&v, &inner));
    ASSERT_TRUE(tuzDerExpect(&inner, XASN1_UNIVERSAL, XASN1_BOOLEAN, false, &v));

    // At the end: DONE without an error, and Expect reports the missing value at the cursor's offset.
    EXPECT_EQ(tuzDerRead(&child, &v), XDER_DONE);
    EXPECT_EQ(tuzDerPeek(&child, &v), XDER_DONE);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(tuzDerExpect(&child, XASN1_UNIVERSAL, XASN1_NULL, false, &v));
    expectFailure({XERR_PROTOCOL, kDomain, 5, "der-expect", "required DER value is missing", 8});

    // Copies advance independently.
    xdercursor copy = top;
    copy.Offset = 0;
    ASSERT_EQ(tuzDerRead(&copy, &v), XDER_VALUE);
    EXPECT_EQ(top.Offset, in.size());
}

TEST(DerCursor, ChildOffsetsCountFromTheParentContent)
{
    // The content of the outer SEQUENCE holds a bad boolean at its offset 2.
    Bytes in = unhex("30 05 05 00 01 01 01");
    xdercursor top, child;
    xdervalue v;
    ASSERT_TRUE(tuzDerInit(&top, in.data(), in.size()));
    ASSERT_EQ(tuzDerRead(&top, &v), XDER_VALUE);
    ASSERT_TRUE(tuzDerEnter(&v, &child));
    ASSERT_EQ(tuzDerRead(&child, &v), XDER_VALUE);
    EXPECT_EQ(tuzDerRead(&child, &v), XDER_ERROR);
    expectFailure({XERR_PROTOCOL, kDomain, 3, "der-read", "DER boolean must contain exactly 00 or FF", 2});
    EXPECT_EQ(child.Offset, 2u);
    // A failing Expect parses with the peek tag.
    EXPECT_FALSE(tuzDerExpect(&child, XASN1_UNIVERSAL, XASN1_BOOLEAN, false, &v));
    expectFailure({XERR_PROTOCOL, kDomain, 3, "der-peek", "DER boolean must contain exactly 00 or FF", 2});
}

TEST(DerCursor, ArgumentsAndInvalidCursors)
{
    uint8_t byte = 5;
    xdercursor c;
    xdervalue v;
    EXPECT_FALSE(tuzDerInit(nullptr, &byte, 1));
    expectArgument();
    EXPECT_FALSE(tuzDerInit(&c, nullptr, 1));
    expectArgument();
    ASSERT_TRUE(tuzDerInit(&c, nullptr, 0));
    EXPECT_EQ(tuzDerRead(&c, &v), XDER_DONE);
    EXPECT_TRUE(tuzDerDone(&c));

    xdercursor bad{&byte, 1, 2};
    EXPECT_EQ(tuzDerRead(&bad, &v), XDER_ERROR);
    expectArgument();
    EXPECT_EQ(tuzDerPeek(&bad, &v), XDER_ERROR);
    expectArgument();
    EXPECT_FALSE(tuzDerDone(&bad));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzDerRemaining(&bad), 0u);
    expectArgument();
    EXPECT_EQ(tuzDerRead(&c, nullptr), XDER_ERROR);
    expectArgument();
    EXPECT_FALSE(tuzDerExpect(&c, (xasn1class)4, 1, false, &v));
    expectArgument();
    EXPECT_FALSE(tuzDerExpect(nullptr, XASN1_UNIVERSAL, 1, false, &v));
    expectArgument();
    EXPECT_FALSE(tuzDerEnter(nullptr, &c));
    expectArgument();
    EXPECT_FALSE(tuzDerIs(nullptr, XASN1_UNIVERSAL, 1, false));
    EXPECT_FALSE(tuzDerValidate(nullptr, 0));
    expectArgument();
    EXPECT_FALSE(tuzDerValidate(&byte, 0));
    expectArgument();
}

// The first item of the encoding; the bytes stay alive for the whole run.
xdervalue readOne(const std::string &hex)
{
    static std::list<Bytes> keep;
    const Bytes &in = keep.emplace_back(unhex(hex));
    xdercursor c;
    xdervalue v{};
    EXPECT_TRUE(tuzDerInit(&c, in.data(), in.size()));
    EXPECT_EQ(tuzDerRead(&c, &v), XDER_VALUE) << hex;
    return v;
}

TEST(DerTyped, IntegersBooleansAndStrings)
{
    struct IntCase {
        const char *hex;
        bool unsignedOk;
        const char *magnitude;
        bool u64Ok;
        uint64_t u64;
        bool i64Ok;
        int64_t i64;
    };
    const IntCase cases[] = {
        {"02 01 00", true, "00", true, 0, true, 0},
        {"02 01 7F", true, "7F", true, 127, true, 127},
        {"02 02 00 80", true, "80", true, 128, true, 128},
        {"02 01 80", false, "", false, 0, true, -128},
        {"02 02 FF 7F", false, "", false, 0, true, -129},
        {"02 09 00 FF FF FF FF FF FF FF FF", true, "FF FF FF FF FF FF FF FF", true, UINT64_MAX, false, 0},
        {"02 08 7F FF FF FF FF FF FF FF", true, "7F FF FF FF FF FF FF FF", true, INT64_MAX, true, INT64_MAX},
        {"02 08 80 00 00 00 00 00 00 00", false, "", false, 0, true, INT64_MIN},
        {"02 09 01 00 00 00 00 00 00 00 00", true, "01 00 00 00 00 00 00 00 00", false, 0, false, 0},
    };
    for (const IntCase &c : cases) {
        xdervalue v = readOne(c.hex);
        xbytesview m{};
        uint64_t u = 1234;
        int64_t i = 1234;
        EXPECT_EQ(tuzDerUnsigned(&v, &m), c.unsignedOk) << c.hex;
        if (c.unsignedOk) {
            EXPECT_EQ(tohex(m.Data, m.Size), c.magnitude) << c.hex;
        } else {
            expectFailure({XERR_VALUE, kDomain, 3, "der-unsigned", "DER integer is negative", -1}, c.hex);
        }
        EXPECT_EQ(tuzDerUInt64(&v, &u), c.u64Ok) << c.hex;
        if (c.u64Ok) {
            EXPECT_EQ(u, c.u64) << c.hex;
        } else {
            EXPECT_EQ(u, 1234u);
            expectFailure({c.unsignedOk ? XERR_RANGE : XERR_VALUE, kDomain, c.unsignedOk ? 9 : 3,
                           c.unsignedOk ? "der-uint64" : "der-unsigned", nullptr, -1},
                          c.hex);
        }
        EXPECT_EQ(tuzDerInt64(&v, &i), c.i64Ok) << c.hex;
        if (c.i64Ok) {
            EXPECT_EQ(i, c.i64) << c.hex;
        } else {
            EXPECT_EQ(i, 1234);
            expectFailure({XERR_RANGE, kDomain, 9, "der-int64", "DER integer does not fit in int64", -1}, c.hex);
        }
    }

    bool flag = false;
    xdervalue t = readOne("01 01 FF"), f = readOne("01 01 00");
    ASSERT_TRUE(tuzDerBoolean(&t, &flag));
    EXPECT_TRUE(flag);
    ASSERT_TRUE(tuzDerBoolean(&f, &flag));
    EXPECT_FALSE(flag);

    xbytesview bits{};
    uint8_t unused = 9;
    xdervalue b = readOne("03 03 04 AB F0");
    ASSERT_TRUE(tuzDerBitString(&b, &bits, &unused));
    EXPECT_EQ(tohex(bits.Data, bits.Size), "AB F0");
    EXPECT_EQ(unused, 4);
    xdervalue empty = readOne("03 01 00");
    ASSERT_TRUE(tuzDerBitString(&empty, &bits, &unused));
    EXPECT_EQ(bits.Size, 0u);
    EXPECT_EQ(unused, 0);

    xbytesview out{};
    xdervalue o = readOne("04 02 CA FE");
    ASSERT_TRUE(tuzDerOctets(&o, &out));
    EXPECT_EQ(tohex(out.Data, out.Size), "CA FE");
    xdervalue oid = readOne("06 03 55 1D 11");
    ASSERT_TRUE(tuzDerOid(&oid, &out));
    EXPECT_EQ(tohex(out.Data, out.Size), "55 1D 11");
    EXPECT_TRUE(tuzDerOidEqual(&oid, "\x55\x1D\x11", 3));
    EXPECT_FALSE(tuzDerOidEqual(&oid, "\x55\x1D", 2));
    EXPECT_FALSE(tuzDerOidEqual(&o, "\xCA\xFE", 2));
    EXPECT_FALSE(tuzDerOidEqual(nullptr, "\x55", 1));
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(DerTyped, WrongTypesForgedContentAndNullOutputs)
{
    xdervalue octets = readOne("04 01 00");
    xdervalue context = readOne("82 01 FF");
    xdervalue constructed = readOne("30 00");
    bool flag;
    xbytesview out;
    uint8_t unused;
    uint64_t u;
    int64_t i;
    struct Reader {
        const char *operation;
        std::function<bool(const xdervalue *)> call;
    };
    const Reader readers[] = {
        {"der-boolean", [&](const xdervalue *v) { return tuzDerBoolean(v, &flag); }},
        {"der-unsigned", [&](const xdervalue *v) { return tuzDerUnsigned(v, &out); }},
        {"der-unsigned", [&](const xdervalue *v) { return tuzDerUInt64(v, &u); }},
        {"der-int64", [&](const xdervalue *v) { return tuzDerInt64(v, &i); }},
        {"der-bit-string", [&](const xdervalue *v) { return tuzDerBitString(v, &out, &unused); }},
        {"der-oid", [&](const xdervalue *v) { return tuzDerOid(v, &out); }},
    };
    for (const Reader &r : readers) {
        for (const xdervalue *v : {&octets, &context, &constructed}) {
            EXPECT_FALSE(r.call(v)) << r.operation;
            expectFailure({XERR_TYPE, kDomain, 4, r.operation, "DER value has the wrong universal type", -1}, r.operation);
        }
    }
    EXPECT_FALSE(tuzDerOctets(&constructed, &out));
    expectFailure({XERR_TYPE, kDomain, 4, "der-octets", "DER value has the wrong universal type", -1});

    // A record that did not come from the parser is checked again.
    uint8_t bad[] = {0x00, 0x01};
    xdervalue forged{{XASN1_UNIVERSAL, XASN1_INTEGER, false}, {bad, 2}, {bad, 2}, 0};
    EXPECT_FALSE(tuzDerInt64(&forged, &i));
    expectFailure({XERR_PROTOCOL, kDomain, 3, "der-int64", "DER integer is empty or not minimally encoded", -1});
    forged.Tag.Number = XASN1_BOOLEAN;
    EXPECT_FALSE(tuzDerBoolean(&forged, &flag));
    expectFailure({XERR_PROTOCOL, kDomain, 3, "der-boolean", "DER boolean must contain exactly 00 or FF", -1});

    EXPECT_FALSE(tuzDerOctets(&octets, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzDerBitString(&octets, &out, nullptr));
    expectArgument();
    EXPECT_FALSE(tuzDerBoolean(nullptr, &flag));
    expectArgument();
}

std::string appended(bool (*write)(xbuffer *))
{
    xbuffer b{};
    EXPECT_TRUE(write(&b)) << tuzErrorMessage(tuzGetError());
    std::string h = tohex(b.Data, b.Size);
    tuzBufferReset(&b);
    return h;
}

TEST(DerWrite, EncodingsOfEveryWriter)
{
    struct Case {
        const char *expected;
        bool (*write)(xbuffer *);
    };
    const Case cases[] = {
        {"02 01 00", [](xbuffer *b) { return tuzDerAppendUInt64(b, 0); }},
        {"02 01 7F", [](xbuffer *b) { return tuzDerAppendUInt64(b, 127); }},
        {"02 02 00 80", [](xbuffer *b) { return tuzDerAppendUInt64(b, 128); }},
        {"02 02 01 00", [](xbuffer *b) { return tuzDerAppendUInt64(b, 256); }},
        {"02 09 00 FF FF FF FF FF FF FF FF", [](xbuffer *b) { return tuzDerAppendUInt64(b, UINT64_MAX); }},
        {"02 01 00", [](xbuffer *b) { return tuzDerAppendInt64(b, 0); }},
        {"02 01 FF", [](xbuffer *b) { return tuzDerAppendInt64(b, -1); }},
        {"02 01 80", [](xbuffer *b) { return tuzDerAppendInt64(b, -128); }},
        {"02 02 FF 7F", [](xbuffer *b) { return tuzDerAppendInt64(b, -129); }},
        {"02 02 00 80", [](xbuffer *b) { return tuzDerAppendInt64(b, 128); }},
        {"02 08 80 00 00 00 00 00 00 00", [](xbuffer *b) { return tuzDerAppendInt64(b, INT64_MIN); }},
        {"02 08 7F FF FF FF FF FF FF FF", [](xbuffer *b) { return tuzDerAppendInt64(b, INT64_MAX); }},
        {"01 01 FF", [](xbuffer *b) { return tuzDerAppendBoolean(b, true); }},
        {"01 01 00", [](xbuffer *b) { return tuzDerAppendBoolean(b, false); }},
        {"05 00", [](xbuffer *b) { return tuzDerAppendNull(b); }},
        {"04 00", [](xbuffer *b) { return tuzDerAppendOctets(b, xbytesview{nullptr, 0}); }},
        {"03 01 00", [](xbuffer *b) { return tuzDerAppendBitString(b, xbytesview{nullptr, 0}, 0); }},
        {"03 02 07 80", [](xbuffer *b) { return tuzDerAppendBitString(b, xbytesview{(const uint8_t *)"\x80", 1}, 7); }},
        {"06 06 2A 86 48 86 F7 0D", [](xbuffer *b) { return tuzDerAppendOid(b, "1.2.840.113549"); }},
        {"1F 1F 00", [](xbuffer *b) { return tuzDerAppend(b, XASN1_UNIVERSAL, 31, false, xbytesview{nullptr, 0}); }},
        {"9F 81 00 00", [](xbuffer *b) { return tuzDerAppend(b, XASN1_CONTEXT, 128, false, xbytesview{nullptr, 0}); }},
        {"DF 8F FF FF FF 7F 00",
         [](xbuffer *b) { return tuzDerAppend(b, XASN1_PRIVATE, 0xFFFFFFFFu, false, xbytesview{nullptr, 0}); }},
        {"BE 00", [](xbuffer *b) { return tuzDerAppend(b, XASN1_CONTEXT, 30, true, xbytesview{nullptr, 0}); }},
        {"30 03 02 01 05",
         [](xbuffer *b) { return tuzDerAppend(b, XASN1_UNIVERSAL, 16, true, xbytesview{(const uint8_t *)"\x02\x01\x05", 3}); }},
    };
    for (const Case &c : cases)
        EXPECT_EQ(appended(c.write), c.expected);

    // Long-form lengths at each boundary.
    for (size_t n : {127u, 128u, 255u, 256u, 65535u, 65536u}) {
        Bytes content(n, 'q');
        xbuffer b{};
        ASSERT_TRUE(tuzDerAppendOctets(&b, xbytesview{(const uint8_t *)content.data(), n}));
        EXPECT_EQ(Bytes((const char *)b.Data, b.Size), tlv(0x04, content)) << n;
        tuzBufferReset(&b);
    }
}

TEST(DerWrite, RandomIntegersReadBack)
{
    std::mt19937_64 rng(7);
    xbuffer b{};
    for (int k = 0; k < 2000; ++k) {
        uint64_t raw = rng() >> (rng() % 64);
        int64_t s = (k & 1) ? -(int64_t)(raw >> 1) : (int64_t)(raw >> 1);
        b.Size = 0;
        ASSERT_TRUE(tuzDerAppendUInt64(&b, raw));
        ASSERT_TRUE(tuzDerAppendInt64(&b, s));
        xdercursor c;
        xdervalue v;
        uint64_t u;
        int64_t i;
        ASSERT_TRUE(tuzDerInit(&c, b.Data, b.Size));
        ASSERT_EQ(tuzDerRead(&c, &v), XDER_VALUE);
        ASSERT_TRUE(tuzDerUInt64(&v, &u));
        EXPECT_EQ(u, raw);
        ASSERT_EQ(tuzDerRead(&c, &v), XDER_VALUE);
        ASSERT_TRUE(tuzDerInt64(&v, &i));
        EXPECT_EQ(i, s);
    }
    tuzBufferReset(&b);
}

TEST(DerWrite, FailuresLeaveTheOutputUnchanged)
{
    xbuffer b{};
    ASSERT_TRUE(tuzDerAppendNull(&b));
    const Bytes before((const char *)b.Data, b.Size);
    auto same = [&] { EXPECT_EQ(Bytes((const char *)b.Data, b.Size), before); };

    Bytes notDer = unhex("02 02 00 01");
    EXPECT_FALSE(tuzDerAppend(&b, XASN1_UNIVERSAL, XASN1_SEQUENCE, true, view(notDer)));
    expectFailure({XERR_PROTOCOL, kDomain, 3, "der-validate", "DER integer is empty or not minimally encoded", 2});
    same();
    Bytes unordered = unhex("02 01 02 02 01 01");
    EXPECT_FALSE(tuzDerAppend(&b, XASN1_UNIVERSAL, XASN1_SET, true, view(unordered)));
    expectFailure({XERR_PROTOCOL, kDomain, 7, "der-validate", "DER set elements are not in canonical order", 5});
    same();
    Bytes deep = nested(64);
    EXPECT_FALSE(tuzDerAppend(&b, XASN1_UNIVERSAL, XASN1_SEQUENCE, true, view(deep)));
    expectFailure({XERR_RANGE, kDomain, 8, "der-validate", "DER nesting exceeds 64 levels", 129});
    same();
    EXPECT_TRUE(tuzDerAppend(&b, XASN1_UNIVERSAL, XASN1_SEQUENCE, true, view(nested(63))));
    b.Size = before.size();
    EXPECT_FALSE(tuzDerAppend(&b, XASN1_UNIVERSAL, XASN1_BOOLEAN, false, view(unhex("01"))));
    expectFailure({XERR_PROTOCOL, kDomain, 3, "der-validate", "DER boolean must contain exactly 00 or FF", 0});
    EXPECT_FALSE(tuzDerAppend(&b, XASN1_UNIVERSAL, XASN1_OCTET_STRING, true, xbytesview{nullptr, 0}));
    expectFailure({XERR_PROTOCOL, kDomain, 1, "der-validate", "DER primitive value uses a constructed encoding", 0});
    EXPECT_FALSE(tuzDerAppend(&b, XASN1_UNIVERSAL, 0, false, xbytesview{nullptr, 0}));
    expectFailure({XERR_PROTOCOL, kDomain, 1, "der-validate", "reserved ASN.1 universal tag is not valid DER", 0});
    same();

    const uint8_t last[] = {0x81};
    for (uint8_t unused : {8, 1}) {
        EXPECT_FALSE(tuzDerAppendBitString(&b, xbytesview{last, 1}, unused));
        expectArgument();
    }
    EXPECT_FALSE(tuzDerAppendBitString(&b, xbytesview{nullptr, 0}, 3));
    expectArgument();
    EXPECT_FALSE(tuzDerAppendBitString(&b, xbytesview{nullptr, 2}, 0));
    expectArgument();
    EXPECT_FALSE(tuzDerAppend(&b, (xasn1class)4, 1, false, xbytesview{nullptr, 0}));
    expectArgument();
    EXPECT_FALSE(tuzDerAppend(nullptr, XASN1_UNIVERSAL, 5, false, xbytesview{nullptr, 0}));
    expectArgument();
    EXPECT_FALSE(tuzDerAppendOid(&b, "1.40"));
    expectArgument();
    same();
    tuzBufferReset(&b);
}

TEST(DerWrite, ContentMayComeFromTheOutputItself)
{
    // The content view points into the buffer the writer grows.
    xbuffer b{};
    ASSERT_TRUE(tuzDerAppendOctets(&b, view(Bytes(100, 'k'))));
    for (int i = 0; i < 6; ++i) {
        Bytes before((const char *)b.Data, b.Size);
        ASSERT_TRUE(tuzDerAppend(&b, XASN1_UNIVERSAL, XASN1_SET, true, xbytesview{b.Data, 102}));
        ASSERT_TRUE(tuzDerAppend(&b, XASN1_UNIVERSAL, XASN1_SEQUENCE, true, tuzBufferView(&b)));
        Bytes withSet = before + set(before.substr(0, 102));
        EXPECT_EQ(Bytes((const char *)b.Data, b.Size), withSet + seq(withSet));
    }
    tuzBufferReset(&b);
}

TEST(DerOid, TextToOctetsAndBack)
{
    struct Case {
        const char *text;
        const char *octets;
    };
    const Case cases[] = {
        {"1.2.840.113549", "2A 86 48 86 F7 0D"},
        {"2.999", "88 37"},
        {"0.0", "00"},
        {"0.39", "27"},
        {"1.0", "28"},
        {"1.39.5", "4F 05"},
        {"2.5.29.17", "55 1D 11"},
        {"1.3.6.1.4.1.311.60.2.1.3", "2B 06 01 04 01 82 37 3C 02 01 03"},
        {"1.2.18446744073709551615", "2A 81 FF FF FF FF FF FF FF FF 7F"},
        {"2.18446744073709551535", "81 FF FF FF FF FF FF FF FF 7F"},
    };
    for (const Case &c : cases) {
        xbuffer b{};
        ASSERT_TRUE(tuzDerAppendNull(&b));
        ASSERT_TRUE(tuzDerOidEncode(c.text, &b)) << c.text;
        EXPECT_EQ(tohex(b.Data + 2, b.Size - 2), c.octets) << c.text;
        Bytes oct = unhex(c.octets);
        Exact exact(oct);
        xbuffer t{};
        ASSERT_TRUE(tuzDerOidDecode(xbytesview{exact.data(), exact.size()}, &t)) << c.text;
        EXPECT_EQ(std::string((const char *)t.Data, t.Size), c.text);
        tuzBufferReset(&b);
        tuzBufferReset(&t);
    }
}

TEST(DerOid, RefusedTextAndOctets)
{
    xbuffer b{};
    ASSERT_TRUE(tuzDerAppendNull(&b));
    for (const char *text : {"1.40", "3.1", "1", "1..2", "01.2", "1.2.", ".1.2", "1.2a", "1.02", "", "1.2 ", "0.40",
                             "2.18446744073709551536", "1.-2"}) {
        EXPECT_FALSE(tuzDerOidEncode(text, &b)) << text;
        expectArgument();
        EXPECT_EQ(b.Size, 2u) << text;
    }
    EXPECT_FALSE(tuzDerOidEncode("1.2.18446744073709551616", &b));
    expectError({XERR_RANGE, "tuz.core", 2, "index"});
    EXPECT_FALSE(tuzDerOidEncode(nullptr, &b));
    expectArgument();
    EXPECT_FALSE(tuzDerOidEncode("1.2", nullptr));
    expectArgument();

    for (const char *octets : {"80 01", "2A 80 01", "2A 86", "81"}) {
        Bytes o = unhex(octets);
        EXPECT_FALSE(tuzDerOidDecode(view(o), &b)) << octets;
        expectArgument();
    }
    Bytes big = unhex("2A 82 80 80 80 80 80 80 80 80 00");
    EXPECT_FALSE(tuzDerOidDecode(view(big), &b));
    expectError({XERR_RANGE, "tuz.core", 2, "index"});
    EXPECT_FALSE(tuzDerOidDecode(xbytesview{nullptr, 0}, &b));
    expectArgument();
    EXPECT_EQ(b.Size, 2u);
    tuzBufferReset(&b);
}

}  // namespace
