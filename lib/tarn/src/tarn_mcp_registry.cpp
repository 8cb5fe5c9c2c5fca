/* The runtime's MCP registry: register, replace by source, enable,
 * disconnect, unregister, info and refresh. Entries are never removed
 * before the runtime goes, so a retired entry stays a fail-closed object
 * that catalogues may still point at. The main lock is never held while a
 * server is contacted or its child stopped. */
#include "mcp_internal.h"

#include <strings.h>

namespace tarn {

namespace {

constexpr size_t kMaxLiveServers = 128;
constexpr size_t kMaxEntries = 4096;
constexpr size_t kMaxSourceBytes = 128;

// Turns a stored record pointer back into its client. append stores the address of client->record,
// so this cast holds only while record sits at the very start of tarn_mcp_client.
tarn_mcp_client *entry(tarn_runtime *rt, size_t i) { return reinterpret_cast<tarn_mcp_client *>(rt->mcpServers[i]); }

// Retired entries stay in the array, so the number of live servers has to be counted by a scan.
// Callers hold the main lock, which keeps the array and the live flags steady meanwhile.
size_t liveCount(tarn_runtime *rt)
{
    size_t n = 0;
    for (size_t i = 0; i < rt->mcpServerCount; i++)
        n += entry(rt, i)->live ? 1 : 0;
    return n;
}

// Null and empty text count as equal here, so an optional field left null matches one given as "".
bool sameText(const char *a, const char *b) { return strcmp(a ? a : "", b ? b : "") == 0; }

// Compares position by position, so the same items in another order are a difference. Both arrays
// must hold n items, which sameDefinition ensures by comparing the counts first.
bool sameList(char *const *a, char *const *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!sameText(a[i], b[i]))
            return false;
    return true;
}

// Unlike sameText, this keeps a null value apart from an empty one: null against "" makes !x != !y
// true and the definitions differ. That test also ensures strcmp runs on two non-null values.
bool sameEnvironment(const tarn_mcp_client *a, const tarn_mcp_client *b)
{
    for (size_t i = 0; i < a->environmentCount; i++) {
        const char *x = a->environmentValues[i], *y = b->environmentValues[i];
        if (strcmp(a->environmentNames[i], b->environmentNames[i]) != 0 || (!x != !y) || (x && strcmp(x, y) != 0))
            return false;
    }
    return true;
}

// Header names match without regard to case, values must match exactly: "Accept" equals "accept",
// but a value that differs in case alone is a change.
bool sameHeaders(const tarn_mcp_client *a, const tarn_mcp_client *b)
{
    for (size_t i = 0; i < a->headerCount; i++)
        if (strcasecmp(a->headerNames[i], b->headerNames[i]) != 0 ||
            strcmp(a->headerValues[i], b->headerValues[i]) != 0)
            return false;
    return true;
}

/* The definitions are equal in every field a replacement compares. */
bool sameDefinition(const tarn_mcp_client *a, const tarn_mcp_client *b)
{
    // The order of the tests matters: the && chain reaches the list helpers only after all the
    // counts were found equal, so none of them reads past the shorter array. enabled is compared
    // at its present value, so an entry the host has switched since it was built no longer matches
    // a candidate carrying the earlier setting.
    return a->transport == b->transport && sameText(a->serverId, b->serverId) && sameText(a->summary, b->summary) &&
           sameText(a->program, b->program) && sameText(a->endpoint, b->endpoint) &&
           sameText(a->workingDirectory, b->workingDirectory) && sameText(a->protocolVersion, b->protocolVersion) &&
           a->argumentCount == b->argumentCount && a->environmentCount == b->environmentCount &&
           a->headerCount == b->headerCount && a->allowedCount == b->allowedCount &&
           a->deniedCount == b->deniedCount && a->inheritEnvironment == b->inheritEnvironment &&
           a->startupTimeoutMs == b->startupTimeoutMs && a->requestTimeoutMs == b->requestTimeoutMs &&
           a->maxMessageBytes == b->maxMessageBytes && a->maxTools == b->maxTools &&
           a->defaultEffects == b->defaultEffects && a->trustReadOnly == b->trustReadOnly &&
           a->autoReconnect == b->autoReconnect && a->cancel == b->cancel && a->deadline == b->deadline &&
           a->enabled.load() == b->enabled.load() && sameList(a->arguments, b->arguments, a->argumentCount) &&
           sameEnvironment(a, b) && sameHeaders(a, b) && sameList(a->allowedTools, b->allowedTools, a->allowedCount) &&
           sameList(a->deniedTools, b->deniedTools, a->deniedCount);
}

/* Room for needed entries in total: doubling from 8, never past the cap. */
bool reserve(tarn_runtime *rt, size_t needed)
{
    // The caller holds the main lock and has checked that needed is at most kMaxEntries. With a
    // larger value the clamp below would report success with too little room.
    if (needed <= rt->mcpServerCapacity)
        return true;
    size_t capacity = rt->mcpServerCapacity ? rt->mcpServerCapacity : 8;
    // From an empty registry, needed 9 goes 8, then 16. Doubling from 8 lands exactly on 4096.
    while (capacity < needed)
        capacity *= 2;
    if (capacity > kMaxEntries)
        capacity = kMaxEntries;
    void *grown = tuzRealloc(rt->mcpServers, capacity * sizeof(McpServerRecord *));
    if (!grown) {
        // The allocator's error state is cleared because the caller reports the failure through
        // its own tarn_error. The array pointer and capacity are still the old ones here, so the
        // registry stays usable.
        tuzClearError();
        return false;
    }
    rt->mcpServers = static_cast<McpServerRecord **>(grown);
    rt->mcpServerCapacity = capacity;
    return true;
}

// Does no bounds check, so reserve must have succeeded for the new count under the same hold of
// the main lock. From here on the registry holds the client and the caller must not free it.
void append(tarn_runtime *rt, tarn_mcp_client *client) { rt->mcpServers[rt->mcpServerCount++] = &client->record; }

void releaseSlots(tarn_mcp_client **clients, size_t count)
{
    for (size_t i = 0; i < count; i++)
        tarnMcpRelease(clients[i]);
}

// Frees clients that did not enter the registry. The replacement nulls each slot it hands over, so
// one call can cover the whole candidate array.
void destroyAll(tarn_mcp_client **clients, size_t count)
{
    for (size_t i = 0; clients && i < count; i++)
        mcpClientFree(clients[i]);
}

// Disable and Disconnect both shut the server down, but Disconnect leaves the enabled flag alone,
// so a later ready check may connect it again.
enum class HostOp { Enable, Disable, Disconnect, Unregister };

/* The live entry by id with its slot taken without waiting; the main lock
 * is released again before it returns. */
tarn_mcp_client *takeLive(tarn_runtime *rt, const char *id, tarn_error *error, bool unregister)
{
    if (!rt || !id) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "runtime and MCP server id are required");
        return nullptr;
    }
    // Lookup, slot and the unregister marks all happen under one hold of the lock. Otherwise
    // another thread could retire the entry between finding it and taking its slot.
    LockGuard lock(rt->mainLock);
    if (!lock.held) {
        tarnErrorSet(error, TARN_ERROR_CONTEXT, "runtime MCP registry is unavailable");
        return nullptr;
    }
    tarn_mcp_client *client = mcpFindLive(rt, id);
    if (!client) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "runtime MCP server was not found");
        return nullptr;
    }
    // A busy server is reported as an error instead of waited for, since waiting here would block
    // every user of the main lock for the length of a request.
    if (!mcpTrySlot(client)) {
        tarnErrorSet(error, TARN_ERROR_CONTEXT, "MCP server has an active request");
        return nullptr;
    }
    // The entry is retired before the main lock goes, so no later lookup finds it and its id can
    // be registered again at once, even while the shutdown is still running. Clearing enabled
    // makes tarnMcpEnsureReady refuse callers that still hold the pointer.
    if (unregister) {
        client->live = false;
        client->enabled.store(0);
    }
    return client;
}

