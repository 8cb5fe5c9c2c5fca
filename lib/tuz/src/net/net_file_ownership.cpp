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

using tuz::core::countRead;
using tuz::core::policyListed;

namespace {

// Lets the ownership graph count, trace and retire network files and their operations. FileSpec
// and OpSpec supply the rules for each type, and the Ownership template turns them into the File
// and Op tables that the exported getters hand out. The file reports its linked operations as
// edges and an operation reports its file back, so the cycle between them is visible. Retiring an
// open file takes repeated calls, because prepare queues the close and answers BUSY until it is
// done. The policies further down route releases by promises, cancel watches and the runtime
// registration to the same reference drops.
struct FileSpec {
    using Type = xnetfile;
    static constexpr auto Refs = &xnetfile::RefCount;
    static constexpr auto Plan = &xnetfile::Claim;
    static constexpr bool ClaimCertified = false;

    // CloseQueued counts as busy even with no operation linked, because the queued task will still
    // touch the file.
    static bool busy(xnetfile *f)
    {
        TuzPlatformLockGuard guard(&f->Lock);
        return f->Creating || f->CloseQueued || f->OpCount > 0;
    }
    static bool edges(const xnetfile *f, tuzownershipvisitor visitor, ptr context);
    static bool hold(xnetfile *f) { return tuzOwnershipRefRetain(&f->RefCount) > 0; }
    static void drop(xnetfile *f) { tuzNetFileRelease(f); }

    // Cleared is set only for the token that holds the claim; a null or foreign token leaves the
    // file as it was. Once set, tuzNetFileOwnershipAdapterV1 stops offering the file.
    static void clear(xnetfile *f, const void *token)
    {
        if (token && f->Claim.load(std::memory_order_acquire) == token)
            f->Cleared.store(true, std::memory_order_release);
    }

    // Closed alone is not enough: the registration must be gone, no operation linked and no close
    // task pending, since each of these can still reach the file. The count is read after the lock
    // is dropped, and its value is unused; it only has to be readable.
    static bool ready(xnetfile *f)
    {
        size_t refs;
        bool closed;
        {
            TuzPlatformLockGuard guard(&f->Lock);
            closed = f->Closed && !f->Registered && f->OpCount == 0 && !f->CloseQueued;
        }
        return closed && countRead(f->RefCount, &refs);
    }

    /* A file still open is closed here: the close task is queued and the
     * preparation answers BUSY until the handle is closed. */
    static tuzownershipprepareresult prepare(xnetfile *f, const void *token)
    {
        // Only the current claim holder may start a close, so a stale token cannot shut a file
        // that is still in use.
        if (!token || f->Claim.load(std::memory_order_acquire) != token)
            return TUZ_OWNERSHIP_PREPARE_FAILED;
        if (ready(f))
            return TUZ_OWNERSHIP_PREPARE_READY;
        {
            TuzPlatformLockGuard guard(&f->Lock);
            // Closed is tested here too: a file that is closed but still registered fails ready()
            // and must wait, not be closed a second time.
            if (f->OpCount > 0 || f->CloseQueued || f->Closed || f->Closing)
                return TUZ_OWNERSHIP_PREPARE_BUSY;
            // Without a registration or a worker nothing could carry out the close, so this fails
            // with STATE; BUSY would have the caller wait for a close that never comes.
            if (!f->Registered || !f->Worker) {
                tuzRaiseState();
                return TUZ_OWNERSHIP_PREPARE_FAILED;
            }
            // Both flags are set under the lock, before the task is queued, so a second prepare
            // sees Closing and answers BUSY. For an idle open file the first call queues the
            // close, later calls return BUSY, and once Closed is true and Registered false the
            // answer is READY.
            f->Closing = true;
            f->Preparing = true;
        }
        if (tuzNetFileCloseQueue(f))
            return TUZ_OWNERSHIP_PREPARE_BUSY;
        // The worker refused the task, so both flags are taken back. If Closing stayed set, every
        // later prepare on the open file would answer BUSY with no close under way.
        TuzPlatformLockGuard guard(&f->Lock);
        f->Closing = false;
        f->Preparing = false;
        return TUZ_OWNERSHIP_PREPARE_FAILED;
    }
};

/* An operation is claimed while no call is inside it and is ready once
 * finished. */
struct OpSpec {
    using Type = xnetfileop;
    static constexpr auto Refs = &xnetfileop::RefCount;

