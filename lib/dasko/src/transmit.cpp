// The stream transmit buffer: queueing, chunk selection, sent and final
// feedback, cancel and restart. Stream offset o lives at ring position
// o mod Capacity; every range handled here is at most one ring long, so it
// covers at most two segments of the ring.
#include "transmit_internal.h"
#include "wire_internal.h"

#include <tuz/memory.h>

#include <cstring>

using namespace dasko::transmit;

namespace {

// Moves stream bytes through a fixed ring, with three bits of state per byte: needs sending, sent
// once, acknowledged. Writing queues bytes and sets their needs bits. Peek copies out the next
// chunk without changing anything, MarkSent commits that it went out, and Resolve then
// acknowledges it or marks it for sending again. Acknowledged bytes at the front are released,
// which moves BaseOffset and makes room for more writes. BaseOffset never passes QueuedEnd, and
// the two are never more than Capacity apart. Cancel and Restart wipe the ring and bitmaps
// together.
constexpr uint32_t kChunkMax = DASKO_STREAM_CHUNK_MAX;

// Zero selects the default capacity. The power-of-two rule is what lets position() mask an offset
// instead of dividing.
bool validCapacity(uint32_t capacity)
{
    return capacity == 0 ||
           (capacity >= DASKO_TRANSMIT_CAPACITY_MIN && capacity <= DASKO_TRANSMIT_CAPACITY_MAX &&
            (capacity & (capacity - 1)) == 0);
}

// Measures the single allocation behind a buffer. For a capacity of 4096 the ring takes 4096
// bytes, the two bitmaps 512 each and the hierarchy 512 + 64 + 8 + 1 = 585, on top of the header.
size_t blockSize(uint32_t capacity, size_t *bitmapBytes)
{
    Hierarchy h;
    size_t bitmap = capacity / 8;
    *bitmapBytes = bitmap;
    return sizeof(daskotransmit) + capacity + 2 * bitmap + h.bind(nullptr, capacity);
}

uint32_t position(const daskotransmit &t, uint64_t offset) { return (uint32_t)(offset & (t.Capacity - 1)); }

// Calls f(position, length) for the ring segments of [offset, offset + size).
template <class F>
void eachSegment(const daskotransmit &t, uint64_t offset, uint64_t size, F f)
{
    uint32_t pos = position(t, offset);
    uint32_t first = (uint32_t)(size < t.Capacity - pos ? size : t.Capacity - pos);
    if (first)
        f(pos, first);
    if (size > first)
        f(0u, (uint32_t)(size - first));
}

// Calls f(wordIndex, mask) for the bitmap words of [offset, offset + size).
template <class F>
void eachRangeWord(const daskotransmit &t, uint64_t offset, uint64_t size, F f)
{
    eachSegment(t, offset, size, [&](uint32_t pos, uint32_t length) { eachWord(pos, length, f); });
}

// The length of the run from `pos` (at most `max`, not past the ring's end)
// whose bits are all set in the words that `bits(index)` yields.
template <class Bits>
uint32_t runLength(uint32_t pos, uint32_t max, Bits bits)
{
    uint32_t run = 0;
    while (run < max) {
        uint32_t at = pos + run, shift = at & 63;
        uint64_t rest = ~(bits(at >> 6) >> shift);
        uint32_t span = 64 - shift;
        // The count of trailing zeros is undefined for zero, so a fully set word is handled apart.
        uint32_t ones = rest ? (uint32_t)__builtin_ctzll(rest) : 64;
        if (ones > span)
            ones = span;
        run += ones;
        if (ones < span)
            break;
    }
    // The last word may hold set bits beyond the requested range, so the run is cut back to max.
    return run < max ? run : max;
}

// Ring space not holding unacknowledged data.
uint64_t freeSpace(const daskotransmit &t) { return t.Capacity - (t.QueuedEnd - t.BaseOffset); }

uint64_t acked(const daskotransmit &t, uint32_t word) { return loadWord(t.Acked, word); }
uint64_t sentOnce(const daskotransmit &t, uint32_t word) { return loadWord(t.SentOnce, word); }

// Clears everything after the header: ring, both bitmaps and all hierarchy levels. The level
// pointers and counts sit in the header and survive, so no new bind is needed.
void eraseRing(daskotransmit &t)
{
    tuzSecureZeroRaw(t.Ring, t.BlockSize - sizeof(daskotransmit));
}

// The arguments and range rule MarkSent and Resolve share.
daskoresult checkRange(const daskotransmit *transmit, const daskotransmitchange *change, uint64_t offset,
                       uint32_t size, bool fin)
{
    if (!transmit || !change)
        return DASKO_ARGUMENT;
    const daskotransmit &t = *transmit;
    // An empty range is valid only for a lone FIN. The overflow test comes before the sum it
    // protects.
    if ((size == 0 && !fin) || size > kChunkMax || offset > UINT64_MAX - size || offset + size > t.QueuedEnd)
        return DASKO_ARGUMENT;
    // A FIN has one possible place, the end of the queued data, which is fixed once FinQueued
    // stops further writes.
    if (fin && (offset + size != t.QueuedEnd || !t.FinQueued))
        return DASKO_ARGUMENT;
    return t.Cancelled ? DASKO_CLOSED : DASKO_OK;
}

// The caller must have checked free space and offset overflow. Acked and SentOnce need no clearing
// here, since release() and eraseRing() leave reused positions at zero. QueuedEnd moves last
// because both passes start from it.
void queue(daskotransmit &t, const uint8_t *data, uint32_t n)
{
    eachSegment(t, t.QueuedEnd, n, [&](uint32_t pos, uint32_t length) {
        std::memcpy(t.Ring + pos, data, length);
        data += length;
    });
    eachRangeWord(t, t.QueuedEnd, n, [&](uint32_t w, uint64_t mask) { t.Needs.store(w, t.Needs.word(w) | mask); });
    t.QueuedEnd += n;
    t.PendingBytes += n;
}

daskoresult write(daskotransmit &t, const void *data, size_t size, size_t *written)
{
    if (t.Cancelled || t.FinQueued)
        return DASKO_CLOSED;
    // Takes what fits: with 100 bytes free, a write of 150 queues 100 and succeeds. A zero-size
    // write succeeds even when the ring is full.
    uint64_t free = freeSpace(t), n = size < free ? size : free;
    if (n == 0 && size > 0)
        return DASKO_BACKPRESSURE;
    if (t.QueuedEnd > UINT64_MAX - n)
        return DASKO_LIMIT;
    queue(t, static_cast<const uint8_t *>(data), (uint32_t)n);
    *written = (size_t)n;
    return DASKO_OK;
}

// Moves BaseOffset over the acknowledged bytes at the ring base, erasing
// them and clearing their bits.
uint64_t release(daskotransmit &t)
{
    uint64_t released = 0;
    // Each pass stops at the ring's end, so a wrapped run takes a second pass from position 0. The
    // first unacknowledged byte ends the loop.
    while (t.BaseOffset < t.QueuedEnd) {
        uint32_t pos = position(t, t.BaseOffset);
        uint64_t left = t.QueuedEnd - t.BaseOffset;
        uint32_t max = (uint32_t)(left < t.Capacity - pos ? left : t.Capacity - pos);
        uint32_t run = runLength(pos, max, [&](uint32_t w) { return acked(t, w); });
        if (run == 0)
            break;
        tuzSecureZeroRaw(t.Ring + pos, run);
        // These positions will carry later offsets, which must start out unsent and
        // unacknowledged. Their needs bits are already clear, because acknowledging a byte clears
        // them.
        eachWord(pos, run, [&](uint32_t w, uint64_t mask) {
            storeWord(t.Acked, w, acked(t, w) & ~mask);
            storeWord(t.SentOnce, w, sentOnce(t, w) & ~mask);
        });
        t.BaseOffset += run;
        released += run;
    }
    return released;
}

} // namespace

