// The RTT estimator and the congestion controller with its pacer.
#include <dasko/dasko.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Drives the library with hand-built states and compares the results with exact numbers. Many
// tests write structure fields directly to reach a condition quickly. Such states must still
// satisfy the invariants that InitAndInvariants breaks one by one, or the calls answer
// DASKO_ARGUMENT. Steps within a test often build on the state left by earlier ones, so moving one
// changes the numbers after it. Refused calls are also checked for leaving their state or output
// untouched.
constexpr uint32_t kEliciting = DASKO_SENT_ACK_ELICITING;

// Builds an estimator that already has a sample, so the first-sample rule does not apply. The
// smoothed value comes first here, unlike in the initializer.
daskortt sampled(uint64_t smoothed, uint64_t variation, uint64_t latest, uint64_t minimum, uint32_t maxDelay)
{
    return daskortt{.LatestUs = latest, .MinimumUs = minimum, .SmoothedUs = smoothed, .VariationUs = variation,
                    .MaxAckDelayUs = maxDelay, .HasSample = true};
}

TEST(DaskoRtt, InitAndSamples)
{
    daskortt rtt;
    // The largest accepted peer delay is 25000 us, so this is one too many.
    EXPECT_EQ(tuzRudpRttInit(&rtt, 0, 25001), DASKO_ARGUMENT);
    ASSERT_EQ(tuzRudpRttInit(&rtt, 0, 25000), DASKO_OK);
    // An initial value of 0 selects the default of 333000 us, and the variation starts at half of
    // it.
    EXPECT_EQ(rtt.SmoothedUs, 333000u);
    EXPECT_EQ(rtt.VariationUs, 166500u);
    // A first sample of 0 counts as 1 us.
    ASSERT_EQ(tuzRudpRttSample(&rtt, 0, 0), DASKO_OK);
    EXPECT_EQ(rtt.LatestUs, 1u);
    EXPECT_EQ(rtt.MinimumUs, 1u);
    // The first sample replaces the default outright, and the variation becomes half of it: 1 / 2
    // floors to 0.
    EXPECT_EQ(rtt.SmoothedUs, 1u);
    EXPECT_EQ(rtt.VariationUs, 0u);

    // The peer's delay is subtracted only while the sample stays at or above the minimum.
    struct Case {
        uint64_t measured;
        uint32_t delay;
        // With a minimum of 10000, 12000 - 5000 would fall below it, so the sample stays whole.
        // The delay of 30000 is first capped at the 10000 maximum, giving 10000. The last case
        // lands exactly on the minimum and is still adjusted.
        uint64_t adjusted;
    } cases[] = {{12000, 5000, 12000}, {20000, 5000, 15000}, {20000, 30000, 10000}, {15000, 5000, 10000}};
    for (const Case &c : cases) {
        daskortt r = sampled(10000, 0, 10000, 10000, 10000);
        ASSERT_EQ(tuzRudpRttSample(&r, c.measured, c.delay), DASKO_OK);
        EXPECT_EQ(r.LatestUs, c.measured);
        // An eighth of the new sample enters the average: for 15000 this is (70000 + 15000) / 8 =
        // 10625.
        EXPECT_EQ(r.SmoothedUs, (7 * 10000 + c.adjusted) / 8) << c.measured << " " << c.delay;
        // The old variation is 0, so a quarter of the distance remains: (15000 - 10000) / 4 =
        // 1250.
        EXPECT_EQ(r.VariationUs, (c.adjusted - 10000) / 4);
    }
    // Exact floors with no intermediate overflow near the top of the range.
    daskortt big = sampled(UINT64_MAX - 7, UINT64_MAX - 3, 1, 1, 0);
    ASSERT_EQ(tuzRudpRttSample(&big, UINT64_MAX, 0), DASKO_OK);
    EXPECT_EQ(big.SmoothedUs, UINT64_MAX - 7); // (7 (2^64 - 8) + 2^64 - 1) / 8
    // The sample lies 7 above the smoothed value. Three times the old variation exceeds 64 bits,
    // so the expected value is computed in 128.
    EXPECT_EQ(big.VariationUs, (uint64_t)(((unsigned __int128)3 * (UINT64_MAX - 3) + 7) / 4));

    // Claims a sample but has a smoothed time of 0, which the estimator refuses.
    daskortt broken = sampled(0, 0, 0, 0, 0);
    EXPECT_EQ(tuzRudpRttSample(&broken, 5, 0), DASKO_ARGUMENT);
    uint64_t out = 7;
    broken = sampled(1, 0, 0, 0, 25001);
    EXPECT_EQ(tuzRudpRttPto(&broken, 0, &out), DASKO_ARGUMENT);
    EXPECT_EQ(out, 7u);
}

