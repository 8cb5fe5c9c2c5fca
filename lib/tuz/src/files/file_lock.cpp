/* Byte-range locks of xfile handles over the kernel's open-file-description
 * locks, which belong to the handle as the locks of the other platform do.
 * The kernel merges and splits one description's ranges, so each handle keeps
 * the ranges it was granted: an unlock must name one of them exactly, an
 * exclusive range never overlaps the handle's other ranges, and what the
 * kernel holds over a released range is set again from the ranges left. */
#include <tuz/file.h>
#include <tuz/memory.h>

#include "core/error_internal.h"
#include "files/file_internal.h"
#include "platform/file.h"
#include "platform/locks.h"
#include "platform/syserr.h"

namespace {

constexpr uint64_t kMaxOffset = INT64_MAX;

struct LockRange {
    uint64_t Offset;  // as asked, to match the unlock
    uint64_t Size;
    uint64_t First;   // the bytes covered, Last inclusive
    uint64_t Last;
    uint64_t Id;
    tuzlockop Mode;
    bool Pending;     // recorded, not granted yet
};

}  // namespace

struct tuzfilelocks {
    tuzplatformmutex Mutex;
    LockRange *Items;
    size_t Count;
    size_t Capacity;
    uint64_t NextId;
};

namespace {

bool overlaps(const LockRange &a, uint64_t first, uint64_t last) { return a.First <= last && first <= a.Last; }

tuzfilelocks *tableOf(xfile *file)
{
    tuzfilelocks *t = __atomic_load_n(&file->Locks, __ATOMIC_ACQUIRE);
    if (t)
        return t;
    t = static_cast<tuzfilelocks *>(tuzCallocAt(1, sizeof *t, TUZ_HERE));  // a zeroed mutex is ready
    if (!t)
        return nullptr;
    tuzfilelocks *expected = nullptr;
    if (__atomic_compare_exchange_n(&file->Locks, &expected, t, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return t;
    tuzFree(t);
    return expected;
}

LockRange *find(tuzfilelocks *t, uint64_t id)
{
    for (size_t i = 0; i < t->Count; i++)
        if (t->Items[i].Id == id)
            return &t->Items[i];
    return nullptr;
}

void removeAt(tuzfilelocks *t, LockRange *r) { *r = t->Items[--t->Count]; }

// The access and range checks lock and unlock share.
bool checkRequest(const xfile *file, tuzlockop mode, uint64_t offset, uint64_t size)
{
    uint32_t need = mode == TUZ_LOCK_SHARED ? XFILE_READ : XFILE_WRITE;
    if ((file->Flags & need) != need) {
        tuzRaiseState();
        return false;
    }
    if (offset > kMaxOffset || (size && size - 1 > kMaxOffset - offset)) {
        tuzFileRaise(XERR_RANGE, XFILE_ERROR_LOCK, "lock-range", "the file lock range is outside the supported range");
        return false;
    }
    return true;
}

// The strongest mode the handle's ranges hold at pos; *next is where that
// answer may change (at most last + 1).
tuzlockop modeAt(const tuzfilelocks *t, uint64_t pos, uint64_t last, uint64_t *next)
{
    tuzlockop mode = TUZ_LOCK_RELEASE;
    *next = last + 1;
    for (size_t i = 0; i < t->Count; i++) {
        const LockRange &r = t->Items[i];
        if (r.First <= pos && pos <= r.Last) {
            if (r.Mode > mode)
                mode = r.Mode;
            if (r.Last < *next)
                *next = r.Last + 1;
        } else if (r.First > pos && r.First < *next) {
            *next = r.First;
        }
    }
    return mode;
}

// Sets what the kernel holds over [first, last] after a range there was
// dropped: released where no range is left, shared where only shared ones
// are; exclusive parts stay. A shared part that another process holds
// meanwhile belongs to a lock still being taken, which takes it itself, so
// only release failures count.
tuzsyserr settle(const tuzfilelocks *t, intptr_t fd, uint64_t first, uint64_t last)
{
    tuzsyserr failed = {};
    for (uint64_t pos = first; pos <= last;) {
        uint64_t end;
        tuzlockop mode = modeAt(t, pos, last, &end);
        uint64_t more;
        while (end <= last && modeAt(t, end, last, &more) == mode)
            end = more;
        if (mode != TUZ_LOCK_EXCLUSIVE) {
            tuzsyserr err = tuzPlatformLockRange(fd, mode, pos, end - 1, false);
            if (mode == TUZ_LOCK_RELEASE && err.Code && !failed.Code)
                failed = err;
        }
        pos = end;
    }
    return failed;
}

// The next run of [pos, last] that none of the handle's exclusive ranges
// covers: a shared lock leaves those as they are.
bool nextShared(const tuzfilelocks *t, uint64_t pos, uint64_t last, uint64_t *runFirst, uint64_t *runLast)
{
    for (bool moved = true; moved && pos <= last;) {
        moved = false;
        for (size_t i = 0; i < t->Count; i++) {
            const LockRange &r = t->Items[i];
            if (r.Mode == TUZ_LOCK_EXCLUSIVE && r.First <= pos && pos <= r.Last) {
                if (r.Last >= last)
                    return false;
                pos = r.Last + 1;
                moved = true;
            }
        }
    }
    if (pos > last)
        return false;
    uint64_t end = last;
    for (size_t i = 0; i < t->Count; i++) {
        const LockRange &r = t->Items[i];
        if (r.Mode == TUZ_LOCK_EXCLUSIVE && r.First > pos && r.First - 1 < end)
            end = r.First - 1;
    }
    *runFirst = pos;
    *runLast = end;
    return true;
}

enum class Recorded { Yes, Collides, NoMemory };

// Records a request unless it collides with the handle's own ranges: an
// exclusive range overlaps nothing of the handle, a shared one no exclusive
// range that is still being taken.
Recorded record(tuzfilelocks *t, LockRange *request)
{
    for (size_t i = 0; i < t->Count; i++) {
        const LockRange &r = t->Items[i];
        if (overlaps(r, request->First, request->Last) &&
            (request->Mode == TUZ_LOCK_EXCLUSIVE || (r.Mode == TUZ_LOCK_EXCLUSIVE && r.Pending)))
            return Recorded::Collides;
    }
    if (t->Count == t->Capacity) {
        size_t cap = t->Capacity ? t->Capacity * 2 : 4;
        auto *items = static_cast<LockRange *>(tuzReallocAt(t->Items, cap * sizeof(LockRange), TUZ_HERE));
        if (!items)
            return Recorded::NoMemory;
        t->Items = items;
        t->Capacity = cap;
    }
    request->Id = ++t->NextId;
    t->Items[t->Count++] = *request;
    return Recorded::Yes;
}

// Takes the recorded range in the kernel, without holding the table's mutex
// across a waiting call; the pending record keeps other threads' settles off it.
tuzsyserr acquire(tuzfilelocks *t, intptr_t fd, const LockRange &r, bool wait)
{
    if (r.Mode == TUZ_LOCK_EXCLUSIVE)
        return tuzPlatformLockRange(fd, TUZ_LOCK_EXCLUSIVE, r.First, r.Last, wait);
    for (uint64_t pos = r.First;;) {
        uint64_t first, last;
        bool more;
        {
            TuzPlatformLockGuard guard(&t->Mutex);
            more = nextShared(t, pos, r.Last, &first, &last);
        }
        if (!more)
            return {};
        if (tuzsyserr err = tuzPlatformLockRange(fd, TUZ_LOCK_SHARED, first, last, wait); err.Code)
            return err;
        if (last >= r.Last)
            return {};
        pos = last + 1;
    }
}

void raiseLockFailure(tuzsyserr err, bool wait)
{
    if (err.Code == TUZ_SYSERR_LOCK_VIOLATION && !wait)
        tuzRaiseErrorData(XERR_AGAIN, "tuz.file", XFILE_ERROR_LOCK, TUZ_SYSERR_LOCK_VIOLATION, "lock",
                          "the requested file range is already locked", err.Data[0] ? err.Data : nullptr);
    else
        tuzFileRaiseSystem(XFILE_ERROR_LOCK, "lock", "failed to lock the file range", err);
}

}  // namespace

namespace tuz {

void fileLocksFree(xfile *file)
{
    if (tuzfilelocks *t = file->Locks) {
        tuzPlatformMutexDestroy(&t->Mutex);
        tuzFree(t->Items);
        tuzFree(t);
    }
}

}  // namespace tuz

extern "C" {

bool tuzFileLockRange(xfile *file, xfilelock mode, uint64_t offset, uint64_t size, bool wait)
{
    int32_t m = file ? tuzEnumRaw(mode) : 0;
    if (m != XFILE_LOCK_SHARED && m != XFILE_LOCK_EXCLUSIVE) {
        tuzRaiseArgument();
        return false;
    }
    tuzlockop op = m == XFILE_LOCK_SHARED ? TUZ_LOCK_SHARED : TUZ_LOCK_EXCLUSIVE;
    if (!checkRequest(file, op, offset, size))
        return false;
    intptr_t fd = tuzFileNativeControl(file);
    tuzfilelocks *t = fd < 0 ? nullptr : tableOf(file);
    if (!t)
        return false;
    LockRange r = {offset, size, offset, size ? offset + size - 1 : kMaxOffset, 0, op, true};
    Recorded how;
    {
        TuzPlatformLockGuard guard(&t->Mutex);
        how = record(t, &r);
    }
    // A collision with the handle's own ranges would wait for itself.
    if (how == Recorded::Collides)
        raiseLockFailure(tuzSysErrCode(TUZ_SYSERR_LOCK_VIOLATION), wait);
    if (how != Recorded::Yes)
        return false;
    tuzsyserr err = acquire(t, fd, r, wait);
    TuzPlatformLockGuard guard(&t->Mutex);
    LockRange *held = find(t, r.Id);
    TUZ_ASSERT(held);
    if (!err.Code) {
        held->Pending = false;
        return true;
    }
    removeAt(t, held);
    settle(t, fd, r.First, r.Last);
    raiseLockFailure(err, wait);
    return false;
}

bool tuzFileUnlockRange(xfile *file, uint64_t offset, uint64_t size)
{
    if (!file) {
        tuzRaiseArgument();
        return false;
    }
    if (!checkRequest(file, (file->Flags & XFILE_READ) ? TUZ_LOCK_SHARED : TUZ_LOCK_EXCLUSIVE, offset, size))
        return false;
    intptr_t fd = tuzFileNativeControl(file);
    if (fd < 0)
        return false;
    tuzfilelocks *t = __atomic_load_n(&file->Locks, __ATOMIC_ACQUIRE);
    LockRange *match = nullptr;
    tuzsyserr err = tuzSysErrCode(TUZ_SYSERR_NOT_LOCKED);
    if (t) {
        TuzPlatformLockGuard guard(&t->Mutex);
        // One unlock per lock; of a shared and an exclusive lock of the same
        // range the exclusive one goes first.
        for (size_t i = 0; i < t->Count; i++) {
            LockRange &r = t->Items[i];
            if (!r.Pending && r.Offset == offset && r.Size == size && (!match || r.Mode > match->Mode))
                match = &r;
        }
        if (match) {
            uint64_t first = match->First, last = match->Last;
            removeAt(t, match);
            err = settle(t, fd, first, last);
        }
    }
    if (!err.Code)
        return true;
    tuzFileRaiseSystem(XFILE_ERROR_LOCK, "unlock", "failed to unlock the file range", err);
    return false;
}

bool tuzFileLock(xfile *file, xfilelock mode, bool wait) { return tuzFileLockRange(file, mode, 0, 0, wait); }

bool tuzFileUnlock(xfile *file) { return tuzFileUnlockRange(file, 0, 0); }

}  // extern "C"
