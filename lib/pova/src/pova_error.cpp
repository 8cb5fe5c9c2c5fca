/* The error record of the model client: stable names of codes, domains,
 * stages and finish reasons, the cause each code implies, and the retry
 * classification. Causes are built from fixed tags and the library's own
 * message only, so nothing of a request or a credential reaches them. */
#include "pova_internal.h"

namespace pova {

namespace {

// Fills error records and judges whether a failed attempt may be repeated. povaErrorInit comes
// first, as it stamps the size and version that povaErrorSet checks before it keeps a transport
// cause. povaErrorSet stores the code and message, then derives the cause from the code unless the
// transport already left one. povaErrorRetryable weighs the code, cause, HTTP status and
// diagnostics together. The name functions index tables by enum value, so the order of each table
// has to follow its enum.
constexpr const char *kUnknown = "unknown";

constexpr const char *kCodeNames[] = {
    "none",     "invalid_argument", "out_of_memory", "network", "timeout", "cancelled",
    "auth",     "rate_limit",       "model_not_found", "upstream", "protocol", "parse",
    "limit",    "hook",             "incomplete_response", "output_limit",
};

constexpr const char *kDomainNames[] = {
    "none", "pova.api", "pova.memory", "pova.transport", "pova.provider", "pova.parser", "pova.hook", "pova.resource",
};

constexpr const char *kStageNames[] = {
    "none", "validate", "build_request", "resolve", "connect", "proxy", "tls", "write",
    "read", "http",     "parse",         "provider", "hook",   "limit", "wait",
};

constexpr const char *kFinishNames[] = {"stop", "length", "tool_calls", "content_filter", "refusal", "other"};

template <size_t N> const char *nameOf(const char *const (&names)[N], int value)
{
    // The sign is tested before the cast; a value outside the table gives "unknown" instead of a
    // read past its end.
    return value >= 0 && static_cast<size_t>(value) < N ? names[value] : kUnknown;
}

/* Copies text into a fixed field, cut to its capacity - 1; the two may
 * overlap (a message set from the record's own text). */
template <size_t N> void setField(char (&field)[N], const char *text)
{
    // Looks at no more than N - 1 bytes, so a field of 8 keeps at most 7 and its terminator.
    size_t n = text ? strnlen(text, N - 1) : 0;
    memmove(field, text ? text : "", n);
    field[n] = '\0';
}

// The part of a cause that follows from the code alone; the message is added by povaErrorSet.
struct CauseRow {
    pova_error_domain Domain;
    pova_error_stage Stage;
    const char *Operation;
};

CauseRow causeFor(pova_error_code code)
{
    switch (code) {
    case POVA_ERROR_INVALID_ARGUMENT:
        return {POVA_ERROR_DOMAIN_API, POVA_ERROR_STAGE_VALIDATE, "validate"};
    case POVA_ERROR_OUT_OF_MEMORY:
        return {POVA_ERROR_DOMAIN_MEMORY, POVA_ERROR_STAGE_NONE, "allocate"};
    case POVA_ERROR_NETWORK:
        return {POVA_ERROR_DOMAIN_TRANSPORT, POVA_ERROR_STAGE_CONNECT, "transport"};
    case POVA_ERROR_TIMEOUT:
    case POVA_ERROR_CANCELLED:
        return {POVA_ERROR_DOMAIN_TRANSPORT, POVA_ERROR_STAGE_WAIT, "wait"};
    case POVA_ERROR_AUTH:
    case POVA_ERROR_RATE_LIMIT:
    case POVA_ERROR_MODEL_NOT_FOUND:
    case POVA_ERROR_UPSTREAM:
        return {POVA_ERROR_DOMAIN_PROVIDER, POVA_ERROR_STAGE_PROVIDER, "provider-response"};
    case POVA_ERROR_PROTOCOL:
    case POVA_ERROR_PARSE:
    case POVA_ERROR_INCOMPLETE_RESPONSE:
    case POVA_ERROR_OUTPUT_LIMIT:
        return {POVA_ERROR_DOMAIN_PARSER, POVA_ERROR_STAGE_PARSE, "parse-response"};
    case POVA_ERROR_LIMIT:
        return {POVA_ERROR_DOMAIN_RESOURCE, POVA_ERROR_STAGE_LIMIT, "enforce-limit"};
    case POVA_ERROR_HOOK:
        return {POVA_ERROR_DOMAIN_HOOK, POVA_ERROR_STAGE_HOOK, "host-hook"};
    // The none code and values outside the enum get an empty cause.
    default:
        return {POVA_ERROR_DOMAIN_NONE, POVA_ERROR_STAGE_NONE, ""};
    }
}

bool causeValid(const pova_error_cause &c)
{
    // A zero-filled record fails this check, because its Size is 0.
    return c.Size == sizeof(pova_error_cause) && c.Version == POVA_ERROR_CAUSE_VERSION;
}

/* No request byte went out, or the request says a replay is harmless. */
bool replaySafe(const pova_diagnostics &d) { return d.uRequestBytes == 0 || d.bIdempotencyKeyPresent; }

bool retryStatus(int32_t status)
{
    // Status 0, which povaErrorInit leaves, is not listed, so an attempt without an HTTP reply is
    // judged by its code instead.
    switch (status) {
    case 408:
    case 409:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
        return true;
    default:
        return false;
    }
}

}  // namespace

}  // namespace pova

