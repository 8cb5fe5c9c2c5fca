// Graceful shutdown: the local request, the drain both declarations start,
// and the short linger that keeps the keys for a lost final ACK.
#include "poll_internal.h"
#include "session_internal.h"

using namespace dasko::session;

namespace {

constexpr uint32_t kTimeoutMinMs = DASKO_SHUTDOWN_TIMEOUT_MIN_MS;
constexpr uint32_t kTimeoutMaxMs = DASKO_SHUTDOWN_TIMEOUT_MAX_MS;
constexpr uint64_t kLingerMinUs = 100000;

using dasko::session::addSaturating;

// Both halves of every live stream have ended and nothing sent still names it.
bool streamsDrained(const daskosession &s)
{
    for (uint32_t i = 0; i < s.slotCount; i++) {
        const Slot &slot = s.slots[i];
        if (slot.id == 0)
            continue;
        Levels l = levelsOf(slot);
        if (!slot.openAcknowledged || slot.references > 0 || !l.writeDone || !l.readDone)
            return false;
    }
    return true;
}

} // namespace

namespace dasko::session {

void anchorDrain(daskosession &s, uint64_t nowUs)
{
    if (!s.drainAnchor)
        return;
    s.drainAnchor = false;
    s.localDrainDeadlineUs = addSaturating(nowUs, (uint64_t)s.shutdown.LocalTimeoutMs * 1000);
    uint64_t peer = s.peerDrainDeadlineUs;
    s.shutdown.DeadlineUs = peer != 0 && peer < s.localDrainDeadlineUs ? peer : s.localDrainDeadlineUs;
}

void drainStep(daskosession &s, uint64_t nowUs)
{
    daskoshutdownstate &sd = s.shutdown;
    if (!sd.Requested || !sd.PeerRequested)
        return;
    if (!sd.Ready) {
        if (s.nextRemoteOrdinal != (uint64_t)sd.PeerFinalOrdinal + 1 || !streamsDrained(s))
            return;
        sd.Ready = true;
        s.shutdownResendUs = nowUs;
        s.progressAtUs = nowUs;
    }
    if (sd.DrainedAcknowledged && sd.PeerDrained && sd.PeerDrainedAcknowledged && sd.LingerUntilUs == 0) {
        uint64_t three = threePto(s);
        uint64_t linger = three > kLingerMinUs ? three : kLingerMinUs;
        sd.LingerUntilUs = addSaturating(nowUs, linger);
        if (sd.DeadlineUs != 0 && sd.LingerUntilUs > sd.DeadlineUs)
            sd.LingerUntilUs = sd.DeadlineUs;
        s.outstandingProbes = 0;
        s.keyConfirmPending = false;
        for (uint32_t i = 0; i < s.slotCount; i++)
            s.slots[i].events = 0;
    }
}

} // namespace dasko::session

daskoresult tuzRudpSessionShutdown(daskosession *session, uint32_t timeoutMs)
{
    if (refused(session) || timeoutMs < kTimeoutMinMs || timeoutMs > kTimeoutMaxMs)
        return DASKO_ARGUMENT;
    daskosession &s = *session;
    if (s.reason != DASKO_OK)
        return s.reason;
    daskoshutdownstate &sd = s.shutdown;
    if (sd.Requested)
        return sd.LocalTimeoutMs == timeoutMs ? DASKO_DUPLICATE : DASKO_ARGUMENT;
    sd.Requested = true;
    sd.LocalTimeoutMs = timeoutMs;
    sd.LocalFinalOrdinal = (uint32_t)(s.nextLocalOrdinal - 1);
    s.drainAnchor = true;
    s.shutdownResendUs = s.lastNowUs;
    for (uint32_t i = 0; i < s.slotCount; i++) {
        Slot &slot = s.slots[i];
        if (slot.id == 0)
            continue;
        if (!slot.resetQueued)
            tuzRudpTransmitFinish(slot.transmit);
        slot.events &= ~DASKO_STREAM_WRITE_READY;
        streamEvents(s, i);
    }
    if (s.datagrams)
        tuzRudpDatagramAbort(s.datagrams);
    anchorProgress(s);
    return DASKO_OK;
}
