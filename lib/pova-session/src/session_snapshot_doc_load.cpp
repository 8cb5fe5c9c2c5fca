/* The snapshot reader: parse under the caller's budgets, check the frame,
 * the checksum and the shape, then rebuild the session with its replay
 * flag set, entry by entry through the ledger's own shape rules. */
#include "replay_internal.h"
#include "session_internal.h"

#include <tuz/error.h>
#include <tuz/json.h>
#include <tuz/jsonl.h>

#include <stdlib.h>
#include <string.h>

namespace pova::session {

// Memory exhaustion is tested first and reported under its own code, with the budget text. A limit
// error from the JSON or JSONL reader counts as a budget failure only when the caller set budgets;
// everything else, including no current error at all, becomes a parse error.
void reportParseFailure(pova_error *error, bool budgets, const char *budgetText, const char *parseText)
{
    const xerror *e = tuzGetError();
    if (e && tuzErrorKind(e) == XERR_MEMORY)
        povaSessionSetError(error, POVA_ERROR_OUT_OF_MEMORY, budgetText);
    else if (budgets && e &&
             (tuzErrorFind(e, TUZ_JSON_DOMAIN, XJSON_ERROR_LIMIT) || tuzErrorFind(e, TUZ_JSONL_DOMAIN, XJSONL_ERROR_LIMIT)))
        povaSessionSetError(error, POVA_ERROR_LIMIT, budgetText);
    else
        povaSessionSetError(error, POVA_ERROR_PARSE, parseText);
}

// Lengths are compared before the bytes, so a prefix or a string with extra bytes after an
// embedded NUL does not match. A null or non-string value gives false, which lets callers pass a
// lookup result directly.
bool textIs(const xvalue *value, const char *text)
{
    xstrview v;
    size_t n = strlen(text);
    return value && tuzValueType(value) == XVALUE_STRING && tuzValueGetString(value, &v) && v.Size == n &&
           memcmp(v.Data, text, n) == 0;
}

}  // namespace pova::session

