// The application's side of streams: open, write, read, finish, reset, stop,
// retire, state and event hints. Nothing here sends; Poll does.
#include "poll_internal.h"
#include "session_internal.h"

#include <cstring>

using namespace dasko::session;

namespace {

constexpr uint64_t kOrdinalMax = 1ull << 31;
constexpr uint8_t kPriorityMax = 3;
constexpr uint16_t kWeightMax = 16;

bool shutdownByEither(const daskosession &s) { return s.shutdown.Requested || s.shutdown.PeerRequested; }

// Slots 1..N-1 hold locally opened streams.
uint32_t freeLocalSlot(const daskosession &s)
{
    for (uint32_t i = 1; i < s.config.StreamCapacity; i++)
        if (s.slots[i].id == 0)
            return i;
    return kNoSlot;
}

// Lookup for calls on byte streams only.
daskoresult lookupBytes(const daskosession *s, uint32_t id, uint32_t &slot)
{
    daskoresult r = lookupStream(s, id, slot);
    if (r == DASKO_OK && s->slots[slot].kind != DASKO_STREAM_BYTES)
        return DASKO_ARGUMENT;
    return r;
}

// A stream's own part of a change: events, then progress arming.
void changed(daskosession &s, uint32_t slot)
{
    streamEvents(s, slot);
    anchorProgress(s);
}

// Clears a retired slot for its next stream, keeping the buffers it owns.
void clearSlot(Slot &slot)
{
    daskoreceive *receive = slot.receive;
    daskotransmit *transmit = slot.transmit;
    daskomessage *message = slot.message;
    memset(&slot, 0, sizeof slot);
    slot.receive = receive;
    slot.transmit = transmit;
    slot.message = message;
}

daskoresult restartSlot(const daskosession &s, Slot &slot)
{
    daskoresult r = slot.message ? tuzRudpMessageRestart(slot.message) : DASKO_OK;
    if (r == DASKO_OK)
        r = tuzRudpReceiveRestart(slot.receive, s.config.Local.StreamCredit);
    if (r == DASKO_OK)
        r = tuzRudpTransmitRestart(slot.transmit, 0);
    return r;
}

} // namespace

void tuzRudpStreamConfigInit(daskostreamconfig *config)
{
    if (!config)
        return;
    config->Kind = DASKO_STREAM_BYTES;
    config->Priority = 1;
    config->Weight = 1;
}

daskoresult tuzRudpSessionStreamOpen(daskosession *session, const daskostreamconfig *config, uint32_t *id)
{
    if (refused(session) || !config || !id)
        return DASKO_ARGUMENT;
    if (config->Priority > kPriorityMax || config->Weight < 1 || config->Weight > kWeightMax ||
        config->Kind > DASKO_STREAM_MESSAGES)
        return DASKO_ARGUMENT;
    daskosession &s = *session;
    if (s.reason != DASKO_OK)
        return s.reason;
    if (shutdownByEither(s))
        return DASKO_CLOSED;
    if (config->Kind == DASKO_STREAM_MESSAGES && (s.config.Local.MaxMessageSize == 0 || s.config.Peer.MaxMessageSize == 0))
        return DASKO_PROTOCOL_MISMATCH;
    if (s.nextLocalOrdinal > kOrdinalMax)
        return DASKO_LIMIT;
    if (s.outgoingLimit < s.nextLocalOrdinal)
        return DASKO_BACKPRESSURE;
    uint32_t slot = freeLocalSlot(s);
    if (slot == kNoSlot)
        return DASKO_BACKPRESSURE;
    uint32_t streamId = (uint32_t)idOf(s.config.Role, s.nextLocalOrdinal);
    initStream(s, slot, streamId, config->Kind, config->Priority, config->Weight, true, s.config.Peer.StreamCredit);
    s.nextLocalOrdinal++;
    anchorProgress(s);
    *id = streamId;
    return DASKO_OK;
}

