// The sent-packet ledger: admission, acknowledgement rules, loss detection,
// local discards, and one final event per packet over random histories.
#include "dasko/sent/allocation_probe.h"

#include <dasko/dasko.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
constexpr uint32_t kEliciting = DASKO_SENT_ACK_ELICITING;

daskoack ackOf(const Ranges &ranges, uint32_t delay = 0)
{
    daskoack ack{};
    ack.DelayUs = delay;
    ack.Count = (uint16_t)ranges.size();
    for (size_t i = 0; i < ranges.size(); i++)
        ack.Ranges[i] = {ranges[i].first, ranges[i].second};
    return ack;
}

struct Ledger {
    daskosentwindow *w = nullptr;
    explicit Ledger(uint32_t capacity = 0, uint64_t retired = 0)
    {
        EXPECT_EQ(tuzRudpSentCreateAfter(capacity, retired, &w), DASKO_OK);
    }
    ~Ledger() { tuzRudpSentDestroy(w); }
    daskosentstate state() const
    {
        daskosentstate s{};
        EXPECT_EQ(tuzRudpSentState(w, &s), DASKO_OK);
        return s;
    }
    daskoresult record(uint64_t pn, uint64_t now, uint32_t flags = kEliciting, uint32_t bytes = 1200)
    {
        return tuzRudpSentRecord(w, pn, now, bytes, flags, pn * 10);
    }
    daskoresult ack(const Ranges &ranges, uint64_t now, std::vector<daskosentevent> *out = nullptr,
                    daskoackchange *change = nullptr)
    {
        daskoack a = ackOf(ranges);
        daskosentevent events[DASKO_SENT_EVENTS_MAX];
        uint32_t count = 0;
        daskoackchange c{};
        daskoresult rc = tuzRudpSentAcknowledge(w, &a, now, events, DASKO_SENT_EVENTS_MAX, &count, &c);
        if (out)
            out->assign(events, events + count);
        if (change)
            *change = c;
        return rc;
    }
    daskoresult loss(uint64_t now, std::vector<daskosentevent> *out, uint64_t delay = 5000, uint64_t ackAge = 5000)
    {
        daskosentevent events[DASKO_SENT_EVENTS_MAX];
        uint32_t count = 0;
        daskoresult rc = tuzRudpSentDetectLoss(w, delay, ackAge, now, events, DASKO_SENT_EVENTS_MAX, &count);
        out->assign(events, events + count);
        return rc;
    }
};

std::vector<std::pair<uint64_t, uint32_t>> kinds(const std::vector<daskosentevent> &events)
{
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (const auto &e : events)
        out.push_back({e.PacketNumber, e.Kind});
    return out;
}

TEST(DaskoSent, AdmissionRuleForBytesAndFlags)
{
    struct Case {
        uint32_t bytes, flags;
        daskoresult expect;
    } cases[] = {
        {68, kEliciting, DASKO_OK},
        {67, kEliciting, DASKO_ARGUMENT},
        {1201, kEliciting, DASKO_ARGUMENT},
        {100, DASKO_SENT_ACK_ONLY, DASKO_OK},
        {100, DASKO_SENT_ACK_ONLY | kEliciting, DASKO_ARGUMENT},
        {512, 13, DASKO_OK},
        {511, 13, DASKO_ARGUMENT},
        {600, DASKO_SENT_MTU | kEliciting, DASKO_ARGUMENT},
        {600, 15, DASKO_ARGUMENT}, // MTU with PROBE
        {600, DASKO_SENT_PROBE, DASKO_ARGUMENT},
        {600, DASKO_SENT_PROBE | kEliciting, DASKO_OK},
        {600, DASKO_SENT_PADDING, DASKO_OK},
        {600, 32, DASKO_ARGUMENT},
    };
    for (const Case &c : cases) {
        Ledger l;
        EXPECT_EQ(tuzRudpSentRecord(l.w, 1, 0, c.bytes, c.flags, 0), c.expect) << c.bytes << " " << c.flags;
        daskocongestion cc;
        ASSERT_EQ(tuzRudpCongestionInit(&cc, 0), DASKO_OK);
        uint64_t due = 0;
        EXPECT_EQ(tuzRudpCongestionCanSend(&cc, 0, 1000, c.bytes, c.flags, &due) == DASKO_ARGUMENT,
                  c.expect == DASKO_ARGUMENT);
    }
}

