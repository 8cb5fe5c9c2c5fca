// Constant-time check of the crypto primitives, run under valgrind's
// memcheck: keys, messages, tags, scalars, seeds and the secure random
// bytes as they arrive are marked undefined, each primitive
// runs once on the portable path (TUZ_CRYPTO_CPU=portable) and the ones with
// processor paths once more on the features memcheck offers, the outputs are
// marked defined again, and memcheck fails the run on any branch or memory
// index that depends on the marked bytes. Built without sanitizers, since
// memcheck cannot run sanitized binaries. Later primitives join the table.
#include <tuz/crypto.h>
#include <tuz/error.h>

#include "crypto/x25519_internal.h"
#include "hash/random_internal.h"

#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

uint8_t gKey[200], gMessage[700], gAad[40], gTag[16], gNonce[12], gOut[2048];

// Fresh secret inputs, and the outputs declassified before anyone branches on them.
void secret(void *p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void declassify(void *p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

void resetSecrets()
{
    for (size_t i = 0; i < sizeof gKey; ++i)
        gKey[i] = (uint8_t)(i * 7 + 1);
    for (size_t i = 0; i < sizeof gMessage; ++i)
        gMessage[i] = (uint8_t)(i * 13 + 5);
    memset(gAad, 0xA5, sizeof gAad);
    memset(gTag, 0x3C, sizeof gTag);
    memset(gNonce, 0x42, sizeof gNonce);
    secret(gKey, sizeof gKey);
    secret(gMessage, sizeof gMessage);
    secret(gAad, sizeof gAad);
    secret(gTag, sizeof gTag);
}

struct Check {
    const char *name;
    bool (*run)();
};

template <class R>
bool digest(void (*init)(R *), bool (*update)(R *, const void *, size_t), bool (*final)(const R *, uint8_t *),
            bool (*oneShot)(const void *, size_t, uint8_t *))
{
    R s;
    init(&s);
    bool ok = update(&s, gMessage, 300) && update(&s, gMessage + 300, 77) && final(&s, gOut) &&
              oneShot(gMessage, 250, gOut + 64);
    declassify(&s, sizeof s);
    return ok;
}

template <class R>
bool hmac(bool (*init)(R *, const void *, size_t), bool (*update)(R *, const void *, size_t),
          bool (*final)(const R *, uint8_t *), bool (*oneShot)(const void *, size_t, const void *, size_t, uint8_t *))
{
    R s;
    bool ok = init(&s, gKey, 20) && update(&s, gMessage, 333) && final(&s, gOut) &&
              oneShot(gKey, 150, gMessage, 100, gOut + 64); // a key over one block is hashed first
    declassify(&s, sizeof s);
    return ok;
}

using HkdfFn = bool (*)(const void *, size_t, const void *, size_t, const void *, size_t, void *, size_t);
using Pbkdf2Fn = bool (*)(const void *, size_t, const void *, size_t, uint32_t, void *, size_t);

bool hkdf(HkdfFn fn) { return fn(gAad, 13, gKey, 32, gMessage, 20, gOut, 300); }
bool pbkdf2(Pbkdf2Fn fn) { return fn(gKey, 12, gAad, 16, 3, gOut, 100); }

bool chacha20() { return tuzChaCha20(gKey, gNonce, 7, gMessage, gOut, 650); }

bool poly1305()
{
    xpoly1305 s;
    bool ok = tuzPoly1305Init(&s, gKey) && tuzPoly1305Update(&s, gMessage, 37) &&
              tuzPoly1305Update(&s, gMessage + 37, 300) && tuzPoly1305Final(&s, gOut) &&
              tuzPoly1305(gKey, gMessage, 123, gOut + 16);
    declassify(&s, sizeof s);
    return ok;
}

bool aeadEncrypt() { return tuzChaCha20Poly1305Encrypt(gKey, gNonce, gAad, 29, gMessage, 333, gOut, gOut + 400); }

// Open branches once, on the verdict of the tag comparison: that verdict is
// public, and constant_time.supp allows exactly that branch.
bool aeadOpen()
{
    uint8_t sealed[300 + 16];
    bool ok = tuzChaCha20Poly1305Seal(gKey, gNonce, gAad, 17, gMessage, 300, sealed, sizeof sealed) &&
              tuzChaCha20Poly1305Open(gKey, gNonce, gAad, 17, sealed, sizeof sealed, gOut, 300);
    sealed[5] ^= 1;
    return ok && !tuzChaCha20Poly1305TryOpen(gKey, gNonce, gAad, 17, sealed, sizeof sealed, gOut, 300);
}

// AES with the key and the blocks secret: the schedule (its SubWord is the
// S-box circuit), then both directions on the bitsliced back end.
bool aesBlock()
{
    xaes s;
    bool ok = tuzAesInit(&s, gKey, 32) && tuzAesEncrypt(&s, gMessage, gOut) && tuzAesDecrypt(&s, gMessage + 16, gOut + 16) &&
              tuzAesInit(&s, gKey + 40, 24) && tuzAesEncrypt(&s, gMessage + 32, gOut + 32);
    declassify(&s, sizeof s);
    return ok;
}

// AES-GCM: the key, plaintext and hash subkey secret (H is derived from the
// key; it is poisoned again after Init), a 12-byte and a 20-byte nonce (J0
// through GHASH), AAD and text with partial blocks; Open compares the tag,
// and only its public verdict may be branched on (constant_time.supp).
bool aesGcm()
{
    xaesgcm s;
    uint8_t sealed[333 + 16], longNonce[20];
    memset(longNonce, 0x17, sizeof longNonce);
    bool ok = tuzAesGcmInit(&s, gKey, 16, 16);
    secret(s.Hash, sizeof s.Hash);
    ok = ok && tuzAesGcmSeal(&s, gNonce, 12, gAad, 29, gMessage, 333, sealed, sizeof sealed) &&
         tuzAesGcmEncrypt(&s, longNonce, sizeof longNonce, gAad, 7, gMessage, 100, gOut + 400, gOut + 500) &&
         tuzAesGmac(&s, gNonce, 12, gMessage, 50, gOut + 520);
    // The verdicts are public: what the caller does with them is not checked.
    bool opened = tuzAesGcmOpen(&s, gNonce, 12, gAad, 29, sealed, sizeof sealed, gOut, 333);
    sealed[7] ^= 1;
    bool forged = tuzAesGcmOpen(&s, gNonce, 12, gAad, 29, sealed, sizeof sealed, gOut, 333);
    declassify(&opened, sizeof opened);
    declassify(&forged, sizeof forged);
    ok = ok && opened && !forged;
    tuzClearError();
    declassify(&s, sizeof s);
    return ok;
}

// Tag comparison: the only value that leaves it is the public verdict.
bool tagCompare()
{
    uint8_t other[16];
    memcpy(other, gTag, 16);
    other[15] ^= 1;
    bool equal = tuzConstTimeEqual(gTag, other, 16);
    declassify(&equal, sizeof equal);
    return !equal;
}

// ---- X25519, X448, Ed25519 ----

// The secure random source of the key pairs: fixed bytes, secret on arrival.
tuzsyserr secretRandom(void *data, size_t size)
{
    memset(data, 0x9B, size);
    secret(data, size);
    return {};
}

// The scalar is secret, and so is u, which the ladder must not branch on either.
bool x25519() { return tuzX25519(gKey, gMessage, gOut) && tuzX25519Public(gKey + 32, gOut + 32); }
bool x448() { return tuzX448(gKey, gMessage, gOut) && tuzX448Public(gKey + 56, gOut + 56); }

// The MULX/ADX ladder by name: memcheck hides ADX from CPUID, so the
// dispatch never picks it under valgrind, though it runs the instructions.
// /proc/cpuinfo, which valgrind leaves alone, says whether the processor has
// them; without them the check has nothing to run.
bool hostHasAdx()
{
    FILE *f = fopen("/proc/cpuinfo", "r");
    if (!f)
        return false;
    char line[4096];
    bool adx = false, bmi2 = false;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "flags", 5) != 0)
            continue;
        for (char *word = strtok(line, " \t\n"); word; word = strtok(nullptr, " \t\n")) {
            adx = adx || strcmp(word, "adx") == 0;
            bmi2 = bmi2 || strcmp(word, "bmi2") == 0;
        }
        break;
    }
    fclose(f);
    return adx && bmi2;
}

