// The error record: names, the cause each code derives (and the transport
// cause that survives), fixed-capacity texts, and the retry classification.
#include <pova/pova.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The record is filled with 0x5A before it is initialized, so a field that povaErrorInit forgets
// shows up as garbage. Plain stack memory might happen to be zero and hide it.
pova_error fresh()
{
    pova_error e;
    std::memset(&e, 0x5A, sizeof e);
    povaErrorInit(&e);
    return e;
}

}  // namespace

TEST(PovaError, InitZeroesAndStampsTheCause)
{
    pova_error e = fresh();
    EXPECT_EQ(e.eCode, POVA_ERROR_NONE);
    EXPECT_EQ(e.sMessage[0], '\0');
    EXPECT_EQ(e.tDiagnostics.uRequestBytes, 0u);
    // Size and Version form the stamp by which povaErrorSet later recognizes a cause it may keep,
    // so they must be set even on an empty record.
    EXPECT_EQ(e.tCause.Size, sizeof(pova_error_cause));
    EXPECT_EQ(e.tCause.Version, 1u);
    EXPECT_EQ(e.tCause.eDomain, POVA_ERROR_DOMAIN_NONE);
    // These three calls have no expectation attached; the test passes if they return without
    // touching the null record.
    povaErrorInit(nullptr);
    povaErrorSet(nullptr, POVA_ERROR_HOOK, "x");
    povaErrorSetCause(nullptr, POVA_ERROR_DOMAIN_API, POVA_ERROR_STAGE_NONE, 0, 0, 0, "", "");
}

TEST(PovaError, Names)
{
    // The position in each table is the numeric value of the enumerator. Inserting a value in the
    // middle of an enum therefore breaks the names after it, and an added one needs a larger loop
    // bound as well.
    const char *codes[] = {"none",     "invalid_argument", "out_of_memory",  "network", "timeout", "cancelled",
                           "auth",     "rate_limit",       "model_not_found", "upstream", "protocol", "parse",
                           "limit",    "hook",             "incomplete_response", "output_limit"};
    for (int i = 0; i < 16; i++)
        EXPECT_STREQ(povaErrorCodeName(static_cast<pova_error_code>(i)), codes[i]);
    const char *stages[] = {"none", "validate", "build_request", "resolve", "connect", "proxy", "tls", "write",
                            "read", "http",     "parse",         "provider", "hook",   "limit", "wait"};
    for (int i = 0; i < 15; i++)
        EXPECT_STREQ(povaErrorStageName(static_cast<pova_error_stage>(i)), stages[i]);
    const char *finishes[] = {"stop", "length", "tool_calls", "content_filter", "refusal", "other"};
    for (int i = 0; i < 6; i++)
        EXPECT_STREQ(povaFinishReasonName(static_cast<pova_finish>(i)), finishes[i]);
    EXPECT_STREQ(povaErrorDomainName(POVA_ERROR_DOMAIN_TRANSPORT), "pova.transport");
    EXPECT_STREQ(povaErrorDomainName(POVA_ERROR_DOMAIN_RESOURCE), "pova.resource");
    // The value 8 is out of range for domains and finishes but valid for codes and stages, hence
    // its two special answers. Then 16 is the first value past the codes, and -1 checks that a
    // negative number isn't used as an index.
    for (int bad : {-1, 8, 16, 99, 1 << 30}) {
        EXPECT_STREQ(povaErrorCodeName(static_cast<pova_error_code>(bad)), bad == 8 ? "model_not_found" : "unknown");
        EXPECT_STREQ(povaErrorDomainName(static_cast<pova_error_domain>(bad)), "unknown");
        EXPECT_STREQ(povaErrorStageName(static_cast<pova_error_stage>(bad)), bad == 8 ? "read" : "unknown");
        EXPECT_STREQ(povaFinishReasonName(static_cast<pova_finish>(bad)), "unknown");
    }
}

