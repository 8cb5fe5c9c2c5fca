// ctest-label: concurrency
// The serving machinery in process: generations (numbers, retirement once,
// leases holding the scripts' unit back, timers refused after retirement and
// cancelled ones still releasing, waiters woken, work inline without the
// reaper), the registry's sweep rules on real streams, listener slots
// (begin twice, accept before activation, hand-over and the former owner's
// detach), the telling of descriptor starvation, the topology's leases and
// lookups, assembly refusals, endpoint comparison, and a failed second
// server leaving nothing listening.
#include "core/serve/connections.h"
#include "core/serve/generation.h"
#include "core/serve/listener_slot.h"
#include "core/serve/protocol_server.h"
#include "core/serve/script.h"
#include "core/serve/topology.h"
#include "core/start/assembly.h"
#include "nuvo/core/host_process.h"
#include "nuvo/core/scratch_site.h"

#include <tuz/error.h>
#include <tuz/json.h>
#include <tuz/memory.h>
#include <tuz/string.h>
#include <tuz/time.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace hosttest;

namespace {

// Runs the serving code inside the test process. A test calls load() with its JSON, which parses
// the configuration and starts a two-worker engine, the generation reaper and the topology. The
// test then creates generations or assembles servers itself, and TearDown takes everything down in
// the host's shutdown order.
class Servers : public ::testing::Test {
protected:
    // The scratch site is made once per suite, not per test. HostTimers inherits the suite
    // functions, so GoogleTest runs them again for it and Site is assigned anew.
    static inline std::string Site;
    static void SetUpTestSuite()
    {
        Site = ScratchSite::create("servers");
        ASSERT_FALSE(Site.empty());
        ASSERT_TRUE(ScratchSite::mount(Site));
    }
    static void TearDownTestSuite()
    {
        ScratchSite::unmount(Site);
    }

    nuvoconfig Config{};
    bool Loaded = false;

    // The ASSERT macros return only from load(), not from the test that called it. The test body
    // therefore goes on after a failed load.
    void load(const std::string &json)
    {
        xvalue *root = tuzJsonParse(xstrview{json.data(), json.size()});
        ASSERT_TRUE(nuvoConfigParse("servers.json", root, &Config)) << Config.Error;
        // Set as soon as the configuration is parsed, so TearDown also runs when a later step of
        // load() fails.
        Loaded = true;
        xnetengineconfig ec;
        tuzNetEngineConfigInit(&ec);
        ec.Workers = 2;
        Config.Engine = tuzNetEngineCreate(&ec);
        ASSERT_TRUE(Config.Engine && tuzNetEngineStart(Config.Engine));
        // The servers were parsed before the engine existed, so each one gets its pointer here.
        // Timers depend on it: RefusedStarts shows that nuvoTimerAfter gives 0 when Engine is
        // null.
        for (uint32_t i = 0; i < Config.ServerCount; ++i)
            Config.Servers[i]->Engine = Config.Engine;
        ASSERT_TRUE(nuvoGenerationReaperStart());
        ASSERT_TRUE(nuvoTopologyStart(&Config));
    }
    void TearDown() override
    {
        if (!Loaded)
            return;
        // Swallows the shutdown lines. GoogleTest allows one stdout capture at a time, so a test
        // must have ended its own capture before it gets here.
        testing::internal::CaptureStdout();
        nuvoServersShutdown(&Config);
        // The two retire calls stand on either side of the engine's shutdown. This matches the
        // order checked in the run test, where the custom server is finalized only after the
        // engine has stopped. The reaper is then drained before the topology and the configuration
        // go, since finalizing a generation clears the Generation pointer of its server.
        nuvoServersRetire(&Config, false);
        nuvoEngineShutdown(&Config);
        nuvoServersRetire(&Config, true);
        nuvoGenerationReaperWaitIdle();
        nuvoTopologyShutdown();
        nuvoGenerationReaperStop();
        nuvoConfigFree(&Config);
        testing::internal::GetCapturedStdout();
        tuzClearError();
    }
    NUVO_ServerInfo *server(uint32_t i) { return Config.Servers[i]; }
    // The result is null once the generation is finalized and its references are gone. Tests that
    // look at a generation after retiring it keep their own pointer.
    nuvogeneration *generation(uint32_t i)
    {
        return static_cast<nuvogeneration *>(Config.Servers[i]->Generation);
    }
};

// Custom servers have no listener, so their generations can be created, activated and retired by
// hand without ports. Server b has two named hosts besides its default one, which the lookup test
// uses.
const char *kThree = R"({"services": [{"class": "custom", "name": "a"}, {"class": "custom", "name": "b",
  "hosts": [{"name": "h1"}, {"name": "h2"}]}, {"class": "custom", "name": "c"}]})";

// Pull-mode listener whose Close tells its slot, as the servers' listeners do.
void closeIntoSlot(xnetlistener *listener, ptr data)
{
    // The index is fixed, so this callback suits only a listener attached at NUVO_ENDPOINT_TCP.
    // One attached elsewhere needs the callback below, or the wrong endpoint would be marked
    // closed.
    nuvoListenerSlotEndpointClosed(static_cast<nuvolistenerslot *>(data), NUVO_ENDPOINT_TCP);
    tuzNetListenerDestroy(listener);
}
const xnetlistenerevents kSlotListener = {nullptr, nullptr, closeIntoSlot};

// The same for a listener that knows its index in the slot.
void closeIntoSlotEndpoint(xnetlistener *listener, ptr data)
{
    // The data is what nuvoListenerSlotEndpoint returned for this index; it carries both the slot
    // and the index.
    auto *endpoint = static_cast<nuvoslotendpoint *>(data);
    nuvoListenerSlotEndpointClosed(endpoint->Slot, endpoint->Index);
    tuzNetListenerDestroy(listener);
}
const xnetlistenerevents kSlotEndpointListener = {nullptr, nullptr, closeIntoSlotEndpoint};

// Port 0 lets the system pick a free port, so tests do not collide. A caller that needs the number
// asks with tuzNetListenerLocal, and callers check the result for null.
xnetlistener *listenLocal(xnetengine *engine, const xnetlistenerevents *events, ptr data)
{
    xnetlistenconfig lc;
    tuzNetListenConfigInit(&lc);
    tuzNetAddrParse(&lc.Address, "127.0.0.1", 0);
    return tuzNetListen(engine, &lc, events, nullptr, data);
}


}  // namespace

