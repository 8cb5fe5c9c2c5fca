/* The placeholder language of time text: the format engine behind
 * tuzDateTimeWrite/tuzTimeWrite and the strict parser behind
 * tuzDateTimeParse/tuzTimeParse, plus the writer output and name tables the
 * Internet formats share. A parse collects fields, then resolves 12-hour
 * clock, day of year, quarter and weekday in a fixed order and builds the
 * instant with the calendar core, so every range rule of tuzTimeMake holds. */
#include <cstring>

#include "time/time_internal.h"
#include "time/time_text_internal.h"

namespace tuz::timetext {


void TextOut::append(const char *text) { append(text, strlen(text)); }

// Width is a minimum: 7 at width 2 gives "07", 12345 at width 4 stays whole. Twenty digits hold
// the largest uint64_t, and the do loop writes "0" for zero.
void TextOut::number(uint64_t value, int width)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    for (int i = n; i < width; ++i)
        put('0');
    while (n)
        put(digits[--n]);
}

// Ends a run of the engine. The returned count is the full length even when the buffer was too
// small, so a caller can measure with one call and store with the next.
size_t TextOut::finish(cstr operation)
{
    if (overflow) {
        clear();
        tuzTimeRaise(XERR_RANGE, XTIME_ERROR_OVERFLOW, operation, "formatted time text is too large");
        return TUZ_NPOS;
    }
    if (dst && cap)
        dst[count < cap ? count : cap - 1] = '\0';
    return count;
}

bool startBuffer(char *buffer, size_t capacity)
{
    // A null buffer with capacity 0 is the measuring call; null with any other capacity is an
    // argument error.
    if ((!buffer && capacity) || !tuzMemRangeValid(buffer, capacity)) {
        tuzRaiseArgument();
        return false;
    }
    if (capacity)
        buffer[0] = '\0';
    return true;
}

size_t emit(char *buffer, size_t capacity, const char *text, size_t n)
{
    if (buffer && capacity) {
        // One byte is kept for the terminator: 20 bytes into a capacity of 8 store 7 and still
        // return 20.
        size_t kept = n < capacity ? n : capacity - 1;
        memcpy(buffer, text, kept);
        buffer[kept] = '\0';
    }
    return n;
}

// Matches a prefix of text and returns the first table entry that fits, or -1 with *length
// untouched; what follows the name is the caller's concern.
int matchName(const char *const *table, int count, const char *text, size_t size, bool fold, size_t *length)
{
    for (int i = 0; i < count; ++i) {
        size_t n = strlen(table[i]);
        // An entry longer than the remaining text cannot match, and skipping it keeps text[k]
        // inside the size.
        if (n > size)
            continue;
        size_t k = 0;
        for (; k < n; ++k) {
            char a = text[k], b = table[i][k];
            if (fold && a >= 'a' && a <= 'z')
                a = (char)(a - 32);
            if (fold && b >= 'a' && b <= 'z')
                b = (char)(b - 32);
            if (a != b)
                break;
        }
        if (k == n) {
            *length = n;
            return i;
        }
    }
    return -1;
}

}  // namespace tuz::timetext

