// System paths: working directory, absolute, physical and relative paths, and
// the home, temporary and executable directories, checked against the
// process's own view (getcwd, realpath(1), /proc/self/exe, the environment).
#include "tuz/files/fs_fixture.h"

#include <climits>
#include <cstring>

extern "C" {
#include <tuz/path.h>
}

using namespace fs_test;

namespace {

class PathSystemTest : public ScratchTest {
protected:
    std::string savedCwd;
    void SetUp() override
    {
        ScratchTest::SetUp();
        char buf[PATH_MAX];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        savedCwd = buf;
    }
    void TearDown() override
    {
        EXPECT_EQ(chdir(savedCwd.c_str()), 0);
        ScratchTest::TearDown();
    }
};

// Restores an environment variable when the test ends.
struct EnvGuard {
    std::string name;
    bool had;
    std::string value;
    explicit EnvGuard(const char *n) : name(n)
    {
        const char *v = getenv(n);
        had = v != nullptr;
        value = v ? v : "";
    }
    ~EnvGuard()
    {
        if (had)
            setenv(name.c_str(), value.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

TEST_F(PathSystemTest, CwdAndAbsolute)
{
    EXPECT_EQ(Take(tuzPathCwd()), savedCwd);
    ASSERT_TRUE(tuzPathSetCwd(dir.c_str()));
    std::string cwd = Take(tuzPathCwd());
    EXPECT_EQ(cwd, Shell("pwd -P"));
    EXPECT_EQ(Take(tuzPathAbs("")), cwd);
    EXPECT_EQ(Take(tuzPathAbs(".")), cwd);
    EXPECT_EQ(Take(tuzPathAbs("a/../b/./c/")), cwd + "/b/c");
    EXPECT_EQ(Take(tuzPathAbs("/x//y/..")), "/x");
    EXPECT_EQ(Take(tuzPathAbs(nullptr)), "<null>");
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);

    EXPECT_FALSE(tuzPathSetCwd(P("missing").c_str()));
    checkError({XERR_NOT_FOUND, "tuz.path", XPATH_ERROR_SYSTEM, "set-cwd", "failed to change the current directory"});
    ExpectSystem(2, ENOENT);
    EXPECT_EQ(Take(tuzPathCwd()), cwd);
}

TEST_F(PathSystemTest, RealPathEqualsRealpathCommand)
{
    ASSERT_EQ(mkdir(P("d").c_str(), 0777), 0);
    Write("d/f", "x");
    ASSERT_EQ(symlink("d", P("ld").c_str()), 0);
    ASSERT_EQ(symlink(P("ld/f").c_str(), P("lf").c_str()), 0);
    for (std::string p : {P("lf"), P("ld/../d/./f"), P("ld"), dir}) {
        EXPECT_EQ(Take(tuzPathReal(p.c_str())), Shell("realpath '" + p + "'")) << p;
    }
    EXPECT_EQ(Take(tuzPathReal(P("missing").c_str())), "<null>");
    checkError({XERR_NOT_FOUND, "tuz.path", XPATH_ERROR_SYSTEM, "real", "failed to open the path for resolution"});
    ExpectSystem(2, ENOENT);
    EXPECT_EQ(Take(tuzPathReal("")), "<null>");
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
    EXPECT_EQ(Take(tuzPathReal(P("bad\xff").c_str())), "<null>");
    checkError({XERR_VALUE, "tuz.unicode", 1});
}

TEST_F(PathSystemTest, RelativeBetweenAbsolutePaths)
{
    ASSERT_TRUE(tuzPathSetCwd(dir.c_str()));
    EXPECT_EQ(Take(tuzPathRel("a/b", "a/c/d")), "../c/d");
    EXPECT_EQ(Take(tuzPathRel(dir.c_str(), "x")), "x");
    EXPECT_EQ(Take(tuzPathRel("/usr/lib", "/etc")), "../../etc");
    EXPECT_EQ(Take(tuzPathRel("", "")), ".");
    EXPECT_EQ(Take(tuzPathRel(nullptr, "x")), "<null>");
    EXPECT_EQ(tuzErrorKind(tuzGetError()), XERR_ARGUMENT);
}

TEST(PathSystemEnv, HomeFromHome)
{
    EnvGuard guard("HOME");
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(Take(tuzPathHome()), "/home/someone");
    setenv("HOME", "", 1);
    EXPECT_EQ(Take(tuzPathHome()), "<null>");
    checkError({XERR_NOT_FOUND, "tuz.path", XPATH_ERROR_SYSTEM, "home", "the user profile directory is empty"});
    unsetenv("HOME");
    EXPECT_EQ(Take(tuzPathHome()), "<null>");
    checkError({XERR_NOT_FOUND, "tuz.path", XPATH_ERROR_SYSTEM, "home", "the user profile directory is not available"});
    EXPECT_EQ(tuzErrorSystemCode(tuzGetError()), 203);
}

TEST(PathSystemEnv, TempFromTmpdirElseTmp)
{
    EnvGuard guard("TMPDIR");
    setenv("TMPDIR", "/var/tmp//x/", 1);
    EXPECT_EQ(Take(tuzPathTemp()), "/var/tmp/x");
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(Take(tuzPathTemp()), "/tmp");
    unsetenv("TMPDIR");
    EXPECT_EQ(Take(tuzPathTemp()), "/tmp");
}

TEST(PathSystemExe, ExecutableAndAppDir)
{
    char buf[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", buf, sizeof buf - 1), 0);
    std::string exe = Take(tuzPathExecutable());
    EXPECT_EQ(exe, buf);
    EXPECT_NE(exe.find("tuz_path_system_test"), std::string::npos);
    EXPECT_EQ(Take(tuzPathAppDir()), exe.substr(0, exe.rfind('/')));
}

}  // namespace
