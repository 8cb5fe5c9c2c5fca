/* MCP server definitions: the checks a definition passes at registration,
 * the client object built from it (deep copies only), and the stand-alone
 * stdio client API that predates the registry. */
#include "mcp_internal.h"

#include <ctype.h>
#include <strings.h>

#include <new>


namespace tarn {

namespace {

// Also bounds the optional source string given to mcpClientBuild.
constexpr size_t kMaxIdBytes = 128;
constexpr size_t kMaxSummaryBytes = 2048;
constexpr size_t kMaxArguments = 256;
constexpr size_t kMaxEnvironment = 256;
constexpr size_t kMaxEnvironmentName = 256;
constexpr size_t kMaxValueBytes = 65536;
// Applies to each name, not to the list as a whole.
constexpr size_t kMaxNameListBytes = 512;
constexpr size_t kMaxEndpointBytes = 8192;
constexpr size_t kMaxHeaders = 128;

bool empty(const char *text) { return !text || !*text; }

// Accepts 1 to 128 ASCII letters, digits, dots, underscores and hyphens. A null id has length 0
// and fails.
bool idValid(const char *id)
{
    size_t n = id ? strlen(id) : 0;
    if (n < 1 || n > kMaxIdBytes)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    }
    return true;
}

// Needs a non-null text; configValid calls it only after finding a summary length of at least 1.
bool hasLineBreak(const char *text, size_t n) { return memchr(text, '\r', n) || memchr(text, '\n', n); }

/* Up to max names, each 1 to 512 bytes, no two equal. */
bool nameListValid(const char *const *names, size_t count)
{
    // A null list is fine when the count is 0. Checking the count first also bounds the pairwise
    // comparison below.
    if (count > kMcpMaxTools || (count && !names))
        return false;
    for (size_t i = 0; i < count; i++) {
        size_t n = names[i] ? strlen(names[i]) : 0;
        if (n < 1 || n > kMaxNameListBytes)
            return false;
        // Compares with earlier entries only, which covers each pair once. Case matters here,
        // unlike for header names.
        for (size_t j = 0; j < i; j++)
            if (strcmp(names[i], names[j]) == 0)
                return false;
    }
    return true;
}

bool environmentValid(const tarn_mcp_environment *env, size_t count)
{
    if (count > kMaxEnvironment || (count && !env))
        return false;
    for (size_t i = 0; i < count; i++) {
        size_t n = env[i].sName ? strlen(env[i].sName) : 0;
        // An equals sign would make the name ambiguous in the usual NAME=value form, where the
        // first one ends the name.
        if (n < 1 || n > kMaxEnvironmentName || memchr(env[i].sName, '=', n))
            return false;
        // A null value is allowed and stays null in copyEnvironment, so it remains distinct from
        // an empty string.
        if (env[i].sValue && strlen(env[i].sValue) > kMaxValueBytes)
            return false;
        for (size_t j = 0; j < i; j++)
            if (strcmp(env[i].sName, env[j].sName) == 0)
                return false;
    }
    return true;
}

// Explicit ASCII ranges keep the result independent of the current locale, unlike isalpha.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

/* Bytes a URI may hold literally; anything else must arrive escaped. */
bool uriByte(unsigned char c)
{
    // strchr also matches the terminator, so a zero byte would pass. endpointValid hands over only
    // bytes that come before the end of the string.
    return isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) || strchr("-._~:/?#[]@!$&'()*+,;=%", c);
}

bool hostIsLoopback(const char *host, size_t n)
{
    static const char *const kLoopback[] = {"127.0.0.1", "localhost", "[::1]"};
    for (const char *name : kLoopback)
        if (strlen(name) == n && strncasecmp(host, name, n) == 0)
            return true;
    return false;
}

