/* Error building shared by requests, responses, plans and exchanges: every
 * failure of these objects is one xerror with domain, code, operation tag,
 * message and, where a lower layer or a callback failed first, its cause. */
#include <tuz/memory.h>

#include "http/message_internal.h"

namespace tuz::rimo {

bool raiseIn(xerrkind kind, cstr domain, int32_t code, cstr operation, cstr message, const xerror *cause)
{
    xerrordesc desc{kind, code, 0, domain, operation, message, nullptr, cause};
    if (xerror *e = tuzErrorBuild(&desc))
        tuzSetErrorTake(e);
    return false;
}

bool raiseOver(xerrkind kind, bool useCauseKind, cstr domain, int32_t code, cstr operation, cstr message)
{
    xerror *cause = tuzTakeError();
    if (cause && useCauseKind)
        kind = tuzErrorKind(cause);
    raiseIn(kind, domain, code, operation, message, cause);
    tuzErrorFree(cause);
    return false;
}

bool raisePreset(xerrkind kind, cstr domain, int32_t code, cstr message)
{
    tuzSetErrorInfo(kind, domain, code, message);
    return false;
}

bool viewValid(const void *data, size_t size)
{
    return (data || !size) && tuzMemRangeValid(data, size);
}

bool recordValid(const void *p, size_t n)
{
    return p && tuzMemRangeValid(p, n);
}

}  // namespace tuz::rimo
