// Hello messages, EncryptedExtensions, Finished, KeyUpdate, NewSessionTicket
// and the extension framing: round trips, the rules tables with their exact
// errors, and that no failing call publishes or writes anything.
#include <tuz/error.h>
#include <tuz/tls_codec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tuz/tls/hello_fixtures.h"

namespace {

using namespace hello_fixtures;

// Short names for the codes in the second field of the expected errors: HS for faults in a
// message's own fields, EXT for faults in its extensions.
constexpr int32_t HS = XTLS_ERROR_HANDSHAKE, EXT = XTLS_ERROR_EXTENSION;

// A ClientHello close to what browsers send.
Bytes fullClientHello()
{
    // The types are in no numeric order, and the last item has no data, so the vector ends right
    // after a 4-byte header. WriteNothingOnFailure relies on that when it cuts one byte off.
    Bytes exts = ext(0, sniList("example.com")) + ext(10, vec16(u16(0x1d) + u16(0x17))) +
                 ext(11, vec8(u8(0))) + ext(13, vec16(u16(0x0403) + u16(0x0804))) + ext(16, alpn({"h2", "http/1.1"})) +
                 ext(43, versions13()) + ext(45, vec8(u8(1))) + ext(51, shares(0x1d, fill(32, 7))) +
                 ext(65281, u8(0)) + ext(23, {});
    return clientHello(exts, fill(32, 0x33), u16(0x1301) + u16(0x1302) + u16(0xC02B));
}

TEST(TlsClientHello, ParsesAndReencodesByteForByte)
{
    Bytes body = fullClientHello();
    xtlsclienthello h{};
    ASSERT_TRUE(tuzTlsClientHelloParse(view(body), &h)) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(h.LegacyVersion, 0x0303);
    // The parser copies nothing: the random is a view two bytes into body, just after the version.
    // Body must therefore outlive h.
    EXPECT_EQ(h.Random.Data, body.data() + 2);
    EXPECT_EQ(h.SessionId.Size, 32u);
    EXPECT_EQ(bytesOf(h.CipherSuites.Data), u16(0x1301) + u16(0x1302) + u16(0xC02B));
    EXPECT_EQ(bytesOf(h.CompressionMethods), Bytes{0});
    EXPECT_EQ(h.Extensions.Data + h.Extensions.Size, body.data() + body.size());
    // The size is worked out from the fields in h, so this also checks that the length prefixes,
    // which h doesn't hold, are counted again.
    ASSERT_EQ(tuzTlsClientHelloSize(&h), body.size());
    Bytes out(body.size());
    ASSERT_TRUE(tuzTlsClientHelloEncode(&h, out.data(), out.size()));
    EXPECT_EQ(out, body);

    xtlsextension e;
    ASSERT_EQ(tuzTlsExtensionsFind(h.Extensions, XTLS_EXTENSION_KEY_SHARE, &e), XTLS_ITEM_VALUE);
    // List length 2, group 2, key length 2 and a key of 32 make 38.
    EXPECT_EQ(e.Data.Size, 38u);
    // An absent type gives DONE, not ERROR, so a caller can tell a missing extension from a broken
    // vector.
    EXPECT_EQ(tuzTlsExtensionsFind(h.Extensions, XTLS_EXTENSION_COOKIE, &e), XTLS_ITEM_DONE);
}

TEST(TlsClientHello, WithoutExtensionsFieldHasEmptyVectorAndEncodesWithoutOne)
{
    Bytes body = clientHello({});
    xtlsclienthello h{};
    ASSERT_TRUE(tuzTlsClientHelloParse(view(body), &h));
    EXPECT_EQ(h.Extensions.Size, 0u);
    // 2 for the version, 32 for the random, 1 for the empty session id, 2 + 2 for one suite and 1
    // + 1 for the compression list make 41. The extensions length isn't written when the vector is
    // empty.
    ASSERT_EQ(tuzTlsClientHelloSize(&h), 41u);
    Bytes out(41);
    ASSERT_TRUE(tuzTlsClientHelloEncode(&h, out.data(), out.size()));
    EXPECT_EQ(out, body);
    // An explicitly empty vector (00 00) is accepted and re-encodes without it.
    Bytes withEmpty = body + u16(0);
    ASSERT_TRUE(tuzTlsClientHelloParse(view(withEmpty), &h));
    // The input has 43 bytes but sizes to 41, so this form doesn't come back byte for byte as the
    // others do.
    EXPECT_EQ(tuzTlsClientHelloSize(&h), 41u);
}

// One refused body with the error it must give; the ServerHello table uses it too. The last field
// of the error is the offset, and a null message sends the row to the shorter check in the loop.
struct BadHello {
    const char *name;
    Bytes body;
    TlsError error;
};

TEST(TlsClientHello, RefusesMalformedBodiesWithExactErrors)
{
    constexpr const char *op = "parse-client-hello";
    // The smallest body, with these offsets: version 0, random 2, session id length 34, suite list
    // length 35, suite 37, compression count 39, method 40, end 41. The expected offsets below can
    // be read off this layout.
    Bytes base = clientHello({});
    Bytes badVersion = base;
    badVersion[1] = 0x01;
    // The length byte at offset 34 says 33, one more than a session id may have. The 33 bytes are
    // really there, so it is the limit that refuses it and not a truncation.
    Bytes sid33 = u16(0x0303) + fill(32, 1) + vec8(fill(33, 2)) + vec16(u16(0x1301)) + vec8(u8(0));
    long long afterSid = 35;
    Bytes v13 = ext(43, vec8(u16(0x0304)));
    // Several short rows are built to 41 bytes or more so that they pass the fixed-field check and
    // fail at their own field: "session id past the end" is 34 + 1 + 6 = 41. Extension errors
    // count their offset from the start of the extension vector and not of the body. In "repeated
    // extension" two 4-byte items come first, so the offset is 8. Where a nested parser refuses
    // the data, its own operation is named.
    std::vector<BadHello> cases = {
        {"40 bytes", Bytes(base.begin(), base.begin() + 40), {XERR_PROTOCOL, HS, op, "TLS ClientHello fixed fields are truncated", 40}},
        {"legacy version", badVersion, {XERR_PROTOCOL, XTLS_ERROR_VERSION, op, "TUZ requires TLS ClientHello legacy_version 0x0303", 0}},
        {"33-byte session id", sid33, {XERR_PROTOCOL, HS, op, "TLS ClientHello session identifier is invalid", 34}},
        {"session id past the end", u16(0x0303) + fill(32, 1) + u8(20) + fill(6, 0), {XERR_PROTOCOL, HS, op, "TLS ClientHello session identifier is invalid", 34}},
        {"cipher length missing", u16(0x0303) + fill(32, 1) + u8(5) + fill(5, 0) + u8(0), {XERR_PROTOCOL, HS, op, "TLS ClientHello cipher list is truncated", 40}},
        {"empty suites", u16(0x0303) + fill(32, 1) + u8(0) + u16(0) + vec8(u8(0)) + u16(0), {XERR_PROTOCOL, HS, op, "TLS ClientHello cipher list length is invalid", afterSid}},
        {"odd suites", clientHello({}, {}, {0x13, 0x01, 0x13}), {XERR_PROTOCOL, HS, op, "TLS ClientHello cipher list length is invalid", afterSid}},
        {"suites past the end", u16(0x0303) + fill(32, 1) + u8(0) + u16(8) + u16(0x1301) + u16(0x1302), {XERR_PROTOCOL, HS, op, "TLS ClientHello cipher list length is invalid", afterSid}},
        {"no compression list", u16(0x0303) + fill(32, 1) + u8(0) + vec16(u16(0x1301) + u16(0x1302)), {XERR_PROTOCOL, HS, op, "TLS ClientHello compression list is truncated", 41}},
        {"zero compression count", clientHello({}, {}, {0x13, 0x01}, {}) + u16(0), {XERR_PROTOCOL, HS, op, "TLS ClientHello compression list length is invalid", 39}},
        {"no null compression", clientHello({}, {}, {0x13, 0x01}, {1, 2}), {XERR_PROTOCOL, HS, op, "TLS ClientHello does not offer null compression", 40}},
        {"one extension byte", base + u8(0), {XERR_PROTOCOL, HS, op, "TLS ClientHello extension length is truncated", 41}},
        {"extension length inconsistent", base + u16(5) + fill(4, 0), {XERR_PROTOCOL, HS, op, "TLS ClientHello extension length is inconsistent", 41}},
        {"TLS 1.3 with compression 0, 1", clientHello(v13, {}, {0x13, 0x01}, {0, 1}), {XERR_PROTOCOL, HS, "check-client-compression", "TLS 1.3 ClientHello requires only null compression", 0}},
        {"truncated extension item", clientHello(u16(10) + u16(8) + fill(4, 0)), {XERR_PROTOCOL, EXT, op, "TLS extension vector contains a truncated item", 0}},
        {"three bytes of extension", clientHello(u16(10) + u8(0)), {XERR_PROTOCOL, EXT, op, "TLS extension vector contains a truncated item", 0}},
        {"repeated extension", clientHello(ext(23, {}) + ext(22, {}) + ext(23, {})), {XERR_PROTOCOL, EXT, op, "TLS extension type appears more than once", 8}},
        {"pre_shared_key not last", clientHello(ext(41, {}) + ext(23, {})), {XERR_PROTOCOL, EXT, op, "TLS pre_shared_key must be the final extension", 0}},
        {"supported_versions duplicate", clientHello(ext(23, {}) + ext(43, hex("0403040304"))), {XERR_PROTOCOL, EXT, "parse-client-versions", "TLS client version list contains a duplicate", 4}},
        {"ec_point_formats empty", clientHello(ext(11, u8(0))), {XERR_PROTOCOL, EXT, "parse-hello-extension", "TLS byte vector length is inconsistent", 0}},
        {"renegotiation_info long", clientHello(ext(65281, hex("0200"))), {XERR_PROTOCOL, EXT, "parse-renegotiation-info", "TLS byte vector length is inconsistent", 0}},
        {"bad server_name", clientHello(ext(23, {}) + ext(0, hex("0003000000"))), {XERR_PROTOCOL, EXT, "parse-server-names", "TLS server-name list is empty or truncated", 4}},
        {"key share with empty key", clientHello(ext(51, vec16(u16(0x1d) + u16(0)))), {XERR_PROTOCOL, EXT, "parse-client-key-shares", "TLS key-share key length is invalid", 0}},
        {"cookie empty", clientHello(ext(44, u16(0))), {XERR_PROTOCOL, EXT, "parse-retry-cookie", "TLS retry cookie is empty or has an inconsistent length", 0}},
        {"empty ALPN name", clientHello(ext(16, hex("0003 00 01 61"))), {XERR_PROTOCOL, EXT, "parse-protocols", "TLS ALPN protocol name is empty or truncated", 0}},
        {"odd groups", clientHello(ext(10, hex("0003 001d 00"))), {XERR_PROTOCOL, EXT, "parse-supported-groups", nullptr, 0}},
    };
    for (auto &c : cases) {
        xtlsclienthello h;
        // A fill pattern that no parse result would leave in place. Comparing the whole struct
        // with its copy after the failed call shows a write to whichever field it hits.
        std::memset(&h, 0x5A, sizeof h);
        xtlsclienthello before = h;
        EXPECT_FALSE(tuzTlsClientHelloParse(view(c.body), &h)) << c.name;
        EXPECT_EQ(std::memcmp(&h, &before, sizeof h), 0) << c.name;
        // The "odd groups" row has no fixed message, so its remaining parts are compared here by
        // hand.
        if (!c.error.message) {
            // Only kind, code and operation are fixed by the rule table.
            const xerror *e = tuzGetError();
            ASSERT_NE(e, nullptr) << c.name;
            EXPECT_EQ(tuzErrorCode(e), c.error.code) << c.name;
            EXPECT_STREQ(tuzErrorOperation(e), c.error.operation) << c.name;
            EXPECT_STREQ(tuzErrorData(e), "offset=0") << c.name;
            // This branch doesn't go through expectTls, so it drops the error itself and the next
            // row starts without it.
            tuzClearError();
            continue;
        }
        expectTls(c.error, c.name);
    }
}

TEST(TlsClientHello, ExtensionRulesEdgeCases)
{
    xtlsclienthello h;
    // Types sharing a low byte are different extensions.
    EXPECT_TRUE(tuzTlsClientHelloParse(view(clientHello(ext(0x0010, alpn({"h2"})) + ext(0x0110, {}))), &h));
    // Compression {0, 1} is fine without TLS 1.3 on offer.
    EXPECT_TRUE(tuzTlsClientHelloParse(view(clientHello({}, {}, {0x13, 0x01}, {0, 1})), &h));
    // The supported_versions extension is present but lists just 0x0303. The rule of null
    // compression alone hangs on 0x0304 being in the list and not on the extension, so {0, 1} is
    // accepted here and refused in the table above.
    Bytes only12 = clientHello(ext(43, vec8(u16(0x0303))), {}, {0x13, 0x01}, {0, 1});
    EXPECT_TRUE(tuzTlsClientHelloParse(view(only12), &h));
    // pre_shared_key last; renegotiation_info may be empty; key_share list may be empty.
    EXPECT_TRUE(tuzTlsClientHelloParse(view(clientHello(ext(65281, u8(0)) + ext(51, u16(0)) + ext(41, {}))), &h));
    // Unknown extensions are skipped whatever they hold.
    EXPECT_TRUE(tuzTlsClientHelloParse(view(clientHello(ext(0x1234, fill(3, 0xFF)))), &h));
}

TEST(TlsServerHello, TellsRetryApartByRandomAndAppliesItsRules)
{
    // The last argument gives the message the random that marks a HelloRetryRequest. That random
    // sets Retry and decides which rules apply to key_share and cookie.
    Bytes retryBody = serverHello(ext(43, u16(0x0304)) + ext(51, u16(0x17)) + ext(44, vec16(fill(5, 9))), true);
    xtlsserverhello h{};
    ASSERT_TRUE(tuzTlsServerHelloParse(view(retryBody), &h)) << tuzErrorMessage(tuzGetError());
    EXPECT_TRUE(h.Retry);
    EXPECT_EQ(h.CipherSuite, 0x1301);
    Bytes out(retryBody.size());
    ASSERT_EQ(tuzTlsServerHelloSize(&h), retryBody.size());
    ASSERT_TRUE(tuzTlsServerHelloEncode(&h, out.data(), out.size()));
    EXPECT_EQ(out, retryBody);

    // The two-byte key_share of a retry is a broken share in a normal ServerHello.
    Bytes normal = serverHello(ext(43, u16(0x0304)) + ext(51, u16(0x17)));
    EXPECT_FALSE(tuzTlsServerHelloParse(view(normal), &h));
    // The offset is 6 because supported_versions comes first and takes 4 header bytes and 2 of
    // data.
    expectTls({XERR_PROTOCOL, EXT, "parse-server-key-share", "TLS server key-share is empty or truncated", 6});
    // The Retry flag must agree with the random when encoding.
    ASSERT_TRUE(tuzTlsServerHelloParse(view(retryBody), &h));
    // The random in h is still the retry one, so the flag now contradicts it. The size function
    // does the encoder's checks and reports a refusal as 0, under the encoder's operation name.
    h.Retry = false;
    EXPECT_EQ(tuzTlsServerHelloSize(&h), 0u);
    expectTls({XERR_VALUE, HS, "write-server-hello", "TLS ServerHello field value is not encodable", -1});

    // The server forms of these extensions are smaller than the client's: one share with no list
    // around it, an empty server_name, a single ALPN name, and for pre_shared_key the two-byte
    // index of the chosen identity.
    Bytes plain = serverHello(ext(43, u16(0x0304)) + ext(51, u16(0x1d) + vec16(fill(32, 4))) + ext(0, {}) +
                              ext(16, alpn({"h2"})) + ext(41, u16(0)));
    ASSERT_TRUE(tuzTlsServerHelloParse(view(plain), &h)) << tuzErrorMessage(tuzGetError());
    EXPECT_FALSE(h.Retry);
}

TEST(TlsServerHello, RefusesMalformedBodiesWithExactErrors)
{
    constexpr const char *op = "parse-server-hello";
    // The smallest body is 38 bytes: version 0, random 2, session id length 34, suite 35,
    // compression 37, end 38. The first row, at 37 bytes, is one short of it.
    Bytes base = serverHello({});
    Bytes v = base;
    v[0] = 0x02;
    // As in the ClientHello table, offsets in extension errors count from the extension vector:
    // the cookie comes after a 6-byte supported_versions, hence 6. "suite truncated" has 39 bytes
    // and so passes the fixed-field check, but its two-byte session id moves the suite to 37 and
    // leaves no compression byte.
    std::vector<BadHello> cases = {
        {"37 bytes", Bytes(base.begin(), base.begin() + 37), {XERR_PROTOCOL, HS, op, "TLS ServerHello fixed fields are truncated", 37}},
        {"version", v, {XERR_PROTOCOL, XTLS_ERROR_VERSION, op, "TUZ requires TLS ServerHello legacy_version 0x0303", 0}},
        {"33-byte session id", serverHello({}, false, fill(33, 1)), {XERR_PROTOCOL, HS, op, "TLS ServerHello session identifier is invalid", 34}},
        {"suite truncated", u16(0x0303) + fill(32, 2) + vec8(fill(2, 1)) + u16(0x1301), {XERR_PROTOCOL, HS, op, "TLS ServerHello cipher or compression is truncated", 37}},
        {"compression 1", u16(0x0303) + fill(32, 2) + u8(0) + u16(0x1301) + u8(1), {XERR_PROTOCOL, HS, op, "TLS ServerHello selected a non-null compression method", 37}},
        {"one extension byte", base + u8(0), {XERR_PROTOCOL, HS, op, "TLS ServerHello extension length is truncated", 38}},
        {"extension length", base + u16(9) + u16(0), {XERR_PROTOCOL, HS, op, "TLS ServerHello extension length is inconsistent", 38}},
        {"cookie outside a retry", serverHello(ext(43, u16(0x0304)) + ext(44, vec16(fill(3, 1)))), {XERR_PROTOCOL, EXT, op, "TLS cookie is forbidden in a normal ServerHello", 6}},
        {"non-empty server_name", serverHello(ext(0, u8(0))), {XERR_PROTOCOL, EXT, op, "TLS server-name acknowledgement must be empty", 0}},
        {"two ALPN names", serverHello(ext(16, alpn({"h2", "http/1.1"}))), {XERR_PROTOCOL, EXT, op, "TLS server selected more than one ALPN protocol", 0}},
        {"retry key_share with a key", serverHello(ext(51, u16(0x1d) + vec16(fill(32, 1))), true), {XERR_PROTOCOL, EXT, "parse-retry-group", "TLS retry key-share must contain exactly one group", 0}},
        {"supported_versions list", serverHello(ext(23, {}) + ext(43, versions13())), {XERR_PROTOCOL, EXT, "parse-server-version", "TLS selected version must contain exactly two bytes", 4}},
        {"repeated type", serverHello(ext(43, u16(0x0304)) + ext(43, u16(0x0304))), {XERR_PROTOCOL, EXT, op, "TLS extension type appears more than once", 6}},
    };
    for (auto &c : cases) {
        xtlsserverhello h;
        std::memset(&h, 0x5A, sizeof h);
        xtlsserverhello before = h;
        EXPECT_FALSE(tuzTlsServerHelloParse(view(c.body), &h)) << c.name;
        EXPECT_EQ(std::memcmp(&h, &before, sizeof h), 0) << c.name;
        expectTls(c.error, c.name);
    }
}

TEST(TlsEncryptedExtensions, RulesAndRoundTrip)
{
    constexpr const char *op = "parse-encrypted-extensions";
    // Values at the edge of what is allowed: fragment length code 4, heartbeat mode 2 and a record
    // size limit of 64. The table below refuses 5, 3 and 63. The type 0x7777 shows that unknown
    // extensions are passed over.
    Bytes good = ext(0, {}) + ext(1, u8(4)) + ext(15, u8(2)) + ext(28, u16(64)) + ext(16, alpn({"h2"})) +
                 ext(10, vec16(u16(0x1d))) + ext(42, {}) + ext(0x7777, fill(3, 1));
    Bytes body = vec16(good);
    xbytesview v{};
    ASSERT_TRUE(tuzTlsEncryptedExtensionsParse(view(body), &v)) << tuzErrorMessage(tuzGetError());
    // The result is the vector without its two-byte length, which is also the form that the size
    // and encode functions take.
    EXPECT_EQ(v.Data, body.data() + 2);
    ASSERT_EQ(tuzTlsEncryptedExtensionsSize(v), body.size());
    Bytes out(body.size());
    ASSERT_TRUE(tuzTlsEncryptedExtensionsEncode(v, out.data(), out.size()));
    EXPECT_EQ(out, body);
    // Encoding in place: the vector already sits two bytes into the output.
    Bytes inPlace = Bytes(2, 0) + good;
    // Data at offset 2 is where the encoder would put it anyway, so input and output overlap
    // without harm and just the length in front has to be filled in.
    ASSERT_TRUE(tuzTlsEncryptedExtensionsEncode({inPlace.data() + 2, good.size()}, inPlace.data(), inPlace.size()));
    EXPECT_EQ(inPlace, body);

    struct Case {
        const char *name;
        Bytes body;
        TlsError error;
    };
    // The early_data row puts a 4-byte item first, so its offset is 4. Its four data bytes would
    // be right in a session ticket, but here the extension is a bare acknowledgement and must be
    // empty.
    std::vector<Case> cases = {
        {"one byte", u8(0), {XERR_PROTOCOL, EXT, op, "TLS EncryptedExtensions length is truncated", 0}},
        {"length", u16(3) + ext(23, {}), {XERR_PROTOCOL, EXT, op, "TLS EncryptedExtensions length is inconsistent", 0}},
        {"early_data with data", vec16(ext(23, {}) + ext(42, u32(1))), {XERR_PROTOCOL, EXT, op, "TLS acknowledgement extension must be empty", 4}},
        {"max_fragment_length 5", vec16(ext(1, u8(5))), {XERR_PROTOCOL, EXT, op, "TLS maximum fragment length selection is invalid", 0}},
        {"heartbeat 0", vec16(ext(15, u8(0))), {XERR_PROTOCOL, EXT, op, "TLS heartbeat mode selection is invalid", 0}},
        {"heartbeat 3", vec16(ext(15, u8(3))), {XERR_PROTOCOL, EXT, op, "TLS heartbeat mode selection is invalid", 0}},
        {"record_size_limit 63", vec16(ext(28, u16(63))), {XERR_PROTOCOL, EXT, op, "TLS record size limit selection is invalid", 0}},
        {"two ALPN names", vec16(ext(16, alpn({"a", "b"}))), {XERR_PROTOCOL, EXT, op, "TLS server selected more than one ALPN protocol", 0}},
        {"bad groups", vec16(ext(10, u16(0))), {XERR_PROTOCOL, EXT, "parse-supported-groups", "TLS identifier list is empty or truncated", 0}},
        {"repeated", vec16(ext(0, {}) + ext(0, {})), {XERR_PROTOCOL, EXT, op, "TLS extension type appears more than once", 4}},
    };
    for (auto &c : cases) {
        // A marker view that is never dereferenced. If the size is still 7 after the call, the
        // failed parse hasn't published a result.
        xbytesview out2{reinterpret_cast<const uint8_t *>(1), 7};
        EXPECT_FALSE(tuzTlsEncryptedExtensionsParse(view(c.body), &out2)) << c.name;
        EXPECT_EQ(out2.Size, 7u) << c.name;
        expectTls(c.error, c.name);
    }
    // A null pointer with a size above zero isn't a valid view. The size function reports that as
    // 0, so callers must test for 0 before allocating.
    EXPECT_EQ(tuzTlsEncryptedExtensionsSize({nullptr, 3}), 0u);
    expectTls({XERR_VALUE, EXT, "size-encrypted-extensions", "TLS EncryptedExtensions vector is not encodable", -1});
    // v is still the vector from the good body and needs far more than 3 bytes. The fill value
    // shows that the length wasn't written before the capacity was checked.
    Bytes small(3, 0xEE);
    EXPECT_FALSE(tuzTlsEncryptedExtensionsEncode(v, small.data(), small.size()));
    expectTls({XERR_RANGE, EXT, "write-encrypted-extensions", "TLS EncryptedExtensions output buffer is too small", -1});
    EXPECT_EQ(small, Bytes(3, 0xEE));
}

TEST(TlsSmallMessages, FinishedAndKeyUpdate)
{
    Bytes vd = fill(32, 0x42);
    xbytesview out{};
    ASSERT_TRUE(tuzTlsFinishedParse(view(vd), 32, &out));
    EXPECT_EQ(out.Data, vd.data());
    // The message carries no length of its own, so the caller passes the one its hash gives. 32
    // bytes where 48 are expected is a fault of the peer, hence a protocol error.
    EXPECT_FALSE(tuzTlsFinishedParse(view(vd), 48, &out));
    expectTls({XERR_PROTOCOL, XTLS_ERROR_VERIFY, "parse-finished", "TLS Finished verify data length is inconsistent", 0});
    // Expected sizes that no handshake message can have: 0, and 16777216, one above the largest
    // 24-bit length. They are the caller's mistake, so the kind is an argument error even though
    // the data is good.
    for (size_t expected : {size_t(0), size_t(16777216)}) {
        EXPECT_FALSE(tuzTlsFinishedParse(view(vd), expected, &out));
        expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "parse-finished", "TLS Finished input, expected size or output is invalid", -1});
    }
    Bytes buf(31, 0);
    EXPECT_FALSE(tuzTlsFinishedEncode(view(vd), buf.data(), buf.size()));
    expectTls({XERR_RANGE, XTLS_ERROR_VERIFY, "write-finished", "TLS Finished output buffer is too small", -1});
    EXPECT_EQ(buf, Bytes(31, 0));
    EXPECT_FALSE(tuzTlsFinishedEncode({nullptr, 0}, buf.data(), buf.size()));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-finished", "TLS Finished input or output is invalid", -1});
    // Overlap is allowed: shift the verify data one byte down in place.
    Bytes shifted = u8(0) + vd;
    // The output starts one byte before the input and the two share 31 bytes, so the encoder has
    // to copy as memmove does.
    ASSERT_TRUE(tuzTlsFinishedEncode({shifted.data() + 1, 32}, shifted.data(), 32));
    EXPECT_EQ(Bytes(shifted.begin(), shifted.begin() + 32), vd);

    xtlskeyupdate req = XTLS_KEY_UPDATE_NOT_REQUESTED;
    ASSERT_TRUE(tuzTlsKeyUpdateParse(view(u8(1)), &req));
    EXPECT_EQ(req, XTLS_KEY_UPDATE_REQUESTED);
    // An undefined value, an empty body and a body one byte too long share one error. In the last
    // the first byte is valid, so the length has to be checked as well as the value.
    for (const Bytes &bad : {u8(2), Bytes{}, hex("0000")}) {
        EXPECT_FALSE(tuzTlsKeyUpdateParse(view(bad), &req));
        expectTls({XERR_PROTOCOL, HS, "parse-key-update", "TLS KeyUpdate request value is invalid", 0});
    }
    // The value from the good parse above is still there after three refusals.
    EXPECT_EQ(req, XTLS_KEY_UPDATE_REQUESTED);
    uint8_t one = 9;
    EXPECT_FALSE(tuzTlsKeyUpdateEncode(XTLS_KEY_UPDATE_REQUESTED, &one, 0));
    expectTls({XERR_RANGE, HS, "write-key-update", "TLS KeyUpdate output buffer is too small", -1});
    // The cast makes a value outside the enum. It is refused before the output is written, as the
    // 9 left in one shows below.
    EXPECT_FALSE(tuzTlsKeyUpdateEncode((xtlskeyupdate)2, &one, 1));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-key-update", "TLS KeyUpdate request or output is invalid", -1});
    EXPECT_EQ(one, 9);
    ASSERT_TRUE(tuzTlsKeyUpdateEncode(XTLS_KEY_UPDATE_NOT_REQUESTED, &one, 1));
    EXPECT_EQ(one, 0);
}

