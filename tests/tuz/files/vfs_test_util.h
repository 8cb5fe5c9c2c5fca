// Shared helpers of the virtual file system tests: error checks by message,
// whole-file reads through a namespace, listings as name vectors, and an
// xfile over an in-memory byte string for archive sources.
#ifndef TUZ_TESTS_VFS_TEST_UTIL_H
#define TUZ_TESTS_VFS_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tuz/error.h>
#include <tuz/memory.h>
#include <tuz/vfs.h>
#include "tuz/expect_error.h"

namespace vfs_test {

// Expects a current "tuz.vfs" error with the code, operation and message;
// clears it.
inline void ExpectVfsError(xerrkind kind, int32_t code, const char *operation, const char *message)
{
    expectError({kind, "tuz.vfs", code, operation, message});
}

inline std::string Message()
{
    const xerror *e = tuzGetError();
    return e ? tuzErrorMessage(e) : "<none>";
}

// Whole content through tuzVfsReadAll, or "<error: message>".
inline std::string ReadAll(xvfs *vfs, const char *path)
{
    size_t size = 0;
    bytes data = tuzVfsReadAll(vfs, path, &size);
    if (!data) {
        std::string out = "<error: " + Message() + ">";
        tuzClearError();
        return out;
    }
    std::string out(reinterpret_cast<char *>(data), size);
    tuzFree(data);
    return out;
}

inline std::vector<std::string> List(xvfs *vfs, const char *path)
{
    std::vector<std::string> names;
    xdir *dir = tuzVfsDirOpen(vfs, path, 0);
    if (!dir) {
        names.push_back("<error: " + Message() + ">");
        tuzClearError();
        return names;
    }
    xdirentry entry;
    while (tuzDirNext(dir, &entry) == XDIR_NEXT_ITEM)
        names.emplace_back(entry.Name.Data, entry.Name.Size);
    EXPECT_TRUE(tuzDirClose(dir));
    return names;
}

// A read-only positional xfile over a copy of bytes.
struct MemorySource {
    std::string Bytes;

    static bool ReadAt(ptr state, uint64_t offset, void *buffer, size_t size, size_t *read)
    {
        auto *s = static_cast<MemorySource *>(state);
        size_t n = offset >= s->Bytes.size() ? 0 : std::min<uint64_t>(size, s->Bytes.size() - offset);
        if (n)
            memcpy(buffer, s->Bytes.data() + offset, n);
        *read = n;
        return true;
    }

    static bool Close(ptr state)
    {
        delete static_cast<MemorySource *>(state);
        return true;
    }
};

// A read-only positional xfile over a Source with static ReadAt and Close.
template <class Source>
inline xfile *OpenReadAt(Source *source)
{
    static const xfilebackendops table = {
        .Size = XFILE_BACKEND_SIZE,
        .Version = XFILE_BACKEND_VERSION,
        .Caps = XFILE_CAP_READ_AT,
        .Read = nullptr,
        .Write = nullptr,
        .ReadAt = Source::ReadAt,
        .WriteAt = nullptr,
        .Seek = nullptr,
        .Stat = nullptr,
        .Resize = nullptr,
        .Flush = nullptr,
        .Native = nullptr,
        .NativeControl = nullptr,
        .AsyncBind = nullptr,
        .Close = Source::Close,
    };
    return tuzFileFromVfs(&table, source, XFILE_READ);
}

inline xfile *OpenBytes(const std::string &bytes) { return OpenReadAt(new MemorySource{bytes}); }

}  // namespace vfs_test

#endif
