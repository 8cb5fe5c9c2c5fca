// Two sessions joined by an in-memory network on a virtual clock: every
// datagram one side sends reaches the other after a delay, unless the
// network drops it; jitter reorders and duplication repeats. The clock jumps
// to the next delivery or due time, so a run is exact and repeatable.
// Used by tests and benchmarks alike (no test framework here).
#ifndef NUVO_TESTS_DASKO_SESSION_NETWORK_H
#define NUVO_TESTS_DASKO_SESSION_NETWORK_H

#include <dasko/dasko.h>

#include <cstring>
#include <functional>
#include <queue>
#include <random>
#include <vector>

namespace dasko_net {

struct Conditions {
    double loss = 0;        // share of datagrams dropped
    double duplicate = 0;   // share delivered twice
    uint64_t delayUs = 10000;
    uint64_t jitterUs = 0;  // extra delay drawn uniformly: reordering
    uint64_t seed = 1;
};

// Both protectors as a finished handshake leaves them: packet 1 used and
// seen in each direction.
inline bool cipherPair(daskocipher *&initiator, daskocipher *&responder)
{
    uint8_t a[32], b[32], idA[16], idB[16];
    memset(a, 0x3C, sizeof a);
    memset(b, 0xC3, sizeof b);
    memset(idA, 0x11, sizeof idA);
    memset(idB, 0x22, sizeof idB);
    initiator = responder = nullptr;
    if (tuzRudpCipherCreate(a, b, idA, idB, 0, &initiator) != DASKO_OK ||
        tuzRudpCipherCreate(b, a, idB, idA, 0, &responder) != DASKO_OK)
        return false;
    const uint8_t ping[4] = {DASKO_FRAME_PING, 0, 0, 0};
    uint8_t packet[DASKO_PACKET_MAX], plain[DASKO_PACKET_MAX];
    size_t n = 0, m = 0;
    bool ok = tuzRudpCipherSeal(initiator, ping, sizeof ping, packet, sizeof packet, &n) == DASKO_OK &&
              tuzRudpCipherOpen(responder, packet, n, plain, sizeof plain, &m) == DASKO_OK &&
              tuzRudpCipherSeal(responder, ping, sizeof ping, packet, sizeof packet, &n) == DASKO_OK &&
              tuzRudpCipherOpen(initiator, packet, n, plain, sizeof plain, &m) == DASKO_OK;
    return ok;
}

inline daskosessionconfig defaultConfig(daskorole role)
{
    daskosessionconfig c;
    tuzRudpSessionConfigInit(&c);
    c.Role = role;
    c.Local.MaxStreams = c.Peer.MaxStreams = 4;
    c.StreamCapacity = 4;
    return c;
}

class Network {
public:
    struct Side {
        Network *net = nullptr;
        int index = 0;
        daskosession *s = nullptr;
        uint64_t due = 0;
        daskoresult end = DASKO_OK; // the result that ended it
        uint64_t endedAt = 0;
        uint64_t sent = 0;      // datagrams it handed to the network
        uint64_t delivered = 0; // datagrams the network handed to it
        uint64_t results[32] = {};
        daskoaddress address{}; // where it sends from and is reached, once paths are on
        daskoaddress former{};  // an old address that still reaches it (a rebinding NAT), if set
        uint64_t misrouted = 0;  // datagrams for an address it no longer has
        daskosessionstate state() const
        {
            daskosessionstate st{};
            tuzRudpSessionState(s, &st);
            return st;
        }
    };

    Conditions conditions;
    Side side[2];
    uint64_t now = 1000000;
    std::function<bool(int from, const uint8_t *packet, size_t size)> drop; // programmable loss
    std::function<void()> app; // runs at every step

    explicit Network(const Conditions &c = {}, const std::function<void(daskosessionconfig &)> &adjust = {})
        : conditions(c), rng_(c.seed)
    {
        daskocipher *ci = nullptr, *cr = nullptr;
        if (!cipherPair(ci, cr)) {
            tuzRudpCipherDestroy(ci);
            tuzRudpCipherDestroy(cr);
            return;
        }
        daskocipher *ciphers[2] = {ci, cr};
        for (int i = 0; i < 2; i++) {
            daskosessionconfig config = defaultConfig(i == 0 ? DASKO_INITIATOR : DASKO_RESPONDER);
            if (adjust)
                adjust(config);
            side[i].net = this;
            side[i].index = i;
            if (tuzRudpSessionCreate(&config, ciphers[i], now, &Network::send, &side[i], &side[i].s) != DASKO_OK)
                tuzRudpCipherDestroy(ciphers[i]);
            side[i].due = now;
        }
    }
    ~Network()
    {
        tuzRudpSessionDestroy(side[0].s);
        tuzRudpSessionDestroy(side[1].s);
    }
    Network(const Network &) = delete;
    Network &operator=(const Network &) = delete;

    bool ready() const { return side[0].s && side[1].s; }
    bool active(int i) const { return side[i].end == DASKO_OK; }

