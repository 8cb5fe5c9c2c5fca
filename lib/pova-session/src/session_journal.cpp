/* The journal writer and the operations that attach, flush and detach a
 * journal. A record reaches the file before its mutation becomes visible;
 * a failed append either leaves the file as it was (the session unchanged)
 * or moves the session to RECOVERY_REQUIRED, so no later record is ever
 * appended behind a torn one. The file is opened and closed per record. */
#include "journal_internal.h"
#include "session_internal.h"

#include <tuz/error.h>
#include <tuz/file.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace pova::session {

namespace {

constexpr uint32_t kJournalMode = 0600; // whole conversations, tool output included

// While either state holds, writeRecord and povaSessionFlushJournal refuse to touch the file, so
// nothing is appended behind a record that may be torn or that the session never took in.
bool blocked(pova_session_state state)
{
    return state == POVA_SESSION_STATE_RECOVERY_REQUIRED || state == POVA_SESSION_STATE_CORRUPT;
}

// Stricter than blocked: a journal may not be switched on while a model call or a compaction is
// under way either, since its first record would then describe a change whose start the file does
// not hold.
bool configurable(pova_session_state state)
{
    switch (state) {
    case POVA_SESSION_STATE_MODEL_IN_FLIGHT:
    case POVA_SESSION_STATE_COMPACTION_PREPARED:
    case POVA_SESSION_STATE_COMPACTION_IN_FLIGHT:
    case POVA_SESSION_STATE_COMPACTION_COMMITTING:
    case POVA_SESSION_STATE_RECOVERY_REQUIRED:
    case POVA_SESSION_STATE_CORRUPT:
        return false;
    default:
        return true;
    }
}

void clearStored(pova_session *s)
{
    povaErrorInit(&s->persistenceError);
    s->hasPersistenceError = false;
}

// Builds the stored error from the runtime's current error, so it has to run straight after the
// failing call, before a tuzClearError or a further file call replaces that error.
void storeStorage(pova_session *s, const char *operation, const char *text)
{
    povaErrorInit(&s->persistenceError);
    povaSessionSetStorageError(&s->persistenceError, operation, text, s->journalPath);
    s->hasPersistenceError = true;
}

void storeCode(pova_session *s, pova_error_code code, const char *text)
{
    povaErrorInit(&s->persistenceError);
    povaSessionSetError(&s->persistenceError, code, text);
    s->hasPersistenceError = true;
}

// The session stays in memory as it is, but from here on writeRecord refuses each record while a
// journal path is set.
void enterRecovery(pova_session *s)
{
    s->state = POVA_SESSION_STATE_RECOVERY_REQUIRED;
    s->statsDirty = true;
}

/* Puts the file back as it was before a failed write. */
bool undoWrite(const char *path, bool existed, uint64_t size)
{
    // An existing file is cut back to its old length, a file created by the append is deleted.
    // With 1200 bytes before and 100 bytes of a torn record written, the size goes from 1300 back
    // to 1200. A file that is already gone counts as undone.
    tuzClearError();
    if (existed)
        return tuzFileSetSize(path, size);
    bool exists;
    uint64_t now;
    if (!povaSessionStatPath(path, &exists, &now))
        return false;
    tuzClearError();
    return !exists || tuzFileDelete(path);
}

/* Steps 3 to 9 of an append: the record text holds everything before the
 * checksum. */
bool appendRecord(pova_session *s, JournalText &record)
{
    bool tooLong;
    // tooLong separates a record over the size limit from a failed allocation. Nothing has been
    // opened yet, so the file and the session's state are untouched.
    if (!recordFinish(record, &tooLong)) {
        storeCode(s, tooLong ? POVA_ERROR_LIMIT : POVA_ERROR_OUT_OF_MEMORY,
                  "failed to serialize the session journal record");
        return false;
    }
    const char *path = s->journalPath;
    bool existed;
    uint64_t before;
    // The size before the append is what undoWrite restores, so it must be taken before the open,
    // which may create the file.
    if (!povaSessionStatPath(path, &existed, &before)) {
        storeStorage(s, "journal-stat", "failed to inspect the session journal");
        return false;
    }
    xfileoptions options = {XFILE_WRITE | XFILE_CREATE | XFILE_APPEND, kJournalMode, XFILE_SHARE_ALL};
    tuzClearError();
    xfile *file = tuzFileOpen(path, &options);
    if (!file) {
        storeStorage(s, "journal-open", "failed to open the session journal");
        return false;
    }
    tuzClearError();
    size_t written = 0;
    if (!tuzWriteFull(file, record.Data, record.Size, &written)) {
        storeStorage(s, "journal-append", "failed to append the session journal record");
        tuzClearError();
        // The append error is already stored, so clearing the runtime's error loses nothing. The
        // file is closed before undoWrite changes its size or deletes it, and undoWrite runs even
        // when the close failed. Only a clean close and a successful undo let the session carry on
        // in its old state.
        bool closed = tuzClose(file);
        if (!undoWrite(path, existed, before) || !closed)
            enterRecovery(s);
        return false;
    }
    bool failed = false;
    if (s->config.eJournalDurability == POVA_SESSION_DURABILITY_FLUSH) {
        tuzClearError();
        if (!tuzFlush(file)) {
            storeStorage(s, "journal-flush", "failed to flush the session journal record");
            failed = true;
        }
    }
    tuzClearError();
    // tuzClose stands first in the condition so that the file is closed after a failed flush too;
    // the failed flag then keeps the flush error, the earlier cause, from being overwritten.
    if (!tuzClose(file) && !failed) {
        storeStorage(s, "journal-close", "failed to close the session journal record");
        failed = true;
    }
    // The whole record is in the file: the sequence moves on either way.
    s->journalSequence++;
    s->statsDirty = true;
    // The record is complete in the file, but the caller gets false and does not apply its change,
    // so file and memory disagree. Recovery is required instead of an undo.
    if (failed) {
        enterRecovery(s);
        return false;
    }
    povaSessionEmitEvent(s, POVA_SESSION_EVENT_JOURNAL_RECORD, 0, s->journalSequence, nullptr);
    return true;
}

/* Steps 1 and 2, then the record built by fill and appended. */
template <class Fill> bool writeRecord(pova_session *s, const char *type, Fill &&fill)
{
    // Without a journal every record counts as written, so callers need no separate path for
    // sessions that have none.
    if (!s->journalPath)
        return true;
    // The stored error describes the latest record or flush only; clearing it here keeps an old
    // failure from being reported for a new one.
    clearStored(s);
    if (blocked(s->state)) {
        storeCode(s, POVA_ERROR_INVALID_ARGUMENT, "journal recovery is required before another record");
        return false;
    }
    // The next number would wrap to 0 and break the rising order of the records.
    if (s->journalSequence == UINT64_MAX) {
        storeCode(s, POVA_ERROR_LIMIT, "session journal sequence is exhausted");
        return false;
    }
    // fill adds only the fields after the type. Its failures need no check here, because
    // JournalText remembers them and recordFinish reports them.
    JournalText record;
    recordBegin(record, s->journalSequence + 1, type);
    fill(record);
    return appendRecord(s, record);
}

// Copies at most N - 1 bytes and always terminates: a 192-byte field takes the first 191 bytes of
// a longer text.
template <size_t N> void copyCut(char (&field)[N], const char *text)
{
    size_t n = strnlen(text, N - 1);
    memcpy(field, text, n);
    field[n] = '\0';
}

pova_error_stage storageStage(const char *operation)
{
    // The stage follows from the suffix of the operation name: "journal-stat" gives the read
    // stage, "journal-append" the write stage. A new operation that reads must end in one of the
    // two suffixes. The length test keeps the comparison from starting before the text.
    size_t n = strlen(operation);
    auto endsWith = [&](const char *tail) {
        size_t t = strlen(tail);
        return n >= t && memcmp(operation + n - t, tail, t) == 0;
    };
    return endsWith("-stat") || endsWith("-read") ? POVA_ERROR_STAGE_READ : POVA_ERROR_STAGE_WRITE;
}

}  // namespace

