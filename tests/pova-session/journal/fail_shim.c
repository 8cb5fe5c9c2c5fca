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

typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef int (*fd_fn)(int);

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

ssize_t write(int fd, const void *data, size_t size)
{
    static write_fn real;
    static int torn;
    if (!real)
        real = (write_fn)next("write");
    if (!armed(fd, "write"))
        return real(fd, data, size);
    if (!torn && size > 1) {
        torn = 1;
        return real(fd, data, size / 2);
    }
    errno = EIO;
    return -1;
}

static int failOrCall(fd_fn *real, const char *name, const char *op, int fd)
{
    if (!*real)
        *real = (fd_fn)next(name);
    if (armed(fd, op)) {
        errno = EIO;
        return -1;
    }
    return (*real)(fd);
}

int fsync(int fd)
{
    static fd_fn real;
    return failOrCall(&real, "fsync", "fsync", fd);
}

int fdatasync(int fd)
{
    static fd_fn real;
    return failOrCall(&real, "fdatasync", "fsync", fd);
}

int close(int fd)
{
    static fd_fn real;
    if (!real)
        real = (fd_fn)next("close");
    int failing = armed(fd, "close");
    int r = real(fd);
    if (failing) {
        errno = EIO;
        return -1;
    }
    return r;
}
