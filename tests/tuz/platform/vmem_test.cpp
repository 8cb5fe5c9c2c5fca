// Priming a thread's C library heap: the small blocks that follow find their
// pages already there.
#include <gtest/gtest.h>

#include <latch>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <cstdlib>
#include <cstring>

#include "platform/vmem.h"

namespace {

long threadFaults()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

constexpr size_t kBlock = 512;
constexpr size_t kBlocks = 4096;  // 2 MiB and their headers

// Fills kBlocks small blocks on the calling thread, after priming its heap
// with prime bytes (0: not primed); returns the minor faults the fill took.
long fillFaults(size_t prime, std::latch &bothStarted)
{
    std::vector<void *> blocks;
    blocks.reserve(kBlocks);
    // Both threads hold an arena of their own before either allocates.
    bothStarted.arrive_and_wait();
    void *token = prime ? tuz::platform::cHeapPrime(prime) : nullptr;
    long before = threadFaults();
    for (size_t i = 0; i < kBlocks; ++i) {
        void *p = malloc(kBlock);
        memset(p, 0x5A, kBlock);
        blocks.push_back(p);
    }
    long faults = threadFaults() - before;
    for (void *p : blocks)
        free(p);
    tuz::platform::cHeapPrimeEnd(token);
    return faults;
}

TEST(Vmem, APrimedHeapServesTheBlocksThatFollowWithoutFaults)
{
    long cold = 0, primed = 0;
    std::latch bothStarted(2);
    std::thread a([&] { cold = fillFaults(0, bothStarted); });
    std::thread b([&] { primed = fillFaults(size_t(4) << 20, bothStarted); });
    a.join();
    b.join();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's heap";
#endif
    EXPECT_GT(cold, long(kBlocks * kBlock / 4096 / 2)) << "the cold fill should fault on most of its pages";
    EXPECT_LT(primed, cold / 8) << primed << " faults primed, " << cold << " cold";
}

}  // namespace
