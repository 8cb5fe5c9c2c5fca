/* tarn: the agent runtime offered to hosted applications. A runtime object
 * owns the registries every agent shares (tasks, tool catalogue, MCP
 * servers, schedules, artifacts and the event ledger); agents bind one
 * definition to one conversation session, a model client and a workspace.
 *
 * Every operation that takes a tarn_error clears it first and fills it on
 * failure. Versioned records begin with uSize and uAbiVersion: their Init
 * functions write the record's size and TARN_ABI_VERSION, and receivers
 * refuse another ABI or a size smaller than they need. Memory the library
 * hands out is allocated with tuzMalloc and released with tuzFree unless a
 * Release/Destroy function is named beside it. */
#ifndef TARN_TARN_H
#define TARN_TARN_H

#include <pova/pova.h>
#include <pova/session.h>

#include <tuz/cancel.h>
#include <tuz/core.h>
#include <tuz/process.h>
#include <tuz/value.h>

/* C++ sees every enumeration with a fixed int base, the size C gives it. */
#ifdef __cplusplus
#define TARN_ENUM_BASE : int
#else
#define TARN_ENUM_BASE
#endif

TUZ_BEGIN_DECLS

#define TARN_VERSION "3.11.0"
#define TARN_ABI_VERSION 10
#define TARN_EVENT_SCHEMA_VERSION 3

/* ---- Results and errors ---------------------------------------------------- */

typedef enum tarn_result TARN_ENUM_BASE {
    TARN_RESULT_OK = 0,
    TARN_RESULT_ERROR = -1,
    TARN_RESULT_CANCELLED = -2,
    TARN_RESULT_LIMIT = -3,
    TARN_RESULT_TIMEOUT = -4
} tarn_result;

typedef enum tarn_error_code TARN_ENUM_BASE {
    TARN_ERROR_NONE = 0,
    TARN_ERROR_INVALID_ARGUMENT = 1,
    TARN_ERROR_OUT_OF_MEMORY = 2,
    TARN_ERROR_MODEL = 3,
    TARN_ERROR_TOOL = 4,
    TARN_ERROR_POLICY = 5,
    TARN_ERROR_IO = 6,
    /* An object unavailable or in the wrong state; session failures too. */
    TARN_ERROR_CONTEXT = 7,
    TARN_ERROR_LOOP_GUARD = 8,
    TARN_ERROR_CANCELLED = 9,
    TARN_ERROR_TIMEOUT = 10,
    TARN_ERROR_LIMIT = 11,
    /* A durable tool call has an unknown outcome; the host must decide. */
    TARN_ERROR_RECOVERY_REQUIRED = 12
} tarn_error_code;

#define TARN_ERROR_MESSAGE_CAPACITY 1024

/* Caller storage. sMessage is NUL-terminated UTF-8, cut to 1023 bytes;
 * tModelError holds the model-side failure of a MODEL error; uHttpStatus is
 * the status of a failing non-model HTTP response, 0 when none arrived. */
typedef struct tarn_error {
    tarn_error_code eCode;
    char sMessage[TARN_ERROR_MESSAGE_CAPACITY];
    pova_error tModelError;
    uint32_t uHttpStatus;
} tarn_error;

/* Zeroes the record; NULL is ignored. */
void tarnErrorInit(tarn_error *pError);
/* The constant name of a code; "unknown" outside the table. */
const char *tarnErrorCodeName(tarn_error_code eCode);

/* ---- Runtime ----------------------------------------------------------------- */

typedef struct tarn_runtime tarn_runtime;

/* Zero limits select the defaults written by tarnRuntimeConfigInit. */
typedef struct tarn_runtime_config {
    uint32_t uSize;
    uint32_t uAbiVersion;
    uint32_t uMaxTasks;           /* 64; at most 65536 */
    uint32_t uMaxCatalogTools;    /* 4096; at most 65536 */
    size_t iMaxRetainedTaskBytes; /* 8 MiB per task */
    uint32_t uMaxSchedules;       /* 256; at most 65536 */
    uint32_t uMaxArtifacts;       /* 4096 lifetime records; at most 65536 */
    uint32_t uMaxEvents;          /* 4096 ledger records; at most 65536 */
    size_t iMaxRetainedEventBytes; /* 8 MiB; at most 1 GiB, at least one
                                      ledger record and the text cap */
    size_t iMaxEventTextBytes;     /* 64 KiB per event text; at most 16 MiB */
} tarn_runtime_config;

void tarnRuntimeConfigInit(tarn_runtime_config *pConfig);
/* NULL pConfig means every default. The caller owns one reference. */
tarn_runtime *tarnRuntimeCreate(const tarn_runtime_config *pConfig, tarn_error *pError);
/* Adds a reference; returns its argument (NULL for NULL). */
tarn_runtime *tarnRuntimeRef(tarn_runtime *pRuntime);
/* Drops a reference; the last one tears the runtime down. NULL ignored. */
void tarnRuntimeRelease(tarn_runtime *pRuntime);

/* ---- Events ------------------------------------------------------------------ */

typedef enum tarn_event_kind TARN_ENUM_BASE {
    TARN_EVENT_AGENT_START = 0,
    TARN_EVENT_MODEL_START = 1,
    TARN_EVENT_MODEL_TEXT_DELTA = 2,
    TARN_EVENT_MODEL_REASONING_DELTA = 3,
    TARN_EVENT_MODEL_DONE = 4,
    TARN_EVENT_TOOL_START = 5,
    TARN_EVENT_TOOL_DONE = 6,
    TARN_EVENT_COMPACTION_START = 7,
    TARN_EVENT_COMPACTION_REJECTED = 8,
    TARN_EVENT_COMPACTION_DONE = 9,
    TARN_EVENT_AGENT_DONE = 10,
    TARN_EVENT_ERROR = 11,
    TARN_EVENT_ARTIFACT_CREATED = 12,
    TARN_EVENT_TASK_UPDATED = 13,
    TARN_EVENT_RECOVERY_REQUIRED = 14,
    TARN_EVENT_RECOVERY_RESOLVED = 15,
    TARN_EVENT_RECOVERY_WAIT = 16
} tarn_event_kind;

/* The externally visible effects one tool invocation may exercise. */
typedef uint64_t tarn_tool_effects;

#define TARN_TOOL_EFFECT_READ ((tarn_tool_effects)1)
#define TARN_TOOL_EFFECT_WORKSPACE_WRITE ((tarn_tool_effects)2)
#define TARN_TOOL_EFFECT_PROCESS ((tarn_tool_effects)4)
#define TARN_TOOL_EFFECT_NETWORK ((tarn_tool_effects)8)
#define TARN_TOOL_EFFECT_EXTERNAL_SERVICE ((tarn_tool_effects)16)
#define TARN_TOOL_EFFECT_SECRETS ((tarn_tool_effects)32)
#define TARN_TOOL_EFFECT_SCHEDULE ((tarn_tool_effects)64)
#define TARN_TOOL_EFFECT_AGENT_DELEGATION ((tarn_tool_effects)128)
#define TARN_TOOL_EFFECTS_READ_ONLY TARN_TOOL_EFFECT_READ
#define TARN_TOOL_EFFECTS_ALL ((tarn_tool_effects)0xFF)

/* One event, schema 3. Emitters fill it; the ledger assigns uEventId and
 * uSchemaVersion and writes them back. Texts are borrowed from the emitter
 * (or, for a snapshot copy, from the snapshot). */
typedef struct tarn_event {
    tarn_event_kind eKind;
    uint64_t uAgentTurn;
    uint32_t uAgentDepth;
    uint64_t uDelegationId;
    uint64_t uParentAgentTurn;
    const char *sText;
    size_t iTextLength;
    const char *sToolName;
    const char *sToolCallId;
    const char *sArtifactPath;
    const char *sModel;
    const char *sProviderRequestId;
    const char *sProviderCode;
    const char *sProviderMessage;
    const char *sFinishReason;
    const char *sRequestFingerprint;
    size_t iMessageCount;
    size_t iToolDefinitionCount;
    size_t iResponseToolCallCount;
    uint32_t uMaxOutputTokens;
    uint32_t uHttpStatus;
    pova_error_code eModelErrorCode;
    bool bSuccess;
    uint32_t uCompactionAttempt;
    pova_compaction_quality tCompactionQuality; /* the gate's verdict for rejected and done kinds */
    pova_usage tUsage;
    pova_diagnostics tDiagnostics;
    pova_session_stats tSessionStats; /* filled on delivery for start and done kinds */
    uint64_t uParentRunId;
    uint32_t uSchemaVersion;
    uint64_t uEventId;
    int64_t iOccurredAtUs; /* Unix microseconds; 0 stamps the append time */
    uint64_t uAgentId;
    uint64_t uRunId;
    uint64_t uTaskId;
    uint64_t uArtifactId;
    tarn_tool_effects uEffects;
    bool bEffectApplied;
    bool bTextTruncated;
    bool bMetadataTruncated;
    size_t iOriginalTextLength;
    uint32_t eTaskEvent;
    uint32_t eTaskKind;
    uint32_t eTaskState;
    uint64_t uTaskRevision;
    uint32_t eRecoveryAction;
    bool bRecoveryAutomatic;
    bool bRecoveryUncertain;
    uint64_t uUserMessageSequence;
} tarn_event;

/* An immutable page of the runtime's event ledger. */
typedef struct tarn_event_snapshot tarn_event_snapshot;

/* Events after cursor (the last id already seen), at most limit of them
 * (0 selects 256, at most 1024). Released with tarnEventSnapshotRelease. */
tarn_event_snapshot *tarnRuntimeEventSnapshot(tarn_runtime *pRuntime, uint64_t uCursor, size_t iLimit,
                                              tarn_error *pError);
tarn_event_snapshot *tarnEventSnapshotRef(tarn_event_snapshot *pSnapshot);
void tarnEventSnapshotRelease(tarn_event_snapshot *pSnapshot);
size_t tarnEventSnapshotCount(const tarn_event_snapshot *pSnapshot);
/* The cursor to pass for the next page. */
uint64_t tarnEventSnapshotNextCursor(const tarn_event_snapshot *pSnapshot);
uint64_t tarnEventSnapshotLatestId(const tarn_event_snapshot *pSnapshot);
uint64_t tarnEventSnapshotDroppedCount(const tarn_event_snapshot *pSnapshot);
/* Events between the cursor and this page were evicted or never kept. */
bool tarnEventSnapshotHistoryLost(const tarn_event_snapshot *pSnapshot);
/* Copies one stored event; its texts live as long as the snapshot. */
bool tarnEventSnapshotAt(const tarn_event_snapshot *pSnapshot, size_t iIndex, tarn_event *pEvent);

/* ---- Agent definitions -------------------------------------------------------- */

typedef enum tarn_approval_mode TARN_ENUM_BASE {
    TARN_APPROVAL_AUTO = 0,
    TARN_APPROVAL_CALLBACK = 1,
    TARN_APPROVAL_READ_ONLY = 2
} tarn_approval_mode;

typedef enum tarn_eol_policy TARN_ENUM_BASE {
    TARN_EOL_AUTO = 0,
    TARN_EOL_FORCE_LF = 1,
    TARN_EOL_FORCE_CRLF = 2,
    TARN_EOL_PRESERVE = 3
} tarn_eol_policy;

/* An immutable, shared policy generation. */
typedef struct tarn_agent_definition tarn_agent_definition;