Bytes ticket13(uint32_t lifetime, const Bytes &extensions = {})
{
    // Field order on the wire: lifetime, age add, nonce with a one-byte length, ticket with a
    // two-byte length, extensions with a two-byte length. Without extensions that is 4 + 4 + 9 +
    // 42 + 2 = 61 bytes.
    return u32(lifetime) + u32(0xA1B2C3D4) + vec8(fill(8, 3)) + vec16(fill(40, 4)) + vec16(extensions);
}

TEST(TlsSessionTicket, BothVersionsRoundTripAndRefuseBadBodies)
{
    // 604800 seconds are 7 * 24 * 3600, the longest lifetime accepted; the table below refuses one
    // second more.
    Bytes t13 = ticket13(604800, ext(42, u32(16384)));
    xtlssessionticket t{};
    // The body doesn't say which version it belongs to, so the caller passes it in.
    ASSERT_TRUE(tuzTlsSessionTicketParse(0x0304, view(t13), &t)) << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(t.Lifetime, 604800u);
    EXPECT_EQ(t.AgeAdd, 0xA1B2C3D4u);
    EXPECT_EQ(t.Nonce.Size, 8u);
    EXPECT_EQ(t.Ticket.Size, 40u);
    ASSERT_EQ(tuzTlsSessionTicketSize(&t), t13.size());
    Bytes out(t13.size());
    ASSERT_TRUE(tuzTlsSessionTicketEncode(&t, out.data(), out.size()));
    EXPECT_EQ(out, t13);

    Bytes t12 = u32(7200) + vec16(fill(100, 5));
    ASSERT_TRUE(tuzTlsSessionTicketParse(0x0303, view(t12), &t));
    EXPECT_EQ(t.Version, 0x0303u);
    // t still held the TLS 1.3 ticket before this parse. The zero age and the empty views show
    // that fields which TLS 1.2 lacks are reset and not left over.
    EXPECT_EQ(t.AgeAdd, 0u);
    EXPECT_EQ(t.Nonce.Size + t.Extensions.Size, 0u);
    Bytes out12(t12.size());
    ASSERT_EQ(tuzTlsSessionTicketSize(&t), t12.size());
    ASSERT_TRUE(tuzTlsSessionTicketEncode(&t, out12.data(), out12.size()));
    EXPECT_EQ(out12, t12);

    constexpr const char *op = "parse-session-ticket";
    constexpr int32_t R = XTLS_ERROR_RESUME;
    struct Case {
        const char *name;
        xtlsversion version;
        Bytes body;
        TlsError error;
    };
    // The nonce length is at offset 8. An empty nonce puts the ticket length at 9, and a 3-byte
    // one at 12. With an empty nonce and a 3-byte ticket the extensions length is at 9 + 2 + 3 =
    // 14. The smallest TLS 1.3 body is 13 bytes, so the rows after "1.3 truncated" have at least
    // that many and fail at a later field. The last row is a wrong argument and not a bad body, so
    // it has no offset.
    std::vector<Case> cases = {
        {"1.2 truncated", 0x0303, u32(1) + u8(0), {XERR_PROTOCOL, R, op, "TLS 1.2 NewSessionTicket body is truncated", 5}},
        {"1.2 ticket length", 0x0303, u32(1) + u16(3) + u8(0), {XERR_PROTOCOL, R, op, "TLS 1.2 ticket length is inconsistent", 4}},
        {"1.3 truncated", 0x0304, fill(12, 0), {XERR_PROTOCOL, R, op, "TLS 1.3 NewSessionTicket body is truncated", 12}},
        {"lifetime 604801", 0x0304, ticket13(604801), {XERR_PROTOCOL, R, op, "TLS 1.3 ticket lifetime exceeds seven days", 0}},
        {"nonce", 0x0304, u32(1) + u32(2) + u8(200) + fill(6, 0), {XERR_PROTOCOL, R, op, "TLS 1.3 ticket nonce is truncated", 8}},
        {"ticket length missing", 0x0304, u32(1) + u32(2) + vec8(fill(3, 1)) + u8(0), {XERR_PROTOCOL, R, op, "TLS 1.3 ticket length is truncated", 12}},
        {"empty ticket", 0x0304, u32(1) + u32(2) + vec8({}) + u16(0) + u16(0), {XERR_PROTOCOL, R, op, "TLS 1.3 ticket is empty or truncated", 9}},
        {"extensions length missing", 0x0304, u32(1) + u32(2) + vec8({}) + vec16(fill(3, 1)) + u8(0), {XERR_PROTOCOL, R, op, "TLS 1.3 ticket extensions length is truncated", 14}},
        {"extensions length", 0x0304, u32(1) + u32(2) + vec8({}) + vec16(fill(3, 1)) + u16(1), {XERR_PROTOCOL, R, op, "TLS 1.3 ticket extensions length is inconsistent", 14}},
        {"early_data of 2 bytes", 0x0304, ticket13(10, ext(42, u16(1))), {XERR_PROTOCOL, EXT, op, "TLS ticket early-data limit must contain four bytes", 0}},
        {"repeated extension", 0x0304, ticket13(10, ext(5, {}) + ext(5, {})), {XERR_PROTOCOL, EXT, op, "TLS extension type appears more than once", 4}},
        {"version 1.1", 0x0302, t12, {XERR_VALUE, XTLS_ERROR_VERSION, op, "TLS message version is not supported", -1}},
    };
    for (auto &c : cases) {
        xtlssessionticket v;
        std::memset(&v, 0x5A, sizeof v);
        xtlssessionticket before = v;
        EXPECT_FALSE(tuzTlsSessionTicketParse(c.version, view(c.body), &v)) << c.name;
        // A failed parse must leave the caller's ticket as it was, down to the fields that come
        // before the fault and had already been read.
        EXPECT_EQ(std::memcmp(&v, &before, sizeof v), 0) << c.name;
        expectTls(c.error, c.name);
    }

    ASSERT_TRUE(tuzTlsSessionTicketParse(0x0304, view(t13), &t));
    // Writing obeys the same seven-day limit as parsing, so a ticket that the parser would refuse
    // can't be produced.
    t.Lifetime = 604801;
    EXPECT_EQ(tuzTlsSessionTicketSize(&t), 0u);
    expectTls({XERR_VALUE, R, "size-session-ticket", "TLS 1.3 NewSessionTicket fields are not encodable", -1});
    ASSERT_TRUE(tuzTlsSessionTicketParse(0x0303, view(t12), &t));
    // A TLS 1.2 ticket has no place for this field. Encoding it anyway would lose the value
    // without notice, so a non-zero one is refused.
    t.AgeAdd = 1;
    EXPECT_EQ(tuzTlsSessionTicketSize(&t), 0u);
    expectTls({XERR_VALUE, R, "size-session-ticket", "TLS 1.2 NewSessionTicket fields are not encodable", -1});
}

