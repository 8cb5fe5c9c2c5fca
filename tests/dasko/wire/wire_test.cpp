// Packets, frames and transport parameters: every header and frame rule,
// with outputs untouched on every refusal.
#include "dasko/dasko_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace dasko_test;

namespace {

// Records applications share with the library keep their layouts.
static_assert(sizeof(daskoaddress) == 24);
static_assert(sizeof(daskowireheader) == 40);
// 32 ranges of 16 bytes take 512; the other fields and padding add 8 in the decoded ACK and 16 in
// the history.
static_assert(sizeof(daskoackrange) == 16 && sizeof(daskoack) == 520 && sizeof(daskoackset) == 528);
// One 8-byte and six 4-byte fields make exactly 32, so there is no padding and the tests may
// compare whole records with memcmp.
static_assert(sizeof(daskoparameters) == 32);
static_assert(sizeof(daskoreplay) == 8 + 8 * DASKO_REPLAY_WORDS);
// What is left for stream data in a full packet: 1200 - 48 - 16 - 4 - 12 = 1120, where 4 is the
// frame header and 12 the stream id and offset.
static_assert(DASKO_STREAM_CHUNK_MAX == DASKO_PACKET_MAX - DASKO_HEADER_SIZE - DASKO_TAG_SIZE - 4 - 12);

struct DecodeCase {
    const char *name;
    Bytes datagram;
    daskoresult expected;
};

// Starts from a valid 48-byte header and then cuts it, or pads it with zeros, to the wanted size.
// A size below 4 would cut off the byte that marks the wrong magic.
Bytes withMagic(size_t size, bool right)
{
    Bytes b = rawPacket({}, 0);
    if (!right)
        b[3] = 'X';
    b.resize(size, 0);
    return b;
}

// The default number 2 and id 7 are valid for every packet type; number 1 would not be, since PATH
// refuses it. A case therefore overrides only the field it wants to break.
RawHeader header(uint8_t type, uint16_t payload, uint32_t epoch, uint64_t number = 2, uint8_t id = 7)
{
    RawHeader h;
    h.type = type;
    h.payloadSize = payload;
    h.epoch = epoch;
    h.number = number;
    h.id = id;
    return h;
}

TEST(DaskoPacket, DecodeRefusesEveryHeaderRuleInOrder)
{
    RawHeader reserved9, reserved40;
    reserved9.reserved9 = 1;
    reserved40.reserved40 = 1;
    // The sizes at the top show when each rule can apply: 7 bytes are too few to judge the magic,
    // 8 are enough to reject a wrong one, and 20 with the right magic still fall short of the
    // 48-byte header. Among the payload cases, 1153 declared bytes alone give DASKO_LIMIT, but
    // with a zero id the id rule comes first and gives DASKO_MALFORMED.
    const DecodeCase cases[] = {
        {"7 bytes, not the magic", Bytes(7, 'x'), DASKO_TRUNCATED},
        {"8 bytes, wrong magic", withMagic(8, false), DASKO_PROTOCOL_MISMATCH},
        {"20 bytes, right magic", withMagic(20, true), DASKO_TRUNCATED},
        {"1201 bytes", Bytes(1201, 'D'), DASKO_LIMIT},
        {"reserved byte 9", rawPacket(reserved9, 16), DASKO_MALFORMED},
        {"reserved bytes 40..47", rawPacket(reserved40, 16), DASKO_MALFORMED},
        {"type 0", rawPacket(header(0, 16, 1), 16), DASKO_MALFORMED},
        {"type 6", rawPacket(header(6, 16, 1), 16), DASKO_MALFORMED},
        {"zero connection id", rawPacket(header(4, 16, 1, 2, 0), 16), DASKO_MALFORMED},
        {"packet number 0", rawPacket(header(4, 16, 1, 0), 16), DASKO_MALFORMED},
        {"declares 1153 payload bytes", rawPacket(header(4, 1153, 1), 0), DASKO_LIMIT},
        {"HELLO with an epoch", rawPacket(header(1, 32, 1), 32), DASKO_MALFORMED},
        {"HELLO without payload", rawPacket(header(1, 0, 0), 0), DASKO_MALFORMED},
        {"DATA with epoch 0", rawPacket(header(4, 16, 0), 16), DASKO_MALFORMED},
        {"DATA shorter than a tag", rawPacket(header(4, 15, 1), 15), DASKO_MALFORMED},
        {"PATH of 35 bytes", rawPacket(header(5, 35, 1), 35), DASKO_MALFORMED},
        {"PATH of 81 bytes", rawPacket(header(5, 81, 1), 81), DASKO_MALFORMED},
        {"PATH with packet number 1", rawPacket(header(5, 36, 1, 1), 36), DASKO_MALFORMED},
        {"payload shorter than declared", rawPacket(header(4, 40, 1), 39), DASKO_TRUNCATED},
        {"payload longer than declared", rawPacket(header(4, 40, 1), 41), DASKO_MALFORMED},
        // The first rule broken decides: limit before magic, type before id.
        {"1201 bytes of a wrong magic", Bytes(1201, 'x'), DASKO_LIMIT},
        {"type 9 and zero id", rawPacket(header(9, 16, 1, 2, 0), 16), DASKO_MALFORMED},
        {"zero id and 1153 bytes", rawPacket(header(4, 1153, 1, 2, 0), 0), DASKO_MALFORMED},
    };
    for (const DecodeCase &c : cases) {
        daskowirepacket packet;
        // A fill no decoder would produce by chance, so even a single field written before a
        // refusal is noticed.
        std::memset(&packet, 0xEE, sizeof packet);
        daskowirepacket before = packet;
        EXPECT_EQ(tuzRudpPacketDecode(c.datagram.data(), c.datagram.size(), &packet), c.expected) << c.name;
        EXPECT_EQ(std::memcmp(&packet, &before, sizeof packet), 0) << c.name << ": output touched";
    }
    EXPECT_EQ(tuzRudpPacketDecode(nullptr, 48, nullptr), DASKO_ARGUMENT);
}

TEST(DaskoPacket, DecodeReadsEveryFieldBigEndian)
{
    // Each byte of the epoch and the number is different, so a swapped or shifted byte cannot go
    // unseen.
    Bytes d = rawPacket(header(5, 80, 0x01020304, 0x1122334455667788ull, 0x42), 80);
    daskowirepacket p;
    ASSERT_EQ(tuzRudpPacketDecode(d.data(), d.size(), &p), DASKO_OK);
    EXPECT_EQ(p.Header.Type, DASKO_PACKET_PATH);
    EXPECT_EQ(p.Header.PayloadSize, 80);
    EXPECT_EQ(p.Header.KeyEpoch, 0x01020304u);
    EXPECT_EQ(p.Header.PacketNumber, 0x1122334455667788ull);
    EXPECT_EQ(p.Header.ConnectionId[15], 0x42);
    // The payload is not copied. It points into the datagram just past the 48-byte header, so the
    // datagram must outlive the decoded packet.
    EXPECT_EQ(p.Payload, d.data() + 48);
    // Sizes at the edges of what each type accepts: 1 byte and 1152 bytes for handshake types, a
    // bare 16-byte tag for DATA and the 36-byte minimum for PATH. The comparison type >= 4 becomes
    // the epoch, 0 for types 1 to 3 and 1 for types 4 and 5.
    for (auto [type, size] : {std::pair{1, 1}, {2, 1152}, {3, 500}, {4, 16}, {5, 36}}) {
        Bytes ok = rawPacket(header((uint8_t)type, (uint16_t)size, type >= 4), (size_t)size);
        EXPECT_EQ(tuzRudpPacketDecode(ok.data(), ok.size(), &p), DASKO_OK) << type << " " << size;
    }
}

daskowireheader makeHeader(daskopackettype type, uint16_t payload, uint32_t epoch, uint64_t number)
{
    // Zeroed first so that fields not set below have a known value; the round-trip test compares
    // the whole header with memcmp.
    daskowireheader h = {};
    h.Type = type;
    h.PayloadSize = payload;
    h.KeyEpoch = epoch;
    std::memset(h.ConnectionId, 0x31, sizeof h.ConnectionId);
    h.PacketNumber = number;
    return h;
}

TEST(DaskoPacket, EncodeMovesThePayloadAndRoundTrips)
{
    // The payload already sits in the output buffer: it is moved, not lost.
    Bytes out(1200, 0xCC);
    // The payload occupies bytes 10 to 109 and must end up at 48 to 147, so the two areas overlap.
    // A plain forward copy would write payload byte 0 to offset 48, over byte 38, before that byte
    // had been read.
    for (int i = 0; i < 100; i++)
        out[10 + i] = (uint8_t)i;
    daskowireheader h = makeHeader(DASKO_PACKET_HANDSHAKE, 100, 0, 0x0102030405060708ull);
    size_t written = 99;
    ASSERT_EQ(tuzRudpPacketEncode(out.data(), out.size(), &written, &h, out.data() + 10, 100), DASKO_OK);
    EXPECT_EQ(written, 148u);
    // A header that declares 100 bytes but has no payload attached, which gives just the 48 bytes
    // to compare.
    Bytes expectHead = rawPacket(header(3, 100, 0, 0x0102030405060708ull, 0x31), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 48), expectHead);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(out[48 + i], i);
    daskowirepacket p;
    ASSERT_EQ(tuzRudpPacketDecode(out.data(), written, &p), DASKO_OK);
    EXPECT_EQ(std::memcmp(&p.Header, &h, sizeof h), 0);
}

