/* Replaying journal records of versions 1 to 4 onto a session, and the
 * history transitions they share with the live paths: tool pairing at a
 * boundary, cutting history back (rewind and clear), a committed summary
 * and the overflow tail floor. */
#include "pairing_internal.h"
#include "replay_internal.h"
#include "session_internal.h"

#include <tuz/error.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

using namespace pova::session;

constexpr uint64_t kMax32 = UINT32_MAX;
// One below the maximum, so that the sequence after the highest accepted one still fits without
// wrapping.
constexpr uint64_t kMaxSequence = UINT64_MAX - 1;

/* The calls and results of one (turn, id), in ledger order. */
struct PairCount {
    size_t calls;
    size_t results;
    size_t resultsAfterCall; /* results that came after a call */
    uint64_t callSequence;   /* of the first call */
    uint64_t resultSequence; /* of the last result after a call */
};

/* Tool pairing around boundary b, in one pass over the ledger and one over
 * its (turn, id) keys. Each call looks forward through its turn: a result
 * counts for it only when it comes later. NULL ids count as empty, so they
 * leave the pairing broken without a key. Memory running out answers
 * "unsafe", which refuses instead of cutting a pair. */
bool pairingHolds(const pova_session *s, uint64_t b, bool unansweredBelowAllowed)
{
    // Counts calls and results separately, so it is an upper bound: a matched pair uses one key.
    size_t keys = 0;
    for (size_t i = 0; i < s->entryCount; i++)
        keys += s->entries[i].message.iToolCallCount + (s->entries[i].message.sToolCallId != nullptr);
    TurnIdTable<PairCount> table;
    if (!table.init(keys))
        return false;
    for (size_t i = 0; i < s->entryCount; i++) {
        const Entry &e = s->entries[i];
        if (e.message.eRole == POVA_ROLE_TOOL && e.message.sToolCallId && *e.message.sToolCallId) {
            PairCount &p = table.at(e.turn, e.message.sToolCallId);
            p.results++;
            // A result met before its call raises results but not resultsAfterCall, so it never
            // counts as the call's answer.
            if (p.calls) {
                p.resultsAfterCall++;
                p.resultSequence = e.sequence;
            }
        } else if (e.message.eRole == POVA_ROLE_ASSISTANT) {
            for (size_t k = 0; k < e.message.iToolCallCount; k++) {
                const char *id = e.message.pToolCalls[k].sId;
                if (!id || !*id)
                    return false;
                PairCount &p = table.at(e.turn, id);
                if (!p.calls++)
                    p.callSequence = e.sequence;
            }
        }
    }
    // With a call at 4 and its result at 5, b = 3 and b = 5 hold because both lie on one side,
    // while b = 4 splits them and fails. A result without a call fails at any b.
    return table.all([&](const PairCount &p) {
        // A result names exactly one call; with one call, the results after
        // it are one at most and on its side of b.
        if (p.results)
            return p.calls == 1 && p.resultsAfterCall <= 1 &&
                   (p.resultsAfterCall ? (p.callSequence <= b) == (p.resultSequence <= b)
                                       : unansweredBelowAllowed || p.callSequence > b);
        // Calls never answered all lie above b (the first is the lowest).
        return unansweredBelowAllowed || p.callSequence > b;
    });
}

// Closes the gaps in place, so the order of the kept paths stays the same. With a boundary of 10,
// a path noted after sequence 10 stays and one noted after 11 is freed; all drops the whole list.
void dropPathsAbove(FileList &list, uint64_t boundary, bool all)
{
    size_t kept = 0;
    for (size_t i = 0; i < list.count; i++) {
        if (all || list.afterSequences[i] > boundary) {
            free(list.paths[i]);
            continue;
        }
        list.paths[kept] = list.paths[i];
        list.afterSequences[kept++] = list.afterSequences[i];
    }
    list.count = kept;
}

/* What a record carries, read once for the failure message too. */
struct Record {
    const xvalue *value;
    uint64_t version = 0;
    uint64_t sequence = 0;
    const char *type = nullptr;
};

// Fields are filled in as they are read, so a refused frame still gives the error message what was
// found. Versions 1 and 2 use other key names for the sequence and the type. A sequence of zero is
// refused.
bool readFrame(Record &r)
{
    const xvalue *v = r.value;
    if (!textIs(member(v, "format"), "pova-session-journal") || !readCount(member(v, "version"), &r.version) ||
        r.version < 1 || r.version > POVA_SESSION_PERSISTENCE_VERSION)
        return false;
    bool modern = r.version >= 3;
    if (!readCount(member(v, modern ? "sequence" : "journal_sequence"), &r.sequence) || !r.sequence)
        return false;
    const xvalue *type = member(v, modern ? "type" : "operation");
    xstrview t;
    // The type is later compared with strcmp, which would stop at an embedded NUL and could take a
    // longer text for a known type. r.type points into the parsed record and lives no longer than
    // it.
    if (!type || tuzValueType(type) != XVALUE_STRING || !tuzValueGetString(type, &t) || memchr(t.Data, 0, t.Size))
        return false;
    r.type = t.Data;
    return true;
}

