/* Cryptographic primitives over caller-owned storage: message digests and the
 * digest selector, HMAC, HKDF and PBKDF2, ChaCha20, Poly1305 and the
 * ChaCha20-Poly1305 AEAD, X25519, X448 and Ed25519, AES and AES-GCM, and the
 * "tuz.crypto" error domain. Nothing here allocates (except the error object
 * of a reported failure), takes a lock or starts a thread. Streaming states
 * are public records only so they can live on the stack; callers never touch
 * their fields. */
#ifndef TUZ_CRYPTO_H
#define TUZ_CRYPTO_H

#include <tuz/core.h>
#include <tuz/hash.h>
#include <tuz/memory.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_CRYPTO
#define TUZ_FEATURE_CRYPTO 1
#endif
#else
#if defined(TUZ_FEATURE_CRYPTO) && (!defined(TUZ_FEATURE_HASH) || !defined(TUZ_FEATURE_MEMORY))
#error "TUZ_FEATURE_CRYPTO requires hash and memory"
#endif
#endif

#ifdef TUZ_FEATURE_CRYPTO

TUZ_BEGIN_DECLS

/* ---- errors ---- */

typedef enum xcryptoerror {
    XCRYPTO_ERROR_AUTHENTICATION = 2, /* an AEAD tag did not verify */
    XCRYPTO_ERROR_KEY_AGREEMENT = 3,  /* a peer key gives no valid shared secret */
    XCRYPTO_ERROR_KEY = 4,            /* invalid private scalar, key encoding or point */
    XCRYPTO_ERROR_SIGNATURE = 5       /* signature, its encoding or its check failed */
} xcryptoerror;

/* Makes a "tuz.crypto" error current: kind VALUE for XCRYPTO_ERROR_KEY,
 * PROTOCOL for every other code. */
void tuzCryptoRaise(cstr operation, cstr message, int32_t code);

/* ---- digests ---- */

typedef enum xcryptohash {
    XCRYPTO_HASH_SHA1 = 1,
    XCRYPTO_HASH_SHA224 = 2,
    XCRYPTO_HASH_SHA256 = 3,
    XCRYPTO_HASH_SHA384 = 4,
    XCRYPTO_HASH_SHA512 = 5,
    XCRYPTO_HASH_SHA512_256 = 6,
    XCRYPTO_HASH_MD5 = 7
} xcryptohash;

#define TUZ_MD5_SIZE 16
#define TUZ_SHA1_SIZE 20
#define TUZ_SHA224_SIZE 28
#define TUZ_SHA256_SIZE 32
#define TUZ_SHA384_SIZE 48
#define TUZ_SHA512_SIZE 64
#define TUZ_SHA512_256_SIZE 32

#define TUZ_MD5_BLOCK_SIZE 64
#define TUZ_SHA1_BLOCK_SIZE 64
#define TUZ_SHA224_BLOCK_SIZE 64
#define TUZ_SHA256_BLOCK_SIZE 64
#define TUZ_SHA384_BLOCK_SIZE 128
#define TUZ_SHA512_BLOCK_SIZE 128
#define TUZ_SHA512_256_BLOCK_SIZE 128

/* Guards: big-endian bytes of a four-character tag naming the initialiser. */
#define TUZ_MD5_GUARD 0x4D443520u        /* "MD5 " */
#define TUZ_SHA1_GUARD 0x53484131u       /* "SHA1" */
#define TUZ_SHA224_GUARD 0x53483234u     /* "SH24" */
#define TUZ_SHA256_GUARD 0x53483236u     /* "SH26" */
#define TUZ_SHA384_GUARD 0x53333834u     /* "S384" */
#define TUZ_SHA512_GUARD 0x53353132u     /* "S512" */
#define TUZ_SHA512_256_GUARD 0x53353236u /* "S526" */

typedef struct xmd5 {
    uint32_t State[4];
    uint64_t Size; /* bytes fed so far */
    uint8_t Buffer[64];
    uint32_t Guard;
    uint32_t BufferSize; /* bytes waiting in Buffer */
} xmd5;

typedef struct xsha1 {
    uint32_t State[5];
    uint64_t Size;
    uint8_t Buffer[64];
    uint32_t Guard;
    uint32_t BufferSize;
} xsha1;

typedef struct xsha256 {
    uint32_t State[8];
    uint64_t Size;
    uint8_t Buffer[64];
    uint32_t Guard;
    uint32_t BufferSize;
} xsha256;
typedef xsha256 xsha224;

