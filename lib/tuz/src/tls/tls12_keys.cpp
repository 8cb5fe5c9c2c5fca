/* The TLS 1.2 key work of both roles: the extended master secret and the
 * record keys from an ECDHE shared secret, the server's derivation from a
 * ClientKeyExchange, the Finished checked in constant time, and the
 * ChangeCipherSpec record with the sealed Finished as one block. Every
 * secret lives in caller storage or on the stack and is wiped on every path. */
#include <tuz/error.h>
#include <tuz/hash.h>
#include <tuz/memory.h>

#include <cstring>

#include "crypto/crypto_internal.h"
#include "tls/certificate_internal.h"
#include "tls/error_internal.h"
#include "tls/tls12_server_internal.h"

namespace tuz::tls {

namespace {

using tuz::crypto::Wipe;

// On the server, tls12ClientKeyExchangeDerive turns the client's public key into a shared secret,
// hashes the transcript through that message and hands both to tls12RecordKeys for the master
// secret and the two record keys. The Finished functions then work from that master secret and a
// transcript, one checking a received message, one building a message to send and one sealing it
// behind the ChangeCipherSpec. Each Finished covers the messages before it, so its transcript must
// not yet contain the message being checked or built.
constexpr cstr kKeyExchangeOp = "drive-tls12-server";
constexpr cstr kFinishedOp = "process-tls12-client-finished";
constexpr cstr kBlockOp = "build-tls12-finished";

xbytesview view(const uint8_t *data, size_t size) { return xbytesview{data, size}; }

/* The hash of the transcript with the suite's selector. */
bool transcriptHash(const Transcript *transcript, uint8_t *hash, size_t *size)
{
    // A missing transcript, one that was not started and a hash without a known size all come out
    // as 0 and share one error. Callers may read transcript->Hash after success, since null has
    // been ruled out.
    size_t n = transcript && transcript->Initialized ? scheduleHashSize(transcript->Hash) : 0;
    if (!n)
        return raise(XERR_STATE, XTLS_ERROR_TRANSCRIPT, kKeyExchangeOp, "TLS 1.2 transcript is unavailable");
    *size = n;
    return transcriptDigest(transcript, hash, n);
}

}  // namespace

// Roles only swap the outputs: a server reads with the client's write key and writes with its own,
// a client the reverse. masterSecret must have room for kTls12MasterSecretSize bytes.
bool tls12RecordKeys(xtlscipher cipher, xbytesview preMasterSecret, xbytesview sessionHash, xbytesview clientRandom,
                     xbytesview serverRandom, xtlsrole role, RecordKey *readKey, RecordKey *writeKey,
                     uint8_t *masterSecret)
{
    Tls12KeyMaterial material = {};
    RecordKey client = {}, server = {};
    Wipe wipeMaterial(material);
    // The steps stop at the first failure, so the client key may already be set up when the server
    // key fails. Both are cleared either way, which works because they start zeroed.
    if (!tls12KeyMaterial(cipher, preMasterSecret, sessionHash, clientRandom, serverRandom, &material) ||
        !recordKeyInit(&client, XTLS_VERSION_1_2, cipher, view(material.ClientWriteKey, material.KeySize),
                       view(material.ClientWriteIv, material.IvSize)) ||
        !recordKeyInit(&server, XTLS_VERSION_1_2, cipher, view(material.ServerWriteKey, material.KeySize),
                       view(material.ServerWriteIv, material.IvSize))) {
        recordKeyClear(&client);
        recordKeyClear(&server);
        return false;
    }
    *readKey = role == XTLS_SERVER ? client : server;
    *writeKey = role == XTLS_SERVER ? server : client;
    // The keys have been copied to the caller, so the stack copies are erased here; the material
    // is left to its guard.
    tuzSecureZero(&client, sizeof client);
    tuzSecureZero(&server, sizeof server);
    std::memcpy(masterSecret, material.MasterSecret, kTls12MasterSecretSize);
    return true;
}

bool tls12ClientKeyExchangeDerive(xtlscipher cipher, uint16_t group, xbytesview privateKey,
                                  const xtlshandshake *message, const Transcript *transcript,
                                  xbytesview clientRandom, xbytesview serverRandom, Tls12ClientKeys *keys)
{
    const xtlsgroupinfo *info = tuzTlsGroupInfo(group);
    // The type is tested before the local state, so a wrong message from the peer is reported as a
    // protocol error and not as an internal one.
    if (!message || message->Type != XTLS_HANDSHAKE_CLIENT_KEY_EXCHANGE)
        return raise(XERR_PROTOCOL, XTLS_ERROR_HANDSHAKE, kKeyExchangeOp, "TLS 1.2 server expected ClientKeyExchange");
    // The private key must have exactly the group's size, because it was generated on this side
    // for this group.
    if (!info || privateKey.Size != info->PrivateSize || !keys || !transcript || !transcript->Initialized)
        return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kKeyExchangeOp,
                     "TLS 1.2 server key exchange state is invalid");
    xbytesview peer;
    if (!tls12ClientKeyExchangeParse(message->Body, &peer))
        return false;
    // Everything is collected here and copied to keys at the very end, so a failure leaves the
    // caller's keys untouched.
    Tls12ClientKeys staging = {};
    uint8_t shared[kTls12PrivateKeyMax];
    uint8_t hash[kMaxHashSize];
    Wipe wipeStaging(staging);
    Wipe wipeShared(shared);
    size_t hashSize = 0;
    // Hashing goes on in a copy; the caller's own transcript does not advance.
    staging.Hash = *transcript;
    if (!tuzTlsKeyShareDerive(group, privateKey, peer, shared, sizeof shared))
        return false;
    // The transcript takes the whole message, header included.
    uint8_t header[4] = {(uint8_t)message->Type, (uint8_t)(message->Body.Size >> 16),
                         (uint8_t)(message->Body.Size >> 8), (uint8_t)message->Body.Size};
    // The header is rebuilt from the type and a 24-bit length: a 66-byte body gives the length
    // bytes 00 00 42. The digest is taken only after both updates, because the extended master
    // secret covers the handshake up to and including this message. Of the shared buffer only the
    // first SharedSize bytes are the secret.
    if (!transcriptUpdate(&staging.Hash, view(header, 4)) ||
        !transcriptUpdate(&staging.Hash, message->Body) ||
        !transcriptHash(&staging.Hash, hash, &hashSize) ||
        !tls12RecordKeys(cipher, view(shared, info->SharedSize), view(hash, hashSize), clientRandom, serverRandom,
                         XTLS_SERVER, &staging.ReadKey, &staging.WriteKey, staging.MasterSecret))
        return false;
    *keys = staging;
    return true;
}

