/* The DER form of ECDSA signatures: SEQUENCE { INTEGER r, INTEGER s }
 * written with minimal lengths and minimal non-negative integers, and read
 * back accepting only that canonical form (no long lengths below 128, no
 * redundant or missing sign bytes, no trailing bytes). Both sides work in
 * local storage and publish only complete results. */
#include "crypto/ec_internal.h"
#include "core/error_internal.h"

#include <cstring>

namespace tuz::crypto::ec {

namespace {

constexpr size_t kMaxScalar = 66;
constexpr size_t kMaxDer = 3 + 2 * (2 + 1 + kMaxScalar);

// Appends INTEGER v (big-endian, n bytes) at out; returns the bytes written.
size_t putInteger(uint8_t *out, const uint8_t *v, size_t n)
{
    while (n > 1 && *v == 0) {
        ++v;
        --n;
    }
    size_t pad = *v >> 7, at = 0;
    out[at++] = 0x02;
    out[at++] = (uint8_t)(n + pad);
    if (pad)
        out[at++] = 0x00;
    std::memcpy(out + at, v, n);
    return at + n;
}

// Encodes r || s into out (kMaxDer bytes); returns the size.
size_t encodeDer(uint8_t *out, const uint8_t *raw, size_t n)
{
    uint8_t body[kMaxDer];
    size_t len = putInteger(body, raw, n);
    len += putInteger(body + len, raw + n, n);
    size_t at = 0;
    out[at++] = 0x30;
    if (len > 127)
        out[at++] = 0x81;
    out[at++] = (uint8_t)len;
    std::memcpy(out + at, body, len);
    return at + len;
}

// A definite length in minimal form: 0..127, or 0x81 and 128..255.
bool readLength(const uint8_t *der, size_t size, size_t &pos, size_t &length)
{
    if (pos >= size)
        return false;
    uint8_t b = der[pos++];
    if (b < 0x80) {
        length = b;
        return true;
    }
    if (b != 0x81 || pos >= size || der[pos] < 0x80)
        return false;
    length = der[pos++];
    return true;
}

// One canonical non-negative INTEGER right-aligned into out (n bytes).
bool readInteger(const uint8_t *der, size_t size, size_t &pos, uint8_t *out, size_t n)
{
    size_t length;
    if (pos >= size || der[pos++] != 0x02 || !readLength(der, size, pos, length) || length == 0 ||
        length > size - pos)
        return false;
    const uint8_t *v = der + pos;
    pos += length;
    if (v[0] & 0x80)
        return false;
    if (v[0] == 0x00 && length > 1) {
        if (!(v[1] & 0x80))
            return false;
        ++v;
        --length;
    }
    if (length > n)
        return false;
    std::memset(out, 0, n - length);
    std::memcpy(out + n - length, v, length);
    return true;
}

} // namespace

bool ecdsaDerDecode(const uint8_t *der, size_t derSize, uint8_t *raw, size_t n)
{
    uint8_t out[2 * kMaxScalar];
    size_t pos = 1, length;
    if (derSize < 2 || der[0] != 0x30 || !readLength(der, derSize, pos, length) || length != derSize - pos ||
        !readInteger(der, derSize, pos, out, n) || !readInteger(der, derSize, pos, out + n, n) || pos != derSize)
        return false;
    std::memcpy(raw, out, 2 * n);
    return true;
}

} // namespace tuz::crypto::ec

using namespace tuz::crypto::ec;

extern "C" {

bool tuzEcdsaDerEncode(const void *raw, size_t scalarSize, void *der, size_t capacity, size_t *size)
{
    if (!raw || !size || scalarSize < 1 || scalarSize > kMaxScalar || (!der && capacity) ||
        tuzMemRangesOverlap(size, sizeof *size, raw, 2 * scalarSize)) {
        tuzRaiseArgument();
        return false;
    }
    uint8_t out[kMaxDer];
    size_t n = encodeDer(out, static_cast<const uint8_t *>(raw), scalarSize);
    if (!der) {
        *size = n;
        return true;
    }
    if (tuzMemRangesOverlap(size, sizeof *size, der, capacity)) {
        tuzRaiseArgument();
        return false;
    }
    *size = n;
    if (capacity < n) {
        tuzRaiseRange();
        return false;
    }
    std::memcpy(der, out, n);
    return true;
}

bool tuzEcdsaDerDecode(const void *der, size_t derSize, void *raw, size_t scalarSize)
{
    if (!der || !raw || scalarSize < 1 || scalarSize > kMaxScalar) {
        tuzRaiseArgument();
        return false;
    }
    if (!ecdsaDerDecode(static_cast<const uint8_t *>(der), derSize, static_cast<uint8_t *>(raw), scalarSize)) {
        curveError("ecdsa-der-decode", "the ECDSA signature is not canonical DER", XCRYPTO_ERROR_SIGNATURE);
        return false;
    }
    return true;
}

} // extern "C"
