/* pova-session: one conversation with a language model kept as a durable,
 * single-writer ledger with a token budget. The session is an opaque heap
 * object mutated only by its owning thread; readers hand out borrowed views
 * that stay valid until the next mutation.
 *
 * Every operation that takes a pova_error clears it first and fills it on
 * failure; mutators without one return false or 0. Texts this library hands
 * out, and texts that host strategy callbacks return to it, are released
 * with the C library's free(). Host callbacks run under an in-hook flag: a
 * mutating call from inside one is refused with POVA_ERROR_HOOK. */
#ifndef POVA_SESSION_H
#define POVA_SESSION_H

#include <pova/pova.h>

TUZ_BEGIN_DECLS

/* The opaque session object (povaSessionCreate). */
typedef struct pova_session pova_session;

/* ---- Configuration ----------------------------------------------------------- */

#define POVA_SESSION_VERSION "3.0.0-dev"
#define POVA_SESSION_VERSION_MAJOR 3
#define POVA_SESSION_VERSION_MINOR 0
#define POVA_SESSION_VERSION_PATCH 0
#define POVA_SESSION_VERSION_PRERELEASE "dev"
#define POVA_SESSION_ABI_VERSION 2
#define POVA_SESSION_BUDGET_ABI_VERSION 1
#define POVA_SESSION_PERSISTENCE_VERSION 4

/* Summary sections: the durable style's ... */
#define POVA_COMPACTION_SECTION_OBJECTIVE 0x1u
#define POVA_COMPACTION_SECTION_CONSTRAINTS 0x2u
#define POVA_COMPACTION_SECTION_ARCHITECTURE 0x4u
#define POVA_COMPACTION_SECTION_COMPLETED 0x8u
#define POVA_COMPACTION_SECTION_REPOSITORY_STATE 0x10u
#define POVA_COMPACTION_SECTION_VERIFICATION 0x20u
#define POVA_COMPACTION_SECTION_OPEN_ISSUES 0x40u
#define POVA_COMPACTION_SECTION_NEXT_ACTIONS 0x80u
#define POVA_COMPACTION_SECTION_ALL 0xFFu
/* ... and those of the coding and general styles. */
#define POVA_COMPACTION_SECTION_GOAL 0x100u
#define POVA_COMPACTION_SECTION_PREFERENCES 0x200u
#define POVA_COMPACTION_SECTION_PROGRESS 0x400u
#define POVA_COMPACTION_SECTION_KEY_DECISIONS 0x800u
#define POVA_COMPACTION_SECTION_NEXT_STEPS 0x1000u
#define POVA_COMPACTION_SECTION_CRITICAL_CONTEXT 0x2000u
#define POVA_COMPACTION_SECTION_PI_ALL 0x3F00u

typedef enum pova_session_durability POVA_ENUM_BASE {
    /* a record counts as written once it reached the file interface */
    POVA_SESSION_DURABILITY_APPEND = 0,
    /* and once it is flushed to stable storage */
    POVA_SESSION_DURABILITY_FLUSH = 1
} pova_session_durability;

/* Caller storage, 128 bytes; povaSessionConfigInit writes the defaults in
 * the comments. The two texts are borrowed; a session keeps copies. */
typedef struct pova_session_config {
    uint64_t uContextWindowTokens;        /* 204800 */
    uint32_t uMaxOutputTokens;            /* 131072 */
    uint32_t uOutputReserveTokens;        /* 0: derived from the window */
    uint32_t uSafetyReserveTokens;        /* 0: derived from the window */
    uint32_t uRecentTurnsToKeep;          /* 4: their tool results are never pruned */
    uint32_t uToolPruneBytes;             /* 65536 (at least 256) */
    uint32_t uSummaryMaxTokens;           /* 32768 */
    uint32_t uSummaryMinTokens;           /* 64 */
    uint32_t uCompactionRequiredSections; /* 0: every section of the style */
    double fPruneTrigger;                 /* 0.75 of the input budget */
    double fCompactTrigger;               /* 0.95 of the input budget */
    uint32_t uKeepRecentTokens;           /* 20000 */
    uint32_t uSummaryMaxBytes;            /* 32768 */
    uint32_t uUserMessageCapBytes;        /* 0: unlimited */
    uint32_t uToolResultCapBytes;         /* 2000; 0: unlimited */
    uint32_t uToolResultTotalCapBytes;    /* 0; carried, not enforced */
    uint64_t uJournalMaxBytes;            /* 64 MiB replay budget */
    const char *sSummaryStyle;            /* "coding" (NULL, ""), "general" or "durable" */
    const char *sSnapshotPath;            /* kept for the host */
    pova_window_mode eWindowMode;         /* SHARED_CONTEXT */
    uint64_t uMaxInputTokens;             /* 0: the context window */
    pova_session_durability eJournalDurability; /* FLUSH */
} pova_session_config;

/* Versioned caller storage: set uSize and uAbiVersion (povaSessionBudgetInit)
 * before asking for it. */
typedef struct pova_session_budget {
    uint32_t uSize;
    uint32_t uAbiVersion; /* POVA_SESSION_BUDGET_ABI_VERSION */
    pova_window_mode eWindowMode;
    uint32_t uReserved0;
    uint64_t uContextWindowTokens;
    uint64_t uMaxInputTokens;
    uint64_t uInputBudgetTokens;
    uint32_t uMaxOutputTokens;
    uint32_t uOutputReserveTokens;
    uint32_t uSafetyReserveTokens;
    uint32_t uSummaryMaxTokens;
    uint32_t uReserved[4];
} pova_session_budget;