daskoresult tuzRudpSessionStreamWrite(daskosession *session, uint32_t id, const void *data, size_t size,
                                      size_t *written)
{
    if (!written)
        return DASKO_ARGUMENT;
    *written = 0;
    if (!data && size > 0)
        return DASKO_ARGUMENT;
    uint32_t slot;
    daskoresult r = lookupBytes(session, id, slot);
    if (r != DASKO_OK)
        return r;
    if (session->shutdown.Requested)
        return DASKO_CLOSED;
    r = tuzRudpTransmitWrite(session->slots[slot].transmit, data, size, written);
    if (r == DASKO_OK)
        anchorProgress(*session);
    return r;
}

daskoresult tuzRudpSessionStreamRead(daskosession *session, uint32_t id, void *output, size_t capacity,
                                     size_t *read)
{
    if (!read)
        return DASKO_ARGUMENT;
    *read = 0;
    if (!output || capacity == 0)
        return DASKO_ARGUMENT;
    uint32_t slot;
    daskoresult r = lookupBytes(session, id, slot);
    if (r != DASKO_OK)
        return r;
    r = tuzRudpReceiveRead(session->slots[slot].receive, output, capacity, read);
    if (*read > 0) {
        releaseCredit(*session, slot, *read);
        changed(*session, slot);
    }
    return r;
}

daskoresult tuzRudpSessionStreamFinish(daskosession *session, uint32_t id)
{
    uint32_t slot;
    daskoresult r = lookupStream(session, id, slot);
    if (r != DASKO_OK)
        return r;
    r = tuzRudpTransmitFinish(session->slots[slot].transmit);
    if (r == DASKO_OK)
        changed(*session, slot);
    return r;
}

daskoresult tuzRudpSessionStreamReset(daskosession *session, uint32_t id, uint32_t reason)
{
    uint32_t index;
    daskoresult r = lookupStream(session, id, index);
    if (r != DASKO_OK)
        return r;
    daskosession &s = *session;
    Slot &slot = s.slots[index];
    if (slot.resetQueued)
        return slot.resetReason == reason ? DASKO_DUPLICATE : DASKO_ARGUMENT;
    if (levelsOf(slot).writeDone)
        return DASKO_DONE;
    daskotransmitstate ts;
    daskotransmitchange change;
    tuzRudpTransmitState(slot.transmit, &ts);
    tuzRudpTransmitCancel(slot.transmit, &change);
    // Bytes queued but never sent never took the peer's credit.
    slot.resetFinal = ts.HighestSent;
    slot.resetReason = reason;
    slot.events &= ~DASKO_STREAM_WRITE_READY;
    slot.resetQueued = true;
    slot.controlResendUs = s.lastNowUs;
    slot.resetAnchor = true;
    s.pendingSendResets++;
    changed(s, index);
    return DASKO_OK;
}

daskoresult tuzRudpSessionStreamStop(daskosession *session, uint32_t id, uint32_t reason)
{
    uint32_t index;
    daskoresult r = lookupStream(session, id, index);
    if (r != DASKO_OK)
        return r;
    daskosession &s = *session;
    Slot &slot = s.slots[index];
    daskoreceivechange change;
    r = tuzRudpReceiveStop(slot.receive, reason, &change);
    if (r != DASKO_OK)
        return r;
    daskoreceivestate rs;
    tuzRudpReceiveState(slot.receive, &rs);
    slot.stopQueued = true;
    slot.stopResendUs = s.lastNowUs;
    if (rs.HasFinal) {
        slot.stopComplete = true;
    } else {
        slot.stopAnchor = true;
        s.pendingReceiveStops++;
    }
    if (slot.message)
        tuzRudpMessageReset(slot.message);
    slot.stageMessage = false;
    // The stopped buffer keeps its own credit frozen: only the connection's returns.
    if (change.ConsumedDelta > 0)
        releaseCredit(s, index, change.ConsumedDelta);
    changed(s, index);
    return DASKO_OK;
}