bool endpointValid(const char *endpoint)
{
    size_t n = endpoint ? strlen(endpoint) : 0;
    // Fragments are refused here although uriByte allows the character, so the authority scan
    // below needs to stop only at a slash or question mark.
    if (n < 1 || n > kMaxEndpointBytes || memchr(endpoint, '#', n))
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(endpoint[i]);
        if (!uriByte(c))
            return false;
        // Both hex digits must lie inside the string: an endpoint ending in %4 fails.
        if (c == '%' && !(i + 2 < n && isxdigit(static_cast<unsigned char>(endpoint[i + 1])) &&
                          isxdigit(static_cast<unsigned char>(endpoint[i + 2]))))
            return false;
    }
    size_t s = 0;
    if (!isAlpha(endpoint[0]))
        return false;
    while (s < n && (isAlpha(endpoint[s]) || isDigit(endpoint[s]) || strchr("+-.", endpoint[s])))
        s++;
    // strncmp stops at the terminator, so a string that ends right after the colon is not read
    // past its end.
    if (s >= n || endpoint[s] != ':' || strncmp(endpoint + s + 1, "//", 2) != 0)
        return false;
    bool https = s == 5 && strncasecmp(endpoint, "https", 5) == 0;
    bool http = s == 4 && strncasecmp(endpoint, "http", 4) == 0;
    const char *authority = endpoint + s + 3;
    size_t a = strcspn(authority, "/?");
    // User information is refused, so the authority holds just a host and an optional port, and
    // the loopback test sees the real host.
    if (memchr(authority, '@', a))
        return false;
    size_t hostSize;
    // A bracketed IPv6 host. Only its characters are checked, not whether they form a proper
    // address. hostSize counts both brackets, 5 for [::1], because the loopback list spells it
    // that way.
    if (a && authority[0] == '[') {
        const char *close = static_cast<const char *>(memchr(authority, ']', a));
        if (!close || close == authority + 1)
            return false;
        for (const char *p = authority + 1; p < close; p++)
            if (!isxdigit(static_cast<unsigned char>(*p)) && *p != ':' && *p != '.')
                return false;
        hostSize = static_cast<size_t>(close - authority) + 1;
    } else {
        hostSize = strcspn(authority, ":/?");
        if (hostSize > a)
            hostSize = a;
        if (memchr(authority, '[', hostSize) || memchr(authority, ']', hostSize))
            return false;
    }
    if (hostSize == 0)
        return false;
    // Whatever follows the host must be a colon and a port, so [::1]x fails.
    if (hostSize < a) {
        if (authority[hostSize] != ':')
            return false;
        // A colon without digits is refused. With at most five digits the sum stays at or below
        // 99999 and cannot overflow before the range test.
        size_t digits = a - hostSize - 1;
        if (digits < 1 || digits > 5)
            return false;
        unsigned port = 0;
        for (size_t i = hostSize + 1; i < a; i++) {
            if (!isDigit(authority[i]))
                return false;
            port = port * 10 + static_cast<unsigned>(authority[i] - '0');
        }
        if (port > 65535)
            return false;
    }
    // Any host may be reached over https, but plain http only on loopback. Every other scheme
    // fails here.
    return https || (http && hostIsLoopback(authority, hostSize));
}

// Keeps callers from setting headers that belong to HTTP framing or to the MCP transport,
// including every name that starts with mcp-, in any letter case.
bool headerNameValid(const char *name)
{
    static const char *const kReserved[] = {
        "accept", "content-type", "content-length", "transfer-encoding", "connection",
        "host",   "mcp-protocol-version", "mcp-session-id", "mcp-method", "mcp-name",
    };
    size_t n = name ? strlen(name) : 0;
    if (n == 0 || strncasecmp(name, "mcp-", 4) == 0)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        // These are the characters HTTP permits in a header name, so spaces and colons are out.
        if (!isAlpha(c) && !isDigit(c) && !strchr("!#$%&'*+-.^_`|~", c))
            return false;
    }
    for (const char *reserved : kReserved)
        if (strcasecmp(name, reserved) == 0)
            return false;
    return true;
}

