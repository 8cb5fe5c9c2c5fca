// TLS streams in the ownership graph: owner records checked before anything
// is made, the second owner's one-time bind and its refusals, Count and
// Trace of quiet server streams (open with plaintext waiting, and closed),
// the adapter's admission and its preparation that shuts the TCP stream
// down, and a cycle through the owner's data collected step by step. The
// server streams are accepted from a TCP listener; a python3 ssl client,
// steered line by line, is the peer. Both engine backends run every test.
// ctest-label: concurrency
#include <tuz/string.h>
#include <tuz/tls_stream.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tuz/expect_error.h"
#include "tuz/net/net_engine_test.h"
#include "tuz/tls/server_harness.h"

namespace {

using server_harness::identities;
using server_harness::Peer;

constexpr auto kDeadline = std::chrono::seconds(20);

// The data of an owner record: counted, logging its stream's events, and an
// edge to its stream once it keeps one.
struct Owner {
    std::atomic<int32_t> refs{1};
    std::atomic<int> drops{0};
    std::atomic<xtlsstream *> stream{nullptr};
    bool consume = true;  // whether Read consumes what it is shown
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> log;

    void note(const std::string &event)
    {
        std::lock_guard<std::mutex> lock(m);
        log.push_back(event);
        cv.notify_all();
    }
    bool waitFor(const std::string &event)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, kDeadline, [&] { return std::find(log.begin(), log.end(), event) != log.end(); });
    }
    bool saw(const std::string &event)
    {
        std::lock_guard<std::mutex> lock(m);
        return std::find(log.begin(), log.end(), event) != log.end();
    }
    // The owner lets its last reference go: the stream it kept goes too.
    void release()
    {
        if (refs.fetch_sub(1) != 1)
            return;
        if (xtlsstream *s = stream.exchange(nullptr))
            tuzTlsStreamDestroy(s);
    }
};

Owner *ownerOf(const void *data) { return static_cast<Owner *>(const_cast<void *>(data)); }

bool ownerCount(const void *data, size_t *count)
{
    int32_t n = ownerOf(data)->refs.load();
    *count = (size_t)n;
    return n > 0;
}

bool ownerTrace(const void *data, tuzownershipvisitor visitor, ptr context)
{
    xtlsstream *s = ownerOf(data)->stream.load();
    return !s || visitor(tuzTlsStreamOwnership(s), context);
}

const tuzownershipops kOwnerOps = {.Count = ownerCount, .Trace = ownerTrace};
const tuzownershipops kNoTrace = {.Count = ownerCount, .Trace = nullptr};
const tuzownershipops kNoCount = {.Count = nullptr, .Trace = ownerTrace};

// Counted last: a test that sees the drop may end, and its owner with it.
void ownerDrop(ptr data)
{
    Owner *o = ownerOf(data);
    o->release();
    o->drops++;
}

void onOpen(xtlsstream *, ptr data) { ownerOf(data)->note("open"); }
void onRead(xtlsstream *s, const xnetbuf *plain, ptr data)
{
    Owner *o = ownerOf(data);
    o->note("read");
    if (o->consume) {
        EXPECT_TRUE(tuzTlsStreamConsume(s, plain->Size));
    }
}
void onClose(xtlsstream *, xnetresult, const xerror *, ptr data) { ownerOf(data)->note("close"); }

xtlsstreamownershipv1 policyWith(void (*open)(xtlsstream *, ptr))
{
    xtlsstreamownershipv1 p = {};
    p.size = sizeof p;
    p.Events.Open = open;
    p.Events.Read = onRead;
    p.Events.Close = onClose;
    p.Drop = ownerDrop;
    p.Ops = &kOwnerOps;
    return p;
}

// Resident records, compared by identity.
const xtlsstreamownershipv1 kFirst = policyWith(onOpen);
const xtlsstreamownershipv1 kSecond = policyWith(nullptr);

bool visitAll(tuzownershipref ref, ptr context)
{
    static_cast<std::vector<tuzownershipref> *>(context)->push_back(ref);
    return true;
}

size_t edgesTo(const std::vector<tuzownershipref> &edges, const void *data)
{
    return (size_t)std::count_if(edges.begin(), edges.end(), [&](const tuzownershipref &r) { return r.Data == data; });
}

class TlsStreamOwnership : public ::testing::TestWithParam<xnetportbackend> {
protected:
    xnetengine *engine = nullptr;
    xnetlistener *listener = nullptr;
    xtlsserverconfig server{};
    uint16_t port = 0;
    // What the next accepted connection becomes.
    Owner *next = nullptr;
    const xtlsstreamownershipv1 *policy = &kFirst;
    bool plain = false;
    bool attach = false;  // accepted TCP streams get their TLS stream at TCP Open
    std::atomic<xtlsstream *> accepted{nullptr};

