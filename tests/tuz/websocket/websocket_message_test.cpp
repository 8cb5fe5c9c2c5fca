// The message reader: fragmentation with control frames in between, text
// validated across frame boundaries, RSV maps, the size limit, Close payloads
// and every failure row (kind, code, close code, offset, failed mark), run as
// scripts of FrameBegin / Payload / FrameEnd steps.
#include <tuz/websocket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "websocket_test_util.h"

namespace {

// Drives the message reader through its C API with short scripts of steps and checks what the
// calls report. Reader owns one state together with its info and error records, and turns a Step
// into the matching call. Scripts that should succeed go through Reader::ok, while a step that
// should be refused goes through Reader::run followed by expectError. Order matters within a
// script: a frame is begun, given its payload in pieces and ended, and the next frame builds on
// the state the last one left. FailureRows holds a table of refusals and compares the state bytes
// around each of them.
constexpr cstr kDomain = "tuz.websocket.message";
constexpr uint32_t FIN = XWS_FRAME_FIN, RSV1 = XWS_FRAME_RSV1, RSV2 = XWS_FRAME_RSV2;
constexpr uint8_t CONT = 0, TEXT = 1, BIN = 2, CLOSE = 8, PING = 9;

// One step: 'B' begins a frame (flags, opcode, declared size), 'P' submits
// data, 'E' ends the frame.
struct Step {
    char call;
    uint32_t flags = 0;
    uint8_t opcode = 0;
    // 64 bits wide, so that a script can declare lengths such as 2^63 without supplying that many
    // bytes.
    uint64_t size = 0;
    std::string data = {};
};

Step B(uint32_t flags, uint8_t opcode, uint64_t size) { return Step{'B', flags, opcode, size}; }
Step P(std::string data) { return Step{'P', 0, 0, 0, std::move(data)}; }
Step E() { return Step{'E'}; }
// Builds a Close payload: the status code high byte first, then the reason. code(1000, "b") gives
// 03 E8 62, so a frame around it declares 3 bytes.
std::string code(uint16_t c, const std::string &reason = "") { return std::string{char(c >> 8), char(c)} + reason; }

struct Reader {
    // Has no initializer here; tuzWsMessageInit in the constructor fills it before any step runs.
    xwsmessagestate state;
    xwsmessageinfo info{};
    xwsmessageerrorinfo error{};

