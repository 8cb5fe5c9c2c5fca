// Bind and the socket's life: the configuration rules, the one allocation
// sized by MaxPeers, the keys and secrets, the UDP configuration the
// endpoint needs, and the UDP Open, Error and Close events that move the
// endpoint from OPENING to OPEN and, on close, close every peer before the
// final close.
#include "crypto_internal.h"
#include "endpoint_internal.h"
#include "wire_internal.h"

#include <tuz/memory.h>
#include <tuz/time.h>

#include <cstring>
#include <new>

namespace dasko::endpoint {

using wire::allZero;

namespace {

constexpr uint32_t kHandshakesMax = 65536;
constexpr size_t kMemoryLimitMax = (size_t)1 << 30;
constexpr uint32_t kConnectivityTimeoutMaxMs = 10000;
constexpr uint32_t kAsyncOperationsMax = 64;
constexpr size_t kAsyncBytesMax = 16u << 20;

bool sessionSize(const daskoendpointconfig &c, size_t *size)
{
    daskosessionconfig s = c.Session;
    s.Peer = s.Local;
    return tuzRudpSessionAllocationSize(&s, size) == DASKO_OK;
}

bool peerReservation(const daskoendpointconfig &c, size_t *bytes)
{
    size_t session;
    if (!sessionSize(c, &session))
        return false;
    *bytes = tuzRudpHandshakeAllocationSize() + session - tuzRudpCipherAllocationSize() + peerObjectSize();
    return true;
}

bool validConfig(const daskoendpointconfig &c)
{
    if (!c.StaticPrivate || allZero(c.StaticPrivate, kKey))
        return false;
    if ((c.Scope && allZero(c.Scope, kId)) || (c.PeerPublic && allZero(c.PeerPublic, kKey)))
        return false;
    if (c.Listen && !c.PeerPublic && !c.Trust)
        return false;
    if (c.MaxPeers < 1 || c.MaxPeers > DASKO_ENDPOINT_PEERS_MAX)
        return false;
    if (c.ConnectivityChecks && (!c.PeerPublic || !c.ApplicationContext))
        return false;
    if (c.ConnectivityTimeoutMs > kConnectivityTimeoutMaxMs)
        return false;
    if (c.MaxHalfOpen < 1 || c.MaxHalfOpen > c.MaxPeers)
        return false;
    if (c.HandshakesPerSecond < 1 || c.HandshakesPerSecond > kHandshakesMax)
        return false;
    if (c.AddressHandshakesPerSecond < 1 || c.AddressHandshakesPerSecond > c.HandshakesPerSecond)
        return false;
    if (c.MemoryLimit > kMemoryLimitMax)
        return false;
    if (c.HandshakeTimeoutUs != 0 &&
        (c.HandshakeTimeoutUs < DASKO_HANDSHAKE_MIN_TIMEOUT_US || c.HandshakeTimeoutUs > DASKO_HANDSHAKE_MAX_TIMEOUT_US))
        return false;
    size_t reservation;
    if (!peerReservation(c, &reservation))
        return false;
    if (c.AsyncOperations == 0 ? c.AsyncBytes != 0
                               : c.AsyncOperations > kAsyncOperationsMax || c.AsyncBytes < sizeof(AsyncNode) ||
                                     c.AsyncBytes > kAsyncBytesMax)
        return false;
    size_t floor = objectSize(c.MaxPeers) + asyncQuota(c);
    return c.MemoryLimit >= floor && c.MemoryLimit - floor >= reservation;
}

void udpConfig(const daskoendpointconfig &c, xnetudpconfig *u)
{
    tuzNetUdpConfigInit(u);
    u->ReceiveSize = DASKO_PACKET_MAX;
    u->ReceiveBatch = 8;
    u->ReceiveQueueLimit = 0;
    u->ReceiveQueueByteLimit = 0;
    u->Truncation = XNET_UDP_TRUNCATE_DROP;
    u->SendHighWater = 49152;
    u->SendLowWater = 16384;
    u->SendLimit = 65536;
    u->SendPacketLimit = 64;
    u->ReceiveBuffer = 262144;
    u->SendBuffer = 262144;
    u->IPv6Only = true;
    if (c.Session.DiscoverMtu)
        u->PathMtu = XNET_PMTU_PROBE;
}

// Bind's keys, scope, cookie secret and check state.
bool secrets(daskoendpoint *e, const daskoendpointconfig &c)
{
    crypto::Primitives &prim = crypto::primitives();
    memcpy(e->StaticPrivate, c.StaticPrivate, kKey);
    if (c.Scope)
        memcpy(e->Scope, c.Scope, kId);
    else if (!prim.random(e->Scope, kId))
        return false;
    if (allZero(e->Scope, kId))
        return false;
    if (!prim.random(e->CookieSecret, sizeof e->CookieSecret) || allZero(e->CookieSecret, sizeof e->CookieSecret))
        return false;
    if (!prim.x25519Public(e->StaticPrivate, e->LocalPublic))
        return false;
    if (c.PeerPublic) {
        memcpy(e->Pin, c.PeerPublic, kKey);
        e->HasPin = true;
    }
    if (c.ApplicationContext) {
        memcpy(e->ApplicationContext, c.ApplicationContext, DASKO_CONTEXT_SIZE);
        e->HasContext = true;
    }
    if (c.ConnectivityChecks) {
        if (!daskoCheckKey(e))
            return false;
        uint32_t ms = c.ConnectivityTimeoutMs ? c.ConnectivityTimeoutMs : kConnectivityTimeoutMaxMs;
        e->Checks.LifetimeUs = (uint64_t)ms * 1000;
        e->Checks.NextDueUs = kNever;
    }
    return true;
}

void dropBoth(daskoendpoint *e)
{
    tuzRudpEndpointDestroy(e);
    tuzRudpEndpointDestroy(e);
}

} // namespace

void daskoEndpointUdpOpen(xnetudp *, ptr data)
{
    auto *e = static_cast<daskoendpoint *>(data);
    uint32_t expected = DASKO_ENDPOINT_OPENING;
    if (!e->State.compare_exchange_strong(expected, DASKO_ENDPOINT_OPEN, std::memory_order_acq_rel)) {
        if (!tuzNetUdpAbort(e->Udp))
            tuzClearError();
        return;
    }
    if (!tuzNetUdpLocal(e->Udp, &e->Info.Local))
        tuzClearError();
    if (e->Config.ConnectivityChecks) {
        e->Checks.Active = true;
        e->Checks.Reason = DASKO_OK;
        if (daskoEndpointClock(e) >= e->Checks.LifetimeUs) {
            daskoCheckEnd(e, DASKO_TIMEOUT);
        } else {
            e->Checks.NextDueUs = e->Checks.LifetimeUs;
        }
    }
    if (e->Events.Open)
        e->Events.Open(e, e->Context);
    daskoEndpointSchedule(e);
}

void daskoEndpointUdpError(xnetudp *, const xerror *, ptr data) { static_cast<daskoendpoint *>(data)->Info.IoErrors++; }

void daskoEndpointUdpClose(xnetudp *, xnetresult result, const xerror *error, ptr data)
{
    auto *e = static_cast<daskoendpoint *>(data);
    uint32_t previous = e->State.exchange(DASKO_ENDPOINT_CLOSING, std::memory_order_acq_rel);
    if (e->Retained)
        e->CloseReason = tuzErrorIs(e->Retained, XERR_MEMORY) ? DASKO_NO_MEMORY : DASKO_IO_ERROR;
    else if (previous == DASKO_ENDPOINT_CLOSING)
        e->CloseReason = DASKO_CANCELLED;
    else if (result == XNET_RESULT_ERROR)
        e->CloseReason = DASKO_IO_ERROR;
    else
        e->CloseReason = DASKO_CLOSED;
    if (error)
        e->UdpClosing = tuzErrorRef(error);
    daskoAsyncStop(e);
    // The callbacks below may drop the application's last reference.
    tuzRudpEndpointRef(e);
    for (uint32_t i = 0; i < e->Config.MaxPeers; i++)
        if (e->Table[i])
            daskoPeerClose(e->Table[i], e->CloseReason);
    e->Closing = true;
    daskoEndpointAuxiliaryClose(e, daskoEndpointClock(e));
    if (e->TimerId && !tuzNetEngineTimerCancelCurrent(e->Engine, e->TimerId))
        tuzClearError();
    daskoAsyncPump(e);
    daskoEndpointFinish(e, e->UdpClosing);
    tuzRudpEndpointDestroy(e);
}

} // namespace dasko::endpoint

