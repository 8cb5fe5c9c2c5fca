/* Token accounting: the estimates of the rendered history, the prune and
 * compact thresholds, the usage anchor that turns a provider's exact count
 * plus the estimated growth since then into a fill figure, the four
 * pressure levels and the cache that GetStats refreshes on its writer's
 * thread. Every sum saturates; no statistic fails. */
#include "journal_internal.h"
#include "session_internal.h"

#include <string.h>

namespace pova::session {

namespace {

// Computes token statistics on demand from the session's entries, summary and usage anchor.
// Changes mark the cached statistics dirty, and the next read recomputes them. With a valid anchor
// the fill is the recorded count plus the growth since; otherwise it is the estimate of the
// rendered history. Recording or invalidating usage first updates the anchor and the dirty flag
// and then asks for the pressure, which is announced only when its level differs from the last
// one.
constexpr uint64_t kSummaryOverhead = 24;
constexpr uint64_t kPrunedOverhead = 32;

// Comparing with UINT64_MAX - b keeps the test itself from wrapping: UINT64_MAX - 5 plus 10 gives
// UINT64_MAX.
uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t summaryCost(const pova_session *s)
{
    return s->summary ? add(povaEstimateTextTokens(s->summary), kSummaryOverhead) : 0;
}

/* Calls visit for every rendered entry in sequence order. */
template <class Visit> void eachRendered(const pova_session *s, Visit &&visit)
{
    size_t system = newestPinnedSystemIndex(s);
    for (size_t i = 0; i < s->entryCount; i++)
        if (entryRendered(s, i, system))
            visit(s->entries[i]);
}

// Sums the stored token counts as if nothing were pruned. usageRecord keeps this figure as the
// baseline for later growth.
uint64_t rawActive(const pova_session *s)
{
    uint64_t sum = summaryCost(s);
    eachRendered(s, [&](const Entry &e) { sum = add(sum, e.tokens); });
    return sum;
}

/* Old tool output that renders cut down to uToolPruneBytes. */
bool prunable(const pova_session *s, const Entry &e)
{
    if (e.message.eRole != POVA_ROLE_TOOL || !e.message.sContent)
        return false;
    // Both comparisons are strict. With 2 turns to keep and current turn 5, output of turn 2
    // qualifies (4 < 5) and that of turn 3 does not; content exactly at the byte limit stays
    // whole.
    return strlen(e.message.sContent) > s->config.uToolPruneBytes &&
           add(e.turn, s->config.uRecentTurnsToKeep) < s->currentTurn;
}

// Needs non-null content, which prunable has checked. With a limit of 1000, an output of 5000
// bytes costs (1000 + 3) / 4 = 250 plus 32, plus the estimate of its call id.
uint64_t prunedTokens(const pova_session *s, const Entry &e)
{
    uint64_t bytes = strlen(e.message.sContent);
    uint64_t kept = bytes < s->config.uToolPruneBytes ? bytes : s->config.uToolPruneBytes;
    return add(povaEstimateTextTokens(e.message.sToolCallId), (kept + 3) / 4 + kPrunedOverhead);
}

uint64_t renderedActive(const pova_session *s, bool pruning)
{
    uint64_t sum = summaryCost(s);
    eachRendered(s, [&](const Entry &e) {
        sum = add(sum, pruning && prunable(s, e) ? prunedTokens(s, e) : e.tokens);
    });
    return sum;
}

bool anchored(const pova_session *s) { return s->anchor.fillSeen && s->anchor.valid; }

uint32_t nextMaxOutput(const pova_session_config &c, uint64_t fill)
{
    if (c.eWindowMode == POVA_WINDOW_SPLIT_INPUT_OUTPUT)
        return c.uMaxOutputTokens;
    uint64_t window = c.uContextWindowTokens;
    // Testing fill against the window first keeps window - fill from wrapping.
    if (fill >= window || c.uSafetyReserveTokens >= window - fill)
        return 0;
    uint64_t room = window - fill - c.uSafetyReserveTokens;
    // With a window of 128000, a fill of 120000 and a reserve of 2000, the room is 6000, which
    // replaces a larger configured maximum. The cast fits because room is below a 32-bit value.
    return room < c.uMaxOutputTokens ? static_cast<uint32_t>(room) : c.uMaxOutputTokens;
}

// Tests the severest level first. A fill equal to the budget is not yet overflow, while the two
// thresholds count as reached when equal.
pova_session_pressure pressure(const pova_session_stats &st, uint64_t fill, uint64_t prune)
{
    if (fill > st.uInputBudgetTokens)
        return POVA_SESSION_PRESSURE_OVERFLOW;
    if (fill >= st.uCompactThresholdTokens)
        return POVA_SESSION_PRESSURE_COMPACT;
    if (prune >= st.uPruneThresholdTokens)
        return POVA_SESSION_PRESSURE_PRUNE;
    return POVA_SESSION_PRESSURE_NONE;
}

void compute(const pova_session *s, pova_session_stats &st)
{
    const pova_session_config &c = s->config;
    memset(&st, 0, sizeof st);
    st.uContextWindowTokens = c.uContextWindowTokens;
    st.uInputBudgetTokens = povaSessionInputBudget(&c);
    st.uOutputReserveTokens = c.uOutputReserveTokens;
    st.uPruneThresholdTokens = threshold(st.uInputBudgetTokens, c.fPruneTrigger);
    st.uCompactThresholdTokens = threshold(st.uInputBudgetTokens, c.fCompactTrigger);
    st.uRawActiveTokens = rawActive(s);
    // The unpruned total decides whether pruning is priced in, so it has to be computed first.
    st.uRenderedActiveTokens = renderedActive(s, st.uRawActiveTokens >= st.uPruneThresholdTokens);
    st.uCompactedThroughSequence = s->compactedThrough;
    st.uCurrentTurn = s->currentTurn;
    st.uEntryCount = s->entryCount;
    st.uCompactionCount = s->compactionCount;
    st.uJournalSequence = s->journalSequence;
    size_t pending = povaSessionPendingToolCallCount(s);
    st.uPendingToolCalls = pending > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(pending);
    st.bJournalEnabled = s->journalPath != nullptr;
    st.bFillExactValid = anchored(s);
    uint64_t fill = st.uRenderedActiveTokens;
    // UINT64_MAX marks the exact fill as unknown; the increment then stays 0 from the memset.
    st.uFillExact = UINT64_MAX;
    if (st.bFillExactValid) {
        st.uFillExact = s->anchor.fill;
        st.uIncrementMax = povaSessionIncrementSinceUsage(s);
        fill = add(s->anchor.fill, st.uIncrementMax);
        st.ePressure = pressure(st, fill, fill);
    } else {
        // The prune level is judged by the raw total: with a threshold of 50000, raw 60000 and
        // rendered 40000 still report PRUNE, though pruning has brought the fill below it.
        st.ePressure = pressure(st, st.uRenderedActiveTokens, st.uRawActiveTokens);
    }
    st.uNextMaxOutputTokens = nextMaxOutput(c, fill);
    // Copied from the anchor even when the anchor is no longer valid.
    st.uCachedInputTokens = s->anchor.cachedInput;
    st.uSummaryTokensExact = s->summaryOutputTokens;
    st.uSummaryGeneration = s->summaryGeneration;
    st.uAutoCompactStreak = s->autoCompactStreak;
    st.eWindowMode = c.eWindowMode;
    st.uMaxInputTokens = c.uMaxInputTokens;
    st.uMaxOutputTokens = c.uMaxOutputTokens;
    st.uSafetyReserveTokens = c.uSafetyReserveTokens;
}

}  // namespace

uint64_t threshold(uint64_t budget, double fraction)
{
    // Written as a negation so that NaN gives 0 as well.
    if (!(fraction > 0))
        return 0;
    if (fraction >= 1)
        return budget;
    // Extended precision keeps the product of a 64-bit budget exact enough
    // that persisted thresholds agree across builds.
    long double product = static_cast<long double>(fraction) * static_cast<long double>(budget);
    // The conversion drops the fraction: 0.75 of 100001 is 75000.75 and gives 75000.
    return static_cast<uint64_t>(product);
}

bool usageRecord(pova_session *session, const pova_usage *usage)
{
    // A report without input and output tokens succeeds but keeps the previous anchor.
    if (!usage->uInputTokens && !usage->uOutputTokens)
        return true;
    // The new anchor is built in a copy, so a failed journal write leaves the session's anchor
    // unchanged.
    UsageAnchor next = session->anchor;
    next.fill = add(usage->uInputTokens, usage->uOutputTokens);
    // Entries up to this sequence count as covered by the fill; unpinned ones appended later count
    // as growth.
    next.throughSequence = povaSessionLastSequence(session);
    next.prefixEstimate = rawActive(session);
    next.cachedInput = usage->uCachedInputTokens;
    // The journal is written before the session changes, and replay skips the write.
    if (!session->replaying && !journalUsage(session, next))
        return false;
    next.fillSeen = true;
    next.valid = true;
    session->anchor = next;
    session->statsDirty = true;
    povaSessionEmitEvent(session, POVA_SESSION_EVENT_FILL_UPDATED, 0, next.fill, nullptr);
    povaSessionNotePressure(session);
    return true;
}

}  // namespace pova::session

