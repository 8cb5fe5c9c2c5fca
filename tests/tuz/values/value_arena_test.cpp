// ctest-label: concurrency
// Trees built in one go with memory debugging off, as the host runs them:
// their big chunks go back to a cache when the last node goes and the next
// big tree is carved from them. A reused chunk must not carry its old bytes
// into the new tree, a budgeted parse must neither take nor keep cached
// chunks, and threads that build, trade and release nodes of big trees at
// once must leave every tree intact.
#include <gtest/gtest.h>
#include <tuz/error.h>
#include <tuz/json.h>
#include <tuz/memory.h>
#include <tuz/memory_debug.h>
#include <tuz/value.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "containers/arena_internal.h"
#include "tuz/values/value_test_util.h"

namespace {

using tuz::containers::arenaCacheBytes;
using tuz::containers::kArenaCacheMax;

class ArenaReuse : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(tuzMemDebugEnable(false)); }
    void SetUp() override { tuzClearError(); }
};

// About 4 KB of tree per record: nested objects, arrays, strings, numbers.
std::string document(uint64_t seed, int records)
{
    std::mt19937_64 rng(seed);
    std::string out = "{\"seed\":" + std::to_string(seed) + ",\"records\":[";
    for (int i = 0; i < records; i++) {
        if (i)
            out += ',';
        out += "{\"id\":" + std::to_string(i) + ",\"name\":\"n" + std::to_string(rng() % 100000) +
               " \\u00e9\",\"score\":" + std::to_string(double(rng() % 100000) / 7.0) +
               ",\"delta\":" + std::to_string(int64_t(rng() % 2001) - 1000) + ",\"tags\":[";
        for (int t = 0, n = int(rng() % 5); t < n; t++)
            out += std::string(t ? "," : "") + "\"t" + std::to_string(rng() % 1000) + "\"";
        out += "],\"position\":{\"lat\":" + std::to_string(rng() % 90) + ".5,\"lon\":-" + std::to_string(rng() % 180) +
               ".25},\"history\":[";
        for (int h = 0, n = int(rng() % 4); h < n; h++)
            out += std::string(h ? "," : "") + "{\"t\":" + std::to_string(rng()) + ",\"ok\":" +
                   (rng() % 2 ? "true" : "false") + ",\"note\":null}";
        out += "]}";
    }
    return out + "]}";
}

Val parse(const std::string &text) { return Val(tuzJsonParse(sv(text))); }

std::string toJson(const xvalue *v)
{
    size_t size = 0;
    str text = tuzJsonStringify(v, false, &size);
    std::string out = text ? std::string(text, size) : std::string("<error>");
    tuzFree(text);
    return out;
}

// The same text, parsed under a generous budget: carved from heap blocks
// that never come from the cache.
Val parseBudgeted(const std::string &text)
{
    xallocationbudget *budget = nullptr;
    EXPECT_TRUE(tuzAllocationBudgetCreate(size_t(1) << 30, &budget));
    xallocationscope scope{};
    EXPECT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
    Val v = parse(text);
    EXPECT_TRUE(tuzAllocationBudgetLeave(&scope));
    tuzAllocationBudgetFree(budget);
    return v;
}

// Every record takes a change of each kind: a new name, an appended tag, a
// changed nested object.
void changeRecords(xvalue *doc)
{
    xvalue *records = tuzValueObjectEdit(doc, sv("records"));
    ASSERT_TRUE(records);
    for (size_t i = 0, n = tuzValueCount(records); i < n; i++) {
        xvalue *record = tuzValueArrayEdit(records, i);
        ASSERT_TRUE(record);
        ASSERT_TRUE(tuzValueObjectSetNew(record, sv("added"), Int(int64(i))));
        xvalue *tags = tuzValueObjectEdit(record, sv("tags"));
        ASSERT_TRUE(tags);
        ASSERT_TRUE(tuzValueArrayAppendNew(tags, Str("more")));
        xvalue *position = tuzValueObjectEdit(record, sv("position"));
        ASSERT_TRUE(position);
        ASSERT_TRUE(tuzValueObjectSetNew(position, sv("lat"), Int(0)));
    }
}

