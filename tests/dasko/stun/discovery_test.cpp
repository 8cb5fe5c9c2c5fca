// The discovery object on a virtual clock: Init's refusals, the fixed send
// schedule with its grace and deadline, back-pressure that never uses an
// attempt, the input that can end a job and the noise that cannot.
#include "crypto_internal.h"
#include "dasko/stun/stun_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace stun_test;

namespace {

constexpr uint64_t kMs = 1000, kS = 1000000;

const daskoaddress kServer = v4("192.0.2.10", 3478);

struct Job {
    daskodiscovery d{};
    Bytes request; // the last offer

    explicit Job(bool fingerprint = false, uint32_t timeoutMs = 0, uint64_t start = 0)
    {
        EXPECT_EQ(tuzRudpDiscoveryInit(&d, &kServer, start, timeoutMs, fingerprint), DASKO_OK);
    }
    daskoresult next(uint64_t now, uint64_t *when = nullptr, size_t capacity = 64)
    {
        uint8_t out[64];
        size_t n = 99;
        uint64_t at = 0;
        daskoresult r = tuzRudpDiscoveryNext(&d, now, out, capacity, &n, &at);
        if (when)
            *when = at;
        if (r == DASKO_OK)
            request.assign(out, out + n);
        else
            EXPECT_EQ(n, 0u);
        return r;
    }
    // Offers and confirms at once; false when nothing was offered.
    bool send(uint64_t now)
    {
        return next(now) == DASKO_OK && tuzRudpDiscoverySent(&d, now) == DASKO_OK;
    }
    const uint8_t *transaction() const { return request.data() + 8; }
    daskoresult input(const Bytes &b, uint64_t now, const daskoaddress &from = kServer)
    {
        return tuzRudpDiscoveryInput(&d, &from, b.data(), b.size(), now);
    }
    daskodiscoverystate state() const
    {
        daskodiscoverystate s;
        EXPECT_EQ(tuzRudpDiscoveryState(&d, &s), DASKO_OK);
        return s;
    }
};

Bytes success(const uint8_t *transaction, const daskoaddress &mapped, bool fingerprint = false)
{
    uint8_t out[64];
    size_t n = 0;
    EXPECT_EQ(tuzRudpStunResponse(transaction, &mapped, fingerprint, out, sizeof out, &n), DASKO_OK);
    return Bytes(out, out + n);
}

TEST(Discovery, InitRefusesAndLeavesTheObject)
{
    daskoaddress linkLocal = v6("fe80::1", 3478), zoned4 = v4("192.0.2.1", 3478), family = kServer,
                 noPort = v4("192.0.2.1", 0), multicast = v4("239.1.1.1", 3478), mapped = v6("::ffff:192.0.2.1", 3478);
    zoned4.Zone = 1;
    family.Family = 5;
    struct Case {
        const char *name;
        const daskoaddress *server;
        uint32_t timeoutMs;
    } cases[] = {
        {"null server", nullptr, 0},
        {"time-out 999", &kServer, 999},
        {"time-out 60001", &kServer, 60001},
        {"time-out 1", &kServer, 1},
        {"port 0", &noPort, 0},
        {"multicast", &multicast, 0},
        {"link-local without zone", &linkLocal, 0},
        {"IPv4 with a zone", &zoned4, 0},
        {"IPv4-mapped", &mapped, 0},
        {"family 5", &family, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        daskodiscovery d;
        std::memset(&d, 0x5A, sizeof d);
        daskodiscovery before = d;
        EXPECT_EQ(tuzRudpDiscoveryInit(&d, c.server, 0, c.timeoutMs, false), DASKO_ARGUMENT);
        EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);
    }
    EXPECT_EQ(tuzRudpDiscoveryInit(nullptr, &kServer, 0, 0, false), DASKO_ARGUMENT);

    dasko::crypto::Primitives saved = dasko::crypto::primitives();
    dasko::crypto::primitives().random = [](void *, size_t) { return false; };
    daskodiscovery d;
    std::memset(&d, 0x5A, sizeof d);
    daskodiscovery before = d;
    EXPECT_EQ(tuzRudpDiscoveryInit(&d, &kServer, 0, 0, false), DASKO_IO_ERROR);
    dasko::crypto::primitives() = saved;
    EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);

