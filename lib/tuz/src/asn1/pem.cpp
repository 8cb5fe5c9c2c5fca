/* PEM blocks: framing of "-----BEGIN"/"-----END" boundaries in borrowed text,
 * body decoding through the strict Base64 decoder, and the block writer,
 * which writes the Base64 text once and then spreads it into 64-column lines
 * in place, last line first. Every read stops at the text's size: the text
 * need not be NUL-terminated. */
#include <cstring>

#include <tuz/codec.h>
#include <tuz/memory.h>
#include <tuz/pem.h>

#include "core/error_internal.h"

namespace {

constexpr char kBegin[] = "-----BEGIN ";
constexpr char kEnd[] = "-----END ";
constexpr size_t kBeginSize = sizeof kBegin - 1;
constexpr size_t kEndSize = sizeof kEnd - 1;
constexpr size_t kLineWidth = 64;

void raisePem(xerrkind kind, int32_t code, cstr operation, cstr message, uint64_t offset = UINT64_MAX,
              bool wrapCurrent = false)
{
    tuzRaiseAt(kind, TUZ_PEM_DOMAIN, code, operation, message, offset, wrapCurrent);
}

void raiseRead(int32_t code, cstr message, size_t offset)
{
    raisePem(XERR_PROTOCOL, code, "pem-read", message, offset);
}

inline bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

bool validLabel(const char *s, size_t n)
{
    if (n == 0)
        return false;
    bool previousSeparator = true; // refuses a leading space or hyphen
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (c < 0x20 || c > 0x7E)
            return false;
        bool separator = c == ' ' || c == '-';
        if (separator && previousSeparator)
            return false;
        previousSeparator = separator;
    }
    return !previousSeparator;
}

bool validCursor(const xpemcursor *c)
{
    return c && tuzStrViewValid(c->Text) && c->Offset <= c->Text.Size;
}

/* First position p in [from, to) at a line start where the marker begins. */
size_t findBoundary(xstrview text, size_t from, size_t to, const char *marker, size_t markerSize)
{
    const char *t = text.Data;
    while (from < to) {
        auto *hit = static_cast<const char *>(std::memchr(t + from, '-', to - from));
        if (!hit)
            return TUZ_NPOS;
        size_t p = (size_t)(hit - t);
        if ((p == 0 || isLineEnd(t[p - 1])) && text.Size - p >= markerSize && std::memcmp(hit, marker, markerSize) == 0)
            return p;
        from = p + 1;
    }
    return TUZ_NPOS;
}

struct Boundary {
    xstrview label;
    size_t end; /* after the line ending, or the end of the text */
};

/* Parses the boundary line at `at`; false has raised. */
bool parseBoundary(xstrview text, size_t at, size_t markerSize, bool begin, Boundary *out)
{
    const char *t = text.Data;
    size_t n = text.Size, start = at + markerSize, i = start;
    for (;; ++i) {
        if (i >= n || isLineEnd(t[i])) {
            raiseRead(XPEM_ERROR_LABEL, "PEM boundary has an invalid or missing label", at);
            return false;
        }
        if (t[i] == '-' && n - i >= 5 && std::memcmp(t + i, "-----", 5) == 0)
            break;
    }
    if (!validLabel(t + start, i - start)) {
        raiseRead(XPEM_ERROR_LABEL, "PEM boundary has an invalid or missing label", at);
        return false;
    }
    size_t j = i + 5;
    while (j < n && (t[j] == ' ' || t[j] == '\t'))
        ++j;
    if (j == n) {
        if (begin) {
            raiseRead(XPEM_ERROR_BOUNDARY, "PEM begin boundary is missing its line ending", n);
            return false;
        }
    } else if (t[j] == '\r') {
        j += j + 1 < n && t[j + 1] == '\n' ? 2 : 1;
    } else if (t[j] == '\n') {
        ++j;
    } else {
        raiseRead(XPEM_ERROR_BOUNDARY, "PEM boundary contains text after its closing hyphens", j);
        return false;
    }
    *out = Boundary{xstrview{t + start, i - start}, j};
    return true;
}

xpemresult readBlock(xpemcursor *cursor, xpemblock *block)
{
    xstrview text = cursor->Text;
    size_t n = text.Size;
    size_t begin = findBoundary(text, cursor->Offset, n, kBegin, kBeginSize);
    if (begin == TUZ_NPOS)
        return XPEM_DONE;
    Boundary head, tail;
    if (!parseBoundary(text, begin, kBeginSize, true, &head))
        return XPEM_ERROR;
    size_t body = head.end;
    size_t end = findBoundary(text, body, n, kEnd, kEndSize);
    size_t nested = findBoundary(text, body, end == TUZ_NPOS ? n : end, kBegin, kBeginSize);
    if (nested != TUZ_NPOS) {
        raiseRead(XPEM_ERROR_BOUNDARY, "nested PEM begin boundary appears before the matching end", nested);
        return XPEM_ERROR;
    }
    if (end == TUZ_NPOS) {
        raiseRead(XPEM_ERROR_BOUNDARY, "PEM block is missing its end boundary", begin);
        return XPEM_ERROR;
    }
    if (!parseBoundary(text, end, kEndSize, false, &tail))
        return XPEM_ERROR;
    if (head.label.Size != tail.label.Size || std::memcmp(head.label.Data, tail.label.Data, head.label.Size) != 0) {
        raiseRead(XPEM_ERROR_LABEL, "PEM begin and end labels do not match", end);
        return XPEM_ERROR;
    }
    *block = xpemblock{head.label, xstrview{text.Data + body, end - body}, xstrview{text.Data + begin, tail.end - begin}};
    cursor->Offset = tail.end;
    return XPEM_BLOCK;
}

