/* The call object of the HTTP client, shared by its sources:
 * client_call.cpp (submission, references, the public queries),
 * client_call_end.cpp (terminal completion, timers, cancellation),
 * client_call_future.cpp (the future and blocking front ends) and
 * client_hop*.cpp (preparing a hop, the transports, the HTTP/1 call and its
 * outcome). The client object
 * reaches its calls only through the entries at the end: its call list
 * link, callAbortMark and callAbortFinish (client_object_internal.h), and
 * its pool's hooks through callPoolCancelled, callPoolResume and
 * callPoolResumeFailed. */
#ifndef RIMO_CLIENT_CALL_INTERNAL_H
#define RIMO_CLIENT_CALL_INTERNAL_H

#include <tuz/http_client.h>
#include <tuz/spin.h>

#include <atomic>

#include "client/client_object_internal.h"
#include "client/decode_internal.h"
#include "client/pool_internal.h"
#include "client/redirect_internal.h"

namespace tuz::rimo {

enum class TimeoutReason : uint8_t { None = 0, Total = 1, Idle = 2 };

/* Per timer: its identifier (0 when none is armed) and whether its
 * procedure ran. */
struct CallTimer {
    std::atomic<uint64_t> id;
    std::atomic<bool> fired;
};

}  // namespace tuz::rimo

struct rimocall {
    /* The submitter's, the worker's while the call runs, one per armed
     * timer, and one for each pending dial, TLS handshake inside a proxy
     * tunnel and running HTTP/1 call, whose late outcome must find it. */
    std::atomic<uint32_t> refs;
    /* Guards the transport slots, the current request and the terminal
     * switch; held for slot and flag updates only. */
    mutable xspinlock lock;

    std::atomic<int32_t> state;  /* rimocallstate */
    std::atomic<int32_t> phase;  /* rimocallphase */
    std::atomic<int32_t> result; /* xnetresult */
    std::atomic<int32_t> code;   /* rimoclienterror */
    std::atomic<bool> cancelRequested;
    std::atomic<bool> terminal;
    std::atomic<uint8_t> timeoutReason; /* TimeoutReason */
    tuz::rimo::CallTimer total, idle;
    std::atomic<uint64_t> totalDeadline; /* 0: no total limit */
    std::atomic<uint64_t> idleDeadline;  /* 0: no idle limit */

    /* The info's time points and counters. */
    std::atomic<uint64_t> submitted, started, transportReady, requestSent, firstByte, headers, lastProgress,
        completed;
    std::atomic<uint64_t> requestWireBytes, responseWireBytes, responseBodyBytes;
    std::atomic<size_t> redirects;
    std::atomic<bool> reused, secure;

    rimoclient *client; /* an internal reference */
    std::atomic<xnetworker *> worker;
    std::atomic<uint32_t> workerIndex;
    char *host; /* the current hop's, NUL-terminated */
    uint16 port;
    bool hopSecure;
    bool hopForward;  /* plain http through an HTTP proxy: absolute form to the proxy */
    xnetproxy *proxy; /* retained; null: direct */
    uint64 timeout, idleTimeout, bodyLimit;

    /* Transport slots, each holding the call's reference. */
    xnetdial *tcpDial;
    xnetproxydial *proxyDial;
    xtlsdial *tlsDial;
    xtlsstream *tunnelTls; /* TLS being set up inside a proxy tunnel */
    rimo1call *http1;

    rimo1exchange *exchange; /* the hop's, until the HTTP/1 call takes it */
    rimorequest *request;    /* the current hop's frozen request */
    rimo1requestoptions requestOptions;
    char *customTarget; /* the copy requestOptions.CustomTarget points at */
    rimocallevents events;
    xcancel *cancel;
    xcancelwatch *watch;
    rimocallproc done;
    ptr doneData;
    xerror *error; /* the terminal error */

    tuz::rimo::RedirectState redirect;
    tuz::rimo::DecodeState decode;
    tuz::rimo::PoolSlot pool;

    tuz::rimo::ClientLink link; /* the client's list of calls in flight */
    bool listed;
    bool workerHolds; /* the worker's reference is still held */

