/* pova: the model client offered to hosted applications. This header holds
 * the records every part of the client, the session library and the agent
 * runtime exchange: content parts, messages, tool calls, tool definitions,
 * requests, the compatibility history, responses, errors with their causes
 * and diagnostics, model profiles, and the microsecond time helpers.
 *
 * Records are plain structs the caller owns. Setters are failure-atomic: a
 * false return leaves the target exactly as it was. Text that can reach a
 * provider is checked as strict UTF-8 (raw JSON as JSON) before it is stored.
 * Memory the library hands out is allocated with tuzMalloc; release it with
 * the Unit/Destroy function named beside its declaration, or with povaFree.
 * Credentials never enter these records. */
#ifndef POVA_POVA_H
#define POVA_POVA_H

#include <tuz/core.h>
#include <tuz/cancel.h>
#include <tuz/time.h>
#include <tuz/wait.h>
#include <tuz/future.h>
#include <tuz/net.h>
#include <tuz/x509.h>

/* C++ sees every enumeration with a fixed int base, the size C gives it,
 * so a value outside the list that a C caller stores stays a plain number
 * there instead of undefined behaviour. */
#ifdef __cplusplus
#define POVA_ENUM_BASE : int
#else
#define POVA_ENUM_BASE
#endif

TUZ_BEGIN_DECLS

/* ---- Conversation records ------------------------------------------------ */

typedef enum pova_role POVA_ENUM_BASE {
    POVA_ROLE_SYSTEM = 0,
    POVA_ROLE_USER = 1,
    POVA_ROLE_ASSISTANT = 2,
    POVA_ROLE_TOOL = 3
} pova_role;

typedef enum pova_part_kind POVA_ENUM_BASE {
    POVA_PART_TEXT = 0,      /* UTF-8 text */
    POVA_PART_REASONING = 1, /* replayed assistant reasoning */
    POVA_PART_IMAGE = 2,     /* bytes or URL */
    POVA_PART_AUDIO = 3,     /* bytes */
    POVA_PART_FILE = 4,      /* document bytes */
    POVA_PART_NATIVE = 5     /* provider-native JSON replayed verbatim */
} pova_part_kind;

typedef enum pova_tool_choice POVA_ENUM_BASE {
    POVA_TOOL_CHOICE_AUTO = 0,
    POVA_TOOL_CHOICE_NONE = 1,
    POVA_TOOL_CHOICE_REQUIRED = 2,
    POVA_TOOL_CHOICE_NAMED = 3
} pova_tool_choice;

typedef enum pova_json_mode POVA_ENUM_BASE {
    POVA_JSON_NONE = 0,
    POVA_JSON_OBJECT = 1
} pova_json_mode;

/* The wire dialect family a client speaks. */
typedef enum pova_provider POVA_ENUM_BASE {
    POVA_PROVIDER_OPENAI_COMPAT = 0,
    POVA_PROVIDER_GLM = 1,
    POVA_PROVIDER_OPENAI_RESPONSES = 2,
    POVA_PROVIDER_ANTHROPIC = 3
} pova_provider;

/* A content part; every pointer is owned by the part (povaPartUnit). */
typedef struct pova_part {
    pova_part_kind eKind;
    char *sText;       /* TEXT and REASONING content; NATIVE: the raw JSON */
    char *sNativeType; /* NATIVE: provider block type ("thinking_signature") */
    char *sMediaType;  /* "image/png", "audio/wav", ... */
    char *sSourceUrl;  /* IMAGE by remote URL */
    char *sDetail;     /* image detail hint; no setter writes it */
    uint8_t *pData;    /* IMAGE, AUDIO and FILE bytes */
    size_t iDataSize;
} pova_part;

/* Texts owned by the message that holds the call. */
typedef struct pova_tool_call {
    char *sId;
    char *sName;
    char *sArgumentsJson;
} pova_tool_call;

/* Owned by its holder; released with povaMessageUnit. While iPartCount > 0
 * the parts are authoritative and sContent is NULL. */
typedef struct pova_message {
    pova_role eRole;
    char *sContent;
    char *sReasoningContent;
    char *sToolCallId;
    pova_tool_call *pToolCalls;
    size_t iToolCallCount;
    size_t iToolCallCap;
    pova_part *pParts;
    size_t iPartCount;
    size_t iPartCap;
    char *sNative; /* whole-message provider-native replay blob (raw JSON) */
} pova_message;

/* A tool definition; owned by the request unless borrowed. */
typedef struct pova_tool {
    char *sName;
    char *sDescription;
    char *sParametersJson; /* JSON schema text */
    bool bStrict;
} pova_tool;

/* An extra transport header of a request; both texts borrowed. */
typedef struct pova_header {
    const char *sName;
    const char *sValue;
} pova_header;