bool x25519Adx()
{
#if defined(__x86_64__)
    if (hostHasAdx()) {
        tuz::crypto::x25519LadderAdx(gOut, gKey, gMessage);
        return true;
    }
#endif
    fprintf(stderr, "constant-time check: no MULX/ADX on this processor, x25519 adx not run\n");
    return true;
}

bool keyPairs()
{
    tuzSecureRandomSetSource(secretRandom);
    bool ok = tuzX25519KeyPair(gOut, gOut + 32) && tuzX448KeyPair(gOut + 64, gOut + 120) &&
              tuzEd25519KeyPair(gOut + 176, gOut + 208);
    tuzSecureRandomSetSource(nullptr);
    return ok;
}

bool ed25519Key()
{
    xed25519key key;
    bool ok = tuzEd25519KeyInit(&key, gKey) && tuzEd25519Public(gKey + 32, gOut);
    declassify(&key, sizeof key);
    return ok;
}

// Signing in the three domains, from a record whose secret halves stay
// secret, and from the seed directly.
bool ed25519Sign()
{
    xed25519key key;
    bool ok = tuzEd25519KeyInit(&key, gKey);
    declassify(&key.Guard, sizeof key.Guard);
    ok = ok && tuzEd25519SignMode(&key, XED25519_PURE, nullptr, 0, gMessage, 200, gOut) &&
         tuzEd25519SignMode(&key, XED25519_CONTEXT, gAad, 9, gMessage, 33, gOut + 64) &&
         tuzEd25519SignMode(&key, XED25519_PREHASH, gAad, 3, gMessage, 64, gOut + 128) &&
         tuzEd25519Sign(gKey + 32, gMessage, 10, gOut + 192);
    declassify(&key, sizeof key);
    return ok;
}

