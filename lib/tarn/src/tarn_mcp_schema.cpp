/* The schema cache of an MCP server: paged tools/list with the admission
 * of each listed tool, reloads that keep lists whose tools were loaded, the
 * ready check every server-specific operation runs first, and the context
 * reads and description the host and the discovery tools use. */
#include "mcp_internal.h"

#include <tuz/json.h>

#include <new>

namespace tarn {

namespace {

constexpr size_t kMaxContextParams = 65536;
// Lifetime of a tool list in milliseconds when the server is not modern: 30 seconds after the
// listing.
constexpr uint64_t kLegacyTtlMs = 30000;
constexpr size_t kWireNameMax = 64;
// These caps fill the wire name exactly: 5 for "mcp__", 18, 2 for "__" and 39 make 64. With a hash
// it is 5 + 18 + 2 + 28 + 10 = 63, the last 10 being "__" and eight hex digits.
constexpr size_t kWireServerMax = 18;
constexpr size_t kWireRemoteMax = 39;
constexpr size_t kWireHashedRemoteMax = 28;

// A missing member and one of another type both give null, so callers need a single test.
const xvalue *objectMember(const xvalue *object, const char *name)
{
    const xvalue *member = tarnArgsMember(object, name);
    return member && tuzValueType(member) == XVALUE_OBJECT ? member : nullptr;
}

// An absent member passes; only one that is present with the wrong type fails.
bool memberIs(const xvalue *object, const char *name, xvaluetype type)
{
    const xvalue *member = tarnArgsMember(object, name);
    return !member || tuzValueType(member) == type;
}

// Also used on a record that mcpAdmitTool filled only in part. The record was placed by hand into
// tuzCalloc memory, so its destructor is called explicitly before the block is freed.
void toolFree(McpTool *tool)
{
    if (!tool)
        return;
    tuzFree(tool->remoteName);
    tuzFree(tool->wireName);
    tuzFree(tool->description);
    tuzFree(tool->schema);
    tool->~McpTool();
    tuzFree(tool);
}

bool listed(char *const *names, size_t count, const char *name)
{
    for (size_t i = 0; i < count; i++)
        if (strcmp(names[i], name) == 0)
            return true;
    return false;
}

void reject(tarn_mcp_client *client, const char *line)
{
    // The count goes up for each exclusion, while the text stops growing at the cap. The size is
    // tested before the append, so the text may end one line past it.
    client->rejectedCount++;
    if (client->diagnostics.size <= kMcpDiagnosticsCap)
        textAppendString(&client->diagnostics, line);
}

uint32_t fnv1a(const char *text)
{
    uint32_t hash = 2166136261u;
    // Reading bytes as unsigned keeps those above 127 from being sign-extended, which would make
    // the hash depend on the platform's char. The multiplication wraps at 32 bits by design of the
    // hash.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        hash = (hash ^ *p) * 16777619u;
    return hash;
}

}  // namespace

void mcpToolListFree(McpToolList *list)
{
    if (!list)
        return;
    for (size_t i = 0; i < list->count; i++)
        toolFree(list->tools[i]);
    tuzFree(list->tools);
    tuzFree(list);
}

// Tells tarnMcpReloadTools whether a list must outlive its replacement. A null list, as before the
// first discovery, gives false.
bool mcpToolListAnyLoaded(const McpToolList *list)
{
    for (size_t i = 0; list && i < list->count; i++)
        if (list->tools[i]->loaded.load())
            return true;
    return false;
}

// Checks one listed tool and adds it to list. True means that the listing may go on, even if this
// tool was left out; false means that the whole listing must fail, with error set. The tests run
// from cheap to costly, and nothing is allocated for a tool that is excluded.
bool mcpAdmitTool(tarn_mcp_client *client, McpToolList *list, const xvalue *tool, tarn_error *error)
{
    const char *name = tarnArgsString(tool, "name");
    const xvalue *schema = objectMember(tool, "inputSchema");
    const char *type = schema ? tarnArgsString(schema, "type") : nullptr;
    // A schema without a type is accepted, but a type that is present must be the string "object".
    // For a type of another kind, the null from tarnArgsString leads to the same exclusion.
    if (!name || !*name || !schema || (tarnArgsMember(schema, "type") && (!type || strcmp(type, "object") != 0)) ||
        !memberIs(schema, "properties", XVALUE_OBJECT) || !memberIs(schema, "required", XVALUE_ARRAY)) {
        reject(client, "Excluded tool: missing name or object inputSchema.\n");
        return true;
    }
    if (client->transport == TARN_MCP_TRANSPORT_STREAMABLE_HTTP && client->modern && !mcpHeaderSchemaValid(schema)) {
        reject(client, "Excluded tool: invalid x-mcp-header annotation.\n");
        return true;
    }
    // The host's own filter leaves tools out without counting them as rejected. An empty allow
    // list admits every name, and a denied name stays out even if it is also allowed. Filtering
    // before the limit test keeps unwanted tools from using up maxTools.
    if ((client->allowedCount && !listed(client->allowedTools, client->allowedCount, name)) ||
        listed(client->deniedTools, client->deniedCount, name))
        return true;
    bool clash = false;
    // The first tool with a name wins. This holds across pages, since all pages fill the same
    // list.
    for (size_t i = 0; i < list->count; i++)
        if (strcmp(list->tools[i]->remoteName, name) == 0) {
            reject(client, "Excluded tool: duplicate remote name.\n");
            return true;
        }
    // Going over the limit fails the listing instead of cutting it short, so the host does not
    // work with a silently incomplete set.
    if (list->count >= client->maxTools) {
        tarnErrorSet(error, TARN_ERROR_TOOL, "MCP tool count exceeds configured limit");
        return false;
    }
    if (list->count == list->capacity) {
        size_t capacity = list->capacity ? list->capacity * 2 : 8;
        // With maxTools 20 the capacity goes 8, 16, 20. The limit test above guarantees count <
        // maxTools, so the clamped capacity still has room for one more.
        if (capacity > client->maxTools)
            capacity = client->maxTools;
        void *grown = tuzRealloc(list->tools, capacity * sizeof(McpTool *));
        if (!grown) {
            tuzClearError();
            tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to grow MCP tool list");
            return false;
        }
        list->tools = static_cast<McpTool **>(grown);
        list->capacity = capacity;
    }
    void *block = tuzCalloc(1, sizeof(McpTool));
    McpTool *record = block ? new (block) McpTool() : nullptr;
    const xvalue *annotations = objectMember(tool, "annotations");
    const xvalue *readOnly = annotations ? tarnArgsMember(annotations, "readOnlyHint") : nullptr;
    // A hint that is missing or not a boolean counts as false.
    bool readOnlyHint = false;
    if (readOnly && tuzValueType(readOnly) == XVALUE_BOOL)
        tuzValueGetBool(readOnly, &readOnlyHint);
    const char *description = tarnArgsString(tool, "description");
    size_t schemaSize = 0;
    // The chain stops at the first failed copy and leaves the later pointers null, so the failure
    // branch can hand the partly filled record to toolFree.
    bool ok = record && (record->remoteName = copyString(name)) &&
              (record->description = copyString(description ? description : "MCP tool")) &&
              (record->schema = tuzJsonStringify(schema, false, &schemaSize)) &&
              (record->wireName = tarnMcpWireName(client->serverId, name, false));
    // Two different remote names can give the same wire name once they are shortened, for instance
    // when they differ only after character 39. The later tool then gets the hashed form, and the
    // earlier one keeps its name.
    for (size_t i = 0; ok && !clash && i < list->count; i++)
        clash = strcmp(list->tools[i]->wireName, record->wireName) == 0;
    if (ok && clash) {
        tuzFree(record->wireName);
        ok = (record->wireName = tarnMcpWireName(client->serverId, name, true)) != nullptr;
    }
    if (!ok) {
        tuzClearError();
        toolFree(record);
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to copy MCP tool definition");
        return false;
    }
    record->client = client;
    // The server's read-only claim lowers the effects only if the host chose to trust it;
    // otherwise the configured default applies.
    record->effects = client->trustReadOnly && readOnlyHint ? TARN_TOOL_EFFECT_READ : client->defaultEffects;
    list->tools[list->count++] = record;
    return true;
}

}  // namespace tarn

