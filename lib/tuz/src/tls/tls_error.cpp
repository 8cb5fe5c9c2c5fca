/* The TLS error reporter and its thin variants. */
#include <tuz/error.h>

#include "core/error_internal.h"
#include "tls/error_internal.h"

namespace tuz::tls {

namespace {

/* "offset=N" into a 32-byte buffer. */
void formatOffset(char *out, uint64_t offset)
{
    // The longest result fits the 32 bytes: 7 characters of prefix, 20 digits for the largest
    // 64-bit value and the terminator make 28.
    static const char prefix[] = "offset=";
    char digits[24];
    size_t n = 0;
    // Digits come out lowest first and are copied back in reverse: 305 is stored as 5, 0, 3 and
    // written as "offset=305". The loop runs at least once, so 0 gives "offset=0".
    do {
        digits[n++] = (char)('0' + offset % 10);
        offset /= 10;
    } while (offset);
    size_t at = sizeof prefix - 1;
    for (size_t i = 0; i < at; ++i)
        out[i] = prefix[i];
    while (n)
        out[at++] = digits[--n];
    out[at] = 0;
}

/* Raises with the current error (taken) as cause; `kind` is used when the
 * caller asks for the cause's kind and there is no cause. */
bool raiseWithCurrent(xerrkind kind, bool kindFromCause, int32_t code, cstr operation, cstr message)
{
    // Taking the error makes it this function's to free, which happens only after raiseCause has
    // used it.
    xerror *cause = tuzTakeError();
    if (kindFromCause && cause)
        kind = tuzErrorKind(cause);
    raiseCause(kind, code, operation, message, kNoOffset, cause);
    tuzErrorFree(cause);
    return false;
}

}  // namespace

// Always returns false, so a failing function can return the call directly. The cause is borrowed
// and stays the caller's to free.
bool raiseCause(xerrkind kind, int32_t code, cstr operation, cstr message, uint64_t offset,
                const xerror *cause)
{
    char data[32];
    data[0] = 0;
    if (offset != kNoOffset)
        formatOffset(data, offset);
    xerrordesc desc{kind, code, 0, TUZ_TLS_DOMAIN, operation, message, data[0] ? data : nullptr, cause};
    // If the new error cannot be built, the cause becomes the current error, unless one is already
    // set, so the failure is not left without any error.
    if (xerror *e = tuzErrorBuild(&desc))
        tuzErrorPublish(e);
    else if (cause && !tuzGetError())
        tuzSetError(cause);
    return false;
}

bool raise(xerrkind kind, int32_t code, cstr operation, cstr message, uint64_t offset)
{
    // A current error is not attached as cause; the reporters that want that go through
    // raiseWithCurrent.
    return raiseCause(kind, code, operation, message, offset, nullptr);
}

bool argumentError(cstr operation, cstr message)
{
    return raise(XERR_ARGUMENT, XTLS_ERROR_ARGUMENT, operation, message);
}

bool parseError(int32_t code, cstr operation, cstr message, uint64_t offset)
{
    return raise(XERR_PROTOCOL, code, operation, message, offset);
}

xtlsitemresult parseItemError(int32_t code, cstr operation, cstr message, uint64_t offset)
{
    // The false result is dropped because item parsers report failure through their own result
    // value.
    parseError(code, operation, message, offset);
    return XTLS_ITEM_ERROR;
}

bool policyError(cstr message)
{
    return raise(XERR_VALUE, XTLS_ERROR_NEGOTIATION, "validate-tls-policy", message);
}

bool policyContractError(xerrkind kind, cstr message)
{
    // An argument kind gets the argument code; any other, such as XERR_VALUE, gets the negotiation
    // code.
    int32_t code = kind == XERR_ARGUMENT ? XTLS_ERROR_ARGUMENT : XTLS_ERROR_NEGOTIATION;
    return raise(kind, code, "validate-tls-policy", message);
}

bool selectionError(xerrkind kind, cstr operation, cstr message)
{
    return raise(kind, XTLS_ERROR_NEGOTIATION, operation, message);
}

bool encodingError(int32_t code, cstr operation, cstr message)
{
    return raise(XERR_VALUE, code, operation, message);
}

bool keyExchangeError(xerrkind kind, cstr operation, cstr message)
{
    return raise(kind, XTLS_ERROR_KEY_EXCHANGE, operation, message);
}

bool extensionError(cstr operation, cstr message, uint64_t offset)
{
    return raise(XERR_PROTOCOL, XTLS_ERROR_EXTENSION, operation, message, offset);
}

bool keyScheduleError(int32_t code, cstr operation, cstr message)
{
    // The kind stays XERR_PROTOCOL even when the cause has a different one.
    return raiseWithCurrent(XERR_PROTOCOL, false, code, operation, message);
}

bool verifyError(cstr operation, cstr message)
{
    // Takes the kind of the current error, so a cause of kind XERR_RANGE gives a verify error of
    // that kind; XERR_PROTOCOL applies only without a cause.
    return raiseWithCurrent(XERR_PROTOCOL, true, XTLS_ERROR_VERIFY, operation, message);
}

bool handshakeError(cstr operation, cstr message)
{
    // Same rule as verifyError, but with no cause the failure counts as internal.
    return raiseWithCurrent(XERR_INTERNAL, true, XTLS_ERROR_HANDSHAKE, operation, message);
}

bool clientAuthLimitError(cstr message)
{
    return raise(XERR_RANGE, XTLS_ERROR_IDENTITY, "tls-client-auth", message);
}

bool clientAuthError(xerrkind kind, cstr message)
{
    return raise(kind, XTLS_ERROR_IDENTITY, "tls-client-auth", message);
}

bool hashUnavailableError(cstr operation)
{
    return raise(XERR_UNSUPPORTED, XTLS_ERROR_KEY_DERIVATION, operation,
                 "TLS hash schedule backend is not enabled");
}

}  // namespace tuz::tls