    void SetUp() override
    {
        tuzClearError();
        engine = startEngine(1, GetParam());
        ASSERT_NE(engine, nullptr);
        tuzTlsServerConfigInit(&server);
        server.Identity = identities()["p256"];
        xnetlistenconfig lc;
        tuzNetListenConfigInit(&lc);
        tuzNetAddrLoopback(&lc.Address, 4, 0);
        static const xnetlistenerevents events = {.Accept = accept, .Error = nullptr, .Close = nullptr};
        listener = tuzNetListen(engine, &lc, &events, nullptr, this);
        ASSERT_NE(listener, nullptr) << server_harness::errorText();
        xnetaddr local;
        ASSERT_TRUE(tuzNetListenerLocal(listener, &local));
        port = local.Port;
    }
    void TearDown() override
    {
        if (listener) {
            tuzNetListenerClose(listener);
            tuzNetListenerDestroy(listener);
        }
        xnetenginestats st;
        EXPECT_TRUE(eventually([&] { return tuzNetEngineStats(engine, &st) && st.LiveObjects == 0; }));
        EXPECT_TRUE(tuzNetEngineDestroy(engine)) << server_harness::errorText();
        tuzClearError();
    }

    // The owned Attach over a published TCP stream and a fresh server
    // session; on failure both stay ours.
    static void attachAtOpen(xnetstream *transport, ptr data)
    {
        auto *f = static_cast<TlsStreamOwnership *>(data);
        Owner *o = f->next;
        xtlssession *session = tuzTlsServerCreate(&f->server, nullptr);
        ASSERT_NE(session, nullptr);
        o->refs++;
        xtlsstream *s = nullptr;
        if (tuzTlsStreamAttachOwnedV1(transport, session, nullptr, o, f->policy, &s)) {
            o->stream = s;
        } else {
            ADD_FAILURE() << server_harness::errorText();
            o->refs--;
            tuzTlsSessionDestroy(session);
            tuzNetStreamAbort(transport);
            tuzNetStreamDestroy(transport);
        }
        f->accepted = s;
    }

    static bool accept(xnetlistener *, xnetstream *transport, ptr data)
    {
        auto *f = static_cast<TlsStreamOwnership *>(data);
        Owner *o = f->next;
        xtlsstream *s = nullptr;
        bool ok;
        if (f->attach) {
            static const xnetstreamevents tcp = {.Open = attachAtOpen,
                                                 .Read = nullptr,
                                                 .End = nullptr,
                                                 .HighWater = nullptr,
                                                 .LowWater = nullptr,
                                                 .Drain = nullptr,
                                                 .Close = nullptr};
            ok = tuzNetStreamSetEvents(transport, &tcp, f);
            EXPECT_TRUE(ok) << server_harness::errorText();
            return ok;
        }
        if (f->plain) {
            static const xtlsstreamevents events = {.Open = onOpen,
                                                    .Read = onRead,
                                                    .End = nullptr,
                                                    .Writable = nullptr,
                                                    .Drain = nullptr,
                                                    .Close = onClose,
                                                    .Ticket = nullptr};
            ok = tuzTlsStreamAccept(transport, &f->server, nullptr, &events, o, &s);
        } else {
            o->refs++;  // the reference the stream takes on success
            ok = tuzTlsStreamAcceptOwnedV1(transport, &f->server, nullptr, o, f->policy, &s);
            if (ok)
                o->stream = s;  // the creator's reference
            else
                o->refs--;
        }
        EXPECT_TRUE(ok) << server_harness::errorText();
        f->accepted = s;
        return ok;
    }

    // A python3 client connected to the listener; its stream is open on
    // both sides when this returns.
    xtlsstream *connectPeer(Peer &peer, Owner &owner)
    {
        // Handed over through a post: the worker then sees the owner and the
        // fixture's settings as the test left them.
        onWorker([&] {
            next = &owner;
            accepted = nullptr;
        });
        peer.start({NUVO_PYTHON, NUVO_SOURCE_DIR "/tests/tuz/tls/tls_stream_ownership_peer.py", std::to_string(port)});
        EXPECT_EQ(readLine(peer), "open");
        EXPECT_TRUE(owner.waitFor("open"));
        return accepted.load();
    }

    static std::string readLine(Peer &peer)
    {
        auto end = std::chrono::steady_clock::now() + kDeadline;
        for (;;) {
            size_t nl = peer.output.find('\n');
            if (nl != std::string::npos) {
                std::string line = peer.output.substr(0, nl);
                peer.output.erase(0, nl + 1);
                return line;
            }
            if (std::chrono::steady_clock::now() > end)
                return "(timeout)";
            pollfd p = {peer.out, POLLIN, 0};
            poll(&p, 1, 100);
            char buffer[4096];
            ssize_t n = read(peer.out, buffer, sizeof buffer);
            if (n == 0)
                return "(ended)";
            if (n > 0)
                peer.output.append(buffer, (size_t)n);
        }
    }
    static void tell(Peer &peer, const std::string &line)
    {
        std::string text = line + "\n";
        ASSERT_EQ(write(peer.in, text.data(), text.size()), (ssize_t)text.size());
    }

