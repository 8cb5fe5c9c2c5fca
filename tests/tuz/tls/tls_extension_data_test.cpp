// The strict extension-data parsers and their cursors: accepted forms, the
// exact error of each structural fault, and outputs that keep their contents
// on every failure.
#include <tuz/error.h>
#include <tuz/tls_codec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tuz/tls/hello_fixtures.h"

namespace {

using namespace hello_fixtures;

// Paired with XERR_PROTOCOL for every fault in the bytes themselves. Bad arguments, such as a null
// output, are expected as XERR_ARGUMENT with XTLS_ERROR_ARGUMENT instead.
constexpr int32_t EXT = XTLS_ERROR_EXTENSION;

// Checks the pending error's kind, code and text but not its operation or offset, for a case that
// sits outside the tables. It clears the error on the way out so the next check starts without
// one. A failed null check returns from this helper only, and the calling test carries on.
void checkTlsMessage(const char *message)
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr) << message;
    EXPECT_EQ(tuzErrorKind(e), XERR_PROTOCOL);
    EXPECT_EQ(tuzErrorCode(e), XTLS_ERROR_EXTENSION);
    EXPECT_STREQ(tuzErrorMessage(e), message);
    tuzClearError();
}

// One row of a parser table. The offset counts from the first byte of the whole input, length
// prefix included, and is ignored when the row expects acceptance.
struct Case {
    const char *name;
    Bytes data;
    const char *message; // null: accepted
    long long offset;
};

// Runs a parser over a table: accepted inputs succeed, refused ones raise
// PROTOCOL/EXTENSION with the operation, message and offset, and leave the
// output as it was.
template <typename Out>
void runTable(const char *operation, bool (*parse)(xbytesview, Out *), const std::vector<Case> &cases)
{
    for (auto &c : cases) {
        Out out;
        // The output gets a nonzero pattern before each call, so even a parser that only zeroes it
        // on failure is caught by the comparison below. Writing raw bytes over the object and
        // comparing them limits Out to plain, trivially copyable types.
        std::memset(&out, 0x5A, sizeof out);
        Out before = out;
        bool ok = parse(view(c.data), &out);
        if (!c.message) {
            // The streamed message is evaluated only when the expectation fails, so the error is
            // not read after a successful parse.
            EXPECT_TRUE(ok) << operation << " " << c.name << ": " << tuzErrorMessage(tuzGetError());
            // Drops the error of a wrongly refused row, so it cannot be mistaken for the result of
            // the next one.
            tuzClearError();
            continue;
        }
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0) << c.name;
        expectTls({XERR_PROTOCOL, EXT, operation, c.message, c.offset}, std::string(operation) + " " + c.name);
    }
}

TEST(TlsExtensionData, Versions)
{
    xtlsids ids{};
    // The leading byte 02 is the list length. The resulting view covers only the two bytes after
    // it.
    ASSERT_TRUE(tuzTlsClientVersions(held(hex("020304")), &ids));
    EXPECT_EQ(bytesOf(ids.Data), hex("0304"));
    // Too-short inputs report their own size as the offset: 1 for "00", 2 for "0203". A repeat
    // reports where the second copy starts: one length byte plus one two-byte version gives 3. The
    // "inconsistent" row declares 3 and does have 3 bytes after the prefix, but 3 is no whole
    // number of versions, so it gets the same message as a wrong count, at offset 0.
    runTable<xtlsids>("parse-client-versions", tuzTlsClientVersions,
                      {
                          {"two versions", hex("0403040303"), nullptr, 0},
                          {"empty", hex("00"), "TLS client version list is empty or truncated", 1},
                          {"two bytes", hex("0203"), "TLS client version list is empty or truncated", 2},
                          {"repeat", hex("0403040304"), "TLS client version list contains a duplicate", 3},
                          {"inconsistent", hex("03030403"), "TLS client version list length is inconsistent", 0},
                          {"odd", hex("03030403ff"), "TLS client version list length is inconsistent", 0},
                      });
    xtlsversion v = 0;
    ASSERT_TRUE(tuzTlsServerVersion(held(hex("0304")), &v));
    EXPECT_EQ(v, 0x0304u);
    // The selected version has no length prefix, so a third byte and an empty input break the same
    // exact-size rule and share message and offset.
    runTable<xtlsversion>("parse-server-version", tuzTlsServerVersion,
                          {{"three", hex("030403"), "TLS selected version must contain exactly two bytes", 0},
                           {"empty", {}, "TLS selected version must contain exactly two bytes", 0}});
}

