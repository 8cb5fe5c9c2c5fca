// Line and length framers: frames at the head of a chain, the resumable
// delimiter search across blocks and calls, the continuity checks after
// MORE, limits and length arithmetic with their error rows, and the frame
// check in front of copy and consume.
#include <tuz/net_frame.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "net/buffer_internal.h"
#include "tuz/net/net_test_util.h"

namespace {

using FrameTest = NetTest;

// A chain over pieces kept alive by the fixture: one block per piece.
struct Input {
    xnetbuf chain;
    std::vector<std::string> pieces;
    Input()
    {
        tuzNetBufInit(&chain, nullptr);
        pieces.reserve(1024);
    }
    ~Input() { tuzNetBufClear(&chain); }
    void add(const std::string &s)
    {
        pieces.push_back(s);
        EXPECT_TRUE(tuzNetBufAppendBorrow(&chain, pieces.back().data(), s.size()));
    }
};

std::string payload(const xnetbuf &in, const xnetframe &f)
{
    std::string s(f.PayloadSize, '\0');
    EXPECT_EQ(tuzNetFrameCopy(&in, &f, s.data(), s.size()), s.size());
    return s;
}

xnetlineframer lineFramer(cstr delimiter = nullptr, size_t max = 8192, bool include = false)
{
    xnetlineconfig c;
    tuzNetLineConfigInit(&c);
    if (delimiter)
        c.Delimiter = xbytesview{(const uint8_t *)delimiter, strlen(delimiter)};
    c.MaxPayload = max;
    c.IncludeDelimiter = include;
    xnetlineframer f;
    EXPECT_TRUE(tuzNetLineInit(&f, &c));
    return f;
}

TEST_F(FrameTest, LineFramerFindsLinesAndResumes)
{
    xnetlineframer f = lineFramer();
    Input in;
    in.add("abc\ndef");
    xnetframe frame;
    ASSERT_EQ(tuzNetLineNext(&f, &in.chain, &frame), XNET_FRAME_READY);
    EXPECT_EQ(frame.PayloadOffset, 0u);
    EXPECT_EQ(frame.PayloadSize, 3u);
    EXPECT_EQ(frame.FrameSize, 4u);
    EXPECT_EQ(frame.Declared, 3u);
    EXPECT_EQ(payload(in.chain, frame), "abc");
    ASSERT_TRUE(tuzNetFrameConsume(&in.chain, &frame));
    EXPECT_EQ(tuzNetLineNext(&f, &in.chain, &frame), XNET_FRAME_MORE);
    EXPECT_EQ(f.Search, 3u);
    // Appending resumes after the three bytes already searched.
    in.add("gh");
    EXPECT_EQ(tuzNetLineNext(&f, &in.chain, &frame), XNET_FRAME_MORE);
    EXPECT_EQ(f.Search, 5u);
    in.add("i\nrest");
    ASSERT_EQ(tuzNetLineNext(&f, &in.chain, &frame), XNET_FRAME_READY);
    EXPECT_EQ(payload(in.chain, frame), "defghi");
    EXPECT_EQ(frame.FrameSize, 7u);
}

TEST_F(FrameTest, MultiByteDelimitersMaySpanBlocks)
{
    xnetlineframer f = lineFramer("\r\n");
    Input in;
    in.add("abc\r");
    xnetframe frame;
    EXPECT_EQ(tuzNetLineNext(&f, &in.chain, &frame), XNET_FRAME_MORE);
    in.add("\n");
    ASSERT_EQ(tuzNetLineNext(&f, &in.chain, &frame), XNET_FRAME_READY);
    EXPECT_EQ(frame.FrameSize, 5u);
    EXPECT_EQ(frame.PayloadSize, 3u);
    ASSERT_TRUE(tuzNetFrameConsume(&in.chain, &frame));
    // A lone CR is payload; a delimiter across three blocks still matches.
    xnetlineframer g = lineFramer("<=>", 8192, true);
    in.add("x\ry<");
    in.add("=");
    in.add(">z");
    ASSERT_EQ(tuzNetLineNext(&g, &in.chain, &frame), XNET_FRAME_READY);
    EXPECT_EQ(payload(in.chain, frame), "x\ry<=>");
    EXPECT_EQ(frame.Declared, 3u);
    EXPECT_EQ(frame.FrameSize, 6u);
}

TEST_F(FrameTest, LineLimitsCountThePayload)
{
    xnetframe frame;
    {
        xnetlineframer f = lineFramer();
        Input in;
        in.add(std::string(8192, 'a') + "\n");
        ASSERT_EQ(tuzNetLineNext(&f, &in.chain, &frame), XNET_FRAME_READY);
        EXPECT_EQ(frame.Declared, 8192u);
    }
    {
        xnetlineframer f = lineFramer();
        Input in;
        in.add(std::string(8192, 'a'));
        EXPECT_EQ(tuzNetLineNext(&f, &in.chain, &frame), XNET_FRAME_MORE);
        in.add("a");
        EXPECT_EQ(tuzNetLineNext(&f, &in.chain, &frame), XNET_FRAME_ERROR);
        expectNet(XERR_RANGE, XNET_ERROR_FRAME_LIMIT, "line frame", "line payload exceeds configured limit");
        // The search state was cleared: the framer starts afresh.
        EXPECT_EQ(f.Input, nullptr);
    }
    {
        xnetlineframer f = lineFramer("\n", 4);
        Input in;
        in.add("12345\n");
        EXPECT_EQ(tuzNetLineNext(&f, &in.chain, &frame), XNET_FRAME_ERROR);
        expectNet(XERR_RANGE, XNET_ERROR_FRAME_LIMIT, "line frame");
        EXPECT_EQ(frame.FrameSize, 0u);
    }
}

TEST_F(FrameTest, InputMayOnlyGrowAfterMore)
{
    xnetframe frame;
    xnetlineframer f = lineFramer();
    Input a, b;
    a.add("abc");
    b.add("xyz\n");
    ASSERT_EQ(tuzNetLineNext(&f, &a.chain, &frame), XNET_FRAME_MORE);
    EXPECT_EQ(tuzNetLineNext(&f, &b.chain, &frame), XNET_FRAME_ERROR);
    expectNet(XERR_STATE, XNET_ERROR_FRAME_STATE, "line frame", "line input changed before reset");
    ASSERT_TRUE(tuzNetLineReset(&f));
    EXPECT_EQ(tuzNetLineNext(&f, &b.chain, &frame), XNET_FRAME_READY);

    // Shrunk, or consumed and refilled to the same size: both refused,
    // since the remembered cursor may point into a released block.
    ASSERT_EQ(tuzNetLineNext(&f, &a.chain, &frame), XNET_FRAME_MORE);
    tuzNetBufConsume(&a.chain, 1);
    EXPECT_EQ(tuzNetLineNext(&f, &a.chain, &frame), XNET_FRAME_ERROR);
    expectNet(XERR_STATE, XNET_ERROR_FRAME_STATE, "line frame", "line input prefix was consumed before reset");
    ASSERT_TRUE(tuzNetLineReset(&f));
    ASSERT_EQ(tuzNetLineNext(&f, &a.chain, &frame), XNET_FRAME_MORE);
    tuzNetBufConsume(&a.chain, 2);
    a.add("zz");
    EXPECT_EQ(tuzNetLineNext(&f, &a.chain, &frame), XNET_FRAME_ERROR);
    expectNet(XERR_STATE, XNET_ERROR_FRAME_STATE, "line frame", "line input prefix was consumed before reset");
    ASSERT_TRUE(tuzNetLineReset(&f));
    ASSERT_EQ(tuzNetLineNext(&f, &a.chain, &frame), XNET_FRAME_MORE);
    EXPECT_TRUE(tuzNetBufPrepend(&a.chain, "\n", 1));
    EXPECT_EQ(tuzNetLineNext(&f, &a.chain, &frame), XNET_FRAME_ERROR);
    tuzClearError();
    // A chain cleared and set up again in the same storage is another input.
    ASSERT_TRUE(tuzNetLineReset(&f));
    tuzNetBufClear(&a.chain);
    a.add("x");
    ASSERT_EQ(tuzNetLineNext(&f, &a.chain, &frame), XNET_FRAME_MORE);
    tuzNetBufClear(&a.chain);
    tuzNetBufInit(&a.chain, nullptr);
    a.add("longer than before");
    EXPECT_EQ(tuzNetLineNext(&f, &a.chain, &frame), XNET_FRAME_ERROR);
    tuzClearError();
}

TEST_F(FrameTest, LineConfigurationAndStateAreChecked)
{
    xnetlineconfig c;
    tuzNetLineConfigInit(&c);
    EXPECT_EQ(c.Delimiter.Size, 1u);
    EXPECT_EQ(c.Delimiter.Data[0], 0x0A);
    EXPECT_EQ(c.MaxPayload, 8192u);
    EXPECT_FALSE(c.IncludeDelimiter);
    xnetlineframer f;
    c.Delimiter.Size = 0;
    EXPECT_FALSE(tuzNetLineInit(&f, &c));
    expectNet(XERR_ARGUMENT, XNET_ERROR_FRAME_CONFIG, "line frame", "invalid line frame configuration");
    c.Delimiter = xbytesview{nullptr, 2};
    EXPECT_FALSE(tuzNetLineInit(&f, &c));
    expectNet(XERR_ARGUMENT, XNET_ERROR_FRAME_CONFIG, "line frame");
    EXPECT_FALSE(tuzNetLineInit(nullptr, &c));
    expectNet(XERR_ARGUMENT, XNET_ERROR_FRAME_CONFIG, "line frame");

    Input in;
    in.add("a\n");
    xnetframe frame;
    memset(&f, 0, sizeof f);
    EXPECT_EQ(tuzNetLineNext(&f, &in.chain, &frame), XNET_FRAME_ERROR);
    expectNet(XERR_STATE, XNET_ERROR_FRAME_STATE, "line frame", "invalid line framer state");
    EXPECT_FALSE(tuzNetLineReset(&f));
    expectNet(XERR_STATE, XNET_ERROR_FRAME_STATE, "line frame");
    f = lineFramer();
    f.Config.Delimiter.Size = 0;
    EXPECT_EQ(tuzNetLineNext(&f, &in.chain, &frame), XNET_FRAME_ERROR);
    expectNet(XERR_STATE, XNET_ERROR_FRAME_STATE, "line frame", "invalid line framer state");
    EXPECT_EQ(tuzNetLineNext(nullptr, &in.chain, &frame), XNET_FRAME_ERROR);
    expectArgument();
    EXPECT_FALSE(tuzNetLineReset(nullptr));
    expectArgument();
}

// Random lines fed in random pieces, with random delimiters: each frame
// must match the model, whatever the block boundaries and call pattern.
TEST_F(FrameTest, RandomSplitsMatchAModel)
{
    std::mt19937 rng(9);
    const char *delimiters[] = {"\n", "\r\n", "ab", "aab"};
    for (int round = 0; round < 200; round++) {
        std::string delimiter = delimiters[round % 4];
        std::string text;
        for (int i = 0; i < 30; i++) {
            int len = (int)(rng() % 12);
            for (int k = 0; k < len; k++)
                text += "ab\r\nxy"[rng() % 6];
            if (rng() % 2)
                text += delimiter;
        }
        xnetlineframer f = lineFramer(delimiter.c_str());
        Input in;
        size_t fed = 0;
        for (;;) {
            xnetframe frame;
            xnetframestatus s = tuzNetLineNext(&f, &in.chain, &frame);
            ASSERT_NE(s, XNET_FRAME_ERROR);
            std::string buffered = text.substr(fed - in.chain.Size, in.chain.Size);
            size_t at = buffered.find(delimiter);
            if (s == XNET_FRAME_READY) {
                ASSERT_NE(at, std::string::npos);
                ASSERT_EQ(payload(in.chain, frame), buffered.substr(0, at));
                ASSERT_TRUE(tuzNetFrameConsume(&in.chain, &frame));
                continue;
            }
            ASSERT_EQ(at, std::string::npos) << buffered;
            if (fed == text.size())
                break;
            size_t n = 1 + rng() % 5;
            in.add(text.substr(fed, n));
            fed = std::min(text.size(), fed + n);
        }
    }
}

TEST_F(FrameTest, LengthFramerReadsTheDeclaredSize)
{
    xnetlengthconfig c;
    tuzNetLengthConfigInit(&c);
    xnetlengthframer f;
    ASSERT_TRUE(tuzNetLengthInit(&f, &c));
    Input in;
    in.add(std::string("\0\0\0", 3));
    in.add(std::string("\x03" "ab", 3));
    xnetframe frame;
    EXPECT_EQ(tuzNetLengthNext(&f, &in.chain, &frame), XNET_FRAME_MORE);
    in.add("c");
    ASSERT_EQ(tuzNetLengthNext(&f, &in.chain, &frame), XNET_FRAME_READY);
    EXPECT_EQ(frame.PayloadOffset, 4u);
    EXPECT_EQ(frame.PayloadSize, 3u);
    EXPECT_EQ(frame.FrameSize, 7u);
    EXPECT_EQ(frame.Declared, 3u);
    EXPECT_EQ(payload(in.chain, frame), "abc");

    // Little-endian 2-byte field after a 1-byte type, adjustment -1 (the
    // length counts the type byte), header kept in the payload.
    c = xnetlengthconfig{1, 2, -1, 0, 100, XNET_FRAME_LITTLE_ENDIAN};
    ASSERT_TRUE(tuzNetLengthInit(&f, &c));
    Input le;
    le.add(std::string("T\x03\x00xy", 5));
    ASSERT_EQ(tuzNetLengthNext(&f, &le.chain, &frame), XNET_FRAME_READY);
    EXPECT_EQ(frame.Declared, 3u);
    EXPECT_EQ(frame.FrameSize, 5u);
    EXPECT_EQ(payload(le.chain, frame), std::string("T\x03\x00xy", 5));
}

TEST_F(FrameTest, LengthArithmeticIsChecked)
{
    struct Case {
        xnetlengthconfig config;
        std::string input;
        xerrkind kind;
        xneterror code;
        cstr message;
    };
    const std::string big8(8, '\xff');
    const Case cases[] = {
        {{0, 4, 0, 4, 1048576, 0}, std::string("\x00\x0f\xff\xfd", 4), XERR_RANGE, XNET_ERROR_FRAME_LIMIT,
         "frame exceeds configured limit"},
        {{0, 8, 0, 8, 100, 0}, big8, XERR_RANGE, XNET_ERROR_FRAME_LENGTH, "declared frame length overflows"},
        {{0, 8, 1, 8, 100, 0}, std::string(7, '\xff') + "\xf7", XERR_RANGE, XNET_ERROR_FRAME_LENGTH,
         "adjusted frame length overflows"},
        {{0, 1, -10, 0, 100, 0}, std::string("\x05", 1), XERR_VALUE, XNET_ERROR_FRAME_LENGTH,
         "adjusted frame length is negative"},
        {{0, 1, INT64_MIN, 0, 100, 0}, std::string("\x05", 1), XERR_VALUE, XNET_ERROR_FRAME_LENGTH,
         "adjusted frame length is negative"},
        {{0, 2, -1, 0, 100, 0}, std::string("\x00\x00", 2), XERR_RANGE, XNET_ERROR_FRAME_LENGTH,
         "length frame boundaries are invalid"},
        {{0, 1, -1, 2, 100, 0}, std::string("\x01", 1), XERR_RANGE, XNET_ERROR_FRAME_LENGTH,
         "length frame boundaries are invalid"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message);
        xnetlengthframer f;
        ASSERT_TRUE(tuzNetLengthInit(&f, &k.config));
        Input in;
        in.add(k.input);
        xnetframe frame;
        EXPECT_EQ(tuzNetLengthNext(&f, &in.chain, &frame), XNET_FRAME_ERROR);
        expectNet(k.kind, k.code, "length frame", k.message);
    }
    // The length field must be bytes, not a file range.
    xnetlengthframer f;
    xnetlengthconfig c;
    tuzNetLengthConfigInit(&c);
    ASSERT_TRUE(tuzNetLengthInit(&f, &c));
    xnetbuf chain;
    tuzNetBufInit(&chain, nullptr);
    static int descriptor;
    ASSERT_TRUE(tuzNetBufAppendFile(&chain, &descriptor, 10, [](ptr, ptr, size_t) {}, nullptr));
    xnetframe frame;
    EXPECT_EQ(tuzNetLengthNext(&f, &chain, &frame), XNET_FRAME_ERROR);
    expectNet(XERR_STATE, XNET_ERROR_FRAME_STATE, "length frame", "length field is outside the input");
    tuzNetBufClear(&chain);
}

TEST_F(FrameTest, LengthConfigurationIsValidated)
{
    const xnetlengthconfig bad[] = {
        {0, 0, 0, 4, 100, 0},        {0, 9, 0, 4, 100, 0},         {SIZE_MAX, 4, 0, 4, 100, 0},
        {0, 4, 0, 4, 0, 0},          {0, 4, 0, 101, 100, 0},       {98, 4, 0, 0, 100, 0},
        {0, 4, 0, 4, 100, 2},
    };
    for (const xnetlengthconfig &c : bad) {
        xnetlengthframer f;
        EXPECT_FALSE(tuzNetLengthInit(&f, &c));
        expectNet(XERR_ARGUMENT, XNET_ERROR_FRAME_CONFIG, "length frame", "invalid length frame configuration");
    }
    xnetlengthframer f = {};
    Input in;
    in.add("abcd");
    xnetframe frame;
    EXPECT_EQ(tuzNetLengthNext(&f, &in.chain, &frame), XNET_FRAME_ERROR);
    expectNet(XERR_STATE, XNET_ERROR_FRAME_STATE, "length frame", "invalid length framer state");
    // A configuration changed after init is refused, not trusted.
    xnetlengthconfig c;
    tuzNetLengthConfigInit(&c);
    ASSERT_TRUE(tuzNetLengthInit(&f, &c));
    f.Config.LengthSize = 100;
    EXPECT_EQ(tuzNetLengthNext(&f, &in.chain, &frame), XNET_FRAME_ERROR);
    expectNet(XERR_STATE, XNET_ERROR_FRAME_STATE, "length frame");
}

TEST_F(FrameTest, FramesMustLieInsideTheInput)
{
    Input in;
    in.add("abcdef");
    struct Case {
        xnetframe frame;
        bool ok;
    };
    const Case cases[] = {
        {{0, 3, 4, 3}, true},       {{0, 0, 0, 0}, false},           {{0, 3, 7, 3}, false},
        {{2, 3, 4, 0}, false},      {{5, 0, 4, 0}, false},           {{SIZE_MAX, 2, 4, 0}, false},
        {{1, SIZE_MAX, 4, 0}, false}, {{0, 6, 6, 0}, true},
    };
    for (const Case &k : cases) {
        char out[8] = {};
        size_t copied = tuzNetFrameCopy(&in.chain, &k.frame, out, 2);
        if (k.ok) {
            EXPECT_EQ(copied, std::min<size_t>(2, k.frame.PayloadSize));
            EXPECT_EQ(std::string(out, copied), std::string("abcdef").substr(k.frame.PayloadOffset, copied));
        } else {
            EXPECT_EQ(copied, 0u);
            expectNet(XERR_STATE, XNET_ERROR_FRAME_STATE, "frame", "frame is outside the current input");
            EXPECT_FALSE(tuzNetFrameConsume(&in.chain, &k.frame));
            expectNet(XERR_STATE, XNET_ERROR_FRAME_STATE, "frame");
            EXPECT_EQ(in.chain.Size, 6u);
        }
    }
    xnetframe f{0, 3, 4, 3};
    EXPECT_EQ(tuzNetFrameCopy(&in.chain, &f, nullptr, 3), 0u);
    expectArgument();
    EXPECT_EQ(tuzNetFrameCopy(&in.chain, &f, nullptr, 0), 0u);
    EXPECT_FALSE(tuzNetFrameConsume(nullptr, &f));
    expectArgument();
    ASSERT_TRUE(tuzNetFrameConsume(&in.chain, &f));
    EXPECT_EQ(in.chain.Size, 2u);
}

}  // namespace
