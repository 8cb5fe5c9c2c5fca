// The message assembler: length prefixes split anywhere, one record at a
// time, truncated reads, the clean end at and inside a record, sticky
// failures and cancellation, reuse of the storage.
#include "dasko/dasko_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dasko_test;

namespace {

// Builds the wire form, a 4-byte big-endian length followed by the payload: {1, 2, 3} becomes 0 0
// 0 3 1 2 3.
Bytes record(const Bytes &payload)
{
    Bytes b;
    putBe(b, payload.size(), 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Owns one library assembler for the length of a test. The wrappers preset their size outputs to
// 99, so a call that leaves its output unwritten shows up as 99 and not as a plausible 0.
class Assembler {
public:
    // EXPECT is used because the fatal ASSERT macros cannot be used in a constructor.
    explicit Assembler(uint32_t maximum = 64) { EXPECT_EQ(tuzRudpMessageCreate(maximum, &m), DASKO_OK); }
    ~Assembler() { tuzRudpMessageDestroy(m); }

    daskoresult push(const Bytes &data, size_t *consumed = nullptr)
    {
        size_t used = 99;
        daskoresult r = tuzRudpMessagePush(m, data.data(), data.size(), &used);
        if (consumed)
            *consumed = used;
        return r;
    }
    // On success out is cut to the delivered payload, and on any failure it is emptied. A test
    // that must see whether a failed read touched the buffer has to call tuzRudpMessageRead
    // itself.
    daskoresult read(Bytes &out, size_t capacity, size_t *size = nullptr)
    {
        out.assign(capacity, 0xEE);
        size_t got = 99;
        daskoresult r = tuzRudpMessageRead(m, capacity ? out.data() : nullptr, capacity, &got);
        if (size)
            *size = got;
        out.resize(r == DASKO_OK ? got : 0);
        return r;
    }
    daskoresult peek(size_t *size = nullptr)
    {
        size_t got = 99;
        daskoresult r = tuzRudpMessagePeek(m, &got);
        if (size)
            *size = got;
        return r;
    }
    daskomessagestate state()
    {
        daskomessagestate s;
        EXPECT_EQ(tuzRudpMessageState(m, &s), DASKO_OK);
        return s;
    }

    daskomessage *m = nullptr;
};

TEST(DaskoMessage, CreationAndArguments)
{
    size_t size = 0, base = 0;
    ASSERT_EQ(tuzRudpMessageAllocationSize(0, &base), DASKO_OK);
    ASSERT_EQ(tuzRudpMessageAllocationSize(DASKO_MESSAGE_SIZE_MAX, &size), DASKO_OK);
    // The storage grows by exactly one byte for each byte of maximum, on top of a fixed base.
    EXPECT_EQ(size - base, size_t(DASKO_MESSAGE_SIZE_MAX));
    EXPECT_EQ(tuzRudpMessageAllocationSize(DASKO_MESSAGE_SIZE_MAX + 1, &size), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpMessageAllocationSize(1, nullptr), DASKO_ARGUMENT);
    daskomessage *m = nullptr;
    EXPECT_EQ(tuzRudpMessageCreate(DASKO_MESSAGE_SIZE_MAX + 1, &m), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpMessageCreate(1, nullptr), DASKO_ARGUMENT);
    // A refused creation must leave the caller's pointer as it was.
    EXPECT_EQ(m, nullptr);
    tuzRudpMessageDestroy(nullptr);

    Assembler a;
    size_t n = 5;
    Bytes one = {0};
    EXPECT_EQ(tuzRudpMessagePush(a.m, one.data(), 1, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpMessagePush(nullptr, one.data(), 1, &n), DASKO_ARGUMENT);
    // n started at 5, so this shows that the consumed count is cleared even when the handle is
    // null.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(tuzRudpMessagePush(a.m, nullptr, 1, &n), DASKO_ARGUMENT);
    // Null data is an error only when the size is not zero.
    EXPECT_EQ(tuzRudpMessagePush(a.m, nullptr, 0, &n), DASKO_OK);
    EXPECT_EQ(tuzRudpMessagePeek(a.m, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpMessagePeek(nullptr, &n), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpMessageRead(a.m, nullptr, 1, &n), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpMessageRead(a.m, one.data(), 1, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpMessageRead(nullptr, one.data(), 1, &n), DASKO_ARGUMENT);
    for (auto call : {tuzRudpMessageFinish, tuzRudpMessageReset, tuzRudpMessageRestart})
        EXPECT_EQ(call(nullptr), DASKO_ARGUMENT);
    daskomessagestate s;
    EXPECT_EQ(tuzRudpMessageState(nullptr, &s), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpMessageState(a.m, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(a.state().Maximum, 64u);
    EXPECT_EQ(a.state().Reason, DASKO_OK);
}

TEST(DaskoMessage, MaximumZeroAcceptsOnlyEmptyRecords)
{
    Assembler a(0);
    size_t used = 0, size = 7;
    // The push offers an empty record and the start of a second header. It stops after the first 4
    // bytes, because that record is already complete and has to be read before more is taken.
    ASSERT_EQ(a.push({0, 0, 0, 0, 0, 0, 0, 1}, &used), DASKO_OK);
    EXPECT_EQ(used, 4u);
    ASSERT_EQ(a.peek(&size), DASKO_OK);
    EXPECT_EQ(size, 0u);
    Bytes out;
    ASSERT_EQ(a.read(out, 0, &size), DASKO_OK) << "a null output with capacity 0 consumes an empty record";
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(a.peek(), DASKO_BACKPRESSURE);
    // The header announces 1 byte against a maximum of 0. It is refused once its fourth byte is
    // in, so 0xAA is never consumed and used is 4.
    EXPECT_EQ(a.push({0, 0, 0, 1, 0xAA}, &used), DASKO_MALFORMED);
    EXPECT_EQ(used, 4u) << "the header bytes taken are reported";
    daskomessagestate s = a.state();
    EXPECT_EQ(s.Reason, DASKO_MALFORMED);
    // A failure also clears the parsing progress, so no part of the bad header is left behind.
    EXPECT_EQ(s.HeaderBytes + s.Expected + s.Buffered, 0u);
    // Sticky until Restart.
    for (daskoresult r : {a.push({0}), a.peek(), a.read(out, 8), tuzRudpMessageFinish(a.m), tuzRudpMessageReset(a.m)})
        EXPECT_EQ(r, DASKO_MALFORMED);
    EXPECT_EQ(tuzRudpMessageRestart(a.m), DASKO_OK);
    EXPECT_EQ(a.state().Reason, DASKO_OK);
    EXPECT_EQ(a.push({0, 0, 0, 0}), DASKO_OK);
    EXPECT_EQ(a.peek(), DASKO_OK);
}

TEST(DaskoMessage, HeadersSplitAnywhereAndOneRecordAtATime)
{
    Assembler a(1000);
    // 13 is odd, so i * 13 runs through all 256 byte values before it repeats, and a shifted or
    // swapped piece shows up in the comparison.
    Bytes payload(300);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = uint8_t(i * 13);
    // 300 is 0x012C, so the header is 0 0 1 44. The cuts below separate the two nonzero length
    // bytes, which fails if the length is not kept between pushes.
    Bytes wire = record(payload);
    // The header in pieces of 1, 2 and 1 bytes, then the payload in two.
    size_t used = 0;
    for (auto [from, to] : {std::pair{0, 1}, {1, 3}, {3, 4}, {4, 100}}) {
        ASSERT_EQ(a.push(Bytes(wire.begin() + from, wire.begin() + to), &used), DASKO_OK);
        EXPECT_EQ(used, size_t(to - from));
        // Each piece is consumed in full, yet peek reports BACKPRESSURE until the whole record has
        // arrived.
        EXPECT_EQ(a.peek(), DASKO_BACKPRESSURE);
    }
    EXPECT_EQ(a.state().Expected, 300u);
    EXPECT_EQ(a.state().HeaderBytes, 4u);
    // Two whole records behind: only the current one is taken.
    Bytes rest(wire.begin() + 100, wire.end());
    Bytes next = record({1, 2, 3});
    rest.insert(rest.end(), next.begin(), next.end());
    ASSERT_EQ(a.push(rest, &used), DASKO_OK);
    // The record is 304 bytes and 100 are already in, so 204 of the 211 offered bytes are taken.
    // The 7 bytes of the next record stay with the caller, who must offer them again after a read.
    EXPECT_EQ(used, wire.size() - 100);
    // Refused although the maximum of 1000 would leave room for it: the limit is one unread
    // record, not the free space.
    EXPECT_EQ(a.push(next, &used), DASKO_BACKPRESSURE);
    EXPECT_EQ(used, 0u);
    // Restart would drop the waiting record, so it is refused until that record is read.
    EXPECT_EQ(tuzRudpMessageRestart(a.m), DASKO_BACKPRESSURE);

    // Too small: TRUNCATED with the size, nothing taken or written.
    Bytes out;
    size_t size = 0;
    Bytes small(10, 0xEE);
    size_t got = 0;
    // Calls the library directly, because the wrapper would empty the buffer and hide a partial
    // write.
    EXPECT_EQ(tuzRudpMessageRead(a.m, small.data(), small.size(), &got), DASKO_TRUNCATED);
    EXPECT_EQ(got, 300u);
    EXPECT_EQ(small, Bytes(10, 0xEE));
    // Capacity 0 works as a size query here, while for an empty record the same call consumes it.
    EXPECT_EQ(a.read(out, 0, &size), DASKO_TRUNCATED);
    EXPECT_EQ(size, 300u);
    ASSERT_EQ(a.read(out, 300), DASKO_OK);
    EXPECT_EQ(out, payload);
    EXPECT_EQ(a.peek(), DASKO_BACKPRESSURE);
    // The bytes refused above are accepted now that the read has released the record.
    ASSERT_EQ(a.push(next, &used), DASKO_OK);
    ASSERT_EQ(a.read(out, 64), DASKO_OK);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

TEST(DaskoMessage, FinishAtAndInsideARecord)
{
    // An end is clean only at a record boundary: nothing pushed, or the last record complete. {0,
    // 0, 0, 2, 9} promises 2 payload bytes and brings 1, so finishing there is malformed.
    struct Case {
        const char *name;
        Bytes pushed;
        daskoresult finish;
    } cases[] = {
        {"nothing yet", {}, DASKO_OK},
        {"two header bytes", {0, 0}, DASKO_MALFORMED},
        {"header without its payload", {0, 0, 0, 2}, DASKO_MALFORMED},
        {"half a payload", {0, 0, 0, 2, 9}, DASKO_MALFORMED},
        {"a complete unread record", {0, 0, 0, 2, 9, 8}, DASKO_OK},
    };
    for (const Case &c : cases) {
        // Each case needs its own assembler, because both a failure and a finish stay in force
        // until Restart.
        Assembler a;
        // The first case must finish with no push made at all.
        if (!c.pushed.empty()) {
            ASSERT_EQ(a.push(c.pushed), DASKO_OK) << c.name;
        }
        EXPECT_EQ(tuzRudpMessageFinish(a.m), c.finish) << c.name;
        if (c.finish == DASKO_MALFORMED) {
            EXPECT_EQ(a.state().Reason, DASKO_MALFORMED) << c.name;
            EXPECT_EQ(a.state().Buffered, 0u) << c.name << ": no partial delivery";
            // The stored failure wins over DUPLICATE, which is the answer only after a clean
            // finish.
            EXPECT_EQ(tuzRudpMessageFinish(a.m), DASKO_MALFORMED) << c.name;
            continue;
        }
        EXPECT_EQ(tuzRudpMessageFinish(a.m), DASKO_DUPLICATE) << c.name;
        EXPECT_EQ(a.push({0}), DASKO_CLOSED) << c.name;
        Bytes out;
        // Ready is set only in the case with a complete unread record. The end has not been
        // reached by the reader there, so Reset still succeeds.
        if (a.state().Ready) {
            EXPECT_EQ(tuzRudpMessageReset(a.m), DASKO_OK) << c.name << ": an unread record can still be cancelled";
            continue;
        }
        EXPECT_EQ(a.peek(), DASKO_DONE) << c.name;
        EXPECT_EQ(a.read(out, 8), DASKO_DONE) << c.name;
    }
    // The record before the clean end is still delivered, then DONE.
    Assembler a;
    ASSERT_EQ(a.push({0, 0, 0, 2, 9, 8}), DASKO_OK);
    ASSERT_EQ(tuzRudpMessageFinish(a.m), DASKO_OK);
    // A clean finish does not lift the rule that an unread record blocks Restart.
    EXPECT_EQ(tuzRudpMessageRestart(a.m), DASKO_BACKPRESSURE) << "an unread record";
    Bytes out;
    ASSERT_EQ(a.read(out, 8), DASKO_OK);
    EXPECT_EQ(out, (Bytes{9, 8}));
    EXPECT_TRUE(a.state().Finished);
    EXPECT_EQ(a.peek(), DASKO_DONE);
    // Reading the last record completed the stream, so Reset has nothing left to cancel and
    // reports DONE, unlike the unread case in the loop above.
    EXPECT_EQ(tuzRudpMessageReset(a.m), DASKO_DONE) << "a consumed end is not a cancellation";
    EXPECT_EQ(tuzRudpMessageRestart(a.m), DASKO_OK);
    EXPECT_FALSE(a.state().Finished);
}

TEST(DaskoMessage, ResetCancelsUntilRestart)
{
    Assembler a;
    // The header promises 5 bytes and only 2 arrive, so Reset has both a header and a partial
    // payload to clear.
    ASSERT_EQ(a.push({0, 0, 0, 5, 1, 2}), DASKO_OK);
    EXPECT_EQ(tuzRudpMessageRestart(a.m), DASKO_BACKPRESSURE) << "a live stream";
    ASSERT_EQ(tuzRudpMessageReset(a.m), DASKO_OK);
    EXPECT_EQ(tuzRudpMessageReset(a.m), DASKO_DUPLICATE);
    daskomessagestate s = a.state();
    EXPECT_EQ(s.Reason, DASKO_CANCELLED);
    EXPECT_EQ(s.Buffered + s.HeaderBytes + s.Expected, 0u);
    Bytes out;
    // Preset to a nonzero value to show that a failing peek writes 0.
    size_t size = 5;
    EXPECT_EQ(a.push({1}), DASKO_CANCELLED);
    EXPECT_EQ(a.peek(&size), DASKO_CANCELLED);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(a.read(out, 8), DASKO_CANCELLED);
    EXPECT_EQ(tuzRudpMessageFinish(a.m), DASKO_CANCELLED);
    ASSERT_EQ(tuzRudpMessageRestart(a.m), DASKO_OK);
    // The first byte pushed after Restart must be read as a new header, not as the third byte of
    // the cancelled 5-byte payload.
    ASSERT_EQ(a.push(record({4, 4})), DASKO_OK);
    ASSERT_EQ(a.read(out, 8), DASKO_OK);
    EXPECT_EQ(out, (Bytes{4, 4}));
    // Between records the stream is still live until its end.
    EXPECT_EQ(tuzRudpMessageRestart(a.m), DASKO_BACKPRESSURE);
    // A fresh assembler restarts at once; an empty push does not make it live.
    Assembler b;
    // Left unset because only the result of the push matters here.
    size_t used;
    ASSERT_EQ(tuzRudpMessagePush(b.m, nullptr, 0, &used), DASKO_OK);
    EXPECT_EQ(tuzRudpMessageRestart(b.m), DASKO_OK);
}

} // namespace