bool journalBeginTurn(pova_session *session, uint64_t turn)
{
    return writeRecord(session, "begin_turn", [&](JournalText &t) { t.field("turn", turn); });
}

bool journalAddMessage(pova_session *session, uint64_t sequence, uint64_t turn, uint32_t flags,
                       const pova_message *message)
{
    return writeRecord(session, "add_message", [&](JournalText &t) {
        t.key("entry");
        entryObject(t, sequence, turn, flags, message);
    });
}

bool journalLedger(pova_session *session, bool modified, const char *path, uint64_t afterSequence)
{
    return writeRecord(session, "ledger", [&](JournalText &t) {
        t.field("kind", modified ? "modified" : "read");
        t.field("path", path);
        t.field("after_sequence", afterSequence);
    });
}

bool journalUsage(pova_session *session, const UsageAnchor &anchor)
{
    return writeRecord(session, "usage", [&](JournalText &t) {
        // field puts a comma before its name, so the first member of the nested object is written
        // by hand; the others can then use field.
        t.raw(",\"context_usage\":{\"fill_tokens\":");
        t.number(anchor.fill);
        t.field("prefix_estimate", anchor.prefixEstimate);
        t.field("through_sequence", anchor.throughSequence);
        t.field("cached_input_tokens", anchor.cachedInput);
        t.field("profile_fingerprint", session->profileFingerprint);
        t.raw("}");
    });
}