// ---- RSA, P-256, P-384 ----
// The private key values and the blinding bytes are secret; the branch on
// whether a key, blinding candidate or scalar is usable is the one
// constant_time.supp allows.

// The 1024-bit key of PKCS #1 v2.1 pss-vect.txt example 1.
const uint8_t kRsaN[] = {
    0xa5, 0x6e, 0x4a, 0x0e, 0x70, 0x10, 0x17, 0x58, 0x9a, 0x51, 0x87, 0xdc, 0x7e, 0xa8, 0x41, 0xd1, 0x56, 0xf2,
    0xec, 0x0e, 0x36, 0xad, 0x52, 0xa4, 0x4d, 0xfe, 0xb1, 0xe6, 0x1f, 0x7a, 0xd9, 0x91, 0xd8, 0xc5, 0x10, 0x56,
    0xff, 0xed, 0xb1, 0x62, 0xb4, 0xc0, 0xf2, 0x83, 0xa1, 0x2a, 0x88, 0xa3, 0x94, 0xdf, 0xf5, 0x26, 0xab, 0x72,
    0x91, 0xcb, 0xb3, 0x07, 0xce, 0xab, 0xfc, 0xe0, 0xb1, 0xdf, 0xd5, 0xcd, 0x95, 0x08, 0x09, 0x6d, 0x5b, 0x2b,
    0x8b, 0x6d, 0xf5, 0xd6, 0x71, 0xef, 0x63, 0x77, 0xc0, 0x92, 0x1c, 0xb2, 0x3c, 0x27, 0x0a, 0x70, 0xe2, 0x59,
    0x8e, 0x6f, 0xf8, 0x9d, 0x19, 0xf1, 0x05, 0xac, 0xc2, 0xd3, 0xf0, 0xcb, 0x35, 0xf2, 0x92, 0x80, 0xe1, 0x38,
    0x6b, 0x6f, 0x64, 0xc4, 0xef, 0x22, 0xe1, 0xe1, 0xf2, 0x0d, 0x0c, 0xe8, 0xcf, 0xfb, 0x22, 0x49, 0xbd, 0x9a,
    0x21, 0x37};