// A null value counts as empty and passes; copyHeaders later stores it as an empty string.
bool headerValueValid(const char *value)
{
    size_t n = value ? strlen(value) : 0;
    if (n > kMaxValueBytes)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        // Barring control characters other than tab keeps a value from breaking out of its header
        // line through CR or LF. Bytes from 0x80 up pass.
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    }
    return true;
}

bool headersValid(const tarn_mcp_http_header *headers, size_t count)
{
    if (count > kMaxHeaders || (count && !headers))
        return false;
    for (size_t i = 0; i < count; i++) {
        if (!headerNameValid(headers[i].sName) || !headerValueValid(headers[i].sValue))
            return false;
        // Header names ignore case, so X-Key and x-key are duplicates.
        for (size_t j = 0; j < i; j++)
            if (strcasecmp(headers[i].sName, headers[j].sName) == 0)
                return false;
    }
    return true;
}

// Checks the whole definition before mcpClientBuild copies anything. The record itself is tested
// first, since the later tests read its fields.
bool configValid(const tarn_mcp_server_config *c)
{
    if (!recordAccepted(c, sizeof *c) || !idValid(c->sServerId))
        return false;
    // The summary is mandatory and must fit on one line.
    size_t summary = c->sSummary ? strlen(c->sSummary) : 0;
    if (summary < 1 || summary > kMaxSummaryBytes || hasLineBreak(c->sSummary, summary))
        return false;
    if (c->iArgumentCount > kMaxArguments || (c->iArgumentCount && !c->psArguments))
        return false;
    if (!environmentValid(c->pEnvironment, c->iEnvironmentCount))
        return false;
    // The version must be a known legacy revision or exactly the modern one. A null or empty
    // version is not replaced by a default here, as clientCreate would do.
    if (!c->sProtocolVersion ||
        (!mcpLegacyRevisionKnown(c->sProtocolVersion) && strcmp(c->sProtocolVersion, kMcpModernRevision) != 0))
        return false;
    // Zero passes for both limits and makes clientCreate fill in the default.
    if ((c->iMaxMessageBytes && c->iMaxMessageBytes < kMcpMinMessageBytes) || c->iMaxTools > kMcpMaxTools)
        return false;
    if (c->uDefaultToolEffects < 1 || c->uDefaultToolEffects > TARN_TOOL_EFFECTS_ALL)
        return false;
    if (!nameListValid(c->psAllowedTools, c->iAllowedToolCount) ||
        !nameListValid(c->psDeniedTools, c->iDeniedToolCount))
        return false;
    // The two transports exclude each other's settings: stdio needs a program and takes no
    // endpoint or headers, while HTTP needs an endpoint and takes no program, arguments, directory
    // or environment.
    switch (c->eTransport) {
    case TARN_MCP_TRANSPORT_STDIO:
        return !empty(c->sProgram) && empty(c->sEndpoint) && c->iHttpHeaderCount == 0;
    case TARN_MCP_TRANSPORT_STREAMABLE_HTTP:
        return empty(c->sProgram) && c->iArgumentCount == 0 && empty(c->sWorkingDirectory) &&
               c->iEnvironmentCount == 0 && endpointValid(c->sEndpoint) &&
               headersValid(c->pHttpHeaders, c->iHttpHeaderCount);
    default:
        return false;
    }
}

// Overwrites the text but does not free it, so it must run before freeStringArray. Null arrays and
// null elements are skipped.
void wipeStrings(char **strings, size_t count)
{
    for (size_t i = 0; strings && i < count; i++)
        if (strings[i])
            tuzSecureZeroRaw(strings[i], strlen(strings[i]));
}

/* Copies a list whose absent elements become empty strings. */
bool copyArguments(const char *const *arguments, size_t count, char ***out)
{
    if (!copyStringArray(arguments, count, out))
        return false;
    for (size_t i = 0; i < count; i++)
        if (!(*out)[i] && !((*out)[i] = copyString(""))) {
            // Leaves the output null on failure, from which clientCreate derives an argument count
            // of 0 and mcpClientFree has nothing to release twice.
            freeStringArray(*out, count);
            *out = nullptr;
            return false;
        }
    return true;
}