/* Per-call hooks of the client (declared with the client). */
typedef struct pova_hooks pova_hooks;

/* A request; released with povaRequestUnit. Borrowed slots (flag true)
 * belong to a lender and are never freed by the request; a NULL flag array
 * means every slot is owned. */
typedef struct pova_request {
    pova_message *pMessages;
    size_t iMessageCount;
    size_t iMessageCap;
    pova_tool *pTools;
    size_t iToolCount;
    size_t iToolCap;
    bool *pbMessageBorrowed;
    bool *pbToolBorrowed;
    char *sModel;           /* empty or NULL: the client's */
    char *sReasoningEffort; /* empty or NULL: the client's */
    char *sNamedTool;       /* the NAMED choice's tool */
    uint32_t uReasoningBudgetTokens;
    uint32_t uMaxOutputTokens; /* 0: the client's */
    double fTemperature;
    bool bHasTemperature;
    double fTopP;
    bool bHasTopP;
    char *sStop;
    bool bParallelToolCalls;
    pova_tool_choice eToolChoice;
    pova_json_mode eJsonMode;
    bool bStream;
    const pova_header *pExtraHeaders; /* borrowed */
    size_t iExtraHeaderCount;
    char *sExtraBodyJson; /* raw JSON object merged shallowly into the body */
    xcancel *pCancel;     /* borrowed; must outlive the call */
    uint64_t uDeadline;   /* absolute povaClockUs; POVA_DEADLINE_NEVER for none */
    int64_t iTimeout;     /* relative milliseconds; -1 for none */
    const pova_hooks *pHooks; /* borrowed; replaces the client's set */
    const void *pStablePrefixOwner;
    uint64_t uStablePrefixStamp;
    size_t iStableMessages;
} pova_request;

/* The compatibility list of deep-copied messages (povaHistoryDestroy). */
typedef struct pova_history {
    pova_message *pMessages;
    size_t iCount;
    size_t iCap;
} pova_history;

/* ---- Responses ------------------------------------------------------------- */

typedef struct pova_usage {
    uint64_t uInputTokens; /* inclusive: cache reads and writes are subsets */
    uint64_t uOutputTokens;
    uint64_t uTotalTokens;
    uint64_t uCachedInputTokens;
    uint64_t uCacheWriteTokens;
    uint64_t uReasoningTokens;
} pova_usage;

typedef enum pova_finish POVA_ENUM_BASE {
    POVA_FINISH_STOP = 0,
    POVA_FINISH_LENGTH = 1,
    POVA_FINISH_TOOL_CALLS = 2,
    POVA_FINISH_CONTENT_FILTER = 3,
    POVA_FINISH_REFUSAL = 4,
    POVA_FINISH_OTHER = 5
} pova_finish;

typedef enum pova_block_kind POVA_ENUM_BASE {
    POVA_BLOCK_TEXT = 0,
    POVA_BLOCK_REASONING = 1,
    POVA_BLOCK_TOOL_CALL = 2
} pova_block_kind;

typedef struct pova_block {
    pova_block_kind eKind;
    char *sText;       /* TEXT and REASONING */
    size_t iToolIndex; /* TOOL_CALL: index into the response's tool calls */
    char *sNative;     /* provider-native replay blob, e.g. a thinking signature */
} pova_block;

/* ---- Errors ------------------------------------------------------------------ */

typedef enum pova_result POVA_ENUM_BASE {
    POVA_RESULT_OK = 0,
    POVA_RESULT_ERROR = -1,
    POVA_RESULT_TIMEOUT = -2,
    POVA_RESULT_CANCELLED = -3
} pova_result;

typedef enum pova_error_code POVA_ENUM_BASE {
    POVA_ERROR_NONE = 0,
    POVA_ERROR_INVALID_ARGUMENT = 1,
    POVA_ERROR_OUT_OF_MEMORY = 2,
    POVA_ERROR_NETWORK = 3,
    POVA_ERROR_TIMEOUT = 4,
    POVA_ERROR_CANCELLED = 5,
    POVA_ERROR_AUTH = 6,
    POVA_ERROR_RATE_LIMIT = 7,
    POVA_ERROR_MODEL_NOT_FOUND = 8,
    POVA_ERROR_UPSTREAM = 9,
    POVA_ERROR_PROTOCOL = 10,
    POVA_ERROR_PARSE = 11,
    POVA_ERROR_LIMIT = 12,
    POVA_ERROR_HOOK = 13,
    POVA_ERROR_INCOMPLETE_RESPONSE = 14,
    POVA_ERROR_OUTPUT_LIMIT = 15
} pova_error_code;

