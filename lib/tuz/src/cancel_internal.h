/* Internal half of the cancellation module: the registration, dispatch and
 * release steps behind the public watch calls, and the token views the
 * futures module needs for its own ownership checks. */
#ifndef TUZ_CANCEL_INTERNAL_H
#define TUZ_CANCEL_INTERNAL_H

#include <tuz/cancel.h>

TUZ_BEGIN_DECLS

xcancelwatch *tuzCancelWatchAdd(xcancel *token, xcancelproc procedure, ptr data,
                                const xcancelwatchownershipv1 *policy);
void tuzCancelDispatch(xcancelwatch *watch, xcancelproc procedure, ptr data);
void tuzCancelWatchRelease(xcancelwatch *watch);

/* Quiescence of a token (Busy of its descriptor); false for NULL. */
bool tuzCancelBusy(const xcancel *token);
/* Marks the token requested without running any watch (collector Clear). */
void tuzCancelMarkRequested(xcancel *token);

TUZ_END_DECLS

#endif
