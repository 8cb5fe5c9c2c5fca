// Temporary until the shared rimo error header lands.
#ifndef RIMO_SHIM_INTERNAL_H
#define RIMO_SHIM_INTERNAL_H
#include <tuz/error.h>
namespace tuz::rimo {
// Fills an error description under one shared domain, installs the built error and returns false,
// so the wrappers below let a bool function report and leave in one return statement.
inline bool raiseContract(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    xerrordesc d{};
    d.Kind = kind;
    d.Code = code;
    d.Domain = "rimo";
    d.Operation = operation;
    d.Message = message;
    tuzSetErrorTake(tuzErrorBuild(&d));
    return false;
}
inline bool argumentError(cstr op) { return raiseContract(XERR_ARGUMENT, 1, op, "invalid argument"); }
inline bool valueError(cstr op) { return raiseContract(XERR_VALUE, 2, op, "invalid value"); }
inline bool stateError(cstr op) { return raiseContract(XERR_STATE, 3, op, "invalid state"); }
// Shares its kind with rangeError, so only the code, 4 against 5, and the message tell them apart.
inline bool overflowError(cstr op) { return raiseContract(XERR_RANGE, 4, op, "size overflow"); }
inline bool rangeError(cstr op) { return raiseContract(XERR_RANGE, 5, op, "range is out of bounds"); }
}  // namespace tuz::rimo
#endif