typedef struct tarn_agent_definition_config {
    uint32_t uSize;
    uint32_t uAbiVersion;
    const char *sId;           /* "default"; non-empty */
    const char *sSystemPrompt; /* the built-in persona; non-empty */
    const char *sModel;
    const char *sReasoningEffort;
    tarn_approval_mode eApprovalMode;
    tarn_eol_policy eEolPolicy;
    uint32_t uCommandTimeoutMs;       /* 120000 */
    uint32_t uMaxAgentTurns;          /* 0: unlimited */
    uint32_t uRepeatedToolBatchLimit; /* 3 */
    uint32_t uConsecutiveFailureLimit; /* 5 */
    uint32_t uMaxManagedTasks;        /* 8; at most 65536 */
    uint32_t uCompletionVerificationRetries; /* 2 */
    uint32_t uCompactionQualityRetries;      /* 1; 0 stays 0 */
    size_t iMaxInlineToolBytes;      /* 64 KiB */
    size_t iMaxCapturedCommandBytes; /* 8 MiB */
    bool bRegisterBuiltinTools;
    bool bAutoSaveSession;
    bool bAllowArtifactWrites;
    bool bRequireVerificationAfterWrite;
    bool bInjectSystemPrompt;
    uint32_t uMaxParallelTools;       /* 4; at most 64 */
    uint32_t uMaxSubagentDepth;       /* 1; at most 16 */
    uint32_t uMaxConcurrentSubagents; /* 4; at most 64 */
} tarn_agent_definition_config;

void tarnAgentDefinitionConfigInit(tarn_agent_definition_config *pConfig);
tarn_agent_definition *tarnAgentDefinitionCreate(const tarn_agent_definition_config *pConfig, tarn_error *pError);
tarn_agent_definition *tarnAgentDefinitionRef(tarn_agent_definition *pDefinition);
void tarnAgentDefinitionRelease(tarn_agent_definition *pDefinition);

/* ---- Agents ----------------------------------------------------------------------- */

typedef struct tarn_agent tarn_agent;

/* Defined by the parts that own them; the model client's and the session
 * library's types are named by their struct tags so either header may come
 * first. */
struct pova_client;
struct pova_session;
struct pova_stream_callbacks;
typedef struct tarn_artifact_store tarn_artifact_store;
typedef struct tarn_permission_request tarn_permission_request;
typedef struct tarn_hook_event tarn_hook_event;

typedef enum tarn_permission_decision TARN_ENUM_BASE {
    TARN_PERMISSION_DEFAULT = 0,
    TARN_PERMISSION_ALLOW = 1,
    TARN_PERMISSION_DENY = 2
} tarn_permission_decision;

typedef enum tarn_hook_action TARN_ENUM_BASE {
    TARN_HOOK_CONTINUE = 0,
    TARN_HOOK_DENY = 1,
    TARN_HOOK_CANCEL = 2
} tarn_hook_action;

typedef enum tarn_extension_phase TARN_ENUM_BASE {
    TARN_EXTENSION_RUN = 1,
    TARN_EXTENSION_REQUEST = 2,
    TARN_EXTENSION_RESPONSE = 3,
    TARN_EXTENSION_CHILD = 4,
    TARN_EXTENSION_BEFORE_TOOL = 5,
    TARN_EXTENSION_AFTER_TOOL = 6,
    TARN_EXTENSION_CONTEXT = 7,
    TARN_EXTENSION_RELEASE = 8,
    TARN_EXTENSION_CHILD_READY = 9,
    TARN_EXTENSION_MODEL_DISPATCH = 10,
    TARN_EXTENSION_RECOVERY = 11
} tarn_extension_phase;

/* What an extension call sees. The raiser fills ePhase and its phase's
 * fields; the runtime adds the agent, session, definition id, the effective
 * token and the effective deadline. */
typedef struct tarn_agent_extension_context {
    tarn_extension_phase ePhase;
    tarn_agent *pAgent;
    struct pova_session *pSession;
    const char *sDefinitionId;
    xcancel *pCancel;
    uint64_t uDeadline;
    pova_request *pRequest;   /* REQUEST, MODEL_DISPATCH */
    pova_response *pResponse; /* RESPONSE */
    const tarn_hook_event *pHookEvent; /* BEFORE_TOOL, AFTER_TOOL */
    bool bHandled;
    /* RECOVERY: the failure the raiser asks about, and the policy's answer. */
    const char *sRecoveryStage;
    const tarn_error *pRecoveryError;
    uint32_t uRecoveryAttempt;
    bool bRecoverySafe;
    bool bRecoveryProbe;       /* a poll during a wait for a change */
    bool bRecoveryHandled;     /* retry after the delay */
    bool bRecoveryWaiting;     /* the wait is for something outside the agent */
    bool bRecoveryNeedsChange; /* wait until a probe reports ready */
    bool bRecoveryReady;
    uint32_t uRecoveryDelayMs;
    /* RUN: the run's arguments and the built-in loop, which the extension
     * may call itself or replace (then it sets bHandled). */
    const char *sPrompt;
    const pova_message *pUserMessage;
    bool bResume;
    const struct tarn_resume_options *pResumeOptions;
    struct tarn_run_result *pResult;
    tarn_result (*DefaultRun)(tarn_agent *pAgent, const char *sPrompt, const pova_message *pUserMessage,
                              bool bResume, const struct tarn_resume_options *pResumeOptions,
                              struct tarn_run_result *pResult, tarn_error *pError);
    /* REQUEST: compact the context and build the request again. */
    bool bCompactAndRetry;
    /* CHILD, CHILD_READY: the delegation that builds this child. The host
     * may replace *psDelegationPrompt with a tuzMalloc'd text (the
     * delegation frees it with tuzFree) and, during CHILD, the tools and
     * their owner the child catalogue is filtered from (borrowed until the
     * phase's caller has built it), and may override the approval mode of
     * a child that is not read-only. */
    tarn_agent *pParent;
    struct pova_session_snapshot *pParentSnapshot;
    char **psDelegationPrompt;
    struct tarn_tool_catalog *pDelegationTools;
    tarn_agent *pDelegationToolOwner;
    bool bOverrideDelegationApproval;
    tarn_approval_mode eDelegationApproval;
} tarn_agent_extension_context;

/* false asks for cancellation of what produced the event. */
typedef bool (*tarn_event_fn)(void *pUserData, const tarn_event *pEvent);
typedef bool (*tarn_approval_fn)(void *pUserData, const char *sToolName, tarn_tool_effects uEffects,
                                 const char *sArgumentsJson);
typedef tarn_permission_decision (*tarn_permission_fn)(void *pUserData, const tarn_permission_request *pRequest);
typedef tarn_hook_action (*tarn_hook_fn)(void *pUserData, const tarn_hook_event *pEvent, tarn_error *pError);
/* Answers a model request in place of the client. */
typedef pova_result (*tarn_model_fn)(void *pUserData, const pova_request *pRequest,
                                     const struct pova_stream_callbacks *pCallbacks, pova_response **ppResponse,
                                     pova_error *pModelError);
/* A non-zero result stops the operation with that result. */
typedef tarn_result (*tarn_agent_extension_fn)(void *pUserData, tarn_agent_extension_context *pContext,
                                               tarn_error *pError);
/* Pins the owner of the callbacks' code; false: no longer retainable. */
typedef bool (*tarn_owner_retain_fn)(void *pUserData);
typedef void (*tarn_owner_release_fn)(void *pUserData);
/* A process lease taken before a tool starts a process. */
typedef bool (*tarn_process_owner_acquire_fn)(void *pUserData, void **ppLease);
typedef void (*tarn_process_owner_release_fn)(void *pUserData, void *pLease);

/* Bindings of an agent created with a runtime and a definition. */
typedef struct tarn_agent_options {
    uint32_t uSize;
    uint32_t uAbiVersion;
    struct pova_client *pClient; /* borrowed */
    struct pova_session *pSession; /* borrowed; required */
    const char *sWorkspaceRoot; /* an existing directory */
    const char *sSessionPath;
    const char *sArtifactDirectory; /* ".hadro/artifacts" when NULL */
    xcancel *pCancel;   /* borrowed */
    uint64_t uDeadline; /* absolute povaClockUs; POVA_DEADLINE_NEVER */
    tarn_approval_fn OnApproval;
    void *pApprovalUserData;
    tarn_permission_fn OnPermission;
    void *pPermissionUserData;
    tarn_hook_fn OnHook;
    void *pHookUserData;
    tarn_event_fn OnEvent;
    void *pEventUserData;
    tarn_model_fn OnModelComplete;
    void *pModelUserData;
    tarn_agent_extension_fn OnExtension;
    void *pExtensionUserData;
    void *pOwnerUserData;
    tarn_owner_retain_fn OnOwnerRetain;   /* both or neither */
    tarn_owner_release_fn OnOwnerRelease;
    tarn_artifact_store *pArtifactStore; /* retained; overrides the directory */
    /* The interpreter the python tool runs, copied; NULL: none. Records
     * that end before it (older hosts) mean none. */
    const char *sPythonPath;
} tarn_agent_options;

/* The single-record configuration: the options' bindings and the
 * definition's policy in one record (no id). */
typedef struct tarn_agent_config {
    uint32_t uSize;
    uint32_t uAbiVersion;
    struct pova_client *pClient;
    struct pova_session *pSession;
    const char *sWorkspaceRoot;
    const char *sSessionPath;
    const char *sArtifactDirectory;
    xcancel *pCancel;
    uint64_t uDeadline;
    tarn_approval_fn OnApproval;
    void *pApprovalUserData;
    tarn_permission_fn OnPermission;
    void *pPermissionUserData;
    tarn_hook_fn OnHook;
    void *pHookUserData;
    tarn_event_fn OnEvent;
    void *pEventUserData;
    tarn_model_fn OnModelComplete;
    void *pModelUserData;
    tarn_agent_extension_fn OnExtension;
    void *pExtensionUserData;
    void *pOwnerUserData;
    tarn_owner_retain_fn OnOwnerRetain;
    tarn_owner_release_fn OnOwnerRelease;
    tarn_artifact_store *pArtifactStore;
    const char *sSystemPrompt; /* NULL: the built-in persona */
    const char *sModel;
    const char *sReasoningEffort;
    tarn_approval_mode eApprovalMode;
    tarn_eol_policy eEolPolicy;
    uint32_t uCommandTimeoutMs;
    uint32_t uMaxAgentTurns;
    uint32_t uRepeatedToolBatchLimit;
    uint32_t uConsecutiveFailureLimit;
    uint32_t uMaxManagedProcesses;
    uint32_t uCompletionVerificationRetries;
    uint32_t uCompactionQualityRetries;
    size_t iMaxInlineToolBytes;
    size_t iMaxCapturedCommandBytes;
    bool bRegisterBuiltinTools;
    bool bAutoSaveSession;
    bool bAllowArtifactWrites;
    bool bRequireVerificationAfterWrite;
    bool bInjectSystemPrompt;
    uint32_t uMaxParallelTools;
    uint32_t uMaxSubagentDepth;
    uint32_t uMaxConcurrentSubagents;
    const char *sPythonPath; /* as in tarn_agent_options */
} tarn_agent_config;

/* Zeroes the record, writes its size and ABI, and no deadline. */
void tarnAgentOptionsInit(tarn_agent_options *pOptions);
/* The definition's defaults, no deadline. */
void tarnAgentConfigInit(tarn_agent_config *pConfig);
/* The agent retains the runtime and the definition. */
tarn_agent *tarnAgentCreateWithRuntime(tarn_runtime *pRuntime, tarn_agent_definition *pDefinition,
                                       const tarn_agent_options *pOptions, tarn_error *pError);
/* The agent gets a private runtime of its own. */
tarn_agent *tarnAgentCreate(const tarn_agent_config *pConfig, tarn_error *pError);
/* Marks the agent closing and drops the host's reference; runs, tasks and
 * children keep it alive until they end. */
