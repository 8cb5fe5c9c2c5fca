// Identifier-list helpers and the selectors: input checks in their order,
// outputs untouched on failure, local preference winning, the TLS 1.2
// ECDSA widening, client version selection and key-share selection.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hello_fixtures.h"

namespace {

using namespace hello_fixtures;

// The result holds a pointer and a size into b rather than a copy, so b has to outlive it. That is
// why the tests keep each list in a named Bytes before wrapping it.
xtlsids ids(const Bytes &b) { return {view(b)}; }
// Appends the values in the order given, two bytes each, so three values make a six-byte list.
// Adding u8(0) to the result gives the odd-length lists used for the malformed cases.
Bytes list16(std::initializer_list<uint16_t> values)
{
    Bytes b;
    for (uint16_t v : values)
        b = b + u16(v);
    return b;
}

// Gives an empty view a non-null address, so a zero-length list can be tested apart from a null
// pointer.
const uint8_t kJunk[1] = {0};
// Null data with a non-zero size is an invalid view, unlike {nullptr, 0}, which the helpers accept
// as an empty list.
const xtlsids kBadView = {{nullptr, 4}};

// Covers the three list helpers first on valid lists, then on invalid ones. Since 0 and false are
// also ordinary answers, the error state is what separates "empty" or "not found" from "invalid
// list", so it is checked after both groups of calls.
TEST(TlsIdsHelpers, CountGetContain)
{
    Bytes b = list16({0x0017, 0x001D, 0x0117});
    xtlsids list = ids(b);
    EXPECT_EQ(tuzTlsIdsCount(&list), 3u);
    uint16_t v = 0;
    ASSERT_TRUE(tuzTlsIdsGet(&list, 2, &v));
    EXPECT_EQ(v, 0x0117);
    EXPECT_TRUE(tuzTlsIdsContain(&list, 0x001D));
    // 0x1D00 is 0x001D with its bytes swapped, so a lookup that read the identifiers in the wrong
    // byte order would find it.
    EXPECT_FALSE(tuzTlsIdsContain(&list, 0x1D00));
    xtlsids empty = {{nullptr, 0}};
    EXPECT_EQ(tuzTlsIdsCount(&empty), 0u);
    EXPECT_FALSE(tuzTlsIdsContain(&empty, 0));
    // Neither the failed lookup nor the empty list counts as an error.
    EXPECT_EQ(tuzGetError(), nullptr);

    // Five bytes are two whole identifiers and half of a third. The list is refused as a whole:
    // even index 0, which lies entirely inside it, cannot be read in the loop below.
    xtlsids odd = {{b.data(), 5}};
    for (const xtlsids *bad : {(const xtlsids *)nullptr, &kBadView, (const xtlsids *)&odd}) {
        EXPECT_EQ(tuzTlsIdsCount(bad), 0u);
        expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "count-tls-ids", "TLS identifier list is invalid", -1});
        EXPECT_FALSE(tuzTlsIdsContain(bad, 0x0017));
        expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "contain-tls-id", "TLS identifier list is invalid", -1});
        // A marker value that is not in the list; finding it again after the call shows that the
        // failed get did not write its output.
        v = 0xABCD;
        EXPECT_FALSE(tuzTlsIdsGet(bad, 0, &v));
        expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "get-tls-id", "TLS identifier list or output is invalid",
                   -1});
        EXPECT_EQ(v, 0xABCD);
    }
    EXPECT_FALSE(tuzTlsIdsGet(&list, 0, nullptr));
    expectTls({XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, "get-tls-id", "TLS identifier list or output is invalid", -1});
    v = 0xABCD;
    // The list has three entries, so 3 is the first index past the end. The expected error carries
    // the rejected index as its last field, where the invalid-list errors carry -1.
    EXPECT_FALSE(tuzTlsIdsGet(&list, 3, &v));
    expectTls({XERR_RANGE, XTLS_ERROR_EXTENSION, "get-tls-id", "TLS identifier index is out of range", 3});
    // An end offset computed as (index + 1) * 2 would wrap to 0 for SIZE_MAX and look as if it
    // were in bounds; the index must be refused all the same.
    EXPECT_FALSE(tuzTlsIdsGet(&list, SIZE_MAX, &v));
    EXPECT_STREQ(tuzErrorMessage(tuzGetError()), "TLS identifier index is out of range");
    tuzClearError();
    EXPECT_EQ(v, 0xABCD);
}

// One row per failing call: `call` writes into a sentinel-filled output that
// must stay untouched.
struct BadSelect {
    const char *name;
    // Takes void * because the selectors write different output types; each lambda casts the
    // buffer to the type its selector expects. The rows that test a null output ignore the
    // argument.
    std::function<xtlsitemresult(void *out)> call;
    TlsError error;
};

