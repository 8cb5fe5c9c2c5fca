/* What both roles of a TLS 1.2 handshake share: the wire sizes of its fixed
 * pieces, the downgrade value, the record keys of the extended master
 * secret, and the Finished exchange (verify data in constant time, the
 * ChangeCipherSpec record followed by the sealed Finished as one block). */
#ifndef TUZ_TLS_TLS12_INTERNAL_H
#define TUZ_TLS_TLS12_INTERNAL_H

#include <tuz/tls.h>

#include "tls/key_schedule_internal.h"
#include "tls/record_protection_internal.h"

namespace tuz::tls {

inline constexpr size_t kTls12RandomSize = 32;
inline constexpr size_t kTls12PrivateKeyMax = 56;
inline constexpr size_t kTls12PublicKeyMax = 97;
/* Header and 12 bytes of verify data. */
inline constexpr size_t kTls12FinishedMessageSize = 16;
/* The plaintext ChangeCipherSpec record 14 03 03 00 01 01. */
inline constexpr size_t kTls12ChangeCipherSpecRecordSize = 6;
/* The last 8 bytes of a TLS 1.3-capable server's random when it answers
 * TLS 1.2. */
inline constexpr uint8_t kTls12DowngradeValue[8] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01};

/* The extended master secret over `sessionHash` (the transcript through
 * the ClientKeyExchange) and both directions' keys as `role` uses them.
 * Outputs are written only on success; temporaries are wiped. */
bool tls12RecordKeys(xtlscipher cipher, xbytesview preMasterSecret, xbytesview sessionHash, xbytesview clientRandom,
                     xbytesview serverRandom, xtlsrole role, RecordKey *readKey, RecordKey *writeKey,
                     uint8_t *masterSecret);

/* The Finished `sender` must send, checked against the transcript hash in
 * constant time: PROTOCOL/VERIFY "TLS 1.2 client Finished verification
 * failed" (or server) otherwise. */
bool tls12FinishedCheck(const Transcript *transcript, xbytesview masterSecret, xtlsrole sender,
                        const xtlshandshake *message);
/* The 16-byte Finished message of `sender` over the transcript. */
bool tls12FinishedMessage(const Transcript *transcript, xbytesview masterSecret, xtlsrole sender, uint8_t *message);
/* Size of the ChangeCipherSpec record and the Finished sealed under `key`;
 * 0 when the key is not ready. */
size_t tls12FinishedBlockSize(const RecordKey *key);
/* Writes that block; `written` must come out as the computed size. */
bool tls12FinishedBlock(RecordKey *key, const uint8_t *message, uint8_t *output, size_t capacity, size_t *written);

}  // namespace tuz::tls

#endif