using namespace tarn;

// Builds the name a tool is known by on the host's side: server "files" and tool "read" give
// "mcp__files__read". With hash set, the remote part is cut shorter and a suffix follows. The
// result is a fresh copy that the caller owns.
char *tarn::tarnMcpWireName(const char *serverId, const char *remoteName, bool hash)
{
    char name[kWireNameMax + 1];
    size_t length = 0;
    char part[kWireNameMax + 1];
    size_t partLength = 0;
    tarnNameSanitize(name, sizeof name, &length, "mcp__");
    tarnNameSanitize(part, kWireServerMax + 1, &partLength, serverId);
    tarnNameSanitize(name, sizeof name, &length, part);
    tarnNameSanitize(name, sizeof name, &length, "__");
    // tarnNameSanitize goes on from the length it is given, which is how name is built up piece by
    // piece. Without this reset the remote part would be added behind the server part.
    partLength = 0;
    tarnNameSanitize(part, (hash ? kWireHashedRemoteMax : kWireRemoteMax) + 1, &partLength, remoteName);
    tarnNameSanitize(name, sizeof name, &length, part);
    if (hash) {
        char suffix[16];
        // The hash covers the full remote name, not the shortened one, so names that differ only
        // in the part cut off still get different input to the hash.
        snprintf(suffix, sizeof suffix, "__%08x", fnv1a(remoteName));
        tarnNameSanitize(name, sizeof name, &length, suffix);
    }
    return copyBytes(name, length);
}