namespace {

using namespace tuz::timetext;

/* ---- format reading, shared by the engine and the parser ---- */

enum class Fault { None, Nul, Incomplete, Colon, NoPad, Unknown };

struct Placeholder {
    char modifier;  // 0, ':' or '-'
    char directive;
};

// The test of c is needed because strchr finds the terminator of the list when asked for '\0'.
bool knownDirective(char c) { return c && strchr("AaBbdeFfHIjMmPpqRSTwYyz%", c); }
bool numericDirective(char c) { return c && strchr("deHIMSm", c); }

/* Reads the placeholder whose '%' is just before f[i]; moves i past it. */
Fault readPlaceholder(const char *f, size_t n, size_t &i, Placeholder &out)
{
    if (i == n)
        return Fault::Incomplete;
    char c = f[i++];
    char modifier = 0;
    if (c == ':' || c == '-') {
        modifier = c;
        if (i == n)
            return Fault::Incomplete;
        c = f[i++];
    }
    // The order of the checks decides which fault is reported: a null byte wins over a bad
    // modifier, and "%:d" is Colon rather than Unknown. out is stored only on success.
    if (c == '\0')
        return Fault::Nul;
    if (modifier == ':' && c != 'z')
        return Fault::Colon;
    if (modifier == '-' && !numericDirective(c))
        return Fault::NoPad;
    if (!knownDirective(c))
        return Fault::Unknown;
    out = {modifier, c};
    return Fault::None;
}

cstr faultMessage(Fault fault)
{
    switch (fault) {
    case Fault::Nul: return "time format contains an embedded null byte";
    case Fault::Incomplete: return "time format ends with an incomplete placeholder";
    case Fault::Colon: return "the colon modifier is only valid for the UTC offset";
    case Fault::NoPad: return "the no-padding modifier is only valid for numeric fields";
    default: return "time format contains an unknown placeholder";
    }
}

/* ---- the format engine ---- */

uint64_t magnitude(int64_t v) { return v < 0 ? 0 - (uint64_t)v : (uint64_t)v; }

void writeOffset(TextOut &out, int offset, bool colon)
{
    out.put(offset < 0 ? '-' : '+');
    uint64_t a = magnitude(offset);
    // 19800 gives 05 and 30. Leftover seconds would be dropped here, so the 'z' case refuses them
    // before the call.
    out.number(a / 3600, 2);
    if (colon)
        out.put(':');
    out.number(a / 60 % 60, 2);
}

/* Runs the engine over a normalised record; false with the error raised. */
bool runEngine(TextOut &out, const xdatetime &d, xstrview format)
{
    const char *f = format.Data;
    size_t n = format.Size;
    for (size_t i = 0; i < n;) {
        char c = f[i++];
        if (c != '%') {
            if (c == '\0') {
                tuzTimeRaise(XERR_VALUE, XTIME_ERROR_FORMAT, "format", faultMessage(Fault::Nul));
                return false;
            }
            out.put(c);
            continue;
        }
        Placeholder ph;
        // i already stands past the '%', and readPlaceholder moves it past the directive, so the
        // loop goes on with the next item. On a fault, writeGeneral calls clear on what was
        // already put.
        if (Fault fault = readPlaceholder(f, n, i, ph); fault != Fault::None) {
            tuzTimeRaise(XERR_VALUE, XTIME_ERROR_FORMAT, "format", faultMessage(fault));
            return false;
        }
        // number takes this as a minimum, so "%-d" gives "7" for 7 and still "17" for 17.
        int width = ph.modifier == '-' ? 1 : 2;
        switch (ph.directive) {
        case 'A': out.append(kWeekdayNames[d.Weekday]); break;
        case 'a': out.append(kWeekdayAbbrev[d.Weekday]); break;
        case 'B': out.append(kMonthNames[d.Month - 1]); break;
        case 'b': out.append(kMonthAbbrev[d.Month - 1]); break;
        case 'd': out.number(d.Day, width); break;
        case 'e':
            // Pads with a space instead of a zero, and "%-e" leaves even that out.
            if (width == 2 && d.Day < 10)
                out.put(' ');
            out.number(d.Day, 1);
            break;
        case 'F':
            // The sign goes first so that the zeros pad the digits: -44 becomes "-0044".
            if (d.Year < 0)
                out.put('-');
            out.number(magnitude(d.Year), 4);
            out.put('-');
            out.number(d.Month, 2);
            out.put('-');
            out.number(d.Day, 2);
            break;
        case 'f': out.number(d.Millisecond, 3); break;
        case 'H': out.number(d.Hour, width); break;
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        case 'I': out.number(d.Hour % 12 ? d.Hour % 12 : 12, width); break;
        case 'j': out.number(d.YearDay, 3); break;
        case 'M': out.number(d.Minute, width); break;
        case 'm': out.number(d.Month, width); break;
        case 'P': out.append(d.Hour < 12 ? "am" : "pm", 2); break;
        case 'p': out.append(d.Hour < 12 ? "AM" : "PM", 2); break;
        case 'q': out.number((d.Month - 1) / 3 + 1, 1); break;
        case 'R':
        case 'T':
            out.number(d.Hour, 2);
            out.put(':');
            out.number(d.Minute, 2);
            if (ph.directive == 'T') {
                out.put(':');
                out.number(d.Second, 2);
            }
            break;
        case 'S': out.number(d.Second, width); break;
        case 'w': out.number(d.Weekday, 1); break;
        case 'Y':
            if (d.Year < 0)
                out.put('-');
            out.number(magnitude(d.Year), 4);
            break;
        case 'y': out.number(magnitude(d.Year) % 100, 2); break;
        case 'z':
            // Just %z needs whole minutes; a time at an offset with seconds can still be written
            // by a format without it.
            if (d.Offset % 60) {
                tuzTimeRaise(XERR_RANGE, XTIME_ERROR_RANGE, "format", "the time format cannot represent UTC offset seconds");
                return false;
            }
            writeOffset(out, d.Offset, ph.modifier == ':');
            break;
        // readPlaceholder refuses unknown directives, so just '%' gets here; a directive added to
        // knownDirective without a case would print a percent sign.
        default: out.put('%'); break;
        }
    }
    return true;
}

/* Buffer and format checks shared by both writers: an overlap with the
 * format is refused before anything is stored. */
bool startWrite(char *buffer, size_t capacity, xstrview format)
{
    // startBuffer stores a null byte at buffer[0]; inside the format, that would turn into a
    // format fault.
    if (buffer && capacity && tuzMemRangesOverlap(buffer, capacity, format.Data, format.Size)) {
        tuzRaiseArgument();
        return false;
    }
    if (!startBuffer(buffer, capacity))
        return false;
    if (!viewOk(format)) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

/* The numeric formats most callers use ("%FT%TZ", "%Y-%m-%d %H:%M:%S", ...)
 * of a four-digit year, written straight into text[kFastMax]; false when the
 * format holds anything else and the engine must run. */
constexpr size_t kFastMax = 64;

size_t two(char *p, int v)
{
    put2(p, v);
    return 2;
}

bool writeFast(const xdatetime &d, xstrview format, char (&text)[kFastMax], size_t *size)
{
    // Two pairs of digits hold the year, so other years go to the engine, which writes signs and
    // longer numbers.
    if (d.Year < 1 || d.Year > 9999)
        return false;
    const char *f = format.Data;
    size_t n = 0;
    for (size_t i = 0; i < format.Size; ++i) {
        // Ten bytes is the largest single step, that of %F, so one test per item keeps the writes
        // inside text: at n = 54 an item still fits, at 55 the engine takes over.
        if (n + 10 > kFastMax)
            return false;
        char c = f[i];
        if (c != '%') {
            // The engine meets the same null byte or lone '%' again and raises the error, so this
            // path need not raise.
            if (c == '\0')
                return false;
            text[n++] = c;
            continue;
        }
        if (++i == format.Size)
            return false;
        char *p = text + n;
        switch (f[i]) {
        case 'F':
            put2(p, (int)(d.Year / 100));
            put2(p + 2, (int)(d.Year % 100));
            p[4] = '-';
            put2(p + 5, d.Month);
            p[7] = '-';
            put2(p + 8, d.Day);
            n += 10;
            break;
        case 'T':
            putClock(p, d);
            n += 8;
            break;
        case 'Y':
            put2(p, (int)(d.Year / 100));
            put2(p + 2, (int)(d.Year % 100));
            n += 4;
            break;
        case 'm': n += two(p, d.Month); break;
        case 'd': n += two(p, d.Day); break;
        case 'H': n += two(p, d.Hour); break;
        case 'M': n += two(p, d.Minute); break;
        case 'S': n += two(p, d.Second); break;
        case 'f':
            p[0] = (char)('0' + d.Millisecond / 100);
            put2(p + 1, d.Millisecond % 100);
            n += 3;
            break;
        case '%': text[n++] = '%'; break;
        // Modifiers and the other directives end here. The caller's buffer has not received any
        // text yet, so the engine can start again from the record.
        default: return false;
        }
    }
    *size = n;
    return true;
}

size_t writeRecord(char *buffer, size_t capacity, const xdatetime &d, xstrview format)
{
    char text[kFastMax];
    size_t size;
    if (writeFast(d, format, text, &size))
        return emit(buffer, capacity, text, size);
    return writeGeneral(buffer, capacity, d, format);
}

}  // namespace

namespace tuz::timetext {

size_t writeGeneral(char *buffer, size_t capacity, const xdatetime &d, xstrview format)
{
    TextOut out{buffer, capacity};
    if (!runEngine(out, d, format)) {
        out.clear();
        return TUZ_NPOS;
    }
    return out.finish("format");
}

}  // namespace tuz::timetext

namespace {

/* ---- the strict parser ---- */

enum : unsigned {
    kYear = 1u << 0,
    kMonth = 1u << 1,
    kDay = 1u << 2,
    kHour = 1u << 3,
    kMinute = 1u << 4,
    kSecond = 1u << 5,
    kMillisecond = 1u << 6,
    kOffset = 1u << 7,
    kHour12 = 1u << 8,
    kMeridiem = 1u << 9,
    kYearDay = 1u << 10,
    kQuarter = 1u << 11,
    kWeekday = 1u << 12,
};

/* Parsed fields; a field read twice must read the same both times. */
struct Fields {
    // Fields absent from the format keep these values, so "%H:%M" alone gives a time on 1 January
    // 1970 at offset 0.
    int64_t year = 1970;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0, offset = 0;
    int hour12 = 0, pm = 0, yearDay = 0, quarter = 0, weekday = 0;
    unsigned seen = 0;

