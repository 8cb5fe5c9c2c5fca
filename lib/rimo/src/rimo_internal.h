/* What every module of the HTTP client library shares: its error reporter
 * (domain "rimo" with the five fixed contract errors, and the other domains
 * the library reports through), the guard that sets the caller's error aside
 * around callbacks, an object's sticky first error, and the argument checks
 * of records and ranges the caller passes. Reporters return false so a
 * caller can `return valueError(...)`. */
#ifndef RIMO_INTERNAL_H
#define RIMO_INTERNAL_H

#include <tuz/core.h>
#include <tuz/error.h>

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* An internal invariant: checked in debug builds, never an input check. */
#define RIMO_ASSERT(condition) assert(condition)

namespace tuz::rimo {

inline constexpr cstr kDomain = "rimo";

/* The library's fixed contract errors; the value is the error code. */
enum class Contract : int32_t {
    Argument = 1,     /* ARGUMENT "invalid argument" */
    Value = 2,        /* VALUE "invalid value" */
    State = 3,        /* STATE "invalid state" */
    SizeOverflow = 4, /* RANGE "size overflow" */
    OutOfRange = 5,   /* RANGE "range is out of bounds" */
};

/* Makes {kind, domain, code, operation, message, cause} the current error;
 * cause may be null (the caller keeps its reference). */
bool raise(xerrkind kind, cstr domain, int32_t code, cstr operation, cstr message,
           const xerror *cause = nullptr);
/* The same with the current error (taken) as cause. */
bool raiseWrapCurrent(xerrkind kind, cstr domain, int32_t code, cstr operation, cstr message);
/* A contract error of domain "rimo" under an operation tag. */
bool raise(Contract error, cstr operation);

inline bool argumentError(cstr operation) { return raise(Contract::Argument, operation); }
inline bool valueError(cstr operation) { return raise(Contract::Value, operation); }
inline bool stateError(cstr operation) { return raise(Contract::State, operation); }
inline bool sizeOverflow(cstr operation) { return raise(Contract::SizeOverflow, operation); }
inline bool outOfRange(cstr operation) { return raise(Contract::OutOfRange, operation); }

/* Sets the caller's current error aside while a callback runs. When the
 * guard ends the set-aside error is current again; an error the callback
 * left is handed out by takeRaised() (to become a cause) or dropped. */
class ErrorAside {
public:
    ErrorAside() : saved_(tuzTakeError()) {}
    ~ErrorAside() { end(); }
    /* The error raised while the guard stood, or null; the caller owns it. */
    xerror *takeRaised() { return tuzTakeError(); }
    void end();
    ErrorAside(const ErrorAside &) = delete;
    ErrorAside &operator=(const ErrorAside &) = delete;

private:
    xerror *saved_;
    bool ended_ = false;
};

/* An object's first error: kept once, set again on every later call. Lives
 * in records allocated with tuzMalloc, so release() frees it explicitly. */
struct FirstError {
    xerror *error = nullptr;

    bool failed() const { return error != nullptr; }
    /* Keeps the current error unless one is kept already; returns false. */
    bool keepCurrent();
    /* Sets the kept error again; returns false. */
    bool reraise() const;
    void release();
};

/* A range of n bytes at p is usable: p non-null unless n is 0, and the
 * range does not wrap around the address space. */
inline bool extentValid(const void *p, size_t n)
{
    if (n == 0)
        return true;
    auto at = reinterpret_cast<uintptr_t>(p);
    return p && at + (n - 1) >= at;
}
inline bool viewValid(xstrview v) { return extentValid(v.Data, v.Size); }

/* Two ranges share a byte; empty ranges share none. */
inline bool overlaps(const void *a, size_t an, const void *b, size_t bn)
{
    if (!an || !bn)
        return false;
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y + bn && y < x + an;
}
inline bool overlaps(const void *a, size_t an, xstrview v) { return overlaps(a, an, v.Data, v.Size); }

/* total += n, false when it would overflow (total is then unchanged). */
inline bool addSize(size_t &total, size_t n)
{
    if (n > SIZE_MAX - total)
        return false;
    total += n;
    return true;
}

/* Counts (out null) or writes the pieces of a text; the count fails once it
 * would overflow a size. Writers run one composer over a counting Out, then
 * over a writing one. */
struct Out {
    char *out = nullptr;
    size_t size = 0;
    bool overflow = false;

    void put(const void *p, size_t n)
    {
        if (out) {
            if (n)
                memcpy(out + size, p, n);
            size += n;
        } else if (!addSize(size, n)) {
            overflow = true;
        }
    }
    void put(xstrview v) { put(v.Data, v.Size); }
    void put(char c) { put(&c, 1); }
};

}  // namespace tuz::rimo

#endif
