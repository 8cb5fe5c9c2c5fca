/* The text writer core every notation writer of the runtime runs: position
 * rules (one root, a key before every mapping value), compact or pretty
 * layout, scalar formatting, string quoting and the output gate that keeps
 * everything past MaxOutputBytes from the output. It writes to a growing
 * memory buffer or hands each piece to a procedure; any failure leaves it
 * failed for good. Errors go to the owner's procedure as writer codes. */
#ifndef TUZ_JSON_TEXT_WRITE_H
#define TUZ_JSON_TEXT_WRITE_H

#include <tuz/json.h>

#include <climits>
#include <cstring>

#include "json/text_run.h"

namespace tuz::text {

/* Writer codes the owner maps to its module's codes. */
enum WriteCode : int32_t {
    kCodeLimit = 0,
    kCodeState = 1,
    kCodeUnsupported = 2,
    kCodeOutput = 3
};

/* Container kinds; kinds 2 and 3 are mappings (a key before every value). */
enum ContainerKind : uint8_t {
    kArray = 1,
    kObject = 2,
    kIntMap = 3,
    kSet = 4
};

typedef void (*WriteErrorProc)(xerrkind kind, int32_t code, cstr message, ptr user);

/* The layout bits the core looks at: XJSON_WRITE_PRETTY and the escapes. */
constexpr uint32_t kLayoutFlags =
    XJSON_WRITE_PRETTY | XJSON_WRITE_ESCAPE_SLASH | XJSON_WRITE_ESCAPE_HTML | XJSON_WRITE_ESCAPE_NON_ASCII;
constexpr uint32_t kEscapeFlags = XJSON_WRITE_ESCAPE_SLASH | XJSON_WRITE_ESCAPE_HTML | XJSON_WRITE_ESCAPE_NON_ASCII;

struct WriterSetup {
    uint32_t Flags;
    uint32_t MaxDepth;
    uint32_t Indent;
    size_t MaxOutputBytes;
    xjsonwriteproc Proc; /* NULL: memory mode */
    ptr User;
    WriteErrorProc Error;
    ptr ErrorUser;
};

class Writer {
public:
    explicit Writer(const WriterSetup &setup);
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    /* Every operation runs between enter and leave; enter refuses a busy,
     * failed or finished writer (STATE). */
    bool enter();
    void leave() { busy_ = false; }

    /* Tokens at the current position; a failure marks the writer failed. */
    bool open(uint8_t kind);
    bool close();
    bool name(xstrview name);
    bool intKey(int64_t key);
    bool null();
    bool boolean(bool value);
    bool integer(int64_t value);
    bool unsignedInteger(uint64_t value);
    bool number(double value); /* finite only */
    bool string(xstrview text);
    /* Pieces of a value the owner composes (a tag): the position rules
     * once, then raw bytes and quoted text (valid UTF-8 only). */
    bool valueStart() { return beforeValue(); }
    bool raw(const void *data, size_t size) { return emit(data, size); }
    bool quote(xstrview text) { return quoted(text, false); }

    /* Raises through the owner's procedure and marks the writer failed. */
    bool fail(xerrkind kind, int32_t code, cstr message);
    void markFailed() { failed_ = true; }

    bool finish();
    str take(size_t *size);

    bool busy() const { return busy_; }
    bool memoryMode() const { return !proc_; }
    size_t depth() const { return depth_; }
    uint32_t flags() const { return flags_; }

private:
    struct Entry {
        int64_t Count;
        uint8_t Kind;
        uint8_t KeyExpected;
    };

    bool emit(const void *data, size_t size)
    {
        // Memory mode with room inside the budget is nearly every piece.
        if (size && !proc_ && size <= capacity_ - size_ && size <= maxOutput_ - written_) {
            memcpy(data_ + size_, data, size);
            size_ += size;
            written_ += size;
            return true;
        }
        return emitSlow(data, size);
    }
    bool emitSlow(const void *data, size_t size);
    bool lineBreak(size_t level);
    bool beforeValue();
    bool scalar(const char *text, size_t size);
    bool quoted(xstrview text, bool value);

