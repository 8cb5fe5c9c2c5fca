/* The receiving half of one stream: authenticated STREAM data placed at its
 * byte offsets in a fixed ring with a presence bitmap, the advertised credit,
 * the final size, conflicting retransmissions, and the terminal states (clean
 * end, peer reset, local stop). Every change reports the connection credit it
 * costs or releases. One block allocated at creation, nothing afterwards; a
 * failing call changes nothing; plaintext is erased as it leaves. One owner
 * serialises all calls; caller buffers must be disjoint from the object. */
#ifndef DASKO_RECEIVE_H
#define DASKO_RECEIVE_H

#include <dasko/wire.h>

#ifndef DASKO_FEATURE_SELECT
#ifndef DASKO_FEATURE_RUDP_RECEIVE
#define DASKO_FEATURE_RUDP_RECEIVE 1
#endif
#else
#if defined(DASKO_FEATURE_RUDP_RECEIVE) && !defined(DASKO_FEATURE_RUDP_WIRE)
#error "DASKO_FEATURE_RUDP_RECEIVE requires wire"
#endif
#endif

#ifdef DASKO_FEATURE_RUDP_RECEIVE

TUZ_BEGIN_DECLS

/* A capacity is 0 (the default) or a power of two within the bounds. */
#define DASKO_RECEIVE_CAPACITY_DEFAULT 65536
#define DASKO_RECEIVE_CAPACITY_MIN 256
#define DASKO_RECEIVE_CAPACITY_MAX 1048576

typedef struct daskoreceive daskoreceive;

typedef struct daskoreceivestate {
    uint64_t ReadOffset;    /* next byte the reader gets; follows HighestOffset once stopped */
    uint64_t HighestOffset; /* largest end received: the connection credit charged */
    uint64_t FinalOffset;   /* valid with HasFinal */
    uint64_t Limit;         /* credit advertised to the peer */
    uint64_t BufferedBytes; /* present and unread */
    uint32_t Capacity;
    uint32_t HasFinal;
    uint32_t Reset;
    uint32_t ResetReason;
    uint32_t Stopped;       /* local delivery cancelled; the final size may be unknown */
    uint32_t StopReason;
} daskoreceivestate;

typedef struct daskoreceivechange {
    uint64_t HighestDelta;  /* new connection-credit cost, holes included */
    uint64_t NewBytes;      /* newly buffered bytes */
    uint64_t ConsumedDelta; /* charged offsets released by a reset, a stop or a discard */
    uint32_t NewFinal;
    uint32_t Reserved;
} daskoreceivechange;

/* One STREAM frame of a packet's batch. */
typedef struct daskoreceiveframe {
    daskoreceive *Receive;
    uint64_t Offset;
    const void *Data;
    size_t Size;
    bool Fin;
} daskoreceiveframe;

typedef struct daskoreceivebatchchange {
    uint64_t HighestDelta;
    uint64_t NewBytes;
    uint64_t ConsumedDelta; /* the highest-offset growth of stopped streams */
    uint32_t NewFinals;
    uint32_t Streams;       /* distinct streams in the batch */
} daskoreceivebatchchange;

/* The single block: header, ring of capacity bytes, bitmap of capacity / 8. */
daskoresult tuzRudpReceiveAllocationSize(uint32_t capacity, size_t *size);
/* initialLimit 0 grants no credit at all. */
daskoresult tuzRudpReceiveCreate(uint32_t capacity, uint64_t initialLimit, daskoreceive **receive);
void tuzRudpReceiveDestroy(daskoreceive *receive);
daskoresult tuzRudpReceiveState(const daskoreceive *receive, daskoreceivestate *state);
/* A Read would now return bytes or a terminal result. */
bool tuzRudpReceiveReady(const daskoreceive *receive);
/* Reuses fresh, reset or consumed-end storage for a new stream; BACKPRESSURE
 * otherwise (a stopped stream must first learn its final size). */
daskoresult tuzRudpReceiveRestart(daskoreceive *receive, uint64_t initialLimit);

/* Preflight of one STREAM frame: MALFORMED for a credit, final-size or
 * overlap violation; DUPLICATE (zero change) when it changes nothing. */
daskoresult tuzRudpReceiveCheck(const daskoreceive *receive, uint64_t offset, const void *data, size_t size,
                                bool fin, daskoreceivechange *change);
daskoresult tuzRudpReceivePush(daskoreceive *receive, uint64_t offset, const void *data, size_t size, bool fin,
                               daskoreceivechange *change);
/* All STREAM frames of one packet (at most 64), atomically across streams,
 * against the remaining connection credit. */
daskoresult tuzRudpReceiveCheckBatch(const daskoreceiveframe *frames, size_t count,
                                     uint64_t remainingConnectionCredit, daskoreceivebatchchange *change);
daskoresult tuzRudpReceivePushBatch(const daskoreceiveframe *frames, size_t count,
                                    uint64_t remainingConnectionCredit, daskoreceivebatchchange *change);

/* Consumes contiguous bytes: BACKPRESSURE at a hole, DONE at the clean end,
 * CANCELLED after a reset or stop. Grants no credit by itself. */
daskoresult tuzRudpReceiveRead(daskoreceive *receive, void *output, size_t capacity, size_t *read);
daskoresult tuzRudpReceivePeek(const daskoreceive *receive, uint64_t offset, void *output, size_t capacity,
                               size_t *read);
/* Raises the advertised credit, at most to ReadOffset + Capacity. */
daskoresult tuzRudpReceiveExtend(daskoreceive *receive, uint64_t limit);
/* Cancels local delivery and releases every charged offset once. */
daskoresult tuzRudpReceiveStop(daskoreceive *receive, uint32_t reason, daskoreceivechange *change);
/* Applies the peer's RESET; MALFORMED when it contradicts what is known. */
daskoresult tuzRudpReceiveReset(daskoreceive *receive, uint64_t finalOffset, uint32_t reason,
                                daskoreceivechange *change);

TUZ_END_DECLS

#endif /* DASKO_FEATURE_RUDP_RECEIVE */

#endif
