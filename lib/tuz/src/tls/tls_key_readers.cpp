/* Private-key readers of the TLS identities, on the DER cursor: EC keys as
 * a raw scalar, SEC1 (RFC 5915) or unencrypted PKCS#8 naming the identity's
 * curve; canonical two-prime PKCS#1 RSA keys; Ed25519 seeds bare, in one or
 * two OCTET STRINGs or in RFC 8410 PKCS#8. Only canonical forms pass: every
 * field in place, nothing extra. Secrets are copied out on success only. */
#include <tuz/asn1.h>
#include <tuz/error.h>
#include <tuz/memory.h>

#include <cstring>

#include "tls/identity_internal.h"

namespace tuz::tls {

namespace {

constexpr cstr kEcParse = "parse-tls-ec-key";
constexpr cstr kRsaParse = "parse-tls-rsa-key";
constexpr cstr kEdParse = "parse-tls-ed25519-key";

// Contents octets only, without the 0x06 tag and length, which is the form handed to
// tuzDerOidEqual as a pointer and a size.
constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kOidP256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kOidP384[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr uint8_t kOidEd25519[] = {0x2B, 0x65, 0x70};

constexpr size_t kEd25519SeedSize = 32;

bool universal(const xdervalue &v, uint32_t number, bool constructed)
{
    return tuzDerIs(&v, XASN1_UNIVERSAL, number, constructed);
}

/* An INTEGER holding exactly `small`; sets an error only for a malformed one. */
bool integerIs(const xdervalue &v, uint8_t small)
{
    xbytesview m;
    // The type test runs first, so tuzDerUnsigned only sees an INTEGER. The size test keeps larger
    // numbers out: 256 has the two-byte magnitude 01 00 and fails on m.Size before its bytes are
    // compared.
    return universal(v, XASN1_INTEGER, false) && tuzDerUnsigned(&v, &m) && m.Size == 1 && m.Data[0] == small;
}

/* The next element, which must exist and be of the given universal type. */
bool expect(xdercursor &c, uint32_t number, bool constructed, xdervalue *v)
{
    return tuzDerExpect(&c, XASN1_UNIVERSAL, number, constructed, v);
}

/* One whole DER value of the input, entered when it is a SEQUENCE. */
bool enterWhole(xbytesview der, xdervalue *outer, xdercursor *inside)
{
    xdercursor c;
    // The done test after a single read refuses bytes that follow the outer value.
    if (!tuzDerInit(&c, der.Data, der.Size) || tuzDerRead(&c, outer) != XDER_VALUE || !tuzDerDone(&c))
        return false;
    // A value that is not a SEQUENCE also ends in false, so inside may be used only after true.
    return universal(*outer, XASN1_SEQUENCE, true) && tuzDerEnter(outer, inside);
}

/* AlgorithmIdentifier SEQUENCE { oid, [parameter OID] } with nothing else. */
bool algorithmIs(const xdervalue &algorithm, const uint8_t *oid, size_t oidSize, const uint8_t *parameter,
                 size_t parameterSize)
{
    xdercursor c;
    xdervalue id, param;
    if (!universal(algorithm, XASN1_SEQUENCE, true) || !tuzDerEnter(&algorithm, &c) ||
        !expect(c, XASN1_OBJECT_IDENTIFIER, false, &id) || !tuzDerOidEqual(&id, oid, oidSize))
        return false;
    // A null parameter means that none may be present, not that one is ignored: with only the OID
    // read, even an explicit NULL parameter leaves the cursor short of its end and fails the final
    // test.
    if (parameter && (!expect(c, XASN1_OBJECT_IDENTIFIER, false, &param) ||
                      !tuzDerOidEqual(&param, parameter, parameterSize)))
        return false;
    return tuzDerDone(&c);
}

// Oid points at one of the static tables above, so a Curve can be copied freely. ScalarSize serves
// both as the length of a raw key and as the exact length of the SEC1 octet string.
struct Curve {
    const uint8_t *Oid;
    size_t OidSize;
    size_t ScalarSize;
};

// Raises no error for another curve and leaves out unset; ecKeyParse turns the false into its
// argument error.
bool curveOf(xx509curve curve, Curve *out)
{
    switch (curve) {
    case X509_CURVE_P256:
        *out = Curve{kOidP256, sizeof kOidP256, TUZ_P256_PRIVATE_SIZE};
        return true;
    case X509_CURVE_P384:
        *out = Curve{kOidP384, sizeof kOidP384, TUZ_P384_PRIVATE_SIZE};
        return true;
    default:
        return false;
    }
}

/* SEC1 ECPrivateKey: version 1, the scalar, then [0] parameters and [1]
 * publicKey, each optional, at most once and in that order. */
bool sec1Parse(xbytesview der, const Curve &curve, xbytesview *scalar, xbytesview *point)
{
    constexpr cstr notSec1 = "EC private key is not a canonical SEC1 key";
    xdercursor c;
    if (!tuzDerInit(&c, der.Data, der.Size))
        return identityWrap(kEcParse, notSec1, XERR_PROTOCOL);
    xdervalue outer, version, key;
    if (tuzDerRead(&c, &outer) != XDER_VALUE)
        return identityWrap(kEcParse, notSec1, XERR_PROTOCOL);
    if (!tuzDerDone(&c))
        return identityError(XERR_PROTOCOL, kEcParse, "SEC1 private key fields are malformed");
    xdercursor fields;
    // The octet string must have the curve's full scalar length, so a scalar stored with its
    // leading zeros stripped is refused, not padded.
    if (!universal(outer, XASN1_SEQUENCE, true) || !tuzDerEnter(&outer, &fields) ||
        !expect(fields, XASN1_INTEGER, false, &version) || !integerIs(version, 1) ||
        !expect(fields, XASN1_OCTET_STRING, false, &key) || key.Value.Size != curve.ScalarSize)
        return identityWrap(kEcParse, notSec1, XERR_PROTOCOL);
    // Stays empty when the key carries no [1] field, which is how the caller learns that there is
    // no public point.
    xbytesview found{};
    // Starts below tag 0 so that either field may come first. [0] then [1] passes as 0 > -1 and 1
    // > 0; [1] then [0] fails as 0 <= 1, and a repeated [0] fails as 0 <= 0.
    int last = -1;
    for (;;) {
        xdervalue field;
        xderresult r = tuzDerRead(&fields, &field);
        if (r == XDER_DONE)
            break;
        if (r != XDER_VALUE)
            return identityWrap(kEcParse, "SEC1 private key fields are malformed", XERR_PROTOCOL);
        // Bounding the number to 0 or 1 here also makes the casts to int below lossless.
        if (field.Tag.Class != XASN1_CONTEXT || field.Tag.Number > 1 || !field.Tag.Constructed)
            return identityError(XERR_PROTOCOL, kEcParse, "SEC1 private key has an unsupported optional field");
        if ((int)field.Tag.Number <= last)
            return identityError(XERR_PROTOCOL, kEcParse,
                                 "SEC1 private key optional fields are duplicated or unordered");
        last = (int)field.Tag.Number;
        xdercursor inside;
        xdervalue value;
        // The context tag is an explicit wrapper: it must hold one inner value and end right after
        // it.
        if (!tuzDerEnter(&field, &inside) || tuzDerRead(&inside, &value) != XDER_VALUE || !tuzDerDone(&inside))
            return identityWrap(kEcParse, "SEC1 private key optional field is malformed", XERR_PROTOCOL);
        // A well-formed OID of another curve is reported as XERR_VALUE, apart from the
        // XERR_PROTOCOL used for bad structure, so callers can tell a wrong key from a broken one.
        if (field.Tag.Number == 0) {
            if (!universal(value, XASN1_OBJECT_IDENTIFIER, false) ||
                !tuzDerOidEqual(&value, curve.Oid, curve.OidSize))
                return identityError(XERR_VALUE, kEcParse, "SEC1 private key named curve does not match the identity");
        } else {
            uint8_t unused = 0;
            // A point is made of whole bytes, so a BIT STRING with unused bits is refused. The
            // bytes themselves are passed on uninterpreted.
            if (!universal(value, XASN1_BIT_STRING, false) || !tuzDerBitString(&value, &found, &unused) || unused)
                return identityWrap(kEcParse, "SEC1 private key public point is malformed", XERR_PROTOCOL);
        }
    }
    *scalar = key.Value;
    *point = found;
    return true;
}

/* PKCS#8 PrivateKeyInfo: version 0, the algorithm, the key OCTET STRING and
 * nothing else (attributes included). */
bool pkcs8Fields(xdercursor &c, xdervalue *algorithm, xdervalue *key)
{
    xdervalue version;
    // The chain stops at the first mismatch, so algorithm and key are meaningful only after true.
    // Requiring version 0 also refuses the later PKCS#8 form with version 1, which can carry a
    // public key.
    return expect(c, XASN1_INTEGER, false, &version) && integerIs(version, 0) &&
           expect(c, XASN1_SEQUENCE, true, algorithm) && expect(c, XASN1_OCTET_STRING, false, key) &&
           tuzDerDone(&c);
}

}  // namespace

// Sorts the input into raw, PKCS#8 or SEC1 and sends both DER forms through sec1Parse. The scalar
// is copied out, but publicPoint is a view into key, so the key bytes must outlive its use.
bool ecKeyParse(xbytesview key, xx509curve curve, uint8_t *scalar, size_t scalarSize, xbytesview *publicPoint)
{
    Curve info;
    if (!scalar || !publicPoint || !tuzBytesViewValid(key) || key.Size == 0 || !curveOf(curve, &info) ||
        scalarSize != info.ScalarSize)
        return identityError(XERR_ARGUMENT, kEcParse, "EC private key input or curve is invalid");
    // Length alone selects the raw form. It cannot swallow a SEC1 key, since that holds the scalar
    // plus headers: for a 32-byte scalar at least 2 + 3 + 2 + 32 = 39 bytes.
    if (key.Size == scalarSize) {
        memcpy(scalar, key.Data, scalarSize);
        *publicPoint = xbytesview{};
        return true;
    }
    if (!tuzDerValidate(key.Data, key.Size))
        return identityWrap(kEcParse, "EC private key DER is malformed", XERR_PROTOCOL);
    xdervalue outer, first, second;
    xdercursor c;
    xbytesview sec1 = key;
    // The second field tells the forms apart: PKCS#8 has the algorithm SEQUENCE there, SEC1 the
    // key OCTET STRING. If the probe fails for any reason, the input is treated as SEC1 and
    // sec1Parse reports what is wrong.
    if (enterWhole(key, &outer, &c) && tuzDerRead(&c, &first) == XDER_VALUE &&
        tuzDerPeek(&c, &second) == XDER_VALUE && universal(second, XASN1_SEQUENCE, true)) {
        xdercursor fields;
        xdervalue algorithm, octets;
        // The probe has moved c past the version, so a fresh cursor starts again at the first
        // field. enterWhole has already entered this same value successfully.
        tuzDerEnter(&outer, &fields);
        if (!pkcs8Fields(fields, &algorithm, &octets) ||
            !algorithmIs(algorithm, kOidEcPublicKey, sizeof kOidEcPublicKey, info.Oid, info.OidSize))
            return identityWrap(kEcParse, "EC private key is not a canonical PKCS#8 key for the identity curve",
                                XERR_VALUE);
        // The wrapped key meets the same rules as a bare one, so a [0] field inside it must name
        // the identity's curve as well as the algorithm identifier.
        sec1 = octets.Value;
    }
    xbytesview found{}, point{};
    if (!sec1Parse(sec1, info, &found, &point))
        return false;
    // sec1Parse has matched the scalar's length to info.ScalarSize, which equals scalarSize, so
    // this reads exactly the octets found.
    memcpy(scalar, found.Data, scalarSize);
    *publicPoint = point;
    return true;
}

// Fills kRsaIntegerCount views in the order of the encoding; the caller must supply an array of
// that length. The views point into der and hold the private values in place, so der must outlive
// them.
bool rsaKeyParse(xbytesview der, xbytesview *integers)
{
    constexpr cstr notPkcs1 = "RSA private key is not a canonical two-prime PKCS#1 key";
    xdervalue outer, version;
    xdercursor c;
    // Version 0 is the two-prime form; a multi-prime key has version 1 and stops here.
    if (!tuzBytesViewValid(der) || der.Size == 0 || !enterWhole(der, &outer, &c) ||
        !expect(c, XASN1_INTEGER, false, &version) || !integerIs(version, 0))
        return identityWrap(kRsaParse, notPkcs1, XERR_PROTOCOL);
    xbytesview found[kRsaIntegerCount];
    for (size_t i = 0; i < kRsaIntegerCount; ++i) {
        xdervalue v;
        // No component of a usable key is zero, so a magnitude of one zero byte is refused along
        // with malformed and negative integers.
        if (!expect(c, XASN1_INTEGER, false, &v) || !tuzDerUnsigned(&v, &found[i]) ||
            (found[i].Size == 1 && found[i].Data[0] == 0))
            return identityWrap(kRsaParse, notPkcs1, XERR_PROTOCOL);
    }
    if (!tuzDerDone(&c))
        return identityWrap(kRsaParse, notPkcs1, XERR_PROTOCOL);
    // The views are gathered in a local array first, so a failure at a late integer leaves the
    // caller's array unchanged.
    memcpy(integers, found, sizeof found);
    return true;
}

// Accepts one OCTET STRING that fills der to its last byte, with a length of at most 65535. The
// result is a view into der, set only on success.
bool ed25519KeyOctets(xbytesview der, xbytesview *octets)
{
    // Hand-decoded so that no error is raised: callers probe with it.
    if (!der.Data || der.Size < 2 || der.Data[0] != 0x04)
        return false;
    // Short form: 04 20 and 32 bytes make der.Size 34, header 2 and length 32, and 34 - 2 matches.
    size_t header = 2, length = der.Data[1];
    if (length == 0x81) {
        // DER wants the shortest length form, so 81 20 is refused because 32 fits in the short
        // form. Likewise 82 must have a non-zero high byte: 82 01 00 is 256.
        if (der.Size < 3 || der.Data[2] < 0x80)
            return false;
        header = 3;
        length = der.Data[2];
    } else if (length == 0x82) {
        if (der.Size < 4 || der.Data[2] == 0)
            return false;
        header = 4;
        length = (size_t)der.Data[2] << 8 | der.Data[3];
    } else if (length >= 0x80) {
        // Covers 0x80, the indefinite form that DER forbids, and lengths of three or more bytes.
        return false;
    }
    // Each branch has checked that der.Size covers its header, so the subtraction cannot wrap.
    if (der.Size - header != length)
        return false;
    *octets = xbytesview{der.Data + header, length};
    return true;
}

bool ed25519SeedParse(xbytesview key, uint8_t *seed)
{
    if (!seed || !tuzBytesViewValid(key) || key.Size == 0)
        return identityError(XERR_ARGUMENT, kEdParse, "Ed25519 private key input is empty");
    xbytesview found = key;
    // An input of exactly 32 bytes is taken as the seed whatever it starts with. The wrapped forms
    // are longer: 34 bytes for 04 20 seed, 36 for 04 22 04 20 seed.
    if (key.Size != kEd25519SeedSize) {
        if (!tuzDerValidate(key.Data, key.Size))
            return identityWrap(kEdParse, "Ed25519 private key DER is malformed", XERR_PROTOCOL);
        xdercursor c;
        xdervalue outer;
        // The results of these two calls are not tested; they rely on tuzDerValidate having just
        // passed the same bytes.
        tuzDerInit(&c, key.Data, key.Size);
        tuzDerRead(&c, &outer);
        if (universal(outer, XASN1_OCTET_STRING, false)) {
            found = outer.Value;
            // Contents of 32 bytes are the seed even if the first is 0x04. Otherwise a second
            // OCTET STRING is expected: 04 22 04 20 seed gives found.Size 34, then inner.Size 32.
            if (found.Size != kEd25519SeedSize) {
                xbytesview inner{};
                if (found.Size && found.Data[0] == 0x04 && !ed25519KeyOctets(found, &inner))
                    return identityError(XERR_PROTOCOL, kEdParse, "Ed25519 private key OCTET STRING is malformed");
                // Sound encoding with the wrong amount of data: 04 10 and 16 bytes that do not
                // start with 0x04 gives XERR_RANGE, while a broken inner header gave XERR_PROTOCOL
                // above.
                if (!found.Size || found.Data[0] != 0x04 || inner.Size != kEd25519SeedSize)
                    return identityError(XERR_RANGE, kEdParse,
                                         "Ed25519 seed OCTET STRING must directly or indirectly contain 32 bytes");
                found = inner;
            }
        } else if (universal(outer, XASN1_SEQUENCE, true)) {
            xdercursor fields;
            xdervalue algorithm, octets;
            xbytesview inner;
            // RFC 8410 wraps the seed twice, so octets.Value must itself be 04 20 seed; a bare
            // 32-byte seed directly in the PKCS#8 key field is refused.
            if (!tuzDerEnter(&outer, &fields) || !pkcs8Fields(fields, &algorithm, &octets) ||
                !algorithmIs(algorithm, kOidEd25519, sizeof kOidEd25519, nullptr, 0) ||
                !ed25519KeyOctets(octets.Value, &inner) || inner.Size != kEd25519SeedSize)
                return identityWrap(kEdParse, "Ed25519 private key is not a canonical RFC 8410 PKCS#8 key",
                                    XERR_PROTOCOL);
            found = inner;
        } else {
            return identityError(XERR_PROTOCOL, kEdParse, "Ed25519 private key DER type is unsupported");
        }
    }
    // Every path here has fixed found at 32 bytes, by the size test on the raw input or on the
    // decoded octets.
    memcpy(seed, found.Data, kEd25519SeedSize);
    return true;
}

}  // namespace tuz::tls
