/* Preloaded into a child test process: makes write, fsync, fdatasync and
 * close fail on descriptors whose path contains $SHIM_MARK, for the
 * operations named in $SHIM_FAIL (read on every call, so the child arms
 * it once its setup is done). A failing write first writes half of its
 * bytes, so the file really holds a torn record; a failing close still
 * closes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int armed(int fd, const char *op)
{
    const char *fail = getenv("SHIM_FAIL"), *mark = getenv("SHIM_MARK");
    if (!fail || !mark || !*mark || !strstr(fail, op))
        return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    return strstr(target, mark) != NULL;
}

#define REAL(name, type) \
    static type real_##name; \
    if (!real_##name) \
        real_##name = (type)dlsym(RTLD_NEXT, #name)

ssize_t write(int fd, const void *data, size_t size)
{
    REAL(write, ssize_t (*)(int, const void *, size_t));
    static int torn;
    if (!armed(fd, "write"))
        return real_write(fd, data, size);
    if (!torn && size > 1) {
        torn = 1;
        return real_write(fd, data, size / 2);
    }
    errno = EIO;
    return -1;
}

int fsync(int fd)
{
    REAL(fsync, int (*)(int));
    if (armed(fd, "fsync")) {
        errno = EIO;
        return -1;
    }
    return real_fsync(fd);
}

int fdatasync(int fd)
{
    REAL(fdatasync, int (*)(int));
    if (armed(fd, "fsync")) {
        errno = EIO;
        return -1;
    }
    return real_fdatasync(fd);
}

int close(int fd)
{
    REAL(close, int (*)(int));
    int failing = armed(fd, "close");
    int r = real_close(fd);
    if (failing) {
        errno = EIO;
        return -1;
    }
    return r;
}
