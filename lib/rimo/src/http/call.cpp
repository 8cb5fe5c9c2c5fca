/* The HTTP/1 call's life: configuration and events records, creation over
 * a TCP or TLS stream, references, cancel, pause and resume, and the
 * snapshots any thread may take. The work on the worker is in
 * call_drive.cpp. */
#include <new>

#include <tuz/memory.h>

#include "http/call_internal.h"

using namespace tuz::rimo;

namespace tuz::rimo {

namespace {

// A call ties one stream to one exchange on the stream's worker: create installs the transport
// events and posts startTask, which makes the first drive. Flags and the transport pointer are
// atomics, and the spin lock covers the steps where they must agree, such as Cancel taking a
// transport reference while the worker may be giving the stream away. Create and Pause insist on
// running on the worker; Resume posts a task to it, and Cancel aborts the stream. The last
// reference frees whatever the call still owns.
constexpr size_t kDefaultWriteSize = 16384;

bool callError(xerrkind kind, rimo1callerror code, cstr operation, cstr message)
{
    return raise(kind, kCallDomain, code, operation, message);
}

bool nullCall(cstr operation)
{
    return callError(XERR_ARGUMENT, RIMO1_CALL_ERROR_ARGUMENT, operation, "HTTP/1 call is null");
}

void startTask(xnetworker *, ptr data)
{
    auto *c = static_cast<rimo1call *>(data);
    callDrive(c);
    // Drops the reference create added for this task, which keeps the call alive even if the
    // caller destroyed its handle before the task ran.
    callUnref(c);
}

void resumeTask(xnetworker *, ptr data)
{
    auto *c = static_cast<rimo1call *>(data);
    // An ended call may already have given up its exchange, so the flag is all that is touched.
    if (c->terminal.load()) {
        c->resumeSubmitted.store(false);
    } else if (!tuzHttp1ExchangeResume(c->exchange)) {
        c->resumeSubmitted.store(false);
        callFail(c, XERR_STATE, RIMO1_CALL_ERROR_EXCHANGE, "resume-http1-response",
                 "HTTP/1 Exchange could not resume response input", tuzGetError());
    } else {
        // Both flags are cleared before the drive, because the drive may pause the call again and
        // that new pause must not be overwritten.
        c->paused.store(false);
        c->resumeSubmitted.store(false);
        callDrive(c);
        void *t = c->transport.load();
        // Bytes already buffered are fed first; the stream reads on only if that drive neither
        // ended nor paused the call.
        if (!c->terminal.load() && !c->paused.load() && t && !tuzNetStreamResume(callTcpOf(c, t)))
            callFail(c, XERR_IO, RIMO1_CALL_ERROR_TRANSPORT, "resume-http1-response",
                     "HTTP/1 call transport could not resume input", tuzGetError());
    }
    callUnref(c);
}

xnetworker *workerOf(CallTransport kind, void *stream)
{
    xnetstream *tcp = kind == CallTransport::Tcp ? static_cast<xnetstream *>(stream)
                                                 : tuzTlsStreamTransport(static_cast<xtlsstream *>(stream));
    return tcp ? tuzNetStreamWorker(tcp) : nullptr;
}

void freeCall(rimo1call *c)
{
    // The record was built by placement new in tuzCalloc memory, so its destructor is run by hand
    // before tuzFree.
    tuzSpinUnit(&c->lock);
    c->~rimo1call();
    tuzFree(c);
}

rimo1call *create(CallTransport kind, void *stream, rimo1exchange *exchange, const rimo1callconfig *config,
                  const rimo1callevents *events)
{
    const bool tcp = kind == CallTransport::Tcp;
    if (!stream) {
        callError(XERR_ARGUMENT, RIMO1_CALL_ERROR_ARGUMENT, tcp ? "create-http1-tcp-call" : "create-http1-tls-call",
                  tcp ? "HTTP/1 TCP call stream is null" : "HTTP/1 TLS call stream is null");
        return nullptr;
    }
    if (config && !extentValid(config, sizeof *config)) {
        callError(XERR_ARGUMENT, RIMO1_CALL_ERROR_ARGUMENT, "create-http1-call", "HTTP/1 call config range is invalid");
        return nullptr;
    }
    if (!events || !extentValid(events, sizeof *events)) {
        callError(XERR_ARGUMENT, RIMO1_CALL_ERROR_ARGUMENT, "create-http1-call", "HTTP/1 call events range is invalid");
        return nullptr;
    }
    xnetworker *worker = workerOf(kind, stream);
    if (!worker || !tuzNetWorkerIsCurrent(worker) || !exchange || !events->Done) {
        callError(XERR_ARGUMENT, RIMO1_CALL_ERROR_ARGUMENT, "create-http1-call",
                  "HTTP/1 call requires an Exchange and its current Worker");
        return nullptr;
    }
    // A null config means 16384 bytes; a config with 0 is refused below, since pumpOutput could
    // never lend anything under a limit of 0.
    const size_t writeSize = config ? config->WriteSize : kDefaultWriteSize;
    if (!writeSize) {
        callError(XERR_ARGUMENT, RIMO1_CALL_ERROR_ARGUMENT, "configure-http1-call",
                  "HTTP/1 call write size must be non-zero");
        return nullptr;
    }
    void *memory = tuzCalloc(1, sizeof(rimo1call));
    if (!memory)
        return nullptr;
    auto *c = new (memory) rimo1call{};
    // One reference is the caller's handle, the other belongs to the installed events and is
    // dropped in finish.
    c->refs.store(2);
    tuzSpinInit(&c->lock);
    c->state.store(RIMO1_CALL_RUNNING);
    c->kind = kind;
    c->worker = worker;
    c->writeSize = writeSize;
    c->events = *events;
    tuzNetPostInit(&c->startPost);
    tuzNetPostInit(&c->resumePost);
    if (!callSetEvents(c, stream, true)) {
        freeCall(c);
        return nullptr;
    }
    c->transport.store(stream);
    // A third reference, for startTask.
    c->refs.fetch_add(1);
    // startTask needs c->exchange, which is set only after the post succeeds. That order works
    // because create runs on the very worker that will run the task.
    if (!tuzNetPost(worker, &c->startPost, startTask, c)) {
        // The kind is read first, since detaching the events may replace the current error.
        xerrkind why = tuzGetError() ? tuzErrorKind(tuzGetError()) : XERR_STATE;
        callSetEvents(c, stream, false);
        freeCall(c);
        callError(why, RIMO1_CALL_ERROR_STATE, tcp ? "start-http1-tcp-call" : "start-http1-tls-call",
                  tcp ? "HTTP/1 TCP call could not be scheduled" : "HTTP/1 TLS call could not be scheduled");
        return nullptr;
    }
    // Ownership of stream and exchange passes to the call only on success. The failure paths above
    // use freeCall, not callUnref, so both stay with the caller.
    c->exchange = exchange;
    return c;
}

}  // namespace

bool callTryRef(rimo1call *call)
{
    uint32_t n = call->refs.load();
    do {
        // A count of 0 is never raised again, as the record is being freed. A failed exchange
        // reloads n, so this test sees the fresh value each round.
        if (!n)
            return false;
    } while (!call->refs.compare_exchange_weak(n, n + 1));
    return true;
}

void callUnref(rimo1call *call)
{
    if (call->refs.fetch_sub(1) != 1)
        return;
    // Usually null by now, because the paths that end a call take the transport out first.
    if (void *t = call->transport.exchange(nullptr))
        callTransportDestroy(call, t);
    tuzHttp1ExchangeDestroy(call->exchange);
    tuzErrorFree(call->error);
    freeCall(call);
}

bool callTransportRef(const rimo1call *call, void *transport)
{
    if (call->kind == CallTransport::Tcp)
        return tuzNetStreamRef(static_cast<xnetstream *>(transport)) != nullptr;
    return tuzTlsStreamRef(static_cast<xtlsstream *>(transport)) != nullptr;
}

void callTransportDestroy(const rimo1call *call, void *transport)
{
    if (call->kind == CallTransport::Tcp)
        tuzNetStreamDestroy(static_cast<xnetstream *>(transport));
    else
        tuzTlsStreamDestroy(static_cast<xtlsstream *>(transport));
}

void callTransportAbort(const rimo1call *call, void *transport)
{
    if (call->kind == CallTransport::Tcp)
        tuzNetStreamAbort(static_cast<xnetstream *>(transport));
    else
        tuzTlsStreamAbort(static_cast<xtlsstream *>(transport));
}

xnetstream *callTcpOf(const rimo1call *call, void *transport)
{
    // Pausing and resuming input acts on the TCP stream for both kinds, so a TLS call needs the
    // stream underneath.
    return call->kind == CallTransport::Tcp ? static_cast<xnetstream *>(transport)
                                            : tuzTlsStreamTransport(static_cast<xtlsstream *>(transport));
}

}  // namespace tuz::rimo

