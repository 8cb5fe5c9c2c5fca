// Compaction transactions: what prepare selects (user boundary, keep-recent
// cut, split turns, the budget shrink), host plans that break pairing, the
// transcript and prompt texts, commit with its journal record and replay,
// abort and destroy, and every refusal leaving the session as it was.
#include "compact_fixture.h"

#include <pova/session.h>

using namespace compacttest;
using sessiontest::ScratchDir;
using sessiontest::stats;

namespace {

// Takes compaction transactions from prepare through commit, abort or destroy and checks the
// session after each step. Tests build a small ledger, prepare a transaction, and look at its end
// sequence, prompt and token estimate; where a call must be refused, the error text is checked and
// the fingerprint has to stay the same. Sequences count from 1 and the expected cuts are written
// as such numbers, so adding an entry to a ledger shifts them. A tool call and its result must
// stay on the same side of a cut, and the last test holds the library's check of this against a
// plain restatement on random ledgers.
pova_session_config smallKeep(uint32_t keep)
{
    pova_session_config c;
    povaSessionConfigInit(&c);
    c.uKeepRecentTokens = keep;
    return c;
}

TEST(SessionCompaction, ForcedPrepareEndsBeforeTheNewestUserAndCommits)
{
    Session s;
    pova_error error;
    ASSERT_TRUE(povaSessionSetSystemPrompt(s, "rules", &error));
    chatTurn(s, "first question", "first answer");
    chatTurn(s, "second question", "second answer");
    chatTurn(s, "third question", "third answer");
    ASSERT_EQ(layout(s), "s1 u2 a3 u4 a5 u6 a7");
    std::string before = fingerprint(s);

    // Without force, prepare depends on the threshold, which this short ledger does not reach. The
    // refusal returns null and must leave no transaction behind, which the fingerprint would show.
    EXPECT_EQ(povaSessionPrepareCompaction(s, false, &error), nullptr);
    EXPECT_EQ(error.eCode, POVA_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(error.sMessage, "compaction threshold has not been reached");
    EXPECT_EQ(fingerprint(s), before);

    EventLog log;
    ASSERT_TRUE(povaSessionSetHooks(s, &log.hooks));
    Tx tx(povaSessionPrepareCompaction(s, true, &error));
    ASSERT_NE(tx.c, nullptr) << error.sMessage;
    // The newest user entry is u6, so the range ends at 5 and the third turn stays verbatim.
    EXPECT_EQ(povaCompactionThroughSequence(tx), 5u);
    EXPECT_EQ(povaSessionGetState(s), POVA_SESSION_STATE_COMPACTION_PREPARED);
    std::string p = prompt(tx);
    EXPECT_EQ(p.rfind("You are compacting the durable state of a long-running coding session.\n", 0), 0u);
    EXPECT_NE(p.find("<conversation>\n[User]: first question\n[Assistant]: first answer\n[User]: second question\n"
                     "[Assistant]: second answer\n</conversation>\n"),
              std::string::npos)
        << p;
    EXPECT_EQ(p.find("rules"), std::string::npos) << "pinned entries stay out";
    // The estimate is for the whole prompt text, instructions included, and not for the transcript
    // alone.
    EXPECT_EQ(povaCompactionEstimatedTokens(tx), povaEstimateTextTokens(p.c_str()));

    // Nothing else runs while the transaction is open.
    EXPECT_EQ(povaSessionBeginTurn(s), 0u);
    // A second prepare is refused even with force, as a session has room for one open transaction.
    EXPECT_EQ(povaSessionPrepareCompaction(s, true, &error), nullptr);
    EXPECT_STREQ(error.sMessage, "compaction requires a stable session with no active transaction");

    // Begin moves the transaction from prepared to in flight and works once; the second call's
    // message names the state it needed and the one it found.
    ASSERT_TRUE(povaCompactionBegin(tx, &error)) << error.sMessage;
    EXPECT_FALSE(povaCompactionBegin(tx, &error));
    EXPECT_STREQ(error.sMessage,
                 "begin compaction execution requires state compaction_prepared (current: compaction_in_flight)");
    // Usage has to be set before the commit, which stores it with the summary: 700 and 90 come
    // back below as the tokens at birth. Once the commit is done, setting it is refused.
    pova_usage usage{};
    usage.uInputTokens = 700;
    usage.uOutputTokens = 90;
    ASSERT_TRUE(povaCompactionSetUsage(tx, &usage));
    ASSERT_TRUE(povaSessionCommitCompaction(s, tx, kGoodSummary, &error)) << error.sMessage;
    EXPECT_FALSE(povaCompactionSetUsage(tx, &usage)) << "done";

    pova_session_stats st = stats(s);
    // The exact fill was measured on the context before compaction, so it no longer holds after
    // the commit.
    EXPECT_FALSE(st.bFillExactValid);
    EXPECT_EQ(st.uCompactionCount, 1u);
    EXPECT_EQ(st.uSummaryGeneration, 1u);
    EXPECT_EQ(st.uCompactedThroughSequence, 5u);
    EXPECT_EQ(povaSessionGetState(s), POVA_SESSION_STATE_TURN_COMPLETE);
    pova_session_summary summary;
    ASSERT_TRUE(povaSessionGetSummary(s, &summary));
    EXPECT_STREQ(summary.sText, kGoodSummary);
    EXPECT_EQ(summary.uPromptTokensAtBirth, 700u);
    EXPECT_EQ(summary.uOutputTokensAtBirth, 90u);
    EXPECT_TRUE(log.has(POVA_SESSION_EVENT_COMPACT_PLAN));
    EXPECT_TRUE(log.has(POVA_SESSION_EVENT_COMPACT_COMMIT, kGoodSummary));
    EXPECT_FALSE(log.has(POVA_SESSION_EVENT_COMPACT_ABORT));

    // A second compaction sees the first summary as its previous one.
    chatTurn(s, "fourth question", "fourth answer");
    // The newest user is now the fourth question, so the third turn moves into the range. The
    // first two turns are represented by the previous summary alone and must not appear as
    // conversation again.
    Tx next(povaSessionPrepareCompaction(s, true, &error));
    ASSERT_NE(next.c, nullptr) << error.sMessage;
    EXPECT_NE(prompt(next).find(std::string("<previous_summary>\n") + kGoodSummary + "\n</previous_summary>\n\n"),
              std::string::npos);
    EXPECT_NE(prompt(next).find("[User]: third question\n"), std::string::npos);
    EXPECT_EQ(prompt(next).find("first question"), std::string::npos);
}

TEST(SessionCompaction, KeepRecentCutKeepsWholeRecentTurnsAndNeverAnUnansweredCall)
{
    pova_session_config c = smallKeep(100);
    Session s(&c);
    for (int i = 0; i < 6; i++)
        chatTurn(s, words(40), words(40));
    // Whole turns of about keep tokens stay; the cut ends a turn.
    uint64_t cut = povaSessionKeepRecentCut(s, 100);
    ASSERT_GT(cut, 0u);
    // No system prompt is set, so user entries have odd sequences and answers even ones. An even
    // cut therefore ends a turn, and one below 12 leaves something of the six turns in place.
    EXPECT_EQ(cut % 2, 0u) << "an assistant entry ends the compacted range";
    EXPECT_LT(cut, 12u);
    // A keep size larger than the whole session gives 0, which means that there is nothing to
    // compact.
    EXPECT_EQ(povaSessionKeepRecentCut(s, 1u << 30), 0u) << "everything is recent";

    // A call answered only above the cut pulls it below the call.
    uint64_t turn = povaSessionBeginTurn(s);
    ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_USER, words(40).c_str(), 0));
    ASSERT_TRUE(addCall(s, turn, "c1", "read", words(40).c_str()));
    ASSERT_TRUE(povaSessionAddToolResult(s, turn, "c1", words(200).c_str()));
    ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_ASSISTANT, "done", 0));
    // The new turn holds entries 13 to 16: question, call, result and closing text. 16 - 2 gives
    // 14, the call.
    uint64_t call = povaSessionLastSequence(s) - 2;
    uint64_t wide = povaSessionKeepRecentCut(s, 1);
    // A cut at 14 would compact the call and keep its result, so any value but that one is
    // acceptable.
    EXPECT_TRUE(wide < call || wide >= call + 1) << wide;
    EXPECT_TRUE(povaSessionPairSafe(s, wide));
    // The sizes run from almost nothing to several entries, so the raw cut lands at different
    // places around the long tool result, and each must come out pair safe.
    for (uint64_t keep : {1u, 50u, 100u, 150u, 260u, 400u})
        EXPECT_TRUE(povaSessionPairSafe(s, povaSessionKeepRecentCut(s, keep))) << keep;

    // An unanswered call is never inside a compacted range.
    turn = povaSessionBeginTurn(s);
    ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_USER, "go", 0));
    ASSERT_TRUE(addCall(s, turn, "c2", "write", words(300).c_str()));
    // The call is entry 18, the last one, with no result yet. The range has to end below it, and
    // "write(", the way the transcript would print it, must be missing from the prompt.
    uint64_t open = povaSessionLastSequence(s);
    pova_error error;
    Tx tx(povaSessionPrepareCompaction(s, true, &error));
    ASSERT_NE(tx.c, nullptr) << error.sMessage;
    EXPECT_LT(povaCompactionThroughSequence(tx), open);
    EXPECT_EQ(prompt(tx).find("write("), std::string::npos);
}

