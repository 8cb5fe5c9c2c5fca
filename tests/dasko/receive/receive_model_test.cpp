// The receive buffer against its python model: random sequences of frames at
// random offsets (duplicates, overlaps, conflicts, credit and final-size
// violations), batches across three streams, reads, peeks, credit, stops,
// resets and restarts. Every outcome, byte read and state must agree, and
// nothing is allocated after creation.
#include "dasko/receive/buffer_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dasko_test;

namespace {

// Prints the state as numbers in the order the model uses. The order is part of the comparison, so
// a field moved here has to move in the model too. Flags print as 0 or 1.
std::string stateText(const daskoreceive *r)
{
    daskoreceivestate s;
    EXPECT_EQ(tuzRudpReceiveState(r, &s), DASKO_OK);
    return modelNumbers({s.ReadOffset, s.HighestOffset, s.FinalOffset, s.Limit, s.BufferedBytes, s.Capacity,
                         s.HasFinal, s.Reset, s.ResetReason, s.Stopped, s.StopReason});
}

// Result code first, then the four counters, again in the model's order.
std::string changeText(daskoresult r, const daskoreceivechange &c)
{
    return modelNumbers({uint64_t(r), c.HighestDelta, c.NewBytes, c.ConsumedDelta, c.NewFinal});
}

// Throws when the text does not start with a number, so a malformed model line ends the test
// instead of passing as 0.
uint64_t number(const std::string &s) { return std::stoull(s); }

// Executes model lines against real buffers. Streams are addressed by their creation order, and
// each outcome comes back as text that can be compared with the model's line directly.
class Replay {
public:
    ~Replay()
    {
        for (daskoreceive *r : streams)
            tuzRudpReceiveDestroy(r);
    }

    // Runs one operation; answers its outcome in the model's notation.
    std::string run(const std::vector<std::string> &op)
    {
        const std::string &name = op[0];
        // Handled before the stream index is read, because the second word of a batch line is the
        // connection credit.
        if (name == "batch")
            return batch(op);
        size_t s = number(op[1]);
        if (name == "create") {
            daskoreceive *r = nullptr;
            daskoresult result = tuzRudpReceiveCreate(uint32_t(number(op[2])), number(op[3]), &r);
            // Appended whatever the result was, so that later indexes still match the model's
            // numbering. The destructor accepts the null a refused creation leaves.
            streams.push_back(r);
            return std::to_string(result);
        }
        daskoreceive *r = streams.at(s);
        // Taken before the operation so that push and check can show that nothing moved.
        std::string before = stateText(r), out;
        daskoreceivechange change = {};
        if (name == "push" || name == "check") {
            Bytes data = modelBytes(op[4]);
            uint64_t offset = number(op[2]);
            bool fin = op[3] == "1";
            // Check takes the same arguments as push and reports the same kind of change, but must
            // not commit it.
            daskoresult result = name == "push" ? tuzRudpReceivePush(r, offset, data.data(), data.size(), fin, &change)
                                                : tuzRudpReceiveCheck(r, offset, data.data(), data.size(), fin, &change);
            out = changeText(result, change);
            // DASKO_DUPLICATE counts as not committed as well: a frame that brings nothing new
            // leaves the state text identical.
            if (result != DASKO_OK || name == "check") {
                EXPECT_EQ(stateText(r), before) << "a frame that is not committed changes nothing";
            }
        } else if (name == "read" || name == "peek") {
            // The capacity is the last word of both forms, while peek has an offset before it. The
            // count starts at 99, so a refused call has to set it to 0 for the text to show a
            // dash.
            size_t capacity = number(op.back()), got = 99;
            // The extra byte keeps the pointer non-null when the model asks for a capacity of 0.
            std::vector<uint8_t> buffer(capacity + 1);
            daskoresult result = name == "read" ? tuzRudpReceiveRead(r, buffer.data(), capacity, &got)
                                                : tuzRudpReceivePeek(r, number(op[2]), buffer.data(), capacity, &got);
            out = std::to_string(result) + " " + modelHex(buffer.data(), got);
        } else if (name == "ready") {
            out = tuzRudpReceiveReady(r) ? "1" : "0";
        } else if (name == "extend") {
            out = std::to_string(tuzRudpReceiveExtend(r, number(op[2])));
        } else if (name == "stop") {
            daskoresult result = tuzRudpReceiveStop(r, uint32_t(number(op[2])), &change);
            out = changeText(result, change);
        } else if (name == "reset") {
            daskoresult result = tuzRudpReceiveReset(r, number(op[2]), uint32_t(number(op[3])), &change);
            out = changeText(result, change);
        } else if (name == "restart") {
            out = std::to_string(tuzRudpReceiveRestart(r, number(op[2])));
        } else {
            ADD_FAILURE() << "unknown operation " << name;
        }
        // The state follows each outcome, so a wrong side effect shows on the line that caused it
        // and not at some later read.
        return out + " | " + stateText(r);
    }