/* NULL is ignored. */
void povaSessionConfigInit(pova_session_config *config);
/* The defaults with the profile's window mode, limits, output reserve and
 * (when not 0) summary tokens; the profile must validate. */
bool povaSessionConfigInitFromProfile(pova_session_config *config, const pova_model_profile *profile,
                                      pova_error *error);
/* 3 % of the window, clamped to 8000 ... 32000. */
uint64_t povaSessionComputeSafetyReserve(uint64_t window);
/* window / 6 between 24576 and 196613 tokens, 4096 below, 32768 above;
 * never above maxOutput. */
uint32_t povaSessionComputeOutputReserve(uint64_t window, uint32_t maxOutput);
/* The prompt room the reserves leave (0 for a window of 0). */
uint64_t povaSessionInputBudget(const pova_session_config *config);
/* Fills defaults and checks the whole record; INVALID_ARGUMENT on failure,
 * the record possibly half-filled then. */
bool povaSessionNormalizeConfig(pova_session_config *config, pova_error *error);
/* Writes the record's size and ABI version and zeros elsewhere. */
void povaSessionBudgetInit(pova_session_budget *budget);
/* A persisted 64-bit identity of the model behind a profile (bit 0 always
 * set); 0 for NULL. */
uint64_t povaSessionProfileFingerprint(const pova_model_profile *profile);

/* ---- States ------------------------------------------------------------------ */

typedef enum pova_session_state POVA_ENUM_BASE {
    POVA_SESSION_STATE_IDLE = 0,
    POVA_SESSION_STATE_USER_APPENDED = 1,
    POVA_SESSION_STATE_MODEL_IN_FLIGHT = 2,
    POVA_SESSION_STATE_TOOLS_PENDING = 3,
    POVA_SESSION_STATE_TOOLS_PARTIAL = 4,
    POVA_SESSION_STATE_TURN_COMPLETE = 5,
    POVA_SESSION_STATE_COMPACTION_PREPARED = 6,
    POVA_SESSION_STATE_COMPACTION_IN_FLIGHT = 7,
    POVA_SESSION_STATE_COMPACTION_COMMITTING = 8, /* never entered */
    POVA_SESSION_STATE_RECOVERY_REQUIRED = 9,
    POVA_SESSION_STATE_CORRUPT = 10
} pova_session_state;

/* "idle", "user_appended", ... "corrupt"; "unknown" for other values. */
const char *povaSessionStateName(pova_session_state state);
/* IDLE, USER_APPENDED, TOOLS_PENDING, TOOLS_PARTIAL and TURN_COMPLETE. */
bool povaSessionIsStable(pova_session_state state);
/* CORRUPT for NULL. */
pova_session_state povaSessionGetState(const pova_session *session);
/* INVALID_ARGUMENT "<label> requires state <required> (current: <state>)"
 * unless the session is in required. */
bool povaSessionRequireState(const pova_session *session, pova_session_state required, const char *label,
                             pova_error *error);

/* ---- Entries ----------------------------------------------------------------- */

/* Kept out of compaction and rendered first. */
#define POVA_SESSION_ENTRY_PINNED 0x1u
/* Stored and persisted only. */
#define POVA_SESSION_ENTRY_SYNTHETIC 0x2u

/* Borrowed views, valid until the next mutation or destruction. */
typedef struct pova_session_entry_view {
    size_t iSize; /* must be sizeof(pova_session_entry_view), 40 */
    uint64_t uSequence;
    uint64_t uTurn;
    uint32_t uFlags;
    const pova_message *pMessage;
} pova_session_entry_view;

typedef struct pova_session_tail {
    uint64_t uTurn;
    pova_role eRole;
    bool bHasMessage;
} pova_session_tail;

typedef struct pova_pending_tool_call {
    uint64_t uTurn;
    const char *sId;
    const char *sName;
    const char *sArgumentsJson;
} pova_pending_tool_call;

typedef struct pova_file_ledger {
    const char *const *psReadFiles;
    size_t iReadFileCount;
    const char *const *psModifiedFiles;
    size_t iModifiedFileCount;
} pova_file_ledger;

/* Mutators of the ledger. Each returns false (0) without an error record
 * when refused, leaving ledger, state and counters unchanged; with a
 * journal attached, the record reaches the journal before the change is
 * visible (see povaSessionGetLastPersistenceError for its failure). */

/* The new turn number, or 0 when refused. */
uint64_t povaSessionBeginTurn(pova_session *session);
/* A deep copy of message for turn (not above the current one), if the
 * state admits the role and tool calls pair with results within the turn. */
bool povaSessionAddMessage(pova_session *session, uint64_t turn, const pova_message *message, uint32_t flags);
/* NULL content counts as "". */
bool povaSessionAddText(pova_session *session, uint64_t turn, pova_role role, const char *content, uint32_t flags);
/* The result of a pending tool call of exactly that turn. */
bool povaSessionAddToolResult(pova_session *session, uint64_t turn, const char *sToolCallId, const char *sContent);
/* The result as a TEXT part and an IMAGE part of the bytes. */
bool povaSessionAddToolResultWithImage(pova_session *session, uint64_t turn, const char *sToolCallId,
                                       const char *sContent, const void *pImageBytes, size_t iImageSize,
                                       const char *sImageMime);
