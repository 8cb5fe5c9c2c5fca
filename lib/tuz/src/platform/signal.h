/* The process-wide signal hub of the Linux layer, the one place that touches
 * signal dispositions. Its sigaction handler only counts the signal and
 * writes a byte to a close-on-exec pipe; the hub thread reads the pipe and
 * hands each signal's merged count to every subscription that handles it.
 * The signal module's watches subscribe here, and so does runtime code with
 * its own interest in a signal (the host's stop handling, console sessions'
 * SIGWINCH), so one Ctrl+C reaches all of them. This header is that
 * internal subscription interface:
 *
 *   static tuzplatformsignalsub sub;            // lives while subscribed
 *   tuzPlatformSignalSubscribe(&sub, onSignal, data);
 *   tuzPlatformSignalSet(&sub, TUZ_PSIG_INT, TUZ_PSIG_HANDLE);
 *   ...                                         // onSignal(data, 2, count)
 *   tuzPlatformSignalUnsubscribe(&sub);
 *
 * The process disposition of a signal follows every subscription's claim:
 * the hub's handler while any subscription handles it, ignored while none
 * handles and one ignores, otherwise the disposition the hub found before it
 * first changed it, which it puts back. */
#ifndef TUZ_PLATFORM_SIGNAL_H
#define TUZ_PLATFORM_SIGNAL_H

#include <cstdint>

#include "platform/syserr.h"

/* Linux signal numbers the runtime names (the same on every Linux target). */
enum tuzplatformsignal : int {
    TUZ_PSIG_HUP = 1,
    TUZ_PSIG_INT = 2,
    TUZ_PSIG_QUIT = 3,
    TUZ_PSIG_TERM = 15,
    TUZ_PSIG_WINCH = 28,
};

/* Highest signal number a subscription can name. */
constexpr int kTuzPlatformSignalMax = 64;

enum tuzplatformsignalmode : uint8_t {
    TUZ_PSIG_DEFAULT = 0, /* no claim */
    TUZ_PSIG_HANDLE = 1,  /* the hub's handler; the subscription hears it */
    TUZ_PSIG_IGNORE = 2,  /* ignored unless another subscription handles it */
};

/* Runs on the hub thread with the hub's lock held, so it must be short and
 * must not call the hub. signo is the signal and count the deliveries merged
 * since the last call (at least 1). signo 0 reports that the hub stopped
 * listening, count being the Win32 code of the failure; the next handle claim
 * starts it again with a new pipe. */
typedef void (*tuzplatformsignalproc)(void *data, int signo, uint32_t count);

/* Caller storage of a subscription; the hub owns its fields while it is
 * subscribed. */
struct tuzplatformsignalsub {
    tuzplatformsignalproc Proc;
    void *Data;
    tuzplatformsignalsub *Next;
    uint8_t Modes[kTuzPlatformSignalMax + 1];
    bool Linked;
};

/* Links sub with no claims yet. */
void tuzPlatformSignalSubscribe(tuzplatformsignalsub *sub, tuzplatformsignalproc proc, void *data);
/* Sets sub's claim on signo and brings the process disposition in line. A
 * signal the hub cannot take (SIGKILL, SIGSTOP, out of range, the fault
 * signals) fails with 87; a failed change leaves the claim as it was. */
tuzsyserr tuzPlatformSignalSet(tuzplatformsignalsub *sub, int signo, tuzplatformsignalmode mode);
/* Drops every claim of sub and unlinks it: once it returns, sub's procedure
 * does not run again. Reports the first disposition that could not be put
 * back. */
tuzsyserr tuzPlatformSignalUnsubscribe(tuzplatformsignalsub *sub);
/* Signals the hub ignores although the process did not ignore them before
 * the hub first changed them, as bit signo - 1. A child must not inherit
 * them ignored: exec keeps ignored dispositions. */
uint64_t tuzPlatformSignalHubIgnored();
/* Whether the kernel collects exited children by itself under the
 * process's own SIGCHLD disposition (the one found, while claimed): ignored,
 * or the default with SA_NOCLDWAIT. False when a handler of the host's is
 * installed, which a handle claim would silence. */
bool tuzPlatformSignalChildrenCollected();
/* Raises signo on the calling thread (its handler has run when this returns). */
tuzsyserr tuzPlatformSignalRaise(int signo);

#endif