TEST(DaskoPacket, EncodeRefusalsZeroWrittenAndLeaveOutputAlone)
{
    uint8_t payload[64] = {1};
    // Each row breaks one rule. The last has a valid header but one byte too little room, since 48
    // + 40 = 88 and the capacity is 87.
    struct Case {
        const char *name;
        daskowireheader h;
        size_t size, capacity;
        daskoresult expected;
    } cases[] = {
        {"payload above 1152", makeHeader(DASKO_PACKET_DATA, 1153, 1, 2), 1153, 1300, DASKO_LIMIT},
        {"size disagrees with header", makeHeader(DASKO_PACKET_DATA, 40, 1, 2), 41, 1200, DASKO_ARGUMENT},
        {"packet number 0", makeHeader(DASKO_PACKET_DATA, 40, 1, 0), 40, 1200, DASKO_MALFORMED},
        {"PATH packet number 1", makeHeader(DASKO_PACKET_PATH, 40, 1, 1), 40, 1200, DASKO_MALFORMED},
        {"type 6", makeHeader((daskopackettype)6, 40, 1, 2), 40, 1200, DASKO_MALFORMED},
        {"capacity", makeHeader(DASKO_PACKET_DATA, 40, 1, 2), 40, 87, DASKO_LIMIT},
    };
    for (const Case &c : cases) {
        // The buffer is larger than the capacity passed in most rows, so a write past the stated
        // capacity lands inside it and the comparison below finds it.
        Bytes out(1300, 0xCC);
        size_t written = 7;
        // The 1153-byte row would read past the 64-byte payload array, so it takes its source from
        // the output buffer, where 100 + 1153 still fits in 1300.
        const uint8_t *src = c.size <= sizeof payload ? payload : out.data() + 100;
        EXPECT_EQ(tuzRudpPacketEncode(out.data(), c.capacity, &written, &c.h, src, c.size), c.expected) << c.name;
        EXPECT_EQ(written, 0u) << c.name;
        EXPECT_EQ(out, Bytes(1300, 0xCC)) << c.name;
    }
    size_t written = 5;
    daskowireheader h = makeHeader(DASKO_PACKET_DATA, 16, 1, 2);
    EXPECT_EQ(tuzRudpPacketEncode(payload, 64, nullptr, &h, payload, 16), DASKO_ARGUMENT);
    EXPECT_EQ(tuzRudpPacketEncode(payload, 64, &written, &h, nullptr, 16), DASKO_ARGUMENT);
    // The written size is reset even when the refusal is about a null payload.
    EXPECT_EQ(written, 0u);
}

