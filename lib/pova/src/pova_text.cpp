/* Owned texts, the validity checks that guard every setter, and the one
 * growth rule of the record arrays. The checks lean on the runtime's UTF-8
 * and JSON validators, which agree byte for byte with the records' rules
 * (strict UTF-8: no overlong forms, surrogates or values above U+10FFFF). */
#include "pova_internal.h"

#include <tuz/charset.h>
#include <tuz/error.h>
#include <tuz/json.h>

namespace pova {

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool copyText(const char *text, char **out)
{
    if (!text) {
        *out = nullptr;
        return true;
    }
    size_t n = strlen(text);
    char *copy = static_cast<char *>(tuzMalloc(n + 1));
    if (!copy)
        return false;
    memcpy(copy, text, n + 1);
    *out = copy;
    return true;
}

bool copyTextOr(const char *text, const char *fallback, char **out)
{
    return copyText(text ? text : fallback, out);
}

void replaceText(char **slot, char *text)
{
    tuzFree(*slot);
    *slot = text;
}

bool utf8Valid(const char *text)
{
    return !text || tuzUtf8Valid(xstrview{text, strlen(text)}, nullptr);
}

bool jsonValid(const char *text)
{
    if (!text)
        return false;
    KeepError keep;
    return tuzJsonValid(xstrview{text, strlen(text)});
}

bool jsonObjectValid(const char *text)
{
    if (!jsonValid(text))
        return false;
    while (isJsonSpace(*text))
        text++;
    return *text == '{';
}

bool nonEmpty(const char *text) { return text && *text; }

bool asciiCaseEqual(const char *a, const char *b)
{
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    for (;; a++, b++) {
        if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b)))
            return false;
        if (!*a)
            return true;
    }
}

bool growSlots(void **array, size_t *cap, size_t need, size_t first, size_t slotSize)
{
    if (need <= *cap)
        return true;
    size_t next = *cap ? *cap : first;
    while (next < need)
        next = next > SIZE_MAX / 2 ? need : next * 2;
    if (next > SIZE_MAX / slotSize)
        return false;
    void *grown = tuzRealloc(*array, next * slotSize);
    if (!grown)
        return false;
    memset(static_cast<char *>(grown) + *cap * slotSize, 0, (next - *cap) * slotSize);
    *array = grown;
    *cap = next;
    return true;
}

}  // namespace pova

extern "C" void povaFree(void *p) { tuzFree(p); }
