// Frames inside a decrypted payload: u8 type, u8 flags, u16 body size, body.
#include "wire_internal.h"

#include <cstring>

namespace dasko::wire {

namespace {

constexpr size_t kBodyMax = DASKO_FRAME_BODY_MAX;

daskoresult ok(bool valid) { return valid ? DASKO_OK : DASKO_MALFORMED; }

// Highest first, each range's Last at least 2 below the previous First.
bool ackRangesValid(const uint8_t *body, size_t size)
{
    if (size < 8)
        return false;
    uint16_t count = be16(body + 4);
    if (count < 1 || count > DASKO_ACK_RANGES_MAX || be16(body + 6) != 0 || size != 8 + 16 * (size_t)count)
        return false;
    uint64_t previousFirst = 0;
    for (uint16_t i = 0; i < count; i++) {
        uint64_t first = be64(body + 8 + 16 * i), last = be64(body + 16 + 16 * i);
        if (first == 0 || first > last)
            return false;
        if (i && (previousFirst < 2 || last > previousFirst - 2))
            return false;
        previousFirst = first;
    }
    return true;
}

bool streamValid(const uint8_t *body, size_t size)
{
    if (size < 12 || be32(body) == 0)
        return false;
    uint64_t offset = be64(body + 4), length = size - 12;
    return offset <= UINT64_MAX - length;
}

bool datagramValid(uint8_t flags, const uint8_t *body, size_t size)
{
    if (size < 12 || be32(body) == 0)
        return false;
    bool sequenced = (flags & DASKO_DATAGRAM_SEQUENCED) != 0;
    return sequenced == (be64(body + 4) != 0);
}

bool openValid(const uint8_t *body, size_t size)
{
    return size == 16 && be32(body) != 0 && body[12] <= 1 && body[13] <= 3 && body[14] == 0;
}

bool shutdownValid(const uint8_t *body, size_t size)
{
    if (size != 8)
        return false;
    uint32_t ordinal = be32(body), timeoutMs = be32(body + 4);
    return ordinal >= 1 && ordinal <= 0x80000000u && timeoutMs >= 1000 && timeoutMs <= 600000;
}

} // namespace

daskoresult frameRules(uint32_t type, uint8_t flags, const uint8_t *body, size_t size)
{
    uint8_t allowed = type == DASKO_FRAME_STREAM ? DASKO_STREAM_FIN
                      : type == DASKO_FRAME_DATAGRAM ? DASKO_DATAGRAM_SEQUENCED
                                                     : 0;
    if (flags & ~allowed)
        return DASKO_MALFORMED;
    switch (type) {
    case DASKO_FRAME_PADDING:
        return ok(allZero(body, size));
    case DASKO_FRAME_PING:
    case DASKO_FRAME_DRAINED:
        return ok(size == 0);
    case DASKO_FRAME_ACK:
        return ok(ackRangesValid(body, size));
    case DASKO_FRAME_STREAM:
        return ok(streamValid(body, size));
    case DASKO_FRAME_RESET:
        return ok(size == 16 && be32(body) != 0);
    case DASKO_FRAME_MAX_DATA:
        return ok(size == 8);
    case DASKO_FRAME_MAX_STREAM_DATA:
        return ok(size == 12 && be32(body) != 0);
    case DASKO_FRAME_MAX_STREAMS:
    case DASKO_FRAME_CLOSE:
        return ok(size == 4);
    case DASKO_FRAME_DATAGRAM:
        return ok(datagramValid(flags, body, size));
    case DASKO_FRAME_PATH_CHALLENGE:
    case DASKO_FRAME_PATH_RESPONSE:
        return ok(size == 16);
    case DASKO_FRAME_KEY_CONFIRM:
        return ok(size == 4 && be32(body) != 0);
    case DASKO_FRAME_OPEN:
        return ok(openValid(body, size));
    case DASKO_FRAME_STOP_SENDING:
        return ok(size == 8 && be32(body) != 0);
    case DASKO_FRAME_SHUTDOWN:
        return ok(shutdownValid(body, size));
    default:
        return DASKO_MALFORMED;
    }
}

} // namespace dasko::wire

using namespace dasko::wire;

extern "C" {

daskoresult tuzRudpFrameNext(const void *data, size_t size, size_t *offset, daskowireframe *frame)
{
    if (!offset || !frame || (!data && size))
        return DASKO_ARGUMENT;
    size_t at = *offset;
    if (at > size)
        return DASKO_ARGUMENT;
    if (size > DASKO_FRAME_AREA_MAX)
        return DASKO_LIMIT;
    if (at == size)
        return DASKO_DONE;
    if (size - at < DASKO_FRAME_HEADER_SIZE)
        return DASKO_TRUNCATED;
    const auto *p = static_cast<const uint8_t *>(data) + at;
    uint16_t bodySize = be16(p + 2);
    if (size - at - DASKO_FRAME_HEADER_SIZE < bodySize)
        return DASKO_TRUNCATED;
    const uint8_t *body = p + DASKO_FRAME_HEADER_SIZE;
    if (daskoresult r = frameRules(p[0], p[1], body, bodySize))
        return r;
    frame->Type = (daskoframetype)p[0];
    frame->Flags = p[1];
    frame->Size = bodySize;
    frame->Data = body;
    *offset = at + DASKO_FRAME_HEADER_SIZE + bodySize;
    return DASKO_OK;
}

daskoresult tuzRudpFrameAppend(void *output, size_t capacity, size_t *written, daskoframetype type, uint8_t flags,
                               const void *data, size_t size)
{
    if (!written)
        return DASKO_ARGUMENT;
    *written = 0;
    if (!output || (!data && size))
        return DASKO_ARGUMENT;
    if (size > kBodyMax)
        return DASKO_LIMIT;
    const auto *body = static_cast<const uint8_t *>(data);
    if (daskoresult r = frameRules((uint32_t)type, flags, body, size))
        return r;
    if (capacity < DASKO_FRAME_HEADER_SIZE + size)
        return DASKO_LIMIT;
    auto *out = static_cast<uint8_t *>(output);
    if (size)
        std::memmove(out + DASKO_FRAME_HEADER_SIZE, body, size);
    out[0] = (uint8_t)type;
    out[1] = flags;
    storeBe<2>(out + 2, (uint16_t)size);
    *written = DASKO_FRAME_HEADER_SIZE + size;
    return DASKO_OK;
}

daskoresult tuzRudpFramesValidate(const void *data, size_t size, size_t *count)
{
    if (!count)
        return DASKO_ARGUMENT;
    size_t offset = 0, frames = 0;
    daskowireframe frame;
    for (;;) {
        daskoresult r = tuzRudpFrameNext(data, size, &offset, &frame);
        if (r == DASKO_DONE)
            break;
        if (r != DASKO_OK)
            return r;
        if (++frames > DASKO_FRAMES_MAX)
            return DASKO_LIMIT;
    }
    if (frames == 0)
        return DASKO_MALFORMED;
    *count = frames;
    return DASKO_OK;
}

} // extern "C"