    // Gives each side an address and enables paths on both sessions; from
    // then on a datagram reaches a side only at its current address and
    // arrives from the sender's current address.
    bool enablePaths()
    {
        for (int i = 0; i < 2; i++)
            side[i].address = loopback((uint16_t)(40000 + i));
        paths_ = true;
        for (int i = 0; i < 2; i++)
            if (tuzRudpSessionEnablePaths(side[i].s, &side[1 - i].address, &Network::sendPath) != DASKO_OK)
                return false;
        return true;
    }

    static daskoaddress loopback(uint16_t port)
    {
        daskoaddress a{};
        a.Family = 4;
        a.Port = port;
        a.Address[0] = 127;
        a.Address[3] = 1;
        return a;
    }

    static bool same(const daskoaddress &a, const daskoaddress &b)
    {
        return a.Family == b.Family && a.Port == b.Port && a.Zone == b.Zone &&
               memcmp(a.Address, b.Address, sizeof a.Address) == 0;
    }

    // Advances to the next event: deliveries, then polls. False when
    // nothing is left to happen.
    bool step()
    {
        uint64_t next = UINT64_MAX;
        for (const Side &sd : side)
            if (sd.end == DASKO_OK && sd.due < next)
                next = sd.due;
        if (!flight_.empty() && flight_.top().at < next)
            next = flight_.top().at;
        if (next == UINT64_MAX)
            return false;
        if (next > now)
            now = next;
        bool touched[2] = {false, false};
        while (!flight_.empty() && flight_.top().at <= now) {
            Datagram d = flight_.top();
            flight_.pop();
            Side &to = side[d.to];
            if (to.end != DASKO_OK)
                continue;
            if (paths_ && !same(d.destination, to.address) && !same(d.destination, to.former)) {
                to.misrouted++;
                continue;
            }
            to.delivered++;
            daskoresult r = paths_ ? tuzRudpSessionPathInput(to.s, &d.source, d.bytes.data(), d.bytes.size(), now)
                                   : tuzRudpSessionInput(to.s, d.bytes.data(), d.bytes.size(), now);
            to.results[(unsigned)r % 32]++;
            touched[d.to] = true;
            if (r != DASKO_OK && r != DASKO_DUPLICATE && r != DASKO_TOO_OLD && r != DASKO_BACKPRESSURE &&
                r != DASKO_AUTH_FAILED)
                finish(to, r);
        }
        if (app)
            app();
        for (int i = 0; i < 2; i++) {
            Side &sd = side[i];
            if (sd.end != DASKO_OK || (!touched[i] && sd.due > now))
                continue;
            daskoresult r = tuzRudpSessionPoll(sd.s, now, &sd.due);
            if (r != DASKO_OK)
                finish(sd, r);
        }
        return true;
    }

    // Steps until the predicate holds or nothing is left; false on the latter
    // or when the clock passes the limit.
    bool runUntil(const std::function<bool()> &done, uint64_t limitUs = 600000000)
    {
        uint64_t limit = now + limitUs;
        while (!done()) {
            if (now > limit || !step())
                return done();
        }
        return true;
    }

    // Polls a side at the current time so that new local work leaves.
    void kick(int i)
    {
        if (side[i].end == DASKO_OK)
            side[i].due = now;
    }

private:
    struct Datagram {
        uint64_t at;
        uint64_t order;
        int to;
        std::vector<uint8_t> bytes;
        daskoaddress source, destination;
        bool operator>(const Datagram &o) const { return at != o.at ? at > o.at : order > o.order; }
    };

    void finish(Side &sd, daskoresult r)
    {
        sd.end = r;
        sd.endedAt = now;
    }

    static daskoresult send(const void *packet, size_t size, void *context)
    {
        auto *sd = static_cast<Side *>(context);
        sd->net->carry(sd->index, static_cast<const uint8_t *>(packet), size, nullptr);
        return DASKO_OK;
    }

    static daskoresult sendPath(const void *packet, size_t size, const daskoaddress *destination, void *context)
    {
        auto *sd = static_cast<Side *>(context);
        sd->net->carry(sd->index, static_cast<const uint8_t *>(packet), size, destination);
        return DASKO_OK;
    }

    void carry(int from, const uint8_t *packet, size_t size, const daskoaddress *destination)
    {
        side[from].sent++;
        std::uniform_real_distribution<double> unit(0, 1);
        if ((drop && drop(from, packet, size)) || unit(rng_) < conditions.loss)
            return;
        int copies = unit(rng_) < conditions.duplicate ? 2 : 1;
        for (int c = 0; c < copies; c++) {
            uint64_t jitter = conditions.jitterUs ? rng_() % (conditions.jitterUs + 1) : 0;
            flight_.push({now + conditions.delayUs + jitter, order_++, 1 - from,
                          std::vector<uint8_t>(packet, packet + size), side[from].address,
                          destination ? *destination : daskoaddress{}});
        }
    }

    bool paths_ = false;
    std::mt19937_64 rng_;
    uint64_t order_ = 0;
    std::priority_queue<Datagram, std::vector<Datagram>, std::greater<Datagram>> flight_;
};

} // namespace dasko_net

#endif