TEST(TlsExtensionData, GroupsAndSignatures)
{
    xtlsids ids{};
    ASSERT_TRUE(tuzTlsGroups(held(hex("0004 0017 0117")), &ids));
    // Size counts bytes, not identifiers: two 16-bit values give 4.
    EXPECT_EQ(ids.Data.Size, 4u);
    using Parse = bool (*)(xbytesview, xtlsids *);
    // Both parsers are held to the same rules and messages; only the operation name in the error
    // tells them apart.
    for (auto [op, parse] : {std::pair<const char *, Parse>{"parse-supported-groups", tuzTlsGroups},
                             std::pair<const char *, Parse>{"parse-signature-algorithms", tuzTlsSignatures}}) {
        runTable<xtlsids>(op, parse,
                          {
                              {"one", hex("0002 0403"), nullptr, 0},
                              {"three bytes", hex("0001 04"), "TLS identifier list is empty or truncated", 3},
                              {"prefix", hex("0004 0403"), "TLS identifier list length is inconsistent", 0},
                          });
        // A peer's list may repeat a value.
        Bytes repeat = hex("0006 0017 0018 0017");
        EXPECT_TRUE(parse(view(repeat), &ids));
        EXPECT_EQ(ids.Data.Size, 6u);
        // The prefix 3 matches the three bytes present, so the length check passes and the odd
        // size is refused with its own message. The client version list folds this fault into its
        // inconsistent-length message.
        EXPECT_FALSE(parse(held(hex("0003 0017 00")), &ids));
        checkTlsMessage("TLS identifier list must contain complete 16-bit values");
    }
}

