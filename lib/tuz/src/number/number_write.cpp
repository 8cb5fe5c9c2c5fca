/* Double to text: the shortest digits that read back to the same double
 * (Schubfach over the shared power table, round-to-odd 128-bit products),
 * and display formatting (f, e, g, %) that rounds half-to-even on the exact
 * decimal expansion of the value before handing the text to the shared
 * layout of number_int.cpp. */
#include <cstring>

#include "number/number_internal.h"

namespace tuz::number {
namespace {

using u128 = unsigned __int128;

constexpr uint64_t kHiddenBit = uint64_t(1) << 52;
constexpr int kMinExp2 = -1074;

int floorLog10Pow2(int q) { return int((int64_t(q) * 661971961083) >> 41); }
int floorLog10ThreeQuartersPow2(int q) { return int((int64_t(q) * 661971961083 - 274743187321) >> 41); }

// g * cp / 2^128 rounded to odd, g = table entry + 1 (128 bits).
uint64_t roundToOdd(uint64_t g1, uint64_t g0, uint64_t cp)
{
    u128 x = u128(g0) * cp;
    u128 z = u128(g1) * cp + (x >> 64);
    return uint64_t(z >> 64) | (uint64_t(z) != 0 ? 1 : 0);
}

// Schubfach: shortest f * 10^e inside the rounding interval of c * 2^q.
void schubfach(int q, uint64_t c, uint64_t *f, int *e)
{
    const uint64_t out = c & 1;  // odd significands have an open interval
    const uint64_t cb = c << 2;
    const uint64_t cbr = cb + 2;
    uint64_t cbl;
    int k;
    if (c != kHiddenBit || q == kMinExp2) {
        cbl = cb - 2;
        k = floorLog10Pow2(q);
    } else {
        // Power of two: the lower neighbour is twice as close.
        cbl = cb - 1;
        k = floorLog10ThreeQuartersPow2(q);
    }
    const int h = q + floorLog2Pow10(-k) + 1;
    const Pow10Entry &t = pow10Entry(-k);
    const uint64_t g0 = t.Low + 1;
    const uint64_t g1 = t.High + (g0 == 0 ? 1 : 0);
    const uint64_t vb = roundToOdd(g1, g0, cb << h);
    const uint64_t vbl = roundToOdd(g1, g0, cbl << h);
    const uint64_t vbr = roundToOdd(g1, g0, cbr << h);
    const uint64_t s = vb >> 2;
    if (s >= 10) {  // a one-digit-shorter candidate exists
        const uint64_t sp10 = s / 10 * 10;
        const uint64_t tp10 = sp10 + 10;
        const bool upin = vbl + out <= sp10 << 2;
        const bool wpin = (tp10 << 2) + out <= vbr;
        if (upin != wpin) {
            *f = upin ? sp10 : tp10;
            *e = k;
            return;
        }
    }
    const uint64_t t1 = s + 1;
    const bool uin = vbl + out <= s << 2;
    const bool win = (t1 << 2) + out <= vbr;
    if (uin != win) {
        *f = uin ? s : t1;
        *e = k;
        return;
    }
    const int64_t cmp = int64_t(vb - ((s + t1) << 1));
    *f = (cmp < 0 || (cmp == 0 && (s & 1) == 0)) ? s : t1;
    *e = k;
}

}  // namespace

int shortestDigits(double value, char *out, int *exponent)
{
    const uint64_t bits = doubleToBits(value) & ~(uint64_t(1) << 63);
    const int biased = int(bits >> 52);
    const uint64_t fraction = bits & (kHiddenBit - 1);
    uint64_t f;
    int e;
    if (biased != 0) {
        const uint64_t c = fraction | kHiddenBit;
        const int q = biased - 1075;
        if (q < 0 && q > -53 && (c & ((uint64_t(1) << -q) - 1)) == 0) {
            f = c >> -q;  // an integer below 2^53: its own digits
            e = 0;
        } else if (q == 0) {
            f = c;
            e = 0;
        } else {
            schubfach(q, c, &f, &e);
        }
    } else {
        schubfach(kMinExp2, fraction, &f, &e);
    }
    // Digits end at scratch + 20 so that a fixed 20-byte copy (no library
    // call) can move them; out has room for that many.
    char scratch[40];
    char *end = scratch + 20;
    char *first = writeDecimal(f, end);
    const int n = int(end - first);
    *exponent = e + n - 1;
    int kept = n;
    while (first[kept - 1] == '0')
        --kept;
    memcpy(out, first, 20);
    return kept;
}

namespace {

// Fixed-size copies compile to a few moves; callers leave slack after out.
inline void put20(char *p, const char *digits) { memcpy(p, digits, 20); }

// The shortest text without sign (at most 24 bytes, but out needs 48 for
// the fixed-size copies); nan and inf included.
size_t shortestText(double value, bool compact, char *out)
{
    const uint64_t bits = doubleToBits(value) & ~(uint64_t(1) << 63);
    if (bits > 0x7FF0000000000000u) {
        memcpy(out, "nan", 3);
        return 3;
    }
    if (bits == 0x7FF0000000000000u) {
        memcpy(out, "inf", 3);
        return 3;
    }
    char *p = out;
    if (bits == 0) {
        *p++ = '0';
        if (!compact) {
            *p++ = '.';
            *p++ = '0';
        }
        return size_t(p - out);
    }
    char digits[40];
    int x;
    const int n = shortestDigits(value, digits, &x);
    if (x >= -6 && x <= 20) {
        if (x < 0) {
            memcpy(p, "0.000000", 8);
            p += 2 + (-x - 1);
            put20(p, digits);
            p += n;
        } else if (n <= x + 1) {
            put20(p, digits);
            p += n;
            memset(p, '0', 24);
            p += x + 1 - n;
            if (!compact) {
                *p++ = '.';
                *p++ = '0';
            }
        } else {
            put20(p, digits);
            p[x + 1] = '.';
            put20(p + x + 2, digits + x + 1);
            p += n + 1;
        }
        return size_t(p - out);
    }
    put20(p + 1, digits);
    p[0] = digits[0];
    if (n > 1) {
        p[1] = '.';
        p += n + 1;
    } else {
        ++p;
    }
    *p++ = 'e';
    *p++ = x < 0 ? '-' : '+';
    const unsigned ax = unsigned(x < 0 ? -x : x);  // 7 ... 324
    if (ax >= 100) {
        *p++ = char('0' + ax / 100);
        memcpy(p, kPairs.Text + 2 * (ax % 100), 2);
        p += 2;
    } else if (ax >= 10) {
        memcpy(p, kPairs.Text + 2 * ax, 2);
        p += 2;
    } else {
        *p++ = char('0' + ax);
    }
    return size_t(p - out);
}

bool isNegative(double value) { return (doubleToBits(value) >> 63) != 0; }

// The exact decimal expansion of a finite non-negative double: value =
// 0.Digits * 10^Point, no trailing zeros; Count 0 is zero.
struct ExactDecimal {
    static constexpr int kWords = 80;
    static constexpr int kChunks = 96;
    char Digits[kChunks * 9];
    int Count = 0;
    int Point = 0;

