// A TLS server session on a loopback socket against a real client process:
// the test itself moves ciphertext between the socket and the session,
// echoes the plaintext the session delivers, writes into the client's
// standard input and collects its standard output. Every wait is a poll on
// those descriptors with a generous deadline; the client is killed on every
// exit path. Identities of every key type are made once per test program by
// openssl in a temporary directory.
#ifndef TUZ_TESTS_TLS_SERVER_HARNESS_H
#define TUZ_TESTS_TLS_SERVER_HARNESS_H

#include <tuz/error.h>
#include <tuz/tls.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tuz/peer_util.h"

namespace server_harness {

using Bytes = std::vector<uint8_t>;

// Keys and self-signed certificates, loaded as identities.
struct Identities {
    TempDir dir{"tuz_tls_server"};
    std::map<std::string, xtlsidentity *> byName;

    std::string path(const std::string &name) const { return (dir.path / name).string(); }
    void run(const std::string &cmd) { runCommand("cd '" + dir.path.string() + "' && " + cmd); }
    Bytes file(const std::string &name)
    {
        std::string s = slurp(dir.path / name);
        return Bytes(s.begin(), s.end());
    }
    void make(const std::string &name, const std::string &genkey, const std::string &subject)
    {
        run(genkey + " -out " + name + ".pem 2>/dev/null");
        run("openssl pkey -in " + name + ".pem -outform DER -out " + name + ".p8");
        run("openssl req -x509 -new -key " + name + ".pem -subj /CN=" + subject + " -days 2 -outform DER -out " +
            name + ".crt 2>/dev/null");
        run("openssl x509 -inform DER -in " + name + ".crt -out " + name + ".crt.pem");
        Bytes cert = file(name + ".crt"), key = file(name + ".p8");
        xbytesview c{cert.data(), cert.size()}, k{key.data(), key.size()};
        xtlsidentity *id = nullptr;
        if (name.rfind("rsa", 0) == 0 || name.rfind("pss", 0) == 0)
            id = tuzTlsIdentityRsa(&c, 1, k);
        else if (name.rfind("p256", 0) == 0)
            id = tuzTlsIdentityP256(&c, 1, k);
        else if (name.rfind("p384", 0) == 0)
            id = tuzTlsIdentityP384(&c, 1, k);
        else
            id = tuzTlsIdentityEd25519(&c, 1, k);
        EXPECT_NE(id, nullptr) << name << " " << (tuzGetError() ? tuzErrorMessage(tuzGetError()) : "");
        byName[name] = id;
    }
    Identities()
    {
        make("rsa", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048", "rsa.test");
        make("pss", "openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048", "pss.test");
        make("p256", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256", "p256.test");
        make("p256b", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256", "second.test");
        make("p384", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384", "p384.test");
        make("ed25519", "openssl genpkey -algorithm ED25519", "ed25519.test");
    }
    ~Identities()
    {
        for (auto &kv : byName)
            tuzTlsIdentityRelease(kv.second);
    }
    xtlsidentity *operator[](const std::string &name) { return byName.at(name); }
};

inline Identities &identities()
{
    static Identities ids;
    return ids;
}

inline std::string errorText()
{
    const xerror *e = tuzGetError();
    return e ? std::string(tuzErrorOperation(e)) + ": " + tuzErrorMessage(e) : "(no error)";
}

// A child process with its standard input and output on pipes (standard
// error on the output too, unless `quietErrors`).
struct Peer {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string output;
    bool outputEnded = false;

    Peer() = default;
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    ~Peer() { stop(); }

    void start(const std::vector<std::string> &argv, bool quietErrors = false)
    {
        int toChild[2], fromChild[2];
        ASSERT_EQ(pipe(toChild), 0);
        ASSERT_EQ(pipe(fromChild), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            if (quietErrors) {
                int null = open("/dev/null", O_WRONLY);
                dup2(null, 2);
            } else {
                dup2(fromChild[1], 2);
            }
            for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
                close(fd);
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
        fcntl(in, F_SETFL, O_NONBLOCK);
        fcntl(out, F_SETFL, O_NONBLOCK);
    }
    void closeInput()
    {
        if (in >= 0)
            close(in);
        in = -1;
    }
    void stop()
    {
        closeInput();
        if (out >= 0)
            close(out);
        out = -1;
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    // Waits for the exit after the output ended; the exit status.
    int wait()
    {
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid)
            pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

inline int listenLoopback(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// One connection: the session, its socket and the peer process. A server
// session listens and accepts the client process; a client session dials
// the server process.
struct Connection {
    using DriveProc = xtlsresult (*)(xtlssession *);
    int listener = -1, fd = -1;
    uint16_t port = 0;
    xtlssession *session = nullptr;
    DriveProc drive = tuzTlsServerDrive;
    Peer peer;
    std::string toPeer;     // still to write into the client's input
    size_t toPeerAt = 0;
    bool closeInputWhenWritten = false;
    std::string received;   // plaintext the server took out of the session
    std::string echoPending; // plaintext still to write back
    bool echo = true;
    bool socketEnded = false, socketClosed = false;
    xtlsresult lastDrive = XTLS_OK;
    bool failed = false;
    std::string eofError; // what the end of input failed the session with
    size_t maxRecord = 0; // largest record payload the client sent
    size_t maxSent = 0;   // largest record payload the server sent

    explicit Connection(const xtlsserverconfig &config)
    {
        listener = listenLoopback(&port);
        session = tuzTlsServerCreate(&config, nullptr);
        EXPECT_NE(session, nullptr) << errorText();
    }
    // Takes the client session; `dial` connects it once the peer listens.
    Connection(xtlssession *client, DriveProc clientDrive) : session(client), drive(clientDrive) { echo = false; }
    ~Connection()
    {
        peer.stop();
        if (fd >= 0)
            close(fd);
        if (listener >= 0)
            close(listener);
        tuzTlsSessionDestroy(session);
    }
    void start(const std::vector<std::string> &argv, bool quietErrors = false)
    {
        peer.start(argv, quietErrors);
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1) << "client did not connect";
        fd = accept(listener, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    void dial(uint16_t serverPort)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(serverPort);
        ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0) << "server did not accept";
        fcntl(fd, F_SETFL, O_NONBLOCK);
        port = serverPort;
    }
    void write(const std::string &data) { toPeer += data; }

    void driveAll()
    {
        if (!session || failed)
            return;
        for (int i = 0; i < 1000; ++i) {
            lastDrive = drive(session);
            if (lastDrive == XTLS_ERROR) {
                failed = true;
                return;
            }
            if (lastDrive != XTLS_OK)
                break;
            takePlain();
        }
        takePlain();
    }
    void takePlain()
    {
        char buf[65536];
        size_t n = 0;
        xtlsresult read;
        while ((read = tuzTlsSessionRead(session, buf, sizeof buf, &n)) == XTLS_OK && n) {
            received.append(buf, n);
            if (echo)
                echoPending.append(buf, n);
        }
        tuzClearError();
        while (!echoPending.empty() && tuzTlsSessionState(session) == XTLS_STATE_READY) {
            size_t written = 0;
            xtlsresult r = tuzTlsSessionWrite(session, echoPending.data(), echoPending.size(), &written);
            echoPending.erase(0, written);
            if (r != XTLS_OK || !written)
                break;
        }
        // A TLS 1.3 server session outlives the peer's close_notify: like
        // an application, this one closes once it answered everything.
        if (read == XTLS_CLOSED && echoPending.empty() && tuzTlsSessionState(session) == XTLS_STATE_READY &&
            tuzTlsSessionClose(session) == XTLS_ERROR)
            tuzClearError();
    }
    void flushSend()
    {
        xnetspan span;
        while (fd >= 0 && !socketClosed && tuzTlsSessionSendFront(session, &span) && span.Size) {
            ssize_t n = send(fd, span.Data, span.Size, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent.note((const char *)span.Data, (size_t)n, &maxSent);
            tuzTlsSessionSendConsume(session, (size_t)n);
        }
    }
    // One round: move whatever is ready; false once `deadline` passed.
    bool step(std::chrono::steady_clock::time_point deadline)
    {
        pollfd p[3];
        int n = 0;
        int sockAt = -1, outAt = -1, inAt = -1;
        if (fd >= 0 && !socketClosed) {
            short ev = socketEnded ? 0 : POLLIN;
            if (tuzTlsSessionSendSize(session))
                ev |= POLLOUT;
            p[n] = {fd, ev, 0};
            sockAt = n++;
        }
        if (peer.out >= 0 && !peer.outputEnded) {
            p[n] = {peer.out, POLLIN, 0};
            outAt = n++;
        }
        if (peer.in >= 0 && toPeerAt < toPeer.size()) {
            p[n] = {peer.in, POLLOUT, 0};
            inAt = n++;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (poll(p, (nfds_t)n, (int)left.count()) < 0)
            return false;
        if (sockAt >= 0 && (p[sockAt].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[65536];
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got > 0) {
                noteRecords(buf, (size_t)got);
                if (tuzTlsSessionFeed(session, buf, (size_t)got) != XTLS_OK)
                    ADD_FAILURE() << "feed refused " << errorText();
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                socketEnded = true;
                driveAll();
                if (!failed && tuzTlsSessionState(session) != XTLS_STATE_CLOSED &&
                    tuzTlsSessionState(session) != XTLS_STATE_FAILED && tuzTlsSessionEof(session) == XTLS_ERROR)
                    eofError = errorText();
            }
            driveAll();
        }
        flushSend();
        if (outAt >= 0 && (p[outAt].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[65536];
            ssize_t got = read(peer.out, buf, sizeof buf);
            if (got > 0)
                peer.output.append(buf, (size_t)got);
            else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                peer.outputEnded = true;
        }
        if (inAt >= 0 && (p[inAt].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = ::write(peer.in, toPeer.data() + toPeerAt, toPeer.size() - toPeerAt);
            if (put > 0)
                toPeerAt += (size_t)put;
            else if (errno != EAGAIN && errno != EINTR)
                toPeerAt = toPeer.size();
        }
        if (closeInputWhenWritten && toPeerAt == toPeer.size())
            peer.closeInput();
        // The transport closes once the session is done with it.
        xtlsstate st = tuzTlsSessionState(session);
        if (fd >= 0 && !socketClosed && (st == XTLS_STATE_CLOSED || st == XTLS_STATE_FAILED) &&
            !tuzTlsSessionSendSize(session)) {
            shutdown(fd, SHUT_WR);
            socketClosed = socketEnded;
        }
        return true;
    }
    bool runUntil(const std::function<bool()> &done, int seconds = 60)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done())
            if (!step(deadline))
                return false;
        return true;
    }
    // Record headers of a ciphertext stream, to see record sizes.
    struct Records {
        Bytes header;
        size_t left = 0;
        void note(const char *data, size_t size, size_t *largest)
        {
            for (size_t i = 0; i < size;) {
                if (left) {
                    size_t take = std::min(left, size - i);
                    left -= take;
                    i += take;
                    continue;
                }
                header.push_back((uint8_t)data[i++]);
                if (header.size() == 5) {
                    left = (size_t)header[3] << 8 | header[4];
                    *largest = std::max(*largest, left);
                    header.clear();
                }
            }
        }
    } received_, sent;
    void noteRecords(const char *data, size_t size) { received_.note(data, size, &maxRecord); }
};

// Deterministic printable data of `size` bytes: hex digits in lines of 4096
// bytes (gnutls-cli sends a record per line).
inline std::string payload(size_t size, uint32_t seed)
{
    static const char hex[] = "0123456789abcdef";
    std::string s(size, '\n');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        if (i % 4096 == 4095)
            continue;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = hex[x & 15];
    }
    return s;
}

// Sends one line, waits for its echo, then ends the client's input so it
// sends close_notify, and waits for both sides to finish.
inline void pingAndClose(Connection &c, const std::string &line)
{
    c.write(line);
    ASSERT_TRUE(c.runUntil([&] { return c.peer.output.find(line) != std::string::npos || c.failed; }))
        << c.peer.output;
    ASSERT_FALSE(c.failed) << errorText();
    c.peer.closeInput();
    ASSERT_TRUE(c.runUntil([&] { return c.peer.outputEnded && (c.socketClosed || c.socketEnded); }))
        << c.peer.output;
}

// pingAndClose, then our own close settled: the session ends CLOSED.
inline void pingAndSettle(Connection &c, const std::string &line)
{
    ASSERT_NO_FATAL_FAILURE(pingAndClose(c, line));
    c.runUntil([&] { return tuzTlsSessionState(c.session) != XTLS_STATE_CLOSING; }, 10);
    EXPECT_EQ(tuzTlsSessionState(c.session), XTLS_STATE_CLOSED) << errorText();
}

// openssl s_client against the loopback port: `options` first, then the case's own.
inline std::vector<std::string> sClientWith(uint16_t port, const std::vector<std::string> &options,
                                            const std::vector<std::string> &extra)
{
    std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// Occurrences of `what` in a peer's output.
inline size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// ---- A client session against a server process ----

// The port a server process printed ("ACCEPT host:port", "PORT n",
// "port n"), once it listens; 0 when it never did.
inline uint16_t peerPort(Connection &c, const std::string &marker)
{
    size_t at = std::string::npos;
    bool found = c.runUntil([&] {
        at = c.peer.output.find(marker);
        return (at != std::string::npos && c.peer.output.find('\n', at) != std::string::npos) ||
               c.peer.outputEnded;
    });
    EXPECT_TRUE(found && at != std::string::npos) << c.peer.output;
    if (at == std::string::npos)
        return 0;
    size_t end = c.peer.output.find('\n', at);
    std::string line = c.peer.output.substr(at, end - at);
    size_t digits = line.find_last_not_of("0123456789");
    return (uint16_t)std::stoi(line.substr(digits + 1));
}

// The handshake ended, one way or the other.
inline bool clientSettled(Connection &c)
{
    return tuzTlsSessionState(c.session) != XTLS_STATE_HANDSHAKE;
}

// Handshake, then a line each way: ours printed by the server, the
// server's read by us.
inline void clientExchange(Connection &c)
{
    ASSERT_TRUE(c.runUntil([&] { return clientSettled(c) || c.failed; })) << c.peer.output;
    ASSERT_EQ(tuzTlsSessionState(c.session), XTLS_STATE_READY) << errorText() << "\n" << c.peer.output;
    size_t written = 0;
    ASSERT_EQ(tuzTlsSessionWrite(c.session, "from client\n", 12, &written), XTLS_OK);
    c.write("from server\n");
    ASSERT_TRUE(c.runUntil([&] {
        return (c.peer.output.find("from client") != std::string::npos &&
                c.received.find("from server") != std::string::npos) ||
               c.failed;
    })) << c.peer.output;
    EXPECT_FALSE(c.failed) << errorText();
}

}  // namespace server_harness


#endif
