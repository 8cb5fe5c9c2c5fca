// Whole messages on message streams and the session's datagram calls.
#include "poll_internal.h"
#include "session_internal.h"

#include <cstring>

using namespace dasko::session;

namespace {

// Lookup for calls on message streams only.
daskoresult lookupMessages(const daskosession *s, uint32_t id, uint32_t &slot)
{
    daskoresult r = lookupStream(s, id, slot);
    if (r == DASKO_OK && s->slots[slot].kind != DASKO_STREAM_MESSAGES)
        return DASKO_ARGUMENT;
    return r;
}

daskoresult datagramCheck(const daskosession *s)
{
    if (refused(s))
        return DASKO_ARGUMENT;
    if (s->reason != DASKO_OK)
        return s->reason;
    if (s->shutdown.Requested)
        return DASKO_CLOSED;
    return s->datagrams ? DASKO_OK : DASKO_PROTOCOL_MISMATCH;
}

} // namespace

namespace dasko::session {

uint32_t datagramSendLimit(const daskosession &s)
{
    if (!s.datagrams)
        return 0;
    uint32_t limit = s.mtu.Effective > DASKO_DATAGRAM_OVERHEAD ? s.mtu.Effective - DASKO_DATAGRAM_OVERHEAD : 0;
    return limit < s.config.Datagrams.PayloadCapacity ? limit : s.config.Datagrams.PayloadCapacity;
}

daskoresult trimDatagrams(daskosession &s)
{
    if (!s.datagrams || s.shutdown.Requested)
        return DASKO_OK;
    uint32_t limit = s.mtu.Effective > DASKO_DATAGRAM_OVERHEAD ? s.mtu.Effective - DASKO_DATAGRAM_OVERHEAD : 0;
    uint32_t count = 0;
    return tuzRudpDatagramTrimSend(s.datagrams, limit, &count) == DASKO_OK ? DASKO_OK : DASKO_IO_ERROR;
}

} // namespace dasko::session

daskoresult tuzRudpSessionMessageWrite(daskosession *session, uint32_t id, const void *data, size_t size)
{
    if (!data && size > 0)
        return DASKO_ARGUMENT;
    uint32_t slot;
    daskoresult r = lookupMessages(session, id, slot);
    if (r != DASKO_OK)
        return r;
    if (session->shutdown.Requested)
        return DASKO_CLOSED;
    if (size > session->config.Peer.MaxMessageSize)
        return DASKO_LIMIT;
    r = tuzRudpTransmitMessageWrite(session->slots[slot].transmit, data, size);
    if (r == DASKO_OK)
        anchorProgress(*session);
    return r;
}

daskoresult tuzRudpSessionMessagePeek(const daskosession *session, uint32_t id, size_t *size)
{
    if (!size)
        return DASKO_ARGUMENT;
    *size = 0;
    uint32_t slot;
    daskoresult r = lookupMessages(session, id, slot);
    if (r != DASKO_OK)
        return r;
    return tuzRudpMessagePeek(session->slots[slot].message, size);
}

daskoresult tuzRudpSessionMessageRead(daskosession *session, uint32_t id, void *output, size_t capacity,
                                      size_t *size)
{
    if (!size)
        return DASKO_ARGUMENT;
    *size = 0;
    if (!output && capacity > 0)
        return DASKO_ARGUMENT;
    uint32_t slot;
    daskoresult r = lookupMessages(session, id, slot);
    if (r != DASKO_OK)
        return r;
    r = tuzRudpMessageRead(session->slots[slot].message, output, capacity, size);
    if (r == DASKO_OK) {
        session->slots[slot].stageMessage = true;
        streamEvents(*session, slot);
    }
    return r;
}

daskoresult tuzRudpSessionDatagramConfigure(daskosession *session, const daskodatagramchannel *channel)
{
    daskoresult r = datagramCheck(session);
    return r != DASKO_OK ? r : tuzRudpDatagramConfigure(session->datagrams, channel);
}

daskoresult tuzRudpSessionDatagramChannelState(const daskosession *session, uint32_t id,
                                               daskodatagramchannelstate *state)
{
    daskoresult r = datagramCheck(session);
    return r != DASKO_OK ? r : tuzRudpDatagramChannelState(session->datagrams, id, state);
}

daskoresult tuzRudpSessionDatagramPeek(const daskosession *session, daskodatagraminfo *info)
{
    if (!info)
        return DASKO_ARGUMENT;
    memset(info, 0, sizeof *info);
    daskoresult r = datagramCheck(session);
    return r != DASKO_OK ? r : tuzRudpDatagramPeek(session->datagrams, info);
}

daskoresult tuzRudpSessionDatagramRead(daskosession *session, void *output, size_t capacity, uint64_t nowUs,
                                       daskodatagraminfo *info)
{
    if (!info)
        return DASKO_ARGUMENT;
    memset(info, 0, sizeof *info);
    if (!output && capacity > 0)
        return DASKO_ARGUMENT;
    daskoresult r = datagramCheck(session);
    if (r == DASKO_OK)
        r = prelude(*session, nowUs, false);
    if (r != DASKO_OK)
        return r;
    r = tuzRudpDatagramRead(session->datagrams, output, capacity, nowUs, info);
    armProgress(*session);
    return r;
}

daskoresult tuzRudpSessionDatagramWrite(daskosession *session, uint32_t channel, const void *data, size_t size,
                                        uint64_t nowUs, uint64_t deadlineUs, uint64_t *sequence)
{
    if (!sequence || (!data && size > 0))
        return DASKO_ARGUMENT;
    daskoresult r = datagramCheck(session);
    if (r != DASKO_OK)
        return r;
    if (size > datagramSendLimit(*session))
        return DASKO_LIMIT;
    r = prelude(*session, nowUs, false);
    if (r != DASKO_OK)
        return r;
    r = tuzRudpDatagramWrite(session->datagrams, channel, data, size, nowUs, deadlineUs, sequence);
    armProgress(*session);
    return r;
}