// Each row breaks one or two inputs and names the one error that must be reported. Where a row has
// two faults, the expected error shows which check runs first.
TEST(TlsSelect, BadInputTable)
{
    // Holds a cipher suite, a version and a group, so the same offer can serve several selectors.
    const Bytes good = list16({0x1301, 0x0304, 0x0017});
    // Seven bytes: three complete identifiers and a stray byte.
    const Bytes odd = good + u8(0);
    const uint16_t pref16[] = {0x0017};
    // The repeated values are not neighbours, so a check that compared only adjacent entries would
    // miss them.
    const uint16_t dup16[] = {0x0017, 0x0018, 0x0017};
    const xtlsversion versions[] = {0x0304};
    // The unsupported version comes second, after one that is supported, so the whole preference
    // list has to be validated and not just its first entry. badCiphers and badSchemes are built
    // the same way.
    const xtlsversion badVersions[] = {0x0304, 0x0302};
    const xtlscipher ciphers[] = {0x1301};
    const xtlscipher badCiphers[] = {0x1301, 0xC009};
    const xtlssignature schemes[] = {0x0403};
    const xtlssignature badSchemes[] = {0x0403, 0x0201};
    auto g = [&](const Bytes &b) { return ids(b); };
    const xtlsids goodIds = g(good), oddIds = g(odd);
    const xtlsids emptyIds = {{kJunk, 0}};
    const char *sel = "select-tls-id", *ver = "select-tls-version", *cip = "select-tls-cipher",
               *sig = "select-tls-signature";
    // The operation stays null in these three shared errors because each selector reports its own
    // name; at() fills it in on a copy for each row.
    const TlsError prefInvalid = {XERR_ARGUMENT, XTLS_ERROR_NEGOTIATION, nullptr, "TLS preference list is invalid", -1};
    const TlsError prefDup = {XERR_VALUE, XTLS_ERROR_NEGOTIATION, nullptr, "TLS preference list contains a duplicate",
                              -1};
    // This one is a protocol error at offset 0 because the fault lies in the list the peer sent,
    // whereas the two above blame the caller's preferences.
    const TlsError incomplete = {XERR_PROTOCOL, XTLS_ERROR_EXTENSION, nullptr,
                                 "TLS identifier list must contain complete 16-bit values", 0};
    auto at = [](TlsError e, const char *op) {
        e.operation = op;
        return e;
    };
    auto u16out = [](void *o) { return (uint16_t *)o; };
    auto u32out = [](void *o) { return (uint32_t *)o; };
    // The order shown is arguments, then local preferences, then the peer's list: "ids dup prefs"
    // pairs a repeated preference with an odd offer and expects the duplicate error. In "ids
    // overflowing prefs", SIZE_MAX / 2 + 1 entries of two bytes wrap to a size of 0, so the count
    // must be refused before the one-element array is read. An empty offer is an error here,
    // although tuzTlsIdsCount accepts an empty list. The lambdas capture the locals above by
    // reference, so the table must stay within this function.
    const BadSelect cases[] = {
        // Identifiers.
        {"ids null offered", [&](void *o) { return tuzTlsIdsSelect(nullptr, pref16, 1, u16out(o)); },
         {XERR_ARGUMENT, XTLS_ERROR_NEGOTIATION, sel, "TLS offered identifiers or output is invalid", -1}},
        {"ids bad view", [&](void *o) { return tuzTlsIdsSelect(&kBadView, pref16, 1, u16out(o)); },
         {XERR_ARGUMENT, XTLS_ERROR_NEGOTIATION, sel, "TLS offered identifiers or output is invalid", -1}},
        {"ids null prefs", [&](void *o) { return tuzTlsIdsSelect(&goodIds, nullptr, 1, u16out(o)); },
         at(prefInvalid, sel)},
        {"ids overflowing prefs", [&](void *o) { return tuzTlsIdsSelect(&goodIds, pref16, SIZE_MAX / 2 + 1, u16out(o)); },
         at(prefInvalid, sel)},
        // The preference list is checked before the peer's list.
        {"ids dup prefs", [&](void *o) { return tuzTlsIdsSelect(&oddIds, dup16, 3, u16out(o)); }, at(prefDup, sel)},
        {"ids odd offer", [&](void *o) { return tuzTlsIdsSelect(&oddIds, pref16, 1, u16out(o)); },
         at(incomplete, sel)},
        {"ids empty offer", [&](void *o) { return tuzTlsIdsSelect(&emptyIds, pref16, 1, u16out(o)); },
         at(incomplete, sel)},
        // Versions.
        {"version null out", [&](void *) { return tuzTlsVersionSelect(&goodIds, versions, 1, nullptr); },
         {XERR_ARGUMENT, XTLS_ERROR_NEGOTIATION, ver, "TLS offered versions or output is invalid", -1}},
        {"version unsupported pref", [&](void *o) { return tuzTlsVersionSelect(&oddIds, badVersions, 2, u32out(o)); },
         {XERR_VALUE, XTLS_ERROR_NEGOTIATION, ver, "TLS version preference is unsupported", -1}},
        // Ciphers.
        {"cipher bad version",
         [&](void *o) { return tuzTlsCipherSelect(0x0302, &goodIds, XTLS_IDENTITY_RSA, ciphers, 1, u32out(o)); },
         {XERR_ARGUMENT, XTLS_ERROR_NEGOTIATION, cip, "TLS cipher selection input or output is invalid", -1}},
        {"cipher bad identity",
         [&](void *o) { return tuzTlsCipherSelect(0x0304, &goodIds, (xtlsidentitytype)8, ciphers, 1, u32out(o)); },
         {XERR_ARGUMENT, XTLS_ERROR_NEGOTIATION, cip, "TLS cipher selection input or output is invalid", -1}},
        {"cipher null offered",
         [&](void *o) { return tuzTlsCipherSelect(0x0304, nullptr, XTLS_IDENTITY_RSA, ciphers, 1, u32out(o)); },
         {XERR_ARGUMENT, XTLS_ERROR_NEGOTIATION, cip, "TLS cipher selection input or output is invalid", -1}},
        {"cipher unsupported pref",
         [&](void *o) { return tuzTlsCipherSelect(0x0304, &oddIds, XTLS_IDENTITY_RSA, badCiphers, 2, u32out(o)); },
         {XERR_VALUE, XTLS_ERROR_NEGOTIATION, cip, "TLS cipher preference is unsupported", -1}},
        {"cipher odd offer",
         [&](void *o) { return tuzTlsCipherSelect(0x0304, &oddIds, XTLS_IDENTITY_RSA, ciphers, 1, u32out(o)); },
         at(incomplete, cip)},
        // Signatures.
        {"signature null out",
         [&](void *) { return tuzTlsSignatureSelect(0x0304, &goodIds, XTLS_IDENTITY_RSA, schemes, 1, nullptr); },
         {XERR_ARGUMENT, XTLS_ERROR_NEGOTIATION, sig, "TLS signature selection input or output is invalid", -1}},
        {"signature unsupported pref",
         [&](void *o) { return tuzTlsSignatureSelect(0x0304, &oddIds, XTLS_IDENTITY_RSA, badSchemes, 2, u32out(o)); },
         {XERR_VALUE, XTLS_ERROR_NEGOTIATION, sig, "TLS signature preference is unsupported", -1}},
    };
    for (const BadSelect &c : cases) {
        // Eight bytes have room for the 16-bit and the 32-bit outputs, and checking all of them
        // also catches a write that is wider than the output type.
        uint8_t out[8];
        memset(out, 0x5A, sizeof out);
        EXPECT_EQ(c.call(out), XTLS_ITEM_ERROR) << c.name;
        expectTls(c.error, c.name);
        for (uint8_t b : out)
            ASSERT_EQ(b, 0x5A) << c.name;
    }
}

