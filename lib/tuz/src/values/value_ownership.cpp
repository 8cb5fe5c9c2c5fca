/* Values as nodes of the ownership graph: the Count and Trace of shells,
 * backings, lifetime nodes, iterators, cursors and field-transaction
 * records, which an inspector under the domain's freeze uses to tell
 * internal references from external roots. A shell traces its backing (or
 * its handle's edges), a backing its lifetime node, its finalizer context
 * and every element slot; an iteration traces its snapshot. Nodes that are
 * dead, busy, finalizing or cleared cannot be inspected. */
#include "values/value_ownership_internal.h"

using namespace tuz::value;

namespace tuz::value {

namespace {

// Refuses a count below 1 before the cast to size_t, where -1 would become a huge value; on
// refusal *count stays unwritten. The shell, backing, lifetime and cursor counters all end in it.
bool positive(int32_t n, size_t *count)
{
    if (n < 1)
        return false;
    *count = (size_t)n;
    return true;
}

}  // namespace

bool shellCount(const void *data, size_t *count)
{
    const auto *v = static_cast<const xvalue *>(data);
    if (!v || !count)
        return false;
    const uint16_t f = flagsOf(v);
    // A static shell reports TUZ_NPOS in place of a real count, and does so before the state flags
    // are tested: a busy static shell can still be counted, though shellTrace refuses it.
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
        // The edges behind a User container are not known here. Returning true would claim that
        // all edges were reported, so the trace fails with an error instead.
        if (v->P.Box.User) {
            tuzRaiseUnsupported();
            return false;
        }
        xvaluebacking *b = v->P.Box.Backing;
        // A container without a backing has no edges, which is a success. Otherwise the visitor's
        // own answer is passed on, so its refusal ends the trace.
        return !b || visitor(tuzownershipref{b, &kBackingOps}, context);
    }
    if (v->Type != XVALUE_HANDLE || isWeakRef(v))
        return true;  // weak edges are not strong
    if (v->P.Handle.Trace)
        return v->P.Handle.Trace(v, visitor, context);
    // A handle with no Trace callback passes as a leaf only when it carries neither Handle nor
    // User; with either set, its edges are unknown and the trace fails.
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
    // Only object backings have the extra edges of an ObjectLife. They go first, and a refusal
    // there returns before an element is visited.
    if (b->Type == XVALUE_OBJECT) {
        const ObjectLife *life = lifeOf(b);
        if (life->Node && !visitor(tuzownershipref{life->Node, &kLifetimeOps}, context))
            return false;
        if (life->Context) {
            // An owned context that cannot be traced makes the whole backing untraceable, because
            // skipping it would hide references.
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
    return node && count && !node->Cleared && positive(__atomic_load_n(&node->Count, __ATOMIC_ACQUIRE), count);
}

bool lifetimeTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    const auto *node = static_cast<const Lifetime *>(data);
    if (!node || !visitor || node->Cleared)
        return false;
    // Without a context there is nothing to report, so a missing Trace matters only past this
    // point.
    if (!node->Context)
        return true;
    if (!node->Trace) {
        tuzRaiseUnsupported();
        return false;
    }
    return node->Trace(node->Context, visitor, context);
}

// An active iteration must still describe its snapshot: a direction, the
// backing's type, a live backing and, for an object with a finalizer, a
// live shell of that backing as its owner.
bool iterConsistent(const xvalueiter *it)
{
    const xvaluebacking *b = it->Backing;
    // An iterator without a backing is idle and passes whatever its other fields hold.
    if (!b)
        return true;
    // A Direction of 0 is refused like any value but 1 and -1, and so is a backing whose count has
    // already dropped below 1.
    if ((it->Direction != 1 && it->Direction != -1) || it->Type != b->Type || refsOf(b) < 1)
        return false;
    if (it->Type != XVALUE_OBJECT)
        return true;
    const xvalue *owner = it->State.Object.FinalizerOwner;
    return !owner || (owner->Type == XVALUE_OBJECT && owner->P.Box.Backing == b && strongOf(owner) > 0);
}

// Reports the snapshot's edges without checking them. Callers must have passed iterConsistent
// first: iterTrace calls it directly, cursorTrace gets it through cursorCount.
bool iterEdges(const xvalueiter *it, tuzownershipvisitor visitor, ptr context)
{
    if (!it->Backing)
        return true;
    if (!visitor(tuzownershipref{it->Backing, &kBackingOps}, context))
        return false;
    // FinalizerOwner is read only when the type is XVALUE_OBJECT; for other types State.Object is
    // left alone.
    const xvalue *owner = it->Type == XVALUE_OBJECT ? it->State.Object.FinalizerOwner : nullptr;
    return !owner || visitor(tuzownershipref{owner, &kShellOps}, context);
}

// An iterator has no counter that is read here: a consistent one counts as exactly 1, an idle one
// included.
bool iterCount(const void *data, size_t *count)
{
    const auto *it = static_cast<const xvalueiter *>(data);
    if (!it || !count || !iterConsistent(it))
        return false;
    *count = 1;
    return true;
}

bool iterTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    const auto *it = static_cast<const xvalueiter *>(data);
    return it && visitor && iterConsistent(it) && iterEdges(it, visitor, context);
}

