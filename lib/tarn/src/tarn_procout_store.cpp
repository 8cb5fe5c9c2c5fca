/* The shared store of process captures: the registry of this process's
 * live captures, the "process" directory with its quota lock, receipts,
 * and the collector that removes finished captures by age and byte
 * budget. Other processes may share the directory: ".quota.lock" orders
 * creation and collection between them, and a held ".active.lock" marks a
 * capture nobody may remove. */
#include "tarn_internal.h"

#include <tuz/error.h>
#include <tuz/json.h>
#include <tuz/time.h>

#include <stdio.h>
#include <stdlib.h>

namespace tarn {

namespace {

// Entries that are passed over count towards this as well; the 8193rd ends the scan and makes the
// collection report failure.
constexpr size_t kScanEntries = 8192;
// processStoreCollect allocates one slot more than this, because scanEntry fills a slot before the
// count is checked.
constexpr size_t kMaxCandidates = 4096;
constexpr size_t kReceiptBytes = 254;

// Head of an intrusive list linked through nextRegistered; it owns no capture. The registry
// functions take no lock themselves, so callers hold processStoreMutex(), as
// tarnProcessOutputCollect does for its whole scan.
tarn_process_output *gRegistry = nullptr;

// In removal order. The logs go before the receipt, so a removal that stops at a log leaves a
// directory scanEntry still recognises and a later collection can try again.
const char *const kCaptureFiles[] = {"stdout.log", "stderr.log", ".finished.json", ".receipt.json", ".active.lock"};

struct Candidate {
    char name[33];
    uint64_t endedMs;
    uint64_t size;
};

// Accepts exactly 32 lower-case hex digits, so ".quota.lock" or a name in upper case is passed
// over and left alone.
bool captureName(xstrview name)
{
    if (name.Size != 32)
        return false;
    for (size_t i = 0; i < 32; i++) {
        char c = name.Data[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

uint64_t nowMs() { return static_cast<uint64_t>(povaUnixUs() / 1000); }

/* The receipt form: format 1, a limit in 1..1 GiB and an end time. */
bool receiptRead(xroot *dir, const char *name, uint64_t *limit, uint64_t *endedMs)
{
    xfile *file = processFileOpen(dir, name, XFILE_READ);
    if (!file)
        return false;
    // Holds 255 bytes and a NUL. Reading one byte past the 254 allowed exposes an oversized file,
    // which would otherwise be parsed cut short.
    char text[kReceiptBytes + 2];
    size_t size = 0;
    xfileinfo info;
    bool ok = tuzFileStat(file, &info) && info.Type == XFILE_TYPE_FILE;
    // read starts at 1 just to enter the loop; a later read of 0 bytes is the end of the file.
    for (size_t read = 1; ok && read && size < sizeof text - 1; size += read)
        ok = tuzRead(file, text + size, sizeof text - 1 - size, &read);
    ok = ok && size <= kReceiptBytes;
    tuzClose(file);
    if (!ok)
        return false;
    text[size] = '\0';
    xvalue *value = tuzJsonParse(xstrview{text, size});
    uint64_t format = 0;
    // The outputs may already be written when a later check fails, so callers must not use them
    // after false.
    ok = value && tuzValueType(value) == XVALUE_OBJECT && jsonGetUInt(value, "format", &format) && format == 1 &&
         jsonGetUInt(value, "limit", limit) && *limit >= 1 && *limit <= kProcessStoreBytes &&
         jsonGetUInt(value, "ended_ms", endedMs);
    tuzValueRelease(value);
    return ok;
}

/* Size of the two logs when they are regular files. */
bool logBytes(xroot *dir, uint64_t *size)
{
    *size = 0;
    // A missing log counts as 0 bytes, and so does one that is not a regular file. False means the
    // sum overflowed.
    for (const char *name : {"stdout.log", "stderr.log"}) {
        xfileinfo info;
        if (!tuzRootStat(dir, name, false, &info)) {
            tuzClearError();
            continue;
        }
        if (info.Type == XFILE_TYPE_FILE && __builtin_add_overflow(*size, info.Size, size))
            return false;
    }
    return true;
}

/* The lock of a capture taken without waiting; NULL when someone holds it
 * (or it cannot be opened, which nobody else could lock either). *held
 * tells the first case. */
xfile *activeTry(xroot *dir, bool *held)
{
    *held = false;
    // Opened without XFILE_CREATE, so probing a capture does not give it a lock file.
    xfile *file = processFileOpen(dir, ".active.lock", XFILE_READ | XFILE_WRITE);
    if (!file) {
        tuzClearError();
        return nullptr;
    }
    // Any failure to lock is taken as held, which errs towards keeping the capture.
    if (!tuzFileLock(file, XFILE_LOCK_EXCLUSIVE, false)) {
        tuzClearError();
        tuzClose(file);
        *held = true;
        return nullptr;
    }
    return file;
}

// kSkip adds nothing to the total, while kIncomplete ends the scan and makes the collection return
// false.
enum class Scan { kSkip, kCounted, kCandidate, kIncomplete };

/* One entry of the store: counted by its limit while live, a candidate
 * with its size and end time when free. */
Scan scanEntry(xroot *store, xstrview name, Candidate *candidate, uint64_t *counted)
{
    if (!captureName(name))
        return Scan::kSkip;
    xfileinfo info;
    // An entry that cannot be examined, for instance because it has just vanished, is skipped and
    // does not fail the scan.
    if (!tuzRootStat(store, name.Data, false, &info)) {
        tuzClearError();
        return Scan::kSkip;
    }
    if (info.Type != XFILE_TYPE_DIRECTORY)
        return Scan::kSkip;
    // A directory that exists but cannot be opened has an unknown size, so the total could no
    // longer be relied on.
    xroot *dir = tuzRootOpenIn(store, name.Data);
    if (!dir)
        return Scan::kIncomplete;
    uint64_t limit = 0, endedMs = 0;
    Scan result = Scan::kSkip;
    // A directory without a valid receipt is neither counted nor offered for removal.
    if (receiptRead(dir, ".receipt.json", &limit, &endedMs)) {
        bool held = false;
        xfile *lock = nullptr;
        // This process's own captures are settled by the registry before any lock is tried. A live
        // capture with a 10 MiB limit counts as 10 MiB even while its logs are empty, which
        // reserves the space it may still fill.
        if (processRegistryHas(name.Data) || (!(lock = activeTry(dir, &held)) && held)) {
            *counted = limit;
            result = Scan::kCounted;
        } else if (!logBytes(dir, &candidate->size)) {
            result = Scan::kIncomplete;
        } else {
            memcpy(candidate->name, name.Data, 32);
            candidate->name[32] = '\0';
            // Separate variables, because receiptRead may write its outputs and still fail;
            // candidate->endedMs is set from them on success alone.
            uint64_t ended = 0, finishedLimit = 0;
            xfileinfo receipt;
            int64_t modifiedMs = 0;
            // Without a readable final receipt the age runs from the last change of
            // ".receipt.json". If that is unknown too, the current time makes the capture look
            // newest, so it goes last.
            if (receiptRead(dir, ".finished.json", &finishedLimit, &ended))
                candidate->endedMs = ended;
            else if (tuzRootStat(dir, ".receipt.json", false, &receipt) &&
                     (receipt.Available & XFILE_INFO_MODIFY_TIME) && tuzTimeToUnixMs(receipt.Modified, &modifiedMs) &&
                     modifiedMs >= 0)
                candidate->endedMs = static_cast<uint64_t>(modifiedMs);
            else
                candidate->endedMs = nowMs();
            result = Scan::kCandidate;
        }
        // The probe lock is dropped here; captureRemove takes it again, so a capture locked in
        // between is still spared.
        if (lock)
            tuzClose(lock);
    }
    tuzClearError();
    tuzRootClose(dir);
    return result;
}

// Oldest first, with the name as tie-break for a repeatable order. The times are compared, not
// subtracted, as a 64-bit difference would not fit the int result.
int candidateOrder(const void *a, const void *b)
{
    auto *x = static_cast<const Candidate *>(a), *y = static_cast<const Candidate *>(b);
    if (x->endedMs != y->endedMs)
        return x->endedMs < y->endedMs ? -1 : 1;
    return strcmp(x->name, y->name);
}

/* Deletes a free capture directory; false leaves it (in part) in place. */
bool captureRemove(xroot *store, const char *name)
{
    xroot *dir = tuzRootOpenIn(store, name);
    if (!dir)
        return false;
    bool held = false;
    xfile *lock = activeTry(dir, &held);
    bool ok = lock != nullptr;
    // Stops at the first failure, so later files stay when an earlier one could not be removed.
    for (const char *file : kCaptureFiles) {
        if (!ok)
            break;
        xfileinfo info;
        bool present = tuzRootStat(dir, file, false, &info);
        tuzClearError();
        // These two are removed even if the stat did not find them, so their absence fails the
        // removal; the other files are optional.
        bool required = !strcmp(file, ".receipt.json") || !strcmp(file, ".active.lock");
        if (present || required)
            ok = tuzRootRemove(dir, file);
    }
    // The lock and the directory handle are closed before the directory is removed, since some
    // platforms refuse to remove one that is still open.
    if (lock)
        tuzClose(lock);
    tuzRootClose(dir);
    ok = ok && tuzRootRemove(store, name);
    tuzClearError();
    return ok;
}

}  // namespace

// Created on first use, which the language makes thread-safe for a local static. A failed creation
// is not retried, so callers check LockGuard::held.
xmutex *processStoreMutex()
{
    static xmutex *mutex = tuzMutexCreate();
    return mutex;
}

bool processRegistryHas(const char *id)
{
    for (tarn_process_output *c = gRegistry; c; c = c->nextRegistered)
        if (!strcmp(c->id, id))
            return true;
    return false;
}

// With a null dir, name is opened as a plain path. XFILE_NOFOLLOW applies to every open made here,
// because the directory is shared and a file could have been replaced by a symbolic link.
xfile *processFileOpen(xroot *dir, const char *name, uint32_t flags)
{
    xfileoptions options;
    tuzFileOptionsInit(&options);
    options.Flags = flags | XFILE_NOFOLLOW;
    options.Mode = kPrivateFileMode;
    options.Share = XFILE_SHARE_READ;
    return dir ? tuzRootFileOpen(dir, name, &options) : tuzFileOpen(name, &options);
}

// The capture must not be in the list already, or its link would be overwritten; it must be
// removed before it is freed.
void processRegistryAdd(tarn_process_output *capture)
{
    capture->nextRegistered = gRegistry;
    gRegistry = capture;
    capture->registered = true;
}

// The registered flag makes a second call harmless. The walk keeps a pointer to the link itself,
// so the head needs no special case.
void processRegistryRemove(tarn_process_output *capture)
{
    if (!capture->registered)
        return;
    for (tarn_process_output **link = &gRegistry; *link; link = &(*link)->nextRegistered)
        if (*link == capture) {
            *link = capture->nextRegistered;
            break;
        }
    capture->nextRegistered = nullptr;
    capture->registered = false;
}

// On success the caller owns both the store and the lock file, and closing the latter ends the
// exclusion. On failure both are closed here and *quotaLock is null.
xroot *processStoreOpen(xroot *root, bool create, xfile **quotaLock)
{
    *quotaLock = nullptr;
    xroot *store = nullptr;
    if (create) {
        store = privateDirectoryOpen(root, "process");
    } else {
        xfileinfo info;
        if (tuzRootStat(root, "process", false, &info) && info.Type == XFILE_TYPE_DIRECTORY)
            store = tuzRootOpenIn(root, "process");
    }
    if (!store)
        return nullptr;
    // The lock file is created even when create is false; that flag concerns the directory. The
    // lock call waits for other processes.
    xfile *lock = processFileOpen(store, ".quota.lock", XFILE_READ | XFILE_WRITE | XFILE_CREATE);
    if (!lock || !tuzFileLock(lock, XFILE_LOCK_EXCLUSIVE, true)) {
        if (lock)
            tuzClose(lock);
        tuzRootClose(store);
        return nullptr;
    }
    *quotaLock = lock;
    return store;
}

bool processReceiptWrite(xroot *directory, const char *name, uint64_t limit, uint64_t endedMs)
{
    // Two 20-digit numbers make the longest text 74 bytes, which fits here and stays below
    // kReceiptBytes.
    char text[96];
    int n = snprintf(text, sizeof text, "{\"format\":1,\"limit\":%llu,\"ended_ms\":%llu}\n",
                     static_cast<unsigned long long>(limit), static_cast<unsigned long long>(endedMs));
    // XFILE_EXCLUSIVE makes an existing receipt an error, so it is not overwritten.
    xfile *file = processFileOpen(directory, name, XFILE_WRITE | XFILE_CREATE | XFILE_EXCLUSIVE);
    if (!file)
        return false;
    size_t written = 0;
    bool ok = tuzWriteFull(file, text, static_cast<size_t>(n), &written);
    // The close comes first in the expression so that it also runs after a failed write.
    return tuzClose(file) && ok;
}

// The caller holds the store mutex and the quota lock. False means the scan was cut short, yet the
// candidates found by then are still considered for removal.
bool processStoreCollect(xroot *store, uint64_t budget, uint64_t maxAgeSeconds, uint64_t *total)
{
    *total = 0;
    Owned<Candidate> candidates(static_cast<Candidate *>(tuzMalloc((kMaxCandidates + 1) * sizeof(Candidate))));
    xdir *dir = candidates.p ? tuzRootDirOpen(store, ".", 0) : nullptr;
    if (!dir)
        return false;
    bool complete = true;
    size_t count = 0, seen = 0;
    for (;;) {
        xdirentry entry;
        xdirnext next = tuzDirNext(dir, &entry);
        if (next == XDIR_NEXT_END)
            break;
        if (next != XDIR_NEXT_ITEM || ++seen > kScanEntries) {
            complete = false;
            break;
        }
        uint64_t counted = 0;
        // The entry is scanned straight into the next free slot; unless it proves a candidate,
        // count stays put and the slot is reused.
        Scan scan = scanEntry(store, entry.Name, &candidates.p[count], &counted);
        if (scan == Scan::kIncomplete) {
            complete = false;
            break;
        }
        if (scan == Scan::kCandidate)
            counted = candidates.p[count++].size;
        if (__builtin_add_overflow(*total, counted, total) || count > kMaxCandidates) {
            complete = false;
            break;
        }
    }
    tuzDirClose(dir);
    tuzClearError();
    qsort(candidates.p, count, sizeof(Candidate), candidateOrder);
    // The conversion to milliseconds saturates, so a huge age cannot wrap into a small one.
    uint64_t now = nowMs(), ageMs = maxAgeSeconds > UINT64_MAX / 1000 ? UINT64_MAX : maxAgeSeconds * 1000;
    for (size_t i = 0; i < count; i++) {
        const Candidate &c = candidates.p[i];
        // An age of 0 turns this rule off. An end time ahead of the clock is not old; without that
        // test the subtraction would wrap.
        bool old = maxAgeSeconds && now >= c.endedMs && now - c.endedMs >= ageMs;
        // With a budget of 100 and sizes 60, 50 and 40 from oldest to newest, the first removal
        // brings 150 down to 90 and the others stay unless old. The limits of live captures remain
        // in the total, so it can end above the budget.
        if ((old || *total > budget) && captureRemove(store, c.name))
            *total = *total >= c.size ? *total - c.size : 0;
    }
    return complete;
}

// The first failure wins: later calls leave the name and system code as they are. It reads the
// library's current error, so it must run before anything clears that.
void processOutputRecord(tarn_process_output *capture, const char *name)
{
    if (!capture->errorName[0]) {
        snprintf(capture->errorName, sizeof capture->errorName, "%s", name);
        const xerror *e = tuzGetError();
        capture->systemCode = e ? tuzErrorSystemCode(e) : 0;
    }
    tuzClearError();
}

}  // namespace tarn

extern "C" bool tarnProcessOutputCollect(xroot *pDirectory, uint64_t uMaxBytes, uint64_t uMaxAgeSeconds)
{
    if (!pDirectory)
        return false;
    tarn::LockGuard guard(tarn::processStoreMutex());
    if (!guard.held)
        return false;
    xfileinfo info;
    // A store that does not exist has nothing to collect, which is success. Other errors fall
    // through to processStoreOpen.
    if (!tuzRootStat(pDirectory, "process", false, &info)) {
        bool missing = tuzGetError() && tuzErrorKind(tuzGetError()) == XERR_NOT_FOUND;
        tuzClearError();
        if (missing)
            return true;
    }
    xfile *quota = nullptr;
    xroot *store = tarn::processStoreOpen(pDirectory, false, &quota);
    if (!store)
        return false;
    // A limit of 0 selects the default budget.
    uint64_t budget = uMaxBytes ? uMaxBytes : tarn::kProcessStoreBytes, total = 0;
    bool complete = tarn::processStoreCollect(store, budget, uMaxAgeSeconds, &total);
    tuzClose(quota);
    tuzRootClose(store);
    return complete && total <= budget;
}
