// Helpers of the WebSocket tests: byte strings written in hex, views, and the
// error checks of the module's domains.
#ifndef TUZ_TESTS_WEBSOCKET_TEST_UTIL_H
#define TUZ_TESTS_WEBSOCKET_TEST_UTIL_H

#include <tuz/error.h>
#include <tuz/websocket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tuz/expect_error.h"

// "81 05 48" -> bytes; blanks are ignored.
inline std::string hex(const char *text)
{
    std::string out;
    // -1 means that no first digit is waiting.
    int high = -1;
    for (const char *p = text; *p; ++p) {
        int v = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
                                                : *p >= 'A' && *p <= 'F' ? *p - 'A' + 10 : -1;
        // Skips any character that is not a hex digit, and keeps a waiting digit, so "8 1" also
        // gives 81. An unpaired last digit is dropped.
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(char(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// The views borrow the string's bytes, so a temporary lasts only until the end of the full
// expression.
inline xbytesview bv(const std::string &s) { return xbytesview{reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }
inline xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }
inline xstrview sv(const char *s) { return xstrview{s, strlen(s)}; }
// Constructing a string from a null pointer is not allowed, so an empty view is handled apart.
inline std::string text(xstrview v) { return v.Data ? std::string(v.Data, v.Size) : std::string(); }

inline void expectNoError()
{
    EXPECT_EQ(tuzGetError(), nullptr) << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
    // Cleared even after a mismatch, so one stray error does not fail later checks too.
    tuzClearError();
}

#endif
