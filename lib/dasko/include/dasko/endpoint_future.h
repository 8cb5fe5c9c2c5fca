/* Peer operations from any thread: a submitted operation runs on the
 * endpoint's worker in FIFO order per peer, stream and direction, under the
 * endpoint's quota of retained operations and bytes, and its future settles
 * once with a daskooperationresult that stays valid, and keeps its quota,
 * until the future's value is released. Destroying a future does not
 * cancel its operation; cancelling it does, unless it already ran. */
#ifndef DASKO_ENDPOINT_FUTURE_H
#define DASKO_ENDPOINT_FUTURE_H

#include <dasko/endpoint.h>
#include <tuz/future.h>

#ifdef DASKO_FEATURE_RUDP_ENDPOINT

TUZ_BEGIN_DECLS

#define DASKO_ASYNC_OPERATIONS_MAX 64
#define DASKO_ASYNC_BYTES_MAX (16u << 20)
#define DASKO_ASYNC_COMPLETION_BURST 8

typedef enum daskooperationkind {
    DASKO_OPERATION_READ = 1,
    DASKO_OPERATION_WRITE = 2,
    DASKO_OPERATION_MESSAGE_READ = 3,
    DASKO_OPERATION_MESSAGE_WRITE = 4,
    DASKO_OPERATION_DATAGRAM_READ = 5,
    DASKO_OPERATION_DATAGRAM_WRITE = 6,
    DASKO_OPERATION_STREAM_OPEN = 7,
    DASKO_OPERATION_STREAM_FINISH = 8,
    DASKO_OPERATION_STREAM_STOP = 9,
    DASKO_OPERATION_STREAM_RESET = 10,
    DASKO_OPERATION_STREAM_RETIRE = 11,
    DASKO_OPERATION_DATAGRAM_CONFIGURE = 12,
    DASKO_OPERATION_SHUTDOWN = 13,
    DASKO_OPERATION_ABORT = 14,
    DASKO_OPERATION_WAIT_WRITE_DONE = 15
} daskooperationkind;

typedef struct daskooperation {
    daskooperationkind Kind;
    uint32_t Stream;
    uint32_t Channel;
    uint32_t Reason;
    const void *Data; /* borrowed; copied at submission */
    size_t Size;
    size_t Capacity;
    uint32_t TimeoutMs;      /* 0: none; at most 600000 */
    uint32_t DrainTimeoutMs;
    uint64_t DatagramLifetimeUs; /* from submission; 0: none; at most 10 min */
    daskostreamconfig StreamConfig;
    daskodatagramchannel ChannelConfig;
} daskooperation;

typedef struct daskooperationresult {
    daskoresult Result;
    uint32_t Stream;    /* the new stream's ID for STREAM_OPEN */
    size_t Size;        /* bytes read or accepted */
    const void *Data;   /* the bytes of a successful read, owned by the result */
    const xerror *Error; /* the transport cause of NO_MEMORY and IO_ERROR */
    daskodatagraminfo Datagram;
    uint64_t Sequence;  /* given to a DATAGRAM_WRITE */
} daskooperationresult;

typedef struct daskoasyncstate {
    uint32_t Limit;
    uint32_t Retained;
    uint32_t Pending;
    size_t ByteLimit;
    size_t RetainedBytes;
    uint64_t Submitted;
    uint64_t Completed;
    uint64_t Cancelled;
    uint64_t Rejected;
    bool Stopping;
} daskoasyncstate;

/* All zero, a READ of up to 4096 bytes on stream 1. */
void tuzRudpOperationInit(daskooperation *operation);
/* Any thread holding a peer reference; null with the thread error when
 * nothing was accepted. */
xfuture *tuzRudpPeerSubmitAsync(daskopeer *peer, const daskooperation *operation);
/* Any thread, also once the endpoint is closed. */
daskoresult tuzRudpEndpointAsyncState(const daskoendpoint *endpoint, daskoasyncstate *state);

TUZ_END_DECLS

#endif /* DASKO_FEATURE_RUDP_ENDPOINT */

#endif
