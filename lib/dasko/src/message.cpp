// The message assembler: one record at a time from the length prefix into
// the staging area that follows the object in its single block. Whatever
// leaves the staging area, by a read, a failure or a reset, is erased.
#include <dasko/message.h>

#include <tuz/memory.h>

#include <cstring>

struct daskomessage {
    daskoresult Reason;
    uint32_t Maximum;
    uint32_t Expected;
    uint32_t Buffered;
    uint32_t HeaderBytes;
    bool Ready;
    bool Finished;
    bool HasData; // bytes pushed since the last restart
};

namespace {

constexpr size_t kHeader = (sizeof(daskomessage) + 7) & ~size_t(7);
constexpr uint32_t kPrefix = 4;

uint8_t *staging(daskomessage *m) { return reinterpret_cast<uint8_t *>(m) + kHeader; }

void clear(daskomessage *m, daskoresult reason)
{
    tuzSecureZeroRaw(staging(m), m->Buffered);
    m->Reason = reason;
    m->Expected = m->Buffered = m->HeaderBytes = 0;
    m->Ready = m->Finished = false;
}

daskoresult peek(const daskomessage *m, size_t *size)
{
    if (!m)
        return DASKO_ARGUMENT;
    if (m->Reason)
        return m->Reason;
    if (!m->Ready)
        return m->Finished ? DASKO_DONE : DASKO_BACKPRESSURE;
    *size = m->Expected;
    return DASKO_OK;
}

} // namespace

extern "C" {

daskoresult tuzRudpMessageAllocationSize(uint32_t maximum, size_t *size)
{
    if (maximum > DASKO_MESSAGE_SIZE_MAX || !size)
        return DASKO_ARGUMENT;
    *size = kHeader + maximum;
    return DASKO_OK;
}

daskoresult tuzRudpMessageCreate(uint32_t maximum, daskomessage **message)
{
    if (maximum > DASKO_MESSAGE_SIZE_MAX || !message)
        return DASKO_ARGUMENT;
    auto *m = static_cast<daskomessage *>(tuzCalloc(1, kHeader + maximum));
    if (!m)
        return DASKO_NO_MEMORY;
    m->Maximum = maximum;
    *message = m;
    return DASKO_OK;
}

void tuzRudpMessageDestroy(daskomessage *message)
{
    if (!message)
        return;
    tuzSecureZeroRaw(message, kHeader + message->Maximum);
    tuzFree(message);
}

daskoresult tuzRudpMessageState(const daskomessage *message, daskomessagestate *state)
{
    if (!message || !state)
        return DASKO_ARGUMENT;
    *state = {
        .Reason = message->Reason,
        .Maximum = message->Maximum,
        .Expected = message->Expected,
        .Buffered = message->Buffered,
        .HeaderBytes = message->HeaderBytes,
        .Ready = message->Ready,
        .Finished = message->Finished,
    };
    return DASKO_OK;
}

daskoresult tuzRudpMessagePush(daskomessage *message, const void *data, size_t size, size_t *consumed)
{
    if (!consumed)
        return DASKO_ARGUMENT;
    *consumed = 0;
    if (!message || (!data && size))
        return DASKO_ARGUMENT;
    if (message->Reason)
        return message->Reason;
    if (message->Finished)
        return DASKO_CLOSED;
    if (message->Ready)
        return DASKO_BACKPRESSURE;
    if (size)
        message->HasData = true;
    const uint8_t *in = static_cast<const uint8_t *>(data);
    size_t taken = 0;
    while (message->HeaderBytes < kPrefix && taken < size) {
        message->Expected = message->Expected << 8 | in[taken++];
        message->HeaderBytes++;
    }
    *consumed = taken;
    if (message->HeaderBytes < kPrefix)
        return DASKO_OK;
    if (message->Expected > message->Maximum) {
        clear(message, DASKO_MALFORMED);
        return DASKO_MALFORMED;
    }
    size_t want = message->Expected - message->Buffered, left = size - taken;
    size_t n = want < left ? want : left;
    if (n)
        std::memcpy(staging(message) + message->Buffered, in + taken, n);
    message->Buffered += uint32_t(n);
    message->Ready = message->Buffered == message->Expected;
    *consumed = taken + n;
    return DASKO_OK;
}

daskoresult tuzRudpMessagePeek(const daskomessage *message, size_t *size)
{
    if (!size)
        return DASKO_ARGUMENT;
    *size = 0;
    return peek(message, size);
}

daskoresult tuzRudpMessageRead(daskomessage *message, void *output, size_t capacity, size_t *size)
{
    if (!size)
        return DASKO_ARGUMENT;
    *size = 0;
    if (!output && capacity)
        return DASKO_ARGUMENT;
    size_t payload = 0;
    if (daskoresult r = peek(message, &payload))
        return r;
    if (capacity < payload) {
        *size = payload;
        return DASKO_TRUNCATED;
    }
    if (payload)
        std::memcpy(output, staging(message), payload);
    bool finished = message->Finished;
    clear(message, DASKO_OK);
    message->Finished = finished;
    *size = payload;
    return DASKO_OK;
}

daskoresult tuzRudpMessageFinish(daskomessage *message)
{
    if (!message)
        return DASKO_ARGUMENT;
    if (message->Reason)
        return message->Reason;
    if (message->Finished)
        return DASKO_DUPLICATE;
    if (message->HeaderBytes && !message->Ready) {
        clear(message, DASKO_MALFORMED); // no partial delivery
        return DASKO_MALFORMED;
    }
    message->Finished = true;
    return DASKO_OK;
}

daskoresult tuzRudpMessageReset(daskomessage *message)
{
    if (!message)
        return DASKO_ARGUMENT;
    if (message->Reason == DASKO_CANCELLED)
        return DASKO_DUPLICATE;
    if (message->Reason)
        return message->Reason;
    if (message->Finished && !message->Ready)
        return DASKO_DONE; // a consumed clean end cannot turn into a cancellation
    clear(message, DASKO_CANCELLED);
    return DASKO_OK;
}

daskoresult tuzRudpMessageRestart(daskomessage *message)
{
    if (!message)
        return DASKO_ARGUMENT;
    bool live = (message->HasData && !message->Finished) || message->Ready || message->HeaderBytes;
    if (!message->Reason && live)
        return DASKO_BACKPRESSURE;
    clear(message, DASKO_OK);
    message->HasData = false;
    return DASKO_OK;
}

} // extern "C"
