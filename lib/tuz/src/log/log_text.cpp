/* The text line of a record: prefix items joined by single spaces, " - ",
 * the escaped message and the fields as name=value pairs. Control bytes and
 * backslashes are escaped so one record stays one line; names made only of
 * path-like bytes go bare, anything else is quoted. */
#include "log/log_internal.h"

namespace tuz::log {

namespace {

// Formats a record by pushing pieces through an Output to the caller's writer; each helper returns
// false once a write fails, which stops the whole chain. textBody chooses the parts by flag,
// sending names to nameToken and values to fieldValue, and both share the escaping code.
// tuzLogTextWrite checks its arguments before textBody runs, and tuzLogText reuses it to fill a
// string.
constexpr uint32_t kTextFlagMask = 0xFF;
// Indexed by the style's raw value once tuzLogTextConfigInit has checked it against
// XLOG_TEXT_MESSAGE, so a new style needs an entry here.
constexpr uint32_t kPresets[] = {0x7F, 0x66, 0x60};

/* Byte classes: 1 escaped anywhere, 2 escaped only inside quotes; bit 4 marks
 * the bytes of a bare name token. */
struct ByteTable {
    uint8_t Class[256];
    // Bytes not named here stay 0. A space or a byte from 0x80 up is thus written as it is, but
    // forces quotes around a name.
    constexpr ByteTable() : Class()
    {
        for (int b = 0; b < 0x20; ++b)
            Class[b] = 1;
        Class[0x7F] = 1;
        // A name like src\main.cpp goes out bare with its single backslash; inside quotes or an
        // escaped message it is doubled.
        Class[uint8_t('\\')] = 1 | 4;
        Class[uint8_t('"')] = 2;
        for (int b = 'a'; b <= 'z'; ++b)
            Class[b] = 4;
        for (int b = 'A'; b <= 'Z'; ++b)
            Class[b] = 4;
        for (int b = '0'; b <= '9'; ++b)
            Class[b] = 4;
        // Colon, equals sign and space are left out, as they separate parts of the line; a name
        // holding one gets quoted.
        for (const char *c = "-./_"; *c; ++c)
            Class[uint8_t(*c)] = 4;
    }
};
constexpr ByteTable kBytes;

bool escaped(Output &out, xstrview text, bool quoted)
{
    // Quoted text tests bits 1 and 2, plain text only bit 1, so a message keeps its double quotes
    // unescaped.
    const uint8_t special = quoted ? 3 : 1;
    const auto *p = reinterpret_cast<const uint8_t *>(text.Data);
    size_t run = 0;
    for (size_t i = 0; i < text.Size; ++i) {
        const uint8_t b = p[i];
        if (!(kBytes.Class[b] & special))
            continue;
        // Plain bytes go out in runs: for a, newline, b, c this puts a, the escape follows, and
        // the final put writes bc.
        if (!out.put(p + run, i - run))
            return false;
        run = i + 1;
        char esc[4] = {'\\', 0, 0, 0};
        size_t n = 2;
        switch (b) {
        case '\b': esc[1] = 'b'; break;
        case '\t': esc[1] = 't'; break;
        case '\n': esc[1] = 'n'; break;
        case '\f': esc[1] = 'f'; break;
        case '\r': esc[1] = 'r'; break;
        case '\\':
        case '"': esc[1] = (char)b; break;
        default:
            esc[1] = 'x';
            esc[2] = "0123456789ABCDEF"[b >> 4];
            esc[3] = "0123456789ABCDEF"[b & 15];
            n = 4;
            break;
        }
        if (!out.put(esc, n))
            return false;
    }
    return out.put(p + run, text.Size - run);
}

bool quotedText(Output &out, xstrview text)
{
    return out.putByte('"') && escaped(out, text, true) && out.putByte('"');
}

bool nameToken(Output &out, xstrview name)
{
    // An empty name starts as not bare and prints as a pair of quotes, so the token does not
    // vanish.
    bool bare = name.Size > 0;
    for (size_t i = 0; bare && i < name.Size; ++i)
        bare = kBytes.Class[(uint8_t)name.Data[i]] & 4;
    return bare ? out.put(name) : quotedText(out, name);
}

bool decimalU(Output &out, uint64_t v)
{
    char digits[24];
    return out.put(digits, formatUnsigned(v, digits));
}

bool decimalS(Output &out, int64_t v)
{
    char digits[24];
    return out.put(digits, formatSigned(v, digits));
}

bool errorValue(Output &out, const xerror *e)
{
    if (!e)
        return out.literal("null");
    return out.literal("{kind=") && decimalS(out, tuzErrorKind(e)) && out.literal(",domain=") &&
           quotedText(out, tuzErrorDomainView(e)) && out.literal(",code=") && decimalS(out, tuzErrorCode(e)) &&
           out.literal(",message=") && quotedText(out, tuzErrorMessageView(e)) && out.putByte('}');
}

// Strings are quoted even when plain, so the text 12 or null differs from a number or a null
// field. The default case reads the value as an error pointer, which relies on the record having
// been validated.
bool fieldValue(Output &out, const xlogfield &f, int offset)
{
    switch (tuzEnumRaw(f.Type)) {
    case XLOG_FIELD_NULL:
        return out.literal("null");
    case XLOG_FIELD_BOOL:
        return f.Value.Boolean ? out.literal("true") : out.literal("false");
    case XLOG_FIELD_INT:
        return decimalS(out, f.Value.Integer);
    case XLOG_FIELD_UINT:
        return decimalU(out, f.Value.Unsigned);
    case XLOG_FIELD_FLOAT: {
        char text[64];
        return out.put(text, formatFloat(f.Value.Float, text));
    }
    case XLOG_FIELD_STRING:
        return quotedText(out, f.Value.String);
    case XLOG_FIELD_TIME:
        return writeTime(out, f.Value.Time, offset);
    default:
        return errorValue(out, f.Value.Error);
    }
}

bool textBody(Output &out, const xlogrecord &r, uint32_t flags, int offset)
{
    bool pending = false;
    // Puts a space before each item but the first. Empty values are tested before it is called, so
    // a left-out item adds no space.
    auto item = [&]() {
        const bool ok = !pending || out.putByte(' ');
        pending = true;
        return ok;
    };
    if ((flags & XLOG_TEXT_TIME) && !(item() && writeTime(out, r.Time, offset)))
        return false;
    if ((flags & XLOG_TEXT_LEVEL) && !(item() && out.put(tuzLogLevelName(r.Level), strlen(tuzLogLevelName(r.Level)))))
        return false;
    if ((flags & XLOG_TEXT_LOGGER) && r.Logger.Size && !(item() && nameToken(out, r.Logger)))
        return false;
    // Gives for example main.cpp:42 run. A zero line drops the colon part, and without a file the
    // line and function are left out too.
    if ((flags & XLOG_TEXT_SOURCE) && r.File.Size) {
        if (!(item() && nameToken(out, r.File)))
            return false;
        if (r.Line && !(out.putByte(':') && decimalU(out, r.Line)))
            return false;
        if (r.Function.Size && !(out.putByte(' ') && nameToken(out, r.Function)))
            return false;
    }
    if ((flags & XLOG_TEXT_THREAD) && r.ThreadId && !(item() && out.literal("thread=") && decimalU(out, r.ThreadId)))
        return false;
    // With no prefix item the line starts with the message itself.
    if (pending && !out.literal(" - "))
        return false;
    // A raw message keeps its newlines, so such a record can span several lines.
    if (!((flags & XLOG_TEXT_RAW_MESSAGE) ? out.put(r.Message) : escaped(out, r.Message, false)))
        return false;
    if (flags & XLOG_TEXT_FIELDS) {
        for (size_t i = 0; i < r.FieldCount; ++i) {
            const xlogfield &f = r.Fields[i];
            if (!(out.putByte(' ') && nameToken(out, f.Name) && out.putByte('=') && fieldValue(out, f, offset)))
                return false;
        }
    }
    return !(flags & XLOG_TEXT_NEWLINE) || out.putByte('\n');
}

struct TextJob {
    const xlogrecord *Record;
    const xlogtextconfig *Config;
};

}  // namespace

}  // namespace tuz::log

