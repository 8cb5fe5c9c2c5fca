/* The TLS 1.2 PRF (RFC 5246 section 5) with HMAC-SHA256 or HMAC-SHA384, the
 * key material of an AEAD suite from the extended master secret (RFC 7627,
 * the only master secret this layer derives) and the Finished verify data.
 * P_hash keys its HMAC state once and copies it for every block; the key
 * block and every working digest are wiped before returning. */
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/tls.h>

#include "crypto/hmac_internal.h"
#include "tls/error_internal.h"
#include "tls/key_schedule_internal.h"
#include "tls/record_internal.h"

namespace tuz::tls {

namespace {

using tuz::crypto::hmacFinal;
using tuz::crypto::hmacInit;
using tuz::crypto::hmacUpdate;
using tuz::crypto::Wipe;

// Expands a secret into as many bytes as a caller needs, and uses that to derive TLS 1.2 master
// secrets, traffic keys and Finished values. Key material takes two passes: the pre-master secret
// and session hash give the master secret, which together with both randoms gives the key block
// that is cut into keys and IVs. The callers pick the hash through a selector, and its digest size
// must match the transcript hash they pass. Results are built in local buffers that are wiped on
// exit, and the caller's output is filled in once derivation has succeeded.
constexpr size_t kRandomSize = 32;
// The most output one PRF call may be asked for, in bytes.
constexpr size_t kPrfLimit = 65535;

// Output is made one digest at a time and cut to size. With SHA-256 and size 88 the blocks give
// 32, 32 and 24 bytes; with SHA-384 they give 48 and 40. Output may be partly written when an HMAC
// step fails, so callers must ignore it after false.
template <class H>
bool pHash(xbytesview secret, xstrview label, xbytesview seed, uint8_t *output, size_t size)
{
    typename H::Record keyed, work;
    uint8_t a[H::kOut], block[H::kOut];
    // The guards are declared straight after the buffers, so each return below, early or not,
    // passes through the wipes.
    Wipe wipeKeyed(keyed);
    Wipe wipeWork(work);
    Wipe wipeA(a);
    Wipe wipeBlock(block);
    // A(1) = HMAC(secret, label + seed); A(i+1) = HMAC(secret, A(i)).
    if (!hmacInit<H>(&keyed, secret.Data, secret.Size))
        return false;
    work = keyed;
    if (!hmacUpdate<H>(&work, label.Data, label.Size) || !hmacUpdate<H>(&work, seed.Data, seed.Size) ||
        !hmacFinal<H>(&work, a))
        return false;
    for (size_t done = 0; done < size;) {
        // Each HMAC starts from a copy of the keyed state, because finishing one uses up the
        // working state.
        work = keyed;
        if (!hmacUpdate<H>(&work, a, sizeof a) || !hmacUpdate<H>(&work, label.Data, label.Size) ||
            !hmacUpdate<H>(&work, seed.Data, seed.Size) || !hmacFinal<H>(&work, block))
            return false;
        size_t take = size - done < sizeof block ? size - done : sizeof block;
        std::memcpy(output + done, block, take);
        done += take;
        // The next A value is computed only if another block will need it. Using a as both input
        // and output works because the update has absorbed the old value before the final step
        // writes the new one.
        if (done < size) {
            work = keyed;
            if (!hmacUpdate<H>(&work, a, sizeof a) || !hmacFinal<H>(&work, a))
                return false;
        }
    }
    return true;
}

bool overlaps(const uint8_t *output, size_t size, xbytesview input)
{
    // An empty output touches no memory, so the pointer, which may then be null, is not compared.
    return size && regionsOverlap(output, size, input);
}

xbytesview view(const uint8_t *data, size_t size) { return xbytesview{data, size}; }

}  // namespace

// Picks the HMAC for the selector and checks nothing else. tls12Prf is the entry that validates
// views, sizes and overlap.
bool tls12PHash(uint32_t selector, xbytesview secret, xstrview label, xbytesview seed, uint8_t *output,
                size_t size)
{
    if (selector == XCRYPTO_HASH_SHA256)
        return pHash<tuz::crypto::HmacSha256>(secret, label, seed, output, size);
    if (selector == XCRYPTO_HASH_SHA384)
        return pHash<tuz::crypto::HmacSha384>(secret, label, seed, output, size);
    return hashUnavailableError("tls12-prf");
}

bool tls12Prf(uint32_t selector, xbytesview secret, xstrview label, xbytesview seed, uint8_t *output,
              size_t size)
{
    static const cstr op = "tls12-prf";
    if (!scheduleHashSize(selector))
        return hashUnavailableError(op);
    xbytesview labelBytes{(const uint8_t *)label.Data, label.Size};
    // Output may not overlap the inputs because label and seed are read again for each block,
    // after earlier output has been written. An overlap would feed that output back into the HMAC.
    if (!tuzBytesViewValid(secret) || !tuzStrViewValid(label) || !label.Size || !tuzBytesViewValid(seed) ||
        (size && !output) || size > kPrfLimit || overlaps(output, size, secret) ||
        overlaps(output, size, labelBytes) || overlaps(output, size, seed))
        return argumentError(op, "TLS 1.2 PRF arguments are invalid");
    if (size == 0)
        return true;
    return tls12PHash(selector, secret, label, seed, output, size) ||
           keyScheduleError(XTLS_ERROR_KEY_DERIVATION, op, "TLS 1.2 PRF failed");
}

bool tls12KeyMaterial(xtlscipher cipher, xbytesview preMasterSecret, xbytesview sessionHash,
                      xbytesview clientRandom, xbytesview serverRandom, Tls12KeyMaterial *material)
{
    static const cstr op = "tls12-key-material";
    const xtlscipherinfo *row = tuzTlsCipherInfo(cipher);
    // The last two tests guard the fixed arrays below: block has room for two 32-byte keys and two
    // 12-byte IVs, 88 bytes in all. A table row with larger sizes would overrun it.
    if (!row || row->Version != XTLS_VERSION_1_2 || !material || !tuzBytesViewValid(preMasterSecret) ||
        !preMasterSecret.Size || !tuzBytesViewValid(clientRandom) || clientRandom.Size != kRandomSize ||
        !tuzBytesViewValid(serverRandom) || serverRandom.Size != kRandomSize || !tuzBytesViewValid(sessionHash) ||
        (sessionHash.Size != 32 && sessionHash.Size != 48) || row->KeySize > 32 || row->IvSize > 12)
        return argumentError(op, "TLS 1.2 key material arguments are invalid");
    uint32_t selector = scheduleHash(row->Hash);
    // A hash of 32 or 48 bytes has passed so far; here it must also be the length this suite's own
    // hash produces.
    if (!selector || sessionHash.Size != scheduleHashSize(selector))
        return hashUnavailableError(op);
    Tls12KeyMaterial staging = {};
    uint8_t seed[2 * kRandomSize];
    uint8_t block[2 * (32 + 12)];
    Wipe wipeStaging(staging);
    Wipe wipeSeed(seed);
    Wipe wipeBlock(block);
    // Key expansion takes the server random first, then the client random. Swapping them would
    // give keys the peer does not share.
    std::memcpy(seed, serverRandom.Data, kRandomSize);
    std::memcpy(seed + kRandomSize, clientRandom.Data, kRandomSize);
    size_t keySize = row->KeySize, ivSize = row->IvSize, blockSize = 2 * (keySize + ivSize);
    // The second call is keyed with the master secret the first one has just written, so the ||
    // order is required. A failure in either leaves the caller's material untouched.
    if (!tls12Prf(selector, preMasterSecret, labelView("extended master secret"), sessionHash,
                  staging.MasterSecret, sizeof staging.MasterSecret) ||
        !tls12Prf(selector, view(staging.MasterSecret, sizeof staging.MasterSecret), labelView("key expansion"),
                  view(seed, sizeof seed), block, blockSize))
        return false;
    const uint8_t *at = block;
    // The block is cut as client key, server key, client IV, server IV, with no MAC keys because
    // AEAD suites have none. For a 16-byte key and a 4-byte IV the block is 40 bytes and the
    // pieces start at 0, 16, 32 and 36. Each at += moves the cursor for the lines that follow, so
    // these copies cannot be reordered.
    std::memcpy(staging.ClientWriteKey, at, keySize);
    std::memcpy(staging.ServerWriteKey, at += keySize, keySize);
    std::memcpy(staging.ClientWriteIv, at += keySize, ivSize);
    std::memcpy(staging.ServerWriteIv, at + ivSize, ivSize);
    staging.KeySize = (uint8_t)keySize;
    staging.IvSize = (uint8_t)ivSize;
    *material = staging;
    return true;
}

bool tls12Finished(uint32_t selector, xbytesview masterSecret, bool server, xbytesview transcriptHash,
                   uint8_t *output, size_t size)
{
    static const cstr op = "tls12-finished";
    size_t hashSize = scheduleHashSize(selector);
    if (!hashSize)
        return hashUnavailableError(op);
    if (!tuzBytesViewValid(masterSecret) || masterSecret.Size != kTls12MasterSecretSize ||
        !tuzBytesViewValid(transcriptHash) || transcriptHash.Size != hashSize || !output ||
        size != kTls12VerifyDataSize)
        return argumentError(op, "TLS 1.2 Finished arguments are invalid");
    // Deriving into a local keeps output unchanged on failure. It also lets output overlap the
    // inputs, which tls12Prf would refuse if it wrote there directly.
    uint8_t verify[kTls12VerifyDataSize];
    Wipe wipe(verify);
    // The label names the side that sends the Finished, so checking a peer's message needs the
    // peer's role and not one's own.
    if (!tls12Prf(selector, masterSecret, server ? labelView("server finished") : labelView("client finished"),
                  transcriptHash, verify, sizeof verify))
        return false;
    std::memcpy(output, verify, sizeof verify);
    return true;
}

}  // namespace tuz::tls
