/* The few errno values that threads, locks and clocks can report, in the
 * Win32 numbering; anything else is ERROR_GEN_FAILURE (31). */
#include "platform/oserr.h"

#include <cerrno>

uint32_t tuzPlatWin32FromErrno(int err)
{
    switch (err) {
    case ENOMEM:
    case EAGAIN:
        return 8;
    case EPERM:
    case EACCES:
        return 5;
    case EINVAL:
        return 87;
    case ETIMEDOUT:
        return 1460;
    case EOVERFLOW:
        return 534;
    case ENOSYS:
    case ENOTSUP:
        return 50;
    case EBUSY:
        return 32;
    default:
        return 31;
    }
}
