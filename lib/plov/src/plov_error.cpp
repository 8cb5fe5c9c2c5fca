/* The library's error reporter, plovLastError and the wiping release. */
#include "plov_internal.h"

#include <tuz/memory.h>

#include <cstring>

namespace tuz::plov {

// tuzSetErrorTake takes over the built error, so it is not freed here.
bool raise(Code code, cstr operation, cstr message, const xerror *cause)
{
    xerrordesc desc{XERR_STATE, static_cast<int32_t>(code), 0, kDomain, operation, message, nullptr, cause};
    // A failed build has already made the memory error current.
    if (xerror *e = tuzErrorBuild(&desc))
        tuzSetErrorTake(e);
    return false;
}

bool raiseKind(xerrkind kind, Code code, cstr operation, cstr message)
{
    xerrordesc desc{kind, static_cast<int32_t>(code), 0, kDomain, operation, message, nullptr, nullptr};
    if (xerror *e = tuzErrorBuild(&desc))
        tuzSetErrorTake(e);
    return false;
}

bool raiseWrapCurrent(Code code, cstr operation, cstr message)
{
    // The current error is taken out first, because raise replaces it. raise leaves the caller its
    // reference to the cause, so that one is freed afterwards.
    xerror *cause = tuzTakeError();
    raise(code, operation, message, cause);
    tuzErrorFree(cause);
    return false;
}

bool raiseUnlessMemory(Code code, cstr operation, cstr message)
{
    return memoryErrorCurrent() ? false : raise(code, operation, message);
}

bool memoryErrorCurrent()
{
    const xerror *e = tuzGetError();
    return e && tuzErrorKind(e) == XERR_MEMORY;
}

bool currentIs(Code code)
{
    const xerror *e = tuzGetError();
    cstr domain = e ? tuzErrorDomain(e) : nullptr;
    // The domain is compared before the code, since another library's error may carry the same
    // number.
    return domain && strcmp(domain, kDomain) == 0 && tuzErrorCode(e) == static_cast<int32_t>(code);
}

KeepError::~KeepError()
{
    if (!saved_)
        return;
    // Ownership passes to the current error, so saved_ must not be freed as well.
    tuzSetErrorTake(saved_);
}

void wipeFree(char *text, size_t n)
{
    if (!text)
        return;
    tuzSecureZero(text, n);
    tuzFree(text);
}

// Bytes behind the first NUL are not wiped; a text that may hold one needs the overload with a
// size.
void wipeFree(char *text)
{
    if (text)
        wipeFree(text, strlen(text));
}

}  // namespace tuz::plov

// Returns 0 both when no error is current and when the current one belongs to another domain.
extern "C" int32 plovLastError(void)
{
    const xerror *e = tuzGetError();
    cstr domain = e ? tuzErrorDomain(e) : nullptr;
    return domain && strcmp(domain, tuz::plov::kDomain) == 0 ? tuzErrorCode(e) : 0;
}
