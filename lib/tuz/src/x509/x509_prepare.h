/* RFC 4518 string preparation of DirectoryString values for Name comparison:
 * the Unicode 3.2 tables (generated into x509_prepare_tables.cpp), the
 * growable arrays with inline room that keep a comparison off the heap for
 * ordinary names, and the prepare and compare steps the Name module calls.
 * Values that are all ASCII are not copied: they are mapped while compared. */
#ifndef TUZ_X509_PREPARE_H
#define TUZ_X509_PREPARE_H

#include <tuz/memory.h>

#include <cstring>
#include <iterator>
#include <type_traits>

#include "core/error_internal.h"
#include "x509/x509_internal.h"

namespace tuz::x509 {

namespace tables {

/* point << 43 | count << 38 | offset; the pool holds three 21-bit points a word. */
struct Mapping {
    const uint64_t *index;
    size_t count;
    const uint64_t *pool;
};
struct Classes {
    const uint32_t *entries; /* point << 8 | combining class */
    size_t count;
};
struct Pairs {
    const uint64_t *entries; /* first << 42 | second << 21 | composite */
    size_t count;
};
struct Ranges {
    const uint64_t *entries; /* low << 21 | high */
    size_t count;
};
struct Tables {
    Mapping fold;
    Mapping decomposition;
    Classes combiningClass;
    Pairs composition;
    Ranges prohibited;
    Ranges combiningMarks;
};

const Tables &prepareTables();

template <class T, size_t N>
constexpr bool sortedAndPacked(const T (&entries)[N])
{
    for (size_t i = 1; i < N; ++i)
        if (entries[i - 1] >= entries[i])
            return false;
    return true;
}

template <size_t N>
constexpr bool disjointRanges(const uint64_t (&entries)[N])
{
    for (size_t i = 0; i < N; ++i) {
        uint64_t low = entries[i] >> 21, high = entries[i] & 0x1FFFFF;
        if (low > high || (i > 0 && (entries[i - 1] & 0x1FFFFF) >= low))
            return false;
    }
    return true;
}

}  // namespace tables

/* The code points a mapping table gives for c: count 0 when c has no entry. */
struct Expansion {
    const uint64_t *pool;
    uint32_t offset;
    uint32_t count;
    uint32_t operator[](uint32_t i) const
    {
        uint32_t at = offset + i;
        return (uint32_t)(pool[at / 3] >> (21 * (at % 3))) & 0x1FFFFF;
    }
};
Expansion lookup(const tables::Mapping &table, uint32_t c);
uint8_t combiningClass(uint32_t c);
/* The primary composite of first + second, or 0. */
uint32_t compose(uint32_t first, uint32_t second);
bool inRanges(const tables::Ranges &ranges, uint32_t c);

/* The doubled capacity (from `capacity`) that holds `need` items of `element`
 * bytes; false when the size arithmetic would overflow. */
bool growCapacity(size_t capacity, size_t need, size_t element, size_t *out);

/* Messages a growable array raises: RANGE on overflow, MEMORY on allocation. */
struct GrowthErrors {
    cstr tooLarge;
    cstr noMemory;
};

/* N items inline, then tuzMalloc'ed storage that doubles; released by the
 * destructor on every path. Trivial item types only. */
template <class T, size_t N>
class Growable {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Growable() = default;
    Growable(const Growable &) = delete;
    Growable &operator=(const Growable &) = delete;
    ~Growable()
    {
        if (data_ != inline_)
            tuzFree(data_);
    }
    T *data() { return data_; }
    const T *data() const { return data_; }
    size_t size() const { return size_; }
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }
    void clear() { size_ = 0; }
    void resize(size_t size) { size_ = size; } /* never beyond what was reserved */
    /* Room for `extra` more items; raises and returns false when there is none. */
    bool reserve(size_t extra, const GrowthErrors &errors)
    {
        if (extra <= capacity_ - size_)
            return true;
        size_t capacity;
        if (extra > SIZE_MAX - size_ || !growCapacity(capacity_, size_ + extra, sizeof(T), &capacity)) {
            tuzRaiseAt(XERR_RANGE, TUZ_X509_DOMAIN, X509_ERROR_NAME, "x509-name-compare", errors.tooLarge,
                       UINT64_MAX, false);
            return false;
        }
        T *grown = static_cast<T *>(data_ == inline_ ? tuzMalloc(capacity * sizeof(T))
                                                     : tuzRealloc(data_, capacity * sizeof(T)));
        if (!grown) {
            tuzRaiseAt(XERR_MEMORY, TUZ_X509_DOMAIN, X509_ERROR_NAME, "x509-name-compare", errors.noMemory,
                       UINT64_MAX, true);
            return false;
        }
        if (data_ == inline_)
            std::memcpy(grown, inline_, size_ * sizeof(T));
        data_ = grown;
        capacity_ = capacity;
        return true;
    }
    bool push(const T &item, const GrowthErrors &errors)
    {
        if (!reserve(1, errors))
            return false;
        data_[size_++] = item;
        return true;
    }
    void append(T item) { data_[size_++] = item; } /* after reserve */

private:
    T inline_[N];
    T *data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = N;
};

constexpr size_t kInlinePoints = 64;
using Points = Growable<uint32_t, kInlinePoints>;

/* A prepared value: the code points, or an all-ASCII value's own octets,
 * mapped (controls removed, case folded) as they are read. */
struct Prepared {
    const uint8_t *ascii;
    const uint32_t *points;
    size_t size;
};

/* Universal primitive UTF8String, PrintableString, TeletexString,
 * UniversalString or BMPString. */
bool isDirectoryString(const xasn1tag &tag);

/* Prepares one DirectoryString value (transcode, map, NFKC, prohibit) into
 * `points` (reused; cleared first). Errors use code NAME and operation
 * "x509-name-compare", positioned at `at` within the context's buffer. */
bool prepare(const Context &context, const xasn1tag &tag, xbytesview value, const uint8_t *at, Points &points,
             Prepared *out);

/* Equal after the insignificant-space handling of RFC 4518 2.6.1. */
bool preparedEqual(const Prepared &a, const Prepared &b);

}  // namespace tuz::x509

#endif