using namespace pova::session;

extern "C" {

bool povaSessionGetStats(const pova_session *session, pova_session_stats *stats)
{
    if (!session || !stats)
        return false;
    // The cache belongs to the single writer; readers on other threads use
    // snapshots, so refreshing it through a const session is safe.
    auto *s = const_cast<pova_session *>(session);
    if (s->statsDirty) {
        compute(s, s->stats);
        s->statsDirty = false;
    }
    *stats = s->stats;
    return true;
}

// Refused while a hook of the session is running.
bool povaSessionRecordUsage(pova_session *session, const pova_usage *usage)
{
    if (!session || !usage || session->inHook)
        return false;
    return usageRecord(session, usage);
}

// Does not test whether the anchor is valid; compute asks only when it is.
uint64_t povaSessionIncrementSinceUsage(const pova_session *session)
{
    if (!session)
        return 0;
    const UsageAnchor &a = session->anchor;
    uint64_t prefix = summaryCost(session);
    uint64_t growth = 0;
    eachRendered(session, [&](const Entry &e) {
        // A pinned entry belongs to the prefix even when it is newer than the anchor.
        if ((e.flags & POVA_SESSION_ENTRY_PINNED) || e.sequence <= a.throughSequence)
            prefix = add(prefix, e.tokens);
        else
            growth = add(growth, e.tokens);
    });
    // Only a grown prefix adds; a shrunken one subtracts nothing. With a baseline of 1000, a
    // prefix of now 1150 and 80 tokens of newer entries, the result is 80 + 150 = 230.
    if (prefix > a.prefixEstimate)
        growth = add(growth, prefix - a.prefixEstimate);
    return growth;
}

void povaSessionInvalidateUsage(pova_session *session)
{
    if (!session)
        return;
    // The figures stay, but statistics fall back to estimates until an anchor is set valid again.
    session->anchor.valid = false;
    session->statsDirty = true;
    povaSessionNotePressure(session);
}

void povaSessionNotePressure(pova_session *session)
{
    pova_session_stats st;
    if (!povaSessionGetStats(session, &st) || st.ePressure == session->lastPressure)
        return;
    // Stored before the event goes out, so a nested call at the same level returns early.
    session->lastPressure = st.ePressure;
    povaSessionEmitEvent(session, POVA_SESSION_EVENT_PRESSURE_CHANGED, st.ePressure, 0, nullptr);
}

}  // extern "C"
