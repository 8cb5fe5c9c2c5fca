/* Internal half of the event ports: the backend descriptor every backend
 * defines once, the submission record the front end hands to a completion
 * backend, the port record with its user-event queue and wake flags, and the
 * front end's shared checks (submission, spans, files) and wait core. */
#ifndef TUZ_NET_PORT_INTERNAL_H
#define TUZ_NET_PORT_INTERNAL_H

#include <tuz/net.h>

#include <atomic>

#include "platform/locks.h"

/* What the front end hands to a completion backend's Submit; the backend
 * copies what it keeps. */
typedef struct xnetportsubmission {
    xnetporteventtype Type;
    cstr Operation; /* tag of every error of the submission */
    xnetsocket *Socket;
    uint64_t Id;
    ptr User;
    const xnetspan *Spans; /* read or write spans (one layout) */
    size_t SpanCount;
    size_t Total;
    const xnetaddr *Remote;
    const xnetdgramcontrol *Control;
    intptr_t File;
    int64_t Offset;
    size_t Size; /* SEND_FILE range */
    bool Last;   /* SEND: the stream's last bytes before its end */
} xnetportsubmission;

namespace tuz::net {

/* Static description of one backend; absent operations are null. */
struct PortBackend {
    cstr Name;
    xnetportbackend Backend;
    uint32_t Caps;
    bool (*Create)(xnetport *port);
    bool (*Destroy)(xnetport *port);
    bool (*Watch)(xnetport *port, xnetsocket *socket, uint64_t id, uint32_t events, ptr user);
    void (*Unwatch)(xnetport *port, xnetsocket *socket);
    bool (*Submit)(xnetport *port, const xnetportsubmission *submission);
    bool (*Cancel)(xnetport *port, uint64_t id);
    /* OK (also with no events), TIMEOUT, or ERROR with the error raised. */
    xnetresult (*Wait)(xnetport *port, xnetportevent *events, size_t capacity, int64_t timeoutMs,
                       size_t *count);
    bool (*Wake)(xnetport *port);
};

const PortBackend *iocpBackend();
const PortBackend *selectBackend();

/* A kernel file send whose spans leave first, in the same operation, marked
 * as more to come so they share segments with the file's bytes: one
 * completion for all, its byte count over both. */
bool portSendFileAfter(xnetport *port, xnetsocket *socket, const xnetspan *spans, size_t count, intptr_t file,
                       int64_t offset, size_t size, uint64_t id, ptr user);

/* A stream send that the write side's end follows: a backend may hold its
 * partial segment back so the end leaves in it (one segment, not two). */
bool portSendVecLast(xnetport *port, xnetsocket *socket, const xnetspan *spans, size_t count, uint64_t id, ptr user);

struct PostNode {
    PostNode *Next;
    uint64_t Id;
    ptr User;
};

/* The event of a finished submission or user event, zeroed first. */
inline void eventClear(xnetportevent *event) { *event = xnetportevent{}; }

}  // namespace tuz::net

struct xnetport {
    const tuz::net::PortBackend *Descriptor;
    void *State; /* the backend's record */
    xnetportbackend Backend;
    uint32_t PostLimit;
    uint32_t WatchLimit;
    uint32_t OperationLimit;
    uint32_t OperationCache;
    tuzplatformmutex Lock; /* the user-event queue and the wake flags */
    tuz::net::PostNode *PostHead;
    tuz::net::PostNode *PostTail;
    size_t PostCount;
    /* A backend wake is outstanding; read without the lock by the wait's
     * fast path, so it is set before the backend is woken. */
    std::atomic<bool> WakeSignalled;
    bool WakePending; /* a WAKE event is owed */
    uint32_t Caps;
    uint64_t Serial; /* process-unique, never 0 */
    std::atomic<uint64_t> Owner;
    bool MoreUser; /* the last drain left user events behind */
    std::atomic<uint32_t> Closed;
};

TUZ_BEGIN_DECLS

bool tuzNetPortSubmitCheck(xnetport *port, const xnetportsubmission *submission);
bool tuzNetPortRecvSpansCheck(const xnetwspan *spans, size_t count, bool stream, cstr operation,
                              size_t *total);
bool tuzNetPortSendSpansCheck(const xnetspan *spans, size_t count, cstr operation, size_t *total);
bool tuzNetPortFileCheck(xnetport *port, const xnetportsubmission *submission);
xnetresult tuzNetPortWaitCore(xnetport *port, xnetportevent *events, size_t capacity, double deadline,
                              size_t *count);
/* The completion backend's timer disarm step; true when no timer is armed. */
bool tuzNetIocpDisarm(xnetport *port);

TUZ_END_DECLS

#endif