    // Multiplies the big integer by a small factor; false when it outgrows
    // the workspace.
    static bool mulSmall(uint32_t *words, int *size, uint32_t factor)
    {
        uint64_t carry = 0;
        for (int i = 0; i < *size; ++i) {
            uint64_t p = uint64_t(words[i]) * factor + carry;
            words[i] = uint32_t(p);
            carry = p >> 32;
        }
        if (carry) {
            if (*size == kWords)
                return false;
            words[(*size)++] = uint32_t(carry);
        }
        return true;
    }

    bool build(double value, const char *op)
    {
        const uint64_t bits = doubleToBits(value) & ~(uint64_t(1) << 63);
        const int biased = int(bits >> 52);
        uint64_t m = bits & (kHiddenBit - 1);
        int e2 = -1074;
        if (biased) {
            m |= kHiddenBit;
            e2 = biased - 1075;
        }
        Count = 0;
        Point = 0;
        if (m == 0)
            return true;
        uint32_t words[kWords];
        int size = 0;
        words[size++] = uint32_t(m);
        if (m >> 32)
            words[size++] = uint32_t(m >> 32);
        if (e2 >= 0) {
            const int wordShift = e2 / 32, bitShift = e2 % 32;
            if (size + wordShift + 1 > kWords)
                return multiplyOverflow(op);
            words[size] = 0;
            for (int i = size; i >= 0; --i) {
                uint32_t v = words[i] << bitShift;
                if (bitShift && i > 0)
                    v |= words[i - 1] >> (32 - bitShift);
                words[i + wordShift] = v;
            }
            for (int i = 0; i < wordShift; ++i)
                words[i] = 0;
            size += wordShift + 1;
        } else {
            // m * 2^e2 = m * 5^-e2 / 10^-e2
            int n = -e2;
            while (n >= 13) {
                if (!mulSmall(words, &size, 1220703125u))
                    return multiplyOverflow(op);
                n -= 13;
            }
            uint32_t f = 1;
            while (n-- > 0)
                f *= 5;
            if (f != 1 && !mulSmall(words, &size, f))
                return multiplyOverflow(op);
        }
        while (size > 0 && words[size - 1] == 0)
            --size;
        // Chunks of nine digits from the least significant end.
        uint32_t chunks[kChunks];
        int chunkCount = 0;
        while (size > 0) {
            if (chunkCount == kChunks) {
                raise(XERR_INTERNAL, XNUMBER_ERROR_RANGE, op, "exact decimal digit workspace is too small");
                return false;
            }
            uint64_t rem = 0;
            for (int i = size - 1; i >= 0; --i) {
                uint64_t cur = (rem << 32) | words[i];
                words[i] = uint32_t(cur / 1000000000u);
                rem = cur % 1000000000u;
            }
            chunks[chunkCount++] = uint32_t(rem);
            while (size > 0 && words[size - 1] == 0)
                --size;
        }
        char *p = Digits;
        char head[10];
        char *headEnd = head + sizeof head;
        char *headFirst = writeDigits(chunks[chunkCount - 1], 10, false, headEnd);
        memcpy(p, headFirst, size_t(headEnd - headFirst));
        p += headEnd - headFirst;
        for (int i = chunkCount - 2; i >= 0; --i) {
            uint32_t v = chunks[i];
            for (int j = 8; j >= 0; --j) {
                p[j] = char('0' + v % 10);
                v /= 10;
            }
            p += 9;
        }
        Count = int(p - Digits);
        Point = e2 >= 0 ? Count : Count + e2;
        trim();
        return true;
    }