typedef struct xsha512 {
    uint64_t State[8];
    uint64_t SizeLow; /* 128-bit byte count */
    uint64_t SizeHigh;
    uint8_t Buffer[128];
    uint32_t Guard;
    uint32_t BufferSize;
} xsha512;
typedef xsha512 xsha384;
typedef xsha512 xsha512_256;

size_t tuzCryptoHashSize(xcryptohash hash);

/* Final reads a snapshot: it never finishes or changes the state. */
void tuzMd5Init(xmd5 *state);
bool tuzMd5Update(xmd5 *state, const void *data, size_t size);
bool tuzMd5Final(const xmd5 *state, uint8_t *digest);
bool tuzMd5(const void *data, size_t size, uint8_t *digest);

void tuzSha1Init(xsha1 *state);
bool tuzSha1Update(xsha1 *state, const void *data, size_t size);
bool tuzSha1Final(const xsha1 *state, uint8_t *digest);
bool tuzSha1(const void *data, size_t size, uint8_t *digest);

void tuzSha224Init(xsha224 *state);
bool tuzSha224Update(xsha224 *state, const void *data, size_t size);
bool tuzSha224Final(const xsha224 *state, uint8_t *digest);
bool tuzSha224(const void *data, size_t size, uint8_t *digest);

void tuzSha256Init(xsha256 *state);
bool tuzSha256Update(xsha256 *state, const void *data, size_t size);
bool tuzSha256Final(const xsha256 *state, uint8_t *digest);
bool tuzSha256(const void *data, size_t size, uint8_t *digest);

void tuzSha384Init(xsha384 *state);
bool tuzSha384Update(xsha384 *state, const void *data, size_t size);
bool tuzSha384Final(const xsha384 *state, uint8_t *digest);
bool tuzSha384(const void *data, size_t size, uint8_t *digest);

void tuzSha512Init(xsha512 *state);
bool tuzSha512Update(xsha512 *state, const void *data, size_t size);
bool tuzSha512Final(const xsha512 *state, uint8_t *digest);
bool tuzSha512(const void *data, size_t size, uint8_t *digest);

void tuzSha512_256Init(xsha512_256 *state);
bool tuzSha512_256Update(xsha512_256 *state, const void *data, size_t size);
bool tuzSha512_256Final(const xsha512_256 *state, uint8_t *digest);
bool tuzSha512_256(const void *data, size_t size, uint8_t *digest);

/* ---- HMAC, HKDF, PBKDF2 ---- */

#define TUZ_HMAC_SHA256_GUARD 0x484D3236u /* "HM26" */
#define TUZ_HMAC_SHA384_GUARD 0x484D3338u /* "HM38" */
#define TUZ_HMAC_SHA512_GUARD 0x484D3531u /* "HM51" */

#define TUZ_HKDF_SHA256_MAX_SIZE 8160
#define TUZ_HKDF_SHA384_MAX_SIZE 12240
#define TUZ_HKDF_SHA512_MAX_SIZE 16320

typedef struct xhmacsha256 {
    xsha256 Inner; /* keyed with key ^ 0x36 */
    xsha256 Outer; /* keyed with key ^ 0x5C */
    uint32_t Guard;
} xhmacsha256;

typedef struct xhmacsha512 {
    xsha512 Inner;
    xsha512 Outer;
    uint32_t Guard;
} xhmacsha512;
typedef xhmacsha512 xhmacsha384;

bool tuzHmacSha256Init(xhmacsha256 *state, const void *key, size_t keySize);
bool tuzHmacSha256Update(xhmacsha256 *state, const void *data, size_t size);
bool tuzHmacSha256Final(const xhmacsha256 *state, uint8_t *mac);
bool tuzHmacSha256(const void *key, size_t keySize, const void *data, size_t size, uint8_t *mac);

bool tuzHmacSha384Init(xhmacsha384 *state, const void *key, size_t keySize);
bool tuzHmacSha384Update(xhmacsha384 *state, const void *data, size_t size);
bool tuzHmacSha384Final(const xhmacsha384 *state, uint8_t *mac);
bool tuzHmacSha384(const void *key, size_t keySize, const void *data, size_t size, uint8_t *mac);

