// Path-size discovery: every path starts at 512 bytes, padded probes confirm
// that base and raise the size to 768, 1024 and the negotiated ceiling, and
// a stall of large packets falls back to 512. Poll runs the maintenance and
// sends the probes; the ledger's events decide their outcome.
#include "poll_internal.h"

#include <tuz/memory.h>

using namespace dasko::session;

namespace {

constexpr uint32_t kBase = 512;
constexpr uint64_t kProbeDelayUs = 100000;
constexpr uint64_t kWaitUs = 60000000; // after a size failed three times, and growth after a fallback
constexpr uint32_t kAttempts = 3;
constexpr uint32_t kOverhead = DASKO_HEADER_SIZE + DASKO_TAG_SIZE;
constexpr uint32_t kProbeFlags = DASKO_SENT_ACK_ELICITING | DASKO_SENT_PADDING | DASKO_SENT_MTU;

using dasko::session::addSaturating;
uint32_t smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }
bool shutdownRequested(const daskosession &s) { return s.shutdown.Requested || s.shutdown.PeerRequested; }

void scheduleProbe(daskosession &s)
{
    daskomtustate &m = s.mtu;
    uint32_t size = m.BaseConfirmed ? m.Effective : kBase;
    if (size >= m.Ceiling) {
        m.NextProbeUs = kNever;
        return;
    }
    uint64_t at = addSaturating(s.lastNowUs, kProbeDelayUs);
    m.NextProbeUs = at > m.RaiseAfterUs ? at : m.RaiseAfterUs;
}

uint32_t nextSize(const daskomtustate &m)
{
    uint32_t next = m.ProbeSize < 768 ? 768 : m.ProbeSize < 1024 ? 1024 : m.Ceiling;
    return smaller(next, m.Ceiling);
}

void probeOutcome(daskosession &s, bool acked)
{
    daskomtustate &m = s.mtu;
    m.ProbePacket = 0;
    m.ProbeDeadlineUs = 0;
    if (acked) {
        bump(m.ProbesAcknowledged);
        m.BaseConfirmed = true;
        m.Failure = DASKO_OK;
        m.Effective = m.ProbeSize;
        m.Attempts = 0;
        m.ProbeSize = nextSize(m);
        scheduleProbe(s);
        return;
    }
    bump(m.ProbeFailures);
    if (m.BaseConfirmed && m.ProbeSize == kBase) {
        m.ProbeSize = smaller(m.Ceiling, 768);
        m.Attempts = 0;
        scheduleProbe(s);
    } else if (m.Attempts < kAttempts) {
        m.NextProbeUs = addSaturating(s.lastNowUs, mtuInterval(s));
    } else if (m.BaseConfirmed) {
        m.Attempts = 0;
        m.NextProbeUs = addSaturating(s.lastNowUs, kWaitUs);
    } else {
        m.Failure = DASKO_TIMEOUT;
        m.NextProbeUs = kNever;
    }
}

// Large packets stopped arriving: everything in flight goes out again at
// the base size, and growth waits.
daskoresult fallBack(daskosession &s, uint64_t nowUs)
{
    daskomtustate &m = s.mtu;
    daskoresult r = discardPath(s, nowUs);
    if (r != DASKO_OK)
        return r;
    if (m.Effective > kBase || m.BaseConfirmed) {
        resetMtu(s, nowUs);
        m.NextProbeUs = nowUs;
        m.RaiseAfterUs = addSaturating(nowUs, kWaitUs);
    }
    m.LargePacket = m.LargeDeadlineUs = 0;
    m.LargeSize = 0;
    bump(m.Fallbacks);
    r = trimDatagrams(s);
    if (r != DASKO_OK)
        return r;
    s.ptoDeadlineUs = 0;
    s.ptoBackoff = 0;
    s.outstandingProbes = 0;
    return DASKO_OK;
}

} // namespace

