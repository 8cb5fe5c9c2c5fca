// The receive history and its ACK frame.
#include "dasko/dasko_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

using namespace dasko_test;

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Copies only the first Count slots, in stored order, so a comparison with a literal list checks
// the number of ranges and their order together.
Ranges rangesOf(const daskoackset &set)
{
    Ranges out;
    for (uint16_t i = 0; i < set.Count; i++)
        out.push_back({set.Ranges[i].First, set.Ranges[i].Last});
    return out;
}

TEST(DaskoAckSet, RecordsMergesAndRefusesDuplicates)
{
    daskoackset set;
    ASSERT_EQ(tuzRudpAckSetInit(&set), DASKO_OK);
    // Packet pn arrives at 100 * pn, so packet 3 arrives at 300, the time expected for the largest
    // one.
    for (uint64_t pn : {1, 2, 3})
        ASSERT_EQ(tuzRudpAckSetRecord(&set, pn, 100 * pn), DASKO_OK);
    EXPECT_EQ(rangesOf(set), (Ranges{{1, 3}}));
    EXPECT_EQ(set.LargestAtUs, 300u);
    ASSERT_EQ(tuzRudpAckSetRecord(&set, 5, 500), DASKO_OK);
    EXPECT_EQ(rangesOf(set), (Ranges{{5, 5}, {1, 3}}));
    // A hole filled late does not move the arrival time of the largest.
    ASSERT_EQ(tuzRudpAckSetRecord(&set, 4, 600), DASKO_OK);
    EXPECT_EQ(rangesOf(set), (Ranges{{1, 5}}));
    // Packet 4 joins [5,5] and [1,3] at time 600, but packet 5 is still the largest, so its 500
    // stays.
    EXPECT_EQ(set.LargestAtUs, 500u);
    EXPECT_EQ(set.Ranges[1].First, 0u); // unused slots are zero

    // Taken after the last accepted packet; the three refusals that follow must leave every byte
    // equal to this copy.
    daskoackset before = set;
    EXPECT_EQ(tuzRudpAckSetRecord(&set, 3, 700), DASKO_DUPLICATE);
    EXPECT_EQ(tuzRudpAckSetRecord(&set, 0, 700), DASKO_ARGUMENT);
    // Packet 9 would become the largest, yet 499 lies before the stored 500.
    EXPECT_EQ(tuzRudpAckSetRecord(&set, 9, 499), DASKO_ARGUMENT); // time ran backwards
    EXPECT_EQ(std::memcmp(&set, &before, sizeof set), 0);
    EXPECT_TRUE(tuzRudpAckSetContains(&set, 1));
    EXPECT_TRUE(tuzRudpAckSetContains(&set, 5));
    EXPECT_FALSE(tuzRudpAckSetContains(&set, 6));
    EXPECT_FALSE(tuzRudpAckSetContains(&set, 0));
    EXPECT_FALSE(tuzRudpAckSetContains(nullptr, 1));
    // One more than the 32 slots. Contains now denies packet 1, which it found above, and Record
    // refuses too.
    set.Count = 33;
    EXPECT_FALSE(tuzRudpAckSetContains(&set, 1));
    EXPECT_EQ(tuzRudpAckSetRecord(&set, 9, 800), DASKO_ARGUMENT);
}

TEST(DaskoAckSet, KeepsTheNewestThirtyTwoRanges)
{
    daskoackset set;
    tuzRudpAckSetInit(&set);
    // The step of 2 leaves a missing number between neighbours, so nothing merges and all 32 slots
    // fill.
    for (uint64_t i = 0; i < 32; i++) // isolated: 10, 12, ..., 72
        ASSERT_EQ(tuzRudpAckSetRecord(&set, 10 + 2 * i, i), DASKO_OK);
    ASSERT_EQ(set.Count, 32);
    daskoackset before = set;
    // Packet 5 is below the oldest range and does not touch 10, so it would need a 33rd slot.
    EXPECT_EQ(tuzRudpAckSetRecord(&set, 5, 40), DASKO_TOO_OLD);
    EXPECT_EQ(std::memcmp(&set, &before, sizeof set), 0);
    // Merging into the oldest range needs no slot.
    EXPECT_EQ(tuzRudpAckSetRecord(&set, 9, 40), DASKO_OK);
    EXPECT_EQ(set.Ranges[31].First, 9u);
    // A new largest packet needs a slot as well, but here the oldest range gives way instead of
    // the packet being refused.
    ASSERT_EQ(tuzRudpAckSetRecord(&set, 100, 50), DASKO_OK);
    EXPECT_EQ(set.Count, 32);
    EXPECT_EQ(set.Ranges[0].First, 100u);
    EXPECT_EQ(set.Ranges[31].First, 12u); // [9,10] dropped
    EXPECT_EQ(set.LargestAtUs, 50u);
    // A gap filled between two retained ranges joins them.
    ASSERT_EQ(tuzRudpAckSetRecord(&set, 71, 60), DASKO_OK);
    // Packet 71 turns [70,70] and [72,72] into one range, so 32 becomes 31; slot 0 still holds
    // packet 100.
    EXPECT_EQ(set.Count, 31);
    EXPECT_EQ(set.Ranges[1].First, 70u);
    EXPECT_EQ(set.Ranges[1].Last, 72u);
}

