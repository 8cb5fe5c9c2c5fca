// ctest-label: concurrency
// Batch runs: chunks of at most P threads, waves as barriers, a failing
// wave stopping later ones, host callbacks serialised under the agent's
// callback lock while tools overlap with no runtime lock held.
#include "tarn/pipeline/pipeline_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarntest;

// Runs batches of small lambda tools through tarnToolBatchRun and the executor's batch entry, and
// observes from inside the tools when and on which thread each call ran. Order and overlap are
// recorded with atomics and a rendezvous, and the test reads them once the batch has returned.
// Result texts then belong to the test, which frees them, while executor results go back through
// the executor. The last test runs no batch: two threads change tool catalogues while a third
// walks snapshots.
constexpr tarn_tool_effects kRead = TARN_TOOL_EFFECT_READ;

// A rendezvous of n parties; false when they did not all arrive in time
// (the calls never overlapped).
struct Rendezvous {
    std::mutex m;
    std::condition_variable cv;
    // Nothing resets this count, so one Rendezvous serves one meeting. With two parties the first
    // arrival makes it 1 and sleeps; the second makes it 2, wakes the first and does not wait.
    int waiting = 0;
    int parties;
    explicit Rendezvous(int n) : parties(n) {}
    bool arrive()
    {
        std::unique_lock<std::mutex> lock(m);
        if (++waiting >= parties) {
            cv.notify_all();
            return true;
        }
        // The wait gives up the mutex, which lets the next party in to be counted. The predicate
        // is checked again on each wake-up, and the time limit turns calls that run one after
        // another into a false result instead of a hang.
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return waiting >= parties; });
    }
};

// Each call writes only its own slot and the test reads after the batch, so no lock is needed. A
// start or end of -1 marks a call that did not get that far.
struct Record {
    std::thread::id thread;
    int start = -1;
    int end = -1;
};

// Expects to run once per batch, as it leaves the pointers in place. Calls that failed or never
// ran have a null sText, which is passed on like the others.
void freeResults(std::vector<tarn_tool_batch_result> &results)
{
    for (auto &r : results) {
        tuzFree(r.sText);
        tuzFree(r.pImageBytes);
    }
}

TEST(Batch, ChunksOfPThreadsThenWaves)
{
    Settings s;
    s.parallel = 2;
    Bench b(s);
    // A ticket counter: each start and end draws a different number, so comparing two tickets
    // tells which came first without using real time.
    std::atomic<int> clock{0};
    Record records[4];
    Rendezvous pair(2);
    std::atomic<bool> overlapped{true};
    b.add("step", TARN_TOOL_EFFECT_WORKSPACE_WRITE,
          {.v1 = [&](const tarn_tool_context *c, const char *, tarn_tool_output *o, tarn_error *) {
               // The second character of the call id is taken as the call's index, a single digit,
               // and picks the record slot.
               int i = c->sToolCallId[1] - '0';
               records[i].thread = std::this_thread::get_id();
               records[i].start = clock++;
               // Calls 0 and 1 meet between their start and end tickets, so both starts come
               // before either end.
               if (i < 2 && !pair.arrive())
                   overlapped = false;
               records[i].end = clock++;
               return tarnToolOutputSet(o, true, c->sToolCallId) ? TARN_RESULT_OK : TARN_RESULT_ERROR;
           }});
    // Three reads of separate paths share wave 0. With two threads they split into the chunk {0,
    // 1} and the chunk {2}; the write lies beneath a, which call 0 reads, so it falls into wave 1.
    Calls calls;
    calls.add("step", "p:r:a");
    calls.add("step", "p:r:b");
    calls.add("step", "p:r:c");
    calls.add("step", "p:w:a/x"); // after the read of a
    std::vector<tarn_tool_batch_result> results(4);
    tarn_error e;
    ASSERT_TRUE(tarnToolBatchRun(b.agent, calls.data(), calls.size(), nullptr, results.data(), &e)) << e.sMessage;
    EXPECT_TRUE(overlapped.load()) << "the first two items run at once";
    auto self = std::this_thread::get_id();
    EXPECT_NE(records[0].thread, self);
    EXPECT_NE(records[1].thread, self);
    EXPECT_NE(records[0].thread, records[1].thread);
    EXPECT_EQ(records[2].thread, self) << "a chunk of one runs on the calling thread";
    // The later end counts, since the whole first chunk must finish. Tickets 0 to 3 go to calls 0
    // and 1, then call 2 draws 4 and 5, and call 3 draws 6 and 7.
    EXPECT_GT(records[2].start, std::max(records[0].end, records[1].end));
    EXPECT_GT(records[3].start, records[2].end) << "wave 1 after wave 0";
    // Each tool returned its own call id, so this shows that results stand in call order whatever
    // order the calls finished in.
    for (size_t i = 0; i < 4; i++)
        EXPECT_STREQ(results[i].sText, framed("step", true, calls.ids[i]).c_str());
    freeResults(results);
}

