/* The MCP client shared by its sources: the client object, the tool lists
 * of the schema cache, the stdio output capture, and the protocol and
 * transport operations the registry and the tools build on. */
#ifndef TARN_MCP_INTERNAL_H
#define TARN_MCP_INTERNAL_H

#include "tarn_internal.h"

#include <pova/pova.h>

#include <tuz/process.h>

namespace tarn {

constexpr uint64_t kNever = UINT64_MAX;
constexpr size_t kMcpDefaultMessageBytes = 4u << 20;
constexpr size_t kMcpMinMessageBytes = 1024;
constexpr size_t kMcpDefaultTools = 1024;
constexpr size_t kMcpMaxTools = 4096;
constexpr uint32_t kMcpDefaultTimeoutMs = 30000;
constexpr uint32_t kMcpMaxWaiters = 32;
constexpr int64_t kMcpPollMs = 5;
constexpr size_t kMcpProgressMessageBytes = 256;
constexpr size_t kMcpStderrTail = 2048;
constexpr size_t kMcpDrainLines = 64;
constexpr size_t kMcpPumpChunk = 4096;
constexpr size_t kMcpMaxPages = 64;
constexpr size_t kMcpDiagnosticsCap = 8191;

inline constexpr char kMcpLegacyRevision[] = "2025-11-25";
inline constexpr char kMcpModernRevision[] = "2026-07-28";
/* The initialize revisions the client speaks, newest first: the older two
 * differ only in features it does not use (README). */
inline constexpr const char *kMcpLegacyRevisions[] = {kMcpLegacyRevision, "2025-06-18", "2025-03-26"};
bool mcpLegacyRevisionKnown(const char *revision);
/* The revision on the wire: the negotiated one once the handshake is done,
 * else the one the handshake asks for. */
const char *mcpWireRevision(const tarn_mcp_client *client);
/* Whether the negotiated revision lets the server batch messages. */
bool mcpBatchesAllowed(const tarn_mcp_client *client);

/* One admitted tool of a server's schema cache. */
struct McpTool {
    tarn_mcp_client *client;
    char *remoteName;
    char *wireName;
    char *description;
    char *schema; /* compact JSON */
    tarn_tool_effects effects;
    std::atomic<bool> loaded;
};

/* One schema generation; retired lists chain through next. */
struct McpToolList {
    McpTool **tools;
    size_t count;
    size_t capacity;
    McpToolList *next;
};
void mcpToolListFree(McpToolList *list);
bool mcpToolListAnyLoaded(const McpToolList *list);

/* One captured stream: the newest bytes, at most limit of them, in a ring. */
struct McpStream {
    struct McpCapture *capture;
    xprocess *process;
    xprocessstream stream;
    uint8_t *ring;
    size_t capacity;
    size_t head; /* ring index of the first retained byte */
    size_t size;
    uint64_t first; /* absolute offset of the first retained byte */
    size_t limit;
    bool finished;
    xthread *thread;
};

/* Held by its owner and by each running pump. */
struct McpCapture {
    std::atomic<uint32_t> refs;
    xprocess *process; /* a reference of its own */
    xmutex *mutex;
    xcond *arrived; /* signalled by the pumps on every chunk and at the end */
    McpStream streams[2]; /* stdout, stderr */
};

struct McpListen;

}  // namespace tarn

/* The client object; a registry entry's record comes first so the runtime
 * can free it. */
struct tarn_mcp_client {
    tarn::McpServerRecord record;
    tarn_runtime *runtime; /* owning runtime; NULL for a stand-alone client */
    tarn_mcp_transport transport;
    char *serverId;
    char *summary;
    char *program;
    char *endpoint;
    char **headerNames;
    char **headerValues; /* wiped before they are freed */
    size_t headerCount;
    char **arguments;
    size_t argumentCount;
    char *workingDirectory;
    char **environmentNames;
    char **environmentValues; /* NULL removes the variable */
    size_t environmentCount;
    bool inheritEnvironment;
    char *protocolVersion;
    char *negotiatedVersion;
    char *toolSource;
    char *registrySource;
    char **allowedTools;
    size_t allowedCount;
    char **deniedTools;
    size_t deniedCount;
    uint32_t startupTimeoutMs;
    uint32_t requestTimeoutMs;
    size_t maxMessageBytes;
    size_t maxTools;
    tarn_tool_effects defaultEffects;
    bool trustReadOnly;
    xcancel *cancel;
    uint64_t deadline;

    bool modern;         /* the codec in use: the configured modern revision, not fallen back */
    bool legacyFallback; /* the server refused the modern handshake; kept until reconfigured */
    bool runtimeOwned;
    bool live; /* under the runtime's main lock */
    std::atomic<uint32_t> enabled;
    bool autoReconnect;
    bool connected;
    bool toolsDiscovered;
    bool listChangeSupport;
    bool failed;
    bool staleSchema;
    bool capTools;
    bool capResources;
    bool capPrompts;
    bool capCompletions;