    static bool busy(const xnetfileop *op) { return op->InCall.load(std::memory_order_acquire); }
    static bool edges(xnetfileop *op, tuzownershipvisitor visitor, ptr context);
    static bool hold(xnetfileop *op) { return tuzNetFileOpRetain(op); }
    static void drop(xnetfileop *op) { tuzNetFileOpRelease(op); }

    // Finished can already be true while the submission or completion that set it is still
    // running, hence the additional InCall test through busy().
    static bool ready(const xnetfileop *op)
    {
        size_t refs;
        return op->Finished.load(std::memory_order_acquire) && !busy(op) && countRead(op->RefCount, &refs);
    }
    // Unlike the file's prepare, this starts nothing and checks the token only for null. An
    // unfinished operation stays BUSY until it finishes by its own path.
    static tuzownershipprepareresult prepare(xnetfileop *op, const void *token)
    {
        if (!token)
            return TUZ_OWNERSHIP_PREPARE_FAILED;
        return ready(op) ? TUZ_OWNERSHIP_PREPARE_READY : TUZ_OWNERSHIP_PREPARE_BUSY;
    }
};

using File = tuz::core::Ownership<FileSpec>;
using Op = tuz::core::Ownership<OpSpec>;

// Reports one edge per reference the file holds and stops with false as soon as the visitor
// refuses one. The engine edge depends on EngineHeld, not on the pointer, because Engine may be
// set without a reference behind it.
bool FileSpec::edges(const xnetfile *f, tuzownershipvisitor visitor, ptr context)
{
    if (f->EngineHeld && !visitor(tuzNetEngineOwnership(f->Engine), context))
        return false;
    if (f->ClosePromise && !visitor(tuzPromiseOwnership(f->ClosePromise), context))
        return false;
    if (f->CloseFuture && !visitor(tuzFutureOwnership(f->CloseFuture), context))
        return false;
    for (const xnetfileop *op = f->Ops; op; op = op->Next)
        if (!visitor(tuzownershipref{op, &Op::kOps}, context))
            return false;
    return true;
}

bool OpSpec::edges(xnetfileop *op, tuzownershipvisitor visitor, ptr context)
{
    if (!visitor(tuzownershipref{op->File, &File::kOps}, context))
        return false;
    if (op->Promise && !visitor(tuzPromiseOwnership(op->Promise), context))
        return false;
    // Policy is set for writes by reference, where Owner keeps the caller's bytes alive; the
    // policy's own Ops describe that owner. Without a policy there is no such edge.
    if (op->Policy && !visitor(tuzownershipref{op->Owner, op->Policy->Ops}, context))
        return false;
    // The cancel watch is looked up only until the operation finishes. A failed lookup ends the
    // trace with false, while a null Data just means that there is no watch to report.
    if (!op->Finished.load(std::memory_order_acquire)) {
        tuzownershipref watch;
        if (!tuzFutureBridgeWatchOwnershipV1(&op->Bridge, &watch))
            return false;
        if (watch.Data && !visitor(watch, context))
            return false;
    }
    return true;
}

/* ---- policies the futures and the engine hold ---- */

void bytesDrop(ptr value, ptr) { tuzNetFileReadBlockDrop(static_cast<xbuffer *>(value)); }
// True without a visit means a complete trace with no edges: a byte buffer refers to nothing else
// in the graph.
bool bytesTrace(const void *, tuzownershipvisitor, ptr) { return true; }

const xfuturepayloadownershipv1 kBytesPayload = {sizeof(xfuturepayloadownershipv1), bytesDrop, bytesTrace};

void opProducerDrop(ptr producer) { tuzNetFileOpRelease(static_cast<xnetfileop *>(producer)); }
const xfutureproducerownershipv1 kOpProducer = {sizeof(xfutureproducerownershipv1), opProducerDrop};

// The file itself is the producer of its close promise, so dropping the producer gives back a file
// reference.
void closeProducerDrop(ptr producer) { tuzNetFileRelease(static_cast<xnetfile *>(producer)); }
const xfutureproducerownershipv1 kCloseProducer = {sizeof(xfutureproducerownershipv1), closeProducerDrop};

/* A cancellation of the future: marked on the record, carried out by the
 * close task on the worker once the operation has an identity. */
void cancelNotify(ptr data)
{
    auto *op = static_cast<xnetfileop *>(data);
    // The mark is stored before the task is queued, so the close task finds it when it runs.
    op->Cancelled.store(true, std::memory_order_release);
    // Keeps the error of the thread that cancels: a refused queue call presets STATE, and its
    // result is ignored here.
    TuzErrorAside aside;
    tuzNetFileCloseQueue(op->File);
}

void cancelDrop(ptr data) { tuzNetFileOpRelease(static_cast<xnetfileop *>(data)); }

const xcancelwatchownershipv1 kCancelWatch = {sizeof(xcancelwatchownershipv1), cancelNotify, cancelDrop,
                                              &Op::kOps};

/* The registration's reference, given back by whoever retires the slot. */
void runtimeRelease(ptr data) { tuzNetFileRelease(static_cast<xnetfile *>(data)); }

const xnetruntimeownershipv1 kRuntime = {sizeof(xnetruntimeownershipv1), &File::kOps, runtimeRelease, nullptr, 0};

}  // namespace

