// The transmit buffer replays random sessions of the python model
// (scripts/dasko_send_model.py): every result, output and state agrees, and
// after every operation the needs-sending hierarchy is consistent and finds
// what a linear scan of level 0 finds.
#include "dasko/transmit/send_model.h"
#include "transmit_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dasko_test;

namespace {

// The k and n of a W or M line determine the bytes completely, so the lines need not carry the
// data itself. For k = 1 and n = 3 the bytes are 7, 20 and 33.
std::vector<uint8_t> payload(uint64_t k, uint64_t n)
{
    std::vector<uint8_t> out(n);
    for (uint64_t i = 0; i < n; i++)
        out[i] = (uint8_t)((k * 7 + i * 13) & 255);
    return out;
}

// FNV-1a over 32 bits, which lets a whole peeked chunk be compared as one printed number. An empty
// chunk hashes to the start value, 2166136261.
uint32_t fnv(const uint8_t *data, size_t size)
{
    uint32_t h = 0x811C9DC5;
    for (size_t i = 0; i < size; i++)
        h = (h ^ data[i]) * 0x01000193;
    return h;
}

// The slow reference for Hierarchy::next. It does not wrap: when no bit is set from the start
// position to the end, the answer is kNone, even if an earlier bit is set.
uint32_t linearNext(const dasko::transmit::Hierarchy &h, uint32_t from, uint32_t bits)
{
    for (uint32_t b = from; b < bits; b++)
        if (h.test(b))
            return b;
    return dasko::transmit::kNone;
}

// Every upper bit says whether its byte below is nonzero; the search agrees
// with a scan from a few starting points. Returns the level-0 population.
uint64_t checkHierarchy(const daskotransmit &t, uint32_t salt)
{
    const dasko::transmit::Hierarchy &h = t.Needs;
    for (uint32_t l = 1; l < h.count; l++)
        for (uint32_t b = 0; b < h.bytes[l] * 8; b++) {
            // Spare upper bits, which have no byte below them, must be clear. With 32 bytes at
            // level 0, level 1 has 4 bytes and level 2 one, of which bits 4 to 7 are spare.
            bool below = b < h.bytes[l - 1] && h.level[l - 1][b] != 0;
            bool bit = h.level[l][b >> 3] >> (b & 7) & 1;
            if (below != bit) {
                ADD_FAILURE() << "level " << l << " bit " << b;
                return 0;
            }
        }
    EXPECT_EQ(h.bytes[h.count - 1], 1u);
    // The capacity is a power of two, so the mask gives the ring position: base 300 in a ring of
    // 256 is position 44.
    uint32_t base = (uint32_t)(t.BaseOffset & (t.Capacity - 1));
    // The third start is scattered over the ring by the line index, with the product wrapping at
    // 32 bits; the others are the two ends and the current base.
    for (uint32_t from : {0u, base, (salt * 2654435761u) & (t.Capacity - 1), t.Capacity - 1})
        EXPECT_EQ(h.next(from), linearNext(h, from, t.Capacity)) << "from " << from;
    uint64_t population = 0;
    for (uint32_t i = 0; i < h.bytes[0]; i++)
        population += (uint64_t)__builtin_popcount(h.level[0][i]);
    return population;
}

// The order of the numbers has to match the words the model prints after the bar. The needs count
// comes from checkHierarchy and goes last.
std::string stateOf(const daskotransmit *t, uint64_t needs)
{
    daskotransmitstate s;
    EXPECT_EQ(tuzRudpTransmitState(t, &s), DASKO_OK);
    return std::to_string(s.BaseOffset) + " " + std::to_string(s.QueuedEnd) + " " + std::to_string(s.HighestSent) +
           " " + std::to_string(s.PeerLimit) + " " + std::to_string(s.PendingBytes) + " " +
           std::to_string(s.FinQueued) + " " + std::to_string(s.FinSent) + " " + std::to_string(s.FinAcknowledged) +
           " " + std::to_string(s.Cancelled) + " " + std::to_string(needs);
}

// Runs one operation line and returns its results as the model prints them.
std::string replay(daskotransmit *t, const Words &w)
{
    const std::string &op = w[0];
    auto n = [&](size_t i) { return number(w[i]); };
    std::string out;
    auto put = [&](uint64_t v) { out += (out.empty() ? "" : " ") + std::to_string(v); };
    if (op == "W") {
        std::vector<uint8_t> data = payload(n(1), n(2));
        // Starts nonzero, so a call that leaves it unset prints 7 instead of a plausible 0.
        size_t written = 7;
        put(tuzRudpTransmitWrite(t, data.data(), data.size(), &written));
        put(written);
    } else if (op == "M") {
        std::vector<uint8_t> data = payload(n(1), n(2));
        put(tuzRudpTransmitMessageWrite(t, data.data(), data.size()));
    } else if (op == "F") {
        put(tuzRudpTransmitFinish(t));
    } else if (op == "L") {
        put(tuzRudpTransmitSetLimit(t, n(1)));
    } else if (op == "P") {
        // With a capacity of 0 the vector still holds one byte, so the call gets a real pointer
        // and the zero size alone is tested.
        std::vector<uint8_t> buffer(n(2) ? n(2) : 1, 0xEE);
        daskotransmitframe f = {};
        daskoresult r = tuzRudpTransmitPeek(t, n(1), buffer.data(), n(2), &f);
        put(r);
        if (r == DASKO_OK) {
            put(f.Offset), put(f.Size), put(f.Fin), put(f.HighestDelta), put(fnv(buffer.data(), f.Size));
        }
    } else if (op == "S") {
        daskotransmitchange c = {};
        daskoresult r = tuzRudpTransmitMarkSent(t, n(1), (uint32_t)n(2), n(3), &c);
        put(r);
        if (r == DASKO_OK || r == DASKO_DUPLICATE)
            put(c.HighestDelta);
    } else if (op == "R") {
        daskotransmitchange c = {};
        daskoresult r = tuzRudpTransmitResolve(t, n(1), (uint32_t)n(2), n(3), n(4), &c);
        put(r);
        if (r == DASKO_OK || r == DASKO_DUPLICATE) {
            put(c.NewlyAckedBytes), put(c.ReleasedBytes), put(c.NewFinAcknowledged);
        }
    } else if (op == "C") {
        daskotransmitchange c = {};
        put(tuzRudpTransmitCancel(t, &c));
        // Printed whatever the result, which is why c starts zeroed.
        put(c.ReleasedBytes);
    } else if (op == "X") {
        put(tuzRudpTransmitRestart(t, n(1)));
    } else {
        ADD_FAILURE() << "unknown operation " << op;
    }
    return out;
}

struct Session {
    uint32_t seed, ops, capacity;
};

TEST(DaskoTransmitModel, RandomSessionsAgreeWithTheModel)
{
    const Session sessions[] = {{1, 4000, 256}, {2, 4000, 4096}, {3, 3000, 65536}, {4, 6000, 1024}};
    for (Session run : sessions) {
        SCOPED_TRACE("seed " + std::to_string(run.seed));
        std::vector<Words> lines = sendModel("transmit " + std::to_string(run.seed) + " " +
                                             std::to_string(run.ops) + " " + std::to_string(run.capacity));
        // One header line comes first, then at least one line for each operation. The third word
        // of the header is the initial peer limit.
        ASSERT_GT(lines.size(), run.ops);
        ASSERT_EQ(lines[0].size(), 3u);
        daskotransmit *t = nullptr;
        ASSERT_EQ(tuzRudpTransmitCreate(run.capacity, number(lines[0][2]), &t), DASKO_OK);
        for (size_t i = 1; i < lines.size(); i++) {
            const Words &w = lines[i];
            // A line reads operation, "=", results, "|", state. In "W 5 20 = r 20 | ..." eq is 3
            // and bar is 6, so replay gets words 0 to 2, the results are words 4 and 5, and the
            // state starts at word 7.
            size_t eq = 0, bar = 0;
            for (size_t k = 0; k < w.size(); k++) {
                if (w[k] == "=")
                    eq = k;
                if (w[k] == "|")
                    bar = k;
            }
            auto join = [&](size_t from, size_t to) {
                std::string s;
                for (size_t k = from; k < to; k++)
                    s += (k > from ? " " : "") + w[k];
                return s;
            };
            std::string got = replay(t, Words(w.begin(), w.begin() + (long)eq));
            uint64_t needs = checkHierarchy(*t, (uint32_t)i);
            // Stops at the first difference, because every later line builds on this state.
            ASSERT_EQ(got, join(eq + 1, bar)) << "line " << i + 1 << ": " << join(0, eq);
            ASSERT_EQ(stateOf(t, needs), join(bar + 1, w.size())) << "line " << i + 1 << ": " << join(0, eq);
        }
        tuzRudpTransmitDestroy(t);
    }
}

}  // namespace
