/* The runtime slot registry: every thread-local and fiber-local slot of the
 * runtime is registered here with a retirement order, so that retirement can
 * give them all back in a fixed order (0 first) and refuse new ones after. The
 * slots themselves are the platform layer's tables. */
#include "core/core_internal.h"
#include "platform/locks.h"
#include "platform/sched.h"
#include "platform/syserr.h"

namespace {

enum : uint32_t { kRunning = 0, kRetiring = 1, kRetired = 2, kRetireFailed = 3 };

tuzplatformmutex gLock;  // zero-filled: ready before any set-up
tuzslotrecord *gHead;
uint32_t gState = kRunning;

bool unlink(tuzslotrecord *record)
{
    for (tuzslotrecord **p = &gHead; *p; p = &(*p)->next) {
        if (*p == record) {
            *p = record->next;
            record->next = nullptr;
            return true;
        }
    }
    return false;
}

bool isRegistered(const tuzslotrecord *record)
{
    for (tuzslotrecord *r = gHead; r; r = r->next)
        if (r == record)
            return true;
    return false;
}

bool freeIndex(const tuzslotrecord *record)
{
    return record->fiber ? tuzPlatformFlsFree(record->index) : tuzPlatformTlsFree(record->index);
}

}  // namespace

extern "C" {

int32_t tuzThreadSlotAlloc(tuzslotrecord *record, tuzslotdestructor destructor, int32_t order,
                           bool fiber)
{
    tuzPlatformRuntimeInit();
    TuzPlatformLockGuard lock(&gLock);
    if (gState != kRunning || !record || order < 0 || order > 3 || isRegistered(record)) {
        tuzPlatformSetLastError(87);
        return -1;
    }
    int32_t index = fiber ? tuzPlatformFlsAlloc(destructor, order) : tuzPlatformTlsAlloc();
    if (index < 0)
        return -1;
    record->index = index;
    record->order = order;
    record->fiber = fiber;
    record->next = gHead;
    gHead = record;
    return index;
}

bool tuzThreadSlotFree(tuzslotrecord *record)
{
    {
        TuzPlatformLockGuard lock(&gLock);
        if (!record || !unlink(record))
            return false;
    }
    /* Outside the lock: freeing runs fiber destructors, which may register. */
    if (freeIndex(record))
        return true;
    TuzPlatformLockGuard lock(&gLock);
    record->next = gHead;
    gHead = record;
    return false;
}

bool tuzRuntimeRetireThreadStorage(void)
{
    {
        TuzPlatformLockGuard lock(&gLock);
        if (gState == kRetiring)
            return false;
        if (gState == kRetired)
            return true;
        gState = kRetiring;
    }
    for (int32_t order = 0; order <= 3; order++) {
        for (;;) {
            tuzslotrecord *record = nullptr;
            {
                TuzPlatformLockGuard lock(&gLock);
                for (tuzslotrecord *r = gHead; r && !record; r = r->next)
                    if (r->order == order)
                        record = r;
            }
            if (!record)
                break;
            /* Freeing runs fiber destructors, which may need the registry. */
            bool freed = freeIndex(record);
            TuzPlatformLockGuard lock(&gLock);
            if (!freed) {
                gState = kRetireFailed;
                return false;
            }
            unlink(record);
        }
    }
    TuzPlatformLockGuard lock(&gLock);
    gState = kRetired;
    return true;
}

}  // extern "C"
