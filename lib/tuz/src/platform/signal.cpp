/* The signal hub: claim counts per signal decide each disposition, the
 * async-signal-safe handler bumps a saturating counter and writes one byte to
 * the self-pipe (a full pipe loses nothing: the counter carries the count),
 * and the hub thread, started with the first handled signal, drains the pipe
 * and fans the counts out to the subscriptions under the hub's lock. When the
 * last handle claim goes the pipe is closed and the thread joined; the next
 * handle claim starts both again. */
#include "platform/signal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "platform/locks.h"
#include "platform/threads.h"

static_assert(TUZ_PSIG_HUP == SIGHUP && TUZ_PSIG_INT == SIGINT && TUZ_PSIG_QUIT == SIGQUIT &&
              TUZ_PSIG_TERM == SIGTERM && TUZ_PSIG_WINCH == SIGWINCH);
static_assert(kTuzPlatformSignalMax < NSIG);

namespace {

enum Disposition : uint8_t { kFound = 0, kHandled = 1, kIgnored = 2 };

struct Claims {
    uint32_t handle;
    uint32_t ignore;
    Disposition current;
    struct sigaction found;  // the disposition before the hub changed it
};

// gLife serialises the hub's start and stop (taken before gLock): a stop
// joins the thread outside gLock, which the thread may still need to finish
// a delivery, and no start may begin before that join.
tuzplatformmutex gLife;  // zero-filled: ready
tuzplatformmutex gLock;  // zero-filled: ready
tuzplatformsignalsub *gSubs;
Claims gClaims[kTuzPlatformSignalMax + 1];
bool gThreadRunning;     // the thread serves the pipe
bool gThreadJoinable;    // a thread that nobody joined yet (running or failed)
uint64_t gThread;
std::atomic<bool> gStopping;  // set while a stop closes the pipe and joins
int gReadFd = -1;
std::atomic<int> gWriteFd{-1};
std::atomic<uint32_t> gPending[kTuzPlatformSignalMax + 1];
// The handler counts itself in gWriting before it loads gWriteFd; the hub
// unpublishes gWriteFd before it waits for gWriting to drain. Both are
// sequentially consistent so the hub never closes a descriptor mid-write.
std::atomic<uint32_t> gWriting;  // handlers between loading and using gWriteFd

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "the handler may only touch lock-free atomics");

void onSignal(int signo)
{
    int saved = errno;
    std::atomic<uint32_t> &pending = gPending[signo];
    uint32_t v = pending.load(std::memory_order_relaxed);
    while (v != UINT32_MAX && !pending.compare_exchange_weak(v, v + 1, std::memory_order_relaxed))
        ;
    gWriting.fetch_add(1);
    int fd = gWriteFd.load();
    if (fd >= 0) {
        char byte = 0;
        ssize_t ignored = write(fd, &byte, 1);
        (void)ignored;
    }
    gWriting.fetch_sub(1, std::memory_order_release);
    errno = saved;
}

bool takeable(int signo)
{
    if (signo < 1 || signo > kTuzPlatformSignalMax)
        return false;
    switch (signo) {
    case SIGKILL:
    case SIGSTOP:
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE: return false;
    default: return true;
    }
}

/* Calls every handling subscription; the caller holds gLock. */
void deliver(int signo, uint32_t count)
{
    for (tuzplatformsignalsub *s = gSubs; s; s = s->Next)
        if (signo == 0 || s->Modes[signo] == TUZ_PSIG_HANDLE)
            s->Proc(s->Data, signo, count);
}

bool anyHandled()
{
    for (const Claims &c : gClaims)
        if (c.handle)
            return true;
    return false;
}

