/* The redirect layer of a client call: a record the call embeds, whose
 * exchange events sit between the exchange and the call's own events. On a
 * final response that is a redirect to follow, the Headers event prepares
 * the next request from a clone of the current one and the redirect's body
 * is drained so the connection stays reusable; the call then takes the
 * prepared request with redirectFollow and runs it. Everything runs on the
 * call's worker. */
#ifndef RIMO_CLIENT_REDIRECT_INTERNAL_H
#define RIMO_CLIENT_REDIRECT_INTERNAL_H

#include <tuz/http_client.h>
#include <tuz/http_exchange.h>

#include "client_internal.h"

namespace tuz::rimo {

/* Zeroed before redirectConfigure, as the call's record is. */
struct RedirectState {
    rimoredirectconfig config;
    rimoredirectmode mode;
    size_t followed;
    rimoclienterror error;          /* staged failure, NONE when none */
    FirstError staged;              /* the error redirectReport raises */
    rimorequest *next;              /* prepared while the redirect drains */
    bool pending;
    const rimorequest *current;     /* the hop's request, owned by the call */
    rimo1exchangeevents inner;
};

/* At call start: the client's policy (NULL: the defaults) and the call's
 * mode; refuses unknown flags and modes ("invalid argument"). */
bool redirectConfigure(RedirectState &s, const rimoredirectconfig *client, rimoredirectmode mode);
/* For each hop: the events to give the exchange, wrapping `inner`. The
 * request must outlive the hop. */
rimo1exchangeevents redirectWrap(RedirectState &s, const rimorequest *current, const rimo1exchangeevents &inner);
/* After a drained redirect: the prepared request, now the caller's, with
 * the hop counted; NULL when none is pending. */
rimorequest *redirectFollow(RedirectState &s);
/* Destroys a prepared request. */
void redirectDrop(RedirectState &s);
/* At call end: drops everything the record holds. */
void redirectRelease(RedirectState &s);
inline bool redirectFailed(const RedirectState &s) { return s.error != RIMO_CLIENT_ERROR_NONE; }
/* Makes the staged failure current ("follow-http-redirect"); false. */
bool redirectReport(const RedirectState &s);

/* The exchange's Headers event: the redirect decision. */
bool redirectHeaders(rimoresponse *r, ptr data);

}  // namespace tuz::rimo

#endif
