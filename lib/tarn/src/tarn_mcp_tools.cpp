/* MCP tools in agent catalogues: the agent's MCP scope, loading one
 * admitted tool, the older client's publication of every tool, and the
 * call path of a remote tool with the rendering of its result. */
#include "mcp_internal.h"

#include <tuz/codec.h>
#include <tuz/json.h>

namespace tarn {

namespace {

// With at most 256 ids, the pairwise duplicate test in scopeValid stays within 256 * 255 / 2 =
// 32640 comparisons.
constexpr size_t kMaxScopeIds = 256;
constexpr size_t kMaxScopeIdBytes = 512;

// Callers of the public functions may pass 0 for no deadline. Everything below this point compares
// against a real value, so 0 has to become kNever first, or it would look long expired.
uint64_t deadlineOrNever(uint64_t deadline) { return deadline == 0 ? kNever : deadline; }

// Cancellation and timeout keep their own result codes because they end the call from outside.
// Every other error code becomes the general error, with the detail left in the error itself.
tarn_result resultOfError(const tarn_error *error)
{
    return error->eCode == TARN_ERROR_CANCELLED ? TARN_RESULT_CANCELLED
           : error->eCode == TARN_ERROR_TIMEOUT ? TARN_RESULT_TIMEOUT
                                                : TARN_RESULT_ERROR;
}

// A null list finds nothing, which covers a client that has not listed its tools. Names are
// compared byte for byte, and the result points into the list, so it is good only as long as that
// list.
const McpTool *findTool(const McpToolList *list, const char *remoteName)
{
    for (size_t i = 0; list && i < list->count; i++)
        if (strcmp(list->tools[i]->remoteName, remoteName) == 0)
            return list->tools[i];
    return nullptr;
}

// Leaves both execute callbacks unset: the caller picks OnExecute for publication or OnExecuteV2
// for a single loaded tool. The user data is the McpTool itself and the callbacks cast it back, so
// the tool must outlive every catalogue entry made from this definition.
tarn_tool_definition toolDefinition(const McpTool *tool)
{
    tarn_tool_definition definition{};
    definition.sName = tool->wireName;
    definition.sDescription = tool->description;
    definition.sParametersJson = tool->schema;
    definition.uEffects = tool->effects;
    definition.OnDescribePermissions = mcpDescribeTool;
    definition.pUserData = const_cast<McpTool *>(tool);
    definition.sSource = tool->client->toolSource;
    return definition;
}

// Text goes in as it is, binary content becomes a short placeholder so that base64 never reaches
// the model's text, and everything else is written as JSON. False means that writing failed, not
// that the item was odd.
bool appendItem(tarn_text *text, const xvalue *item)
{
    const char *type = tuzValueType(item) == XVALUE_OBJECT ? tarnArgsString(item, "type") : nullptr;
    const char *body = type && strcmp(type, "text") == 0 ? tarnArgsString(item, "text") : nullptr;
    if (body)
        return textAppendString(text, body);
    if (type && (strcmp(type, "image") == 0 || strcmp(type, "audio") == 0))
        return textAppendFormat(text, "[MCP %s binary content; see result artifact when persistence is enabled]",
                                type);
    // Only a resource that carries a blob is binary. One with text instead falls through and is
    // written as JSON, its text included.
    const xvalue *resource = type && strcmp(type, "resource") == 0 ? tarnArgsMember(item, "resource") : nullptr;
    if (resource && tuzValueType(resource) == XVALUE_OBJECT && tarnArgsString(resource, "blob"))
        return textAppendString(text, "[MCP binary resource; see result artifact when persistence is enabled]");
    // The fallback also takes items that are not objects, unknown types and a text item without
    // usable text, so nothing the server sent disappears silently.
    size_t size = 0;
    char *json = tuzJsonStringify(item, false, &size);
    bool ok = json && textAppendString(text, "[MCP content] ") && textAppend(text, json, size);
    tuzFree(json);
    return ok;
}

// The comparison is exact: "image/PNG" or a type with parameters after it does not pass, and a
// missing type does not either.
bool imageMime(const char *mime)
{
    return mime && (strcmp(mime, "image/png") == 0 || strcmp(mime, "image/jpeg") == 0 ||
                    strcmp(mime, "image/webp") == 0);
}

/* The first PNG, JPEG or WebP image; undecodable data attaches nothing. */
bool attachImage(const tarn_mcp_client *client, const xvalue *content, tarn_tool_output *output)
{
    // The first image item of an accepted type decides the outcome. If its data is missing, too
    // long or undecodable, the function returns without trying later images; items of other types
    // are merely passed over.
    for (size_t i = 0; i < tuzValueCount(content); i++) {
        const xvalue *item = tuzValueArrayGet(content, i);
        const char *type = tuzValueType(item) == XVALUE_OBJECT ? tarnArgsString(item, "type") : nullptr;
        if (!type || strcmp(type, "image") != 0 || !imageMime(tarnArgsString(item, "mimeType")))
            continue;
        const char *data = tarnArgsString(item, "data");
        size_t length = data ? strlen(data) : 0;
        // The limit applies to the encoded length and is tested before decoding, so an oversized
        // image costs no allocation.
        if (!data || length > client->maxMessageBytes)
            return true;
        size_t size = 0;
        uint8_t *bytes = static_cast<uint8_t *>(tuzBase64DecodeNew(data, length, &size, nullptr));
        if (!bytes) {
            // The call still succeeds without the image, so the decoder's pending error must not
            // stay behind for some later check to find.
            tuzClearError();
            return true;
        }
        // Data that decodes to zero bytes counts as success and attaches nothing.
        bool ok = size == 0 || tarnToolOutputSetImage(output, bytes, size, tarnArgsString(item, "mimeType"));
        tuzFree(bytes);
        return ok;
    }
    return true;
}

/* Renders a tools/call result into the output; false on resource failure. */
bool renderResult(const tarn_mcp_client *client, const xvalue *result, tarn_tool_output *output)
{
    // A malformed result is a failure of the tool, not of this function: the output is marked
    // failed with a message and true is returned. False is kept for the case where even that could
    // not be stored.
    const xvalue *content = tuzValueType(result) == XVALUE_OBJECT ? tarnArgsMember(result, "content") : nullptr;
    if (!content || tuzValueType(content) != XVALUE_ARRAY)
        return tarnToolOutputFail(output, "MCP tools/call result has no content array") == TARN_RESULT_OK;
    const xvalue *isError = tarnArgsMember(result, "isError");
    if (isError && tuzValueType(isError) != XVALUE_BOOL)
        return tarnToolOutputFail(output, "MCP tools/call isError must be boolean") == TARN_RESULT_OK;
    // Without an isError member the call counts as successful.
    bool failed = false;
    if (isError)
        tuzValueGetBool(isError, &failed);
    tarn_text text{};
    bool ok = true;
    // The newline goes between items only. Two text items "a" and "b" give "a\nb", and the loop
    // stops at the first append that fails.
    for (size_t i = 0; ok && i < tuzValueCount(content); i++)
        ok = (i == 0 || textAppendByte(&text, '\n')) && appendItem(&text, tuzValueArrayGet(content, i));
    const xvalue *structured = tarnArgsMember(result, "structuredContent");
    if (ok && structured) {
        size_t size = 0;
        char *json = tuzJsonStringify(structured, false, &size);
        // The separator is skipped when no text came before. With the items above and structured
        // content {"x":1}, the text becomes "a\nb\nstructured_content: {"x":1}".
        ok = json && (text.size == 0 || textAppendByte(&text, '\n')) &&
             textAppendString(&text, "structured_content: ") && textAppend(&text, json, size);
        tuzFree(json);
    }
    // An empty content array without structured content, or a single empty text item, leaves no
    // text at all, so a fixed sentence stands in for it. The success flag is the reverse of
    // isError.
    ok = ok && tarnToolOutputSet(output, !failed, text.size ? text.data : "MCP tool returned no content") &&
         attachImage(client, content, output);
    textUnit(&text);
    return ok;
}

// The first attempt and the retry in callHeld both go through here, so they cannot differ in
// method or options.
xvalue *sendCall(tarn_mcp_client *client, const char *request, xcancel *cancel, uint64_t deadline, tarn_error *error)
{
    return tarnMcpRequest(client, "tools/call", request, cancel, deadline, 0, true, error);
}

/* The request after the slot is held; the slot stays with the caller. */
tarn_result callHeld(tarn_mcp_client *client, const char *remoteName, const xvalue *arguments, xcancel *cancel,
                     uint64_t deadline, tarn_tool_output *output, char **fullResult, tarn_error *error)
{
    // The wait for the slot can be long, and the call before this one may have closed the
    // transport, so the state is tested again here. The enabled flag counts only for a client that
    // belongs to a runtime.
    if (!client->connected || (client->runtime && !client->enabled.load())) {
        tarnErrorSet(error, TARN_ERROR_IO,
                     "MCP transport became unavailable while waiting; reconnect before calling again");
        return TARN_RESULT_ERROR;
    }
    size_t size = 0;
    // The arguments are written anew from the parsed value, not copied from the caller's text, so
    // what is spliced into the request below is known to be one complete JSON value.
    char *argumentsJson = tuzJsonStringify(arguments, false, &size);
    if (!argumentsJson) {
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to normalize MCP tool arguments");
        return TARN_RESULT_ERROR;
    }
    // For a tool "search" with one argument this builds {"name":"search","arguments":{"q":"x"}}.
    // The name goes through the JSON string writer because it may hold characters that need
    // escaping.
    tarn_text request{};
    bool built = textAppendString(&request, "{\"name\":") && tarnJsonStringWrite(&request, remoteName) &&
                 textAppendString(&request, ",\"arguments\":") && textAppend(&request, argumentsJson, size) &&
                 textAppendByte(&request, '}');
    tuzFree(argumentsJson);
    if (!built) {
        textUnit(&request);
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to build MCP tools/call request");
        return TARN_RESULT_ERROR;
    }
    xvalue *response = sendCall(client, request.data, cancel, deadline, error);
    if (!response && client->staleSchema) {
        // The server changed its tools since we listed them: list again, retry once.
        client->staleSchema = false;
        // The first attempt's error is dropped before the reload. If the reload or the second
        // attempt fails, its own error is the one handled below; a second stale answer is not
        // retried.
        tarnErrorInit(error);
        if (tarnMcpReloadTools(client, cancel, deadline, error))
            response = sendCall(client, request.data, cancel, deadline, error);
    }
    textUnit(&request);
    if (!response) {
        // Cancellation and timeout go back as result codes with the error left set, and the output
        // is not touched. The other failures below become text for the model.
        if (error->eCode == TARN_ERROR_CANCELLED || error->eCode == TARN_ERROR_TIMEOUT)
            return resultOfError(error);
        // After an I/O error the connection cannot be relied on, so it is closed while the slot is
        // still held. A caller waiting for the slot then meets the connected test at the top
        // instead of a broken stream.
        if (error->eCode == TARN_ERROR_IO) {
            client->failed = true;
            tarnMcpCloseTransport(client);
        }
        // The message is copied into the output as a failed tool result and the function returns
        // OK, so the model can read it and react. The error is reset only after the copy, since
        // the message lives in it and an OK result should carry no error.
        bool stored = tarnToolOutputSet(output, false, error->sMessage[0] ? error->sMessage : "MCP tool request failed");
        tarnErrorInit(error);
        if (!stored) {
            tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to store MCP tool error");
            return TARN_RESULT_ERROR;
        }
        return TARN_RESULT_OK;
    }
    const xvalue *result = tarnArgsMember(response, "result");
    bool ok = true;
    // The complete result is kept as JSON before rendering, because the rendered text replaces
    // binary items by placeholders. The string belongs to the caller once the function returns OK.
    if (fullResult && result) {
        *fullResult = tuzJsonStringify(result, false, &size);
        ok = *fullResult != nullptr;
    }
    ok = ok && (result ? renderResult(client, result, output)
                       : tarnToolOutputFail(output, "MCP tools/call result has no content array") == TARN_RESULT_OK);
    // The result is a member of the response, so the response can be released only after both the
    // JSON copy and the rendering are done.
    tuzValueRelease(response);
    if (!ok) {
        // The pointer is cleared as well as freed, because executeLoaded frees its copy on every
        // path and would otherwise free it twice.
        if (fullResult) {
            tuzFree(*fullResult);
            *fullResult = nullptr;
        }
        tuzClearError();
        tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to render MCP tool result");
        return TARN_RESULT_ERROR;
    }
    return TARN_RESULT_OK;
}

/* Scope and readiness shared by both execute callbacks; OK to go on. */
tarn_result callAllowed(const McpTool *tool, const tarn_tool_context *context, bool *inScope, tarn_error *error)
{
    // Outside the scope this returns OK with inScope false, so callers must look at inScope before
    // the result. A call without a context belongs to no agent and passes the scope test.
    tarn_mcp_client *client = tool->client;
    *inScope = !context || mcpAgentInScope(context->pAgent, client->serverId);
    // The scope is tested first, so a server outside it is never started or reconnected for the
    // call. A client without a runtime is used in the state it is in.
    if (!*inScope || !client->runtime)
        return TARN_RESULT_OK;
    xcancel *cancel = context ? context->pCancel : nullptr;
    uint64_t deadline = deadlineOrNever(context ? context->uDeadline : 0);
    return tarnMcpEnsureReady(client, false, cancel, deadline, error, context) ? TARN_RESULT_OK
                                                                                : resultOfError(error);
}

tarn_result executePublished(void *userData, const tarn_tool_context *context, const char *arguments,
                             tarn_tool_output *output, tarn_error *error)
{
    const McpTool *tool = static_cast<const McpTool *>(userData);
    bool inScope = false;
    tarn_result allowed = callAllowed(tool, context, &inScope, error);
    // A tool published earlier can stay in the catalogue after the scope has been narrowed, so the
    // scope is tested at every call and not only when tools are added.
    if (!inScope)
        return tarnToolOutputFail(output, kMcpOutsideScope);
    if (allowed != TARN_RESULT_OK)
        return allowed;
    // This callback has no result writer to attach an artifact to, so it asks for no full result.
    return tarnMcpCallTool(tool->client, tool->remoteName, arguments, context ? context->pCancel : nullptr,
                           context ? context->uDeadline : 0, output, nullptr, context, error);
}

tarn_result executeLoaded(void *userData, const tarn_tool_context *context, const char *arguments,
                          tarn_tool_result_writer *writer, tarn_error *error)
{
    const McpTool *tool = static_cast<const McpTool *>(userData);
    bool inScope = false;
    tarn_result allowed = callAllowed(tool, context, &inScope, error);
    // The refusal is an ordinary failed tool result: success is false, the text gives the reason,
    // and the callback itself returns OK.
    if (!inScope) {
        tarnToolResultWriterSetSuccess(writer, false);
        tarnToolResultWriterWriteText(writer, kMcpOutsideScope);
        return TARN_RESULT_OK;
    }
    if (allowed != TARN_RESULT_OK)
        return TARN_RESULT_ERROR;
    tarn_tool_output output;
    tarnToolOutputInit(&output);
    char *full = nullptr;
    tarn_result result = tarnMcpCallTool(tool->client, tool->remoteName, arguments, context ? context->pCancel : nullptr,
                                         context ? context->uDeadline : 0, &output, &full, context, error);
    // OK covers a tool that failed by its own account, which shows in bSuccess. On the other
    // results nothing is written and the error carries the reason.
    if (result == TARN_RESULT_OK) {
        tarnToolResultWriterSetSuccess(writer, output.bSuccess);
        tarnToolResultWriterWriteText(writer, output.sContent);
        if (output.pImageBytes)
            tarnToolResultWriterSetImage(writer, output.pImageBytes, output.iImageSize, output.sImageMime);
        if (full) {
            // Saving the artifact is optional. If it fails, only the closing note changes, and the
            // tool's own success flag and text stand.
            bool saved = mcpSaveFullResult(writer, context, full);
            tarnToolResultWriterWriteText(writer, saved ? "\n[Full typed MCP result saved as an attached JSON artifact]"
                                                        : "\n[Full result persistence unavailable]");
        }
    }
    tuzFree(full);
    tarnToolOutputUnit(&output);
    return result;
}

bool scopeValid(const char *const *ids, size_t count)
{
    // No ids at all is a valid scope, even with a null array; it admits no server.
    if (count > kMaxScopeIds || (count && !ids))
        return false;
    for (size_t i = 0; i < count; i++) {
        // Reading stops after 513 bytes, enough to tell an id of 512 bytes, which is accepted,
        // from a longer one. A null id counts as empty and is refused.
        size_t length = ids[i] ? strnlen(ids[i], kMaxScopeIdBytes + 1) : 0;
        if (length == 0 || length > kMaxScopeIdBytes)
            return false;
        for (size_t j = 0; j < i; j++)
            if (strcmp(ids[i], ids[j]) == 0)
                return false;
    }
    return true;
}

}  // namespace

// The save gets an error of its own, so a failure shows only in the return value and leaves the
// caller's error as it was.
bool mcpSaveFullResult(tarn_tool_result_writer *writer, const tarn_tool_context *context, const char *json)
{
    tarn_artifact_info info;
    tarnArtifactInfoInit(&info);
    tarn_error scratch;
    return tarnToolResultWriterSaveArtifact(writer, context, json, strlen(json), "application/json", &info,
                                            &scratch);
}

// A scope that was never set admits every server, while one set to zero ids admits none. The flag
// is what separates the two, since the count is 0 in both.
bool mcpAgentInScope(const tarn_agent *agent, const char *serverId)
{
    if (!agent || !agent->mcpScopeSet)
        return true;
    for (size_t i = 0; i < agent->mcpScopeCount; i++)
        if (strcmp(agent->mcpScope[i], serverId) == 0)
            return true;
    return false;
}

tarn_result mcpDescribeTool(void *userData, const tarn_tool_context *, const char *,
                            tarn_permission_resource_writer *writer, tarn_error *error)
{
    // The permission names the remote tool and ignores the arguments, so each call of one tool
    // asks for the same resource.
    const McpTool *tool = static_cast<const McpTool *>(userData);
    if (!tool || !tarnPermissionResourceWriterAdd(writer, TARN_RESOURCE_EXTERNAL_SERVICE, TARN_RESOURCE_ACCESS_USE,
                                                  tool->remoteName)) {
        tarnErrorSet(error, TARN_ERROR_POLICY, "failed to describe the MCP permission resource");
        return TARN_RESULT_ERROR;
    }
    return TARN_RESULT_OK;
}

bool mcpAgentLoadTool(tarn_agent *agent, const char *serverId, const char *remoteName, bool force, xcancel *cancel,
                      uint64_t deadline, tarn_text *report, tarn_error *error)
{
    if (!agent || !serverId || !*serverId || !remoteName || !*remoteName) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "agent, MCP server id, and remote tool name are required");
        return false;
    }
    tarn_mcp_client *client = nullptr;
    {
        // The runtime's lock covers the lookup only. Connecting and waiting for the slot below can
        // take long and must not hold up the rest of the runtime.
        LockGuard lock(agent->runtime->mainLock);
        client = lock.held ? mcpFindLive(agent->runtime, serverId) : nullptr;
    }
    // An unknown server and one outside the scope give the same error.
    if (!client || !mcpAgentInScope(agent, serverId)) {
        tarnErrorSet(error, TARN_ERROR_POLICY,
                     "MCP server is outside this project's scope; use tools to discover available servers");
        return false;
    }
    deadline = deadlineOrNever(deadline);
    // The server is made ready first, because that may be what fills client->tools. If the slot is
    // not obtained there is nothing to release, hence the direct return; every path after this one
    // reaches the release at the end.
    if (!tarnMcpEnsureReady(client, false, cancel, deadline, error) ||
        !tarnMcpAcquire(client, cancel, deadline, error))
        return false;
    // The lookup happens while the slot is held, since tarnMcpClientRefreshTools replaces the list
    // under the same slot. The cast is needed only to set the loaded flag.
    McpTool *tool = const_cast<McpTool *>(findTool(client->tools, remoteName));
    bool ok = false;
    if (!tool) {
        tarnErrorSet(error, TARN_ERROR_INVALID_ARGUMENT, "MCP server does not expose the requested allowed tool");
    } else {
        tarn_tool_definition definition = toolDefinition(tool);
        definition.OnExecuteV2 = executeLoaded;
        ok = agentCatalogAddMcpTool(agent, &definition, force, error);
    }
    if (ok) {
        // The flag is set only once the catalogue has accepted the tool, so a refused tool is not
        // marked as loaded.
        tool->loaded.store(true);
        if (report && !(textAppendString(report, "loaded=") && textAppendString(report, tool->wireName) &&
                        textAppendString(report, "\nserver=") && textAppendString(report, serverId) &&
                        textAppendString(report, "\nremote_tool=") && textAppendString(report, remoteName) &&
                        textAppendString(report, "\ninput_schema=") && textAppendString(report, tool->schema))) {
            tarnErrorSet(error, TARN_ERROR_OUT_OF_MEMORY, "failed to report the loaded MCP schema");
            ok = false;
        }
    }
    tarnMcpRelease(client);
    return ok;
}

}  // namespace tarn