TEST_F(Servers, GenerationNumbersRetireOnceAndLeasesHoldTheUnit)
{
    load(kThree);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_NE(nuvoGenerationCreate(server(i)), nullptr);
        // Numbers follow the order of creation from 1, so the three servers get 1, 2 and 3.
        EXPECT_EQ(generation(i)->Number, i + 1);
    }
    nuvogeneration *g = generation(0);
    int owner = 0;
    nuvolistenerslot *slot = nuvoListenerSlotCreate(&owner, g, nullptr);
    // Begin reserves endpoint 0 without a listener. The reservation alone holds a reference to the
    // generation, which lasts until the Abort further down.
    ASSERT_TRUE(nuvoListenerSlotBegin(slot, 0));
    ASSERT_TRUE(nuvoListenerSlotActivate(slot, &owner));
    void *leasedOwner = nullptr;
    nuvogeneration *leased = nullptr;
    // Accepting, but the generation is still prepared: no lease.
    EXPECT_FALSE(nuvoListenerSlotAcceptLease(slot, 0, &leasedOwner, &leased));
    nuvoGenerationActivate(g);
    ASSERT_TRUE(nuvoListenerSlotAcceptLease(slot, 0, &leasedOwner, &leased));
    EXPECT_EQ(leasedOwner, &owner);
    EXPECT_EQ(leased, g);
    // A request for generation 0 was granted above although the slot's generation has number 1, so
    // 0 asks for whichever is current. A nonzero number must match: 2 is refused here.
    EXPECT_FALSE(nuvoListenerSlotAcceptLease(slot, g->Number + 1, nullptr, nullptr));

    testing::internal::CaptureStdout();
    // The second retirement must add nothing; the captured output below is compared in full and
    // holds one finalized line.
    nuvoGenerationRetire(server(0), false);
    nuvoGenerationRetire(server(0), false);
    nuvoGenerationReaperWaitIdle();
    EXPECT_EQ(g->FinalizeState.load(), 0u);  // the connection holds the retire work back
    nuvoGenerationConnectionEnd(g);
    nuvoGenerationReaperWaitIdle();
    // Two separate things hold a generation. Connection leases delay the retire work, which is now
    // done, and references delay the moment the server lets go of it, which is still to come.
    EXPECT_EQ(g->FinalizeState.load(), 2u);
    EXPECT_EQ(server(0)->Generation, g);  // the slot's endpoint still holds it
    nuvoListenerSlotAbort(slot, 0);
    nuvoGenerationReaperWaitIdle();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[nuvo] generation finalized: server 'a' (connections=0)\n");
    EXPECT_EQ(server(0)->Generation, nullptr);
    // The abort left no endpoint in the slot, so it can be closed before the test drops its own
    // reference.
    nuvoListenerSlotCloseIfEmpty(slot);
    nuvoListenerSlotRelease(slot);
}

// A generation timer that, when it fires or is cancelled, leaves its
// generation and reports the result.
struct LeasedTimer {
    nuvogenerationtimer Node{};
    std::promise<xnetresult> Result;
    static void fire(xnetworker *, uint64_t, xnetresult result, ptr data)
    {
        auto *t = static_cast<LeasedTimer *>(data);
        // The order matters. Detach hands over the reference the timer held, and that reference
        // keeps the generation alive while its lease is ended. The promise is set last because the
        // waiting test may then leave the scope that holds this timer.
        nuvogeneration *owner = nuvoGenerationTimerDetach(&t->Node);
        nuvoGenerationLeaseEnd(owner);
        nuvoGenerationRelease(owner);
        t->Result.set_value(result);
    }
};

TEST_F(Servers, TimersAfterRetirementAndCancelledTimersStillRelease)
{
    load(kThree);
    nuvogeneration *g = nuvoGenerationCreate(server(0));
    ASSERT_NE(g, nullptr);
    LeasedTimer fired;
    auto callback = &LeasedTimer::fire;
    // With 60000 ms to go, the timer cannot come due during the test, so the result read below can
    // only come from the cancellation.
    ASSERT_NE(nuvoGenerationTimerStart(g, 60000, callback, &fired, &fired, &fired.Node), 0u);
    EXPECT_EQ(g->Leases.load(), 1u);
    // This extra reference keeps g valid after the retirement, so a start on a retired generation
    // can be tried.
    ASSERT_TRUE(nuvoGenerationRetain(g));
    testing::internal::CaptureStdout();
    nuvoGenerationRetire(server(0), false);
    nuvogenerationtimer late{};
    // A refused start returns 0 and leaves the node without a generation. Its callback will not
    // come, and there is nothing to detach.
    EXPECT_EQ(nuvoGenerationTimerStart(g, 1, callback, &fired, &fired, &late), 0u);
    EXPECT_EQ(late.Generation, nullptr);
    nuvoGenerationRelease(g);
    // The cancelled timer still gets its callback, and the callback gives back the lease and the
    // reference. Without that the generation would never finalize and the wait below would have
    // nothing to show.
    EXPECT_EQ(fired.Result.get_future().get(), XNET_RESULT_CANCELLED);
    nuvoGenerationReaperWaitIdle();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[nuvo] generation finalized: server 'a' (connections=0)\n");
    EXPECT_EQ(server(0)->Generation, nullptr);
}

TEST_F(Servers, RetiringAPreparedGenerationWakesItsWaiters)
{
    load(kThree);
    nuvogeneration *g = nuvoGenerationCreate(server(0));
    // A reference for the waiting thread, which uses g while this thread retires it.
    ASSERT_TRUE(nuvoGenerationRetain(g));
    std::promise<void> waiting;
    std::future<bool> admitted = std::async(std::launch::async, [&] {
        // This says only that the thread has started, not that it is already waiting. Either order
        // gives the same answer: a waiter is woken by the retirement, and a late one finds the
        // admission closed.
        waiting.set_value();
        return nuvoGenerationWaitAdmission(g);
    });
    waiting.get_future().wait();
    testing::internal::CaptureStdout();
    nuvoGenerationRetire(server(0), false);
    EXPECT_FALSE(admitted.get());
    EXPECT_EQ(g->Admission.load(), unsigned(NUVO_ADMISSION_CLOSED));
    nuvoGenerationActivate(g);  // closed stays closed
    EXPECT_EQ(g->Admission.load(), unsigned(NUVO_ADMISSION_CLOSED));
    nuvoGenerationRelease(g);
    nuvoGenerationReaperWaitIdle();
    testing::internal::GetCapturedStdout();
}

TEST_F(Servers, WithoutTheReaperWorkRunsOnTheReleasingThread)
{
    load(kThree);
    // The fixture started the reaper in load(), and TearDown will call the same stop a second
    // time.
    nuvoGenerationReaperStop();
    ASSERT_NE(nuvoGenerationCreate(server(1)), nullptr);
    testing::internal::CaptureStdout();
    nuvoGenerationRetire(server(1), false);
    // There is no wait for the reaper before this check: the line must already be out when Retire
    // returns, since the work ran on this thread.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[nuvo] generation finalized: server 'b' (connections=0)\n");
    EXPECT_EQ(server(1)->Generation, nullptr);
}

