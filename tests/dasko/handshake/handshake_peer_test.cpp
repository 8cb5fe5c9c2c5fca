// The connection handshake against the python reference peer
// (scripts/dasko_ref.py) in both roles. The reference is replayed from the
// start with fixed keys on each run; it gets the protocol labels from the
// internal header through this test, and checks the cookie, the server ID,
// the Noise messages and the proofs on its own.
#include "dasko/dasko_fixtures.h"
#include "dasko/handshake/handshake_harness.h"
#include "labels_internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using dasko_test::Bytes;
using dasko_test::Handshake;
using dasko_test::hex;
using dasko_test::Keys;
using dasko_test::unhex;

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

Bytes labelBytes(const char *label, size_t size) { return Bytes(label, label + size); }

// Runs the reference over the lines so far; returns its last line.
std::pair<std::string, Bytes> reference(const char *mode, const Lines &lines)
{
    std::string path = std::string(NUVO_BINARY_DIR) + "/dasko_ref_" + mode + ".txt";
    {
        std::ofstream f(path);
        for (const auto &[name, value] : lines)
            f << name << " " << value << "\n";
    }
    std::string cmd = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/dasko_ref.py " + mode + " " + path;
    FILE *f = popen(cmd.c_str(), "r");
    EXPECT_NE(f, nullptr);
    std::pair<std::string, Bytes> last;
    char name[64], value[1024];
    while (f && fscanf(f, "%63s %1023s", name, value) == 2)
        last = {name, unhex(value)};
    EXPECT_EQ(f ? pclose(f) : -1, 0);
    std::remove(path.c_str());
    return last;
}

Lines common(const Keys &k)
{
    namespace L = dasko::labels;
    daskoparameters p;
    tuzRudpParametersDefault(&p);
    p.MaxStreams = 5;
    uint8_t block[32];
    EXPECT_EQ(tuzRudpParametersEncode(&p, block, sizeof block), DASKO_OK);
    return {{"cookie-label", hex(labelBytes(L::kCookie, L::kCookieSize))},
            {"server-label", hex(labelBytes(L::kServerId, L::kServerIdSize))},
            {"prologue-label", hex(labelBytes(L::kPrologue, L::kPrologueSize))},
            {"scope", hex(Bytes(k.scope, k.scope + 16))},
            {"params", hex(Bytes(block, block + 32))}};
}

TEST(DaskoHandshakePeer, OurInitiatorAgainstTheReferenceResponder)
{
    Keys k;
    Lines lines = common(k);
    lines.push_back({"static", hex(Bytes(k.responderPrivate, k.responderPrivate + 32))});
    lines.push_back({"ephemeral", hex(Bytes(32, 0x44))});
    lines.push_back({"cookie-key", hex(Bytes(k.cookieKey, k.cookieKey + 32))});
    lines.push_back({"now", "5000000"});
    lines.push_back({"address", "4 4433 0 c0000207000000000000000000000000"});

    Handshake i;
    daskohandshakeconfig ic = dasko_test::initiatorConfig(k);
    ASSERT_EQ(tuzRudpHandshakeCreate(&ic, 5000000, &i.hs), DASKO_OK);
    uint64_t now = 5000000;
    struct Step {
        const char *ours, *theirs;
        size_t ourSize, theirSize;
    } steps[] = {{"hello", "retry", 144, 136}, {"handshake", "reply", 312, 128}, {"proof", "proof-reply", 76, 104}};
    for (const Step &s : steps) {
        Bytes flight = i.next(now);
        ASSERT_EQ(flight.size(), s.ourSize) << s.ours;
        lines.push_back({s.ours, hex(flight)});
        auto [name, answer] = reference("connect-respond", lines);
        ASSERT_EQ(name, s.theirs);
        ASSERT_EQ(answer.size(), s.theirSize);
        ASSERT_EQ(i.input(answer, now), DASKO_OK) << s.theirs;
        // The reference's RETRY is the one our own stateless step makes.
        if (std::string(s.theirs) == "retry") {
            EXPECT_EQ(answer, dasko_test::retryFor(k, flight, 5000000));
        }
        now += 1000;
    }
    daskohandshakeinfo info = i.info();
    EXPECT_EQ(info.Phase, DASKO_HANDSHAKE_ESTABLISHED);
    EXPECT_EQ(info.PeerParameters.MaxStreams, 5u);
    EXPECT_EQ(Bytes(info.PeerPublic, info.PeerPublic + 32), Bytes(k.responderPublic, k.responderPublic + 32));
}

