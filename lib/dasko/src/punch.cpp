// The punch object: per candidate a due time and six transaction IDs, per job
// a send gate 50 ms after the last admitted indication and a round-robin
// cursor. Next offers the due candidate after the cursor (or the outstanding
// offer again); Sent and Reject settle that offer. The endpoint drives it
// from its auxiliary turn; it never sees input.
#include "crypto_internal.h"
#include "session_internal.h"

#include <dasko/punch.h>
#include <tuz/memory.h>

#include <cstring>

using dasko::session::addressEqual;
using dasko::session::addressUsable;

namespace {

constexpr uint64_t kNever = UINT64_MAX;
constexpr uint32_t kNone = DASKO_PUNCH_CANDIDATES_MAX;
constexpr uint64_t kFirstGapUs = 200000;
constexpr uint64_t kLongestGapUs = 2000000;

using dasko::session::addSaturating;

bool valid(const daskopunch *p) { return p && p->State.Count >= 1 && p->State.Count <= DASKO_PUNCH_CANDIDATES_MAX; }

bool finished(const daskopunch &p) { return p.State.Reason != DASKO_OK; }

bool pending(const daskopunch &p, uint32_t i) { return p.State.Candidates[i].Reason == DASKO_OK; }

void daskoPunchFinish(daskopunch &p, daskoresult reason)
{
    for (uint32_t i = 0; i < p.State.Count; i++)
        if (pending(p, i))
            p.State.Candidates[i].Reason = reason;
    p.State.Reason = reason;
    p.State.NextUs = kNever;
    p.Offered = kNone;
    tuzSecureZeroRaw(p.Transactions, sizeof p.Transactions);
}

// The earliest time a pending candidate may send, within the deadline.
uint64_t nextDue(const daskopunch &p)
{
    uint64_t next = p.State.DeadlineUs;
    for (uint32_t i = 0; i < p.State.Count; i++) {
        if (!pending(p, i))
            continue;
        uint64_t at = p.DueUs[i] > p.SendUs ? p.DueUs[i] : p.SendUs;
        if (at < next)
            next = at;
    }
    return next;
}

uint32_t pick(const daskopunch &p, uint64_t now)
{
    if (p.Offered != kNone)
        return p.Offered;
    for (uint32_t k = 0; k < p.State.Count; k++) {
        uint32_t i = (p.Cursor + k) % p.State.Count;
        if (pending(p, i) && p.DueUs[i] <= now)
            return i;
    }
    return kNone;
}

daskoresult daskoPunchAdvance(daskopunch *punch, uint32_t index, uint64_t now, bool admitted)
{
    if (!valid(punch) || now < punch->LastUs)
        return DASKO_ARGUMENT;
    daskopunch &p = *punch;
    if (finished(p))
        return p.State.Reason;
    if (index >= p.State.Count || index != p.Offered)
        return DASKO_ARGUMENT;
    p.LastUs = now;
    if (now >= p.State.DeadlineUs) {
        daskoPunchFinish(p, DASKO_TIMEOUT);
        return DASKO_TIMEOUT;
    }
    p.Offered = kNone;
    p.Cursor = (index + 1) % p.State.Count;
    daskopunchcandidate &c = p.State.Candidates[index];
    if (admitted) {
        tuzSecureZeroRaw(p.Transactions[index][c.Sent], DASKO_STUN_TRANSACTION_SIZE);
        uint32_t before = c.Sent++;
        p.State.Sent++;
        p.SendUs = addSaturating(now, DASKO_PUNCH_INTERVAL_US);
        if (c.Sent == DASKO_PUNCH_INDICATIONS_MAX) {
            c.Reason = DASKO_DONE;
            p.State.Completed++;
        } else {
            uint64_t gap = kFirstGapUs << before;
            p.DueUs[index] = addSaturating(now, gap < kLongestGapUs ? gap : kLongestGapUs);
        }
    } else {
        c.Reason = DASKO_IO_ERROR;
        p.State.Failed++;
        tuzSecureZeroRaw(p.Transactions[index], sizeof p.Transactions[index]);
    }
    if (p.State.Completed + p.State.Failed == p.State.Count) {
        daskoresult end = p.State.Failed != 0 ? DASKO_IO_ERROR : DASKO_DONE;
        daskoPunchFinish(p, end);
        return end;
    }
    p.State.NextUs = nextDue(p);
    return DASKO_OK;
}

} // namespace

