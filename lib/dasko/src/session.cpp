// The session's configuration, creation, destruction, termination and state.
#include "session_internal.h"

#include <tuz/memory.h>

#include <cstring>

using namespace dasko::session;

namespace {

constexpr size_t align8(size_t n) { return (n + 7) & ~(size_t)7; }

constexpr uint64_t kProgressMinUs = 1000000;
constexpr uint64_t kProgressMaxUs = 600000000;
constexpr uint64_t kKeepAliveMinUs = 1000000;
constexpr uint64_t kKeepAliveMaxUs = 3600000000ull;
constexpr uint64_t kKeyUpdateMin = 8;
constexpr uint32_t kControlMin = 40;
constexpr uint32_t kControlMax = 4096;

struct Layout {
    size_t refs, events, history, slots, total;
};

uint32_t refCountOf(const daskosessionconfig &c) { return c.PacketCapacity + DASKO_SENT_PROBE_RESERVE; }
uint32_t slotCountOf(const daskosessionconfig &c) { return 2 * c.StreamCapacity - 1; }

Layout layout(const daskosessionconfig &c)
{
    Layout l;
    size_t refs = refCountOf(c);
    l.refs = align8(sizeof(daskosession));
    l.events = l.refs + align8(refs * sizeof(PacketRef));
    l.history = l.events + align8(refs * sizeof(daskosentevent));
    l.slots = l.history + align8(refs * sizeof(HistoryEntry));
    l.total = l.slots + slotCountOf(c) * sizeof(Slot);
    return l;
}

bool datagramsEnabled(const daskosessionconfig &c) { return c.Datagrams.Channels > 0; }
bool messagesEnabled(const daskosessionconfig &c) { return c.Local.MaxMessageSize > 0; }

// Sizes of the blocks beside the session block; valid configurations only.
size_t ownedBlocks(const daskosessionconfig &c)
{
    size_t sent = 0, receive = 0, transmit = 0, message = 0, pool = 0;
    tuzRudpSentAllocationSize(c.PacketCapacity, &sent);
    tuzRudpReceiveAllocationSize(c.ReceiveCapacity, &receive);
    tuzRudpTransmitAllocationSize(c.TransmitCapacity, &transmit);
    if (messagesEnabled(c))
        tuzRudpMessageAllocationSize(c.Local.MaxMessageSize, &message);
    if (datagramsEnabled(c))
        tuzRudpDatagramAllocationSize(&c.Datagrams, &pool);
    size_t slots = slotCountOf(c);
    return sent + slots * (receive + transmit) + (slots - 1) * message + pool + tuzRudpCipherAllocationSize();
}

bool validDatagrams(const daskodatagramconfig &d)
{
    if (d.Channels == 0)
        return d.SendCapacity == 0 && d.ReceiveCapacity == 0 && d.PayloadCapacity == 0;
    size_t size;
    return tuzRudpDatagramAllocationSize(&d, &size) == DASKO_OK;
}

bool encodes(const daskoparameters &p)
{
    uint8_t block[DASKO_PARAMETERS_SIZE];
    return tuzRudpParametersEncode(&p, block, sizeof block) == DASKO_OK;
}

// Protector state a handshake proof leaves behind: packet 1 used both ways.
bool freshFromHandshake(const daskocipher *cipher)
{
    daskocipherstate st;
    if (tuzRudpCipherState(cipher, &st) != DASKO_OK)
        return false;
    return st.NextPacketNumber == 2 && st.LargestReceivedPacket == 1 && st.SendEpoch == 1 &&
           st.ReceiveEpoch == 1 && !st.SendKeyPending;
}

void destroyOwned(daskosession &s)
{
    for (uint32_t i = 0; i < s.slotCount; i++) {
        tuzRudpMessageDestroy(s.slots[i].message);
        tuzRudpTransmitDestroy(s.slots[i].transmit);
        tuzRudpReceiveDestroy(s.slots[i].receive);
    }
    tuzRudpDatagramDestroy(s.datagrams);
    tuzRudpSentDestroy(s.sent);
}

void freeBlock(daskosession *s)
{
    tuzSecureZeroRaw(s, s->blockSize);
    tuzFree(s);
}

// Step 4 of Create: every block the session owns, all or nothing.
daskoresult createOwned(daskosession &s)
{
    const daskosessionconfig &c = s.config;
    daskoresult r = tuzRudpSentCreateAfter(c.PacketCapacity, 1, &s.sent);
    for (uint32_t i = 0; r == DASKO_OK && i < s.slotCount; i++) {
        Slot &slot = s.slots[i];
        r = tuzRudpReceiveCreate(c.ReceiveCapacity, c.Local.StreamCredit, &slot.receive);
        if (r == DASKO_OK)
            r = tuzRudpTransmitCreate(c.TransmitCapacity, 0, &slot.transmit);
        if (r == DASKO_OK && i > 0 && messagesEnabled(c))
            r = tuzRudpMessageCreate(c.Local.MaxMessageSize, &slot.message);
    }
    if (r == DASKO_OK && datagramsEnabled(c))
        r = tuzRudpDatagramCreate(&c.Datagrams, &s.datagrams);
    return r;
}

} // namespace

