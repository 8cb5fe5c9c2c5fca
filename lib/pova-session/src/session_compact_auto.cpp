/* Compaction without the host driving it: the summary call through the
 * session's own driver, the threshold check after a turn with its loop
 * guard, and the overflow ladder that hides the oldest retained turns when
 * compacting alone cannot bring the context under the budget. */
#include "compact_internal.h"
#include "journal_internal.h"
#include "replay_internal.h"
#include "session_internal.h"

#include <tuz/random.h>

#include <stdio.h>
#include <stdlib.h>

namespace {

using namespace pova::session;

const char kReentered[] = "compaction cannot re-enter a session hook";

bool failed(pova_error *error, pova_error_code code, const char *text)
{
    povaSessionSetError(error, code, text);
    return false;
}

/* A random version-4 UUID in lower-case 8-4-4-4-12 form; false without
 * random bytes. */
bool routingKey(char (&out)[37])
{
    // Sixteen random bytes give 32 hex digits and 4 hyphens, and the terminator makes 37. The
    // masks fix the version and variant bits: 0xA7 in byte 6 becomes 0x47, and 0xFF in byte 8
    // becomes 0xBF.
    unsigned char b[16];
    if (!tuzSecureRandom(b, sizeof b))
        return false;
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return true;
}

// Scans from the newest entry back and stops at mark. Pinned user entries do not count as new
// input, so they cannot reset the loop guard.
bool userSince(const pova_session *s, uint64_t mark)
{
    for (size_t i = s->entryCount; i-- > 0 && s->entries[i].sequence > mark;)
        if (s->entries[i].message.eRole == POVA_ROLE_USER && !(s->entries[i].flags & POVA_SESSION_ENTRY_PINNED))
            return true;
    return false;
}

/* Aborts c with reason and destroys it. */
bool abandon(pova_compaction *c, const char *reason)
{
    // Returns false so a failing caller can return it directly. It does not touch the caller's
    // error, which keeps the reason set before.
    abortCompaction(c, reason);
    povaCompactionDestroy(c);
    return false;
}

}  // namespace