// Builds the object inside a zeroed tuz block, so it must be ended by an explicit destructor call
// and tuzFree, as mcpClientFree does, never by delete.
tarn_mcp_client *clientNew()
{
    void *block = tuzCalloc(1, sizeof(tarn_mcp_client));
    if (!block)
        return nullptr;
    tarn_mcp_client *client = new (block) tarn_mcp_client();
    // The cast from record back to client holds only while record sits at the very start of
    // tarn_mcp_client.
    client->record.destroy = [](McpServerRecord *record) {
        mcpClientFree(reinterpret_cast<tarn_mcp_client *>(record));
    };
    client->schemaExpiresUs = kNever;
    client->progressLock = tuzMutexCreate();
    if (!client->progressLock) {
        // The failure is reported by the null return alone, so the library's own error state is
        // cleared.
        tuzClearError();
        tuzFree(block);
        return nullptr;
    }
    return client;
}

/* The older client from its record; the runtime path reuses it. */
tarn_mcp_client *clientCreate(const tarn_mcp_stdio_config *c, tarn_error *error)
{
    if (!c || empty(c->sServerName) || empty(c->sProgram) || (c->iArgumentCount && !c->psArguments) ||
        c->iArgumentCount >= (size_t(1) << 32) || c->uDefaultToolEffects < 1 ||
        c->uDefaultToolEffects > TARN_TOOL_EFFECTS_ALL) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "invalid MCP stdio configuration");
        return nullptr;
    }
    tarn_mcp_client *client = clientNew();
    if (!client) {
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to allocate MCP client");
        return nullptr;
    }
    client->transport = TARN_MCP_TRANSPORT_STDIO;
    // Zero in a timeout or limit selects the default, and a zero deadline below means none.
    client->startupTimeoutMs = c->uStartupTimeoutMs ? c->uStartupTimeoutMs : kMcpDefaultTimeoutMs;
    client->requestTimeoutMs = c->uRequestTimeoutMs ? c->uRequestTimeoutMs : kMcpDefaultTimeoutMs;
    client->maxMessageBytes = c->iMaxMessageBytes ? c->iMaxMessageBytes : kMcpDefaultMessageBytes;
    client->maxTools = c->iMaxTools ? c->iMaxTools : kMcpDefaultTools;
    client->defaultEffects = c->uDefaultToolEffects;
    client->trustReadOnly = c->bTrustReadOnlyAnnotations;
    client->cancel = c->pCancel;
    client->deadline = c->uDeadline == 0 ? kNever : c->uDeadline;
    // The older configuration has no such switches: its clients inherit the environment and start
    // enabled. mcpClientBuild overwrites both.
    client->inheritEnvironment = true;
    client->enabled.store(1);
    const char *revision = empty(c->sProtocolVersion) ? kMcpLegacyRevision : c->sProtocolVersion;
    client->modern = strcmp(revision, kMcpModernRevision) == 0;
    tarn_text source{};
    // The chain stops at the first failure. Each copy is stored in the client at once, so
    // mcpClientFree can release a half-filled one.
    bool ok = client->maxMessageBytes >= kMcpMinMessageBytes && (client->serverId = copyString(c->sServerName)) &&
              (client->program = copyString(c->sProgram)) &&
              (!c->sWorkingDirectory || (client->workingDirectory = copyString(c->sWorkingDirectory))) &&
              copyArguments(c->psArguments, c->iArgumentCount, &client->arguments) &&
              (client->protocolVersion = copyString(revision)) && textAppendString(&source, "mcp:") &&
              textAppendString(&source, c->sServerName);
    // Set even after a failure, so that the count never claims entries for a missing array.
    client->argumentCount = client->arguments ? c->iArgumentCount : 0;
    // The tool source is the server name with a prefix: a server called files gives mcp:files.
    client->toolSource = textTake(&source);
    if (!ok || !client->toolSource) {
        textUnit(&source);
        mcpClientFree(client);
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to copy MCP configuration");
        return nullptr;
    }
    return client;
}