    bool multiplyOverflow(const char *op)
    {
        raise(XERR_INTERNAL, XNUMBER_ERROR_RANGE, op, "exact decimal multiply workspace is too small");
        return false;
    }

    void trim()
    {
        while (Count > 0 && Digits[Count - 1] == '0')
            --Count;
    }

    // Rounds half-to-even to the first `keep` digits (keep may be <= 0).
    void roundTo(int keep)
    {
        if (keep >= Count)
            return;
        if (keep < 0) {
            Count = 0;
            return;
        }
        bool up;
        if (keep == 0) {
            up = Digits[0] > '5' || (Digits[0] == '5' && Count > 1);
        } else {
            char d = Digits[keep];
            up = d > '5' || (d == '5' && (Count > keep + 1 || ((Digits[keep - 1] - '0') & 1)));
        }
        Count = keep;
        if (up) {
            int i = Count - 1;
            while (i >= 0 && Digits[i] == '9')
                --i;
            if (i < 0) {
                Digits[0] = '1';
                Count = 1;
                ++Point;
            } else {
                ++Digits[i];
                Count = i + 1;
            }
        }
        trim();
    }

    char digitAt(int64_t i) const { return (i >= 0 && i < Count) ? Digits[i] : '0'; }
};

// Text builder over a fixed buffer large enough for any spec (precision is
// at most 1000 digits, a double at most 309 integer digits).
struct Text {
    char Data[1400];
    size_t Size = 0;
    void put(char c) { Data[Size++] = c; }
    void zeros(int64_t n)
    {
        for (int64_t i = 0; i < n; ++i)
            Data[Size++] = '0';
    }
};

void renderFixed(const ExactDecimal &d, int precision, bool alternate, Text &t)
{
    if (d.Count == 0 || d.Point <= 0) {
        t.put('0');
    } else {
        for (int i = 0; i < d.Point; ++i)
            t.put(d.digitAt(i));
    }
    if (precision > 0 || alternate)
        t.put('.');
    const int base = d.Count == 0 ? 0 : d.Point;
    for (int j = 0; j < precision; ++j)
        t.put(d.Count == 0 ? '0' : d.digitAt(int64_t(base) + j));
}

void renderExponent(const ExactDecimal &d, int precision, bool alternate, char expChar, Text &t)
{
    const int x = d.Count == 0 ? 0 : d.Point - 1;
    t.put(d.Count == 0 ? '0' : d.Digits[0]);
    if (precision > 0 || alternate)
        t.put('.');
    for (int j = 1; j <= precision; ++j)
        t.put(d.digitAt(j));
    t.put(expChar);
    t.put(x < 0 ? '-' : '+');
    int ax = x < 0 ? -x : x;
    if (ax < 10)
        t.put('0');
    char buf[8];
    char *end = buf + sizeof buf;
    char *first = writeDigits(uint64_t(ax), 10, false, end);
    for (char *c = first; c < end; ++c)
        t.put(*c);
}

// Drops trailing fraction zeros and then a bare '.' (the g forms).
void stripFraction(Text &t, size_t start)
{
    size_t dot = SIZE_MAX, expAt = t.Size;
    for (size_t i = start; i < t.Size; ++i) {
        if (t.Data[i] == '.')
            dot = i;
        if (t.Data[i] == 'e' || t.Data[i] == 'E') {
            expAt = i;
            break;
        }
    }
    if (dot == SIZE_MAX)
        return;
    size_t cut = expAt;
    while (cut > dot + 1 && t.Data[cut - 1] == '0')
        --cut;
    if (cut == dot + 1)
        cut = dot;
    memmove(t.Data + cut, t.Data + expAt, t.Size - expAt);
    t.Size -= expAt - cut;
}

bool formatDouble(double value, xstrview format, char *output, size_t capacity, size_t *outputSize)
{
    static constexpr const char *op = "num-format";
    if (!outputArgsValid(output, capacity, outputSize))
        return false;
    if (!format.Data && format.Size) {
        tuzRaiseArgument();
        return false;
    }
    FormatSpec spec;
    if (!parseFormatSpec(std::string_view(format.Data, format.Size), op, &spec))
        return false;
    char type = spec.Type;
    switch (type) {
    case 0:
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case '%': break;
    default:
        raise(XERR_VALUE, XNUMBER_ERROR_FORMAT, op, "invalid floating-point format type", int64_t(spec.TypeOffset));
        return false;
    }
    if (type == 0 && spec.HasPrecision)
        type = 'f';
    const bool upper = type == 'E' || type == 'F' || type == 'G';
    const bool negative = isNegative(value);
    const uint64_t magnitudeBits = doubleToBits(value) & ~(uint64_t(1) << 63);
    Layout layout;
    layout.Width = spec.Width;
    Text t;
    if (magnitudeBits >= 0x7FF0000000000000u) {
        const bool nan = magnitudeBits > 0x7FF0000000000000u;
        const char *word = nan ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        memcpy(t.Data, word, 3);
        t.Size = 3;
        if (type == '%')
            t.put('%');
        layout.Sign = nan ? 0 : negative ? '-' : (spec.Sign == '+' ? '+' : 0);
        layout.Rest = std::string_view(t.Data, t.Size);
        return layoutDeliver(layout, op, output, capacity, outputSize);
    }
    if (type == 0) {
        t.Size = shortestText(value, false, t.Data);
        if (spec.Alternate && !memchr(t.Data, '.', t.Size)) {
            char *e = static_cast<char *>(memchr(t.Data, 'e', t.Size));
            size_t at = e ? size_t(e - t.Data) : t.Size;
            memmove(t.Data + at + 1, t.Data + at, t.Size - at);
            t.Data[at] = '.';
            ++t.Size;
        }
    } else {
        ExactDecimal d;
        if (!d.build(value, op))
            return false;
        const int p = spec.HasPrecision ? int(spec.Precision) : 6;
        switch (type) {
        case 'f':
        case 'F':
            d.roundTo(d.Point + p);
            renderFixed(d, p, spec.Alternate, t);
            break;
        case '%':
            if (d.Count)
                d.Point += 2;
            d.roundTo(d.Point + p);
            renderFixed(d, p, spec.Alternate, t);
            t.put('%');
            break;
        case 'e':
        case 'E':
            d.roundTo(p + 1);
            renderExponent(d, p, spec.Alternate, type, t);
            break;
        default: {
            const int P = p == 0 ? 1 : p;
            d.roundTo(P);
            const int x = d.Count == 0 ? 0 : d.Point - 1;
            if (x < -4 || x >= P)
                renderExponent(d, P - 1, spec.Alternate, upper ? 'E' : 'e', t);
            else
                renderFixed(d, P - 1 - x, spec.Alternate, t);
            if (!spec.Alternate)
                stripFraction(t, 0);
            break;
        }
        }
    }
    size_t intEnd = 0;
    while (intEnd < t.Size && t.Data[intEnd] != '.' && t.Data[intEnd] != 'e' && t.Data[intEnd] != 'E' &&
           t.Data[intEnd] != '%')
        ++intEnd;
    layout.Sign = negative ? '-' : (spec.Sign == '+' ? '+' : 0);
    layout.Digits = std::string_view(t.Data, intEnd);
    layout.Rest = std::string_view(t.Data + intEnd, t.Size - intEnd);
    layout.Group = spec.Group;
    layout.GroupSize = 3;
    layout.Zero = spec.Zero;
    return layoutDeliver(layout, op, output, capacity, outputSize);
}

}  // namespace
}  // namespace tuz::number