TEST(PovaError, SetDerivesTheCauseByCode)
{
    // Each row gives a code and the cause that povaErrorSet must derive from it. The last row, 42,
    // is no known code: it is stored as given, but its cause stays as empty as the one for no
    // error.
    struct Row {
        pova_error_code code;
        pova_error_domain domain;
        pova_error_stage stage;
        const char *operation;
    } rows[] = {
        {POVA_ERROR_INVALID_ARGUMENT, POVA_ERROR_DOMAIN_API, POVA_ERROR_STAGE_VALIDATE, "validate"},
        {POVA_ERROR_OUT_OF_MEMORY, POVA_ERROR_DOMAIN_MEMORY, POVA_ERROR_STAGE_NONE, "allocate"},
        {POVA_ERROR_NETWORK, POVA_ERROR_DOMAIN_TRANSPORT, POVA_ERROR_STAGE_CONNECT, "transport"},
        {POVA_ERROR_TIMEOUT, POVA_ERROR_DOMAIN_TRANSPORT, POVA_ERROR_STAGE_WAIT, "wait"},
        {POVA_ERROR_CANCELLED, POVA_ERROR_DOMAIN_TRANSPORT, POVA_ERROR_STAGE_WAIT, "wait"},
        {POVA_ERROR_AUTH, POVA_ERROR_DOMAIN_PROVIDER, POVA_ERROR_STAGE_PROVIDER, "provider-response"},
        {POVA_ERROR_RATE_LIMIT, POVA_ERROR_DOMAIN_PROVIDER, POVA_ERROR_STAGE_PROVIDER, "provider-response"},
        {POVA_ERROR_MODEL_NOT_FOUND, POVA_ERROR_DOMAIN_PROVIDER, POVA_ERROR_STAGE_PROVIDER, "provider-response"},
        {POVA_ERROR_UPSTREAM, POVA_ERROR_DOMAIN_PROVIDER, POVA_ERROR_STAGE_PROVIDER, "provider-response"},
        {POVA_ERROR_PROTOCOL, POVA_ERROR_DOMAIN_PARSER, POVA_ERROR_STAGE_PARSE, "parse-response"},
        {POVA_ERROR_PARSE, POVA_ERROR_DOMAIN_PARSER, POVA_ERROR_STAGE_PARSE, "parse-response"},
        {POVA_ERROR_LIMIT, POVA_ERROR_DOMAIN_RESOURCE, POVA_ERROR_STAGE_LIMIT, "enforce-limit"},
        {POVA_ERROR_HOOK, POVA_ERROR_DOMAIN_HOOK, POVA_ERROR_STAGE_HOOK, "host-hook"},
        {POVA_ERROR_INCOMPLETE_RESPONSE, POVA_ERROR_DOMAIN_PARSER, POVA_ERROR_STAGE_PARSE, "parse-response"},
        {POVA_ERROR_OUTPUT_LIMIT, POVA_ERROR_DOMAIN_PARSER, POVA_ERROR_STAGE_PARSE, "parse-response"},
        {POVA_ERROR_NONE, POVA_ERROR_DOMAIN_NONE, POVA_ERROR_STAGE_NONE, ""},
        {static_cast<pova_error_code>(42), POVA_ERROR_DOMAIN_NONE, POVA_ERROR_STAGE_NONE, ""},
    };
    for (const Row &r : rows) {
        pova_error e = fresh();
        // Every field starts with a leftover value, so anything not overwritten is noticed. The
        // domain is deliberately not transport, because the timeout, network and cancelled rows
        // would otherwise keep the old cause.
        povaErrorSetCause(&e, POVA_ERROR_DOMAIN_HOOK, POVA_ERROR_STAGE_TLS, 7, 8, 9, "old", "old");
        povaErrorSet(&e, r.code, "what happened");
        // The name of the code is added to each failure below, since all rows share the same
        // expectations.
        SCOPED_TRACE(povaErrorCodeName(r.code));
        EXPECT_EQ(e.eCode, r.code);
        EXPECT_STREQ(e.sMessage, "what happened");
        EXPECT_EQ(e.tCause.eDomain, r.domain);
        EXPECT_EQ(e.tCause.eStage, r.stage);
        EXPECT_STREQ(e.tCause.sOperation, r.operation);
        EXPECT_STREQ(e.tCause.sMessage, "what happened");
        // The old numbers 7, 8 and 9 must be gone; left in place they would attach a system error
        // to a cause it doesn't belong to.
        EXPECT_EQ(e.tCause.iRuntimeKind, 0);
        EXPECT_EQ(e.tCause.iRuntimeCode, 0);
        EXPECT_EQ(e.tCause.iSystemCode, 0);
        EXPECT_EQ(e.tCause.Size, sizeof(pova_error_cause));
    }
}

