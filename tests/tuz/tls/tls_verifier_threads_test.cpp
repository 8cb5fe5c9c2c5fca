// ctest-label: concurrency
// Verifiers shared across threads: several threads verify through one
// verifier while another claims and restores it as a collector would, or
// while the references are dropped from whichever thread ends last.
#include "tuz/tls/verifier_chains.h"

#include <atomic>
#include <latch>
#include <thread>

using namespace chains;

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 40;

struct Shared {
    std::atomic<int> inside{0};  // verification callbacks running now
    std::atomic<int> drops{0};
};

// Runs inside every verification: counts itself and defers to the store.
xtlsverifydecision counting(const xtlspeer *, ptr context)
{
    auto *s = static_cast<Shared *>(context);
    s->inside.fetch_add(1);
    std::this_thread::yield();
    s->inside.fetch_sub(1);
    return XTLS_VERIFY_DEFAULT;
}

void dropShared(ptr context) { static_cast<Shared *>(context)->drops.fetch_add(1); }

xtime fixedNow(ptr) { return now(); }

bool contextCount(const void *, size_t *count)
{
    *count = 1;
    return true;
}
bool contextTrace(const void *, tuzownershipvisitor, ptr) { return true; }
const tuzownershipops kContextOps = {.Count = contextCount, .Trace = contextTrace};

TEST(VerifierThreads, ClaimsNeverOverlapARunningCall)
{
    Chains &c = Chains::get();
    std::vector<xx509cert> certs = c.chain({"server", "int"});
    xx509store *store = c.store({"root"});
    Shared shared;
    xtlsverifierconfig config;
    tuzTlsVerifierConfigInit(&config);
    config.Store = store;
    config.Verify = counting;
    config.Time = fixedNow;
    config.Release = dropShared;
    config.Context = &shared;
    xtlsverifiercontextownershipv1 policy = {sizeof policy, counting, nullptr, fixedNow, dropShared, &kContextOps};
    xtlsverifylimits limits;
    tuzTlsVerifyLimitsInit(&limits);
    xtlsverifier *v = tuzTlsVerifierCreateOwnedV1(&config, &limits, &policy);
    tuzX509StoreFree(store);
    ASSERT_NE(v, nullptr);
    const xtlsverifiercontextownershipv1 *policies[] = {&policy};

    std::latch start(kThreads + 1);
    std::atomic<int> working{kThreads};
    std::atomic<int> accepted{0}, refused{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                if (tuzTlsVerifierVerify(v, XTLS_SERVER, sv("www.example.com"), certs.data(), certs.size())) {
                    accepted++;
                    continue;
                }
                const xerror *e = tuzGetError();
                if (e && tuzErrorKind(e) == XERR_STATE && tuzErrorCode(e) == XTLS_ERROR_VERIFY)
                    refused++;
                else
                    wrong++;
                tuzClearError();
            }
            working--;
        });
    int overlaps = 0;
    std::thread collector([&] {
        start.arrive_and_wait();
        int token;
        int seen = 0;
        while (working.load() > 0) {
            // Claim again only once a call got through: the workers are never starved.
            if (accepted.load() == seen) {
                std::this_thread::yield();
                continue;
            }
            int got = accepted.load();
            tuzownershipref ref = tuzTlsVerifierOwnership(v);
            const tuzownershipadapterv1 *a = tuzTlsVerifierOwnershipAdapterV1(ref, policies, 1, nullptr);
            if (!a || !a->Claim(v, &token)) {
                std::this_thread::yield();
                continue;
            }
            seen = got;
            // Claimed: no call may be running and none may start.
            if (shared.inside.load() != 0 || tuzTlsVerifierOwnershipQuiescenceV1Get()->Busy(v))
                overlaps++;
            std::this_thread::yield();
            if (shared.inside.load() != 0)
                overlaps++;
            a->Restore(v, &token);
        }
    });
    for (std::thread &t : threads)
        t.join();
    collector.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(accepted.load() + refused.load(), kThreads * kRounds);
    EXPECT_GT(accepted.load(), 0);

    // The end of the verifier: claim, clear, finish, one drop.
    const tuzownershipadapterv1 *a = tuzTlsVerifierOwnershipAdapterV1(tuzTlsVerifierOwnership(v), policies, 1, nullptr);
    ASSERT_NE(a, nullptr);
    int token;
    ASSERT_TRUE(a->Claim(v, &token));
    a->Clear(v, &token);
    EXPECT_TRUE(a->Finish(v, &token));
    tuzTlsVerifierRelease(v);
    EXPECT_EQ(shared.drops.load(), 1);
}

TEST(VerifierThreads, TheLastReleaseRunsOnce)
{
    Chains &c = Chains::get();
    std::vector<xx509cert> certs = c.chain({"server", "int"});
    for (int round = 0; round < 4; ++round) {
        xx509store *store = c.store({"root"});
        Shared shared;
        xtlsverifierconfig config;
        tuzTlsVerifierConfigInit(&config);
        config.Store = store;
        config.Time = fixedNow;
        config.Release = dropShared;
        config.Context = &shared;
        xtlsverifier *v = tuzTlsVerifierCreate(&config);
        tuzX509StoreFree(store);
        ASSERT_NE(v, nullptr);
        std::latch start(kThreads + 1);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            xtlsverifier *mine = tuzTlsVerifierRetain(v);
            ASSERT_EQ(mine, v);
            threads.emplace_back([&, mine] {
                start.arrive_and_wait();
                for (int i = 0; i < kRounds / 4; ++i) {
                    xtlsverifier *extra = tuzTlsVerifierRetain(mine);
                    if (!tuzTlsVerifierVerify(extra, XTLS_SERVER, sv("www.example.com"), certs.data(), certs.size()))
                        failures++;
                    tuzTlsVerifierRelease(extra);
                }
                tuzTlsVerifierRelease(mine);
            });
        }
        // The creator's reference goes while the others still verify.
        start.arrive_and_wait();
        tuzTlsVerifierRelease(v);
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(shared.drops.load(), 1);
    }
}

}  // namespace