// Of the preferences, 0x001D is not offered, so 0x0017 wins although the peer lists it last.
// Following the peer's order would have given 0x0018.
TEST(TlsSelect, LocalPreferenceWins)
{
    Bytes offered = list16({0x0018, 0x0117, 0x0017});
    xtlsids list = ids(offered);
    const uint16_t prefs[] = {0x001D, 0x0017, 0x0018};
    uint16_t out = 0;
    ASSERT_EQ(tuzTlsIdsSelect(&list, prefs, 3, &out), XTLS_ITEM_VALUE);
    EXPECT_EQ(out, 0x0017);
    const uint16_t none[] = {0x001D, 0x001E};
    // With nothing in common the result is DONE, which is not an error and leaves the output as it
    // was.
    out = 0x7777;
    EXPECT_EQ(tuzTlsIdsSelect(&list, none, 2, &out), XTLS_ITEM_DONE);
    EXPECT_EQ(out, 0x7777);
    // A null preference pointer is valid when the count is 0; the same pointer with a count of 1
    // is refused in the table above.
    EXPECT_EQ(tuzTlsIdsSelect(&list, nullptr, 0, &out), XTLS_ITEM_DONE);
    EXPECT_EQ(tuzGetError(), nullptr);

    // The peer lists 0x0303 first and ends with a version that is not among the preferences.
    // Neither affects the result, which follows the local order.
    Bytes v = list16({0x0303, 0x0304, 0x7F1C});
    xtlsids vlist = ids(v);
    const xtlsversion both[] = {0x0304, 0x0303};
    xtlsversion version = 0;
    ASSERT_EQ(tuzTlsVersionSelect(&vlist, both, 2, &version), XTLS_ITEM_VALUE);
    EXPECT_EQ(version, 0x0304u);
}

