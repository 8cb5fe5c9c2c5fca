// The endpoint and peer objects and the operations the endpoint's sources
// share: the clock, the counted send, admission, peer creation, the peer
// service and close, the service timer and the final close. Everything here
// runs on the bound worker unless it says otherwise.
#ifndef DASKO_ENDPOINT_INTERNAL_H
#define DASKO_ENDPOINT_INTERNAL_H

#include <dasko/discovery.h>
#include <dasko/endpoint.h>
#include <dasko/endpoint_future.h>
#include <dasko/punch.h>
#include <tuz/cancel.h>
#include <tuz/sync.h>
#include <tuz/udp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dasko::endpoint {

constexpr uint64_t kNever = UINT64_MAX;
constexpr size_t kKey = DASKO_NOISE_KEY_SIZE;
constexpr size_t kId = DASKO_CONNECTION_ID_SIZE;
constexpr uint64_t kDispatchGapUs = 1000;
constexpr uint64_t kAuxiliaryGapUs = 50000;
constexpr uint32_t kLongestSleepMs = 1000;
constexpr uint64_t kServicePackets = 64; // the socket's packet budget

// Per-IP handshake budget of the current second; the port is ignored.
struct Bucket {
    daskoaddress Address;
    uint64_t Second;
    uint32_t Count;
    bool InUse;
};

// Discovery and punch jobs are served by the auxiliary turn; this part of a
// slot records when it wants time.
struct AuxiliarySlot {
    bool InUse;
    bool Finished;
    uint64_t Id;
    uint64_t CallbackDueUs;
    uint64_t DeadlineUs;
    uint64_t NextUs;
};

// The jobs behind the slots (endpoint_discovery.cpp keeps the fields above
// in step with them after every call).
struct DiscoverySlot : AuxiliarySlot {
    daskodiscovery Job;
    xnetaddr Server;
    daskodiscoveryproc Callback;
    void *Context;
    xerror *Error;
};

struct PunchSlot : AuxiliarySlot {
    daskopunch Job;
    xnetaddr Candidates[DASKO_PUNCH_CANDIDATES_MAX];
    daskopunchproc Callback;
    void *Context;
    xerror *Error;
};

constexpr size_t kCheckDatagram = 72;
constexpr size_t kCheckCandidates = DASKO_ENDPOINT_CHECK_CANDIDATES_MAX;

// A response or confirm waiting for the auxiliary turn.
struct CheckReply {
    xnetaddr Destination;
    uint8_t Datagram[kCheckDatagram];
    bool InUse;
};

struct Checks {
    bool Active;
    bool Requester; // Check was called
    uint8_t Role;   // 1 when our key compares >= the pin
    daskoresult Reason;
    uint64_t LifetimeUs;
    uint64_t DeadlineUs; // requests stop here
    uint64_t NextDueUs;
    uint8_t Challenge[16];
    uint8_t Key[32];
    xnetaddr Destinations[kCheckCandidates];
    uint8_t Requests[kCheckCandidates];
    uint64_t NextRequestUs[kCheckCandidates];
    uint32_t Count;
    uint32_t Cursor;
    CheckReply Replies[kCheckCandidates];
    uint32_t ReplyCursor;
    uint64_t BudgetSecond;
    uint32_t BudgetCount;
    daskocheckstate Seen; // lists and counters; the rest is filled in on reading
};

// One submitted operation: the node record, followed in the same
// allocation by its payload (the input copy or the read buffer). The links
// and flags are guarded by the adapter's mutex; the rest is the worker's.
struct AsyncNode {
    AsyncNode *Next;
    AsyncNode *Prev;
    daskopeer *Peer;
    xpromise *Promise;
    xcancel *Token;
    xcancelwatch *Watch;
    daskooperation Operation;
    daskooperationresult Result;
    size_t Charge;
    size_t Payload;
    uint64_t Sequence;
    uint64_t DeadlineUs;
    uint64_t DatagramDeadlineUs;
    bool Queued;
    bool Claimed;
    bool Counted;
    uint8_t *buffer() { return reinterpret_cast<uint8_t *>(this + 1); }
};

// The asynchronous adapter of an endpoint bound with AsyncOperations.
struct AsyncAdapter {
    AsyncAdapter();
    ~AsyncAdapter();
    xmutex Mutex;
    xnetpost Post;
    bool Posted;
    std::atomic<bool> Stopping;
    AsyncNode *Head;
    AsyncNode *Tail;
    daskopeer *CloseHead; // closed peers whose PeerClose waits, one reference each
    daskopeer *CloseTail;
    daskoasyncstate Counters;
    uint64_t Sequence;
    bool Pumping;
};

} // namespace dasko::endpoint

