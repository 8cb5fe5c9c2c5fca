/* Internals of the logger module: the logger, sink and sink-list blocks with
 * their reference counts and ownership bookkeeping, the retain and release
 * rules every file shares, the raise helper of the "tuz.log" domain and the
 * output state through which both record formats stream their bytes. */
#ifndef TUZ_LOG_INTERNAL_H
#define TUZ_LOG_INTERNAL_H

#include <tuz/logger.h>
#include <tuz/sync.h>

#include <atomic>

#include "core/error_internal.h"
#include "core/ownership_adapter.h"

namespace tuz::log {

/* A collector's claim token, the cleared mark and the one-shot finish mark. */
struct Ownership {
    std::atomic<const void *> Claim{nullptr};
    std::atomic<bool> Cleared{false};
    std::atomic<bool> Finished{false};

    bool refused() const
    {
        return Claim.load(std::memory_order_acquire) || Cleared.load(std::memory_order_acquire);
    }
};

struct Counters {
    std::atomic<uint64_t> Submitted{0};
    std::atomic<uint64_t> Written{0};
    std::atomic<uint64_t> Skipped{0};
    std::atomic<uint64_t> Dropped{0};
    std::atomic<uint64_t> Failed{0};

    void count(xlogresult result);
    void snapshot(xlogstats *stats) const;
};

/* An immutable, shared list of sink references in attachment order; the
 * references follow the block. */
struct SinkList {
    volatile int32_t Refs;
    Ownership Own;
    size_t Count;

    xlogsink **sinks() { return reinterpret_cast<xlogsink **>(this + 1); }
};

/* Takes one reference inside a mutation scope; a claimed or cleared object or
 * an exhausted count raises STATE. */
bool retain(volatile int32_t *refs, const Ownership &own);
/* Drops one reference inside a mutation scope and answers whether it was the
 * last; broken counts end the process. */
bool releaseLast(volatile int32_t *refs);

bool listRetain(SinkList *list);
void listRelease(SinkList *list);
/* Releases the sinks of a list whose count reached zero, and the list. */
void listDestroy(SinkList *list);

/* Raises a "tuz.log" error without a cause. */
void raiseLog(xerrkind kind, xlogerror code, cstr operation, cstr message);

/* Valid levels as raw numbers, whatever a C caller stored. */
inline bool recordLevelValid(const xloglevel &level) { return (uint32_t)tuzEnumRaw(level) <= XLOG_FATAL; }
inline bool thresholdValid(const xloglevel &level) { return (uint32_t)tuzEnumRaw(level) <= XLOG_OFF; }

/* One record through a sink's filter and write callback. The current error is
 * clear on entry; afterwards it holds the failure on ERROR and nothing
 * otherwise. The record has been validated. */
xlogresult sinkDeliver(xlogsink *sink, const xlogrecord *record);

/* The byte stream of one formatted record: small pieces are gathered in a
 * short stage so the caller's writer sees few calls; the count is of bytes
 * actually handed over. Once the writer fails nothing more is written. */
class Output {
public:
    Output(xlogwriteproc write, ptr user) : write_(write), user_(user) {}

    bool put(const void *data, size_t size)
    {
        if (failed_)
            return false;
        if (!size)
            return true;
        if (size <= 32 && size <= sizeof stage_ - used_) {
            copySmall(stage_ + used_, static_cast<const char *>(data), size);
            used_ += size;
            return true;
        }
        return putLong(data, size);
    }
    bool put(xstrview text) { return put(text.Data, text.Size); }
    bool putByte(char byte)
    {
        if (failed_)
            return false;
        if (used_ == sizeof stage_ && !flush())
            return false;
        stage_[used_++] = byte;
        return true;
    }
    template <size_t N>
    bool literal(const char (&text)[N])
    {
        return put(text, N - 1);
    }
    bool flush();
    size_t total() const { return total_; }

private:
    /* Most pieces are a few bytes: fixed-size moves instead of a library
     * call; two overlapping moves cover the sizes between. */
    static void copySmall(char *to, const char *from, size_t size)
    {
        if (size >= 16) {
            memcpy(to, from, 16);
            memcpy(to + size - 16, from + size - 16, 16);
        } else if (size >= 8) {
            memcpy(to, from, 8);
            memcpy(to + size - 8, from + size - 8, 8);
        } else if (size >= 4) {
            memcpy(to, from, 4);
            memcpy(to + size - 4, from + size - 4, 4);
        } else {
            for (size_t i = 0; i < size; ++i)
                to[i] = from[i];
        }
    }
    bool putLong(const void *data, size_t size);
    bool hand(const void *data, size_t size);