TEST(DaskoSent, CreationAndCapacities)
{
    size_t size = 0;
    EXPECT_EQ(tuzRudpSentAllocationSize(4097, &size), DASKO_ARGUMENT);
    ASSERT_EQ(tuzRudpSentAllocationSize(0, &size), DASKO_OK);
    size_t explicitSize = 0;
    ASSERT_EQ(tuzRudpSentAllocationSize(256, &explicitSize), DASKO_OK);
    EXPECT_EQ(size, explicitSize);
    daskosentwindow *w = nullptr;
    EXPECT_EQ(tuzRudpSentCreateAfter(0, UINT64_MAX, &w), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSentCreate(0, nullptr), DASKO_ARGUMENT);

    // Capacity 1: one normal record, then 32 probes; ACK-only leaves two slots.
    Ledger l(1);
    EXPECT_EQ(l.state().TotalCapacity, 33u);
    ASSERT_EQ(l.record(1, 0), DASKO_OK);
    EXPECT_FALSE(tuzRudpSentCanRecord(l.w, false));
    EXPECT_EQ(l.record(2, 0), DASKO_BACKPRESSURE);
    uint64_t pn = 2;
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(l.record(pn++, 0, DASKO_SENT_ACK_ONLY, 100), DASKO_OK) << i;
    EXPECT_EQ(l.record(pn, 0, DASKO_SENT_ACK_ONLY, 100), DASKO_BACKPRESSURE);
    EXPECT_EQ(l.record(pn++, 0, kEliciting | DASKO_SENT_PROBE), DASKO_OK);
    EXPECT_EQ(l.record(pn++, 0, kEliciting | DASKO_SENT_PROBE), DASKO_OK);
    EXPECT_FALSE(tuzRudpSentCanRecord(l.w, true));
    EXPECT_EQ(l.state().BytesInFlight, 3u * 1200);
}

TEST(DaskoSent, RetiredPrefixGrantsNothing)
{
    Ledger l(0, 1);
    EXPECT_EQ(l.record(1, 0), DASKO_ARGUMENT);
    std::vector<daskosentevent> events;
    daskoackchange change{};
    ASSERT_EQ(l.ack({{1, 1}}, 10, &events, &change), DASKO_OK);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(change.RttSampleValid, 0u);
    ASSERT_EQ(l.record(2, 20), DASKO_OK);
    EXPECT_EQ(l.record(2, 20), DASKO_ARGUMENT);
    EXPECT_EQ(l.record(3, 19), DASKO_ARGUMENT); // time never goes back
}

TEST(DaskoSent, AckRangeRules)
{
    struct Case {
        Ranges ranges;
        daskoresult expect;
    } cases[] = {
        {{{2, 5}}, DASKO_MALFORMED},          // 4 was never sent
        {{{5, 5}}, DASKO_OK},
        {{{2, 3}}, DASKO_OK},
        {{{5, 5}, {2, 3}}, DASKO_OK},
        {{{9, 9}}, DASKO_MALFORMED},          // future
        {{{0, 2}}, DASKO_MALFORMED},
        {{{3, 2}}, DASKO_MALFORMED},
        {{{5, 5}, {3, 4}}, DASKO_MALFORMED},  // adjacent
        {{{2, 2}, {5, 5}}, DASKO_MALFORMED},  // unordered
        {{}, DASKO_MALFORMED},
    };
    for (const Case &c : cases) {
        Ledger l;
        for (uint64_t pn : {2, 3, 5})
            ASSERT_EQ(l.record(pn, pn), DASKO_OK);
        daskosentstate before = l.state();
        std::vector<daskosentevent> events;
        EXPECT_EQ(l.ack(c.ranges, 100, &events), c.expect) << testing::PrintToString(c.ranges);
        if (c.expect != DASKO_OK) {
            daskosentstate after = l.state();
            EXPECT_EQ(after.PendingPackets, before.PendingPackets);
            EXPECT_EQ(after.LastNowUs, before.LastNowUs);
        }
    }
    // Ranges [7, 9] then [4, 5] are accepted; history below the oldest record is ignored.
    Ledger l;
    for (uint64_t pn = 1; pn <= 9; pn++)
        ASSERT_EQ(l.record(pn, pn), DASKO_OK);
    std::vector<daskosentevent> events;
    ASSERT_EQ(l.ack({{7, 9}, {4, 5}}, 50, &events), DASKO_OK);
    EXPECT_EQ(kinds(events), (std::vector<std::pair<uint64_t, uint32_t>>{
                                 {7, 1}, {8, 1}, {9, 1}, {4, 1}, {5, 1}}));
    ASSERT_EQ(l.ack({{1, 3}}, 60, &events), DASKO_OK);
    ASSERT_EQ(l.ack({{1, 2}}, 60, &events), DASKO_OK); // all popped: retired history
    EXPECT_TRUE(events.empty());
}

