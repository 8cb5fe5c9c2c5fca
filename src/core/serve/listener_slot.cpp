/* Listener slots: what stands between a server's open endpoints and the
 * generation that serves them. Endpoints are opened into a slot that does
 * not accept yet; activation opens every server's slot together, and a
 * reload that keeps an endpoint hands the slot to the new owner and
 * generation without closing the socket. */
#include "core/serve/connections.h"
#include "core/serve/generation.h"
#include "core/serve/listener_slot.h"
#include "core/serve/protocol_server.h"
#include "core/serve/tls_identity.h"
#include "core/serve/topology.h"

#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/time.h>
#include <tuz/tls_stream.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Keeps a server's open sockets and the generation serving them in step while reloads, accepts and
// closes run on different threads. Begin reserves an index and takes one generation reference for
// it, Attach stores the endpoint, and Activate lets AcceptLease hand out the owner and generation.
// Handover swaps owner and generation in place, moving one reference per endpoint. Abort and
// EndpointClosed give a reference back, while Detach and CloseIfEmpty end the owner's side. State
// changes happen under the slot's mutex, and whichever call leaves the slot neither alive, held
// nor with endpoints frees it.
uint32_t bit(uint32_t index) { return 1u << (index % 32); }

// Holds the mutex to the end of the enclosing block, early returns included. Functions that may
// free the slot close that block first, because this destructor still touches the mutex inside it.
struct SlotLock {
    nuvolistenerslot *Slot;
    explicit SlotLock(nuvolistenerslot *slot) : Slot(slot) { tuzMutexLock(&Slot->Mutex); }
    ~SlotLock() { tuzMutexUnlock(&Slot->Mutex); }
    SlotLock(const SlotLock &) = delete;
    SlotLock &operator=(const SlotLock &) = delete;
};

// Call only with the mutex released and after finished() was true under it.
void destroySlot(nuvolistenerslot *slot)
{
    // A set still installed here was not taken away by a handover, so the slot frees it.
    nuvoTlsIdentitySetListFree(static_cast<nuvotlsidentityset *>(slot->Refreshed));
    tuzMutexUnit(&slot->Mutex);
    tuzFree(slot);
}

// The runtime's system code of a failed accept for too many open descriptors.
constexpr int32_t kTooManyDescriptors = 10024;

// An atomic view of a plain field, so that nuvoListenerSlotAccepted can look at it without the
// mutex.
std::atomic_ref<uint32_t> starved(nuvolistenerslot *slot) { return std::atomic_ref<uint32_t>(slot->Starved); }

// Under the slot's mutex: a line about the server that owns the slot.
void tell(const nuvolistenerslot *slot, const char *what)
{
    // Detach clears Owner, so a late message may find none and prints "?" for the name.
    auto *owner = static_cast<const nuvoprotocolserver *>(slot->Owner);
    const char *name = owner && owner->Server && owner->Server->Name ? owner->Server->Name : "?";
    printf("[nuvo] server '%s' %s\n", name, what);
}

// Under the slot's mutex: nothing reaches the slot any more.
bool finished(const nuvolistenerslot *s) { return !s->Alive && s->EndpointCount == 0 && s->Holds == 0; }

// A closed endpoint leaves its bit in PreparedMask, an aborted one does not. With indices 0 and 1
// begun both masks are 3; closing 1 makes them 1 and 3, so the slot is no longer intact, while
// aborting 1 makes both 1.
bool intact(const nuvolistenerslot *s) { return s->EndpointCount != 0 && s->PreparedMask == s->BegunMask; }

// Alive, open, owned by this object, with a generation, and intact.
bool ready(const nuvolistenerslot *s, void *owner)
{
    return s->Alive && !s->Closing && s->Owner == owner && s->Generation && intact(s);
}

}  // namespace

