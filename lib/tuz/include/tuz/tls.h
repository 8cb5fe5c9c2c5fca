/* TLS negotiation and trust: the parameter tables (suites, groups,
 * signature schemes) and the selectors that choose among a peer's offers,
 * ephemeral key shares, policies, limits and the shared contexts built from
 * them, the identities that sign handshakes, and the verifier that decides
 * whether a peer's certificate chain is trusted. Errors are reported in
 * domain "tuz.tls" (codes in tls_codec.h). */
#ifndef TUZ_TLS_H
#define TUZ_TLS_H

#include <tuz/core.h>
#include <tuz/tls_codec.h>
#include <tuz/x509.h>

#ifdef TUZ_FEATURE_SELECT
#if defined(TUZ_FEATURE_TLS) && !defined(TUZ_FEATURE_X509)
#error "TUZ_FEATURE_TLS requires x509"
#endif
#endif

#ifdef TUZ_FEATURE_TLS

TUZ_BEGIN_DECLS

/* ---- Parameter tables and negotiation ---- */

/* ALPN names are opaque byte strings; every list is ALPN extension data
 * (16-bit length, then length-prefixed names). Results are views into the
 * inputs. */
xtlsitemresult tuzTlsProtocolFind(xbytesview list, xstrview protocol);
/* The first name of `preferred` that `offered` holds: local order wins. */
xtlsitemresult tuzTlsProtocolSelect(xbytesview offered, xbytesview preferred, xstrview *out);
/* A server's ALPN answer, which must name exactly one protocol. */
bool tuzTlsProtocolSelected(xbytesview data, xstrview *out);
/* The host_name entry of server_name extension data. */
xtlsitemresult tuzTlsHostName(xbytesview data, xstrview *host);

/* ---- Policies, limits and contexts ---- */

/* ---- Identities ---- */

/* ---- Peer verification ---- */

TUZ_END_DECLS

#endif /* TUZ_FEATURE_TLS */

#endif
