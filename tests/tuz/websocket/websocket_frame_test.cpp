// Frame heads and masking: the RFC 6455 section 5.7 frames byte for byte, a
// head arriving byte by byte, the refusals in rule order with their offsets,
// the writer's shortest forms and capacity contract, and masking at every
// address and offset.
#include <tuz/websocket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "websocket_test_util.h"

namespace {

// Runs the frame functions as a closed loop: heads are parsed from literal bytes, payloads
// unmasked with the parsed key, and the parsed record written back to compare with the same bytes.
// Parse refusals are table driven: each row starts from a fresh default configuration and names
// the code and byte offset it must produce. The writer is checked in turn by parsing what it
// wrote. Masking is compared with maskByBytes, a plain byte loop that serves as the model for the
// library's own routine.
constexpr cstr kDomain = "tuz.websocket.frame";

// Returns a fresh copy each time, so a row can tweak its configuration without affecting the next
// row.
xwsframeconfig defaults()
{
    xwsframeconfig c;
    tuzWsFrameConfigInit(&c);
    return c;
}

// One known frame and what the parser must report for it. head is the number of bytes before the
// payload, so wire.substr(0, head) is also what the writer must give back. An empty text skips the
// payload check.
struct Vector {
    const char *name;
    std::string wire; // head and payload
    uint32_t flags;
    uint8_t opcode;
    uint64_t payload;
    size_t head;
    std::string text; // unmasked payload, when short
};

TEST(WebSocketFrame, ParsesAndRewritesTheRfcExamples)
{
    std::string p256 = hex("82 7E 01 00") + std::string(256, 'x');
    // Only the ten head bytes are here: the length field holds 0x10000, 65536, yet no payload
    // follows. The parser must still report READY, since it waits for the head alone.
    std::string p64k = hex("82 7F 00 00 00 00 00 01 00 00");
    const Vector vectors[] = {
        {"text", hex("81 05 48 65 6c 6c 6f"), XWS_FRAME_FIN, XWS_OPCODE_TEXT, 5, 2, "Hello"},
        {"masked text", hex("81 85 37 fa 21 3d 7f 9f 4d 51 58"), XWS_FRAME_FIN | XWS_FRAME_MASKED, XWS_OPCODE_TEXT, 5,
         6, "Hello"},
        {"first fragment", hex("01 03 48 65 6c"), 0, XWS_OPCODE_TEXT, 3, 2, "Hel"},
        {"last fragment", hex("80 02 6c 6f"), XWS_FRAME_FIN, XWS_OPCODE_CONTINUATION, 2, 2, "lo"},
        {"ping", hex("89 05 48 65 6c 6c 6f"), XWS_FRAME_FIN, XWS_OPCODE_PING, 5, 2, "Hello"},
        {"masked pong", hex("8a 85 37 fa 21 3d 7f 9f 4d 51 58"), XWS_FRAME_FIN | XWS_FRAME_MASKED, XWS_OPCODE_PONG, 5,
         6, "Hello"},
        {"256 bytes", p256, XWS_FRAME_FIN, XWS_OPCODE_BINARY, 256, 4, ""},
        {"64 KiB head", p64k, XWS_FRAME_FIN, XWS_OPCODE_BINARY, 65536, 10, ""},
    };
    for (const Vector &v : vectors) {
        SCOPED_TRACE(v.name);
        xwsframe f;
        // Starts as an error so that the zero code below proves a successful parse resets the
        // record.
        xwsframeerrorinfo info{XWS_FRAME_ERROR_OUTPUT, 99};
        ASSERT_EQ(tuzWsFrameParse(bv(v.wire), &f, nullptr, &info), XWS_FRAME_READY);
        expectNoError();
        EXPECT_EQ(info.Code, 0);
        EXPECT_EQ(f.Flags, v.flags);
        EXPECT_EQ(f.Opcode, v.opcode);
        EXPECT_EQ(f.PayloadSize, v.payload);
        EXPECT_EQ(f.HeadSize, v.head);
        if (!v.text.empty()) {
            // A copy, because masking works in place. With the key 37 fa 21 3d the first wire byte
            // 7f becomes 7f ^ 37 = 48, an H. Unmasked rows go through the same call, so the key
            // left in the frame must change nothing.
            std::string payload = v.wire.substr(f.HeadSize);
            ASSERT_TRUE(tuzWsMask(payload.data(), payload.size(), f.Mask, 0));
            EXPECT_EQ(payload, v.text);
        }
        // Every shorter prefix of the head asks for more and raises nothing.
        for (size_t n = 0; n < v.head; ++n) {
            xwsframe g;
            EXPECT_EQ(tuzWsFrameParse(xbytesview{bv(v.wire).Data, n}, &g, nullptr, nullptr), XWS_FRAME_MORE) << n;
            expectNoError();
        }
        char out[XWS_FRAME_HEAD_MAX];
        size_t size = 0;
        f.HeadSize = 1234; // ignored by the writer
        ASSERT_TRUE(tuzWsFrameWrite(&f, nullptr, out, sizeof out, &size));
        EXPECT_EQ(std::string(out, size), v.wire.substr(0, v.head));
    }
}

// One head the parser must refuse. kind tells whose fault it is: XERR_PROTOCOL for bytes that
// break the protocol, XERR_RANGE for a length above the configured MaxPayload, XERR_ARGUMENT for a
// bad configuration. For faults in the bytes, offset is 0 or 1 for the first two bytes and 2 for
// the extended length.
struct Refusal {
    const char *name;
    std::string wire;
    void (*tweak)(xwsframeconfig &);
    int32_t code;
    size_t offset;
    xerrkind kind;
    const char *message;
};

void none(xwsframeconfig &) {}

TEST(WebSocketFrame, RefusesBadHeadsInRuleOrderAtTheirOffsets)
{
    // Some rows fix the order of the rules. C3 sets RSV1 and opcode 3 and must report the opcode.
    // 0B has opcode 11 without FIN, so once enabled it fails as a fragmented control frame. 82 0B
    // announces 11 bytes over a limit of 10 and is refused before payload arrives. The row with
    // empty input would ask for more bytes if the configuration were not checked first.
    const Refusal cases[] = {
        {"16-bit length of 100", hex("82 7E 00 64"), none, 6, 2, XERR_PROTOCOL,
         "WebSocket frame uses a noncanonical 16-bit length"},
        {"64-bit length of 1000", hex("82 7F 00 00 00 00 00 00 03 E8"), none, 6, 2, XERR_PROTOCOL,
         "WebSocket frame uses a noncanonical 64-bit length"},
        {"64-bit length of 65535", hex("82 7F 00 00 00 00 00 00 FF FF"), none, 6, 2, XERR_PROTOCOL,
         "WebSocket frame uses a noncanonical 64-bit length"},
        {"top bit of the 64-bit length", hex("82 7F 80 00 00 00 00 01 00 00"), none, 6, 2, XERR_PROTOCOL,
         "WebSocket frame payload length exceeds 63 bits"},
        {"fragmented ping", hex("09 00"), none, 7, 0, XERR_PROTOCOL,
         "WebSocket control frame is fragmented or too large"},
        {"ping of 126 bytes", hex("89 7E 00 7E"), none, 7, 1, XERR_PROTOCOL,
         "WebSocket control frame is fragmented or too large"},
        {"one-byte close", hex("88 01 03"), none, 8, 1, XERR_PROTOCOL, "WebSocket close frame has a one-byte payload"},
        {"opcode 3", hex("83 00"), none, 4, 0, XERR_PROTOCOL, "WebSocket frame uses a disabled opcode"},
        {"opcode 11", hex("8B 00"), none, 4, 0, XERR_PROTOCOL, "WebSocket frame uses a disabled opcode"},
        {"enabled opcode 11 counts as control", hex("0B 00"), [](xwsframeconfig &c) { c.AllowedOpcodes |= 1 << 11; },
         7, 0, XERR_PROTOCOL, "WebSocket control frame is fragmented or too large"},
        {"RSV1 not negotiated", hex("C1 00"), none, 3, 0, XERR_PROTOCOL, "WebSocket frame uses an unnegotiated RSV bit"},
        {"RSV3 beside a negotiated RSV1", hex("91 00"), [](xwsframeconfig &c) { c.AllowedRsv = XWS_FRAME_RSV1; }, 3, 0,
         XERR_PROTOCOL, "WebSocket frame uses an unnegotiated RSV bit"},
        {"opcode before RSV", hex("C3 00"), none, 4, 0, XERR_PROTOCOL, "WebSocket frame uses a disabled opcode"},
        {"unmasked under REQUIRED", hex("81 00"), [](xwsframeconfig &c) { c.Mask = XWS_MASK_REQUIRED; }, 5, 1,
         XERR_PROTOCOL, "WebSocket frame violates the masking policy"},
        // Refused before the key has arrived.
        {"masked under FORBIDDEN", hex("81 80"), [](xwsframeconfig &c) { c.Mask = XWS_MASK_FORBIDDEN; }, 5, 1,
         XERR_PROTOCOL, "WebSocket frame violates the masking policy"},
        {"bad opcode before the key", hex("83 85 37"), none, 4, 0, XERR_PROTOCOL,
         "WebSocket frame uses a disabled opcode"},
        {"above MaxPayload", hex("82 0B"), [](xwsframeconfig &c) { c.MaxPayload = 10; }, 6, 1, XERR_RANGE,
         "WebSocket frame payload length is invalid"},
        {"invalid configuration", hex("81 00"), [](xwsframeconfig &c) { c.AllowedRsv = 0x20; }, 2, 0, XERR_ARGUMENT,
         "WebSocket frame configuration is invalid"},
        {"no opcode allowed", hex(""), [](xwsframeconfig &c) { c.AllowedOpcodes = 0; }, 2, 0, XERR_ARGUMENT,
         "WebSocket frame configuration is invalid"},
        {"mask policy out of range", hex("81 00"), [](xwsframeconfig &c) { c.Mask = xwsmaskpolicy(3); }, 2, 0,
         XERR_ARGUMENT, "WebSocket frame configuration is invalid"},
    };
    for (const Refusal &r : cases) {
        SCOPED_TRACE(r.name);
        xwsframeconfig c = defaults();
        r.tweak(c);
        xwsframe f;
        // Filler in every byte, so the comparison with a zeroed frame below shows that a refusal
        // clears the whole output instead of leaving parts of it.
        std::memset(&f, 0x5A, sizeof f);
        xwsframeerrorinfo info{};
        EXPECT_EQ(tuzWsFrameParse(bv(r.wire), &f, &c, &info), XWS_FRAME_ERROR);
        expectError({r.kind, kDomain, r.code, "parse-websocket-frame", r.message});
        EXPECT_EQ(info.Code, r.code);
        EXPECT_EQ(info.Offset, r.offset);
        xwsframe cleared{};
        EXPECT_EQ(std::memcmp(&f, &cleared, sizeof f), 0);
    }
}

// The other side of the refusal table: the same kinds of head pass once the configuration allows
// them. 82 0A announces ten bytes under a MaxPayload of 10, so the limit itself is allowed.
TEST(WebSocketFrame, NegotiatedBitsAndOpcodesParse)
{
    struct Case {
        std::string wire;
        void (*tweak)(xwsframeconfig &);
    } cases[] = {
        {hex("83 00"), [](xwsframeconfig &c) { c.AllowedOpcodes |= 1 << 3; }},
        {hex("C1 00"), [](xwsframeconfig &c) { c.AllowedRsv = XWS_FRAME_RSV1; }},
        {hex("81 80 01 02 03 04"), [](xwsframeconfig &c) { c.Mask = XWS_MASK_REQUIRED; }},
        {hex("81 00"), [](xwsframeconfig &c) { c.Mask = XWS_MASK_FORBIDDEN; }},
        {hex("82 0A"), [](xwsframeconfig &c) { c.MaxPayload = 10; }},
    };
    for (const Case &k : cases) {
        xwsframeconfig c = defaults();
        k.tweak(c);
        xwsframe f;
        EXPECT_EQ(tuzWsFrameParse(bv(k.wire), &f, &c, nullptr), XWS_FRAME_READY);
        expectNoError();
    }
    // A masked head waits for its whole key.
    std::string wire = hex("81 85 37 fa 21 3d");
    xwsframe f;
    for (size_t n = 2; n < wire.size(); ++n)
        EXPECT_EQ(tuzWsFrameParse(xbytesview{bv(wire).Data, n}, &f, nullptr, nullptr), XWS_FRAME_MORE);
    // Six bytes complete the head, and READY comes although the five payload bytes are absent.
    EXPECT_EQ(tuzWsFrameParse(bv(wire), &f, nullptr, nullptr), XWS_FRAME_READY);
    EXPECT_EQ(std::memcmp(f.Mask, "\x37\xfa\x21\x3d", 4), 0);
}

TEST(WebSocketFrame, RefusesBadRangesAndReportsThemInAUsableRecord)
{
    std::string wire = hex("81 05 48 65 6c 6c 6f");
    xwsframe f;
    xwsframeerrorinfo info{};
    EXPECT_EQ(tuzWsFrameParse(bv(wire), nullptr, nullptr, &info), XWS_FRAME_ERROR);
    expectError({XERR_ARGUMENT, kDomain, 1, "parse-websocket-frame", "WebSocket frame ranges are invalid or overlap"});
    EXPECT_EQ(info.Code, XWS_FRAME_ERROR_ARGUMENT);
    // The frame inside its own input.
    std::vector<uint8_t> buf(64, 0x81);
    auto *inside = reinterpret_cast<xwsframe *>(buf.data() + 1);
    EXPECT_EQ(tuzWsFrameParse(xbytesview{buf.data(), buf.size()}, inside, nullptr, nullptr), XWS_FRAME_ERROR);
    expectError({XERR_ARGUMENT, kDomain, 1});
    EXPECT_EQ(tuzWsFrameParse(xbytesview{nullptr, 3}, &f, nullptr, nullptr), XWS_FRAME_ERROR);
    expectError({XERR_ARGUMENT, kDomain, 1});
    // Records at odd addresses are fine.
    alignas(8) char raw[sizeof(xwsframe) + sizeof(xwsframeconfig) + 4];
    // raw is aligned to 8, so raw + 1 is sure to be misaligned. The configuration starts one byte
    // after the frame ends, which keeps the two records from overlapping.
    auto *odd = reinterpret_cast<xwsframe *>(raw + 1);
    auto *oddConfig = reinterpret_cast<xwsframeconfig *>(raw + 2 + sizeof(xwsframe));
    tuzWsFrameConfigInit(oddConfig);
    EXPECT_EQ(tuzWsFrameParse(bv(wire), odd, oddConfig, nullptr), XWS_FRAME_READY);
    tuzWsFrameConfigInit(nullptr);
    expectError({XERR_ARGUMENT, kDomain, 1, "init-websocket-frame-config", "WebSocket frame config range is invalid"});
    tuzWsFrameInit(nullptr);
    expectError({XERR_ARGUMENT, kDomain, 1, "init-websocket-frame", "WebSocket frame range is invalid"});
}

TEST(WebSocketFrame, WritesTheShortestFormAndKeepsTheCapacityContract)
{
    // Payload sizes sit on both sides of the length forms: up to 125 fits the second byte, 126 to
    // 65535 takes two more bytes, and 65536 onward takes eight. A masked head adds four for the
    // key, so 65536 masked is 2 + 8 + 4 = 14.
    struct Case {
        uint64_t payload;
        bool masked;
        size_t head;
    } cases[] = {{0, false, 2},      {125, false, 2},    {126, false, 4},   {65535, false, 4},
                 {65536, false, 10}, {126, true, 8},     {65536, true, 14}, {XWS_FRAME_PAYLOAD_MAX, false, 10}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.payload);
        xwsframe f;
        tuzWsFrameInit(&f);
        f.Flags = XWS_FRAME_FIN | (k.masked ? XWS_FRAME_MASKED : 0);
        f.Opcode = XWS_OPCODE_BINARY;
        f.PayloadSize = k.payload;
        // The key is set in unmasked rows too; their expected head sizes leave no room for it, so
        // the flag alone decides whether it is written.
        std::memcpy(f.Mask, "\x01\x02\x03\x04", 4);
        size_t size = 0;
        ASSERT_TRUE(tuzWsFrameWrite(&f, nullptr, nullptr, 0, &size));
        EXPECT_EQ(size, k.head);
        unsigned char out[XWS_FRAME_HEAD_MAX + 2];
        std::memset(out, '#', sizeof out);
        size = 0;
        // One byte short: the call fails, still stores the size needed, and leaves the buffer
        // alone.
        EXPECT_FALSE(tuzWsFrameWrite(&f, nullptr, out, k.head - 1, &size));
        expectError({XERR_RANGE, kDomain, 9, "write-websocket-frame", "WebSocket frame output capacity is insufficient"});
        EXPECT_EQ(size, k.head);
        EXPECT_EQ(out[0], '#');
        ASSERT_TRUE(tuzWsFrameWrite(&f, nullptr, out, sizeof out, &size));
        xwsframe back;
        ASSERT_EQ(tuzWsFrameParse(xbytesview{out, size}, &back, nullptr, nullptr), XWS_FRAME_READY);
        EXPECT_EQ(back.PayloadSize, k.payload);
        EXPECT_EQ(back.HeadSize, k.head);
    }
    // The writer reports the same rule numbers as the parser, but a bad opcode or RSV bit is now
    // the caller's value, so its kind is XERR_VALUE. Opcode 16 does not fit the four opcode bits,
    // and a Close payload cannot be one byte because a status code takes two.
    struct Refused {
        uint32_t flags;
        uint8_t opcode;
        uint64_t payload;
        xwsframeconfig config;
        int32_t code;
        xerrkind kind;
    } refused[] = {
        {XWS_FRAME_FIN | 0x20, 1, 0, defaults(), 1, XERR_ARGUMENT},
        {XWS_FRAME_FIN, 16, 0, defaults(), 4, XERR_VALUE},
        {XWS_FRAME_FIN | XWS_FRAME_RSV2, 1, 0, defaults(), 3, XERR_VALUE},
        {XWS_FRAME_FIN, 1, 0, {XWS_FRAME_PAYLOAD_MAX, XWS_OPCODES_STANDARD, 0, XWS_MASK_REQUIRED}, 5, XERR_VALUE},
        {XWS_FRAME_FIN, 2, XWS_FRAME_PAYLOAD_MAX + 1, defaults(), 6, XERR_RANGE},
        {XWS_FRAME_FIN, XWS_OPCODE_PING, 126, defaults(), 7, XERR_VALUE},
        {XWS_FRAME_FIN, XWS_OPCODE_CLOSE, 1, defaults(), 8, XERR_VALUE},
    };
    for (const Refused &r : refused) {
        xwsframe f{r.flags, r.opcode, {0, 0, 0, 0}, r.payload, 0};
        size_t size = 77;
        EXPECT_FALSE(tuzWsFrameWrite(&f, &r.config, nullptr, 0, &size));
        expectError({r.kind, kDomain, r.code, "write-websocket-frame"});
        EXPECT_EQ(size, 77u);
    }
    xwsframe f{};
    size_t size;
    EXPECT_FALSE(tuzWsFrameWrite(&f, nullptr, nullptr, 0, nullptr));
    expectError({XERR_ARGUMENT, kDomain, 1, "write-websocket-frame"});
    // A null output is a size query only with zero capacity; with capacity 5 it is an error.
    EXPECT_FALSE(tuzWsFrameWrite(&f, nullptr, nullptr, 5, &size));
    expectError({XERR_ARGUMENT, kDomain, 1});
    EXPECT_FALSE(tuzWsFrameWrite(&f, nullptr, &f, sizeof f, &size));
    expectError({XERR_ARGUMENT, kDomain, 1});
}

