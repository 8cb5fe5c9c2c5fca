/* Requests: owned and borrowed message and tool slots (the borrowed-flag
 * arrays grow in step with their arrays), the tool definitions, and the
 * setters of the request's texts and limits. */
#include "pova_internal.h"

namespace pova {

namespace {

constexpr size_t kFirstMessages = 8;
constexpr size_t kFirstTools = 8;
constexpr const char *kEmptySchema = "{\"type\":\"object\",\"properties\":{}}";

/* Room for need slots in an array and, when it exists, its flag array. The
 * flags grow first: should the array then fail, the larger flag array is
 * merely unused, and the two capacities never disagree. */
template <class T> bool growWithFlags(T *&array, bool *&flags, size_t &cap, size_t need, size_t first)
{
    if (need <= cap)
        return true;
    if (flags) {
        size_t flagCap = cap;
        if (!grow(flags, flagCap, need, first))
            return false;
    }
    return grow(array, cap, need, first);
}

bool growMessages(pova_request *req, size_t need)
{
    return growWithFlags(req->pMessages, req->pbMessageBorrowed, req->iMessageCap, need, kFirstMessages);
}

bool ownedSlot(const bool *flags, size_t i) { return !flags || !flags[i]; }

/* A view of the request's own tools would outlive the owned ones that
 * setting it releases. */
bool viewsOwnTools(const pova_request *req, const pova_tool *tools, size_t count)
{
    for (size_t i = 0; i < req->iToolCount; i++)
        if (ownedSlot(req->pbToolBorrowed, i) && tuzMemRangesOverlap(tools, count * sizeof *tools, &req->pTools[i],
                                                                     sizeof *tools))
            return true;
    return false;
}

void toolUnit(pova_tool *tool)
{
    tuzFree(tool->sName);
    tuzFree(tool->sDescription);
    tuzFree(tool->sParametersJson);
    *tool = pova_tool{};
}

void releaseTools(pova_request *req)
{
    for (size_t i = 0; i < req->iToolCount; i++)
        if (ownedSlot(req->pbToolBorrowed, i))
            toolUnit(&req->pTools[i]);
    tuzFree(req->pTools);
    tuzFree(req->pbToolBorrowed);
    req->pTools = nullptr;
    req->pbToolBorrowed = nullptr;
    req->iToolCount = req->iToolCap = 0;
}

/* Replaces *slot with a copy of a valid UTF-8 text (fallback for NULL). */
bool setText(char **slot, const char *text, const char *fallback = nullptr)
{
    char *copy;
    if (!utf8Valid(text) || !copyTextOr(text, fallback, &copy))
        return false;
    replaceText(slot, copy);
    return true;
}

/* Takes over an owned message built by the caller; *msg is left as it
 * was when the array cannot grow. */
bool appendOwned(pova_request *req, pova_message *msg)
{
    if (!growMessages(req, req->iMessageCount + 1))
        return false;
    if (req->pbMessageBorrowed)
        req->pbMessageBorrowed[req->iMessageCount] = false;
    req->pMessages[req->iMessageCount++] = *msg;
    return true;
}

/* Appends an owned message of role holding content and, for a tool
 * result, the call id. */
bool addContentMessage(pova_request *req, pova_role role, const char *text, const char *toolCallId)
{
    pova_message msg;
    return contentMessage(&msg, role, text, toolCallId) && keptOrReleased(&msg, appendOwned(req, &msg));
}

}  // namespace

}  // namespace pova

using namespace pova;

