/* The growable text buffer and the text utilities the tools share: the
 * JSON string escape, one-line and cut copies that never split a UTF-8
 * character, ASCII case-folded comparisons, name sanitising and the id
 * counter that never yields 0. */
#include "tarn_internal.h"

#include <tuz/charset.h>
#include <tuz/error.h>

#include <stdio.h>

namespace tarn {

namespace {

// Counts bytes of text kept by tarnTextCutCopy, without the terminator.
constexpr size_t kCutCopyLimit = 4096;

// UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 for them and
// for no other byte.
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Makes room for extra more bytes plus a terminator, so capacity stays above size once anything
// has been reserved. On failure the buffer's fields are left as they were.
bool reserve(tarn_text *text, size_t extra)
{
    size_t need;
    if (__builtin_add_overflow(text->size, extra, &need) || __builtin_add_overflow(need, 1, &need))
        return false;
    if (need <= text->capacity)
        return true;
    size_t cap = text->capacity ? text->capacity : 256;
    // Doubling keeps repeated small appends cheap: size 250 plus 10 more needs 261, so 256 grows
    // to 512. Above SIZE_MAX / 2 doubling would wrap, so the exact need is taken instead.
    while (cap < need)
        cap = cap > SIZE_MAX / 2 ? need : cap * 2;
    char *grown = static_cast<char *>(tuzRealloc(text->data, cap));
    if (!grown)
        return false;
    text->data = grown;
    text->capacity = cap;
    return true;
}

}  // namespace

// Returns how many bytes to keep so that at most limit remain and no character is split. With "aé"
// (61 C3 A9) and limit 2, text[2] is a continuation byte, so n steps back to 1, the start of "é",
// and only "a" is kept.
size_t utf8CutBack(const char *text, size_t size, size_t limit)
{
    if (size <= limit)
        return size;
    size_t n = limit;
    while (n > 0 && isContinuation(text[n]))
        n--;
    return n;
}

bool textReserve(tarn_text *text, size_t extra) { return reserve(text, extra); }

// Appends raw bytes and restores the terminator. The data must not lie inside this buffer, because
// reserve may move it. A size of 0 still allocates and terminates, which eolStore uses to get a
// non-null result from empty input.
bool textAppend(tarn_text *text, const void *data, size_t size)
{
    if (!reserve(text, size))
        return false;
    if (size)
        memcpy(text->data + text->size, data, size);
    text->size += size;
    text->data[text->size] = '\0';
    return true;
}

bool textAppendByte(tarn_text *text, char byte) { return textAppend(text, &byte, 1); }

bool textAppendString(tarn_text *text, const char *string)
{
    return !string || textAppend(text, string, strlen(string));
}

// Formats twice: once without a destination to learn the length, then into the reserved space. The
// first pass consumes a va_list, hence the copy. The n + 1 leaves vsnprintf room for its
// terminator, which size does not count.
bool textAppendFormatV(tarn_text *text, const char *format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0 || !reserve(text, static_cast<size_t>(n)))
        return false;
    vsnprintf(text->data + text->size, static_cast<size_t>(n) + 1, format, args);
    text->size += static_cast<size_t>(n);
    return true;
}

bool textAppendFormat(tarn_text *text, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    bool ok = textAppendFormatV(text, format, args);
    va_end(args);
    return ok;
}

// Hands the allocation to the caller, who frees it, and leaves the buffer empty and reusable. A
// buffer that was never filled yields an empty string, so null means that small copy failed.
char *textTake(tarn_text *text)
{
    char *data = text->data;
    if (!data)
        data = copyBytes("", 0);
    *text = tarn_text{};
    return data;
}

void textUnit(tarn_text *text)
{
    tuzFree(text->data);
    *text = tarn_text{};
}