using namespace tarn;

tarn_result tarnMcpCallTool(tarn_mcp_client *pClient, const char *sRemoteName, const char *sArgumentsJson,
                            xcancel *pCancel, uint64_t uDeadline, tarn_tool_output *pOutput, char **psFullResult,
                            const tarn_tool_context *pContext, tarn_error *pError)
{
    tarnErrorInit(pError);
    // Cleared before any other test, so a caller may free the pointer whichever way the call ends.
    if (psFullResult)
        *psFullResult = nullptr;
    if (!pClient || !sRemoteName || !*sRemoteName || !sArgumentsJson || !pOutput) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid MCP tool call");
        return TARN_RESULT_ERROR;
    }
    // Bad arguments usually come from the model, so they produce a failed tool result it can read,
    // not an error. This happens before the wait for the slot, so such a call never holds up
    // others.
    xvalue *arguments = tarnArgsParse(sArgumentsJson);
    if (!arguments)
        return tarnToolOutputFail(pOutput, "invalid MCP arguments: expected a JSON object");
    uint64_t deadline = deadlineOrNever(uDeadline);
    if (!tarnMcpAcquire(pClient, pCancel, deadline, pError)) {
        tuzValueRelease(arguments);
        return resultOfError(pError);
    }
    // The client has one context field, and the slot is what makes it belong to this call. It must
    // be set after the slot is taken and cleared before it is given back, or another call could
    // see the wrong context.
    pClient->toolContext = pContext;
    tarn_result result =
        callHeld(pClient, sRemoteName, arguments, pCancel, deadline, pOutput, psFullResult, pError);
    pClient->toolContext = nullptr;
    tarnMcpRelease(pClient);
    tuzValueRelease(arguments);
    return result;
}