// Carves whole cached chunks full of a byte pattern and gives them back: the
// next tree is carved from chunks that look like anything but a fresh block.
void scribbleCachedChunks(uint8_t pattern)
{
    tuz::containers::Arena a{};
    std::vector<void *> blocks;
    const size_t held = arenaCacheBytes();
    size_t carved = 0;
    while (carved < held + (size_t(2) << 20)) {
        void *b = tuz::containers::arenaAlloc(&a, 4096);
        ASSERT_NE(b, nullptr);
        memset(b, pattern, 4096);
        blocks.push_back(b);
        carved += 4096;
    }
    tuz::containers::arenaDone(&a);
    for (void *b : blocks)
        tuz::containers::arenaFree(b);
}

// ready: the cached bytes from which chunks' pages are lent to the kernel.
void reuseRounds(size_t ready)
{
    const std::string first = document(1, 800), second = document(2, 800);
    tuz::containers::arenaCacheDrain();
    const size_t formerReady = tuz::containers::arenaCacheSetReady(ready);
    {
        Val a = parse(first);
        ASSERT_TRUE(a);
    }
    const size_t cached = arenaCacheBytes();
    EXPECT_GE(cached, size_t(1) << 20) << "a released big tree keeps its chunks for the next one";
    EXPECT_LE(cached, kArenaCacheMax);

    for (uint8_t pattern : {uint8_t(0xA5), uint8_t(0x00), uint8_t(0xFF)}) {
        SCOPED_TRACE(int(pattern));
        scribbleCachedChunks(pattern);
        ASSERT_GE(arenaCacheBytes(), cached);
        Val reference = parseBudgeted(second);
        ASSERT_TRUE(reference);
        const size_t before = arenaCacheBytes();
        Val b = parse(second);
        ASSERT_TRUE(b);
        EXPECT_LT(arenaCacheBytes(), before) << "the tree was carved from cached chunks";
        EXPECT_TRUE(tuzValueEqual(b, reference));
        EXPECT_EQ(toJson(b), toJson(reference));
        // A clone is carved from cached chunks as well.
        Val clone(tuzValueDeepClone(b));
        ASSERT_TRUE(clone);
        EXPECT_TRUE(tuzValueEqual(clone, reference));
        // Every change moves carved storage to the heap and leaves the rest alone.
        changeRecords(b);
        changeRecords(clone);
        changeRecords(reference);
        EXPECT_EQ(toJson(b), toJson(reference));
        EXPECT_EQ(toJson(clone), toJson(reference));
        // A node kept after its tree went.
        Val kept(tuzValueRetain(tuzValueArrayGet(tuzValueObjectGet(b, sv("records")), 7)));
        b = Val();
        clone = Val();
        EXPECT_EQ(toJson(kept), toJson(tuzValueArrayGet(tuzValueObjectGet(reference, sv("records")), 7)));
    }
    tuz::containers::arenaCacheSetReady(formerReady);
    // The heap checks each chunk's head and guard as the cache gives it back.
    tuz::containers::arenaCacheDrain();
    EXPECT_EQ(arenaCacheBytes(), 0u);
    EXPECT_EQ(tuzGetError(), nullptr);
}

TEST_F(ArenaReuse, ReusedChunksCarryNoOldBytesIntoANewTree)
{
    reuseRounds(tuz::containers::kArenaCacheReady);
}

// Chunks whose pages were lent back hold their old bytes or zeros: neither
// reaches a new tree, and their heads, links and guards stay intact.
TEST_F(ArenaReuse, LentChunksServeAsAnyOther)
{
    reuseRounds(0);
}