/* A SYNTHETIC USER entry framing content as untrusted reference material;
 * source may be NULL. */
bool povaSessionAddReference(pova_session *session, uint64_t turn, const char *source, const char *content);
/* The response as an ASSISTANT entry, then its usage recorded. */
bool povaSessionAddAssistantResponse(pova_session *session, uint64_t turn, const pova_response *response);
/* A PINNED SYSTEM entry of turn 0 unless the newest one holds the same
 * text; only the newest one renders. */
bool povaSessionSetSystemPrompt(pova_session *session, const char *text, pova_error *error);
/* Borrowed; NULL when none. */
const char *povaSessionGetSystemPrompt(const pova_session *session);
/* USER_APPENDED with nothing pending -> MODEL_IN_FLIGHT. */
bool povaSessionBeginModelCall(pova_session *session, pova_error *error);
/* MODEL_IN_FLIGHT -> USER_APPENDED. */
bool povaSessionAbortModelCall(pova_session *session, pova_error *error);
/* Paths the conversation read or modified, each noted once. */
bool povaSessionNoteFileRead(pova_session *session, const char *path);
bool povaSessionNoteFileModified(pova_session *session, const char *path);

/* ---- Events ------------------------------------------------------------------ */

/* Defined with the statistics. */
typedef struct pova_session_stats pova_session_stats;

typedef enum pova_session_event_type POVA_ENUM_BASE {
    POVA_SESSION_EVENT_TURN_BEGIN = 1,
    POVA_SESSION_EVENT_TURN_END = 2,
    POVA_SESSION_EVENT_ENTRY_ADDED = 3,
    POVA_SESSION_EVENT_FILL_UPDATED = 4,
    POVA_SESSION_EVENT_PRESSURE_CHANGED = 5,
    POVA_SESSION_EVENT_COMPACT_PREPARE = 6,
    POVA_SESSION_EVENT_COMPACT_PLAN = 7,
    POVA_SESSION_EVENT_COMPACT_PROMPT = 8,
    POVA_SESSION_EVENT_COMPACT_SUMMARY = 9,
    POVA_SESSION_EVENT_COMPACT_EVALUATE = 10, /* never emitted */
    POVA_SESSION_EVENT_COMPACT_COMMIT = 11,
    POVA_SESSION_EVENT_COMPACT_ABORT = 12,
    POVA_SESSION_EVENT_LADDER_TRUNCATE = 13,
    POVA_SESSION_EVENT_JOURNAL_RECORD = 14,
    POVA_SESSION_EVENT_CHECKPOINT_SAVED = 15,
    POVA_SESSION_EVENT_SESSION_RECOVERED = 16,
    POVA_SESSION_EVENT_SESSION_FORKED = 17,
    POVA_SESSION_EVENT_SESSION_TRUNCATED = 18,
    POVA_SESSION_EVENT_SESSION_CLEARED = 19
} pova_session_event_type;

/* Everything borrowed for the duration of the callback. */
typedef struct pova_session_event {
    pova_session_event_type eType;
    uint64_t uTurn; /* current turn at emission */
    uint64_t uSeqFrom;
    uint64_t uSeqTo;
    const pova_session_stats *pStats; /* NULL when stats cannot be produced */
    const char *sText;
} pova_session_event;

typedef enum pova_render_action POVA_ENUM_BASE {
    POVA_RENDER_KEEP = 0,
    POVA_RENDER_MODIFIED = 1,
    POVA_RENDER_SKIP = 2
} pova_render_action;

struct pova_session_summary;

/* Borrowed by the session and never persisted. The callbacks may read the
 * session; its mutators refuse them with POVA_ERROR_HOOK. pRenderSummary
 * gets the summary record of povaSessionGetSummary (defined below) and the
 * pre-filled bridge message. */
typedef struct pova_session_hooks {
    pova_render_action (*pRenderMessage)(pova_session *session, uint64_t sequence, uint64_t turn, uint32_t flags,
                                         pova_message *work, void *userData);
    bool (*pRenderSummary)(pova_session *session, const struct pova_session_summary *summary, pova_message *work,
                           void *userData);
    bool (*pRenderComplete)(pova_session *session, pova_request *request, void *userData);
    void (*pOnEvent)(pova_session *session, const pova_session_event *event, void *userData);
    void *pUserData;
    uint32_t uReserved[4];
} pova_session_hooks;

/* NULL removes them; refused inside a hook and outside the stable states. */
bool povaSessionSetHooks(pova_session *session, const pova_session_hooks *hooks);
/* For the session library's modules: delivers one event to pOnEvent under
 * the hook guard (stage "event"); dropped when no one listens or a hook is
 * already running. */
void povaSessionEmitEvent(pova_session *session, pova_session_event_type type, uint64_t from, uint64_t to,
                          const char *text);

/* ---- Session ----------------------------------------------------------------- */

/* NULL config: the defaults. Starts IDLE with an empty ledger. */
pova_session *povaSessionCreate(const pova_session_config *config, pova_error *error);
/* overrides (from povaSessionConfigInit) may only narrow the profile. */
pova_session *povaSessionCreateForProfile(const pova_session_config *overrides, const pova_model_profile *profile,
                                          pova_error *error);
