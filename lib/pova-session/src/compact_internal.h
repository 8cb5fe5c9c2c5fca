/* What the compaction sources share: the transaction object, the named
 * built-in strategy steps, the pairing index that answers "is pairing safe
 * at b" for many boundaries of one unchanged ledger, and the summary styles. */
#ifndef POVA_SESSION_COMPACT_INTERNAL_H
#define POVA_SESSION_COMPACT_INTERNAL_H

#include <pova/session.h>

#include <stddef.h>
#include <stdint.h>

struct pova_compaction {
    pova_session *session; /* NULL once detached */
    uint64_t previousThrough;
    uint64_t through;
    uint64_t estimatedTokens;
    uint64_t promptTokens;
    uint64_t outputTokens;
    char *prompt;
    bool done;
};

TUZ_BEGIN_DECLS

/* The sequence below which history can be compacted while about keep
 * tokens of recent turns stay verbatim; 0 when none. */
uint64_t povaSessionKeepRecentCut(const pova_session *session, uint64_t keep);
/* The built-in plan step (the ops table's pPlan). */
bool povaCompactionPlanDefault(pova_session *session, uint64_t uPrevThrough, pova_compaction_plan *plan,
                               void *pUserData);
/* The built-in serializer: entries in (from, to] as "[Role]: text" blocks. */
bool povaSessionSerializeRange(pova_session *session, uint64_t from, uint64_t to, char **psText, void *pUserData);
/* text cut to cap bytes around a truncation note; a copy when it fits or
 * cap is 0. NULL when memory ran out; free(). */
char *povaSessionClipText(const char *text, size_t length, uint32_t cap);
/* The built-in quality gate (the ops table's pEvaluate). */
bool povaSessionEvaluateBuiltin(pova_session *session, const char *sSummary, pova_compaction_quality *quality,
                                void *pUserData);
/* The built-in summary call through the session's driver. */
bool povaSessionSummarize(pova_session *session, const char *sPrompt, char **psSummary, pova_usage *pUsage,
                          pova_error *error);
/* Prepare with force, begin, summarize, commit; the loop guard refuses a
 * third compaction in a row without a new user entry. */
bool povaSessionAutoCompact(pova_session *session, pova_error *error);

TUZ_END_DECLS

namespace pova::session {

/* The ops table in force: the host's, or the built-in one. */
const pova_compaction_ops &compactionOps(const pova_session *s);
/* Aborts c with reason when it is still open. */
void abortCompaction(pova_compaction *c, const char *reason);
/* A destroyed session leaves its open transaction for getters and destroy. */
void detachCompaction(pova_compaction *compaction);

/* Pairing of every call and result of a ledger, built once. */
class PairIndex {
public:
    PairIndex() = default;
    PairIndex(const PairIndex &) = delete;
    PairIndex &operator=(const PairIndex &) = delete;
    ~PairIndex();

    /* false when memory ran out. */
    bool build(const pova_session *s);
    /* povaSessionPairSafe(s, boundary) of the ledger it was built from. */
    bool safe(uint64_t boundary) const;
    /* 0 for an entry without calls, SIZE_MAX when one of its calls has no
     * result (or no id), else 1 + the index of its newest result. */
    size_t reachOf(size_t index) const { return reach_[index]; }

private:
    const pova_session *s_ = nullptr;
    bool valid_ = false;
    /* cover_[k]: calls straddling a boundary that has k entries at or
     * below it */
    uint32_t *cover_ = nullptr;
    size_t *reach_ = nullptr;
};

/* povaSessionKeepRecentCut with an index of the same ledger. */
uint64_t keepRecentCut(const pova_session *s, uint64_t keep, const PairIndex &pairs);
/* max(compacted-through, tail floor): nothing at or below it renders. */
uint64_t floorOf(const pova_session *s);

/* One summary section: its bit and heading. */
struct Section {
    uint32_t bit;
    const char *heading;
};

struct SummaryStyle {
    const char *instructions;
    const Section *sections;
    size_t count;
    uint32_t bits;
};

/* The built-in build-prompt step (the ops table's pBuildPrompt). */
bool buildPromptBuiltin(pova_session *session, const char *prevSummary, const char *candidates, char **prompt,
                        void *userData);

/* coding for NULL, "" and unknown names. */
const SummaryStyle &summaryStyle(const char *name);

}  // namespace pova::session

#endif