    // Runs f on the stream's worker, where the worker-side flags the
    // ownership view reads are settled.
    void onWorker(const std::function<void()> &f)
    {
        runOn(engine, 0, [&](xnetworker *) { f(); });
    }
    // Admission reads the stream's worker-side flags, so the tests ask where
    // they are settled, as a collector does with the worker held still.
    const tuzownershipadapterv1 *admit(tuzownershipref ref, const xtlsstreamownershipv1 *const *policies,
                                       size_t count, const tuzownershippreparationv1 **preparation)
    {
        const tuzownershipadapterv1 *adapter = nullptr;
        onWorker([&] { adapter = tuzTlsStreamOwnershipAdapterV1(ref, policies, count, preparation); });
        return adapter;
    }
    bool quietEventually(xtlsstream *s)
    {
        const tuzownershipquiescencev1 *q = tuzTlsStreamOwnershipQuiescenceV1Get();
        return eventually([&] {
            bool busy = true;
            onWorker([&] { busy = q->Busy(s); });
            return !busy;
        });
    }
    // The checker over two anchors, from the test thread once the worker
    // idles (a worker running anything makes the engine refuse its count);
    // the listener is closed first so that it has no accept in flight.
    bool inspect(const tuzownershipref *anchors, bool *reachable)
    {
        if (listener) {
            tuzNetListenerClose(listener);
            EXPECT_TRUE(eventually([&] { return tuzNetListenerState(listener) == XNET_LISTENER_CLOSED; }));
        }
        return eventually([&] {
            tuzClearError();
            tuzownershipresult r{};
            return tuzOwnershipInspectReachable(anchors, 2, nullptr, 0, reachable, &r, nullptr, nullptr);
        });
    }
    std::vector<tuzownershipref> traced(xtlsstream *s, size_t *count)
    {
        std::vector<tuzownershipref> edges;
        tuzownershipref ref = tuzTlsStreamOwnership(s);
        onWorker([&] {
            EXPECT_TRUE(ref.Ops->Count(s, count));
            EXPECT_TRUE(ref.Ops->Trace(s, visitAll, &edges));
        });
        return edges;
    }
};

TEST_P(TlsStreamOwnership, BadOwnerRecordsAreRefusedBeforeAnythingIsMade)
{
    Owner owner;
    struct Case {
        const char *label;
        void (*spoil)(xtlsstreamownershipv1 &);
        bool nullData;
    };
    const Case cases[] = {
        {"size short by one", [](xtlsstreamownershipv1 &p) { p.size--; }, false},
        {"size of a larger record", [](xtlsstreamownershipv1 &p) { p.size += sizeof(void *); }, false},
        {"no Drop", [](xtlsstreamownershipv1 &p) { p.Drop = nullptr; }, false},
        {"no Ops", [](xtlsstreamownershipv1 &p) { p.Ops = nullptr; }, false},
        {"Ops without Trace", [](xtlsstreamownershipv1 &p) { p.Ops = &kNoTrace; }, false},
        {"Ops without Count", [](xtlsstreamownershipv1 &p) { p.Ops = &kNoCount; }, false},
        {"null data", [](xtlsstreamownershipv1 &) {}, true},
    };
    xnetaddr to;
    tuzNetAddrLoopback(&to, 4, port);
    xnetlistenerstats before;
    ASSERT_TRUE(tuzNetListenerStats(listener, &before));
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        xtlsstreamownershipv1 p = kFirst;
        k.spoil(p);
        ptr data = k.nullData ? nullptr : &owner;
        // The record is checked first: the transports and sessions below
        // would be refused for their own reasons otherwise.
        EXPECT_EQ(tuzTlsStreamConnectOwnedV1(engine, &to, 0, nullptr, nullptr, nullptr, data, &p), nullptr);
        expectArgument();
        xtlsstream *out = reinterpret_cast<xtlsstream *>(&owner);
        EXPECT_FALSE(tuzTlsStreamClientOwnedV1(nullptr, nullptr, nullptr, data, &p, &out));
        expectArgument();
        EXPECT_EQ(out, nullptr);
        out = reinterpret_cast<xtlsstream *>(&owner);
        EXPECT_FALSE(tuzTlsStreamAttachOwnedV1(nullptr, nullptr, nullptr, data, &p, &out));
        expectArgument();
        EXPECT_EQ(out, nullptr);
        out = reinterpret_cast<xtlsstream *>(&owner);
        EXPECT_FALSE(tuzTlsStreamAcceptOwnedV1(nullptr, &server, nullptr, data, &p, &out));
        expectArgument();
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(owner.refs.load(), 1);
    EXPECT_EQ(owner.drops.load(), 0);
    EXPECT_TRUE(owner.log.empty());
    // No connection was attempted.
    xnetlistenerstats after;
    ASSERT_TRUE(tuzNetListenerStats(listener, &after));
    EXPECT_EQ(after.Accepted, before.Accepted);
}

