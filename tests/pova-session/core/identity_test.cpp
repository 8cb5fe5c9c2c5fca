// ctest-label: concurrency
// Runtime identities come from one process-wide counter: sessions created
// on many threads at once never share one.
#include "session_internal.h"

#include <pova/session.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// Creates one session for id 1, then 200 on each of four threads, and sorts their ids. No
// duplicates, a smallest id of 2 and a largest of 801 together mean the 800 ids are exactly 2 to
// 801. No other session may be created earlier in the process, or the first id would not be 1.
TEST(SessionIdentity, UniqueAcrossThreadsAndStartingAtOne)
{
    pova_session *first = povaSessionCreate(nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->runtimeId, 1u);
    povaSessionDestroy(first);

    constexpr int threads = 4, perThread = 200;
    std::vector<std::vector<uint64_t>> ids(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&ids, t] {
            for (int i = 0; i < perThread; i++) {
                pova_session *s = povaSessionCreate(nullptr, nullptr);
                ASSERT_NE(s, nullptr);
                // Each worker appends to its own inner vector, so no lock is needed.
                ids[t].push_back(s->runtimeId);
                povaSessionDestroy(s);
            }
        });
    for (std::thread &w : workers)
        w.join();
    std::vector<uint64_t> all;
    for (const auto &v : ids)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), size_t{threads * perThread});
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.front(), 2u);
    EXPECT_EQ(all.back(), uint64_t{threads * perThread + 1});
}

}  // namespace
