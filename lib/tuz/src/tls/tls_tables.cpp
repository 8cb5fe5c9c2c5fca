/* The read-only tables of everything TLS negotiates (cipher suites, groups,
 * signature schemes), their lookups and compatibility rules, and the default
 * policy. Rows are constant data searched linearly; nothing here allocates
 * or raises, except the preference-array check the selectors share. */
#include <string.h>

#include "tls/error_internal.h"
#include "tls/tables_internal.h"

namespace {

// Describes the TLS algorithms by identifier and decides which version, algorithm and certificate
// identity may go together. The info lookups return pointers into constant tables that live as
// long as the program, or null for an identifier without a row. The compatibility tests build on
// those lookups, so an unknown identifier is refused there as well. The default policy points at
// separate arrays with an order of their own, so a new table row does not become a default by
// itself.
struct CipherRow {
    xtlscipherinfo Info;
    cstr Name;
};

// Values are filled in by position, so their order must match xtlscipherinfo. In each row the
// third and fourth numbers add up to 12, the nonce length of both AEADs: the TLS 1.2 AES-GCM
// suites split it into 4 fixed bytes and 8 sent with each record, while the others send none of
// it. The first number is the digest length, 32 for SHA-256 and 48 for SHA-384.
constexpr CipherRow kCiphers[] = {
    {{XTLS_AES_128_GCM_SHA256, XTLS_VERSION_1_3, XTLS_HASH_SHA256, XTLS_AEAD_AES_GCM,
      XTLS_CIPHER_AUTH_INDEPENDENT, 32, 16, 12, 0, 16},
     "TLS_AES_128_GCM_SHA256"},
    {{XTLS_AES_256_GCM_SHA384, XTLS_VERSION_1_3, XTLS_HASH_SHA384, XTLS_AEAD_AES_GCM,
      XTLS_CIPHER_AUTH_INDEPENDENT, 48, 32, 12, 0, 16},
     "TLS_AES_256_GCM_SHA384"},
    {{XTLS_CHACHA20_POLY1305_SHA256, XTLS_VERSION_1_3, XTLS_HASH_SHA256, XTLS_AEAD_CHACHA20_POLY1305,
      XTLS_CIPHER_AUTH_INDEPENDENT, 32, 32, 12, 0, 16},
     "TLS_CHACHA20_POLY1305_SHA256"},
    {{XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256, XTLS_VERSION_1_2, XTLS_HASH_SHA256, XTLS_AEAD_AES_GCM,
      XTLS_CIPHER_AUTH_ECDSA, 32, 16, 4, 8, 16},
     "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {{XTLS_ECDHE_RSA_AES_128_GCM_SHA256, XTLS_VERSION_1_2, XTLS_HASH_SHA256, XTLS_AEAD_AES_GCM,
      XTLS_CIPHER_AUTH_RSA, 32, 16, 4, 8, 16},
     "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {{XTLS_ECDHE_ECDSA_AES_256_GCM_SHA384, XTLS_VERSION_1_2, XTLS_HASH_SHA384, XTLS_AEAD_AES_GCM,
      XTLS_CIPHER_AUTH_ECDSA, 48, 32, 4, 8, 16},
     "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {{XTLS_ECDHE_RSA_AES_256_GCM_SHA384, XTLS_VERSION_1_2, XTLS_HASH_SHA384, XTLS_AEAD_AES_GCM,
      XTLS_CIPHER_AUTH_RSA, 48, 32, 4, 8, 16},
     "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
    {{XTLS_ECDHE_RSA_CHACHA20_POLY1305_SHA256, XTLS_VERSION_1_2, XTLS_HASH_SHA256,
      XTLS_AEAD_CHACHA20_POLY1305, XTLS_CIPHER_AUTH_RSA, 32, 32, 12, 0, 16},
     "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    {{XTLS_ECDHE_ECDSA_CHACHA20_POLY1305_SHA256, XTLS_VERSION_1_2, XTLS_HASH_SHA256,
      XTLS_AEAD_CHACHA20_POLY1305, XTLS_CIPHER_AUTH_ECDSA, 32, 32, 12, 0, 16},
     "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
};