// Fetches all pages of tools/list into a new list that the caller owns, or returns null with
// nothing kept. The caller must hold the client's slot. client->tools is not touched, so a failed
// listing leaves the previous tools as they were.
McpToolList *tarn::tarnMcpListTools(tarn_mcp_client *client, xcancel *cancel, uint64_t deadline, tarn_error *error)
{
    McpToolList *list = static_cast<McpToolList *>(tuzCalloc(1, sizeof(McpToolList)));
    if (!list) {
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to grow MCP tool list");
        return nullptr;
    }
    char *cursor = nullptr;
    uint64_t smallestTtl = kNever;
    bool ok = true;
    for (size_t page = 0; ok; page++) {
        tarn_text params{};
        // The first request has no cursor and sends an empty object. The cursor is the server's
        // own text, so it goes through the JSON string writer, which keeps quotes in it from
        // breaking the request.
        if (cursor ? !(textAppendString(&params, "{\"cursor\":") && tarnJsonStringWrite(&params, cursor) &&
                       textAppendByte(&params, '}'))
                   : !textAppendString(&params, "{}")) {
            textUnit(&params);
            tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to build tools/list request");
            ok = false;
            break;
        }
        xvalue *response = tarnMcpRequest(client, "tools/list", params.data, cancel, deadline, 0, true, error);
        textUnit(&params);
        const xvalue *result = response ? objectMember(response, "result") : nullptr;
        const xvalue *tools = result ? tarnArgsMember(result, "tools") : nullptr;
        const xvalue *ttlValue = result ? tarnArgsMember(result, "ttlMs") : nullptr;
        const char *scope = result ? tarnArgsString(result, "cacheScope") : nullptr;
        // Stays 0 if a modern server sends no ttlMs. The list then expires at once, and each ready
        // check loads it again.
        uint64_t ttl = 0;
        if (!response) {
            ok = false;
        } else if (!tools || tuzValueType(tools) != XVALUE_ARRAY) {
            tarnErrorSet(error, TARN_ERROR_TOOL, "MCP tools/list result has no tools array");
            // Only modern servers must send a valid cacheScope, and their ttlMs must be an
            // unsigned number if present. The scope is checked here but not stored.
            ok = false;
        } else if (client->modern &&
                   (!scope || (strcmp(scope, "public") != 0 && strcmp(scope, "private") != 0) ||
                    (ttlValue && !jsonGetUInt(result, "ttlMs", &ttl)))) {
            tarnErrorSet(error, TARN_ERROR_TOOL, "modern MCP tools/list lacks valid cache metadata");
            ok = false;
        }
        // The list is as fresh as its shortest-lived page: pages with 60000 and 5000 ms give 5000.
        if (ok && ttl < smallestTtl)
            smallestTtl = ttl;
        for (size_t i = 0; ok && i < tuzValueCount(tools); i++)
            ok = mcpAdmitTool(client, list, tuzValueArrayGet(tools, i), error);
        const char *next = ok ? tarnArgsString(result, "nextCursor") : nullptr;
        if (ok && next && *next) {
            // Catches a server that returns the cursor it was just sent. A longer cycle, such as
            // A, B, A, is ended by the page limit below.
            if (cursor && strcmp(cursor, next) == 0) {
                tarnErrorSet(error, TARN_ERROR_TOOL, "MCP tools/list repeated its pagination cursor");
                ok = false;
            } else if (page + 1 >= kMcpMaxPages) {
                tarnErrorSet(error, TARN_ERROR_TOOL, "MCP tools/list exceeded pagination limit");
                ok = false;
            } else if (!replaceString(&cursor, next)) {
                tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to copy MCP cursor");
                ok = false;
            }
        } else if (ok) {
            // The break skips the release at the end of the loop body, so the last response is
            // released here.
            tuzValueRelease(response);
            break;
        }
        tuzValueRelease(response);
    }
    tuzFree(cursor);
    if (!ok) {
        mcpToolListFree(list);
        return nullptr;
    }
    uint64_t ttlMs = client->modern ? smallestTtl : kLegacyTtlMs;
    // Set only after a complete listing. The time starts when the last page has arrived, not at
    // the first request.
    client->schemaExpiresUs = mcpAddMs(povaClockUs(), ttlMs);
    return list;
}