void *hubMain(void *arg)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals run on the other threads
    char bytes[64];
    int fd = (int)(intptr_t)arg;
    for (;;) {
        ssize_t n = read(fd, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR)
            continue;
        bool readEndLost = n < 0 && errno == EBADF;
        if (n <= 0 && gStopping.load()) {
            // The stop closed the write end; the read end is ours to close.
            if (!readEndLost)
                close(fd);
            return nullptr;
        }
        if (n <= 0) {
            // Another part of the program closed or replaced one of our
            // descriptors. Stop, forget the pipe and tell the subscriptions.
            // Only the end still known to be ours is closed: the number of
            // the other may already name someone else's file.
            uint32_t code = n < 0 ? tuzSysErrFromErrno(errno, TUZ_SYSERR_FILE) : 109;  // 109: broken pipe
            TuzPlatformLockGuard guard(&gLock);
            if (gStopping.load()) {
                if (!readEndLost)
                    close(fd);
                return nullptr;
            }
            int writeFd = gWriteFd.exchange(-1);
            while (gWriting.load())
                sched_yield();
            if (readEndLost)
                close(writeFd);
            else
                close(fd);
            gReadFd = -1;
            gThreadRunning = false;
            deliver(0, code);
            return nullptr;
        }
        TuzPlatformLockGuard guard(&gLock);
        for (int signo = 1; signo <= kTuzPlatformSignalMax; ++signo)
            if (uint32_t count = gPending[signo].exchange(0, std::memory_order_acq_rel))
                deliver(signo, count);
    }
}

/* Unpublishes the write end and closes it once no handler is using it. */
void closeWriteEnd()
{
    int writeFd = gWriteFd.exchange(-1);
    while (gWriting.load())
        sched_yield();
    if (writeFd >= 0)
        close(writeFd);
}

/* Pipe and thread for the first handled signal; the caller holds gLife and
 * gLock. */
tuzsyserr startHub()
{
    if (gThreadRunning)
        return {};
    if (gThreadJoinable) {
        // A thread that stopped after a failure: it is past its last use of gLock.
        tuzPlatformThreadJoin(gThread);
        gThreadJoinable = false;
    }
    // Counts left from handlers that were still running when the last
    // claim went belong to nobody.
    if (!anyHandled())
        for (std::atomic<uint32_t> &p : gPending)
            p.store(0, std::memory_order_relaxed);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return tuzSysErrOf(errno, TUZ_SYSERR_FILE);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    gReadFd = fds[0];
    gWriteFd.store(fds[1]);
    tuzsyserr err = tuzPlatformThreadStartJoinable(hubMain, (void *)(intptr_t)fds[0], "tuz-signals", &gThread);
    if (err.Code != 0) {
        closeWriteEnd();
        close(fds[0]);
        gReadFd = -1;
        return err;
    }
    gThreadRunning = gThreadJoinable = true;
    return {};
}

/* With no handle claim left, closes the pipe and hands back the thread to
 * join once gLock is released; the caller holds gLife and gLock. */
bool stopIfIdle(uint64_t *thread)
{
    if (!gThreadJoinable || anyHandled())
        return false;
    gStopping.store(true);
    if (gThreadRunning) {
        closeWriteEnd();
        gReadFd = -1;
        gThreadRunning = false;
    }
    *thread = gThread;
    gThreadJoinable = false;
    return true;
}

/* Joins a stopped hub thread; the caller holds gLife only. */
void finishStop(uint64_t thread)
{
    tuzPlatformThreadJoin(thread);
    gStopping.store(false);
}

/* Brings signo's disposition in line with its claims; the caller holds gLock. */
tuzsyserr applyClaims(int signo)
{
    Claims &c = gClaims[signo];
    Disposition want = c.handle ? kHandled : c.ignore ? kIgnored : kFound;
    if (want == c.current)
        return {};
    if (want == kHandled)
        if (tuzsyserr err = startHub(); err.Code)
            return err;
    int rc;
    if (want == kFound) {
        rc = sigaction(signo, &c.found, nullptr);
    } else {
        struct sigaction act = {};
        act.sa_handler = want == kHandled ? onSignal : SIG_IGN;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESTART;
        rc = sigaction(signo, &act, c.current == kFound ? &c.found : nullptr);
    }
    if (rc != 0)
        return tuzSysErrOf(errno, TUZ_SYSERR_FILE);
    c.current = want;
    return {};
}

/* Moves sub's claim on signo to mode; the caller holds gLock. */
tuzsyserr setClaim(tuzplatformsignalsub *sub, int signo, tuzplatformsignalmode mode)
{
    Claims &c = gClaims[signo];
    Claims before = c;
    uint8_t old = sub->Modes[signo];
    if (old == mode)
        return {};
    if (old == TUZ_PSIG_HANDLE)
        --c.handle;
    else if (old == TUZ_PSIG_IGNORE)
        --c.ignore;
    if (mode == TUZ_PSIG_HANDLE)
        ++c.handle;
    else if (mode == TUZ_PSIG_IGNORE)
        ++c.ignore;
    tuzsyserr err = applyClaims(signo);
    if (err.Code) {
        c.handle = before.handle;
        c.ignore = before.ignore;
        return err;
    }
    sub->Modes[signo] = (uint8_t)mode;
    return {};
}

