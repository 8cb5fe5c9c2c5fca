/* Field transactions: a compiler or host replaces the fields of several
 * objects as one step. Each record keeps the receiver, an observation of
 * its backing at preparation and a private store with the new fields; the
 * commit freezes the ownership domain without waiting, proves from a
 * snapshot that no receiver is reachable from outside and that no store
 * reaches its receiver, then exchanges the field stores without allocating,
 * releasing or calling anyone. The old fields are released by Free. */
#include "values/value_ownership_internal.h"

#include <algorithm>

using namespace tuz::value;

namespace {

constexpr size_t kCountLimit = size_t(1) << 60;

bool fail(void (*raise)())
{
    raise();
    return false;
}

// A receiver whose fields may be replaced: an object nobody claims, clears,
// finalizes or is still constructing.
bool receiverReady(const xvalue *v)
{
    const xvaluebacking *b = v->P.Box.Backing;
    return !(flagsOf(v) & (kBusy | kFinalizing | kCleared)) && !v->Claim && b && refsOf(b) > 0 && !b->Claim &&
           !(b->Flags & (kBackingFinalizing | kBackingCleared)) && !lifeOf(b)->ShellClaim &&
           !(lifeOf(b)->Flags & kConstructionPending);
}

bool finalizerBound(const xvalue *v) { return lifeOf(v->P.Box.Backing)->Flags & kFinalizerBound; }

// Releases the record's values, store first, keeping the first error.
void recordRelease(xvalueobjectfieldsv1 *r)
{
    xerror *earlier = tuzErrorSwap(nullptr);
    xerror *first = nullptr;
    {
        Mutation m;
        for (xvalue *v : {r->Store, r->Observation, r->Receiver}) {
            if (!v)
                continue;
            releaseShell(v, m);
            if (xerror *e = tuzErrorSwap(nullptr)) {
                if (first)
                    tuzErrorFree(e);
                else
                    first = e;
            }
        }
    }
    tuzErrorSwap(earlier ? earlier : first);
    if (earlier)
        tuzErrorFree(first);
    tuzFreeAt(r, TUZ_HERE);
}

/* ---- commit ---- */

// One planned exchange: the receiver's fields will come from next.
struct Plan {
    const xvalue *Receiver;
    const xvaluebacking *Next;
};

// A node of the snapshot the commit needs the reachability of.
struct Watched {
    const void *Data;
    bool Found;
    bool Reachable;
};

template <class T, class Key>
T *lookup(T *items, size_t count, const Key *key)
{
    T *end = items + count;
    T *at = std::lower_bound(items, end, key, [](const T &item, const Key *k) { return item.Data < k; });
    return at != end && at->Data == key ? at : nullptr;
}

class Commit {
public:
    Commit(xvalueobjectfieldsv1 *const *records, size_t count, tuzownershipadmitproc admit, ptr context)
        : records_(records), count_(count), admit_(admit), context_(context)
    {
    }
    ~Commit()
    {
        tuzOwnershipSnapshotDestroy(snapshot_);
        tuzFreeAt(sortedRecords_, TUZ_HERE);
        tuzFreeAt(plans_, TUZ_HERE);
        tuzFreeAt(watched_, TUZ_HERE);
        tuzFreeAt(refs_, TUZ_HERE);
    }
    Commit(const Commit &) = delete;
    Commit &operator=(const Commit &) = delete;

    xvalueobjectfieldsresultv1 run(const tuzownershipref *slots, size_t slotCount, size_t *sharedIndex)
    {
        if (!check() || !discover(slots, slotCount) || !watch())
            return XVALUE_OBJECT_FIELDS_ERROR_V1;
        for (size_t i = 0; i < count_; i++) {
            const xvalue *x = records_[i]->Receiver;
            const Watched *shell = lookup(watched_, watchedCount_, static_cast<const void *>(x));
            const Watched *backing =
                finalizerBound(x) ? lookup(watched_, watchedCount_, static_cast<const void *>(x->P.Box.Backing)) : nullptr;
            if (!shell->Found || (backing && !backing->Found)) {
                tuzRaiseState();
                return XVALUE_OBJECT_FIELDS_ERROR_V1;
            }
            if (shell->Reachable || (backing && backing->Reachable)) {
                if (sharedIndex)
                    *sharedIndex = i;
                return XVALUE_OBJECT_FIELDS_SHARED_V1;
            }
            xvalue *store = records_[i]->Store;
            if (!acyclic(&store, 1, x, nullptr, planned, this))
                return XVALUE_OBJECT_FIELDS_ERROR_V1;
        }
        for (size_t i = 0; i < count_; i++)
            exchange(records_[i]);
        return XVALUE_OBJECT_FIELDS_COMMITTED_V1;
    }

private:
    template <class T>
    T *allocate(size_t n)
    {
        return static_cast<T *>(tuzMallocAt(n * sizeof(T), TUZ_HERE));
    }

