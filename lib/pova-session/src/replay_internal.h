/* What the snapshot reader, the journal replayer and recovery share, and the
 * history transitions that replayed "compact", "truncate", "rewind" and
 * "clear" records apply (the live compaction, overflow and truncation paths
 * apply the same ones after journalling them).
 *
 * Replay trusts committed records: a record that passed its checksum was
 * admitted when it was written, so replay checks structure, sequences,
 * pairing and counters, never admission policy (summary quality gate, byte
 * caps) that may have changed since. */
#ifndef POVA_SESSION_REPLAY_INTERNAL_H
#define POVA_SESSION_REPLAY_INTERNAL_H

#include <pova/session.h>

#include <tuz/value.h>

#include <stddef.h>
#include <stdint.h>

TUZ_BEGIN_DECLS

/* CANCELLED or TIMEOUT when the options' token fired or deadline passed;
 * true without options. */
bool povaSessionRestoreCheck(const pova_session_restore_options *options, pova_error *error);
/* No string and no object key anywhere in value holds a NUL byte. */
bool povaSessionCheckNoNul(const xvalue *value);
/* The snapshot reader: a session rebuilt from a snapshot document of
 * version 1 to 4, under the options' budgets when given. */
pova_session *povaSessionParseSnapshot(const void *bytes, size_t length, const pova_session_restore_options *options,
                                       pova_error *error);
/* A persisted message object of the given persistence version into *message
 * (initialised here; empty on failure). */
bool povaSessionDecodeMessage(const xvalue *object, uint64_t version, const pova_session_restore_options *options,
                              pova_message *message, pova_error *error);
/* Applies one parsed journal record to a session being replayed. */
bool povaSessionReplayRecord(pova_session *session, const xvalue *record, const pova_session_restore_options *options,
                             pova_error *error);

/* Tool pairing is intact at boundary b: every call has an id, at most one
 * result in its turn and on its own side of b, calls without a result lie
 * above b, and every result names exactly one call of its turn. */
bool povaSessionPairSafe(const pova_session *session, uint64_t boundary);
/* 0, or the sequence of an existing entry not below the compacted and
 * truncated history whose tool pairs do not straddle it. */
bool povaSessionBoundaryValid(const pova_session *session, uint64_t boundary);
/* Drops every entry and noted path above boundary (all with clear, which
 * also resets the summary and counters) and rebuilds turn and state. */
void povaSessionCutHistory(pova_session *session, uint64_t boundary, bool clear);

TUZ_END_DECLS

namespace pova::session {

/* A committed compaction: the summary (copied here; false only when memory
 * ran out, nothing changed then) covers the history through the sequence. */
bool applyCompaction(pova_session *session, uint64_t through, uint64_t count, uint64_t promptTokens,
                     uint64_t outputTokens, const char *summary);
/* The same with a summary the session takes over; it cannot fail, so a
 * live commit copies first and journals before it. */
void applyCompactionTaking(pova_session *session, uint64_t through, uint64_t count, uint64_t promptTokens,
                           uint64_t outputTokens, char *summary);
/* Current turn, streak mark and state as the retained entries dictate
 * (after a cut, or in a fork). */
void rebuildPosition(pova_session *session);
/* A committed overflow truncation: entries at or below floor are hidden
 * without a summary. */
void applyTailFloor(pova_session *session, uint64_t floor);

/* ---- reading persisted JSON ---- */

/* A member of object, NULL when absent (or object is not an object). */
const xvalue *member(const xvalue *object, const char *key);
/* A non-negative integer of any JSON integer form. */
bool readCount(const xvalue *value, uint64_t *out);
/* An absent or non-negative integer key at most max; absent leaves *out. */
bool optionalCount(const xvalue *object, const char *key, uint64_t max, uint64_t *out);
/* Absent or null (*text NULL), or a string without NUL. */
bool optionalText(const xvalue *object, const char *key, const char **text);
/* A string value equal to text. */
bool textIs(const xvalue *value, const char *text);
/* A failed JSON read: OUT_OF_MEMORY with budgetText when memory ran out,
 * LIMIT with it when budgets are in use and a reader limit stopped the read,
 * else PARSE with parseText. */
void reportParseFailure(pova_error *error, bool budgets, const char *budgetText, const char *parseText);
/* The usage anchor object of a snapshot or "usage" record, checked against
 * the session's next sequence and stored as valid. */
bool readUsageAnchor(pova_session *session, const xvalue *usage);
/* Appends path to a file list unless it is there, without journalling. */
bool notePath(pova_session *session, bool modified, const char *path, uint64_t afterSequence);
/* CRC-32 of the bytes before ',"checksum":"' against the eight digits of a
 * record line or document, in chunks with budget checks between them. */
enum class Checksum { Valid, Mismatch, Stopped };
Checksum verifyChecksum(const char *text, size_t length, const pova_session_restore_options *options,
                        pova_error *error);

}  // namespace pova::session

#endif
