/* The text scanner behind every notation reader: one forward pass over the
 * caller's text with the open containers on a fixed stack (no recursion per
 * level, so a text of a million "[" costs no stack), strings validated as
 * UTF-8 run by run and decoded into a scratch buffer only when they hold an
 * escape, integers classified while their digits are read, and line and
 * column kept from the start of the current line. */
#include <tuz/buffer.h>
#include <tuz/charset.h>
#include <tuz/number.h>
#include <tuz/string.h>

#include <cmath>
#include <cstring>

#include "core/ascii.h"
#include "core/error_internal.h"
#include "json/text_run.h"
#include "json/text_scan.h"
#include "text/charset_internal.h"

namespace {

constexpr uint32_t kDepthMax = 256;
constexpr uint32_t kFlagsMask = XJSON_READ_COMMENTS | XJSON_READ_TRAILING_COMMA;

inline bool isDigit(uint8_t c) { return uint8_t(c - '0') < 10; }

// Bytes that may follow a literal and still continue a word.
inline bool continuesWord(uint8_t c)
{
    return isDigit(c) || uint8_t((c | 0x20) - 'a') < 26 || c == '_' || c == '-' || c == '.';
}

using tuz::core::hexValue;

// The code unit of four hexadecimal digits, or -1.
int32_t hex4(const uint8_t *p)
{
    int32_t v = 0;
    for (int i = 0; i < 4; i++) {
        const int d = hexValue(p[i]);
        if (d < 0)
            return -1;
        v = v << 4 | d;
    }
    return v;
}

// One open container: its kind, the items read so far, and for lossless
// scans its opening offset and key (its END repeats them).
struct Frame {
    size_t Count;
    size_t Begin;
    xvaluekey Key;
    xtexteventtype Kind;
};

class Scanner {
public:
    Scanner(xstrview text, const xtextscanconfig &config, xtexteventproc eventProc, ptr eventUser,
            xtexterrorproc errorProc, ptr errorUser, bool materialise)
        : s_(reinterpret_cast<const uint8_t *>(text.Data)), n_(text.Size), c_(config), eventProc_(eventProc),
          eventUser_(eventUser), errorProc_(errorProc), errorUser_(errorUser), materialise_(materialise)
    {
    }
    ~Scanner()
    {
        tuzBufferUnit(&names_);
        tuzBufferUnit(&strings_);
    }
    Scanner(const Scanner &) = delete;
    Scanner &operator=(const Scanner &) = delete;

    int run()
    {
        if (skipSpace() && values())
            return 0;
        return stopped_ ? 1 : -1;
    }

private:
    xjsonlocation at(size_t offset) const { return {offset, line_, offset - lineStart_ + 1}; }

    bool fail(xerrkind kind, xtextcode code, cstr message, size_t offset)
    {
        const xjsonlocation where = at(offset);
        errorProc_(kind, code, message, &where, errorUser_);
        return false;
    }
    bool syntax(cstr message, size_t offset) { return fail(XERR_PROTOCOL, XTEXT_CODE_SYNTAX, message, offset); }

    void lineBreak()
    {
        line_++;
        lineStart_ = pos_;
    }

    // Steps over white space and, when enabled, comments; false only for an
    // unterminated block comment.
    bool skipSpace()
    {
        for (;;) {
            while (pos_ < n_) {
                const uint8_t c = s_[pos_];
                if (c == ' ' || c == '\t') {
                    pos_++;
                } else if (c == '\n') {
                    pos_++;
                    lineBreak();
                } else if (c == '\r') {
                    pos_ += pos_ + 1 < n_ && s_[pos_ + 1] == '\n' ? 2 : 1;
                    lineBreak();
                } else {
                    break;
                }
            }
            if (!(c_.Flags & XJSON_READ_COMMENTS) || n_ - pos_ < 2 || s_[pos_] != '/')
                return true;
            if (s_[pos_ + 1] == '/') {
                pos_ += 2;
                while (pos_ < n_ && s_[pos_] != '\n' && s_[pos_] != '\r')
                    pos_++;
            } else if (s_[pos_ + 1] == '*') {
                pos_ += 2;
                for (;;) {
                    if (pos_ >= n_)
                        return syntax("unterminated JSON comment", n_);
                    const uint8_t c = s_[pos_];
                    if (c == '*' && pos_ + 1 < n_ && s_[pos_ + 1] == '/') {
                        pos_ += 2;
                        break;
                    }
                    if (c == '\n' || c == '\r') {
                        pos_ += c == '\r' && pos_ + 1 < n_ && s_[pos_ + 1] == '\n' ? 2 : 1;
                        lineBreak();
                    } else {
                        pos_++;
                    }
                }
            } else {
                return true;
            }
        }
    }

