/* The Messages dialect of ANTHROPIC. */
#include "assemble_internal.h"
#include "dialect_internal.h"
#include "pova_internal.h"

namespace pova {

namespace {

char *messagesBuild(const DialectClient &, const pova_request *, pova_error *err)
{
    povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "provider has no wire dialect in this build");
    return nullptr;
}

bool messagesStreamEvent(Assembly &call, const SseEvent &) { return fail(call, POVA_ERROR_PROTOCOL, "unsupported"); }
bool messagesParseResponse(Assembly &call, const char *, size_t) { return fail(call, POVA_ERROR_PROTOCOL, "unsupported"); }
void messagesParseError(Assembly &, const char *, size_t) {}

const pova_dialect kMessagesDialect = {
    .name = "anthropic",
    .path = "/v1/messages",
    .headers = bearerHeaders,
    .build = messagesBuild,
    .build_prefix = nullptr,
    .stream_event = messagesStreamEvent,
    .parse_response = messagesParseResponse,
    .parse_error = messagesParseError,
    .retryable_error = nullptr,
};

}  // namespace

const pova_dialect &messagesDialect() { return kMessagesDialect; }

}  // namespace pova