/* Switches the model of a stable session; on failure nothing changes. */
bool povaSessionApplyProfile(pova_session *session, const pova_session_config *overrides,
                             const pova_model_profile *profile, pova_error *error);
/* NULL is ignored. */
void povaSessionDestroy(pova_session *session);
/* The normalised configuration; its texts stay the session's. */
bool povaSessionGetConfig(const pova_session *session, pova_session_config *config);
bool povaSessionGetBudget(const pova_session *session, pova_session_budget *budget);

/* For the session library's modules: sets the code, the message and the
 * cause derived from the code; NULL error is ignored. */
void povaSessionSetError(pova_error *error, pova_error_code code, const char *text);
/* Marks the session as running a host callback; HOOK "session hook
 * re-entered a mutating API at stage '<stage>'" when one already runs. */
bool povaSessionEnterHook(pova_session *session, const char *stage, pova_error *error);
void povaSessionLeaveHook(pova_session *session);

/* ---- Readers ----------------------------------------------------------------- */

/* No allocation and no callbacks; pointers are borrowed until the next
 * mutation. NULL sessions read as empty. */
uint64_t povaSessionCurrentTurn(const pova_session *session);
/* Sequence of the newest entry, 0 when empty. */
uint64_t povaSessionLastSequence(const pova_session *session);
/* Every retained entry, hidden ones included. */
size_t povaSessionEntryCount(const pova_session *session);
/* view->iSize must be 40; the view is cleared and filled in a stable state
 * outside hooks. */
bool povaSessionEntryAt(const pova_session *session, size_t index, pova_session_entry_view *view);
/* The newest active entry that is not a system entry (bHasMessage false
 * when there is none). */
bool povaSessionGetTail(const pova_session *session, pova_session_tail *tail);
size_t povaSessionPendingToolCallCount(const pova_session *session);
bool povaSessionPendingToolCallAt(const pova_session *session, size_t index, pova_pending_tool_call *call);
bool povaSessionGetFileLedger(const pova_session *session, pova_file_ledger *ledger);

/* ---- Journal ----------------------------------------------------------------- */

/* Attaches a journal: path must name a missing or empty file (a journal with
 * records is recovered, not attached). Nothing is written; the next record
 * continues the session's journal sequence. */
bool povaSessionEnableJournal(pova_session *session, const char *sJournalPath, pova_error *error);
/* Forgets the path; no file is touched. */
void povaSessionDisableJournal(pova_session *session);
/* The borrowed path, or NULL without a journal. */
const char *povaSessionJournalPath(const pova_session *session);
/* A stable-storage barrier for APPEND durability. */
bool povaSessionFlushJournal(pova_session *session, pova_error *error);
/* Copies the error of the last failed journal operation; false (record
 * untouched) when none is held. */
bool povaSessionGetLastPersistenceError(const pova_session *session, pova_error *error);
/* Saves a snapshot (povaSessionSave) and then deletes the journal it covers;
 * the journal stays attached and its next record continues the sequence.
 * False after a durable snapshot when the old journal could not be removed. */
bool povaSessionCheckpoint(pova_session *session, const char *sSnapshotPath, pova_error *error);

/* For the session library's modules: replaces the journal path (a NULL or
 * empty one is refused). */
bool povaSessionAttachJournal(pova_session *session, const char *sJournalPath, pova_error *error);
/* For the session library's modules: appends one record of the type with
 * the fields text (",\"key\":value…", may be empty) to an attached journal,
 * write-ahead, with the sequence and checksum filled in. On failure the
 * persistence error is stored and, when the file may be ahead of memory,
 * the session enters RECOVERY_REQUIRED. */
bool povaSessionJournalAppend(pova_session *session, const char *sType, const char *sFieldsJson);
/* For the session library's modules: a journal or snapshot file failure
 * with the runtime's current error as its cause. operation is the tag
 * ("journal-open", "snapshot-write", ...); path may be NULL. */
void povaSessionSetStorageError(pova_error *error, const char *operation, const char *text, const char *path);
/* For the session library's modules: examines a file following links; a
 * missing one succeeds with *exists false and *size 0. */
bool povaSessionStatPath(const char *path, bool *exists, uint64_t *size);

/* ---- Statistics -------------------------------------------------------------- */

typedef enum pova_session_pressure POVA_ENUM_BASE {
    POVA_SESSION_PRESSURE_NONE = 0,
    POVA_SESSION_PRESSURE_PRUNE = 1,
    POVA_SESSION_PRESSURE_COMPACT = 2,
    POVA_SESSION_PRESSURE_OVERFLOW = 3
} pova_session_pressure;

/* Token accounting in caller storage; every sum saturates. */
struct pova_session_stats {
    uint64_t uContextWindowTokens;
    uint64_t uInputBudgetTokens;
    uint64_t uOutputReserveTokens;
    uint64_t uRawActiveTokens;      /* the active history as stored */
    uint64_t uRenderedActiveTokens; /* as rendered, old tool output pruned */
    uint64_t uPruneThresholdTokens;
    uint64_t uCompactThresholdTokens;
    uint64_t uCompactedThroughSequence;
    uint64_t uCurrentTurn;
    uint64_t uEntryCount; /* hidden entries included */
    uint64_t uCompactionCount;
    uint64_t uJournalSequence;
    uint32_t uNextMaxOutputTokens;
    uint32_t uPendingToolCalls;
    bool bJournalEnabled;
    pova_session_pressure ePressure;
    uint64_t uFillExact; /* UINT64_MAX without a usage anchor */
    uint64_t uIncrementMax;
    uint64_t uCachedInputTokens;
    uint64_t uSummaryTokensExact;
    uint32_t uSummaryGeneration;
    uint32_t uAutoCompactStreak;
    bool bFillExactValid;
    pova_window_mode eWindowMode;
    uint64_t uMaxInputTokens;
    uint32_t uMaxOutputTokens;
    uint32_t uSafetyReserveTokens;
};

