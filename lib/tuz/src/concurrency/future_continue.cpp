/* Continuations: one heap record per derived future, linked to its source by
 * a phased watch. The watch's Notify runs the procedure (or forwards the
 * source) on the settling thread, inside that thread's drain list, so a long
 * chain of continuations keeps a constant stack; its Release gives back
 * everything the record holds and runs the data's destroy exactly once. */
#include <tuz/future.h>
#include <tuz/memory.h>

#include "concurrency/future_internal.h"
#include "core/core_internal.h"
#include "core/error_internal.h"

namespace {

struct Continuation {
    xfuturewatch Watch; // its data is the record itself
    xfuture *Source;
    xpromise *Output; // one producer reference, until the run drops it
    xcancel *OutputToken;
    xcancelwatch *CancelWatch; // cancel-source forms only
    tuzfuturecontinuation Spec;
};

Continuation *recordOf(const void *data) { return static_cast<Continuation *>(const_cast<void *>(data)); }

/* The output's token watch of the cancel-source forms. */
void cancelSource(ptr data)
{
    TuzErrorAside aside;
    // Our own reference: the record may be released while the cancel runs.
    xfuture *source = tuzFutureRef(recordOf(data)->Source);
    if (!source)
        return;
    tuzFutureCancel(source);
    tuzFutureRelease(source);
}

bool procedureRuns(uint32_t kind, xfuturestate state)
{
    return kind == TUZ_FUTURE_CONTINUE || (kind == TUZ_FUTURE_THEN && state == XFUTURE_RESOLVED) ||
           (kind == TUZ_FUTURE_CATCH && state == XFUTURE_FAILED);
}

/* The watch's Notify: the source is settled. */
void run(ptr data)
{
    Continuation *c = recordOf(data);
    TuzErrorAside aside;
    xpromise *out = c->Output;
    bool cancelled = tuzCancelRequested(c->OutputToken);
    xfutureresult r;
    if (!tuzFutureResult(c->Source, &r)) {
        tuzPromiseClose(out);
    } else if (c->Spec.Kind == TUZ_FUTURE_FINALLY) {
        c->Spec.Finally(&r, c->Spec.Data);
        if (cancelled || tuzCancelRequested(c->OutputToken))
            tuzPromiseCancel(out);
        else
            tuzPromiseForward(out, c->Source);
    } else if (cancelled) {
        tuzPromiseCancel(out);
    } else if (procedureRuns(c->Spec.Kind, r.State)) {
        c->Spec.Proc(&r, out, c->Spec.Data);
    } else {
        tuzPromiseForward(out, c->Source);
    }
    // An output neither settled nor retained by the procedure closes here.
    c->Output = nullptr;
    tuzPromiseRelease(out);
}

/* The watch's Release, and the undo of a failed set-up. */
void release(ptr data)
{
    Continuation *c = recordOf(data);
    TuzErrorAside aside;
    tuzCancelUnwatch(c->CancelWatch); // joins a cancel running elsewhere
    tuzPromiseRelease(c->Output);
    if (c->Spec.Destroy) {
        TuzMutationScope scope;
        c->Spec.Destroy(c->Spec.Data, c->Spec.Context);
    }
    tuzCancelDestroy(c->OutputToken);
    tuzFutureRelease(c->Source);
    tuzFree(c);
}

/* The strong references the record holds while its watch is linked. */
bool trace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    const Continuation *c = recordOf(data);
    const tuzownershipref refs[] = { tuzFutureOwnership(c->Source), tuzPromiseOwnership(c->Output),
                                     tuzCancelOwnership(c->OutputToken),
                                     tuzCancelWatchOwnership(c->CancelWatch) };
    for (const tuzownershipref &ref : refs)
        if (ref.Data && !visitor(ref, context))
            return false;
    return true;
}

xfuture *continueWith(xfuture *source, const tuzfuturecontinuation &spec, bool owned)
{
    bool hasProc = spec.Kind == TUZ_FUTURE_FINALLY ? spec.Finally != nullptr : spec.Proc != nullptr;
    if (!source || !hasProc || (owned && !spec.Destroy)) {
        tuzRaiseArgument();
        return nullptr;
    }
    return tuzFutureContinueCreate(source, &spec);
}

tuzfuturecontinuation procSpec(uint32_t kind, xfuturecontinueproc proc, ptr data, xfuturefreeproc destroy,
                               ptr context, bool cancelSource)
{
    return tuzfuturecontinuation{ kind, proc, nullptr, data, destroy, context, cancelSource };
}

} // namespace

