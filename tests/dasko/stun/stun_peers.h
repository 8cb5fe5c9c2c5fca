// Real STUN peers for the tests: a blocking loopback UDP socket on the
// steady clock, the python peer script (aioice) read line by line, and
// coturn as a STUN-only server on a free loopback port.
#ifndef NUVO_TESTS_DASKO_STUN_PEERS_H
#define NUVO_TESTS_DASKO_STUN_PEERS_H

#include "dasko/stun/stun_fixtures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace stun_test {

inline uint64_t clockUs()
{
    using namespace std::chrono;
    static const steady_clock::time_point start = steady_clock::now();
    return (uint64_t)duration_cast<microseconds>(steady_clock::now() - start).count();
}

inline daskoaddress fromSockaddr(const sockaddr_in &s)
{
    daskoaddress a = {};
    a.Family = 4;
    a.Port = ntohs(s.sin_port);
    std::memcpy(a.Address, &s.sin_addr, 4);
    return a;
}

inline sockaddr_in toSockaddr(const daskoaddress &a)
{
    sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_port = htons(a.Port);
    std::memcpy(&s.sin_addr, a.Address, 4);
    return s;
}

// A blocking IPv4 UDP socket on a free loopback port.
struct Udp {
    int fd = -1;
    daskoaddress local{};

    Udp()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in s = toSockaddr(v4("127.0.0.1", 0));
        socklen_t n = sizeof s;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&s), n), 0);
        getsockname(fd, reinterpret_cast<sockaddr *>(&s), &n);
        local = fromSockaddr(s);
    }
    ~Udp() { close(fd); }
    bool sendTo(const daskoaddress &to, const void *data, size_t size)
    {
        sockaddr_in s = toSockaddr(to);
        return sendto(fd, data, size, 0, reinterpret_cast<sockaddr *>(&s), sizeof s) == (ssize_t)size;
    }
    // Waits until `untilUs` at most; false when nothing came.
    bool receive(uint64_t untilUs, Bytes &data, daskoaddress &from)
    {
        uint64_t now = clockUs();
        int ms = untilUs <= now ? 0 : (int)std::min<uint64_t>((untilUs - now + 999) / 1000, 60000);
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        uint8_t buffer[2048];
        sockaddr_in s = {};
        socklen_t n = sizeof s;
        ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&s), &n);
        if (got < 0)
            return false;
        data.assign(buffer, buffer + got);
        from = fromSockaddr(s);
        return true;
    }
};

inline bool hasAttribute(const Bytes &m, uint16_t type)
{
    for (size_t at = 20; at + 4 <= m.size();) {
        uint16_t t = (uint16_t)(m[at] << 8 | m[at + 1]);
        size_t length = (size_t)(m[at + 2] << 8 | m[at + 3]);
        if (t == type)
            return true;
        at += 4 + (length + 3) / 4 * 4;
    }
    return false;
}

// A child process whose output is read line by line.
struct Script {
    FILE *out = nullptr;

    explicit Script(const std::string &arguments)
    {
        std::string command =
            std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/dasko_stun_peer.py " + arguments;
        out = popen(command.c_str(), "r");
        EXPECT_NE(out, nullptr);
    }
    ~Script()
    {
        if (out)
            pclose(out);
    }
    bool line(std::string &text)
    {
        char buffer[4096];
        if (!out || !fgets(buffer, sizeof buffer, out))
            return false;
        text = buffer;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return true;
    }
    std::vector<std::string> rest()
    {
        std::vector<std::string> lines;
        std::string text;
        while (line(text))
            lines.push_back(text);
        return lines;
    }
};

inline std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s)
        w.push_back(s);
    return w;
}

inline std::string hexOf(const uint8_t *p, size_t n) { return dasko_test::hex(Bytes(p, p + n)); }

// coturn as a STUN-only server on a free loopback port, stopped with SIGTERM.
class Coturn {
public:
    explicit Coturn(bool backwardCompatible)
    {
        char pattern[] = "/tmp/dasko-coturn-XXXXXX";
        if (!mkdtemp(pattern))
            return;
        dir_ = pattern;
        std::ofstream(dir_ + "/turndb").close();
        port_ = Udp().local.Port; // free again once that socket is closed
        std::vector<std::string> args = {"turnserver", "-n", "--stun-only", "--no-tcp", "--no-tls", "--no-dtls",
                                         "--no-cli", "--listening-ip=127.0.0.1",
                                         "--listening-port=" + std::to_string(port_), "--userdb", dir_ + "/turndb",
                                         "--pidfile", dir_ + "/turn.pid", "--log-file", dir_ + "/turn.log"};
        if (!backwardCompatible)
            args.insert(args.begin() + 3, "--no-stun-backward-compatibility");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0)
            ready_ = waitReady();
    }
    ~Coturn()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    bool started() const { return pid_ > 0; }
    bool ready() const { return ready_; }
    daskoaddress address() const { return v4("127.0.0.1", (uint16_t)port_); }

private:
    // The server answers a bare request once its listener is open; each
    // probe waits for the answer, not for a set time.
    bool waitReady()
    {
        Udp udp;
        uint8_t request[20];
        size_t n;
        tuzRudpStunRequest(kTransaction, false, request, sizeof request, &n);
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            udp.sendTo(address(), request, n);
            Bytes data;
            daskoaddress from;
            if (udp.receive(clockUs() + 100000, data, from))
                return true;
        }
        return false;
    }
    pid_t pid_ = -1;
    int port_ = 0;
    bool ready_ = false;
    std::string dir_;
};

// Runs fn(coturn, compatible) against a strict and a backward-compatible
// server; false when coturn cannot be started at all.
template <typename F>
bool eachCoturnMode(F fn)
{
    for (bool compatible : {false, true}) {
        SCOPED_TRACE(compatible ? "backward compatible" : "strict RFC 5389");
        Coturn coturn(compatible);
        if (!coturn.started())
            return false;
        EXPECT_TRUE(coturn.ready()) << "coturn did not answer on its port";
        if (coturn.ready())
            fn(coturn, compatible);
    }
    return true;
}

} // namespace stun_test

#endif