    uint64_t nextId;
    uint64_t requestsCompleted;
    bool rpcFailed;       /* the last request's answer was a JSON-RPC error */
    int64_t rpcErrorCode; /* its code when it had an integer one */
    const tarn_tool_context *toolContext;
    uint32_t serverRequests;
    bool toolListChanged;
    char *instructions;
    size_t rejectedCount;
    tarn::tarn_text diagnostics;
    uint64_t schemaGeneration;
    uint64_t schemaExpiresUs;
    tarn::McpToolList *tools;
    tarn::McpToolList *retired;

    /* Under progressLock: the description reads them while a request runs. */
    xmutex *progressLock;
    uint64_t progressToken;
    double progressValue;
    double progressTotal;
    char progressMessage[tarn::kMcpProgressMessageBytes + 1];
    uint64_t progressUpdates;

    xprocess *process;
    tarn::McpCapture *capture;
    uint64_t stdoutCursor;
    tarn::tarn_text lineBuffer;
    size_t lineStart;   /* first unread byte of the line buffer */
    size_t lineScanned; /* unread bytes already known to hold no line feed */
    bool lineSkipping;  /* dropping the rest of an oversized or cut line */
    char *deferredLine; /* a server request the drain left for the next request */
    char *httpSessionId;
    void *httpClient;         /* the runtime's shared rimoclient, once taken */
    tarn::tarn_text httpBody; /* the last streamed response body */
    /* The session's standalone event stream (tarn_mcp_http_listen.cpp). */
    tarn::McpListen *listen;
    bool listenRefused;      /* 405: the server offers none this session */
    bool listenRefresh;      /* a 401 ended the last one */
    bool listenServicing;    /* being read: answers posted meanwhile do not read it again */
    uint32_t listenPauseMs;  /* before the next reopening */
    uint64_t listenRetryAt;  /* monotonic microseconds */
    char *listenLastEventId; /* where the next one resumes */
    char *listenDeferred;    /* a server request left for the next request's wait */

    std::atomic<uint32_t> busy;
    std::atomic<uint32_t> waiters;
};