    explicit Reader(void (*tweak)(xwsmessageconfig &) = nullptr)
    {
        xwsmessageconfig c;
        tuzWsMessageConfigInit(&c);
        // The tweak runs after the defaults are set, so it needs to name only the fields it
        // changes.
        if (tweak)
            tweak(c);
        // EXPECT rather than ASSERT, because a fatal assertion returns from its function and
        // cannot be used in a constructor.
        EXPECT_TRUE(tuzWsMessageInit(&state, &c));
    }
    // Performs one step and returns the call's own result, so a caller can expect success or
    // failure. Only 'B' refreshes info; after a 'P' or 'E' it still describes the last frame that
    // was begun.
    bool run(const Step &s)
    {
        if (s.call == 'B') {
            xwsframe f{s.flags, s.opcode, {0, 0, 0, 0}, s.size, 2};
            return tuzWsMessageFrameBegin(&state, &f, &info, &error);
        }
        if (s.call == 'P')
            return tuzWsMessagePayload(&state, bv(s.data), &error);
        return tuzWsMessageFrameEnd(&state, &error);
    }
    // Runs every step; all must succeed.
    void ok(const std::vector<Step> &steps)
    {
        // A failed ASSERT leaves only this function, not the calling test. The error record is
        // checked after each step because a success has to reset it: FailureRows calls this with a
        // record still holding an earlier failure.
        for (size_t i = 0; i < steps.size(); ++i) {
            ASSERT_TRUE(run(steps[i])) << "step " << i << ": " << tuzErrorMessage(tuzGetError());
            EXPECT_EQ(error.Code, 0);
            EXPECT_EQ(error.Offset, TUZ_NPOS);
        }
        // A success must also leave no current library error, which is separate from the error
        // record.
        expectNoError();
    }
};

TEST(WebSocketMessage, FragmentedTextWithAPingInBetween)
{
    Reader r;
    // "é" (C3 A9) split between the two data frames.
    r.ok({B(0, TEXT, 3), P("ab\xC3"), E()});
    EXPECT_EQ(r.info.Flags, uint32_t(XWS_MESSAGE_BEGIN));
    r.ok({B(FIN, PING, 4), P("ping")});
    // A control frame is a whole message by itself, so it carries both the begin and the end flag
    // and counts its offset from 0, although the text message around it already holds 3 bytes.
    EXPECT_EQ(r.info.Flags, uint32_t(XWS_MESSAGE_BEGIN | XWS_MESSAGE_END | XWS_MESSAGE_CONTROL));
    EXPECT_EQ(r.info.Opcode, PING);
    EXPECT_EQ(r.info.Offset, 0u);
    r.ok({E()});
    // The ping left the open message alone: still 3 bytes (a, b, C3) and still text.
    EXPECT_EQ(r.state.Size, 3u);
    EXPECT_EQ(r.state.Opcode, TEXT);
    r.ok({B(FIN, CONT, 2)});
    EXPECT_EQ(r.info.Flags, uint32_t(XWS_MESSAGE_END));
    // Opcode names the message's type, taken from its first frame, while FrameOpcode keeps what
    // this frame carried.
    EXPECT_EQ(r.info.Opcode, TEXT);
    EXPECT_EQ(r.info.FrameOpcode, CONT);
    // The second frame starts where the first one stopped, after 3 bytes. Its size of 2 is made up
    // of A9, which completes the split character, and the exclamation mark.
    EXPECT_EQ(r.info.Offset, 3u);
    EXPECT_EQ(r.info.PayloadSize, 2u);
    r.ok({P("\xA9"), P("!"), E()});
    EXPECT_FALSE(r.state.Fragmented);
    // Ending the FIN frame clears the running size, so the next message counts from 0 again.
    EXPECT_EQ(r.state.Size, 0u);
    // A new message may follow, and empty frames need no Payload call.
    r.ok({B(FIN, BIN, 0), E(), B(FIN, TEXT, 0), E()});
}

TEST(WebSocketMessage, RsvMapsPerFrameKind)
{
    // FirstRsv lists the RSV bits allowed on the first frame of a data message. Continuation and
    // control frames have their own masks, which stay 0 here.
    Reader r([](xwsmessageconfig &c) { c.FirstRsv = RSV1; });
    // The semantic size of an extended frame is not tied to its wire size.
    r.ok({B(RSV1, TEXT, 2), P("hello"), E()});
    EXPECT_TRUE(r.info.Flags & XWS_MESSAGE_EXTENDED);
    EXPECT_EQ(r.info.Rsv, RSV1);
    // This frame sets no RSV bit itself, yet it belongs to an extended message and is reported as
    // such.
    r.ok({B(FIN, CONT, 1)});
    EXPECT_EQ(r.info.Rsv, RSV1); // the message's first frame counts
    EXPECT_TRUE(r.info.Flags & XWS_MESSAGE_EXTENDED);
    r.ok({P("world!"), E()});

    Reader cont([](xwsmessageconfig &c) { c.FirstRsv = RSV1; });
    // Ends without any payload although 1 byte was declared, which passes because the frame is
    // extended. The same shortfall in a plain frame is the "3 bytes for a frame of 4" row.
    cont.ok({B(RSV1, BIN, 1), E()});
    EXPECT_FALSE(cont.run(B(FIN | RSV1, CONT, 1)));
    expectError({XERR_PROTOCOL, kDomain, 6, "frame-begin", "WebSocket frame uses an RSV bit outside its negotiated position"});
    EXPECT_EQ(cont.error.CloseCode, 1002);

    // With the bit in both masks, the continuation refused just above is accepted.
    Reader both([](xwsmessageconfig &c) { c.FirstRsv = c.ContinuationRsv = RSV1; });
    both.ok({B(RSV1, BIN, 1), E(), B(FIN | RSV1, CONT, 1), E()});
}

// One refusal: the reader's setup, the script, and what the library error, the error record and
// the state must show after the last step.
struct Case {
    const char *name;
    void (*tweak)(xwsmessageconfig &);
    std::vector<Step> steps; // all but the last succeed
    xerrkind kind;
    int32_t code;
    // 0 in the rows where the caller misused the API, since the peer did nothing that a Close code
    // could answer. Otherwise it is 1002 for protocol errors, 1007 for bad UTF-8 or 1009 for size.
    uint16_t close;
    // Position within the message, not the frame. For bad UTF-8 it is where the broken sequence
    // starts, even in an earlier frame: "x" ED followed by A0 80 gives 1. In a Close payload the
    // two code bytes count, so 03 E8 "ok" FF gives 4.
    size_t offset;
    // Whether the refusal sticks. Calls made in the wrong order leave the state as it was, while
    // broken input or a wrong payload size marks it failed until a reset.
    bool failed;
    // Null in rows that do not spell out the text.
    const char *message;
};

void none(xwsmessageconfig &) {}
void maxZero(xwsmessageconfig &c) { c.MaxSize = 0; }
// RSV1 makes a message extended, so the limit of 3 applies to the bytes submitted rather than to
// the declared size.
void maxThreeCompressed(xwsmessageconfig &c)
{
    c.MaxSize = 3;
    c.FirstRsv = RSV1;
}
void controlRsv(xwsmessageconfig &c) { c.ControlRsv = RSV1; }

TEST(WebSocketMessage, FailureRows)
{
    // The two limit rows differ in when they fail. With MaxSize 4 and 3 bytes read, a plain
    // continuation declaring 2 is refused at its begin, since 3 + 2 is over 4, with offset 3. An
    // extended frame declares only its wire size, so with MaxSize 3 "ab" is taken and "cd" is
    // refused by the payload call, with offset 2.
    const Case cases[] = {
        {"continuation first", none, {B(FIN, CONT, 0)}, XERR_PROTOCOL, 5, 1002, 0, true,
         "WebSocket continuation frame has no fragmented message"},
        {"data frame inside a fragmented message", none, {B(0, TEXT, 2), P("ab"), E(), B(FIN, TEXT, 1)},
         XERR_PROTOCOL, 5, 1002, 2, true, "new WebSocket data frame interrupts a fragmented message"},
        {"unknown flags", none, {B(0x20 | FIN, TEXT, 0)}, XERR_PROTOCOL, 6, 1002, 0, true,
         "WebSocket frame contains unknown flags"},
        {"opcode 3", none, {B(FIN, 3, 0)}, XERR_PROTOCOL, 4, 1002, 0, true,
         "WebSocket frame contains an unsupported opcode"},
        {"opcode 11", none, {B(FIN, 11, 0)}, XERR_PROTOCOL, 4, 1002, 0, true, nullptr},
        {"length above 2^63-1", none, {B(FIN, BIN, 1ull << 63)}, XERR_PROTOCOL, 7, 1002, 0, true,
         "WebSocket frame payload length exceeds the wire limit"},
        {"fragmented ping", none, {B(0, PING, 0)}, XERR_PROTOCOL, 7, 1002, 0, true, "invalid WebSocket control frame"},
        {"ping of 126 bytes", none, {B(FIN, PING, 126)}, XERR_PROTOCOL, 7, 1002, 0, true, nullptr},
        {"one-byte close head", none, {B(FIN, CLOSE, 1)}, XERR_PROTOCOL, 7, 1002, 0, true, nullptr},
        {"RSV1 not negotiated", none, {B(FIN | RSV1, TEXT, 0)}, XERR_PROTOCOL, 6, 1002, 0, true, nullptr},
        {"RSV2 beside a negotiated RSV1", maxThreeCompressed, {B(FIN | RSV2, TEXT, 0)}, XERR_PROTOCOL, 6, 1002, 0,
         true, nullptr},
        {"RSV on a control frame", none, {B(FIN | RSV1, PING, 0)}, XERR_PROTOCOL, 6, 1002, 0, true, nullptr},
        {"MaxSize 0 and one byte", maxZero, {B(FIN, TEXT, 0), E(), B(FIN, TEXT, 1)}, XERR_RANGE, 8, 1009, 0, true,
         "WebSocket message exceeds its configured size limit"},
        {"limit counted over fragments in advance", [](xwsmessageconfig &c) { c.MaxSize = 4; },
         {B(0, BIN, 3), P("abc"), E(), B(FIN, CONT, 2)}, XERR_RANGE, 8, 1009, 3, true, nullptr},
        {"limit of an extended message per piece", maxThreeCompressed, {B(FIN | RSV1, TEXT, 1), P("ab"), P("cd")},
         XERR_RANGE, 8, 1009, 2, true, nullptr},
        {"5 bytes for a frame of 4", none, {B(FIN, BIN, 4), P("12"), P("345")}, XERR_STATE, 7, 0, 2, true,
         "more semantic payload was supplied than the frame declares"},
        {"3 bytes for a frame of 4", none, {B(FIN, BIN, 4), P("123"), E()}, XERR_STATE, 7, 0, 3, true,
         "semantic payload size does not match the frame"},
        {"overlong form split across frames", none, {B(0, TEXT, 3), P("ab\xE0"), E(), B(FIN, CONT, 2), P("\x80\x80")},
         XERR_PROTOCOL, 9, 1007, 2, true, "WebSocket text message is not valid UTF-8"},
        {"surrogate split across frames", none, {B(0, TEXT, 2), P("x\xED"), E(), B(FIN, CONT, 2), P("\xA0\x80")},
         XERR_PROTOCOL, 9, 1007, 1, true, nullptr},
        {"above U+10FFFF", none, {B(0, TEXT, 1), P("\xF4"), E(), B(FIN, CONT, 3), P("\x90\x80\x80")}, XERR_PROTOCOL,
         9, 1007, 0, true, nullptr},
        {"sequence cut at the end", none, {B(0, TEXT, 3), P("ok\xE2"), E(), B(FIN, CONT, 1), P("\x82"), E()},
         XERR_PROTOCOL, 9, 1007, 2, true, "WebSocket text message ends with incomplete UTF-8"},
        {"close code 1004", none, {B(FIN, CLOSE, 2), P(code(1004))}, XERR_PROTOCOL, 10, 1002, 0, true,
         "WebSocket Close payload contains a forbidden status code"},
        {"close code 1005", none, {B(FIN, CLOSE, 2), P(code(1005))}, XERR_PROTOCOL, 10, 1002, 0, true, nullptr},
        {"close code 1006", none, {B(FIN, CLOSE, 2), P(code(1006))}, XERR_PROTOCOL, 10, 1002, 0, true, nullptr},
        {"close code 1015", none, {B(FIN, CLOSE, 2), P(code(1015))}, XERR_PROTOCOL, 10, 1002, 0, true, nullptr},
        {"close code 2999", none, {B(FIN, CLOSE, 2), P(code(2999))}, XERR_PROTOCOL, 10, 1002, 0, true, nullptr},
        // The code is checked in the call that completes it.
        {"close code 5000 in two pieces", none, {B(FIN, CLOSE, 2), P(code(5000).substr(0, 1)), P(code(5000).substr(1))},
         XERR_PROTOCOL, 10, 1002, 0, true, nullptr},
        {"close reason not UTF-8", none, {B(FIN, CLOSE, 5), P(code(1000, "o")), P("k\xFF")}, XERR_PROTOCOL, 9, 1007, 4,
         true, "WebSocket Close reason is not valid UTF-8"},
        {"close reason cut", none, {B(FIN, CLOSE, 4), P(code(1000, "a\xC3")), E()}, XERR_PROTOCOL, 9, 1007, 3, true,
         "WebSocket Close reason ends with incomplete UTF-8"},
        {"one semantic close byte", controlRsv, {B(FIN | RSV1, CLOSE, 3), P("\x03"), E()}, XERR_PROTOCOL, 10, 1002, 0,
         true, "WebSocket Close payload cannot contain one byte"},
        {"frame after close", none, {B(FIN, CLOSE, 0), E(), B(FIN, PING, 0)}, XERR_STATE, 3, 0, 0, false,
         "WebSocket message state cannot begin another frame"},
        {"frame while a frame is active", none, {B(FIN, BIN, 1), B(FIN, PING, 0)}, XERR_STATE, 3, 0, 0, false, nullptr},
        {"payload without a frame", none, {P("x")}, XERR_STATE, 3, 0, 0, false,
         "WebSocket message state has no writable frame"},
        {"end without a frame", none, {E()}, XERR_STATE, 3, 0, 0, false, "WebSocket message state has no frame to finish"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Reader r(k.tweak);
        // Stops one short of the end: the last step is the one expected to fail and is run
        // separately below.
        for (size_t i = 0; i + 1 < k.steps.size(); ++i)
            ASSERT_TRUE(r.run(k.steps[i])) << i << ": " << tuzErrorMessage(tuzGetError());
        expectNoError();
        // Taken after the accepted steps, so the comparison below isolates what the refused step
        // alone wrote.
        xwsmessagestate before = r.state;
        EXPECT_FALSE(r.run(k.steps.back()));
        // No operation name is given, because the failing call differs from row to row.
        expectError({k.kind, kDomain, k.code, nullptr, k.message});
        EXPECT_EQ(r.error.Code, k.code);
        EXPECT_EQ(r.error.CloseCode, k.close);
        EXPECT_EQ(r.error.Offset, k.offset);
        // Nothing but the failed mark is committed.
        before.Failed = before.Failed || k.failed;
        // Compares the whole record bytewise, so a refused step that moved the size, the UTF-8
        // progress or any other field would show up.
        EXPECT_EQ(std::memcmp(&before, &r.state, sizeof before), 0);
        if (k.failed) {
            // Once failed, the state refuses even a valid ping and an empty payload, with code 3
            // instead of the original failure.
            EXPECT_FALSE(r.run(B(FIN, PING, 0)));
            expectError({XERR_STATE, kDomain, 3, "frame-begin"});
            EXPECT_FALSE(r.run(P("")));
            expectError({XERR_STATE, kDomain, 3, "payload"});
            // Reset is the way out of the failed mark; a fresh message must then pass under the
            // same row's setup.
            ASSERT_TRUE(tuzWsMessageReset(&r.state));
            r.ok({B(FIN, TEXT, 0), E()});
        }
    }
}

TEST(WebSocketMessage, CloseEndsTheConnectionUntilReset)
{
    Reader r;
    // The 8 declared bytes are 2 for the code, then "b", the four bytes "ye " C3, and A9. The
    // reason is checked across pieces, so the character split between the last two is accepted.
    r.ok({B(FIN, CLOSE, 8), P(code(1000, "b")), P("ye \xC3"), P("\xA9"), E()});
    EXPECT_TRUE(r.state.Closed);
    // Closed is not a failure mark, but it blocks new frames with the same code 3.
    EXPECT_FALSE(r.run(B(FIN, TEXT, 0)));
    expectError({XERR_STATE, kDomain, 3});
    ASSERT_TRUE(tuzWsMessageReset(&r.state));
    // A Close without any payload is valid; only a single byte is too short to hold a code.
    r.ok({B(FIN, CLOSE, 0), E()});
    // Codes 1000, 3000 and 4999 pass; a reason is validated whatever
    // ValidateText says.
    for (uint16_t c : {1000, 1014, 3000, 4999}) {
        // 1014 is accepted as well, right beside 1015, which FailureRows refuses.
        Reader ok([](xwsmessageconfig &cfg) { cfg.ValidateText = false; });
        ok.ok({B(FIN, CLOSE, 3), P(code(c, "x")), E()});
    }
    Reader lax([](xwsmessageconfig &cfg) { cfg.ValidateText = false; });
    // With ValidateText off, a lone FF passes as text. The Close below shows that the switch does
    // not reach reasons.
    lax.ok({B(FIN, TEXT, 1), P("\xFF"), E()});
    // The begin should succeed and the payload fail. Code 9 below confirms which call refused, as
    // it is the UTF-8 failure.
    EXPECT_FALSE(lax.run(B(FIN, CLOSE, 3)) && lax.run(P(code(1000, "\xFF"))));
    expectError({XERR_PROTOCOL, kDomain, 9});
}

TEST(WebSocketMessage, ConfigurationAndArguments)
{
    xwsmessageconfig c;
    tuzWsMessageConfigInit(&c);
    // The plain defaults set no practical size limit, and this variant is compared with the one
    // below, which stops at 16 MiB.
    EXPECT_EQ(c.MaxSize, SIZE_MAX);
    EXPECT_TRUE(c.ValidateText);
    EXPECT_EQ(c.FirstRsv | c.ContinuationRsv | c.ControlRsv, 0);
    tuzWsMessageConfigInitSafe(&c);
    EXPECT_EQ(c.MaxSize, size_t(16777216));
    tuzWsMessageConfigInit(nullptr);
    expectError({XERR_ARGUMENT, kDomain, 1, "config-init", "WebSocket message configuration range is invalid"});

    xwsmessagestate s;
    // Filled with a pattern so that any byte written by the refused init shows up in the
    // comparison.
    std::memset(&s, 0x33, sizeof s);
    xwsmessagestate copy = s;
    // 0x20 is not an RSV bit; the "unknown flags" row uses the same value on a frame.
    c.ControlRsv = 0x20;
    EXPECT_FALSE(tuzWsMessageInit(&s, &c));
    expectError({XERR_VALUE, kDomain, 2, "init", "invalid WebSocket message configuration"});
    EXPECT_EQ(std::memcmp(&s, &copy, sizeof s), 0);
    EXPECT_FALSE(tuzWsMessageInit(nullptr, nullptr));
    expectError({XERR_ARGUMENT, kDomain, 1, "init", "WebSocket message init ranges are invalid or overlap"});
    // An all-zero state must be recognized as uninitialized rather than taken for an empty one.
    xwsmessagestate zero{};
    EXPECT_FALSE(tuzWsMessageReset(&zero));
    expectError({XERR_STATE, kDomain, 3, "reset", "WebSocket message state is not initialized"});
    EXPECT_FALSE(tuzWsMessageReset(nullptr));
    expectError({XERR_ARGUMENT, kDomain, 1, "reset", "WebSocket message state range is invalid"});

    xwsframe f{FIN, TEXT, {0, 0, 0, 0}, 1, 2};
    xwsmessageinfo info;
    // Preset to recognizable values, to tell calls that write the record from calls that leave it
    // alone. A state failure writes it, as the offset below shows.
    xwsmessageerrorinfo err{XWS_MESSAGE_ERROR_CLOSE, 7, 7};
    EXPECT_FALSE(tuzWsMessageFrameBegin(&zero, &f, &info, &err));
    expectError({XERR_STATE, kDomain, 3, "frame-begin", "WebSocket message state is not initialized"});
    EXPECT_EQ(err.Offset, TUZ_NPOS);
    // Argument failures leave the error record alone.
    err = xwsmessageerrorinfo{XWS_MESSAGE_ERROR_CLOSE, 7, 7};
    // A null configuration is accepted.
    ASSERT_TRUE(tuzWsMessageInit(&s, nullptr));
    EXPECT_FALSE(tuzWsMessageFrameBegin(&s, &f, nullptr, &err));
    expectError({XERR_ARGUMENT, kDomain, 1, "frame-begin", "invalid WebSocket message frame arguments"});
    // The info record may not overlap the state, and neither may the payload view further down.
    EXPECT_FALSE(tuzWsMessageFrameBegin(&s, &f, reinterpret_cast<xwsmessageinfo *>(&s), &err));
    expectError({XERR_ARGUMENT, kDomain, 1});
    EXPECT_FALSE(tuzWsMessagePayload(&s, xbytesview{reinterpret_cast<uint8_t *>(&s), 4}, &err));
    expectError({XERR_ARGUMENT, kDomain, 1, "payload", "invalid WebSocket message payload arguments"});
    EXPECT_FALSE(tuzWsMessageFrameEnd(nullptr, &err));
    expectError({XERR_ARGUMENT, kDomain, 1, "frame-end", "invalid WebSocket message frame-end arguments"});
    // Still the preset values after four argument failures in three different functions.
    EXPECT_EQ(err.Code, XWS_MESSAGE_ERROR_CLOSE);
    EXPECT_EQ(err.Offset, 7u);
    // State, info and error record may sit at odd addresses.
    alignas(8) unsigned char raw[sizeof(xwsmessagestate) + sizeof(xwsmessageinfo) + 8];
    // Offset 1 is odd because the buffer is aligned to 8. The info starts 2 bytes past the end of
    // the state, so the two do not overlap. These pointers are only handed to the API, never read
    // through here.
    auto *odd = reinterpret_cast<xwsmessagestate *>(raw + 1);
    auto *oddInfo = reinterpret_cast<xwsmessageinfo *>(raw + 3 + sizeof(xwsmessagestate));
    ASSERT_TRUE(tuzWsMessageInit(odd, nullptr));
    ASSERT_TRUE(tuzWsMessageFrameBegin(odd, &f, oddInfo, nullptr));
    ASSERT_TRUE(tuzWsMessagePayload(odd, bv(std::string("a")), nullptr));
    ASSERT_TRUE(tuzWsMessageFrameEnd(odd, nullptr));
}

} // namespace
