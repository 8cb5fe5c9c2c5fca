// Arrays and pointer arrays: growth policy, aliasing of sources that are the
// array's own items, range rules, over-aligned storage and the rule that a
// failed call leaves the array unchanged.
#include <tuz/array.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "containers/array_internal.h"
#include "tuz/containers/container_test_util.h"

namespace {

using ArrayTest = ContainerTest;

std::vector<int> contents(const xarray &a)
{
    std::vector<int> out;
    for (size_t i = 0; i < a.Count; i++)
        out.push_back(((const int *)a.Data)[i]);
    return out;
}

void fill(xarray *a, int n)
{
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(tuzArrayPush(a, &i));
}

int compareInts(const void *l, const void *r)
{
    int a = *(const int *)l, b = *(const int *)r;
    return (a > b) - (a < b);
}

TEST_F(ArrayTest, GrowsByHalfPlusEightFromEight)
{
    xarray a;
    ASSERT_TRUE(tuzArrayInit(&a, sizeof(int)));
    std::vector<size_t> seen;
    for (int i = 0; i < 170; i++) {
        ASSERT_TRUE(tuzArrayPush(&a, &i));
        if (seen.empty() || seen.back() != a.Capacity)
            seen.push_back(a.Capacity);
    }
    EXPECT_EQ(seen, (std::vector<size_t>{8, 20, 38, 65, 105, 165, 255}));
    tuzArrayUnit(&a);

    ASSERT_TRUE(tuzArrayInit(&a, 1));
    ASSERT_TRUE(tuzArrayReserve(&a, 100));
    EXPECT_EQ(a.Capacity, 105u);
    tuzArrayUnit(&a);
}

TEST_F(ArrayTest, ZeroCountsFollowTheirOwnRules)
{
    xarray a;
    ASSERT_TRUE(tuzArrayInit(&a, sizeof(int)));
    fill(&a, 3);
    const void *poison = (const void *)1;  // never read when the count is 0
    EXPECT_EQ(tuzArrayAdd(&a, 0), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_EQ(tuzArrayInsertSpace(&a, 1, 0), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_TRUE(tuzArrayAppend(&a, poison, 0));
    EXPECT_TRUE(tuzArrayInsert(&a, 3, poison, 0));
    EXPECT_FALSE(tuzArrayInsert(&a, 4, poison, 0));
    EXPECT_EQ(takePreset(), Preset::Index);
    EXPECT_FALSE(tuzArrayRemove(&a, 0, 0));
    EXPECT_EQ(takePreset(), Preset::Index);
    EXPECT_FALSE(tuzArrayRemove(&a, 2, 2));
    EXPECT_EQ(takePreset(), Preset::Index);
    EXPECT_EQ(contents(a), (std::vector<int>{0, 1, 2}));
    tuzArrayUnit(&a);
}

TEST_F(ArrayTest, PushOfOwnItemSurvivesReallocation)
{
    xarray a;
    ASSERT_TRUE(tuzArrayInit(&a, sizeof(int)));
    fill(&a, 8);
    ASSERT_EQ(a.Count, a.Capacity);
    ASSERT_TRUE(tuzArrayPush(&a, tuzArrayGet(&a, 5)));
    EXPECT_EQ(contents(a).back(), 5);
    ASSERT_TRUE(tuzArrayAppend(&a, tuzArrayGet(&a, 4), 5));
    EXPECT_EQ(contents(a), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 5, 4, 5, 6, 7, 5}));
    tuzArrayUnit(&a);
}

// Every placement of an own-item source relative to the insertion point must
// behave as if the source had been copied aside first.
TEST_F(ArrayTest, InsertFromOwnItemsMatchesCopyFirst)
{
    for (int start = 0; start < 6; start++)
        for (int len = 1; start + len <= 6; len++)
            for (int at = 0; at <= 6; at++) {
                xarray a;
                ASSERT_TRUE(tuzArrayInit(&a, sizeof(int)));
                fill(&a, 6);
                std::vector<int> expect = contents(a);
                std::vector<int> src(expect.begin() + start, expect.begin() + start + len);
                expect.insert(expect.begin() + at, src.begin(), src.end());
                ASSERT_TRUE(tuzArrayInsert(&a, at, tuzArrayGet(&a, start), len));
                EXPECT_EQ(contents(a), expect) << "start " << start << " len " << len << " at " << at;
                tuzArrayUnit(&a);
            }
}

TEST_F(ArrayTest, RefusesSourcesThatOverlapStorageBadly)
{
    xarray a;
    ASSERT_TRUE(tuzArrayInit(&a, sizeof(int)));
    fill(&a, 4);
    ASSERT_GT(a.Capacity, a.Count);
    const std::vector<int> before = contents(a);
    // Misaligned inside the live items, running past them, in the spare capacity.
    EXPECT_FALSE(tuzArrayAppend(&a, a.Data + 2, 1));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzArrayAppend(&a, a.Data + 3 * sizeof(int), 2));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzArraySet(&a, 0, a.Data + 5 * sizeof(int)));
    EXPECT_EQ(takePreset(), Preset::Argument);
    // Pop never writes into the storage, live items included.
    EXPECT_FALSE(tuzArrayPop(&a, tuzArrayGet(&a, 0)));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzArrayPop(&a, a.Data + 6 * sizeof(int)));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_EQ(contents(a), before);
    int out = -1;
    EXPECT_TRUE(tuzArrayPop(&a, &out));
    EXPECT_EQ(out, 3);
    EXPECT_TRUE(tuzArraySet(&a, 0, tuzArrayGet(&a, 2)));
    EXPECT_EQ(contents(a), (std::vector<int>{2, 1, 2}));
    tuzArrayUnit(&a);
}