namespace tarn {

/* ---- Client objects (config) ------------------------------------------------ */

/* A registry client from a definition it checks; source may be NULL. */
tarn_mcp_client *mcpClientBuild(tarn_runtime *runtime, const tarn_mcp_server_config *config, const char *source,
                                tarn_error *error);
/* Frees a client and everything it owns; closes its transport first. */
void mcpClientFree(tarn_mcp_client *client);
/* Takes the slot without waiting. */
bool mcpTrySlot(tarn_mcp_client *client);
/* Ends the session, closes the transport and clears the failed flag. */
void mcpShutdown(tarn_mcp_client *client);

/* ---- Stdio transport ---------------------------------------------------------- */

extern "C" McpCapture *tarnMcpCapture(xprocess *process, size_t limit);
/* Waits briefly for both pumps (the caller has made the pipes end) and
 * drops the owner's reference. */
void mcpCaptureFree(McpCapture *capture);
/* An owned copy (NUL-terminated) of up to max bytes from the later of from
 * and the first retained byte; *first and *end report the range. */
extern "C" uint8_t *tarnMcpCaptureRead(McpCapture *capture, int stream, uint64_t from, size_t max, uint64_t *first,
                                       uint64_t *end, size_t *size);
bool mcpStdioStart(tarn_mcp_client *client, tarn_error *error);
/* Writes a message to the server's stdin, bounded by the token (else the
 * client's), the earliest of deadline and the client's deadline, and the
 * request time-out: a server that stops reading cannot hold the caller. */
bool mcpStdioWrite(tarn_mcp_client *client, const char *text, size_t size, xcancel *cancel, uint64_t deadline);
/* The next message line (owned) of the response wait; NULL with the error. */
char *mcpStdioNextLine(tarn_mcp_client *client, xcancel *cancel, uint64_t deadline, uint64_t requestDeadline,
                       tarn_error *error);
/* The notifications that arrived between requests; false with the error. */
bool mcpStdioDrain(tarn_mcp_client *client, tarn_error *error);
extern "C" void tarnMcpCloseTransport(tarn_mcp_client *client);

/* ---- Protocol ------------------------------------------------------------------ */

/* CANCELLED, TIMEOUT or none, by the caller's and the client's ceilings. */
OperationState mcpAbortState(const tarn_mcp_client *client, xcancel *cancel, uint64_t deadline);
bool mcpAbortError(OperationState state, tarn_error *error);
uint64_t mcpAddMs(uint64_t start, uint64_t ms);

extern "C" bool tarnMcpAcquire(tarn_mcp_client *client, xcancel *cancel, uint64_t deadline, tarn_error *error);
extern "C" void tarnMcpRelease(tarn_mcp_client *client);
extern "C" xvalue *tarnMcpRequest(tarn_mcp_client *client, const char *method, const char *params, xcancel *cancel,
                                  uint64_t deadline, uint32_t timeoutMs, bool progress, tarn_error *error);
extern "C" bool tarnMcpNotify(tarn_mcp_client *client, const char *method, const char *params, tarn_error *error);
extern "C" bool tarnMcpConnect(tarn_mcp_client *client, xcancel *cancel, uint64_t deadline, tarn_error *error);
extern "C" McpToolList *tarnMcpListTools(tarn_mcp_client *client, xcancel *cancel, uint64_t deadline,
                                         tarn_error *error);
extern "C" bool tarnMcpReloadTools(tarn_mcp_client *client, xcancel *cancel, uint64_t deadline, tarn_error *error);
/* context, when given, is current for the server's requests while the
 * schema reloads: the agent operation that needs the server. */
extern "C" bool tarnMcpRefreshSchema(tarn_mcp_client *client, xcancel *cancel, uint64_t deadline,
                                     tarn_error *error, const tarn_tool_context *context = nullptr);
extern "C" bool tarnMcpEnsureReady(tarn_mcp_client *client, bool force, xcancel *cancel, uint64_t deadline,
                                   tarn_error *error, const tarn_tool_context *context = nullptr);
/* Answers one request of the server; false fails the current operation. */
extern "C" bool tarnMcpServeClientRequest(tarn_mcp_client *client, const xvalue *message, uint64_t deadline,
                                          tarn_error *error);
/* A notification line between requests: only a tool-list change counts. */
void mcpNoteListChange(tarn_mcp_client *client, const char *line);
/* The messages of a parsed text (an object, or a batch where the revision
 * allows one) that counts admits. */
size_t mcpMessageCount(const tarn_mcp_client *client, const xvalue *parsed, bool (*counts)(const xvalue *));
bool mcpIsServerMessage(const xvalue *message);
bool mcpIsServerRequest(const xvalue *message);

/* ---- Tools ----------------------------------------------------------------------- */

/* Admits one listed tool into list; false fails the listing. */
bool mcpAdmitTool(tarn_mcp_client *client, McpToolList *list, const xvalue *tool, tarn_error *error);
extern "C" char *tarnMcpWireName(const char *serverId, const char *remoteName, bool hash);

/* ---- Registry --------------------------------------------------------------------- */

/* The live entry of an id, under the main lock. */
tarn_mcp_client *mcpFindLive(tarn_runtime *runtime, const char *id);

}  // namespace tarn

// catalogue tools and discovery

namespace tarn {

inline constexpr char kMcpOutsideScope[] = "MCP server is outside this project's scope";

/* Whether the agent's MCP scope admits the server; no scope admits all. */
bool mcpAgentInScope(const tarn_agent *agent, const char *serverId);
/* The load of one admitted tool into the agent's catalogue; report (may
 * be NULL) receives the loaded schema. force allows it during a run. */
bool mcpAgentLoadTool(tarn_agent *agent, const char *serverId, const char *remoteName, bool force, xcancel *cancel,
                      uint64_t deadline, tarn_text *report, tarn_error *error);
/* Adds one definition to the agent's catalogue under its state lock;
 * a tool of that name from the same source is already there (true). */
bool agentCatalogAddMcpTool(tarn_agent *agent, const tarn_tool_definition *definition, bool force,
                            tarn_error *error);
/* The context read of the host API, with the tool context current for
 * the server's requests (NULL for the host). */
bool mcpContextRead(tarn_runtime *runtime, const char *serverId, const char *method, const char *params,
                    xcancel *cancel, uint64_t deadline, const tarn_tool_context *context, char **result,
                    tarn_error *error);
/* Saves a full result as a JSON artifact of the call. */
bool mcpSaveFullResult(tarn_tool_result_writer *writer, const tarn_tool_context *context, const char *json);
/* A live, enabled server exists: the discovery tools join the built-ins. */
bool runtimeHasEnabledMcpServer(tarn_runtime *runtime);
/* The permission describer of loaded and published MCP tools. */
tarn_result mcpDescribeTool(void *userData, const tarn_tool_context *context, const char *arguments,
                            tarn_permission_resource_writer *writer, tarn_error *error);

}  // namespace tarn

// http transport and server requests

#include <tuz/http_client.h>
#include <tuz/sse.h>