extern "C" {

daskoresult tuzRudpTransmitAllocationSize(uint32_t capacity, size_t *size)
{
    if (!size || !validCapacity(capacity))
        return DASKO_ARGUMENT;
    size_t bitmap;
    *size = blockSize(capacity ? capacity : DASKO_TRANSMIT_CAPACITY_DEFAULT, &bitmap);
    return DASKO_OK;
}

daskoresult tuzRudpTransmitCreate(uint32_t capacity, uint64_t peerLimit, daskotransmit **transmit)
{
    if (!transmit || !validCapacity(capacity))
        return DASKO_ARGUMENT;
    if (!capacity)
        capacity = DASKO_TRANSMIT_CAPACITY_DEFAULT;
    size_t bitmap, total = blockSize(capacity, &bitmap);
    // Zeroed memory is the initial state: offsets at 0, flags false and all bitmaps empty.
    auto *block = static_cast<uint8_t *>(tuzCalloc(1, total));
    if (!block)
        return DASKO_NO_MEMORY;
    auto *t = reinterpret_cast<daskotransmit *>(block);
    t->Capacity = capacity;
    t->PeerLimit = peerLimit;
    t->BlockSize = total;
    // Ring, bitmaps and levels all point into this one block, in the order blockSize() summed
    // them, so a single free releases everything.
    t->Ring = block + sizeof(daskotransmit);
    t->Acked = t->Ring + capacity;
    t->SentOnce = t->Acked + bitmap;
    t->Needs.bind(t->SentOnce + bitmap, capacity);
    *transmit = t;
    return DASKO_OK;
}

void tuzRudpTransmitDestroy(daskotransmit *transmit)
{
    if (!transmit)
        return;
    tuzSecureZeroRaw(transmit, transmit->BlockSize);
    tuzFree(transmit);
}

daskoresult tuzRudpTransmitState(const daskotransmit *transmit, daskotransmitstate *state)
{
    if (!transmit || !state)
        return DASKO_ARGUMENT;
    const daskotransmit &t = *transmit;
    *state = daskotransmitstate{
        .BaseOffset = t.BaseOffset,
        .QueuedEnd = t.QueuedEnd,
        .HighestSent = t.HighestSent,
        .PeerLimit = t.PeerLimit,
        .PendingBytes = t.PendingBytes,
        .Capacity = t.Capacity,
        .FinQueued = t.FinQueued,
        .FinSent = t.FinSent,
        .FinAcknowledged = t.FinAcknowledged,
        .Cancelled = t.Cancelled,
        .Reserved = 0,
    };
    return DASKO_OK;
}

daskoresult tuzRudpTransmitWrite(daskotransmit *transmit, const void *data, size_t size, size_t *written)
{
    if (written)
        *written = 0;
    if (!written || !transmit || (!data && size))
        return DASKO_ARGUMENT;
    return write(*transmit, data, size, written);
}

daskoresult tuzRudpTransmitMessageWrite(daskotransmit *transmit, const void *data, size_t size)
{
    if (!transmit || (!data && size))
        return DASKO_ARGUMENT;
    daskotransmit &t = *transmit;
    if (t.Cancelled || t.FinQueued)
        return DASKO_CLOSED;
    // A message that could not fit even an empty ring gets LIMIT, as waiting would not help;
    // BACKPRESSURE below means a retry can succeed. Bounding size first also keeps the later sums
    // from wrapping.
    if (size > t.Capacity - 4u || t.QueuedEnd > UINT64_MAX - 4 - size)
        return DASKO_LIMIT;
    // All or nothing: room for prefix and body is checked before either is queued, because a
    // queued prefix cannot be taken back.
    if (freeSpace(t) < size + 4)
        return DASKO_BACKPRESSURE;
    uint8_t prefix[4];
    // The length goes first in big-endian order: 300 becomes 00 00 01 2C. An empty message queues
    // just these four bytes.
    dasko::wire::storeBe<4>(prefix, size);
    queue(t, prefix, 4);
    queue(t, static_cast<const uint8_t *>(data), (uint32_t)size);
    return DASKO_OK;
}

daskoresult tuzRudpTransmitFinish(daskotransmit *transmit)
{
    if (!transmit)
        return DASKO_ARGUMENT;
    if (transmit->Cancelled)
        return DASKO_CLOSED;
    if (transmit->FinQueued)
        return DASKO_DUPLICATE;
    transmit->FinQueued = true;
    // FinQueued stays set from here until a restart, while FinPending drops when the FIN is sent
    // and returns if it is lost.
    transmit->FinPending = true;
    return DASKO_OK;
}

daskoresult tuzRudpTransmitSetLimit(daskotransmit *transmit, uint64_t limit)
{
    if (!transmit)
        return DASKO_ARGUMENT;
    if (transmit->Cancelled)
        return DASKO_CLOSED;
    // The limit only grows between restarts, so an old or repeated update arriving late has no
    // effect.
    if (limit <= transmit->PeerLimit)
        return DASKO_DUPLICATE;
    transmit->PeerLimit = limit;
    return DASKO_OK;
}

// Copies the next frame into output and describes it, leaving the buffer as it was; repeating the
// call gives the same frame until some other call changes the state. Output and frame are written
// only on success.
daskoresult tuzRudpTransmitPeek(const daskotransmit *transmit, bool probe, void *output, size_t capacity,
                                daskotransmitframe *frame)
{
    if (!transmit || !output || !frame || capacity == 0)
        return DASKO_ARGUMENT;
    const daskotransmit &t = *transmit;
    if (t.Cancelled)
        return DASKO_CLOSED;

    bool found = false;
    uint64_t start = 0;
    if (t.BaseOffset < t.QueuedEnd) {
        uint32_t base = position(t, t.BaseOffset), pos = kNone;
        if (probe) {
            // The byte at the base is always unacknowledged, since release() would have moved past
            // it otherwise, so a probe has data whenever any is outstanding, even if none needs
            // sending.
            pos = base;
        } else {
            // Searching from the base and then wrapping finds the lowest needed offset, so lost
            // data goes out before newer data.
            pos = t.Needs.next(base);
            if (pos == kNone && base)
                pos = t.Needs.next(0);
        }
        if (pos != kNone) {
            found = true;
            // Turns a ring position back into an offset. With a Capacity of 4096, base 4000 and
            // pos 10, (10 - 4000) & 4095 is 106, so the chunk starts 106 bytes after BaseOffset.
            start = t.BaseOffset + ((pos - base) & (t.Capacity - 1));
        }
    }

    uint64_t limit = t.QueuedEnd < t.PeerLimit ? t.QueuedEnd : t.PeerLimit;
    uint64_t size = 0;
    if (found && start < limit) {
        uint64_t max = limit - start;
        if (max > kChunkMax)
            max = kChunkMax;
        if (max > capacity)
            max = capacity;
        // Taken bytes are unacknowledged and, unless probing, need sending.
        auto ready = [&](uint32_t w) { return ~acked(t, w) & (probe ? ~0ull : t.Needs.word(w)); };
        uint32_t pos = position(t, start);
        uint32_t first = (uint32_t)(max < t.Capacity - pos ? max : t.Capacity - pos);
        // The scan crosses the ring's end only if the first segment was ready throughout;
        // otherwise the chunk would span a gap.
        size = runLength(pos, first, ready);
        if (size == first && max > first)
            size += runLength(0, (uint32_t)(max - first), ready);
    }

    // The FIN waits until the peer's limit covers all queued data, though it takes no offset space
    // itself.
    bool finMay = t.FinQueued && !t.FinAcknowledged && (probe || t.FinPending) && t.PeerLimit >= t.QueuedEnd;
    daskotransmitframe out = {};
    if (size) {
        out.Offset = start;
        out.Size = (uint32_t)size;
        // The FIN rides on a data chunk only when that chunk reaches the end of the stream.
        out.Fin = finMay && start + size == t.QueuedEnd;
    } else if (finMay && !found) {
        out.Offset = t.QueuedEnd;
        out.Fin = 1;
    } else {
        return DASKO_BACKPRESSURE;
    }
    uint64_t end = out.Offset + out.Size;
    // Counts only bytes beyond the highest offset sent so far: with HighestSent at 1000, a chunk
    // from 900 to 1100 gives 100, and a plain resend gives 0.
    out.HighestDelta = end > t.HighestSent ? end - t.HighestSent : 0;
    uint8_t *copy = static_cast<uint8_t *>(output);
    eachSegment(t, out.Offset, out.Size, [&](uint32_t pos, uint32_t length) {
        std::memcpy(copy, t.Ring + pos, length);
        copy += length;
    });
    *frame = out;
    return DASKO_OK;
}

daskoresult tuzRudpTransmitMarkSent(daskotransmit *transmit, uint64_t offset, uint32_t size, bool fin,
                                    daskotransmitchange *change)
{
    if (daskoresult r = checkRange(transmit, change, offset, size, fin))
        return r;
    daskotransmit &t = *transmit;
    uint64_t end = offset + size;
    if (end > t.PeerLimit)
        return DASKO_BACKPRESSURE;
    bool changed = false;
    // The range may start, or lie wholly, below the base if its bytes were released meanwhile.
    // That part is skipped, as its ring positions may now hold newer data.
    uint64_t from = offset > t.BaseOffset ? offset : t.BaseOffset;
    if (end > from)
        eachRangeWord(t, from, end - from, [&](uint32_t w, uint64_t mask) {
            // Bytes acknowledged already are left alone. Any live byte counts as a change, even
            // when it is merely sent again.
            uint64_t live = mask & ~acked(t, w), needs = t.Needs.word(w);
            if (!live)
                return;
            changed = true;
            storeWord(t.SentOnce, w, sentOnce(t, w) | live);
            if (needs & live)
                t.Needs.store(w, needs & ~live);
        });
    if (fin && !t.FinAcknowledged) {
        t.FinSent = true;
        t.FinPending = false;
        changed = true;
    }
    *change = daskotransmitchange{};
    if (end > t.HighestSent) {
        change->HighestDelta = end - t.HighestSent;
        t.HighestSent = end;
        changed = true;
    }
    return changed ? DASKO_OK : DASKO_DUPLICATE;
}

daskoresult tuzRudpTransmitResolve(daskotransmit *transmit, uint64_t offset, uint32_t size, bool fin,
                                   bool acknowledged, daskotransmitchange *change)
{
    if (daskoresult r = checkRange(transmit, change, offset, size, fin))
        return r;
    daskotransmit &t = *transmit;
    uint64_t end = offset + size;
    if (end > t.HighestSent || (fin && !t.FinSent))
        return DASKO_ARGUMENT;
    uint64_t from = offset > t.BaseOffset ? offset : t.BaseOffset;
    uint64_t length = end > from ? end - from : 0;
    // A separate pass checks that every byte was sent before anything is modified, so a refused
    // call leaves no partial update.
    bool neverSent = false;
    eachRangeWord(t, from, length, [&](uint32_t w, uint64_t mask) { neverSent |= (sentOnce(t, w) & mask) != mask; });
    if (neverSent)
        return DASKO_ARGUMENT;

    daskotransmitchange out = {};
    bool changed = false;
    eachRangeWord(t, from, length, [&](uint32_t w, uint64_t mask) {
        // Acknowledgement is final: a later loss report for the same bytes finds nothing live, and
        // a repeated acknowledgement is not counted twice.
        uint64_t live = mask & ~acked(t, w), needs = t.Needs.word(w);
        if (!live)
            return;
        if (acknowledged) {
            storeWord(t.Acked, w, acked(t, w) | live);
            // Data reported lost and then acknowledged after all no longer needs its resend.
            if (needs & live)
                t.Needs.store(w, needs & ~live);
            out.NewlyAckedBytes += (uint64_t)__builtin_popcountll(live);
        } else if (live & ~needs) {
            changed = true;
            t.Needs.store(w, needs | live);
        }
    });
    // PendingBytes falls at once, while space returns only from the front. With 300 bytes queued,
    // acknowledging 100 to 199 leaves 200 pending and releases nothing; acknowledging 0 to 99 next
    // leaves 100 pending and releases 200.
    t.PendingBytes -= out.NewlyAckedBytes;
    changed |= out.NewlyAckedBytes != 0;
    if (fin && !t.FinAcknowledged) {
        if (acknowledged) {
            t.FinAcknowledged = true;
            t.FinPending = false;
            out.NewFinAcknowledged = 1;
            changed = true;
        } else if (!t.FinPending) {
            t.FinPending = true;
            changed = true;
        }
    }
    out.ReleasedBytes = release(t);
    *change = out;
    return changed ? DASKO_OK : DASKO_DUPLICATE;
}

daskoresult tuzRudpTransmitCancel(daskotransmit *transmit, daskotransmitchange *change)
{
    if (!transmit || !change)
        return DASKO_ARGUMENT;
    daskotransmit &t = *transmit;
    *change = daskotransmitchange{};
    if (t.Cancelled)
        return DASKO_DUPLICATE;
    t.Cancelled = true;
    t.FinPending = false;
    // Everything from the base on is reported as released, including bytes acknowledged behind a
    // gap. The count must be taken before BaseOffset moves.
    change->ReleasedBytes = t.QueuedEnd - t.BaseOffset;
    t.BaseOffset = t.QueuedEnd;
    t.PendingBytes = 0;
    eraseRing(t);
    return DASKO_OK;
}

daskoresult tuzRudpTransmitRestart(daskotransmit *transmit, uint64_t peerLimit)
{
    if (!transmit)
        return DASKO_ARGUMENT;
    daskotransmit &t = *transmit;
    // Reuse is allowed for a cancelled stream, one that never queued anything, or one whose data
    // and FIN are all acknowledged. In other states data or a FIN is still outstanding.
    bool fresh = t.QueuedEnd == 0 && t.HighestSent == 0 && !t.FinQueued;
    bool complete = t.FinQueued && t.FinAcknowledged && t.BaseOffset == t.QueuedEnd;
    if (!t.Cancelled && !fresh && !complete)
        return DASKO_BACKPRESSURE;
    // Offsets begin again at 0, so bits left from the previous stream would be read as the state
    // of new bytes.
    eraseRing(t);
    t.BaseOffset = t.QueuedEnd = t.HighestSent = t.PendingBytes = 0;
    t.FinQueued = t.FinSent = t.FinAcknowledged = t.FinPending = t.Cancelled = false;
    t.PeerLimit = peerLimit;
    return DASKO_OK;
}

} // extern "C"
