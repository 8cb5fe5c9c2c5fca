/* Timing and sending budget of a session: the RTT estimator daskortt
 * (smoothed round trip from this side's own send-to-ACK measurements, the
 * probe timeout and the loss delay) and the congestion controller
 * daskocongestion (a window with slow start, byte-counted avoidance, one
 * reduction per recovery period, collapse on proven persistent congestion,
 * and a pacer). Plain records in the owner's storage: integer arithmetic in
 * monotonic microseconds, saturating at 2^64 - 1, no allocation, clock or
 * I/O. A failure leaves the record and every output unchanged. */
#ifndef DASKO_CONGESTION_H
#define DASKO_CONGESTION_H

#include <dasko/sent.h>

#ifndef DASKO_FEATURE_SELECT
#ifndef DASKO_FEATURE_RUDP_CONGESTION
#define DASKO_FEATURE_RUDP_CONGESTION 1
#endif
#else
#if defined(DASKO_FEATURE_RUDP_CONGESTION) && !defined(DASKO_FEATURE_RUDP_SENT)
#error "DASKO_FEATURE_RUDP_CONGESTION requires sent"
#endif
#endif

#ifdef DASKO_FEATURE_RUDP_CONGESTION

TUZ_BEGIN_DECLS

#define DASKO_INITIAL_RTT_US 333000
#define DASKO_TIMER_GRANULARITY_US 1000
#define DASKO_ACK_DELAY_MAX_US 25000
#define DASKO_CC_INITIAL_WINDOW 12000
#define DASKO_CC_MINIMUM_WINDOW 2400
#define DASKO_CC_DEFAULT_MAXIMUM 4194304
#define DASKO_CC_MAXIMUM_LIMIT 67108864
#define DASKO_CC_BURST_BYTES 2400
#define DASKO_CC_PROBE_RESERVE_BYTES (DASKO_SENT_PROBE_RESERVE * DASKO_PACKET_MAX)

typedef struct daskortt {
    uint64_t LatestUs;
    uint64_t MinimumUs;
    uint64_t SmoothedUs;
    uint64_t VariationUs;
    uint32_t MaxAckDelayUs; /* the peer's, at most 25000 */
    bool HasSample;
} daskortt;

/* Invariants, checked on every call (ARGUMENT when broken):
 * 12000 <= MaximumWindow <= 64 MiB; 2400 <= Window <= MaximumWindow;
 * SlowStartThreshold >= 2400; LargestSent >= RecoveryThrough;
 * AvoidanceCredit < Window; BytesInFlight <= MaximumWindow + 38400. */
typedef struct daskocongestion {
    uint64_t Window;
    uint64_t SlowStartThreshold;
    uint64_t BytesInFlight;
    uint64_t MaximumWindow;
    uint64_t RecoveryThrough; /* largest packet sent when the current recovery began */
    uint64_t LargestSent;
    uint64_t AvoidanceCredit;
    uint64_t PacerNextUs;
    uint64_t LastNowUs;
} daskocongestion;

/* initialRttUs 0 selects 333000. */
daskoresult tuzRudpRttInit(daskortt *rtt, uint64_t initialRttUs, uint32_t maxAckDelayUs);
/* One send-to-ACK interval measured by this side. */
daskoresult tuzRudpRttSample(daskortt *rtt, uint64_t measuredUs, uint32_t peerAckDelayUs);
daskoresult tuzRudpRttPto(const daskortt *rtt, uint32_t backoff, uint64_t *intervalUs);
daskoresult tuzRudpRttLossDelay(const daskortt *rtt, uint64_t *intervalUs);

/* maximumWindow 0 selects 4 MiB. */
daskoresult tuzRudpCongestionInit(daskocongestion *state, uint64_t maximumWindow);
/* Pure admission query: OK (send now), TIMEOUT (paced until *dueUs) or
 * BACKPRESSURE (window full). ACK-only packets bypass window and pacer. */
daskoresult tuzRudpCongestionCanSend(const daskocongestion *state, uint64_t nowUs, uint64_t smoothedRttUs,
                                     uint32_t bytes, uint32_t flags, uint64_t *dueUs);
/* Commits one packet handed to UDP, ACK-only ones included. */
daskoresult tuzRudpCongestionOnSent(daskocongestion *state, uint64_t packetNumber, uint64_t nowUs,
                                    uint64_t smoothedRttUs, uint32_t bytes, uint32_t flags);
/* Consumes the final ledger events of one step once: losses, then growth. */
daskoresult tuzRudpCongestionApply(daskocongestion *state, const daskosentevent *events, uint32_t count,
                                   uint64_t nowUs, bool applicationLimited);
/* Only after persistent congestion was proven. */
daskoresult tuzRudpCongestionCollapse(daskocongestion *state, uint64_t nowUs);

TUZ_END_DECLS

#endif /* DASKO_FEATURE_RUDP_CONGESTION */

#endif