bool tuzHmacSha512Init(xhmacsha512 *state, const void *key, size_t keySize);
bool tuzHmacSha512Update(xhmacsha512 *state, const void *data, size_t size);
bool tuzHmacSha512Final(const xhmacsha512 *state, uint8_t *mac);
bool tuzHmacSha512(const void *key, size_t keySize, const void *data, size_t size, uint8_t *mac);

bool tuzHkdfSha256Extract(const void *salt, size_t saltSize, const void *ikm, size_t ikmSize, uint8_t *prk);
bool tuzHkdfSha256Expand(const void *prk, size_t prkSize, const void *info, size_t infoSize, void *output,
                         size_t outputSize);
bool tuzHkdfSha256(const void *salt, size_t saltSize, const void *ikm, size_t ikmSize, const void *info,
                   size_t infoSize, void *output, size_t outputSize);

bool tuzHkdfSha384Extract(const void *salt, size_t saltSize, const void *ikm, size_t ikmSize, uint8_t *prk);
bool tuzHkdfSha384Expand(const void *prk, size_t prkSize, const void *info, size_t infoSize, void *output,
                         size_t outputSize);
bool tuzHkdfSha384(const void *salt, size_t saltSize, const void *ikm, size_t ikmSize, const void *info,
                   size_t infoSize, void *output, size_t outputSize);

bool tuzHkdfSha512Extract(const void *salt, size_t saltSize, const void *ikm, size_t ikmSize, uint8_t *prk);
bool tuzHkdfSha512Expand(const void *prk, size_t prkSize, const void *info, size_t infoSize, void *output,
                         size_t outputSize);
bool tuzHkdfSha512(const void *salt, size_t saltSize, const void *ikm, size_t ikmSize, const void *info,
                   size_t infoSize, void *output, size_t outputSize);

bool tuzPbkdf2Sha256(const void *password, size_t passwordSize, const void *salt, size_t saltSize,
                     uint32_t iterations, void *output, size_t outputSize);
bool tuzPbkdf2Sha384(const void *password, size_t passwordSize, const void *salt, size_t saltSize,
                     uint32_t iterations, void *output, size_t outputSize);
bool tuzPbkdf2Sha512(const void *password, size_t passwordSize, const void *salt, size_t saltSize,
                     uint32_t iterations, void *output, size_t outputSize);

/* ---- ChaCha20, Poly1305, ChaCha20-Poly1305 ---- */

#define TUZ_CHACHA20_KEY_SIZE 32
#define TUZ_CHACHA20_NONCE_SIZE 12
#define TUZ_CHACHA20_BLOCK_SIZE 64
#define TUZ_POLY1305_KEY_SIZE 32
#define TUZ_POLY1305_TAG_SIZE 16
#define TUZ_POLY1305_BLOCK_SIZE 16
#define TUZ_CHACHA20_POLY1305_KEY_SIZE 32
#define TUZ_CHACHA20_POLY1305_NONCE_SIZE 12
#define TUZ_CHACHA20_POLY1305_TAG_SIZE 16
#define TUZ_CHACHA20_POLY1305_OVERHEAD 16
/* 2^38 - 64 bytes: 2^32 - 1 blocks, the keystream starting at block 1. */
#define TUZ_CHACHA20_POLY1305_MAX_SIZE 274877906880ull

#define TUZ_POLY1305_GUARD 0x504F4C59u /* "POLY" */

typedef struct xpoly1305 {
    uint32_t R[5];   /* clamped r, 26-bit limbs */
    uint32_t H[5];   /* accumulator, 26-bit limbs */
    uint32_t Pad[4]; /* s, little-endian words */
    uint8_t Buffer[16];
    uint32_t Guard;
    uint32_t BufferSize;
} xpoly1305;

bool tuzChaCha20(const void *key, const void *nonce, uint32_t counter, const void *input, void *output,
                 size_t size);

bool tuzPoly1305Init(xpoly1305 *state, const void *key);
bool tuzPoly1305Update(xpoly1305 *state, const void *data, size_t size);
bool tuzPoly1305Final(const xpoly1305 *state, uint8_t *tag);
bool tuzPoly1305(const void *key, const void *data, size_t size, uint8_t *tag);

bool tuzChaCha20Poly1305Encrypt(const void *key, const void *nonce, const void *aad, size_t aadSize,
                                const void *plaintext, size_t size, void *ciphertext, uint8_t *tag);