// Replaces the client's tool list while the caller holds the slot. The old list stays in force
// until the new one is complete, so a failure leaves tools and generation unchanged, though the
// reject count and diagnostics already describe the new attempt.
bool tarn::tarnMcpReloadTools(tarn_mcp_client *client, xcancel *cancel, uint64_t deadline, tarn_error *error)
{
    // Cleared before the listing, not after it, so that a change flagged while the pages are read
    // survives and causes another reload.
    client->toolListChanged = false;
    client->rejectedCount = 0;
    textUnit(&client->diagnostics);
    // A server without the tools capability is not asked. It gets an empty list, which still
    // counts as discovered and spares the next check another attempt.
    McpToolList *list = client->capTools ? tarnMcpListTools(client, cancel, deadline, error)
                                         : static_cast<McpToolList *>(tuzCalloc(1, sizeof(McpToolList)));
    if (!list) {
        if (!client->capTools) {
            tuzClearError();
            tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to grow MCP tool list");
        }
        return false;
    }
    // Tools that were loaded may still be referenced from outside, so their list moves to the
    // retired chain instead of being freed.
    if (mcpToolListAnyLoaded(client->tools)) {
        client->tools->next = client->retired;
        client->retired = client->tools;
    } else {
        mcpToolListFree(client->tools);
    }
    client->tools = list;
    // The generation skips 0 when it wraps, so 0 is not used for a list that was loaded.
    if (++client->schemaGeneration == 0)
        client->schemaGeneration = 1;
    client->toolsDiscovered = true;
    client->failed = false;
    return true;
}

// Reloads the tools of a connected client and takes the slot itself, so a caller must have
// released it first.
bool tarn::tarnMcpRefreshSchema(tarn_mcp_client *client, xcancel *cancel, uint64_t deadline, tarn_error *error,
                                 const tarn_tool_context *context)
{
    if (!client || !tarnMcpAcquire(client, cancel, deadline, error)) {
        if (!client)
            tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "connected MCP client is required");
        return false;
    }
    // Tested only once the slot is held, since the connection may have closed while this call
    // waited for it.
    if (!client->connected) {
        tarnMcpRelease(client);
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "connected MCP client is required");
        return false;
    }
    // The context is lent for this one reload and cleared before the slot is released, so the next
    // user of the client does not meet a pointer that is no longer valid.
    client->toolContext = context;
    bool ok = tarnMcpReloadTools(client, cancel, deadline, error);
    client->toolContext = nullptr;
    if (!ok) {
        // A connection whose listing failed is closed, and the failed mark lets tarnMcpEnsureReady
        // apply the reconnect setting next time.
        client->failed = true;
        tarnMcpCloseTransport(client);
    }
    tarnMcpRelease(client);
    return ok;
}

