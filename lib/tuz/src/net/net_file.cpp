/* Native file I/O on network workers: the raw positioned reads and writes
 * submitted to a worker's completion port, and the owned network file whose
 * operations are futures. Every accepted operation is a record linked into
 * its file's list and ended exactly once, on the worker, by its real port
 * event; the close task cancels what is in flight and closes the handle
 * only once the list is empty. */
#include <tuz/memory.h>

#include <cstdlib>
#include <cstring>

#include "core/core_internal.h"
#include "core/error_internal.h"
#include "core/spin_internal.h"
#include "memory/memory_internal.h"
#include "net/net_file_internal.h"
#include "net/net_internal.h"
#include "net/port_internal.h"
#include "platform/completion.h"

using namespace tuz::net;

namespace {

constexpr uint64_t kMaxOperation = 2147483647u;
constexpr size_t kDirectReadMax = 256 << 10; // the page cache answers this much in one call
constexpr uint32_t kDirectMissSkip = 32;

[[noreturn]] void brokenInvariant() { abort(); }

cstr tagOf(bool write) { return write ? "write-file" : "read-file"; }

/* Size at most INT_MAX, offset >= 0, last byte within int64. */
bool rangeValid(int64_t offset, size_t size)
{
    return size <= kMaxOperation && offset >= 0 &&
           (size == 0 || (uint64_t)offset <= (uint64_t)INT64_MAX - (size - 1));
}

xerror *takeOrDiagnostic()
{
    if (xerror *e = tuzTakeError())
        return e;
    tuzRaiseErrorData(XERR_INTERNAL, XNET_FILE_ERROR_DOMAIN, XNET_FILE_ERROR_DIAGNOSTIC, 0, "net-file",
                      "native file failure did not provide a diagnostic", nullptr);
    return tuzTakeError();
}

bool inputPolicyValid(const xnetfiledataownershipv1 *p)
{
    return p->size == sizeof(xnetfiledataownershipv1) && p->Drop && p->Ops && p->Ops->Count && p->Ops->Trace;
}

void fileRetain(xnetfile *file)
{
    if (tuzOwnershipRefRetain(&file->RefCount) < 0)
        brokenInvariant();
}

void unlink(xnetfile *file, xnetfileop *op)
{
    if (op->Prev)
        op->Prev->Next = op->Next;
    else
        file->Ops = op->Next;
    if (op->Next)
        op->Next->Prev = op->Prev;
    op->Next = op->Prev = nullptr;
    if (op->Kind == 1)
        file->Writes--;
}

/* ---- kept read blocks ---------------------------------------------------- */

/* The last read block a thread let go of, kept for its next read of the
 * same size: a reader of 64 KiB blocks would otherwise pay for the freed
 * fill of every block and a trip through the backend per read, and the kept
 * block is still in this core's cache. Only while nothing watches the heap
 * (no debugging, statistics, budget or failure injection), so every count,
 * check and fill anyone can see stays as it was. */
constexpr size_t kKeptBlockMax = kDirectReadMax;

tuzslotrecord gKeptSlot;
volatile uint32_t gKeptSetup;

/* One more block any thread may take: a reader's blocks are often let go
 * of on the worker that settled them, whose own slot is taken already. */
std::atomic<xbuffer *> gSpareBlock{nullptr};

void keptRetire(ptr value) { tuzBufferDestroy(static_cast<xbuffer *>(value)); }

bool keptReady()
{
    return tuzSetupOnce(&gKeptSetup, [] { return tuzThreadSlotAlloc(&gKeptSlot, keptRetire, 1, true) >= 0; }) ==
           TUZ_SETUP_READY;
}

bool heapUnwatched()
{
    using namespace tuz::mem;
    return gDebugMode.load(std::memory_order_relaxed) == 2 && !gStatsEnabled.load(std::memory_order_relaxed) &&
           !tHeapThread.innermost && !tHeapThread.failArmed;
}

xbuffer *keptBlockTake(size_t length)
{
    if (length <= tuz::mem::kClassCutoff || length > kKeptBlockMax || !heapUnwatched() || !keptReady())
        return nullptr;
    auto *kept = static_cast<xbuffer *>(tuzThreadSlotGet(&gKeptSlot));
    if (kept && kept->Capacity == length && tuzThreadSlotSet(&gKeptSlot, nullptr)) {
        kept->Size = 0;
        return kept;
    }
    xbuffer *spare = gSpareBlock.exchange(nullptr, std::memory_order_acq_rel);
    if (spare && spare->Capacity == length) {
        spare->Size = 0;
        return spare;
    }
    xbuffer *empty = nullptr;
    if (spare && !gSpareBlock.compare_exchange_strong(empty, spare, std::memory_order_acq_rel))
        tuzBufferDestroy(spare);
    return nullptr;
}

/* A plain direct heap block of a size a read asks for, charged to no
 * budget. */
bool keepable(const xbuffer *buffer)
{
    using namespace tuz::mem;
    if (!buffer->Data || buffer->Capacity <= kClassCutoff || buffer->Capacity > kKeptBlockMax)
        return false;
    const tuzheapheader *h = headerOf(buffer->Data);
    return h->kind == kKindDirect && !directMapped(h) && !h->budget && h->size == buffer->Capacity &&
           !(__atomic_load_n(&h->state, __ATOMIC_RELAXED) & kStateTracked);
}

/* ---- the worker's side --------------------------------------------------- */

void physicalClose(xnetfile *file)
{
    xfile *handle = file->File;
    xpromise *promise = file->ClosePromise;
    file->File = nullptr;
    file->ClosePromise = nullptr;
    {
        TuzErrorAside aside;
        tuzNetEngineSlotDetach(file->Engine, &file->Slot, nullptr);
    }
    xerror *failure = nullptr;
    if (!tuzClose(handle))
        failure = takeOrDiagnostic();
    bool held = file->EngineHeld;
    {
        TuzPlatformLockGuard guard(&file->Lock);
        file->EngineHeld = false;
        file->Registered = false;
    }
    if (held)
        tuzNetEngineHoldDrop(file->Engine);
    if (failure)
        tuzPromiseReject(promise, failure);
    else
        tuzPromiseResolve(promise, nullptr);
    tuzErrorFree(failure);
    tuzPromiseRelease(promise);
    tuzNetFileRelease(file); /* the registration's reference */
}

/* Cancels what should no longer run and closes the handle once nothing is
 * in flight. The port cancel never calls back into the file. */
void closeTask(xnetworker *worker, ptr data)
{
    auto *file = static_cast<xnetfile *>(data);
    TuzErrorAside aside;
    bool close = false;
    {
        TuzPlatformLockGuard guard(&file->Lock);
        file->CloseQueued = false;
        for (xnetfileop *op = file->Ops; op; op = op->Next) {
            if (!op->Submitted || op->CancelAsked ||
                !(file->Closing || op->Cancelled.load(std::memory_order_acquire)))
                continue;
            op->CancelAsked = true;
            if (!tuzNetFileCancel(worker, op->Id))
                tuzClearError();
        }
        if (file->Closing && !file->Closed && file->OpCount == 0) {
            file->Closed = true;
            close = true;
        }
    }
    if (close)
        physicalClose(file);
    tuzNetFileRelease(file); /* the queue's reference */
}

void opSubmitTask(xnetworker *worker, ptr data)
{
    auto *op = static_cast<xnetfileop *>(data);
    xnetfile *file = op->File;
    TuzErrorAside aside;
    op->InCall.store(true, std::memory_order_release);
    bool closing;
    {
        TuzPlatformLockGuard guard(&file->Lock);
        closing = file->Closing;
    }
    if (closing || op->Cancelled.load(std::memory_order_acquire)) {
        tuzNetFileOpFinish(op, XNET_RESULT_CANCELLED, 0, nullptr);
        return;
    }
    if (op->Length == 0) {
        tuzNetFileOpFinish(op, XNET_RESULT_OK, 0, nullptr);
        return;
    }
    uint64_t id = tuzNetFileSubmit(worker, file->File, op->Offset, op->Data, op->Length, &op->Completion,
                                   op->Kind == 1);
    if (!id) {
        tuzNetFileOpFinish(op, XNET_RESULT_ERROR, 0, takeOrDiagnostic());
        return;
    }
    {
        TuzPlatformLockGuard guard(&file->Lock);
        op->Id = id;
        op->Submitted = true;
        closing = file->Closing;
    }
    op->InCall.store(false, std::memory_order_release);
    if (closing || op->Cancelled.load(std::memory_order_acquire))
        tuzNetFileCloseQueue(file);
}

/* ---- future set-up ------------------------------------------------------- */

/* A read's block: the thread's kept one, else a fresh one the read will
 * overwrite (settleBlock fills only what it left). */
xbuffer *readBlock(size_t length)
{
    if (xbuffer *kept = keptBlockTake(length))
        return kept;
    xbuffer *buffer = tuzBufferCreate();
    if (!buffer)
        return nullptr;
    size_t capacity = length ? length : 1;
    if ((buffer->Data = static_cast<bytes>(tuz::mem::allocForOverwrite(capacity, TUZ_HERE))))
        buffer->Capacity = capacity;
    if (!tuzBufferReserve(buffer, capacity)) {
        tuzBufferDestroy(buffer);
        return nullptr;
    }
    return buffer;
}

/* The block holds `bytes` read bytes; the rest gets the new-block fill. */
void settleBlock(xbuffer *buffer, uint64_t bytes)
{
    buffer->Size = (size_t)bytes;
    memset(buffer->Data + bytes, tuz::mem::kFillNew, buffer->Capacity - (size_t)bytes);
}

xnetfileop *opCreate(xnetfile *file, int64_t offset, size_t length, const void *data, ptr owner,
                     const xnetfiledataownershipv1 *policy, bool write)
{
    auto *op = static_cast<xnetfileop *>(tuzCallocAt(1, sizeof(xnetfileop), TUZ_HERE));
    if (!op)
        return nullptr;
    op->RefCount = 1; /* the worker path */
    op->Kind = write ? 1 : 0;
    op->File = file;
    op->Offset = offset;
    op->Length = length;
    op->Completion = xnetcompletion{tuzNetFileOpCompleted, op};
    if (write && policy) {
        op->Data = static_cast<const uint8_t *>(data);
        op->Owner = owner;
        op->Policy = policy;
        return op;
    }
    op->Buffer = write ? tuzBufferCreate() : readBlock(length);
    if (!op->Buffer || (write && !tuzBufferReserve(op->Buffer, length ? length : 1))) {
        tuzBufferDestroy(op->Buffer);
        tuzFree(op);
        return nullptr;
    }
    if (write && length) {
        memcpy(op->Buffer->Data, data, length);
        op->Buffer->Size = length;
    }
    op->Data = op->Buffer->Data;
    return op;
}

/* A read the page cache holds is copied at once on the thread that asks
 * for it and handed out settled: the hop to the worker and back, and the
 * operation record, cost more than the copy. The read is counted on the
 * file, so a close waits for it, and only reads that no write of the file
 * precedes go this way. Anything else (not cached, an error, a worker that
 * stops) goes through the post as usual. A miss on another thread sends that
 * thread's next reads of the file through the worker for a while: a file
 * under memory pressure would otherwise pay a failed try on every read. */
enum class AtOnce { Miss, Done, Failed };

AtOnce readAtOnce(xnetfile *file, intptr_t native, int64_t offset, size_t length, bool onWorker, xfuture **out)
{
    xbuffer *block = nullptr;
    size_t done = 0;
    {
        TuzErrorAside aside;
        if (!file->Worker->Running.load(std::memory_order_acquire) || !(block = readBlock(length)))
            return AtOnce::Miss;
        if (!tuzPlatformFileReadCachedAt(native, block->Data, length, offset, &done)) {
            if (!onWorker)
                file->DirectSkip.store(kDirectMissSkip, std::memory_order_relaxed);
            tuzNetFileReadBlockDrop(block);
            return AtOnce::Miss;
        }
    }
    settleBlock(block, done);
    xfuture *future = nullptr;
    xpromise *promise = tuzPromiseCreate(&future, nullptr);
    if (!promise) {
        tuzNetFileReadBlockDrop(block);
        return AtOnce::Failed;
    }
    // As at the worker's finish: a block the future refuses fails the read.
    if (!tuzPromiseResolveOwnedPolicyV1(promise, block, tuzNetFileFutureBytesPayloadPolicyV1Get())) {
        tuzNetFileReadBlockDrop(block);
        xerror *error = takeOrDiagnostic();
        tuzPromiseReject(promise, error);
        tuzErrorFree(error);
    }
    tuzPromiseRelease(promise);
    *out = future;
    return AtOnce::Done;
}

/* Gives back a count taken on the file, queueing a close that waited for
 * it; the caller still holds a reference to the file. */
void countDrop(xnetfile *file)
{
    bool closing;
    {
        TuzPlatformLockGuard guard(&file->Lock);
        file->OpCount--;
        closing = file->Closing;
    }
    if (closing) {
        TuzErrorAside aside;
        tuzNetFileCloseQueue(file);
    }
}

/* Gives back the count and the reference a read without a record held. */
void uncount(xnetfile *file)
{
    countDrop(file);
    tuzNetFileRelease(file);
}

/* Whether a read from another thread may try the page cache, counting down
 * the reads a recent miss sends through the worker. Racing readers may lose
 * a step of the count; it only spaces the tries. */
bool directTurn(xnetfile *file)
{
    uint32_t skip = file->DirectSkip.load(std::memory_order_relaxed);
    if (skip == 0)
        return true;
    file->DirectSkip.store(skip - 1, std::memory_order_relaxed);
    return false;
}

/* The bridge's cancel watch, holding its own reference to the record; an
 * already cancelled token notifies here. */
bool watchCancel(xnetfileop *op)
{
    tuzNetFileOpRetain(op);
    if (tuzFutureBridgeWatchOwnedV1(&op->Bridge, op, tuzNetFileFutureCancelPolicyV1Get()))
        return true;
    tuzNetFileOpRelease(op);
    return false;
}

/* Undoes an operation the worker never received: the promise is cancelled,
 * the caller's owner stays with the caller. */
void opAbandon(xnetfileop *op, xfuture *future)
{
    xnetfile *file = op->File;
    op->Owner = nullptr;
    op->Policy = nullptr;
    if (op->Promise) {
        tuzFutureBridgeUnwatch(&op->Bridge);
        tuzPromiseCancel(op->Promise);
        tuzPromiseRelease(op->Promise);
        op->Promise = nullptr;
        tuzFutureRelease(future);
    }
    countDrop(file);
    tuzNetFileOpRelease(op);
}

/* opAbandon for a failure whose error the caller is to see. */
void opAbandonWithError(xnetfileop *op, xfuture *future)
{
    xerror *e = tuzTakeError();
    opAbandon(op, future);
    tuzSetErrorTake(e);
}

}  // namespace