namespace {

using namespace pova::session;

constexpr const char kInvalidState[] = "unsupported, invalid, or checksum-damaged session state";
constexpr uint64_t kMax32 = UINT32_MAX;
// Stopping one short of the 64-bit maximum leaves room for the sequence that follows the last
// entry.
constexpr uint64_t kMaxSequence = UINT64_MAX - 1;

// Owns the parsed document and releases it on each return path of the parser. Copying is disabled
// because two owners would release the same root twice.
struct Tree {
    xvalue *root = nullptr;
    Tree() = default;
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;
    ~Tree() { tuzValueRelease(root); }
};

/* The counters of the document's top level, shape-checked. */
struct Counters {
    uint64_t currentTurn = 0;
    uint64_t nextSequence = 0;
    // Tells an absent next_sequence from a stored zero: fill derives the value in the first case
    // and rejects the document in the second.
    bool hasNextSequence = false;
    uint64_t journalSequence = 0;
    uint64_t compactedThrough = 0;
    uint64_t compactionCount = 0;
    uint64_t summaryGeneration = 0;
    uint64_t promptAtBirth = 0;
    uint64_t outputAtBirth = 0;
    uint64_t tailFloor = 0;
    uint64_t fillSeen = 0;
    // Borrowed from the parsed document, so it is valid only while the Tree lives; fill copies it
    // into the session.
    const char *summary = nullptr;
};

bool readCounters(const xvalue *root, uint64_t version, Counters &c)
{
    c.hasNextSequence = member(root, "next_sequence") != nullptr;
    // From version 3 on the value is stored as checkpoint_sequence. The older key is read first in
    // either case, so the newer one wins when a document carries both.
    const char *journalKey = version >= 3 ? "checkpoint_sequence" : "journal_sequence";
    return optionalCount(root, "current_turn", UINT64_MAX, &c.currentTurn) &&
           optionalCount(root, "next_sequence", UINT64_MAX, &c.nextSequence) &&
           optionalCount(root, "journal_sequence", UINT64_MAX, &c.journalSequence) &&
           optionalCount(root, journalKey, UINT64_MAX, &c.journalSequence) &&
           optionalCount(root, "compacted_through", UINT64_MAX, &c.compactedThrough) &&
           optionalCount(root, "compaction_count", UINT64_MAX, &c.compactionCount) &&
           optionalCount(root, "summary_prompt_at_birth", UINT64_MAX, &c.promptAtBirth) &&
           optionalCount(root, "summary_output_at_birth", UINT64_MAX, &c.outputAtBirth) &&
           optionalCount(root, "tail_floor", UINT64_MAX, &c.tailFloor) &&
           optionalCount(root, "summary_generation", kMax32, &c.summaryGeneration) &&
           optionalCount(root, "fill_seen", 1, &c.fillSeen) && optionalText(root, "summary", &c.summary);
}

// An absent key leaves the default untouched. Integers are accepted because the writer prints a
// whole trigger without a decimal point: 1.0 comes back as the integer 1. Strings, booleans and
// other types are shape errors.
bool readTrigger(const xvalue *object, const char *key, double *out)
{
    const xvalue *v = member(object, key);
    if (!v)
        return true;
    uint64_t n;
    if (tuzValueType(v) == XVALUE_FLOAT)
        return tuzValueGetFloat(v, out);
    if (readCount(v, &n)) {
        *out = static_cast<double>(n);
        return true;
    }
    // Reached by integers that readCount does not accept, such as -1, which becomes -1.0. Only the
    // type is judged here, not whether the trigger makes sense.
    int64 negative;
    if (tuzValueType(v) == XVALUE_INT && tuzValueGetInt(v, &negative)) {
        *out = static_cast<double>(negative);
        return true;
    }
    return false;
}

/* The saved configuration over the reader's defaults; false on a shape
 * violation. The style points into the document. */
bool readConfig(const xvalue *root, pova_session_config *c)
{
    // Defaults are set before the lookup, so they serve both a document without a config object
    // and a config that lacks single keys. Fields not named below start at zero.
    memset(c, 0, sizeof *c);
    c->uContextWindowTokens = 204800;
    c->uMaxOutputTokens = 131072;
    c->uRecentTurnsToKeep = 4;
    c->uToolPruneBytes = 65536;
    c->uSummaryMaxTokens = 32768;
    c->uSummaryMinTokens = 64;
    c->fPruneTrigger = 0.75;
    c->fCompactTrigger = 0.95;
    c->eWindowMode = POVA_WINDOW_SHARED_CONTEXT;
    c->eJournalDurability = POVA_SESSION_DURABILITY_FLUSH;
    const xvalue *config = member(root, "config");
    if (!config)
        return true;
    if (tuzValueType(config) != XVALUE_OBJECT)
        return false;
    static const struct {
        const char *key;
        uint32_t pova_session_config::*field;
    } narrow[] = {
        {"max_output_tokens", &pova_session_config::uMaxOutputTokens},
        {"output_reserve_tokens", &pova_session_config::uOutputReserveTokens},
        {"safety_reserve_tokens", &pova_session_config::uSafetyReserveTokens},
        {"recent_turns_to_keep", &pova_session_config::uRecentTurnsToKeep},
        {"tool_prune_bytes", &pova_session_config::uToolPruneBytes},
        {"summary_max_tokens", &pova_session_config::uSummaryMaxTokens},
        {"summary_min_tokens", &pova_session_config::uSummaryMinTokens},
        {"compaction_required_sections", &pova_session_config::uCompactionRequiredSections},
        {"keep_recent_tokens", &pova_session_config::uKeepRecentTokens},
        {"summary_max_bytes", &pova_session_config::uSummaryMaxBytes},
        {"user_message_cap_bytes", &pova_session_config::uUserMessageCapBytes},
        {"tool_result_cap_bytes", &pova_session_config::uToolResultCapBytes},
        {"tool_result_total_cap_bytes", &pova_session_config::uToolResultTotalCapBytes},
    };
    // Each value passes through a 64-bit variable preloaded with the default. The kMax32 bound
    // makes the narrowing lossless: 4294967296 is rejected where a bare cast would turn it into 0.
    for (const auto &row : narrow) {
        uint64_t v = c->*row.field;
        if (!optionalCount(config, row.key, kMax32, &v))
            return false;
        c->*row.field = static_cast<uint32_t>(v);
    }
    uint64_t mode = c->eWindowMode, durability = c->eJournalDurability;
    const char *style;
    if (!optionalCount(config, "context_window_tokens", UINT64_MAX, &c->uContextWindowTokens) ||
        !optionalCount(config, "journal_max_bytes", UINT64_MAX, &c->uJournalMaxBytes) ||
        !optionalCount(config, "max_input_tokens", UINT64_MAX, &c->uMaxInputTokens) ||
        !optionalCount(config, "window_mode", kMax32, &mode) ||
        !optionalCount(config, "journal_durability", kMax32, &durability) ||
        !optionalText(config, "summary_style", &style) || !readTrigger(config, "prune_trigger", &c->fPruneTrigger) ||
        !readTrigger(config, "compact_trigger", &c->fCompactTrigger))
        return false;
    c->eWindowMode = static_cast<pova_window_mode>(mode);
    c->eJournalDurability = static_cast<pova_session_durability>(durability);
    c->sSummaryStyle = style;
    return true;
}

// Unlike the optional counters, the entries array must be present, though it may be empty. The
// caller must have set currentTurn already, because an entry from a later turn is refused. False
// can come with or without a code in error; the parser sorts that out at the end.
bool readEntries(pova_session *s, const xvalue *root, uint64_t version, const pova_session_restore_options *options,
                 pova_error *error)
{
    const xvalue *entries = member(root, "entries");
    if (!entries || tuzValueType(entries) != XVALUE_ARRAY)
        return false;
    size_t n = tuzValueCount(entries);
    uint64_t newestTurn = 0;
    for (size_t i = 0; i < n; i++) {
        if (!povaSessionRestoreCheck(options, error))
            return false;
        const xvalue *e = tuzValueArrayGet(entries, i);
        // An entry without a sequence takes the next free one. Explicit sequences may leave gaps
        // but not go back: with nextSequence at 5, an entry numbered 9 is accepted and one
        // numbered 4 is refused.
        uint64_t turn, sequence = s->nextSequence, flags = 0;
        if (!readCount(member(e, "turn"), &turn) || !optionalCount(e, "sequence", kMaxSequence, &sequence) ||
            !optionalCount(e, "flags", kMax32, &flags) || sequence < s->nextSequence || turn > s->currentTurn)
            return false;
        pova_message m;
        if (!povaSessionDecodeMessage(e, version, options, &m, error))
            return false;
        // addEntry is not passed a sequence, so the stored number has to be put into the session
        // before the call.
        s->nextSequence = sequence;
        // Entries are in sequence order: every one before the first of a
        // newer turn belongs to an older turn.
        if (turn > newestTurn) {
            // Turns 1, 1, 2 mark turn 1 at the first entry and turn 2 at the third. The mark is
            // set before the entry is added, so the entry itself falls on the newer side.
            newestTurn = turn;
            markTurn(s, turn);
        }
        bool added = addEntry(s, turn, &m, static_cast<uint32_t>(flags), true);
        // The decoded message is released before the result is examined, so a refused entry does
        // not leak it.
        povaMessageUnit(&m);
        if (!added)
            return false;
    }
    return true;
}

// A missing path list is fine only if its sequence list is missing too. Paths without sequences
// are accepted and each is noted with sequence 0.
bool readFileList(pova_session *s, const xvalue *root, bool modified)
{
    const xvalue *paths = member(root, modified ? "modified_files" : "read_files");
    const xvalue *sequences = member(root, modified ? "modified_file_sequences" : "read_file_sequences");
    if (!paths)
        return !sequences;
    size_t n = tuzValueCount(paths);
    if (tuzValueType(paths) != XVALUE_ARRAY ||
        (sequences && (tuzValueType(sequences) != XVALUE_ARRAY || tuzValueCount(sequences) != n)))
        return false;
    // A path must be a non-empty string without a NUL, since notePath receives only a character
    // pointer and no length. Its sequence must lie below nextSequence: with 10 as the next one, 0
    // to 9 pass. That is why fill settles nextSequence before it reads these lists.
    for (size_t i = 0; i < n; i++) {
        const xvalue *p = tuzValueArrayGet(paths, i);
        xstrview path;
        uint64_t after = 0;
        if (tuzValueType(p) != XVALUE_STRING || !tuzValueGetString(p, &path) || !path.Size ||
            memchr(path.Data, 0, path.Size) || (sequences && !readCount(tuzValueArrayGet(sequences, i), &after)) ||
            after >= s->nextSequence || !notePath(s, modified, path.Data, after))
            return false;
    }
    return true;
}

/* Steps after creation; false leaves the session for the caller to destroy. */
bool fill(pova_session *s, const xvalue *root, uint64_t version, const Counters &c,
          const pova_session_restore_options *options, pova_error *error)
{
    // The flag stays set for the whole rebuild and is cleared only on success. A failed session
    // keeps it, which is why the caller has to destroy that session and not hand it out.
    s->replaying = true;
    s->currentTurn = c.currentTurn;
    if (!copyText(c.summary, &s->summary) || !readEntries(s, root, version, options, error))
        return false;
    // The stored value may lie beyond the entries but not behind them, and must exceed both marks:
    // with compacted_through at 12 it has to be at least 13. Without a stored value, the position
    // reached by reading the entries is used.
    uint64_t next = c.hasNextSequence ? c.nextSequence : s->nextSequence;
    if (next < 1 || next < s->nextSequence || next <= c.compactedThrough || next <= c.tailFloor)
        return false;
    s->nextSequence = next;
    s->journalSequence = c.journalSequence;
    s->compactedThrough = c.compactedThrough;
    s->compactionCount = c.compactionCount;
    s->summaryGeneration = static_cast<uint32_t>(c.summaryGeneration);
    s->summaryPromptTokens = c.promptAtBirth;
    s->summaryOutputTokens = c.outputAtBirth;
    // A floor at or below the compacted range is dropped to 0: with compacted_through at 40, a
    // floor of 40 becomes 0 and 41 is kept.
    s->tailFloor = c.tailFloor > c.compactedThrough ? c.tailFloor : 0;
    // The anchor is reset first, so a null or missing context_usage leaves it empty apart from the
    // separately stored fillSeen flag.
    s->anchor = UsageAnchor{};
    s->anchor.fillSeen = c.fillSeen != 0;
    const xvalue *usage = member(root, "context_usage");
    if (usage && tuzValueType(usage) != XVALUE_NULL && !readUsageAnchor(s, usage))
        return false;
    if (!readFileList(s, root, false) || !readFileList(s, root, true) || !povaSessionRestoreCheck(options, error))
        return false;
    s->replaying = false;
    // Marks the statistics as stale, since the fields were filled in directly.
    s->statsDirty = true;
    return true;
}

}  // namespace