namespace dasko::session {

bool terminalReason(daskoresult reason)
{
    switch (reason) {
    case DASKO_MALFORMED:
    case DASKO_LIMIT:
    case DASKO_CANCELLED:
    case DASKO_TIMEOUT:
    case DASKO_CLOSED:
    case DASKO_NO_MEMORY:
    case DASKO_IO_ERROR:
        return true;
    default:
        return false;
    }
}

bool validConfig(const daskosessionconfig &c)
{
    size_t size;
    daskocongestion congestion;
    daskortt rtt;
    uint32_t receiveCapacity = c.ReceiveCapacity ? c.ReceiveCapacity : DASKO_RECEIVE_CAPACITY_DEFAULT;
    return encodes(c.Local) && encodes(c.Peer) && validDatagrams(c.Datagrams) &&
           (c.Role == DASKO_INITIATOR || c.Role == DASKO_RESPONDER) && c.StreamCapacity >= 1 &&
           c.StreamCapacity <= DASKO_SESSION_STREAM_CAPACITY_MAX && c.StreamCapacity >= c.Local.MaxStreams &&
           tuzRudpReceiveAllocationSize(c.ReceiveCapacity, &size) == DASKO_OK &&
           receiveCapacity >= c.Local.StreamCredit &&
           tuzRudpTransmitAllocationSize(c.TransmitCapacity, &size) == DASKO_OK && c.PacketCapacity >= 1 &&
           c.PacketCapacity <= DASKO_SESSION_PACKETS_MAX &&
           tuzRudpSentAllocationSize(c.PacketCapacity, &size) == DASKO_OK && c.ControlPerSecond >= kControlMin &&
           c.ControlPerSecond <= kControlMax && tuzRudpCongestionInit(&congestion, c.MaximumWindow) == DASKO_OK &&
           tuzRudpRttInit(&rtt, c.InitialRttUs, c.Peer.MaxAckDelayUs) == DASKO_OK &&
           c.ProgressTimeoutUs >= kProgressMinUs && c.ProgressTimeoutUs <= kProgressMaxUs &&
           c.KeyUpdatePackets >= kKeyUpdateMin && c.KeyUpdatePackets <= DASKO_KEY_PACKETS_MAX &&
           (c.KeepAliveUs == 0 || (c.KeepAliveUs >= kKeepAliveMinUs && c.KeepAliveUs <= kKeepAliveMaxUs)) &&
           (!messagesEnabled(c) || tuzRudpMessageAllocationSize(c.Local.MaxMessageSize, &size) == DASKO_OK);
}

daskoresult terminate(daskosession &s, daskoresult reason)
{
    if (s.reason != DASKO_OK)
        return DASKO_DONE;
    bool drained = s.shutdown.Succeeded;
    for (uint32_t i = 0; i < s.slotCount; i++) {
        Slot &slot = s.slots[i];
        if (!drained) {
            daskotransmitchange tc;
            daskoreceivestate rs;
            daskoreceivechange rc;
            tuzRudpTransmitCancel(slot.transmit, &tc);
            if (tuzRudpReceiveState(slot.receive, &rs) == DASKO_OK)
                tuzRudpReceiveReset(slot.receive, rs.HighestOffset, (uint32_t)reason, &rc);
            if (slot.message)
                tuzRudpMessageReset(slot.message);
        }
        slot.references = 0;
        slot.stopDeadlineUs = slot.resetDeadlineUs = 0;
        slot.stopAnchor = slot.resetAnchor = false;
    }
    s.pendingReceiveStops = s.pendingSendResets = 0;

    pathClear(s);
    if (s.datagrams)
        tuzRudpDatagramAbort(s.datagrams);
    uint32_t count = 0;
    if (tuzRudpSentAbort(s.sent, s.events, s.refCount, &count) == DASKO_OK && count > 0)
        tuzRudpCongestionApply(&s.congestion, s.events, count, s.lastNowUs, true);
    memset(s.refs, 0, s.refCount * sizeof(PacketRef));

    tuzRudpCipherDestroy(s.cipher);
    s.cipher = nullptr;
    s.progressArmed = s.progressAnchor = false;
    s.ackPending = false;
    s.keyConfirmPending = false;
    s.outstandingProbes = 0;
    s.ptoDeadlineUs = 0;
    s.mtu.ProbePacket = s.mtu.ProbeDeadlineUs = s.mtu.NextProbeUs = 0;
    s.mtu.LargePacket = s.mtu.LargeDeadlineUs = 0;
    s.mtu.LargeSize = 0;
    s.reason = reason;
    return DASKO_OK;
}

} // namespace dasko::session