// A suite has to be offered, belong to the negotiated version and, in TLS 1.2, fit the server's
// identity. The selector walks the local list and takes the first suite that passes all three.
TEST(TlsSelect, CiphersFollowVersionAndIdentity)
{
    // A browser-like offer: 1.3 suites, then 1.2 ECDSA and RSA suites.
    Bytes offered = list16({0x1302, 0x1301, 0xC02F, 0xC02B, 0xCCA9, 0xC030, 0x00FF});
    xtlsids list = ids(offered);
    const xtlscipher *prefs = nullptr;
    // The nine entries match the literal count passed in the loop below; change both together.
    xtlscipher defaults[] = {0x1301, 0x1303, 0x1302, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8, 0xC02C, 0xC030};
    prefs = defaults;
    struct Case {
        xtlsversion version;
        xtlsidentitytype identity;
        xtlscipher want; // 0: DONE
    };
    // In TLS 1.3 the suite does not depend on the identity, so even NONE gets 0x1301, ahead of the
    // 0x1302 that the client lists first. In TLS 1.2 the three leading 1.3 suites are passed over:
    // ECDSA and Ed25519 identities stop at 0xC02B, RSA ones go on to 0xC02F, and NONE fits no
    // suite at all.
    const Case cases[] = {
        {0x0304, XTLS_IDENTITY_NONE, 0x1301},
        {0x0304, XTLS_IDENTITY_RSA, 0x1301},
        {0x0303, XTLS_IDENTITY_ECDSA_P384, 0xC02B},
        {0x0303, XTLS_IDENTITY_ED25519, 0xC02B},
        {0x0303, XTLS_IDENTITY_RSA, 0xC02F},
        {0x0303, XTLS_IDENTITY_RSA_PSS, 0xC02F},
        {0x0303, XTLS_IDENTITY_NONE, 0},
    };
    for (const Case &c : cases) {
        // Starting from 0 lets one comparison serve both outcomes, since a DONE row must leave the
        // 0 in place.
        xtlscipher out = 0;
        xtlsitemresult r = tuzTlsCipherSelect(c.version, &list, c.identity, prefs, 9, &out);
        EXPECT_EQ(r, c.want ? XTLS_ITEM_VALUE : XTLS_ITEM_DONE) << c.version << " " << c.identity;
        EXPECT_EQ(out, c.want) << c.version << " " << c.identity;
    }
    // Ed25519 in 1.2: the ECDSA suites fit, the RSA one does not.
    Bytes rsaFirst = list16({0xC02F, 0xCCA9});
    xtlsids rsaList = ids(rsaFirst);
    const xtlscipher rsaPref[] = {0xC02F, 0xCCA9};
    xtlscipher out = 0;
    ASSERT_EQ(tuzTlsCipherSelect(0x0303, &rsaList, XTLS_IDENTITY_ED25519, rsaPref, 2, &out), XTLS_ITEM_VALUE);
    EXPECT_EQ(out, 0xCCA9u);
}

// In TLS 1.3 an ECDSA scheme names its curve as well as its hash, while in TLS 1.2 it leaves the
// curve open. The same key can therefore get a different scheme in each version.
TEST(TlsSelect, SignaturesBindTheCurveOnlyInTls13)
{
    Bytes offered = list16({0x0804, 0x0403, 0x0503});
    xtlsids list = ids(offered);
    const xtlssignature prefs[] = {0x0403, 0x0503, 0x0804};
    struct Case {
        xtlsversion version;
        xtlsidentitytype identity;
        xtlssignature want;
    };
    // A P-384 key takes the first preference, 0x0403, in 1.2 but must go on to 0x0503 in 1.3. A
    // P-521 key finds no scheme for its curve in 1.3, yet 0x0403 serves it in 1.2. 0x0804 is the
    // PSS scheme for plain RSA keys, so an RSA_PSS identity cannot use it, and no Ed25519 scheme
    // is offered.
    const Case cases[] = {
        {0x0303, XTLS_IDENTITY_ECDSA_P384, 0x0403},
        {0x0304, XTLS_IDENTITY_ECDSA_P384, 0x0503},
        {0x0304, XTLS_IDENTITY_ECDSA_P521, 0},
        {0x0303, XTLS_IDENTITY_ECDSA_P521, 0x0403},
        {0x0304, XTLS_IDENTITY_RSA, 0x0804},
        {0x0304, XTLS_IDENTITY_RSA_PSS, 0},
        {0x0303, XTLS_IDENTITY_ED25519, 0},
    };
    for (const Case &c : cases) {
        xtlssignature out = 0;
        xtlsitemresult r = tuzTlsSignatureSelect(c.version, &list, c.identity, prefs, 3, &out);
        EXPECT_EQ(r, c.want ? XTLS_ITEM_VALUE : XTLS_ITEM_DONE) << c.version << " " << c.identity;
        EXPECT_EQ(out, c.want);
    }
    // PKCS#1 is preferred but refused in 1.3.
    Bytes pk = list16({0x0401, 0x0804});
    xtlsids pkList = ids(pk);
    const xtlssignature pkPrefs[] = {0x0401, 0x0804};
    xtlssignature out = 0;
    ASSERT_EQ(tuzTlsSignatureSelect(0x0304, &pkList, XTLS_IDENTITY_RSA, pkPrefs, 2, &out), XTLS_ITEM_VALUE);
    EXPECT_EQ(out, 0x0804u);
    ASSERT_EQ(tuzTlsSignatureSelect(0x0303, &pkList, XTLS_IDENTITY_RSA, pkPrefs, 2, &out), XTLS_ITEM_VALUE);
    EXPECT_EQ(out, 0x0401u);
}

