/* What the session library's sources share: the session object, its ledger
 * entries and file lists, and the three allocation wrappers. This library
 * allocates with the C library's allocator (texts it hands out are freed
 * by the host with free()), so it never calls the runtime's; the wrappers
 * still leave the runtime's current error kind (RANGE on an overflowing
 * size, MEMORY on a failed allocation) for the readers that translate it. */
#ifndef POVA_SESSION_INTERNAL_H
#define POVA_SESSION_INTERNAL_H

#include <pova/session.h>

#include <stddef.h>
#include <stdint.h>

struct pova_compaction;

namespace pova::session {

/* calloc(count, size); count * size overflowing sets RANGE. */
void *allocZeroed(size_t count, size_t size);
/* malloc(size). */
void *allocBlock(size_t size);
/* realloc(p, count * size); p is kept on failure. */
void *resize(void *p, size_t count, size_t size);
/* A malloc'd copy of text (NULL stays NULL); false only when memory ran out. */
bool copyText(const char *text, char **out);
/* NULL or valid UTF-8: what the journal and the snapshot can carry and read
 * back as JSON strings. */
bool utf8Text(const char *text);

struct Entry {
    uint64_t sequence;
    uint64_t turn;
    uint64_t tokens; /* povaEstimateMessageTokens of the stored copy */
    uint32_t flags;
    pova_message message; /* owned deep copy (povaMessageUnit) */
};

/* Owned paths, each with the newest sequence at the time it was noted. */
struct FileList {
    char **paths;
    uint64_t *afterSequences;
    size_t count;
    size_t cap;
};

struct UsageAnchor {
    bool fillSeen;
    bool valid;
    uint64_t fill;
    uint64_t cachedInput;
    uint64_t throughSequence;
    uint64_t prefixEstimate;
};

}  // namespace pova::session

struct pova_session {
    /* the normalised configuration; its texts point at the copies below */
    pova_session_config config;
    pova_session_state state;
    pova_session_state savedState; /* while a compaction transaction is open */
    pova_compaction *compaction;   /* borrowed */
    bool replaying;                /* load, recovery, replay, fork: no state rules */

    pova::session::Entry *entries;
    size_t entryCount;
    size_t entryCap;

    uint64_t nextSequence;
    uint64_t currentTurn;
    uint64_t compactedThrough;
    uint64_t compactionCount;
    uint64_t journalSequence; /* of the last record written or replayed */

    char *summary;
    char *journalPath; /* NULL: no journal */
    char *summaryStyle;
    char *snapshotPath;

    pova_error persistenceError;
    bool hasPersistenceError;

    pova::session::FileList readFiles;
    pova::session::FileList modifiedFiles;

    uint32_t summaryGeneration;
    uint64_t summaryPromptTokens;
    uint64_t summaryOutputTokens;

    pova::session::UsageAnchor anchor;
    uint64_t profileFingerprint;

    uint32_t autoCompactStreak;
    bool statsDirty;

    uint64_t prefixEpoch; /* advances whenever the render's stable head may change */
    uint64_t runtimeId;

    uint64_t streakMark;
    uint64_t tailFloor;
    int lastPressure; /* pova_session_pressure last reported */

    const pova_session_hooks *hooks; /* borrowed */
    const pova_compaction_ops *compactionOps; /* borrowed; NULL: the built-in table */
    bool inHook;

    // render and driver
    pova_client *client;          /* borrowed model driver */
    pova_test_call_proc testCall; /* wins over the client when set */
    void *testCallUserData;

    // journal and statistics
    pova_session_stats stats; /* cached while statsDirty is clear */

    // snapshots and replay
    /* Scans for the calls and results of one turn start at the turn mark:
     * every entry below turnMarkIndex belongs to a turn before
     * turnMarkTurn. Pending-call walks start at pendingFloor: no entry below
     * it holds a pending call (answers are never taken back). Both keep
     * replaying and loading long histories linear. */
    uint64_t turnMarkTurn;
    size_t turnMarkIndex;
    size_t pendingFloor;
};

namespace pova::session {

/* Room for one more path (capacity 8, then doubling). */
bool fileListGrown(FileList &list);
/* Entries at or below boundary (entries are in sequence order). */
size_t countThrough(const pova_session *s, uint64_t boundary);
/* Pinned, or above both the compacted-through sequence and the tail floor. */
bool entryActive(const pova_session *s, const Entry &e);
/* Index of the newest pinned SYSTEM entry, SIZE_MAX when none. */
size_t newestPinnedSystemIndex(const pova_session *s);
/* Active, and of the pinned SYSTEM entries only the newest (pinnedSystem,
 * from newestPinnedSystemIndex): what a render shows and the budget counts. */
bool entryRendered(const pova_session *s, size_t index, size_t pinnedSystem);
/* Whether a TOOL entry after the ASSISTANT entry at index, in its turn,
 * answers id. */
bool answered(const pova_session *s, size_t assistant, const char *id);
/* Walks the pending tool calls in sequence and message order; with out,
 * stops at the stopAt-th and fills it. Returns the number walked. */
size_t forEachPending(const pova_session *s, size_t stopAt, pova_pending_tool_call *out);
size_t pendingCount(const pova_session *s);
/* The state that follows state once entry e is in the ledger; truncation
 * and forks rebuild the state by folding it over the entries from IDLE. */
pova_session_state stateAfter(const pova_session *s, pova_session_state state, const Entry &e);
/* povaSessionAddMessage; with take the entry takes *message itself (built
 * through the setters) and leaves it empty, instead of a copy. */
bool addEntry(pova_session *s, uint64_t turn, pova_message *message, uint32_t flags, bool take);
/* Deep copy through the message setters into an uninitialised *dst; on
 * failure *dst holds nothing. */
bool copyMessage(pova_message *dst, const pova_message *src);

/* Where the entries of turn may begin (see turnMarkIndex). */
inline size_t turnScanStart(const pova_session *s, uint64_t turn)
{
    return turn >= s->turnMarkTurn && s->turnMarkIndex <= s->entryCount ? s->turnMarkIndex : 0;
}
/* Entries from here on may belong to turn and later ones. */
inline void markTurn(pova_session *s, uint64_t turn)
{
    s->turnMarkTurn = turn;
    s->turnMarkIndex = s->entryCount;
}

/* Both paths a mutator must refuse from: a null session or a running hook. */
inline bool writable(const pova_session *s) { return s && !s->inHook; }

// render and driver
/* A model call or a compaction is under way: the driver and the model
 * profile stay as they are. */
inline bool callUnderway(pova_session_state state)
{
    return state == POVA_SESSION_STATE_MODEL_IN_FLIGHT || state == POVA_SESSION_STATE_COMPACTION_PREPARED ||
           state == POVA_SESSION_STATE_COMPACTION_IN_FLIGHT || state == POVA_SESSION_STATE_COMPACTION_COMMITTING;
}

}  // namespace pova::session

// render and driver
/* One model call through the session's driver: the test call under the
 * hook guard (stage "test_call"), else the bound client. */
extern "C" pova_result povaSessionCallDriver(pova_session *session, const pova_request *request,
                                             const pova_stream_callbacks *callbacks, pova_response **ppResponse,
                                             pova_error *error);

#endif
