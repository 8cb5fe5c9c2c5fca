/* Shared helpers of the WebSocket module: the domains, the error reporter
 * (every failure is built here with its domain, code, operation tag and, for
 * wire faults, "offset=N"), unaligned record access and argument ranges. */
#ifndef TUZ_WEBSOCKET_INTERNAL_H
#define TUZ_WEBSOCKET_INTERNAL_H

#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/websocket.h>

#include <cstring>
#include <initializer_list>

namespace tuz::ws {

inline constexpr cstr kFrameDomain = "tuz.websocket.frame";
inline constexpr cstr kCloseDomain = "tuz.websocket.close";
inline constexpr cstr kMessageDomain = "tuz.websocket.message";
inline constexpr cstr kDeflateDomain = "tuz.websocket.deflate";
inline constexpr cstr kHandshakeDomain = "tuz.websocket.handshake";

/* No offset: the error carries no data. */
inline constexpr uint64_t kNoOffset = UINT64_MAX;

/* All return false so a caller can `return raise(...)`. */
bool raise(xerrkind kind, cstr domain, int32_t code, cstr operation, cstr message,
           uint64_t offset = kNoOffset);
/* The current error (taken) becomes the cause; its kind wins over `kind`
 * when there is one. */
bool raiseWrap(xerrkind kind, cstr domain, int32_t code, cstr operation, cstr message);

/* ---- Records in unaligned storage ---- */

template <class T>
inline T load(const void *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void store(void *p, const T &v)
{
    std::memcpy(p, &v, sizeof v);
}

/* ---- Argument ranges ---- */

struct Span {
    const void *p;
    size_t n;
};

template <class T>
inline Span span(const T *p)
{
    return Span{p, sizeof(T)};
}
inline Span span(xstrview v) { return Span{v.Data, v.Size}; }
inline Span span(xbytesview v) { return Span{v.Data, v.Size}; }

/* A record pointer: non-null and not wrapping. */
inline bool recordOk(Span s) { return s.p && tuzMemRangeValid(s.p, s.n); }
/* A view: null only when empty, not wrapping. */
inline bool viewOk(Span s) { return tuzMemRangeValid(s.p, s.n); }
inline bool apart(Span a, Span b) { return !tuzMemRangesOverlap(a.p, a.n, b.p, b.n); }

/* Every pair of the list is apart. */
template <size_t N>
inline bool allApart(const Span (&s)[N])
{
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j)
            if (!apart(s[i], s[j]))
                return false;
    return true;
}

/* The Init of a caller record: the value, or ARGUMENT code 1 (every
 * WebSocket domain's) for a null or wrapping record. */
template <class T>
inline void initRecord(T *record, const T &value, cstr domain, cstr operation, cstr message)
{
    if (!recordOk(span(record))) {
        raise(XERR_ARGUMENT, domain, 1, operation, message);
        return;
    }
    store(record, value);
}

}  // namespace tuz::ws

#endif
