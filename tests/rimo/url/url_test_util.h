// Helpers of the URL tests: views of literals, texts of views, and the
// library's contract errors.
#ifndef RIMO_TESTS_URL_TEST_UTIL_H
#define RIMO_TESTS_URL_TEST_UTIL_H

#include <tuz/memory.h>
#include <tuz/url.h>

#include <cstring>
#include <string>

#include "rimo/written.h"
#include "tuz/expect_error.h"

inline xstrview sv(const std::string &s) { return {s.data(), s.size()}; }
inline xstrview sv(const char *s) { return {s, strlen(s)}; }
inline std::string text(xstrview v) { return v.Data ? std::string(v.Data, v.Size) : std::string(); }

inline void expectRimo(xerrkind kind, int32_t code, cstr message)
{
    expectError({kind, "rimo", code, nullptr, message});
}
inline void expectRimoArgument() { expectRimo(XERR_ARGUMENT, 1, "invalid argument"); }
inline void expectRimoValue() { expectRimo(XERR_VALUE, 2, "invalid value"); }
inline void expectRimoOverflow() { expectRimo(XERR_RANGE, 4, "size overflow"); }
inline void expectRimoOutOfRange() { expectRimo(XERR_RANGE, 5, "range is out of bounds"); }
inline void expectNoError()
{
    const xerror *e = tuzGetError();
    EXPECT_EQ(e, nullptr) << (e ? tuzErrorMessage(e) : "");
    tuzClearError();
}

inline std::string urlText(const xurl &url)
{
    return written([&](void *o, size_t c, size_t *s) { return tuzUrlWrite(&url, o, c, s); });
}

// tuzUrlResolve's text for a base and a reference; "!" on failure.
inline std::string resolved(const xurl &base, const std::string &ref)
{
    return written([&](void *o, size_t c, size_t *s) { return tuzUrlResolve(&base, sv(ref), o, c, s); });
}

inline std::string normalized(const std::string &path)
{
    return written([&](void *o, size_t c, size_t *s) { return tuzUrlPathNormalize(sv(path), o, c, s); });
}

#endif