using namespace tuz::number;

extern "C" {

bool tuzNumWrite(double fValue, str sOutput, size_t iCapacity, size_t *pOutputSize, uint32_t iFlags)
{
    if (!outputArgsValid(sOutput, iCapacity, pOutputSize))
        return false;
    if (iFlags > XNUMBER_FLOAT_COMPACT) {
        raise(XERR_VALUE, XNUMBER_ERROR_CONFIG, "num-write", "invalid floating-point write flags");
        return false;
    }
    char text[64];
    char *p = text;
    const uint64_t bits = doubleToBits(fValue);
    if ((bits >> 63) && (bits & ~(uint64_t(1) << 63)) <= 0x7FF0000000000000u)
        *p++ = '-';
    p += shortestText(fValue, (iFlags & XNUMBER_FLOAT_COMPACT) != 0, p);
    return outputDeliver(text, size_t(p - text), sOutput, iCapacity, pOutputSize);
}

str tuzNumString(double fValue, uint32_t iFlags)
{
    return measureAndAllocate(nullptr, [&](char *out, size_t cap, size_t *size) {
        return tuzNumWrite(fValue, out, cap, size, iFlags);
    });
}

bool tuzNumFormatTo(double fValue, xstrview Format, str sOutput, size_t iCapacity, size_t *pOutputSize)
{
    return formatDouble(fValue, Format, sOutput, iCapacity, pOutputSize);
}

str tuzNumFormatSized(double fValue, xstrview Format, size_t *pOutputSize)
{
    return formatSized(Format, pOutputSize, [&](char *out, size_t cap, size_t *size) {
        return tuzNumFormatTo(fValue, Format, out, cap, size);
    });
}

str tuzNumFormat(double fValue, xstrview Format)
{
    size_t size;
    return tuzNumFormatSized(fValue, Format, &size);
}

}  // extern "C"
