// Signature schemes, name constraints, host matching and path decisions on
// hand-built DER and the openssl-made matrix of make_path_matrix.sh: scheme
// mapping and its refusals, verdicts with their crypto cause, the DNS and
// mailbox syntax, containment per form, constraint records reused across
// certificates, and the path rules whose edges the peer matrix cannot reach
// (exact validity bounds, the critical-extension procedure, policy checks,
// the current error left alone, the boolean form's error mapping).
#include "tuz/asn1/der_test_util.h"
#include "tuz/x509/path_matrix.h"

#include <tuz/crypto.h>

#include <cstring>
#include <deque>

using namespace dertest;
using namespace pathtest;

namespace {

// Each constant is a complete DER object identifier with its tag and length octets, so unhex
// output can be joined directly to parameters and wrapped by seq() without further encoding.
const char *kSha256Rsa = "06092A864886F70D01010B";
const char *kPss = "06092A864886F70D01010A";
const char *kSha256 = "0609608648016503040201";
const char *kSha1 = "06052B0E03021A";
const char *kMgf1 = "06092A864886F70D010108";

// Owns the DER behind the views it hands out.
std::deque<Bytes> &store()
{
    // A deque is needed because emplace_back at its end leaves references to earlier elements
    // valid. A vector would move its elements when it grows, and views handed out before that
    // could dangle.
    static std::deque<Bytes> bytes;
    return bytes;
}

// Returns the reference that emplace_back gives to the stored copy. The bytes stay until the
// process ends, so callers may pass temporaries and still hold views into the result.
const Bytes &keep(Bytes b) { return store().emplace_back(std::move(b)); }

// Wraps the content in a SEQUENCE, keeps that DER in store() and parses it, so that views in the
// returned record outlive the call. A parse failure is recorded by EXPECT_TRUE but does not stop
// the caller, which then goes on with whatever the record holds.
xx509algorithm algorithm(const Bytes &content)
{
    const Bytes &der = keep(seq(content));
    xx509algorithm a{};
    EXPECT_TRUE(tuzX509AlgorithmParse(xbytesview{(const uint8_t *)der.data(), der.size()}, &a));
    return a;
}

// Borrows the bytes without copying. A view of a temporary is good only until the end of the full
// expression, so anything held longer has to go through keep() or a named variable.
xbytesview view(const Bytes &b) { return xbytesview{(const uint8_t *)b.data(), b.size()}; }
xstrview text(const std::string &s) { return xstrview{s.data(), s.size()}; }

// ---- signature schemes ---------------------------------------------------

TEST(SignatureParse, MapsKnownSchemes)
{
    // Gives hash, mask generator with its digest, and a salt length of 0x20, which is 32, but
    // omits the [3] trailer. The expected record therefore has SaltSize 32 and Trailer 1, the
    // trailer coming from its default.
    Bytes pssSha256 = seq(tlv(0xA0, seq(unhex(kSha256))) + tlv(0xA1, seq(unhex(kMgf1) + seq(unhex(kSha256)))) +
                          tlv(0xA2, unhex("020120")));
    // Writes out each PSS default: SHA-1, MGF1 over SHA-1, salt 0x14 (20) and trailer 1. The
    // parser has to accept this spelling and give the same record as the empty SEQUENCE in the
    // table. The NULL after the hash identifier is accepted as well.
    Bytes explicitDefaults = seq(tlv(0xA0, seq(unhex(kSha1) + unhex("0500"))) +
                                 tlv(0xA1, seq(unhex(kMgf1) + seq(unhex(kSha1)))) + tlv(0xA2, unhex("020114")) +
                                 tlv(0xA3, unhex("020101")));
    // The first two rows differ in the trailing NULL alone, which RSA PKCS#1 may carry or omit.
    // The schemes other than PSS leave MaskHash, SaltSize and Trailer at their zero values, and
    // the Edwards schemes have no separate hash either.
    struct {
        Bytes content;
        xx509signature want;
    } cases[] = {
        {unhex(kSha256Rsa) + unhex("0500"), {X509_SIGNATURE_RSA_PKCS1, X509_HASH_SHA256, X509_HASH_NONE, 0, 0}},
        {unhex(kSha256Rsa), {X509_SIGNATURE_RSA_PKCS1, X509_HASH_SHA256, X509_HASH_NONE, 0, 0}},
        {unhex("06092A864886F70D010105"), {X509_SIGNATURE_RSA_PKCS1, X509_HASH_SHA1, X509_HASH_NONE, 0, 0}},
        {unhex("06082A8648CE3D040304"), {X509_SIGNATURE_ECDSA, X509_HASH_SHA512, X509_HASH_NONE, 0, 0}},
        {unhex("06072A8648CE3D0401"), {X509_SIGNATURE_ECDSA, X509_HASH_SHA1, X509_HASH_NONE, 0, 0}},
        {unhex("06032B6570"), {X509_SIGNATURE_ED25519, X509_HASH_NONE, X509_HASH_NONE, 0, 0}},
        {unhex("06032B6571"), {X509_SIGNATURE_ED448, X509_HASH_NONE, X509_HASH_NONE, 0, 0}},
        {unhex(kPss) + seq(""), {X509_SIGNATURE_RSA_PSS, X509_HASH_SHA1, X509_HASH_SHA1, 20, 1}},
        {unhex(kPss) + pssSha256, {X509_SIGNATURE_RSA_PSS, X509_HASH_SHA256, X509_HASH_SHA256, 32, 1}},
        {unhex(kPss) + explicitDefaults, {X509_SIGNATURE_RSA_PSS, X509_HASH_SHA1, X509_HASH_SHA1, 20, 1}},
        // The mask digest keeps its own default when only the hash is given.
        {unhex(kPss) + seq(tlv(0xA0, seq(unhex(kSha256)))),
         {X509_SIGNATURE_RSA_PSS, X509_HASH_SHA256, X509_HASH_SHA1, 20, 1}},
    };
    for (auto &c : cases) {
        // The output starts zeroed, and the ASSERT on the result ends the test before fields are
        // compared that the call may not have filled. The streamed hex tells which row failed.
        xx509algorithm a = algorithm(c.content);
        xx509signature s{};
        ASSERT_EQ(tuzX509SignatureParse(&a, &s), X509_VALUE) << tohex(c.content);
        EXPECT_EQ(s.Type, c.want.Type) << tohex(c.content);
        EXPECT_EQ(s.Hash, c.want.Hash) << tohex(c.content);
        EXPECT_EQ(s.MaskHash, c.want.MaskHash) << tohex(c.content);
        EXPECT_EQ(s.SaltSize, c.want.SaltSize) << tohex(c.content);
        EXPECT_EQ(s.Trailer, c.want.Trailer) << tohex(c.content);
    }
}

TEST(SignatureParse, UnknownOidIsDoneAndLeavesTheOutput)
{
    xx509algorithm a = algorithm(unhex("06092A864886F70D010104")); // md5WithRSAEncryption
    // Filled beforehand with values this identifier could not produce, so the SHA-384 read back at
    // the end shows that the call did not write a hash before giving up.
    xx509signature s{X509_SIGNATURE_ECDSA, X509_HASH_SHA384, X509_HASH_NONE, 0, 0};
    EXPECT_EQ(tuzX509SignatureParse(&a, &s), X509_DONE);
    // An unknown identifier is an ordinary answer and not a failure, so X509_DONE must come
    // without a current error.
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_EQ(s.Hash, X509_HASH_SHA384);
}

TEST(SignatureParse, RefusesMalformedParameters)
{
    const char *pssBad = "RSASSA-PSS parameters are missing or malformed";
    // A well-formed [1] element by itself. The row that puts it before [0] is thus refused for the
    // order of the elements and not for their content.
    Bytes mgf = tlv(0xA1, seq(unhex(kMgf1) + seq(unhex(kSha256))));
    // Each scheme without parameters has its own message, while the PSS faults share one. The last
    // row has a valid digest identifier followed by an INTEGER, where NULL or nothing is allowed.
    struct {
        Bytes content;
        const char *message;
    } cases[] = {
        {unhex(kSha256Rsa) + unhex(kSha256), "RSA PKCS#1 signature parameters must be NULL or absent"},
        {unhex("06082A8648CE3D040302") + unhex("0500"), "ECDSA signature parameters must be absent"},
        {unhex("06032B6570") + unhex("0500"), "Ed25519 signature parameters must be absent"},
        {unhex("06032B6571") + unhex("0500"), "Ed448 signature parameters must be absent"},
        {unhex(kPss), pssBad},                                                      // absent
        {unhex(kPss) + unhex("0500"), pssBad},                                      // not a SEQUENCE
        {unhex(kPss) + seq(tlv(0xA3, unhex("020102"))), pssBad},                    // trailerField 2
        {unhex(kPss) + seq(tlv(0xA1, seq(unhex(kSha256) + seq(unhex(kSha256))))), pssBad}, // not MGF1
        {unhex(kPss) + seq(tlv(0xA1, seq(unhex(kMgf1)))), pssBad},                  // MGF1 without digest
        {unhex(kPss) + seq(mgf + tlv(0xA0, seq(unhex(kSha256)))), pssBad},          // out of order
        {unhex(kPss) + seq(tlv(0xA2, unhex("0201FF"))), pssBad},                    // negative salt
        {unhex(kPss) + seq(tlv(0xA2, unhex("0209010000000000000000"))), pssBad},    // salt over 8 octets
        {unhex(kPss) + seq(tlv(0xA0, seq(unhex("06092A864886F70D010104")))), pssBad}, // unknown digest
        {unhex(kPss) + seq(tlv(0xA0, seq(unhex(kSha256) + unhex("020100")))), pssBad},
    };
    for (auto &c : cases) {
        // These inputs are still well-formed AlgorithmIdentifiers, so algorithm() accepts them.
        // The refusal has to come from tuzX509SignatureParse, which knows what parameters each
        // scheme permits.
        xx509algorithm a = algorithm(c.content);
        xx509signature s{};
        EXPECT_EQ(tuzX509SignatureParse(&a, &s), X509_ERROR) << tohex(c.content);
        expectFailure({XERR_PROTOCOL, "tuz.x509", X509_ERROR_SIGNATURE_ALGORITHM, "x509-signature-parse", c.message,
                       -2},
                      tohex(c.content));
    }
}

TEST(SignatureVerify, CertificatesVerifyWithTheirIssuer)
{
    Matrix &m = Matrix::get();
    for (const char *pair : {"leaf-p256/int-p256", "leaf-p256-sha512/int-p256", "leaf-p384/root-p384",
                             "leaf-rsa/int-rsa", "leaf-rsa-pss/int-rsa-pss", "leaf-pss-key/int-pss-key",
                             "leaf-ed25519/root-ed25519", "int-rsa-pss/root-rsa"}) {
        // Splits the pair at the slash: "leaf-p256/int-p256" gives the leaf "leaf-p256" and the
        // issuer "int-p256", both of which are keys into the matrix. The later declarators may use
        // s because it is initialised first.
        std::string s = pair, leaf = s.substr(0, s.find('/')), issuer = s.substr(s.find('/') + 1);
        EXPECT_TRUE(tuzX509CertificateVerify(&m[leaf], &m[issuer])) << pair << ": "
                                                                   << tuzErrorMessage(tuzGetError());
    }
    // The right key of the wrong type, and a key that did not sign.
    EXPECT_FALSE(tuzX509CertificateVerify(&m["leaf-p256"], &m["root-rsa"]));
    expectFailure({XERR_PROTOCOL, "tuz.x509", X509_ERROR_SIGNATURE, "x509-signature-verify",
                   "ECDSA signature and public key types are incompatible", -1});
    // The root's key has the right type but int-p256 signed this leaf, so the call gets as far as
    // the cryptographic check. That is why this failure carries a cause from tuz.crypto, which the
    // lines below inspect.
    EXPECT_FALSE(tuzX509CertificateVerify(&m["leaf-p256"], &m["root-p256"]));
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorCode(e), X509_ERROR_SIGNATURE);
    const xerror *cause = tuzErrorCause(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_STREQ(tuzErrorDomain(cause), "tuz.crypto");
    EXPECT_EQ(tuzErrorCode(cause), XCRYPTO_ERROR_SIGNATURE);
    EXPECT_EQ(tuzErrorKind(cause), XERR_PROTOCOL);
    // The current error outlasts the call that set it. Other tests expect tuzGetError() to return
    // null, so an error left here could make them fail.
    tuzClearError();
}

TEST(SignatureVerify, VerdictsForKeysAndSchemesThatDoNotFit)
{
    Matrix &m = Matrix::get();
    // The same signed bytes and signature serve each row of the table. The rows vary the scheme
    // and the key, which is enough to decide these refusals.
    const xx509cert &leaf = m["leaf-p256"];
    xx509pubkey p256, rsa, pss, p521, ed;
    ASSERT_TRUE(tuzX509PublicKey(&m["int-p256"], &p256));
    ASSERT_TRUE(tuzX509PublicKey(&m["int-rsa"], &rsa));
    ASSERT_TRUE(tuzX509PublicKey(&m["int-pss-key"], &pss));
    ASSERT_TRUE(tuzX509PublicKey(&m["root-p521"], &p521));
    ASSERT_TRUE(tuzX509PublicKey(&m["root-ed25519"], &ed));
    xx509signature ecdsa{X509_SIGNATURE_ECDSA, X509_HASH_SHA256, X509_HASH_NONE, 0, 0};
    xx509signature pkcs1{X509_SIGNATURE_RSA_PKCS1, X509_HASH_SHA256, X509_HASH_NONE, 0, 0};
    // The two PSS schemes break the restrictions of int-pss-key in different ways: one has a
    // 16-octet salt with a SHA-256 mask, the other a 32-octet salt with a SHA-1 mask. Both have to
    // be refused before a signature is computed.
    xx509signature pss16{X509_SIGNATURE_RSA_PSS, X509_HASH_SHA256, X509_HASH_SHA256, 16, 1};
    xx509signature pss32sha1{X509_SIGNATURE_RSA_PSS, X509_HASH_SHA256, X509_HASH_SHA1, 32, 1};
    xx509signature ed448{X509_SIGNATURE_ED448, X509_HASH_NONE, X509_HASH_NONE, 0, 0};
    xx509signature ed25519{X509_SIGNATURE_ED25519, X509_HASH_NONE, X509_HASH_NONE, 0, 0};
    // An uncompressed P-256 point takes 65 octets: one for the format and 32 for each coordinate.
    // Cutting the view to 64 spoils the size while the bytes behind it, shared with the matrix
    // certificate, stay as they are.
    xx509pubkey shortPoint = p256;
    shortPoint.Key.Size = 64;
    // Keeps the RSA key type but drops the modulus view, which separates an incomplete key from a
    // key of the wrong type.
    xx509pubkey noModulus = rsa;
    noModulus.Modulus = xbytesview{nullptr, 0};
    // The kind separates two sorts of refusal: XERR_UNSUPPORTED means that this build has no
    // backend for the curve or scheme, XERR_PROTOCOL that key and scheme do not belong together.
    // An EC key under a PSS scheme is reported as an incomplete RSA view, not as a type mismatch.
    struct {
        const xx509signature *scheme;
        const xx509pubkey *key;
        xerrkind kind;
        const char *message;
    } cases[] = {
        {&ecdsa, &p521, XERR_UNSUPPORTED, "the EC public key curve has no enabled verification backend"},
        {&ecdsa, &shortPoint, XERR_PROTOCOL, "the P-256 public key point has the wrong size"},
        {&ecdsa, &ed, XERR_PROTOCOL, "ECDSA signature and public key types are incompatible"},
        {&pkcs1, &pss, XERR_PROTOCOL, "RSA-PKCS#1 signatures require an unrestricted RSA key"},
        {&pkcs1, &noModulus, XERR_PROTOCOL, "the RSA public key view is incomplete"},
        {&pss16, &pss, XERR_PROTOCOL, "the signature violates RSA-PSS public key restrictions"},
        {&pss32sha1, &pss, XERR_PROTOCOL, "the signature violates RSA-PSS public key restrictions"},
        {&pss16, &p256, XERR_PROTOCOL, "the RSA public key view is incomplete"},
        {&ed448, &ed, XERR_UNSUPPORTED, "the Ed448 verification backend is not available"},
        {&ed25519, &p256, XERR_PROTOCOL, "the Ed25519 signature or public key view is invalid"},
    };
    for (auto &c : cases) {
        EXPECT_FALSE(tuzX509SignatureVerify(c.scheme, leaf.Tbs, leaf.Signature, c.key)) << c.message;
        expectFailure({c.kind, "tuz.x509", X509_ERROR_SIGNATURE, "x509-signature-verify", c.message, -1}, c.message);
    }
    // Malformed schemes are argument errors, not verdicts.
    xx509signature bad{X509_SIGNATURE_ECDSA, X509_HASH_SHA256, X509_HASH_NONE, 20, 0};
    // The scheme is ECDSA with a salt size of 20, a field that belongs to PSS. The key type fits,
    // so the argument error can be put down to the scheme record.
    EXPECT_FALSE(tuzX509SignatureVerify(&bad, leaf.Tbs, leaf.Signature, &p256));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
}

TEST(SignatureVerify, CryptoCauseTellsTheKeyFromTheSignature)
{
    Matrix &m = Matrix::get();
    const xx509cert &leaf = m["leaf-ed25519"];
    xx509pubkey key;
    ASSERT_TRUE(tuzX509PublicKey(&m["root-ed25519"], &key));
    xx509signature ed25519{X509_SIGNATURE_ED25519, X509_HASH_NONE, X509_HASH_NONE, 0, 0};
    // A small-order point (the neutral element) is an invalid key.
    Bytes neutral = unhex("0100000000000000000000000000000000000000000000000000000000000000");
    // A copy of the real key with its key bytes exchanged. The type and other fields still fit, so
    // the refusal must come from the crypto layer looking at the point itself.
    xx509pubkey badKey = key;
    badKey.Key = view(neutral);
    // Copies the signature before changing it, since the matrix certificate is shared with other
    // tests. Octet 3 lies in the first 32 octets, the encoded point R, so the scalar half and the
    // length are unchanged.
    Bytes flipped((const char *)leaf.Signature.Data, leaf.Signature.Size);
    flipped[3] ^= 1;
    struct {
        const xx509pubkey *key;
        xbytesview signature;
        int32_t code;
        xerrkind kind;
    } cases[] = {
        {&badKey, leaf.Signature, XCRYPTO_ERROR_KEY, XERR_VALUE},
        {&key, view(flipped), XCRYPTO_ERROR_SIGNATURE, XERR_PROTOCOL},
    };
    // Baseline for the table: the unchanged key and signature verify, so each failure below is due
    // to the one input that its row replaces.
    EXPECT_TRUE(tuzX509SignatureVerify(&ed25519, leaf.Tbs, leaf.Signature, &key));
    // Both rows give the same outer message. A caller that wants to know whether the key or the
    // signature was at fault has to look at the cause, where code and kind differ.
    for (auto &c : cases) {
        EXPECT_FALSE(tuzX509SignatureVerify(&ed25519, leaf.Tbs, c.signature, c.key));
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(tuzErrorMessage(e), "the Ed25519 certificate signature is invalid");
        const xerror *cause = tuzErrorCause(e);
        ASSERT_NE(cause, nullptr);
        EXPECT_STREQ(tuzErrorDomain(cause), "tuz.crypto");
        EXPECT_EQ(tuzErrorCode(cause), c.code);
        EXPECT_EQ(tuzErrorKind(cause), c.kind);
        tuzClearError();
    }
}

// Builds a GeneralName record directly, without DER around the value, so both of its views refer
// to the same kept bytes. Keeping them lets table rows be built from temporaries.
xx509genname gen(xx509gennametype type, const Bytes &value)
{
    const Bytes &v = keep(value);
    return xx509genname{type, view(v), view(v)};
}

// An iPAddress constraint is the address followed by its mask, 8 octets for IPv4. With C0A80000
// and FFFF0000, the name C0A80001 masks to C0A80000 and is inside, while C0A90001 masks to
// C0A90000 and is outside.
Bytes ipBase(const char *address, const char *mask) { return unhex(address) + unhex(mask); }

// ---- DNS names and host matching -------------------------------------------

TEST(MatchDns, OneLeftMostWildcardLabel)
{
    // Strings at and just past the DNS limits of 63 octets for a label and 253 for a name. long253
    // is three labels of 63 with three dots, which is 192, plus 61. One more "b" makes 254 while
    // the last label, at 62, is still legal, so that row tests the total length alone.
    std::string label63(63, 'a'), label64(64, 'a');
    std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // X509_DONE means that both names are valid but do not match; X509_ERROR means that one of
    // them is not a valid name. A trailing dot and letter case are ignored, and the wildcard
    // stands for exactly one label. The row with a NUL gives its length explicitly, as the literal
    // would otherwise end at the NUL.
    struct {
        std::string pattern, reference;
        xx509result want;
    } cases[] = {
        {"*.b.c", "A.B.C.", X509_VALUE},
        {"*.b.c", "b.c", X509_DONE},
        {"*.b.c", "x.a.b.c", X509_DONE},
        {"a.b.c", "A.b.C", X509_VALUE},
        {"a.b.c.", "a.b.c", X509_VALUE},
        {"a.b.c", "a.b.cc", X509_DONE},
        {"*.com", "a.com", X509_VALUE},
        {label63 + ".c", label63 + ".c", X509_VALUE},
        {long253, long253, X509_VALUE},
        {"f*.b.c", "a.b.c", X509_ERROR},
        {"a.*.c", "a.b.c", X509_ERROR},
        {"*", "a", X509_ERROR},
        {"*.b.c", "*.b.c", X509_ERROR},
        {"a..b", "a.b", X509_ERROR},
        {".a.b", "a.b", X509_ERROR},
        {"", "a", X509_ERROR},
        {"a.b", "a.b..", X509_ERROR},
        {"-a.b", "a.b", X509_ERROR},
        {"a-.b", "a.b", X509_ERROR},
        {"a_b.c", "a.b", X509_ERROR},
        {label64 + ".c", "a.c", X509_ERROR},
        {long253 + "b", "a.c", X509_ERROR},
        {std::string("a\0b.c", 5), "a.c", X509_ERROR},
        {"caf\xc3\xa9.c", "a.c", X509_ERROR},
    };
    for (auto &c : cases) {
        EXPECT_EQ(tuzX509MatchDns(text(c.pattern), text(c.reference)), c.want) << c.pattern << " " << c.reference;
        // Pattern and reference share one message, so a caller cannot tell from the error which of
        // the two was invalid.
        if (c.want == X509_ERROR)
            expectFailure({XERR_VALUE, "tuz.x509", X509_ERROR_DNS_NAME, "x509-match-dns",
                           "DNS pattern or reference name has invalid labels", -1},
                          c.pattern);
    }
}

TEST(MatchHost, SubjectAltNameIdentitiesOnly)
{
    Matrix &m = Matrix::get();
    // The type column is the form of the matched entry. Where nothing matches it is
    // X509_NAME_OTHER, the value the record is given before the call, so those rows also show that
    // the output is left alone.
    struct {
        const char *cert;
        std::string host;
        xx509result want;
        xx509gennametype type;
    } cases[] = {
        {"leaf-p256", "www.example.com", X509_VALUE, X509_NAME_DNS},
        {"leaf-p256", "192.0.2.1", X509_VALUE, X509_NAME_IP},
        {"leaf-p256", "::ffff:192.0.2.1", X509_DONE, X509_NAME_OTHER}, // never the mapped form
        {"leaf-p256", "cn.example.com", X509_DONE, X509_NAME_OTHER},
        {"leaf-nosan", "www.example.com", X509_DONE, X509_NAME_OTHER}, // the common name is not an identity
        {"leaf-ipv6", "::1", X509_VALUE, X509_NAME_IP},
        {"leaf-ipv6", "[::1]", X509_VALUE, X509_NAME_IP},
        {"leaf-ipv6", "0:0::1", X509_VALUE, X509_NAME_IP},
        {"leaf-ipv6", "a.b.c", X509_VALUE, X509_NAME_DNS},
        {"leaf-ipv6", "1234", X509_DONE, X509_NAME_OTHER}, // digits without a dot: a DNS name
        {"leaf-wild", "x.example.com", X509_VALUE, X509_NAME_DNS},
    };
    for (auto &c : cases) {
        xx509genname match{X509_NAME_OTHER, {}, {}};
        EXPECT_EQ(tuzX509MatchHost(&m[c.cert], text(c.host), &match), c.want) << c.cert << " " << c.host;
        EXPECT_EQ(match.Type, c.type) << c.host;
    }
    // The match output is optional: with a null pointer the caller still gets the result.
    EXPECT_EQ(tuzX509MatchHost(&m["leaf-p256"], text("192.0.2.1"), nullptr), X509_VALUE);
    // An empty view may come without a pointer.
    EXPECT_EQ(tuzX509MatchHost(&m["leaf-p256"], xstrview{nullptr, 0}, nullptr), X509_ERROR);
    EXPECT_EQ(tuzErrorCode(tuzGetError()), X509_ERROR_IDENTITY);
    tuzClearError();
    // The null view is tried first as the name and then as the base. Each position must be refused
    // as an empty mailbox without reading through the pointer.
    xx509genname empty{X509_NAME_EMAIL, {nullptr, 0}, {nullptr, 0}}, base = gen(X509_NAME_EMAIL, "b.c");
    EXPECT_EQ(tuzX509GeneralNameWithin(&empty, &base), X509_ERROR);
    EXPECT_EQ(tuzX509GeneralNameWithin(&base, &empty), X509_ERROR);
    tuzClearError();
}

TEST(MatchHost, RefusesReferencesThatAreNeitherNameNorAddress)
{
    Matrix &m = Matrix::get();
    const char *kInvalid = "reference host is not a valid DNS name or IP address";
    const char *kScope = "reference IP address is empty, too long or contains NUL or a scope";
    const char *kNumeric = "reference host is not a valid numeric IP address";
    struct {
        std::string host;
        const char *message;
    } cases[] = {
        {"", kInvalid},
        {"[1.2.3.4]", kInvalid},
        {"[::1", kInvalid},
        {"a b.c", kInvalid},
        {"*.example.com", kInvalid},
        {"fe80::1%eth0", kScope},
        {"[fe80::1%25eth0]", kScope},
        {"[]", kInvalid},
        {std::string("::1\0", 4), kScope},
        {std::string(64, ':'), kScope},
        {"999.1.1.1", kNumeric},
        {"1.2.3", kNumeric},
        {"::g", kNumeric},
    };
    for (auto &c : cases) {
        xx509genname match{X509_NAME_OTHER, {}, {}};
        EXPECT_EQ(tuzX509MatchHost(&m["leaf-p256"], text(c.host), &match), X509_ERROR) << c.host;
        EXPECT_EQ(match.Type, X509_NAME_OTHER);
        // Compares pointers, not text. This works because the numeric rows were given kNumeric
        // itself; writing the message out in a row would not be certain to give the same pointer.
        bool parse = c.message == kNumeric;
        // The numeric failures wrap the error of the address parser, so a cause must be there. The
        // other rows make no demand on the cause.
        if (parse) {
            ASSERT_NE(tuzErrorCause(tuzGetError()), nullptr) << c.host;
        }
        expectFailure({XERR_VALUE, "tuz.x509", X509_ERROR_IDENTITY, "x509-match-host", c.message, -1}, c.host);
    }
}

// ---- name constraints ------------------------------------------------------

TEST(GeneralNameWithin, RulesPerForm)
{
    // Directory containment goes by leading RDNs: dirName starts with the one RDN of dirBase
    // (country US) and adds a common name, so it is inside. dirOther has the same shape with
    // another country and is outside.
    Bytes dirBase = seq(set(seq(unhex("0603550406") + tlv(0x13, "US"))));
    Bytes dirName = seq(set(seq(unhex("0603550406") + tlv(0x13, "US"))) + set(seq(unhex("0603550403") + tlv(0x0C, "x"))));
    Bytes dirOther = seq(set(seq(unhex("0603550406") + tlv(0x13, "DE"))));
    struct {
        xx509genname name, base;
        xx509result want;
    } cases[] = {
        {gen(X509_NAME_DNS, "a.b.c"), gen(X509_NAME_DNS, "b.c"), X509_VALUE},
        {gen(X509_NAME_DNS, "B.C"), gen(X509_NAME_DNS, "b.c"), X509_VALUE},
        {gen(X509_NAME_DNS, "ab.c"), gen(X509_NAME_DNS, "b.c"), X509_DONE},
        {gen(X509_NAME_EMAIL, "x@a.b.c"), gen(X509_NAME_EMAIL, ".b.c"), X509_VALUE},
        {gen(X509_NAME_EMAIL, "x@b.c"), gen(X509_NAME_EMAIL, ".b.c"), X509_DONE},
        {gen(X509_NAME_EMAIL, "x@B.c"), gen(X509_NAME_EMAIL, "b.c"), X509_VALUE},
        {gen(X509_NAME_EMAIL, "x@a.b.c"), gen(X509_NAME_EMAIL, "b.c"), X509_DONE},
        {gen(X509_NAME_EMAIL, "x@B.C"), gen(X509_NAME_EMAIL, "x@b.c"), X509_VALUE},
        {gen(X509_NAME_EMAIL, "X@b.c"), gen(X509_NAME_EMAIL, "x@b.c"), X509_DONE},
        {gen(X509_NAME_EMAIL, "\"a b\"@b.c"), gen(X509_NAME_EMAIL, "b.c"), X509_VALUE},
        {gen(X509_NAME_EMAIL, "a.b+c@b.c"), gen(X509_NAME_EMAIL, "b.c"), X509_VALUE},
        {gen(X509_NAME_URI, "https://u@a.b.c:443/x"), gen(X509_NAME_URI, ".b.c"), X509_VALUE},
        {gen(X509_NAME_URI, "https://b.c/"), gen(X509_NAME_URI, ".b.c"), X509_DONE},
        {gen(X509_NAME_URI, "https://b.c?q"), gen(X509_NAME_URI, "b.c"), X509_VALUE},
        {gen(X509_NAME_URI, "https://a.b.c"), gen(X509_NAME_URI, "b.c"), X509_DONE},
        {gen(X509_NAME_IP, unhex("C0A80001")), gen(X509_NAME_IP, ipBase("C0A80000", "FFFF0000")), X509_VALUE},
        {gen(X509_NAME_IP, unhex("C0A90001")), gen(X509_NAME_IP, ipBase("C0A80000", "FFFF0000")), X509_DONE},
        {gen(X509_NAME_DIRECTORY, dirName), gen(X509_NAME_DIRECTORY, dirBase), X509_VALUE},
        {gen(X509_NAME_DIRECTORY, dirOther), gen(X509_NAME_DIRECTORY, dirBase), X509_DONE},
        {gen(X509_NAME_DNS, "a.b.c"), gen(X509_NAME_EMAIL, "b.c"), X509_DONE},
    };
    // The streamed operands are evaluated when the check fails, so the error message is looked up
    // just for a wrong result. The null test is needed because a wrong X509_VALUE or X509_DONE may
    // come without an error.
    for (auto &c : cases)
        EXPECT_EQ(tuzX509GeneralNameWithin(&c.name, &c.base), c.want)
            << std::string((const char *)c.name.Value.Data, c.name.Value.Size) << " in "
            << std::string((const char *)c.base.Value.Data, c.base.Value.Size) << ": "
            << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
}

TEST(GeneralNameWithin, InvalidValuesAndFormsWithoutRules)
{
    const char *kInvalid = "GeneralName or its constraint has an invalid value";
    const char *kMailbox = "rfc822Name or its constraint is malformed";
    // Several values here are valid elsewhere: the wildcard name works as a host pattern, and the
    // leading dot is allowed in mail and URI bases but not in a DNS base. The 65-octet local part
    // is one past the limit of 64. Forms without matching rules give XERR_UNSUPPORTED, so a
    // constraint on them is not silently taken as met.
    struct {
        xx509genname name, base;
        xerrkind kind;
        const char *message;
    } cases[] = {
        {gen(X509_NAME_IP, unhex("C0A80001")), gen(X509_NAME_IP, unhex("00").append(31, '\0')), XERR_PROTOCOL,
         kInvalid},
        {gen(X509_NAME_DNS, "*.b.c"), gen(X509_NAME_DNS, "b.c"), XERR_PROTOCOL, kInvalid},
        {gen(X509_NAME_DNS, "a.b.c"), gen(X509_NAME_DNS, ".b.c"), XERR_PROTOCOL, kInvalid},
        {gen(X509_NAME_EMAIL, "b.c"), gen(X509_NAME_EMAIL, "b.c"), XERR_PROTOCOL, kMailbox},
        {gen(X509_NAME_EMAIL, "a..b@b.c"), gen(X509_NAME_EMAIL, "b.c"), XERR_PROTOCOL, kMailbox},
        {gen(X509_NAME_EMAIL, "a@b@b.c"), gen(X509_NAME_EMAIL, "b.c"), XERR_PROTOCOL, kMailbox},
        {gen(X509_NAME_EMAIL, "\"a\"b@b.c"), gen(X509_NAME_EMAIL, "b.c"), XERR_PROTOCOL, kMailbox},
        {gen(X509_NAME_EMAIL, std::string(65, 'a') + "@b.c"), gen(X509_NAME_EMAIL, "b.c"), XERR_PROTOCOL, kMailbox},
        {gen(X509_NAME_URI, "https://[::1]/"), gen(X509_NAME_URI, "b.c"), XERR_PROTOCOL, kInvalid},
        {gen(X509_NAME_URI, "b.c"), gen(X509_NAME_URI, "b.c"), XERR_PROTOCOL, kInvalid},
        {gen(X509_NAME_URI, "https://b.c:x/"), gen(X509_NAME_URI, "b.c"), XERR_PROTOCOL, kInvalid},
        {gen(X509_NAME_URI, "https://a@b@b.c/"), gen(X509_NAME_URI, "b.c"), XERR_PROTOCOL, kInvalid},
        {gen(X509_NAME_OTHER, "x"), gen(X509_NAME_OTHER, "x"), XERR_UNSUPPORTED,
         "the constrained GeneralName form has no RFC 5280 matching rules"},
        {gen(X509_NAME_REGISTERED_ID, "\x2a"), gen(X509_NAME_REGISTERED_ID, "\x2a"), XERR_UNSUPPORTED,
         "the constrained GeneralName form has no RFC 5280 matching rules"},
    };
    for (auto &c : cases) {
        std::string what = std::string((const char *)c.name.Value.Data, c.name.Value.Size);
        EXPECT_EQ(tuzX509GeneralNameWithin(&c.name, &c.base), X509_ERROR) << what;
        expectFailure({c.kind, "tuz.x509", X509_ERROR_NAME_CONSTRAINTS, "x509-general-name-within", c.message, -1},
                      what);
    }
}

// A GeneralSubtree is the base name followed by an optional [0] minimum and [1] maximum. The
// default for distances leaves both out, which is the form the constraint check can handle.
Bytes subtree(const Bytes &base, const Bytes &distances = "") { return seq(base + distances); }
// 0x82 is the context tag [2], which marks a dNSName among the GeneralName forms.
Bytes dns(const std::string &name) { return tlv(0x82, name); }

TEST(NameConstraintsParse, StrictShape)
{
    const char *kShape = "NameConstraints is empty, malformed, duplicated or out of order";
    const char *kLists = "GeneralSubtrees must contain at least one canonical subtree";
    Bytes one = subtree(dns("b.c"));
    // kShape covers the outer SEQUENCE and the order of its lists, kLists what is inside a list. A
    // written minimum of 0 is refused because DER leaves out a default, while a maximum of 0 is
    // accepted because the maximum has no default. Values with a zero octet pass their length
    // explicitly, since a plain literal would end there.
    struct {
        Bytes der;
        const char *message; // nullptr: accepted
    } cases[] = {
        {seq(tlv(0xA0, one)), nullptr},
        {seq(tlv(0xA1, one)), nullptr},
        {seq(tlv(0xA0, one) + tlv(0xA1, one + subtree(tlv(0x87, ipBase("0A000000", "FF000000"))))), nullptr},
        {seq(tlv(0xA0, subtree(dns("b.c"), tlv(0x80, "\x01") + tlv(0x81, std::string("\x00", 1))))), nullptr},
        {seq(""), kShape},
        {seq(tlv(0xA1, one) + tlv(0xA0, one)), kShape},
        {seq(tlv(0xA0, one) + tlv(0xA0, one)), kShape},
        {seq(tlv(0x80, "")), kShape},
        {set(tlv(0xA0, one)), kShape},
        {seq(tlv(0xA0, "")), kLists},
        {seq(tlv(0xA0, subtree(dns("b.c"), tlv(0x80, std::string("\x00", 1))))), kLists}, // minimum 0 written out
        {seq(tlv(0xA0, subtree(dns("b.c"), tlv(0x81, "\x01") + tlv(0x80, "\x01")))), kLists},
        {seq(tlv(0xA0, subtree(dns("b.c"), tlv(0x81, "\xff")))), kLists},            // negative
        {seq(tlv(0xA0, subtree(dns("b.c"), tlv(0x81, std::string("\x00\x01", 2))))), kLists}, // not minimal
        {seq(tlv(0xA0, subtree(tlv(0x87, unhex("0A000001"))))), kLists},              // four-octet iPAddress
        {seq(tlv(0xA0, subtree(dns(".b.c")))), kLists},                               // dNSName with a dot
        {seq(tlv(0xA0, subtree(dns("*.b.c")))), kLists},
        {seq(tlv(0xA0, subtree(tlv(0x81, "a@@b.c")))), kLists},
    };
    for (auto &c : cases) {
        Exact der(c.der);
        xx509nameconstraints nc{};
        bool ok = tuzX509NameConstraintsParse(xbytesview{der.data(), der.size()}, &nc);
        // A null message marks a row that has to be accepted, so success and the presence of a
        // message must be opposites.
        EXPECT_EQ(ok, c.message == nullptr) << tohex(c.der);
        if (!ok)
            expectFailure({XERR_PROTOCOL, "tuz.x509", X509_ERROR_NAME_CONSTRAINTS, "x509-name-constraints",
                           c.message, -2},
                          tohex(c.der));
    }
    // The distances come back as magnitudes; a zero maximum is an empty view.
    Bytes der = seq(tlv(0xA0, subtree(dns("b.c"), tlv(0x80, std::string("\x00\x80", 2)) + tlv(0x81, std::string("\x00", 1)))));
    // The minimum is encoded as 00 80, where the leading zero just keeps the number positive, and
    // comes back as the single octet 80. The maximum 00 comes back with size 0. HasMaximum, not
    // the size, therefore tells a written zero from an absent maximum.
    xx509nameconstraints nc{};
    ASSERT_TRUE(tuzX509NameConstraintsParse(view(der), &nc));
    EXPECT_TRUE(nc.HasPermitted);
    EXPECT_FALSE(nc.HasExcluded);
    xx509subtree s;
    // Reading moves the list view past the subtree it returns, so the second call finds the end
    // and answers X509_DONE. Code that needs the list again has to read from a copy.
    ASSERT_EQ(tuzX509SubtreeRead(&nc.Permitted, &s), X509_VALUE);
    EXPECT_EQ(s.Base.Type, X509_NAME_DNS);
    EXPECT_TRUE(s.HasMinimum && s.HasMaximum);
    EXPECT_EQ(tohex(s.Minimum.Data, s.Minimum.Size), "80");
    EXPECT_EQ(s.Maximum.Size, 0u);
    EXPECT_EQ(tuzX509SubtreeRead(&nc.Permitted, &s), X509_DONE);
}

TEST(NameConstraints, CertificateExtensionMustBeCritical)
{
    Matrix &m = Matrix::get();
    // Covers the three answers of the call. Since it is not initialised here, the record is read
    // just after X509_VALUE.
    xx509nameconstraints nc;
    EXPECT_EQ(tuzX509NameConstraints(&m["int-nc-noncritical"], &nc), X509_ERROR);
    expectFailure({XERR_PROTOCOL, "tuz.x509", X509_ERROR_NAME_CONSTRAINTS, "x509-name-constraints",
                   "NameConstraints must be critical", -2});
    EXPECT_EQ(tuzX509NameConstraints(&m["int-p256"], &nc), X509_DONE);
    EXPECT_EQ(tuzGetError(), nullptr);
    ASSERT_EQ(tuzX509NameConstraints(&m["int-nc"], &nc), X509_VALUE);
    EXPECT_TRUE(nc.HasPermitted && nc.HasExcluded);
}

// Parses a constraint record for the check tests. The DER is kept because the record's lists are
// views into it, while callers pass temporaries that are gone after the statement.
xx509nameconstraints constraints(const Bytes &der)
{
    xx509nameconstraints nc{};
    EXPECT_TRUE(tuzX509NameConstraintsParse(view(keep(der)), &nc)) << tohex(der);
    return nc;
}

TEST(NameConstraintsCheck, OneRecordManyCertificates)
{
    Matrix &m = Matrix::get();
    xx509nameconstraints nc;
    ASSERT_EQ(tuzX509NameConstraints(&m["int-nc"], &nc), X509_VALUE);
    // Snapshot for the comparison at the end. Reading subtrees uses up the view it is given, so
    // the check has to work on copies of the lists; otherwise the second certificate would meet
    // lists already at their end.
    xx509nameconstraints before = nc;
    // The accepted certificate comes first and again after three refusals, and the whole order
    // runs twice. A decision that depended on an earlier certificate would show up as a wrong
    // answer in one of these places.
    const char *order[] = {"leaf-nc-ok", "leaf-nc-dns", "leaf-nc-excluded", "leaf-nc-ip", "leaf-nc-ok", "leaf-nc-dir"};
    bool want[] = {true, false, false, false, true, false};
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < std::size(order); ++i) {
            EXPECT_EQ(tuzX509NameConstraintsCheck(&nc, &m[order[i]]), want[i]) << order[i];
            tuzClearError();
        }
    EXPECT_EQ(memcmp(&before, &nc, sizeof nc), 0);
}

