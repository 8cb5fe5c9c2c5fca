/* The proxy dial in the ownership graph: counted and traced only while quiet
 * (no hold or cancel post in flight, started, not finishing), reporting its
 * engine while it holds it, the proxy, the transport dial, the proxy stream,
 * the owned callback context, the handshake's own edges and the recorded
 * error. The adapter admits only dials whose owned Done policy the plan
 * lists. */
#include "core/error_internal.h"
#include "net/dial_internal.h"
#include "net/net_internal.h"
#include "net/proxy_internal.h"

using tuz::net::visitIf;

namespace {

bool proxyDialEdges(const xnetproxydial *d, tuzownershipvisitor visitor, ptr context)
{
    const xnetproxyhandshake *h = d->Handshake;
    return visitIf(tuzNetProxyOwnership(d->Proxy), visitor, context) &&
           visitIf(tuzNetDialOwnership(d->Transport.load(std::memory_order_acquire)), visitor, context) &&
           visitIf(tuzNetStreamOwnership(d->Stream.load(std::memory_order_acquire)), visitor, context) &&
           tuz::net::dialDoneEdge(d, visitor, context) &&
           (!h || (tuzNetProxyHandshakeOwnershipTrace(h, visitor, context) &&
                   visitIf(tuzErrorOwnership(tuzNetProxyHandshakeError(h)), visitor, context))) &&
           visitIf(tuzErrorOwnership(d->Error), visitor, context);
}

using Ownership = tuz::net::DialOwnership<xnetproxydial, tuzNetProxyDialBusy, tuzNetProxyDialRetain,
                                          tuzNetProxyDialRelease, proxyDialEdges>;

}  // namespace

extern "C" {

const tuzownershipops *tuzNetProxyDialOwnershipOps(void) { return &Ownership::kOps; }

tuzownershipref tuzNetProxyDialOwnership(const xnetproxydial *dial) { return Ownership::ref(dial); }

const tuzownershipadapterv1 *tuzNetProxyDialOwnershipAdapterV1(tuzownershipref ref,
                                                               const xnetproxydialownershipv1 *const *policies,
                                                               size_t count)
{
    return Ownership::adapter(ref, policies, count);
}

const tuzownershipquiescencev1 *tuzNetProxyDialOwnershipQuiescenceV1Get(void) { return &Ownership::kQuiescence; }

}  // extern "C"
