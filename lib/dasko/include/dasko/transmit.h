/* The sending half of one stream: a ring of queued bytes not yet
 * acknowledged, which of them still need (re)sending, the peer's stream
 * credit and the FIN. It hands out one STREAM chunk at a time (Peek), learns
 * which chunks went out (MarkSent) and what became of them (Resolve), and
 * releases ring space as the acknowledged prefix grows. It owns no packet
 * numbers: the session remembers each chunk's (offset, size, fin) until the
 * packet's fate is final. One block from Create; nothing allocates later.
 * A failing call changes nothing (written counts are zeroed on entry).
 * Plaintext is erased as it is released, cancelled, restarted and destroyed.
 * Single owner; caller buffers must not overlap the object or each other. */
#ifndef DASKO_TRANSMIT_H
#define DASKO_TRANSMIT_H

#include <dasko/wire.h>

#ifndef DASKO_FEATURE_SELECT
#ifndef DASKO_FEATURE_RUDP_TRANSMIT
#define DASKO_FEATURE_RUDP_TRANSMIT 1
#endif
#else
#if defined(DASKO_FEATURE_RUDP_TRANSMIT) && !defined(DASKO_FEATURE_RUDP_WIRE)
#error "DASKO_FEATURE_RUDP_TRANSMIT requires wire"
#endif
#endif

#ifdef DASKO_FEATURE_RUDP_TRANSMIT

TUZ_BEGIN_DECLS

/* A capacity is 0 (the default) or a power of two between the bounds. */
#define DASKO_TRANSMIT_CAPACITY_DEFAULT 65536
#define DASKO_TRANSMIT_CAPACITY_MIN 256
#define DASKO_TRANSMIT_CAPACITY_MAX 1048576

typedef struct daskotransmit daskotransmit;

typedef struct daskotransmitstate {
    uint64_t BaseOffset;   /* lowest unacknowledged offset */
    uint64_t QueuedEnd;    /* end of the queued data */
    uint64_t HighestSent;  /* highest end ever sent: the connection credit charged */
    uint64_t PeerLimit;    /* the peer's stream credit, an offset */
    uint64_t PendingBytes; /* queued bytes not yet acknowledged */
    uint32_t Capacity;
    uint32_t FinQueued;
    uint32_t FinSent;
    uint32_t FinAcknowledged;
    uint32_t Cancelled;
    uint32_t Reserved;
} daskotransmitstate;

/* A chunk ready to send. */
typedef struct daskotransmitframe {
    uint64_t Offset;
    uint64_t HighestDelta; /* new connection credit the chunk needs if sent */
    uint32_t Size;
    uint32_t Fin;
} daskotransmitframe;

typedef struct daskotransmitchange {
    uint64_t HighestDelta;
    uint64_t NewlyAckedBytes;
    uint64_t ReleasedBytes; /* contiguous ring space returned */
    uint32_t NewFinAcknowledged;
    uint32_t Reserved;
} daskotransmitchange;

daskoresult tuzRudpTransmitAllocationSize(uint32_t capacity, size_t *size);
daskoresult tuzRudpTransmitCreate(uint32_t capacity, uint64_t peerLimit, daskotransmit **transmit);
/* Erases and frees; null ignored. */
void tuzRudpTransmitDestroy(daskotransmit *transmit);
daskoresult tuzRudpTransmitState(const daskotransmit *transmit, daskotransmitstate *state);

/* Queues the prefix that fits (written may be below size); BACKPRESSURE
 * when nothing fits, CLOSED after Finish or Cancel. */
daskoresult tuzRudpTransmitWrite(daskotransmit *transmit, const void *data, size_t size, size_t *written);
/* Queues a u32 big-endian length and the payload, all or nothing. */
daskoresult tuzRudpTransmitMessageWrite(daskotransmit *transmit, const void *data, size_t size);
/* Queues the FIN; DUPLICATE when already queued. */
daskoresult tuzRudpTransmitFinish(daskotransmit *transmit);
/* Raises the peer's credit; DUPLICATE for a limit not above the current. */
daskoresult tuzRudpTransmitSetLimit(daskotransmit *transmit, uint64_t limit);

/* Copies the first ready chunk (at most min(capacity, 1120) bytes) without
 * changing anything; a probe starts at the oldest unacknowledged byte. A
 * zero-size chunk always carries Fin. BACKPRESSURE when nothing is ready. */
daskoresult tuzRudpTransmitPeek(const daskotransmit *transmit, bool probe, void *output, size_t capacity,
                                daskotransmitframe *frame);
/* After the packet carrying the chunk was admitted; BACKPRESSURE for a
 * chunk beyond the peer's credit, DUPLICATE when nothing changed. */
daskoresult tuzRudpTransmitMarkSent(daskotransmit *transmit, uint64_t offset, uint32_t size, bool fin,
                                    daskotransmitchange *change);
/* The final fate of one sent chunk. An acknowledgement of any copy retires
 * its bytes for good; a later loss of another copy cannot revive them.
 * ARGUMENT for bytes never sent; DUPLICATE when nothing changed. */
daskoresult tuzRudpTransmitResolve(daskotransmit *transmit, uint64_t offset, uint32_t size, bool fin,
                                   bool acknowledged, daskotransmitchange *change);
/* Drops everything queued and refuses further use; DUPLICATE when already
 * cancelled. */
daskoresult tuzRudpTransmitCancel(daskotransmit *transmit, daskotransmitchange *change);
/* Reuses cancelled, fresh or completed storage for a new stream from offset
 * 0; BACKPRESSURE while data or the FIN is outstanding. */
daskoresult tuzRudpTransmitRestart(daskotransmit *transmit, uint64_t peerLimit);

TUZ_END_DECLS

#endif /* DASKO_FEATURE_RUDP_TRANSMIT */

#endif