// Both bounds are inclusive, and a missing or unreadable key fails.
bool required(const xvalue *object, const char *key, uint64_t min, uint64_t max, uint64_t *out)
{
    return readCount(member(object, key), out) && *out >= min && *out <= max;
}

bool replayAddMessage(pova_session *s, const Record &r, const pova_session_restore_options *options,
                      pova_error *error)
{
    const xvalue *entry = member(r.value, "entry");
    uint64_t turn, sequence, role, flags = 0;
    // The sequence must be exactly the next one, so a lost or repeated message stops the replay.
    // The turn may be an earlier one but not one that has not begun.
    if (!entry || tuzValueType(entry) != XVALUE_OBJECT || !readCount(member(entry, "turn"), &turn) ||
        !required(entry, "sequence", 1, kMaxSequence, &sequence) || !required(entry, "role", 0, POVA_ROLE_TOOL, &role) ||
        !optionalCount(entry, "flags", kMax32, &flags) || turn > s->currentTurn || sequence != s->nextSequence)
        return false;
    pova_message m;
    if (!povaSessionDecodeMessage(entry, r.version, options, &m, error))
        return false;
    bool added = addEntry(s, turn, &m, static_cast<uint32_t>(flags), true);
    // m is released on success and on failure alike; the entry does not take it over.
    povaMessageUnit(&m);
    return added;
}

bool replayCompact(pova_session *s, const Record &r)
{
    const xvalue *v = r.value;
    uint64_t through, count, generation = 0, prompt = 0, output = 0;
    const char *summary;
    const xvalue *usage = member(v, "usage");
    // optionalText lets a missing summary pass, so the null and empty tests after it make the
    // summary mandatory. A missing generation stays 0 and is not compared below.
    if (!required(v, "through_sequence", 1, kMaxSequence, &through) || !required(v, "compaction_count", 1, UINT64_MAX, &count) ||
        !optionalCount(v, "generation", kMax32, &generation) || !optionalText(v, "summary", &summary) || !summary ||
        !*summary)
        return false;
    // Usage may be absent, leaving both counts at 0, but if present it must be an object.
    if (usage && (tuzValueType(usage) != XVALUE_OBJECT || !optionalCount(usage, "prompt_tokens", UINT64_MAX, &prompt) ||
                  !optionalCount(usage, "output_tokens", UINT64_MAX, &output)))
        return false;
    // The summary's quality was judged when it was committed (possibly by the
    // host's own evaluator); only the history's structure is checked again.
    if (s->compactionCount == UINT64_MAX || s->summaryGeneration == kMax32 || through <= s->compactedThrough ||
        through >= s->nextSequence || count != s->compactionCount + 1 ||
        (generation && generation != s->summaryGeneration + 1uLL) || !povaSessionPairSafe(s, through))
        return false;
    return applyCompaction(s, through, count, prompt, output, summary);
}

bool replayTruncate(pova_session *s, const Record &r)
{
    uint64_t from, to;
    if (!readCount(member(r.value, "from_sequence"), &from) || !readCount(member(r.value, "to_sequence"), &to) ||
        from >= to)
        return false;
    // from must equal the current floor, which ties the record to the state it was written
    // against. The new floor has to lie above the compacted part and below the next sequence.
    if (s->summaryGeneration == kMax32 || from != s->tailFloor || to >= s->nextSequence || to <= s->compactedThrough)
        return false;
    applyTailFloor(s, to);
    return true;
}

bool replayCut(pova_session *s, const Record &r, bool clear)
{
    // previous_next_sequence must match the session, which shows that the replay reached the same
    // history as the one that was cut. A clear must name 0; a rewind must name a valid boundary.
    uint64_t through, previousNext;
    if (!readCount(member(r.value, "through_sequence"), &through) ||
        !readCount(member(r.value, "previous_next_sequence"), &previousNext) || previousNext != s->nextSequence)
        return false;
    if (clear ? through != 0 : !povaSessionBoundaryValid(s, through))
        return false;
    povaSessionCutHistory(s, through, clear);
    return true;
}

