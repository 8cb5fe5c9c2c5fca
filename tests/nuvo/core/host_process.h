// Runs the nuvo executable for the host's tests: a finished run with its
// output and exit status, or a live run read line by line until a marker,
// then signalled. Fixtures live in a fresh temporary directory per test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hosttest {

namespace fs = std::filesystem;

struct Result {
    int Code = -1;  // exit code, or 128 + signal
    std::string Out;
};

class Process {
public:
    Process(const std::string &exe, const std::vector<std::string> &args, const std::string &cwd = "")
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                _exit(126);
            std::vector<char *> argv{const_cast<char *>(exe.c_str())};
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        file_ = fdopen(out[0], "r");
    }
    ~Process()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (file_)
            fclose(file_);
    }

    // Reads lines until one contains marker; false at end of output.
    bool waitFor(const std::string &marker)
    {
        char *line = nullptr;
        size_t cap = 0;
        bool found = false;
        while (!found && getline(&line, &cap, file_) > 0) {
            out_ += line;
            found = std::string(line).find(marker) != std::string::npos;
        }
        free(line);
        return found;
    }
    void signal(int sig) { kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    // What waitFor has read so far.
    const std::string &output() const { return out_; }
    Result finish()
    {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file_)) > 0)
            out_.append(buffer, n);
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        Result r;
        r.Code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.Out = out_;
        return r;
    }

private:
    pid_t pid_ = -1;
    FILE *file_ = nullptr;
    bool reaped_ = false;
    std::string out_;
};

inline Result run(const std::vector<std::string> &args, const std::string &cwd = "", const std::string &exe = NUVO_EXE)
{
    return Process(exe, args, cwd).finish();
}

inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A TCP socket listening on the loopback port, keeping it busy; -1 when the
// port is taken.
inline int listenOn(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 4) == 0)
        return fd;
    close(fd);
    return -1;
}

// The loopback port a socket of the type could bind (0: any), or 0.
inline uint16_t bindablePort(int type, uint16_t port)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a = loopback(port);
    socklen_t size = sizeof a;
    bool bound = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                 getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) == 0;
    close(fd);
    return bound ? ntohs(a.sin_port) : 0;
}

// Claims the port for this process among the tests running beside it: a
// probed port is free only until its host binds it, and another test probing
// the same moment would see it free too. The claim is a lock on the port's
// byte of a file shared by all test processes; it ends when the process does.
// The lock does not refuse its own process, so the ports handed out here are
// kept too: two ports of one configuration never coincide.
inline bool claimPort(uint16_t port)
{
    static std::mutex lock;
    static std::vector<bool> given(65536);
    {
        std::lock_guard<std::mutex> hold(lock);
        if (given[port])
            return false;
        given[port] = true;
    }
    static int fd = open("/tmp/nuvo-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return true;
    struct flock claim = {};
    claim.l_type = F_WRLCK;
    claim.l_whence = SEEK_SET;
    claim.l_start = port;
    claim.l_len = 1;
    return fcntl(fd, F_SETLK, &claim) == 0;
}

// A loopback port no socket uses right now (SOCK_STREAM or SOCK_DGRAM),
// taken below the kernel's ephemeral range: the outgoing connections of tests
// running beside this one draw their local ports from that range and could
// take a port from it before the host binds it.
inline uint16_t freePort(int type = SOCK_STREAM)
{
    unsigned low = 32768, high = 60999;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%u %u", &low, &high) != 2)
            low = 32768;
        fclose(f);
    }
    constexpr unsigned kFloor = 10000;
    static unsigned seed = unsigned(getpid()) * 2654435761u ^ unsigned(time(nullptr));
    for (int attempt = 0; low > kFloor + 1000 && attempt < 200; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        uint16_t port = uint16_t(kFloor + (seed >> 8) % (low - kFloor));
        if (claimPort(port) && bindablePort(type, port))
            return port;
    }
    return bindablePort(type, 0);
}

// The standard output of a shell command.
inline std::string capture(const std::string &command)
{
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        pclose(pipe);
    }
    return out;
}

// The sockets ss lists on a local port; flags "-ltn", "-ltnu", ...
inline std::string listening(uint16_t port, const std::string &flags = "-ltnu")
{
    return capture("ss " + flags + "H 'sport = :" + std::to_string(port) + "'");
}

inline void writeFile(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A site of one worker and one custom service running main.c; returns the
// configuration's path.
inline std::string writeJobSite(const fs::path &dir, const std::string &script)
{
    writeFile(dir / "nuvo.json", R"({"engine": {"workers": 1}, "services": [
        {"class": "custom", "name": "job", "devfile": "main.c"}]})");
    writeFile(dir / "main.c", script);
    return (dir / "nuvo.json").string();
}

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "nuvo-host-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path &path() const { return path_; }
    fs::path operator/(const std::string &name) const { return path_ / name; }

private:
    fs::path path_;
};

inline int python(const std::string &arguments)
{
    std::string command = std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR "/tests/nuvo/core/host_archives.py " + arguments;
    return std::system(command.c_str());
}

// The lines of out that start with "[nuvo] ", in order.
inline std::vector<std::string> hostLines(const std::string &out)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(at, end - at);
        if (line.rfind("[nuvo] ", 0) == 0)
            lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// The latch a script dials (reload_clients.py BLOCK, a blocking ServiceInit):
// it sends one byte once it waits and goes on at one byte back or the close,
// so a test that ends early never leaves it hanging.
class Latch {
public:
    Latch()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listener_, 1) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &size) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~Latch()
    {
        for (int fd : {conn_, listener_})
            if (fd >= 0)
                close(fd);
    }
    uint16_t port() const { return port_; }
    // Until the candidate said it waits (bounded: 30 s).
    bool entered()
    {
        if (!ready(listener_))
            return false;
        conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        char byte = 0;
        return conn_ >= 0 && ready(conn_) && recv(conn_, &byte, 1, 0) == 1 && byte == 'e';
    }
    void release() { EXPECT_EQ(send(conn_, "g", 1, MSG_NOSIGNAL), 1); }

private:
    static bool ready(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 30000) == 1;
    }
    int listener_ = -1, conn_ = -1;
    uint16_t port_ = 0;
};

// Kills a run that outlives its bound, so a hang fails the test instead of
// stalling the suite.
class KillAfter {
public:
    KillAfter(pid_t pid, int seconds)
        : thread_([this, pid, seconds] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cond_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; }))
                  kill(pid, SIGKILL);
          })
    {
    }
    ~KillAfter()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cond_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace hosttest
