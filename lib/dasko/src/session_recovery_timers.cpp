// The probe timer, the useful-progress deadline, the keep-alive, message
// staging and the return of flow-control credit.
#include "poll_internal.h"

#include <tuz/memory.h>

using namespace dasko::session;

namespace {

using dasko::session::addSaturating;

bool shutdownRequested(const daskosession &s) { return s.shutdown.Requested || s.shutdown.PeerRequested; }

bool streamOutstanding(const Slot &slot)
{
    if (slot.local && !slot.openAcknowledged)
        return true;
    if (slot.resetQueued && !slot.resetAcknowledged)
        return true;
    daskotransmitstate ts;
    if (!slot.resetQueued && tuzRudpTransmitState(slot.transmit, &ts) == DASKO_OK &&
        (ts.PendingBytes > 0 || (ts.FinQueued && !ts.FinAcknowledged)))
        return true;
    daskoreceivestate rs;
    if (tuzRudpReceiveState(slot.receive, &rs) != DASKO_OK)
        return false;
    return rs.Limit > slot.acknowledgedCredit || (slot.stopQueued && !rs.HasFinal && !rs.Reset);
}

// Reliable work still waiting for the peer: while any is left the session
// must make useful progress within ProgressTimeoutUs.
bool outstandingWork(const daskosession &s)
{
    daskodatagramstate ds;
    if (s.datagrams && tuzRudpDatagramState(s.datagrams, &ds) == DASKO_OK && ds.SendQueued > 0)
        return true;
    if (s.receiveLimit > s.receiveLimitAcknowledged || s.incomingLimit > s.incomingLimitAcknowledged)
        return true;
    for (uint32_t i = 0; i < s.slotCount; i++)
        if (s.slots[i].id != 0 && streamOutstanding(s.slots[i]))
            return true;
    return false;
}

// True when the deadline was armed by this call.
bool evaluateProgress(daskosession &s)
{
    bool work = outstandingWork(s);
    if (!work) {
        if (!shutdownRequested(s))
            s.progressArmed = false;
        return false;
    }
    if (s.progressArmed)
        return false;
    s.progressArmed = true;
    s.progressAtUs = s.lastNowUs;
    return true;
}

// Pulls bytes of one message stream into its assembler.
daskoresult stageStream(daskosession &s, uint32_t index, uint32_t &budget)
{
    Slot &slot = s.slots[index];
    slot.stageMessage = false;
    daskoreceivestate rs;
    if (tuzRudpReceiveState(slot.receive, &rs) != DASKO_OK)
        return DASKO_IO_ERROR;
    if (rs.Reset || rs.Stopped || slot.resetQueued) {
        tuzRudpMessageReset(slot.message);
        return DASKO_OK;
    }
    daskoresult r = checkMessagePrefix(s, index);
    if (r != DASKO_OK)
        return r;
    while (budget > 0) {
        daskomessagestate ms;
        tuzRudpMessageState(slot.message, &ms);
        if (ms.Ready || ms.Finished)
            break;
        uint32_t missing = ms.HeaderBytes < 4 ? 4 - ms.HeaderBytes : ms.Expected - ms.Buffered;
        uint32_t want = missing < kStagePiece ? missing : kStagePiece;
        want = want < budget ? want : budget;
        size_t got = 0;
        r = tuzRudpReceiveRead(slot.receive, s.stage, want, &got);
        if (r == DASKO_DONE) {
            r = tuzRudpMessageFinish(slot.message);
            if (r != DASKO_OK)
                return r;
            break;
        }
        if (r != DASKO_OK)
            break; // a hole, or the stream was reset
        size_t consumed = 0;
        r = tuzRudpMessagePush(slot.message, s.stage, got, &consumed);
        if (r == DASKO_MALFORMED)
            return r;
        if (r != DASKO_OK || consumed != got)
            return DASKO_IO_ERROR;
        releaseCredit(s, index, got);
        budget -= (uint32_t)got;
    }
    if (tuzRudpReceiveState(slot.receive, &rs) == DASKO_OK && rs.HasFinal && rs.ReadOffset == rs.FinalOffset) {
        r = tuzRudpMessageFinish(slot.message);
        if (r != DASKO_OK && r != DASKO_DUPLICATE)
            return r;
    }
    daskomessagestate ms;
    tuzRudpMessageState(slot.message, &ms);
    slot.stageMessage = !ms.Ready && !ms.Finished && tuzRudpReceiveReady(slot.receive);
    streamEvents(s, index);
    return DASKO_OK;
}

} // namespace

namespace dasko::session {

void armPto(daskosession &s, bool reset)
{
    if (reset) {
        s.ptoBackoff = 0;
        s.outstandingProbes = 0;
        s.ptoDeadlineUs = 0;
    }
    if (s.congestion.BytesInFlight == 0) {
        s.ptoDeadlineUs = 0;
        s.outstandingProbes = 0;
    } else if (s.ptoDeadlineUs == 0) {
        s.ptoDeadlineUs = addSaturating(s.lastNowUs, pto(s, s.ptoBackoff));
    }
}

void armProgress(daskosession &s) { evaluateProgress(s); }

void anchorProgress(daskosession &s)
{
    if (evaluateProgress(s))
        s.progressAnchor = true;
}

void progressMade(daskosession &s) { s.progressAtUs = s.lastNowUs; }

uint64_t keepAliveDue(const daskosession &s)
{
    if (s.config.KeepAliveUs == 0 || s.progressArmed || s.ptoDeadlineUs != 0 || shutdownRequested(s))
        return kNever;
    uint64_t last = s.lastElicitingUs > s.lastActivityUs ? s.lastElicitingUs : s.lastActivityUs;
    uint64_t third = s.idleTimeoutUs / 3;
    return addSaturating(last, s.config.KeepAliveUs < third ? s.config.KeepAliveUs : third);
}

void releaseCredit(daskosession &s, uint32_t index, uint64_t bytes)
{
    Slot &slot = s.slots[index];
    daskoreceivestate rs;
    if (tuzRudpReceiveState(slot.receive, &rs) == DASKO_OK && !rs.Reset && !rs.Stopped) {
        uint64_t limit = addSaturating(rs.ReadOffset, s.config.Local.StreamCredit);
        if (limit > rs.Limit)
            tuzRudpReceiveExtend(slot.receive, limit);
        slot.controlResendUs = s.lastNowUs;
    }
    s.receiveLimit = addSaturating(s.receiveLimit, bytes);
    s.creditResendUs = s.lastNowUs;
    anchorProgress(s);
}

daskoresult stageMessages(daskosession &s)
{
    uint32_t budget = kStageBytes;
    daskoresult r = DASKO_OK;
    for (uint32_t n = 0; n < s.slotCount && budget > 0 && r == DASKO_OK; n++) {
        uint32_t index = (s.stagingCursor + n) % s.slotCount;
        Slot &slot = s.slots[index];
        if (slot.id == 0 || !slot.message || !slot.stageMessage)
            continue;
        r = stageStream(s, index, budget);
        s.stagingCursor = (index + 1) % s.slotCount;
    }
    tuzSecureZeroRaw(s.stage, sizeof s.stage);
    return r;
}

} // namespace dasko::session
