/* Entry points the whole crypto module shares: the "tuz.crypto" error
 * setter used by the AEADs, key agreement and signatures, the output size
 * of a digest selector, and the AEADs' Seal bounds. */
#include "crypto/crypto_internal.h"
#include "core/error_internal.h"

#include <cstdint>

namespace tuz::crypto {

bool sealBoundsValid(size_t size, size_t limit, size_t tagSize, const void *output, size_t capacity)
{
    if (size > limit || size > SIZE_MAX - tagSize) {
        tuzRaiseSizeOverflow();
        return false;
    }
    if (!output) {
        tuzRaiseArgument();
        return false;
    }
    if (capacity < size + tagSize) {
        tuzRaiseRange();
        return false;
    }
    return true;
}

} // namespace tuz::crypto

extern "C" {

void tuzCryptoRaise(cstr operation, cstr message, int32_t code)
{
    xerrkind kind = code == XCRYPTO_ERROR_KEY ? XERR_VALUE : XERR_PROTOCOL;
    tuzRaiseErrorCause(kind, "tuz.crypto", code, operation, message, nullptr);
}

size_t tuzCryptoHashSize(xcryptohash hash)
{
    switch (tuzEnumRaw(hash)) {
    case XCRYPTO_HASH_SHA1:
        return TUZ_SHA1_SIZE;
    case XCRYPTO_HASH_SHA224:
        return TUZ_SHA224_SIZE;
    case XCRYPTO_HASH_SHA256:
        return TUZ_SHA256_SIZE;
    case XCRYPTO_HASH_SHA384:
        return TUZ_SHA384_SIZE;
    case XCRYPTO_HASH_SHA512:
        return TUZ_SHA512_SIZE;
    case XCRYPTO_HASH_SHA512_256:
        return TUZ_SHA512_256_SIZE;
    case XCRYPTO_HASH_MD5:
        return TUZ_MD5_SIZE;
    default:
        return 0;
    }
}

} // extern "C"