// Runs one host operation in two stages: takeLive finds the entry and takes its slot under the
// main lock, then the work is done with the slot alone. A successful takeLive must be paired with
// the tarnMcpRelease at the end.
bool hostControl(tarn_runtime *rt, const char *id, HostOp op, tarn_error *error)
{
    tarnErrorInit(error);
    tarn_mcp_client *client = takeLive(rt, id, error, op == HostOp::Unregister);
    if (!client)
        return false;
    // Enabling sets the flag and starts nothing; the connection is made by a later refresh, read
    // or ready check.
    if (op == HostOp::Enable)
        client->enabled.store(1);
    else {
        if (op == HostOp::Disable)
            client->enabled.store(0);
        // Reached for Disable, Disconnect and Unregister. The slot is held throughout, so no
        // request can start on a connection that is being torn down.
        mcpShutdown(client);
    }
    tarnMcpRelease(client);
    return true;
}

}  // namespace

// Needs the main lock held by the caller. Retired entries with the same id are skipped, and since
// registration and replacement refuse a second live use of an id, the first match is the sole one.
// A null id ends the loop before its first step and gives null.
tarn_mcp_client *mcpFindLive(tarn_runtime *runtime, const char *id)
{
    for (size_t i = 0; id && i < runtime->mcpServerCount; i++) {
        tarn_mcp_client *client = entry(runtime, i);
        if (client->live && strcmp(client->serverId, id) == 0)
            return client;
    }
    return nullptr;
}

}  // namespace tarn