// A valid record with a creation that fails for its own reasons: nothing of
// the owner is taken and nothing is called.
TEST_P(TlsStreamOwnership, FailedOwnedCreationLeavesTheOwnerAlone)
{
    Owner owner;
    xnetaddr to;
    tuzNetAddrLoopback(&to, 4, port);
    xnetstreamconfig bad;
    tuzNetStreamConfigInit(&bad);
    bad.ReadSize = 0;
    EXPECT_EQ(tuzTlsStreamConnectOwnedV1(engine, &to, 0, &bad, nullptr, nullptr, &owner, &kFirst), nullptr);
    EXPECT_NE(tuzGetError(), nullptr);
    tuzClearError();
    EXPECT_EQ(tuzTlsStreamConnectOwnedV1(nullptr, &to, 0, nullptr, nullptr, nullptr, &owner, &kFirst), nullptr);
    checkError({XERR_ARGUMENT, "tuz.tls", XTLS_ERROR_ARGUMENT, "connect-tls-stream"});
    tuzClearError();
    // Attach away from the transport's worker.
    Peer peer;
    Owner carrier;
    xtlsstream *s = connectPeer(peer, carrier);
    ASSERT_NE(s, nullptr);
    xtlssession *session = tuzTlsServerCreate(&server, nullptr);
    ASSERT_NE(session, nullptr);
    xtlsstream *out = nullptr;
    EXPECT_FALSE(tuzTlsStreamAttachOwnedV1(tuzTlsStreamTransport(s), session, nullptr, &owner, &kFirst, &out));
    checkError({XERR_STATE, "tuz.tls", XTLS_ERROR_STATE, "attach-tls-stream"});
    tuzClearError();
    EXPECT_EQ(out, nullptr);
    tuzTlsSessionDestroy(session);
    EXPECT_EQ(owner.refs.load(), 1);
    EXPECT_EQ(owner.drops.load(), 0);
    EXPECT_TRUE(owner.log.empty());
    tell(peer, "quit");
    EXPECT_TRUE(carrier.waitFor("close"));
    carrier.stream = nullptr;
    tuzTlsStreamDestroy(s);
}

// The owned Attach adopts a published TCP stream: the stream runs on the
// record's events and gives the data back once, with its last reference.
TEST_P(TlsStreamOwnership, OwnedAttachTakesOverAPublishedTransport)
{
    attach = true;
    Owner owner;
    Peer peer;
    xtlsstream *s = connectPeer(peer, owner);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_OPEN);
    EXPECT_EQ(tuzTlsStreamData(s), &owner);
    tell(peer, "send 1000");
    EXPECT_EQ(readLine(peer), "sent");
    EXPECT_TRUE(owner.waitFor("read"));
    tell(peer, "quit");
    EXPECT_TRUE(owner.waitFor("close"));
    EXPECT_EQ(owner.drops.load(), 0);
    owner.stream = nullptr;
    tuzTlsStreamDestroy(s);
    EXPECT_TRUE(eventually([&] { return owner.drops.load() == 1; }));
}

// An owned stream's record and data stay until its last reference, and go
// exactly once; the records' adapters know only owned streams.
TEST_P(TlsStreamOwnership, OwnedStreamDropsItsDataOnceWithTheLastReference)
{
    Owner owner;
    Peer peer;
    xtlsstream *s = connectPeer(peer, owner);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(tuzTlsStreamData(s), &owner);
    EXPECT_EQ(owner.refs.load(), 2);
    tell(peer, "quit");
    EXPECT_TRUE(owner.waitFor("close"));
    EXPECT_EQ(owner.drops.load(), 0);
    owner.stream = nullptr;
    tuzTlsStreamDestroy(s);
    EXPECT_TRUE(eventually([&] { return owner.drops.load() == 1; }));
    EXPECT_EQ(owner.refs.load(), 1);

    // A plain stream is never admitted, whatever the plan lists.
    Owner other;
    Peer peer2;
    plain = true;
    xtlsstream *p = connectPeer(peer2, other);
    ASSERT_NE(p, nullptr);
    const xtlsstreamownershipv1 *all[] = {&kFirst, &kSecond};
    const tuzownershippreparationv1 *prep = nullptr;
    EXPECT_EQ(admit(tuzTlsStreamOwnership(p), all, 2, &prep), nullptr);
    EXPECT_EQ(prep, nullptr);
    tell(peer2, "quit");
    EXPECT_TRUE(other.waitFor("close"));
    tuzTlsStreamDestroy(p);
    EXPECT_EQ(other.drops.load(), 0);
}