TEST(TlsEncoders, RefuseInputsOverlappingTheOutputByOneByteAtEitherEnd)
{
    Bytes body = fullClientHello();
    size_t n = body.size();
    // Output at the start of a buffer; the hello's bytes are placed so that
    // one field touches the first or the last output byte.
    for (int side = 0; side < 2; ++side) {
        // The output is the middle third, which leaves n bytes on either side for placing the
        // random without running out of the buffer.
        Bytes buf(3 * n, 0);
        uint8_t *output = buf.data() + n;
        // The other fields of h point into this copy, outside buf, so the random is the one field
        // that can overlap the output.
        Bytes copy = body;
        xtlsclienthello h{};
        ASSERT_TRUE(tuzTlsClientHelloParse(view(copy), &h));
        // Move the random so it overlaps the output by exactly one byte.
        uint8_t *random = side == 0 ? output - 31 : output + n - 1;
        // With side 0 the random starts 31 bytes before the output, so its last byte is output[0].
        // With side 1 its first byte is output[n - 1].
        std::memcpy(random, h.Random.Data, 32);
        h.Random.Data = random;
        Bytes snapshot = buf;
        EXPECT_FALSE(tuzTlsClientHelloEncode(&h, output, n));
        expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-client-hello", "TLS ClientHello input overlaps its output", -1});
        EXPECT_EQ(buf, snapshot);
        // Just clear of the output on either side is fine.
        uint8_t *clear = side == 0 ? output - 32 : output + n;
        // The new place is one byte from the old one and shares 31 bytes with it, so memcpy
        // wouldn't do.
        std::memmove(clear, random, 32);
        h.Random.Data = clear;
        EXPECT_TRUE(tuzTlsClientHelloEncode(&h, output, n)) << tuzErrorMessage(tuzGetError());
    }
    // A view whose end wraps the address space overlaps everything.
    xtlssessionticket t{};
    Bytes t13 = ticket13(5);
    ASSERT_TRUE(tuzTlsSessionTicketParse(0x0304, view(t13), &t));
    Bytes out(t13.size(), 0xCC);
    xtlssessionticket wrapped = t;
    // Four bytes are left below the top of the address space, so start + 8 wraps round to 4. An
    // overlap test that compares plain end addresses would take this view to end before the output
    // begins. The encoder must refuse it without reading from it.
    wrapped.Nonce = {reinterpret_cast<const uint8_t *>(UINTPTR_MAX - 3), 8};
    EXPECT_FALSE(tuzTlsSessionTicketEncode(&wrapped, out.data(), out.size()));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-session-ticket", "TLS NewSessionTicket input overlaps its output", -1});
    EXPECT_EQ(out, Bytes(t13.size(), 0xCC));
    // The raw extension encoder moves its data first, so in-place works.
    Bytes raw = fill(4, 0) + hex("0102030405");
    ASSERT_TRUE(tuzTlsExtensionEncode(0x1234, {raw.data() + 4, 5}, raw.data(), raw.size()));
    EXPECT_EQ(raw, hex("1234 0005 0102030405"));
    Bytes left = hex("0102030405") + fill(4, 0);
    // Here the data sits where the 4-byte header has to go. Were the header written first, it
    // would destroy 01 02 03 04 before they were moved up.
    ASSERT_TRUE(tuzTlsExtensionEncode(7, {left.data(), 5}, left.data(), left.size()));
    EXPECT_EQ(left, hex("0007 0005 0102030405"));
}

