// Discovery and punch jobs on the endpoint's socket: the four discovery and
// two punch slots, their starting and cancelling calls, the senders the
// auxiliary turn runs, the route of STUN-looking input to pending
// discoveries, and the deferred callbacks (due 1 ms after a job ends, all at
// once when the endpoint closes). A mapping learned here is only reported;
// nothing admits a peer or moves a session because of it.
#include "endpoint_internal.h"

#include <tuz/memory.h>

#include <cstring>

namespace dasko::endpoint {

namespace {

constexpr size_t kDatagram = DASKO_STUN_HEADER_SIZE + 8;
constexpr uint64_t kRetryGapUs = 1000;

bool pending(const AuxiliarySlot &s) { return s.InUse && !s.Finished; }

template <typename Slot>
void sync(Slot &s, uint64_t now)
{
    const auto &st = s.Job.State;
    s.DeadlineUs = st.DeadlineUs;
    s.NextUs = st.NextUs;
    if (!s.Finished && st.Reason != DASKO_OK) {
        s.Finished = true;
        s.CallbackDueUs = now + kDispatchGapUs;
    }
}

// Ends a pending job with a reason of the endpoint's own (a send failure or
// the close reason): the object's cancel erases its secrets, then the
// reason replaces CANCELLED.
void endDiscovery(DiscoverySlot &s, daskoresult reason, uint64_t now)
{
    tuzRudpDiscoveryCancel(&s.Job);
    s.Job.State.Reason = reason;
    sync(s, now);
}

// The first failure's thread error, kept for the job's callback.
void keepError(xerror *&slot)
{
    if (slot) {
        tuzClearError();
        return;
    }
    xerror *err = tuzTakeError();
    slot = err ? err : tuzErrorCreate(XERR_IO, "dasko-endpoint", 0, "auxiliary send failed");
}

// The local address, for the family rule.
bool localFamily(daskoendpoint *e, uint16_t *family)
{
    xnetaddr local;
    if (!tuzNetUdpLocal(e->Udp, &local)) {
        tuzClearError();
        return false;
    }
    *family = local.Family;
    return true;
}

daskoresult ownerCheck(daskoendpoint *e)
{
    if (!isOpen(e))
        return DASKO_CLOSED;
    return onOwner(e) ? DASKO_OK : DASKO_ARGUMENT;
}

template <typename Slot, size_t N>
Slot *findSlot(Slot (&slots)[N], uint64_t id)
{
    for (Slot &s : slots)
        if (s.InUse && s.Id == id)
            return &s;
    return nullptr;
}

// One offered datagram through the counted send. Local back-pressure only
// delays the auxiliary gate by 1 ms; Gone ends the pass (the endpoint left
// OPEN).
enum class Sent { Accepted, Backpressure, Failed, Gone };

Sent sendAuxiliary(daskoendpoint *e, const xnetaddr *to, const uint8_t *data, size_t size, uint64_t now)
{
    xnetresult r = daskoEndpointSendTo(e, to, data, size);
    if (r == XNET_RESULT_OK)
        return Sent::Accepted;
    if (!isOpen(e))
        return Sent::Gone;
    if (r == XNET_RESULT_AGAIN || memoryError()) {
        tuzClearError();
        e->AuxiliaryGateUs = now + kRetryGapUs;
        return Sent::Backpressure;
    }
    return Sent::Failed;
}

template <typename Slot, size_t N>
Slot *freeSlot(Slot (&slots)[N])
{
    for (Slot &s : slots)
        if (!s.InUse)
            return &s;
    return nullptr;
}

// Moves an initialised job into a free slot under the next ID.
template <typename Slot, typename Job, typename Proc>
void install(daskoendpoint *e, Slot &slot, Job &job, Proc callback, void *context, uint64_t &ids, uint64_t &started,
             uint64_t now, uint64_t *id)
{
    slot.Job = job;
    tuzSecureZeroRaw(&job, sizeof job);
    slot.Callback = callback;
    slot.Context = context;
    slot.Id = ++ids;
    slot.InUse = true;
    sync(slot, now);
    started++;
    *id = slot.Id;
    daskoEndpointSchedule(e);
}

// The job's own step runs first, so that a deadline already reached wins
// over the cancellation; stepAndCancel says whether the cancel took effect.
template <typename Slot, size_t N, typename Step>
daskoresult cancelSlot(daskoendpoint *e, Slot (&slots)[N], uint64_t id, Step stepAndCancel)
{
    if (daskoresult r = ownerCheck(e); r != DASKO_OK)
        return r;
    Slot *s = findSlot(slots, id);
    if (!s || s->Finished)
        return DASKO_DONE;
    uint64_t now = daskoEndpointClock(e);
    bool cancelled = stepAndCancel(s->Job, now);
    sync(*s, now);
    s->CallbackDueUs = now + kDispatchGapUs;
    daskoEndpointSchedule(e);
    return cancelled ? DASKO_OK : DASKO_DONE;
}

// Empties every finished slot whose callback is due before calling it.
template <typename Slot, size_t N>
void dispatch(daskoendpoint *e, Slot (&slots)[N], bool &dispatching, uint64_t &succeeded, uint64_t &failed,
              uint64_t now, bool forced)
{
    // The callbacks may drop the application's last reference.
    tuzRudpEndpointRef(e);
    dispatching = true;
    for (Slot &s : slots) {
        if (!s.InUse || !s.Finished || !(forced || e->Closing || now >= s.CallbackDueUs))
            continue;
        auto result = s.Job.State;
        uint64_t id = s.Id;
        auto callback = s.Callback;
        void *context = s.Context;
        xerror *error = s.Error;
        tuzSecureZeroRaw(&s, sizeof s);
        (result.Reason == DASKO_DONE ? succeeded : failed)++;
        callback(e, id, &result, error, context);
        if (error)
            tuzErrorFree(error);
    }
    dispatching = false;
    tuzRudpEndpointDestroy(e);
}

} // namespace

bool daskoEndpointDiscoverySend(daskoendpoint *e, uint64_t now, bool allowed)
{
    if (!isOpen(e))
        return false;
    bool attempted = false, sent = false;
    uint32_t start = e->DiscoveryCursor;
    for (uint32_t k = 0; k < DASKO_ENDPOINT_DISCOVERIES_MAX; k++) {
        uint32_t i = (start + k) % DASKO_ENDPOINT_DISCOVERIES_MAX;
        DiscoverySlot &s = e->Discoveries[i];
        if (!pending(s))
            continue;
        uint8_t datagram[kDatagram];
        size_t n;
        uint64_t next;
        daskoresult r = tuzRudpDiscoveryNext(&s.Job, now, datagram, sizeof datagram, &n, &next);
        sync(s, now);
        if (r != DASKO_OK || attempted || !allowed || now < e->AuxiliaryGateUs)
            continue;
        attempted = true;
        Sent outcome = sendAuxiliary(e, &s.Server, datagram, n, now);
        if (outcome == Sent::Gone)
            break;
        if (outcome == Sent::Backpressure) {
            e->Info.DiscoveryBackpressure++;
        } else if (outcome == Sent::Failed) {
            keepError(s.Error);
            endDiscovery(s, DASKO_IO_ERROR, now);
        } else {
            if (tuzRudpDiscoverySent(&s.Job, now) != DASKO_OK && s.Job.State.Reason == DASKO_OK)
                endDiscovery(s, DASKO_IO_ERROR, now);
            sync(s, now);
            e->AuxiliaryGateUs = now + kAuxiliaryGapUs;
            e->DiscoveryCursor = (i + 1) % DASKO_ENDPOINT_DISCOVERIES_MAX;
            sent = true;
        }
    }
    if (!e->DispatchingDiscoveries)
        daskoEndpointDiscoveryDispatch(e, now, false);
    return sent;
}

bool daskoEndpointPunchSend(daskoendpoint *e, uint64_t now, bool allowed)
{
    if (!isOpen(e))
        return false;
    bool attempted = false, sent = false;
    uint32_t start = e->PunchCursor;
    for (uint32_t k = 0; k < DASKO_ENDPOINT_PUNCHES_MAX; k++) {
        uint32_t i = (start + k) % DASKO_ENDPOINT_PUNCHES_MAX;
        PunchSlot &s = e->Punches[i];
        if (!pending(s))
            continue;
        uint8_t datagram[kDatagram];
        size_t n;
        daskoaddress target;
        uint32_t index;
        uint64_t next;
        daskoresult r = tuzRudpPunchNext(&s.Job, now, datagram, sizeof datagram, &n, &target, &index, &next);
        sync(s, now);
        if (r != DASKO_OK || attempted || !allowed || now < e->AuxiliaryGateUs)
            continue;
        attempted = true;
        Sent outcome = sendAuxiliary(e, &s.Candidates[index], datagram, n, now);
        if (outcome == Sent::Gone)
            break;
        if (outcome == Sent::Backpressure) {
            e->Info.PunchBackpressure++;
        } else if (outcome == Sent::Failed) {
            keepError(s.Error);
            tuzRudpPunchReject(&s.Job, index, now);
        } else {
            tuzRudpPunchSent(&s.Job, index, now);
            e->AuxiliaryGateUs = now + kAuxiliaryGapUs;
            e->PunchCursor = (i + 1) % DASKO_ENDPOINT_PUNCHES_MAX;
            sent = true;
        }
        sync(s, now);
    }
    if (!e->DispatchingPunches)
        daskoEndpointPunchDispatch(e, now, false);
    return sent;
}

void daskoEndpointDiscoveryInput(daskoendpoint *e, const daskoaddress &source, const uint8_t *data, size_t size,
                                 uint64_t now)
{
    for (DiscoverySlot &s : e->Discoveries) {
        if (!pending(s))
            continue;
        tuzRudpDiscoveryInput(&s.Job, &source, data, size, now);
        sync(s, now);
    }
}

void daskoEndpointDiscoveryDispatch(daskoendpoint *e, uint64_t now, bool forced)
{
    dispatch(e, e->Discoveries, e->DispatchingDiscoveries, e->Info.DiscoverySucceeded, e->Info.DiscoveryFailed, now,
             forced);
}

void daskoEndpointPunchDispatch(daskoendpoint *e, uint64_t now, bool forced)
{
    dispatch(e, e->Punches, e->DispatchingPunches, e->Info.PunchCompleted, e->Info.PunchFailed, now, forced);
}

void daskoEndpointAuxiliaryClose(daskoendpoint *e, uint64_t now)
{
    daskoresult reason = e->CloseReason;
    for (DiscoverySlot &s : e->Discoveries) {
        if (!pending(s))
            continue;
        if (e->UdpClosing && !s.Error)
            s.Error = tuzErrorRef(e->UdpClosing);
        endDiscovery(s, reason, now);
    }
    for (PunchSlot &s : e->Punches) {
        if (!pending(s))
            continue;
        if (e->UdpClosing && !s.Error)
            s.Error = tuzErrorRef(e->UdpClosing);
        tuzRudpPunchCancel(&s.Job);
        daskopunchstate &st = s.Job.State;
        for (uint32_t i = 0; i < st.Count; i++)
            if (st.Candidates[i].Reason == DASKO_CANCELLED)
                st.Candidates[i].Reason = reason;
        st.Reason = reason;
        sync(s, now);
    }
    if (!e->DispatchingDiscoveries)
        daskoEndpointDiscoveryDispatch(e, now, true);
    if (!e->DispatchingPunches)
        daskoEndpointPunchDispatch(e, now, true);
}

} // namespace dasko::endpoint