    std::vector<daskoreceive *> streams;

private:
    // A batch line holds the credit, the frame count and then one word per frame in the form
    // stream:offset:fin:hex. The batch is first checked and then pushed with the same frames.
    std::string batch(const std::vector<std::string> &op)
    {
        uint64_t credit = number(op[1]);
        size_t count = number(op[2]);
        // Sized up front and never grown, because the frames below point into these buffers until
        // both calls are done.
        std::vector<Bytes> data(count);
        std::vector<daskoreceiveframe> frames(count);
        for (size_t i = 0; i < count; i++) {
            std::istringstream fields(op[3 + i]);
            std::string s, offset, fin, bytes;
            std::getline(fields, s, ':');
            std::getline(fields, offset, ':');
            std::getline(fields, fin, ':');
            std::getline(fields, bytes, ':');
            data[i] = modelBytes(bytes);
            frames[i] = {streams.at(number(s)), number(offset), data[i].data(), data[i].size(), fin == "1"};
        }
        // Joins the states of all streams, including those the batch does not name, so a write to
        // the wrong stream is noticed.
        auto states = [&] {
            std::string out;
            for (daskoreceive *r : streams)
                out += (out.empty() ? "" : "/") + stateText(r);
            return out;
        };
        std::string before = states();
        daskoreceivebatchchange checked = {}, change = {};
        // The check has to predict the result, the highest offset growth and the new bytes of the
        // push that follows, without touching any stream.
        daskoresult preflight = tuzRudpReceiveCheckBatch(frames.data(), count, credit, &checked);
        EXPECT_EQ(states(), before);
        daskoresult result = tuzRudpReceivePushBatch(frames.data(), count, credit, &change);
        EXPECT_EQ(preflight, result);
        EXPECT_EQ(checked.HighestDelta, change.HighestDelta);
        EXPECT_EQ(checked.NewBytes, change.NewBytes);
        if (result != DASKO_OK) {
            EXPECT_EQ(states(), before) << "nothing is written unless every frame validated";
        }
        return modelNumbers({uint64_t(result), change.HighestDelta, change.NewBytes, change.ConsumedDelta,
                             change.NewFinals, change.Streams}) +
               " | " + states();
    }
};

TEST(DaskoReceiveModel, RandomSequencesAgreeByteForByteWithoutAllocating)
{
    // The seed selects the random sequence, so a failure can be repeated from the seed in its
    // message.
    for (int seed : {1, 2, 3}) {
        std::vector<ModelLine> lines = modelLines("receive", seed, 15000);
        ASSERT_GT(lines.size(), 3u);
        Replay replay;
        AllocationCounter counter;
        size_t created = 0;
        // The creations lead the model's output and run apart from the rest, so that their
        // allocations can be counted separately.
        for (; created < lines.size() && lines[created].op[0] == "create"; created++)
            ASSERT_EQ(replay.run(lines[created].op), lines[created].expected);
        uint64_t creations = counter.calls();
        // Each creation makes at least one counted call. This also shows that the counter is
        // running, without which the equality at the end would prove nothing.
        EXPECT_GE(creations, created);
        for (size_t i = created; i < lines.size(); i++) {
            std::string got = replay.run(lines[i].op);
            // Stops at the first difference, since once the two states diverge the later lines
            // would differ as a consequence. The printed number counts the model's output lines
            // from 1.
            ASSERT_EQ(got, lines[i].expected) << "seed " << seed << " line " << i + 1 << ": " << lines[i].op[0];
        }
        EXPECT_EQ(counter.calls(), creations) << "seed " << seed << ": only creation allocates";
    }
}

} // namespace