TEST(TlsExtensionData, ClientKeySharesAndReader)
{
    // Two entries, each a group, a 16-bit key length and the key: 4 + 32 and 4 + 65 bytes, 105 in
    // all behind the outer length.
    Bytes data = vec16(u16(0x1d) + vec16(fill(32, 1)) + u16(0x17) + vec16(fill(65, 2)));
    xtlskeysharecursor c{};
    ASSERT_TRUE(tuzTlsClientKeyShares(view(data), &c));
    // Parsing checks the list and leaves the cursor at the first entry; the reads below then
    // advance it one entry at a time.
    EXPECT_EQ(c.Offset, 0u);
    xtlskeyshare s;
    ASSERT_EQ(tuzTlsKeySharesRead(&c, &s), XTLS_ITEM_VALUE);
    EXPECT_EQ(s.Group, 0x1d);
    EXPECT_EQ(s.Key.Size, 32u);
    ASSERT_EQ(tuzTlsKeySharesRead(&c, &s), XTLS_ITEM_VALUE);
    EXPECT_EQ(s.Group, 0x17);
    EXPECT_EQ(s.Key.Size, 65u);
    EXPECT_EQ(tuzTlsKeySharesRead(&c, &s), XTLS_ITEM_DONE);
    // A list of length zero is accepted here, unlike the version and identifier lists, and the
    // first read reports the end at once.
    ASSERT_TRUE(tuzTlsClientKeyShares(held(hex("0000")), &c));
    EXPECT_EQ(tuzTlsKeySharesRead(&c, &s), XTLS_ITEM_DONE);

    // Key-length faults point at the length field: 2 bytes of list prefix and 2 of group give 4.
    // The second entry starts at 2 + 5 = 7, which is where a cut-off entry or a repeated group is
    // reported. Groups 001d and 011d differ only in the high byte and must both pass, so
    // duplicates are judged on all 16 bits.
    runTable<xtlskeysharecursor>(
        "parse-client-key-shares", tuzTlsClientKeyShares,
        {
            {"one byte", hex("00"), "TLS key-share list is truncated", 1},
            {"prefix", hex("0006 001d 0001 01"), "TLS key-share list length is inconsistent", 0},
            {"empty key", hex("0004 001d 0000"), "TLS key-share key length is invalid", 4},
            {"key past end", hex("0006 001d 0003 0101"), "TLS key-share key length is invalid", 4},
            {"entry truncated", hex("0007 001d 0001 01 0017"), "TLS key-share entry is truncated", 7},
            {"repeated group", hex("000a 001d 0001 01 001d 0001 02"), "TLS key-share group appears more than once", 7},
            {"low byte shared", hex("000a 001d 0001 01 011d 0001 02"), nullptr, 0},
        });
    // The reader reports against its own data and leaves the cursor on failure.
    Bytes bad = hex("001d 0001 01 001d 0001 02");
    // This cursor bypasses the parser, so its data has no outer length prefix. The repeated group
    // therefore sits at offset 5, not at 7 as in the table above.
    xtlskeysharecursor raw{view(bad), 0, {0, 0, 0, 0}};
    ASSERT_EQ(tuzTlsKeySharesRead(&raw, &s), XTLS_ITEM_VALUE);
    // The snapshot is taken after the successful read, so it includes whatever that read recorded.
    // The failed read must leave all of it unchanged.
    xtlskeysharecursor saved = raw;
    EXPECT_EQ(tuzTlsKeySharesRead(&raw, &s), XTLS_ITEM_ERROR);
    expectTls({XERR_PROTOCOL, EXT, "read-key-shares", "TLS key-share group appears more than once", 5});
    EXPECT_EQ(std::memcmp(&raw, &saved, sizeof raw), 0);
}

TEST(TlsExtensionData, ServerKeyShareAndPsk)
{
    xtlskeyshare s{};
    ASSERT_TRUE(tuzTlsServerKeyShare(held(hex("001d 0002 abcd")), &s));
    EXPECT_EQ(s.Group, 0x1d);
    EXPECT_EQ(bytesOf(s.Key), hex("abcd"));
    // There is only one entry and no outer list length. An input that ends after the key length
    // reports its size, 4, while a length that disagrees with the bytes present points at the
    // length field, 2.
    runTable<xtlskeyshare>("parse-server-key-share", tuzTlsServerKeyShare,
                           {{"empty key", hex("001d 0000"), "TLS server key-share is empty or truncated", 4},
                            {"length", hex("001d 0003 abcd"), "TLS server key-share length is inconsistent", 2}});
    // Starts at a value other than the expected one, so the check below proves that the parser
    // wrote it.
    uint16_t index = 9;
    ASSERT_TRUE(tuzTlsServerPsk(held(hex("0001")), &index));
    EXPECT_EQ(index, 1);
    runTable<uint16_t>("parse-server-psk", tuzTlsServerPsk,
                       {{"three", hex("000100"), "TLS server PSK selection length is invalid", 0}});
}

// Builds the identities vector followed by the binders vector. Each identity gets a 16-bit length
// and the fixed age 0x01020304, each binder an 8-bit length. The two lists may differ in size,
// which the mismatched-count rows rely on.
Bytes psks(const std::vector<Bytes> &identities, const std::vector<Bytes> &binders)
{
    Bytes ids, bs;
    for (auto &i : identities)
        ids = ids + vec16(i) + u32(0x01020304);
    for (auto &b : binders)
        bs = bs + vec8(b);
    return vec16(ids) + vec16(bs);
}