struct daskopeer {
    std::atomic<uint32_t> References;
    std::atomic<uint32_t> State;
    daskoendpoint *Endpoint;
    xnetaddr Address;
    daskohandshake *Handshake;
    daskohandshakeinfo Info;
    daskocipher *Cipher; // the session's once it exists
    daskosession *Session;
    daskosessionstate Snapshot;
    uint32_t Slot;
    size_t Reservation; // released at close; the object's part at the last reference
    uint64_t HandshakeDueUs;
    uint64_t PollUs;
    uint64_t DispatchUs;
    uint64_t LastInputUs;
    uint8_t PendingFlight[DASKO_HANDSHAKE_PACKET_MAX];
    size_t PendingSize;
    uint32_t Changes;
    bool FinalReplySent;
    bool Dispatching;
    bool SessionCreated;
    bool SendBlocked;
    bool SentThisTurn;
    bool HasSnapshot;
    daskoresult CloseReason;
    daskopeer *CloseNext; // on the adapter's deferred-close list
};

struct daskoendpoint {
    std::atomic<uint32_t> References;
    std::atomic<uint32_t> State;
    std::atomic<uint64_t> Reserved;
    xnetworker *Worker;
    xnetengine *Engine;
    xnetudp *Udp;
    daskoendpointconfig Config;
    daskoendpointevents Events;
    void *Context;
    size_t ObjectSize;
    size_t PeerReservation;
    double ClockBase;
    uint64_t ClockLast;
    uint8_t StaticPrivate[dasko::endpoint::kKey];
    uint8_t LocalPublic[dasko::endpoint::kKey];
    uint8_t Scope[dasko::endpoint::kId];
    uint8_t CookieSecret[32];
    uint8_t Pin[dasko::endpoint::kKey];
    uint8_t ApplicationContext[DASKO_CONTEXT_SIZE];
    bool HasPin;
    bool HasContext;
    daskopeer **Table; // MaxPeers slots inside this allocation
    uint32_t Peers;
    uint32_t HalfOpen;
    uint32_t Cursor;
    uint32_t SendBlocked;
    uint64_t GlobalSecond;
    uint32_t GlobalCount;
    dasko::endpoint::Bucket Buckets[DASKO_ENDPOINT_ADDRESS_BUCKETS];
    daskoendpointinfo Info;
    dasko::endpoint::DiscoverySlot Discoveries[DASKO_ENDPOINT_DISCOVERIES_MAX];
    dasko::endpoint::PunchSlot Punches[DASKO_ENDPOINT_PUNCHES_MAX];
    uint64_t DiscoveryIds;
    uint64_t PunchIds;
    uint32_t DiscoveryCursor;
    uint32_t PunchCursor;
    uint64_t AuxiliaryGateUs;
    bool AuxiliaryPriority;
    bool ChecksFirst;
    bool PunchFirst;
    bool DispatchingDiscoveries;
    bool DispatchingPunches;
    dasko::endpoint::Checks Checks;
    dasko::endpoint::AsyncAdapter *Async;
    bool Closing;
    bool Finished;
    daskoresult CloseReason;
    xerror *Retained;   // the cause that closed the endpoint from inside
    xerror *UdpClosing; // the error the UDP close handed in
    uint64_t TimerId;
    uint64_t TimerFireUs;
};

