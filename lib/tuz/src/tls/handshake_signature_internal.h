/* The mapping from a TLS signature scheme and a peer's certificate key to the
 * X.509 signature check that verifies it, shared by the two handshake
 * signature checks and by whatever signs or selects a scheme for a key. */
#ifndef TUZ_TLS_HANDSHAKE_SIGNATURE_INTERNAL_H
#define TUZ_TLS_HANDSHAKE_SIGNATURE_INTERNAL_H

#include <tuz/tls_codec.h>
#include <tuz/x509.h>

namespace tuz::tls {

/* Fills `params` for `scheme` used with `key` under `version`: PKCS#1 only in
 * TLS 1.2, the ECDSA curve bound to the scheme in TLS 1.3, PSS with MGF1 of
 * the message hash and a salt of the hash size, Ed25519. Any other
 * combination: PROTOCOL/VERIFY "TLS signature scheme and certificate key are
 * incompatible" under `operation`, `params` untouched. */
bool signatureParams(xtlsversion version, xtlssignature scheme, const xx509pubkey *key, xx509signature *params,
                     cstr operation);

}  // namespace tuz::tls

#endif
