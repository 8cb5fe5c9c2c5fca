// ctest-label: concurrency
// One identity shared by several threads: concurrent signing gives the same
// deterministic signatures, and references dropped at once from every thread
// run the custom release exactly once.
#include <tuz/tls.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "tuz/tls/identity_fixtures.h"

namespace {

using namespace identity_fixtures;

// Also the latch count in both tests, so changing it keeps threads and latch in step; a latch
// expecting more arrivals than there are threads would block forever.
constexpr int kThreads = 4;

TEST(TlsIdentityConcurrency, SharedIdentitySignsFromManyThreads)
{
    Material &m = material();
    xbytesview chain[] = {view(m["p256.crt"])};
    xtlsidentity *id = tuzTlsIdentityP256(chain, 1, view(m["p256.p8"]));
    ASSERT_NE(id, nullptr);
    const Bytes message = toBytes("shared content");
    uint8_t expected[80];
    size_t expectedSize = 0;
    // The reference signature is made before any thread exists, so a later mismatch points at
    // concurrent use.
    ASSERT_TRUE(tuzTlsIdentitySign(id, 0x0304, 0x0403, view(message), expected, sizeof expected, &expectedSize));

    std::latch start(kThreads);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The reference is taken here rather than inside the thread, so each thread owns one
        // before it starts and can release it without depending on the others.
        xtlsidentity *mine = tuzTlsIdentityRetain(id);
        threads.emplace_back([&, mine] {
            start.arrive_and_wait();
            for (int i = 0; i < 8; ++i) {
                uint8_t sig[80];
                size_t size = 0;
                if (!tuzTlsIdentitySign(mine, 0x0304, 0x0403, view(message), sig, sizeof sig, &size) ||
                    Bytes(sig, sig + size) != Bytes(expected, expected + expectedSize))
                    ++mismatches;
            }
            tuzTlsIdentityRelease(mine);
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    // The workers released their own references before the join, so this one is the last.
    tuzTlsIdentityRelease(id);
}

std::atomic<int> gReleases{0};

bool sign(ptr, xtlsversion, xtlssignature, xbytesview, uint8_t *output, size_t, size_t *size)
{
    // A null output is a size query: the size is still reported as 1, but nothing is written.
    if (output)
        output[0] = 1;
    *size = 1;
    return true;
}

void release(ptr) { ++gReleases; }

TEST(TlsIdentityConcurrency, LastOfManyReleasesRunsTheCustomReleaseOnce)
{
    Material &m = material();
    xbytesview chain[] = {view(m["ed.crt"])};
    for (int round = 0; round < 20; ++round) {
        gReleases = 0;
        xtlsidentityconfig config{chain, 1, XTLS_IDENTITY_ED25519, nullptr, sign, release, nullptr};
        xtlsidentity *id = tuzTlsIdentityCreate(&config);
        ASSERT_NE(id, nullptr);
        // Creation gives one reference and this loop adds three (t = 1, 2, 3), making four:
        // exactly one for each thread to drop.
        for (int t = 1; t < kThreads; ++t)
            ASSERT_EQ(tuzTlsIdentityRetain(id), id);
        // Holding the threads until all four have arrived makes the releases overlap as much as
        // possible; twenty rounds vary the interleaving.
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                tuzTlsIdentityRelease(id);
            });
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(gReleases.load(), 1);
    }
}

}  // namespace
