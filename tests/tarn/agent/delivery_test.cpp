// ctest-label: concurrency
// Event callbacks of one agent never overlap, whatever thread emits: eight
// threads emit into one agent while the callback counts how many of its
// calls are inside at once. The ledger keeps one id per event.
#include "tarn_internal.h"
#include "tarn/tarn_test_util.h"

#include <tuz/thread.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {


// The counts are atomic because they must stay right even if two callbacks do overlap; the plain
// fields rely on the serialization under test.
struct Counter {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> calls{0};
    uint64_t lastId = 0;  // written only inside the callback
    bool ordered = true;
};

bool countingCallback(void *u, const tarn_event *ev)
{
    auto *c = static_cast<Counter *>(u);
    int now = ++c->inside;
    int seen = c->most.load();
    // Raises the peak without losing a higher one: a failed exchange reloads seen, so the loop
    // goes on only while now is still larger. Two callbacks inside at once would leave most at 2.
    while (now > seen && !c->most.compare_exchange_weak(seen, now)) {
    }
    c->calls++;
    if (ev->uEventId == 0)
        c->ordered = false;
    c->lastId = ev->uEventId;
    // Gives up the processor while still counted as inside, so another emitter has a chance to
    // enter if nothing holds it back.
    std::this_thread::yield();
    --c->inside;
    return true;
}

}  // namespace

TEST(TarnDelivery, CallbacksOfOneAgentNeverOverlap)
{
    std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "tarn_delivery";
    std::filesystem::create_directories(dir);
    std::string root = dir.string();
    tarn_runtime *rt = tarntest::createRuntime(1024);
    tarn_agent_definition_config dc;
    tarnAgentDefinitionConfigInit(&dc);
    dc.bRegisterBuiltinTools = false;
    tarn_agent_definition *def = tarnAgentDefinitionCreate(&dc, nullptr);
    Counter counter;
    tarn_agent_options o;
    tarnAgentOptionsInit(&o);
    pova_error se;
    pova_session *session = povaSessionCreate(nullptr, &se);
    ASSERT_NE(session, nullptr) << se.sMessage;
    o.pSession = session;
    o.sWorkspaceRoot = root.c_str();
    o.OnEvent = countingCallback;
    o.pEventUserData = &counter;
    tarn_error e;
    tarn_agent *agent = tarnAgentCreateWithRuntime(rt, def, &o, &e);
    ASSERT_NE(agent, nullptr) << e.sMessage;

    constexpr int kThreads = 8, kEach = 500;
    // Threads report ready and then wait on go, so all eight start emitting together; without the
    // gate, early threads could finish before later ones began.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop changes it; the other captures refer to locals
        // that live past the joins.
        threads.emplace_back([&, t] {
            std::string text = "delta from thread " + std::to_string(t);
            ready++;
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kEach; i++) {
                tarn_event ev{};
                ev.eKind = TARN_EVENT_MODEL_TEXT_DELTA;
                ev.sText = text.c_str();
                ev.iTextLength = text.size();
                EXPECT_TRUE(tarn::agentEmitEvent(agent, &ev));
            }
        });
    }
    while (ready.load() < kThreads)
        std::this_thread::yield();
    go = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(counter.most.load(), 1);
    EXPECT_EQ(counter.calls.load(), kThreads * kEach);
    EXPECT_TRUE(counter.ordered);
    // Ids start at 1, so 8 * 500 = 4000 events leave 4001 as the next id; an event without an id
    // of its own would change that. The field is read directly only after the joins.
    EXPECT_EQ(rt->ledger.nextId, uint64_t(kThreads * kEach + 1));

    tarn_event_snapshot *snap = tarnRuntimeEventSnapshot(rt, 0, 1024, &e);
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(tarnEventSnapshotCount(snap), 1024u);
    EXPECT_TRUE(tarnEventSnapshotHistoryLost(snap));  // the ring keeps the last 1024
    // 4000 recorded less 1024 kept makes 2976 dropped.
    EXPECT_EQ(tarnEventSnapshotDroppedCount(snap), uint64_t(kThreads * kEach - 1024));
    tarnEventSnapshotRelease(snap);

    tarnAgentDestroy(agent);
    tarnAgentDefinitionRelease(def);
    tarnRuntimeRelease(rt);
    povaSessionDestroy(session);
    std::filesystem::remove_all(dir);
}