/* Cached between mutations; call it on the session's own thread. */
bool povaSessionGetStats(const pova_session *session, pova_session_stats *stats);
/* Anchors the fill figures to a provider's exact usage (journalled). */
bool povaSessionRecordUsage(pova_session *session, const pova_usage *usage);
/* For the session library's modules: estimated tokens added since the
 * usage anchor. */
uint64_t povaSessionIncrementSinceUsage(const pova_session *session);
/* For the session library's modules: the anchor no longer describes the
 * history (compaction, overflow truncation). */
void povaSessionInvalidateUsage(pova_session *session);
/* For the session library's modules: announces a changed pressure level. */
void povaSessionNotePressure(pova_session *session);

/* ---- Rendering --------------------------------------------------------------- */

/* Appends the next model call's messages to request (povaRequestInit by the
 * caller): the pinned entries, the summary bridge with the file ledger, the
 * truncation marker and the active history, old tool output pruned once the
 * context fills; the render hooks run under the hook guard. Also lowers
 * uMaxOutputTokens to the room the context leaves. Every message is an
 * owned copy. On failure the request keeps what was appended; discard it.
 * The ledger, the state and the journal never change. */
bool povaSessionBuildRequest(pova_session *session, pova_request *request, pova_error *error);
/* As povaSessionBuildRequest, but plain ledger entries are borrowed views,
 * so the request must neither outlive the session nor be used after any
 * mutation of it. Below the prune threshold and without pRenderMessage the
 * request is stamped (pStablePrefixOwner, uStablePrefixStamp,
 * iStableMessages) so that the client can reuse the serialized prefix. */
bool povaSessionBuildRequestView(pova_session *session, pova_request *request, pova_error *error);
/* For the session library's modules: content cut to pruneBytes, its head
 * and tail kept on character boundaries around a marker; content of at
 * most pruneBytes is copied unchanged. NULL when memory ran out; free(). */
char *povaSessionPruneText(const char *content, uint32_t pruneBytes);

/* ---- Driver ------------------------------------------------------------------ */

/* Runs one model call instead of a client (tests, custom transports): fills
 * *ppResponse (povaResponseDestroy) on OK, error otherwise. */
typedef pova_result (*pova_test_call_proc)(void *pUserData, const pova_request *request,
                                           const pova_stream_callbacks *callbacks,
                                           pova_response **ppResponse, pova_error *error);

#define POVA_EXECUTOR_ABI_VERSION 1u
/* A successful external side effect. */
#define POVA_EXECUTOR_RESULT_EFFECT_APPLIED 0x1u

/* What a tool call runs under. */
typedef struct pova_executor_ctx {
    xcancel *pCancel;   /* borrowed; may be NULL */
    uint64_t uDeadline; /* absolute povaClockUs; 0 and UINT64_MAX: none */
    uint64_t uRound;    /* model round of the run, from 1 */
    uint64_t uTurn;     /* session turn of the call */
    uint64_t uReserved[4];
} pova_executor_ctx;

/* One tool outcome, owned by the executor: valid until its next pExecute,
 * or for a batch until pBatchResultsUnit returns. sContent is required;
 * the image is recorded only when bytes, size and media type are all set.
 * bSuccess and uFlags are carried for the host, never interpreted. */
typedef struct pova_executor_result {
    const char *sContent;
    bool bSuccess;
    const void *pImageBytes;
    size_t iImageSize;
    const char *sImageMime;
    uint32_t uFlags; /* POVA_EXECUTOR_RESULT_... */
    uint32_t uReserved;
} pova_executor_result;

/* Runs tools for povaSessionRunWithTools; the library never runs one.
 * povaExecutorInit fills the version and size; a zero-filled record
 * without them is valid and driven serially through pExecute. A batch of
 * more than one call goes through pExecuteBatch when both batch callbacks
 * are set: it may run calls concurrently but fills results[i] for
 * calls[i]; they are recorded in input order. */
typedef struct pova_executor {
    bool (*pListTools)(void *pUserData, pova_request *request);
    bool (*pExecute)(void *pUserData, const pova_tool_call *call, const pova_executor_ctx *ctx,
                     pova_executor_result *result);
    void *pUserData;
    uint32_t uAbiVersion; /* POVA_EXECUTOR_ABI_VERSION */
    uint32_t uStructSize; /* sizeof(pova_executor), 56 */
    uint32_t uReserved[2];
    bool (*pExecuteBatch)(void *pUserData, const pova_tool_call *calls, size_t count, const pova_executor_ctx *ctx,
                          pova_executor_result *results);
    void (*pBatchResultsUnit)(void *pUserData, pova_executor_result *results, size_t count);
} pova_executor;

