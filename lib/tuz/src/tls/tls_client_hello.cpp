/* The ClientHello: its exact size from the offers, the first hello in the
 * buffer creation reserved and the retry hello in a block of its own, the
 * extensions in a fixed order with pre_shared_key last, and the binder
 * written over the hello truncated before its binders list. */
#include <tuz/memory.h>
#include <tuz/tls.h>

#include <cstring>

#include "core/bytes.h"
#include "hash/random_internal.h"
#include "tls/client_internal.h"
#include "tls/error_internal.h"
#include "tls/hello_internal.h"
#include "tls/record_internal.h"
#include "tls/session_internal.h"

namespace tuz::tls {

namespace {

// Lays out, signs with a PSK binder and queues the client's first or second hello.
// clientHelloBuild drives it: ticketToOffer decides on the ticket, clientHelloSize computes the
// length, writeExtensions fills the vector and clientBinderWrite completes it before the bytes are
// cut into records. Sizes are computed ahead of writing, so clientHelloSize and writeExtensions
// must be changed together; a difference between them ends the build with an error. The finished
// hello stays in state->Hello, because the handshake transcript hashes it later.
constexpr cstr kBuildOp = "build-client-hello";
constexpr cstr kBinderOp = "write-tls-client-binder";
// The most plaintext one TLS record may carry, 2^14 bytes.
constexpr size_t kFragment = 16384;
// The psk_dhe_ke mode of RFC 8446: a resumed handshake still runs a key exchange, so the hello
// carries a key share beside the ticket.
constexpr uint8_t kPskDheKe = 1;
// The empty renegotiated_connection of RFC 5746: one length byte of zero, as an initial handshake
// has no earlier one to refer to.
constexpr uint8_t kRenegotiationInfo[1] = {0};

/* Everything before the extension vector: header, version, random, the
 * session id with its length, the suites with theirs, one compression
 * method with its length, then the vector's own length. */
size_t fixedSize(size_t cipherCount) { return kHandshakeHeaderSize + 2 + 32 + 33 + 2 + 2 * cipherCount + 2 + 2; }

/* Plaintext records carrying `size` bytes of handshake data. */
size_t recordsSize(size_t size) { return size + kRecordHeaderSize * ((size + kFragment - 1) / kFragment); }

bool sizeError(cstr operation)
{
    return raise(XERR_RANGE, XTLS_ERROR_EXTENSION, operation, "TLS client extension vector is too long");
}

// The chain stops at the first writer that fails, and optional extensions count as written when
// there is nothing to send. The conditions mirror those in clientHelloSize one by one.
bool writeExtensions(const ClientState &state, xbytesview cookie, const xtlsresumeinfo *ticket, uint8_t *output,
                     size_t size)
{
    xtlswriter w;
    xtlskeyshare share{state.Group, {state.PublicKey, state.PublicKeySize}};
    // Holds the binder's place at its final length. The real value depends on the bytes before it,
    // length fields included, so it can be computed only after the rest is written.
    uint8_t zeroBinder[kMaxHashSize] = {};
    bool ok = tuzTlsWriterInit(&w, output, size) &&
              (!state.ServerName.Size || tuzTlsWriterHostName(&w, state.ServerName)) &&
              tuzTlsWriterClientVersions(&w, state.Versions, state.VersionCount) &&
              (!state.Tls12Offered ||
               (tuzTlsWriterExtension(&w, XTLS_EXTENSION_EXTENDED_MASTER_SECRET, {}) &&
                tuzTlsWriterExtension(&w, XTLS_EXTENSION_RENEGOTIATION_INFO,
                                      {kRenegotiationInfo, sizeof kRenegotiationInfo}))) &&
              tuzTlsWriterIds(&w, XTLS_EXTENSION_SUPPORTED_GROUPS, state.Groups, state.GroupCount) &&
              (!state.SignatureCount || tuzTlsWriterIds(&w, XTLS_EXTENSION_SIGNATURE_ALGORITHMS,
                                                        state.Signatures, state.SignatureCount)) &&
              (!state.ProtocolCount || tuzTlsWriterProtocols(&w, state.Protocols, state.ProtocolCount)) &&
              tuzTlsWriterClientKeyShares(&w, &share, 1) &&
              (!cookie.Size || tuzTlsWriterRetryCookie(&w, cookie));
    // RFC 8446 wants pre_shared_key as the last extension, so nothing may be added after this
    // block.
    if (ok && ticket) {
        xtlspsk psk{ticket->Ticket, state.ObfuscatedAge, {zeroBinder, ticket->Secret.Size}};
        ok = tuzTlsWriterPskModes(&w, &kPskDheKe, 1) && tuzTlsWriterClientPsks(&w, &psk, 1);
    }
    if (!ok)
        return sessionWrapError(kBuildOp, "TLS ClientHello extensions could not be written");
    // The writer can succeed and still fall short of the announced length, which would leave
    // unwritten bytes at the end of the hello.
    if (w.Size != size)
        return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kBuildOp, "TLS ClientHello layout is inconsistent");
    return true;
}

/* The ticket to offer in this hello: none without one, and after a retry
 * only when its hash is the running transcript's. */
bool ticketToOffer(const ClientState &state, bool retry, xtlsresumeinfo *info, bool *offer)
{
    *offer = false;
    // Having no ticket is a normal case: the call succeeds with offer false. A false return is
    // kept for a resume object that cannot be read.
    if (!state.Resume)
        return true;
    if (!tuzTlsResumeInfo(state.Resume, info))
        return false;
    // After a retry the binder continues the running transcript, so both need one hash. A SHA-384
    // ticket is left out when the retry chose a SHA-256 suite; the handshake then goes on without
    // it.
    const xtlscipherinfo *row = tuzTlsCipherInfo(info->Cipher);
    *offer = row && (!retry || scheduleHash(row->Hash) == state.Transcript.Hash);
    return true;
}

}  // namespace

