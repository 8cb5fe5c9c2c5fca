// Shared helpers of the socket and port tests: child-process peers (python3
// modes of socket_peers.py, socat) talking through pipes, and loopback
// socket fixtures built with the runtime's own calls.
#ifndef TUZ_TESTS_NET_PEER_H
#define TUZ_TESTS_NET_PEER_H

#include <tuz/net.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

// A child process whose stdout (or stderr) the test reads line by line; its
// lines are the only synchronisation with it.
class Peer {
public:
    explicit Peer(const std::vector<std::string> &argv, bool readStderr = false)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], readStderr ? 2 : 1);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        read_ = out[0];
    }
    static Peer python(const std::vector<std::string> &modeAndArgs)
    {
        std::vector<std::string> argv = {NUVO_PYTHON, NUVO_SOURCE_DIR "/tests/tuz/net/socket_peers.py"};
        argv.insert(argv.end(), modeAndArgs.begin(), modeAndArgs.end());
        return Peer(argv);
    }
    Peer(Peer &&other) noexcept : pid_(other.pid_), read_(other.read_)
    {
        other.pid_ = -1;
        other.read_ = -1;
    }
    ~Peer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (read_ >= 0)
            close(read_);
    }
    pid_t pid() const { return pid_; }
    // The next line without its newline; "" at the end of the output.
    std::string line()
    {
        std::string s;
        char c;
        while (read_ >= 0 && ::read(read_, &c, 1) == 1 && c != '\n')
            s += c;
        return s;
    }
    // The next line that contains text.
    std::string lineWith(const std::string &text)
    {
        for (std::string s = line(); ; s = line())
            if (s.empty() || s.find(text) != std::string::npos)
                return s;
    }
    int wait()
    {
        int status = -1;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
            pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int read_ = -1;
};

inline xnetaddr loopback(uint16_t family = 4, uint16_t port = 0)
{
    xnetaddr a = {};
    tuzNetAddrLoopback(&a, family, port);
    return a;
}

// A connected loopback TCP pair: Client from connect, Server from accept.
struct StreamPair {
    xnetsocket *Client = nullptr;
    xnetsocket *Server = nullptr;

    explicit StreamPair(uint16_t family = 4, uint32_t flags = XNET_SOCKET_NONBLOCK)
    {
        xnetsocket *listener = tuzNetSocketOpen(family, XNET_SOCKET_STREAM, 0);
        xnetaddr at = loopback(family);
        EXPECT_TRUE(tuzNetSocketBind(listener, &at));
        EXPECT_TRUE(tuzNetSocketListen(listener, 4));
        EXPECT_TRUE(tuzNetSocketLocal(listener, &at));
        Client = tuzNetSocketOpen(family, XNET_SOCKET_STREAM, flags);
        xnetresult r = tuzNetSocketConnect(Client, &at);
        EXPECT_TRUE(r == XNET_RESULT_OK || r == XNET_RESULT_AGAIN);
        EXPECT_EQ(tuzNetSocketAccept(listener, &Server, nullptr), XNET_RESULT_OK);
        // The handshake completed before the server could accept it.
        if (r == XNET_RESULT_AGAIN) {
            EXPECT_EQ(tuzNetSocketFinishConnect(Client), XNET_RESULT_OK);
        }
        tuzNetSocketClose(listener);
        if (Server && (flags & XNET_SOCKET_NONBLOCK)) {
            EXPECT_TRUE(tuzNetSocketSet(Server, XNET_OPTION_NONBLOCK, 1));
        }
    }
    ~StreamPair()
    {
        if (Client)
            tuzNetSocketClose(Client);
        if (Server)
            tuzNetSocketClose(Server);
    }
};

// A bound loopback datagram socket and its address.
struct Datagram {
    xnetsocket *Socket = nullptr;
    xnetaddr Address = {};

    explicit Datagram(uint16_t family = 4, uint32_t flags = XNET_SOCKET_NONBLOCK)
    {
        Socket = tuzNetSocketOpen(family, XNET_SOCKET_DGRAM, flags);
        Address = loopback(family);
        EXPECT_TRUE(tuzNetSocketBind(Socket, &Address));
        EXPECT_TRUE(tuzNetSocketLocal(Socket, &Address));
    }
    ~Datagram()
    {
        if (Socket)
            tuzNetSocketClose(Socket);
    }
};

#endif
