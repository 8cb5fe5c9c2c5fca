/* RSASSA-PKCS1-v1_5 signatures (RFC 8017 section 8.2): the encoding
 * 00 01 FF..FF 00 || DigestInfo prefix || digest with the canonical DER
 * prefixes of section 9.2 note 1, signed through the raw private operation,
 * and verified by rebuilding the expected encoding and comparing all of it
 * in constant time, so only the exact encoding of signing verifies. */
#include "crypto/rsa_internal.h"
#include "core/error_internal.h"

#include <cstring>

namespace tuz::crypto::rsa {

namespace {

struct DigestInfo {
    xcryptohash hash;
    uint8_t size;
    uint8_t prefix[19];
};

const DigestInfo kDigestInfos[] = {
    {XCRYPTO_HASH_SHA1, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {XCRYPTO_HASH_SHA224, 19, {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                               0x04, 0x05, 0x00, 0x04, 0x1c}},
    {XCRYPTO_HASH_SHA256, 19, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                               0x01, 0x05, 0x00, 0x04, 0x20}},
    {XCRYPTO_HASH_SHA384, 19, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                               0x02, 0x05, 0x00, 0x04, 0x30}},
    {XCRYPTO_HASH_SHA512, 19, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                               0x03, 0x05, 0x00, 0x04, 0x40}},
};

const DigestInfo *digestInfo(xcryptohash hash)
{
    for (const DigestInfo &d : kDigestInfos)
        if (d.hash == hash)
            return &d;
    return nullptr;
}

// EM of k bytes; false when k < len(T) + 11.
bool encodePkcs1(uint8_t *em, size_t k, const DigestInfo &info, const uint8_t *digest)
{
    size_t hLen = tuzCryptoHashSize(info.hash), t = info.size + hLen;
    if (k < t + 11)
        return false;
    em[0] = 0x00;
    em[1] = 0x01;
    std::memset(em + 2, 0xFF, k - t - 3);
    em[k - t - 1] = 0x00;
    std::memcpy(em + k - t, info.prefix, info.size);
    std::memcpy(em + k - hLen, digest, hLen);
    return true;
}

} // namespace

} // namespace tuz::crypto::rsa

using namespace tuz::crypto;
using namespace tuz::crypto::rsa;

extern "C" {

bool tuzRsaPkcs1Sign(const xrsaprivatekey *key, xcryptohash hash, const void *digest, void *signature)
{
    static constexpr cstr kOperation = "crypto.rsa.pkcs1.sign";
    const DigestInfo *info = digestInfo(hash);
    if (!digest || !signature || !key || !info || !publicKeyValid(&key->Public)) {
        tuzCryptoRaise(kOperation, "the RSA PKCS#1 signing arguments are invalid", XCRYPTO_ERROR_SIGNATURE);
        return false;
    }
    uint8_t em[TUZ_RSA_MODULUS_MAX_SIZE];
    Wipe wipe(em);
    size_t k = key->Public.ModulusSize;
    if (!encodePkcs1(em, k, *info, static_cast<const uint8_t *>(digest))) {
        tuzCryptoRaise(kOperation, "the RSA modulus is too short for the DigestInfo", XCRYPTO_ERROR_SIGNATURE);
        return false;
    }
    return finishSigning(privateOp(key, em, k, static_cast<uint8_t *>(signature)), kOperation,
                         "the RSA PKCS#1 private key is invalid");
}

int tuzRsaPkcs1VerifyStatus(const xrsapublickey *key, xcryptohash hash, const void *digest, const void *signature,
                            size_t signatureSize)
{
    const DigestInfo *info = digestInfo(hash);
    if (!digest || !signature || !key || !info)
        return 3;
    if (signatureSize != key->ModulusSize || signatureSize > TUZ_RSA_MODULUS_MAX_SIZE)
        return 1;
    uint8_t em[TUZ_RSA_MODULUS_MAX_SIZE], expected[TUZ_RSA_MODULUS_MAX_SIZE];
    switch (publicOp(key, static_cast<const uint8_t *>(signature), signatureSize, em)) {
    case Failure::None:
        break;
    case Failure::Key:
        return 2;
    default:
        return 1;
    }
    if (!encodePkcs1(expected, signatureSize, *info, static_cast<const uint8_t *>(digest)))
        return 1;
    return tuzConstTimeEqual(em, expected, signatureSize) ? 0 : 1;
}

bool tuzRsaPkcs1Verify(const xrsapublickey *key, xcryptohash hash, const void *digest, const void *signature,
                       size_t signatureSize)
{
    static constexpr cstr kOperation = "crypto.rsa.pkcs1.verify";
    switch (tuzRsaPkcs1VerifyStatus(key, hash, digest, signature, signatureSize)) {
    case 0:
        return true;
    case 2:
        tuzCryptoRaise(kOperation, "the RSA public key is invalid", XCRYPTO_ERROR_KEY);
        return false;
    default:
        tuzCryptoRaise(kOperation, "the RSA PKCS#1 signature or arguments are invalid", XCRYPTO_ERROR_SIGNATURE);
        return false;
    }
}

} // extern "C"
