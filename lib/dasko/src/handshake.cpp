// The connection handshake. Unauthenticated input is checked completely
// before anything changes: a step that creates objects builds them aside and
// adopts them only when every part succeeded, so a forged or stale packet
// leaves the handshake exactly as it was. Flights are cached as sent and
// repeated byte for byte, so no nonce ever covers two different plaintexts.
#include "crypto_internal.h"
#include "handshake_internal.h"
#include "wire_internal.h"

#include <tuz/crypto.h>
#include <tuz/hash.h>
#include <tuz/memory.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

using namespace dasko::handshake;
using dasko::wire::allZero;

namespace {

constexpr size_t kRetryPayload = kId + kHash + DASKO_COOKIE_SIZE;                      // 88
constexpr size_t kRetryPacket = DASKO_HEADER_SIZE + kRetryPayload;                     // 136
constexpr size_t kMessage1 = 128;                                                      // Noise, 32-byte parameters
constexpr size_t kMessage2 = 80;
constexpr size_t kHandshakePayload = DASKO_HELLO_SIZE + DASKO_COOKIE_SIZE + kMessage1; // 264
constexpr size_t kReplyPacket = DASKO_HEADER_SIZE + kMessage2;                         // 128
static_assert(DASKO_HEADER_SIZE + kHandshakePayload == DASKO_HANDSHAKE_PACKET_MAX);

// PING, KEY_CONFIRM(1); the reply adds an ACK of exactly [1, 1] with delay 0.
constexpr uint8_t kProof[12] = {DASKO_FRAME_PING, 0, 0, 0, DASKO_FRAME_KEY_CONFIRM, 0, 0, 4, 0, 0, 0, 1};
constexpr uint8_t kProofReply[40] = {
    DASKO_FRAME_PING, 0, 0, 0,
    DASKO_FRAME_KEY_CONFIRM, 0, 0, 4, 0, 0, 0, 1,
    DASKO_FRAME_ACK, 0, 0, 24, 0, 0, 0, 0, /* delay */ 0, 1, /* count */ 0, 0, /* reserved */
    0, 0, 0, 0, 0, 0, 0, 1, /* first */ 0, 0, 0, 0, 0, 0, 0, 1 /* last */};
constexpr size_t kProofPacket = DASKO_HEADER_SIZE + sizeof kProof + DASKO_TAG_SIZE;           // 76
constexpr size_t kProofReplyPacket = DASKO_HEADER_SIZE + sizeof kProofReply + DASKO_TAG_SIZE; // 104

constexpr uint64_t kFirstInterval = 250000;
constexpr uint32_t kBackoffSteps = 3; // 250 ms, 500 ms, 1 s, then 2 s

bool same(const uint8_t *a, const uint8_t *b, size_t size) { return tuzConstTimeEqual(a, b, size); }

// Every check is evaluated before the verdict, so timing does not tell
// which one failed.
bool every(std::initializer_list<bool> checks)
{
    bool ok = true;
    for (bool check : checks)
        ok = ok && check;
    return ok;
}

daskoresult checkConfig(const daskohandshakeconfig *c, daskorole role, uint64_t nowUs)
{
    if (!c || !c->StaticPrivate || allZero(c->StaticPrivate, kKey) || !c->Scope || allZero(c->Scope, kId))
        return DASKO_ARGUMENT;
    if (c->PeerPublic && allZero(c->PeerPublic, kKey))
        return DASKO_ARGUMENT;
    if (role == DASKO_INITIATOR && !c->PeerPublic)
        return DASKO_ARGUMENT;
    if (role == DASKO_RESPONDER &&
        (!c->LocalPublic || allZero(c->LocalPublic, kKey) || (!c->PeerPublic && !c->Trust)))
        return DASKO_ARGUMENT;
    uint8_t block[DASKO_PARAMETERS_SIZE];
    if (tuzRudpParametersEncode(&c->Parameters, block, sizeof block) != DASKO_OK)
        return DASKO_ARGUMENT;
    uint64_t timeout = c->TimeoutUs ? c->TimeoutUs : DASKO_HANDSHAKE_DEFAULT_TIMEOUT_US;
    if (timeout < DASKO_HANDSHAKE_MIN_TIMEOUT_US || timeout > DASKO_HANDSHAKE_MAX_TIMEOUT_US ||
        nowUs > UINT64_MAX - timeout)
        return DASKO_ARGUMENT;
    return DASKO_OK;
}

// A zeroed object with what both roles copy from the configuration.
daskohandshake *allocate(const daskohandshakeconfig *c, daskorole role, uint64_t nowUs)
{
    auto *hs = static_cast<daskohandshake *>(tuzCalloc(1, sizeof(daskohandshake)));
    if (!hs)
        return nullptr;
    hs->Role = role;
    hs->Trust = c->Trust;
    hs->TrustContext = c->TrustContext;
    hs->Parameters = c->Parameters;
    hs->DeadlineUs = nowUs + (c->TimeoutUs ? c->TimeoutUs : DASKO_HANDSHAKE_DEFAULT_TIMEOUT_US);
    hs->NextSendUs = hs->LastNowUs = nowUs;
    std::memcpy(hs->StaticPrivate, c->StaticPrivate, kKey);
    std::memcpy(hs->Scope, c->Scope, kId);
    if (c->PeerPublic) {
        hs->HasPin = true;
        std::memcpy(hs->Pin, c->PeerPublic, kKey);
    }
    return hs;
}

daskoresult encode(daskopackettype type, const uint8_t *connectionId, uint64_t number, const uint8_t *payload,
                   size_t size, uint8_t *output, size_t capacity, size_t *written)
{
    daskowireheader h = {.Type = type, .PayloadSize = (uint16_t)size, .KeyEpoch = 0, .ConnectionId = {},
                         .PacketNumber = number};
    std::memcpy(h.ConnectionId, connectionId, kId);
    return tuzRudpPacketEncode(output, capacity, written, &h, payload, size);
}

// Client ID, pinned key and random nonzero, and the client ID not the scope.
bool helloWellFormed(const uint8_t *hello, const uint8_t *scope)
{
    return every({!allZero(hello, kId), !allZero(hello + kId, kKey), !allZero(hello + kId + kKey, 16),
                  !same(hello, scope, kId)});
}

bool serverIdUsable(const uint8_t *server, const uint8_t *client, const uint8_t *scope)
{
    return every({!allZero(server, kId), !same(server, client, kId), !same(server, scope, kId)});
}

const uint8_t *localId(const daskohandshake *hs) { return hs->Role == DASKO_INITIATOR ? hs->ClientId : hs->ServerId; }
const uint8_t *peerId(const daskohandshake *hs) { return hs->Role == DASKO_INITIATOR ? hs->ServerId : hs->ClientId; }

void eraseSecrets(daskohandshake *hs)
{
    tuzRudpNoiseDestroy(hs->Noise);
    hs->Noise = nullptr;
    tuzSecureZeroRaw(hs->StaticPrivate, kKey);
}

daskoresult fail(daskohandshake *hs, daskoresult rc)
{
    hs->Failure = rc;
    hs->Phase = DASKO_HANDSHAKE_FAILED;
    eraseSecrets(hs);
    tuzRudpCipherDestroy(hs->Cipher);
    hs->Cipher = nullptr;
    tuzSecureZeroRaw(hs->Flight, sizeof hs->Flight);
    hs->FlightSize = 0;
    return rc;
}

// Reads the authenticated peer key and parameters once Noise is complete.
daskoresult learnPeer(daskohandshake *hs)
{
    uint8_t block[DASKO_PARAMETERS_SIZE];
    size_t size = 0;
    daskoresult rc = tuzRudpNoisePeerParameters(hs->Noise, block, sizeof block, &size);
    if (rc == DASKO_OK)
        rc = tuzRudpParametersDecode(block, size, &hs->PeerParameters);
    if (rc != DASKO_OK)
        return rc;
    daskonoiseinfo info;
    if ((rc = tuzRudpNoiseInfo(hs->Noise, &info)) != DASKO_OK)
        return rc;
    std::memcpy(hs->PeerPublic, info.PeerPublic, kKey);
    hs->PeerKnown = true;
    return DASKO_OK;
}

void startFlight(daskohandshake *hs, uint64_t nowUs)
{
    hs->Attempts = 0;
    hs->NextSendUs = nowUs;
}

// Moves the Noise keys into the protector; the initiator then seals its
// proof as the flight. A NO_MEMORY keeps the progress for a later retry.
daskoresult buildProtector(daskohandshake *hs)
{
    if (hs->Cipher)
        return DASKO_OK;
    if (daskoresult rc = tuzRudpNoiseCreateCipher(hs->Noise, localId(hs), peerId(hs), 0, &hs->Cipher))
        return rc;
    eraseSecrets(hs);
    if (hs->Role != DASKO_INITIATOR)
        return DASKO_OK;
    size_t written = 0;
    if (tuzRudpCipherSeal(hs->Cipher, kProof, sizeof kProof, hs->Flight, sizeof hs->Flight, &written) != DASKO_OK ||
        written != kProofPacket)
        return DASKO_IO_ERROR;
    hs->FlightSize = written;
    return DASKO_OK;
}

// RETRY received by the initiator: the Noise state and the HANDSHAKE flight
// are built aside and adopted only when all of it worked.
daskoresult inputRetry(daskohandshake *hs, const daskowirepacket &p, uint64_t nowUs)
{
    const uint8_t *server = p.Payload, *hash = p.Payload + kId, *cookie = p.Payload + kId + kHash;
    uint8_t localHash[kHash], derived[kId];
    if (p.Header.Type != DASKO_PACKET_RETRY || p.Header.PacketNumber != 1 || p.Header.PayloadSize != kRetryPayload ||
        !same(p.Header.ConnectionId, hs->ClientId, kId))
        return DASKO_AUTH_FAILED;
    if (!dasko::handshake::helloHash(hs->Scope, hs->Hello, localHash) || !serverId(hash, cookie, derived))
        return DASKO_IO_ERROR;
    if (!every({same(hash, localHash, kHash), same(server, derived, kId)}) ||
        !serverIdUsable(server, hs->ClientId, hs->Scope))
        return DASKO_AUTH_FAILED;
    uint8_t pro[kPrologue];
    prologue(hs->Scope, hs->Hello, server, pro);
    daskonoiseconfig nc = {.Role = DASKO_INITIATOR, .StaticPrivate = hs->StaticPrivate, .PeerPublic = hs->Pin,
                           .Prologue = pro, .PrologueSize = sizeof pro, .Trust = nullptr, .TrustContext = nullptr};
    daskonoise *noise = nullptr;
    if (daskoresult rc = tuzRudpNoiseCreate(&nc, &noise))
        return rc;
    uint8_t payload[kHandshakePayload], params[DASKO_PARAMETERS_SIZE], flight[DASKO_HANDSHAKE_PACKET_MAX];
    std::memcpy(payload, hs->Hello, DASKO_HELLO_SIZE);
    std::memcpy(payload + DASKO_HELLO_SIZE, cookie, DASKO_COOKIE_SIZE);
    size_t written = 0, size = 0;
    daskoresult rc = tuzRudpParametersEncode(&hs->Parameters, params, sizeof params);
    if (rc == DASKO_OK)
        rc = tuzRudpNoiseWrite(noise, params, sizeof params, payload + DASKO_HELLO_SIZE + DASKO_COOKIE_SIZE, kMessage1,
                               &written);
    if (rc == DASKO_OK && written != kMessage1)
        rc = DASKO_IO_ERROR;
    if (rc == DASKO_OK)
        rc = encode(DASKO_PACKET_HANDSHAKE, server, 1, payload, sizeof payload, flight, sizeof flight, &size);
    if (rc != DASKO_OK) {
        tuzRudpNoiseDestroy(noise);
        return rc;
    }
    std::memcpy(hs->ServerId, server, kId);
    std::memcpy(hs->Cookie, cookie, DASKO_COOKIE_SIZE);
    hs->Noise = noise;
    std::memcpy(hs->Flight, flight, size);
    hs->FlightSize = size;
    startFlight(hs, nowUs);
    hs->Phase = DASKO_HANDSHAKE_NOISE;
    return DASKO_OK;
}

// The Noise reply: Read works on a copy of its state, so a forgery changes
// nothing; the parameters it authenticates fail the handshake when bad.
daskoresult inputReply(daskohandshake *hs, const daskowirepacket &p, uint64_t nowUs)
{
    if (p.Header.Type != DASKO_PACKET_HANDSHAKE || p.Header.PayloadSize != kMessage2 ||
        p.Header.PacketNumber != 2 || !same(p.Header.ConnectionId, hs->ClientId, kId))
        return DASKO_AUTH_FAILED;
    if (daskoresult rc = tuzRudpNoiseRead(hs->Noise, p.Payload, kMessage2))
        return rc;
    if (daskoresult rc = learnPeer(hs))
        return fail(hs, rc);
    hs->Phase = DASKO_HANDSHAKE_PROOF;
    tuzSecureZeroRaw(hs->Flight, sizeof hs->Flight);
    hs->FlightSize = 0;
    startFlight(hs, nowUs);
    daskoresult rc = buildProtector(hs);
    if (rc != DASKO_OK && rc != DASKO_NO_MEMORY)
        return fail(hs, rc);
    return DASKO_OK;
}

daskoresult inputProof(daskohandshake *hs, const uint8_t *packet, size_t size, const daskowirepacket &p,
                       uint64_t nowUs)
{
    if (daskoresult rc = buildProtector(hs))
        return rc == DASKO_NO_MEMORY ? rc : fail(hs, rc);
    if (p.Header.Type != DASKO_PACKET_DATA || p.Header.PacketNumber != 1 || p.Header.KeyEpoch != 1)
        return DASKO_AUTH_FAILED;
    uint8_t plain[DASKO_FRAME_AREA_MAX];
    dasko::crypto::Wipe wipe{plain, sizeof plain};
    size_t written = 0;
    daskoresult rc = tuzRudpCipherOpen(hs->Cipher, packet, size, plain, sizeof plain, &written);
    if (rc == DASKO_MALFORMED)
        return fail(hs, rc);
    if (rc != DASKO_OK)
        return rc;
    bool initiator = hs->Role == DASKO_INITIATOR;
    const uint8_t *expect = initiator ? kProofReply : kProof;
    size_t expectSize = initiator ? sizeof kProofReply : sizeof kProof;
    if (written != expectSize || std::memcmp(plain, expect, expectSize) != 0)
        return fail(hs, DASKO_MALFORMED);
    tuzSecureZeroRaw(hs->Flight, sizeof hs->Flight);
    hs->FlightSize = 0;
    if (!initiator) {
        // The proof reply stays on offer after the protector is handed over.
        if (tuzRudpCipherSeal(hs->Cipher, kProofReply, sizeof kProofReply, hs->Flight, sizeof hs->Flight,
                              &written) != DASKO_OK ||
            written != kProofReplyPacket)
            return fail(hs, DASKO_IO_ERROR);
        hs->FlightSize = written;
        startFlight(hs, nowUs);
    }
    hs->Phase = DASKO_HANDSHAKE_ESTABLISHED;
    return DASKO_OK;
}

} // namespace

