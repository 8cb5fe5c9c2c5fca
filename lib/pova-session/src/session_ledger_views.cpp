/* What hosts see of the ledger and how they hook into it: state names and
 * the state guard, the hook guard, lifecycle events, the borrowed readers
 * and the file ledger of paths the conversation read or modified. */
#include "journal_internal.h"
#include "session_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

using namespace pova::session;

/* MODEL_IN_FLIGHT, the compaction states, RECOVERY_REQUIRED and CORRUPT
 * refuse the hooks setter and the file notes alike. */
bool busy(pova_session_state state) { return !povaSessionIsStable(state); }

// Paths are compared byte for byte, so "a/b" and "./a/b" count as two different files.
bool listHas(const FileList &list, const char *path)
{
    for (size_t i = 0; i < list.count; i++)
        if (strcmp(list.paths[i], path) == 0)
            return true;
    return false;
}

// Adds the path in memory first, then writes the journal record, and takes the addition back if
// that write fails without leaving the session in recovery. A path already on the list returns
// true with no second record and keeps its first position. The read and modified lists are
// searched separately, so one path can sit in both.
bool noteFile(pova_session *s, bool modified, const char *path)
{
    // The explicit null test is needed because utf8Text accepts null as valid.
    if (!writable(s) || !path || !*path || !utf8Text(path) || busy(s->state))
        return false;
    FileList &list = modified ? s->modifiedFiles : s->readFiles;
    if (listHas(list, path))
        return true;
    char *copy;
    // The list grows before the path is copied, so a failure at either step leaves nothing to
    // free: spare capacity does no harm while count has not moved.
    if (!fileListGrown(list) || !copyText(path, &copy))
        return false;
    // Ties the path to the newest entry at this moment; 0 means it was noted before any entry
    // existed.
    uint64_t after = povaSessionLastSequence(s);
    list.paths[list.count] = copy;
    list.afterSequences[list.count] = after;
    list.count++;
    s->prefixEpoch++;
    if (journalLedger(s, modified, copy, after)) {
        s->statsDirty = true;
        return true;
    }
    // The file may already hold the record: the path then stays noted.
    if (s->state != POVA_SESSION_STATE_RECOVERY_REQUIRED) {
        // Takes back exactly what was done before the journal call: the slot, the copy and the
        // epoch step. The array may stay larger.
        list.count--;
        free(copy);
        s->prefixEpoch--;
    }
    return false;
}

}  // namespace

namespace pova::session {

// Makes room for one more element in two parallel arrays, going from 0 to 8 slots and then
// doubling. cap counts only slots present in both arrays, which is why it is raised last.
bool fileListGrown(FileList &list)
{
    if (list.count < list.cap)
        return true;
    if (list.cap > SIZE_MAX / 2 / sizeof(char *))
        return false;
    size_t cap = list.cap ? list.cap * 2 : 8;
    auto *paths = static_cast<char **>(resize(list.paths, cap, sizeof(char *)));
    if (!paths)
        return false;
    // Stored at once, because resize may have moved the block and released the old one. If the
    // second array then fails, paths is merely longer than cap says and the next attempt resizes
    // it again.
    list.paths = paths;
    auto *after = static_cast<uint64_t *>(resize(list.afterSequences, cap, sizeof(uint64_t)));
    if (!after)
        return false;
    list.afterSequences = after;
    list.cap = cap;
    return true;
}

// Counts the entries with a sequence of at most boundary by binary search, so entries must be in
// ascending sequence order. With sequences 1, 2, 4, 7 and boundary 4, mid 2 moves lo to 3, then
// mid 3 moves hi to 3, and the result is 3.
size_t countThrough(const pova_session *s, uint64_t boundary)
{
    size_t lo = 0, hi = s->entryCount;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (s->entries[mid].sequence <= boundary)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

}  // namespace pova::session

extern "C" {

const char *povaSessionStateName(pova_session_state state)
{
    // Indexed by the numeric state, so the order here has to match the enum.
    static const char *const names[] = {
        "idle",          "user_appended",       "model_in_flight",      "tools_pending",
        "tools_partial", "turn_complete",       "compaction_prepared",  "compaction_in_flight",
        "compaction_committing", "recovery_required", "corrupt",
    };
    // The cast turns a negative value into a large one, so a single bound check covers both ends.
    unsigned i = static_cast<unsigned>(state);
    return i < sizeof names / sizeof *names ? names[i] : "unknown";
}

bool povaSessionIsStable(pova_session_state state)
{
    return state == POVA_SESSION_STATE_IDLE || state == POVA_SESSION_STATE_USER_APPENDED ||
           state == POVA_SESSION_STATE_TOOLS_PENDING || state == POVA_SESSION_STATE_TOOLS_PARTIAL ||
           state == POVA_SESSION_STATE_TURN_COMPLETE;
}

// A null session reads as CORRUPT, which povaSessionIsStable refuses.
pova_session_state povaSessionGetState(const pova_session *session)
{
    return session ? session->state : POVA_SESSION_STATE_CORRUPT;
}

bool povaSessionRequireState(const pova_session *session, pova_session_state required, const char *label,
                             pova_error *error)
{
    pova_session_state current = povaSessionGetState(session);
    // The session test matters when CORRUPT is the required state: a null session reports that
    // state too and would otherwise pass.
    if (session && current == required)
        return true;
    char text[192];
    snprintf(text, sizeof text, "%s requires state %s (current: %s)", label ? label : "",
             povaSessionStateName(required), povaSessionStateName(current));
    povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, text);
    return false;
}

// The guard is a flag and not a counter, so a nested entry fails. Each success must be paired with
// povaSessionLeaveHook, or later entries are refused.
bool povaSessionEnterHook(pova_session *session, const char *stage, pova_error *error)
{
    if (!session) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, "session is required");
        return false;
    }
    if (session->inHook) {
        char text[96];
        snprintf(text, sizeof text, "session hook re-entered a mutating API at stage '%s'", stage ? stage : "?");
        povaSessionSetError(error, POVA_ERROR_HOOK, text);
        return false;
    }
    session->inHook = true;
    return true;
}

