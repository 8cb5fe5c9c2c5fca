// Datagram channels: configuration, writes with deadlines and replacement,
// deficit round robin, trimming, input by mode with the high-water mark,
// reads, expiry, abort, refused input that changes nothing, erased payloads
// and no allocation after Create.
#include "datagram_internal.h"

#include <gtest/gtest.h>

#include <tuz/memory_stats.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Times in these tests are microseconds.
constexpr uint64_t kSecond = 1000000;

// Fields not named here keep their Init values: no replacement of pending writes and no receive
// lifetime. Nothing is checked, so a test can build a channel that Configure must refuse, such as
// mode 3.
daskodatagramchannel channel(uint32_t id, uint8_t mode = DASKO_DATAGRAM_INDEPENDENT, uint8_t priority = 1,
                             uint16_t weight = 1)
{
    daskodatagramchannel c;
    tuzRudpDatagramChannelInit(&c);
    c.Id = id;
    c.Mode = mode;
    c.Priority = priority;
    c.Weight = weight;
    return c;
}

// Owns one pool for the length of a test. It must not be copied, since both copies would destroy
// the same p.
struct Pool {
    daskodatagrams *p = nullptr;
    explicit Pool(daskodatagramconfig config = defaults())
    {
        EXPECT_EQ(tuzRudpDatagramCreate(&config, &p), DASKO_OK);
    }
    ~Pool() { tuzRudpDatagramDestroy(p); }
    static daskodatagramconfig defaults()
    {
        daskodatagramconfig c;
        tuzRudpDatagramConfigInit(&c);
        return c;
    }
    void add(const daskodatagramchannel &c) { EXPECT_EQ(tuzRudpDatagramConfigure(p, &c), DASKO_OK); }
    daskoresult write(uint32_t id, const Bytes &data, uint64_t now = 0, uint64_t deadline = 0,
                      uint64_t *sequence = nullptr)
    {
        // The write call refuses a null sequence pointer, so callers that don't want the number
        // still need somewhere to put it.
        uint64_t ignored = 0;
        return tuzRudpDatagramWrite(p, id, data.data(), data.size(), now, deadline, sequence ? sequence : &ignored);
    }
    daskoresult input(uint32_t id, uint64_t sequence, const Bytes &data, uint64_t now = 0)
    {
        // Sequence 0 stands for an unsequenced datagram. The two contradictory forms, sequenced
        // with 0 and unsequenced with a number, can't be built here; the malformed input test
        // calls the API directly for them.
        return tuzRudpDatagramInput(p, id, sequence != 0, sequence, data.data(), data.size(), now);
    }
    daskodatagramstate state() const
    {
        daskodatagramstate s;
        EXPECT_EQ(tuzRudpDatagramState(p, &s), DASKO_OK);
        return s;
    }
    daskodatagramchannelstate channelState(uint32_t id) const
    {
        daskodatagramchannelstate s = {};
        EXPECT_EQ(tuzRudpDatagramChannelState(p, id, &s), DASKO_OK);
        return s;
    }
    // Reads every queued datagram: (channel, sequence, payload).
    std::vector<std::tuple<uint32_t, uint64_t, Bytes>> drain(uint64_t now = 0)
    {
        std::vector<std::tuple<uint32_t, uint64_t, Bytes>> out;
        // Larger than the greatest payload of 1112 bytes. With a smaller buffer a read could
        // answer DASKO_TRUNCATED, which would end the loop with datagrams still queued.
        Bytes buffer(2000);
        daskodatagraminfo info;
        while (tuzRudpDatagramRead(p, buffer.data(), buffer.size(), now, &info) == DASKO_OK)
            out.emplace_back(info.Channel, info.Sequence, Bytes(buffer.begin(), buffer.begin() + info.Size));
        return out;
    }
    // Sends the next datagram with the given wire size; returns its channel.
    uint32_t send(uint32_t wire)
    {
        daskodatagramview v;
        EXPECT_EQ(tuzRudpDatagramPeekSend(p, &v), DASKO_OK);
        EXPECT_EQ(tuzRudpDatagramSent(p, v.Info.Ticket, wire), DASKO_OK);
        return v.Info.Channel;
    }
};

// Compares the whole structure bytewise, so a counter added later is covered without a change
// here.
bool sameState(const daskodatagramstate &a, const daskodatagramstate &b) { return !memcmp(&a, &b, sizeof a); }

