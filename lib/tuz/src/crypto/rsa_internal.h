/* What the RSA signature schemes share with the raw operations of rsa.cpp:
 * the public-key check, the raw public and private operations reporting
 * which kind of failure ended them (the shells turn that into their own
 * error), and the PSS digests. */
#ifndef TUZ_CRYPTO_RSA_INTERNAL_H
#define TUZ_CRYPTO_RSA_INTERNAL_H

#include "crypto/crypto_internal.h"
#include "core/error_internal.h"

namespace tuz::crypto::rsa {

enum class Failure {
    None,
    InputOutput, // null buffers, input not below the modulus
    Key,         // the key, or a result that did not survive its re-check
    Reported,    // the random source or blinding set its error already
};

bool publicKeyValid(const xrsapublickey *key);

// in and out are key->ModulusSize bytes and may overlap.
Failure publicOp(const xrsapublickey *key, const uint8_t *in, size_t inSize, uint8_t *out);
// out is written only once the result passed the final re-check.
Failure privateOp(const xrsaprivatekey *key, const uint8_t *in, size_t inSize, uint8_t *out);

// The end of a signing call: true on success; a random source or blinding
// failure keeps its error, any other failure raises code 4 with the
// scheme's operation and message.
inline bool finishSigning(Failure failure, cstr operation, cstr message)
{
    if (failure == Failure::None)
        return true;
    if (failure != Failure::Reported)
        tuzCryptoRaise(operation, message, XCRYPTO_ERROR_KEY);
    return false;
}

// The digests PSS and its MGF1 take.
inline bool pssDigest(xcryptohash hash)
{
    switch (tuzEnumRaw(hash)) {
    case XCRYPTO_HASH_SHA1:
    case XCRYPTO_HASH_SHA224:
    case XCRYPTO_HASH_SHA256:
    case XCRYPTO_HASH_SHA384:
    case XCRYPTO_HASH_SHA512:
        return true;
    default:
        return false;
    }
}

} // namespace tuz::crypto::rsa

#endif
