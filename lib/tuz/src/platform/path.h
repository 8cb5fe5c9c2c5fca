/* Linux layer of the system paths: working directory, physical paths, the
 * executable's path and environment lookups. Results are runtime-heap
 * strings; *err receives 0, an errno value, or -1 when an allocation failure
 * has already been raised. */
#ifndef TUZ_PLATFORM_PATH_H
#define TUZ_PLATFORM_PATH_H

#include <tuz/core.h>

TUZ_BEGIN_DECLS

str tuzPlatformCwd(int *err);
int tuzPlatformSetCwd(cstr path);
str tuzPlatformRealPath(cstr path, int *err);
/* Readlink of /proc/self/exe in buffers of 256, 512, ... bytes; ERANGE after
 * 24 full buffers. */
str tuzPlatformExecutable(int *err);
/* Copy of an environment variable; NULL with *present false when unset. */
str tuzPlatformEnvCopy(cstr name, bool *present);

TUZ_END_DECLS

#endif
