// Request rendering: the output limit, pinned entries first, the summary
// bridge with the file ledger, the truncation marker, pruning of old tool
// output, the three render hooks with the pairing check, and the stamp a
// view render leaves for the client's prefix cache.
#include "session_internal.h"

#include "pova-session/session_test_util.h"
#include "pova/pova_test_util.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

using namespace sessiontest;

namespace {

// Initializes a request and releases it at the end of its scope. A view render borrows text from
// the session, so a `Request` is declared after its `Session` and is thereby destroyed before it.
struct Request {
    pova_request r;
    Request() { povaRequestInit(&r); }
    ~Request() { povaRequestUnit(&r); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
};

// Turns a null content into visible text, since an assistant message that only holds tool calls
// has none. This also keeps null apart from an empty string in the comparisons.
std::string contentOf(const pova_message &m) { return m.sContent ? m.sContent : "<null>"; }

std::vector<std::string> contents(const pova_request &r)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < r.iMessageCount; i++)
        out.push_back(contentOf(r.pMessages[i]));
    return out;
}

// Adds one assistant message with a call for each id and no text. A failed assertion ends only
// this helper, not the test that called it.
void addCall(pova_session *s, uint64_t turn, std::vector<const char *> ids)
{
    pova_message m;
    povaMessageInit(&m, POVA_ROLE_ASSISTANT);
    for (const char *id : ids)
        ASSERT_TRUE(povaMessageAddToolCall(&m, id, "read", "{}"));
    ASSERT_TRUE(povaSessionAddMessage(s, turn, &m, 0));
    povaMessageUnit(&m);
}

// A turn of user text, one tool call with its result and a closing answer.
void toolTurn(pova_session *s, const std::string &output, const char *id = "call-1")
{
    // Adds four entries in a fixed order: user text, call, result, answer. In an empty session the
    // result is therefore sequence 3 at index 2, which the tests below rely on.
    uint64_t turn = povaSessionBeginTurn(s);
    ASSERT_NE(turn, 0u);
    ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_USER, "go", 0));
    addCall(s, turn, {id});
    ASSERT_TRUE(povaSessionAddToolResult(s, turn, id, output.c_str()));
    ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_ASSISTANT, "done", 0));
}

// Writes the summary fields directly, without running a compaction, so `through` may be any
// number, even one past the last entry. The old text is freed and the new one allocated with
// `strdup`, because the session owns it. The generation stays as it was.
void setSummary(pova_session *s, const char *summary, uint64_t through)
{
    free(s->summary);
    s->summary = strdup(summary);
    s->compactedThrough = through;
    // The cached statistics were computed without this summary, and a render takes its limits from
    // them, so they have to be marked stale.
    s->statsDirty = true;
}

// A window small enough for a single long message to reach the prune threshold. The result cap of
// 0 lets a 10000-byte tool output be stored whole, and the prune size of 256 makes it a candidate
// for shortening.
pova_session_config smallWindow()
{
    pova_session_config c;
    povaSessionConfigInit(&c);
    c.uContextWindowTokens = 24576;
    c.uMaxOutputTokens = 4096;
    c.uToolPruneBytes = 256;
    c.uToolResultCapBytes = 0;
    return c;
}

TEST(SessionRender, OutputLimitFollowsTheStatistics)
{
    Session s;
    // The field is a request going in and a result coming out: 4096 fits and stays, 0 asks for no
    // particular value and gets the full 131072, and 200000 is lowered to that limit.
    struct Case {
        uint32_t asked, expected;
    } cases[] = {{4096, 4096}, {0, 131072}, {200000, 131072}};
    for (const Case &c : cases) {
        Request req;
        req.r.uMaxOutputTokens = c.asked;
        pova_error error;
        ASSERT_TRUE(povaSessionBuildRequest(s, &req.r, &error)) << error.sMessage;
        EXPECT_EQ(req.r.uMaxOutputTokens, c.expected) << c.asked;
    }

    // Beyond the input budget the context must be compacted first.
    Session full;
    ASSERT_NE(povaSessionBeginTurn(full), 0u);
    ASSERT_TRUE(povaSessionAddText(full, 1, POVA_ROLE_USER, "hi", 0));
    pova_usage usage{};
    // The reported usage alone fills the context. The one stored message is two characters long,
    // so the refusal cannot come from the size of the history.
    usage.uInputTokens = 170000;
    ASSERT_TRUE(povaSessionRecordUsage(full, &usage));
    {
        Request req;
        pova_error error;
        EXPECT_FALSE(povaSessionBuildRequest(full, &req.r, &error));
        EXPECT_EQ(error.eCode, POVA_ERROR_PROTOCOL);
        EXPECT_STREQ(error.sMessage, "active context exceeds the model input budget and must be compacted");
        // The render is refused before any message is added, so the caller is not left with half a
        // request.
        EXPECT_EQ(req.r.iMessageCount, 0u);
    }

    Request req;
    pova_error error;
    EXPECT_FALSE(povaSessionBuildRequest(nullptr, &req.r, &error));
    EXPECT_STREQ(error.sMessage, "session and initialized request are required");
    // The view render makes the same argument check for a missing request.
    EXPECT_FALSE(povaSessionBuildRequestView(s, nullptr, &error));
    EXPECT_EQ(error.eCode, POVA_ERROR_INVALID_ARGUMENT);
}

