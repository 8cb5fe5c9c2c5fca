/* Record protection: the record key built from a suite's row, and seal and
 * open of one record in the caller's buffer, TLS 1.3 (RFC 8446 section 5.2,
 * the header as additional data, inner type and zero padding) and the TLS
 * 1.2 AEAD suites (13-byte additional data; AES-GCM carries its sequence
 * number as the explicit nonce, RFC 5288; ChaCha20-Poly1305 XORs it into
 * the IV, RFC 7905). The sequence number advances only after success. */
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/tls.h>

#include "core/bytes.h"
#include "crypto/crypto_internal.h"
#include "tls/error_internal.h"
#include "tls/record_internal.h"
#include "tls/record_protection_internal.h"

namespace tuz::tls {

namespace {

using tuz::core::storeBe16;
using tuz::core::storeBe64;
using tuz::crypto::Wipe;

// Seals and opens single TLS records with a key that recordKeyInit fills in from the cipher
// suite's table row. recordSeal and recordOpen check arguments, key state, type and sizes first,
// then derive nonce and additional data and pass them to recordAeadSeal or recordAeadOpen, which
// pick the cipher by key->Aead. The RecordKey is the shared state: both directions read and
// advance its Sequence, so sender and receiver each need a key object that has counted the same
// records. recordKeyLimit, recordKeyExhausted and recordKeyUpdateDue judge that count; sealing
// stops at the limit, while opening stops just before the number would wrap.
constexpr size_t kTls12AadSize = 13;
// Bytes of key->Iv that begin a TLS 1.2 AES-GCM nonce; the 8-byte explicit part fills the rest, 4
// + 8 = 12.
constexpr size_t kTls12SaltSize = 4;
// Tested in addition to the row's key size, because recordKeyInit copies exactly this many bytes
// into ChaChaKey.
constexpr size_t kChaChaKeySize = 32;

bool ioError(cstr operation, cstr message) { return argumentError(operation, message); }

bool notReady(cstr operation)
{
    return raise(XERR_STATE, XTLS_ERROR_STATE, operation, "TLS record key is not initialized");
}

bool exhausted(cstr operation)
{
    return raise(XERR_RANGE, XTLS_ERROR_LIMIT, operation, "TLS record key usage limit is exhausted");
}

// Relies on the wire values being contiguous: alert 21, handshake 22, application data 23.
// change_cipher_spec (20) and the padding value 0 fall outside, so neither can be sealed or
// accepted as a protected type.
bool contentTypeProtected(uint32_t type)
{
    return type >= XTLS_RECORD_ALERT && type <= XTLS_RECORD_APPLICATION_DATA;
}

bool tls13(const RecordKey *key) { return key->Version == XTLS_VERSION_1_3; }

/* The 13-byte TLS 1.2 additional data. */
void tls12Aad(uint8_t *aad, uint64_t sequence, uint32_t type, size_t plaintextSize)
{
    // Layout: sequence in bytes 0-7, type in 8, version 3,3 in 9-10, length in 11-12. Sequence 1
    // with 5 bytes of application data ends in 01 17 03 03 00 05.
    storeBe64(aad, sequence);
    aad[8] = (uint8_t)type;
    aad[9] = 3;
    aad[10] = 3;
    // The length is that of the plaintext, without explicit nonce or tag. The cast loses nothing
    // because both callers have already bounded it by kRecordPlaintextLimit.
    storeBe16(aad + 11, (uint16_t)plaintextSize);
}

/* The TLS 1.2 nonce: salt and explicit sequence for AES-GCM, else the
 * XOR construction. */
void tls12Nonce(const RecordKey *key, uint8_t *nonce, uint64_t explicitNonce)
{
    // Used for sealing, where the explicit part is the sequence number itself. recordOpen takes
    // that part from the received bytes instead.
    if (key->ExplicitNonceSize) {
        std::memcpy(nonce, key->Iv, kTls12SaltSize);
        storeBe64(nonce + kTls12SaltSize, explicitNonce);
    } else {
        recordNonce(nonce, key->Iv, explicitNonce);
    }
}

// payloadSize counts everything after the header, so explicit nonce and tag are included. For TLS
// 1.3 these five bytes are also the additional data, and both ends must produce them identically.
void header(uint8_t *out, uint32_t type, size_t payloadSize)
{
    out[0] = (uint8_t)type;
    out[1] = 3;
    out[2] = 3;
    storeBe16(out + 3, (uint16_t)payloadSize);
}

}  // namespace

// Wider than contentTypeProtected by one value, change_cipher_spec: 20 to 23 pass, 19 and 24 fail.
bool recordTypeValid(uint32_t type)
{
    return type >= XTLS_RECORD_CHANGE_CIPHER_SPEC && type <= XTLS_RECORD_APPLICATION_DATA;
}

// A suite is tied to the single version in its row, so a TLS 1.3 suite is refused for TLS 1.2 and
// the reverse. The AEAD test keeps out rows that recordAeadSeal and recordAeadOpen could not
// dispatch.
bool recordCipherUsable(xtlsversion version, xtlscipher cipher)
{
    const xtlscipherinfo *row = tuzTlsCipherInfo(cipher);
    return row && row->Version == version &&
           (row->Aead == XTLS_AEAD_AES_GCM || row->Aead == XTLS_AEAD_CHACHA20_POLY1305);
}

// Builds the key in a local and touches *key only after the last step that can fail, so a refused
// call leaves the previous contents as they were. Sequence starts at 0 because the local is
// zero-initialized.
bool recordKeyInit(RecordKey *key, xtlsversion version, xtlscipher cipher, xbytesview keyBytes,
                   xbytesview ivBytes)
{
    static const cstr op = "initialize-record-key";
    if (!key || !keyBytes.Data || !ivBytes.Data)
        return argumentError(op, "TLS record key input is invalid");
    if (!recordCipherUsable(version, cipher))
        return raise(XERR_UNSUPPORTED, XTLS_ERROR_CIPHER, op, "TLS version and cipher suite are not supported together");
    // Cannot be null here: recordCipherUsable has just found the row for the same cipher.
    const xtlscipherinfo *row = tuzTlsCipherInfo(cipher);
    // The comparison with sizeof key->Iv protects the memcpy below even if a table row asked for
    // more than the array holds. An IV shorter than the array leaves the remaining bytes zero.
    if (keyBytes.Size != row->KeySize || ivBytes.Size != row->IvSize || ivBytes.Size > sizeof key->Iv ||
        (row->Aead == XTLS_AEAD_CHACHA20_POLY1305 && keyBytes.Size != kChaChaKeySize))
        return raise(XERR_VALUE, XTLS_ERROR_CIPHER, op, "TLS record key or IV has the wrong size");
    RecordKey built = {};
    // Declared right after the local, so the key material is covered on the early return as well
    // as at the end.
    Wipe wipe(built);
    built.Version = version;
    built.Cipher = cipher;
    built.Aead = row->Aead;
    std::memcpy(built.Iv, ivBytes.Data, ivBytes.Size);
    built.IvSize = row->IvSize;
    built.ExplicitNonceSize = row->ExplicitNonceSize;
    built.TagSize = row->TagSize;
    if (row->Aead == XTLS_AEAD_AES_GCM) {
        if (!tuzAesGcmInit(&built.AesGcm, keyBytes.Data, keyBytes.Size, 16)) {
            // The backend's pending error is taken first so that raiseCause can attach it. It
            // still belongs to this function afterwards and has to be freed here.
            xerror *cause = tuzTakeError();
            raiseCause(XERR_INTERNAL, XTLS_ERROR_CIPHER, op, "TLS record cipher key initialization failed", kNoOffset,
                       cause);
            tuzErrorFree(cause);
            return false;
        }
    } else {
        std::memcpy(built.ChaChaKey, keyBytes.Data, kChaChaKeySize);
    }
    built.Ready = true;
    // Struct assignment need not copy padding bytes, so the old key is zeroed before the new one
    // is stored over it.
    tuzSecureZero(key, sizeof *key);
    *key = built;
    return true;
}

// The AES-GCM state has to be cleared before the zeroing, which erases the Ready and Aead fields
// that select it. A second call on the same key finds Ready false and just zeroes again.
void recordKeyClear(RecordKey *key)
{
    if (!key)
        return;
    if (key->Ready && key->Aead == XTLS_AEAD_AES_GCM)
        tuzAesGcmClear(&key->AesGcm);
    tuzSecureZero(key, sizeof *key);
}

// The limit is a count of records, compared with the next sequence number. A null key gets 0,
// meaning that nothing may be sealed.
uint64_t recordKeyLimit(const RecordKey *key)
{
    if (!key)
        return 0;
    // AES-GCM's 2^24 bound is RFC 8446's KeyUpdate point for TLS 1.3
    // writers; TLS 1.2 cannot rotate, so there only the 64-bit sequence
    // bounds a key.
    if (key->Version == XTLS_VERSION_1_3 && key->Aead == XTLS_AEAD_AES_GCM)
        return kAesGcmRecordLimit;
    // Stopping at this value leaves the number 2^64 - 1 unused, so the increment in recordSeal
    // cannot wrap to 0.
    return UINT64_MAX;
}

// Sequence is the number the next record will take, hence the >=. With a limit of 2^24 the last
// record sealed carries 16777215, and the key is exhausted once Sequence reads 16777216.
bool recordKeyExhausted(const RecordKey *key)
{
    return !key || !key->Ready || key->Sequence >= recordKeyLimit(key);
}

// Turns true one record before exhaustion, while recordSeal still accepts one more record under
// this key, enough to carry the KeyUpdate itself. TLS 1.2 keys never report true because that
// version has no such message.
bool recordKeyUpdateDue(const RecordKey *key)
{
    return key && key->Ready && tls13(key) && key->Sequence >= recordKeyLimit(key) - 1;
}

// Returns the full record size, or 0 if no such record can be built; a real result is never 0
// since the header is counted. With a 16-byte tag, 5 bytes of content and 3 of padding give 5 + 5
// + 1 + 3 + 16 = 30 for TLS 1.3.
size_t recordProtectedSize(const RecordKey *key, size_t plaintextSize, size_t padding)
{
    if (!key || !key->Ready || plaintextSize > kRecordPlaintextLimit)
        return 0;
    if (tls13(key)) {
        // padding is tested alone first, so that a huge value cannot wrap the sum in the second
        // test and slip under the limit.
        if (padding > kTls13InnerPlaintextLimit || plaintextSize + padding + 1 > kTls13InnerPlaintextLimit)
            return 0;
        return kRecordHeaderSize + plaintextSize + 1 + padding + key->TagSize;
    }
    // The TLS 1.2 AEAD record has no place for padding, so a request for it is refused rather than
    // ignored.
    if (padding)
        return 0;
    return kRecordHeaderSize + key->ExplicitNonceSize + plaintextSize + key->TagSize;
}

void recordNonce(uint8_t *output, const uint8_t *iv, uint64_t sequence)
{
    // The sequence is left-padded with zeros to the nonce length, so the first four IV bytes pass
    // through unchanged. Sequence 1 flips just the lowest bit of the last byte.
    uint8_t padded[kRecordNonceSize] = {};
    storeBe64(padded + 4, sequence);
    for (size_t i = 0; i < kRecordNonceSize; ++i)
        output[i] = iv[i] ^ padded[i];
    tuzSecureZero(padded, sizeof padded);
}

// Expects a key already checked for null and Ready. recordSeal passes the same pointer as input
// and output, and capacity must leave room for the tag behind the ciphertext.
bool recordAeadSeal(const RecordKey *key, const uint8_t *nonce, const uint8_t *aad, size_t aadSize,
                    const uint8_t *input, size_t size, uint8_t *output, size_t capacity)
{
    static const cstr op = "seal-record";
    bool ok;
    if (key->Aead == XTLS_AEAD_AES_GCM)
        ok = tuzAesGcmSeal(&key->AesGcm, nonce, kRecordNonceSize, aad, aadSize, input, size, output, capacity);
    else if (key->Aead == XTLS_AEAD_CHACHA20_POLY1305)
        ok = tuzChaCha20Poly1305Seal(key->ChaChaKey, nonce, aad, aadSize, input, size, output, capacity);
    else
        return raise(XERR_UNSUPPORTED, XTLS_ERROR_CIPHER, op, "TLS record cipher backend is not enabled");
    if (ok)
        return true;
    xerror *cause = tuzTakeError();
    raiseCause(XERR_INTERNAL, XTLS_ERROR_CIPHER, op, "TLS record encryption failed", kNoOffset, cause);
    tuzErrorFree(cause);
    return false;
}

bool recordAeadOpen(const RecordKey *key, const uint8_t *nonce, const uint8_t *aad, size_t aadSize,
                    const uint8_t *input, size_t size, uint8_t *output, size_t capacity)
{
    static const cstr op = "open-record";
    bool ok;
    if (key->Aead == XTLS_AEAD_AES_GCM)
        ok = tuzAesGcmOpen(&key->AesGcm, nonce, kRecordNonceSize, aad, aadSize, input, size, output, capacity);
    else if (key->Aead == XTLS_AEAD_CHACHA20_POLY1305)
        ok = tuzChaCha20Poly1305Open(key->ChaChaKey, nonce, aad, aadSize, input, size, output, capacity);
    else
        return raise(XERR_UNSUPPORTED, XTLS_ERROR_CIPHER, op, "TLS record cipher backend is not enabled");
    // Whatever made the backend refuse the record, the caller gets this one message.
    return ok || keyScheduleError(XTLS_ERROR_CIPHER, op, "TLS record authentication failed");
}

// The plaintext may overlap output, since it is moved into place before any other byte there is
// written. On success *written is the whole record, header included; on each failure it is 0,
// though output may already have been changed.
bool recordSeal(RecordKey *key, uint32_t contentType, xbytesview plaintext, size_t padding, uint8_t *output,
                size_t capacity, size_t *written)
{
    static const cstr op = "seal-record";
    if (written)
        *written = 0;
    if (!written || !key || !output || !tuzBytesViewValid(plaintext))
        return ioError(op, "TLS protected record input or output is invalid");
    if (!key->Ready)
        return notReady(op);
    if (!contentTypeProtected(contentType))
        return raise(XERR_VALUE, XTLS_ERROR_RECORD_TYPE, op, "TLS protected record type is invalid");
    if (recordKeyExhausted(key))
        return exhausted(op);
    // Ready was checked above, so 0 can mean only that content or padding is too large, or that
    // padding was asked for in TLS 1.2.
    size_t total = recordProtectedSize(key, plaintext.Size, padding);
    if (!total)
        return raise(XERR_RANGE, XTLS_ERROR_RECORD_SIZE, op, "TLS protected record exceeds its version limit");
    if (capacity < total)
        return raise(XERR_RANGE, XTLS_ERROR_RECORD_BUFFER, op, "TLS protected record output buffer is too small");
    // aad is sized for TLS 1.2; TLS 1.3 uses its first five bytes.
    uint8_t nonce[kRecordNonceSize], aad[kTls12AadSize];
    Wipe wipeNonce(nonce);
    Wipe wipeAad(aad);
    size_t payloadSize = total - kRecordHeaderSize;
    if (tls13(key)) {
        // Inner plaintext: content, type byte, zero padding; the outer
        // header is the additional data.
        uint8_t *inner = output + kRecordHeaderSize;
        size_t innerSize = plaintext.Size + 1 + padding;
        // A view of size 0 may hold a null pointer, which memmove must not be given even for zero
        // bytes.
        if (plaintext.Size)
            std::memmove(inner, plaintext.Data, plaintext.Size);
        // The real type travels encrypted behind the content, while the outer header always says
        // application data. "hi" as handshake with padding 2 becomes 68 69 16 00 00.
        inner[plaintext.Size] = (uint8_t)contentType;
        std::memset(inner + plaintext.Size + 1, 0, padding);
        // The header must state the final length, tag included, before encryption, because the
        // receiver authenticates the length it reads from the wire. For that example and a 16-byte
        // tag it is 21.
        header(aad, XTLS_RECORD_APPLICATION_DATA, payloadSize);
        recordNonce(nonce, key->Iv, key->Sequence);
        if (!recordAeadSeal(key, nonce, aad, kRecordHeaderSize, inner, innerSize, inner,
                            capacity - kRecordHeaderSize))
            return false;
        std::memcpy(output, aad, kRecordHeaderSize);
    } else {
        // Leaves a gap for the explicit nonce, which is empty for ChaCha20-Poly1305.
        uint8_t *body = output + kRecordHeaderSize + key->ExplicitNonceSize;
        if (plaintext.Size)
            std::memmove(body, plaintext.Data, plaintext.Size);
        tls12Aad(aad, key->Sequence, contentType, plaintext.Size);
        tls12Nonce(key, nonce, key->Sequence);
        if (!recordAeadSeal(key, nonce, aad, sizeof aad, body, plaintext.Size, body,
                            capacity - kRecordHeaderSize - key->ExplicitNonceSize))
            return false;
        header(output, contentType, payloadSize);
        // Sends the number that formed the nonce, so the peer can rebuild it. Writing it after the
        // memmove keeps an overlapping plaintext intact.
        if (key->ExplicitNonceSize)
            storeBe64(output + kRecordHeaderSize, key->Sequence);
    }
    // Each successful seal has to pass here: a second record under the same number would repeat a
    // nonce for this key.
    ++key->Sequence;
    *written = total;
    return true;
}

// Takes a record whose header is already parsed, and may decrypt into the payload's own buffer.
// *contentType is set only on success. For TLS 1.3, output needs room for content, type byte and
// padding, which is more than the *size reported.
bool recordOpen(RecordKey *key, const xtlsrecord *record, uint8_t *output, size_t capacity,
                uint32_t *contentType, size_t *size)
{
    static const cstr op = "open-record";
    if (size)
        *size = 0;
    if (!key || !record || !output || !contentType || !size)
        return ioError(op, "TLS protected record input or output is invalid");
    xbytesview payload = record->Payload;
    if (!payload.Data && payload.Size)
        return ioError(op, "TLS protected record payload is invalid");
    if (!key->Ready)
        return notReady(op);
    // Never refused for a record count (a peer's key is its own to rotate);
    // only the sequence number itself must not wrap.
    if (key->Sequence == UINT64_MAX)
        return exhausted(op);
    // The version field reads 0x0303 for TLS 1.3 too, so one comparison serves both.
    if (record->LegacyVersion != XTLS_VERSION_1_2 || !contentTypeProtected(record->Type))
        return raise(XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, op, "TLS protected record header is invalid");
    uint8_t nonce[kRecordNonceSize], aad[kTls12AadSize];
    Wipe wipeNonce(nonce);
    Wipe wipeAad(aad);
    if (!tls13(key)) {
        // The size is compared with this overhead before it is subtracted, which would otherwise
        // wrap. With an 8-byte explicit nonce and a 16-byte tag, a 29-byte payload holds 29 - 24 =
        // 5 bytes of plaintext.
        size_t overhead = (size_t)key->ExplicitNonceSize + key->TagSize;
        // A TLS 1.2 plaintext never exceeds 2^14 bytes (RFC 5246 6.2.1).
        if (payload.Size > kTls12ProtectedLimit || payload.Size < overhead ||
            payload.Size - overhead > kRecordPlaintextLimit)
            return raise(XERR_PROTOCOL, XTLS_ERROR_RECORD_SIZE, op, "TLS 1.2 protected record size is invalid");
        size_t plainSize = payload.Size - overhead;
        if (capacity < plainSize)
            return raise(XERR_RANGE, XTLS_ERROR_RECORD_BUFFER, op, "TLS plaintext output buffer is too small");
        tls12Aad(aad, key->Sequence, record->Type, plainSize);
        // The AES-GCM nonce follows what the sender wrote, not the local count. Order is still
        // enforced, because the local sequence is in the additional data and a replayed or skipped
        // record fails authentication.
        if (key->ExplicitNonceSize) {
            std::memcpy(nonce, key->Iv, kTls12SaltSize);
            std::memcpy(nonce + kTls12SaltSize, payload.Data, key->ExplicitNonceSize);
        } else {
            recordNonce(nonce, key->Iv, key->Sequence);
        }
        const uint8_t *sealed = payload.Data + key->ExplicitNonceSize;
        size_t sealedSize = payload.Size - key->ExplicitNonceSize;
        // The AEADs open in place only on the very same buffer: a ciphertext
        // that sits a few bytes after the output is moved there first.
        if (sealed != output && sealedSize && tuzMemRangesOverlap(output, capacity, sealed, sealedSize)) {
            // Moving the ciphertext needs space for the tag as well, so overlapping buffers
            // require more than plainSize: 21 bytes instead of 5 for a 5-byte plaintext and
            // 16-byte tag.
            if (capacity < sealedSize)
                return raise(XERR_RANGE, XTLS_ERROR_RECORD_BUFFER, op, "TLS plaintext output buffer is too small");
            std::memmove(output, sealed, sealedSize);
            sealed = output;
        }
        if (!recordAeadOpen(key, nonce, aad, sizeof aad, sealed, sealedSize, output, capacity))
            return false;
        *contentType = record->Type;
        *size = plainSize;
        ++key->Sequence;
        return true;
    }
    if (record->Type != XTLS_RECORD_APPLICATION_DATA)
        return raise(XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, op, "TLS 1.3 protected record has an invalid outer type");
    // The smallest valid payload is a tag plus the type byte, 17 bytes with a 16-byte tag. The
    // lower bound is tested first so that the subtraction cannot wrap.
    if (payload.Size < (size_t)key->TagSize + 1 || payload.Size > kTls13ProtectedLimit ||
        payload.Size - key->TagSize > kTls13InnerPlaintextLimit)
        return raise(XERR_PROTOCOL, XTLS_ERROR_RECORD_SIZE, op, "TLS 1.3 protected record size is invalid");
    size_t innerSize = payload.Size - key->TagSize;
    if (capacity < innerSize)
        return raise(XERR_RANGE, XTLS_ERROR_RECORD_BUFFER, op, "TLS plaintext output buffer is too small");
    // Type and version were checked above, so rebuilding the header yields the same bytes the peer
    // authenticated.
    header(aad, XTLS_RECORD_APPLICATION_DATA, payload.Size);
    recordNonce(nonce, key->Iv, key->Sequence);
    const uint8_t *sealed = payload.Data;
    if (sealed != output && tuzMemRangesOverlap(output, capacity, sealed, payload.Size)) {
        if (capacity < payload.Size)
            return raise(XERR_RANGE, XTLS_ERROR_RECORD_BUFFER, op, "TLS plaintext output buffer is too small");
        std::memmove(output, sealed, payload.Size);
        sealed = output;
    }
    if (!recordAeadOpen(key, nonce, aad, kRecordHeaderSize, sealed, payload.Size, output, capacity))
        return false;
    // Scans back over the zero padding to the type byte. From 68 69 16 00 00, end drops from 5 to
    // 3, the type is output[2] = 22 and the size is 2. Zeros that belong to the content survive,
    // because the type byte stops the scan.
    size_t end = innerSize;
    while (end && output[end - 1] == 0)
        --end;
    // end is 0 when the inner plaintext is all zeros. The record did authenticate, yet it is
    // refused with *size still 0 and the sequence not advanced.
    if (!end || !contentTypeProtected(output[end - 1]))
        return raise(XERR_PROTOCOL, XTLS_ERROR_RECORD_TYPE, op, "TLS 1.3 inner plaintext has no valid content type");
    *contentType = output[end - 1];
    *size = end - 1;
    ++key->Sequence;
    return true;
}

}  // namespace tuz::tls
