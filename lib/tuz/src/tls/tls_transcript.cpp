/* The running handshake transcript: a SHA-256 or SHA-384 state that is read
 * through a snapshot (the digest's Final never ends it), so the handshake
 * reads it after any message and goes on, and its replacement by the
 * message_hash construction after a HelloRetryRequest. */
#include <tuz/error.h>
#include <tuz/memory.h>

#include "crypto/hmac_internal.h"
#include "tls/error_internal.h"
#include "tls/key_schedule_internal.h"

namespace tuz::tls {

namespace {

using tuz::crypto::Wipe;

// First byte of the synthetic handshake header that transcriptRetry builds; TLS 1.3 gives this
// type to message_hash.
constexpr uint8_t kMessageHashType = 254;

bool initialized(const Transcript *t) { return t && t->Initialized; }

bool notInitialized(cstr operation)
{
    return raise(XERR_STATE, XTLS_ERROR_TRANSCRIPT, operation, "TLS transcript is not initialized");
}

// The caller must already have checked Hash with scheduleHashSize, since a selector other than
// SHA-256 takes the SHA-384 branch here.
bool update(Transcript *t, const void *data, size_t size)
{
    bool ok = t->Hash == XCRYPTO_HASH_SHA256 ? tuzSha256Update(&t->State.Sha256, data, size)
                                             : tuzSha384Update(&t->State.Sha384, data, size);
    return ok || keyScheduleError(XTLS_ERROR_TRANSCRIPT, "transcript-update", "TLS transcript hash update failed");
}

// Writes 32 or 48 bytes by the selector, so callers pass a kMaxHashSize buffer and copy out only
// what they need.
bool digest(const Transcript *t, uint8_t *out)
{
    bool ok = t->Hash == XCRYPTO_HASH_SHA256 ? tuzSha256Final(&t->State.Sha256, out)
                                             : tuzSha384Final(&t->State.Sha384, out);
    return ok || keyScheduleError(XTLS_ERROR_TRANSCRIPT, "transcript-digest", "TLS transcript digest failed");
}

}  // namespace

uint32_t scheduleHash(uint32_t suiteHash)
{
    return suiteHash == 1 ? XCRYPTO_HASH_SHA256 : suiteHash == 2 ? XCRYPTO_HASH_SHA384 : 0;
}

// The 0 for an unknown selector doubles as the support test in the functions below.
size_t scheduleHashSize(uint32_t selector)
{
    return selector == XCRYPTO_HASH_SHA256 ? 32 : selector == XCRYPTO_HASH_SHA384 ? 48 : 0;
}

bool transcriptInit(Transcript *transcript, uint32_t selector)
{
    if (!transcript)
        return argumentError("transcript-init", "TLS transcript destination is null");
    if (!scheduleHashSize(selector))
        return hashUnavailableError("transcript-init");
    // Starting from zero drops the state of an earlier handshake and keeps Initialized false until
    // the chosen hash is set up.
    tuzSecureZero(transcript, sizeof *transcript);
    transcript->Hash = selector;
    if (selector == XCRYPTO_HASH_SHA256)
        tuzSha256Init(&transcript->State.Sha256);
    else
        tuzSha384Init(&transcript->State.Sha384);
    transcript->Initialized = true;
    return true;
}

bool transcriptUpdate(Transcript *transcript, xbytesview bytes)
{
    if (!initialized(transcript))
        return notInitialized("transcript-update");
    if (!tuzBytesViewValid(bytes))
        return argumentError("transcript-update", "TLS transcript message is invalid");
    if (!scheduleHashSize(transcript->Hash))
        return hashUnavailableError("transcript-update");
    return update(transcript, bytes.Data, bytes.Size);
}

bool transcriptDigest(const Transcript *transcript, uint8_t *output, size_t size)
{
    if (!initialized(transcript))
        return notInitialized("transcript-digest");
    size_t hashSize = scheduleHashSize(transcript->Hash);
    if (!hashSize)
        return hashUnavailableError("transcript-digest");
    // The size must match exactly: a 48-byte buffer is refused for SHA-256 just as a 16-byte one
    // is. Overlap is refused because writing the digest would overwrite the state that later
    // messages still extend.
    if (!output || size != hashSize || tuzMemRangesOverlap(output, size, transcript, sizeof *transcript))
        return argumentError("transcript-digest", "TLS transcript digest buffer is invalid");
    // The digest goes to a local buffer first, so a failure leaves the caller's output untouched.
    uint8_t hash[kMaxHashSize];
    Wipe wipe(hash);
    if (!digest(transcript, hash))
        return false;
    std::memcpy(output, hash, size);
    return true;
}

bool transcriptRetry(Transcript *transcript)
{
    if (!initialized(transcript))
        return notInitialized("transcript-retry");
    size_t hashSize = scheduleHashSize(transcript->Hash);
    if (!hashSize)
        return hashUnavailableError("transcript-retry");
    uint8_t hash[kMaxHashSize];
    // The replacement is built aside, so a failure at any step leaves the old transcript as it
    // was.
    Transcript fresh;
    Wipe wipeHash(hash);
    Wipe wipeFresh(fresh);
    // A handshake header is one type byte and a 24-bit big-endian length. With SHA-256 it reads
    // 254, 0, 0, 32, and the new transcript then covers 4 + 32 = 36 bytes.
    const uint8_t header[4] = {kMessageHashType, 0, 0, (uint8_t)hashSize};
    if (!digest(transcript, hash) || !transcriptInit(&fresh, transcript->Hash) ||
        !update(&fresh, header, sizeof header) || !update(&fresh, hash, hashSize))
        return false;
    tuzSecureZero(transcript, sizeof *transcript);
    *transcript = fresh;
    return true;
}

// Afterwards Initialized is false, so updates, digests and retries are refused until
// transcriptInit runs again.
void transcriptWipe(Transcript *transcript)
{
    if (transcript)
        tuzSecureZero(transcript, sizeof *transcript);
}

}  // namespace tuz::tls
