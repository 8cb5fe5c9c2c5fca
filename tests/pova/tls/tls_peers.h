// Real peers for the model client over TLS: the mock provider serving https
// with the test PKI, and the outbound proxies tinyproxy (HTTP CONNECT) and
// microsocks (SOCKS5 with a password).
#ifndef POVA_TLS_PEERS_H
#define POVA_TLS_PEERS_H

#include "pova/client/client_mock.h"
#include "pova/tls/test_pki.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <thread>

namespace povatest {

inline std::string httpsUrl(const MockProvider &mock, const std::string &scenario, const char *host = "127.0.0.1")
{
    return std::string("https://") + host + ":" + std::to_string(mock.port()) + "/" + scenario;
}

// A loopback port nobody listens on right now.
inline int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), n);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// A proxy process on a loopback port, stopped with SIGTERM.
class ProxyProcess {
public:
    ProxyProcess(const ProxyProcess &) = delete;
    ProxyProcess &operator=(const ProxyProcess &) = delete;
    ~ProxyProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    int port() const { return port_; }
    bool ok() const { return ok_; }

protected:
    ProxyProcess() = default;
    // Starts args; with readyText, waits for that text in its output,
    // else until the port accepts a connection (the program says nothing).
    void start(std::vector<std::string> args, const char *readyText)
    {
        int err[2];
        if (pipe2(err, O_CLOEXEC))
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, err[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(err[1]);
        if (rc != 0) {
            pid_ = -1;
            close(err[0]);
            return;
        }
        if (readyText) {
            std::string seen;
            char c;
            while (seen.find(readyText) == std::string::npos && ::read(err[0], &c, 1) == 1)
                seen += c;
            ok_ = seen.find(readyText) != std::string::npos;
            // Keep draining so the proxy never blocks on a full pipe.
            int fd = err[0];
            std::thread([fd] {
                char buffer[4096];
                while (::read(fd, buffer, sizeof buffer) > 0) {
                }
                close(fd);
            }).detach();
            return;
        }
        close(err[0]);
        for (int i = 0; i < 500 && !ok_; i++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(port_));
            ok_ = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            close(fd);
            if (!ok_)
                poll(nullptr, 0, 10); // the process is still starting
        }
    }
    pid_t pid_ = -1;
    int port_ = 0;
    bool ok_ = false;
    std::string dir_;
};

// tinyproxy allowing CONNECT to one port only.
class Tinyproxy : public ProxyProcess {
public:
    explicit Tinyproxy(int connectPort)
    {
        char pattern[] = "/tmp/pova-tinyproxy-XXXXXX";
        dir_ = mkdtemp(pattern);
        port_ = freePort();
        std::ofstream conf(dir_ + "/tinyproxy.conf");
        conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nConnectPort " << connectPort
             << "\nLogLevel Info\nMaxClients 64\n";
        conf.close();
        start({ "tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf" }, "Starting main loop");
    }
};

// microsocks with a user and password.
class Microsocks : public ProxyProcess {
public:
    Microsocks(const char *user, const char *password)
    {
        port_ = freePort();
        start({ "microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", password }, nullptr);
    }
};

}  // namespace povatest

#endif
