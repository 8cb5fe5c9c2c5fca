/* Hole punching: a burst of STUN Binding indications (with FINGERPRINT) to
 * up to eight candidate addresses the application trusts, so that the local
 * NAT opens its filters for them. Each candidate gets six indications, each
 * with a fresh transaction ID, 0, 0.2, 0.6, 1.4, 3.0 and 5.0 s after its
 * first when UDP admits them at once; two indications of one job are at
 * least 50 ms apart and candidates take turns. A finished burst means only
 * that UDP accepted the datagrams. Sans-IO in caller-owned storage; random
 * bytes are drawn only by Init and each transaction ID is erased once used.
 * Single owner; a failing call changes nothing. */
#ifndef DASKO_PUNCH_H
#define DASKO_PUNCH_H

#include <dasko/stun.h>
#include <dasko/endpoint.h>

#ifndef DASKO_FEATURE_SELECT
#ifndef DASKO_FEATURE_RUDP_PUNCH
#define DASKO_FEATURE_RUDP_PUNCH 1
#endif
#else
#if defined(DASKO_FEATURE_RUDP_PUNCH) && !defined(DASKO_FEATURE_RUDP_STUN)
#error "DASKO_FEATURE_RUDP_PUNCH requires stun"
#endif
#endif

#ifdef DASKO_FEATURE_RUDP_PUNCH

TUZ_BEGIN_DECLS

#define DASKO_PUNCH_CANDIDATES_MAX 8
#define DASKO_PUNCH_INDICATIONS_MAX 6
#define DASKO_PUNCH_DEFAULT_TIMEOUT_MS 8000u
#define DASKO_PUNCH_INTERVAL_US 50000u

typedef struct daskopunchcandidate {
    daskoaddress Address;
    daskoresult Reason; /* OK pending, DONE after six, IO_ERROR rejected, else the job's end */
    uint32_t Sent;
} daskopunchcandidate;

/* Safe to publish: holds no transaction IDs. */
typedef struct daskopunchstate {
    daskopunchcandidate Candidates[DASKO_PUNCH_CANDIDATES_MAX];
    daskoresult Reason; /* OK pending, DONE, IO_ERROR, TIMEOUT, CANCELLED or a close reason */
    uint32_t Count;
    uint32_t Sent;
    uint32_t Completed;
    uint32_t Failed;
    uint64_t StartedUs;
    uint64_t DeadlineUs;
    uint64_t NextUs; /* may already be due; UINT64_MAX once finished */
} daskopunchstate;

/* Caller-owned; the members after State are private. */
typedef struct daskopunch {
    daskopunchstate State;
    uint64_t LastUs;
    uint64_t SendUs; /* the job may send again from here */
    uint64_t DueUs[DASKO_PUNCH_CANDIDATES_MAX];
    uint8_t Transactions[DASKO_PUNCH_CANDIDATES_MAX][DASKO_PUNCH_INDICATIONS_MAX][DASKO_STUN_TRANSACTION_SIZE];
    uint32_t Cursor;
    uint32_t Offered; /* DASKO_PUNCH_CANDIDATES_MAX = none */
} daskopunch;

/* 1..8 distinct usable addresses; time-out 0 (8 s) or 1000..10000 ms.
 * IO_ERROR when no random bytes. */
daskoresult tuzRudpPunchInit(daskopunch *punch, const daskoaddress *candidates, size_t count, uint64_t nowUs,
                             uint32_t timeoutMs);
/* OK with a 28-byte indication for candidate *index at *target (the same
 * bytes until Sent or Reject); TIMEOUT when nothing is due before *next; a
 * finished job returns its Reason. */
daskoresult tuzRudpPunchNext(daskopunch *punch, uint64_t nowUs, void *output, size_t capacity, size_t *written,
                             daskoaddress *target, uint32_t *index, uint64_t *next);
/* The offered indication was admitted by UDP. */
daskoresult tuzRudpPunchSent(daskopunch *punch, uint32_t index, uint64_t nowUs);
/* A hard route failure for the offered candidate: it stops, the others go
 * on. A full queue or a memory shortage is not a rejection. */
daskoresult tuzRudpPunchReject(daskopunch *punch, uint32_t index, uint64_t nowUs);
/* CANCELLED, or DONE when the job had already finished. */
daskoresult tuzRudpPunchCancel(daskopunch *punch);
daskoresult tuzRudpPunchState(const daskopunch *punch, daskopunchstate *state);

#ifdef DASKO_FEATURE_RUDP_ENDPOINT
/* Runs once per started burst on the bound worker, never inside the call
 * that started or cancelled it; result and error are borrowed. */
typedef void (*daskopunchproc)(daskoendpoint *endpoint, uint64_t id, const daskopunchstate *result,
                               const xerror *error, void *context);

/* Owner only: one of two bursts on the endpoint's own socket towards
 * candidates of the socket's family. BACKPRESSURE when two are in use. */
daskoresult tuzRudpEndpointPunch(daskoendpoint *endpoint, const xnetaddr *candidates, size_t count,
                                 uint32_t timeoutMs, daskopunchproc callback, void *context, uint64_t *id);
/* OK when the cancellation took effect, DONE when the burst had finished. */
daskoresult tuzRudpEndpointPunchCancel(daskoendpoint *endpoint, uint64_t id);
#endif

TUZ_END_DECLS

#endif /* DASKO_FEATURE_RUDP_PUNCH */

#endif
