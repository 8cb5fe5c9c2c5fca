/* The streaming engine shared by every Merkle-Damgard digest of the module
 * (MD5, SHA-1, SHA-224/256, SHA-384/512, SHA-512/256): state checks, byte
 * limits, buffering, the snapshot Final and the one-shot form. An algorithm
 * is a traits struct naming its record, guard, sizes, initial value and
 * multi-block compression function; HMAC builds on the same traits. */
#ifndef TUZ_CRYPTO_DIGEST_INTERNAL_H
#define TUZ_CRYPTO_DIGEST_INTERNAL_H

#include "crypto/crypto_internal.h"
#include "core/error_internal.h"
#include "core/bytes.h"

#include <cstring>

namespace tuz::crypto {

using core::storeBe32;
using core::storeBe64;
using core::storeLe32;
using core::storeLe64;

// Compression functions: `count` whole blocks from `blocks`; each wipes its
// message schedule before returning.
void md5Compress(uint32_t state[4], const uint8_t *blocks, size_t count);
// The compression functions are void and check nothing: they advance state in place by count whole
// blocks, so splitting the input into blocks and padding it is left to digestUpdate and
// digestFinal.
void sha1Compress(uint32_t state[5], const uint8_t *blocks, size_t count);
void sha256Compress(uint32_t state[8], const uint8_t *blocks, size_t count);
void sha512Compress(uint64_t state[8], const uint8_t *blocks, size_t count);

// The traits hold no data. The engine reads the sizes and constants at compile time and reaches
// the compression function through compress, which has the same shape in every traits struct.
struct Md5 {
    using Record = xmd5;
    using Word = uint32_t;
    static constexpr uint32_t kGuard = TUZ_MD5_GUARD;
    static constexpr size_t kBlock = 64, kOut = 16, kWords = 4;
    static constexpr bool kBigEndian = false;
    // The array has eight entries like the other traits, and the four left out are zero.
    // digestInit copies kWords of them, here 4, so the zeros never reach a record.
    static constexpr Word kInit[8] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    static void compress(Word *s, const uint8_t *p, size_t n) { md5Compress(s, p, n); }
};

struct Sha1 {
    using Record = xsha1;
    using Word = uint32_t;
    static constexpr uint32_t kGuard = TUZ_SHA1_GUARD;
    static constexpr size_t kBlock = 64, kOut = 20, kWords = 5;
    static constexpr bool kBigEndian = true;
    static constexpr Word kInit[8] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    static void compress(Word *s, const uint8_t *p, size_t n) { sha1Compress(s, p, n); }
};

// SHA-224 and SHA-256 run the same compression on the same record type. They differ in guard,
// initial value and output length, which the two derived structs supply.
struct Sha256Base {
    using Record = xsha256;
    using Word = uint32_t;
    static constexpr size_t kBlock = 64, kWords = 8;
    static constexpr bool kBigEndian = true;
    static void compress(Word *s, const uint8_t *p, size_t n) { sha256Compress(s, p, n); }
};

struct Sha224 : Sha256Base {
    static constexpr uint32_t kGuard = TUZ_SHA224_GUARD;
    // Seven of the eight state words are output: digestFinal serialises all 32 bytes and copies
    // the first 28.
    static constexpr size_t kOut = 28;
    static constexpr Word kInit[8] = {0xC1059ED8, 0x367CD507, 0x3070DD17, 0xF70E5939,
                                      0xFFC00B31, 0x68581511, 0x64F98FA7, 0xBEFA4FA4};
};

struct Sha256 : Sha256Base {
    static constexpr uint32_t kGuard = TUZ_SHA256_GUARD;
    static constexpr size_t kOut = 32;
    static constexpr Word kInit[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                      0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
};

// The 128-byte block does more than set the buffer size: storeBitCount tests kBlock == 128 to
// select the 16-byte length field and the SizeHigh/SizeLow pair.
struct Sha512Base {
    using Record = xsha512;
    using Word = uint64_t;
    static constexpr size_t kBlock = 128, kWords = 8;
    static constexpr bool kBigEndian = true;
    static void compress(Word *s, const uint8_t *p, size_t n) { sha512Compress(s, p, n); }
};

struct Sha384 : Sha512Base {
    static constexpr uint32_t kGuard = TUZ_SHA384_GUARD;
    static constexpr size_t kOut = 48;
    static constexpr Word kInit[8] = {0xCBBB9D5DC1059ED8, 0x629A292A367CD507, 0x9159015A3070DD17,
                                      0x152FECD8F70E5939, 0x67332667FFC00B31, 0x8EB44A8768581511,
                                      0xDB0C2E0D64F98FA7, 0x47B5481DBEFA4FA4};
};

struct Sha512 : Sha512Base {
    static constexpr uint32_t kGuard = TUZ_SHA512_GUARD;
    static constexpr size_t kOut = 64;
    static constexpr Word kInit[8] = {0x6A09E667F3BCC908, 0xBB67AE8584CAA73B, 0x3C6EF372FE94F82B,
                                      0xA54FF53A5F1D36F1, 0x510E527FADE682D1, 0x9B05688C2B3E6C1F,
                                      0x1F83D9ABFB41BD6B, 0x5BE0CD19137E2179};
};

struct Sha512_256 : Sha512Base {
    static constexpr uint32_t kGuard = TUZ_SHA512_256_GUARD;
    static constexpr size_t kOut = 32;
    static constexpr Word kInit[8] = {0x22312194FC2BF72C, 0x9F555FA3C84C64C2, 0x2393B86B6F53B151,
                                      0x963877195940EABD, 0x96283EE2A88EFFE3, 0xBE5E1E2553863992,
                                      0x2B0199FC2C85B8AA, 0x0EB72DDC81C52CA2};
};

// Byte counts stay below 2^61 (2^125 for the 128-bit count), so the bit
// count fits the padding's length field.
constexpr uint64_t kCountLimit = uint64_t(1) << 61;

// The non-template overload wins for xsha512, whose count is split in two. The low half is enough
// for the remainder modulo a block, because 2^64 is a multiple of 128.
inline uint64_t countLow(const xsha512 &s) { return s.SizeLow; }
template <class R>
inline uint64_t countLow(const R &s) { return s.Size; }

inline bool countValid(const xsha512 &s) { return s.SizeHigh < kCountLimit; }
template <class R>
inline bool countValid(const R &s) { return s.Size < kCountLimit; }

// Adds n when the total stays inside the limit; false (nothing changed) otherwise.
inline bool countAdd(xsha512 &s, size_t n)
{
    // Unsigned addition wraps, so low < s.SizeLow holds exactly when a carry is due. With SizeLow
    // = 2^64 - 1 and n = 1, low becomes 0 and high grows by one.
    uint64_t low = s.SizeLow + n;
    uint64_t high = s.SizeHigh + (low < s.SizeLow);
    if (high >= kCountLimit)
        return false;
    s.SizeLow = low;
    s.SizeHigh = high;
    return true;
}
template <class R>
inline bool countAdd(R &s, size_t n)
{
    // The test subtracts instead of adding, so it cannot wrap while s.Size is below the limit;
    // digestValid has to establish that first. With s.Size = 2^61 - 10, n = 9 is accepted and n =
    // 10 refused.
    if (n > kCountLimit - 1 - s.Size)
        return false;
    s.Size += n;
    return true;
}

// Writes the bit count into the last 8 (SHA-512 family: 16) bytes of a block.
template <class A>
inline void storeBitCount(const typename A::Record &s, uint8_t *end)
{
    if constexpr (A::kBlock == 128) {
        // Multiplying by 8 moves the top three bits of the low half into the high half. A count of
        // 2^61 bytes is 2^64 bits, so the high word becomes 1 and the low word 0.
        storeBe64(end - 16, (s.SizeHigh << 3) | (s.SizeLow >> 61));
        storeBe64(end - 8, s.SizeLow << 3);
    } else if constexpr (A::kBigEndian) {
        storeBe64(end - 8, s.Size << 3);
    } else {
        // MD5 stores its length little-endian: for 3 message bytes the value 24 lands in the first
        // of the eight bytes, where the SHA branches put it in the last.
        storeLe64(end - 8, s.Size << 3);
    }
}

// State check of Update and Final: raises and answers false when invalid.
template <class A>
inline bool digestValid(const typename A::Record *s)
{
    if (!s) {
        tuzRaiseArgument();
        return false;
    }
    // The guard ties a record to one algorithm even where two share a record type. The fill must
    // be below a block and agree with the byte count, so later code can index Buffer with it: 130
    // bytes hashed with a 64-byte block means BufferSize must be 2.
    if (s->Guard != A::kGuard || !countValid(*s) || s->BufferSize >= A::kBlock ||
        s->BufferSize != countLow(*s) % A::kBlock) {
        tuzRaiseState();
        return false;
    }
    return true;
}

// The memset also zeroes the byte count and BufferSize, which is the consistent empty state
// digestValid expects. Calling it on a used record discards the earlier message.
template <class A>
void digestInit(typename A::Record *s)
{
    if (!s) {
        tuzRaiseArgument();
        return;
    }
    std::memset(s, 0, sizeof *s);
    for (size_t i = 0; i < A::kWords; ++i)
        s->State[i] = A::kInit[i];
    s->Guard = A::kGuard;
}

// Keeps BufferSize equal to the byte count modulo the block size. Every refusal comes before the
// count, the state or the buffer has changed, so a failed call leaves the record usable.
template <class A>
bool digestUpdate(typename A::Record *s, const void *data, size_t size)
{
    if (!digestValid<A>(s))
        return false;
    if (!tuzMemRangeValid(data, size)) {
        tuzRaiseArgument();
        return false;
    }
    size_t fill = s->BufferSize;
    if (!countAdd(*s, size)) {
        tuzRaiseSizeOverflow();
        return false;
    }
    if (size == 0)
        return true;
    const auto *p = static_cast<const uint8_t *>(data);
    if (fill) {
        // Tops up the partial block first. With 60 of 64 bytes held and 10 arriving, take is 4,
        // the full block is compressed, and the remaining 6 bytes end up at the start of the
        // buffer.
        size_t take = A::kBlock - fill < size ? A::kBlock - fill : size;
        std::memmove(s->Buffer + fill, p, take);
        fill += take;
        p += take;
        size -= take;
        // The input ran out before the block was full, so nothing is compressed yet and only the
        // new fill is recorded.
        if (fill < A::kBlock) {
            s->BufferSize = (uint32_t)fill;
            return true;
        }
        A::compress(s->State, s->Buffer, 1);
        fill = 0;
    }
    // Whole blocks are compressed straight from the caller's memory. This is sound only because
    // the buffer is empty here: either it was so on entry, or the step above has just flushed it.
    if (size >= A::kBlock) {
        size_t blocks = size / A::kBlock;
        A::compress(s->State, p, blocks);
        p += blocks * A::kBlock;
        size -= blocks * A::kBlock;
    }
    if (size)
        std::memmove(s->Buffer, p, size);
    // Less than one block remains, so the fill stays in range. A size of 0 matters too, as it
    // clears the old fill after a flush.
    s->BufferSize = (uint32_t)size;
    return true;
}

// Pads a copy of the state and writes the digest; the caller's state is only read.
template <class A>
bool digestFinal(const typename A::Record *s, uint8_t *digest)
{
    if (!digestValid<A>(s))
        return false;
    if (!digest) {
        tuzRaiseArgument();
        return false;
    }
    typename A::Record work = *s;
    Wipe wipeWork(work);
    size_t fill = work.BufferSize;
    constexpr size_t lengthBytes = A::kBlock / 8;
    // There is room for the marker byte, since digestValid has limited the fill to at most one
    // less than the block.
    work.Buffer[fill++] = 0x80;
    // If the marker leaves no room for the length, the padding spills into a second block. With
    // 64-byte blocks, 55 buffered bytes give a fill of 56 and fit in one block; 56 bytes give 57
    // and need two. For 128-byte blocks the same step lies between 111 and 112.
    if (fill > A::kBlock - lengthBytes) {
        std::memset(work.Buffer + fill, 0, A::kBlock - fill);
        A::compress(work.State, work.Buffer, 1);
        fill = 0;
    }
    std::memset(work.Buffer + fill, 0, A::kBlock - fill);
    storeBitCount<A>(work, work.Buffer + A::kBlock);
    A::compress(work.State, work.Buffer, 1);

    uint8_t out[A::kWords * sizeof(typename A::Word)];
    Wipe wipeOut(out);
    for (size_t i = 0; i < A::kWords; ++i) {
        if constexpr (sizeof(typename A::Word) == 8)
            storeBe64(out + 8 * i, work.State[i]);
        else if constexpr (A::kBigEndian)
            storeBe32(out + 4 * i, work.State[i]);
        else
            storeLe32(out + 4 * i, work.State[i]);
    }
    // Shorter variants are cut here: SHA-384 copies 48 of the 64 serialised bytes. This is the
    // first write to digest, so a refused call leaves it untouched.
    std::memcpy(digest, out, A::kOut);
    return true;
}

template <class A>
bool digestOneShot(const void *data, size_t size, uint8_t *digest)
{
    // digestFinal would refuse a null digest too, but testing it here avoids hashing the whole
    // input first.
    if (!digest) {
        tuzRaiseArgument();
        return false;
    }
    typename A::Record s;
    Wipe wipe(s);
    digestInit<A>(&s);
    return digestUpdate<A>(&s, data, size) && digestFinal<A>(&s, digest);
}

// Calls f with the algorithm traits a selector names; false without an
// error for a selector that names no digest.
template <class F>
bool visitDigest(xcryptohash hash, F &&f)
{
    switch (tuzEnumRaw(hash)) {
    case XCRYPTO_HASH_MD5:
        return f(Md5{});
    case XCRYPTO_HASH_SHA1:
        return f(Sha1{});
    case XCRYPTO_HASH_SHA224:
        return f(Sha224{});
    case XCRYPTO_HASH_SHA256:
        return f(Sha256{});
    case XCRYPTO_HASH_SHA384:
        return f(Sha384{});
    case XCRYPTO_HASH_SHA512:
        return f(Sha512{});
    case XCRYPTO_HASH_SHA512_256:
        return f(Sha512_256{});
    default:
        return false;
    }
}

// A digest chosen at run time by its selector, for the signature schemes
// that take one (RSA-PSS and its MGF1).
struct SelectedDigest {
    xcryptohash hash;
    union {
        xmd5 md5;
        xsha1 sha1;
        xsha256 sha256;
        xsha512 sha512;
    } state;

