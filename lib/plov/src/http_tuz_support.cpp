/* Small pieces of the HTTP transport: monotonic deadlines in microseconds,
 * the transport's errors (the earlier error kept as cause) and the wiping
 * byte buffer. */
#include <tuz/memory.h>
#include <tuz/net.h>
#include <tuz/time.h>

#include <cstring>

#include "http_tuz_internal.h"

namespace tuz::plov::http {

/* ---- time ---- */

uint64_t nowMicros()
{
    double t = tuzTimer() * 1000000.0;
    // Written as a negation so that NaN also gives 0. Converting NaN to an integer would be
    // undefined.
    if (!(t > 0))
        return 0;
    // The bound is the largest double below 2^64, so the cast below stays in range. Stopping at
    // kNever - 1 keeps a clock reading from being mistaken for kNever.
    if (t >= 18446744073709549568.0)
        return kNever - 1;
    return static_cast<uint64_t>(t);
}

uint64_t deadlineAfter(uint64_t micros)
{
    uint64_t now = nowMicros();
    // Comparing by subtraction cannot wrap, since now is at most kNever - 1. At 5000000, a
    // time-out of 2000000 gives 7000000, and UINT64_MAX gives kNever.
    return micros > kNever - 1 - now ? kNever : now + micros;
}

bool expired(uint64_t deadline) { return deadline != kNever && nowMicros() >= deadline; }

// 1500 gives 2, 1000 gives 1 and 0 gives 0. Rounding down would turn a remainder below a
// millisecond into no wait at all.
int64_t millisCeil(uint64_t micros) { return static_cast<int64_t>(micros / 1000 + (micros % 1000 != 0)); }

xwaitresult waitUntil(xfuture *future, uint64_t deadline)
{
    if (deadline == kNever)
        return tuzFutureWait(future);
    uint64_t now = nowMicros();
    // A deadline already past becomes a wait of 0 ms instead of an unsigned wrap.
    return tuzFutureWaitFor(future, millisCeil(deadline > now ? deadline - now : 0));
}

/* ---- errors ---- */

bool networkFail(cstr operation, cstr message)
{
    return memoryErrorCurrent() ? false : raiseWrapCurrent(Code::Network, operation, message);
}

bool argumentFail(cstr operation, cstr message)
{
    tuzClearError();
    return raise(Code::Argument, operation, message);
}

bool workerRefused(const xnetengine *engine, cstr operation)
{
    if (!engine || !tuzNetEngineCurrent(engine))
        return false;
    tuzClearError();
    raise(Code::Network, operation, "http transport cannot block a network worker");
    return true;
}

/* ---- buffers ---- */

bool SecretBuffer::reserve(size_t capacity)
{
    if (capacity <= capacity_)
        return true;
    // Doubles from at least 4096: a request for 10000 gives 16384. Near SIZE_MAX / 2 it takes the
    // exact capacity, as doubling would overflow.
    size_t grown = capacity_ < 4096 ? 4096 : capacity_;
    while (grown < capacity)
        grown = grown > SIZE_MAX / 2 ? capacity : grown * 2;
    /* A fresh block rather than a reallocation, so the old one is wiped. */
    auto *next = static_cast<uint8_t *>(tuzMalloc(grown));
    // The old block is untouched when memory runs out, so the contents survive a failure.
    if (!next)
        return false;
    if (size_)
        memcpy(next, data_, size_);
    tuzSecureZeroRaw(data_, capacity_);
    tuzFree(data_);
    data_ = next;
    capacity_ = grown;
    return true;
}

uint8_t *SecretBuffer::extend(size_t size)
{
    /* One byte more is kept for the NUL of release(). */
    if (size > SIZE_MAX - 1 - size_) {
        tuzSetErrorInfo(XERR_MEMORY, kDomain, PLOV_ERROR_NETWORK, "http transport buffer overflow");
        return nullptr;
    }
    // The pointer returned holds only until the buffer next grows. Because of the extra byte, even
    // size 0 yields a non-null pointer, and append relies on null meaning failure.
    if (!reserve(size_ + size + 1))
        return nullptr;
    uint8_t *at = data_ + size_;
    size_ += size;
    return at;
}

bool SecretBuffer::append(const void *data, size_t size)
{
    uint8_t *at = extend(size);
    if (at && size)
        memcpy(at, data, size);
    return at != nullptr;
}

void SecretBuffer::consume(size_t size)
{
    if (size >= size_) {
        tuzSecureZeroRaw(data_, size_);
        size_ = 0;
        return;
    }
    // The ranges may overlap, hence memmove. Consuming 320 of 500 bytes moves 180 to the front and
    // wipes the 320 behind them.
    memmove(data_, data_ + size, size_ - size);
    tuzSecureZeroRaw(data_ + size_ - size, size);
    size_ -= size;
}

void SecretBuffer::reset()
{
    tuzSecureZeroRaw(data_, capacity_);
    tuzFree(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

str SecretBuffer::release()
{
    // After any extend the spare byte is there already, so this allocates only for a buffer
    // without a block, which then yields an empty string and not null. The caller must free the
    // result.
    if (!reserve(size_ + 1))
        return nullptr;
    data_[size_] = 0;
    str out = reinterpret_cast<str>(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
}

}  // namespace tuz::plov::http