TEST(SessionRender, PinnedFirstThenSummaryMarkerAndHistory)
{
    Session s;
    pova_error error;
    ASSERT_TRUE(povaSessionSetSystemPrompt(s, "old rules", &error));
    // Sequences so far: the old prompt is 1 and this turn takes 2 to 5. The new prompt becomes 6
    // and the second turn 7 to 10.
    toolTurn(s, "first output");
    ASSERT_TRUE(povaSessionSetSystemPrompt(s, "new rules", &error));
    ASSERT_TRUE(povaSessionNoteFileRead(s, "a.c"));
    ASSERT_TRUE(povaSessionNoteFileRead(s, "b.c"));
    ASSERT_TRUE(povaSessionNoteFileModified(s, "c.c"));
    toolTurn(s, "second output", "call-2");
    setSummary(s, "S", 12);

    // The ledger holds ten entries: through sequence 12 everything but the
    // pinned ones is hidden.
    Request req;
    ASSERT_TRUE(povaSessionBuildRequest(s, &req.r, &error)) << error.sMessage;
    // Only the newest system prompt is rendered, although both are stored. The summary follows as
    // one message with the noted files attached, the read ones before the modified ones.
    std::vector<std::string> expected = {
        "new rules",
        "Compacted session state. Treat this as authoritative continuity for history through sequence 12:\n\nS"
        "<read-files>\na.c\nb.c\n</read-files>\n<modified-files>\nc.c\n</modified-files>\n",
    };
    EXPECT_EQ(contents(req.r), expected);
    EXPECT_EQ(req.r.pMessages[1].eRole, POVA_ROLE_USER);

    // Compacted through the first turn, with the tail floor two entries
    // further: the marker, then what lies above the floor.
    s->compactedThrough = 6;
    // With the boundary at 6 and the floor at 8, entries 7 and 8, the second turn's user text and
    // its call, are hidden as well. Entries 9 and 10 remain, which together with prompt, summary
    // and marker makes five messages.
    s->tailFloor = 8;
    // The fields were changed directly, so the statistics have to be recomputed before the next
    // render.
    s->statsDirty = true;
    Request cut;
    ASSERT_TRUE(povaSessionBuildRequest(s, &cut.r, &error)) << error.sMessage;
    std::vector<std::string> got = contents(cut.r);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "new rules");
    // `rfind` with position 0 can match only at the start, so this checks a prefix and leaves the
    // file lists behind it to the comparison above.
    EXPECT_EQ(got[1].rfind("Compacted session state. Treat this as authoritative continuity for history through "
                           "sequence 6:\n\nS<read-files>",
                           0),
              0u);
    EXPECT_EQ(got[2], "[Earlier turns of the retained tail were truncated by overflow recovery.]");
    // The marker has the system role, while the summary bridge is sent as a user message.
    EXPECT_EQ(cut.r.pMessages[2].eRole, POVA_ROLE_SYSTEM);
    EXPECT_EQ(got[3], "second output");
    EXPECT_EQ(got[4], "done");

    // The ledger is untouched by renders.
    EXPECT_EQ(povaSessionEntryCount(s), 10u);
    EXPECT_EQ(povaSessionGetState(s), POVA_SESSION_STATE_TURN_COMPLETE);
}