// Connections leave from any place in the registry, once; the others stay
// reachable, newest first.
TEST(ConnRegistry, RemovesFromAnyPlaceOnce)
{
    nuvoconnregistry registry;
    ASSERT_TRUE(nuvoConnRegistryInit(&registry));
    // The connections have no transport here, since only the registry's links and count are
    // tested. Keeping them in one array lets the visitor turn a pointer into an index.
    nuvoconn conns[5]{};
    for (nuvoconn &c : conns)
        ASSERT_TRUE(nuvoConnRegistryAdd(&registry, &c));
    struct Seen {
        nuvoconn *First;
        std::vector<long> Left;
    };
    // Visits the registry and returns the indexes in visiting order. The visitor captures nothing
    // and gets its state through the context pointer. Adding 0 to 4 in turn gives 4, 3, 2, 1, 0.
    auto left = [&] {
        Seen seen{conns, {}};
        nuvoConnRegistryVisit(
            &registry,
            [](nuvoconn *c, void *context) {
                auto *s = static_cast<Seen *>(context);
                s->Left.push_back(long(c - s->First));
            },
            &seen);
        return seen.Left;
    };
    EXPECT_EQ(left(), (std::vector<long>{4, 3, 2, 1, 0}));
    nuvoConnRegistryRemove(&registry, &conns[2]);  // the middle
    nuvoConnRegistryRemove(&registry, &conns[4]);  // the head
    nuvoConnRegistryRemove(&registry, &conns[0]);  // the tail
    EXPECT_EQ(left(), (std::vector<long>{3, 1}));
    EXPECT_EQ(registry.Count, 2u);
    // Repeated removals must leave Count at 2 as well as the links untouched; the checks below
    // look at both.
    nuvoConnRegistryRemove(&registry, &conns[2]);  // again: nothing
    nuvoConnRegistryRemove(&registry, &conns[4]);
    nuvoconnregistry other;
    ASSERT_TRUE(nuvoConnRegistryInit(&other));
    nuvoConnRegistryRemove(&other, &conns[1]);  // another registry's: nothing
    EXPECT_EQ(left(), (std::vector<long>{3, 1}));
    EXPECT_EQ(registry.Count, 2u);
    nuvoConnRegistryRemove(&registry, &conns[3]);
    nuvoConnRegistryRemove(&registry, &conns[1]);
    EXPECT_EQ(left(), (std::vector<long>{}));
    EXPECT_EQ(registry.Count, 0u);
    // Removal leaves a connection fit to be added again, here conns[2], which was removed twice.
    ASSERT_TRUE(nuvoConnRegistryAdd(&registry, &conns[2]));
    EXPECT_EQ(left(), (std::vector<long>{2}));
    nuvoConnRegistryDestroy(&other);
    nuvoConnRegistryDestroy(&registry);
}

TEST_F(Servers, RegistrySweepClosesOnlyIdleConnections)
{
    // The sweep period is half the timeout, held between 10 and 1000 ms. A timeout of 19 gives 9,
    // raised to 10; 1500 gives 750; 5000 gives 2500, cut to 1000.
    struct Period {
        uint64_t Timeout;
        int64_t Period;
    } periods[] = {{1, 10}, {10, 10}, {19, 10}, {20, 10}, {1500, 750}, {2000, 1000}, {5000, 1000}};
    for (const Period &p : periods)
        EXPECT_EQ(nuvoConnSweepPeriod(p.Timeout), p.Period) << p.Timeout;

    load(kThree);
    // Accept fills this list from the engine while the test thread is running, hence the mutex.
    // The test keeps the accepted ends open and closes and destroys them itself at the end.
    struct Accepted {
        std::mutex Mutex;
        std::vector<xnetstream *> Streams;
    } accepted;
    xnetlistenerevents events{};
    events.Accept = [](xnetlistener *, xnetstream *stream, ptr data) {
        auto *a = static_cast<Accepted *>(data);
        std::lock_guard lock(a->Mutex);
        a->Streams.push_back(stream);
        return true;
    };
    xnetlistener *listener = listenLocal(Config.Engine, &events, &accepted);
    ASSERT_NE(listener, nullptr);
    xnetaddr local;
    ASSERT_TRUE(tuzNetListenerLocal(listener, &local));
    nuvoconnregistry registry;
    ASSERT_TRUE(nuvoConnRegistryInit(&registry));
    // One connection for each case of the sweep. Fresh keeps the activity time it got when it was
    // set up, which must be recent enough to survive a timeout of 1000 ms.
    enum { Idle, Future, TakenOver, Fresh, Count };
    nuvoconn conns[Count];
    auto tcp = [&](int i) { return static_cast<xnetstream *>(conns[i].Transport.Stream); };
    int64_t now = tuzNow();
    for (int i = 0; i < Count; ++i) {
        xnetstream *stream = tuzNetStreamConnect(Config.Engine, &local, 0, nullptr, nullptr, nullptr);
        nuvoTransportTcpInit(&conns[i].Transport, stream, nullptr);
        // Each stream must be open before the sweep, or the later check that the survivors are
        // still open would mean nothing.
        ASSERT_TRUE(tuzNetStreamWait(stream, XNET_STREAM_WAIT_OPEN, 10000, nullptr));
        ASSERT_TRUE(nuvoConnRegistryAdd(&registry, &conns[i]));
    }
    EXPECT_EQ(registry.Count, unsigned(Count));
    conns[Idle].LastActivity.store(now - 60000);
    // An activity time ahead of the clock gives an idle time of about -60000 ms. It must count as
    // not idle and must not wrap to a huge unsigned value that would close the connection.
    conns[Future].LastActivity.store(now + 60000);
    conns[TakenOver].LastActivity.store(now - 60000);
    // This connection is as old as the idle one, so only the flag keeps the sweep away from it.
    conns[TakenOver].TakenOver.store(1);
    nuvoConnRegistrySweep(&registry, 0);  // no timeout: nothing
    nuvoConnRegistrySweep(&registry, 1000);
    EXPECT_TRUE(tuzNetStreamWait(tcp(Idle), XNET_STREAM_WAIT_CLOSE, 10000, nullptr));
    for (int i : {Future, TakenOver, Fresh})
        EXPECT_EQ(tuzNetStreamState(tcp(i)), XNET_STREAM_OPEN) << i;

    // Sealing comes before closing all, so no connection can join after CloseAll has gone through
    // the list. A sealed registry refuses additions but still allows removals.
    nuvoConnRegistrySeal(&registry);
    nuvoconn late;
    EXPECT_FALSE(nuvoConnRegistryAdd(&registry, &late));
    nuvoConnRegistryRemove(&registry, &conns[Idle]);
    EXPECT_EQ(registry.Count, unsigned(Count - 1));
    nuvoConnRegistryCloseAll(&registry);
    // CloseAll makes no exceptions: the connections the sweep spared, the taken-over one included,
    // are closed too.
    for (int i : {Future, TakenOver, Fresh})
        EXPECT_TRUE(tuzNetStreamWait(tcp(i), XNET_STREAM_WAIT_CLOSE, 10000, nullptr)) << i;
    nuvoConnRegistryDestroy(&registry);
    // The streams are destroyed only now, because the registry's connections pointed at them until
    // it was destroyed.
    for (int i = 0; i < Count; ++i)
        tuzNetStreamDestroy(tcp(i));
    tuzNetListenerClose(listener);
    tuzNetListenerDestroy(listener);
    std::lock_guard lock(accepted.Mutex);
    for (xnetstream *s : accepted.Streams) {
        tuzNetStreamClose(s);
        tuzNetStreamDestroy(s);
    }
}