    // Accepted bounds; deadlines saturate.
    daskoaddress zoned6 = v6("fe80::1", 3478, 2);
    for (uint32_t t : {1000u, 60000u})
        EXPECT_EQ(tuzRudpDiscoveryInit(&d, &kServer, 5, t, false), DASKO_OK);
    EXPECT_EQ(d.State.DeadlineUs, 5 + 60 * kS);
    EXPECT_EQ(tuzRudpDiscoveryInit(&d, &zoned6, UINT64_MAX - 10, 0, true), DASKO_OK);
    EXPECT_EQ(d.State.DeadlineUs, UINT64_MAX);
    EXPECT_TRUE(d.State.Fingerprint);
    EXPECT_TRUE(stun_test::sameAddress(d.State.Server, zoned6));
}

TEST(Discovery, SevenAttemptsThenGrace)
{
    for (bool fingerprint : {false, true}) {
        SCOPED_TRACE(fingerprint ? "fingerprint" : "plain");
        Job job(fingerprint, 0, 1000);
        uint64_t next;
        EXPECT_EQ(job.state().DeadlineUs, 1000 + 39500 * kMs);
        ASSERT_EQ(job.next(1000, &next), DASKO_OK);
        EXPECT_EQ(next, 1000u);
        ASSERT_EQ(job.request.size(), fingerprint ? 28u : 20u);
        daskostunmessage m;
        ASSERT_EQ(tuzRudpStunDecode(job.request.data(), job.request.size(), &m), DASKO_OK);
        EXPECT_EQ(m.Type, DASKO_STUN_BINDING_REQUEST);
        EXPECT_EQ(m.Fingerprint, fingerprint);
        Bytes first = job.request;
        EXPECT_EQ(job.next(1000, nullptr, first.size() - 1), DASKO_LIMIT);

        std::vector<uint64_t> sent;
        uint64_t now = 1000;
        while (true) {
            daskoresult r = job.next(now, &next);
            if (r == DASKO_OK) {
                EXPECT_EQ(job.request, first); // retransmissions repeat the bytes
                ASSERT_EQ(tuzRudpDiscoverySent(&job.d, now), DASKO_OK);
                sent.push_back(now - 1000);
                continue;
            }
            if (r != DASKO_TIMEOUT || next == UINT64_MAX)
                break;
            // One microsecond early is still too early.
            ASSERT_GT(next, now);
            EXPECT_EQ(job.next(next - 1, &next), DASKO_TIMEOUT);
            now = next;
        }
        EXPECT_EQ(sent, (std::vector<uint64_t>{0, 500 * kMs, 1500 * kMs, 3500 * kMs, 7500 * kMs, 15500 * kMs,
                                               31500 * kMs}));
        daskodiscoverystate s = job.state();
        EXPECT_EQ(s.Reason, DASKO_TIMEOUT);
        EXPECT_EQ(s.Attempts, 7u);
        EXPECT_EQ(now - 1000, 39500 * kMs);
        EXPECT_EQ(s.NextUs, UINT64_MAX);
        // A finished job keeps answering with its reason and erased its secrets.
        EXPECT_EQ(job.next(now + 1, &next), DASKO_TIMEOUT);
        EXPECT_EQ(next, UINT64_MAX);
        EXPECT_TRUE(dasko_test::Bytes(job.d.Transaction, job.d.Transaction + 12) == Bytes(12, 0));
        EXPECT_TRUE(dasko_test::Bytes(job.d.Request, job.d.Request + 28) == Bytes(28, 0));
    }
}