const uint8_t kRsaE[] = {
    0x01, 0x00, 0x01};
const uint8_t kRsaD[] = {
    0x33, 0xa5, 0x04, 0x2a, 0x90, 0xb2, 0x7d, 0x4f, 0x54, 0x51, 0xca, 0x9b, 0xbb, 0xd0, 0xb4, 0x47, 0x71, 0xa1,
    0x01, 0xaf, 0x88, 0x43, 0x40, 0xae, 0xf9, 0x88, 0x5f, 0x2a, 0x4b, 0xbe, 0x92, 0xe8, 0x94, 0xa7, 0x24, 0xac,
    0x3c, 0x56, 0x8c, 0x8f, 0x97, 0x85, 0x3a, 0xd0, 0x7c, 0x02, 0x66, 0xc8, 0xc6, 0xa3, 0xca, 0x09, 0x29, 0xf1,
    0xe8, 0xf1, 0x12, 0x31, 0x88, 0x44, 0x29, 0xfc, 0x4d, 0x9a, 0xe5, 0x5f, 0xee, 0x89, 0x6a, 0x10, 0xce, 0x70,
    0x7c, 0x3e, 0xd7, 0xe7, 0x34, 0xe4, 0x47, 0x27, 0xa3, 0x95, 0x74, 0x50, 0x1a, 0x53, 0x26, 0x83, 0x10, 0x9c,
    0x2a, 0xba, 0xca, 0xba, 0x28, 0x3c, 0x31, 0xb4, 0xbd, 0x2f, 0x53, 0xc3, 0xee, 0x37, 0xe3, 0x52, 0xce, 0xe3,
    0x4f, 0x9e, 0x50, 0x3b, 0xd8, 0x0c, 0x06, 0x22, 0xad, 0x79, 0xc6, 0xdc, 0xee, 0x88, 0x35, 0x47, 0xc6, 0xa3,
    0xb3, 0x25};
const uint8_t kRsaP[] = {
    0xe7, 0xe8, 0x94, 0x27, 0x20, 0xa8, 0x77, 0x51, 0x72, 0x73, 0xa3, 0x56, 0x05, 0x3e, 0xa2, 0xa1, 0xbc, 0x0c,
    0x94, 0xaa, 0x72, 0xd5, 0x5c, 0x6e, 0x86, 0x29, 0x6b, 0x2d, 0xfc, 0x96, 0x79, 0x48, 0xc0, 0xa7, 0x2c, 0xbc,
    0xcc, 0xa7, 0xea, 0xcb, 0x35, 0x70, 0x6e, 0x09, 0xa1, 0xdf, 0x55, 0xa1, 0x53, 0x5b, 0xd9, 0xb3, 0xcc, 0x34,
    0x16, 0x0b, 0x3b, 0x6d, 0xcd, 0x3e, 0xda, 0x8e, 0x64, 0x43};
const uint8_t kRsaQ[] = {
    0xb6, 0x9d, 0xca, 0x1c, 0xf7, 0xd4, 0xd7, 0xec, 0x81, 0xe7, 0x5b, 0x90, 0xfc, 0xca, 0x87, 0x4a, 0xbc, 0xde,
    0x12, 0x3f, 0xd2, 0x70, 0x01, 0x80, 0xaa, 0x90, 0x47, 0x9b, 0x6e, 0x48, 0xde, 0x8d, 0x67, 0xed, 0x24, 0xf9,
    0xf1, 0x9d, 0x85, 0xba, 0x27, 0x58, 0x74, 0xf5, 0x42, 0xcd, 0x20, 0xdc, 0x72, 0x3e, 0x69, 0x63, 0x36, 0x4a,
    0x1f, 0x94, 0x25, 0x45, 0x2b, 0x26, 0x9a, 0x67, 0x99, 0xfd};
