/* Bounded, non-blocking queues of pointer values: xspscqueue (one producer,
 * one consumer), xmpscqueue (many producers, one consumer) and xmpmcqueue
 * (many producers, many consumers). Capacities are powers of two up to 2^30;
 * the ring is owned (Init, Create) or the caller's (InitBuffer). Flow control
 * (EMPTY, FULL, CLOSED) is reported apart from errors; nothing blocks or
 * allocates after initialisation, and the queues never own the items. */
#ifndef TUZ_QUEUE_H
#define TUZ_QUEUE_H

#include <tuz/core.h>
#include <tuz/atomic.h>

/* Without an explicit feature selection every part of the header is on. */
#ifndef TUZ_FEATURE_SELECT
#ifndef TUZ_FEATURE_QUEUE
#define TUZ_FEATURE_QUEUE 1
#endif
#else
#if defined(TUZ_FEATURE_QUEUE) && !defined(TUZ_FEATURE_ATOMIC)
#error "TUZ_FEATURE_QUEUE requires atomic"
#endif
#endif

#ifdef TUZ_FEATURE_QUEUE

TUZ_BEGIN_DECLS

typedef enum xqueueresult {
    XQUEUE_ERROR = -1,
    XQUEUE_OK = 0,
    XQUEUE_EMPTY = 1,
    XQUEUE_FULL = 2,
    XQUEUE_CLOSED = 3
} xqueueresult;

typedef struct xqueuebatchresult {
    xqueueresult Result;
    size_t Count;
} xqueuebatchresult;

typedef void (*xqueuedrainfn)(ptr item, ptr context);

#define TUZ_QUEUE_MAX_CAPACITY ((size_t)1 << 30)
#if defined(__aarch64__) || defined(_M_ARM64) || defined(__powerpc__) || defined(__powerpc64__)
#define TUZ_QUEUE_CACHE_SPAN 128
#else
#define TUZ_QUEUE_CACHE_SPAN 64
#endif

/* A wrapping 32-bit position alone in its cache span. The position closes
 * the span, so in any queue it shares a cache line neither with the
 * queue's header nor with the other cursor (queues of Create also start a
 * line and fill whole lines, so nothing around them shares one either). */
typedef struct xqueuecursor32 {
    uint8_t Reserved[TUZ_QUEUE_CACHE_SPAN - 4];
    xatomic32 Position;
} xqueuecursor32;

/* Slot of the sequence rings: free for position p while Sequence = p, full
 * while Sequence = p + 1. */
typedef struct xqueueslot {
    xatomic32 Sequence;
    ptr Item;
} xqueueslot;

typedef struct xspscqueue {
    ptr *Items;
    ptr *Allocation; /* the owned ring, or NULL */
    size_t Capacity;
    size_t Mask;
    xatomic32 Closed;
    xqueuecursor32 Tail; /* producer */
    xqueuecursor32 Head; /* consumer */
} xspscqueue;

typedef struct xmpscqueue {
    xqueueslot *Slots;
    xqueueslot *Allocation;
    size_t Capacity;
    size_t Mask;
    xatomic32 Closed;
    xqueuecursor32 Tail;
    xqueuecursor32 Head;
} xmpscqueue;

typedef struct xmpmcqueue {
    xqueueslot *Slots;
    xqueueslot *Allocation;
    size_t Capacity;
    size_t Mask;
    xatomic32 Closed;
    xqueuecursor32 Tail;
    xqueuecursor32 Head;
} xmpmcqueue;

/* Smallest power of two >= minimum; 0 with an error for 0 or above 2^30. */
size_t tuzQueueCapacity(size_t minimum);

