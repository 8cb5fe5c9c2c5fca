/* The JSON object of a record: fixed member order, fields as an object or as
 * typed name/type/value objects, errors as nested objects with their causes.
 * Strings go through the JSON module's quoting, which refuses invalid UTF-8;
 * values that cannot be written at all (non-finite floats the policy
 * refuses, error chains past the depth limit) are refused before any byte. */
#include <cmath>

#include "log/log_internal.h"

namespace tuz::log {

namespace {

// Validates a record and its configuration, then streams the record as one JSON object through a
// caller's write procedure, or collects it in a string. tuzLogJsonWrite checks its arguments, lets
// fieldsWritable look for values the policy forbids, and only then has JsonOut emit the members in
// the order record() lists them. Each JsonOut method returns false as soon as a write or a quoting
// step fails, and the && chains carry that result up to formatFrame. tuzLogJson runs the same path
// with ownedText supplying the writer.
constexpr uint32_t kJsonFlagMask = 0xFF;
// The escape flags a configuration may carry. JsonOut::string hands EscapeFlags to the quoting
// code unchanged, so tuzLogJsonConfigValidate rejects other bits beforehand.
constexpr uint32_t kEscapeMask = XJSON_WRITE_ESCAPE_SLASH | XJSON_WRITE_ESCAPE_HTML | XJSON_WRITE_ESCAPE_NON_ASCII;
// Indexed by the raw field type in fields(), so the entries must keep the order of the XLOG_FIELD
// values. A new type needs an entry here and a case in value(), whose default branch treats
// whatever is left as an error.
constexpr xstrview kTypeNames[] = {{"null", 4}, {"bool", 4}, {"int", 3},  {"uint", 4},
                                   {"float", 5}, {"string", 6}, {"time", 4}, {"error", 5}};

void raiseConfig() { raiseLog(XERR_ARGUMENT, XLOG_ERROR_JSON_CONFIG, "format-json", "invalid log JSON configuration"); }

// Holds references to the output and the configuration, not copies, so both must outlive the
// object. A false result can come after part of the text has been put; callers stop at once and do
// not try to close the open braces.
class JsonOut {
public:
    JsonOut(Output &out, const xlogjsonconfig &config) : out_(out), config_(config) {}

    bool string(xstrview text)
    {
        size_t bad = 0;
        // The lambda captures nothing so that it converts to a plain function pointer; the output
        // reaches it through the self argument instead.
        auto piece = [](const void *data, size_t size, ptr self) {
            return static_cast<Output *>(self)->put(data, size);
        };
        switch (tuzJsonQuoteStream(text, config_.EscapeFlags, piece, &out_, nullptr, &bad)) {
        case XJSON_QUOTE_OK:
            return true;
        case XJSON_QUOTE_INVALID: {
            // The location is relative to the string being quoted, not to the JSON written so far.
            // A bad byte at offset 4 gives {4, 1, 5}, the last number counting from one.
            const xjsonlocation at{bad, 1, bad + 1};
            tuzJsonSetError(XERR_VALUE, XJSON_ERROR_UNSUPPORTED, "format-log", "log string is not valid UTF-8", &at);
            return false;
        }
        case XJSON_QUOTE_OVERFLOW:
            tuzRaiseSizeOverflow();
            return false;
        default:
            return false;  // the writer failed; the frame reports it
        }
    }
    // N counts the terminating NUL of the literal, so N - 1 bytes are put: "time" has N = 5 and
    // yields 4 bytes between the quotes. The colon is included, so the value must follow directly.
    template <size_t N>
    bool key(const char (&name)[N])
    {
        // Member keys are plain ASCII: no escape flag changes them.
        return out_.putByte('"') && out_.put(name, N - 1) && out_.literal("\":");
    }
    // Writes the comma that separates this member from the one before it. The flag belongs to one
    // object: record() uses a second flag inside "source", otherwise its first member would start
    // with a comma.
    bool member(bool &first)
    {
        const bool ok = first || out_.putByte(',');
        first = false;
        return ok;
    }
    bool signedNumber(int64_t v)
    {
        // The longest value, -9223372036854775808, takes 20 characters, so 24 bytes are enough.
        // The same holds for the 20 digits of the largest uint64_t.
        char digits[24];
        return out_.put(digits, formatSigned(v, digits));
    }
    bool unsignedNumber(uint64_t v)
    {
        char digits[24];
        return out_.put(digits, formatUnsigned(v, digits));
    }

