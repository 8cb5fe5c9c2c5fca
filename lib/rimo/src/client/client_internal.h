/* What the policy layers of a client call share: the client's error domain
 * and the reporter that wraps the current error into a client error whose
 * kind follows its cause. */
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

}  // namespace tuz::rimo

#endif
