// Helpers of the process tests: owned processes, configs for /bin/sh and
// python3 children, reading a stream to its end or to a line (the children
// announce readiness on a pipe, so tests never sleep), and waiting for any
// process to end through a pidfd.
#ifndef TUZ_TESTS_PROCESS_TEST_UTIL_H
#define TUZ_TESTS_PROCESS_TEST_UTIL_H

#include <tuz/process.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

struct ProcessDeleter {
    void operator()(xprocess *p) const { tuzProcessDestroy(p); }
};
using ProcessPtr = std::unique_ptr<xprocess, ProcessDeleter>;

inline constexpr const char *kPython = NUVO_PYTHON;

// A config that owns its program and argument strings.
struct Command {
    std::vector<std::string> words;
    std::vector<cstr> args;
    xprocessconfig config;

    Command(std::string program, std::vector<std::string> arguments) : words(std::move(arguments))
    {
        words.insert(words.begin(), std::move(program));
        for (size_t i = 1; i < words.size(); i++)
            args.push_back(words[i].c_str());
        tuzProcessConfigInit(&config);
        config.Program = words[0].c_str();
        config.Args = args.data();
        config.ArgCount = args.size();
    }
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;

    Command &pipes(bool in = true, bool out = true, bool err = true)
    {
        if (in)
            config.Stdin.Mode = XPROCESS_IO_PIPE;
        if (out)
            config.Stdout.Mode = XPROCESS_IO_PIPE;
        if (err)
            config.Stderr.Mode = XPROCESS_IO_PIPE;
        return *this;
    }
};

inline Command python(std::string code) { return Command(kPython, {"-c", std::move(code)}); }
inline Command sh(std::string script) { return Command("/bin/sh", {"-c", std::move(script)}); }

inline ProcessPtr spawn(const xprocessconfig &config)
{
    ProcessPtr p(tuzProcessSpawn(&config));
    EXPECT_NE(p, nullptr) << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
    return p;
}

inline std::string readAll(xprocess *p, xprocessstream stream)
{
    std::string out;
    char buf[65536];
    for (int64_t n; (n = tuzProcessRead(p, stream, buf, sizeof buf)) > 0;)
        out.append(buf, (size_t)n);
    return out;
}

// Reads one line (without its end); a terminal's CR before LF is dropped.
inline std::string readLine(xprocess *p, xprocessstream stream)
{
    std::string line;
    char c;
    while (tuzProcessRead(p, stream, &c, 1) == 1 && c != '\n')
        line += c;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

inline void writeAll(xprocess *p, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        int64_t n = tuzProcessWrite(p, data.data() + done, data.size() - done);
        ASSERT_GT(n, 0);
        done += (size_t)n;
    }
}

inline xprocessstatus statusOf(xprocess *p)
{
    xprocessstatus s = {};
    EXPECT_TRUE(tuzProcessStatus(p, &s));
    return s;
}

// Blocks until pid (any process, not only a child) has ended.
inline void waitGone(int pid)
{
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0)
        return;  // already gone
    pollfd pfd{fd, POLLIN, 0};
    while (poll(&pfd, 1, -1) < 0) {
    }
    close(fd);
}

// The state letter of /proc/PID/stat (R, S, Z, ...), 0 when there is none.
inline char procState(int pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return 0;
    char state = 0;
    if (fscanf(f, "%*d (%*[^)]) %c", &state) != 1)
        state = 0;
    fclose(f);
    return state;
}

// Whether pid is a process that has not ended (zombies excluded).
inline bool alive(int pid)
{
    char s = procState(pid);
    return s != 0 && s != 'Z' && s != 'X';
}

inline bool zombie(int pid) { return procState(pid) == 'Z'; }

#endif
