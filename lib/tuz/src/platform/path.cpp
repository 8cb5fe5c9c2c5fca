/* Linux system paths: getcwd with a growing buffer, chdir, realpath, the
 * /proc/self/exe link and environment copies, all returned on the runtime
 * heap so callers free them like any other runtime string. */
#include "platform/path.h"

#include <tuz/memory.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/error_internal.h"

namespace {

str dupOrFail(const char *text, int *err)
{
    size_t n = strlen(text);
    auto *out = static_cast<char *>(tuzMemDupAt(text, n + 1, TUZ_HERE));
    *err = out ? 0 : -1;
    return out;
}

}  // namespace

extern "C" {

str tuzPlatformCwd(int *err)
{
    for (size_t cap = 256;; cap *= 2) {
        auto *buf = static_cast<char *>(tuzMallocAt(cap, TUZ_HERE));
        if (!buf) {
            *err = -1;
            return nullptr;
        }
        if (getcwd(buf, cap)) {
            *err = 0;
            return buf;
        }
        int e = errno;
        tuzFree(buf);
        if (e != ERANGE || cap > (SIZE_MAX >> 2)) {
            *err = e;
            return nullptr;
        }
    }
}

int tuzPlatformSetCwd(cstr path) { return chdir(path) < 0 ? errno : 0; }

str tuzPlatformRealPath(cstr path, int *err)
{
    char *real = realpath(path, nullptr);
    if (!real) {
        *err = errno;
        return nullptr;
    }
    str out = dupOrFail(real, err);
    free(real);
    return out;
}

str tuzPlatformExecutable(int *err)
{
    size_t cap = 256;
    for (int attempt = 0; attempt < 24; attempt++, cap *= 2) {
        auto *buf = static_cast<char *>(tuzMallocAt(cap, TUZ_HERE));
        if (!buf) {
            *err = -1;
            return nullptr;
        }
        ssize_t n = readlink("/proc/self/exe", buf, cap);
        if (n < 0) {
            *err = errno;
            tuzFree(buf);
            return nullptr;
        }
        if (size_t(n) < cap) {
            buf[n] = 0;
            *err = 0;
            return buf;
        }
        tuzFree(buf);
    }
    *err = ERANGE;
    return nullptr;
}

str tuzPlatformEnvCopy(cstr name, bool *present)
{
    const char *value = getenv(name);
    *present = value != nullptr;
    if (!value)
        return nullptr;
    int err;
    return dupOrFail(value, &err);
}

}  // extern "C"