TEST(TlsEncoders, WriteNothingOnFailure)
{
    Bytes body = fullClientHello();
    xtlsclienthello h{};
    ASSERT_TRUE(tuzTlsClientHelloParse(view(body), &h));
    // One byte short is the tightest case: an encoder that checked the capacity field by field
    // would have written nearly the whole message before it noticed.
    Bytes out(body.size() - 1, 0x77);
    EXPECT_FALSE(tuzTlsClientHelloEncode(&h, out.data(), out.size()));
    expectTls({XERR_RANGE, HS, "write-client-hello", "TLS ClientHello output buffer is too small", -1});
    EXPECT_EQ(out, Bytes(body.size() - 1, 0x77));
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas in the table can't capture anything. That is
        // why the replacement bytes below are static; it also keeps them alive while the views
        // point at them.
        void (*spoil)(xtlsclienthello &);
        TlsError error;
    };
    static Bytes odd = {0x13, 0x01, 0x13};
    static Bytes noNull = {1};
    // Each row changes one field of a valid hello, so the error can come from that field alone.
    // The last row cuts a byte off the final extension, and its error carries the parser's
    // operation name, because the encoder applies the parser's extension rules.
    std::vector<Case> cases = {
        {"version", [](xtlsclienthello &x) { x.LegacyVersion = 0x0304; }, {XERR_VALUE, XTLS_ERROR_VERSION, "write-client-hello", "TLS ClientHello legacy_version must be 0x0303", 0}},
        {"random", [](xtlsclienthello &x) { x.Random.Size = 31; }, {XERR_VALUE, HS, "write-client-hello", "TLS ClientHello field length is not encodable", -1}},
        {"odd suites", [](xtlsclienthello &x) { x.CipherSuites.Data = view(odd); }, {XERR_VALUE, HS, "write-client-hello", "TLS ClientHello field length is not encodable", -1}},
        {"no null", [](xtlsclienthello &x) { x.CompressionMethods = view(noNull); }, {XERR_VALUE, HS, "write-client-hello", "TLS ClientHello must offer null compression", -1}},
        {"invalid view", [](xtlsclienthello &x) { x.SessionId = {nullptr, 1}; }, {XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "write-client-hello", "TLS ClientHello view is invalid", -1}},
        {"bad extension", [](xtlsclienthello &x) { x.Extensions.Size -= 1; }, {XERR_PROTOCOL, EXT, "parse-client-hello", "TLS extension vector contains a truncated item", 137}},
    };
    for (auto &c : cases) {
        // A fresh copy for each row, so one row's damage doesn't reach the next.
        xtlsclienthello bad = h;
        c.spoil(bad);
        // Ten bytes more than needed, so that a refusal can't be put down to the buffer size.
        Bytes o(body.size() + 10, 0x77);
        EXPECT_FALSE(tuzTlsClientHelloEncode(&bad, o.data(), o.size())) << c.name;
        EXPECT_EQ(o, Bytes(body.size() + 10, 0x77)) << c.name;
        // The row is picked out by its name, so renaming it in the table would send it to the full
        // comparison below.
        if (std::string(c.name) == "bad extension") {
            // The offset is the cut item's start; just check kind and message.
            const xerror *e = tuzGetError();
            ASSERT_NE(e, nullptr);
            EXPECT_STREQ(tuzErrorMessage(e), c.error.message);
            tuzClearError();
            continue;
        }
        expectTls(c.error, c.name);
    }
}

