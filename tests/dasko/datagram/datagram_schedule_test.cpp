// Weighted service between datagram channels against the python model
// (scripts/dasko_send_model.py schedule): the pool serves exactly the
// channels the model serves, and each backlogged channel's share of the wire
// bytes converges to its quantum, (4800 - 1200 x priority) x weight, within
// the one packet a turn may overrun.
#include "dasko/transmit/send_model.h"

#include <dasko/datagram.h>

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace dasko_test;

namespace {

TEST(DaskoDatagramSchedule, ServiceMatchesTheModelAndSharesFollowTheQuanta)
{
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const uint32_t packets = 20000;
        std::vector<Words> lines = sendModel("schedule " + std::to_string(seed) + " " + std::to_string(packets));
        ASSERT_GT(lines.size(), 2u);
        ASSERT_EQ(lines[0], Words{"channels"});

        daskodatagramconfig config;
        tuzRudpDatagramConfigInit(&config);
        config.SendCapacity = 64;
        daskodatagrams *pool = nullptr;
        ASSERT_EQ(tuzRudpDatagramCreate(&config, &pool), DASKO_OK);
        std::map<uint32_t, uint64_t> quantum, bytes;
        size_t i = 1;
        for (; lines[i][0] != "w" && lines[i][0] != "s"; i++) {
            daskodatagramchannel c;
            tuzRudpDatagramChannelInit(&c);
            c.Id = (uint32_t)number(lines[i][0]);
            c.Priority = (uint8_t)number(lines[i][1]);
            c.Weight = (uint16_t)number(lines[i][2]);
            ASSERT_EQ(tuzRudpDatagramConfigure(pool, &c), DASKO_OK);
            quantum[c.Id] = (4800 - 1200 * c.Priority) * c.Weight;
        }
        std::vector<uint8_t> payload(DASKO_DATAGRAM_PAYLOAD_MAX, 0x5A);
        for (; i < lines.size() && lines[i][0] != "shares"; i++) {
            const Words &w = lines[i];
            uint32_t id = (uint32_t)number(w[1]);
            if (w[0] == "w") {
                uint64_t sequence;
                ASSERT_EQ(tuzRudpDatagramWrite(pool, id, payload.data(), number(w[2]), 0, 0, &sequence), DASKO_OK);
                continue;
            }
            daskodatagramview v;
            ASSERT_EQ(tuzRudpDatagramPeekSend(pool, &v), DASKO_OK);
            ASSERT_EQ(v.Info.Channel, id) << "line " << i + 1;
            ASSERT_EQ(tuzRudpDatagramSent(pool, v.Info.Ticket, (uint32_t)number(w[2])), DASKO_OK);
            bytes[id] += number(w[2]);
        }
        ASSERT_LT(i, lines.size());
        // Every turn sends at least the quantum and overruns it by less than
        // one packet, so a share lies between these bounds (plus the one
        // unfinished round at the end).
        uint64_t total = 0, quanta = 0;
        for (auto [id, q] : quantum) {
            total += bytes[id];
            quanta += q;
        }
        double overrun = 1200.0 * (double)quantum.size();
        for (auto [id, q] : quantum) {
            double share = (double)bytes[id] / (double)total;
            SCOPED_TRACE("channel " + std::to_string(id));
            EXPECT_GE(share, (double)q / ((double)quanta + overrun) * 0.99);
            EXPECT_LE(share, ((double)q + 1200) / (double)quanta * 1.01);
        }
        tuzRudpDatagramDestroy(pool);
    }
}

}  // namespace
