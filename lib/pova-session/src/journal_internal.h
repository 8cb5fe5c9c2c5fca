/* What the session calls of the journal and the statistics: the record
 * text builder (the same value escapes and entry object the snapshot
 * writes), one writer per record type, the persistence error a failed
 * append leaves, and the usage anchor. Every mutation marks the stats
 * dirty (the session's statsDirty flag); the pressure check is the public
 * povaSessionNotePressure. Writers return false with the persistence error
 * stored; none of them touches the caller's pova_error. */
#ifndef POVA_SESSION_JOURNAL_INTERNAL_H
#define POVA_SESSION_JOURNAL_INTERNAL_H

#include <pova/session.h>

#include <stddef.h>
#include <stdint.h>

namespace pova::session {

struct UsageAnchor;

/* ---- record text ---- */

/* A growable text whose appends never fail on the spot: the first failed
 * growth marks it failed and later appends do nothing, so a builder checks
 * once at the end. Released with free. */
struct JournalText {
    char *Data = nullptr;
    size_t Size = 0;
    size_t Cap = 0;
    bool Failed = false;
    size_t Wanted = 0; /* the size a failed growth asked for */

    JournalText() = default;
    JournalText(const JournalText &) = delete;
    JournalText &operator=(const JournalText &) = delete;
    ~JournalText();

    /* Room for n more bytes plus a NUL. */
    bool reserve(size_t n);
    void raw(const char *text, size_t n);
    void raw(const char *text);
    void number(uint64_t value);
    /* A JSON string with the journal's escapes, or null for NULL. */
    void string(const char *text);
    void string(const char *text, size_t n);
    /* ,"key": */
    void key(const char *name);
    void field(const char *name, uint64_t value)
    {
        key(name);
        number(value);
    }
    void field(const char *name, const char *text)
    {
        key(name);
        string(text);
    }
    /* Standard Base64 of the bytes, or null when there are none. */
    void base64(const void *data, size_t size);
};

/* The entry object shared by journal records and snapshots. */
void entryObject(JournalText &out, uint64_t sequence, uint64_t turn, uint32_t flags, const pova_message *message);

/* {"format":…,"version":4,"sequence":N,"type":"…" — the fields follow. */
void recordBegin(JournalText &out, uint64_t sequence, const char *type);
/* Appends the checksum part and the line feed; false when the text failed
 * or grew past 2^31 - 1 bytes (*tooLong says which). */
bool recordFinish(JournalText &out, bool *tooLong);

/* ---- writers (write-ahead: call before the change becomes visible) ---- */

bool journalBeginTurn(pova_session *session, uint64_t turn);
bool journalAddMessage(pova_session *session, uint64_t sequence, uint64_t turn, uint32_t flags,
                       const pova_message *message);
bool journalLedger(pova_session *session, bool modified, const char *path, uint64_t afterSequence);
/* The "usage" record of an anchor about to be stored. */
bool journalUsage(pova_session *session, const UsageAnchor &anchor);

/* For a mutator with an error record: the stored persistence error, or
 * NETWORK with text when none is held. */
void journalReport(const pova_session *session, pova_error *error, const char *text);

/* ---- statistics ---- */

/* fraction x budget truncated, the product in 80-bit extended precision;
 * 0 for fractions at or below 0, the budget from 1 up. */
uint64_t threshold(uint64_t budget, double fraction);

/* povaSessionRecordUsage for a response's usage, without its hook check. */
bool usageRecord(pova_session *session, const pova_usage *usage);

}  // namespace pova::session

#endif
