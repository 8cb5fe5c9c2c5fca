/* Internal half of the network files: the owned file and its operation
 * records, shared by the submission, completion and close paths
 * (net_file.cpp) and the collector views (net_file_ownership.cpp). */
#ifndef TUZ_NET_NET_FILE_INTERNAL_H
#define TUZ_NET_NET_FILE_INTERNAL_H

#include <tuz/buffer.h>
#include <tuz/future_bridge.h>
#include <tuz/net_file.h>
#include <tuz/net_file_future.h>

#include <atomic>

#include "net/engine_internal.h"

struct xnetfileop {
    volatile int32_t RefCount; /* the worker path, the promise's producer binding, the cancel watch */
    uint8_t Kind;              /* 0 read, 1 write */
    std::atomic<bool> Cancelled;
    bool CancelAsked; /* the port was asked to cancel (worker only) */
    bool Submitted;   /* Id known (worker only) */
    std::atomic<bool> Finished;
    std::atomic<bool> InCall; /* submission or completion running */
    xnetfile *File;
    xpromise *Promise;
    xfuturebridge Bridge;
    int64_t Offset;
    size_t Length;
    const uint8_t *Data;
    xbuffer *Buffer; /* reads and copying writes */
    ptr Owner;       /* writes by reference */
    const xnetfiledataownershipv1 *Policy;
    xnetcompletion Completion;
    uint64_t Id;
    xnetpostnode Post;
    xnetfileop *Next;
    xnetfileop *Prev;
};

struct xnetfile {
    volatile int32_t RefCount;
    tuzplatformmutex Lock;
    xfile *File;
    uint32_t Access; /* XFILE_READ | XFILE_WRITE of the open flags */
    xnetengine *Engine;
    xnetworker *Worker;
    xnetruntimeslot Slot;
    bool EngineHeld;
    bool Registered;
    bool Creating;
    bool Closing;
    bool Closed;
    bool CloseQueued;
    bool Preparing; /* a collector's preparation started the close */
    xpromise *ClosePromise;
    xfuture *CloseFuture;
    xnetpostnode ClosePost;
    xnetfileop *Ops;
    size_t OpCount;
    size_t Writes; /* linked write operations */
    std::atomic<const void *> Claim;
    std::atomic<bool> Cleared;
    std::atomic<uint32_t> DirectSkip; /* off-worker reads left to post after a page-cache miss */
};

TUZ_BEGIN_DECLS

/* The raw core of tuzNetFileRead and tuzNetFileWrite. */
uint64_t tuzNetFileSubmit(xnetworker *worker, xfile *file, int64_t offset, const void *data, size_t size,
                          const xnetcompletion *completion, bool write);
/* The core of the read and write futures. */
xfuture *tuzNetFileOpSubmit(xnetfile *file, int64_t offset, size_t length, const void *data, ptr owner,
                            const xnetfiledataownershipv1 *policy, bool write, xcancel *cancel);
void tuzNetFileOpCompleted(xnetworker *worker, xnetportevent *event, ptr data);
/* Settles once: result OK, CANCELLED or ERROR (with error, or the current
 * one, or the missing-diagnostic error). */
void tuzNetFileOpFinish(xnetfileop *op, xnetresult result, uint64_t bytes, xerror *error);
/* Queues the close task once (it also carries out cancellations); false
 * with the STATE preset when the worker refuses it. */
bool tuzNetFileCloseQueue(xnetfile *file);
/* The last-reference step of the owned file. */
void tuzNetFileRelease(xnetfile *file);
void tuzNetFileOpRelease(xnetfileop *op);
/* Frees a read's buffer, or keeps it for the thread's next read. */
void tuzNetFileReadBlockDrop(xbuffer *buffer);
tuzownershipref tuzNetFileOpOwnership(const xnetfileop *op);
bool tuzNetFileOpRetain(xnetfileop *op);

TUZ_END_DECLS

#endif
