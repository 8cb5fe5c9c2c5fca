// The TLS parameter tables, their compatibility rules, the default policy's
// arrays and the preference-array check.
#include <tuz/error.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <cstring>

#include "tuz/expect_error.h"
#include "tls/tables_internal.h"

namespace {

using namespace tuz::tls;

// The tests look up rows by wire value in the TLS cipher, group and signature tables and compare
// each field with values derived from the suite name or listed by hand. Further tests put version,
// scheme or cipher and identity through the compatibility functions, read the default policy's
// arrays and run a preference-array check. Lookups and compatibility questions report failure only
// by their result, so several tests also require that no error is left current. The preference
// check is different: it returns false and raises an error whose kind tells bad arguments from
// duplicates.
const xtlsversion kAllCiphers[] = {0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA8, 0xCCA9};

TEST(TlsTables, CipherRowsAgreeWithTheirNames)
{
    // Each row's fields follow from the suite's standard name, so a typo in
    // one column shows up as a disagreement with the name.
    for (xtlscipher cipher : kAllCiphers) {
        // A missing row returns null, so the assertion below has to stop the test before any field
        // is read through it.
        const xtlscipherinfo *info = tuzTlsCipherInfo(cipher);
        ASSERT_NE(info, nullptr) << std::hex << cipher;
        std::string name = tuzTlsCipherName(cipher);
        SCOPED_TRACE(name);
        EXPECT_EQ(info->Cipher, cipher);
        // TLS 1.3 suite names carry no key exchange, so the absence of "ECDHE" marks them. 0x1301
        // has no "ECDHE" and must be a 1.3 row; 0xC02F is an ECDHE suite and must be a 1.2 row.
        bool tls13 = name.find("ECDHE") == std::string::npos;
        EXPECT_EQ(info->Version, tls13 ? XTLS_VERSION_1_3 : XTLS_VERSION_1_2);
        bool sha384 = name.find("SHA384") != std::string::npos;
        // The hash column and its size must move together: a name ending in SHA384 needs 48 bytes,
        // the others 32. For 0xC030, an AES-256-GCM suite with SHA384, the row must therefore say
        // SHA384 and 48.
        EXPECT_EQ(info->Hash, sha384 ? XTLS_HASH_SHA384 : XTLS_HASH_SHA256);
        EXPECT_EQ(info->HashSize, sha384 ? 48 : 32);
        bool chacha = name.find("CHACHA20_POLY1305") != std::string::npos;
        EXPECT_EQ(info->Aead, chacha ? XTLS_AEAD_CHACHA20_POLY1305 : XTLS_AEAD_AES_GCM);
        // Only the AES-128 suites have a 16-byte key. AES-256 and ChaCha20-Poly1305 both take 32
        // bytes, so they share the other branch.
        EXPECT_EQ(info->KeySize, name.find("AES_128") != std::string::npos ? 16 : 32);
        // TLS 1.3 suites do not say how the peer authenticates, so they must be tested first;
        // their names contain neither "_ECDSA_" nor an RSA part, and without that first test they
        // would fall through to RSA.
        xtlscipherauth auth = tls13                                  ? XTLS_CIPHER_AUTH_INDEPENDENT
                              : name.find("_ECDSA_") != std::string::npos ? XTLS_CIPHER_AUTH_ECDSA
                                                                          : XTLS_CIPHER_AUTH_RSA;
        EXPECT_EQ(info->Authentication, auth);
        // AES-GCM in TLS 1.2 splits its 12-byte nonce into a 4-byte part from the key block and 8
        // bytes sent with each record. TLS 1.3 suites and ChaCha20-Poly1305 derive all 12 bytes,
        // so nothing is sent. In every row IvSize plus ExplicitNonceSize is 12: 4 + 8 or 12 + 0.
        bool explicitNonce = !tls13 && !chacha;
        EXPECT_EQ(info->IvSize, explicitNonce ? 4 : 12);
        EXPECT_EQ(info->ExplicitNonceSize, explicitNonce ? 8 : 0);
        EXPECT_EQ(info->TagSize, 16);
    }
    // The loop trusts the name as its source, so two names are pinned to literals here; a wrong
    // name with a row that happened to match it would otherwise pass.
    EXPECT_STREQ(tuzTlsCipherName(0xC02B), "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256");
    EXPECT_STREQ(tuzTlsCipherName(0x1303), "TLS_CHACHA20_POLY1305_SHA256");
}

TEST(TlsTables, UnknownValuesHaveNoRowAndRaiseNothing)
{
    // The last check expects no current error, so one left by an earlier test has to be cleared
    // first.
    tuzClearError();
    // Near misses: legacy CBC and CCM suites, secp521r1 (named but not
    // built), FFDHE, DSA and SHA-1 schemes.
    for (xtlscipher cipher : {0x0000u, 0x1304u, 0x1305u, 0xC02Au, 0xC009u, 0xCCAAu, 0x0001C02Bu}) {
        // The last value, 0x0001C02B, equals the known suite 0xC02B in its low 16 bits. It must
        // still miss, which fails if a lookup narrows its argument to 16 bits before comparing.
        EXPECT_EQ(tuzTlsCipherInfo(cipher), nullptr) << std::hex << cipher;
        EXPECT_STREQ(tuzTlsCipherName(cipher), "unknown");
    }
    // 0x011D shares its low byte with X25519, 0x001D, so a comparison on one byte would wrongly
    // find a row. Both functions must agree that a group is absent.
    for (uint16_t group : {0x0000, 0x0019, 0x0100, 0x0016, 0x001F, 0x011D}) {
        EXPECT_EQ(tuzTlsGroupInfo(group), nullptr) << std::hex << group;
        EXPECT_FALSE(tuzTlsGroupAvailable(group));
    }
    // 0x0807u + 0x10000u is 0x10807, the Ed25519 scheme with a bit set above the 16-bit range. It
    // has to be unknown instead of being cut down to 0x0807.
    for (xtlssignature scheme : {0x0000u, 0x0201u, 0x0203u, 0x0402u, 0x0807u + 0x10000u, 0x080Cu, 0x0420u})
        EXPECT_EQ(tuzTlsSignatureInfo(scheme), nullptr) << std::hex << scheme;
    EXPECT_STREQ(tuzTlsVersionName(0x0303), "TLS 1.2");
    EXPECT_STREQ(tuzTlsVersionName(0x0304), "TLS 1.3");
    EXPECT_STREQ(tuzTlsVersionName(0x0302), "unknown");
    // Same rule as for ciphers: 0x00010304 has the low half of TLS 1.3 but is a different value,
    // so no version name may come back.
    EXPECT_STREQ(tuzTlsVersionName(0x00010304), "unknown");
    // An unknown value is an ordinary answer here. Callers can probe values offered by a peer
    // without having to clear an error after each miss.
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(TlsTables, GroupRows)
{
    // Expected values are written out because group sizes cannot be read off a name. An EC public
    // size is an uncompressed point, one prefix byte and two coordinates: 1 + 2 * 32 = 65 for
    // P-256 and 1 + 2 * 48 = 97 for P-384. The XDH groups use the same size for all three values.
    struct Row {
        uint16_t group;
        xtlsgroupkind kind;
        uint16_t privateSize, publicSize, sharedSize;
    };
    const Row rows[] = {
        {XTLS_GROUP_X25519, XTLS_GROUP_KIND_XDH, 32, 32, 32},
        {XTLS_GROUP_X448, XTLS_GROUP_KIND_XDH, 56, 56, 56},
        {XTLS_GROUP_SECP256R1, XTLS_GROUP_KIND_ECDH, 32, 65, 32},
        {XTLS_GROUP_SECP384R1, XTLS_GROUP_KIND_ECDH, 48, 97, 48},
    };
    for (const Row &row : rows) {
        // The row and the availability flag are checked together: a group with a row must also be
        // reported as usable.
        const xtlsgroupinfo *info = tuzTlsGroupInfo(row.group);
        ASSERT_NE(info, nullptr);
        EXPECT_TRUE(tuzTlsGroupAvailable(row.group));
        EXPECT_EQ(info->Group, row.group);
        EXPECT_EQ(info->Kind, row.kind);
        EXPECT_EQ(info->PrivateSize, row.privateSize);
        EXPECT_EQ(info->PublicSize, row.publicSize);
        EXPECT_EQ(info->SharedSize, row.sharedSize);
    }
    // Lookups hand out the same process-lifetime row every time.
    EXPECT_EQ(tuzTlsGroupInfo(XTLS_GROUP_X25519), tuzTlsGroupInfo(XTLS_GROUP_X25519));
}

TEST(TlsTables, SignatureRows)
{
    // One expected signature row. A hash size of 0 marks EdDSA, which takes the message itself and
    // has no separate digest chosen by the scheme; tls13 is false for the PKCS#1 schemes 0x0401,
    // 0x0501 and 0x0601.
    struct Row {
        xtlssignature scheme;
        xtlsidentitytype identity;
        uint8_t hash;
        bool tls13;
    };
    const Row rows[] = {
        {0x0401, XTLS_IDENTITY_RSA, 32, false},        {0x0403, XTLS_IDENTITY_ECDSA_P256, 32, true},
        {0x0501, XTLS_IDENTITY_RSA, 48, false},        {0x0503, XTLS_IDENTITY_ECDSA_P384, 48, true},
        {0x0601, XTLS_IDENTITY_RSA, 64, false},        {0x0603, XTLS_IDENTITY_ECDSA_P521, 64, true},
        {0x0804, XTLS_IDENTITY_RSA, 32, true},         {0x0805, XTLS_IDENTITY_RSA, 48, true},
        {0x0806, XTLS_IDENTITY_RSA, 64, true},         {0x0807, XTLS_IDENTITY_ED25519, 0, true},
        {0x0808, XTLS_IDENTITY_ED448, 0, true},        {0x0809, XTLS_IDENTITY_RSA_PSS, 32, true},
        {0x080A, XTLS_IDENTITY_RSA_PSS, 48, true},     {0x080B, XTLS_IDENTITY_RSA_PSS, 64, true},
    };
    for (const Row &row : rows) {
        const xtlssignatureinfo *info = tuzTlsSignatureInfo(row.scheme);
        ASSERT_NE(info, nullptr) << std::hex << row.scheme;
        EXPECT_EQ(info->Signature, row.scheme);
        EXPECT_EQ(info->Identity, row.identity) << std::hex << row.scheme;
        EXPECT_EQ(info->HashSize, row.hash) << std::hex << row.scheme;
        // Every listed scheme starts at TLS 1.2, so only the upper bound varies. 0x0401 must end
        // at 1.2, while 0x0804, also for an RSA key, must reach 1.3.
        EXPECT_EQ(info->Minimum, XTLS_VERSION_1_2);
        EXPECT_EQ(info->Maximum, row.tls13 ? XTLS_VERSION_1_3 : XTLS_VERSION_1_2) << std::hex << row.scheme;
    }
}

TEST(TlsTables, CipherCompatibility)
{
    // The identity is held as a plain 32-bit number so that rows can carry values outside the
    // enumeration, such as 8 and 0xFFFFFFFF. It is cast only at the call.
    struct Case {
        xtlsversion version;
        xtlscipher cipher;
        uint32_t identity;
        bool want;
    };
    const Case cases[] = {
        // TLS 1.3 suites fit every identity, none included, but only in 1.3.
        {0x0304, 0x1301, XTLS_IDENTITY_NONE, true},
        {0x0304, 0x1302, XTLS_IDENTITY_ED448, true},
        {0x0303, 0x1301, XTLS_IDENTITY_RSA, false},
        {0x0304, 0xC02F, XTLS_IDENTITY_RSA, false},
        // TLS 1.2: RSA suites need an RSA key, ECDSA suites an EC or EdDSA key.
        {0x0303, 0xC02F, XTLS_IDENTITY_RSA, true},
        {0x0303, 0xCCA8, XTLS_IDENTITY_RSA_PSS, true},
        {0x0303, 0xC02F, XTLS_IDENTITY_ED25519, false},
        {0x0303, 0xC030, XTLS_IDENTITY_ECDSA_P256, false},
        {0x0303, 0xC02F, XTLS_IDENTITY_NONE, false},
        {0x0303, 0xCCA9, XTLS_IDENTITY_ED25519, true},
        {0x0303, 0xC02B, XTLS_IDENTITY_ED25519, true},
        {0x0303, 0xC02C, XTLS_IDENTITY_ECDSA_P521, true},
        {0x0303, 0xC02B, XTLS_IDENTITY_ED448, true},
        {0x0303, 0xC02B, XTLS_IDENTITY_RSA, false},
        {0x0303, 0xC02B, XTLS_IDENTITY_NONE, false},
        // Invalid input is false without an error.
        {0x0304, 0x1301, 8, false},
        {0x0303, 0xC02B, 0xFFFFFFFF, false},
        {0x0302, 0xC02F, XTLS_IDENTITY_RSA, false},
        {0x0303, 0xC009, XTLS_IDENTITY_ECDSA_P256, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tuzTlsCipherCompatible(c.version, c.cipher, (xtlsidentitytype)c.identity), c.want)
            << std::hex << c.version << " " << c.cipher << " " << c.identity;
    // Checked once after all rows, this covers the refusals too: an incompatible or invalid
    // combination is answered with false and leaves no error behind.
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(TlsTables, SignatureCompatibility)
{
    // Built like the cipher cases, with the signature scheme in place of the suite. Version,
    // scheme and key type decide together: 0x0503 with a P-256 key is true for 0x0303 and false
    // for 0x0304.
    struct Case {
        xtlsversion version;
        xtlssignature scheme;
        uint32_t identity;
        bool want;
    };
    const Case cases[] = {
        // TLS 1.2 does not bind the curve: any ECDSA key fits any ECDSA scheme.
        {0x0303, 0x0503, XTLS_IDENTITY_ECDSA_P256, true},
        {0x0303, 0x0403, XTLS_IDENTITY_ECDSA_P384, true},
        {0x0303, 0x0603, XTLS_IDENTITY_ECDSA_P256, true},
        {0x0303, 0x0403, XTLS_IDENTITY_ECDSA_P521, true},
        // TLS 1.3 does.
        {0x0304, 0x0503, XTLS_IDENTITY_ECDSA_P256, false},
        {0x0304, 0x0403, XTLS_IDENTITY_ECDSA_P384, false},
        {0x0304, 0x0403, XTLS_IDENTITY_ECDSA_P256, true},
        {0x0304, 0x0603, XTLS_IDENTITY_ECDSA_P521, true},
        // The widening is for ECDSA only, not EdDSA.
        {0x0303, 0x0403, XTLS_IDENTITY_ED25519, false},
        {0x0303, 0x0807, XTLS_IDENTITY_ECDSA_P256, false},
        // PKCS#1 is TLS 1.2 only.
        {0x0304, 0x0401, XTLS_IDENTITY_RSA, false},
        {0x0304, 0x0601, XTLS_IDENTITY_RSA, false},
        {0x0303, 0x0401, XTLS_IDENTITY_RSA, true},
        // rsae and pss schemes follow the key's type.
        {0x0304, 0x0804, XTLS_IDENTITY_RSA, true},
        {0x0304, 0x0804, XTLS_IDENTITY_RSA_PSS, false},
        {0x0304, 0x0809, XTLS_IDENTITY_RSA_PSS, true},
        {0x0304, 0x0809, XTLS_IDENTITY_RSA, false},
        {0x0303, 0x0401, XTLS_IDENTITY_RSA_PSS, false},
        {0x0304, 0x0807, XTLS_IDENTITY_ED25519, true},
        {0x0304, 0x0808, XTLS_IDENTITY_ED448, true},
        {0x0304, 0x0807, XTLS_IDENTITY_ED448, false},
        // Invalid input.
        {0x0302, 0x0804, XTLS_IDENTITY_RSA, false},
        {0x0305, 0x0804, XTLS_IDENTITY_RSA, false},
        {0x0304, 0x0804, 8, false},
        {0x0304, 0x0203, XTLS_IDENTITY_ECDSA_P256, false},
        {0x0304, 0x0807, XTLS_IDENTITY_NONE, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tuzTlsSignatureCompatible(c.version, c.scheme, (xtlsidentitytype)c.identity), c.want)
            << std::hex << c.version << " " << c.scheme << " " << c.identity;
    // Even the rows with an unknown version, scheme or identity must not raise, so a selection
    // loop can try candidates one after the other.
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST(TlsTables, DefaultPolicyArraysAreUsableAsIs)
{
    const xtlspolicy &policy = defaultPolicy();
    // Counts are asserted before entries are read, here and for each array below, because a
    // shorter array would make the indexing or memcmp run past its end.
    ASSERT_EQ(policy.VersionCount, 2u);
    EXPECT_EQ(policy.Versions[0], XTLS_VERSION_1_3);
    EXPECT_EQ(policy.Versions[1], XTLS_VERSION_1_2);
    // The order is part of the expectation, since these are preference lists and memcmp compares
    // position by position. 0x1303 comes before 0x1302, so sorting the policy by number would fail
    // the test.
    const xtlscipher ciphers[] = {0x1301, 0x1303, 0x1302, 0xC02B, 0xC02F, 0xCCA9, 0xCCA8, 0xC02C, 0xC030};
    ASSERT_EQ(policy.CipherCount, std::size(ciphers));
    EXPECT_EQ(0, memcmp(policy.Ciphers, ciphers, sizeof ciphers));
    const uint16_t groups[] = {0x001D, 0x0017, 0x0018, 0x001E};
    ASSERT_EQ(policy.GroupCount, std::size(groups));
    EXPECT_EQ(0, memcmp(policy.Groups, groups, sizeof groups));
    // The three PKCS#1 schemes stand last, after every scheme that also works in TLS 1.3. Moving
    // one forward changes what is preferred and breaks this comparison.
    const xtlssignature schemes[] = {0x0807, 0x0403, 0x0804, 0x0809, 0x0503, 0x0805, 0x080A,
                                     0x0808, 0x0603, 0x0806, 0x080B, 0x0401, 0x0501, 0x0601};
    ASSERT_EQ(policy.SignatureCount, std::size(schemes));
    EXPECT_EQ(0, memcmp(policy.Signatures, schemes, sizeof schemes));
    EXPECT_EQ(policy.KeySharePolicy, XTLS_KEY_SHARE_PREFER_READY);
    // Every entry has a row, so the default passes the checks a custom policy must.
    for (size_t i = 0; i < policy.GroupCount; ++i)
        EXPECT_TRUE(tuzTlsGroupAvailable(policy.Groups[i]));
    // A cipher number without a row would match the list above yet be useless in a handshake, so
    // each entry is also looked up.
    for (size_t i = 0; i < policy.CipherCount; ++i)
        EXPECT_NE(tuzTlsCipherInfo(policy.Ciphers[i]), nullptr);
    for (size_t i = 0; i < policy.SignatureCount; ++i)
        EXPECT_NE(tuzTlsSignatureInfo(policy.Signatures[i]), nullptr);
}

TEST(TlsTables, PreferenceArrays)
{
    // The first and last values differ only above bit 15: 0x0403 and 0x00010403. With a width of 4
    // they are distinct, so the check has to compare whole elements and not their low halves.
    const uint32_t distinct[] = {0x0403, 0x0503, 0x00010403};
    const uint32_t repeated[] = {0x1301, 0x1302, 0x1301};
    // The same idea for 2-byte elements: 0x0017 and 0x0117 share the low byte and must not count
    // as a duplicate.
    const uint16_t lowByteTwins[] = {0x0017, 0x0117};
    const uint16_t repeated16[] = {0x0017, 0x0018, 0x0017};
    // The array is untyped, so width tells the check how large an element is. It has to match the
    // array's real element type: 4 for the uint32_t lists, 2 for the uint16_t lists.
    struct Case {
        const void *array;
        size_t count, width;
        xerrkind kind; // XERR_NONE: valid
        cstr message;
    };
    // A null array is allowed only with count 0. SIZE_MAX / 4 + 1 elements of 4 bytes would wrap
    // to a total of 0 bytes, so such a count must be refused before the array is read; only three
    // elements exist behind it.
    const Case cases[] = {
        {nullptr, 0, 4, XERR_NONE, nullptr},
        {distinct, 0, 4, XERR_NONE, nullptr},
        {distinct, 3, 4, XERR_NONE, nullptr},
        {lowByteTwins, 2, 2, XERR_NONE, nullptr},
        {nullptr, 1, 4, XERR_ARGUMENT, "TLS preference list is invalid"},
        {distinct, SIZE_MAX / 4 + 1, 4, XERR_ARGUMENT, "TLS preference list is invalid"},
        {repeated, 3, 4, XERR_VALUE, "TLS preference list contains a duplicate"},
        {repeated16, 3, 2, XERR_VALUE, "TLS preference list contains a duplicate"},
        // Only the counted prefix is read.
        {repeated, 2, 4, XERR_NONE, nullptr},
    };
    for (const Case &c : cases) {
        bool ok = preferencesValid(c.array, c.count, c.width, "select-tls-id");
        EXPECT_EQ(ok, c.kind == XERR_NONE) << (c.message ? c.message : "valid");
        // A valid list must leave no error. This also holds for the last row, which follows
        // refused ones, because expectError leaves no error current once it has compared it.
        if (c.kind == XERR_NONE)
            EXPECT_EQ(tuzGetError(), nullptr);
        else
            expectError({c.kind, TUZ_TLS_DOMAIN, XTLS_ERROR_NEGOTIATION, "select-tls-id", c.message});
    }
}

}  // namespace
