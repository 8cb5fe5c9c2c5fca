/* Thread ids, yielding and the runtime's one-time process set-up on Linux.
 * Writes to closed sockets and pipes must fail with EPIPE rather than kill the
 * process, so SIGPIPE is ignored the first time the runtime sets itself up. */
#include "platform/sched.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

thread_local uint64_t tThreadId;
std::atomic<uint32_t> gInitState{0};
std::atomic<int> gBarrier{-1}; /* -1 unknown, 0 unavailable, 1 ready */

}  // namespace

extern "C" {

uint64_t tuzPlatformThreadId(void)
{
    uint64_t id = tThreadId;
    if (__builtin_expect(id == 0, 0)) {
        id = (uint64_t)syscall(SYS_gettid);
        tThreadId = id;
    }
    return id;
}

void tuzPlatformYield(void) { sched_yield(); }

bool tuzPlatformProcessBarrierReady(void)
{
    int state = gBarrier.load(std::memory_order_acquire);
    if (state >= 0)
        return state == 1;
    long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    bool ready = commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
                 syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    int expected = -1;
    gBarrier.compare_exchange_strong(expected, ready ? 1 : 0, std::memory_order_acq_rel);
    return gBarrier.load(std::memory_order_acquire) == 1;
}

void tuzPlatformProcessBarrier(void)
{
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
        abort();
}

void tuzPlatformRuntimeInit(void)
{
    uint32_t state = gInitState.load(std::memory_order_acquire);
    if (state == 2)
        return;
    state = 0;
    if (!gInitState.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
        while (gInitState.load(std::memory_order_acquire) != 2)
            sched_yield();
        return;
    }
    struct sigaction current = {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        !(current.sa_flags & SA_SIGINFO)) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    }
    gInitState.store(2, std::memory_order_release);
}

}  // extern "C"
