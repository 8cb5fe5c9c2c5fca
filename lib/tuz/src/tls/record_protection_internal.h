/* One direction's record protection for TLS 1.3 and the AEAD suites of TLS
 * 1.2: the record key (the suite's AEAD state, static IV and 64-bit sequence
 * number) and the operations that seal a record into, or open a record in,
 * the caller's buffer. Nothing here allocates; nonces and additional data
 * are wiped after use, and no failed seal or open consumes a sequence
 * number.
 *
 * Usage bounds: a TLS 1.3 AES-GCM key seals at most 2^24 records (the
 * session sends a KeyUpdate one record earlier, see recordKeyUpdateDue);
 * every other write key, TLS 1.2 AES-GCM included, is bounded only by its
 * 64-bit sequence number, since TLS 1.2 has no way to rotate. Opening is
 * never refused for a record count: a peer that does not rotate is its own
 * business, only the sequence number itself must not wrap. */
#ifndef TUZ_TLS_RECORD_PROTECTION_INTERNAL_H
#define TUZ_TLS_RECORD_PROTECTION_INTERNAL_H

#include <tuz/crypto.h>
#include <tuz/tls_codec.h>

namespace tuz::tls {

inline constexpr size_t kRecordPlaintextLimit = 16384;
inline constexpr size_t kTls13InnerPlaintextLimit = 16385;
inline constexpr size_t kTls13ProtectedLimit = 16640;
inline constexpr size_t kTls12ProtectedLimit = 18432;
inline constexpr uint64_t kAesGcmRecordLimit = (uint64_t)1 << 24;
inline constexpr size_t kRecordNonceSize = 12;

/* The record key (xtlsrecordkey), a plain value in caller storage; all zero
 * is "not ready". */
struct RecordKey {
    xtlsversion Version; /* 0x0304 or 0x0303 */
    xtlscipher Cipher;
    uint32_t Aead;        /* xtlsaead: 1 AES-GCM, 2 ChaCha20-Poly1305 */
    uint8_t Iv[12];       /* TLS 1.2 AES-GCM: the 4-byte salt first */
    uint64_t Sequence;    /* number of the next record */
    uint8_t IvSize;
    uint8_t ExplicitNonceSize; /* 8 for the TLS 1.2 AES-GCM suites only */
    uint8_t TagSize;
    bool Ready;
    xaesgcm AesGcm;
    uint8_t ChaChaKey[32];
};

/* The suite's row exists, names `version` and has an AEAD this layer runs. */
bool recordCipherUsable(xtlsversion version, xtlscipher cipher);

/* Builds a key ("initialize-record-key"); `key` is touched only on success. */
bool recordKeyInit(RecordKey *key, xtlsversion version, xtlscipher cipher, xbytesview keyBytes,
                   xbytesview ivBytes);
/* Wipes the cipher state and zeroes the record; null is ignored. */
void recordKeyClear(RecordKey *key);

/* Records a key may seal: 2^24 for TLS 1.3 AES-GCM keys, 2^64 - 1 for every
 * other key; 0 for a null key. */
uint64_t recordKeyLimit(const RecordKey *key);
/* Sealing refuses: null, not ready, or the sequence reached the limit. */
bool recordKeyExhausted(const RecordKey *key);
/* The KeyUpdate trigger the session reads before sealing application data:
 * a ready TLS 1.3 key whose sequence reached its limit minus one. */
bool recordKeyUpdateDue(const RecordKey *key);

/* Exact wire size of the protected record, or 0 when the key is not ready,
 * the plaintext exceeds 16384 bytes or the padding does not fit the version
 * (TLS 1.2 accepts none). */
size_t recordProtectedSize(const RecordKey *key, size_t plaintextSize, size_t padding);

/* Seals one record ("seal-record"): `plaintext` may lie anywhere in
 * `output`, it is moved into place; `written` is 0 on failure. */
bool recordSeal(RecordKey *key, uint32_t contentType, xbytesview plaintext, size_t padding, uint8_t *output,
                size_t capacity, size_t *written);
/* Opens one parsed record ("open-record") into `output`, which may be the
 * record's payload itself (in place). TLS 1.3 padding and the inner type
 * byte are stripped; `size` is 0 on failure. */
bool recordOpen(RecordKey *key, const xtlsrecord *record, uint8_t *output, size_t capacity,
                uint32_t *contentType, size_t *size);

/* The per-record nonce: IV XOR the big-endian sequence in its last 8 bytes. */
void recordNonce(uint8_t *output, const uint8_t *iv, uint64_t sequence);
/* The AEAD of the key over a 12-byte nonce; `input` and `output` may be the
 * same buffer (tags "seal-record" and "open-record"). */
bool recordAeadSeal(const RecordKey *key, const uint8_t *nonce, const uint8_t *aad, size_t aadSize,
                    const uint8_t *input, size_t size, uint8_t *output, size_t capacity);
bool recordAeadOpen(const RecordKey *key, const uint8_t *nonce, const uint8_t *aad, size_t aadSize,
                    const uint8_t *input, size_t size, uint8_t *output, size_t capacity);

/* Record content types 20 to 23. */
bool recordTypeValid(uint32_t type);

}  // namespace tuz::tls

#endif