TEST(DaskoAckSet, EncodesRangesHighestFirstWithSaturatedDelay)
{
    daskoackset set;
    tuzRudpAckSetInit(&set);
    uint8_t out[600];
    // Starts nonzero to show that an empty history also resets the written size.
    size_t written = 3;
    EXPECT_EQ(tuzRudpAckSetEncode(&set, 0, out, sizeof out, &written), DASKO_DONE);
    EXPECT_EQ(written, 0u);
    for (uint64_t pn : {3, 5, 6, 7})
        tuzRudpAckSetRecord(&set, pn, 1000);
    // The delay is the encode time minus the arrival time of the largest packet: 1250 - 1000 =
    // 250.
    ASSERT_EQ(tuzRudpAckSetEncode(&set, 1250, out, sizeof out, &written), DASKO_OK);
    EXPECT_EQ(Bytes(out, out + written), frame(DASKO_FRAME_ACK, 0, ackBody(250, {{5, 7}, {3, 3}})));
    daskoack ack;
    ASSERT_EQ(tuzRudpAckDecode(out, written, &ack), DASKO_OK);
    EXPECT_EQ(ack.DelayUs, 250u);
    EXPECT_EQ(ack.Count, 2);
    EXPECT_EQ(ack.Ranges[0].First, 5u);
    EXPECT_EQ(ack.Ranges[1].Last, 3u);
    // The history stays, so a lost ACK can be repeated.
    ASSERT_EQ(tuzRudpAckSetEncode(&set, 1000 + (1ull << 32), out, sizeof out, &written), DASKO_OK);
    ASSERT_EQ(tuzRudpAckDecode(out, written, &ack), DASKO_OK);
    // The elapsed time is 2^32, one more than 32 bits can hold, so the delay stops at 2^32 - 1.
    EXPECT_EQ(ack.DelayUs, 4294967295u);
    EXPECT_EQ(tuzRudpAckSetEncode(&set, 999, out, sizeof out, &written), DASKO_ARGUMENT);
    // Two ranges need 4 header bytes, 8 fixed body bytes and 2 * 16 range bytes, 44 in all, so 40
    // is too small.
    EXPECT_EQ(tuzRudpAckSetEncode(&set, 1000, out, 40, &written), DASKO_LIMIT);
    EXPECT_EQ(written, 0u);
}

TEST(DaskoAckSet, DecodeWantsExactlyOneAckFrame)
{
    Bytes ack = frame(DASKO_FRAME_ACK, 0, ackBody(1, {{9, 9}}));
    daskoack out;
    std::memset(&out, 0xEE, sizeof out);
    // An ACK followed by another frame is refused, and so are [5,7] and [4,4], which touch and
    // belong in one range.
    const std::pair<Bytes, daskoresult> cases[] = {
        {{}, DASKO_MALFORMED},
        {ping(), DASKO_MALFORMED},
        {concat({ack, ping()}), DASKO_MALFORMED},
        {Bytes(ack.begin(), ack.end() - 1), DASKO_TRUNCATED},
        {frame(DASKO_FRAME_ACK, 0, ackBody(1, {{5, 7}, {4, 4}})), DASKO_MALFORMED},
    };
    for (const auto &[bytes, expected] : cases)
        EXPECT_EQ(tuzRudpAckDecode(bytes.data(), bytes.size(), &out), expected);
    // The 0xEE fill is still there after all five refusals.
    EXPECT_EQ(out.Count, 0xEEEE);
    EXPECT_EQ(tuzRudpAckDecode(ack.data(), ack.size(), nullptr), DASKO_ARGUMENT);
}

} // namespace
