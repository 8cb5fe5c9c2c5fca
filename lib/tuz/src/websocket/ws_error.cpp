/* The WebSocket error reporter: one place that builds every failure of the
 * module, so domains, codes and the "offset=N" data stay uniform. */
#include "core/error_internal.h"
#include "websocket/websocket_internal.h"

namespace tuz::ws {

bool raise(xerrkind kind, cstr domain, int32_t code, cstr operation, cstr message, uint64_t offset)
{
    tuzRaiseAt(kind, domain, code, operation, message, offset, false);
    return false;
}

bool raiseWrap(xerrkind kind, cstr domain, int32_t code, cstr operation, cstr message)
{
    tuzRaiseWrapCurrent(kind, domain, code, operation, message);
    return false;
}

}  // namespace tuz::ws
