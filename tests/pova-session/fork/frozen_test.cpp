// ctest-label: concurrency
// Frozen snapshots: owned copies that outlive the session, the prebuilt
// request without the caller's runtime fields, the captured error of a
// session without model-call room, the reference ceiling, refusals, and
// readers on eight threads while the writer keeps going.
#include "frozen_internal.h"
#include "pova-session/fork/fork_fixture.h"
#include "pova/pova_test_util.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace sessiontest;
using namespace forktest;

namespace {

// Checks that a session snapshot stands on its own: it is made from a live session and then
// queried after that session has changed or gone. Snap creates a snapshot in its constructor,
// keeps the creation error beside it and releases it in its destructor; it doesn't check for
// failure, so the tests check p themselves. Request does the same for a caller's request. Both
// matter because a failing ASSERT returns from the test at once, and cleanup then rests on the
// destructors. The last test shares one published snapshot slot between a writer and its readers,
// guarded by a mutex and the snapshot's reference count.
struct Snap {
    pova_session_snapshot *p = nullptr;
    pova_error error{};
    explicit Snap(pova_session *s) { p = povaSessionSnapshotCreate(s, &error); }
    ~Snap() { povaSessionSnapshotRelease(p); }
    Snap(const Snap &) = delete;
    Snap &operator=(const Snap &) = delete;
};

// Pairs povaRequestInit with povaRequestUnit, so what a build stored in r is given back even when
// an ASSERT leaves the test early. Copying is deleted because two owners would release the same
// contents twice.
struct Request {
    pova_request r;
    Request() { povaRequestInit(&r); }
    ~Request() { povaRequestUnit(&r); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
};

TEST(Frozen, ASnapshotKeepsItsOwnCopiesAfterTheSessionIsGone)
{
    pova_session_config config;
    povaSessionConfigInit(&config);
    config.sSummaryStyle = "general";
    config.sSnapshotPath = "/tmp/kept.snap";
    auto *s = povaSessionCreate(&config, nullptr);
    ASSERT_NE(s, nullptr);
    uint64_t turn = povaSessionBeginTurn(s);
    ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_USER, "look", 0));
    // Two calls are asked for and only "a" is answered below. That leaves "b" pending, gives the
    // TOOLS_PARTIAL state, and makes three entries: the user text, the assistant's calls and one
    // tool result.
    ASSERT_TRUE(askTools(s, turn, {"a", "b"}));
    ASSERT_TRUE(povaSessionAddToolResult(s, turn, "a", "A"));
    ASSERT_TRUE(povaSessionNoteFileRead(s, "/r"));
    ASSERT_TRUE(povaSessionNoteFileModified(s, "/w"));
    // The live figures and the live request are taken before the snapshot, as the session can no
    // longer be asked once it is destroyed.
    pova_session_stats live = stats(s);
    Request before;
    ASSERT_TRUE(povaSessionBuildRequest(s, &before.r, nullptr));

    Snap snap(s);
    ASSERT_NE(snap.p, nullptr) << snap.error.sMessage;
    povaSessionDestroy(s); // every read below runs on the snapshot's copies

    pova_session_config c{};
    ASSERT_TRUE(povaSessionSnapshotGetConfig(snap.p, &c));
    EXPECT_STREQ(c.sSummaryStyle, "general");
    EXPECT_STREQ(c.sSnapshotPath, "/tmp/kept.snap");
    EXPECT_EQ(povaSessionSnapshotGetState(snap.p), POVA_SESSION_STATE_TOOLS_PARTIAL);
    EXPECT_EQ(povaSessionSnapshotCurrentTurn(snap.p), 1u);
    pova_session_tail tail{};
    ASSERT_TRUE(povaSessionSnapshotGetTail(snap.p, &tail));
    EXPECT_TRUE(tail.bHasMessage);
    EXPECT_EQ(tail.eRole, POVA_ROLE_TOOL);
    pova_session_stats st{};
    ASSERT_TRUE(povaSessionSnapshotGetStats(snap.p, &st));
    EXPECT_EQ(st.uEntryCount, 3u);
    EXPECT_EQ(st.uRawActiveTokens, live.uRawActiveTokens);

