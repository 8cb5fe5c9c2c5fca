/* Fibers on Linux: fcontext switches on mmap'ed stacks. Every jump passes a
 * hop {from, to} on the jumping stack, so the side that arrives stores where
 * `from` stopped and learns which fiber it is; the annotations for the
 * address and thread sanitizers sit around each jump. jump_fcontext saves and
 * restores MXCSR and the x87 control word, so each side keeps its own
 * floating-point control state. */
#include "platform/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

namespace fctx = boost::context::detail;

size_t pageSize()
{
    static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return page;
}

[[noreturn]] void trampoline(fctx::transfer_t t)
{
    tuzplatformfiber *self = tuzPlatformFiberArrive(t);
    self->Entry(self->Arg);
    abort(); /* an entry leaves through tuzPlatformFiberExit */
}

}  // namespace

tuzsyserr tuzPlatformFiberCreate(tuzplatformfiber *fiber, size_t size, tuzplatformfiberentry entry, void *arg)
{
    size_t page = pageSize();
    size_t stack = (size + page - 1) / page * page;
    size_t total = stack + page;
    if (stack < size || total < stack)
        return tuzSysErrOf(ENOMEM, TUZ_SYSERR_FILE);
    void *map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                     -1, 0);
    if (map == MAP_FAILED)
        return tuzSysErrOf(errno, TUZ_SYSERR_FILE);
    /* The stack grows down onto the guard page: an overflow faults there. */
    if (mprotect(map, page, PROT_NONE) != 0) {
        int err = errno;
        munmap(map, total);
        return tuzSysErrOf(err, TUZ_SYSERR_FILE);
    }
    memset(fiber, 0, sizeof *fiber);
    fiber->Map = map;
    fiber->MapSize = total;
    fiber->Entry = entry;
    fiber->Arg = arg;
    fiber->StackBottom = static_cast<char *>(map) + page;
    fiber->StackSize = stack;
    fiber->Context = fctx::make_fcontext(static_cast<char *>(map) + total, stack, trampoline);
#ifdef TUZ_FIBER_TSAN
    fiber->Tsan = __tsan_create_fiber(0);
#endif
    return {};
}

void tuzPlatformFiberDestroy(tuzplatformfiber *fiber)
{
    if (!fiber->Map)
        return;
#ifdef TUZ_FIBER_ASAN
    /* Frames that never returned (the entry's) leave poisoned redzones behind;
     * a later mapping at this address must not inherit them. */
    size_t page = pageSize();
    __asan_unpoison_memory_region(static_cast<char *>(fiber->Map) + page, fiber->MapSize - page);
#endif
#ifdef TUZ_FIBER_TSAN
    if (fiber->Tsan)
        __tsan_destroy_fiber(fiber->Tsan);
#endif
    munmap(fiber->Map, fiber->MapSize);
    memset(fiber, 0, sizeof *fiber);
}

void tuzPlatformFiberThreadInit(tuzplatformfiber *fiber)
{
    memset(fiber, 0, sizeof *fiber);
#ifdef TUZ_FIBER_TSAN
    fiber->Tsan = __tsan_get_current_fiber();
#endif
}

void tuzPlatformFiberExit(tuzplatformfiber *from, tuzplatformfiber *to)
{
    tuzplatformfiberhop hop{from, to};
    tuzPlatformFiberBeforeJump(from, to, true);
    fctx::jump_fcontext(to->Context, &hop);
    abort(); /* nothing switches back to an exited fiber */
}
