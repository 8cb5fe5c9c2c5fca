// Snapshot documents: the exact bytes (checked by python3 and rewritten by
// it from the parsed state), the round trip of every field, the atomic 0600
// save that never leaves a temporary file, checkpoints, the reader's
// refusals of damaged or contradictory documents, and restore budgets.
#include "pova-session/doc/doc_fixture.h"

#include "replay_internal.h"

#include <tuz/cancel.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
#include <vector>

using namespace doctest;

namespace {

// Gives the names in a directory without "." and "..", in whatever order readdir yields them.
// Nothing is sorted, so callers compare a one-name list or just the count. A directory that cannot
// be opened gives an empty list.
std::vector<std::string> listDir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    // The null test sits in the loop condition, so after a failed opendir the loop ends at once
    // and readdir is not called on a null handle.
    while (dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    if (d)
        closedir(d);
    return names;
}

// Owns one session for the length of a scope, so an ASSERT that returns early still destroys it.
// Copying is deleted because two owners would destroy the same session twice. The session is null
// after a refused load, which the tests check before they use it.
struct Loaded {
    pova_session *s = nullptr;
    pova_error error{};
    // The error comes in by reference on purpose. Callers write Loaded x(load(path, &error),
    // error), and the copy made here happens only after load has filled the error in. A by-value
    // parameter could be copied before the call.
    explicit Loaded(pova_session *session, const pova_error &e) : s(session), error(e) {}
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
    ~Loaded() { povaSessionDestroy(s); }
};

// Reads a document straight from memory. With options it goes through povaSessionRestore and its
// budgets, without them through povaSessionParseSnapshot, and the two can report different
// messages for the same damage. The caller owns the returned session.
pova_session *fromText(const std::string &doc, pova_error *error, const pova_session_restore_options *options = nullptr)
{
    if (options)
        return povaSessionRestore(doc.data(), doc.size(), nullptr, 0, options, error);
    return povaSessionParseSnapshot(doc.data(), doc.size(), nullptr, error);
}

// Saves a filled session and returns its text as the base for the edit tests below. Those tests
// search for literal pieces of it, such as "next_sequence":9 or "data_bytes":8, so a change to
// testConfig or fillRich means checking their search strings too.
std::string richDocument(const ScratchDir &dir)
{
    pova_session_config config = testConfig();
    Session s(&config);
    fillRich(s);
    return save(s, dir / "rich.snap");
}

TEST(SnapshotDocument, MatchesTheDocumentedBytes)
{
    ScratchDir dir;
    Session s;
    std::string doc = save(s, dir / "empty.snap");
    // The expected text is spelled out in full except for the checksum. The document ends in eight
    // checksum characters, a quote and a brace, so the checksum starts ten from the end. 0.95 has
    // no exact double and shows as 0.94999999999999996 with 17 significant digits, while 0.75 is
    // exact and stays short.
    EXPECT_EQ(doc,
              "{\"format\":\"pova-session\",\"version\":4,\"config\":{\"context_window_tokens\":204800,"
              "\"max_output_tokens\":131072,\"output_reserve_tokens\":32768,\"safety_reserve_tokens\":8000,"
              "\"recent_turns_to_keep\":4,\"tool_prune_bytes\":65536,\"summary_max_tokens\":32768,"
              "\"summary_min_tokens\":64,\"compaction_required_sections\":0,\"prune_trigger\":0.75,"
              "\"compact_trigger\":0.94999999999999996,\"keep_recent_tokens\":20000,\"summary_max_bytes\":32768,"
              "\"user_message_cap_bytes\":0,\"tool_result_cap_bytes\":2000,\"tool_result_total_cap_bytes\":0,"
              "\"journal_max_bytes\":67108864,\"window_mode\":1,\"max_input_tokens\":204800,"
              "\"journal_durability\":1,\"summary_style\":null},\"next_sequence\":1,\"checkpoint_sequence\":0,"
              "\"current_turn\":0,\"compacted_through\":0,\"compaction_count\":0,\"summary_generation\":0,"
              "\"summary_prompt_at_birth\":0,\"summary_output_at_birth\":0,\"tail_floor\":0,\"fill_seen\":0,"
              "\"context_usage\":null,\"summary\":null,\"read_files\":[],\"read_file_sequences\":[],"
              "\"modified_files\":[],\"modified_file_sequences\":[],\"entries\":[],\"checksum\":\"" +
                  doc.substr(doc.size() - 10, 8) + "\"}");
    // The checksum above was copied from the document itself and matches whatever it is, so an
    // independent reader has to judge the file.
    expectPythonAccepts(dir / "empty.snap");
}

TEST(SnapshotDocument, RoundTripsEveryFieldAndRewritesTheSameBytes)
{
    ScratchDir dir;
    pova_session_config config = testConfig();
    Session s(&config);
    fillRich(s);
    setSummary(s, "## Objective\nkeep going", 2);
    // Set by hand to a value above the compacted history, since a floor that is not above it comes
    // back as 0, as the next test shows.
    s->tailFloor = 3;
    // Saved under the key checkpoint_sequence. A value other than zero makes a lost field visible.
    s->journalSequence = 17;
    std::string first = save(s, dir / "a.snap");
    expectPythonAccepts(dir / "a.snap");
    EXPECT_NE(first.back(), '\n');

    pova_error error;
    Loaded loaded(load(dir / "a.snap", &error), error);
    ASSERT_NE(loaded.s, nullptr) << error.sMessage;
    expectSameSession(s, loaded.s);
    // A loaded session is ready for use and has no journal attached, even though it remembers
    // journal sequence 17.
    EXPECT_FALSE(loaded.s->replaying);
    EXPECT_EQ(povaSessionJournalPath(loaded.s), nullptr);
    // Saving the loaded session must give the first file byte for byte. This also catches a field
    // that changes only in its written form, which a comparison of values could miss.
    EXPECT_EQ(save(loaded.s, dir / "b.snap"), first);
}

TEST(SnapshotDocument, TheAnchorAndTailFloorFollowTheirRules)
{
    ScratchDir dir;
    Session s;
    ASSERT_EQ(povaSessionBeginTurn(s), 1u);
    ASSERT_TRUE(povaSessionAddText(s, 1, POVA_ROLE_USER, "hi", 0));
    s->anchor.fillSeen = true; // an anchor seen once and invalidated since
    s->tailFloor = 1;          // not above the compacted history
    // With the floor and the compacted history both at 1, the floor protects nothing beyond what
    // is compacted, and the load below gives 0.
    s->compactedThrough = 1;
    pova_error error;
    Loaded loaded(fromText(save(s, dir / "s.snap"), &error), error);
    ASSERT_NE(loaded.s, nullptr) << error.sMessage;
    // fill_seen is a key of its own beside context_usage, so the fact that an anchor once existed
    // survives although no valid anchor does.
    EXPECT_TRUE(loaded.s->anchor.fillSeen);
    EXPECT_FALSE(loaded.s->anchor.valid);
    EXPECT_EQ(loaded.s->tailFloor, 0u);
    // The document has no key for the state. The reader works it out from the contents, here a
    // user message that still waits for its answer.
    EXPECT_EQ(loaded.s->state, POVA_SESSION_STATE_USER_APPENDED);
}

TEST(SnapshotSave, IsPrivateAtomicAndLeavesNothingBehind)
{
    ScratchDir dir;
    Session s;
    fillRich(s);
    // With the mask cleared, the 0600 checked below can come only from the save itself. The mask
    // belongs to the whole process, so it is put back right after the save.
    mode_t old = umask(0);
    std::string doc = save(s, dir / "s.snap");
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((dir / "s.snap").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Comparing the whole listing, not just looking for the target, is what reveals a leftover
    // temporary file under any name.
    EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"s.snap"});