    ASSERT_EQ(povaSessionSnapshotPendingToolCallCount(snap.p), 1u);
    pova_pending_tool_call call{};
    ASSERT_TRUE(povaSessionSnapshotPendingToolCallAt(snap.p, 0, &call));
    EXPECT_EQ(call.uTurn, 1u);
    EXPECT_STREQ(call.sId, "b");
    EXPECT_STREQ(call.sName, "read");
    EXPECT_STREQ(call.sArgumentsJson, "{\"p\":1}");
    // One call is pending, so index 1 is the first one out of range and must be refused.
    EXPECT_FALSE(povaSessionSnapshotPendingToolCallAt(snap.p, 1, &call));

    pova_file_ledger files{};
    ASSERT_TRUE(povaSessionSnapshotGetFileLedger(snap.p, &files));
    ASSERT_EQ(files.iReadFileCount, 1u);
    ASSERT_EQ(files.iModifiedFileCount, 1u);
    EXPECT_STREQ(files.psReadFiles[0], "/r");
    EXPECT_STREQ(files.psModifiedFiles[0], "/w");

    pova_session_summary summary{};
    ASSERT_TRUE(povaSessionSnapshotGetSummary(snap.p, &summary));
    // No summary was ever made here. The query still succeeds and reports that with a null text.
    EXPECT_EQ(summary.sText, nullptr);

    pova_session_budget budget;
    povaSessionBudgetInit(&budget);
    ASSERT_TRUE(povaSessionSnapshotGetBudget(snap.p, &budget));
    EXPECT_EQ(budget.uContextWindowTokens, 204800u);
    // The caller states the struct's size and ABI version, and each is checked. A size one byte
    // short is refused; the struct is then initialised again so that the version is the only thing
    // wrong in the second attempt.
    budget.uSize = sizeof budget - 1;
    EXPECT_FALSE(povaSessionSnapshotGetBudget(snap.p, &budget));
    povaSessionBudgetInit(&budget);
    budget.uAbiVersion = 2;
    EXPECT_FALSE(povaSessionSnapshotGetBudget(snap.p, &budget));

    Request copy;
    ASSERT_TRUE(povaSessionSnapshotBuildRequest(snap.p, &copy.r, nullptr));
    // Both requests are compared as text, so the snapshot's prebuilt request must describe the
    // same conversation as the one the live session rendered.
    EXPECT_EQ(povatest::describe(copy.r), povatest::describe(before.r));
}

