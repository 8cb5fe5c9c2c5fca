// The HTTPS side the TLS server benchmarks share: a free loopback port, a
// wait until something accepts on one, the HTTP/1 exchange our TLS streams
// answer (a small page or a large body of zeros, then the authenticated
// close), and nginx with OpenSSL serving the same pages from a directory.
#ifndef NUVO_BENCH_TLS_HTTPS_PEER_H
#define NUVO_BENCH_TLS_HTTPS_PEER_H

#include <tuz/error.h>
#include <tuz/tls_stream.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace https_peer {

inline uint16_t freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Until something accepts on the port (the servers start in the background).
inline bool waitListening(uint16_t port)
{
    for (int i = 0; i < 20000; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::yield();
    }
    return false;
}

// What the server answers: GET /big and GET /traced get that many zeros,
// anything else the small page.
struct Pages {
    size_t big;
    size_t traced;
    const char *small;
};

// One HTTP/1 exchange on one stream; the stream's Close frees it and drops
// the reference the server kept.
struct Exchange {
    static constexpr size_t kSend = 256 * 1024;
    const Pages *pages;
    std::string head;
    size_t left = 0; // body bytes still to send
    bool answered = false;

    explicit Exchange(const Pages *p) : pages(p) {}

    static void pump(xtlsstream *s, Exchange *x)
    {
        static const char zeros[kSend] = {};
        while (x->left) {
            size_t written = 0;
            xtlsresult r = tuzTlsStreamSend(s, zeros, std::min(kSend, x->left), &written);
            x->left -= written;
            if (r != XTLS_OK || written < std::min(kSend, x->left + written))
                return; // Writable resumes
        }
        tuzTlsStreamClose(s);
    }
    static xtlsstreamevents events()
    {
        xtlsstreamevents e = {};
        e.Read = [](xtlsstream *s, const xnetbuf *, ptr d) {
            auto *x = static_cast<Exchange *>(d);
            char buf[4096];
            size_t n = 0;
            while (tuzTlsStreamRead(s, buf, sizeof buf, &n) == XTLS_OK && n)
                x->head.append(buf, n);
            tuzClearError();
            if (x->answered || x->head.find("\r\n\r\n") == std::string::npos)
                return;
            x->answered = true;
            size_t small = strlen(x->pages->small);
            size_t body = x->head.rfind("GET /big ", 0) == 0      ? x->pages->big
                          : x->head.rfind("GET /traced ", 0) == 0 ? x->pages->traced
                                                                  : small;
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(body) + "\r\nConnection: close\r\n\r\n";
            if (body == small)
                reply += x->pages->small;
            else
                x->left = body;
            size_t written = 0;
            tuzTlsStreamSend(s, reply.data(), reply.size(), &written);
            pump(s, x);
        };
        e.End = [](xtlsstream *s, ptr) { tuzTlsStreamClose(s); };
        e.Writable = [](xtlsstream *s, ptr d) { pump(s, static_cast<Exchange *>(d)); };
        e.Close = [](xtlsstream *s, xnetresult, const xerror *, ptr d) {
            delete static_cast<Exchange *>(d);
            tuzTlsStreamDestroy(s);
        };
        return e;
    }
};

inline bool haveNginx() { return system("command -v nginx >/dev/null 2>&1") == 0; }

// nginx with one worker process serving `dir`/www over TLS 1.3 with
// AES-128-GCM and X25519, with the key and certificate of `dir`.
struct Nginx {
    pid_t pid = -1;
    uint16_t port = freePort();
    explicit Nginx(const std::string &d)
    {
        std::ofstream(d + "/nginx.conf") << "worker_processes 1;\ndaemon off;\nmaster_process off;\n"
                                            "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
                                            "events { worker_connections 4096; }\n"
                                            "http {\n  access_log off;\n  server {\n    listen 127.0.0.1:"
                                         << port << " ssl backlog=1024;\n    ssl_certificate " << d
                                         << "/cert.pem;\n    ssl_certificate_key " << d
                                         << "/key.pem;\n    ssl_protocols TLSv1.3;\n"
                                            "    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;\n"
                                            "    ssl_ecdh_curve X25519;\n    ssl_session_tickets off;\n"
                                            "    ssl_session_cache off;\n    root "
                                         << d << "/www;\n  }\n}\n";
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execlp("nginx", "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), "-e",
                   (d + "/error.log").c_str(), (char *)nullptr);
            _exit(127);
        }
        waitListening(port);
    }
    ~Nginx()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

}  // namespace https_peer

#endif