using namespace tarn;

bool tarnRuntimeRegisterMcpServer(tarn_runtime *pRuntime, const tarn_mcp_server_config *pConfig, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pRuntime) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "runtime is required");
        return false;
    }
    // The client is built before the lock is taken, so a slow or failing build does not hold up
    // the registry. The null argument is where the source replacement passes its source name.
    tarn_mcp_client *client = mcpClientBuild(pRuntime, pConfig, nullptr, pError);
    if (!client)
        return false;
    {
        LockGuard lock(pRuntime->mainLock);
        // The checks run in a fixed order, each setting its own error, and growth comes last so
        // that a refused registration does not enlarge the array. Every failing branch falls out
        // of the lock scope to the shared mcpClientFree below.
        if (!lock.held)
            tarnErrorSet(pError, TARN_ERROR_CONTEXT, "runtime MCP registry is unavailable");
        else if (mcpFindLive(pRuntime, client->serverId))
            tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "runtime MCP server id already exists");
        else if (liveCount(pRuntime) >= kMaxLiveServers || pRuntime->mcpServerCount >= kMaxEntries)
            tarnErrorSet(pError, TARN_ERROR_LIMIT, "runtime MCP server limit was exceeded");
        else if (!reserve(pRuntime, pRuntime->mcpServerCount + 1))
            tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to grow runtime MCP registry");
        else {
            append(pRuntime, client);
            return true;
        }
    }
    mcpClientFree(client);
    return false;
}