TEST(TlsExtensionData, ClientPsksInTheirCheckOrder)
{
    Bytes two = psks({fill(10, 1), fill(3, 2)}, {fill(32, 3), fill(48, 4)});
    xtlspskcursor c{};
    ASSERT_TRUE(tuzTlsClientPsks(view(two), &c));
    xtlspsk p;
    // Each read steps through both vectors together and returns the identity and binder at the
    // same position: 10 bytes with 32, then 3 bytes with 48.
    ASSERT_EQ(tuzTlsPsksRead(&c, &p), XTLS_ITEM_VALUE);
    EXPECT_EQ(p.Identity.Size, 10u);
    EXPECT_EQ(p.ObfuscatedAge, 0x01020304u);
    EXPECT_EQ(p.Binder.Size, 32u);
    ASSERT_EQ(tuzTlsPsksRead(&c, &p), XTLS_ITEM_VALUE);
    EXPECT_EQ(bytesOf(p.Identity), fill(3, 2));
    EXPECT_EQ(p.Binder.Size, 48u);
    EXPECT_EQ(tuzTlsPsksRead(&c, &p), XTLS_ITEM_DONE);

    Bytes one = psks({fill(5, 1)}, {fill(32, 3)});
    // Offset of the binders length field when there is one 5-byte identity: 2 for the identities
    // length, then 2 + 5 + 4 = 11 for the entry, giving 13.
    size_t bindersAt = 2 + 11;
    // Size limits come before entry checks. The smallest identity entry is 2 + 1 + 4 = 7 bytes, so
    // a vector of 6 is refused whole. The smallest binder entry is 1 + 32 = 33, so a lone 31-byte
    // binder (32 bytes) fails as a vector at 13. Adding a 1-byte binder makes 34, which passes
    // that limit, and the fault moves to the binder's own length at 15. In "identity tail" the
    // first entry takes 7 of 12 bytes, leaving 5 at offset 9. Count mismatches point at the
    // binders length field: 13, or 24 after two identities.
    runTable<xtlspskcursor>(
        "parse-client-psks", tuzTlsClientPsks,
        {
            {"one byte", hex("00"), "TLS PSK identities length is missing", 0},
            {"identities 6", u16(6) + fill(6, 0) + u16(33) + fill(33, 0), "TLS PSK identities vector is invalid", 0},
            {"identities overrun", u16(40) + fill(10, 0), "TLS PSK identities vector is invalid", 0},
            {"no binders length", u16(11) + u16(5) + fill(5, 1) + u32(0) + u8(0), "TLS PSK identities vector is invalid", 0},
            {"31-byte binder", psks({fill(5, 1)}, {fill(31, 3)}), "TLS PSK binders vector is invalid", long(bindersAt)},
            {"31-byte binder in a long vector", psks({fill(5, 1)}, {fill(31, 3), fill(1, 1)}), "TLS PSK binder length is invalid", long(bindersAt + 2)},
            {"binders past end", one + u8(0), "TLS PSK binders vector is invalid", long(bindersAt)},
            {"zero identity", u16(7) + u16(0) + fill(5, 0) + vec16(vec8(fill(32, 1))), "TLS PSK identity length is invalid", 2},
            {"identity tail", u16(12) + u16(1) + fill(5, 0) + fill(5, 0) + vec16(vec8(fill(32, 1))), "TLS PSK identity is truncated", 9},
            {"one identity two binders", psks({fill(5, 1)}, {fill(32, 3), fill(32, 4)}), "TLS PSK identity and binder counts differ", long(bindersAt)},
            {"two identities one binder", psks({fill(5, 1), fill(5, 2)}, {fill(32, 3)}), "TLS PSK identity and binder counts differ", long(bindersAt + 11)},
        });
    // Cursors filled by hand with uneven vectors.
    Bytes ids = vec16(fill(5, 1)) + u32(0);
    Bytes bs = vec8(fill(32, 1));
    // Hand-filled cursors skip the parser's count check, so the reader must notice by itself that
    // one vector has ended while the other still holds an entry.
    xtlspskcursor uneven{view(ids), {bs.data(), 0}, 0, 0};
    EXPECT_EQ(tuzTlsPsksRead(&uneven, &p), XTLS_ITEM_ERROR);
    expectTls({XERR_PROTOCOL, EXT, "read-client-psk", "TLS PSK cursor vectors ended unevenly", 0});
    Bytes shortBinder = vec8(fill(31, 1));
    // Both vectors hold one entry here, but the binder is 31 bytes, so the reader has to enforce
    // the 32-byte minimum itself.
    xtlspskcursor invalid{view(ids), view(shortBinder), 0, 0};
    EXPECT_EQ(tuzTlsPsksRead(&invalid, &p), XTLS_ITEM_ERROR);
    expectTls({XERR_PROTOCOL, EXT, "read-client-psk", "TLS PSK cursor entry is invalid", 0});
}