// Callers pass a temporary body and use the parsed hello after it is gone, so the bytes go through
// held() and not a plain view. The check is EXPECT_TRUE because the ASSERT macros cannot be used
// in a function that returns a value; after a failed parse the test is marked failed but runs on.
xtlsclienthello parsedHello(const Bytes &body)
{
    xtlsclienthello hello{};
    EXPECT_TRUE(tuzTlsClientHelloParse(held(body), &hello));
    return hello;
}

// The versions offered come from the supported_versions extension (43) if the hello has one, and
// otherwise from the legacy version field. Selection then follows the local preferences.
TEST(TlsSelect, ClientVersion)
{
    const xtlsversion both[] = {0x0304, 0x0303};
    const xtlsversion only13[] = {0x0304};
    xtlsversion out = 0;
    // No supported_versions: TLS 1.2 or nothing.
    xtlsclienthello legacy = parsedHello(clientHello(ext(10, vec16(u16(0x001D)))));
    ASSERT_EQ(tuzTlsClientVersionSelect(&legacy, both, 2, &out), XTLS_ITEM_VALUE);
    EXPECT_EQ(out, 0x0303u);
    // Clears the 0x0303 of the previous call, so that the check after DONE can show that nothing
    // was written.
    out = 0;
    EXPECT_EQ(tuzTlsClientVersionSelect(&legacy, only13, 1, &out), XTLS_ITEM_DONE);
    EXPECT_EQ(out, 0u);
    xtlsclienthello bare = parsedHello(clientHello({}));
    ASSERT_EQ(tuzTlsClientVersionSelect(&bare, both, 2, &out), XTLS_ITEM_VALUE);
    EXPECT_EQ(out, 0x0303u);
    // With it, local order decides.
    xtlsclienthello modern = parsedHello(clientHello(ext(43, vec8(u16(0x0303) + u16(0x0304)))));
    ASSERT_EQ(tuzTlsClientVersionSelect(&modern, both, 2, &out), XTLS_ITEM_VALUE);
    EXPECT_EQ(out, 0x0304u);
    const xtlsversion only12[] = {0x0303};
    ASSERT_EQ(tuzTlsClientVersionSelect(&modern, only12, 1, &out), XTLS_ITEM_VALUE);
    EXPECT_EQ(out, 0x0303u);
    EXPECT_EQ(tuzGetError(), nullptr);

    // This marker has to survive every failing call from here on; it is compared once, at the end
    // of the test.
    out = 0x99;
    EXPECT_EQ(tuzTlsClientVersionSelect(nullptr, both, 2, &out), XTLS_ITEM_ERROR);
    expectTls({XERR_ARGUMENT, XTLS_ERROR_NEGOTIATION, "select-client-version",
               "TLS ClientHello or version output is invalid", -1});
    // A copy that differs from a working hello in the legacy version alone, so nothing else can
    // cause the failure.
    xtlsclienthello old = legacy;
    old.LegacyVersion = 0x0301;
    EXPECT_EQ(tuzTlsClientVersionSelect(&old, both, 2, &out), XTLS_ITEM_ERROR);
    expectTls({XERR_VALUE, XTLS_ERROR_NEGOTIATION, "select-client-version", "TLS ClientHello legacy version is invalid",
               -1});
    // A malformed supported_versions fails with the parser's error.
    xtlsclienthello broken = modern;
    // The version vector is complete, but the extension body has one byte more after it.
    Bytes badExt = ext(43, vec8(u16(0x0304)) + u8(0));
    broken.Extensions = held(badExt);
    EXPECT_EQ(tuzTlsClientVersionSelect(&broken, both, 2, &out), XTLS_ITEM_ERROR);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_PROTOCOL);
    tuzClearError();
    // The preference checks still apply.
    const xtlsversion tls11[] = {0x0302};
    // The expected operation is "select-tls-version", not "select-client-version": a bad
    // preference is reported under the name of the plain version selector.
    EXPECT_EQ(tuzTlsClientVersionSelect(&modern, tls11, 1, &out), XTLS_ITEM_ERROR);
    expectTls({XERR_VALUE, XTLS_ERROR_NEGOTIATION, "select-tls-version", "TLS version preference is unsupported", -1});
    EXPECT_EQ(out, 0x99u);
}

