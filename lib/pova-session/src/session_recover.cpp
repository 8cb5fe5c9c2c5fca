/* Rebuilding a session after a restart: the snapshot (or a new session)
 * with the journal records written after it replayed line by line, from
 * files (recovery, which cuts a torn last line away) or from caller buffers
 * under budgets (restore, which refuses one). */
#include "replay_internal.h"
#include "session_internal.h"

#include <tuz/error.h>
#include <tuz/file.h>
#include <tuz/json.h>
#include <tuz/jsonl.h>
#include <tuz/memory.h>

#include <string.h>

namespace {

using namespace pova::session;

// Sole owner of a session while it is being rebuilt: an early return on an error path destroys the
// half-replayed session through the destructor. Copying is deleted because two owners would
// destroy it twice.
struct Owned {
    pova_session *s;
    explicit Owned(pova_session *session) : s(session) {}
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    ~Owned() { povaSessionDestroy(s); }
    // Hands the session to the caller and leaves null behind, so the destructor no longer refers
    // to it. Only the success returns of recovery and restore call this.
    pova_session *release()
    {
        pova_session *out = s;
        s = nullptr;
        return out;
    }
};

// Frees the tree of one parsed line on each way out of the loop body in replayLines, so a record
// taken from array must not be kept beyond that line.
struct Records {
    xvalue *array = nullptr;
    Records() = default;
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;
    ~Records() { tuzValueRelease(array); }
};

/* Without a snapshot: a session from config (the defaults when none). */
pova_session *freshSession(const pova_session_config *config, bool dropSnapshotPath, pova_error *error)
{
    if (!config)
        return povaSessionCreate(nullptr, error);
    // The caller's config is const, so the path is cleared in a shallow copy. Restore asks for
    // this, while recovery keeps the path.
    pova_session_config c = *config;
    if (dropSnapshotPath)
        c.sSnapshotPath = nullptr;
    return povaSessionCreate(&c, error);
}

bool failWith(pova_error *error, pova_error_code code, const char *text)
{
    povaSessionSetError(error, code, text);
    return false;
}

/* Replays the lines of text. Recovery (no options) hands in only complete
 * lines; restore also enforces the record budget, the NUL check and refuses
 * a last line without its line feed. Each line is read on its own so that a
 * long journal never exists as one tree. */
bool replayLines(pova_session *s, const char *text, size_t length, const pova_session_restore_options *options,
                 pova_error *error)
{
    // Recovery is bound by the session's own journal limit, restore by the caller's. The same
    // figure caps a single line, since one line may be the whole journal.
    size_t budget = options ? options->iMaxJournalBytes : static_cast<size_t>(s->config.uJournalMaxBytes);
    xjsonlreadconfig config;
    tuzJsonlReadConfigInit(&config);
    config.Flags = XJSONL_READ_REJECT_EMPTY_LINES;
    config.Record.MaxInputBytes = budget;
    config.MaxInputBytes = budget;
    config.MaxRecords = 1;
    if (options) {
        config.Record.MaxDepth = options->uMaxDepth;
        config.Record.MaxValues = options->iMaxValues;
        config.MaxTotalValues = options->iMaxValues;
    }
    size_t records = 0;
    for (size_t at = 0; at < length; records++) {
        if (!povaSessionRestoreCheck(options, error))
            return false;
        // Tested before the line is parsed, so exactly iMaxRecords lines pass: with a budget of 2,
        // the third line arrives with records at 2 and is refused.
        if (options && records == options->iMaxRecords)
            return failWith(error, POVA_ERROR_LIMIT, "journal record budget exceeded");
        const char *line = text + at;
        const auto *lf = static_cast<const char *>(memchr(line, '\n', length - at));
        // Recovery ends its text at a line feed and so does not get here. A restore buffer that
        // stops in mid-line does, after the lines before it were replayed, and the caller then
        // drops the session.
        if (!lf)
            return failWith(error, POVA_ERROR_PARSE, "incomplete session journal tail");
        size_t size = static_cast<size_t>(lf - line) + 1;
        at += size;
        Records parsed;
        tuzClearError();
        parsed.array = tuzJsonlRead(xstrview{line, size}, &config);
        if (!parsed.array || tuzValueCount(parsed.array) != 1) {
            if (options)
                reportParseFailure(error, true, "cannot parse session journal record",
                                   "cannot parse session journal record");
            else
                povaSessionSetError(error, POVA_ERROR_PARSE,
                                    "invalid session journal record (see the jsonl error location)");
            return false;
        }
        const xvalue *record = tuzValueArrayGet(parsed.array, 0);
        if (options && !povaSessionRestoreCheck(options, error))
            return false;
        if (options && !povaSessionCheckNoNul(record))
            return failWith(error, POVA_ERROR_PARSE, "embedded NUL in persisted session text");
        uint64_t version;
        // The version is known only after parsing, but the checksum runs over the raw bytes and
        // before the record can change the session. Its range leaves out the line feed and a
        // carriage return before it: a 120-byte line ending in both gives n = 118.
        if (readCount(member(record, "version"), &version) && version >= 3) {
            size_t n = size - 1;
            if (n && line[n - 1] == '\r')
                n--;
            Checksum check = verifyChecksum(line, n, options, error);
            if (check == Checksum::Stopped)
                return false;
            if (check == Checksum::Mismatch)
                return failWith(error, POVA_ERROR_PARSE, "session journal checksum mismatch");
        }
        if (!povaSessionReplayRecord(s, record, options, error))
            return false;
    }
    return true;
}

// A null buffer is accepted only with a size of zero, which means empty. A zero budget is refused
// rather than read as unlimited, and uSize may exceed the struct known here but not fall short of
// it.
bool validOptions(const pova_session_restore_options *o, const void *snapshot, size_t snapshotBytes,
                  const void *journal, size_t journalBytes)
{
    if ((!snapshot && snapshotBytes) || (!journal && journalBytes))
        return false;
    return o->uSize >= sizeof *o && o->uAbiVersion == POVA_SESSION_RESTORE_ABI_VERSION && o->uReserved0 == 0 &&
           o->iMaxSnapshotBytes && o->iMaxJournalBytes && o->iMaxValues && o->iMaxRecords && o->uMaxDepth >= 1 &&
           o->uMaxDepth <= XJSON_DEPTH_DEFAULT;
}

}  // namespace