TEST(SessionCompaction, OversizedTurnIsSplitAtAnAnsweredAssistantEntry)
{
    pova_session_config c = smallKeep(300);
    Session s(&c);
    // The whole conversation is one turn, so ending before the newest user entry would leave
    // nothing to compact. That forces a split inside the turn. Entry 1 is the question, followed
    // by eight rounds of call, result and text, 25 entries in total.
    uint64_t turn = povaSessionBeginTurn(s);
    ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_USER, "refactor everything", 0));
    for (int i = 0; i < 8; i++) {
        std::string id = "call" + std::to_string(i);
        ASSERT_TRUE(addCall(s, turn, id.c_str(), "grep", "looking"));
        ASSERT_TRUE(povaSessionAddToolResult(s, turn, id.c_str(), words(100).c_str()));
        ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_ASSISTANT, ("step " + id + " done").c_str(), 0));
    }
    pova_error error;
    Tx tx(povaSessionPrepareCompaction(s, true, &error));
    ASSERT_NE(tx.c, nullptr) << error.sMessage;
    // The end and the prompt are read here, while the transaction is open; the checks after the
    // abort compare them with the session's entries.
    uint64_t end = povaCompactionThroughSequence(tx);
    std::string p = prompt(tx);
    EXPECT_NE(p.find("\n**Turn Context (split turn):**\nThis is the PREFIX of a turn that was too large to keep."),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("## Early Progress\n[User]: refactor everything\n"), std::string::npos);
    EXPECT_NE(p.find("\n\n## Context for Suffix\nThe suffix of this turn is retained verbatim in the recent window; "
                     "continue from it.\n</conversation>\n"),
              std::string::npos);
    // The prefix ends at an assistant entry whose call is answered inside it.
    pova_session_entry_view v{};
    v.iSize = sizeof v;
    ASSERT_GT(end, 2u);
    ASSERT_TRUE(povaCompactionAbort(tx, &error));
    // Entries are addressed by an index from 0 and sequences start at 1, so index end - 1 is the
    // last entry of the prefix.
    ASSERT_TRUE(povaSessionEntryAt(s, end - 1, &v));
    EXPECT_EQ(v.pMessage->eRole, POVA_ROLE_ASSISTANT);
    // No calls on it means that the prefix ends at a "step ... done" text, and not at the call
    // entry that starts a round.
    EXPECT_EQ(v.pMessage->iToolCallCount, 0u);
    EXPECT_TRUE(povaSessionPairSafe(s, end));
    // The last sequence is 25, so the end must be below 22. The round texts sit at 4, 7, 10 and so
    // on, which makes 19 the highest end allowed and keeps at least the last two rounds.
    EXPECT_LT(end, povaSessionLastSequence(s) - 3) << "the recent suffix stays";
    EXPECT_NE(p.find("[Assistant]: step call0 done\n"), std::string::npos);
}

