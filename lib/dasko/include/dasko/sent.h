/* The sent-packet ledger: every DATA packet a session handed to UDP, kept in
 * increasing packet numbers (gaps allowed) until its fate is final, and
 * exactly one final event per packet (ACKED, LOST, EXPIRED or CANCELLED).
 * One block allocated at creation (capacity + 32 probe slots); nothing after
 * that allocates, calls back or performs I/O. The ledger owns no packet
 * contents, only a user tag per record. On failure the ledger, the outputs
 * and the event count (zeroed on entry where a call says so) are unchanged.
 * Single owner; outputs must not alias the inputs or the ledger. */
#ifndef DASKO_SENT_H
#define DASKO_SENT_H

#include <dasko/ack.h>

#ifndef DASKO_FEATURE_SELECT
#ifndef DASKO_FEATURE_RUDP_SENT
#define DASKO_FEATURE_RUDP_SENT 1
#endif
#else
#if defined(DASKO_FEATURE_RUDP_SENT) && (!defined(DASKO_FEATURE_RUDP_ACK) || !defined(DASKO_FEATURE_RUDP_WIRE))
#error "DASKO_FEATURE_RUDP_SENT requires ack and wire"
#endif
#endif

#ifdef DASKO_FEATURE_RUDP_SENT

TUZ_BEGIN_DECLS

/* Record flags. A packet is in flight with ACK_ELICITING or PADDING. */
#define DASKO_SENT_ACK_ELICITING 1u
#define DASKO_SENT_PROBE 2u     /* probe-timeout probe; may use the probe reserve */
#define DASKO_SENT_PADDING 4u
#define DASKO_SENT_MTU 8u       /* path-size probe: flags exactly 13, at least 512 bytes */
#define DASKO_SENT_ACK_ONLY 16u /* pure acknowledgement: flags exactly 16 */

#define DASKO_SENT_BYTES_MIN 68 /* header + tag + one frame header */
#define DASKO_SENT_CAPACITY_DEFAULT 256
#define DASKO_SENT_CAPACITY_MAX 4096
#define DASKO_SENT_PROBE_RESERVE 32
#define DASKO_SENT_EVENTS_MAX (DASKO_SENT_CAPACITY_MAX + DASKO_SENT_PROBE_RESERVE)

typedef struct daskosentwindow daskosentwindow;

typedef enum daskosenteventkind {
    DASKO_SENT_ACKED = 1,
    DASKO_SENT_LOST = 2,
    DASKO_SENT_EXPIRED = 3,  /* ACK-only metadata aged out; no congestion meaning */
    DASKO_SENT_CANCELLED = 4
} daskosenteventkind;

typedef struct daskosentevent {
    uint64_t PacketNumber;
    uint64_t UserTag;
    uint64_t SentAtUs;
    uint32_t Bytes;
    uint32_t Flags;
    uint32_t Kind; /* daskosenteventkind */
    uint32_t Reserved;
} daskosentevent;

typedef struct daskosentstate {
    uint64_t LargestSent;
    uint64_t LargestAcked;
    uint64_t BytesInFlight;
    uint64_t LastNowUs;
    uint32_t NormalCapacity;
    uint32_t TotalCapacity;
    uint32_t StoredPackets;  /* records in the ring, pending or finished but not yet popped */
    uint32_t PendingPackets;
    uint32_t Stopped;
    uint32_t Reserved;
} daskosentstate;

/* The candidate effect of one ACK. */
typedef struct daskoackchange {
    uint64_t LargestAcked;
    uint64_t NewlyAckedBytes; /* in-flight bytes newly acknowledged */
    uint64_t RttSampleUs;
    uint32_t NewlyAckedPackets;
    uint32_t NewlyAckedEliciting;
    uint32_t RttSampleValid;
    uint32_t PeerAckDelayUs;
} daskoackchange;

/* The block Create allocates; capacity 0 counts as 256. */
daskoresult tuzRudpSentAllocationSize(uint32_t capacity, size_t *size);
daskoresult tuzRudpSentCreate(uint32_t capacity, daskosentwindow **window);
/* retiredThrough: the packet numbers already used (trusted local state). */
daskoresult tuzRudpSentCreateAfter(uint32_t capacity, uint64_t retiredThrough, daskosentwindow **window);
/* Erases and frees; NULL is ignored. */
void tuzRudpSentDestroy(daskosentwindow *window);
daskoresult tuzRudpSentState(const daskosentwindow *window, daskosentstate *state);
bool tuzRudpSentCanRecord(const daskosentwindow *window, bool probe);
/* ACK-only records may use spare reserve slots but leave two to probes. */
bool tuzRudpSentCanRecordAck(const daskosentwindow *window);
daskoresult tuzRudpSentRecord(daskosentwindow *window, uint64_t packetNumber, uint64_t nowUs, uint32_t bytes,
                              uint32_t flags, uint64_t userTag);
/* The effect of one ACK without committing it. */
daskoresult tuzRudpSentCheckAcknowledge(const daskosentwindow *window, const daskoack *ack, uint64_t nowUs,
                                        uint32_t *eventCount, daskoackchange *change);
/* Commits one ACK; events follow the ACK's range order. BACKPRESSURE when
 * the array is too small (nothing consumed). */
daskoresult tuzRudpSentAcknowledge(daskosentwindow *window, const daskoack *ack, uint64_t nowUs,
                                   daskosentevent *events, uint32_t capacity, uint32_t *count,
                                   daskoackchange *change);
/* Packet (3) and time thresholds below the largest acknowledged; ACK-only
 * records expire after ackOnlyAgeUs. DONE when nothing is due. */
daskoresult tuzRudpSentDetectLoss(daskosentwindow *window, uint64_t lossDelayUs, uint64_t ackOnlyAgeUs,
                                  uint64_t nowUs, daskosentevent *events, uint32_t capacity, uint32_t *count);
daskoresult tuzRudpSentDiscardPacket(daskosentwindow *window, uint64_t packetNumber, uint64_t nowUs,
                                     daskosentevent *event);
daskoresult tuzRudpSentDiscardPath(daskosentwindow *window, uint64_t nowUs, daskosentevent *events,
                                   uint32_t capacity, uint32_t *count);
/* Cancels every pending packet and stops the ledger; DONE the second time. */
daskoresult tuzRudpSentAbort(daskosentwindow *window, daskosentevent *events, uint32_t capacity, uint32_t *count);

TUZ_END_DECLS

#endif /* DASKO_FEATURE_RUDP_SENT */

#endif