TEST_F(ArenaReuse, BudgetedParsesNeitherTakeNorKeepCachedChunks)
{
    const std::string text = document(3, 800);
    {
        Val warm = parse(text);
        ASSERT_TRUE(warm);
    }
    const size_t cached = arenaCacheBytes();
    ASSERT_GE(cached, size_t(1) << 20);

    xallocationbudget *budget = nullptr;
    ASSERT_TRUE(tuzAllocationBudgetCreate(size_t(1) << 30, &budget));
    xallocationbudgetinfo info{};
    info.Size = sizeof info;
    {
        xallocationscope scope{};
        ASSERT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
        Val v = parse(text);
        ASSERT_TRUE(tuzAllocationBudgetLeave(&scope));
        ASSERT_TRUE(v);
        EXPECT_EQ(arenaCacheBytes(), cached) << "a budgeted parse took cached chunks";
        ASSERT_TRUE(tuzAllocationBudgetInfo(budget, &info));
        EXPECT_GE(info.LiveBytes, size_t(1) << 20) << "the tree's chunks are charged to the budget";
    }
    ASSERT_TRUE(tuzAllocationBudgetInfo(budget, &info));
    EXPECT_EQ(info.LiveBytes, 0u) << "a charged chunk stayed in the cache";
    EXPECT_EQ(arenaCacheBytes(), cached);

    // Cached chunks do not let a parse slip past a budget it does not fit.
    ASSERT_TRUE(tuzAllocationBudgetSetLimit(budget, size_t(512) << 10));
    {
        xallocationscope scope{};
        ASSERT_TRUE(tuzAllocationBudgetEnter(budget, &scope));
        Val v = parse(text);
        EXPECT_FALSE(v);
        EXPECT_EQ(takeKind(), XERR_MEMORY);
        ASSERT_TRUE(tuzAllocationBudgetLeave(&scope));
    }
    ASSERT_TRUE(tuzAllocationBudgetInfo(budget, &info));
    EXPECT_EQ(info.LiveBytes, 0u);
    tuzAllocationBudgetFree(budget);
    EXPECT_EQ(arenaCacheBytes(), cached);
}

// Eight threads parse and clone big trees, hand half of each to a neighbour
// and release what they hold in an order that mixes chunks of all trees, so
// chunks enter and leave the cache from every thread while others carve.
TEST_F(ArenaReuse, ThreadsTradingNodesOfBigTreesKeepEveryTreeIntact)
{
    constexpr int kThreads = 8, kRounds = 3;
    std::vector<std::string> texts, expected, firsts;
    for (int t = 0; t < kThreads; t++) {
        texts.push_back(document(100 + uint64_t(t), 300));
        Val v = parse(texts.back());
        expected.push_back(toJson(tuzValueObjectGet(v, sv("records"))));
        firsts.push_back(toJson(tuzValueArrayGet(tuzValueObjectGet(v, sv("records")), 0)));
    }
    std::atomic<int> failures{0};
    for (int round = 0; round < kRounds; round++) {
        std::vector<xvalue *> traded(kThreads, nullptr);
        std::latch built(kThreads), taken(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                Val doc = parse(texts[size_t(t)]);
                Val clone(tuzValueDeepClone(doc));
                if (!doc || !clone || !tuzValueEqual(doc, clone))
                    failures++;
                traded[size_t(t)] = tuzValueRetain(tuzValueObjectGet(clone, sv("records")));
                clone = Val();
                built.arrive_and_wait();
                const int from = (t + 1) % kThreads;
                Val mine(traded[size_t(from)]);
                if (toJson(mine) != expected[size_t(from)])
                    failures++;
                taken.arrive_and_wait();
                // Half of the neighbour's records go, then our own document;
                // what stays still reads as it did.
                const size_t n = tuzValueCount(mine);
                for (size_t i = n; i-- > 0;)
                    if (i % 2 && !tuzValueArrayRemove(mine, i, 1))
                        failures++;
                doc = Val();
                if (tuzValueCount(mine) != (n + 1) / 2 ||
                    toJson(tuzValueArrayGet(mine, 0)) != firsts[size_t(from)])
                    failures++;
            });
        for (auto &th : threads)
            th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(arenaCacheBytes(), kArenaCacheMax);
}

}  // namespace