void tarnAgentDestroy(tarn_agent *pAgent);
/* Cancels the agent's token for good; false for NULL. */
bool tarnAgentCancel(tarn_agent *pAgent);
/* The canonical workspace root, borrowed; NULL for NULL. */
const char *tarnAgentWorkspaceRoot(const tarn_agent *pAgent);
/* Both callbacks or neither (clears); refused while the agent runs. */
bool tarnAgentSetProcessOwner(tarn_agent *pAgent, tarn_process_owner_acquire_fn Acquire,
                              tarn_process_owner_release_fn Release, void *pUserData, tarn_error *pError);
/* An externally driven run window: no other run may start until it ends. */
bool tarnAgentRunBegin(tarn_agent *pAgent, tarn_error *pError);
void tarnAgentRunEnd(tarn_agent *pAgent);

/* ---- Tool results ------------------------------------------------------------------ */

struct xroot;

/* What a tool callback sees of its call; built per call, borrowed. */
typedef struct tarn_tool_context {
    tarn_agent *pAgent;
    const char *sWorkspaceRoot;
    const char *sToolName;
    const char *sToolCallId;
    tarn_tool_effects uEffects;
    uint64_t uAgentTurn;
    uint64_t uAgentId;
    uint64_t uRunId;
    uint64_t uCatalogGeneration;
    xcancel *pCancel;
    uint64_t uDeadline;
} tarn_tool_context;

#define TARN_IMAGE_MIME_CAPACITY 32

/* The result of a v1 tool callback. Content and image are owned. */
typedef struct tarn_tool_output {
    char *sContent;
    bool bSuccess;
    uint8_t *pImageBytes;
    size_t iImageSize;
    char sImageMime[TARN_IMAGE_MIME_CAPACITY]; /* empty without an image */
} tarn_tool_output;

void tarnToolOutputInit(tarn_tool_output *pOutput);
/* Frees text and image and clears the record. */
void tarnToolOutputUnit(tarn_tool_output *pOutput);
/* Copies content (NULL counts as empty), replacing the previous text. */
bool tarnToolOutputSet(tarn_tool_output *pOutput, bool bSuccess, const char *sContent);
/* Copies the image; the media type is cut to 31 bytes. */
bool tarnToolOutputSetImage(tarn_tool_output *pOutput, const void *pBytes, size_t iSize, const char *sMediaType);
/* A failed output with text: OK when stored. */
tarn_result tarnToolOutputFail(tarn_tool_output *pOutput, const char *sText);

/* The writer of a v2 tool callback: valid only while the callback runs.
 * Misuse returns false; the first error is kept and reported when the
 * callback has returned. A writer kept past its callback is refused: its
 * calls return false, with CONTEXT where they take an error record. */
typedef struct tarn_tool_result_writer tarn_tool_result_writer;

typedef enum tarn_artifact_kind TARN_ENUM_BASE {
    TARN_ARTIFACT_TOOL_OUTPUT = 0
} tarn_artifact_kind;

#define TARN_SHA256_HEX_CAPACITY 65

/* A registered artifact; strings live as long as the runtime. */
typedef struct tarn_artifact_info {
    uint32_t uSize;
    uint32_t uAbiVersion;
    uint64_t uArtifactId;
    tarn_artifact_kind eKind;
    int64_t iCreatedAtUs; /* Unix microseconds */
    uint64_t uAgentId;
    uint64_t uRunId;
    uint64_t uTaskId;
    const char *sSource;
    const char *sPath; /* display path */
    const char *sMediaType;
    uint64_t uSizeBytes;
    char sSha256[TARN_SHA256_HEX_CAPACITY];
} tarn_artifact_info;

/* One bounded read of an artifact; pData is owned and reused. */
typedef struct tarn_artifact_chunk {
    uint32_t uSize;
    uint32_t uAbiVersion;
    uint8_t *pData;
    size_t iSize;
    uint64_t uOffset;
    uint64_t uTotalSize;
    bool bEof;
} tarn_artifact_chunk;

void tarnArtifactInfoInit(tarn_artifact_info *pInfo);
void tarnArtifactChunkInit(tarn_artifact_chunk *pChunk);
/* Frees the data and initialises the record again. */
void tarnArtifactChunkUnit(tarn_artifact_chunk *pChunk);

bool tarnToolResultWriterSetSuccess(tarn_tool_result_writer *pWriter, bool bSuccess);
/* Appends length bytes of UTF-8 without NUL; text and image share the
 * call's byte limit. */
bool tarnToolResultWriterWrite(tarn_tool_result_writer *pWriter, const char *sText, size_t iLength);
bool tarnToolResultWriterWriteText(tarn_tool_result_writer *pWriter, const char *sText);
/* A second image replaces the first; the media type is 1 to 31 bytes. */
bool tarnToolResultWriterSetImage(tarn_tool_result_writer *pWriter, const void *pBytes, size_t iSize,
                                  const char *sMediaType);
/* Publishes the full result as an artifact (once per writer) and fills
 * the info from the registry. */
bool tarnToolResultWriterSaveArtifact(tarn_tool_result_writer *pWriter, const tarn_tool_context *pContext,
                                      const char *sText, size_t iSize, const char *sMediaType,
                                      tarn_artifact_info *pInfo, tarn_error *pError);

/* ---- Artifacts ------------------------------------------------------------------------ */

/* tarn_artifact_store (declared with the agent options) is a host-owned
 * storage root the runtime names files in; it accepts no user or tool
 * path. */
/* Clones the handle; the caller may close its own afterwards. */
tarn_artifact_store *tarnArtifactStoreCreate(struct xroot *pDirectory, tarn_error *pError);
tarn_artifact_store *tarnArtifactStoreRef(tarn_artifact_store *pStore);
void tarnArtifactStoreRelease(tarn_artifact_store *pStore);

/* 0 for NULL or a failed lock. */
size_t tarnRuntimeArtifactCount(tarn_runtime *pRuntime);
/* Copy the record over the info, except its size and ABI words. */
bool tarnRuntimeArtifactAt(tarn_runtime *pRuntime, size_t iIndex, tarn_artifact_info *pInfo);
bool tarnRuntimeArtifactGetInfo(tarn_runtime *pRuntime, uint64_t uArtifactId, tarn_artifact_info *pInfo);
/* At most iMaxBytes (0 selects 65536, at most 1 MiB) from the offset; the
 * file must still be the regular file of the registered size. */
bool tarnRuntimeReadArtifact(tarn_runtime *pRuntime, uint64_t uArtifactId, uint64_t uOffset, size_t iMaxBytes,
                             tarn_artifact_chunk *pChunk, tarn_error *pError);

/* ---- Permission resources and paths ----------------------------------------------------- */

typedef enum tarn_resource_kind TARN_ENUM_BASE {
    TARN_RESOURCE_NONE = 0,
    TARN_RESOURCE_PATH = 1,
    TARN_RESOURCE_COMMAND = 2,
    TARN_RESOURCE_PROCESS = 3,
    TARN_RESOURCE_NETWORK = 4,
    TARN_RESOURCE_EXTERNAL_SERVICE = 5,
    TARN_RESOURCE_SECRET = 6,
    TARN_RESOURCE_SCHEDULE = 7,
    TARN_RESOURCE_AGENT = 8
} tarn_resource_kind;

typedef uint32_t tarn_resource_access;

#define TARN_RESOURCE_ACCESS_READ ((tarn_resource_access)1)
#define TARN_RESOURCE_ACCESS_WRITE ((tarn_resource_access)2)
#define TARN_RESOURCE_ACCESS_EXECUTE ((tarn_resource_access)4)
#define TARN_RESOURCE_ACCESS_CONTROL ((tarn_resource_access)8)
#define TARN_RESOURCE_ACCESS_CONNECT ((tarn_resource_access)16)
#define TARN_RESOURCE_ACCESS_USE ((tarn_resource_access)32)

/* One declared resource; the text is borrowed for the permission callback. */
typedef struct tarn_permission_resource {
    tarn_resource_kind eKind;
    tarn_resource_access uAccess;
    const char *sResource;
} tarn_permission_resource;

/* Collects the resources a call declares; lives only for the description. */
typedef struct tarn_permission_resource_writer tarn_permission_resource_writer;

/* At most 64 resources and 16384 bytes of text; the first error is kept
 * and every later add returns false. */
bool tarnPermissionResourceWriterAdd(tarn_permission_resource_writer *pWriter, tarn_resource_kind eKind,
                                     tarn_resource_access uAccess, const char *sResource);

/* The describer every built-in tool uses; pUserData is the agent. */
tarn_result tarnBuiltinDescribePermissions(void *pUserData, const tarn_tool_context *pContext,
                                           const char *sArgumentsJson, tarn_permission_resource_writer *pWriter,
                                           tarn_error *pError);

/* A live allow-external flag shared by an agent and its descendants. */
typedef struct tarn_file_scope tarn_file_scope;

tarn_file_scope *tarnFileScopeCreate(bool bAllowExternal);
tarn_file_scope *tarnFileScopeRef(tarn_file_scope *pScope);
void tarnFileScopeRelease(tarn_file_scope *pScope);
/* Any thread; later path checks of every sharer see the change. */
void tarnFileScopeSetExternal(tarn_file_scope *pScope, bool bAllow);
/* false for NULL. */
bool tarnFileScopeExternal(const tarn_file_scope *pScope);

/* Configuration refused once the agent is bound to an executor or has run. */
bool tarnAgentSetFileScope(tarn_agent *pAgent, tarn_file_scope *pScope, tarn_error *pError);
bool tarnAgentAllowExternalPaths(tarn_agent *pAgent, bool bAllow, tarn_error *pError);
/* The directory becomes "@alias/..."; alias of 1 to 48 of [a-z0-9-], at
 * most eight mounts. */
bool tarnAgentMountDirectory(tarn_agent *pAgent, const char *sAlias, const char *sDirectory, tarn_error *pError);

/* A component ".git" or ".hadro" in any letter case. */
bool tarnPathIsProtected(const char *sPath);
/* The owned absolute path a tool may use, or NULL with the refusal. */
char *tarnAgentResolvePath(tarn_agent *pAgent, const char *sPath, tarn_error *pError);
/* The mount form, or the workspace-relative form, of an absolute path. */
char *tarnAgentDisplayPath(tarn_agent *pAgent, const char *sPath);
/* A corrected read path that names an existing object, or NULL. */
char *tarnReadPathRepair(tarn_agent *pAgent, const char *sPath);

/* ---- Request identities ------------------------------------------------------------------- */

#define TARN_REQUEST_ID_CAPACITY 33

/* A stable 128-bit identity of one exact call for an external service. */
typedef struct tarn_tool_request_token {
    uint32_t uSize;
    uint32_t uAbiVersion;
    char sId[TARN_REQUEST_ID_CAPACITY]; /* 32 lower-case hex digits */
    int64_t iCreatedAt;                 /* Unix seconds */
    bool bPersistent;
    bool bRecovered;
} tarn_tool_request_token;

void tarnToolRequestTokenInit(tarn_tool_request_token *pToken);
/* Only inside a live v2 callback, with its own writer and context. The
 * scope names the service or account (1 to 256 bytes, no control bytes). */
bool tarnToolResultWriterPrepareRequest(tarn_tool_result_writer *pWriter, const tarn_tool_context *pContext,
                                        const char *sScope, tarn_tool_request_token *pToken, tarn_error *pError);

/* ---- Tasks ------------------------------------------------------------------------------ */