    template <class T>
    bool set(unsigned bit, T &field, T value)
    {
        // "%d %d" over "05 06" fails here. resolve uses the same rule to hold a day of year
        // against a month and day that were read.
        if ((seen & bit) && field != value)
            return false;
        seen |= bit;
        field = value;
        return true;
    }
};

// p and end bound the unread text. The methods move p only when they succeed; the composite
// readers below may stop midway, which does not matter because the first failure ends the parse.
struct Cursor {
    const char *p;
    const char *end;

    size_t left() const { return (size_t)(end - p); }
    bool literal(char c)
    {
        if (p == end || *p != c)
            return false;
        ++p;
        return true;
    }
    bool digits(int n, int *value)
    {
        if (left() < (size_t)n || !readDigits(p, n, value))
            return false;
        p += n;
        return true;
    }
    /* Two digits, or one or two with the no-padding modifier. */
    bool field(char modifier, int *value)
    {
        // Takes one digit when the next byte is not a digit or the text ends: "7/" reads 7, "17"
        // reads 17, and without the modifier "7/" fails.
        if (modifier == '-' && !(left() >= 2 && isDigit(p[1])))
            return digits(1, value);
        return digits(2, value);
    }
    bool name(const char *const *table, int count, int *index)
    {
        size_t length;
        int i = matchName(table, count, p, left(), true, &length);
        if (i < 0)
            return false;
        p += length;
        *index = i;
        return true;
    }
};

/* %Y: an optional sign and 4 to 19 digits, exactly 4 when a numeric field
 * follows so that "%Y%m%d" splits. */
bool readYear(Cursor &c, bool exactFour, int64_t *year)
{
    bool negative = false;
    if (c.left() && (*c.p == '+' || *c.p == '-'))
        negative = *c.p++ == '-';
    size_t n = 0;
    // Counting up to 20 lets a 20-digit year be seen as too long instead of being split after 19.
    while (n < c.left() && n < 20 && isDigit(c.p[n]))
        ++n;
    // With exactFour, "20240131" gives 2024 and leaves "0131" for the next field.
    if (exactFour ? n < 4 : (n < 4 || n > 19))
        return false;
    if (exactFour)
        n = 4;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v * 10 + (uint64_t)(c.p[i] - '0');
    // Nineteen digits fit in uint64_t but can pass INT64_MAX, such as 9223372036854775808;
    // refusing them keeps the casts and the negation below in range.
    if (v > (uint64_t)INT64_MAX)
        return false;
    c.p += n;
    *year = negative ? -(int64_t)v : (int64_t)v;
    return true;
}

bool readOffset(Cursor &c, bool colon, int *offset)
{
    if (c.literal('Z') || c.literal('z')) {
        *offset = 0;
        return true;
    }
    if (!c.left() || (*c.p != '+' && *c.p != '-'))
        return false;
    int sign = *c.p++ == '-' ? -1 : 1;
    int hours, minutes;
    // The colon is required for %:z and refused for %z, because ":3" of "+05:30" is not two
    // digits. The range test allows up to 23:59 either way.
    if (!c.digits(2, &hours) || (colon && !c.literal(':')) || !c.digits(2, &minutes) || hours > 23 || minutes > 59)
        return false;
    *offset = sign * (hours * 3600 + minutes * 60);
    return true;
}

/* The item after a %Y decides its digit count: a numeric placeholder. */
bool numericNext(const char *f, size_t n, size_t i)
{
    // i stands just after the %Y. A literal there ends the year by itself, so "%Y-%m" can read
    // years of more than four digits.
    if (i >= n || f[i] != '%')
        return false;
    ++i;
    if (i < n && (f[i] == ':' || f[i] == '-'))
        ++i;
    return i < n && f[i] && strchr("HIMSdfjmqwy", f[i]);
}

bool parseItem(Cursor &c, Placeholder ph, bool exactFour, Fields &f)
{
    int v, w, x;
    int64_t year;
    switch (ph.directive) {
    case 'A': return c.name(kWeekdayNames, 7, &v) && f.set(kWeekday, f.weekday, v);
    case 'a': return c.name(kWeekdayAbbrev, 7, &v) && f.set(kWeekday, f.weekday, v);
    case 'B': return c.name(kMonthNames, 12, &v) && f.set(kMonth, f.month, v + 1);
    case 'b': return c.name(kMonthAbbrev, 12, &v) && f.set(kMonth, f.month, v + 1);
    case 'd': return c.field(ph.modifier, &v) && f.set(kDay, f.day, v);
    case 'e':
        if (c.left() >= 2 && c.p[0] == ' ') {
            ++c.p;
            return c.digits(1, &v) && f.set(kDay, f.day, v);
        }
        return c.field(ph.modifier, &v) && f.set(kDay, f.day, v);
    case 'F':
        return readYear(c, false, &year) && c.literal('-') && c.digits(2, &v) && c.literal('-') &&
               c.digits(2, &w) && f.set(kYear, f.year, year) && f.set(kMonth, f.month, v) && f.set(kDay, f.day, w);
    case 'f': return c.digits(3, &v) && f.set(kMillisecond, f.millisecond, v);
    case 'H': return c.field(ph.modifier, &v) && f.set(kHour, f.hour, v);
    case 'I': return c.field(ph.modifier, &v) && f.set(kHour12, f.hour12, v);
    case 'j': return c.digits(3, &v) && f.set(kYearDay, f.yearDay, v);
    case 'M': return c.field(ph.modifier, &v) && f.set(kMinute, f.minute, v);
    case 'm': return c.field(ph.modifier, &v) && f.set(kMonth, f.month, v);
    case 'P':
    case 'p': {
        static const char *const kMeridiemNames[2] = {"AM", "PM"};
        return c.name(kMeridiemNames, 2, &v) && f.set(kMeridiem, f.pm, v);
    }
    case 'q': return c.digits(1, &v) && f.set(kQuarter, f.quarter, v);
    case 'R':
    case 'T':
        if (!c.digits(2, &v) || !c.literal(':') || !c.digits(2, &w))
            return false;
        x = 0;
        if (ph.directive == 'T' && (!c.literal(':') || !c.digits(2, &x) || !f.set(kSecond, f.second, x)))
            return false;
        return f.set(kHour, f.hour, v) && f.set(kMinute, f.minute, w);
    case 'S': return c.field(ph.modifier, &v) && f.set(kSecond, f.second, v);
    case 'w': return c.digits(1, &v) && f.set(kWeekday, f.weekday, v);
    case 'Y': return readYear(c, exactFour, &year) && f.set(kYear, f.year, year);
    // Two digits count from 2000, so "94" is 2094; the sliding window of the RFC 850 form does not
    // apply here.
    case 'y': return c.digits(2, &v) && f.set(kYear, f.year, (int64_t)(2000 + v));
    case 'z': return readOffset(c, ph.modifier == ':', &v) && f.set(kOffset, f.offset, v);
    default: return c.literal('%');
    }
}

/* Turns the collected fields into a normalised record; false on a mismatch. */
bool resolve(Fields &f, xdatetime *out)
{
    if (f.seen & kHour12) {
        if (!(f.seen & kMeridiem) || (f.seen & kHour) || f.hour12 < 1 || f.hour12 > 12)
            return false;
        // 12 AM gives 12 % 12 + 0 = 0, 12 PM gives 12 and 1 PM gives 13.
        f.hour = f.hour12 % 12 + (f.pm ? 12 : 0);
    } else if (f.seen & kMeridiem) {
        return false;
    }
    if (f.seen & kYearDay) {
        // Day 366 passes only in a leap year, and this bound also makes the month loop below end
        // by December.
        if (f.year == 0 || f.yearDay < 1 || f.yearDay > tuzDaysInYear(f.year))
            return false;
        int month = 1, day = f.yearDay;
        // Day 60 of 2024 loses the 31 of January and leaves 29, which fits February, so it is 29
        // February; in 2023 it is 1 March.
        while (day > tuzDaysInMonth(f.year, month))
            day -= tuzDaysInMonth(f.year, month++);
        // Also marks the month as seen, so the quarter check that follows tests the derived month
        // instead of replacing it.
        if (!f.set(kMonth, f.month, month) || !f.set(kDay, f.day, day))
            return false;
    }
    if (f.seen & kQuarter) {
        if (f.quarter < 1 || f.quarter > 4)
            return false;
        // Without a month, the quarter sets its first one: 3 * 3 - 2 = 7, July.
        if (!(f.seen & kMonth))
            f.month = 3 * f.quarter - 2;
        else if ((f.month - 1) / 3 + 1 != f.quarter)
            return false;
    }
    xdatetime v{f.year, f.month, f.day, f.hour, f.minute, f.second, f.millisecond, f.offset, 0, 0, -1};
    xtime t;
    xdatetime split;
    // Splitting the instant again fills in derived fields such as Weekday, and the local record
    // leaves *out alone until the checks have passed.
    if (tuzTimeMakeCore(&v, &t) != 0 || !tuzTimeSplitAt(t, f.offset, &split))
        return false;
    // A weekday checks the date and does not choose it. Without date fields it is held against 1
    // January 1970, a Thursday, so "%a" alone accepts just that day.
    if ((f.seen & kWeekday) && split.Weekday != f.weekday)
        return false;
    *out = split;
    return true;
}

bool formatWellFormed(xstrview format)
{
    for (size_t i = 0; i < format.Size;) {
        char c = format.Data[i++];
        Placeholder ph;
        if (c == '\0' || (c == '%' && readPlaceholder(format.Data, format.Size, i, ph) != Fault::None))
            return false;
    }
    return true;
}

bool parseRecord(xstrview text, xstrview format, xdatetime *out)
{
    // A malformed format fails the same way whatever the text.
    if (!formatWellFormed(format)) {
        tuzTimeRaise(XERR_VALUE, XTIME_ERROR_FORMAT, "parse-format", "time format is malformed");
        return false;
    }
    Cursor c{text.Data, text.Data + text.Size};
    Fields fields;
    const char *f = format.Data;
    size_t n = format.Size;
    bool matched = true;
    for (size_t i = 0; matched && i < n;) {
        char ch = f[i++];
        if (ch != '%') {
            matched = c.literal(ch);
            continue;
        }
        Placeholder ph;
        // The result can be ignored because formatWellFormed has already read each placeholder of
        // this format.
        readPlaceholder(f, n, i, ph);
        matched = parseItem(c, ph, ph.directive == 'Y' && numericNext(f, n, i), fields);
    }
    // Text left over is a mismatch too: "2024-01-31x" fails "%F".
    if (!matched || c.p != c.end || !resolve(fields, out)) {
        tuzTimeRaise(XERR_VALUE, XTIME_ERROR_PARSE, "parse", "time text does not match the complete format");
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

size_t tuzDateTimeWrite(char *buffer, size_t capacity, const xdatetime *value, xstrview format)
{
    if (!startWrite(buffer, capacity, format))
        return TUZ_NPOS;
    if (!value) {
        tuzRaiseArgument();
        return TUZ_NPOS;
    }
    xtime t;
    xdatetime d;
    // The record is turned into an instant and back, so the weekday and day of year written come
    // from the date and not from what the caller stored in them.
    if (!tuzTimeMake(value, &t) || !tuzTimeSplitAt(t, value->Offset, &d))
        return TUZ_NPOS;
    return writeRecord(buffer, capacity, d, format);
}

str tuzDateTimeFormat(const xdatetime *value, xstrview format)
{
    return allocate([&](char *b, size_t n) { return tuzDateTimeWrite(b, n, value, format); });
}

size_t tuzTimeWrite(char *buffer, size_t capacity, xtime t, int offset, xstrview format)
{
    if (!startWrite(buffer, capacity, format))
        return TUZ_NPOS;
    xdatetime d;
    if (!tuzTimeSplitAt(t, offset, &d))
        return TUZ_NPOS;
    return writeRecord(buffer, capacity, d, format);
}

str tuzTimeFormat(xtime t, int offset, xstrview format)
{
    return allocate([&](char *b, size_t n) { return tuzTimeWrite(b, n, t, offset, format); });
}

bool tuzDateTimeParse(xstrview text, xstrview format, xdatetime *out)
{
    if (!out || !viewOk(text) || !viewOk(format)) {
        tuzRaiseArgument();
        return false;
    }
    return parseRecord(text, format, out);
}

bool tuzTimeParse(xstrview text, xstrview format, xtime *out)
{
    if (!out) {
        tuzRaiseArgument();
        return false;
    }
    xdatetime d;
    xtime t;
    // d carries the parsed offset, so tuzTimeMake gives the instant itself: 10:00 at +02:00 and
    // 08:00 at Z yield the same xtime.
    if (!tuzDateTimeParse(text, format, &d) || !tuzTimeMake(&d, &t))
        return false;
    *out = t;
    return true;
}

}  // extern "C"
