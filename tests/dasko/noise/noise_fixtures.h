// Noise test helpers: fixed random bytes through the primitives seam, key
// pairs and one configured initiator/responder pair.
#ifndef NUVO_TESTS_DASKO_NOISE_FIXTURES_H
#define NUVO_TESTS_DASKO_NOISE_FIXTURES_H

#include "dasko/dasko_fixtures.h"

#include "crypto_internal.h"

#include <tuz/crypto.h>

#include <gtest/gtest.h>

#include <cstring>

namespace dasko_test {

// While alive, the secure random source yields `fill` repeated.
struct FixedRandom {
    // Static so that the lambda below can read it without a capture. The value is therefore shared
    // by all instances.
    static inline uint8_t fill = 0;
    // Copied before the constructor body runs, so it holds the table as it was before random is
    // replaced.
    dasko::crypto::Primitives saved = dasko::crypto::primitives();
    explicit FixedRandom(uint8_t value)
    {
        fill = value;
        // With 0x33 a 32-byte request yields 32 bytes of 0x33, which makes an ephemeral key known
        // in advance.
        dasko::crypto::primitives().random = [](void *data, size_t size) {
            std::memset(data, fill, size);
            return true;
        };
    }
    ~FixedRandom() { dasko::crypto::primitives() = saved; }
};

inline Bytes publicOf(const Bytes &privateKey)
{
    Bytes pub(32);
    EXPECT_TRUE(tuzX25519Public(privateKey.data(), pub.data()));
    return pub;
}

inline const Bytes kInitiatorStatic(32, 0x11), kResponderStatic(32, 0x22);
inline const Bytes kPrologue = {'d', 'a', 's', 'k', 'o', ' ', 't', 'e', 's', 't'};

// The config stores pointers, not copies, so pin must outlive every use of it. Pass a named Bytes,
// not a temporary.
inline daskonoiseconfig initiatorConfig(const Bytes &pin)
{
    daskonoiseconfig c = {};
    c.Role = DASKO_INITIATOR;
    c.StaticPrivate = kInitiatorStatic.data();
    c.PeerPublic = pin.data();
    c.Prologue = kPrologue.data();
    c.PrologueSize = kPrologue.size();
    return c;
}

// A null pin leaves PeerPublic null, so no peer key is fixed in advance. A pin that is given must
// outlive the config.
inline daskonoiseconfig responderConfig(const Bytes *pin, daskonoisetrustproc trust = nullptr,
                                        void *context = nullptr)
{
    daskonoiseconfig c = {};
    c.Role = DASKO_RESPONDER;
    c.StaticPrivate = kResponderStatic.data();
    c.PeerPublic = pin ? pin->data() : nullptr;
    c.Prologue = kPrologue.data();
    c.PrologueSize = kPrologue.size();
    c.Trust = trust;
    c.TrustContext = context;
    return c;
}

inline daskonoiseinfo infoOf(const daskonoise *n)
{
    daskonoiseinfo info;
    // Zeroed first so that a failed call returns defined contents.
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(tuzRudpNoiseInfo(n, &info), DASKO_OK);
    return info;
}

// Offers the largest message size as room, then cuts the result to what was written, so flights
// can be compared as whole values.
inline Bytes writeFlight(daskonoise *n, const Bytes &parameters)
{
    Bytes out(DASKO_NOISE_MESSAGE_MAX);
    size_t written = 0;
    EXPECT_EQ(tuzRudpNoiseWrite(n, parameters.data(), parameters.size(), out.data(), out.size(), &written),
              DASKO_OK);
    out.resize(written);
    return out;
}

} // namespace dasko_test

#endif