extern "C" {

tuzownershipref tuzNetFileOpOwnership(const xnetfileop *op) { return tuzownershipref{op, &Op::kOps}; }

const xfutureproducerownershipv1 *tuzNetFileFutureProducerPolicyV1Get(void) { return &kOpProducer; }
const xfutureproducerownershipv1 *tuzNetFileCloseProducerPolicyV1Get(void) { return &kCloseProducer; }
const xfuturepayloadownershipv1 *tuzNetFileFutureBytesPayloadPolicyV1Get(void) { return &kBytesPayload; }
const xcancelwatchownershipv1 *tuzNetFileFutureCancelPolicyV1Get(void) { return &kCancelWatch; }
const xnetruntimeownershipv1 *tuzNetFileRuntimeOwnershipV1Get(void) { return &kRuntime; }

tuzownershipref tuzNetFileOwnership(const xnetfile *file) { return File::ref(file); }

const tuzownershipadapterv1 *tuzNetFileOwnershipAdapterV1(tuzownershipref ref,
                                                          const tuzownershippreparationv1 **preparation)
{
    if (preparation)
        *preparation = nullptr;
    const xnetfile *f = File::certifiedOf(ref);
    return File::offer(f && !f->Cleared.load(std::memory_order_acquire), preparation);
}

const tuzownershipquiescencev1 *tuzNetFileOwnershipQuiescenceV1Get(void) { return &File::kQuiescence; }

const tuzownershipquiescencev1 *tuzNetFileFutureOwnershipQuiescenceV1Get(void) { return &Op::kQuiescence; }

const tuzownershipadapterv1 *tuzNetFileFutureOwnershipAdapterV1(
    tuzownershipref ref, const xnetfiledataownershipv1 *const *policies, size_t count,
    const tuzownershippreparationv1 **preparation)
{
    if (preparation)
        *preparation = nullptr;
    const xnetfileop *op = Op::certifiedOf(ref);
    // A null list is accepted only with count 0. Reads and copying writes have no Policy and pass
    // with any list; a write by reference passes only if its policy is among those given.
    return Op::offer(op && (!count || policies) && (!op->Policy || policyListed(op->Policy, policies, count)),
                     preparation);
}

}  // extern "C"