extern "C" {

xfuture *tuzFutureContinueCreate(xfuture *source, const tuzfuturecontinuation *spec)
{
    xfuture *output = nullptr;
    Continuation *c = nullptr;
    {
        TuzMutationScope scope;
        if (!tuzFutureRef(source))
            return nullptr;
        xpromise *promise = tuzPromiseCreate(&output, nullptr);
        c = promise ? static_cast<Continuation *>(tuzCallocAt(1, sizeof(Continuation), TUZ_HERE)) : nullptr;
        if (!c) {
            xerror *e = tuzTakeError();
            tuzPromiseRelease(promise);
            tuzFutureRelease(output);
            tuzFutureRelease(source);
            tuzSetErrorTake(e);
            return nullptr;
        }
        c->Source = source;
        c->Output = promise;
        c->Spec = *spec;
    }
    c->OutputToken = tuzPromiseCancelToken(c->Output);
    bool ok = c->OutputToken != nullptr;
    if (ok && spec->CancelSource)
        ok = (c->CancelWatch = tuzCancelWatch(c->OutputToken, cancelSource, c)) != nullptr;
    xfuturewatchresult added = XFUTURE_WATCH_ERROR;
    if (ok && tuzFutureWatchInitPhased(&c->Watch, run, release, c, trace))
        added = tuzFutureWatchAdd(source, &c->Watch);
    if (added == XFUTURE_WATCH_PENDING)
        return output;
    if (added == XFUTURE_WATCH_READY) {
        run(c);
        release(c);
        return output;
    }
    // Not accepted: the data stays with the caller.
    xerror *e = tuzTakeError();
    c->Spec.Destroy = nullptr;
    release(c);
    tuzFutureRelease(output);
    tuzSetErrorTake(e);
    return nullptr;
}

xfuture *tuzFutureContinue(xfuture *source, xfuturecontinueproc proc, ptr data)
{
    return continueWith(source, procSpec(TUZ_FUTURE_CONTINUE, proc, data, nullptr, nullptr, false), false);
}

xfuture *tuzFutureContinueOwned(xfuture *source, xfuturecontinueproc proc, ptr data, xfuturefreeproc destroy,
                                ptr context)
{
    return continueWith(source, procSpec(TUZ_FUTURE_CONTINUE, proc, data, destroy, context, false), true);
}

xfuture *tuzFutureContinueOwnedCancelSource(xfuture *source, xfuturecontinueproc proc, ptr data,
                                            xfuturefreeproc destroy, ptr context)
{
    return continueWith(source, procSpec(TUZ_FUTURE_CONTINUE, proc, data, destroy, context, true), true);
}

xfuture *tuzFutureThen(xfuture *source, xfuturecontinueproc proc, ptr data)
{
    return continueWith(source, procSpec(TUZ_FUTURE_THEN, proc, data, nullptr, nullptr, false), false);
}

xfuture *tuzFutureThenOwned(xfuture *source, xfuturecontinueproc proc, ptr data, xfuturefreeproc destroy,
                            ptr context)
{
    return continueWith(source, procSpec(TUZ_FUTURE_THEN, proc, data, destroy, context, false), true);
}

xfuture *tuzFutureThenOwnedCancelSource(xfuture *source, xfuturecontinueproc proc, ptr data,
                                        xfuturefreeproc destroy, ptr context)
{
    return continueWith(source, procSpec(TUZ_FUTURE_THEN, proc, data, destroy, context, true), true);
}

xfuture *tuzFutureCatch(xfuture *source, xfuturecontinueproc proc, ptr data)
{
    return continueWith(source, procSpec(TUZ_FUTURE_CATCH, proc, data, nullptr, nullptr, false), false);
}

xfuture *tuzFutureCatchOwned(xfuture *source, xfuturecontinueproc proc, ptr data, xfuturefreeproc destroy,
                             ptr context)
{
    return continueWith(source, procSpec(TUZ_FUTURE_CATCH, proc, data, destroy, context, false), true);
}

xfuture *tuzFutureFinally(xfuture *source, xfuturefinallyproc proc, ptr data)
{
    tuzfuturecontinuation spec = { TUZ_FUTURE_FINALLY, nullptr, proc, data, nullptr, nullptr, false };
    return continueWith(source, spec, false);
}

xfuture *tuzFutureFinallyOwned(xfuture *source, xfuturefinallyproc proc, ptr data, xfuturefreeproc destroy,
                               ptr context)
{
    tuzfuturecontinuation spec = { TUZ_FUTURE_FINALLY, nullptr, proc, data, destroy, context, false };
    return continueWith(source, spec, true);
}

} // extern "C"
