/* The standard streams as a reader and writers, and the process-wide owner
 * slot of standard input that the reader shares with the console's reads:
 * whoever holds it is the only runtime code reading standard input. Writers
 * flush the C library's stream of the same index first, so output printed
 * through stdio keeps its place. */
#include <tuz/memory.h>

#include <atomic>

#include "io/io_internal.h"
#include "platform/console.h"

namespace {

using namespace tuz::io;

constexpr size_t kMaxTransfer = 0xFFFFFFFFu;

std::atomic<void *> gStdinOwner{nullptr};

int streamOf(ptr context) { return *static_cast<int *>(context); }

size_t capped(size_t size) { return size < kMaxTransfer ? size : kMaxTransfer; }

void raiseSystem(int32_t code, cstr operation, cstr message, const tuzsyserr &err)
{
    tuzRaiseSystemData("tuz.io", code, operation, err.Code, message, err.Data);
}

bool stdinRead(ptr context, void *buffer, size_t size, size_t *read)
{
    tuzsyserr err = tuzPlatformStdRead(streamOf(context), buffer, capped(size), read);
    if (!err.Code || err.Code == TUZ_SYSERR_BROKEN_PIPE || err.Code == TUZ_SYSERR_HANDLE_EOF)
        return true;  // a writer that went away is the end of the input
    raiseSystem(XIO_ERROR_READ, "read-stdin", "standard input read failed", err);
    return false;
}

bool stdinClose(ptr context) { return tuzConsoleStdinRelease(context); }

const xreaderops kStdinReader = {
    .Read = stdinRead, .Seek = nullptr, .Tell = nullptr, .Size = nullptr, .Close = stdinClose};

bool standardWrite(ptr context, const void *data, size_t size, size_t *written)
{
    int stream = streamOf(context);
    if (tuzsyserr err = tuzPlatformStdFlush(stream); err.Code) {
        raiseSystem(XIO_ERROR_FLUSH, "write-standard", "standard output flush failed", err);
        return false;
    }
    if (tuzsyserr err = tuzPlatformStdWrite(stream, data, capped(size), written); err.Code) {
        raiseSystem(XIO_ERROR_WRITE, "write-standard", "standard output write failed", err);
        return false;
    }
    return true;
}

bool standardFlush(ptr context)
{
    if (tuzsyserr err = tuzPlatformStdFlush(streamOf(context)); err.Code) {
        raiseSystem(XIO_ERROR_FLUSH, "flush-standard", "standard output flush failed", err);
        return false;
    }
    return true;
}

const xwriterops kStandardWriter = {.Write = standardWrite,
                                    .Seek = nullptr,
                                    .Tell = nullptr,
                                    .Size = nullptr,
                                    .Flush = standardFlush,
                                    .Close = nullptr};

xwriter *standardWriter(int stream)
{
    xwriter *w = streamNew<xwriter>(&kStandardWriter, sizeof(int));
    if (w)
        *static_cast<int *>(w->Context) = stream;
    return w;
}

}  // namespace

extern "C" {

bool tuzConsoleStdinAcquire(ptr token)
{
    if (!token) {
        tuzRaiseArgument();
        return false;
    }
    void *expected = nullptr;
    if (gStdinOwner.compare_exchange_strong(expected, token, std::memory_order_acquire))
        return true;
    raiseIo(XERR_STATE, XIO_ERROR_READ, "acquire-stdin", "standard input is already in use");
    return false;
}

bool tuzConsoleStdinRelease(ptr token)
{
    if (!token) {
        tuzRaiseArgument();
        return false;
    }
    void *expected = token;
    if (gStdinOwner.compare_exchange_strong(expected, nullptr, std::memory_order_release))
        return true;
    tuzRaiseState();
    return false;
}

xreader *tuzReaderStdin(void)
{
    xreader *r = streamNew<xreader>(&kStdinReader, sizeof(int));
    if (!r)
        return nullptr;
    if (!tuzConsoleStdinAcquire(r->Context)) {
        tuzFree(r);
        return nullptr;
    }
    return r;
}

xwriter *tuzWriterStdout(void) { return standardWriter(1); }
xwriter *tuzWriterStderr(void) { return standardWriter(2); }

}  // extern "C"
