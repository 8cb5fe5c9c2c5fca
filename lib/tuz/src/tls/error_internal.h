/* The TLS error reporter: every failure of the TLS module is built here, in
 * domain "tuz.tls", with an xtlserror code, an operation tag, a message and,
 * for wire faults, the byte offset as data "offset=N". The thin variants fix
 * the kind or code that a family of failures always uses. All return false so
 * a caller can `return raise(...)`. */
#ifndef TUZ_TLS_ERROR_INTERNAL_H
#define TUZ_TLS_ERROR_INTERNAL_H

#include <tuz/error.h>
#include <tuz/tls_codec.h>

namespace tuz::tls {

/* No offset: the error carries no data. */
inline constexpr uint64_t kNoOffset = UINT64_MAX;

bool raise(xerrkind kind, int32_t code, cstr operation, cstr message, uint64_t offset = kNoOffset);
/* The same keeping `cause` (may be null; the caller keeps its reference). */
bool raiseCause(xerrkind kind, int32_t code, cstr operation, cstr message, uint64_t offset,
                const xerror *cause);

/* ARGUMENT/ARGUMENT. */
bool argumentError(cstr operation, cstr message);
/* PROTOCOL with the caller's code at an offset. */
bool parseError(int32_t code, cstr operation, cstr message, uint64_t offset);
/* parseError for cursor readers. */
xtlsitemresult parseItemError(int32_t code, cstr operation, cstr message, uint64_t offset);
/* VALUE/NEGOTIATION under "validate-tls-policy". */
bool policyError(cstr message);
/* The caller's kind, ARGUMENT code for ARGUMENT and NEGOTIATION otherwise,
 * under "validate-tls-policy". */
bool policyContractError(xerrkind kind, cstr message);
/* The caller's kind, NEGOTIATION. */
bool selectionError(xerrkind kind, cstr operation, cstr message);
/* VALUE with the caller's code. */
bool encodingError(int32_t code, cstr operation, cstr message);
/* The caller's kind, KEY_EXCHANGE. */
bool keyExchangeError(xerrkind kind, cstr operation, cstr message);
/* PROTOCOL/EXTENSION at an offset. */
bool extensionError(cstr operation, cstr message, uint64_t offset);
/* PROTOCOL with the caller's code; the current error becomes the cause. */
bool keyScheduleError(int32_t code, cstr operation, cstr message);
/* VERIFY with the kind of the current error (PROTOCOL without one), which
 * becomes the cause. */
bool verifyError(cstr operation, cstr message);
/* HANDSHAKE with the kind of the current error (INTERNAL without one), which
 * becomes the cause. */
bool handshakeError(cstr operation, cstr message);
/* RANGE/IDENTITY under "tls-client-auth". */
bool clientAuthLimitError(cstr message);
/* The caller's kind, IDENTITY, under "tls-client-auth". */
bool clientAuthError(xerrkind kind, cstr message);
/* UNSUPPORTED/KEY_DERIVATION "TLS hash schedule backend is not enabled". */
bool hashUnavailableError(cstr operation);

}  // namespace tuz::tls

#endif