    bool deliver(xtextevent &ev)
    {
        if (c_.Lossless && !ev.Raw.Size)
            ev.Raw = {reinterpret_cast<const char *>(s_) + ev.Location.Offset, pos_ - ev.Location.Offset};
        if (!eventProc_)
            return true;
        // The slot read costs two thread-local lookups an event: skipped
        // for a procedure that raises whatever it fails with.
        const xerror *before = c_.VisitorRaises ? nullptr : tuzErrorSlotGet();
        const int32_t answer = eventProc_(&ev, eventUser_);
        if (answer == XJSON_VISIT_NEXT)
            return true;
        if (answer == XJSON_VISIT_STOP) {
            stopped_ = true;
            return false;
        }
        if (!c_.VisitorRaises && tuzErrorSlotGet() == before)
            fail(XERR_STATE, XTEXT_CODE_STATE, "text value visitor reported failure", ev.Location.Offset);
        return false;
    }

    // The event in the making (its key set by nextItem, or none for the
    // root), refilled in place for every token: no copies of the record.
    xtextevent &event(xtexteventtype kind, size_t offset)
    {
        ev_.Kind = kind;
        ev_.Location = at(offset);
        ev_.Depth = depth_;
        ev_.Raw = {nullptr, 0};
        ev_.Value.Unsigned = 0;
        return ev_;
    }

    // Before every value: the value limits, then the end of the text.
    bool valueStart()
    {
        if (values_ >= c_.MaxValues || (c_.ValueBudget && *c_.ValueBudget == 0))
            return fail(XERR_RANGE, XTEXT_CODE_LIMIT, "JSON value count exceeds configured limit", pos_);
        if (pos_ >= n_)
            return syntax("expected JSON value", pos_);
        values_++;
        if (c_.ValueBudget)
            --*c_.ValueBudget;
        return true;
    }

    // The whole text: the root and every container below it, one loop.
    bool values()
    {
        ev_.Key.Type = XVALUE_KEY_NONE;
        for (;;) {
            if (!valueStart())
                return false;
            const uint8_t c = s_[pos_];
            const size_t start = pos_;
            xtexteventtype open = c == '[' ? XTEXT_ARRAY_BEGIN : c == '{' ? XTEXT_OBJECT_BEGIN : XTEXT_NULL;
            if (open == XTEXT_NULL && c_.Mode == 1 && nameStart(c) && !literalAhead()) {
                // A tag: a set or an integer map leaves pos_ at its bracket.
                if (!tag(&open))
                    return false;
            } else if (open == XTEXT_NULL && !scalar()) {
                return false;
            }
            if (open != XTEXT_NULL) {
                if (depth_ >= c_.MaxDepth)
                    return fail(XERR_RANGE, XTEXT_CODE_LIMIT,
                                c == '[' || c == '{' ? "JSON nesting exceeds configured depth"
                                                     : "MURE nesting exceeds configured depth",
                                start);
                Frame &f = frames_[depth_];
                f.Kind = open;
                f.Count = 0;
                f.Begin = start;
                if (c_.Lossless)
                    f.Key = ev_.Key;
                xtextevent &ev = event(f.Kind, start);
                pos_++;
                depth_++;
                if (!deliver(ev) || !skipSpace())
                    return false;
                if (pos_ < n_ && s_[pos_] == closerOf(f.Kind)) {
                    if (!close())
                        return false;
                } else {
                    if (!nextItem(f))
                        return false;
                    continue;
                }
            }
            // A value is complete: close containers until one expects more.
            for (;;) {
                if (!depth_) {
                    if (!skipSpace())
                        return false;
                    return pos_ == n_ || syntax("unexpected bytes after root value", pos_);
                }
                Frame &f = frames_[depth_ - 1];
                f.Count++;
                if (!skipSpace())
                    return false;
                const uint8_t closer = closerOf(f.Kind);
                const bool array = closer == ']';
                if (pos_ < n_ && s_[pos_] == ',') {
                    pos_++;
                    if (!skipSpace())
                        return false;
                    if (pos_ < n_ && s_[pos_] == closer) {
                        if (!(c_.Flags & XJSON_READ_TRAILING_COMMA))
                            return syntax("trailing comma is disabled", pos_);
                        if (!close())
                            return false;
                        continue;
                    }
                    if (!nextItem(f))
                        return false;
                    break;
                }
                if (pos_ < n_ && s_[pos_] == closer) {
                    if (!close())
                        return false;
                    continue;
                }
                return syntax(array ? "expected comma or end of sequence" : "expected comma or end of mapping", pos_);
            }
        }
    }