extern "C" {

uint64_t tuzNetFileSubmit(xnetworker *worker, xfile *file, int64_t offset, const void *data, size_t size,
                          const xnetcompletion *completion, bool write)
{
    cstr tag = tagOf(write);
    if (!worker || !file || !completion || !completion->Proc) {
        tuzRaiseArgument();
        return 0;
    }
    uint32_t flags = tuzFileFlags(file);
    if (!tuzNetWorkerIsCurrent(worker) || !(flags & XFILE_ASYNC) || !(flags & (write ? XFILE_WRITE : XFILE_READ))) {
        tuzRaiseState();
        return 0;
    }
    if (!data || size == 0) {
        tuzRaiseArgument();
        return 0;
    }
    if (!rangeValid(offset, size)) {
        tuzNetRaise(XERR_RANGE, XNET_ERROR_PORT_SUBMIT, tag, "native file operation range is too large");
        return 0;
    }
    xnetport *port = worker->Port;
    if (!port || !(port->Caps & XNET_PORT_CAP_FILE_IO)) {
        tuzNetRaise(XERR_UNSUPPORTED, XNET_ERROR_PORT_SUBMIT, tag, "network worker has no native file I/O capability");
        return 0;
    }
    ptr marker = nullptr;
    if (!tuzFileAsyncBind(file, port->Serial, &marker))
        return 0;
    uint64_t id = tuzNetWorkerOperationId(worker);
    if (!id)
        return 0;
    intptr_t native = tuzFileNative(file);
    ptr user = const_cast<xnetcompletion *>(completion);
    bool ok = write ? tuzNetPortFileWrite(port, native, offset, data, size, id, user)
                    : tuzNetPortFileRead(port, native, offset, const_cast<void *>(data), size, id, user);
    if (!ok)
        return 0;
    /* Native buffers are now lent to the port. */
    TuzMutationScope scope;
    worker->PortExposed.store(1, std::memory_order_release);
    return id;
}

uint64_t tuzNetFileRead(xnetworker *worker, xfile *file, int64_t offset, void *data, size_t size,
                        const xnetcompletion *completion)
{
    return tuzNetFileSubmit(worker, file, offset, data, size, completion, false);
}

uint64_t tuzNetFileWrite(xnetworker *worker, xfile *file, int64_t offset, const void *data, size_t size,
                         const xnetcompletion *completion)
{
    return tuzNetFileSubmit(worker, file, offset, data, size, completion, true);
}

bool tuzNetFileCancel(xnetworker *worker, uint64_t id)
{
    if (!worker || id == 0) {
        tuzRaiseArgument();
        return false;
    }
    if (!tuzNetWorkerIsCurrent(worker) || !worker->Port) {
        tuzRaiseState();
        return false;
    }
    return tuzNetPortCancel(worker->Port, id);
}

xfile *tuzNetFileOpen(cstr path, const xfileoptions *options)
{
    xfileoptions o = options ? *options : xfileoptions{XFILE_READ, 0666, XFILE_SHARE_ALL};
    o.Flags |= XFILE_ASYNC;
    return tuzFileOpen(path, &o);
}

void tuzNetFileOpCompleted(xnetworker *worker, xnetportevent *event, ptr data)
{
    auto *op = static_cast<xnetfileop *>(data);
    if (!op || op->File->Worker != worker || event->Id != op->Id || event->Bytes > op->Length)
        brokenInvariant();
    TuzErrorAside aside;
    op->InCall.store(true, std::memory_order_release);
    switch (event->Result) {
    case XNET_RESULT_OK:
        tuzNetFileOpFinish(op, XNET_RESULT_OK, event->Bytes, nullptr);
        return;
    case XNET_RESULT_CANCELLED:
        tuzNetFileOpFinish(op, XNET_RESULT_CANCELLED, 0, nullptr);
        return;
    default:
        break;
    }
    bool write = op->Kind == 1;
    tuzRaiseErrorData(XERR_IO, XNET_FILE_ERROR_DOMAIN, write ? XNET_FILE_ERROR_WRITE : XNET_FILE_ERROR_READ,
                      (int32_t)event->SystemCode, tagOf(write), "native file completion failed", nullptr);
    tuzNetFileOpFinish(op, XNET_RESULT_ERROR, 0, tuzTakeError());
}

void tuzNetFileOpFinish(xnetfileop *op, xnetresult result, uint64_t bytes, xerror *error)
{
    if (op->Finished.exchange(true, std::memory_order_acq_rel))
        brokenInvariant();
    xnetfile *file = op->File;
    bool closing;
    {
        TuzPlatformLockGuard guard(&file->Lock);
        unlink(file, op);
        file->OpCount--;
        closing = file->Closing;
    }
    tuzFutureBridgeUnwatch(&op->Bridge);
    /* The caller's input goes back before the future tells anyone. */
    if (op->Policy) {
        const xnetfiledataownershipv1 *policy = op->Policy;
        ptr owner = op->Owner;
        op->Policy = nullptr;
        op->Owner = nullptr;
        policy->Drop(owner, nullptr);
    }
    xpromise *promise = op->Promise;
    op->Promise = nullptr;
    if (result == XNET_RESULT_CANCELLED) {
        tuzPromiseCancel(promise);
    } else if (result != XNET_RESULT_OK) {
        if (!error)
            error = takeOrDiagnostic();
        tuzPromiseReject(promise, error);
    } else if (op->Kind == 1) {
        tuzPromiseResolve(promise, reinterpret_cast<ptr>(static_cast<uintptr_t>(bytes)));
    } else {
        xbuffer *buffer = op->Buffer;
        settleBlock(buffer, bytes);
        op->Buffer = nullptr;
        if (!tuzPromiseResolveOwnedPolicyV1(promise, buffer, tuzNetFileFutureBytesPayloadPolicyV1Get())) {
            tuzBufferDestroy(buffer);
            tuzPromiseReject(promise, tuzGetError());
        }
    }
    tuzErrorFree(error);
    tuzPromiseRelease(promise);
    op->InCall.store(false, std::memory_order_release);
    if (closing)
        tuzNetFileCloseQueue(file);
    tuzNetFileOpRelease(op);
}

bool tuzNetFileCloseQueue(xnetfile *file)
{
    {
        TuzPlatformLockGuard guard(&file->Lock);
        if (file->CloseQueued)
            return true;
        if (file->Closed) {
            tuzRaiseState();
            return false;
        }
        file->CloseQueued = true;
    }
    fileRetain(file);
    if (tuzNetWorkerPush(file->Worker, &file->ClosePost, closeTask, file))
        return true;
    {
        TuzPlatformLockGuard guard(&file->Lock);
        file->CloseQueued = false;
    }
    tuzNetFileRelease(file);
    tuzRaiseState();
    return false;
}

void tuzNetFileReadBlockDrop(xbuffer *buffer)
{
    if (!buffer)
        return;
    if (keepable(buffer) && heapUnwatched() && keptReady()) {
        auto *kept = static_cast<xbuffer *>(tuzThreadSlotGet(&gKeptSlot));
        if (!kept && tuzThreadSlotSet(&gKeptSlot, buffer))
            return;
        xbuffer *empty = nullptr;
        if (gSpareBlock.compare_exchange_strong(empty, buffer, std::memory_order_acq_rel))
            return;
        if (kept != buffer && tuzThreadSlotSet(&gKeptSlot, buffer)) {
            tuzBufferDestroy(kept);
            return;
        }
    }
    tuzBufferDestroy(buffer);
}

bool tuzNetFileOpRetain(xnetfileop *op) { return tuzOwnershipRefRetain(&op->RefCount) > 0; }

void tuzNetFileOpRelease(xnetfileop *op)
{
    int32_t left = tuzOwnershipRefRelease(&op->RefCount);
    if (left < 0)
        brokenInvariant();
    if (left > 0)
        return;
    if (op->Policy)
        brokenInvariant(); /* an accepted input is always given back by the finish */
    tuzNetFileReadBlockDrop(op->Buffer);
    xnetfile *file = op->File;
    tuzFree(op);
    tuzNetFileRelease(file);
}

void tuzNetFileRelease(xnetfile *file)
{
    if (!file)
        return;
    int32_t left = tuzOwnershipRefRelease(&file->RefCount);
    if (left < 0)
        brokenInvariant();
    if (left > 0)
        return;
    if (file->File) {
        TuzErrorAside aside;
        tuzClose(file->File);
    }
    tuzFutureRelease(file->CloseFuture);
    tuzPlatformMutexDestroy(&file->Lock);
    tuzFree(file);
}

xfuture *tuzNetFileOpSubmit(xnetfile *file, int64_t offset, size_t length, const void *data, ptr owner,
                            const xnetfiledataownershipv1 *policy, bool write, xcancel *cancel)
{
    if (!file || (write && length && !data) || (policy && (!owner || !inputPolicyValid(policy)))) {
        tuzRaiseArgument();
        return nullptr;
    }
    if (!rangeValid(offset, length)) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    const bool onWorker = tuzNetWorkerIsCurrent(file->Worker);
    const bool mayDirect = !write && length && length <= kDirectReadMax && !cancel && (onWorker || directTurn(file));
    bool direct = false;
    intptr_t native = -1;
    {
        TuzPlatformLockGuard guard(&file->Lock);
        if (file->Creating || file->Closing || file->Closed || !(file->Access & (write ? XFILE_WRITE : XFILE_READ))) {
            tuzRaiseState();
            return nullptr;
        }
        file->OpCount++;
        if ((direct = mayDirect && !file->Writes))
            native = tuzFileNative(file->File);
    }
    fileRetain(file);
    if (direct) {
        xfuture *settled = nullptr;
        AtOnce r = readAtOnce(file, native, offset, length, onWorker, &settled);
        if (r != AtOnce::Miss) {
            uncount(file);
            return settled;
        }
    }
    xnetfileop *op = opCreate(file, offset, length, data, owner, policy, write);
    if (!op) {
        uncount(file);
        return nullptr;
    }
    xfuture *future = tuzFutureBridgeCreate(&op->Bridge, cancel);
    if (!future) {
        opAbandon(op, nullptr);
        return nullptr;
    }
    op->Promise = tuzFutureBridgePromise(&op->Bridge);
    tuzNetFileOpRetain(op);
    if (!tuzPromiseProducerBindTakeV1(op->Promise, tuzNetFileOpOwnership(op), tuzNetFileFutureProducerPolicyV1Get())) {
        tuzNetFileOpRelease(op);
        opAbandonWithError(op, future);
        return nullptr;
    }
    if (!watchCancel(op)) {
        opAbandonWithError(op, future);
        return nullptr;
    }
    tuzFutureBridgeReady(&op->Bridge);
    bool linked = false;
    {
        TuzPlatformLockGuard guard(&file->Lock);
        if (!file->Closing) {
            op->Next = file->Ops;
            if (file->Ops)
                file->Ops->Prev = op;
            file->Ops = op;
            linked = true;
            if (write)
                file->Writes++;
        }
    }
    if (linked && tuzNetWorkerPush(file->Worker, &op->Post, opSubmitTask, op))
        return future;
    if (linked) {
        TuzPlatformLockGuard guard(&file->Lock);
        unlink(file, op);
    }
    opAbandon(op, future);
    tuzRaiseState();
    return nullptr;
}

xnetfile *tuzNetFileCreate(xnetengine *engine, uint32_t worker, cstr path, const xfileoptions *options)
{
    if (!engine || !path) {
        tuzRaiseArgument();
        return nullptr;
    }
    uint32_t count = tuzNetEngineWorkerCount(engine);
    xnetportbackendinfo info;
    if (count == 0 || !tuzNetEngineBackendInfo(engine, worker % (count ? count : 1), &info))
        return nullptr;
    if (!(info.Capabilities & XNET_PORT_CAP_FILE_IO)) {
        tuzNetRaise(XERR_UNSUPPORTED, XNET_ERROR_PORT_SUBMIT, "open-file",
                    "selected network worker has no native file I/O capability");
        return nullptr;
    }
    if (!tuzNetEngineHold(engine))
        return nullptr;
    auto *file = static_cast<xnetfile *>(tuzCallocAt(1, sizeof(xnetfile), TUZ_HERE));
    if (!file) {
        tuzNetEngineHoldDrop(engine);
        return nullptr;
    }
    if (tuzsyserr err = tuzPlatformMutexInit(&file->Lock); err.Code) {
        tuzFree(file);
        tuzNetEngineHoldDrop(engine);
        tuzRaiseMemory();
        return nullptr;
    }
    file->RefCount = 1; /* the caller's */
    file->Engine = engine;
    file->Worker = tuzNetEngineWorker(engine, worker % count);
    file->EngineHeld = true;
    file->Creating = true;
    /* From here every failure runs the close path's own undo. */
    file->ClosePromise = tuzPromiseCreate(&file->CloseFuture, nullptr);
    bool ok = file->ClosePromise != nullptr;
    if (ok) {
        fileRetain(file);
        ok = tuzPromiseProducerBindTakeV1(file->ClosePromise, tuzNetFileOwnership(file), tuzNetFileCloseProducerPolicyV1Get());
        if (!ok)
            tuzNetFileRelease(file);
    }
    if (ok) {
        fileRetain(file);
        ok = file->Registered = tuzNetEngineSlotAttach(engine, &file->Slot, file, tuzNetFileRuntimeOwnershipV1Get());
        if (!ok)
            tuzNetFileRelease(file);
    }
    if (ok)
        ok = (file->File = tuzNetFileOpen(path, options)) != nullptr;
    if (ok) {
        file->Access = tuzFileFlags(file->File) & (XFILE_READ | XFILE_WRITE);
        TuzPlatformLockGuard guard(&file->Lock);
        file->Creating = false;
        return file;
    }
    xerror *e = tuzTakeError();
    if (file->Registered) {
        tuzNetEngineSlotDetach(engine, &file->Slot, nullptr);
        file->Registered = false;
        tuzNetFileRelease(file);
    }
    file->EngineHeld = false;
    tuzNetEngineHoldDrop(engine);
    if (file->ClosePromise) {
        tuzPromiseCancel(file->ClosePromise);
        tuzPromiseRelease(file->ClosePromise);
        file->ClosePromise = nullptr;
    }
    tuzNetFileRelease(file);
    tuzSetErrorTake(e);
    return nullptr;
}

xnetfile *tuzNetFileRef(xnetfile *file)
{
    if (!file) {
        tuzRaiseArgument();
        return nullptr;
    }
    {
        TuzPlatformLockGuard guard(&file->Lock);
        if (file->Closing || file->Closed) {
            tuzRaiseState();
            return nullptr;
        }
    }
    fileRetain(file);
    return file;
}

void tuzNetFileDestroy(xnetfile *file) { tuzNetFileRelease(file); }

xfuture *tuzNetFileReadFuture(xnetfile *file, int64_t offset, size_t size, xcancel *cancel)
{
    return tuzNetFileOpSubmit(file, offset, size, nullptr, nullptr, nullptr, false, cancel);
}

xfuture *tuzNetFileWriteFuture(xnetfile *file, int64_t offset, xbytesview input, xcancel *cancel)
{
    return tuzNetFileOpSubmit(file, offset, input.Size, input.Data, nullptr, nullptr, true, cancel);
}

xfuture *tuzNetFileWriteRefPolicyV1(xnetfile *file, int64_t offset, xbytesview input, ptr owner,
                                    const xnetfiledataownershipv1 *policy, xcancel *cancel)
{
    if (!policy) {
        tuzRaiseArgument();
        return nullptr;
    }
    return tuzNetFileOpSubmit(file, offset, input.Size, input.Data, owner, policy, true, cancel);
}

xfuture *tuzNetFileCloseFuture(xnetfile *file)
{
    if (!file) {
        tuzRaiseArgument();
        return nullptr;
    }
    bool first;
    {
        TuzPlatformLockGuard guard(&file->Lock);
        if (file->Creating) {
            tuzRaiseState();
            return nullptr;
        }
        first = !file->Closing && !file->Closed;
        file->Closing = true;
    }
    if (first && !tuzNetFileCloseQueue(file)) {
        /* Withdrawn: a later call may try again. */
        TuzPlatformLockGuard guard(&file->Lock);
        file->Closing = false;
        return nullptr;
    }
    return tuzFutureRef(file->CloseFuture);
}

}  // extern "C"