extern "C" {

size_t tuzRudpHandshakeAllocationSize(void)
{
    return sizeof(daskohandshake) + tuzRudpNoiseAllocationSize() + tuzRudpCipherAllocationSize();
}

daskoresult tuzRudpHandshakeCreate(const daskohandshakeconfig *config, uint64_t nowUs, daskohandshake **handshake)
{
    if (!handshake)
        return DASKO_ARGUMENT;
    if (daskoresult rc = checkConfig(config, DASKO_INITIATOR, nowUs))
        return rc;
    daskohandshake *hs = allocate(config, DASKO_INITIATOR, nowUs);
    if (!hs)
        return DASKO_NO_MEMORY;
    uint8_t random[16];
    daskoresult rc = DASKO_OK;
    if (!dasko::crypto::primitives().random(hs->ClientId, kId) ||
        !dasko::crypto::primitives().random(random, sizeof random) || allZero(hs->ClientId, kId) ||
        allZero(random, sizeof random) || same(hs->ClientId, hs->Scope, kId))
        rc = DASKO_IO_ERROR;
    if (rc == DASKO_OK) {
        std::memcpy(hs->Hello, hs->ClientId, kId);
        std::memcpy(hs->Hello + kId, hs->Pin, kKey);
        std::memcpy(hs->Hello + kId + kKey, random, sizeof random);
        if (config->ApplicationContext)
            std::memcpy(hs->Hello + kId + kKey + 16, config->ApplicationContext, DASKO_CONTEXT_SIZE);
        rc = encode(DASKO_PACKET_HELLO, hs->Scope, 1, hs->Hello, DASKO_HELLO_SIZE, hs->Flight, sizeof hs->Flight,
                    &hs->FlightSize);
    }
    if (rc != DASKO_OK) {
        tuzRudpHandshakeDestroy(hs);
        return rc;
    }
    hs->Phase = DASKO_HANDSHAKE_RETRY;
    *handshake = hs;
    return DASKO_OK;
}

daskoresult tuzRudpHandshakeRetry(const uint8_t *cookieKey, const uint8_t *scope, const uint8_t *localPublic,
                                  const daskoaddress *source, uint64_t nowUs, const void *hello, size_t helloSize,
                                  void *output, size_t capacity, size_t *written)
{
    if (written)
        *written = 0;
    if (!cookieKey || !scope || !localPublic || !source || !hello || !output || !written ||
        allZero(cookieKey, DASKO_KEY_SIZE) || allZero(scope, kId) || allZero(localPublic, kKey))
        return DASKO_ARGUMENT;
    daskowirepacket p;
    if (tuzRudpPacketDecode(hello, helloSize, &p) != DASKO_OK || p.Header.Type != DASKO_PACKET_HELLO ||
        p.Header.PacketNumber != 1 || p.Header.PayloadSize != DASKO_HELLO_SIZE)
        return DASKO_AUTH_FAILED;
    if (!every({helloWellFormed(p.Payload, scope), same(p.Header.ConnectionId, scope, kId),
                same(p.Payload + kId, localPublic, kKey)}))
        return DASKO_AUTH_FAILED;
    uint8_t payload[kRetryPayload];
    uint8_t *server = payload, *hash = payload + kId, *cookie = payload + kId + kHash;
    if (!tuzSha256(hello, helloSize, hash))
        return DASKO_IO_ERROR;
    if (daskoresult rc = tuzRudpCookieCreate(cookieKey, scope, hash, source, nowUs, cookie, DASKO_COOKIE_SIZE))
        return rc;
    if (!serverId(hash, cookie, server) || allZero(server, kId))
        return DASKO_IO_ERROR;
    if (!serverIdUsable(server, p.Payload, scope))
        return DASKO_AUTH_FAILED;
    if (capacity < kRetryPacket)
        return DASKO_LIMIT;
    return encode(DASKO_PACKET_RETRY, p.Payload, 1, payload, sizeof payload, static_cast<uint8_t *>(output),
                  capacity, written);
}

daskoresult tuzRudpHandshakeAccept(const daskohandshakeconfig *config, const uint8_t *cookieKey,
                                   const uint8_t *previousCookieKey, const daskoaddress *source, uint64_t nowUs,
                                   const void *packet, size_t size, daskohandshake **handshake)
{
    if (daskoresult rc = checkConfig(config, DASKO_RESPONDER, nowUs))
        return rc;
    if (!handshake || !packet || !source || !cookieKey || allZero(cookieKey, DASKO_KEY_SIZE) ||
        (previousCookieKey && allZero(previousCookieKey, DASKO_KEY_SIZE)))
        return DASKO_ARGUMENT;
    daskowirepacket p;
    if (tuzRudpPacketDecode(packet, size, &p) != DASKO_OK || p.Header.Type != DASKO_PACKET_HANDSHAKE ||
        p.Header.PayloadSize != kHandshakePayload || p.Header.PacketNumber != 1)
        return DASKO_AUTH_FAILED;
    const uint8_t *hello = p.Payload, *cookie = p.Payload + DASKO_HELLO_SIZE;
    const uint8_t *message1 = cookie + DASKO_COOKIE_SIZE;
    bool contextOk = !config->ApplicationContext ||
                     same(hello + kId + kKey + 16, config->ApplicationContext, DASKO_CONTEXT_SIZE);
    if (!every({helloWellFormed(hello, config->Scope), same(hello + kId, config->LocalPublic, kKey), contextOk}))
        return DASKO_AUTH_FAILED;
    uint8_t hash[kHash], server[kId];
    if (!dasko::handshake::helloHash(config->Scope, hello, hash))
        return DASKO_IO_ERROR;
    if (daskoresult rc = tuzRudpCookieVerify(cookieKey, previousCookieKey, config->Scope, hash, source, nowUs,
                                             DASKO_COOKIE_MAX_AGE_US, cookie, DASKO_COOKIE_SIZE))
        return rc;
    if (!serverId(hash, cookie, server))
        return DASKO_IO_ERROR;
    if (!every({same(server, p.Header.ConnectionId, kId), serverIdUsable(server, hello, config->Scope)}))
        return DASKO_AUTH_FAILED;

    daskohandshake *hs = allocate(config, DASKO_RESPONDER, nowUs);
    if (!hs)
        return DASKO_NO_MEMORY;
    std::memcpy(hs->ServerId, server, kId);
    std::memcpy(hs->ClientId, hello, kId);
    std::memcpy(hs->Hello, hello, DASKO_HELLO_SIZE);
    std::memcpy(hs->Cookie, cookie, DASKO_COOKIE_SIZE);
    uint8_t pro[kPrologue], params[DASKO_PARAMETERS_SIZE], message2[kMessage2];
    prologue(hs->Scope, hs->Hello, server, pro);
    daskonoiseconfig nc = {.Role = DASKO_RESPONDER, .StaticPrivate = hs->StaticPrivate,
                           .PeerPublic = hs->HasPin ? hs->Pin : nullptr, .Prologue = pro, .PrologueSize = sizeof pro,
                           .Trust = hs->Trust, .TrustContext = hs->TrustContext};
    size_t written = 0;
    daskoresult rc = tuzRudpNoiseCreate(&nc, &hs->Noise);
    if (rc == DASKO_OK)
        rc = tuzRudpNoiseRead(hs->Noise, message1, kMessage1);
    if (rc == DASKO_OK)
        rc = tuzRudpParametersEncode(&hs->Parameters, params, sizeof params);
    if (rc == DASKO_OK)
        rc = tuzRudpNoiseWrite(hs->Noise, params, sizeof params, message2, sizeof message2, &written);
    if (rc == DASKO_OK)
        rc = learnPeer(hs);
    if (rc == DASKO_OK)
        rc = encode(DASKO_PACKET_HANDSHAKE, hs->ClientId, 2, message2, written, hs->Flight, sizeof hs->Flight,
                    &hs->FlightSize);
    if (rc == DASKO_OK && hs->FlightSize != kReplyPacket)
        rc = DASKO_IO_ERROR;
    if (rc == DASKO_OK)
        rc = buildProtector(hs);
    if (rc != DASKO_OK) {
        tuzRudpHandshakeDestroy(hs);
        return rc;
    }
    std::memcpy(hs->LastInput, packet, size);
    hs->LastInputSize = size;
    hs->Phase = DASKO_HANDSHAKE_PROOF;
    *handshake = hs;
    return DASKO_OK;
}

daskoresult tuzRudpHandshakeInput(daskohandshake *handshake, const void *packet, size_t size, uint64_t nowUs)
{
    daskohandshake *hs = handshake;
    if (!hs || !packet || nowUs < hs->LastNowUs)
        return DASKO_ARGUMENT;
    if (hs->Phase == DASKO_HANDSHAKE_FAILED)
        return hs->Failure;
    if (hs->Phase != DASKO_HANDSHAKE_ESTABLISHED && nowUs >= hs->DeadlineUs)
        return fail(hs, DASKO_TIMEOUT);
    const auto *bytes = static_cast<const uint8_t *>(packet);
    if (size == hs->LastInputSize && std::memcmp(bytes, hs->LastInput, size) == 0)
        return DASKO_DUPLICATE;
    daskowirepacket p;
    if (size > DASKO_HANDSHAKE_PACKET_MAX || tuzRudpPacketDecode(bytes, size, &p) != DASKO_OK ||
        hs->Phase == DASKO_HANDSHAKE_ESTABLISHED)
        return DASKO_AUTH_FAILED;
    daskoresult rc = DASKO_AUTH_FAILED;
    switch (hs->Phase) {
    case DASKO_HANDSHAKE_RETRY:
        rc = inputRetry(hs, p, nowUs);
        break;
    case DASKO_HANDSHAKE_NOISE:
        rc = inputReply(hs, p, nowUs);
        break;
    case DASKO_HANDSHAKE_PROOF:
        rc = inputProof(hs, bytes, size, p, nowUs);
        break;
    default:
        break;
    }
    if (rc == DASKO_OK) {
        std::memcpy(hs->LastInput, bytes, size);
        hs->LastInputSize = size;
        hs->LastNowUs = nowUs;
    }
    return rc;
}

daskoresult tuzRudpHandshakeNext(daskohandshake *handshake, uint64_t nowUs, void *output, size_t capacity,
                                 size_t *written, uint64_t *dueUs)
{
    if (written)
        *written = 0;
    daskohandshake *hs = handshake;
    if (!hs || !output || !written || !dueUs || nowUs < hs->LastNowUs)
        return DASKO_ARGUMENT;
    if (hs->Phase == DASKO_HANDSHAKE_FAILED)
        return hs->Failure;
    bool established = hs->Phase == DASKO_HANDSHAKE_ESTABLISHED;
    if (nowUs >= hs->DeadlineUs) {
        *dueUs = hs->DeadlineUs;
        return established ? DASKO_DONE : fail(hs, DASKO_TIMEOUT);
    }
    if (hs->Phase == DASKO_HANDSHAKE_PROOF && !hs->Cipher) {
        daskoresult rc = buildProtector(hs);
        if (rc != DASKO_OK)
            return rc == DASKO_NO_MEMORY ? rc : fail(hs, rc);
    }
    if (hs->FlightSize == 0 || hs->Attempts >= DASKO_HANDSHAKE_SENDS_MAX) {
        *dueUs = hs->DeadlineUs;
        return established ? DASKO_DONE : DASKO_TIMEOUT;
    }
    if (nowUs < hs->NextSendUs) {
        *dueUs = hs->NextSendUs;
        return DASKO_TIMEOUT;
    }
    if (capacity < hs->FlightSize)
        return DASKO_LIMIT;
    std::memcpy(output, hs->Flight, hs->FlightSize);
    *written = hs->FlightSize;
    uint64_t interval = kFirstInterval << std::min(hs->Attempts, kBackoffSteps);
    hs->Attempts++;
    hs->LastNowUs = nowUs;
    hs->NextSendUs = std::min(nowUs + interval, hs->DeadlineUs); // now < deadline, so no overflow
    *dueUs = hs->NextSendUs;
    return DASKO_OK;
}

daskoresult tuzRudpHandshakeInfo(const daskohandshake *handshake, daskohandshakeinfo *info)
{
    if (!handshake || !info)
        return DASKO_ARGUMENT;
    const daskohandshake *hs = handshake;
    daskohandshakeinfo out{};
    out.Role = hs->Role;
    out.Phase = hs->Phase;
    out.Failure = hs->Failure;
    out.Attempts = hs->Attempts;
    out.DeadlineUs = hs->DeadlineUs;
    out.NextSendUs = hs->NextSendUs;
    out.KeysTaken = hs->KeysTaken;
    std::memcpy(out.LocalId, localId(hs), kId);
    std::memcpy(out.PeerId, peerId(hs), kId);
    std::memcpy(out.ApplicationContext, hs->Hello + kId + kKey + 16, DASKO_CONTEXT_SIZE);
    if (hs->PeerKnown) {
        std::memcpy(out.PeerPublic, hs->PeerPublic, kKey);
        out.PeerParameters = hs->PeerParameters;
    }
    *info = out;
    return DASKO_OK;
}

daskoresult tuzRudpHandshakeTakeCipher(daskohandshake *handshake, daskocipher **cipher)
{
    if (!handshake || !cipher)
        return DASKO_ARGUMENT;
    if (handshake->Phase != DASKO_HANDSHAKE_ESTABLISHED || handshake->KeysTaken || !handshake->Cipher)
        return DASKO_BACKPRESSURE;
    *cipher = handshake->Cipher;
    handshake->Cipher = nullptr;
    handshake->KeysTaken = true;
    return DASKO_OK;
}

void tuzRudpHandshakeDestroy(daskohandshake *handshake)
{
    if (!handshake)
        return;
    tuzRudpNoiseDestroy(handshake->Noise);
    tuzRudpCipherDestroy(handshake->Cipher); // null once taken
    tuzSecureZeroRaw(handshake, sizeof *handshake);
    tuzFree(handshake);
}

} // extern "C"