bool replayLedger(pova_session *s, const Record &r)
{
    const xvalue *kind = member(r.value, "kind");
    bool modified = textIs(kind, "modified");
    const char *path;
    uint64_t after = 0;
    // A path cannot be noted after a sequence that does not exist yet, hence after < nextSequence.
    // Without the key, after is 0.
    if ((!modified && !textIs(kind, "read")) || !optionalText(r.value, "path", &path) || !path || !*path ||
        !optionalCount(r.value, "after_sequence", UINT64_MAX, &after) || after >= s->nextSequence)
        return false;
    return notePath(s, modified, path, after);
}

// Each branch checks its record against the current state before changing it. An unknown type is a
// failure, not skipped, because later records may build on it.
bool apply(pova_session *s, const Record &r, const pova_session_restore_options *options, pova_error *error)
{
    const char *t = r.type;
    if (strcmp(t, "begin_turn") == 0) {
        uint64_t turn;
        return required(r.value, "turn", 1, UINT64_MAX, &turn) && s->currentTurn < UINT64_MAX &&
               turn == s->currentTurn + 1 && povaSessionBeginTurn(s) == turn;
    }
    if (strcmp(t, "add_message") == 0)
        return replayAddMessage(s, r, options, error);
    if (strcmp(t, "compact") == 0)
        return replayCompact(s, r);
    if (strcmp(t, "truncate") == 0)
        return replayTruncate(s, r);
    if (strcmp(t, "ledger") == 0)
        return replayLedger(s, r);
    if (strcmp(t, "usage") == 0) {
        const xvalue *usage = member(r.value, "context_usage");
        return usage && tuzValueType(usage) == XVALUE_OBJECT && readUsageAnchor(s, usage);
    }
    // Only these two types get here, so the first letter tells clear from rewind.
    if (strcmp(t, "rewind") == 0 || strcmp(t, "clear") == 0)
        return replayCut(s, r, t[0] == 'c');
    return false;
}

}  // namespace

namespace pova::session {

// The copy is made before anything changes, so running out of memory leaves the session as it was.
bool applyCompaction(pova_session *s, uint64_t through, uint64_t count, uint64_t promptTokens, uint64_t outputTokens,
                     const char *summary)
{
    char *copy;
    if (!copyText(summary, &copy))
        return false;
    applyCompactionTaking(s, through, count, promptTokens, outputTokens, copy);
    return true;
}

// Takes ownership of copy and cannot fail, so a caller can do all that may fail beforehand. The
// entries stay in the ledger; only compactedThrough moves.
void applyCompactionTaking(pova_session *s, uint64_t through, uint64_t count, uint64_t promptTokens,
                           uint64_t outputTokens, char *copy)
{
    free(s->summary);
    s->summary = copy;
    s->compactionCount = count;
    s->compactedThrough = through;
    s->summaryGeneration++;
    s->summaryPromptTokens = promptTokens;
    s->summaryOutputTokens = outputTokens;
    s->streakMark = s->nextSequence;
    s->prefixEpoch++;
    s->statsDirty = true;
    povaSessionInvalidateUsage(s);
}

// Works out turn, streak mark and state from the entries alone, so it must run after entries were
// removed. An empty ledger gives 0, 0 and idle.
void rebuildPosition(pova_session *s)
{
    s->currentTurn = 0;
    s->streakMark = 0;
    s->state = POVA_SESSION_STATE_IDLE;
    for (size_t i = 0; i < s->entryCount; i++) {
        const Entry &e = s->entries[i];
        if (e.turn > s->currentTurn)
            s->currentTurn = e.turn;
        if (e.message.eRole == POVA_ROLE_USER)
            s->streakMark = e.sequence;
    }
    // Only the newest non-system entry decides the state (system entries
    // leave it alone), so one step replaces the fold from IDLE.
    for (size_t i = s->entryCount; i-- > 0;)
        if (s->entries[i].message.eRole != POVA_ROLE_SYSTEM) {
            s->state = stateAfter(s, POVA_SESSION_STATE_IDLE, s->entries[i]);
            break;
        }
}

// Raises summaryGeneration as a compaction does, so a compact record that follows a truncate must
// carry the generation after that.
void applyTailFloor(pova_session *s, uint64_t floor)
{
    s->tailFloor = floor;
    s->summaryGeneration++;
    s->prefixEpoch++;
    s->statsDirty = true;
    povaSessionInvalidateUsage(s);
}

}  // namespace pova::session