    template <class A>
    typename A::Record *record()
    {
        return reinterpret_cast<typename A::Record *>(&state);
    }
    template <class A>
    const typename A::Record *record() const
    {
        return reinterpret_cast<const typename A::Record *>(&state);
    }
};

// The result says only whether the selector names a digest. An unknown one is still stored, and
// later updates and finals on it then answer false without raising.
inline bool selectedInit(SelectedDigest &d, xcryptohash hash)
{
    d.hash = hash;
    return visitDigest(hash, [&](auto a) {
        digestInit<decltype(a)>(d.record<decltype(a)>());
        return true;
    });
}

inline bool selectedUpdate(SelectedDigest &d, const void *data, size_t size)
{
    return visitDigest(d.hash,
                       [&](auto a) { return digestUpdate<decltype(a)>(d.record<decltype(a)>(), data, size); });
}

// digest must have room for kOut bytes of the chosen algorithm, which is 64 for SHA-512.
inline bool selectedFinal(const SelectedDigest &d, uint8_t *digest)
{
    return visitDigest(d.hash, [&](auto a) { return digestFinal<decltype(a)>(d.record<decltype(a)>(), digest); });
}

} // namespace tuz::crypto

// The four public operations of one algorithm, as thin C shells.
#define TUZ_DIGEST_FUNCTIONS(Name, A)                                                              \
    void tuz##Name##Init(A::Record *state) { tuz::crypto::digestInit<A>(state); }                  \
    bool tuz##Name##Update(A::Record *state, const void *data, size_t size)                        \
    {                                                                                              \
        return tuz::crypto::digestUpdate<A>(state, data, size);                                    \
    }                                                                                              \
    bool tuz##Name##Final(const A::Record *state, uint8_t *digest)                                 \
    {                                                                                              \
        return tuz::crypto::digestFinal<A>(state, digest);                                         \
    }                                                                                              \
    bool tuz##Name(const void *data, size_t size, uint8_t *digest)                                 \
    {                                                                                              \
        return tuz::crypto::digestOneShot<A>(data, size, digest);                                  \
    }

#endif
