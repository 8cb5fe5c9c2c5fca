// The stream receive buffer: credit, final size and overlap rules, the
// reader side, stop and reset with their credit releases, the atomic batch,
// and erasure of every byte that leaves the ring.
#include "dasko/dasko_fixtures.h"

#include "receive_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <tuple>
#include <vector>

using namespace dasko_test;

namespace {

// The stream's bytes: offset o carries a byte that depends on o.
Bytes streamBytes(uint64_t offset, size_t size)
{
    // The value depends on the absolute offset alone, so chunks that overlap agree on the shared
    // bytes however they were cut. Offset 0 gives 3, offset 1 gives 10 and offset 37 gives 262 -
    // 256 = 6.
    Bytes b(size);
    for (size_t i = 0; i < size; i++)
        b[i] = uint8_t((offset + i) * 7 + 3);
    return b;
}

// The four counters of a change in a form that can be compared and printed: growth of the highest
// offset, bytes not seen before, credit released by discarding, and whether the final size became
// known.
struct Change {
    uint64_t highest, fresh, consumed;
    uint32_t final;
    bool operator==(const Change &) const = default;
};

Change of(const daskoreceivechange &c) { return {c.HighestDelta, c.NewBytes, c.ConsumedDelta, c.NewFinal}; }

// GoogleTest uses this operator to show both values when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Change &c)
{
    return os << "{highest " << c.highest << ", new " << c.fresh << ", consumed " << c.consumed << ", final "
              << c.final << "}";
}

// Owns one receive buffer for the length of a test and wraps the calls with matching stream
// content. The handle stays public, because many tests also call the C functions on it.
class Stream {
public:
    explicit Stream(uint32_t capacity = 1024, uint64_t limit = 1024)
    {
        EXPECT_EQ(tuzRudpReceiveCreate(capacity, limit, &r), DASKO_OK);
    }
    ~Stream() { tuzRudpReceiveDestroy(r); }

    // Sends the content that belongs at this offset. The overload below takes explicit bytes, for
    // frames that are meant to conflict.
    daskoresult push(uint64_t offset, size_t size, bool fin = false, Change *out = nullptr)
    {
        return push(offset, streamBytes(offset, size), fin, out);
    }
    daskoresult push(uint64_t offset, const Bytes &data, bool fin = false, Change *out = nullptr)
    {
        // Starts at zero, so a push that fails without writing its change is reported as all
        // zeros.
        daskoreceivechange c = {};
        daskoresult result = tuzRudpReceivePush(r, offset, data.data(), data.size(), fin, &c);
        if (out)
            *out = of(c);
        return result;
    }
    // Reads up to `capacity` bytes; the result goes to `result`.
    Bytes read(size_t capacity, daskoresult *result = nullptr)
    {
        Bytes out(capacity);
        size_t got = 77;
        daskoresult r2 = tuzRudpReceiveRead(r, out.data(), capacity, &got);
        if (result)
            *result = r2;
        // The count is used only after success. Any other result returns no bytes, and the caller
        // has to look at the result to tell a hole from an end or a cancellation.
        out.resize(r2 == DASKO_OK ? got : 0);
        return out;
    }
    daskoreceivestate state() const
    {
        daskoreceivestate s;
        EXPECT_EQ(tuzRudpReceiveState(r, &s), DASKO_OK);
        return s;
    }
    // True when every ring byte and presence bit is zero.
    bool ringErased() const
    {
        const uint8_t *p = dasko::receive::ring(r);
        // The presence bits follow the data directly, one bit per byte: a ring of 1024 bytes is
        // scanned over 1024 + 128 = 1152 bytes.
        for (size_t i = 0; i < r->Capacity + r->Capacity / 8; i++)
            if (p[i])
                return false;
        return true;
    }