const uint8_t kRsaDp[] = {
    0x28, 0xfa, 0x13, 0x93, 0x86, 0x55, 0xbe, 0x1f, 0x8a, 0x15, 0x9c, 0xba, 0xca, 0x5a, 0x72, 0xea, 0x19, 0x0c,
    0x30, 0x08, 0x9e, 0x19, 0xcd, 0x27, 0x4a, 0x55, 0x6f, 0x36, 0xc4, 0xf6, 0xe1, 0x9f, 0x55, 0x4b, 0x34, 0xc0,
    0x77, 0x79, 0x04, 0x27, 0xbb, 0xdd, 0x8d, 0xd3, 0xed, 0xe2, 0x44, 0x83, 0x28, 0xf3, 0x85, 0xd8, 0x1b, 0x30,
    0xe8, 0xe4, 0x3b, 0x2f, 0xff, 0xa0, 0x27, 0x86, 0x19, 0x79};
const uint8_t kRsaDq[] = {
    0x1a, 0x8b, 0x38, 0xf3, 0x98, 0xfa, 0x71, 0x20, 0x49, 0x89, 0x8d, 0x7f, 0xb7, 0x9e, 0xe0, 0xa7, 0x76, 0x68,
    0x79, 0x12, 0x99, 0xcd, 0xfa, 0x09, 0xef, 0xc0, 0xe5, 0x07, 0xac, 0xb2, 0x1e, 0xd7, 0x43, 0x01, 0xef, 0x5b,
    0xfd, 0x48, 0xbe, 0x45, 0x5e, 0xae, 0xb6, 0xe1, 0x67, 0x82, 0x55, 0x82, 0x75, 0x80, 0xa8, 0xe4, 0xe8, 0xe1,
    0x41, 0x51, 0xd1, 0x51, 0x0a, 0x82, 0xa3, 0xf2, 0xe7, 0x29};
const uint8_t kRsaQinv[] = {
    0x27, 0x15, 0x6a, 0xba, 0x41, 0x26, 0xd2, 0x4a, 0x81, 0xf3, 0xa5, 0x28, 0xcb, 0xfb, 0x27, 0xf5, 0x68, 0x86,
    0xf8, 0x40, 0xa9, 0xf6, 0xe8, 0x6e, 0x17, 0xa4, 0x4b, 0x94, 0xfe, 0x93, 0x19, 0x58, 0x4b, 0x8e, 0x22, 0xfd,
    0xde, 0x1e, 0x5a, 0x2e, 0x3b, 0xd8, 0xaa, 0x5b, 0xa8, 0xd8, 0x58, 0x41, 0x94, 0xeb, 0x21, 0x90, 0xac, 0xf8,
    0x32, 0xb8, 0x47, 0xf1, 0x3a, 0x3d, 0x24, 0xa7, 0x9f, 0x4d};

uint8_t gRsaD[sizeof kRsaD], gRsaP[sizeof kRsaP], gRsaQ[sizeof kRsaQ], gRsaDp[sizeof kRsaDp], gRsaDq[sizeof kRsaDq],
    gRsaQinv[sizeof kRsaQinv];