TEST(TlsParsers, PublishNothingWhenAnyByteIsCorrupted)
{
    Bytes ch = fullClientHello();
    EXPECT_GT(sweepUntouched<xtlsclienthello>(ch, tuzTlsClientHelloParse), 0u);
    Bytes sh = serverHello(ext(43, u16(0x0304)) + ext(51, u16(0x1d) + vec16(fill(32, 4))) + ext(16, alpn({"h2"})));
    EXPECT_GT(sweepUntouched<xtlsserverhello>(sh, tuzTlsServerHelloParse), 0u);
    // The same parser as for sh, but the retry random takes it through the other set of extension
    // rules, so both shapes are swept.
    Bytes hrr = serverHello(ext(43, u16(0x0304)) + ext(51, u16(0x17)) + ext(44, vec16(fill(5, 9))), true);
    EXPECT_GT(sweepUntouched<xtlsserverhello>(hrr, tuzTlsServerHelloParse), 0u);
    Bytes ee = vec16(ext(1, u8(4)) + ext(28, u16(64)) + ext(16, alpn({"h2"})) + ext(10, vec16(u16(0x1d))));
    EXPECT_GT(sweepUntouched<xbytesview>(ee, tuzTlsEncryptedExtensionsParse), 0u);
    Bytes t13 = ticket13(600, ext(42, u32(100)));
    EXPECT_GT(sweepUntouched<xtlssessionticket>(
                  t13, [](xbytesview b, xtlssessionticket *t) { return tuzTlsSessionTicketParse(0x0304, b, t); }),
              0u);
    Bytes t12 = u32(600) + vec16(fill(20, 1));
    EXPECT_GT(sweepUntouched<xtlssessionticket>(
                  t12, [](xbytesview b, xtlssessionticket *t) { return tuzTlsSessionTicketParse(0x0303, b, t); }),
              0u);
    EXPECT_GT(sweepUntouched<xtlskeyupdate>(u8(1), tuzTlsKeyUpdateParse), 0u);
    EXPECT_GT(sweepUntouched<xbytesview>(fill(12, 1),
                                         [](xbytesview b, xbytesview *v) { return tuzTlsFinishedParse(b, 12, v); }),
              0u);
}

