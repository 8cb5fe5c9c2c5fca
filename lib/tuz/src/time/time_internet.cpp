/* The fixed Internet forms of time text: RFC 3339 timestamps (offset in
 * seconds, whole minutes only), HTTP-date (written as the 29-byte
 * IMF-fixdate, read also in the RFC 850 and asctime forms, with a try form
 * that sets no error) and the tolerant parser that tells these and a few
 * numeric shapes apart by length and separators. Fixed-width texts are built
 * on the stack and copied out with the writers' measuring semantics. */
#include <cstring>

#include "time/time_internal.h"
#include "time/time_text_internal.h"

namespace {

using namespace tuz::timetext;

/* The HTTP date of one whole second: servers stamp every answer, so each
 * thread keeps the last text it wrote. */
struct HttpDateText {
    // The start value is a second that no xtime in milliseconds can give after division by 1000,
    // so a fresh thread misses the cache and the uninitialised Text is not read.
    int64_t Second = INT64_MIN;
    char Text[29];
};

thread_local HttpDateText tLastHttpDate;

// Writes four digits as two pairs, 1994 as 19 and 94, so v must lie in 0 to 9999; both writers
// check the year range before they call it.
void put4(char *p, int v)
{
    put2(p, v / 100);
    put2(p + 2, v % 100);
}

// Needs eight readable bytes at p, which callers ensure by testing the length first. Digits and
// colons are checked here, while the ranges of hour, minute and second are left to
// tuzTimeMakeCore.
bool readClock(const char *p, int *hour, int *minute, int *second)
{
    return readDigits(p, 2, hour) && p[2] == ':' && readDigits(p + 3, 2, minute) && p[5] == ':' &&
           readDigits(p + 6, 2, second);
}

/* A name of the table exactly at p, case-sensitive, as HTTP wants. */
bool readName(const char *const *table, int count, const char *p, size_t size, int *index, size_t *length)
{
    *index = matchName(table, count, p, size, false, length);
    return *index >= 0;
}

bool readAbbrev(const char *const *table, int count, const char *p, int *index)
{
    size_t length;
    return readName(table, count, p, 3, index, &length);
}

bool sign(char c) { return c == '+' || c == '-'; }

/* RFC 3339 without raising; *out is written only on success. */
bool parseRfc3339(const char *p, size_t n, xtime *out)
{
    int year, month, day, hour, minute, second;
    // The length test comes first because the shortest form, with "Z" right after the seconds, has
    // 20 bytes; it makes each fixed index here and the p[19] read below valid.
    if (n < 20 || !readDigits(p, 4, &year) || p[4] != '-' || !readDigits(p + 5, 2, &month) || p[7] != '-' ||
        !readDigits(p + 8, 2, &day) || (p[10] != 'T' && p[10] != 't') || !readClock(p + 11, &hour, &minute, &second))
        return false;
    size_t i = 19;
    int millisecond = 0;
    if (p[i] == '.') {
        size_t first = ++i;
        // Digits after the third are read but dropped, so ".1239" gives 123 ms without rounding.
        for (; i < n && isDigit(p[i]); ++i)
            if (i - first < 3)
                millisecond = millisecond * 10 + (p[i] - '0');
        if (i == first)
            return false;
        for (size_t k = i - first; k < 3; ++k)
            millisecond *= 10;  // ".5" is 500 ms
    }
    int offset = 0;
    if (i < n && (p[i] == 'Z' || p[i] == 'z')) {
        ++i;
    } else {
        int hours, minutes;
        // At this point i is at most n, so n - i cannot wrap; six bytes are exactly "+05:30",
        // which also refuses a missing offset and trailing text.
        if (n - i != 6 || !sign(p[i]) || !readDigits(p + i + 1, 2, &hours) || p[i + 3] != ':' ||
            !readDigits(p + i + 4, 2, &minutes) || hours > 23 || minutes > 59)
            return false;
        offset = (p[i] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
        i += 6;
    }
    if (i != n)
        return false;
    // Year 0000 stands for 1 BC, which the calendar core takes as -1, the reverse of the mapping
    // in tuzTimeWriteRFC3339.
    xdatetime d{year == 0 ? -1 : year, month, day, hour, minute, second, millisecond, offset, 0, 0, -1};
    return tuzTimeMakeCore(&d, out) == 0;
}

/* Year of a two-digit RFC 850 year: the current century, or the one before
 * when that would put it more than 50 years ahead. */
int64_t rfc850Year(int yy)
{
    // In 2025, "94" first becomes 2094, which is beyond 2075, and so ends as 1994, while "75"
    // stays 2075. The result depends on the clock, so the same text can change century over the
    // years.
    int64_t now = tuzYear(tuzNow());
    int64_t year = now - now % 100 + yy;
    return year > now + 50 ? year - 100 : year;
}

bool parseHttpDate(const char *p, size_t n, xtime *out)
{
    int weekday, day, month, hour, minute, second, year;
    int64_t fullYear;
    if (n == 29 && p[3] == ',') {
        // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
        if (!readAbbrev(kWeekdayAbbrev, 7, p, &weekday) || p[4] != ' ' || !readDigits(p + 5, 2, &day) ||
            p[7] != ' ' || !readAbbrev(kMonthAbbrev, 12, p + 8, &month) || p[11] != ' ' ||
            !readDigits(p + 12, 4, &year) || p[16] != ' ' || !readClock(p + 17, &hour, &minute, &second) ||
            p[25] != ' ' || memcmp(p + 26, "GMT", 3) != 0)
            return false;
        fullYear = year;
    } else if (n == 24) {
        // asctime: "Sun Nov  6 08:49:37 1994"
        if (!readAbbrev(kWeekdayAbbrev, 7, p, &weekday) || p[3] != ' ' || !readAbbrev(kMonthAbbrev, 12, p + 4, &month) ||
            p[7] != ' ' || !(p[8] == ' ' ? readDigits(p + 9, 1, &day) : readDigits(p + 8, 2, &day)) || p[10] != ' ' ||
            !readClock(p + 11, &hour, &minute, &second) || p[19] != ' ' || !readDigits(p + 20, 4, &year))
            return false;
        fullYear = year;
    } else if (n >= 30 && n <= 33 && memcmp(p + n - 3, "GMT", 3) == 0) {
        // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
        size_t length;
        // After the weekday name come 24 bytes, from the comma to "GMT", so "Sunday" needs 30 in
        // total. The equality keeps the q offsets below inside the text.
        if (!readName(kWeekdayNames, 7, p, n, &weekday, &length) || n != length + 24)
            return false;
        const char *q = p + length;
        if (q[0] != ',' || q[1] != ' ' || !readDigits(q + 2, 2, &day) || q[4] != '-' ||
            !readAbbrev(kMonthAbbrev, 12, q + 5, &month) || q[8] != '-' || !readDigits(q + 9, 2, &year) ||
            q[11] != ' ' || !readClock(q + 12, &hour, &minute, &second) || q[20] != ' ')
            return false;
        fullYear = rfc850Year(year);
    } else {
        return false;
    }
    xdatetime d{fullYear, month + 1, day, hour, minute, second, 0, 0, 0, 0, -1};
    xtime t;
    // The weekday in the text must agree with the date: "Mon, 06 Nov 1994 ..." is refused since
    // that day was a Sunday. Going through t leaves *out untouched on failure.
    if (tuzTimeMakeCore(&d, &t) != 0 || tuzWeekday(t) != weekday)
        return false;
    *out = t;
    return true;
}

bool allDigits(const char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!isDigit(p[i]))
            return false;
    return true;
}

/* The fixed format of a numeric shape, or NULL. */
cstr numericShape(const char *p, size_t n)
{
    // The case on n proves that the indexes exist. This picks a format by length and separators;
    // the remaining digits and the ranges are judged later by tuzTimeParse, so a match here can
    // still fail.
    switch (n) {
    case 8:
        if (allDigits(p, 8))
            return "%Y%m%d";
        return p[2] == ':' && p[5] == ':' ? "%T" : nullptr;
    case 10:
        if (p[4] != p[7])
            return nullptr;
        return p[4] == '-' ? "%Y-%m-%d" : p[4] == '/' ? "%Y/%m/%d" : nullptr;
    case 14: return allDigits(p, 14) ? "%Y%m%d%H%M%S" : nullptr;
    case 15: return p[8] == ' ' && allDigits(p, 8) && allDigits(p + 9, 6) ? "%Y%m%d %H%M%S" : nullptr;
    case 19:
        if (p[10] != ' ' || p[4] != p[7])
            return nullptr;
        return p[4] == '-' ? "%Y-%m-%d %T" : p[4] == '/' ? "%Y/%m/%d %T" : p[4] == '.' ? "%Y.%m.%d %T" : nullptr;
    default: return nullptr;
    }
}

// Requires n of at least 3. Setting bit 0x20 folds case, so "gmt" also goes to the HTTP-date
// parser, which then refuses it with its own error because it compares "GMT" exactly.
bool endsWithGmt(const char *p, size_t n)
{
    const char *e = p + n - 3;
    return (e[0] | 0x20) == 'g' && (e[1] | 0x20) == 'm' && (e[2] | 0x20) == 't';
}

}  // namespace

