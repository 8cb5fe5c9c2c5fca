// Sessions over protectors from a real in-memory handshake: two peers with
// fixed keys run the whole handshake, and each side's session is created
// from its protector and the parameters the handshake authenticated.
#ifndef NUVO_TESTS_DASKO_SESSION_HARNESS_H
#define NUVO_TESTS_DASKO_SESSION_HARNESS_H

#include "dasko/handshake/handshake_harness.h"

#include <dasko/dasko.h>

#include <gtest/gtest.h>

#include <vector>

namespace dasko_test {

constexpr uint64_t kSecond = 1000000;

// The protectors of both sides after a finished handshake at time 1000.
struct Established {
    daskocipher *initiator = nullptr;
    daskocipher *responder = nullptr;
    daskoparameters initiatorParameters{}, responderParameters{};
    Established(const daskoparameters &ip, const daskoparameters &rp)
        : initiatorParameters(ip), responderParameters(rp)
    {
        Keys k;
        Handshake i, r;
        daskohandshakeconfig ic = initiatorConfig(k), rc = responderConfig(k);
        ic.Parameters = ip;
        rc.Parameters = rp;
        EXPECT_EQ(tuzRudpHandshakeCreate(&ic, 1000, &i.hs), DASKO_OK);
        Bytes hello = i.next(1000);
        EXPECT_EQ(i.input(retryFor(k, hello, 1000), 1000), DASKO_OK);
        Bytes handshake = i.next(1000);
        daskoaddress source = address();
        EXPECT_EQ(tuzRudpHandshakeAccept(&rc, k.cookieKey, nullptr, &source, 1000, handshake.data(),
                                         handshake.size(), &r.hs),
                  DASKO_OK);
        EXPECT_EQ(i.input(r.next(1000), 1000), DASKO_OK);
        EXPECT_EQ(r.input(i.next(1000), 1000), DASKO_OK);
        EXPECT_EQ(i.input(r.next(1000), 1000), DASKO_OK);
        EXPECT_EQ(i.info().PeerParameters.MaxStreams, rp.MaxStreams);
        EXPECT_EQ(tuzRudpHandshakeTakeCipher(i.hs, &initiator), DASKO_OK);
        EXPECT_EQ(tuzRudpHandshakeTakeCipher(r.hs, &responder), DASKO_OK);
    }
    ~Established()
    {
        tuzRudpCipherDestroy(initiator);
        tuzRudpCipherDestroy(responder);
    }
    Established(const Established &) = delete;
    Established &operator=(const Established &) = delete;
};

inline daskoparameters parameters(uint32_t maxStreams = 4, uint32_t maxMessage = 4096)
{
    daskoparameters p;
    tuzRudpParametersDefault(&p);
    p.MaxStreams = maxStreams;
    p.MaxMessageSize = maxMessage;
    return p;
}

// Every packet the session hands over, kept whole.
struct Wire {
    std::vector<Bytes> packets;
    daskoresult answer = DASKO_OK;
    static daskoresult send(const void *packet, size_t size, void *context)
    {
        auto *w = (Wire *)context;
        auto *p = (const uint8_t *)packet;
        if (w->answer == DASKO_OK)
            w->packets.emplace_back(p, p + size);
        return w->answer;
    }
};

// A session config for one side of an Established pair.
inline daskosessionconfig sessionConfig(const daskoparameters &local, const daskoparameters &peer, daskorole role)
{
    daskosessionconfig c;
    tuzRudpSessionConfigInit(&c);
    c.Local = local;
    c.Peer = peer;
    c.Role = role;
    c.StreamCapacity = local.MaxStreams;
    return c;
}

// One side's session over the protector it takes from the pair.
struct Session {
    daskosession *s = nullptr;
    Wire wire;
    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session() { tuzRudpSessionDestroy(s); }
    daskoresult create(const daskosessionconfig &config, daskocipher *&cipher, uint64_t now = 1000)
    {
        daskoresult r = tuzRudpSessionCreate(&config, cipher, now, Wire::send, &wire, &s);
        if (r == DASKO_OK)
            cipher = nullptr;
        return r;
    }
    daskosessionstate state() const
    {
        daskosessionstate st{};
        EXPECT_EQ(tuzRudpSessionState(s, &st), DASKO_OK);
        return st;
    }
    daskostreamstate stream(uint32_t id) const
    {
        daskostreamstate st{};
        EXPECT_EQ(tuzRudpSessionStreamState(s, id, &st), DASKO_OK);
        return st;
    }
};

// Both sides of one connection, each with its own session.
struct Pair {
    Established established;
    Session initiator, responder;
    Pair(const daskoparameters &ip = parameters(), const daskoparameters &rp = parameters(),
         void (*adjust)(daskosessionconfig &) = nullptr)
        : established(ip, rp)
    {
        daskosessionconfig ic = sessionConfig(ip, rp, DASKO_INITIATOR);
        daskosessionconfig rc = sessionConfig(rp, ip, DASKO_RESPONDER);
        if (adjust) {
            adjust(ic);
            adjust(rc);
        }
        EXPECT_EQ(initiator.create(ic, established.initiator), DASKO_OK);
        EXPECT_EQ(responder.create(rc, established.responder), DASKO_OK);
    }
};

} // namespace dasko_test

#endif
