// The punch object on a virtual clock: Init's refusals, the per-candidate
// schedule, the 50 ms spacing and round robin across candidates, back-pressure
// repeating one offer, Reject, the deadline and cancellation.
#include "crypto_internal.h"
#include "dasko/stun/stun_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

using namespace stun_test;

namespace {

constexpr uint64_t kMs = 1000;

struct Send {
    uint64_t at;
    uint32_t index;
    Bytes transaction;
};

daskoaddress candidate(int i) { return v4("198.51.100.1", (uint16_t)(4000 + i)); }

struct Burst {
    daskopunch p{};
    std::vector<Send> sends;

    explicit Burst(size_t count, uint32_t timeoutMs = 0)
    {
        std::vector<daskoaddress> list;
        for (size_t i = 0; i < count; i++)
            list.push_back(candidate((int)i));
        EXPECT_EQ(tuzRudpPunchInit(&p, list.data(), count, 0, timeoutMs), DASKO_OK);
    }
    daskoresult next(uint64_t now, uint32_t *index, uint64_t *when, Bytes *datagram = nullptr)
    {
        uint8_t out[64];
        size_t n = 99;
        daskoaddress target{};
        daskoresult r = tuzRudpPunchNext(&p, now, out, sizeof out, &n, &target, index, when);
        if (r == DASKO_OK) {
            EXPECT_EQ(n, 28u);
            EXPECT_TRUE(sameAddress(target, candidate((int)*index)));
            if (datagram)
                datagram->assign(out, out + n);
        } else {
            EXPECT_EQ(n, 0u);
        }
        return r;
    }
    // Sends whatever is offered the moment it is offered, until the job ends.
    daskoresult runAdmittingAll(uint64_t now = 0)
    {
        while (true) {
            uint32_t index;
            uint64_t when;
            Bytes datagram;
            daskoresult r = next(now, &index, &when, &datagram);
            if (r == DASKO_OK) {
                daskostunmessage m;
                EXPECT_EQ(tuzRudpStunDecode(datagram.data(), datagram.size(), &m), DASKO_OK);
                EXPECT_EQ(m.Type, DASKO_STUN_BINDING_INDICATION);
                EXPECT_TRUE(m.Fingerprint);
                sends.push_back({now, index, Bytes(m.Transaction, m.Transaction + 12)});
                r = tuzRudpPunchSent(&p, index, now);
                if (r != DASKO_OK)
                    return r;
                continue;
            }
            if (r != DASKO_TIMEOUT)
                return r;
            EXPECT_GT(when, now);
            if (when == UINT64_MAX)
                return r;
            now = when;
        }
    }
    daskopunchstate state() const
    {
        daskopunchstate s;
        EXPECT_EQ(tuzRudpPunchState(&p, &s), DASKO_OK);
        return s;
    }
};

TEST(Punch, InitRefusesAndLeavesTheObject)
{
    daskoaddress list[9];
    for (int i = 0; i < 9; i++)
        list[i] = candidate(i);
    daskoaddress twice[2] = {candidate(1), candidate(1)};
    daskoaddress otherZone[2] = {v6("fe80::1", 5, 1), v6("fe80::1", 5, 2)};
    daskoaddress unusable[2] = {candidate(0), v4("0.0.0.0", 7)};
    daskoaddress noPort[1] = {v4("198.51.100.1", 0)};
    struct Case {
        const char *name;
        const daskoaddress *candidates;
        size_t count;
        uint32_t timeoutMs;
        daskoresult expected;
    } cases[] = {
        {"null list", nullptr, 1, 0, DASKO_ARGUMENT},
        {"no candidate", list, 0, 0, DASKO_ARGUMENT},
        {"nine candidates", list, 9, 0, DASKO_ARGUMENT},
        {"time-out 999", list, 1, 999, DASKO_ARGUMENT},
        {"time-out 10001", list, 1, 10001, DASKO_ARGUMENT},
        {"same address twice", twice, 2, 0, DASKO_ARGUMENT},
        {"unusable address", unusable, 2, 0, DASKO_ARGUMENT},
        {"port 0", noPort, 1, 0, DASKO_ARGUMENT},
        {"eight candidates", list, 8, 10000, DASKO_OK},
        {"one link-local address in two zones", otherZone, 2, 1000, DASKO_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        daskopunch p;
        std::memset(&p, 0x5A, sizeof p);
        daskopunch before = p;
        EXPECT_EQ(tuzRudpPunchInit(&p, c.candidates, c.count, 7, c.timeoutMs), c.expected);
        if (c.expected != DASKO_OK) {
            EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
            continue;
        }
        EXPECT_EQ(p.State.Count, c.count);
        EXPECT_EQ(p.State.DeadlineUs, 7 + c.timeoutMs * kMs);
        EXPECT_EQ(p.State.NextUs, 7u);
    }
    EXPECT_EQ(tuzRudpPunchInit(nullptr, list, 1, 0, 0), DASKO_ARGUMENT);

    dasko::crypto::Primitives saved = dasko::crypto::primitives();
    dasko::crypto::primitives().random = [](void *, size_t) { return false; };
    daskopunch p;
    std::memset(&p, 0x5A, sizeof p);
    daskopunch before = p;
    EXPECT_EQ(tuzRudpPunchInit(&p, list, 2, 0, 0), DASKO_IO_ERROR);
    dasko::crypto::primitives() = saved;
    EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);

    // An object Init never filled refuses every call.
    daskopunch blank{};
    uint8_t out[64];
    size_t n;
    daskoaddress target;
    uint32_t index;
    uint64_t next;
    daskopunchstate state;
    EXPECT_EQ(tuzRudpPunchNext(&blank, 0, out, sizeof out, &n, &target, &index, &next), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpPunchSent(&blank, 0, 0), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpPunchReject(&blank, 0, 0), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpPunchCancel(&blank), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpPunchState(&blank, &state), DASKO_ARGUMENT);
}

TEST(Punch, OneCandidateSixIndications)
{
    Burst b(1);
    ASSERT_EQ(b.runAdmittingAll(), DASKO_DONE);
    std::vector<uint64_t> times;
    std::set<Bytes> transactions;
    for (const Send &s : b.sends) {
        times.push_back(s.at);
        transactions.insert(s.transaction);
    }
    EXPECT_EQ(times, (std::vector<uint64_t>{0, 200 * kMs, 600 * kMs, 1400 * kMs, 3000 * kMs, 5000 * kMs}));
    EXPECT_EQ(transactions.size(), 6u);
    daskopunchstate s = b.state();
    EXPECT_EQ(s.Reason, DASKO_DONE);
    EXPECT_EQ(s.Candidates[0].Reason, DASKO_DONE);
    EXPECT_EQ(s.Candidates[0].Sent, 6u);
    EXPECT_EQ(s.Sent, 6u);
    EXPECT_EQ(s.Completed, 1u);
    EXPECT_EQ(s.NextUs, UINT64_MAX);
    EXPECT_TRUE(Bytes((const uint8_t *)b.p.Transactions, (const uint8_t *)b.p.Transactions + sizeof b.p.Transactions) ==
                Bytes(sizeof b.p.Transactions, 0));
}

TEST(Punch, CandidatesTakeTurnsFiftyMillisecondsApart)
{
    for (size_t count : {2, 8}) {
        SCOPED_TRACE(count);
        Burst b(count);
        ASSERT_EQ(b.runAdmittingAll(), DASKO_DONE);
        ASSERT_EQ(b.sends.size(), 6 * count);
        std::set<Bytes> transactions;
        std::vector<std::vector<uint64_t>> per(count);
        for (size_t i = 0; i < b.sends.size(); i++) {
            const Send &s = b.sends[i];
            transactions.insert(s.transaction);
            per[s.index].push_back(s.at);
            if (i > 0) {
                EXPECT_GE(s.at - b.sends[i - 1].at, 50 * kMs);
            }
        }
        EXPECT_EQ(transactions.size(), 6 * count);
        // The first round goes in order, one every 50 ms.
        for (size_t i = 0; i < count; i++) {
            EXPECT_EQ(b.sends[i].index, i);
            EXPECT_EQ(b.sends[i].at, i * 50 * kMs);
        }
        // Each candidate keeps at least its own gaps.
        const uint64_t gaps[] = {200, 400, 800, 1600, 2000};
        for (size_t c = 0; c < count; c++) {
            ASSERT_EQ(per[c].size(), 6u);
            for (size_t k = 0; k < 5; k++)
                EXPECT_GE(per[c][k + 1] - per[c][k], gaps[k] * kMs);
        }
        EXPECT_EQ(b.state().Completed, count);
    }

    // Two candidates alternate while both are due.
    Burst two(2);
    ASSERT_EQ(two.runAdmittingAll(), DASKO_DONE);
    for (size_t i = 0; i < two.sends.size(); i++)
        EXPECT_EQ(two.sends[i].index, i % 2);
}

TEST(Punch, BackpressureRepeatsTheOffer)
{
    Burst b(2);
    uint32_t index, again;
    uint64_t next;
    Bytes first, second;
    ASSERT_EQ(b.next(0, &index, &next, &first), DASKO_OK);
    ASSERT_EQ(b.next(30 * kMs, &again, &next, &second), DASKO_OK);
    EXPECT_EQ(again, index);
    EXPECT_EQ(first, second);
    EXPECT_EQ(b.state().Sent, 0u);
    uint8_t out[64];
    size_t n = 5;
    daskoaddress target;
    EXPECT_EQ(tuzRudpPunchNext(&b.p, 30 * kMs, out, 27, &n, &target, &index, &next), DASKO_LIMIT);
    EXPECT_EQ(n, 0u);

    // Late admission: no catch-up, the next gap counts from the real send.
    ASSERT_EQ(tuzRudpPunchSent(&b.p, 0, 1000 * kMs), DASKO_OK);
    ASSERT_EQ(b.next(1000 * kMs, &index, &next), DASKO_TIMEOUT);
    EXPECT_EQ(next, 1050 * kMs);
    ASSERT_EQ(b.next(1050 * kMs, &index, &next), DASKO_OK);
    EXPECT_EQ(index, 1u);
    ASSERT_EQ(tuzRudpPunchSent(&b.p, 1, 1050 * kMs), DASKO_OK);
    ASSERT_EQ(b.next(1100 * kMs, &index, &next), DASKO_TIMEOUT);
    EXPECT_EQ(next, 1200 * kMs);

    // Refusals: time running backwards, an index never offered.
    EXPECT_EQ(tuzRudpPunchSent(&b.p, 0, 1000 * kMs), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpPunchSent(&b.p, 0, 1200 * kMs), DASKO_ARGUMENT);
    ASSERT_EQ(b.next(1200 * kMs, &index, &next), DASKO_OK);
    EXPECT_EQ(tuzRudpPunchSent(&b.p, 1, 1200 * kMs), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpPunchReject(&b.p, 2, 1200 * kMs), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpPunchNext(&b.p, 1100 * kMs, out, sizeof out, &n, &target, &index, &next), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpPunchNext(&b.p, 1200 * kMs, out, sizeof out, &n, nullptr, &index, &next), DASKO_ARGUMENT);
}

TEST(Punch, RejectStopsOneCandidate)
{
    Burst b(2);
    uint32_t index;
    uint64_t next;
    ASSERT_EQ(b.next(0, &index, &next), DASKO_OK);
    ASSERT_EQ(tuzRudpPunchSent(&b.p, 0, 0), DASKO_OK);
    ASSERT_EQ(b.next(60 * kMs, &index, &next), DASKO_OK);
    ASSERT_EQ(index, 1u);
    EXPECT_EQ(tuzRudpPunchReject(&b.p, 0, 60 * kMs), DASKO_ARGUMENT); // not the offer
    ASSERT_EQ(tuzRudpPunchReject(&b.p, 1, 60 * kMs), DASKO_OK);
    daskopunchstate s = b.state();
    EXPECT_EQ(s.Candidates[1].Reason, DASKO_IO_ERROR);
    EXPECT_EQ(s.Failed, 1u);
    EXPECT_TRUE(Bytes((const uint8_t *)b.p.Transactions[1], (const uint8_t *)b.p.Transactions[1] + 72) ==
                Bytes(72, 0));
    // The rejection does not bring the other candidate forward.
    EXPECT_EQ(s.NextUs, 200 * kMs);

    ASSERT_EQ(b.runAdmittingAll(200 * kMs), DASKO_IO_ERROR);
    s = b.state();
    EXPECT_EQ(s.Reason, DASKO_IO_ERROR);
    EXPECT_EQ(s.Candidates[0].Reason, DASKO_DONE);
    EXPECT_EQ(s.Candidates[0].Sent, 6u);
    EXPECT_EQ(s.Candidates[1].Sent, 0u);
    EXPECT_EQ(s.Completed, 1u);
    EXPECT_EQ(s.Sent, 6u);
    // A finished job answers with its reason.
    EXPECT_EQ(tuzRudpPunchSent(&b.p, 0, 9000 * kMs), DASKO_IO_ERROR);
    EXPECT_EQ(tuzRudpPunchCancel(&b.p), DASKO_DONE);
}

TEST(Punch, DeadlineAndCancel)
{
    Burst b(1, 1000);
    ASSERT_EQ(b.runAdmittingAll(), DASKO_TIMEOUT);
    ASSERT_EQ(b.sends.size(), 3u); // 0, 0.2 and 0.6 s
    daskopunchstate s = b.state();
    EXPECT_EQ(s.Candidates[0].Reason, DASKO_TIMEOUT);
    EXPECT_EQ(s.Candidates[0].Sent, 3u);
    EXPECT_EQ(s.NextUs, UINT64_MAX);

    // An admission reported at the deadline is too late.
    Burst late(1, 1000);
    uint32_t index;
    uint64_t next;
    ASSERT_EQ(late.next(0, &index, &next), DASKO_OK);
    EXPECT_EQ(tuzRudpPunchSent(&late.p, 0, 1000 * kMs), DASKO_TIMEOUT);
    EXPECT_EQ(late.state().Sent, 0u);

    // Cancel leaves finished candidates as they are.
    Burst two(2);
    ASSERT_EQ(two.next(0, &index, &next), DASKO_OK);
    ASSERT_EQ(tuzRudpPunchReject(&two.p, 0, 0), DASKO_OK);
    EXPECT_EQ(tuzRudpPunchCancel(&two.p), DASKO_CANCELLED);
    EXPECT_EQ(tuzRudpPunchCancel(&two.p), DASKO_DONE);
    s = two.state();
    EXPECT_EQ(s.Reason, DASKO_CANCELLED);
    EXPECT_EQ(s.Candidates[0].Reason, DASKO_IO_ERROR);
    EXPECT_EQ(s.Candidates[1].Reason, DASKO_CANCELLED);
    EXPECT_EQ(two.next(10, &index, &next), DASKO_CANCELLED);
    EXPECT_EQ(next, UINT64_MAX);
}

} // namespace