TEST_F(Servers, SlotHandoverKeepsTheSocketFromItsFormerOwner)
{
    load(kThree);
    // The generations of two different servers play the old and the new side of a hand-over.
    nuvogeneration *oldGen = nuvoGenerationCreate(server(0));
    nuvogeneration *newGen = nuvoGenerationCreate(server(1));
    nuvoGenerationActivate(oldGen);
    nuvoGenerationActivate(newGen);
    int oldOwner = 0, newOwner = 0;
    nuvolistenerslot *slot = nuvoListenerSlotCreate(&oldOwner, oldGen, nullptr);
    ASSERT_TRUE(nuvoListenerSlotBegin(slot, NUVO_ENDPOINT_TCP));
    EXPECT_FALSE(nuvoListenerSlotBegin(slot, NUVO_ENDPOINT_TCP));
    xnetlistener *listener = listenLocal(Config.Engine, &kSlotListener, slot);
    ASSERT_NE(listener, nullptr);
    ASSERT_TRUE(nuvoListenerSlotAttach(slot, NUVO_ENDPOINT_TCP, listener));
    // A second worker's listener rides in the same slot and is handed over with it.
    uint32_t more = NUVO_ENDPOINT_TCP_MORE + 1;
    ASSERT_TRUE(nuvoListenerSlotBegin(slot, more));
    // NUVO_ENDPOINT_COUNT is one past the last index, so Begin must refuse it.
    EXPECT_FALSE(nuvoListenerSlotBegin(slot, NUVO_ENDPOINT_COUNT));
    xnetlistener *second = listenLocal(Config.Engine, &kSlotEndpointListener, nuvoListenerSlotEndpoint(slot, more));
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(nuvoListenerSlotAttach(slot, more, second));
    EXPECT_FALSE(nuvoListenerSlotAcceptLease(slot, 0, nullptr, nullptr));  // before activation
    EXPECT_FALSE(nuvoListenerSlotHandover(slot, &oldOwner, &newOwner, newGen, nullptr));  // not accepting yet
    ASSERT_TRUE(nuvoListenerSlotPrecheck(slot, &oldOwner));
    EXPECT_FALSE(nuvoListenerSlotPrecheck(slot, &newOwner));
    ASSERT_TRUE(nuvoListenerSlotActivate(slot, &oldOwner));
    // Three references: the one from creation and one for each of the two endpoints. The hand-over
    // moves the endpoints' two, leaving the old generation with 1 and bringing the new one from 1
    // to 3.
    EXPECT_EQ(oldGen->Refs.load(), 3u);
    ASSERT_TRUE(nuvoListenerSlotHandover(slot, &oldOwner, &newOwner, newGen, nullptr));
    EXPECT_EQ(oldGen->Refs.load(), 1u);
    EXPECT_EQ(newGen->Refs.load(), 3u);

    nuvoslotendpoints endpoints;
    // A former owner that shuts down late gets false and an empty list, so it has nothing to
    // close. Both listeners must still be open afterwards.
    EXPECT_FALSE(nuvoListenerSlotDetach(slot, &oldOwner, &endpoints));
    EXPECT_EQ(endpoints.TcpCount, 0u);
    EXPECT_EQ(tuzNetListenerState(listener), XNET_LISTENER_OPEN);
    EXPECT_EQ(tuzNetListenerState(second), XNET_LISTENER_OPEN);
    nuvogeneration *leased = nullptr;
    ASSERT_TRUE(nuvoListenerSlotAcceptLease(slot, 0, nullptr, &leased));
    EXPECT_EQ(leased, newGen);
    nuvoGenerationConnectionEnd(leased);

    // The current owner gets the listeners in index order, the one at NUVO_ENDPOINT_TCP first and
    // the extra worker's after it.
    ASSERT_TRUE(nuvoListenerSlotDetach(slot, &newOwner, &endpoints));
    ASSERT_EQ(endpoints.TcpCount, 2u);
    EXPECT_EQ(endpoints.Tcp[0], listener);
    EXPECT_EQ(endpoints.Tcp[1], second);
    nuvoListenerSlotRelease(slot);
    // The close callbacks release the endpoints' references; the last frees the slot.
    for (uint32_t i = 0; i < endpoints.TcpCount; ++i) {
        tuzNetListenerClose(endpoints.Tcp[i]);
        tuzNetListenerDestroy(endpoints.Tcp[i]);
    }
}

// Running out of descriptors: the first episode's start and end are told,
// episodes that start within a minute of the last told start only counted,
// and the next told start says how many; other accept failures tell nothing.
TEST_F(Servers, DescriptorEpisodesAreToldAtMostOnceAMinute)
{
    load(kThree);
    nuvogeneration *g = nuvoGenerationCreate(server(0));
    // The generation belongs to server 'a' but the expected lines say 'web', so the name comes
    // from the slot's owner. For that reason the owner here is a real nuvoprotocolserver, where
    // other tests pass the address of an int.
    NUVO_ServerInfo info{};
    info.Name = const_cast<char *>("web");
    nuvoprotocolserver owner{};
    owner.Server = &info;
    nuvolistenerslot *slot = nuvoListenerSlotCreate(&owner, g, nullptr);
    xerrordesc desc{};
    desc.Kind = XERR_IO;
    desc.Code = XNET_ERROR_LISTENER_ACCEPT;
    // The slot takes this code as running out of descriptors. The second error, with 10054, is
    // some other accept failure and must print nothing.
    desc.SystemCode = 10024;
    desc.Domain = "tuz.net";
    xerror *starved = tuzErrorBuild(&desc);
    desc.SystemCode = 10054;
    xerror *other = tuzErrorBuild(&desc);
    const std::string none = "[nuvo] server 'web' has no file descriptors left: connections are refused until "
                             "descriptors free up";
    const std::string again = "[nuvo] server 'web' accepts connections again\n";
    // Plays one episode and returns what it printed: a number of starved failures 1 ms apart, then
    // an unrelated failure, then two accepts. The first accept ends the episode; the second finds
    // none open and must stay silent.
    auto told = [&](int64_t at, int failures) {
        testing::internal::CaptureStdout();
        for (int i = 0; i < failures; ++i)
            nuvoListenerSlotAcceptFailedAt(slot, starved, at + i);
        nuvoListenerSlotAcceptFailedAt(slot, other, at);
        nuvoListenerSlotAccepted(slot);
        nuvoListenerSlotAccepted(slot);
        return testing::internal::GetCapturedStdout();
    };
    EXPECT_EQ(told(1000, 3), none + "\n" + again);
    // The told start was at 1000. The episodes at 2000, at 30000 and one millisecond before the
    // period ends print nothing, not even their end, and make up the 3 in the next told line. An
    // episode exactly NUVO_STARVED_TELL_MS after the last told one is told again.
    EXPECT_EQ(told(2000, 1), "");
    EXPECT_EQ(told(30000, 2), "");
    EXPECT_EQ(told(1000 + NUVO_STARVED_TELL_MS - 1, 1), "");
    EXPECT_EQ(told(1000 + NUVO_STARVED_TELL_MS, 1), none + " (3 more episodes since the last line)\n" + again);
    // The count starts again from zero after it has been told, so this line has no suffix.
    EXPECT_EQ(told(1000 + 2 * NUVO_STARVED_TELL_MS, 1), none + "\n" + again);
    tuzErrorFree(starved);
    tuzErrorFree(other);
    nuvoListenerSlotCloseIfEmpty(slot);
    nuvoListenerSlotRelease(slot);
}