// Brings a server to the point where a tool can be used: enabled, connected, pending messages
// handled and tool list current. The slot is released before each call that acquires it again, and
// it is not held on return, so the caller must take it for its own request.
bool tarn::tarnMcpEnsureReady(tarn_mcp_client *client, bool force, xcancel *cancel, uint64_t deadline,
                              tarn_error *error, const tarn_tool_context *context)
{
    if (!client->enabled.load()) {
        tarnErrorSet(error, TARN_ERROR_POLICY, "MCP server is disabled or unavailable");
        return false;
    }
    if (!tarnMcpAcquire(client, cancel, deadline, error))
        return false;
    // With automatic reconnect off, a failed and disconnected server stays down here. An explicit
    // tarnRuntimeRefreshMcpServer does not make this test and can still bring it back.
    bool refused = client->failed && !client->autoReconnect && !client->connected;
    tarnMcpRelease(client);
    if (refused) {
        tarnErrorSet(error, TARN_ERROR_IO, "MCP server failed and automatic reconnect is disabled");
        return false;
    }
    if (!tarnMcpConnect(client, cancel, deadline, error) || !tarnMcpAcquire(client, cancel, deadline, error))
        return false;
    bool drained = true;
    // Messages that arrived between requests are handled before the reload decision, because one
    // of them may say that the tool list changed.
    if (client->transport == TARN_MCP_TRANSPORT_STDIO)
        drained = mcpStdioDrain(client, error);
    else
        mcpListenService(client, true, deadline);
    if (!drained) {
        /* Never left half alive: the next check starts it again. */
        client->failed = true;
        tarnMcpCloseTransport(client);
    }
    // An expiry of kNever is tested apart, so such a list is not reloaded for its age.
    bool expired = client->schemaExpiresUs != kNever && povaClockUs() >= client->schemaExpiresUs;
    bool reload = force || !client->toolsDiscovered || expired || client->toolListChanged;
    tarnMcpRelease(client);
    // Returns only now so that the slot is released on this path too.
    if (!drained)
        return false;
    return !reload || tarnMcpRefreshSchema(client, cancel, deadline, error, context);
}

bool tarnRuntimeMcpRead(tarn_runtime *pRuntime, const char *sServerId, const char *sMethod, const char *sParamsJson,
                        xcancel *pCancel, uint64_t uDeadline, char **psResult, tarn_error *pError)
{
    return mcpContextRead(pRuntime, sServerId, sMethod, sParamsJson, pCancel, uDeadline, nullptr, psResult, pError);
}

// Sends one of six fixed read methods and returns its result object as JSON text, which the caller
// owns. *psResult is null after every failure past the argument setup.
bool tarn::mcpContextRead(tarn_runtime *pRuntime, const char *sServerId, const char *sMethod, const char *sParamsJson,
                          xcancel *pCancel, uint64_t uDeadline, const tarn_tool_context *pContext, char **psResult,
                          tarn_error *pError)
{
    static const char *const kMethods[] = {"resources/list", "resources/templates/list", "resources/read",
                                           "prompts/list",   "prompts/get",              "completion/complete"};
    tarnErrorInit(pError);
    if (psResult)
        *psResult = nullptr;
    if (uDeadline == 0)
        uDeadline = kNever;
    bool known = false;
    for (const char *method : kMethods)
        known = known || (sMethod && strcmp(sMethod, method) == 0);
    // The parameters are parsed only to prove that they are acceptable; the original text is what
    // goes to the server. An unknown method or text over the size cap skips the parse and ends up
    // invalid.
    xvalue *params = known && sParamsJson && strlen(sParamsJson) <= kMaxContextParams ? tarnArgsParse(sParamsJson)
                                                                                       : nullptr;
    bool valid = params != nullptr;
    tuzValueRelease(params);
    tarn_mcp_client *client = nullptr;
    if (valid && psResult && pRuntime) {
        LockGuard lock(pRuntime->mainLock);
        client = lock.held ? mcpFindLive(pRuntime, sServerId) : nullptr;
    }
    // Bad method, bad parameters, a null psResult or runtime and an unknown server all share this
    // error. Past this point sMethod and sParamsJson are known to be non-null.
    if (!client) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "Invalid MCP context request");
        return false;
    }
    if (!client->enabled.load()) {
        tarnErrorSet(pError, TARN_ERROR_POLICY, "MCP server is disabled");
        return false;
    }
    if (!tarnMcpConnect(client, pCancel, uDeadline, pError) || !tarnMcpAcquire(client, pCancel, uDeadline, pError))
        return false;
    // The lengths 10 and 8 are those of the two prefixes, so "resources/templates/list" needs
    // capResources. The one method left over, "completion/complete", needs capCompletions.
    bool capable = strncmp(sMethod, "resources/", 10) == 0 ? client->capResources
                   : strncmp(sMethod, "prompts/", 8) == 0  ? client->capPrompts
                                                           : client->capCompletions;
    bool ok = false;
    // enabled is tested a second time because the host may have disabled the server while this
    // call connected or waited for the slot.
    if (!client->connected || !client->enabled.load()) {
        tarnErrorSet(pError, TARN_ERROR_POLICY, "MCP context server is disabled or disconnected");
    } else if (!capable) {
        tarnErrorSet(pError, TARN_ERROR_TOOL, "MCP server did not advertise this context capability");
    } else {
        client->toolContext = pContext;
        xvalue *response = tarnMcpRequest(client, sMethod, sParamsJson, pCancel, uDeadline, 0, true, pError);
        client->toolContext = nullptr;
        const xvalue *result = response ? objectMember(response, "result") : nullptr;
        if (result) {
            size_t size = 0;
            *psResult = tuzJsonStringify(result, false, &size);
            tuzClearError();
            ok = *psResult != nullptr;
            if (!ok)
                tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to copy MCP context response");
        } else if (response) {
            tarnErrorSet(pError, TARN_ERROR_TOOL, "MCP context response must contain an object result");
        }
        tuzValueRelease(response);
    }
    tarnMcpRelease(client);
    return ok;
}

