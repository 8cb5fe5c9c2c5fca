/* Win32 code to error kind: the single mapping every OS failure goes through,
 * whether the code came from the system-error translation of the platform
 * layer or straight from a module's own table. */
#include <tuz/error.h>

extern "C" xerrkind tuzErrKindFromWin32(uint32_t code)
{
    switch (code) {
    case 2: case 3: case 15: case 123: return XERR_NOT_FOUND;
    case 5: case 19: case 32: case 33: case 1314: return XERR_PERMISSION;
    case 8: case 14: return XERR_MEMORY;
    case 80: case 183: return XERR_EXISTS;
    case 87: case 160: return XERR_ARGUMENT;
    case 50: case 120: return XERR_UNSUPPORTED;
    case 170: case 997: case 1237: return XERR_AGAIN;
    case 258: case 1460: return XERR_TIMEOUT;
    case 995: return XERR_CANCELLED;
    default: return XERR_IO;
    }
}
