// Forks, truncation and clear: boundaries that split a tool pair or reach
// into compacted history are refused, a fork shares hooks and driver but
// not the journal, cuts are journalled once and survive recovery (checked
// by python3's reader too), and a failed journal write changes nothing.
#include "pova-session/fork/fork_fixture.h"
#include "replay_internal.h"
#include "session_internal.h"

#include <string>
#include <vector>

using namespace sessiontest;
using namespace forktest;

namespace {

// Records each event with the session that raised it; seen and from grow together, so equal
// indexes belong together. The hooks carry a pointer to this object, which has to stay in place
// while a session uses them.
struct Events {
    std::vector<pova_session_event> seen;
    std::vector<pova_session *> from;
    pova_session_hooks hooks{};
    Events()
    {
        hooks.pUserData = this;
        hooks.pOnEvent = [](pova_session *s, const pova_session_event *e, void *data) {
            auto *self = static_cast<Events *>(data);
            self->seen.push_back(*e);
            self->from.push_back(s);
        };
    }
    // Searches from the newest event back and gives NULL when the type never occurred. The pointer
    // leads into seen, so a later event may invalidate it; read it before the session does more.
    const pova_session_event *last(pova_session_event_type type) const
    {
        for (size_t i = seen.size(); i-- > 0;)
            if (seen[i].eType == type)
                return &seen[i];
        return nullptr;
    }
};

// Destroys a forked or recovered session at the end of its scope. It may hold NULL, as it does for
// the refused forks.
struct Owned {
    pova_session *s;
    explicit Owned(pova_session *p) : s(p) {}
    ~Owned() { povaSessionDestroy(s); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
};

// Stands in for a driver where a test just needs one to be bound. No model call is made through it
// here.
pova_result answer(void *, const pova_request *, const pova_stream_callbacks *, pova_response **, pova_error *)
{
    return POVA_RESULT_ERROR;
}

TEST(Fork, BoundariesSplittingAToolPairAreRefusedOthersGiveTheStateTheirEntriesDictate)
{
    Session s;
    converse(s);
    struct Row {
        // The last sequence the child keeps. The fixture has entries 1 to 5, with calls a and b in
        // entry 2 and their results in 3 and 4.
        uint64_t boundary;
        bool ok;
        pova_session_state state;
        size_t readFiles, modifiedFiles;
    } rows[] = {
        {1, true, POVA_SESSION_STATE_USER_APPENDED, 0, 0},
        {2, false, {}, 0, 0}, // both calls answered after it
        {3, false, {}, 0, 0}, // call b answered after it
        {4, true, POVA_SESSION_STATE_USER_APPENDED, 1, 1},
        {5, true, POVA_SESSION_STATE_TURN_COMPLETE, 1, 1},
        {6, false, {}, 0, 0}, // past the last entry
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.boundary);
        pova_error error;
        // Forked anew from the same source for each row, so what one child adds cannot affect the
        // next.
        Owned child(povaSessionForkAt(s, row.boundary, &error));
        if (!row.ok) {
            EXPECT_EQ(child.s, nullptr);
            EXPECT_EQ(error.eCode, POVA_ERROR_INVALID_ARGUMENT);
            EXPECT_STREQ(error.sMessage, "fork boundary is missing, compacted, truncated, or splits a tool pair");
            continue;
        }
        ASSERT_NE(child.s, nullptr) << error.sMessage;
        // The state follows from the entries kept: after the user text or after both tool results
        // the model has to answer, and after the final answer the turn is complete.
        EXPECT_EQ(povaSessionGetState(child.s), row.state);
        EXPECT_EQ(povaSessionCurrentTurn(child.s), 1u);
        EXPECT_EQ(povaSessionLastSequence(child.s), row.boundary);
        pova_file_ledger files{};
        ASSERT_TRUE(povaSessionGetFileLedger(child.s, &files));
        // File notes are cut along with the entries. At boundary 1 the read of /r noted after
        // entry 2 is gone, while at 4 both that read and the change noted after entry 4 are kept.
        EXPECT_EQ(files.iReadFileCount, row.readFiles);
        EXPECT_EQ(files.iModifiedFileCount, row.modifiedFiles);
        // The child carries on from the boundary.
        if (row.state == POVA_SESSION_STATE_TURN_COMPLETE) {
            // A completed turn takes no more entries, so the child opens turn 2. The other
            // boundaries lie inside turn 1 and go on in it.
            ASSERT_EQ(povaSessionBeginTurn(child.s), 2u);
        }
        ASSERT_TRUE(povaSessionAddText(child.s, povaSessionCurrentTurn(child.s), POVA_ROLE_ASSISTANT, "fork", 0));
        // Numbering continues from the cut: a child forked at 4 gives its new entry the number 5,
        // though the source has an entry 5 of its own.
        EXPECT_EQ(povaSessionLastSequence(child.s), row.boundary + 1);
    }
    EXPECT_EQ(povaSessionEntryCount(s), 5u); // the source never changes