void povaSessionLeaveHook(pova_session *session)
{
    if (session)
        session->inHook = false;
}

// Delivers one event synchronously. The event and its stats live on this stack frame, so a host
// that wants them after the callback has to copy them.
void povaSessionEmitEvent(pova_session *session, pova_session_event_type type, uint64_t from, uint64_t to,
                          const char *text)
{
    if (!session || !session->hooks || !session->hooks->pOnEvent)
        return;
    const pova_session_hooks *hooks = session->hooks;
    pova_session_stats stats;
    bool haveStats = povaSessionGetStats(session, &stats);
    // An event raised while a hook is already running is dropped without an error.
    if (!povaSessionEnterHook(session, "event", nullptr))
        return;
    pova_session_event event = {type, session->currentTurn, from, to, haveStats ? &stats : nullptr, text};
    hooks->pOnEvent(session, &event, hooks->pUserData);
    povaSessionLeaveHook(session);
}

// Keeps the pointer and not a copy, so the struct must outlive its use by the session. Null
// removes the hooks. Setting the same pointer again leaves the epoch alone.
bool povaSessionSetHooks(pova_session *session, const pova_session_hooks *hooks)
{
    if (!writable(session) || busy(session->state))
        return false;
    if (hooks != session->hooks)
        session->prefixEpoch++;
    session->hooks = hooks;
    return true;
}

uint64_t povaSessionCurrentTurn(const pova_session *session) { return session ? session->currentTurn : 0; }

// Returns 0 for an empty ledger, which no entry of a new session can carry because numbering
// starts at 1.
uint64_t povaSessionLastSequence(const pova_session *session)
{
    return session && session->entryCount ? session->entries[session->entryCount - 1].sequence : 0;
}

size_t povaSessionEntryCount(const pova_session *session) { return session ? session->entryCount : 0; }

bool povaSessionEntryAt(const pova_session *session, size_t index, pova_session_entry_view *view)
{
    // The caller sets iSize beforehand. A mismatch leaves the view untouched, while the later
    // refusals leave it zeroed apart from iSize.
    if (!view || view->iSize != sizeof(pova_session_entry_view))
        return false;
    memset(view, 0, sizeof *view);
    view->iSize = sizeof *view;
    if (!session || session->inHook || !povaSessionIsStable(session->state) || index >= session->entryCount)
        return false;
    const Entry &e = session->entries[index];
    view->uSequence = e.sequence;
    view->uTurn = e.turn;
    view->uFlags = e.flags;
    // Borrowed from the session's entry array, so it is good only while that array stays
    // unchanged.
    view->pMessage = &e.message;
    return true;
}

// Finds the newest active entry that is not a system message. Success does not mean one exists:
// check bHasMessage.
bool povaSessionGetTail(const pova_session *session, pova_session_tail *tail)
{
    if (!session || !tail)
        return false;
    memset(tail, 0, sizeof *tail);
    for (size_t i = session->entryCount; i-- > 0;) {
        const Entry &e = session->entries[i];
        if (e.message.eRole != POVA_ROLE_SYSTEM && entryActive(session, e)) {
            tail->uTurn = e.turn;
            tail->eRole = e.message.eRole;
            tail->bHasMessage = true;
            break;
        }
    }
    return true;
}

size_t povaSessionPendingToolCallCount(const pova_session *session) { return session ? pendingCount(session) : 0; }

bool povaSessionPendingToolCallAt(const pova_session *session, size_t index, pova_pending_tool_call *call)
{
    if (!call)
        return false;
    memset(call, 0, sizeof *call);
    if (!session || index == SIZE_MAX)
        return false;
    pova_pending_tool_call found{};
    // Both tests must hold: the walk stopped at the wanted index, and it filled in an id, which
    // starts out null.
    if (forEachPending(session, index, &found) != index || !found.sId)
        return false;
    *call = found;
    return true;
}

bool povaSessionNoteFileRead(pova_session *session, const char *path) { return noteFile(session, false, path); }

bool povaSessionNoteFileModified(pova_session *session, const char *path) { return noteFile(session, true, path); }

// Lends the session's own arrays. A later note can move them when the list grows, so fetch the
// ledger again after each note.
bool povaSessionGetFileLedger(const pova_session *session, pova_file_ledger *ledger)
{
    if (!session || !ledger)
        return false;
    ledger->psReadFiles = session->readFiles.paths;
    ledger->iReadFileCount = session->readFiles.count;
    ledger->psModifiedFiles = session->modifiedFiles.paths;
    ledger->iModifiedFileCount = session->modifiedFiles.count;
    return true;
}

}  // extern "C"
