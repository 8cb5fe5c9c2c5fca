/* Network files in the ownership graph: the counts and edges of the owned
 * file (engine, close promise and future, operations) and of its operation
 * records (file, promise, the caller's input, the cancel watch), their
 * quiescence, and the adapters whose preparation closes a file that is
 * still open. Both refuse inspection while a submission or completion runs. */
#include "core/core_internal.h"
#include "core/error_internal.h"
#include "net/net_file_internal.h"
#include "net/net_internal.h"
#include "net/net_wait_internal.h"

namespace {

xnetfile *fileOf(const void *data) { return static_cast<xnetfile *>(const_cast<void *>(data)); }
xnetfileop *opOf(const void *data) { return static_cast<xnetfileop *>(const_cast<void *>(data)); }

extern const tuzownershipops kFileOps;
extern const tuzownershipops kOpOps;

bool opBusy(const void *data) { return opOf(data)->InCall.load(std::memory_order_acquire); }

bool fileBusy(const void *data)
{
    xnetfile *f = fileOf(data);
    TuzPlatformLockGuard guard(&f->Lock);
    return f->Creating || f->CloseQueued || f->OpCount > 0;
}

bool opCount(const void *data, size_t *count)
{
    return data && count && !opBusy(data) && tuzOwnershipCountRead(&opOf(data)->RefCount, count);
}

bool opTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    if (!data || !visitor || opBusy(data))
        return false;
    xnetfileop *op = opOf(data);
    if (!visitor(tuzownershipref{op->File, &kFileOps}, context))
        return false;
    if (op->Promise && !visitor(tuzPromiseOwnership(op->Promise), context))
        return false;
    if (op->Policy && !visitor(tuzownershipref{op->Owner, op->Policy->Ops}, context))
        return false;
    if (!op->Finished.load(std::memory_order_acquire)) {
        tuzownershipref watch;
        if (!tuzFutureBridgeWatchOwnershipV1(&op->Bridge, &watch))
            return false;
        if (watch.Data && !visitor(watch, context))
            return false;
    }
    return true;
}

bool fileCount(const void *data, size_t *count)
{
    return data && count && !fileBusy(data) && tuzOwnershipCountRead(&fileOf(data)->RefCount, count);
}

bool fileTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    if (!data || !visitor || fileBusy(data))
        return false;
    xnetfile *f = fileOf(data);
    if (f->EngineHeld && !visitor(tuzNetEngineOwnership(f->Engine), context))
        return false;
    if (f->ClosePromise && !visitor(tuzPromiseOwnership(f->ClosePromise), context))
        return false;
    if (f->CloseFuture && !visitor(tuzFutureOwnership(f->CloseFuture), context))
        return false;
    for (const xnetfileop *op = f->Ops; op; op = op->Next)
        if (!visitor(tuzownershipref{op, &kOpOps}, context))
            return false;
    return true;
}

const tuzownershipops kFileOps = {.Count = fileCount, .Trace = fileTrace};
const tuzownershipops kOpOps = {.Count = opCount, .Trace = opTrace};

/* ---- the file's adapter ---- */

bool fileHold(const void *data) { return tuzOwnershipRefRetain(&fileOf(data)->RefCount) > 0; }
void fileDrop(const void *data) { tuzNetFileRelease(fileOf(data)); }

bool fileClaim(const void *data, const void *token) { return tuz::net::planClaim(fileOf(data)->Claim, token); }
void fileRestore(const void *data, const void *token) { tuz::net::planRestore(fileOf(data)->Claim, token); }

void fileClear(const void *data, const void *token)
{
    xnetfile *f = fileOf(data);
    if (token && f->Claim.load(std::memory_order_acquire) == token)
        f->Cleared.store(true, std::memory_order_release);
}

bool fileReady(const void *data)
{
    xnetfile *f = fileOf(data);
    size_t refs;
    bool closed;
    {
        TuzPlatformLockGuard guard(&f->Lock);
        closed = f->Closed && !f->Registered && f->OpCount == 0 && !f->CloseQueued;
    }
    return closed && tuzOwnershipCountRead(&f->RefCount, &refs);
}

/* A file still open is closed here: the close task is queued and the
 * preparation answers BUSY until the handle is closed. */
tuzownershipprepareresult filePrepare(const void *data, const void *token)
{
    xnetfile *f = fileOf(data);
    if (!token || f->Claim.load(std::memory_order_acquire) != token)
        return TUZ_OWNERSHIP_PREPARE_FAILED;
    if (fileReady(data))
        return TUZ_OWNERSHIP_PREPARE_READY;
    {
        TuzPlatformLockGuard guard(&f->Lock);
        if (f->OpCount > 0 || f->CloseQueued || f->Closed || f->Closing)
            return TUZ_OWNERSHIP_PREPARE_BUSY;
        if (!f->Registered || !f->Worker) {
            tuzRaiseState();
            return TUZ_OWNERSHIP_PREPARE_FAILED;
        }
        f->Closing = true;
        f->Preparing = true;
    }
    if (tuzNetFileCloseQueue(f))
        return TUZ_OWNERSHIP_PREPARE_BUSY;
    TuzPlatformLockGuard guard(&f->Lock);
    f->Closing = false;
    f->Preparing = false;
    return TUZ_OWNERSHIP_PREPARE_FAILED;
}

const tuzownershipadapterv1 kFileAdapter = {
    .size = sizeof(tuzownershipadapterv1),
    .Hold = fileHold,
    .Drop = fileDrop,
    .Claim = fileClaim,
    .Restore = fileRestore,
    .Finalize = nullptr,
    .Clear = fileClear,
    .Finish = nullptr,
};

const tuzownershippreparationv1 kFilePreparation = {sizeof(tuzownershippreparationv1), &kFileAdapter, fileReady,
                                                    filePrepare};