TEST(DaskoDatagram, DefaultsAndConfigurationBounds)
{
    daskodatagramconfig c;
    tuzRudpDatagramConfigInit(&c);
    EXPECT_EQ(c.Channels, 16u);
    EXPECT_EQ(c.SendCapacity, 32u);
    EXPECT_EQ(c.ReceiveCapacity, 32u);
    EXPECT_EQ(c.PayloadCapacity, 1112u);
    daskodatagramchannel ch;
    // Filling the structure with 0xFF first shows that Init writes the zero fields itself instead
    // of relying on cleared memory.
    memset(&ch, 0xFF, sizeof ch);
    tuzRudpDatagramChannelInit(&ch);
    EXPECT_EQ(ch.Id, 0u);
    EXPECT_EQ(ch.Mode, DASKO_DATAGRAM_INDEPENDENT);
    EXPECT_EQ(ch.Priority, 1);
    EXPECT_EQ(ch.Weight, 1);
    EXPECT_FALSE(ch.ReplacePending);
    EXPECT_EQ(ch.ReceiveLifetimeUs, 0u);
    // Both Init functions must simply return on null.
    tuzRudpDatagramConfigInit(nullptr);
    tuzRudpDatagramChannelInit(nullptr);

    // Values are in the order Channels, SendCapacity, ReceiveCapacity, PayloadCapacity. The
    // accepted cases sit at both ends of the ranges, 1 to 64, 1 to 256 twice and 1 to 1112; each
    // refused case steps outside one of them.
    struct Case {
        daskodatagramconfig config;
        daskoresult expected;
    } cases[] = {
        {{1, 1, 1, 1}, DASKO_OK},         {{64, 256, 256, 1112}, DASKO_OK}, {{0, 1, 1, 1}, DASKO_ARGUMENT},
        {{65, 1, 1, 1}, DASKO_ARGUMENT},  {{1, 0, 1, 1}, DASKO_ARGUMENT},   {{1, 257, 1, 1}, DASKO_ARGUMENT},
        {{1, 1, 0, 1}, DASKO_ARGUMENT},   {{1, 1, 257, 1}, DASKO_ARGUMENT}, {{1, 1, 1, 0}, DASKO_ARGUMENT},
        {{1, 1, 1, 1113}, DASKO_ARGUMENT},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.config.Channels) + "/" + std::to_string(k.config.SendCapacity) + "/" +
                     std::to_string(k.config.ReceiveCapacity) + "/" + std::to_string(k.config.PayloadCapacity));
        size_t size = 0;
        // AllocationSize and Create get the same configuration and must give the same answer, so a
        // caller can rely on the size call to predict Create.
        EXPECT_EQ(tuzRudpDatagramAllocationSize(&k.config, &size), k.expected);
        daskodatagrams *p = nullptr;
        EXPECT_EQ(tuzRudpDatagramCreate(&k.config, &p), k.expected);
        if (k.expected == DASKO_OK) {
            // Send and receive records each need a full payload slot. The largest case has 256 +
            // 256 = 512 records, so at least 512 x 1112 = 569344 bytes.
            size_t records = (size_t)k.config.SendCapacity + k.config.ReceiveCapacity;
            EXPECT_GE(size, records * k.config.PayloadCapacity);
            EXPECT_EQ(size, p->blockSize);
        }
        // Reached for refused configurations too, where p has no pool to free; Destroy has to
        // accept null.
        tuzRudpDatagramDestroy(p);
    }
    size_t size;
    EXPECT_EQ(tuzRudpDatagramAllocationSize(nullptr, &size), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDatagramAllocationSize(&c, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDatagramCreate(&c, nullptr), DASKO_ARGUMENT);
    tuzRudpDatagramDestroy(nullptr);
}

TEST(DaskoDatagram, ChannelsAreConfiguredOnceAndForGood)
{
    Pool pool;
    daskodatagramchannel a = channel(1);
    ASSERT_EQ(tuzRudpDatagramConfigure(pool.p, &a), DASKO_OK);
    // Repeating the same settings answers DASKO_DUPLICATE, while a known id with different
    // settings answers DASKO_ARGUMENT. A caller can therefore tell a harmless repeat from an
    // attempt to change a channel.
    EXPECT_EQ(tuzRudpDatagramConfigure(pool.p, &a), DASKO_DUPLICATE);
    daskodatagramchannel changed = a;
    changed.Weight = 2;
    EXPECT_EQ(tuzRudpDatagramConfigure(pool.p, &changed), DASKO_ARGUMENT);
    changed = a;
    changed.ReplacePending = true;
    EXPECT_EQ(tuzRudpDatagramConfigure(pool.p, &changed), DASKO_ARGUMENT);

    // Apart from the id 0 case, these use id 9, which is not configured yet. The refusal then
    // comes from the bad field and not from a conflict with an existing channel.
    struct Bad {
        const char *what;
        daskodatagramchannel c;
    } bad[] = {
        {"id 0", channel(0)},
        {"mode 3", channel(9, 3)},
        {"priority 4", channel(9, 0, 4)},
        {"weight 0", channel(9, 0, 1, 0)},
        {"weight 17", channel(9, 0, 1, 17)},
        {"lifetime", [] {
             daskodatagramchannel c = channel(9);
             c.ReceiveLifetimeUs = DASKO_DATAGRAM_LIFETIME_MAX_US + 1;
             return c;
         }()},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(tuzRudpDatagramConfigure(pool.p, &b.c), DASKO_ARGUMENT);
    }
    // The refused attempts took no channel slot. The count must still be 1 for the fifteen ids
    // added next to fill the default limit of 16 exactly.
    EXPECT_EQ(pool.state().Channels, 1u);
    for (uint32_t id = 2; id <= 16; id++)
        pool.add(channel(id));
    daskodatagramchannel seventeenth = channel(17);
    EXPECT_EQ(tuzRudpDatagramConfigure(pool.p, &seventeenth), DASKO_LIMIT);
    EXPECT_EQ(tuzRudpDatagramConfigure(pool.p, &a), DASKO_DUPLICATE);  // still known when full
    EXPECT_EQ(tuzRudpDatagramConfigure(nullptr, &a), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDatagramConfigure(pool.p, nullptr), DASKO_ARGUMENT);
    daskodatagramchannelstate cs;
    EXPECT_EQ(tuzRudpDatagramChannelState(pool.p, 17, &cs), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDatagramChannelState(pool.p, 16, nullptr), DASKO_ARGUMENT);
    // Abort has to come last: from here on even the known channel, a duplicate a moment ago,
    // answers DASKO_CLOSED.
    ASSERT_EQ(tuzRudpDatagramAbort(pool.p), DASKO_OK);
    EXPECT_EQ(tuzRudpDatagramConfigure(pool.p, &a), DASKO_CLOSED);
}