extern "C" {

// Takes no reference on the generation: Begin does that per endpoint. The zeroed memory means no
// endpoints and not accepting. Returns null if memory or the mutex cannot be had.
nuvolistenerslot *nuvoListenerSlotCreate(void *owner, nuvogeneration *generation, void *context)
{
    auto *slot = static_cast<nuvolistenerslot *>(tuzCalloc(1, sizeof(nuvolistenerslot)));
    if (!slot)
        return nullptr;
    if (!tuzMutexInit(&slot->Mutex)) {
        tuzFree(slot);
        return nullptr;
    }
    slot->Owner = owner;
    slot->Generation = generation;
    slot->Context = context;
    slot->Alive = 1;
    slot->Holds = 1;
    // Callbacks get the address of one of these entries, so they must not move while the slot
    // exists.
    for (uint32_t i = 0; i < NUVO_ENDPOINT_COUNT; ++i)
        slot->Refs[i] = nuvoslotendpoint{slot, i};
    return slot;
}

void nuvoListenerSlotRetain(nuvolistenerslot *slot)
{
    if (!slot)
        return;
    SlotLock lock(slot);
    ++slot->Holds;
}

void nuvoListenerSlotRelease(nuvolistenerslot *slot)
{
    if (!slot)
        return;
    bool destroy;
    {
        SlotLock lock(slot);
        // Dropping the last hold frees nothing while the slot is alive or has endpoints; the call
        // that ends the last of those does it then.
        --slot->Holds;
        destroy = finished(slot);
    }
    if (destroy)
        destroySlot(slot);
}

nuvoslotendpoint *nuvoListenerSlotEndpoint(nuvolistenerslot *slot, uint32_t index)
{
    return slot && index < NUVO_ENDPOINT_COUNT ? &slot->Refs[index] : nullptr;
}

// Reserves the index before its endpoint exists. A true result must be answered by one Abort or
// one EndpointClosed, or the count and the generation reference stay.
bool nuvoListenerSlotBegin(nuvolistenerslot *slot, uint32_t index)
{
    if (!slot || index >= NUVO_ENDPOINT_COUNT)
        return false;
    SlotLock lock(slot);
    // The retain stands last, so a refusal for another reason leaves no reference to give back.
    if (!slot->Alive || slot->Closing || (slot->BegunMask & bit(index)) || !slot->Generation ||
        !nuvoGenerationRetain(slot->Generation))
        return false;
    ++slot->EndpointCount;
    slot->BegunMask |= bit(index);
    slot->PreparedMask |= bit(index);
    return true;
}

// Fails for an index that was not begun or has closed meanwhile. The pointer is stored as given;
// no reference is taken here.
bool nuvoListenerSlotAttach(nuvolistenerslot *slot, uint32_t index, void *endpoint)
{
    if (!slot || index >= NUVO_ENDPOINT_COUNT)
        return false;
    SlotLock lock(slot);
    if (!(slot->BegunMask & bit(index)))
        return false;
    slot->Endpoints[index] = endpoint;
    return true;
}

// Undoes a Begin whose endpoint was not opened. Both masks lose the bit, so the remaining
// endpoints can still be activated. It does not free the slot, so the caller needs a hold.
void nuvoListenerSlotAbort(nuvolistenerslot *slot, uint32_t index)
{
    if (!slot)
        return;
    nuvogeneration *release = nullptr;
    {
        SlotLock lock(slot);
        if (!(slot->BegunMask & bit(index)))
            return;
        slot->BegunMask &= ~bit(index);
        slot->PreparedMask &= ~bit(index);
        if (index < NUVO_ENDPOINT_COUNT)
            slot->Endpoints[index] = nullptr;
        --slot->EndpointCount;
        release = slot->Generation;
    }
    // Released after the mutex is let go, so whatever the release sets off does not run under it.
    nuvoGenerationRelease(release);
}

void nuvoListenerSlotEndpointClosed(nuvolistenerslot *slot, uint32_t index)
{
    if (!slot)
        return;
    nuvogeneration *release = nullptr;
    bool destroy = false;
    {
        SlotLock lock(slot);
        // A second report for the same index stops here, so the count and the reference drop once.
        if (!(slot->BegunMask & bit(index)))
            return;
        slot->BegunMask &= ~bit(index);
        if (index < NUVO_ENDPOINT_COUNT)
            slot->Endpoints[index] = nullptr;
        --slot->EndpointCount;
        // After a handover this is the new generation, which is right: the handover took one
        // reference on it per endpoint.
        release = slot->Generation;
        // With the last endpoint gone the slot can't be activated again. It stays alive for its
        // owner until Detach or CloseIfEmpty, so it is freed here only if one of them, and the
        // last release, came earlier.
        if (slot->EndpointCount == 0) {
            slot->Accepting = 0;
            slot->Closing = 1;
            slot->Context = nullptr;
            destroy = finished(slot);
        }
    }
    if (destroy)
        destroySlot(slot);
    nuvoGenerationRelease(release);
}

// Ends the owner's side and returns referenced endpoints for the caller to close. It fails for a
// former owner, and the output is then empty.
bool nuvoListenerSlotDetach(nuvolistenerslot *slot, void *owner, nuvoslotendpoints *endpoints)
{
    if (endpoints)
        *endpoints = nuvoslotendpoints{};
    if (!slot)
        return false;
    bool destroy;
    {
        SlotLock lock(slot);
        if (!slot->Alive || slot->Owner != owner)
            return false;
        auto *udp = static_cast<xnetudp *>(slot->Endpoints[NUVO_ENDPOINT_UDP]);
        if (endpoints) {
            for (uint32_t i = 0; i < NUVO_ENDPOINT_COUNT; ++i) {
                // TCP sits at index 0 and at 3 to 31, at most 30 listeners, which is the size of
                // the Tcp array.
                bool tcp = i == NUVO_ENDPOINT_TCP || i >= NUVO_ENDPOINT_TCP_MORE;
                if (auto *l = static_cast<xnetlistener *>(slot->Endpoints[i]); tcp && l)
                    if (xnetlistener *ref = tuzNetListenerRef(l))
                        endpoints->Tcp[endpoints->TcpCount++] = ref;
            }
            auto *tls = static_cast<xtlslistener *>(slot->Endpoints[NUVO_ENDPOINT_TLS]);
            endpoints->Tls = tls ? tuzTlsListenerRef(tls) : nullptr;
            endpoints->Udp = udp ? tuzNetUdpRef(udp) : nullptr;
        }
        // Only the pointers go. Count, begun bits and generation references wait for the close
        // callbacks, which report through EndpointClosed.
        for (void *&e : slot->Endpoints)
            e = nullptr;
        slot->Accepting = 0;
        slot->Closing = 1;
        slot->Alive = 0;
        slot->Owner = nullptr;
        slot->Context = nullptr;
        destroy = finished(slot);
    }
    if (destroy)
        destroySlot(slot);
    return true;
}

// For a slot without endpoints no close callback will come, so its life is ended here. One with
// endpoints is left untouched.
void nuvoListenerSlotCloseIfEmpty(nuvolistenerslot *slot)
{
    if (!slot)
        return;
    bool destroy;
    {
        SlotLock lock(slot);
        if (!slot->Alive || slot->EndpointCount != 0)
            return;
        slot->Closing = 1;
        slot->Alive = 0;
        slot->Owner = nullptr;
        slot->Context = nullptr;
        destroy = finished(slot);
    }
    if (destroy)
        destroySlot(slot);
}

// Moves a live, accepting slot to a new owner. On false nothing has changed.
bool nuvoListenerSlotHandover(nuvolistenerslot *slot, void *from, void *to, nuvogeneration *generation,
                              void *context)
{
    if (!slot || !generation)
        return false;
    nuvogeneration *old;
    uint32_t count;
    nuvotlsidentityset *refreshed;
    {
        SlotLock lock(slot);
        if (!slot->Accepting || !ready(slot, from))
            return false;
        count = slot->EndpointCount;
        // Each endpoint gives back one reference when it closes, so the new generation needs as
        // many. If the third of three retains fails, the two already taken are undone.
        for (uint32_t i = 0; i < count; ++i) {
            if (!nuvoGenerationRetain(generation)) {
                for (uint32_t j = 0; j < i; ++j)
                    nuvoGenerationRelease(generation);
                return false;
            }
        }
        // Owner, generation and context change under one lock, so an accept sees the old owner
        // with the old generation or the new with the new, not a mixture.
        old = slot->Generation;
        slot->Owner = to;
        slot->Generation = generation;
        slot->Context = context;
        // Sets a refresh installed for the former owner: no selection can
        // reach them once the context changed under this lock.
        refreshed = static_cast<nuvotlsidentityset *>(slot->Refreshed);
        slot->Refreshed = nullptr;
    }
    nuvoTlsIdentitySetListFree(refreshed);
    for (uint32_t i = 0; i < count; ++i)
        nuvoGenerationRelease(old);
    return true;
}

// On success the caller owes the generation a release, a connection count and a lease. The
// topology lock is taken before the slot's, as the lock order demands. A cookie of 7 is refused
// once generation 8 owns the slot.
bool nuvoListenerSlotAcceptLease(nuvolistenerslot *slot, uint64_t cookie, void **owner, nuvogeneration **generation)
{
    if (!slot || !nuvoTopologyReadLock())
        return false;
    bool ok = false;
    {
        SlotLock lock(slot);
        nuvogeneration *g = slot->Generation;
        if (slot->Alive && !slot->Closing && slot->Accepting && slot->Owner && g && (cookie == 0 || g->Number == cookie) &&
            g->Admission.load() == NUVO_ADMISSION_ACTIVE && nuvoGenerationRetain(g)) {
            // Counted only after the retain succeeded, so a refusal leaves both counts as they
            // were.
            g->Connections.fetch_add(1);
            g->Leases.fetch_add(1);
            if (owner)
                *owner = slot->Owner;
            if (generation)
                *generation = g;
            ok = true;
        }
    }
    nuvoTopologyReadUnlock();
    return ok;
}

// The same test as Activate without the change. The lock is dropped on return, so the answer holds
// only while nothing else alters the slot.
bool nuvoListenerSlotPrecheck(nuvolistenerslot *slot, void *owner)
{
    if (!slot)
        return false;
    SlotLock lock(slot);
    return !slot->Accepting && ready(slot, owner);
}

bool nuvoListenerSlotActivate(nuvolistenerslot *slot, void *owner)
{
    if (!slot)
        return false;
    SlotLock lock(slot);
    // Activating a slot that already accepts fails too.
    if (slot->Accepting || !ready(slot, owner))
        return false;
    slot->Accepting = 1;
    return true;
}

// Stops new leases but leaves the endpoints open, so Activate can turn the slot on again. Another
// owner's call has no effect.
void nuvoListenerSlotDeactivate(nuvolistenerslot *slot, void *owner)
{
    if (!slot)
        return;
    SlotLock lock(slot);
    if (slot->Alive && !slot->Closing && slot->Owner == owner)
        slot->Accepting = 0;
}

bool nuvoListenerSlotAcceptingIntact(nuvolistenerslot *slot, void *owner)
{
    if (!slot)
        return false;
    SlotLock lock(slot);
    return slot->Accepting && ready(slot, owner);
}

void nuvoListenerSlotAcceptFailed(nuvolistenerslot *slot, const xerror *error)
{
    // Scaled before the cast, so fractions of a second survive: 12.5 becomes 12500.
    nuvoListenerSlotAcceptFailedAt(slot, error, int64_t(tuzTimer() * 1000));
}

void nuvoListenerSlotAcceptFailedAt(nuvolistenerslot *slot, const xerror *error, int64_t nowMs)
{
    if (!slot || !error || tuzErrorCode(error) != XNET_ERROR_LISTENER_ACCEPT ||
        tuzErrorSystemCode(error) != kTooManyDescriptors)
        return;
    // The change and its line under one lock: an accept that raced the
    // failure on another worker tells its recovery after this line, not before.
    SlotLock lock(slot);
    // Only the first failure of an episode gets past this; later ones find the flag set.
    if (starved(slot).exchange(1) != 0)
        return;
    // A process at its limit under load starts episodes as often as it
    // frees a descriptor: the log gets one pair a minute at most.
    slot->StarvedMuted = slot->StarvedTold && nowMs - slot->StarvedToldMs < NUVO_STARVED_TELL_MS;
    // With a line told at 100000 ms, an episode at 130000 is counted and muted; one at 170000 is
    // told and mentions 1 more.
    if (slot->StarvedMuted) {
        ++slot->StarvedUntold;
        return;
    }
    char line[192] = "has no file descriptors left: connections are refused until descriptors free up";
    if (slot->StarvedUntold) {
        size_t at = strlen(line);
        snprintf(line + at, sizeof line - at, " (%u more episodes since the last line)", slot->StarvedUntold);
    }
    tell(slot, line);
    // Without this flag a zero StarvedToldMs would pass for a line told at time 0 and mute an
    // early first episode.
    slot->StarvedTold = 1;
    slot->StarvedToldMs = nowMs;
    slot->StarvedUntold = 0;
}

void nuvoListenerSlotAccepted(nuvolistenerslot *slot)
{
    // The usual accept leaves here without taking the mutex.
    if (!slot || starved(slot).load(std::memory_order_relaxed) == 0)
        return;
    SlotLock lock(slot);
    // The exchange lets one of several racing workers end the episode. A muted episode also ends
    // silently, so no recovery line appears without its start.
    if (starved(slot).exchange(0) != 0 && !slot->StarvedMuted)
        tell(slot, "accepts connections again");
}

}  // extern "C"
