/* The fault handler and the alternate stacks it runs on. A stack overflow
 * leaves the faulting thread no stack of its own, so every thread gets an
 * alternate one; the handler masks all four signals, so a fault inside it
 * ends the process instead of recursing. */
#include "platform/crash.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr uint32_t kAccessViolation = 0xC0000005u;
constexpr uint32_t kInPageError = 0xC0000006u;
constexpr uint32_t kIllegalInstruction = 0xC000001Du;
constexpr uint32_t kIntegerDivideByZero = 0xC0000094u;
constexpr uint32_t kPrivilegedInstruction = 0xC0000096u;
constexpr uint32_t kStackOverflow = 0xC00000FDu;
// Below a thread's stack: glibc's guard pages, and the kernel's gap below a
// growing main stack (256 pages).
constexpr uintptr_t kGuardWindow = uintptr_t(1) << 20;
// A fault this close below the stack pointer is a push or a frame that no
// longer fits (fiber stacks have no recorded bounds).
constexpr uintptr_t kNearStack = 65536;

std::atomic<tuzplatformcrashproc> g_proc;
std::atomic<bool> g_altStacks;
thread_local uintptr_t t_stackLow;

size_t pageSize() { return size_t(sysconf(_SC_PAGESIZE)); }

void noteStackBounds()
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void *low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0)
        t_stackLow = uintptr_t(low);
    pthread_attr_destroy(&attr);
}

bool inStackGuard(uintptr_t address, uintptr_t sp)
{
    uintptr_t low = t_stackLow;
    if (low != 0 && address < low + pageSize() && address + kGuardWindow >= low)
        return true;
    return address < sp + pageSize() && address + kNearStack >= sp;
}

// 0 for a fault the host does not dump: signals sent by a process, and the
// arithmetic faults other than an integer division by zero.
uint32_t exceptionCode(int signo, const siginfo_t *info, uintptr_t sp)
{
    if (info->si_code <= 0)
        return 0;
    switch (signo) {
    case SIGSEGV: return inStackGuard(uintptr_t(info->si_addr), sp) ? kStackOverflow : kAccessViolation;
    case SIGBUS: return kInPageError;
    case SIGILL: return info->si_code == ILL_PRVOPC ? kPrivilegedInstruction : kIllegalInstruction;
    case SIGFPE: return info->si_code == FPE_INTDIV ? kIntegerDivideByZero : 0;
    default: return 0;
    }
}

void onFault(int signo, siginfo_t *info, void *context)
{
    int saved = errno;
    const auto *uc = static_cast<const ucontext_t *>(context);
    uint64_t ip = uint64_t(uc->uc_mcontext.gregs[REG_RIP]);
    uint64_t sp = uint64_t(uc->uc_mcontext.gregs[REG_RSP]);
    uint32_t code = exceptionCode(signo, info, uintptr_t(sp));
    tuzplatformcrashproc proc = g_proc.load();
    if (code != 0 && proc) {
        const tuzplatformcrash crash = {.Code = code,
                                        .Signal = signo,
                                        .SigCode = info->si_code,
                                        .ProcessId = uint32_t(getpid()),
                                        .ThreadId = uint32_t(syscall(SYS_gettid)),
                                        .FaultAddress = uint64_t(uintptr_t(info->si_addr)),
                                        .Ip = ip,
                                        .Sp = sp,
                                        .Context = context};
        proc(&crash);
    }
    // The default action: the signal stays blocked until the handler
    // returns, then ends the process as it would have without us.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signo, &dfl, nullptr);
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signo);
    errno = saved;
}

}  // namespace

void *tuzPlatformAltStackMap()
{
    if (!g_altStacks.load(std::memory_order_acquire))
        return nullptr;
    size_t page = pageSize();
    void *region = mmap(nullptr, kTuzPlatformAltStackSize + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (region == MAP_FAILED)
        return nullptr;
    // The guard page: an alternate stack that overflows faults instead of
    // writing over its neighbour.
    mprotect(region, page, PROT_NONE);
    return static_cast<char *>(region) + page;
}

void tuzPlatformAltStackUse(void *base)
{
    noteStackBounds();
    if (!base)
        return;
    stack_t ss = {};
    ss.ss_sp = base;
    ss.ss_size = kTuzPlatformAltStackSize;
    sigaltstack(&ss, nullptr);
}

void tuzPlatformAltStackDrop(void *base, bool current)
{
    if (!base)
        return;
    if (current) {
        stack_t ss = {};
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
    }
    munmap(static_cast<char *>(base) - pageSize(), kTuzPlatformAltStackSize + pageSize());
}

tuzsyserr tuzPlatformCrashInstall(tuzplatformcrashproc proc)
{
    g_proc.store(proc);
    g_altStacks.store(true, std::memory_order_release);
    // The calling thread's stack lives as long as the process.
    void *base = tuzPlatformAltStackMap();
    if (!base)
        return tuzSysErrOf(ENOMEM, TUZ_SYSERR_FILE);
    tuzPlatformAltStackUse(base);
    struct sigaction sa = {};
    sa.sa_sigaction = onFault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int signo : kSignals)
        sigaddset(&sa.sa_mask, signo);
    for (int signo : kSignals)
        if (sigaction(signo, &sa, nullptr) != 0)
            return tuzSysErrOf(errno, TUZ_SYSERR_FILE);
    return {};
}
