/* HKDF (RFC 5869) with SHA-256, SHA-384 and SHA-512: Extract is one HMAC
 * keyed by the salt; Expand keys HMAC with the PRK once and finishes a copy
 * of that keyed state per output block. Every derived value is wiped. */
#include "crypto/hmac_internal.h"

namespace tuz::crypto {

namespace {

template <class H>
bool extract(const void *salt, size_t saltSize, const void *ikm, size_t ikmSize, uint8_t *prk)
{
    if (!prk || !tuzMemRangeValid(salt, saltSize) || !tuzMemRangeValid(ikm, ikmSize)) {
        tuzRaiseArgument();
        return false;
    }
    if (saltSize)
        return hmacOneShot<H>(salt, saltSize, ikm, ikmSize, prk);
    uint8_t zeros[H::kOut] = {};
    Wipe wipe(zeros);
    return hmacOneShot<H>(zeros, sizeof zeros, ikm, ikmSize, prk);
}

template <class H>
bool expand(const void *prk, size_t prkSize, const void *info, size_t infoSize, void *output, size_t outputSize)
{
    if (!tuzMemRangeValid(prk, prkSize) || !tuzMemRangeValid(info, infoSize) ||
        !tuzMemRangeValid(output, outputSize)) {
        tuzRaiseArgument();
        return false;
    }
    if (outputSize > 255 * H::kOut) {
        tuzRaiseSizeOverflow();
        return false;
    }
    if (tuzMemRangesOverlap(output, outputSize, info, infoSize)) {
        tuzRaiseArgument();
        return false;
    }
    if (outputSize == 0)
        return true;
    typename H::Record keyed, work;
    uint8_t block[H::kOut];
    Wipe wipeKeyed(keyed);
    Wipe wipeWork(work);
    Wipe wipeBlock(block);
    if (!hmacInit<H>(&keyed, prk, prkSize))
        return false;
    auto *out = static_cast<uint8_t *>(output);
    for (size_t done = 0, i = 1; done < outputSize; ++i) {
        const uint8_t counter = (uint8_t)i;
        work = keyed;
        if ((i > 1 && !hmacUpdate<H>(&work, block, H::kOut)) || !hmacUpdate<H>(&work, info, infoSize) ||
            !hmacUpdate<H>(&work, &counter, 1) || !hmacFinal<H>(&work, block))
            return false;
        size_t take = outputSize - done < H::kOut ? outputSize - done : H::kOut;
        std::memcpy(out + done, block, take);
        done += take;
    }
    return true;
}

template <class H>
bool hkdf(const void *salt, size_t saltSize, const void *ikm, size_t ikmSize, const void *info, size_t infoSize,
          void *output, size_t outputSize)
{
    uint8_t prk[H::kOut];
    Wipe wipe(prk);
    return extract<H>(salt, saltSize, ikm, ikmSize, prk) &&
           expand<H>(prk, sizeof prk, info, infoSize, output, outputSize);
}

} // namespace

} // namespace tuz::crypto

#define TUZ_HKDF_FUNCTIONS(Name, H)                                                                \
    bool tuz##Name##Extract(const void *salt, size_t saltSize, const void *ikm, size_t ikmSize,    \
                            uint8_t *prk)                                                          \
    {                                                                                              \
        return tuz::crypto::extract<H>(salt, saltSize, ikm, ikmSize, prk);                         \
    }                                                                                              \
    bool tuz##Name##Expand(const void *prk, size_t prkSize, const void *info, size_t infoSize,     \
                           void *output, size_t outputSize)                                        \
    {                                                                                              \
        return tuz::crypto::expand<H>(prk, prkSize, info, infoSize, output, outputSize);           \
    }                                                                                              \
    bool tuz##Name(const void *salt, size_t saltSize, const void *ikm, size_t ikmSize,             \
                   const void *info, size_t infoSize, void *output, size_t outputSize)             \
    {                                                                                              \
        return tuz::crypto::hkdf<H>(salt, saltSize, ikm, ikmSize, info, infoSize, output,          \
                                    outputSize);                                                   \
    }

extern "C" {
TUZ_HKDF_FUNCTIONS(HkdfSha256, tuz::crypto::HmacSha256)
TUZ_HKDF_FUNCTIONS(HkdfSha384, tuz::crypto::HmacSha384)
TUZ_HKDF_FUNCTIONS(HkdfSha512, tuz::crypto::HmacSha512)
}
