/* ASCII helpers every area shares, locale-free and for any character unit
 * (char, uint8_t, UTF-16 and UTF-32 units): case folding, the classes the
 * parsers test, hexadecimal digit values and case-insensitive comparison. Units
 * outside ASCII are never letters, digits or spaces and fold to themselves. */
#ifndef TUZ_CORE_ASCII_H
#define TUZ_CORE_ASCII_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tuz::core {

template <typename C>
constexpr C asciiLower(C c)
{
    return c >= C('A') && c <= C('Z') ? C(c + 32) : c;
}

template <typename C>
constexpr C asciiUpper(C c)
{
    return c >= C('a') && c <= C('z') ? C(c - 32) : c;
}

template <typename C>
constexpr bool isAsciiDigit(C c)
{
    return c >= C('0') && c <= C('9');
}

template <typename C>
constexpr bool isAsciiAlpha(C c)
{
    return (c >= C('a') && c <= C('z')) || (c >= C('A') && c <= C('Z'));
}

/* Space, horizontal and vertical tab, line feed, form feed, carriage return. */
template <typename C>
constexpr bool isAsciiSpace(C c)
{
    return c == C(' ') || (c >= C('\t') && c <= C('\r'));
}

namespace detail {

// A table, since random digits make range tests mispredict.
struct HexTable {
    int8_t value[256];
    constexpr HexTable() : value()
    {
        for (int c = 0; c < 256; c++)
            value[c] = c >= '0' && c <= '9'   ? int8_t(c - '0')
                       : c >= 'a' && c <= 'f' ? int8_t(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? int8_t(c - 'A' + 10)
                                              : int8_t(-1);
    }
};

inline constexpr HexTable kHexTable;

} // namespace detail

/* The value of a hexadecimal digit in either case; -1 for anything else. */
template <typename C>
constexpr int hexValue(C c)
{
    // Through the unsigned type: a negative char is a byte above 0x7F, never a digit.
    using U = std::make_unsigned_t<C>;
    const U u = U(c);
    return u <= 0xFF ? detail::kHexTable.value[u] : -1;
}

/* Whether the n units at a and b are equal ignoring ASCII case. */
template <typename C>
constexpr bool asciiEqualFold(const C *a, const C *b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

} // namespace tuz::core

#endif