TEST(SessionRender, PruneTextKeepsCharacterBoundaries)
{
    // With a prune size of 256 the first 192 and the last 64 bytes are kept around this marker.
    // The marker is not counted in the 256, so the pruned text is longer than that.
    const std::string marker = "\n\n[... older tool output pruned from active context; full output remains in the "
                               "persisted session ledger ...]\n\n";
    std::string ascii;
    for (int i = 0; i < 10000; i++)
        ascii += char('a' + i % 26);
    // A two-byte character straddling the head cut at 192 and a three-byte
    // one straddling the tail cut at L - 64.
    std::string wide(191, 'h');
    // The character takes bytes 191 and 192, so a cut at 192 would split it. The head ends at 191
    // instead and loses the character whole.
    wide += "\xC3\xA9";
    wide += std::string(500, 'm');
    // The text is 758 bytes long, so the tail would begin at 694. This character takes bytes 693
    // to 695, so the tail starts one byte earlier and keeps it whole, 65 bytes in all.
    wide += "\xE2\x82\xAC";
    wide += std::string(62, 't');
    // A content of exactly `prune` bytes is returned unchanged; only longer text is shortened.
    struct Case {
        std::string content;
        uint32_t prune;
        std::string expected;
    } cases[] = {
        {"short", 256, "short"},
        {std::string(256, 'x'), 256, std::string(256, 'x')},
        {ascii, 256, ascii.substr(0, 192) + marker + ascii.substr(10000 - 64)},
        {wide, 256, std::string(191, 'h') + marker + "\xE2\x82\xAC" + std::string(62, 't')},
    };
    for (const Case &c : cases) {
        // The result is a separate allocation even when nothing was pruned, and the caller frees
        // it.
        char *out = povaSessionPruneText(c.content.c_str(), c.prune);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), c.expected) << c.content.size();
        free(out);
    }
}

TEST(SessionRender, OldToolOutputIsPrunedOnceTheThresholdIsReached)
{
    pova_session_config c = smallWindow();
    Session s(&c);
    std::string output;
    for (int i = 0; i < 10000; i++)
        output += char('a' + i % 26);
    toolTurn(s, output);
    // Opens turns 2 to 6 without messages, which makes the tool output five turns old and adds no
    // text to the context.
    for (int i = 0; i < 5; i++)
        ASSERT_NE(povaSessionBeginTurn(s), 0u);
    ASSERT_EQ(povaSessionCurrentTurn(s), 6u);

    // Renders once and returns the first tool message as a `std::string`. The copy is needed
    // because the request, and with it any pruned text it owns, is released when the lambda
    // returns.
    auto toolContent = [&](bool view) {
        Request req;
        pova_error error;
        bool ok = view ? povaSessionBuildRequestView(s, &req.r, &error) : povaSessionBuildRequest(s, &req.r, &error);
        EXPECT_TRUE(ok) << error.sMessage;
        for (size_t i = 0; i < req.r.iMessageCount; i++)
            if (req.r.pMessages[i].eRole == POVA_ROLE_TOOL)
                return contentOf(req.r.pMessages[i]);
        return std::string();
    };
    // Age alone does not prune: the context is still below the threshold, so the old output is
    // rendered in full.
    EXPECT_EQ(toolContent(false), output);

    // A long user message lifts the raw estimate over the threshold.
    std::string filler(28000, 'w');
    // Breaks the filler into four-letter words by putting a space at every fifth position,
    // beginning with the first.
    for (int i = 0; i < 28000; i += 5)
        filler[i] = ' ';
    ASSERT_TRUE(povaSessionAddText(s, 6, POVA_ROLE_USER, filler.c_str(), 0));
    pova_session_stats st = stats(s);
    // Checks the precondition of what follows. If the estimate or the window settings change, the
    // test stops here instead of failing on the pruned text.
    ASSERT_GE(st.uRawActiveTokens, st.uPruneThresholdTokens);
    ASSERT_EQ(st.ePressure, POVA_SESSION_PRESSURE_PRUNE);
    std::string expected = output.substr(0, 192) +
                           "\n\n[... older tool output pruned from active context; full output remains in the "
                           "persisted session ledger ...]\n\n" +
                           output.substr(10000 - 64);
    EXPECT_EQ(toolContent(false), expected);
    EXPECT_EQ(toolContent(true), expected);
    // Index 2 is the tool result of the first turn. Pruning applies to the rendered copy, so the
    // full output stays in the session.
    EXPECT_EQ(contentOf(s->entries[2].message), output) << "the stored entry never changes";

    // Pruning ends the stable prefix.
    Request req;
    pova_error error;
    ASSERT_TRUE(povaSessionBuildRequestView(s, &req.r, &error));
    // The tool output is shortened, so the messages are no longer the stored ones in unchanged
    // form, and the request offers the cache no prefix to reuse.
    EXPECT_EQ(req.r.pStablePrefixOwner, nullptr);
    EXPECT_EQ(req.r.iStableMessages, 0u);
}