TEST(DaskoRtt, ProbeTimeoutAndLossDelay)
{
    daskortt r = sampled(100000, 0, 0, 0, 25000);
    uint64_t v = 0;
    ASSERT_EQ(tuzRudpRttPto(&r, 0, &v), DASKO_OK);
    // 100000 smoothed plus 25000 peer delay plus 1000, the floor used when four times the
    // variation is smaller.
    EXPECT_EQ(v, 126000u);
    ASSERT_EQ(tuzRudpRttPto(&r, 3, &v), DASKO_OK);
    // Each backoff step doubles the timeout, so three steps give a factor of 8.
    EXPECT_EQ(v, 8 * 126000u);
    // A backoff of 64 is as wide as the integer itself, so the result must saturate rather than
    // come from a plain shift.
    ASSERT_EQ(tuzRudpRttPto(&r, 64, &v), DASKO_OK);
    EXPECT_EQ(v, UINT64_MAX);
    // The shift count is legal here, but 126000 * 2^50 does not fit in 64 bits. The product has to
    // saturate as well.
    ASSERT_EQ(tuzRudpRttPto(&r, 50, &v), DASKO_OK);
    EXPECT_EQ(v, UINT64_MAX);
    r = sampled(UINT64_MAX, UINT64_MAX, 0, 0, 0);
    ASSERT_EQ(tuzRudpRttPto(&r, 0, &v), DASKO_OK);
    EXPECT_EQ(v, UINT64_MAX);

    struct Case {
        // The delay is 9/8 of the larger of smoothed and latest, rounded up, and at least 1000.
        // 80001 * 9 / 8 = 90001.125 becomes 90002, whichever of the two fields holds it, and the
        // value 9 is lifted to 1000.
        uint64_t smoothed, latest, delay;
    } cases[] = {{9, 0, 1000}, {80000, 0, 90000}, {80001, 0, 90002}, {10, 80001, 90002},
                 {UINT64_MAX, 0, UINT64_MAX}};
    for (const Case &c : cases) {
        daskortt l = sampled(c.smoothed, 0, c.latest, 0, 0);
        ASSERT_EQ(tuzRudpRttLossDelay(&l, &v), DASKO_OK);
        EXPECT_EQ(v, c.delay) << c.smoothed;
    }
}

// A maximum of 0 asks for the default window limit.
daskocongestion fresh(uint64_t maximum = 0)
{
    daskocongestion cc;
    EXPECT_EQ(tuzRudpCongestionInit(&cc, maximum), DASKO_OK);
    return cc;
}

// Defaults to an ack-eliciting packet of 1200 bytes sent at time 0, so a test names just what it
// varies.
daskosentevent event(uint64_t pn, uint32_t kind, uint32_t bytes = 1200, uint32_t flags = kEliciting)
{
    return daskosentevent{.PacketNumber = pn, .UserTag = 0, .SentAtUs = 0, .Bytes = bytes, .Flags = flags,
                          .Kind = kind, .Reserved = 0};
}

