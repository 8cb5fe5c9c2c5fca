/* The client and call objects behind the opaque public types: the settings a
 * client keeps after creation, the hook tables, and everything one call
 * attempt owns (its request copy, body, error record, response assembly and
 * the transport state of transport_internal.h). The dialects see a client
 * through its DialectClient and a call through its Assembly only. */
#ifndef POVA_CLIENT_INTERNAL_H
#define POVA_CLIENT_INTERNAL_H

#include "assemble_internal.h"
#include "dialect_internal.h"
#include "pova_internal.h"
#include "transport_internal.h"

#include <tuz/sync.h>

#include <atomic>

struct pova_client {
    char *endpoint;
    char *apiKey; /* wiped before it is freed */
    char *model;
    char *reasoningEffort;
    char *userAgent;
    char *caPem;
    uint32_t maxOutputTokens;
    uint32_t timeoutMs;
    uint32_t idleTimeoutMs;
    uint32_t maxAttempts;
    uint32_t retryBaseDelayMs;
    uint32_t retryMaxDelayMs;
    uint32_t maxIdleConnections;
    pova::ParserLimits limits;
    const pova_dialect *dialect;
    /* The snapshot owns its id; its model is the client's. */
    pova_model_profile profile;
    char *profileId;
    bool hasProfile;
    bool sealed; /* the profile is immutable from the first use on */
    pova_hooks hooks;
    bool hasHooks;
    pova::DialectClient wire; /* settings the dialects read, and the prefix cache */
    xmutex lock;              /* profile, seal, hooks and the prefix cache */
    bool lockReady;
    pova::ClientTransport transport;
};

struct pova_call {
    pova_client *client;
    const pova_dialect *dialect;
    uint32_t attempt;
    bool stream;
    pova::ParserLimits limits;
    pova_hooks hooks;
    bool hasHooks;
    pova_request *clone; /* the pOnRequest copy, owned */
    bool holdBody;       /* pOnResponseBody sees the whole body */
    pova_error error;
    char *model;
    char *body;
    size_t bodyLength;
    uint64_t requestDeadline;   /* povaClockUs; POVA_DEADLINE_NEVER for none */
    uint64_t effectiveDeadline; /* the request's or the attempt's time-out */
    uint64_t effectiveTimeoutMs;
    bool contextAttached;
    xcancel *cancel; /* a child of the request's token */
    xcancelwatch *cancelWatch;
    pova_header *headers; /* copies; values wiped before they are freed */
    size_t headerCount;
    bool idempotencyKey;
    bool offline;
    pova::Assembly assembly;
    pova::CallTransport transport;
    xpromise *promise;
    xfuture *future;
    std::atomic<bool> resolved;
    std::atomic<bool> waited;
    bool delivered;
};

namespace pova {

/* The client's configuration lock; false after a lock failure. */
bool clientLock(pova_client *client);
void clientUnlock(pova_client *client);

/* Seals the client, validates the request against the profile and
 * serializes it, all under the configuration lock; NULL with err filled. */
char *buildBody(pova_client *client, const pova_request *request, pova_error *err);

/* The request copy a call starts from: when iTimeout >= 0 the deadline becomes the
 * earlier of it and now + iTimeout, and iTimeout -1. Shallow: the texts and
 * entries stay the caller's. */
extern "C" pova_request povaResolveTimeout(const pova_request *request);
/* A deep copy whose texts and entries the copy owns, stamp cleared; NULL
 * when memory ran out. Borrowed pointers (headers, cancel, hooks) stay. */
extern "C" pova_request *povaRequestClone(const pova_request *request);
void requestCloneDestroy(pova_request *clone);

/* One call attempt: hooks, body, call record and start; NULL with err filled. */
extern "C" pova_call *povaCallBegin(pova_client *client, const pova_request *request, const pova_stream_callbacks *callbacks,
                         uint32_t attempt, pova_error *err);

/* Whether the calling thread is one of the engine's workers. */
bool onEngineWorker(const pova_client *client);

}  // namespace pova

#endif