// A render hook lends tools and headers that die with the call and sets a
// deadline; the stored request owns its copies and keeps none of those.
TEST(Frozen, TheStoredRequestOwnsEverythingAndDropsRuntimeFields)
{
    // Static, because the hook is a plain function pointer: its lambda can capture nothing and
    // reaches the other data through pUserData.
    static const pova_header kHeaders[] = {{"x-trace", "1"}};
    struct Lent {
        std::vector<pova_tool> tools;
        std::string name = "look", description = "peek", schema = "{\"type\":\"object\"}";
    };
    // On the heap so that it can be deleted before the stored request is read. A snapshot that had
    // kept these pointers would then read freed memory.
    auto *lent = new Lent;
    lent->tools.push_back({lent->name.data(), lent->description.data(), lent->schema.data(), true});
    pova_session_hooks hooks{};
    hooks.pUserData = lent;
    hooks.pRenderComplete = [](pova_session *, pova_request *request, void *data) {
        auto *l = static_cast<Lent *>(data);
        request->pExtraHeaders = kHeaders;
        request->iExtraHeaderCount = 1;
        request->pStablePrefixOwner = l;
        request->uStablePrefixStamp = 9;
        return povaRequestSetToolsView(request, l->tools.data(), 1) && povaRequestSetDeadline(request, 12345) &&
               povaRequestSetModel(request, "m-1") && povaRequestSetStop(request, "END");
    };
    Session s;
    ASSERT_TRUE(povaSessionSetHooks(s, &hooks));
    converse(s);
    Snap snap(s);
    ASSERT_NE(snap.p, nullptr) << snap.error.sMessage;
    // From here until the hooks are cleared at the end, the session's hook data points at freed
    // memory, so nothing in between may render the session again.
    delete lent;

    // The caller's request, holding something already, is replaced whole.
    Request out;
    // This message must vanish: the count below is the conversation's five, and the first message
    // is "read both".
    ASSERT_TRUE(povaRequestAddTextMessage(&out.r, POVA_ROLE_USER, "stale"));
    ASSERT_TRUE(povaSessionSnapshotBuildRequest(snap.p, &out.r, nullptr));
    const pova_request &r = out.r;
    ASSERT_EQ(r.iMessageCount, 5u);
    EXPECT_STREQ(r.pMessages[0].sContent, "read both");
    ASSERT_EQ(r.iToolCount, 1u);
    EXPECT_STREQ(r.pTools[0].sName, "look");
    EXPECT_STREQ(r.pTools[0].sDescription, "peek");
    EXPECT_TRUE(r.pTools[0].bStrict);
    EXPECT_STREQ(r.sModel, "m-1");
    EXPECT_STREQ(r.sStop, "END");
    // The fields from here to the stable prefix belong to one call or one caller. The hook set the
    // headers, the deadline and the prefix owner and stamp, so finding them reset shows that they
    // were dropped, not just never filled.
    EXPECT_EQ(r.pExtraHeaders, nullptr);
    EXPECT_EQ(r.iExtraHeaderCount, 0u);
    EXPECT_EQ(r.pCancel, nullptr);
    EXPECT_EQ(r.pHooks, nullptr);
    EXPECT_EQ(r.uDeadline, POVA_DEADLINE_NEVER);
    EXPECT_EQ(r.pStablePrefixOwner, nullptr);
    EXPECT_EQ(r.uStablePrefixStamp, 0u);
    EXPECT_EQ(r.iStableMessages, 0u);
    EXPECT_GT(r.uMaxOutputTokens, 0u);
    // Drops the hooks, and with them the pointer to the deleted data, before the session itself is
    // torn down.
    ASSERT_TRUE(povaSessionSetHooks(s, nullptr));
}

TEST(Frozen, ASessionWithoutModelCallRoomGivesASnapshotWithItsError)
{
    Session s;
    converse(s);
    pova_usage usage{};
    // More input than the 204800-token context window that the first test reads back, so the
    // pressure becomes OVERFLOW.
    usage.uInputTokens = 300000;
    ASSERT_TRUE(povaSessionRecordUsage(s, &usage));
    ASSERT_EQ(stats(s).ePressure, POVA_SESSION_PRESSURE_OVERFLOW);
    Snap snap(s);
    ASSERT_NE(snap.p, nullptr) << snap.error.sMessage;
    // Creation succeeds and reports no error. The lack of room is kept in the snapshot and comes
    // out only when a request is asked for.
    EXPECT_EQ(snap.error.eCode, POVA_ERROR_NONE);
    EXPECT_EQ(povaSessionSnapshotGetState(snap.p), POVA_SESSION_STATE_TURN_COMPLETE);
    pova_session_stats st{};
    ASSERT_TRUE(povaSessionSnapshotGetStats(snap.p, &st));
    EXPECT_EQ(st.ePressure, POVA_SESSION_PRESSURE_OVERFLOW);
    EXPECT_EQ(st.uFillExact, 300000u);

    Request out;
    // Put in first to show that a refused build leaves the caller's request alone, unlike a
    // successful one, which replaces it whole.
    ASSERT_TRUE(povaRequestAddTextMessage(&out.r, POVA_ROLE_USER, "kept"));
    pova_error error;
    EXPECT_FALSE(povaSessionSnapshotBuildRequest(snap.p, &out.r, &error));
    EXPECT_EQ(error.eCode, POVA_ERROR_PROTOCOL);
    EXPECT_STREQ(error.sMessage, "snapshot source has no renderable model-call budget");
    ASSERT_EQ(out.r.iMessageCount, 1u);
    EXPECT_STREQ(out.r.pMessages[0].sContent, "kept");
}