    // Calls itself once for each cause, so the nesting of the output and the stack use follow the
    // length of the chain. fieldsWritable has already limited that length to MaxErrorDepth. Kind,
    // domain, code and message are written even when zero or empty, while a zero system code, an
    // empty operation, empty data and a missing cause are left out.
    bool error(const xerror *e)
    {
        if (!e)
            return out_.literal("null");
        if (!(out_.literal("{\"kind\":") && signedNumber(tuzErrorKind(e)) && out_.literal(",\"domain\":") &&
              string(tuzErrorDomainView(e)) && out_.literal(",\"code\":") && signedNumber(tuzErrorCode(e))))
            return false;
        if (const int32_t system = tuzErrorSystemCode(e))
            if (!(out_.literal(",\"system_code\":") && signedNumber(system)))
                return false;
        const xstrview operation = tuzErrorOperationView(e);
        if (operation.Size && !(out_.literal(",\"operation\":") && string(operation)))
            return false;
        if (!(out_.literal(",\"message\":") && string(tuzErrorMessageView(e))))
            return false;
        const xstrview data = tuzErrorDataView(e);
        if (data.Size && !(out_.literal(",\"data\":") && string(data)))
            return false;
        if (const xerror *cause = tuzErrorCause(e))
            if (!(out_.literal(",\"cause\":") && error(cause)))
                return false;
        return out_.putByte('}');
    }

    // Writes only the value, without name or type, so both field styles can share it. A time goes
    // out as a plain integer, and XLOG_FIELD_ERROR has no case of its own but lands in the default
    // branch.
    bool value(const xlogfield &f)
    {
        switch (tuzEnumRaw(f.Type)) {
        case XLOG_FIELD_NULL:
            return out_.literal("null");
        case XLOG_FIELD_BOOL:
            return f.Value.Boolean ? out_.literal("true") : out_.literal("false");
        case XLOG_FIELD_INT:
            return signedNumber(f.Value.Integer);
        case XLOG_FIELD_UINT:
            return unsignedNumber(f.Value.Unsigned);
        case XLOG_FIELD_FLOAT:
            return number(f.Value.Float);
        case XLOG_FIELD_STRING:
            return string(f.Value.String);
        case XLOG_FIELD_TIME:
            return signedNumber(f.Value.Time);
        default:
            return error(f.Value.Error);
        }
    }

    // JSON has no tokens for NaN or the infinities, so a non-finite value becomes null or a quoted
    // string as NonFinite selects.
    bool number(double v)
    {
        if (std::isfinite(v)) {
            char text[64];
            return out_.put(text, formatFloat(v, text));
        }
        // REJECT never gets here: the record was checked before output.
        if (tuzEnumRaw(config_.NonFinite) == XLOG_JSON_NONFINITE_NULL)
            return out_.literal("null");
        // NaN must be tested before the sign: v < 0 is false for NaN, so the last line would
        // report it as "Infinity".
        if (std::isnan(v))
            return out_.literal("\"NaN\"");
        return v < 0 ? out_.literal("\"-Infinity\"") : out_.literal("\"Infinity\"");
    }

    // A field n with the integer 5 becomes {"n":5} in object style and
    // [{"name":"n","type":"int","value":5}] in array style. Nothing here merges equal names, and a
    // record without fields still gives {} or [].
    bool fields(const xlogrecord &r)
    {
        const bool array = tuzEnumRaw(config_.FieldStyle) == XLOG_JSON_FIELDS_ARRAY;
        if (!out_.putByte(array ? '[' : '{'))
            return false;
        for (size_t i = 0; i < r.FieldCount; ++i) {
            const xlogfield &f = r.Fields[i];
            if (i && !out_.putByte(','))
                return false;
            if (array) {
                if (!(out_.literal("{\"name\":") && string(f.Name) && out_.literal(",\"type\":\"") &&
                      out_.put(kTypeNames[tuzEnumRaw(f.Type)]) && out_.literal("\",\"value\":") && value(f) &&
                      out_.putByte('}')))
                    return false;
            } else if (!(string(f.Name) && out_.putByte(':') && value(f))) {
                return false;
            }
        }
        return out_.putByte(array ? ']' : '}');
    }

