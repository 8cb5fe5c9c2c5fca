// The prelude every clocked entry point runs: the clock observation, the
// linger end and the deadlines.
#include "poll_internal.h"
#include "session_internal.h"

using namespace dasko::session;

namespace {

bool reached(uint64_t deadlineUs, uint64_t nowUs) { return deadlineUs != 0 && nowUs >= deadlineUs; }

} // namespace

namespace dasko::session {

void clock(daskosession &s, uint64_t nowUs)
{
    s.lastNowUs = nowUs;
    anchorDrain(s, nowUs);
    pathClock(s, nowUs);
    if (s.progressAnchor) {
        s.progressAtUs = nowUs;
        s.progressAnchor = false;
    }
    // Deadlines of stops and resets start at the first observation after
    // the call that queued them, so later calls cannot renew them.
    uint64_t deadline = nowUs + s.config.ProgressTimeoutUs;
    for (uint32_t i = 0; i < s.slotCount; i++) {
        Slot &slot = s.slots[i];
        if (slot.stopAnchor) {
            slot.stopAnchor = false;
            if (slot.stopQueued)
                slot.stopDeadlineUs = deadline;
        }
        if (slot.resetAnchor) {
            slot.resetAnchor = false;
            if (slot.resetQueued && !slot.resetAcknowledged)
                slot.resetDeadlineUs = deadline;
        }
    }
    if (s.datagrams && nowUs != UINT64_MAX) {
        // Expired datagrams may have been the last outstanding work.
        tuzRudpDatagramMaintain(s.datagrams, nowUs);
        armProgress(s);
    }
}

bool deadlineExpired(const daskosession &s, uint64_t nowUs)
{
    if (reached(s.shutdown.DeadlineUs, nowUs))
        return true;
    if (nowUs - s.lastActivityUs >= s.idleTimeoutUs)
        return true;
    if (s.progressArmed && nowUs - s.progressAtUs >= s.config.ProgressTimeoutUs)
        return true;
    for (uint32_t i = 0; i < s.slotCount; i++)
        if (reached(s.slots[i].stopDeadlineUs, nowUs) || reached(s.slots[i].resetDeadlineUs, nowUs))
            return true;
    return false;
}

daskoresult prelude(daskosession &s, uint64_t nowUs, bool lingerEnd)
{
    if (s.reason != DASKO_OK)
        return s.reason;
    if (nowUs < s.lastNowUs)
        return DASKO_ARGUMENT;
    clock(s, nowUs);
    bool lingering = s.shutdown.LingerUntilUs != 0;
    if (lingerEnd && lingering && nowUs >= s.shutdown.LingerUntilUs) {
        s.shutdown.Succeeded = true;
        terminate(s, DASKO_CLOSED);
        return DASKO_CLOSED;
    }
    if (!lingering && deadlineExpired(s, nowUs)) {
        terminate(s, DASKO_TIMEOUT);
        return DASKO_TIMEOUT;
    }
    return DASKO_OK;
}

} // namespace dasko::session