bool tls12FinishedCheck(const Transcript *transcript, xbytesview masterSecret, xtlsrole sender,
                        const xtlshandshake *message)
{
    bool server = sender == XTLS_SERVER;
    cstr operation = server ? "process-tls12-server-finished" : kFinishedOp;
    cstr failed = server ? "TLS 1.2 server Finished verification failed"
                         : "TLS 1.2 client Finished verification failed";
    uint8_t hash[kMaxHashSize];
    uint8_t expected[kTls12VerifyDataSize];
    Wipe wipeExpected(expected);
    size_t hashSize = 0;
    // Once the length is known to be exact, the comparison below can run over a fixed size.
    if (!message || message->Type != XTLS_HANDSHAKE_FINISHED || message->Body.Size != kTls12VerifyDataSize)
        return raise(XERR_PROTOCOL, XTLS_ERROR_VERIFY, operation, failed);
    if (!transcriptHash(transcript, hash, &hashSize) ||
        !tls12Finished(transcript->Hash, masterSecret, server, view(hash, hashSize), expected, sizeof expected))
        return false;
    // A plain comparison would stop at the first difference and show through its timing how many
    // bytes matched. A wrong value gives the same error as a wrong type or length.
    if (!tuzConstTimeEqual(expected, message->Body.Data, sizeof expected))
        return raise(XERR_PROTOCOL, XTLS_ERROR_VERIFY, operation, failed);
    return true;
}

// message must have room for 16 bytes. The verify data is written at offset 4 and the header is
// filled in only after that has succeeded.
bool tls12FinishedMessage(const Transcript *transcript, xbytesview masterSecret, xtlsrole sender, uint8_t *message)
{
    uint8_t hash[kMaxHashSize];
    size_t hashSize = 0;
    if (!message)
        return argumentError(kBlockOp, "TLS 1.2 Finished output is null");
    if (!transcriptHash(transcript, hash, &hashSize) ||
        !tls12Finished(transcript->Hash, masterSecret, sender == XTLS_SERVER, view(hash, hashSize), message + 4,
                       kTls12VerifyDataSize))
        return false;
    // The finished header reads 14 00 00 0C: the Finished type and a length of 12.
    message[0] = XTLS_HANDSHAKE_FINISHED;
    message[1] = 0;
    message[2] = 0;
    message[3] = (uint8_t)kTls12VerifyDataSize;
    return true;
}

size_t tls12FinishedBlockSize(const RecordKey *key)
{
    // A size of 0 is passed on as 0 and not as 6, so callers can tell a key that is not ready.
    // With 45 sealed bytes the block is 6 + 45 = 51.
    size_t sealed = key ? recordProtectedSize(key, kTls12FinishedMessageSize, 0) : 0;
    return sealed ? kTls12ChangeCipherSpecRecordSize + sealed : 0;
}

bool tls12FinishedBlock(RecordKey *key, const uint8_t *message, uint8_t *output, size_t capacity, size_t *written)
{
    static const uint8_t kChangeCipherSpec[kTls12ChangeCipherSpecRecordSize] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
    size_t total = tls12FinishedBlockSize(key);
    // Room for the whole block is required before the first byte is written, so a short buffer is
    // left unchanged.
    if (!total || !message || !output || !written || capacity < total)
        return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kBlockOp, "TLS 1.2 pending write epoch is unavailable");
    // This record goes out in plaintext ahead of the Finished, because it tells the peer that the
    // records after it use the new keys.
    std::memcpy(output, kChangeCipherSpec, sizeof kChangeCipherSpec);
    size_t sealed = 0;
    if (!recordSeal(key, XTLS_RECORD_HANDSHAKE, view(message, kTls12FinishedMessageSize), 0,
                    output + sizeof kChangeCipherSpec, capacity - sizeof kChangeCipherSpec, &sealed))
        return false;
    // Callers reserve space from tls12FinishedBlockSize, so a differing sealed size is an error,
    // and written is not set.
    if (sizeof kChangeCipherSpec + sealed != total)
        return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kBlockOp,
                     "TLS record encoder returned an inconsistent size");
    *written = total;
    return true;
}

}  // namespace tuz::tls