TEST(Frozen, RetainStopsAtTheCeilingAndAtZero)
{
    Session s;
    Snap snap(s);
    ASSERT_NE(snap.p, nullptr);
    EXPECT_EQ(povaSessionSnapshotRetain(nullptr), nullptr);
    // The counter is set by hand, as reaching the ceiling by real calls would take billions of
    // them. One more reference is granted and fills it; the next gets null and leaves the count in
    // place instead of wrapping to zero.
    snap.p->refs.store(UINT32_MAX - 1);
    EXPECT_EQ(povaSessionSnapshotRetain(snap.p), snap.p);
    EXPECT_EQ(snap.p->refs.load(), UINT32_MAX);
    EXPECT_EQ(povaSessionSnapshotRetain(snap.p), nullptr);
    EXPECT_EQ(snap.p->refs.load(), UINT32_MAX);
    // A count of zero means that no owner is left, so a retain must not bring the snapshot back.
    snap.p->refs.store(0);
    EXPECT_EQ(povaSessionSnapshotRetain(snap.p), nullptr);
    // Restores the one reference that Snap really holds; otherwise its final release would work on
    // a wrong count.
    snap.p->refs.store(1);
    ASSERT_EQ(povaSessionSnapshotRetain(snap.p), snap.p);
    povaSessionSnapshotRelease(snap.p); // back to one, released by Snap
    povaSessionSnapshotRelease(nullptr);
}