/* Bounds a tool loop; povaRunPolicyInit zeroes it. */
typedef struct pova_run_policy {
    uint32_t uMaxRounds; /* 0: 32; UINT32_MAX: practically unbounded */
    const char *sModel;  /* borrowed per-run model override; NULL: none */
    xcancel *pCancel;    /* borrowed */
    uint64_t uDeadline;  /* absolute povaClockUs; 0 and UINT64_MAX: none */
    /* Sees each response that asks for tools (pendingToolCalls of them);
     * false stops the run with the calls left pending. */
    bool (*pOnRound)(pova_session *session, uint32_t round, const pova_response *response,
                     size_t pendingToolCalls, void *pUserData);
    void *pUserData;
    uint64_t uReserved[4];
} pova_run_policy;

/* What a run did; povaRunSummaryUnit frees the text and zeroes it. */
typedef struct pova_run_summary {
    uint32_t uRounds;
    uint32_t uToolCalls; /* results recorded */
    bool bStoppedByPolicy;
    char *sFinalText; /* the caller's (free()), or NULL */
    pova_usage tLastUsage;
    uint64_t uReserved[4];
} pova_run_summary;

void povaExecutorInit(pova_executor *executor);
void povaRunPolicyInit(pova_run_policy *policy);
void povaRunSummaryUnit(pova_run_summary *summary);

/* A session for client's model (its profile when it has one, narrowed by
 * config) with the client bound as its driver. The client is borrowed. */
pova_session *povaSessionCreateBound(const pova_session_config *config, pova_client *client, pova_error *error);
/* A session (povaSessionCreate) whose model calls run proc. */
pova_session *povaSessionCreateForTest(const pova_session_config *config, pova_test_call_proc proc,
                                       void *pUserData, pova_error *error);
/* Replace the driver; refused inside a hook, during a model call and in
 * the compaction states (a session awaiting recovery may be bound). A test
 * call wins over the client; a NULL proc clears it and its data. */
bool povaSessionBindClient(pova_session *session, pova_client *client);
bool povaSessionSetTestCall(pova_session *session, pova_test_call_proc proc, void *pUserData);
/* Copies src's client and test call to dst; false when src has none. */
bool povaSessionForwardDriver(pova_session *dst, const pova_session *src);
bool povaSessionHasDriver(const pova_session *session);
/* Sends request through the driver as it stands; neither the request nor
 * the ledger changes. *ppResponse is the caller's (povaResponseDestroy). */
pova_result povaSessionDispatchRequest(pova_session *session, const pova_request *request,
                                       const pova_stream_callbacks *callbacks, pova_response **ppResponse,
                                       pova_error *error);
/* Renders the session, calls the model and returns its answer without
 * recording it: the entry count never changes and the session ends in
 * USER_APPENDED. */
pova_result povaSessionComplete(pova_session *session, const pova_stream_callbacks *callbacks,
                                pova_response **ppResponse, pova_error *error);
/* One user turn: the text as USER, the model call, the answer recorded,
 * then the automatic compaction check. That check cannot undo the turn:
 * when it fails the result is still OK and *ppResponse is set, but the
 * error record keeps its failure (UPSTREAM when it named none), so read
 * eCode only after a result other than OK. */
pova_result povaSessionSend(pova_session *session, const char *sUserText,
                            const pova_stream_callbacks *callbacks, pova_response **ppResponse,
                            pova_error *error);
/* A bounded loop of model rounds and tool executions for one turn: sPrompt
 * opens a new turn; NULL resumes the tail's turn, first running the calls
 * left pending. Ends in TURN_COMPLETE after a final answer, TOOLS_PENDING
 * when pOnRound stopped it, USER_APPENDED after a failed model call.
 * summary (may be NULL) is overwritten; its final text is then the
 * caller's. */
pova_result povaSessionRunWithTools(pova_session *session, const char *sPrompt, const pova_executor *executor,
                                    const pova_stream_callbacks *callbacks, const pova_run_policy *policy,
                                    pova_run_summary *summary, pova_error *error);

/* ---- Snapshot documents ------------------------------------------------------ */

#define POVA_SESSION_RESTORE_ABI_VERSION 1

/* Budgets of a restore (caller storage; povaSessionRestoreOptionsInit
 * writes the defaults in the comments). */
typedef struct pova_session_restore_options {
    uint32_t uSize;
    uint32_t uAbiVersion;        /* POVA_SESSION_RESTORE_ABI_VERSION */
    size_t iMaxSnapshotBytes;    /* 32 MiB */
    size_t iMaxJournalBytes;     /* 64 MiB */
    size_t iMaxValues;           /* JSON values per document or record, 262144 */
    size_t iMaxRecords;          /* journal records, 65536 */
    uint32_t uMaxDepth;          /* 64 (1 to 256) */
    uint32_t uReserved0;         /* 0 */
    uint64_t uDeadline;          /* absolute povaClockUs; 0: none */
    xcancel *pCancel;            /* borrowed for the duration of the call */
    const pova_session_config *pConfigIfNew; /* a session restored without snapshot bytes */
} pova_session_restore_options;

void povaSessionRestoreOptionsInit(pova_session_restore_options *options);
/* Writes the whole durable state as one checksummed JSON document, created
 * 0600 and renamed over sPath: readers see the old snapshot or the new one,
 * and a failed save leaves the old one in place. Refused in transient
 * states (a model call or compaction under way, recovery required). */
bool povaSessionSave(const pova_session *session, const char *sPath, pova_error *error);
/* A session rebuilt from a snapshot file of persistence version 1 to 4;
 * NULL with the error set, never a half-built session. */
