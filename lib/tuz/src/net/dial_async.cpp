/* The TCP dial as a future and as a blocking call: the dial kind the shared
 * dial-future machine drives (its value is the connected stream), the start
 * procedures over the owned dial forms, and tuzNetConnect, which waits for
 * the future on the calling thread and refuses to run on any worker of the
 * engine, since the dial's callbacks need them. */
#include "core/error_internal.h"
#include "net/dial_internal.h"
#include "net/net_internal.h"
#include "net/net_wait_internal.h"

#include <tuz/wait.h>

namespace {

// Arguments of one dial, bundled so that they fit the single untyped pointer a start procedure
// receives. It only borrows what it points to. Addresses chooses the form of the dial: when it is
// set, Resolver, Host and Port are not read.
struct DialParameters {
    xnetengine *Engine;
    xnetresolver *Resolver;
    cstr Host;
    uint16_t Port;
    xnetaddrlist *Addresses;
    const xnetdialconfig *Config;
    const xnetstreamevents *Events;
    ptr StreamData;
};

// The object's address matters as well as its contents: the future state keeps this pointer, and
// the adapter lookup compares it to tell TCP dials from other kinds.
const xnetdialkind &tcpKind()
{
    return tuz::net::dialFutureKind<xnetdial, tuzNetDialRetain, tuzNetDialDestroy, tuzNetDialCancel,
                                    tuzNetDialOwnership>();
}

const xnetdialownershipv1 &dialPolicy() { return tuz::net::dialFuturePolicy<xnetdialownershipv1, xnetdial>(); }

// Runs inside tuzNetDialFutureCreate, before that call returns. The future state is passed as the
// callback data of the dial, and the dial returned here becomes the state's own, to be destroyed
// on delivery. A null return means failure unless a completion has already arrived.
ptr start(xnetdialfuture *state, ptr parameters)
{
    auto *p = static_cast<DialParameters *>(parameters);
    if (p->Addresses)
        return tuzNetDialAddressesOwnedV1(p->Engine, p->Addresses, p->Config, p->Events, p->StreamData, state,
                                          &dialPolicy());
    return tuzNetDialOwnedV1(p->Engine, p->Resolver, p->Host, p->Port, p->Config, p->Events, p->StreamData, state,
                             &dialPolicy());
}

const tuzownershipquiescencev1 &futureQuiescence() { return tuz::net::dialFutureQuiescence(); }

}  // namespace

extern "C" {

xfuture *tuzNetDialAsync(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                         const xnetdialconfig *config, const xnetstreamevents *events, ptr streamData)
{
    // Living on the stack is enough for p, because start reads it before tuzNetDialFutureCreate
    // returns. The null Addresses selects the host and resolver form.
    DialParameters p = {engine, resolver, host, port, nullptr, config, events, streamData};
    return tuzNetDialFutureCreate(&tcpKind(), start, &p);
}

xfuture *tuzNetDialAddressesAsync(xnetengine *engine, xnetaddrlist *addresses, const xnetdialconfig *config,
                                  const xnetstreamevents *events, ptr streamData)
{
    // Must be caught here: start would read a null list as a request for the host form and dial
    // with a null host.
    if (!addresses) {
        tuzNetRaise(XERR_ARGUMENT, XNET_ERROR_DIAL_CONFIG, "configure-dial", "invalid TCP dial arguments");
        return nullptr;
    }
    DialParameters p = {engine, nullptr, nullptr, 0, addresses, config, events, streamData};
    return tuzNetDialFutureCreate(&tcpKind(), start, &p);
}

xnetstream *tuzNetConnect(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                          const xnetdialconfig *config, const xnetstreamevents *events, ptr streamData,
                          int64_t timeoutMs, xcancel *cancel)
{
    // Turns the relative timeout into a deadline once, up front, so the time spent starting the
    // dial counts against it too.
    return tuzNetConnectWait(engine, resolver, host, port, config, events, streamData, __tuzWaitAfter(timeoutMs),
                             cancel);
}

xnetstream *tuzNetConnectWait(xnetengine *engine, xnetresolver *resolver, cstr host, uint16_t port,
                              const xnetdialconfig *config, const xnetstreamevents *events, ptr streamData,
                              double deadline, xcancel *cancel)
{
    constexpr cstr kConnect = "connect-stream";
    constexpr cstr kIncomplete = "TCP connection did not complete";
    // A null engine skips this test and goes on to the dial call.
    if (engine && tuzNetEngineCurrent(engine)) {
        tuzNetRaise(XERR_STATE, XNET_ERROR_STREAM_CONNECT, kConnect,
                    "a network worker cannot block on its own operation");
        return nullptr;
    }
    // Checked before the dial starts, so a bad deadline leaves nothing to cancel or clean up.
    if (!__tuzWaitValid(deadline))
        return nullptr;
    xfuture *future = tuzNetDialAsync(engine, resolver, host, port, config, events, streamData);
    if (!future)
        return nullptr;
    xfutureresult result;
    xnetstream *stream = nullptr;
    // The future owns the stream in result, so the caller's own reference has to be taken before
    // the future is released below. The result is read only when the wait succeeded.
    if (tuzNetFutureWait(future, nullptr, deadline, cancel, XNET_ERROR_STREAM_CONNECT, kConnect, kIncomplete,
                         &result))
        stream = tuzNetStreamRef(static_cast<xnetstream *>(result.Value));
    if (!stream && tuzFutureState(future) == XFUTURE_PENDING) {
        /* Cancelled by the wait: let the dial's real completion settle it, so
         * nothing is left running behind the caller. */
        xerror *e = tuzTakeError();
        // This wait takes no deadline, so the call can return later than the caller asked, once
        // the dial has settled. Its outcome is dropped: even if the dial connects after all,
        // stream stays null and the first failure is reported.
        if (tuzFutureWait(future) != XWAIT_OK)
            tuzClearError();
        // Puts back the error of the first wait, which tells the caller why the connection failed,
        // rather than anything the second wait raised.
        tuzSetErrorTake(e);
    }
    tuzFutureRelease(future);
    return stream;
}

const xfutureproducerownershipv1 *tuzNetDialFutureProducerPolicyV1Get(void)
{
    return tuzNetDialFutureProducerPolicy();
}
const xcancelwatchownershipv1 *tuzNetDialFutureCancelPolicyV1Get(void) { return tuzNetDialFutureCancelPolicy(); }
const xnetdialownershipv1 *tuzNetDialFutureDialPolicyV1Get(void) { return &dialPolicy(); }
const xfuturepayloadownershipv1 *tuzNetDialFuturePayloadPolicyV1Get(void)
{
    return tuzNetTcpFutureStreamPayloadPolicyV1Get();
}

// States of all dial kinds share one operations table, so the TCP kind is passed along to turn
// down a state that belongs to another kind.
const tuzownershipadapterv1 *tuzNetDialFutureOwnershipAdapterV1(tuzownershipref ref,
                                                                const tuzownershippreparationv1 **preparation)
{
    return tuzNetDialFutureAdapterFind(ref, &tcpKind(), preparation);
}

const tuzownershipquiescencev1 *tuzNetDialFutureOwnershipQuiescenceV1Get(void) { return &futureQuiescence(); }

}  // extern "C"