bool copyEnvironment(tarn_mcp_client *client, const tarn_mcp_environment *env, size_t count)
{
    // At least one slot is allocated, so a null result means failure and never just an empty list.
    client->environmentNames = static_cast<char **>(tuzCalloc(count ? count : 1, sizeof(char *)));
    client->environmentValues = static_cast<char **>(tuzCalloc(count ? count : 1, sizeof(char *)));
    if (!client->environmentNames || !client->environmentValues)
        return false;
    // Set before the copies, so that after a failure mcpClientFree visits the whole array. Slots
    // not reached are still null from the zeroed allocation.
    client->environmentCount = count;
    for (size_t i = 0; i < count; i++) {
        for (size_t j = 0; j < i; j++)
            if (strcmp(env[i].sName, env[j].sName) == 0)
                return false;
        if (!(client->environmentNames[i] = copyString(env[i].sName)) ||
            (env[i].sValue && !(client->environmentValues[i] = copyString(env[i].sValue))))
            return false;
    }
    return true;
}

bool copyHeaders(tarn_mcp_client *client, const tarn_mcp_http_header *headers, size_t count)
{
    client->headerNames = static_cast<char **>(tuzCalloc(count ? count : 1, sizeof(char *)));
    client->headerValues = static_cast<char **>(tuzCalloc(count ? count : 1, sizeof(char *)));
    if (!client->headerNames || !client->headerValues)
        return false;
    // As in copyEnvironment, the count comes before the copies so that a partial result can be
    // wiped and freed.
    client->headerCount = count;
    for (size_t i = 0; i < count; i++)
        if (!(client->headerNames[i] = copyString(headers[i].sName)) ||
            !(client->headerValues[i] = copyString(headers[i].sValue ? headers[i].sValue : "")))
            return false;
    return true;
}

// The count is written only on success; until then it keeps the zero of a new client.
bool copyNames(const char *const *names, size_t count, char ***out, size_t *outCount)
{
    if (!copyStringArray(names, count, out))
        return false;
    *outCount = count;
    return true;
}

}  // namespace