    // Prepares the next item of f: its limit, and for an object its name.
    bool nextItem(Frame &f)
    {
        const bool array = closerOf(f.Kind) == ']';
        if (f.Count >= c_.MaxContainerItems)
            return fail(XERR_RANGE, XTEXT_CODE_LIMIT,
                        array ? "sequence exceeds configured item limit" : "mapping exceeds configured item limit", pos_);
        if (f.Kind == XTEXT_SET_BEGIN) {
            ev_.Key.Type = XVALUE_KEY_NONE;
            return true;
        }
        if (array) {
            ev_.Key.Type = XVALUE_KEY_INDEX;
            ev_.Key.As.Index = f.Count;
            return true;
        }
        if (f.Kind == XTEXT_INT_MAP_BEGIN)
            return intKey();
        if (pos_ >= n_ || s_[pos_] != '"')
            return syntax("expected JSON string", pos_);
        const size_t quote = pos_;
        xstrview name;
        if (!string(names_, &name))
            return false;
        if (c_.Lossless)
            name = {reinterpret_cast<const char *>(s_) + quote, pos_ - quote};
        if (!colon())
            return false;
        ev_.Key.Type = XVALUE_KEY_STRING;
        ev_.Key.As.String = name;
        return true;
    }

    bool close()
    {
        const Frame &f = frames_[--depth_];
        xtextevent &ev = event(xtexteventtype(f.Kind + 1), pos_);
        if (c_.Lossless) {
            ev.Key = f.Key;
            ev.Raw = {reinterpret_cast<const char *>(s_) + f.Begin, pos_ + 1 - f.Begin};
        } else {
            ev.Key.Type = XVALUE_KEY_NONE;
        }
        pos_++;
        return deliver(ev);
    }

    // After a mapping key: white space, the colon, white space.
    bool colon()
    {
        if (!skipSpace())
            return false;
        if (pos_ >= n_ || s_[pos_] != ':')
            return syntax("expected colon after mapping key", pos_);
        pos_++;
        return skipSpace();
    }

    static uint8_t closerOf(xtexteventtype kind)
    {
        return kind == XTEXT_ARRAY_BEGIN || kind == XTEXT_SET_BEGIN ? ']' : '}';
    }

    static bool nameStart(uint8_t c) { return uint8_t((c | 0x20) - 'a') < 26 || c == '_'; }

    // Whether null, true or false stands at pos_: literals win over tag names.
    bool literalAhead() const
    {
        auto at = [&](const char *word, size_t size) {
            return n_ - pos_ >= size && memcmp(s_ + pos_, word, size) == 0 &&
                   (n_ - pos_ == size || !continuesWord(s_[pos_ + size]));
        };
        return at("null", 4) || at("true", 4) || at("false", 5);
    }

