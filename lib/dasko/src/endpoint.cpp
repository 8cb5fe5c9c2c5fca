// The endpoint's handle, clock, counters and memory accounting: references,
// state, Info and the close request, the counted send, admission of one
// peer, peer creation and lookup, and the final close that ends with the
// Close callback. Bind lives in endpoint_bind.cpp, the receive dispatch in
// endpoint_dispatch.cpp, the per-peer service in endpoint_peer.cpp.
#include "endpoint_internal.h"
#include "wire_internal.h"

#include <tuz/memory.h>
#include <tuz/time.h>

#include <cstring>
#include <new>

namespace dasko::endpoint {

using wire::allZero;

namespace {

constexpr double kClockLimitSeconds = 18446744073709.55;

void freeEndpoint(daskoendpoint *e)
{
    if (e->Udp)
        tuzNetUdpDestroy(e->Udp);
    if (e->Retained)
        tuzErrorFree(e->Retained);
    if (e->UdpClosing)
        tuzErrorFree(e->UdpClosing);
    if (e->Async) {
        e->Async->~AsyncAdapter();
        tuzFree(e->Async);
    }
    size_t size = e->ObjectSize;
    e->~daskoendpoint();
    tuzSecureZeroRaw(e, size);
    tuzFree(e);
}

} // namespace

size_t objectSize(uint32_t maxPeers)
{
    return ((sizeof(daskoendpoint) + 7) & ~(size_t)7) + (size_t)maxPeers * sizeof(daskopeer *);
}

size_t asyncQuota(const daskoendpointconfig &config)
{
    return config.AsyncOperations ? config.AsyncBytes + sizeof(AsyncAdapter) : 0;
}

size_t peerObjectSize() { return sizeof(daskopeer); }

bool onOwner(const daskoendpoint *e)
{
    return e->State.load(std::memory_order_acquire) != DASKO_ENDPOINT_CLOSED && tuzNetWorkerIsCurrent(e->Worker);
}

bool isOpen(const daskoendpoint *e) { return e->State.load(std::memory_order_acquire) == DASKO_ENDPOINT_OPEN; }

bool memoryError()
{
    const xerror *err = tuzGetError();
    return err && tuzErrorIs(err, XERR_MEMORY);
}

void retainError(daskoendpoint *e)
{
    if (e->Retained)
        return;
    xerror *err = tuzTakeError();
    e->Retained = err ? err : tuzErrorCreate(XERR_IO, "dasko-endpoint", 0, "endpoint failure");
}

bool daskoAddressFromNet(const xnetaddr *in, daskoaddress *out)
{
    if (!in || (in->Family != 4 && in->Family != 6) || in->Port == 0)
        return false;
    const uint8_t *a = in->Address;
    if (allZero(a, 16))
        return false;
    if (in->Family == 4) {
        if (in->Scope != 0 || a[0] == 0 || a[0] > 223 || !allZero(a + 4, 12))
            return false;
    } else {
        if (a[0] == 0xff)
            return false;
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (memcmp(a, mapped, 12) == 0)
            return false;
        if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80 && in->Scope == 0)
            return false;
    }
    if (out) {
        memset(out, 0, sizeof *out);
        out->Family = (uint8_t)in->Family;
        out->Port = in->Port;
        out->Zone = in->Family == 6 ? in->Scope : 0;
        memcpy(out->Address, a, 16);
    }
    return true;
}

uint64_t daskoEndpointClock(daskoendpoint *e)
{
    double diff = tuzTimer() - e->ClockBase;
    if (diff >= 0 && diff < kClockLimitSeconds) {
        uint64_t now = (uint64_t)(diff * 1000000.0);
        if (now > e->ClockLast)
            e->ClockLast = now;
    }
    return e->ClockLast;
}

xnetresult daskoEndpointSendTo(daskoendpoint *e, const xnetaddr *to, const void *data, size_t size)
{
    xnetresult r = tuzNetUdpSendTo(e->Udp, to, data, size);
    if (r == XNET_RESULT_OK)
        e->Info.Sent++;
    else if (r != XNET_RESULT_AGAIN && isOpen(e)) {
        if (memoryError())
            e->Info.CapacityDropped++;
        else
            e->Info.IoErrors++;
    }
    return r;
}

bool daskoEndpointAdmit(daskoendpoint *e, uint32_t *slot)
{
    const daskoendpointconfig &c = e->Config;
    if (e->Peers >= c.MaxPeers || e->HalfOpen >= c.MaxHalfOpen)
        return false;
    if (c.MemoryLimit - e->Reserved.load(std::memory_order_acquire) < e->PeerReservation)
        return false;
    for (uint32_t i = 0; i < c.MaxPeers; i++)
        if (!e->Table[i]) {
            *slot = i;
            e->Reserved.fetch_add(e->PeerReservation, std::memory_order_acq_rel);
            return true;
        }
    return false;
}

void daskoEndpointRelease(daskoendpoint *e, size_t bytes) { e->Reserved.fetch_sub(bytes, std::memory_order_acq_rel); }

daskopeer *daskoEndpointAddPeer(daskoendpoint *e, uint32_t slot, const xnetaddr *remote, daskohandshake *handshake,
                                uint64_t now)
{
    void *memory = tuzCalloc(1, sizeof(daskopeer));
    if (!memory)
        return nullptr;
    auto *p = new (memory) daskopeer();
    p->References.store(1, std::memory_order_relaxed);
    p->State.store(DASKO_PEER_NEGOTIATING, std::memory_order_release);
    p->Endpoint = tuzRudpEndpointRef(e);
    p->Address = *remote;
    p->Handshake = handshake;
    tuzRudpHandshakeInfo(handshake, &p->Info);
    p->Slot = slot;
    p->Reservation = e->PeerReservation;
    p->HandshakeDueUs = now;
    p->PollUs = kNever;
    p->CloseReason = DASKO_OK;
    e->Table[slot] = p;
    e->Peers++;
    e->HalfOpen++;
    return p;
}