TEST_F(Servers, TopologyLeasesLookupsAndClose)
{
    load(kThree);
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_NE(nuvoGenerationCreate(server(i)), nullptr);
    EXPECT_EQ(nuvoServerFind(nullptr), nullptr);
    EXPECT_EQ(nuvoServerFind("nothing"), nullptr);
    // Find takes a lease and Retain another, so the count goes to 1 and then 2, and two releases
    // are needed. Failed lookups take none.
    NUVO_ServerInfo *b = nuvoServerFind("b");
    ASSERT_EQ(b, server(1));
    EXPECT_EQ(nuvoTopologyLeaseCount(), 1u);
    EXPECT_EQ(nuvoServerRetain(b), b);
    EXPECT_EQ(nuvoTopologyLeaseCount(), 2u);
    // The default host is found by name but is not in the Hosts array, which starts with h1; so h2
    // is Hosts[1].
    EXPECT_EQ(nuvoHostFind(b, "default"), b->DefaultHost);
    EXPECT_EQ(nuvoHostFind(b, "h2"), b->Hosts[1]);
    EXPECT_EQ(nuvoHostFind(b, "h3"), nullptr);
    EXPECT_EQ(nuvoHostFind(nullptr, "h1"), nullptr);
    std::vector<std::string> hosts;
    nuvoEnumHosts(
        b,
        [](NUVO_HostInfo *h, void *data) {
            static_cast<std::vector<std::string> *>(data)->push_back(h->Name);
            // Returning false stops the enumeration, so h1 is still recorded and h2 is not
            // visited.
            return std::string(h->Name) != "h1";
        },
        &hosts);
    EXPECT_EQ(hosts, (std::vector<std::string>{"default", "h1"}));
    nuvoServerRelease(b);
    nuvoServerRelease(b);
    EXPECT_EQ(nuvoTopologyLeaseCount(), 0u);

    std::vector<std::string> seen;
    nuvoEnumServers(
        [](NUVO_ServerInfo *s, void *data) {
            static_cast<std::vector<std::string> *>(data)->push_back(s->Name);
            // Stops at the first server. The leases on the servers not visited must be given back
            // too, which the zero count and the single reference on c's generation show.
            return false;
        },
        &seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
    EXPECT_EQ(nuvoTopologyLeaseCount(), 0u);
    EXPECT_EQ(generation(2)->Refs.load(), 1u);
    // The root comes with a reference of its own, which the caller has to release.
    xvalue *root = nuvoConfigRoot();
    EXPECT_EQ(root, Config.Root);
    tuzValueRelease(root);

    // After the close the topology gives out nothing: finding, retaining, the root and the
    // snapshot all fail, though the servers still exist.
    nuvoTopologyClose();
    EXPECT_EQ(nuvoServerFind("a"), nullptr);
    EXPECT_EQ(nuvoServerRetain(server(0)), nullptr);
    EXPECT_EQ(nuvoConfigRoot(), nullptr);
    NUVO_ServerInfo **all;
    uint32_t count;
    EXPECT_FALSE(nuvoTopologySnapshot(&all, &count));
}

TEST_F(Servers, EndpointComparison)
{
    // Both tcp servers may name port 80 because nothing is assembled here; only the comparison
    // runs.
    load(R"({"services": [{"class": "tcp", "name": "a", "port": 80}, {"class": "tcp", "name": "b", "port": 80},
      {"class": "udp", "name": "u", "port": 80}, {"class": "custom", "name": "c"}]})");
    NUVO_ServerInfo *a = server(0), *b = server(1);
    struct Case {
        const char *IpA, *IpB;
        bool Shares;
    } cases[] = {{nullptr, "", true},      {"", "0.0.0.0", true},       {nullptr, "0.0.0.0", true},
                 {"127.0.0.1", "", false}, {"127.0.0.1", "127.0.0.1", true}};
    for (const Case &c : cases) {
        a->IP = c.IpA ? tuzStrDup(c.IpA) : nullptr;
        b->IP = c.IpB ? tuzStrDup(c.IpB) : nullptr;
        EXPECT_EQ(nuvoServerSharesEndpoint(a, b), c.Shares) << (c.IpA ? c.IpA : "null") << " " << c.IpB;
        EXPECT_EQ(nuvoServerSameListener(a, b), c.Shares);
        tuzFree(a->IP);
        tuzFree(b->IP);
        // The strings were just freed, so the pointers are cleared before nuvoConfigFree can meet
        // them.
        a->IP = b->IP = nullptr;
    }
    EXPECT_FALSE(nuvoServerSharesEndpoint(a, server(2)));  // udp and tcp never share
    EXPECT_FALSE(nuvoServerSharesEndpoint(a, server(3)));  // custom has none
    b->Port = 81;
    EXPECT_FALSE(nuvoServerSharesEndpoint(a, b));
    b->TLS = true;
    b->PortTLS = 80;
    EXPECT_TRUE(nuvoServerSharesEndpoint(a, b));  // b's TLS endpoint is a's plain one
    // Sharing an endpoint is not the same as having the same listener: b's plain port is still 81.
    EXPECT_FALSE(nuvoServerSameListener(a, b));
    b->TLS = false;
    b->Port = 80;
    // b is back on a's plain port, but with another backlog the two listeners do not count as the
    // same.
    b->Backlog = 7;
    EXPECT_FALSE(nuvoServerSameListener(a, b));
}