using namespace pova;

extern "C" {

void povaErrorInit(pova_error *err)
{
    if (!err)
        return;
    memset(err, 0, sizeof *err);
    err->tCause.Size = sizeof(pova_error_cause);
    err->tCause.Version = POVA_ERROR_CAUSE_VERSION;
}

const char *povaErrorCodeName(pova_error_code code) { return nameOf(kCodeNames, code); }

const char *povaErrorDomainName(pova_error_domain domain) { return nameOf(kDomainNames, domain); }

const char *povaErrorStageName(pova_error_stage stage) { return nameOf(kStageNames, stage); }

const char *povaFinishReasonName(pova_finish finish) { return nameOf(kFinishNames, finish); }

void povaErrorSetCause(pova_error *err, pova_error_domain domain, pova_error_stage stage, int32_t runtimeKind,
                       int32_t runtimeCode, int32_t systemCode, const char *operation, const char *message)
{
    if (!err)
        return;
    pova_error_cause &c = err->tCause;
    // Stamped again here, so the cause is valid even if the record was never initialised.
    c.Size = sizeof(pova_error_cause);
    c.Version = POVA_ERROR_CAUSE_VERSION;
    c.eDomain = domain;
    c.eStage = stage;
    c.iRuntimeKind = runtimeKind;
    c.iRuntimeCode = runtimeCode;
    c.iSystemCode = systemCode;
    setField(c.sOperation, operation);
    setField(c.sMessage, message);
}

void povaErrorSet(pova_error *err, pova_error_code code, const char *message)
{
    if (!err)
        return;
    err->eCode = code;
    setField(err->sMessage, message);
    // The transport records a more precise cause before it reports these.
    bool transportWait = code == POVA_ERROR_NETWORK || code == POVA_ERROR_TIMEOUT || code == POVA_ERROR_CANCELLED;
    // A NETWORK error whose cause names the TLS stage keeps that stage, where causeFor would say
    // CONNECT. The blank cause left by povaErrorInit has another domain and is replaced.
    if (transportWait && causeValid(err->tCause) && err->tCause.eDomain == POVA_ERROR_DOMAIN_TRANSPORT)
        return;
    CauseRow row = causeFor(code);
    // Runtime and system codes are set to zero, since an error code alone implies none.
    povaErrorSetCause(err, row.Domain, row.Stage, 0, 0, 0, row.Operation, err->sMessage);
}

bool povaErrorRetryable(const pova_error *err)
{
    // Once model data has reached the caller, another attempt would deliver it again from the
    // start.
    if (!err || err->eCode == POVA_ERROR_NONE || err->tDiagnostics.bModelDataDelivered)
        return false;
    const pova_error_cause &c = err->tCause;
    bool ioCap = c.eStage == POVA_ERROR_STAGE_WRITE || c.eStage == POVA_ERROR_STAGE_READ;
    // A byte cap hit while writing or reading ends the matter whatever the status says. Limit
    // errors with the cause from causeFor carry the LIMIT stage and go on to the tests below.
    if (c.eDomain == POVA_ERROR_DOMAIN_RESOURCE && ioCap)
        return false;
    // This provider code forbids a retry even with status 429, so it has to be tested before the
    // status.
    if (strncmp(err->sProviderCode, "1313", sizeof err->sProviderCode) == 0)
        return false;
    // These need no replay check: a listed status or a rate limit is enough, even without an
    // idempotency key.
    if (retryStatus(err->iHttpStatus) || err->eCode == POVA_ERROR_RATE_LIMIT)
        return true;
    const pova_diagnostics &d = err->tDiagnostics;
    // Without a reply it is unknown whether the provider acted. A failure with 0 bytes sent may be
    // repeated; after 500 bytes, only with an idempotency key.
    if (err->eCode == POVA_ERROR_NETWORK)
        return replaySafe(d);
    // When the request deadline itself has passed, no time is left for another attempt; other
    // timeouts follow the replay rule.
    if (err->eCode == POVA_ERROR_TIMEOUT)
        return replaySafe(d) && strncmp(d.sTransportError, "deadline_exceeded", sizeof d.sTransportError) != 0;
    // Not final for the completion loop, which asks the dialect's own rule next.
    return false;
}

}  // extern "C"
