/* Acknowledgements: the decoded ACK frame and the receive history that
 * produces it. The history keeps the newest 32 ranges of received packet
 * numbers, highest first, disjoint and never adjacent, in a fixed record of
 * the caller's; a range that fell out is not a negative acknowledgement.
 * Nothing here allocates, schedules ACKs or touches flow-control credit. */
#ifndef DASKO_ACK_H
#define DASKO_ACK_H

#include <dasko/wire.h>

#ifndef DASKO_FEATURE_SELECT
#ifndef DASKO_FEATURE_RUDP_ACK
#define DASKO_FEATURE_RUDP_ACK 1
#endif
#else
#if defined(DASKO_FEATURE_RUDP_ACK) && !defined(DASKO_FEATURE_RUDP_WIRE)
#error "DASKO_FEATURE_RUDP_ACK requires wire"
#endif
#endif

#ifdef DASKO_FEATURE_RUDP_ACK

TUZ_BEGIN_DECLS

typedef struct daskoackrange {
    uint64_t First; /* 1 <= First <= Last */
    uint64_t Last;
} daskoackrange;

typedef struct daskoack {
    uint32_t DelayUs;
    uint16_t Count;
    daskoackrange Ranges[DASKO_ACK_RANGES_MAX]; /* wire order, highest first */
} daskoack;

/* Single owner, no allocation; unused slots are zero. */
typedef struct daskoackset {
    uint16_t Count;
    uint64_t LargestAtUs; /* monotonic microseconds at which the largest number arrived */
    daskoackrange Ranges[DASKO_ACK_RANGES_MAX];
} daskoackset;

daskoresult tuzRudpAckSetInit(daskoackset *set);
/* False for a null set, packet number 0 or a damaged count. */
bool tuzRudpAckSetContains(const daskoackset *set, uint64_t packetNumber);
/* Records an authenticated, admitted packet: DUPLICATE when already held,
 * TOO_OLD when it would form a range below the 32 retained. */
daskoresult tuzRudpAckSetRecord(daskoackset *set, uint64_t packetNumber, uint64_t nowUs);
/* Appends the ACK frame of the history (delay saturating at 2^32 - 1 us);
 * DONE for an empty history. The history is kept for repeats. */
daskoresult tuzRudpAckSetEncode(const daskoackset *set, uint64_t nowUs, void *output, size_t capacity,
                                size_t *written);
/* Reads a buffer holding exactly one ACK frame. */
daskoresult tuzRudpAckDecode(const void *frame, size_t size, daskoack *ack);

TUZ_END_DECLS

#endif /* DASKO_FEATURE_RUDP_ACK */

#endif