void journalReport(const pova_session *session, pova_error *error, const char *text)
{
    if (!error)
        return;
    // The stored error carries the operation and its cause, so it wins over the general text,
    // which serves only when no persistence error is stored.
    if (session && session->hasPersistenceError)
        *error = session->persistenceError;
    else
        povaSessionSetError(error, POVA_ERROR_NETWORK, text);
}

}  // namespace pova::session

using namespace pova::session;

extern "C" {

// A missing file is a success with exists false and size 0; false is left for a path that could
// not be inspected. On failure neither output is written, so callers must test the result first.
bool povaSessionStatPath(const char *path, bool *exists, uint64_t *size)
{
    if (!exists || !size) {
        tuzSetErrorKind(XERR_ARGUMENT);
        return false;
    }
    tuzClearError();
    xfileinfo info;
    if (tuzPathStat(path, true, &info)) {
        *exists = true;
        *size = info.Size;
        return true;
    }
    const xerror *e = tuzGetError();
    if (!e || tuzErrorKind(e) != XERR_NOT_FOUND)
        return false;
    // Not found is an expected answer here, so it must not stay behind as the current error for a
    // later reader.
    tuzClearError();
    *exists = false;
    *size = 0;
    return true;
}

void povaSessionSetStorageError(pova_error *error, const char *operation, const char *text, const char *path)
{
    if (!error)
        return;
    const xerror *e = tuzGetError();
    const char *runtimeMessage = e ? tuzErrorMessage(e) : nullptr;
    char cause[192];
    copyCut(cause, runtimeMessage && *runtimeMessage ? runtimeMessage : "no TUZ cause");
    char message[512];
    if (path)
        snprintf(message, sizeof message, "%s: %s (%s)", text ? text : "", path, cause);
    else
        snprintf(message, sizeof message, "%s (%s)", text ? text : "", cause);
    xerrkind kind = e ? tuzErrorKind(e) : XERR_NONE;
    // Only a memory failure gets its own code; each other kind, and the absence of a runtime
    // error, becomes POVA_ERROR_NETWORK. The precise kind and codes travel in the cause set below.
    povaErrorSet(error, kind == XERR_MEMORY ? POVA_ERROR_OUT_OF_MEMORY : POVA_ERROR_NETWORK, message);
    const char *op = operation ? operation : "";
    povaErrorSetCause(error, POVA_ERROR_DOMAIN_RESOURCE, storageStage(op), kind, e ? tuzErrorCode(e) : 0,
                      e ? tuzErrorSystemCode(e) : 0, op, cause);
}

bool povaSessionJournalAppend(pova_session *session, const char *sType, const char *sFieldsJson)
{
    if (!session || !sType || !*sType)
        return false;
    // The fields go in unescaped right behind the type, so a non-empty sFieldsJson must start with
    // a comma and hold valid JSON members, such as ,"n":1. NULL adds none.
    return writeRecord(session, sType, [&](JournalText &t) { t.raw(sFieldsJson ? sFieldsJson : ""); });
}

bool povaSessionAttachJournal(pova_session *session, const char *sJournalPath, pova_error *error)
{
    if (!session || !sJournalPath || !*sJournalPath) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, "session and journal path are required");
        return false;
    }
    // The copy is made before the old path is freed. A failed copy therefore keeps the present
    // journal, and the caller may pass the pointer it got from povaSessionJournalPath. The file
    // itself is not looked at here; povaSessionEnableJournal does that.
    char *copy;
    if (!copyText(sJournalPath, &copy)) {
        povaSessionSetError(error, POVA_ERROR_OUT_OF_MEMORY, "failed to store session journal path");
        return false;
    }
    free(session->journalPath);
    session->journalPath = copy;
    session->statsDirty = true;
    return true;
}