// Builds a key-share list in wire form: each entry is a group, a 16-bit length and the key, and
// the whole has a 16-bit length in front. Every key is filled with one byte value, so a test can
// tell from the first key byte which share it was given.
Bytes keyShares(std::initializer_list<std::pair<uint16_t, uint8_t>> entries)
{
    Bytes inner;
    for (auto [group, fillByte] : entries) {
        // Known groups get a key of their real size; for 0x0017 that is 65 bytes and an entry of 2
        // + 2 + 65 = 69. A group without an info record gets 8 bytes.
        size_t size = tuzTlsGroupInfo(group) ? tuzTlsGroupInfo(group)->PublicSize : 8;
        inner = inner + u16(group) + vec16(fill(size, fillByte));
    }
    return vec16(inner);
}

// Deployed clients repeat values (Safari lists rsa_pss_rsae_sha384 twice):
// a peer's list may, and its first occurrence is the one that counts.
TEST(TlsSelect, PeerRepeatsAreAccepted)
{
    // The one scheme the server wants, 0x0805, is the one that appears twice.
    Bytes schemes = list16({0x0403, 0x0804, 0x0805, 0x0805, 0x0401});
    xtlsids offered = ids(schemes);
    const xtlssignature pss[] = {XTLS_SIGNATURE_RSA_PSS_RSAE_SHA384};
    xtlssignature scheme = 0;
    ASSERT_EQ(tuzTlsSignatureSelect(0x0304, &offered, XTLS_IDENTITY_RSA, pss, 1, &scheme), XTLS_ITEM_VALUE)
        << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(scheme, XTLS_SIGNATURE_RSA_PSS_RSAE_SHA384);
    // Here the repeat stands before the wanted suite, so the search has to get past it.
    Bytes suites = list16({0x1301, 0x1301, 0x1302});
    xtlsids suiteIds = ids(suites);
    const xtlscipher second[] = {0x1302};
    xtlscipher cipher = 0;
    ASSERT_EQ(tuzTlsCipherSelect(0x0304, &suiteIds, XTLS_IDENTITY_RSA, second, 1, &cipher), XTLS_ITEM_VALUE);
    EXPECT_EQ(cipher, 0x1302u);
    // Groups repeated, shares in order of their first occurrence.
    Bytes groups = list16({0x001D, 0x0017, 0x001D, 0x0017});
    xtlsids groupIds = ids(groups);
    const uint16_t prefs[] = {0x0017};
    xtlskeyshareselection sel{};
    Bytes shares = keyShares({{0x001D, 1}, {0x0017, 2}});
    ASSERT_EQ(tuzTlsKeyShareSelect(&groupIds, view(shares), prefs, 1, XTLS_KEY_SHARE_PREFER_GROUP, &sel),
              XTLS_ITEM_VALUE)
        << tuzErrorMessage(tuzGetError());
    EXPECT_EQ(sel.Share.Group, 0x0017);
    EXPECT_FALSE(sel.Retry);
    // Our own preference list still refuses a repeat.
    const uint16_t twice[] = {0x0017, 0x0017};
    uint16_t out = 0;
    EXPECT_EQ(tuzTlsIdsSelect(&groupIds, twice, 2, &out), XTLS_ITEM_ERROR);
    expectTls({XERR_VALUE, XTLS_ERROR_NEGOTIATION, "select-tls-id", "TLS preference list contains a duplicate", -1});
}

