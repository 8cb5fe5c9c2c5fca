// Time text: the placeholder engine and its strict parser, RFC 3339,
// HTTP-date and the tolerant parser, with their buffer contract and errors;
// python3's datetime, email.utils and strftime (C locale) as peers on
// generated instants.
#include <tuz/memory.h>
#include <tuz/time.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "time/time_text_internal.h"
#include "tuz/expect_error.h"
#include "tuz/peer_util.h"

namespace {

// Passes the string's own size, so an embedded null byte reaches the code under test; the overload
// below stops at the first null. Both views borrow the characters, so the source must outlive the
// call.
xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }
xstrview sv(const char *s) { return xstrview{s, strlen(s)}; }

// Builds a UTC instant in milliseconds, counted from 1 January of year 1. A refused date is
// recorded as a failure but the helper still returns 0, which is itself a valid instant, so look
// at the first failure reported.
xtime at(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    xtime t = 0;
    EXPECT_TRUE(tuzDateTime(y, mo, d, h, mi, s, ms, &t));
    return t;
}

// Formats must yield fewer than 256 bytes: n is the length of the full text even when the buffer
// cuts it, and the result string is built from n.
std::string timeText(xtime t, int offset, const char *format)
{
    char buf[256];
    size_t n = tuzTimeWrite(buf, sizeof buf, t, offset, sv(format));
    EXPECT_NE(n, TUZ_NPOS) << format;
    EXPECT_EQ(tuzGetError(), nullptr);
    // Clearing here keeps an error from a failed write out of the checks that follow in the
    // calling test.
    tuzClearError();
    return n == TUZ_NPOS ? "<error>" : std::string(buf, n);
}

// The defaults describe a failed parse, the commonest case in these tests. Format errors and range
// errors override the kind and the code together.
void expectTime(cstr operation, cstr message, xerrkind kind = XERR_VALUE, int32_t code = XTIME_ERROR_PARSE)
{
    expectError({kind, "tuz.time", code, operation, message});
}