// Adds up what writeExtensions will produce, with a null ticket meaning none is offered. The two
// outputs are set only on success, and operation names the caller in the errors.
bool clientHelloSize(const ClientState &state, size_t publicSize, size_t cookieSize, const xtlsresumeinfo *ticket,
                     size_t handshakeLimit, size_t *extensions, size_t *message, cstr operation)
{
    // Each term is bounded far below SIZE_MAX by the checks at creation
    // except the names and tickets, which stay under 2^17 each.
    size_t n = 0;
    // Four bytes of extension header, two of list length, one of name type and two of name length
    // make 9; "example.com" takes 20 in all.
    if (state.ServerName.Size)
        n += 9 + state.ServerName.Size;
    n += 5 + 2 * state.VersionCount;
    // An empty extended_master_secret takes 4 bytes and renegotiation_info with its single byte
    // takes 5.
    if (state.Tls12Offered)
        n += 9;
    n += 6 + 2 * state.GroupCount;
    if (state.SignatureCount)
        n += 6 + 2 * state.SignatureCount;
    if (state.ProtocolCount) {
        n += 6;
        // The test inside the loop ends the sum soon after it passes the limit, however many names
        // follow. For "h2" and "http/1.1" the extension takes 6 + 3 + 9 = 18 bytes.
        for (size_t i = 0; i < state.ProtocolCount; ++i) {
            n += 1 + state.Protocols[i].Size;
            if (n > 65535)
                return sizeError(operation);
        }
    }
    // Extension header 4, list length 2, group 2 and key length 2; an X25519 share of 32 bytes
    // takes 42.
    n += 10 + publicSize;
    if (cookieSize)
        n += 6 + cookieSize;
    // The 21 bytes are 6 for the whole psk_key_exchange_modes extension and 15 for pre_shared_key
    // around its data: header 4, identities length 2, identity length 2, age 4, binders length 2
    // and binder length 1.
    if (ticket)
        n += 21 + ticket->Ticket.Size + ticket->Secret.Size;
    // The vector's length travels in two bytes, so 65535 is the most it can announce.
    if (n > 65535)
        return sizeError(operation);
    // Three suites give a fixed part of 4 + 2 + 32 + 33 + 2 + 6 + 2 + 2 = 83 bytes.
    size_t whole = fixedSize(state.CipherCount) + n;
    if (whole > handshakeLimit)
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, operation, "TLS ClientHello exceeds the configured handshake limit");
    *extensions = n;
    *message = whole;
    return true;
}