TEST(NameConstraintsCheck, DecisionsPerNameSource)
{
    Matrix &m = Matrix::get();
    const char *kOutside = "certificate name is outside all permitted subtrees";
    struct {
        Bytes der;
        const char *cert;
        xerrkind kind; // XERR_NONE: accepted
        const char *message;
    } cases[] = {
        // A list of DNS bases leaves the iPAddress entries alone.
        {seq(tlv(0xA0, subtree(dns("example.com")))), "leaf-p256", XERR_NONE, nullptr},
        // Without a SubjectAltName the subject's emailAddress is the rfc822Name.
        {seq(tlv(0xA0, subtree(tlv(0x81, "b.c")))), "leaf-email", XERR_PROTOCOL, kOutside},
        {seq(tlv(0xA0, subtree(tlv(0x81, "x.y")))), "leaf-email", XERR_NONE, nullptr},
        // The subject is a directoryName.
        {seq(tlv(0xA1, subtree(tlv(0xA4, seq(set(seq(unhex("060355040A") + tlv(0x0C, "Matrix")))))))), "leaf-p256",
         XERR_PROTOCOL, "certificate name is within an excluded subtree"},
        // A distance written out, even a zero maximum, is not supported.
        {seq(tlv(0xA1, subtree(dns("example.org"), tlv(0x81, std::string("\x00", 1))))), "leaf-p256", XERR_UNSUPPORTED,
         "non-default GeneralSubtree distance is not supported"},
        {seq(tlv(0xA0, subtree(tlv(0x87, ipBase("C0000200", "FFFFFF00"))))), "leaf-p256", XERR_NONE, nullptr},
        {seq(tlv(0xA0, subtree(tlv(0x87, ipBase("C0000300", "FFFFFF00"))))), "leaf-p256", XERR_PROTOCOL, kOutside},
    };
    for (auto &c : cases) {
        // The record must parse without a fault, including the one with a written maximum. The
        // parser accepts that distance as valid syntax, and it is the check that declines to apply
        // it.
        xx509nameconstraints nc = constraints(c.der);
        bool ok = tuzX509NameConstraintsCheck(&nc, &m[c.cert]);
        EXPECT_EQ(ok, c.kind == XERR_NONE) << tohex(c.der);
        if (!ok)
            expectFailure({c.kind, "tuz.x509", X509_ERROR_NAME_CONSTRAINTS, "x509-name-constraints-check", c.message,
                           -1},
                          tohex(c.der));
    }
    // A wildcard SAN entry under DNS constraints cannot be judged: an error, not a decision.
    xx509nameconstraints nc = constraints(seq(tlv(0xA0, subtree(dns("example.com")))));
    // The operation named in the error is that of the containment function, so its failure is
    // passed up as it is and not turned into a statement about permitted subtrees.
    EXPECT_FALSE(tuzX509NameConstraintsCheck(&nc, &m["leaf-wild"]));
    expectFailure({XERR_PROTOCOL, "tuz.x509", X509_ERROR_NAME_CONSTRAINTS, "x509-general-name-within",
                   "GeneralName or its constraint has an invalid value", -1});
    // A record with no list, or an emptied one, is refused.
    xx509nameconstraints empty{};
    // A zeroed record claims neither a permitted nor an excluded list. It is refused rather than
    // read as "no constraints", so a record that was never filled cannot let a certificate pass.
    EXPECT_FALSE(tuzX509NameConstraintsCheck(&empty, &m["leaf-p256"]));
    expectFailure({XERR_PROTOCOL, "tuz.x509", X509_ERROR_NAME_CONSTRAINTS, "x509-name-constraints-check",
                   "NameConstraints contains an empty GeneralSubtrees value", -1});
}

