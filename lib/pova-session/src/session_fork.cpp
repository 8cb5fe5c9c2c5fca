/* Branching and rewinding history: a fork is a new session holding a copy of
 * the history through a boundary; truncation and clear cut the session's
 * own history after journalling the cut, through the same transition that
 * replays it. */
#include "journal_internal.h"
#include "replay_internal.h"
#include "session_internal.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

using namespace pova::session;

/* Entries, summary, paths and counters through boundary (not 0). */
bool copyHistory(const pova_session *s, pova_session *child, uint64_t boundary)
{
    // Relies on entries being in ascending sequence order, since the scan stops at the first one
    // past the boundary. For sequences 1, 2, 5, 6 and boundary 5 it counts three.
    size_t count = 0;
    while (count < s->entryCount && s->entries[count].sequence <= boundary)
        count++;
    child->entries = static_cast<Entry *>(allocZeroed(count, sizeof(Entry)));
    if (!child->entries || !copyText(s->summary, &child->summary))
        return false;
    child->entryCap = count;
    for (size_t i = 0; i < count; i++) {
        const Entry &e = s->entries[i];
        Entry &copy = child->entries[i];
        if (!copyMessage(&copy.message, &e.message))
            return false;
        copy.sequence = e.sequence;
        copy.turn = e.turn;
        copy.tokens = e.tokens;
        copy.flags = e.flags;
        // Grows one entry at a time, so that after a failed copy the child's count covers just the
        // finished ones when it is destroyed.
        child->entryCount++;
    }
    // The child numbers on from the boundary, not from the source's counter. Forked at 12 from a
    // source that has reached 20, its next entry is 13, so sequences past the boundary mean
    // different entries in the two sessions.
    child->nextSequence = boundary + 1;
    child->compactedThrough = s->compactedThrough;
    child->compactionCount = s->compactionCount;
    // The first pass copies the read paths, the second the modified ones. A path noted after
    // sequence 15 is left out of a fork at 12.
    for (int modified = 0; modified < 2; modified++) {
        const FileList &list = modified ? s->modifiedFiles : s->readFiles;
        for (size_t i = 0; i < list.count; i++)
            if (list.afterSequences[i] <= boundary &&
                !notePath(child, modified != 0, list.paths[i], list.afterSequences[i]))
                return false;
    }
    // Only this flag is taken regardless of the boundary. The rest of the anchor is decided in
    // povaSessionForkAt.
    child->anchor.fillSeen = s->anchor.fillSeen;
    child->summaryGeneration = s->summaryGeneration;
    child->summaryPromptTokens = s->summaryPromptTokens;
    child->summaryOutputTokens = s->summaryOutputTokens;
    child->tailFloor = s->tailFloor;
    return true;
}

/* The rewind and clear records carry what replay checks them against. */
bool journalCut(pova_session *s, const char *type, uint64_t boundary, pova_error *error, const char *failure)
{
    // Fits the worst case: 46 characters of fixed text, two numbers of up to 20 digits and the
    // terminator make 87 bytes.
    char fields[96];
    snprintf(fields, sizeof fields, ",\"through_sequence\":%llu,\"previous_next_sequence\":%llu",
             static_cast<unsigned long long>(boundary), static_cast<unsigned long long>(s->nextSequence));
    // Callers cut the history only after this succeeds, so a failed append leaves the session as
    // it was.
    if (povaSessionJournalAppend(s, type, fields))
        return true;
    journalReport(s, error, failure);
    return false;
}

/* The guard every entry point starts with: no running hook, a stable
 * writer state and no open compaction. */
bool stableWriter(const pova_session *s, const char *hookText, const char *stateText, pova_error *error)
{
    // Tested first so that re-entry from a hook gets its own error code. A null session falls
    // through to the state check.
    if (s && s->inHook) {
        povaSessionSetError(error, POVA_ERROR_HOOK, hookText);
        return false;
    }
    if (!s || !povaSessionIsStable(s->state) || s->compaction) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, stateText);
        return false;
    }
    return true;
}

// An empty entry list is not enough: a begun turn, a summary or noted paths are also state that a
// clear must journal and remove.
bool pristine(const pova_session *s)
{
    return s->entryCount == 0 && s->currentTurn == 0 && s->state == POVA_SESSION_STATE_IDLE && !s->summary &&
           s->readFiles.count == 0 && s->modifiedFiles.count == 0;
}

}  // namespace

