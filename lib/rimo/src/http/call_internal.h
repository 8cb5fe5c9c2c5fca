/* The HTTP/1 call record shared by its two sources: call.cpp (creation,
 * references, cancel, pause and resume, the snapshots) and call_drive.cpp
 * (the transport events, the drive loop, completion and failure). */
#ifndef RIMO_HTTP_CALL_INTERNAL_H
#define RIMO_HTTP_CALL_INTERNAL_H

#include <tuz/http_exchange.h>
#include <tuz/spin.h>

#include <atomic>

#include "rimo_internal.h"

namespace tuz::rimo {

enum class CallTransport : uint8_t { Tcp, Tls };

}  // namespace tuz::rimo

struct rimo1call {
    /* The caller's, the installed events', a pending start or resume task's
     * and an in-flight TCP send's. */
    std::atomic<uint32_t> refs;
    xspinlock lock;
    std::atomic<int32_t> state; /* rimo1callstate; published last */
    std::atomic<bool> cancelRequested;
    std::atomic<bool> terminal;
    std::atomic<bool> paused;
    std::atomic<bool> resumeSubmitted;
    /* Cleared under the lock when taken out, so Cancel never aborts a stream
     * the worker is destroying. */
    std::atomic<void *> transport;
    tuz::rimo::CallTransport kind;
    xnetworker *worker;
    rimo1exchange *exchange;
    size_t writeSize;
    rimo1callevents events;
    xerror *error; /* the recorded error; written on the worker until terminal */

    /* Worker-only flags. */
    bool driving;
    bool driveAgain;
    bool sendInFlight;
    const void *sendData;
    size_t sendSize;
    bool inputEnded;
    bool requestDoneReported;

    xnetpost startPost;
    xnetpost resumePost;
};

namespace tuz::rimo {

inline constexpr cstr kCallDomain = RIMO1_CALL_DOMAIN;

/* A reference unless the count already reached zero. */
bool callTryRef(rimo1call *call);
void callUnref(rimo1call *call);

/* The transport's own references, whichever kind the call holds. */
bool callTransportRef(const rimo1call *call, void *transport);
void callTransportDestroy(const rimo1call *call, void *transport);
void callTransportAbort(const rimo1call *call, void *transport);
/* The TCP stream under the transport (itself for TCP). */
xnetstream *callTcpOf(const rimo1call *call, void *transport);

/* Installs or removes (events null) the call's table on the transport. */
bool callSetEvents(rimo1call *call, void *transport, bool install);

/* The drive loop; the start task and every driving transport event. */
void callDrive(rimo1call *call);
/* Records the error unless one is recorded, then stops the call: at once
 * when its events can be removed, else through the transport's Close. */
void callFail(rimo1call *call, xerrkind kind, rimo1callerror code, cstr operation, cstr message,
              const xerror *cause = nullptr);

}  // namespace tuz::rimo

#endif