    // Every record set, uncommitted, its receiver unchanged since the
    // observation and ready; no receiver twice, no finalizer-bound backing
    // under two receivers.
    bool check()
    {
        sortedRecords_ = allocate<const void *>(count_);
        plans_ = allocate<Plan>(count_);
        auto *bound = allocate<const void *>(count_);
        if (!sortedRecords_ || !plans_ || !bound) {
            tuzFreeAt(bound, TUZ_HERE);
            return false;
        }
        size_t boundCount = 0;
        bool ok = true;
        for (size_t i = 0; i < count_ && ok; i++) {
            const xvalueobjectfieldsv1 *r = records_[i];
            ok = r && !r->Committed && r->Receiver && r->Observation && r->Store;
            if (!ok)
                break;
            const xvalue *x = r->Receiver, *o = r->Observation;
            ok = x->Type == XVALUE_OBJECT && x->P.Box.Backing == o->P.Box.Backing && x->TypeId == o->TypeId &&
                 x->P.Box.Hash == o->P.Box.Hash && x->P.Box.Equal == o->P.Box.Equal &&
                 x->P.Box.User == o->P.Box.User && receiverReady(x);
            sortedRecords_[i] = r;
            plans_[i] = Plan{x, r->Store->P.Box.Backing};
            if (ok && finalizerBound(x))
                bound[boundCount++] = x->P.Box.Backing;
        }
        if (ok) {
            std::sort(sortedRecords_, sortedRecords_ + count_);
            std::sort(plans_, plans_ + count_, [](const Plan &a, const Plan &b) { return a.Receiver < b.Receiver; });
            std::sort(bound, bound + boundCount);
            for (size_t i = 1; i < count_ && ok; i++)
                ok = sortedRecords_[i - 1] != sortedRecords_[i] && plans_[i - 1].Receiver != plans_[i].Receiver;
            for (size_t i = 1; i < boundCount && ok; i++)
                ok = bound[i - 1] != bound[i];
        }
        tuzFreeAt(bound, TUZ_HERE);
        return ok || fail(tuzRaiseState);
    }

    // The snapshot: the records are the anchors and, with the caller's
    // slots, the internal references.
    bool discover(const tuzownershipref *slots, size_t slotCount)
    {
        refs_ = allocate<tuzownershipref>(2 * count_ + slotCount);
        if (!refs_)
            return false;
        for (size_t i = 0; i < count_; i++)
            refs_[i] = refs_[count_ + i] = tuzValueObjectFieldsOwnershipV1(records_[i]);
        std::copy(slots, slots + slotCount, refs_ + 2 * count_);
        return tuzOwnershipSnapshotCreate(refs_, count_, refs_ + count_, count_ + slotCount, admit, this,
                                          &snapshot_);
    }

    // Reachability of every receiver and finalizer-bound backing.
    bool watch()
    {
        watched_ = allocate<Watched>(2 * count_);
        if (!watched_)
            return false;
        for (size_t i = 0; i < count_; i++) {
            const xvalue *x = records_[i]->Receiver;
            watched_[watchedCount_++] = Watched{x, false, false};
            if (finalizerBound(x))
                watched_[watchedCount_++] = Watched{x->P.Box.Backing, false, false};
        }
        std::sort(watched_, watched_ + watchedCount_, [](const Watched &a, const Watched &b) { return a.Data < b.Data; });
        const size_t n = tuzOwnershipSnapshotNodeCount(snapshot_);
        for (size_t i = 0; i < n; i++) {
            tuzownershipnode node;
            if (!tuzOwnershipSnapshotNode(snapshot_, i, &node))
                return false;
            if (Watched *w = lookup(watched_, watchedCount_, node.Reference.Data)) {
                w->Found = true;
                w->Reachable = node.Reachable;
            }
        }
        return true;
    }

    // The batch's own records are admitted; the caller decides the rest.
    static bool admit(tuzownershipref ref, ptr context)
    {
        auto *self = static_cast<Commit *>(context);
        if (ref.Ops == &kFieldsOps &&
            std::binary_search(self->sortedRecords_, self->sortedRecords_ + self->count_, ref.Data))
            return true;
        return self->admit_(ref, self->context_);
    }