TEST(Batch, AFailingWaveStopsLaterWaves)
{
    Bench b;
    std::atomic<int> ran{0};
    b.add("ok", kRead, {.v1 = [&](const tarn_tool_context *, const char *, tarn_tool_output *o, tarn_error *) {
              ran++;
              return tarnToolOutputSet(o, true, "fine") ? TARN_RESULT_OK : TARN_RESULT_ERROR;
          }});
    b.add("timeout", kRead, {.v1 = [](const tarn_tool_context *, const char *, tarn_tool_output *, tarn_error *e) {
              setError(e, TARN_ERROR_TIMEOUT, "took too long");
              return TARN_RESULT_TIMEOUT;
          }});
    Calls calls;
    calls.add("timeout", "");
    calls.add("ok", "");
    // The unknown name gets a wave to itself and splits the batch into {0, 1}, {2} and {3}.
    calls.add("nosuch", ""); // wave 1
    calls.add("ok", "");     // wave 2
    std::vector<tarn_tool_batch_result> results(4);
    tarn_error e;
    EXPECT_FALSE(tarnToolBatchRun(b.agent, calls.data(), calls.size(), nullptr, results.data(), &e));
    EXPECT_EQ(e.eCode, TARN_ERROR_TIMEOUT);
    EXPECT_STREQ(e.sMessage, "took too long");
    EXPECT_EQ(ran.load(), 1) << "the rest of wave 0 still ran";
    EXPECT_EQ(results[0].sText, nullptr);
    // A batch that returns false can still hand out texts from calls that succeeded, so the caller
    // has to free the results on failure too.
    EXPECT_NE(results[1].sText, nullptr);
    EXPECT_EQ(results[2].sText, nullptr);
    EXPECT_EQ(results[3].sText, nullptr);
    freeResults(results);
}

// Host callbacks note whether another one is running; tools take the
// agent's state lock to prove none is held around them.
struct Guarded {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> calls{0};
    void enter()
    {
        // A previous value other than 0 means another callback is between this line and the
        // decrement. The yield below widens that gap, so a missing lock is more likely to be
        // noticed.
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        calls++;
        std::this_thread::yield();
        inside.fetch_sub(1);
    }
};

tarn_permission_decision guardedPermission(void *data, const tarn_permission_request *)
{
    static_cast<Guarded *>(data)->enter();
    return TARN_PERMISSION_DEFAULT;
}

tarn_hook_action guardedHook(void *data, const tarn_hook_event *, tarn_error *)
{
    static_cast<Guarded *>(data)->enter();
    return TARN_HOOK_CONTINUE;
}

bool guardedEvent(void *data, const tarn_event *)
{
    static_cast<Guarded *>(data)->enter();
    return true;
}

TEST(Batch, HostCallbacksNeverOverlapWhileToolsDo)
{
    Guarded g;
    Settings s;
    s.parallel = 8;
    // One Guarded serves all three kinds of callback, so a hook overlapping an event is caught as
    // well as two hooks.
    s.userData = &g;
    s.onPermission = guardedPermission;
    s.onHook = guardedHook;
    s.onEvent = guardedEvent;
    Bench b(s);
    // Needs all eight calls in flight at once; a smaller chunk would leave the rendezvous short
    // until it times out.
    Rendezvous all(8);
    std::atomic<bool> together{true};
    b.add("t", kRead, {.v1 = [&](const tarn_tool_context *c, const char *, tarn_tool_output *o, tarn_error *) {
              // Would deadlock if a runtime lock were held around tools.
              tarnToolCatalogRelease(tarnAgentToolCatalogSnapshot(c->pAgent));
              if (!all.arrive())
                  together = false;
              return tarnToolOutputSet(o, true, "x") ? TARN_RESULT_OK : TARN_RESULT_ERROR;
          }});
    Calls calls;
    for (int i = 0; i < 8; i++)
        calls.add("t", "");
    std::vector<tarn_tool_batch_result> results(8);
    tarn_error e;
    ASSERT_TRUE(tarnToolBatchRun(b.agent, calls.data(), calls.size(), nullptr, results.data(), &e)) << e.sMessage;
    EXPECT_TRUE(together.load());
    EXPECT_FALSE(g.overlapped.load());
    // The exact total, 40, also keeps the overlap check from passing merely because no callback
    // ran.
    EXPECT_EQ(g.calls.load(), 8 * 5); // permission, two hooks, two events
    freeResults(results);
}

