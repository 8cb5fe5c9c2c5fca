/* HMAC-SHA256, HMAC-SHA384 and HMAC-SHA512: the public shells over the
 * templates of hmac_internal.h. */
#include "crypto/hmac_internal.h"

#define TUZ_HMAC_FUNCTIONS(Name, H)                                                                \
    bool tuz##Name##Init(H::Record *state, const void *key, size_t keySize)                       \
    {                                                                                              \
        return tuz::crypto::hmacInit<H>(state, key, keySize);                                      \
    }                                                                                              \
    bool tuz##Name##Update(H::Record *state, const void *data, size_t size)                       \
    {                                                                                              \
        return tuz::crypto::hmacUpdate<H>(state, data, size);                                      \
    }                                                                                              \
    bool tuz##Name##Final(const H::Record *state, uint8_t *mac)                                    \
    {                                                                                              \
        return tuz::crypto::hmacFinal<H>(state, mac);                                              \
    }                                                                                              \
    bool tuz##Name(const void *key, size_t keySize, const void *data, size_t size, uint8_t *mac)  \
    {                                                                                              \
        return tuz::crypto::hmacOneShot<H>(key, keySize, data, size, mac);                         \
    }

extern "C" {
TUZ_HMAC_FUNCTIONS(HmacSha256, tuz::crypto::HmacSha256)
TUZ_HMAC_FUNCTIONS(HmacSha384, tuz::crypto::HmacSha384)
TUZ_HMAC_FUNCTIONS(HmacSha512, tuz::crypto::HmacSha512)
}
