// The send side of the datagram pool: writes with deadlines and replacement,
// and deficit round robin between channels. A channel's turn lasts while its
// credit, (4800 - 1200 x priority) x weight bytes on the wire, covers each
// packet; what is left when its queue empties is forgotten.
#include "datagram_internal.h"

using namespace dasko::datagram;

namespace {

// The channel whose oldest record goes next, or kNil.
uint32_t nextChannel(const daskodatagrams &p)
{
    uint32_t n = p.state.Channels;
    for (uint32_t k = 0; k < n; k++) {
        uint32_t i = (p.cursor + k) % n;
        if (p.channels[i].sends.head != kNil)
            return i;
    }
    return kNil;
}

uint32_t quantum(const daskodatagramchannel &c) { return (4800u - 1200u * c.Priority) * c.Weight; }

} // namespace

extern "C" {

daskoresult tuzRudpDatagramWrite(daskodatagrams *pool, uint32_t channel, const void *data, size_t size,
                                 uint64_t nowUs, uint64_t deadlineUs, uint64_t *sequence)
{
    if (!pool || !sequence || (!data && size) || nowUs < pool->state.LastNowUs || nowUs == UINT64_MAX ||
        (deadlineUs > nowUs && deadlineUs - nowUs > DASKO_DATAGRAM_LIFETIME_MAX_US))
        return DASKO_ARGUMENT;
    daskodatagrams &p = *pool;
    if (p.state.Stopped)
        return DASKO_CLOSED;
    uint32_t index = find(p, channel);
    if (index == kNil)
        return DASKO_ARGUMENT;
    if (size > p.state.Config.PayloadCapacity)
        return DASKO_LIMIT;
    if (deadlineUs && deadlineUs <= nowUs)
        return DASKO_TIMEOUT;
    Channel &c = p.channels[index];
    bool sequenced = c.config.Mode != DASKO_DATAGRAM_INDEPENDENT;
    if (p.nextSendTicket == 0 || (sequenced && c.sendSequence == UINT64_MAX))
        return DASKO_LIMIT;
    if (daskoresult r = maintain(p, nowUs))
        return r;

    uint32_t slot;
    if (c.config.ReplacePending && c.sends.head != kNil) {
        slot = c.sends.head;
        p.state.SendBytes -= p.records[slot].info.Size;
        bump(p.state.SendReplaced);
    } else {
        slot = append(p, true, c.sends);
        if (slot == kNil)
            return DASKO_BACKPRESSURE;
        p.records[slot].channel = index;
        p.state.SendQueued++;
        c.sendQueued++;
    }
    uint64_t number = sequenced ? ++c.sendSequence : 0;
    fill(p, slot, data, size,
         daskodatagraminfo{.Channel = channel, .Size = 0, .Sequence = number, .Ticket = p.nextSendTicket++,
                           .AtUs = nowUs, .DeadlineUs = deadlineUs, .Sequenced = sequenced});
    p.state.SendBytes += (uint32_t)size;
    *sequence = number;
    return DASKO_OK;
}

daskoresult tuzRudpDatagramPeekSend(const daskodatagrams *pool, daskodatagramview *view)
{
    if (!pool || !view)
        return DASKO_ARGUMENT;
    if (pool->state.Stopped)
        return DASKO_CLOSED;
    uint32_t channel = nextChannel(*pool);
    if (channel == kNil)
        return DASKO_BACKPRESSURE;
    uint32_t head = pool->channels[channel].sends.head;
    *view = daskodatagramview{.Info = pool->records[head].info, .Data = pool->payload(head)};
    return DASKO_OK;
}

daskoresult tuzRudpDatagramSent(daskodatagrams *pool, uint64_t ticket, uint32_t wireSize)
{
    if (!pool || ticket == 0 || wireSize > DASKO_PACKET_MAX)
        return DASKO_ARGUMENT;
    daskodatagrams &p = *pool;
    if (p.state.Stopped)
        return DASKO_CLOSED;
    uint32_t index = nextChannel(p);
    if (index == kNil)
        return DASKO_ARGUMENT;
    Channel &c = p.channels[index];
    uint32_t head = c.sends.head;
    const daskodatagraminfo &info = p.records[head].info;
    if (info.Ticket != ticket || wireSize < info.Size + DASKO_DATAGRAM_OVERHEAD)
        return DASKO_ARGUMENT;

    uint32_t credit = c.deficit ? c.deficit : quantum(c.config);
    c.sends.head = p.records[head].next;
    if (c.sends.tail == head)
        c.sends.tail = kNil;
    remove(p, head);
    bump(p.state.Sent);
    if (c.sendQueued && wireSize < credit) {
        c.deficit = credit - wireSize;
        p.cursor = index;
    } else {
        c.deficit = 0;
        p.cursor = (index + 1) % p.state.Channels;
    }
    return DASKO_OK;
}

daskoresult tuzRudpDatagramTrimSend(daskodatagrams *pool, uint32_t maximumPayload, uint32_t *count)
{
    if (!count)
        return DASKO_ARGUMENT;
    *count = 0;
    if (!pool || maximumPayload > DASKO_DATAGRAM_PAYLOAD_MAX)
        return DASKO_ARGUMENT;
    daskodatagrams &p = *pool;
    if (p.state.Stopped)
        return DASKO_CLOSED;
    auto oversized = [maximumPayload](const Record &r) { return r.info.Size > maximumPayload; };
    uint32_t removed = 0;
    for (uint32_t i = 0; i < p.state.Channels; i++)
        removed += sweep(p, p.channels[i].sends, oversized);
    for (uint32_t n = removed; n; n--)
        bump(p.state.SendSizeDropped);
    *count = removed;
    return DASKO_OK;
}

} // extern "C"