typedef enum tarn_task_kind TARN_ENUM_BASE {
    TARN_TASK_PROCESS = 0,
    TARN_TASK_AGENT = 1,
    TARN_TASK_SCHEDULED = 2
} tarn_task_kind;

typedef enum tarn_task_state TARN_ENUM_BASE {
    TARN_TASK_PENDING = 0,
    TARN_TASK_RUNNING = 1,
    TARN_TASK_SUCCEEDED = 2,
    TARN_TASK_FAILED = 3,
    TARN_TASK_CANCELLED = 4,
    TARN_TASK_TIMED_OUT = 5,
    TARN_TASK_LOST = 6
} tarn_task_state;

typedef enum tarn_task_event_kind TARN_ENUM_BASE {
    TARN_TASK_EVENT_CREATED = 0,
    TARN_TASK_EVENT_STATE_CHANGED = 1,
    TARN_TASK_EVENT_CANCEL_REQUESTED = 2,
    TARN_TASK_EVENT_RESTORED = 3,
    TARN_TASK_EVENT_NOTICE_TAKEN = 4
} tarn_task_event_kind;

typedef enum tarn_task_wait_mode TARN_ENUM_BASE {
    TARN_TASK_WAIT_ANY = 0,
    TARN_TASK_WAIT_ALL = 1
} tarn_task_wait_mode;

/* One entry of a task's event ring; times are Unix microseconds. */
typedef struct tarn_task_event {
    uint64_t uTaskId;
    uint64_t uRevision;
    tarn_task_event_kind eKind;
    tarn_task_state eState;
    int64_t iTimestampUs;
} tarn_task_event;

/* A task's metadata; strings are borrowed from whatever filled it. */
typedef struct tarn_task_info {
    uint32_t uSize;
    uint32_t uAbiVersion;
    uint64_t uTaskId;
    uint64_t uOwnerAgentId;
    uint64_t uOwnerRunId;
    uint64_t uParentTaskId;
    tarn_task_kind eKind;
    tarn_task_state eState;
    uint64_t uRevision;
    int64_t iCreatedAtUs;
    int64_t iStartedAtUs;
    int64_t iEndedAtUs;
    int64_t iScheduledAtUs;
    bool bExitStatusValid;
    int32_t iExitCode;
    int32_t iExitSignal;
    int32_t iStopReason;
    bool bNoticeTaken;
    const char *sOwnerSession;
    const char *sLabel;
    const char *sNotify;
    const char *sScheduleId;
    uint64_t uScheduleGeneration;
} tarn_task_info;

/* One bounded read of a task's streams and result; the buffers are owned. */
typedef struct tarn_task_output {
    uint8_t *pStdout;
    size_t iStdoutSize;
    uint64_t uStdoutStart;
    uint64_t uStdoutNext;
    bool bStdoutDropped;
    uint8_t *pStderr;
    size_t iStderrSize;
    uint64_t uStderrStart;
    uint64_t uStderrNext;
    bool bStderrDropped;
    char *sResult;
    size_t iResultSize;
    uint64_t uResultStart;
    uint64_t uResultNext;
    bool bResultDropped;
    bool bComplete;
} tarn_task_output;

/* What a host gives for a task a schedule claim runs. */
typedef struct tarn_scheduled_task_config {
    uint32_t uSize;
    uint32_t uAbiVersion;
    uint64_t uOwnerAgentId;
    uint64_t uOwnerRunId;
    uint64_t uParentTaskId;
    const char *sOwnerSession; /* at most 4096 bytes */
    const char *sLabel;        /* 1 to 2048 bytes */
    const char *sNotify;       /* at most 500 bytes */
    int64_t iScheduledAtUs;
    const char *sScheduleId;   /* 1 to 128 bytes exactly when a generation is given */
    uint64_t uScheduleGeneration;
} tarn_scheduled_task_config;

/* A finished task the model should hear about; strings borrowed from the
 * task. */
typedef struct tarn_task_notice {
    uint64_t uTaskId;
    tarn_task_kind eKind;
    int32_t iExitCode;
    bool bExitedCleanly;
    const char *sNotify;
    const char *sPreview;
} tarn_task_notice;

typedef struct tarn_watchdog_digest {
    bool bShouldWake;
    uint64_t uNextWakeMs; /* 0: no timer needed */
    size_t iRunningTasks;
    size_t iStalledTasks;
    size_t iUncollectedNotices;
} tarn_watchdog_digest;

/* An immutable copy of the task table, sorted by id. */
typedef struct tarn_task_snapshot tarn_task_snapshot;

void tarnTaskInfoInit(tarn_task_info *pInfo);
void tarnTaskOutputInit(tarn_task_output *pOutput);
/* Frees the three buffers and zeroes the record. */
void tarnTaskOutputUnit(tarn_task_output *pOutput);
void tarnScheduledTaskConfigInit(tarn_scheduled_task_config *pConfig);

/* Visible tasks; 0 for NULL. */
size_t tarnRuntimeTaskCount(tarn_runtime *pRuntime);
/* Every task, or those of one agent when the id is not 0. */
tarn_task_snapshot *tarnRuntimeTaskSnapshot(tarn_runtime *pRuntime, uint64_t uOwnerAgentId, tarn_error *pError);
tarn_task_snapshot *tarnTaskSnapshotRef(tarn_task_snapshot *pSnapshot);
void tarnTaskSnapshotRelease(tarn_task_snapshot *pSnapshot);
size_t tarnTaskSnapshotCount(const tarn_task_snapshot *pSnapshot);
/* Copies one record; its strings live as long as the snapshot. */
bool tarnTaskSnapshotTaskAt(const tarn_task_snapshot *pSnapshot, size_t iIndex, tarn_task_info *pInfo);
bool tarnTaskSnapshotFind(const tarn_task_snapshot *pSnapshot, uint64_t uTaskId, tarn_task_info *pInfo);
bool tarnTaskSnapshotStopRequested(const tarn_task_snapshot *pSnapshot, uint64_t uTaskId);

/* At most iMaxBytes (0 selects 65536, capped by the retained bytes per
 * task) over stdout, stderr and the result, from the given offsets. The
 * output is released first, so it can be reused. */
bool tarnRuntimeReadTaskOutput(tarn_runtime *pRuntime, uint64_t uTaskId, uint64_t uStdoutOffset,
                               uint64_t uStderrOffset, uint64_t uResultOffset, size_t iMaxBytes,
                               tarn_task_output *pOutput, tarn_error *pError);
/* Ring events above the revision, oldest first. */
bool tarnRuntimeReadTaskEvents(tarn_runtime *pRuntime, uint64_t uTaskId, uint64_t uAfterRevision,
                               tarn_task_event *pEvents, size_t iCapacity, size_t *pCount, uint64_t *pNextRevision,
                               bool *pHistoryLost, tarn_error *pError);
/* Deadline in povaClockUs, POVA_DEADLINE_NEVER for none. */
tarn_result tarnRuntimeWaitTasks(tarn_runtime *pRuntime, const uint64_t *pTaskIds, size_t iCount,
                                 tarn_task_wait_mode eMode, uint64_t uDeadline, xcancel *pCancel,
                                 uint64_t *pCompletedTaskId, tarn_error *pError);
bool tarnRuntimeCancelTask(tarn_runtime *pRuntime, uint64_t uTaskId, tarn_error *pError);
/* Only a finished task leaves the table. */
bool tarnRuntimeReleaseTask(tarn_runtime *pRuntime, uint64_t uTaskId, tarn_error *pError);

bool tarnRuntimeCreateScheduledTask(tarn_runtime *pRuntime, const tarn_scheduled_task_config *pConfig,
                                    uint64_t *pTaskId, tarn_error *pError);
bool tarnRuntimeStartScheduledTask(tarn_runtime *pRuntime, uint64_t uTaskId, tarn_error *pError);
/* Keeps the tail of the result text within the retained bytes per task. */
bool tarnRuntimeFinishScheduledTask(tarn_runtime *pRuntime, uint64_t uTaskId, tarn_result eResult,
                                    const char *sResultText, tarn_error *pError);
/* Metadata from host storage; running work comes back LOST. */
bool tarnRuntimeRestoreTask(tarn_runtime *pRuntime, const tarn_task_info *pInfo, uint64_t *pTaskId,
                            tarn_error *pError);

/* Finished tasks of the agent (or of none) not yet noticed; call from the
 * thread that drives the agent. Strings stay owned by the tasks. */
size_t tarnAgentTakeTaskNotices(tarn_agent *pAgent, tarn_task_notice *pNotices, size_t iCapacity);
bool tarnTaskWatchdog(tarn_agent *pAgent, tarn_watchdog_digest *pDigest);

/* ---- Schedules ---------------------------------------------------------------------------- */

typedef enum tarn_schedule_frequency TARN_ENUM_BASE {
    TARN_SCHEDULE_ONCE = 0,
    TARN_SCHEDULE_MINUTELY = 1,
    TARN_SCHEDULE_HOURLY = 2,
    TARN_SCHEDULE_DAILY = 3,
    TARN_SCHEDULE_WEEKLY = 4
} tarn_schedule_frequency;

typedef enum tarn_schedule_timezone TARN_ENUM_BASE {
    TARN_SCHEDULE_TIMEZONE_UTC = 0,
    TARN_SCHEDULE_TIMEZONE_FIXED_OFFSET = 1,
    TARN_SCHEDULE_TIMEZONE_SYSTEM_LOCAL = 2
} tarn_schedule_timezone;

typedef enum tarn_schedule_fold_policy TARN_ENUM_BASE {
    TARN_SCHEDULE_FOLD_EARLIER = 0,
    TARN_SCHEDULE_FOLD_LATER = 1
} tarn_schedule_fold_policy;

typedef enum tarn_schedule_misfire_policy TARN_ENUM_BASE {
    TARN_SCHEDULE_MISFIRE_SKIP = 0,
    TARN_SCHEDULE_MISFIRE_RUN_ONCE = 1,
    TARN_SCHEDULE_MISFIRE_CATCH_UP = 2
} tarn_schedule_misfire_policy;

typedef enum tarn_schedule_overlap_policy TARN_ENUM_BASE {
    TARN_SCHEDULE_OVERLAP_SKIP = 0,
    TARN_SCHEDULE_OVERLAP_QUEUE_ONE = 1
} tarn_schedule_overlap_policy;

/* A recurring job definition. Times are Unix microseconds. */
typedef struct tarn_schedule_config {
    uint32_t uSize;
    uint32_t uAbiVersion;
    const char *sScheduleId;   /* 1 to 128 of [A-Za-z0-9._-] */
    const char *sLabel;        /* 1 to 2048 bytes */
    const char *sNotify;       /* at most 500 bytes */
    const char *sOwnerSession; /* at most 4096 bytes */
    const char *sAgentProfile; /* 1 to 256 bytes when given */
    const char *sInput;        /* at most 1 MiB */
    uint64_t uOwnerAgentId;
    uint64_t uOwnerRunId;
    uint64_t uParentTaskId;
    tarn_schedule_frequency eFrequency;
    uint32_t uInterval;       /* 1; at most 1000000 */
    int64_t iStartAtUs;       /* above 0 */
    uint8_t uWeekdayMask;     /* bit 0 Sunday .. bit 6 Saturday; 0: the start's */
    tarn_schedule_timezone eTimezone;
    int32_t iUtcOffsetSeconds; /* FIXED_OFFSET only: -86399 to 86399 */
    tarn_schedule_fold_policy eFoldPolicy;
    tarn_schedule_misfire_policy eMisfirePolicy; /* RUN_ONCE */
    uint32_t uMisfireGraceSeconds; /* 60; at most 31622400 */
    uint32_t uMaxCatchUp;          /* 1; at most 64 */
    tarn_schedule_overlap_policy eOverlapPolicy; /* QUEUE_ONE */
    uint32_t uMaxConcurrentRuns;   /* 1; at most 16 */
    bool bEnabled;                 /* true */
} tarn_schedule_config;