TEST(DaskoCongestion, InitAndInvariants)
{
    daskocongestion cc;
    // One below the initial window of 12000, which a maximum has to hold.
    EXPECT_EQ(tuzRudpCongestionInit(&cc, 11999), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpCongestionInit(&cc, DASKO_CC_MAXIMUM_LIMIT + 1), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpCongestionInit(nullptr, 0), DASKO_ARGUMENT);
    cc = fresh();
    EXPECT_EQ(cc.Window, 12000u);
    EXPECT_EQ(cc.MaximumWindow, 4194304u);
    EXPECT_EQ(cc.SlowStartThreshold, UINT64_MAX);

    // Each broken invariant is refused by every call, with nothing changed.
    void (*breakers[])(daskocongestion &) = {
        [](daskocongestion &c) { c.MaximumWindow = 11999; },
        [](daskocongestion &c) { c.Window = 2399; },
        [](daskocongestion &c) { c.Window = c.MaximumWindow + 1; },
        [](daskocongestion &c) { c.SlowStartThreshold = 2399; },
        [](daskocongestion &c) { c.RecoveryThrough = c.LargestSent + 1; },
        [](daskocongestion &c) { c.AvoidanceCredit = c.Window; },
        [](daskocongestion &c) { c.BytesInFlight = c.MaximumWindow + 38401; },
    };
    for (auto breaker : breakers) {
        daskocongestion c = fresh();
        // Makes packet 6 a valid next number and packet 1 a sent one, so the broken field is the
        // reason left for refusal.
        c.LargestSent = 5;
        breaker(c);
        daskocongestion before = c;
        uint64_t due = 9;
        EXPECT_EQ(tuzRudpCongestionCanSend(&c, 0, 1000, 1200, kEliciting, &due), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpCongestionOnSent(&c, 6, 0, 1000, 1200, kEliciting), DASKO_ARGUMENT);
        daskosentevent e = event(1, DASKO_SENT_ACKED);
        EXPECT_EQ(tuzRudpCongestionApply(&c, &e, 0, 0, false), DASKO_ARGUMENT);
        EXPECT_EQ(tuzRudpCongestionCollapse(&c, 0), DASKO_ARGUMENT);
        EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
        EXPECT_EQ(due, 9u);
    }
}

TEST(DaskoCongestion, BudgetAndPacing)
{
    daskocongestion cc = fresh();
    // 11000 + 1200 exceeds the window of 12000, so an ordinary full packet is held back while an
    // ACK-only packet or a probe is not.
    cc.BytesInFlight = 11000;
    uint64_t due = 0;
    // ACK-only packets pass a full window.
    EXPECT_EQ(tuzRudpCongestionCanSend(&cc, 50, 1000, 100, DASKO_SENT_ACK_ONLY, &due), DASKO_OK);
    EXPECT_EQ(due, 50u);
    due = 3;
    EXPECT_EQ(tuzRudpCongestionCanSend(&cc, 50, 1000, 1200, kEliciting, &due), DASKO_BACKPRESSURE);
    // Backpressure has no known end time, so the output keeps its old value.
    EXPECT_EQ(due, 3u);
    EXPECT_EQ(tuzRudpCongestionCanSend(&cc, 50, 1000, 1200, kEliciting | DASKO_SENT_PROBE, &due), DASKO_OK);

    // Pacing at srtt 12000 us over window 12000: one byte per microsecond, with a 2400-byte burst.
    cc = fresh();
    uint64_t now = 1000, pn = 1;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(tuzRudpCongestionCanSend(&cc, now, 12000, 1200, kEliciting, &due), DASKO_OK) << i;
        ASSERT_EQ(tuzRudpCongestionOnSent(&cc, pn++, now, 12000, 1200, kEliciting), DASKO_OK);
    }
    // Two packets of 1200 bytes at one byte per microsecond fill the schedule up to 2400 us ahead.
    EXPECT_EQ(cc.PacerNextUs, now + 2400);
    // The third packet may leave 1200 us before the schedule's end.
    EXPECT_EQ(tuzRudpCongestionCanSend(&cc, now, 12000, 1200, kEliciting, &due), DASKO_TIMEOUT);
    EXPECT_EQ(due, now + 1200);
    // Sending repeats the pacing check itself, so ignoring CanSend does not help. The refused
    // packet leaves LargestSent at 2.
    EXPECT_EQ(tuzRudpCongestionOnSent(&cc, pn, now, 12000, 1200, kEliciting), DASKO_TIMEOUT);
    EXPECT_EQ(cc.LargestSent, 2u);
    EXPECT_EQ(tuzRudpCongestionOnSent(&cc, pn, now + 1200, 12000, 1200, kEliciting), DASKO_OK);
    // Probes exceed the window but not the pacer.
    cc.BytesInFlight = 12000;
    // The third packet moved the schedule's end to now + 3600, so the next may leave at now +
    // 2400, later than this call.
    EXPECT_EQ(tuzRudpCongestionCanSend(&cc, now + 1200, 12000, 1200, kEliciting | DASKO_SENT_PROBE, &due),
              DASKO_TIMEOUT);
    // Arguments.
    EXPECT_EQ(tuzRudpCongestionCanSend(&cc, now, 12000, 1200, kEliciting, &due), DASKO_ARGUMENT); // time back
    EXPECT_EQ(tuzRudpCongestionCanSend(&cc, now + 5000, 0, 1200, kEliciting, &due), DASKO_ARGUMENT);
    // Packet 3 has been sent already, and numbers must increase. Gaps are allowed, as the jump to
    // 9 below shows.
    EXPECT_EQ(tuzRudpCongestionOnSent(&cc, 3, now + 5000, 1000, 100, DASKO_SENT_ACK_ONLY), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpCongestionOnSent(&cc, UINT64_MAX, now + 5000, 1000, 100, DASKO_SENT_ACK_ONLY),
              DASKO_ARGUMENT);
    ASSERT_EQ(tuzRudpCongestionOnSent(&cc, 9, now + 5000, 1000, 100, DASKO_SENT_ACK_ONLY), DASKO_OK);
    EXPECT_EQ(cc.LargestSent, 9u);
    // An ACK-only packet advances the packet number but adds nothing to the bytes in flight.
    EXPECT_EQ(cc.BytesInFlight, 12000u);
}