    // A target the rename cannot replace: the save fails without a trace.
    ASSERT_EQ(mkdir((dir / "busy").c_str(), 0700), 0);
    // A regular file cannot be renamed over a directory, and with a file inside rmdir could not
    // clear the directory away either.
    writeFile(dir / "busy/x", "x");
    pova_error error;
    EXPECT_FALSE(povaSessionSave(s, (dir / "busy").c_str(), &error));
    // The general code for a failed write is POVA_ERROR_NETWORK, so the operation name in the
    // cause is what tells a caller that the snapshot write failed.
    EXPECT_EQ(error.eCode, POVA_ERROR_NETWORK);
    EXPECT_STREQ(error.tCause.sOperation, "snapshot-write");
    EXPECT_NE(strstr(error.sMessage, "failed to atomically write session state: "), nullptr) << error.sMessage;
    // Two names are expected, s.snap and busy. A third would be the temporary file of the failed
    // save.
    EXPECT_EQ(listDir(dir.path).size(), 2u);
    // Here the parent directory is missing, so the save fails before there is anything to rename,
    // yet it reports the same operation.
    EXPECT_FALSE(povaSessionSave(s, (dir / "missing/s.snap").c_str(), &error));
    EXPECT_STREQ(error.tCause.sOperation, "snapshot-write");
}

