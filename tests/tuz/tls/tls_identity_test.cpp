// TLS identities: construction from every accepted key form, the refusals of
// the key readers and of the common construction (nothing left allocated),
// the per-backend capability rules, signing with its size query and
// argument checks, custom signers and their single release, and the wipe of
// the whole block before it is freed.
#include <tuz/error.h>
#include <tuz/memory_debug.h>
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tls/identity_internal.h"
#include "tuz/tls/identity_fixtures.h"

namespace {

using namespace identity_fixtures;

// Holds a certificate list in the pointer and count form the constructors take. The views borrow
// their bytes, so the Bytes objects must outlive the Chain. Pointers are passed because an
// initializer list of Bytes would hold temporary copies that die after the constructor, leaving
// the views dangling.
struct Chain {
    std::vector<xbytesview> views;
    explicit Chain(std::initializer_list<const Bytes *> certs)
    {
        for (const Bytes *c : certs)
            views.push_back(view(*c));
    }
    const xbytesview *data() const { return views.data(); }
    size_t size() const { return views.size(); }
};

using Build = xtlsidentity *(*)(const xbytesview *, size_t, xbytesview);

// Builds an identity with a single-certificate chain. It returns a value, so it can use EXPECT but
// not ASSERT: a failure is recorded and null comes back, and callers must test for null before
// using the result. On success the caller owns one reference.
xtlsidentity *make(Build build, const std::string &cert, const Bytes &key)
{
    Material &m = material();
    Chain chain{&m[cert]};
    xtlsidentity *id = build(chain.data(), chain.size(), view(key));
    EXPECT_NE(id, nullptr) << cert << ": " << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
    // Leaves no error behind, so a later check of tuzGetError sees just what the calls after this
    // one set.
    tuzClearError();
    return id;
}

// Whether `message` appears anywhere in the current error's cause chain.
bool chainHas(const char *message)
{
    // Walks from the outermost error down through its causes, so a message counts whether it was
    // raised last or wrapped by later errors.
    for (const xerror *e = tuzGetError(); e; e = tuzErrorCause(e))
        if (std::string(tuzErrorMessage(e)) == message)
            return true;
    return false;
}

// The current error is a "tuz.tls" IDENTITY error as given; cleared after.
void checkErrorIs(xerrkind kind, const char *operation, const char *message)
{
    const xerror *e = tuzGetError();
    // ASSERT returns from this helper alone; the calling test goes on with the failure recorded.
    ASSERT_NE(e, nullptr) << message;
    EXPECT_EQ(tuzErrorKind(e), kind) << tuzErrorMessage(e);
    EXPECT_STREQ(tuzErrorDomain(e), "tuz.tls");
    EXPECT_EQ(tuzErrorCode(e), XTLS_ERROR_IDENTITY) << tuzErrorMessage(e);
    // A null operation means that the caller does not care which operation is named.
    if (operation) {
        EXPECT_STREQ(tuzErrorOperation(e), operation);
    }
    EXPECT_STREQ(tuzErrorMessage(e), message);
    // Clearing here keeps the next check from passing on this error when the next call fails
    // without setting one.
    tuzClearError();
}

// Number of live allocations as the debug allocator counts them. Tests take it before and after an
// operation, and equal values mean that nothing was left allocated.
size_t liveCount()
{
    xmemdebugsnapshot s;
    tuzMemDebugSnapshot(&s);
    return s.LiveCount;
}

// Signs in the two steps a caller would use: a size query with a null output, then the real call
// into a buffer of that size. The identity must not be null and must accept the scheme in that
// version.
Bytes signWith(const xtlsidentity *id, xtlsversion version, xtlssignature scheme, const Bytes &message)
{
    size_t size = 0;
    EXPECT_TRUE(tuzTlsIdentitySign(id, version, scheme, view(message), nullptr, 0, &size));
    Bytes out(size);
    size_t got = 0;
    EXPECT_TRUE(tuzTlsIdentitySign(id, version, scheme, view(message), out.data(), out.size(), &got))
        << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
    // Cuts the buffer to what was written, so a signature shorter than the queried size would be
    // compared without trailing zeros.
    out.resize(got);
    return out;
}

TEST(TlsIdentity, EveryKeyFormBuildsTheSameSigner)
{
    Material &m = material();
    const Bytes message = toBytes("content to sign");
    EcParts p256 = ecParts(m["p256.sec1"]), p384 = ecParts(m["p384.sec1"]);
    // One encoding of a private key, with the constructor, certificate and scheme to try it with.
    // All cases of one group hold the same key.
    struct Case {
        const char *name;
        Build build;
        const char *cert;
        Bytes key;
        xtlssignature scheme;
    };
    const Bytes seed = m.edSeed("ed");
    // Equal signatures prove that two encodings were read as the same key, which works just for
    // deterministic schemes. That is why the RSA group uses 0x0401 instead of a PSS scheme.
    const std::vector<std::vector<Case>> groups = {
        {{"p256 raw", tuzTlsIdentityP256, "p256.crt", p256.scalar, 0x0403},
         {"p256 sec1", tuzTlsIdentityP256, "p256.crt", m["p256.sec1"], 0x0403},
         {"p256 sec1 no point", tuzTlsIdentityP256, "p256.crt", m["p256.nopub"], 0x0403},
         {"p256 sec1 no curve", tuzTlsIdentityP256, "p256.crt", sec1(p256.scalar, {pointField(p256.point)}), 0x0403},
         {"p256 sec1 bare", tuzTlsIdentityP256, "p256.crt", sec1(p256.scalar, {}), 0x0403},
         {"p256 pkcs8", tuzTlsIdentityP256, "p256.crt", m["p256.p8"], 0x0403}},
        {{"p384 raw", tuzTlsIdentityP384, "p384.crt", p384.scalar, 0x0503},
         {"p384 sec1", tuzTlsIdentityP384, "p384.crt", m["p384.sec1"], 0x0503},
         {"p384 sec1 no point", tuzTlsIdentityP384, "p384.crt", m["p384.nopub"], 0x0503},
         {"p384 pkcs8", tuzTlsIdentityP384, "p384.crt", m["p384.p8"], 0x0503}},
        {{"ed seed", tuzTlsIdentityEd25519, "ed.crt", seed, 0x0807},
         {"ed octets", tuzTlsIdentityEd25519, "ed.crt", tlv(0x04, seed), 0x0807},
         {"ed octets twice", tuzTlsIdentityEd25519, "ed.crt", tlv(0x04, tlv(0x04, seed)), 0x0807},
         {"ed pkcs8", tuzTlsIdentityEd25519, "ed.crt", m["ed.p8"], 0x0807}},
        // PKCS#1 v1.5 is deterministic too.
        {{"rsa pkcs1", tuzTlsIdentityRsa, "rsa.crt", m["rsa.p1"], 0x0401},
         {"rsa pkcs8", tuzTlsIdentityRsa, "rsa.crt", m["rsa.p8"], 0x0401}},
    };
    for (const auto &group : groups) {
        Bytes first;
        for (const Case &c : group) {
            SCOPED_TRACE(c.name);
            xtlsidentity *id = make(c.build, c.cert, c.key);
            // The helper has already recorded the failure, so the remaining forms are still tried.
            if (!id)
                continue;
            // Version 0x0303 suits every group: the RSA identity refuses scheme 0x0401 under
            // 0x0304.
            Bytes sig = signWith(id, 0x0303, c.scheme, message);
            // The first form that builds becomes the reference for its group. If an earlier one
            // failed, the next takes its place and the comparison still works.
            if (first.empty())
                first = sig;
            EXPECT_EQ(sig, first);
            tuzTlsIdentityRelease(id);
        }
    }
}

TEST(TlsIdentity, AccessorsReturnTheChainAndLeafKey)
{
    Material &m = material();
    // Only the first certificate, the leaf, has to match the P-256 key; the RSA and Ed25519
    // certificates behind it show that the other chain members may have any key type.
    Chain chain{&m["p256.crt"], &m["rsa.crt"], &m["ed.crt"]};
    xtlsidentity *id = tuzTlsIdentityP256(chain.data(), chain.size(), view(m["p256.p8"]));
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(tuzTlsIdentityType(id), XTLS_IDENTITY_ECDSA_P256);
    ASSERT_EQ(tuzTlsIdentityCertificateCount(id), 3u);
    for (size_t i = 0; i < 3; ++i) {
        xbytesview cert{};
        ASSERT_TRUE(tuzTlsIdentityCertificate(id, i, &cert));
        const xbytesview &given = chain.views[i];
        // The content must be equal while the next check wants a different address; together they
        // show a copy, so the caller may free its chain after construction.
        EXPECT_EQ(Bytes(cert.Data, cert.Data + cert.Size), Bytes(given.Data, given.Data + given.Size));
        EXPECT_NE(cert.Data, chain.views[i].Data) << "the identity keeps its own copy";
    }
    xx509pubkey key{};
    ASSERT_TRUE(tuzTlsIdentityPublicKey(id, &key));
    EXPECT_EQ(key.Type, X509_KEY_EC);
    EXPECT_EQ(key.Curve, X509_CURVE_P256);
    // The point stored in the private key file must equal the key bytes taken from the leaf, which
    // ties the accessor's answer to the right certificate.
    EcParts parts = ecParts(m["p256.sec1"]);
    EXPECT_EQ(Bytes(key.Key.Data, key.Key.Data + key.Key.Size), parts.point);

    // The size 7 is a marker: a refused call must leave the output as it was. Index 3 is the first
    // one out of range for a chain of three.
    xbytesview untouched{nullptr, 7};
    EXPECT_FALSE(tuzTlsIdentityCertificate(id, 3, &untouched));
    checkErrorIs(XERR_RANGE, "get-tls-identity-certificate", "TLS identity certificate index is out of range");
    EXPECT_EQ(untouched.Size, 7u);
    EXPECT_FALSE(tuzTlsIdentityCertificate(id, 0, nullptr));
    checkErrorIs(XERR_ARGUMENT, "get-tls-identity-certificate", "TLS identity certificate output is null");
    EXPECT_FALSE(tuzTlsIdentityPublicKey(id, nullptr));
    checkErrorIs(XERR_ARGUMENT, "get-tls-identity-public-key", "TLS identity public key output is null");

    // Retain returns the same pointer and raises the count to two, so the first release below
    // keeps the identity alive and the second frees it.
    EXPECT_EQ(tuzTlsIdentityRetain(id), id);
    tuzTlsIdentityRelease(id);
    tuzTlsIdentityRelease(id);
}

TEST(TlsIdentity, NullIdentityIsRefusedUnderEachOperation)
{
    const char *null = "TLS identity is null";
    xbytesview cert{};
    xx509pubkey key{};
    size_t size = 0;
    uint8_t out[8];
    // Each accessor has its own neutral answer for null, such as a null pointer,
    // XTLS_IDENTITY_NONE, 0 or false, and names its own operation in the error.
    EXPECT_EQ(tuzTlsIdentityRetain(nullptr), nullptr);
    checkErrorIs(XERR_ARGUMENT, "retain-tls-identity", null);
    EXPECT_EQ(tuzTlsIdentityType(nullptr), XTLS_IDENTITY_NONE);
    checkErrorIs(XERR_ARGUMENT, "get-tls-identity-type", null);
    EXPECT_EQ(tuzTlsIdentityCertificateCount(nullptr), 0u);
    checkErrorIs(XERR_ARGUMENT, "count-tls-identity-certificates", null);
    EXPECT_FALSE(tuzTlsIdentityCertificate(nullptr, 0, &cert));
    checkErrorIs(XERR_ARGUMENT, "get-tls-identity-certificate", null);
    EXPECT_FALSE(tuzTlsIdentityPublicKey(nullptr, &key));
    checkErrorIs(XERR_ARGUMENT, "get-tls-identity-public-key", null);
    EXPECT_FALSE(tuzTlsIdentityCanSign(nullptr, 0x0304, 0x0403));
    checkErrorIs(XERR_ARGUMENT, "query-tls-identity-sign", null);
    EXPECT_FALSE(tuzTlsIdentitySign(nullptr, 0x0304, 0x0403, {}, out, sizeof out, &size));
    checkErrorIs(XERR_ARGUMENT, "sign-tls-identity", null);
    // Release differs from the calls above: null is accepted and sets no error. The last
    // checkErrorIs cleared the error state, so an error found here could come from this call
    // alone.
    tuzTlsIdentityRelease(nullptr);
    EXPECT_EQ(tuzGetError(), nullptr);
}

// Every refused construction: the error, and nothing left allocated.
TEST(TlsIdentity, BadKeysAndChainsAreRefused)
{
    Material &m = material();
    // A second key on the same curve supplies a well-formed point that does not belong to the
    // first key's scalar.
    EcParts p256 = ecParts(m["p256.sec1"]), other = ecParts(m["p256b.sec1"]);
    const Bytes seed = m.edSeed("ed");
    // A PKCS#8 rsaEncryption key without its NULL parameters.
    Bytes noNull = m["rsa.p8"];
    {
        // The length 0x0D is 13: 11 bytes of object identifier with its header, then the two NULL
        // bytes 05 00. Searching for the whole sequence finds it wherever the PKCS#8 header places
        // it.
        const Bytes withNull{0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
        auto at = std::search(noNull.begin(), noNull.end(), withNull.begin(), withNull.end());
        EXPECT_NE(at, noNull.end());
        size_t off = (size_t)(at - noNull.begin());
        // Two header bytes and 11 identifier bytes put the NULL at offsets 13 and 14 of the
        // sequence. Removing them leaves 11 bytes of content, hence the new length 0x0B.
        noNull.erase(noNull.begin() + (long)off + 13, noNull.begin() + (long)off + 15);
        noNull[off + 1] = 0x0B;
        // Outer length in long form 0x82 hi lo.
        size_t outer = ((size_t)noNull[2] << 8 | noNull[3]) - 2;
        // The enclosing SEQUENCE also lost two bytes. With its length rewritten, the encoding is
        // well formed again and the missing NULL is the one defect the reader can object to.
        noNull[2] = (uint8_t)(outer >> 8);
        noNull[3] = (uint8_t)outer;
    }
    // PKCS#1 with its last INTEGER (qInv) replaced by 0 or altered.
    auto lastInteger = [&](const Bytes &replacement) {
        const Bytes &p1 = m["rsa.p1"];
        // qInv is the last element: find it by walking the SEQUENCE.
        size_t at = 4, last = 0;
        // Starts after the 4-byte header of the outer SEQUENCE (30 82 hi lo) and steps from
        // element to element. When the walk reaches the end, last holds the start of the final
        // one.
        while (at < p1.size()) {
            last = at;
            size_t len = p1[at + 1], hdr = 2;
            // A length byte of 0x81 means that one length byte follows, and 0x82 means two. For 02
            // 81 81 the content is 0x81 = 129 bytes and the header 3, so the walk advances 132
            // bytes.
            if (len == 0x81) {
                len = p1[at + 2];
                hdr = 3;
            } else if (len == 0x82) {
                len = (size_t)p1[at + 2] << 8 | p1[at + 3];
                hdr = 4;
            }
            at += hdr + len;
        }
        // Everything between the outer header and the last element is kept; tlv then writes a
        // fresh outer length that fits the replacement.
        Bytes body(p1.begin() + 4, p1.begin() + (long)last);
        return tlv(0x30, cat({body, replacement}));
    };
    // The two replacements fail at different stages. Zero is a valid DER integer but is refused
    // while the key is parsed; 0x012345 parses and is refused later, when the private parameters
    // are checked against each other.
    Bytes qInvZero = lastInteger(tlv(0x02, {0x00}));
    Bytes qInvWrong = lastInteger(tlv(0x02, {0x01, 0x23, 0x45}));
    Bytes x25519 = m["x25519.p8"];
    const Bytes oidEcPublicKey{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    const Bytes ecAlgorithm = tlv(0x30, cat({tlv(0x06, oidEcPublicKey), tlv(0x06, kOidP256)}));
    // A valid SEC1 key with an extra 05 00 after it inside the OCTET STRING. All lengths are
    // correct, so the refusal must come from the check that the key fills its container.
    Bytes pkcs8Trailing =
        tlv(0x30, cat({tlv(0x02, {0x00}), ecAlgorithm, tlv(0x04, cat({m["p256.sec1"], {0x05, 0x00}}))}));
    // The point is later encoded with one unused bit. Clearing the last bit keeps that bit string
    // valid DER, so the refusal is about the unused-bit count and not about a stray padding bit.
    Bytes evenPoint = p256.point;
    evenPoint.back() &= 0xFE; // one unused bit must be zero in DER

    // One refused construction with the exact error expected. The chain owns its bytes, and an
    // empty one stands for a missing chain.
    struct Case {
        const char *name;
        Build build;
        std::vector<Bytes> chain;
        Bytes key;
        xerrkind kind;
        const char *operation;
        const char *message;
    };
    const Bytes &rsaCrt = m["rsa.crt"], &p256Crt = m["p256.crt"], &p384Crt = m["p384.crt"], &edCrt = m["ed.crt"];
    // The operation tells which stage must refuse the input: parse-tls-... is a key reader,
    // create-tls-identity the construction shared by all types, and the other create-tls-... names
    // the checks of one key type. Moving a check between stages changes the expected row even if
    // the input is still refused.
    const std::vector<Case> cases = {
        {"rsa empty key", tuzTlsIdentityRsa, {rsaCrt}, {}, XERR_ARGUMENT, "create-tls-rsa-identity",
         "RSA identity private key is empty or too large"},
        {"rsa empty chain", tuzTlsIdentityRsa, {}, m["rsa.p1"], XERR_ARGUMENT, "create-tls-rsa-identity",
         "RSA identity certificate chain is empty"},
        {"rsa with ec leaf", tuzTlsIdentityRsa, {p256Crt}, m["rsa.p1"], XERR_VALUE, "create-tls-rsa-identity",
         "RSA identity requires an RSA leaf certificate"},
        {"rsa other key", tuzTlsIdentityRsa, {rsaCrt}, m["rsa2.p1"], XERR_VALUE, "create-tls-rsa-identity",
         "RSA private key does not match the leaf certificate"},
        {"rsa garbage", tuzTlsIdentityRsa, {rsaCrt}, toBytes("not a key at all"), XERR_PROTOCOL,
         "parse-tls-rsa-key", "RSA private key DER is malformed"},
        {"rsa pkcs8 without NULL", tuzTlsIdentityRsa, {rsaCrt}, noNull, XERR_PROTOCOL, "parse-tls-rsa-key",
         "PKCS#8 rsaEncryption requires canonical NULL parameters"},
        {"rsa pkcs8 of another algorithm", tuzTlsIdentityRsa, {rsaCrt}, m["p256.p8"], XERR_VALUE,
         "parse-tls-rsa-key", "PKCS#8 private key algorithm is not RSA"},
        {"rsa zero integer", tuzTlsIdentityRsa, {rsaCrt}, qInvZero, XERR_PROTOCOL, "parse-tls-rsa-key",
         "RSA private key is not a canonical two-prime PKCS#1 key"},
        {"rsa inconsistent crt", tuzTlsIdentityRsa, {rsaCrt}, qInvWrong, XERR_VALUE, "create-tls-rsa-identity",
         "RSA identity private parameters are inconsistent"},
        {"rsa 512-bit modulus", tuzTlsIdentityRsa, {m["rsa512.crt"]}, m["rsa512.p1"], XERR_RANGE,
         "create-tls-rsa-identity", "RSA identity modulus size is outside supported limits"},
        {"pss key with rsa leaf", tuzTlsIdentityRsa, {rsaCrt}, m["pss.p8"], XERR_VALUE, "create-tls-rsa-identity",
         "restricted RSA-PSS private key requires an RSA-PSS certificate"},
        {"pss salt longer than hash", tuzTlsIdentityRsa, {m["psssalt.crt"]}, m["psssalt.p8"], XERR_VALUE,
         "create-tls-rsa-identity", "RSA-PSS certificate and private-key restrictions have no supported TLS scheme"},
        {"ec empty key", tuzTlsIdentityP256, {p256Crt}, {}, XERR_ARGUMENT, "parse-tls-ec-key",
         "EC private key input or curve is invalid"},
        {"p256 sec1 for p384", tuzTlsIdentityP384, {p384Crt}, m["p256.sec1"], XERR_PROTOCOL, "parse-tls-ec-key",
         "EC private key is not a canonical SEC1 key"},
        {"p256 pkcs8 for p384", tuzTlsIdentityP384, {p384Crt}, m["p256.p8"], XERR_VALUE, "parse-tls-ec-key",
         "EC private key is not a canonical PKCS#8 key for the identity curve"},
        {"p256 raw for p384", tuzTlsIdentityP384, {p384Crt}, p256.scalar, XERR_PROTOCOL, "parse-tls-ec-key",
         "EC private key DER is malformed"},
        {"sec1 unordered", tuzTlsIdentityP256, {p256Crt},
         sec1(p256.scalar, {pointField(p256.point), curveField(kOidP256)}), XERR_PROTOCOL, "parse-tls-ec-key",
         "SEC1 private key optional fields are duplicated or unordered"},
        {"sec1 duplicated", tuzTlsIdentityP256, {p256Crt},
         sec1(p256.scalar, {curveField(kOidP256), curveField(kOidP256)}), XERR_PROTOCOL, "parse-tls-ec-key",
         "SEC1 private key optional fields are duplicated or unordered"},
        {"sec1 unknown field", tuzTlsIdentityP256, {p256Crt}, sec1(p256.scalar, {tlv(0xA2, tlv(0x05, {}))}),
         XERR_PROTOCOL, "parse-tls-ec-key", "SEC1 private key has an unsupported optional field"},
        {"sec1 field of two values", tuzTlsIdentityP256, {p256Crt},
         sec1(p256.scalar, {tlv(0xA0, cat({tlv(0x06, kOidP256), tlv(0x06, kOidP256)}))}), XERR_PROTOCOL,
         "parse-tls-ec-key", "SEC1 private key optional field is malformed"},
        {"sec1 other curve", tuzTlsIdentityP256, {p256Crt}, sec1(p256.scalar, {curveField(kOidP384)}), XERR_VALUE,
         "parse-tls-ec-key", "SEC1 private key named curve does not match the identity"},
        {"sec1 point with unused bits", tuzTlsIdentityP256, {p256Crt}, sec1(p256.scalar, {pointField(evenPoint, 1)}),
         XERR_PROTOCOL, "parse-tls-ec-key", "SEC1 private key public point is malformed"},
        {"sec1 point not a bit string", tuzTlsIdentityP256, {p256Crt},
         sec1(p256.scalar, {tlv(0xA1, tlv(0x04, p256.point))}),
         XERR_PROTOCOL, "parse-tls-ec-key", "SEC1 private key public point is malformed"},
        {"sec1 wrong version", tuzTlsIdentityP256, {p256Crt},
         tlv(0x30, cat({tlv(0x02, {0x02}), tlv(0x04, p256.scalar)})), XERR_PROTOCOL, "parse-tls-ec-key",
         "EC private key is not a canonical SEC1 key"},
        {"pkcs8 with data after the sec1 key", tuzTlsIdentityP256, {p256Crt}, pkcs8Trailing, XERR_PROTOCOL,
         "parse-tls-ec-key", "SEC1 private key fields are malformed"},
        {"sec1 other point", tuzTlsIdentityP256, {p256Crt}, sec1(p256.scalar, {pointField(other.point)}),
         XERR_VALUE, "create-tls-p256-identity", "SEC1 public point does not match the private scalar"},
        {"p256 other key", tuzTlsIdentityP256, {p256Crt}, m["p256b.p8"], XERR_VALUE, "create-tls-p256-identity",
         "P-256 private key does not match the leaf certificate"},
        {"p256 zero scalar", tuzTlsIdentityP256, {p256Crt}, Bytes(32, 0), XERR_PROTOCOL, "create-tls-p256-identity",
         "P-256 private key parsing or public derivation failed"},
        {"p256 key with p384 leaf", tuzTlsIdentityP256, {p384Crt}, m["p256.p8"], XERR_VALUE, "create-tls-identity",
         "TLS identity type does not match the leaf certificate"},
        {"ed empty", tuzTlsIdentityEd25519, {edCrt}, {}, XERR_ARGUMENT, "parse-tls-ed25519-key",
         "Ed25519 private key input is empty"},
        {"ed short octets", tuzTlsIdentityEd25519, {edCrt}, tlv(0x04, Bytes(seed.begin(), seed.end() - 1)), XERR_RANGE,
         "parse-tls-ed25519-key", "Ed25519 seed OCTET STRING must directly or indirectly contain 32 bytes"},
        {"ed short inner octets", tuzTlsIdentityEd25519, {edCrt}, tlv(0x04, tlv(0x04, Bytes(31, 1))), XERR_RANGE,
         "parse-tls-ed25519-key", "Ed25519 seed OCTET STRING must directly or indirectly contain 32 bytes"},
        {"ed broken inner octets", tuzTlsIdentityEd25519, {edCrt}, tlv(0x04, cat({{0x04, 0x40}, seed})),
         XERR_PROTOCOL, "parse-tls-ed25519-key", "Ed25519 private key OCTET STRING is malformed"},
        {"ed integer", tuzTlsIdentityEd25519, {edCrt}, tlv(0x02, {0x01}), XERR_PROTOCOL, "parse-tls-ed25519-key",
         "Ed25519 private key DER type is unsupported"},
        {"ed x25519 pkcs8", tuzTlsIdentityEd25519, {edCrt}, x25519, XERR_PROTOCOL, "parse-tls-ed25519-key",
         "Ed25519 private key is not a canonical RFC 8410 PKCS#8 key"},
        {"ed garbage", tuzTlsIdentityEd25519, {edCrt}, toBytes("garbage"), XERR_PROTOCOL, "parse-tls-ed25519-key",
         "Ed25519 private key DER is malformed"},
        {"ed other key", tuzTlsIdentityEd25519, {edCrt}, m["ed2.p8"], XERR_VALUE, "create-tls-ed25519-identity",
         "Ed25519 private key does not match the leaf certificate"},
        {"empty certificate", tuzTlsIdentityEd25519, {edCrt, Bytes{}}, seed, XERR_ARGUMENT, "create-tls-identity",
         "TLS identity certificate is empty"},
        {"unparsable chain member", tuzTlsIdentityEd25519, {edCrt, toBytes("junk")}, seed, XERR_PROTOCOL,
         "create-tls-identity", "TLS identity certificate parsing failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // These views point into the case's own bytes, which live as long as the table.
        std::vector<xbytesview> chain;
        for (const Bytes &b : c.chain)
            chain.push_back(view(b));
        // Taken after the key and chain views are ready, so the test's own allocations are in both
        // counts.
        size_t before = liveCount();
        xtlsidentity *id = c.build(chain.empty() ? nullptr : chain.data(), chain.size(), view(c.key));
        EXPECT_EQ(id, nullptr);
        // A null is ignored here. If a case wrongly succeeds, this frees the identity, so one
        // failure does not also appear as a leak.
        tuzTlsIdentityRelease(id);
        checkErrorIs(c.kind, c.operation, c.message);
        // Compared after checkErrorIs has cleared the error, so memory held by the error itself
        // cannot be mistaken for a leak.
        EXPECT_EQ(liveCount(), before);
    }
}

TEST(TlsIdentity, BackendsAcceptTheirSchemesPerVersion)
{
    Material &m = material();
    // The schemes one identity must accept in each version; every scheme not listed must be
    // refused.
    struct Kind {
        const char *name;
        Build build;
        const char *cert;
        Bytes key;
        std::vector<xtlssignature> tls13, tls12;
    };
    // TLS 1.3 is the stricter column. RSA loses the PKCS#1 schemes 0x0401, 0x0501 and 0x0601
    // there, and an EC key is tied to the one scheme of its curve, while under TLS 1.2 it may use
    // any of the three hashes. A key with an RSA-PSS leaf uses 0x0809 to 0x080B and none of 0x0804
    // to 0x0806.
    const std::vector<Kind> kinds = {
        {"rsa", tuzTlsIdentityRsa, "rsa.crt", m["rsa.p1"], {0x0804, 0x0805, 0x0806},
         {0x0401, 0x0501, 0x0601, 0x0804, 0x0805, 0x0806}},
        {"pss", tuzTlsIdentityRsa, "pss.crt", m["pss.p8"], {0x0809, 0x080A, 0x080B}, {0x0809, 0x080A, 0x080B}},
        {"pkcs1 key with pss leaf", tuzTlsIdentityRsa, "pss.crt", pkcs8Inner(m["pss.p8"]), {0x0809, 0x080A, 0x080B},
         {0x0809, 0x080A, 0x080B}},
        {"pss sha-256 only", tuzTlsIdentityRsa, "pss256.crt", m["pss256.p8"], {0x0809}, {0x0809}},
        // The leaf's own restriction holds for an unrestricted key.
        {"pss leaf restricted to sha-256", tuzTlsIdentityRsa, "pss256.crt", unrestrictedPss(pkcs8Inner(m["pss256.p8"])),
         {0x0809}, {0x0809}},
        {"p256", tuzTlsIdentityP256, "p256.crt", m["p256.p8"], {0x0403}, {0x0403, 0x0503, 0x0603}},
        {"p384", tuzTlsIdentityP384, "p384.crt", m["p384.p8"], {0x0503}, {0x0403, 0x0503, 0x0603}},
        {"ed25519", tuzTlsIdentityEd25519, "ed.crt", m["ed.p8"], {0x0807}, {0x0807}},
    };
    // Includes 0x0201, 0x0808 and 0x0000, which no row accepts, so the refusal of schemes outside
    // the supported set is covered too.
    const xtlssignature all[] = {0x0201, 0x0401, 0x0403, 0x0501, 0x0503, 0x0601, 0x0603, 0x0804,
                                 0x0805, 0x0806, 0x0807, 0x0808, 0x0809, 0x080A, 0x080B, 0x0000};
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        xtlsidentity *id = make(k.build, k.cert, k.key);
        if (!id)
            continue;
        for (xtlsversion version : {0x0304u, 0x0303u, 0x0302u}) {
            // For 0x0302 this picks the TLS 1.2 list, but the version test in the next loop turns
            // every expectation to false.
            const auto &accepted = version == 0x0304 ? k.tls13 : k.tls12;
            for (xtlssignature scheme : all) {
                bool want = version != 0x0302 && std::find(accepted.begin(), accepted.end(), scheme) != accepted.end();
                EXPECT_EQ(tuzTlsIdentityCanSign(id, version, scheme), want)
                    << k.name << " " << std::hex << version << " " << scheme;
                // A refused scheme is an ordinary answer to this query and must not set an error.
                // The helper that built the identity cleared the state beforehand.
                EXPECT_EQ(tuzGetError(), nullptr);
            }
        }
        tuzTlsIdentityRelease(id);
    }
}

TEST(TlsIdentity, SizeQueryAndSigningFailuresLeaveOutputsAlone)
{
    Material &m = material();
    xtlsidentity *ed = make(tuzTlsIdentityEd25519, "ed.crt", m["ed.p8"]);
    xtlsidentity *rsa = make(tuzTlsIdentityRsa, "rsa.crt", m["rsa.p8"]);
    xtlsidentity *p256 = make(tuzTlsIdentityP256, "p256.crt", m["p256.p8"]);
    xtlsidentity *pss = make(tuzTlsIdentityRsa, "pss256.crt", m["pss256.p8"]);
    // Everything below uses all four identities, so the test stops here if one is missing.
    ASSERT_TRUE(ed && rsa && p256 && pss);
    const Bytes message = toBytes("to be signed");

    size_t size = 0;
    EXPECT_TRUE(tuzTlsIdentitySign(ed, 0x0304, 0x0807, view(message), nullptr, 0, &size));
    // An Ed25519 signature is 64 bytes for every message.
    EXPECT_EQ(size, 64u);
    EXPECT_TRUE(tuzTlsIdentitySign(rsa, 0x0304, 0x0804, view(message), nullptr, 0, &size));
    // An RSA signature is as long as the modulus: 256 bytes for a 2048-bit key.
    EXPECT_EQ(size, 256u);
    EXPECT_TRUE(tuzTlsIdentitySign(p256, 0x0304, 0x0403, view(message), nullptr, 0, &size));
    // A DER-encoded ECDSA signature varies in length with its two integers, so there is no fixed
    // number to expect. The query is compared with a real signature instead, which is repeatable
    // because signing is deterministic.
    EXPECT_EQ(size, signWith(p256, 0x0304, 0x0403, message).size()) << "the ECDSA size is exact";
    EXPECT_TRUE(tuzTlsIdentitySign(ed, 0x0304, 0x0807, {}, nullptr, 0, &size)) << "an empty message is fine";

    // Arguments of one refused call. The flags output and sizeOut say whether a real pointer or
    // null is passed, because the buffers themselves are created afresh for each case.
    struct Case {
        const char *name;
        const xtlsidentity *id;
        xtlsversion version;
        xtlssignature scheme;
        xbytesview message;
        bool output;
        size_t capacity;
        bool sizeOut;
        xerrkind kind;
        const char *message_;
    };
    const xbytesview msg = view(message);
    const char *args = "TLS identity signing arguments are invalid";
    const char *unsupported = "TLS identity does not support the signature scheme";
    // The scheme rows give more room than the signature needs, so their refusal cannot be confused
    // with a short buffer. The last three use a supported scheme with too little room: 63 of 64
    // bytes, 255 of 256, and 8 for ECDSA.
    const std::vector<Case> cases = {
        {"no size output", ed, 0x0304, 0x0807, msg, true, 64, false, XERR_ARGUMENT, args},
        {"message without data", ed, 0x0304, 0x0807, {nullptr, 3}, true, 64, true, XERR_ARGUMENT, args},
        {"capacity without output", ed, 0x0304, 0x0807, msg, false, 64, true, XERR_ARGUMENT, args},
        {"scheme of another key", ed, 0x0304, 0x0403, msg, true, 64, true, XERR_VALUE, unsupported},
        {"rsa asked for pss-pss", rsa, 0x0304, 0x0809, msg, true, 512, true, XERR_VALUE, unsupported},
        {"pkcs1 under tls 1.3", rsa, 0x0304, 0x0401, msg, true, 512, true, XERR_VALUE, unsupported},
        {"pss sha-256 key asked for sha-384", pss, 0x0304, 0x080A, msg, true, 512, true, XERR_VALUE, unsupported},
        {"pss sha-256 key asked for rsae", pss, 0x0303, 0x0805, msg, true, 512, true, XERR_VALUE, unsupported},
        {"pss key asked for pkcs1", pss, 0x0303, 0x0401, msg, true, 512, true, XERR_VALUE, unsupported},
        {"p384 scheme under tls 1.3", p256, 0x0304, 0x0503, msg, true, 128, true, XERR_VALUE, unsupported},
        {"ed25519 one byte short", ed, 0x0304, 0x0807, msg, true, 63, true, XERR_RANGE,
         "TLS identity signature buffer is too small"},
        {"rsa one byte short", rsa, 0x0304, 0x0804, msg, true, 255, true, XERR_RANGE,
         "TLS identity signature buffer is too small"},
        {"ecdsa too short", p256, 0x0304, 0x0403, msg, true, 8, true, XERR_RANGE,
         "TLS identity signature buffer is too small"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // 600 bytes exceed the largest capacity in the table, 512, and the 0xA5 pattern reveals
        // any write, including one beyond the stated capacity.
        Bytes out(600, 0xA5);
        const Bytes before = out;
        // A marker value: a refused call must not store a size, not even the one that would have
        // been needed.
        size_t got = 12345;
        EXPECT_FALSE(tuzTlsIdentitySign(c.id, c.version, c.scheme, c.message, c.output ? out.data() : nullptr,
                                        c.capacity, c.sizeOut ? &got : nullptr));
        checkErrorIs(c.kind, "sign-tls-identity", c.message_);
        EXPECT_EQ(out, before);
        EXPECT_EQ(got, 12345u);
    }
    for (xtlsidentity *id : {ed, rsa, p256, pss})
        tuzTlsIdentityRelease(id);
}

// A custom signer with a context that counts what happens to it.
struct Signer {
    // Counts calls of the release callback; the tests expect 1 after the last reference is gone
    // and 0 when creation failed.
    int releases = 0;
    int signs = 0;
    // Size queries are counted apart from real signatures, so signs shows whether the signing path
    // was reached.
    int sizes = 0;
    bool fail = false;
    // Has an effect only together with fail: the signer then returns false without setting an
    // error.
    bool failSilently = false;
    // The size claimed by a signing call. It is separate from sizeAnswer, the reply to a size
    // query, so a test can make the two disagree.
    size_t reportSize = 5;
    size_t sizeAnswer = 5;
    bool onlyP256Sha256 = false;
    std::vector<uint8_t> lastMessage;
};

bool signerSupports(ptr context, xtlsversion, xtlssignature signature)
{
    // Accepts everything unless narrowed to 0x0403. It does not look at the key type, so a refusal
    // of an incompatible scheme must come from the identity itself.
    return !((Signer *)context)->onlyP256Sha256 || signature == 0x0403;
}

bool signerSign(ptr context, xtlsversion, xtlssignature, xbytesview message, uint8_t *output, size_t capacity,
                size_t *size)
{
    auto *s = (Signer *)context;
    // Queries leave the message and the failure flags aside and answer with sizeAnswer, which may
    // be set to 0 to test an empty size.
    if (!output) {
        ++s->sizes;
        *size = s->sizeAnswer;
        return true;
    }
    ++s->signs;
    // Copied because the view belongs to the caller; the test compares the bytes after the call
    // has returned.
    s->lastMessage.assign(message.Data, message.Data + message.Size);
    if (s->fail) {
        // With an error set, the identity can report its kind and keep it as the cause; without
        // one it has to supply a kind of its own. Both paths are tested.
        if (!s->failSilently)
            tuzSetErrorInfo(XERR_IO, "test.hsm", 7, "hardware key is offline");
        return false;
    }
    // Bounded by the capacity as well as by reportSize: with reportSize 6 and capacity 5 it writes
    // five bytes and still claims six, a false size without an overrun.
    for (size_t i = 0; i < s->reportSize && i < capacity; ++i)
        output[i] = (uint8_t)(i + 1);
    *size = s->reportSize;
    return true;
}

// Just counts, since the context is a local variable of the test and must not be freed.
void signerRelease(ptr context) { ++((Signer *)context)->releases; }

// Creates an identity around the given signer with all three callbacks. The chain array and config
// die on return, which is fine because the identity keeps its own copy of the certificates; the
// Signer must outlive the identity.
xtlsidentity *custom(Signer *s, xtlsidentitytype type = XTLS_IDENTITY_ECDSA_P256, const char *cert = "p256.crt")
{
    Material &m = material();
    xbytesview chain[] = {view(m[cert])};
    xtlsidentityconfig config{chain, 1, type, signerSupports, signerSign, signerRelease, s};
    return tuzTlsIdentityCreate(&config);
}

TEST(TlsIdentity, CustomSignerIsForwardedAndReleasedOnce)
{
    Signer s;
    // Leaves 0x0403 as the one scheme the callback accepts, so the 0x0503 check below fails
    // because of the callback, although a P-256 key could use that scheme in this version.
    s.onlyP256Sha256 = true;
    xtlsidentity *id = custom(&s);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(tuzTlsIdentityType(id), XTLS_IDENTITY_ECDSA_P256);
    EXPECT_TRUE(tuzTlsIdentityCanSign(id, 0x0303, 0x0403));
    EXPECT_FALSE(tuzTlsIdentityCanSign(id, 0x0303, 0x0503)) << "Supports narrows the schemes";
    EXPECT_FALSE(tuzTlsIdentityCanSign(id, 0x0303, 0x0807)) << "the table's compatibility comes first";

    const Bytes message = toBytes("custom content");
    size_t size = 0;
    EXPECT_TRUE(tuzTlsIdentitySign(id, 0x0304, 0x0403, view(message), nullptr, 0, &size));
    EXPECT_EQ(size, 5u);
    // The query reached the callback with a null output, so no signature was made.
    EXPECT_EQ(s.signs, 0);
    // Exactly the five bytes the signer reports, which shows that a buffer without spare room is
    // enough.
    uint8_t out[5];
    EXPECT_TRUE(tuzTlsIdentitySign(id, 0x0304, 0x0403, view(message), out, sizeof out, &size));
    EXPECT_EQ(s.lastMessage, message);
    EXPECT_EQ(Bytes(out, out + 5), (Bytes{1, 2, 3, 4, 5}));
    // One byte less than sizeAnswer. The identity has to learn the size and compare it with the
    // capacity before it asks for a signature, which the unchanged count below confirms.
    uint8_t small[4] = {9, 9, 9, 9};
    int signsBefore = s.signs;
    EXPECT_FALSE(tuzTlsIdentitySign(id, 0x0304, 0x0403, view(message), small, sizeof small, &size));
    checkErrorIs(XERR_RANGE, "sign-tls-identity", "TLS identity signature buffer is too small");
    EXPECT_EQ(s.signs, signsBefore) << "the signer is not called for a short buffer";

    s.fail = true;
    EXPECT_FALSE(tuzTlsIdentitySign(id, 0x0304, 0x0403, view(message), out, sizeof out, &size));
    // Must come before checkErrorIs, which clears the error together with its causes. The outer
    // error is in the tuz.tls domain but takes its kind, XERR_IO, from the signer's error.
    EXPECT_TRUE(chainHas("hardware key is offline")) << "the signer's error stays in the chain";
    checkErrorIs(XERR_IO, "sign-tls-identity", "TLS identity signing failed");
    // The fail flag is still set, so the signer now fails without an error and the kind falls back
    // to XERR_INTERNAL.
    s.failSilently = true;
    EXPECT_FALSE(tuzTlsIdentitySign(id, 0x0304, 0x0403, view(message), out, sizeof out, &size));
    checkErrorIs(XERR_INTERNAL, "sign-tls-identity", "TLS identity signing failed");
    s.fail = false;
    // Zero is an empty signature and 6 is more than the capacity of 5 passed below. The size query
    // still answers 5, so the capacity check passes and the signer's false report is what gets
    // refused.
    for (size_t bad : {(size_t)0, (size_t)6}) {
        s.reportSize = bad;
        uint8_t wide[6];
        EXPECT_FALSE(tuzTlsIdentitySign(id, 0x0304, 0x0403, view(message), wide, 5, &size));
        checkErrorIs(XERR_STATE, "sign-tls-identity", "TLS identity signer returned an invalid signature size");
    }
    // The query has its own check: a size of 0 is refused even though the callback returned true.
    s.sizeAnswer = 0;
    EXPECT_FALSE(tuzTlsIdentitySign(id, 0x0304, 0x0403, view(message), nullptr, 0, &size));
    checkErrorIs(XERR_STATE, "sign-tls-identity", "TLS identity signer returned an empty signature size");

    // One reference from creation and two from here make three. Two releases must leave the
    // context alone, and the third must run the callback.
    EXPECT_EQ(tuzTlsIdentityRetain(id), id);
    EXPECT_EQ(tuzTlsIdentityRetain(id), id);
    tuzTlsIdentityRelease(id);
    tuzTlsIdentityRelease(id);
    EXPECT_EQ(s.releases, 0);
    tuzTlsIdentityRelease(id);
    EXPECT_EQ(s.releases, 1);
}

TEST(TlsIdentity, FailedCustomCreationKeepsTheContext)
{
    Material &m = material();
    Signer s;
    size_t before = liveCount();
    xbytesview chain[] = {view(m["p256.crt"])};
    // Creation fails after receiving a complete config, and the context must stay with the caller.
    // The release count is checked once at the end, for all the failures of this test.
    EXPECT_EQ(custom(&s, XTLS_IDENTITY_RSA), nullptr);
    checkErrorIs(XERR_VALUE, "create-tls-identity", "TLS identity type does not match the leaf certificate");
    EXPECT_EQ(custom(&s, XTLS_IDENTITY_NONE), nullptr);
    checkErrorIs(XERR_ARGUMENT, "create-tls-identity", "TLS identity configuration is incomplete");
    // Has a release callback but no signer, so an eager cleanup on this path would show in the
    // release count.
    xtlsidentityconfig noSign{chain, 1, XTLS_IDENTITY_ECDSA_P256, nullptr, nullptr, signerRelease, &s};
    EXPECT_EQ(tuzTlsIdentityCreate(&noSign), nullptr);
    checkErrorIs(XERR_ARGUMENT, "create-tls-identity", "TLS identity custom signer is missing");
    // A null config is reported with the same message as a config without a signer.
    EXPECT_EQ(tuzTlsIdentityCreate(nullptr), nullptr);
    checkErrorIs(XERR_ARGUMENT, "create-tls-identity", "TLS identity custom signer is missing");
    // The array holds one view while the count claims a huge number, so the count has to be
    // refused before the array is walked, or the walk would read past its end.
    xtlsidentityconfig huge{chain, 0x0FFFFFFFFFFFFFE0ull, XTLS_IDENTITY_ECDSA_P256, nullptr, signerSign, nullptr, &s};
    EXPECT_EQ(tuzTlsIdentityCreate(&huge), nullptr);
    checkErrorIs(XERR_RANGE, "create-tls-identity", "TLS identity certificate count overflows");
    // The second view claims almost the whole address range. Added to the first certificate, which
    // is longer than 64 bytes, the total wraps around, so it must be refused before any of the
    // claimed bytes are read.
    xbytesview giant[] = {view(m["p256.crt"]), {chain[0].Data, SIZE_MAX - 64}};
    xtlsidentityconfig overflow{giant, 2, XTLS_IDENTITY_ECDSA_P256, nullptr, signerSign, nullptr, &s};
    EXPECT_EQ(tuzTlsIdentityCreate(&overflow), nullptr);
    checkErrorIs(XERR_RANGE, "create-tls-identity", "TLS identity storage size overflows");

    // Armed just around the creation and cleared at once, so the error inspection and later
    // allocations work normally.
    tuzMemDebugFailAfter(0);
    EXPECT_EQ(custom(&s), nullptr);
    tuzMemDebugFailClear();
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(tuzErrorMessage(e), "TLS identity allocation failed");
    // The allocator's own error must be kept underneath. It is read here by hand because
    // checkErrorIs would clear the error before the cause could be examined.
    EXPECT_NE(tuzErrorCause(e), nullptr);
    tuzClearError();

    // Ownership of the context passes to the identity only when creation succeeds; after any
    // failure above the caller still has to dispose of it.
    EXPECT_EQ(s.releases, 0);
    EXPECT_EQ(liveCount(), before);
}

TEST(TlsIdentity, RetainRefusesAnExhaustedCount)
{
    Signer s;
    xtlsidentity *id = custom(&s);
    ASSERT_NE(id, nullptr);
    // Sets the count through the internal structure, since reaching it by calls would take over
    // two billion retains. One more reference would overflow, so retain must refuse.
    id->Refs = INT32_MAX;
    EXPECT_EQ(tuzTlsIdentityRetain(id), nullptr);
    checkErrorIs(XERR_STATE, "retain-tls-identity", "TLS identity reference is invalid");
    // The count was forced, so it is put back to the one real reference; otherwise the release
    // below would not be the last and the identity would leak.
    id->Refs = 1;
    tuzTlsIdentityRelease(id);
    EXPECT_EQ(s.releases, 1);
}

// The hook sees the block after its wipe and before the free.
struct Freed {
    // The number of hook calls since the last reset. A value of 1 shows that the hook really ran,
    // without which allZero would be true for no reason.
    size_t blocks = 0;
    size_t size = 0;
    bool allZero = true;
};
// Global because the hook is a plain function without a context argument; each check resets it
// first.
Freed freed;

void onFree(const void *block, size_t size)
{
    ++freed.blocks;
    freed.size = size;
    const auto *p = (const uint8_t *)block;
    // Once a non-zero byte is seen, allZero stays false for the rest of this block and for later
    // blocks until the record is reset.
    for (size_t i = 0; i < size; ++i)
        freed.allZero = freed.allZero && p[i] == 0;
}

TEST(TlsIdentity, WholeBlockIsWipedBeforeItIsFreed)
{
    Material &m = material();
    struct Case {
        Build build;
        const char *cert;
        const char *key;
        xtlssignature scheme;
    };
    // Covers every built-in constructor, with RSA once plain and once restricted to SHA-256. The
    // schemes are ones each key accepts under 0x0304, the version used for signing below.
    const Case cases[] = {{tuzTlsIdentityRsa, "rsa.crt", "rsa.p1", 0x0804},
                          {tuzTlsIdentityRsa, "pss256.crt", "pss256.p8", 0x0809},
                          {tuzTlsIdentityP256, "p256.crt", "p256.sec1", 0x0403},
                          {tuzTlsIdentityP384, "p384.crt", "p384.p8", 0x0503},
                          {tuzTlsIdentityEd25519, "ed.crt", "ed.p8", 0x0807}};
    // The hook is process-wide, so it is set back to null at the end; left in place it would go on
    // recording the frees of later tests.
    tuz::tls::identityFreeHook = onFree;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cert);
        freed = Freed{};
        xtlsidentity *id = make(c.build, c.cert, m[c.key]);
        ASSERT_NE(id, nullptr);
        // Read before the release, because the identity's memory is gone afterwards.
        size_t total = id->TotalSize;
        // The key really sits in the block: its DER copy (RSA) or a non-zero area.
        signWith(id, 0x0304, c.scheme, toBytes("x"));
        tuzTlsIdentityRelease(id);
        EXPECT_EQ(freed.blocks, 1u);
        // The hook must report the whole block; a smaller size would mean that the zero check had
        // missed part of it.
        EXPECT_EQ(freed.size, total);
        EXPECT_TRUE(freed.allZero);
    }
    // A refused key: the half-built block is wiped too.
    freed = Freed{};
    Chain chain{&m["rsa.crt"]};
    // The key parses but belongs to another certificate, so creation fails after the block has
    // been allocated. The single hook call below proves that such a block existed and went through
    // the same wipe.
    EXPECT_EQ(tuzTlsIdentityRsa(chain.data(), chain.size(), view(m["rsa2.p1"])), nullptr);
    tuzClearError();
    EXPECT_EQ(freed.blocks, 1u);
    EXPECT_TRUE(freed.allZero);
    tuz::tls::identityFreeHook = nullptr;
}

}  // namespace
