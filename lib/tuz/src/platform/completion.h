/* Linux event sources of the network ports: an epoll set whose sockets are
 * registered once, edge-triggered for both directions, beside a level-
 * triggered eventfd (wakes and finished file operations) and a timerfd armed
 * at absolute monotonic deadlines; poll(2) for the readiness port; and the
 * positioned file reads and writes that the completion port's helper thread
 * performs. Failures come back as tuzsyserr (Winsock numbering for the
 * sockets' sources, Win32 for files). */
#ifndef TUZ_PLATFORM_COMPLETION_H
#define TUZ_PLATFORM_COMPLETION_H

#include <tuz/core.h>

#include "platform/syserr.h"

TUZ_BEGIN_DECLS

/* Readiness bits of the poller and of poll(2). */
#define TUZ_POLL_READ 0x01u
#define TUZ_POLL_WRITE 0x02u
#define TUZ_POLL_ERROR 0x04u
#define TUZ_POLL_HANGUP 0x08u /* both directions closed */
#define TUZ_POLL_INVALID 0x10u /* poll(2): not an open descriptor */
/* The poller only: the peer ended its sending, or urgent data is queued.
 * Either can leave bytes behind a short stream read without a later edge. */
#define TUZ_POLL_READ_END 0x20u
#define TUZ_POLL_URGENT 0x40u

typedef struct tuzplatformpoller {
    int Epoll;
    int Event; /* eventfd, reported with the event tag */
    int Timer; /* timerfd, reported with the timer tag */
} tuzplatformpoller;

typedef struct tuzplatformready {
    void *Tag;
    uint32_t Events;
} tuzplatformready;

/* Opens the three descriptors (close-on-exec) and registers the eventfd and
 * the timerfd under their tags; nothing remains on failure. */
tuzsyserr tuzPlatformPollerOpen(tuzplatformpoller *poller, void *eventTag, void *timerTag);
void tuzPlatformPollerClose(tuzplatformpoller *poller);
/* Edge-triggered registration for reading and writing (hang-ups and urgent
 * data included). */
tuzsyserr tuzPlatformPollerAdd(tuzplatformpoller *poller, int fd, void *tag);
tuzsyserr tuzPlatformPollerRemove(tuzplatformpoller *poller, int fd);
/* timeoutMs -1 waits without limit; an interrupted wait returns 0 events. */
tuzsyserr tuzPlatformPollerWait(tuzplatformpoller *poller, tuzplatformready *ready, size_t capacity,
                          int timeoutMs, size_t *count);
/* Arms the timer at an absolute CLOCK_MONOTONIC time (tuzTimer seconds);
 * disarming also clears an expiry not read yet. */
tuzsyserr tuzPlatformTimerArm(int timer, double deadline);
tuzsyserr tuzPlatformTimerDisarm(int timer);

/* eventfd: open (non-blocking, close-on-exec), signal (+1), drain (reads the
 * count; nothing to read is not an error). */
tuzsyserr tuzPlatformEventOpen(int *fd);
void tuzPlatformEventClose(int fd);
tuzsyserr tuzPlatformEventSignal(int fd);
tuzsyserr tuzPlatformEventDrain(int fd);

typedef struct tuzplatformpollfd {
    int Fd;
    uint32_t Want; /* TUZ_POLL_READ | TUZ_POLL_WRITE */
    uint32_t Got;  /* TUZ_POLL_ bits */
} tuzplatformpollfd;

/* poll(2); *ready receives the number of entries with events (0 on time-out
 * or interruption). */
tuzsyserr tuzPlatformPoll(tuzplatformpollfd *fds, size_t count, int timeoutMs, size_t *ready);

/* pread/pwrite until size bytes moved or, for reads, the end of the file. */
tuzsyserr tuzPlatformFileReadFullAt(intptr_t fd, void *data, size_t size, int64_t offset, size_t *done);
tuzsyserr tuzPlatformFileWriteFullAt(intptr_t fd, const void *data, size_t size, int64_t offset, size_t *done);

/* Reads what the page cache already holds without ever waiting for the
 * device: *done bytes were read, and the result is true when the read is
 * over (size bytes or the end of the file); false leaves the rest, or the
 * whole read after any failure, to a blocking reader. */
bool tuzPlatformFileReadCachedAt(intptr_t fd, void *data, size_t size, int64_t offset, size_t *done);

TUZ_END_DECLS

#endif