// PREFER_READY takes the first local preference that already has a share and asks for a retry only
// if none has. PREFER_GROUP settles on the first common group and asks for a retry if that group's
// share is absent. Either way a retry is a VALUE result, and DONE means there is no common group.
TEST(TlsKeyShareSelect, PoliciesAndRetries)
{
    const uint16_t x25519 = 0x001D, p256 = 0x0017, p384 = 0x0018;
    struct Case {
        const char *name;
        Bytes groups;
        Bytes shares;
        std::vector<uint16_t> prefs;
        xtlskeysharepolicy policy;
        xtlsitemresult result;
        uint16_t group;
        bool retry;
        uint8_t keyByte; // the share's fill byte when not a retry
    };
    // The first two rows have the same input: only P-256 has a share while X25519 is preferred, so
    // READY takes P-256 at once and GROUP asks for X25519. No share bytes at all and a share
    // vector of length zero both lead to a retry. In "share for an unwanted group" the only share
    // is for 0x0019, which is not a local preference, so the common group P-384 is requested.
    const Case cases[] = {
        {"ready takes a later share", list16({p256, x25519}), keyShares({{p256, 0xA1}}), {x25519, p256},
         XTLS_KEY_SHARE_PREFER_READY, XTLS_ITEM_VALUE, p256, false, 0xA1},
        {"group insists on the first common", list16({p256, x25519}), keyShares({{p256, 0xA1}}), {x25519, p256},
         XTLS_KEY_SHARE_PREFER_GROUP, XTLS_ITEM_VALUE, x25519, true, 0},
        {"group takes a ready first common", list16({x25519, p256}), keyShares({{x25519, 0xB2}, {p256, 0xA1}}),
         {x25519, p256}, XTLS_KEY_SHARE_PREFER_GROUP, XTLS_ITEM_VALUE, x25519, false, 0xB2},
        {"local order over share order", list16({x25519, p256}), keyShares({{x25519, 0xB2}, {p256, 0xA1}}),
         {p256, x25519}, XTLS_KEY_SHARE_PREFER_READY, XTLS_ITEM_VALUE, p256, false, 0xA1},
        {"empty shares retry (ready)", list16({p256, x25519}), {}, {x25519, p256}, XTLS_KEY_SHARE_PREFER_READY,
         XTLS_ITEM_VALUE, x25519, true, 0},
        {"empty shares retry (group)", list16({p256, x25519}), {}, {x25519, p256}, XTLS_KEY_SHARE_PREFER_GROUP,
         XTLS_ITEM_VALUE, x25519, true, 0},
        {"empty share vector retries", list16({p256}), vec16({}), {x25519, p256}, XTLS_KEY_SHARE_PREFER_READY,
         XTLS_ITEM_VALUE, p256, true, 0},
        {"share for an unwanted group", list16({0x0019, p384}), keyShares({{0x0019, 0xC3}}), {x25519, p384},
         XTLS_KEY_SHARE_PREFER_READY, XTLS_ITEM_VALUE, p384, true, 0},
        {"nothing common", list16({0x0019, 0x0100}), keyShares({{0x0019, 0xC3}}), {x25519, p256},
         XTLS_KEY_SHARE_PREFER_READY, XTLS_ITEM_DONE, 0, false, 0},
        {"no preferences", list16({x25519}), keyShares({{x25519, 0xC3}}), {}, XTLS_KEY_SHARE_PREFER_READY,
         XTLS_ITEM_DONE, 0, false, 0},
    };
    for (const Case &c : cases) {
        xtlsids groups = ids(c.groups);
        xtlskeyshareselection sel;
        // A non-zero fill means that a field the selector forgot to set, such as Retry or the key
        // size, cannot pass as false or 0.
        memset(&sel, 0x5A, sizeof sel);
        xtlsitemresult r = tuzTlsKeyShareSelect(&groups, view(c.shares), c.prefs.data(), c.prefs.size(), c.policy,
                                                &sel);
        ASSERT_EQ(r, c.result) << c.name;
        EXPECT_EQ(tuzGetError(), nullptr) << c.name;
        // A DONE row selects nothing, so there are no fields to compare.
        if (r != XTLS_ITEM_VALUE)
            continue;
        EXPECT_EQ(sel.Share.Group, c.group) << c.name;
        EXPECT_EQ(sel.Retry, c.retry) << c.name;
        if (c.retry) {
            // On a retry the group names what the client should send next, and there is no key
            // yet.
            EXPECT_EQ(sel.Share.Key.Size, 0u) << c.name;
        } else {
            ASSERT_EQ(sel.Share.Key.Size, tuzTlsGroupInfo(c.group)->PublicSize) << c.name;
            EXPECT_EQ(sel.Share.Key.Data[0], c.keyByte) << c.name;
            // The share borrows the caller's bytes.
            EXPECT_GE(sel.Share.Key.Data, c.shares.data());
            EXPECT_LT(sel.Share.Key.Data, c.shares.data() + c.shares.size());
        }
    }
}

