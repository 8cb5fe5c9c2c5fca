// The datagram pool: creation, channels, records leaving their queues,
// expiry, abort and the state records.
#include "datagram_internal.h"

#include <tuz/memory.h>

#include <cstring>

using namespace dasko::datagram;

namespace {

// Each setting must be at least 1, so freeList always gets a nonempty range and each direction has
// a record.
bool validConfig(const daskodatagramconfig *c)
{
    return c && c->Channels >= 1 && c->Channels <= DASKO_DATAGRAM_CHANNELS_MAX && c->SendCapacity >= 1 &&
           c->SendCapacity <= DASKO_DATAGRAM_QUEUE_MAX && c->ReceiveCapacity >= 1 &&
           c->ReceiveCapacity <= DASKO_DATAGRAM_QUEUE_MAX && c->PayloadCapacity >= 1 &&
           c->PayloadCapacity <= DASKO_DATAGRAM_PAYLOAD_MAX;
}

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
constexpr size_t align8(size_t n) { return (n + 7) & ~(size_t)7; }

// Byte offsets from the start of the block, and its full size.
struct Layout {
    size_t channels, records, payloads, total;
};

// AllocationSize and Create both use this, so the reported size is the size allocated. Channels
// and records start on 8-byte offsets; payload slots are plain bytes and are packed without
// padding.
Layout layout(const daskodatagramconfig &c)
{
    Layout l;
    size_t records = (size_t)c.SendCapacity + c.ReceiveCapacity;
    l.channels = align8(sizeof(daskodatagrams));
    l.records = l.channels + align8(c.Channels * sizeof(Channel));
    l.payloads = l.records + align8(records * sizeof(Record));
    l.total = l.payloads + records * c.PayloadCapacity;
    return l;
}

// Links records [first, first + count) into a free list.
uint32_t freeList(daskodatagrams &p, uint32_t first, uint32_t count)
{
    // With first 32 and count 32, the links run 32, 33 and so on to 63, which ends in kNil.
    for (uint32_t i = 0; i < count; i++)
        p.records[first + i].next = i + 1 < count ? first + i + 1 : kNil;
    return first;
}

// Id is left out because the caller has already matched it. ReplacePending is compared as a truth
// value.
bool sameSettings(const daskodatagramchannel &a, const daskodatagramchannel &b)
{
    return a.Mode == b.Mode && a.Priority == b.Priority && a.Weight == b.Weight &&
           (bool)a.ReplacePending == (bool)b.ReplacePending && a.ReceiveLifetimeUs == b.ReceiveLifetimeUs;
}

} // namespace

