/* The TLS 1.3 key schedule (RFC 8446 section 7.1) over HKDF: Extract,
 * Expand-Label, Derive-Secret, the Finished MAC, the handshake and
 * application schedules, the resumption binder, and the traffic key updates
 * with the two KeyUpdate planners. Every intermediate secret sits in a
 * fixed 48-byte stack buffer that is wiped on every exit; results are copied
 * out only when the whole derivation worked. */
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/tls.h>

#include "crypto/hmac_internal.h"
#include "tls/error_internal.h"
#include "tls/key_schedule_internal.h"
#include "tls/record_internal.h"

namespace tuz::tls {

namespace {

using tuz::crypto::Wipe;

constexpr size_t kLabelPrefixSize = 6; /* "tls13 " */
// Prefix and label share one length byte, so a label may have at most 255 - 6 = 249 bytes.
constexpr size_t kLabelLimit = 249;
constexpr size_t kContextLimit = 255;
// The output length is written in two bytes. The HKDF limit of 255 hash blocks is tighter still:
// 255 * 32 = 8160 bytes for SHA-256 and 255 * 48 = 12240 for SHA-384.
constexpr size_t kExpandLimit = 65535;
constexpr uint8_t kKeyUpdateType = 24;

using Secret = uint8_t[kMaxHashSize];

xbytesview view(const uint8_t *data, size_t size) { return xbytesview{data, size}; }
xbytesview view(xstrview s) { return xbytesview{(const uint8_t *)s.Data, s.Size}; }

// With size 0 nothing is written, so there is no overlap to refuse.
bool overlaps(const uint8_t *output, size_t size, xbytesview input)
{
    return size && regionsOverlap(output, size, input);
}

// Does no argument checks and takes every selector other than SHA-256 as SHA-384, so callers must
// have had the selector accepted by scheduleHashSize. prk needs room for a full hash.
bool extract(uint32_t selector, xbytesview salt, xbytesview ikm, uint8_t *prk)
{
    // A non-null pointer for empty inputs, which the primitive reads as none.
    static const uint8_t none = 0;
    const uint8_t *s = salt.Size ? salt.Data : &none, *k = ikm.Size ? ikm.Data : &none;
    bool ok = selector == XCRYPTO_HASH_SHA256 ? tuzHkdfSha256Extract(s, salt.Size, k, ikm.Size, prk)
                                              : tuzHkdfSha384Extract(s, salt.Size, k, ikm.Size, prk);
    return ok || keyScheduleError(XTLS_ERROR_KEY_DERIVATION, "tls13-extract", "TLS 1.3 HKDF extract failed");
}

template <class H>
bool hmac(xbytesview key, xbytesview data, uint8_t *mac)
{
    return tuz::crypto::hmacOneShot<H>(key.Data, key.Size, data.Data, data.Size, mac);
}

/* The empty hash, early secret and "derived" secret every schedule starts
 * from, for `ikm` as the early input. */
bool derivedFrom(uint32_t selector, xbytesview ikm, uint8_t *derived)
{
    // Runs in schedule order: early = Extract(no salt, ikm), then derived = Derive-Secret(early,
    // "derived", hash of nothing). The empty salt equals hashSize zero bytes, because HMAC pads
    // its key with zeros. Callers pass a checked selector and hashSize bytes of room in derived.
    size_t hashSize = scheduleHashSize(selector);
    Secret empty, early;
    Wipe wipeEmpty(empty);
    Wipe wipeEarly(early);
    return tls13EmptyHash(selector, empty, hashSize) && extract(selector, view(nullptr, 0), ikm, early) &&
           tls13DeriveSecret(selector, view(early, hashSize), labelView("derived"), view(empty, hashSize), derived,
                             hashSize);
}

// Returns null without raising an error, so each caller reports it in its own words. Comparing the
// two hash sizes also drops a row whose hash the schedule does not support or sizes differently,
// which keeps HashSize usable as the secret length.
const xtlscipherinfo *tls13Row(xtlscipher cipher)
{
    const xtlscipherinfo *row = tuzTlsCipherInfo(cipher);
    if (!row || row->Version != XTLS_VERSION_1_3 || scheduleHashSize(scheduleHash(row->Hash)) != row->HashSize)
        return nullptr;
    return row;
}

// The keys go through recordKeyClear while their fields are still intact; only then is the whole
// plan zeroed, including any secret or message already written.
void planFail(KeyUpdatePlan *plan)
{
    recordKeyClear(&plan->ReadKey);
    recordKeyClear(&plan->WriteKey);
    tuzSecureZero(plan, sizeof *plan);
}

// Builds a complete handshake message: type 24, the three-byte length 0 0 1 and the request byte,
// so request 1 gives 18 00 00 01 01 in hex. The cast would cut a larger value, so callers limit
// request to 0 or 1 first.
void planMessage(KeyUpdatePlan *plan, uint32_t request)
{
    const uint8_t message[kKeyUpdateMessageSize] = {kKeyUpdateType, 0, 0, 1, (uint8_t)request};
    std::memcpy(plan->Message, message, sizeof message);
    plan->MessageSize = kKeyUpdateMessageSize;
}

}  // namespace

// Checked entry to extract. Empty salt or input keying material is allowed, but output must be
// exactly one hash long and may not share memory with either input.
bool tls13Extract(uint32_t selector, xbytesview salt, xbytesview ikm, uint8_t *output, size_t size)
{
    static const cstr op = "tls13-extract";
    size_t hashSize = scheduleHashSize(selector);
    if (!hashSize)
        return hashUnavailableError(op);
    if (!output || size != hashSize || !tuzBytesViewValid(salt) || !tuzBytesViewValid(ikm) ||
        overlaps(output, size, salt) || overlaps(output, size, ikm))
        return argumentError(op, "TLS 1.3 extract arguments are invalid");
    return extract(selector, salt, ikm, output);
}

// The label comes without "tls13 ", which is added here. The output size is part of the HKDF info,
// so a 16-byte result is not the start of a 32-byte one with the same label; callers must ask for
// the exact size they need.
bool tls13ExpandLabel(uint32_t selector, xbytesview secret, xstrview label, xbytesview context, uint8_t *output,
                      size_t size)
{
    static const cstr op = "tls13-expand-label";
    size_t hashSize = scheduleHashSize(selector);
    if (!hashSize)
        return hashUnavailableError(op);
    if (!tuzBytesViewValid(secret) || !tuzStrViewValid(label) || !tuzBytesViewValid(context) ||
        secret.Size != hashSize || label.Size < 1 || label.Size > kLabelLimit || context.Size > kContextLimit ||
        size > kExpandLimit || size > 255 * hashSize || (size && !output) || overlaps(output, size, secret) ||
        overlaps(output, size, view(label)) || overlaps(output, size, context))
        return argumentError(op, "TLS 1.3 HkdfLabel arguments are invalid");
    // An empty request succeeds without a write, even with a null output, but only after the other
    // arguments have passed.
    if (size == 0)
        return true;
    // HkdfLabel: uint16 length, opaque label<7..255> = "tls13 " + label,
    // opaque context<0..255>.
    uint8_t info[2 + 1 + kLabelPrefixSize + kLabelLimit + 1 + kContextLimit];
    Wipe wipe(info);
    size_t at = 0;
    // Length in network byte order. For label "key", size 16 and no context, info becomes 00 10
    // 09, the nine characters of "tls13 key", then 00, and at ends at 13.
    info[at++] = (uint8_t)(size >> 8);
    info[at++] = (uint8_t)size;
    info[at++] = (uint8_t)(kLabelPrefixSize + label.Size);
    std::memcpy(info + at, "tls13 ", kLabelPrefixSize);
    at += kLabelPrefixSize;
    std::memcpy(info + at, label.Data, label.Size);
    at += label.Size;
    info[at++] = (uint8_t)context.Size;
    // An empty context may have a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (context.Size)
        std::memcpy(info + at, context.Data, context.Size);
    at += context.Size;
    // Passes at, not sizeof info: the unused tail of the buffer is uninitialised and must not
    // enter the derivation.
    bool ok = selector == XCRYPTO_HASH_SHA256 ? tuzHkdfSha256Expand(secret.Data, secret.Size, info, at, output, size)
                                              : tuzHkdfSha384Expand(secret.Data, secret.Size, info, at, output, size);
    return ok || keyScheduleError(XTLS_ERROR_KEY_DERIVATION, op, "TLS 1.3 HKDF expand failed");
}

// Takes the finished transcript hash, not the messages, and yields a secret of one hash length.
// Only sizes are checked here; pointers and overlap are left to tls13ExpandLabel, which does the
// work.
bool tls13DeriveSecret(uint32_t selector, xbytesview secret, xstrview label, xbytesview transcriptHash,
                       uint8_t *output, size_t size)
{
    static const cstr op = "tls13-derive-secret";
    size_t hashSize = scheduleHashSize(selector);
    if (!hashSize)
        return hashUnavailableError(op);
    if (transcriptHash.Size != hashSize || size != hashSize || secret.Size != hashSize)
        return argumentError(op, "TLS 1.3 secret size is invalid");
    return tls13ExpandLabel(selector, secret, label, transcriptHash, output, size);
}

// Digests a transcript that was started but never fed. The result stands in as the transcript hash
// for "derived" and "res binder", which depend on no messages.
bool tls13EmptyHash(uint32_t selector, uint8_t *output, size_t size)
{
    Transcript empty;
    Wipe wipe(empty);
    return transcriptInit(&empty, selector) && transcriptDigest(&empty, output, size);
}

// finishedKey must already be the "finished" expansion of a base secret, as tls13ResumptionBinder
// prepares it; this function only computes the HMAC of the transcript hash under it.
bool tls13FinishedMac(uint32_t selector, xbytesview finishedKey, xbytesview transcriptHash, uint8_t *output,
                      size_t size)
{
    static const cstr op = "tls13-finished";
    size_t hashSize = scheduleHashSize(selector);
    if (!hashSize)
        return hashUnavailableError(op);
    if (!output || !tuzBytesViewValid(finishedKey) || !tuzBytesViewValid(transcriptHash) ||
        finishedKey.Size != hashSize || transcriptHash.Size != hashSize || size != hashSize ||
        overlaps(output, size, finishedKey) || overlaps(output, size, transcriptHash))
        return argumentError(op, "TLS 1.3 Finished arguments are invalid");
    bool ok = selector == XCRYPTO_HASH_SHA256 ? hmac<tuz::crypto::HmacSha256>(finishedKey, transcriptHash, output)
                                              : hmac<tuz::crypto::HmacSha384>(finishedKey, transcriptHash, output);
    return ok || keyScheduleError(XTLS_ERROR_KEY_DERIVATION, op, "TLS 1.3 Finished HMAC failed");
}

// Expands the traffic secret twice, under "key" and "iv", and hands both to recordKeyInit. The key
// is set up only after both expansions have worked.
bool tls13RecordKeyDerive(xtlscipher cipher, xbytesview secret, RecordKey *key)
{
    static const cstr op = "derive-tls13-record-key";
    const xtlscipherinfo *row = tls13Row(cipher);
    // The limits on KeySize and IvSize protect the fixed stack buffers below, which the expansions
    // fill to the sizes given by the cipher row.
    if (!key || !row || !tuzBytesViewValid(secret) || secret.Size != row->HashSize || row->KeySize > 32 ||
        row->IvSize > kRecordNonceSize)
        return raise(XERR_ARGUMENT, XTLS_ERROR_KEY_DERIVATION, op, "TLS 1.3 traffic secret or cipher is invalid");
    uint32_t selector = scheduleHash(row->Hash);
    uint8_t keyBytes[32], iv[kRecordNonceSize];
    Wipe wipeKey(keyBytes);
    Wipe wipeIv(iv);
    return tls13ExpandLabel(selector, secret, labelView("key"), view(nullptr, 0), keyBytes, row->KeySize) &&
           tls13ExpandLabel(selector, secret, labelView("iv"), view(nullptr, 0), iv, row->IvSize) &&
           recordKeyInit(key, XTLS_VERSION_1_3, cipher, view(keyBytes, row->KeySize), view(iv, row->IvSize));
}

bool tls13HandshakeSchedule(uint32_t selector, xbytesview psk, xbytesview shared, xbytesview transcriptHash,
                            uint8_t *handshakeSecret, uint8_t *clientSecret, uint8_t *serverSecret, size_t size)
{
    static const cstr op = "tls13-handshake-schedule";
    size_t hashSize = scheduleHashSize(selector);
    if (!hashSize)
        return hashUnavailableError(op);
    if (size != hashSize || !tuzBytesViewValid(shared) || !shared.Size || !tuzBytesViewValid(psk) ||
        !tuzBytesViewValid(transcriptHash) || transcriptHash.Size != hashSize || !handshakeSecret ||
        !clientSecret || !serverSecret)
        return argumentError(op, "TLS 1.3 handshake schedule input is invalid");
    // An empty psk means a handshake without one; anything else must have the hash's length, as a
    // resumption secret does.
    if (psk.Size && psk.Size != hashSize)
        return argumentError(op, "TLS 1.3 PSK size does not match its hash");
    // Only zero is initialised by the braces. The other buffers hold garbage until a step fills
    // them, so the order of the chain below matters.
    Secret zero = {}, derived, handshake, client, server;
    Wipe wipeZero(zero);
    Wipe wipeDerived(derived);
    Wipe wipeHandshake(handshake);
    Wipe wipeClient(client);
    Wipe wipeServer(server);
    // Without a PSK, hashSize zero bytes take its place as the early input. "derived" then salts
    // the extraction of the shared secret, and both traffic secrets branch off the handshake
    // secret with the same transcript hash, differing only by label.
    if (!derivedFrom(selector, psk.Size ? psk : view(zero, hashSize), derived) ||
        !extract(selector, view(derived, hashSize), shared, handshake) ||
        !tls13DeriveSecret(selector, view(handshake, hashSize), labelView("c hs traffic"), transcriptHash, client,
                           hashSize) ||
        !tls13DeriveSecret(selector, view(handshake, hashSize), labelView("s hs traffic"), transcriptHash, server,
                           hashSize))
        return false;
    // handshakeSecret is handed back because tls13ApplicationSchedule needs it to continue the
    // chain.
    std::memcpy(handshakeSecret, handshake, hashSize);
    std::memcpy(clientSecret, client, hashSize);
    std::memcpy(serverSecret, server, hashSize);
    return true;
}

// Continues from the handshake secret of tls13HandshakeSchedule. All inputs are read before the
// first output is written, so masterSecret may use the same buffer as handshakeSecret.
bool tls13ApplicationSchedule(uint32_t selector, xbytesview handshakeSecret, xbytesview transcriptHash,
                              uint8_t *masterSecret, uint8_t *clientSecret, uint8_t *serverSecret, size_t size)
{
    static const cstr op = "tls13-application-schedule";
    size_t hashSize = scheduleHashSize(selector);
    if (!hashSize)
        return hashUnavailableError(op);
    if (size != hashSize || !tuzBytesViewValid(handshakeSecret) || handshakeSecret.Size != hashSize ||
        !tuzBytesViewValid(transcriptHash) || transcriptHash.Size != hashSize || !masterSecret || !clientSecret ||
        !serverSecret)
        return argumentError(op, "TLS 1.3 application schedule input is invalid");
    // zero is a public constant, so it alone gets no wipe.
    Secret zero = {}, empty, derived, master, client, server;
    Wipe wipeEmpty(empty);
    Wipe wipeDerived(derived);
    Wipe wipeMaster(master);
    Wipe wipeClient(client);
    Wipe wipeServer(server);
    // The "derived" step takes the empty hash, not transcriptHash, which enters only with the two
    // traffic secrets. The last extraction has no new secret to mix in, so its input is hashSize
    // zero bytes.
    if (!tls13EmptyHash(selector, empty, hashSize) ||
        !tls13DeriveSecret(selector, handshakeSecret, labelView("derived"), view(empty, hashSize), derived,
                           hashSize) ||
        !extract(selector, view(derived, hashSize), view(zero, hashSize), master) ||
        !tls13DeriveSecret(selector, view(master, hashSize), labelView("c ap traffic"), transcriptHash, client,
                           hashSize) ||
        !tls13DeriveSecret(selector, view(master, hashSize), labelView("s ap traffic"), transcriptHash, server,
                           hashSize))
        return false;
    std::memcpy(masterSecret, master, hashSize);
    std::memcpy(clientSecret, client, hashSize);
    std::memcpy(serverSecret, server, hashSize);
    return true;
}

// Hashes running followed by prefix, then authenticates that hash with a key derived from psk.
// running holds earlier handshake messages, or is null if there are none; prefix is the
// ClientHello up to its binders, since a binder cannot cover itself.
bool tls13ResumptionBinder(uint32_t selector, xbytesview psk, const Transcript *running, xbytesview prefix,
                           uint8_t *output, size_t size)
{
    static const cstr op = "tls13-resumption-binder";
    size_t hashSize = scheduleHashSize(selector);
    if (!hashSize)
        return hashUnavailableError(op);
    if (!output || size != hashSize || !tuzBytesViewValid(psk) || psk.Size != hashSize ||
        !tuzBytesViewValid(prefix))
        return argumentError(op, "TLS 1.3 resumption binder input is invalid");
    // The transcript must use the PSK's hash, or its digest would not fit the rest of the
    // derivation.
    if (running && (!running->Initialized || running->Hash != selector))
        return argumentError(op, "TLS 1.3 binder transcript prefix is invalid");
    Transcript copy;
    Secret empty, hash, early, binderKey, finishedKey, binder;
    Wipe wipeCopy(copy);
    Wipe wipeEmpty(empty);
    Wipe wipeHash(hash);
    Wipe wipeEarly(early);
    Wipe wipeBinderKey(binderKey);
    Wipe wipeFinishedKey(finishedKey);
    Wipe wipeBinder(binder);
    // Works on a copy, so the caller's transcript can go on to take in the complete ClientHello.
    if (running)
        copy = *running;
    else if (!transcriptInit(&copy, selector))
        return false;
    // The chain is psk to early secret, to binder key over the empty hash, to finished key, to
    // MAC. The message hash enters only in the final MAC.
    if (!transcriptUpdate(&copy, prefix) || !transcriptDigest(&copy, hash, hashSize) ||
        !tls13EmptyHash(selector, empty, hashSize) || !extract(selector, view(nullptr, 0), psk, early) ||
        !tls13DeriveSecret(selector, view(early, hashSize), labelView("res binder"), view(empty, hashSize),
                           binderKey, hashSize) ||
        !tls13ExpandLabel(selector, view(binderKey, hashSize), labelView("finished"), view(nullptr, 0),
                          finishedKey, hashSize) ||
        !tls13FinishedMac(selector, view(finishedKey, hashSize), view(hash, hashSize), binder, hashSize))
        return false;
    std::memcpy(output, binder, hashSize);
    return true;
}

// Derives the next secret from the current one and a new record key from that. next may be the
// buffer behind current, because the result is built in a local and copied last. On failure both
// next and key keep their old values, so the connection state stays consistent.
bool tls13TrafficUpdate(xtlscipher cipher, xbytesview current, uint8_t *next, size_t size, RecordKey *key,
                        cstr operation)
{
    // operation only names the caller in errors raised here; the nested derivations report under
    // their own names.
    cstr op = operation ? operation : "tls13-traffic-update";
    const xtlscipherinfo *row = tls13Row(cipher);
    if (!row || !next || !key || !tuzBytesViewValid(current) || current.Size != row->HashSize ||
        size != row->HashSize)
        return argumentError(op, "TLS KeyUpdate traffic state is inconsistent");
    uint32_t selector = scheduleHash(row->Hash);
    Secret secret;
    RecordKey fresh;
    Wipe wipeSecret(secret);
    Wipe wipeFresh(fresh);
    if (!tls13ExpandLabel(selector, current, labelView("traffic upd"), view(nullptr, 0), secret, size) ||
        !tls13RecordKeyDerive(cipher, view(secret, size), &fresh))
        return false;
    std::memcpy(next, secret, size);
    // The old key is cleared only now that its successor exists. The copy has to stand on its own,
    // as fresh is wiped on return.
    recordKeyClear(key);
    *key = fresh;
    return true;
}

// Plans the answer to a peer's KeyUpdate without touching live state; the caller installs the
// plan. Request 0 moves only the read side, request 1 also the write side and adds a reply.
bool tls13KeyUpdateReceive(xtlscipher cipher, xbytesview readSecret, xbytesview writeSecret, uint32_t request,
                           KeyUpdatePlan *plan, cstr operation)
{
    if (!plan || !operation || request > 1)
        return argumentError(operation ? operation : "tls13-key-update-receive",
                             "TLS KeyUpdate receive arguments are invalid");
    // Leaves the write fields and MessageSize at zero when no reply is due. It happens before the
    // secrets are read, so readSecret and writeSecret must not point into plan.
    tuzSecureZero(plan, sizeof *plan);
    const xtlscipherinfo *row = tls13Row(cipher);
    // An unsupported cipher gives size 0 here and is then refused by tls13TrafficUpdate, which
    // raises the error.
    size_t size = row ? row->HashSize : 0;
    bool ok = tls13TrafficUpdate(cipher, readSecret, plan->ReadSecret, size, &plan->ReadKey, operation) &&
              (request == 0 ||
               tls13TrafficUpdate(cipher, writeSecret, plan->WriteSecret, size, &plan->WriteKey, operation));
    if (!ok) {
        planFail(plan);
        return false;
    }
    // The reply carries request 0, as asking for an update in return would make the two sides
    // answer each other without end. It belongs under the old write key, with plan->WriteKey
    // taking over afterwards.
    if (request == 1)
        planMessage(plan, 0);
    return true;
}

// Plans an update started by this side. Only the write side advances; the read side changes when
// the peer sends its own KeyUpdate, handled by tls13KeyUpdateReceive.
bool tls13KeyUpdateSend(xtlscipher cipher, xbytesview writeSecret, uint32_t request, KeyUpdatePlan *plan,
                        cstr operation)
{
    if (!plan || !operation)
        return argumentError(operation ? operation : "tls13-key-update-send",
                             "TLS KeyUpdate send arguments are invalid");
    tuzSecureZero(plan, sizeof *plan);
    const xtlscipherinfo *row = tls13Row(cipher);
    size_t size = row ? row->HashSize : 0;
    if (!tls13TrafficUpdate(cipher, writeSecret, plan->WriteSecret, size, &plan->WriteKey, operation)) {
        planFail(plan);
        return false;
    }
    // Tested after the derivation, so a bad cipher or secret is reported before a bad request, and
    // the new secret and key must be cleared again before returning.
    if (request > 1) {
        planFail(plan);
        return raise(XERR_VALUE, XTLS_ERROR_HANDSHAKE, operation, "TLS KeyUpdate request value is invalid");
    }
    planMessage(plan, request);
    return true;
}

}  // namespace tuz::tls