const tuzownershipquiescencev1 kFileQuiescence = {sizeof(tuzownershipquiescencev1), &kFileOps,
                                                  fileBusy};

/* ---- the operation's adapter ---- */

bool opHold(const void *data) { return tuzNetFileOpRetain(opOf(data)); }
void opDrop(const void *data) { tuzNetFileOpRelease(opOf(data)); }
bool opClaim(const void *data, const void *token) { return data && token && !opBusy(data); }

bool opReady(const void *data)
{
    size_t refs;
    return opOf(data)->Finished.load(std::memory_order_acquire) && !opBusy(data) &&
           tuzOwnershipCountRead(&opOf(data)->RefCount, &refs);
}

tuzownershipprepareresult opPrepare(const void *data, const void *token)
{
    if (!token)
        return TUZ_OWNERSHIP_PREPARE_FAILED;
    return opReady(data) ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_BUSY;
}

const tuzownershippreparationv1 kOpPreparation = {
    sizeof(tuzownershippreparationv1), &tuz::net::kQuietAdapter<opHold, opDrop, opClaim>, opReady, opPrepare};

const tuzownershipquiescencev1 kOpQuiescence = {sizeof(tuzownershipquiescencev1), &kOpOps, opBusy};

/* ---- policies the futures and the engine hold ---- */

void bytesDrop(ptr value, ptr) { tuzBufferDestroy(static_cast<xbuffer *>(value)); }
bool bytesTrace(const void *, tuzownershipvisitor, ptr) { return true; }

const xfuturepayloadownershipv1 kBytesPayload = {sizeof(xfuturepayloadownershipv1), bytesDrop, bytesTrace};

void opProducerDrop(ptr producer) { tuzNetFileOpRelease(static_cast<xnetfileop *>(producer)); }
const xfutureproducerownershipv1 kOpProducer = {sizeof(xfutureproducerownershipv1), opProducerDrop};

void closeProducerDrop(ptr producer) { tuzNetFileRelease(static_cast<xnetfile *>(producer)); }
const xfutureproducerownershipv1 kCloseProducer = {sizeof(xfutureproducerownershipv1), closeProducerDrop};

/* A cancellation of the future: marked on the record, carried out by the
 * close task on the worker once the operation has an identity. */
void cancelNotify(ptr data)
{
    auto *op = static_cast<xnetfileop *>(data);
    op->Cancelled.store(true, std::memory_order_release);
    TuzErrorAside aside;
    tuzNetFileCloseQueue(op->File);
}

void cancelDrop(ptr data) { tuzNetFileOpRelease(static_cast<xnetfileop *>(data)); }

const xcancelwatchownershipv1 kCancelWatch = {sizeof(xcancelwatchownershipv1), cancelNotify, cancelDrop,
                                              &kOpOps};

/* The registration's reference, given back by whoever retires the slot. */
void runtimeRelease(ptr data) { tuzNetFileRelease(static_cast<xnetfile *>(data)); }

const xnetruntimeownershipv1 kRuntime = {sizeof(xnetruntimeownershipv1), &kFileOps, runtimeRelease, nullptr, 0};

}  // namespace

extern "C" {

tuzownershipref tuzNetFileOpOwnership(const xnetfileop *op) { return tuzownershipref{op, &kOpOps}; }

const xfutureproducerownershipv1 *tuzNetFileFutureProducerPolicyV1Get(void) { return &kOpProducer; }
const xfutureproducerownershipv1 *tuzNetFileCloseProducerPolicyV1Get(void) { return &kCloseProducer; }
const xfuturepayloadownershipv1 *tuzNetFileFutureBytesPayloadPolicyV1Get(void) { return &kBytesPayload; }
const xcancelwatchownershipv1 *tuzNetFileFutureCancelPolicyV1Get(void) { return &kCancelWatch; }
const xnetruntimeownershipv1 *tuzNetFileRuntimeOwnershipV1Get(void) { return &kRuntime; }

tuzownershipref tuzNetFileOwnership(const xnetfile *file)
{
    return file ? tuzownershipref{file, &kFileOps} : tuzownershipref{nullptr, nullptr};
}

const tuzownershipadapterv1 *tuzNetFileOwnershipAdapterV1(tuzownershipref ref,
                                                          const tuzownershippreparationv1 **preparation)
{
    if (preparation)
        *preparation = nullptr;
    if (ref.Ops != &kFileOps || !ref.Data || fileBusy(ref.Data) ||
        fileOf(ref.Data)->Cleared.load(std::memory_order_acquire))
        return nullptr;
    if (preparation)
        *preparation = &kFilePreparation;
    return &kFileAdapter;
}

const tuzownershipquiescencev1 *tuzNetFileOwnershipQuiescenceV1Get(void) { return &kFileQuiescence; }

const tuzownershipquiescencev1 *tuzNetFileFutureOwnershipQuiescenceV1Get(void) { return &kOpQuiescence; }

const tuzownershipadapterv1 *tuzNetFileFutureOwnershipAdapterV1(
    tuzownershipref ref, const xnetfiledataownershipv1 *const *policies, size_t count,
    const tuzownershippreparationv1 **preparation)
{
    if (preparation)
        *preparation = nullptr;
    if (ref.Ops != &kOpOps || !ref.Data || opBusy(ref.Data) || (count && !policies))
        return nullptr;
    const xnetfileop *op = opOf(ref.Data);
    if (op->Policy) {
        bool listed = false;
        for (size_t i = 0; i < count && !listed; i++)
            listed = policies[i] == op->Policy;
        if (!listed)
            return nullptr;
    }
    if (preparation)
        *preparation = &kOpPreparation;
    return kOpPreparation.Adapter;
}

}  // extern "C"
