/* Escaping literal text for use in a pattern: a backslash before each of the
 * fourteen meta bytes, everything else copied. The writer fills the buffer
 * from the end backwards, so escaping in place (output at the text) never
 * overwrites a byte it has still to read. */
#include <tuz/regex.h>

#include "regex/regex_internal.h"

#include <tuz/memory.h>

using namespace tuz::regex;

namespace {

bool isMeta(uint8_t c)
{
    switch (c) {
    case '$': case '(': case ')': case '*': case '+': case '.': case '?':
    case '[': case ']': case '\\': case '^': case '{': case '}': case '|':
        return true;
    default:
        return false;
    }
}

/* The escaped length; false with RANGE "size overflow" when it and its NUL
 * do not fit a size_t. */
bool measure(xstrview text, size_t *size)
{
    size_t metas = 0;
    for (size_t i = 0; i < text.Size; i++)
        metas += isMeta(uint8_t(text.Data[i]));
    if (metas >= SIZE_MAX - text.Size) {
        raiseContract(XERR_RANGE, "size overflow");
        return false;
    }
    *size = text.Size + metas;
    return true;
}

void writeBackward(xstrview text, char *out, size_t size)
{
    out[size] = 0;
    size_t o = size;
    for (size_t i = text.Size; i-- > 0;) {
        char c = text.Data[i];
        out[--o] = c;
        if (isMeta(uint8_t(c)))
            out[--o] = '\\';
    }
}

bool overlaps(const void *a, size_t as, const void *b, size_t bs)
{
    return a && b && tuzMemRangesOverlap(a, as, b, bs);
}

}  // namespace

extern "C" {

bool tuzRegexEscapeSize(xstrview Text, size_t *pOutputSize)
{
    if (!tuzStrViewValid(Text) || !pOutputSize ||
        overlaps(pOutputSize, sizeof *pOutputSize, Text.Data, Text.Size)) {
        raiseArgument();
        return false;
    }
    return measure(Text, pOutputSize);
}

bool tuzRegexEscapeWrite(xstrview Text, char *sOutput, size_t iCapacity, size_t *pOutputSize)
{
    if (!tuzStrViewValid(Text) || !tuzMemRangeValid(sOutput, iCapacity) || !pOutputSize ||
        overlaps(pOutputSize, sizeof *pOutputSize, Text.Data, Text.Size) ||
        overlaps(pOutputSize, sizeof *pOutputSize, sOutput, iCapacity)) {
        raiseArgument();
        return false;
    }
    size_t size;
    if (!measure(Text, &size))
        return false;
    if (!sOutput && iCapacity == 0) {
        *pOutputSize = size;
        return true;
    }
    if (size >= iCapacity) {
        *pOutputSize = size;
        raiseContract(XERR_RANGE, "value out of range");
        return false;
    }
    if (sOutput != Text.Data && overlaps(sOutput, size + 1, Text.Data, Text.Size)) {
        raiseArgument();
        return false;
    }
    writeBackward(Text, sOutput, size);
    *pOutputSize = size;
    return true;
}

str tuzRegexEscape(xstrview Text, size_t *pOutputSize)
{
    if (!tuzStrViewValid(Text) ||
        (pOutputSize && overlaps(pOutputSize, sizeof *pOutputSize, Text.Data, Text.Size))) {
        raiseArgument();
        return nullptr;
    }
    size_t size;
    if (!measure(Text, &size))
        return nullptr;
    auto *out = static_cast<char *>(tuzMalloc(size + 1));
    if (!out)
        return nullptr;
    writeBackward(Text, out, size);
    if (pOutputSize)
        *pOutputSize = size;
    return out;
}

}  // extern "C"