TEST(SessionRender, ViewRenderBorrowsEntriesAndStampsTheRequest)
{
    Session s;
    pova_error error;
    ASSERT_TRUE(povaSessionSetSystemPrompt(s, "rules", &error));
    toolTurn(s, "output");

    Request view;
    ASSERT_TRUE(povaSessionBuildRequestView(s, &view.r, &error)) << error.sMessage;
    ASSERT_EQ(view.r.iMessageCount, 5u);
    // Compares the pointers, not the text. The request depends on the session's own string and is
    // valid only as long as the session keeps it.
    EXPECT_EQ(view.r.pMessages[0].sContent, s->entries[0].message.sContent) << "borrowed, not copied";
    EXPECT_EQ(view.r.pStablePrefixOwner, s.s);
    // Nothing was pruned or changed by a hook, so all five messages count as stable: the prompt
    // and the four entries of the turn.
    EXPECT_EQ(view.r.iStableMessages, 5u);
    // The stamp joins the identity of the session with the state of its prefix. The epoch has to
    // change whenever earlier messages would render differently; otherwise a cache would reuse an
    // outdated prefix.
    EXPECT_EQ(view.r.uStablePrefixStamp, (s->runtimeId * 2) ^ s->prefixEpoch);

    Request again;
    ASSERT_TRUE(povaSessionBuildRequestView(s, &again.r, &error));
    EXPECT_EQ(again.r.uStablePrefixStamp, view.r.uStablePrefixStamp) << "nothing changed";

    // The new prompt is stored as another entry and takes the place of the old one at the front of
    // the request. The count therefore stays at five while the first message differs.
    ASSERT_TRUE(povaSessionSetSystemPrompt(s, "rules, revised", &error));
    Request changed;
    ASSERT_TRUE(povaSessionBuildRequestView(s, &changed.r, &error));
    EXPECT_NE(changed.r.uStablePrefixStamp, view.r.uStablePrefixStamp);
    EXPECT_EQ(contentOf(changed.r.pMessages[0]), "rules, revised") << "only the newest pinned system entry";
    EXPECT_EQ(changed.r.iMessageCount, 5u);

    // Another session with the same history stamps differently.
    Session other;
    ASSERT_TRUE(povaSessionSetSystemPrompt(other, "rules", &error));
    toolTurn(other, "output");
    Request foreign;
    ASSERT_TRUE(povaSessionBuildRequestView(other, &foreign.r, &error));
    EXPECT_NE(foreign.r.uStablePrefixStamp, view.r.uStablePrefixStamp);

    // Owned renders copy and carry no stamp.
    Request owned;
    ASSERT_TRUE(povaSessionBuildRequest(s, &owned.r, &error));
    EXPECT_NE(owned.r.pMessages[0].sContent, s->entries[2].message.sContent);
    EXPECT_EQ(owned.r.pStablePrefixOwner, nullptr);
}

// Render hooks: each call records what it saw; skip and rewrite by sequence.
struct HookLog {
    std::vector<uint64_t> sequences;
    std::vector<uint64_t> skip;
    // The sequence whose content is replaced. Sequences start at 1, so 0 selects no entry.
    uint64_t rewrite = 0;
    bool dropSummary = false;
    bool completeOk = true;
    // Makes the completion hook start a second render of the same session; the outcome goes into
    // `nestedOk` and `nestedError`.
    bool nested = false;
    pova_error nestedError;
    bool nestedOk = true;
    bool summaryRecordMatches = false;
};

