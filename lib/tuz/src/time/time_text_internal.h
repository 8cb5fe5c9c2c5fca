/* Pieces the time text formats share: the measuring output of every writer
 * (snprintf-like: the full length counts, what fits is stored, a NUL ends
 * it), the fixed English name tables and digit reading. The placeholder
 * language (time_text.cpp) and the Internet formats (time_internet.cpp)
 * build on it. */
#ifndef TUZ_TIME_TEXT_INTERNAL_H
#define TUZ_TIME_TEXT_INTERNAL_H

#include <tuz/memory.h>
#include <tuz/time.h>

#include <cstddef>
#include <cstdint>

#include "core/error_internal.h"
#include "time/time_internal.h"

namespace tuz::timetext {

inline constexpr const char *kWeekdayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
inline constexpr const char *kWeekdayAbbrev[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr const char *kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                                "July",    "August",   "September", "October", "November", "December"};
inline constexpr const char *kMonthAbbrev[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* The destination of a writer. Bytes past the capacity are only counted. */
struct TextOut {
    char *dst;
    size_t cap;
    size_t count = 0;
    bool overflow = false;

    void put(char c)
    {
        if (overflow)
            return;
        if (count == SIZE_MAX) {
            overflow = true;
            return;
        }
        if (dst && count + 1 < cap)
            dst[count] = c;
        ++count;
    }
    void append(const char *text, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            put(text[i]);
    }
    void append(const char *text);
    /* value in decimal, left-padded with '0' to at least width digits. */
    void number(uint64_t value, int width);
    /* Stores the closing NUL; the length, or TUZ_NPOS after an overflow. */
    size_t finish(cstr operation);
    /* A failure found mid-way leaves an empty string. */
    void clear()
    {
        if (dst && cap)
            dst[0] = '\0';
    }
};

/* Checks a writer's buffer: NULL with a capacity, or a range past the end of
 * the address space, is an argument error; otherwise the first byte gets a
 * NUL so a later failure leaves an empty string. */
bool startBuffer(char *buffer, size_t capacity);

/* Writes the n bytes of a text built on the stack with writer semantics. */
size_t emit(char *buffer, size_t capacity, const char *text, size_t n);

/* Measures with a writer, allocates and writes again. */
template <class Write>
str allocate(Write write)
{
    size_t n = write(nullptr, 0);
    if (n == TUZ_NPOS)
        return nullptr;
    str text = static_cast<str>(tuzMallocAt(n + 1, TUZ_HERE));
    if (text && write(text, n + 1) == TUZ_NPOS) {
        tuzFreeAt(text, TUZ_HERE);
        return nullptr;
    }
    return text;
}

/* A text or format view the functions can read. */
inline bool viewOk(xstrview view) { return tuzStrViewValid(view) && tuzMemRangeValid(view.Data, view.Size); }

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

/* Exactly n ASCII digits at p (the caller checked the length). */
inline bool readDigits(const char *p, int n, int *value)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (!isDigit(p[i]))
            return false;
        v = v * 10 + (p[i] - '0');
    }
    *value = v;
    return true;
}

inline void put2(char *p, int v)
{
    p[0] = (char)('0' + v / 10);
    p[1] = (char)('0' + v % 10);
}

/* "hh:mm:ss" at p; "Www" day names, "Mmm" month names. */
inline void putClock(char *p, const xdatetime &d)
{
    put2(p, d.Hour);
    p[2] = ':';
    put2(p + 3, d.Minute);
    p[5] = ':';
    put2(p + 6, d.Second);
}

/* The format engine over a normalised record, every placeholder the long
 * way (tuzTimeWrite takes a shortcut for common numeric formats). */
size_t writeGeneral(char *buffer, size_t capacity, const xdatetime &d, xstrview format);

/* Index of the first name of the table that starts the text (ASCII case
 * folded when fold), and its length in *length; -1 when none does. */
int matchName(const char *const *table, int count, const char *text, size_t size, bool fold, size_t *length);

}  // namespace tuz::timetext

#endif