extern "C" {

// The strict form used for compaction: a call at or below the boundary that has no answer makes it
// unsafe. A null session is unsafe too.
bool povaSessionPairSafe(const pova_session *session, uint64_t boundary)
{
    return session && pairingHolds(session, boundary, false);
}

bool povaSessionBoundaryValid(const pova_session *session, uint64_t boundary)
{
    if (!session)
        return false;
    if (boundary == 0)
        return true;
    const pova_session *s = session;
    size_t at = countThrough(s, boundary);
    // Besides lying at or above the compacted part and the tail floor, the boundary must be the
    // sequence of a stored entry. Unanswered calls below it are allowed here.
    if (boundary < s->compactedThrough || boundary < s->tailFloor || !at || s->entries[at - 1].sequence != boundary)
        return false;
    return pairingHolds(s, boundary, true);
}

// The caller must have checked the boundary. journalSequence is left alone even on a clear,
// because journal records go on counting while message sequences start again.
void povaSessionCutHistory(pova_session *session, uint64_t boundary, bool clear)
{
    pova_session *s = session;
    size_t keep = clear ? 0 : countThrough(s, boundary);
    for (size_t i = keep; i < s->entryCount; i++)
        povaMessageUnit(&s->entries[i].message);
    s->entryCount = keep;
    // Both are positions in the entry array and would point past its end after the cut.
    if (s->turnMarkIndex > keep)
        s->turnMarkIndex = keep;
    if (s->pendingFloor > keep)
        s->pendingFloor = keep;
    dropPathsAbove(s->readFiles, boundary, clear);
    dropPathsAbove(s->modifiedFiles, boundary, clear);
    if (clear) {
        free(s->summary);
        s->summary = nullptr;
        s->nextSequence = 1;
        s->compactedThrough = 0;
        s->compactionCount = 0;
        s->summaryGeneration = 0;
        s->summaryPromptTokens = 0;
        s->summaryOutputTokens = 0;
        s->tailFloor = 0;
        // Must come before fillSeen is saved below: a clear forgets it, while a rewind carries it
        // over the reset of the anchor.
        s->anchor.fillSeen = false;
        s->savedState = POVA_SESSION_STATE_IDLE;
    } else {
        // The sequences that were cut are used again: after a rewind to 12 the next message is 13.
        s->nextSequence = boundary + 1;
    }
    bool fillSeen = s->anchor.fillSeen;
    s->anchor = UsageAnchor{};
    s->anchor.fillSeen = fillSeen;
    s->autoCompactStreak = 0;
    s->lastPressure = POVA_SESSION_PRESSURE_NONE;
    // Needs the shortened ledger, so it follows the cut.
    rebuildPosition(s);
    s->prefixEpoch++;
    s->statsDirty = true;
}

bool povaSessionReplayRecord(pova_session *session, const xvalue *record, const pova_session_restore_options *options,
                             pova_error *error)
{
    pova_error local;
    pova_error *err = error ? error : &local;
    povaErrorInit(err);
    pova_session *s = session;
    if (!s)
        return false;
    Record r{record};
    bool framed = record && tuzValueType(record) == XVALUE_OBJECT && readFrame(r);
    // With journalSequence at 50, record 50 is skipped as done, 51 is applied and 52 fails as a
    // gap. This lets a journal overlap its snapshot.
    if (framed && r.sequence <= s->journalSequence)
        return true; // covered by the snapshot
    // Recovery and restore have already set the flag for the whole journal, so the old value is
    // put back instead of false.
    bool wasReplaying = s->replaying;
    s->replaying = true;
    tuzClearError();
    bool ok = framed && r.sequence == s->journalSequence + 1 && apply(s, r, options, err);
    s->replaying = wasReplaying;
    if (ok) {
        // Advanced only after the record was applied, so a failed record is never counted as done.
        s->journalSequence = r.sequence;
        s->statsDirty = true;
        return true;
    }
    pova_error_code code = err->eCode;
    // These say nothing about the record itself, so their code is kept rather than turned into a
    // parse error.
    if (code == POVA_ERROR_TIMEOUT || code == POVA_ERROR_CANCELLED || code == POVA_ERROR_OUT_OF_MEMORY)
        return false;
    // Memory can also run out inside the library without err being set. The error was cleared
    // before apply, so what is found here belongs to this record.
    const xerror *cause = tuzGetError();
    if (cause && tuzErrorKind(cause) == XERR_MEMORY) {
        povaSessionSetError(err, POVA_ERROR_OUT_OF_MEMORY, "out of memory replaying session journal");
        return false;
    }
    char text[256];
    // snprintf cuts a very long type to fit the buffer. A frame that could not be read shows
    // sequence 0 or type unknown.
    snprintf(text, sizeof text,
             "invalid session journal record: sequence=%llu expected=%llu operation=%s turn=%llu next_message=%llu",
             static_cast<unsigned long long>(r.sequence), static_cast<unsigned long long>(s->journalSequence + 1),
             r.type ? r.type : "unknown", static_cast<unsigned long long>(s->currentTurn),
             static_cast<unsigned long long>(s->nextSequence));
    povaSessionSetError(err, POVA_ERROR_PARSE, text);
    return false;
}

}  // extern "C"
