/* Response assembly: blocks and tool-call slots that grow as deltas arrive,
 * the stream events that report each change, the two provider maps, and
 * the finalization that completes and validates tool calls, normalizes the
 * finish reason and joins the convenience texts. */
#include "assemble_internal.h"
#include "pova_internal.h"

#include <stdio.h>

namespace pova {

namespace {

// Capacities handed to grow as the first size for arrays that start empty; they affect allocation
// only and limit nothing.
constexpr size_t kFirstToolSlots = 4;
constexpr size_t kFirstMapEntries = 8;
constexpr size_t kFirstBlocks = 8;
// A provider index beyond this is hostile or broken: growing the arrays
// up to it would only exhaust memory.
constexpr size_t kMaxProviderIndex = 65536;

uint64_t nowMs() { return povaClockUs() / 1000; }

// Zero in firstTokenMs means no output has arrived yet, so a clock reading of 0 is stored as 1.
// Later calls leave the first value alone, which lets each delta path call this unconditionally.
void markFirstToken(Assembly &call)
{
    if (!call.firstTokenMs)
        call.firstTokenMs = nowMs() ? nowMs() : 1;
}

/* Appends to an owned growing text; returns the appended bytes (NUL-ended)
 * or NULL when memory ran out, the text unchanged then. */
char *appendText(char *&text, TextExtent &extent, const char *bytes, size_t length)
{
    // Keeps extent.length + length + 1 from wrapping: the check leaves room for the terminator as
    // well as the bytes.
    if (length >= SIZE_MAX - extent.length)
        return nullptr;
    size_t need = extent.length + length + 1;
    if (!text || need > extent.capacity) {
        // Starts at 32 bytes and doubles until the text and its NUL fit. With 30 bytes held and 10
        // arriving, need is 41 and the capacity goes from 32 to 64. When doubling would overflow,
        // the exact need is taken instead.
        size_t next = extent.capacity ? extent.capacity : 32;
        while (next < need)
            next = next > SIZE_MAX / 2 ? need : next * 2;
        char *grown = static_cast<char *>(tuzRealloc(text, next));
        if (!grown)
            return nullptr;
        // The buffer may have moved, so pointers returned by earlier appends to the same text are
        // stale from here on. Events that carry such a pointer are therefore emitted before the
        // next append.
        text = grown;
        extent.capacity = next;
    }
    char *at = text + extent.length;
    memcpy(at, bytes, length);
    extent.length += length;
    text[extent.length] = '\0';
    return at;
}

bool outOfMemory(Assembly &call, const char *message) { return fail(call, POVA_ERROR_OUT_OF_MEMORY, message); }

/* A new block of kind at the end, reported with BLOCK_META. */
bool openBlock(Assembly &call, pova_block_kind kind, size_t toolIndex)
{
    pova_response *r = call.response;
    size_t cap = call.blockCap;
    if (!grow(r->pBlocks, cap, r->iBlockCount + 1, kFirstBlocks))
        return outOfMemory(call, "failed to append response block");
    // pBlocks and blockText share the single capacity blockCap, so each is grown from its own
    // local copy of it. blockCap is updated only once both have grown; if the second fails, it
    // still gives a size that both arrays really have.
    size_t textCap = call.blockCap;
    if (!grow(call.blockText, textCap, r->iBlockCount + 1, kFirstBlocks))
        return outOfMemory(call, "failed to append response block");
    call.blockCap = cap;
    size_t index = r->iBlockCount++;
    r->pBlocks[index] = pova_block{kind, nullptr, toolIndex, nullptr};
    call.blockText[index] = TextExtent{};
    pova_event e = {};
    e.eKind = POVA_EVENT_BLOCK_META;
    e.u.tBlockMeta = pova_event_block_meta{index, kind, false};
    // The block is already counted when the callback runs, so a cancelling callback returns false
    // but leaves the block in the response.
    return povaEmitEvent(call, e);
}

// Makes slots 0 to count - 1 exist. The count is only ever raised here: a delta for index 3
// followed by one for index 1 leaves four slots. Slots skipped by the provider stay without a
// name, and completeToolCalls rejects them if nothing fills them.
bool growToolSlots(Assembly &call, size_t count)
{
    pova_response *r = call.response;
    if (count > kMaxProviderIndex)
        return fail(call, POVA_ERROR_PROTOCOL, "provider tool index exceeds addressable capacity");
    size_t textCap = call.toolTextCap;
    if (!grow(r->pToolCalls, r->iToolCallCap, count, kFirstToolSlots) ||
        !grow(call.toolText, textCap, count, kFirstToolSlots))
        return outOfMemory(call, "failed to append tool-call slot");
    call.toolTextCap = textCap;
    // Raised only after both arrays have grown, so a counted slot has its text extents too.
    if (r->iToolCallCount < count)
        r->iToolCallCount = count;
    return true;
}

/* Appends one tool-call field; *out is the appended bytes or NULL. */
bool appendToolField(char *&field, TextExtent &extent, Delta delta, const char **out)
{
    *out = nullptr;
    // An absent or empty delta is a success with *out left NULL, which is how the event shows that
    // this field did not change.
    if (!delta.text || !delta.length)
        return true;
    *out = appendText(field, extent, delta.text, delta.length);
    return *out != nullptr;
}

/* All blocks of kind joined; NULL in *out when there is none and
 * emptyWhenNone is false. */
bool joinBlocks(Assembly &call, pova_block_kind kind, bool emptyWhenNone, char **out)
{
    // Works in two passes: the first measures and counts the matching blocks, the second copies
    // them in order without a separator. Text blocks "Hel" and "lo" give a total of 5 and a 6-byte
    // allocation.
    pova_response *r = call.response;
    size_t total = 0, found = 0;
    for (size_t i = 0; i < r->iBlockCount; i++) {
        if (r->pBlocks[i].eKind != kind)
            continue;
        size_t n = r->pBlocks[i].sText ? strlen(r->pBlocks[i].sText) : 0;
        // Keeps the sum below SIZE_MAX, so total + 1 in the allocation cannot wrap to 0.
        if (n >= SIZE_MAX - total)
            return fail(call, POVA_ERROR_OUT_OF_MEMORY, "response block text exceeds addressable capacity");
        total += n;
        // A matching block without text still counts as found, so the result is then an empty
        // string and not NULL.
        found++;
    }
    *out = nullptr;
    if (!found && !emptyWhenNone)
        return true;
    char *joined = static_cast<char *>(tuzMalloc(total + 1));
    if (!joined)
        return outOfMemory(call, "failed to join response blocks");
    size_t at = 0;
    for (size_t i = 0; i < r->iBlockCount; i++) {
        if (r->pBlocks[i].eKind != kind || !r->pBlocks[i].sText)
            continue;
        size_t n = strlen(r->pBlocks[i].sText);
        memcpy(joined + at, r->pBlocks[i].sText, n);
        at += n;
    }
    joined[at] = '\0';
    *out = joined;
    return true;
}

bool referencedByBlock(const pova_response *r, size_t slot)
{
    for (size_t i = 0; i < r->iBlockCount; i++)
        if (r->pBlocks[i].eKind == POVA_BLOCK_TOOL_CALL && r->pBlocks[i].iToolIndex == slot)
            return true;
    return false;
}

/* Step 4: defaults, the name check, the hook and the arguments check.
 * A dropped call is left with every text NULL. */
bool completeToolCalls(Assembly &call)
{
    pova_response *r = call.response;
    for (size_t i = 0; i < r->iToolCallCount; i++) {
        pova_tool_call &c = r->pToolCalls[i];
        // The id is made from the slot number before compaction, so a call without one in slot 2
        // becomes "call_2" even if an earlier call is dropped later.
        if (!nonEmpty(c.sId)) {
            char id[32];
            snprintf(id, sizeof id, "call_%u", static_cast<unsigned>(i));
            char *copy = nullptr;
            if (!copyText(id, &copy))
                return outOfMemory(call, "failed to finalize model response");
            replaceText(&c.sId, copy);
        }
        if (!nonEmpty(c.sName))
            return fail(call, POVA_ERROR_PROTOCOL, "provider returned a tool call without a function name");
        if (!nonEmpty(c.sArgumentsJson)) {
            char *copy = nullptr;
            if (!copyText("{}", &copy))
                return outOfMemory(call, "failed to finalize model response");
            replaceText(&c.sArgumentsJson, copy);
        }
        // The hook runs after the defaults are filled in, so it sees an id, a name and non-empty
        // arguments. It receives the call itself and may change it, which is why the name and the
        // JSON are checked after it and not before.
        if (call.onToolCall && !call.onToolCall(call.hookContext, &c, i)) {
            toolCallUnit(&c);
            // Clearing the slot leaves a NULL name, the mark by which compactToolCalls recognizes
            // a dropped call. The slot is not removed here because block indices still refer to
            // the old numbering.
            c = pova_tool_call{};
            call.toolCallDropped = true;
            continue;
        }
        if (!c.sName || !jsonValid(c.sArgumentsJson))
            return fail(call, POVA_ERROR_PARSE, "provider returned invalid tool-call arguments JSON");
        // Calls that no block mentions yet get one at the end, so each kept call has a place in
        // the block order. This emits BLOCK_META and can therefore end in a cancellation.
        if (!referencedByBlock(r, i) && !povaResponseAddToolBlock(call, i))
            return false;
    }
    return true;
}

/* Step 5: blocks of dropped calls go, the kept calls close ranks. */
void compactToolCalls(Assembly &call)
{
    pova_response *r = call.response;
    size_t kept = 0;
    // Renumbers blocks and moves calls in one ascending pass. With slot 1 of three dropped, slot 2
    // moves to 1 and its block follows, while blocks of slot 1 get SIZE_MAX as a removal mark. A
    // new index is never above the current i, so a renumbered block cannot match again in a later
    // round.
    for (size_t i = 0; i < r->iToolCallCount; i++) {
        // Block indices refer to the slot before compaction.
        for (size_t b = 0; b < r->iBlockCount; b++)
            if (r->pBlocks[b].eKind == POVA_BLOCK_TOOL_CALL && r->pBlocks[b].iToolIndex == i)
                r->pBlocks[b].iToolIndex = r->pToolCalls[i].sName ? kept : SIZE_MAX;
        if (r->pToolCalls[i].sName) {
            r->pToolCalls[kept] = r->pToolCalls[i];
            call.toolText[kept] = call.toolText[i];
            kept++;
        }
    }
    // The vacated tail still holds copies of pointers that moved forward; clearing it leaves each
    // text with one owner.
    for (size_t i = kept; i < r->iToolCallCount; i++)
        r->pToolCalls[i] = pova_tool_call{};
    r->iToolCallCount = kept;
    size_t out = 0;
    for (size_t b = 0; b < r->iBlockCount; b++) {
        pova_block &block = r->pBlocks[b];
        if (block.eKind == POVA_BLOCK_TOOL_CALL && block.iToolIndex == SIZE_MAX) {
            tuzFree(block.sText);
            tuzFree(block.sNative);
            continue;
        }
        r->pBlocks[out] = block;
        // The extents move with their block, otherwise a later append would use another text's
        // length and capacity.
        call.blockText[out] = call.blockText[b];
        out++;
    }
    r->iBlockCount = out;
}

}  // namespace

void assemblyInit(Assembly &call) { call = Assembly{}; }

// Frees the response if it was not taken, along with the side arrays and both maps, then resets
// the whole assembly to the state assemblyInit gives.
void assemblyUnit(Assembly &call)
{
    povaResponseDestroy(call.response);
    tuzFree(call.blockText);
    tuzFree(call.toolText);
    tuzFree(call.blockMap);
    tuzFree(call.itemMap);
    call = Assembly{};
}

// Ownership of the response passes to the caller; the result is NULL if none was ever created. The
// text extents describe that response's buffers, so they go with their capacities reset to zero,
// while the two provider maps remain for assemblyUnit to free.
pova_response *assemblyTake(Assembly &call)
{
    pova_response *r = call.response;
    call.response = nullptr;
    tuzFree(call.blockText);
    call.blockText = nullptr;
    call.blockCap = 0;
    tuzFree(call.toolText);
    call.toolText = nullptr;
    call.toolTextCap = 0;
    return r;
}

bool fail(Assembly &call, pova_error_code code, const char *message)
{
    povaErrorSet(call.error, code, message);
    return false;
}

void setProviderField(char *field, size_t capacity, const char *text, size_t length)
{
    // Cuts by bytes and keeps one for the NUL: with a capacity of 8, a 10-byte text is stored as
    // its first 7 bytes. The capacity must be at least 1, since capacity - 1 would wrap at 0. NULL
    // text empties the field.
    size_t n = text ? (length < capacity - 1 ? length : capacity - 1) : 0;
    if (n)
        memmove(field, text, n);
    field[n] = '\0';
}

bool povaEmitEvent(Assembly &call, const pova_event &event)
{
    // Without a callback, events are dropped and the call goes on.
    if (!call.callbacks.OnEvent || call.callbacks.OnEvent(call.callbacks.pUserData, &event))
        return true;
    // The flag tells a cancellation by the stream callback apart from one that has another cause
    // but the same error code.
    call.cancelledByCallback = true;
    return fail(call, POVA_ERROR_CANCELLED, "stream callback cancelled the model call");
}

bool emitResponseStart(Assembly &call)
{
    pova_event e = {};
    e.eKind = POVA_EVENT_RESPONSE_START;
    e.u.tResponse = pova_event_response{call.httpStatus, nonEmpty(call.requestId) ? call.requestId : nullptr};
    return povaEmitEvent(call, e);
}

// The response is created on first need, so the recording functions can be called in whatever
// order the provider's events arrive. It is attached to the call only when complete; if the
// request id cannot be copied, the call still has no response.
bool ensureResponse(Assembly &call)
{
    if (call.response)
        return true;
    auto *r = static_cast<pova_response *>(tuzCalloc(1, sizeof(pova_response)));
    if (!r)
        return outOfMemory(call, "failed to allocate model response");
    r->uHttpStatus = call.httpStatus;
    if (nonEmpty(call.requestId) && !copyText(call.requestId, &r->sRequestId)) {
        tuzFree(r);
        return outOfMemory(call, "failed to allocate request id");
    }
    call.response = r;
    return true;
}

bool setMetadata(Assembly &call, const char *id, const char *model)
{
    if (!nonEmpty(id) && !nonEmpty(model))
        return true;
    if (!ensureResponse(call))
        return false;
    pova_response *r = call.response;
    // The first non-empty id and model win; repeats in later stream chunks are ignored.
    if (nonEmpty(id) && !r->sId && !copyText(id, &r->sId))
        return outOfMemory(call, "failed to copy provider response metadata");
    if (nonEmpty(model) && !r->sModel && !copyText(model, &r->sModel))
        return outOfMemory(call, "failed to copy provider response metadata");
    return true;
}

bool povaResponseAppendDelta(Assembly &call, pova_block_kind kind, const char *text, size_t length)
{
    if (!text || !length)
        return true;
    if (!ensureResponse(call))
        return false;
    pova_response *r = call.response;
    // Only the last block is extended, which preserves the order of arrival: text, reasoning, text
    // gives three blocks, while two text deltas in a row share one. A tool-call block in between
    // also starts a new one.
    if (!r->iBlockCount || r->pBlocks[r->iBlockCount - 1].eKind != kind) {
        if (!openBlock(call, kind, 0))
            return false;
    }
    size_t index = r->iBlockCount - 1;
    char *at = appendText(r->pBlocks[index].sText, call.blockText[index], text, length);
    if (!at)
        return outOfMemory(call, "failed to append model stream delta");
    markFirstToken(call);
    pova_event e = {};
    e.eKind = kind == POVA_BLOCK_TEXT ? POVA_EVENT_TEXT_DELTA : POVA_EVENT_REASONING_DELTA;
    // The event points into the block's own buffer and not at the caller's bytes, and the pointer
    // holds only until that text grows again.
    e.u.tText = pova_event_text{index, at, length};
    return povaEmitEvent(call, e);
}

bool appendNative(Assembly &call, pova_block_kind kind, const char *text, size_t length)
{
    if (!call.response || !text || !length)
        return true;
    pova_response *r = call.response;
    // Searches backwards, so the data goes to the newest block of this kind even when blocks of
    // other kinds follow it. If there is none, the data is dropped and the result is still true.
    for (size_t i = r->iBlockCount; i-- > 0;) {
        if (r->pBlocks[i].eKind != kind)
            continue;
        char *&native = r->pBlocks[i].sNative;
        // No extent is kept for native data, so it is rebuilt from the string. Length plus one is
        // the least the allocation can hold; appendText may reallocate more often than needed but
        // never writes past the end.
        TextExtent extent = {native ? strlen(native) : 0, native ? strlen(native) + 1 : 0};
        if (!appendText(native, extent, text, length))
            return outOfMemory(call, "failed to append block metadata");
        return true;
    }
    return true;
}

bool povaResponseAppendToolDelta(Assembly &call, size_t index, Delta id, Delta name, Delta arguments)
{
    if (!ensureResponse(call))
        return false;
    // Checked before index + 1 is formed, which would wrap to 0 for the largest index.
    if (index >= kMaxProviderIndex)
        return fail(call, POVA_ERROR_PROTOCOL, "provider tool index exceeds addressable capacity");
    if (!growToolSlots(call, index + 1))
        return false;
    pova_tool_call &c = call.response->pToolCalls[index];
    ToolSlotText &t = call.toolText[index];
    pova_event e = {};
    e.eKind = POVA_EVENT_TOOL_CALL_DELTA;
    pova_event_tool_call &d = e.u.tToolCall;
    d.iIndex = index;
    d.iBlock = call.response->iBlockCount;
    if (!appendToolField(c.sId, t.id, id, &d.sIdDelta) || !appendToolField(c.sName, t.name, name, &d.sNameDelta) ||
        !appendToolField(c.sArgumentsJson, t.arguments, arguments, &d.sArgumentsDelta))
        return outOfMemory(call, "failed to append tool-call delta");
    markFirstToken(call);
    return povaEmitEvent(call, e);
}

bool povaResponseAddToolBlock(Assembly &call, size_t index)
{
    return ensureResponse(call) && openBlock(call, POVA_BLOCK_TOOL_CALL, index);
}

size_t toolCallCount(const Assembly &call) { return call.response ? call.response->iToolCallCount : 0; }

bool recordFinish(Assembly &call, const char *raw, size_t length)
{
    if (!ensureResponse(call))
        return false;
    pova_response *r = call.response;
    char *copy = nullptr;
    if (raw && length) {
        copy = static_cast<char *>(tuzMalloc(length + 1));
        if (!copy)
            return outOfMemory(call, "failed to record provider finish reason");
        memcpy(copy, raw, length);
        copy[length] = '\0';
        // Set only for a non-empty reason. A call without one clears the stored text and derives
        // the finish from the tool calls, but leaves this flag as it was.
        call.finishRecorded = true;
    }
    replaceText(&r->sFinishReason, copy);
    r->eFinish = povaFinishFromReason(copy, r->iToolCallCount > 0);
    return true;
}

bool recordRefusal(Assembly &call, const char *text, size_t length)
{
    if (!text || !length)
        return true;
    if (!ensureResponse(call))
        return false;
    pova_response *r = call.response;
    // Streams deliver a refusal in pieces: they join like any other delta.
    TextExtent extent = {r->sRefusal ? strlen(r->sRefusal) : 0, r->sRefusal ? strlen(r->sRefusal) + 1 : 0};
    if (!appendText(r->sRefusal, extent, text, length))
        return outOfMemory(call, "failed to record provider refusal");
    // A later recordFinish may overwrite this value; povaResponseFinalize restores it from the
    // stored refusal text.
    r->eFinish = POVA_FINISH_REFUSAL;
    return true;
}

bool recordUsage(Assembly &call, const pova_usage &usage)
{
    if (!ensureResponse(call))
        return false;
    // Replaces the whole record and adds nothing up. A reader that receives only some of the
    // counts can start from currentUsage and pass the merged result.
    call.response->tUsage = usage;
    pova_event e = {};
    e.eKind = POVA_EVENT_USAGE;
    e.u.tUsage = usage;
    return povaEmitEvent(call, e);
}

pova_usage currentUsage(const Assembly &call) { return call.response ? call.response->tUsage : pova_usage{}; }

bool mapBlockIndex(Assembly &call, size_t blockIndex, size_t slot)
{
    if (slot >= SIZE_MAX - 1 || blockIndex >= kMaxProviderIndex)
        return fail(call, POVA_ERROR_PROTOCOL, "provider tool index exceeds addressable capacity");
    if (!grow(call.blockMap, call.blockMapCap, blockIndex + 1, kFirstMapEntries))
        return outOfMemory(call, "failed to grow provider block map");
    // Stored as slot + 1 so that 0 can mean unmapped: slot 0 is kept as 1. Entries skipped by a
    // sparse index must read as zero for this to work.
    call.blockMap[blockIndex] = slot + 1;
    return true;
}

// Returns the stored slot + 1, or 0 when the index is unmapped; callers subtract one to get the
// slot.
size_t lookupBlockIndex(const Assembly &call, size_t blockIndex)
{
    return blockIndex < call.blockMapCap ? call.blockMap[blockIndex] : 0;
}

bool mapItem(Assembly &call, const char *id, size_t length, size_t slot)
{
    if (length > kMaxItemIdBytes)
        return false;
    if (!grow(call.itemMap, call.itemCap, call.itemCount + 1, kFirstMapEntries))
        return outOfMemory(call, "failed to grow provider item map");
    // Duplicates are not looked for. lookupItem scans from the front, so the first entry for an id
    // stays the effective one.
    ItemMapEntry &e = call.itemMap[call.itemCount++];
    if (length)
        memcpy(e.id, id, length);
    e.id[length] = '\0';
    e.idLength = length;
    e.slot = slot;
    return true;
}

bool lookupItem(const Assembly &call, const char *id, size_t length, size_t *slot)
{
    for (size_t i = 0; i < call.itemCount; i++) {
        const ItemMapEntry &e = call.itemMap[i];
        // Lengths are compared first, so one id that begins with another does not match it, and an
        // empty id matches only an empty entry.
        if (e.idLength == length && (!length || memcmp(e.id, id, length) == 0)) {
            *slot = e.slot;
            return true;
        }
    }
    return false;
}

// The comparison is exact and case-sensitive. hasToolCalls matters only for a missing reason or
// "completed"; "stop" stays STOP even with tool calls present, and an unlisted text gives OTHER.
pova_finish povaFinishFromReason(const char *raw, bool hasToolCalls)
{
    struct Row {
        const char *text;
        pova_finish finish;
    };
    static const Row kRows[] = {
        {"stop", POVA_FINISH_STOP},
        {"end_turn", POVA_FINISH_STOP},
        {"stop_sequence", POVA_FINISH_STOP},
        {"length", POVA_FINISH_LENGTH},
        {"max_tokens", POVA_FINISH_LENGTH},
        {"max_output_tokens", POVA_FINISH_LENGTH},
        {"tool_calls", POVA_FINISH_TOOL_CALLS},
        {"function_call", POVA_FINISH_TOOL_CALLS},
        {"tool_use", POVA_FINISH_TOOL_CALLS},
        {"content_filter", POVA_FINISH_CONTENT_FILTER},
    };
    // A completed Responses answer names no reason of its own: its function
    // calls decide, as they do when no reason came at all.
    if (!raw || strcmp(raw, "completed") == 0)
        return hasToolCalls ? POVA_FINISH_TOOL_CALLS : POVA_FINISH_STOP;
    for (const Row &row : kRows)
        if (strcmp(raw, row.text) == 0)
            return row.finish;
    return POVA_FINISH_OTHER;
}

bool povaResponseFinalize(Assembly &call)
{
    if (!ensureResponse(call))
        return false;
    pova_response *r = call.response;
    r->uHttpStatus = call.httpStatus;
    // Must precede completeToolCalls: arguments cut off by the output limit would otherwise be
    // reported as invalid JSON, or pass as complete if they happened to parse.
    if (r->eFinish == POVA_FINISH_LENGTH && r->iToolCallCount)
        return fail(call, POVA_ERROR_OUTPUT_LIMIT, "model output limit interrupted tool-call generation");
    if ((!r->sRequestId && nonEmpty(call.requestId) && !copyText(call.requestId, &r->sRequestId)) ||
        (!r->sModel && nonEmpty(call.model) && !copyText(call.model, &r->sModel)))
        return outOfMemory(call, "failed to finalize model response");
    if (!completeToolCalls(call))
        return false;
    // Must precede the finish reason, which depends on the number of calls left: "completed" with
    // its only call dropped becomes STOP and not TOOL_CALLS.
    compactToolCalls(call);
    if (nonEmpty(r->sRefusal))
        r->eFinish = POVA_FINISH_REFUSAL;
    else
        r->eFinish = povaFinishFromReason(r->sFinishReason, r->iToolCallCount > 0);
    // Content becomes an empty string when there is no text block, whereas reasoning stays NULL
    // without a reasoning block. Texts already present are kept.
    if (!r->sContent && !joinBlocks(call, POVA_BLOCK_TEXT, true, &r->sContent))
        return false;
    if (!r->sReasoningContent && !joinBlocks(call, POVA_BLOCK_REASONING, false, &r->sReasoningContent))
        return false;
    pova_event e = {};
    e.eKind = POVA_EVENT_RESPONSE_DONE;
    e.u.tResponse = pova_event_response{r->uHttpStatus, r->sRequestId};
    // Emitted last, so the callback is told the response is done only after every check and join
    // has succeeded; it can still cancel and make the finalization fail.
    return povaEmitEvent(call, e);
}

}  // namespace pova
