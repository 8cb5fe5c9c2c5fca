// The sent-packet ledger: a ring of records in increasing packet numbers
// with binary searches over it. Send times never decrease along the ring
// (every call refuses a time before the last one), so the records old enough
// for a time threshold form a prefix that a search finds as well.
#include "sent_internal.h"

#include <tuz/memory.h>

#include <algorithm>
#include <cstring>

using dasko::sent::Record;
using dasko::sent::admissible;
using dasko::sent::inFlight;

namespace {

uint32_t capacityOf(uint32_t capacity) { return capacity ? capacity : DASKO_SENT_CAPACITY_DEFAULT; }

size_t blockSize(uint32_t capacity)
{
    return sizeof(daskosentwindow) + (size_t)(capacity + DASKO_SENT_PROBE_RESERVE) * sizeof(Record);
}

Record &at(daskosentwindow *w, uint32_t i) { return w->ring()[(w->Head + i) % w->State.TotalCapacity]; }
const Record &at(const daskosentwindow *w, uint32_t i) { return w->ring()[(w->Head + i) % w->State.TotalCapacity]; }

// First position whose key is not below `value`, keys ascending along the ring.
template <typename Key>
uint32_t lowerBound(const daskosentwindow *w, uint64_t value, Key key)
{
    uint32_t lo = 0, hi = w->State.StoredPackets;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (key(at(w, mid)) < value)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

uint32_t positionOf(const daskosentwindow *w, uint64_t packetNumber)
{
    return lowerBound(w, packetNumber, [](const Record &r) { return r.packetNumber; });
}

// End of the prefix of records sent at or before `at`.
uint32_t sentThrough(const daskosentwindow *w, uint64_t atUs)
{
    if (atUs == UINT64_MAX)
        return w->State.StoredPackets;
    return lowerBound(w, atUs + 1, [](const Record &r) { return r.sentAtUs; });
}

void finish(daskosentwindow *w, Record &r, uint32_t kind, daskosentevent *event)
{
    *event = daskosentevent{.PacketNumber = r.packetNumber,
                            .UserTag = r.userTag,
                            .SentAtUs = r.sentAtUs,
                            .Bytes = r.bytes,
                            .Flags = r.flags,
                            .Kind = kind,
                            .Reserved = 0};
    if (inFlight(r.flags))
        w->State.BytesInFlight -= r.bytes;
    r.kind = kind;
    r.userTag = 0;
    w->State.PendingPackets--;
}

void pop(daskosentwindow *w)
{
    while (w->State.StoredPackets > 0 && at(w, 0).kind != 0) {
        at(w, 0) = Record{};
        w->State.StoredPackets--;
        w->Head = (w->Head + 1) % w->State.TotalCapacity;
    }
}

// The positions an ACK range covers among the stored records: [*begin, *end).
// Numbers below the oldest stored record are retired history.
bool coveredPositions(const daskosentwindow *w, const daskoackrange &range, uint32_t *begin, uint32_t *end)
{
    *begin = *end = 0;
    if (w->State.StoredPackets == 0 || range.Last < at(w, 0).packetNumber)
        return true;
    uint64_t first = std::max(range.First, at(w, 0).packetNumber);
    *begin = positionOf(w, first);
    *end = positionOf(w, range.Last + 1);
    return *end - *begin == range.Last - first + 1; // no unsent gap inside retained history
}

daskoresult check(const daskosentwindow *w, const daskoack *ack, uint64_t nowUs, uint32_t *eventCount,
                  daskoackchange *change)
{
    if (!w || !ack || !eventCount || !change || nowUs < w->State.LastNowUs)
        return DASKO_ARGUMENT;
    if (w->State.Stopped)
        return DASKO_CLOSED;
    if (ack->Count == 0 || ack->Count > DASKO_ACK_RANGES_MAX)
        return DASKO_MALFORMED;
    daskoackchange out{};
    uint32_t events = 0;
    for (uint16_t i = 0; i < ack->Count; i++) {
        const daskoackrange &r = ack->Ranges[i];
        if (r.First == 0 || r.First > r.Last || r.Last > w->State.LargestSent)
            return DASKO_MALFORMED;
        if (i > 0 && r.Last >= ack->Ranges[i - 1].First - 1)
            return DASKO_MALFORMED;
        uint32_t begin, end;
        if (!coveredPositions(w, r, &begin, &end))
            return DASKO_MALFORMED;
        for (uint32_t p = begin; p < end; p++) {
            const Record &rec = at(w, p);
            if (rec.kind != 0)
                continue;
            events++;
            if (rec.flags & DASKO_SENT_ACK_ELICITING)
                out.NewlyAckedEliciting++;
            if (inFlight(rec.flags))
                out.NewlyAckedBytes += rec.bytes;
        }
    }
    uint64_t largest = ack->Ranges[0].Last;
    if (out.NewlyAckedEliciting > 0) {
        uint32_t p = positionOf(w, largest);
        if (p < w->State.StoredPackets && at(w, p).packetNumber == largest && at(w, p).kind == 0) {
            out.RttSampleUs = nowUs - at(w, p).sentAtUs;
            out.RttSampleValid = 1;
        }
    }
    out.NewlyAckedPackets = events;
    out.LargestAcked = std::max(largest, w->State.LargestAcked);
    out.PeerAckDelayUs = ack->DelayUs;
    *change = out;
    *eventCount = events;
    return DASKO_OK;
}

// Entry checks shared by the calls that write an event array.
daskoresult eventOutputs(const daskosentwindow *w, const daskosentevent *events, uint32_t capacity, uint32_t *count)
{
    if (!count)
        return DASKO_ARGUMENT;
    *count = 0;
    if (!w || (!events && capacity > 0))
        return DASKO_ARGUMENT;
    return DASKO_OK;
}

// Finishes every pending record, in flight as `inFlightKind`, otherwise as `otherKind`.
void finishAll(daskosentwindow *w, uint32_t inFlightKind, uint32_t otherKind, daskosentevent *events,
               uint32_t *count)
{
    uint32_t n = 0;
    for (uint32_t p = 0; p < w->State.StoredPackets; p++) {
        Record &r = at(w, p);
        if (r.kind == 0)
            finish(w, r, inFlight(r.flags) ? inFlightKind : otherKind, &events[n++]);
    }
    *count = n;
    pop(w);
}

} // namespace

extern "C" {

daskoresult tuzRudpSentAllocationSize(uint32_t capacity, size_t *size)
{
    if (!size || capacity > DASKO_SENT_CAPACITY_MAX)
        return DASKO_ARGUMENT;
    *size = blockSize(capacityOf(capacity));
    return DASKO_OK;
}

daskoresult tuzRudpSentCreate(uint32_t capacity, daskosentwindow **window)
{
    return tuzRudpSentCreateAfter(capacity, 0, window);
}

daskoresult tuzRudpSentCreateAfter(uint32_t capacity, uint64_t retiredThrough, daskosentwindow **window)
{
    if (capacity > DASKO_SENT_CAPACITY_MAX || retiredThrough == UINT64_MAX || !window)
        return DASKO_ARGUMENT;
    capacity = capacityOf(capacity);
    auto *w = static_cast<daskosentwindow *>(tuzCalloc(1, blockSize(capacity)));
    if (!w)
        return DASKO_NO_MEMORY;
    w->State.NormalCapacity = capacity;
    w->State.TotalCapacity = capacity + DASKO_SENT_PROBE_RESERVE;
    w->State.LargestSent = retiredThrough;
    *window = w;
    return DASKO_OK;
}

void tuzRudpSentDestroy(daskosentwindow *window)
{
    if (!window)
        return;
    tuzSecureZeroRaw(window, blockSize(window->State.NormalCapacity));
    tuzFree(window);
}

daskoresult tuzRudpSentState(const daskosentwindow *window, daskosentstate *state)
{
    if (!window || !state)
        return DASKO_ARGUMENT;
    *state = window->State;
    return DASKO_OK;
}

bool tuzRudpSentCanRecord(const daskosentwindow *window, bool probe)
{
    return window && !window->State.Stopped &&
           window->State.StoredPackets < (probe ? window->State.TotalCapacity : window->State.NormalCapacity);
}

bool tuzRudpSentCanRecordAck(const daskosentwindow *window)
{
    return window && !window->State.Stopped && window->State.StoredPackets + 2 < window->State.TotalCapacity;
}

daskoresult tuzRudpSentRecord(daskosentwindow *window, uint64_t packetNumber, uint64_t nowUs, uint32_t bytes,
                              uint32_t flags, uint64_t userTag)
{
    if (packetNumber == 0 || packetNumber == UINT64_MAX || !window || packetNumber <= window->State.LargestSent ||
        nowUs < window->State.LastNowUs || !admissible(bytes, flags))
        return DASKO_ARGUMENT;
    if (window->State.Stopped)
        return DASKO_CLOSED;
    bool room = flags == DASKO_SENT_ACK_ONLY ? tuzRudpSentCanRecordAck(window)
                                             : tuzRudpSentCanRecord(window, (flags & DASKO_SENT_PROBE) != 0);
    if (!room)
        return DASKO_BACKPRESSURE;
    at(window, window->State.StoredPackets) =
        Record{.packetNumber = packetNumber, .sentAtUs = nowUs, .userTag = userTag, .bytes = bytes, .flags = flags,
               .kind = 0, .reserved = 0};
    window->State.StoredPackets++;
    window->State.PendingPackets++;
    window->State.LargestSent = packetNumber;
    window->State.LastNowUs = nowUs;
    if (inFlight(flags))
        window->State.BytesInFlight += bytes;
    return DASKO_OK;
}

daskoresult tuzRudpSentCheckAcknowledge(const daskosentwindow *window, const daskoack *ack, uint64_t nowUs,
                                        uint32_t *eventCount, daskoackchange *change)
{
    if (eventCount)
        *eventCount = 0;
    return check(window, ack, nowUs, eventCount, change);
}

daskoresult tuzRudpSentAcknowledge(daskosentwindow *window, const daskoack *ack, uint64_t nowUs,
                                   daskosentevent *events, uint32_t capacity, uint32_t *count,
                                   daskoackchange *change)
{
    if (!count)
        return DASKO_ARGUMENT;
    *count = 0;
    if (!change || (!events && capacity > 0))
        return DASKO_ARGUMENT;
    uint32_t needed;
    daskoackchange candidate;
    daskoresult rc = check(window, ack, nowUs, &needed, &candidate);
    if (rc != DASKO_OK)
        return rc;
    if (capacity < needed)
        return DASKO_BACKPRESSURE;
    uint32_t n = 0;
    for (uint16_t i = 0; i < ack->Count; i++) {
        uint32_t begin, end;
        coveredPositions(window, ack->Ranges[i], &begin, &end);
        for (uint32_t p = begin; p < end; p++) {
            Record &r = at(window, p);
            if (r.kind == 0)
                finish(window, r, DASKO_SENT_ACKED, &events[n++]);
        }
    }
    window->State.LargestAcked = candidate.LargestAcked;
    window->State.LastNowUs = nowUs;
    pop(window);
    *count = n;
    *change = candidate;
    return DASKO_OK;
}

daskoresult tuzRudpSentDetectLoss(daskosentwindow *window, uint64_t lossDelayUs, uint64_t ackOnlyAgeUs,
                                  uint64_t nowUs, daskosentevent *events, uint32_t capacity, uint32_t *count)
{
    daskoresult rc = eventOutputs(window, events, capacity, count);
    if (rc != DASKO_OK)
        return rc;
    if (lossDelayUs < 1000 || ackOnlyAgeUs < 1000 || nowUs < window->State.LastNowUs)
        return DASKO_ARGUMENT;
    if (window->State.Stopped)
        return DASKO_CLOSED;
    uint64_t largestAcked = window->State.LargestAcked;
    // Only a prefix can qualify: below the largest acknowledged and either
    // three numbers below it or old enough, or an ACK-only record old enough.
    uint32_t belowAcked = positionOf(window, largestAcked);
    uint32_t byCount = largestAcked >= 3 ? positionOf(window, largestAcked - 2) : 0;
    uint32_t byTime = nowUs >= lossDelayUs ? sentThrough(window, nowUs - lossDelayUs) : 0;
    uint32_t lossEnd = std::min(belowAcked, std::max(byCount, byTime));
    uint32_t expiryEnd = nowUs >= ackOnlyAgeUs ? sentThrough(window, nowUs - ackOnlyAgeUs) : 0;
    uint32_t end = std::max(lossEnd, expiryEnd);
    // ACK metadata the peer skipped over is as gone as a lost packet: left
    // to its age, one lost ACK would hold every later record in the ring
    // and stop acknowledgements once the reserve is full.
    auto due = [&](const Record &r) -> uint32_t {
        if (r.kind != 0)
            return 0;
        bool missed = r.packetNumber < largestAcked &&
                      (largestAcked - r.packetNumber >= 3 || nowUs - r.sentAtUs >= lossDelayUs);
        if (inFlight(r.flags))
            return missed ? DASKO_SENT_LOST : 0;
        return missed || nowUs - r.sentAtUs >= ackOnlyAgeUs ? DASKO_SENT_EXPIRED : 0;
    };
    uint32_t needed = 0;
    for (uint32_t p = 0; p < end; p++)
        needed += due(at(window, p)) != 0;
    if (needed > capacity)
        return DASKO_BACKPRESSURE;
    if (needed == 0)
        return DASKO_DONE;
    uint32_t n = 0;
    for (uint32_t p = 0; p < end; p++) {
        Record &r = at(window, p);
        if (uint32_t kind = due(r))
            finish(window, r, kind, &events[n++]);
    }
    window->State.LastNowUs = nowUs;
    pop(window);
    *count = n;
    return DASKO_OK;
}

daskoresult tuzRudpSentDiscardPacket(daskosentwindow *window, uint64_t packetNumber, uint64_t nowUs,
                                     daskosentevent *event)
{
    if (!event || packetNumber == 0 || !window || packetNumber > window->State.LargestSent ||
        nowUs < window->State.LastNowUs)
        return DASKO_ARGUMENT;
    if (window->State.Stopped)
        return DASKO_CLOSED;
    if (window->State.StoredPackets == 0 || packetNumber < at(window, 0).packetNumber)
        return DASKO_DONE;
    uint32_t p = positionOf(window, packetNumber);
    if (p == window->State.StoredPackets || at(window, p).packetNumber != packetNumber)
        return DASKO_ARGUMENT;
    Record &r = at(window, p);
    if (r.kind != 0)
        return DASKO_DONE;
    finish(window, r, inFlight(r.flags) ? DASKO_SENT_LOST : DASKO_SENT_EXPIRED, event);
    window->State.LastNowUs = nowUs;
    pop(window);
    return DASKO_OK;
}

daskoresult tuzRudpSentDiscardPath(daskosentwindow *window, uint64_t nowUs, daskosentevent *events,
                                   uint32_t capacity, uint32_t *count)
{
    daskoresult rc = eventOutputs(window, events, capacity, count);
    if (rc != DASKO_OK)
        return rc;
    if (nowUs < window->State.LastNowUs)
        return DASKO_ARGUMENT;
    if (window->State.Stopped)
        return DASKO_CLOSED;
    if (capacity < window->State.PendingPackets)
        return DASKO_BACKPRESSURE;
    if (window->State.PendingPackets == 0)
        return DASKO_DONE;
    finishAll(window, DASKO_SENT_LOST, DASKO_SENT_EXPIRED, events, count);
    window->State.LastNowUs = nowUs;
    return DASKO_OK;
}

daskoresult tuzRudpSentAbort(daskosentwindow *window, daskosentevent *events, uint32_t capacity, uint32_t *count)
{
    daskoresult rc = eventOutputs(window, events, capacity, count);
    if (rc != DASKO_OK)
        return rc;
    if (window->State.Stopped)
        return DASKO_DONE;
    if (capacity < window->State.PendingPackets)
        return DASKO_BACKPRESSURE;
    finishAll(window, DASKO_SENT_CANCELLED, DASKO_SENT_CANCELLED, events, count);
    window->State.Stopped = 1;
    return DASKO_OK;
}

} // extern "C"