TEST(DaskoSent, CheckIsPureAndAcknowledgeNeedsRoom)
{
    Ledger l;
    ASSERT_EQ(l.record(1, 100, kEliciting, 1000), DASKO_OK);
    ASSERT_EQ(l.record(2, 200, DASKO_SENT_PADDING, 500), DASKO_OK);
    ASSERT_EQ(l.record(3, 300, DASKO_SENT_ACK_ONLY, 100), DASKO_OK);
    daskoack ack = ackOf({{1, 3}}, 77);
    uint32_t count = 9;
    daskoackchange change{};
    ASSERT_EQ(tuzRudpSentCheckAcknowledge(l.w, &ack, 1000, &count, &change), DASKO_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(change.NewlyAckedPackets, 3u);
    EXPECT_EQ(change.NewlyAckedEliciting, 1u);
    EXPECT_EQ(change.NewlyAckedBytes, 1500u);
    EXPECT_EQ(change.PeerAckDelayUs, 77u);
    EXPECT_EQ(change.LargestAcked, 3u);
    // The largest (3) is ACK-only but pending, so it gives the sample.
    EXPECT_EQ(change.RttSampleValid, 1u);
    EXPECT_EQ(change.RttSampleUs, 700u);
    EXPECT_EQ(l.state().PendingPackets, 3u);

    daskosentevent events[2];
    EXPECT_EQ(tuzRudpSentAcknowledge(l.w, &ack, 1000, events, 2, &count, &change), DASKO_BACKPRESSURE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(l.state().PendingPackets, 3u);
    EXPECT_EQ(tuzRudpSentAcknowledge(l.w, &ack, 1000, nullptr, 0, nullptr, &change), DASKO_ARGUMENT);
}

TEST(DaskoSent, LossByCountAndTimeAndAckOnlyExpiry)
{
    Ledger l;
    for (uint64_t pn = 6; pn <= 10; pn++)
        ASSERT_EQ(l.record(pn, 1000), DASKO_OK);
    ASSERT_EQ(l.record(11, 1000, DASKO_SENT_ACK_ONLY, 80), DASKO_OK);
    ASSERT_EQ(l.record(12, 1000), DASKO_OK);
    std::vector<daskosentevent> events;
    ASSERT_EQ(l.ack({{10, 10}}, 2000), DASKO_OK);
    ASSERT_EQ(l.loss(2000, &events), DASKO_OK);
    EXPECT_EQ(kinds(events), (std::vector<std::pair<uint64_t, uint32_t>>{{6, 2}, {7, 2}}));
    EXPECT_EQ(l.state().LastNowUs, 2000u);
    EXPECT_EQ(l.loss(5999, &events), DASKO_DONE); // 8 and 9 are 4999 us old
    EXPECT_EQ(l.state().LastNowUs, 2000u);
    ASSERT_EQ(l.loss(6000, &events), DASKO_OK);
    // 12 is above the largest acknowledged and never lost here; 11 expires.
    EXPECT_EQ(kinds(events), (std::vector<std::pair<uint64_t, uint32_t>>{{8, 2}, {9, 2}, {11, 3}}));
    EXPECT_EQ(l.state().BytesInFlight, 1200u);
    // A late ACK for lost packets yields nothing, and no RTT sample for its largest.
    daskoackchange change{};
    ASSERT_EQ(l.ack({{9, 10}, {6, 7}}, 7000, &events, &change), DASKO_OK);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(change.RttSampleValid, 0u);

    daskosentevent one[1];
    uint32_t count = 0;
    ASSERT_EQ(l.record(13, 7000), DASKO_OK);
    ASSERT_EQ(l.ack({{13, 13}}, 7000), DASKO_OK);
    EXPECT_EQ(tuzRudpSentDetectLoss(l.w, 999, 5000, 9000, one, 1, &count), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpSentDetectLoss(l.w, 5000, 5000, 6999, one, 1, &count), DASKO_ARGUMENT);
    // 12 is now old enough below the largest acknowledged, and there is no room for it.
    EXPECT_EQ(tuzRudpSentDetectLoss(l.w, 5000, 5000, 7000, nullptr, 0, &count), DASKO_BACKPRESSURE);
    ASSERT_EQ(tuzRudpSentDetectLoss(l.w, 5000, 5000, 7000, one, 1, &count), DASKO_OK);
    EXPECT_EQ(one[0].PacketNumber, 12u);
}

// An acknowledgement-only packet the peer skipped over is gone like any
// lost packet; waiting for its age kept every later record in the ring, and
// once the ACK reserve filled no acknowledgement could be sent.
TEST(DaskoSent, SkippedAckOnlyRecordsExpireLikeLostPackets)
{
    Ledger l(1); // 33 slots, 31 of them for ACK metadata
    for (uint64_t pn = 2; pn <= 32; pn++)
        ASSERT_EQ(l.record(pn, 1000, DASKO_SENT_ACK_ONLY, 80), DASKO_OK);
    EXPECT_FALSE(tuzRudpSentCanRecordAck(l.w));
    // 2 and 30 were lost; 31 and 32 are not yet acknowledged.
    ASSERT_EQ(l.ack({{3, 29}}, 1500), DASKO_OK);
    EXPECT_FALSE(tuzRudpSentCanRecordAck(l.w)); // 2 holds the ring
    std::vector<daskosentevent> events;
    // Three below the largest acknowledged: at once, long before its age.
    ASSERT_EQ(l.loss(1500, &events, 1000, 1000000), DASKO_OK);
    EXPECT_EQ(kinds(events), (std::vector<std::pair<uint64_t, uint32_t>>{{2, DASKO_SENT_EXPIRED}}));
    EXPECT_TRUE(tuzRudpSentCanRecordAck(l.w));
    EXPECT_EQ(l.state().StoredPackets, 3u);
    ASSERT_EQ(l.ack({{31, 31}}, 1600), DASKO_OK);
    // 30 is one below the largest acknowledged: only after the loss delay;
    // 32 lies above it and waits for its age.
    EXPECT_EQ(l.loss(1999, &events, 1000, 1000000), DASKO_DONE);
    ASSERT_EQ(l.loss(2000, &events, 1000, 1000000), DASKO_OK);
    EXPECT_EQ(kinds(events), (std::vector<std::pair<uint64_t, uint32_t>>{{30, DASKO_SENT_EXPIRED}}));
    EXPECT_EQ(l.loss(1000999, &events, 1000, 1000000), DASKO_DONE);
    ASSERT_EQ(l.loss(1001000, &events, 1000, 1000000), DASKO_OK);
    EXPECT_EQ(kinds(events), (std::vector<std::pair<uint64_t, uint32_t>>{{32, DASKO_SENT_EXPIRED}}));
    EXPECT_EQ(l.state().BytesInFlight, 0u);
    // A late acknowledgement of an expired record changes nothing.
    ASSERT_EQ(l.ack({{30, 32}}, 1001000, &events), DASKO_OK);
    EXPECT_TRUE(events.empty());
}

TEST(DaskoSent, DetectLossNeedsRoomForEveryEvent)
{
    Ledger l;
    for (uint64_t pn = 1; pn <= 6; pn++)
        ASSERT_EQ(l.record(pn, 0), DASKO_OK);
    ASSERT_EQ(l.ack({{6, 6}}, 0), DASKO_OK);
    daskosentevent events[2];
    uint32_t count = 7;
    EXPECT_EQ(tuzRudpSentDetectLoss(l.w, 5000, 5000, 0, events, 2, &count), DASKO_BACKPRESSURE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(l.state().PendingPackets, 5u);
}

TEST(DaskoSent, DiscardsAndAbort)
{
    Ledger l;
    ASSERT_EQ(l.record(2, 0), DASKO_OK);
    ASSERT_EQ(l.record(3, 0, DASKO_SENT_ACK_ONLY, 80), DASKO_OK);
    ASSERT_EQ(l.record(5, 0, 13, 600), DASKO_OK);
    daskosentevent e{};
    EXPECT_EQ(tuzRudpSentDiscardPacket(l.w, 4, 10, &e), DASKO_ARGUMENT); // unsent gap
    EXPECT_EQ(tuzRudpSentDiscardPacket(l.w, 6, 10, &e), DASKO_ARGUMENT); // beyond largest sent
    EXPECT_EQ(tuzRudpSentDiscardPacket(l.w, 1, 10, &e), DASKO_DONE);     // retired
    ASSERT_EQ(tuzRudpSentDiscardPacket(l.w, 5, 10, &e), DASKO_OK);
    EXPECT_EQ(e.Kind, (uint32_t)DASKO_SENT_LOST);
    EXPECT_EQ(e.UserTag, 50u);
    e = daskosentevent{};
    EXPECT_EQ(tuzRudpSentDiscardPacket(l.w, 5, 20, &e), DASKO_DONE);
    EXPECT_EQ(e.Kind, 0u);
    EXPECT_EQ(l.state().LastNowUs, 10u);

    daskosentevent events[4];
    uint32_t count = 0;
    EXPECT_EQ(tuzRudpSentDiscardPath(l.w, 30, events, 1, &count), DASKO_BACKPRESSURE);
    ASSERT_EQ(tuzRudpSentDiscardPath(l.w, 30, events, 4, &count), DASKO_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(events[0].Kind, (uint32_t)DASKO_SENT_LOST);
    EXPECT_EQ(events[1].Kind, (uint32_t)DASKO_SENT_EXPIRED);
    EXPECT_EQ(tuzRudpSentDiscardPath(l.w, 40, events, 4, &count), DASKO_DONE);
    EXPECT_EQ(l.state().LargestSent, 5u);

    ASSERT_EQ(l.record(6, 50), DASKO_OK);
    ASSERT_EQ(tuzRudpSentAbort(l.w, events, 4, &count), DASKO_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(events[0].Kind, (uint32_t)DASKO_SENT_CANCELLED);
    EXPECT_EQ(tuzRudpSentAbort(l.w, events, 4, &count), DASKO_DONE);
    EXPECT_EQ(l.record(7, 60), DASKO_CLOSED);
    EXPECT_EQ(l.ack({{6, 6}}, 60), DASKO_CLOSED);
    EXPECT_EQ(tuzRudpSentDiscardPath(l.w, 60, events, 4, &count), DASKO_CLOSED);
    EXPECT_FALSE(tuzRudpSentCanRecord(l.w, true));
}

// Random send/ack/loss/discard histories against a model of pending packets:
// one final event per packet, flight bytes equal to the pending sum, the
// controller's window within bounds, and no allocation after creation.
TEST(DaskoSent, RandomHistoriesKeepEveryInvariant)
{
    for (uint32_t seed = 1; seed <= 40; seed++) {
        std::mt19937_64 rng(seed);
        Ledger l(seed % 3 == 0 ? 8 : 64);
        daskocongestion cc;
        ASSERT_EQ(tuzRudpCongestionInit(&cc, 0), DASKO_OK);
        dasko_test::AllocationProbe probe;
        std::map<uint64_t, std::pair<uint32_t, uint32_t>> pending; // pn -> bytes, flags
        std::map<uint64_t, int> finals;
        std::vector<uint64_t> sent;
        uint64_t now = 1000, pn = 0;
        std::vector<daskosentevent> events;
        auto settle = [&](const std::vector<daskosentevent> &evs) {
            for (const auto &e : evs) {
                ASSERT_EQ(pending.count(e.PacketNumber), 1u) << "second event for " << e.PacketNumber;
                EXPECT_EQ(e.UserTag, e.PacketNumber * 10);
                pending.erase(e.PacketNumber);
                finals[e.PacketNumber]++;
            }
            ASSERT_EQ(tuzRudpCongestionApply(&cc, evs.data(), (uint32_t)evs.size(), now, rng() % 4 == 0), DASKO_OK);
        };
        for (int step = 0; step < 400; step++) {
            now += rng() % 3000;
            int op = (int)(rng() % 10);
            if (op < 5) {
                pn += 1 + (rng() % 5 == 0); // an occasional failed send leaves a gap
                static const uint32_t kFlags[] = {kEliciting, kEliciting, DASKO_SENT_ACK_ONLY, DASKO_SENT_PADDING,
                                                  kEliciting | DASKO_SENT_PROBE};
                uint32_t flags = kFlags[rng() % 5];
                uint32_t bytes = 68 + (uint32_t)(rng() % 1133);
                uint64_t due = 0;
                daskoresult can = tuzRudpCongestionCanSend(&cc, now, 20000, bytes, flags, &due);
                if (can == DASKO_TIMEOUT)
                    now = due;
                else if (can != DASKO_OK)
                    continue;
                daskoresult rc = tuzRudpSentRecord(l.w, pn, now, bytes, flags, pn * 10);
                if (rc == DASKO_BACKPRESSURE)
                    continue;
                ASSERT_EQ(rc, DASKO_OK);
                ASSERT_EQ(tuzRudpCongestionOnSent(&cc, pn, now, 20000, bytes, flags), DASKO_OK);
                pending[pn] = {bytes, flags};
                sent.push_back(pn);
            } else if (op < 8 && !sent.empty()) {
                // An honest ACK: descending runs of sent numbers without gaps.
                Ranges ranges;
                size_t i = sent.size() - 1 - rng() % std::min<size_t>(sent.size(), 4);
                while (ranges.size() < 32) {
                    uint64_t last = sent[i], first = last;
                    size_t len = 1 + rng() % 6;
                    while (len-- > 1 && i > 0 && sent[i - 1] == first - 1)
                        first = sent[--i];
                    ranges.push_back({first, last});
                    size_t skip = 1 + rng() % 4;
                    if (i < skip + 1)
                        break;
                    i -= skip + 1;
                    if (sent[i] + 1 >= ranges.back().first)
                        break;
                }
                ASSERT_EQ(l.ack(ranges, now, &events), DASKO_OK);
                settle(events);
            } else if (op == 8) {
                daskoresult rc = l.loss(now, &events, 1000 + rng() % 20000, 1000 + rng() % 20000);
                ASSERT_TRUE(rc == DASKO_OK || rc == DASKO_DONE);
                settle(events);
            } else if (!pending.empty()) {
                daskosentevent e{};
                if (tuzRudpSentDiscardPacket(l.w, pending.begin()->first, now, &e) == DASKO_OK)
                    settle({e});
            }
            uint64_t flight = 0;
            for (const auto &[n, bf] : pending)
                if (bf.second & (DASKO_SENT_ACK_ELICITING | DASKO_SENT_PADDING))
                    flight += bf.first;
            daskosentstate s = l.state();
            ASSERT_EQ(s.BytesInFlight, flight);
            ASSERT_EQ(s.PendingPackets, pending.size());
            ASSERT_EQ(cc.BytesInFlight, flight);
            ASSERT_GE(cc.Window, (uint64_t)DASKO_CC_MINIMUM_WINDOW);
            ASSERT_LE(cc.Window, cc.MaximumWindow);
            ASSERT_LT(cc.AvoidanceCredit, cc.Window);
        }
        std::vector<daskosentevent> rest(DASKO_SENT_EVENTS_MAX);
        uint32_t count = 0;
        ASSERT_EQ(tuzRudpSentAbort(l.w, rest.data(), (uint32_t)rest.size(), &count), DASKO_OK);
        rest.resize(count);
        settle(rest);
        EXPECT_TRUE(pending.empty());
        EXPECT_EQ(probe.peak(), 0u);
        if (seed == 1) { // the probe does see an allocation
            daskosentwindow *extra = nullptr;
            ASSERT_EQ(tuzRudpSentCreate(1, &extra), DASKO_OK);
            EXPECT_GT(probe.peak(), 0u);
            tuzRudpSentDestroy(extra);
        }
        for (const auto &[n, c] : finals)
            ASSERT_EQ(c, 1);
    }
}

} // namespace
