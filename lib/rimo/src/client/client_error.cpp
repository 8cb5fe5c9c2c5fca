/* The client layers' error reporter. */
#include "client_internal.h"

namespace tuz::rimo {

xerrkind causeKind(const xerror *error, std::initializer_list<xerrkind> found, xerrkind fallback)
{
    for (xerrkind kind : found)
        if (error && tuzErrorIs(error, kind))
            return kind;
    return fallback;
}

bool clientRaise(rimoclienterror code, std::initializer_list<xerrkind> found, xerrkind fallback, cstr operation,
                 cstr message)
{
    xerror *cause = tuzTakeError();
    raise(causeKind(cause, found, fallback), kClientDomain, code, operation, message, cause);
    tuzErrorFree(cause);
    return false;
}

}  // namespace tuz::rimo
