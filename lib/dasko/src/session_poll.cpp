// Poll: the session's maintenance step and only source of output, and the
// due time it returns.
#include "poll_internal.h"
#include "sent_internal.h"

using namespace dasko::session;

namespace {

constexpr uint64_t kMillisecond = 1000;

using dasko::session::addSaturating;
uint64_t later(uint64_t a, uint64_t b) { return a > b ? a : b; }

// Lowers `due` to a deadline; 0 and kNever mean none.
void lower(uint64_t &due, uint64_t atUs)
{
    if (atUs != 0 && atUs < due)
        due = atUs;
}

daskoresult fail(daskosession &s, daskoresult r)
{
    daskoresult reason = terminalReason(r) ? r : DASKO_IO_ERROR;
    s.inCallback = false;
    terminate(s, reason);
    return reason;
}

// The loss timer: when the ledger's next packet becomes lost or ages out.
// Records are in send order, so the first candidate of each kind decides.
void lowerByLossTimer(const daskosession &s, uint64_t &due)
{
    uint64_t lossDelay = kNever;
    tuzRudpRttLossDelay(&s.rtt, &lossDelay);
    uint64_t ackOnlyAge = later(threePto(s), 1000000);
    const daskosentwindow *w = s.sent;
    bool eliciting = false, ackOnly = s.ackOnlyPending == 0;
    for (uint32_t i = 0; i < w->State.StoredPackets && !(eliciting && ackOnly); i++) {
        const dasko::sent::Record &r = w->ring()[(w->Head + i) % w->State.TotalCapacity];
        if (r.packetNumber >= w->State.LargestAcked)
            eliciting = true;
        if (r.kind != 0)
            continue;
        if (!(r.flags & DASKO_SENT_ACK_ELICITING) && !ackOnly) {
            // Skipped over by the peer's acknowledgements, it goes like a loss.
            bool skipped = r.packetNumber < w->State.LargestAcked;
            lower(due, addSaturating(r.sentAtUs, skipped && lossDelay < ackOnlyAge ? lossDelay : ackOnlyAge));
            ackOnly = true;
        } else if ((r.flags & DASKO_SENT_ACK_ELICITING) && !eliciting) {
            lower(due, addSaturating(r.sentAtUs, lossDelay));
            eliciting = true;
        }
    }
}

bool controlOutstanding(const Slot &slot)
{
    if ((slot.local && slot.id != 1 && !slot.openAcknowledged) || (slot.resetQueued && !slot.resetAcknowledged))
        return true;
    daskoreceivestate rs;
    return tuzRudpReceiveState(slot.receive, &rs) == DASKO_OK && rs.Limit > slot.acknowledgedCredit;
}

// Step 11: the earliest time anything of this session needs attention.
uint64_t dueTime(const daskosession &s, uint64_t nowUs, uint64_t due)
{
    const daskoshutdownstate &sd = s.shutdown;
    bool ackWanted = s.ackPending && tuzRudpSentCanRecordAck(s.sent);
    uint64_t ackAt = later(s.nextAckOnlyUs, s.ackDueUs);
    if (sd.LingerUntilUs != 0) {
        due = sd.LingerUntilUs;
        lower(due, s.ptoDeadlineUs);
        if (s.ackPending)
            lower(due, ackAt);
        return due;
    }
    lower(due, s.ptoDeadlineUs);
    lower(due, keepAliveDue(s));
    if (s.mtu.Enabled && !sd.Requested && !sd.PeerRequested) {
        lower(due, s.mtu.ProbePacket != 0 ? s.mtu.ProbeDeadlineUs : s.mtu.NextProbeUs);
        lower(due, s.mtu.LargeDeadlineUs);
    }
    lower(due, s.previousKeyRetireUs);
    daskodatagramstate ds;
    if (s.datagrams && tuzRudpDatagramState(s.datagrams, &ds) == DASKO_OK)
        lower(due, ds.NextDeadlineUs);
    if (ackWanted)
        lower(due, ackAt);
    if (s.creditResendUs > nowUs && s.receiveLimit > s.receiveLimitAcknowledged)
        lower(due, s.creditResendUs);
    if (s.maxStreamsResendUs > nowUs && s.incomingLimit > s.incomingLimitAcknowledged)
        lower(due, s.maxStreamsResendUs);
    for (uint32_t i = 0; i < s.slotCount; i++) {
        const Slot &slot = s.slots[i];
        if (slot.id == 0)
            continue;
        if (slot.stageMessage)
            lower(due, addSaturating(nowUs, kMillisecond));
        if (slot.controlResendUs > nowUs && controlOutstanding(slot))
            lower(due, slot.controlResendUs);
        if (slot.stopQueued && !slot.stopComplete && slot.stopResendUs > nowUs)
            lower(due, slot.stopResendUs);
        lower(due, slot.stopDeadlineUs);
        lower(due, slot.resetDeadlineUs);
    }
    lowerByLossTimer(s, due);
    return due;
}

// Steps 2 to 10.
daskoresult maintainAndSend(daskosession &s, uint64_t nowUs, uint64_t &due)
{
    daskoresult r = detectLoss(s, 0);
    if (r == DASKO_OK)
        r = mtuMaintain(s, nowUs);
    if (r == DASKO_OK && s.config.Local.MaxMessageSize > 0)
        r = stageMessages(s);
    if (r != DASKO_OK)
        return r;
    armPto(s, false);
    if (s.progressAnchor) {
        s.progressAnchor = false;
        s.progressAtUs = nowUs;
    }
    armProgress(s);
    drainStep(s, nowUs);
    if (s.ptoDeadlineUs != 0 && nowUs >= s.ptoDeadlineUs) {
        if (s.ptoBackoff < 32)
            s.ptoBackoff++;
        bump(s.counters.probeTimeouts);
        s.outstandingProbes = 2;
        s.ptoDeadlineUs = addSaturating(nowUs, pto(s, s.ptoBackoff));
    }
    if (s.previousKeyRetireUs != 0 && nowUs >= s.previousKeyRetireUs) {
        tuzRudpCipherRetirePrevious(s.cipher);
        s.previousKeyRetireUs = 0;
    }
    due = addSaturating(s.lastActivityUs, s.idleTimeoutUs);
    if (s.progressArmed)
        lower(due, addSaturating(s.progressAtUs, s.config.ProgressTimeoutUs));
    uint32_t sent = 0;
    Built first = Built::Nothing;
    r = pathOutput(s, nowUs, first);
    if (r == DASKO_OK && first != Built::Sent && !s.outputRefused)
        r = mtuProbe(s, nowUs, first);
    if (r != DASKO_OK)
        return r;
    if (first == Built::Sent)
        sent++;
    while (sent < kPollBurst && !s.outputRefused) {
        Built built = Built::Nothing;
        r = buildPacket(s, nowUs, built);
        if (r != DASKO_OK)
            return r;
        if (built != Built::Sent)
            break;
        sent++;
    }
    if (sent == kPollBurst)
        lower(due, addSaturating(nowUs, kMillisecond));
    drainStep(s, nowUs);
    const daskoshutdownstate &sd = s.shutdown;
    pathDue(s, nowUs, due);
    lower(due, sd.DeadlineUs);
    if ((sd.Requested && !sd.DeclarationAcknowledged) || (sd.Ready && !sd.DrainedAcknowledged))
        lower(due, s.shutdownResendUs > nowUs ? s.shutdownResendUs : 0);
    return DASKO_OK;
}

} // namespace

daskoresult tuzRudpSessionPoll(daskosession *session, uint64_t nowUs, uint64_t *dueUs)
{
    if (refused(session) || !dueUs)
        return DASKO_ARGUMENT;
    daskosession &s = *session;
    daskoresult r = prelude(s, nowUs, true);
    if (r != DASKO_OK)
        return r;
    s.inCallback = true;
    s.pollDueUs = kNever;
    s.outputRefused = false;
    uint64_t due = kNever;
    r = maintainAndSend(s, nowUs, due);
    if (r != DASKO_OK)
        return fail(s, r);
    due = dueTime(s, nowUs, due);
    lower(due, s.pollDueUs);
    s.inCallback = false;
    if (nowUs == UINT64_MAX)
        due = UINT64_MAX;
    else if (due <= nowUs)
        due = addSaturating(nowUs, kMillisecond);
    *dueUs = due;
    return DASKO_OK;
}