// Expects a finished hello whose binder is still a placeholder. running is null for the first
// hello and the transcript of first hello and retry request for the second. The hello is parsed
// again, so the binder is written only where a receiver would look for it.
bool clientBinderWrite(const ClientState *state, const Transcript *running, uint8_t *message, size_t size)
{
    xtlsresumeinfo info;
    if (!state || !state->Resume || !tuzTlsResumeInfo(state->Resume, &info))
        return raise(XERR_STATE, XTLS_ERROR_STATE, kBinderOp, "TLS client resume state is not initialized");
    const xtlscipherinfo *row = tuzTlsCipherInfo(info.Cipher);
    size_t binderSize = info.Secret.Size;
    // A binder is an HMAC under the suite's hash, so secret, binder and hash share one length,
    // which must also fit the local buffer.
    if (!row || row->HashSize != binderSize || binderSize > kMaxHashSize)
        return raise(XERR_VALUE, XTLS_ERROR_CIPHER, kBinderOp, "TLS client resume cipher and PSK are inconsistent");

    constexpr cstr notFinal = "TLS client PSK extension is not the final single offer";
    constexpr cstr mismatch = "TLS client PSK binder layout does not match its resume object";
    xtlsclienthello hello;
    if (!message || size < kHandshakeHeaderSize || message[0] != XTLS_HANDSHAKE_CLIENT_HELLO ||
        core::loadBe24(message + 1) != size - kHandshakeHeaderSize ||
        !tuzTlsClientHelloParse({message + kHandshakeHeaderSize, size - kHandshakeHeaderSize}, &hello))
        return raise(XERR_INTERNAL, XTLS_ERROR_EXTENSION, kBinderOp, mismatch);
    xtlsextensioncursor cursor;
    xtlsextension extension, last{};
    xtlsitemresult r;
    if (!tuzTlsExtensionsInit(&cursor, hello.Extensions))
        return false;
    // Walks to the end so that last holds the final extension; finding pre_shared_key somewhere
    // would not show that nothing follows it.
    while ((r = tuzTlsExtensionsRead(&cursor, &extension)) == XTLS_ITEM_VALUE)
        last = extension;
    if (r == XTLS_ITEM_ERROR)
        return false;
    if (last.Type != XTLS_EXTENSION_PRE_SHARED_KEY) {
        // Looked up just to pick the message: present but not last, or not there at all.
        xtlsextension anywhere;
        bool present = tuzTlsExtensionsFind(hello.Extensions, XTLS_EXTENSION_PRE_SHARED_KEY, &anywhere) ==
                       XTLS_ITEM_VALUE;
        return raise(XERR_INTERNAL, XTLS_ERROR_EXTENSION, kBinderOp, present ? notFinal : mismatch);
    }
    xtlspskcursor psks;
    xtlspsk psk, extra;
    // One identity must be read and the next read must report the end, since a single binder is
    // computed.
    if (!tuzTlsClientPsks(last.Data, &psks) || tuzTlsPsksRead(&psks, &psk) != XTLS_ITEM_VALUE ||
        tuzTlsPsksRead(&psks, &extra) != XTLS_ITEM_DONE)
        return raise(XERR_INTERNAL, XTLS_ERROR_EXTENSION, kBinderOp, notFinal);
    // Identity, age and binder length must be those of the ticket held. The pointer test proves
    // that the binder ends exactly where the message does, which the prefix and the final copy
    // below depend on.
    if (psk.Identity.Size != info.Ticket.Size ||
        std::memcmp(psk.Identity.Data, info.Ticket.Data, info.Ticket.Size) != 0 ||
        psk.ObfuscatedAge != state->ObfuscatedAge || psk.Binder.Size != binderSize ||
        psk.Binder.Data + binderSize != message + size)
        return raise(XERR_INTERNAL, XTLS_ERROR_EXTENSION, kBinderOp, mismatch);

    uint8_t binder[kMaxHashSize];
    // The prefix stops before the binders list's length and the binder's.
    size_t prefix = size - binderSize - 3;
    // With a 32-byte binder and a hello of 512 bytes the prefix is 512 - 32 - 2 - 1 = 477 bytes.
    // The lengths inside it already count the binder, as RFC 8446 requires, which is why the
    // placeholder had to be there first.
    if (!tls13ResumptionBinder(scheduleHash(row->Hash), info.Secret, running, {message, prefix}, binder,
                               binderSize)) {
        tuzSecureZero(binder, sizeof binder);
        return false;
    }
    std::memcpy(message + size - binderSize, binder, binderSize);
    tuzSecureZero(binder, sizeof binder);
    return true;
}