TEST_P(TlsStreamOwnership, SecondOwnerBindsOnceOnTheWorkerOfAnOpenStream)
{
    Owner first, second, third;
    Peer peer;
    xtlsstream *s = connectPeer(peer, first);
    ASSERT_NE(s, nullptr);
    second.refs = 1;

    // Argument checks come first, from any thread.
    EXPECT_FALSE(tuzTlsStreamBindEventsOwnedV1(nullptr, &second, &kSecond));
    expectArgument();
    xtlsstreamownershipv1 broken = kSecond;
    broken.Ops = &kNoTrace;
    EXPECT_FALSE(tuzTlsStreamBindEventsOwnedV1(s, &second, &broken));
    expectArgument();
    EXPECT_FALSE(tuzTlsStreamBindEventsOwnedV1(s, nullptr, &kSecond));
    expectArgument();
    // A foreign thread.
    EXPECT_FALSE(tuzTlsStreamBindEventsOwnedV1(s, &second, &kSecond));
    expectState();

    // On the worker: taken once, refused the second time; nothing taken
    // from the refused owner.
    bool bound = false, again = true;
    onWorker([&] {
        second.refs++;
        bound = tuzTlsStreamBindEventsOwnedV1(s, &second, &kSecond);
        if (!bound)
            second.refs--;
        again = tuzTlsStreamBindEventsOwnedV1(s, &third, &kSecond);
        checkError({XERR_STATE, "tuz.core", 1, "state"});
        tuzClearError();
    });
    EXPECT_TRUE(bound);
    EXPECT_FALSE(again);
    EXPECT_EQ(second.refs.load(), 2);
    EXPECT_EQ(third.refs.load(), 1);

    // The events and their data are the second owner's now; both records
    // are traced and listed for admission.
    EXPECT_EQ(tuzTlsStreamData(s), &first);
    tell(peer, "send 3000");
    EXPECT_EQ(readLine(peer), "sent");
    EXPECT_TRUE(second.waitFor("read"));
    EXPECT_FALSE(first.saw("read"));
    const xtlsstreamownershipv1 *onlyFirst[] = {&kFirst};
    const xtlsstreamownershipv1 *both[] = {&kFirst, &kSecond};
    const tuzownershippreparationv1 *prep = nullptr;
    EXPECT_EQ(admit(tuzTlsStreamOwnership(s), onlyFirst, 1, &prep), nullptr);
    EXPECT_EQ(prep, nullptr);
    EXPECT_NE(admit(tuzTlsStreamOwnership(s), both, 2, &prep), nullptr);
    EXPECT_NE(prep, nullptr);

    tell(peer, "quit");
    EXPECT_TRUE(second.waitFor("close"));
    EXPECT_FALSE(first.saw("close"));
    // Outside OPEN the bind is refused.
    onWorker([&] {
        EXPECT_FALSE(tuzTlsStreamBindEventsOwnedV1(s, &third, &kSecond));
        tuzClearError();
    });
    first.stream = nullptr;
    tuzTlsStreamDestroy(s);
    EXPECT_TRUE(eventually([&] { return first.drops.load() == 1 && second.drops.load() == 1; }));
    EXPECT_EQ(third.drops.load(), 0);
}

TEST_P(TlsStreamOwnership, BindingFromTheOpenCallbackIsRefused)
{
    static std::atomic<int> refusals{0};
    refusals = 0;
    static Owner second;
    second.refs = 1;
    const xtlsstreamownershipv1 binding = policyWith([](xtlsstream *s, ptr data) {
        ownerOf(data)->note("open");
        // Still inside Open: a callback is running.
        if (!tuzTlsStreamBindEventsOwnedV1(s, &second, &kSecond) && tuzErrorKind(tuzGetError()) == XERR_STATE)
            refusals++;
        tuzClearError();
        ownerOf(data)->note("bind tried");
    });
    policy = &binding;
    Owner owner;
    Peer peer;
    xtlsstream *s = connectPeer(peer, owner);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(owner.waitFor("bind tried"));
    EXPECT_EQ(refusals.load(), 1);
    EXPECT_EQ(second.refs.load(), 1);
    tell(peer, "quit");
    EXPECT_TRUE(owner.waitFor("close"));
    owner.stream = nullptr;
    tuzTlsStreamDestroy(s);
    EXPECT_TRUE(eventually([&] { return owner.drops.load() == 1; }));
}

