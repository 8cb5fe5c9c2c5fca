/* Internal half of the value model's side of the ownership contract: the
 * operations tables that tell the node kinds apart, the collector's adapter
 * tables, the certification predicates shared by the lookups, the guarded
 * reads and the field transactions, and the two opaque records those hand
 * out (a field-transaction record and a read view). */
#ifndef TUZ_VALUE_OWNERSHIP_INTERNAL_H
#define TUZ_VALUE_OWNERSHIP_INTERNAL_H

#include "values/value_internal.h"

/* One object's pending field replacement. */
struct xvalueobjectfieldsv1 {
    xvalue *Receiver;    /* retained */
    xvalue *Observation; /* a clone taken at preparation, sharing its backing then */
    xvalue *Store;       /* the new fields, on a private backing */
    bool Committed;
};

/* What a guarded read shows of one certified object. */
struct xvalueobjectreadv1 {
    const xvaluebacking *Backing;
    uint64_t TypeId;
};

namespace tuz::value {

bool shellCount(const void *data, size_t *count);
bool shellTrace(const void *data, tuzownershipvisitor visitor, ptr context);
bool backingCount(const void *data, size_t *count);
bool backingTrace(const void *data, tuzownershipvisitor visitor, ptr context);
bool lifetimeCount(const void *data, size_t *count);
bool lifetimeTrace(const void *data, tuzownershipvisitor visitor, ptr context);
bool iterCount(const void *data, size_t *count);
bool iterTrace(const void *data, tuzownershipvisitor visitor, ptr context);
bool cursorCount(const void *data, size_t *count);
bool cursorTrace(const void *data, tuzownershipvisitor visitor, ptr context);
bool fieldsCount(const void *data, size_t *count);
bool fieldsTrace(const void *data, tuzownershipvisitor visitor, ptr context);

/* One table per node kind: its identity is the kind. */
inline constexpr tuzownershipops kShellOps = {.Count = shellCount, .Trace = shellTrace};
inline constexpr tuzownershipops kBackingOps = {.Count = backingCount, .Trace = backingTrace};
inline constexpr tuzownershipops kLifetimeOps = {.Count = lifetimeCount, .Trace = lifetimeTrace};
inline constexpr tuzownershipops kIterOps = {.Count = iterCount, .Trace = iterTrace};
inline constexpr tuzownershipops kCursorOps = {.Count = cursorCount, .Trace = cursorTrace};
inline constexpr tuzownershipops kFieldsOps = {.Count = fieldsCount, .Trace = fieldsTrace};

/* Count of a cursor node: false while it cannot be inspected. */
bool cursorCount(const void *data, size_t *count);

/* All six callbacks set and the exact record size. */
bool policyValid(const xvalueobjectownershipv1 *p);
/* The finalizer lifecycle agrees with the policy: an armed finalizer is
 * its Finalize, an owned context its trace and release; a finalized or
 * finished object keeps only what the policy allows. */
bool lifecycleMatches(const ObjectLife *life, const xvalueobjectownershipv1 *p);
/* Certified for exactly p, lifecycle consistent, lifetime node certified
 * too (construction may still be pending). */
bool certifiedFor(const xvaluebacking *b, const xvalueobjectownershipv1 *p);
/* As certifiedFor, for a live backing neither finalizing, cleared nor
 * pending: what a collector may take on. */
bool certifiedLive(const xvaluebacking *b, const xvalueobjectownershipv1 *p);

}  // namespace tuz::value

#endif