extern "C" {

pova_session *povaSessionForkAt(pova_session *session, uint64_t uThroughSequence, pova_error *error)
{
    povaErrorInit(error);
    pova_session *s = session;
    if (!stableWriter(s, "session hook re-entered fork", "a session can be forked only from a stable writer state",
                      error))
        return nullptr;
    uint64_t boundary = uThroughSequence;
    if (!povaSessionBoundaryValid(s, boundary)) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT,
                            "fork boundary is missing, compacted, truncated, or splits a tool pair");
        return nullptr;
    }
    pova_session *child = povaSessionCreate(&s->config, error);
    if (!child)
        return nullptr;
    child->replaying = true;
    // Boundary 0 skips the copy and gives a child with empty history.
    if (boundary && !copyHistory(s, child, boundary)) {
        povaSessionDestroy(child);
        povaSessionSetError(error, POVA_ERROR_OUT_OF_MEMORY, "failed to fork session");
        return nullptr;
    }
    // These bindings are not history, so the child gets them at any boundary, 0 included, and can
    // call the model through the same client.
    child->hooks = s->hooks;
    child->compactionOps = s->compactionOps;
    child->client = s->client;
    child->testCall = s->testCall;
    child->testCallUserData = s->testCallUserData;
    child->profileFingerprint = s->profileFingerprint;
    // The anchor describes history up to its own sequence. With an anchor at 10, a fork at 12
    // keeps it, while a fork at 8 would lack entries it refers to and goes without.
    if (s->anchor.valid && boundary >= s->anchor.throughSequence) {
        // The struct assignment overwrites the flag, so it is saved and merged. Once set on either
        // side, it stays set.
        bool fillSeen = child->anchor.fillSeen;
        child->anchor = s->anchor;
        child->anchor.fillSeen = fillSeen || s->anchor.fillSeen;
    }
    // Has to follow the copying of the entries and the anchor, which must be final by then.
    rebuildPosition(child);
    child->replaying = false;
    child->statsDirty = true;
    // Raised on the child and not on the source, once the child is complete and no longer marked
    // as replaying.
    povaSessionEmitEvent(child, POVA_SESSION_EVENT_SESSION_FORKED, 0, boundary, nullptr);
    return child;
}

pova_session *povaSessionFork(pova_session *session, pova_error *error)
{
    // The last sequence as boundary makes the fork cover the whole current history.
    return povaSessionForkAt(session, povaSessionLastSequence(session), error);
}

bool povaSessionTruncateAfter(pova_session *session, uint64_t uThroughSequence, pova_error *error)
{
    povaErrorInit(error);
    pova_session *s = session;
    if (!stableWriter(s, "session hook re-entered truncate", "truncate requires a stable writer state", error))
        return false;
    uint64_t boundary = uThroughSequence;
    // Cutting everything is a clear, with its own journal record and event.
    if (boundary == 0)
        return povaSessionClear(s, error);
    uint64_t last = povaSessionLastSequence(s);
    // Nothing lies past the boundary, so this succeeds without a journal record or an event.
    if (boundary == last)
        return true;
    if (!povaSessionBoundaryValid(s, boundary)) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT,
                            "truncate boundary is missing, compacted, truncated, or splits a tool pair");
        return false;
    }
    // Journalling comes before the cut: in the opposite order a failed append would leave memory
    // shorter than what replay restores.
    if (!journalCut(s, "rewind", boundary, error, "failed to journal session truncate"))
        return false;
    povaSessionCutHistory(s, boundary, false);
    // The event names the removed range. With boundary 12 and last sequence 20 it reports 13 to
    // 20.
    povaSessionEmitEvent(s, POVA_SESSION_EVENT_SESSION_TRUNCATED, boundary + 1, last, nullptr);
    return true;
}

bool povaSessionClear(pova_session *session, pova_error *error)
{
    povaErrorInit(error);
    pova_session *s = session;
    if (!stableWriter(s, "session hook re-entered clear", "clear requires a stable writer state", error))
        return false;
    // Clearing an untouched session succeeds without a journal record or an event, so repeated
    // clears do not grow the journal.
    if (pristine(s))
        return true;
    // Read before the cut, because the event below reports the old range from 1 to here.
    uint64_t last = povaSessionLastSequence(s);
    if (!journalCut(s, "clear", 0, error, "failed to journal session clear"))
        return false;
    povaSessionCutHistory(s, 0, true);
    povaSessionEmitEvent(s, POVA_SESSION_EVENT_SESSION_CLEARED, 1, last, nullptr);
    return true;
}

}  // extern "C"