/* A registered definition; strings are borrowed from the runtime. */
typedef struct tarn_schedule_info {
    uint32_t uSize;
    uint32_t uAbiVersion;
    tarn_schedule_config tConfig;
    uint64_t uGeneration;
    int64_t iNextOccurrenceAtUs; /* 0: exhausted */
    int64_t iLastClaimedAtUs;
    uint64_t uClaimCount;
    uint64_t uMisfireCount;
    size_t iActiveRuns;
} tarn_schedule_info;

/* One claimed run; strings live until the runtime is destroyed. */
typedef struct tarn_schedule_claim {
    uint32_t uSize;
    uint32_t uAbiVersion;
    uint64_t uTaskId;
    uint64_t uScheduleGeneration;
    int64_t iOccurrenceAtUs;
    const char *sScheduleId;
    const char *sLabel;
    const char *sAgentProfile;
    const char *sInput;
} tarn_schedule_claim;

void tarnScheduleConfigInit(tarn_schedule_config *pConfig);
void tarnScheduleInfoInit(tarn_schedule_info *pInfo);
void tarnScheduleClaimInit(tarn_schedule_claim *pClaim);

/* The first occurrence strictly after the instant (at least -1). */
bool tarnScheduleNextOccurrence(const tarn_schedule_config *pConfig, int64_t iAfterUs, int64_t *pNextUs,
                                bool *pHasOccurrence, tarn_error *pError);

bool tarnRuntimeRegisterSchedule(tarn_runtime *pRuntime, const tarn_schedule_config *pConfig, tarn_error *pError);
/* A definition with the cursor and counters a host persisted. */
bool tarnRuntimeRestoreSchedule(tarn_runtime *pRuntime, const tarn_schedule_info *pInfo, tarn_error *pError);
/* A new generation of a live id without active runs. */
bool tarnRuntimeReplaceSchedule(tarn_runtime *pRuntime, const tarn_schedule_config *pConfig, tarn_error *pError);
/* Undoes a replacement nothing has used yet. */
bool tarnRuntimeRevertScheduleReplacement(tarn_runtime *pRuntime, const char *sScheduleId,
                                          uint64_t uCurrentGeneration, uint64_t uPreviousGeneration,
                                          tarn_error *pError);
bool tarnRuntimeSetScheduleEnabled(tarn_runtime *pRuntime, const char *sScheduleId, bool bEnabled,
                                   tarn_error *pError);
bool tarnRuntimeUnregisterSchedule(tarn_runtime *pRuntime, const char *sScheduleId, tarn_error *pError);

size_t tarnRuntimeScheduleCount(tarn_runtime *pRuntime);
bool tarnRuntimeScheduleGetInfo(tarn_runtime *pRuntime, const char *sScheduleId, tarn_schedule_info *pInfo);
/* Index among live schedules in registry order. */
bool tarnRuntimeScheduleAt(tarn_runtime *pRuntime, size_t iIndex, tarn_schedule_info *pInfo);

/* true for a claim and for an idle scheduler; *pClaimed tells them apart.
 * *pNextWakeUs (optional) is 0 when no time-based wake is needed. The
 * claimed task runs; finish it with tarnRuntimeFinishScheduledTask. */
bool tarnRuntimeClaimDueSchedule(tarn_runtime *pRuntime, int64_t iNowUs, tarn_schedule_claim *pClaim,
                                 bool *pClaimed, int64_t *pNextWakeUs, tarn_error *pError);
/* A run at now, whatever the cursor; the cursor does not move. */
bool tarnRuntimeTriggerSchedule(tarn_runtime *pRuntime, const char *sScheduleId, int64_t iNowUs,
                                tarn_schedule_claim *pClaim, tarn_error *pError);

/* ---- Tools and catalogues --------------------------------------------------------------- */

typedef tarn_result (*tarn_tool_execute_fn)(void *pUserData, const tarn_tool_context *pContext,
                                            const char *sArgumentsJson, tarn_tool_output *pOutput, tarn_error *pError);
typedef tarn_result (*tarn_tool_execute_v2_fn)(void *pUserData, const tarn_tool_context *pContext,
                                               const char *sArgumentsJson, tarn_tool_result_writer *pWriter,
                                               tarn_error *pError);
/* Side-effect free: declares what a call would touch. */
typedef tarn_result (*tarn_tool_describe_fn)(void *pUserData, const tarn_tool_context *pContext,
                                             const char *sArgumentsJson, tarn_permission_resource_writer *pWriter,
                                             tarn_error *pError);

/* Caller storage, copied by registration. Exactly one execute callback;
 * a describer unless the effects are exactly READ; owner callbacks both or
 * neither. A serial tool without a group joins its source's group. */
typedef struct tarn_tool_definition {
    const char *sName;
    const char *sDescription;
    const char *sParametersJson; /* JSON Schema text, handed on unparsed */
    bool bStrict;
    tarn_tool_effects uEffects; /* 1 to 255 */
    tarn_tool_execute_fn OnExecute;
    void *pUserData;
    const char *sSource; /* NULL or "": "application" */
    tarn_tool_describe_fn OnDescribePermissions;
    tarn_tool_execute_v2_fn OnExecuteV2;
    size_t iMaxResultBytes; /* 0: the agent's captured-output limit */
    tarn_owner_retain_fn OnOwnerRetain;
    tarn_owner_release_fn OnOwnerRelease;
    bool bParallelSafe;
    const char *sSerialGroup;
} tarn_tool_definition;

/* An immutable, reference-counted catalogue generation. */
typedef struct tarn_tool_catalog tarn_tool_catalog;

/* A catalogue row; the strings are borrowed from the catalogue. */
typedef struct tarn_tool_info {
    const char *sName;
    const char *sDescription;
    const char *sParametersJson;
    const char *sSource;
    bool bStrict;
    tarn_tool_effects uEffects;
    uint64_t uCatalogGeneration;
    bool bDescribesPermissions;
    bool bUsesResultWriter;
    size_t iMaxResultBytes;
    bool bParallelSafe;
    const char *sSerialGroup;
} tarn_tool_info;

typedef struct tarn_tool_concurrency_config {
    uint32_t uSize;
    uint32_t uAbiVersion;
    const char *sToolName; /* alias names reach their tool */
    bool bParallelSafe;
    const char *sSerialGroup; /* empty: the source for a serial tool */
} tarn_tool_concurrency_config;

void tarnToolConcurrencyConfigInit(tarn_tool_concurrency_config *pConfig);

tarn_tool_catalog *tarnToolCatalogRef(tarn_tool_catalog *pCatalog);
void tarnToolCatalogRelease(tarn_tool_catalog *pCatalog);
uint64_t tarnToolCatalogGeneration(const tarn_tool_catalog *pCatalog);
size_t tarnToolCatalogCount(const tarn_tool_catalog *pCatalog);
bool tarnToolCatalogToolAt(const tarn_tool_catalog *pCatalog, size_t iIndex, tarn_tool_info *pInfo);

tarn_tool_catalog *tarnRuntimeToolCatalogSnapshot(tarn_runtime *pRuntime);
bool tarnRuntimeRegisterTool(tarn_runtime *pRuntime, const tarn_tool_definition *pDefinition, tarn_error *pError);
bool tarnRuntimeUnregisterTool(tarn_runtime *pRuntime, const char *sName, tarn_error *pError);
/* removed: the replaced entries of that source, 0 on failure. */
bool tarnRuntimeReplaceToolsBySource(tarn_runtime *pRuntime, const char *sSource,
                                     const tarn_tool_definition *pDefinitions, size_t iCount, size_t *pRemoved,
                                     tarn_error *pError);
bool tarnRuntimeConfigureToolConcurrency(tarn_runtime *pRuntime, const tarn_tool_concurrency_config *pConfig,
                                         tarn_error *pError);
/* Retry-safety only for tools limited to READ, NETWORK, EXTERNAL_SERVICE
 * and SECRETS; agents see it once they adopt the runtime's catalogue. */
bool tarnRuntimeConfigureToolRecovery(tarn_runtime *pRuntime, const char *sName, bool bRetrySafeRead,
                                      tarn_error *pError);

/* Agent catalogues change only while the agent is idle. */
tarn_tool_catalog *tarnAgentToolCatalogSnapshot(tarn_agent *pAgent);
bool tarnAgentAdoptRuntimeToolCatalog(tarn_agent *pAgent, tarn_error *pError);
bool tarnAgentRegisterTool(tarn_agent *pAgent, const tarn_tool_definition *pDefinition, tarn_error *pError);
bool tarnAgentUnregisterTool(tarn_agent *pAgent, const char *sName, tarn_error *pError);
bool tarnAgentReplaceToolsBySource(tarn_agent *pAgent, const char *sSource, const tarn_tool_definition *pDefinitions,
                                   size_t iCount, size_t *pRemoved, tarn_error *pError);
bool tarnAgentUnregisterToolsBySource(tarn_agent *pAgent, const char *sSource, size_t *pRemoved, tarn_error *pError);
bool tarnAgentConfigureToolConcurrency(tarn_agent *pAgent, const tarn_tool_concurrency_config *pConfig,
                                       tarn_error *pError);
/* Unlocked reads for the agent's own thread; others take a snapshot. */
size_t tarnAgentToolCount(const tarn_agent *pAgent);
bool tarnAgentToolAt(const tarn_agent *pAgent, size_t iIndex, tarn_tool_info *pInfo);
uint64_t tarnAgentToolRegistryGeneration(const tarn_agent *pAgent);

/* ---- Batch planning ------------------------------------------------------------------------ */

/* An immutable schedule of one model turn's tool calls. */
typedef struct tarn_tool_batch_plan tarn_tool_batch_plan;

typedef struct tarn_tool_batch_item_info {
    uint32_t uSize;
    uint32_t uAbiVersion;
    size_t iSequence;
    uint32_t uWave;
    const char *sToolName; /* alias-resolved */
    tarn_tool_effects uEffects;
    bool bParallelSafe;
    const char *sSerialGroup;
    const tarn_permission_resource *pResources; /* borrowed from the plan */
    size_t iResourceCount;
} tarn_tool_batch_item_info;

void tarnToolBatchItemInfoInit(tarn_tool_batch_item_info *pInfo);
/* At most 4096 calls; ctx may be NULL. */
tarn_tool_batch_plan *tarnAgentPlanToolBatch(tarn_agent *pAgent, const pova_tool_call *pCalls, size_t iCount,
                                             const pova_executor_ctx *pContext, tarn_error *pError);
tarn_tool_batch_plan *tarnToolBatchPlanRef(tarn_tool_batch_plan *pPlan);
void tarnToolBatchPlanRelease(tarn_tool_batch_plan *pPlan);
size_t tarnToolBatchPlanCount(const tarn_tool_batch_plan *pPlan);
uint32_t tarnToolBatchPlanWaveCount(const tarn_tool_batch_plan *pPlan);
bool tarnToolBatchPlanItemAt(const tarn_tool_batch_plan *pPlan, size_t iIndex, tarn_tool_batch_item_info *pInfo);

/* ---- Execution ----------------------------------------------------------------------------- */

typedef enum tarn_risk_level TARN_ENUM_BASE {
    TARN_RISK_LOW = 0,
    TARN_RISK_MEDIUM = 1,
    TARN_RISK_HIGH = 2
} tarn_risk_level;

