/* A loaded object's memory file stays open: the loader knows an object by
 * its path, and a reused descriptor number would name the earlier object. */
#include "platform/dynload.h"

#include "platform/rawfd.h"

#include <cstdio>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

void *tuzPlatformLibraryLoadEmbedded(const char *name, const uint8_t *data, size_t size)
{
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    void *handle = nullptr;
    char path[64];
    bool written = tuzPlatformRawWriteFull(fd, data, size);
    if (written && snprintf(path, sizeof path, "/proc/self/fd/%d", fd) < int(sizeof path))
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        close(fd);
    return handle;
}

void *tuzPlatformLibrarySymbol(void *handle, const char *name) { return handle ? dlsym(handle, name) : nullptr; }
