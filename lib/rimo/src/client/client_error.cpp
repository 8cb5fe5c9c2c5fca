/* The client layers' error reporter. */
#include "client_internal.h"

namespace tuz::rimo {

// The order of the list decides, not the order of the chain: the first listed kind found anywhere
// in the error wins, and a null error gives the fallback.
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
    // Taken out before raise replaces the current error; it is still ours afterwards and is freed
    // below.
    xerror *cause = tuzTakeError();
    raise(causeKind(cause, found, fallback), kClientDomain, code, operation, message, cause);
    tuzErrorFree(cause);
    return false;
}

bool clientFail(xerrkind kind, rimoclienterror code, cstr operation, cstr message)
{
    return raise(kind, kClientDomain, code, operation, message);
}

bool clientWrap(rimoclienterror code, xerrkind fallback, cstr operation, cstr message)
{
    const xerror *current = tuzGetError();
    cstr domain = current ? tuzErrorDomain(current) : nullptr;
    if (domain && strcmp(domain, kClientDomain) == 0)
        return false;
    xerrkind kind = fallback;
    // Each set kind overwrites the one before, so the deepest wins: XERR_VALUE over XERR_NONE over
    // XERR_MEMORY gives XERR_MEMORY.
    for (const xerror *e = current; e; e = tuzErrorCause(e))
        if (tuzErrorKind(e) != XERR_NONE)
            kind = tuzErrorKind(e);
    return raiseWrapCurrent(kind, kClientDomain, code, operation, message);
}

}  // namespace tuz::rimo