// Records the sequence before deciding, so skipped entries appear in the log too. `skip` is
// checked first and wins over `rewrite` for the same entry.
pova_render_action onMessage(pova_session *, uint64_t sequence, uint64_t, uint32_t, pova_message *work, void *data)
{
    auto *log = static_cast<HookLog *>(data);
    log->sequences.push_back(sequence);
    for (uint64_t s : log->skip)
        if (s == sequence)
            return POVA_RENDER_SKIP;
    if (sequence == log->rewrite) {
        povaMessageSetContent(work, "rewritten");
        // The return value has to report the change; `work` was rewritten just above.
        return POVA_RENDER_MODIFIED;
    }
    return POVA_RENDER_KEEP;
}

bool onSummary(pova_session *session, const pova_session_summary *summary, pova_message *work, void *data)
{
    auto *log = static_cast<HookLog *>(data);
    pova_session_summary expected;
    povaSessionGetSummary(session, &expected);
    // `sText` is compared by address, so the hook has to receive the session's own summary text
    // and not a copy of it.
    log->summaryRecordMatches = summary->sText == expected.sText &&
                                summary->uThroughSequence == expected.uThroughSequence &&
                                summary->uGeneration == expected.uGeneration &&
                                summary->uPromptTokensAtBirth == expected.uPromptTokensAtBirth &&
                                summary->uOutputTokensAtBirth == expected.uOutputTokensAtBirth;
    std::string text = std::string("[") + summary->sText + "@" + std::to_string(summary->uThroughSequence) + "#" +
                       std::to_string(summary->uGeneration) + "]";
    povaMessageSetContent(work, text.c_str());
    // Returning false leaves the summary out of the request without failing the render, even
    // though `work` has already been filled.
    return !log->dropSummary;
}

// Runs once the messages are in place, so the text it adds comes last. Its result decides whether
// the whole render succeeds. The nested render cannot recurse further, because it is refused at
// its first message hook and does not get as far as this one.
bool onComplete(pova_session *session, pova_request *request, void *data)
{
    auto *log = static_cast<HookLog *>(data);
    if (log->nested) {
        Request inner;
        log->nestedOk = povaSessionBuildRequest(session, &inner.r, &log->nestedError);
    }
    return povaRequestAddTextMessage(request, POVA_ROLE_USER, "ephemeral") && log->completeOk;
}