void tuzRudpSessionConfigInit(daskosessionconfig *config)
{
    if (!config)
        return;
    memset(config, 0, sizeof *config);
    tuzRudpParametersDefault(&config->Local);
    config->Local.MaxStreams = 1;
    tuzRudpParametersDefault(&config->Peer);
    config->Role = DASKO_INITIATOR;
    config->StreamCapacity = 1;
    config->ReceiveCapacity = DASKO_RECEIVE_CAPACITY_DEFAULT;
    config->TransmitCapacity = DASKO_TRANSMIT_CAPACITY_DEFAULT;
    config->PacketCapacity = 128;
    config->ControlPerSecond = 128;
    config->ProgressTimeoutUs = 30000000;
    config->KeyUpdatePackets = 1048576;
}

daskoresult tuzRudpSessionAllocationSize(const daskosessionconfig *config, size_t *size)
{
    if (!config || !size || !validConfig(*config))
        return DASKO_ARGUMENT;
    *size = layout(*config).total + ownedBlocks(*config);
    return DASKO_OK;
}

daskoresult tuzRudpSessionCreate(const daskosessionconfig *config, daskocipher *cipher, uint64_t nowUs,
                                 daskosessionsendproc send, void *context, daskosession **session)
{
    if (!config || !cipher || !send || !session || !validConfig(*config))
        return DASKO_ARGUMENT;
    if (!freshFromHandshake(cipher))
        return DASKO_ARGUMENT;

    Layout l = layout(*config);
    auto *block = (uint8_t *)tuzMalloc(l.total);
    if (!block)
        return DASKO_NO_MEMORY;
    memset(block, 0, l.total);
    auto *s = (daskosession *)block;
    s->config = *config;
    s->blockSize = l.total;
    s->slotCount = slotCountOf(*config);
    s->refCount = refCountOf(*config);
    s->refs = (PacketRef *)(block + l.refs);
    s->events = (daskosentevent *)(block + l.events);
    s->history.entries = (HistoryEntry *)(block + l.history);
    s->history.capacity = s->refCount;
    s->history.highestPopped = 1;
    s->slots = (Slot *)(block + l.slots);

    daskoresult r = createOwned(*s);
    if (r != DASKO_OK) {
        destroyOwned(*s);
        freeBlock(s);
        return r;
    }

    tuzRudpCongestionInit(&s->congestion, config->MaximumWindow);
    s->congestion.LargestSent = 1;
    tuzRudpRttInit(&s->rtt, config->InitialRttUs, config->Peer.MaxAckDelayUs);
    tuzRudpAckSetInit(&s->acks);
    tuzRudpAckSetRecord(&s->acks, 1, nowUs);

    s->lastNowUs = nowUs;
    initStream(*s, 0, 1, DASKO_STREAM_BYTES, 1, 1, true, config->Peer.StreamCredit);

    s->receiveLimit = s->receiveLimitAcknowledged = config->Local.ConnectionCredit;
    s->peerLimit = config->Peer.ConnectionCredit;
    s->incomingLimit = s->incomingLimitAcknowledged = config->Local.MaxStreams;
    s->outgoingLimit = config->Peer.MaxStreams;
    s->nextLocalOrdinal = s->nextRemoteOrdinal = 2;
    s->lastActivityUs = s->progressAtUs = s->creditResendUs = nowUs;
    s->maxStreamsResendUs = nowUs;
    s->ackDueUs = kNever;
    uint32_t idleMs = config->Local.IdleTimeoutMs < config->Peer.IdleTimeoutMs ? config->Local.IdleTimeoutMs
                                                                                 : config->Peer.IdleTimeoutMs;
    s->idleTimeoutUs = (uint64_t)idleMs * 1000;

    resetMtu(*s, nowUs);
    s->send = send;
    s->context = context;
    s->cipher = cipher;
    *session = s;
    return DASKO_OK;
}

void tuzRudpSessionDestroy(daskosession *session)
{
    // Freeing the session under a running Poll would leave it working on freed memory.
    if (!session || session->inCallback)
        return;
    terminate(*session, DASKO_CANCELLED);
    tuzRudpCipherDestroy(session->cipher);
    destroyOwned(*session);
    freeBlock(session);
}

daskoresult tuzRudpSessionAbort(daskosession *session, daskoresult reason)
{
    if (refused(session) || !terminalReason(reason))
        return DASKO_ARGUMENT;
    return terminate(*session, reason);
}