extern "C" {

pova_session *povaSessionRecover(const char *sSnapshotPath, const char *sJournalPath,
                                 const pova_session_config *pConfigIfNew, pova_error *error)
{
    pova_error local;
    pova_error *err = error ? error : &local;
    povaErrorInit(err);
    if (!sSnapshotPath || !*sSnapshotPath || !sJournalPath || !*sJournalPath) {
        povaSessionSetError(err, POVA_ERROR_INVALID_ARGUMENT, "snapshot and journal paths are required for recovery");
        return nullptr;
    }
    bool exists;
    uint64_t size;
    if (!povaSessionStatPath(sSnapshotPath, &exists, &size)) {
        povaSessionSetStorageError(err, "snapshot-stat", "failed to inspect the session snapshot", sSnapshotPath);
        return nullptr;
    }
    // pConfigIfNew takes effect only when no snapshot exists; with one it is ignored.
    Owned session(exists ? povaSessionLoad(sSnapshotPath, err) : freshSession(pConfigIfNew, false, err));
    pova_session *s = session.s;
    if (!s)
        return nullptr;
    if (!povaSessionStatPath(sJournalPath, &exists, &size)) {
        povaSessionSetStorageError(err, "journal-stat", "failed to inspect the session journal", sJournalPath);
        return nullptr;
    }
    if (exists && size) {
        uint64_t budget = s->config.uJournalMaxBytes;
        if (size > budget) {
            povaSessionSetError(err, POVA_ERROR_LIMIT, "session journal exceeds the replay budget");
            return nullptr;
        }
        size_t length = 0;
        tuzClearError();
        bytes data = tuzFileReadAll(sJournalPath, &length);
        if (!data) {
            povaSessionSetStorageError(err, "journal-read", "failed to read session journal", sJournalPath);
            return nullptr;
        }
        // Checked again on the bytes really read, because the file may have grown since it was
        // inspected.
        if (length > budget) {
            tuzFree(data);
            povaSessionSetError(err, POVA_ERROR_LIMIT, "session journal exceeds the replay budget");
            return nullptr;
        }
        const char *text = reinterpret_cast<const char *>(data);
        const auto *last = static_cast<const char *>(memrchr(text, '\n', length));
        // Length of the part made of whole lines. With 100 bytes read and the last line feed at
        // offset 89, complete is 90 and 10 bytes are tail; with no line feed it is 0 and nothing
        // is replayed.
        size_t complete = last ? static_cast<size_t>(last - text) + 1 : 0;
        s->replaying = true;
        bool replayed = replayLines(s, text, complete, nullptr, err);
        tuzFree(data);
        if (!replayed)
            return nullptr;
        // A crash during an append leaves part of one line: that mutation
        // was never acknowledged, so it goes.
        tuzClearError();
        // The cut waits until the whole lines have replayed, so a journal that fails replay stays
        // as it was on disk. It must come before the journal is attached, or the next record would
        // be written behind the torn one.
        if (complete < length && !tuzFileSetSize(sJournalPath, complete)) {
            povaSessionSetStorageError(err, "journal-tail-truncate", "failed to discard an incomplete session journal tail",
                                       sJournalPath);
            return nullptr;
        }
    }
    if (!povaSessionAttachJournal(s, sJournalPath, err))
        return nullptr;
    // Replay mode lasts until the journal is attached and ends before the event goes out.
    s->replaying = false;
    s->statsDirty = true;
    povaSessionEmitEvent(s, POVA_SESSION_EVENT_SESSION_RECOVERED, 0, 0, nullptr);
    return session.release();
}

pova_session *povaSessionRestore(const void *pSnapshot, size_t iSnapshotBytes, const void *pJournal,
                                 size_t iJournalBytes, const pova_session_restore_options *options, pova_error *error)
{
    pova_error local;
    pova_error *err = error ? error : &local;
    povaErrorInit(err);
    pova_session_restore_options defaults;
    povaSessionRestoreOptionsInit(&defaults);
    const pova_session_restore_options *o = options ? options : &defaults;
    if (!validOptions(o, pSnapshot, iSnapshotBytes, pJournal, iJournalBytes)) {
        povaSessionSetError(err, POVA_ERROR_INVALID_ARGUMENT, "invalid session restoration options or buffers");
        return nullptr;
    }
    if (!povaSessionRestoreCheck(o, err))
        return nullptr;
    if (iSnapshotBytes > o->iMaxSnapshotBytes || iJournalBytes > o->iMaxJournalBytes) {
        povaSessionSetError(err, POVA_ERROR_LIMIT, "session restoration byte budget exceeded");
        return nullptr;
    }
    Owned session(iSnapshotBytes ? povaSessionParseSnapshot(pSnapshot, iSnapshotBytes, o, err)
                                 : freshSession(o->pConfigIfNew, true, err));
    pova_session *s = session.s;
    if (!s)
        return nullptr;
    // This limit belongs to the session and can be lower than the caller's, so it can be tested
    // only once the snapshot or the config has set it.
    if (iJournalBytes > s->config.uJournalMaxBytes) {
        povaSessionSetError(err, POVA_ERROR_LIMIT, "journal exceeds restored session replay budget");
        return nullptr;
    }
    s->replaying = true;
    // The last check covers the time spent on the final record and the case of an empty journal,
    // where the loop and its own checks do not run.
    if (!replayLines(s, static_cast<const char *>(pJournal), iJournalBytes, o, err) ||
        !povaSessionRestoreCheck(o, err))
        return nullptr;
    s->replaying = false;
    s->statsDirty = true;
    return session.release();
}

}  // extern "C"