// Builds the hello for state->Group and queues it. For a retry the caller must have put the new
// group and the running transcript into the state beforehand.
bool clientHelloBuild(xtlssession *session, ClientState *state, xbytesview cookie, bool retry)
{
    if (!session || !state)
        return argumentError(kBuildOp, "TLS client session or state is null");
    const xtlsgroupinfo *group = tuzTlsGroupInfo(state->Group);
    const xtlslimits *limits = session->Limits;
    if (!group || !limits || group->PrivateSize > state->PrivateCapacity ||
        group->PublicSize > state->PublicCapacity)
        return raise(XERR_UNSUPPORTED, XTLS_ERROR_KEY_EXCHANGE, kBuildOp,
                     "TLS retry group exceeds the client key-share capacity");
    // The cookie sits behind its own two-byte length inside an extension of at most 65535 bytes,
    // which leaves 65533.
    if (!viewValid(cookie) || cookie.Size > 65533)
        return argumentError(kBuildOp, "TLS client retry cookie or size output is invalid");
    xtlsresumeinfo ticket;
    bool offer;
    if (!ticketToOffer(*state, retry, &ticket, &offer))
        return false;
    size_t extensions = 0, size = 0;
    if (!clientHelloSize(*state, group->PublicSize, cookie.Size, offer ? &ticket : nullptr,
                         limits->HandshakeLimit, &extensions, &size, kBuildOp))
        return false;
    // The first hello goes into a buffer reserved earlier for FirstHelloSize, so a different size
    // must not be written there.
    if (!retry && size != state->FirstHelloSize)
        return raise(XERR_INTERNAL, XTLS_ERROR_INTERNAL, kBuildOp, "TLS initial ClientHello layout is inconsistent");
    // Room first, so a refused hello changes nothing.
    size_t wire = recordsSize(size);
    // A hello of 20000 bytes needs two records and 20000 + 2 * 5 = 20010 bytes. This test refuses
    // what could not fit even an empty queue; the next one counts what is already waiting.
    if (wire > limits->SendLimit)
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, kBuildOp, "TLS send limit cannot hold the ClientHello");
    if (!sessionQueueFits(&session->Send, wire, limits->SendLimit))
        return raise(XERR_RANGE, XTLS_ERROR_LIMIT, kBuildOp, "TLS send queue has no room for the ClientHello");

    uint8_t *buffer = state->FirstHello;
    // A retry hello may be longer than the first, through a cookie or a larger share, so it gets
    // its own block.
    if (retry) {
        buffer = static_cast<uint8_t *>(tuzMalloc(size));
        if (!buffer)
            return handshakeError(kBuildOp, "TLS retry ClientHello allocation failed");
    }
    // Frees the new block on the failing returns below. After success it is pointed at the former
    // retry hello instead, so the same destructor releases that one. For the first hello block is
    // null and nothing is freed.
    struct Drop {
        uint8_t *block;
        size_t size;
        ~Drop()
        {
            if (block) {
                tuzSecureZero(block, size);
                tuzFree(block);
            }
        }
    } drop{retry ? buffer : nullptr, size};

    // Random and session id are drawn only for the first hello: RFC 8446 has the second repeat
    // them, and the server's echo is compared with the stored id. The key pair is new in both
    // cases, overwriting the former one.
    if ((!retry && (!tuzSecureRandomFill(state->ClientRandom, sizeof state->ClientRandom) ||
                    !tuzSecureRandomFill(state->SessionId, sizeof state->SessionId))) ||
        !tuzTlsKeyShareGenerate(group->Group, state->PrivateKey, state->PrivateCapacity, state->PublicKey,
                                state->PublicCapacity))
        return handshakeError("start-tls-client", "TLS client random or key share generation failed");
    state->PrivateKeySize = group->PrivateSize;
    state->PublicKeySize = group->PublicSize;

    uint8_t *at = buffer;
    *at++ = XTLS_HANDSHAKE_CLIENT_HELLO;
    // The length leaves out the four-byte header. The version after it stays at TLS 1.2 even when
    // 1.3 is offered; supported_versions carries the real offer.
    core::storeBe24(at, (uint32_t)(size - kHandshakeHeaderSize));
    core::storeBe16(at + 3, XTLS_VERSION_1_2);
    at += 5;
    std::memcpy(at, state->ClientRandom, kClientRandomSize);
    at += kClientRandomSize;
    *at++ = kClientSessionIdSize;
    std::memcpy(at, state->SessionId, kClientSessionIdSize);
    at += kClientSessionIdSize;
    // A length in bytes, not a count: three suites are announced as 6.
    core::storeBe16(at, (uint16_t)(2 * state->CipherCount));
    at += 2;
    for (size_t i = 0; i < state->CipherCount; ++i, at += 2)
        core::storeBe16(at, (uint16_t)state->Ciphers[i]);
    *at++ = 1;
    *at++ = 0;
    core::storeBe16(at, (uint16_t)extensions);
    at += 2;
    if (!writeExtensions(*state, cookie, offer ? &ticket : nullptr, at, extensions))
        return false;
    // Kept so that a failed binder leaves the flag as it was before the call.
    bool previousOffer = state->TicketOffered;
    state->TicketOffered = offer;
    // Must follow the last other write to the buffer, because the binder covers the hello up to
    // the binders list.
    if (offer && !clientBinderWrite(state, retry ? &state->Transcript : nullptr, buffer, size)) {
        state->TicketOffered = previousOffer;
        return false;
    }

    // A hello of 20000 bytes leaves as fragments of 16384 and 3616. The room for their headers was
    // checked above.
    for (size_t done = 0; done < size;) {
        size_t part = size - done < kFragment ? size - done : kFragment;
        if (sessionQueuePlainRecord(session, XTLS_RECORD_HANDSHAKE, XTLS_VERSION_1_2, {buffer + done, part}) !=
            XTLS_OK)
            return sessionWrapError(kBuildOp, "TLS ClientHello could not be queued");
        done += part;
    }
    if (retry) {
        // Ownership changes hands here: drop takes the old block and the state the new one, so
        // neither is freed twice.
        drop.block = state->RetryHello; // a former retry hello, if any
        drop.size = state->RetryHelloSize;
        state->RetryHello = buffer;
        state->RetryHelloSize = size;
    }
    // For a retry this replaces the first hello, which by then is already in the transcript; the
    // ServerHello step adds the one named here.
    state->Hello = buffer;
    state->HelloSize = size;
    state->Step = kClientExpectServerHello;
    return sessionSetState(session, XTLS_STATE_HANDSHAKE) &&
           sessionSetWait(session, XTLS_WAIT_INPUT | XTLS_WAIT_OUTPUT);
}

}  // namespace tuz::tls
