// jeda identifiers: the byte layout (flipped-sign big-endian time, random
// tail), the text over the ascending alphabet and its parse errors with
// offsets, order agreeing between bytes and text, making in batches and the
// argument contracts.
#include <gtest/gtest.h>
#include <tuz/error.h>
#include <tuz/jeda.h>
#include <tuz/memory.h>
#include <tuz/time.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/error_internal.h"
#include "tuz/expect_error.h"
#include "tuz/peer_util.h"

namespace {

constexpr char kAlphabet[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

std::string text(const jeda &id)
{
    char out[JEDA_TEXT_CAPACITY];
    EXPECT_TRUE(tuzJedaWrite(&id, out, sizeof out));
    return out;
}

void expectFormat(const char *message, size_t offset)
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(tuzErrorDomain(e), TUZ_JEDA_DOMAIN);
    EXPECT_EQ(tuzErrorCode(e), JEDA_ERROR_FORMAT);
    EXPECT_EQ(tuzErrorKind(e), XERR_VALUE);
    EXPECT_STREQ(tuzErrorOperation(e), "parse");
    EXPECT_STREQ(tuzErrorMessage(e), message);
    size_t got = 99;
    EXPECT_TRUE(tuzJedaErrorOffset(e, &got));
    EXPECT_EQ(got, offset);
    tuzClearError();
}

TEST(Jeda, ZeroAndFullIdentifiers)
{
    const jeda zero = JEDA_ZERO;
    EXPECT_TRUE(tuzJedaIsZero(&zero));
    EXPECT_EQ(text(zero), std::string(32, '-'));
    jeda back;
    memset(&back, 0x55, sizeof back);
    ASSERT_TRUE(tuzJedaParse({text(zero).c_str(), 32}, &back));
    EXPECT_TRUE(tuzJedaIsZero(&back));
    xtime t = 0;
    ASSERT_TRUE(tuzJedaTime(&zero, &t));
    EXPECT_EQ(t, INT64_MIN);

    jeda full;
    memset(full.Data, 0xFF, sizeof full.Data);
    EXPECT_EQ(text(full), std::string(32, 'z'));
    EXPECT_FALSE(tuzJedaIsZero(&full));
    EXPECT_EQ(tuzJedaCompare(&zero, &full), -1);
    EXPECT_EQ(tuzJedaCompare(&full, &zero), 1);
    EXPECT_EQ(tuzJedaCompare(&full, &full), 0);
    EXPECT_FALSE(tuzJedaEqual(&zero, &full));
    ASSERT_TRUE(tuzJedaTime(&full, &t));
    EXPECT_EQ(t, INT64_MAX);
}

TEST(Jeda, TimeLayoutIsBigEndianWithTheSignFlipped)
{
    jeda id = JEDA_ZERO;
    const xtime before = tuzNow();
    ASSERT_TRUE(tuzJedaMake(&id));
    const xtime after = tuzNow();
    xtime t = 0;
    ASSERT_TRUE(tuzJedaTime(&id, &t));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    uint64_t field = 0;
    for (int i = 0; i < 8; i++)
        field = field << 8 | id.Data[i];
    EXPECT_EQ(field, uint64_t(t) + (uint64_t(1) << 63));
    // The whole text maps six bits per character, most significant first.
    const std::string s = text(id);
    EXPECT_EQ(s[0], kAlphabet[id.Data[0] >> 2]);
    EXPECT_EQ(s[31], kAlphabet[id.Data[23] & 63]);
}

TEST(Jeda, TextOrderFollowsByteOrder)
{
    std::vector<jeda> ids(2000);
    ASSERT_TRUE(tuzJedaMakeMany(ids.data(), ids.size()));
    // Random bytes everywhere, so both halves of the order are exercised.
    for (size_t i = 0; i < ids.size(); i += 2)
        for (uint8_t &b : ids[i].Data)
            b = uint8_t(b * 7 + i);
    for (size_t i = 1; i < ids.size(); i++) {
        const int c = tuzJedaCompare(&ids[i - 1], &ids[i]);
        const int t = text(ids[i - 1]).compare(text(ids[i]));
        EXPECT_EQ(c, (t > 0) - (t < 0));
        EXPECT_EQ(tuzJedaEqual(&ids[i - 1], &ids[i]), c == 0);
        jeda back;
        ASSERT_TRUE(tuzJedaParse({text(ids[i]).c_str(), 32}, &back));
        EXPECT_TRUE(tuzJedaEqual(&back, &ids[i]));
    }
}

TEST(Jeda, LaterMillisecondComparesGreater)
{
    jeda first, second;
    ASSERT_TRUE(tuzJedaMake(&first));
    xtime t0 = 0, t1 = 0;
    ASSERT_TRUE(tuzJedaTime(&first, &t0));
    while (tuzNow() == t0) {
    }
    ASSERT_TRUE(tuzJedaMake(&second));
    ASSERT_TRUE(tuzJedaTime(&second, &t1));
    EXPECT_GT(t1, t0);
    EXPECT_EQ(tuzJedaCompare(&first, &second), -1);
    EXPECT_LT(text(first), text(second));
}

TEST(Jeda, ParseErrorsCarryOffsets)
{
    const std::string good(32, 'A');
    jeda out;
    memset(&out, 0x11, sizeof out);
    const jeda untouched = out;
    struct Case {
        std::string Text;
        const char *Message;
        size_t Offset;
    } cases[] = {
        {good.substr(0, 31), "JEDA text must contain exactly 32 bytes", 31},
        {good + "A", "JEDA text must contain exactly 32 bytes", 32},
        {"", "JEDA text must contain exactly 32 bytes", 0},
        {good.substr(0, 5) + "+" + good.substr(6), "JEDA text contains an invalid byte", 5},
        {good.substr(0, 5) + "/" + good.substr(6), "JEDA text contains an invalid byte", 5},
        {good.substr(0, 31) + "=", "JEDA text contains an invalid byte", 31},
        {std::string(1, '\0') + good.substr(1), "JEDA text contains an invalid byte", 0},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(tuzJedaParse({c.Text.data(), c.Text.size()}, &out)) << c.Text;
        expectFormat(c.Message, c.Offset);
        EXPECT_TRUE(tuzJedaEqual(&out, &untouched));
    }
}

TEST(Jeda, ContractsAndShortCapacities)
{
    const jeda zero = JEDA_ZERO;
    char buf[JEDA_TEXT_CAPACITY];
    memset(buf, 'x', sizeof buf);
    EXPECT_FALSE(tuzJedaWrite(&zero, buf, 32));
    EXPECT_EQ(buf[0], '\0');
    expectError({XERR_RANGE});
    EXPECT_FALSE(tuzJedaWrite(&zero, buf, 0));
    EXPECT_EQ(buf[1], 'x');
    expectError({XERR_RANGE});

    EXPECT_TRUE(tuzJedaMakeMany(nullptr, 0));
    EXPECT_FALSE(tuzJedaMakeMany(nullptr, 1));
    expectError({XERR_ARGUMENT});
    jeda one;
    EXPECT_FALSE(tuzJedaMakeMany(&one, size_t(768614336404564651ull)));
    expectError({XERR_RANGE, "tuz.memory", 1});
    EXPECT_FALSE(tuzJedaMake(nullptr));
    expectError({XERR_ARGUMENT});
    EXPECT_EQ(tuzJedaCompare(nullptr, &zero), 0);
    expectError({XERR_ARGUMENT});
    EXPECT_FALSE(tuzJedaEqual(&zero, nullptr));
    expectError({XERR_ARGUMENT});
    EXPECT_FALSE(tuzJedaIsZero(nullptr));
    expectError({XERR_ARGUMENT});
    EXPECT_EQ(tuzJedaFormat(nullptr), nullptr);
    expectError({XERR_ARGUMENT});
    EXPECT_FALSE(tuzJedaWrite(nullptr, buf, sizeof buf));
    expectError({XERR_ARGUMENT});
    EXPECT_FALSE(tuzJedaTime(&zero, nullptr));
    expectError({XERR_ARGUMENT});
    EXPECT_FALSE(tuzJedaParse({nullptr, 3}, &one));
    expectError({XERR_ARGUMENT});
    EXPECT_FALSE(tuzJedaParse({"x", 1}, nullptr));
    expectError({XERR_ARGUMENT});

    str s = tuzJedaMakeString();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(strlen(s), 32u);
    EXPECT_EQ(strspn(s, kAlphabet), 32u);
    tuzFree(s);
    str f = tuzJedaFormat(&zero);
    EXPECT_STREQ(f, "--------------------------------");
    tuzFree(f);
}

// python3 decodes the text with base64.b64decode (alphabet translated) and
// sorts ten thousand identifiers alike as text, as str and as bytes.
TEST(Jeda, PythonDecodesTextAndAgreesOnOrder)
{
    std::vector<jeda> ids(10000);
    ASSERT_TRUE(tuzJedaMakeMany(ids.data(), ids.size()));
    for (size_t i = 0; i < ids.size(); i += 3)
        ids[i].Data[i % 8] ^= uint8_t(i);  // times out of order too
    TempDir dir("jeda_peer");
    std::ofstream out(dir.path / "ids");
    static const char kHex[] = "0123456789abcdef";
    for (const jeda &id : ids) {
        out << text(id) << ' ';
        for (uint8_t b : id.Data)
            out << kHex[b >> 4] << kHex[b & 15];
        out << '\n';
    }
    out.close();
    const std::string report = runCommand(std::string(NUVO_PYTHON) + " " NUVO_SOURCE_DIR
                                          "/tests/tuz/ident/jeda_peers.py " + (dir.path / "ids").string());
    EXPECT_EQ(report, "checked 10000\n");
    // And the runtime's own comparison sorts as the texts do.
    std::vector<size_t> byCompare(ids.size()), byText(ids.size());
    for (size_t i = 0; i < ids.size(); i++)
        byCompare[i] = byText[i] = i;
    std::sort(byCompare.begin(), byCompare.end(),
              [&](size_t a, size_t b) { return tuzJedaCompare(&ids[a], &ids[b]) < 0; });
    std::sort(byText.begin(), byText.end(), [&](size_t a, size_t b) { return text(ids[a]) < text(ids[b]); });
    EXPECT_EQ(byCompare, byText);
}

TEST(Jeda, ErrorOffsetReadsOnlyItsOwnData)
{
    size_t offset = 7;
    EXPECT_FALSE(tuzJedaErrorOffset(nullptr, &offset));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(tuzJedaErrorOffset(nullptr, nullptr));
    expectError({XERR_ARGUMENT});
    const char *datas[] = {"offset=", "offset=1x", "offset=-1", "Offset=1", "offset=1;line=1",
                           "offset=99999999999999999999"};
    for (const char *data : datas) {
        tuzRaiseErrorData(XERR_VALUE, TUZ_JEDA_DOMAIN, 1, 0, "parse", "m", data);
        EXPECT_FALSE(tuzJedaErrorOffset(tuzGetError(), &offset)) << data;
        tuzClearError();
    }
    tuzRaiseErrorData(XERR_VALUE, "tuz.jedax", 1, 0, "parse", "m", "offset=3");
    EXPECT_FALSE(tuzJedaErrorOffset(tuzGetError(), &offset));
    tuzClearError();
    EXPECT_EQ(offset, 7u);
}

}  // namespace