bool tuzChaCha20Poly1305Decrypt(const void *key, const void *nonce, const void *aad, size_t aadSize,
                                const void *ciphertext, size_t size, const void *tag, void *plaintext);
/* Seal writes ciphertext then the 16-byte tag; Open takes them the same way. */
bool tuzChaCha20Poly1305Seal(const void *key, const void *nonce, const void *aad, size_t aadSize,
                             const void *plaintext, size_t size, void *output, size_t capacity);
bool tuzChaCha20Poly1305Open(const void *key, const void *nonce, const void *aad, size_t aadSize,
                             const void *input, size_t inputSize, void *plaintext, size_t capacity);
/* Open for untrusted datagrams: a short input or a wrong tag answers false
 * without an error, allocation or output. */
bool tuzChaCha20Poly1305TryOpen(const void *key, const void *nonce, const void *aad, size_t aadSize,
                                const void *input, size_t inputSize, void *plaintext, size_t capacity);

/* ---- X25519, Ed25519, X448 ----
 * Fixed-size byte buffers; everything touching a private scalar or seed runs
 * in constant time. The raw X25519 and X448 functions accept any overlap and
 * return an all-zero result as success; the Shared forms refuse it
 * (XCRYPTO_ERROR_KEY_AGREEMENT) and leave the output untouched. Key pairs
 * draw from the secure random source, refuse overlapping outputs and store
 * the clamped private key.
 *
 * Ed25519 verification is strict and cofactorless: besides S >= L
 * (XCRYPTO_ERROR_SIGNATURE) it refuses, with XCRYPTO_ERROR_KEY, every public
 * key that is not canonical, is the neutral point or lies outside the
 * prime-order subgroup (all small-order keys). Some other libraries accept
 * such keys, and signatures they accept may be refused here. */

#define TUZ_X25519_PRIVATE_SIZE 32
#define TUZ_X25519_PUBLIC_SIZE 32
#define TUZ_X25519_SHARED_SIZE 32
#define TUZ_X448_PRIVATE_SIZE 56
#define TUZ_X448_PUBLIC_SIZE 56
#define TUZ_X448_SHARED_SIZE 56
#define TUZ_ED25519_SEED_SIZE 32
#define TUZ_ED25519_PUBLIC_SIZE 32
#define TUZ_ED25519_SIGNATURE_SIZE 64
#define TUZ_ED25519_PREHASH_SIZE 64 /* the caller's SHA-512 of the message */
#define TUZ_ED25519_CONTEXT_MAX_SIZE 255

#define TUZ_ED25519_GUARD 0x45443235u /* "ED25" */

/* The three RFC 8032 domains; a signature of one never verifies in another. */
typedef enum xed25519mode {
    XED25519_PURE = 0,    /* Ed25519: no context */
    XED25519_CONTEXT = 1, /* Ed25519ctx: a context of 0 to 255 bytes */
    XED25519_PREHASH = 2  /* Ed25519ph: the message is its 64-byte SHA-512 */
} xed25519mode;

/* Expanded signing key; only read by signing, so many threads may sign with
 * one record at once. */
typedef struct xed25519key {
    uint8_t Scalar[32]; /* clamped secret scalar */
    uint8_t Prefix[32]; /* second half of SHA-512(seed) */
    uint8_t Public[32]; /* encoded public key */
    uint32_t Guard;
} xed25519key;

bool tuzX25519(const void *scalar, const void *u, void *out);
bool tuzX25519Public(const void *privateKey, void *publicKey);
bool tuzX25519Shared(const void *privateKey, const void *peerPublicKey, void *shared);
bool tuzX25519KeyPair(void *privateKey, void *publicKey);

bool tuzX448(const void *scalar, const void *u, void *out);
bool tuzX448Public(const void *privateKey, void *publicKey);
bool tuzX448Shared(const void *privateKey, const void *peerPublicKey, void *shared);
bool tuzX448KeyPair(void *privateKey, void *publicKey);

/* The record is written only on success; Clear wipes it (null is a no-op). */
bool tuzEd25519KeyInit(xed25519key *key, const void *seed);
void tuzEd25519KeyClear(xed25519key *key);
bool tuzEd25519Public(const void *seed, void *publicKey);
bool tuzEd25519KeyPair(void *seed, void *publicKey);
bool tuzEd25519SignKey(const xed25519key *key, const void *message, size_t size, void *signature);
bool tuzEd25519Sign(const void *seed, const void *message, size_t size, void *signature);
bool tuzEd25519SignMode(const xed25519key *key, xed25519mode mode, const void *context, size_t contextSize,
                        const void *message, size_t size, void *signature);