// One row drives both directions: the body is wrapped into wire bytes for reading and passed as it
// is for writing, and both must give the expected result.
struct FrameCase {
    const char *name;
    uint8_t type, flags;
    Bytes body;
    daskoresult expected;
};

// In fields, each pair is a value and its width in bytes, so {1, 4}, {5, 8} is a 12-byte body.
// Many rows sit on either side of a bound. A stream's offset plus its data size must fit in 64
// bits: one byte at 2^64 - 2 ends at 2^64 - 1 and passes, while one byte at 2^64 - 1 would wrap
// and is refused. The datagram flag and the sequence must agree, so a set flag needs a nonzero
// sequence and a clear flag needs zero.
const FrameCase kFrames[] = {
    {"padding", 0, 0, Bytes(30, 0), DASKO_OK},
    {"padding with a nonzero byte", 0, 0, Bytes{0, 0, 1, 0}, DASKO_MALFORMED},
    {"ping", 1, 0, {}, DASKO_OK},
    {"ping with a body", 1, 0, {0}, DASKO_MALFORMED},
    {"ping with flags", 1, 1, {}, DASKO_MALFORMED},
    {"ack [5,7] [3,3]", 2, 0, ackBody(9, {{5, 7}, {3, 3}}), DASKO_OK},
    {"ack adjacent [5,7] [4,4]", 2, 0, ackBody(9, {{5, 7}, {4, 4}}), DASKO_MALFORMED},
    {"ack ascending [5,7] [6,9]", 2, 0, ackBody(9, {{5, 7}, {6, 9}}), DASKO_MALFORMED},
    {"ack First 0", 2, 0, ackBody(0, {{0, 3}}), DASKO_MALFORMED},
    {"ack First above Last", 2, 0, ackBody(0, {{4, 3}}), DASKO_MALFORMED},
    {"ack without ranges", 2, 0, ackBody(0, {}), DASKO_MALFORMED},
    {"ack reserved", 2, 0, fields({{0, 4}, {1, 2}, {1, 2}, {1, 8}, {1, 8}}), DASKO_MALFORMED},
    {"ack size disagrees", 2, 0, fields({{0, 4}, {2, 2}, {0, 2}, {5, 8}, {7, 8}}), DASKO_MALFORMED},
    {"ack truncated head", 2, 0, Bytes(7, 0), DASKO_MALFORMED},
    {"stream with FIN, empty", 3, DASKO_STREAM_FIN, fields({{1, 4}, {5, 8}}), DASKO_OK},
    {"stream flags 2", 3, 2, fields({{1, 4}, {5, 8}}), DASKO_MALFORMED},
    {"stream id 0", 3, 0, fields({{0, 4}, {5, 8}}), DASKO_MALFORMED},
    {"stream end overflows", 3, 0, fields({{1, 4}, {UINT64_MAX, 8}, {0, 1}}), DASKO_MALFORMED},
    {"stream end at 2^64-1", 3, 0, fields({{1, 4}, {UINT64_MAX - 1, 8}, {0, 1}}), DASKO_OK},
    {"reset", 4, 0, fields({{1, 4}, {9, 8}, {3, 4}}), DASKO_OK},
    {"reset of 15 bytes", 4, 0, Bytes(15, 1), DASKO_MALFORMED},
    {"max data", 5, 0, Bytes(8, 0xFF), DASKO_OK},
    {"max stream data id 0", 6, 0, Bytes(12, 0), DASKO_MALFORMED},
    {"max streams", 7, 0, Bytes(4, 0), DASKO_OK},
    {"datagram unsequenced", 8, 0, fields({{2, 4}, {0, 8}, {7, 3}}), DASKO_OK},
    {"datagram sequenced", 8, DASKO_DATAGRAM_SEQUENCED, fields({{2, 4}, {5, 8}}), DASKO_OK},
    {"datagram SEQUENCED clear, sequence set", 8, 0, fields({{2, 4}, {5, 8}}), DASKO_MALFORMED},
    {"datagram SEQUENCED set, sequence 0", 8, 1, fields({{2, 4}, {0, 8}}), DASKO_MALFORMED},
    {"datagram channel 0", 8, 0, fields({{0, 4}, {0, 8}}), DASKO_MALFORMED},
    {"close", 9, 0, Bytes(4, 0), DASKO_OK},
    {"path challenge", 10, 0, Bytes(16, 3), DASKO_OK},
    {"path response of 17 bytes", 11, 0, Bytes(17, 3), DASKO_MALFORMED},
    {"key confirm 0", 12, 0, Bytes(4, 0), DASKO_MALFORMED},
    {"open", 13, 0, fields({{4, 4}, {65536, 8}, {1, 1}, {3, 1}, {255, 2}}), DASKO_OK},
    {"open kind 2", 13, 0, fields({{4, 4}, {65536, 8}, {2, 1}, {0, 1}, {0, 2}}), DASKO_MALFORMED},
    {"open priority 4", 13, 0, fields({{4, 4}, {65536, 8}, {0, 1}, {4, 1}, {0, 2}}), DASKO_MALFORMED},
    {"open weight high byte", 13, 0, fields({{4, 4}, {65536, 8}, {0, 1}, {0, 1}, {256, 2}}), DASKO_MALFORMED},
    {"stop sending", 14, 0, fields({{4, 4}, {1, 4}}), DASKO_OK},
    {"shutdown bounds low", 15, 0, fields({{1, 4}, {1000, 4}}), DASKO_OK},
    {"shutdown bounds high", 15, 0, fields({{0x80000000u, 4}, {600000, 4}}), DASKO_OK},
    {"shutdown time-out 999", 15, 0, fields({{1, 4}, {999, 4}}), DASKO_MALFORMED},
    {"shutdown time-out 600001", 15, 0, fields({{1, 4}, {600001, 4}}), DASKO_MALFORMED},
    {"shutdown ordinal 0", 15, 0, fields({{0, 4}, {1000, 4}}), DASKO_MALFORMED},
    {"shutdown ordinal 2^31 + 1", 15, 0, fields({{0x80000001u, 4}, {1000, 4}}), DASKO_MALFORMED},
    {"drained", 16, 0, {}, DASKO_OK},
    {"type 17", 17, 0, {}, DASKO_MALFORMED},
};