using namespace dasko::endpoint;

daskoresult tuzRudpEndpointDiscover(daskoendpoint *endpoint, const xnetaddr *server, uint32_t timeoutMs,
                                    bool fingerprint, daskodiscoveryproc callback, void *context, uint64_t *id)
{
    if (!endpoint || !server || !callback || !id)
        return DASKO_ARGUMENT;
    daskoendpoint *e = endpoint;
    if (daskoresult r = ownerCheck(e); r != DASKO_OK)
        return r;
    daskoaddress target;
    uint16_t family;
    if (!daskoAddressFromNet(server, &target) || !localFamily(e, &family) || family != server->Family)
        return DASKO_ARGUMENT;
    if (e->DiscoveryIds == UINT64_MAX)
        return DASKO_LIMIT;
    DiscoverySlot *slot = freeSlot(e->Discoveries);
    if (!slot)
        return DASKO_BACKPRESSURE;
    uint64_t now = daskoEndpointClock(e);
    daskodiscovery job;
    if (daskoresult r = tuzRudpDiscoveryInit(&job, &target, now, timeoutMs, fingerprint); r != DASKO_OK)
        return r;
    // Input is matched by transaction ID: two pending jobs must not share one.
    for (const DiscoverySlot &s : e->Discoveries)
        if (pending(s) && memcmp(s.Job.Transaction, job.Transaction, sizeof job.Transaction) == 0) {
            tuzSecureZeroRaw(&job, sizeof job);
            return DASKO_IO_ERROR;
        }
    slot->Server = *server;
    install(e, *slot, job, callback, context, e->DiscoveryIds, e->Info.DiscoveryStarted, now, id);
    return DASKO_OK;
}