// Writes a quoted JSON string, with null written as "". A failure part way leaves what was already
// appended, so the caller should discard the buffer.
bool tarnJsonStringWrite(tarn_text *text, const char *string)
{
    if (!textAppendByte(text, '"'))
        return false;
    for (const char *p = string ? string : ""; *p; p++) {
        char c = *p;
        const char *escape = nullptr;
        switch (c) {
        case '\b': escape = "\\b"; break;
        case '\t': escape = "\\t"; break;
        case '\n': escape = "\\n"; break;
        case '\f': escape = "\\f"; break;
        case '\r': escape = "\\r"; break;
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        default: break;
        }
        bool ok;
        if (escape)
            ok = textAppend(text, escape, 2);
        else if (static_cast<unsigned char>(c) < 0x20)
            ok = textAppendFormat(text, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
            ok = textAppendByte(text, c);
        if (!ok)
            return false;
    }
    return textAppendByte(text, '"');
}

bool tarnTextOneLine(tarn_text *text, const char *string, size_t limit)
{
    if (!string)
        return true;
    size_t size = strlen(string);
    size_t keep = utf8CutBack(string, size, limit);
    // Reserving the kept bytes and the "..." up front means the appends below cannot fail, which
    // is why the loop ignores their results.
    if (!reserve(text, keep + 3))
        return false;
    for (size_t i = 0; i < keep; i++) {
        char c = string[i];
        textAppendByte(text, static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    }
    return keep == size || textAppend(text, "...", 3);
}

// Null stands for null or empty input as well as a failed copy. The truncated flag is only ever
// set to true, so the caller must clear it first; counter grows by the kept bytes plus one for the
// terminator.
char *tarnTextCutCopy(const char *string, bool *truncated, size_t *counter)
{
    if (!string || !*string)
        return nullptr;
    size_t size = strlen(string);
    size_t keep = utf8CutBack(string, size, kCutCopyLimit);
    if (keep < size && truncated)
        *truncated = true;
    // Reached when the cut backs up to the start, as with a long run of nothing but continuation
    // bytes.
    if (!keep)
        return nullptr;
    char *copy = copyBytes(string, keep);
    if (copy && counter)
        *counter += keep + 1;
    return copy;
}

bool tarnTextContainsFold(const char *haystack, const char *needle)
{
    if (!needle || !*needle)
        return true;
    if (!haystack)
        return false;
    for (const char *h = haystack; *h; h++) {
        size_t i = 0;
        // Testing h[i] stops the match at the end of the haystack, so a needle longer than the
        // remaining text is never compared past the terminator.
        while (needle[i] && h[i] && foldAscii(h[i]) == foldAscii(needle[i]))
            i++;
        if (!needle[i])
            return true;
    }
    return false;
}

// Null sorts before any string, and two nulls are equal. Bytes are compared unsigned, so non-ASCII
// text sorts after ASCII whatever the signedness of char.
int tarnTextCompareFold(const char *a, const char *b)
{
    if (!a || !b)
        return (a ? 1 : 0) - (b ? 1 : 0);
    for (;; a++, b++) {
        int x = static_cast<unsigned char>(foldAscii(*a)), y = static_cast<unsigned char>(foldAscii(*b));
        if (x != y || !x)
            return x - y;
    }
}

bool tarnViewEqualsFold(xstrview view, const char *string)
{
    if (!view.Data || !string || strlen(string) != view.Size)
        return false;
    for (size_t i = 0; i < view.Size; i++) {
        if (foldAscii(view.Data[i]) != foldAscii(string[i]))
            return false;
    }
    return true;
}

// Appends to the name already in buffer, starting at *length, and truncates to fit size with the
// terminator. Replacement is per byte, so "a é" adds "a___": one underscore for the space and two
// for the letter's two bytes.
void tarnNameSanitize(char *buffer, size_t size, size_t *length, const char *text)
{
    if (!buffer || !size || !length)
        return;
    size_t n = *length < size ? *length : size - 1;
    for (const char *p = text ? text : ""; *p && n + 1 < size; p++) {
        char c = *p;
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
        buffer[n++] = keep ? c : '_';
    }
    buffer[n] = '\0';
    *length = n;
}

bool textAppendProcessOutput(tarn_text *text, const void *data, size_t size)
{
    if (!size)
        return true;
    const char *bytes = static_cast<const char *>(data);
    /* The console's code page is UTF-8 here, so decoding from it would
     * yield the same bytes: invalid input goes straight to escaping. */
    if (!memchr(bytes, '\0', size) && tuzUtf8Valid(xstrview{bytes, size}, nullptr))
        return textAppend(text, bytes, size);
    tuzClearError();
    // Escaping into a separate buffer keeps a half-escaped run out of text if memory runs out
    // midway.
    tarn_text escaped{};
    bool ok = true;
    for (size_t i = 0; ok && i < size; i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\t' || c == '\n' || c == '\r' || (c >= ' ' && c <= '~'))
            ok = textAppendByte(&escaped, static_cast<char>(c));
        else
            ok = textAppendFormat(&escaped, "\\x%02X", c);
    }
    ok = ok && textAppend(text, escaped.data, escaped.size);
    textUnit(&escaped);
    return ok;
}

// Condenses the start of a text by dropping tabs, carriage returns and spaces but keeping
// newlines. It stops after 1024 bytes read or 256 kept, so texts that differ only later give the
// same result.
char *textSignature(const char *text)
{
    constexpr size_t kScanned = 1024, kKept = 256;
    char buffer[kKept + 1];
    size_t n = 0;
    for (size_t i = 0; text && text[i] && i < kScanned && n < kKept; i++) {
        char c = text[i];
        if (c != '\t' && c != '\r' && c != ' ')
            buffer[n++] = c;
    }
    return copyBytes(buffer, n);
}

bool replaceString(char **field, const char *text)
{
    char *copy = nullptr;
    // Copying before freeing leaves the old value in place on failure and lets text point into
    // *field itself. Null text clears the field.
    if (text && !(copy = copyString(text)))
        return false;
    tuzFree(*field);
    *field = copy;
    return true;
}

uint64_t tarnIdNext(std::atomic<uint64_t> *counter)
{
    uint64_t current = counter->load(std::memory_order_relaxed), next;
    do {
        // Wraps past zero: from UINT64_MAX the sum is 0, so 1 is used. A failed exchange reloads
        // current, and next is worked out again from the fresh value.
        next = current + 1 ? current + 1 : 1;
    } while (!counter->compare_exchange_weak(current, next, std::memory_order_seq_cst));
    return next;
}

void tarnReaderRecordFree(tarn_reader_record *record)
{
    if (!record)
        return;
    // Threads are joined before the buffers and mutex go, since a running thread could still be
    // using them. Pointers are nulled so that a second call does nothing; the record itself is not
    // freed.
    for (xthread *&thread : record->pThreads) {
        if (thread) {
            tuzThreadWait(thread);
            tuzThreadRelease(thread);
            thread = nullptr;
        }
    }
    for (tarn_text &buffer : record->tBuffers)
        textUnit(&buffer);
    if (record->pMutex)
        tuzMutexDestroy(record->pMutex);
    record->pMutex = nullptr;
}

}  // namespace tarn