namespace dasko::session {

void resetMtu(daskosession &s, uint64_t nowUs)
{
    daskomtustate &m = s.mtu;
    uint64_t fallbacks = m.Fallbacks, sent = m.ProbesSent, acked = m.ProbesAcknowledged, failed = m.ProbeFailures;
    m = daskomtustate{};
    m.Fallbacks = fallbacks;
    m.ProbesSent = sent;
    m.ProbesAcknowledged = acked;
    m.ProbeFailures = failed;
    m.Ceiling = smaller(s.config.Local.DatagramSize, s.config.Peer.DatagramSize);
    m.Enabled = s.config.DiscoverMtu;
    if (!m.Enabled) {
        m.Effective = m.Ceiling;
        return;
    }
    m.Effective = kBase;
    m.ProbeSize = kBase;
    m.NextProbeUs = addSaturating(nowUs, kProbeDelayUs);
}

uint64_t mtuInterval(const daskosession &s)
{
    uint64_t three = threePto(s);
    return three > 1000000 ? three : 1000000;
}

daskoresult mtuMaintain(daskosession &s, uint64_t nowUs)
{
    daskomtustate &m = s.mtu;
    if (!m.Enabled || s.shutdown.Ready)
        return DASKO_OK;
    if (m.ProbePacket != 0 && nowUs >= m.ProbeDeadlineUs) {
        daskosentevent e;
        daskoresult r = tuzRudpSentDiscardPacket(s.sent, m.ProbePacket, nowUs, &e);
        if (r == DASKO_OK) {
            if (tuzRudpCongestionApply(&s.congestion, &e, 1, nowUs, true) != DASKO_OK)
                return DASKO_IO_ERROR;
            r = applyEvents(s, &e, 1, false);
            if (r != DASKO_OK)
                return r;
        } else if (r == DASKO_DONE) {
            probeOutcome(s, false); // the ledger already let go of it
        } else {
            return DASKO_IO_ERROR;
        }
    }
    if (m.Failure != DASKO_OK && !shutdownRequested(s))
        return DASKO_TIMEOUT;
    if (m.LargeDeadlineUs != 0 && nowUs >= m.LargeDeadlineUs)
        return fallBack(s, nowUs);
    return DASKO_OK;
}

daskoresult mtuProbe(daskosession &s, uint64_t nowUs, Built &built)
{
    built = Built::Nothing;
    daskomtustate &m = s.mtu;
    if (!m.Enabled || m.ProbePacket != 0 || m.Failure != DASKO_OK || nowUs < m.NextProbeUs ||
        s.outstandingProbes > 0 || shutdownRequested(s) || s.shutdown.Ready || m.ProbeSize < kBase ||
        m.ProbeSize > DASKO_PACKET_MAX)
        return DASKO_OK;
    if (!admitEliciting(s, m.ProbeSize, kProbeFlags, nowUs)) {
        built = Built::Blocked;
        return DASKO_OK;
    }
    uint32_t used = 0;
    appendFrame(s, used, DASKO_FRAME_PING, 0, 0);
    appendKeyConfirm(s, used);
    uint32_t padding = m.ProbeSize - kOverhead - used - DASKO_FRAME_HEADER_SIZE;
    tuzSecureZeroRaw(appendFrame(s, used, DASKO_FRAME_PADDING, 0, padding), padding);
    uint32_t index = 0;
    daskoresult r = seal(s, used, kProbeFlags, nowUs, index);
    if (r == DASKO_BACKPRESSURE)
        return DASKO_OK;
    if (r != DASKO_OK && s.transportFailed) {
        // A carrier that refuses the size outright (larger than the local
        // interface takes) failed this probe, not the session.
        m.Attempts++;
        bump(m.ProbesSent);
        probeOutcome(s, false);
        return DASKO_OK;
    }
    if (r != DASKO_OK)
        return r;
    m.ProbePacket = s.refs[index].packetNumber;
    m.Attempts++;
    m.ProbeDeadlineUs = addSaturating(nowUs, mtuInterval(s));
    m.NextProbeUs = kNever;
    s.keyConfirmPending = false;
    bump(m.ProbesSent);
    armPto(s, false);
    built = Built::Sent;
    return DASKO_OK;
}

void mtuEvent(daskosession &s, const daskosentevent &e)
{
    daskomtustate &m = s.mtu;
    if (!m.Enabled)
        return;
    bool acked = e.Kind == DASKO_SENT_ACKED;
    if (acked && m.LargeDeadlineUs != 0 && e.PacketNumber >= m.LargePacket && e.Bytes >= m.LargeSize) {
        m.LargePacket = m.LargeDeadlineUs = 0;
        m.LargeSize = 0;
    }
    if (m.ProbePacket != 0 && e.PacketNumber == m.ProbePacket) {
        probeOutcome(s, acked);
        return;
    }
    if (acked && e.Bytes >= kBase) {
        m.BaseConfirmed = true;
        m.Failure = DASKO_OK;
        if (m.ProbePacket == 0 && m.ProbeSize == kBase) {
            m.ProbeSize = smaller(m.Ceiling, 768);
            m.Attempts = 0;
            scheduleProbe(s);
        }
    }
}

} // namespace dasko::session