daskopeer *daskoEndpointFindPeer(daskoendpoint *e, const uint8_t *connectionId)
{
    for (uint32_t i = 0; i < e->Config.MaxPeers; i++) {
        daskopeer *p = e->Table[i];
        if (p && memcmp(p->Info.LocalId, connectionId, kId) == 0)
            return p;
    }
    return nullptr;
}

void daskoEndpointFail(daskoendpoint *e)
{
    retainError(e);
    tuzRudpEndpointClose(e);
}

void daskoEndpointFinish(daskoendpoint *e, const xerror *error)
{
    if (e->Finished || !e->Closing || e->TimerId != 0 || e->DispatchingDiscoveries || e->DispatchingPunches ||
        !daskoAsyncIdle(e))
        return;
    for (const AuxiliarySlot &s : e->Discoveries)
        if (s.InUse)
            return;
    for (const AuxiliarySlot &s : e->Punches)
        if (s.InUse)
            return;
    e->Finished = true;
    if (e->Config.ConnectivityChecks)
        daskoCheckEnd(e, DASKO_CANCELLED);
    tuzSecureZeroRaw(e->StaticPrivate, sizeof e->StaticPrivate);
    tuzSecureZeroRaw(e->CookieSecret, sizeof e->CookieSecret);
    if (!tuzNetUdpLocal(e->Udp, &e->Info.Local))
        tuzClearError();
    e->State.store(DASKO_ENDPOINT_CLOSED, std::memory_order_release);
    const xerror *cause = error          ? error
                          : e->Retained   ? e->Retained
                          : e->UdpClosing ? e->UdpClosing
                                          : tuzNetUdpError(e->Udp);
    if (e->Events.Close)
        e->Events.Close(e, e->CloseReason, cause, e->Context);
    tuzRudpEndpointDestroy(e);
}

} // namespace dasko::endpoint

using namespace dasko::endpoint;

void tuzRudpEndpointConfigInit(daskoendpointconfig *config)
{
    if (!config)
        return;
    memset(config, 0, sizeof *config);
    tuzRudpSessionConfigInit(&config->Session);
    config->Session.DiscoverMtu = true;
    config->MemoryLimit = 16u << 20;
    config->MaxPeers = 64;
    config->MaxHalfOpen = 16;
    config->HandshakesPerSecond = 128;
    config->AddressHandshakesPerSecond = 8;
}

daskoendpoint *tuzRudpEndpointRef(daskoendpoint *endpoint)
{
    if (endpoint)
        endpoint->References.fetch_add(1, std::memory_order_relaxed);
    return endpoint;
}

void tuzRudpEndpointDestroy(daskoendpoint *endpoint)
{
    if (endpoint && endpoint->References.fetch_sub(1, std::memory_order_acq_rel) == 1)
        freeEndpoint(endpoint);
}

daskoendpointstate tuzRudpEndpointState(const daskoendpoint *endpoint)
{
    return endpoint ? (daskoendpointstate)endpoint->State.load(std::memory_order_acquire) : DASKO_ENDPOINT_CLOSED;
}

daskoresult tuzRudpEndpointInfo(const daskoendpoint *endpoint, daskoendpointinfo *info)
{
    if (!endpoint || !info)
        return DASKO_ARGUMENT;
    bool closed = endpoint->State.load(std::memory_order_acquire) == DASKO_ENDPOINT_CLOSED;
    if (!closed && !tuzNetWorkerIsCurrent(endpoint->Worker))
        return DASKO_ARGUMENT;
    daskoendpointinfo out = endpoint->Info;
    if (!closed && !tuzNetUdpLocal(endpoint->Udp, &out.Local))
        return DASKO_IO_ERROR;
    memcpy(out.Public, endpoint->LocalPublic, sizeof out.Public);
    memcpy(out.Scope, endpoint->Scope, sizeof out.Scope);
    out.Peers = endpoint->Peers;
    out.HalfOpen = endpoint->HalfOpen;
    out.ReservedBytes = (size_t)endpoint->Reserved.load(std::memory_order_acquire);
    out.MemoryLimit = endpoint->Config.MemoryLimit;
    out.Discoveries = 0;
    for (const AuxiliarySlot &s : endpoint->Discoveries)
        out.Discoveries += s.InUse;
    out.Punches = 0;
    for (const AuxiliarySlot &s : endpoint->Punches)
        out.Punches += s.InUse;
    *info = out;
    return DASKO_OK;
}

daskoresult tuzRudpEndpointClose(daskoendpoint *endpoint)
{
    if (!endpoint)
        return DASKO_ARGUMENT;
    uint32_t state = endpoint->State.load(std::memory_order_acquire);
    while (state == DASKO_ENDPOINT_OPENING || state == DASKO_ENDPOINT_OPEN) {
        if (endpoint->State.compare_exchange_weak(state, DASKO_ENDPOINT_CLOSING, std::memory_order_acq_rel))
            break;
    }
    if (state != DASKO_ENDPOINT_CLOSED) {
        daskoAsyncStop(endpoint);
        if (!tuzNetUdpAbort(endpoint->Udp))
            tuzClearError();
    }
    return DASKO_OK;
}