TEST(SessionCompaction, PromptBudgetShrinksTheRangeOrFails)
{
    Session s;
    for (int i = 0; i < 8; i++)
        chatTurn(s, words(60), words(60));
    pova_error error;
    uint64_t fullEnd, fullTokens;
    {
        // Scoped so that the transaction is destroyed at the closing brace; while it was open, the
        // prepare with a budget would be refused.
        Tx full(povaSessionPrepareCompaction(s, true, &error));
        ASSERT_NE(full.c, nullptr) << error.sMessage;
        fullEnd = povaCompactionThroughSequence(full);
        fullTokens = povaCompactionEstimatedTokens(full);
    }
    // Eight turns make 16 entries, the newest user entry is 15, and so the full range ends at 14.
    ASSERT_EQ(fullEnd, 14u);
    // A budget one token short of the full prompt forces the range to shrink. Half of 14 is 7, a
    // user entry, and the answer before it is 6, which is the end expected below.
    Tx half(povaSessionPrepareCompactionWithBudget(s, true, fullTokens - 1, &error));
    ASSERT_NE(half.c, nullptr) << error.sMessage;
    EXPECT_EQ(povaCompactionThroughSequence(half), 6u) << "the safe answer at the midpoint";
    EXPECT_LE(povaCompactionEstimatedTokens(half), fullTokens - 1);
    // Aborted by hand, as the next prepare must fail for its budget and not because a transaction
    // is still open.
    ASSERT_TRUE(povaCompactionAbort(half, &error));

    std::string before = fingerprint(s);
    // Ten tokens do not hold even the fixed instructions, so no shorter range can help. This is
    // reported as a limit and not as an invalid argument.
    EXPECT_EQ(povaSessionPrepareCompactionWithBudget(s, true, 10, &error), nullptr);
    EXPECT_EQ(error.eCode, POVA_ERROR_LIMIT);
    EXPECT_STREQ(error.sMessage, "no complete compaction prefix fits the summary input budget");
    EXPECT_EQ(fingerprint(s), before);
}