extern "C" {

bool povaSessionSummarize(pova_session *session, const char *sPrompt, char **psSummary, pova_usage *pUsage,
                          pova_error *error)
{
    *psSummary = nullptr;
    if (!povaSessionHasDriver(session))
        return failed(error, POVA_ERROR_INVALID_ARGUMENT, "summarization requires a bound client or a test call");
    pova_request request;
    povaRequestInit(&request);
    request.uMaxOutputTokens = session->config.uSummaryMaxTokens;
    request.bStream = false;
    if (!povaRequestAddTextMessage(&request, POVA_ROLE_USER, sPrompt)) {
        povaRequestUnit(&request);
        return failed(error, POVA_ERROR_OUT_OF_MEMORY, "failed to build the summary request");
    }
    char key[37];
    pova_header header = {"pova-routing-key", key};
    // The header is optional: without random bytes the call goes out without it. key and header
    // are locals, so they must stay in scope until the driver has returned.
    if (routingKey(key)) {
        request.pExtraHeaders = &header;
        request.iExtraHeaderCount = 1;
    }
    pova_response *response = nullptr;
    pova_result result = povaSessionCallDriver(session, &request, nullptr, &response, error);
    povaRequestUnit(&request);
    if (result != POVA_RESULT_OK) {
        povaResponseDestroy(response);
        // Fills in a general error only when the driver left none, so a more specific one is
        // preserved.
        if (error && error->eCode == POVA_ERROR_NONE)
            povaSessionSetError(error, POVA_ERROR_UPSTREAM, "the summary call failed");
        return false;
    }
    // Empty content counts as failure, since commit would refuse an empty summary anyway. On
    // success the caller owns the copy and releases it with free.
    bool ok = response && response->sContent && *response->sContent;
    if (!ok)
        failed(error, POVA_ERROR_UPSTREAM, "the summary call returned no content");
    else if (!(ok = copyText(response->sContent, psSummary)))
        failed(error, POVA_ERROR_OUT_OF_MEMORY, "failed to store the summary");
    else if (pUsage)
        *pUsage = response->tUsage;
    povaResponseDestroy(response);
    return ok;
}

bool povaSessionAutoCompact(pova_session *session, pova_error *error)
{
    povaErrorInit(error);
    pova_session *s = session;
    if (!s)
        return failed(error, POVA_ERROR_INVALID_ARGUMENT, "session is required");
    if (s->inHook)
        return failed(error, POVA_ERROR_HOOK, kReentered);
    // A new user entry ends the streak before the guard looks at it: a guard
    // that fired first would refuse every later compaction for good.
    bool newUser = userSince(s, s->streakMark);
    if (s->autoCompactStreak >= 2 && !newUser)
        return failed(error, POVA_ERROR_LIMIT, "auto-compaction loop guard engaged; widen the window or lower keep-recent");
    // Once a compaction has been counted, further calls without a new user entry take the streak
    // from 0 to 1 to 2, and the next is refused. It is raised before prepare, so attempts that
    // fail later count too.
    s->autoCompactStreak = newUser ? 0 : s->compactionCount ? s->autoCompactStreak + 1 : 0;
    s->statsDirty = true;
    // Forced, so this function compacts whatever the pressure is; testing the threshold is left to
    // the callers that want it.
    pova_compaction *c = povaSessionPrepareCompaction(s, true, error);
    if (!c)
        return false;
    if (!povaCompactionBegin(c, error))
        return abandon(c, "begin");
    const pova_compaction_ops &ops = compactionOps(s);
    char *summary = nullptr;
    pova_usage usage{};
    if (ops.pSummarize) {
        bool ok = povaSessionEnterHook(s, "ops.summarize", error);
        if (ok) {
            ok = ops.pSummarize(s, c->prompt, &summary, &usage, ops.pUserData);
            povaSessionLeaveHook(s);
        }
        // Covers a guard that could not be entered, a failing hook and a hook that succeeded
        // without text. Whatever it stored is released with free, so hosts must allocate the
        // summary compatibly.
        if (!ok || !summary) {
            free(summary);
            abandon(c, "summarize");
            return failed(error, POVA_ERROR_HOOK, "compaction summarize hook failed");
        }
    } else if (!povaSessionHasDriver(s)) {
        abandon(c, "no_meta_call");
        return failed(error, POVA_ERROR_HOOK,
                      "auto compaction needs a bound client or a custom pSummarize; drive it manually");
    } else if (!povaSessionSummarize(s, c->prompt, &summary, &usage, error)) {
        return abandon(c, "summarize");
    }
    povaSessionEmitEvent(s, POVA_SESSION_EVENT_COMPACT_SUMMARY, c->previousThrough, c->through, summary);
    // Must come before the commit, which records the usage together with the summary.
    povaCompactionSetUsage(c, &usage);
    bool committed = povaSessionCommitCompaction(s, c, summary, error);
    free(summary);
    // Right for both outcomes: after a commit it only frees the object, while a summary that was
    // refused leaves the transaction open, and destroying it restores the saved state.
    povaCompactionDestroy(c);
    return committed;
}

bool povaSessionMaybeCompact(pova_session *pSession, bool *pbCompact, pova_error *pError)
{
    povaErrorInit(pError);
    // Cleared up front, so a true return with false here means that no compaction was needed or
    // the host declined it.
    if (pbCompact)
        *pbCompact = false;
    pova_session *s = pSession;
    if (!s)
        return failed(pError, POVA_ERROR_INVALID_ARGUMENT, "session is required");
    if (s->inHook)
        return failed(pError, POVA_ERROR_HOOK, kReentered);
    pova_session_stats st;
    povaSessionGetStats(s, &st);
    // Below the threshold the host is not consulted, so its pShouldCompact can veto a compaction
    // but cannot start one early.
    if (st.ePressure < POVA_SESSION_PRESSURE_COMPACT)
        return true;
    const pova_compaction_ops &ops = compactionOps(s);
    pova_compact_decision decision = st.ePressure >= POVA_SESSION_PRESSURE_COMPACT ? POVA_COMPACT_YES : POVA_COMPACT_NO;
    if (ops.pShouldCompact && ops.pShouldCompact != povaSessionDefaultCompactionOps()->pShouldCompact) {
        if (!povaSessionEnterHook(s, "ops.should_compact", pError))
            return false;
        decision = ops.pShouldCompact(s, &st, ops.pUserData);
        povaSessionLeaveHook(s);
    }
    if (decision != POVA_COMPACT_YES)
        return true;
    if (!povaSessionAutoCompact(s, pError))
        return false;
    if (pbCompact)
        *pbCompact = true;
    return true;
}

bool povaSessionOverflowLadder(pova_session *session, pova_error *error)
{
    povaErrorInit(error);
    pova_session *s = session;
    if (!s)
        return failed(error, POVA_ERROR_INVALID_ARGUMENT, "session is required");
    if (s->inHook)
        return failed(error, POVA_ERROR_HOOK, kReentered);
    if (s->summaryGeneration == UINT32_MAX)
        return failed(error, POVA_ERROR_LIMIT, "summary generation is exhausted");
    pova_session_stats st;
    povaSessionGetStats(s, &st);
    if (st.ePressure >= POVA_SESSION_PRESSURE_COMPACT) {
        // The first rung is an ordinary compaction, and its success ends the ladder. Its error is
        // cleared on failure, because the truncation below may still succeed and report its own
        // result.
        if (povaSessionAutoCompact(s, error))
            return true;
        povaErrorInit(error);
    }
    // The truncation is journalled like any mutation, so it waits for a
    // stable session without an open transaction.
    if (s->compaction || !povaSessionIsStable(s->state))
        return failed(error, POVA_ERROR_INVALID_ARGUMENT,
                      "compaction requires a stable session with no active transaction");
    // Only half the usual recent window is kept: 20000 becomes 10000. A setting of 1 would halve
    // to 0, so at least 1 is passed on.
    uint32_t keep = s->config.uKeepRecentTokens / 2;
    PairIndex pairs;
    if (!pairs.build(s))
        return failed(error, POVA_ERROR_OUT_OF_MEMORY, "failed to journal the overflow truncation");
    uint64_t floor = keepRecentCut(s, keep ? keep : 1, pairs);
    uint64_t old = s->tailFloor;
    // The floor may only move up, and only to a pair-safe boundary; an unchanged floor means that
    // no older turns are left to hide.
    if (floor <= old || !pairs.safe(floor))
        return failed(error, POVA_ERROR_LIMIT, "overflow ladder exhausted; the tail cannot be reduced further");
    if (s->journalPath) {
        JournalText fields;
        fields.field("from_sequence", old);
        fields.field("to_sequence", floor);
        fields.field("reason", "overflow_l2");
        if (fields.Failed)
            return failed(error, POVA_ERROR_OUT_OF_MEMORY, "failed to journal the overflow truncation");
        // Journalled before it is applied, so a failed append leaves the floor in memory where it
        // was.
        if (!povaSessionJournalAppend(s, "truncate", fields.Data)) {
            journalReport(s, error, "failed to journal the overflow truncation");
            return false;
        }
    }
    applyTailFloor(s, floor);
    povaSessionEmitEvent(s, POVA_SESSION_EVENT_LADDER_TRUNCATE, old, floor, "overflow_l2");
    return true;
}

}  // extern "C"
