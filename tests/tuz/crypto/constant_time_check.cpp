// Constant-time check of the crypto primitives, run under valgrind's
// memcheck: keys, messages, tags, scalars, seeds and the secure random
// bytes as they arrive are marked undefined, each primitive
// runs once on the portable path (TUZ_CRYPTO_CPU=portable), the outputs are
// marked defined again, and memcheck fails the run on any branch or memory
// index that depends on the marked bytes. Built without sanitizers, since
// memcheck cannot run sanitized binaries. Later primitives join the table.
#include <tuz/crypto.h>
#include <tuz/error.h>

#include "hash/random_internal.h"

#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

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
    {"x448", x448},
    {"key pairs", keyPairs},
    {"ed25519 key", ed25519Key},
    {"ed25519 sign", ed25519Sign},
};

} // namespace

int main()
{
    int failed = 0;
    for (const Check &c : kChecks) {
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
    printf("constant-time check: %zu primitives, %d failed\n", sizeof kChecks / sizeof kChecks[0], failed);
    return failed ? 1 : 0;
}
