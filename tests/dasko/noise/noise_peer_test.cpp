// The handshake against the python reference (scripts/dasko_ref.py) in both
// roles, with fixed ephemeral keys: byte-identical flights, equal handshake
// hashes and mirrored transport keys.
#include "dasko/noise/noise_fixtures.h"

#include "noise_internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

using namespace dasko_test;

namespace {

// Runs one reference role over "name hex" lines; answers its "name hex" lines.
std::map<std::string, Bytes> reference(const char *mode, const std::map<std::string, Bytes> &input)
{
    std::string path = std::string(NUVO_BINARY_DIR) + "/dasko_ref_" + mode + ".txt";
    {
        // The inner scope closes the stream, which flushes the file before the script opens it.
        std::ofstream f(path);
        for (const auto &[name, value] : input)
            f << name << " " << hex(value) << "\n";
    }
    // The file name depends only on the mode, so two calls with the same mode must not overlap.
    // Each call removes its file before returning.
    std::string cmd = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/dasko_ref.py " + mode + " " + path;
    FILE *f = popen(cmd.c_str(), "r");
    EXPECT_NE(f, nullptr);
    std::map<std::string, Bytes> out;
    // The scan widths of 63 and 1023 leave one byte for the terminator. A value can therefore
    // carry at most 511 whole bytes as hex.
    char name[64], value[1024];
    while (f && fscanf(f, "%63s %1023s", name, value) == 2)
        out[name] = unhex(value);
    // A script that exits with an error fails here even if it printed usable lines, and a failed
    // popen gives -1 and fails too.
    EXPECT_EQ(f ? pclose(f) : -1, 0);
    std::remove(path.c_str());
    return out;
}

// These must equal what FixedRandom yields in the tests, 0x33 for our initiator and 0x44 for our
// responder. Otherwise the two sides use different ephemeral keys and the flights cannot match.
const Bytes kInitiatorEphemeral(32, 0x33), kResponderEphemeral(32, 0x44);

// The transport keys as the protector holds them.
void expectKeys(daskonoise *n, const Bytes &send, const Bytes &receive)
{
    daskocipher *c = nullptr;
    // The two 16-byte arguments are temporaries that last until the call returns. An ASSERT
    // failing here leaves only this helper, and the calling test goes on.
    ASSERT_EQ(tuzRudpNoiseCreateCipher(n, Bytes(16, 1).data(), Bytes(16, 2).data(), 0, &c), DASKO_OK);
    EXPECT_EQ(Bytes(c->SendKey, c->SendKey + 32), send);
    EXPECT_EQ(Bytes(c->ReceiveKey, c->ReceiveKey + 32), receive);
    tuzRudpCipherDestroy(c);
}

TEST(DaskoNoisePeer, OurInitiatorAgainstTheReferenceResponder)
{
    // Each pair is a value and its width in bytes, so ours is 16 bytes long.
    Bytes pin = publicOf(kResponderStatic), ours = fields({{0x0102030405060708ull, 8}, {7, 8}});
    daskonoiseconfig config = initiatorConfig(pin);
    daskonoise *n = nullptr;
    {
        // The fixed source covers creation only. The flight written after this scope still matches
        // the reference, so the ephemeral key must be drawn during creation.
        FixedRandom fixed(0x33);
        ASSERT_EQ(tuzRudpNoiseCreate(&config, &n), DASKO_OK);
    }
    Bytes m1 = writeFlight(n, ours);
    // The same keys give the reference's message 1 byte for byte.
    auto alone = reference("noise-initiate", {{"static", kInitiatorStatic},
                                              {"ephemeral", kInitiatorEphemeral},
                                              {"prologue", kPrologue},
                                              {"peer", pin},
                                              {"params", ours}});
    // No "message" was passed in, so the reference stops after producing its own first message.
    EXPECT_EQ(alone["message"], m1);

    Bytes theirs = fields({{99, 4}});
    auto r = reference("noise-respond", {{"static", kResponderStatic},
                                         {"ephemeral", kResponderEphemeral},
                                         {"prologue", kPrologue},
                                         {"params", theirs},
                                         {"message", m1}});
    // Fatal, because the steps below rest on the reference having read message 1 correctly.
    ASSERT_EQ(r["peer-params"], ours);
    EXPECT_EQ(r["peer-static"], publicOf(kInitiatorStatic));
    ASSERT_EQ(tuzRudpNoiseRead(n, r["message"].data(), r["message"].size()), DASKO_OK);
    daskonoiseinfo info = infoOf(n);
    // Equal hashes show that both sides processed the same handshake data, beyond the bytes of
    // each flight matching.
    EXPECT_EQ(Bytes(info.HandshakeHash, info.HandshakeHash + 32), r["hash"]);
    // Larger than the 4 bytes expected, so the comparison has to be cut to written.
    Bytes got(8);
    size_t written;
    ASSERT_EQ(tuzRudpNoisePeerParameters(n, got.data(), got.size(), &written), DASKO_OK);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + (long)written), theirs);
    // The directions cross over: what the reference responder receives with is what our initiator
    // sends with.
    expectKeys(n, r["receive"], r["send"]);
    tuzRudpNoiseDestroy(n);
}