pova_session *povaSessionLoad(const char *sPath, pova_error *error);

/* ---- Recovery ---------------------------------------------------------------- */

/* The snapshot (a missing file: a new session from pConfigIfNew or the
 * defaults) with the journal records after it replayed. An incomplete last
 * line, what a crash during an append leaves, is cut from the file; the
 * journal stays attached for further appends. */
pova_session *povaSessionRecover(const char *sSnapshotPath, const char *sJournalPath,
                                 const pova_session_config *pConfigIfNew, pova_error *error);
/* The same from caller buffers under the options' budgets, cancel token and
 * deadline (NULL options: the defaults), without touching the file system:
 * an incomplete last line is refused. The result has no journal, hooks or
 * driver; the buffers are never changed. */
pova_session *povaSessionRestore(const void *pSnapshot, size_t iSnapshotBytes, const void *pJournal,
                                 size_t iJournalBytes, const pova_session_restore_options *options,
                                 pova_error *error);

/* ---- Compaction -------------------------------------------------------------- */

/* The cause operation of the refusal when no completed prefix can be
 * compacted yet. */
#define POVA_SESSION_COMPACTION_NO_PREFIX "compaction.no_safe_prefix"

/* One compaction transaction (povaSessionPrepareCompaction), owned by the
 * caller: begin, commit or abort, then povaCompactionDestroy. A transaction
 * outliving its session serves only the getters and destroy. */
typedef struct pova_compaction pova_compaction;

typedef enum pova_compact_decision POVA_ENUM_BASE {
    POVA_COMPACT_NO = 0,
    POVA_COMPACT_YES = 1
} pova_compact_decision;

/* Entries in (previous through, uThroughSequence] are whole turns to
 * compact; a non-zero uPrefixThroughSequence also takes (uThroughSequence,
 * uPrefixThroughSequence], the head of one turn too large to keep. */
typedef struct pova_compaction_plan {
    uint64_t uThroughSequence;
    uint64_t uPrefixThroughSequence;
    uint64_t uReserved[3];
} pova_compaction_plan;

/* Borrowed view of the rolling summary (povaSessionGetSummary). */
typedef struct pova_session_summary {
    const char *sText; /* NULL before the first compaction */
    uint64_t uThroughSequence;
    uint32_t uGeneration;
    uint64_t uPromptTokensAtBirth;
    uint64_t uOutputTokensAtBirth;
} pova_session_summary;

/* What the quality gate made of a summary; only bAccepted decides. */
typedef struct pova_compaction_quality {
    uint32_t uRequiredSections;
    uint32_t uPresentSections;
    uint32_t uMissingSections;
    uint32_t uMinimumSummaryTokens;
    uint32_t uMaximumSummaryTokens;
    uint64_t uSourceTokens; /* always 0 */
    uint64_t uSummaryTokens;
    bool bAccepted;
    size_t uSummaryBytes;
    size_t uMaximumSummaryBytes;
} pova_compaction_quality;

/* Strategy steps, borrowed by the session; a NULL slot runs the built-in
 * step. Host steps run under the hook guard (stages "ops.should_compact",
 * "ops.plan", ...). Texts they return are the session's (free()). */
typedef struct pova_compaction_ops {
    pova_compact_decision (*pShouldCompact)(pova_session *session, const pova_session_stats *stats,
                                            void *pUserData);
    bool (*pPlan)(pova_session *session, uint64_t uPrevThrough, pova_compaction_plan *plan, void *pUserData);
    /* Entries in (uFrom, uTo]. */
    bool (*pSerialize)(pova_session *session, uint64_t uFrom, uint64_t uTo, char **psText, void *pUserData);
    bool (*pBuildPrompt)(pova_session *session, const char *sPrevSummary, const char *sCandidates,
                         char **psPrompt, void *pUserData);
    bool (*pSummarize)(pova_session *session, const char *sPrompt, char **psSummary, pova_usage *pUsageOut,
                       void *pUserData);
    bool (*pEvaluate)(pova_session *session, const char *sSummary, pova_compaction_quality *quality,
                      void *pUserData);
    void (*pOnCommitted)(pova_session *session, const pova_session_summary *summary, void *pUserData);
    void *pUserData;
    uint32_t uReserved[4];
} pova_compaction_ops;

/* The built-in table: should-compact, plan, serialize, build-prompt and
 * evaluate filled; summarize and on-committed NULL. */
const pova_compaction_ops *povaSessionDefaultCompactionOps(void);
/* NULL selects the built-in table; refused inside a hook and outside the
 * stable states. */
bool povaSessionSetCompactionOps(pova_session *session, const pova_compaction_ops *ops);

/* Chooses a pair-safe prefix of history and builds the summarizer prompt;
 * the session enters COMPACTION_PREPARED. Without force the context must be
 * under COMPACT pressure. */
pova_compaction *povaSessionPrepareCompaction(pova_session *session, bool bForce, pova_error *error);
/* promptBudget 0: the input budget; a smaller one narrows the range. */
pova_compaction *povaSessionPrepareCompactionWithBudget(pova_session *session, bool bForce,
                                                        uint64_t uPromptBudget, pova_error *error);