TEST(DaskoDatagram, RefusedWritesChangeNothing)
{
    daskodatagramconfig config = Pool::defaults();
    config.SendCapacity = 2;
    config.PayloadCapacity = 100;
    Pool pool(config);
    pool.add(channel(1, DASKO_DATAGRAM_ORDERED));
    // Moves the pool's clock to 1000, so that the case with now = 999 really goes back in time.
    ASSERT_EQ(tuzRudpDatagramMaintain(pool.p, 1000), DASKO_OK);
    // One byte over the configured PayloadCapacity of 100, though well below the library's
    // maximum.
    Bytes small(10, 1), big(101, 2);
    struct Case {
        const char *what;
        uint32_t id;
        const Bytes *data;
        uint64_t now, deadline;
        daskoresult expected;
    } cases[] = {
        {"unknown channel", 2, &small, 1000, 0, DASKO_ARGUMENT},
        {"oversized", 1, &big, 1000, 0, DASKO_LIMIT},
        {"deadline now", 1, &small, 1000, 1000, DASKO_TIMEOUT},
        {"deadline past", 1, &small, 2000, 1500, DASKO_TIMEOUT},
        {"deadline too far", 1, &small, 1000, 1000 + DASKO_DATAGRAM_LIFETIME_MAX_US + 1, DASKO_ARGUMENT},
        {"time going back", 1, &small, 999, 0, DASKO_ARGUMENT},
        {"time at the end", 1, &small, UINT64_MAX, 0, DASKO_ARGUMENT},
    };
    daskodatagramstate before = pool.state();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A marker value: if a refused write stored anything in the output, 42 would be gone.
        uint64_t sequence = 42;
        EXPECT_EQ(pool.write(c.id, *c.data, c.now, c.deadline, &sequence), c.expected);
        EXPECT_EQ(sequence, 42u);
        EXPECT_TRUE(sameState(before, pool.state()));
    }
    uint64_t sequence = 0;
    EXPECT_EQ(tuzRudpDatagramWrite(pool.p, 1, small.data(), 10, 1000, 0, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDatagramWrite(pool.p, 1, nullptr, 10, 1000, 0, &sequence), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDatagramWrite(nullptr, 1, small.data(), 10, 1000, 0, &sequence), DASKO_ARGUMENT);
    // The deadline may be exactly ten minutes ahead.
    EXPECT_EQ(pool.write(1, small, 1000, 1000 + DASKO_DATAGRAM_LIFETIME_MAX_US, &sequence), DASKO_OK);
    // The first accepted write gets 1, so the refusals above spent no sequence. It was made at
    // time 1000, which also shows that the refused write at 2000 did not move the clock forward.
    EXPECT_EQ(sequence, 1u);
    EXPECT_EQ(pool.write(1, {}, 1000, 0, &sequence), DASKO_OK);  // empty datagrams are valid
    EXPECT_EQ(sequence, 2u);
    // A full queue spends neither a sequence nor a ticket.
    EXPECT_EQ(pool.write(1, small, 1000, 0, &sequence), DASKO_BACKPRESSURE);
    EXPECT_EQ(sequence, 2u);
    daskodatagramview v;
    ASSERT_EQ(tuzRudpDatagramPeekSend(pool.p, &v), DASKO_OK);
    // Remembered for the check at the end: the three accepted writes should hold this ticket and
    // the next two.
    uint64_t ticket = v.Info.Ticket;
    // Sending frees one of the two slots, which lets the next write in. 88 is the overhead on top
    // of the payload and the smallest surplus Sent accepts.
    pool.send(10 + 88);
    ASSERT_EQ(pool.write(1, small, 1000, 0, &sequence), DASKO_OK);
    EXPECT_EQ(sequence, 3u);
    // The empty datagram still costs its overhead on the wire.
    pool.send(88);
    ASSERT_EQ(tuzRudpDatagramPeekSend(pool.p, &v), DASKO_OK);
    // The third accepted write is two tickets after the first. Had the write refused with
    // DASKO_BACKPRESSURE taken a ticket, this would be ticket + 3.
    EXPECT_EQ(v.Info.Ticket, ticket + 2);
}

TEST(DaskoDatagram, CountersNeverWrapIntoAnOldIdentity)
{
    Pool pool;
    pool.add(channel(1, DASKO_DATAGRAM_ORDERED));
    pool.add(channel(2));
    // Reaches into the pool because counting this far is not practical. Index 0 is channel 1, the
    // first one added; with its sequence used up, the write is refused instead of starting again
    // from a small number.
    pool.p->channels[0].sendSequence = UINT64_MAX;
    EXPECT_EQ(pool.write(1, {1}), DASKO_LIMIT);
    // Channel 2 is independent and so isn't held back by a sequence. UINT64_MAX itself may still
    // be handed out once, after which writes are refused.
    pool.p->nextSendTicket = UINT64_MAX;
    EXPECT_EQ(pool.write(2, {1}), DASKO_OK);  // the last ticket
    EXPECT_EQ(pool.write(2, {1}), DASKO_LIMIT);
    daskodatagramview v;
    ASSERT_EQ(tuzRudpDatagramPeekSend(pool.p, &v), DASKO_OK);
    EXPECT_EQ(v.Info.Ticket, UINT64_MAX);
    // A next ticket of 0 marks the receive counter as used up. Input still returns DASKO_OK,
    // because a drop is reported through the counters, and the datagram is counted under
    // DroppedCapacity.
    pool.p->nextReceiveTicket = 0;
    EXPECT_EQ(pool.input(2, 0, {1}), DASKO_OK);
    EXPECT_EQ(pool.state().DroppedCapacity, 1u);
    EXPECT_EQ(pool.state().ReceiveQueued, 0u);
}

