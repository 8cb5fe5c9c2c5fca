/* What the agent runtime's sources share: the error setter, owned string
 * copies, the versioned-record check, the text buffer, the argument readers
 * and text utilities every tool uses, the runtime and agent objects, the
 * event ledger, and the registries later parts fill (tasks, catalogue, MCP
 * servers, schedules, artifacts) with the teardown order the runtime keeps. */
#ifndef TARN_INTERNAL_H
#define TARN_INTERNAL_H

#include <tarn/tarn.h>

#include <tuz/file.h>
#include <tuz/memory.h>
#include <tuz/net.h>
#include <tuz/sync.h>
#include <tuz/thread.h>
#include <tuz/value.h>

#include <atomic>
#include <stdarg.h>
#include <string.h>

namespace tarn {

/* ---- Errors, records, strings ---------------------------------------------- */

/* Clears the record as tarnErrorInit does, then stores code and message
 * (cut to 1023 bytes); NULL record ignored, NULL message leaves it empty. */
extern "C" void tarnErrorSet(tarn_error *pError, tarn_error_code eCode, const char *sMessage);
/* tarnErrorSet with a printf-style message. */
void errorSetFormat(tarn_error *pError, tarn_error_code eCode, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* A versioned record another function receives: ABI exactly 10 and at
 * least need bytes. */
inline bool recordAccepted(const void *record, size_t need)
{
    if (!record)
        return false;
    uint32_t head[2];
    memcpy(head, record, sizeof head);
    return head[1] == TARN_ABI_VERSION && head[0] >= need;
}

/* NULL in, NULL out; NULL when memory runs out. */
char *copyString(const char *text);
/* A NUL-terminated copy of size bytes, empty included; NULL when memory
 * runs out. */
char *copyBytes(const char *data, size_t size);
/* The same, but NULL for a NULL or empty range. */
char *copyRange(const char *data, size_t size);
/* Deep copy into an array of max(count, 1) slots; false (nothing kept)
 * when memory runs out. */
bool copyStringArray(const char *const *strings, size_t count, char ***out);
void freeStringArray(char **strings, size_t count);
/* qsort order of uint64_t values, ascending. */
int compareU64(const void *a, const void *b);

/* Counts of reference-counted objects whose count is their first member. */
inline void refAdd(std::atomic<uint32_t> &refs) { refs.fetch_add(1, std::memory_order_seq_cst); }
inline bool refDrop(std::atomic<uint32_t> &refs) { return refs.fetch_sub(1, std::memory_order_seq_cst) == 1; }
/* A reference for a run or child: fails once the count has reached zero. */
bool refTry(std::atomic<uint32_t> &refs);

/* Owns a tuzMalloc'd pointer until released. */
template <class T> struct Owned {
    T *p = nullptr;
    Owned() = default;
    explicit Owned(T *q) : p(q) {}
    ~Owned() { tuzFree(p); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    T *take()
    {
        T *q = p;
        p = nullptr;
        return q;
    }
};

struct LockGuard {
    xmutex *mutex;
    bool held;
    explicit LockGuard(xmutex *m) : mutex(m), held(m && tuzMutexLock(m)) {}
    ~LockGuard()
    {
        if (held)
            tuzMutexUnlock(mutex);
    }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;
};

/* ---- Text buffer ----------------------------------------------------------- */

/* Growable; NUL-terminated once data exists; owned by its holder. */
struct tarn_text {
    char *data;
    size_t size;
    size_t capacity;
};

bool textAppend(tarn_text *text, const void *data, size_t size);
/* Room for extra more bytes (and the NUL) in one growth. */
bool textReserve(tarn_text *text, size_t extra);
bool textAppendByte(tarn_text *text, char byte);
/* NULL appends nothing. */
bool textAppendString(tarn_text *text, const char *string);
bool textAppendFormat(tarn_text *text, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool textAppendFormatV(tarn_text *text, const char *format, va_list args);
/* Hands out the data (an empty text when nothing was written) and resets. */
char *textTake(tarn_text *text);
void textUnit(tarn_text *text);

/* ---- Argument readers and text utilities -------------------------------------- */

/* An owned JSON object parsed from text (NULL text: an empty object);
 * NULL for anything but an object. Released with tuzValueRelease. */
extern "C" xvalue *tarnArgsParse(const char *json);
/* A borrowed member; JSON null and non-objects read as absent. */
extern "C" const xvalue *tarnArgsMember(const xvalue *object, const char *name);
extern "C" bool tarnArgsBool(const xvalue *object, const char *name, bool fallback, bool *valid);
extern "C" uint64_t tarnArgsUInt(const xvalue *object, const char *name, uint64_t fallback, bool *valid);
/* A borrowed string; anything but a string reads as absent. */
extern "C" const char *tarnArgsString(const xvalue *object, const char *name);
/* 1 to max strings without NUL bytes; an empty element only for "argv" and
 * not first. *out holds owned copies (freeStringArray). */
extern "C" bool tarnArgsStringArray(const xvalue *object, const char *name, char ***out, size_t *count, size_t max);

/* Result-object setters: replace an existing key in place. */
bool jsonSetBool(xvalue *object, const char *key, bool value);
bool jsonSetUInt(xvalue *object, const char *key, uint64_t value);
/* NULL writes an empty string. */
bool jsonSetString(xvalue *object, const char *key, const char *value);
/* An unsigned member, or a signed one of at least 0. */
bool jsonGetUInt(const xvalue *object, const char *key, uint64_t *out);

/* Appends the string as a quoted JSON string (NULL as ""). */
extern "C" bool tarnJsonStringWrite(tarn_text *text, const char *string);
/* At most limit bytes on one line, "..." after a cut; control bytes become
 * spaces. */
extern "C" bool tarnTextOneLine(tarn_text *text, const char *string, size_t limit);
/* An owned copy of at most 4096 bytes cut at a character start; NULL when
 * empty. Adds the copied length + 1 to *counter. */
extern "C" char *tarnTextCutCopy(const char *string, bool *truncated, size_t *counter);
extern "C" bool tarnTextContainsFold(const char *haystack, const char *needle);
extern "C" int tarnTextCompareFold(const char *a, const char *b);
extern "C" bool tarnViewEqualsFold(xstrview view, const char *string);
/* Appends text to a name keeping [A-Za-z0-9_-] and "_" for every other
 * byte, always NUL-terminated within size. */
extern "C" void tarnNameSanitize(char *buffer, size_t size, size_t *length, const char *text);
/* The next value of a counter, never 0. */
extern "C" uint64_t tarnIdNext(std::atomic<uint64_t> *counter);

/* Two reader threads draining a child's pipes into two buffers. */
struct tarn_reader_record {
    xthread *pThreads[2];
    tarn_text tBuffers[2];
    xmutex *pMutex;
};
/* Joins both threads, frees both buffers and the mutex. */
extern "C" void tarnReaderRecordFree(tarn_reader_record *record);

/* The longest prefix of at most limit bytes that does not end inside a
 * UTF-8 character of text. */
size_t utf8CutBack(const char *text, size_t size, size_t limit);

/* ---- Registries filled by later parts ------------------------------------------ */

/* Each registry record starts with its own destructor, so the runtime can
 * free records whose layout its own part defines. */
struct TaskRecord {
    void (*destroy)(TaskRecord *task);
    /* Stops a still-running process ("kill_tree"); called under lock. */
    void (*stopProcess)(TaskRecord *task);
    xmutex *lock;
    xthread *serviceThread; /* process waiter or pump; joined at teardown */
};
struct McpServerRecord {
    void (*destroy)(McpServerRecord *server);
};
struct ScheduleRecord {
    void (*destroy)(ScheduleRecord *schedule);
};
struct ArtifactRecord {
    void (*destroy)(ArtifactRecord *artifact);
};

}  // namespace tarn

/* One generation of the tool catalogue: entries (tarn::CatalogEntry) are
 * owned by it and never change after publication. */
struct tarn_tool_catalog {
    std::atomic<uint32_t> refs;
    uint64_t generation;
    void *entries;
    size_t count;
};

namespace tarn {

using CatalogGeneration = ::tarn_tool_catalog;
CatalogGeneration *catalogCreate(uint64_t generation);
CatalogGeneration *catalogRetain(CatalogGeneration *catalog);
void catalogRelease(CatalogGeneration *catalog);

/* A roster entry (tarn::SubagentEntry) lives with the subagents. */
struct SubagentEntry;
/* Helper threads for batch runs, with the pipeline. */
struct BatchHelpers;

}  // namespace tarn

/* One generation of an agent's subagent roster: entries owned, never
 * changed after publication. */
struct tarn_subagent_catalog {
    std::atomic<uint32_t> refs;
    uint64_t generation;
    tarn::SubagentEntry *entries;
    size_t count;
};

namespace tarn {

using SubagentRoster = ::tarn_subagent_catalog;
/* An empty roster. */
SubagentRoster *rosterCreate(uint64_t generation, size_t capacity = 0);
void rosterRelease(SubagentRoster *roster);

/* Delegation state shared by an agent and its children: the limits, the
 * active delegations (each holds a slot) and the id counter. */
struct DelegationState {
    std::atomic<uint32_t> refs;
    uint32_t depthLimit;
    uint32_t concurrencyLimit;
    std::atomic<uint32_t> active;
    std::atomic<uint64_t> nextDelegationId;
};
DelegationState *delegationCreate(uint32_t depthLimit, uint32_t concurrencyLimit);
void delegationRelease(DelegationState *state);

}  // namespace tarn

/* The shared file scope of agents. */
struct tarn_file_scope {
    std::atomic<uint32_t> refs;
    std::atomic<uint32_t> allowExternal;
};

/* The anchored artifact root; every file access goes through the handle. */
struct tarn_artifact_store {
    std::atomic<uint32_t> refs;
    xroot *root;
    char *displayPath;
};

namespace tarn {

using FileScope = ::tarn_file_scope;
void fileScopeRelease(FileScope *scope);

tarn_artifact_store *artifactStoreRetain(tarn_artifact_store *store);
void artifactStoreRelease(tarn_artifact_store *store);

/* ---- Event ledger ------------------------------------------------------------ */

struct LedgerRecord {
    std::atomic<uint32_t> refs;
    tarn_event event; /* texts point into storage the record owns */
    size_t cost;
};
void ledgerRecordRelease(LedgerRecord *record);
/* Size counted for each record besides the texts it owns. */
constexpr size_t kLedgerRecordSize = sizeof(LedgerRecord);

/* A ring slot keeps what eviction and snapshots read under the lock, so
 * the lock never waits on a cold record. */
struct LedgerSlot {
    LedgerRecord *record;
    size_t cost;
    uint64_t id;
};

struct EventLedger {
    LedgerSlot *ring;
    uint32_t capacity;
    uint32_t head;
    uint32_t count;
    size_t retainedBytes;
    size_t byteBudget;
    size_t textCap;
    uint64_t nextId;
    uint64_t dropped;
};

/* Records the event; writes the id and schema into *event. */
extern "C" void tarnEventLedgerAppend(tarn_runtime *runtime, tarn_event *event);

/* ---- Runtime ----------------------------------------------------------------- */


}  // namespace tarn

struct tarn_runtime {
    std::atomic<uint32_t> refs;
    xmutex *mainLock;      /* tasks, catalogue generation, MCP, id counters */
    xmutex *schedulerLock;
    xmutex *ledgerLock;    /* artifacts and events */
    tarn_runtime_config limits;
    std::atomic<uint64_t> nextAgentId;
    std::atomic<uint64_t> nextRunId;
    std::atomic<uint64_t> nextTaskId;
    std::atomic<uint64_t> nextPermissionRequestId;
    std::atomic<uint64_t> nextCatalogGeneration;
    std::atomic<uint64_t> nextRosterGeneration;
    tarn::TaskRecord **tasks;
    size_t taskCount;
    tarn::CatalogGeneration *catalog;
    tarn::McpServerRecord **mcpServers;
    size_t mcpServerCount;
    size_t mcpServerCapacity; /* MCP registry: grows by doubling from 8 */
    tarn_mcp_authorization_fn mcpAuthorize;
    void *mcpAuthorizeUserData;
    void *httpClient; /* aborted and destroyed with the MCP servers */
    void (*httpClientDestroy)(void *client);
    xnetengine *engine; /* owned; see destroyEngine */
    void (*engineReaped)(void *data, bool destroyed); /* told once the engine is gone */
    void *engineReapedData;
    tarn::ScheduleRecord **schedules;
    size_t scheduleCount;
    // tasks and schedules
    size_t taskCapacity;
    size_t scheduleCapacity;
    uint64_t lastScheduleGeneration; /* 0 before the first */
    tarn::ArtifactRecord **artifacts; /* uMaxArtifacts slots */
    size_t artifactCount;
    uint64_t nextArtifactId;
    size_t artifactsInFlight; /* reserved publications not yet registered */
    tarn::EventLedger ledger;
    tarn::BatchHelpers *batchHelpers; /* made on first use under mainLock */
};

namespace tarn {

/* Destroys an engine the runtime owned. On one of the engine's own workers
 * the destruction moves to a thread of its own, since a worker cannot
 * destroy its engine and giving up would leak it and its threads. done,
 * when given, learns whether the destruction succeeded. */
void destroyEngine(xnetengine *engine, void (*done)(void *data, bool destroyed) = nullptr, void *data = nullptr);

/* ---- Agents ---------------------------------------------------------------------- */

/* What the agent knows of its active run: the run object embeds one. */
struct RunBinding {
    uint64_t id;
    xcancel *cancel;
    uint64_t deadline;
    tarn_event_fn onEvent; /* NULL keeps the agent's */
    void *eventUserData;
};

/* The definition's policy with defaults applied, shared by definitions,
 * legacy configurations and agents. */
struct AgentPolicy {
    tarn_approval_mode approvalMode;
    tarn_eol_policy eolPolicy;
    uint32_t commandTimeoutMs;
    uint32_t maxAgentTurns;
    uint32_t repeatedToolBatchLimit;
    uint32_t consecutiveFailureLimit;
    uint32_t maxManagedTasks;
    uint32_t completionVerificationRetries;
    uint32_t compactionQualityRetries;
    size_t maxInlineToolBytes;
    size_t maxCapturedCommandBytes;
    bool registerBuiltinTools;
    bool autoSaveSession;
    bool allowArtifactWrites;
    bool requireVerificationAfterWrite;
    bool injectSystemPrompt;
    uint32_t maxParallelTools;
    uint32_t maxSubagentDepth;
    uint32_t maxConcurrentSubagents;
};

struct Mount {
    char *alias;
    char *directory;
};

constexpr size_t kMaxMounts = 8;

struct PythonState;

/* Stop check: 0 none, 1 cancelled, 2 deadline exceeded. */
enum OperationState { kOperationRunning = 0, kOperationCancelled = 1, kOperationDeadline = 2 };

/* A reference for a run, task or child; NULL once the agent is going. */
tarn_agent *agentRetain(tarn_agent *agent);
void agentRelease(tarn_agent *agent);
/* The run-exclusion gate; run NULL for an externally driven window. */
bool agentRunGateBegin(tarn_agent *agent, RunBinding *run, tarn_error *error);
void agentRunGateEnd(tarn_agent *agent, RunBinding *run);
bool agentStopRequested(tarn_agent *agent);
OperationState agentOperationState(tarn_agent *agent);
/* The active run's token during a run, else the agent's. */
xcancel *agentEffectiveCancel(tarn_agent *agent);
/* The earlier of the agent's and the active run's deadline. */
uint64_t agentEffectiveDeadline(tarn_agent *agent);
/* A tool call's token and deadline: the context's where it sets them, else
 * the agent's effective ones. */
xcancel *toolEffectiveCancel(tarn_agent *agent, const tarn_tool_context *context);
uint64_t toolEffectiveDeadline(tarn_agent *agent, const tarn_tool_context *context);
/* Delivers one event (ledger and callback); false asks for cancellation. */
bool agentEmitEvent(tarn_agent *agent, const tarn_event *event);
/* Raises an extension phase; OK when the agent has no extension. */
tarn_result agentExtension(tarn_agent *agent, tarn_agent_extension_context *context, tarn_error *error);
/* The built-in tools in their fixed order; the read-only set alone, which
 * may be repeated. The first failing step ends it, earlier tools stay. */
bool registerBuiltinTools(tarn_agent *agent, tarn_error *error);
bool registerBuiltinReadOnlyTools(tarn_agent *agent, tarn_error *error);

}  // namespace tarn

struct tarn_agent_definition {
    std::atomic<uint32_t> refs;
    char *id;
    char *systemPrompt;
    char *model;
    char *reasoningEffort;
    tarn::AgentPolicy policy;
};

struct tarn_agent {
    tarn_process_owner_acquire_fn processOwnerAcquire;
    tarn_process_owner_release_fn processOwnerRelease;
    void *processOwnerUserData;
    std::atomic<uint32_t> refs;
    xmutex *stateLock; /* running flag, active run, closing, catalogue, roster */
    xmutex *eventLock; /* serialises the host's callbacks of this agent */
    tarn_runtime *runtime;
    tarn_agent_definition *definition;
    tarn::RunBinding *activeRun;
    uint64_t id;
    bool closing;
    struct pova_client *client;
    struct pova_session *session;
    char *workspaceRoot;
    char **mcpScope;
    size_t mcpScopeCount;
    bool mcpScopeSet; /* MCP tools: without it every live server is in scope */
    tarn::Mount mounts[tarn::kMaxMounts];
    size_t mountCount;
    bool allowExternalPaths;
    bool executorBound; /* seals mounts and the file scope */
    tarn::FileScope *fileScope;
    char *systemPrompt;
    char *sessionPath;
    char *artifactDirectory;
    char *artifactDirectoryAbsolute;
    tarn_artifact_store *artifactStore;
    char *model;
    char *reasoningEffort;
    char *pythonPath;            /* NULL: no interpreter configured */
    tarn::PythonState *python;   /* created by the first python call */
    xcancel *cancel;
    uint64_t deadline;
    tarn_approval_fn onApproval;
    void *approvalUserData;
    tarn_permission_fn onPermission;
    void *permissionUserData;
    tarn_hook_fn onHook;
    void *hookUserData;
    tarn_event_fn onEvent;
    void *eventUserData;
    tarn_model_fn onModelComplete;
    void *modelUserData;
    tarn_agent_extension_fn onExtension;
    void *extensionUserData;
    void *ownerUserData;
    tarn_owner_retain_fn onOwnerRetain;
    tarn_owner_release_fn onOwnerRelease;
    bool ownerRetained;
    tarn::AgentPolicy policy;
    bool running;
    tarn::CatalogGeneration *catalog;
    void *catalogEntries; /* cached view of the generation */
    size_t catalogEntryCount;
    uint64_t catalogGeneration;
    tarn::SubagentRoster *roster;
    tarn::DelegationState *delegation;
    bool ownsDelegation;
    uint64_t builtinRunsStarted;
    uint32_t agentDepth;
    uint64_t delegationId;
    uint64_t parentRunId;
    uint64_t taskId;
    uint64_t parentAgentTurn;
    bool mayNotWaitForRecovery;
    bool mayDelegate; /* a root always; a child when its entry allows it */
    struct pova_session *ownedSession; /* a delegated child's, freed with it */
    void *ownedFilter; /* a read-only child's permission filter, freed with it */
    std::atomic<uint64_t> readOnlySubagents; /* ids of a root's read-only children */
    std::atomic<uint32_t> cancelRequested;
    std::atomic<bool> eventPersistenceFailed;
};

// results, artifacts and paths

namespace tarn {

/* The catalogue row fields that results, receipts and request identities
 * read; the catalogue adds its callbacks. */
struct ToolEntry {
    char *name;
    char *source;
    tarn_tool_effects effects;
    bool retrySafeRead;
    size_t maxResultBytes;
};

/* The first error a writer recorded; later errors are dropped. */
struct WriterFailure {
    bool failed;
    tarn_error_code code;
    char message[160];
};
void writerFailureRecord(WriterFailure *failure, tarn_error_code code, const char *message);

}  // namespace tarn

struct tarn_tool_result_writer {
    char tag[8];
    uint64_t handle;   /* what the callback holds; 0 once sealed */
    uint32_t users;    /* calls running through the handle, under the table's lock */
    tarn_agent *agent;
    const tarn_tool_context *context;
    const tarn::ToolEntry *entry;
    const pova_tool_call *call;
    char *artifactPath;
    uint64_t artifactId;
    tarn_tool_output *output;
    tarn::tarn_text text;
    size_t limit;
    size_t imageSize;
    bool successSet;
    tarn::WriterFailure failure;
};

struct tarn_permission_resource_writer {
    char tag[8];
    tarn_permission_resource *resources; /* texts owned */
    size_t count;
    size_t capacity;
    size_t textBytes;
    tarn::WriterFailure failure;
};

namespace tarn {

/* Tool results. The pipeline arms a writer for one v2 callback and hands
 * the callback the handle Begin returns (NULL when none could be issued),
 * never the writer's address: a handle kept past the callback reaches no
 * memory. Sealing retires the handle and waits out the calls running
 * through it; finishing and clearing seal first, then move the text into
 * the output (or report why not) and clear the writer. */
tarn_tool_result_writer *resultWriterBegin(tarn_tool_result_writer *writer, tarn_agent *agent,
                                           const tarn_tool_context *context, const ToolEntry *entry,
                                           const pova_tool_call *call, tarn_tool_output *output, size_t limit);
void resultWriterSeal(tarn_tool_result_writer *writer);
bool resultWriterFinish(tarn_tool_result_writer *writer, tarn_error *error, char **artifactPath = nullptr,
                        uint64_t *artifactId = nullptr);
void resultWriterClear(tarn_tool_result_writer *writer);

/* The writer behind a callback's handle for the length of one call; empty
 * once the callback has returned. */
class WriterUse {
public:
    explicit WriterUse(tarn_tool_result_writer *handle);
    ~WriterUse();
    WriterUse(const WriterUse &) = delete;
    WriterUse &operator=(const WriterUse &) = delete;
    tarn_tool_result_writer *get() const { return writer_; }
    /* Issued, still armed and not failed: the writer accepts calls. */
    bool live() const;

private:
    tarn_tool_result_writer *writer_;
};
inline constexpr char kWriterGone[] = "tool result writer is no longer valid: its callback has returned";

/* Permission resource writers live in the plan item or the pipeline frame. */
void permissionWriterInit(tarn_permission_resource_writer *writer);
void permissionWriterUnit(tarn_permission_resource_writer *writer);

/* Artifacts. Publication writes a temporary file and links it without
 * replacement; *path gets an owned copy of the display path. */
extern "C" bool tarnArtifactPublish(tarn_agent *agent, const char *source, const void *bytes, size_t size,
                                    const char *mediaType, uint64_t *id, char **path, tarn_error *error);
/* "" without a store, NULL when no valid results path forms. */
extern "C" char *tarnResultsPath(tarn_agent *agent, const char *artifactPath);
extern "C" xfile *tarnResultsFileOpen(tarn_agent *agent, const char *resultsPath);
bool resultsPathValid(const char *path);
/* Copies the registered record of an id; false when unknown. */
bool artifactInfoCopy(tarn_runtime *runtime, uint64_t id, tarn_artifact_info *info);

/* Files the runtime publishes: 0600 in 0700 directories, never replaced. */
constexpr uint32_t kPrivateDirectoryMode = 0700;
constexpr uint32_t kPrivateFileMode = 0600;
/* Opens (creating each missing component 0700) a directory below root. */
xroot *privateDirectoryOpen(xroot *root, const char *relative);
/* Writes the bytes to a fresh ".tarn-<hex>.tmp" in dir, flushed and
 * closed; name receives it. beforeFlush, when given, runs between the
 * write and the flush; its false fails the write. The mode goes through
 * the umask. */
bool temporaryWrite(xroot *dir, const void *bytes, size_t size, char (&name)[48],
                    bool (*beforeFlush)(void *) = nullptr, void *context = nullptr,
                    uint32_t mode = kPrivateFileMode);
/* Links the temporary to name without replacing; *exists tells a taken name. */
bool linkNoReplace(xroot *dir, const char *temporary, const char *name, bool *exists);
/* Size and lower-case hex SHA-256 of an open file, at most limit bytes. */
bool fileHash(xfile *file, uint64_t limit, uint64_t *size, char (&hex)[TARN_SHA256_HEX_CAPACITY]);
void hexLower(const uint8_t *bytes, size_t size, char *out);

/* Receipts and request identities of retry-safe reads. */
extern "C" int tarnReceiptReuse(tarn_agent *agent, const ToolEntry *entry, const pova_tool_call *call,
                                uint64_t turn, tarn_tool_output *output, char **artifactPath, tarn_error *error);
extern "C" bool tarnReceiptSave(tarn_agent *agent, const ToolEntry *entry, const pova_tool_call *call,
                                uint64_t turn, const char *body, bool success, const char *artifactPath,
                                tarn_error *error);
bool receiptKey(const ToolEntry *entry, const pova_tool_call *call, uint64_t turn,
                char (&key)[TARN_SHA256_HEX_CAPACITY]);
/* The call may use receipts: retry-safe read, a store, not in a task. */
bool receiptEligible(tarn_agent *agent, const ToolEntry *entry);
/* "<directory>/<key>.json" below the store parsed within the limits: 1 with
 * *out, 0 when there is no such file, -1 when it is damaged. */
int storeRecordRead(tarn_artifact_store *store, const char *directory, const char *key, size_t maxBytes,
                    size_t maxValues, xvalue **out);
/* Publishes text as "<directory>/<key>.json" without replacing; *exists
 * tells a name that was already taken. */
bool storeRecordPublish(tarn_artifact_store *store, const char *directory, const char *key, const tarn_text &text,
                        bool *exists);
/* A string member as a view; false when absent or another type. */
bool jsonString(const xvalue *object, const char *name, xstrview *out);

/* Paths. Containment is byte-exact with "/" the only separator. */
bool pathContains(const char *base, const char *path);
bool agentExternalAllowed(tarn_agent *agent);
/* The anchor a tool opens a resolved path through, and the path below it:
 * the innermost of workspace, artifact root and mounts that holds it, or
 * "/" for an allowed external path; NULL otherwise. Opening through it
 * keeps a link swapped in after resolution from leading a create out. */
xroot *agentPathAnchor(tarn_agent *agent, const char *resolved, const char **relative);

/* Text helpers: the compact signature of a text (first 1024 bytes, at most
 * 256 kept, TAB, CR and space dropped) and the replacement of an owned
 * field (NULL clears; a failed copy leaves it). */
char *textSignature(const char *text);
bool replaceString(char **field, const char *text);
/* Process output: UTF-8 kept, anything else escaped byte by byte. */
bool textAppendProcessOutput(tarn_text *text, const void *data, size_t size);

}  // namespace tarn

// tasks and schedules

struct xprocess;
struct tarn_process_output;

namespace tarn {

constexpr uint32_t kTaskEventRing = 16;

/* One task; the table holds one reference and every user its own. The
 * record's lock guards everything that changes. */
struct TaskEntry {
    TaskRecord record; /* first: the runtime's teardown drops the table's reference */
    std::atomic<uint32_t> refs;
    std::atomic<uint32_t> visible;
    tarn_runtime *runtime; /* not owned; cleared when the runtime goes */
    uint64_t id;
    uint64_t ownerAgentId;
    uint64_t ownerRunId;
    uint64_t parentTaskId;
    tarn_task_kind kind;
    tarn_task_state state;
    uint64_t revision;
    int64_t createdAt;
    int64_t startedAt;
    int64_t endedAt;
    int64_t scheduledAt;
    bool exitStatusValid;
    int32_t exitCode;
    int32_t exitSignal;
    int32_t stopReason;
    bool stopRequested;
    bool finished;
    bool exitedCleanly;
    bool noticeTaken;
    bool nudgeGiven;
    char *ownerSession;
    char *label;
    char *commandPreview;
    char *notify;
    char *scheduleId;
    uint64_t scheduleGeneration;
    uint64_t remindAfterMs;
    uint64_t createdClock;
    uint64_t endedClock;
    char *resultText;
    size_t resultSize;
    uint64_t resultOffset;
    bool resultTruncated;
    /* PROCESS tasks; record.serviceThread is the exit waiter */
    xprocess *process;
    tarn_reader_record *pump;
    tarn_reader_record *interpreterReader;
    tarn_process_output *capture;
    char *finalSnapshot;
    bool stdinClosed;
    /* AGENT tasks */
    xcancel *cancel;
    xthread *worker;
    /* the process-owner lease taken before a spawn */
    tarn_process_owner_release_fn ownerRelease;
    void *ownerUserData;
    void *lease;
    bool leaseHeld;
    tarn_task_event ring[kTaskEventRing];
    uint32_t ringHead;
    uint32_t ringCount;
};

inline bool taskTerminal(tarn_task_state state) { return state >= TARN_TASK_SUCCEEDED; }

/* A new invisible entry (references: table and caller); NULL with the
 * error when the table is full, the id taken or memory short. */
extern "C" TaskEntry *tarnTaskTableInsert(tarn_runtime *runtime, uint64_t id, tarn_error *error);
/* A PROCESS or AGENT task of the agent, RUNNING and still invisible; NULL
 * when the agent or the table has no room. */
extern "C" TaskEntry *tarnTaskCreateOwned(tarn_agent *agent, const tarn_tool_context *context, tarn_task_kind kind);
/* A referenced visible entry, or NULL. */
extern "C" TaskEntry *tarnTaskFind(tarn_runtime *runtime, uint64_t id);
extern "C" TaskEntry *tarnTaskRetain(TaskEntry *task);
/* The last reference stops whatever the task still runs and frees it. */
extern "C" void tarnTaskRelease(TaskEntry *task);
/* These three run under the entry's lock. */
extern "C" void tarnTaskRecordEvent(TaskEntry *task, tarn_task_event_kind kind);
extern "C" void tarnTaskSetState(TaskEntry *task, tarn_task_state state);
extern "C" void tarnTaskRequestStop(TaskEntry *task);
/* Completes a RUNNING process task without a capture whose child exited;
 * under the entry's lock. */
extern "C" void tarnTaskRefresh(TaskEntry *task);
/* Invisible, PENDING or RUNNING; takes the entry's lock. */
extern "C" bool tarnTaskActive(TaskEntry *task);
/* Takes the entry out of the table (a creator abandoning it). */
extern "C" void tarnTaskRemove(tarn_agent *agent, TaskEntry *task);
/* Replaces the owned strings; NULL leaves one unset. */
extern "C" bool tarnTaskCopyText(TaskEntry *task, const char *ownerSession, const char *label, const char *notify);
/* The visible entry's state after a refresh; false when unknown. */
bool taskStateOf(tarn_runtime *runtime, uint64_t id, tarn_task_state *state);
/* Unix microseconds of the table's times. */
int64_t taskNowUs();
/* Schedules: bounds of a definition, its id alone, and the occurrence
 * strictly after an instant (1 with *next, 0 exhausted, -1 when the
 * calendar cannot answer). */
bool scheduleConfigValid(const tarn_schedule_config *config);
bool scheduleIdValid(const char *id);
int scheduleOccurrenceAfter(const tarn_schedule_config &config, int64_t after, int64_t *next);
/* PENDING or RUNNING after a refresh; under the entry's lock. */
bool taskActiveLocked(TaskEntry *task);
/* Destroys a process task's capture; the entry is being freed. */
void taskCaptureDestroy(TaskEntry *task);
/* Reads stdout, then stderr, of a process task's capture within *budget,
 * which shrinks by what was read; nothing for other tasks. */
bool taskCaptureRead(TaskEntry *task, uint64_t stdoutOffset, uint64_t stderrOffset, size_t *budget,
                     tarn_task_output *out);

}  // namespace tarn

// catalogues and pipeline

namespace tarn {

/* A catalogue row: the fields results and receipts read, then the
 * callbacks and scheduling the pipeline and planner use. */
struct CatalogEntry {
    ToolEntry tool;
    char *description;
    char *parameters;
    bool strict;
    tarn_tool_execute_fn execute;
    tarn_tool_describe_fn describe;
    tarn_tool_execute_v2_fn executeV2;
    void *userData;
    tarn_owner_retain_fn ownerRetain;
    tarn_owner_release_fn ownerRelease;
    bool ownerRetained;
    bool parallelSafe;
    char *serialGroup;
};

inline const CatalogEntry *catalogEntries(const CatalogGeneration *catalog)
{
    return catalog ? static_cast<const CatalogEntry *>(catalog->entries) : nullptr;
}
/* The tool a model name stands for (the alias table); NULL reads as "". */
const char *toolAliasResolve(const char *name);
/* The entry named exactly name, or NULL. */
const CatalogEntry *catalogFind(const CatalogGeneration *catalog, const char *name);
/* The agent's current generation, retained under its state lock; NULL
 * when the lock fails. */
CatalogGeneration *agentCatalogRetain(tarn_agent *agent);
/* Entry copies for derived generations: strings copied, the owner not
 * pinned; a failed copy is destroyed by the caller. */
bool catalogEntryCopy(const CatalogEntry &from, CatalogEntry *to);
void catalogEntryDestroy(CatalogEntry *entry);
/* Under the agent's state lock: a new generation of its catalogue with the
 * tools of source replaced (not installed), and the installation, which
 * hands back the previous generation for release after unlocking. */
CatalogGeneration *agentCatalogReplaced(tarn_agent *agent, const char *source,
                                        const tarn_tool_definition *definitions, size_t count, tarn_error *error);
CatalogGeneration *agentCatalogSwap(tarn_agent *agent, CatalogGeneration *catalog);

/* One planned call. The writer holds the declared resources or the
 * recorded discovery failure; compared[k] is the resolved text of resource
 * k, or its declared text when it was not resolved. */
struct PlanItem {
    size_t sequence;
    uint32_t wave;
    char *name;
    const CatalogEntry *entry;
    tarn_tool_context context;
    tarn_permission_resource_writer writer;
    char **resolved;
    size_t resolvedCount;
    const char **compared;
    bool serialize;
    uint32_t kinds;      /* bit per resource kind declared */
    uint32_t writeKinds; /* bit per kind declared with more than READ */
};

/* The planner's conflict rules for two calls. */
bool planItemsConflict(const PlanItem &x, const PlanItem &y);
/* Assigns waves call by call with the outcome of comparing each call with
 * every earlier one, in time linear in the resource texts. */
struct WaveIndex;
WaveIndex *waveIndexCreate();
void waveIndexDestroy(WaveIndex *index);
/* Sets item->wave (waveCount: one more than the highest wave so far);
 * false when memory ran out. */
bool waveIndexAssign(WaveIndex *index, PlanItem *item, uint32_t waveCount);

/* Asks the agent's recovery wait for another attempt of a stage; false
 * gives up. */
bool agentRecoveryWait(tarn_agent *agent, const char *stage, uint32_t attempt, tarn_error *reason);

}  // namespace tarn

struct tarn_tool_batch_plan {
    std::atomic<uint32_t> refs;
    tarn_agent *agent;
    tarn::CatalogGeneration *catalog;
    uint64_t runId;
    tarn::PlanItem *items;
    size_t count;
    uint32_t waves;
};

// processes

namespace tarn {

/* One stream of a capture; every field is guarded by the capture lock. */
struct ProcessStream {
    xfile *file;          /* open log while the capture runs */
    tarn_text head;       /* the first bytes, at most a third of the budget */
    char *nativePath;     /* set once the stream has a file */
    char *resultsPath;    /* "@results/..." for store files */
    uint64_t received;    /* saturating */
    uint64_t stored;
    uint64_t written;     /* bytes in the file */
    bool isExplicit;
    bool limited;
};

constexpr size_t kProcessErrorNameCapacity = 96;

}  // namespace tarn

struct tarn_process_output {
    xmutex *lock;
    xroot *root;        /* duplicate of the artifact root; NULL: no store */
    xroot *directory;   /* the capture directory once created */
    xfile *activeLock;  /* held exclusively until finished */
    char id[33];
    char errorName[tarn::kProcessErrorNameCapacity];
    int32_t systemCode;
    size_t inlineBytes;
    uint64_t maxBytes;
    uint64_t total;
    bool filesFromStart;
    bool mergeStderr;
    bool finished;
    bool registered;
    tarn::ProcessStream streams[2];
    tarn_process_output *nextRegistered;
};

namespace tarn {

constexpr uint64_t kProcessStoreBytes = 1073741824;
constexpr uint64_t kProcessStoreAgeSeconds = 604800;

/* The process-wide mutex of the store: creation, finishing, collection. */
xmutex *processStoreMutex();
/* Under processStoreMutex: whether a capture of this process owns the id. */
bool processRegistryHas(const char *id);
void processRegistryAdd(tarn_process_output *capture);
void processRegistryRemove(tarn_process_output *capture);
/* Under processStoreMutex and the quota lock: the store's accounting and
 * removal; *total receives what it holds afterwards. */
bool processStoreCollect(xroot *store, uint64_t budget, uint64_t maxAgeSeconds, uint64_t *total);
/* Under processStoreMutex: opens "process" below the root, creating it;
 * the quota lock file is opened and locked (waiting). */
xroot *processStoreOpen(xroot *root, bool create, xfile **quotaLock);
/* A private (0600) file below dir, or at an absolute path without dir,
 * never through a final link. */
xfile *processFileOpen(xroot *dir, const char *name, uint32_t flags);
/* The receipt text: {"format":1,"limit":L,"ended_ms":E} and LF. */
bool processReceiptWrite(xroot *directory, const char *name, uint64_t limit, uint64_t endedMs);
/* Records the first output error name with the current system code. */
void processOutputRecord(tarn_process_output *capture, const char *name);

/* The overrides a child gets: the model's "env" entries in order, then
 * PAGER=cat and TERM=dumb; entries point into the owned strings. */
constexpr size_t kMaxEnvEntries = 128;
struct ProcessEnv {
    xprocessenv *entries;
    size_t count;
    char **strings;
    size_t stringCount;
};
void processEnvFree(ProcessEnv *env);
/* false for an invalid "env" (or no memory). */
extern "C" bool tarnProcessEnvBuild(const xvalue *args, ProcessEnv *env);
extern "C" const char *tarnErrorKindReason(xerrkind kind);
/* The process-failure text as a failed output: stage, reason, program,
 * cwd and up to four records of the error and its causes. */
extern "C" tarn_result tarnProcessFailureWrite(tarn_tool_output *output, const char *stage, const char *program,
                                               const char *cwd, const xerror *error);
/* The capture a process tool's arguments describe. */
extern "C" tarn_process_output *tarnToolOutputCaptureCreate(tarn_agent *agent, const xvalue *args,
                                                            bool filesFromStart, bool mergeStderr,
                                                            tarn_error *error);
/* The "exec" row of the built-in tools: effects PROCESS, strict schema,
 * parallel-safe, no serial group, handler tarnToolExec. */
const char *execToolDescription();
const char *execToolSchema();
/* The run's output callback: every chunk into the capture (userData). */
extern "C" bool tarnProcessOutputSink(xprocessstream stream, xbytesview chunk, ptr userData);
/* A direct run of argv in a new process group without a console window,
 * inheriting the environment plus the overrides; stdout a pipe, stdin a
 * pipe or the null device, stderr a pipe or merged. */
void processConfigFill(xprocessconfig *config, char *const *argv, size_t argc, const char *cwd, const ProcessEnv &env,
                       bool pipeStdin, bool mergeStderr);
/* Writes bytes to a child's stdin until all went, the token is cancelled
 * or the deadline passes, so a child that stops reading cannot hold the
 * caller; the bytes written, the runtime's error cleared. */
size_t processSend(xprocess *process, const void *data, size_t size, xcancel *cancel, uint64_t deadline);
/* A failed output with the text; ERROR (memory) when it cannot be stored. */
tarn_result toolFail(tarn_tool_output *output, const char *text, tarn_error *error);
/* The process-failure text with the current error as cause, then cleared. */
tarn_result toolProcessFailure(tarn_tool_output *output, const char *stage, const char *program, const char *cwd,
                               tarn_error *error);
/* The resolved "cwd" argument ("." when absent), an existing directory;
 * NULL after the refusal was written, *refused telling the result. */
char *toolWorkDir(tarn_agent *agent, const xvalue *args, const char *program, const char *stage,
                  tarn_tool_output *output, tarn_error *error, tarn_result *refused);

}  // namespace tarn

// exploration

namespace tarn {

/* The short (name and suffix) or long (type, size, microsecond time,
 * name) lines of one directory, every entry, "(empty directory)" when none
 * is shown and a count of names that are not UTF-8; dot names only with
 * all. 0, or the engine status of the failure (1 memory, 2 I/O, 6 more
 * than 100000 entries). */
extern "C" int tarnDirListingWrite(const char *sPath, bool bLong, bool bAll, tarn_text *pText);

}  // namespace tarn

// subagent roster

namespace tarn {

constexpr size_t kMaxSubagentDefinitions = 256;
constexpr const char *kAgentToolName = "agent";
constexpr const char *kAgentToolSource = "builtin-agent";

/* One roster entry: owned copies, the final-byte limit never 0 and, for a
 * read-only entry, only the READ and AGENT_DELEGATION effect bits. A tool
 * list of 0 names is NULL. */
struct SubagentEntry {
    char *name;
    char *description;
    char *systemPrompt;
    char *model;
    char *reasoningEffort;
    char **tools;
    size_t toolCount;
    char **skills;
    size_t skillCount;
    uint64_t contextWindowTokens;
    uint64_t maxInputTokens;
    uint32_t maxTurns;
    uint32_t timeoutMs;
    uint32_t maxOutputTokens;
    size_t maxFinalBytes;
    tarn_tool_effects allowedEffects;
    uint32_t maxDepth;
    bool readOnly;
    bool allowBackground;
    bool allowDelegation;
    bool explicitTools;
    bool requireVerificationAfterWrite;
};

bool subagentDefinitionValid(const tarn_subagent_definition_config *config);
/* The versioned record of a legacy type, and the view of an entry whose
 * pointers borrow from it. */
void subagentConfigFromType(const tarn_subagent_type &type, tarn_subagent_definition_config *config);
void subagentConfigFromEntry(const SubagentEntry &entry, tarn_subagent_definition_config *config);
/* Appends a copy of a valid definition to a roster built with room for
 * it; false (roster unchanged) when memory runs out. */
bool rosterAppend(SubagentRoster *roster, const tarn_subagent_definition_config &config);
const SubagentEntry *rosterFind(const SubagentRoster *roster, const char *name);
/* The "agent" tool over a non-empty roster, handled for agent: the owned
 * description (NULL when memory runs out) and the definition borrowing it. */
char *rosterToolDescription(const SubagentRoster *roster);
tarn_tool_definition rosterToolDefinition(tarn_agent *agent, const char *description);
/* The child's catalogue: the parent's tools in order but "agent", those the
 * whitelist names (all for NULL, none for an empty list) whose effects
 * lie within mask; tools whose user data is owner are rebound to child. */
CatalogGeneration *childCatalogFilter(const CatalogGeneration *parent, uint64_t generation,
                                      const char *const *whitelist, size_t count, tarn_tool_effects mask,
                                      tarn_agent *owner, tarn_agent *child, tarn_error *error);

/* ---- delegation ---- */

/* One delegation from the tool call to the freed job. References: the
 * parent, roster, catalogue and state are retained; entry borrows from
 * roster; task (background only) is retained and owns cancel once set. */
struct DelegationJob {
    tarn_agent *parent;
    struct pova_session_snapshot *parentSnapshot;
    SubagentRoster *roster;
    CatalogGeneration *catalog;
    const SubagentEntry *entry;
    DelegationState *delegation;
    bool holdsSlot;
    struct pova_session *session; /* handed to the child once it exists */
    char *prompt;
    xcancel *cancel;
    uint64_t deadline;
    uint64_t parentTurn;
    uint64_t parentRunId;
    char *report;
    tarn_result result;
    bool success;
    TaskEntry *task;
};

/* A slot while fewer than the limit are active; given back once. */
bool delegationSlotTake(DelegationState *state);
void delegationSlotGive(DelegationState *state);
/* Steps 1 and 2 of a run: the child's session from the parent's, while
 * the parent's tool call still guarantees that session. */
bool delegationSessionCreate(DelegationJob *job, tarn_error *error);
/* Runs the job's child to completion on the calling thread: true when it
 * ran (job->result tells how), false with the error when it could not be
 * built. */
extern "C" bool tarnDelegationRun(DelegationJob *job, tarn_error *error);
/* The session configuration of a child: the parent's, with the window,
 * input and output limits replaced when non-zero, then clamped so every
 * reserve and summary bound fits the limits. */
void childSessionClamp(pova_session_config *config, uint64_t window, uint64_t maxInput, uint32_t maxOutput);
/* The parent's process owner, file scope (or external setting) and mounts,
 * and its MCP scope when mcp is set; false with the error. */
bool childInherit(tarn_agent *parent, tarn_agent *child, bool mcp, tarn_error *error);
/* A text longer than limit as its first limit - n bytes and the first n of
 * marker (n the smaller of limit and the marker's length); NULL when memory
 * runs out. The text itself when it fits (*cut false). */
char *reportCut(char *text, size_t limit, const char *marker, bool *cut);

/* ---- Resolution cache (planning) ----------------------------------------- */

/* The physical texts of directories met while resolving paths, shared by
 * the resolutions of one planning call, which takes the tree as unchanged
 * meanwhile. Bounded: it starts over when full. */
struct PathCache;
PathCache *pathCacheCreate();
void pathCacheDestroy(PathCache *cache);
/* tarnAgentResolvePath through cache (NULL: none). */
char *agentResolvePath(tarn_agent *agent, const char *path, PathCache *cache, tarn_error *error);

/* ---- Batch helpers ------------------------------------------------------- */

/* Threads a runtime lends to batch runs: one more starts whenever no idle
 * one is left, so every item of a chunk starts at once, and all are kept
 * for later batches. Joined here, when the runtime goes. */
void batchHelpersDestroy(BatchHelpers *helpers);

}  // namespace tarn

// background processes

namespace tarn {

/* The status object of a task (capture snapshot, id, state, kind, exit
 * status, retained result); owned, NULL when it cannot be built. */
extern "C" xvalue *tarnTaskStatusBuild(tarn_agent *agent, TaskEntry *task);
/* A referenced visible task of the agent's runtime, or NULL. */
extern "C" TaskEntry *tarnTaskFindForTool(tarn_agent *agent, uint64_t id);
/* Stops a process task's child by mode (interrupt, terminate, kill, any
 * other word the whole tree); under the entry's lock. */
extern "C" bool tarnTaskStopProcess(TaskEntry *task, const char *mode);
/* Polls every 5 ms while the task is active, up to the time and while the
 * agent's run goes on; true when the task is no longer active. */
extern "C" bool tarnTaskWaitInactive(tarn_agent *agent, TaskEntry *task, uint64_t milliseconds);
/* Thread body completing a spawned task; consumes one task reference. */
extern "C" void tarnProcessExitWaiter(TaskEntry *task);

/* The built-in rows of spawn, status, wait, stdin and stop, in order. */
struct BackgroundTool {
    const char *name;
    tarn_tool_effects effects;
    const char *description;
    const char *schema;
    tarn_tool_execute_fn execute;
};
const BackgroundTool *backgroundTools(size_t *count);

}  // namespace tarn

/* ---- python tool ---- */

namespace tarn {

/* The agent's interpreter. Reference-counted: the agent holds one and each
 * reader thread one, so a reader that outlives the agent's bounded join
 * still finds its state. Everything but refs is guarded by lock. */
struct PythonState {
    std::atomic<uint32_t> refs;
    xmutex *lock;
    bool busy;             /* a call owns the interpreter */
    uint32_t queued;       /* calls waiting for it, at most kPythonQueue */
    xcond *wake;           /* broadcast on output and on its end */
    xprocess *process;
    xthread *reader;       /* the newest reader; older ones run detached */
    uint64_t generation;   /* bumped by every reset; stale readers stop */
    tarn_text output;      /* what the interpreter printed, tail kept */
    uint64_t trimmed;      /* bytes dropped from the front since a reset */
    bool ended;
    uint32_t marker;
};

void pythonStateRelease(PythonState *state);

/* What one reader thread owns: a state reference, a process reference and
 * the generation it reads for. */
struct PythonReader {
    PythonState *state;
    xprocess *process;
    uint64_t generation;
};

/* Thread body: the interpreter's stdout into the state's output in
 * 8192-byte pieces until it ends; frees the record and its references. */
extern "C" int32_t tarnPythonReader(ptr record);
/* Under the state's lock: appends a piece, first keeping only the last
 * 512 KiB when doubling would pass 1 MiB. */
bool pythonOutputAppend(PythonState *state, const char *data, size_t size);

/* Under the state's lock (the agent's python state must exist): kills the
 * interpreter's process tree, waits for it and forgets it with its output. */
extern "C" void tarnPythonReset(tarn_agent *agent);
/* Agent teardown: reset, a join of at most 500 ms, the agent's reference
 * dropped. */
extern "C" void tarnPythonShutdown(tarn_agent *agent);
/* Under the state's lock: the text and a LF to the interpreter's stdin. */
extern "C" bool tarnPythonSendLine(tarn_agent *agent, const char *text);
/* Appends the string's JSON form without the quotes: control bytes as
 * \u escapes, quote and backslash escaped. */
extern "C" bool tarnJsonStringBodyWrite(tarn_text *text, const char *string);

}  // namespace tarn

#endif