// ---- path decisions --------------------------------------------------------

struct Chain {
    std::vector<const xx509cert *> path;
    xx509anchor anchor{};
};

// Looks up the names in path order and builds the anchor from the root's name. The root is not
// added to the path; a test that wants it there has to list it. The default root suits the P-256
// chains.
Chain chain(std::initializer_list<const char *> names, const char *root = "root-p256")
{
    Matrix &m = Matrix::get();
    Chain c;
    for (const char *n : names)
        c.path.push_back(&m[n]);
    EXPECT_TRUE(tuzX509Anchor(&m[root], &c.anchor));
    return c;
}

// Fills the decision with values that no outcome should contain before running the check. A valid
// path must then overwrite all three fields, and a call that fails on its arguments must leave
// "untouched" in place.
xx509check decide(const Chain &c, const xx509pathconfig &config, xx509pathdecision *d)
{
    *d = xx509pathdecision{(xx509error)-7, 99, "untouched"};
    return tuzX509PathCheck(c.path.data(), c.path.size(), &c.anchor, &config, d);
}

TEST(PathCheck, PathShapeAndValidityBounds)
{
    Matrix &m = Matrix::get();
    xx509pathconfig config = serverPolicy(m.born() + 60);
    xx509pathdecision d;
    // Depth is the index in the path of the certificate at fault, with 0 for the target, and
    // SIZE_MAX when there is none. For leaf-rsa and int-rsa under the P-256 root, the link between
    // the two holds and the intermediate does not lead to the anchor, hence depth 1.
    struct {
        Chain c;
        xx509check check;
        int reason;
        size_t depth;
    } cases[] = {
        {chain({"leaf-p256", "int-p256"}), X509_CHECK_VALID, 0, SIZE_MAX},
        {chain({"leaf-p256", "int-p256", "root-p256"}), X509_CHECK_REJECTED, X509_ERROR_PATH, 2},
        {chain({"leaf-p256", "int-p256", "int-p256"}), X509_CHECK_REJECTED, X509_ERROR_PATH, 2},
        {chain({"leaf-p256"}), X509_CHECK_REJECTED, X509_ERROR_ISSUER, 0},
        {chain({"leaf-rsa", "int-rsa"}), X509_CHECK_REJECTED, X509_ERROR_ISSUER, 1},
        {chain({"leaf-p256-sha512", "int-p256"}), X509_CHECK_VALID, 0, SIZE_MAX},
        {chain({"leaf-eku-any", "int-p256"}), X509_CHECK_VALID, 0, SIZE_MAX},
        {chain({"leaf-p521"}, "root-p521"), X509_CHECK_UNSUPPORTED, X509_ERROR_SIGNATURE, 0},
        // A lone target identical to the anchor is trusted as it is: no
        // issuer, signature or algorithm check, the rest still holds.
        {chain({"self-leaf"}, "self-leaf"), X509_CHECK_VALID, 0, SIZE_MAX},
        {chain({"leaf-p256"}, "leaf-p256"), X509_CHECK_VALID, 0, SIZE_MAX},
        {chain({"leaf-sha1"}, "leaf-sha1"), X509_CHECK_VALID, 0, SIZE_MAX},
        {chain({"leaf-eku-client"}, "leaf-eku-client"), X509_CHECK_REJECTED, X509_ERROR_PURPOSE, 0},
        {chain({"leaf-nc"}, "leaf-nc"), X509_CHECK_REJECTED, X509_ERROR_NAME_CONSTRAINTS, 0},
        {chain({"leaf-p256", "int-p256"}, "leaf-p256"), X509_CHECK_REJECTED, X509_ERROR_PATH, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(decide(c.c, config, &d), c.check) << (d.Message ? d.Message : "");
        EXPECT_EQ((int)d.Reason, c.reason) << (d.Message ? d.Message : "");
        EXPECT_EQ(d.Depth, c.depth);
        // Callers may use the message as a sign of the outcome: it is null for a valid path and
        // set for each of the others in this table.
        EXPECT_EQ(d.Message == nullptr, c.check == X509_CHECK_VALID);
    }
    // Both validity bounds are inclusive, to the millisecond.
    Chain c = chain({"leaf-expired", "int-p256"});
    // The time is taken from the certificate's own NotAfter, so the test does not depend on when
    // the matrix was made. The issuer has to be valid at that moment too, or the first check would
    // fail for another reason.
    config.Time = c.path[0]->NotAfter;
    EXPECT_EQ(decide(c, config, &d), X509_CHECK_VALID);
    config.Time += 1;
    EXPECT_EQ(decide(c, config, &d), X509_CHECK_REJECTED);
    EXPECT_EQ(d.Reason, X509_ERROR_TIME);
    // The boolean form reports the same decision through the current error, with coarser codes:
    // the reason was X509_ERROR_TIME, while the error has X509_ERROR_PATH. The message is what
    // still tells the caller about the time.
    EXPECT_FALSE(tuzX509PathValidate(c.path.data(), c.path.size(), &c.anchor, &config));
    expectFailure({XERR_PROTOCOL, "tuz.x509", X509_ERROR_PATH, "x509-path",
                   "certificate is not valid at the requested time", -1});
}

TEST(PathCheck, PolicyChoices)
{
    Matrix &m = Matrix::get();
    xx509pathconfig base = serverPolicy(m.born() + 60);
    xx509pathdecision d;
    Chain sha1 = chain({"leaf-sha1", "int-p256"});
    EXPECT_EQ(decide(sha1, base, &d), X509_CHECK_REJECTED);
    EXPECT_EQ(d.Reason, X509_ERROR_SIGNATURE_ALGORITHM);
    // Each variant below is a copy of the base policy with one setting changed, and the same chain
    // is judged under both. The different outcome can then be put down to that setting.
    xx509pathconfig legacy = base;
    legacy.Flags = X509_PATH_ALLOW_SHA1;
    EXPECT_EQ(decide(sha1, legacy, &d), X509_CHECK_VALID);

    // An absent KeyUsage extension does not restrict the key, so the base policy accepts it. The
    // flag turns that absence into a rejection.
    Chain noku = chain({"leaf-noku", "int-p256"});
    xx509pathconfig requireKu = base;
    requireKu.Flags = X509_PATH_REQUIRE_KEY_USAGE;
    EXPECT_EQ(decide(noku, base, &d), X509_CHECK_VALID);
    EXPECT_EQ(decide(noku, requireKu, &d), X509_CHECK_REJECTED);
    EXPECT_STREQ(d.Message, "target certificate does not contain required KeyUsage");

    // ExtendedKeyUsage works the same way: absent means unrestricted unless the policy demands
    // that the purpose be stated.
    Chain noeku = chain({"leaf-noeku", "int-p256"});
    xx509pathconfig requirePurpose = base;
    requirePurpose.Flags = X509_PATH_REQUIRE_PURPOSE;
    EXPECT_EQ(decide(noeku, base, &d), X509_CHECK_VALID);
    EXPECT_EQ(decide(noeku, requirePurpose, &d), X509_CHECK_REJECTED);
    EXPECT_STREQ(d.Message, "target certificate does not contain required ExtendedKeyUsage");

    // Malformed policies are argument errors, and the decision stays untouched.
    xx509pathconfig bad[5] = {base, base, base, base, base};
    // The five faults are an undefined flag, a KeyUsage bit past the nine that X.509 defines
    // (0x200 is bit 9), two requirements that do not say what they require, and a purpose with a
    // size of 3 but no pointer.
    bad[0].Flags = 0x8;
    bad[1].KeyUsage = 0x200;
    bad[2].Flags = X509_PATH_REQUIRE_KEY_USAGE, bad[2].KeyUsage = 0;
    bad[3].Flags = X509_PATH_REQUIRE_PURPOSE, bad[3].Purpose = xbytesview{nullptr, 0};
    bad[4].Purpose = xbytesview{nullptr, 3};
    for (auto &config : bad) {
        // The base policy accepts this same chain, so the failure comes from the policy record.
        // X509_CHECK_ERROR means that no decision was made, which is different from a rejected
        // path.
        EXPECT_EQ(decide(noeku, config, &d), X509_CHECK_ERROR);
        EXPECT_STREQ(d.Message, "untouched");
        EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
        tuzClearError();
    }
    // A missing decision output is an argument error too, even though policy and path are valid.
    EXPECT_EQ(tuzX509PathCheck(noeku.path.data(), noeku.path.size(), &noeku.anchor, &base, nullptr),
              X509_CHECK_ERROR);
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
}

// Script and record for one run of the callback. answer and raise are set by the table row, while
// calls and depth are written by the callback. Depth starts at 99 so that the expected 0 shows it
// was really passed.
struct Procedure {
    xx509result answer;
    bool raise;
    size_t calls = 0;
    size_t depth = 99;
};

// Runs inside tuzX509PathCheck and finds its Procedure through the user pointer, which is the
// policy's UserData. It sets an error whenever raise is true, whatever the answer, so that
// combinations of the two that do not fit together can be tried.
xx509result critical(const xx509cert *, const xx509ext *ext, size_t depth, void *user)
{
    auto *p = static_cast<Procedure *>(user);
    ++p->calls;
    p->depth = depth;
    EXPECT_EQ(tohex(ext->Oid.Data, ext->Oid.Size), "2A 03 04");
    if (p->raise)
        tuzSetErrorInfo(XERR_IO, "test.procedure", 5, "procedure failed");
    return p->answer;
}

TEST(PathCheck, UnknownCriticalExtensionsGoToTheProcedure)
{
    Matrix &m = Matrix::get();
    Chain c = chain({"leaf-unknown-critical", "int-p256"});
    xx509pathconfig config = serverPolicy(m.born() + 60);
    config.Critical = critical;
    xx509pathdecision d;
    // X509_VALUE accepts the extension, X509_DONE leaves it unhandled and so rejects the path, and
    // X509_ERROR stops the check without a decision. In the last row the procedure fails but sets
    // no error, and the library supplies one of its own, so the caller still finds something to
    // report.
    struct {
        Procedure p;
        xx509check check;
        const char *domain; // the ERROR's error
    } cases[] = {
        {{X509_VALUE, false}, X509_CHECK_VALID, nullptr},
        {{X509_VALUE, true}, X509_CHECK_VALID, nullptr}, // an error beside an accepting answer is dropped
        {{X509_DONE, false}, X509_CHECK_REJECTED, nullptr},
        {{X509_ERROR, true}, X509_CHECK_ERROR, "test.procedure"},
        {{X509_ERROR, false}, X509_CHECK_ERROR, "tuz.core"}, // a failure without its error
    };
    // The rows are taken by reference without const because the callback writes its counters into
    // them through UserData.
    for (auto &k : cases) {
        config.UserData = &k.p;
        EXPECT_EQ(decide(c, config, &d), k.check);
        // One call, at depth 0: the procedure is asked once, about the target's unknown extension,
        // and not about the extensions the library handles itself.
        EXPECT_EQ(k.p.calls, 1u);
        EXPECT_EQ(k.p.depth, 0u);
        if (k.check == X509_CHECK_REJECTED) {
            EXPECT_EQ(d.Reason, X509_ERROR_CRITICAL_EXTENSION);
        }
        if (k.domain) {
            ASSERT_NE(tuzGetError(), nullptr);
            EXPECT_STREQ(tuzErrorDomain(tuzGetError()), k.domain);
            tuzClearError();
        } else {
            // This also covers the row that accepts while raising an error. The procedure's error
            // must be gone after the check, or the caller would see a failure beside a valid path.
            EXPECT_EQ(tuzGetError(), nullptr);
        }
    }
}

TEST(PathCheck, DecisionsLeaveTheCurrentErrorAlone)
{
    Matrix &m = Matrix::get();
    xx509pathconfig config = serverPolicy(m.born() + 60);
    // An unrelated error is already current when the checks run. The comparisons below are by
    // pointer, so the very same error object has to stay current; clearing it and setting an equal
    // one would not pass.
    tuzSetErrorInfo(XERR_IO, "test.unrelated", 42, "unrelated");
    const xerror *before = tuzGetError();
    xx509pathdecision d;
    // The second path is rejected by name constraints, whose own check sets the current error when
    // called directly. The path check must keep that error from reaching the caller.
    Chain ok = chain({"leaf-p256", "int-p256"}), bad = chain({"leaf-nc-dns", "int-nc"});
    EXPECT_EQ(decide(ok, config, &d), X509_CHECK_VALID);
    EXPECT_EQ(decide(bad, config, &d), X509_CHECK_REJECTED);
    EXPECT_EQ(tuzGetError(), before);
    EXPECT_TRUE(tuzX509PathValidate(ok.path.data(), ok.path.size(), &ok.anchor, &config));
    EXPECT_EQ(tuzGetError(), before);
    tuzClearError();
}

TEST(PathValidate, ErrorsCarryTheDecision)
{
    Matrix &m = Matrix::get();
    xx509pathconfig config = serverPolicy(m.born() + 60);
    // A certificate whose signature no longer verifies.
    std::vector<uint8_t> der = m.load(m.dir() + "/leaf-p256.pem").der;
    // The bytes are a fresh copy, so the shared matrix certificate is not changed. The signature
    // is the last element of a certificate and an ECDSA signature ends with the integer s, so this
    // flips a bit in s while the DER structure still parses.
    der[der.size() - 5] ^= 0x01;
    xx509cert tampered;
    ASSERT_TRUE(tuzX509Parse(der.data(), der.size(), &tampered));
    // Builds the normal chain first, for its anchor and issuer, and then points the target at the
    // altered certificate. Both tampered and the bytes its views refer to must live until the loop
    // below is done.
    Chain broken = chain({"leaf-p256", "int-p256"});
    broken.path[0] = &tampered;
    // code is what the boolean form reports, which can be coarser than the decision's reason:
    // leaf-sha1 is decided as X509_ERROR_SIGNATURE_ALGORITHM but reported here as
    // X509_ERROR_SIGNATURE. inner gives the kind of the wrapped error, and crypto says whether a
    // cryptographic cause lies below that.
    struct {
        Chain c;
        int32_t code;
        xerrkind inner; // kind of the wrapped decision error, XERR_NONE when not wrapped
        const char *message;
        bool crypto;
    } cases[] = {
        {broken, X509_ERROR_SIGNATURE, XERR_PROTOCOL, "the ECDSA certificate signature is invalid", true},
        {chain({"leaf-p521"}, "root-p521"), X509_ERROR_SIGNATURE, XERR_UNSUPPORTED,
         "the EC public key curve has no enabled verification backend", false},
        {chain({"leaf-nc-dns", "int-nc"}), X509_ERROR_NAME_CONSTRAINTS, XERR_PROTOCOL,
         "certificate name is outside all permitted subtrees", false},
        {chain({"leaf-sha1", "int-p256"}), X509_ERROR_SIGNATURE, XERR_PROTOCOL,
         "certificate path uses SHA-1 without explicit legacy policy", false},
        {chain({"leaf-ku-certsign", "int-p256"}), X509_ERROR_PURPOSE, XERR_NONE,
         "target certificate KeyUsage does not allow the requested use", false},
        {chain({"leaf-bc-noncritical", "int-bc-noncritical"}), X509_ERROR_PATH_CONSTRAINT, XERR_NONE,
         "intermediate CA BasicConstraints is not critical", false},
    };
    for (auto &c : cases) {
        EXPECT_FALSE(tuzX509PathValidate(c.c.path.data(), c.c.path.size(), &c.c.anchor, &config)) << c.message;
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr);
        // The outer kind is XERR_PROTOCOL in each row, even for the curve without a backend. A
        // caller that wants to tell unsupported from invalid has to look at the kind of the cause.
        EXPECT_EQ(tuzErrorKind(e), XERR_PROTOCOL) << c.message;
        EXPECT_EQ(tuzErrorCode(e), c.code) << c.message;
        EXPECT_STREQ(tuzErrorOperation(e), "x509-path");
        EXPECT_STREQ(tuzErrorMessage(e), c.message);
        const xerror *inner = tuzErrorCause(e);
        // Signature and name-constraint decisions wrap the error of the step that failed, with the
        // same code and message. Decisions made by the path rules themselves, such as KeyUsage or
        // BasicConstraints, have no error beneath them.
        if (c.inner != XERR_NONE) {
            ASSERT_NE(inner, nullptr) << c.message;
            EXPECT_EQ(tuzErrorKind(inner), c.inner);
            EXPECT_EQ(tuzErrorCode(inner), c.code);
            EXPECT_STREQ(tuzErrorMessage(inner), c.message);
            const xerror *crypto = tuzErrorCause(inner);
            EXPECT_EQ(crypto != nullptr, c.crypto) << c.message;
            // Just the tampered signature reaches the cryptographic check. The other wrapped
            // errors are raised before it or have nothing to do with it, so their chain ends one
            // level earlier.
            if (crypto) {
                EXPECT_STREQ(tuzErrorDomain(crypto), "tuz.crypto");
                EXPECT_EQ(tuzErrorCode(crypto), XCRYPTO_ERROR_SIGNATURE);
            }
        } else {
            EXPECT_EQ(inner, nullptr) << c.message;
        }
        tuzClearError();
    }
}

