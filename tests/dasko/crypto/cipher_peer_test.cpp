// The protector against the python reference peer (scripts/dasko_ref.py):
// each side opens what the other sealed, across key updates.
#include "dasko/dasko_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

using namespace dasko_test;

namespace {

// Runs the packet cipher against the python reference in both directions and compares plaintexts,
// epochs and packet types. One test seals here and hands the packets to the reference as a text
// script; the other lets the reference seal and opens the result here. Each script carries one key
// and one connection id: the key of the sending side and the id of the receiving side.
const Bytes kKeyA(32, 0x3C), kKeyB(32, 0xC3), kIdA(16, 0x11), kIdB(16, 0x22);

TEST(DaskoCipherPeer, ReferenceOpensWhatWeSealAcrossAKeyUpdate)
{
    daskocipher *a;
    ASSERT_EQ(tuzRudpCipherCreate(kKeyA.data(), kKeyB.data(), kIdA.data(), kIdB.data(), 0, &a), DASKO_OK);
    struct Sent {
        Bytes plain;
        uint32_t epoch;
        Bytes packet;
    };
    std::vector<Sent> sent;
    auto send = [&](const Bytes &plain) {
        Bytes out(1200);
        size_t written = 0;
        EXPECT_EQ(tuzRudpCipherSeal(a, plain.data(), plain.size(), out.data(), out.size(), &written), DASKO_OK);
        // Read after the seal. Sealing does not move the epoch, so SendEpoch is still the one this
        // packet was sealed in.
        daskocipherstate s;
        tuzRudpCipherState(a, &s);
        out.resize(written);
        sent.push_back({plain, s.SendEpoch, out});
    };
    send(concat({ping(), stream(1, 0, Bytes(700, 'x'))}));
    send(pathChallenge());
    send(frame(DASKO_FRAME_DATAGRAM, DASKO_DATAGRAM_SEQUENCED, fields({{3, 4}, {1, 8}, {0xABCD, 2}})));
    ASSERT_EQ(tuzRudpCipherUpdateKey(a), DASKO_OK);
    send(concat({stream(1, 700, Bytes(50, 'y'), DASKO_STREAM_FIN)}));
    send(concat({frame(DASKO_FRAME_PATH_RESPONSE, 0, Bytes(16, 4)), frame(0, 0, Bytes(10, 0))}));
    // The reference receives packet 3 late, after the epoch moved on.
    std::swap(sent[2], sent[4]);
    // After the swap the packets are listed as 1, 2, 5, 4, 3, so a packet of epoch 1 follows two
    // of epoch 2 and needs the previous key.
    std::string script = "key " + hex(kKeyA) + "\nid " + hex(kIdB) + "\n";
    for (const Sent &s : sent)
        script += "packet " + hex(s.packet) + "\n";
    std::vector<std::string> lines = referenceLines("open", script);
    ASSERT_EQ(lines.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++)
        EXPECT_EQ(lines[i], "ok " + std::to_string(sent[i].epoch) + " " + hex(sent[i].plain)) << i;
    EXPECT_EQ(sent[1].packet[8], DASKO_PACKET_PATH);
    tuzRudpCipherDestroy(a);
}

TEST(DaskoCipherPeer, WeOpenWhatTheReferenceSealsAcrossTwoKeyUpdates)
{
    std::vector<Bytes> plains = {
        concat({ping(), stream(5, 0, Bytes(1000, 'z'))}),
        pathChallenge(9),
        keyConfirm(1),
        stream(5, 1000, {1, 2, 3}),
        frame(DASKO_FRAME_PATH_RESPONSE, 0, Bytes(16, 8)),
        frame(DASKO_FRAME_CLOSE, 0, fields({{7, 4}})),
    };
    std::string script = "key " + hex(kKeyB) + "\nid " + hex(kIdA) + "\n";
    for (size_t i = 0; i < plains.size(); i++) {
        // Updates before plaintexts 2 and 4 give the epochs 1, 1, 2, 2, 3, 3 expected below. Our
        // side never calls UpdateKey here; its receive epoch has to follow the packets.
        if (i == 2 || i == 4)
            script += "update\n";
        script += "plain " + hex(plains[i]) + "\n";
    }
    std::vector<std::string> lines = referenceLines("seal", script);
    ASSERT_EQ(lines.size(), plains.size());
    daskocipher *a;
    ASSERT_EQ(tuzRudpCipherCreate(kKeyA.data(), kKeyB.data(), kIdA.data(), kIdB.data(), 0, &a), DASKO_OK);
    uint32_t epochs[] = {1, 1, 2, 2, 3, 3};
    for (size_t i = 0; i < plains.size(); i++) {
        // The prefix is 7 characters long, which is where substr starts below. On a mismatch the
        // line itself is printed, showing what the reference answered instead.
        ASSERT_EQ(lines[i].rfind("packet ", 0), 0u) << lines[i];
        Bytes packet = unhex(lines[i].substr(7));
        Bytes out(1200);
        size_t written = 0;
        ASSERT_EQ(tuzRudpCipherOpen(a, packet.data(), packet.size(), out.data(), out.size(), &written), DASKO_OK)
            << i;
        out.resize(written);
        EXPECT_EQ(out, plains[i]) << i;
        daskocipherstate s;
        tuzRudpCipherState(a, &s);
        EXPECT_EQ(s.ReceiveEpoch, epochs[i]) << i;
        EXPECT_EQ(packet[8], i == 1 || i == 4 ? DASKO_PACKET_PATH : DASKO_PACKET_DATA) << i;
    }
    tuzRudpCipherDestroy(a);
}

} // namespace
