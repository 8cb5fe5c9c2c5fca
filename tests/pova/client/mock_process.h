// The mock provider (mock_provider.py) as a child process, for the tests
// and the benchmarks alike.
#ifndef POVA_CLIENT_MOCK_PROCESS_H
#define POVA_CLIENT_MOCK_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace povatest {

// The mock runs until its standard input closes. Options go to the script
// as they are ("--tls", cert, key; "--bind", host; "--garbage").
class MockProvider {
public:
    explicit MockProvider(std::vector<std::string> options = {})
    {
        char pattern[] = "/tmp/pova-mock-XXXXXX";
        dir_ = mkdtemp(pattern);
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) || pipe2(fromChild, O_CLOEXEC))
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        std::string script = NUVO_SOURCE_DIR "/tests/pova/client/mock_provider.py";
        std::string fixtures = NUVO_SOURCE_DIR "/tests/data/pova";
        std::vector<char *> args = { const_cast<char *>(NUVO_PYTHON), script.data(), dir_.data(), fixtures.data() };
        for (std::string &option : options)
            args.push_back(option.data());
        args.push_back(nullptr);
        posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        std::string line;
        char c;
        while (::read(fromChild[0], &c, 1) == 1 && c != '\n')
            line += c;
        out_ = fromChild[0];
        port_ = atoi(line.c_str());
    }
    ~MockProvider()
    {
        if (in_ >= 0)
            close(in_);
        close(out_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        std::filesystem::remove_all(dir_);
    }
    MockProvider(const MockProvider &) = delete;
    MockProvider &operator=(const MockProvider &) = delete;

    int port() const { return port_; }
    std::string url(const std::string &scenario) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + scenario;
    }
    std::string recorded(int n, const char *kind) const
    {
        std::ifstream f(dir_ + "/" + std::to_string(n) + "." + kind, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string head(int n) const { return recorded(n, "head"); }
    // The number of the connection that carried request n.
    int connection(int n) const { return atoi(recorded(n, "conn").c_str()); }
    // With "--report-close": blocks until the mock saw connection n end.
    bool waitClosed(int n)
    {
        std::string want = "closed " + std::to_string(n), line;
        char c;
        while (::read(out_, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line == want)
                return true;
            line.clear();
        }
        return false;
    }
    std::string body(int n) const { return recorded(n, "body"); }
    // Why the mock refused request n as a strict provider would ("" when it
    // took it).
    std::string refusal(int n) const { return recorded(n, "refused"); }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int port_ = 0;
};

// What a strict provider of the dialect ("chat_completions", "responses",
// "messages") says of bodies that never travel (offline or recorded ones):
// "" when it takes them all, else its verdict per refused body.
inline std::string strictRefusals(const std::string &dialect, const std::vector<std::string> &bodies)
{
    char dir[] = "/tmp/pova-strict-XXXXXX";
    if (!mkdtemp(dir))
        return "no scratch directory";
    std::string command = std::string(NUVO_PYTHON) + " " NUVO_SOURCE_DIR "/tests/pova/client/strict_request.py " +
                          dialect;
    for (size_t i = 0; i < bodies.size(); i++) {
        std::string path = std::string(dir) + "/" + std::to_string(i) + ".json";
        std::ofstream(path, std::ios::binary) << bodies[i];
        command += " " + path;
    }
    std::string out;
    if (FILE *p = popen((command + " 2>&1").c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p))
            if (!strstr(buf, ": ok\n"))
                out += buf;
        pclose(p);
    }
    std::filesystem::remove_all(dir);
    return out;
}

}  // namespace povatest

#endif
