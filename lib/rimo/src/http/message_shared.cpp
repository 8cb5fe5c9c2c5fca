/* What the message objects share beyond the library's reporter: a failure
 * caused by a lower layer, the fixed contract errors of the request and
 * exchange domains (which carry no operation tag), and owned text copies. */
#include <string.h>

#include <tuz/memory.h>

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

char *copyText(xstrview text)
{
    auto *p = static_cast<char *>(tuzMalloc(text.Size + 1));
    if (p) {
        if (text.Size)
            memcpy(p, text.Data, text.Size);
        p[text.Size] = 0;
    }
    return p;
}

}  // namespace tuz::rimo
