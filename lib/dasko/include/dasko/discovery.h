/* Public-address discovery: one STUN Binding transaction with a server the
 * application trusts, as a sans-IO object in caller-owned storage. It offers
 * the same request until the caller confirms that UDP accepted it, repeats it
 * at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s, and gives up 8 s after the last
 * send or at the absolute deadline, whichever is first. Only a matching
 * response from the server's exact address can end the job; everything else
 * is counted in Discarded and extends nothing. The mapping it learns is a
 * hint, never an identity. Randomness is drawn only by Init; nothing
 * allocates. Single owner; a failing call changes nothing unless it says. */
#ifndef DASKO_DISCOVERY_H
#define DASKO_DISCOVERY_H

#include <dasko/stun.h>
#include <dasko/endpoint.h>

#ifndef DASKO_FEATURE_SELECT
#ifndef DASKO_FEATURE_RUDP_DISCOVERY
#define DASKO_FEATURE_RUDP_DISCOVERY 1
#endif
#else
#if defined(DASKO_FEATURE_RUDP_DISCOVERY) && !defined(DASKO_FEATURE_RUDP_STUN)
#error "DASKO_FEATURE_RUDP_DISCOVERY requires stun"
#endif
#endif

#ifdef DASKO_FEATURE_RUDP_DISCOVERY

TUZ_BEGIN_DECLS

#define DASKO_DISCOVERY_ATTEMPTS_MAX 7
#define DASKO_DISCOVERY_DEFAULT_TIMEOUT_MS 39500u

/* Safe to publish. */
typedef struct daskodiscoverystate {
    daskoaddress Server;
    daskoaddress Mapped;
    daskoresult Reason;   /* OK pending, DONE mapped, else the failure */
    uint64_t StartedUs;
    uint64_t DeadlineUs;
    uint64_t NextUs;      /* next time worth a call; UINT64_MAX once finished */
    uint64_t Discarded;   /* ignored input, saturating */
    uint32_t Attempts;
    uint16_t RemoteError; /* the server's error code */
    bool Fingerprint;     /* responses must carry a FINGERPRINT */
} daskodiscoverystate;

/* Caller-owned; the members after State are private. */
typedef struct daskodiscovery {
    daskodiscoverystate State;
    uint64_t LastUs;
    uint64_t SendUs;   /* next send time; UINT64_MAX after the last attempt */
    uint64_t FinishUs; /* 0 = not set */
    uint8_t Transaction[DASKO_STUN_TRANSACTION_SIZE];
    uint8_t Request[DASKO_STUN_HEADER_SIZE + 8];
    uint8_t RequestSize;
    bool Offered;
} daskodiscovery;

/* Time-out 0 (39.5 s) or 1000..60000 ms; the server must be a usable
 * unicast address with a port. IO_ERROR when no random bytes. */
daskoresult tuzRudpDiscoveryInit(daskodiscovery *discovery, const daskoaddress *server, uint64_t nowUs,
                                 uint32_t timeoutMs, bool fingerprint);
/* OK with the request in output (the same bytes until Sent); TIMEOUT when
 * nothing is due before *next; a finished job returns its Reason. */
daskoresult tuzRudpDiscoveryNext(daskodiscovery *discovery, uint64_t nowUs, void *output, size_t capacity,
                                 size_t *written, uint64_t *next);
/* The offered request was accepted by UDP: one attempt is used. */
daskoresult tuzRudpDiscoverySent(daskodiscovery *discovery, uint64_t nowUs);
/* DONE with a mapping, PROTOCOL_MISMATCH for an error or a response the job
 * cannot trust, BACKPRESSURE for ignored input. */
daskoresult tuzRudpDiscoveryInput(daskodiscovery *discovery, const daskoaddress *source, const void *data,
                                  size_t size, uint64_t nowUs);
/* CANCELLED, or DONE when the job had already finished. */
daskoresult tuzRudpDiscoveryCancel(daskodiscovery *discovery);
daskoresult tuzRudpDiscoveryState(const daskodiscovery *discovery, daskodiscoverystate *state);

#ifdef DASKO_FEATURE_RUDP_ENDPOINT
/* Runs once per started job on the bound worker, never inside the call that
 * started or cancelled it; result and error are borrowed for the call. */
typedef void (*daskodiscoveryproc)(daskoendpoint *endpoint, uint64_t id, const daskodiscoverystate *result,
                                   const xerror *error, void *context);

/* Owner only: one of four discoveries on the endpoint's own socket, with
 * the server of the socket's family. BACKPRESSURE when four are in use. */
daskoresult tuzRudpEndpointDiscover(daskoendpoint *endpoint, const xnetaddr *server, uint32_t timeoutMs,
                                    bool fingerprint, daskodiscoveryproc callback, void *context, uint64_t *id);
/* OK when the cancellation took effect (the callback reports CANCELLED),
 * DONE when the job had already finished or is unknown. */
daskoresult tuzRudpEndpointDiscoveryCancel(daskoendpoint *endpoint, uint64_t id);
#endif

TUZ_END_DECLS

#endif /* DASKO_FEATURE_RUDP_DISCOVERY */

#endif
