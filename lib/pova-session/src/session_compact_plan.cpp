/* Choosing what to compact: the pairing index, the keep-recent cut and the
 * built-in plan with its split-turn rule. A compacted range never separates
 * a tool call from its result and never takes an unanswered call. */
#include "compact_internal.h"
#include "replay_internal.h"
#include "session_internal.h"

#include <stdlib.h>
#include <string.h>

namespace pova::session {

namespace {

/* One call or result, for grouping by (turn, id). */
struct Half {
    uint64_t turn;
    // Borrowed from the message, so the array must not outlive the entries it was filled from.
    const char *id;
    size_t index;
    bool call;
};

// Sorts by turn, then id, then position, so the halves of one pair become neighbours and the last
// result met in a group is the newest. Turns are compared, not subtracted, because a 64-bit
// difference does not fit the int that qsort expects.
int compareHalves(const void *a, const void *b)
{
    const Half &x = *static_cast<const Half *>(a);
    const Half &y = *static_cast<const Half *>(b);
    if (x.turn != y.turn)
        return x.turn < y.turn ? -1 : 1;
    if (int c = strcmp(x.id, y.id))
        return c;
    return x.index < y.index ? -1 : x.index > y.index;
}

bool pinned(const Entry &e) { return (e.flags & POVA_SESSION_ENTRY_PINNED) != 0; }

}  // namespace

// Entries at or below this sequence are out of reach for planning; the higher of the two marks
// wins.
uint64_t floorOf(const pova_session *s) { return s->compactedThrough > s->tailFloor ? s->compactedThrough : s->tailFloor; }

PairIndex::~PairIndex()
{
    free(cover_);
    free(reach_);
}

// Counts the halves, fills and sorts them, then walks the groups of equal turn and id. False means
// an allocation failed; a malformed pairing still returns true but clears valid_, which makes
// safe() refuse each boundary. The result is a snapshot, so it must be rebuilt once the entries
// change.
bool PairIndex::build(const pova_session *s)
{
    s_ = s;
    valid_ = true;
    size_t halves = 0;
    // This count sizes the array exactly, so its conditions must stay in step with those of the
    // filling loop below.
    for (size_t i = 0; i < s->entryCount; i++) {
        const pova_message &m = s->entries[i].message;
        if (m.eRole == POVA_ROLE_ASSISTANT)
            halves += m.iToolCallCount;
        else if (m.eRole == POVA_ROLE_TOOL && m.sToolCallId && *m.sToolCallId)
            halves++;
    }
    // Dropping the old arrays first lets build() run again on the same object.
    free(cover_);
    free(reach_);
    // Two extra slots: an unanswered call ends its range at entryCount, and its decrement then
    // lands on entryCount + 1.
    cover_ = static_cast<uint32_t *>(allocZeroed(s->entryCount + 2, sizeof *cover_));
    reach_ = static_cast<size_t *>(allocZeroed(s->entryCount + 1, sizeof *reach_));
    Half *all = static_cast<Half *>(allocZeroed(halves, sizeof(Half)));
    if (!cover_ || !reach_ || !all) {
        free(all);
        return false;
    }
    size_t n = 0;
    for (size_t i = 0; i < s->entryCount; i++) {
        const Entry &e = s->entries[i];
        if (e.message.eRole == POVA_ROLE_ASSISTANT) {
            for (size_t k = 0; k < e.message.iToolCallCount; k++) {
                const char *id = e.message.pToolCalls[k].sId;
                valid_ = valid_ && id && *id;
                all[n++] = {e.turn, id ? id : "", i, true};
            }
        } else if (e.message.eRole == POVA_ROLE_TOOL && e.message.sToolCallId && *e.message.sToolCallId) {
            all[n++] = {e.turn, e.message.sToolCallId, i, false};
        }
    }
    qsort(all, n, sizeof(Half), compareHalves);
    // Difference counts over "entries at or below the boundary": a call at
    // index c answered at r straddles the boundaries with c < k <= r
    // entries below them, an unanswered one every boundary from c + 1.
    auto straddle = [&](size_t from, size_t to) {
        cover_[from]++;
        cover_[to + 1]--;
    };
    // reach_[i]: 1 + the newest result index of the calls of entry i, or
    // SIZE_MAX when one of them has no result (or no id).
    auto reach = [&](size_t call, size_t result) {
        if (reach_[call] != SIZE_MAX)
            reach_[call] = result == SIZE_MAX ? SIZE_MAX : (reach_[call] > result + 1 ? reach_[call] : result + 1);
    };
    for (size_t g = 0; g < n;) {
        size_t end = g, calls = 0, results = 0, result = 0;
        for (; end < n && all[end].turn == all[g].turn && strcmp(all[end].id, all[g].id) == 0; end++) {
            if (!all[end].call) {
                results++;
                result = all[end].index;
            } else {
                calls++;
            }
        }
        // A result needs exactly one call to belong to. Repeated ids among calls without a result
        // do not count as malformed; those calls are simply unanswered.
        if (results && calls != 1)
            valid_ = false;
        if (results > 1)
            valid_ = false;
        for (size_t h = g; h < end; h++) {
            if (!all[h].call)
                continue;
            size_t call = all[h].index;
            // A call without an id cannot be matched, so it is treated like an unanswered one even
            // if its group holds a result.
            if (!results || !all[h].id[0]) {
                straddle(call + 1, s->entryCount);
                reach(call, SIZE_MAX);
                continue;
            }
            // The range is ordered by position, so a result stored ahead of its call still blocks
            // the boundaries between them.
            size_t lo = call < result ? call : result, hi = call < result ? result : call;
            if (lo < hi)
                straddle(lo + 1, hi);
            reach(call, result);
        }
        g = end;
    }
    free(all);
    // The running sum turns the differences into counts. A call at 2 answered at 4 adds one at 3
    // and removes it at 5, so boundaries with 3 or 4 entries below them are blocked and 5 is free
    // again.
    for (size_t k = 1; k <= s->entryCount; k++)
        cover_[k] += cover_[k - 1];
    return true;
}

bool PairIndex::safe(uint64_t boundary) const
{
    return valid_ && cover_[countThrough(s_, boundary)] == 0;
}

// Returns the last sequence to compact, or 0 when nothing can go. It grows a window from the
// newest entry until keep tokens are held, widens it to a whole turn, and then lowers the cut
// until no call below it depends on something above it.
uint64_t keepRecentCut(const pova_session *s, uint64_t keep, const PairIndex &pairs)
{
    uint64_t floor = floorOf(s);
    // A keep of 0 still retains the newest unpinned entry.
    uint64_t goal = keep ? keep : 1;
    size_t start = SIZE_MAX;
    uint64_t sum = 0;
    for (size_t i = s->entryCount; i-- > 0 && s->entries[i].sequence > floor;) {
        const Entry &e = s->entries[i];
        if (pinned(e))
            continue;
        // Tested before adding, so the entry that crosses the goal stays in the window. With keep
        // 80 and sizes 40, 50, 30 from the newest, the sum goes 40, 90 and stops; the entry of 30
        // falls outside.
        if (sum >= goal)
            break;
        sum = sum > UINT64_MAX - e.tokens ? UINT64_MAX : sum + e.tokens;
        start = i;
    }
    if (start == SIZE_MAX)
        return 0;
    // Back to the first entry of the window's turn.
    for (size_t i = start; i-- > 0 && s->entries[i].sequence > floor;) {
        if (pinned(s->entries[i]))
            continue;
        if (s->entries[i].turn != s->entries[start].turn)
            break;
        start = i;
    }
    uint64_t cut = 0;
    for (size_t i = start; i-- > 0 && s->entries[i].sequence > floor;)
        if (!pinned(s->entries[i])) {
            cut = s->entries[i].sequence;
            break;
        }
    // Sink below the oldest call that is unanswered or answered above it.
    size_t first = countThrough(s, floor);
    // Lowering the cut can strand another call whose result was below the old one, hence the
    // repetition. The oldest offender's sequence is at most cut, so cut shrinks on each pass and
    // the loop ends. Zero can stand for "none found" because sequences above the floor are at
    // least 1.
    while (cut > floor) {
        size_t through = countThrough(s, cut);
        uint64_t sink = 0;
        for (size_t i = first; i < through && !sink; i++)
            if (pairs.reachOf(i) == SIZE_MAX || pairs.reachOf(i) > through)
                sink = s->entries[i].sequence;
        if (!sink)
            return cut;
        cut = sink - 1;
    }
    return 0;
}

}  // namespace pova::session