TEST(DaskoNoisePeer, TheReferenceInitiatorAgainstOurResponder)
{
    Bytes pin = publicOf(kResponderStatic), theirs = fields({{5, 8}}), ours = fields({{6, 8}, {7, 8}});
    // Kept in a variable because the reference initiator runs twice: once for message 1, and again
    // with message 2 added to complete the handshake.
    std::map<std::string, Bytes> initiator = {{"static", kInitiatorStatic},
                                              {"ephemeral", kInitiatorEphemeral},
                                              {"prologue", kPrologue},
                                              {"peer", pin},
                                              {"params", theirs}};
    Bytes m1 = reference("noise-initiate", initiator)["message"];
    // Message 1 is 96 bytes longer than its parameters, so with 8 bytes of them it is 104 bytes.
    ASSERT_EQ(m1.size(), 96u + theirs.size());

    Bytes initiatorPin = publicOf(kInitiatorStatic);
    daskonoiseconfig config = responderConfig(&initiatorPin);
    daskonoise *n = nullptr;
    {
        FixedRandom fixed(0x44);
        ASSERT_EQ(tuzRudpNoiseCreate(&config, &n), DASKO_OK);
    }
    // Our responder has to read message 1 before it can write message 2.
    ASSERT_EQ(tuzRudpNoiseRead(n, m1.data(), m1.size()), DASKO_OK);
    Bytes m2 = writeFlight(n, ours);
    // The reference responder with the same keys writes the same message 2.
    auto mirror = reference("noise-respond", {{"static", kResponderStatic},
                                              {"ephemeral", kResponderEphemeral},
                                              {"prologue", kPrologue},
                                              {"params", ours},
                                              {"message", m1}});
    // Checks our flight against a second responder before the reference initiator reads it, so a
    // wrong byte is caught here and not only as a failed handshake.
    EXPECT_EQ(mirror["message"], m2);

    initiator["message"] = m2;
    // The script keeps nothing between runs. The same static and ephemeral keys rebuild the state
    // behind message 1, and only then can message 2 be read.
    auto done = reference("noise-initiate", initiator);
    EXPECT_EQ(done["peer-params"], ours);
    daskonoiseinfo info = infoOf(n);
    EXPECT_EQ(Bytes(info.HandshakeHash, info.HandshakeHash + 32), done["hash"]);
    Bytes got(8);
    size_t written;
    ASSERT_EQ(tuzRudpNoisePeerParameters(n, got.data(), got.size(), &written), DASKO_OK);
    // The parameters fill all 8 bytes of got, so no cut to written is needed.
    EXPECT_EQ(got, theirs);
    // Crossed as in the first test, now with the reference as initiator: its receive key is our
    // send key.
    expectKeys(n, done["receive"], done["send"]);
    tuzRudpNoiseDestroy(n);
}

} // namespace
