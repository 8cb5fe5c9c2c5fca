/* Cooperative cancellation: reference-counted one-shot tokens with an
 * immutable parent chain (cancelling a parent reaches every descendant) and
 * watches whose callback runs at most once, on the thread whose request
 * reached it. Removing a watch joins a callback running elsewhere. The
 * ownership views let a collector inspect tokens and watches at a freeze. */
#ifndef TUZ_CANCEL_H
#define TUZ_CANCEL_H

#include <tuz/core.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_CANCEL
#define TUZ_FEATURE_CANCEL 1
#endif
#endif

TUZ_BEGIN_DECLS

#ifdef TUZ_FEATURE_CANCEL

typedef struct xcancel xcancel;
typedef struct xcancelwatch xcancelwatch;

typedef void (*xcancelproc)(ptr data);

/* An owned watch: the registration holds one real reference to Data,
 * described by Ops and given back once through Drop when the watch is freed. */
typedef struct xcancelwatchownershipv1 {
    size_t size; /* 32 */
    void (*Notify)(ptr data);
    void (*Drop)(ptr data);
    const tuzownershipops *Ops;
} xcancelwatchownershipv1;

xcancel *tuzCancelCreate(void);
xcancel *tuzCancelChild(xcancel *parent);
xcancel *tuzCancelRef(xcancel *token);
void tuzCancelDestroy(xcancel *token);
bool tuzCancelRequest(xcancel *token);
bool tuzCancelRequested(const xcancel *token);

xcancelwatch *tuzCancelWatch(xcancel *token, xcancelproc procedure, ptr data);
xcancelwatch *tuzCancelWatchOwnedV1(xcancel *token, ptr data, const xcancelwatchownershipv1 *policy);
bool tuzCancelTriggered(const xcancelwatch *watch);
void tuzCancelUnwatch(xcancelwatch *watch);
bool tuzCancelUnwatchChecked(xcancelwatch *watch);
/* Release spelling of the unwatch used by other layers; same as the checked form. */
bool tuzCancelWatchRemove(xcancelwatch *watch);

tuzownershipref tuzCancelOwnership(const xcancel *token);
tuzownershipref tuzCancelWatchOwnership(const xcancelwatch *watch);
const tuzownershipquiescencev1 *tuzCancelOwnershipQuiescenceV1Get(void);
const tuzownershipquiescencev1 *tuzCancelWatchOwnershipQuiescenceV1Get(void);

/* Admission views; call them while holding a freeze of the whole graph. */
const tuzownershipadapterv1 *tuzCancelOwnershipAdapterV1(tuzownershipref ref);
const tuzownershipadapterv1 *tuzCancelOwnershipAdapterV2(
    tuzownershipref ref, const xcancelwatchownershipv1 *const *policies, size_t count,
    const tuzownershippreparationv1 **preparation);
const tuzownershipadapterv1 *tuzCancelOwnershipAdapterV3(
    tuzownershipref ref, const xcancelwatchownershipv1 *const *policies, size_t count,
    const tuzownershipfinishv1 **completion);
const tuzownershipadapterv1 *tuzCancelWatchOwnershipAdapterV1(
    tuzownershipref ref, const xcancelwatchownershipv1 *const *policies, size_t count,
    const tuzownershippreparationv1 **preparation);
const tuzownershipadapterv1 *tuzCancelWatchOwnershipAdapterV2(
    tuzownershipref ref, const xcancelwatchownershipv1 *const *policies, size_t count,
    const tuzownershipfinishv1 **completion);

#endif

TUZ_END_DECLS

#endif