typedef enum pova_error_domain POVA_ENUM_BASE {
    POVA_ERROR_DOMAIN_NONE = 0,
    POVA_ERROR_DOMAIN_API = 1,
    POVA_ERROR_DOMAIN_MEMORY = 2,
    POVA_ERROR_DOMAIN_TRANSPORT = 3,
    POVA_ERROR_DOMAIN_PROVIDER = 4,
    POVA_ERROR_DOMAIN_PARSER = 5,
    POVA_ERROR_DOMAIN_HOOK = 6,
    POVA_ERROR_DOMAIN_RESOURCE = 7
} pova_error_domain;

typedef enum pova_error_stage POVA_ENUM_BASE {
    POVA_ERROR_STAGE_NONE = 0,
    POVA_ERROR_STAGE_VALIDATE = 1,
    POVA_ERROR_STAGE_BUILD_REQUEST = 2,
    POVA_ERROR_STAGE_RESOLVE = 3,
    POVA_ERROR_STAGE_CONNECT = 4,
    POVA_ERROR_STAGE_PROXY = 5,
    POVA_ERROR_STAGE_TLS = 6,
    POVA_ERROR_STAGE_WRITE = 7,
    POVA_ERROR_STAGE_READ = 8,
    POVA_ERROR_STAGE_HTTP = 9,
    POVA_ERROR_STAGE_PARSE = 10,
    POVA_ERROR_STAGE_PROVIDER = 11,
    POVA_ERROR_STAGE_HOOK = 12,
    POVA_ERROR_STAGE_LIMIT = 13,
    POVA_ERROR_STAGE_WAIT = 14
} pova_error_stage;

#define POVA_ERROR_CAUSE_VERSION 1

/* Transport outcomes of iTransportStatus. */
#define POVA_TRANSPORT_OK 0
#define POVA_TRANSPORT_FAILED 1
#define POVA_TRANSPORT_TIMED_OUT 2
#define POVA_TRANSPORT_CANCELLED 3

/* An inline snapshot of where a failure came from. It never holds request
 * headers, bodies, credentials or runtime error data. */
typedef struct pova_error_cause {
    uint32_t Size;    /* sizeof(pova_error_cause) */
    uint32_t Version; /* POVA_ERROR_CAUSE_VERSION */
    pova_error_domain eDomain;
    pova_error_stage eStage;
    int32_t iRuntimeKind; /* of the underlying runtime error; 0: none */
    int32_t iRuntimeCode;
    int32_t iSystemCode;
    char sOperation[48];
    char sMessage[192];
} pova_error_cause;

/* Filled for every finished call. Times are monotonic milliseconds
 * (povaClockUs / 1000), 0 when the moment did not occur. */
typedef struct pova_diagnostics {
    uint32_t uAttemptCount; /* from 1 */
    uint32_t uMaxAttempts;
    uint32_t uRetryAfterMs; /* the provider's hint; 0 when absent */
    bool bRetryable;
    bool bRetryExhausted;
    bool bResponseStarted;    /* an HTTP status arrived */
    bool bModelDataDelivered; /* model output reached the caller */
    bool bReusedConnection;
    bool bContextAttached; /* a deadline or cancel token governed the call */
    bool bToolCallDropped; /* a hook removed a tool call */
    int32_t iTransportStatus; /* POVA_TRANSPORT_ */
    int32_t iSystemError;
    uint64_t uStartedMs;
    uint64_t uConnectedMs;
    uint64_t uRequestSentMs;
    uint64_t uFirstByteMs;
    uint64_t uHeadersMs;
    uint64_t uCompletedMs;
    uint64_t uFirstTokenMs; /* from start to the first model delta */
    uint64_t uConnectDurationMs;
    uint64_t uTimeToFirstByteMs;
    uint64_t uTransferDurationMs;
    uint64_t uTotalDurationMs;
    uint64_t uRequestBytes; /* bytes written */
    uint64_t uResponseBodyBytes;
    uint64_t uContextDeadlineMs;  /* 0 for never */
    uint64_t uEffectiveTimeoutMs; /* 0 when none */
    char sTransportError[32];
    char sTransportPhase[32];
    char sContextStatus[32];
    char sDialect[24];
    bool bIdempotencyKeyPresent;
} pova_diagnostics;

/* The caller-provided error record every operation of the model client
 * clears and fills. Texts are NUL-terminated and cut to capacity - 1. */
typedef struct pova_error {
    pova_error_code eCode;
    int32_t iTransportStatus;
    int32_t iHttpStatus;
    char sMessage[512];
    char sProviderMessage[2048];
    char sProviderCode[64];
    char sProviderType[64];
    char sRequestId[160];
    pova_diagnostics tDiagnostics;
    pova_error_cause tCause;
} pova_error;