bool tuzEd25519Verify(const void *publicKey, const void *message, size_t size, const void *signature);
bool tuzEd25519VerifyMode(const void *publicKey, xed25519mode mode, const void *context, size_t contextSize,
                          const void *message, size_t size, const void *signature);
/* Verification that sets no error of its own: 0 valid, 1 invalid signature,
 * 2 invalid public key, 3 invalid arguments, -1 hashing failed (its error is
 * current). */
int tuzEd25519VerifyStatus(const void *publicKey, xed25519mode mode, const void *context, size_t contextSize,
                           const void *message, size_t size, const void *signature);

/* ---- AES and AES-GCM ---- */

#define TUZ_AES_BLOCK_SIZE 16
#define TUZ_AES128_KEY_SIZE 16
#define TUZ_AES192_KEY_SIZE 24
#define TUZ_AES256_KEY_SIZE 32
#define TUZ_AES_MAX_ROUND_KEY_SIZE 240
#define TUZ_AES_GCM_TAG_MIN_SIZE 4
#define TUZ_AES_GCM_TAG_MAX_SIZE 16
#define TUZ_AES_GCM_TAG_DEFAULT_SIZE 16
#define TUZ_AES_GCM_NONCE_DEFAULT_SIZE 12
/* 2^36 - 32 bytes of text per message: 2^32 - 2 counter blocks. */
#define TUZ_AES_GCM_MAX_SIZE 68719476704ull

#define TUZ_AES_GUARD 0x41455320u     /* "AES " */
#define TUZ_AES_GCM_GUARD 0x4147434Du /* "AGCM" */

/* Backend bits: the processor features a key state was made for. A state
 * naming a feature the running process does not use is refused. */
#define TUZ_AES_BACKEND_AES 1u   /* the processor's AES instructions */
#define TUZ_AES_BACKEND_CLMUL 2u /* carry-less multiplication with SSSE3 */

/* Read-only after Init: any number of threads may use one state at once. */
typedef struct xaes {
    uint8_t RoundKey[TUZ_AES_MAX_ROUND_KEY_SIZE]; /* forward schedule, 16 x (Rounds + 1) bytes used */
    uint32_t Guard;
    uint32_t Rounds; /* 10, 12 or 14 */
    uint32_t Backend;
} xaes;

typedef struct xaesgcm {
    xaes Cipher;
    uint8_t Hash[16]; /* H = AES(K, 0^128) */
    uint32_t Guard;
    uint32_t TagSize; /* 4, 8 or 12 to 16, bound to the key */
} xaesgcm;

bool tuzAesInit(xaes *state, const void *key, size_t keySize);
void tuzAesClear(xaes *state);
/* One block; input and output may be the same block. */
bool tuzAesEncrypt(const xaes *state, const void *input, void *output);
bool tuzAesDecrypt(const xaes *state, const void *input, void *output);

bool tuzAesGcmInit(xaesgcm *state, const void *key, size_t keySize, size_t tagSize);
void tuzAesGcmClear(xaesgcm *state);
size_t tuzAesGcmTagSize(const xaesgcm *state);
/* Nonces of any size from one byte; plaintext and ciphertext may be the same
 * buffer. Decryption verifies the tag before it writes anything: on a
 * mismatch the plaintext output is untouched. */
bool tuzAesGcmEncrypt(const xaesgcm *state, const void *nonce, size_t nonceSize, const void *aad, size_t aadSize,
                      const void *plaintext, size_t size, void *ciphertext, void *tag);
bool tuzAesGcmDecrypt(const xaesgcm *state, const void *nonce, size_t nonceSize, const void *aad, size_t aadSize,
                      const void *ciphertext, size_t size, const void *tag, void *plaintext);
/* Seal writes ciphertext then the tag; Open takes them the same way. */
bool tuzAesGcmSeal(const xaesgcm *state, const void *nonce, size_t nonceSize, const void *aad, size_t aadSize,
                   const void *plaintext, size_t size, void *output, size_t capacity);
bool tuzAesGcmOpen(const xaesgcm *state, const void *nonce, size_t nonceSize, const void *aad, size_t aadSize,
                   const void *input, size_t inputSize, void *plaintext, size_t capacity);