TEST(PovaError, TransportCauseSurvivesTransportCodesOnly)
{
    pova_error e = fresh();
    povaErrorSetCause(&e, POVA_ERROR_DOMAIN_TRANSPORT, POVA_ERROR_STAGE_READ, 3, 10054, 104, "read", "reset");
    // The three codes are set one after another on the same record, so the cause must survive
    // repeated calls. The low-level reason, a reset while reading, thus outlives the more general
    // error reported above it.
    for (pova_error_code code : {POVA_ERROR_TIMEOUT, POVA_ERROR_NETWORK, POVA_ERROR_CANCELLED}) {
        povaErrorSet(&e, code, "later");
        EXPECT_EQ(e.tCause.eStage, POVA_ERROR_STAGE_READ) << povaErrorCodeName(code);
        EXPECT_EQ(e.tCause.iRuntimeCode, 10054);
        EXPECT_STREQ(e.tCause.sMessage, "reset");
    }
    // A parse error isn't a transport code, so the same call now replaces the cause.
    povaErrorSet(&e, POVA_ERROR_PARSE, "bad json");
    EXPECT_EQ(e.tCause.eDomain, POVA_ERROR_DOMAIN_PARSER);
    EXPECT_EQ(e.tCause.eStage, POVA_ERROR_STAGE_PARSE);

    // A cause whose stamp is broken is not trusted.
    pova_error s = fresh();
    povaErrorSetCause(&s, POVA_ERROR_DOMAIN_TRANSPORT, POVA_ERROR_STAGE_READ, 0, 0, 0, "read", "x");
    // Just the version is changed. The stage then becomes wait, the derived value for a timeout,
    // instead of the stored read, and the stamp is restored to 1.
    s.tCause.Version = 2;
    povaErrorSet(&s, POVA_ERROR_TIMEOUT, "t");
    EXPECT_EQ(s.tCause.eStage, POVA_ERROR_STAGE_WAIT);
    EXPECT_EQ(s.tCause.Version, 1u);
}

TEST(PovaError, TextsAreCutToCapacity)
{
    pova_error e = fresh();
    // The text is longer than both message fields, so each must be cut to its own size with one
    // byte kept for the terminating zero.
    std::string longText(5000, 'm');
    povaErrorSet(&e, POVA_ERROR_UPSTREAM, longText.c_str());
    EXPECT_EQ(std::strlen(e.sMessage), sizeof e.sMessage - 1);
    EXPECT_EQ(std::strlen(e.tCause.sMessage), sizeof e.tCause.sMessage - 1);
    povaErrorSetCause(&e, POVA_ERROR_DOMAIN_API, POVA_ERROR_STAGE_NONE, 0, 0, 0, longText.c_str(), nullptr);
    // The operation field holds 47 characters and a terminator. The number is written out, so a
    // change of that capacity fails here.
    EXPECT_EQ(std::strlen(e.tCause.sOperation), 47u);
    EXPECT_STREQ(e.tCause.sMessage, "");
    // A null text clears the old message rather than leaving it beside the new code.
    povaErrorSet(&e, POVA_ERROR_HOOK, nullptr);
    EXPECT_STREQ(e.sMessage, "");
    // The record's own text as the message.
    std::strcpy(e.sMessage, "from itself");
    // Source and destination are the same buffer, so clearing the message before copying it would
    // lose the text. The cause gets its copy as well.
    povaErrorSet(&e, POVA_ERROR_LIMIT, e.sMessage);
    EXPECT_STREQ(e.sMessage, "from itself");
    EXPECT_STREQ(e.tCause.sMessage, "from itself");
}

