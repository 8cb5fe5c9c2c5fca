// The stream transmit buffer: queueing limits, chunk and FIN selection,
// feedback from any copy of a chunk, cancel and restart, refused input that
// changes nothing, erasure of released bytes and no allocation after Create.
#include "transmit_internal.h"

#include <gtest/gtest.h>

#include <tuz/memory_stats.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is seed + 7i modulo 256. As 7 is odd, 256 neighbouring bytes are all different, so a
// shifted or misplaced copy shows up. Seed 1 starts 1, 8, 15.
Bytes pattern(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(seed + i * 7);
    return b;
}

// Owns t from construction to destruction, so a Buffer must not be copied. The helpers build the
// arguments and check the results that the tests take for granted; calls whose refusal matters
// return the result instead.
struct Buffer {
    daskotransmit *t = nullptr;
    Buffer(uint32_t capacity, uint64_t limit) { EXPECT_EQ(tuzRudpTransmitCreate(capacity, limit, &t), DASKO_OK); }
    ~Buffer() { tuzRudpTransmitDestroy(t); }

    daskotransmitstate state() const
    {
        daskotransmitstate s;
        EXPECT_EQ(tuzRudpTransmitState(t, &s), DASKO_OK);
        return s;
    }
    // Returns how many bytes were accepted, which may be fewer than n. It expects DASKO_OK, so
    // tests that write into a full or closed buffer call the function directly.
    size_t write(size_t n, uint8_t seed = 1)
    {
        Bytes data = pattern(n, seed);
        size_t written = 0;
        EXPECT_EQ(tuzRudpTransmitWrite(t, data.data(), n, &written), DASKO_OK);
        return written;
    }
    // Peeking selects a chunk but does not record it as sent; that takes sent(). The default
    // capacity of 2000 is above the chunk maximum of 1120, so it does not limit the size.
    daskoresult peek(daskotransmitframe &f, bool probe = false, size_t capacity = 2000, Bytes *data = nullptr)
    {
        Bytes out(capacity ? capacity : 1);
        daskoresult r = tuzRudpTransmitPeek(t, probe, out.data(), capacity, &f);
        // Only the f.Size bytes of the chunk are handed back, and nothing after a refusal, when f
        // may not hold a size.
        if (data)
            *data = Bytes(out.begin(), out.begin() + (r == DASKO_OK ? f.Size : 0));
        return r;
    }
    daskoresult sent(uint64_t offset, uint32_t size, bool fin = false)
    {
        daskotransmitchange c;
        return tuzRudpTransmitMarkSent(t, offset, size, fin, &c);
    }
    daskoresult resolve(uint64_t offset, uint32_t size, bool fin, bool acked, daskotransmitchange *out = nullptr)
    {
        daskotransmitchange c;
        daskoresult r = tuzRudpTransmitResolve(t, offset, size, fin, acked, &c);
        if (out)
            *out = c;
        return r;
    }
    // Peeks and marks the chunk sent; returns it.
    daskotransmitframe send(bool probe = false)
    {
        daskotransmitframe f = {};
        EXPECT_EQ(peek(f, probe), DASKO_OK);
        // Passes the frame's own Fin on, so a FIN that rode with the data is recorded as in flight
        // too.
        EXPECT_EQ(sent(f.Offset, f.Size, f.Fin), DASKO_OK);
        return f;
    }
};

bool sameState(const daskotransmitstate &a, const daskotransmitstate &b) { return !memcmp(&a, &b, sizeof a); }

