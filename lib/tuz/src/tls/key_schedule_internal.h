/* The TLS key schedule: the running transcript hash, the TLS 1.3
 * derivations of RFC 8446 section 7 (HKDF-Extract, Expand-Label,
 * Derive-Secret, the handshake and application schedules, the resumption
 * binder, Finished MACs, traffic key updates and the KeyUpdate planners) and
 * the TLS 1.2 PRF with the extended master secret. Pure functions over
 * caller buffers: no allocation, every temporary secret wiped, every output
 * written only when the whole derivation worked (a failed KeyUpdate plan is
 * wiped instead). Hash selectors are the crypto ones, and only
 * XCRYPTO_HASH_SHA256 and XCRYPTO_HASH_SHA384 are accepted. */
#ifndef TUZ_TLS_KEY_SCHEDULE_INTERNAL_H
#define TUZ_TLS_KEY_SCHEDULE_INTERNAL_H

#include <tuz/crypto.h>
#include <tuz/tls_codec.h>

#include "tls/record_protection_internal.h"

namespace tuz::tls {

inline constexpr size_t kMaxHashSize = 48;
inline constexpr size_t kTls12MasterSecretSize = 48;
inline constexpr size_t kTls12VerifyDataSize = 12;
inline constexpr size_t kKeyUpdateMessageSize = 5;

/* A label or other literal as a view, without its terminator. */
template <size_t N>
constexpr xstrview labelView(const char (&text)[N])
{
    return xstrview{text, N - 1};
}

/* The crypto selector of a suite's xtlshash value (1 -> SHA-256, 2 ->
 * SHA-384), 0 for anything else. */
uint32_t scheduleHash(uint32_t suiteHash);
/* 32, 48, or 0 for a selector the schedule does not accept. */
size_t scheduleHashSize(uint32_t selector);

/* A running handshake hash; reading it never ends it. All zero is "not
 * initialised". */
struct Transcript {
    uint32_t Hash; /* crypto selector */
    bool Initialized;
    union {
        xsha256 Sha256;
        xsha384 Sha384;
    } State;
};

bool transcriptInit(Transcript *transcript, uint32_t selector);
/* Appends whole handshake messages, headers included. */
bool transcriptUpdate(Transcript *transcript, xbytesview bytes);
/* `size` must be the hash size; the output must not overlap the record. */
bool transcriptDigest(const Transcript *transcript, uint8_t *output, size_t size);
/* After a HelloRetryRequest: the transcript becomes message_hash (254, 0,
 * 0, hash size) followed by its current hash; unchanged on failure. */
bool transcriptRetry(Transcript *transcript);
/* Wipes the record; null is ignored. */
void transcriptWipe(Transcript *transcript);

/* HKDF-Extract; an empty salt is the zero salt; `size` is the hash size. */
bool tls13Extract(uint32_t selector, xbytesview salt, xbytesview ikm, uint8_t *output, size_t size);
/* HKDF-Expand-Label: label 1..249 bytes (without "tls13 "), context under
 * 256 bytes, output at most 255 hash blocks. */
bool tls13ExpandLabel(uint32_t selector, xbytesview secret, xstrview label, xbytesview context, uint8_t *output,
                      size_t size);
bool tls13DeriveSecret(uint32_t selector, xbytesview secret, xstrview label, xbytesview transcriptHash,
                       uint8_t *output, size_t size);
bool tls13EmptyHash(uint32_t selector, uint8_t *output, size_t size);
/* HMAC(Finished key, transcript hash); every size is the hash size. Compare
 * a received value with tuzConstTimeEqual. */
bool tls13FinishedMac(uint32_t selector, xbytesview finishedKey, xbytesview transcriptHash, uint8_t *output,
                      size_t size);
/* The record key of a TLS 1.3 suite from a traffic secret. */
bool tls13RecordKeyDerive(xtlscipher cipher, xbytesview secret, RecordKey *key);

/* An empty PSK stands for the zero PSK; all outputs are `size` bytes. */
bool tls13HandshakeSchedule(uint32_t selector, xbytesview psk, xbytesview shared, xbytesview transcriptHash,
                            uint8_t *handshakeSecret, uint8_t *clientSecret, uint8_t *serverSecret, size_t size);
bool tls13ApplicationSchedule(uint32_t selector, xbytesview handshakeSecret, xbytesview transcriptHash,
                              uint8_t *masterSecret, uint8_t *clientSecret, uint8_t *serverSecret, size_t size);
/* The binder over a copy of `running` (null: a fresh transcript) fed the
 * ClientHello up to its binders list; `running` is never changed. */
bool tls13ResumptionBinder(uint32_t selector, xbytesview psk, const Transcript *running, xbytesview prefix,
                           uint8_t *output, size_t size);

/* KeyUpdate: the next traffic secret of a direction and its record key. */
bool tls13TrafficUpdate(xtlscipher cipher, xbytesview current, uint8_t *next, size_t size, RecordKey *key,
                        cstr operation);

/* What a KeyUpdate changes: the new keys and secrets, and the KeyUpdate
 * message to send (MessageSize 5) or none (0). Wiped on failure. */
struct KeyUpdatePlan {
    RecordKey ReadKey;
    RecordKey WriteKey;
    uint8_t ReadSecret[kMaxHashSize];
    uint8_t WriteSecret[kMaxHashSize];
    uint8_t Message[kKeyUpdateMessageSize];
    uint8_t MessageSize;
};

/* A received KeyUpdate with `request` 0 or 1: the next read key, and with 1
 * also the next write key and an answering KeyUpdate (not requested). */
bool tls13KeyUpdateReceive(xtlscipher cipher, xbytesview readSecret, xbytesview writeSecret, uint32_t request,
                           KeyUpdatePlan *plan, cstr operation);
/* A KeyUpdate of our own with `request` 0 or 1: the next write key and the
 * message. */
bool tls13KeyUpdateSend(xtlscipher cipher, xbytesview writeSecret, uint32_t request, KeyUpdatePlan *plan,
                        cstr operation);

/* TLS 1.2 key material (wiped when dropped). */
struct Tls12KeyMaterial {
    uint8_t MasterSecret[kTls12MasterSecretSize];
    uint8_t ClientWriteKey[32];
    uint8_t ServerWriteKey[32];
    uint8_t ClientWriteIv[12]; /* AES-GCM: the 4-byte implicit part */
    uint8_t ServerWriteIv[12];
    uint8_t KeySize;
    uint8_t IvSize;
};

/* P_hash of RFC 5246 over label then seed; no argument checks. */
bool tls12PHash(uint32_t selector, xbytesview secret, xstrview label, xbytesview seed, uint8_t *output,
                size_t size);
/* The checked PRF: a non-empty label, size below 65536, no overlap. */
bool tls12Prf(uint32_t selector, xbytesview secret, xstrview label, xbytesview seed, uint8_t *output,
              size_t size);
/* Extended master secret from the session hash, then the key block in the
 * order client key, server key, client IV, server IV. */
bool tls12KeyMaterial(xtlscipher cipher, xbytesview preMasterSecret, xbytesview sessionHash,
                      xbytesview clientRandom, xbytesview serverRandom, Tls12KeyMaterial *material);
/* The 12-byte verify data of a Finished message. */
bool tls12Finished(uint32_t selector, xbytesview masterSecret, bool server, xbytesview transcriptHash,
                   uint8_t *output, size_t size);

}  // namespace tuz::tls

#endif