extern "C" {

bool tuzHttp1CallConfigInit(rimo1callconfig *pConfig)
{
    if (!pConfig || !extentValid(pConfig, sizeof *pConfig))
        return callError(XERR_ARGUMENT, RIMO1_CALL_ERROR_ARGUMENT, "init-http1-call-config",
                         "HTTP/1 call config range is invalid");
    pConfig->WriteSize = kDefaultWriteSize;
    return true;
}

bool tuzHttp1CallEventsInit(rimo1callevents *pEvents)
{
    if (!pEvents || !extentValid(pEvents, sizeof *pEvents))
        return callError(XERR_ARGUMENT, RIMO1_CALL_ERROR_ARGUMENT, "init-http1-call-events",
                         "HTTP/1 call events range is invalid");
    *pEvents = rimo1callevents{};
    return true;
}

rimo1call *tuzHttp1CallTcp(xnetstream *pStream, rimo1exchange *pExchange, const rimo1callconfig *pConfig,
                           const rimo1callevents *pEvents)
{
    return create(CallTransport::Tcp, pStream, pExchange, pConfig, pEvents);
}

rimo1call *tuzHttp1CallTls(xtlsstream *pStream, rimo1exchange *pExchange, const rimo1callconfig *pConfig,
                           const rimo1callevents *pEvents)
{
    return create(CallTransport::Tls, pStream, pExchange, pConfig, pEvents);
}

rimo1call *tuzHttp1CallRef(rimo1call *pCall)
{
    if (!pCall || !callTryRef(pCall)) {
        callError(XERR_ARGUMENT, RIMO1_CALL_ERROR_ARGUMENT, "retain-http1-call", "HTTP/1 call is null or already released");
        return nullptr;
    }
    return pCall;
}

void tuzHttp1CallDestroy(rimo1call *pCall)
{
    if (pCall)
        callUnref(pCall);
}

bool tuzHttp1CallCancel(rimo1call *pCall)
{
    if (!pCall)
        return nullCall("cancel-http1-call");
    rimo1call *c = pCall;
    // The lock keeps the worker from taking and destroying the transport between the load and the
    // new reference.
    tuzSpinLock(&c->lock);
    void *t = c->terminal.load() || c->cancelRequested.load() ? nullptr : c->transport.load();
    const bool held = t && callTransportRef(c, t);
    // Set under the lock: complete either sees the request when it decides, or has already removed
    // the transport and Cancel returns false.
    if (held)
        c->cancelRequested.store(true);
    tuzSpinUnlock(&c->lock);
    if (!held) {
        // Having nothing left to cancel is no error, so false comes back with the error cleared.
        tuzClearError();
        return false;
    }
    // Aborting can lead to the stream's Close, whose handling takes the same lock, so this runs
    // after the unlock on the reference taken above.
    callTransportAbort(c, t);
    callTransportDestroy(c, t);
    return true;
}

bool tuzHttp1CallPause(rimo1call *pCall)
{
    if (!pCall)
        return nullCall("pause-http1-call");
    rimo1call *c = pCall;
    if (!tuzNetWorkerIsCurrent(c->worker))
        return callError(XERR_STATE, RIMO1_CALL_ERROR_STATE, "pause-http1-call",
                         "HTTP/1 call pause must run on its Worker");
    void *t = c->transport.load();
    if (c->terminal.load() || c->cancelRequested.load() || !t)
        return false;
    if (c->paused.load())
        return true;
    // The exchange is asked first; if it refuses, the transport was not paused and nothing needs
    // undoing.
    if (!tuzHttp1ExchangePause(c->exchange))
        return false;
    c->paused.store(true);
    tuzNetStreamPause(callTcpOf(c, t));
    return true;
}

bool tuzHttp1CallResume(rimo1call *pCall)
{
    if (!pCall)
        return nullCall("resume-http1-call");
    rimo1call *c = pCall;
    tuzSpinLock(&c->lock);
    bool expected = false;
    // resumeSubmitted lets one caller through at a time, as the call has a single resumePost
    // record. Of two Resume calls in a row, the second returns false until the task has cleared
    // the flag.
    bool submitted =
        !c->terminal.load() && c->paused.load() && c->resumeSubmitted.compare_exchange_strong(expected, true);
    if (submitted && !callTryRef(c)) {
        c->resumeSubmitted.store(false);
        submitted = false;
    }
    tuzSpinUnlock(&c->lock);
    if (!submitted)
        return false;
    if (!tuzNetPost(c->worker, &c->resumePost, resumeTask, c)) {
        // resumeTask will not run, so its flag and its reference are given back here.
        c->resumeSubmitted.store(false);
        callUnref(c);
        return false;
    }
    return true;
}

bool tuzHttp1CallPaused(const rimo1call *pCall)
{
    if (!pCall)
        return nullCall("query-http1-call-pause");
    return !pCall->terminal.load() && pCall->paused.load();
}

rimo1callstate tuzHttp1CallState(const rimo1call *pCall)
{
    if (!pCall) {
        nullCall("query-http1-call-state");
        return RIMO1_CALL_FAILED;
    }
    return static_cast<rimo1callstate>(pCall->state.load(std::memory_order_acquire));
}

const xerror *tuzHttp1CallError(const rimo1call *pCall)
{
    if (!pCall) {
        nullCall("query-http1-call-error");
        return nullptr;
    }
    // Pairs with the release store that ends the call. While it is running the error field may
    // still be changing on the worker, so it is not read.
    int32_t state = pCall->state.load(std::memory_order_acquire);
    return state == RIMO1_CALL_RUNNING || state == RIMO1_CALL_SUCCEEDED ? nullptr : pCall->error;
}

}  // extern "C"