// A write cut short by the file-size limit (in a child, where the limit
// cannot disturb the test runner) leaves the old snapshot as it was.
TEST(SnapshotSave, AFailedWriteKeepsThePreviousSnapshot)
{
    ScratchDir dir;
    std::string path = dir / "s.snap";
    Session small;
    std::string before = save(small, path);
    Session big;
    ASSERT_EQ(povaSessionBeginTurn(big), 1u);
    // The text alone is 1048576 bytes, sixteen times the 65536-byte limit set in the child, so the
    // write is sure to hit the limit.
    ASSERT_TRUE(povaSessionAddText(big, 1, POVA_ROLE_USER, std::string(1 << 20, 'x').c_str(), 0));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with
        // EFBIG, and the save gets the chance to handle the error and clean up.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        pova_error error;
        bool saved = povaSessionSave(big, path.c_str(), &error);
        // The child reports through its exit status, as a failed EXPECT there would not reach the
        // parent. Status 0 means the save failed at the expected operation. _exit skips the exit
        // handlers and the destructors of the objects copied by fork, which belong to the parent.
        _exit(!saved && strcmp(error.tCause.sOperation, "snapshot-write") == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WIFEXITED is tested first because a child killed by a signal has no meaningful exit status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"s.snap"});
}

TEST(SnapshotSave, RefusesTransientStatesAndMissingArguments)
{
    ScratchDir dir;
    Session s;
    pova_error error;
    EXPECT_FALSE(povaSessionSave(s, "", &error));
    EXPECT_STREQ(error.sMessage, "session path is required");
    EXPECT_FALSE(povaSessionSave(nullptr, (dir / "x").c_str(), &error));
    EXPECT_EQ(error.eCode, POVA_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(povaSessionBeginTurn(s), 1u);
    ASSERT_TRUE(povaSessionAddText(s, 1, POVA_ROLE_USER, "q", 0));
    // From here the session waits for a model answer, a state the document has no way to express,
    // so the save must refuse it.
    ASSERT_TRUE(povaSessionBeginModelCall(s, &error));
    EXPECT_FALSE(povaSessionSave(s, (dir / "x").c_str(), &error));
    EXPECT_STREQ(error.sMessage, "session state is transient and cannot be snapshotted");
    // The refusal must leave no file behind, not even an empty one that a later load would trip
    // over.
    EXPECT_FALSE(exists(dir / "x"));
    EXPECT_EQ(povaSessionLoad("", &error), nullptr);
    EXPECT_STREQ(error.sMessage, "session path is required");
    // A path that is given but does not exist is a read failure with its own operation, unlike the
    // empty path above, which is refused as a missing argument.
    EXPECT_EQ(povaSessionLoad((dir / "nothing").c_str(), &error), nullptr);
    EXPECT_STREQ(error.tCause.sOperation, "snapshot-read");
}

TEST(SnapshotCheckpoint, DropsTheCoveredJournalAndContinuesItsSequence)
{
    ScratchDir dir;
    std::string journal = dir / "j", snap = dir / "s.snap";
    Session s;
    pova_error error;
    ASSERT_TRUE(povaSessionEnableJournal(s, journal.c_str(), &error));
    fillRich(s);
    // Taken before the checkpoint, this is the last journal record the snapshot will cover.
    uint64_t covered = s->journalSequence;
    // Makes sure that filling the session really wrote records. With none, the sequence check
    // further down would prove little.
    ASSERT_GT(covered, 5u);
    EXPECT_FALSE(povaSessionCheckpoint(s, "", &error));
    EXPECT_STREQ(error.sMessage, "session and snapshot path are required");
    ASSERT_TRUE(povaSessionCheckpoint(s, snap.c_str(), &error)) << error.sMessage;
    // The file is gone but the path stays bound, so the next change starts a new file in the same
    // place.
    EXPECT_FALSE(exists(journal));
    EXPECT_STREQ(povaSessionJournalPath(s), journal.c_str());
    expectPythonAccepts(snap);

    // The two turns of the filled session make this the third. Its record is the first in the new
    // journal file.
    ASSERT_EQ(povaSessionBeginTurn(s), 3u);
    std::string line = readFile(journal);
    // rfind with position 0 looks only at the start of the line, so this is a prefix test. The
    // number must be covered + 1 and not 1, because recovery has to fit the records to the
    // sequence stored in the snapshot.
    EXPECT_EQ(line.rfind("{\"format\":\"pova-session-journal\",\"version\":4,\"sequence\":" +
                             std::to_string(covered + 1) + ",",
                         0),
              0u)
        << line;
    // Recovery joins both files: the snapshot holds everything up to the covered sequence, and the
    // journal adds the one turn begun since.
    pova_session *recovered = povaSessionRecover(snap.c_str(), journal.c_str(), nullptr, &error);
    ASSERT_NE(recovered, nullptr) << error.sMessage;
    expectSameSession(s, recovered);
    povaSessionDestroy(recovered);
}

TEST(SnapshotCheckpoint, ReportsAJournalThatCannotBeRemoved)
{
    ScratchDir dir;
    std::string journal = dir / "j", snap = dir / "s.snap";
    Session s;
    pova_error error;
    ASSERT_TRUE(povaSessionEnableJournal(s, journal.c_str(), &error));
    ASSERT_EQ(povaSessionBeginTurn(s), 1u);
    // A directory in the journal's place cannot be deleted as a file.
    ASSERT_EQ(unlink(journal.c_str()), 0);
    ASSERT_EQ(mkdir(journal.c_str(), 0700), 0);
    writeFile(journal + "/x", "x");
    // The snapshot is written before the journal is removed, so a false result here does not mean
    // that nothing was saved. The check for the file at the end holds that order in place.
    EXPECT_FALSE(povaSessionCheckpoint(s, snap.c_str(), &error));
    EXPECT_STREQ(error.tCause.sOperation, "journal-delete");
    EXPECT_NE(strstr(error.sMessage, "session checkpoint is durable but covered journal records could not be removed"),
              nullptr);
    EXPECT_TRUE(exists(snap));
}

// Python writes versions 1 to 4 of the same state; every one loads to it.
TEST(SnapshotReader, ReadsEveryVersionWrittenByPython)
{
    ScratchDir dir;
    const char *entries =
        "\"entries\":[{\"sequence\":1,\"turn\":1,\"role\":1,\"content\":\"hi \\u00e9\"},"
        "{\"sequence\":2,\"turn\":1,\"role\":2,\"content\":null,\"reasoning\":\"r\",\"tool_calls\":[{\"id\":\"c1\","
        "\"name\":\"ls\",\"arguments\":\"{}\"}]},{\"sequence\":4,\"turn\":1,\"flags\":2,\"role\":3,"
        "\"tool_call_id\":\"c1\",\"content\":\"out\"}]";
    for (int version = 1; version <= 4; version++) {
        SCOPED_TRACE(version);
        // Only some keys are given, and modified_files deliberately has no list of sequences, to
        // see what the reader makes of it.
        std::string desc = "{\"version\":" + std::to_string(version) +
                           ",\"config\":{\"summary_style\":\"general\",\"tool_result_cap_bytes\":9},"
                           "\"next_sequence\":6,\"checkpoint_sequence\":7,\"current_turn\":1,\"summary\":\"S\","
                           "\"read_files\":[\"/r\"],\"read_file_sequences\":[2],\"modified_files\":[\"/m\"],"
                           "\"context_usage\":{\"fill_tokens\":5,\"prefix_estimate\":4,\"through_sequence\":4,"
                           "\"cached_input_tokens\":1,\"profile_fingerprint\":99}," +
                           entries + "}";
        std::string path = dir / ("v" + std::to_string(version));
        pythonWrite(dir, "snapshot", desc, path);
        pova_error error;
        Loaded loaded(load(path, &error), error);
        ASSERT_NE(loaded.s, nullptr) << error.sMessage;
        pova_session *s = loaded.s;
        EXPECT_EQ(s->entryCount, 3u);
        // Sequences may have gaps. The entries carry 1, 2 and 4 and the next one is 6, so an index
        // into the array is not a sequence.
        EXPECT_EQ(s->entries[2].sequence, 4u);
        EXPECT_EQ(s->entries[2].flags, 2u);
        EXPECT_STREQ(s->entries[0].message.sContent, "hi \xc3\xa9");
        EXPECT_EQ(s->nextSequence, 6u);
        EXPECT_EQ(s->journalSequence, 7u);
        EXPECT_STREQ(s->summary, "S");
        EXPECT_STREQ(s->config.sSummaryStyle, "general");
        // The last entry answers tool call c1, so the model is to speak next, the same state as
        // after a user message.
        EXPECT_EQ(s->state, POVA_SESSION_STATE_USER_APPENDED);
        EXPECT_TRUE(s->anchor.valid);
        EXPECT_EQ(s->profileFingerprint, 99u);
        ASSERT_EQ(s->readFiles.count, 1u);
        EXPECT_EQ(s->readFiles.afterSequences[0], 2u);
        ASSERT_EQ(s->modifiedFiles.count, 1u);
        // Without a stored sequence the file is kept and its sequence is 0.
        EXPECT_EQ(s->modifiedFiles.afterSequences[0], 0u);
    }
}

TEST(SnapshotReader, OnlyChecksummedVersionsNoticeADamagedByte)
{
    ScratchDir dir;
    const char *state = "\"current_turn\":1,\"next_sequence\":2,\"entries\":[{\"sequence\":1,\"turn\":1,\"role\":1,"
                        "\"content\":\"abc\"}]}";
    std::string v2 = dir / "v2", v4 = dir / "v4";
    pythonWrite(dir, "snapshot", std::string("{\"version\":2,") + state, v2);
    pythonWrite(dir, "snapshot", std::string("{\"version\":4,") + state, v4);
    // The edit keeps the length and the JSON valid and is not resealed, so only a checksum can
    // notice it.
    std::string old = edited(readFile(v2), "abc", "abd"), fresh = edited(readFile(v4), "abc", "abd");
    pova_error error;
    Loaded accepted(fromText(old, &error), error);
    ASSERT_NE(accepted.s, nullptr) << error.sMessage;
    // Version 2 takes the damaged text as it stands.
    EXPECT_STREQ(accepted.s->entries[0].message.sContent, "abd");
    EXPECT_EQ(fromText(fresh, &error), nullptr);
    EXPECT_EQ(error.eCode, POVA_ERROR_PARSE);
    EXPECT_STREQ(error.sMessage, "session checksum mismatch");
}

// One refusal: the text to find in the valid document, what replaces it, and the exact message the
// reader must give.
struct BadCase {
    const char *name;
    const char *from;
    const char *to;
    const char *message;
};

// Edits of a valid document, resealed so that only the edit is wrong.
TEST(SnapshotReader, RefusesDamagedOrContradictoryDocuments)
{
    ScratchDir dir;
    std::string doc = richDocument(dir);
    const char *state = "unsupported, invalid, or checksum-damaged session state";
    const char *entry = "invalid session entry data";
    // The base has entries up to sequence 8 and next_sequence 9, and several cases sit right at a
    // limit. A file sequence of 8 is accepted and 9 is refused, as it must lie below
    // next_sequence. Data of 8 bytes is refused when declared as 7 or as 9. 4294967296 is 2 to the
    // 32nd, one more than 32 bits hold. Broad faults in format, version or number range give the
    // state message, and faults in entries or between fields the entry message.
    const BadCase cases[] = {
        {"version 0", "\"version\":4", "\"version\":0", state},
        {"version 5", "\"version\":4", "\"version\":5", state},
        {"other format", "\"pova-session\"", "\"pova-sessions\"", state},
        {"not json", "{\"format\"", "[\"format\"", state},
        {"data too short", "\"data_bytes\":8", "\"data_bytes\":7", entry},
        {"data too long", "\"data_bytes\":8", "\"data_bytes\":9", entry},
        {"null data with bytes", "\"data_bytes\":0,\"data\":null", "\"data_bytes\":3,\"data\":null", entry},
        {"data without bytes", "\"data_bytes\":8", "\"data_bytes\":0", entry},
        {"extra part key", "{\"kind\":0,", "{\"kind\":0,\"extra\":1,", entry},
        {"missing part key", ",\"detail\":null,\"data_bytes\":0", ",\"data_bytes\":0", entry},
        {"part kind 6", "{\"kind\":0,", "{\"kind\":6,", entry},
        {"parts with content", "\"content\":null,\"reasoning\":null,\"tool_call_id\":\"call-b\"",
         "\"content\":\"x\",\"reasoning\":null,\"tool_call_id\":\"call-b\"", entry},
        {"native not json", "\"native\":\"{\\\"x\\\":[1,2]}\"", "\"native\":\"{x\"", entry},
        {"native missing", ",\"native\":null,\"parts\":[]}", ",\"parts\":[]}", entry},
        {"role 4", "\"role\":1,", "\"role\":4,", entry},
        {"sequence backwards", "{\"sequence\":3,", "{\"sequence\":1,", entry},
        {"turn ahead", "\"current_turn\":2", "\"current_turn\":1", entry},
        {"next below entries", "\"next_sequence\":9", "\"next_sequence\":8", entry},
        {"next at compacted", "\"compacted_through\":0", "\"compacted_through\":9", entry},
        {"unpaired result", "\"tool_call_id\":\"call-a\"", "\"tool_call_id\":\"call-z\"", entry},
        {"embedded NUL", "\"content\":\"done\"", "\"content\":\"do\\u0000ne\"", entry},
        {"file list length", "\"read_file_sequences\":[3,8]", "\"read_file_sequences\":[3]", entry},
        {"file after next", "\"read_file_sequences\":[3,8]", "\"read_file_sequences\":[3,9]", entry},
        {"anchor ahead", "\"through_sequence\":8", "\"through_sequence\":9", entry},
        {"zero fill", "\"fill_tokens\":1000", "\"fill_tokens\":0", entry},
        {"generation above 32 bits", "\"summary_generation\":0", "\"summary_generation\":4294967296", state},
        {"fill_seen 2", "\"fill_seen\":1", "\"fill_seen\":2", state},
        {"section bits", "\"compaction_required_sections\":0", "\"compaction_required_sections\":16384",
         "invalid saved session config"},
        {"negative cap", "\"tool_result_cap_bytes\":0", "\"tool_result_cap_bytes\":-1", state},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.name);
        pova_error error;
        // Without the new checksum every case would fail as damaged, whatever the edit was.
        pova_session *s = fromText(reseal(edited(doc, c.from, c.to)), &error);
        EXPECT_EQ(s, nullptr);
        // Null is expected, but EXPECT carries on after a failure, so a session accepted by
        // mistake is still destroyed.
        povaSessionDestroy(s);
        EXPECT_EQ(error.eCode, POVA_ERROR_PARSE);
        EXPECT_STREQ(error.sMessage, c.message);
    }
}

