/* epoll, eventfd, timerfd, poll(2) and positioned file I/O behind
 * platform/completion.h. Sockets are registered once with EPOLLET for both
 * directions, so a port never changes a registration per operation; the
 * eventfd and the timerfd stay level-triggered so that a signal not yet
 * consumed is seen again by the next wait. */
#include "platform/completion.h"

#include <tuz/memory.h>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <initializer_list>

namespace {

tuzsyserr socketError(int err) { return tuzSysErrOf(err, TUZ_SYSERR_SOCKET); }

uint32_t readyBits(uint32_t events)
{
    uint32_t bits = 0;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLPRI))
        bits |= TUZ_POLL_READ;
    if (events & EPOLLOUT)
        bits |= TUZ_POLL_WRITE;
    if (events & EPOLLERR)
        bits |= TUZ_POLL_ERROR;
    if (events & EPOLLHUP)
        bits |= TUZ_POLL_HANGUP;
    if (events & EPOLLRDHUP)
        bits |= TUZ_POLL_READ_END;
    if (events & EPOLLPRI)
        bits |= TUZ_POLL_URGENT;
    return bits;
}

int addLevel(int epoll, int fd, void *tag)
{
    epoll_event e = {};
    e.events = EPOLLIN;
    e.data.ptr = tag;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) == 0 ? 0 : errno;
}

/* Repeats a positioned read or write until size bytes moved or it moved
 * nothing (the end of the file). */
template <typename Call> int positioned(size_t size, size_t *done, Call call)
{
    size_t total = 0;
    while (total < size) {
        ssize_t n = call(total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *done = total;
            return errno;
        }
        if (n == 0)
            break;
        total += (size_t)n;
    }
    *done = total;
    return 0;
}

}  // namespace

