// Recovery and restore: journals written live and by python3 (record
// versions 1 to 4, torn tails, damaged lines) replayed onto snapshots or
// new sessions, the replay's refusals with their texts, the trust replay
// gives committed records, and the budgets of an in-memory restore.
#include "pova-session/doc/doc_fixture.h"

#include "replay_internal.h"

#include <tuz/cancel.h>

#include <string>

using namespace doctest;

namespace {

// Owns one session and the error record of the call that made it. Copying is deleted because two
// owners of one pointer would destroy the session twice. After a refused call `s` is null, and the
// destructor passes that null on as it is.
struct Owned {
    pova_session *s = nullptr;
    pova_error error{};
    Owned() = default;
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    ~Owned() { povaSessionDestroy(s); }
};

// Overwrites `out.s` without destroying a session already held there, so each call needs an
// `Owned` that is still empty. With `config` left out, a null configuration reaches the recovery.
void recover(Owned &out, const std::string &snapshot, const std::string &journal,
             const pova_session_config *config = nullptr)
{
    out.s = povaSessionRecover(snapshot.c_str(), journal.c_str(), config, &out.error);
}

// Works on bytes in memory: pointer and length are passed, so the text needs no terminator. An
// empty snapshot string arrives as length 0 and stands for "no snapshot"; the session is then
// built from the journal alone.
void restore(Owned &out, const std::string &snapshot, const std::string &journal,
             const pova_session_restore_options *options = nullptr)
{
    out.s = povaSessionRestore(snapshot.data(), snapshot.size(), journal.data(), journal.size(), options, &out.error);
}

// One user turn with a tool call answered, a file note and a usage record.
const char *const kRecords =
    "{\"type\":\"begin_turn\",\"turn\":1},"
    "{\"type\":\"add_message\",\"entry\":{\"sequence\":1,\"turn\":1,\"role\":1,\"content\":\"list it\"}},"
    "{\"type\":\"add_message\",\"entry\":{\"sequence\":2,\"turn\":1,\"role\":2,\"reasoning\":\"hm\","
    "\"tool_calls\":[{\"id\":\"c1\",\"name\":\"ls\",\"arguments\":\"{}\"}]}},"
    "{\"type\":\"ledger\",\"kind\":\"read\",\"path\":\"/etc\",\"after_sequence\":2},"
    "{\"type\":\"add_message\",\"entry\":{\"sequence\":3,\"turn\":1,\"role\":3,\"tool_call_id\":\"c1\","
    "\"content\":\"a b\"}},"
    "{\"type\":\"add_message\",\"entry\":{\"sequence\":4,\"turn\":1,\"role\":2,\"content\":\"two files\"}},"
    "{\"type\":\"usage\",\"context_usage\":{\"fill_tokens\":70,\"prefix_estimate\":60,\"through_sequence\":4,"
    "\"cached_input_tokens\":0,\"profile_fingerprint\":5}}";

// Builds the JSON description that `pythonWrite` turns into a journal file. `records` is a
// comma-separated list without brackets. `extra` lands between the closing bracket and the closing
// brace, so it has to bring its own leading comma, as in `,"bad_checksum":3`. Records that name no
// sequence are numbered from 1, which is why the seven in `kRecords` end at journal sequence 7.
std::string journalDesc(int version, const std::string &records, const std::string &extra = "")
{
    return "{\"version\":" + std::to_string(version) + ",\"records\":[" + records + "]" + extra + "}";
}

TEST(Recover, ALiveJournalRebuildsTheSessionAndStaysAttached)
{
    // The scratch directory is declared before the sessions, so it is destroyed after them and the
    // journal's directory outlives the sessions attached to it.
    ScratchDir dir;
    std::string journal = dir / "j";
    pova_session_config config = testConfig();
    Session live(&config);
    pova_error error;
    // The journal is enabled on the new session before `fillRich` runs, so that everything it adds
    // is recorded. Changes made earlier would be missing from a recovery that has no snapshot to
    // start from.
    ASSERT_TRUE(povaSessionEnableJournal(live, journal.c_str(), &error));
    fillRich(live);
    Owned r;
    // `none.snap` is not created anywhere. A snapshot path without a file is accepted and means
    // starting from a new session, which takes its settings from `config`.
    recover(r, dir / "none.snap", journal, &config);
    ASSERT_NE(r.s, nullptr) << r.error.sMessage;
    expectSameSession(live, r.s);
    EXPECT_STREQ(povaSessionJournalPath(r.s), journal.c_str());
    // The flag has to be down again after recovery, because the session now takes live changes
    // whose records must be appended.
    EXPECT_FALSE(r.s->replaying);

    // Appends continue the journal where the live session left it.
    ASSERT_EQ(povaSessionBeginTurn(r.s), 3u);
    ASSERT_TRUE(povaSessionAddText(r.s, 3, POVA_ROLE_USER, "again", 0));
    // Reads the file with a separate reader, so the records appended after recovery are checked
    // independently of the code that wrote them.
    ReaderOutput out = readJournal(journal);
    EXPECT_EQ(out.status, 0) << out.text;
    Owned again;
    // Recovers from the same path while `r.s` is still attached, which works only if its two new
    // records have already reached the file.
    recover(again, dir / "none.snap", journal, &config);
    ASSERT_NE(again.s, nullptr) << again.error.sMessage;
    expectSameSession(r.s, again.s);

    // The same bytes restored in memory give the same session.
    Owned restored;
    pova_session_restore_options o;
    povaSessionRestoreOptionsInit(&o);
    // Without a snapshot there is no stored configuration, so the new session needs this one to
    // match the live session. The options hold only a pointer, and `config` has to live until the
    // restore returns.
    o.pConfigIfNew = &config;
    restore(restored, "", readFile(journal), &o);
    ASSERT_NE(restored.s, nullptr) << restored.error.sMessage;
    expectSameSession(r.s, restored.s);
    // A restore is given bytes and no path, so the session it returns has no journal attached.
    // Later changes to it are not written to the file the bytes came from.
    EXPECT_EQ(povaSessionJournalPath(restored.s), nullptr);
}

TEST(Recover, EveryRecordVersionReplaysToTheSameSession)
{
    ScratchDir dir;
    Owned reference;
    // Starts with version 4, whose session becomes the reference, then compares versions 3, 2 and
    // 1 with it. Each version gets its own file, `j4` to `j1`.
    for (int version = 4; version >= 1; version--) {
        SCOPED_TRACE(version);
        std::string journal = dir / ("j" + std::to_string(version));
        pythonWrite(dir, "journal", journalDesc(version, kRecords), journal);
        Owned r;
        recover(r, dir / "none.snap", journal);
        ASSERT_NE(r.s, nullptr) << r.error.sMessage;
        // Four of the seven records are messages. The turn start, the file note and the usage
        // record advance the journal sequence but add no entry.
        EXPECT_EQ(r.s->entryCount, 4u);
        EXPECT_EQ(r.s->journalSequence, 7u);
        // The last message, sequence 4, is an assistant text without tool calls, and the only call
        // has its result, so the turn counts as finished.
        EXPECT_EQ(r.s->state, POVA_SESSION_STATE_TURN_COMPLETE);
        // The usage record measures through sequence 4, the newest entry, so its numbers still
        // hold for the whole history.
        EXPECT_TRUE(r.s->anchor.valid);
        ASSERT_EQ(r.s->readFiles.count, 1u);
        // On the first pass the swap moves the session into `reference` and leaves `r.s` null, so
        // the end of the loop body does not destroy the session that later passes compare with.
        if (!reference.s)
            std::swap(reference.s, r.s);
        else
            expectSameSession(reference.s, r.s);
    }
}

TEST(Recover, ATornTailIsCutButRestoreRefusesIt)
{
    ScratchDir dir;
    std::string journal = dir / "j";
    // The `tail` text is the start of an eighth record, broken off in the middle of a key and
    // without a newline, as an interrupted append leaves it.
    pythonWrite(dir, "journal",
                journalDesc(4, kRecords, ",\"tail\":\"{\\\"format\\\":\\\"pova-session-journal\\\",\\\"vers\""),
                journal);
    std::string torn = readFile(journal);
    // Each complete record ends in a newline, so one past the last newline is the length of the
    // intact part.
    size_t complete = torn.rfind('\n') + 1;
    // Guards the test itself: without bytes after the last newline there would be no torn tail to
    // cut.
    ASSERT_LT(complete, torn.size());
    Owned r;
    recover(r, dir / "none.snap", journal);
    ASSERT_NE(r.s, nullptr) << r.error.sMessage;
    EXPECT_EQ(r.s->journalSequence, 7u);
    // Recovery shortens the file on disk too. Left in place, the fragment would run together with
    // the next appended record and form a damaged line.
    EXPECT_EQ(readFile(journal), torn.substr(0, complete));

    // An in-memory restore reports the same torn bytes as a parse error instead of dropping them,
    // so the caller learns that the input was not whole.
    Owned refused;
    restore(refused, "", torn);
    EXPECT_EQ(refused.s, nullptr);
    EXPECT_EQ(refused.error.eCode, POVA_ERROR_PARSE);
    EXPECT_STREQ(refused.error.sMessage, "incomplete session journal tail");

    // A journal that is nothing but a torn line leaves an empty file.
    writeFile(journal, "{\"format\":");
    // Here there is no newline at all, so the intact part has length 0. The result is a new
    // session with nothing replayed, not an error.
    Owned empty;
    recover(empty, dir / "none.snap", journal);
    ASSERT_NE(empty.s, nullptr) << empty.error.sMessage;
    EXPECT_EQ(readFile(journal), "");
}

// A crash can stop an append after any byte: every cut inside the last
// record recovers the session as it was before that record, and the whole
// record recovers the session after it.
TEST(Recover, ACutAtAnyByteOfAnAppendRecoversAnAcknowledgedPrefix)
{
    ScratchDir dir;
    std::string journal = dir / "j", cut = dir / "cut";
    pova_session_config config = testConfig();
    Session live(&config);
    pova_error error;
    ASSERT_TRUE(povaSessionEnableJournal(live, journal.c_str(), &error));
    ASSERT_EQ(povaSessionBeginTurn(live), 1u);
    ASSERT_TRUE(povaSessionAddText(live, 1, POVA_ROLE_USER, "before", 0));
    // Holds the state after the first two records for comparison with every shorter cut. This
    // session is attached to the same file that `live` goes on writing, so it may only be read: an
    // append through it would reuse journal sequence 3.
    Owned before;
    recover(before, dir / "none.snap", journal, &config);
    ASSERT_NE(before.s, nullptr) << before.error.sMessage;
    // The size of the file at the last record boundary. Everything from here on belongs to the one
    // record appended next.
    size_t acknowledged = readFile(journal).size();
    // The text ends in a two-byte UTF-8 character, so the record carries more than plain ASCII
    // content.
    ASSERT_TRUE(povaSessionAddText(live, 1, POVA_ROLE_ASSISTANT, "after \xc3\xa9", 0));
    std::string full = readFile(journal);
    ASSERT_GT(full.size(), acknowledged);
    // Both ends are included. At `end == acknowledged` nothing of the last record is present and
    // nothing has to be cut; at `full.size()` the record is whole. One byte less than that already
    // counts as torn.
    for (size_t end = acknowledged; end <= full.size(); end++) {
        SCOPED_TRACE(end);
        // The cut file is written anew for each length because recovery trims it. The journal
        // itself stays as `live` wrote it.
        writeFile(cut, full.substr(0, end));
        Owned r;
        recover(r, dir / "none.snap", cut, &config);
        ASSERT_NE(r.s, nullptr) << r.error.sMessage;
        if (end == full.size()) {
            expectSameSession(live, r.s);
        } else {
            expectSameSession(before.s, r.s);
            // Whatever the cut, the file shrinks to the same boundary, so the two acknowledged
            // records survive and no byte of the third is left.
            EXPECT_EQ(readFile(cut).size(), acknowledged);
        }
    }
}

TEST(Recover, RecordsTheSnapshotCoversAreSkipped)
{
    ScratchDir dir;
    std::string snap = dir / "s.snap", journal = dir / "j";
    // The snapshot stands at journal sequence 7 in turn 1 and has no messages, since its next
    // message sequence is 1. Records up to 7 count as contained in it, and the first one to replay
    // is 8.
    pythonWrite(dir, "snapshot", "{\"checkpoint_sequence\":7,\"current_turn\":1,\"next_sequence\":1}", snap);
    // These records give their sequence explicitly. Number 5 is passed over because 5 <= 7,
    // although it opens turn 1 while the session is already in turn 1. Number 8 is applied and
    // opens turn 2. The jump from 5 to 8 does no harm, as only records after the checkpoint have
    // to follow on.
    pythonWrite(dir, "journal",
                journalDesc(4, "{\"type\":\"begin_turn\",\"turn\":1,\"sequence\":5},"
                               "{\"type\":\"begin_turn\",\"turn\":2,\"sequence\":8}"),
                journal);
    Owned r;
    recover(r, snap, journal);
    ASSERT_NE(r.s, nullptr) << r.error.sMessage;
    EXPECT_EQ(r.s->currentTurn, 2u);
    EXPECT_EQ(r.s->journalSequence, 8u);

    // Now record 8 is absent. Replaying 9 on top of 7 would silently lose a change, so recovery
    // refuses and names both the sequence found and the one expected. The turn and next message in
    // the text are those of the snapshot, as nothing was applied.
    pythonWrite(dir, "journal", journalDesc(4, "{\"type\":\"begin_turn\",\"turn\":2,\"sequence\":9}"), journal);
    Owned gap;
    recover(gap, snap, journal);
    EXPECT_EQ(gap.s, nullptr);
    EXPECT_EQ(gap.error.eCode, POVA_ERROR_PARSE);
    EXPECT_STREQ(gap.error.sMessage,
                 "invalid session journal record: sequence=9 expected=8 operation=begin_turn turn=1 next_message=1");
}

// `name` only labels a failure, `desc` is the input for the writer, and `message` is the whole
// expected error text, not a part of it.
struct BadJournal {
    const char *name;
    std::string desc;
    std::string message;
};

// Each journal starts with the valid records, then one bad one (record 8).
TEST(Recover, RefusesBadRecordsWithTheirTexts)
{
    ScratchDir dir;
    // Appends one record to the seven valid ones. It becomes number 8, so its sequence is correct
    // and the refusal has to come from its content.
    auto after = [](const char *record) { return journalDesc(4, std::string(kRecords) + "," + record); };
    // The session state in the error text: the valid records leave turn 1 open with messages 1 to
    // 4, so the next message would be 5.
    const char *tail = " turn=1 next_message=5";
    auto invalid = [&](const char *type) {
        return std::string("invalid session journal record: sequence=8 expected=8 operation=") + type + tail;
    };
    // Each bad record conflicts with the state after record 7. The tail floor is 0, so a
    // truncation from 2 or from 1 does not start where the session stands. Message 4 is the
    // newest, so a compaction or a usage record through 5 reaches past the end. The call is
    // message 2 and its result message 3, so cutting through 2 separates them. No compaction has
    // happened, so the count must be 1, not 2. The checksum case damages a record instead of
    // adding one, and its text names no sequence.
    const BadJournal cases[] = {
        {"unknown type", after("{\"type\":\"frobnicate\"}"), invalid("frobnicate")},
        {"turn skipped", after("{\"type\":\"begin_turn\",\"turn\":3}"), invalid("begin_turn")},
        {"floor backwards", after("{\"type\":\"truncate\",\"from_sequence\":2,\"to_sequence\":1,\"reason\":\"overflow_l2\"}"),
         invalid("truncate")},
        {"floor from elsewhere",
         after("{\"type\":\"truncate\",\"from_sequence\":1,\"to_sequence\":2,\"reason\":\"overflow_l2\"}"),
         invalid("truncate")},
        {"compact past next",
         after("{\"type\":\"compact\",\"through_sequence\":5,\"generation\":1,\"usage\":{},\"compaction_count\":1,"
               "\"summary\":\"s\"}"),
         invalid("compact")},
        {"compact splitting a pair",
         after("{\"type\":\"compact\",\"through_sequence\":2,\"compaction_count\":1,\"summary\":\"s\"}"),
         invalid("compact")},
        {"compact count skipped",
         after("{\"type\":\"compact\",\"through_sequence\":4,\"compaction_count\":2,\"summary\":\"s\"}"),
         invalid("compact")},
        {"message sequence gap",
         after("{\"type\":\"add_message\",\"entry\":{\"sequence\":9,\"turn\":1,\"role\":2,\"content\":\"x\"}}"),
         invalid("add_message")},
        {"result without call",
         after("{\"type\":\"add_message\",\"entry\":{\"sequence\":5,\"turn\":1,\"role\":3,\"tool_call_id\":\"zz\"}}"),
         invalid("add_message")},
        {"rewind splitting a pair",
         after("{\"type\":\"rewind\",\"through_sequence\":2,\"previous_next_sequence\":5}"),
         invalid("rewind")},
        {"clear of another history", after("{\"type\":\"clear\",\"through_sequence\":0,\"previous_next_sequence\":4}"),
         invalid("clear")},
        {"usage ahead",
         after("{\"type\":\"usage\",\"context_usage\":{\"fill_tokens\":1,\"prefix_estimate\":0,\"through_sequence\":5,"
               "\"cached_input_tokens\":0,\"profile_fingerprint\":1}}"),
         invalid("usage")},
        {"checksum off by one digit", journalDesc(4, kRecords, ",\"bad_checksum\":3"),
         "session journal checksum mismatch"},
    };
    for (const BadJournal &c : cases) {
        SCOPED_TRACE(c.name);
        std::string journal = dir / "j";
        pythonWrite(dir, "journal", c.desc, journal);
        // Keeps the exact bytes, both to show that a refusal leaves the file alone and to feed the
        // in-memory restore below.
        std::string before = readFile(journal);
        Owned r;
        recover(r, dir / "none.snap", journal);
        EXPECT_EQ(r.s, nullptr);
        EXPECT_EQ(r.error.eCode, POVA_ERROR_PARSE);
        EXPECT_EQ(r.error.sMessage, c.message);
        // Only an incomplete last line is cut. A complete but invalid record may not be removed,
        // so the file stays available as it was.
        EXPECT_EQ(readFile(journal), before);
        Owned m;
        // Both entry points have to refuse the same bytes with the same text.
        restore(m, "", before);
        EXPECT_EQ(m.s, nullptr);
        EXPECT_EQ(m.error.sMessage, c.message);
    }

    // An empty line inside the journal.
    std::string journal = dir / "j";
    pythonWrite(dir, "journal", journalDesc(4, kRecords), journal);
    std::string text = readFile(journal);
    // Puts a second newline behind the first record. The blank line is complete, not a torn tail,
    // and so may not be dropped. No record can be read from it, which is why the error carries no
    // sequence or operation.
    writeFile(journal, text.substr(0, text.find('\n') + 1) + "\n" + text.substr(text.find('\n') + 1));
    Owned r;
    recover(r, dir / "none.snap", journal);
    EXPECT_EQ(r.s, nullptr);
    EXPECT_STREQ(r.error.sMessage, "invalid session journal record (see the jsonl error location)");
}

// Committed records replay even when today's admission policy would refuse
// them: a summary the host's evaluator accepted and results admitted under
// a larger cap.
TEST(Recover, TrustsWhatWasCommitted)
{
    ScratchDir dir;
    std::string journal = dir / "j";
    // 5000 bytes, more than the cap of 2000 bytes that the recovered session's default
    // configuration sets for new tool results.
    std::string big(5000, 'r');
    pythonWrite(dir, "journal",
                journalDesc(4, std::string(kRecords) +
                                   ",{\"type\":\"compact\",\"through_sequence\":4,\"generation\":1,"
                                   "\"usage\":{\"prompt_tokens\":40,\"output_tokens\":9},\"compaction_count\":1,"
                                   "\"summary\":\"host-approved, no headings\"},"
                                   "{\"type\":\"begin_turn\",\"turn\":2},"
                                   "{\"type\":\"add_message\",\"entry\":{\"sequence\":5,\"turn\":2,\"role\":1,"
                                   "\"content\":\"go\"}},"
                                   "{\"type\":\"add_message\",\"entry\":{\"sequence\":6,\"turn\":2,\"role\":2,"
                                   "\"tool_calls\":[{\"id\":\"c2\",\"name\":\"cat\"}]}},"
                                   "{\"type\":\"add_message\",\"entry\":{\"sequence\":7,\"turn\":2,\"role\":3,"
                                   "\"tool_call_id\":\"c2\",\"content\":\"" +
                                   big + "\"}},"
                                         "{\"type\":\"truncate\",\"from_sequence\":0,\"to_sequence\":5,"
                                         "\"reason\":\"overflow_l2\"}"),
                journal);
    Owned r;
    // No configuration is passed, so the defaults apply, and it is their cap that the stored
    // result exceeds.
    recover(r, dir / "none.snap", journal);
    ASSERT_NE(r.s, nullptr) << r.error.sMessage;
    EXPECT_EQ(r.s->config.uToolResultCapBytes, 2000u);
    EXPECT_STREQ(r.s->summary, "host-approved, no headings");
    // Compaction through 4 moves a boundary and does not remove entries: sequence 7 is still found
    // at index 6 below.
    EXPECT_EQ(r.s->compactedThrough, 4u);
    EXPECT_EQ(r.s->compactionCount, 1u);
    EXPECT_EQ(r.s->summaryGeneration, 2u); // the summary, then the truncation
    EXPECT_EQ(r.s->summaryPromptTokens, 40u);
    EXPECT_EQ(r.s->summaryOutputTokens, 9u);
    // The truncation record moves the floor from 0, where a new session starts, to 5.
    EXPECT_EQ(r.s->tailFloor, 5u);
    // The usage record measured a context that the compaction and the truncation have since
    // changed, so its numbers no longer apply.
    EXPECT_FALSE(r.s->anchor.valid);
    // Entry index 6 holds sequence 7. The full length shows that replay did not shorten the result
    // to the current cap.
    EXPECT_EQ(strlen(r.s->entries[6].message.sContent), big.size());
}

TEST(Recover, RewindAndClearCutTheHistory)
{
    ScratchDir dir;
    std::string journal = dir / "j";
    // The added records get journal sequences 8 to 11. Message 5 opens turn 2, and the rewind then
    // keeps messages 1 to 3. Its `previous_next_sequence` of 6 has to match the session at that
    // point, whose newest message is 5.
    std::string records = std::string(kRecords) +
                          ",{\"type\":\"begin_turn\",\"turn\":2},"
                          "{\"type\":\"add_message\",\"entry\":{\"sequence\":5,\"turn\":2,\"role\":1,\"content\":\"u\"}},"
                          "{\"type\":\"ledger\",\"kind\":\"modified\",\"path\":\"/x\",\"after_sequence\":5},"
                          "{\"type\":\"rewind\",\"through_sequence\":3,\"previous_next_sequence\":6}";
    pythonWrite(dir, "journal", journalDesc(4, records), journal);
    Owned r;
    recover(r, dir / "none.snap", journal);
    ASSERT_NE(r.s, nullptr) << r.error.sMessage;
    EXPECT_EQ(r.s->entryCount, 3u);
    // Messages 4 and 5 are gone, and their numbers are given out again starting from 4.
    EXPECT_EQ(r.s->nextSequence, 4u);
    // The turn number goes back as well, because the last remaining message belongs to turn 1.
    EXPECT_EQ(r.s->currentTurn, 1u);
    // The history now ends in the tool result, message 3, and waits for an answer just as it does
    // after a user message.
    EXPECT_EQ(r.s->state, POVA_SESSION_STATE_USER_APPENDED);
    // File notes follow the cut through their `after_sequence`: the modified file was noted after
    // message 5 and disappears, while the file read after message 2 stays.
    EXPECT_EQ(r.s->modifiedFiles.count, 0u);
    EXPECT_EQ(r.s->readFiles.count, 1u);
    // The usage was measured through message 4, which the rewind removed.
    EXPECT_FALSE(r.s->anchor.valid);
    ASSERT_TRUE(povaSessionAddText(r.s, 1, POVA_ROLE_ASSISTANT, "after the rewind", 0));
    EXPECT_EQ(povaSessionLastSequence(r.s), 4u);

    // Writes the journal anew from the description, which drops the message appended through `r.s`
    // and makes the clear record number 12. Its `previous_next_sequence` is 4, as the rewind left
    // it. From here on `r.s` must not append, because the file no longer matches its state.
    pythonWrite(dir, "journal",
                journalDesc(4, records + ",{\"type\":\"clear\",\"through_sequence\":0,\"previous_next_sequence\":4}"),
                journal);
    Owned cleared;
    recover(cleared, dir / "none.snap", journal);
    ASSERT_NE(cleared.s, nullptr) << cleared.error.sMessage;
    EXPECT_EQ(cleared.s->entryCount, 0u);
    EXPECT_EQ(cleared.s->nextSequence, 1u);
    EXPECT_EQ(cleared.s->currentTurn, 0u);
    EXPECT_EQ(cleared.s->readFiles.count, 0u);
    EXPECT_EQ(cleared.s->state, POVA_SESSION_STATE_IDLE);
    // A clear restarts message and turn numbers but not the journal sequence, which counts all
    // twelve records. Starting it over would give later records numbers that are already used in
    // the same file.
    EXPECT_EQ(cleared.s->journalSequence, 12u);
}

TEST(Recover, RefusesMissingPathsAndOversizedJournals)
{
    ScratchDir dir;
    Owned r;
    // An empty path is an argument error, unlike a path whose file does not exist. The journal has
    // not been written yet at this point, so the text can only come from the path check.
    recover(r, "", dir / "j");
    EXPECT_STREQ(r.error.sMessage, "snapshot and journal paths are required for recovery");
    std::string journal = dir / "j";
    pythonWrite(dir, "journal", journalDesc(4, kRecords), journal);
    pova_session_config config;
    povaSessionConfigInit(&config);
    // 100 bytes is less than the seven records take. The same setting limits recovery from a file
    // and an in-memory restore, each with its own error text.
    config.uJournalMaxBytes = 100;
    Owned big;
    recover(big, dir / "none.snap", journal, &config);
    EXPECT_EQ(big.error.eCode, POVA_ERROR_LIMIT);
    EXPECT_STREQ(big.error.sMessage, "session journal exceeds the replay budget");
    Owned small;
    pova_session_restore_options o;
    povaSessionRestoreOptionsInit(&o);
    o.pConfigIfNew = &config;
    restore(small, "", readFile(journal), &o);
    EXPECT_EQ(small.error.eCode, POVA_ERROR_LIMIT);
    EXPECT_STREQ(small.error.sMessage, "journal exceeds restored session replay budget");
    Owned damaged;
    // A snapshot that exists but does not verify is refused. Treating it like a missing one would
    // start a new session and lose the state it held.
    writeFile(dir / "bad.snap", "{\"format\":\"pova-session\",\"version\":4}");
    recover(damaged, dir / "bad.snap", journal);
    EXPECT_EQ(damaged.s, nullptr);
    EXPECT_STREQ(damaged.error.sMessage, "session checksum mismatch");
}

TEST(Restore, EnforcesRecordBudgets)
{
    ScratchDir dir;
    std::string journal = dir / "j";
    // Seventy arrays inside each other, which together with the enclosing record go beyond the
    // default nesting depth. The field is otherwise unknown to the record; the depth alone causes
    // the refusal.
    std::string deep = std::string(70, '[') + std::string(70, ']');
    pythonWrite(dir, "journal", journalDesc(4, kRecords), journal);
    std::string text = readFile(journal);
    pythonWrite(dir, "journal", journalDesc(4, "{\"type\":\"begin_turn\",\"turn\":1,\"x\":" + deep + "}"), journal);
    std::string deepText = readFile(journal);
    // The escape is valid JSON, but it decodes to a NUL inside the path. A C string would end
    // there, so the text has to be refused instead of stored shortened.
    pythonWrite(dir, "journal", journalDesc(4, "{\"type\":\"ledger\",\"kind\":\"read\",\"path\":\"a\\u0000b\"}"),
                journal);
    std::string nulText = readFile(journal);
    pova_session_restore_options o;
    povaSessionRestoreOptionsInit(&o);
    // One restore per row, each changing a single option from the defaults. Limits that the input
    // exceeds give a limit error, while option values that make no sense, such as zero records or
    // a depth of 300, are refused as an invalid argument.
    struct Case {
        const char *name;
        // A reference to one of the strings above, which therefore have to outlive the table.
        const std::string &journal;
        // A plain function pointer, so the lambdas in the table cannot capture anything and work
        // only on the options passed to them.
        void (*tune)(pova_session_restore_options &);
        pova_error_code code;
        const char *message;
    } cases[] = {
        {"records", text, [](pova_session_restore_options &r) { r.iMaxRecords = 2; }, POVA_ERROR_LIMIT,
         "journal record budget exceeded"},
        {"depth", deepText, [](pova_session_restore_options &) {}, POVA_ERROR_LIMIT,
         "cannot parse session journal record"},
        {"values", text, [](pova_session_restore_options &r) { r.iMaxValues = 8; }, POVA_ERROR_LIMIT,
         "cannot parse session journal record"},
        {"bytes", text, [](pova_session_restore_options &r) { r.iMaxJournalBytes = 64; }, POVA_ERROR_LIMIT,
         "session restoration byte budget exceeded"},
        {"nul", nulText, [](pova_session_restore_options &) {}, POVA_ERROR_PARSE,
         "embedded NUL in persisted session text"},
        {"depth 300", text, [](pova_session_restore_options &r) { r.uMaxDepth = 300; }, POVA_ERROR_INVALID_ARGUMENT,
         "invalid session restoration options or buffers"},
        {"no records", text, [](pova_session_restore_options &r) { r.iMaxRecords = 0; }, POVA_ERROR_INVALID_ARGUMENT,
         "invalid session restoration options or buffers"},
        {"small record", text, [](pova_session_restore_options &r) { r.uSize = 8; }, POVA_ERROR_INVALID_ARGUMENT,
         "invalid session restoration options or buffers"},
        {"deadline", text, [](pova_session_restore_options &r) { r.uDeadline = 1; }, POVA_ERROR_TIMEOUT,
         "session restoration deadline exceeded"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy of the defaults for each row, so that one row's change does not carry over
        // into the next.
        pova_session_restore_options r = o;
        c.tune(r);
        Owned m;
        restore(m, "", c.journal, &r);
        EXPECT_EQ(m.s, nullptr);
        EXPECT_EQ(m.error.eCode, c.code);
        EXPECT_STREQ(m.error.sMessage, c.message);
    }
    Owned buffers;
    // A null pointer is refused when its length is not zero, here 3. The null journal beside it
    // has length 0.
    buffers.s = povaSessionRestore(nullptr, 3, nullptr, 0, nullptr, &buffers.error);
    EXPECT_STREQ(buffers.error.sMessage, "invalid session restoration options or buffers");

    xcancel *cancel = tuzCancelCreate();
    // Cancellation is requested before the restore begins, so the result does not depend on
    // timing.
    tuzCancelRequest(cancel);
    pova_session_restore_options r = o;
    r.pCancel = cancel;
    Owned cancelled;
    restore(cancelled, "", text, &r);
    EXPECT_EQ(cancelled.error.eCode, POVA_ERROR_CANCELLED);
    // The options hold a pointer to the cancel object, so it is destroyed only after the restore
    // has returned.
    tuzCancelDestroy(cancel);
}

}  // namespace

// Bytes that are not UTF-8 in tool-call ids, tool names, arguments, part
// texts, tool-result ids, noted paths or a summary are refused at the door,
// so the journal and the snapshot of a session that met them read back.
TEST(Recover, TextThatIsNotUtf8NeverReachesTheJournalOrTheSnapshot)
{
    ScratchDir dir;
    std::string journal = dir / "j", snapshot = dir / "s.snap";
    pova_session_config config = testConfig();
    Session live(&config);
    pova_error error;
    ASSERT_TRUE(povaSessionEnableJournal(live, journal.c_str(), &error));
    ASSERT_EQ(povaSessionBeginTurn(live), 1u);
    ASSERT_TRUE(povaSessionAddText(live, 1, POVA_ROLE_USER, "go", 0));

    // Returns the message by value together with the strings it owns, so whoever receives it has
    // to release it with `povaMessageUnit` exactly once.
    auto callOf = [](const char *id, const char *name, const char *arguments) {
        pova_message m;
        povaMessageInit(&m, POVA_ROLE_ASSISTANT);
        EXPECT_TRUE(povaMessageAddToolCall(&m, id, name, arguments));
        return m;
    };
    // Four kinds of malformed UTF-8: a byte that cannot occur in it, an overlong encoding of NUL,
    // an encoded surrogate, and a three-byte character that lacks its last byte.
    const char *bad[] = {"\xff", "a\xc0\x80", "\xed\xa0\x80", "tail\xe2\x82"};
    for (const char *b : bad) {
        // Each of these messages carries the bad bytes in one place only, so every refusal can be
        // traced to that field.
        pova_message byId = callOf(b, "ls", "{}"), byName = callOf("c1", b, "{}");
        pova_message byArguments = callOf("c1", "ls", (std::string("{\"p\":\"") + b + "\"}").c_str());
        pova_message byPart = callOf("c1", "ls", "{}");
        pova_part part;
        povaPartInit(&part, POVA_PART_TEXT);
        part.sText = strdup(b);  // straight into the record, past the setter
        EXPECT_TRUE(povaMessageAddPart(&byPart, &part));
        free(part.sText);
        // Adding a message does not hand it over: it is released here after a refusal, and the
        // valid one below is released in the same way after being accepted.
        for (pova_message *m : {&byId, &byName, &byArguments, &byPart}) {
            EXPECT_FALSE(povaSessionAddMessage(live, 1, m, 0));
            povaMessageUnit(m);
        }
        // The read note has the bytes behind a valid prefix and the modified note has nothing
        // else, so the check has to cover the whole path.
        EXPECT_FALSE(povaSessionNoteFileRead(live, (std::string("/tmp/") + b).c_str()));
        EXPECT_FALSE(povaSessionNoteFileModified(live, b));
    }
    // Uses the id `c1` again, which works because none of the refused messages left a pending call
    // behind.
    pova_message good = callOf("c1", "ls", "{}");
    ASSERT_TRUE(povaSessionAddMessage(live, 1, &good, 0));
    povaMessageUnit(&good);
    pova_message result;
    povaMessageInit(&result, POVA_ROLE_TOOL);
    // Sets the id directly in the record. It starts with the valid id `c1`, so a comparison of the
    // beginning alone would not notice the bad byte.
    result.sToolCallId = strdup("c1\xff");
    EXPECT_TRUE(povaMessageSetContent(&result, "out"));
    EXPECT_FALSE(povaSessionAddMessage(live, 1, &result, 0));
    povaMessageUnit(&result);
    ASSERT_TRUE(povaSessionAddToolResult(live, 1, "c1", "out"));
    // A path outside ASCII but in valid UTF-8 is accepted; only malformed text is refused.
    ASSERT_TRUE(povaSessionNoteFileRead(live, "/tmp/caf\xc3\xa9"));
    ASSERT_TRUE(povaSessionAddText(live, 1, POVA_ROLE_ASSISTANT, "listed", 0));
    ASSERT_EQ(povaSessionBeginTurn(live), 2u);
    ASSERT_TRUE(povaSessionAddText(live, 2, POVA_ROLE_USER, "more", 0));
    // The user text, the call, its result, the answer and the text of turn 2. None of the refused
    // messages was counted.
    EXPECT_EQ(povaSessionEntryCount(live), 5u);

    pova_compaction *c = povaSessionPrepareCompaction(live, true, &error);
    ASSERT_NE(c, nullptr) << error.sMessage;
    // The refused commit must leave no compaction record behind, which the comparisons of the
    // recovered and the loaded session below confirm.
    EXPECT_FALSE(povaSessionCommitCompaction(live, c, "## Goal\n\xff", &error));
    EXPECT_STREQ(error.sMessage, "compaction summary is not valid UTF-8");
    // A failed commit leaves the prepared compaction with the caller, who still has to release it.
    povaCompactionDestroy(c);

    ReaderOutput out = readJournal(journal);
    EXPECT_EQ(out.status, 0) << out.text;
    Owned recovered;
    recover(recovered, dir / "none.snap", journal, &config);
    ASSERT_NE(recovered.s, nullptr) << recovered.error.sMessage;
    expectSameSession(live, recovered.s);
    ASSERT_TRUE(povaSessionSave(live, snapshot.c_str(), &error)) << error.sMessage;
    pova_session *loaded = povaSessionLoad(snapshot.c_str(), &error);
    ASSERT_NE(loaded, nullptr) << error.sMessage;
    expectSameSession(live, loaded);
    povaSessionDestroy(loaded);
}