// An open stream whose application holds back plaintext pauses TCP reading
// and goes quiet: every reference it has is accounted for by an edge.
TEST_P(TlsStreamOwnership, QuietOpenStreamWithWaitingPlaintextIsCountedAndTraced)
{
    Owner owner;
    owner.consume = false;
    Peer peer;
    xtlsstream *s = connectPeer(peer, owner);
    ASSERT_NE(s, nullptr);
    tell(peer, "send 5000");
    EXPECT_EQ(readLine(peer), "sent");
    EXPECT_TRUE(owner.waitFor("read"));
    ASSERT_TRUE(quietEventually(s));
    size_t count = 0;
    std::vector<tuzownershipref> edges = traced(s, &count);
    // The creator's reference (the owner keeps it), the stream's own (the
    // engine slot) and the TCP stream's event binding.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(edgesTo(edges, engine), 2u);
    EXPECT_EQ(edgesTo(edges, tuzTlsStreamTransport(s)), 1u);
    EXPECT_EQ(edgesTo(edges, &owner), 1u);
    EXPECT_GT(edges.size(), 4u);  // the waiting plaintext's blocks
    EXPECT_GE(tuzTlsStreamAvailable(s), 5000u);

    // The checker sees one consistent graph in which the engine (held by
    // the test) reaches the stream through its slot.
    tuzownershipref anchors[] = {tuzTlsStreamOwnership(s), tuzownershipref{&owner, &kOwnerOps}};
    bool reachable[2] = {false, false};
    ASSERT_TRUE(inspect(anchors, reachable));
    EXPECT_TRUE(reachable[0]);

    // TCP reading stays paused, so the peer's FIN is never seen.
    EXPECT_TRUE(tuzTlsStreamAbort(s));
    EXPECT_TRUE(owner.waitFor("close"));
    owner.stream = nullptr;
    tuzTlsStreamDestroy(s);
}

TEST_P(TlsStreamOwnership, ClosedStreamKeepsOnlyWhatItOwns)
{
    Owner owner;
    Peer peer;
    xtlsstream *s = connectPeer(peer, owner);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(tuzTlsStreamAbort(s));
    EXPECT_TRUE(owner.waitFor("close"));
    ASSERT_TRUE(quietEventually(s));
    const tuzownershippreparationv1 *prep = nullptr;
    const xtlsstreamownershipv1 *listed[] = {&kFirst};
    ASSERT_NE(admit(tuzTlsStreamOwnership(s), listed, 1, &prep), nullptr);
    EXPECT_TRUE(eventually([&] {
        bool ready = false;
        onWorker([&] { ready = prep->Ready(s); });
        return ready;
    }));
    size_t count = 0;
    std::vector<tuzownershipref> edges = traced(s, &count);
    // Only the owner's reference is left; the stream holds its engine once
    // (the owned form's hold), its TCP stream, its data and its error.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(edgesTo(edges, engine), 1u);
    EXPECT_EQ(edgesTo(edges, tuzTlsStreamTransport(s)), 1u);
    EXPECT_EQ(edgesTo(edges, &owner), 1u);
    owner.stream = nullptr;
    tuzTlsStreamDestroy(s);
    EXPECT_EQ(owner.drops.load(), 1);
}