/* What the permission callback decides on; borrowed for the call. */
struct tarn_permission_request {
    uint64_t uRequestId;
    uint64_t uAgentId;
    uint64_t uRunId;
    uint64_t uCatalogGeneration;
    const char *sToolName;
    const char *sToolCallId;
    tarn_tool_effects uEffects;
    tarn_risk_level eRisk;
    const tarn_permission_resource *pResources;
    size_t iResourceCount;
    const char *sArgumentsJson;
    const char *sWorkspaceRoot;
    uint64_t uAgentTurn;
    xcancel *pCancel;
    uint64_t uDeadline;
};

typedef enum tarn_hook_phase TARN_ENUM_BASE {
    TARN_HOOK_BEFORE_TOOL = 0,
    TARN_HOOK_AFTER_TOOL = 1
} tarn_hook_phase;

struct tarn_hook_event {
    tarn_hook_phase ePhase;
    uint64_t uAgentTurn;
    const char *sToolName;
    tarn_tool_effects uEffects;
    const char *sArgumentsJson;
    const char *sOutput; /* AFTER_TOOL */
    bool bSuccess;       /* AFTER_TOOL */
};

/* One call of a batch; text and image owned (tuzFree). */
typedef struct tarn_tool_batch_result {
    char *sText;
    bool bSuccess;
    bool bEffectApplied;
    uint8_t *pImageBytes;
    size_t iImageSize;
    char sImageMime[TARN_IMAGE_MIME_CAPACITY];
} tarn_tool_batch_result;

/* Runs one call through the pipeline. pPlanned holds the call's planned
 * resources (or its recorded discovery failure), NULL when unplanned.
 * OK means *psText was produced, denials and tool failures included. */
tarn_result tarnToolExecute(tarn_agent *pAgent, const pova_tool_call *pCall, uint64_t uAgentTurn, xcancel *pCancel,
                            uint64_t uDeadline, const tarn_permission_resource_writer *pPlanned, char **psText,
                            bool *pbSuccess, bool *pbEffectApplied, uint8_t **ppImage, size_t *piImageSize,
                            char *sImageMime, tarn_error *pError);
/* Plans the batch and runs it wave by wave; results[i] for calls[i]. */
bool tarnToolBatchRun(tarn_agent *pAgent, const pova_tool_call *pCalls, size_t iCount,
                      const pova_executor_ctx *pContext, tarn_tool_batch_result *pResults, tarn_error *pError);

/* Fills an executor record that runs the agent's tools; seals the agent's
 * file configuration for good. The agent must outlive the binding. */
bool tarnExecutorBind(pova_executor *pExecutor, tarn_agent *pAgent, tarn_error *pError);
void tarnExecutorUnbind(pova_executor *pExecutor);
/* The record's operations; pState is its pUserData. */
bool tarnExecutorListTools(void *pState, pova_request *pRequest);
bool tarnExecutorExecute(void *pState, const pova_tool_call *pCall, const pova_executor_ctx *pContext,
                         pova_executor_result *pResult);
bool tarnExecutorExecuteBatch(void *pState, const pova_tool_call *pCalls, size_t iCount,
                              const pova_executor_ctx *pContext, pova_executor_result *pResults);
void tarnExecutorBatchResultsUnit(void *pState, pova_executor_result *pResults, size_t iCount);

/* The built-in tools; their handlers come with the tool modules. */
bool tarnAgentRegisterBuiltinReadOnlyTools(tarn_agent *pAgent, tarn_error *pError);
bool tarnAgentRegisterBuiltinTools(tarn_agent *pAgent, tarn_error *pError);

/* The optional "python" tool (source "builtin-python", effects PROCESS),
 * which neither built-in registration adds: one persistent interpreter per
 * agent (sPythonPath) whose state survives between calls, or a fresh one
 * as a background task. Failures the model can act on are failed outputs
 * with OK; without sPythonPath every call fails that way. */
bool tarnAgentRegisterPythonTool(tarn_agent *pAgent, tarn_error *pError);
tarn_result tarnToolPython(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                           tarn_tool_output *pOutput, tarn_error *pError);

/* ---- Process output ---------------------------------------------------------------------- */

/* Captures one child's stdout and stderr: a small inline head per stream
 * for previews, the full streams spilled to log files once they outgrow it,
 * under a byte bound. Log files live in the "process" directory of an
 * artifact root, one directory per capture named by 32 lower-case hex
 * digits, collected by age and a byte budget once their capture finished;
 * explicit destinations are created exclusively and never collected. */
typedef struct tarn_process_output tarn_process_output;

typedef struct tarn_process_output_options {
    uint32_t uSize;               /* 56; nothing else is accepted */
    struct xroot *pDirectory;     /* artifact root, borrowed; NULL: no store */
    const char *sStdoutPath;      /* explicit destinations, resolved by the caller */
    const char *sStderrPath;
    size_t iInlineBytes;          /* 12288, 256..1048576; a third per stream */
    uint64_t uMaxBytes;           /* 64 MiB stored for both streams, 1..1 GiB */
    bool bFilesFromStart;         /* create the log files at once */
    bool bMergeStderr;            /* stderr recorded in the stdout stream */
} tarn_process_output_options;

void tarnProcessOutputOptionsInit(tarn_process_output_options *pOptions);
tarn_process_output *tarnProcessOutputCreate(const tarn_process_output_options *pOptions, tarn_error *pError);
/* false only for misuse, a finished capture or a failed lock: storage
 * problems are recorded in the capture and show in its snapshot. */
bool tarnProcessOutputWrite(tarn_process_output *pOutput, bool bStderr, const void *pBytes, size_t iSize);
/* Closes the files, writes the finished marker, releases the active lock;
 * idempotent. */
void tarnProcessOutputFinish(tarn_process_output *pOutput);
/* An owned JSON object describing both streams (with previews when asked);
 * NULL on failure. Released with tuzValueRelease. */
xvalue *tarnProcessOutputSnapshot(tarn_process_output *pOutput, bool bIncludeText);
/* Finishes, closes and frees; NULL ignored. */
void tarnProcessOutputDestroy(tarn_process_output *pOutput);
/* Removes finished captures older than the age (0: no age limit) and,
 * oldest first, while the store holds more than the budget (0: 1 GiB).
 * true when everything was accounted for and the store is within it. */
bool tarnProcessOutputCollect(struct xroot *pDirectory, uint64_t uMaxBytes, uint64_t uMaxAgeSeconds);
/* Opens the stream's file, creating the capture directory on first need. */
bool tarnProcessOutputOpenStream(tarn_process_output *pOutput, xprocessstream eStream);
/* At most iMaxBytes stored bytes of a stream from the offset (clamped to
 * what it holds): an owned copy in *ppBytes (NUL after its size), the next
 * offset, and whether the stream dropped bytes past its bound. */
bool tarnProcessOutputRead(tarn_process_output *pOutput, xprocessstream eStream, uint64_t uOffset,
                           size_t iMaxBytes, uint8_t **ppBytes, size_t *pSize, uint64_t *pNextOffset,
                           bool *pDropped);
/* Thread body: reads the process stream in 16384-byte pieces into the
 * capture until its end; a read error marks the stream cut short. */
void tarnProcessPump(xprocess *pProcess, xprocessstream eStream, tarn_process_output *pOutput);

/* ---- Exploration tools ------------------------------------------------------------------- */

/* ls, glob and grep: read-only tool handlers; pUserData is the agent. */
tarn_result tarnToolLs(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                       tarn_tool_output *pOutput, tarn_error *pError);
tarn_result tarnToolGlob(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                         tarn_tool_output *pOutput, tarn_error *pError);
tarn_result tarnToolGrep(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                         tarn_tool_output *pOutput, tarn_error *pError);
/* The owned path a discovery may start from: resolved through the agent,
 * and unless external paths are allowed its real form must lie within the
 * real form of its root (workspace, mount or results directory). */
char *tarnExploreResolveRoot(tarn_agent *pAgent, const char *sPath, tarn_error *pError);
/* "@results/...", "@alias/..." or the workspace-relative form (empty for
 * the root itself); owned, NULL when memory runs out. */
char *tarnExploreDisplayPath(tarn_agent *pAgent, const char *sNativePath);
/* A "/"-separated pattern against a relative path: "**" segments cross
 * directories; "*" and "?" stay within one segment; no classes. A pattern
 * without "/" matches the last segment only. */
bool tarnGlobMatch(const char *sPattern, const char *sPath, bool bIgnoreCase);

/* ---- File tools ------------------------------------------------------------------------- */

/* The built-in read, write and edit handlers; pUserData is the agent.
 * Problems the model can act on are failed outputs with OK; memory and
 * incomplete reads return ERROR, a cancelled read CANCELLED. */
tarn_result tarnToolRead(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                         tarn_tool_output *pOutput, tarn_error *pError);
tarn_result tarnToolWrite(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                          tarn_tool_output *pOutput, tarn_error *pError);
tarn_result tarnToolEdit(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                         tarn_tool_output *pOutput, tarn_error *pError);
/* NULL when the read path is usable, else the static message why not. */
const char *tarnReadPathValidate(const char *sPath);
/* The path is valid, not a results path, resolves through the agent and
 * names an existing regular file or directory. */
bool tarnReadPathCandidateExists(tarn_agent *pAgent, const char *sPath);

/* ---- MCP servers --------------------------------------------------------------------------- */

typedef enum tarn_mcp_transport TARN_ENUM_BASE {
    TARN_MCP_TRANSPORT_STDIO = 0,
    TARN_MCP_TRANSPORT_STREAMABLE_HTTP = 1
} tarn_mcp_transport;

/* Reported, never stored. */
typedef enum tarn_mcp_server_state TARN_ENUM_BASE {
    TARN_MCP_SERVER_DISCONNECTED = 0,
    TARN_MCP_SERVER_READY = 1,
    TARN_MCP_SERVER_FAILED = 2,
    TARN_MCP_SERVER_DISABLED = 3
} tarn_mcp_server_state;

/* A NULL sValue removes the inherited variable. */
typedef struct tarn_mcp_environment {
    const char *sName;
    const char *sValue;
} tarn_mcp_environment;

typedef struct tarn_mcp_http_header {
    const char *sName;
    const char *sValue;
} tarn_mcp_http_header;

/* One server definition; registration checks it and copies everything. */
typedef struct tarn_mcp_server_config {
    uint32_t uSize;
    uint32_t uAbiVersion;
    const char *sServerId;   /* 1 to 128 of [A-Za-z0-9._-] */
    const char *sSummary;    /* 1 to 2048 bytes, one line */
    const char *sProgram;    /* stdio only */
    const char *const *psArguments;
    size_t iArgumentCount;   /* at most 256 */
    const char *sWorkingDirectory;
    const tarn_mcp_environment *pEnvironment;
    size_t iEnvironmentCount; /* at most 256 */
    bool bInheritEnvironment;
    const char *sProtocolVersion; /* "2025-11-25" or "2026-07-28" (default) */
    uint32_t uStartupTimeoutMs;   /* 30000 */
    uint32_t uRequestTimeoutMs;   /* 30000 */
    size_t iMaxMessageBytes;      /* 4 MiB; at least 1024 */
    size_t iMaxTools;             /* 1024; at most 4096 */
    tarn_tool_effects uDefaultToolEffects; /* EXTERNAL_SERVICE */
    bool bTrustReadOnlyAnnotations;
    const char *const *psAllowedTools;
    size_t iAllowedToolCount;
    const char *const *psDeniedTools;
    size_t iDeniedToolCount;
    bool bEnabled;
    bool bAutoReconnect;
    xcancel *pCancel;   /* borrowed ceiling */
    uint64_t uDeadline; /* absolute monotonic microseconds; 0 or all-ones: none */
    tarn_mcp_transport eTransport;
    const char *sEndpoint; /* Streamable HTTP only */
    const tarn_mcp_http_header *pHttpHeaders;
    size_t iHttpHeaderCount; /* Streamable HTTP only; at most 128 */
} tarn_mcp_server_config;

