/* The raisers every networking module reports through: each builds a
 * "tuz.net" error with the module's code, operation and message, and for
 * operating-system failures the Win32/Winsock number (already translated by
 * the platform layer) with a kind from the socket or name-resolution table. */
#include "core/error_internal.h"
#include "net/net_internal.h"
#include "platform/syserr.h"

static_assert(XNET_ERROR_PROXY_UNSUPPORTED == 78, "stable error codes");

namespace {

constexpr cstr kDomain = "tuz.net";

void publish(xerrkind kind, int32_t code, cstr operation, cstr message, uint32_t system,
             cstr data)
{
    tuzRaiseErrorData(kind, kDomain, code, (int32_t)system, operation, message, data);
}

/* XERR_NONE when the socket table has no row for the number. */
xerrkind socketRow(uint32_t system)
{
    switch (system) {
    case 8: case 10055: return XERR_MEMORY;
    case 10013: return XERR_PERMISSION;
    case 10022: case 10041: case 10047: return XERR_ARGUMENT;
    case 10035: case 10036: case 10037: return XERR_AGAIN;
    case 10043: case 10045: return XERR_UNSUPPORTED;
    case 10048: return XERR_EXISTS;
    case 10060: return XERR_TIMEOUT;
    default: return XERR_NONE;
    }
}

xerrkind win32Kind(uint32_t system)
{
    xerrkind kind = socketRow(system);
    return kind != XERR_NONE ? kind : tuzErrKindFromWin32(system);
}

}  // namespace

namespace tuz::net {

void raiseSystemFailure(xerrkind kind, int32_t code, cstr operation, cstr message, const tuzsyserr &err)
{
    publish(kind == XERR_NONE ? win32Kind(err.Code) : kind, code, operation, message, err.Code, err.Data);
}

}  // namespace tuz::net

extern "C" {

void tuzNetRaise(xerrkind kind, int32_t code, cstr operation, cstr message)
{
    publish(kind, code, operation, message, 0, nullptr);
}

void tuzNetRaiseSystem(xerrkind kind, int32_t code, cstr operation, cstr message, uint32_t system)
{
    publish(kind, code, operation, message, system, nullptr);
}

void tuzNetRaiseWin32(int32_t code, cstr operation, cstr message, uint32_t system)
{
    publish(win32Kind(system), code, operation, message, system, nullptr);
}

xerrkind tuzNetSocketErrorKind(uint32_t system)
{
    xerrkind kind = socketRow(system);
    return kind != XERR_NONE ? kind : XERR_IO;
}

xerrkind tuzNetDnsErrorKind(uint32_t system)
{
    switch (system) {
    case 11001: case 11004: return XERR_NOT_FOUND;
    case 11002: return XERR_AGAIN;
    case 8: return XERR_MEMORY;
    case 10022: case 10044: case 10047: return XERR_UNSUPPORTED;
    default: return XERR_IO;
    }
}

}  // extern "C"
