/* Shared internals of the number module: the 128-bit power-of-ten table, the
 * parsed format spec and the layout (sign, prefix, zero padding, grouping,
 * width) that integer and floating-point display formatting both use, the
 * output-buffer contract and the module's error helpers. */
#ifndef TUZ_NUMBER_INTERNAL_H
#define TUZ_NUMBER_INTERNAL_H

#include <tuz/memory.h>
#include <tuz/number.h>

#include "core/ascii.h"
#include "core/error_internal.h"

#include <cstring>
#include <string_view>

namespace tuz::number {

struct Pow10Entry {
    uint64_t High;
    uint64_t Low;
};

constexpr int kPow10MinExp = -343;
constexpr int kPow10MaxExp = 324;
constexpr int kPow10Count = kPow10MaxExp - kPow10MinExp + 1;

}  // namespace tuz::number

// floor(10^k * 2^s) in [2^127, 2^128), s = 127 - floorLog2Pow10(k).
#include "number/number_pow5_table.h"

namespace tuz::number {

inline const Pow10Entry &pow10Entry(int k) { return kPow10Table[k - kPow10MinExp]; }

// floor(k * log2(10)) for the table's range of k.
constexpr int floorLog2Pow10(int k) { return (k * 217706) >> 16; }

inline uint64_t doubleToBits(double d)
{
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    return bits;
}

inline double bitsToDouble(uint64_t bits)
{
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

// Narrows [*begin, *end) past ASCII whitespace (bytes 9-13 and 32).
inline void trimSpace(const char *text, size_t *begin, size_t *end)
{
    while (*begin < *end && core::isAsciiSpace(text[*begin]))
        ++*begin;
    while (*end > *begin && core::isAsciiSpace(text[*end - 1]))
        --*end;
}

// Eight ASCII digits at once (SWAR): all-digit test and value.
inline uint64_t load8(const char *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

inline bool allDigits8(uint64_t v)
{
    return ((v + 0x4646464646464646u) | (v - 0x3030303030303030u)) & 0x8080808080808080u ? false : true;
}

inline uint32_t value8(uint64_t v)
{
    v -= 0x3030303030303030u;
    v = v * 10 + (v >> 8);
    v = (((v & 0x000000FF000000FFu) * 0x000F424000000064u) +
         (((v >> 16) & 0x000000FF000000FFu) * 0x0000271000000001u)) >> 32;
    return uint32_t(v);
}

// Accumulates plain digits into m (wrapping past 19 digits; the caller
// checks the count) and returns the position after them.
inline size_t accumulate(const char *text, size_t pos, size_t end, uint64_t *m)
{
    uint64_t v = *m;
    while (end - pos >= 8) {
        uint64_t chunk = load8(text + pos);
        if (!allDigits8(chunk))
            break;
        v = v * 100000000u + value8(chunk);
        pos += 8;
    }
    while (pos < end && unsigned(text[pos] - '0') < 10)
        v = v * 10 + unsigned(text[pos++] - '0');
    *m = v;
    return pos;
}

// Raises a "tuz.number" error; offset < 0 leaves the data text empty.
void raise(xerrkind kind, int32_t code, const char *operation, const char *message, int64_t offset = -1);

// Output-buffer contract shared by every writer. check() runs before the
// text is produced; finish() copies the measured text or reports the size.
inline bool outputArgsValid(const char *output, size_t capacity, const size_t *outputSize)
{
    if (!outputSize || (!output && capacity != 0) ||
        (output && tuzMemRangesOverlap(output, capacity, outputSize, sizeof *outputSize))) {
        tuzRaiseArgument();
        return false;
    }
    return true;
}
bool outputDeliver(const char *text, size_t size, char *output, size_t capacity, size_t *outputSize);

struct FormatSpec {
    char Sign = '-';     // '-' or '+'
    bool HasSign = false;
    bool Alternate = false;
    bool Zero = false;
    bool HasWidth = false;
    uint64_t Width = 0;
    char Group = 0;      // 0, ',' or '_'
    size_t GroupOffset = 0;
    bool HasPrecision = false;
    size_t PrecisionOffset = 0;
    uint32_t Precision = 0;
    char Type = 0;       // 0 when absent
    size_t TypeOffset = 0;
};

// Parses [+|-][#][0][width][,|_][.precision][type]; errors carry the offset.
bool parseFormatSpec(std::string_view spec, const char *operation, FormatSpec *out);

// The layout of a formatted number. Body is split into the integer digits
// (grouped and zero padded) and the rest (fraction, exponent, suffix).
struct Layout {
    char Sign = 0;                 // 0, '-' or '+'
    std::string_view Prefix;       // "0x" and friends
    std::string_view Digits;       // grouped and zero padded
    std::string_view Rest;         // written as is after the digits
    char Group = 0;
    uint32_t GroupSize = 3;
    bool Zero = false;
    uint64_t Width = 0;
};

// Measures the layout (size without NUL) or fails with the layout errors.
bool layoutMeasure(const Layout &layout, const char *operation, size_t *size, uint64_t *zeros);
// Writes exactly size bytes plus a NUL into output.
void layoutWrite(const Layout &layout, size_t size, uint64_t zeros, char *output);

// Runs the layout through the buffer contract.
bool layoutDeliver(const Layout &layout, const char *operation, char *output, size_t capacity,
                   size_t *outputSize);

// Shared body of the ...String forms: measure, allocate size + 1, write.
// write(output, capacity, outputSize) is the caller-buffer form.
template <typename Write>
str measureAndAllocate(size_t *sizeOut, Write &&write)
{
    size_t size = 0;
    if (!write(nullptr, 0, &size))
        return nullptr;
    if (size == SIZE_MAX) {
        tuzRaiseSizeOverflow();
        return nullptr;
    }
    str text = static_cast<str>(tuzMallocAt(size + 1, TUZ_HERE));
    if (!text)
        return nullptr;
    if (!write(text, size + 1, &size)) {
        tuzFree(text);
        return nullptr;
    }
    if (sizeOut)
        *sizeOut = size;
    return text;
}

// Shared body of the ...FormatSized forms: the size slot must exist and lie
// outside the format text; it is zeroed first and set on success only.
template <typename Write>
str formatSized(xstrview format, size_t *outputSize, Write &&write)
{
    if (!outputSize || (format.Data && tuzMemRangesOverlap(format.Data, format.Size, outputSize,
                                                           sizeof *outputSize))) {
        raise(XERR_ARGUMENT, XNUMBER_ERROR_CONFIG, "format-sized", "invalid or overlapping output size");
        return nullptr;
    }
    *outputSize = 0;
    size_t size = 0;
    str text = measureAndAllocate(&size, write);
    if (text)
        *outputSize = size;
    return text;
}

// Unsigned digits of a value in a base into the end of a 64-byte scratch;
// returns the first digit.
char *writeDigits(uint64_t value, uint32_t base, bool upper, char *end);

struct DigitPairs {
    char Text[200];
    constexpr DigitPairs() : Text()
    {
        for (int i = 0; i < 100; ++i) {
            Text[2 * i] = char('0' + i / 10);
            Text[2 * i + 1] = char('0' + i % 10);
        }
    }
};
inline constexpr DigitPairs kPairs;

// Decimal digits ending at end; returns the first. Eight digits per 64-bit
// division, then cheaper 32-bit pairs.
inline char *writeDecimal(uint64_t value, char *end)
{
    char *p = end;
    while (value >= 100000000) {
        const uint32_t low = uint32_t(value % 100000000);
        value /= 100000000;
        const uint32_t a = low / 10000, b = low % 10000;
        p -= 8;
        memcpy(p, kPairs.Text + 2 * (a / 100), 2);
        memcpy(p + 2, kPairs.Text + 2 * (a % 100), 2);
        memcpy(p + 4, kPairs.Text + 2 * (b / 100), 2);
        memcpy(p + 6, kPairs.Text + 2 * (b % 100), 2);
    }
    uint32_t v = uint32_t(value);
    while (v >= 100) {
        p -= 2;
        memcpy(p, kPairs.Text + 2 * (v % 100), 2);
        v /= 100;
    }
    if (v >= 10) {
        p -= 2;
        memcpy(p, kPairs.Text + 2 * v, 2);
    } else {
        *--p = char('0' + v);
    }
    return p;
}

// Shortest round-trip digits of a positive finite double: digits (no
// trailing zeros) into out, returns count; *exponent is the decimal
// exponent of the first digit.
int shortestDigits(double value, char *out, int *exponent);

}  // namespace tuz::number

#endif
