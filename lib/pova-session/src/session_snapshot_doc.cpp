/* Writing snapshots: the document (keys in a fixed order, no spaces, no
 * final line feed, a CRC-32 over every byte before its checksum field),
 * the atomic save, the checkpoint that drops the covered journal, and
 * loading a snapshot file. Conversations hold tool output and file
 * contents, so a snapshot is created 0600 like the journal. */
#include "journal_internal.h"
#include "replay_internal.h"
#include "session_internal.h"

#include <tuz/crc32.h>
#include <tuz/error.h>
#include <tuz/file.h>
#include <tuz/memory.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

using namespace pova::session;

constexpr uint32_t kSnapshotMode = 0600;

// Transient means that povaSessionIsStable rejects the state. povaSessionSave refuses such a
// session before it serializes or writes anything.
bool transient(pova_session_state state) { return !povaSessionIsStable(state); }

// Seventeen significant digits let a double survive the trip to text and back. Whole values lose
// their decimal point, so 1.0 is written as 1 and readTrigger has to accept integers for these
// keys.
void real(JournalText &out, const char *name, double value)
{
    char digits[40];
    int n = snprintf(digits, sizeof digits, "%.17g", value);
    out.key(name);
    out.raw(digits, static_cast<size_t>(n));
}

// The key names must match those readConfig looks up, because a key it does not find leaves the
// reader's default in place. Both enums go out as plain numbers, which makes their numeric values
// part of the file format.
void configObject(JournalText &out, const pova_session_config &c)
{
    // The first member is spelled out by hand because the key and field helpers put a comma before
    // the name, which would be invalid JSON right after the opening brace.
    out.raw(",\"config\":{\"context_window_tokens\":");
    out.number(c.uContextWindowTokens);
    out.field("max_output_tokens", c.uMaxOutputTokens);
    out.field("output_reserve_tokens", c.uOutputReserveTokens);
    out.field("safety_reserve_tokens", c.uSafetyReserveTokens);
    out.field("recent_turns_to_keep", c.uRecentTurnsToKeep);
    out.field("tool_prune_bytes", c.uToolPruneBytes);
    out.field("summary_max_tokens", c.uSummaryMaxTokens);
    out.field("summary_min_tokens", c.uSummaryMinTokens);
    out.field("compaction_required_sections", c.uCompactionRequiredSections);
    real(out, "prune_trigger", c.fPruneTrigger);
    real(out, "compact_trigger", c.fCompactTrigger);
    out.field("keep_recent_tokens", c.uKeepRecentTokens);
    out.field("summary_max_bytes", c.uSummaryMaxBytes);
    out.field("user_message_cap_bytes", c.uUserMessageCapBytes);
    out.field("tool_result_cap_bytes", c.uToolResultCapBytes);
    out.field("tool_result_total_cap_bytes", c.uToolResultTotalCapBytes);
    out.field("journal_max_bytes", c.uJournalMaxBytes);
    out.field("window_mode", static_cast<uint64_t>(c.eWindowMode));
    out.field("max_input_tokens", c.uMaxInputTokens);
    out.field("journal_durability", static_cast<uint64_t>(c.eJournalDurability));
    out.field("summary_style", c.sSummaryStyle);
    out.raw("}");
}

/* ,"name":[…] of count items written by item(i). */
template <class Item> void array(JournalText &out, const char *name, size_t count, Item &&item)
{
    out.key(name);
    out.raw("[");
    for (size_t i = 0; i < count; i++) {
        // The comma precedes each item but the first, so a count of zero gives [] and nothing
        // trails the last item.
        if (i)
            out.raw(",");
        item(i);
    }
    out.raw("]");
}

// Paths and sequences form two parallel arrays: item i of one belongs to item i of the other. Both
// must come from the same list, since readFileList rejects arrays of different lengths.
void fileLists(JournalText &out, const char *name, const char *sequencesName, const FileList &list)
{
    array(out, name, list.count, [&](size_t i) { out.string(list.paths[i]); });
    array(out, sequencesName, list.count, [&](size_t i) { out.number(list.afterSequences[i]); });
}

