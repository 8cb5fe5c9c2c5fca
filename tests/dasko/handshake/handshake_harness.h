// Two in-memory handshake peers with fixed keys, and a responder built from
// the Noise and protector primitives for flights our own responder would
// never send.
#ifndef NUVO_TESTS_DASKO_HANDSHAKE_HARNESS_H
#define NUVO_TESTS_DASKO_HANDSHAKE_HARNESS_H

#include "handshake_internal.h"

#include <dasko/dasko.h>
#include <tuz/crypto.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace dasko_test {

using Bytes = std::vector<uint8_t>;

// The handles built from these configs only see pointers into this object, so a Keys must outlive
// the configs made from it.
struct Keys {
    uint8_t initiatorPrivate[32], initiatorPublic[32], responderPrivate[32], responderPublic[32];
    uint8_t scope[16], context[32], cookieKey[32], previousKey[32];
    Keys()
    {
        // Each field gets its own run of bytes, such as 1 to 32 for the initiator and 0x80 to 0x9f
        // for the responder, so a swapped key shows up. None is all zero, which the configuration
        // checks would refuse.
        for (int i = 0; i < 32; i++) {
            initiatorPrivate[i] = (uint8_t)(i + 1);
            responderPrivate[i] = (uint8_t)(0x80 + i);
            context[i] = (uint8_t)(0x40 + i);
            cookieKey[i] = (uint8_t)(0xc0 ^ i);
            previousKey[i] = (uint8_t)(0x33 + i);
        }
        for (int i = 0; i < 16; i++)
            scope[i] = (uint8_t)(0x10 + i);
        EXPECT_TRUE(tuzX25519Public(initiatorPrivate, initiatorPublic));
        EXPECT_TRUE(tuzX25519Public(responderPrivate, responderPublic));
    }
};

// Value-initialised so that the zone and the address bytes after the fourth stay zero; a cookie
// for family 4 is refused otherwise. The port is a parameter so that a test can change the source
// in that one respect.
inline daskoaddress address(uint16_t port = 4433)
{
    daskoaddress a{};
    a.Family = 4;
    a.Port = port;
    a.Address[0] = 192;
    a.Address[1] = 0;
    a.Address[2] = 2;
    a.Address[3] = 7;
    return a;
}

// A timeout of 0 selects the default deadline, which the tests find to be 10 seconds.
inline daskohandshakeconfig initiatorConfig(const Keys &k, uint64_t timeoutUs = 0)
{
    daskohandshakeconfig c{};
    c.StaticPrivate = k.initiatorPrivate;
    c.PeerPublic = k.responderPublic;
    c.Scope = k.scope;
    c.ApplicationContext = k.context;
    tuzRudpParametersDefault(&c.Parameters);
    c.Parameters.MaxStreams = 7; // tells the two parameter blocks apart
    c.TimeoutUs = timeoutUs;
    return c;
}

// PeerPublic pins the initiator here. A test that wants to decide by callback clears it and sets
// Trust, since having neither is an argument error.
inline daskohandshakeconfig responderConfig(const Keys &k, uint64_t timeoutUs = 0)
{
    daskohandshakeconfig c{};
    c.StaticPrivate = k.responderPrivate;
    c.LocalPublic = k.responderPublic;
    c.PeerPublic = k.initiatorPublic;
    c.Scope = k.scope;
    c.ApplicationContext = k.context;
    tuzRudpParametersDefault(&c.Parameters);
    c.Parameters.MaxStreams = 9;
    c.TimeoutUs = timeoutUs;
    return c;
}

// Owns the handle that Create or Accept stores in hs. Pass it by reference: a copy would destroy
// the same handle twice.
struct Handshake {
    daskohandshake *hs = nullptr;
    ~Handshake() { tuzRudpHandshakeDestroy(hs); }
    daskohandshakeinfo info() const
    {
        daskohandshakeinfo i{};
        EXPECT_EQ(tuzRudpHandshakeInfo(hs, &i), DASKO_OK);
        return i;
    }
    // The next flight at `now`, empty when there is none.
    Bytes next(uint64_t now, daskoresult expect = DASKO_OK, uint64_t *due = nullptr)
    {
        uint8_t out[DASKO_HANDSHAKE_PACKET_MAX];
        // Starts non-zero so that a call which reports no flight but forgets to clear the size
        // gives 99 bytes instead of an empty result.
        size_t written = 99;
        uint64_t when = 0;
        EXPECT_EQ(tuzRudpHandshakeNext(hs, now, out, sizeof out, &written, &when), expect);
        if (due)
            *due = when;
        return Bytes(out, out + written);
    }
    daskoresult input(const Bytes &packet, uint64_t now)
    {
        return tuzRudpHandshakeInput(hs, packet.data(), packet.size(), now);
    }
};