    xlogwriteproc write_;
    ptr user_;
    size_t total_ = 0;
    size_t used_ = 0;
    bool failed_ = false;
    char stage_[256];
};

/* Decimal text of integers into a buffer of at least 20 bytes (21 signed);
 * returns the length. */
size_t formatUnsigned(uint64_t value, char *out);
size_t formatSigned(int64_t value, char *out);
/* The number writer's default form of a double, into 64 bytes. */
size_t formatFloat(double value, char *out);
/* Time text at a fixed offset; false with the error current. */
bool writeTime(Output &out, xtime time, int offset);

/* Sets the caller's current error aside for a call into other code and puts
 * it back, touching the error slot only when there is something to move:
 * records are formatted and delivered with no error current. */
class ErrorAside {
public:
    ErrorAside() : saved_(tuzErrorSlotGet() ? tuzErrorSwap(nullptr) : nullptr) {}
    ~ErrorAside() { tuzErrorFree(saved_); }
    /* Success when nothing can have been raised meanwhile. */
    void restoreOverClear()
    {
        TUZ_ASSERT(!tuzErrorSlotGet());
        if (saved_)
            tuzErrorSwap(saved_);
        saved_ = nullptr;
    }
    /* Success: the caller's error is current again, anything raised meanwhile
     * is dropped. */
    void restore()
    {
        if (saved_ || tuzErrorSlotGet())
            tuzErrorFree(tuzErrorSwap(saved_));
        saved_ = nullptr;
    }
    /* Failure: what was raised meanwhile stays; the caller's error is dropped. */
    void drop()
    {
        tuzErrorFree(saved_);
        saved_ = nullptr;
    }
    ErrorAside(const ErrorAside &) = delete;
    ErrorAside &operator=(const ErrorAside &) = delete;

private:
    xerror *saved_;
};

/* Common frame of both writers: sets the caller's error aside, runs body and
 * on failure leaves the body's error, or the writer-failed error. */
template <class Body>
bool formatFrame(Output &out, size_t *written, xlogerror outputCode, cstr operation, cstr message, Body &&body)
{
    ErrorAside aside;
    bool ok = body();
    ok = out.flush() && ok;
    if (written)
        *written = out.total();
    if (ok) {
        aside.restore();
        return true;
    }
    aside.drop();
    if (!tuzGetError())
        raiseLog(XERR_IO, outputCode, operation, message);
    return false;
}

/* An owned NUL-terminated copy of what format(write, user, written) streams;
 * NULL and size 0 on failure. */
str ownedText(size_t *size, bool (*format)(const void *context, xlogwriteproc write, ptr user), const void *context);


/* The ownership token protocol every participant shares. */
bool ownClaim(Ownership &own, const void *token);
void ownRestore(Ownership &own, const void *token);
void ownClear(Ownership &own, const void *token);
/* True the first time a claimed, cleared object is finished. */
bool ownFinishOnce(Ownership &own, const void *token);

/* What every log object's ownership shares (core::Ownership spec members):
 * its count in Refs, certified until cleared, and the token protocol above
 * on its Own. */
template <class T>
struct OwnedSpec {
    using Type = T;
    static constexpr auto Refs = &T::Refs;
    static bool certified(const T *t) { return !t->Own.Cleared.load(std::memory_order_acquire); }
    static bool claim(T *t, const void *token) { return ownClaim(t->Own, token); }
    static void restore(T *t, const void *token) { ownRestore(t->Own, token); }
    static void clear(T *t, const void *token) { ownClear(t->Own, token); }
};

/* The calling thread inside a sink, so that a callback re-entering the same
 * sink is recognised without taking its (non-recursive) mutex again. */
inline bool insideNow(const std::atomic<uint64_t> &inside, uint64_t self)
{
    return inside.load(std::memory_order_acquire) == self;
}

/* Record copies in one block: the record, its fields, then the bytes of
 * every view, repointed; ERROR fields hold a reference. */
constexpr size_t kRecordSize = sizeof(xlogrecord);
constexpr size_t kFieldSize = sizeof(xlogfield);
/* The bytes of a copy; false with the size-overflow error. */
bool recordFootprint(const xlogrecord *record, size_t *footprint);
/* Copies into room bytes at block, which must hold the footprint. */
bool recordCopy(const xlogrecord *record, void *block, size_t room);
/* Releases the copy's error references and clears it. */
void recordRelease(xlogrecord *copy);

}  // namespace tuz::log

struct xlogger {
    volatile int32_t Refs;
    tuz::log::Ownership Own;
    xmutex Mutex; /* guards List only */
    std::atomic<int32_t> Level;
    char Apart[64]; /* counters off the line of the count, lock and threshold */
    tuz::log::Counters Stats;
    tuz::log::SinkList *List;
    xstrview Name; /* over the bytes after the block */
};

struct xlogsink {
    volatile int32_t Refs;
    tuz::log::Ownership Own;
    std::atomic<int32_t> Level;
    char Apart[64]; /* counters off the line of the threshold */
    tuz::log::Counters Stats;
    std::atomic<const xlogsinkownershipv1 *> Policy;
    xlogsinkwriteproc Write;
    xlogsinkflushproc Flush;
    std::atomic<xlogsinkdropproc> Drop;
    ptr UserData;
    xstrview Name; /* over the bytes after the block */
};

#endif
