/* What the client and the policy layers of its calls share: the client's
 * error domain, the reporter that wraps the current error into a client
 * error whose kind follows its cause, and the client's wrapping rule. */
#ifndef RIMO_CLIENT_INTERNAL_H
#define RIMO_CLIENT_INTERNAL_H

#include <tuz/http_message.h>

#include <initializer_list>

#include "rimo_internal.h"

namespace tuz::rimo {

inline constexpr cstr kClientDomain = "tuz.http.client";

/* The first of `found` present in the error's cause chain, else `fallback`. */
xerrkind causeKind(const xerror *error, std::initializer_list<xerrkind> found, xerrkind fallback);

/* A client error with the current error (taken) as cause; its kind is the
 * first of `found` in the cause chain, else `fallback`. Returns false. */
bool clientRaise(rimoclienterror code, std::initializer_list<xerrkind> found, xerrkind fallback, cstr operation,
                 cstr message);

/* A client error without a cause. Returns false. */
bool clientFail(xerrkind kind, rimoclienterror code, cstr operation, cstr message);

/* The client's wrapping rule for the current error: one of domain
 * "tuz.http.client" stays as it is; any other becomes the cause of a new
 * error whose kind is the innermost cause's that is not XERR_NONE (else
 * `fallback`). Returns false. */
bool clientWrap(rimoclienterror code, xerrkind fallback, cstr operation, cstr message);

}  // namespace tuz::rimo

#endif
