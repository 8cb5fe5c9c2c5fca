// Close payloads: the status code rule at its borders, parse and write of
// whole payloads with the failure table, and a write whose output starts
// inside its own reason.
#include <tuz/websocket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "websocket_test_util.h"

namespace {

// Checks the Close functions in three steps: the code rule alone, then parsing bytes into an
// xwsclose, then writing a code and reason back to bytes. The payload helper builds the wire form
// by itself, so parse input and write output are held against the same independent layout. Refusal
// rows run on pre-filled results, which lets one loop check both the error and that the caller's
// values survived.
constexpr cstr kDomain = "tuz.websocket.close";

// Puts the status code in network byte order ahead of the reason: 1000 is 0x03E8, so the string
// starts with the bytes 03 E8. The explicit char casts are needed because narrowing inside braces
// would not compile.
std::string payload(uint16_t code, const std::string &reason = "")
{
    return std::string{char(code >> 8), char(code & 0xFF)} + reason;
}

TEST(WebSocketClose, CodeRuleAtItsBorders)
{
    for (uint32_t code : {1000u, 1001u, 1002u, 1003u, 1007u, 1014u, 3000u, 4999u})
        EXPECT_TRUE(tuzWsCloseCodeValid(code)) << code;
    // 66536 is 65536 + 1000, so a rule that first cut the code down to 16 bits would see 1000 and
    // accept it.
    for (uint32_t code : {0u, 999u, 1004u, 1005u, 1006u, 1015u, 1016u, 2999u, 5000u, 65535u, 66536u})
        EXPECT_FALSE(tuzWsCloseCodeValid(code)) << code;
    expectNoError();
}

TEST(WebSocketClose, ParsesWholePayloads)
{
    xwsclose close;
    ASSERT_TRUE(tuzWsCloseParse(xbytesview{nullptr, 0}, &close));
    EXPECT_EQ(close.Code, 0);
    EXPECT_EQ(close.Reason.Size, 0u);
    std::string p = payload(1000);
    ASSERT_TRUE(tuzWsCloseParse(bv(p), &close));
    EXPECT_EQ(close.Code, 1000);
    EXPECT_EQ(close.Reason.Size, 0u);
    p = payload(4000, "bye \xC3\xA9");
    ASSERT_TRUE(tuzWsCloseParse(bv(p), &close));
    EXPECT_EQ(close.Code, 4000);
    EXPECT_EQ(close.Reason.Data, p.data() + 2); // borrowed
    EXPECT_EQ(text(close.Reason), "bye \xC3\xA9");

    // Rows break one rule each. 124 reason bytes plus the two code bytes make 126, one past the
    // limit. The three UTF-8 rows hold an overlong zero, a three-byte sequence cut after two
    // bytes, and an encoded surrogate (ED A0 80 is U+D800).
    struct Case {
        std::string payload;
        xerrkind kind;
        int32_t code;
        const char *message;
    } cases[] = {
        {payload(1000, std::string(124, 'a')), XERR_RANGE, 2, "WebSocket Close payload exceeds 125 bytes"},
        {"\x03", XERR_PROTOCOL, 2, "WebSocket Close payload cannot contain one byte"},
        {payload(1004), XERR_PROTOCOL, 3, "WebSocket Close payload contains a forbidden status code"},
        {payload(1005), XERR_PROTOCOL, 3, nullptr},
        {payload(1006), XERR_PROTOCOL, 3, nullptr},
        {payload(1015), XERR_PROTOCOL, 3, nullptr},
        {payload(2999), XERR_PROTOCOL, 3, nullptr},
        {payload(5000), XERR_PROTOCOL, 3, nullptr},
        {payload(1000, "\xC0\x80"), XERR_PROTOCOL, 4, "WebSocket Close reason is not valid UTF-8"},
        {payload(1000, "ok\xE2\x82"), XERR_PROTOCOL, 4, nullptr},
        {payload(1000, "\xED\xA0\x80"), XERR_PROTOCOL, 4, nullptr},
    };
    for (const Case &k : cases) {
        // Starts from recognisable values, because a refused parse must leave the caller's record
        // as it was.
        xwsclose out{77, sv("keep")};
        EXPECT_FALSE(tuzWsCloseParse(bv(k.payload), &out));
        expectError({k.kind, kDomain, k.code, "parse", k.message});
        EXPECT_EQ(out.Code, 77);
        EXPECT_EQ(text(out.Reason), "keep");
    }
    // 2 + 123 is exactly 125 bytes, the largest payload accepted, which pins the limit against the
    // 126-byte row above.
    p = payload(1000, std::string(123, 'a'));
    ASSERT_TRUE(tuzWsCloseParse(bv(p), &close));
    EXPECT_FALSE(tuzWsCloseParse(bv(p), nullptr));
    expectError({XERR_ARGUMENT, kDomain, 1, "parse", "invalid WebSocket Close parse arguments"});
    EXPECT_FALSE(tuzWsCloseParse(bv(p), reinterpret_cast<xwsclose *>(p.data())));
    expectError({XERR_ARGUMENT, kDomain, 1});
}

TEST(WebSocketClose, WritesPayloadsAndRefusesWhatTheWireForbids)
{
    std::string reason(123, 'r');
    size_t size = 0;
    // A null output with zero capacity asks only for the size: two code bytes and 123 of reason
    // give 125.
    ASSERT_TRUE(tuzWsCloseWrite(1000, sv(reason), nullptr, 0, &size));
    EXPECT_EQ(size, 125u);
    char out[130];
    std::memset(out, '#', sizeof out);
    EXPECT_FALSE(tuzWsCloseWrite(1000, sv(reason), out, 124, &size));
    expectError({XERR_RANGE, kDomain, 5, "write", "WebSocket Close output capacity is too small"});
    // A capacity failure still reports the 125 bytes needed, while the buffer keeps its filler.
    EXPECT_EQ(size, 125u);
    EXPECT_EQ(out[0], '#');
    ASSERT_TRUE(tuzWsCloseWrite(1000, sv(reason), out, sizeof out, &size));
    EXPECT_EQ(std::string(out, size), payload(1000, reason));
    size = 9;
    ASSERT_TRUE(tuzWsCloseWrite(0, xstrview{nullptr, 0}, nullptr, 0, &size));
    EXPECT_EQ(size, 0u);

    struct Case {
        uint32_t code;
        std::string reason;
        xerrkind kind;
        int32_t err;
        const char *message;
    } cases[] = {
        {1005, "", XERR_VALUE, 3, "WebSocket Close status code is forbidden on the wire"},
        {1004, "", XERR_VALUE, 3, nullptr},
        {1006, "", XERR_VALUE, 3, nullptr},
        {1015, "", XERR_VALUE, 3, nullptr},
        {2999, "", XERR_VALUE, 3, nullptr},
        {5000, "", XERR_VALUE, 3, nullptr},
        {66536, "", XERR_VALUE, 3, nullptr}, // 1000 modulo 2^16
        {1000, std::string(124, 'r'), XERR_RANGE, 2, "WebSocket Close reason exceeds 123 bytes"},
        {1000, "\xF4\x90\x80\x80", XERR_VALUE, 4, "WebSocket Close reason is not valid UTF-8"},
        {0, "why", XERR_VALUE, 3, "a WebSocket Close reason requires a status code"},
    };
    for (const Case &k : cases) {
        // Unlike the capacity failure above, these refusals must not touch size, so 55 has to
        // survive.
        size = 55;
        std::memset(out, '#', sizeof out);
        EXPECT_FALSE(tuzWsCloseWrite(k.code, sv(k.reason), out, sizeof out, &size));
        expectError({k.kind, kDomain, k.err, "write", k.message});
        EXPECT_EQ(size, 55u);
        EXPECT_EQ(out[0], '#');
    }
    EXPECT_FALSE(tuzWsCloseWrite(1000, sv("x"), out, sizeof out, nullptr));
    expectError({XERR_ARGUMENT, kDomain, 1, "write", "invalid WebSocket Close write arguments"});
    EXPECT_FALSE(tuzWsCloseWrite(1000, sv("x"), reinterpret_cast<char *>(&size), 16, &size));
    expectError({XERR_ARGUMENT, kDomain, 1});
}

TEST(WebSocketClose, WritesOverItsOwnReason)
{
    char buf[64] = "going away now";
    // The reason starts where the output starts, so its 14 bytes must move up by two before the
    // code is stored; writing the code first would destroy the leading "go".
    xstrview reason{buf, strlen(buf)};
    size_t size = 0;
    ASSERT_TRUE(tuzWsCloseWrite(1001, reason, buf, sizeof buf, &size));
    EXPECT_EQ(std::string(buf, size), payload(1001, "going away now"));
}

} // namespace