namespace tarn {

constexpr size_t kMcpSessionIdBytes = 65536;
constexpr size_t kMcpHeadSessionIdBytes = 1024;
constexpr size_t kMcpAuthorizationBytes = 8192;
constexpr uint32_t kMcpStreamServerMessages = 512;
constexpr uint32_t kMcpServerRequests = 32;
constexpr uint32_t kMcpResumeRounds = 8;

enum class McpStep { Wait, Done, Fail };
/* One incoming message text of a request's wait. */
McpStep mcpProcessMessage(tarn_mcp_client *client, const char *text, uint64_t id, uint64_t deadline,
                          xvalue **response, tarn_error *error);
/* One message object of a batch or an event; *response gets a reference. */
McpStep mcpProcessObject(tarn_mcp_client *client, xvalue *message, uint64_t id, uint64_t deadline,
                         xvalue **response, tarn_error *error);

/* The HTTP sides of a request (its built text), a notification and an
 * answer to a server request. */
xvalue *mcpHttpRequest(tarn_mcp_client *client, uint64_t id, const char *method, const char *params,
                       const char *text, xcancel *cancel, uint64_t deadline, uint32_t timeoutMs, tarn_error *error);
bool mcpHttpNotify(tarn_mcp_client *client, const char *method, const char *text, tarn_error *error);
bool mcpHttpAnswer(tarn_mcp_client *client, const char *text, tarn_error *error);

/* Whether a Content-Type value names the media type (parameters allowed). */
bool mcpMediaIs(xstrview value, const char *type);
/* The event-stream parser limits of a client. */
void mcpSseConfig(const tarn_mcp_client *client, rimosseparserconfig *config);
enum class McpEvent { Message, End, Malformed };
/* The next message event with data from rest (consumed as it goes); its
 * data is copied into *text, NULL when the copy failed. */
McpEvent mcpNextEvent(rimosseparser *parser, xbytesview *rest, bool final, char **text);
/* An adopted session id: at most 64 KiB, no CR, LF, DEL or control byte
 * but tab. */
bool mcpSessionIdValid(const char *id, size_t size);
/* Where x-mcp-header may stand and what it may say. */
bool mcpHeaderSchemaValid(const xvalue *schema);
/* Adds the Mcp-Param- headers the schema marks for the arguments. */
bool mcpAddParamHeaders(rimorequest *request, const xvalue *schema, const xvalue *arguments, tarn_error *error);
/* The file URI of a workspace root, owned. */
char *mcpFileUri(const char *path);

/* The standalone event stream of a legacy HTTP session. The network worker
 * fills received under the mutex; everything else is the slot holder's. */
struct McpListen {
    xmutex *mutex;
    tarn_text received;
    uint64_t limit; /* four message limits */
    uint16_t status;
    bool eventStream;
    xcancel *cancel;
    xfuture *future;
    tarn_text unread; /* taken from received, not yet parsed */
    rimosseparser parser;
    bool parserReady;
};
/* Opens it after a handshake (best effort; failures pause and retry). */
void mcpListenOpen(tarn_mcp_client *client);
/* Closes it; Forget also drops what the session remembered of it. */
void mcpListenStop(tarn_mcp_client *client);
void mcpListenForget(tarn_mcp_client *client);
/* Reads what arrived, answering the server's requests with deadline, or
 * leaving the first one for the next request when deferRequests; reopens
 * an ended stream when its pause is over. Under the slot. */
void mcpListenService(tarn_mcp_client *client, bool deferRequests, uint64_t deadline);

extern "C" rimoclient *tarnMcpHttpTransport(tarn_mcp_client *client, tarn_error *error);
extern "C" rimoresult *tarnMcpHttpPost(tarn_mcp_client *client, const char *httpMethod, const char *rpcMethod,
                                       const char *routingName, const char *body, const char *lastEventId,
                                       xcancel *cancel, uint64_t deadline, uint32_t timeoutMs, bool refresh,
                                       tarn_error *error);
/* One request with the MCP headers and the provider's credential (asked
 * with the refresh flag); *provided tells whether it carries one. NULL
 * with the error. */
rimorequest *mcpHttpAuthorizedRequest(tarn_mcp_client *client, const char *httpMethod, const char *rpcMethod,
                                      const char *routingName, const char *body, const char *lastEventId,
                                      xcancel *token, uint64_t callDeadline, bool refresh, bool *provided,
                                      tarn_error *error);
/* Frees a request, wiping a credential it carries. */
void mcpHttpRequestDestroy(rimorequest *request, bool provided);
extern "C" char *tarnMcpEncodeHeaderValue(const char *bytes, size_t size);
extern "C" void tarnMcpDeleteSession(tarn_mcp_client *client);
extern "C" xvalue *tarnMcpElicit(tarn_mcp_client *client, const xvalue *params, uint64_t deadline);

}  // namespace tarn

#endif