tarn_result tarnMcpClientCallTool(tarn_mcp_client *pClient, const char *sRemoteName, const char *sArgumentsJson,
                                  xcancel *pCancel, uint64_t uDeadline, tarn_tool_output *pOutput, tarn_error *pError)
{
    // No context is passed and the agent's scope is not consulted: that test lives in the execute
    // callbacks.
    return tarnMcpCallTool(pClient, sRemoteName, sArgumentsJson, pCancel, uDeadline, pOutput, nullptr, nullptr,
                           pError);
}

bool tarnMcpClientRefreshTools(tarn_mcp_client *pClient, tarn_agent *pAgent, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pClient || !pAgent || !pClient->connected) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "connected MCP client and agent are required");
        return false;
    }
    // Unlike a call, a refresh does not wait: it fails at once if a request is active.
    if (!mcpTrySlot(pClient)) {
        tarnErrorSet(pError, TARN_ERROR_CONTEXT, "MCP client already has an active request");
        return false;
    }
    // Cleared before the listing and not after it, so that a change noted while the list is being
    // read is not lost.
    pClient->toolListChanged = false;
    pClient->rejectedCount = 0;
    textUnit(&pClient->diagnostics);
    // A server without the tools capability gets an empty list instead of a request. Publishing it
    // removes whatever tools this source had in the catalogue.
    McpToolList *list = pClient->capTools ? tarnMcpListTools(pClient, nullptr, kNever, pError)
                                          : static_cast<McpToolList *>(tuzCalloc(1, sizeof(McpToolList)));
    tarn_tool_definition *definitions = nullptr;
    bool ok = list != nullptr;
    // Only the allocation of the empty list lacks an error at this point; tarnMcpListTools reports
    // its own.
    if (!list && !pClient->capTools) {
        tuzClearError();
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to grow MCP tool list");
    }
    // An empty list skips the allocation, so a null array here is not mistaken for a lack of
    // memory.
    if (ok && list->count) {
        definitions = static_cast<tarn_tool_definition *>(tuzCalloc(list->count, sizeof(tarn_tool_definition)));
        ok = definitions != nullptr;
        if (!ok) {
            tuzClearError();
            tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to prepare MCP catalog generation");
        }
    }
    for (size_t i = 0; ok && i < list->count; i++) {
        definitions[i] = toolDefinition(list->tools[i]);
        definitions[i].OnExecute = executePublished;
    }
    size_t removed = 0;
    // The whole set under this source is replaced in one call. The client's own list changes only
    // after it succeeds, so the catalogue and client->tools move together.
    ok = ok && tarnAgentReplaceToolsBySource(pAgent, pClient->toolSource, definitions, list->count, &removed, pError);
    tuzFree(definitions);
    if (ok) {
        for (size_t i = 0; i < list->count; i++)
            list->tools[i]->loaded.store(true);
        // The old tools may still be planned in a catalogue generation.
        if (pClient->tools) {
            // The old list goes onto the retired chain instead of being freed, because catalogue
            // entries carry pointers to its tools as their user data.
            pClient->tools->next = pClient->retired;
            pClient->retired = pClient->tools;
        }
        pClient->tools = list;
        // The generation skips 0 when the counter wraps, so 0 never names a list published here.
        if (++pClient->schemaGeneration == 0)
            pClient->schemaGeneration = 1;
        pClient->toolsDiscovered = true;
    } else {
        // On failure only the new list is dropped; client->tools and its generation stay as they
        // were.
        mcpToolListFree(list);
    }
    tarnMcpRelease(pClient);
    return ok;
}