TEST(TlsExtensionData, ServerNames)
{
    // The second entry has type 7 and non-text bytes, showing that unfamiliar name types are
    // passed through and not refused.
    Bytes list = vec16(u8(0) + vec16(Bytes{'a', '.', 'b'}) + u8(7) + vec16(Bytes{1, 2}));
    xtlsservernamecursor c{};
    ASSERT_TRUE(tuzTlsServerNames(view(list), &c));
    xtlsservername n;
    ASSERT_EQ(tuzTlsServerNamesRead(&c, &n), XTLS_ITEM_VALUE);
    EXPECT_EQ(n.Type, 0);
    // The string is built from pointer and size because the name is a slice of the list: the byte
    // after it is the next entry's type, not a terminator.
    EXPECT_EQ(std::string(n.Name.Data, n.Name.Size), "a.b");
    ASSERT_EQ(tuzTlsServerNamesRead(&c, &n), XTLS_ITEM_VALUE);
    EXPECT_EQ(n.Type, 7);
    EXPECT_EQ(tuzTlsServerNamesRead(&c, &n), XTLS_ITEM_DONE);
    // The smallest input is 6 bytes: list length 2, type 1, name length 2 and one name byte. A
    // first entry with a one-byte name takes 4, so the second starts at 2 + 4 = 6. Its type is
    // reported there, and its name length at 7. In "zero length" only two of the three header
    // bytes remain, so the entry counts as truncated before its length is judged.
    runTable<xtlsservernamecursor>(
        "parse-server-names", tuzTlsServerNames,
        {
            {"five bytes", hex("0003 00 0000"), "TLS server-name list is empty or truncated", 5},
            {"prefix", hex("0005 00 0001 61"), "TLS server-name list length is inconsistent", 0},
            {"two host names", vec16(u8(0) + vec16(Bytes{'a'}) + u8(0) + vec16(Bytes{'b'})),
             "TLS server-name type appears more than once", 6},
            {"zero length", hex("0006 00 0001 61 01 00"), "TLS server-name entry is truncated", 6},
            {"empty name", hex("0007 00 0001 61 01 0000"), "TLS server-name length is invalid", 7},
            {"name overrun", hex("0004 00 0002 61"), "TLS server-name length is invalid", 3},
        });
    // One past the end is the state of a broken cursor, not of bad peer data, so the reader must
    // answer with an argument error and offset -1. An offset equal to the size would be the normal
    // end.
    c.Offset = c.Data.Size + 1;
    EXPECT_EQ(tuzTlsServerNamesRead(&c, &n), XTLS_ITEM_ERROR);
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "read-server-names", "TLS server-name cursor or output is invalid", -1});
}