TEST_F(Servers, AssemblyRefusalsAndRollback)
{
    std::string script = Site + "/echo.c";
    writeFile(script, "#include <nuvobase.h>\nvoid EventData(NUVO_HostInfo *h, NUVO_StreamConn *c, xnetbuf *b) {}\n");
    // A plain listener outside the engine takes a port the system picks, and getsockname reads the
    // number. It stays open until the test's end so that server b cannot bind.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(busy, 4), 0);
    getsockname(busy, reinterpret_cast<sockaddr *>(&addr), &size);
    uint16_t busyPort = ntohs(addr.sin_port);
    load(R"({"services": [{"class": "tcp", "name": "a", "ip": "127.0.0.1", "port": 1, "devfile": ")" + script +
         R"("}, {"class": "tcp", "name": "b", "ip": "127.0.0.1", "port": )" + std::to_string(busyPort) +
         R"(, "devfile": ")" + script + R"("}, {"class": "custom", "name": "c"}]})");
    testing::internal::CaptureStdout();
    for (uint32_t i = 0; i < 2; ++i) {
        // The scripts are compiled and installed by hand before assembly, because assembling a tcp
        // server checks that its script exports EventData.
        nuvoscript *s = nuvoScriptCompile(server(i)->DefaultHost);
        ASSERT_NE(s, nullptr);
        nuvoScriptInstall(server(i)->DefaultHost, s);
    }
    // The port is changed after parsing because the configuration takes an automatic port only for
    // app servers. The 1 in the JSON is never bound.
    server(0)->Port = 0;  // the system picks a free one
    char error[NUVO_MESSAGE_SIZE];
    ASSERT_TRUE(nuvoServerAssemble(server(0), true, error)) << error;
    uint16_t port = server(0)->PortBound;
    // The port is already listening after assembly, but the server takes no connections until
    // activation, as the check on nuvoServerListenerActive shows later.
    EXPECT_NE(listening(port, "-ltn"), "");
    EXPECT_FALSE(nuvoServerAssemble(server(1), true, error));
    EXPECT_EQ(std::string(error),
              "tcp server 'b' listen failed on 127.0.0.1:" + std::to_string(busyPort) + ": address already in use")
        << error;
    // A failed assembly must leave no half-built runtime behind.
    EXPECT_EQ(server(1)->Runtime, nullptr);

    // A server without a listener fails the precheck: nothing starts accepting.
    char *klass = server(2)->Class;
    server(2)->Class = tuzStrDup("ftp");
    EXPECT_FALSE(nuvoServerAssemble(server(2), true, error));
    EXPECT_STREQ(error, "unknown class 'ftp'");
    tuzFree(server(2)->Class);
    server(2)->Class = klass;
    testing::internal::CaptureStderr();
    // The precheck covers all servers before one is activated. Server a is ready, but b has no
    // listener, so a must stay inactive too.
    EXPECT_FALSE(nuvoServersActivateAll(&Config));
    EXPECT_FALSE(nuvoServerListenerActive(server(0), server(0)));
    std::string out = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[nuvo] server 'b' initial listener activation precheck failed\n"), std::string::npos) << out;

    // The start-up's failure path: stop and retire, and the port is free while we still run.
    testing::internal::CaptureStdout();
    // TearDown makes these calls again afterwards, so each of them has to put up with a second
    // round.
    nuvoServersShutdown(&Config);
    nuvoServersRetire(&Config, false);
    nuvoEngineShutdown(&Config);  // every engine object, the listener included, has closed
    nuvoGenerationReaperWaitIdle();
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[nuvo] generation finalized: server 'a' (connections=0)\n"), std::string::npos) << out;
    EXPECT_EQ(listening(port, "-ltn"), "");
    close(busy);
}

// Static files leave through the transport: from the kernel on plain TCP,
// and read and sent for a transport that cannot (the switch stands in for
// one). Files larger than a kernel range and a read buffer, a small one that
// leaves with its head, and a second request on the same connection after
// each, which the pump must hand back to.
TEST_F(Servers, StaticFilesGoOutWithAndWithoutKernelSends)
{
    fs::create_directories(Site + "/www");
    // The size is 3 MiB plus 4321 bytes, so the last piece is a partial one. The pattern changes
    // along the file, so a range sent twice, skipped or shifted would show in the comparison.
    std::string big(3 * 1024 * 1024 + 4321, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char((i * 7919) >> 5);
    // One byte more than 64 KiB, which leaves a remainder of a single byte after a full 64 KiB
    // piece.
    std::string odd(65536 + 1, 'o');
    writeFile(Site + "/www/big.bin", big);
    writeFile(Site + "/www/odd.bin", odd);
    writeFile(Site + "/www/small.txt", "small file\n");
    load(R"({"services": [{"class": "http", "name": "web", "ip": "127.0.0.1", "port": 1, "path": ")" + Site +
         R"(/www", "loopback_host_check": false}]})");
    server(0)->Port = 0;
    char error[NUVO_MESSAGE_SIZE];
    ASSERT_TRUE(nuvoServerAssemble(server(0), true, error)) << error;
    ASSERT_TRUE(nuvoServersActivateAll(&Config));
    std::string base = "http://127.0.0.1:" + std::to_string(server(0)->PortBound) + "/";
    TempDir out;
    for (bool zeroCopy : {true, false}) {
        nuvoTransportTcpSetZeroCopy(zeroCopy);
        // One curl, one connection: each file is followed by the next request.
        std::string command = "curl -s --fail -w '%{num_connects} '";
        for (auto [name, saved] : {std::pair{"big.bin", "big.bin"}, {"small.txt", "small.txt"}, {"odd.bin", "odd.bin"},
                                   {"big.bin", "big.bin2"}})
            command += " " + base + name + " -o " + (out / saved).string();
        std::string connects = capture(command);
        EXPECT_EQ(connects, "1 0 0 0 ") << zeroCopy;
        // EXPECT_TRUE on the comparison keeps a mismatch from printing megabytes of data.
        EXPECT_TRUE(readFile(out / "big.bin") == big) << zeroCopy;
        EXPECT_TRUE(readFile(out / "big.bin2") == big) << zeroCopy;
        EXPECT_TRUE(readFile(out / "odd.bin") == odd) << zeroCopy;
        EXPECT_EQ(readFile(out / "small.txt"), "small file\n") << zeroCopy;
        // The saved files are removed so that the second round cannot pass on what the first one
        // left.
        for (const char *name : {"big.bin", "big.bin2", "odd.bin", "small.txt"})
            fs::remove(out / name);
    }
    // The switch is not tied to a server, so it is set back for the tests that follow.
    nuvoTransportTcpSetZeroCopy(true);
}

namespace {

// A plain HTTP/1.1 request on a fresh connection, read to the server's close.
std::string requestOnce(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        // A listener that does not accept would leave recv waiting for good. After 10 seconds the
        // loop ends and the caller sees a short or empty answer.
        timeval limit = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // The request asks for the connection to be closed, so recv returns 0 when the answer is
        // complete. The array's final zero byte is left out by the minus one.
        const char request[] = "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1)) {
            char buffer[4096];
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
                answer.append(buffer, size_t(n));
        }
    }
    close(fd);
    return answer;
}

// Only ECONNREFUSED counts as refused; another connect error gives false. The error is read before
// close(), which may change errno.
bool refused(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool r = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    close(fd);
    return r;
}

}  // namespace

// Every worker has its own listener on the server's one port, each taking a
// share of the connections; the server's stop and the host's shutdown close
// every one of them.
// Listeners sharing a port across workers must not join a port another
// process holds, even one that shares it the same way.
TEST_F(Servers, HttpWorkersRefuseAPortAnotherProcessShares)
{
    load(R"({"services": [{"class": "http", "name": "web", "ip": "127.0.0.1", "port": 1, "path": ")" + Site +
         R"(", "loopback_host_check": false}]})");
    // On Linux two sockets of the same user can bind one port if both set SO_REUSEPORT before
    // binding. This socket does so and plays the other process, so a bind alone would not reveal
    // the conflict.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ASSERT_EQ(setsockopt(busy, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(busy, 4), 0);
    getsockname(busy, reinterpret_cast<sockaddr *>(&addr), &size);
    uint16_t busyPort = ntohs(addr.sin_port);
    // With a single worker there would be no port shared between listeners, and the test would not
    // reach the case it is about.
    ASSERT_GT(tuzNetEngineWorkerCount(Config.Engine), 1u);
    server(0)->Port = busyPort;
    char error[NUVO_MESSAGE_SIZE];
    EXPECT_FALSE(nuvoServerAssemble(server(0), true, error));
    EXPECT_EQ(std::string(error),
              "http server 'web' listen failed on 127.0.0.1:" + std::to_string(busyPort) + ": address already in use")
        << error;
    close(busy);
}