TEST(TlsExtensions, FramingCursorAndNames)
{
    // The three types share the low byte 0x10, so a duplicate check that looked at that byte alone
    // would refuse this valid vector.
    Bytes vec = ext(0x0010, alpn({"h2"})) + ext(0x0110, {}) + ext(0x0210, u8(1));
    xtlsextensioncursor c;
    ASSERT_TRUE(tuzTlsExtensionsInit(&c, view(vec)));
    xtlsextension e;
    std::vector<uint16_t> types;
    while (tuzTlsExtensionsRead(&c, &e) == XTLS_ITEM_VALUE)
        types.push_back(e.Type);
    EXPECT_EQ(types, (std::vector<uint16_t>{0x10, 0x110, 0x210}));
    // Reading on after the end gives DONE again and not an error.
    EXPECT_EQ(tuzTlsExtensionsRead(&c, &e), XTLS_ITEM_DONE);
    EXPECT_TRUE(tuzTlsExtensionsValidate(view(vec)));

    // A repeat after a colliding type is still found, and the cursor stays put.
    Bytes dup = ext(0x0010, {}) + ext(0x0110, {}) + ext(0x0010, {});
    ASSERT_TRUE(tuzTlsExtensionsInit(&c, view(dup)));
    ASSERT_EQ(tuzTlsExtensionsRead(&c, &e), XTLS_ITEM_VALUE);
    ASSERT_EQ(tuzTlsExtensionsRead(&c, &e), XTLS_ITEM_VALUE);
    xtlsextensioncursor saved = c;
    xtlsextension keep = e;
    EXPECT_EQ(tuzTlsExtensionsRead(&c, &e), XTLS_ITEM_ERROR);
    expectTls({XERR_PROTOCOL, EXT, "read-extensions", "TLS extension type appears more than once", 8});
    // The failed read moved neither the cursor nor the last extension, so a caller still holds the
    // state from before the fault.
    EXPECT_EQ(std::memcmp(&c, &saved, sizeof c), 0);
    EXPECT_EQ(std::memcmp(&e, &keep, sizeof e), 0);
    // 0x0110 stands before the repeated item, yet the search fails: it checks the vector to its
    // end before it answers, so a found extension means that the framing is sound.
    EXPECT_EQ(tuzTlsExtensionsFind(view(dup), 0x0110, &e), XTLS_ITEM_ERROR);
    expectTls({XERR_PROTOCOL, EXT, "find-extension", "TLS extension type appears more than once", 8});
    // One above the 16-bit range. Cut down to 16 bits it would become type 0 and could match
    // server_name, so it is refused instead.
    EXPECT_EQ(tuzTlsExtensionsFind(view(vec), 0x10000, &e), XTLS_ITEM_ERROR);
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "find-extension", "TLS extension type or output is invalid", -1});
    // A cursor is a plain struct that a caller can spoil. An offset beyond the data is refused as
    // an argument error before anything is read.
    c.Offset = vec.size() + 1;
    c.Data = view(vec);
    EXPECT_EQ(tuzTlsExtensionsRead(&c, &e), XTLS_ITEM_ERROR);
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "read-extensions", "TLS extension cursor or output is invalid", -1});

    size_t required = 0;
    EXPECT_EQ(tuzTlsExtensionParse(view(hex("0010")), &e, &required), XTLS_AGAIN);
    // With part of the header present, the answer is the header size, 4. Once the length field can
    // be read, as in the next call, it is the whole item: 4 + 5 = 9.
    EXPECT_EQ(required, 4u);
    EXPECT_EQ(tuzTlsExtensionParse(view(hex("0010 0005 0203")), &e, &required), XTLS_AGAIN);
    EXPECT_EQ(required, 9u);
    EXPECT_EQ(tuzTlsExtensionParse(view(vec), &e, &required), XTLS_OK);
    // The first item alone: a 4-byte header, a 2-byte list length and "h2" with its length byte
    // make 9. The items after it are ignored.
    EXPECT_EQ(e.EncodedSize, 9u);
    EXPECT_EQ(tuzTlsExtensionSize(65535), 65539u);
    // Zero stands for failure, which can't be mistaken for a size, since even an empty extension
    // takes 4 bytes.
    EXPECT_EQ(tuzTlsExtensionSize(65536), 0u);
    expectTls({XERR_RANGE, EXT, "size-extension", "TLS extension data exceeds the wire limit", -1});
    uint8_t small[6] = {9, 9, 9, 9, 9, 9};
    // Three data bytes need 7 bytes with the header, one more than there is.
    EXPECT_FALSE(tuzTlsExtensionEncode(1, view(hex("010203")), small, 6));
    expectTls({XERR_RANGE, EXT, "encode-extension", "TLS extension output buffer is too small", -1});
    // Empty data would fit in the 6 bytes, so the type is the one thing wrong here.
    EXPECT_FALSE(tuzTlsExtensionEncode(65536, {}, small, 6));
    expectTls({XERR_VALUE, EXT, "encode-extension", "TLS extension type does not fit the wire format", -1});
    EXPECT_EQ(small[0], 9);

    EXPECT_STREQ(tuzTlsExtensionName(16), "application_layer_protocol_negotiation");
    EXPECT_STREQ(tuzTlsExtensionName(65281), "renegotiation_info");
    EXPECT_STREQ(tuzTlsExtensionName(2), "unknown_extension");
    // The low 16 bits are 0x33, which is key_share. The lookup must compare the whole value and
    // not a shortened one.
    EXPECT_STREQ(tuzTlsExtensionName(0x10033), "unknown_extension");
}

} // namespace