TEST(DaskoFrame, NextAndAppendApplyTheSameRules)
{
    for (const FrameCase &c : kFrames) {
        Bytes wire = frame(c.type, c.flags, c.body);
        size_t offset = 0;
        daskowireframe f;
        std::memset(&f, 0xEE, sizeof f);
        daskoresult r = tuzRudpFrameNext(wire.data(), wire.size(), &offset, &f);
        EXPECT_EQ(r, c.expected) << c.name;
        if (r == DASKO_OK) {
            EXPECT_EQ(offset, wire.size()) << c.name;
            EXPECT_EQ(f.Type, c.type);
            EXPECT_EQ(f.Flags, c.flags);
            EXPECT_EQ(f.Size, c.body.size());
            // The body is a view into the wire bytes after the 4-byte frame header, not a copy.
            EXPECT_EQ(f.Data, wire.data() + 4);
        } else {
            // A refused frame does not move the offset, so the caller still knows where it starts.
            EXPECT_EQ(offset, 0u) << c.name;
        }
        // Eight spare bytes rule out lack of room as the reason for a refusal.
        Bytes out(wire.size() + 8, 0xCC);
        size_t written = 1;
        EXPECT_EQ(tuzRudpFrameAppend(out.data(), out.size(), &written, (daskoframetype)c.type, c.flags,
                                     c.body.data(), c.body.size()),
                  c.expected)
            << c.name;
        if (c.expected == DASKO_OK)
            EXPECT_EQ(Bytes(out.begin(), out.begin() + (long)written), wire) << c.name;
        else
            EXPECT_EQ(written, 0u) << c.name;
    }
}