/* The stand-alone stdio client's configuration (unversioned). */
typedef struct tarn_mcp_stdio_config {
    const char *sServerName;
    const char *sProgram;
    const char *const *psArguments;
    size_t iArgumentCount;
    const char *sWorkingDirectory;
    const char *sProtocolVersion; /* "2025-11-25" */
    uint32_t uStartupTimeoutMs;   /* 30000 */
    uint32_t uRequestTimeoutMs;   /* 30000 */
    size_t iMaxMessageBytes;      /* 4 MiB */
    size_t iMaxTools;             /* 1024 */
    tarn_tool_effects uDefaultToolEffects;
    bool bTrustReadOnlyAnnotations;
    xcancel *pCancel;
    uint64_t uDeadline; /* all-ones: none */
} tarn_mcp_stdio_config;

/* Strings are borrowed from the runtime and live as long as it. */
typedef struct tarn_mcp_server_info {
    uint32_t uSize;
    uint32_t uAbiVersion;
    const char *sServerId;
    const char *sSummary;
    const char *sProtocolVersion;
    const char *sToolSource;
    tarn_mcp_server_state eState;
    uint64_t uSchemaGeneration;
    uint64_t uSchemaExpiresUs; /* monotonic; all-ones: never */
    size_t iDiscoveredToolCount;
    uint64_t uRequestsCompleted;
    bool bEnabled;
    bool bConnected;
    bool bToolsDiscovered;
    bool bServerSupportsToolListChanges;
    tarn_mcp_transport eTransport;
    const char *sEndpoint;
} tarn_mcp_server_info;

/* Strings are borrowed from the client. */
typedef struct tarn_mcp_info {
    const char *sServerName;
    const char *sProtocolVersion;
    const char *sToolSource;
    size_t iToolCount;
    uint64_t uRequestsCompleted;
    bool bConnected;
    bool bServerSupportsToolListChanges;
} tarn_mcp_info;

/* One MCP server connection, of the registry or stand-alone. */
typedef struct tarn_mcp_client tarn_mcp_client;

/* Writes one header line for an HTTP server into the buffer. */
typedef bool (*tarn_mcp_authorization_fn)(void *pUserData, const char *sServerId, const char *sEndpoint,
                                          bool bRefresh, xcancel *pCancel, uint64_t uDeadline, char *pHeader,
                                          size_t iCapacity, tarn_error *pError);

void tarnMcpStdioConfigInit(tarn_mcp_stdio_config *pConfig);
/* Copies the configuration; nothing is started. */
tarn_mcp_client *tarnMcpClientCreate(const tarn_mcp_stdio_config *pConfig, tarn_error *pError);
bool tarnMcpClientConnect(tarn_mcp_client *pClient, tarn_error *pError);
/* false only for NULL arguments. */
bool tarnMcpClientGetInfo(tarn_mcp_client *pClient, tarn_mcp_info *pInfo);
void tarnMcpClientDestroy(tarn_mcp_client *pClient);

void tarnMcpServerConfigInit(tarn_mcp_server_config *pConfig);
void tarnMcpServerInfoInit(tarn_mcp_server_info *pInfo);
/* Registration is cold: the first operation that needs the server connects it. */
bool tarnRuntimeRegisterMcpServer(tarn_runtime *pRuntime, const tarn_mcp_server_config *pConfig,
                                  tarn_error *pError);
/* Atomic; identical definitions keep their connection; a zero count
 * removes the source. *pReplaced: the number of retired definitions. */
bool tarnRuntimeReplaceMcpServersBySource(tarn_runtime *pRuntime, const char *sSource,
                                          const tarn_mcp_server_config *pConfigs, size_t iCount,
                                          size_t *pReplaced, tarn_error *pError);
bool tarnRuntimeSetMcpServerEnabled(tarn_runtime *pRuntime, const char *sServerId, bool bEnabled,
                                    tarn_error *pError);
bool tarnRuntimeDisconnectMcpServer(tarn_runtime *pRuntime, const char *sServerId, tarn_error *pError);
bool tarnRuntimeUnregisterMcpServer(tarn_runtime *pRuntime, const char *sServerId, tarn_error *pError);
/* false for an unknown server and while a request is in flight on it. */
bool tarnRuntimeMcpServerGetInfo(tarn_runtime *pRuntime, const char *sServerId, tarn_mcp_server_info *pInfo);
size_t tarnRuntimeMcpServerCount(tarn_runtime *pRuntime);
/* Deadlines below are absolute monotonic microseconds; 0 or all-ones: none. */
bool tarnRuntimeRefreshMcpServer(tarn_runtime *pRuntime, const char *sServerId, xcancel *pCancel,
                                 uint64_t uDeadline, tarn_error *pError);
/* A NULL function removes the provider. */
bool tarnRuntimeSetMcpAuthorizationProvider(tarn_runtime *pRuntime, tarn_mcp_authorization_fn Provider,
                                            void *pUserData);
/* One resources, prompts or completion request; *psResult: owned compact
 * JSON of the result object. */
bool tarnRuntimeMcpRead(tarn_runtime *pRuntime, const char *sServerId, const char *sMethod,
                        const char *sParamsJson, xcancel *pCancel, uint64_t uDeadline, char **psResult,
                        tarn_error *pError);
/* Owned JSON text describing the server; never connects it. */
char *tarnRuntimeMcpDescribe(tarn_runtime *pRuntime, const char *sServerId, tarn_error *pError);

/* ---- Exec --------------------------------------------------------------------------------- */

/* The handler of the built-in "exec" tool; pUserData is the agent. Runs
 * argv directly in a new process group and stores a JSON result (exit
 * status, output previews, capture files) in the output: OK whether the
 * command succeeded or not; CANCELLED or TIMEOUT (with the output still
 * stored) when the agent's token or deadline stopped it; ERROR when the
 * text could not be stored or "env" is invalid. */
tarn_result tarnToolExec(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                         tarn_tool_output *pOutput, tarn_error *pError);

/* ---- Subagents ---------------------------------------------------------------------------- */

/* One subagent an agent may delegate to. Names are 1 to 128 of
 * [A-Za-z0-9._-]; lists hold at most 4096 unique names of at most 256
 * bytes. */
typedef struct tarn_subagent_definition_config {
    uint32_t uSize;
    uint32_t uAbiVersion;
    const char *sName;
    const char *sDescription;  /* one line, at most 1024 bytes */
    const char *sSystemPrompt; /* at most 256 KiB */
    const char *const *psTools; /* NULL: every parent tool within the effects */
    size_t iToolCount;
    const char *const *psSkills; /* copied for the host */
    size_t iSkillCount;
    const char *sModel;           /* NULL inherits */
    const char *sReasoningEffort; /* NULL inherits */
    uint64_t uContextWindowTokens; /* 0 inherits */
    uint64_t uMaxInputTokens;      /* 0 inherits */
    uint32_t uMaxTurns;            /* 8; 0 unlimited, at most 1024 */
    uint32_t uTimeoutMs;           /* 120000; 0 none, at most a day */
    uint32_t uMaxOutputTokens;     /* 0 inherits */
    size_t iMaxFinalBytes;         /* 64 KiB; 0 selects 64 KiB, at most 16 MiB */
    tarn_tool_effects uAllowedEffects; /* READ; read-only keeps READ and AGENT_DELEGATION */
    uint32_t uMaxDepth;                /* 0 inherits; at most 16 */
    bool bReadOnly;                    /* true */
    bool bAllowBackground;
    bool bAllowDelegation;
    bool bExplicitTools; /* an empty list then means no tools */
    bool bRequireVerificationAfterWrite;
} tarn_subagent_definition_config;

void tarnSubagentDefinitionConfigInit(tarn_subagent_definition_config *pConfig);

/* A roster entry; every pointer borrows from the roster generation. */
typedef struct tarn_subagent_definition_info {
    uint32_t uSize;
    uint32_t uAbiVersion;
    uint64_t uCatalogGeneration;
    const char *sName;
    const char *sDescription;
    const char *sSystemPrompt;
    const char *const *psTools;
    size_t iToolCount;
    const char *const *psSkills;
    size_t iSkillCount;
    const char *sModel;
    const char *sReasoningEffort;
    uint64_t uContextWindowTokens;
    uint64_t uMaxInputTokens;
    uint32_t uMaxTurns;
    uint32_t uTimeoutMs;
    uint32_t uMaxOutputTokens;
    size_t iMaxFinalBytes;
    tarn_tool_effects uAllowedEffects;
    uint32_t uMaxDepth;
    bool bReadOnly;
    bool bAllowBackground;
    bool bAllowDelegation;
} tarn_subagent_definition_info;

void tarnSubagentDefinitionInfoInit(tarn_subagent_definition_info *pInfo);

/* The older one-at-a-time record: background allowed, effects READ when
 * read-only else all, no skills, no delegation. */
typedef struct tarn_subagent_type {
    const char *sName;
    const char *sDescription;
    const char *sSystemPrompt;
    const char *const *psTools;
    size_t iToolCount;
    const char *sModel;
    uint32_t uMaxTurns;
    uint32_t uTimeoutMs;
    uint32_t uMaxOutputTokens;
    size_t iMaxFinalBytes;
    bool bReadOnly;
} tarn_subagent_type;

/* An immutable, reference-counted roster generation (at most 256 entries). */
typedef struct tarn_subagent_catalog tarn_subagent_catalog;

tarn_subagent_catalog *tarnSubagentCatalogRef(tarn_subagent_catalog *pCatalog);
void tarnSubagentCatalogRelease(tarn_subagent_catalog *pCatalog);
uint64_t tarnSubagentCatalogGeneration(const tarn_subagent_catalog *pCatalog);
size_t tarnSubagentCatalogCount(const tarn_subagent_catalog *pCatalog);
/* false for an index out of range or an info record not initialised. */
bool tarnSubagentCatalogDefinitionAt(const tarn_subagent_catalog *pCatalog, size_t iIndex,
                                     tarn_subagent_definition_info *pInfo);

/* A new reference to the agent's current roster; NULL on failure. */
tarn_subagent_catalog *tarnAgentSubagentCatalogSnapshot(tarn_agent *pAgent);
size_t tarnAgentSubagentTypeCount(tarn_agent *pAgent);
/* Each change publishes a new roster and rebuilds the agent's "agent" tool
 * (none for an empty roster); refused while a run is active. On failure
 * the roster and the tool catalogue stay as they were. */
bool tarnAgentReplaceSubagentDefinitions(tarn_agent *pAgent, const tarn_subagent_definition_config *pDefinitions,
                                         size_t iCount, tarn_error *pError);
bool tarnAgentRegisterSubagentType(tarn_agent *pAgent, const tarn_subagent_type *pType, tarn_error *pError);
bool tarnAgentUnregisterSubagentType(tarn_agent *pAgent, const char *sName, tarn_error *pError);

/* ---- Delegation -------------------------------------------------------------------------- */

/* The "agent" tool's handler; pUserData is the agent. Arguments: name and
 * prompt (required), background (boolean), notify (at most 500 bytes) and
 * remind_after_ms (0 to 3600000), the last two for background runs only.
 * A foreground call waits for the child's final report; a background call
 * answers with the id of an AGENT task at once. Refusals are failed
 * outputs with OK; a child that cannot be built is ERROR. */
