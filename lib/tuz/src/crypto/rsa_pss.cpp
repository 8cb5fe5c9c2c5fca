/* RSASSA-PSS signatures (RFC 8017 sections 8.1 and 9.1): EMSA-PSS encoding
 * with MGF1 over a chosen digest and a given, random or (on verification)
 * any salt, signed through the raw private operation; verification checks
 * the encoding in the order of section 9.1.2 and compares the recomputed
 * hash in constant time. */
#include "crypto/digest_internal.h"
#include "crypto/rsa_internal.h"
#include "core/error_internal.h"
#include "hash/random_internal.h"

#include <cstring>

namespace tuz::crypto::rsa {

using core::storeBe32;

namespace {

constexpr size_t kMaxDigest = TUZ_SHA512_SIZE;

// out ^= MGF1(seed) over len bytes: digests of seed || 32-bit counter.
bool mgf1Xor(xcryptohash hash, const uint8_t *seed, size_t seedSize, uint8_t *out, size_t len)
{
    size_t hLen = tuzCryptoHashSize(hash);
    uint8_t block[kMaxDigest], counter[4];
    SelectedDigest d;
    Wipe wipeBlock(block);
    Wipe wipeDigest(d);
    for (uint32_t c = 0; len > 0; ++c) {
        storeBe32(counter, c);
        if (!selectedInit(d, hash) || !selectedUpdate(d, seed, seedSize) || !selectedUpdate(d, counter, 4) ||
            !selectedFinal(d, block))
            return false;
        size_t n = len < hLen ? len : hLen;
        for (size_t i = 0; i < n; ++i)
            out[i] ^= block[i];
        out += n;
        len -= n;
    }
    return true;
}

// H = Hash(eight zero bytes || mHash || salt).
bool pssHash(xcryptohash hash, const void *digest, const uint8_t *salt, size_t saltSize, uint8_t *out)
{
    static const uint8_t kZeros[8] = {};
    SelectedDigest d;
    Wipe wipe(d);
    return selectedInit(d, hash) && selectedUpdate(d, kZeros, sizeof kZeros) &&
           selectedUpdate(d, digest, tuzCryptoHashSize(hash)) && (saltSize == 0 || selectedUpdate(d, salt, saltSize)) &&
           selectedFinal(d, out);
}

// emBits = bit length of n - 1; the modulus has passed the key check.
size_t encodedBits(const xrsapublickey *key)
{
    size_t bits = 8 * key->ModulusSize;
    for (uint8_t top = key->Modulus[0]; !(top & 0x80); top <<= 1)
        --bits;
    return bits - 1;
}

// The shared argument checks of both signing calls; raises and answers
// false on a failure.
bool signArgumentsValid(const xrsaprivatekey *key, xcryptohash hash, xcryptohash mgf1Hash, const void *digest,
                        const void *signature)
{
    if (!digest || !signature || !key || !tuzCryptoHashSize(hash) || !tuzCryptoHashSize(mgf1Hash) ||
        !publicKeyValid(&key->Public)) {
        tuzCryptoRaise("crypto.rsa.pss.sign", "the RSA-PSS signing arguments are invalid", XCRYPTO_ERROR_SIGNATURE);
        return false;
    }
    if (!pssDigest(hash) || !pssDigest(mgf1Hash)) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

// A known selector that PSS does not take (MD5, SHA-512/256).
bool unsupportedSelector(xcryptohash hash) { return tuzCryptoHashSize(hash) && !pssDigest(hash); }

} // namespace

} // namespace tuz::crypto::rsa

using namespace tuz::crypto;
using namespace tuz::crypto::rsa;

extern "C" {

bool tuzRsaPssSignSalt(const xrsaprivatekey *key, xcryptohash hash, xcryptohash mgf1Hash, const void *salt,
                       size_t saltSize, const void *digest, void *signature)
{
    static constexpr cstr kOperation = "crypto.rsa.pss.sign";
    if (saltSize && !salt) {
        tuzCryptoRaise(kOperation, "the RSA-PSS signing arguments are invalid", XCRYPTO_ERROR_SIGNATURE);
        return false;
    }
    if (!signArgumentsValid(key, hash, mgf1Hash, digest, signature))
        return false;
    const size_t k = key->Public.ModulusSize, hLen = tuzCryptoHashSize(hash);
    const size_t emBits = encodedBits(&key->Public), emLen = (emBits + 7) / 8;
    if (emLen < hLen + 2 || emLen - hLen - 2 < saltSize) {
        tuzCryptoRaise(kOperation, "the RSA modulus is too short for the requested PSS salt", XCRYPTO_ERROR_SIGNATURE);
        return false;
    }
    // EM = maskedDB || H || 0xBC, right-aligned in k bytes; DB = 0..0 01 salt.
    uint8_t em[TUZ_RSA_MODULUS_MAX_SIZE] = {};
    Wipe wipe(em);
    uint8_t *db = em + k - emLen, *h = em + k - 1 - hLen;
    const size_t dbLen = emLen - hLen - 1;
    bool encoded = pssHash(hash, digest, static_cast<const uint8_t *>(salt), saltSize, h);
    db[dbLen - saltSize - 1] = 0x01;
    if (saltSize)
        std::memcpy(db + dbLen - saltSize, salt, saltSize);
    encoded = encoded && mgf1Xor(mgf1Hash, h, hLen, db, dbLen);
    db[0] &= 0xFF >> (8 * emLen - emBits);
    em[k - 1] = 0xBC;
    Failure failure = encoded ? privateOp(key, em, k, static_cast<uint8_t *>(signature)) : Failure::Key;
    return finishSigning(failure, kOperation, "the RSA-PSS private key or encoding is invalid");
}

bool tuzRsaPssSign(const xrsaprivatekey *key, xcryptohash hash, xcryptohash mgf1Hash, const void *digest,
                   void *signature)
{
    if (!signArgumentsValid(key, hash, mgf1Hash, digest, signature))
        return false;
    uint8_t salt[kMaxDigest];
    Wipe wipe(salt);
    size_t size = tuzCryptoHashSize(hash);
    return tuzSecureRandomFill(salt, size) && tuzRsaPssSignSalt(key, hash, mgf1Hash, salt, size, digest, signature);
}

int tuzRsaPssVerifyStatus(const xrsapublickey *key, xcryptohash hash, xcryptohash mgf1Hash, size_t saltSize,
                          const void *digest, const void *signature, size_t signatureSize)
{
    const size_t hLen = tuzCryptoHashSize(hash);
    if (!key || !digest || !hLen || !tuzCryptoHashSize(mgf1Hash) || !signature || !pssDigest(hash) ||
        !pssDigest(mgf1Hash))
        return 3;
    const size_t k = key->ModulusSize;
    if (signatureSize != k || signatureSize > TUZ_RSA_MODULUS_MAX_SIZE)
        return 1;
    uint8_t em[TUZ_RSA_MODULUS_MAX_SIZE];
    switch (publicOp(key, static_cast<const uint8_t *>(signature), signatureSize, em)) {
    case Failure::None:
        break;
    case Failure::Key:
        return 2;
    default:
        return 1;
    }
    const size_t emBits = encodedBits(key), emLen = (emBits + 7) / 8;
    if (emLen < hLen + 2)
        return 1;
    const uint8_t topMask = (uint8_t)(0xFF << (8 - (8 * emLen - emBits)));
    uint8_t *db = em + k - emLen;
    const uint8_t *h = em + k - 1 - hLen;
    const size_t dbLen = emLen - hLen - 1;
    for (size_t i = 0; i < k - emLen; ++i)
        if (em[i])
            return 1;
    if (em[k - 1] != 0xBC || (db[0] & topMask))
        return 1;
    if (!mgf1Xor(mgf1Hash, h, hLen, db, dbLen))
        return -1;
    db[0] &= (uint8_t)~topMask;
    size_t start; // first salt byte
    if (saltSize != TUZ_RSA_PSS_SALT_ANY) {
        if (emLen - hLen - 2 < saltSize)
            return 1;
        start = dbLen - saltSize;
        for (size_t i = 0; i + 1 < start; ++i)
            if (db[i])
                return 1;
        if (db[start - 1] != 0x01)
            return 1;
    } else {
        size_t i = 0;
        while (i < dbLen && !db[i])
            ++i;
        if (i == dbLen || db[i] != 0x01)
            return 1;
        start = i + 1;
    }
    uint8_t expected[kMaxDigest];
    if (!pssHash(hash, digest, db + start, dbLen - start, expected))
        return -1;
    return tuzConstTimeEqual(expected, h, hLen) ? 0 : 1;
}

bool tuzRsaPssVerify(const xrsapublickey *key, xcryptohash hash, xcryptohash mgf1Hash, size_t saltSize,
                     const void *digest, const void *signature, size_t signatureSize)
{
    static constexpr cstr kOperation = "crypto.rsa.pss.verify";
    switch (tuzRsaPssVerifyStatus(key, hash, mgf1Hash, saltSize, digest, signature, signatureSize)) {
    case 0:
        return true;
    case -1:
        return false;
    case 2:
        tuzCryptoRaise(kOperation, "the RSA public key is invalid", XCRYPTO_ERROR_KEY);
        return false;
    case 3:
        if (unsupportedSelector(hash) || unsupportedSelector(mgf1Hash)) {
            tuzRaiseArgument();
            return false;
        }
        [[fallthrough]];
    default:
        tuzCryptoRaise(kOperation, "the RSA-PSS signature or arguments are invalid", XCRYPTO_ERROR_SIGNATURE);
        return false;
    }
}

} // extern "C"