/* Drops every claim of sub and unlinks it; *first gets the first
 * disposition that could not be put back. The caller holds gLock. */
void dropClaims(tuzplatformsignalsub *sub, tuzsyserr *first)
{
    for (int signo = 1; signo <= kTuzPlatformSignalMax; ++signo) {
        tuzsyserr err = setClaim(sub, signo, TUZ_PSIG_DEFAULT);
        if (err.Code) {
            // The claim goes anyway: nobody is left to hear the signal.
            Claims &c = gClaims[signo];
            if (sub->Modes[signo] == TUZ_PSIG_HANDLE)
                --c.handle;
            else if (sub->Modes[signo] == TUZ_PSIG_IGNORE)
                --c.ignore;
            sub->Modes[signo] = TUZ_PSIG_DEFAULT;
            if (first->Code == 0)
                *first = err;
        }
    }
    for (tuzplatformsignalsub **p = &gSubs; *p; p = &(*p)->Next) {
        if (*p == sub) {
            *p = sub->Next;
            break;
        }
    }
    sub->Next = nullptr;
    sub->Linked = false;
}

}  // namespace

uint64_t tuzPlatformSignalHubIgnored()
{
    TuzPlatformLockGuard guard(&gLock);
    uint64_t mask = 0;
    for (int signo = 1; signo <= kTuzPlatformSignalMax; ++signo) {
        const Claims &c = gClaims[signo];
        if (c.current == kIgnored && c.found.sa_handler != SIG_IGN)
            mask |= uint64_t{1} << (signo - 1);
    }
    return mask;
}

bool tuzPlatformSignalChildrenCollected()
{
    TuzPlatformLockGuard guard(&gLock);
    const Claims &c = gClaims[SIGCHLD];
    struct sigaction own = c.found;
    if (c.current == kFound && sigaction(SIGCHLD, nullptr, &own) != 0)
        return false;
    return own.sa_handler == SIG_IGN || (own.sa_handler == SIG_DFL && (own.sa_flags & SA_NOCLDWAIT));
}

void tuzPlatformSignalSubscribe(tuzplatformsignalsub *sub, tuzplatformsignalproc proc, void *data)
{
    TuzPlatformLockGuard guard(&gLock);
    sub->Proc = proc;
    sub->Data = data;
    for (uint8_t &m : sub->Modes)
        m = TUZ_PSIG_DEFAULT;
    sub->Next = gSubs;
    sub->Linked = true;
    gSubs = sub;
}

tuzsyserr tuzPlatformSignalSet(tuzplatformsignalsub *sub, int signo, tuzplatformsignalmode mode)
{
    if (!takeable(signo) || mode > TUZ_PSIG_IGNORE)
        return tuzSysErrOf(EINVAL, TUZ_SYSERR_FILE);
    TuzPlatformLockGuard life(&gLife);
    tuzsyserr err = {};
    uint64_t thread;
    bool stopped;
    {
        TuzPlatformLockGuard guard(&gLock);
        if (!sub->Linked)
            return tuzSysErrOf(EINVAL, TUZ_SYSERR_FILE);
        // A handle claim also restarts a hub that stopped after a failure.
        if (mode == TUZ_PSIG_HANDLE)
            err = startHub();
        if (err.Code == 0)
            err = setClaim(sub, signo, mode);
        stopped = stopIfIdle(&thread);
    }
    if (stopped)
        finishStop(thread);
    return err;
}

tuzsyserr tuzPlatformSignalUnsubscribe(tuzplatformsignalsub *sub)
{
    TuzPlatformLockGuard life(&gLife);
    uint64_t thread;
    bool stopped;
    tuzsyserr first = {};
    {
        TuzPlatformLockGuard guard(&gLock);
        if (!sub->Linked)
            return first;
        dropClaims(sub, &first);
        stopped = stopIfIdle(&thread);
    }
    if (stopped)
        finishStop(thread);
    return first;
}

tuzsyserr tuzPlatformSignalRaise(int signo)
{
    if (raise(signo) != 0)
        return tuzSysErrOf(errno ? errno : EINVAL, TUZ_SYSERR_FILE);
    return {};
}