TEST(DaskoDatagram, DeadlinesAndLifetimesExpire)
{
    Pool pool;
    daskodatagramchannel c = channel(1);
    // Applies to received datagrams only; each write below brings its own deadline, where 0 means
    // none.
    c.ReceiveLifetimeUs = 5 * kSecond;
    pool.add(c);
    ASSERT_EQ(pool.write(1, {1}, 0, kSecond), DASKO_OK);
    ASSERT_EQ(pool.write(1, {2}, 0, 3 * kSecond), DASKO_OK);
    ASSERT_EQ(pool.write(1, {3}, 0, 0), DASKO_OK);
    ASSERT_EQ(pool.input(1, 0, {9}, 100), DASKO_OK);
    daskodatagramstate s = pool.state();
    // The earliest deadline over both queues: 1 s and 3 s from the writes, 5 s + 100 us from the
    // input.
    EXPECT_EQ(s.NextDeadlineUs, kSecond);
    // A deadline is the first instant at which the datagram is gone. One microsecond earlier all
    // three writes are still queued; at exactly one second the first expires.
    ASSERT_EQ(tuzRudpDatagramMaintain(pool.p, kSecond - 1), DASKO_OK);
    EXPECT_EQ(pool.state().SendQueued, 3u);
    ASSERT_EQ(tuzRudpDatagramMaintain(pool.p, kSecond), DASKO_OK);
    s = pool.state();
    EXPECT_EQ(s.SendQueued, 2u);
    EXPECT_EQ(s.SendExpired, 1u);
    EXPECT_EQ(s.NextDeadlineUs, 3 * kSecond);
    EXPECT_EQ(tuzRudpDatagramMaintain(pool.p, kSecond), DASKO_OK);  // same instant: nothing
    EXPECT_EQ(tuzRudpDatagramMaintain(pool.p, kSecond - 1), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDatagramMaintain(pool.p, UINT64_MAX), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDatagramMaintain(nullptr, 5), DASKO_ARGUMENT);
    // The received datagram lives five seconds from its arrival; Read maintains first.
    daskodatagraminfo info;
    ASSERT_EQ(tuzRudpDatagramPeek(pool.p, &info), DASKO_OK);
    // The lifetime is counted from the arrival time of 100, not from the clock at the time of
    // Peek.
    EXPECT_EQ(info.DeadlineUs, 100 + 5 * kSecond);
    EXPECT_EQ(info.AtUs, 100u);
    uint8_t byte;
    // Reading at the exact deadline finds the queue empty, hence DASKO_BACKPRESSURE. The same
    // maintenance pass covers the send queue, so the write due at 3 s expires as well.
    EXPECT_EQ(tuzRudpDatagramRead(pool.p, &byte, 1, 100 + 5 * kSecond, &info), DASKO_BACKPRESSURE);
    s = pool.state();
    EXPECT_EQ(s.ReceiveExpired, 1u);
    EXPECT_EQ(s.SendExpired, 2u);
    // The write without a deadline is the one record left, and UINT64_MAX reports that nothing is
    // due.
    EXPECT_EQ(s.NextDeadlineUs, UINT64_MAX);
    EXPECT_EQ(s.SendQueued, 1u);
    // A lifetime from the end of time saturates.
    ASSERT_EQ(pool.input(1, 0, {7}, UINT64_MAX - 1), DASKO_OK);
    ASSERT_EQ(tuzRudpDatagramPeek(pool.p, &info), DASKO_OK);
    // UINT64_MAX - 1 is the latest time the pool accepts. A plain sum with the lifetime of 5000000
    // would wrap to 4999998, a deadline long past, and the datagram would expire at once.
    EXPECT_EQ(info.DeadlineUs, UINT64_MAX);
}

TEST(DaskoDatagram, ReplacePendingKeepsOneUnsentRecord)
{
    Pool pool;
    daskodatagramchannel c = channel(1, DASKO_DATAGRAM_LATEST);
    // Replacement of unsent writes has to be asked for; Init leaves it off.
    c.ReplacePending = true;
    pool.add(c);
    uint64_t sequence = 0;
    ASSERT_EQ(pool.write(1, {1, 1, 1}, 0, 0, &sequence), DASKO_OK);
    ASSERT_EQ(pool.write(1, {2, 2}, 0, 0, &sequence), DASKO_OK);
    // The replacing write takes a fresh sequence, so 1 is given up and the peer will see a gap,
    // not two payloads under one number.
    EXPECT_EQ(sequence, 2u);
    daskodatagramstate s = pool.state();
    EXPECT_EQ(s.SendQueued, 1u);
    // Only the new payload counts: 2 bytes, not 3 + 2.
    EXPECT_EQ(s.SendBytes, 2u);
    EXPECT_EQ(s.SendReplaced, 1u);
    daskodatagramview v;
    ASSERT_EQ(tuzRudpDatagramPeekSend(pool.p, &v), DASKO_OK);
    // The view points into the record's slot and does not own the bytes, which is also what lets
    // the check below look past Info.Size at the old third byte.
    EXPECT_EQ(Bytes(v.Data, v.Data + v.Info.Size), (Bytes{2, 2}));
    EXPECT_EQ(v.Info.Sequence, 2u);
    EXPECT_TRUE(v.Info.Sequenced);
    // The replaced payload's tail is erased, not left behind.
    EXPECT_EQ(v.Data[2], 0);
    // Once sent it is in flight, never replaced: the next write queues anew.
    pool.send(100);
    ASSERT_EQ(pool.write(1, {3}, 0, 0, &sequence), DASKO_OK);
    EXPECT_EQ(sequence, 3u);
    // Still 1, from the first replacement: the third write found no unsent record to replace.
    EXPECT_EQ(pool.state().SendReplaced, 1u);
}

