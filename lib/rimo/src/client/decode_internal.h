/* The response decoding layer of a client call: a record the call embeds,
 * whose exchange events sit between the redirect layer and the call's own
 * events. It asks for compressed responses, sets up a chain of inflaters
 * (the content decoder of tuz/http_decode.h) for each final response head
 * and streams the body through it, every stage bounded by MaxBody.
 * Everything runs on the call's worker. */
#ifndef RIMO_CLIENT_DECODE_INTERNAL_H
#define RIMO_CLIENT_DECODE_INTERNAL_H

#include <tuz/http_client.h>
#include <tuz/http_decode.h>
#include <tuz/http_exchange.h>

#include "client_internal.h"

namespace tuz::rimo {

/* Zeroed before decodeConfigure, as the call's record is. */
struct DecodeState {
    bool enabled;
    uint64 maxBody;
    uint32 maxCodings;
    rimo1exchangeevents inner;
    const rimorequest *request;     /* the hop's request, owned by the call */
    rimodecode *chain;
    uint32 count;                   /* decoders of the active chain */
    rimoresponse *response;         /* the response being decoded */
    uint64 total;                   /* decoded bytes delivered */
    bool active, failed, stopped;
    FirstError staged;              /* the cause decodeReport wraps */
};

/* Once per call: the client's policy (NULL: the defaults) and the call's
 * mode; asks for "gzip, deflate" unless the request has Range or its own
 * Accept-Encoding. */
bool decodeConfigure(DecodeState &s, const rimodecompressconfig *client, rimodecompressmode mode,
                     rimorequest *request);
/* For each hop, when enabled: the events to give the exchange (or the
 * redirect layer), wrapping `inner`. The request must outlive the hop. */
rimo1exchangeevents decodeWrap(DecodeState &s, const rimorequest *request, const rimo1exchangeevents &inner);
/* After the response completed: flushes the chain; false sets the failed
 * mark. */
bool decodeFinish(DecodeState &s, rimoresponse *r);
/* A decoding failure the call reports (not a callback that stopped it). */
inline bool decodeFailed(const DecodeState &s) { return s.failed && !s.stopped; }
/* Makes the decoding failure current ("decode-http-response"); false. */
bool decodeReport(const DecodeState &s);
/* Between hops and at call end: the decoders go, the policy stays. */
void decodeReset(DecodeState &s);

/* The exchange's events while enabled. */
bool decodeHeaders(rimoresponse *r, ptr data);
bool decodeBody(rimoresponse *r, xbytesview chunk, ptr data);

}  // namespace tuz::rimo

#endif