TEST(DaskoFrame, NextWalksAPayloadAndStopsOnBounds)
{
    // The frames take 4, 19 and 20 bytes; the cut sizes used below depend on the ping being first
    // and the stream second.
    Bytes payload = concat({ping(), stream(3, 0, {1, 2, 3}), pathChallenge()});
    size_t offset = 0;
    daskowireframe f;
    int frames = 0;
    while (tuzRudpFrameNext(payload.data(), payload.size(), &offset, &f) == DASKO_OK)
        frames++;
    EXPECT_EQ(frames, 3);
    // The loop stopped with the offset exactly at the end, which is reported as done, not as an
    // error.
    EXPECT_EQ(tuzRudpFrameNext(payload.data(), payload.size(), &offset, &f), DASKO_DONE);

    // One past the end is a caller's mistake, unlike the end itself.
    offset = payload.size() + 1;
    EXPECT_EQ(tuzRudpFrameNext(payload.data(), payload.size(), &offset, &f), DASKO_ARGUMENT);
    offset = 0;
    // Three bytes cannot hold the 4-byte frame header.
    EXPECT_EQ(tuzRudpFrameNext(payload.data(), 3, &offset, &f), DASKO_TRUNCATED);
    // Of these 10 bytes the ping uses 4. The other 6 hold the whole stream header but only 2 of
    // its 15 body bytes.
    EXPECT_EQ(tuzRudpFrameNext(payload.data(), 4 + 6, &offset, &f), DASKO_OK); // the ping
    EXPECT_EQ(tuzRudpFrameNext(payload.data(), 4 + 6, &offset, &f), DASKO_TRUNCATED); // stream body cut
    EXPECT_EQ(offset, 4u);
    // One byte more than the 1136 a packet has left for frames, 1200 - 48 - 16. The total size
    // alone causes the refusal.
    Bytes big(1137, 0);
    offset = 0;
    EXPECT_EQ(tuzRudpFrameNext(big.data(), big.size(), &offset, &f), DASKO_LIMIT);
    // A null pointer is accepted when the size is 0 and means an empty payload; with any bytes
    // claimed, as on the next line, it is an argument error.
    EXPECT_EQ(tuzRudpFrameNext(nullptr, 0, &offset, &f), DASKO_DONE);
    EXPECT_EQ(tuzRudpFrameNext(nullptr, 4, &offset, &f), DASKO_ARGUMENT);
}