TEST(DaskoDatagram, WeightedServiceFollowsTheCredit)
{
    daskodatagramconfig config = Pool::defaults();
    // Forty datagrams are queued at once, more than the default capacity of 32.
    config.SendCapacity = 64;
    Pool pool(config);
    // With weight 1 a turn is worth 4800 - 1200 x priority wire bytes: 4800 for this channel at
    // priority 0 and 1200 for the next one at priority 3.
    pool.add(channel(1, DASKO_DATAGRAM_INDEPENDENT, 0, 1));
    pool.add(channel(2, DASKO_DATAGRAM_INDEPENDENT, 3, 1));
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(pool.write(1, Bytes(1000, 1)), DASKO_OK);
        ASSERT_EQ(pool.write(2, Bytes(1000, 2)), DASKO_OK);
    }
    // One turn of the first sends five (credit 4800, 3700, 2600, 1500, 400
    // before each), one turn of the second two (1200, then 100).
    std::string order;
    std::vector<uint32_t> deficits;
    for (int i = 0; i < 14; i++) {
        order += std::to_string(pool.send(1100));
        // Read after each send, also while channel 2 has its turn, so index n is channel 1's
        // credit after send n + 1.
        deficits.push_back(pool.channelState(1).Deficit);
    }
    // The fifth send costs 1100 with 400 of credit left, an overrun of 700. The second round again
    // has five sends, so the overrun is not charged to the next turn; starting from 4100 would
    // give only four.
    EXPECT_EQ(order, "11111221111122");
    EXPECT_EQ(deficits[0], 3700u);
    // Four sends at 1100 leave 4800 - 4400 = 400, which is still enough to start a fifth.
    EXPECT_EQ(deficits[3], 400u);
    // The overrun shows as 0, not as a negative or wrapped value.
    EXPECT_EQ(deficits[4], 0u);
    EXPECT_EQ(pool.state().Sent, 14u);

    // Refused acknowledgements of sending change nothing.
    daskodatagramview v;
    ASSERT_EQ(tuzRudpDatagramPeekSend(pool.p, &v), DASKO_OK);
    daskodatagramstate before = pool.state();
    // Sent accepts only the ticket of the datagram that Peek shows now, with a wire size from 1000
    // + 88 to 1200. The last two cases are one byte outside on either side.
    struct Case {
        const char *what;
        uint64_t ticket;
        uint32_t wire;
    } cases[] = {
        {"stale ticket", v.Info.Ticket - 1, 1100},
        {"a later ticket", v.Info.Ticket + 1, 1100},
        {"ticket 0", 0, 1100},
        {"wire below size and overhead", v.Info.Ticket, 1000 + 87},
        {"wire above a packet", v.Info.Ticket, 1201},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tuzRudpDatagramSent(pool.p, c.ticket, c.wire), DASKO_ARGUMENT);
        EXPECT_TRUE(sameState(before, pool.state()));
    }
    // The lowest wire size allowed. The same ticket still works here because the refusals left
    // that datagram at the head.
    EXPECT_EQ(tuzRudpDatagramSent(pool.p, v.Info.Ticket, 1000 + 88), DASKO_OK);
    EXPECT_EQ(tuzRudpDatagramPeekSend(nullptr, &v), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDatagramPeekSend(pool.p, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDatagramSent(nullptr, 1, 100), DASKO_ARGUMENT);
}

TEST(DaskoDatagram, AnEmptiedChannelForgetsItsCredit)
{
    Pool pool;
    pool.add(channel(1, DASKO_DATAGRAM_INDEPENDENT, 0, 1));
    pool.add(channel(2));
    ASSERT_EQ(pool.write(1, {1}), DASKO_OK);
    ASSERT_EQ(pool.write(2, {1}), DASKO_OK);
    EXPECT_EQ(pool.send(100), 1u);
    // One send of 100 leaves most of the 4800 unused, but the queue is now empty and the credit
    // drops to 0. Otherwise an idle channel could save up credit and later hold the others back.
    EXPECT_EQ(pool.channelState(1).Deficit, 0u);
    EXPECT_EQ(pool.send(100), 2u);
    daskodatagramview v;
    EXPECT_EQ(tuzRudpDatagramPeekSend(pool.p, &v), DASKO_BACKPRESSURE);
    // Tickets 1 and 2 are spent and nothing is queued, so there is no datagram for ticket 3 to
    // confirm.
    EXPECT_EQ(tuzRudpDatagramSent(pool.p, 3, 100), DASKO_ARGUMENT);
}

