// Helpers of the DER, PEM and X.509 tests: hex fixtures, a small TLV builder,
// exact-size heap copies (so AddressSanitizer sees any read past the end) and
// a check of the current error down to its message and "offset=N" data.
#ifndef TUZ_TESTS_DER_TEST_UTIL_H
#define TUZ_TESTS_DER_TEST_UTIL_H

#include <tuz/error.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace dertest {

using Bytes = std::string;

// "30 03 02 01 05" (spaces optional) to bytes.
inline Bytes unhex(const std::string &text)
{
    Bytes out;
    int nibble = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0)
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back((char)(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

inline std::string tohex(const void *data, size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; ++i) {
        if (i)
            out.push_back(' ');
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

inline std::string tohex(const Bytes &b) { return tohex(b.data(), b.size()); }

// Definite-length TLV with a one-octet identifier.
inline Bytes tlv(uint8_t tag, const Bytes &content)
{
    Bytes out(1, (char)tag);
    size_t n = content.size();
    if (n < 128) {
        out.push_back((char)n);
    } else {
        Bytes len;
        for (size_t v = n; v; v >>= 8)
            len.insert(len.begin(), (char)(v & 0xFF));
        out.push_back((char)(0x80 | len.size()));
        out += len;
    }
    return out + content;
}

inline Bytes seq(const Bytes &content) { return tlv(0x30, content); }
inline Bytes set(const Bytes &content) { return tlv(0x31, content); }

// A heap block of exactly the input's size: reading past it is a sanitizer error.
class Exact {
public:
    explicit Exact(const Bytes &b) : size_(b.size()), data_(static_cast<uint8_t *>(std::malloc(b.size() ? b.size() : 1)))
    {
        if (size_)
            std::memcpy(data_, b.data(), size_);
    }
    ~Exact() { std::free(data_); }
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
    const uint8_t *data() const { return data_; }
    const char *text() const { return reinterpret_cast<const char *>(data_); }
    size_t size() const { return size_; }

private:
    size_t size_;
    uint8_t *data_;
};

struct Failure {
    xerrkind kind;
    const char *domain;
    int32_t code;
    const char *operation; // nullptr: not checked
    const char *message;   // nullptr: not checked
    long long offset;      // -1: no data; -2: not checked
};

// Checks the current error and clears it.
inline void expectFailure(const Failure &want, const std::string &where = "")
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr) << where << ": no current error";
    EXPECT_EQ(tuzErrorKind(e), want.kind) << where << ": " << tuzErrorMessage(e);
    EXPECT_STREQ(tuzErrorDomain(e), want.domain) << where;
    EXPECT_EQ(tuzErrorCode(e), want.code) << where << ": " << tuzErrorMessage(e);
    if (want.operation) {
        EXPECT_STREQ(tuzErrorOperation(e), want.operation) << where;
    }
    if (want.message) {
        EXPECT_STREQ(tuzErrorMessage(e), want.message) << where;
    }
    if (want.offset != -2) {
        std::string data = want.offset < 0 ? "" : "offset=" + std::to_string(want.offset);
        EXPECT_EQ(std::string(tuzErrorData(e)), data) << where << ": " << tuzErrorMessage(e);
    }
    tuzClearError();
}

inline Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string dataDir() { return std::string(NUVO_SOURCE_DIR) + "/tests/data/x509"; }

}  // namespace dertest

#endif
