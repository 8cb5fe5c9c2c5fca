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

/* ---- Policies, limits and contexts ---- */

/* ---- Identities ---- */

/* ---- Handshake signatures ---- */

/* The checks that bind the peer's certificate key to the handshake; no trust
 * decision replaces them. The scheme must suit the key: PKCS#1 only in TLS
 * 1.2, ECDSA keys on the scheme's curve in TLS 1.3, PSS with MGF1 of the same
 * hash and a salt of the hash size, Ed25519. The signed content is built on
 * the stack and wiped.
 *
 * TLS 1.3 CertificateVerify: `transcriptHash` is 32 or 48 bytes. */
bool tuzTls13CertificateVerifySignature(xtlsrole signer, xtlssignature scheme, xbytesview transcriptHash,
                                        xbytesview signature, const xx509pubkey *key);
/* Signed content: client random, server random (32 bytes each) and the
 * ECDHE parameters (4 to 259 bytes: curve type, group, point). */
bool tuzTls12ServerKeyExchangeVerify(xtlssignature scheme, xbytesview clientRandom, xbytesview serverRandom,
                                     xbytesview parameters, xbytesview signature, const xx509pubkey *key);

/* ---- Peer verification ---- */

TUZ_END_DECLS

#endif /* TUZ_FEATURE_TLS */

#endif
