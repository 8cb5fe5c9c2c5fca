// Owned WebSocket streams: policy records and failing attachments take
// nothing, the hooks report the stream's references and edges, and a stream
// the application drops without closing is admitted, prepared (its TCP
// stream aborted), found unreachable, cleared and finished with its data
// dropped once; a claimed stream refuses every call. The peer is a plain
// socket that writes masked frames.
// ctest-label: concurrency
#include <tuz/websocket_stream.h>

#include <algorithm>

#include "tuz/expect_error.h"
#include "tuz/websocket/ws_stream_harness.h"

namespace {

using ws_harness::asBytes;
using ws_harness::errorText;
using ws_harness::frame;
using ws_harness::OwnedLog;
using ws_harness::Session;

bool visitAll(tuzownershipref ref, ptr context)
{
    static_cast<std::vector<tuzownershipref> *>(context)->push_back(ref);
    return true;
}

const tuzownershipops kNoTrace = {.Count = OwnedLog::count, .Trace = nullptr};
const tuzownershipops kNoCount = {.Count = nullptr, .Trace = OwnedLog::trace};

// A policy whose Retire is seen: it only flips an atomic, as Retire must.
std::atomic<int> gRetired{0};
const xwsstreamownershipv1 *retiringPolicy()
{
    static const xwsstreamownershipv1 p = [] {
        xwsstreamownershipv1 q = *OwnedLog::policy();
        q.Retire = [](ptr) { gRetired++; };
        return q;
    }();
    return &p;
}

// On the worker of an open TCP stream: every bad record is refused with the
// preset argument error before the transport is looked at, and nothing is
// taken or called (the plain stream already on that TCP stream reads on).
TEST(WsStreamOwn, BadRecordsAreRefusedAndTakeNothing)
{
    struct Case {
        const char *label;
        void (*spoil)(xwsstreamownershipv1 &);
        bool nullData;
    };
    const Case cases[] = {
        {"size short by one", [](xwsstreamownershipv1 &p) { p.size--; }, false},
        {"size of a larger record", [](xwsstreamownershipv1 &p) { p.size += sizeof(void *); }, false},
        {"no Drop", [](xwsstreamownershipv1 &p) { p.Drop = nullptr; }, false},
        {"no Ops", [](xwsstreamownershipv1 &p) { p.Ops = nullptr; }, false},
        {"Ops without Trace", [](xwsstreamownershipv1 &p) { p.Ops = &kNoTrace; }, false},
        {"Ops without Count", [](xwsstreamownershipv1 &p) { p.Ops = &kNoCount; }, false},
        {"null data", [](xwsstreamownershipv1 &) {}, true},
    };
    Session s;
    s.plan.buffered = true;
    s.plan.initial = frame(XWS_OPCODE_TEXT, asBytes("after"), true);
    ASSERT_TRUE(s.start()) << s.attachError;
    OwnedLog owner;
    xnetstream *tcp = s.kept;
    xnetbuf chain;
    tuzNetBufInit(&chain, nullptr);
    tuzNetBufAppend(&chain, "abc", 3);
    s.onWorker([&] {
        for (const Case &k : cases) {
            SCOPED_TRACE(k.label);
            xwsstreamownershipv1 p = *OwnedLog::policy();
            k.spoil(p);
            EXPECT_EQ(tuzWsStreamAttachOwnedV1(tcp, &chain, nullptr, k.nullData ? nullptr : owner.data(), &p),
                      nullptr);
            expectArgument();
            EXPECT_EQ(tuzWsStreamAttachTlsOwnedV1(nullptr, &chain, nullptr, owner.data(), &p), nullptr);
            expectArgument();
        }
        EXPECT_EQ(tuzWsStreamAttachOwnedV1(nullptr, nullptr, nullptr, owner.data(), OwnedLog::policy()), nullptr);
        expectArgument();
    });
    EXPECT_EQ(tuzWsStreamAttachOwnedV1(tcp, nullptr, nullptr, owner.data(), OwnedLog::policy()), nullptr);
    expectState(); // off the worker
    EXPECT_EQ(chain.Size, 3u);
    EXPECT_EQ(owner.refs.load(), 1);
    EXPECT_EQ(owner.drops.load(), 0);
    EXPECT_TRUE(owner.events.empty());
    tuzNetBufClear(&chain);
    // The plain stream never noticed: it still reads the peer.
    s.send(frame(XWS_OPCODE_TEXT, asBytes("peer"), true));
    ASSERT_TRUE(s.log.waitEnded(2));
    EXPECT_EQ(ws_harness::text(s.log.messages[1].data), "peer");
}

// A failure after the registration (the TCP stream's write limit is below
// the control reserve) undoes every step: the data keeps its count, the
// initial chain its bytes, and the engine ends with nothing left over.
TEST(WsStreamOwn, FailedAttachUndoesTheRegistration)
{
    Session s;
    OwnedLog owner;
    s.owned = &owner;
    s.tcpConfig.WriteLimit = 256;
    s.tcpConfig.WriteHighWater = s.tcpConfig.WriteLowWater = 128;
    s.plan.buffered = true;
    s.plan.initial = frame(XWS_OPCODE_TEXT, asBytes("kept"), true);
    ASSERT_FALSE(s.start());
    EXPECT_EQ(s.attachError,
              "__tuzWsOwnedAttach-owned-websocket: WebSocket send budget is incompatible with transport");
    EXPECT_EQ(s.initial.Size, s.plan.initial.size());
    EXPECT_EQ(owner.refs.load(), 1);
    EXPECT_EQ(owner.drops.load(), 0);
    EXPECT_TRUE(owner.events.empty());
    s.onWorker([&] { EXPECT_TRUE(tuzNetStreamAbort(s.kept)); });
}

TEST(WsStreamOwn, PlainStreamsHaveNoOwnershipAndDescriptorsAgree)
{
    Session s;
    ASSERT_TRUE(s.start()) << s.attachError;
    tuzownershipref ref = tuzWsStreamOwnership(s.ws);
    EXPECT_EQ(ref.Data, s.ws);
    EXPECT_EQ(ref.Ops, nullptr);
    const tuzownershippreparationv1 *prep = nullptr;
    const xwsstreamownershipv1 *listed[] = {OwnedLog::policy()};
    s.onWorker([&] { EXPECT_EQ(tuzWsStreamOwnershipAdapterV1(ref, listed, 1, &prep), nullptr); });
    EXPECT_EQ(prep, nullptr);
    ref = tuzWsStreamOwnership(nullptr);
    EXPECT_EQ(ref.Data, nullptr);
    EXPECT_EQ(ref.Ops, nullptr);

    const xnetruntimeownershipv1 *runtime = tuzWsStreamRuntimeOwnershipV1Get();
    const tuzownershipquiescencev1 *quiet = tuzWsStreamOwnershipQuiescenceV1Get();
    const xnetstreameventsownershipv1 *tcp = tuzWsStreamTcpEventsOwnershipV1Get();
    const xtlsstreamownershipv1 *tls = tuzWsStreamTlsEventsOwnershipV1Get();
    EXPECT_EQ(runtime->size, sizeof *runtime);
    EXPECT_EQ(runtime->OwnedTimerCount, 1u);
    EXPECT_NE(runtime->OwnedTimers[0], nullptr);
    EXPECT_EQ(quiet->size, sizeof *quiet);
    EXPECT_EQ(tcp->size, sizeof *tcp);
    EXPECT_EQ(tls->size, sizeof *tls);
    for (const tuzownershipops *ops : {quiet->Ops, tcp->Ops, tls->Ops})
        EXPECT_EQ(ops, runtime->Ops);
    EXPECT_NE(tcp->Events.Read, nullptr);
    EXPECT_NE(tls->Events.Close, nullptr);
}

// The closing handshake's timer holds a stream reference; the registration
// adopts it, so the engine still accounts for everything it runs (its count
// refuses an armed timer nobody describes) and the stream counts the
// timer's reference.
TEST(WsStreamOwn, ArmedCloseTimerIsAccountedFor)
{
    Session s;
    OwnedLog owner;
    s.owned = &owner;
    ASSERT_TRUE(s.start()) << s.attachError;
    s.onWorker([&] { EXPECT_EQ(tuzWsStreamClose(s.ws, 4000, xstrview{"bye", 3}), XNET_RESULT_OK); });
    ws_harness::FrameReader reader = s.reader();
    ws_harness::WireFrame close;
    ASSERT_TRUE(reader.next(close));
    EXPECT_EQ(close.closeCode(), 4000);
    tuzownershipref engine = tuzNetEngineOwnership(s.engine);
    size_t count = 0;
    EXPECT_TRUE(eventually([&] { return engine.Ops->Count(s.engine, &count); }));
    s.onWorker([&] {
        tuzownershipref ref = tuzWsStreamOwnership(s.ws);
        EXPECT_TRUE(ref.Ops->Count(s.ws, &count));
        EXPECT_EQ(count, 4u); // the application's, binding's, registration's and timer's
    });
    s.send(frame(XWS_OPCODE_CLOSE, ws_harness::closePayload(4000), true));
    ASSERT_TRUE(owner.waitClosed());
    EXPECT_EQ(owner.errors, 0) << owner.errorMessage;
    xwsstream *ws = s.ws;
    s.ws = nullptr;
    tuzWsStreamDestroy(ws);
    EXPECT_TRUE(eventually([&] { return owner.drops.load() == 1; }));
    EXPECT_EQ(owner.refs.load(), 1);
}

class WsStreamOwnCollect : public ::testing::Test {
protected:
    Session s;
    OwnedLog *owner = new OwnedLog;
    const void *token = this;

