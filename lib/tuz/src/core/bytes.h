/* Byte-level helpers every area shares: unaligned loads and stores of 16, 24,
 * 32 and 64 bits in both byte orders, a variable-width big-endian load for
 * length fields, the power-of-two test and a bounded read cursor whose reads
 * fail instead of running past the end. The exported tuzLoad and tuzStore
 * functions wrap these for applications. */
#ifndef TUZ_CORE_BYTES_H
#define TUZ_CORE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tuz::core {

inline uint16_t loadLe16(const void *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline uint32_t loadLe32(const void *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline uint64_t loadLe64(const void *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint32_t loadLe24(const void *p)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16;
}

inline uint16_t loadBe16(const void *p) { return __builtin_bswap16(loadLe16(p)); }
inline uint32_t loadBe32(const void *p) { return __builtin_bswap32(loadLe32(p)); }
inline uint64_t loadBe64(const void *p) { return __builtin_bswap64(loadLe64(p)); }

inline uint32_t loadBe24(const void *p)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | uint32_t(b[2]);
}

/* The big-endian value of the first n bytes (n at most 8; 0 gives 0): DER
 * and TLS lengths whose width is only known at run time. */
inline uint64_t loadBeN(const void *p, size_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v << 8 | b[i];
    return v;
}

inline void storeLe16(void *p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void storeLe32(void *p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void storeLe64(void *p, uint64_t v) { std::memcpy(p, &v, 8); }
inline void storeBe16(void *p, uint16_t v) { storeLe16(p, __builtin_bswap16(v)); }
inline void storeBe32(void *p, uint32_t v) { storeLe32(p, __builtin_bswap32(v)); }
inline void storeBe64(void *p, uint64_t v) { storeLe64(p, __builtin_bswap64(v)); }

/* 24-bit stores write the low three bytes of v. */
inline void storeLe24(void *p, uint32_t v)
{
    auto *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
}

inline void storeBe24(void *p, uint32_t v)
{
    auto *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v >> 16);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v);
}

constexpr bool isPowerOfTwo(size_t v) { return v != 0 && (v & (v - 1)) == 0; }

/* A read position over [data, data + size). Every read checks the bytes left
 * first and, when too few remain, fails without moving or writing its output,
 * so a parser can try a read and report where it stopped. */
class ByteReader {
public:
    constexpr ByteReader() = default;
    ByteReader(const void *data, size_t size) : data_(static_cast<const uint8_t *>(data)), size_(size) {}

    size_t offset() const { return offset_; }
    size_t remaining() const { return size_ - offset_; }
    bool done() const { return offset_ == size_; }
    /* The unread bytes (valid for remaining() bytes). */
    const uint8_t *current() const { return data_ + offset_; }

    /* The next n bytes, moving past them; nullptr when fewer remain. A reader
     * over no data gives nullptr for n == 0 as well: skip() tells the cases apart. */
    const uint8_t *take(size_t n)
    {
        const uint8_t *p = current();
        return skip(n) ? p : nullptr;
    }

    bool skip(size_t n)
    {
        if (n > remaining())
            return false;
        offset_ += n;
        return true;
    }

    bool copy(void *out, size_t n)
    {
        if (n > remaining())
            return false;
        if (n)
            std::memcpy(out, current(), n);
        offset_ += n;
        return true;
    }

    /* A reader over the next n bytes (a length-prefixed field), moving past them. */
    bool sub(size_t n, ByteReader &out)
    {
        if (n > remaining())
            return false;
        out = ByteReader(current(), n);
        offset_ += n;
        return true;
    }

    bool u8(uint8_t &v) { return read<uint8_t, 1>(v, [](const uint8_t *p) { return *p; }); }
    bool be16(uint16_t &v) { return read<uint16_t, 2>(v, loadBe16); }
    bool be24(uint32_t &v) { return read<uint32_t, 3>(v, loadBe24); }
    bool be32(uint32_t &v) { return read<uint32_t, 4>(v, loadBe32); }
    bool be64(uint64_t &v) { return read<uint64_t, 8>(v, loadBe64); }
    bool le16(uint16_t &v) { return read<uint16_t, 2>(v, loadLe16); }
    bool le24(uint32_t &v) { return read<uint32_t, 3>(v, loadLe24); }
    bool le32(uint32_t &v) { return read<uint32_t, 4>(v, loadLe32); }
    bool le64(uint64_t &v) { return read<uint64_t, 8>(v, loadLe64); }

private:
    template <typename T, size_t N, typename Load>
    bool read(T &v, Load load)
    {
        if (N > remaining())
            return false;
        v = T(load(current()));
        offset_ += N;
        return true;
    }

    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t offset_ = 0;
};

} // namespace tuz::core

#endif