extern "C" {

size_t tuzTimeWriteRFC3339(char *buffer, size_t capacity, xtime t, int offset)
{
    if (!startBuffer(buffer, capacity))
        return TUZ_NPOS;
    // Works for either sign, since the remainder of a negative offset is also nonzero: 19830, five
    // and a half hours and 30 seconds, is refused rather than cut to "+05:30".
    if (offset % 60) {
        tuzTimeRaise(XERR_RANGE, XTIME_ERROR_RANGE, "rfc3339-format", "RFC 3339 cannot represent UTC offset seconds");
        return TUZ_NPOS;
    }
    xdatetime d;
    if (!tuzTimeSplitAt(t, offset, &d))
        return TUZ_NPOS;
    if (d.Year < -1 || d.Year > 9999) {
        tuzTimeRaise(XERR_RANGE, XTIME_ERROR_RANGE, "rfc3339-format", "RFC 3339 requires a four-digit non-negative year");
        return TUZ_NPOS;
    }
    char text[32];
    put4(text, d.Year < 0 ? 0 : (int)d.Year);  // 1 BC is year 0000
    text[4] = '-';
    put2(text + 5, d.Month);
    text[7] = '-';
    put2(text + 8, d.Day);
    text[10] = 'T';
    putClock(text + 11, d);
    size_t n = 19;
    if (d.Millisecond) {
        text[n++] = '.';
        text[n++] = (char)('0' + d.Millisecond / 100);
        text[n++] = (char)('0' + d.Millisecond / 10 % 10);
        text[n++] = (char)('0' + d.Millisecond % 10);
        // 500 ms becomes ".5" and 120 ms ".12". The loop stops before the dot because a nonzero
        // millisecond has at least one nonzero digit.
        while (text[n - 1] == '0')
            --n;
    }
    if (offset == 0) {
        text[n++] = 'Z';
    } else {
        // The sign is taken off first so that / and % give plain digits: -19800 yields 5 and 30,
        // written "-05:30".
        int a = offset < 0 ? -offset : offset;
        text[n++] = offset < 0 ? '-' : '+';
        put2(text + n, a / 3600);
        text[n + 2] = ':';
        put2(text + n + 3, a / 60 % 60);
        n += 5;
    }
    return emit(buffer, capacity, text, n);
}

str tuzTimeRFC3339(xtime t, int offset)
{
    return allocate([&](char *b, size_t n) { return tuzTimeWriteRFC3339(b, n, t, offset); });
}

bool tuzTimeParseRFC3339(xstrview text, xtime *out)
{
    if (!out || !viewOk(text)) {
        tuzRaiseArgument();
        return false;
    }
    if (!parseRfc3339(text.Data, text.Size, out)) {
        tuzTimeRaise(XERR_VALUE, XTIME_ERROR_PARSE, "rfc3339-parse", "text is not a complete RFC 3339 timestamp");
        return false;
    }
    return true;
}

size_t tuzTimeWriteHTTPDate(char *buffer, size_t capacity, xtime t)
{
    if (!startBuffer(buffer, capacity))
        return TUZ_NPOS;
    HttpDateText &last = tLastHttpDate;
    // Rounds down for times before zero: -1 ms belongs to second -1, not 0. Plain division would
    // let -1 and 500 share one cached text.
    const int64_t second = t / 1000 - (t % 1000 < 0);
    // A hit may skip the range check because a text is stored only after its year has passed it.
    if (last.Second == second)
        return emit(buffer, capacity, last.Text, sizeof last.Text);
    xdatetime d;
    if (!tuzTimeSplitAt(t, 0, &d))
        return TUZ_NPOS;
    if (d.Year < 1 || d.Year > 9999) {
        tuzTimeRaise(XERR_RANGE, XTIME_ERROR_RANGE, "http-date-format", "HTTP-date requires a four-digit non-negative year");
        return TUZ_NPOS;
    }
    char text[29];
    memcpy(text, kWeekdayAbbrev[d.Weekday], 3);
    text[3] = ',';
    text[4] = ' ';
    put2(text + 5, d.Day);
    text[7] = ' ';
    memcpy(text + 8, kMonthAbbrev[d.Month - 1], 3);
    text[11] = ' ';
    put4(text + 12, (int)d.Year);
    text[16] = ' ';
    putClock(text + 17, d);
    memcpy(text + 25, " GMT", 4);
    memcpy(last.Text, text, sizeof text);
    last.Second = second;
    return emit(buffer, capacity, text, sizeof text);
}

str tuzTimeHTTPDate(xtime t)
{
    return allocate([&](char *b, size_t n) { return tuzTimeWriteHTTPDate(b, n, t); });
}

bool tuzTimeTryParseHTTPDate(xstrview text, xtime *out)
{
    return out && viewOk(text) && parseHttpDate(text.Data, text.Size, out);
}

bool tuzTimeParseHTTPDate(xstrview text, xtime *out)
{
    if (!out || !viewOk(text)) {
        tuzRaiseArgument();
        return false;
    }
    if (!parseHttpDate(text.Data, text.Size, out)) {
        tuzTimeRaise(XERR_VALUE, XTIME_ERROR_PARSE, "http-date-parse", "text is not a supported complete HTTP-date");
        return false;
    }
    return true;
}

bool tuzTimeParseAny(xstrview text, xtime *out)
{
    if (!out || !viewOk(text)) {
        tuzRaiseArgument();
        return false;
    }
    const char *p = text.Data;
    size_t n = text.Size;
    // A timestamp with milliseconds and "Z" has 24 bytes, the asctime length, so this test must
    // run before the HTTP-date one.
    if (n >= 20 && p[4] == '-' && p[7] == '-' && (p[10] == 'T' || p[10] == 't'))
        return tuzTimeParseRFC3339(text, out);
    if (n >= 3 && (n == 24 || endsWithGmt(p, n)))
        return tuzTimeParseHTTPDate(text, out);
    // None of these formats carries an offset, so the text is read as UTC; a bare "08:49:37" falls
    // on 1 January 1970 through the parser's defaults.
    if (cstr format = numericShape(p, n))
        return tuzTimeParse(text, xstrview{format, strlen(format)}, out);
    tuzTimeRaise(XERR_VALUE, XTIME_ERROR_PARSE, "parse-any", "time text does not match a supported complete shape");
    return false;
}

}  // extern "C"
