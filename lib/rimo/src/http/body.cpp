/* Bodies: fixed memory (empty, copied, borrowed, taken, referenced) and
 * factory bodies, their shared reference count and the queries. The last
 * reference, whether the creator's, a reader's or a chunk lease's, runs the
 * factory's Destroy or the fixed release with the caller's error set aside. */
#include "http/body_internal.h"

namespace tuz::rimo::body {
namespace {

// The largest copy still leaves room for the record in one allocation.
constexpr size_t kRecordRoom = 80;
// tuzHttpBodyCopy checks sizes against kRecordRoom while record adds sizeof(rimobody); the check
// prevents overflow only while the record is no larger than that room.
static_assert(sizeof(rimobody) <= kRecordRoom);

// The memory is zeroed, so fields a caller leaves unset, such as `release` in a copied body, are
// null, which tuzHttpBodyDestroy relies on. The count starts at 1, the creator's reference.
rimobody *record(size_t extra, uint32_t kind, uint32_t flags, uint64_t length)
{
    auto *b = static_cast<rimobody *>(tuzCalloc(1, sizeof(rimobody) + extra));
    if (!b)
        return nullptr;
    b->refs.store(1, std::memory_order_relaxed);
    b->opened.store(0, std::memory_order_relaxed);
    b->kind = kind;
    b->flags = flags;
    b->length = length;
    return b;
}

// On failure `release` is not run, so the data still belongs to the caller.
rimobody *fixed(xbytesview data, rimobodyreleaseproc release, ptr context)
{
    if (!extentValid(data.Data, data.Size)) {
        argumentError("body-create");
        return nullptr;
    }
    rimobody *b = record(0, kBodyFixed, RIMO_BODY_REPLAYABLE, data.Size);
    if (!b)
        return nullptr;
    b->data = data.Data;
    b->size = data.Size;
    b->release = release;
    b->context = context;
    return b;
}

// Frees through the context, which tuzHttpBodyTake sets to the data pointer, because the data
// parameter is const.
void freeTaken(ptr context, const uint8 *, size_t) { tuzFree(context); }

}  // namespace

// Nothing in the chunk records that it was released, so this must run once per lease.
void releaseLease(const rimobodychunk &chunk)
{
    if (!chunk.Release)
        return;
    ErrorAside aside;
    chunk.Release(chunk.Context, chunk.Data, chunk.Size);
}

}  // namespace tuz::rimo::body

using namespace tuz::rimo;
using namespace tuz::rimo::body;

