/* System paths: the working directory, absolute, physical and relative
 * paths, and the home, temporary and executable directories. The lexical
 * work is the path toolkit's; the system queries are in platform/path.cpp. */
#include <tuz/memory.h>
#include <tuz/path.h>

#include <cstring>

#include "core/error_internal.h"
#include "files/file_utf8.h"
#include "files/path_internal.h"
#include "platform/path.h"
#include "platform/syserr.h"

namespace {


struct Owned {
    char *Text = nullptr;
    ~Owned() { tuzFree(Text); }
};

bool checkPath(cstr path, bool allowEmpty)
{
    if (!path || (!allowEmpty && !*path)) {
        tuzRaiseArgument();
        return false;
    }
    return filePathUtf8(path);
}

str cleanNative(cstr text) { return tuzPathClean({text, strlen(text)}, XPATH_NATIVE); }

void raiseNotFound(cstr operation, cstr message, uint32_t system)
{
    tuzRaiseErrorData(XERR_NOT_FOUND, "tuz.path", XPATH_ERROR_SYSTEM, int32_t(system), operation, message, nullptr);
}

// A system failure, or nothing when err is clear (the allocation failure of a
// platform result is already current).
void raiseSystem(cstr operation, cstr message, tuzsyserr err)
{
    if (err.Code)
        tuzRaiseSystemData("tuz.path", XPATH_ERROR_SYSTEM, operation, err.Code, message, err.Data);
}

}  // namespace

extern "C" {

str tuzPathCwd(void)
{
    tuzsyserr err;
    str cwd = tuzPlatformCwd(&err);
    if (!cwd)
        raiseSystem("cwd", "failed to read the current directory", err);
    return cwd;
}

bool tuzPathSetCwd(cstr path)
{
    if (!checkPath(path, true))
        return false;
    if (tuzsyserr err = tuzPlatformSetCwd(path); err.Code) {
        raiseSystem("set-cwd", "failed to change the current directory", err);
        return false;
    }
    return true;
}

str tuzPathAbs(cstr path)
{
    if (!checkPath(path, true))
        return nullptr;
    if (!*path)
        return tuzPathCwd();
    if (path[0] == '/')
        return cleanNative(path);
    tuzsyserr err;
    Owned cwd;
    cwd.Text = tuzPlatformCwd(&err);
    if (!cwd.Text) {
        raiseSystem("absolute", "failed to resolve an absolute path", err);
        return nullptr;
    }
    xstrview parts[2] = {{cwd.Text, strlen(cwd.Text)}, {path, strlen(path)}};
    return tuzPathBuild(parts, 2, XPATH_NATIVE);
}

str tuzPathReal(cstr path)
{
    if (!checkPath(path, false))
        return nullptr;
    tuzsyserr err;
    str real = tuzPlatformRealPath(path, &err);
    if (!real)
        raiseSystem("real", "failed to open the path for resolution", err);
    return real;
}

str tuzPathRel(cstr base, cstr target)
{
    if (!base || !target) {
        tuzRaiseArgument();
        return nullptr;
    }
    Owned b, t;
    b.Text = tuzPathAbs(base);
    if (!b.Text)
        return nullptr;
    t.Text = tuzPathAbs(target);
    if (!t.Text)
        return nullptr;
    return tuzPathRelative({b.Text, strlen(b.Text)}, {t.Text, strlen(t.Text)}, XPATH_NATIVE);
}

str tuzPathHome(void)
{
    bool present;
    str home = tuzPlatformHomeDir(&present);
    if (!present) {
        raiseNotFound("home", "the user profile directory is not available", TUZ_SYSERR_ENVVAR_NOT_FOUND);
        return nullptr;
    }
    if (home && !*home) {
        tuzFree(home);
        raiseNotFound("home", "the user profile directory is empty", 0);
        return nullptr;
    }
    return home;
}

str tuzPathTemp(void)
{
    Owned dir;
    dir.Text = tuzPlatformTempDir();
    return dir.Text ? cleanNative(dir.Text) : nullptr;
}

str tuzPathExecutable(void)
{
    tuzsyserr err;
    str exe = tuzPlatformExecutable(&err);
    if (!exe && err.Code == TUZ_SYSERR_INSUFFICIENT_BUFFER)
        tuzRaiseSizeOverflow();
    else if (!exe)
        raiseSystem("executable", "failed to read the executable path", err);
    return exe;
}

str tuzPathAppDir(void)
{
    Owned exe;
    exe.Text = tuzPathExecutable();
    if (!exe.Text)
        return nullptr;
    str parent = tuzPathParent(exe.Text);
    if (parent && !*parent) {
        tuzFree(parent);
        raiseNotFound("app-dir", "the executable path has no parent directory", 0);
        return nullptr;
    }
    return parent;
}

}  // extern "C"