    // At a tag name: "set[" and "intmap{" hand back their container kind
    // with pos_ at the bracket; name("payload") is delivered as a TAG.
    bool tag(xtexteventtype *open)
    {
        const size_t start = pos_;
        while (pos_ < n_ && continuesWord(s_[pos_]))
            pos_++;
        const xstrview name{reinterpret_cast<const char *>(s_) + start, pos_ - start};
        const uint8_t next = pos_ < n_ ? s_[pos_] : 0;
        if (next == '[' && tuzStrEqual(name, TUZ_STR_LITERAL("set"))) {
            *open = XTEXT_SET_BEGIN;
            return true;
        }
        if (next == '{' && tuzStrEqual(name, TUZ_STR_LITERAL("intmap"))) {
            *open = XTEXT_INT_MAP_BEGIN;
            return true;
        }
        if (pos_ >= n_ || next != '(')
            return syntax("expected MURE tag payload", pos_);
        pos_++;
        if (!skipSpace())
            return false;
        if (pos_ >= n_ || s_[pos_] != '"')
            return syntax("expected end of MURE tag payload", pos_);
        xstrview payload;
        if (!string(strings_, &payload) || !skipSpace())
            return false;
        if (pos_ >= n_ || s_[pos_] != ')')
            return syntax("expected end of MURE tag payload", pos_);
        pos_++;
        xtextevent &ev = event(XTEXT_TAG, start);
        ev.Value.Tag.Name = name;
        ev.Value.Tag.Payload = payload;
        return deliver(ev);
    }

    // An integer-map key: a JSON number that is an int64, then the colon.
    bool intKey()
    {
        const size_t start = pos_;
        if (pos_ >= n_)
            return syntax("invalid JSON number", pos_);
        xtextevent key;
        key.Value.Unsigned = 0;
        if (!number(key))
            return false;
        if (key.Kind != XTEXT_INT)
            return fail(XERR_VALUE, XTEXT_CODE_NUMBER, "integer map key must fit int64", start);
        if (!colon())
            return false;
        ev_.Key.Type = XVALUE_KEY_INT;
        ev_.Key.As.Integer = key.Value.Integer;
        return true;
    }

    bool literal(const char *word, size_t size)
    {
        if (n_ - pos_ < size || memcmp(s_ + pos_, word, size) != 0 ||
            (n_ - pos_ > size && continuesWord(s_[pos_ + size])))
            return false;
        pos_ += size;
        return true;
    }

    bool scalar()
    {
        const size_t start = pos_;
        xtextevent &ev = event(XTEXT_NULL, start);
        switch (s_[pos_]) {
        case '"':
            ev.Kind = XTEXT_STRING;
            if (!string(strings_, &ev.Value.String))
                return false;
            break;
        case 'n':
            if (!literal("null", 4))
                return syntax("unexpected byte where a value was required", start);
            break;
        case 't':
        case 'f':
            ev.Kind = XTEXT_BOOL;
            ev.Value.Boolean = s_[pos_] == 't';
            if (!(ev.Value.Boolean ? literal("true", 4) : literal("false", 5)))
                return syntax("unexpected byte where a value was required", start);
            break;
        default:
            if (s_[pos_] != '-' && !isDigit(s_[pos_]))
                return syntax("unexpected byte where a value was required", start);
            if (!number(ev))
                return false;
        }
        return deliver(ev);
    }

