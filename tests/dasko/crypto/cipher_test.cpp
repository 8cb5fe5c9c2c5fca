// The packet protector: sealing, opening, replay, key update, transactional
// refusals, erased scratch and failing primitives.
#include "dasko/dasko_fixtures.h"

#include "crypto_internal.h"

#include <tuz/crypto.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

using namespace dasko_test;

namespace {

// Tests the packet cipher and its replay window, mostly through two ciphers that are keyed as each
// other's peer. Packets come either from the cipher itself or from rawSeal, which builds them
// independently and can therefore carry wrong ids, epochs, numbers or frames. Refusals are checked
// by comparing the raw bytes of the whole cipher before and after the call. Some tests write the
// cipher's fields directly to reach limits that are too far away to reach by sealing, and some
// replace the shared seal primitive with a failing one.
const Bytes kKeyA(32, 0xA1), kKeyB(32, 0xB2);
// Each id repeats one byte so that rawSeal can name it by that byte: 0x0B addresses b and 0x0A
// addresses a.
const Bytes kIdA(16, 0x0A), kIdB(16, 0x0B);

// a sends with kKeyA to b, which sends with kKeyB back.
struct Pair {
    // Null at first, because a refused Create leaves its output untouched and the destructor still
    // passes both pointers to Destroy.
    daskocipher *a = nullptr, *b = nullptr;
    // The limit is the number of packets one key may seal; 0 selects the default. The second
    // Create swaps both the keys and the ids, so what one side sends the other can open.
    explicit Pair(uint64_t limit = 0)
    {
        EXPECT_EQ(tuzRudpCipherCreate(kKeyA.data(), kKeyB.data(), kIdA.data(), kIdB.data(), limit, &a), DASKO_OK);
        EXPECT_EQ(tuzRudpCipherCreate(kKeyB.data(), kKeyA.data(), kIdB.data(), kIdA.data(), limit, &b), DASKO_OK);
    }
    ~Pair()
    {
        tuzRudpCipherDestroy(a);
        tuzRudpCipherDestroy(b);
    }
};

// The 1200-byte buffer holds the largest packet. A failed seal is reported here and yields an
// empty result, because written stays 0.
Bytes seal(daskocipher *c, const Bytes &plain)
{
    Bytes out(1200);
    size_t written = 0;
    EXPECT_EQ(tuzRudpCipherSeal(c, plain.data(), plain.size(), out.data(), out.size(), &written), DASKO_OK);
    out.resize(written);
    return out;
}

// Returns the result instead of expecting success, so that tests can check refusals. A refused
// packet leaves plain empty, since written is then 0.
daskoresult open(daskocipher *c, const Bytes &packet, Bytes *plain = nullptr)
{
    Bytes out(1200);
    size_t written = 0;
    daskoresult r = tuzRudpCipherOpen(c, packet.data(), packet.size(), out.data(), out.size(), &written);
    out.resize(written);
    if (plain)
        *plain = out;
    return r;
}

daskocipherstate stateOf(const daskocipher *c)
{
    daskocipherstate s;
    // Cleared first so that the fields have defined values even if the query fails.
    std::memset(&s, 0, sizeof s);
    EXPECT_EQ(tuzRudpCipherState(c, &s), DASKO_OK);
    return s;
}

// Gives send, receive and previous receive epoch, in that order. The number after "in epoch"
// counts the packets sealed with the current key and is not an epoch: a new cipher reads "1/1/0
// next 1 in epoch 0 largest 0".
std::string describe(const daskocipherstate &s)
{
    return std::to_string(s.SendEpoch) + "/" + std::to_string(s.ReceiveEpoch) + "/" +
           std::to_string(s.PreviousReceiveEpoch) + " next " + std::to_string(s.NextPacketNumber) + " in epoch " +
           std::to_string(s.PacketsInSendEpoch) + " largest " + std::to_string(s.LargestReceivedPacket) +
           (s.SendKeyPending ? " pending" : "");
}

// The whole protector, keys and window included, compares equal.
Bytes snapshot(const daskocipher *c) { return Bytes((const uint8_t *)c, (const uint8_t *)c + sizeof *c); }

// Covers both places where secrets pass through during a call: the working buffer and the key
// derived on trial for the next epoch.
bool scratchErased(const daskocipher *c)
{
    Bytes zero(sizeof c->Scratch, 0);
    return std::memcmp(c->Scratch, zero.data(), sizeof c->Scratch) == 0 &&
           std::memcmp(c->CandidateKey, zero.data(), sizeof c->CandidateKey) == 0;
}

// Builds the 12-byte nonce: four zero bytes, then the packet number with its low byte first. For
// 258 the last eight bytes are 02 01 00 00 00 00 00 00.
Bytes nonce(uint64_t pn)
{
    Bytes n(4, 0);
    for (int i = 0; i < 8; i++)
        n.push_back((uint8_t)(pn >> (8 * i)));
    return n;
}

// An independent sealer: any header, any plaintext, straight through the
// runtime AEAD, so tests can forge what our Seal never produces.
Bytes rawSeal(const Bytes &key, uint8_t type, uint32_t epoch, uint8_t idByte, uint64_t pn, const Bytes &plain)
{
    RawHeader h;
    h.type = type;
    h.epoch = epoch;
    h.id = idByte;
    h.number = pn;
    // The payload is the ciphertext plus the 16-byte tag, so 20 for a 4-byte PING. The size has to
    // be final before sealing, because the 48 header bytes are authenticated and a later change
    // would break the tag.
    h.payloadSize = (uint16_t)(plain.size() + 16);
    Bytes packet = rawPacket(h, 0);
    packet.resize(48 + plain.size() + 16);
    EXPECT_TRUE(tuzChaCha20Poly1305Seal(key.data(), nonce(pn).data(), packet.data(), 48, plain.data(), plain.size(),
                                        packet.data() + 48, plain.size() + 16));
    return packet;
}

// Derives the key that lies the given number of updates ahead: rekeyed(kKeyA, 2) is the key of
// epoch 3, and 0 returns the key unchanged. Each step seals 32 zero bytes without associated data
// and keeps the first 32 bytes of output, dropping the tag. The nonce uses UINT64_MAX, a number
// the cipher refuses for packets, so no packet shares a nonce with the derivation.
Bytes rekeyed(const Bytes &key, int times)
{
    Bytes k = key;
    for (int i = 0; i < times; i++) {
        Bytes zero(32, 0), out(48);
        EXPECT_TRUE(tuzChaCha20Poly1305Seal(k.data(), nonce(UINT64_MAX).data(), nullptr, 0, zero.data(), 32,
                                            out.data(), out.size()));
        k.assign(out.begin(), out.begin() + 32);
    }
    return k;
}

TEST(DaskoCipher, SealsWithTheNonceAndHeaderAsAssociatedData)
{
    Pair p;
    Bytes plain = concat({ping(), stream(1, 0, {'h', 'i'})});
    Bytes packet = seal(p.a, plain);
    ASSERT_EQ(packet.size(), 48 + plain.size() + 16);
    daskowirepacket w;
    ASSERT_EQ(tuzRudpPacketDecode(packet.data(), packet.size(), &w), DASKO_OK);
    EXPECT_EQ(w.Header.Type, DASKO_PACKET_DATA);
    EXPECT_EQ(w.Header.KeyEpoch, 1u);
    EXPECT_EQ(w.Header.PacketNumber, 1u);
    EXPECT_EQ(Bytes(w.Header.ConnectionId, w.Header.ConnectionId + 16), kIdB);
    // The runtime AEAD alone opens it with the documented nonce and AD.
    Bytes direct(plain.size());
    EXPECT_TRUE(tuzChaCha20Poly1305TryOpen(kKeyA.data(), nonce(1).data(), packet.data(), 48, packet.data() + 48,
                                           packet.size() - 48, direct.data(), direct.size()));
    EXPECT_EQ(direct, plain);
    // Equal inputs give equal bytes, so this also shows that rawSeal agrees with the cipher. The
    // forged packets in later tests rely on that: they differ only where a test wants them to.
    EXPECT_EQ(packet, rawSeal(kKeyA, DASKO_PACKET_DATA, 1, 0x0B, 1, plain));

    Bytes opened;
    EXPECT_EQ(open(p.b, packet, &opened), DASKO_OK);
    EXPECT_EQ(opened, plain);
    EXPECT_EQ(stateOf(p.a).NextPacketNumber, 2u);
    EXPECT_EQ(stateOf(p.b).LargestReceivedPacket, 1u);
}

// A packet gets the PATH type when it is not packet 1, its plaintext is at most 64 bytes, and it
// holds a challenge or response with nothing but confirms and padding beside it. A challenge takes
// 20 bytes, so padding frames of 44 and 48 bytes give totals of 64 and 68, one on each side of the
// limit.
TEST(DaskoCipher, PathTypeOnlyForSmallPathOnlyPlaintextsFromPacketTwo)
{
    struct Case {
        const char *name;
        Bytes plain;
        daskopackettype first, later;
    } cases[] = {
        {"one challenge", pathChallenge(), DASKO_PACKET_DATA, DASKO_PACKET_PATH},
        {"response, confirm, padding",
         concat({frame(DASKO_FRAME_PATH_RESPONSE, 0, Bytes(16, 1)), keyConfirm(1), frame(0, 0, Bytes(8, 0))}),
         DASKO_PACKET_DATA, DASKO_PACKET_PATH},
        {"68 path-only bytes", concat({pathChallenge(), frame(0, 0, Bytes(44, 0))}), DASKO_PACKET_DATA,
         DASKO_PACKET_DATA},
        {"64 path-only bytes", concat({pathChallenge(), frame(0, 0, Bytes(40, 0))}), DASKO_PACKET_DATA,
         DASKO_PACKET_PATH},
        {"response with stream data", concat({frame(11, 0, Bytes(16, 1)), stream(1, 0, {1})}), DASKO_PACKET_DATA,
         DASKO_PACKET_DATA},
        {"padding and confirm only", concat({keyConfirm(1), frame(0, 0, Bytes(20, 0))}), DASKO_PACKET_DATA,
         DASKO_PACKET_DATA},
    };
    for (const Case &c : cases) {
        // A new pair per case makes the first seal packet 1 and the second packet 2, which is what
        // first and later stand for.
        Pair p;
        for (daskopackettype expected : {c.first, c.later}) {
            Bytes packet = seal(p.a, c.plain);
            EXPECT_EQ(packet[8], expected) << c.name;
            Bytes opened;
            EXPECT_EQ(open(p.b, packet, &opened), DASKO_OK) << c.name;
            EXPECT_EQ(opened, c.plain) << c.name;
        }
    }
}

TEST(DaskoCipher, RefusalsChangeNothing)
{
    Pair p;
    // Packet 1 is sealed but never delivered, so b has accepted only packet 2 when the refusals
    // start.
    seal(p.a, ping());
    ASSERT_EQ(open(p.b, seal(p.a, ping())), DASKO_OK); // packet 2 accepted
    Bytes good = seal(p.a, concat({ping(), stream(2, 0, Bytes(40, 9))}));
    Bytes tampered = good;
    // Offset 60 is past the 48-byte header, so the flipped bit is in the ciphertext.
    tampered[60] ^= 1;
    Bytes wrongId = rawSeal(kKeyA, DASKO_PACKET_DATA, 1, 0x0C, 9, ping());
    RawHeader hs;
    hs.type = DASKO_PACKET_HANDSHAKE;
    hs.epoch = 0;
    hs.payloadSize = 32;
    hs.id = 0x0B;
    Bytes handshake = rawPacket(hs, 32);
    // Most forged packets use number 9, which b has not seen, so the replay window cannot be the
    // reason for their refusal. Epoch 0 is tried because a previous epoch of 0 means there is
    // none, and a header with 0 must not match it. The replayed packet is sealed with the right
    // key and so gets past the tag check.
    struct Case {
        const char *name;
        Bytes packet;
        size_t capacity;
        daskoresult expected;
    } cases[] = {
        {"bad tag", tampered, 1200, DASKO_AUTH_FAILED},
        {"wrong connection id", wrongId, 1200, DASKO_AUTH_FAILED},
        {"not a packet", Bytes(100, 7), 1200, DASKO_AUTH_FAILED},
        {"handshake packet", handshake, 1200, DASKO_AUTH_FAILED},
        {"last packet number", rawSeal(kKeyA, DASKO_PACKET_DATA, 1, 0x0B, UINT64_MAX, ping()), 1200,
         DASKO_AUTH_FAILED},
        {"epoch skipped by two", rawSeal(rekeyed(kKeyA, 2), DASKO_PACKET_DATA, 3, 0x0B, 9, ping()), 1200,
         DASKO_AUTH_FAILED},
        {"epoch 0 as previous", rawSeal(kKeyA, DASKO_PACKET_DATA, 0, 0x0B, 9, ping()), 1200, DASKO_AUTH_FAILED},
        {"capacity", good, 4 + 12 + 40 + 3, DASKO_LIMIT},
        {"replayed", rawSeal(kKeyA, DASKO_PACKET_DATA, 1, 0x0B, 2, ping()), 1200, DASKO_DUPLICATE},
        {"PATH holding a PING", rawSeal(kKeyA, DASKO_PACKET_PATH, 1, 0x0B, 9, concat({pathChallenge(), ping()})),
         1200, DASKO_MALFORMED},
        {"frames broken", rawSeal(kKeyA, DASKO_PACKET_DATA, 1, 0x0B, 9, frame(1, 0, {1})), 1200, DASKO_MALFORMED},
        {"confirm of an unused epoch", rawSeal(kKeyA, DASKO_PACKET_DATA, 1, 0x0B, 9, keyConfirm(2)), 1200,
         DASKO_MALFORMED},
    };
    for (const Case &c : cases) {
        Bytes before = snapshot(p.b);
        // The fill byte and the nonzero written make any change visible: a refusal must set
        // written to 0 and leave the output buffer alone.
        Bytes out(1200, 0xCC);
        size_t written = 5;
        EXPECT_EQ(tuzRudpCipherOpen(p.b, c.packet.data(), c.packet.size(), out.data(), c.capacity, &written),
                  c.expected)
            << c.name;
        EXPECT_EQ(written, 0u) << c.name;
        EXPECT_EQ(out, Bytes(1200, 0xCC)) << c.name;
        EXPECT_EQ(snapshot(p.b), before) << c.name;
    }
    // This is packet 3, the number that the tampered copy and the too small capacity used above.
    // It opens now because neither refusal marked the number as received.
    EXPECT_EQ(open(p.b, good), DASKO_OK);
    size_t written = 0;
    uint8_t out[16];
    // The packet has already been opened, so getting DASKO_ARGUMENT and not DASKO_DUPLICATE shows
    // that the arguments are checked first.
    EXPECT_EQ(tuzRudpCipherOpen(p.b, good.data(), good.size(), out, sizeof out, nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpCipherOpen(nullptr, good.data(), good.size(), out, sizeof out, &written), DASKO_ARGUMENT);
}

TEST(DaskoCipher, ReplaysAreReportedOnlyAfterTheTagVerifies)
{
    Pair p;
    Bytes first = seal(p.a, ping());
    Bytes inspected(1200);
    size_t written = 0;
    // Inspect opens without committing: Open of the same packet still succeeds.
    EXPECT_EQ(tuzRudpCipherInspect(p.b, first.data(), first.size(), inspected.data(), inspected.size(), &written),
              DASKO_OK);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(stateOf(p.b).LargestReceivedPacket, 0u);
    EXPECT_EQ(open(p.b, first), DASKO_OK);
    EXPECT_EQ(open(p.b, first), DASKO_DUPLICATE);
    EXPECT_EQ(tuzRudpCipherInspect(p.b, first.data(), first.size(), inspected.data(), inspected.size(), &written),
              DASKO_DUPLICATE);
    // The number is already in the window, but the broken tag must decide the answer. Otherwise a
    // sender without the key could learn which numbers were received.
    Bytes forged = first;
    forged.back() ^= 0x80;
    EXPECT_EQ(open(p.b, forged), DASKO_AUTH_FAILED);

    // Packets 1024 and 1023 below the largest.
    Bytes far = rawSeal(kKeyA, DASKO_PACKET_DATA, 1, 0x0B, 2000, ping());
    ASSERT_EQ(open(p.b, far), DASKO_OK);
    // With 2000 as the largest number the window reaches down to 977. Number 976 is too old, yet
    // the same number under the wrong key reports the failed tag instead.
    EXPECT_EQ(open(p.b, rawSeal(kKeyA, DASKO_PACKET_DATA, 1, 0x0B, 2000 - 1024, ping())), DASKO_TOO_OLD);
    EXPECT_EQ(open(p.b, rawSeal(kKeyB, DASKO_PACKET_DATA, 1, 0x0B, 2000 - 1024, ping())), DASKO_AUTH_FAILED);
    EXPECT_EQ(open(p.b, rawSeal(kKeyA, DASKO_PACKET_DATA, 1, 0x0B, 2000 - 1023, ping())), DASKO_OK);
    EXPECT_EQ(open(p.b, rawSeal(kKeyA, DASKO_PACKET_DATA, 1, 0x0B, 2000 - 1023, ping())), DASKO_DUPLICATE);
    // Accepting 977 fills a gap in the window and must not lower the largest number.
    EXPECT_EQ(stateOf(p.b).LargestReceivedPacket, 2000u);
}

TEST(DaskoCipher, KeyUpdateMovesEpochsAndWaitsForConfirmation)
{
    Pair p;
    ASSERT_EQ(open(p.b, seal(p.a, ping())), DASKO_OK);
    Bytes lateEpoch1 = seal(p.a, ping());
    ASSERT_EQ(tuzRudpCipherUpdateKey(p.a), DASKO_OK);
    daskocipherstate s = stateOf(p.a);
    EXPECT_EQ(s.SendEpoch, 2u);
    EXPECT_TRUE(s.SendKeyPending);
    EXPECT_EQ(s.PacketsInSendEpoch, 0u);
    EXPECT_EQ(s.NextPacketNumber, 3u); // packet numbers never restart
    // A second update is held back until the peer confirms the first.
    EXPECT_EQ(tuzRudpCipherUpdateKey(p.a), DASKO_BACKPRESSURE);

    Bytes epoch2 = seal(p.a, ping());
    EXPECT_EQ(epoch2[15], 2); // key epoch in the header
    EXPECT_EQ(epoch2, rawSeal(rekeyed(kKeyA, 1), DASKO_PACKET_DATA, 2, 0x0B, 3, ping()));
    // Opening the first packet of epoch 2 is what moves b forward; b makes no call of its own for
    // it. Epoch 1 then becomes the previous epoch.
    ASSERT_EQ(open(p.b, epoch2), DASKO_OK);
    s = stateOf(p.b);
    EXPECT_EQ(s.ReceiveEpoch, 2u);
    EXPECT_EQ(s.PreviousReceiveEpoch, 1u);
    // A late packet of epoch 1 still opens with the previous key, until retired.
    EXPECT_EQ(open(p.b, lateEpoch1), DASKO_OK);
    EXPECT_EQ(tuzRudpCipherRetirePrevious(p.b), DASKO_OK);
    EXPECT_EQ(stateOf(p.b).PreviousReceiveEpoch, 0u);
    // Number 9 is unused, so only the retired key can explain the refusal. The next packet skips
    // from epoch 2 to 4, and only the directly following epoch is tried.
    EXPECT_EQ(open(p.b, rawSeal(kKeyA, DASKO_PACKET_DATA, 1, 0x0B, 9, ping())), DASKO_AUTH_FAILED);
    EXPECT_EQ(open(p.b, rawSeal(rekeyed(kKeyA, 3), DASKO_PACKET_DATA, 4, 0x0B, 9, ping())), DASKO_AUTH_FAILED);

    // KEY_CONFIRM for an epoch never sent commits nothing; the right one clears pending.
    Bytes confirm3 = rawSeal(kKeyB, DASKO_PACKET_DATA, 1, 0x0A, 5, keyConfirm(3));
    Bytes before = snapshot(p.a);
    EXPECT_EQ(open(p.a, confirm3), DASKO_MALFORMED);
    EXPECT_EQ(snapshot(p.a), before);
    // b still sends in its own epoch 1. The two directions update separately, and the 2 in the
    // frame names the epoch of a.
    Bytes confirm2 = seal(p.b, keyConfirm(2));
    Bytes inspected(64);
    size_t written;
    EXPECT_EQ(tuzRudpCipherInspect(p.a, confirm2.data(), confirm2.size(), inspected.data(), 64, &written), DASKO_OK);
    // Inspect accepted the confirm frame but must not act on it; only Open clears the pending
    // flag.
    EXPECT_TRUE(stateOf(p.a).SendKeyPending);
    EXPECT_EQ(open(p.a, confirm2), DASKO_OK);
    EXPECT_FALSE(stateOf(p.a).SendKeyPending);
    EXPECT_EQ(tuzRudpCipherUpdateKey(p.a), DASKO_OK);
    EXPECT_EQ(stateOf(p.a).SendEpoch, 3u);
}

TEST(DaskoCipher, PacketLimitPerKeyAndExhaustedNumbers)
{
    Pair p(3);
    for (int i = 0; i < 3; i++)
        seal(p.a, ping());
    size_t written = 9;
    uint8_t out[100];
    // Packets 1 to 3 used up the limit of 3. The update below starts a new count under a new key,
    // so the next seal succeeds as packet 4 of epoch 2.
    EXPECT_EQ(tuzRudpCipherSeal(p.a, ping().data(), 4, out, sizeof out, &written), DASKO_LIMIT);
    EXPECT_EQ(written, 0u);
    ASSERT_EQ(tuzRudpCipherUpdateKey(p.a), DASKO_OK);
    Bytes next = seal(p.a, ping());
    EXPECT_EQ(next[15], 2);
    // The header stores the low byte of the number last, at offset 39, while the nonce stores it
    // first.
    EXPECT_EQ(next[39], 4); // packet number continues

    // The default limit is 2^24 packets per key.
    Pair q;
    // Set directly to one below the limit, so that a single seal reaches it without sealing
    // millions of packets.
    q.a->PacketsInSendEpoch = DASKO_KEY_PACKETS_MAX - 1;
    seal(q.a, ping());
    EXPECT_EQ(tuzRudpCipherSeal(q.a, ping().data(), 4, out, sizeof out, &written), DASKO_LIMIT);
    q.a->PacketsInSendEpoch = 0;
    // The last number is refused because its nonce is the one used to derive the next key.
    q.a->NextPacketNumber = UINT64_MAX;
    EXPECT_EQ(tuzRudpCipherSeal(q.a, ping().data(), 4, out, sizeof out, &written), DASKO_LIMIT);
    // One more update would wrap the epoch to 0, the value that stands for no epoch. No update is
    // pending here, so the limit is the only reason to refuse.
    q.a->SendEpoch = UINT32_MAX;
    EXPECT_EQ(tuzRudpCipherUpdateKey(q.a), DASKO_LIMIT);
}

TEST(DaskoCipher, SealRefusesBadPlaintextsAndSmallOutputs)
{
    Pair p;
    Bytes out(1300, 0xCC);
    size_t written = 1;
    Bytes big;
    // 65 frames of 4 bytes are only 260 bytes, so it is the number of frames that is refused and
    // not the size.
    for (int i = 0; i < 65; i++)
        big = concat({big, ping()});
    // A 1200-byte packet leaves 1200 - 48 - 16 = 1136 bytes for plaintext, so 1137 is the first
    // size over the limit.
    const std::pair<Bytes, daskoresult> cases[] = {
        {{}, DASKO_MALFORMED},
        {big, DASKO_LIMIT},
        {Bytes(1137, 0), DASKO_LIMIT},
        {frame(1, 0, {1}), DASKO_MALFORMED},
    };
    for (const auto &[plain, expected] : cases) {
        // An empty vector may return a null pointer. The one-byte stand-by buffer keeps the
        // pointer valid while the size passed is still 0, so the refusal is about the empty
        // plaintext.
        Bytes buffer = plain.empty() ? Bytes(1, 0) : plain;
        EXPECT_EQ(tuzRudpCipherSeal(p.a, buffer.data(), plain.size(), out.data(), out.size(), &written), expected);
        EXPECT_EQ(written, 0u);
    }
    // A PING needs 4 + 64 = 68 bytes of output, and 67 are offered.
    EXPECT_EQ(tuzRudpCipherSeal(p.a, ping().data(), 4, out.data(), 4 + 63, &written), DASKO_LIMIT);
    EXPECT_EQ(out, Bytes(1300, 0xCC));
    // None of the refused seals used up a packet number.
    EXPECT_EQ(stateOf(p.a).NextPacketNumber, 1u);
    // The largest plaintext fills a 1200-byte packet.
    Bytes full = frame(0, 0, Bytes(1132, 0));
    // The 4-byte frame header and 1132 bytes of padding make exactly 1136 bytes.
    EXPECT_EQ(tuzRudpCipherSeal(p.a, full.data(), full.size(), out.data(), 1200, &written), DASKO_OK);
    EXPECT_EQ(written, 1200u);
}

TEST(DaskoCipher, CreateChecksKeysIdsAndLimit)
{
    // Points at itself to have a recognisable value that is not null, so the check below can tell
    // whether a refused Create wrote to its output.
    daskocipher *c = (daskocipher *)&c;
    daskocipher *const untouched = c;
    Bytes zeroId(16, 0);
    // Equal keys are refused because both directions count from packet 1 and the nonce holds
    // nothing but the number: the two sides would use the same key and nonce for different
    // packets.
    EXPECT_EQ(tuzRudpCipherCreate(kKeyA.data(), kKeyA.data(), kIdA.data(), kIdB.data(), 0, &c), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpCipherCreate(kKeyA.data(), kKeyB.data(), zeroId.data(), kIdB.data(), 0, &c), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpCipherCreate(kKeyA.data(), kKeyB.data(), kIdA.data(), zeroId.data(), 0, &c), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpCipherCreate(kKeyA.data(), kKeyB.data(), kIdA.data(), kIdB.data(), DASKO_KEY_PACKETS_MAX + 1, &c),
              DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpCipherCreate(nullptr, kKeyB.data(), kIdA.data(), kIdB.data(), 0, &c), DASKO_ARGUMENT);
    EXPECT_EQ(c, untouched);
    ASSERT_EQ(tuzRudpCipherCreate(kKeyA.data(), kKeyB.data(), kIdA.data(), kIdB.data(), DASKO_KEY_PACKETS_MAX, &c),
              DASKO_OK);
    daskocipherstate s = stateOf(c);
    EXPECT_EQ(describe(s), "1/1/0 next 1 in epoch 0 largest 0");
    EXPECT_EQ(tuzRudpCipherAllocationSize(), sizeof(daskocipher));
    tuzRudpCipherDestroy(c);
    tuzRudpCipherDestroy(nullptr);
    EXPECT_EQ(tuzRudpCipherState(nullptr, &s), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpCipherUpdateKey(nullptr), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpCipherRetirePrevious(nullptr), DASKO_ARGUMENT);
}

// Swaps one primitive for a failing one for the life of the guard.
struct FailingPrimitives {
    // Members are initialised before the constructor body runs, so this copy is taken while the
    // table is still intact. The table is shared by every cipher, which is why the guard should
    // live only as long as the calls under test.
    dasko::crypto::Primitives saved = dasko::crypto::primitives();
    FailingPrimitives()
    {
        dasko::crypto::primitives().seal = [](const void *, const void *, const void *, size_t, const void *, size_t,
                                              void *, size_t) { return false; };
    }
    ~FailingPrimitives() { dasko::crypto::primitives() = saved; }
};

TEST(DaskoCipher, AFailingPrimitiveIsIoErrorAndConsumesNothing)
{
    Pair p;
    // Carries number 1 on purpose, the same number a will give its first packet at the end of the
    // test.
    Bytes epoch2 = rawSeal(rekeyed(kKeyA, 1), DASKO_PACKET_DATA, 2, 0x0B, 1, ping());
    Bytes beforeA = snapshot(p.a), beforeB = snapshot(p.b);
    {
        // Only seal is replaced. Opening a packet of the next epoch fails all the same, because
        // deriving that epoch's key goes through seal, as does UpdateKey.
        FailingPrimitives failing;
        Bytes out(1200, 0xCC);
        size_t written = 3;
        EXPECT_EQ(tuzRudpCipherSeal(p.a, ping().data(), 4, out.data(), out.size(), &written), DASKO_IO_ERROR);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(out, Bytes(1200, 0xCC));
        EXPECT_EQ(tuzRudpCipherUpdateKey(p.a), DASKO_IO_ERROR);
        // The next epoch's candidate key cannot be derived.
        EXPECT_EQ(open(p.b, epoch2), DASKO_IO_ERROR);
    }
    EXPECT_EQ(snapshot(p.a), beforeA);
    EXPECT_EQ(snapshot(p.b), beforeB);
    // This packet still gets number 1, as the failed seal consumed none. The packet of epoch 2 is
    // then a duplicate, because one replay window covers all epochs.
    EXPECT_EQ(open(p.b, seal(p.a, ping())), DASKO_OK);
    EXPECT_EQ(open(p.b, epoch2), DASKO_DUPLICATE); // packet 1 was just accepted
}

TEST(DaskoCipher, ScratchIsErasedOnEveryReturnPath)
{
    Pair p;
    // The payload bytes are not zero, so plaintext left in the scratch buffer would be noticed.
    Bytes plain = concat({ping(), stream(7, 0, Bytes(300, 0x77))});
    Bytes packet = seal(p.a, plain);
    EXPECT_TRUE(scratchErased(p.a)) << "seal";
    Bytes out;
    EXPECT_EQ(open(p.b, packet, &out), DASKO_OK);
    EXPECT_TRUE(scratchErased(p.b)) << "open";
    EXPECT_EQ(open(p.b, packet), DASKO_DUPLICATE);
    EXPECT_TRUE(scratchErased(p.b)) << "duplicate after decryption";
    Bytes epoch2 = rawSeal(rekeyed(kKeyA, 1), DASKO_PACKET_DATA, 2, 0x0B, 2, plain);
    Bytes small(10);
    size_t written;
    EXPECT_EQ(tuzRudpCipherInspect(p.b, epoch2.data(), epoch2.size(), out.data(), 1200, &written), DASKO_OK);
    EXPECT_TRUE(scratchErased(p.b)) << "inspect with a candidate key";
    // The tag is valid and the frames parse up to a confirm for epoch 9, which b never used. The
    // refusal therefore comes after the plaintext was written to scratch.
    EXPECT_EQ(open(p.b, rawSeal(kKeyA, DASKO_PACKET_DATA, 1, 0x0B, 5, concat({plain, keyConfirm(9)}))),
              DASKO_MALFORMED);
    EXPECT_TRUE(scratchErased(p.b)) << "malformed plaintext";
    Bytes forged = epoch2;
    forged[100] ^= 1;
    // Inspect did not move b to epoch 2, so the candidate key has to be derived again here and
    // erased after the failed tag.
    EXPECT_EQ(open(p.b, forged), DASKO_AUTH_FAILED);
    EXPECT_TRUE(scratchErased(p.b)) << "forged under a candidate key";
    {
        FailingPrimitives failing;
        EXPECT_EQ(tuzRudpCipherSeal(p.a, plain.data(), plain.size(), out.data(), 1200, &written), DASKO_IO_ERROR);
    }
    EXPECT_TRUE(scratchErased(p.a)) << "failed seal";
}

// Compares the window with a plain set of all accepted numbers over 20000 random steps. The
// generator has a fixed seed, so a failure can be repeated.
TEST(DaskoReplay, MatchesASetModelAcrossWordBoundaries)
{
    daskoreplay w;
    ASSERT_EQ(tuzRudpReplayInit(&w), DASKO_OK);
    // Packet numbers start at 1, so 0 is an invalid argument and not an old packet.
    EXPECT_EQ(tuzRudpReplayCheck(&w, 0), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpReplayAccept(nullptr, 1), DASKO_ARGUMENT);
    std::set<uint64_t> seen;
    uint64_t largest = 0;
    std::mt19937_64 rng(131);
    for (int i = 0; i < 20000; i++) {
        uint64_t pn;
        // Half of the draws go backwards by up to 1099, past the 1023 that the window still
        // covers. While largest is at most 1100 they pick from 1 to largest + 1 instead, which
        // avoids 0 and works on the first step, where only 1 is possible.
        switch (rng() % 4) {
        case 0: pn = largest + 1 + rng() % 130; break;                  // ahead, sometimes across words
        case 1: pn = largest + 1 + rng() % 3000; break;                 // far ahead
        default: pn = largest > 1100 ? largest - rng() % 1100 : 1 + rng() % (largest + 1);
        }
        // The order matters. Testing for a larger number first keeps the unsigned subtraction from
        // wrapping, and age comes before the set lookup because the set never forgets: a number
        // that was seen and has left the window counts as too old.
        daskoresult expected = pn > largest                ? DASKO_OK
                               : largest - pn > 1023      ? DASKO_TOO_OLD
                               : seen.count(pn)           ? DASKO_DUPLICATE
                                                          : DASKO_OK;
        // Check must not record the number, or Accept would then report a duplicate.
        ASSERT_EQ(tuzRudpReplayCheck(&w, pn), expected) << "pn " << pn << " largest " << largest;
        ASSERT_EQ(tuzRudpReplayAccept(&w, pn), expected);
        if (expected == DASKO_OK) {
            seen.insert(pn);
            largest = std::max(largest, pn);
        }
        ASSERT_EQ(w.Largest, largest);
    }
}

TEST(DaskoCipher, PublishedAeadVectorThroughTheProtectorsPrimitive)
{
    // RFC 8439 section 2.8.2, through the same entry the protector seals with.
    Bytes key(32), n = {0x07, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)(0x80 + i);
    Bytes aad = {0x50, 0x51, 0x52, 0x53, 0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7};
    std::string text = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
                       "sunscreen would be it.";
    Bytes out(text.size() + 16);
    ASSERT_TRUE(dasko::crypto::primitives().seal(key.data(), n.data(), aad.data(), aad.size(), text.data(),
                                                 text.size(), out.data(), out.size()));
    const char *expected = "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb6"
                           "9da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675"
                           "945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b61161ae10b594f09e26a7e902ecbd0600691";
    EXPECT_EQ(hex(out), expected);
    Bytes back(text.size());
    EXPECT_TRUE(dasko::crypto::primitives().open(key.data(), n.data(), aad.data(), aad.size(), out.data(),
                                                 out.size(), back.data(), back.size()));
    // One flipped ciphertext bit has to make the open fail, which shows that the tag is really
    // checked.
    out[0] ^= 1;
    EXPECT_FALSE(dasko::crypto::primitives().open(key.data(), n.data(), aad.data(), aad.size(), out.data(),
                                                  out.size(), back.data(), back.size()));
}

} // namespace
