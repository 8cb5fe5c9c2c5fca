/* The host's TLS runtime: one process-wide context with the host's limits,
 * the SNI selection over a listener slot's identity set, and the rate-
 * limited log of failed handshakes. */
#ifndef NUVO_SERVE_TLS_RUNTIME_H
#define NUVO_SERVE_TLS_RUNTIME_H

#include "core/serve/listener_slot.h"
#include "core/serve/tls_identity.h"

#include <tuz/error.h>
#include <tuz/tls.h>
#include <tuz/tls_stream.h>

extern "C" {

/* Start-up creates the runtime once; shutdown releases it and the log. */
bool nuvoTlsRuntimeInit(void);
void nuvoTlsRuntimeShutdown(void);
/* Borrowed while the runtime lives; null before Init. */
xtlscontext *nuvoTlsRuntimeContext(void);

/* The server's handshake keys, checked at its start like the deadline keys:
 * tls_handshake_limit (concurrent handshakes, 1 to 65536, 128 by default)
 * and tls_hello_timeout (milliseconds from the accept to the ClientHello, 0
 * off, at most a day, 2000 by default). False with the message naming the
 * server and the key. */
bool nuvoTlsHandshakeKeysCheck(const NUVO_ServerInfo *server, const char *scheme, char *error);
/* Puts a checked server's keys into a TLS listener configuration; the TLS
 * endpoint's backlog, where connections beyond the bound wait, is 4096
 * unless the server sets "backlog". */
void nuvoTlsHandshakeKeysApply(const NUVO_ServerInfo *server, xtlslistenerconfig *config);

/* Starts a server's TLS listener on its slot: the identity set's first
 * identity as the default, the SNI selector with the slot as its context,
 * and the callbacks every host TLS listener shares (HandshakeError the
 * failure log, Error the slot's accept failure, Close the slot's endpoint
 * closed and the listener destroyed) around the class's accept. The slot is
 * the callbacks' data. Null with the error current when it cannot listen. */
xtlslistener *nuvoTlsListenerStart(xnetengine *engine, const xnetlistenconfig *listen, const xtlscontext *context,
                                   const nuvotlsidentityset *set, nuvolistenerslot *slot,
                                   bool (*accept)(xtlslistener *listener, xtlsstream *stream, ptr slot));

/* The SNI selector every TLS listener gets, with its slot as the context:
 * the identity of the host whose aliases name the client's server name, else
 * the first entry, stamped with the slot generation's number. The session
 * holds its own reference to the identity, so a refresh may free the set
 * while the handshake goes on. */
bool nuvoTlsSelectIdentity(const xtlsserverrequest *request, xtlsserverchoice *choice, void *slot);

/* The check of every TLS accept before its connection exists: the session
 * went through the slot's selection (its generation cookie is set), and the
 * slot's generation accepting now leases it, whichever chose its identity.
 * Prints why when it refuses. */
bool nuvoTlsAcceptCheck(nuvolistenerslot *slot, xtlsstream *stream, void **owner, nuvogeneration **generation);

/* A TLS listener's HandshakeError: one failed handshake logged, at most 8
 * lines per 10-second window, the number left out told first in the next;
 * a handshake its client abandoned (closed, reset or silent) at most one
 * line a minute, the same way. */
void nuvoTlsHandshakeFailed(xtlslistener *listener, const xerror *error, ptr data);
/* The same at a given wall-clock time (UTC ms). */
void nuvoTlsHandshakeFailedAt(const xerror *error, xtime now);

}  // extern "C"

#endif