    xnetpost workerPost;
};

namespace tuz::rimo {

inline constexpr uint64_t kTimeoutNone = RIMO_CLIENT_TIMEOUT_NONE;

/* The monotonic clock in microseconds. */
uint64_t callNow();
/* The innermost kind set in the error's cause chain, else `fallback`. */
xerrkind innermostKind(const xerror *error, xerrkind fallback);
/* The info snapshot, field by field. */
void callSnapshot(const rimocall *call, rimocallinfo &info);

/* A reference unless the count already reached zero. */
bool callTryRef(rimocall *call);
void callUnref(rimocall *call);
/* One more reference for a holder the call itself starts (a timer, a dial,
 * a handshake, the HTTP/1 call) while it holds one. */
inline void callRef(rimocall *call) { call->refs.fetch_add(1, std::memory_order_relaxed); }

/* ---- Completion (client_call_end.cpp) ---- */

/* The one terminal routine: `error` (may be null, borrowed) becomes the
 * outcome unless a cancellation rewrites it; the response and the
 * transports (any may be null) pass to Done or are dropped. */
void callComplete(rimocall *call, xnetresult result, const xerror *error, rimoresponse *response, xnetstream *tcp,
                  xtlsstream *tls, size_t buffered, bool upgraded);
/* Completes with {kind, code, operation, message} (cause: `cause`, may be
 * null); a set timeout reason rewrites it as callComplete does. */
void callFail(rimocall *call, xerrkind kind, rimoclienterror code, cstr operation, cstr message,
              const xerror *cause = nullptr);
/* Completes with the current error (taken). */
void callFailCurrent(rimocall *call);
/* Completes CANCELLED with the operation and message. */
void callFailCancelled(rimocall *call, cstr operation, cstr message);
/* Cancels every pending dial, tunnel stream and HTTP/1 call (references
 * taken under the call lock, cancelled outside it) and takes a waiting
 * call out of its pool queue. */
void callCancelPending(rimocall *call);
/* Arms the total and idle timers at the start; false with the error
 * current. */
bool callArmTimers(rimocall *call);
/* LastProgress and the idle deadline move to now. */
void callProgress(rimocall *call);

/* ---- Hops and transports (client_hop*.cpp) ---- */

void callPhase(rimocall *call, rimocallphase phase);

/* Prepares the current request as a hop: the events, the plan, the host,
 * port and secure flag, the exchange. False with the error current. */
bool hopPrepare(rimocall *call);
/* The start task the worker post runs. */
void hopStart(xnetworker *worker, ptr data);
/* Starts the transport of an acquired (or handed-over) connection; on the
 * call's worker, also from the pool's post. */
void hopTransport(rimocall *call);
/* Phase POOL and the pool's acquisition, for every hop. */
void hopAcquire(rimocall *call);
/* A fresh connection: proxy dial, TLS dial or TCP dial. */
void hopDial(rimocall *call);
/* Runs the HTTP/1 call over a connected stream (exactly one of tcp and
 * tls; the reference passes); `operation` names a fresh connection's dial
 * (null for a pooled one). */
void hopAttach(rimocall *call, xnetstream *tcp, xtlsstream *tls, cstr operation);
/* The HTTP/1 call's events (client_hop_done.cpp). */
void hopHttp1Done(rimo1call *h, const rimo1callresult *result, ptr data);
void hopHttp1Progress(rimo1call *h, rimo1progress kind, size_t bytes, ptr data);
/* Closes and drops streams no one will use. */
void hopClose(xnetstream *tcp, xtlsstream *tls);

/* ---- The pool's hooks, which the client passes on ---- */

bool callPoolCancelled(PoolSlot *slot);
/* On the slot's worker: the call that waited goes on with a handed
 * connection, a fresh quota or its cancellation. */
void callPoolResume(xnetworker *worker, PoolSlot *slot);
/* The resume post was refused (its error current). */
void callPoolResumeFailed(PoolSlot *slot);

/* The client's pool. */
Pool *callPool(const rimocall *call);

}  // namespace tuz::rimo

#endif
