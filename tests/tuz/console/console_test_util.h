// Helpers of the console and standard-stream tests: a standard descriptor
// pointed somewhere else for the length of a scope (the C stream flushed
// first, so nothing of the test runner's own output leaks in), pipes and
// pseudo-terminals to point them at, and environment variables restored
// when a test ends.
#ifndef TUZ_TESTS_CONSOLE_TEST_UTIL_H
#define TUZ_TESTS_CONSOLE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <stdio_ext.h>
#include <string>
#include <termios.h>
#include <unistd.h>

// Everything a descriptor gives until its end (or an error such as a
// pseudo-terminal's EIO once its other side is closed).
inline std::string readToEnd(int fd)
{
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    return out;
}

// Points descriptor fd at target until restore() or the end of the scope.
// Assertions must wait until then: gtest prints to descriptor 1.
class Redirect {
public:
    Redirect(int fd, int target) : fd_(fd)
    {
        flushC();
        saved_ = dup(fd);
        dup2(target, fd);
    }
    ~Redirect() { restore(); }
    void restore()
    {
        if (saved_ < 0)
            return;
        // Whatever a failed flush left in the C stream must not reach the real descriptor.
        if (FILE *f = cStream()) {
            __fpurge(f);
            clearerr(f);
        }
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    Redirect(const Redirect &) = delete;
    Redirect &operator=(const Redirect &) = delete;

private:
    FILE *cStream() const { return fd_ == 1 ? stdout : fd_ == 2 ? stderr : nullptr; }
    void flushC() const
    {
        if (FILE *f = cStream())
            fflush(f);
    }
    int fd_;
    int saved_;
};

struct Pipe {
    int read = -1, write = -1;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        if (read >= 0)
            close(read);
        read = -1;
    }
    void closeWrite()
    {
        if (write >= 0)
            close(write);
        write = -1;
    }
    // Everything until every write end is closed.
    std::string drain()
    {
        closeWrite();
        return readToEnd(read);
    }
};

// A pseudo-terminal, by default in raw mode so the bytes written arrive
// unchanged (cooked: the line discipline's defaults, as a shell leaves them).
struct Pty {
    int master = -1, slave = -1;
    Pty(unsigned short columns = 0, unsigned short rows = 0, bool raw = true)
    {
        winsize ws{rows, columns, 0, 0};
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
        if (!raw)
            return;
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    ~Pty()
    {
        close(master);
        if (slave >= 0)
            close(slave);
    }
    // Everything written so far (the slave end closes first: reading then ends with EIO).
    std::string drain()
    {
        close(slave);
        slave = -1;
        return readToEnd(master);
    }
};

// Sets (or with a null value removes) a variable and puts it back afterwards.
class EnvScope {
public:
    EnvScope(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (old)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvScope()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_;
};

#endif
