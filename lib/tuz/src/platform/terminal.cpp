/* termios save and restore, raw input, the exit hook and the input wait of
 * console sessions. The saved modes live here, not in the session, so the
 * atexit hook can put them back when a program exits with a session still
 * open; the hook runs at most once per arming and restores every mode even
 * when writing the exit bytes fails. */
#include "platform/terminal.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include "platform/locks.h"
#include "platform/signal.h"

namespace {

struct TerminalState {
    termios saved[2];
    uint8_t exitBytes[96];
    size_t exitSize;
    int wakeFd = -1;
    tuzplatformsignalsub resize;
};

TerminalState gTerminal;
// Guards wakeFd against a wake from another thread while it is closed.
tuzplatformmutex gWakeLock;  // zero-filled: ready
std::atomic<bool> gArmed{false};
std::atomic<bool> gHookInstalled{false};

tuzsyserr failure(int err) { return tuzSysErrOf(err, TUZ_SYSERR_FILE); }

int setMode(int fd, const termios &mode)
{
    while (tcsetattr(fd, TCSANOW, &mode) < 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

void wake()
{
    TuzPlatformLockGuard guard(&gWakeLock);
    if (gTerminal.wakeFd < 0)
        return;
    uint64_t one = 1;
    ssize_t n = write(gTerminal.wakeFd, &one, sizeof one);
    (void)n;  // a full counter already wakes the reader
}

// Runs on the hub thread: only the wake-up of a waiting Read.
void onResize(void *, int signo, uint32_t)
{
    if (signo == TUZ_PSIG_WINCH)
        wake();
}

void restoreAtExit()
{
    if (!gArmed.exchange(false))
        return;
    for (size_t done = 0; done < gTerminal.exitSize;) {
        ssize_t n = write(1, gTerminal.exitBytes + done, gTerminal.exitSize - done);
        if (n <= 0 && errno != EINTR)
            break;
        if (n > 0)
            done += size_t(n);
    }
    setMode(0, gTerminal.saved[0]);
    setMode(1, gTerminal.saved[1]);
}

void stopResizeWatch()
{
    tuzPlatformSignalUnsubscribe(&gTerminal.resize);
    TuzPlatformLockGuard guard(&gWakeLock);
    close(gTerminal.wakeFd);
    gTerminal.wakeFd = -1;
}

}  // namespace

extern "C" {

tuzsyserr tuzPlatformTerminalSave(xbytesview exitBytes)
{
    if (exitBytes.Size > sizeof gTerminal.exitBytes)
        return tuzSysErrCode(TUZ_SYSERR_INSUFFICIENT_BUFFER);
    termios saved[2];
    for (int fd = 0; fd < 2; fd++)
        if (tcgetattr(fd, &saved[fd]) < 0)
            return failure(errno);
    if (!gHookInstalled.exchange(true) && atexit(restoreAtExit) != 0) {
        gHookInstalled = false;
        return failure(ENOMEM);
    }
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0)
        return failure(errno);
    {
        TuzPlatformLockGuard guard(&gWakeLock);
        gTerminal.wakeFd = wakeFd;
    }
    gTerminal.resize = {};
    tuzPlatformSignalSubscribe(&gTerminal.resize, onResize, nullptr);
    if (tuzsyserr err = tuzPlatformSignalSet(&gTerminal.resize, TUZ_PSIG_WINCH, TUZ_PSIG_HANDLE); err.Code) {
        stopResizeWatch();
        return err;
    }
    memcpy(gTerminal.saved, saved, sizeof saved);
    if (exitBytes.Size)
        memcpy(gTerminal.exitBytes, exitBytes.Data, exitBytes.Size);
    gTerminal.exitSize = exitBytes.Size;
    gArmed = true;
    return {};
}

tuzsyserr tuzPlatformTerminalRaw(void)
{
    termios raw = gTerminal.saved[0];
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG);
    raw.c_iflag &= ~tcflag_t(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return failure(setMode(0, raw));
}

tuzsyserr tuzPlatformTerminalRestore(int stream) { return failure(setMode(stream, gTerminal.saved[stream])); }

void tuzPlatformTerminalRelease(void)
{
    gArmed = false;
    stopResizeWatch();
}

void tuzPlatformTerminalWake(void) { wake(); }

tuzsyserr tuzPlatformTerminalWait(int timeoutMs, uint32_t *ready)
{
    *ready = 0;
    pollfd fds[2] = {{0, POLLIN, 0}, {gTerminal.wakeFd, POLLIN, 0}};
    int n = poll(fds, 2, timeoutMs < 0 ? -1 : timeoutMs);
    if (n < 0)
        return errno == EINTR ? tuzsyserr{} : failure(errno);
    if (fds[0].revents & POLLNVAL)
        return failure(EBADF);
    if (fds[0].revents)
        *ready |= TUZ_TERMINAL_INPUT;
    uint64_t count;
    if ((fds[1].revents & POLLIN) && read(gTerminal.wakeFd, &count, sizeof count) == sizeof count)
        *ready |= TUZ_TERMINAL_RESIZED;
    return {};
}

tuzsyserr tuzPlatformTerminalRead(void *buffer, size_t size, size_t *read)
{
    *read = 0;
    for (;;) {
        ssize_t n = ::read(0, buffer, size);
        if (n >= 0) {
            *read = size_t(n);
            return {};
        }
        if (errno == EIO)
            return {};
        if (errno != EINTR)
            return failure(errno);
    }
}

}  // extern "C"