typedef struct pova_stats {
    pova_usage tUsage;
    uint64_t uConnectMs;
    uint64_t uFirstByteMs;
    uint64_t uFirstTokenMs;
    uint64_t uTotalMs;
    double fOutputTokensPerSec;
    uint64_t uRequestBytes;
    uint64_t uResponseBytes;
    uint32_t uAttempts;
    bool bReusedConnection;
} pova_stats;

/* A normalized model response (povaResponseDestroy). */
typedef struct pova_response {
    char *sId;
    char *sModel;
    char *sContent;          /* all TEXT blocks joined */
    char *sReasoningContent; /* all REASONING blocks joined; NULL when none */
    char *sRefusal;
    char *sFinishReason; /* the raw provider value */
    pova_finish eFinish;
    char *sRequestId;
    pova_block *pBlocks;
    size_t iBlockCount;
    pova_tool_call *pToolCalls;
    size_t iToolCallCount;
    size_t iToolCallCap;
    pova_usage tUsage;
    uint32_t uHttpStatus;
    pova_diagnostics tDiagnostics;
    pova_stats tStats;
} pova_response;

/* ---- Model profiles ---------------------------------------------------------- */

typedef uint64_t pova_capability_flags;

#define POVA_CAP_TEXT_IN ((pova_capability_flags)1 << 0)
#define POVA_CAP_TOOL_RESULT_IN ((pova_capability_flags)1 << 1)
#define POVA_CAP_TEXT_OUT ((pova_capability_flags)1 << 2)
#define POVA_CAP_JSON_OUT ((pova_capability_flags)1 << 3)
#define POVA_CAP_TOOL_CALL_OUT ((pova_capability_flags)1 << 4)
#define POVA_CAP_REASONING_OUT ((pova_capability_flags)1 << 5)
#define POVA_CAP_STREAM ((pova_capability_flags)1 << 6)
#define POVA_CAP_REASONING_CONTROL ((pova_capability_flags)1 << 7)
#define POVA_CAP_PARALLEL_TOOL_CALL ((pova_capability_flags)1 << 8)
/* Chat completions: "max_completion_tokens" instead of "max_tokens". */
#define POVA_CAP_MAX_COMPLETION_TOKENS ((pova_capability_flags)1 << 9)
/* Chat completions: system text under the role "developer". */
#define POVA_CAP_DEVELOPER_ROLE ((pova_capability_flags)1 << 10)
/* Binary media input parts: image, audio and file alike. */
#define POVA_CAP_IMAGE_IN ((pova_capability_flags)1 << 11)

typedef enum pova_window_mode POVA_ENUM_BASE {
    POVA_WINDOW_UNSPECIFIED = 0,
    POVA_WINDOW_SHARED_CONTEXT = 1, /* input and output share the window */
    POVA_WINDOW_SPLIT_INPUT_OUTPUT = 2
} pova_window_mode;

/* A non-secret capability contract of one model; both texts borrowed. */
typedef struct pova_model_profile {
    const char *sId;
    const char *sModel; /* wire model name */
    pova_provider eProvider;
    pova_capability_flags uCapabilities;
    pova_window_mode eWindowMode;
    uint64_t uContextWindowTokens;
    uint64_t uMaxInputTokens;
    uint32_t uMaxOutputTokens;
    uint32_t uRecommendedOutputReserveTokens;
    uint32_t uRecommendedSummaryTokens;
} pova_model_profile;

/* ---- Parts ----------------------------------------------------------------- */

void povaPartInit(pova_part *part, pova_part_kind kind);
void povaPartUnit(pova_part *part);
/* NULL stores an empty text; kind becomes TEXT. */
bool povaPartSetText(pova_part *part, const char *text);
/* Byte setters: a non-empty media type; NULL data only with size 0. */
bool povaPartSetImageData(pova_part *part, const void *data, size_t size, const char *mediaType);
bool povaPartSetAudioData(pova_part *part, const void *data, size_t size, const char *mediaType);
bool povaPartSetFileData(pova_part *part, const void *data, size_t size, const char *mediaType);
/* A non-empty url; a NULL media type keeps the old one. Drops the bytes. */
bool povaPartSetImageUrl(pova_part *part, const char *url, const char *mediaType);
/* json: non-empty valid JSON; a NULL native type stores an empty text. */
bool povaPartSetNative(pova_part *part, const char *nativeType, const char *json);

/* ---- Messages -------------------------------------------------------------- */