// For the two SECP curves the middle length is that of an uncompressed point, one format byte and
// two coordinates: 1 + 2 * 32 = 65 and 1 + 2 * 48 = 97. X25519 and X448 use one length throughout.
constexpr xtlsgroupinfo kGroups[] = {
    {XTLS_GROUP_X25519, XTLS_GROUP_KIND_XDH, 32, 32, 32},
    {XTLS_GROUP_X448, XTLS_GROUP_KIND_XDH, 56, 56, 56},
    {XTLS_GROUP_SECP256R1, XTLS_GROUP_KIND_ECDH, 32, 65, 32},
    {XTLS_GROUP_SECP384R1, XTLS_GROUP_KIND_ECDH, 48, 97, 48},
};

constexpr xtlsversion k12 = XTLS_VERSION_1_2;
constexpr xtlsversion k13 = XTLS_VERSION_1_3;

// The last two columns are the lowest and highest version a scheme may be used with. The RSA_PKCS1
// rows end at TLS 1.2 because TLS 1.3 does not allow them for handshake signatures. Ed25519 and
// Ed448 have 0 as digest length since they sign the message itself, not a digest computed
// beforehand.
constexpr xtlssignatureinfo kSignatures[] = {
    {XTLS_SIGNATURE_RSA_PKCS1_SHA256, XTLS_IDENTITY_RSA, 32, k12, k12},
    {XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256, XTLS_IDENTITY_ECDSA_P256, 32, k12, k13},
    {XTLS_SIGNATURE_RSA_PKCS1_SHA384, XTLS_IDENTITY_RSA, 48, k12, k12},
    {XTLS_SIGNATURE_ECDSA_SECP384R1_SHA384, XTLS_IDENTITY_ECDSA_P384, 48, k12, k13},
    {XTLS_SIGNATURE_RSA_PKCS1_SHA512, XTLS_IDENTITY_RSA, 64, k12, k12},
    {XTLS_SIGNATURE_ECDSA_SECP521R1_SHA512, XTLS_IDENTITY_ECDSA_P521, 64, k12, k13},
    {XTLS_SIGNATURE_RSA_PSS_RSAE_SHA256, XTLS_IDENTITY_RSA, 32, k12, k13},
    {XTLS_SIGNATURE_RSA_PSS_RSAE_SHA384, XTLS_IDENTITY_RSA, 48, k12, k13},
    {XTLS_SIGNATURE_RSA_PSS_RSAE_SHA512, XTLS_IDENTITY_RSA, 64, k12, k13},
    {XTLS_SIGNATURE_ED25519, XTLS_IDENTITY_ED25519, 0, k12, k13},
    {XTLS_SIGNATURE_ED448, XTLS_IDENTITY_ED448, 0, k12, k13},
    {XTLS_SIGNATURE_RSA_PSS_PSS_SHA256, XTLS_IDENTITY_RSA_PSS, 32, k12, k13},
    {XTLS_SIGNATURE_RSA_PSS_PSS_SHA384, XTLS_IDENTITY_RSA_PSS, 48, k12, k13},
    {XTLS_SIGNATURE_RSA_PSS_PSS_SHA512, XTLS_IDENTITY_RSA_PSS, 64, k12, k13},
};

constexpr xtlsversion kDefaultVersions[] = {XTLS_VERSION_1_3, XTLS_VERSION_1_2};
// Holds all nine suites of kCiphers in a different order: within each version AES-128 comes first,
// then ChaCha20, then AES-256.
constexpr xtlscipher kDefaultCiphers[] = {
    XTLS_AES_128_GCM_SHA256,
    XTLS_CHACHA20_POLY1305_SHA256,
    XTLS_AES_256_GCM_SHA384,
    XTLS_ECDHE_ECDSA_AES_128_GCM_SHA256,
    XTLS_ECDHE_RSA_AES_128_GCM_SHA256,
    XTLS_ECDHE_ECDSA_CHACHA20_POLY1305_SHA256,
    XTLS_ECDHE_RSA_CHACHA20_POLY1305_SHA256,
    XTLS_ECDHE_ECDSA_AES_256_GCM_SHA384,
    XTLS_ECDHE_RSA_AES_256_GCM_SHA384,
};
constexpr uint16_t kDefaultGroups[] = {XTLS_GROUP_X25519, XTLS_GROUP_SECP256R1, XTLS_GROUP_SECP384R1,
                                       XTLS_GROUP_X448};
