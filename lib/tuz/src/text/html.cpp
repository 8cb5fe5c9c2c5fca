/* HTML escaping. One measuring pass validates the mode and the UTF-8 and
 * sums the replacement lengths; the writer then fills the caller's buffer,
 * from the end backwards when it starts at the text, so escaping in place
 * never overwrites bytes it has yet to read. */
#include <tuz/html.h>

#include "core/error_internal.h"

#include <tuz/charset.h>
#include <tuz/error.h>
#include <tuz/memory.h>

#include <cstring>

namespace {

// Replacement of byte c, or nullptr when it is copied unchanged.
inline const char *entity(uint8_t c, xhtmlescapemode mode, size_t *len)
{
    switch (c) {
    case '&': *len = 5; return "&amp;";
    case '<': *len = 4; return "&lt;";
    case '>': *len = 4; return "&gt;";
    case '"':
        if (mode != XHTML_ESCAPE_ATTRIBUTE)
            return nullptr;
        *len = 6;
        return "&quot;";
    case '\'':
        if (mode != XHTML_ESCAPE_ATTRIBUTE)
            return nullptr;
        *len = 5;
        return "&#39;";
    default: return nullptr;
    }
}

void raiseHtml(int32_t code, cstr message)
{
    tuzRaiseErrorCause(XERR_VALUE, "tuz.html", code, "html-escape", message, nullptr);
}

// Shared validation and measuring; the text view has been checked.
bool measure(xstrview text, xhtmlescapemode mode, size_t *n)
{
    if (mode != XHTML_ESCAPE_TEXT && mode != XHTML_ESCAPE_ATTRIBUTE) {
        raiseHtml(XHTML_ERROR_MODE, "invalid HTML escape mode");
        return false;
    }
    if (!tuzUtf8Valid(text, nullptr)) {
        raiseHtml(XHTML_ERROR_UTF8, "HTML text is not valid UTF-8");
        return false;
    }
    const auto *p = reinterpret_cast<const uint8_t *>(text.Data);
    size_t total = 0;
    for (size_t i = 0; i < text.Size; ++i) {
        size_t len = 1;
        entity(p[i], mode, &len);
        if (total > SIZE_MAX - len) {
            tuzRaiseSizeOverflow();
            return false;
        }
        total += len;
    }
    if (total == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return false;
    }
    *n = total;
    return true;
}

void writeBackward(xstrview text, xhtmlescapemode mode, char *out, size_t n)
{
    const auto *p = reinterpret_cast<const uint8_t *>(text.Data);
    out[n] = 0;
    size_t o = n;
    for (size_t i = text.Size; i-- > 0;) {
        size_t len = 1;
        const char *rep = entity(p[i], mode, &len);
        o -= len;
        if (rep)
            std::memcpy(out + o, rep, len);
        else
            out[o] = (char)p[i];
    }
}

} // namespace

extern "C" {

bool tuzHtmlEscapeSize(xstrview text, xhtmlescapemode mode, size_t *outSize)
{
    if (!tuzStrViewValid(text) || !outSize ||
        tuzMemRangesOverlap(outSize, sizeof *outSize, text.Data, text.Size)) {
        tuzRaiseArgument();
        return false;
    }
    size_t n;
    if (!measure(text, mode, &n))
        return false;
    *outSize = n;
    return true;
}

bool tuzHtmlEscapeWrite(xstrview text, xhtmlescapemode mode, char *output, size_t capacity, size_t *outSize)
{
    if (!tuzStrViewValid(text) || !tuzMemRangeValid(output, capacity) || !outSize) {
        tuzRaiseArgument();
        return false;
    }
    size_t n;
    if (!measure(text, mode, &n))
        return false;
    if (tuzMemRangesOverlap(outSize, sizeof *outSize, text.Data, text.Size)) {
        tuzRaiseArgument();
        return false;
    }
    if (!output) {
        *outSize = n;
        return true;
    }
    if (tuzMemRangesOverlap(outSize, sizeof *outSize, output, capacity)) {
        tuzRaiseArgument();
        return false;
    }
    if (capacity <= n) {
        *outSize = n;
        tuzRaiseRange();
        return false;
    }
    if (output != text.Data && tuzMemRangesOverlap(output, n + 1, text.Data, text.Size)) {
        tuzRaiseArgument();
        return false;
    }
    writeBackward(text, mode, output, n);
    *outSize = n;
    return true;
}

str tuzHtmlEscape(xstrview text, xhtmlescapemode mode, size_t *outSize)
{
    if (!tuzStrViewValid(text) ||
        (outSize && tuzMemRangesOverlap(outSize, sizeof *outSize, text.Data, text.Size))) {
        tuzRaiseArgument();
        return nullptr;
    }
    size_t n;
    if (!measure(text, mode, &n))
        return nullptr;
    auto *out = static_cast<char *>(tuzMallocAt(n + 1, TUZ_HERE));
    if (!out)
        return nullptr;
    writeBackward(text, mode, out, n);
    if (outSize)
        *outSize = n;
    return out;
}

} // extern "C"
