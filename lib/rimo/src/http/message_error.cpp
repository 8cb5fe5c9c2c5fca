/* The error helpers the message objects add to the library's reporter: a
 * failure caused by a lower layer, and the fixed contract errors of the
 * request and exchange domains, which carry no operation tag. */
#include "http/message_internal.h"

namespace tuz::rimo {

bool raiseCaused(xerrkind kind, bool useCauseKind, cstr domain, int32_t code, cstr operation, cstr message)
{
    xerror *cause = tuzTakeError();
    if (cause && useCauseKind)
        kind = tuzErrorKind(cause);
    raise(kind, domain, code, operation, message, cause);
    tuzErrorFree(cause);
    return false;
}

bool raisePreset(xerrkind kind, cstr domain, int32_t code, cstr message)
{
    tuzSetErrorInfo(kind, domain, code, message);
    return false;
}

}  // namespace tuz::rimo