// The masking rule one byte at a time, used to compute the expected result. offset is the position
// of data[0] in the payload. If offset + i wraps past 2^64 the key stays in step, because 2^64 is
// a multiple of 4: from 0xFFFFFFFFFFFFFFFE the key indexes run 2, 3, 0, 1.
void maskByBytes(uint8_t *data, size_t n, const uint8_t *key, uint64_t offset)
{
    for (size_t i = 0; i < n; ++i)
        data[i] ^= key[(offset + i) % 4];
}

TEST(WebSocketFrame, MasksAtEveryAddressAndOffset)
{
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::vector<uint8_t> source(203);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = uint8_t(i * 31 + 7);
    std::vector<uint8_t> buf(source.size() + 16);
    // Eight start addresses cover each position within an 8-byte word, and the lengths fall below,
    // on and past word multiples, where a word-at-a-time routine would change over to single
    // bytes.
    for (size_t start = 0; start < 8; ++start) {
        for (uint64_t offset : {0ull, 1ull, 2ull, 3ull, 0xFFFFFFFFFFFFFFFEull}) {
            for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(31), size_t(33), source.size()}) {
                uint8_t *p = buf.data() + start;
                std::memcpy(p, source.data(), n);
                std::vector<uint8_t> want(source.begin(), source.begin() + n);
                maskByBytes(want.data(), n, key, offset);
                ASSERT_TRUE(tuzWsMask(p, n, key, offset));
                // memcmp is skipped for n == 0, where want is empty and its data pointer may be
                // null.
                ASSERT_TRUE(n == 0 || std::memcmp(p, want.data(), n) == 0) << start << " " << offset << " " << n;
            }
        }
    }
    // Ten bytes at 0 then seven at 10 equal seventeen at once; twice undoes it.
    std::vector<uint8_t> whole(source.begin(), source.begin() + 17), parts = whole;
    ASSERT_TRUE(tuzWsMask(whole.data(), 17, key, 0));
    ASSERT_TRUE(tuzWsMask(parts.data(), 10, key, 0));
    // The second part passes its payload position, 10, so the key resumes at index 10 % 4 = 2.
    ASSERT_TRUE(tuzWsMask(parts.data() + 10, 7, key, 10));
    EXPECT_EQ(whole, parts);
    ASSERT_TRUE(tuzWsMask(whole.data(), 17, key, 0));
    EXPECT_EQ(std::memcmp(whole.data(), source.data(), 17), 0);
    // The key may lie inside the data: it is read before anything changes.
    std::vector<uint8_t> inside(source.begin(), source.begin() + 40), want = inside;
    uint8_t copy[4];
    // The model needs its own copy of the key, since masking the buffer changes bytes 5 to 8 where
    // the key lies.
    std::memcpy(copy, inside.data() + 5, 4);
    maskByBytes(want.data(), want.size(), copy, 2);
    ASSERT_TRUE(tuzWsMask(inside.data(), inside.size(), inside.data() + 5, 2));
    EXPECT_EQ(inside, want);

    EXPECT_FALSE(tuzWsMask(buf.data(), 4, nullptr, 0));
    expectError({XERR_ARGUMENT, kDomain, 1, "mask-websocket-payload", "WebSocket payload or mask pointer is invalid"});
    EXPECT_FALSE(tuzWsMask(nullptr, 4, key, 0));
    expectError({XERR_ARGUMENT, kDomain, 1});
    EXPECT_TRUE(tuzWsMask(nullptr, 0, key, 0));
}

} // namespace
