/* Rendering: the ledger becomes the message list of the next model call.
 * Pinned identity first, then the summary of compacted history, the marker
 * of an overflow cut and the active history with old tool output pruned.
 * A view render borrows the stored messages and stamps the request so the
 * client can reuse the serialized bytes of an unchanged head. */
#include "journal_internal.h"
#include "pairing_internal.h"
#include "render_internal.h"
#include "session_internal.h"

#include <stdlib.h>
#include <string.h>

namespace {

using namespace pova::session;

const char kPruneMarker[] = "\n\n[... older tool output pruned from active context; full output remains in the "
                            "persisted session ledger ...]\n\n";
const char kBridgeHead[] =
    "Compacted session state. Treat this as authoritative continuity for history through sequence ";
const char kTruncationMarker[] = "[Earlier turns of the retained tail were truncated by overflow recovery.]";
const char kRenderFailed[] = "failed to render session request";
const char kHookReentered[] = "render hook re-entered a mutating API";

// True for UTF-8 bytes of the form 10xxxxxx, which never start a character. In the pair C3 A9, A9
// & C0 is 80, so a cut may not fall before the A9.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

/* What the hook made of each entry, for the pairing check. */
enum Mark : unsigned char { kUnseen = 0, kSkipped, kKept };

// State shared by the steps of one render. It owns only marks, which render allocates and frees;
// the session, request, hooks and error belong to others.
struct Render {
    pova_session *s;
    pova_request *request;
    bool view;
    bool prune;
    const pova_session_hooks *hooks;
    Mark *marks; /* per entry, only with pRenderMessage */
    pova_error *error;

