/* Integer text of the number module: strict parsing in bases 2 to 36,
 * writing into caller buffers or owned strings, the format-spec parser and
 * the display layout that floating-point formatting (number_write.cpp) also
 * uses, and the module's error and output-buffer helpers. */
#include <cstring>

#include <tuz/charset.h>

#include "number/number_internal.h"

namespace tuz::number {

void raise(xerrkind kind, int32_t code, const char *operation, const char *message, int64_t offset)
{
    tuzRaiseAt(kind, TUZ_NUMBER_DOMAIN, code, operation, message, offset >= 0 ? uint64_t(offset) : UINT64_MAX, false);
}

bool outputDeliver(const char *text, size_t size, char *output, size_t capacity, size_t *outputSize)
{
    *outputSize = size;
    if (!output && capacity == 0)
        return true;
    if (capacity <= size) {
        tuzRaiseRange();
        return false;
    }
    if (size <= 32 && size >= 8) {
        // Short texts (every number writer's) as fixed-size overlapping
        // copies instead of a library call; text is a stack scratch.
        uint64_t head, tail;
        for (size_t i = 0; i + 8 < size; i += 8) {
            memcpy(&head, text + i, 8);
            memcpy(output + i, &head, 8);
        }
        memcpy(&tail, text + size - 8, 8);
        memcpy(output + size - 8, &tail, 8);
    } else {
        for (size_t i = 0; i < size; ++i)
            output[i] = text[i];
    }
    output[size] = 0;
    return true;
}

namespace {

constexpr char kLower[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr char kUpper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

bool parseField(std::string_view spec, size_t *pos, uint64_t *value, const char *operation)
{
    uint64_t v = 0;
    size_t start = *pos;
    while (*pos < spec.size() && spec[*pos] >= '0' && spec[*pos] <= '9') {
        unsigned digit = unsigned(spec[*pos] - '0');
        if (v > (UINT64_MAX - digit) / 10) {
            raise(XERR_VALUE, XNUMBER_ERROR_FORMAT, operation, "number format field is too large",
                  int64_t(start));
            return false;
        }
        v = v * 10 + digit;
        ++*pos;
    }
    *value = v;
    return true;
}

bool isDigitChar(char c) { return c >= '0' && c <= '9'; }

int decimalLength(uint64_t v)
{
    static constexpr uint64_t kPowers[20] = {1u,
                                             10u,
                                             100u,
                                             1000u,
                                             10000u,
                                             100000u,
                                             1000000u,
                                             10000000u,
                                             100000000u,
                                             1000000000u,
                                             10000000000u,
                                             100000000000u,
                                             1000000000000u,
                                             10000000000000u,
                                             100000000000000u,
                                             1000000000000000u,
                                             10000000000000000u,
                                             100000000000000000u,
                                             1000000000000000000u,
                                             10000000000000000000u};
    if (v < 10)
        return 1;
    // bits * log10(2) estimates the length to within one.
    const int bits = 64 - __builtin_clzll(v | 1);
    const int guess = (bits * 1233) >> 12;
    return guess + (v >= kPowers[guess] ? 1 : 0);
}

}  // namespace

char *writeDigits(uint64_t value, uint32_t base, bool upper, char *end)
{
    char *p = end;
    if (base == 10)
        return writeDecimal(value, end);
    const char *alphabet = upper ? kUpper : kLower;
    if ((base & (base - 1)) == 0) {
        unsigned shift = unsigned(__builtin_ctz(base));
        do {
            *--p = alphabet[value & (base - 1)];
            value >>= shift;
        } while (value);
        return p;
    }
    do {
        *--p = alphabet[value % base];
        value /= base;
    } while (value);
    return p;
}

bool parseFormatSpec(std::string_view spec, const char *operation, FormatSpec *out)
{
    FormatSpec f;
    size_t pos = 0;
    if (pos < spec.size() && (spec[pos] == '+' || spec[pos] == '-')) {
        f.Sign = spec[pos++];
        f.HasSign = true;
    }
    if (pos < spec.size() && spec[pos] == '#') {
        f.Alternate = true;
        ++pos;
    }
    if (pos < spec.size() && spec[pos] == '0') {
        f.Zero = true;
        ++pos;
    }
    if (pos < spec.size() && isDigitChar(spec[pos])) {
        f.HasWidth = true;
        if (!parseField(spec, &pos, &f.Width, operation))
            return false;
    }
    if (pos < spec.size() && (spec[pos] == ',' || spec[pos] == '_')) {
        f.GroupOffset = pos;
        f.Group = spec[pos++];
    }
    if (pos < spec.size() && spec[pos] == '.') {
        size_t dot = pos++;
        f.PrecisionOffset = dot;
        if (pos >= spec.size() || !isDigitChar(spec[pos])) {
            raise(XERR_VALUE, XNUMBER_ERROR_FORMAT, operation, "number format precision requires digits",
                  int64_t(dot));
            return false;
        }
        uint64_t precision = 0;
        if (!parseField(spec, &pos, &precision, operation))
            return false;
        if (precision > 1000) {
            raise(XERR_VALUE, XNUMBER_ERROR_FORMAT, operation, "number format precision exceeds 1000 digits",
                  int64_t(dot + 1));
            return false;
        }
        f.HasPrecision = true;
        f.Precision = uint32_t(precision);
    }
    if (pos < spec.size()) {
        f.Type = spec[pos];
        f.TypeOffset = pos++;
        // A grouping character written after the type ("x,") is still read
        // as grouping, so the type-specific check can name the real problem.
        if (!f.Group && pos < spec.size() && (spec[pos] == ',' || spec[pos] == '_')) {
            f.GroupOffset = pos;
            f.Group = spec[pos++];
        }
    }
    if (pos < spec.size()) {
        raise(XERR_VALUE, XNUMBER_ERROR_FORMAT, operation, "invalid number format syntax", int64_t(pos));
        return false;
    }
    *out = f;
    return true;
}

bool layoutMeasure(const Layout &layout, const char *operation, size_t *size, uint64_t *zeros)
{
    auto tooLarge = [&] {
        raise(XERR_RANGE, XNUMBER_ERROR_RANGE, operation, "formatted number is too large");
        return false;
    };
    auto separators = [&](uint64_t digits) -> uint64_t {
        return (layout.Group && digits) ? (digits - 1) / layout.GroupSize : 0;
    };
    uint64_t base = (layout.Sign ? 1 : 0) + layout.Prefix.size() + layout.Rest.size();
    uint64_t digits = layout.Digits.size();
    uint64_t total = 0;
    uint64_t padZeros = 0;
    if (__builtin_add_overflow(base, digits + separators(digits), &total))
        return tooLarge();
    if (layout.Width > total) {
        if (layout.Zero) {
            // The zeros fill the width with their separators counted in; where
            // the width ends on a separator, one more zero leads instead.
            uint64_t grouped = layout.Width - base;
            uint64_t period = uint64_t(layout.GroupSize) + 1;
            if (layout.Group && grouped % period == 0 && __builtin_add_overflow(grouped, 1, &grouped))
                return tooLarge();
            uint64_t all = layout.Group ? grouped - grouped / period : grouped;
            padZeros = all - digits;
            if (__builtin_add_overflow(base, grouped, &total))
                return tooLarge();
        } else {
            total = layout.Width;
        }
    }
    if (total >= SIZE_MAX) {
        raise(XERR_RANGE, XNUMBER_ERROR_RANGE, operation, "formatted number cannot include a terminator");
        return false;
    }
    *size = size_t(total);
    *zeros = padZeros;
    return true;
}

namespace {

char *append(char *p, std::string_view text)
{
    if (!text.empty())
        memcpy(p, text.data(), text.size());
    return p + text.size();
}

}  // namespace

void layoutWrite(const Layout &layout, size_t size, uint64_t zeros, char *output)
{
    char *p = output;
    uint64_t digits = layout.Digits.size() + zeros;
    uint64_t body = (layout.Sign ? 1 : 0) + layout.Prefix.size() + layout.Rest.size() + digits +
                    ((layout.Group && digits) ? (digits - 1) / layout.GroupSize : 0);
    if (size > body) {
        memset(p, ' ', size - body);
        p += size - body;
    }
    if (layout.Sign)
        *p++ = layout.Sign;
    p = append(p, layout.Prefix);
    if (!layout.Group) {
        memset(p, '0', zeros);
        p += zeros;
        p = append(p, layout.Digits);
    } else {
        for (uint64_t i = 0; i < digits; ++i) {
            if (i && (digits - i) % layout.GroupSize == 0)
                *p++ = layout.Group;
            *p++ = i < zeros ? '0' : layout.Digits[i - zeros];
        }
    }
    p = append(p, layout.Rest);
    *p = 0;
}

bool layoutDeliver(const Layout &layout, const char *operation, char *output, size_t capacity,
                   size_t *outputSize)
{
    size_t size = 0;
    uint64_t zeros = 0;
    if (!layoutMeasure(layout, operation, &size, &zeros))
        return false;
    *outputSize = size;
    if (!output && capacity == 0)
        return true;
    if (capacity <= size) {
        tuzRaiseRange();
        return false;
    }
    layoutWrite(layout, size, zeros, output);
    return true;
}

namespace {

// Integer text: sign, prefix and digits in one 68-byte scratch.
struct IntText {
    char Buffer[68];
    char *Begin;
    size_t Size() const { return size_t(Buffer + sizeof Buffer - Begin); }
};

bool writeInteger(uint64_t magnitude, bool negative, uint32_t base, uint32_t flags, const char *operation,
                  char *output, size_t capacity, size_t *outputSize)
{
    if (!outputArgsValid(output, capacity, outputSize))
        return false;
    if (flags >= 8) {
        raise(XERR_VALUE, XNUMBER_ERROR_CONFIG, operation, "invalid integer write flags");
        return false;
    }
    if (base < 2 || base > 36) {
        raise(XERR_VALUE, XNUMBER_ERROR_CONFIG, operation, "integer output base must be between 2 and 36");
        return false;
    }
    if ((flags & XNUMBER_PREFIX) && base != 2 && base != 8 && base != 16) {
        raise(XERR_VALUE, XNUMBER_ERROR_CONFIG, operation, "integer prefix is only defined for base 2, 8 or 16");
        return false;
    }
    if (base == 10) {
        // Decimal: the length is known up front, so the digits go straight
        // into the caller's buffer.
        const size_t sign = (negative || (flags & XNUMBER_PLUS)) ? 1 : 0;
        const size_t size = sign + size_t(decimalLength(magnitude));
        *outputSize = size;
        if (!output && capacity == 0)
            return true;
        if (capacity <= size) {
            tuzRaiseRange();
            return false;
        }
        writeDecimal(magnitude, output + size);
        if (sign)
            output[0] = negative ? '-' : '+';
        output[size] = 0;
        return true;
    }
    bool upper = (flags & XNUMBER_UPPER) != 0;
    IntText text;
    char *p = writeDigits(magnitude, base, upper, text.Buffer + sizeof text.Buffer);
    if (flags & XNUMBER_PREFIX) {
        *--p = base == 2 ? (upper ? 'B' : 'b') : base == 8 ? (upper ? 'O' : 'o') : (upper ? 'X' : 'x');
        *--p = '0';
    }
    if (negative)
        *--p = '-';
    else if (flags & XNUMBER_PLUS)
        *--p = '+';
    text.Begin = p;
    return outputDeliver(text.Begin, text.Size(), output, capacity, outputSize);
}

// One to nineteen plain decimal digits (they cannot wrap) within limit;
// false leaves every other case, faults included, to the checked scanner.
inline bool quickDigits(const char *text, size_t size, uint64_t limit, uint64_t *value)
{
    if (size == 0 || size > 19)
        return false;
    uint64_t v = 0;
    if (accumulate(text, 0, size, &v) != size || v > limit)
        return false;
    *value = v;
    return true;
}

// Flag-free decimal text with an optional sign: the common case, decided
// before the general parser runs.
inline bool quickDecimal(xstrview text, bool allowSign, uint64_t positiveLimit, uint64_t negativeLimit,
                         uint64_t *magnitude, bool *negative)
{
    const char *p = text.Data;
    size_t n = text.Size;
    bool neg = false;
    if (n && allowSign && (*p == '-' || *p == '+')) {
        neg = *p == '-';
        ++p;
        --n;
    }
    if (!quickDigits(p, n, neg ? negativeLimit : positiveLimit, magnitude))
        return false;
    *negative = neg;
    return true;
}

struct ParseNames {
    const char *Operation;
    const char *Empty;
};

int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

// Parses the magnitude; *negative reports a '-' (signed parsing only).
bool parseInteger(xstrview textView, uint32_t base, uint32_t flags, bool allowSign, uint64_t positiveLimit,
                  uint64_t negativeLimit, const ParseNames &names, uint64_t *magnitude, bool *negative)
{
    const char *op = names.Operation;
    if (flags > 7) {
        raise(XERR_VALUE, XNUMBER_ERROR_CONFIG, op, "invalid integer parse flags");
        return false;
    }
    const char *text = textView.Data;
    size_t begin = 0, end = textView.Size;
    if (flags & XNUMBER_PARSE_SPACE)
        trimSpace(text, &begin, &end);
    if (begin == end) {
        raise(XERR_PROTOCOL, XNUMBER_ERROR_FORMAT, op, names.Empty, int64_t(begin));
        return false;
    }
    size_t pos = begin;
    bool neg = false;
    if (text[pos] == '+' || text[pos] == '-') {
        if (!allowSign) {
            raise(XERR_PROTOCOL, XNUMBER_ERROR_FORMAT, op, "unsigned integer text cannot contain a sign",
                  int64_t(pos));
            return false;
        }
        neg = text[pos] == '-';
        ++pos;
    }
    if (base == 1 || base > 36) {
        raise(XERR_VALUE, XNUMBER_ERROR_CONFIG, op, "integer parse base must be zero or between 2 and 36");
        return false;
    }
    uint32_t actual = base ? base : 10;
    if ((flags & XNUMBER_PARSE_PREFIX) && end - pos >= 2 && text[pos] == '0') {
        char letter = char(text[pos + 1] | 0x20);
        uint32_t prefixBase = letter == 'b' ? 2 : letter == 'o' ? 8 : letter == 'x' ? 16 : 0;
        if (prefixBase) {
            if (base && base != prefixBase) {
                raise(XERR_PROTOCOL, XNUMBER_ERROR_FORMAT, op, "integer prefix does not match the requested base",
                      int64_t(pos));
                return false;
            }
            actual = prefixBase;
            pos += 2;
        }
    }
    const uint64_t limit = neg ? negativeLimit : positiveLimit;
    const bool separators = (flags & XNUMBER_PARSE_SEPARATOR) != 0;
    if (actual == 10 && !separators && quickDigits(text + pos, end - pos, limit, magnitude)) {
        *negative = neg;
        return true;
    }
    uint64_t value = 0;
    size_t overflowAt = SIZE_MAX;
    bool haveDigit = false;
    bool lastWasSeparator = false;
    for (; pos < end; ++pos) {
        char c = text[pos];
        if (c == '_' && separators) {
            if (!haveDigit || lastWasSeparator) {
                raise(XERR_PROTOCOL, XNUMBER_ERROR_FORMAT, op, "integer separator must appear between digits",
                      int64_t(pos));
                return false;
            }
            lastWasSeparator = true;
            continue;
        }
        unsigned digit = unsigned(digitValue(c));
        if (digit >= actual) {
            raise(XERR_PROTOCOL, XNUMBER_ERROR_FORMAT, op, "integer text contains a digit outside its base",
                  int64_t(pos));
            return false;
        }
        uint64_t next;
        if (overflowAt == SIZE_MAX) {
            if (__builtin_mul_overflow(value, uint64_t(actual), &next) ||
                __builtin_add_overflow(next, digit, &next) || next > limit)
                overflowAt = pos;  // reported once the whole text is known to be well formed
            else
                value = next;
        }
        haveDigit = true;
        lastWasSeparator = false;
    }
    if (!haveDigit || lastWasSeparator) {
        raise(XERR_PROTOCOL, XNUMBER_ERROR_FORMAT, op, "integer text does not end with a digit", int64_t(end));
        return false;
    }
    if (overflowAt != SIZE_MAX) {
        raise(XERR_RANGE, XNUMBER_ERROR_RANGE, op, "integer text is outside the destination range",
              int64_t(overflowAt));
        return false;
    }
    *magnitude = value;
    *negative = neg;
    return true;
}

// UTF-8 of a Unicode scalar; no bytes (and no error) for anything else.
size_t encodeScalar(uint64_t value, char out[4])
{
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return tuzUtf8Encode(uint32_t(value), out);
}

bool formatInteger(uint64_t magnitude, bool negative, xstrview format, const char *op, char *output,
                   size_t capacity, size_t *outputSize)
{
    if (!outputArgsValid(output, capacity, outputSize))
        return false;
    if (!format.Data && format.Size) {
        tuzRaiseArgument();
        return false;
    }
    FormatSpec spec;
    if (!parseFormatSpec(std::string_view(format.Data, format.Size), op, &spec))
        return false;
    Layout layout;
    layout.Width = spec.Width;
    char scalar[4];
    if (spec.Type == 'c') {
        if (spec.HasSign || spec.Alternate || spec.Zero || spec.Group || spec.HasPrecision) {
            raise(XERR_VALUE, XNUMBER_ERROR_FORMAT, op, "character format only accepts width", int64_t(spec.TypeOffset));
            return false;
        }
        size_t n = negative ? 0 : encodeScalar(magnitude, scalar);
        layout.Rest = std::string_view(scalar, n);
        return layoutDeliver(layout, op, output, capacity, outputSize);
    }
    if (spec.HasPrecision) {
        raise(XERR_VALUE, XNUMBER_ERROR_FORMAT, op, "integer format does not accept precision",
              int64_t(spec.PrecisionOffset));
        return false;
    }
    uint32_t base;
    switch (spec.Type) {
    case 0:
    case 'd': base = 10; break;
    case 'x':
    case 'X': base = 16; break;
    case 'o': base = 8; break;
    case 'b':
    case 'B': base = 2; break;
    default:
        raise(XERR_VALUE, XNUMBER_ERROR_FORMAT, op, "invalid integer format type", int64_t(spec.TypeOffset));
        return false;
    }
    if (spec.Group == ',' && base != 10) {
        raise(XERR_VALUE, XNUMBER_ERROR_FORMAT, op, "comma grouping is only valid for decimal integers",
              int64_t(spec.GroupOffset));
        return false;
    }
    bool upper = spec.Type == 'X' || spec.Type == 'B';
    char digits[64];
    char *first = writeDigits(magnitude, base, upper, digits + sizeof digits);
    static constexpr const char *kPrefixes[2][3] = {{"0b", "0o", "0x"}, {"0B", "0O", "0X"}};
    if (spec.Alternate && base != 10)
        layout.Prefix = kPrefixes[upper][base == 2 ? 0 : base == 8 ? 1 : 2];
    layout.Sign = negative ? '-' : (spec.Sign == '+' ? '+' : 0);
    layout.Digits = std::string_view(first, size_t(digits + sizeof digits - first));
    layout.Group = spec.Group;
    layout.GroupSize = base == 10 ? 3 : 4;
    layout.Zero = spec.Zero;
    return layoutDeliver(layout, op, output, capacity, outputSize);
}

uint64_t magnitudeOf(int64_t value) { return value < 0 ? 0 - uint64_t(value) : uint64_t(value); }

}  // namespace

}  // namespace tuz::number

using namespace tuz::number;

extern "C" {

bool tuzUIntWrite(uint64_t iValue, uint32_t iBase, str sOutput, size_t iCapacity, size_t *pOutputSize,
                  uint32_t iFlags)
{
    return writeInteger(iValue, false, iBase, iFlags, "uint-write", sOutput, iCapacity, pOutputSize);
}

bool tuzIntWrite(int64_t iValue, uint32_t iBase, str sOutput, size_t iCapacity, size_t *pOutputSize,
                 uint32_t iFlags)
{
    return writeInteger(magnitudeOf(iValue), iValue < 0, iBase, iFlags, "int-write", sOutput, iCapacity,
                        pOutputSize);
}

str tuzUIntString(uint64_t iValue, uint32_t iBase, uint32_t iFlags)
{
    return measureAndAllocate(nullptr, [&](char *out, size_t cap, size_t *size) {
        return tuzUIntWrite(iValue, iBase, out, cap, size, iFlags);
    });
}

str tuzIntString(int64_t iValue, uint32_t iBase, uint32_t iFlags)
{
    return measureAndAllocate(nullptr, [&](char *out, size_t cap, size_t *size) {
        return tuzIntWrite(iValue, iBase, out, cap, size, iFlags);
    });
}

bool tuzUIntParse(xstrview Text, uint32_t iBase, uint32_t iFlags, uint64_t *pValue)
{
    if (!pValue || (!Text.Data && Text.Size)) {
        tuzRaiseArgument();
        return false;
    }
    uint64_t magnitude;
    bool negative;
    static constexpr ParseNames names{"uint-parse", "unsigned integer text is empty"};
    if (iFlags == 0 && (iBase == 0 || iBase == 10) && Text.Data &&
        quickDecimal(Text, false, UINT64_MAX, 0, &magnitude, &negative)) {
        *pValue = magnitude;
        return true;
    }
    if (!parseInteger(Text, iBase, iFlags, false, UINT64_MAX, 0, names, &magnitude, &negative))
        return false;
    *pValue = magnitude;
    return true;
}

bool tuzIntParse(xstrview Text, uint32_t iBase, uint32_t iFlags, int64_t *pValue)
{
    if (!pValue || (!Text.Data && Text.Size)) {
        tuzRaiseArgument();
        return false;
    }
    uint64_t magnitude;
    bool negative;
    static constexpr ParseNames names{"int-parse", "signed integer text is empty"};
    if (iFlags == 0 && (iBase == 0 || iBase == 10) && Text.Data &&
        quickDecimal(Text, true, uint64_t(INT64_MAX), uint64_t(1) << 63, &magnitude, &negative)) {
        *pValue = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
        return true;
    }
    if (!parseInteger(Text, iBase, iFlags, true, uint64_t(INT64_MAX), uint64_t(1) << 63, names, &magnitude,
                      &negative))
        return false;
    *pValue = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    return true;
}

bool tuzIntFormatTo(int64_t iValue, xstrview Format, str sOutput, size_t iCapacity, size_t *pOutputSize)
{
    return formatInteger(magnitudeOf(iValue), iValue < 0, Format, "int-format", sOutput, iCapacity, pOutputSize);
}

bool tuzUIntFormatTo(uint64_t iValue, xstrview Format, str sOutput, size_t iCapacity, size_t *pOutputSize)
{
    return formatInteger(iValue, false, Format, "uint-format", sOutput, iCapacity, pOutputSize);
}

str tuzIntFormatSized(int64_t iValue, xstrview Format, size_t *pOutputSize)
{
    return formatSized(Format, pOutputSize, [&](char *out, size_t cap, size_t *size) {
        return tuzIntFormatTo(iValue, Format, out, cap, size);
    });
}

str tuzUIntFormatSized(uint64_t iValue, xstrview Format, size_t *pOutputSize)
{
    return formatSized(Format, pOutputSize, [&](char *out, size_t cap, size_t *size) {
        return tuzUIntFormatTo(iValue, Format, out, cap, size);
    });
}

str tuzIntFormat(int64_t iValue, xstrview Format)
{
    size_t size;
    return tuzIntFormatSized(iValue, Format, &size);
}

str tuzUIntFormat(uint64_t iValue, xstrview Format)
{
    size_t size;
    return tuzUIntFormatSized(iValue, Format, &size);
}

}  // extern "C"