using namespace dasko::endpoint;

daskoresult tuzRudpEndpointBind(xnetworker *worker, const xnetaddr *local, const daskoendpointconfig *config,
                                const daskoendpointevents *events, void *context, daskoendpoint **endpoint)
{
    if (!config || !worker || !tuzNetWorkerIsCurrent(worker) || !local || !endpoint ||
        (local->Family != 4 && local->Family != 6))
        return DASKO_ARGUMENT;
    const daskoendpointconfig &c = *config;
    if (!validConfig(c))
        return DASKO_ARGUMENT;
    size_t size = objectSize(c.MaxPeers);
    void *memory = tuzCalloc(1, size);
    if (!memory)
        return DASKO_NO_MEMORY;
    auto *e = new (memory) daskoendpoint();
    e->ObjectSize = size;
    e->References.store(2, std::memory_order_relaxed);
    e->State.store(DASKO_ENDPOINT_OPENING, std::memory_order_relaxed);
    e->Reserved.store(size + asyncQuota(c), std::memory_order_relaxed);
    e->Table = reinterpret_cast<daskopeer **>(static_cast<uint8_t *>(memory) + ((sizeof(daskoendpoint) + 7) & ~(size_t)7));
    e->Worker = worker;
    e->Engine = tuzNetWorkerEngine(worker);
    e->Config = c;
    if (events)
        e->Events = *events;
    e->Context = context;
    peerReservation(c, &e->PeerReservation);
    e->ClockBase = tuzTimer();
    e->GlobalSecond = kNever;
    e->AuxiliaryGateUs = 0;
    e->CloseReason = DASKO_OK;
    e->Checks.Reason = DASKO_OK;

    if (c.AsyncOperations > 0) {
        void *a = tuzCalloc(1, sizeof(AsyncAdapter));
        if (!a) {
            dropBoth(e);
            return DASKO_NO_MEMORY;
        }
        e->Async = new (a) AsyncAdapter();
        e->Async->Counters.Limit = c.AsyncOperations;
        e->Async->Counters.ByteLimit = c.AsyncBytes;
    }
    if (!secrets(e, c)) {
        dropBoth(e);
        return DASKO_IO_ERROR;
    }
    // The copied record points at the endpoint's own copies only.
    e->Config.StaticPrivate = nullptr;
    e->Config.Scope = e->Scope;
    e->Config.PeerPublic = e->HasPin ? e->Pin : nullptr;
    e->Config.ApplicationContext = e->HasContext ? e->ApplicationContext : nullptr;

    xnetudpconfig u;
    udpConfig(c, &u);
    static const xnetudpevents udpEvents = {
        .Open = daskoEndpointUdpOpen,
        .Receive = daskoEndpointReceive,
        .DatagramError = nullptr,
        .Error = daskoEndpointUdpError,
        .HighWater = nullptr,
        .LowWater = nullptr,
        .Drain = nullptr,
        .Close = daskoEndpointUdpClose,
    };
    e->Udp = tuzNetUdpBind(e->Engine, local, tuzNetWorkerIndex(worker), &u, &udpEvents, e);
    if (!e->Udp) {
        daskoresult r = memoryError() ? DASKO_NO_MEMORY : DASKO_IO_ERROR;
        dropBoth(e);
        return r;
    }
    *endpoint = e;
    return DASKO_OK;
}