TEST(DaskoDatagram, TrimSendDropsWhatNoLongerFits)
{
    Pool pool;
    pool.add(channel(1, DASKO_DATAGRAM_ORDERED));
    pool.add(channel(2));
    // These become sequences 1 to 4. A limit of 800 removes 900 and 1000, from the middle and the
    // end of the queue.
    for (size_t size : {100, 900, 200, 1000})
        ASSERT_EQ(pool.write(1, Bytes(size, 1)), DASKO_OK);
    ASSERT_EQ(pool.write(2, Bytes(800, 2)), DASKO_OK);
    // Larger than the limit on purpose: trimming must leave the receive queue alone.
    ASSERT_EQ(pool.input(2, 0, Bytes(1000, 3)), DASKO_OK);
    uint32_t count = 77;
    // 1113 is one above the largest payload. The count starts as 77 and must be cleared even
    // though the call is refused.
    EXPECT_EQ(tuzRudpDatagramTrimSend(pool.p, 1113, &count), DASKO_ARGUMENT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(tuzRudpDatagramTrimSend(pool.p, 500, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDatagramTrimSend(nullptr, 500, &count), DASKO_ARGUMENT);
    ASSERT_EQ(tuzRudpDatagramTrimSend(pool.p, 800, &count), DASKO_OK);
    // The 800-byte datagram on channel 2 stays, as the limit itself still fits.
    EXPECT_EQ(count, 2u);
    daskodatagramstate s = pool.state();
    EXPECT_EQ(s.SendSizeDropped, 2u);
    EXPECT_EQ(s.SendQueued, 3u);
    // 100 + 200 + 800 bytes remain.
    EXPECT_EQ(s.SendBytes, 1100u);
    EXPECT_EQ(s.ReceiveQueued, 1u);
    // Survivors keep their order.
    std::vector<uint64_t> sequences;
    daskodatagramview v;
    while (tuzRudpDatagramPeekSend(pool.p, &v) == DASKO_OK) {
        // Packs channel and sequence into one number: 103 is channel 1, sequence 3. Channel 2 is
        // independent and carries sequence 0, hence 200. Trimmed sequences are not reused, so 102
        // and 104 are simply absent.
        sequences.push_back(v.Info.Channel * 100 + v.Info.Sequence);
        ASSERT_EQ(tuzRudpDatagramSent(pool.p, v.Info.Ticket, v.Info.Size + 88), DASKO_OK);
    }
    EXPECT_EQ(sequences, (std::vector<uint64_t>{101, 103, 200}));
}

TEST(DaskoDatagram, InputFollowsTheChannelMode)
{
    daskodatagramconfig config = Pool::defaults();
    // Three slots are enough for two ordered datagrams and one latest record, which fills the
    // queue for the capacity checks below.
    config.ReceiveCapacity = 3;
    config.PayloadCapacity = 50;
    Pool pool(config);
    pool.add(channel(1, DASKO_DATAGRAM_ORDERED));
    pool.add(channel(2, DASKO_DATAGRAM_LATEST));
    pool.add(channel(3));
    // ORDERED 5, 3, 7: the late 3 is stale.
    for (uint64_t sequence : {5, 3, 7})
        ASSERT_EQ(pool.input(1, sequence, {(uint8_t)sequence}), DASKO_OK);
    // LATEST 1 then 2 without a read: one record, the newer.
    ASSERT_EQ(pool.input(2, 1, {1}), DASKO_OK);
    ASSERT_EQ(pool.input(2, 2, {2, 2}), DASKO_OK);
    daskodatagramstate s = pool.state();
    // Five inputs arrived and four were accepted: 5, 7 and both of channel 2. A replacing datagram
    // counts as accepted although the queue doesn't grow, which leaves three records with 1 + 1 +
    // 2 bytes.
    EXPECT_EQ(s.Received, 5u);
    EXPECT_EQ(s.Accepted, 4u);
    EXPECT_EQ(s.DroppedStale, 1u);
    EXPECT_EQ(s.ReceiveReplaced, 1u);
    EXPECT_EQ(s.ReceiveQueued, 3u);
    EXPECT_EQ(s.ReceiveBytes, 4u);
    // The queue is full: 9 is dropped for capacity, yet a later 8 is stale.
    ASSERT_EQ(pool.input(1, 9, {9}), DASKO_OK);
    ASSERT_EQ(pool.input(1, 8, {8}), DASKO_OK);
    s = pool.state();
    EXPECT_EQ(s.DroppedCapacity, 1u);
    EXPECT_EQ(s.DroppedStale, 2u);
    // The sequence advances even when the datagram is dropped for lack of room. That is why 8
    // counts as stale and not as a second capacity drop.
    EXPECT_EQ(pool.channelState(1).ReceiveSequence, 9u);
    // A full queue still lets LATEST replace its unread record.
    ASSERT_EQ(pool.input(2, 3, {3}), DASKO_OK);
    EXPECT_EQ(pool.state().ReceiveReplaced, 2u);
    // Policy drops return OK and are counted.
    ASSERT_EQ(pool.input(4, 0, {1}), DASKO_OK);     // unknown channel
    ASSERT_EQ(pool.input(1, 0, {1}), DASKO_OK);     // unsequenced on ORDERED
    ASSERT_EQ(pool.input(3, 10, {1}), DASKO_OK);    // sequenced on INDEPENDENT
    ASSERT_EQ(pool.input(2, 0, {1}), DASKO_OK);     // unsequenced on LATEST
    s = pool.state();
    EXPECT_EQ(s.DroppedUnknown, 1u);
    // One mismatch on each of the three channels. The queue is still full here, yet none of these
    // drops is counted under DroppedCapacity.
    EXPECT_EQ(s.DroppedMode, 3u);
    auto got = pool.drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::make_tuple(1u, 5ull, Bytes{5}));
    EXPECT_EQ(got[1], std::make_tuple(1u, 7ull, Bytes{7}));
    EXPECT_EQ(got[2], std::make_tuple(2u, 3ull, Bytes{3}));  // kept its place in the queue
    // Oversized for the pool's slots, yet within a frame: dropped for capacity.
    ASSERT_EQ(pool.input(3, 0, Bytes(51, 1)), DASKO_OK);
    // The earlier 9 and this one. The queue was just drained, so the size alone causes this drop.
    EXPECT_EQ(pool.state().DroppedCapacity, 2u);
    // A read LATEST record leaves room for a new one.
    ASSERT_EQ(pool.input(2, 4, {4}), DASKO_OK);
    ASSERT_EQ(pool.input(2, 5, {5}), DASKO_OK);
    // 4 was queued as a new record after the drain, then replaced by 5.
    EXPECT_EQ(pool.state().ReceiveQueued, 1u);
}

TEST(DaskoDatagram, MalformedInputIsRefusedAndChangesNothing)
{
    Pool pool;
    pool.add(channel(1, DASKO_DATAGRAM_ORDERED));
    // Sets the clock to 500 and the channel's sequence to 4, so sequence 5 at time 500 would be
    // accepted if the rest of a case were valid.
    ASSERT_EQ(pool.input(1, 4, {1}, 500), DASKO_OK);
    // 1121 bytes is more than a frame can carry and is refused as an error. A datagram that merely
    // exceeds the pool's own slots is dropped with DASKO_OK, as the mode test shows.
    Bytes frame(1121, 1), data{1, 2};
    struct Case {
        const char *what;
        uint32_t id;
        bool sequenced;
        uint64_t sequence;
        const uint8_t *data;
        size_t size;
        uint64_t now;
    } cases[] = {
        {"channel 0", 0, true, 5, data.data(), 2, 500},
        {"null data", 1, true, 5, nullptr, 2, 500},
        {"larger than a frame", 1, true, 5, frame.data(), 1121, 500},
        {"sequenced with 0", 1, true, 0, data.data(), 2, 500},
        {"unsequenced with a number", 1, false, 5, data.data(), 2, 500},
        {"time going back", 1, true, 5, data.data(), 2, 499},
        {"time at the end", 1, true, 5, data.data(), 2, UINT64_MAX},
    };
    daskodatagramstate before = pool.state();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tuzRudpDatagramInput(pool.p, c.id, c.sequenced, c.sequence, c.data, c.size, c.now),
                  DASKO_ARGUMENT);
        EXPECT_TRUE(sameState(before, pool.state()));
    }
    EXPECT_EQ(tuzRudpDatagramInput(nullptr, 1, true, 5, data.data(), 2, 500), DASKO_ARGUMENT);
    // The sequence is kept per channel and read through a separate call, so it is checked on its
    // own: a refused 5 must not make a later genuine 5 stale.
    EXPECT_EQ(pool.channelState(1).ReceiveSequence, 4u);
}