    bool hooked() const { return hooks && hooks->pRenderMessage; }
    bool fail(pova_error_code code, const char *text)
    {
        povaSessionSetError(error, code, text);
        return false;
    }
};

/* The same entries the statistics count as pruned. */
bool prunable(const pova_session *s, const Entry &e)
{
    if (e.message.eRole != POVA_ROLE_TOOL || !e.message.sContent)
        return false;
    // The sum saturates, so a huge uRecentTurnsToKeep keeps everything instead of wrapping to a
    // small turn. With 2 turns to keep, output of turn 5 stays whole in turn 7 (7 < 7 fails) and
    // is prunable from turn 8.
    uint64_t turn = e.turn > UINT64_MAX - s->config.uRecentTurnsToKeep ? UINT64_MAX
                                                                       : e.turn + s->config.uRecentTurnsToKeep;
    return strlen(e.message.sContent) > s->config.uToolPruneBytes && turn < s->currentTurn;
}

/* A deep copy of the entry's message, its content cut when prune. */
bool workCopy(const pova_session *s, const Entry &e, bool prune, pova_message *out)
{
    if (!copyMessage(out, &e.message))
        return false;
    if (!prune)
        return true;
    char *cut = povaSessionPruneText(e.message.sContent, s->config.uToolPruneBytes);
    bool ok = cut && povaMessageSetContent(out, cut);
    free(cut);
    if (!ok)
        povaMessageUnit(out);
    return ok;
}

/* Appends a message the render built; the request takes its own copy. */
bool appendOwned(pova_request *request, pova_message *message)
{
    bool ok = povaRequestAddMessage(request, message);
    povaMessageUnit(message);
    return ok;
}

bool appendEntry(Render &r, size_t index)
{
    const Entry &e = r.s->entries[index];
    bool prune = r.prune && prunable(r.s, e);
    // The cheap path: without a message hook or pruning the stored message goes in as it is,
    // borrowed for a view and copied otherwise. Anything that may alter the text goes through a
    // work copy below, so the ledger itself is never changed by rendering.
    if (!r.hooked() && !prune) {
        bool ok = r.view ? povaRequestAddMessageView(r.request, &e.message)
                         : povaRequestAddMessage(r.request, &e.message);
        return ok || r.fail(POVA_ERROR_OUT_OF_MEMORY, kRenderFailed);
    }
    pova_message work;
    if (!workCopy(r.s, e, prune, &work))
        return r.fail(POVA_ERROR_OUT_OF_MEMORY, kRenderFailed);
    if (r.hooked()) {
        // The hook runs between enter and leave, and a refused enter fails the whole render. The
        // work copy has to be released on that path and on a skip, since neither reaches
        // appendOwned.
        if (!povaSessionEnterHook(r.s, "render.message", nullptr)) {
            povaMessageUnit(&work);
            return r.fail(POVA_ERROR_HOOK, kHookReentered);
        }
        pova_render_action action =
            r.hooks->pRenderMessage(r.s, e.sequence, e.turn, e.flags, &work, r.hooks->pUserData);
        povaSessionLeaveHook(r.s);
        // The mark is kept for pairingIntact, which can judge a skip only after both halves of a
        // call have been seen.
        r.marks[index] = action == POVA_RENDER_SKIP ? kSkipped : kKept;
        if (action == POVA_RENDER_SKIP) {
            povaMessageUnit(&work);
            return true;
        }
    }
    return appendOwned(r.request, &work) || r.fail(POVA_ERROR_OUT_OF_MEMORY, kRenderFailed);
}

/* One pass over the rendered entries, pinned ones or the others. */
bool entryPass(Render &r, bool pinned)
{
    // Called once for pinned entries and once for the rest. An entry matches just one of the two
    // passes, so none is added twice, and ledger order holds within each pass.
    size_t system = newestPinnedSystemIndex(r.s);
    for (size_t i = 0; i < r.s->entryCount; i++) {
        bool isPinned = (r.s->entries[i].flags & POVA_SESSION_ENTRY_PINNED) != 0;
        if (isPinned == pinned && entryRendered(r.s, i, system) && !appendEntry(r, i))
            return false;
    }
    return true;
}

// Writes the paths one to a line between an opening and a closing tag, such as <read-files> and
// </read-files>. An empty list writes nothing, not even the tags.
void fileBlock(JournalText &text, const FileList &list, const char *name)
{
    if (!list.count)
        return;
    text.raw("<");
    text.raw(name);
    text.raw(">\n");
    for (size_t i = 0; i < list.count; i++) {
        text.raw(list.paths[i]);
        text.raw("\n");
    }
    text.raw("</");
    text.raw(name);
    text.raw(">\n");
}

bool summaryBridge(Render &r)
{
    pova_session *s = r.s;
    if (!s->summary || !*s->summary)
        return true;
    const char *failed = "failed to render the compaction summary";
    JournalText text;
    text.raw(kBridgeHead);
    text.number(s->compactedThrough);
    text.raw(":\n\n");
    text.raw(s->summary);
    fileLedgerBlock(text, s);
    pova_message work;
    povaMessageInit(&work, POVA_ROLE_USER);
    // Failed is looked at once here instead of after each append to text.
    if (text.Failed || !povaMessageSetContent(&work, text.Data)) {
        povaMessageUnit(&work);
        return r.fail(POVA_ERROR_OUT_OF_MEMORY, failed);
    }
    if (r.hooks && r.hooks->pRenderSummary) {
        // Another hook running leaves the summary out rather than failing.
        pova_session_summary record;
        povaSessionGetSummary(s, &record);
        bool keep = povaSessionEnterHook(s, "render.summary", nullptr);
        if (keep) {
            keep = r.hooks->pRenderSummary(s, &record, &work, r.hooks->pUserData);
            povaSessionLeaveHook(s);
        }
        // A hook that returns false also ends up here: the summary is left out and the render goes
        // on.
        if (!keep) {
            povaMessageUnit(&work);
            return true;
        }
    }
    return appendOwned(r.request, &work) || r.fail(POVA_ERROR_OUT_OF_MEMORY, failed);
}

bool truncationMarker(Render &r)
{
    // The marker is due only while the floor lies beyond the compacted part. With a floor of 30
    // and history compacted through 20 it appears; once compaction reaches 30 or more, the summary
    // covers the cut and it goes.
    if (r.s->tailFloor <= r.s->compactedThrough)
        return true;
    return povaRequestAddTextMessage(r.request, POVA_ROLE_SYSTEM, kTruncationMarker) ||
           r.fail(POVA_ERROR_OUT_OF_MEMORY, "failed to render the truncation marker");
}

/* What the hook made of the calls and results of one (turn, id). */
struct Halves {
    bool call, callKept, result, resultKept;
};

bool pairingIntact(Render &r)
{
    const pova_session *s = r.s;
    // An upper bound on the table's keys: a call and its result share one key but are counted as
    // two. Entries the hook never saw were not rendered and are left out here and below.
    size_t keys = 0;
    for (size_t i = 0; i < s->entryCount; i++)
        if (r.marks[i] != kUnseen)
            keys += s->entries[i].message.iToolCallCount + (s->entries[i].message.sToolCallId != nullptr);
    TurnIdTable<Halves> table;
    if (!table.init(keys))
        return r.fail(POVA_ERROR_OUT_OF_MEMORY, kRenderFailed);
    for (size_t i = 0; i < s->entryCount; i++) {
        const Entry &e = s->entries[i];
        if (r.marks[i] == kUnseen)
            continue;
        bool kept = r.marks[i] == kKept;
        for (size_t k = 0; e.message.eRole == POVA_ROLE_ASSISTANT && k < e.message.iToolCallCount; k++) {
            Halves &h = table.at(e.turn, e.message.pToolCalls[k].sId);
            h.call = true;
            h.callKept = kept;
        }
        if (e.message.eRole == POVA_ROLE_TOOL && e.message.sToolCallId && *e.message.sToolCallId) {
            Halves &h = table.at(e.turn, e.message.sToolCallId);
            h.result = true;
            h.resultKept = kept;
        }
    }
    // A kept half whose existing partner was skipped breaks the pairing.
    return table.all([](const Halves &h) { return !h.call || !h.result || h.callKept == h.resultKept; }) ||
           r.fail(POVA_ERROR_PROTOCOL, "render hook skipped an entry and broke tool-call pairing");
}

bool renderComplete(Render &r)
{
    if (!r.hooks || !r.hooks->pRenderComplete)
        return true;
    // Runs last, on the finished request, and is the only step that sees it whole. Returning false
    // fails the render.
    if (!povaSessionEnterHook(r.s, "render.complete", nullptr))
        return r.fail(POVA_ERROR_HOOK, kHookReentered);
    bool ok = r.hooks->pRenderComplete(r.s, r.request, r.hooks->pUserData);
    povaSessionLeaveHook(r.s);
    return ok || r.fail(POVA_ERROR_HOOK, "render completion hook failed");
}

bool render(pova_session *s, pova_request *request, bool view, pova_error *error)
{
    povaErrorInit(error);
    pova_session_stats st;
    if (!request || !povaSessionGetStats(s, &st)) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, "session and initialized request are required");
        return false;
    }
    if (st.ePressure == POVA_SESSION_PRESSURE_OVERFLOW) {
        povaSessionSetError(error, POVA_ERROR_PROTOCOL,
                            "active context exceeds the model input budget and must be compacted");
        return false;
    }
    // Zero means the caller set no limit. With 4096 tokens available, both 0 and 8000 become 4096
    // while 1000 stays. If the result is still zero, nothing is left for an answer and the render
    // is refused.
    if (request->uMaxOutputTokens == 0 || request->uMaxOutputTokens > st.uNextMaxOutputTokens)
        request->uMaxOutputTokens = st.uNextMaxOutputTokens;
    if (request->uMaxOutputTokens == 0) {
        povaSessionSetError(error, POVA_ERROR_PROTOCOL, "active context leaves no room for model output");
        return false;
    }
    // Pruning is switched on for the whole render once the raw token count reaches the threshold;
    // prunable then decides entry by entry.
    Render r{s, request, view, st.uRawActiveTokens >= st.uPruneThresholdTokens, s->hooks, nullptr, error};
    if (r.hooked()) {
        // Zeroed memory means kUnseen for each entry, so those the passes leave out need no mark.
        r.marks = static_cast<Mark *>(allocZeroed(s->entryCount, sizeof(Mark)));
        if (!r.marks)
            return r.fail(POVA_ERROR_OUT_OF_MEMORY, kRenderFailed);
    }
    bool ok = entryPass(r, true) && summaryBridge(r) && truncationMarker(r) && entryPass(r, false);
    // Taken before the completion hook, which may change the request. Copies, hooks and pruning
    // give 0, because the messages are then not plain views of the stored ones.
    size_t stable = view && !r.hooked() && !r.prune ? request->iMessageCount : 0;
    ok = ok && (!r.hooked() || pairingIntact(r)) && renderComplete(r);
    free(r.marks);
    if (ok && stable) {
        request->pStablePrefixOwner = s;
        // prefixEpoch moves on compaction, a new tail floor and a history cut, so the stamp of one
        // session changes with them. With runtimeId 3 and epoch 5 it is 6 ^ 5 = 3; at epoch 6 it
        // becomes 0.
        request->uStablePrefixStamp = (s->runtimeId * 2) ^ s->prefixEpoch;
        request->iStableMessages = stable;
    }
    return ok;
}

}  // namespace