TEST_P(TlsStreamOwnership, AdmissionAndPreparationShutTheTransportDown)
{
    Owner owner;
    Peer peer;
    xtlsstream *s = connectPeer(peer, owner);
    ASSERT_NE(s, nullptr);
    tuzownershipref ref = tuzTlsStreamOwnership(s);
    EXPECT_EQ(ref.Data, s);
    EXPECT_EQ(tuzTlsStreamOwnership(nullptr).Data, nullptr);
    EXPECT_EQ(tuzTlsStreamOwnership(nullptr).Ops, nullptr);
    EXPECT_EQ(tuzTlsStreamOwnershipQuiescenceV1Get()->Ops, ref.Ops);
    const xnetruntimeownershipv1 *runtime = tuzTlsStreamRuntimeOwnershipV1Get();
    EXPECT_EQ(runtime->size, sizeof(xnetruntimeownershipv1));
    EXPECT_EQ(runtime->Ops, ref.Ops);
    const xnetstreameventsownershipv1 *transport = tuzTlsStreamTransportOwnershipV1Get();
    EXPECT_EQ(transport->size, sizeof(xnetstreameventsownershipv1));
    EXPECT_EQ(transport->Ops, ref.Ops);
    // The TCP stream's binding is that record, so the TCP adapter admits it
    // only when the plan lists it.
    const tuzownershippreparationv1 *tcpPrep = nullptr;
    EXPECT_EQ(tuzNetStreamOwnershipAdapterV2(tuzNetStreamOwnership(tuzTlsStreamTransport(s)), nullptr, 0, &tcpPrep),
              nullptr);
    EXPECT_NE(tuzNetStreamOwnershipAdapterV2(tuzNetStreamOwnership(tuzTlsStreamTransport(s)), &transport, 1,
                                             &tcpPrep),
              nullptr);

    // Refusals leave the preparation output alone.
    xtlsstreamownershipv1 lookalike = kFirst;
    const xtlsstreamownershipv1 *wrong[] = {&lookalike, &kSecond};
    const xtlsstreamownershipv1 *right[] = {&kSecond, &kFirst};
    const tuzownershippreparationv1 *untouched = reinterpret_cast<const tuzownershippreparationv1 *>(&owner);
    const tuzownershippreparationv1 *prep = nullptr;
    // Refused while the stream itself is busy (the drive after Open may
    // still run); admitted once it rests, which the refusals below rely on.
    ASSERT_TRUE(eventually([&] { return admit(ref, right, 2, &prep) != nullptr; }));
    prep = untouched;
    struct Case {
        const char *label;
        tuzownershipref ref;
        const xtlsstreamownershipv1 *const *policies;
        size_t count;
        const tuzownershippreparationv1 **out;
    };
    const Case refusals[] = {
        {"record not listed", ref, wrong, 2, &prep},
        {"empty plan", ref, nullptr, 0, &prep},
        {"count without a list", ref, nullptr, 2, &prep},
        {"foreign ops", tuzownershipref{s, &kOwnerOps}, right, 2, &prep},
        {"no data", tuzownershipref{nullptr, ref.Ops}, right, 2, &prep},
        {"no preparation output", ref, right, 2, nullptr},
    };
    for (const Case &k : refusals) {
        SCOPED_TRACE(k.label);
        EXPECT_EQ(admit(k.ref, k.policies, k.count, k.out), nullptr);
        EXPECT_EQ(prep, untouched);
    }
    const tuzownershipadapterv1 *adapter = admit(ref, right, 2, &prep);
    ASSERT_NE(adapter, nullptr);
    ASSERT_NE(prep, untouched);
    EXPECT_EQ(prep->Adapter, adapter);

    // Preparation shuts TCP down for real: the peer sees its connection end.
    bool ready = true;
    tuzownershipprepareresult first = TUZ_OWNERSHIP_PREPARE_FAILED;
    onWorker([&] {
        ready = prep->Ready(s);
        first = prep->Prepare(s, this);
    });
    EXPECT_FALSE(ready);
    EXPECT_EQ(first, TUZ_OWNERSHIP_PREPARE_BUSY);
    tell(peer, "wait");
    EXPECT_EQ(readLine(peer), "ended");
    EXPECT_TRUE(owner.waitFor("close"));
    EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_FAILED);
    EXPECT_TRUE(eventually([&] {
        tuzownershipprepareresult r = TUZ_OWNERSHIP_PREPARE_FAILED;
        onWorker([&] { r = prep->Prepare(s, this); });
        return r == TUZ_OWNERSHIP_PREPARE_READY;
    }));
    // Prepared means retired: new references and worker calls are refused.
    EXPECT_EQ(tuzTlsStreamRef(s), nullptr);
    expectError({XERR_STATE, "tuz.tls", XTLS_ERROR_STATE, "retain-tls-stream",
                 "TLS stream is retired or its reference count is exhausted"});
    owner.stream = nullptr;
    tuzTlsStreamDestroy(s);
    EXPECT_EQ(owner.drops.load(), 1);
}