TEST(Anchor, FromCertificate)
{
    Matrix &m = Matrix::get();
    const xx509cert &root = m["root-p256"];
    xx509anchor a;
    ASSERT_TRUE(tuzX509Anchor(&root, &a));
    // Equal pointers show that the anchor borrows its views from the certificate and does not copy
    // them. The certificate and its DER must therefore outlive the anchor.
    EXPECT_EQ(a.Name.Data, root.Subject.Data);
    EXPECT_EQ(a.Certificate.Data, root.Raw.Data);
    EXPECT_EQ(a.PublicKey.Type, X509_KEY_EC);
    EXPECT_FALSE(a.HasNameConstraints);
    ASSERT_TRUE(tuzX509Anchor(&m["int-nc"], &a));
    EXPECT_TRUE(a.HasNameConstraints);
    // Starts as a copy of a filled anchor, so the comparison after the failed call can show that
    // none of its bytes were changed.
    xx509anchor broken = a;
    xx509cert noSubject = root;
    noSubject.Subject = xbytesview{nullptr, 0};
    EXPECT_FALSE(tuzX509Anchor(&noSubject, &broken));
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    tuzClearError();
    EXPECT_EQ(memcmp(&broken, &a, sizeof a), 0);
    // A NameConstraints extension that is not critical stops the anchor from being made. Leaving
    // the constraints out instead would give an anchor that trusts more than its certificate
    // allows.
    EXPECT_FALSE(tuzX509Anchor(&m["int-nc-noncritical"], &broken));
    EXPECT_EQ(tuzErrorCode(tuzGetError()), X509_ERROR_NAME_CONSTRAINTS);
    tuzClearError();
}