TEST(TlsExtensionData, AlpnModesCookieAndRetryGroup)
{
    xtlsprotocolcursor c{};
    ASSERT_TRUE(tuzTlsProtocols(held(alpn({"h2", "http/1.1"})), &c));
    xstrview name;
    ASSERT_EQ(tuzTlsProtocolsRead(&c, &name), XTLS_ITEM_VALUE);
    EXPECT_EQ(std::string(name.Data, name.Size), "h2");
    ASSERT_EQ(tuzTlsProtocolsRead(&c, &name), XTLS_ITEM_VALUE);
    EXPECT_EQ(std::string(name.Data, name.Size), "http/1.1");
    EXPECT_EQ(tuzTlsProtocolsRead(&c, &name), XTLS_ITEM_DONE);
    // Names have a one-byte length, and faults point at that byte. In "empty name" it follows the
    // list length and the two bytes of the first name, 2 + 2 = 4. In "overrun" it is the first
    // one, at 2, asking for 3 bytes when 2 remain.
    runTable<xtlsprotocolcursor>("parse-protocols", tuzTlsProtocols,
                                 {{"three bytes", hex("0001 00"), "TLS ALPN list is empty or truncated", 3},
                                  {"prefix", hex("0004 0161"), "TLS ALPN list length is inconsistent", 0},
                                  {"empty name", hex("0003 0161 00"), "TLS ALPN protocol name is empty or truncated", 4},
                                  {"overrun", hex("0003 0361 62"), "TLS ALPN protocol name is empty or truncated", 2}});

    xbytesview modes{};
    ASSERT_TRUE(tuzTlsPskModes(held(hex("02 01 00")), &modes));
    EXPECT_EQ(bytesOf(modes), hex("0100"));
    ASSERT_TRUE(tuzTlsPskModes(held(hex("01 07")), &modes)); // unknown modes pass
    // Length faults are all reported at 0 here, even for empty input, whereas the list parsers
    // above give the input size when it is too short. The repeated mode is the third one after the
    // length byte, so its offset is 3.
    runTable<xbytesview>("parse-psk-modes", tuzTlsPskModes,
                         {{"zero", hex("00"), "TLS PSK modes vector length is invalid", 0},
                          {"empty", {}, "TLS PSK modes vector length is invalid", 0},
                          {"long", hex("03 01"), "TLS PSK modes vector length is invalid", 0},
                          {"repeat", hex("03 01 00 01"), "TLS PSK mode appears more than once", 3}});

    xbytesview cookie{};
    // The view returned excludes the 2-byte length, and that length must match the remaining bytes
    // exactly.
    ASSERT_TRUE(tuzTlsRetryCookie(held(hex("0002 abcd")), &cookie));
    EXPECT_EQ(bytesOf(cookie), hex("abcd"));
    runTable<xbytesview>("parse-retry-cookie", tuzTlsRetryCookie,
                         {{"empty", hex("0000"), "TLS retry cookie is empty or has an inconsistent length", 0},
                          {"length", hex("0003 abcd"), "TLS retry cookie is empty or has an inconsistent length", 0}});
    uint16_t group = 0;
    ASSERT_TRUE(tuzTlsRetryGroup(held(hex("0017")), &group));
    EXPECT_EQ(group, 0x17);
    // A retry names a bare group. A full entry with key bytes, as the server key-share parser
    // takes, is refused for its size.
    runTable<uint16_t>("parse-retry-group", tuzTlsRetryGroup,
                       {{"share", hex("001d 0001 01"), "TLS retry key-share must contain exactly one group", 0}});
}