namespace dasko::endpoint {

// Bind-time sizes.
size_t objectSize(uint32_t maxPeers);
size_t asyncQuota(const daskoendpointconfig &config);
size_t peerObjectSize();

// Conversions and small rules.
bool daskoAddressFromNet(const xnetaddr *in, daskoaddress *out);
bool onOwner(const daskoendpoint *e);
bool isOpen(const daskoendpoint *e);
bool memoryError();
void retainError(daskoendpoint *e);

// Monotonic microseconds since Bind; never backwards.
uint64_t daskoEndpointClock(daskoendpoint *e);
// tuzNetUdpSendTo with the counters.
xnetresult daskoEndpointSendTo(daskoendpoint *e, const xnetaddr *to, const void *data, size_t size);
// A table slot and one peer reservation, or false.
bool daskoEndpointAdmit(daskoendpoint *e, uint32_t *slot);
void daskoEndpointRelease(daskoendpoint *e, size_t bytes);
daskopeer *daskoEndpointAddPeer(daskoendpoint *e, uint32_t slot, const xnetaddr *remote, daskohandshake *handshake,
                                uint64_t now);
daskopeer *daskoEndpointFindPeer(daskoendpoint *e, const uint8_t *connectionId);

// UDP events.
void daskoEndpointUdpOpen(xnetudp *udp, ptr data);
void daskoEndpointReceive(xnetudp *udp, const xnetudpmessage *message, ptr data);
void daskoEndpointUdpError(xnetudp *udp, const xerror *error, ptr data);
void daskoEndpointUdpClose(xnetudp *udp, xnetresult result, const xerror *error, ptr data);

// Admission control of one datagram with an unknown connection ID.
bool daskoEndpointRateAdmit(daskoendpoint *e, const daskoaddress &source, uint64_t second);

// Peer service.
void daskoPeerService(daskopeer *p, uint64_t now);
void daskoPeerServiceFair(daskopeer *p, uint64_t now);
void daskoPeerRefresh(daskopeer *p);
xnetresult daskoPeerSend(daskopeer *p, const xnetaddr *to, const void *data, size_t size);
void daskoPeerClose(daskopeer *p, daskoresult reason);
void daskoPeerRefreshInfo(daskopeer *p);
// The life rules every owner-only operation applies after its own checks.
daskoresult daskoPeerCheck(const daskopeer *p);
// Output produced by an operation leaves at the next timer turn.
void daskoPeerKick(daskopeer *p);
// A terminal session closes the peer, anything else wakes it up.
void daskoPeerSettle(daskopeer *p);

// The asynchronous adapter (endpoint_async.cpp). The pump runs on the
// worker; Stop works from any thread.
void daskoAsyncPump(daskoendpoint *e);
void daskoAsyncStop(daskoendpoint *e);
// The closed peer's PeerClose waits for its last operation; the list takes
// the table's reference.
void daskoAsyncDeferClose(daskoendpoint *e, daskopeer *p);
bool daskoAsyncIdle(daskoendpoint *e);
// The earliest operation or datagram deadline of a queued node, or kNever.
uint64_t daskoAsyncDue(daskoendpoint *e);

// Discovery and punch jobs (endpoint_discovery.cpp): the two auxiliary
// senders, the route of STUN-looking input, callback dispatch and the end of
// every job when the endpoint closes.
bool daskoEndpointDiscoverySend(daskoendpoint *e, uint64_t now, bool allowed);
bool daskoEndpointPunchSend(daskoendpoint *e, uint64_t now, bool allowed);
void daskoEndpointDiscoveryInput(daskoendpoint *e, const daskoaddress &source, const uint8_t *data, size_t size,
                                 uint64_t now);
void daskoEndpointDiscoveryDispatch(daskoendpoint *e, uint64_t now, bool forced);
void daskoEndpointPunchDispatch(daskoendpoint *e, uint64_t now, bool forced);
void daskoEndpointAuxiliaryClose(daskoendpoint *e, uint64_t now);

// Connectivity checks (endpoint_check.cpp): the key and role at Bind, the
// input of "DKC1" datagrams, the auxiliary sender and the end.
bool daskoCheckKey(daskoendpoint *e);
bool daskoCheckCookie(const daskoendpoint *e, const daskoaddress &source, const uint8_t challenge[16],
                      uint8_t cookie[16]);
void daskoCheckInput(daskoendpoint *e, const xnetaddr *from, const daskoaddress &source, const uint8_t *data,
                     size_t size, uint64_t now);
void daskoCheckQueueReply(daskoendpoint *e, const xnetaddr *to, uint8_t kind, const uint8_t challenge[16],
                          const uint8_t cookie[16], uint64_t now);
bool daskoCheckSend(daskoendpoint *e, uint64_t now, bool allowed);
void daskoCheckEnd(daskoendpoint *e, daskoresult reason);

// Service timer and final close.
void daskoEndpointSchedule(daskoendpoint *e);
void daskoEndpointTimer(xnetworker *worker, uint64_t id, xnetresult result, ptr data);
bool daskoEndpointAuxiliaryTurn(daskoendpoint *e, uint64_t now, bool allowed);
void daskoEndpointFinish(daskoendpoint *e, const xerror *error);
// Closes from inside (a failure of the endpoint itself) with the retained error.
void daskoEndpointFail(daskoendpoint *e);

} // namespace dasko::endpoint

#endif