TEST(Discovery, GraceDeadlineAndBackpressure)
{
    // A longer time-out still ends 8 s after the seventh send.
    Job longer(false, 60000);
    for (uint64_t t : {0, 500, 1500, 3500, 7500, 15500, 31500})
        ASSERT_TRUE(longer.send(t * kMs));
    uint64_t next;
    EXPECT_EQ(longer.next(31500 * kMs, &next), DASKO_TIMEOUT);
    EXPECT_EQ(next, 39500 * kMs);
    EXPECT_EQ(longer.next(39500 * kMs), DASKO_TIMEOUT);
    EXPECT_EQ(longer.state().Reason, DASKO_TIMEOUT);

    // A shorter one ends at its deadline with attempts to spare.
    Job shorter(false, 10000);
    for (uint64_t t : {0, 500, 1500, 3500, 7500})
        ASSERT_TRUE(shorter.send(t * kMs));
    EXPECT_EQ(shorter.next(7500 * kMs, &next), DASKO_TIMEOUT);
    EXPECT_EQ(next, 10 * kS);
    EXPECT_EQ(tuzRudpDiscoveryCancel(&shorter.d), DASKO_CANCELLED);

    // Back-pressure: the offer stands until Sent, and the schedule counts
    // from the confirmed send.
    Job held(true);
    ASSERT_EQ(held.next(0), DASKO_OK);
    Bytes offer = held.request;
    ASSERT_EQ(held.next(300 * kMs), DASKO_OK);
    EXPECT_EQ(held.request, offer);
    EXPECT_EQ(held.state().Attempts, 0u);
    ASSERT_EQ(tuzRudpDiscoverySent(&held.d, 300 * kMs), DASKO_OK);
    EXPECT_EQ(tuzRudpDiscoverySent(&held.d, 300 * kMs), DASKO_ARGUMENT); // nothing offered
    EXPECT_EQ(held.next(799 * kMs, &next), DASKO_TIMEOUT);
    EXPECT_EQ(next, 800 * kMs);
    EXPECT_EQ(held.next(800 * kMs), DASKO_OK);

    // A Sent that arrives after the deadline does not count.
    Job late(false, 1000);
    ASSERT_EQ(late.next(0), DASKO_OK);
    EXPECT_EQ(tuzRudpDiscoverySent(&late.d, kS), DASKO_TIMEOUT);
    EXPECT_EQ(late.state().Attempts, 0u);

    // Time never goes backwards; null pointers are refused.
    uint8_t out[64];
    size_t n;
    EXPECT_EQ(tuzRudpDiscoveryNext(&held.d, 700 * kMs, out, sizeof out, &n, &next), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDiscoveryInput(&held.d, &kServer, out, 20, 700 * kMs), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDiscoveryNext(&held.d, kS, nullptr, sizeof out, &n, &next), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDiscoveryNext(&held.d, kS, out, sizeof out, &n, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDiscoveryInput(&held.d, nullptr, out, 20, kS), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDiscoveryState(&held.d, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpDiscoveryCancel(nullptr), DASKO_ARGUMENT);
}

TEST(Discovery, NoiseIsCountedAndChangesNothing)
{
    const daskoaddress mapped = v4("203.0.113.5", 40000);
    for (bool fingerprint : {false, true}) {
        SCOPED_TRACE(fingerprint ? "fingerprint" : "plain");
        Job job(fingerprint);
        ASSERT_EQ(job.next(0), DASKO_OK);
        const uint8_t *t = job.transaction();
        uint8_t other[12];
        std::memcpy(other, t, 12);
        other[11] ^= 1;
        Bytes good = success(t, mapped, fingerprint);

        // Before the first send even a perfect answer is noise.
        EXPECT_EQ(job.input(good, 0), DASKO_BACKPRESSURE);
        ASSERT_EQ(tuzRudpDiscoverySent(&job.d, 0), DASKO_OK);

        daskoaddress otherPort = kServer, otherHost = v4("192.0.2.11", 3478), v6Server = v6("2001:db8::1", 3478);
        otherPort.Port++;
        Bytes longer = good;
        longer.resize(513, 0);
        struct Case {
            const char *name;
            Bytes datagram;
            daskoaddress from;
        } noise[] = {
            {"another port", good, otherPort},
            {"another host", good, otherHost},
            {"another family", good, v6Server},
            {"another transaction", success(other, mapped, fingerprint), kServer},
            {"19 bytes", Bytes(good.begin(), good.begin() + 19), kServer},
            {"513 bytes", longer, kServer},
            {"truncated", Bytes(good.begin(), good.end() - 4), kServer},
            {"a request", message(DASKO_STUN_BINDING_REQUEST, {xorMapped(mapped)}, t), kServer},
            {"an indication", message(DASKO_STUN_BINDING_INDICATION, {xorMapped(mapped)}, t), kServer},
            {"success without a mapping", message(DASKO_STUN_BINDING_SUCCESS, {software()}, t), kServer},
            {"error without a code", message(DASKO_STUN_BINDING_ERROR, {software()}, t), kServer},
            {"wrong fingerprint", withFingerprint(message(0x0101, {xorMapped(mapped)}, t), 1), kServer},
            {"bad mapping", message(0x0101, {xorMapped(v4("224.0.0.1", 1))}, t), kServer},
        };
        uint64_t now = 10 * kMs, next = job.state().NextUs;
        uint64_t counted = 1;
        for (const Case &c : noise) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(job.input(c.datagram, now, c.from), DASKO_BACKPRESSURE);
            EXPECT_EQ(job.state().Discarded, ++counted);
            EXPECT_EQ(job.state().NextUs, next);
            EXPECT_EQ(job.state().Reason, DASKO_OK);
        }
        // Without FINGERPRINT a correct answer is noise only in fingerprint mode.
        Bytes bare = success(t, mapped, false);
        EXPECT_EQ(job.input(bare, now), fingerprint ? DASKO_BACKPRESSURE : DASKO_DONE);
        if (fingerprint) {
            EXPECT_EQ(job.input(good, now), DASKO_DONE);
        }
        daskodiscoverystate s = job.state();
        EXPECT_EQ(s.Reason, DASKO_DONE);
        EXPECT_TRUE(sameAddress(s.Mapped, mapped));
        EXPECT_EQ(s.NextUs, UINT64_MAX);
        // A finished job ignores input without counting it.
        EXPECT_EQ(job.input(good, now), DASKO_DONE);
        EXPECT_EQ(job.state().Discarded, s.Discarded);
        EXPECT_EQ(tuzRudpDiscoveryCancel(&job.d), DASKO_DONE);
        EXPECT_EQ(job.state().Reason, DASKO_DONE);
    }

    // Noise never renews the deadline, and the count saturates.
    Job job(false, 1000);
    ASSERT_TRUE(job.send(0));
    job.d.State.Discarded = UINT64_MAX - 1;
    for (uint64_t t : {500 * kMs, 999 * kMs, 999 * kMs})
        EXPECT_EQ(job.input(message(0x0101, {}, job.transaction()), t), DASKO_BACKPRESSURE);
    EXPECT_EQ(job.state().Discarded, UINT64_MAX);
    EXPECT_EQ(job.input(success(job.transaction(), mapped), kS), DASKO_TIMEOUT);
}

TEST(Discovery, AnswersThatEndTheJob)
{
    const daskoaddress mapped = v4("198.51.100.20", 1234), legacy = v4("198.51.100.21", 999);
    struct Case {
        const char *name;
        Bytes (*response)(const uint8_t *t);
        daskoresult reason;
        uint16_t remote;
        bool mapped;
    } cases[] = {
        {"success", [](const uint8_t *t) { return success(t, v4("198.51.100.20", 1234)); }, DASKO_DONE, 0, true},
        {"legacy mapping only",
         [](const uint8_t *t) { return message(0x0101, {plainMapped(v4("198.51.100.21", 999)), software()}, t); },
         DASKO_DONE, 0, false},
        {"401", [](const uint8_t *t) { return message(0x0111, {errorCode(4, 1)}, t); }, DASKO_PROTOCOL_MISMATCH, 401,
         false},
        {"420 with its list",
         [](const uint8_t *t) { return message(0x0111, {errorCode(4, 20), {0x000A, {0x77, 0x77}}}, t); },
         DASKO_PROTOCOL_MISMATCH, 420, false},
        {"error with an unknown attribute",
         [](const uint8_t *t) { return message(0x0111, {errorCode(5, 0), {0x0015, {1, 2, 3, 4}}}, t); },
         DASKO_PROTOCOL_MISMATCH, 500, false},
        {"success with an unknown mandatory attribute",
         [](const uint8_t *t) { return message(0x0101, {xorMapped(v4("198.51.100.20", 1234)), {0x7777, {}}}, t); },
         DASKO_PROTOCOL_MISMATCH, 0, false},
        {"success with integrity",
         [](const uint8_t *t) { return message(0x0101, {xorMapped(v4("198.51.100.20", 1234)), integrity()}, t); },
         DASKO_PROTOCOL_MISMATCH, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        ASSERT_TRUE(job.send(0));
        ASSERT_TRUE(job.send(500 * kMs));
        // An answer to the first send arriving late still matches.
        EXPECT_EQ(job.input(c.response(job.transaction()), 600 * kMs), c.reason);
        daskodiscoverystate s = job.state();
        EXPECT_EQ(s.Reason, c.reason);
        EXPECT_EQ(s.RemoteError, c.remote);
        EXPECT_EQ(s.Attempts, 2u);
        EXPECT_EQ(s.Discarded, 0u);
        if (c.reason == DASKO_DONE) {
            EXPECT_TRUE(sameAddress(s.Mapped, c.mapped ? mapped : legacy));
        } else {
            EXPECT_EQ(s.Mapped.Family, 0);
        }
        uint64_t next;
        EXPECT_EQ(job.next(700 * kMs, &next), c.reason);
        EXPECT_EQ(next, UINT64_MAX);
    }

    Job cancelled;
    EXPECT_EQ(tuzRudpDiscoveryCancel(&cancelled.d), DASKO_CANCELLED);
    EXPECT_EQ(tuzRudpDiscoveryCancel(&cancelled.d), DASKO_DONE);
    EXPECT_EQ(cancelled.state().Reason, DASKO_CANCELLED);
    EXPECT_EQ(cancelled.next(0), DASKO_CANCELLED);
}

} // namespace
