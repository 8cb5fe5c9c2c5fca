// The congestion controller and its pacer. The window is local policy: no
// field is ever filled from a peer's numbers, and every event is checked
// against what this side sent before any of them is applied.
#include "sent_internal.h"

#include <dasko/congestion.h>

#include <algorithm>

using dasko::sent::admissible;
using dasko::sent::inFlight;

namespace {

// Products and sums of 64-bit values are formed in this type so they cannot wrap. saturate() then
// brings them back to 64 bits, clamping at UINT64_MAX.
__extension__ typedef unsigned __int128 Wide;

uint64_t saturate(Wide v) { return v > UINT64_MAX ? UINT64_MAX : (uint64_t)v; }

// Gate that CanSend, Apply and Collapse pass before using the state; null fails it. Credit below
// Window also proves Window is nonzero, which the division in pacingInterval needs. BytesInFlight
// is held against MaximumWindow plus the probe reserve, not against Window, because a reduction or
// a probe can leave more in flight than the current window.
bool intact(const daskocongestion *s)
{
    return s && s->MaximumWindow >= DASKO_CC_INITIAL_WINDOW && s->MaximumWindow <= DASKO_CC_MAXIMUM_LIMIT &&
           s->Window >= DASKO_CC_MINIMUM_WINDOW && s->Window <= s->MaximumWindow &&
           s->SlowStartThreshold >= DASKO_CC_MINIMUM_WINDOW && s->LargestSent >= s->RecoveryThrough &&
           s->AvoidanceCredit < s->Window &&
           s->BytesInFlight <= s->MaximumWindow + DASKO_CC_PROBE_RESERVE_BYTES;
}

// ceil(srtt * bytes / window) microseconds.
uint64_t pacingInterval(const daskocongestion *s, uint64_t srtt, uint64_t bytes)
{
    Wide product = (Wide)srtt * bytes;
    // Adding Window - 1 before dividing rounds up. With srtt 100000, 1200 bytes and a window of
    // 13000, 9230.8 becomes 9231.
    return saturate((product + s->Window - 1) / s->Window);
}

// The window after a congestion signal: halved, never below the minimum.
void reduce(uint64_t window, uint64_t *newWindow, uint64_t *threshold)
{
    // Below twice the minimum, half the window would fall under the minimum, so both values are
    // pinned there. At exactly twice, the halving gives the minimum itself.
    if (window < 2 * DASKO_CC_MINIMUM_WINDOW) {
        *newWindow = *threshold = DASKO_CC_MINIMUM_WINDOW;
    } else {
        *newWindow = *threshold = window / 2;
    }
}

} // namespace

