/* Standard descriptors, the C library's standard streams and terminal ioctls.
 * The C stream of an index is the one the program prints through with stdio;
 * the console module flushes it before writing to the descriptor so that
 * both kinds of output keep their order. */
#include "platform/console.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/sched.h"

namespace {

pthread_mutex_t gConsoleLocks[2] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};

FILE *cStream(int stream) { return stream == 0 ? stdin : stream == 1 ? stdout : stderr; }

tuzsyserr failure(int err) { return tuzSysErrOf(err, TUZ_SYSERR_FILE); }

// One read or write, repeated only when a signal interrupted it.
template <class Call>
tuzsyserr transfer(size_t *done, Call call)
{
    *done = 0;
    for (;;) {
        ssize_t n = call();
        if (n >= 0) {
            *done = size_t(n);
            return {};
        }
        if (errno != EINTR)
            return failure(errno);
    }
}

}  // namespace

extern "C" {

tuzsyserr tuzPlatformStdFlush(int stream)
{
    tuzPlatformRuntimeInit();
    errno = 0;
    if (fflush(cStream(stream)) == 0)
        return {};
    return failure(errno ? errno : EIO);
}

tuzsyserr tuzPlatformStdRead(int stream, void *buffer, size_t size, size_t *read)
{
    return transfer(read, [&] { return ::read(stream, buffer, size < SSIZE_MAX ? size : SSIZE_MAX); });
}

tuzsyserr tuzPlatformStdWrite(int stream, const void *data, size_t size, size_t *written)
{
    tuzPlatformRuntimeInit();
    return transfer(written, [&] { return ::write(stream, data, size < SSIZE_MAX ? size : SSIZE_MAX); });
}

tuzsyserr tuzPlatformStdWriteAll(int stream, const xbytesview *parts, size_t count)
{
    tuzPlatformRuntimeInit();
    constexpr size_t kMaxParts = 8;
    iovec iov[kMaxParts];
    size_t first = 0, skip = 0;  // the next part not yet fully written, and its written prefix
    while (first < count) {
        int n = 0;
        for (size_t i = first; i < count && n < int(kMaxParts); i++) {
            size_t off = i == first ? skip : 0;
            if (parts[i].Size > off)
                iov[n++] = {const_cast<uint8_t *>(parts[i].Data) + off, parts[i].Size - off};
        }
        if (n == 0)
            return {};
        ssize_t done = writev(stream, iov, n);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return failure(errno);
        }
        if (done == 0)
            return tuzSysErrCode(TUZ_SYSERR_WRITE_FAULT);
        size_t left = size_t(done);
        while (first < count && left >= parts[first].Size - skip) {
            left -= parts[first].Size - skip;
            first++;
            skip = 0;
        }
        skip += left;
    }
    return {};
}

bool tuzPlatformStdIsTerminal(int stream) { return isatty(stream) == 1; }

tuzsyserr tuzPlatformStdTerminalSize(int stream, uint32_t *columns, uint32_t *rows)
{
    winsize ws{};
    if (ioctl(stream, TIOCGWINSZ, &ws) < 0)
        return failure(errno);
    *columns = ws.ws_col;
    *rows = ws.ws_row;
    return {};
}

void tuzPlatformConsoleLock(int stream) { pthread_mutex_lock(&gConsoleLocks[stream - 1]); }
void tuzPlatformConsoleUnlock(int stream) { pthread_mutex_unlock(&gConsoleLocks[stream - 1]); }

}  // extern "C"