TEST(Batch, ExecutorBatchEntry)
{
    Bench b;
    b.add("img", kRead, {.v1 = [](const tarn_tool_context *, const char *, tarn_tool_output *o, tarn_error *) {
              tarnToolOutputSet(o, true, "picture");
              tarnToolOutputSetImage(o, "\x89PNG", 4, "image/png");
              return TARN_RESULT_OK;
          }});
    b.add("edit", TARN_TOOL_EFFECT_WORKSPACE_WRITE,
          {.v1 = [](const tarn_tool_context *, const char *, tarn_tool_output *, tarn_error *e) {
               setError(e, TARN_ERROR_IO, "disk");
               return TARN_RESULT_ERROR;
           }});
    b.bind();
    Calls calls;
    calls.add("img", "");
    calls.add("edit", "p:w:f");
    pova_executor_result results[2];
    // The entry returns true although the edit fails; that failure shows only in its own result.
    ASSERT_TRUE(b.executor.pExecuteBatch(b.executor.pUserData, calls.data(), 2, nullptr, results));
    EXPECT_STREQ(results[0].sContent, "status: success\ntool: img\npicture");
    EXPECT_EQ(results[0].iImageSize, 4u);
    EXPECT_STREQ(results[0].sImageMime, "image/png");
    EXPECT_FALSE(results[1].bSuccess);
    // The edit callback ran and reported an error, yet its effect counts as applied. Comparing for
    // equality also rules out further flags.
    EXPECT_EQ(results[1].uFlags, POVA_EXECUTOR_RESULT_EFFECT_APPLIED);
    EXPECT_EQ(results[1].sImageMime, nullptr);
    b.executor.pBatchResultsUnit(b.executor.pUserData, results, 2);
    EXPECT_EQ(results[0].sContent, nullptr);
}

// Runtime and agent catalogues change on their own threads while readers
// hold snapshots: every published generation number is unique.
TEST(Batch, CatalogueMutationsRaceSafely)
{
    Bench b;
    tarn_tool_definition d = b.define("t", kRead, {.v1 = answer("x")});
    // Each vector is filled by one thread and they are merged only after the join, so neither
    // needs a lock.
    std::vector<uint64_t> runtimeSeen, agentSeen;
    std::atomic<bool> stop{false};
    std::thread runtime([&] {
        for (int i = 0; i < 200; i++) {
            tarn_error e;
            if (tarnRuntimeRegisterTool(b.runtime, &d, &e) && tarnRuntimeUnregisterTool(b.runtime, "t", &e)) {
                // Taken after both changes, so each round records one runtime number, not the one
                // from the registration in between.
                tarn_tool_catalog *c = tarnRuntimeToolCatalogSnapshot(b.runtime);
                runtimeSeen.push_back(tarnToolCatalogGeneration(c));
                tarnToolCatalogRelease(c);
            }
        }
    });
    std::thread reader([&] {
        while (!stop.load()) {
            tarn_tool_catalog *c = tarnAgentToolCatalogSnapshot(b.agent);
            tarn_tool_info info;
            // The snapshot holds either no tool or just t, and info is read before the release.
            for (size_t i = 0; tarnToolCatalogToolAt(c, i, &info); i++)
                EXPECT_STREQ(info.sName, "t");
            tarnToolCatalogRelease(c);
        }
    });
    for (int i = 0; i < 200; i++) {
        tarn_error e;
        ASSERT_TRUE(tarnAgentRegisterTool(b.agent, &d, &e)) << e.sMessage;
        // Only this thread changes the agent, so the number read belongs to the change just made;
        // two per round give 400.
        agentSeen.push_back(tarnAgentToolRegistryGeneration(b.agent));
        ASSERT_TRUE(tarnAgentUnregisterTool(b.agent, "t", &e));
        agentSeen.push_back(tarnAgentToolRegistryGeneration(b.agent));
    }
    runtime.join();
    // Set after the runtime thread has finished, so the reader keeps running through the changes
    // on both sides.
    stop = true;
    reader.join();
    std::vector<uint64_t> all = runtimeSeen;
    all.insert(all.end(), agentSeen.begin(), agentSeen.end());
    std::sort(all.begin(), all.end());
    // Sorting puts equal numbers side by side, so a search that reaches the end means no
    // duplicates. Gaps are allowed.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(agentSeen.size(), 400u);
}

}  // namespace
