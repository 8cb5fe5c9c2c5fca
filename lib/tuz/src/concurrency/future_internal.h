/* Internal half of the futures module: the one settlement path every settling
 * call goes through, for the modules built on futures (combinators, task
 * pools) that settle blocks with outcomes of their own. */
#ifndef TUZ_FUTURE_INTERNAL_H
#define TUZ_FUTURE_INTERNAL_H

#include <tuz/future.h>

TUZ_BEGIN_DECLS

typedef struct tuzfutureoutcome {
    uint32_t State;
    ptr Value;
    xfuturefreeproc Destroy;
    ptr Context;
    xfutureownershiptrace Trace;
    const xfuturepayloadownershipv1 *Policy;
    xerror *Error;    /* a reference the settlement takes over */
    xfuture *Source;  /* a reference the settlement takes over */
} tuzfutureoutcome;

/* True only for the call that settled; report raises STATE on refusal. On
 * refusal nothing of the outcome is consumed. The caller holds a reference
 * to the block (normally its promise) for the whole call. */
bool tuzFutureSettle(xfuture *future, const tuzfutureoutcome *outcome, bool report);

TUZ_END_DECLS

#endif
