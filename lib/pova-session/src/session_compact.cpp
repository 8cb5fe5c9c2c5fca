/* Compaction transactions: prepare picks a pair-safe range and builds the
 * summarizer prompt, commit journals the summary and then applies it
 * through the same transition replay uses, abort and destroy put the
 * session back in the state it had at prepare. Host strategy steps run
 * under the hook guard. */
#include "compact_internal.h"
#include "journal_internal.h"
#include "replay_internal.h"
#include "session_internal.h"

#include <stdlib.h>
#include <string.h>

namespace pova::session {

namespace {

const char kReentered[] = "compaction cannot re-enter a session hook";
const char kNoPrefix[] = "no completed prefix is safe to compact yet";
// Goes between the two serialized ranges in buildPrompt, with kSplitTail after the second, so the
// summarizer can tell completed history from the cut-off start of a turn whose rest stays in the
// session.
const char kSplitFrame[] =
    "\n**Turn Context (split turn):**\nThis is the PREFIX of a turn that was too large to keep. The SUFFIX "
    "(recent work) is retained.\n\n## Original Request\nWhen part of this prefix, the request appears once in "
    "Early Progress below.\n\n## Early Progress\n";
const char kSplitTail[] = "\n\n## Context for Suffix\nThe suffix of this turn is retained verbatim in the recent "
                          "window; continue from it.\n";

// Besides being the default, this address is a marker: povaSessionMaybeCompact compares the
// table's entry with it and skips the hook call on a match, having already made the same pressure
// test itself.
pova_compact_decision shouldCompactBuiltin(pova_session *, const pova_session_stats *stats, void *)
{
    return stats->ePressure >= POVA_SESSION_PRESSURE_COMPACT ? POVA_COMPACT_YES : POVA_COMPACT_NO;
}

// The two null entries have meaning: without pSummarize, automatic compaction makes the summary
// call through the session's driver, and without pOnCommitted a commit simply ends after its
// event.
const pova_compaction_ops kBuiltin = {
    .pShouldCompact = shouldCompactBuiltin,
    .pPlan = povaCompactionPlanDefault,
    .pSerialize = povaSessionSerializeRange,
    .pBuildPrompt = buildPromptBuiltin,
    .pSummarize = nullptr,
    .pEvaluate = povaSessionEvaluateBuiltin,
    .pOnCommitted = nullptr,
    .pUserData = nullptr,
    .uReserved = {},
};

// The template lets a function returning any pointer type report an error and return null in one
// statement; failed below does the same for bool.
template <class T> T *fail(pova_error *error, pova_error_code code, const char *text)
{
    povaSessionSetError(error, code, text);
    return nullptr;
}

bool failed(pova_error *error, pova_error_code code, const char *text)
{
    povaSessionSetError(error, code, text);
    return false;
}

/* Runs a strategy step: a built-in one directly, a host one under the
 * hook guard at stage. */
template <class Step> bool runStep(pova_session *s, bool builtin, const char *stage, pova_error *error, Step &&step)
{
    if (builtin)
        return step();
    if (!povaSessionEnterHook(s, stage, error))
        return false;
    // The guard is released whatever the step returned; leaving it entered after a failed host
    // step would make later calls stop at their inHook checks.
    bool ok = step();
    povaSessionLeaveHook(s);
    return ok;
}

bool compacting(pova_session_state state)
{
    return state == POVA_SESSION_STATE_COMPACTION_PREPARED || state == POVA_SESSION_STATE_COMPACTION_IN_FLIGHT;
}

/* The serialize step over (from, to]; a host text of NULL counts as "". */
bool serialize(pova_session *s, const pova_compaction_ops &ops, uint64_t from, uint64_t to, char **text)
{
    *text = nullptr;
    // Both a null entry and the built-in's own address count as built-in, so a host table that
    // copies the default entry behaves like one that leaves it out. The plan, prompt and evaluate
    // steps use the same test.
    bool builtin = !ops.pSerialize || ops.pSerialize == povaSessionSerializeRange;
    bool ok = runStep(s, builtin, "ops.serialize", nullptr, [&] {
        return builtin ? povaSessionSerializeRange(s, from, to, text, nullptr)
                       : ops.pSerialize(s, from, to, text, ops.pUserData);
    });
    if (!ok) {
        // A step may have stored text before it failed. Because it is released with free here, a
        // host serializer has to allocate its text with a compatible allocator.
        free(*text);
        *text = nullptr;
        return false;
    }
    return *text || copyText("", text);
}

// Broken plans also report POVA_ERROR_PROTOCOL, so the extra cause code is what lets a caller tell
// "nothing to compact yet" from an invalid range.
void noPrefix(pova_error *error)
{
    povaSessionSetError(error, POVA_ERROR_PROTOCOL, kNoPrefix);
    if (error)
        povaErrorSetCause(error, error->tCause.eDomain, error->tCause.eStage, 0, 0, 0,
                          POVA_SESSION_COMPACTION_NO_PREFIX, kNoPrefix);
}

/* The built-in plan found nothing: end the range at a completed answer
 * before the newest user entry, else before the newest entry. */
uint64_t userBoundary(const pova_session *s, const PairIndex &pairs)
{
    // With floor 0 and user 1, assistant 2, user 3, assistant 4, the newest user entry is 3 and
    // the result is 2. With user 1, a tool call 2, its result 3 and assistant 4, nothing lies
    // below the user entry, so the second search runs below 4 and gives 3 if the pair is closed
    // there.
    uint64_t floor = floorOf(s);
    uint64_t newestUser = 0;
    for (size_t i = s->entryCount; i-- > 0 && s->entries[i].sequence > floor;)
        if (s->entries[i].message.eRole == POVA_ROLE_USER) {
            newestUser = s->entries[i].sequence;
            break;
        }
    // Searches strictly below limit, newest first. The test for zero keeps the unsigned
    // subtraction from wrapping when there is no limit to step below.
    auto below = [&](uint64_t limit) -> uint64_t {
        for (size_t i = countThrough(s, limit ? limit - 1 : 0); i-- > 0 && s->entries[i].sequence > floor;) {
            const Entry &e = s->entries[i];
            bool answer = e.message.eRole == POVA_ROLE_ASSISTANT || e.message.eRole == POVA_ROLE_TOOL;
            // A range may end on an assistant or tool entry only, never on a pinned one, and not
            // where a tool call would be separated from its result.
            if (answer && !(e.flags & POVA_SESSION_ENTRY_PINNED) && pairs.safe(e.sequence))
                return e.sequence;
        }
        return 0;
    };
    uint64_t end = newestUser ? below(newestUser) : 0;
    return end ? end : below(povaSessionLastSequence(s));
}

/* A shorter range when the prompt outgrew its budget: a safe end near the
 * middle of (floor, end). */
uint64_t shrunkEnd(const pova_session *s, const PairIndex &pairs, uint64_t end)
{
    // For lo 0 and end 10 the middle is 5: safe ends 3, 4 and 8 give 4, while 8 and 9 alone give
    // 8, the nearest one above. The result is strictly below end, or 0 when no candidate remains,
    // and the retry loop in prepare relies on that to terminate.
    uint64_t lo = floorOf(s);
    uint64_t mid = lo + (end - lo) / 2;
    uint64_t atOrBelow = 0, above = 0;
    for (size_t i = countThrough(s, lo); i < s->entryCount && s->entries[i].sequence < end; i++) {
        const Entry &e = s->entries[i];
        if ((e.flags & POVA_SESSION_ENTRY_PINNED) || e.message.eRole == POVA_ROLE_USER || !pairs.safe(e.sequence))
            continue;
        if (e.sequence <= mid)
            atOrBelow = e.sequence;
        else if (!above)
            above = e.sequence;
    }
    return atOrBelow ? atOrBelow : above;
}

/* Candidates for (compacted-through, through], then the framed split-turn
 * prefix, then the prompt; NULL with the error set. */
char *buildPrompt(pova_session *s, const pova_compaction_ops &ops, uint64_t through, uint64_t prefix,
                  pova_error *error)
{
    // When through does not pass the compacted history there is nothing complete to serialize, and
    // the candidates start as an empty string. This is the normal case after a shrink, where the
    // whole range is carried by prefix.
    char *candidates = nullptr;
    if (through > s->compactedThrough ? !serialize(s, ops, s->compactedThrough, through, &candidates)
                                      : !copyText("", &candidates))
        return fail<char>(error, POVA_ERROR_OUT_OF_MEMORY, "failed to serialize compaction candidates");
    if (prefix) {
        char *head = nullptr;
        // The second range starts where the first ended, at through, so no entry between the two
        // is skipped or repeated.
        if (!serialize(s, ops, through, prefix, &head)) {
            free(candidates);
            return fail<char>(error, POVA_ERROR_OUT_OF_MEMORY, "failed to serialize the split-turn prefix");
        }
        JournalText framed;
        framed.raw(candidates);
        framed.raw(kSplitFrame);
        framed.raw(head);
        framed.raw(kSplitTail);
        free(head);
        free(candidates);
        candidates = framed.Data;
        // Ownership of the buffer moves to candidates; clearing Data keeps framed from holding on
        // to a buffer that is freed further down.
        framed.Data = nullptr;
        if (framed.Failed || !candidates) {
            free(candidates);
            return fail<char>(error, POVA_ERROR_OUT_OF_MEMORY, "failed to frame the split-turn candidates");
        }
    }
    char *prompt = nullptr;
    bool builtin = !ops.pBuildPrompt || ops.pBuildPrompt == buildPromptBuiltin;
    bool ok = runStep(s, builtin, "ops.build_prompt", nullptr, [&] {
        return builtin ? buildPromptBuiltin(s, s->summary, candidates, &prompt, nullptr)
                       : ops.pBuildPrompt(s, s->summary, candidates, &prompt, ops.pUserData);
    });
    free(candidates);
    // A step that reports success without storing a prompt is treated as a failure, and one that
    // stored a prompt but failed has it released here.
    if (!ok || !prompt) {
        free(prompt);
        return fail<char>(error, POVA_ERROR_OUT_OF_MEMORY, "failed to build the compaction prompt");
    }
    return prompt;
}

/* Detaches an open transaction and restores the state saved at prepare;
 * the caller checked that it is abortable. */
void abortOpen(pova_compaction *c, const char *reason)
{
    // Both links are cut and the saved state is back before the event goes out, so a listener sees
    // a session without a transaction. The object and its prompt survive until
    // povaCompactionDestroy, which then finds no session and does not abort a second time.
    pova_session *s = c->session;
    c->session = nullptr;
    s->compaction = nullptr;
    s->state = s->savedState;
    s->statsDirty = true;
    povaSessionEmitEvent(s, POVA_SESSION_EVENT_COMPACT_ABORT, c->previousThrough, c->through, reason);
}

bool abortWith(pova_compaction *c, const char *reason, pova_error *error)
{
    // Unlike abortCompaction, which quietly ignores a transaction that is not open, this one
    // reports why it cannot abort; the public abort needs that answer.
    if (!c || !c->session || c->done)
        return failed(error, POVA_ERROR_INVALID_ARGUMENT, "an active compaction transaction is required");
    if (c->session->compaction != c || !compacting(c->session->state))
        return failed(error, POVA_ERROR_INVALID_ARGUMENT, "compaction transaction is stale or not abortable");
    abortOpen(c, reason);
    return true;
}

// Requires the links to agree in both directions and the session to be in a compaction state. A
// transaction that is still linked while the session has moved to another state is therefore not
// open, which is how destroy recognises the case after a journal failure.
bool isOpen(const pova_compaction *c)
{
    return c && c->session && !c->done && c->session->compaction == c && compacting(c->session->state);
}

/* The "compact" record's fields. */
bool compactFields(JournalText &t, const pova_session *s, const pova_compaction *c, const char *summary)
{
    // Counters are written as they will stand after the commit: a session at generation 2 and
    // count 2 records 3 and 3. The cast widens the generation before the addition, so the sum
    // cannot wrap at 32 bits.
    t.field("through_sequence", c->through);
    t.field("generation", static_cast<uint64_t>(s->summaryGeneration) + 1);
    t.raw(",\"usage\":{\"prompt_tokens\":");
    t.number(c->promptTokens);
    t.field("output_tokens", c->outputTokens);
    t.raw("}");
    t.field("compaction_count", s->compactionCount + 1);
    t.field("summary", summary);
    return !t.Failed;
}

}  // namespace

const pova_compaction_ops &compactionOps(const pova_session *s) { return s->compactionOps ? *s->compactionOps : kBuiltin; }

void abortCompaction(pova_compaction *c, const char *reason)
{
    if (isOpen(c))
        abortOpen(c, reason);
}

// Cuts the links only; state and events are left to the caller. Commit uses it after applying the
// summary, and destroy uses it when restoring the saved state would be wrong.
void detachCompaction(pova_compaction *compaction)
{
    if (compaction->session)
        compaction->session->compaction = nullptr;
    compaction->session = nullptr;
}

}  // namespace pova::session