namespace dasko::datagram {

uint32_t find(const daskodatagrams &pool, uint32_t id)
{
    for (uint32_t i = 0; i < pool.state.Channels; i++)
        if (pool.channels[i].config.Id == id)
            return i;
    return kNil;
}

// Sets only the links and inUse. The caller still has to set the record's channel and the queue
// counts, which remove() later relies on.
uint32_t append(daskodatagrams &pool, bool send, Queue &queue)
{
    // A reference, so taking the record below moves the pool's own list head.
    uint32_t &free = send ? pool.sendFree : pool.receiveFree;
    uint32_t index = free;
    if (index == kNil)
        return kNil;
    free = pool.records[index].next;
    pool.records[index].next = kNil;
    pool.records[index].inUse = true;
    (queue.tail == kNil ? queue.head : pool.records[queue.tail].next) = index;
    // An empty queue is recognised by its tail being kNil, not by its head. That is why sweep()
    // sets the tail back to the previous record when it drops the last one.
    queue.tail = index;
    return index;
}

// The record must already be out of its queue, because its next link is reused here for the free
// list.
void remove(daskodatagrams &pool, uint32_t index)
{
    Record &r = pool.records[index];
    Channel &c = pool.channels[r.channel];
    if (pool.isSend(index)) {
        pool.state.SendQueued--;
        pool.state.SendBytes -= r.info.Size;
        // An emptied send queue loses its deficit, so none carries over to records queued later.
        if (--c.sendQueued == 0)
            c.deficit = 0;
    } else {
        pool.state.ReceiveQueued--;
        pool.state.ReceiveBytes -= r.info.Size;
        c.receiveQueued--;
        // Cleared only if it names this record; an index pointing to another record stays.
        if (c.latest == index)
            c.latest = kNil;
    }
    // Must come before the reset below, which sets Size to 0 and would leave nothing to erase.
    tuzSecureZeroRaw(pool.payload(index), r.info.Size);
    r = Record{};
    uint32_t &free = pool.isSend(index) ? pool.sendFree : pool.receiveFree;
    r.next = free;
    free = index;
}

// Also serves to overwrite a record in use. The size is not checked against the slot, so the
// caller must keep it within PayloadCapacity, and the pool's byte totals are left to the caller.
void fill(daskodatagrams &pool, uint32_t index, const void *data, size_t size, const daskodatagraminfo &info)
{
    Record &r = pool.records[index];
    uint8_t *slot = pool.payload(index);
    // Uses the old size: when 40 bytes replace 100, bytes 40 to 99 end up zero.
    tuzSecureZeroRaw(slot, r.info.Size);
    if (size)
        std::memcpy(slot, data, size);
    r.info = info;
    // The size argument overrides whatever Size the given info carried.
    r.info.Size = (uint32_t)size;
}

// Advances the pool's clock and drops what has expired. Time may not run backwards, and UINT64_MAX
// is refused because the state record uses it for no deadline.
daskoresult maintain(daskodatagrams &pool, uint64_t nowUs)
{
    if (nowUs == UINT64_MAX || nowUs < pool.state.LastNowUs)
        return DASKO_ARGUMENT;
    if (pool.state.Stopped)
        return DASKO_CLOSED;
    // A repeated time skips the sweeps.
    if (nowUs == pool.state.LastNowUs)
        return DASKO_OK;
    pool.state.LastNowUs = nowUs;
    // A deadline of 0 means none; one equal to the current time has already expired.
    auto due = [nowUs](const Record &r) { return r.info.DeadlineUs && r.info.DeadlineUs <= nowUs; };
    // Send records are queued per channel, while received ones share a single queue swept below.
    // Counting goes one at a time through bump() so the totals stop at UINT64_MAX instead of
    // wrapping.
    for (uint32_t i = 0; i < pool.state.Channels; i++)
        for (uint32_t n = sweep(pool, pool.channels[i].sends, due); n; n--)
            bump(pool.state.SendExpired);
    for (uint32_t n = sweep(pool, pool.received, due); n; n--)
        bump(pool.state.ReceiveExpired);
    return DASKO_OK;
}

} // namespace dasko::datagram

