// The 48-byte packet header and whole-datagram packets.
#include "wire_internal.h"

#include <cstring>

namespace dasko::wire {

daskoresult headerRules(uint32_t type, uint16_t payloadSize, uint32_t epoch, const uint8_t *connectionId,
                        uint64_t packetNumber)
{
    if (type < DASKO_PACKET_HELLO || type > DASKO_PACKET_PATH)
        return DASKO_MALFORMED;
    if (allZero(connectionId, DASKO_CONNECTION_ID_SIZE))
        return DASKO_MALFORMED;
    if (packetNumber == 0)
        return DASKO_MALFORMED;
    if (payloadSize > DASKO_PAYLOAD_MAX)
        return DASKO_LIMIT;
    if (type <= DASKO_PACKET_HANDSHAKE)
        return payloadSize != 0 && epoch == 0 ? DASKO_OK : DASKO_MALFORMED;
    if (payloadSize < DASKO_TAG_SIZE || epoch == 0)
        return DASKO_MALFORMED;
    // A PATH packet is 84..128 bytes, and packet number 1 is the handshake's.
    if (type == DASKO_PACKET_PATH && (payloadSize < 36 || payloadSize > 80 || packetNumber == 1))
        return DASKO_MALFORMED;
    return DASKO_OK;
}

} // namespace dasko::wire

using namespace dasko::wire;

extern "C" {

daskoresult tuzRudpPacketDecode(const void *data, size_t size, daskowirepacket *packet)
{
    if (!data || !packet)
        return DASKO_ARGUMENT;
    if (size > DASKO_PACKET_MAX)
        return DASKO_LIMIT;
    if (size < sizeof kMagic)
        return DASKO_TRUNCATED;
    const auto *p = static_cast<const uint8_t *>(data);
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0)
        return DASKO_PROTOCOL_MISMATCH;
    if (size < DASKO_HEADER_SIZE)
        return DASKO_TRUNCATED;
    if (p[9] != 0 || !allZero(p + 40, 8))
        return DASKO_MALFORMED;
    daskowireheader h = {};
    uint16_t payloadSize = be16(p + 10);
    uint32_t epoch = be32(p + 12);
    uint64_t number = be64(p + 32);
    if (daskoresult r = headerRules(p[8], payloadSize, epoch, p + 16, number))
        return r;
    if (size - DASKO_HEADER_SIZE < payloadSize)
        return DASKO_TRUNCATED;
    if (size - DASKO_HEADER_SIZE > payloadSize)
        return DASKO_MALFORMED;
    h.Type = (daskopackettype)p[8];
    h.PayloadSize = payloadSize;
    h.KeyEpoch = epoch;
    std::memcpy(h.ConnectionId, p + 16, DASKO_CONNECTION_ID_SIZE);
    h.PacketNumber = number;
    packet->Header = h;
    packet->Payload = p + DASKO_HEADER_SIZE;
    return DASKO_OK;
}

daskoresult tuzRudpPacketEncode(void *output, size_t capacity, size_t *written, const daskowireheader *header,
                                const void *payload, size_t payloadSize)
{
    if (!written)
        return DASKO_ARGUMENT;
    *written = 0;
    if (!output || !header || (!payload && payloadSize))
        return DASKO_ARGUMENT;
    if (payloadSize > DASKO_PAYLOAD_MAX)
        return DASKO_LIMIT;
    const daskowireheader h = *header;
    if (payloadSize != h.PayloadSize)
        return DASKO_ARGUMENT;
    if (daskoresult r = headerRules((uint32_t)h.Type, h.PayloadSize, h.KeyEpoch, h.ConnectionId, h.PacketNumber))
        return r;
    if (capacity < DASKO_HEADER_SIZE + payloadSize)
        return DASKO_LIMIT;
    auto *out = static_cast<uint8_t *>(output);
    if (payloadSize)
        std::memmove(out + DASKO_HEADER_SIZE, payload, payloadSize);
    std::memcpy(out, kMagic, sizeof kMagic);
    out[8] = (uint8_t)h.Type;
    out[9] = 0;
    storeBe<2>(out + 10, h.PayloadSize);
    storeBe<4>(out + 12, h.KeyEpoch);
    std::memcpy(out + 16, h.ConnectionId, DASKO_CONNECTION_ID_SIZE);
    storeBe<8>(out + 32, h.PacketNumber);
    std::memset(out + 40, 0, 8);
    *written = DASKO_HEADER_SIZE + payloadSize;
    return DASKO_OK;
}

} // extern "C"