// Each row must fail with the expected error and leave the whole selection struct as it was. That
// includes rows whose shares would contain a usable key for the preferred group.
TEST(TlsKeyShareSelect, BadInputTable)
{
    const uint16_t x25519 = 0x001D, p256 = 0x0017;
    const char *op = "select-key-share";
    const TlsError invalid = {XERR_ARGUMENT, XTLS_ERROR_NEGOTIATION, op,
                              "TLS key-share selection input or output is invalid", -1};
    struct Case {
        const char *name;
        Bytes groups;
        bool nullGroups;
        Bytes shares;
        std::vector<uint16_t> prefs;
        // Kept as a plain integer and cast at the call, so that a row can pass 2, a value the
        // selector has to refuse.
        uint32_t policy;
        bool nullOut;
        TlsError error;
        bool checkCode; // false: only the kind (parser errors)
    };
    // Shares must name listed groups in the order of the group list. With groups X25519, P-256, a
    // P-256 share followed by an X25519 one goes backwards and fails. In "share for an unlisted
    // group" the wanted X25519 share is valid and comes first, yet the P-256 share after it still
    // makes the call fail. The last row puts one extra byte after a complete share vector.
    const Case cases[] = {
        {"null output", list16({x25519}), false, {}, {x25519}, 1, true, invalid, true},
        {"null groups", {}, true, {}, {x25519}, 1, false, invalid, true},
        {"policy 2", list16({x25519}), false, {}, {x25519}, 2, false, invalid, true},
        {"duplicate preference", list16({x25519}), false, {}, {x25519, p256, x25519}, 1, false,
         {XERR_VALUE, XTLS_ERROR_NEGOTIATION, op, "TLS preference list contains a duplicate", -1}, true},
        {"odd groups", list16({x25519}) + u8(0), false, {}, {x25519}, 1, false,
         {XERR_PROTOCOL, XTLS_ERROR_EXTENSION, op, "TLS identifier list must contain complete 16-bit values", 0}, true},
        {"shares out of order", list16({x25519, p256}), false, keyShares({{p256, 1}, {x25519, 2}}), {x25519}, 1, false,
         {XERR_PROTOCOL, XTLS_ERROR_NEGOTIATION, op, "TLS key shares are not an ordered subset of supported groups",
          -1},
         true},
        {"share for an unlisted group", list16({x25519}), false, keyShares({{x25519, 1}, {p256, 2}}), {x25519}, 1,
         false,
         {XERR_PROTOCOL, XTLS_ERROR_NEGOTIATION, op, "TLS key shares are not an ordered subset of supported groups",
          -1},
         true},
        {"truncated share list", list16({x25519}), false, keyShares({{x25519, 1}}) + u8(0), {x25519}, 1, false,
         {XERR_PROTOCOL, 0, nullptr, nullptr, -1}, false},
    };
    for (const Case &c : cases) {
        xtlsids groups = ids(c.groups);
        xtlskeyshareselection sel;
        memset(&sel, 0x5A, sizeof sel);
        xtlsitemresult r = tuzTlsKeyShareSelect(c.nullGroups ? nullptr : &groups, view(c.shares), c.prefs.data(),
                                                c.prefs.size(), (xtlskeysharepolicy)c.policy, c.nullOut ? nullptr : &sel);
        EXPECT_EQ(r, XTLS_ITEM_ERROR) << c.name;
        if (c.checkCode) {
            expectTls(c.error, c.name);
        } else {
            // The row for the parser's own error pins down the kind alone, not the message or the
            // operation.
            EXPECT_EQ(tuzErrorKind(tuzGetError()), c.error.kind) << c.name;
            tuzClearError();
        }
        // Compares the raw bytes of the struct, padding included, so a partial write to any field
        // shows up.
        const uint8_t *bytes = (const uint8_t *)&sel;
        for (size_t i = 0; i < sizeof sel; ++i)
            ASSERT_EQ(bytes[i], 0x5A) << c.name;
    }
}

// Looks up one group directly in the share list, without a group list or preferences. An absent
// group and an empty list both give DONE without an error.
TEST(TlsKeyShareFind, FirstShareOfTheGroup)
{
    Bytes data = keyShares({{0x001D, 0x11}, {0x0017, 0x22}});
    xtlskeyshare share{};
    ASSERT_EQ(tuzTlsKeyShareFind(view(data), 0x0017, &share), XTLS_ITEM_VALUE);
    EXPECT_EQ(share.Group, 0x0017);
    // An uncompressed P-256 point is one format byte and two 32-byte coordinates, 65 bytes in all.
    ASSERT_EQ(share.Key.Size, 65u);
    EXPECT_EQ(share.Key.Data[0], 0x22);
    EXPECT_EQ(tuzTlsKeyShareFind(view(data), 0x0018, &share), XTLS_ITEM_DONE);
    EXPECT_EQ(tuzTlsKeyShareFind(view(vec16({})), 0x0018, &share), XTLS_ITEM_DONE);
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(tuzTlsKeyShareFind(view(data), 0x0017, nullptr), XTLS_ITEM_ERROR);
    expectTls({XERR_ARGUMENT, XTLS_ERROR_NEGOTIATION, "find-key-share", "TLS key-share output is invalid", -1});
    // Drops the last byte of the second share, so the list is shorter than its length prefix says.
    Bytes truncated(data.begin(), data.end() - 1);
    // Asks for the first share, whose own bytes are all there. The call must still fail, so an
    // early match does not hide a damaged end of the list.
    EXPECT_EQ(tuzTlsKeyShareFind(view(truncated), 0x001D, &share), XTLS_ITEM_ERROR);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_PROTOCOL);
    tuzClearError();
}

}  // namespace