TEST(Frozen, RefusalsCarryTheirCodesAndTexts)
{
    pova_error error;
    EXPECT_EQ(povaSessionSnapshotCreate(nullptr, &error), nullptr);
    EXPECT_EQ(error.eCode, POVA_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(error.sMessage, "source session is required");

    Session s;
    converse(s);
    ASSERT_TRUE(povaSessionAddText(s, povaSessionBeginTurn(s), POVA_ROLE_USER, "again", 0));
    // An open model call is not a stable state, so creation is refused. Aborting it afterwards
    // lets turn 2 go on below.
    ASSERT_TRUE(povaSessionBeginModelCall(s, nullptr));
    EXPECT_EQ(povaSessionSnapshotCreate(s, &error), nullptr);
    EXPECT_EQ(error.eCode, POVA_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(error.sMessage, "a snapshot can be created only from a stable writer state");
    ASSERT_TRUE(povaSessionAbortModelCall(s, nullptr));

    struct Seen {
        pova_error error{};
        bool ran = false;
    } seen;
    pova_session_hooks hooks{};
    hooks.pUserData = &seen;
    // Tries to create a snapshot from inside an event. The error is stored in seen and checked
    // after the mutation has returned.
    hooks.pOnEvent = [](pova_session *session, const pova_session_event *, void *data) {
        auto *seen = static_cast<Seen *>(data);
        seen->ran = true;
        EXPECT_EQ(povaSessionSnapshotCreate(session, &seen->error), nullptr);
    };
    ASSERT_TRUE(povaSessionSetHooks(s, &hooks));
    ASSERT_TRUE(povaSessionAddText(s, 2, POVA_ROLE_ASSISTANT, "ok", 0));
    ASSERT_TRUE(povaSessionSetHooks(s, nullptr));
    ASSERT_TRUE(seen.ran);
    EXPECT_EQ(seen.error.eCode, POVA_ERROR_HOOK);
    EXPECT_STREQ(seen.error.sMessage, "session hook re-entered snapshot creation");

    Snap snap(s);
    ASSERT_NE(snap.p, nullptr);
    Request out;
    // Each pair lacks just one argument, and both give the same refusal.
    for (auto [snapshot, request] : {std::pair{(pova_session_snapshot *)nullptr, &out.r},
                                     std::pair{snap.p, (pova_request *)nullptr}}) {
        EXPECT_FALSE(povaSessionSnapshotBuildRequest(snapshot, request, &error));
        EXPECT_EQ(error.eCode, POVA_ERROR_INVALID_ARGUMENT);
        EXPECT_STREQ(error.sMessage, "snapshot and initialized request are required");
    }
    EXPECT_EQ(povaSessionSnapshotGetState(nullptr), POVA_SESSION_STATE_CORRUPT);
    EXPECT_EQ(povaSessionSnapshotCurrentTurn(nullptr), 0u);
    EXPECT_EQ(povaSessionSnapshotPendingToolCallCount(nullptr), 0u);
}

// The writer keeps adding turns and publishing a snapshot after each; eight
// readers take references to whatever is published and check that each
// snapshot agrees with itself: its request holds exactly its entries.
TEST(Frozen, EightReadersOnSnapshotsWhileTheWriterMutates)
{
    constexpr int kTurns = 150;
    constexpr int kReaders = 8;
    Session s;
    std::mutex slotLock;
    // Published before the first reader starts, so the slot is filled from the beginning, at first
    // with a snapshot of the empty session.
    pova_session_snapshot *slot = povaSessionSnapshotCreate(s, nullptr);
    ASSERT_NE(slot, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0}, reads{0};

    auto take = [&] {
        // The reference is taken under the lock that the writer swaps the slot under. The slot's
        // own reference is therefore still held while the reader adds its own; without the lock
        // the writer could drop the last one in between.
        std::lock_guard<std::mutex> guard(slotLock);
        return povaSessionSnapshotRetain(slot);
    };
    auto reader = [&] {
        // Each reader reads at least once after the writer finished.
        for (bool last = false; !last;) {
            // Read before the snapshot is taken. Once it is true, the slot already holds the final
            // snapshot, so the last pass checks that one.
            last = done.load(std::memory_order_acquire);
            pova_session_snapshot *snap = take();
            if (!snap) {
                failures++;
                return;
            }
            pova_session_stats st{};
            pova_request r;
            povaRequestInit(&r);
            // Published snapshots follow a finished turn of one question and one answer. After
            // turn 7 there must be 14 entries, 14 messages and a last message of "answer 7"; the
            // empty first snapshot gives zeros.
            bool ok = povaSessionSnapshotGetStats(snap, &st) && povaSessionSnapshotBuildRequest(snap, &r, nullptr) &&
                      r.iMessageCount == st.uEntryCount && st.uCurrentTurn == povaSessionSnapshotCurrentTurn(snap) &&
                      st.uEntryCount == 2 * st.uCurrentTurn;
            if (ok && r.iMessageCount)
                ok = std::string(r.pMessages[r.iMessageCount - 1].sContent) ==
                     "answer " + std::to_string(st.uCurrentTurn);
            pova_session_tail tail{};
            ok = ok && povaSessionSnapshotGetTail(snap, &tail) && tail.bHasMessage == (st.uCurrentTurn > 0);
            povaRequestUnit(&r);
            povaSessionSnapshotRelease(snap);
            if (!ok)
                failures++;
            reads++;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; i++)
        threads.emplace_back(reader);
    for (int t = 1; t <= kTurns; t++) {
        uint64_t turn = povaSessionBeginTurn(s);
        ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_USER, ("question " + std::to_string(t)).c_str(), 0));
        // Holds a question without its answer, an odd entry count that would fail the readers'
        // check.
        pova_session_snapshot *between = povaSessionSnapshotCreate(s, nullptr); // never published: just churn
        ASSERT_TRUE(povaSessionAddText(s, turn, POVA_ROLE_ASSISTANT, ("answer " + std::to_string(t)).c_str(), 0));
        pova_session_snapshot *next = povaSessionSnapshotCreate(s, nullptr);
        ASSERT_NE(next, nullptr);
        povaSessionSnapshotRelease(between);
        pova_session_snapshot *old;
        {
            std::lock_guard<std::mutex> guard(slotLock);
            old = slot;
            slot = next;
        }
        // Gives up only the slot's reference. Readers that still hold the old snapshot keep it
        // alive until their own release.
        povaSessionSnapshotRelease(old);
    }
    done.store(true, std::memory_order_release);
    for (auto &t : threads)
        t.join();
    povaSessionSnapshotRelease(slot);
    EXPECT_EQ(failures.load(), 0);
    // A reader that finds no snapshot counts as a failure and leaves early; the others finish at
    // least one pass each.
    EXPECT_GE(reads.load(), kReaders);
}

}  // namespace
