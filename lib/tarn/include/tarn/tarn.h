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
 * callback has returned. */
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

TUZ_END_DECLS

#endif
