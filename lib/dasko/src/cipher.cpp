// The packet protector: Seal, Open and Inspect, key update and retirement.
#include "crypto_internal.h"
#include "wire_internal.h"

#include <tuz/hash.h>
#include <tuz/memory.h>

#include <cstring>

using namespace dasko::crypto;

namespace {

constexpr uint64_t kKeyPacketsMax = DASKO_KEY_PACKETS_MAX;
constexpr size_t kPathPlaintextMax = 64;

// A plaintext of at most 64 bytes holding only PADDING and KEY_CONFIRM frames
// and at least one PATH_CHALLENGE or PATH_RESPONSE.
bool pathOnly(const uint8_t *frames, size_t size)
{
    if (size > kPathPlaintextMax)
        return false;
    size_t offset = 0;
    daskowireframe f;
    bool path = false;
    while (tuzRudpFrameNext(frames, size, &offset, &f) == DASKO_OK) {
        switch (f.Type) {
        case DASKO_FRAME_PATH_CHALLENGE:
        case DASKO_FRAME_PATH_RESPONSE:
            path = true;
            break;
        case DASKO_FRAME_PADDING:
        case DASKO_FRAME_KEY_CONFIRM:
            break;
        default:
            return false;
        }
    }
    return path && offset == size;
}

// Scans validated frames for KEY_CONFIRM: MALFORMED for an epoch the local
// side never sent in, else whether the current send epoch is confirmed.
daskoresult keyConfirmation(const uint8_t *frames, size_t size, uint32_t sendEpoch, bool &confirmed)
{
    size_t offset = 0;
    daskowireframe f;
    confirmed = false;
    while (tuzRudpFrameNext(frames, size, &offset, &f) == DASKO_OK) {
        if (f.Type != DASKO_FRAME_KEY_CONFIRM)
            continue;
        uint32_t epoch = dasko::wire::be32(f.Data);
        if (epoch > sendEpoch)
            return DASKO_MALFORMED;
        confirmed |= epoch == sendEpoch;
    }
    return DASKO_OK;
}

// Open and Inspect: every check, then the commit only when asked. State is
// read, never written, until the commit, so a failure changes nothing.
daskoresult openPacket(daskocipher *c, const void *packet, size_t packetSize, void *output, size_t capacity,
                       size_t *written, bool commit)
{
    if (!written)
        return DASKO_ARGUMENT;
    *written = 0;
    if (!c || !packet || !output)
        return DASKO_ARGUMENT;
    daskowirepacket p;
    if (tuzRudpPacketDecode(packet, packetSize, &p) != DASKO_OK)
        return DASKO_AUTH_FAILED;
    const daskowireheader &h = p.Header;
    bool local = tuzConstTimeEqual(h.ConnectionId, c->LocalId, DASKO_CONNECTION_ID_SIZE);
    if ((h.Type != DASKO_PACKET_DATA && h.Type != DASKO_PACKET_PATH) || h.PacketNumber == UINT64_MAX || !local)
        return DASKO_AUTH_FAILED;
    size_t plainSize = h.PayloadSize - DASKO_TAG_SIZE;
    if (capacity < plainSize)
        return DASKO_LIMIT;
    // A replay is reported only once the tag proved the packet genuine.
    daskoresult replay = tuzRudpReplayCheck(&c->Replay, h.PacketNumber);
    if (replay != DASKO_OK && replay != DASKO_DUPLICATE && replay != DASKO_TOO_OLD)
        return replay;

    Wipe wipeCandidate{c->CandidateKey, sizeof c->CandidateKey};
    Wipe wipePlain{c->Scratch, plainSize};
    const uint8_t *key;
    bool candidate = false;
    if (h.KeyEpoch == c->ReceiveEpoch) {
        key = c->ReceiveKey;
    } else if (c->PreviousEpoch && h.KeyEpoch == c->PreviousEpoch) {
        key = c->PreviousKey;
    } else if (c->ReceiveEpoch < UINT32_MAX && h.KeyEpoch == c->ReceiveEpoch + 1) {
        if (!rekey(c->ReceiveKey, c->CandidateKey))
            return DASKO_IO_ERROR;
        key = c->CandidateKey;
        candidate = true;
    } else {
        return DASKO_AUTH_FAILED;
    }
    uint8_t nonce[12];
    nonceFor(h.PacketNumber, nonce);
    if (!primitives().open(key, nonce, packet, DASKO_HEADER_SIZE, p.Payload, h.PayloadSize, c->Scratch,
                           sizeof c->Scratch))
        return DASKO_AUTH_FAILED;
    if (replay != DASKO_OK)
        return replay;
    size_t count;
    if (tuzRudpFramesValidate(c->Scratch, plainSize, &count) != DASKO_OK)
        return DASKO_MALFORMED;
    if (h.Type == DASKO_PACKET_PATH && !pathOnly(c->Scratch, plainSize))
        return DASKO_MALFORMED;
    bool confirmed;
    if (daskoresult r = keyConfirmation(c->Scratch, plainSize, c->SendEpoch, confirmed))
        return r;

    if (commit) {
        tuzRudpReplayAccept(&c->Replay, h.PacketNumber);
        if (candidate) {
            std::memcpy(c->PreviousKey, c->ReceiveKey, DASKO_KEY_SIZE);
            std::memcpy(c->ReceiveKey, c->CandidateKey, DASKO_KEY_SIZE);
            c->PreviousEpoch = c->ReceiveEpoch;
            c->ReceiveEpoch++;
        }
        if (confirmed)
            c->SendKeyPending = false;
    }
    std::memcpy(output, c->Scratch, plainSize);
    *written = plainSize;
    return DASKO_OK;
}

} // namespace