// The cookie inside is bound to `source` and `now`, so the later Accept must name the same address
// and a time within 30 seconds after `now`.
inline Bytes retryFor(const Keys &k, const Bytes &hello, uint64_t now, const daskoaddress &source = address())
{
    uint8_t out[DASKO_HANDSHAKE_PACKET_MAX];
    size_t written = 0;
    EXPECT_EQ(tuzRudpHandshakeRetry(k.cookieKey, k.scope, k.responderPublic, &source, now, hello.data(),
                                    hello.size(), out, sizeof out, &written),
              DASKO_OK);
    return Bytes(out, out + written);
}

// Runs both sides up to the HANDSHAKE packet the initiator sends.
inline Bytes toHandshakePacket(const Keys &k, Handshake &initiator, uint64_t now = 1000)
{
    // The handle must still be empty, as Create overwrites it. All steps happen at `now`, so the
    // first repeat of the returned packet falls due 250 ms after it.
    daskohandshakeconfig ic = initiatorConfig(k);
    EXPECT_EQ(tuzRudpHandshakeCreate(&ic, now, &initiator.hs), DASKO_OK);
    Bytes hello = initiator.next(now);
    EXPECT_EQ(initiator.input(retryFor(k, hello, now), now), DASKO_OK);
    return initiator.next(now);
}

// A responder from the primitives: answers a HANDSHAKE packet with the Reply
// and then seals any proof reply the test wants, with the right keys.
struct ManualResponder {
    daskonoise *noise = nullptr;
    daskocipher *cipher = nullptr;
    Bytes reply;
    ~ManualResponder()
    {
        tuzRudpNoiseDestroy(noise);
        tuzRudpCipherDestroy(cipher);
    }
    // Returns void because gtest's ASSERT macros need it; the result is left in `reply` and
    // `cipher`, and an early failure leaves `cipher` null.
    void answer(const Keys &k, const Bytes &handshake, const daskoparameters &params)
    {
        // The header takes 48 bytes, with the server ID as connection ID at 16. The HELLO body of
        // 96 bytes follows it.
        const uint8_t *server = handshake.data() + 16, *hello = handshake.data() + 48;
        uint8_t prologue[dasko::handshake::kPrologue];
        dasko::handshake::prologue(k.scope, hello, server, prologue);
        daskonoiseconfig nc{.Role = DASKO_RESPONDER, .StaticPrivate = k.responderPrivate,
                            .PeerPublic = k.initiatorPublic, .Prologue = prologue, .PrologueSize = sizeof prologue,
                            .Trust = nullptr, .TrustContext = nullptr};
        ASSERT_EQ(tuzRudpNoiseCreate(&nc, &noise), DASKO_OK);
        // After the HELLO body and the 40-byte cookie the Noise message starts at 48 + 96 + 40 =
        // 184 and fills the packet to 312.
        ASSERT_EQ(tuzRudpNoiseRead(noise, hello + 96 + 40, 128), DASKO_OK);
        uint8_t block[32], message[80];
        // Bounds are the reader's business here: write the raw block.
        daskoparameters p = params;
        // The encoder refuses values out of bounds, so the block is built from defaults and
        // patched afterwards. The other fields of `params` are lost on this path.
        if (tuzRudpParametersEncode(&p, block, sizeof block) != DASKO_OK) {
            tuzRudpParametersDefault(&p);
            ASSERT_EQ(tuzRudpParametersEncode(&p, block, sizeof block), DASKO_OK);
            block[12] = block[13] = block[14] = block[15] = 0; // MaxStreams 0
        }
        size_t written = 0;
        ASSERT_EQ(tuzRudpNoiseWrite(noise, block, sizeof block, message, sizeof message, &written), DASKO_OK);
        daskowireheader h{.Type = DASKO_PACKET_HANDSHAKE, .PayloadSize = 80, .KeyEpoch = 0, .ConnectionId = {},
                          .PacketNumber = 2};
        // The Reply goes to the client ID, the first 16 bytes of the HELLO body. Header and
        // message make 48 + 80 = 128 bytes.
        std::memcpy(h.ConnectionId, hello, 16);
        reply.resize(128);
        ASSERT_EQ(tuzRudpPacketEncode(reply.data(), reply.size(), &written, &h, message, sizeof message), DASKO_OK);
        // Comes last because the keys exist only once both Noise messages have been processed.
        ASSERT_EQ(tuzRudpNoiseCreateCipher(noise, server, hello, 0, &cipher), DASKO_OK);
    }
    // Needs a successful answer() first. Sealing adds 64 bytes, so 12 bytes of plaintext give a
    // 76-byte packet and 40 give 104.
    Bytes seal(const Bytes &plain)
    {
        uint8_t out[DASKO_PACKET_MAX];
        size_t written = 0;
        EXPECT_EQ(tuzRudpCipherSeal(cipher, plain.data(), plain.size(), out, sizeof out, &written), DASKO_OK);
        return Bytes(out, out + written);
    }
};

} // namespace dasko_test

#endif