TEST(PovaError, RetryClassification)
{
    // The defaults let a row name just what matters to it. Designated initializers must follow the
    // order of these members, so moving one breaks the rows that use it.
    struct Case {
        const char *label;
        pova_error_code code;
        bool retry;
        // A status such as 503, 502, 429 or 408 is retried, and 408 even with the auth code. The
        // 501 and 401 rows are not, and code none is refused despite its 503.
        int32_t http = 0;
        // Bytes sent matter when no answer came: after 512 bytes the provider may already have
        // acted, so a network error is retried only with an idempotency key. The 503 row with 900
        // bytes is retried without one, because there the provider did answer.
        uint64_t written = 0;
        bool idempotencyKey = false;
        // Once model data has reached the caller, a retry would deliver it twice, so even a 503 is
        // final.
        bool delivered = false;
        // The match is on the complete code: 1313 blocks the retry of a 503, while 13130 doesn't.
        const char *providerCode = "";
        // This separates two kinds of timeout: a plain one may be tried again if nothing was
        // written, but deadline_exceeded means that no time is left for another attempt.
        const char *transportError = "";
        // A resource cause at the read or write stage rules out a retry whatever the code or
        // status. At the limit stage it has no such effect, and the 502 in that row decides.
        pova_error_domain causeDomain = POVA_ERROR_DOMAIN_NONE;
        pova_error_stage causeStage = POVA_ERROR_STAGE_NONE;
    } cases[] = {
        {.label = "network, nothing written", .code = POVA_ERROR_NETWORK, .retry = true},
        {.label = "network, 512 bytes written, no key", .code = POVA_ERROR_NETWORK, .retry = false, .written = 512},
        {.label = "network, 512 bytes written, Idempotency-Key", .code = POVA_ERROR_NETWORK, .retry = true,
         .written = 512, .idempotencyKey = true},
        {.label = "upstream 503", .code = POVA_ERROR_UPSTREAM, .retry = true, .http = 503, .written = 900},
        {.label = "upstream 501", .code = POVA_ERROR_UPSTREAM, .retry = false, .http = 501},
        {.label = "upstream 503 with provider code 1313", .code = POVA_ERROR_UPSTREAM, .retry = false,
         .http = 503, .providerCode = "1313"},
        {.label = "provider code 13130 is another code", .code = POVA_ERROR_UPSTREAM, .retry = true,
         .http = 503, .providerCode = "13130"},
        {.label = "429 as upstream", .code = POVA_ERROR_UPSTREAM, .retry = true, .http = 429},
        {.label = "rate limit without status", .code = POVA_ERROR_RATE_LIMIT, .retry = true, .written = 100},
        {.label = "408 auth code still retried by status", .code = POVA_ERROR_AUTH, .retry = true, .http = 408},
        {.label = "auth 401", .code = POVA_ERROR_AUTH, .retry = false, .http = 401},
        {.label = "model data delivered, 503", .code = POVA_ERROR_UPSTREAM, .retry = false,
         .http = 503, .delivered = true},
        {.label = "timeout deadline_exceeded", .code = POVA_ERROR_TIMEOUT, .retry = false,
         .transportError = "deadline_exceeded"},
        {.label = "timeout, nothing written", .code = POVA_ERROR_TIMEOUT, .retry = true, .transportError = "timeout"},
        {.label = "timeout after bytes, no key", .code = POVA_ERROR_TIMEOUT, .retry = false,
         .written = 10, .transportError = "timeout"},
        {.label = "resource cap on read", .code = POVA_ERROR_LIMIT, .retry = false,
         .http = 503, .causeDomain = POVA_ERROR_DOMAIN_RESOURCE, .causeStage = POVA_ERROR_STAGE_READ},
        {.label = "resource cap on write", .code = POVA_ERROR_NETWORK, .retry = false,
         .causeDomain = POVA_ERROR_DOMAIN_RESOURCE, .causeStage = POVA_ERROR_STAGE_WRITE},
        {.label = "resource limit stage passes to status", .code = POVA_ERROR_LIMIT, .retry = true,
         .http = 502, .causeDomain = POVA_ERROR_DOMAIN_RESOURCE, .causeStage = POVA_ERROR_STAGE_LIMIT},
        {.label = "code none with 503", .code = POVA_ERROR_NONE, .retry = false, .http = 503},
        {.label = "parse error", .code = POVA_ERROR_PARSE, .retry = false, .http = 200},
    };
    for (const Case &c : cases) {
        // The fields are assigned directly because povaErrorSet would derive a cause of its own,
        // and several rows need a combination that it wouldn't produce.
        pova_error e = fresh();
        e.eCode = c.code;
        e.iHttpStatus = c.http;
        e.tDiagnostics.uRequestBytes = c.written;
        e.tDiagnostics.bIdempotencyKeyPresent = c.idempotencyKey;
        e.tDiagnostics.bModelDataDelivered = c.delivered;
        std::strcpy(e.sProviderCode, c.providerCode);
        std::strcpy(e.tDiagnostics.sTransportError, c.transportError);
        e.tCause.eDomain = c.causeDomain;
        e.tCause.eStage = c.causeStage;
        EXPECT_EQ(povaErrorRetryable(&e), c.retry) << c.label;
    }
    // A null record counts as not retryable, so a caller without an error never loops.
    EXPECT_FALSE(povaErrorRetryable(nullptr));
    // Unterminated fixed texts are read within their capacity only.
    pova_error raw = fresh();
    raw.eCode = POVA_ERROR_TIMEOUT;
    // Both texts are filled to the last byte, with no terminating zero. They equal neither 1313
    // nor deadline_exceeded, so the answer is that of a plain timeout with nothing written: retry.
    std::memset(raw.sProviderCode, '1', sizeof raw.sProviderCode);
    std::memset(raw.tDiagnostics.sTransportError, 'd', sizeof raw.tDiagnostics.sTransportError);
    EXPECT_TRUE(povaErrorRetryable(&raw));
}
