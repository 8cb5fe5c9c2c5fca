/* The blocking HTTP/1.1 transport shared between its files: the parsed URL,
 * monotonic deadlines, a byte buffer that wipes what it held, the error
 * helpers of the transport and the process-wide list of handles whose
 * private engine is still waiting to be retired. */
#ifndef PLOV_HTTP_TUZ_INTERNAL_H
#define PLOV_HTTP_TUZ_INTERNAL_H

#include <plov.h>

#include "plov_internal.h"
#include <tuz/error.h>
#include <tuz/future.h>

#include <cstddef>
#include <cstdint>

namespace tuz::plov::http {

/* ---- URL ---- */

inline constexpr size_t kMaxHost = 255;
inline constexpr size_t kMaxTarget = 1023;

struct Url {
    bool Tls;
    bool IpLiteral;
    uint16_t Port;
    char DialHost[kMaxHost + 1];   /* without brackets, as written */
    char VerifyName[kMaxHost + 1]; /* without brackets or a trailing '.' */
    char HostValue[kMaxHost + 9];  /* the Host field: brackets kept, ":port" unless default */
    char Target[kMaxTarget + 1];   /* always begins with '/', fragment dropped */
};

/* False for anything the transport refuses, plain http to another machine
 * included; raises nothing. */
bool urlParse(cstr text, Url *url);

/* ---- time ---- */

inline constexpr uint64_t kNever = UINT64_MAX;

uint64_t nowMicros();
/* Now plus micros; kNever when that would overflow. */
uint64_t deadlineAfter(uint64_t micros);
bool expired(uint64_t deadline);
/* Waits on the future until the deadline (remaining time rounded up to
 * milliseconds). */
xwaitresult waitUntil(xfuture *future, uint64_t deadline);
/* Milliseconds rounded up, for configurations that take them. */
int64_t millisCeil(uint64_t micros);

/* ---- errors ---- */

/* NETWORK with the current error as cause, unless that is a memory error,
 * which is never replaced. */
bool networkFail(cstr operation, cstr message);
/* ARGUMENT, replacing the current error. */
bool argumentFail(cstr operation, cstr message);
/* NETWORK "http transport cannot block a network worker" when the calling
 * thread is one of the engine's workers. */
bool workerRefused(const xnetengine *engine, cstr operation);

/* ---- buffers ---- */

/* A growable run of bytes from the runtime allocator; every block it lets go
 * is wiped first, since requests and responses carry credentials. */
class SecretBuffer {
public:
    SecretBuffer() = default;
    ~SecretBuffer() { reset(); }
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;

    bool reserve(size_t capacity);
    bool append(const void *data, size_t size);
    /* Room for size more bytes, counted as written; null without memory. */
    uint8_t *extend(size_t size);
    void consume(size_t size);
    void reset();
    /* Ends the text with a NUL and hands the block over. */
    str release();

    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    xbytesview view() const { return {data_, size_}; }

private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

/* ---- pending list ---- */

/* Puts a handle that still owns a live private engine on the list. */
void pendingPark(plovhttptuz *handle);

}  // namespace tuz::plov::http

#endif