/* The whole document; false when memory ran out. */
bool document(const pova_session *s, JournalText &out)
{
    // Entries dominate: reserving their rough size once avoids most regrowth.
    size_t guess = 4096;
    // Two entries of 100 tokens each give 4096 + 2 * (256 + 400) = 5408 bytes. The figure is a
    // hint for the buffer and puts no limit on the document.
    for (size_t i = 0; i < s->entryCount; i++)
        guess += 256 + s->entries[i].tokens * 4;
    out.reserve(guess);
    out.raw("{\"format\":\"pova-session\",\"version\":4");
    configObject(out, s->config);
    out.field("next_sequence", s->nextSequence);
    out.field("checkpoint_sequence", s->journalSequence);
    out.field("current_turn", s->currentTurn);
    out.field("compacted_through", s->compactedThrough);
    out.field("compaction_count", s->compactionCount);
    out.field("summary_generation", s->summaryGeneration);
    out.field("summary_prompt_at_birth", s->summaryPromptTokens);
    out.field("summary_output_at_birth", s->summaryOutputTokens);
    out.field("tail_floor", s->tailFloor);
    // The flag sits outside context_usage so that it is kept even when the anchor is not valid and
    // that object is written as null.
    out.field("fill_seen", s->anchor.fillSeen ? 1 : 0);
    out.key("context_usage");
    if (s->anchor.valid) {
        out.raw("{\"fill_tokens\":");
        out.number(s->anchor.fill);
        out.field("prefix_estimate", s->anchor.prefixEstimate);
        out.field("through_sequence", s->anchor.throughSequence);
        out.field("cached_input_tokens", s->anchor.cachedInput);
        out.field("profile_fingerprint", s->profileFingerprint);
        out.raw("}");
    } else {
        out.raw("null");
    }
    out.field("summary", s->summary);
    fileLists(out, "read_files", "read_file_sequences", s->readFiles);
    fileLists(out, "modified_files", "modified_file_sequences", s->modifiedFiles);
    array(out, "entries", s->entryCount, [&](size_t i) {
        const Entry &e = s->entries[i];
        entryObject(out, e.sequence, e.turn, e.flags, &e.message);
    });
    // Failures collect in this flag, so the writers above need no checks of their own. Testing it
    // here keeps a checksum from being computed over a truncated document.
    if (out.Failed)
        return false;
    char tail[32];
    // The CRC argument is evaluated before the tail is appended, so it covers the bytes up to but
    // not including the comma before the checksum key. The value is padded to eight digits, for
    // example 00001a2b, which makes the tail 23 characters plus its terminator.
    int n = snprintf(tail, sizeof tail, ",\"checksum\":\"%08x\"}", static_cast<unsigned>(tuzCrc32(out.Data, out.Size)));
    out.raw(tail, static_cast<size_t>(n));
    return !out.Failed;
}

/* The directory part of path ("." when it has none). */
bool directoryOf(const char *path, char **directory)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        return copyText(".", directory);
    // A slash in first position is kept, so "/a" yields "/" and not an empty name, while "dir/a"
    // yields "dir". The caller frees the result with free.
    size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    char *dir = static_cast<char *>(allocBlock(n + 1));
    if (!dir)
        return false;
    memcpy(dir, path, n);
    dir[n] = '\0';
    *directory = dir;
    return true;
}

/* Writes data to a sibling created with the snapshot's mode and renames it
 * over path; on failure the sibling is gone and path untouched. The
 * runtime's current error says why. */
bool publish(const char *path, const char *data, size_t size)
{
    char *directory = nullptr;
    if (!directoryOf(path, &directory))
        return false;
    str sibling = nullptr;
    tuzClearError();
    // The temporary file goes into the target's own directory so that the final rename does not
    // have to cross file systems.
    xfile *file = tuzFileCreateUnique(directory, ".pova-session-", ".tmp", kSnapshotMode, &sibling);
    free(directory);
    if (!file)
        return false;
    size_t written = 0;
    // A short write or failed flush skips the rename but not the close below, so the handle is
    // released on both paths.
    bool ok = tuzWriteFull(file, data, size, &written) && tuzFlush(file);
    // Closing reports delayed write errors; the first failure stays current.
    bool closed = tuzClose(file);
    ok = ok && closed && tuzPathRename(sibling, path, true);
    if (!ok) {
        // The cause is taken out before the cleanup and put back after it, because a failing
        // delete could otherwise replace the error the caller is meant to report.
        xerror *cause = tuzTakeError();
        tuzFileDelete(sibling);
        tuzSetErrorTake(cause);
    }
    tuzFree(sibling);
    return ok;
}

}  // namespace

