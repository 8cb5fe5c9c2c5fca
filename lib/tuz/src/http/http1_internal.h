/* Internal half of the HTTP/1 module: how its failures are raised (an error of
 * domain "tuz.http1" plus the caller's error-info record), the line scan the
 * head parser and the end-of-head finder share, the chunk-line machine the
 * body reader and the chunk-line writer share, the trailer-section rule, the
 * body reader without its argument shell, and the output contract of the
 * writers and the body copy. */
#ifndef TUZ_HTTP1_INTERNAL_H
#define TUZ_HTTP1_INTERNAL_H

#include <tuz/http1.h>

#include "http/http_internal.h"

namespace tuz::http1 {

using http::Region;
using http::load;
using http::store;
using http::touches;

/* ---- Failures ---- */

struct Fault {
    rimo1error code;
    xerrkind kind;
    cstr message;
    size_t offset;
    size_t line;
};

/* Raises the fault as the current error and fills pError when given. */
void raise(const Fault &fault, cstr operation, rimo1errorinfo *pError = nullptr);

inline void raiseArgument(cstr operation, cstr message, size_t offset = 0, rimo1errorinfo *pError = nullptr)
{
    raise(Fault{RIMO1_ERROR_ARGUMENT, XERR_ARGUMENT, message, offset, 0}, operation, pError);
}

/* An error-info slot: absent, or storage that does not wrap. */
inline bool infoOk(const rimo1errorinfo *p) { return !p || tuzMemRangeValid(p, sizeof *p); }
inline Region infoRegion(const rimo1errorinfo *p) { return Region{p, p ? sizeof *p : 0}; }
inline void infoClear(rimo1errorinfo *p)
{
    if (p)
        store(p, rimo1errorinfo{});
}

/* A field array's storage: NULL only when empty, within the address space. */
inline bool arrayOk(const rimofield *fields, size_t count)
{
    return (fields || !count) && count <= SIZE_MAX / sizeof(rimofield) &&
           tuzMemRangeValid(fields, count * sizeof(rimofield));
}
inline Region arrayRegion(const rimofield *fields, size_t count)
{
    return Region{fields, count * sizeof(rimofield)};
}

/* Fills a caller's limits record with the defaults (ARGUMENT for storage
 * that is absent or wraps). */
template <class Limits>
void defaultsStore(Limits *p, const Limits &defaults)
{
    if (!p || !tuzMemRangeValid(p, sizeof *p)) {
        tuzRaiseArgument();
        return;
    }
    store(p, defaults);
}

inline size_t saturatingAdd(size_t a, uint64_t b) { return b > SIZE_MAX - a ? SIZE_MAX : size_t(a + b); }

/* Index of the first CR or LF in s[i, n), or n. */
size_t lineEndFind(const uint8_t *s, size_t i, size_t n);

/* ---- Head lines ---- */

inline constexpr rimo1limits kHeadLimits{65536, 8192, 8192, 100};

/* Where the head's line scan stands: the next byte to examine, the start of
 * the current line and its number (1 for the start line). */
struct Scan {
    size_t at, lineStart, line;
};

enum class Step { Line, End, More, Fail };

/* Carries the scan over one line: Line (the line ended at `end`, the scan
 * moved to the next one), End (the empty line ended the head at `at`), More
 * (the input ran out within the limits) or Fail. */
Step scanLine(const uint8_t *s, size_t n, const rimo1limits &limits, Scan &scan, size_t &end, Fault &fault);

/* ---- Bodies ---- */


/* One byte of a chunk line into (state, size, counted line bytes); on the
 * final LF the state becomes CHUNK_DATA, or TRAILERS for size 0. Returns the
 * fault (offset and line left to the caller) or nullptr. */
const Fault *chunkLineStep(uint32_t &state, uint64_t &size, size_t &lineBytes, size_t maxLine, uint8_t c);

/* A trailer section from s[0]: READY or FIELDS with its length and count
 * (fields stored only with READY), MORE, or ERROR with the fault; offsets
 * count from `base`. */
struct Section {
    rimo1status status;
    size_t bytes, count;
    Fault fault;
};
Section trailerSection(const uint8_t *s, size_t n, rimofield *fields, size_t capacity, const rimo1bodylimits &limits,
                       uint64_t base);

/* The body reader without its argument shell: the status, the consumed
 * bytes, the size of a DATA piece (which ends where the consumed bytes end),
 * or the fault with the reader FAILED. */
rimo1bodystatus bodyRead(rimo1body &body, const uint8_t *s, size_t n, bool end, size_t &consumed, size_t &piece,
                         Fault &fault);

/* ---- Output ---- */

/* The output contract once the exact size `need` is known: the size slot, the
 * size query, the output range apart from the size slot and the fields, the
 * capacity (RANGE after storing the size), the written bytes apart from the
 * inputs; then emit(out), which may refuse (raising) before the size is
 * stored. */
template <class Emit>
bool deliver(cstr op, void *out, size_t capacity, size_t *pSize, size_t need, std::initializer_list<Region> inputs,
             const rimofield *fields, size_t count, Emit &&emit)
{
    if (!pSize || !tuzMemRangeValid(pSize, sizeof *pSize)) {
        raiseArgument(op, "HTTP/1 output size range is invalid");
        return false;
    }
    Region size{pSize, sizeof *pSize};
    size_t index = 0;
    for (const Region &in : inputs) {
        if (touches(size, in)) {
            raiseArgument(op, "HTTP/1 output size overlaps an input view", index);
            return false;
        }
        ++index;
    }
    auto fieldTouched = [&](Region r, size_t i) {
        rimofield f = http::fieldAt(fields, i);
        return touches(r, Region{reinterpret_cast<const char *>(fields) + i * sizeof(rimofield), sizeof(rimofield)}) ||
               touches(r, http::region(f.Name)) || touches(r, http::region(f.Value));
    };
    for (size_t i = 0; i < count; ++i)
        if (fieldTouched(size, i)) {
            raiseArgument(op, "HTTP/1 output size overlaps the field array", i);
            return false;
        }
    if (!out) {
        if (capacity) {
            raiseArgument(op, "HTTP/1 null output has nonzero capacity");
            return false;
        }
        store(pSize, need);
        return true;
    }
    Region range{out, capacity < need ? capacity : need};
    bool apart = tuzMemRangeValid(out, range.n) && !touches(range, size);
    for (size_t i = 0; apart && i < count; ++i)
        if (fieldTouched(range, i)) {
            raiseArgument(op, "HTTP/1 output range or alias is invalid", i);
            return false;
        }
    if (!apart) {
        raiseArgument(op, "HTTP/1 output range or alias is invalid");
        return false;
    }
    if (capacity < need) {
        store(pSize, need);
        raise(Fault{RIMO1_ERROR_OUTPUT_SIZE, XERR_RANGE, "HTTP/1 output capacity is insufficient", 0, 0}, op);
        return false;
    }
    index = 0;
    for (const Region &in : inputs) {
        if (touches(range, in)) {
            raiseArgument(op, "HTTP/1 output overlaps an input view", index);
            return false;
        }
        ++index;
    }
    if (!emit(static_cast<char *>(out)))
        return false;
    store(pSize, need);
    return true;
}

}  // namespace tuz::http1

#endif