// Validates the definition, maps it onto the older stdio record, lets clientCreate copy the shared
// part and then adds what only the runtime knows. The caller gets a complete client or null with
// the error set.
tarn_mcp_client *mcpClientBuild(tarn_runtime *runtime, const tarn_mcp_server_config *c, const char *source,
                                tarn_error *error)
{
    size_t sourceSize = source ? strlen(source) : 0;
    if (!configValid(c) || (source && (sourceSize < 1 || sourceSize > kMaxIdBytes))) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "invalid runtime MCP server configuration");
        return nullptr;
    }
    bool http = c->eTransport == TARN_MCP_TRANSPORT_STREAMABLE_HTTP;
    tarn_mcp_stdio_config older;
    tarnMcpStdioConfigInit(&older);
    older.sServerName = c->sServerId;
    // An HTTP endpoint travels in the program field, which clientCreate requires to be non-empty
    // and copies. It is moved to its proper place below.
    older.sProgram = http ? c->sEndpoint : c->sProgram;
    older.psArguments = c->psArguments;
    older.iArgumentCount = c->iArgumentCount;
    // An empty directory becomes null, so clientCreate leaves workingDirectory unset instead of
    // copying an empty string.
    older.sWorkingDirectory = empty(c->sWorkingDirectory) ? nullptr : c->sWorkingDirectory;
    older.sProtocolVersion = c->sProtocolVersion;
    older.uStartupTimeoutMs = c->uStartupTimeoutMs;
    older.uRequestTimeoutMs = c->uRequestTimeoutMs;
    older.iMaxMessageBytes = c->iMaxMessageBytes;
    older.iMaxTools = c->iMaxTools;
    older.uDefaultToolEffects = c->uDefaultToolEffects;
    older.bTrustReadOnlyAnnotations = c->bTrustReadOnlyAnnotations;
    older.pCancel = c->pCancel;
    older.uDeadline = c->uDeadline;
    tarn_mcp_client *client = clientCreate(&older, error);
    if (!client)
        return nullptr;
    // From here on tarnMcpClientDestroy ignores this client; it is released through mcpClientFree.
    client->runtimeOwned = true;
    client->live = true;
    client->runtime = runtime;
    client->transport = c->eTransport;
    client->inheritEnvironment = c->bInheritEnvironment;
    client->enabled.store(c->bEnabled ? 1 : 0);
    client->autoReconnect = c->bAutoReconnect;
    bool ok = (client->summary = copyString(c->sSummary)) && (!source || (client->registrySource = copyString(source)));
    if (ok && http) {
        // Moves ownership of the string. Without clearing program, mcpClientFree would free the
        // same pointer twice.
        client->endpoint = client->program;
        client->program = nullptr;
    }
    ok = ok && copyHeaders(client, c->pHttpHeaders, c->iHttpHeaderCount) &&
         copyEnvironment(client, c->pEnvironment, c->iEnvironmentCount) &&
         copyNames(c->psAllowedTools, c->iAllowedToolCount, &client->allowedTools, &client->allowedCount) &&
         copyNames(c->psDeniedTools, c->iDeniedToolCount, &client->deniedTools, &client->deniedCount);
    if (!ok) {
        mcpClientFree(client);
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to copy or validate runtime MCP server configuration");
        return nullptr;
    }
    return client;
}

// Also serves clients whose construction stopped halfway. The transport is closed first, while the
// buffers, strings and lock it may use still exist.
void mcpClientFree(tarn_mcp_client *client)
{
    if (!client)
        return;
    tarnMcpCloseTransport(client);
    mcpToolListFree(client->tools);
    for (McpToolList *list = client->retired; list;) {
        // The link is read before the node is freed.
        McpToolList *next = list->next;
        mcpToolListFree(list);
        list = next;
    }
    // Header values may carry credentials, so they are overwritten before their memory is
    // returned.
    wipeStrings(client->headerValues, client->headerCount);
    freeStringArray(client->headerNames, client->headerCount);
    freeStringArray(client->headerValues, client->headerCount);
    freeStringArray(client->arguments, client->argumentCount);
    freeStringArray(client->environmentNames, client->environmentCount);
    freeStringArray(client->environmentValues, client->environmentCount);
    freeStringArray(client->allowedTools, client->allowedCount);
    freeStringArray(client->deniedTools, client->deniedCount);
    char *strings[] = {client->serverId,        client->summary,     client->program,    client->endpoint,
                       client->workingDirectory, client->protocolVersion, client->negotiatedVersion,
                       client->toolSource,      client->registrySource, client->instructions, client->httpSessionId};
    for (char *s : strings)
        tuzFree(s);
    textUnit(&client->diagnostics);
    textUnit(&client->lineBuffer);
    textUnit(&client->httpBody);
    tuzMutexDestroy(client->progressLock);
    // Undoes the placement new in clientNew: the destructor first, then the raw block.
    client->~tarn_mcp_client();
    tuzFree(client);
}

// Claims the client by switching busy from 0 to 1 in one atomic step. It does not wait: false
// means someone else holds the slot. Whoever gets true must see that busy returns to 0.
bool mcpTrySlot(tarn_mcp_client *client)
{
    uint32_t expected = 0;
    return client->busy.compare_exchange_strong(expected, 1);
}

// Closes the connection but keeps the client object, and clears the failure mark so that an
// earlier failure no longer counts against it.
void mcpShutdown(tarn_mcp_client *client)
{
    tarnMcpCloseTransport(client);
    client->failed = false;
}

}  // namespace tarn

using namespace tarn;

