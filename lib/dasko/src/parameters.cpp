// The 32-byte transport-parameter block exchanged inside the handshake.
#include "wire_internal.h"

namespace {

using namespace dasko::wire;

bool inBounds(const daskoparameters &p)
{
    return p.ConnectionCredit <= 64ull << 20 && p.StreamCredit <= 1u << 20 && p.MaxStreams >= 1 &&
           p.MaxStreams <= 1024 && p.IdleTimeoutMs >= 1000 && p.IdleTimeoutMs <= 3600000 &&
           p.MaxAckDelayUs <= 25000 && p.DatagramSize >= 512 && p.DatagramSize <= DASKO_PACKET_MAX &&
           p.MaxMessageSize <= DASKO_MESSAGE_SIZE_MAX;
}

} // namespace

extern "C" {

void tuzRudpParametersDefault(daskoparameters *parameters)
{
    if (!parameters)
        return;
    *parameters = daskoparameters{
        .ConnectionCredit = 1u << 20,
        .StreamCredit = 65536,
        .MaxStreams = 16,
        .IdleTimeoutMs = 30000,
        .MaxAckDelayUs = 25000,
        .DatagramSize = DASKO_PACKET_MAX,
        .MaxMessageSize = 0,
    };
}

daskoresult tuzRudpParametersEncode(const daskoparameters *parameters, void *output, size_t capacity)
{
    if (!parameters || !output || !inBounds(*parameters))
        return DASKO_ARGUMENT;
    if (capacity < DASKO_PARAMETERS_SIZE)
        return DASKO_LIMIT;
    const daskoparameters p = *parameters;
    auto *out = static_cast<uint8_t *>(output);
    storeBe<8>(out, p.ConnectionCredit);
    uint32_t words[6] = {p.StreamCredit,   p.MaxStreams,   p.IdleTimeoutMs,
                         p.MaxAckDelayUs, p.DatagramSize, p.MaxMessageSize};
    for (int i = 0; i < 6; i++)
        storeBe<4>(out + 8 + 4 * i, words[i]);
    return DASKO_OK;
}

daskoresult tuzRudpParametersDecode(const void *data, size_t size, daskoparameters *parameters)
{
    if (!data || !parameters)
        return DASKO_ARGUMENT;
    if (size != DASKO_PARAMETERS_SIZE)
        return DASKO_MALFORMED;
    const auto *in = static_cast<const uint8_t *>(data);
    daskoparameters p = {
        .ConnectionCredit = be64(in),
        .StreamCredit = be32(in + 8),
        .MaxStreams = be32(in + 12),
        .IdleTimeoutMs = be32(in + 16),
        .MaxAckDelayUs = be32(in + 20),
        .DatagramSize = be32(in + 24),
        .MaxMessageSize = be32(in + 28),
    };
    if (!inBounds(p))
        return DASKO_MALFORMED;
    *parameters = p;
    return DASKO_OK;
}

} // extern "C"
