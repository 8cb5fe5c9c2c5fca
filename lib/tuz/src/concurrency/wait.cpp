/* The one error of the wait arithmetic. Everything else about deadlines is
 * inline in the public header, so extensions compute them the same way. */
#include <tuz/wait.h>

#include "core/error_internal.h"

extern "C" void __tuzWaitInvalid(void)
{
    tuzRaiseErrorCause(XERR_ARGUMENT, "tuz.wait", 1, "timeout", "invalid millisecond timeout or timer value", nullptr);
}
