/* PBKDF2 (RFC 8018 section 5.2) with HMAC-SHA256, -SHA384 and -SHA512 as
 * the pseudorandom function. One loop serves the three hashes through a
 * constant descriptor per hash; the password-keyed state is computed once
 * and the salt absorbed once, then each iteration finishes a copy. */
#include "crypto/hmac_internal.h"

namespace tuz::crypto {

using core::storeBe32;

namespace {

// Lets one loop serve three hashes without being a template: sizes are plain data and each hash
// operation takes an untyped state pointer, so a descriptor must only be used with states its own
// init filled.
struct Pbkdf2Hash {
    size_t stateSize;
    size_t outSize;
    uint64_t longestSalt;
    bool (*init)(void *state, const void *key, size_t keySize);
    bool (*update)(void *state, const void *data, size_t size);
    bool (*final)(const void *state, uint8_t *mac);
};

template <class H>
constexpr Pbkdf2Hash descriptor(uint64_t longestSalt)
{
    using R = typename H::Record;
    // The lambdas capture nothing, which is what lets them convert to plain function pointers;
    // each casts the state back to this hash's record type.
    return {
        .stateSize = sizeof(R),
        .outSize = H::kOut,
        .longestSalt = longestSalt,
        .init = [](void *s, const void *k, size_t n) { return hmacInit<H>(static_cast<R *>(s), k, n); },
        .update = [](void *s, const void *d, size_t n) { return hmacUpdate<H>(static_cast<R *>(s), d, n); },
        .final = [](const void *s, uint8_t *m) { return hmacFinal<H>(static_cast<const R *>(s), m); },
    };
}

// The digest's byte limit less one pad block and the 4-byte block counter.
constexpr Pbkdf2Hash kSha256 = descriptor<HmacSha256>((uint64_t(1) << 61) - 69);
// With UINT64_MAX the salt length test can never fail, as no size_t exceeds it.
constexpr Pbkdf2Hash kSha384 = descriptor<HmacSha384>(UINT64_MAX);
constexpr Pbkdf2Hash kSha512 = descriptor<HmacSha512>(UINT64_MAX);

// Sized for the longest digest, SHA-512's 64 bytes; the u and t buffers rely on it.
constexpr size_t kMaxOut = 64;
union HmacStorage {
    xhmacsha256 sha256;
    xhmacsha512 sha512;
};

bool pbkdf2(const Pbkdf2Hash &h, const void *password, size_t passwordSize, const void *salt, size_t saltSize,
            uint32_t iterations, void *output, size_t outputSize)
{
    if (!tuzMemRangeValid(password, passwordSize) || !tuzMemRangeValid(salt, saltSize) ||
        !tuzMemRangeValid(output, outputSize) || iterations == 0 || outputSize == 0 ||
        tuzMemRangesOverlap(output, outputSize, password, passwordSize) ||
        tuzMemRangesOverlap(output, outputSize, salt, saltSize)) {
        tuzRaiseArgument();
        return false;
    }
    // The quotient is the zero-based index of the last block, whose number, one higher, must fit
    // in 32 bits. With 32-byte digests, 32 * (2^32 - 1) bytes pass and one byte more is refused.
    // The zero size rejected above keeps the subtraction from wrapping.
    if ((uint64_t)saltSize > h.longestSalt || (outputSize - 1) / h.outSize >= UINT32_MAX) {
        tuzRaiseRange();
        return false;
    }
    HmacStorage keyed, salted, work;
    uint8_t u[kMaxOut], t[kMaxOut], counter[4];
    // Declared before the first init, so the early failure returns also pass through these scope
    // objects.
    Wipe wipeKeyed(keyed);
    Wipe wipeSalted(salted);
    Wipe wipeWork(work);
    Wipe wipeU(u);
    Wipe wipeT(t);
    Wipe wipeCounter(counter);
    if (!h.init(&keyed, password, passwordSize))
        return false;
    // The salt goes into a copy because keyed must stay at the bare password state for the later
    // iterations.
    std::memcpy(&salted, &keyed, h.stateSize);
    if (!h.update(&salted, salt, saltSize))
        return false;
    auto *out = static_cast<uint8_t *>(output);
    for (size_t done = 0; done < outputSize;) {
        // Blocks are numbered from 1. Only the last take can be short, so done is a multiple of
        // the digest size here.
        storeBe32(counter, (uint32_t)(done / h.outSize + 1));
        std::memcpy(&work, &salted, h.stateSize);
        if (!h.update(&work, counter, 4) || !h.final(&work, u))
            return false;
        std::memcpy(t, u, h.outSize);
        // Starts at 1 because the salted pass above was the first iteration; a count of 1 skips
        // the loop.
        for (uint32_t n = 1; n < iterations; ++n) {
            // Restarts from keyed, not salted: from the second iteration on, the message is just
            // the previous u.
            std::memcpy(&work, &keyed, h.stateSize);
            if (!h.update(&work, u, h.outSize) || !h.final(&work, u))
                return false;
            for (size_t i = 0; i < h.outSize; ++i)
                t[i] ^= u[i];
        }
        // A 40-byte output with SHA-256 takes 32 bytes, then 8 from the second block.
        size_t take = outputSize - done < h.outSize ? outputSize - done : h.outSize;
        std::memcpy(out + done, t, take);
        done += take;
    }
    return true;
}

} // namespace

} // namespace tuz::crypto

extern "C" {

bool tuzPbkdf2Sha256(const void *password, size_t passwordSize, const void *salt, size_t saltSize,
                     uint32_t iterations, void *output, size_t outputSize)
{
    return tuz::crypto::pbkdf2(tuz::crypto::kSha256, password, passwordSize, salt, saltSize, iterations, output,
                               outputSize);
}

// Each 48-byte block costs a full run of iterations, so 64 bytes of output take two runs here and
// one with SHA-512.
bool tuzPbkdf2Sha384(const void *password, size_t passwordSize, const void *salt, size_t saltSize,
                     uint32_t iterations, void *output, size_t outputSize)
{
    return tuz::crypto::pbkdf2(tuz::crypto::kSha384, password, passwordSize, salt, saltSize, iterations, output,
                               outputSize);
}

bool tuzPbkdf2Sha512(const void *password, size_t passwordSize, const void *salt, size_t saltSize,
                     uint32_t iterations, void *output, size_t outputSize)
{
    return tuz::crypto::pbkdf2(tuz::crypto::kSha512, password, passwordSize, salt, saltSize, iterations, output,
                               outputSize);
}

} // extern "C"