TEST(PathCheck, AnchorConstraintsCoverThePath)
{
    Matrix &m = Matrix::get();
    xx509pathconfig config = serverPolicy(m.born() + 60);
    xx509pathdecision d;
    // Here int-nc is the anchor and not a member of the path, so its constraints can reach the
    // leaf just through the anchor record. The rejection is reported at depth 0, the leaf whose
    // name breaks them.
    Chain ok = chain({"leaf-nc-ok"}, "int-nc"), bad = chain({"leaf-nc-ip"}, "int-nc");
    EXPECT_TRUE(ok.anchor.HasNameConstraints);
    EXPECT_EQ(decide(ok, config, &d), X509_CHECK_VALID);
    EXPECT_EQ(decide(bad, config, &d), X509_CHECK_REJECTED);
    EXPECT_EQ(d.Reason, X509_ERROR_NAME_CONSTRAINTS);
    EXPECT_EQ(d.Depth, 0u);
}

TEST(PathConfig, InitTakesTheTimeNow)
{
    // Read before the call, so that with the second reading below it encloses the time that Init
    // stores. An exact value cannot be expected, as the clock may advance in between.
    xtime before = tuzNow();
    xx509pathconfig config;
    // Fills the record with a nonzero pattern first, so the zero and null values checked below
    // must have been written by Init and cannot be left over from the stack.
    memset(&config, 0xAB, sizeof config);
    tuzX509PathConfigInit(&config);
    EXPECT_GE(config.Time, before);
    EXPECT_LE(config.Time, tuzNow());
    EXPECT_EQ(config.Flags, 0u);
    EXPECT_EQ(config.KeyUsage, 0u);
    EXPECT_EQ(config.Purpose.Size, 0u);
    EXPECT_EQ(config.Critical, nullptr);
    EXPECT_EQ(config.UserData, nullptr);
}

}  // namespace