    bool inspect(const tuzownershipref *anchors, bool *reachable)
    {
        return eventually([&] {
            tuzClearError();
            tuzownershipresult r{};
            return tuzOwnershipInspectReachable(anchors, 2, nullptr, 0, reachable, &r, nullptr, nullptr);
        });
    }
    tuzownershipprepareresult prepare(const tuzownershippreparationv1 *prep, xwsstream *ws)
    {
        tuzownershipprepareresult r = TUZ_OWNERSHIP_PREPARE_FAILED;
        s.onWorker([&] { r = prep->Prepare(ws, token); });
        return r;
    }
};

// The application keeps its stream only through the stream's own data and
// lets both go without closing: the stream is collected.
TEST_F(WsStreamOwnCollect, DroppedStreamIsPreparedClearedAndFinished)
{
    gRetired = 0;
    s.owned = owner;
    s.ownedPolicy = retiringPolicy();
    s.plan.buffered = true;
    s.plan.initial = frame(XWS_OPCODE_TEXT, asBytes("early"), true);
    ASSERT_TRUE(s.start()) << s.attachError;
    xwsstream *ws = s.ws;
    s.ws = nullptr; // the owner keeps it from here on
    s.send(frame(XWS_OPCODE_BINARY, asBytes("late"), true));
    ASSERT_TRUE(owner->waitEnded(2));
    EXPECT_EQ(ws_harness::text(owner->messages[0].data), "early");

    // References: the application's, the transport binding's and the
    // registration's; edges in order: the domain's pin and registration,
    // the data, the TCP stream.
    const tuzownershipquiescencev1 *quiet = tuzWsStreamOwnershipQuiescenceV1Get();
    tuzownershipref ref = tuzWsStreamOwnership(ws);
    ASSERT_EQ(ref.Ops, quiet->Ops);
    ASSERT_TRUE(eventually([&] {
        bool busy = true;
        s.onWorker([&] { busy = quiet->Busy(ws); });
        return !busy;
    }));
    s.onWorker([&] {
        size_t count = 0;
        EXPECT_TRUE(ref.Ops->Count(ws, &count));
        EXPECT_EQ(count, 3u);
        std::vector<tuzownershipref> edges;
        ASSERT_TRUE(ref.Ops->Trace(ws, visitAll, &edges));
        ASSERT_EQ(edges.size(), 4u);
        EXPECT_EQ(edges[0].Data, s.engine);
        EXPECT_EQ(edges[1].Data, s.engine);
        EXPECT_EQ(edges[2].Data, owner->data());
        EXPECT_EQ(edges[3].Data, s.kept);
    });

    owner->kept = ws;
    owner->release(); // the test's own reference: only the cycle is left
    ASSERT_EQ(owner->refs.load(), 1);

    const xwsstreamownershipv1 *listed[] = {retiringPolicy()};
    const xwsstreamownershipv1 *other[] = {OwnedLog::policy()};
    const tuzownershippreparationv1 *prep = nullptr;
    const tuzownershipadapterv1 *adapter = nullptr;
    s.onWorker([&] {
        EXPECT_EQ(tuzWsStreamOwnershipAdapterV1(ref, other, 1, &prep), nullptr);
        EXPECT_EQ(tuzWsStreamOwnershipAdapterV1(ref, nullptr, 1, &prep), nullptr);
        EXPECT_EQ(tuzWsStreamOwnershipAdapterV1(ref, listed, 1, nullptr), nullptr);
        adapter = tuzWsStreamOwnershipAdapterV1(ref, listed, 1, &prep);
    });
    ASSERT_NE(adapter, nullptr);
    ASSERT_NE(prep, nullptr);

    // Still open and registered: not ready; preparation retires the data
    // and aborts the TCP stream.
    EXPECT_EQ(prepare(prep, ws), TUZ_OWNERSHIP_PREPARE_BUSY);
    EXPECT_EQ(gRetired.load(), 1);
    ASSERT_TRUE(owner->waitClosed());
    EXPECT_TRUE(s.reader().atEnd());
    ASSERT_TRUE(eventually([&] { return prepare(prep, ws) == TUZ_OWNERSHIP_PREPARE_READY; }));
    EXPECT_EQ(gRetired.load(), 1);

    tuzownershipref anchors[] = {ref, tuzownershipref{owner->data(), &OwnedLog::kOps}};
    bool reachable[2] = {true, true};
    ASSERT_TRUE(inspect(anchors, reachable));
    EXPECT_FALSE(reachable[0]);
    EXPECT_FALSE(reachable[1]);

    // The collector's steps: hold, claim, clear, finish, drop.
    ASSERT_TRUE(adapter->Hold(ws));
    ASSERT_TRUE(adapter->Claim(ws, token));
    EXPECT_FALSE(adapter->Claim(ws, &token));
    // Claimed: every call is refused (a closed plain stream would answer
    // CLOSED or false without an error).
    tuzClearError();
    EXPECT_FALSE(tuzWsStreamAbort(ws));
    expectState();
    s.onWorker([&] {
        EXPECT_EQ(tuzWsStreamText(ws, xstrview{"x", 1}), XNET_RESULT_ERROR);
        expectState();
        EXPECT_EQ(tuzWsStreamPing(ws, xbytesview{nullptr, 0}), XNET_RESULT_ERROR);
        expectState();
        EXPECT_EQ(tuzWsStreamClose(ws, 1000, xstrview{"", 0}), XNET_RESULT_ERROR);
        expectState();
        EXPECT_FALSE(tuzWsStreamResume(ws));
        expectState();
        tuzWsStreamPause(ws);
        expectState();
    });
    EXPECT_FALSE(adapter->Finish(ws, token)); // not cleared yet
    expectState();
    adapter->Clear(ws, &token); // not the claim's token: nothing happens
    ASSERT_TRUE(adapter->Hold(ws));
    adapter->Drop(ws);
    adapter->Clear(ws, token);
    EXPECT_FALSE(adapter->Hold(ws));
    EXPECT_EQ(owner->drops.load(), 0);
    EXPECT_TRUE(adapter->Finish(ws, token));
    EXPECT_EQ(owner->drops.load(), 1); // the owner let its stream go
    EXPECT_EQ(owner->refs.load(), 0);
    EXPECT_EQ(owner->kept.load(), nullptr);
    EXPECT_TRUE(adapter->Finish(ws, token)); // the remembered answer
    EXPECT_EQ(owner->drops.load(), 1);
    adapter->Drop(ws); // the last reference: the record goes
    delete owner;
}

}  // namespace
