/* errno values of the calls in this folder as Win32 numbers, the system codes
 * the runtime's errors carry. */
#ifndef TUZ_PLATFORM_OSERR_H
#define TUZ_PLATFORM_OSERR_H

#include <cstdint>

uint32_t tuzPlatWin32FromErrno(int err);

#endif