TEST(DaskoCongestion, GrowthAndReduction)
{
    // Slow start adds the acknowledged bytes; application-limited ACKs only leave flight.
    daskocongestion cc = fresh();
    cc.LargestSent = 10;
    cc.BytesInFlight = 6000;
    daskosentevent acked[] = {event(1, DASKO_SENT_ACKED), event(2, DASKO_SENT_ACKED)};
    ASSERT_EQ(tuzRudpCongestionApply(&cc, acked, 2, 0, true), DASKO_OK);
    EXPECT_EQ(cc.Window, 12000u);
    // Two packets of 1200 leave flight even though the window does not grow.
    EXPECT_EQ(cc.BytesInFlight, 3600u);
    // The same events are accepted again because the controller keeps totals, not a list of
    // packets. This time the window gains 2400.
    ASSERT_EQ(tuzRudpCongestionApply(&cc, acked, 2, 0, false), DASKO_OK);
    EXPECT_EQ(cc.Window, 14400u);

    // Two losses in a batch halve once, losses first even when listed after ACKs;
    // ACKs of packets sent before the recovery point do not grow the window.
    cc = fresh();
    cc.LargestSent = 20;
    cc.BytesInFlight = 6000;
    daskosentevent batch[] = {event(12, DASKO_SENT_ACKED), event(10, DASKO_SENT_LOST), event(11, DASKO_SENT_LOST)};
    ASSERT_EQ(tuzRudpCongestionApply(&cc, batch, 3, 0, false), DASKO_OK);
    // Halved once from 12000. The loss sets the recovery point to packet 20, so the second loss
    // and the ACK of 12 both fall inside the same recovery.
    EXPECT_EQ(cc.Window, 6000u);
    EXPECT_EQ(cc.SlowStartThreshold, 6000u);
    EXPECT_EQ(cc.RecoveryThrough, 20u);
    // All three packets leave flight, acknowledged or lost: 6000 - 3 * 1200.
    EXPECT_EQ(cc.BytesInFlight, 2400u);
    daskosentevent late = event(15, DASKO_SENT_LOST);
    ASSERT_EQ(tuzRudpCongestionApply(&cc, &late, 1, 0, false), DASKO_OK);
    EXPECT_EQ(cc.Window, 6000u);

    // Avoidance: one packet's worth per window of acknowledged bytes.
    cc.LargestSent = 40;
    cc.BytesInFlight = 6000;
    daskosentevent five[] = {event(21, 1), event(22, 1), event(23, 1), event(24, 1), event(25, 1)};
    ASSERT_EQ(tuzRudpCongestionApply(&cc, five, 5, 0, false), DASKO_OK);
    // The window equals the threshold, so growth is by avoidance. Five packets make 6000 bytes,
    // exactly one window, which buys 1200 and uses up the credit.
    EXPECT_EQ(cc.Window, 7200u);
    EXPECT_EQ(cc.AvoidanceCredit, 0u);

    // Small windows fall to the minimum; a lost MTU probe is not a signal.
    cc = fresh();
    cc.Window = 4000;
    cc.LargestSent = 3;
    cc.BytesInFlight = 1200;
    daskosentevent mtu = event(3, DASKO_SENT_LOST, 1200, 13);
    ASSERT_EQ(tuzRudpCongestionApply(&cc, &mtu, 1, 0, false), DASKO_OK);
    EXPECT_EQ(cc.Window, 4000u);
    // The lost MTU probe left flight, so the bytes are put back for the ordinary loss that
    // follows.
    cc.BytesInFlight = 1200;
    daskosentevent lost = event(3, DASKO_SENT_LOST);
    ASSERT_EQ(tuzRudpCongestionApply(&cc, &lost, 1, 0, false), DASKO_OK);
    // Half of 4000 is 2000, which is raised to the minimum of 2400.
    EXPECT_EQ(cc.Window, 2400u);
    EXPECT_EQ(cc.SlowStartThreshold, 2400u);

    // Growth stops at the maximum and clears the credit.
    cc = fresh(13000);
    cc.LargestSent = 2;
    cc.BytesInFlight = 2400;
    ASSERT_EQ(tuzRudpCongestionApply(&cc, acked, 2, 0, false), DASKO_OK);
    // Slow start would reach 14400, but the maximum cuts it to 13000.
    EXPECT_EQ(cc.Window, 13000u);
    EXPECT_EQ(cc.AvoidanceCredit, 0u);

    // Collapse.
    cc = fresh();
    cc.Window = 20000;
    EXPECT_EQ(tuzRudpCongestionCollapse(&cc, 0), DASKO_ARGUMENT); // nothing sent
    cc.LargestSent = 7;
    ASSERT_EQ(tuzRudpCongestionCollapse(&cc, 5), DASKO_OK);
    EXPECT_EQ(cc.Window, 2400u);
    // The threshold keeps half of the old 20000 while the window itself drops to the minimum.
    // Recovery covers everything sent so far.
    EXPECT_EQ(cc.SlowStartThreshold, 10000u);
    EXPECT_EQ(cc.RecoveryThrough, 7u);
}