extern "C" {

void tuzRudpDatagramConfigInit(daskodatagramconfig *config)
{
    if (config)
        *config = daskodatagramconfig{.Channels = 16, .SendCapacity = 32, .ReceiveCapacity = 32,
                                      .PayloadCapacity = DASKO_DATAGRAM_PAYLOAD_MAX};
}

// The default Id of 0 is a placeholder that Configure rejects, so the caller must set one.
void tuzRudpDatagramChannelInit(daskodatagramchannel *channel)
{
    if (channel)
        *channel = daskodatagramchannel{.Id = 0, .Mode = DASKO_DATAGRAM_INDEPENDENT, .Priority = 1, .Weight = 1,
                                        .ReplacePending = false, .ReceiveLifetimeUs = 0};
}

daskoresult tuzRudpDatagramAllocationSize(const daskodatagramconfig *config, size_t *size)
{
    if (!size || !validConfig(config))
        return DASKO_ARGUMENT;
    *size = layout(*config).total;
    return DASKO_OK;
}

// Places everything in one allocation, so Destroy has a single block to erase and free. *pool is
// written only on success.
daskoresult tuzRudpDatagramCreate(const daskodatagramconfig *config, daskodatagrams **pool)
{
    if (!pool || !validConfig(config))
        return DASKO_ARGUMENT;
    Layout l = layout(*config);
    // Zeroed memory supplies the remaining starting values: no channels, zero counters, and
    // records not in use.
    auto *block = static_cast<uint8_t *>(tuzCalloc(1, l.total));
    if (!block)
        return DASKO_NO_MEMORY;
    auto *p = reinterpret_cast<daskodatagrams *>(block);
    p->state.Config = *config;
    p->state.NextDeadlineUs = UINT64_MAX;
    p->blockSize = l.total;
    p->channels = reinterpret_cast<Channel *>(block + l.channels);
    p->records = reinterpret_cast<Record *>(block + l.records);
    p->payloads = block + l.payloads;
    // Send records take the indices from 0 and receive records follow. isSend() tells the
    // direction from the index alone, so this split must hold.
    p->sendFree = freeList(*p, 0, config->SendCapacity);
    p->receiveFree = freeList(*p, config->SendCapacity, config->ReceiveCapacity);
    // Set explicitly because 0 is a valid record index, and a zeroed queue would seem to hold
    // record 0.
    p->received = Queue{kNil, kNil};
    p->nextSendTicket = p->nextReceiveTicket = 1;
    *pool = p;
    return DASKO_OK;
}

void tuzRudpDatagramDestroy(daskodatagrams *pool)
{
    if (!pool)
        return;
    // Erases queued payloads along with the header. blockSize lives inside the block, but it is
    // read before the erasure starts.
    tuzSecureZeroRaw(pool, pool->blockSize);
    tuzFree(pool);
}

// Empties all queues, counting the records as cancelled rather than expired. The pool stays
// allocated and its state can still be read, but Maintain and Configure answer CLOSED from then
// on. A second call returns DONE.
daskoresult tuzRudpDatagramAbort(daskodatagrams *pool)
{
    if (!pool)
        return DASKO_ARGUMENT;
    daskodatagrams &p = *pool;
    if (p.state.Stopped)
        return DASKO_DONE;
    auto all = [](const Record &) { return true; };
    for (uint32_t i = 0; i < p.state.Channels; i++)
        for (uint32_t n = sweep(p, p.channels[i].sends, all); n; n--)
            bump(p.state.SendCancelled);
    for (uint32_t n = sweep(p, p.received, all); n; n--)
        bump(p.state.ReceiveCancelled);
    p.state.Stopped = true;
    return DASKO_OK;
}

// Adds a channel but never alters one: repeating an Id with equal settings gives DUPLICATE, and
// with different settings an argument error.
daskoresult tuzRudpDatagramConfigure(daskodatagrams *pool, const daskodatagramchannel *channel)
{
    if (!pool || !channel)
        return DASKO_ARGUMENT;
    const daskodatagramchannel &c = *channel;
    if (c.Id == 0 || c.Mode > DASKO_DATAGRAM_LATEST || c.Priority > 3 || c.Weight == 0 || c.Weight > 16 ||
        c.ReceiveLifetimeUs > DASKO_DATAGRAM_LIFETIME_MAX_US)
        return DASKO_ARGUMENT;
    daskodatagrams &p = *pool;
    if (p.state.Stopped)
        return DASKO_CLOSED;
    // Looked up before the capacity test, so repeating a known channel on a full table still gives
    // DUPLICATE rather than LIMIT.
    uint32_t existing = find(p, c.Id);
    if (existing != kNil)
        return sameSettings(p.channels[existing].config, c) ? DASKO_DUPLICATE : DASKO_ARGUMENT;
    if (p.state.Channels == p.state.Config.Channels)
        return DASKO_LIMIT;
    // Slots are handed out in order and not moved, which keeps the channel index stored in each
    // record valid.
    Channel &slot = p.channels[p.state.Channels++];
    slot = Channel{};
    slot.config = c;
    slot.config.ReplacePending = c.ReplacePending ? true : false;
    // Channel{} leaves zeros, which would name record 0, so the queue and latest need kNil.
    slot.sends = Queue{kNil, kNil};
    slot.latest = kNil;
    return DASKO_OK;
}

daskoresult tuzRudpDatagramChannelState(const daskodatagrams *pool, uint32_t id, daskodatagramchannelstate *state)
{
    if (!pool || !state)
        return DASKO_ARGUMENT;
    uint32_t index = find(*pool, id);
    if (index == kNil)
        return DASKO_ARGUMENT;
    const Channel &c = pool->channels[index];
    *state = daskodatagramchannelstate{
        .Config = c.config,
        .SendSequence = c.sendSequence,
        .ReceiveSequence = c.receiveSequence,
        .SendQueued = c.sendQueued,
        .ReceiveQueued = c.receiveQueued,
        .Deficit = c.deficit,
    };
    return DASKO_OK;
}

daskoresult tuzRudpDatagramState(const daskodatagrams *pool, daskodatagramstate *state)
{
    if (!pool || !state)
        return DASKO_ARGUMENT;
    daskodatagramstate out = pool->state;
    // The earliest deadline is worked out on this copy at each call; the pool's own field stays at
    // UINT64_MAX, so adding or removing a record need not update it.
    out.NextDeadlineUs = UINT64_MAX;
    uint32_t records = out.Config.SendCapacity + out.Config.ReceiveCapacity;
    for (uint32_t i = 0; i < records; i++) {
        const Record &r = pool->records[i];
        // Free records and records without a deadline are passed over; otherwise a 0 would win as
        // the earliest.
        if (r.inUse && r.info.DeadlineUs && r.info.DeadlineUs < out.NextDeadlineUs)
            out.NextDeadlineUs = r.info.DeadlineUs;
    }
    *state = out;
    return DASKO_OK;
}

daskoresult tuzRudpDatagramMaintain(daskodatagrams *pool, uint64_t nowUs)
{
    if (!pool)
        return DASKO_ARGUMENT;
    return maintain(*pool, nowUs);
}

} // extern "C"