bool povaSessionEnableJournal(pova_session *session, const char *sJournalPath, pova_error *error)
{
    povaErrorInit(error);
    if (!session) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, "session is required");
        return false;
    }
    if (session->inHook) {
        povaSessionSetError(error, POVA_ERROR_HOOK, "session hook re-entered journal configuration");
        return false;
    }
    if (!configurable(session->state)) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, "journal configuration requires a stable session state");
        return false;
    }
    session->statsDirty = true;
    // A missing or empty file is accepted. A NULL or empty path skips the inspection and is
    // refused by povaSessionAttachJournal below.
    if (sJournalPath && *sJournalPath) {
        bool exists;
        uint64_t size;
        if (!povaSessionStatPath(sJournalPath, &exists, &size)) {
            povaSessionSetStorageError(error, "journal-stat", "failed to inspect the session journal", sJournalPath);
            return false;
        }
        if (exists && size) {
            povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT,
                                "journal is not empty; recover it instead of attaching it directly");
            return false;
        }
    }
    return povaSessionAttachJournal(session, sJournalPath, error);
}

// Only the path is dropped: the file stays where it is and journalSequence keeps its value. Later
// records succeed without being written.
void povaSessionDisableJournal(pova_session *session)
{
    if (!session)
        return;
    free(session->journalPath);
    session->journalPath = nullptr;
    session->statsDirty = true;
}

// Borrowed from the session; attaching another journal or disabling this one frees it.
const char *povaSessionJournalPath(const pova_session *session) { return session ? session->journalPath : nullptr; }

bool povaSessionFlushJournal(pova_session *session, pova_error *error)
{
    povaErrorInit(error);
    if (!session || !session->journalPath) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT, "an enabled session journal is required");
        return false;
    }
    if (blocked(session->state)) {
        povaSessionSetError(error, POVA_ERROR_INVALID_ARGUMENT,
                            "journal recovery is required before a durability barrier");
        return false;
    }
    clearStored(session);
    tuzClearError();
    // No create flag is passed, unlike in appendRecord. A failed open has written nothing, so it
    // is reported without moving the session to recovery.
    xfile *file = tuzOpen(session->journalPath, XFILE_WRITE);
    if (!file) {
        storeStorage(session, "journal-open", "failed to open the session journal for flush");
        // The text may be NULL because storeStorage has just stored an error, which journalReport
        // prefers.
        journalReport(session, error, nullptr);
        return false;
    }
    bool failed = false;
    tuzClearError();
    if (!tuzFlush(file)) {
        storeStorage(session, "journal-flush", "failed to flush the session journal to stable storage");
        failed = true;
    }
    tuzClearError();
    if (!tuzClose(file) && !failed) {
        storeStorage(session, "journal-close", "failed to close the flushed session journal");
        failed = true;
    }
    // After a failed flush or close it is unknown which earlier records reached stable storage, so
    // further appends are stopped.
    if (failed) {
        enterRecovery(session);
        journalReport(session, error, nullptr);
    }
    return !failed;
}

// Returns false and leaves *error alone when nothing is stored; reading the error does not clear
// it.
bool povaSessionGetLastPersistenceError(const pova_session *session, pova_error *error)
{
    if (!session || !error || !session->hasPersistenceError)
        return false;
    *error = session->persistenceError;
    return true;
}

}  // extern "C"