void pova::session::fileLedgerBlock(JournalText &text, const pova_session *s)
{
    fileBlock(text, s->readFiles, "read-files");
    fileBlock(text, s->modifiedFiles, "modified-files");
}

extern "C" {

// Returns a new string the caller must free, or null when memory runs out. Text within the limit
// is copied unchanged, and null counts as empty.
char *povaSessionPruneText(const char *content, uint32_t pruneBytes)
{
    if (!content)
        content = "";
    size_t length = strlen(content);
    char *out;
    if (length <= pruneBytes) {
        return copyText(content, &out) ? out : nullptr;
    }
    // Three quarters of the budget go to the start and the rest to the end: 1000 bytes give 750
    // and 250. The head then shrinks and the tail grows to a character boundary, so the tail can
    // exceed its share by a few bytes, and the marker comes on top of the budget.
    size_t head = static_cast<size_t>(pruneBytes) * 3 / 4;
    size_t tail = pruneBytes - head;
    while (head > 0 && continuation(content[head]))
        head--;
    while (tail < length && continuation(content[length - tail]))
        tail++;
    size_t marker = sizeof kPruneMarker - 1;
    out = static_cast<char *>(allocBlock(head + marker + tail + 1));
    if (!out)
        return nullptr;
    memcpy(out, content, head);
    memcpy(out + head, kPruneMarker, marker);
    // The extra byte is the terminator of content.
    memcpy(out + head + marker, content + length - tail, tail + 1);
    return out;
}

bool povaSessionBuildRequest(pova_session *session, pova_request *request, pova_error *error)
{
    return render(session, request, false, error);
}

bool povaSessionBuildRequestView(pova_session *session, pova_request *request, pova_error *error)
{
    return render(session, request, true, error);
}

}  // extern "C"