// A host planning step that returns a fixed plan and counts its calls. From inside the callback it
// also tries to prepare another compaction and keeps the error in nested, so the test can see that
// the hook guard refused it.
struct HostPlan {
    pova_compaction_plan plan;
    bool result;
    int calls = 0;
    pova_error nested{};
    static bool run(pova_session *s, uint64_t, pova_compaction_plan *out, void *data)
    {
        auto *h = static_cast<HostPlan *>(data);
        h->calls++;
        // Host steps run under the hook guard.
        EXPECT_EQ(povaSessionPrepareCompaction(s, true, &h->nested), nullptr);
        *out = h->plan;
        return h->result;
    }
};

TEST(SessionCompaction, HostPlansThatBreakPairingAreRefused)
{
    // In this ledger t5 answers k1 from c4, while k2 in c6 has no result, so a cut after 5 is the
    // furthest one that splits no pair and takes in no open call.
    Session s;
    uint64_t t1 = chatTurn(s, "hello", "hi");
    (void)t1;
    uint64_t turn = povaSessionBeginTurn(s);
    ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_USER, "look", 0));
    ASSERT_TRUE(addCall(s, turn, "k1", "read"));
    ASSERT_TRUE(povaSessionAddToolResult(s, turn, "k1", "contents"));
    ASSERT_TRUE(addCall(s, turn, "k2", "read"));
    ASSERT_EQ(layout(s), "u1 a2 u3 c4 t5 c6");

    // through is the end of the whole turns and prefix the end of a split one, with 0 for no
    // split. Ending at 4 parts c4 from t5, 6 takes in the unanswered c6, and 9 is past the ledger.
    // A nonzero prefix must lie beyond through, so 3/3 and 5/2 fail, while 2/5 is accepted and
    // ends at 5.
    struct Case {
        uint64_t through, prefix;
        bool result;
        pova_error_code code;
        const char *message;
    } cases[] = {
        {4, 0, true, POVA_ERROR_PROTOCOL, "compaction plan breaks or captures an unresolved tool-call pair"},
        {6, 0, true, POVA_ERROR_PROTOCOL, "compaction plan breaks or captures an unresolved tool-call pair"},
        {0, 0, true, POVA_ERROR_PROTOCOL, "no completed prefix is safe to compact yet"},
        {0, 0, false, POVA_ERROR_PROTOCOL, "no completed prefix is safe to compact yet"},
        {3, 3, true, POVA_ERROR_PROTOCOL, "invalid split-turn prefix range"},
        {5, 2, true, POVA_ERROR_PROTOCOL, "invalid split-turn prefix range"},
        {9, 0, true, POVA_ERROR_PROTOCOL, "compaction plan breaks or captures an unresolved tool-call pair"},
        {5, 0, true, POVA_ERROR_NONE, ""},
        {2, 5, false, POVA_ERROR_NONE, ""}, // false, but the end it left is usable
    };
    for (const Case &k : cases) {
        HostPlan host{{k.through, k.prefix, {}}, k.result};
        pova_compaction_ops ops{};
        ops.pPlan = HostPlan::run;
        ops.pUserData = &host;
        ASSERT_TRUE(povaSessionSetCompactionOps(s, &ops));
        std::string before = fingerprint(s);
        pova_error error;
        // Destroyed at the end of the iteration, which releases the session for the next case.
        Tx tx(povaSessionPrepareCompaction(s, true, &error));
        EXPECT_EQ(host.calls, 1);
        EXPECT_EQ(host.nested.eCode, POVA_ERROR_HOOK);
        // error has no initial value, so the accepted cases also show that prepare resets it on
        // success.
        EXPECT_EQ(error.eCode, k.code) << k.through << "/" << k.prefix;
        EXPECT_STREQ(error.sMessage, k.message) << k.through << "/" << k.prefix;
        if (k.code != POVA_ERROR_NONE) {
            EXPECT_EQ(tx.c, nullptr);
            EXPECT_EQ(fingerprint(s), before);
        } else {
            ASSERT_NE(tx.c, nullptr);
            EXPECT_EQ(povaCompactionThroughSequence(tx), 5u);
        }
        // Selects the case where the host returned false and left no end. The cause's operation
        // name lets a caller tell "nothing to compact yet" from a broken plan, since the error
        // code is the same for both.
        if (!k.result && k.code == POVA_ERROR_PROTOCOL) {
            EXPECT_STREQ(error.tCause.sOperation, POVA_SESSION_COMPACTION_NO_PREFIX);
        }
    }
    EXPECT_FALSE(povaSessionSetCompactionOps(nullptr, nullptr));
    // ops and host were local to the loop, so the strategy is removed once they are gone.
    ASSERT_TRUE(povaSessionSetCompactionOps(s, nullptr));

    // With the built-in plan a session with nothing answered has no prefix.
    Session empty;
    turn = povaSessionBeginTurn(empty);
    ASSERT_TRUE(povaSessionAddText(empty, turn, POVA_ROLE_USER, "only a question", 0));
    pova_error error;
    // A lone question has no answer that a range could end at, so even a forced prepare finds no
    // prefix.
    EXPECT_EQ(povaSessionPrepareCompaction(empty, true, &error), nullptr);
    EXPECT_STREQ(error.sMessage, "no completed prefix is safe to compact yet");
    EXPECT_STREQ(error.tCause.sOperation, "compaction.no_safe_prefix");
}