    daskoreceive *r = nullptr;
};

TEST(DaskoReceive, CapacitiesAndCreation)
{
    // Accepts powers of two from 256 to 1 << 20, and 0 as a request for 65536. The refused rows
    // sit next to the bounds or, like 3 << 10, lie inside the range without being a power of two.
    struct Case {
        uint32_t capacity;
        bool valid;
        uint32_t effective;
    } cases[] = {{0, true, 65536}, {256, true, 256}, {1 << 20, true, 1 << 20}, {4096, true, 4096},
                 {128, false, 0},  {255, false, 0}, {257, false, 0},         {3 << 10, false, 0},
                 {1 << 21, false, 0}};
    for (const Case &c : cases) {
        size_t size = 0;
        daskoresult r = tuzRudpReceiveAllocationSize(c.capacity, &size);
        EXPECT_EQ(r, c.valid ? DASKO_OK : DASKO_ARGUMENT) << c.capacity;
        if (c.valid) {
            // For a capacity of 256 this is the header plus 256 data bytes plus 32 bytes of
            // presence bits.
            EXPECT_EQ(size, dasko::receive::kHeader + c.effective + c.effective / 8) << c.capacity;
        }
        daskoreceive *rx = nullptr;
        // A limit of 0 is valid: the stream exists but has no credit until it is extended.
        EXPECT_EQ(tuzRudpReceiveCreate(c.capacity, 0, &rx), c.valid ? DASKO_OK : DASKO_ARGUMENT) << c.capacity;
        if (c.valid) {
            daskoreceivestate s;
            ASSERT_EQ(tuzRudpReceiveState(rx, &s), DASKO_OK);
            EXPECT_EQ(s.Capacity, c.effective);
            EXPECT_EQ(s.Limit, 0u);
        }
        tuzRudpReceiveDestroy(rx);
    }
    daskoreceive *rx = nullptr;
    EXPECT_EQ(tuzRudpReceiveAllocationSize(256, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpReceiveCreate(256, 0, nullptr), DASKO_ARGUMENT);
    // The first limit may not exceed the ring, since credited bytes must have a place. The next
    // call applies the same rule to the default ring, where 65537 is one too many.
    EXPECT_EQ(tuzRudpReceiveCreate(256, 257, &rx), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpReceiveCreate(0, 65537, &rx), DASKO_ARGUMENT);
    // The refused creations left the output pointer alone.
    EXPECT_EQ(rx, nullptr);
    EXPECT_EQ(tuzRudpReceiveCreate(0, 65536, &rx), DASKO_OK);
    tuzRudpReceiveDestroy(rx);
    tuzRudpReceiveDestroy(nullptr);
    daskoreceivestate s;
    EXPECT_EQ(tuzRudpReceiveState(nullptr, &s), DASKO_ARGUMENT);
    EXPECT_FALSE(tuzRudpReceiveReady(nullptr));
}

// The credit is charged on the highest end offset and not on the bytes received. A single byte at
// 99 moves the end from 60 to 100, so it costs 40 while only 1 byte is new.
TEST(DaskoReceive, FramesAgainstCreditFinalSizeAndOverlap)
{
    // Each case starts from bytes 0..59 buffered under a limit of 100, then
    // applies its frame; failures leave everything as it was.
    struct Case {
        const char *name;
        uint64_t offset;
        size_t size;
        bool fin;
        int flip; // index of a byte to corrupt, or -1
        daskoresult result;
        // Compared only when the frame is accepted or a duplicate; in the failing rows it is a
        // placeholder.
        Change change;
    } cases[] = {
        {"last credited byte", 99, 1, false, -1, DASKO_OK, {40, 1, 0, 0}},
        {"first byte beyond credit", 100, 1, false, -1, DASKO_MALFORMED, {}},
        {"offset that overflows", UINT64_MAX, 1, false, -1, DASKO_MALFORMED, {}},
        {"offset at the top of the range", UINT64_MAX - 4, 4, false, -1, DASKO_MALFORMED, {}},
        {"oversized chunk", 0, DASKO_STREAM_CHUNK_MAX + 1, false, -1, DASKO_ARGUMENT, {}},
        {"identical retransmission", 0, 10, false, -1, DASKO_DUPLICATE, {}},
        {"retransmission with one byte changed", 0, 10, false, 9, DASKO_MALFORMED, {}},
        {"overlap that extends", 50, 30, false, -1, DASKO_OK, {20, 20, 0, 0}},
        {"overlap that conflicts before new bytes", 50, 30, false, 2, DASKO_MALFORMED, {}},
        {"empty frame inside", 30, 0, false, -1, DASKO_DUPLICATE, {}},
        {"empty frame ahead charges the hole", 80, 0, false, -1, DASKO_OK, {20, 0, 0, 0}},
        {"FIN below the highest offset", 40, 10, true, -1, DASKO_MALFORMED, {}},
        {"FIN at the highest offset", 50, 10, true, -1, DASKO_OK, {0, 0, 0, 1}},
        {"FIN past a hole", 70, 5, true, -1, DASKO_OK, {15, 5, 0, 1}},
    };
    // UINT64_MAX plus 1 wraps to 0, so a plain comparison of the end with the limit would let that
    // frame through. UINT64_MAX - 4 plus 4 does not wrap and is simply far beyond the credit.
    for (const Case &c : cases) {
        Stream s(1024, 100);
        ASSERT_EQ(s.push(0, 60), DASKO_OK);
        daskoreceivestate before = s.state();
        Bytes data = streamBytes(c.offset, c.size);
        // With 30 bytes at offset 50 and index 2 flipped, the conflict lies at offset 52, in the
        // stored part. The 20 new bytes behind it must not be kept either.
        if (c.flip >= 0)
            data[size_t(c.flip)] ^= 0x40;
        Change checked = {1, 1, 1, 1}, pushed = {1, 1, 1, 1};
        // Filled with ones so that an untouched change can be told from one set to zero.
        daskoreceivechange raw = {1, 1, 1, 1, 0};
        // The check runs first on the same stream, so the push after it also shows that checking
        // committed nothing.
        EXPECT_EQ(tuzRudpReceiveCheck(s.r, c.offset, data.data(), data.size(), c.fin, &raw), c.result) << c.name;
        checked = of(raw);
        EXPECT_EQ(s.push(c.offset, data, c.fin, &pushed), c.result) << c.name;
        // A duplicate still writes its change, as all zeros, whereas a failure leaves the caller's
        // structure alone.
        if (c.result == DASKO_OK || c.result == DASKO_DUPLICATE) {
            EXPECT_EQ(checked, c.change) << c.name;
            EXPECT_EQ(pushed, c.change) << c.name;
        } else {
            EXPECT_EQ(checked, (Change{1, 1, 1, 1})) << c.name << ": a failure writes no change";
            daskoreceivestate after = s.state();
            EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << c.name;
        }
    }
}

// With the end fixed at 60, a frame may neither pass it nor carry a FIN that ends elsewhere: 50 +
// 11 = 61 and 50 + 5 = 55 are both refused, while 50 + 10 = 60 is a plain duplicate.
TEST(DaskoReceive, KnownFinalSizeBindsLaterFrames)
{
    Stream s(1024, 100);
    ASSERT_EQ(s.push(0, 60, true), DASKO_OK);
    struct Case {
        uint64_t offset;
        size_t size;
        bool fin;
        daskoresult result;
    } cases[] = {{50, 11, false, DASKO_MALFORMED}, {60, 1, false, DASKO_MALFORMED}, {50, 5, true, DASKO_MALFORMED},
                 {50, 10, true, DASKO_DUPLICATE},  {60, 0, true, DASKO_DUPLICATE},  {60, 0, false, DASKO_DUPLICATE}};
    for (const Case &c : cases)
        EXPECT_EQ(s.push(c.offset, c.size, c.fin), c.result) << c.offset << "+" << c.size;
    // FIN first, then data: the hole fills and the stream ends cleanly.
    Stream t(1024, 100);
    Change change;
    ASSERT_EQ(t.push(20, 10, true, &change), DASKO_OK);
    // The frame covers 20 to 29, so the highest offset grows by 30 although only 10 bytes arrived;
    // the hole before it is charged as well.
    EXPECT_EQ(change, (Change{30, 10, 0, 1}));
    // This ends at 31, well within the credit of 100 but one past the known end.
    EXPECT_EQ(t.push(25, 6), DASKO_MALFORMED);
    daskoresult r;
    t.read(64, &r);
    // Knowing the end does not make the stream readable. While offset 0 is missing the reader has
    // to wait.
    EXPECT_EQ(r, DASKO_BACKPRESSURE);
    ASSERT_EQ(t.push(0, 20), DASKO_OK);
    EXPECT_EQ(t.read(64), streamBytes(0, 30));
    t.read(64, &r);
    EXPECT_EQ(r, DASKO_DONE);
    // An end that was already read still counts as ready, because a read returns at once with
    // DASKO_DONE.
    EXPECT_TRUE(tuzRudpReceiveReady(t.r));
}

TEST(DaskoReceive, HolesReadsAndPeeks)
{
    Stream s(1024, 100);
    ASSERT_EQ(s.push(10, 10), DASKO_OK);
    daskoresult r;
    EXPECT_TRUE(s.read(64, &r).empty());
    EXPECT_EQ(r, DASKO_BACKPRESSURE);
    EXPECT_FALSE(tuzRudpReceiveReady(s.r));
    Bytes out(64);
    size_t got = 0;
    // Peek can look behind a hole that read cannot pass, as long as the requested offset itself
    // has arrived.
    ASSERT_EQ(tuzRudpReceivePeek(s.r, 10, out.data(), out.size(), &got), DASKO_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(got)), streamBytes(10, 10));
    EXPECT_EQ(tuzRudpReceivePeek(s.r, 0, out.data(), out.size(), &got), DASKO_BACKPRESSURE);

    ASSERT_EQ(s.push(0, 10), DASKO_OK);
    EXPECT_TRUE(tuzRudpReceiveReady(s.r));
    EXPECT_EQ(s.read(7), streamBytes(0, 7));
    // Reads continue where the last one stopped: 7 bytes, then the remaining 13 of the 20, across
    // the border between the two pushed chunks.
    EXPECT_EQ(s.read(64), streamBytes(7, 13));
    EXPECT_EQ(s.state().BufferedBytes, 0u);
    EXPECT_TRUE(s.ringErased()) << "read bytes leave no plaintext behind";
    // Reading grants no credit by itself.
    EXPECT_EQ(s.state().Limit, 100u);

    // At this point 20 bytes have been read and the limit is 100. Offsets from 20 to 100 are valid
    // to ask about, including the limit itself, where no byte can arrive yet; 19 and 101 are
    // caller errors.
    struct Case {
        uint64_t offset;
        size_t capacity;
        daskoresult result;
    } peeks[] = {{19, 8, DASKO_ARGUMENT}, {20, 0, DASKO_ARGUMENT}, {101, 8, DASKO_ARGUMENT},
                 {100, 8, DASKO_BACKPRESSURE}, {20, 8, DASKO_BACKPRESSURE}};
    for (const Case &c : peeks) {
        // Set before each call to prove that a failing peek resets the count.
        got = 5;
        EXPECT_EQ(tuzRudpReceivePeek(s.r, c.offset, out.data(), c.capacity, &got), c.result) << c.offset;
        EXPECT_EQ(got, 0u);
    }
    got = 5;
    EXPECT_EQ(tuzRudpReceiveRead(s.r, out.data(), 0, &got), DASKO_ARGUMENT);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(tuzRudpReceiveRead(s.r, nullptr, 8, &got), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpReceiveRead(s.r, out.data(), 8, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpReceivePeek(s.r, 20, nullptr, 8, &got), DASKO_ARGUMENT);

    // Peek stops at the credit limit and at a known final size.
    ASSERT_EQ(s.push(90, 10, true), DASKO_OK);
    ASSERT_EQ(tuzRudpReceivePeek(s.r, 95, out.data(), out.size(), &got), DASKO_OK);
    EXPECT_EQ(got, 5u);
    // The same offset gave DASKO_BACKPRESSURE above. Now that the stream is known to end there,
    // the answer is that nothing more will come.
    EXPECT_EQ(tuzRudpReceivePeek(s.r, 100, out.data(), out.size(), &got), DASKO_DONE);
}

// Each round moves 200 bytes through a ring of 256, so the position in the ring shifts each time.
// The second round covers offsets 200 to 399: 56 bytes up to the ring's end and 144 from its
// start.
TEST(DaskoReceive, DataWrapsAroundTheRing)
{
    Stream s(256, 256);
    uint64_t offset = 0;
    Bytes all;
    // Chunks arrive out of order over many turns of the ring.
    for (int round = 0; round < 20; round++) {
        // The three chunks cover 100 to 199, 40 to 119 and 0 to 49 of the round. They arrive back
        // to front and overlap by 20 and 10 bytes.
        ASSERT_EQ(s.push(offset + 100, 100), DASKO_OK);
        ASSERT_EQ(s.push(offset + 40, 80), DASKO_OK);
        ASSERT_EQ(s.push(offset, 50), DASKO_OK);
        // One read returns all 200 bytes, even where they are split by the end of the ring.
        Bytes got = s.read(1000);
        EXPECT_EQ(got, streamBytes(offset, 200)) << round;
        offset += 200;
        // The read freed the ring but granted no credit. Without this step the second round would
        // end at 400, beyond the first limit of 256.
        ASSERT_EQ(tuzRudpReceiveExtend(s.r, offset + 256), DASKO_OK);
    }
    EXPECT_TRUE(s.ringErased());
}

// The limit may only grow, and never past the read offset plus the capacity, because bytes beyond
// that would land on unread ones. With 30 bytes read from a ring of 256 the largest limit is 286.
TEST(DaskoReceive, ExtendIsMonotonicAndBoundedByTheRing)
{
    Stream s(256, 100);
    ASSERT_EQ(s.push(0, 50), DASKO_OK);
    s.read(30);
    struct Case {
        uint64_t limit;
        daskoresult result;
    } cases[] = {{99, DASKO_ARGUMENT}, {100, DASKO_DUPLICATE}, {30 + 256 + 1, DASKO_ARGUMENT},
                 {30 + 256, DASKO_OK}, {30 + 256, DASKO_DUPLICATE}};
    for (const Case &c : cases)
        EXPECT_EQ(tuzRudpReceiveExtend(s.r, c.limit), c.result) << c.limit;
    EXPECT_EQ(s.state().Limit, 286u);
    EXPECT_EQ(tuzRudpReceiveExtend(nullptr, 1), DASKO_ARGUMENT);

    Change change;
    Stream stopped(256, 100);
    ASSERT_EQ(tuzRudpReceiveStop(stopped.r, 1, reinterpret_cast<daskoreceivechange *>(&change)), DASKO_OK);
    EXPECT_EQ(tuzRudpReceiveExtend(stopped.r, 200), DASKO_CANCELLED);
    Stream reset(256, 100);
    daskoreceivechange c;
    ASSERT_EQ(tuzRudpReceiveReset(reset.r, 10, 1, &c), DASKO_OK);
    // A reset stream answers differently from a stopped one: DASKO_CLOSED here, DASKO_CANCELLED
    // above.
    EXPECT_EQ(tuzRudpReceiveExtend(reset.r, 200), DASKO_CLOSED);
}

// Credit charged on a stream must be given back exactly once, even for bytes that are never read.
// ConsumedDelta carries that release to the caller.
TEST(DaskoReceive, StopReleasesEveryChargedOffsetOnce)
{
    Stream s(1024, 1024);
    ASSERT_EQ(s.push(0, 300), DASKO_OK);
    ASSERT_EQ(s.push(400, 100), DASKO_OK); // a hole at 300..399 is charged too
    EXPECT_EQ(s.read(100).size(), 100u);
    daskoreceivechange c;
    ASSERT_EQ(tuzRudpReceiveStop(s.r, 7, &c), DASKO_OK);
    // The highest offset is 500 and 100 bytes were already read, so 500 - 100 = 400 offsets are
    // released, the hole among them.
    EXPECT_EQ(of(c), (Change{0, 0, 400, 0}));
    daskoreceivestate st = s.state();
    // The read offset jumps to the highest offset, which keeps the same range from being released
    // again later.
    EXPECT_EQ(st.ReadOffset, 500u);
    EXPECT_EQ(st.BufferedBytes, 0u);
    EXPECT_FALSE(st.HasFinal) << "no final size is invented";
    EXPECT_EQ(st.Limit, 1024u);
    EXPECT_TRUE(s.ringErased());

    // Later frames are checked and discarded; their new charge is released at once.
    Change change;
    ASSERT_EQ(s.push(600, 100, false, &change), DASKO_OK);
    // The end moves from 500 to 700, so 200 is charged and released in the same step, although the
    // frame held only 100 bytes. NewBytes stays 0 because nothing is stored.
    EXPECT_EQ(change, (Change{200, 0, 200, 0}));
    EXPECT_EQ(s.push(0, 100, false, &change), DASKO_DUPLICATE);
    // Stopping does not suspend the credit rule: 1000 + 25 = 1025 is one past the limit.
    EXPECT_EQ(s.push(1000, 25), DASKO_MALFORMED);
    EXPECT_TRUE(s.ringErased());
    daskoresult r;
    s.read(10, &r);
    EXPECT_EQ(r, DASKO_CANCELLED);
    Bytes out(8);
    size_t got;
    EXPECT_EQ(tuzRudpReceivePeek(s.r, 700, out.data(), 8, &got), DASKO_CANCELLED);
    // Ready is true without any data, since a read would return at once with the cancellation.
    EXPECT_TRUE(tuzRudpReceiveReady(s.r));

    // The reason is fixed by the first stop. Another one is a caller error, while the same one
    // again is a harmless repeat.
    EXPECT_EQ(tuzRudpReceiveStop(s.r, 8, &c), DASKO_ARGUMENT);
    // Ones go in so that the check shows the duplicate writing zeros, meaning no second release.
    c = {1, 1, 1, 1, 1};
    EXPECT_EQ(tuzRudpReceiveStop(s.r, 7, &c), DASKO_DUPLICATE);
    EXPECT_EQ(of(c), (Change{}));

    // The storage waits for the real final size before it is reused.
    EXPECT_EQ(tuzRudpReceiveRestart(s.r, 100), DASKO_BACKPRESSURE);
    // The FIN fixes the end at 750. Only now can no further frame raise the charge, so the storage
    // may serve a new stream.
    ASSERT_EQ(s.push(700, 50, true, &change), DASKO_OK);
    EXPECT_EQ(change, (Change{50, 0, 50, 1}));
    EXPECT_EQ(tuzRudpReceiveRestart(s.r, 100), DASKO_OK);
    st = s.state();
    // The three unsigned offsets are added so that one check covers them all.
    EXPECT_EQ(st.ReadOffset + st.HighestOffset + st.BufferedBytes, 0u);
    EXPECT_FALSE(st.Stopped || st.HasFinal);
    EXPECT_EQ(st.Limit, 100u);
}

// A stop that comes too late changes nothing: neither a fully read stream nor a reset one becomes
// stopped, and each keeps the ending it already had.
TEST(DaskoReceive, StopAfterAConsumedEndOrAResetIsADuplicate)
{
    Stream s(256, 256);
    ASSERT_EQ(s.push(0, 10, true), DASKO_OK);
    s.read(10);
    daskoreceivechange c = {1, 1, 1, 1, 1};
    EXPECT_EQ(tuzRudpReceiveStop(s.r, 1, &c), DASKO_DUPLICATE);
    EXPECT_EQ(of(c), (Change{}));
    daskoresult r;
    s.read(10, &r);
    EXPECT_EQ(r, DASKO_DONE) << "the clean end is kept";
    Stream t(256, 256);
    ASSERT_EQ(tuzRudpReceiveReset(t.r, 5, 3, &c), DASKO_OK);
    EXPECT_EQ(tuzRudpReceiveStop(t.r, 1, &c), DASKO_DUPLICATE);
    EXPECT_FALSE(t.state().Stopped);
    EXPECT_EQ(tuzRudpReceiveStop(nullptr, 1, &c), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpReceiveStop(t.r, 1, nullptr), DASKO_ARGUMENT);
}

// The stream has received 200 bytes, read 50 and may go up to 400. A final size of 199 would cut
// off bytes that arrived and 401 would exceed the credit, so both are refused.
TEST(DaskoReceive, ResetChargesTheFinalSizeAndRefusesContradictions)
{
    Stream s(1024, 400);
    ASSERT_EQ(s.push(0, 200), DASKO_OK);
    s.read(50);
    daskoreceivechange c;
    struct Case {
        uint64_t final;
        uint32_t reason;
        daskoresult result;
    } contradictions[] = {{199, 1, DASKO_MALFORMED}, {401, 1, DASKO_MALFORMED}};
    for (const Case &k : contradictions)
        EXPECT_EQ(tuzRudpReceiveReset(s.r, k.final, k.reason, &c), k.result) << k.final;
    ASSERT_EQ(tuzRudpReceiveReset(s.r, 300, 9, &c), DASKO_OK);
    // The final size of 300 charges another 100 beyond the 200 received. The release covers
    // everything unread, 300 - 50 = 250.
    EXPECT_EQ(of(c), (Change{100, 0, 250, 1}));
    daskoreceivestate st = s.state();
    EXPECT_EQ(st.ReadOffset, 300u);
    EXPECT_EQ(st.HighestOffset, 300u);
    EXPECT_EQ(st.FinalOffset, 300u);
    EXPECT_TRUE(st.Reset && st.HasFinal);
    EXPECT_EQ(st.ResetReason, 9u);
    EXPECT_TRUE(s.ringErased());
    c = {1, 1, 1, 1, 1};
    // Only an exact repeat is a duplicate. A different reason or size contradicts the first reset
    // and is malformed.
    EXPECT_EQ(tuzRudpReceiveReset(s.r, 300, 9, &c), DASKO_DUPLICATE);
    EXPECT_EQ(of(c), (Change{}));
    EXPECT_EQ(tuzRudpReceiveReset(s.r, 300, 8, &c), DASKO_MALFORMED);
    EXPECT_EQ(tuzRudpReceiveReset(s.r, 301, 9, &c), DASKO_MALFORMED);
    // Frames after the reset are harmless as long as they keep to the facts.
    Change change = {1, 1, 1, 1};
    // This frame ends at 300 with a FIN and so agrees with the reset; the next one ends at 301 and
    // does not.
    EXPECT_EQ(s.push(250, 50, true, &change), DASKO_DUPLICATE);
    EXPECT_EQ(change, (Change{}));
    EXPECT_EQ(s.push(250, 51), DASKO_MALFORMED);
    daskoresult r;
    s.read(10, &r);
    EXPECT_EQ(r, DASKO_CANCELLED);

    // A known final size binds the reset; a consumed clean end absorbs it.
    Stream t(1024, 400);
    ASSERT_EQ(t.push(0, 20, true), DASKO_OK);
    EXPECT_EQ(tuzRudpReceiveReset(t.r, 30, 1, &c), DASKO_MALFORMED);
    t.read(100);
    // The reader already has the whole stream, so the reset is treated as old news and the state
    // does not become reset.
    EXPECT_EQ(tuzRudpReceiveReset(t.r, 20, 1, &c), DASKO_DUPLICATE);
    EXPECT_FALSE(t.state().Reset);

    // A stopped stream learns its final size from the reset.
    Stream u(1024, 400);
    ASSERT_EQ(u.push(0, 100), DASKO_OK);
    ASSERT_EQ(tuzRudpReceiveStop(u.r, 1, &c), DASKO_OK);
    ASSERT_EQ(tuzRudpReceiveReset(u.r, 150, 2, &c), DASKO_OK);
    // The stop had already released the first 100 offsets, so the reset charges and releases only
    // the 50 between 100 and 150.
    EXPECT_EQ(of(c), (Change{50, 0, 50, 1}));
    // With the final size known and nothing left to release, the stopped stream can be restarted.
    EXPECT_EQ(tuzRudpReceiveRestart(u.r, 10), DASKO_OK);
}

// Storage can be reused when it is fresh or when the old stream is over for both sides. A known
// end is not enough while the reader still has bytes to fetch.
TEST(DaskoReceive, RestartOnlyReusesQuiescentStorage)
{
    Stream s(256, 256);
    EXPECT_EQ(tuzRudpReceiveRestart(s.r, 257), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpReceiveRestart(nullptr, 0), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpReceiveRestart(s.r, 10), DASKO_OK) << "fresh";
    EXPECT_EQ(s.state().Limit, 10u);
    // The restart lowered the limit to 10, and this frame uses it up exactly.
    ASSERT_EQ(s.push(0, 10, true), DASKO_OK);
    EXPECT_EQ(tuzRudpReceiveRestart(s.r, 10), DASKO_BACKPRESSURE) << "end known, not consumed";
    s.read(5);
    EXPECT_EQ(tuzRudpReceiveRestart(s.r, 10), DASKO_BACKPRESSURE);
    s.read(5);
    EXPECT_EQ(tuzRudpReceiveRestart(s.r, 256), DASKO_OK);
    // The bytes sit behind a hole at 0 to 4 with no end known, so the stream is in the middle of
    // its life.
    ASSERT_EQ(s.push(5, 5), DASKO_OK);
    EXPECT_EQ(tuzRudpReceiveRestart(s.r, 10), DASKO_BACKPRESSURE) << "live";
}

// Ready follows the byte at the read offset and not the amount buffered: five bytes behind a
// one-byte hole do not count.
TEST(DaskoReceive, ReadyReflectsWhatAReadWouldReturn)
{
    Stream s(256, 256);
    EXPECT_FALSE(tuzRudpReceiveReady(s.r));
    ASSERT_EQ(s.push(1, 5), DASKO_OK);
    EXPECT_FALSE(tuzRudpReceiveReady(s.r));
    ASSERT_EQ(s.push(0, 1, false), DASKO_OK);
    EXPECT_TRUE(tuzRudpReceiveReady(s.r));
    s.read(6);
    EXPECT_FALSE(tuzRudpReceiveReady(s.r));
    // An empty frame with a FIN at offset 6 brings no data but turns a stream that was waiting
    // into one that has ended.
    ASSERT_EQ(s.push(6, 0, true), DASKO_OK);
    EXPECT_TRUE(tuzRudpReceiveReady(s.r)) << "clean end";
}

// The STREAM frames of one packet.
struct Batch {
    // A deque leaves its elements in place when it grows, so the pointers already stored in the
    // frames stay valid.
    std::deque<Bytes> data;
    std::vector<daskoreceiveframe> frames;
    void add(daskoreceive *r, uint64_t offset, Bytes bytes, bool fin = false)
    {
        data.push_back(std::move(bytes));
        frames.push_back({r, offset, data.back().data(), data.back().size(), fin});
    }
    void add(daskoreceive *r, uint64_t offset, size_t size, bool fin = false)
    {
        add(r, offset, streamBytes(offset, size), fin);
    }
    // Leaves the frames as they are, so a test can send the same batch twice.
    daskoresult push(uint64_t credit, daskoreceivebatchchange *change)
    {
        return tuzRudpReceivePushBatch(frames.data(), frames.size(), credit, change);
    }
};

// Frames of one batch are compared with each other as well as with the ring. Offsets 0 to 9 and 5
// to 14 overlap by 5 bytes, which leaves 15 new ones.
TEST(DaskoReceiveBatch, OverlapsInsideABatchAreComparedAndCountedOnce)
{
    Stream s;
    Batch equal;
    equal.add(s.r, 0, 10);
    equal.add(s.r, 5, 10);
    daskoreceivebatchchange c = {};
    ASSERT_EQ(equal.push(10000, &c), DASKO_OK);
    EXPECT_EQ(c.NewBytes, 15u);
    EXPECT_EQ(c.HighestDelta, 15u);
    EXPECT_EQ(c.Streams, 1u);
    EXPECT_EQ(s.state().BufferedBytes, 15u);

    Stream t;
    Batch unequal;
    unequal.add(t.r, 0, 10);
    Bytes changed = streamBytes(5, 10);
    // Index 2 of a chunk that starts at 5 is offset 7, inside the overlap with the first frame.
    changed[2] ^= 1;
    unequal.add(t.r, 5, changed);
    EXPECT_EQ(unequal.push(10000, &c), DASKO_MALFORMED);
    // The first frame was valid on its own, yet it is not stored either: a batch is written as a
    // whole or not at all.
    EXPECT_EQ(t.state().HighestOffset, 0u);
    EXPECT_EQ(t.state().BufferedBytes, 0u);
    EXPECT_TRUE(t.ringErased()) << "nothing stored";
}

// Each stream grows to 600 through a single byte at offset 599. A credit of 1000 would cover
// either stream alone, but the connection pays for both, and 1200 is the first value that
// suffices.
TEST(DaskoReceiveBatch, ConnectionCreditIsTheSumOfGrowths)
{
    struct Case {
        uint64_t credit;
        daskoresult result;
    } cases[] = {{1000, DASKO_MALFORMED}, {1199, DASKO_MALFORMED}, {1200, DASKO_OK}};
    for (const Case &k : cases) {
        Stream a, b;
        Batch batch;
        batch.add(a.r, 599, 1);
        batch.add(b.r, 599, 1);
        daskoreceivebatchchange c = {};
        EXPECT_EQ(batch.push(k.credit, &c), k.result) << k.credit;
        // The refused batches must leave both streams at 0, including the one whose growth would
        // have fitted.
        EXPECT_EQ(a.state().HighestOffset + b.state().HighestOffset, k.result == DASKO_OK ? 1200u : 0u);
        if (k.result == DASKO_OK) {
            EXPECT_EQ(c.HighestDelta, 1200u);
            EXPECT_EQ(c.NewBytes, 2u);
            EXPECT_EQ(c.Streams, 2u);
        }
    }
}

TEST(DaskoReceiveBatch, RefusesBadShapesAndFinContradictions)
{
    Stream a, b;
    daskoreceivebatchchange c = {};
    daskoreceiveframe one = {a.r, 0, nullptr, 0, false};
    EXPECT_EQ(tuzRudpReceiveCheckBatch(nullptr, 1, 100, &c), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpReceiveCheckBatch(&one, 0, 100, &c), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpReceiveCheckBatch(&one, 1, 100, nullptr), DASKO_ARGUMENT);
    std::vector<daskoreceiveframe> many(DASKO_FRAMES_MAX + 1, one);
    EXPECT_EQ(tuzRudpReceiveCheckBatch(many.data(), many.size(), 100, &c), DASKO_ARGUMENT);
    // Nothing in these frames is new, so the largest permitted count is accepted in shape and
    // reported as a duplicate.
    EXPECT_EQ(tuzRudpReceiveCheckBatch(many.data(), DASKO_FRAMES_MAX, 100, &c), DASKO_DUPLICATE)
        << "64 empty frames cost 16 bytes each and fit";
    Bytes eight(8, 0);
    // All frames carry the same eight bytes at offset 0, so they agree with each other and only
    // their total size is being tested.
    for (daskoreceiveframe &f : many)
        f = {a.r, 0, eight.data(), eight.size(), false};
    EXPECT_EQ(tuzRudpReceiveCheckBatch(many.data(), 47, 100, &c), DASKO_OK) << "47 frames of 24 bytes fit";
    // At 16 bytes of overhead plus 8 of data, 47 frames take 1128 bytes and 48 take 1152. A full
    // chunk of 1120 with its overhead takes 1136 and is accepted in the table below, so the bound
    // lies between.
    EXPECT_EQ(tuzRudpReceiveCheckBatch(many.data(), 48, 100, &c), DASKO_LIMIT);
    daskoreceiveframe nobody = {nullptr, 0, nullptr, 0, false};
    EXPECT_EQ(tuzRudpReceiveCheckBatch(&nobody, 1, 100, &c), DASKO_ARGUMENT);

    // The outcome of a frame can depend on the ones before it in the same batch. A FIN at 10
    // refuses a later frame ending at 15, and a frame ending at 15 refuses a later FIN at 10.
    struct Case {
        const char *name;
        std::vector<std::tuple<int, uint64_t, size_t, bool>> frames; // stream, offset, size, fin
        uint64_t credit;
        daskoresult result;
        // Counts streams whose end became known and not FIN flags: two agreeing FINs on one stream
        // and one on the other make 2.
        uint32_t newFinals;
    } cases[] = {
        {"one full chunk fills the packet", {{0, 0, DASKO_STREAM_CHUNK_MAX, false}}, 1120, DASKO_OK, 0},
        {"credit one byte short", {{0, 0, DASKO_STREAM_CHUNK_MAX, false}}, 1119, DASKO_MALFORMED, 0},
        {"data beyond one packet", {{0, 0, 600, false}, {1, 0, 600, false}}, 100000, DASKO_LIMIT, 0},
        {"FIN then a frame beyond it", {{0, 0, 10, true}, {0, 5, 10, false}}, 100000, DASKO_MALFORMED, 0},
        {"frame then a FIN below it", {{0, 0, 15, false}, {0, 5, 5, true}}, 100000, DASKO_MALFORMED, 0},
        {"two FINs that disagree", {{0, 0, 10, true}, {0, 10, 5, true}}, 100000, DASKO_MALFORMED, 0},
        {"FINs that agree", {{0, 0, 10, true}, {0, 5, 5, true}, {1, 0, 3, true}}, 100000, DASKO_OK, 2},
        {"a bad frame spoils the batch", {{1, 0, 10, false}, {0, 2045, 10, false}}, 100000, DASKO_MALFORMED, 0},
    };
    for (const Case &k : cases) {
        // Stream 0 in the table is x and any other number is y. The limit of 2048 on x is what the
        // frame at 2045 breaks, since 2045 + 10 = 2055.
        Stream x(2048, 2048), y(2048, 1024);
        Batch batch;
        for (auto [stream, offset, size, fin] : k.frames)
            batch.add(stream ? y.r : x.r, offset, size, fin);
        daskoreceivebatchchange change = {};
        EXPECT_EQ(batch.push(k.credit, &change), k.result) << k.name;
        if (k.result != DASKO_OK) {
            // In the last row the frame for y is fine and comes first, and still y must stay
            // empty.
            EXPECT_EQ(x.state().HighestOffset + y.state().HighestOffset, 0u) << k.name;
        } else {
            EXPECT_EQ(change.NewFinals, k.newFinals) << k.name;
        }
    }
}

// Three kinds of stream share one packet. The live one stores its bytes, the stopped one only
// charges and releases, and the reset one checks that the frame fits its final size.
TEST(DaskoReceiveBatch, StoppedAndResetStreamsInABatch)
{
    Stream live, stopped, reset;
    daskoreceivechange c;
    ASSERT_EQ(stopped.push(0, 100), DASKO_OK);
    ASSERT_EQ(tuzRudpReceiveStop(stopped.r, 1, &c), DASKO_OK);
    ASSERT_EQ(tuzRudpReceiveReset(reset.r, 50, 1, &c), DASKO_OK);
    Batch batch;
    batch.add(live.r, 0, 20);
    batch.add(stopped.r, 100, 30, true);
    // Lies within the frame before it and ends at the same 130, so it adds nothing and its FIN
    // agrees.
    batch.add(stopped.r, 120, 10, true);
    batch.add(reset.r, 40, 10, true);
    daskoreceivebatchchange change = {};
    ASSERT_EQ(batch.push(1000, &change), DASKO_OK);
    // The growth is 20 on the live stream and 30 on the stopped one, which goes from 100 to 130.
    // The reset stream already stands at its final size of 50.
    EXPECT_EQ(change.HighestDelta, 50u);
    EXPECT_EQ(change.NewBytes, 20u);
    EXPECT_EQ(change.ConsumedDelta, 30u);
    EXPECT_EQ(change.NewFinals, 1u);
    // The reset stream is counted here although it contributed nothing to the totals.
    EXPECT_EQ(change.Streams, 3u);
    daskoreceivestate s = stopped.state();
    EXPECT_EQ(s.ReadOffset, 130u);
    EXPECT_TRUE(s.HasFinal);
    EXPECT_EQ(s.FinalOffset, 130u);
    EXPECT_TRUE(stopped.ringErased());
    EXPECT_EQ(reset.state().HighestOffset, 50u);

    // Everything again: nothing new.
    ASSERT_EQ(batch.push(0, &change), DASKO_DUPLICATE);
    EXPECT_EQ(change.HighestDelta + change.NewBytes + change.ConsumedDelta + change.NewFinals, 0u);
}

} // namespace