    // Each flag adds its member independently, and the shared first flag keeps the commas right
    // whichever subset is chosen. With no flags set the result is {}.
    bool record(const xlogrecord &r)
    {
        const uint32_t flags = config_.Flags;
        bool first = true;
        if (!out_.putByte('{'))
            return false;
        if ((flags & XLOG_JSON_TIME) && !(member(first) && key("time") && signedNumber(r.Time)))
            return false;
        if (flags & XLOG_JSON_LEVEL) {
            // The level name is put between raw quotes without going through string(), so it
            // relies on the names needing no escaping.
            const cstr name = tuzLogLevelName(r.Level);
            if (!(member(first) && key("level") && out_.putByte('"') && out_.put(name, strlen(name)) &&
                  out_.putByte('"')))
                return false;
        }
        if ((flags & XLOG_JSON_LOGGER) && !(member(first) && key("logger") && string(r.Logger)))
            return false;
        if ((flags & XLOG_JSON_MESSAGE) && !(member(first) && key("message") && string(r.Message)))
            return false;
        if ((flags & XLOG_JSON_SOURCE) && (r.File.Size || r.Function.Size || r.Line)) {
            bool inner = true;
            if (!(member(first) && key("source") && out_.putByte('{')))
                return false;
            if (r.File.Size && !(member(inner) && key("file") && string(r.File)))
                return false;
            if (r.Function.Size && !(member(inner) && key("function") && string(r.Function)))
                return false;
            if (r.Line && !(member(inner) && key("line") && unsignedNumber(r.Line)))
                return false;
            if (!out_.putByte('}'))
                return false;
        }
        if ((flags & XLOG_JSON_THREAD) && r.ThreadId &&
            !(member(first) && key("thread") && unsignedNumber(r.ThreadId)))
            return false;
        if ((flags & XLOG_JSON_FIELDS) && !(member(first) && key("fields") && fields(r)))
            return false;
        return out_.putByte('}') && (!(flags & XLOG_JSON_NEWLINE) || out_.putByte('\n'));
    }

private:
    Output &out_;
    const xlogjsonconfig &config_;
};

/* The checks that refuse a record before any output. */
bool fieldsWritable(const xlogrecord &r, const xlogjsonconfig &config)
{
    // When the fields are not written, their values cannot spoil the output, so a NaN or a long
    // cause chain does not refuse the record.
    if (!(config.Flags & XLOG_JSON_FIELDS))
        return true;
    const bool reject = tuzEnumRaw(config.NonFinite) == XLOG_JSON_NONFINITE_REJECT;
    for (size_t i = 0; i < r.FieldCount; ++i) {
        const xlogfield &f = r.Fields[i];
        const int32_t type = tuzEnumRaw(f.Type);
        if (type == XLOG_FIELD_FLOAT && reject && !std::isfinite(f.Value.Float)) {
            raiseLog(XERR_VALUE, XLOG_ERROR_JSON_VALUE, "format-json", "non-finite log field requires a JSON policy");
            return false;
        }
        if (type == XLOG_FIELD_ERROR) {
            size_t depth = 0;
            // The field's own error counts as depth 1. With MaxErrorDepth 2, an error and its
            // cause pass, and a second cause raises depth to 3 and refuses the record. The limit
            // also ends the walk if a chain loops back on itself.
            for (const xerror *e = f.Value.Error; e; e = tuzErrorCause(e)) {
                if (++depth > config.MaxErrorDepth) {
                    raiseLog(XERR_RANGE, XLOG_ERROR_JSON_DEPTH, "format-json",
                             "log error cause exceeds configured depth");
                    return false;
                }
            }
        }
    }
    return true;
}

struct JsonJob {
    const xlogrecord *Record;
    const xlogjsonconfig *Config;
};

}  // namespace

}  // namespace tuz::log

using namespace tuz::log;

extern "C" {

// The defaults turn on every member and refuse non-finite floats, so one NaN field fails the whole
// record until the caller chooses another policy.
bool tuzLogJsonConfigInit(xlogjsonconfig *config)
{
    if (!config) {
        tuzRaiseArgument();
        return false;
    }
    config->Flags = kJsonFlagMask;
    config->EscapeFlags = 0;
    config->FieldStyle = XLOG_JSON_FIELDS_OBJECT;
    config->NonFinite = XLOG_JSON_NONFINITE_REJECT;
    config->MaxErrorDepth = XLOG_JSON_ERROR_DEPTH_DEFAULT;
    return true;
}

bool tuzLogJsonConfigValidate(const xlogjsonconfig *config)
{
    // The null test comes first because the later terms read through the pointer. Casting the enum
    // values to uint32_t turns a negative one into a huge number, so a single upper bound rejects
    // both ends. MaxErrorDepth must be at least 1, or every non-null error field would be refused.
    const bool ok = config && !(config->Flags & ~kJsonFlagMask) && !(config->EscapeFlags & ~kEscapeMask) &&
                    (uint32_t)tuzEnumRaw(config->FieldStyle) <= XLOG_JSON_FIELDS_ARRAY &&
                    (uint32_t)tuzEnumRaw(config->NonFinite) <= XLOG_JSON_NONFINITE_STRING &&
                    config->MaxErrorDepth >= 1 && config->MaxErrorDepth <= 256;
    if (!ok)
        raiseConfig();
    return ok;
}

bool tuzLogJsonWrite(const xlogrecord *record, const xlogjsonconfig *config, xlogwriteproc write, ptr user,
                     size_t *written)
{
    // Cleared before any check, so a caller reads 0 after an early refusal and not a stale count.
    if (written)
        *written = 0;
    if (!tuzLogRecordValidate(record) || !tuzLogJsonConfigValidate(config))
        return false;
    if (!write) {
        raiseConfig();
        return false;
    }
    Output out(write, user);
    return formatFrame(out, written, XLOG_ERROR_JSON_OUTPUT, "format-json", "log JSON writer failed", [&] {
        // This check runs before the first byte is put. Invalid UTF-8 is different: it is found
        // while quoting, when the beginning of the object may already have reached the writer.
        if (!fieldsWritable(*record, *config))
            return false;
        JsonOut json(out, *config);
        return json.record(*record);
    });
}

str tuzLogJson(const xlogrecord *record, const xlogjsonconfig *config, size_t *size)
{
    const JsonJob job{record, config};
    return ownedText(
        size,
        [](const void *context, xlogwriteproc write, ptr user) {
            const auto *j = static_cast<const JsonJob *>(context);
            return tuzLogJsonWrite(j->Record, j->Config, write, user, nullptr);
        },
        &job);
}

}  // extern "C"