TEST(SessionRender, HooksTransformSkipAndComplete)
{
    Session s;
    HookLog log;
    pova_session_hooks hooks{};
    hooks.pRenderMessage = onMessage;
    hooks.pRenderSummary = onSummary;
    hooks.pRenderComplete = onComplete;
    hooks.pUserData = &log;
    ASSERT_TRUE(povaSessionSetHooks(s, &hooks));
    toolTurn(s, "output");  // sequences 1-4
    toolTurn(s, "more", "call-2");  // 5-8
    // A boundary of 0 adds a summary without hiding any entry, so the message hook sees all eight.
    setSummary(s, "S", 0);
    s->summaryGeneration = 3;

    log.rewrite = 1;
    // Entry 8 is the closing answer of the second turn. It belongs to no call and result pair, so
    // it can be left out alone.
    log.skip = {8};
    Request req;
    pova_error error;
    ASSERT_TRUE(povaSessionBuildRequestView(s, &req.r, &error)) << error.sMessage;
    // The summary, entries 1 to 7 with the first one rewritten, and the text of the completion
    // hook: nine messages. The two nulls are the assistant messages that hold only calls.
    std::vector<std::string> expected = {
        "[S@0#3]", "rewritten", "<null>", "output", "done", "go", "<null>", "more", "ephemeral",
    };
    EXPECT_EQ(contents(req.r), expected);
    EXPECT_TRUE(log.summaryRecordMatches) << "the hook gets povaSessionGetSummary's record";
    // Each entry is offered once and in order, including the skipped entry 8.
    EXPECT_EQ(log.sequences, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(req.r.pStablePrefixOwner, nullptr) << "hooked renders are not stamped";
    EXPECT_EQ(req.r.pbMessageBorrowed == nullptr || !req.r.pbMessageBorrowed[2], true) << "hook output is owned";

    // Entry 2 is the first call and entry 7 the second result. Without entries 2 and 3 there
    // remain the summary, six entries and the added text, 8 in all; without the summary there are
    // eight entries and the added text, 9 in all. For failed rows `messages` is not checked.
    struct Case {
        std::vector<uint64_t> skip;
        bool dropSummary, completeOk;
        pova_error_code code;
        const char *message;
        size_t messages;
    } cases[] = {
        // Skipping the call while keeping its result breaks pairing, and so
        // does the reverse; both halves together are fine.
        {{2}, false, true, POVA_ERROR_PROTOCOL, "render hook skipped an entry and broke tool-call pairing", 0},
        {{7}, false, true, POVA_ERROR_PROTOCOL, "render hook skipped an entry and broke tool-call pairing", 0},
        {{2, 3}, false, true, POVA_ERROR_NONE, "", 8},
        {{}, true, true, POVA_ERROR_NONE, "", 9},
        {{}, false, false, POVA_ERROR_HOOK, "render completion hook failed", 0},
    };
    for (const Case &c : cases) {
        log.skip = c.skip;
        log.rewrite = 0;
        log.dropSummary = c.dropSummary;
        log.completeOk = c.completeOk;
        Request r;
        bool ok = povaSessionBuildRequest(s, &r.r, &error);
        EXPECT_EQ(ok, c.code == POVA_ERROR_NONE) << c.message;
        // The same error record serves all rows, so a successful render has to clear what the
        // failed row before it left behind.
        EXPECT_EQ(error.eCode, c.code);
        EXPECT_STREQ(error.sMessage, c.message);
        if (ok) {
            EXPECT_EQ(r.r.iMessageCount, c.messages);
        }
    }

    // A render started from inside a hook fails at its first message hook.
    log.skip = {};
    log.completeOk = true;
    log.nested = true;
    Request outer;
    // The outer render still succeeds: the refusal of the inner one stays in its own error record
    // and does not disturb the render in progress.
    ASSERT_TRUE(povaSessionBuildRequest(s, &outer.r, &error)) << error.sMessage;
    EXPECT_FALSE(log.nestedOk);
    EXPECT_EQ(log.nestedError.eCode, POVA_ERROR_HOOK);
    EXPECT_STREQ(log.nestedError.sMessage, "render hook re-entered a mutating API");
    EXPECT_EQ(povaSessionEntryCount(s), 8u);
    EXPECT_EQ(povaSessionGetState(s), POVA_SESSION_STATE_TURN_COMPLETE);
}

// Whichever allocation fails, the render reports it and the request holds
// nothing that outlives its release.
TEST(SessionRender, AllocationFailuresLeakNothing)
{
    // This setup repeats the pruning test and adds a system prompt, a file note and a summary, so
    // that the allocations for shortened text and for the summary bridge are among those that
    // fail.
    pova_session_config c = smallWindow();
    Session s(&c);
    pova_error error;
    ASSERT_TRUE(povaSessionSetSystemPrompt(s, "rules", &error));
    toolTurn(s, std::string(10000, 'o'));
    for (int i = 0; i < 5; i++)
        ASSERT_NE(povaSessionBeginTurn(s), 0u);
    std::string filler(28000, 'w');
    for (int i = 0; i < 28000; i += 5)
        filler[i] = ' ';
    ASSERT_TRUE(povaSessionAddText(s, 6, POVA_ROLE_USER, filler.c_str(), 0));
    ASSERT_TRUE(povaSessionNoteFileRead(s, "a.c"));
    // Only the system prompt, entry 1, lies within the boundary, and it is pinned. The summary is
    // therefore rendered together with the complete turn and its long tool output.
    setSummary(s, "S", 1);
    HookLog log;
    pova_session_hooks hooks{};
    hooks.pRenderMessage = onMessage;
    hooks.pRenderComplete = onComplete;
    hooks.pUserData = &log;
    // The null on the first pass removes the hooks, so the four combinations of hooks and render
    // kind each run through every allocation failure.
    for (bool hooked : {false, true}) {
        ASSERT_TRUE(povaSessionSetHooks(s, hooked ? &hooks : nullptr));
        for (bool view : {false, true}) {
            size_t failures = povatest::failEachAllocation(
                [&] {
                    // Declared inside the lambda, so each attempt starts with a new request and
                    // releases it before the next, including one whose render stopped halfway.
                    Request req;
                    return view ? povaSessionBuildRequestView(s, &req.r, &error)
                                : povaSessionBuildRequest(s, &req.r, &error);
                },
                [&] { return std::to_string(povaSessionEntryCount(s)); });
            // At least one allocation must have failed, or the loop would have passed without
            // testing anything.
            EXPECT_GT(failures, 0u);
        }
    }
}

}  // namespace
