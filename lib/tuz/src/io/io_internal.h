/* Internal side of the readers and writers: the records with their copied
 * tables, the way callbacks are run (an error they leave is kept, a failure
 * without one gets the module's substitute), the "tuz.io" raiser and the
 * constructor the built-in adapters share (record and state in one block). */
#ifndef TUZ_IO_INTERNAL_H
#define TUZ_IO_INTERNAL_H

#include <tuz/io.h>
#include <tuz/memory.h>

#include "core/error_internal.h"

struct xreader {
    xreaderops Ops;
    ptr Context;
    size_t Bytes;  // size of the allocation, for the overlap checks
    bool AtEof;
    bool PendingValid;
    uint8_t PendingByte;
};

struct xwriter {
    xwriterops Ops;
    ptr Context;
    size_t Bytes;
};

namespace tuz::io {

void raiseIo(xerrkind kind, int32_t code, cstr operation, cstr message);

/* A reader or writer over a copy of ops; stateSize zeroed bytes of a built-in
 * adapter's state follow the record and become the context. */
template <class T, class Ops>
T *streamNew(const Ops *ops, size_t stateSize)
{
    size_t bytes = sizeof(T) + stateSize;
    auto *o = static_cast<T *>(tuzCallocAt(1, bytes, TUZ_HERE));
    if (!o)
        return nullptr;
    o->Ops = *ops;
    o->Context = stateSize ? static_cast<void *>(o + 1) : nullptr;
    o->Bytes = bytes;
    return o;
}

/* One read with the pending-byte and end-of-file rules, no argument checks. */
bool readSome(xreader *reader, void *buffer, size_t size, size_t *read);
/* Reads one byte after exactly the limit: the end is success, a byte stays
 * pending and the call fails with XIO_ERROR_LIMIT under the tag given. */
bool probeLimit(xreader *reader, cstr operation);
/* Writes all bytes, no argument checks; *written is the amount done. */
bool writeAll(xwriter *writer, const void *data, size_t size, size_t *written);

/* An output of outSize bytes that overlaps neither [a, a + aSize) nor [b, b + bSize). */
bool outputClear(const void *out, size_t outSize, const void *a, size_t aSize, const void *b, size_t bSize);

/* Runs a callback with the caller's error set aside. Success brings that
 * error back; a failure keeps the error the callback raised, or raises the
 * substitute when it raised none. */
template <class Call>
bool runCallback(Call call, xerrkind kind, int32_t code, cstr operation, cstr message)
{
    TuzErrorAside aside;
    bool ok = call();
    if (!ok && !tuzGetError())
        raiseIo(kind, code, operation, message);
    return aside.settle(ok);
}

}  // namespace tuz::io

#endif