void povaMessageInit(pova_message *msg, pova_role role);
void povaMessageUnit(pova_message *msg);
/* NULL stores an empty text; releases every part (the array is kept). */
bool povaMessageSetContent(pova_message *msg, const char *text);
bool povaMessageSetReasoning(pova_message *msg, const char *text);
bool povaMessageSetToolCallId(pova_message *msg, const char *id);
bool povaMessageSetNative(pova_message *msg, const char *json);
/* A non-empty name; id NULL stores "", args NULL stores "{}". */
bool povaMessageAddToolCall(pova_message *msg, const char *id, const char *name, const char *args);
/* Appends a deep copy of the part; frees sContent on success. */
bool povaMessageAddPart(pova_message *msg, const pova_part *part);
/* Builds an owned ASSISTANT message (povaMessageUnit) from a completed
 * response; on failure msg is left empty. */
bool povaMessageFromResponse(const pova_response *response, pova_message *msg);

/* ---- Requests -------------------------------------------------------------- */

void povaRequestInit(pova_request *req);
void povaRequestUnit(pova_request *req);
/* Appends a deep copy (owned slot). */
bool povaRequestAddMessage(pova_request *req, const pova_message *msg);
/* Appends a shallow copy: the strings stay the lender's (borrowed slot). */
bool povaRequestAddMessageView(pova_request *req, const pova_message *msg);
/* Any role but TOOL; NULL text stores an empty text. */
bool povaRequestAddTextMessage(pova_request *req, pova_role role, const char *text);
bool povaRequestAddToolResult(pova_request *req, const char *toolCallId, const char *text);
/* A non-empty name; description NULL stores "", parametersJson NULL stores
 * an empty object schema. */
bool povaRequestAddTool(pova_request *req, const char *name, const char *description,
                        const char *parametersJson, bool strict);
/* Replaces every tool with borrowed shallow copies of tools[0..count). */
bool povaRequestSetToolsView(pova_request *req, const pova_tool *tools, size_t count);
bool povaRequestSetModel(pova_request *req, const char *model);
bool povaRequestSetReasoningEffort(pova_request *req, const char *effort);
/* NULL stores an empty text. */
bool povaRequestSetStop(pova_request *req, const char *stop);
/* A non-empty text must be a JSON object; NULL or "" clears. */
bool povaRequestSetExtraBody(pova_request *req, const char *json);
bool povaRequestSetCancel(pova_request *req, xcancel *cancel);
/* Relative milliseconds; clears the deadline. */
bool povaRequestSetTimeout(pova_request *req, int64_t ms);
/* Absolute povaClockUs; clears the timeout. */
bool povaRequestSetDeadline(pova_request *req, uint64_t us);
/* NAMED needs a non-empty name; other choices clear sNamedTool. */
bool povaRequestSetToolChoice(pova_request *req, pova_tool_choice choice, const char *name);

/* ---- History ----------------------------------------------------------------- */

/* NULL when allocation fails; released with povaHistoryDestroy. */
pova_history *povaHistoryCreate(void);
void povaHistoryDestroy(pova_history *h);
size_t povaHistoryCount(const pova_history *h);
/* Borrowed; valid until the next mutation. NULL beyond the count. */
const pova_message *povaHistoryAt(const pova_history *h, size_t i);
bool povaHistoryAdd(pova_history *h, const pova_message *msg);
bool povaHistoryAddText(pova_history *h, pova_role role, const char *text);
bool povaHistoryAddToolResult(pova_history *h, const char *id, const char *text);
bool povaHistoryAddFromResponse(pova_history *h, const pova_response *response);
/* Removes min(count, remaining) messages from index; false for count 0 or
 * an index at or beyond the end. */
bool povaHistoryRemove(pova_history *h, size_t index, size_t count);
/* All or nothing: on failure the request keeps its old messages. */
bool povaHistoryAppendInto(const pova_history *h, pova_request *req);

/* Frees memory the library returned. */
void povaFree(void *p);
/* Frees a response and everything it holds; NULL is ignored. */
void povaResponseDestroy(pova_response *response);

/* Deterministic token estimates used by budgets. */
size_t povaEstimateTextTokens(const char *text);
size_t povaEstimateMessageTokens(const pova_message *msg);

/* ---- Errors and names ---------------------------------------------------------- */

/* Zeroes the record and stamps the cause's Size and Version; NULL ignored. */
void povaErrorInit(pova_error *err);
/* Constant names; "unknown" for values outside the enumeration. */
const char *povaErrorCodeName(pova_error_code code);
const char *povaErrorDomainName(pova_error_domain domain);
const char *povaErrorStageName(pova_error_stage stage);
const char *povaFinishReasonName(pova_finish finish);
bool povaErrorRetryable(const pova_error *err);
/* For the model libraries: sets the code and message and derives the cause
 * (a transport cause survives NETWORK, TIMEOUT and CANCELLED). */