xrsaprivatekey secretRsaKey(bool crt)
{
    memcpy(gRsaD, kRsaD, sizeof gRsaD);
    memcpy(gRsaP, kRsaP, sizeof gRsaP);
    memcpy(gRsaQ, kRsaQ, sizeof gRsaQ);
    memcpy(gRsaDp, kRsaDp, sizeof gRsaDp);
    memcpy(gRsaDq, kRsaDq, sizeof gRsaDq);
    memcpy(gRsaQinv, kRsaQinv, sizeof gRsaQinv);
    for (auto [p, n] : {std::pair<uint8_t *, size_t>{gRsaD, sizeof gRsaD}, {gRsaP, sizeof gRsaP},
                        {gRsaQ, sizeof gRsaQ}, {gRsaDp, sizeof gRsaDp}, {gRsaDq, sizeof gRsaDq},
                        {gRsaQinv, sizeof gRsaQinv}})
        secret(p, n);
    xrsaprivatekey key{};
    key.Public = {kRsaN, sizeof kRsaN, kRsaE, sizeof kRsaE};
    key.PrivateExponent = gRsaD;
    key.PrivateExponentSize = sizeof gRsaD;
    if (crt) {
        key.Prime1 = gRsaP;
        key.Prime1Size = sizeof gRsaP;
        key.Prime2 = gRsaQ;
        key.Prime2Size = sizeof gRsaQ;
        key.Exponent1 = gRsaDp;
        key.Exponent1Size = sizeof gRsaDp;
        key.Exponent2 = gRsaDq;
        key.Exponent2Size = sizeof gRsaDq;
        key.Coefficient = gRsaQinv;
        key.CoefficientSize = sizeof gRsaQinv;
    }
    return key;
}

// The raw private operation on a secret input, by CRT and by d alone.
bool rsaPrivate()
{
    tuzSecureRandomSetSource(secretRandom);
    xrsaprivatekey crt = secretRsaKey(true), plain = secretRsaKey(false);
    bool ok = tuzRsaPrivate(&crt, gMessage, sizeof kRsaN, gOut) && tuzRsaPrivate(&plain, gMessage, sizeof kRsaN, gOut);
    tuzSecureRandomSetSource(nullptr);
    return ok;
}

// Both schemes, PSS with a given and with a random (secret) salt.
bool rsaSign()
{
    tuzSecureRandomSetSource(secretRandom);
    xrsaprivatekey key = secretRsaKey(true);
    bool ok = tuzRsaPkcs1Sign(&key, XCRYPTO_HASH_SHA256, gMessage, gOut) &&
              tuzRsaPssSignSalt(&key, XCRYPTO_HASH_SHA384, XCRYPTO_HASH_SHA1, gAad, 20, gMessage, gOut + 128) &&
              tuzRsaPssSign(&key, XCRYPTO_HASH_SHA256, XCRYPTO_HASH_SHA256, gMessage, gOut + 256);
    tuzSecureRandomSetSource(nullptr);
    return ok;
}

// Public, Shared and Multiply with a secret scalar (the peer point is
// public), a key pair from secret random bytes, and ECDSA signing of a
// secret digest: the RFC 6979 nonce, [k]G, k^-1 and low S.
template <size_t Size, size_t Point>
bool curve(bool (*pub)(const void *, void *), bool (*shared)(const void *, const void *, void *),
           bool (*multiply)(const void *, const void *, void *), bool (*keyPair)(void *, void *),
           bool (*sign)(xcryptohash, const void *, const void *, void *))
{
    uint8_t peerScalar[Size] = {}, peer[Point];
    peerScalar[Size - 1] = 0x2D;
    bool ok = pub(peerScalar, peer);
    tuzSecureRandomSetSource(secretRandom);
    ok = ok && pub(gKey, gOut) && shared(gKey, peer, gOut + 100) && multiply(gKey + 1, peer, gOut + 200) &&
         keyPair(gOut + 300, gOut + 400) && sign(XCRYPTO_HASH_SHA256, gMessage, gKey, gOut + 500) &&
         sign(XCRYPTO_HASH_SHA512, gMessage, gKey + 2, gOut + 600);
    tuzSecureRandomSetSource(nullptr);
    return ok;
}