TEST(TlsExtensionData, ContractFailures)
{
    // One misuse of a parser. The call is wrapped in a function because the parsers have different
    // output types and could not share one plain pointer type.
    struct Arg {
        const char *operation;
        const char *message;
        std::function<bool()> call;
    };
    // A null pointer with a nonzero size is the invalid input view; the rows break the contract
    // with this, with a null output, or with both.
    xbytesview bad{nullptr, 3};
    xtlsids ids;
    // The lambdas capture by reference, so the bad view and the identifier output must stay alive
    // until the loop below has run them.
    std::vector<Arg> cases = {
        {"parse-client-versions", "TLS version list input or output is invalid", [&] { return tuzTlsClientVersions(bad, &ids); }},
        {"parse-server-version", "TLS selected version input or output is invalid", [&] { return tuzTlsServerVersion(held(hex("0304")), nullptr); }},
        {"parse-supported-groups", "TLS identifier list input or output is invalid", [&] { return tuzTlsGroups(bad, &ids); }},
        {"parse-client-key-shares", "TLS key-share input or output is invalid", [&] { return tuzTlsClientKeyShares(held(hex("0000")), nullptr); }},
        {"parse-server-key-share", "TLS server key-share input or output is invalid", [&] { return tuzTlsServerKeyShare(bad, nullptr); }},
        {"parse-client-psks", "TLS PSK input or cursor is invalid", [&] { return tuzTlsClientPsks(bad, nullptr); }},
        {"parse-server-psk", "TLS server PSK input or output is invalid", [&] { return tuzTlsServerPsk(bad, nullptr); }},
        {"parse-server-names", "TLS server-name input or output is invalid", [&] { return tuzTlsServerNames(bad, nullptr); }},
        {"parse-protocols", "TLS ALPN input or output is invalid", [&] { return tuzTlsProtocols(bad, nullptr); }},
        {"parse-psk-modes", "TLS PSK modes input or output is invalid", [&] { return tuzTlsPskModes(bad, nullptr); }},
        {"parse-retry-cookie", "TLS retry-cookie input or output is invalid", [&] { return tuzTlsRetryCookie(bad, nullptr); }},
        {"parse-retry-group", "TLS retry-group input or output is invalid", [&] { return tuzTlsRetryGroup(bad, nullptr); }},
    };
    for (auto &c : cases) {
        EXPECT_FALSE(c.call()) << c.operation;
        // Offset -1 means that no byte position applies, since the call is refused for its
        // arguments and not for its content.
        expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, c.operation, c.message, -1}, c.operation);
    }
}

} // namespace

namespace {

using namespace hello_fixtures;

TEST(TlsExtensionData, PublishNothingWhenAnyByteIsCorrupted)
{
    // Each sweep must return more than zero, so one that reports nothing fails the test and does
    // not pass unnoticed. The explicit type is the output type of the parser being swept.
    EXPECT_GT(sweepUntouched<xtlsids>(hex("0403040303"), tuzTlsClientVersions), 0u);
    EXPECT_GT(sweepUntouched<xtlsids>(hex("0006 001d 0017 0018"), tuzTlsGroups), 0u);
    // Two 6-byte entries fill the declared 12 bytes, and their groups differ, so the starting
    // bytes are well formed.
    EXPECT_GT(sweepUntouched<xtlskeysharecursor>(hex("000c 001d 0002 0101 0017 0002 0202"), tuzTlsClientKeyShares), 0u);
    EXPECT_GT(sweepUntouched<xtlskeyshare>(hex("001d 0003 010203"), tuzTlsServerKeyShare), 0u);
    // The lengths add up: identities take 2 + 4 + 4 and 2 + 2 + 4, 18 bytes in all, and binders
    // take 33 + 34 = 67. Two of each keeps the counts equal, and both binders meet the 32-byte
    // minimum.
    Bytes psk = vec16(vec16(fill(4, 1)) + u32(7) + vec16(fill(2, 2)) + u32(8)) + vec16(vec8(fill(32, 3)) + vec8(fill(33, 4)));
    EXPECT_GT(sweepUntouched<xtlspskcursor>(psk, tuzTlsClientPsks), 0u);
    EXPECT_GT(sweepUntouched<xtlsservernamecursor>(sniList("host.example"), tuzTlsServerNames), 0u);
    EXPECT_GT(sweepUntouched<xtlsprotocolcursor>(alpn({"h2", "http/1.1"}), tuzTlsProtocols), 0u);
    EXPECT_GT(sweepUntouched<xbytesview>(hex("02 01 00"), tuzTlsPskModes), 0u);
    EXPECT_GT(sweepUntouched<xbytesview>(hex("0003 010203"), tuzTlsRetryCookie), 0u);
}

} // namespace