TEST(DaskoFrame, AppendLimitsBodyAndCapacity)
{
    Bytes out(1200, 0xCC);
    size_t written = 1;
    // The largest body is 1132, because the 4-byte frame header brings it to the full 1136. One
    // byte more must fail even though the 1200-byte buffer has room.
    Bytes zeros(1133, 0);
    EXPECT_EQ(tuzRudpFrameAppend(out.data(), out.size(), &written, DASKO_FRAME_PADDING, 0, zeros.data(), 1133),
              DASKO_LIMIT);
    EXPECT_EQ(tuzRudpFrameAppend(out.data(), out.size(), &written, DASKO_FRAME_PADDING, 0, zeros.data(), 1132),
              DASKO_OK);
    EXPECT_EQ(written, 1136u);
    // The frame needs 4 + 16 = 20 bytes, so this is one short.
    Bytes small(19, 0xCC);
    EXPECT_EQ(tuzRudpFrameAppend(small.data(), small.size(), &written, DASKO_FRAME_PATH_CHALLENGE, 0, zeros.data(),
                                 16),
              DASKO_LIMIT);
    // The previous call left 1136 here, so the zero must come from the refusal.
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(small, Bytes(19, 0xCC));
    EXPECT_EQ(tuzRudpFrameAppend(out.data(), out.size(), nullptr, DASKO_FRAME_PING, 0, nullptr, 0), DASKO_ARGUMENT);
}

TEST(DaskoFrame, ValidateCountsUpToSixtyFourFrames)
{
    Bytes payload;
    // 64 pings take only 256 bytes, so when a 65th is added the frame count is the limit reached,
    // not the size.
    for (int i = 0; i < 64; i++)
        payload = concat({payload, ping()});
    size_t count = 0;
    EXPECT_EQ(tuzRudpFramesValidate(payload.data(), payload.size(), &count), DASKO_OK);
    EXPECT_EQ(count, 64u);
    payload = concat({payload, ping()});
    // A marker that must survive the four refusals below; unlike the written sizes elsewhere, the
    // count is left alone on failure.
    count = 99;
    EXPECT_EQ(tuzRudpFramesValidate(payload.data(), payload.size(), &count), DASKO_LIMIT);
    // An empty payload is malformed here, although walking it frame by frame simply reports done.
    EXPECT_EQ(tuzRudpFramesValidate(payload.data(), 0, &count), DASKO_MALFORMED);
    // The first frame is valid, so the refusal shows that later frames are checked as well.
    Bytes bad = concat({ping(), frame(1, 0, {0})});
    EXPECT_EQ(tuzRudpFramesValidate(bad.data(), bad.size(), &count), DASKO_MALFORMED);
    // Without its last byte the second ping's body is incomplete, and that is reported before the
    // rule that a ping has no body.
    EXPECT_EQ(tuzRudpFramesValidate(bad.data(), bad.size() - 1, &count), DASKO_TRUNCATED);
    EXPECT_EQ(count, 99u);
}

TEST(DaskoParameters, DefaultsEncodeToTheFixedBlock)
{
    daskoparameters p;
    tuzRudpParametersDefault(&p);
    // The 8 bytes beyond the 32-byte block act as a guard, and the check of block[32] below shows
    // that the encoder stops in time.
    uint8_t block[40];
    std::memset(block, 0xCC, sizeof block);
    ASSERT_EQ(tuzRudpParametersEncode(&p, block, 32), DASKO_OK);
    Bytes expect = fields({{1048576, 8}, {65536, 4}, {16, 4}, {30000, 4}, {25000, 4}, {1200, 4}, {0, 4}});
    EXPECT_EQ(Bytes(block, block + 32), expect);
    EXPECT_EQ(block[32], 0xCC);
    daskoparameters back;
    ASSERT_EQ(tuzRudpParametersDecode(block, 32, &back), DASKO_OK);
    EXPECT_EQ(std::memcmp(&back, &p, sizeof p), 0);
    // A short buffer is a limit for the encoder, while the decoder calls any size but 32
    // malformed, longer ones included.
    EXPECT_EQ(tuzRudpParametersEncode(&p, block, 31), DASKO_LIMIT);
    EXPECT_EQ(tuzRudpParametersDecode(block, 31, &back), DASKO_MALFORMED);
    EXPECT_EQ(tuzRudpParametersDecode(block, 33, &back), DASKO_MALFORMED);
}