// The client role: an owned client stream whose TCP peer takes the
// ClientHello and never answers. Preparation shuts its TCP stream down, and
// once closed the stream keeps only its owner's reference.
TEST_P(TlsStreamOwnership, ClientStreamInItsHandshakeIsShutDownAndCounted)
{
    uint16_t rawPort = 0;
    int raw = server_harness::listenLoopback(&rawPort);
    xnetaddr to;
    tuzNetAddrLoopback(&to, 4, rawPort);
    xtlsverifierconfig vc;
    tuzTlsVerifierConfigInit(&vc);
    vc.Verify = [](const xtlspeer *, ptr) { return XTLS_VERIFY_REJECT; };
    xtlsverifier *verifier = tuzTlsVerifierCreate(&vc);
    ASSERT_NE(verifier, nullptr) << server_harness::errorText();
    xtlsclientconfig cc;
    tuzTlsClientConfigInit(&cc);
    cc.ServerName = tuzStrView("p256.test");
    cc.Verifier = verifier;
    Owner owner;
    owner.refs++;
    xtlsstream *s = tuzTlsStreamConnectOwnedV1(engine, &to, 0, nullptr, &cc, nullptr, &owner, &kFirst);
    ASSERT_NE(s, nullptr) << server_harness::errorText();
    owner.stream = s;
    int peer = accept4(raw, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    timeval limit = {20, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint8_t header[5];
    ASSERT_EQ(recv(peer, header, sizeof header, MSG_WAITALL), 5);
    EXPECT_EQ(header[0], 22);  // a handshake record
    EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_HANDSHAKE);

    const xtlsstreamownershipv1 *listed[] = {&kFirst};
    const tuzownershippreparationv1 *prep = nullptr;
    ASSERT_NE(admit(tuzTlsStreamOwnership(s), listed, 1, &prep), nullptr);
    tuzownershipprepareresult first = TUZ_OWNERSHIP_PREPARE_FAILED;
    onWorker([&] { first = prep->Prepare(s, this); });
    EXPECT_EQ(first, TUZ_OWNERSHIP_PREPARE_BUSY);
    uint8_t rest[4096];
    ssize_t n;
    while ((n = recv(peer, rest, sizeof rest, 0)) > 0) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << errno;  // ended, not timed out
    EXPECT_TRUE(owner.waitFor("close"));
    EXPECT_FALSE(owner.saw("open"));
    EXPECT_EQ(tuzTlsStreamState(s), XTLS_STREAM_FAILED);
    EXPECT_TRUE(eventually([&] {
        tuzownershipprepareresult r = TUZ_OWNERSHIP_PREPARE_FAILED;
        onWorker([&] { r = prep->Prepare(s, this); });
        return r == TUZ_OWNERSHIP_PREPARE_READY;
    }));
    size_t count = 0;
    std::vector<tuzownershipref> edges = traced(s, &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(edgesTo(edges, engine), 1u);
    EXPECT_EQ(edgesTo(edges, tuzTlsStreamTransport(s)), 1u);
    EXPECT_EQ(edgesTo(edges, &owner), 1u);
    close(peer);
    close(raw);
    tuzTlsVerifierRelease(verifier);
    owner.stream = nullptr;
    tuzTlsStreamDestroy(s);
    EXPECT_EQ(owner.drops.load(), 1);
}

// The owner keeps the stream and the stream keeps the owner's data: once the
// test lets go of both, the checker finds the pair unreachable, and the
// adapter's steps take it apart with every node pinned.
TEST_P(TlsStreamOwnership, CycleThroughTheOwnersDataIsCollected)
{
    auto *owner = new Owner;
    Peer peer;
    xtlsstream *s = connectPeer(peer, *owner);
    ASSERT_NE(s, nullptr);
    owner->release();  // the test's own reference: only the cycle is left
    ASSERT_EQ(owner->refs.load(), 1);

    const xtlsstreamownershipv1 *listed[] = {&kFirst};
    const tuzownershippreparationv1 *prep = nullptr;
    const tuzownershipadapterv1 *adapter = nullptr;
    ASSERT_TRUE(eventually(
        [&] { return (adapter = admit(tuzTlsStreamOwnership(s), listed, 1, &prep)); }));
    onWorker([&] { EXPECT_NE(prep->Prepare(s, this), TUZ_OWNERSHIP_PREPARE_FAILED); });
    EXPECT_TRUE(owner->waitFor("close"));
    ASSERT_TRUE(eventually([&] {
        tuzownershipprepareresult r = TUZ_OWNERSHIP_PREPARE_FAILED;
        onWorker([&] { r = prep->Prepare(s, this); });
        return r == TUZ_OWNERSHIP_PREPARE_READY;
    }));

    tuzownershipref anchors[] = {tuzTlsStreamOwnership(s), tuzownershipref{owner, &kOwnerOps}};
    bool reachable[2] = {true, true};
    ASSERT_TRUE(inspect(anchors, reachable));
    EXPECT_FALSE(reachable[0]);
    EXPECT_FALSE(reachable[1]);

    // The collector's steps: hold, claim, clear, finish, drop.
    const void *token = this;
    ASSERT_TRUE(adapter->Hold(s));
    ASSERT_TRUE(adapter->Claim(s, token));
    EXPECT_FALSE(adapter->Claim(s, &token));
    EXPECT_EQ(tuzTlsStreamRef(s), nullptr);  // claimed: quarantined
    checkError({XERR_STATE, "tuz.tls", XTLS_ERROR_STATE, "retain-tls-stream"});
    tuzClearError();
    EXPECT_FALSE(adapter->Finish(s, token));  // not cleared yet
    expectError({XERR_STATE, "tuz.tls", XTLS_ERROR_STATE, "tls-stream-ownership",
                 "TLS stream ownership step does not hold the cleared claim"});
    adapter->Clear(s, &token);  // not the claim's token: nothing happens
    EXPECT_TRUE(adapter->Hold(s));
    adapter->Drop(s);
    adapter->Clear(s, token);
    EXPECT_FALSE(adapter->Hold(s));
    EXPECT_FALSE(adapter->Finish(s, &token));
    tuzClearError();
    EXPECT_TRUE(adapter->Finish(s, token));
    EXPECT_EQ(owner->drops.load(), 1);  // the owner let its stream go
    EXPECT_EQ(owner->refs.load(), 0);
    EXPECT_EQ(owner->stream.load(), nullptr);
    EXPECT_TRUE(adapter->Finish(s, token));  // nothing left to do
    EXPECT_EQ(owner->drops.load(), 1);
    adapter->Drop(s);  // the last reference: the record goes
    delete owner;
}

INSTANTIATE_TEST_SUITE_P(Backends, TlsStreamOwnership, ::testing::Values(XNET_PORT_IOCP, XNET_PORT_SELECT),
                         [](const ::testing::TestParamInfo<xnetportbackend> &i) {
                             return std::string(i.param == XNET_PORT_IOCP ? "iocp" : "select");
                         });

}  // namespace