const Check kChecks[] = {
    {"md5", [] { return digest<xmd5>(tuzMd5Init, tuzMd5Update, tuzMd5Final, tuzMd5); }},
    {"sha1", [] { return digest<xsha1>(tuzSha1Init, tuzSha1Update, tuzSha1Final, tuzSha1); }},
    {"sha224", [] { return digest<xsha224>(tuzSha224Init, tuzSha224Update, tuzSha224Final, tuzSha224); }},
    {"sha256", [] { return digest<xsha256>(tuzSha256Init, tuzSha256Update, tuzSha256Final, tuzSha256); }},
    {"sha384", [] { return digest<xsha384>(tuzSha384Init, tuzSha384Update, tuzSha384Final, tuzSha384); }},
    {"sha512", [] { return digest<xsha512>(tuzSha512Init, tuzSha512Update, tuzSha512Final, tuzSha512); }},
    {"sha512/256",
     [] { return digest<xsha512_256>(tuzSha512_256Init, tuzSha512_256Update, tuzSha512_256Final, tuzSha512_256); }},
    {"hmac-sha256",
     [] { return hmac<xhmacsha256>(tuzHmacSha256Init, tuzHmacSha256Update, tuzHmacSha256Final, tuzHmacSha256); }},
    {"hmac-sha384",
     [] { return hmac<xhmacsha384>(tuzHmacSha384Init, tuzHmacSha384Update, tuzHmacSha384Final, tuzHmacSha384); }},
    {"hmac-sha512",
     [] { return hmac<xhmacsha512>(tuzHmacSha512Init, tuzHmacSha512Update, tuzHmacSha512Final, tuzHmacSha512); }},
    {"hkdf-sha256", [] { return hkdf(tuzHkdfSha256); }},
    {"hkdf-sha384", [] { return hkdf(tuzHkdfSha384); }},
    {"hkdf-sha512", [] { return hkdf(tuzHkdfSha512); }},
    {"pbkdf2-sha256", [] { return pbkdf2(tuzPbkdf2Sha256); }},
    {"pbkdf2-sha384", [] { return pbkdf2(tuzPbkdf2Sha384); }},
    {"pbkdf2-sha512", [] { return pbkdf2(tuzPbkdf2Sha512); }},
    {"chacha20", chacha20},
    {"poly1305", poly1305},
    {"chacha20-poly1305 encrypt", aeadEncrypt},
    {"chacha20-poly1305 open", aeadOpen},
    {"aes", aesBlock},
    {"aes-gcm", aesGcm},
    {"tag comparison", tagCompare},
    {"x25519", x25519},
    {"x25519 adx", x25519Adx},
    {"x448", x448},
    {"key pairs", keyPairs},
    {"ed25519 key", ed25519Key},
    {"ed25519 sign", ed25519Sign},
    {"rsa private", rsaPrivate},
    {"rsa sign", rsaSign},
    {"p256", [] { return curve<32, 65>(tuzP256Public, tuzP256Shared, tuzP256Multiply, tuzP256KeyPair, tuzEcdsaP256Sign); }},
    {"p384", [] { return curve<48, 97>(tuzP384Public, tuzP384Shared, tuzP384Multiply, tuzP384KeyPair, tuzEcdsaP384Sign); }},
};

} // namespace

// Runs every check, or with arguments only the checks they name.
int main(int argc, char **argv)
{
    int failed = 0, run = 0;
    for (const Check &c : kChecks) {
        bool named = argc == 1;
        for (int i = 1; i < argc; ++i)
            named = named || strcmp(argv[i], c.name) == 0;
        if (!named)
            continue;
        ++run;
        resetSecrets();
        bool ok = c.run();
        declassify(gOut, sizeof gOut);
        if (!ok) {
            fprintf(stderr, "constant-time check: %s failed to run\n", c.name);
            ++failed;
        }
    }
    if (!RUNNING_ON_VALGRIND)
        fprintf(stderr, "constant-time check: not under valgrind, only the calls were run\n");
    printf("constant-time check: %d primitives, %d failed\n", run, failed);
    // A name that matched nothing fails the run too.
    const int expected = argc == 1 ? (int)(sizeof kChecks / sizeof kChecks[0]) : argc - 1;
    return failed || run != expected ? 1 : 0;
}