daskoresult tuzRudpEndpointDiscoveryCancel(daskoendpoint *endpoint, uint64_t id)
{
    if (!endpoint || id == 0)
        return DASKO_ARGUMENT;
    return cancelSlot(endpoint, endpoint->Discoveries, id, [](daskodiscovery &job, uint64_t now) {
        uint8_t datagram[kDatagram];
        size_t n;
        uint64_t next;
        tuzRudpDiscoveryNext(&job, now, datagram, sizeof datagram, &n, &next);
        return job.State.Reason == DASKO_OK && tuzRudpDiscoveryCancel(&job) == DASKO_CANCELLED;
    });
}

daskoresult tuzRudpEndpointPunch(daskoendpoint *endpoint, const xnetaddr *candidates, size_t count,
                                 uint32_t timeoutMs, daskopunchproc callback, void *context, uint64_t *id)
{
    if (!endpoint || !candidates || !callback || !id || count < 1 || count > DASKO_PUNCH_CANDIDATES_MAX)
        return DASKO_ARGUMENT;
    daskoendpoint *e = endpoint;
    if (daskoresult r = ownerCheck(e); r != DASKO_OK)
        return r;
    uint16_t family;
    if (!localFamily(e, &family))
        return DASKO_IO_ERROR;
    daskoaddress targets[DASKO_PUNCH_CANDIDATES_MAX];
    for (size_t i = 0; i < count; i++)
        if (candidates[i].Family != family || !daskoAddressFromNet(&candidates[i], &targets[i]))
            return DASKO_ARGUMENT;
    if (e->PunchIds == UINT64_MAX)
        return DASKO_LIMIT;
    PunchSlot *slot = freeSlot(e->Punches);
    if (!slot)
        return DASKO_BACKPRESSURE;
    uint64_t now = daskoEndpointClock(e);
    daskopunch job;
    if (daskoresult r = tuzRudpPunchInit(&job, targets, count, now, timeoutMs); r != DASKO_OK)
        return r;
    std::memcpy(slot->Candidates, candidates, count * sizeof *candidates);
    install(e, *slot, job, callback, context, e->PunchIds, e->Info.PunchStarted, now, id);
    return DASKO_OK;
}

daskoresult tuzRudpEndpointPunchCancel(daskoendpoint *endpoint, uint64_t id)
{
    if (!endpoint || id == 0)
        return DASKO_ARGUMENT;
    return cancelSlot(endpoint, endpoint->Punches, id, [](daskopunch &job, uint64_t now) {
        uint8_t datagram[kDatagram];
        size_t n;
        daskoaddress target;
        uint32_t index;
        uint64_t next;
        tuzRudpPunchNext(&job, now, datagram, sizeof datagram, &n, &target, &index, &next);
        return job.State.Reason == DASKO_OK && tuzRudpPunchCancel(&job) == DASKO_CANCELLED;
    });
}