extern "C" {

rimobody *tuzHttpBodyCreate(const rimobodyops *pOps, ptr Factory, uint64 iLength, uint32 iFlags)
{
    if (!pOps || !extentValid(pOps, sizeof *pOps) || (iFlags & ~RIMO_BODY_REPLAYABLE)) {
        argumentError("body-create");
        return nullptr;
    }
    // The body keeps its own copy of the table, so the caller's may go away after this call.
    // Factory is kept as a pointer and must stay valid until Destroy runs.
    rimobodyops ops;
    memcpy(&ops, pOps, sizeof ops);
    // Open is the one operation required here; a null Destroy is skipped when the body goes.
    if (!ops.Open) {
        argumentError("body-create");
        return nullptr;
    }
    rimobody *b = record(0, kBodyFactory, iFlags, iLength);
    if (!b)
        return nullptr;
    b->ops = ops;
    b->factory = Factory;
    return b;
}

rimobody *tuzHttpBodyEmpty(void) { return fixed(xbytesview{nullptr, 0}, nullptr, nullptr); }

rimobody *tuzHttpBodyCopy(xbytesview Data)
{
    if (!extentValid(Data.Data, Data.Size)) {
        argumentError("body-create");
        return nullptr;
    }
    // Keeps the record plus the data from wrapping around SIZE_MAX, which would allocate too
    // little for the copy below.
    if (Data.Size > SIZE_MAX - kRecordRoom) {
        sizeOverflow("body-create");
        return nullptr;
    }
    rimobody *b = record(Data.Size, kBodyFixed, RIMO_BODY_REPLAYABLE, Data.Size);
    if (!b)
        return nullptr;
    // The bytes follow the record in the same allocation, so freeing the record frees them and no
    // release procedure is needed.
    auto *bytes = reinterpret_cast<uint8_t *>(b + 1);
    if (Data.Size)
        memcpy(bytes, Data.Data, Data.Size);
    b->data = bytes;
    b->size = Data.Size;
    return b;
}

// Nothing is copied or released: the memory must stay valid until the last reference is gone.
rimobody *tuzHttpBodyBorrow(xbytesview Data) { return fixed(Data, nullptr, nullptr); }

// Data must be the start of a block that tuzFree accepts. If this returns null, the caller still
// owns it.
rimobody *tuzHttpBodyTake(ptr Data, size_t iSize)
{
    return fixed(xbytesview{static_cast<const uint8_t *>(Data), iSize}, freeTaken, Data);
}

rimobody *tuzHttpBodyReference(xbytesview Data, rimobodyreleaseproc Release, ptr Context)
{
    if (!Release) {
        argumentError("body-create");
        return nullptr;
    }
    return fixed(Data, Release, Context);
}

rimobody *tuzHttpBodyRef(rimobody *pBody)
{
    if (!pBody) {
        argumentError("body-ref");
        return nullptr;
    }
    // A compare-exchange loop instead of a plain increment, so a full count is refused rather than
    // wrapped to 0. Relaxed order is enough because the caller already holds a reference.
    uint32_t n = pBody->refs.load(std::memory_order_relaxed);
    do {
        if (n == UINT32_MAX) {
            stateError("body-ref");
            return nullptr;
        }
    } while (!pBody->refs.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return pBody;
}

void tuzHttpBodyDestroy(rimobody *pBody)
{
    // fetch_sub returns the count before the decrement, so 1 marks the last reference. The
    // acquire-release order makes what other threads did with the body visible before it is torn
    // down.
    if (!pBody || pBody->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    {
        ErrorAside aside;
        if (pBody->kind == kBodyFactory) {
            if (pBody->ops.Destroy)
                pBody->ops.Destroy(pBody->factory);
        } else if (pBody->release) {
            pBody->release(pBody->context, pBody->data, pBody->size);
        }
    }
    tuzFree(pBody);
}

uint64 tuzHttpBodyLength(const rimobody *pBody)
{
    // RIMO_BODY_UNKNOWN can also be the length given to tuzHttpBodyCreate; only the null case
    // raises an error with it.
    if (!pBody) {
        argumentError("body-length");
        return RIMO_BODY_UNKNOWN;
    }
    return pBody->length;
}

uint32 tuzHttpBodyFlags(const rimobody *pBody)
{
    if (!pBody) {
        argumentError("body-flags");
        return 0;
    }
    return pBody->flags;
}

// Null gives false without raising an error, unlike the two queries above.
bool tuzHttpBodyReplayable(const rimobody *pBody) { return pBody && (pBody->flags & RIMO_BODY_REPLAYABLE); }

bool tuzHttpBodyView(const rimobody *pBody, xbytesview *pView)
{
    // The view is written through pView, so it may not lie over the record or over the fixed bytes
    // it would describe.
    if (!pBody || !pView || !extentValid(pView, sizeof *pView) ||
        overlaps(pView, sizeof *pView, pBody, sizeof *pBody) ||
        (pBody->kind == kBodyFixed && overlaps(pView, sizeof *pView, pBody->data, pBody->size)))
        return argumentError("body-view");
    // A factory body gets an empty view and false with no error raised, so false alone does not
    // mean a bad argument.
    xbytesview v{};
    if (pBody->kind == kBodyFixed)
        v = xbytesview{pBody->data, pBody->size};
    memcpy(pView, &v, sizeof v);
    return pBody->kind == kBodyFixed;
}

}  // extern "C"
