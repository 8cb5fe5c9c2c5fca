/* Correctly rounded decimal text to double. The scanner keeps up to 769
 * significant digits; small exact cases are finished with one float
 * operation, most others with the Eisel-Lemire 128-bit product over the
 * power table, and the rest by comparing the exact decimal against the
 * halfway point between neighbouring doubles with big integers. */
#include <cmath>
#include <cstring>

#include "number/number_internal.h"

namespace tuz::number {
namespace {

using u128 = unsigned __int128;

constexpr const char *kOp = "num-parse";
constexpr int kMaxDigits = 769;
constexpr uint64_t kInfBits = 0x7FF0000000000000u;

void formatError(const char *message, size_t offset)
{
    raise(XERR_VALUE, XNUMBER_ERROR_FORMAT, kOp, message, int64_t(offset));
}

void overflowError(size_t offset)
{
    raise(XERR_RANGE, XNUMBER_ERROR_RANGE, kOp, "floating-point value overflows double", int64_t(offset));
}

bool isDigit(char c) { return unsigned(c - '0') < 10; }

bool equalsFolded(const char *text, size_t size, const char *word)
{
    size_t n = strlen(word);
    if (size != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if ((text[i] | 0x20) != word[i])
            return false;
    return true;
}

// Eisel-Lemire: the correctly rounded bits of w * 10^q when the 128-bit
// product decides them, false when it cannot (including subnormal and
// overflowing results).
bool eiselLemire(uint64_t w, int q, uint64_t *bits)
{
    int lz = __builtin_clzll(w);
    w <<= lz;
    const Pow10Entry &t = pow10Entry(q);
    u128 first = u128(w) * t.High;
    uint64_t hi = uint64_t(first >> 64), lo = uint64_t(first);
    uint64_t low9 = hi & 0x1FF;
    if (low9 == 0x1FF || low9 == 0) {
        // The truncated table entry leaves the value in [hi:lo, hi:lo + 2):
        // only an all-ones or zero low half can hide a carry or a tie.
        uint64_t add = uint64_t((u128(w) * t.Low) >> 64);
        lo += add;
        if (lo < add)
            ++hi;
        if (lo == UINT64_MAX || lo == 0)
            return false;
    }
    int upper = int(hi >> 63);
    uint64_t mantissa = hi >> (upper + 9);
    int exponent = floorLog2Pow10(q) + upper - lz + 1086;
    mantissa += mantissa & 1;
    mantissa >>= 1;
    if (mantissa >= (uint64_t(1) << 53)) {
        mantissa >>= 1;
        ++exponent;
    }
    if (exponent <= 0 || exponent >= 2047)
        return false;
    *bits = (uint64_t(exponent) << 52) | (mantissa & ((uint64_t(1) << 52) - 1));
    return true;
}

// Fixed-capacity unsigned big integer, little-endian 64-bit limbs.
struct BigInt {
    static constexpr int kLimbs = 80;
    uint64_t Limb[kLimbs];
    int Size = 0;

    void set(uint64_t v)
    {
        Size = v ? 1 : 0;
        Limb[0] = v;
    }

    bool mulAdd(uint64_t factor, uint64_t addend)
    {
        uint64_t carry = addend;
        for (int i = 0; i < Size; ++i) {
            u128 p = u128(Limb[i]) * factor + carry;
            Limb[i] = uint64_t(p);
            carry = uint64_t(p >> 64);
        }
        if (carry) {
            if (Size == kLimbs)
                return false;
            Limb[Size++] = carry;
        }
        return true;
    }

    bool mulPow5(int n)
    {
        constexpr uint64_t kPow5_27 = 7450580596923828125u;
        while (n >= 27) {
            if (!mulAdd(kPow5_27, 0))
                return false;
            n -= 27;
        }
        uint64_t f = 1;
        while (n-- > 0)
            f *= 5;
        return f == 1 || mulAdd(f, 0);
    }

    bool shiftLeft(int bits)
    {
        if (Size == 0 || bits == 0)
            return true;
        int words = bits / 64, rem = bits % 64;
        if (Size + words + 1 > kLimbs)
            return false;
        Limb[Size] = 0;
        int top = Size + words;
        for (int i = Size; i >= 0; --i) {
            uint64_t v = Limb[i] << rem;
            if (rem && i > 0)
                v |= Limb[i - 1] >> (64 - rem);
            Limb[i + words] = v;
        }
        for (int i = 0; i < words; ++i)
            Limb[i] = 0;
        Size = top + 1;
        while (Size > 0 && Limb[Size - 1] == 0)
            --Size;
        return true;
    }

    int compare(const BigInt &o) const
    {
        if (Size != o.Size)
            return Size < o.Size ? -1 : 1;
        for (int i = Size - 1; i >= 0; --i)
            if (Limb[i] != o.Limb[i])
                return Limb[i] < o.Limb[i] ? -1 : 1;
        return 0;
    }
};

// The exact decimal N * 10^e10 against halfway points h * 2^e2.
struct HalfwayJudge {
    BigInt Scaled;  // N, times 5^e10 when e10 >= 0
    BigInt Pow5;    // 5^-e10 when e10 < 0
    int64_t Exp2;   // power of two that goes with Scaled
    bool Negative;  // e10 < 0

    bool init(const char *digits, int count, int64_t e10)
    {
        Scaled.set(0);
        int i = 0;
        while (i < count) {
            uint64_t chunk = 0, scale = 1;
            for (int j = 0; j < 19 && i < count; ++j, ++i) {
                chunk = chunk * 10 + uint64_t(digits[i] - '0');
                scale *= 10;
            }
            if (Scaled.Size == 0)
                Scaled.set(chunk);
            else if (!Scaled.mulAdd(scale, chunk))
                return false;
        }
        Negative = e10 < 0;
        Exp2 = e10;
        if (Negative) {
            Pow5.set(1);
            return Pow5.mulPow5(int(-e10));
        }
        return Scaled.mulPow5(int(e10));
    }

    // Sign of (decimal - h * 2^e2); 2 when the workspace is too small.
    int compare(uint64_t h, int e2)
    {
        BigInt left = Scaled, right;
        if (Negative) {
            right = Pow5;
            if (!right.mulAdd(h, 0))
                return 2;
        } else {
            right.set(h);
        }
        int64_t low = Exp2 < e2 ? Exp2 : e2;
        if (!left.shiftLeft(int(Exp2 - low)) || !right.shiftLeft(int(e2 - low)))
            return 2;
        return left.compare(right);
    }
};

// Halfway point between the positive doubles with bits u and u + 1.
void halfway(uint64_t u, uint64_t *h, int *e2)
{
    auto decode = [](uint64_t b, uint64_t *m, int *e) {
        uint64_t be = b >> 52, f = b & ((uint64_t(1) << 52) - 1);
        *m = be ? f | (uint64_t(1) << 52) : f;
        *e = be ? int(be) - 1075 : -1074;
    };
    uint64_t m1, m2;
    int q1, q2;
    decode(u, &m1, &q1);
    decode(u + 1, &m2, &q2);
    m2 <<= (q2 - q1);
    *h = m1 + m2;
    *e2 = q1 - 1;
}

struct Scan {
    bool Negative = false;
    uint64_t Mantissa = 0;   // first 19 digits from the first non-zero one
    int MantissaCount = 0;   // digits in Mantissa
    int64_t FirstNonZero = -1;
    int64_t LastNonZero = -1;
    int64_t Digits = 0;      // digits seen, integer and fraction
    int64_t IntDigits = 0;
    char Kept[kMaxDigits];
    bool ExpNegative = false;
    bool ExpOverflow = false;
    uint64_t Exp = 0;
};

inline void takeDigit(Scan &s, char c)
{
    unsigned d = unsigned(c - '0');
    if (s.FirstNonZero < 0) {
        if (d == 0) {
            ++s.Digits;
            return;
        }
        s.FirstNonZero = s.Digits;
    }
    int64_t rel = s.Digits - s.FirstNonZero;
    if (rel < 19) {
        s.Mantissa = s.Mantissa * 10 + d;
        s.MantissaCount = int(rel + 1);
    }
    if (rel < kMaxDigits)
        s.Kept[rel] = c;
    if (d)
        s.LastNonZero = s.Digits;
    ++s.Digits;
}

// Digits with optional '_' between two of them; false on a misplaced '_'.
bool scanDigits(const char *text, size_t end, size_t *pos, bool separators, Scan &s)
{
    size_t p = *pos;
    while (p < end) {
        char c = text[p];
        if (isDigit(c)) {
            takeDigit(s, c);
            ++p;
        } else if (c == '_') {
            if (!separators || p == *pos || !isDigit(text[p - 1]) || p + 1 >= end || !isDigit(text[p + 1])) {
                *pos = p;
                return false;
            }
            ++p;
        } else {
            break;
        }
    }
    *pos = p;
    return true;
}

bool slowPath(const Scan &s, int64_t e19, size_t start, uint64_t *bits)
{
    // Approximate from the rounded 19-digit prefix; the exact comparisons
    // below then walk to the correctly rounded neighbour.
    uint64_t m = s.Mantissa;
    int64_t sig = s.LastNonZero - s.FirstNonZero + 1;
    if (sig > 19 && s.Kept[19] >= '5')
        ++m;
    int lz = __builtin_clzll(m);
    const Pow10Entry &t = pow10Entry(int(e19));
    uint64_t hi = uint64_t((u128(m << lz) * t.High) >> 64);
    double approx = std::ldexp(double(hi), floorLog2Pow10(int(e19)) + 1 - lz);
    uint64_t u = doubleToBits(approx);
    if (u > kInfBits)
        u = kInfBits;

    int kept = sig < kMaxDigits ? int(sig) : kMaxDigits;
    char digits[kMaxDigits];
    memcpy(digits, s.Kept, size_t(kept));
    if (sig > kMaxDigits)
        digits[kMaxDigits - 1] = '1';  // sticky: the dropped tail is not zero
    int64_t e10 = e19 + (s.FirstNonZero + s.MantissaCount - 1) - (s.FirstNonZero + kept - 1);
    HalfwayJudge judge;
    if (!judge.init(digits, kept, e10)) {
        raise(XERR_INTERNAL, XNUMBER_ERROR_RANGE, kOp, "exact decimal multiply workspace is too small",
              int64_t(start));
        return false;
    }
    uint64_t h;
    int e2;
    for (;;) {
        if (u == 0)
            break;
        halfway(u - 1, &h, &e2);
        int c = judge.compare(h, e2);
        if (c == 2)
            goto workspace;
        if (c < 0 || (c == 0 && (u & 1)))
            --u;
        else
            break;
    }
    while (u < kInfBits) {
        halfway(u, &h, &e2);
        int c = judge.compare(h, e2);
        if (c == 2)
            goto workspace;
        if (c > 0 || (c == 0 && (u & 1)))
            ++u;
        else
            break;
    }
    *bits = u;
    return true;
workspace:
    raise(XERR_INTERNAL, XNUMBER_ERROR_RANGE, kOp, "exact decimal multiply workspace is too small",
          int64_t(start));
    return false;
}

constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// At most 19 significant digits m (non-zero) times 10^q: the exact float
// path or Eisel-Lemire; false leaves the case to the slow path.
inline bool finishShort(uint64_t m, int64_t q, uint64_t signBit, double *out)
{
    if (m <= (uint64_t(1) << 53) && q >= -22 && q <= 22) {
        // Both operands are exact, so one rounding gives the answer.
        double d = double(m);
        d = q < 0 ? d / kExactPow10[-q] : d * kExactPow10[q];
        *out = signBit ? -d : d;
        return true;
    }
    // The 128-bit product is sound for every entry of the table: where it
    // cannot decide (ties, subnormal or overflowing results) it declines.
    uint64_t bits;
    if (q >= kPow10MinExp && q <= 308 && eiselLemire(m, int(q), &bits)) {
        *out = bitsToDouble(bits | signBit);
        return true;
    }
    return false;
}

// Plain text (at most 19 digits, no separator, short exponent) in one
// pass; false sends anything else, errors included, to the full scanner.
inline bool quickParse(const char *text, size_t pos, size_t end, uint64_t signBit, double *out)
{
    uint64_t m = 0;
    const size_t intStart = pos;
    pos = accumulate(text, pos, end, &m);
    size_t digits = pos - intStart;
    size_t fraction = 0;
    if (pos < end && text[pos] == '.') {
        const size_t fracStart = ++pos;
        pos = accumulate(text, pos, end, &m);
        fraction = pos - fracStart;
        digits += fraction;
    }
    if (digits == 0 || digits > 19)
        return false;
    int64_t exp = 0;
    if (pos < end) {
        if ((text[pos] | 0x20) != 'e')
            return false;
        ++pos;
        bool negative = false;
        if (pos < end && (text[pos] == '+' || text[pos] == '-'))
            negative = text[pos++] == '-';
        const size_t expStart = pos;
        while (pos < end && isDigit(text[pos]) && pos - expStart < 6)
            exp = exp * 10 + (text[pos++] - '0');
        if (pos == expStart || pos != end)
            return false;
        if (negative)
            exp = -exp;
    }
    if (m == 0) {
        *out = bitsToDouble(signBit);
        return true;
    }
    return finishShort(m, exp - int64_t(fraction), signBit, out);
}

// Everything the quick path declines: separators, long or zero-led digit
// runs, huge exponents, ties and subnormals, and every malformed text. Kept
// out of line so the quick path does not pay for the digit workspace.
__attribute__((noinline)) bool parseGeneral(const char *text, size_t begin, size_t pos, size_t end,
                                            uint32_t flags, bool negative, double *out)
{
    Scan s;
    s.Negative = negative;
    const uint64_t signBit = negative ? uint64_t(1) << 63 : 0;
    const bool separators = (flags & XNUMBER_PARSE_SEPARATOR) != 0;
    if (!scanDigits(text, end, &pos, separators, s)) {
        formatError("invalid separator in floating-point integer part", pos);
        return false;
    }
    s.IntDigits = s.Digits;
    if (pos < end && text[pos] == '.') {
        ++pos;
        if (!scanDigits(text, end, &pos, separators, s)) {
            formatError("invalid separator in floating-point fraction", pos);
            return false;
        }
    }
    if (s.Digits == 0) {
        formatError("floating-point text has no decimal digit", pos);
        return false;
    }
    if (pos < end) {
        if ((text[pos] | 0x20) != 'e') {
            formatError("unexpected character after floating-point value", pos);
            return false;
        }
        ++pos;
        if (pos < end && (text[pos] == '+' || text[pos] == '-'))
            s.ExpNegative = text[pos++] == '-';
        size_t digitsStart = pos;
        while (pos < end) {
            char c = text[pos];
            if (isDigit(c)) {
                unsigned d = unsigned(c - '0');
                if (!s.ExpOverflow) {
                    if (s.Exp > (UINT64_MAX - d) / 10)
                        s.ExpOverflow = true;
                    else
                        s.Exp = s.Exp * 10 + d;
                }
                ++pos;
            } else if (c == '_' && separators && pos > digitsStart && pos + 1 < end && isDigit(text[pos + 1])) {
                ++pos;
            } else {
                break;
            }
        }
        if (pos == digitsStart || (pos < end && text[pos] == '_')) {
            formatError("floating-point exponent has no valid digit", pos);
            return false;
        }
        if (pos < end) {
            formatError("unexpected character after floating-point value", pos);
            return false;
        }
    }
    if (s.FirstNonZero < 0) {
        *out = bitsToDouble(signBit);
        return true;
    }
    if (s.ExpOverflow) {
        if (s.ExpNegative) {
            *out = bitsToDouble(signBit);
            return true;
        }
        overflowError(begin);
        return false;
    }
    // Power of ten of the last digit in Mantissa; wide enough for any text.
    __int128 e = __int128(s.IntDigits) - 1 - (s.FirstNonZero + s.MantissaCount - 1);
    e += s.ExpNegative ? -__int128(s.Exp) : __int128(s.Exp);
    if (e > 308) {
        overflowError(begin);
        return false;
    }
    if (e < kPow10MinExp) {
        *out = bitsToDouble(signBit);
        return true;
    }
    const int q = int(e);
    const int64_t sig = s.LastNonZero - s.FirstNonZero + 1;
    uint64_t bits;
    if (sig <= 19) {
        if (finishShort(s.Mantissa, q, signBit, out))
            return true;
    } else {
        // The value lies in [m, m + 1) * 10^q: equal roundings of both ends decide.
        uint64_t a, b;
        if (eiselLemire(s.Mantissa, q, &a) && eiselLemire(s.Mantissa + 1, q, &b) && a == b) {
            *out = bitsToDouble(a | signBit);
            return true;
        }
    }
    if (!slowPath(s, q, begin, &bits))
        return false;
    if (bits >= kInfBits) {
        overflowError(begin);
        return false;
    }
    *out = bitsToDouble(bits | signBit);
    return true;
}


bool parseDouble(xstrview view, uint32_t flags, double *out)
{
    const char *text = view.Data;
    size_t begin = 0, end = view.Size;
    if (flags & XNUMBER_PARSE_SPACE)
        trimSpace(text, &begin, &end);
    if (begin == end) {
        formatError("floating-point text is empty", begin);
        return false;
    }
    size_t pos = begin;
    bool negative = false;
    if (text[pos] == '+' || text[pos] == '-') {
        negative = text[pos] == '-';
        if (++pos == end) {
            formatError("floating-point sign is not followed by a value", pos);
            return false;
        }
    }
    const uint64_t signBit = negative ? uint64_t(1) << 63 : 0;
    if (flags & XNUMBER_PARSE_SPECIAL) {
        if (equalsFolded(text + pos, end - pos, "inf") || equalsFolded(text + pos, end - pos, "infinity")) {
            *out = bitsToDouble(kInfBits | signBit);
            return true;
        }
        if (equalsFolded(text + pos, end - pos, "nan")) {
            *out = bitsToDouble(0x7FF8000000000000u | signBit);
            return true;
        }
    }
    if (quickParse(text, pos, end, signBit, out))
        return true;
    return parseGeneral(text, begin, pos, end, flags, negative, out);
}
}  // namespace
}  // namespace tuz::number

extern "C" bool tuzNumParse(xstrview Text, uint32_t iFlags, double *pValue)
{
    if (!pValue || (!Text.Data && Text.Size)) {
        tuzRaiseArgument();
        return false;
    }
    if (iFlags & ~uint32_t(XNUMBER_PARSE_SPACE | XNUMBER_PARSE_SEPARATOR | XNUMBER_PARSE_SPECIAL)) {
        tuz::number::raise(XERR_VALUE, XNUMBER_ERROR_CONFIG, "num-parse", "invalid floating-point parse flags");
        return false;
    }
    return tuz::number::parseDouble(Text, iFlags, pValue);
}