using namespace pova::session;

extern "C" {

const pova_compaction_ops *povaSessionDefaultCompactionOps(void) { return &kBuiltin; }

bool povaSessionSetCompactionOps(pova_session *session, const pova_compaction_ops *ops)
{
    // Refusing a change while a transaction is open keeps one table in force from prepare to
    // commit. Only the pointer is stored, so the table must outlive its use by the session; null
    // brings back the built-in steps.
    if (!writable(session) || !povaSessionIsStable(session->state) || session->compaction)
        return false;
    session->compactionOps = ops;
    return true;
}

pova_compaction *povaSessionPrepareCompaction(pova_session *session, bool bForce, pova_error *error)
{
    // A budget of 0 means no extra cap, leaving the session's own input budget as the limit.
    return povaSessionPrepareCompactionWithBudget(session, bForce, 0, error);
}

pova_compaction *povaSessionPrepareCompactionWithBudget(pova_session *session, bool bForce, uint64_t uPromptBudget,
                                                        pova_error *error)
{
    povaErrorInit(error);
    pova_session *s = session;
    pova_session_stats st;
    if (!s || !povaSessionGetStats(s, &st))
        return fail<pova_compaction>(error, POVA_ERROR_INVALID_ARGUMENT, "session is required");
    if (s->inHook)
        return fail<pova_compaction>(error, POVA_ERROR_HOOK, kReentered);
    // Tested before any prompt is built, so no summary call is spent on a compaction that could
    // not be counted. Commit tests again before it adds one.
    if (s->compactionCount == UINT64_MAX || s->summaryGeneration == UINT32_MAX)
        return fail<pova_compaction>(error, POVA_ERROR_LIMIT, "compaction counter is exhausted");
    if (s->compaction || !povaSessionIsStable(s->state))
        return fail<pova_compaction>(error, POVA_ERROR_INVALID_ARGUMENT,
                                     "compaction requires a stable session with no active transaction");
    // Sent before the pressure test and the planning, so a listener can see this event without a
    // transaction following it.
    povaSessionEmitEvent(s, POVA_SESSION_EVENT_COMPACT_PREPARE, s->compactedThrough, povaSessionLastSequence(s),
                         nullptr);
    if (!bForce && st.ePressure < POVA_SESSION_PRESSURE_COMPACT)
        return fail<pova_compaction>(error, POVA_ERROR_INVALID_ARGUMENT, "compaction threshold has not been reached");
    // The caller can only tighten the budget: with a session budget of 80000, a request for 50000
    // gives 50000, while 0 or 100000 gives 80000.
    uint64_t budget = uPromptBudget && uPromptBudget < st.uInputBudgetTokens ? uPromptBudget : st.uInputBudgetTokens;
    PairIndex pairs;
    if (!pairs.build(s))
        return fail<pova_compaction>(error, POVA_ERROR_OUT_OF_MEMORY, "failed to build compaction transaction");

    const pova_compaction_ops &ops = compactionOps(s);
    // Kept in the transaction as previousThrough; commit compares it with the session again to
    // detect history that was compacted in the meantime.
    const uint64_t previous = s->compactedThrough;
    pova_compaction_plan plan{};
    bool builtinPlan = !ops.pPlan || ops.pPlan == povaCompactionPlanDefault;
    bool planned = runStep(s, builtinPlan, "ops.plan", nullptr, [&] {
        return builtinPlan ? povaCompactionPlanDefault(s, previous, &plan, nullptr)
                           : ops.pPlan(s, previous, &plan, ops.pUserData);
    });
    // Only the built-in planner gets this second attempt. The plan is cleared first so that no
    // leftover prefix from the failed planning is mixed with the new end.
    if (!planned && builtinPlan) {
        plan = pova_compaction_plan{};
        plan.uThroughSequence = userBoundary(s, pairs);
    }
    uint64_t planEnd = plan.uPrefixThroughSequence ? plan.uPrefixThroughSequence : plan.uThroughSequence;
    // planned stays false after the fallback, so its success is judged by the range itself: an end
    // at or below the compacted history means nothing was found.
    if (!planned && planEnd <= previous) {
        noPrefix(error);
        return nullptr;
    }
    // Each round validates the range, builds its prompt and measures it. The loop ends with a
    // prompt that fits, an error, or no shorter safe end.
    for (;;) {
        uint64_t through = plan.uThroughSequence, prefix = plan.uPrefixThroughSequence;
        uint64_t end = prefix ? prefix : through;
        if (!prefix && through <= previous) {
            noPrefix(error);
            return nullptr;
        }
        // A prefix must extend past both the compacted history and the complete range before it,
        // otherwise the split part would be empty or run backwards.
        if (prefix && (previous >= prefix || through >= prefix))
            return fail<pova_compaction>(error, POVA_ERROR_PROTOCOL, "invalid split-turn prefix range");
        // Host plans go through this test as well: the end must be a sequence already handed out,
        // and no tool call may be parted from its result there.
        if (end >= s->nextSequence || !pairs.safe(end))
            return fail<pova_compaction>(error, POVA_ERROR_PROTOCOL,
                                         "compaction plan breaks or captures an unresolved tool-call pair");
        povaSessionEmitEvent(s, POVA_SESSION_EVENT_COMPACT_PLAN, previous, end, nullptr);
        char *prompt = buildPrompt(s, ops, through, prefix, error);
        if (!prompt)
            return nullptr;
        // Measured on the finished prompt, so the earlier summary and the framing text count
        // against the budget along with the entries.
        uint64_t estimate = povaEstimateTextTokens(prompt);
        if (estimate <= budget) {
            auto *c = static_cast<pova_compaction *>(allocZeroed(1, sizeof(pova_compaction)));
            if (!c) {
                free(prompt);
                return fail<pova_compaction>(error, POVA_ERROR_OUT_OF_MEMORY, "failed to build compaction transaction");
            }
            *c = {s, previous, end, estimate, 0, 0, prompt, false};
            // Has to precede the next line: abort and commit both return the session to
            // savedState, which must be the stable state and not the prepared one.
            s->savedState = s->state;
            s->state = POVA_SESSION_STATE_COMPACTION_PREPARED;
            s->compaction = c;
            povaSessionEmitEvent(s, POVA_SESSION_EVENT_COMPACT_PROMPT, 0, estimate, nullptr);
            return c;
        }
        free(prompt);
        uint64_t shorter = shrunkEnd(s, pairs, end);
        if (!shorter)
            return fail<pova_compaction>(error, POVA_ERROR_LIMIT,
                                         "no complete compaction prefix fits the summary input budget");
        // A shrunk range goes entirely into the split-turn frame. With 10 as the compacted history
        // and floor, and an end of 50, the middle is 30; if 28 is the closest safe end at or below
        // it, the next round covers (10, 28] as prefix with no complete part.
        plan.uThroughSequence = previous;
        plan.uPrefixThroughSequence = shorter;
    }
}

bool povaCompactionBegin(pova_compaction *pCompaction, pova_error *pError)
{
    povaErrorInit(pError);
    pova_compaction *c = pCompaction;
    if (!c || !c->session || c->done || c->session->compaction != c)
        return failed(pError, POVA_ERROR_INVALID_ARGUMENT, "an active compaction transaction is required");
    if (c->session->inHook)
        return failed(pError, POVA_ERROR_HOOK, kReentered);
    if (!povaSessionRequireState(c->session, POVA_SESSION_STATE_COMPACTION_PREPARED, "begin compaction execution",
                                 pError))
        return false;
    // Abort still works from this state, and commit accepts it as well as the prepared one.
    c->session->state = POVA_SESSION_STATE_COMPACTION_IN_FLIGHT;
    return true;
}

bool povaCompactionAbort(pova_compaction *pCompaction, pova_error *pError)
{
    povaErrorInit(pError);
    // An abort from inside a strategy step would detach the transaction that the step is working
    // for, so it is refused before anything else is looked at.
    if (pCompaction && pCompaction->session && pCompaction->session->inHook)
        return failed(pError, POVA_ERROR_HOOK, kReentered);
    return abortWith(pCompaction, "explicit", pError);
}

void povaCompactionDestroy(pova_compaction *pCompaction)
{
    pova_compaction *c = pCompaction;
    if (!c)
        return;
    // Any stage is accepted: an open transaction is aborted first, a linked one that is no longer
    // open is only detached, and a committed or aborted one has no session left and is just freed.
    if (isOpen(c))
        abortOpen(c, "destroy");
    else if (c->session)
        detachCompaction(c); // a journal failure left the session awaiting recovery
    free(c->prompt);
    free(c);
}

// The text belongs to the transaction and is gone after povaCompactionDestroy.
const char *povaCompactionPrompt(const pova_compaction *pCompaction) { return pCompaction ? pCompaction->prompt : nullptr; }

uint64_t povaCompactionThroughSequence(const pova_compaction *pCompaction)
{
    return pCompaction ? pCompaction->through : 0;
}

uint64_t povaCompactionEstimatedTokens(const pova_compaction *pCompaction)
{
    return pCompaction ? pCompaction->estimatedTokens : 0;
}

bool povaCompactionSetUsage(pova_compaction *pCompaction, const pova_usage *pUsage)
{
    if (!pUsage || !isOpen(pCompaction))
        return false;
    // Commit writes these numbers to the journal and the summary, so they must be set before it;
    // otherwise both stay at the zeros given by prepare.
    pCompaction->promptTokens = pUsage->uInputTokens;
    pCompaction->outputTokens = pUsage->uOutputTokens;
    return true;
}

bool povaCompactionEvaluateSummary(pova_compaction *pCompaction, const char *sSummary,
                                   pova_compaction_quality *pQuality, pova_error *pError)
{
    povaErrorInit(pError);
    if (!isOpen(pCompaction) || !sSummary || !pQuality)
        return failed(pError, POVA_ERROR_INVALID_ARGUMENT, "compaction, summary, and quality report are required");
    pova_session *s = pCompaction->session;
    // Zeroing first makes rejection the default: a host evaluator that returns true without
    // filling in the report leaves bAccepted false, and commit refuses the summary.
    memset(pQuality, 0, sizeof *pQuality);
    const pova_compaction_ops &ops = compactionOps(s);
    bool builtin = !ops.pEvaluate || ops.pEvaluate == povaSessionEvaluateBuiltin;
    return runStep(s, builtin, "ops.evaluate", pError, [&] {
        return builtin ? povaSessionEvaluateBuiltin(s, sSummary, pQuality, nullptr)
                       : ops.pEvaluate(s, sSummary, pQuality, ops.pUserData);
    });
}

bool povaSessionCommitCompaction(pova_session *pSession, pova_compaction *pCompaction, const char *sSummary,
                                 pova_error *pError)
{
    povaErrorInit(pError);
    pova_session *s = pSession;
    pova_compaction *c = pCompaction;
    if (s && s->inHook)
        return failed(pError, POVA_ERROR_HOOK, kReentered);
    if (!s || !isOpen(c) || c->session != s || !sSummary || !*sSummary || c->previousThrough != s->compactedThrough)
        return failed(pError, POVA_ERROR_INVALID_ARGUMENT, "invalid or stale compaction transaction");
    if (!utf8Text(sSummary))
        return failed(pError, POVA_ERROR_INVALID_ARGUMENT, "compaction summary is not valid UTF-8");
    PairIndex pairs;
    // If there is no memory for the index, the boundary is checked directly against the session,
    // so a shortage here does not by itself reject the commit.
    if (!(pairs.build(s) ? pairs.safe(c->through) : povaSessionPairSafe(s, c->through)))
        return failed(pError, POVA_ERROR_HOOK, "compaction plan breaks tool-call pairing");
    pova_compaction_quality quality;
    // Evaluation must both run and accept. On refusal the transaction remains open, so the caller
    // may commit a different summary or must abort or destroy it.
    if (!povaCompactionEvaluateSummary(c, sSummary, &quality, pError) || !quality.bAccepted) {
        povaSessionEmitEvent(s, POVA_SESSION_EVENT_COMPACT_ABORT, c->previousThrough, c->through, "quality_gate");
        return failed(pError, POVA_ERROR_INVALID_ARGUMENT, "compaction summary failed the configured quality policy");
    }
    if (s->compactionCount == UINT64_MAX || s->summaryGeneration == UINT32_MAX)
        return failed(pError, POVA_ERROR_LIMIT, "compaction generation or count is exhausted");
    char *copy;
    if (!copyText(sSummary, &copy))
        return failed(pError, POVA_ERROR_OUT_OF_MEMORY, "failed to store compaction summary");
    if (s->journalPath) {
        JournalText fields;
        if (!compactFields(fields, s, c, sSummary)) {
            free(copy);
            return failed(pError, POVA_ERROR_OUT_OF_MEMORY, "failed to store compaction summary");
        }
        // When the append fails, nothing has been applied in memory. The transaction is neither
        // done nor detached, and its cleanup is left to povaCompactionDestroy.
        if (!povaSessionJournalAppend(s, "compact", fields.Data)) {
            free(copy);
            journalReport(s, pError, "failed to append compaction to the session journal");
            return false;
        }
    }
    uint64_t oldThrough = s->compactedThrough;
    // The session owns copy from here on, so no later path frees it.
    applyCompactionTaking(s, c->through, s->compactionCount + 1, c->promptTokens, c->outputTokens, copy);
    c->done = true;
    // Detaching and restoring the state come before the event and the host callback, so both see a
    // session with no open transaction.
    detachCompaction(c);
    s->state = s->savedState;
    povaSessionEmitEvent(s, POVA_SESSION_EVENT_COMPACT_COMMIT, oldThrough, s->compactedThrough, s->summary);
    const pova_compaction_ops &ops = compactionOps(s);
    if (ops.pOnCommitted) {
        pova_session_summary view;
        povaSessionGetSummary(s, &view);
        // The outcome of this step is ignored: the compaction is already applied, so a guard that
        // cannot be entered does not turn the commit into a failure.
        runStep(s, false, "ops.on_committed", nullptr, [&] {
            ops.pOnCommitted(s, &view, ops.pUserData);
            return true;
        });
    }
    return true;
}

bool povaSessionGetSummary(const pova_session *session, pova_session_summary *summary)
{
    if (!session || !summary)
        return false;
    // Hands out the session's own string, not a copy; the caller must not free it.
    summary->sText = session->summary;
    summary->uThroughSequence = session->compactedThrough;
    summary->uGeneration = session->summaryGeneration;
    summary->uPromptTokensAtBirth = session->summaryPromptTokens;
    summary->uOutputTokensAtBirth = session->summaryOutputTokens;
    return true;
}

}  // extern "C"