extern "C" {

daskoresult tuzRudpPunchInit(daskopunch *punch, const daskoaddress *candidates, size_t count, uint64_t nowUs,
                             uint32_t timeoutMs)
{
    if (!punch || !candidates || count < 1 || count > DASKO_PUNCH_CANDIDATES_MAX)
        return DASKO_ARGUMENT;
    if (timeoutMs != 0 && (timeoutMs < 1000 || timeoutMs > 10000))
        return DASKO_ARGUMENT;
    for (size_t i = 0; i < count; i++) {
        if (!addressUsable(candidates[i]))
            return DASKO_ARGUMENT;
        for (size_t j = 0; j < i; j++)
            if (addressEqual(candidates[i], candidates[j]))
                return DASKO_ARGUMENT;
    }
    daskopunch p = {};
    dasko::crypto::Wipe wipe{&p, sizeof p};
    p.State.Count = (uint32_t)count;
    p.State.StartedUs = p.State.NextUs = p.LastUs = p.SendUs = nowUs;
    p.State.DeadlineUs = addSaturating(nowUs, uint64_t{timeoutMs ? timeoutMs : DASKO_PUNCH_DEFAULT_TIMEOUT_MS} * 1000);
    p.Offered = kNone;
    for (size_t i = 0; i < count; i++) {
        p.State.Candidates[i].Address = candidates[i];
        p.DueUs[i] = nowUs;
    }
    if (!dasko::crypto::primitives().random(p.Transactions, count * sizeof p.Transactions[0]))
        return DASKO_IO_ERROR;
    *punch = p;
    return DASKO_OK;
}

daskoresult tuzRudpPunchNext(daskopunch *punch, uint64_t nowUs, void *output, size_t capacity, size_t *written,
                             daskoaddress *target, uint32_t *index, uint64_t *next)
{
    if (written)
        *written = 0;
    if (!valid(punch) || !output || !written || !target || !index || !next || nowUs < punch->LastUs)
        return DASKO_ARGUMENT;
    daskopunch &p = *punch;
    p.LastUs = nowUs;
    if (!finished(p) && nowUs >= p.State.DeadlineUs)
        daskoPunchFinish(p, DASKO_TIMEOUT);
    *next = p.State.NextUs;
    if (finished(p))
        return p.State.Reason;
    if (nowUs < p.State.NextUs)
        return DASKO_TIMEOUT;
    uint32_t i = pick(p, nowUs);
    if (i == kNone)
        return DASKO_TIMEOUT;
    const daskopunchcandidate &c = p.State.Candidates[i];
    daskoresult r = tuzRudpStunIndication(p.Transactions[i][c.Sent], true, output, capacity, written);
    if (r != DASKO_OK)
        return r;
    *target = c.Address;
    *index = i;
    p.Offered = i;
    return DASKO_OK;
}

daskoresult tuzRudpPunchSent(daskopunch *punch, uint32_t index, uint64_t nowUs)
{
    return daskoPunchAdvance(punch, index, nowUs, true);
}

daskoresult tuzRudpPunchReject(daskopunch *punch, uint32_t index, uint64_t nowUs)
{
    return daskoPunchAdvance(punch, index, nowUs, false);
}

daskoresult tuzRudpPunchCancel(daskopunch *punch)
{
    if (!valid(punch))
        return DASKO_ARGUMENT;
    if (finished(*punch))
        return DASKO_DONE;
    daskoPunchFinish(*punch, DASKO_CANCELLED);
    return DASKO_CANCELLED;
}

daskoresult tuzRudpPunchState(const daskopunch *punch, daskopunchstate *state)
{
    if (!valid(punch) || !state)
        return DASKO_ARGUMENT;
    *state = punch->State;
    return DASKO_OK;
}

} // extern "C"