extern "C" {

tuzsyserr tuzPlatformPollerOpen(tuzplatformpoller *poller, void *eventTag, void *timerTag)
{
    poller->Epoll = poller->Event = poller->Timer = -1;
    int err = 0;
    poller->Epoll = epoll_create1(EPOLL_CLOEXEC);
    if (poller->Epoll < 0)
        return socketError(errno);
    poller->Event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (poller->Event < 0)
        err = errno;
    if (!err) {
        poller->Timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (poller->Timer < 0)
            err = errno;
    }
    if (!err)
        err = addLevel(poller->Epoll, poller->Event, eventTag);
    if (!err)
        err = addLevel(poller->Epoll, poller->Timer, timerTag);
    if (err)
        tuzPlatformPollerClose(poller);
    return socketError(err);
}

void tuzPlatformPollerClose(tuzplatformpoller *poller)
{
    for (int *fd : {&poller->Timer, &poller->Event, &poller->Epoll}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

tuzsyserr tuzPlatformPollerAdd(tuzplatformpoller *poller, int fd, void *tag)
{
    epoll_event e = {};
    e.events = EPOLLIN | EPOLLPRI | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    e.data.ptr = tag;
    return socketError(epoll_ctl(poller->Epoll, EPOLL_CTL_ADD, fd, &e) == 0 ? 0 : errno);
}

tuzsyserr tuzPlatformPollerRemove(tuzplatformpoller *poller, int fd)
{
    return socketError(epoll_ctl(poller->Epoll, EPOLL_CTL_DEL, fd, nullptr) == 0 ? 0 : errno);
}

tuzsyserr tuzPlatformPollerWait(tuzplatformpoller *poller, tuzplatformready *ready, size_t capacity,
                          int timeoutMs, size_t *count)
{
    constexpr size_t kBatch = 128;
    epoll_event events[kBatch];
    int max = (int)(capacity < kBatch ? capacity : kBatch);
    *count = 0;
    int n = epoll_wait(poller->Epoll, events, max, timeoutMs);
    if (n < 0)
        return socketError(errno == EINTR ? 0 : errno);
    for (int i = 0; i < n; i++) {
        ready[i].Tag = events[i].data.ptr;
        ready[i].Events = readyBits(events[i].events);
    }
    *count = (size_t)n;
    return {};
}

tuzsyserr tuzPlatformTimerArm(int timer, double deadline)
{
    itimerspec spec = {};
    double whole = std::floor(deadline);
    spec.it_value.tv_sec = (time_t)whole;
    spec.it_value.tv_nsec = (long)((deadline - whole) * 1e9);
    if (spec.it_value.tv_nsec >= 1000000000L)
        spec.it_value.tv_nsec = 999999999L;
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0)
        spec.it_value.tv_nsec = 1; /* zero would disarm */
    return socketError(timerfd_settime(timer, TFD_TIMER_ABSTIME, &spec, nullptr) == 0 ? 0 : errno);
}

tuzsyserr tuzPlatformTimerDisarm(int timer)
{
    itimerspec spec = {};
    return socketError(timerfd_settime(timer, 0, &spec, nullptr) == 0 ? 0 : errno);
}

tuzsyserr tuzPlatformEventOpen(int *fd)
{
    int e = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (e < 0)
        return socketError(errno);
    *fd = e;
    return {};
}

void tuzPlatformEventClose(int fd)
{
    if (fd >= 0)
        close(fd);
}

tuzsyserr tuzPlatformEventSignal(int fd)
{
    for (;;) {
        if (eventfd_write(fd, 1) == 0)
            return {};
        /* EAGAIN: the counter is saturated, so the event is already pending. */
        if (errno == EAGAIN)
            return {};
        if (errno != EINTR)
            return socketError(errno);
    }
}

tuzsyserr tuzPlatformEventDrain(int fd)
{
    eventfd_t value;
    for (;;) {
        if (eventfd_read(fd, &value) == 0 || errno == EAGAIN)
            return {};
        if (errno != EINTR)
            return socketError(errno);
    }
}

tuzsyserr tuzPlatformPoll(tuzplatformpollfd *fds, size_t count, int timeoutMs, size_t *ready)
{
    constexpr size_t kMax = 64;
    pollfd local[kMax];
    pollfd *p = local;
    if (count > kMax && !(p = static_cast<pollfd *>(tuzMalloc(count * sizeof(pollfd)))))
        return socketError(ENOMEM);
    for (size_t i = 0; i < count; i++) {
        p[i].fd = fds[i].Fd;
        p[i].events = (short)((fds[i].Want & TUZ_POLL_READ ? POLLIN : 0) |
                              (fds[i].Want & TUZ_POLL_WRITE ? POLLOUT : 0));
        p[i].revents = 0;
    }
    *ready = 0;
    int n = poll(p, count, timeoutMs);
    int err = n < 0 && errno != EINTR ? errno : 0;
    for (size_t i = 0; i < count; i++) {
        short r = n > 0 ? p[i].revents : 0;
        fds[i].Got = (r & POLLIN ? TUZ_POLL_READ : 0) | (r & POLLOUT ? TUZ_POLL_WRITE : 0) |
                     (r & POLLERR ? TUZ_POLL_ERROR : 0) | (r & POLLHUP ? TUZ_POLL_HANGUP : 0) |
                     (r & POLLNVAL ? TUZ_POLL_INVALID : 0);
    }
    if (n > 0)
        *ready = (size_t)n;
    if (p != local)
        tuzFree(p);
    return socketError(err);
}

tuzsyserr tuzPlatformFileReadFullAt(intptr_t fd, void *data, size_t size, int64_t offset, size_t *done)
{
    char *at = static_cast<char *>(data);
    return tuzSysErrOf(positioned(size, done,
                                  [&](size_t total) {
                                      return pread((int)fd, at + total, size - total, (off_t)(offset + (int64_t)total));
                                  }),
                       TUZ_SYSERR_FILE);
}

tuzsyserr tuzPlatformFileWriteFullAt(intptr_t fd, const void *data, size_t size, int64_t offset, size_t *done)
{
    const char *at = static_cast<const char *>(data);
    return tuzSysErrOf(positioned(size, done,
                                  [&](size_t total) {
                                      return pwrite((int)fd, at + total, size - total, (off_t)(offset + (int64_t)total));
                                  }),
                       TUZ_SYSERR_FILE);
}

bool tuzPlatformFileReadCachedAt(intptr_t fd, void *data, size_t size, int64_t offset, size_t *done)
{
    char *at = static_cast<char *>(data);
    size_t total = 0;
    while (total < size) {
        iovec v = {at + total, size - total};
        ssize_t n = preadv2((int)fd, &v, 1, (off_t)(offset + (int64_t)total), RWF_NOWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            /* EAGAIN: not cached; anything else is reported by the blocking read. */
            *done = errno == EAGAIN ? total : 0;
            return false;
        }
        if (n == 0)
            break;
        total += (size_t)n;
    }
    *done = total;
    return true;
}

}  // extern "C"