TEST(DaskoParameters, OutOfBoundsIsArgumentToEncodeAndMalformedToDecode)
{
    using Edit = void (*)(daskoparameters &);
    // Each edit moves one field of the defaults just past its bound, so only that field can cause
    // the refusal. The lambdas capture nothing, which lets them convert to the plain function
    // pointer type.
    const std::pair<const char *, Edit> cases[] = {
        {"MaxStreams 0", [](daskoparameters &p) { p.MaxStreams = 0; }},
        {"MaxStreams 1025", [](daskoparameters &p) { p.MaxStreams = 1025; }},
        {"DatagramSize 511", [](daskoparameters &p) { p.DatagramSize = 511; }},
        {"DatagramSize 1201", [](daskoparameters &p) { p.DatagramSize = 1201; }},
        {"IdleTimeoutMs 999", [](daskoparameters &p) { p.IdleTimeoutMs = 999; }},
        {"IdleTimeoutMs 3600001", [](daskoparameters &p) { p.IdleTimeoutMs = 3600001; }},
        {"ConnectionCredit 64 MiB + 1", [](daskoparameters &p) { p.ConnectionCredit = (64u << 20) + 1; }},
        {"StreamCredit 1 MiB + 1", [](daskoparameters &p) { p.StreamCredit = (1u << 20) + 1; }},
        {"MaxAckDelayUs 25001", [](daskoparameters &p) { p.MaxAckDelayUs = 25001; }},
        {"MaxMessageSize 1 MiB + 1", [](daskoparameters &p) { p.MaxMessageSize = (1u << 20) + 1; }},
    };
    for (auto [name, edit] : cases) {
        daskoparameters p;
        tuzRudpParametersDefault(&p);
        edit(p);
        uint8_t block[32];
        // The same bad value has two names: an argument error when the caller supplies it,
        // malformed when it arrives as bytes.
        EXPECT_EQ(tuzRudpParametersEncode(&p, block, sizeof block), DASKO_ARGUMENT) << name;
        // The same record written by hand is refused by the decoder.
        Bytes raw = fields({{p.ConnectionCredit, 8}, {p.StreamCredit, 4}, {p.MaxStreams, 4}, {p.IdleTimeoutMs, 4},
                            {p.MaxAckDelayUs, 4}, {p.DatagramSize, 4}, {p.MaxMessageSize, 4}});
        daskoparameters out;
        std::memset(&out, 0xEE, sizeof out);
        EXPECT_EQ(tuzRudpParametersDecode(raw.data(), raw.size(), &out), DASKO_MALFORMED) << name;
        // The field still holds four bytes of the 0xEE fill, so the decoder did not store the
        // values it had refused.
        EXPECT_EQ(out.MaxStreams, 0xEEEEEEEEu) << name;
    }
    // The lowest accepted value of each field, in declaration order: both credits, stream count,
    // idle time-out, acknowledgement delay, datagram size and message size. Lowering the 1, 1000
    // or 512 by one gives a refused case from the table above.
    daskoparameters edge = {0, 0, 1, 1000, 0, 512, 0};
    uint8_t block[32];
    EXPECT_EQ(tuzRudpParametersEncode(&edge, block, sizeof block), DASKO_OK);
    // The highest accepted values in the same order; adding one to any of them gives a case from
    // the table.
    edge = {64u << 20, 1u << 20, 1024, 3600000, 25000, 1200, 1u << 20};
    EXPECT_EQ(tuzRudpParametersEncode(&edge, block, sizeof block), DASKO_OK);
    EXPECT_EQ(tuzRudpParametersEncode(nullptr, block, sizeof block), DASKO_ARGUMENT);
}

} // namespace
