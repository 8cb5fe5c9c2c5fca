// Read futures with heap tracking off, as a host runs them: a read block
// let go of may serve the thread's next read of the same size, and such a
// block must read exactly like a fresh one (the bytes read, the new fill
// past a short read), while a budget scope still sees every read's block.
// ctest-label: concurrency
#include <tuz/buffer.h>
#include <tuz/cancel.h>
#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/net_file.h>
#include <tuz/net_file_future.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>
#include <string>

#include "net_engine_test.h"

namespace {

namespace fs = std::filesystem;

class UntrackedReads : public ::testing::Test {
protected:
    // Switching off only works before the first allocation: a repeated run
    // finds it off already.
    static void SetUpTestSuite() { ASSERT_TRUE(!tuzMemDebugEnabled() || tuzMemDebugEnable(false)); }

    void SetUp() override
    {
        path = (fs::temp_directory_path() / ("nuvo_netfile_untracked_" + std::to_string(::getpid()))).string();
        bytes.resize(200000);
        std::mt19937 rng(11);
        for (char &c : bytes)
            c = static_cast<char>(rng());
        std::ofstream(path, std::ios::binary) << bytes;
        engine = startEngine(1);
        xfileoptions o = {XFILE_READ, 0644, XFILE_SHARE_ALL};
        file = tuzNetFileCreate(engine, 0, path.c_str(), &o);
        ASSERT_NE(file, nullptr);
    }

    void TearDown() override
    {
        xfuture *c = tuzNetFileCloseFuture(file);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(tuzFutureWait(c), XWAIT_OK);
        tuzFutureRelease(c);
        tuzNetFileDestroy(file);
        EXPECT_TRUE(tuzNetEngineStop(engine));
        EXPECT_TRUE(tuzNetEngineDestroy(engine));
        fs::remove(path);
    }

    std::string path, bytes;
    xnetengine *engine = nullptr;
    xnetfile *file = nullptr;
};

// Reads on the worker settle at once, so each block is let go of before the
// next read asks for one: full reads, a short read at the end of the file
// and a read past it, each twice, all of the same size.
TEST_F(UntrackedReads, ReusedBlocksHoldTheReadAndTheNewFill)
{
    constexpr size_t kSize = 64 << 10;
    struct Case {
        int64_t Offset;
        size_t Expect;
    } cases[] = {{0, kSize}, {1000, kSize}, {200000 - 5000, 5000}, {300000, 0}, {7, kSize}, {200000 - 1, 1}};
    runOn(engine, 0, [&](xnetworker *) {
        const uint8_t *previous = nullptr;
        bool reused = false;
        for (int round = 0; round < 2; round++)
            for (const Case &c : cases) {
                xfuture *r = tuzNetFileReadFuture(file, c.Offset, kSize, nullptr);
                ASSERT_NE(r, nullptr);
                ASSERT_EQ(tuzFutureState(r), XFUTURE_RESOLVED);
                auto *b = static_cast<xbuffer *>(tuzFutureValue(r));
                ASSERT_EQ(b->Size, c.Expect) << c.Offset;
                EXPECT_EQ(b->Capacity, kSize);
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(b->Data), c.Expect),
                          bytes.substr(std::min<size_t>((size_t)c.Offset, bytes.size()), c.Expect))
                    << c.Offset;
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(b->Data) + c.Expect, kSize - c.Expect),
                          std::string(kSize - c.Expect, '\xCD'))
                    << c.Offset;
                reused |= b->Data == previous;
                previous = b->Data;
                tuzFutureRelease(r);
            }
        EXPECT_TRUE(reused); // otherwise this test proves nothing about reused blocks
    });
}

// From another thread, with reads in flight, blocks are let go of on this
// thread or on the worker, whichever drops the future last, and come back
// on either: every read still holds its own bytes and the new fill. Half
// the reads carry a cancel token, which sends them through the worker
// though the pages are cached.
TEST_F(UntrackedReads, BlocksPassedBetweenThreadsReadLikeFreshOnes)
{
    xcancel *token = tuzCancelCreate();
    ASSERT_NE(token, nullptr);
    constexpr size_t kSize = 64 << 10;
    constexpr size_t kDepth = 8;
    std::mt19937 rng(5);
    xfuture *ring[kDepth] = {};
    int64_t offsets[kDepth] = {};
    auto check = [&](size_t slot) {
        xfuture *r = ring[slot];
        ASSERT_EQ(tuzFutureWait(r), XWAIT_OK);
        ASSERT_EQ(tuzFutureState(r), XFUTURE_RESOLVED);
        auto *b = static_cast<xbuffer *>(tuzFutureValue(r));
        size_t expect = std::min(kSize, bytes.size() - (size_t)offsets[slot]);
        ASSERT_EQ(b->Size, expect);
        EXPECT_EQ(memcmp(b->Data, bytes.data() + offsets[slot], expect), 0) << offsets[slot];
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(b->Data) + expect, kSize - expect),
                  std::string(kSize - expect, '\xCD'));
        tuzFutureRelease(r);
        ring[slot] = nullptr;
    };
    for (size_t n = 0; n < 400; n++) {
        size_t slot = n % kDepth;
        if (ring[slot])
            check(slot);
        offsets[slot] = (int64_t)(rng() % bytes.size());
        ring[slot] = tuzNetFileReadFuture(file, offsets[slot], kSize, n % 2 ? token : nullptr);
        ASSERT_NE(ring[slot], nullptr);
    }
    for (size_t slot = 0; slot < kDepth; slot++)
        if (ring[slot])
            check(slot);
    tuzCancelDestroy(token);
}

// A block kept from a read outside the scope is not handed to a read inside
// it: the scope's limit refuses the read's block as it would a fresh one.
TEST_F(UntrackedReads, BudgetScopeSeesEveryReadBlock)
{
    constexpr size_t kSize = 64 << 10;
    xallocationbudget *budget = nullptr;
    ASSERT_TRUE(tuzAllocationBudgetCreate(kSize / 2, &budget));
    runOn(engine, 0, [&](xnetworker *) {
        xfuture *r = tuzNetFileReadFuture(file, 0, kSize, nullptr);
        ASSERT_NE(r, nullptr);
        tuzFutureRelease(r);

        xallocationscope scope = {};
        ASSERT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
        xfuture *refused = tuzNetFileReadFuture(file, 0, kSize, nullptr);
        EXPECT_EQ(refused, nullptr);
        tuzClearError();
        tuzFutureRelease(refused);
        EXPECT_TRUE(tuzAllocationBudgetLeave(&scope));

        xfuture *again = tuzNetFileReadFuture(file, 0, kSize, nullptr);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(static_cast<xbuffer *>(tuzFutureValue(again))->Size, kSize);
        tuzFutureRelease(again);
    });
    xallocationbudgetinfo info = {};
    info.Size = sizeof info;
    ASSERT_TRUE(tuzAllocationBudgetInfo(budget, &info));
    EXPECT_GE(info.Rejections, 1u);
    EXPECT_EQ(info.LiveBytes, 0u);
    tuzAllocationBudgetFree(budget);
}

}  // namespace
