// The receive side of the datagram pool: one authenticated DATAGRAM frame at
// a time into the single receive queue, with the channel's mode deciding
// what is kept. The high-water mark moves before any capacity drop, so an
// older delayed datagram never resurrects after a newer one was lost here.
#include "datagram_internal.h"

#include <cstring>

using namespace dasko::datagram;

namespace {

constexpr size_t kFrameDataMax = 1120;

daskoresult peek(const daskodatagrams &p, daskodatagraminfo &info)
{
    if (p.state.Stopped)
        return DASKO_CLOSED;
    if (p.received.head == kNil)
        return DASKO_BACKPRESSURE;
    info = p.records[p.received.head].info;
    return DASKO_OK;
}

} // namespace

extern "C" {

daskoresult tuzRudpDatagramInput(daskodatagrams *pool, uint32_t channel, bool sequenced, uint64_t sequence,
                                 const void *data, size_t size, uint64_t nowUs)
{
    if (!pool || channel == 0 || (!data && size) || size > kFrameDataMax || sequenced != (sequence != 0) ||
        nowUs < pool->state.LastNowUs || nowUs == UINT64_MAX)
        return DASKO_ARGUMENT;
    daskodatagrams &p = *pool;
    if (daskoresult r = maintain(p, nowUs))
        return r;
    daskodatagramstate &s = p.state;
    bump(s.Received);
    uint32_t index = find(p, channel);
    if (index == kNil) {
        bump(s.DroppedUnknown);
        return DASKO_OK;
    }
    Channel &c = p.channels[index];
    if (sequenced != (c.config.Mode != DASKO_DATAGRAM_INDEPENDENT)) {
        bump(s.DroppedMode);
        return DASKO_OK;
    }
    if (sequenced) {
        if (sequence <= c.receiveSequence) {
            bump(s.DroppedStale);
            return DASKO_OK;
        }
        c.receiveSequence = sequence;
    }
    if (size > s.Config.PayloadCapacity || p.nextReceiveTicket == 0) {
        bump(s.DroppedCapacity);
        return DASKO_OK;
    }
    uint32_t slot = c.config.Mode == DASKO_DATAGRAM_LATEST ? c.latest : kNil;
    if (slot != kNil) {
        s.ReceiveBytes -= p.records[slot].info.Size;
        bump(s.ReceiveReplaced);
    } else {
        slot = append(p, false, p.received);
        if (slot == kNil) {
            bump(s.DroppedCapacity);
            return DASKO_OK;
        }
        p.records[slot].channel = index;
        s.ReceiveQueued++;
        c.receiveQueued++;
        if (c.config.Mode == DASKO_DATAGRAM_LATEST)
            c.latest = slot;
    }
    uint64_t lifetime = c.config.ReceiveLifetimeUs;
    uint64_t deadline = !lifetime ? 0 : nowUs > UINT64_MAX - lifetime ? UINT64_MAX : nowUs + lifetime;
    fill(p, slot, data, size,
         daskodatagraminfo{.Channel = channel, .Size = 0, .Sequence = sequence, .Ticket = p.nextReceiveTicket++,
                           .AtUs = nowUs, .DeadlineUs = deadline, .Sequenced = sequenced});
    s.ReceiveBytes += (uint32_t)size;
    bump(s.Accepted);
    return DASKO_OK;
}

daskoresult tuzRudpDatagramPeek(const daskodatagrams *pool, daskodatagraminfo *info)
{
    if (!info)
        return DASKO_ARGUMENT;
    *info = daskodatagraminfo{};
    if (!pool)
        return DASKO_ARGUMENT;
    return peek(*pool, *info);
}

daskoresult tuzRudpDatagramRead(daskodatagrams *pool, void *output, size_t capacity, uint64_t nowUs,
                                daskodatagraminfo *info)
{
    if (!info)
        return DASKO_ARGUMENT;
    *info = daskodatagraminfo{};
    if (!pool || (!output && capacity))
        return DASKO_ARGUMENT;
    daskodatagrams &p = *pool;
    if (daskoresult r = maintain(p, nowUs))
        return r;
    daskodatagraminfo head;
    if (daskoresult r = peek(p, head))
        return r;
    *info = head;
    if (capacity < head.Size)
        return DASKO_TRUNCATED;
    uint32_t index = p.received.head;
    if (head.Size)
        std::memcpy(output, p.payload(index), head.Size);
    p.received.head = p.records[index].next;
    if (p.received.tail == index)
        p.received.tail = kNil;
    remove(p, index);
    bump(p.state.Read);
    return DASKO_OK;
}

} // extern "C"