using namespace tuz::log;

extern "C" {

bool tuzLogTextConfigInit(xlogtextconfig *config, xlogtextstyle style)
{
    // A negative style becomes a large unsigned value, so one comparison rejects both ends.
    const uint32_t raw = (uint32_t)tuzEnumRaw(style);
    if (!config || raw > XLOG_TEXT_MESSAGE) {
        tuzRaiseArgument();
        return false;
    }
    config->Flags = kPresets[raw];
    config->UtcOffset = 0;
    return true;
}

bool tuzLogTextConfigValidate(const xlogtextconfig *config)
{
    // Offsets reach 86399 seconds, or 23:59:59, either way; a full day is refused.
    if (!config || (config->Flags & ~kTextFlagMask) || config->UtcOffset < -86399 || config->UtcOffset > 86399) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}

bool tuzLogTextWrite(const xlogrecord *record, const xlogtextconfig *config, xlogwriteproc write, ptr user,
                     size_t *written)
{
    // Cleared before the checks so that a refused call also reports 0.
    if (written)
        *written = 0;
    if (!tuzLogRecordValidate(record) || !tuzLogTextConfigValidate(config))
        return false;
    if (!write) {
        tuzRaiseArgument();
        return false;
    }
    Output out(write, user);
    return formatFrame(out, written, XLOG_ERROR_TEXT_OUTPUT, "format-text", "log text writer failed",
                       [&] { return textBody(out, *record, config->Flags, config->UtcOffset); });
}

// The lambda captures nothing and reads its inputs from job, which lives in this stack frame. A
// null or invalid record or config is refused inside tuzLogTextWrite.
str tuzLogText(const xlogrecord *record, const xlogtextconfig *config, size_t *size)
{
    const TextJob job{record, config};
    return ownedText(
        size,
        [](const void *context, xlogwriteproc write, ptr user) {
            const auto *j = static_cast<const TextJob *>(context);
            return tuzLogTextWrite(j->Record, j->Config, write, user, nullptr);
        },
        &job);
}

}  // extern "C"