    // The backing a shell will have once every exchange is done.
    static const xvaluebacking *planned(const xvalue *shell, const void *context)
    {
        const auto *self = static_cast<const Commit *>(context);
        const Plan *begin = self->plans_;
        const Plan *end = begin + self->count_;
        const Plan *at = std::lower_bound(begin, end, shell,
                                          [](const Plan &p, const xvalue *s) { return p.Receiver < s; });
        return at != end && at->Receiver == shell ? at->Next : shell->P.Box.Backing;
    }

    // A finalizer-bound receiver keeps its backing (and duty) and takes the
    // store's fields; any other receiver takes the store's backing.
    static void exchange(xvalueobjectfieldsv1 *r)
    {
        xvalue *x = r->Receiver, *store = r->Store;
        if (finalizerBound(x))
            swapContents(x->P.Box.Backing, store->P.Box.Backing);
        else
            std::swap(x->P.Box.Backing, store->P.Box.Backing);
        r->Committed = true;
    }

    xvalueobjectfieldsv1 *const *records_;
    size_t count_;
    tuzownershipadmitproc admit_;
    ptr context_;
    const void **sortedRecords_ = nullptr;
    Plan *plans_ = nullptr;
    Watched *watched_ = nullptr;
    size_t watchedCount_ = 0;
    tuzownershipref *refs_ = nullptr;
    tuzownershipsnapshot *snapshot_ = nullptr;
};

xvalueobjectfieldsresultv1 commit(xvalueobjectfieldsv1 *const *records, size_t count, const tuzownershipref *slots,
                                  size_t slotCount, tuzownershipadmitproc admit, ptr context, size_t *sharedIndex)
{
    size_t total = 0;
    if ((!records && count) || (!slots && slotCount) || !admit || __builtin_add_overflow(count, slotCount, &total) ||
        total >= kCountLimit) {
        tuzRaiseArgument();
        return XVALUE_OBJECT_FIELDS_ERROR_V1;
    }
    // Never waits for mutators: a busy domain is an answer, not an error.
    tuzownershipscope freeze = {};
    if (!tuzOwnershipFreezeTryBegin(&freeze))
        return XVALUE_OBJECT_FIELDS_BUSY_V1;
    xvalueobjectfieldsresultv1 result = XVALUE_OBJECT_FIELDS_COMMITTED_V1;
    if (count) {
        Commit batch(records, count, admit, context);
        result = batch.run(slots, slotCount, sharedIndex);
    }
    tuzOwnershipMutationLeave(&freeze);
    return result;
}

}  // namespace

extern "C" {

xvalueobjectfieldsv1 *tuzValueObjectFieldsPrepareV1(xvalue *object)
{
    if (!readable(object))
        return nullptr;
    if (object->Type != XVALUE_OBJECT) {
        tuzRaiseType();
        return nullptr;
    }
    Mutation m;
    if (!receiverReady(object)) {
        tuzRaiseState();
        return nullptr;
    }
    auto *r = static_cast<xvalueobjectfieldsv1 *>(tuzCallocAt(1, sizeof(xvalueobjectfieldsv1), TUZ_HERE));
    if (!r)
        return nullptr;
    xvaluebacking *copy = nullptr;
    if (retainChecked(object)) {
        r->Receiver = object;
        r->Observation = cloneShell(object, m);
        if (r->Observation) {
            BusyGuard busy(object);
            copy = busy.ok() ? backingCopy(object->P.Box.Backing, m) : nullptr;
        }
    }
    if (copy && !(r->Store = shellForBacking(copy, object)))
        backingRelease(copy, nullptr, m);
    if (r->Store)
        return r;
    TuzErrorAside aside;
    recordRelease(r);
    return nullptr;
}

bool tuzValueObjectFieldsSetTakeV1(xvalueobjectfieldsv1 *record, xstrview key, xvalue **slot)
{
    if (!record || record->Committed)
        return fail(tuzRaiseState);
    return tuzValueObjectSetTake(record->Store, key, slot);
}

xvalueobjectfieldsresultv1 tuzValueObjectFieldsCommitV1(xvalueobjectfieldsv1 *const *records, size_t count,
                                                        const tuzownershipref *slots, size_t slotCount,
                                                        tuzownershipadmitproc admit, ptr context)
{
    return commit(records, count, slots, slotCount, admit, context, nullptr);
}

xvalueobjectfieldsresultv1 tuzValueObjectFieldsCommitV2(xvalueobjectfieldsv1 *const *records, size_t count,
                                                        const tuzownershipref *slots, size_t slotCount,
                                                        tuzownershipadmitproc admit, ptr context,
                                                        size_t *sharedIndex)
{
    return commit(records, count, slots, slotCount, admit, context, sharedIndex);
}

void tuzValueObjectFieldsFreeV1(xvalueobjectfieldsv1 *record)
{
    if (record)
        recordRelease(record);
}

}  // extern "C"