tarn_result tarnToolAgent(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                          tarn_tool_output *pOutput, tarn_error *pError);

/* A bounded read-only research child of a root agent. */
typedef struct tarn_readonly_subagent_config {
    const char *sSystemPrompt; /* NULL: the built-in read-only prompt */
    tarn_permission_fn OnPermission; /* asked after the read-only filter */
    void *pPermissionUserData;
    tarn_event_fn OnEvent;
    void *pEventUserData;
    uint64_t uParentAgentTurn;
    uint32_t uTimeoutMs;      /* 120000 */
    uint32_t uMaxAgentTurns;  /* 8 */
    uint32_t uMaxOutputTokens; /* 16384 */
    size_t iMaxFinalBytes;    /* 64 KiB; at least 256 */
} tarn_readonly_subagent_config;

void tarnReadOnlySubagentConfigInit(tarn_readonly_subagent_config *pConfig);
/* Runs sTask in a child with a fresh session, its own runtime and only the
 * read, ls, glob and grep tools; the final text is cut to the budget. The
 * result carries the child's depth and delegation id. */
tarn_result tarnAgentRunReadOnlySubagent(tarn_agent *pParent, const tarn_readonly_subagent_config *pConfig,
                                         const char *sTask, struct tarn_run_result *pResult, tarn_error *pError);

/* ---- MCP tools --------------------------------------------------------------------------- */

/* Limits the agent to the listed servers (at most 256 ids); an empty list
 * disables MCP for it. Refused during a run. */
bool tarnAgentSetMcpServers(tarn_agent *pAgent, const char *const *psServerIds, size_t iCount, tarn_error *pError);
/* Adds one admitted tool of a registry server under its wire name;
 * refused during a run. */
bool tarnAgentLoadMcpTool(tarn_agent *pAgent, const char *sServerId, const char *sRemoteName, tarn_error *pError);
/* Publishes every tool of a connected stand-alone client into the agent. */
bool tarnMcpClientRefreshTools(tarn_mcp_client *pClient, tarn_agent *pAgent, tarn_error *pError);
tarn_result tarnMcpClientCallTool(tarn_mcp_client *pClient, const char *sRemoteName, const char *sArgumentsJson,
                                  xcancel *pCancel, uint64_t uDeadline, tarn_tool_output *pOutput,
                                  tarn_error *pError);
/* Model-facing failures become failed outputs with TARN_RESULT_OK;
 * *psFullResult (optional, owned) receives the result's JSON. */
tarn_result tarnMcpCallTool(tarn_mcp_client *pClient, const char *sRemoteName, const char *sArgumentsJson,
                            xcancel *pCancel, uint64_t uDeadline, tarn_tool_output *pOutput, char **psFullResult,
                            const tarn_tool_context *pContext, tarn_error *pError);
/* The discovery tools "tools", "load" and "fetch" (source "builtin.mcp"). */
bool tarnAgentRegisterMcpDiscoveryTools(tarn_agent *pAgent, tarn_error *pError);

/* ---- Background processes ------------------------------------------------------------------ */

/* The built-in background process tools; pUserData is the agent. spawn
 * starts argv as a managed PROCESS task whose output is captured into log
 * files from the start and answers at once; status reports a task, wait
 * blocks for any or all of up to 32 tasks, stdin writes to a process
 * task's input, stop ends a task and reports whether it stopped. Argument
 * and lookup problems are failed outputs with OK; memory failures ERROR. */
tarn_result tarnToolSpawn(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                          tarn_tool_output *pOutput, tarn_error *pError);
tarn_result tarnToolStatus(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                           tarn_tool_output *pOutput, tarn_error *pError);
tarn_result tarnToolWait(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                         tarn_tool_output *pOutput, tarn_error *pError);
tarn_result tarnToolStdin(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                          tarn_tool_output *pOutput, tarn_error *pError);
tarn_result tarnToolStop(void *pUserData, const tarn_tool_context *pContext, const char *sArgumentsJson,
                         tarn_tool_output *pOutput, tarn_error *pError);

/* ---- Recovery ----------------------------------------------------------------------------- */

/* What a resumed run does with one pending tool call. */
typedef enum tarn_recovery_action TARN_ENUM_BASE {
    TARN_RECOVERY_DEFAULT = 0,         /* retry only a call known to be retry-safe */
    TARN_RECOVERY_RETRY = 1,           /* accept at-least-once execution */
    TARN_RECOVERY_RECORD_UNCERTAIN = 2 /* do not execute; record an uncertainty result */
} tarn_recovery_action;

/* One pending call as a snapshot shows it; the texts belong to the
 * snapshot. */
typedef struct tarn_recovery_call_info {
    uint32_t uSize;
    uint32_t uAbiVersion;
    uint64_t uTurn;
    uint64_t uCatalogGeneration;
    const char *sToolCallId;    /* "" when the session has none */
    const char *sToolName;      /* "" when none */
    const char *sArgumentsJson; /* "{}" when none */
    tarn_tool_effects uEffects; /* all bits for a tool no longer registered */
    bool bToolAvailable;
    bool bAutomaticRetrySafe;
} tarn_recovery_call_info;

typedef struct tarn_recovery_decision {
    uint32_t uSize;
    uint32_t uAbiVersion;
    const char *sToolCallId;
    tarn_recovery_action eAction;
} tarn_recovery_decision;

/* At most 4096 decisions, one per pending call id. */
typedef struct tarn_resume_options {
    uint32_t uSize;
    uint32_t uAbiVersion;
    const tarn_recovery_decision *pDecisions;
    size_t iDecisionCount;
} tarn_resume_options;

/* An immutable, reference-counted list of the pending calls. */
typedef struct tarn_recovery_snapshot tarn_recovery_snapshot;

void tarnRecoveryCallInfoInit(tarn_recovery_call_info *pInfo);
void tarnRecoveryDecisionInit(tarn_recovery_decision *pDecision);
void tarnResumeOptionsInit(tarn_resume_options *pOptions);
/* Only while the agent is idle; one reference. */
tarn_recovery_snapshot *tarnAgentRecoverySnapshot(tarn_agent *pAgent, tarn_error *pError);
tarn_recovery_snapshot *tarnRecoverySnapshotRef(tarn_recovery_snapshot *pSnapshot);
void tarnRecoverySnapshotRelease(tarn_recovery_snapshot *pSnapshot);
size_t tarnRecoverySnapshotCount(const tarn_recovery_snapshot *pSnapshot);
/* Copies one entry; its texts stay the snapshot's. */
bool tarnRecoverySnapshotAt(const tarn_recovery_snapshot *pSnapshot, size_t iIndex, tarn_recovery_call_info *pInfo);
/* Asks the host's recovery policy whether a failed host-side operation of
 * the stage may be retried; true after the wait it asked for. Never runs a
 * model or a tool. */
bool tarnAgentWaitRecovery(tarn_agent *pAgent, const char *sStage, tarn_error *pError, uint32_t uAttempt);

/* ---- Compaction --------------------------------------------------------------------------- */

/* Compacts the agent's session now with a model-written summary; refused
 * while a run is active. */
tarn_result tarnAgentCompact(tarn_agent *pAgent, tarn_error *pError);

/* ---- Runs ------------------------------------------------------------------------------- */

/* One agent turn sequence on a thread of its own. */
typedef struct tarn_run tarn_run;
/* Defined with recovery. */
struct tarn_resume_options;

typedef enum tarn_run_state TARN_ENUM_BASE {
    TARN_RUN_CREATED = 0,
    TARN_RUN_RUNNING = 1,
    TARN_RUN_SUCCEEDED = 2,
    TARN_RUN_FAILED = 3,
    TARN_RUN_CANCELLED = 4,
    TARN_RUN_TIMED_OUT = 5
} tarn_run_state;

typedef struct tarn_run_config {
    uint32_t uSize;
    uint32_t uAbiVersion;
    const char *sPrompt;
    bool bResume;
    xcancel *pCancel;   /* borrowed; its cancellation reaches the run */
    uint64_t uDeadline; /* absolute povaClockUs; POVA_DEADLINE_NEVER */
    tarn_event_fn OnEvent; /* NULL keeps the agent's */
    void *pEventUserData;
    const struct tarn_resume_options *pResumeOptions; /* resume only; copied */
} tarn_run_config;

typedef struct tarn_run_info {
    uint32_t uSize;
    uint32_t uAbiVersion;
    uint64_t uRunId;
    tarn_run_state eState;
    tarn_result eResult;
    uint64_t uCreatedUs; /* povaClockUs; 0 until it happened */
    uint64_t uStartedUs;
    uint64_t uEndedUs;
    bool bResume;
} tarn_run_info;

/* Caller storage; tarnRunResultUnit frees the final text. */
typedef struct tarn_run_result {
    char *sFinalText;
    uint64_t uAgentTurns;
    uint64_t uModelCalls;
    uint64_t uToolCalls;
    uint64_t uCompactions;
    uint64_t uRejectedCompactionSummaries;
    uint32_t uAgentDepth;
    uint64_t uDelegationId;
    pova_usage tLastUsage;
    pova_session_stats tFinalSessionStats;
} tarn_run_result;

/* Zeroes the record, writes its size and ABI, and no deadline. */
void tarnRunConfigInit(tarn_run_config *pConfig);
void tarnRunInfoInit(tarn_run_info *pInfo);
void tarnRunResultUnit(tarn_run_result *pResult);
tarn_run *tarnRunCreate(tarn_agent *pAgent, const tarn_run_config *pConfig, tarn_error *pError);
/* A USER message of a TEXT part equal to the prompt and one to four
 * inline PNG, JPEG or WebP images; copied. */
tarn_run *tarnRunCreateWithUserMessage(tarn_agent *pAgent, const tarn_run_config *pConfig,
                                       const pova_message *pUserMessage, tarn_error *pError);
bool tarnRunStart(tarn_run *pRun, tarn_error *pError);
/* Repeatable from any thread; each caller gets its own final text. */
tarn_result tarnRunWait(tarn_run *pRun, uint64_t uDeadline, tarn_run_result *pResult, tarn_error *pError);
bool tarnRunCancel(tarn_run *pRun);
bool tarnRunGetInfo(tarn_run *pRun, tarn_run_info *pInfo);
/* Cancels, joins the run's thread and drops the host's reference. */
void tarnRunDestroy(tarn_run *pRun);
/* Synchronous runs on the calling thread. */
tarn_result tarnAgentRun(tarn_agent *pAgent, const char *sPrompt, tarn_run_result *pResult, tarn_error *pError);
tarn_result tarnAgentResume(tarn_agent *pAgent, tarn_run_result *pResult, tarn_error *pError);
tarn_result tarnAgentResumeWithOptions(tarn_agent *pAgent, const struct tarn_resume_options *pOptions,
                                       tarn_run_result *pResult, tarn_error *pError);

/* ---- Agent loop ---------------------------------------------------------------------------- */

/* The built-in loop; the caller holds the agent's run-exclusion gate. */
tarn_result tarnAgentLoopRun(tarn_agent *pAgent, const char *sPrompt, const pova_message *pUserMessage, bool bResume,
                             const struct tarn_resume_options *pResumeOptions, tarn_run_result *pResult,
                             tarn_error *pError);
/* The model boundary every model call of an agent crosses: the
 * MODEL_DISPATCH extension, then the model callback, the client, or the
 * session's driver. */
pova_result tarnAgentModelCall(tarn_agent *pAgent, const pova_request *pRequest,
                               const struct pova_stream_callbacks *pCallbacks, pova_response **ppResponse,
                               pova_error *pModelError);

TUZ_END_DECLS

#endif