bool tarnAgentSetMcpServers(tarn_agent *pAgent, const char *const *psServerIds, size_t iCount, tarn_error *pError)
{
    tarnErrorInit(pError);
    if (!pAgent || !scopeValid(psServerIds, iCount)) {
        tarnErrorSet(pError, TARN_ERROR_INVALID_ARGUMENT, "invalid MCP server scope");
        return false;
    }
    // The ids are copied before the lock is taken, so no allocation happens under it and a lack of
    // memory leaves the old scope in place.
    char **copy = iCount ? static_cast<char **>(tuzCalloc(iCount, sizeof(char *))) : nullptr;
    bool ok = !iCount || copy;
    for (size_t i = 0; ok && i < iCount; i++)
        ok = (copy[i] = copyString(psServerIds[i])) != nullptr;
    if (!ok) {
        tuzClearError();
        freeStringArray(copy, iCount);
        tarnErrorSet(pError, TARN_ERROR_OUT_OF_MEMORY, "failed to copy MCP server scope");
        return false;
    }
    {
        LockGuard lock(pAgent->stateLock);
        if (lock.held && !pAgent->running) {
            // After the swap the locals hold the old scope and its count, so the one free below
            // serves both outcomes. Going from 2 ids to 3, it frees the 2 old ones; if the change
            // is refused, it frees the 3 new ones.
            std::swap(copy, pAgent->mcpScope);
            std::swap(iCount, pAgent->mcpScopeCount);
            pAgent->mcpScopeSet = true;
            ok = true;
        } else {
            ok = false;
        }
    }
    freeStringArray(copy, iCount);
    if (!ok)
        tarnErrorSet(pError, TARN_ERROR_CONTEXT, "MCP scope cannot change during a run");
    return ok;
}

bool tarnAgentLoadMcpTool(tarn_agent *pAgent, const char *sServerId, const char *sRemoteName, tarn_error *pError)
{
    tarnErrorInit(pError);
    // Loads without force, cancellation, deadline or report, so this can block until the server
    // answers.
    return mcpAgentLoadTool(pAgent, sServerId, sRemoteName, false, nullptr, kNever, nullptr, pError);
}