TEST(SessionCompaction, TranscriptClipsLongTextsAndDescribesAttachments)
{
    pova_session_config c;
    povaSessionConfigInit(&c);
    // A cap of 0 means no limit, so the user text comes through whole while tool results are cut
    // to 20 bytes.
    c.uUserMessageCapBytes = 0;
    c.uToolResultCapBytes = 20;
    Session s(&c);
    uint64_t turn = povaSessionBeginTurn(s);
    ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_USER, "show me", 0));
    pova_message m;
    // The message has reasoning and a call but no content, and the transcript accordingly has no
    // plain "[Assistant]:" line for it.
    povaMessageInit(&m, POVA_ROLE_ASSISTANT);
    ASSERT_TRUE(povaMessageSetReasoning(&m, "think"));
    ASSERT_TRUE(povaMessageAddToolCall(&m, "t1", "shot", "{\"w\":2}"));
    ASSERT_TRUE(povaSessionAddMessage(s, turn, &m, 0));
    povaMessageUnit(&m);
    unsigned char png[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
    ASSERT_TRUE(povaSessionAddToolResultWithImage(s, turn, "t1", "abcdefghijklmnopqrstuvwxyz0123456789", png,
                                                  sizeof png, "image/png"));
    char *text = nullptr;
    ASSERT_TRUE(povaSessionSerializeRange(s, 0, povaSessionLastSequence(s), &text, nullptr));
    // The cap applies to the result and its attachment line together: 36 bytes of text, a newline
    // and 43 bytes of description make 80. The first 10 and the last 10 are kept, so 60 are
    // reported as truncated and the tail is "image/png]".
    EXPECT_STREQ(text, "[User]: show me\n[Assistant thinking]: think\n[Assistant tool calls]: shot({\"w\":2})\n"
                       "[Tool result t1]: abcdefghij\n[... truncated 60 bytes]\nimage/png]\n");
    // The text belongs to the caller and is released with free, an empty one included.
    free(text);
    s->config.uToolResultCapBytes = 0;
    // The range leaves out its start and includes its end: 2 to 3 gives entry 3 alone, and 3 to 3
    // is empty. The cap set to 0 just above takes effect at once, which shows that the stored
    // result was not shortened.
    ASSERT_TRUE(povaSessionSerializeRange(s, 2, 3, &text, nullptr));
    EXPECT_STREQ(text, "[Tool result t1]: abcdefghijklmnopqrstuvwxyz0123456789\n"
                       "[Attachment kind=2 bytes=7 media=image/png]\n");
    free(text);
    ASSERT_TRUE(povaSessionSerializeRange(s, 3, 3, &text, nullptr));
    EXPECT_STREQ(text, "");
    free(text);

    // Clipping keeps whole UTF-8 characters on both sides.
    struct Clip {
        const char *in;
        uint32_t cap;
        const char *out;
    } clips[] = {
        {"short", 10, "short"},
        {"abcdefghij", 0, "abcdefghij"},
        {"abcdefghij", 4, "ab\n[... truncated 6 bytes]\nij"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\n[... truncated 4 bytes]\n\xc3\xa9"},
        {"a\xe2\x82\xac\xe2\x82\xac", 5, "a\n[... truncated 3 bytes]\n\xe2\x82\xac"},
    };
    for (const Clip &k : clips) {
        // Half the cap, rounded down, goes to the head and the rest to the tail, and a character
        // that does not fit whole is dropped. With cap 5, "a" and two 3-byte characters (7 bytes)
        // get 2 bytes of head, where only "a" fits, and 3 of tail, one whole character; 7 - 1 - 3
        // leaves 3 truncated.
        char *out = povaSessionClipText(k.in, strlen(k.in), k.cap);
        EXPECT_STREQ(out, k.out) << k.in << " " << k.cap;
        free(out);
    }
}

TEST(SessionCompaction, CommitJournalsFirstAndReplaysToTheSameSession)
{
    ScratchDir dir;
    std::string journal = dir / "j.jsonl";
    Session s;
    pova_error error;
    ASSERT_TRUE(povaSessionEnableJournal(s, journal.c_str(), &error)) << error.sMessage;
    for (int i = 0; i < 3; i++)
        chatTurn(s, "q" + std::to_string(i), "a" + std::to_string(i));
    ASSERT_TRUE(povaSessionNoteFileRead(s, "src/a.c"));

    // A journal that cannot be written leaves both the session and the
    // transaction as they were.
    Tx tx(povaSessionPrepareCompaction(s, true, &error));
    ASSERT_NE(tx.c, nullptr) << error.sMessage;
    // The noted file appears in a block of its own before the conversation, so it reaches the
    // summary although no entry mentions it.
    EXPECT_NE(prompt(tx).find("<read-files>\nsrc/a.c\n</read-files>\n<conversation>\n"), std::string::npos);
    // Attaching succeeds although the directory does not exist, since the file is opened when a
    // record is written. The failure therefore comes up in the commit, which is where the test
    // needs it.
    ASSERT_TRUE(povaSessionAttachJournal(s, (dir / "missing/j.jsonl").c_str(), &error));
    std::string before = fingerprint(s);
    EXPECT_FALSE(povaSessionCommitCompaction(s, tx, kGoodSummary, &error));
    EXPECT_EQ(error.eCode, POVA_ERROR_NETWORK);
    EXPECT_NE(std::string(error.sMessage).find("failed to open the session journal"), std::string::npos);
    // The fingerprint covers the journal sequence and the open transaction, so a commit that
    // changed the session before writing its record would be caught here.
    EXPECT_EQ(fingerprint(s), before);
    ASSERT_TRUE(povaSessionAttachJournal(s, journal.c_str(), &error));

    // The same transaction commits once a writable journal is attached, so a failed write can be
    // retried without a new summary.
    ASSERT_TRUE(povaSessionCommitCompaction(s, tx, kGoodSummary, &error)) << error.sMessage;
    sessiontest::ReaderOutput read = sessiontest::readJournal(journal);
    EXPECT_EQ(read.status, 0) << read.text;
    std::string lines = sessiontest::readFile(journal);
    // Records begin with {"format", so searching backwards from just before the final newline
    // finds the start of the last one.
    std::string last = lines.substr(lines.rfind("{\"format\"", lines.size() - 2));
    // Requires these fields to follow directly after one another from "type" on. The three turns
    // are entries 1 to 6 with the newest user at 5, hence 4 as the end, and the usage is zero
    // because none was set.
    EXPECT_EQ(last.find(",\"type\":\"compact\",\"through_sequence\":4,\"generation\":1,\"usage\":{\"prompt_tokens\":"
                        "0,\"output_tokens\":0},\"compaction_count\":1,\"summary\":\"## Goal\\nship it"),
              last.find(",\"type\""))
        << last;

    // No none.json was written, so the session has to be rebuilt from the journal alone.
    pova_session *back = povaSessionRecover((dir / "none.json").c_str(), journal.c_str(), nullptr, &error);
    ASSERT_NE(back, nullptr) << error.sMessage;
    // The fingerprint includes the journal sequence, so it is taken over here and the comparison
    // is about the rest of the state.
    back->journalSequence = s->journalSequence;
    EXPECT_EQ(fingerprint(back), fingerprint(s));
    povaSessionDestroy(back);
}

// The return value says that the evaluation ran and bAccepted carries the verdict, so this is a
// refusal and not a failed evaluator.
bool rejectAll(pova_session *, const char *, pova_compaction_quality *q, void *)
{
    q->bAccepted = false;
    return true;
}

TEST(SessionCompaction, RefusedCommitsKeepTheTransactionOpen)
{
    Session s, other;
    chatTurn(s, "q", "a");
    chatTurn(s, "q2", "a2");
    chatTurn(other, "q", "a");
    EventLog log;
    ASSERT_TRUE(povaSessionSetHooks(s, &log.hooks));
    pova_error error;
    Tx tx(povaSessionPrepareCompaction(s, true, &error));
    ASSERT_NE(tx.c, nullptr);
    std::string before = fingerprint(s);

    // The other session has the same first turn, but the transaction belongs to s, so the match is
    // by session and not by content.
    EXPECT_FALSE(povaSessionCommitCompaction(other, tx, kGoodSummary, &error));
    EXPECT_STREQ(error.sMessage, "invalid or stale compaction transaction");
    // An empty summary is turned down with the transaction check's message, before the quality
    // policy has its say.
    EXPECT_FALSE(povaSessionCommitCompaction(s, tx, "", &error));
    EXPECT_STREQ(error.sMessage, "invalid or stale compaction transaction");
    EXPECT_FALSE(povaSessionCommitCompaction(s, tx, "## Goal\nonly that\n", &error));
    EXPECT_EQ(error.eCode, POVA_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(error.sMessage, "compaction summary failed the configured quality policy");
    // The event is of the abort type, yet the transaction stays open: the fingerprint is unchanged
    // and the commit further down still succeeds with it.
    EXPECT_TRUE(log.has(POVA_SESSION_EVENT_COMPACT_ABORT, "quality_gate"));
    EXPECT_EQ(fingerprint(s), before);

    // A host evaluator decides instead of the built-in gate.
    pova_compaction_ops ops{};
    ops.pEvaluate = rejectAll;
    // kGoodSummary passes the built-in gate, so this refusal can come from the host's evaluator
    // alone. The pointer is taken back right after, as ops is local to the test.
    s->compactionOps = &ops;
    EXPECT_FALSE(povaSessionCommitCompaction(s, tx, kGoodSummary, &error));
    s->compactionOps = nullptr;
    EXPECT_EQ(fingerprint(s), before);

    ASSERT_TRUE(povaSessionCommitCompaction(s, tx, kGoodSummary, &error)) << error.sMessage;
    // After the commit the transaction is finished: a second commit finds it stale and an abort
    // finds nothing active, though the object exists until tx is destroyed.
    EXPECT_FALSE(povaSessionCommitCompaction(s, tx, kGoodSummary, &error));
    EXPECT_STREQ(error.sMessage, "invalid or stale compaction transaction");
    EXPECT_FALSE(povaCompactionAbort(tx, &error));
    EXPECT_STREQ(error.sMessage, "an active compaction transaction is required");
}

TEST(SessionCompaction, AbortDestroyAndSessionDestructionRestoreOrDetach)
{
    Session s;
    chatTurn(s, "q", "a");
    uint64_t turn = povaSessionBeginTurn(s);
    ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_USER, "next", 0));
    // The session is left in the middle of a turn on purpose. Abort and destroy have to bring back
    // this state, which the fingerprint includes, and not a general idle one.
    ASSERT_EQ(povaSessionGetState(s), POVA_SESSION_STATE_USER_APPENDED);
    std::string before = fingerprint(s);
    EventLog log;
    ASSERT_TRUE(povaSessionSetHooks(s, &log.hooks));
    pova_error error;

    // Held as a plain pointer because the test decides when to destroy it.
    pova_compaction *c = povaSessionPrepareCompaction(s, true, &error);
    ASSERT_NE(c, nullptr) << error.sMessage;
    ASSERT_TRUE(povaCompactionBegin(c, &error));
    ASSERT_TRUE(povaCompactionAbort(c, &error));
    EXPECT_TRUE(log.has(POVA_SESSION_EVENT_COMPACT_ABORT, "explicit"));
    // Abort ends the transaction but does not free it: further calls are refused with an error,
    // and povaCompactionDestroy is still needed.
    EXPECT_FALSE(povaCompactionAbort(c, &error));
    EXPECT_STREQ(error.sMessage, "an active compaction transaction is required");
    EXPECT_FALSE(povaCompactionBegin(c, &error));
    povaCompactionDestroy(c);
    EXPECT_EQ(fingerprint(s), before);

    c = povaSessionPrepareCompaction(s, true, &error);
    ASSERT_NE(c, nullptr);
    // Destroying an open transaction aborts it first, with "destroy" as the reason in the event,
    // and the session gets its earlier state back.
    povaCompactionDestroy(c);
    EXPECT_TRUE(log.has(POVA_SESSION_EVENT_COMPACT_ABORT, "destroy"));
    EXPECT_EQ(fingerprint(s), before);

    // A transaction outliving its session keeps its getters.
    pova_session *gone = povaSessionCreate(nullptr, &error);
    chatTurn(gone, "q", "a");
    chatTurn(gone, "q", "a");
    c = povaSessionPrepareCompaction(gone, true, &error);
    ASSERT_NE(c, nullptr);
    // The session lets go of the transaction when it is destroyed. End sequence and prompt can
    // still be read, Begin and Abort fail because there is no session left to change, and the
    // caller still has to destroy the transaction.
    povaSessionDestroy(gone);
    EXPECT_EQ(povaCompactionThroughSequence(c), 2u);
    EXPECT_NE(povaCompactionPrompt(c), nullptr);
    EXPECT_FALSE(povaCompactionBegin(c, &error));
    EXPECT_FALSE(povaCompactionAbort(c, &error));
    povaCompactionDestroy(c);

    // With null the getters return null or 0 and destroy does nothing, while prepare reports an
    // error.
    EXPECT_EQ(povaCompactionPrompt(nullptr), nullptr);
    EXPECT_EQ(povaCompactionThroughSequence(nullptr), 0u);
    EXPECT_EQ(povaCompactionEstimatedTokens(nullptr), 0u);
    EXPECT_EQ(povaSessionPrepareCompaction(nullptr, true, &error), nullptr);
    EXPECT_STREQ(error.sMessage, "session is required");
    povaCompactionDestroy(nullptr);
}

}  // namespace

