/* Environment variables of the calling process in UTF-8. Names and values are
 * checked before any system call; the reads and changes themselves are the
 * platform layer's, under the process-wide environment lock that spawning
 * and local time also take. */
#include <tuz/charset.h>
#include <tuz/environment.h>
#include <tuz/memory.h>

#include <cstring>

#include "core/error_internal.h"
#include "platform/environment.h"
#include "text/charset_internal.h"

namespace {

constexpr cstr kDomain = "tuz.environment";

void raiseEnv(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    tuzRaiseErrorData(kind, kDomain, code, 0, operation, message, nullptr);
}

// A NUL-terminated UTF-8 text, or the error of code with the validator's
// error as cause.
bool checkUtf8(cstr text, int32_t code, cstr operation, cstr message)
{
    if (!text) {
        raiseEnv(XERR_ARGUMENT, code, operation, message);
        return false;
    }
    size_t bad;
    if (tuzUtf8Valid({text, strlen(text)}, &bad))
        return true;
    tuzUnicodeRaiseEncoding("utf8-validate", bad);
    tuzRaiseWrapCurrent(XERR_VALUE, kDomain, code, operation, message);
    return false;
}

bool checkName(cstr name)
{
    if (!checkUtf8(name, XENV_ERROR_NAME, "name", "environment variable name is not valid UTF-8"))
        return false;
    if (!*name || strchr(name, '=')) {
        raiseEnv(XERR_ARGUMENT, XENV_ERROR_NAME, "name", "environment variable name is empty or contains '='");
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

bool tuzEnvLookup(cstr name, str *value)
{
    if (!value) {
        tuzRaiseArgument();
        return false;
    }
    *value = nullptr;
    if (!checkName(name))
        return false;
    bool present;
    str copy = tuzPlatformEnvCopy(name, &present);
    if (!present)
        return true;
    if (!copy)
        return false;
    // The system keeps bytes; a value that is not UTF-8 cannot be handed out as text.
    if (!checkUtf8(copy, XENV_ERROR_VALUE, "lookup", "environment variable value conversion failed")) {
        tuzFree(copy);
        return false;
    }
    *value = copy;
    return true;
}

str tuzEnvGet(cstr name)
{
    str value = nullptr;
    return tuzEnvLookup(name, &value) ? value : nullptr;
}

bool tuzEnvSet(cstr name, cstr value)
{
    if (!checkName(name) ||
        !checkUtf8(value, XENV_ERROR_VALUE, "value", "environment variable value is not valid UTF-8"))
        return false;
    if (tuzsyserr err = tuzPlatformEnvSet(name, value); err.Code) {
        tuzRaiseSystemData(kDomain, XENV_ERROR_SYSTEM, "set", err.Code, "environment variable update failed", err.Data);
        return false;
    }
    return true;
}

bool tuzEnvRemove(cstr name)
{
    if (!checkName(name))
        return false;
    if (tuzsyserr err = tuzPlatformEnvRemove(name); err.Code) {
        tuzRaiseSystemData(kDomain, XENV_ERROR_SYSTEM, "remove", err.Code, "environment variable removal failed",
                           err.Data);
        return false;
    }
    return true;
}

}  // extern "C"