void povaErrorSet(pova_error *err, pova_error_code code, const char *message);
/* For the model libraries: rewrites the whole cause. */
void povaErrorSetCause(pova_error *err, pova_error_domain domain, pova_error_stage stage, int32_t runtimeKind,
                       int32_t runtimeCode, int32_t systemCode, const char *operation, const char *message);

/* ---- Model profiles ---------------------------------------------------------- */

/* Zeroes the record; window mode SHARED_CONTEXT. */
void povaModelProfileInit(pova_model_profile *profile);
/* A borrowed immutable built-in profile found by id or model (ASCII case
 * ignored), or NULL. */
const pova_model_profile *povaModelProfileBuiltin(const char *idOrModel);
bool povaModelProfileSupports(const pova_model_profile *profile, pova_capability_flags required);
/* Both clear err first; failures are INVALID_ARGUMENT, a contradicting
 * request model MODEL_NOT_FOUND. */
bool povaModelProfileValidate(const pova_model_profile *profile, pova_error *err);
bool povaModelProfileValidateRequest(const pova_model_profile *profile, const pova_request *request,
                                     pova_error *err);

/* ---- Time --------------------------------------------------------------------- */

/* Monotonic microseconds (never persisted across boots); a deadline of this
 * value never expires. */
#define POVA_DEADLINE_NEVER UINT64_MAX

/* The largest value a real deadline takes (2^64 - 2). */
#define POVA_DEADLINE_LATEST (UINT64_MAX - 1)

static inline uint64_t povaClockUs(void)
{
    double us = tuzTimer() * 1000000.0;
    if (!(us >= 0.0))
        return 0;
    /* 18446744073709551614 is not a double: its nearest is 2^64. */
    if (us >= 18446744073709551616.0)
        return POVA_DEADLINE_LATEST;
    return (uint64_t)us;
}

static inline uint64_t povaDeadlineAfterUs(uint64_t duration)
{
    uint64_t now = povaClockUs();
    if (now >= POVA_DEADLINE_LATEST || duration >= POVA_DEADLINE_LATEST - now)
        return POVA_DEADLINE_LATEST;
    return now + duration;
}

static inline uint64_t povaDeadlineRemainingUs(uint64_t deadline)
{
    uint64_t now;
    if (deadline == POVA_DEADLINE_NEVER)
        return UINT64_MAX;
    now = povaClockUs();
    return deadline > now ? deadline - now : 0;
}

static inline bool povaDeadlineExpired(uint64_t deadline)
{
    return deadline != POVA_DEADLINE_NEVER && povaDeadlineRemainingUs(deadline) == 0;
}

/* Relative milliseconds for runtime waits, rounded up; TUZ_WAIT_FOREVER for
 * POVA_DEADLINE_NEVER. */
static inline int64_t povaDeadlineWaitMs(uint64_t deadline)
{
    uint64_t left, ms;
    if (deadline == POVA_DEADLINE_NEVER)
        return TUZ_WAIT_FOREVER;
    left = povaDeadlineRemainingUs(deadline);
    ms = left / 1000 + (left % 1000 != 0);
    return ms > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)ms;
}

/* Unix microseconds of a calendar time, saturated at the int64 range. */
static inline int64_t povaTimeToUnixUs(xtime time)
{
    int64_t ms;
    if (time < INT64_MIN + TUZ_TIME_UNIX_EPOCH)
        return INT64_MIN;
    ms = time - TUZ_TIME_UNIX_EPOCH;
    if (ms > INT64_MAX / 1000)
        return INT64_MAX;
    if (ms < INT64_MIN / 1000)
        return INT64_MIN;
    return ms * 1000;
}

static inline int64_t povaUnixUs(void) { return povaTimeToUnixUs(tuzNow()); }

/* ---- Client ------------------------------------------------------------------ */

typedef struct pova_client pova_client;
typedef struct pova_call pova_call;
/* The stream callbacks of a call (defined with the events). */
struct pova_stream_callbacks;

typedef enum pova_proxy_kind POVA_ENUM_BASE {
    POVA_PROXY_NONE = 0,
    POVA_PROXY_SOCKS5 = 1,
    POVA_PROXY_HTTP_CONNECT = 2
} pova_proxy_kind;

/* Every text is borrowed for the duration of povaClientCreate. A zero
 * parser limit selects its default; one above its ceiling is refused. */