namespace {

// The pairing rule written out pair by pair: what povaSessionPairSafe must
// answer for every boundary of a ledger.
bool pairSafeByRule(const pova_session *s, uint64_t b, bool unansweredBelowAllowed)
{
    // A null id matches nothing, not even another null.
    auto same = [](const char *x, const char *y) { return x && y && strcmp(x, y) == 0; };
    for (size_t i = 0; i < s->entryCount; i++) {
        const pova::session::Entry &e = s->entries[i];
        if (e.message.eRole == POVA_ROLE_TOOL && e.message.sToolCallId && *e.message.sToolCallId) {
            // A result with an id needs exactly one call with that id in its own turn. The
            // position of the call is not looked at here, so one that comes later counts as well.
            size_t calls = 0;
            for (size_t j = 0; j < s->entryCount; j++)
                for (size_t k = 0; s->entries[j].turn == e.turn && s->entries[j].message.eRole == POVA_ROLE_ASSISTANT &&
                                   k < s->entries[j].message.iToolCallCount;
                     k++)
                    calls += same(s->entries[j].message.pToolCalls[k].sId, e.message.sToolCallId);
            if (calls != 1)
                return false;
        }
        for (size_t k = 0; e.message.eRole == POVA_ROLE_ASSISTANT && k < e.message.iToolCallCount; k++) {
            // A call without an id cannot be paired, so the answer is no for any boundary,
            // wherever the call stands.
            const char *id = e.message.pToolCalls[k].sId;
            if (!id || !*id)
                return false;
            size_t results = 0;
            // Results are looked for after the call, so one that comes before it does not count as
            // its answer.
            for (size_t j = i + 1; j < s->entryCount; j++) {
                const pova::session::Entry &r = s->entries[j];
                if (r.turn != e.turn || r.message.eRole != POVA_ROLE_TOOL || !same(r.message.sToolCallId, id))
                    continue;
                // Fails on a second result, or when call and result fall on different sides. With
                // the call at 4 and the result at 5, b = 4 separates them, while 3 and 5 do not.
                if (++results > 1 || (e.sequence <= b) != (r.sequence <= b))
                    return false;
            }
            // An open call is acceptable above the boundary; below it, this depends on the
            // caller's flag.
            if (!results && e.sequence <= b && !unansweredBelowAllowed)
                return false;
        }
    }
    return true;
}

}  // namespace