TEST(TimeText, EngineWritesEveryDirective)
{
    struct Case {
        xtime t;
        int offset;
        const char *format;
        const char *expected;
    };
    // Month, day, hour, minute and second are all single digits, so padded, space-padded and
    // unpadded directives give different text. Day 65 is 31 + 29 + 5, which also shows the leap
    // day being counted.
    xtime sample = at(2024, 3, 5, 7, 8, 9, 45);  // a Tuesday, day 65
    const Case cases[] = {
        {sample, 0, "%A %a %B %b", "Tuesday Tue March Mar"},
        {sample, 0, "%d|%e|%-d|%-e|%m|%-m", "05| 5|5|5|03|3"},
        {sample, 0, "%H %-H %I %-I %M %-M %S %-S %f", "07 7 07 7 08 8 09 9 045"},
        {sample, 0, "%F %R %T", "2024-03-05 07:08 07:08:09"},
        {sample, 0, "%j %q %w %y %Y", "065 1 2 24 2024"},
        {sample, 0, "%z %:z 100%% [%p %P]", "+0000 +00:00 100% [AM am]"},
        {sample, 19800, "%H:%M%z|%:z", "12:38+0530|+05:30"},
        {sample, -34200, "%d %H:%M %z", "04 21:38 -0930"},
        {at(2024, 12, 31, 0, 30), 0, "%I %p %j %q", "12 AM 366 4"},
        {at(2024, 6, 1, 13, 0), 0, "%I %P", "01 pm"},
        {at(2024, 6, 1, 12, 0), 0, "%I %p", "12 PM"},
        {at(-44, 3, 15), 0, "%y %Y %F", "44 -0044 -0044-03-15"},
        {at(12345, 1, 1), 0, "%Y %y", "12345 45"},
        {at(7, 1, 1), 0, "%Y", "0007"},
        {sample, 0, "", ""},
        {sample, 0, "plain text", "plain text"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(timeText(c.t, c.offset, c.format), c.expected) << c.format;
}

TEST(TimeText, EngineRefusesMalformedFormats)
{
    // The format is a std::string here because two rows hold a null byte that a C string would end
    // at.
    struct Case {
        std::string format;
        const char *message;
    };
    // The null-byte check wins over the placeholder checks: a percent sign followed by a null
    // reports the null byte, neither an incomplete nor an unknown placeholder. Rows such as "%Y-%m
    // %E" start with valid directives, so they show that text already produced is discarded on
    // failure.
    const Case cases[] = {
        {std::string("ab\0c", 4), "time format contains an embedded null byte"},
        {std::string("%\0", 2), "time format contains an embedded null byte"},
        {"%Y %", "time format ends with an incomplete placeholder"},
        {"%:", "time format ends with an incomplete placeholder"},
        {"%-", "time format ends with an incomplete placeholder"},
        {"%:H", "the colon modifier is only valid for the UTC offset"},
        {"%-Y", "the no-padding modifier is only valid for numeric fields"},
        {"%-z", "the no-padding modifier is only valid for numeric fields"},
        {"%Q", "time format contains an unknown placeholder"},
        {"%Y-%m %E", "time format contains an unknown placeholder"},
    };
    for (const Case &c : cases) {
        char buf[32];
        // Filling the buffer first makes the check on buf[0] meaningful: the terminator can only
        // come from the failed call.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(tuzTimeWrite(buf, sizeof buf, at(2024, 1, 2), 0, sv(c.format)), TUZ_NPOS);
        EXPECT_EQ(buf[0], '\0') << "a failed write leaves an empty string";
        expectTime("format", c.message, XERR_VALUE, XTIME_ERROR_FORMAT);
    }
    char buf[32];
    // 19830 s is 5 h 30 min 30 s. %z has room for hours and minutes only, so the write fails
    // instead of dropping the 30 seconds, and the %H already formatted is not left in the buffer.
    EXPECT_EQ(tuzTimeWrite(buf, sizeof buf, at(2024, 1, 2), 19830, sv("%H %z")), TUZ_NPOS);
    EXPECT_STREQ(buf, "");
    expectTime("format", "the time format cannot represent UTC offset seconds", XERR_RANGE, XTIME_ERROR_RANGE);
    // Offsets without %z may carry seconds.
    EXPECT_EQ(timeText(at(2024, 1, 2), 19830, "%H:%M:%S"), "05:30:30");
    // Out-of-range offsets fail in the split.
    EXPECT_EQ(tuzTimeWrite(buf, sizeof buf, 0, 86400, sv("%H")), TUZ_NPOS);
    // One full day is refused, whereas 86399 s is accepted by the split in the tests further down.
    // The error names the split because it runs before the format is applied.
    expectTime("split", nullptr, XERR_RANGE, XTIME_ERROR_RANGE);
}

// The writers return the length of the complete text without its terminator, whatever the
// capacity. A result at or above the capacity therefore means truncation, which is not an error.
TEST(TimeText, WritersMeasureAndTruncate)
{
    xtime t = at(2024, 1, 2, 3, 4, 5);
    char buf[16];
    memset(buf, 'x', sizeof buf);
    // Capacity 5 stores four characters and the terminator, yet the result is 10, the length of
    // "2024-01-02". buf[5] is the first byte outside the given capacity and must keep its fill.
    EXPECT_EQ(tuzTimeWrite(buf, 5, t, 0, sv("%F")), 10u);
    EXPECT_STREQ(buf, "2024");
    EXPECT_EQ(buf[5], 'x') << "nothing past the capacity";
    // A null buffer is allowed only together with capacity 0, which makes the call a pure
    // measurement: 10 + 1 + 8 = 19. With capacity 1 there is room for the terminator alone.
    EXPECT_EQ(tuzTimeWrite(nullptr, 0, t, 0, sv("%F %T")), 19u);
    EXPECT_EQ(tuzTimeWrite(buf, 1, t, 0, sv("%F")), 10u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(tuzTimeWriteRFC3339(buf, 8, t, 0), 20u);
    EXPECT_STREQ(buf, "2024-01");
    EXPECT_EQ(tuzTimeWriteHTTPDate(nullptr, 0, t), 29u);
    EXPECT_EQ(tuzGetError(), nullptr);

    // Argument errors: no write except the NUL into a usable buffer.
    EXPECT_EQ(tuzTimeWrite(nullptr, 4, t, 0, sv("%F")), TUZ_NPOS);
    expectArgument();
    EXPECT_EQ(tuzTimeWriteRFC3339(nullptr, 4, t, 0), TUZ_NPOS);
    expectArgument();
    EXPECT_EQ(tuzTimeWriteHTTPDate(nullptr, 1, t), TUZ_NPOS);
    expectArgument();
    memset(buf, 'x', sizeof buf);
    // A null view with a non-zero length is an argument error, but the output buffer is usable, so
    // it still receives an empty string.
    EXPECT_EQ(tuzTimeWrite(buf, sizeof buf, t, 0, xstrview{nullptr, 3}), TUZ_NPOS);
    expectArgument();
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(tuzDateTimeWrite(buf, sizeof buf, nullptr, sv("%F")), TUZ_NPOS);
    expectArgument();

    // A buffer over the format's bytes is refused before anything is stored.
    char shared[16] = "%Y-%m-%d";
    // The format occupies bytes 0 to 7 and the output would start at byte 4. Even the usual
    // terminator must be withheld here, since storing it would damage the format the caller still
    // owns.
    EXPECT_EQ(tuzTimeWrite(shared + 4, 8, t, 0, xstrview{shared, 8}), TUZ_NPOS);
    expectArgument();
    EXPECT_STREQ(shared, "%Y-%m-%d");
}

TEST(TimeText, DateTimeWriteNormalisesTheRecord)
{
    // Weekday, YearDay and IsDST of the input are ignored and recomputed.
    xdatetime d{2024, 2, 29, 23, 59, 58, 7, 3600, 6, 1, 1};
    char buf[64];
    // The record claims weekday 6 and day of year 1 for 29 February 2024. The text must instead
    // say Thursday and 060, from 31 + 29, so both values come from the date itself.
    size_t n = tuzDateTimeWrite(buf, sizeof buf, &d, sv("%A %j %F %T.%f %z"));
    ASSERT_EQ(n, strlen(buf));
    EXPECT_STREQ(buf, "Thursday 060 2024-02-29 23:59:58.007 +0100");
    // The Format variants return an allocated string that the caller releases with tuzFree; on
    // failure they return null and set the same error as the buffer variants.
    str text = tuzDateTimeFormat(&d, sv("%a, %e %b"));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "Thu, 29 Feb");
    tuzFree(text);

    // 30 February is refused, not carried over into March. The error comes from making the
    // instant, before the format is looked at.
    d.Month = 2;
    d.Day = 30;
    EXPECT_EQ(tuzDateTimeWrite(buf, sizeof buf, &d, sv("%F")), TUZ_NPOS);
    expectTime("make", nullptr, XERR_RANGE, XTIME_ERROR_RANGE);
    EXPECT_STREQ(buf, "");
    // The day is valid again, which leaves the offset as the only fault: 90000 s is 25 hours.
    d.Day = 1;
    d.Offset = 90000;
    EXPECT_EQ(tuzDateTimeFormat(&d, sv("%F")), nullptr);
    expectTime("make", nullptr, XERR_RANGE, XTIME_ERROR_RANGE);

    text = tuzTimeFormat(at(1999, 12, 31, 23, 59, 59), 0, sv("%F %T"));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "1999-12-31 23:59:59");
    tuzFree(text);
    EXPECT_EQ(tuzTimeFormat(0, 0, sv("%Q")), nullptr);
    expectTime("format", "time format contains an unknown placeholder", XERR_VALUE, XTIME_ERROR_FORMAT);
}

// Expected values of a parse, in the order the comparison ties them to the xdatetime fields.
// Weekday and day of year are absent because the test derives them. Fields that the format does
// not mention default to 1970-01-01 00:00:00.000 at offset 0.
struct Parsed {
    int64_t year;
    int month, day, hour, minute, second, millisecond, offset;
};

// A date may be described more than once, provided that the parts agree: "2023-365 12" passes
// because day 365 falls in December, and "2 2024-03-05" because that date is a Tuesday.
TEST(TimeText, ParserReadsFields)
{
    struct Case {
        const char *text;
        const char *format;
        Parsed want;
    };
    // How many digits %Y takes depends on what follows. Before a literal it accepts a sign and
    // more than four digits, as in "12024-03-05"; directly before %m it takes exactly four, so
    // "20240305" splits into 2024, 03 and 05. A quarter without a month selects the quarter's
    // first day, so q2 gives 1 April. Names and meridiems match in any letter case, and %z also
    // accepts a lone "z" for offset 0.
    const Case cases[] = {
        {"20240305", "%Y%m%d", {2024, 3, 5, 0, 0, 0, 0, 0}},
        {"12024-03-05", "%Y-%m-%d", {12024, 3, 5, 0, 0, 0, 0, 0}},
        {"-0044-03-15", "%Y-%m-%d", {-44, 3, 15, 0, 0, 0, 0, 0}},
        {"+2024-1-5", "%Y-%-m-%-d", {2024, 1, 5, 0, 0, 0, 0, 0}},
        {"12:30 AM", "%I:%M %p", {1970, 1, 1, 0, 30, 0, 0, 0}},
        {"12:30 pm", "%I:%M %p", {1970, 1, 1, 12, 30, 0, 0, 0}},
        {"07 Pm", "%I %P", {1970, 1, 1, 19, 0, 0, 0, 0}},
        {"2024 q2", "%Y q%q", {2024, 4, 1, 0, 0, 0, 0, 0}},
        {"2024-060", "%Y-%j", {2024, 2, 29, 0, 0, 0, 0, 0}},
        {"2023-365 12", "%Y-%j %m", {2023, 12, 31, 0, 0, 0, 0, 0}},
        {"tuesday, 5 MARCH 2024", "%A, %-d %B %Y", {2024, 3, 5, 0, 0, 0, 0, 0}},
        {"Tue  5 Mar 2024", "%a %e %b %Y", {2024, 3, 5, 0, 0, 0, 0, 0}},
        {"2 2024-03-05", "%w %F", {2024, 3, 5, 0, 0, 0, 0, 0}},
        {"24/03/05 07:08:09.045", "%y/%m/%d %T.%f", {2024, 3, 5, 7, 8, 9, 45, 0}},
        {"2024-03-05T07:08+05:30", "%FT%R%:z", {2024, 3, 5, 7, 8, 0, 0, 19800}},
        {"2024-03-05 07:08 -0930", "%F %R %z", {2024, 3, 5, 7, 8, 0, 0, -34200}},
        {"2024-03-05 07:08z", "%F %R%z", {2024, 3, 5, 7, 8, 0, 0, 0}},
        {"7%", "%-S%%", {1970, 1, 1, 0, 0, 7, 0, 0}},
        {"5", "%-e", {1970, 1, 5, 0, 0, 0, 0, 0}},
        {"2024-03-05 2024", "%F %Y", {2024, 3, 5, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        xdatetime d{};
        ASSERT_TRUE(tuzDateTimeParse(sv(c.text), sv(c.format), &d)) << c.text << " / " << c.format;
        const Parsed &w = c.want;
        EXPECT_EQ(std::tie(d.Year, d.Month, d.Day, d.Hour, d.Minute, d.Second, d.Millisecond, d.Offset),
                  std::tie(w.year, w.month, w.day, w.hour, w.minute, w.second, w.millisecond, w.offset))
            << c.text << " / " << c.format;
        // The record starts zeroed, so -1 must have been stored by the parser; it does so even
        // when the text carries an offset.
        EXPECT_EQ(d.IsDST, -1);
        xtime t;
        // Making an instant from the record and splitting it again at the same offset gives the
        // weekday and day of year that the parser should have filled in, without listing them in
        // the table.
        ASSERT_TRUE(tuzTimeMake(&d, &t));
        xdatetime split;
        ASSERT_TRUE(tuzTimeSplitAt(t, d.Offset, &split));
        EXPECT_EQ(d.Weekday, split.Weekday) << c.text;
        EXPECT_EQ(d.YearDay, split.YearDay) << c.text;
    }
}

// Each row must fail as a whole: the parser reports one common message and leaves the caller's
// record as it was, however far it got through the text.
TEST(TimeText, ParserRefusesMismatches)
{
    struct Case {
        const char *text;
        const char *format;
    };
    // The two long years test separate limits. Twenty digits is too many, while
    // 9999999999999999999 has nineteen, as many as the int64 maximum 9223372036854775807, but a
    // larger value. The last row uses full-width digits, which are multi-byte characters and not
    // the ASCII digits a field accepts.
    const Case cases[] = {
        {"124-03-05", "%Y-%m-%d"},                  // three-digit year
        {"20240305 ", "%Y%m%d"},                    // text left over
        {"2024030", "%Y%m%d"},                      // text ends early
        {"2024-3-05", "%Y-%m-%d"},                  // %m wants two digits
        {"2024-03-5", "%F"},                        // %F too
        {"2023-366", "%Y-%j"},                      // not a leap year
        {"2024-000", "%Y-%j"},
        {"2024-060 03", "%Y-%j %m"},                // day 60 is in February
        {"2024 q5", "%Y q%q"},
        {"2024-05 q1", "%Y-%m q%q"},                // May is not in the first quarter
        {"Monday 2024-03-05", "%A %F"},             // 2024-03-05 is a Tuesday
        {"7 2024-03-05", "%w %F"},
        {"13:00 PM", "%I:%M %p"},
        {"00:00 AM", "%I:%M %p"},
        {"07", "%I"},                               // %I without a meridiem
        {"07 AM", "%H %p"},                         // meridiem without %I
        {"07 AM 07", "%I %p %H"},                   // %I with %H
        {"24:00", "%R"},
        {"23:59:60", "%T"},
        {"2024-02-30", "%F"},
        {"0000-01-01", "%F"},                       // no year zero
        {"2024-03-05 +2400", "%F %z"},
        {"2024-03-05 +0060", "%F %z"},
        {"2024-03-05 +05:30", "%F %z"},             // %z has no colon
        {"2024-03-05 +0530", "%F %:z"},
        {"2024-03-05 2025", "%F %Y"},               // the year read twice differs
        {"Tu 2024", "%a %Y"},
        {"99999999999999999999-01-01", "%Y-%m-%d"}, // 20 digits
        {"9999999999999999999-01-01", "%Y-%m-%d"},  // past int64
        {"x", "y"},
        {"Y", "y"},                                 // literals are case-sensitive
        {"２０２４", "%Y"},
    };
    for (const Case &c : cases) {
        // Eleven different non-zero values make even a single stored field visible to the byte
        // comparison below.
        xdatetime d{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        xdatetime before = d;
        EXPECT_FALSE(tuzDateTimeParse(sv(c.text), sv(c.format), &d)) << c.text << " / " << c.format;
        EXPECT_EQ(memcmp(&d, &before, sizeof d), 0) << "output changed: " << c.text;
        expectTime("parse", "time text does not match the complete format");
    }
}

// The parser validates the whole format before judging the text. This text matches none of the
// formats, yet the error must concern the format, so a faulty format is reported whatever input
// happens to arrive. Unlike the writer, the parser has one message for all of these faults.
TEST(TimeText, ParserRefusesMalformedFormatsWhateverTheText)
{
    const std::string formats[] = {"%", "%Y%", "%:H", "%-Y", "%Q", std::string("%Y\0", 3), "%:"};
    for (const std::string &f : formats) {
        xdatetime d{};
        EXPECT_FALSE(tuzDateTimeParse(sv("nothing alike"), sv(f), &d)) << f;
        expectTime("parse-format", "time format is malformed", XERR_VALUE, XTIME_ERROR_FORMAT);
    }
    xdatetime d;
    EXPECT_FALSE(tuzDateTimeParse(sv("2024"), sv("%Y"), nullptr));
    expectArgument();
    EXPECT_FALSE(tuzDateTimeParse(xstrview{nullptr, 2}, sv("%Y"), &d));
    expectArgument();
    // 77 is a marker that must survive the refused month 13. The successful parse then replaces it
    // with UTC: 07:08 at +01:00 is 06:08.
    xtime t = 77;
    EXPECT_FALSE(tuzTimeParse(sv("2024"), sv("%Y"), nullptr));
    expectArgument();
    EXPECT_FALSE(tuzTimeParse(sv("2024-13"), sv("%Y-%m"), &t));
    expectTime("parse", "time text does not match the complete format");
    EXPECT_EQ(t, 77);
    ASSERT_TRUE(tuzTimeParse(sv("2024-03-05 07:08+01:00"), sv("%F %R%:z"), &t));
    EXPECT_EQ(t, at(2024, 3, 5, 6, 8));
}

// Writes random instants at random offsets and reads them back with the same format. The result
// must be identical to the millisecond, which also checks that written weekday names pass the
// parser's consistency check.
TEST(TimeText, WrittenTextParsesBack)
{
    const char *formats[] = {"%F %T.%f %:z", "%Y%m%d%H%M%S%f%z", "%a %d %b %Y %I:%M:%S.%f %p %z",
                             "%A %e %B %Y %H %M %S %f %z", "%Y %j %H:%M:%S.%f %z"};
    // A fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937_64 rng(2119);
    // The range reaches negative and five-digit years, so signs and widths other than four are
    // covered as well.
    std::uniform_int_distribution<int64_t> instant(at(-9999, 1, 1), at(99999, 12, 31));
    // Offsets are whole minutes because %z refuses seconds; 1439 minutes is 23:59, the largest
    // offset it can show.
    std::uniform_int_distribution<int> minutes(-1439, 1439);
    for (int i = 0; i < 2000; ++i) {
        xtime t = instant(rng);
        int offset = minutes(rng) * 60;
        for (const char *f : formats) {
            // A %Y right before a numeric field reads exactly four digits.
            int64_t year = tuzYear(t + offset * 1000LL);
            // The year tested is the local one, hence the offset added in milliseconds above.
            // Written without separators, 5 March 12024 begins "120240305", which would be read as
            // year 1202 and month 40.
            if (strstr(f, "%Y%m") && (year < 1000 || year > 9999))
                continue;
            std::string text = timeText(t, offset, f);
            xtime back = 0;
            ASSERT_TRUE(tuzTimeParse(sv(text), sv(f), &back)) << text << " / " << f;
            EXPECT_EQ(back, t) << text;
        }
    }
}

TEST(TimeText, Rfc3339Writer)
{
    struct Case {
        xtime t;
        int offset;
        const char *expected;
    };
    // Trailing zeros of the fraction are trimmed and a zero fraction disappears with its dot: 120
    // ms gives ".12" but 5 ms gives ".005". The library has no year zero, so its year -1 is
    // written as 0000. One minute before the start of year 1 therefore lands in 0000-12-31.
    const Case cases[] = {
        {at(2024, 1, 2, 3, 4, 5, 120), 0, "2024-01-02T03:04:05.12Z"},
        {at(2024, 1, 2, 3, 4, 5, 500), 0, "2024-01-02T03:04:05.5Z"},
        {at(2024, 1, 2, 3, 4, 5, 5), 0, "2024-01-02T03:04:05.005Z"},
        {at(2024, 1, 2, 3, 4, 5), 0, "2024-01-02T03:04:05Z"},
        {at(2024, 1, 2, 3, 4, 5), 19800, "2024-01-02T08:34:05+05:30"},
        {at(2024, 1, 2, 3, 4, 5), -3600, "2024-01-02T02:04:05-01:00"},
        {at(-1, 12, 31, 23, 59, 59), 0, "0000-12-31T23:59:59Z"},
        {at(1, 1, 1), -60, "0000-12-31T23:59:00-00:01"},
        {at(9999, 12, 31, 23, 59, 59, 999), 0, "9999-12-31T23:59:59.999Z"},
    };
    for (const Case &c : cases) {
        char buf[40];
        size_t n = tuzTimeWriteRFC3339(buf, sizeof buf, c.t, c.offset);
        // A failed write is turned into an empty string, so it shows up as a mismatch and TUZ_NPOS
        // is never used as a length.
        EXPECT_EQ(std::string(buf, n == TUZ_NPOS ? 0 : n), c.expected);
        str text = tuzTimeRFC3339(c.t, c.offset);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.expected);
        tuzFree(text);
    }
    char buf[40];
    EXPECT_EQ(tuzTimeWriteRFC3339(buf, sizeof buf, at(10000, 1, 1), 0), TUZ_NPOS);
    expectTime("rfc3339-format", "RFC 3339 requires a four-digit non-negative year", XERR_RANGE, XTIME_ERROR_RANGE);
    EXPECT_STREQ(buf, "");
    // The limit applies to the local year: 23:00 on 31 December 9999 is representable in UTC, but
    // one hour further east it is already year 10000.
    EXPECT_EQ(tuzTimeWriteRFC3339(buf, sizeof buf, at(9999, 12, 31, 23), 3600), TUZ_NPOS);
    expectTime("rfc3339-format", "RFC 3339 requires a four-digit non-negative year", XERR_RANGE, XTIME_ERROR_RANGE);
    // Year -2 would have to be written as -0001, one below the lowest year the format allows.
    EXPECT_EQ(tuzTimeWriteRFC3339(buf, sizeof buf, at(-2, 1, 1), 0), TUZ_NPOS);
    expectTime("rfc3339-format", "RFC 3339 requires a four-digit non-negative year", XERR_RANGE, XTIME_ERROR_RANGE);
    EXPECT_EQ(tuzTimeRFC3339(at(2024, 1, 1), 30), nullptr);
    expectTime("rfc3339-format", "RFC 3339 cannot represent UTC offset seconds", XERR_RANGE, XTIME_ERROR_RANGE);
    EXPECT_EQ(tuzTimeWriteRFC3339(buf, sizeof buf, 0, 86400), TUZ_NPOS);
    expectTime("split", nullptr, XERR_RANGE, XTIME_ERROR_RANGE);
}

TEST(TimeText, Rfc3339Parser)
{
    struct Case {
        const char *text;
        xtime want;
    };
    // Fraction digits past the third are cut, not rounded, so ".9999" stays at 999 ms and cannot
    // spill into the next second. The offset is subtracted to reach UTC: 03:04:05 at -23:59 is
    // 27:03:05, or 03:03:05 on the next day. A lower-case "t" or "z" is accepted.
    const Case accepted[] = {
        {"2024-01-02T03:04:05Z", at(2024, 1, 2, 3, 4, 5)},
        {"2024-01-02t03:04:05z", at(2024, 1, 2, 3, 4, 5)},
        {"2024-01-02T03:04:05.123456Z", at(2024, 1, 2, 3, 4, 5, 123)},
        {"2024-01-02T03:04:05.9999Z", at(2024, 1, 2, 3, 4, 5, 999)},
        {"2024-01-02T03:04:05.5Z", at(2024, 1, 2, 3, 4, 5, 500)},
        {"2024-01-02T03:04:05.05+01:30", at(2024, 1, 2, 1, 34, 5, 50)},
        {"2024-01-02T03:04:05-23:59", at(2024, 1, 3, 3, 3, 5)},
        {"0000-01-01T00:00:00Z", at(-1, 1, 1)},
        {"2024-02-29T23:59:59+00:00", at(2024, 2, 29, 23, 59, 59)},
    };
    for (const Case &c : accepted) {
        xtime t = 0;
        EXPECT_TRUE(tuzTimeParseRFC3339(sv(c.text), &t)) << c.text;
        EXPECT_EQ(t, c.want) << c.text;
    }
    // These rows cover a missing offset, a dot without digits, second 60, offset parts out of
    // range, a space for the "T", missing colons or padding, a date that does not exist, and extra
    // text on either side.
    const char *refused[] = {
        "2024-01-02T03:04:05",        "2024-01-02T03:04:05.Z",      "2024-01-02T03:04:60Z",
        "2024-01-02T03:04:05+24:00",  "2024-01-02T03:04:05+01:60",  "2024-01-02 03:04:05Z",
        "2024-01-02T03:04:05Z ",      "2024-1-02T03:04:05Z",        "2024-01-02T03:04:05+0100",
        "2023-02-29T00:00:00Z",       "2024-01-02T03:04:05.1x",     "+2024-01-02T03:04:05Z",
        "2024-01-02T03:04:05+01:00x", "",
    };
    for (const char *text : refused) {
        xtime t = 42;
        EXPECT_FALSE(tuzTimeParseRFC3339(sv(text), &t)) << text;
        EXPECT_EQ(t, 42);
        expectTime("rfc3339-parse", "text is not a complete RFC 3339 timestamp");
    }
    EXPECT_FALSE(tuzTimeParseRFC3339(sv("2024-01-02T03:04:05Z"), nullptr));
    expectArgument();
}

TEST(TimeText, HttpDate)
{
    // HTTP-date has no fraction, so the 999 ms are dropped and the second stays 37.
    xtime t = at(1994, 11, 6, 8, 49, 37, 999);
    char buf[40];
    ASSERT_EQ(tuzTimeWriteHTTPDate(buf, sizeof buf, t), 29u);
    EXPECT_STREQ(buf, "Sun, 06 Nov 1994 08:49:37 GMT");
    str text = tuzTimeHTTPDate(at(1, 1, 1));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "Mon, 01 Jan 0001 00:00:00 GMT");
    tuzFree(text);
    EXPECT_EQ(tuzTimeWriteHTTPDate(buf, sizeof buf, at(10000, 1, 1)), TUZ_NPOS);
    expectTime("http-date-format", "HTTP-date requires a four-digit non-negative year", XERR_RANGE, XTIME_ERROR_RANGE);
    // One millisecond before year 1 is refused here, although the RFC 3339 writer accepts the same
    // year as 0000.
    EXPECT_EQ(tuzTimeWriteHTTPDate(buf, sizeof buf, -1), TUZ_NPOS);
    expectTime("http-date-format", "HTTP-date requires a four-digit non-negative year", XERR_RANGE, XTIME_ERROR_RANGE);

    xtime whole = at(1994, 11, 6, 8, 49, 37);
    // Three layouts name the same instant: the fixed-length form, the RFC 850 form with full
    // weekday and two-digit year, and the asctime form, whose day may be padded with a space or a
    // zero.
    const char *accepted[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                              "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994"};
    for (const char *a : accepted) {
        xtime got = 0;
        EXPECT_TRUE(tuzTimeTryParseHTTPDate(sv(a), &got)) << a;
        EXPECT_EQ(got, whole) << a;
        // Resetting the variable ensures that the second parser has to store the value itself.
        got = 0;
        EXPECT_TRUE(tuzTimeParseHTTPDate(sv(a), &got)) << a;
        EXPECT_EQ(got, whole) << a;
    }
    // Matching is strict: names and "GMT" are case-sensitive, the weekday must fit the date, and
    // each layout keeps its own weekday length and separators. "Sun, 06-Nov-94" fails because it
    // mixes two layouts.
    const char *refused[] = {
        "sun, 06 Nov 1994 08:49:37 GMT",  "Mon, 06 Nov 1994 08:49:37 GMT",  "Sun, 06 nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 gmt",  "Sun, 06 Nov 1994 08:49:37 UTC",  "Sun, 31 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:49:37 GMT",  "Sun,  6 Nov 1994 08:49:37 GMT",  "Sun Nov 6  08:49:37 1994",
        "Sun Nov  6 08:49:37 1994 ",      "Sunday, 06-Nov-94 08:49:37 UTC", "Sun, 06-Nov-94 08:49:37 GMT",
        "Monday, 06-Nov-94 08:49:37 GMT", "Sunday, 06 Nov 94 08:49:37 GMT", "",
        "Sun, 06 Nov 1994 08:49:37 GMTX",
    };
    // The loop expects no pending error after each try call, so it must start clean and expectTime
    // must leave nothing behind between rows.
    tuzClearError();
    for (const char *r : refused) {
        xtime got = 42;
        EXPECT_FALSE(tuzTimeTryParseHTTPDate(sv(r), &got)) << r;
        EXPECT_EQ(got, 42);
        EXPECT_EQ(tuzGetError(), nullptr) << "the try form sets no error";
        EXPECT_FALSE(tuzTimeParseHTTPDate(sv(r), &got)) << r;
        expectTime("http-date-parse", "text is not a supported complete HTTP-date");
    }
    EXPECT_FALSE(tuzTimeTryParseHTTPDate(sv(accepted[0]), nullptr));
    // Bad arguments also make the try form return false silently; only the reporting form turns
    // them into an argument error.
    EXPECT_FALSE(tuzTimeTryParseHTTPDate(xstrview{nullptr, 29}, &whole));
    EXPECT_EQ(tuzGetError(), nullptr);
    EXPECT_FALSE(tuzTimeParseHTTPDate(sv(accepted[0]), nullptr));
    expectArgument();
}

TEST(TimeText, HttpDateOfEachSecondStandsAlone)
{
    // Consecutive instants around second, day and year boundaries, some
    // repeated, with failures in between: each text belongs to its own second.
    struct Case {
        xtime t;
        const char *expected; /* NULL: the year is out of range */
    };
    // The last millisecond of 2023: subtracting 999 stays in the same second, and adding 1 moves
    // into a new second, day and year at once.
    const xtime last = at(2023, 12, 31, 23, 59, 59, 999);
    // The order of the rows is part of the test. It goes back to an earlier second, repeats one
    // after a failure, and follows a failed instant with instant 0, so text kept from a previous
    // call would show.
    const Case cases[] = {
        {last, "Sun, 31 Dec 2023 23:59:59 GMT"},
        {last - 999, "Sun, 31 Dec 2023 23:59:59 GMT"},
        {last + 1, "Mon, 01 Jan 2024 00:00:00 GMT"},
        {last, "Sun, 31 Dec 2023 23:59:59 GMT"},
        {last + 1, "Mon, 01 Jan 2024 00:00:00 GMT"},
        {last + 1001, "Mon, 01 Jan 2024 00:00:01 GMT"},
        {at(10000, 1, 1), nullptr},
        {last + 1001, "Mon, 01 Jan 2024 00:00:01 GMT"},
        {-1, nullptr},
        {0, "Mon, 01 Jan 0001 00:00:00 GMT"},
        {999, "Mon, 01 Jan 0001 00:00:00 GMT"},
        {at(10000, 1, 1) - 1, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t);
        char buf[40];
        if (!c.expected) {
            EXPECT_EQ(tuzTimeWriteHTTPDate(buf, sizeof buf, c.t), TUZ_NPOS);
            EXPECT_STREQ(buf, "");
            expectTime("http-date-format", "HTTP-date requires a four-digit non-negative year", XERR_RANGE,
                       XTIME_ERROR_RANGE);
            continue;
        }
        ASSERT_EQ(tuzTimeWriteHTTPDate(buf, sizeof buf, c.t), 29u);
        EXPECT_STREQ(buf, c.expected);
        // Measuring and truncating the same second again.
        EXPECT_EQ(tuzTimeWriteHTTPDate(nullptr, 0, c.t), 29u);
        // Eight bytes hold seven characters and the terminator, for example "Sun, 31", while the
        // result remains 29.
        char small[8];
        EXPECT_EQ(tuzTimeWriteHTTPDate(small, sizeof small, c.t), 29u);
        EXPECT_EQ(std::string(small), std::string(c.expected, 7));
        EXPECT_EQ(tuzGetError(), nullptr);
    }
}

// Compares tuzTimeWrite with writeGeneral for the same instant, offset and capacity. Length,
// stored text and error message must be the same, so a change to one path has to be matched in the
// other.
TEST(TimeText, CommonFormatsMatchTheEngine)
{
    const char *formats[] = {
        "%FT%TZ", "%FT%T.%fZ", "%Y-%m-%d %H:%M:%S", "%F", "%T", "%Y%m%d%H%M%S", "[%d/%m/%Y %%]", "",
        "%FT%T%z", "%e %b %Y", "%-d.%-m.%Y", "%F %R", "%Y-%m-%dT%H:%M:%S.%f plus a long literal tail beyond sixty-four",
        "%", "%T%", "%Q", "a\0b",
    };
    const xtime instants[] = {
        at(2024, 2, 29, 23, 59, 59, 999), at(2024, 3, 1), at(1, 1, 1), at(999, 12, 31, 1, 2, 3, 4), at(1000, 1, 1),
        at(9999, 12, 31, 23, 59, 59, 999), at(10000, 1, 1, 0, 0, 0, 1), -1, at(-5, 6, 7, 8, 9, 10, 11),
    };
    // Both extremes include seconds, since 86399 s is 23:59:59. Formats with %z must therefore
    // fail in both writers, while the others succeed.
    const int offsets[] = {0, 3600, -86399, 86399};
    for (const char *f : formats) {
        // The only format starting with "a" holds a null byte, so its length of 3 is given
        // explicitly; strlen would stop after one character.
        const xstrview format = f[0] == 'a' ? xstrview{f, 3} : sv(f);
        for (xtime t : instants)
            for (int offset : offsets) {
                SCOPED_TRACE(testing::Message() << f << " " << t << " " << offset);
                xdatetime d;
                ASSERT_TRUE(tuzTimeSplitAt(t, offset, &d));
                // Capacity 80 holds the longest text, 24 + 43 = 67 characters for the year 10000;
                // 6 cuts most texts and 1 leaves only the terminator.
                for (size_t capacity : {size_t(80), size_t(6), size_t(1)}) {
                    char fast[80], general[80];
                    const size_t n = tuzTimeWrite(fast, capacity, t, offset, format);
                    // Taking the error right after each call keeps the two writers' errors apart.
                    // The test then owns both objects and frees them once the messages have been
                    // compared.
                    const xerror *fastError = tuzTakeError();
                    EXPECT_EQ(n, tuz::timetext::writeGeneral(general, capacity, d, format));
                    const xerror *generalError = tuzTakeError();
                    EXPECT_EQ(std::string(fast), std::string(general));
                    EXPECT_EQ(fastError != nullptr, n == TUZ_NPOS);
                    EXPECT_EQ(generalError != nullptr, n == TUZ_NPOS);
                    if (fastError && generalError) {
                        EXPECT_EQ(std::string(tuzErrorMessage(fastError)), tuzErrorMessage(generalError));
                    }
                    tuzErrorFree(const_cast<xerror *>(fastError));
                    tuzErrorFree(const_cast<xerror *>(generalError));
                }
            }
    }
}

TEST(TimeText, SplitsAgreeWhicheverDayCameBefore)
{
    // The local day of one instant changes with the offset; each split stands
    // on its own whatever day the one before it fell on.
    struct Case {
        xtime t;
        int offset;
        int64_t year;
        // Weekdays count from Sunday as 0, so Thursday 29 February 2024 is 4 and Sunday 31
        // December 2023 is 0.
        int month, day, weekday, yearDay, hour;
    };
    // At 23:30 on a leap day, one hour more reaches 00:30 on 1 March, day 61. An offset of -86399
    // s gives 23:30:01 on 28 February, so nearly equal hours can belong to different days.
    const xtime t = at(2024, 2, 29, 23, 30);
    const Case cases[] = {
        {t, 0, 2024, 2, 29, 4, 60, 23},        {t, 3600, 2024, 3, 1, 5, 61, 0},
        {t, 0, 2024, 2, 29, 4, 60, 23},        {t - 1, 0, 2024, 2, 29, 4, 60, 23},
        {t, -86399, 2024, 2, 28, 3, 59, 23},    {at(2023, 12, 31), -1, 2023, 12, 30, 6, 364, 23},
        {at(2023, 12, 31), 0, 2023, 12, 31, 0, 365, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.t << " " << c.offset);
        xdatetime d;
        ASSERT_TRUE(tuzTimeSplitAt(c.t, c.offset, &d));
        EXPECT_EQ(d.Year, c.year);
        EXPECT_EQ(d.Month, c.month);
        EXPECT_EQ(d.Day, c.day);
        EXPECT_EQ(d.Weekday, c.weekday);
        EXPECT_EQ(d.YearDay, c.yearDay);
        EXPECT_EQ(d.Hour, c.hour);
    }
}

TEST(TimeText, Rfc850YearFollowsTheCurrentCentury)
{
    static const char *const kDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    // The current year is read once, so the text and the expected year rest on the same value
    // within the test.
    int64_t now = tuzYear(tuzNow());
    // 50 years ahead stays in this century's window, 51 goes back a century.
    for (int64_t ahead : {0, 50, 51, 99}) {
        int64_t candidate = now - now % 100 + (now + ahead) % 100;
        // With a current year of 2024, 50 ahead gives "74" and 2074, which equals the limit and
        // stays. 51 ahead gives "75", and 2075 becomes 1975. 99 ahead wraps to "23", which is
        // simply 2023.
        int64_t expected = candidate > now + 50 ? candidate - 100 : candidate;
        xtime t = at(expected, 6, 1);
        char text[40];
        // The weekday is taken from the expected year, because the parser refuses a weekday that
        // does not fit the date it settles on.
        snprintf(text, sizeof text, "%s, 01-Jun-%02d 00:00:00 GMT", kDays[tuzWeekday(t)], (int)((now + ahead) % 100));
        xtime got = 0;
        EXPECT_TRUE(tuzTimeTryParseHTTPDate(sv(text), &got)) << text;
        EXPECT_EQ(tuzYear(got), expected) << text;
    }
}

TEST(TimeText, ParseAnyByShape)
{
    struct Case {
        const char *text;
        xtime want;
    };
    // The layout of the text alone selects the parser. A time without a date falls on 1 January
    // 1970, and the result is UTC, so 07:08:09.5 at +01:00 becomes 06:08:09.5.
    const Case accepted[] = {
        {"2024-03-05T07:08:09.5+01:00", at(2024, 3, 5, 6, 8, 9, 500)},
        {"Tue, 05 Mar 2024 07:08:09 GMT", at(2024, 3, 5, 7, 8, 9)},
        {"Tuesday, 05-Mar-24 07:08:09 GMT", at(2024, 3, 5, 7, 8, 9)},
        {"Tue Mar  5 07:08:09 2024", at(2024, 3, 5, 7, 8, 9)},
        {"20240305", at(2024, 3, 5)},
        {"07:08:09", at(1970, 1, 1, 7, 8, 9)},
        {"2024-03-05", at(2024, 3, 5)},
        {"2024/03/05", at(2024, 3, 5)},
        {"20240305070809", at(2024, 3, 5, 7, 8, 9)},
        {"20240305 070809", at(2024, 3, 5, 7, 8, 9)},
        {"2024-03-05 07:08:09", at(2024, 3, 5, 7, 8, 9)},
        {"2024/03/05 07:08:09", at(2024, 3, 5, 7, 8, 9)},
        {"2024.03.05 07:08:09", at(2024, 3, 5, 7, 8, 9)},
    };
    for (const Case &c : accepted) {
        xtime t = 0;
        EXPECT_TRUE(tuzTimeParseAny(sv(c.text), &t)) << c.text;
        EXPECT_EQ(t, c.want) << c.text;
    }
    // The operation reveals where the text was turned away: "parse-any" means that no shape
    // matched, the other names that a parser was chosen and then refused the content.
    struct Refused {
        const char *text;
        cstr operation;
    };
    // "20241305" has the eight-digit shape and fails later on month 13. Dots are accepted in a
    // date only when a time follows, so "2024.03.05" on its own matches nothing.
    const Refused refused[] = {
        {"2024.03.05", "parse-any"},
        {"2024-03/05", "parse-any"},
        {"2024-03-05 07:08", "parse-any"},
        {"", "parse-any"},
        {"2024-03-05T07:08:09+0100", "rfc3339-parse"},  // no colon in the offset
        {"2024-03-05T07:08:09", "parse-any"},            // 19 bytes: not RFC 3339's shape
        {"Tue, 05 Mar 2024 07:08:09 gmt", "http-date-parse"},
        {"20241305", "parse"},
        {"2024-03-05 07:08:09 ", "parse-any"},
        {"2024-03-05/07:08:09", "parse-any"},
    };
    for (const Refused &r : refused) {
        xtime t = 42;
        EXPECT_FALSE(tuzTimeParseAny(sv(r.text), &t)) << r.text;
        EXPECT_EQ(t, 42);
        const xerror *e = tuzGetError();
        ASSERT_NE(e, nullptr) << r.text;
        EXPECT_STREQ(tuzErrorOperation(e), r.operation) << r.text;
        EXPECT_EQ(tuzErrorCode(e), XTIME_ERROR_PARSE) << r.text;
        tuzClearError();
    }
    EXPECT_FALSE(tuzTimeParseAny(sv("2024-03-05"), nullptr));
    expectArgument();
    // The shape is unsupported too, but the missing output must be reported first.
    tuzTimeParseAny(sv("2024.03.05"), nullptr);
    expectArgument();
    xtime t;
    EXPECT_FALSE(tuzTimeParseAny(sv("1.1.2024"), &t));
    expectTime("parse-any", "time text does not match a supported complete shape");
}

// python3 formats and parses the same instants: datetime.isoformat and
// fromisoformat against RFC 3339, email.utils against HTTP-date, and
// datetime.strftime in the C locale on the directives both share.
TEST(TimeText, AgreesWithPython)
{
    // The same directive list goes to our writer and to Python, so it must contain only directives
    // that both understand in the same way. It is quoted for the shell below and must not contain
    // a single quote.
    const char *shared = "%A %a %B %b %d %e %-d %H %-H %I %-I %j %M %-M %m %-m %P %p %S %-S %w %y %Y %F %R %T %z %%";
    int count = 400;
    // The environment variable changes the number of samples without a rebuild.
    if (const char *env = getenv("NUVO_TIME_PEER_COUNT"))
        count = atoi(env);
    std::mt19937_64 rng(2120);
    std::uniform_int_distribution<int64_t> instant(at(1000, 1, 1), at(9999, 12, 31, 23, 59, 59, 999));
    std::uniform_int_distribution<int> minutes(-1439, 1439);
    struct Sample {
        xtime t;
        int offset;
        std::string rfc, http, strf;
    };
    std::vector<Sample> samples;
    TempDir dir("tuz_time_text");
    std::ofstream in(dir.path / "in.txt");
    for (int i = 0; i < count; ++i) {
        // Every third sample has offset 0, to exercise the "Z" form, which a random offset would
        // rarely hit. The others use whole minutes, since RFC 3339 cannot carry offset seconds.
        Sample s{instant(rng), (i % 3 ? minutes(rng) : 0) * 60, "", "", ""};
        if (i % 5 == 0)
            s.t -= s.t % 1000;  // whole seconds: no fraction
        str rfc = tuzTimeRFC3339(s.t, s.offset);
        str http = tuzTimeHTTPDate(s.t);
        ASSERT_TRUE(rfc && http);
        s.rfc = rfc;
        s.http = http;
        tuzFree(rfc);
        tuzFree(http);
        s.strf = timeText(s.t, s.offset, shared);
        in << s.t - at(1970, 1, 1) << '\t' << s.offset << '\t' << s.rfc << '\t' << s.http << '\n';
        samples.push_back(s);
    }
    // Closing the stream flushes it, so the script started next reads the complete input.
    in.close();
    std::string out = runCommand(std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR +
                                 "/tests/tuz/time/time_text_peers.py '" + shared + "' < " +
                                 (dir.path / "in.txt").string());
    std::istringstream lines(out);
    // The script must answer with one line per sample in input order; nothing in a line identifies
    // its sample.
    for (const Sample &s : samples) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string part; std::getline(fields, part, '\t');)
            f.push_back(part);
        // Fields 0 to 2 are Python's ISO text, HTTP-date and strftime output. Fields 3 to 5 are
        // what it read from our texts: milliseconds since 1970, the offset in seconds, and the
        // HTTP-date in seconds since 1970.
        ASSERT_EQ(f.size(), 6u) << line;
        // Python's own texts, read by our parsers.
        xtime t;
        ASSERT_TRUE(tuzTimeParseRFC3339(sv(f[0]), &t)) << f[0];
        EXPECT_EQ(t, s.t) << f[0];
        ASSERT_TRUE(tuzTimeParseHTTPDate(sv(f[1]), &t)) << f[1];
        // HTTP-date keeps whole seconds, so the milliseconds are removed first. Adding 1000 before
        // the second remainder rounds down for negative instants as well.
        EXPECT_EQ(t, s.t - ((s.t % 1000) + 1000) % 1000) << f[1];
        EXPECT_EQ(s.http, f[1]);
        EXPECT_EQ(s.strf, f[2]);
        // Our texts, read by Python.
        EXPECT_EQ(std::stoll(f[3]), s.t - at(1970, 1, 1)) << s.rfc;
        EXPECT_EQ(std::stoi(f[4]), s.offset) << s.rfc;
        EXPECT_EQ(std::stoll(f[5]) * 1000, s.t - at(1970, 1, 1) - ((s.t % 1000) + 1000) % 1000) << s.http;
        // Python writes every fraction and "+00:00"; ours trims and says "Z".
        std::string iso = f[0];
        if (iso.compare(iso.size() - 6, 6, "+00:00") == 0)
            iso.replace(iso.size() - 6, 6, "Z");
        // The trimming relies on exactly three fraction digits after the dot. For ".120" keep
        // moves back one place and one zero is erased; for ".000" it reaches the dot, so the dot
        // goes too and four characters are erased.
        size_t dot = iso.find('.');
        if (dot != std::string::npos) {
            size_t end = dot + 4;
            size_t keep = end;
            while (keep > dot + 1 && iso[keep - 1] == '0')
                --keep;
            iso.erase(keep == dot + 1 ? dot : keep, end - (keep == dot + 1 ? dot : keep));
        }
        EXPECT_EQ(s.rfc, iso);
    }
}

}  // namespace