    bool number(xtextevent &ev)
    {
        const size_t start = pos_;
        size_t p = pos_;
        const bool negative = s_[p] == '-';
        if (negative)
            p++;
        if (p >= n_ || !isDigit(s_[p]))
            return syntax("invalid JSON number", p);
        uint64_t magnitude = 0;
        bool overflow = false, integral = true;
        if (s_[p] == '0') {
            if (++p < n_ && isDigit(s_[p]))
                return syntax("invalid JSON number", p);
        } else {
            // Nineteen digits cannot overflow; the rest are checked.
            const size_t safe = p + 19 < n_ ? p + 19 : n_;
            while (p < safe && isDigit(s_[p]))
                magnitude = magnitude * 10 + (s_[p++] - '0');
            while (p < n_ && isDigit(s_[p])) {
                const unsigned d = s_[p++] - '0';
                if (magnitude > (UINT64_MAX - d) / 10)
                    overflow = true;
                else
                    magnitude = magnitude * 10 + d;
            }
        }
        if (p < n_ && s_[p] == '.') {
            integral = false;
            if (++p >= n_ || !isDigit(s_[p]))
                return syntax("invalid JSON number", p);
            while (p < n_ && isDigit(s_[p]))
                p++;
        }
        if (p < n_ && (s_[p] | 0x20) == 'e') {
            integral = false;
            if (++p < n_ && (s_[p] == '+' || s_[p] == '-'))
                p++;
            if (p >= n_ || !isDigit(s_[p]))
                return syntax("invalid JSON number", p);
            while (p < n_ && isDigit(s_[p]))
                p++;
        }
        pos_ = p;
        ev.Raw = {reinterpret_cast<const char *>(s_) + start, p - start};
        if (c_.Lossless) {
            ev.Kind = XTEXT_NUMBER;
            return true;
        }
        constexpr uint64_t kInt64Limit = uint64_t(1) << 63;
        if (integral && !overflow && (!negative || magnitude <= kInt64Limit)) {
            if (!negative && magnitude >= kInt64Limit) {
                ev.Kind = XTEXT_UINT;
                ev.Value.Unsigned = magnitude;
            } else {
                ev.Kind = XTEXT_INT;
                ev.Value.Integer = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
            }
            return true;
        }
        if (integral && !c_.BigIntegerAsFloat)
            return fail(XERR_RANGE, XTEXT_CODE_NUMBER, "integer does not fit int64 or uint64", start);
        double d;
        if (!tuzNumParse(ev.Raw, 0, &d) || !std::isfinite(d)) {
            if (tuzErrorKind(tuzErrorSlotGet()) == XERR_MEMORY)
                return false;
            tuzClearError();
            return fail(XERR_RANGE, XTEXT_CODE_NUMBER, "number does not fit double", start);
        }
        ev.Kind = XTEXT_FLOAT;
        ev.Value.Float = d;
        return true;
    }

    // Adds decoded bytes to the string's size, and to the buffer when the
    // string is being decoded; limitAt is the offset a limit failure names.
    bool decoded(xbuffer &buffer, bool copy, const void *data, size_t size, size_t limitAt)
    {
        if (size > c_.MaxStringBytes - stringSize_)
            return fail(XERR_RANGE, XTEXT_CODE_LIMIT, "JSON string exceeds configured limit", limitAt);
        stringSize_ += size;
        return !copy || append(buffer, data, size);
    }

    // Appends to a scratch buffer; the room check is inline, growth doubles.
    static bool append(xbuffer &buffer, const void *data, size_t size)
    {
        if (!size)
            return true;
        if (size > buffer.Capacity - buffer.Size) {
            size_t want = buffer.Capacity > 32 ? buffer.Capacity : 32;
            while (want - buffer.Size < size)
                want = want > SIZE_MAX / 2 ? SIZE_MAX : want * 2;
            if (!tuzBufferReserve(&buffer, want))
                return false;
        }
        memcpy(buffer.Data + buffer.Size, data, size);
        buffer.Size += size;
        return true;
    }

    // At an opening quote: reads the string and leaves pos_ after its
    // closing quote. The view points into the text unless an escape made a
    // decoded copy in buffer.
    bool string(xbuffer &buffer, xstrview *out)
    {
        const size_t first = ++pos_;
        bool escaped = false;
        stringSize_ = 0;
        for (;;) {
            const size_t run = pos_;
            bool high;
            pos_ = tuz::json::plainRun(s_, pos_, n_, &high);
            if (high) {
                const size_t bad = tuz::utf8FirstError(s_ + run, pos_ - run);
                if (bad != TUZ_NPOS)
                    return fail(XERR_VALUE, XTEXT_CODE_SYNTAX, "string contains invalid UTF-8", run + bad);
            }
            if (pos_ > run &&
                !decoded(buffer, escaped, s_ + run, pos_ - run, run + (c_.MaxStringBytes - stringSize_)))
                return false;
            if (pos_ >= n_)
                return syntax("unterminated JSON string", pos_);
            const uint8_t c = s_[pos_];
            if (c == '"')
                break;
            if (c != '\\')
                return syntax("unescaped control byte in JSON string", pos_);
            if (!escaped && materialise_) {
                escaped = true;
                buffer.Size = 0;
                if (!append(buffer, s_ + first, pos_ - first))
                    return false;
            }
            if (!escape(buffer, escaped))
                return false;
        }
        const size_t end = pos_++;
        if (escaped)
            *out = {reinterpret_cast<const char *>(buffer.Data), buffer.Size};
        else
            *out = {reinterpret_cast<const char *>(s_) + first, end - first};
        return true;
    }

