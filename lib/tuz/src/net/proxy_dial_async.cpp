/* The proxy dial as a future: the dial kind the shared dial-future machine
 * drives (its value is the tunnel stream) and the start procedure over the
 * owned proxy dial form. */
#include "core/error_internal.h"
#include "net/net_internal.h"
#include "net/net_wait_internal.h"
#include "net/proxy_internal.h"

namespace {

// Bundles the dial's arguments so they fit through the one untyped pointer that start receives.
// The pointers and views inside are borrowed, and the bundle itself lives on the stack of
// tuzNetProxyDialAsync.
struct ProxyDialParameters {
    xnetengine *Engine;
    xnetresolver *Resolver;
    xnetproxy *Proxy;
    xstrview Host;
    uint16_t Port;
    const xnetproxydialconfig *Config;
    const xnetstreamevents *Events;
    ptr StreamData;
};

// Fills the shared machine's slots with this dial's retain, destroy, cancel and ownership
// functions. The same kind object goes to tuzNetDialFutureCreate and to the adapter lookup below,
// so both must keep using this function.
const xnetdialkind &proxyKind()
{
    return tuz::net::dialFutureKind<xnetproxydial, tuzNetProxyDialRetain, tuzNetProxyDialDestroy, tuzNetProxyDialCancel,
                                    tuzNetProxyDialOwnership>();
}

const xnetproxydialownershipv1 &dialPolicy() { return tuz::net::dialFuturePolicy<xnetproxydialownershipv1, xnetproxydial>(); }

// Casts the parameters back, so it must only be paired with a ProxyDialParameters. StreamData
// travels with the stream events, while the future state is the dial's own callback context,
// governed by dialPolicy; swapping the two would still compile.
ptr start(xnetdialfuture *state, ptr parameters)
{
    auto *p = static_cast<ProxyDialParameters *>(parameters);
    return tuzNetProxyDialOwnedV1(p->Engine, p->Resolver, p->Proxy, p->Host, p->Port, p->Config, p->Events,
                                  p->StreamData, state, &dialPolicy());
}

const tuzownershipquiescencev1 &futureQuiescence() { return tuz::net::dialFutureQuiescence(); }

}  // namespace

extern "C" {

xfuture *tuzNetProxyDialAsync(xnetengine *engine, xnetresolver *resolver, xnetproxy *proxy, xstrview host,
                              uint16_t port, const xnetproxydialconfig *config, const xnetstreamevents *events,
                              ptr streamData)
{
    // This local dies on return, so nothing may keep a pointer to it beyond
    // tuzNetDialFutureCreate.
    ProxyDialParameters p = {engine, resolver, proxy, host, port, config, events, streamData};
    return tuzNetDialFutureCreate(&proxyKind(), start, &p);
}

const xfutureproducerownershipv1 *tuzNetProxyDialFutureProducerPolicyV1Get(void)
{
    return tuzNetDialFutureProducerPolicy();
}
const xcancelwatchownershipv1 *tuzNetProxyDialFutureCancelPolicyV1Get(void) { return tuzNetDialFutureCancelPolicy(); }
const xnetproxydialownershipv1 *tuzNetProxyDialFutureDialPolicyV1Get(void) { return &dialPolicy(); }
const xfuturepayloadownershipv1 *tuzNetProxyDialFuturePayloadPolicyV1Get(void)
{
    // The future's value is a stream, just as for a TCP dial, so the TCP future's payload policy
    // is reused here.
    return tuzNetTcpFutureStreamPayloadPolicyV1Get();
}

const tuzownershipadapterv1 *tuzNetProxyDialFutureOwnershipAdapterV1(tuzownershipref ref,
                                                                     const tuzownershippreparationv1 **preparation)
{
    return tuzNetDialFutureAdapterFind(ref, &proxyKind(), preparation);
}

const tuzownershipquiescencev1 *tuzNetProxyDialFutureOwnershipQuiescenceV1Get(void) { return &futureQuiescence(); }

}  // extern "C"
