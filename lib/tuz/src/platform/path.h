/* Linux layer of the system paths: working directory, physical paths, the
 * executable's path and the system's own policy for the home and temporary
 * directories (read through platform/environment.h). Results are
 * runtime-heap strings; a NULL result with err->Code 0 is an allocation
 * failure already raised. */
#ifndef TUZ_PLATFORM_PATH_H
#define TUZ_PLATFORM_PATH_H

#include <tuz/core.h>

#include "platform/syserr.h"

TUZ_BEGIN_DECLS

str tuzPlatformCwd(tuzsyserr *err);
tuzsyserr tuzPlatformSetCwd(cstr path);
/* The physical path (links and dot segments resolved), at most PATH_MAX bytes. */
str tuzPlatformRealPath(cstr path, tuzsyserr *err);
/* Readlink of /proc/self/exe in buffers of 256, 512, ... bytes;
 * TUZ_SYSERR_INSUFFICIENT_BUFFER after 24 full buffers. */
str tuzPlatformExecutable(tuzsyserr *err);
/* The user's home directory as the system names it (HOME), possibly empty;
 * NULL with *present false when it names none. */
str tuzPlatformHomeDir(bool *present);
/* The directory for temporary files: TMPDIR when set and not empty, else
 * /tmp. NULL only when the copy failed (raised). */
str tuzPlatformTempDir(void);

TUZ_END_DECLS

#endif
