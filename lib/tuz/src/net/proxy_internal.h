/* Internal half of the proxies: the proxy block, the handshake record with
 * the two protocol backends (SOCKS5 and HTTP CONNECT) that share its output
 * chain and its captured error, and the steps of the proxy dial that run on
 * its worker. */
#ifndef TUZ_NET_PROXY_INTERNAL_H
#define TUZ_NET_PROXY_INTERNAL_H

#include <tuz/proxy.h>

#include <atomic>

#include "net/engine_internal.h"
#include "platform/locks.h"

constexpr size_t kProxyHostMax = 1024;
constexpr size_t kSocks5NameMax = 255;

/* One heap block: this header, the host with its NUL, the username and the
 * password. */
struct xnetproxy {
    std::atomic<int32_t> RefCount;
    xnetproxytype Type;
    xstrview Host;
    uint16_t Port;
    xnetproxyauth Auth; /* resolved: never AUTO */
    xbytesview Username;
    xbytesview Password;
    size_t BlockSize;
};

struct xnetproxyhandshake {
    xnetproxy *Proxy;
    xnetbuf Output;
    xerror *Error;
    xnetproxyendpoint Bound;
    char *BoundHost;
    size_t BoundHostSize;
    size_t ReceiveLimit;
    size_t ScanOffset; /* where the search for the end of an HTTP head resumes */
    uint64_t ScanEpoch;
    uint32_t Code;
    uint32_t Stage; /* SOCKS5: 1 method, 2 password, 3 CONNECT */
    uint32_t Interim;
    uint16_t TargetPort;
    uint8_t State;
    bool HasCode;
    bool HasBound;
    size_t TargetSize;
    char TargetHost[]; /* NUL-terminated copy */
};

/* Claim word values and the flags word of a proxy dial. */
enum : uint32_t { kProxyOpen = 0, kProxyCancelClaimed = 1, kProxyTunnelClaimed = 2, kProxySettled = 3 };
constexpr uint32_t kProxyRetired = 1u;

struct xnetproxydial {
    std::atomic<int32_t> RefCount; /* the caller, the runtime slot, each hold */
    std::atomic<uint32_t> Flags;
    std::atomic<uint32_t> State; /* stored from HANDSHAKE on */
    std::atomic<uint32_t> Claim;
    std::atomic<uint32_t> Holds;    /* start, deadline timer, transport dial, stream binding */
    std::atomic<uint32_t> InFlight; /* cancel posts */
    std::atomic<const void *> ClaimPlan;
    std::atomic<xnetdial *> Transport;
    std::atomic<xnetstream *> Stream;

    xnetengine *Engine;
    xnetworker *Worker;
    xnetproxy *Proxy;
    xnetproxyhandshake *Handshake;
    xnetproxydialconfig Config;
    xnetstreamevents Events;
    ptr StreamData;
    xnetproxydialproc Done;
    ptr DoneData;
    const xnetproxydialownershipv1 *Policy;

    double Deadline; /* tuzTimer seconds; 0 none */
    uint64_t DeadlineTimer;
    xerror *Error; /* the first failure recorded */
    xnetresult Result;
    xnetresult AbortResult; /* what an abort of the proxy stream stands for */
    uint32_t FinalState;
    xnetpostnode StartPost;
    xnetpostnode CancelPost;

    bool Started;
    bool Finished;
    bool Completed;
    bool EngineHeld;
    bool TimedOut;
    bool Bound;   /* the binding is on the stream */
    bool Pumping; /* a pump pass is running; Repump asks for one more */
    bool Repump;
    uint16_t Port;
    size_t HostSize;
    xnetruntimeslot Slot;
    char Host[];
};

TUZ_BEGIN_DECLS

/* Raises {kind, code, operation, message, cause, data} in "tuz.net"; unless
 * the handshake is already in ERROR it keeps the error and enters ERROR. */
xnetproxyhandshakestate tuzNetProxyFail(xnetproxyhandshake *handshake, xerrkind kind, int32_t code, cstr operation,
                                        cstr message, const xerror *cause, cstr data = nullptr);
/* Queues one whole message into the empty output chain (state WRITE). */
bool tuzNetProxyQueue(xnetproxyhandshake *handshake, const void *bytes, size_t size);
bool tuzNetSocks5Start(xnetproxyhandshake *handshake);
bool tuzNetSocks5Connect(xnetproxyhandshake *handshake);
xnetproxyhandshakestate tuzNetSocks5Step(xnetproxyhandshake *handshake, xnetbuf *input);
bool tuzNetHttpConnectStart(xnetproxyhandshake *handshake);
xnetproxyhandshakestate tuzNetHttpConnectStep(xnetproxyhandshake *handshake, xnetbuf *input);
/* Whether the text is a numeric IPv4 or IPv6 address (numeric scope only). */
bool tuzNetProxyTargetNumeric(xstrview host);

/* ---- proxy dial (proxy_dial.cpp) ---- */
xnetproxydial *tuzNetProxyDialCreate(xnetengine *engine, xnetresolver *resolver, xnetproxy *proxy, xstrview host,
                                     uint16_t port, const xnetproxydialconfig *config,
                                     const xnetstreamevents *events, ptr streamData, xnetproxydialproc done,
                                     ptr doneData, const xnetproxydialownershipv1 *policy);
void tuzNetProxyDialStart(xnetworker *worker, ptr dial);
void tuzNetProxyDialConnected(xnetdial *transport, xnetresult result, xnetstream *stream, const xerror *error,
                              ptr dial);
void tuzNetProxyDialAttach(xnetproxydial *dial);
void tuzNetProxyDialHandshake(xnetstream *stream, ptr dial);
void tuzNetProxyDialPump(xnetproxydial *dial);
void tuzNetProxyDialFailHandshake(xnetproxydial *dial, xnetstream *stream, const xerror *error);
void tuzNetProxyDialCancelCore(xnetproxydial *dial, bool timedOut);
void tuzNetProxyDialFinish(xnetproxydial *dial, xnetresult result, const xerror *error);
void tuzNetProxyDialComplete(xnetproxydial *dial);
bool tuzNetProxyDialRetain(xnetproxydial *dial);
void tuzNetProxyDialRelease(xnetproxydial *dial);
bool tuzNetProxyDialBusy(const xnetproxydial *dial);
const tuzownershipops *tuzNetProxyDialOwnershipOps(void);

TUZ_END_DECLS

#endif
