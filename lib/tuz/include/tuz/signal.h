/* Process signals as ordinary callbacks. A signal never runs user code where
 * it lands: it is counted, and one runtime thread, the signal dispatcher,
 * turns the counts into xsignalevent batches and calls the watches of that
 * signal in registration order, one at a time. The module also ignores,
 * restores and raises signals and keeps per-signal totals. On Linux INT is
 * SIGINT, TERM SIGTERM, BREAK SIGQUIT, HUP and CLOSE both SIGHUP; LOGOFF and
 * SHUTDOWN do not exist there. */
#ifndef TUZ_SIGNAL_H
#define TUZ_SIGNAL_H

#include <tuz/core.h>

#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_SIGNAL
#define TUZ_FEATURE_SIGNAL 1
#endif
#else
#if defined(TUZ_FEATURE_SIGNAL) && (!defined(TUZ_FEATURE_ATOMIC) || !defined(TUZ_FEATURE_ONCE) || \
                                    !defined(TUZ_FEATURE_COND) || !defined(TUZ_FEATURE_THREAD))
#error "TUZ_FEATURE_SIGNAL requires atomic, once, cond and thread"
#endif
#endif

TUZ_BEGIN_DECLS

#ifdef TUZ_FEATURE_SIGNAL

/* Codes are the same on every platform. */
typedef enum xsignal {
    XSIGNAL_NONE = 0,
    XSIGNAL_HUP = 1,
    XSIGNAL_INT = 2,
    XSIGNAL_TERM = 15,
    XSIGNAL_BREAK = 1001,
    XSIGNAL_CLOSE = 1002,
    XSIGNAL_LOGOFF = 1003,
    XSIGNAL_SHUTDOWN = 1004
} xsignal;

/* Codes of the error domain "tuz.signal". */
typedef enum xsignalerror {
    XSIGNAL_ERROR_CODE = 1,
    XSIGNAL_ERROR_UNSUPPORTED = 2,
    XSIGNAL_ERROR_SYSTEM = 3,
    XSIGNAL_ERROR_STATE = 4
} xsignalerror;

/* One dispatch: Count native notifications merged, SystemCode the native
 * number of the last of them, Total the running total since the last clear
 * (this batch included), Time when the dispatcher took the batch. */
typedef struct xsignalevent {
    xsignal Code;
    int32_t SystemCode;
    uint32_t Count;
    uint64_t Total;
    xtime Time;
    cstr Name;
} xsignalevent;

typedef struct xsignalwatch xsignalwatch;

/* Runs on the dispatcher thread; event is borrowed for the call. */
typedef void (*xsignalproc)(xsignalwatch *watch, const xsignalevent *event, ptr data);
typedef void (*xsignalfreeproc)(ptr data);

bool tuzSignalSupported(xsignal code);
cstr tuzSignalName(xsignal code);

/* The caller owns one reference: tuzSignalFree ends the watch and drops it.
 * The Once forms end after their first dispatch; the Owned forms call free
 * on data when the last reference goes (not when creation fails). */
xsignalwatch *tuzSignalOn(xsignal code, xsignalproc proc, ptr data);
xsignalwatch *tuzSignalOnOwned(xsignal code, xsignalproc proc, ptr data, xsignalfreeproc free);
xsignalwatch *tuzSignalOnce(xsignal code, xsignalproc proc, ptr data);
xsignalwatch *tuzSignalOnceOwned(xsignal code, xsignalproc proc, ptr data, xsignalfreeproc free);
xsignalwatch *tuzSignalRef(xsignalwatch *watch);
/* Idempotent; off the dispatcher thread it returns after a running callback
 * of the watch has finished. */
bool tuzSignalOff(xsignalwatch *watch);
void tuzSignalFree(xsignalwatch *watch);
bool tuzSignalActive(xsignalwatch *watch);
xsignal tuzSignalCode(xsignalwatch *watch);

bool tuzSignalHealthy(void);
/* Ignore drops the signal's watches and swallows the signal; Restore drops
 * them and puts back the disposition found before the runtime changed it. */
bool tuzSignalIgnore(xsignal code);
bool tuzSignalRestore(xsignal code);
bool tuzSignalRestoreAll(void);
/* INT and TERM only. */
bool tuzSignalRaise(xsignal code);

/* XSIGNAL_NONE counts or clears every signal. */
uint64_t tuzSignalCount(xsignal code);
bool tuzSignalReceived(xsignal code);
bool tuzSignalClear(xsignal code);
/* Ends every watch, restores every signal and stops the dispatcher; not
 * allowed from a callback. */
bool tuzSignalShutdown(void);

#endif /* TUZ_FEATURE_SIGNAL */

TUZ_END_DECLS

#endif