extern "C" {

void povaSessionRestoreOptionsInit(pova_session_restore_options *options)
{
    if (!options)
        return;
    // Clearing the whole structure first gives zero to the fields not set below.
    memset(options, 0, sizeof *options);
    options->uSize = sizeof *options;
    options->uAbiVersion = POVA_SESSION_RESTORE_ABI_VERSION;
    // Shifting by 20 counts in MiB, so the limits are 32 MiB (33554432 bytes) for a snapshot and
    // 64 MiB for a journal.
    options->iMaxSnapshotBytes = 32u << 20;
    options->iMaxJournalBytes = 64u << 20;
    options->iMaxValues = 262144;
    options->iMaxRecords = 65536;
    options->uMaxDepth = 64;
}

bool povaSessionSave(const pova_session *session, const char *sPath, pova_error *error)
{
    povaErrorInit(error);
    if (!session || !sPath || !*sPath) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, "session path is required");
        return false;
    }
    if (transient(session->state)) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, "session state is transient and cannot be snapshotted");
        return false;
    }
    // The document is built completely in memory before the disk is touched, so running out of
    // memory here leaves an existing snapshot as it was.
    JournalText text;
    if (!document(session, text)) {
        povaSessionSetError(error, POVA_ERROR_OUT_OF_MEMORY, "failed to serialize session state");
        return false;
    }
    if (!publish(sPath, text.Data, text.Size)) {
        povaSessionSetStorageError(error, "snapshot-write", "failed to atomically write session state", sPath);
        return false;
    }
    return true;
}

// Saving comes strictly before deleting the journal. If a later step fails, the new snapshot is
// already in place and the journal may remain beside it; the reverse order could lose records held
// nowhere else. A false result therefore does not mean that no snapshot was written.
bool povaSessionCheckpoint(pova_session *session, const char *sSnapshotPath, pova_error *error)
{
    povaErrorInit(error);
    if (!session || !sSnapshotPath || !*sSnapshotPath) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, "session and snapshot path are required");
        return false;
    }
    if (!povaSessionSave(session, sSnapshotPath, error))
        return false;
    // A session without a journal path has nothing to remove and goes straight to the event. A
    // journal file that does not exist counts as success too.
    if (const char *journal = session->journalPath) {
        bool exists;
        uint64_t size;
        if (!povaSessionStatPath(journal, &exists, &size)) {
            povaSessionSetStorageError(error, "journal-stat",
                                       "session checkpoint is durable but the covered journal could not be inspected",
                                       journal);
            return false;
        }
        tuzClearError();
        if (exists && !tuzFileDelete(journal)) {
            povaSessionSetStorageError(error, "journal-delete",
                                       "session checkpoint is durable but covered journal records could not be removed",
                                       journal);
            return false;
        }
    }
    // The event is sent only once both the save and the journal removal have succeeded.
    povaSessionEmitEvent(session, POVA_SESSION_EVENT_CHECKPOINT_SAVED, 0, 0, nullptr);
    return true;
}

pova_session *povaSessionLoad(const char *sPath, pova_error *error)
{
    povaErrorInit(error);
    if (!sPath || !*sPath) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, "session path is required");
        return nullptr;
    }
    size_t size = 0;
    tuzClearError();
    bytes data = tuzFileReadAll(sPath, &size);
    if (!data) {
        povaSessionSetStorageError(error, "snapshot-read", "failed to read session state", sPath);
        return nullptr;
    }
    // Null options mean that this path parses without the caller budgets and skips the
    // document-wide NUL check. The file buffer is freed right afterwards, so the session must not
    // keep pointers into it.
    pova_session *s = povaSessionParseSnapshot(data, size, nullptr, error);
    tuzFree(data);
    return s;
}

}  // extern "C"