// The reference initiator against our responder; the RETRY comes from the
// reference responder under the previous cookie key, as after a rotation.
TEST(DaskoHandshakePeer, ReferenceInitiatorAgainstOurResponder)
{
    Keys k;
    Lines init = common(k);
    init.push_back({"static", hex(Bytes(k.initiatorPrivate, k.initiatorPrivate + 32))});
    init.push_back({"ephemeral", hex(Bytes(32, 0x33))});
    init.push_back({"peer", hex(Bytes(k.responderPublic, k.responderPublic + 32))});
    init.push_back({"client", hex(Bytes(16, 0xc1))});
    init.push_back({"random", hex(Bytes(16, 0x5e))});
    init.push_back({"context", hex(Bytes(k.context, k.context + 32))});
    Lines resp = common(k);
    resp.push_back({"static", hex(Bytes(k.responderPrivate, k.responderPrivate + 32))});
    resp.push_back({"ephemeral", hex(Bytes(32, 0x44))});
    resp.push_back({"cookie-key", hex(Bytes(k.previousKey, k.previousKey + 32))});
    resp.push_back({"now", "7000000"});
    resp.push_back({"address", "4 4433 0 c0000207000000000000000000000000"});

    auto [helloName, hello] = reference("connect-initiate", init);
    ASSERT_EQ(helloName, "hello");
    ASSERT_EQ(hello.size(), 144u);
    // Our stateless RETRY and the reference's agree byte for byte.
    Bytes ourRetry = dasko_test::retryFor(k, hello, 7000000);
    resp.push_back({"hello", hex(hello)});
    Bytes theirRetry = reference("connect-respond", resp).second;
    ASSERT_EQ(theirRetry.size(), 136u);
    // Different cookie keys give different cookies and so different server IDs.
    EXPECT_NE(Bytes(ourRetry.begin() + 48, ourRetry.begin() + 64),
              Bytes(theirRetry.begin() + 48, theirRetry.begin() + 64));
    init.push_back({"retry", hex(theirRetry)});
    auto [handshakeName, handshake] = reference("connect-initiate", init);
    ASSERT_EQ(handshakeName, "handshake");
    ASSERT_EQ(handshake.size(), 312u);

    Handshake r;
    daskohandshakeconfig rc = dasko_test::responderConfig(k);
    daskoaddress source = dasko_test::address();
    // The current key alone refuses it; with the previous key it verifies.
    daskohandshake *refused = nullptr;
    EXPECT_EQ(tuzRudpHandshakeAccept(&rc, k.cookieKey, nullptr, &source, 7500000, handshake.data(),
                                     handshake.size(), &refused),
              DASKO_AUTH_FAILED);
    ASSERT_EQ(tuzRudpHandshakeAccept(&rc, k.cookieKey, k.previousKey, &source, 7500000, handshake.data(),
                                     handshake.size(), &r.hs),
              DASKO_OK);
    daskohandshakeinfo info = r.info();
    EXPECT_EQ(Bytes(info.PeerId, info.PeerId + 16), Bytes(16, 0xc1));
    EXPECT_EQ(Bytes(info.LocalId, info.LocalId + 16), Bytes(theirRetry.begin() + 48, theirRetry.begin() + 64));
    EXPECT_EQ(info.PeerParameters.MaxStreams, 5u);
    Bytes reply = r.next(7500000);
    ASSERT_EQ(reply.size(), 128u);
    init.push_back({"reply", hex(reply)});
    auto [proofName, proof] = reference("connect-initiate", init);
    ASSERT_EQ(proofName, "proof");
    ASSERT_EQ(proof.size(), 76u);
    ASSERT_EQ(r.input(proof, 7600000), DASKO_OK);
    Bytes proofReply = r.next(7600000);
    ASSERT_EQ(proofReply.size(), 104u);
    init.push_back({"proof-reply", hex(proofReply)});
    auto [doneName, peerParams] = reference("connect-initiate", init);
    EXPECT_EQ(doneName, "established");
    EXPECT_EQ(peerParams.size(), 32u);
}

} // namespace
