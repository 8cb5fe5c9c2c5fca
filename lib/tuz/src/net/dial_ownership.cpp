/* The dial in the ownership graph: counted and traced only while quiet (no
 * hold, post or resolver hand-over in flight), reporting its engine while it
 * holds it, the pending resolve request, the resolved list, an undelivered
 * stream, the owned callback context and its errors. The adapter admits only
 * dials whose owned Done policy the plan lists. */
#include "core/error_internal.h"
#include "net/dial_internal.h"
#include "net/net_internal.h"

using tuz::net::visitIf;

namespace {

bool dialEdges(const xnetdial *d, tuzownershipvisitor visitor, ptr context)
{
    return visitIf(tuzNetResolveOpOwnership(d->Resolve), visitor, context) &&
           visitIf(tuzNetAddrListOwnership(d->List), visitor, context) &&
           visitIf(tuzNetStreamOwnership(d->Stream), visitor, context) &&
           tuz::net::dialDoneEdge(d, visitor, context) &&
           visitIf(tuzErrorOwnership(d->ResolveError), visitor, context) &&
           visitIf(tuzErrorOwnership(d->Error), visitor, context) &&
           visitIf(tuzErrorOwnership(d->CandidateError), visitor, context);
}

using Ownership = tuz::net::DialOwnership<xnetdial, tuzNetDialBusy, tuzNetDialRetain, tuzNetDialRelease, dialEdges>;

}  // namespace

extern "C" {

const tuzownershipops *tuzNetDialOwnershipOps(void) { return &Ownership::kOps; }

tuzownershipref tuzNetDialOwnership(const xnetdial *dial) { return Ownership::ref(dial); }

const tuzownershipadapterv1 *tuzNetDialOwnershipAdapterV1(tuzownershipref ref,
                                                          const xnetdialownershipv1 *const *policies, size_t count)
{
    return Ownership::adapter(ref, policies, count);
}

const tuzownershipquiescencev1 *tuzNetDialOwnershipQuiescenceV1Get(void) { return &Ownership::kQuiescence; }

}  // extern "C"
