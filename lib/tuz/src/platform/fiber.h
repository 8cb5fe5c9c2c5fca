/* Fibers of the Linux layer: the coroutine switch (Boost.Context fcontext) on
 * stacks mapped here above a PROT_NONE guard page. The switch carries the
 * MXCSR and x87 control words with each side, as FIBER_FLAG_FLOAT_SWITCH does,
 * and tells the sanitizers about every stack change. A thread takes part
 * through a stackless record for its own stack. */
#ifndef TUZ_PLATFORM_FIBER_H
#define TUZ_PLATFORM_FIBER_H

#include <boost/context/detail/fcontext.hpp>

#include <cassert>
#include <cstddef>

#include "platform/syserr.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TUZ_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define TUZ_FIBER_TSAN 1
#endif

typedef void (*tuzplatformfiberentry)(void *arg);

/* Caller storage; zero it, then Create (a fiber with its own stack) or
 * ThreadInit (the calling thread's own stack). */
struct tuzplatformfiber {
    void *Context;           /* saved switch context while not running */
    void *Map;               /* mapping: guard page, then the stack; NULL for a thread */
    size_t MapSize;
    tuzplatformfiberentry Entry;
    void *Arg;
    /* Sanitizer state (unused in plain builds). */
    void *FakeStack;
    const void *StackBottom;
    size_t StackSize;
    void *Tsan;
};

/* Maps a stack of `size` bytes (rounded up to whole pages) above a guard page;
 * entry(arg) starts on the first switch to the fiber and must leave through
 * tuzPlatformFiberExit. */
tuzsyserr tuzPlatformFiberCreate(tuzplatformfiber *fiber, size_t size, tuzplatformfiberentry entry, void *arg);
/* Unmaps a fiber that is not running (never started, or exited). */
void tuzPlatformFiberDestroy(tuzplatformfiber *fiber);
/* Makes `fiber` stand for the calling thread's own stack. */
void tuzPlatformFiberThreadInit(tuzplatformfiber *fiber);
/* Leaves `from` for good and runs `to`. */
[[noreturn]] void tuzPlatformFiberExit(tuzplatformfiber *from, tuzplatformfiber *to);

/* Every jump passes a hop {from, to} on the jumping stack: the side that
 * arrives stores where `from` stopped and learns which fiber it is. */
struct tuzplatformfiberhop {
    tuzplatformfiber *From;
    tuzplatformfiber *To;
};

inline void tuzPlatformFiberBeforeJump([[maybe_unused]] tuzplatformfiber *from, [[maybe_unused]] tuzplatformfiber *to,
                                       [[maybe_unused]] bool leaving)
{
#ifdef TUZ_FIBER_ASAN
    /* A fiber that leaves for good hands no fake-stack cell: ASan frees it. */
    __sanitizer_start_switch_fiber(leaving ? nullptr : &from->FakeStack, to->StackBottom, to->StackSize);
#endif
#ifdef TUZ_FIBER_TSAN
    __tsan_switch_to_fiber(to->Tsan, 0);
#endif
}

/* Runs first on the side that a jump reached; returns that side's fiber. */
inline tuzplatformfiber *tuzPlatformFiberArrive(boost::context::detail::transfer_t t)
{
    auto *hop = static_cast<tuzplatformfiberhop *>(t.data);
    hop->From->Context = t.fctx;
#ifdef TUZ_FIBER_ASAN
    __sanitizer_finish_switch_fiber(hop->To->FakeStack, &hop->From->StackBottom, &hop->From->StackSize);
#endif
    return hop->To;
}

/* Suspends `from` (the running fiber) and runs `to` until something switches
 * back to `from`. Inline on purpose: every frame between the switch and the
 * caller returns through a mispredicted return address after each switch. */
inline void tuzPlatformFiberSwitch(tuzplatformfiber *from, tuzplatformfiber *to)
{
    tuzplatformfiberhop hop{from, to};
    tuzPlatformFiberBeforeJump(from, to, false);
    [[maybe_unused]] tuzplatformfiber *self =
        tuzPlatformFiberArrive(boost::context::detail::jump_fcontext(to->Context, &hop));
    assert(self == from);
}

#endif
