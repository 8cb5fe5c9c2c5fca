// Shared helpers of the file, directory and system-path tests: a scratch
// directory per test, runtime-string ownership, shell peers and error checks.
#ifndef TUZ_TESTS_FS_FIXTURE_H
#define TUZ_TESTS_FS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <tuz/error.h>
#include <tuz/file.h>
#include <tuz/memory.h>
#include "tuz/expect_error.h"
}

namespace fs_test {

inline std::string Take(char *s)
{
    if (!s)
        return "<null>";
    std::string out(s);
    tuzFree(s);
    return out;
}

inline std::string ReadStream(FILE *f)
{
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    return out;
}

// Output of a shell command, trailing newline removed.
inline std::string Shell(const std::string &cmd)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "<popen failed>";
    std::string out = ReadStream(p);
    pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

inline void ExpectSystem(uint32_t win32, int err)
{
    const xerror *e = tuzGetError();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(tuzErrorSystemCode(e), (int32_t)win32);
    EXPECT_NE(std::string(tuzErrorData(e)).find("errno=" + std::to_string(err)), std::string::npos)
        << tuzErrorData(e);
}

class ScratchTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        tuzClearError();
        char tmpl[] = "/tmp/tuz_fs_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        Shell("chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'");
        tuzClearError();
    }
    std::string P(const std::string &name) const { return dir + "/" + name; }
    void Write(const std::string &name, const std::string &data) const
    {
        FILE *f = fopen(P(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    std::string Read(const std::string &name) const
    {
        FILE *f = fopen(P(name).c_str(), "rb");
        if (!f)
            return "<missing>";
        std::string out = ReadStream(f);
        fclose(f);
        return out;
    }
    bool Exists(const std::string &name) const { return access(P(name).c_str(), F_OK) == 0; }
};

// A handle over a foreign backend table that exposes only a size of 10.
inline xfile *ForeignFile(uint32_t flags)
{
    static const xfilebackendops table = [] {
        xfilebackendops t{};
        t.Size = XFILE_BACKEND_SIZE;
        t.Version = XFILE_BACKEND_VERSION;
        t.Caps = XFILE_CAP_STAT;
        t.Stat = [](ptr, xfileinfo *info) {
            *info = {};
            info->Type = XFILE_TYPE_FILE;
            info->Available = XFILE_INFO_SIZE;
            info->Size = 10;
            return true;
        };
        t.Close = [](ptr) { return true; };
        return t;
    }();
    static int state;
    return tuzFileFromVfs(&table, &state, flags);
}

inline mode_t Umask()
{
    mode_t m = umask(0);
    umask(m);
    return m;
}

}  // namespace fs_test

#endif
