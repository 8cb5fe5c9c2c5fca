/* Listener slots: a server's TCP, TLS and UDP endpoints held across
 * reloads, handed from one generation to the next, and the accept
 * admission. Lock order: topology, then a slot's mutex. */
#ifndef NUVO_SERVE_LISTENER_SLOT_H
#define NUVO_SERVE_LISTENER_SLOT_H

#include "core/serve/generation.h"

#include <tuz/forward.h>
#include <tuz/sync.h>
#include <tuz/tcp.h>
#include <tuz/udp.h>

extern "C" {

typedef struct xtlslistener xtlslistener;

/* A server may listen on one TCP socket per worker: the first is
 * NUVO_ENDPOINT_TCP, the others take the indices from NUVO_ENDPOINT_TCP_MORE. */
enum {
    NUVO_ENDPOINT_TCP = 0,
    NUVO_ENDPOINT_TLS = 1,
    NUVO_ENDPOINT_UDP = 2,
    NUVO_ENDPOINT_TCP_MORE = 3,
    NUVO_ENDPOINT_COUNT = 32,
    NUVO_TCP_LISTENERS_MAX = NUVO_ENDPOINT_COUNT - NUVO_ENDPOINT_TCP_MORE + 1
};

struct nuvolistenerslot;

/* What a listener's callbacks receive: its slot and its index there. */
typedef struct nuvoslotendpoint {
    struct nuvolistenerslot *Slot;
    uint32_t Index;
} nuvoslotendpoint;

typedef struct nuvolistenerslot {
    xmutex Mutex;
    void *Owner;
    void *Context;
    nuvogeneration *Generation;
    uint32_t EndpointCount;
    uint32_t BegunMask;
    uint32_t PreparedMask;
    void *Endpoints[NUVO_ENDPOINT_COUNT];
    uint8_t Accepting;
    uint8_t Closing;
    uint8_t Alive;
    void *Refreshed;
    uint32_t Starved; /* atomic: accepts fail for want of descriptors */
    /* Under Mutex: when the last episode of starvation was told (ms), the
     * episodes left untold since, whether the current one is untold. */
    int64_t StarvedToldMs;
    uint32_t StarvedUntold;
    uint8_t StarvedTold;
    uint8_t StarvedMuted;
    uint32_t Holds;   /* under Mutex: references besides the endpoints' */
    nuvoslotendpoint Refs[NUVO_ENDPOINT_COUNT];
} nuvolistenerslot;

typedef struct nuvoslotendpoints {
    xnetlistener *Tcp[NUVO_TCP_LISTENERS_MAX];
    uint32_t TcpCount;
    xtlslistener *Tls;
    xnetudp *Udp;
} nuvoslotendpoints;

/* A new slot with one hold, its creator's. A slot is freed once it is
 * neither alive nor holding an endpoint and the last hold is released. */
nuvolistenerslot *nuvoListenerSlotCreate(void *owner, nuvogeneration *generation, void *context);
/* Another hold on a slot the caller knows to be live (it holds one itself,
 * or reads it from an object that does). */
void nuvoListenerSlotRetain(nuvolistenerslot *slot);
void nuvoListenerSlotRelease(nuvolistenerslot *slot);
bool nuvoListenerSlotBegin(nuvolistenerslot *slot, uint32_t index);
/* The callback data of the endpoint at index; lives as long as the slot. */
nuvoslotendpoint *nuvoListenerSlotEndpoint(nuvolistenerslot *slot, uint32_t index);
bool nuvoListenerSlotAttach(nuvolistenerslot *slot, uint32_t index, void *endpoint);
void nuvoListenerSlotAbort(nuvolistenerslot *slot, uint32_t index);
void nuvoListenerSlotEndpointClosed(nuvolistenerslot *slot, uint32_t index);
bool nuvoListenerSlotDetach(nuvolistenerslot *slot, void *owner, nuvoslotendpoints *endpoints);
void nuvoListenerSlotCloseIfEmpty(nuvolistenerslot *slot);
bool nuvoListenerSlotHandover(nuvolistenerslot *slot, void *from, void *to, nuvogeneration *generation,
                              void *context);
/* Cookie 0 checks no generation number. */
bool nuvoListenerSlotAcceptLease(nuvolistenerslot *slot, uint64_t cookie, void **owner,
                                 nuvogeneration **generation);
bool nuvoListenerSlotPrecheck(nuvolistenerslot *slot, void *owner);
bool nuvoListenerSlotActivate(nuvolistenerslot *slot, void *owner);
void nuvoListenerSlotDeactivate(nuvolistenerslot *slot, void *owner);
bool nuvoListenerSlotAcceptingIntact(nuvolistenerslot *slot, void *owner);
/* A listener's failed accept and a successful one. An episode of running
 * out of descriptors starts at an accept that fails for want of them and
 * ends at the next one that succeeds; its start and end are told, unless it
 * starts within NUVO_STARVED_TELL_MS of the last told start: then it is only
 * counted, and the next told start says how many were left out. */
#define NUVO_STARVED_TELL_MS 60000
void nuvoListenerSlotAcceptFailed(nuvolistenerslot *slot, const xerror *error);
void nuvoListenerSlotAccepted(nuvolistenerslot *slot);
/* The same at a given monotonic time (ms). */
void nuvoListenerSlotAcceptFailedAt(nuvolistenerslot *slot, const xerror *error, int64_t nowMs);
}

#endif