    uint32_t flags_;
    uint32_t maxDepth_;
    uint32_t indent_;
    size_t maxOutput_;
    xjsonwriteproc proc_;
    ptr user_;
    WriteErrorProc error_;
    ptr errorUser_;
    uint8_t *data_ = nullptr; /* memory mode */
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t written_ = 0;
    Entry *stack_;
    size_t depth_ = 0;
    size_t stackCapacity_;
    bool rootWritten_ = false;
    bool finished_ = false;
    bool failed_ = false;
    bool busy_ = false;
    bool taken_ = false;
    Entry inline_[16];
};

/* ---- quoting ------------------------------------------------------------ */

/* Which escape flag makes a byte need an escape (kAlways: every time). */
constexpr uint8_t kAlways = 1, kSlash = 2, kHtml = 4, kHigh = 8;

struct EscapeClasses {
    uint8_t Of[256];
    constexpr EscapeClasses() : Of()
    {
        for (int c = 0; c < 256; c++)
            Of[c] = c < 0x20 || c == '"' || c == '\\' ? kAlways
                    : c == '/'                        ? kSlash
                    : c == '&' || c == '<' || c == '>' ? kHtml
                    : c >= 0x80                       ? kHigh
                                                      : 0;
    }
};
inline constexpr EscapeClasses kEscapeClasses{};

inline uint8_t escapeMask(uint32_t flags)
{
    return kAlways | (flags & XJSON_WRITE_ESCAPE_SLASH ? kSlash : 0) | (flags & XJSON_WRITE_ESCAPE_HTML ? kHtml : 0) |
           (flags & XJSON_WRITE_ESCAPE_NON_ASCII ? kHigh : 0);
}

inline size_t unicodeEscape(char *out, uint32_t unit)
{
    static const char kHex[] = "0123456789ABCDEF";
    out[0] = '\\';
    out[1] = 'u';
    for (int i = 0; i < 4; i++)
        out[2 + i] = kHex[(unit >> (12 - 4 * i)) & 15];
    return 6;
}

/* Writes the escape of the character at s[i] (valid UTF-8) into out
 * (12 bytes) and returns its size; *step receives the bytes it covers. */
inline size_t escapeAt(const uint8_t *s, size_t i, char *out, size_t *step)
{
    const uint8_t c = s[i];
    *step = 1;
    if (c < 0x80) {
        const char *two = nullptr;
        switch (c) {
        case '\b': two = "\\b"; break;
        case '\t': two = "\\t"; break;
        case '\n': two = "\\n"; break;
        case '\f': two = "\\f"; break;
        case '\r': two = "\\r"; break;
        case '"': two = "\\\""; break;
        case '\\': two = "\\\\"; break;
        case '/': two = "\\/"; break;
        default: return unicodeEscape(out, c);
        }
        out[0] = two[0];
        out[1] = two[1];
        return 2;
    }
    uint32_t scalar;
    if (c < 0xE0) {
        scalar = (c & 0x1Fu) << 6 | (s[i + 1] & 0x3Fu);
        *step = 2;
    } else if (c < 0xF0) {
        scalar = (c & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
        *step = 3;
    } else {
        scalar = (c & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3Fu);
        *step = 4;
    }
    if (scalar <= 0xFFFF)
        return unicodeEscape(out, scalar);
    scalar -= 0x10000;
    unicodeEscape(out, 0xD800 + (scalar >> 10));
    return 6 + unicodeEscape(out + 6, 0xDC00 + (scalar & 0x3FF));
}

/* Quotes text already known to be valid UTF-8 through put(data, size) ->
 * bool, unescaped runs in one piece each. *written counts the bytes handed
 * over; the result is XJSON_QUOTE_OK, _OUTPUT or _OVERFLOW. */
template <class Put>
xjsonquoteresult quoteValid(xstrview text, uint32_t flags, Put &&put, size_t *written)
{
    const auto *s = reinterpret_cast<const uint8_t *>(text.Data);
    const size_t n = text.Size;
    const uint8_t mask = escapeMask(flags);
    size_t count = 0;
    auto piece = [&](const void *data, size_t size) {
        if (size > SIZE_MAX - count)
            return XJSON_QUOTE_OVERFLOW;
        if (!put(data, size))
            return XJSON_QUOTE_OUTPUT;
        count += size;
        return XJSON_QUOTE_OK;
    };
    xjsonquoteresult r = piece("\"", 1);
    size_t i = 0;
    while (r == XJSON_QUOTE_OK && i < n) {
        size_t j = i;
        if (mask == kAlways) {
            bool high;
            j = tuz::json::plainRun(s, i, n, &high);
        } else {
            while (j < n && !(kEscapeClasses.Of[s[j]] & mask))
                j++;
        }
        if (j > i && (r = piece(s + i, j - i)) != XJSON_QUOTE_OK)
            break;
        if (j == n)
            break;
        char escaped[12];
        size_t step;
        const size_t size = escapeAt(s, j, escaped, &step);
        r = piece(escaped, size);
        i = j + step;
    }
    if (r == XJSON_QUOTE_OK)
        r = piece("\"", 1);
    *written = count;
    return r;
}

}  // namespace tuz::text

#endif