// Capacity 0 selects 65536. Otherwise the table accepts powers of two at both ends of the range,
// 256 and 1048576, and refuses their neighbours. 0x80000000 is a power of two but far too large.
TEST(DaskoTransmit, CapacitiesAndCreation)
{
    struct Case {
        uint32_t capacity;
        daskoresult expected;
        uint32_t effective;
    } cases[] = {{0, DASKO_OK, 65536},        {256, DASKO_OK, 256},         {1048576, DASKO_OK, 1048576},
                 {128, DASKO_ARGUMENT, 0},    {255, DASKO_ARGUMENT, 0},     {257, DASKO_ARGUMENT, 0},
                 {3000, DASKO_ARGUMENT, 0},   {2097152, DASKO_ARGUMENT, 0}, {0x80000000u, DASKO_ARGUMENT, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.capacity);
        size_t size = 0;
        EXPECT_EQ(tuzRudpTransmitAllocationSize(c.capacity, &size), c.expected);
        daskotransmit *t = nullptr;
        // The size query and the creation must agree on which capacities are valid, and a refused
        // creation must leave t null.
        EXPECT_EQ(tuzRudpTransmitCreate(c.capacity, 9, &t), c.expected);
        if (c.expected != DASKO_OK) {
            EXPECT_EQ(t, nullptr);
            continue;
        }
        // The ring, two bitmaps and a level-0 bitmap dominate the block.
        EXPECT_GT(size, c.effective + 3 * (size_t)c.effective / 8);
        // Leaves another eighth of the capacity plus 4096 bytes for the upper levels and the
        // struct. For 256 the size lies between 352 and 4480.
        EXPECT_LT(size, c.effective + 4 * (size_t)c.effective / 8 + 4096);
        daskotransmitstate s;
        ASSERT_EQ(tuzRudpTransmitState(t, &s), DASKO_OK);
        EXPECT_EQ(s.Capacity, c.effective);
        EXPECT_EQ(s.PeerLimit, 9u);
        // Each level needs an eighth of the bytes below it. The largest ring takes 131072, 16384,
        // 2048, 256, 32, 4 and 1 bytes, which is seven levels.
        EXPECT_LE(t->Needs.count, 8u);
        tuzRudpTransmitDestroy(t);
    }
    EXPECT_EQ(tuzRudpTransmitAllocationSize(256, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpTransmitCreate(256, 0, nullptr), DASKO_ARGUMENT);
    tuzRudpTransmitDestroy(nullptr);
}

TEST(DaskoTransmit, NullArgumentsAreRefused)
{
    Buffer b(256, 1000);
    uint8_t byte = 0;
    // Nonzero, so that the reset to 0 by the refused write below can be seen.
    size_t written = 5;
    daskotransmitframe f;
    daskotransmitchange c;
    daskotransmitstate s;
    EXPECT_EQ(tuzRudpTransmitState(nullptr, &s), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpTransmitState(b.t, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpTransmitWrite(nullptr, &byte, 1, &written), DASKO_ARGUMENT);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(tuzRudpTransmitWrite(b.t, &byte, 1, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpTransmitWrite(b.t, nullptr, 1, &written), DASKO_ARGUMENT);
    // A null pointer is accepted when there are no bytes to read from it.
    EXPECT_EQ(tuzRudpTransmitWrite(b.t, nullptr, 0, &written), DASKO_OK);
    EXPECT_EQ(tuzRudpTransmitMessageWrite(nullptr, &byte, 1), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpTransmitMessageWrite(b.t, nullptr, 1), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpTransmitFinish(nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpTransmitSetLimit(nullptr, 5), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpTransmitPeek(nullptr, false, &byte, 1, &f), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpTransmitPeek(b.t, false, nullptr, 1, &f), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpTransmitPeek(b.t, false, &byte, 1, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpTransmitMarkSent(nullptr, 0, 1, false, &c), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpTransmitMarkSent(b.t, 0, 1, false, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpTransmitResolve(nullptr, 0, 1, false, true, &c), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpTransmitResolve(b.t, 0, 1, false, true, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpTransmitCancel(nullptr, &c), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpTransmitCancel(b.t, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpTransmitRestart(nullptr, 0), DASKO_ARGUMENT);
    // The cancel refused for its missing change argument must not have cancelled the stream.
    EXPECT_FALSE(b.state().Cancelled);
}

// Room comes back only when acknowledged bytes are released from the front. Here 256 of 300 bytes
// fit, and acknowledging 100 makes room for exactly 100 more.
TEST(DaskoTransmit, WriteQueuesTheBoundedPrefixUntilAcknowledgementsFreeSpace)
{
    Buffer b(256, 1 << 20);
    EXPECT_EQ(b.write(300), 256u);
    Bytes data = pattern(10);
    size_t written = 9;
    // A full ring is reported as backpressure with 0 written, whereas a partly accepted write is
    // DASKO_OK.
    EXPECT_EQ(tuzRudpTransmitWrite(b.t, data.data(), 10, &written), DASKO_BACKPRESSURE);
    EXPECT_EQ(written, 0u);
    daskotransmitframe f = b.send();
    EXPECT_EQ(f.Size, 256u);
    // Sending is not acknowledgement; buffering is not either.
    EXPECT_EQ(tuzRudpTransmitWrite(b.t, data.data(), 10, &written), DASKO_BACKPRESSURE);
    daskotransmitchange c;
    ASSERT_EQ(b.resolve(0, 100, false, true, &c), DASKO_OK);
    EXPECT_EQ(c.NewlyAckedBytes, 100u);
    EXPECT_EQ(c.ReleasedBytes, 100u);
    EXPECT_EQ(b.write(300, 9), 100u);
    daskotransmitstate s = b.state();
    EXPECT_EQ(s.BaseOffset, 100u);
    EXPECT_EQ(s.QueuedEnd, 356u);
    EXPECT_EQ(s.PendingBytes, 256u);
    // The new bytes wrap the ring and come back in order.
    Bytes got;
    // Offsets 256 to 355 occupy ring positions 0 to 99, the ones just released. The older bytes
    // 100 to 255 are in flight, so the peek starts at 256.
    ASSERT_EQ(b.peek(f, false, 2000, &got), DASKO_OK);
    EXPECT_EQ(f.Offset, 256u);
    EXPECT_EQ(got, pattern(100, 9));
}

TEST(DaskoTransmit, MessageWriteIsAllOrNothing)
{
    // The prefix takes 4 bytes. 253 + 4 is 257 and can never fit in 256, hence LIMIT. 106 + 4 +
    // 150 is 260, which fits once space is freed, hence BACKPRESSURE. 102 + 4 + 150 is exactly
    // 256.
    struct Case {
        size_t queuedFirst, size;
        daskoresult expected;
    } cases[] = {
        {0, 253, DASKO_LIMIT},       // the prefix cannot fit beside it
        {0, 252, DASKO_OK},          // exactly fills the ring
        {106, 150, DASKO_BACKPRESSURE},  // 150 free, the prefix needs 4 more
        {102, 150, DASKO_OK},
        {0, 0, DASKO_OK},            // an empty message is a bare prefix
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        Buffer b(256, 1 << 20);
        b.write(c.queuedFirst);
        daskotransmitstate before = b.state();
        Bytes payload = pattern(c.size, 3);
        EXPECT_EQ(tuzRudpTransmitMessageWrite(b.t, payload.data(), c.size), c.expected);
        daskotransmitstate after = b.state();
        if (c.expected != DASKO_OK) {
            EXPECT_TRUE(sameState(before, after));
            continue;
        }
        EXPECT_EQ(after.QueuedEnd, c.queuedFirst + 4 + c.size);
        Bytes got;
        daskotransmitframe f;
        ASSERT_EQ(b.peek(f, false, 2000, &got), DASKO_OK);
        Bytes expected = pattern(c.queuedFirst);
        // The prefix is the message size with the high byte first. No size here reaches 65536, so
        // the two upper bytes are 0; a size of 252 gives 0, 0, 0, 252.
        expected.insert(expected.end(), {0, 0, (uint8_t)(c.size >> 8), (uint8_t)c.size});
        expected.insert(expected.end(), payload.begin(), payload.end());
        EXPECT_EQ(got, expected);
    }
}

TEST(DaskoTransmit, OffsetsThatWouldOverflowAreLimit)
{
    Buffer b(256, UINT64_MAX);
    // The three offsets move together to keep base, highest sent and queue end in order, as in an
    // empty buffer with 10 offsets left.
    b.t->BaseOffset = b.t->QueuedEnd = b.t->HighestSent = UINT64_MAX - 10;
    size_t written = 0;
    Bytes data = pattern(20);
    EXPECT_EQ(tuzRudpTransmitWrite(b.t, data.data(), 20, &written), DASKO_LIMIT);
    // With its prefix this message needs 11 offsets and only 10 are left. The next one, of 6
    // bytes, needs 10 and ends exactly at UINT64_MAX.
    EXPECT_EQ(tuzRudpTransmitMessageWrite(b.t, data.data(), 7), DASKO_LIMIT);
    EXPECT_EQ(tuzRudpTransmitMessageWrite(b.t, data.data(), 6), DASKO_OK);
    EXPECT_EQ(b.state().QueuedEnd, UINT64_MAX);
    // Chunk ranges are checked before they are added up.
    EXPECT_EQ(b.sent(UINT64_MAX - 5, 10), DASKO_ARGUMENT);
    // Added in 64 bits, this range would end at 4 and seem to lie well inside the queue.
    EXPECT_EQ(b.resolve(UINT64_MAX - 5, 10, false, true), DASKO_ARGUMENT);
}

// The FIN belongs to the end of the queue, offset 200, so it can ride only with a chunk that
// reaches that offset. The credit of 100 stops the first chunk short of it.
TEST(DaskoTransmit, FinRidesOnlyWithinTheCredit)
{
    Buffer b(256, 100);
    b.write(200);
    ASSERT_EQ(tuzRudpTransmitFinish(b.t), DASKO_OK);
    daskotransmitframe f = b.send();
    EXPECT_EQ(f.Offset, 0u);
    EXPECT_EQ(f.Size, 100u);
    EXPECT_EQ(f.Fin, 0u);
    // HighestDelta is how far the chunk would raise HighestSent, here from 0 to 100. Resent bytes
    // add nothing to it.
    EXPECT_EQ(f.HighestDelta, 100u);
    // Nothing fits the credit: no data, and the FIN may not ride alone.
    EXPECT_EQ(b.peek(f), DASKO_BACKPRESSURE);
    ASSERT_EQ(tuzRudpTransmitSetLimit(b.t, 200), DASKO_OK);
    f = b.send();
    EXPECT_EQ(f.Offset, 100u);
    EXPECT_EQ(f.Size, 100u);
    EXPECT_EQ(f.Fin, 1u);
    EXPECT_EQ(f.HighestDelta, 100u);
    daskotransmitstate s = b.state();
    EXPECT_TRUE(s.FinSent);
    EXPECT_EQ(s.HighestSent, 200u);
    EXPECT_EQ(b.peek(f), DASKO_BACKPRESSURE);  // all in flight
}

TEST(DaskoTransmit, ALostFinAloneIsAZeroSizeChunk)
{
    Buffer b(256, 1000);
    b.write(50);
    tuzRudpTransmitFinish(b.t);
    daskotransmitframe f = b.send();
    ASSERT_EQ(f.Fin, 1u);
    // The data arrives in one copy, the FIN is reported lost separately.
    EXPECT_EQ(b.resolve(0, 50, false, true), DASKO_OK);
    // A FIN without data is named by the end of the queue and size 0. Its loss is separate from
    // the data, which was acknowledged in the step before.
    EXPECT_EQ(b.resolve(50, 0, true, false), DASKO_OK);
    Bytes got;
    ASSERT_EQ(b.peek(f, false, 10, &got), DASKO_OK);
    EXPECT_EQ(f.Offset, 50u);
    EXPECT_EQ(f.Size, 0u);
    EXPECT_EQ(f.Fin, 1u);
    EXPECT_EQ(f.HighestDelta, 0u);
    ASSERT_EQ(b.sent(50, 0, true), DASKO_OK);
    daskotransmitchange c;
    ASSERT_EQ(b.resolve(50, 0, true, true, &c), DASKO_OK);
    EXPECT_EQ(c.NewFinAcknowledged, 1u);
    daskotransmitstate s = b.state();
    EXPECT_TRUE(s.FinAcknowledged);
    EXPECT_EQ(s.BaseOffset, s.QueuedEnd);
    EXPECT_EQ(b.peek(f), DASKO_BACKPRESSURE);
    // Once all data and the FIN are acknowledged, even a probe finds nothing to send.
    EXPECT_EQ(b.peek(f, true), DASKO_BACKPRESSURE);
}

// The loss marks the bytes for sending again, and the acknowledgement of the second copy settles
// them for good. A report about the first copy that comes in afterwards names bytes below the base
// and must not queue them again.
TEST(DaskoTransmit, AnAcknowledgedCopyCannotBeRevivedByALateLoss)
{
    Buffer b(1024, 1000);
    b.write(300);
    daskotransmitframe first = b.send();
    ASSERT_EQ(b.resolve(0, 300, false, false), DASKO_OK);  // first copy lost
    daskotransmitframe f;
    ASSERT_EQ(b.peek(f), DASKO_OK);
    EXPECT_EQ(f.HighestDelta, 0u);  // a resend needs no new credit
    b.send();
    daskotransmitchange c;
    ASSERT_EQ(b.resolve(0, 300, false, true, &c), DASKO_OK);  // second copy acknowledged
    EXPECT_EQ(c.NewlyAckedBytes, 300u);
    EXPECT_EQ(b.resolve(first.Offset, first.Size, false, false, &c), DASKO_DUPLICATE);
    EXPECT_EQ(c.NewlyAckedBytes, 0u);
    EXPECT_EQ(b.peek(f), DASKO_BACKPRESSURE);
    EXPECT_EQ(b.state().PendingBytes, 0u);
    // A repeated loss report of bytes already marked is no change either.
    b.write(10);
    b.send();
    EXPECT_EQ(b.resolve(300, 10, false, false), DASKO_OK);
    // The first report already marked bytes 300 to 309, so the second finds nothing to change.
    EXPECT_EQ(b.resolve(300, 10, false, false), DASKO_DUPLICATE);
}

TEST(DaskoTransmit, AcknowledgementsOutOfOrderReleaseOnlyTheContiguousPrefix)
{
    Buffer b(1024, 1000);
    b.write(600);
    b.send();  // 0..599 in one chunk
    daskotransmitchange c;
    ASSERT_EQ(b.resolve(300, 100, false, true, &c), DASKO_OK);
    EXPECT_EQ(c.ReleasedBytes, 0u);
    // Acknowledged bytes leave the pending count at once, 600 - 100 = 500, although the base
    // cannot move past the gap at 0.
    EXPECT_EQ(b.state().PendingBytes, 500u);
    ASSERT_EQ(b.resolve(0, 300, false, true, &c), DASKO_OK);
    EXPECT_EQ(c.NewlyAckedBytes, 300u);
    // Filling the gap releases 0 to 299 and also 300 to 399, acknowledged earlier. Only 300 of
    // these 400 bytes count as newly acknowledged.
    EXPECT_EQ(c.ReleasedBytes, 400u);
    EXPECT_EQ(b.state().BaseOffset, 400u);
    // The bytes below the base are gone from the ring, erased.
    for (uint32_t i = 0; i < 400; i++)
        ASSERT_EQ(b.t->Ring[i], 0) << i;
    // Offset 400 is also ring position 400, as nothing has wrapped. Its pattern byte is 241, and
    // it must survive because it is not released yet.
    EXPECT_NE(b.t->Ring[400], 0);
}

TEST(DaskoTransmit, AProbeResendsTheOldestUnacknowledgedBytes)
{
    Buffer b(256, 1000);
    b.write(120);
    b.send();
    daskotransmitframe f;
    EXPECT_EQ(b.peek(f), DASKO_BACKPRESSURE);
    Bytes got;
    // All 120 bytes are in flight, so an ordinary peek has nothing to offer. The probe starts at
    // the base regardless, limited here by the 50-byte buffer.
    ASSERT_EQ(b.peek(f, true, 50, &got), DASKO_OK);
    EXPECT_EQ(f.Offset, 0u);
    EXPECT_EQ(f.Size, 50u);
    EXPECT_EQ(got, pattern(50));
    // A probe stops at acknowledged bytes.
    ASSERT_EQ(b.resolve(10, 20, false, true), DASKO_OK);
    // Bytes 10 to 29 are acknowledged while the base stays at 0, which leaves 0 to 9 as the first
    // run.
    ASSERT_EQ(b.peek(f, true), DASKO_OK);
    EXPECT_EQ(f.Size, 10u);
    // A chunk never exceeds 1120 bytes, whatever the capacity.
    Buffer big(4096, 1 << 20);
    big.write(3000);
    ASSERT_EQ(big.peek(f, false, 4000), DASKO_OK);
    EXPECT_EQ(f.Size, 1120u);
}

// With 200 bytes queued, a credit of 150 and 0 to 149 sent, the rows miss by small margins: 150 +
// 60 passes the queue end, 100 + 50 is not the end a FIN needs, 150 + 50 passes the credit, and
// 140 + 20 includes bytes never sent.
TEST(DaskoTransmit, RefusedFeedbackChangesNothing)
{
    Buffer b(256, 150);
    b.write(200);
    b.send();  // 0..149
    tuzRudpTransmitFinish(b.t);
    struct Case {
        const char *what;
        bool resolve;
        uint64_t offset;
        uint32_t size;
        bool fin;
        daskoresult expected;
    } cases[] = {
        {"empty without fin", false, 10, 0, false, DASKO_ARGUMENT},
        {"above a chunk", false, 0, 1121, false, DASKO_ARGUMENT},
        {"past the queue", false, 150, 60, false, DASKO_ARGUMENT},
        {"fin not at the end", false, 100, 50, true, DASKO_ARGUMENT},
        {"beyond the credit", false, 150, 50, false, DASKO_BACKPRESSURE},
        {"fin beyond the credit", false, 150, 50, true, DASKO_BACKPRESSURE},
        {"never sent", true, 140, 20, false, DASKO_ARGUMENT},
        {"fin never sent", true, 200, 0, true, DASKO_ARGUMENT},
        {"empty without fin", true, 10, 0, false, DASKO_ARGUMENT},
    };
    daskotransmitstate before = b.state();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        daskotransmitchange change;
        // The filler shows that a refused call leaves the caller's change untouched, not even
        // zeroing it.
        memset(&change, 0xAB, sizeof change);
        daskoresult r = c.resolve ? tuzRudpTransmitResolve(b.t, c.offset, c.size, c.fin, true, &change)
                                  : tuzRudpTransmitMarkSent(b.t, c.offset, c.size, c.fin, &change);
        EXPECT_EQ(r, c.expected);
        EXPECT_EQ(change.NewlyAckedBytes, 0xABABABABABABABABu);
        EXPECT_TRUE(sameState(before, b.state()));
    }
    daskotransmitframe f;
    ASSERT_EQ(b.peek(f), DASKO_BACKPRESSURE);
    // Sending a chunk twice is harmless; only new bytes or credit count.
    EXPECT_EQ(b.sent(0, 100), DASKO_OK);  // not yet acknowledged: still a send
    ASSERT_EQ(b.resolve(0, 100, false, true), DASKO_OK);
    // Bytes that are already acknowledged, with no new offset or FIN, make the send a duplicate.
    // The same call just above was still OK because the bytes were unacknowledged.
    EXPECT_EQ(b.sent(0, 100), DASKO_DUPLICATE);
}

TEST(DaskoTransmit, FinishLimitCancelAndRestartFollowTheLifecycle)
{
    Buffer b(256, 10);
    EXPECT_EQ(tuzRudpTransmitSetLimit(b.t, 10), DASKO_DUPLICATE);
    // The limit only rises: an equal or lower value is a duplicate and the old credit stays.
    EXPECT_EQ(tuzRudpTransmitSetLimit(b.t, 5), DASKO_DUPLICATE);
    EXPECT_EQ(b.state().PeerLimit, 10u);
    EXPECT_EQ(tuzRudpTransmitRestart(b.t, 500), DASKO_OK);  // fresh storage
    EXPECT_EQ(b.state().PeerLimit, 500u);
    b.write(100);
    // Queued bytes that are not yet acknowledged block a restart, and so does an unacknowledged
    // FIN further down.
    EXPECT_EQ(tuzRudpTransmitRestart(b.t, 0), DASKO_BACKPRESSURE);
    ASSERT_EQ(tuzRudpTransmitFinish(b.t), DASKO_OK);
    EXPECT_EQ(tuzRudpTransmitFinish(b.t), DASKO_DUPLICATE);
    size_t written = 3;
    uint8_t byte = 1;
    EXPECT_EQ(tuzRudpTransmitWrite(b.t, &byte, 1, &written), DASKO_CLOSED);
    EXPECT_EQ(tuzRudpTransmitMessageWrite(b.t, &byte, 1), DASKO_CLOSED);
    daskotransmitframe f = b.send();
    EXPECT_EQ(f.Fin, 1u);
    EXPECT_EQ(tuzRudpTransmitRestart(b.t, 0), DASKO_BACKPRESSURE);  // FIN in flight
    // Acknowledges the data and the FIN in one call, which completes the stream and allows the
    // restart.
    ASSERT_EQ(b.resolve(0, 100, true, true), DASKO_OK);
    ASSERT_EQ(tuzRudpTransmitRestart(b.t, 77), DASKO_OK);  // write half complete
    daskotransmitstate s = b.state();
    EXPECT_EQ(s.QueuedEnd, 0u);
    EXPECT_EQ(s.HighestSent, 0u);
    EXPECT_FALSE(s.FinQueued);
    EXPECT_EQ(s.PeerLimit, 77u);

    // Cancel drops and erases everything; the second is DUPLICATE.
    b.write(180, 5);
    b.send();
    daskotransmitchange c;
    ASSERT_EQ(tuzRudpTransmitCancel(b.t, &c), DASKO_OK);
    // The credit is 77, so only 77 of the 180 bytes were sent. Cancel releases the 103 unsent ones
    // as well and moves the base to the end of the queue.
    EXPECT_EQ(c.ReleasedBytes, 180u);
    s = b.state();
    EXPECT_TRUE(s.Cancelled);
    EXPECT_EQ(s.BaseOffset, 180u);
    EXPECT_EQ(s.PendingBytes, 0u);
    // Runs past the ring to the end of the block, so the bitmaps behind it must be cleared too.
    for (size_t i = 0; i < b.t->BlockSize - sizeof(daskotransmit); i++)
        ASSERT_EQ(b.t->Ring[i], 0) << i;
    memset(&c, 0xAB, sizeof c);
    EXPECT_EQ(tuzRudpTransmitCancel(b.t, &c), DASKO_DUPLICATE);
    // Unlike a refused call, a duplicate does write the change, so the filler is replaced by 0.
    EXPECT_EQ(c.ReleasedBytes, 0u);
    EXPECT_EQ(tuzRudpTransmitWrite(b.t, &byte, 1, &written), DASKO_CLOSED);
    EXPECT_EQ(tuzRudpTransmitFinish(b.t), DASKO_CLOSED);
    EXPECT_EQ(tuzRudpTransmitSetLimit(b.t, 1000), DASKO_CLOSED);
    EXPECT_EQ(b.peek(f), DASKO_CLOSED);
    EXPECT_EQ(b.sent(0, 10), DASKO_CLOSED);
    EXPECT_EQ(b.resolve(0, 10, false, true), DASKO_CLOSED);
    // Restart is the way out of the cancelled state, and offsets begin at 0 again.
    ASSERT_EQ(tuzRudpTransmitRestart(b.t, 300), DASKO_OK);
    EXPECT_EQ(b.write(10), 10u);
    f = b.send();
    EXPECT_EQ(f.Offset, 0u);
    EXPECT_EQ(f.HighestDelta, 10u);
}

TEST(DaskoTransmit, NothingAllocatesAfterCreate)
{
    Buffer b(1024, 1 << 20);
    // Counting starts after the Buffer exists, so the allocation made by Create stays out of the
    // comparison.
    tuzMemStatsEnable(true);
    xmemstats before, after;
    tuzMemStatsGet(&before);
    for (int round = 0; round < 50; round++) {
        b.write(700, (uint8_t)round);
        daskotransmitframe f = b.send();
        // Every third round, beginning with round 0, reports the chunk lost, which covers the
        // resend path as well.
        b.resolve(f.Offset, f.Size, false, round % 3 != 0);
        daskotransmitframe g;
        if (b.peek(g, true) == DASKO_OK && b.sent(g.Offset, g.Size, g.Fin) != DASKO_ARGUMENT)
            b.resolve(g.Offset, g.Size, g.Fin, true);
        // Settles whatever the probe did not, so each round ends with an empty ring. The next 700
        // bytes then fit into 1024, and over 50 rounds the offsets reach 35000, wrapping the ring
        // many times within the credit.
        b.resolve(f.Offset, f.Size, false, true);
    }
    daskotransmitchange c;
    tuzRudpTransmitCancel(b.t, &c);
    tuzRudpTransmitRestart(b.t, 5);
    tuzMemStatsGet(&after);
    tuzMemStatsEnable(false);
    EXPECT_EQ(after.MallocCalls + after.CallocCalls + after.ReallocCalls + after.MemDupCalls,
              before.MallocCalls + before.CallocCalls + before.ReallocCalls + before.MemDupCalls);
}

}  // namespace
