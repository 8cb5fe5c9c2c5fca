// The message assembler against its python model: random record streams
// pushed in random pieces, reads with random capacities, clean ends inside
// and between records, oversized lengths, resets and restarts. Every
// outcome, payload and state must agree, and nothing is allocated after
// creation.
#include "dasko/receive/buffer_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dasko_test;

namespace {

// The field order is part of the expected text: run appends these numbers after " | " and the test
// compares whole strings, so moving one field makes the lines disagree with the model.
std::string stateText(const daskomessage *m)
{
    daskomessagestate s;
    EXPECT_EQ(tuzRudpMessageState(m, &s), DASKO_OK);
    return modelNumbers({uint64_t(s.Reason), s.Maximum, s.Expected, s.Buffered, s.HeaderBytes, s.Ready, s.Finished});
}

// Turns one operation into "result outputs | state", so a single string comparison checks all
// three. "create" is not handled here, because it replaces the pointer that the test owns.
std::string run(daskomessage *m, const std::vector<std::string> &op)
{
    const std::string &name = op[0];
    std::string out;
    if (name == "push") {
        Bytes data = modelBytes(op[1]);
        size_t used = 0;
        daskoresult r = tuzRudpMessagePush(m, data.data(), data.size(), &used);
        out = std::to_string(r) + " " + std::to_string(used);
    } else if (name == "peek") {
        size_t size = 0;
        daskoresult r = tuzRudpMessagePeek(m, &size);
        out = std::to_string(r) + " " + std::to_string(size);
    } else if (name == "read") {
        size_t capacity = std::stoull(op[1]), size = 0;
        Bytes buffer(capacity);
        // An empty vector's data() may or may not be null, so capacity 0 passes null explicitly.
        daskoresult r = tuzRudpMessageRead(m, capacity ? buffer.data() : nullptr, capacity, &size);
        // Only a successful read is rendered as hex. A truncated one reports the record's full
        // size, which is larger than the buffer, and hexing that many bytes would run past its
        // end.
        out = std::to_string(r) + " " + std::to_string(size) + " " +
              (r == DASKO_OK ? modelHex(buffer.data(), size) : "-");
    } else if (name == "finish") {
        out = std::to_string(tuzRudpMessageFinish(m));
    } else if (name == "reset") {
        out = std::to_string(tuzRudpMessageReset(m));
    } else if (name == "restart") {
        out = std::to_string(tuzRudpMessageRestart(m));
    } else {
        ADD_FAILURE() << "unknown operation " << name;
    }
    return out + " | " + stateText(m);
}

TEST(DaskoMessageModel, RandomRecordStreamsAgreeWithoutAllocating)
{
    for (int seed : {1, 2, 3}) {
        std::vector<ModelLine> lines = modelLines("message", seed, 20000);
        daskomessage *m = nullptr;
        AllocationCounter counter;
        uint64_t creations = 0;
        for (size_t i = 0; i < lines.size(); i++) {
            const ModelLine &l = lines[i];
            if (l.op[0] == "create") {
                // The first create line arrives with m still null, which Destroy must accept.
                tuzRudpMessageDestroy(m);
                m = nullptr;
                uint64_t before = counter.calls();
                ASSERT_EQ(tuzRudpMessageCreate(uint32_t(std::stoul(l.op[1])), &m), DASKO_OK);
                // Only calls made during creation are added here. If two creations cost one call
                // each, creations is 2, and a single allocation in a push would lift the counter
                // to 3 and fail the final comparison.
                creations += counter.calls() - before;
                continue;
            }
            // Stops at the first disagreement, since later states build on it.
            ASSERT_EQ(run(m, l.op), l.expected) << "seed " << seed << " line " << i + 1 << ": " << l.op[0];
        }
        // Without a create line both counts could be 0 and the equality below would prove nothing.
        EXPECT_GT(creations, 0u);
        EXPECT_EQ(counter.calls(), creations) << "seed " << seed << ": only creation allocates";
        tuzRudpMessageDestroy(m);
    }
}

} // namespace