TEST_F(ArrayTest, FailuresLeaveTheArrayUnchanged)
{
    xarray a;
    ASSERT_TRUE(tuzArrayInit(&a, 16));
    fill(&a, 0);
    int item[4] = {1, 2, 3, 4};
    ASSERT_TRUE(tuzArrayPush(&a, item));
    const xarray before = a;
    EXPECT_FALSE(tuzArrayReserve(&a, SIZE_MAX / 2));
    EXPECT_EQ(takePreset(), Preset::SizeOverflow);
    EXPECT_EQ(tuzArrayAdd(&a, SIZE_MAX), nullptr);
    EXPECT_EQ(takePreset(), Preset::SizeOverflow);
    EXPECT_FALSE(tuzArrayResize(&a, SIZE_MAX / 8));
    EXPECT_EQ(takePreset(), Preset::SizeOverflow);
    EXPECT_EQ(tuzArrayGet(&a, 1), nullptr);
    EXPECT_EQ(takePreset(), Preset::Index);
    EXPECT_FALSE(tuzArraySwap(&a, 0, 1));
    EXPECT_EQ(takePreset(), Preset::Index);
    EXPECT_EQ(memcmp(&a, &before, sizeof a), 0);
    EXPECT_EQ(memcmp(a.Data, item, 16), 0);
    tuzArrayUnit(&a);
}

TEST_F(ArrayTest, TrimToEmptyFreesAndStaysUsable)
{
    xarray a;
    ASSERT_TRUE(tuzArrayInit(&a, sizeof(int)));
    fill(&a, 30);
    ASSERT_TRUE(tuzArrayResize(&a, 10));
    ASSERT_TRUE(tuzArrayTrim(&a));
    EXPECT_EQ(a.Capacity, 10u);
    tuzArrayClear(&a);
    ASSERT_TRUE(tuzArrayTrim(&a));
    EXPECT_EQ(a.Data, nullptr);
    EXPECT_EQ(a.Allocation, nullptr);
    EXPECT_EQ(a.Capacity, 0u);
    fill(&a, 3);
    EXPECT_EQ(contents(a), (std::vector<int>{0, 1, 2}));
    ASSERT_TRUE(tuzArrayResize(&a, 5));
    EXPECT_EQ(contents(a), (std::vector<int>{0, 1, 2, 0, 0}));
    tuzArrayUnit(&a);
}

TEST_F(ArrayTest, NullUnitAndBrokenRecordsAreRefused)
{
    int v = 0;
    EXPECT_FALSE(tuzArrayPush(nullptr, &v));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzArrayInit(nullptr, 4));
    EXPECT_EQ(takePreset(), Preset::Argument);
    xarray a;
    EXPECT_FALSE(tuzArrayInit(&a, 0));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_FALSE(tuzArrayInitAligned(&a, 8, 16));
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_EQ(tuzArrayCreateAligned(24, 16), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_EQ(tuzArrayCreateAligned(8, 0), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);
    EXPECT_EQ(tuzArrayCreate(0), nullptr);
    EXPECT_EQ(takePreset(), Preset::Argument);

    ASSERT_TRUE(tuzArrayInit(&a, sizeof(int)));
    fill(&a, 2);
    tuzArrayUnit(&a);
    EXPECT_FALSE(tuzArrayPush(&a, &v));
    EXPECT_EQ(takePreset(), Preset::State);
    EXPECT_EQ(tuzArrayFind(&a, &v), TUZ_NPOS);
    EXPECT_EQ(takePreset(), Preset::State);

    ASSERT_TRUE(tuzArrayInit(&a, sizeof(int)));
    fill(&a, 2);
    a.Count = a.Capacity + 1;
    EXPECT_EQ(tuzArrayGet(&a, 0), nullptr);
    EXPECT_EQ(takePreset(), Preset::State);
    a.Count = 2;
    a.Alignment = 24;
    EXPECT_FALSE(tuzArrayReverse(&a));
    EXPECT_EQ(takePreset(), Preset::State);
    a.Alignment = 16;
    tuzArrayUnit(&a);
}