// Admission caps may have shrunk since an entry was admitted.
TEST(SnapshotReader, KeepsEntriesAdmittedUnderLargerCaps)
{
    ScratchDir dir;
    std::string doc = richDocument(dir);
    // Both caps are lowered, to 3 and 2 bytes, and the document is resealed once after the second
    // edit.
    std::string smaller = reseal(edited(edited(doc, "\"user_message_cap_bytes\":1048576", "\"user_message_cap_bytes\":3"),
                                        "\"tool_result_cap_bytes\":0", "\"tool_result_cap_bytes\":2"));
    pova_error error;
    Loaded loaded(fromText(smaller, &error), error);
    ASSERT_NE(loaded.s, nullptr) << error.sMessage;
    // Shows that the smaller cap was really read, so the entries were not kept merely because an
    // edit went missing.
    EXPECT_EQ(loaded.s->config.uToolResultCapBytes, 2u);
    EXPECT_EQ(loaded.s->entryCount, 8u);
}

TEST(SnapshotRestore, EnforcesTheBudgetsAndStopsWhenAsked)
{
    ScratchDir dir;
    std::string doc = richDocument(dir);
    pova_session_restore_options o;
    povaSessionRestoreOptionsInit(&o);
    pova_error error;
    {
        // The unchanged document passes with the default options, so each refusal below is due to
        // the one thing its case changes.
        Loaded ok(fromText(doc, &error, &o), error);
        ASSERT_NE(ok.s, nullptr) << error.sMessage;
    }
    // Seventy nested arrays under an unknown key. The key itself is no fault: an extra key at the
    // top level is accepted, while one inside a part is refused in the table above.
    std::string deep = reseal(edited(doc, "\"summary\":null", "\"summary\":null,\"x\":" + std::string(70, '[') +
                                                                     std::string(70, ']')));
    std::string nul = reseal(edited(doc, "\"text\":\"the shot\"", "\"text\":\"the\\u0000shot\""));
    struct Case {
        const char *name;
        std::string doc;
        // Changes one option. The lambdas capture nothing and so convert to a plain function
        // pointer.
        void (*tune)(pova_session_restore_options &);
        pova_error_code code;
        const char *message;
    } cases[] = {
        {"depth", deep, [](pova_session_restore_options &) {}, POVA_ERROR_LIMIT,
         "cannot parse session state within budget"},
        {"values", doc, [](pova_session_restore_options &r) { r.iMaxValues = 50; }, POVA_ERROR_LIMIT,
         "cannot parse session state within budget"},
        {"bytes", doc, [](pova_session_restore_options &r) { r.iMaxSnapshotBytes = 100; }, POVA_ERROR_LIMIT,
         "session restoration byte budget exceeded"},
        {"nul", nul, [](pova_session_restore_options &) {}, POVA_ERROR_PARSE, "embedded NUL in persisted session text"},
        {"deadline", doc, [](pova_session_restore_options &r) { r.uDeadline = 1; }, POVA_ERROR_TIMEOUT,
         "session restoration deadline exceeded"},
        {"depth 300", doc, [](pova_session_restore_options &r) { r.uMaxDepth = 300; }, POVA_ERROR_INVALID_ARGUMENT,
         "invalid session restoration options or buffers"},
        {"reserved", doc, [](pova_session_restore_options &r) { r.uReserved0 = 1; }, POVA_ERROR_INVALID_ARGUMENT,
         "invalid session restoration options or buffers"},
        {"abi", doc, [](pova_session_restore_options &r) { r.uAbiVersion = 2; }, POVA_ERROR_INVALID_ARGUMENT,
         "invalid session restoration options or buffers"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy of the defaults, so a tuned value cannot leak into
        // the next one.
        pova_session_restore_options r = o;
        c.tune(r);
        pova_session *s = fromText(c.doc, &error, &r);
        EXPECT_EQ(s, nullptr);
        povaSessionDestroy(s);
        EXPECT_EQ(error.eCode, c.code);
        EXPECT_STREQ(error.sMessage, c.message);
    }
    // Without budgets the deep document is within the parser's defaults.
    Loaded plain(fromText(deep, &error), error);
    EXPECT_NE(plain.s, nullptr) << error.sMessage;

    xcancel *cancel = tuzCancelCreate();
    ASSERT_NE(cancel, nullptr);
    // Cancelled before the call begins, so the result does not depend on timing.
    tuzCancelRequest(cancel);
    pova_session_restore_options r = o;
    r.pCancel = cancel;
    EXPECT_EQ(fromText(doc, &error, &r), nullptr);
    EXPECT_EQ(error.eCode, POVA_ERROR_CANCELLED);
    EXPECT_STREQ(error.sMessage, "session restoration cancelled");
    EXPECT_EQ(error.tCause.eStage, POVA_ERROR_STAGE_WAIT);
    // The options hold only a pointer to the token, so it must live until the restore has
    // returned.
    tuzCancelDestroy(cancel);
}

}  // namespace