extern "C" {

void povaRequestInit(pova_request *req)
{
    if (!req)
        return;
    *req = pova_request{};
    req->bParallelToolCalls = true;
    req->bStream = true;
    req->uDeadline = POVA_DEADLINE_NEVER;
    req->iTimeout = -1;
}

void povaRequestUnit(pova_request *req)
{
    if (!req)
        return;
    for (size_t i = 0; i < req->iMessageCount; i++)
        if (ownedSlot(req->pbMessageBorrowed, i))
            povaMessageUnit(&req->pMessages[i]);
    tuzFree(req->pMessages);
    tuzFree(req->pbMessageBorrowed);
    releaseTools(req);
    tuzFree(req->sModel);
    tuzFree(req->sReasoningEffort);
    tuzFree(req->sNamedTool);
    tuzFree(req->sStop);
    tuzFree(req->sExtraBodyJson);
    *req = pova_request{};
}

bool povaRequestAddMessage(pova_request *req, const pova_message *msg)
{
    pova_message copy;
    return req && copyMessage(&copy, msg) && keptOrReleased(&copy, appendOwned(req, &copy));
}

bool povaRequestAddMessageView(pova_request *req, const pova_message *msg)
{
    if (!req || !msg || !growMessages(req, req->iMessageCount + 1))
        return false;
    if (!req->pbMessageBorrowed) {
        req->pbMessageBorrowed = static_cast<bool *>(tuzCalloc(req->iMessageCap, sizeof(bool)));
        if (!req->pbMessageBorrowed)
            return false;
    }
    req->pMessages[req->iMessageCount] = *msg;
    req->pbMessageBorrowed[req->iMessageCount++] = true;
    return true;
}

bool povaRequestAddTextMessage(pova_request *req, pova_role role, const char *text)
{
    if (!req || static_cast<unsigned>(role) >= POVA_ROLE_TOOL)
        return false;
    return addContentMessage(req, role, text, nullptr);
}

bool povaRequestAddToolResult(pova_request *req, const char *toolCallId, const char *text)
{
    if (!req || !nonEmpty(toolCallId))
        return false;
    return addContentMessage(req, POVA_ROLE_TOOL, text, toolCallId);
}

bool povaRequestAddTool(pova_request *req, const char *name, const char *description, const char *parametersJson,
                        bool strict)
{
    // The schema travels into the body as raw JSON, so it is checked here.
    if (!req || !nonEmpty(name) || !utf8Valid(name) || !utf8Valid(description) ||
        (parametersJson && !jsonValid(parametersJson)))
        return false;
    pova_tool tool{};
    tool.bStrict = strict;
    bool ok = copyText(name, &tool.sName) && copyTextOr(description, "", &tool.sDescription) &&
              copyTextOr(parametersJson, kEmptySchema, &tool.sParametersJson) &&
              growWithFlags(req->pTools, req->pbToolBorrowed, req->iToolCap, req->iToolCount + 1, kFirstTools);
    if (!ok) {
        toolUnit(&tool);
        return false;
    }
    if (req->pbToolBorrowed)
        req->pbToolBorrowed[req->iToolCount] = false;
    req->pTools[req->iToolCount++] = tool;
    return true;
}

bool povaRequestSetToolsView(pova_request *req, const pova_tool *tools, size_t count)
{
    if (!req || (!tools && count) || count > SIZE_MAX / sizeof(pova_tool) || viewsOwnTools(req, tools, count))
        return false;
    pova_tool *table = nullptr;
    bool *flags = nullptr;
    if (count) {
        table = static_cast<pova_tool *>(tuzMalloc(count * sizeof(pova_tool)));
        flags = static_cast<bool *>(tuzMalloc(count * sizeof(bool)));
        if (!table || !flags) {
            tuzFree(table);
            tuzFree(flags);
            return false;
        }
        memcpy(table, tools, count * sizeof(pova_tool));
        for (size_t i = 0; i < count; i++)
            flags[i] = true;
    }
    releaseTools(req);
    req->pTools = table;
    req->pbToolBorrowed = flags;
    req->iToolCount = req->iToolCap = count;
    return true;
}

bool povaRequestSetModel(pova_request *req, const char *model) { return req && setText(&req->sModel, model); }

bool povaRequestSetReasoningEffort(pova_request *req, const char *effort)
{
    return req && setText(&req->sReasoningEffort, effort);
}

bool povaRequestSetStop(pova_request *req, const char *stop) { return req && setText(&req->sStop, stop, ""); }

bool povaRequestSetExtraBody(pova_request *req, const char *json)
{
    if (!req)
        return false;
    if (!nonEmpty(json)) {
        replaceText(&req->sExtraBodyJson, nullptr);
        return true;
    }
    // Merged shallowly into the body, so only an object makes sense.
    char *copy;
    if (!jsonObjectValid(json) || !copyText(json, &copy))
        return false;
    replaceText(&req->sExtraBodyJson, copy);
    return true;
}

bool povaRequestSetCancel(pova_request *req, xcancel *cancel)
{
    if (!req)
        return false;
    req->pCancel = cancel;
    return true;
}

bool povaRequestSetTimeout(pova_request *req, int64_t ms)
{
    if (!req)
        return false;
    req->iTimeout = ms;
    req->uDeadline = POVA_DEADLINE_NEVER;
    return true;
}

bool povaRequestSetDeadline(pova_request *req, uint64_t us)
{
    if (!req)
        return false;
    req->uDeadline = us;
    req->iTimeout = -1;
    return true;
}

bool povaRequestSetToolChoice(pova_request *req, pova_tool_choice choice, const char *name)
{
    if (!req || static_cast<unsigned>(choice) > POVA_TOOL_CHOICE_NAMED)
        return false;
    if (choice == POVA_TOOL_CHOICE_NAMED) {
        if (!nonEmpty(name) || !setText(&req->sNamedTool, name))
            return false;
    } else {
        replaceText(&req->sNamedTool, nullptr);
    }
    req->eToolChoice = choice;
    return true;
}

}  // extern "C"