extern "C" {

// Starts in slow start: the threshold is UINT64_MAX, so Apply sees the window below it until a
// loss or a collapse lowers it. On an argument error the state is not written.
daskoresult tuzRudpCongestionInit(daskocongestion *state, uint64_t maximumWindow)
{
    // Zero selects the default; the range check below then applies to whichever value was chosen.
    uint64_t maximum = maximumWindow ? maximumWindow : DASKO_CC_DEFAULT_MAXIMUM;
    if (!state || maximum < DASKO_CC_INITIAL_WINDOW || maximum > DASKO_CC_MAXIMUM_LIMIT)
        return DASKO_ARGUMENT;
    *state = daskocongestion{.Window = DASKO_CC_INITIAL_WINDOW,
                             .SlowStartThreshold = UINT64_MAX,
                             .BytesInFlight = 0,
                             .MaximumWindow = maximum,
                             .RecoveryThrough = 0,
                             .LargestSent = 0,
                             .AvoidanceCredit = 0,
                             .PacerNextUs = 0,
                             .LastNowUs = 0};
    return DASKO_OK;
}

// A pure query that reserves nothing. OK means the packet may leave now, TIMEOUT means wait until
// *dueUs, and BACKPRESSURE means the byte budget is full and *dueUs was not written. OnSent runs
// the same query again before it counts the packet.
daskoresult tuzRudpCongestionCanSend(const daskocongestion *state, uint64_t nowUs, uint64_t smoothedRttUs,
                                     uint32_t bytes, uint32_t flags, uint64_t *dueUs)
{
    if (!intact(state) || !dueUs || !admissible(bytes, flags) || smoothedRttUs == 0 || nowUs < state->LastNowUs)
        return DASKO_ARGUMENT;
    // Packets that do not count as in flight skip both the window and the pacer.
    if (!inFlight(flags)) {
        *dueUs = nowUs;
        return DASKO_OK;
    }
    // A probe is measured against the maximum window plus a reserve, so it can still leave when
    // the current window is full. This is the same ceiling that intact() puts on BytesInFlight.
    uint64_t budget = (flags & DASKO_SENT_PROBE) ? state->MaximumWindow + DASKO_CC_PROBE_RESERVE_BYTES : state->Window;
    if (state->BytesInFlight + bytes > budget)
        return DASKO_BACKPRESSURE;
    // A burst of up to 2400 bytes may leave ahead of the schedule.
    uint64_t ahead = pacingInterval(state, smoothedRttUs, DASKO_CC_BURST_BYTES - bytes);
    // Clamped at 0 because the subtraction is unsigned. With srtt 100000, a window of 12000 and
    // 1200 bytes, ahead is 10000; if PacerNextUs is 50000, start is 40000, and a call at 35000
    // gets TIMEOUT with 40000 as the due time.
    uint64_t start = state->PacerNextUs > ahead ? state->PacerNextUs - ahead : 0;
    *dueUs = std::max(start, nowUs);
    return nowUs < start ? DASKO_TIMEOUT : DASKO_OK;
}

// Records a departure only if CanSend would allow it at this moment, so a blocked or early packet
// leaves the state unchanged. Packet numbers must strictly increase, though gaps are accepted.
daskoresult tuzRudpCongestionOnSent(daskocongestion *state, uint64_t packetNumber, uint64_t nowUs,
                                    uint64_t smoothedRttUs, uint32_t bytes, uint32_t flags)
{
    if (packetNumber == 0 || packetNumber == UINT64_MAX || !state || packetNumber <= state->LargestSent)
        return DASKO_ARGUMENT;
    uint64_t due;
    daskoresult rc = tuzRudpCongestionCanSend(state, nowUs, smoothedRttUs, bytes, flags, &due);
    if (rc != DASKO_OK)
        return rc;
    if (inFlight(flags)) {
        state->BytesInFlight += bytes;
        uint64_t interval = std::max<uint64_t>(1, pacingInterval(state, smoothedRttUs, bytes));
        // The next slot builds on the later of the schedule and now, so idle time earns no extra
        // burst. With PacerNextUs 50000, now 80000 and an interval of 10000, the result is 90000,
        // not 60000.
        state->PacerNextUs = saturate((Wide)std::max(state->PacerNextUs, nowUs) + interval);
    }
    // Advances for packets outside the in-flight count too, since Apply rejects an event whose
    // number is above LargestSent.
    state->LargestSent = packetNumber;
    state->LastNowUs = nowUs;
    return DASKO_OK;
}

// Works in three steps: check the whole batch, compute the new window in local copies, then store
// everything. A rejected batch therefore changes nothing, even if its bad event comes last.
daskoresult tuzRudpCongestionApply(daskocongestion *state, const daskosentevent *events, uint32_t count,
                                   uint64_t nowUs, bool applicationLimited)
{
    if (!intact(state) || (!events && count > 0) || count > DASKO_SENT_EVENTS_MAX || nowUs < state->LastNowUs)
        return DASKO_ARGUMENT;
    uint64_t largestLost = 0, leaving = 0;
    for (uint32_t i = 0; i < count; i++) {
        const daskosentevent &e = events[i];
        if (!admissible(e.Bytes, e.Flags) || e.PacketNumber == 0 || e.PacketNumber > state->LargestSent ||
            e.SentAtUs > nowUs || e.Reserved != 0 || e.Kind < DASKO_SENT_ACKED || e.Kind > DASKO_SENT_CANCELLED)
            return DASKO_ARGUMENT;
        bool flying = inFlight(e.Flags);
        // Expiry is accepted only for packets that were not counted in flight.
        if (e.Kind == DASKO_SENT_EXPIRED && flying)
            return DASKO_ARGUMENT;
        if (!flying)
            continue;
        leaving += e.Bytes;
        // A lost MTU packet gives its bytes back but is not taken as a congestion signal.
        if (e.Kind == DASKO_SENT_LOST && !(e.Flags & DASKO_SENT_MTU))
            largestLost = std::max(largestLost, e.PacketNumber);
    }
    // Keeps the subtraction of leaving from BytesInFlight from wrapping.
    if (leaving > state->BytesInFlight)
        return DASKO_ARGUMENT;
    uint64_t window = state->Window, threshold = state->SlowStartThreshold;
    uint64_t recovery = state->RecoveryThrough, credit = state->AvoidanceCredit;
    // Losses first, whatever the order of the array: one reduction per recovery period.
    if (largestLost > recovery) {
        reduce(window, &window, &threshold);
        // Everything sent so far joins the recovery period. If LargestSent is 50 when packet 40 is
        // lost, a later loss of 45 changes nothing, while a loss of 51 reduces the window again.
        recovery = state->LargestSent;
        credit = 0;
    }
    // An application-limited sender skips growth only; the reduction above and the release of
    // bytes still take effect.
    for (uint32_t i = 0; i < count && !applicationLimited; i++) {
        const daskosentevent &e = events[i];
        // The recovery value may have just been raised to LargestSent, in which case no
        // acknowledgement in this batch can grow the window.
        if (e.Kind != DASKO_SENT_ACKED || !inFlight(e.Flags) || (e.Flags & DASKO_SENT_MTU) ||
            e.PacketNumber <= recovery || window >= state->MaximumWindow)
            continue;
        if (window < threshold) {
            window += e.Bytes;
        } else {
            credit += e.Bytes;
            if (credit >= window) {
                // Subtract the old window before enlarging it, and carry the rest over. With a
                // window of 12000 and credit 11500, 1200 acknowledged bytes make 12700, leaving
                // 700 and adding one DASKO_PACKET_MAX.
                credit -= window;
                window += DASKO_PACKET_MAX;
            }
        }
        if (window >= state->MaximumWindow) {
            window = state->MaximumWindow;
            credit = 0;
        }
    }
    state->BytesInFlight -= leaving;
    state->LastNowUs = nowUs;
    state->Window = window;
    state->SlowStartThreshold = threshold;
    state->RecoveryThrough = recovery;
    state->AvoidanceCredit = credit;
    return DASKO_OK;
}

// Drops the window to the minimum and lets slow start regrow it to half its former size.
// BytesInFlight stays as it is, so ordinary in-flight packets may be held back until Apply
// releases bytes.
daskoresult tuzRudpCongestionCollapse(daskocongestion *state, uint64_t nowUs)
{
    if (!intact(state) || state->LargestSent == 0 || nowUs < state->LastNowUs)
        return DASKO_ARGUMENT;
    // Later losses and acknowledgements of packets already sent neither shrink nor grow the
    // window.
    state->RecoveryThrough = state->LargestSent;
    // Must be computed before Window is overwritten below, as it needs the old value.
    state->SlowStartThreshold =
        state->Window < 2 * DASKO_CC_MINIMUM_WINDOW ? DASKO_CC_MINIMUM_WINDOW : state->Window / 2;
    state->Window = DASKO_CC_MINIMUM_WINDOW;
    state->AvoidanceCredit = 0;
    state->LastNowUs = nowUs;
    return DASKO_OK;
}

} // extern "C"
