/* The Responses dialect of OPENAI_RESPONSES. */
#include "assemble_internal.h"
#include "dialect_internal.h"
#include "pova_internal.h"

namespace pova {

namespace {

char *responsesBuild(const DialectClient &, const pova_request *, pova_error *err)
{
    povaErrorSet(err, POVA_ERROR_INVALID_ARGUMENT, "provider has no wire dialect in this build");
    return nullptr;
}

bool responsesStreamEvent(Assembly &call, const SseEvent &) { return fail(call, POVA_ERROR_PROTOCOL, "unsupported"); }
bool responsesParseResponse(Assembly &call, const char *, size_t) { return fail(call, POVA_ERROR_PROTOCOL, "unsupported"); }
void responsesParseError(Assembly &, const char *, size_t) {}

const pova_dialect kResponsesDialect = {
    .name = "responses",
    .path = "/responses",
    .headers = bearerHeaders,
    .build = responsesBuild,
    .build_prefix = nullptr,
    .stream_event = responsesStreamEvent,
    .parse_response = responsesParseResponse,
    .parse_error = responsesParseError,
    .retryable_error = nullptr,
};

}  // namespace

const pova_dialect &responsesDialect() { return kResponsesDialect; }

}  // namespace pova
