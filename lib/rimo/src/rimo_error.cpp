/* The library's error reporter, the set-aside guard and the sticky error. */
#include "rimo_internal.h"

namespace tuz::rimo {

namespace {

// Builds errors through the runtime and makes them current; contract errors take their kind and
// message from a table and then use the general reporter. The guard and the sticky error carry an
// error across calls: one takes the current error and puts it back once, the other holds a
// reference it can set again.
struct ContractText {
    xerrkind kind;
    cstr message;
};

// Indexed by the Contract value, so the order must follow the enum; entry 0 fills the slot below
// the first code.
constexpr ContractText kContract[] = {
    {XERR_ARGUMENT, "invalid argument"},
    {XERR_ARGUMENT, "invalid argument"},
    {XERR_VALUE, "invalid value"},
    {XERR_STATE, "invalid state"},
    {XERR_RANGE, "size overflow"},
    {XERR_RANGE, "range is out of bounds"},
};

}  // namespace

bool raise(xerrkind kind, cstr domain, int32_t code, cstr operation, cstr message, const xerror *cause)
{
    xerrordesc desc{kind, code, 0, domain, operation, message, nullptr, cause};
    // A failed build has already made the memory error current.
    if (xerror *e = tuzErrorBuild(&desc))
        tuzSetErrorTake(e);
    return false;
}

bool raiseWrapCurrent(xerrkind kind, cstr domain, int32_t code, cstr operation, cstr message)
{
    xerror *cause = tuzTakeError();
    raise(kind, domain, code, operation, message, cause);
    tuzErrorFree(cause);
    return false;
}

bool raise(Contract error, cstr operation)
{
    auto code = static_cast<int32_t>(error);
    if (code < 1 || code > 5)
        code = 1;
    return raise(kContract[code].kind, kDomain, code, operation, kContract[code].message);
}

void ErrorAside::end()
{
    if (ended_)
        return;
    // Makes the destructor harmless after an explicit end(): a second pass would clear an error
    // raised since.
    ended_ = true;
    tuzClearError();
    if (saved_)
        tuzSetErrorTake(saved_);
    saved_ = nullptr;
}

bool FirstError::keepCurrent()
{
    if (!error)
        error = tuzErrorRef(tuzGetError());
    return false;
}

bool FirstError::reraise() const
{
    if (error)
        tuzSetError(error);
    return false;
}

void FirstError::release()
{
    tuzErrorFree(error);
    error = nullptr;
}

}  // namespace tuz::rimo