// Holds every scheme of kSignatures, with the RSA_PKCS1 ones, which fit TLS 1.2 only, at the end.
constexpr xtlssignature kDefaultSignatures[] = {
    XTLS_SIGNATURE_ED25519,
    XTLS_SIGNATURE_ECDSA_SECP256R1_SHA256,
    XTLS_SIGNATURE_RSA_PSS_RSAE_SHA256,
    XTLS_SIGNATURE_RSA_PSS_PSS_SHA256,
    XTLS_SIGNATURE_ECDSA_SECP384R1_SHA384,
    XTLS_SIGNATURE_RSA_PSS_RSAE_SHA384,
    XTLS_SIGNATURE_RSA_PSS_PSS_SHA384,
    XTLS_SIGNATURE_ED448,
    XTLS_SIGNATURE_ECDSA_SECP521R1_SHA512,
    XTLS_SIGNATURE_RSA_PSS_RSAE_SHA512,
    XTLS_SIGNATURE_RSA_PSS_PSS_SHA512,
    XTLS_SIGNATURE_RSA_PKCS1_SHA256,
    XTLS_SIGNATURE_RSA_PKCS1_SHA384,
    XTLS_SIGNATURE_RSA_PKCS1_SHA512,
};

// Takes the array by reference, so the length comes from its type and a plain pointer does not
// compile. The counts in the policy therefore follow the arrays when entries are added.
template <typename T, size_t N>
constexpr size_t countOf(const T (&)[N])
{
    return N;
}

constexpr xtlspolicy kDefaultPolicy = {
    kDefaultVersions, countOf(kDefaultVersions), kDefaultCiphers,    countOf(kDefaultCiphers),
    kDefaultGroups,   countOf(kDefaultGroups),   kDefaultSignatures, countOf(kDefaultSignatures),
    XTLS_KEY_SHARE_PREFER_READY,
};

const CipherRow *cipherRow(xtlscipher cipher)
{
    for (const CipherRow &row : kCiphers)
        if (row.Info.Cipher == cipher)
            return &row;
    return nullptr;
}

// The cast turns a negative value into a huge one, so one comparison rejects both ends. It relies
// on ED448 having the highest value; an identity numbered above it would be refused until the
// bound moves.
bool identityValid(xtlsidentitytype identity) { return (uint32_t)identity <= XTLS_IDENTITY_ED448; }

bool ecdsaIdentity(xtlsidentitytype identity)
{
    return identity == XTLS_IDENTITY_ECDSA_P256 || identity == XTLS_IDENTITY_ECDSA_P384 ||
           identity == XTLS_IDENTITY_ECDSA_P521;
}

}  // namespace

namespace tuz::tls {

const xtlspolicy &defaultPolicy() { return kDefaultPolicy; }

// Compares entries as raw bytes, so one function serves lists of any element width. For {A, B, A}
// with width 2, the bytes at offset 4 match those at offset 0 and the list is refused.
bool preferencesValid(const void *array, size_t count, size_t width, cstr operation)
{
    // An empty list is valid even with a null array, so this test has to come before the pointer
    // check.
    if (count == 0)
        return true;
    // Width is tested for zero before it divides, and the limit on count keeps i * width from
    // wrapping in the scan.
    if (!array || width == 0 || count > SIZE_MAX / width)
        return selectionError(XERR_ARGUMENT, operation, "TLS preference list is invalid");
    const uint8_t *bytes = (const uint8_t *)array;
    // Preference arrays hold at most a few dozen entries: the quadratic scan
    // is cheaper than any set.
    for (size_t i = 1; i < count; ++i)
        for (size_t j = 0; j < i; ++j)
            if (memcmp(bytes + i * width, bytes + j * width, width) == 0)
                return selectionError(XERR_VALUE, operation, "TLS preference list contains a duplicate");
    return true;
}

}  // namespace tuz::tls