// Push and pop have their own quick record check; every way of breaking the
// record must still get the full check's STATE answer and change nothing.
TEST_F(ArrayTest, OneItemPathsRefuseEveryBrokenRecord)
{
    struct Break {
        const char *what;
        void (*apply)(xarray *);
    };
    const Break breaks[] = {
        {"count above capacity", [](xarray *a) { a->Count = a->Capacity + 1; }},
        {"item size 0", [](xarray *a) { a->ItemSize = 0; }},
        {"alignment 0", [](xarray *a) { a->Alignment = 0; }},
        {"alignment not a power of two", [](xarray *a) { a->Alignment = 12; }},
        {"no data", [](xarray *a) { a->Data = nullptr; }},
        {"data apart from allocation", [](xarray *a) { a->Data += 16; }},
        {"misaligned data", [](xarray *a) {
             a->Data += 4;
             a->Allocation = a->Data;
         }},
        {"capacity times item size overflows", [](xarray *a) { a->Capacity = SIZE_MAX / 2; }},
        {"storage end wraps", [](xarray *a) { a->Capacity = (SIZE_MAX - (uintptr_t)a->Data) / a->ItemSize + 1; }},
    };
    for (const Break &br : breaks) {
        SCOPED_TRACE(br.what);
        xarray a;
        ASSERT_TRUE(tuzArrayInit(&a, sizeof(int64_t)));
        ASSERT_TRUE(tuzArrayReserve(&a, 8));
        int64_t v = 7;
        ASSERT_TRUE(tuzArrayPush(&a, &v));
        const xarray good = a;
        br.apply(&a);
        const xarray broken = a;
        EXPECT_FALSE(tuzArrayPush(&a, &v));
        EXPECT_EQ(takePreset(), Preset::State);
        EXPECT_EQ(memcmp(&a, &broken, sizeof a), 0);
        EXPECT_FALSE(tuzArrayPop(&a, &v));
        EXPECT_EQ(takePreset(), Preset::State);
        EXPECT_FALSE(tuzArrayPop(&a, nullptr));
        EXPECT_EQ(takePreset(), Preset::State);
        EXPECT_EQ(memcmp(&a, &broken, sizeof a), 0);
        a = good;
        tuzArrayUnit(&a);
    }
}

// The quick path must not take a source or destination inside the storage.
TEST_F(ArrayTest, OneItemPathsOnTheArraysOwnItems)
{
    xarray a;
    ASSERT_TRUE(tuzArrayInit(&a, sizeof(int64_t)));
    ASSERT_TRUE(tuzArrayReserve(&a, 8));
    int64_t v = 5;
    ASSERT_TRUE(tuzArrayPush(&a, &v));
    ASSERT_TRUE(tuzArrayPush(&a, tuzArrayGet(&a, 0)));  // a live item as the source
    EXPECT_EQ(*(int64_t *)tuzArrayGet(&a, 1), 5);
    // A destination inside the storage is refused and nothing moves.
    EXPECT_FALSE(tuzArrayPop(&a, a.Data + 6 * sizeof(int64_t)));
    EXPECT_NE(takePreset(), Preset::None);
    EXPECT_EQ(a.Count, 2u);
    // Items of sizes without a fixed-size copy still round-trip.
    xarray odd;
    ASSERT_TRUE(tuzArrayInit(&odd, 3));
    const uint8_t in[3] = {1, 2, 3};
    uint8_t out[3] = {};
    ASSERT_TRUE(tuzArrayPush(&odd, in));
    ASSERT_TRUE(tuzArrayPush(&odd, in));
    ASSERT_TRUE(tuzArrayPop(&odd, out));
    EXPECT_EQ(memcmp(in, out, 3), 0);
    EXPECT_EQ(odd.Count, 1u);
    tuzArrayUnit(&odd);
    tuzArrayUnit(&a);
}

TEST_F(ArrayTest, OverAlignedStorageStaysAligned)
{
    xarray *a = tuzArrayCreateAligned(64, 64);
    ASSERT_NE(a, nullptr);
    uint8_t item[64];
    for (int i = 0; i < 50; i++) {
        memset(item, i, sizeof item);
        ASSERT_TRUE(tuzArrayPush(a, item));
        ASSERT_EQ((uintptr_t)a->Data % 64, 0u);
    }
    ASSERT_TRUE(tuzArrayRemove(a, 10, 30));
    ASSERT_TRUE(tuzArrayTrim(a));
    EXPECT_EQ(a->Capacity, 20u);
    EXPECT_EQ((uintptr_t)a->Data % 64, 0u);
    EXPECT_TRUE(tuzArrayCheck(a));
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(((uint8_t *)tuzArrayGet(a, i))[63], i < 10 ? i : i + 30);
    tuzArrayDestroy(a);
}

