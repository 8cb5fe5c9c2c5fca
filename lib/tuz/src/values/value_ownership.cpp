/* Values as nodes of the ownership graph: the Count and Trace of shells,
 * backings and lifetime nodes, which an inspector under the domain's freeze
 * uses to tell internal references from external roots. A shell traces its
 * backing (or its handle's edges), a backing its lifetime node, its
 * finalizer context and every element slot. */
#include "values/value_internal.h"

using namespace tuz::value;

namespace {

bool shellCount(const void *data, size_t *count);
bool shellTrace(const void *data, tuzownershipvisitor visitor, ptr context);
bool backingCount(const void *data, size_t *count);
bool backingTrace(const void *data, tuzownershipvisitor visitor, ptr context);
bool lifetimeCount(const void *data, size_t *count);
bool lifetimeTrace(const void *data, tuzownershipvisitor visitor, ptr context);

const tuzownershipops kShellOps = {.Count = shellCount, .Trace = shellTrace};
const tuzownershipops kBackingOps = {.Count = backingCount, .Trace = backingTrace};
const tuzownershipops kLifetimeOps = {.Count = lifetimeCount, .Trace = lifetimeTrace};

bool positive(int32_t n, size_t *count)
{
    if (n < 1)
        return false;
    *count = (size_t)n;
    return true;
}

bool shellCount(const void *data, size_t *count)
{
    const auto *v = static_cast<const xvalue *>(data);
    if (!v || !count)
        return false;
    const uint16_t f = flagsOf(v);
    if (f & kStatic) {
        *count = TUZ_NPOS;
        return true;
    }
    return !(f & (kBusy | kFinalizing | kCleared)) && positive(strongOf(v), count);
}

bool shellTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    const auto *v = static_cast<const xvalue *>(data);
    if (!v || !visitor || (flagsOf(v) & (kBusy | kFinalizing | kCleared)))
        return false;
    if (isContainer(v)) {
        if (v->P.Box.User) {
            tuzRaiseUnsupported();
            return false;
        }
        xvaluebacking *b = v->P.Box.Backing;
        return !b || visitor(tuzownershipref{b, &kBackingOps}, context);
    }
    if (v->Type != XVALUE_HANDLE || isWeakRef(v))
        return true;  // weak edges are not strong
    if (v->P.Handle.Trace)
        return v->P.Handle.Trace(v, visitor, context);
    if (!v->P.Handle.Handle && !v->P.Handle.User)
        return true;
    tuzRaiseUnsupported();
    return false;
}

bool backingCount(const void *data, size_t *count)
{
    const auto *b = static_cast<const xvaluebacking *>(data);
    return b && count && !(b->Flags & (kBackingFinalizing | kBackingCleared)) && positive(refsOf(b), count);
}

bool backingTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    const auto *b = static_cast<const xvaluebacking *>(data);
    if (!b || !visitor || (b->Flags & (kBackingFinalizing | kBackingCleared)))
        return false;
    if (b->Type == XVALUE_OBJECT) {
        const ObjectLife *life = lifeOf(b);
        if (life->Node && !visitor(tuzownershipref{life->Node, &kLifetimeOps}, context))
            return false;
        if (life->Context) {
            if (!life->ContextTrace) {
                tuzRaiseUnsupported();
                return false;
            }
            if (!life->ContextTrace(life->Context, visitor, context))
                return false;
        }
    }
    return eachElement(b, [&](xvalue *e) { return visitor(tuzownershipref{e, &kShellOps}, context); });
}

bool lifetimeCount(const void *data, size_t *count)
{
    const auto *node = static_cast<const Lifetime *>(data);
    return node && count && positive(__atomic_load_n(&node->Count, __ATOMIC_ACQUIRE), count);
}

bool lifetimeTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    const auto *node = static_cast<const Lifetime *>(data);
    if (!node || !visitor)
        return false;
    return !node->Context || node->Trace(node->Context, visitor, context);
}

}  // namespace

extern "C" {

tuzownershipref tuzValueOwnership(const xvalue *value) { return tuzownershipref{value, &kShellOps}; }

}  // extern "C"