TEST(DaskoDatagram, ReadTakesTheOldestAndErasesIt)
{
    Pool pool;
    pool.add(channel(1));
    // Holds 1 to 20 with no zero among them, so the check for erased bytes further down can't
    // succeed by chance.
    Bytes twenty(20);
    for (size_t i = 0; i < twenty.size(); i++)
        twenty[i] = (uint8_t)(i + 1);
    ASSERT_EQ(pool.input(1, 0, twenty, 10), DASKO_OK);
    ASSERT_EQ(pool.input(1, 0, {}, 11), DASKO_OK);
    uint8_t small[10];
    daskodatagraminfo info;
    // A buffer that is too small takes nothing: info reports the size needed and both datagrams
    // stay queued, so the caller can retry with more room.
    EXPECT_EQ(tuzRudpDatagramRead(pool.p, small, sizeof small, 20, &info), DASKO_TRUNCATED);
    EXPECT_EQ(info.Size, 20u);
    EXPECT_EQ(info.Channel, 1u);
    EXPECT_EQ(info.Ticket, 1u);
    EXPECT_EQ(pool.state().ReceiveQueued, 2u);
    // A null buffer is refused when a nonzero size comes with it.
    EXPECT_EQ(tuzRudpDatagramRead(pool.p, nullptr, 5, 20, &info), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDatagramRead(pool.p, small, 10, 20, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDatagramRead(nullptr, small, 10, 20, &info), DASKO_ARGUMENT);
    EXPECT_EQ(info.Size, 0u);  // zeroed on refusal
    // Taken before the read, which unlinks the record. The index still leads to the payload slot
    // afterwards, where the erased bytes can be examined.
    uint32_t slot = pool.p->received.head;
    Bytes out(64);
    ASSERT_EQ(tuzRudpDatagramRead(pool.p, out.data(), out.size(), 20, &info), DASKO_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), twenty);
    const uint8_t *payload = pool.p->payload(slot);
    EXPECT_TRUE(std::all_of(payload, payload + 20, [](uint8_t b) { return b == 0; }));
    // The empty datagram is taken with no output at all.
    ASSERT_EQ(tuzRudpDatagramRead(pool.p, nullptr, 0, 20, &info), DASKO_OK);
    // Ticket 1 was the twenty bytes. The truncated and refused reads in between did not disturb
    // the order.
    EXPECT_EQ(info.Ticket, 2u);
    EXPECT_EQ(info.Size, 0u);
    EXPECT_EQ(tuzRudpDatagramPeek(pool.p, &info), DASKO_BACKPRESSURE);
    EXPECT_EQ(tuzRudpDatagramPeek(pool.p, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDatagramPeek(nullptr, &info), DASKO_ARGUMENT);
    daskodatagramstate s = pool.state();
    EXPECT_EQ(s.Read, 2u);
    EXPECT_EQ(s.ReceiveBytes, 0u);
}

TEST(DaskoDatagram, AbortCancelsEverythingAndStopsMutation)
{
    Pool pool;
    pool.add(channel(1));
    pool.add(channel(2, DASKO_DATAGRAM_LATEST));
    // Leaves two datagrams to send and one received, the numbers the cancel counters must show.
    ASSERT_EQ(pool.write(1, {1}), DASKO_OK);
    ASSERT_EQ(pool.write(2, {1}), DASKO_OK);
    ASSERT_EQ(pool.input(2, 3, {1}), DASKO_OK);
    ASSERT_EQ(tuzRudpDatagramAbort(pool.p), DASKO_OK);
    daskodatagramstate s = pool.state();
    EXPECT_TRUE(s.Stopped);
    EXPECT_EQ(s.SendCancelled, 2u);
    EXPECT_EQ(s.ReceiveCancelled, 1u);
    EXPECT_EQ(s.SendQueued + s.ReceiveQueued + s.SendBytes + s.ReceiveBytes, 0u);
    EXPECT_EQ(s.Accepted, 1u);  // statistics are kept
    // State and ChannelState still answer after an abort, and the channel keeps its last received
    // sequence.
    EXPECT_EQ(pool.channelState(2).ReceiveSequence, 3u);
    // A second abort has nothing left to cancel and says so with DASKO_DONE, not with an error.
    EXPECT_EQ(tuzRudpDatagramAbort(pool.p), DASKO_DONE);
    EXPECT_EQ(tuzRudpDatagramAbort(nullptr), DASKO_ARGUMENT);
    daskodatagramview v;
    daskodatagraminfo info;
    uint32_t count;
    EXPECT_EQ(pool.write(1, {1}), DASKO_CLOSED);
    EXPECT_EQ(pool.input(1, 0, {1}), DASKO_CLOSED);
    EXPECT_EQ(tuzRudpDatagramMaintain(pool.p, 5), DASKO_CLOSED);
    EXPECT_EQ(tuzRudpDatagramPeekSend(pool.p, &v), DASKO_CLOSED);
    EXPECT_EQ(tuzRudpDatagramSent(pool.p, 1, 100), DASKO_CLOSED);
    EXPECT_EQ(tuzRudpDatagramTrimSend(pool.p, 10, &count), DASKO_CLOSED);
    EXPECT_EQ(tuzRudpDatagramPeek(pool.p, &info), DASKO_CLOSED);
    // A null buffer of size 0 is a valid way to read, so the answer comes from the stopped pool
    // and not from the arguments.
    EXPECT_EQ(tuzRudpDatagramRead(pool.p, nullptr, 0, 5, &info), DASKO_CLOSED);
    // Every record slot is erased and free again.
    for (uint32_t i = 0; i < s.Config.SendCapacity + s.Config.ReceiveCapacity; i++)
        ASSERT_FALSE(pool.p->records[i].inUse);
}

TEST(DaskoDatagram, NothingAllocatesAfterCreate)
{
    Pool pool;
    pool.add(channel(1, DASKO_DATAGRAM_ORDERED, 0, 3));
    pool.add(channel(2, DASKO_DATAGRAM_LATEST));
    // Counting starts after the pool and its channels exist, which keeps the allocation made by
    // Create out of the comparison.
    tuzMemStatsEnable(true);
    xmemstats before, after;
    tuzMemStatsGet(&before);
    for (uint64_t i = 1; i <= 200; i++) {
        // Odd rounds write to channel 2 and even ones to channel 1, with 0 to 49 bytes; every
        // third write expires five microseconds later. Results are ignored, since refused writes
        // must not allocate either.
        pool.write(1 + i % 2, Bytes(i % 50, 1), i, i % 3 ? 0 : i + 5);
        // The sequence grows with each round, so no input is stale on either channel.
        pool.input(1 + i % 2, i, {1, 2}, i);
        // Sending and draining in odd rounds only lets records wait across rounds, so queued,
        // expired and freed slots are all exercised.
        if (i % 2) {
            daskodatagramview v;
            if (tuzRudpDatagramPeekSend(pool.p, &v) == DASKO_OK)
                tuzRudpDatagramSent(pool.p, v.Info.Ticket, v.Info.Size + 88);
            pool.drain(i);
        }
    }
    uint32_t count;
    tuzRudpDatagramTrimSend(pool.p, 10, &count);
    // Trimming and aborting belong to the measured stretch, so the second snapshot is taken after
    // them.
    tuzRudpDatagramAbort(pool.p);
    tuzMemStatsGet(&after);
    tuzMemStatsEnable(false);
    // The Bytes vectors in the loop allocate through operator new, so the equality also depends on
    // these counters not including it.
    EXPECT_EQ(after.MallocCalls + after.CallocCalls + after.ReallocCalls + after.MemDupCalls,
              before.MallocCalls + before.CallocCalls + before.ReallocCalls + before.MemDupCalls);
}

}  // namespace