extern "C" {

cstr tuzTlsVersionName(xtlsversion version)
{
    if (version == XTLS_VERSION_1_2)
        return "TLS 1.2";
    if (version == XTLS_VERSION_1_3)
        return "TLS 1.3";
    return "unknown";
}

cstr tuzTlsCipherName(xtlscipher cipher)
{
    const CipherRow *row = cipherRow(cipher);
    // An unlisted cipher gets a printable word, not null, so callers can format the result without
    // a check.
    return row ? row->Name : "unknown";
}

const xtlscipherinfo *tuzTlsCipherInfo(xtlscipher cipher)
{
    const CipherRow *row = cipherRow(cipher);
    return row ? &row->Info : nullptr;
}

const xtlsgroupinfo *tuzTlsGroupInfo(uint16_t group)
{
    for (const xtlsgroupinfo &row : kGroups)
        if (row.Group == group)
            return &row;
    return nullptr;
}

bool tuzTlsGroupAvailable(uint16_t group)
{
    // Every row's backend is built in.
    return tuzTlsGroupInfo(group) != nullptr;
}

const xtlssignatureinfo *tuzTlsSignatureInfo(xtlssignature signature)
{
    for (const xtlssignatureinfo &row : kSignatures)
        if (row.Signature == signature)
            return &row;
    return nullptr;
}

bool tuzTlsCipherCompatible(xtlsversion version, xtlscipher cipher, xtlsidentitytype identity)
{
    const xtlscipherinfo *info = tuzTlsCipherInfo(cipher);
    // The version must match exactly: TLS_AES_128_GCM_SHA256 with TLS 1.2 is refused although both
    // are known.
    if (!info || info->Version != version || !identityValid(identity))
        return false;
    switch (info->Authentication) {
    // TLS 1.3 suites do not name a certificate type; there the signature scheme settles whether
    // the identity fits.
    case XTLS_CIPHER_AUTH_INDEPENDENT:
        return true;
    case XTLS_CIPHER_AUTH_RSA:
        return identity == XTLS_IDENTITY_RSA || identity == XTLS_IDENTITY_RSA_PSS;
    case XTLS_CIPHER_AUTH_ECDSA:
        // The ECDHE_ECDSA suites also carry EdDSA certificates.
        return ecdsaIdentity(identity) || identity == XTLS_IDENTITY_ED25519 || identity == XTLS_IDENTITY_ED448;
    }
    // Reached only if a row carries an authentication value outside the three cases, which then
    // counts as incompatible.
    return false;
}

bool tuzTlsSignatureCompatible(xtlsversion version, xtlssignature signature, xtlsidentitytype identity)
{
    if ((version != XTLS_VERSION_1_2 && version != XTLS_VERSION_1_3) || !identityValid(identity))
        return false;
    const xtlssignatureinfo *info = tuzTlsSignatureInfo(signature);
    // Compares versions by value, so it needs TLS 1.2 to be numerically below TLS 1.3.
    if (!info || version < info->Minimum || version > info->Maximum)
        return false;
    // An exact match is enough in either version. Otherwise only ECDSA under TLS 1.2 is left:
    // ECDSA_SECP256R1_SHA256 with a P-384 identity passes there and fails under TLS 1.3. RSA and
    // RSA_PSS identities never stand in for each other.
    if (info->Identity == identity)
        return true;
    // TLS 1.2 does not bind the curve to the ECDSA scheme.
    return version == XTLS_VERSION_1_2 && ecdsaIdentity(info->Identity) && ecdsaIdentity(identity);
}

}  // extern "C"
