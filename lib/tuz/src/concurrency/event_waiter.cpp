/* The event waiter's POSIX monotonic backend. The landed event already waits
 * on a condition against absolute CLOCK_MONOTONIC deadlines and checks its
 * signal before the deadline, so the waiter fixes the deadline once at entry
 * and hands it to that wait: a set event wins over an elapsed deadline and a
 * wake-up before the deadline never ends the wait early. The waiter adds the
 * owner-thread and re-entry rules and its own error domain. */
#include <tuz/event_waiter.h>
#include <tuz/memory.h>
#include <tuz/thread.h>

#include <atomic>
#include <cstring>

#include "concurrency/sync_internal.h"
#include "core/error_internal.h"

namespace {

constexpr uint32_t kMagic = 0x58455731;  // "1WEX"

struct WaiterImpl {
    uint32_t magic;
    uint32_t backend;
    uint64_t owner;  // kernel id of the initialising thread
    xevent *event;
    std::atomic<uint8_t> active;  // a WaitFor is running
    uint8_t reserved[3];
    uint32_t zero;
};

static_assert(sizeof(WaiterImpl) == TUZ_EVENT_WAITER_STORAGE_SIZE);

/* Every failure: the kind doubles as the code. */
void fail(xerrkind kind, cstr operation, int32_t system = 0)
{
    xerrordesc desc{kind,      (int32_t)kind, system, "tuz.event_waiter", operation,
                    "event deadline waiter operation failed", nullptr, nullptr};
    if (xerror *e = tuzErrorBuild(&desc))
        tuzErrorPublish(e);
    else
        tuzRaiseMemory();
}

/* The waiter behind a storage pointer; Get reads it through a const one. */
WaiterImpl *checked(const xeventwaiter *waiter, cstr operation)
{
    if (!waiter || !tuzMemRangeValid(waiter, sizeof *waiter)) {
        fail(XERR_ARGUMENT, operation);
        return nullptr;
    }
    auto *impl = reinterpret_cast<WaiterImpl *>(const_cast<xeventwaiter *>(waiter));
    if (impl->magic != kMagic) {
        fail(XERR_STATE, operation);
        return nullptr;
    }
    return impl;
}

}  // namespace

extern "C" {

bool tuzEventWaiterInit(xeventwaiter *waiter, xevent *event, uint32_t flags)
{
    if (!waiter || !event || !tuzMemRangeValid(waiter, sizeof *waiter) || !tuzMemRangeValid(event, sizeof *event) ||
        flags > TUZ_EVENT_WAITER_REQUIRE_PRECISE || tuzMemRangesOverlap(event, sizeof *event, waiter, sizeof *waiter)) {
        fail(XERR_ARGUMENT, "init");
        return false;
    }
    if (!tuzEventLive(event)) {
        fail(XERR_STATE, "init.event");
        return false;
    }
    // The monotonic condition wait keeps nanosecond deadlines, so the
    // precise flag is always met and there is no coarse fallback.
    memset(waiter, 0, sizeof *waiter);
    auto *impl = reinterpret_cast<WaiterImpl *>(waiter);
    impl->backend = XEVENT_WAITER_POSIX_MONOTONIC;
    impl->owner = tuzThreadCurrentId();
    impl->event = event;
    impl->magic = kMagic;
    return true;
}

xwaitresult tuzEventWaiterWaitFor(xeventwaiter *waiter, int64_t milliseconds)
{
    WaiterImpl *impl = checked(waiter, "wait");
    if (!impl)
        return XWAIT_ERROR;
    if (milliseconds < -1) {
        fail(XERR_ARGUMENT, "wait.timeout");
        return XWAIT_ERROR;
    }
    if (impl->owner != tuzThreadCurrentId() || impl->active.load(std::memory_order_acquire)) {
        fail(XERR_STATE, "wait.owner");
        return XWAIT_ERROR;
    }
    if (!tuzEventLive(impl->event)) {
        fail(XERR_STATE, "wait.event");
        return XWAIT_ERROR;
    }
    double deadline = __tuzWaitAfter(milliseconds);
    if (deadline != deadline)
        return XWAIT_ERROR;  // the monotonic clock failed and said why
    impl->active.store(1, std::memory_order_release);
    xwaitresult result = tuzEventWaitUntil(impl->event, deadline);
    impl->active.store(0, std::memory_order_release);
    if (result == XWAIT_ERROR) {
        xerror *cause = tuzTakeError();
        int32_t system = tuzErrorSystemCode(cause);
        tuzErrorFree(cause);
        fail(XERR_IO, deadline == __tuzWaitInfinity() ? "wait.forever" : "wait.backend", system);
    }
    return result;
}

bool tuzEventWaiterUnit(xeventwaiter *waiter)
{
    WaiterImpl *impl = checked(waiter, "unit");
    if (!impl)
        return false;
    if (impl->active.load(std::memory_order_acquire)) {
        fail(XERR_STATE, "unit.active");
        return false;
    }
    memset(waiter, 0, sizeof *waiter);  // the event stays the caller's
    return true;
}

bool tuzEventWaiterGet(const xeventwaiter *waiter, xeventwaiterinfo *info)
{
    const WaiterImpl *impl = checked(waiter, "get");
    if (!impl)
        return false;
    if (!info || !tuzMemRangeValid(info, sizeof *info) || tuzMemRangesOverlap(info, sizeof *info, waiter, sizeof *waiter) ||
        tuzMemRangesOverlap(info, sizeof *info, impl->event, sizeof(xevent))) {
        fail(XERR_ARGUMENT, "get.output");
        return false;
    }
    *info = {TUZ_EVENT_WAITER_STORAGE_SIZE, XEVENT_WAITER_POSIX_MONOTONIC, 0};
    return true;
}

}  // extern "C"