bool cursorTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    size_t count = 0;
    // cursorCount serves as the gate and its number is dropped: a cursor that cannot be counted
    // cannot be traced either.
    return visitor && cursorCount(data, &count) &&
           iterEdges(&static_cast<const xvaluecursor *>(data)->Iter, visitor, context);
}

bool fieldsCount(const void *data, size_t *count)
{
    const auto *r = static_cast<const xvalueobjectfieldsv1 *>(data);
    if (!r || !count || !r->Receiver || !r->Observation || !r->Store)
        return false;
    *count = 1;
    return true;
}

bool fieldsTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    size_t count = 0;
    // fieldsCount has checked the three pointers, so the loop below can pass them on without
    // testing for null.
    if (!visitor || !fieldsCount(data, &count))
        return false;
    const auto *r = static_cast<const xvalueobjectfieldsv1 *>(data);
    for (const xvalue *v : {r->Receiver, r->Observation, r->Store})
        if (!visitor(tuzownershipref{v, &kShellOps}, context))
            return false;
    return true;
}

bool cursorCount(const void *data, size_t *count)
{
    const auto *c = static_cast<const xvaluecursor *>(data);
    // Unlike a plain iterator, a cursor without a backing is refused, as is one that is advancing
    // or finished.
    if (!c || !count || __atomic_load_n(&c->Advancing, __ATOMIC_ACQUIRE) ||
        __atomic_load_n(&c->Finished, __ATOMIC_ACQUIRE) || !c->Iter.Backing || !iterConsistent(&c->Iter))
        return false;
    return positive(__atomic_load_n(&c->Count, __ATOMIC_ACQUIRE), count);
}

}  // namespace tuz::value

extern "C" {

// A null value still gets the shell table, and shellCount and shellTrace refuse the null
// themselves. The three functions below return a null table for null input instead.
tuzownershipref tuzValueOwnership(const xvalue *value) { return tuzownershipref{value, &kShellOps}; }

tuzownershipref tuzValueIterOwnership(const xvalueiter *iter)
{
    return iter ? tuzownershipref{iter, &kIterOps} : tuzownershipref{nullptr, nullptr};
}

tuzownershipref tuzValueCursorOwnership(const xvaluecursor *cursor)
{
    return cursor ? tuzownershipref{cursor, &kCursorOps} : tuzownershipref{nullptr, nullptr};
}

tuzownershipref tuzValueObjectFieldsOwnershipV1(const xvalueobjectfieldsv1 *record)
{
    return record ? tuzownershipref{record, &kFieldsOps} : tuzownershipref{nullptr, nullptr};
}

}  // extern "C"