/* A Base64 format error of the decoder becomes the body error, kept as cause. */
void raiseBody()
{
    const xerror *e = tuzGetError();
    if (e && tuzErrorCode(e) == XCODEC_ERROR_BASE64_FORMAT && std::strcmp(tuzErrorDomain(e), "tuz.codec") == 0)
        raisePem(XERR_PROTOCOL, XPEM_ERROR_BODY, "pem-decode", "PEM body is not canonical Base64", UINT64_MAX, true);
}

const xbase64config kBodyConfig = {nullptr, XBASE64_IGNORE_SPACE};

bool validBlock(const xpemblock *block) { return block && tuzStrViewValid(block->Body); }

char *put(char *out, const char *s, size_t n)
{
    std::memcpy(out, s, n);
    return out + n;
}

}  // namespace

extern "C" {

bool tuzPemInit(xpemcursor *cursor, const char *text, size_t size)
{
    if (!cursor || (!text && size)) {
        tuzRaiseArgument();
        return false;
    }
    *cursor = xpemcursor{xstrview{text, size}, 0};
    return true;
}

xpemresult tuzPemRead(xpemcursor *cursor, xpemblock *block)
{
    if (!validCursor(cursor) || !block) {
        tuzRaiseArgument();
        return XPEM_ERROR;
    }
    return readBlock(cursor, block);
}

bool tuzPemFind(const char *text, size_t size, cstr label, xpemblock *block)
{
    if (!label || !block || (!text && size)) {
        tuzRaiseArgument();
        return false;
    }
    size_t labelSize = std::strlen(label);
    if (!validLabel(label, labelSize)) {
        raisePem(XERR_VALUE, XPEM_ERROR_LABEL, "pem-find", "requested PEM label is invalid");
        return false;
    }
    xpemcursor cursor{xstrview{text, size}, 0};
    xpemblock found;
    for (;;) {
        xpemresult r = readBlock(&cursor, &found);
        if (r == XPEM_ERROR)
            return false;
        if (r == XPEM_DONE) {
            raisePem(XERR_NOT_FOUND, XPEM_ERROR_NOT_FOUND, "pem-find", "requested PEM block was not found");
            return false;
        }
        if (found.Label.Size == labelSize && std::memcmp(found.Label.Data, label, labelSize) == 0) {
            *block = found;
            return true;
        }
    }
}

bool tuzPemDecode(const xpemblock *block, void *output, size_t capacity, size_t *size)
{
    if (!validBlock(block) || !size) {
        tuzRaiseArgument();
        return false;
    }
    if (!tuzBase64Decode(block->Body.Data, block->Body.Size, output, capacity, size, &kBodyConfig)) {
        raiseBody();
        return false;
    }
    return true;
}

bytes tuzPemDecodeNew(const xpemblock *block, size_t *size)
{
    if (!validBlock(block) || !size) {
        tuzRaiseArgument();
        return nullptr;
    }
    bytes data = tuzBase64DecodeNew(block->Body.Data, block->Body.Size, size, &kBodyConfig);
    if (!data)
        raiseBody();
    return data;
}

bool tuzPemEncode(cstr label, const void *data, size_t size, char *output, size_t capacity, size_t *written)
{
    if (!label || !written || (!data && size) || (!output && capacity)) {
        tuzRaiseArgument();
        return false;
    }
    size_t n = std::strlen(label);
    if (!validLabel(label, n)) {
        raisePem(XERR_VALUE, XPEM_ERROR_LABEL, "pem-encode", "PEM label is invalid");
        return false;
    }
    // Text length: 2n + 32 + b + ceil(b / 64), b the padded Base64 length.
    size_t groups = size / 3 + (size % 3 != 0), b, total;
    if (__builtin_mul_overflow(groups, 4, &b) || __builtin_mul_overflow(n, 2, &total) ||
        __builtin_add_overflow(total, 32 + b / kLineWidth + (b % kLineWidth != 0), &total) ||
        __builtin_add_overflow(total, b, &total) || total == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return false;
    }
    if (!output) {
        *written = total;
        return true;
    }
    if (capacity <= total) {
        *written = total;
        tuzRaiseRange();
        return false;
    }
    if (tuzMemRangesOverlap(output, total + 1, label, n + 1) || tuzMemRangesOverlap(output, total + 1, data, size) ||
        tuzMemRangesOverlap(output, total + 1, written, sizeof *written)) {
        tuzRaiseArgument();
        return false;
    }
    char *out = put(put(put(output, kBegin, kBeginSize), label, n), "-----\n", 6);
    size_t encoded = 0;
    if (!tuzBase64Encode(data, size, out, b + 1, &encoded, nullptr))
        return false;
    // Spread into lines, last line first: each line moves right by its index.
    size_t lines = b / kLineWidth + (b % kLineWidth != 0);
    for (size_t line = lines; line-- > 0;) {
        size_t from = line * kLineWidth;
        size_t width = b - from < kLineWidth ? b - from : kLineWidth;
        std::memmove(out + from + line, out + from, width);
        out[from + line + width] = '\n';
    }
    out += b + lines;
    out = put(put(put(out, kEnd, kEndSize), label, n), "-----\n", 6);
    *out = 0;
    *written = total;
    return true;
}

str tuzPemEncodeNew(cstr label, const void *data, size_t size)
{
    size_t total = 0;
    if (!tuzPemEncode(label, data, size, nullptr, 0, &total))
        return nullptr;
    auto *text = static_cast<str>(tuzMallocAt(total + 1, TUZ_HERE));
    if (!text)
        return nullptr;
    size_t written = 0;
    if (!tuzPemEncode(label, data, size, text, total + 1, &written)) {
        tuzFreeAt(text, TUZ_HERE);
        return nullptr;
    }
    return text;
}

}  // extern "C"
