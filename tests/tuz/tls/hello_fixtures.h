// Helpers of the hello and extension tests: hex input, byte builders for
// extensions and hello bodies, the TLS error check with its offset, and the
// "output untouched" sweep that mutates every byte of a valid input.
#ifndef TUZ_TESTS_TLS_HELLO_FIXTURES_H
#define TUZ_TESTS_TLS_HELLO_FIXTURES_H

#include <tuz/error.h>
#include <tuz/tls_codec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace hello_fixtures {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string &text)
{
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0)
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string toHex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline xbytesview view(const Bytes &b) { return {b.data(), b.size()}; }
// A view of bytes kept alive until the test program ends, for outputs that
// borrow an input built in the call expression.
inline xbytesview held(Bytes b)
{
    static std::vector<Bytes> *kept = new std::vector<Bytes>;
    kept->push_back(std::move(b));
    return view(kept->back());
}
inline Bytes bytesOf(xbytesview v) { return v.Size ? Bytes(v.Data, v.Data + v.Size) : Bytes{}; }

inline Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes u8(size_t v) { return {uint8_t(v)}; }
inline Bytes u16(size_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes u24(size_t v) { return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes u32(size_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes vec8(const Bytes &b) { return u8(b.size()) + b; }
inline Bytes vec16(const Bytes &b) { return u16(b.size()) + b; }
inline Bytes ext(uint16_t type, const Bytes &data) { return u16(type) + vec16(data); }
inline Bytes fill(size_t n, uint8_t v) { return Bytes(n, v); }

// A ClientHello body: version 0x0303, a patterned random, the given session
// id, suites, compression methods and extension vector (none when empty).
inline Bytes clientHello(const Bytes &extensions, const Bytes &sid = {}, const Bytes &suites = {0x13, 0x01},
                         const Bytes &compression = {0})
{
    Bytes b = u16(0x0303) + fill(32, 0x11) + vec8(sid) + vec16(suites) + vec8(compression);
    if (!extensions.empty())
        b = b + vec16(extensions);
    return b;
}

inline Bytes retryRandom()
{
    return hex("CF21AD74E59A6111BE1D8C021E65B891C2A211167ABB8C5E079E09E2C8A8339C");
}

inline Bytes serverHello(const Bytes &extensions, bool retry = false, const Bytes &sid = {}, uint16_t suite = 0x1301)
{
    Bytes b = u16(0x0303) + (retry ? retryRandom() : fill(32, 0x22)) + vec8(sid) + u16(suite) + u8(0);
    if (!extensions.empty())
        b = b + vec16(extensions);
    return b;
}

// Common extension data.
inline Bytes versions13() { return vec8(u16(0x0304) + u16(0x0303)); }
inline Bytes shares(uint16_t group, const Bytes &key) { return vec16(u16(group) + vec16(key)); }
inline Bytes sniList(const std::string &host)
{
    return vec16(u8(0) + vec16(Bytes(host.begin(), host.end())));
}
inline Bytes alpn(const std::vector<std::string> &names)
{
    Bytes list;
    for (auto &n : names)
        list = list + vec8(Bytes(n.begin(), n.end()));
    return vec16(list);
}

struct TlsError {
    xerrkind kind;
    int32_t code;
    const char *operation; // null: not checked
    const char *message;
    long long offset; // -1: no offset
};

// Checks and clears the current error.
inline void expectTls(const TlsError &want, const std::string &where = "")
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr) << where << ": no error, expected " << want.message;
    EXPECT_EQ(tuzErrorKind(e), want.kind) << where << ": " << tuzErrorMessage(e);
    EXPECT_STREQ(tuzErrorDomain(e), TUZ_TLS_DOMAIN) << where;
    EXPECT_EQ(tuzErrorCode(e), want.code) << where << ": " << tuzErrorMessage(e);
    if (want.operation) {
        EXPECT_STREQ(tuzErrorOperation(e), want.operation) << where;
    }
    EXPECT_STREQ(tuzErrorMessage(e), want.message) << where;
    const char *data = tuzErrorData(e);
    if (want.offset < 0) {
        EXPECT_TRUE(!data || !*data) << where << ": data " << data;
    } else {
        EXPECT_EQ(std::string(data ? data : ""), "offset=" + std::to_string(want.offset)) << where;
    }
    tuzClearError();
}

// Runs `parse` on every single-byte change and every truncation of a valid
// input with the output filled with a pattern; a failing call must leave the
// output's bytes as they were. Returns how many variants failed.
template <typename Out>
size_t sweepUntouched(const Bytes &valid, const std::function<bool(xbytesview, Out *)> &parse)
{
    size_t failures = 0;
    auto run = [&](const Bytes &input, const std::string &what) {
        // Raw storage: the pattern need not be a valid value of Out.
        alignas(Out) unsigned char out[sizeof(Out)], before[sizeof(Out)];
        std::memset(out, 0xA5, sizeof out);
        std::memset(before, 0xA5, sizeof before);
        if (!parse(view(input), reinterpret_cast<Out *>(out))) {
            ++failures;
            EXPECT_EQ(std::memcmp(out, before, sizeof out), 0) << what;
            EXPECT_NE(tuzGetError(), nullptr) << what;
            tuzClearError();
        }
    };
    for (size_t i = 0; i < valid.size(); ++i) {
        for (uint8_t delta : {uint8_t(1), uint8_t(0x80), uint8_t(0xFF)}) {
            Bytes m = valid;
            m[i] = uint8_t(m[i] + delta);
            run(m, "byte " + std::to_string(i) + " +" + std::to_string(delta));
        }
        for (uint8_t v : {uint8_t(0), uint8_t(0xFF)}) {
            Bytes m = valid;
            m[i] = v;
            run(m, "byte " + std::to_string(i) + " = " + std::to_string(v));
        }
        run(Bytes(valid.begin(), valid.begin() + i), "truncated to " + std::to_string(i));
    }
    return failures;
}

} // namespace hello_fixtures

#endif