    // A call without a result before the boundary is allowed.
    Session partial;
    uint64_t turn = povaSessionBeginTurn(partial);
    ASSERT_TRUE(povaSessionAddText(partial, turn, POVA_ROLE_USER, "go", 0));
    ASSERT_TRUE(askTools(partial, turn, {"a", "b"}));
    ASSERT_TRUE(povaSessionAddToolResult(partial, turn, "a", "A"));
    // Call b has no result anywhere in the source, so no pair is split. The child inherits the
    // open call and can take its result under the same turn number.
    Owned child(povaSessionFork(partial, nullptr));
    ASSERT_NE(child.s, nullptr);
    EXPECT_EQ(povaSessionGetState(child.s), POVA_SESSION_STATE_TOOLS_PARTIAL);
    EXPECT_EQ(povaSessionPendingToolCallCount(child.s), 1u);
    EXPECT_TRUE(povaSessionAddToolResult(child.s, turn, "b", "B"));
}

TEST(Fork, AChildSharesHooksAndDriverButNotTheJournal)
{
    ScratchDir dir;
    Events events;
    Session s;
    // Enabled before the conversation, so the journal file has content that a stray write from a
    // child would change.
    ASSERT_TRUE(povaSessionEnableJournal(s, (dir / "j").c_str(), nullptr));
    ASSERT_TRUE(povaSessionSetTestCall(s, answer, &events));
    converse(s);
    pova_usage usage{};
    usage.uInputTokens = 1000;
    ASSERT_TRUE(povaSessionRecordUsage(s, &usage));
    // Installed after the conversation, so the recorded events start with the forks.
    ASSERT_TRUE(povaSessionSetHooks(s, &events.hooks));
    // A local copy of the default operations has an address of its own. That lets the test tell an
    // inherited pointer from a child that fell back to the default.
    pova_compaction_ops ops = *povaSessionDefaultCompactionOps();
    ASSERT_TRUE(povaSessionSetCompactionOps(s, &ops));

    // Boundary 0 keeps no entries but still yields a working session with the driver, the hooks
    // and the compaction operations.
    Owned empty(povaSessionForkAt(s, 0, nullptr));
    ASSERT_NE(empty.s, nullptr);
    EXPECT_EQ(povaSessionEntryCount(empty.s), 0u);
    EXPECT_EQ(povaSessionGetState(empty.s), POVA_SESSION_STATE_IDLE);
    EXPECT_EQ(povaSessionCurrentTurn(empty.s), 0u);
    EXPECT_TRUE(povaSessionHasDriver(empty.s));
    EXPECT_EQ(empty.s->compactionOps, &ops);
    EXPECT_EQ(povaSessionJournalPath(empty.s), nullptr);
    EXPECT_FALSE(stats(empty.s).bFillExactValid);
    const pova_session_event *forked = events.last(POVA_SESSION_EVENT_SESSION_FORKED);
    ASSERT_NE(forked, nullptr);
    // The fork event is raised on the child, not on the source, and uSeqTo carries the boundary.
    EXPECT_EQ(events.from.back(), empty.s);
    EXPECT_EQ(forked->uSeqTo, 0u);

    Owned whole(povaSessionFork(s, nullptr));
    ASSERT_NE(whole.s, nullptr);
    EXPECT_EQ(sequences(whole.s), sequences(s));
    pova_session_stats st = stats(whole.s);
    EXPECT_EQ(st.uJournalSequence, 0u);
    EXPECT_FALSE(st.bJournalEnabled);
    EXPECT_TRUE(st.bFillExactValid); // the anchor covers the whole copy
    // Usage was recorded after entry 5. A full copy holds everything that figure counted and may
    // keep it, while a fork at 4 lacks entry 5 and has to drop it.
    EXPECT_EQ(st.uFillExact, stats(s).uFillExact);
    EXPECT_EQ(events.last(POVA_SESSION_EVENT_SESSION_FORKED)->uSeqTo, 5u);
    Owned part(povaSessionForkAt(s, 4, nullptr));
    ASSERT_NE(part.s, nullptr);
    EXPECT_FALSE(stats(part.s).bFillExactValid); // observed after entry 5

    // Writes to the child reach neither the source nor its journal.
    std::string before = readFile(dir / "j");
    // Turn 2 begins in the child alone. The source's journal is compared byte for byte with the
    // text read just before.
    ASSERT_EQ(povaSessionBeginTurn(whole.s), 2u);
    EXPECT_EQ(readFile(dir / "j"), before);
    EXPECT_EQ(povaSessionEntryCount(s), 5u);
    ASSERT_TRUE(povaSessionSetHooks(s, nullptr));
    ASSERT_TRUE(povaSessionSetHooks(whole.s, nullptr));
    ASSERT_TRUE(povaSessionSetHooks(part.s, nullptr));
}

TEST(Fork, CompactedHistoryGoesWithTheForkAndCannotBeCutInto)
{
    Session s;
    converse(s);
    // Entries 1 to 4 are folded into the summary, so the compacted range ends at 4. Entry 5 stays
    // as it is and "more" becomes entry 6 in turn 2.
    ASSERT_TRUE(pova::session::applyCompaction(s, 4, 1, 10, 20, "## Goal\nread"));
    ASSERT_TRUE(povaSessionBeginTurn(s));
    ASSERT_TRUE(povaSessionAddText(s, 2, POVA_ROLE_USER, "more", 0));

    Owned child(povaSessionFork(s, nullptr));
    ASSERT_NE(child.s, nullptr);
    pova_session_stats st = stats(child.s);
    EXPECT_EQ(st.uCompactedThroughSequence, 4u);
    EXPECT_EQ(st.uCompactionCount, 1u);
    EXPECT_EQ(st.uSummaryGeneration, 1u);
    EXPECT_EQ(st.uRawActiveTokens, stats(s).uRawActiveTokens);
    EXPECT_EQ(povaSessionGetState(child.s), POVA_SESSION_STATE_USER_APPENDED);
    EXPECT_EQ(povaSessionCurrentTurn(child.s), 2u);

    pova_error error;
    // Sequence 1 lies inside the compacted range, where the single entries can no longer be
    // separated. Truncation refuses it for the same reason, in its own words.
    EXPECT_EQ(povaSessionForkAt(s, 1, &error), nullptr);
    EXPECT_STREQ(error.sMessage, "fork boundary is missing, compacted, truncated, or splits a tool pair");
    EXPECT_FALSE(povaSessionTruncateAfter(s, 1, &error));
    EXPECT_EQ(error.eCode, POVA_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(error.sMessage, "truncate boundary is missing, compacted, truncated, or splits a tool pair");
    // Boundary 5 lies past the compacted range, so the cut removes entry 6 and leaves the summary
    // as it was.
    ASSERT_TRUE(povaSessionTruncateAfter(s, 5, &error)) << error.sMessage;
    EXPECT_EQ(povaSessionLastSequence(s), 5u);
    EXPECT_EQ(stats(s).uCompactedThroughSequence, 4u);
}

TEST(Truncate, CutsAreJournalledOnceAndSurviveRecovery)
{
    ScratchDir dir;
    std::string journal = dir / "j";
    Events events;
    Session s;
    ASSERT_TRUE(povaSessionEnableJournal(s, journal.c_str(), nullptr));
    converse(s);
    ASSERT_TRUE(povaSessionSetHooks(s, &events.hooks));
    // The journal sequence serves as a count of records written, so a difference of 1 means
    // exactly one new record.
    auto records = [&] { return stats(s).uJournalSequence; };

    uint64_t written = records();
    // Cutting after the last entry removes nothing. It succeeds, but writes no record and raises
    // no event.
    ASSERT_TRUE(povaSessionTruncateAfter(s, 5, nullptr)); // already there
    EXPECT_EQ(records(), written);
    EXPECT_EQ(events.last(POVA_SESSION_EVENT_SESSION_TRUNCATED), nullptr);

    pova_error error;
    ASSERT_TRUE(povaSessionTruncateAfter(s, 4, &error)) << error.sMessage;
    EXPECT_EQ(records(), written + 1);
    const pova_session_event *cut = events.last(POVA_SESSION_EVENT_SESSION_TRUNCATED);
    ASSERT_NE(cut, nullptr);
    // The event names the range removed: a cut after 4 takes away entry 5 alone, so both ends are
    // 5.
    EXPECT_EQ(cut->uSeqFrom, 5u);
    EXPECT_EQ(cut->uSeqTo, 5u);
    EXPECT_EQ(povaSessionGetState(s), POVA_SESSION_STATE_USER_APPENDED);
    ASSERT_TRUE(povaSessionAddText(s, 1, POVA_ROLE_ASSISTANT, "again", 0));
    // The number 5 is used again for the new entry. Recovery therefore has to apply the records in
    // order, or it could not tell the two entries numbered 5 apart.
    EXPECT_EQ(povaSessionLastSequence(s), 5u);
    ASSERT_TRUE(povaSessionTruncateAfter(s, 1, &error)) << error.sMessage;
    pova_file_ledger files{};
    ASSERT_TRUE(povaSessionGetFileLedger(s, &files));
    // Both file notes came after entry 1, so this cut drops them as well.
    EXPECT_EQ(files.iReadFileCount + files.iModifiedFileCount, 0u);
    ASSERT_TRUE(povaSessionSetHooks(s, nullptr));

    auto recovered = [&] {
        pova_error e;
        // No snapshot exists at this path, so the session is rebuilt from the journal alone.
        pova_session *r = povaSessionRecover((dir / "none.snap").c_str(), journal.c_str(), nullptr, &e);
        EXPECT_NE(r, nullptr) << e.sMessage;
        return r;
    };
    {
        Owned r(recovered());
        ASSERT_NE(r.s, nullptr);
        EXPECT_EQ(sequences(r.s), (std::vector<uint64_t>{1}));
        EXPECT_EQ(povaSessionGetState(r.s), POVA_SESSION_STATE_USER_APPENDED);
        // The recovered session stands at the same journal sequence as the live one, so its
        // records would continue the numbering without a gap.
        EXPECT_EQ(stats(r.s).uJournalSequence, records());
    }

    // Clearing twice writes one record; the journal restarts the ledger.
    written = records();
    ASSERT_TRUE(povaSessionSetHooks(s, &events.hooks));
    ASSERT_TRUE(povaSessionClear(s, &error)) << error.sMessage;
    ASSERT_TRUE(povaSessionClear(s, &error)) << error.sMessage;
    EXPECT_EQ(records(), written + 1);
    const pova_session_event *cleared = events.last(POVA_SESSION_EVENT_SESSION_CLEARED);
    ASSERT_NE(cleared, nullptr);
    // After the cut to 1 a single entry was left, so the cleared range runs from 1 to 1.
    EXPECT_EQ(cleared->uSeqFrom, 1u);
    EXPECT_EQ(cleared->uSeqTo, 1u);
    ASSERT_TRUE(povaSessionSetHooks(s, nullptr));
    EXPECT_EQ(povaSessionGetState(s), POVA_SESSION_STATE_IDLE);
    EXPECT_EQ(povaSessionCurrentTurn(s), 0u);
    // Clear resets both the turn and the entry numbers, so the next turn is 1 again and "fresh"
    // gets sequence 1.
    ASSERT_EQ(povaSessionBeginTurn(s), 1u);
    ASSERT_TRUE(povaSessionAddText(s, 1, POVA_ROLE_USER, "fresh", 0));
    EXPECT_EQ(povaSessionLastSequence(s), 1u);
    {
        Owned r(recovered());
        ASSERT_NE(r.s, nullptr);
        pova_session_entry_view v{};
        v.iSize = sizeof v;
        ASSERT_EQ(povaSessionEntryCount(r.s), 1u);
        ASSERT_TRUE(povaSessionEntryAt(r.s, 0, &v));
        // Entry 1 was "read both" before the clear. Finding "fresh" shows that replay dropped the
        // old entry and did not mix the two.
        EXPECT_STREQ(v.pMessage->sContent, "fresh");
        EXPECT_EQ(povaSessionCurrentTurn(r.s), 1u);
    }
    // A second, independent reader goes through the same file, so the format is not judged by the
    // code that wrote it alone.
    ReaderOutput reader = readJournal(journal);
    EXPECT_EQ(reader.status, 0) << reader.text;
    EXPECT_NE(reader.text.find("rewind"), std::string::npos) << reader.text;
    EXPECT_NE(reader.text.find("clear"), std::string::npos) << reader.text;
}

TEST(Truncate, AFailedJournalWriteLeavesTheHistoryAlone)
{
    ScratchDir dir;
    std::string journal = dir / "j";
    Session s;
    ASSERT_TRUE(povaSessionEnableJournal(s, journal.c_str(), nullptr));
    converse(s);
    // The journal's place is taken by a directory: appends cannot open it.
    ASSERT_EQ(unlink(journal.c_str()), 0);
    // With a directory at that path an open for writing fails whatever the permissions are, so the
    // test works for root too.
    ASSERT_EQ(mkdir(journal.c_str(), 0700), 0);
    pova_error error;
    EXPECT_FALSE(povaSessionTruncateAfter(s, 1, &error));
    EXPECT_NE(error.eCode, POVA_ERROR_NONE);
    EXPECT_FALSE(povaSessionClear(s, &error));
    EXPECT_NE(error.eCode, POVA_ERROR_NONE);
    // The record has to be written before the history changes. With the write failing, all 5
    // entries and the completed turn are still there after both attempts.
    EXPECT_EQ(povaSessionEntryCount(s), 5u);
    EXPECT_EQ(povaSessionGetState(s), POVA_SESSION_STATE_TURN_COMPLETE);
}

// Every entry point refuses from inside a hook and outside a stable state.
TEST(Truncate, RefusalsCarryTheirCodesAndTexts)
{
    // One row for each entry point, with the text expected inside a hook and the one expected for
    // a wrong state. The wrappers bring the three signatures to one form that is false on refusal.
    struct Call {
        const char *hookText, *stateText;
        bool (*run)(pova_session *, pova_error *);
    } calls[] = {
        {"session hook re-entered fork", "a session can be forked only from a stable writer state",
         [](pova_session *s, pova_error *e) { return povaSessionForkAt(s, 0, e) != nullptr; }},
        {"session hook re-entered truncate", "truncate requires a stable writer state",
         [](pova_session *s, pova_error *e) { return povaSessionTruncateAfter(s, 1, e); }},
        {"session hook re-entered clear", "clear requires a stable writer state",
         [](pova_session *s, pova_error *e) { return povaSessionClear(s, e); }},
    };
    for (const Call &call : calls) {
        SCOPED_TRACE(call.hookText);
        pova_error error;
        EXPECT_FALSE(call.run(nullptr, &error));
        EXPECT_EQ(error.eCode, POVA_ERROR_INVALID_ARGUMENT);
        // A missing session is reported with the same text as an unstable state.
        EXPECT_STREQ(error.sMessage, call.stateText);

        Session s;
        uint64_t turn = povaSessionBeginTurn(s);
        ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_USER, "q", 0));
        // A model call in flight is the unstable state used here. It is aborted afterwards so that
        // the hook part starts from a stable one and meets the hook guard alone.
        ASSERT_TRUE(povaSessionBeginModelCall(s, nullptr));
        EXPECT_FALSE(call.run(s, &error));
        EXPECT_STREQ(error.sMessage, call.stateText);
        ASSERT_TRUE(povaSessionAbortModelCall(s, nullptr));

        struct Seen {
            const Call *call;
            pova_error error{};
            // result starts as true, so a hook that never ran cannot pass for a refusal; ran is
            // checked as well.
            bool ran = false, result = true;
        } seen{&call};
        pova_session_hooks hooks{};
        hooks.pUserData = &seen;
        hooks.pOnEvent = [](pova_session *session, const pova_session_event *, void *data) {
            auto *seen = static_cast<Seen *>(data);
            seen->ran = true;
            seen->result = seen->call->run(session, &seen->error);
        };
        ASSERT_TRUE(povaSessionSetHooks(s, &hooks));
        // Adding the entry raises the event, and the hook tries the operation while this call is
        // still under way.
        ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_ASSISTANT, "a", 0));
        // seen is declared after s and so is destroyed first. Taking the hooks off here keeps the
        // session from holding a pointer to it.
        ASSERT_TRUE(povaSessionSetHooks(s, nullptr));
        ASSERT_TRUE(seen.ran);
        EXPECT_FALSE(seen.result);
        EXPECT_EQ(seen.error.eCode, POVA_ERROR_HOOK);
        EXPECT_STREQ(seen.error.sMessage, call.hookText);
        // The question and the answer are both there: the refused operation changed nothing, and
        // the append that raised the event still went through.
        EXPECT_EQ(povaSessionEntryCount(s), 2u);
    }
}

}  // namespace