bool tuzAesGmac(const xaesgcm *state, const void *nonce, size_t nonceSize, const void *data, size_t size,
                void *tag);
bool tuzAesGmacVerify(const xaesgcm *state, const void *nonce, size_t nonceSize, const void *data, size_t size,
                      const void *tag);

/* ---- RSA ----
 * Keys are read-only views of caller-held big-endian byte strings. The
 * private operation blinds its input, takes the CRT path when all five CRT
 * values are present (else the private exponent), re-checks the result with
 * the public key and writes its output only after that check. Nothing
 * allocates: every call works in fixed local buffers. The deepest path, an
 * 8192-bit CRT private operation with blinding and both re-checks, uses
 * 24,104 bytes of stack (x86-64, gcc -O2) and stays below
 * TUZ_RSA_STACK_SIZE, so signing runs on 32 KiB coroutine stacks.
 *
 * The status cores set no error: 0 valid, 1 invalid signature, 2 invalid
 * public key, 3 invalid arguments, and for PSS -1 when a digest failed (its
 * error is current). PSS takes SHA-1, SHA-224, SHA-256, SHA-384 or SHA-512
 * as message and MGF1 digest; MD5 and SHA-512/256 are invalid arguments. */

#define TUZ_RSA_MODULUS_MIN_SIZE 128
#define TUZ_RSA_MODULUS_MAX_SIZE 1024
#define TUZ_RSA_MAX_MODULUS_SIZE TUZ_RSA_MODULUS_MAX_SIZE
#define TUZ_RSA_PSS_SALT_ANY ((size_t)-1)
#define TUZ_RSA_STACK_SIZE 26624 /* bytes: 26 KiB */

typedef struct xrsapublickey {
    const uint8_t *Modulus;
    size_t ModulusSize;
    const uint8_t *Exponent;
    size_t ExponentSize;
} xrsapublickey;

typedef struct xrsaprivatekey {
    xrsapublickey Public;
    const uint8_t *PrivateExponent;
    size_t PrivateExponentSize;
    const uint8_t *Prime1; /* p */
    size_t Prime1Size;
    const uint8_t *Prime2; /* q */
    size_t Prime2Size;
    const uint8_t *Exponent1; /* d mod (p - 1) */
    size_t Exponent1Size;
    const uint8_t *Exponent2; /* d mod (q - 1) */
    size_t Exponent2Size;
    const uint8_t *Coefficient; /* q^-1 mod p */
    size_t CoefficientSize;
} xrsaprivatekey;

/* Input and output are ModulusSize bytes. */
bool tuzRsaPublic(const xrsapublickey *key, const void *input, size_t inputSize, void *output);
bool tuzRsaPrivate(const xrsaprivatekey *key, const void *input, size_t inputSize, void *output);

/* Signatures are ModulusSize bytes; the digest is the selector's size. */
bool tuzRsaPkcs1Sign(const xrsaprivatekey *key, xcryptohash hash, const void *digest, void *signature);
bool tuzRsaPkcs1Verify(const xrsapublickey *key, xcryptohash hash, const void *digest, const void *signature,
                       size_t signatureSize);
int tuzRsaPkcs1VerifyStatus(const xrsapublickey *key, xcryptohash hash, const void *digest, const void *signature,
                            size_t signatureSize);

/* tuzRsaPssSign draws a salt as long as the digest. */
bool tuzRsaPssSignSalt(const xrsaprivatekey *key, xcryptohash hash, xcryptohash mgf1Hash, const void *salt,
                       size_t saltSize, const void *digest, void *signature);
bool tuzRsaPssSign(const xrsaprivatekey *key, xcryptohash hash, xcryptohash mgf1Hash, const void *digest,
                   void *signature);
/* saltSize is the exact salt length or TUZ_RSA_PSS_SALT_ANY. */
bool tuzRsaPssVerify(const xrsapublickey *key, xcryptohash hash, xcryptohash mgf1Hash, size_t saltSize,
                     const void *digest, const void *signature, size_t signatureSize);
int tuzRsaPssVerifyStatus(const xrsapublickey *key, xcryptohash hash, xcryptohash mgf1Hash, size_t saltSize,
                          const void *digest, const void *signature, size_t signatureSize);

