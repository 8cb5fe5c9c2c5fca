/* Futures of the owned network file: reads resolve with an owned xbuffer,
 * writes with the byte count (copied input, or the caller's bytes kept by
 * reference until the real completion), and one close future shared by
 * every caller. Callable from any thread; settlements happen on the file's
 * worker. */
#ifndef TUZ_NET_FILE_FUTURE_H
#define TUZ_NET_FILE_FUTURE_H

#include <tuz/core.h>
#include <tuz/cancel.h>
#include <tuz/future.h>
#include <tuz/net_file.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_NET_FILE_FUTURE
#define TUZ_FEATURE_NET_FILE_FUTURE 1
#endif
#else
#if defined(TUZ_FEATURE_NET_FILE_FUTURE) && (!defined(TUZ_FEATURE_NET_FILE) || !defined(TUZ_FEATURE_FUTURE))
#error "TUZ_FEATURE_NET_FILE_FUTURE requires net_file and future"
#endif
#endif

#ifdef TUZ_FEATURE_NET_FILE_FUTURE

TUZ_BEGIN_DECLS

/* One owned input reference kept until the write's real completion, then
 * given back through Drop(owner, NULL). */
typedef struct xnetfiledataownershipv1 {
    size_t size; /* 24 */
    xfuturefreeproc Drop;
    const tuzownershipops *Ops;
} xnetfiledataownershipv1;

/* The value is an owned xbuffer (empty at end of file): read it with
 * tuzFutureValue. */
xfuture *tuzNetFileReadFuture(xnetfile *file, int64_t offset, size_t size, xcancel *cancel);
/* The value is the byte count; input is copied before the call returns. */
xfuture *tuzNetFileWriteFuture(xnetfile *file, int64_t offset, xbytesview input, xcancel *cancel);
/* Without copying: success consumes one owner reference, failure none. */
xfuture *tuzNetFileWriteRefPolicyV1(xnetfile *file, int64_t offset, xbytesview input, ptr owner,
                                    const xnetfiledataownershipv1 *policy, xcancel *cancel);
/* A new reference to the file's one close future. */
xfuture *tuzNetFileCloseFuture(xnetfile *file);

const xfutureproducerownershipv1 *tuzNetFileFutureProducerPolicyV1Get(void);
const xfutureproducerownershipv1 *tuzNetFileCloseProducerPolicyV1Get(void);
const xfuturepayloadownershipv1 *tuzNetFileFutureBytesPayloadPolicyV1Get(void);
const xcancelwatchownershipv1 *tuzNetFileFutureCancelPolicyV1Get(void);
const tuzownershipquiescencev1 *tuzNetFileFutureOwnershipQuiescenceV1Get(void);
/* The operation adapter when its input policy is one of the listed ones
 * (copies and reads need none). */
const tuzownershipadapterv1 *tuzNetFileFutureOwnershipAdapterV1(
    tuzownershipref ref, const xnetfiledataownershipv1 *const *policies, size_t count,
    const tuzownershippreparationv1 **preparation);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_NET_FILE_FUTURE */

#endif