bool tuzSPSCQueueInit(xspscqueue *queue, size_t minimum);
bool tuzSPSCQueueInitBuffer(xspscqueue *queue, ptr *ring, size_t capacity);
xspscqueue *tuzSPSCQueueCreate(size_t minimum);
void tuzSPSCQueueUnit(xspscqueue *queue);
void tuzSPSCQueueDestroy(xspscqueue *queue);
xqueueresult tuzSPSCQueueTryPush(xspscqueue *queue, ptr item);
xqueuebatchresult tuzSPSCQueuePushBatch(xspscqueue *queue, const ptr *items, size_t count);
xqueueresult tuzSPSCQueueTryPop(xspscqueue *queue, ptr *out);
xqueuebatchresult tuzSPSCQueuePopBatch(xspscqueue *queue, ptr *items, size_t capacity);
size_t tuzSPSCQueueCount(const xspscqueue *queue);
void tuzSPSCQueueClose(xspscqueue *queue);
bool tuzSPSCQueueIsClosed(const xspscqueue *queue);
bool tuzSPSCQueueIsDrained(const xspscqueue *queue);
size_t tuzSPSCQueueDrain(xspscqueue *queue, xqueuedrainfn fn, ptr context);
bool tuzSPSCQueueReset(xspscqueue *queue);

bool tuzMPSCQueueInit(xmpscqueue *queue, size_t minimum);
bool tuzMPSCQueueInitBuffer(xmpscqueue *queue, xqueueslot *ring, size_t capacity);
xmpscqueue *tuzMPSCQueueCreate(size_t minimum);
void tuzMPSCQueueUnit(xmpscqueue *queue);
void tuzMPSCQueueDestroy(xmpscqueue *queue);
xqueueresult tuzMPSCQueueTryPush(xmpscqueue *queue, ptr item);
xqueuebatchresult tuzMPSCQueuePushBatch(xmpscqueue *queue, const ptr *items, size_t count);
xqueueresult tuzMPSCQueueTryPop(xmpscqueue *queue, ptr *out);
xqueuebatchresult tuzMPSCQueuePopBatch(xmpscqueue *queue, ptr *items, size_t capacity);
size_t tuzMPSCQueueCount(const xmpscqueue *queue);
void tuzMPSCQueueClose(xmpscqueue *queue);
bool tuzMPSCQueueIsClosed(const xmpscqueue *queue);
bool tuzMPSCQueueIsDrained(const xmpscqueue *queue);
size_t tuzMPSCQueueDrain(xmpscqueue *queue, xqueuedrainfn fn, ptr context);
bool tuzMPSCQueueReset(xmpscqueue *queue);

bool tuzMPMCQueueInit(xmpmcqueue *queue, size_t minimum);
bool tuzMPMCQueueInitBuffer(xmpmcqueue *queue, xqueueslot *ring, size_t capacity);
xmpmcqueue *tuzMPMCQueueCreate(size_t minimum);
void tuzMPMCQueueUnit(xmpmcqueue *queue);
void tuzMPMCQueueDestroy(xmpmcqueue *queue);
xqueueresult tuzMPMCQueueTryPush(xmpmcqueue *queue, ptr item);
xqueuebatchresult tuzMPMCQueuePushBatch(xmpmcqueue *queue, const ptr *items, size_t count);
xqueueresult tuzMPMCQueueTryPop(xmpmcqueue *queue, ptr *out);
xqueuebatchresult tuzMPMCQueuePopBatch(xmpmcqueue *queue, ptr *items, size_t capacity);
size_t tuzMPMCQueueCount(const xmpmcqueue *queue);
void tuzMPMCQueueClose(xmpmcqueue *queue);
bool tuzMPMCQueueIsClosed(const xmpmcqueue *queue);
bool tuzMPMCQueueIsDrained(const xmpmcqueue *queue);
size_t tuzMPMCQueueDrain(xmpmcqueue *queue, xqueuedrainfn fn, ptr context);
bool tuzMPMCQueueReset(xmpmcqueue *queue);

TUZ_END_DECLS

#endif /* TUZ_FEATURE_QUEUE */

#endif