// Gives a record clientCreate accepts once the server name and program are filled in. The version
// defaults to the legacy revision, whereas the server config below starts with the modern one.
void tarnMcpStdioConfigInit(tarn_mcp_stdio_config *pConfig)
{
    if (!pConfig)
        return;
    memset(pConfig, 0, sizeof *pConfig);
    pConfig->sProtocolVersion = kMcpLegacyRevision;
    pConfig->uStartupTimeoutMs = kMcpDefaultTimeoutMs;
    pConfig->uRequestTimeoutMs = kMcpDefaultTimeoutMs;
    pConfig->iMaxMessageBytes = kMcpDefaultMessageBytes;
    pConfig->iMaxTools = kMcpDefaultTools;
    pConfig->uDefaultToolEffects = TARN_TOOL_EFFECT_EXTERNAL_SERVICE;
    pConfig->uDeadline = kNever;
}

// The id, summary and program stay null, and configValid refuses the record until they are set.
// The deadline stays 0, which clientCreate reads as none.
void tarnMcpServerConfigInit(tarn_mcp_server_config *pConfig)
{
    if (!pConfig)
        return;
    memset(pConfig, 0, sizeof *pConfig);
    pConfig->uSize = sizeof *pConfig;
    pConfig->uAbiVersion = TARN_ABI_VERSION;
    pConfig->bInheritEnvironment = true;
    pConfig->sProtocolVersion = kMcpModernRevision;
    pConfig->uStartupTimeoutMs = kMcpDefaultTimeoutMs;
    pConfig->uRequestTimeoutMs = kMcpDefaultTimeoutMs;
    pConfig->iMaxMessageBytes = kMcpDefaultMessageBytes;
    pConfig->iMaxTools = kMcpDefaultTools;
    pConfig->uDefaultToolEffects = TARN_TOOL_EFFECT_EXTERNAL_SERVICE;
    pConfig->bEnabled = true;
    pConfig->bAutoReconnect = true;
    pConfig->eTransport = TARN_MCP_TRANSPORT_STDIO;
}

void tarnMcpServerInfoInit(tarn_mcp_server_info *pInfo)
{
    if (!pInfo)
        return;
    memset(pInfo, 0, sizeof *pInfo);
    pInfo->uSize = sizeof *pInfo;
    pInfo->uAbiVersion = TARN_ABI_VERSION;
}

// The result is not owned by a runtime, so the caller must release it with tarnMcpClientDestroy.
tarn_mcp_client *tarnMcpClientCreate(const tarn_mcp_stdio_config *pConfig, tarn_error *pError)
{
    tarnErrorInit(pError);
    return clientCreate(pConfig, pError);
}

// Sets no deadline of its own for this connect.
bool tarnMcpClientConnect(tarn_mcp_client *pClient, tarn_error *pError)
{
    tarnErrorInit(pError);
    return tarnMcpConnect(pClient, nullptr, kNever, pError);
}

// The strings point into the client and are not copies, so they must not be used after it is
// destroyed. The version reported is the configured one, not negotiatedVersion.
bool tarnMcpClientGetInfo(tarn_mcp_client *pClient, tarn_mcp_info *pInfo)
{
    if (!pClient || !pInfo)
        return false;
    pInfo->sServerName = pClient->serverId;
    pInfo->sProtocolVersion = pClient->protocolVersion;
    pInfo->sToolSource = pClient->toolSource;
    pInfo->iToolCount = pClient->tools ? pClient->tools->count : 0;
    pInfo->uRequestsCompleted = pClient->requestsCompleted;
    pInfo->bConnected = pClient->connected;
    pInfo->bServerSupportsToolListChanges = pClient->listChangeSupport;
    return true;
}

// Does nothing for a client built by mcpClientBuild, so a handle to one cannot be used to free it
// under the runtime.
void tarnMcpClientDestroy(tarn_mcp_client *pClient)
{
    if (pClient && !pClient->runtimeOwned)
        mcpClientFree(pClient);
}