daskoresult tuzRudpSessionStreamRetire(daskosession *session, uint32_t id)
{
    if (id == 1)
        return DASKO_ARGUMENT;
    uint32_t index;
    daskoresult r = lookupStream(session, id, index);
    if (r != DASKO_OK)
        return r;
    daskosession &s = *session;
    Slot &slot = s.slots[index];
    if (!levelsOf(slot).retireReady)
        return DASKO_BACKPRESSURE;
    if (restartSlot(s, slot) != DASKO_OK) {
        terminate(s, DASKO_IO_ERROR);
        return DASKO_IO_ERROR;
    }
    bool remote = !slot.local;
    clearSlot(slot);
    s.activeStreams--;
    if (remote && !s.shutdown.Requested && s.incomingLimit < kOrdinalMax) {
        s.incomingLimit++;
        s.maxStreamsResendUs = s.lastNowUs;
    }
    anchorProgress(s);
    return DASKO_OK;
}

daskoresult tuzRudpSessionStreamState(const daskosession *session, uint32_t id, daskostreamstate *state)
{
    if (!state)
        return DASKO_ARGUMENT;
    uint32_t index;
    daskoresult r = lookupStream(session, id, index);
    if (r != DASKO_OK)
        return r;
    const daskosession &s = *session;
    const Slot &slot = s.slots[index];
    daskostreamstate st;
    memset(&st, 0, sizeof st);
    st.Id = slot.id;
    st.References = slot.references;
    st.Weight = slot.weight;
    st.Priority = slot.priority;
    st.Kind = slot.kind;
    st.Local = slot.local;
    st.OpenAcknowledged = slot.openAcknowledged;
    Levels levels = levelsOf(slot);
    st.ReadReady = levels.readReady;
    st.ReadDone = levels.readDone;
    st.WriteDone = levels.writeDone;
    st.RetireReady = levels.retireReady;
    st.ResetQueued = slot.resetQueued;
    st.ResetAcknowledged = slot.resetAcknowledged;
    st.StopQueued = slot.stopQueued;
    st.StopSent = slot.stopInFlight;
    st.StopComplete = slot.stopComplete;
    st.PeerStopped = slot.peerStopped;
    st.ResetReason = slot.resetReason;
    st.PeerStopReason = slot.peerStopReason;
    st.ResetFinal = slot.resetFinal;
    st.ReceiveStopDeadlineUs = slot.stopDeadlineUs;
    st.ResetDeadlineUs = slot.resetDeadlineUs;
    tuzRudpReceiveState(slot.receive, &st.Receive);
    tuzRudpTransmitState(slot.transmit, &st.Transmit);
    if (slot.kind == DASKO_STREAM_MESSAGES) {
        tuzRudpMessageState(slot.message, &st.Message);
        uint32_t ring = st.Transmit.Capacity - 4;
        st.SendMessageLimit = s.config.Peer.MaxMessageSize < ring ? s.config.Peer.MaxMessageSize : ring;
    }
    *state = st;
    return DASKO_OK;
}

daskoresult tuzRudpSessionStreamNextEvent(daskosession *session, daskostreamevent *event)
{
    if (refused(session) || !event)
        return DASKO_ARGUMENT;
    daskosession &s = *session;
    if (s.reason != DASKO_OK)
        return s.reason;
    for (uint32_t step = 0; step < s.slotCount; step++) {
        uint32_t i = (s.eventCursor + step) % s.slotCount;
        Slot &slot = s.slots[i];
        if (slot.id == 0 || slot.events == 0)
            continue;
        event->Id = slot.id;
        event->Events = slot.events;
        slot.events = 0;
        s.eventCursor = (i + 1) % s.slotCount;
        return DASKO_OK;
    }
    return DASKO_DONE;
}

daskoresult tuzRudpSessionWrite(daskosession *session, const void *data, size_t size, size_t *written)
{
    return tuzRudpSessionStreamWrite(session, 1, data, size, written);
}

daskoresult tuzRudpSessionRead(daskosession *session, void *output, size_t capacity, size_t *read)
{
    return tuzRudpSessionStreamRead(session, 1, output, capacity, read);
}

daskoresult tuzRudpSessionFinish(daskosession *session) { return tuzRudpSessionStreamFinish(session, 1); }

daskoresult tuzRudpSessionStop(daskosession *session, uint32_t reason)
{
    return tuzRudpSessionStreamStop(session, 1, reason);
}