/* COMPACTION_PREPARED -> COMPACTION_IN_FLIGHT. */
bool povaCompactionBegin(pova_compaction *pCompaction, pova_error *pError);
/* Restores the state the session had at prepare. */
bool povaCompactionAbort(pova_compaction *pCompaction, pova_error *pError);
/* Aborts an open transaction; NULL is ignored. */
void povaCompactionDestroy(pova_compaction *pCompaction);
/* Borrowed; NULL for NULL. */
const char *povaCompactionPrompt(const pova_compaction *pCompaction);
uint64_t povaCompactionThroughSequence(const pova_compaction *pCompaction);
uint64_t povaCompactionEstimatedTokens(const pova_compaction *pCompaction);
/* The summary call's usage, journalled with the commit. */
bool povaCompactionSetUsage(pova_compaction *pCompaction, const pova_usage *pUsage);
/* Journals and applies the summary once it passes the quality gate; a
 * refused summary leaves the transaction open. */
bool povaSessionCommitCompaction(pova_session *pSession, pova_compaction *pCompaction, const char *sSummary,
                                 pova_error *pError);
bool povaSessionGetSummary(const pova_session *session, pova_session_summary *summary);

/* Runs the evaluate step; acceptance is in pQuality->bAccepted. */
bool povaCompactionEvaluateSummary(pova_compaction *pCompaction, const char *sSummary,
                                   pova_compaction_quality *pQuality, pova_error *pError);
/* A summary that only lacks section headings, with a placeholder section
 * for each and the candidate kept verbatim; false (nothing written) when
 * there is nothing to repair or it cannot be repaired. */
bool povaCompactionNormalizeSummary(pova_compaction *pCompaction, const char *sCandidate, char **psSummary,
                                    pova_error *pError);
/* The threshold check after a turn: compacts automatically under COMPACT
 * pressure when the should-compact step agrees. */
bool povaSessionMaybeCompact(pova_session *pSession, bool *pbCompact, pova_error *pError);
/* Compacts, and when that fails hides the oldest part of the retained tail
 * (a journalled "truncate"). */
bool povaSessionOverflowLadder(pova_session *session, pova_error *error);

/* ---- Snapshots and forks ----------------------------------------------------- */

/* An immutable copy of a session's readable state with a prebuilt model
 * request, for readers on other threads. It owns every text it exposes and
 * never refers back to its session, so it may outlive it; borrowed pointers
 * stay valid until the last reference is released. Creation runs on the
 * writer's thread; everything else may run on any thread. */
typedef struct pova_session_snapshot pova_session_snapshot;

/* One reference; refused inside a hook and outside the stable states. A
 * session without room for a model call (pressure OVERFLOW or no output
 * room) still gives a snapshot, whose request is replaced by the error. */
pova_session_snapshot *povaSessionSnapshotCreate(pova_session *session, pova_error *error);
/* The caller must own a reference; NULL when the count is exhausted. */
pova_session_snapshot *povaSessionSnapshotRetain(pova_session_snapshot *snapshot);
/* NULL is ignored; the last reference frees the snapshot. */
void povaSessionSnapshotRelease(pova_session_snapshot *snapshot);
bool povaSessionSnapshotGetConfig(const pova_session_snapshot *snapshot, pova_session_config *config);
/* As povaSessionGetBudget: uSize and uAbiVersion set by the caller. */
bool povaSessionSnapshotGetBudget(const pova_session_snapshot *snapshot, pova_session_budget *budget);
/* CORRUPT for NULL. */
pova_session_state povaSessionSnapshotGetState(const pova_session_snapshot *snapshot);
uint64_t povaSessionSnapshotCurrentTurn(const pova_session_snapshot *snapshot);
bool povaSessionSnapshotGetTail(const pova_session_snapshot *snapshot, pova_session_tail *tail);
size_t povaSessionSnapshotPendingToolCallCount(const pova_session_snapshot *snapshot);
bool povaSessionSnapshotPendingToolCallAt(const pova_session_snapshot *snapshot, size_t index,
                                          pova_pending_tool_call *call);
bool povaSessionSnapshotGetStats(const pova_session_snapshot *snapshot, pova_session_stats *stats);
bool povaSessionSnapshotGetSummary(const pova_session_snapshot *snapshot, pova_session_summary *summary);
bool povaSessionSnapshotGetFileLedger(const pova_session_snapshot *snapshot, pova_file_ledger *ledger);
/* Replaces *request (povaRequestInit'ed, released here) with an owned copy
 * of the prebuilt request; left unchanged on failure. */
bool povaSessionSnapshotBuildRequest(const pova_session_snapshot *snapshot, pova_request *request,
                                     pova_error *error);

/* A new session (fresh identity, no journal) holding the history through
 * the sequence, sharing the source's hooks, compaction steps and driver.
 * The boundary must be 0 or an entry's sequence that no tool call and its
 * result straddle. */
pova_session *povaSessionForkAt(pova_session *session, uint64_t uThroughSequence, pova_error *error);
/* Forks at the last sequence. */
pova_session *povaSessionFork(pova_session *session, pova_error *error);
/* Drops the history after the sequence (journalled as "rewind"); 0 clears. */
bool povaSessionTruncateAfter(pova_session *session, uint64_t uThroughSequence, pova_error *error);
/* Drops the whole history, summary and counters (journalled as "clear");
 * configuration, hooks, driver and journal stay. */
bool povaSessionClear(pova_session *session, pova_error *error);

TUZ_END_DECLS

#endif