TEST_F(Servers, HttpListensOnEveryWorkerAndShutdownClosesThemAll)
{
    fs::create_directories(Site + "/www");
    writeFile(Site + "/www/small.txt", "small file\n");
    load(R"({"services": [{"class": "http", "name": "web", "ip": "127.0.0.1", "port": 1, "path": ")" + Site +
         R"(/www", "loopback_host_check": false}]})");
    server(0)->Port = 0;
    char error[NUVO_MESSAGE_SIZE];
    ASSERT_TRUE(nuvoServerAssemble(server(0), true, error)) << error;
    ASSERT_TRUE(nuvoServersActivateAll(&Config));
    uint16_t port = server(0)->PortBound;
    ASSERT_NE(port, 0);

    nuvolistenerslot *slot = static_cast<nuvoprotocolserver *>(server(0)->Runtime)->Slot;
    std::vector<xnetlistener *> listeners;
    {
        // The slot's endpoints are read under its mutex. Each listener gets an extra reference, so
        // its state can still be read after the shutdown; the loop at the end gives it back.
        tuzMutexLock(&slot->Mutex);
        // TCP listeners sit at NUVO_ENDPOINT_TCP and from NUVO_ENDPOINT_TCP_MORE upwards. Other
        // indexes are skipped, since the cast below fits only these.
        for (uint32_t i = 0; i < NUVO_ENDPOINT_COUNT; ++i)
            if ((i == NUVO_ENDPOINT_TCP || i >= NUVO_ENDPOINT_TCP_MORE) && slot->Endpoints[i])
                listeners.push_back(tuzNetListenerRef(static_cast<xnetlistener *>(slot->Endpoints[i])));
        tuzMutexUnlock(&slot->Mutex);
    }
    uint32_t workers = tuzNetEngineWorkerCount(Config.Engine);
    ASSERT_EQ(listeners.size(), workers);
    std::set<uint32_t> seen;
    for (xnetlistener *l : listeners) {
        xnetaddr local;
        ASSERT_TRUE(tuzNetListenerLocal(l, &local));
        EXPECT_EQ(local.Port, port);
        // A set drops duplicates, so its size equals the worker count only if each listener sits
        // on a different worker.
        seen.insert(tuzNetWorkerIndex(tuzNetListenerWorker(l)));
    }
    EXPECT_EQ(seen.size(), workers);

    // The kernel spreads connections by their addresses: a few hundred reach
    // every listener unless one of them is not accepting.
    auto accepted = [&](xnetlistener *l) {
        xnetlistenerstats st = {};
        EXPECT_TRUE(tuzNetListenerStats(l, &st));
        return st.Accepted;
    };
    auto allServed = [&] {
        for (xnetlistener *l : listeners)
            if (accepted(l) == 0)
                return false;
        return true;
    };
    // The loop stops as soon as each listener has accepted one connection. With two workers and an
    // even spread, the chance that one gets none of 400 is about 2 in 2 to the 400th.
    for (int i = 0; i < 400 && !allServed(); ++i) {
        std::string answer = requestOnce(port);
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
        ASSERT_TRUE(answer.ends_with("\r\n\r\nsmall file\n")) << answer;
    }
    EXPECT_TRUE(allServed());

    // The fixture's own teardown, run here so the listeners can be looked at after it.
    TearDown();
    // GoogleTest calls TearDown again after the test body; with Loaded cleared, that call returns
    // at once.
    Loaded = false;
    for (xnetlistener *l : listeners) {
        EXPECT_EQ(tuzNetListenerState(l), XNET_LISTENER_CLOSED);
        tuzNetListenerDestroy(l);
    }
    // One listener left open would still take the connection, so a refusal shows that the whole
    // group has closed.
    EXPECT_TRUE(refused(port));
}

namespace {

// What a host timer's procedure saw; the promise is its event.
struct TimerRun {
    std::promise<nuvoscript *> Ran;
    // Reports which script was current while the procedure ran. A promise takes one value, so a
    // second run would throw instead of going unnoticed.
    static void proc(void *data) { static_cast<TimerRun *>(data)->Ran.set_value(nuvoScriptCurrent()); }
};

// Waits for a plain generation timer of delayMs: every engine timer due
// before it has had its turn by then.
void engineTurn(nuvogeneration *g, int64_t delayMs)
{
    struct Turn {
        nuvogenerationtimer Node{};
        std::promise<void> Done;
    } turn;
    auto callback = [](xnetworker *, uint64_t, xnetresult, ptr data) {
        auto *t = static_cast<Turn *>(data);
        // The lease ends before the promise is set. When engineTurn returns, the turn no longer
        // counts in g's Leases, so callers can compare that count with 0.
        nuvogeneration *owner = nuvoGenerationTimerDetach(&t->Node);
        nuvoGenerationLeaseEnd(owner);
        nuvoGenerationRelease(owner);
        t->Done.set_value();
    };
    ASSERT_NE(nuvoGenerationTimerStart(g, delayMs, callback, &turn, &turn, &turn.Node), 0u);
    turn.Done.get_future().wait();
}

// A look without waiting, which leaves the value in place for a later get().
bool ready(std::future<nuvoscript *> &f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

}  // namespace

// Adds two custom servers with compiled scripts to the fixture. loadScripted() creates their
// generations but leaves the scripts staged and the admission prepared; publish() opens both for
// one server. Tests can therefore start timers on either side of that step, from inside a script
// through startIn() or from outside.
class HostTimers : public Servers {
protected:
    void loadScripted()
    {
        std::string script = Site + "/timer.c";
        writeFile(script, "#include <nuvobase.h>\n");
        load(R"({"services": [{"class": "custom", "name": "a", "devfile": ")" + script +
             R"("}, {"class": "custom", "name": "b", "devfile": ")" + script + R"("}]})");
        testing::internal::CaptureStdout();
        for (uint32_t i = 0; i < 2; ++i) {
            ASSERT_NE(nuvoGenerationCreate(server(i)), nullptr);
            Scripts[i] = nuvoScriptCompile(host(i));
            ASSERT_NE(Scripts[i], nullptr);
        }
        testing::internal::GetCapturedStdout();
    }
    NUVO_HostInfo *host(uint32_t i) { return server(i)->DefaultHost; }
    // Starts a timer from inside the host's script, as ServiceInit would.
    uint64_t startIn(uint32_t i, uint32_t ms, TimerRun *run)
    {
        // Entering makes this script the current one and returns the one before it, which Leave
        // puts back. The timer calls depend on this context.
        nuvoscript *previous = nuvoScriptEnter(Scripts[i]);
        uint64_t id = nuvoTimerAfter(host(i), ms, TimerRun::proc, run);
        nuvoScriptLeave(previous);
        return id;
    }
    bool cancelIn(uint32_t i, uint64_t id)
    {
        nuvoscript *previous = nuvoScriptEnter(Scripts[i]);
        // The calling host is worked out from the current script, so the same id gives different
        // answers inside different scripts.
        bool cancelled = nuvoTimerCancel(id);
        nuvoScriptLeave(previous);
        return cancelled;
    }
    void publish(uint32_t i)
    {
        testing::internal::CaptureStdout();
        // A due timer needs both steps: an installed script and an activated generation. The first
        // test below does them apart to show that one is not enough.
        nuvoScriptInstall(host(i), Scripts[i]);
        nuvoGenerationActivate(generation(i));
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override
    {
        // A script never published belongs to the test.
        for (nuvoscript *s : Scripts)
            if (s && !s->Published)
                nuvoScriptDispose(s);
        // The base teardown comes last, because it frees the hosts these scripts were compiled
        // for.
        Servers::TearDown();
    }
    nuvoscript *Scripts[2] = {};
};

