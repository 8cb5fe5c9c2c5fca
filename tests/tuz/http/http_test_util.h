// Helpers of the HTTP syntax tests: views over std::string, the preset errors
// the functions raise, the writer contract checked once for every writer, and
// records placed at odd addresses (the functions accept unaligned storage).
#ifndef TUZ_TESTS_HTTP_TEST_UTIL_H
#define TUZ_TESTS_HTTP_TEST_UTIL_H

#include <tuz/error.h>
#include <tuz/http.h>
#include <tuz/memory.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tuz/expect_error.h"

inline xstrview sv(const std::string &s) { return xstrview{s.data(), s.size()}; }
inline xstrview sv(const char *s) { return xstrview{s, strlen(s)}; }
inline std::string text(xstrview v) { return v.Data ? std::string(v.Data, v.Size) : std::string(); }

inline void expectValue() { expectError({XERR_VALUE, "tuz.core", 1, "value"}); }
inline void expectRange() { expectError({XERR_RANGE, "tuz.core", 2, "index"}); }
inline void expectNoError()
{
    EXPECT_EQ(tuzGetError(), nullptr);
    tuzClearError();
}

// A writer: (output, capacity, size out) -> bool.
using Writer = std::function<bool(void *, size_t, size_t *)>;

// The writer contract: the size query gives the exact size, one byte short is
// refused (RANGE unless told otherwise) with the size stored and nothing
// written, and the exact capacity writes the text and nothing past it.
inline void expectWrites(const Writer &write, const std::string &want,
                         const std::function<void()> &expectShort = expectRange)
{
    size_t size = 12345;
    ASSERT_TRUE(write(nullptr, 0, &size));
    EXPECT_EQ(size, want.size());
    std::vector<char> buf(want.size() + 8, '#');
    if (!want.empty()) {
        size = 0;
        EXPECT_FALSE(write(buf.data(), want.size() - 1, &size));
        expectShort();
        EXPECT_EQ(size, want.size());
        EXPECT_EQ(std::string(buf.data(), buf.size()), std::string(buf.size(), '#'));
    }
    size = 0;
    ASSERT_TRUE(write(buf.data(), want.size(), &size));
    EXPECT_EQ(size, want.size());
    EXPECT_EQ(std::string(buf.data(), size), want);
    EXPECT_EQ(std::string(buf.data() + want.size(), 8), std::string(8, '#'));
}

// A refusing writer leaves its output alone.
inline void expectRefuses(const Writer &write, void (*expect)())
{
    char buf[64];
    memset(buf, '#', sizeof buf);
    size_t size = 777;
    EXPECT_FALSE(write(buf, sizeof buf, &size));
    expect();
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#'));
}

// Caller storage for T at an address one byte past alignment.
template <class T>
struct Unaligned {
    alignas(16) unsigned char bytes[sizeof(T) * 8 + 1];
    T *at(size_t i = 0) { return reinterpret_cast<T *>(bytes + 1 + i * sizeof(T)); }
    T get(size_t i = 0) const
    {
        T v;
        memcpy(&v, bytes + 1 + i * sizeof(T), sizeof v);
        return v;
    }
    void set(const T &v, size_t i = 0) { memcpy(bytes + 1 + i * sizeof(T), &v, sizeof v); }
};

// Fields over owned name/value strings.
struct Fields {
    std::vector<std::string> text;
    std::vector<rimofield> f;
    Fields(std::initializer_list<std::pair<const char *, const char *>> list)
    {
        text.reserve(list.size() * 2);
        for (auto &p : list) {
            text.emplace_back(p.first);
            text.emplace_back(p.second);
        }
        for (size_t i = 0; i < text.size(); i += 2)
            f.push_back(rimofield{sv(text[i]), sv(text[i + 1])});
    }
    const rimofield *data() const { return f.data(); }
    size_t size() const { return f.size(); }
};

#endif
