/* X25519 key agreement (RFC 7748): the curve traits over the field modulo
 * 2^255 - 19 that Ed25519 shares, a second set over the MULX/ADX field
 * chosen at run time, and the public shells of the Montgomery ladder in
 * montgomery_internal.h; multiples of the base point come from the Ed25519
 * table. */
#include "crypto/bigint_internal.h"
#include "crypto/field25519_adx_internal.h"
#include "crypto/montgomery_internal.h"
#include "crypto/x25519_internal.h"

namespace tuz::crypto {

namespace {

struct X25519 {
    using Fe = f25519::Fe;
    static constexpr size_t kSize = 32;
    static constexpr int kBits = 255; // bit 255 is cleared by clamping
    static constexpr uint32_t kA24 = 121665;
    static constexpr uint8_t kBase = 9;
    static constexpr Fe kZero = f25519::kZero, kOne = f25519::kOne;
    static constexpr cstr kSharedOperation = "x25519-shared";
    static constexpr cstr kZeroMessage = "the peer X25519 public key produced an all-zero shared secret";

    static void clamp(uint8_t k[32])
    {
        k[0] &= 248;
        k[31] &= 127;
        k[31] |= 64;
    }
    static void fromBytes(Fe &h, const uint8_t *s) { f25519::fromBytes(h, s); }
    static void toBytes(uint8_t *s, const Fe &f) { f25519::toBytes(s, f); }
    static void add(Fe &h, const Fe &f, const Fe &g) { f25519::add(h, f, g); }
    // Every difference of the ladder is multiplied next, so it stays uncarried.
    static void sub(Fe &h, const Fe &f, const Fe &g) { f25519::subLazy(h, f, g); }
    static void mul(Fe &h, const Fe &f, const Fe &g) { f25519::mul(h, f, g); }
    static void sq(Fe &h, const Fe &f) { f25519::sq(h, f); }
    static void mulSmall(Fe &h, const Fe &f, uint32_t k) { f25519::mulSmall(h, f, k); }
    static void cswap(Fe &f, Fe &g, uint64_t bit) { f25519::cswap(f, g, bit); }
    static void invert(Fe &h, const Fe &f) { f25519::invert(h, f); }
    static uint64_t ladder(uint8_t *out, const uint8_t *k, const uint8_t *u);
    static void baseMultiple(uint8_t *out, const uint8_t *k) { x25519BaseMultiple(out, k); }
};

#if defined(__x86_64__)
// The same ladder on four 64-bit limbs: every value below 2^256 is valid,
// so differences need no multiple of p added.
struct X25519Adx : X25519 {
    using Fe = f25519::Fe64;
    static constexpr Fe kZero = {{0, 0, 0, 0}}, kOne = {{1, 0, 0, 0}};
    static void fromBytes(Fe &h, const uint8_t *s) { f25519::fromBytes(h, s); }
    static void toBytes(uint8_t *s, const Fe &f) { f25519::toBytes(s, f); }
    static void add(Fe &h, const Fe &f, const Fe &g) { f25519::add(h, f, g); }
    static void sub(Fe &h, const Fe &f, const Fe &g) { f25519::sub(h, f, g); }
    static void mul(Fe &h, const Fe &f, const Fe &g) { f25519::mul(h, f, g); }
    static void sq(Fe &h, const Fe &f) { f25519::sq(h, f); }
    static void mulSmall(Fe &h, const Fe &f, uint32_t k) { f25519::mulSmall(h, f, k); }
    static void cswap(Fe &f, Fe &g, uint64_t bit) { f25519::cswap(f, g, bit); }
    static void invert(Fe &h, const Fe &f) { f25519::invert(h, f); }
};
#endif

uint64_t X25519::ladder(uint8_t *out, const uint8_t *k, const uint8_t *u)
{
#if defined(__x86_64__)
    if (bn::adxAvailable())
        return x25519LadderAdx(out, k, u);
#endif
    return montgomeryLadder<X25519>(out, k, u);
}

} // namespace

#if defined(__x86_64__)
uint64_t x25519LadderAdx(uint8_t out[32], const uint8_t k[32], const uint8_t u[32])
{
    return montgomeryLadder<X25519Adx>(out, k, u);
}
#endif

} // namespace tuz::crypto

using tuz::crypto::X25519;

extern "C" {

bool tuzX25519(const void *scalar, const void *u, void *out) { return tuz::crypto::montgomeryRaw<X25519>(scalar, u, out); }

bool tuzX25519Public(const void *privateKey, void *publicKey)
{
    return tuz::crypto::montgomeryPublic<X25519>(privateKey, publicKey);
}

bool tuzX25519Shared(const void *privateKey, const void *peerPublicKey, void *shared)
{
    return tuz::crypto::montgomeryShared<X25519>(privateKey, peerPublicKey, shared);
}

bool tuzX25519KeyPair(void *privateKey, void *publicKey)
{
    return tuz::crypto::montgomeryKeyPair<X25519>(privateKey, publicKey);
}

} // extern "C"