/* ---- P-256, P-384, ECDSA ----
 * Private scalars are big-endian of the field length and must lie in
 * [1, n - 1]; points are uncompressed SEC 1 (0x04 || X || Y) and are
 * validated on every use. Everything touching a private scalar runs in
 * constant time. ECDSA signs deterministically (RFC 6979, the HMAC-DRBG over
 * the digest's own hash: SHA-256, SHA-384 or SHA-512) with low S, and
 * verifies digests of any size (cut or zero-padded to the scalar length) and
 * either S. DER signatures are accepted only in canonical form. Failing
 * calls leave their outputs untouched, except the size of a DER encoding
 * that did not fit. */

#define TUZ_P256_PRIVATE_SIZE 32
#define TUZ_P256_PUBLIC_SIZE 65
#define TUZ_P256_SHARED_SIZE 32
#define TUZ_P384_PRIVATE_SIZE 48
#define TUZ_P384_PUBLIC_SIZE 97
#define TUZ_P384_SHARED_SIZE 48
#define TUZ_ECDSA_P256_SIGNATURE_SIZE 64 /* r || s */
#define TUZ_ECDSA_P384_SIGNATURE_SIZE 96
#define TUZ_ECDSA_P256_DER_MAX_SIZE 72
#define TUZ_ECDSA_P384_DER_MAX_SIZE 104

/* A curve's constant descriptor, for the status cores. */
typedef struct xeccurve xeccurve;
const xeccurve *tuzEcCurveP256(void);
const xeccurve *tuzEcCurveP384(void);

/* Valid answers false without an error for an invalid point. Multiply and
 * Add accept any overlap of their buffers. */
bool tuzP256Valid(const void *publicKey);
bool tuzP256Multiply(const void *scalar, const void *point, void *output);
bool tuzP256Add(const void *left, const void *right, void *output);
bool tuzP256Public(const void *privateKey, void *publicKey);
bool tuzP256Shared(const void *privateKey, const void *peerPublicKey, void *shared);
bool tuzP256KeyPair(void *privateKey, void *publicKey);

bool tuzP384Valid(const void *publicKey);
bool tuzP384Multiply(const void *scalar, const void *point, void *output);
bool tuzP384Add(const void *left, const void *right, void *output);
bool tuzP384Public(const void *privateKey, void *publicKey);
bool tuzP384Shared(const void *privateKey, const void *peerPublicKey, void *shared);
bool tuzP384KeyPair(void *privateKey, void *publicKey);

/* The digest is the selector's size; signatures are raw r || s. */
bool tuzEcdsaP256Sign(xcryptohash hash, const void *digest, const void *privateKey, void *signature);
bool tuzEcdsaP384Sign(xcryptohash hash, const void *digest, const void *privateKey, void *signature);
/* A null DER output with capacity 0 only reports the size. */
bool tuzEcdsaP256SignDer(xcryptohash hash, const void *digest, const void *privateKey, void *der, size_t capacity,
                         size_t *size);
bool tuzEcdsaP384SignDer(xcryptohash hash, const void *digest, const void *privateKey, void *der, size_t capacity,
                         size_t *size);
bool tuzEcdsaP256Verify(const void *digest, size_t digestSize, const void *signature, const void *publicKey);
bool tuzEcdsaP384Verify(const void *digest, size_t digestSize, const void *signature, const void *publicKey);
bool tuzEcdsaP256VerifyDer(const void *digest, size_t digestSize, const void *der, size_t derSize,
                           const void *publicKey);
bool tuzEcdsaP384VerifyDer(const void *digest, size_t digestSize, const void *der, size_t derSize,
                           const void *publicKey);

/* scalarSize is 1 to 66; a null DER output with capacity 0 only reports
 * the size. */
bool tuzEcdsaDerEncode(const void *raw, size_t scalarSize, void *der, size_t capacity, size_t *size);
bool tuzEcdsaDerDecode(const void *der, size_t derSize, void *raw, size_t scalarSize);

/* No error of their own: 0 valid, 1 invalid signature, undecodable DER or
 * invalid public key, 3 invalid arguments (a null curve, or sizes that are
 * not the curve's). */
int tuzEcdsaVerifyRawStatus(const xeccurve *curve, const void *digest, size_t digestSize, const void *signature,
                            const void *publicKey, size_t scalarSize, size_t pointSize);
int tuzEcdsaVerifyDerStatus(const xeccurve *curve, const void *digest, size_t digestSize, const void *der,
                            size_t derSize, const void *publicKey, size_t scalarSize, size_t pointSize);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_CRYPTO */

#endif
