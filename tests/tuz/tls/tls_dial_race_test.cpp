// Exactly one of success, cancellation and the deadline wins a TLS dial:
// thousands of dials to a TLS server of our own, in overlapping batches,
// some with a 1 ms deadline, some cancelled from the test thread at a
// random moment, some both. Done runs once per dial; its outcome matches the
// stored state; a true cancel never ends in success; every delivered stream
// had its Open once and gets its Close once after the test aborts it, and
// nothing is left alive on the engine afterwards (a lost stream would be).
// ctest-label: concurrency
#include "tuz/tls/dial_harness.h"

#include <random>

using namespace dial_harness;

namespace {

struct DialRun {
    std::atomic<int> calls{0}, opens{0}, closes{0};
    std::atomic<bool> cancelWon{false};
    xnetresult result = XNET_RESULT_OK;
    xtlsdialstate stored = XTLS_DIAL_RESOLVING;
    bool streamGiven = false;
    bool errorGiven = false;
    bool openedBeforeDone = false;
};

struct Board {
    std::mutex m;
    std::condition_variable cv;
    int dones = 0, closes = 0; // Done calls; Close calls of delivered streams
    void bump(int &counter)
    {
        std::lock_guard<std::mutex> lock(m);
        counter++;
        cv.notify_all();
    }
    bool waitFor(const int &counter, int n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(120), [&] { return counter >= n; });
    }
};

Board *board;

xtlsstreamevents events()
{
    xtlsstreamevents e = {};
    e.Open = [](xtlsstream *, ptr d) { static_cast<DialRun *>(d)->opens++; };
    e.Close = [](xtlsstream *, xnetresult, const xerror *, ptr d) {
        auto *r = static_cast<DialRun *>(d);
        // A stream that closes before opening reports to the caller's Close
        // too; only delivered streams count towards the board.
        if (r->closes++ == 0 && r->opens.load() == 1)
            board->bump(board->closes);
    };
    return e;
}

void done(xtlsdial *dial, xnetresult result, xtlsstream *stream, const xerror *error, ptr data)
{
    auto *r = static_cast<DialRun *>(data);
    r->calls++;
    r->result = result;
    r->stored = tuzTlsDialState(dial);
    r->streamGiven = stream != nullptr;
    r->errorGiven = error != nullptr && error == tuzTlsDialError(dial);
    r->openedBeforeDone = r->opens.load() == 1;
    if (stream) {
        tuzTlsStreamAbort(stream);
        tuzTlsStreamDestroy(stream);
    }
    board->bump(board->dones);
}

class TlsDialRace : public StreamPeerTest {};

TEST_P(TlsDialRace, OneOutcomeWinsEveryDial)
{
    xnetengine *serverEngine = startEngine(2, GetParam());
    ASSERT_NE(serverEngine, nullptr);
    xnetresolver *resolver = tuzNetResolverCreate(nullptr);
    Board b;
    board = &b;
    {
        Server server(serverEngine, [](Conn &c) { c.echo = false; });
        xtlsclientconfig tls = clientConfig();
        constexpr int kDials = 2000, kBatch = 16;
        std::vector<std::unique_ptr<DialRun>> runs;
        std::mt19937 rng(20261216);
        xtlsstreamevents ev = events();
        int expected = 0, delivered = 0;
        int counts[3] = {};
        for (int base = 0; base < kDials; base += kBatch) {
            std::vector<xtlsdial *> dials;
            for (int i = 0; i < kBatch; ++i) {
                runs.push_back(std::make_unique<DialRun>());
                DialRun *r = runs.back().get();
                xtlsdialconfig config = dialConfig((rng() % 3) ? 1 : 0);
                config.Transport.Affinity = rng() % 2;
                xtlsdial *d = tuzTlsDial(engine, resolver, "127.0.0.1", server.port, &tls, &config, &ev, r, done, r);
                ASSERT_NE(d, nullptr) << errorText();
                dials.push_back(d);
            }
            for (size_t i = 0; i < dials.size(); ++i) {
                DialRun *r = runs[base + i].get();
                uint32_t pick = rng() % 4;
                if (pick == 0)
                    continue;
                for (uint32_t spin = rng() % 20000; spin; --spin)
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                if (tuzTlsDialCancel(dials[i]))
                    r->cancelWon = true;
                tuzClearError();
            }
            for (xtlsdial *d : dials)
                tuzTlsDialDestroy(d);
            expected += kBatch;
            ASSERT_TRUE(b.waitFor(b.dones, expected)) << "Done missing near dial " << base;
            for (int i = base; i < base + kBatch; ++i) {
                DialRun &r = *runs[i];
                ASSERT_EQ(r.calls.load(), 1);
                if (r.result == XNET_RESULT_OK)
                    delivered++; // its Close follows the abort in Done
            }
        }
        ASSERT_TRUE(b.waitFor(b.closes, delivered)) << "a delivered stream never closed";
        for (auto &p : runs) {
            DialRun &r = *p;
            EXPECT_EQ(r.calls.load(), 1);
            switch (r.result) {
            case XNET_RESULT_OK:
                counts[0]++;
                EXPECT_FALSE(r.cancelWon.load()) << "a true cancel guarantees no success";
                EXPECT_EQ(r.stored, XTLS_DIAL_CONNECTED);
                EXPECT_TRUE(r.streamGiven);
                EXPECT_TRUE(r.openedBeforeDone);
                EXPECT_EQ(r.opens.load(), 1);
                EXPECT_EQ(r.closes.load(), 1);
                break;
            case XNET_RESULT_CANCELLED:
                counts[1]++;
                EXPECT_TRUE(r.cancelWon.load());
                EXPECT_EQ(r.stored, XTLS_DIAL_CANCELLED);
                EXPECT_FALSE(r.streamGiven);
                EXPECT_TRUE(r.errorGiven);
                EXPECT_EQ(r.opens.load(), 0);
                break;
            case XNET_RESULT_TIMEOUT:
                counts[2]++;
                EXPECT_EQ(r.stored, XTLS_DIAL_FAILED);
                EXPECT_FALSE(r.streamGiven);
                EXPECT_TRUE(r.errorGiven);
                EXPECT_EQ(r.opens.load(), 0);
                break;
            default: ADD_FAILURE() << "unexpected result " << r.result; break;
            }
        }
        // Every outcome was seen, or the race was not a race.
        EXPECT_GT(counts[0], 0);
        EXPECT_GT(counts[1], 0);
        EXPECT_GT(counts[2], 0);
        std::printf("ok %d cancelled %d timed out %d\n", counts[0], counts[1], counts[2]);
    }
    EXPECT_TRUE(tuzNetResolverDestroy(resolver));
    xnetenginestats st;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tuzNetEngineStats(serverEngine, &st) && st.LiveObjects && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_TRUE(tuzNetEngineDestroy(serverEngine)) << errorText();
}

INSTANTIATE_TEST_SUITE_P(Backends, TlsDialRace, ::testing::Values(XNET_PORT_IOCP),
                         [](const testing::TestParamInfo<xnetportbackend> &info) { return backendName(info.param); });

}  // namespace
