/* Linux system paths: getcwd with a growing buffer, chdir, realpath into a
 * PATH_MAX buffer, the /proc/self/exe link and the HOME/TMPDIR policy, all
 * returned on the runtime heap so callers free them like any other runtime
 * string. */
#include "platform/path.h"

#include <tuz/memory.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/environment.h"

namespace {

tuzsyserr fileError(int err) { return tuzSysErrOf(err, TUZ_SYSERR_FILE); }

str dup(const char *text) { return static_cast<char *>(tuzMemDup(text, strlen(text) + 1)); }

}  // namespace

extern "C" {

str tuzPlatformCwd(tuzsyserr *err)
{
    *err = {};
    for (size_t cap = 256;; cap *= 2) {
        auto *buf = static_cast<char *>(tuzMalloc(cap));
        if (!buf)
            return nullptr;
        if (getcwd(buf, cap))
            return buf;
        int e = errno;
        tuzFree(buf);
        if (e != ERANGE || cap > (SIZE_MAX >> 2)) {
            *err = fileError(e);
            return nullptr;
        }
    }
}

tuzsyserr tuzPlatformSetCwd(cstr path) { return fileError(chdir(path) < 0 ? errno : 0); }

str tuzPlatformRealPath(cstr path, tuzsyserr *err)
{
    *err = {};
    char real[PATH_MAX];
    if (!realpath(path, real)) {
        *err = fileError(errno);
        return nullptr;
    }
    return dup(real);
}

str tuzPlatformExecutable(tuzsyserr *err)
{
    *err = {};
    size_t cap = 256;
    for (int attempt = 0; attempt < 24; attempt++, cap *= 2) {
        auto *buf = static_cast<char *>(tuzMalloc(cap));
        if (!buf)
            return nullptr;
        ssize_t n = readlink("/proc/self/exe", buf, cap);
        if (n < 0) {
            *err = fileError(errno);
            tuzFree(buf);
            return nullptr;
        }
        if (size_t(n) < cap) {
            buf[n] = 0;
            return buf;
        }
        tuzFree(buf);
    }
    *err = tuzSysErrCode(TUZ_SYSERR_INSUFFICIENT_BUFFER);
    return nullptr;
}

str tuzPlatformHomeDir(bool *present) { return tuzPlatformEnvCopy("HOME", present); }

str tuzPlatformTempDir(void)
{
    bool present;
    str dir = tuzPlatformEnvCopy("TMPDIR", &present);
    if (present && !dir)
        return nullptr;
    if (dir && *dir)
        return dir;
    tuzFree(dir);
    return dup("/tmp");
}

}  // extern "C"