using namespace pova::session;

extern "C" {

uint64_t povaSessionKeepRecentCut(const pova_session *session, uint64_t keep)
{
    PairIndex pairs;
    return session && pairs.build(session) ? keepRecentCut(session, keep, pairs) : 0;
}

// Tries the ordinary cut first and falls back to a prefix of the oldest retained turn. The plan
// counts only when the result is true, though its fields may have been written on a false return
// too.
bool povaCompactionPlanDefault(pova_session *session, uint64_t uPrevThrough, pova_compaction_plan *plan, void *)
{
    const pova_session *s = session;
    if (!s || !plan)
        return false;
    uint32_t keep = s->config.uKeepRecentTokens;
    PairIndex pairs;
    if (!pairs.build(s))
        return false;
    uint64_t cut = keepRecentCut(s, keep, pairs);
    // A cut that does not pass the previous one would compact nothing new.
    if (uPrevThrough < cut) {
        plan->uThroughSequence = cut;
        plan->uPrefixThroughSequence = 0;
        return true;
    }
    plan->uThroughSequence = uPrevThrough;
    plan->uPrefixThroughSequence = 0;
    uint64_t floor = floorOf(s);
    size_t j = countThrough(s, floor);
    while (j < s->entryCount && pinned(s->entries[j]))
        j++;
    // With keep at 0 there is no budget for a turn to outweigh, so the split rule is off.
    if (!keep || j >= s->entryCount)
        return false;
    // The split-turn rule: the oldest retained turn alone outweighs keep.
    uint64_t turn = s->entries[j].turn, turnTokens = 0;
    for (size_t i = j; i < s->entryCount && turnTokens <= keep; i++) {
        if (pinned(s->entries[i]))
            continue;
        if (s->entries[i].turn != turn)
            break;
        turnTokens += s->entries[i].tokens;
    }
    if (turnTokens <= keep)
        return false;
    size_t split = SIZE_MAX;
    uint64_t total = 0;
    // Finds where the turn's newest entries add up to keep. For sizes 20, 30, 50, 60, 70 and keep
    // 100, the sum runs 70, 130, so split is the fourth entry and the prefix may end at the third
    // or the second.
    for (size_t i = s->entryCount; i-- > j;) {
        const Entry &e = s->entries[i];
        if (pinned(e) || e.turn != turn)
            continue;
        total += e.tokens;
        if (total >= keep) {
            split = i;
            break;
        }
    }
    // The prefix must end after entry j and before split, so at least one entry has to lie between
    // them.
    if (split == SIZE_MAX || split <= j + 1)
        return false;
    for (size_t i = split - 1; i >= j + 1; i--) {
        const Entry &e = s->entries[i];
        // Searches from the newest candidate for the longest prefix. An assistant entry whose
        // calls are answered later, or not at all, blocks its own boundary and is passed over.
        if (e.message.eRole == POVA_ROLE_ASSISTANT && pairs.safe(e.sequence)) {
            plan->uPrefixThroughSequence = e.sequence;
            return uPrevThrough < e.sequence;
        }
    }
    return false;
}

}  // extern "C"