namespace tarn {

namespace {

bool writeProgress(tarn_mcp_client *client, tarn_text *out)
{
    // Progress has its own lock, so it can be read while a request holds the client's slot. That
    // is what lets tarnRuntimeMcpDescribe report on a busy server.
    LockGuard lock(client->progressLock);
    return textAppendFormat(out, "{\"progress\":%.17g,\"total\":%.17g,\"updates\":%llu,\"message\":",
                            client->progressValue, client->progressTotal,
                            static_cast<unsigned long long>(client->progressUpdates)) &&
           tarnJsonStringWrite(out, client->progressMessage) && textAppendByte(out, '}');
}

}  // namespace

}  // namespace tarn

// Returns a JSON text that the caller owns, in one of two shapes. An idle server gives
// capabilities, counts, instructions and diagnostics with the progress nested under
// "operation_progress"; a busy one gives the bare progress object, whose fields are then at the
// top level.
char *tarnRuntimeMcpDescribe(tarn_runtime *pRuntime, const char *sServerId, tarn_error *pError)
{
    tarnErrorInit(pError);
    tarn_mcp_client *client = nullptr;
    if (pRuntime) {
        LockGuard lock(pRuntime->mainLock);
        client = lock.held ? mcpFindLive(pRuntime, sServerId) : nullptr;
    }
    if (!client) {
        tarnErrorSet(pError, TARN_ERROR_CONTEXT, "MCP server is unavailable");
        return nullptr;
    }
    tarn_text out{};
    bool ok;
    // The slot is tried and not waited for, so a description does not hang behind a long request.
    // The other fields are read only with the slot held, as a running request may change them.
    if (!mcpTrySlot(client)) {
        ok = writeProgress(client, &out);
    } else {
        // Progress is written to a buffer of its own, so if that fails the half-written text can
        // be replaced by "{}" and the outer object stays well formed.
        tarn_text progress{};
        bool haveProgress = writeProgress(client, &progress);
        ok = textAppendFormat(&out,
                              "{\"tools\":%s,\"resources\":%s,\"prompts\":%s,\"rejected_tools\":%zu,"
                              "\"requests_completed\":%llu,\"instructions\":",
                              client->capTools ? "true" : "false", client->capResources ? "true" : "false",
                              client->capPrompts ? "true" : "false", client->rejectedCount,
                              static_cast<unsigned long long>(client->requestsCompleted)) &&
             tarnJsonStringWrite(&out, client->instructions) && textAppendString(&out, ",\"schema_diagnostics\":") &&
             tarnJsonStringWrite(&out, client->diagnostics.data) &&
             textAppendString(&out, ",\"operation_progress\":") &&
             (haveProgress ? textAppend(&out, progress.data, progress.size) : textAppendString(&out, "{}")) &&
             textAppendByte(&out, '}');
        textUnit(&progress);
        tarnMcpRelease(client);
    }
    if (!ok) {
        textUnit(&out);
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to describe MCP server");
        return nullptr;
    }
    return textTake(&out);
}