// Makes the live servers of one source equal to pConfigs, all or nothing. Entries with an
// unchanged definition stay in place with their connection, changed or missing ones are retired,
// and new ones are appended. With A and B live, a call with the same A and a new C keeps A,
// retires B, adds C and sets *pReplaced to 1. An iCount of 0 retires the whole source.
bool tarnRuntimeReplaceMcpServersBySource(tarn_runtime *pRuntime, const char *sSource,
                                          const tarn_mcp_server_config *pConfigs, size_t iCount, size_t *pReplaced,
                                          tarn_error *pError)
{
    tarnErrorInit(pError);
    if (pReplaced)
        *pReplaced = 0;
    size_t sourceSize = sSource ? strlen(sSource) : 0;
    if (!pRuntime || sourceSize < 1 || sourceSize > kMaxSourceBytes || iCount > kMaxLiveServers ||
        (iCount && !pConfigs)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid MCP source replacement");
        return false;
    }
    // candidates[i] pairs with keep[i] and old[j] with oldKept[j]. The fixed sizes rest on the
    // iCount check above and on the oldCount check in the scan below.
    tarn_mcp_client *candidates[kMaxLiveServers] = {};
    bool keep[kMaxLiveServers] = {};
    tarn_mcp_client *old[kMaxLiveServers + 1] = {};
    bool oldKept[kMaxLiveServers + 1] = {};
    for (size_t i = 0; i < iCount; i++) {
        // Duplicates are refused before candidate i is built, so exactly the first i candidates
        // need freeing. Each candidate has its own id from here on, which means an old entry can
        // match at most one of them.
        for (size_t j = 0; j < i; j++)
            if (pConfigs[i].sServerId && pConfigs[j].sServerId &&
                strcmp(pConfigs[i].sServerId, pConfigs[j].sServerId) == 0) {
                tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "MCP replacement contains a duplicate server id");
                destroyAll(candidates, i);
                return false;
            }
        if (!(candidates[i] = mcpClientBuild(pRuntime, &pConfigs[i], sSource, pError))) {
            destroyAll(candidates, i);
            return false;
        }
    }
    size_t retiredCount = 0;
    tarn_mcp_client *retired[kMaxLiveServers] = {};
    {
        LockGuard lock(pRuntime->mainLock);
        size_t oldCount = 0, others = 0;
        bool failed = !lock.held;
        if (failed)
            tarnErrorSet(pError, TARN_ERROR_CONTEXT, "runtime MCP registry is unavailable");
        // Splits the live entries into those of this source and the others. An entry without a
        // source counts as an other, so a replacement cannot retire it.
        for (size_t i = 0; !failed && i < pRuntime->mcpServerCount; i++) {
            tarn_mcp_client *e = entry(pRuntime, i);
            if (!e->live)
                continue;
            if (!e->registrySource || strcmp(e->registrySource, sSource) != 0)
                others++;
            else if (oldCount == kMaxLiveServers) {
                tarnErrorSet(pError, TARN_ERROR_LIMIT, "runtime MCP source exceeds the active server limit");
                failed = true;
            } else
                old[oldCount++] = e;
        }
        // The source's present entries are left out because each is either matched by a candidate
        // or retired. With 100 others, 28 configs fit and 29 are refused.
        if (!failed && others + iCount > kMaxLiveServers) {
            tarnErrorSet(pError, TARN_ERROR_LIMIT, "runtime MCP server limit was exceeded");
            failed = true;
        }
        size_t added = 0;
        for (size_t i = 0; !failed && i < iCount; i++) {
            // An id may be reused only within its own source. If a live entry of this source has
            // the id but another definition, it is retired below and the candidate takes over the
            // id.
            tarn_mcp_client *live = mcpFindLive(pRuntime, candidates[i]->serverId);
            if (live && !(live->registrySource && strcmp(live->registrySource, sSource) == 0)) {
                tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "MCP server id belongs to another registry source");
                failed = true;
                break;
            }
            for (size_t j = 0; j < oldCount; j++)
                if (!oldKept[j] && sameDefinition(old[j], candidates[i])) {
                    oldKept[j] = keep[i] = true;
                    break;
                }
            // Counts the candidates that need a new array place. Kept ones need none, because the
            // old entry goes on serving and the candidate is thrown away.
            added += keep[i] ? 0 : 1;
        }
        for (size_t j = 0; !failed && j < oldCount; j++)
            if (!oldKept[j])
                retired[retiredCount++] = old[j];
        // This limit covers retired entries too, since the count does not drop when one is
        // retired. Repeated replacements with changed definitions therefore use up the 4096 places
        // over time.
        if (!failed && pRuntime->mcpServerCount + added > kMaxEntries) {
            tarnErrorSet(pError, TARN_ERROR_LIMIT, "runtime retained MCP generation limit was exceeded");
            failed = true;
        }
        if (!failed && !reserve(pRuntime, pRuntime->mcpServerCount + added)) {
            tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to grow runtime MCP registry");
            failed = true;
        }
        // All slots are taken before anything is marked, so one busy server fails the call with
        // the source untouched. If retired[2] is busy, the slots of 0 and 1 are given back.
        for (size_t j = 0; !failed && j < retiredCount; j++)
            if (!mcpTrySlot(retired[j])) {
                releaseSlots(retired, j);
                tarnErrorSet(pError, TARN_ERROR_CONTEXT, "MCP source has an active request");
                failed = true;
            }
        // Up to here the registry has at most gained capacity, so freeing the candidates undoes
        // everything. Past this point no step can fail.
        if (failed) {
            destroyAll(candidates, iCount);
            return false;
        }
        // Old entries stop being live before the new ones are appended, under the same lock, so a
        // lookup cannot meet two live entries with one id.
        for (size_t j = 0; j < retiredCount; j++) {
            retired[j]->live = false;
            retired[j]->enabled.store(0);
        }
        for (size_t i = 0; i < iCount; i++) {
            if (keep[i])
                continue;
            append(pRuntime, candidates[i]);
            // The registry owns this client now. Without the null, the final destroyAll would free
            // an entry that is in use.
            candidates[i] = nullptr;
        }
    }
    // The main lock is already released, so a slow shutdown does not block the registry, while the
    // slots taken earlier keep requests off these entries until each is down.
    for (size_t j = 0; j < retiredCount; j++) {
        mcpShutdown(retired[j]);
        tarnMcpRelease(retired[j]);
    }
    // What is left in the array are the candidates whose old entry was kept.
    destroyAll(candidates, iCount);
    if (pReplaced)
        *pReplaced = retiredCount;
    return true;
}

bool tarnRuntimeSetMcpServerEnabled(tarn_runtime *pRuntime, const char *sServerId, bool bEnabled, tarn_error *pError)
{
    return hostControl(pRuntime, sServerId, bEnabled ? HostOp::Enable : HostOp::Disable, pError);
}

