/* The kernel's CSPRNG for the secure random family: getrandom(2), retried on
 * EINTR and short reads, with /dev/urandom as the fallback on kernels that
 * lack the call. Also the thread and process ids used in fast-generator
 * seeding. */
#include "platform/random.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

std::atomic<bool> noGetrandom{false};

int fillFromUrandom(unsigned char *p, size_t size)
{
    int fd;
    do
        fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    int err = 0;
    while (size > 0) {
        ssize_t got = read(fd, p, size);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        if (got == 0) {
            err = EIO;
            break;
        }
        p += got;
        size -= (size_t)got;
    }
    close(fd);
    return err;
}

} // namespace

extern "C" {

tuzsyserr tuzPlatformRandomFill(void *data, size_t size)
{
    auto *p = static_cast<unsigned char *>(data);
    while (size > 0 && !noGetrandom.load(std::memory_order_relaxed)) {
        ssize_t got = getrandom(p, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOSYS) {
                noGetrandom.store(true, std::memory_order_relaxed);
                break;
            }
            return tuzSysErrOf(errno, TUZ_SYSERR_FILE);
        }
        p += got;
        size -= (size_t)got;
    }
    return tuzSysErrOf(size > 0 ? fillFromUrandom(p, size) : 0, TUZ_SYSERR_FILE);
}

void tuzPlatformRandomSeedIds(uint64_t *thread, uint64_t *process)
{
    *thread = (uint64_t)gettid();
    *process = (uint64_t)getpid();
}

} // extern "C"