    // At a backslash: decodes one escape (a surrogate pair counts as one).
    bool escape(xbuffer &buffer, bool copy)
    {
        const size_t backslash = pos_++;
        if (pos_ >= n_)
            return syntax("incomplete JSON escape", pos_);
        char one;
        switch (s_[pos_]) {
        case '"':
        case '\\':
        case '/':
            one = char(s_[pos_]);
            break;
        case 'b':
            one = '\b';
            break;
        case 'f':
            one = '\f';
            break;
        case 'n':
            one = '\n';
            break;
        case 'r':
            one = '\r';
            break;
        case 't':
            one = '\t';
            break;
        case 'u':
            return unicodeEscape(buffer, copy, backslash);
        default:
            return syntax("invalid JSON escape", pos_);
        }
        pos_++;
        return decoded(buffer, copy, &one, 1, backslash);
    }

    bool unicodeEscape(xbuffer &buffer, bool copy, size_t backslash)
    {
        const size_t digits = ++pos_;
        if (n_ - pos_ < 4)
            return syntax("incomplete JSON Unicode escape", pos_);
        const int32_t unit = hex4(s_ + pos_);
        if (unit < 0)
            return syntax("invalid JSON Unicode escape", pos_);
        pos_ += 4;
        uint32_t scalar = uint32_t(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int32_t low =
                n_ - pos_ >= 6 && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' ? hex4(s_ + pos_ + 2) : -1;
            if (low < 0)
                return syntax("JSON high surrogate requires a low surrogate", pos_);
            if (low < 0xDC00 || low > 0xDFFF)
                return syntax("invalid JSON low surrogate", pos_ + 2);
            pos_ += 6;
            scalar = 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return syntax("JSON low surrogate has no high surrogate", digits);
        }
        char utf8[4];
        const size_t size = tuzUtf8Encode(scalar, utf8);
        return decoded(buffer, copy, utf8, size, backslash);
    }

    const uint8_t *s_;
    size_t n_;
    size_t pos_ = 0;
    size_t line_ = 1;
    size_t lineStart_ = 0;
    size_t values_ = 0;
    size_t depth_ = 0;
    size_t stringSize_ = 0;
    xtextscanconfig c_;
    xtexteventproc eventProc_;
    ptr eventUser_;
    xtexterrorproc errorProc_;
    ptr errorUser_;
    bool materialise_;
    bool stopped_ = false;
    xbuffer names_{};
    xbuffer strings_{};
    xtextevent ev_;
    Frame frames_[kDepthMax];
};

bool configValid(const xtextscanconfig *c)
{
    return c && c->Mode <= 1 && !(c->Mode == 1 && c->Lossless) && c->Flags <= kFlagsMask && c->MaxDepth >= 1 &&
           c->MaxDepth <= kDepthMax &&
           c->MaxInputBytes && c->MaxStringBytes && c->MaxValues && c->MaxContainerItems;
}

}  // namespace

extern "C" int tuzTextScan(xstrview text, const xtextscanconfig *config, xtexteventproc eventProc, ptr eventUser,
                           xtexterrorproc errorProc, ptr errorUser, bool materialise)
{
    if (!configValid(config) || !errorProc || !tuzStrViewValid(text)) {
        tuzRaiseArgument();
        return -1;
    }
    if (text.Size > config->MaxInputBytes) {
        errorProc(XERR_RANGE, XTEXT_CODE_LIMIT, "input exceeds configured limit", nullptr, errorUser);
        return -1;
    }
    Scanner scanner(text, *config, eventProc, eventUser, errorProc, errorUser, materialise && !config->Lossless);
    return scanner.run();
}