// Random ledgers, odd ones included (results before or without their call,
// answered twice, ids shared across turns, empty ids): every boundary gets
// the rule's answer.
TEST(SessionCompaction, PairSafetyFollowsTheRuleAtEveryBoundary)
{
    // So few ids make repeats within a turn and across turns likely, and the empty one stands for
    // calls and results that cannot be matched.
    const char *ids[] = {"a", "b", "c", ""};
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
        // A linear congruential generator with a fixed seed, so a failing round can be repeated.
        // The upper bits are used because the low bits of such a generator repeat after short
        // periods.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int round = 0; round < 300; round++) {
        Session s;
        size_t count = 1 + next(14);
        // The ledger is filled in directly, since it has to hold sequences that no orderly
        // conversation would produce, such as a result ahead of its call.
        s->entries = static_cast<pova::session::Entry *>(calloc(count, sizeof(pova::session::Entry)));
        s->entryCap = count;
        for (size_t i = 0; i < count; i++) {
            pova::session::Entry &e = s->entries[i];
            e.sequence = i + 1;
            e.turn = 1 + next(2);
            if (next(2)) {
                povaMessageInit(&e.message, POVA_ROLE_ASSISTANT);
                // n is drawn once before the loop, giving 0 to 2 calls; with 0 the entry is a
                // plain assistant message.
                for (uint32_t k = 0, n = next(3); k < n; k++)
                    povaMessageAddToolCall(&e.message, ids[next(4)], "f", "{}");
            } else {
                povaMessageInit(&e.message, POVA_ROLE_TOOL);
                povaMessageSetToolCallId(&e.message, ids[next(4)]);
            }
            // Raised after the entry is complete, so the count does not cover a half-built one.
            s->entryCount = i + 1;
        }
        // Runs from 0, where nothing is compacted, to one past the last sequence.
        for (uint64_t b = 0; b <= count + 1; b++) {
            EXPECT_EQ(povaSessionPairSafe(s, b), pairSafeByRule(s, b, false)) << "round " << round << " at " << b;
            if (b == 0 || b > count)
                continue;
            // povaSessionBoundaryValid differs in one point: a call still unanswered below the
            // boundary is allowed. It is compared for existing sequences, and the two outer
            // boundaries are left to the pair check.
            EXPECT_EQ(povaSessionBoundaryValid(s, b), pairSafeByRule(s, b, true)) << "round " << round << " at " << b;
        }
    }
}