TEST(DaskoCongestion, ApplyRefusesEventsThatCannotBeOurs)
{
    // Every case starts from a copy of this valid state: ten packets sent, one still in flight,
    // and the clock at 100. Each event then differs from an acceptable one in a single respect.
    daskocongestion base = fresh();
    base.LargestSent = 10;
    base.BytesInFlight = 1200;
    base.LastNowUs = 100;
    struct Case {
        daskosentevent e;
        uint64_t now;
    } cases[] = {
        {event(11, DASKO_SENT_ACKED), 100},                        // never sent
        {event(0, DASKO_SENT_ACKED), 100},
        {event(1, 5), 100},                                        // kind
        {event(1, DASKO_SENT_EXPIRED), 100},                       // expired in flight
        {event(1, DASKO_SENT_ACKED, 67), 100},                     // admission
        {event(1, DASKO_SENT_ACKED), 99},                          // time back
        {daskosentevent{1, 0, 200, 1200, kEliciting, 1, 0}, 100},  // sent after now
        {daskosentevent{1, 0, 0, 1200, kEliciting, 1, 1}, 100},    // reserved
    };
    for (const Case &c : cases) {
        daskocongestion cc = base;
        EXPECT_EQ(tuzRudpCongestionApply(&cc, &c.e, 1, c.now, false), DASKO_ARGUMENT) << c.e.PacketNumber;
        EXPECT_EQ(std::memcmp(&cc, &base, sizeof cc), 0);
    }
    daskocongestion cc = base;
    // Together they claim 2400 bytes while 1200 are in flight. The first event alone would be
    // valid, so the unchanged state shows that a batch is applied as a whole or not at all.
    daskosentevent two[] = {event(1, DASKO_SENT_ACKED), event(2, DASKO_SENT_CANCELLED)}; // more than in flight
    EXPECT_EQ(tuzRudpCongestionApply(&cc, two, 2, 100, false), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpCongestionApply(&cc, nullptr, 1, 100, false), DASKO_ARGUMENT);
    // The array holds two events, so the count has to be refused before any element past them is
    // read.
    EXPECT_EQ(tuzRudpCongestionApply(&cc, two, DASKO_SENT_EVENTS_MAX + 1, 100, false), DASKO_ARGUMENT);
    EXPECT_EQ(std::memcmp(&cc, &base, sizeof cc), 0);
}

} // namespace