extern "C" {

size_t tuzRudpCipherAllocationSize(void) { return sizeof(daskocipher); }

daskoresult tuzRudpCipherCreate(const void *sendKey, const void *receiveKey, const void *localId, const void *peerId,
                                uint64_t packetLimit, daskocipher **cipher)
{
    if (!sendKey || !receiveKey || !localId || !peerId || !cipher || packetLimit > kKeyPacketsMax)
        return DASKO_ARGUMENT;
    if (dasko::wire::allZero(static_cast<const uint8_t *>(localId), DASKO_CONNECTION_ID_SIZE) ||
        dasko::wire::allZero(static_cast<const uint8_t *>(peerId), DASKO_CONNECTION_ID_SIZE) ||
        tuzConstTimeEqual(sendKey, receiveKey, DASKO_KEY_SIZE))
        return DASKO_ARGUMENT;
    auto *c = static_cast<daskocipher *>(tuzCalloc(1, sizeof(daskocipher)));
    if (!c)
        return DASKO_NO_MEMORY;
    std::memcpy(c->SendKey, sendKey, DASKO_KEY_SIZE);
    std::memcpy(c->ReceiveKey, receiveKey, DASKO_KEY_SIZE);
    std::memcpy(c->LocalId, localId, DASKO_CONNECTION_ID_SIZE);
    std::memcpy(c->PeerId, peerId, DASKO_CONNECTION_ID_SIZE);
    c->NextPacketNumber = 1;
    c->PacketLimit = packetLimit ? packetLimit : kKeyPacketsMax;
    c->SendEpoch = 1;
    c->ReceiveEpoch = 1;
    *cipher = c;
    return DASKO_OK;
}

void tuzRudpCipherDestroy(daskocipher *cipher)
{
    if (!cipher)
        return;
    tuzSecureZeroRaw(cipher, sizeof *cipher);
    tuzFree(cipher);
}

daskoresult tuzRudpCipherState(const daskocipher *cipher, daskocipherstate *state)
{
    if (!cipher || !state)
        return DASKO_ARGUMENT;
    *state = daskocipherstate{
        .SendEpoch = cipher->SendEpoch,
        .ReceiveEpoch = cipher->ReceiveEpoch,
        .PreviousReceiveEpoch = cipher->PreviousEpoch,
        .NextPacketNumber = cipher->NextPacketNumber,
        .PacketsInSendEpoch = cipher->PacketsInSendEpoch,
        .LargestReceivedPacket = cipher->Replay.Largest,
        .SendKeyPending = cipher->SendKeyPending,
    };
    return DASKO_OK;
}

daskoresult tuzRudpCipherSeal(daskocipher *cipher, const void *frames, size_t frameSize, void *output,
                              size_t capacity, size_t *written)
{
    if (!written)
        return DASKO_ARGUMENT;
    *written = 0;
    if (!cipher || !frames || !output)
        return DASKO_ARGUMENT;
    size_t count;
    if (daskoresult r = tuzRudpFramesValidate(frames, frameSize, &count))
        return r;
    if (capacity < frameSize + DASKO_HEADER_SIZE + DASKO_TAG_SIZE)
        return DASKO_LIMIT;
    daskocipher *c = cipher;
    if (c->NextPacketNumber == UINT64_MAX || c->PacketsInSendEpoch >= c->PacketLimit)
        return DASKO_LIMIT;
    const auto *plain = static_cast<const uint8_t *>(frames);
    daskowireheader h = {};
    h.Type = c->NextPacketNumber >= 2 && pathOnly(plain, frameSize) ? DASKO_PACKET_PATH : DASKO_PACKET_DATA;
    h.PayloadSize = (uint16_t)(frameSize + DASKO_TAG_SIZE);
    h.KeyEpoch = c->SendEpoch;
    std::memcpy(h.ConnectionId, c->PeerId, DASKO_CONNECTION_ID_SIZE);
    h.PacketNumber = c->NextPacketNumber;

    size_t total = DASKO_HEADER_SIZE + h.PayloadSize;
    Wipe wipe{c->Scratch, total};
    uint8_t *payload = c->Scratch + DASKO_HEADER_SIZE;
    std::memcpy(payload, plain, frameSize);
    std::memset(payload + frameSize, 0, DASKO_TAG_SIZE);
    size_t encoded;
    if (daskoresult r = tuzRudpPacketEncode(c->Scratch, sizeof c->Scratch, &encoded, &h, payload, h.PayloadSize))
        return r;
    uint8_t nonce[12];
    nonceFor(h.PacketNumber, nonce);
    if (!primitives().seal(c->SendKey, nonce, c->Scratch, DASKO_HEADER_SIZE, payload, frameSize, payload,
                           h.PayloadSize))
        return DASKO_IO_ERROR;
    std::memcpy(output, c->Scratch, total);
    *written = total;
    c->NextPacketNumber++;
    c->PacketsInSendEpoch++;
    return DASKO_OK;
}

daskoresult tuzRudpCipherOpen(daskocipher *cipher, const void *packet, size_t packetSize, void *output,
                              size_t capacity, size_t *written)
{
    return openPacket(cipher, packet, packetSize, output, capacity, written, true);
}

daskoresult tuzRudpCipherInspect(daskocipher *cipher, const void *packet, size_t packetSize, void *output,
                                 size_t capacity, size_t *written)
{
    return openPacket(cipher, packet, packetSize, output, capacity, written, false);
}

daskoresult tuzRudpCipherUpdateKey(daskocipher *cipher)
{
    if (!cipher)
        return DASKO_ARGUMENT;
    if (cipher->SendKeyPending)
        return DASKO_BACKPRESSURE;
    if (cipher->SendEpoch == UINT32_MAX)
        return DASKO_LIMIT;
    if (!rekey(cipher->SendKey, cipher->SendKey))
        return DASKO_IO_ERROR;
    cipher->SendEpoch++;
    cipher->SendKeyPending = true;
    cipher->PacketsInSendEpoch = 0;
    return DASKO_OK;
}

daskoresult tuzRudpCipherRetirePrevious(daskocipher *cipher)
{
    if (!cipher)
        return DASKO_ARGUMENT;
    tuzSecureZeroRaw(cipher->PreviousKey, sizeof cipher->PreviousKey);
    cipher->PreviousEpoch = 0;
    return DASKO_OK;
}

} // extern "C"
