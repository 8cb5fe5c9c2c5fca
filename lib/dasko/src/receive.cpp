// The receive block's life and its reader side: creation, state, Read and
// Peek of contiguous bytes, credit, and the terminal states a local stop or
// the peer's RESET bring. Bytes leave the ring erased.
#include "receive_internal.h"

#include <tuz/memory.h>

#include <cstring>

namespace dasko::receive {

namespace {

// The effective capacity, or 0 when the requested one is not allowed.
uint32_t effectiveCapacity(uint32_t capacity)
{
    if (capacity == 0)
        return DASKO_RECEIVE_CAPACITY_DEFAULT;
    if (capacity < DASKO_RECEIVE_CAPACITY_MIN || capacity > DASKO_RECEIVE_CAPACITY_MAX ||
        !std::has_single_bit(capacity))
        return 0;
    return capacity;
}

size_t blockSize(uint32_t capacity) { return kHeader + capacity + capacity / 8; }

// Present bytes from `from` onwards, at most `most`, stopping at a hole.
size_t contiguous(const daskoreceive *r, uint64_t from, uint64_t most)
{
    size_t run = 0;
    eachPiece(r, from, from + most, [&](size_t piece, uint64_t, size_t n) {
        return eachWord(bitmap(r), piece, n, [&](size_t, size_t take, uint64_t word) {
            if (word == lowBits(take)) {
                run += take;
                return true;
            }
            run += size_t(std::countr_one(word));
            return false;
        });
    });
    return run;
}

// Copies [from, from + n) out; consuming erases the bytes and their bits.
void copyOut(daskoreceive *r, uint64_t from, size_t n, uint8_t *output, bool consume)
{
    uint64_t *bits = bitmap(r);
    eachPiece(r, from, from + n, [&](size_t piece, uint64_t at, size_t len) {
        std::memcpy(output + (at - from), ring(r) + piece, len);
        if (consume) {
            tuzSecureZeroRaw(ring(r) + piece, len);
            clearWords(bits, Words(piece, len));
        }
        return true;
    });
}

daskoresult duplicate(daskoreceivechange *change)
{
    *change = {};
    return DASKO_DUPLICATE;
}

} // namespace

void eraseRing(daskoreceive *r) { tuzSecureZeroRaw(ring(r), r->Capacity + r->Capacity / 8); }

} // namespace dasko::receive

using namespace dasko::receive;