typedef struct pova_client_config {
    const char *sBaseUrl;         /* "http://" or "https://" */
    const char *sApiKey;          /* empty: no authentication field */
    const char *sModel;           /* empty: the profile's */
    /* NULL: the dialect's default (none sent; GLM thinks). "off" or empty
     * sends none. The chat-completions and Responses dialects carry the
     * value and take only none, minimal, low, medium, high or xhigh. */
    const char *sReasoningEffort;
    const char *sUserAgent;       /* "pova/3.0" */
    uint32_t uMaxOutputTokens;    /* 65536; 0: the profile's, else 65536 */
    uint32_t uTimeoutMs;          /* 1800000 per attempt; 0: none */
    uint32_t uIdleTimeoutMs;      /* 300000; 0: no age limit */
    uint32_t uMaxAttempts;        /* 3; 0 means 1, above 8 means 8 */
    uint32_t uRetryBaseDelayMs;   /* 250 */
    uint32_t uRetryMaxDelayMs;    /* 30000; 0: the largest 32-bit value */
    uint32_t uMaxIdleConnections; /* 4; 0 means 4, above 8 means 8 */
    xnetengine *pNetEngine;       /* borrowed; NULL: the client owns one */
    bool bVerifyPeer;             /* true */
    const char *sCaPem;           /* private trust; implies verification */
    xx509store *pX509Store;       /* borrowed; wins over sCaPem */
    pova_provider eProvider;      /* unless a profile is given */
    const pova_model_profile *pModelProfile; /* borrowed, validated and copied */
    pova_proxy_kind eProxyKind;
    const char *sProxyHost;
    uint16_t uProxyPort;
    const char *sProxyUser;
    const char *sProxyPass;
    const char *sProxyBypass;
    uint32_t uMaxHttpHeadBytes;     /* 65536, ceiling 65536 */
    uint32_t uMaxResponseBodyBytes; /* 67108864, ceiling 67108864 */
    uint32_t uMaxSseLineBytes;      /* 1048576, ceiling 1048576 */
    uint32_t uMaxSseEventBytes;     /* 16777216, ceiling 16777216 */
} pova_client_config;

/* A body handed to the byte seams. A hook edits in place within the
 * capacity or replaces sBody with a povaFree-compatible NUL-terminated
 * buffer (the library frees the old one). NULL sBody, or an iBodySize that
 * is not the text length, is malformed. */
typedef struct pova_wire {
    uint32_t uAttempt;    /* from 1 */
    uint32_t uHttpStatus; /* the response seam only */
    char *sBody;
    size_t iBodySize;
    size_t iBodyCapacity; /* the request seam only */
    uint32_t uReserved[4];
} pova_wire;

/* Lifecycle seams, every one optional; false aborts the call with HOOK.
 * None runs while the client's configuration lock is held. */
struct pova_hooks {
    /* May rewrite a private deep copy of the request. */
    bool (*pOnRequest)(pova_client *client, pova_request *request, void *userData);
    /* May edit or replace the serialized body. */
    bool (*pOnRequestBody)(pova_client *client, pova_wire *wire, void *userData);
    /* May veto the next attempt of a retrying completion. */
    bool (*pOnRetry)(pova_client *client, const pova_diagnostics *diagnostics, uint32_t nextAttempt,
                     void *userData);
    /* Sees the raw response body; asked once before sending too, when it may
     * supply an offline body. */
    bool (*pOnResponseBody)(pova_client *client, pova_wire *wire, void *userData);
    /* May edit or drop (false) each finished tool call. */
    bool (*pOnToolCall)(pova_client *client, pova_tool_call *toolCall, size_t index, void *userData);
    /* May edit or refuse the finished response. */
    bool (*pOnResponse)(pova_client *client, pova_response *response, void *userData);
    void *pUserData;
    uint32_t uReserved[4];
};

/* The defaults above; NULL ignored. */
void povaClientConfigInit(pova_client_config *config);
/* NULL on failure, with err filled. */
pova_client *povaClientCreate(const pova_client_config *config, pova_error *err);
/* Every call of the client must be destroyed already; NULL ignored. */
void povaClientDestroy(pova_client *client);
/* Copies the profile snapshot (texts valid until destroy) and seals it;
 * false without one. */
bool povaClientGetModelProfile(pova_client *client, pova_model_profile *out);
/* Copies the whole table (NULL removes it); later calls see the change. */
void povaClientSetHooks(pova_client *client, const pova_hooks *hooks);
/* Only before the client's first use. */
bool povaClientSetModelProfile(pova_client *client, const pova_model_profile *profile, pova_error *err);
/* The body a call would send, without credentials; free with povaFree. */
char *povaClientBuildRequestJson(pova_client *client, const pova_request *request, pova_error *err);

/* ---- Calls ------------------------------------------------------------------- */

/* Starts one attempt; the request and its borrowed views need to stay valid
 * only until it returns. callbacks may be NULL. */
pova_call *povaClientStart(pova_client *client, const pova_request *request,
                           const struct pova_stream_callbacks *callbacks, pova_error *err);
/* Settled without a value when the exchange completes; borrowed, valid until
 * the wait or the destroy. */