bool tarnRuntimeDisconnectMcpServer(tarn_runtime *pRuntime, const char *sServerId, tarn_error *pError)
{
    return hostControl(pRuntime, sServerId, HostOp::Disconnect, pError);
}

bool tarnRuntimeUnregisterMcpServer(tarn_runtime *pRuntime, const char *sServerId, tarn_error *pError)
{
    return hostControl(pRuntime, sServerId, HostOp::Unregister, pError);
}

// Reports a snapshot taken under the server's slot. It returns false without an error text for bad
// arguments, an unknown id and also a server busy with a request, so false does not mean that the
// server is gone.
bool tarnRuntimeMcpServerGetInfo(tarn_runtime *pRuntime, const char *sServerId, tarn_mcp_server_info *pInfo)
{
    if (!pRuntime || !sServerId || !recordAccepted(pInfo, sizeof *pInfo))
        return false;
    tarn_mcp_client *c = nullptr;
    {
        LockGuard lock(pRuntime->mainLock);
        if (!lock.held || !(c = mcpFindLive(pRuntime, sServerId)) || !mcpTrySlot(c))
            return false;
    }
    // The text fields are the entry's own pointers, not copies, so the caller must not free them.
    pInfo->sServerId = c->serverId;
    pInfo->sSummary = c->summary;
    pInfo->sProtocolVersion = c->protocolVersion;
    pInfo->sToolSource = c->toolSource;
    bool enabled = c->enabled.load() != 0;
    // The first match wins: a disabled server that also failed reads as DISABLED, and a failed one
    // reads as FAILED even if connected is set.
    pInfo->eState = !enabled     ? TARN_MCP_SERVER_DISABLED
                    : c->failed  ? TARN_MCP_SERVER_FAILED
                    : c->connected ? TARN_MCP_SERVER_READY
                                   : TARN_MCP_SERVER_DISCONNECTED;
    pInfo->uSchemaGeneration = c->schemaGeneration;
    pInfo->uSchemaExpiresUs = c->schemaExpiresUs;
    pInfo->iDiscoveredToolCount = c->tools ? c->tools->count : 0;
    pInfo->uRequestsCompleted = c->requestsCompleted;
    pInfo->bEnabled = enabled;
    pInfo->bConnected = c->connected;
    pInfo->bToolsDiscovered = c->toolsDiscovered;
    pInfo->bServerSupportsToolListChanges = c->listChangeSupport;
    pInfo->eTransport = c->transport;
    pInfo->sEndpoint = c->endpoint;
    tarnMcpRelease(c);
    return true;
}

// A result of 0 can also mean that the runtime is null or its lock could not be taken.
size_t tarnRuntimeMcpServerCount(tarn_runtime *pRuntime)
{
    if (!pRuntime)
        return 0;
    LockGuard lock(pRuntime->mainLock);
    return lock.held ? liveCount(pRuntime) : 0;
}

bool tarnRuntimeRefreshMcpServer(tarn_runtime *pRuntime, const char *sServerId, xcancel *pCancel, uint64_t uDeadline,
                                 tarn_error *pError)
{
    tarnErrorInit(pError);
    if (uDeadline == 0)
        uDeadline = kNever;
    tarn_mcp_client *client = nullptr;
    if (pRuntime) {
        LockGuard lock(pRuntime->mainLock);
        if (lock.held)
            client = mcpFindLive(pRuntime, sServerId);
    }
    // A null runtime, an unavailable lock, an unknown id and a disabled server all end in this one
    // error.
    if (!client || !client->enabled.load()) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "enabled runtime MCP server was not found");
        return false;
    }
    // Called without the main lock, as connecting may take long, and without the slot, because
    // tarnMcpRefreshSchema acquires it itself.
    if (!tarnMcpConnect(client, pCancel, uDeadline, pError))
        return false;
    return tarnMcpRefreshSchema(client, pCancel, uDeadline, pError);
}

bool tarnRuntimeSetMcpAuthorizationProvider(tarn_runtime *pRuntime, tarn_mcp_authorization_fn Provider,
                                            void *pUserData)
{
    if (!pRuntime)
        return false;
    LockGuard lock(pRuntime->mainLock);
    if (!lock.held)
        return false;
    // Both fields change under one lock, so a reader that holds it sees a callback with its own
    // user data. Clearing the provider also drops the user data pointer.
    pRuntime->mcpAuthorize = Provider;
    pRuntime->mcpAuthorizeUserData = Provider ? pUserData : nullptr;
    return true;
}