TEST_F(ArrayTest, SwapReverseSortAndSearch)
{
    struct Big { uint8_t bytes[600]; };
    xarray *big = tuzArrayCreate(sizeof(Big));
    Big b;
    for (int i = 0; i < 3; i++) {
        for (size_t k = 0; k < sizeof b.bytes; k++)
            b.bytes[k] = (uint8_t)(i * 7 + k);
        ASSERT_TRUE(tuzArrayPush(big, &b));
    }
    ASSERT_TRUE(tuzArrayReverse(big));
    for (int i = 0; i < 3; i++)
        for (size_t k = 0; k < sizeof b.bytes; k++)
            ASSERT_EQ(((Big *)tuzArrayGet(big, i))->bytes[k], (uint8_t)((2 - i) * 7 + k));
    tuzArrayDestroy(big);

    xarray a;
    ASSERT_TRUE(tuzArrayInit(&a, sizeof(int)));
    for (int v : {5, 3, 9, 1, 7, 3})
        ASSERT_TRUE(tuzArrayPush(&a, &v));
    int key = 7;
    EXPECT_EQ(tuzArrayFind(&a, &key), 4u);
    EXPECT_EQ(tuzArrayFindBy(&a, &key, compareInts), 4u);
    ASSERT_TRUE(tuzArraySort(&a, compareInts));
    EXPECT_EQ(contents(a), (std::vector<int>{1, 3, 3, 5, 7, 9}));
    EXPECT_EQ(tuzArrayBSearch(&a, &key, compareInts), 4u);
    key = 4;
    EXPECT_EQ(tuzArrayBSearch(&a, &key, compareInts), TUZ_NPOS);
    EXPECT_EQ(tuzArrayFind(&a, &key), TUZ_NPOS);
    EXPECT_EQ(takePreset(), Preset::None);
    EXPECT_FALSE(tuzArraySort(&a, nullptr));
    EXPECT_EQ(takePreset(), Preset::Argument);
    ASSERT_TRUE(tuzArrayRemoveSwap(&a, 0));
    EXPECT_EQ(contents(a), (std::vector<int>{9, 3, 3, 5, 7}));
    tuzArrayUnit(&a);
}

TEST_F(ArrayTest, PointerArrayTellsNullFromOutOfRangeByError)
{
    xptrarray p;
    ASSERT_TRUE(tuzPtrArrayInit(&p));
    int x = 0, y = 0;
    ASSERT_TRUE(tuzPtrArrayPush(&p, &x));
    ASSERT_TRUE(tuzPtrArrayPush(&p, nullptr));
    ASSERT_TRUE(tuzPtrArrayInsert(&p, 0, &y));
    EXPECT_EQ(tuzPtrArrayGet(&p, 1), &x);
    EXPECT_EQ(tuzPtrArrayGet(&p, 2), nullptr);
    EXPECT_EQ(takePreset(), Preset::None);
    EXPECT_EQ(tuzPtrArrayGet(&p, 3), nullptr);
    EXPECT_EQ(takePreset(), Preset::Index);
    EXPECT_EQ(tuzPtrArrayFind(&p, &x), 1u);
    ASSERT_TRUE(tuzPtrArrayInsertMany(&p, 1, tuzPtrArrayConstData(&p), 3));
    EXPECT_EQ(p.Count, 6u);
    EXPECT_EQ(tuzPtrArrayData(&p)[2], &x);
    EXPECT_EQ(tuzPtrArrayData(&p)[4], &x);
    ASSERT_TRUE(tuzPtrArrayResize(&p, 8));
    EXPECT_EQ(tuzPtrArrayGet(&p, 7), nullptr);
    ptr out = &x;
    EXPECT_FALSE(tuzPtrArrayPop(&p, nullptr));
    EXPECT_EQ(takePreset(), Preset::Argument);
    ASSERT_TRUE(tuzPtrArrayPop(&p, &out));
    EXPECT_EQ(out, nullptr);
    tuzPtrArrayUnit(&p);

    xarray ints;
    ASSERT_TRUE(tuzArrayInit(&ints, sizeof(int)));
    EXPECT_FALSE(tuzPtrArrayPush(&ints, &x));
    EXPECT_EQ(takePreset(), Preset::State);
    tuzArrayUnit(&ints);
}

}  // namespace