xfuture *povaCallFuture(pova_call *call);
/* At most once per call; *ppResponse becomes the caller's on OK. */
pova_result povaCallWait(pova_call *call, pova_response **ppResponse, pova_error *err);
/* Triggers the call's own cancel token. */
bool povaCallCancel(pova_call *call);
/* Valid without a wait; NULL ignored. Refused (the call kept, the reason in
 * its error) on a worker of the client's engine. */
void povaCallDestroy(pova_call *call);
/* Start and wait in one blocking call, with the client's retry policy: a
 * failure that delivered no model data and that the library or the dialect
 * deems transient is retried up to uMaxAttempts, after a back-off of the
 * larger of the provider's hint and the doubling delay. uTimeoutMs bounds
 * each attempt, the request's deadline all of them. Refused on a worker of
 * the client's engine. */
pova_result povaClientComplete(pova_client *client, const pova_request *request,
                               const struct pova_stream_callbacks *callbacks, pova_response **ppResponse,
                               pova_error *err);

/* ---- Dialects ------------------------------------------------------------- */

/* A provider wire dialect: chat completions for OPENAI_COMPAT and GLM,
 * Responses for OPENAI_RESPONSES, Messages for ANTHROPIC. Constant. */
typedef struct pova_dialect pova_dialect;

/* NULL for a value outside the enumeration. */
const pova_dialect *povaDialectForProvider(pova_provider provider);
/* The body in the client's dialect (free with povaFree), or NULL with err
 * filled. A stamped request (pStablePrefixOwner set) reuses and updates the
 * client's serialized prefix; the client's lock is taken for it. */
char *povaSerializeRequest(pova_client *client, const pova_request *request, pova_error *err);

/* ---- Events ---------------------------------------------------------------- */

typedef enum pova_event_kind POVA_ENUM_BASE {
    POVA_EVENT_RESPONSE_START = 0,
    POVA_EVENT_TEXT_DELTA = 1,
    POVA_EVENT_REASONING_DELTA = 2,
    POVA_EVENT_TOOL_CALL_DELTA = 3,
    POVA_EVENT_BLOCK_META = 4,
    POVA_EVENT_USAGE = 5,
    POVA_EVENT_RESPONSE_DONE = 6
} pova_event_kind;

/* RESPONSE_START and RESPONSE_DONE. */
typedef struct pova_event_response {
    uint32_t uHttpStatus;
    const char *sRequestId; /* NULL when the provider sent none */
} pova_event_response;

/* TEXT_DELTA and REASONING_DELTA: the appended bytes, NUL-terminated. */
typedef struct pova_event_text {
    size_t iBlock;
    const char *sData;
    size_t iLen;
} pova_event_text;

/* Each delta points at the bytes appended to that field, or is NULL. */
typedef struct pova_event_tool_call {
    size_t iIndex;
    size_t iBlock; /* the block count when the delta arrived */
    const char *sIdDelta;
    const char *sNameDelta;
    const char *sArgumentsDelta;
} pova_event_tool_call;

/* Emitted when a block opens; bEnd is always false. */
typedef struct pova_event_block_meta {
    size_t iBlock;
    pova_block_kind eKind;
    bool bEnd;
} pova_event_block_meta;

/* One change of a response under assembly. Pointers are borrowed for the
 * duration of the callback. */
typedef struct pova_event {
    pova_event_kind eKind;
    union {
        pova_event_response tResponse;
        pova_event_text tText;
        pova_event_tool_call tToolCall;
        pova_event_block_meta tBlockMeta;
        pova_usage tUsage;
    } u;
} pova_event;

/* Returning false cancels the call. Live streams call it on an engine
 * worker, one event at a time per call: it must not block. */
typedef bool (*pova_event_fn)(void *pUserData, const pova_event *event);

typedef struct pova_stream_callbacks {
    void *pUserData;
    pova_event_fn OnEvent;
} pova_stream_callbacks;

/* Hands event to the call's stream callback; a false answer cancels the
 * call (CANCELLED in its error) and is returned. true without a callback. */
bool povaEmitEvent(pova_call *call, const pova_event *event);
/* Completes the call's response: tool calls checked and passed to
 * pOnToolCall, the finish reason normalized, the texts joined, then
 * RESPONSE_DONE. false with the call's error set. */
bool povaResponseFinalize(pova_call *call);

/* ---- Transport security and proxies ---------------------------------------- */

/* Whether host is in the bypass list: entries split at ',' or ';', white
 * space around them ignored; "*" and "**" match every host; one leading and
 * one trailing '*' are wildcards, any other '*' never matches; ASCII letters
 * compare without case. False for a missing or empty list or host. */
bool povaProxyBypassMatch(const char *list, const char *host);

TUZ_END_DECLS

#endif