extern "C" {

daskoresult tuzRudpReceiveAllocationSize(uint32_t capacity, size_t *size)
{
    uint32_t effective = effectiveCapacity(capacity);
    if (!effective || !size)
        return DASKO_ARGUMENT;
    *size = blockSize(effective);
    return DASKO_OK;
}

daskoresult tuzRudpReceiveCreate(uint32_t capacity, uint64_t initialLimit, daskoreceive **receive)
{
    uint32_t effective = effectiveCapacity(capacity);
    if (!effective || !receive || initialLimit > effective)
        return DASKO_ARGUMENT;
    auto *r = static_cast<daskoreceive *>(tuzCalloc(1, blockSize(effective)));
    if (!r)
        return DASKO_NO_MEMORY;
    r->Capacity = effective;
    r->Limit = initialLimit;
    *receive = r;
    return DASKO_OK;
}

void tuzRudpReceiveDestroy(daskoreceive *receive)
{
    if (!receive)
        return;
    tuzSecureZeroRaw(receive, blockSize(receive->Capacity));
    tuzFree(receive);
}

daskoresult tuzRudpReceiveState(const daskoreceive *receive, daskoreceivestate *state)
{
    if (!receive || !state)
        return DASKO_ARGUMENT;
    *state = {
        .ReadOffset = receive->ReadOffset,
        .HighestOffset = receive->HighestOffset,
        .FinalOffset = receive->FinalOffset,
        .Limit = receive->Limit,
        .BufferedBytes = receive->BufferedBytes,
        .Capacity = receive->Capacity,
        .HasFinal = receive->HasFinal,
        .Reset = receive->Reset,
        .ResetReason = receive->ResetReason,
        .Stopped = receive->Stopped,
        .StopReason = receive->StopReason,
    };
    return DASKO_OK;
}

bool tuzRudpReceiveReady(const daskoreceive *receive)
{
    if (!receive)
        return false;
    if (receive->Reset || receive->Stopped || consumedEnd(receive))
        return true;
    return receive->BufferedBytes && contiguous(receive, receive->ReadOffset, 1) == 1;
}

daskoresult tuzRudpReceiveRestart(daskoreceive *receive, uint64_t initialLimit)
{
    if (!receive || initialLimit > receive->Capacity)
        return DASKO_ARGUMENT;
    bool fresh = !receive->Stopped && !receive->HasFinal && receive->HighestOffset == 0;
    if (!fresh && !receive->Reset && !consumedEnd(receive))
        return DASKO_BACKPRESSURE;
    uint32_t capacity = receive->Capacity;
    tuzSecureZeroRaw(receive, blockSize(capacity));
    receive->Capacity = capacity;
    receive->Limit = initialLimit;
    return DASKO_OK;
}

daskoresult tuzRudpReceiveRead(daskoreceive *receive, void *output, size_t capacity, size_t *read)
{
    if (read)
        *read = 0;
    if (!receive || !output || !read || capacity == 0)
        return DASKO_ARGUMENT;
    if (receive->Reset || receive->Stopped)
        return DASKO_CANCELLED;
    if (consumedEnd(receive))
        return DASKO_DONE;
    uint64_t most = capacity < receive->BufferedBytes ? capacity : receive->BufferedBytes;
    size_t n = contiguous(receive, receive->ReadOffset, most);
    if (n == 0)
        return DASKO_BACKPRESSURE;
    copyOut(receive, receive->ReadOffset, n, static_cast<uint8_t *>(output), true);
    receive->ReadOffset += n;
    receive->BufferedBytes -= n;
    *read = n;
    return DASKO_OK;
}

daskoresult tuzRudpReceivePeek(const daskoreceive *receive, uint64_t offset, void *output, size_t capacity,
                               size_t *read)
{
    if (read)
        *read = 0;
    if (!receive || !output || !read || capacity == 0 || offset < receive->ReadOffset || offset > receive->Limit ||
        (receive->HasFinal && offset > receive->FinalOffset))
        return DASKO_ARGUMENT;
    if (receive->Reset || receive->Stopped)
        return DASKO_CANCELLED;
    if (receive->HasFinal && offset == receive->FinalOffset)
        return DASKO_DONE;
    uint64_t room = receive->Limit - offset; // within the ring, as Limit is
    size_t n = contiguous(receive, offset, capacity < room ? capacity : room);
    if (n == 0)
        return DASKO_BACKPRESSURE;
    copyOut(const_cast<daskoreceive *>(receive), offset, n, static_cast<uint8_t *>(output), false);
    *read = n;
    return DASKO_OK;
}

daskoresult tuzRudpReceiveExtend(daskoreceive *receive, uint64_t limit)
{
    if (!receive)
        return DASKO_ARGUMENT;
    if (receive->Reset)
        return DASKO_CLOSED;
    if (receive->Stopped)
        return DASKO_CANCELLED;
    uint64_t most = receive->ReadOffset + receive->Capacity;
    if (most < receive->ReadOffset)
        most = UINT64_MAX;
    if (limit > most || limit < receive->Limit)
        return DASKO_ARGUMENT;
    if (limit == receive->Limit)
        return DASKO_DUPLICATE;
    receive->Limit = limit;
    return DASKO_OK;
}

daskoresult tuzRudpReceiveStop(daskoreceive *receive, uint32_t reason, daskoreceivechange *change)
{
    if (!receive || !change)
        return DASKO_ARGUMENT;
    if (receive->Stopped && receive->StopReason != reason)
        return DASKO_ARGUMENT;
    if (receive->Stopped || receive->Reset || consumedEnd(receive))
        return duplicate(change);
    // Every charged offset, holes included, is released here exactly once.
    *change = {};
    change->ConsumedDelta = receive->HighestOffset - receive->ReadOffset;
    receive->Stopped = true;
    receive->StopReason = reason;
    receive->ReadOffset = receive->HighestOffset;
    receive->BufferedBytes = 0;
    eraseRing(receive);
    return DASKO_OK;
}

daskoresult tuzRudpReceiveReset(daskoreceive *receive, uint64_t finalOffset, uint32_t reason,
                                daskoreceivechange *change)
{
    if (!receive || !change)
        return DASKO_ARGUMENT;
    if (finalOffset > receive->Limit || finalOffset < receive->HighestOffset ||
        (receive->HasFinal && finalOffset != receive->FinalOffset) ||
        (receive->Reset && reason != receive->ResetReason))
        return DASKO_MALFORMED;
    if (receive->Reset || consumedEnd(receive))
        return duplicate(change);
    // The final size is charged even though the missing bytes never come.
    *change = {
        .HighestDelta = finalOffset - receive->HighestOffset,
        .NewBytes = 0,
        .ConsumedDelta = finalOffset - receive->ReadOffset,
        .NewFinal = !receive->HasFinal,
        .Reserved = 0,
    };
    receive->ReadOffset = receive->HighestOffset = receive->FinalOffset = finalOffset;
    receive->BufferedBytes = 0;
    receive->HasFinal = true;
    receive->Reset = true;
    receive->ResetReason = reason;
    eraseRing(receive);
    return DASKO_OK;
}

} // extern "C"