extern "C" pova_session *povaSessionParseSnapshot(const void *bytes, size_t length,
                                                  const pova_session_restore_options *options, pova_error *error)
{
    pova_error local;
    // The error code is read back further down, so a local record stands in when the caller passes
    // none.
    pova_error *err = error ? error : &local;
    povaErrorInit(err);
    if (!povaSessionRestoreCheck(options, err))
        return nullptr;
    Tree doc;
    xstrview text{static_cast<const char *>(bytes), length};
    tuzClearError();
    // With options, size, value count and depth are bounded while parsing, so an oversized
    // document fails before a session is created. Without them the library's plain parse is used.
    if (options) {
        xjsonreadconfig config;
        tuzJsonReadConfigInit(&config);
        config.MaxInputBytes = options->iMaxSnapshotBytes;
        config.MaxValues = options->iMaxValues;
        config.MaxDepth = options->uMaxDepth;
        doc.root = tuzJsonRead(text, &config);
    } else {
        doc.root = tuzJsonParse(text);
    }
    if (!doc.root) {
        reportParseFailure(err, options != nullptr, "cannot parse session state within budget", kInvalidState);
        return nullptr;
    }
    const xvalue *root = doc.root;
    uint64_t version;
    // Format and version are settled first because the version decides whether a checksum is
    // required and which counter key applies.
    if (!textIs(member(root, "format"), "pova-session") || !readCount(member(root, "version"), &version) ||
        version < 1 || version > POVA_SESSION_PERSISTENCE_VERSION) {
        povaSessionSetError(err, POVA_ERROR_PARSE, kInvalidState);
        return nullptr;
    }
    if (!povaSessionRestoreCheck(options, err))
        return nullptr;
    // Versions 1 and 2 go on without this step. The check runs over the raw input bytes, not the
    // parsed tree, so text must still be the exact input. Results other than a mismatch return
    // with err as verifyChecksum left it.
    if (version >= 3) {
        Checksum check = verifyChecksum(text.Data, length, options, err);
        if (check != Checksum::Valid) {
            if (check == Checksum::Mismatch)
                povaSessionSetError(err, POVA_ERROR_PARSE, "session checksum mismatch");
            return nullptr;
        }
    }
    if (options && !povaSessionCheckNoNul(root)) {
        povaSessionSetError(err, POVA_ERROR_PARSE, "embedded NUL in persisted session text");
        return nullptr;
    }
    Counters counters;
    pova_session_config config;
    if (!readCounters(root, version, counters) || !readConfig(root, &config)) {
        povaSessionSetError(err, POVA_ERROR_PARSE, kInvalidState);
        return nullptr;
    }
    // Creation applies its own argument checks to the saved configuration. An invalid argument is
    // turned into a parse error, because the bad value came from the document and not from the
    // caller. The document must still be alive here, as the style points into it.
    pova_session *s = povaSessionCreate(&config, err);
    if (!s) {
        if (err->eCode == POVA_ERROR_INVALID_ARGUMENT)
            povaSessionSetError(err, POVA_ERROR_PARSE, "invalid saved session config");
        return nullptr;
    }
    // Clearing the runtime error here keeps a leftover from an earlier step from being mistaken
    // for a memory failure inside fill.
    tuzClearError();
    if (fill(s, root, version, counters, options, err))
        return s;
    povaSessionDestroy(s);
    // Timeout, cancellation and memory codes already set by the steps in fill are passed on
    // unchanged. Other failures are sorted by the runtime's current error: memory exhaustion keeps
    // its own code, and the rest is reported as invalid entry data.
    pova_error_code code = err->eCode;
    if (code == POVA_ERROR_TIMEOUT || code == POVA_ERROR_CANCELLED || code == POVA_ERROR_OUT_OF_MEMORY)
        return nullptr;
    const xerror *e = tuzGetError();
    if (e && tuzErrorKind(e) == XERR_MEMORY)
        povaSessionSetError(err, POVA_ERROR_OUT_OF_MEMORY, "out of memory while loading session state");
    else
        povaSessionSetError(err, POVA_ERROR_PARSE, "invalid session entry data");
    return nullptr;
}
