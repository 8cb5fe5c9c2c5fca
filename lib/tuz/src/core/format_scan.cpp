/* The %n scan of the safe formatter. It walks each conversion far enough to
 * find its conversion character and judges nothing else. Besides the portable
 * spellings it knows the C library's own: the `I` flag, the `q` and `Z`
 * length modifiers and the `wN`/`wfN` widths, so none of them hides a %n. */
#include "core/format_internal.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char *skipDigits(const char *p)
{
    while (isDigit(*p))
        p++;
    return p;
}

/* "*" optionally followed by digits and "$", or plain digits. */
const char *skipCount(const char *p)
{
    if (*p == '*') {
        const char *q = skipDigits(p + 1);
        return (q != p + 1 && *q == '$') ? q + 1 : p + 1;
    }
    return skipDigits(p);
}

}  // namespace

bool tuz::core::formatHasPercentN(cstr format)
{
    for (const char *p = format; *p; p++) {
        if (*p != '%')
            continue;
        p++;
        if (*p == '%')
            continue;
        const char *q = skipDigits(p);
        if (q != p && *q == '$')
            p = q + 1;
        while (*p == ' ' || *p == '#' || *p == '\'' || *p == '+' || *p == '-' || *p == '0' || *p == 'I')
            p++;
        p = skipCount(p);
        if (*p == '.')
            p = skipCount(p + 1);
        if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l'))
            p += 2;
        else if (*p == 'I')
            p += (p[1] == '3' && p[2] == '2') || (p[1] == '6' && p[2] == '4') ? 3 : 1;
        else if (*p == 'w')
            p = skipDigits(p[1] == 'f' ? p + 2 : p + 1);
        else if (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'j' || *p == 't' || *p == 'z' || *p == 'q' ||
                 *p == 'Z')
            p++;
        if (*p == 'n')
            return true;
        if (!*p)
            break;
    }
    return false;
}