TEST_F(HostTimers, ADueTimerWaitsForPublicationAndAdmissionWithoutBlocking)
{
    loadScripted();
    nuvogeneration *g = generation(0);
    TimerRun run;
    std::future<nuvoscript *> ran = run.Ran.get_future();
    uint64_t id = startIn(0, 0, &run);
    ASSERT_NE(id, 0u);
    // The lease is taken when the timer starts, not when it comes due, so a waiting timer already
    // holds the retire work back.
    EXPECT_EQ(g->Leases.load(), 1u);
    // Due at once, but the script is staged: the worker stays free (later
    // timers run) and the procedure waits.
    engineTurn(g, 30);
    EXPECT_FALSE(ready(ran));
    testing::internal::CaptureStdout();
    nuvoScriptInstall(host(0), Scripts[0]);
    testing::internal::GetCapturedStdout();
    engineTurn(g, 30);  // published, the generation still prepared
    EXPECT_FALSE(ready(ran));
    nuvoGenerationActivate(g);
    EXPECT_EQ(ran.get(), Scripts[0]);  // inside its own script
    // The lease goes with the timer.
    nuvoGenerationReaperWaitIdle();
    // The promise is set inside the procedure, so the lease may still be there when the result
    // arrives. Short turns give the worker time to finish the timer.
    while (g->Leases.load() != 0)
        engineTurn(g, 1);
}

TEST_F(HostTimers, RetirementDropsParkedAndPendingTimers)
{
    loadScripted();
    // Only b is published. Server a stays a candidate, so its timer, due at once, has to wait.
    publish(1);
    TimerRun parked, pending;
    std::future<nuvoscript *> parkedRan = parked.Ran.get_future(), pendingRan = pending.Ran.get_future();
    ASSERT_NE(startIn(0, 0, &parked), 0u);
    ASSERT_NE(startIn(1, 60000, &pending), 0u);
    // The 20 ms turn makes sure that a's timer has come due and been parked before the retirement.
    engineTurn(generation(0), 20);
    // The candidate is abandoned: its parked timer never runs; a reload's
    // retirement of b cancels its pending one. Holding a reference, the test
    // sees every timer let its own go before the generations finalize.
    nuvogeneration *held[] = {generation(0), generation(1)};
    testing::internal::CaptureStdout();
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(nuvoGenerationRetain(held[i]));
        nuvoGenerationRetire(server(i), false);
    }
    for (nuvogeneration *g : held) {
        // A count of 1 means that only the test's own reference is left. The leases can then be
        // checked before the release lets the generation finalize.
        while (g->Refs.load() != 1)
            std::this_thread::yield();
        EXPECT_EQ(g->Leases.load(), 0u);
        nuvoGenerationRelease(g);
    }
    nuvoGenerationReaperWaitIdle();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[nuvo] generation finalized: server 'a' (connections=0)\n"
                                                      "[nuvo] generation finalized: server 'b' (connections=0)\n");
    // Both generations are finalized by now, so a procedure that has not run has no later chance
    // to.
    EXPECT_FALSE(ready(parkedRan));
    EXPECT_FALSE(ready(pendingRan));
    EXPECT_EQ(nuvoTimerAfter(host(1), 1, TimerRun::proc, &pending), 0u);  // no generation any more
}

TEST_F(HostTimers, CancelReachesOnlyTheCallingHostsTimers)
{
    loadScripted();
    publish(0);
    publish(1);
    TimerRun mine, theirs;
    // The first timer is long enough to be still pending when it is cancelled at the end; the
    // second is short, to fire during the test.
    uint64_t a = startIn(0, 60000, &mine);
    uint64_t b = startIn(1, 50, &theirs);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    // A plain generation timer (as an idle sweep is) under its engine id.
    LeasedTimer sweep;
    auto sweepDone = &LeasedTimer::fire;
    uint64_t sweepId = nuvoGenerationTimerStart(generation(0), 20, sweepDone, &sweep, &sweep, &sweep.Node);
    ASSERT_NE(sweepId, 0u);

    // 0 is what a refused start returns, so it must not match a timer, with or without a script
    // context.
    EXPECT_FALSE(nuvoTimerCancel(0));
    EXPECT_FALSE(nuvoTimerCancel(a));  // no script context: no calling host
    EXPECT_FALSE(cancelIn(0, 0));
    EXPECT_FALSE(cancelIn(0, b));       // another host's timer
    EXPECT_FALSE(cancelIn(0, sweepId)); // not a host timer
    // An id larger than both of the ids given out stands for an unknown timer.
    EXPECT_FALSE(cancelIn(0, a + b + 1000));
    // The refused cancels must have changed nothing: the plain timer ends with OK, not as
    // cancelled, and b's procedure runs in its own script.
    EXPECT_EQ(sweep.Result.get_future().get(), XNET_RESULT_OK);
    EXPECT_EQ(theirs.Ran.get_future().get(), Scripts[1]);

    EXPECT_TRUE(cancelIn(0, a));
    auto mineRan = mine.Ran.get_future();
    // The turns run on the other server's generation, so they put no lease on the one whose count
    // is being watched.
    while (generation(0)->Leases.load() != 0)
        engineTurn(generation(1), 1);
    EXPECT_FALSE(ready(mineRan));
    EXPECT_FALSE(cancelIn(0, a));  // gone
}

TEST_F(HostTimers, RefusedStarts)
{
    loadScripted();
    publish(0);
    TimerRun run;
    EXPECT_EQ(nuvoTimerAfter(nullptr, 1, TimerRun::proc, &run), 0u);
    // A start without a host or without a procedure gives 0.
    EXPECT_EQ(nuvoTimerAfter(host(0), 1, nullptr, &run), 0u);
    // Outside any script the owner's published script is taken.
    uint64_t id = nuvoTimerAfter(host(0), 0, TimerRun::proc, &run);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(run.Ran.get_future().get(), Scripts[0]);
    // b's script was never published and the call is not inside it: no script.
    EXPECT_EQ(nuvoTimerAfter(host(1), 1, TimerRun::proc, &run), 0u);
    xnetengine *engine = server(0)->Engine;
    // Host 0 started a timer just above, so the missing engine is the reason for the refusal. The
    // pointer is put back because the teardown still needs it.
    server(0)->Engine = nullptr;
    EXPECT_EQ(nuvoTimerAfter(host(0), 1, TimerRun::proc, &run), 0u);
    server(0)->Engine = engine;
    void *g = server(0)->Generation;
    server(0)->Generation = nullptr;  // a disabled server has none
    EXPECT_EQ(nuvoTimerAfter(host(0), 1, TimerRun::proc, &run), 0u);
    // Without the pointer the teardown could not find the generation to retire it.
    server(0)->Generation = g;
}
