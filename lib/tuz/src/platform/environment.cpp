/* getenv, setenv and unsetenv under the environment lock. The C library
 * hands out pointers into its own table, which a concurrent setenv may free:
 * values are only ever looked at, and copied, while the lock is held. */
#include "platform/environment.h"

#include <tuz/memory.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/envlock.h"

extern "C" {

str tuzPlatformEnvCopy(cstr name, bool *present)
{
    TuzEnvLockGuard lock;
    const char *value = getenv(name);
    *present = value != nullptr;
    if (!value)
        return nullptr;
    return static_cast<str>(tuzMemDup(value, strlen(value) + 1));
}

bool tuzPlatformEnvMatches(cstr name, cstr value)
{
    TuzEnvLockGuard lock;
    const char *current = getenv(name);
    return current && (!value || strcmp(current, value) == 0);
}

tuzsyserr tuzPlatformEnvSet(cstr name, cstr value)
{
    TuzEnvLockGuard lock;
    return tuzSysErrOf(setenv(name, value, 1) == 0 ? 0 : errno, TUZ_SYSERR_FILE);
}

tuzsyserr tuzPlatformEnvRemove(cstr name)
{
    TuzEnvLockGuard lock;
    return tuzSysErrOf(unsetenv(name) == 0 ? 0 : errno, TUZ_SYSERR_FILE);
}

}  // extern "C"
